// Fuzz target: the bytes behind a two-byte head as an OX3 file through the
// product's readers: the container, the tiled reader over all its images
// (native and OX2 tiles), then every level whole and a region of it
// (fuzz_input.h), whose reads must agree with each other.
//
// Head: byte 0 picks the memory model (bit 0: by estimate, else partial) and
// the strip height (bits 1-3: 64, 1, 5, 16, 64, 7, 3, 64); byte 1 seeds the
// region picks. The file is the input from byte 2 on.
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "ox3/container.h"
#include "tiled/tiled_reader.h"

using namespace Halvern;

namespace {

constexpr const char* kTarget = "tiled_reader_fuzz";
constexpr size_t kHeadBytes = 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeadBytes) return 0;
  const uint8_t mode = data[0];
  auto stream = fuzz::memoryStreamOver(data + kHeadBytes, size - kHeadBytes);
  if (!stream) return 0;
  HVOX3FileContainer container(stream.get(), false);
  if (container.initialize() != HV_STATUS_SUCCESS) return 0;
  const uint32_t model =
      (mode & 1) != 0 ? HV_TILED_READER_MEMORY_BY_ESTIMATE : HV_TILED_READER_MEMORY_PARTIAL;
  HVOvrinTiledImageReader reader(&container, nullptr, 0, nullptr, model, 3);
  if (reader.initialize() != HV_STATUS_SUCCESS) return 0;
  fuzz::checkInitializedReader(kTarget, reader, static_cast<uint8_t>(mode >> 1), data[1]);
  return 0;
}
