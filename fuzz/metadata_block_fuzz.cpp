// Fuzz target: the bytes as a binary metadata block (the form without
// markers, from the version field on) through the block reader. A read
// answers success or the reader's own status. What a successful read gives is
// written again, with and without markers; each written block reads back to
// the same records, and a second write of those gives the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "image/metadata.h"
#include "image/metadata_block.h"

using namespace Halvern;

namespace {

constexpr const char* kTarget = "metadata_block_fuzz";

std::vector<uint8_t> writeBlock(const HVMetadataDatabase& database, bool withMarkers) {
  auto out = fuzz::emptyMemoryStream();
  if (!out) fuzz::fuzzFail(kTarget, "no memory stream");
  HVMetadataBinaryWriter writer(&database, out.get(), withMarkers);
  const HVStatus status = writer.write();
  if (status != HV_STATUS_SUCCESS) fuzz::fuzzFail(kTarget, "a read database cannot be written", status);
  return std::vector<uint8_t>(out->data(), out->data() + out->size());
}

// Reads a block written by the writer (behind its marker when it has one).
void readWritten(const std::vector<uint8_t>& block, bool withMarkers,
                 HVMetadataDatabase& database) {
  const size_t skip = withMarkers ? 2 : 0;
  if (block.size() < skip) fuzz::fuzzFail(kTarget, "a written block is too short");
  auto in = fuzz::memoryStreamOver(block.data() + skip, block.size() - skip);
  if (!in) fuzz::fuzzFail(kTarget, "no memory stream");
  HVMetadataBinaryReader reader(&database, in.get());
  const HVStatus status = reader.read();
  if (status != HV_STATUS_SUCCESS) fuzz::fuzzFail(kTarget, "a written block does not read", status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = fuzz::memoryStreamOver(data, size);
  if (!stream) return 0;
  HVMetadataDatabase database;
  HVMetadataBinaryReader reader(&database, stream.get());
  const HVStatus status = reader.read();
  if (status != HV_STATUS_SUCCESS) {
    if (status != HV_STATUS_METADATA_OLD_INTERNAL_ERROR && status != HV_STATUS_NO_MEMORY) {
      fuzz::fuzzFail(kTarget, "a block failed with a status the reader does not give", status);
    }
    return 0;
  }
  for (bool withMarkers : {false, true}) {
    const std::vector<uint8_t> first = writeBlock(database, withMarkers);
    HVMetadataDatabase again;
    readWritten(first, withMarkers, again);
    if (writeBlock(again, withMarkers) != first) {
      fuzz::fuzzFail(kTarget, "a block written, read and written again changed");
    }
  }
  return 0;
}
