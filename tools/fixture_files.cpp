/*
 * Moves fixture data between files, byte vectors and streams, and builds the container, item and
 * metadata helpers on those conversions. Bytes enter a stream through memoryStreamOf, which leaves
 * it at position 0, and come back through streamBytes, which rewinds first, so a stream just
 * written can be handed over as it is. Depending on the helper, a failure shows as a null pointer,
 * an empty or shortened vector, false or a status.
 */
#include "tools/fixture_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image/metadata_block.h"
#include "ox3/item.h"
#include "support/mem_stream.h"
#include "tools/ox3_decoder.h"

namespace Halvern::test {

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file gives the same empty vector, so a caller that must tell the two apart needs
  // fileExists as well.
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  // The overload with an error code reports a failed lookup as false instead of throwing.
  return std::filesystem::exists(path, ignored);
}

std::unique_ptr<HVStream> memoryStreamOf(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<HVStream> stream(newMemoryStream());
  if (!stream) return nullptr;
  size_t done = 0;
  while (done < bytes.size()) {
    // Pieces of at most 1 MiB keep each count within the stream's 32-bit length: 2,500,000 bytes
    // go as 1,048,576, 1,048,576 and 402,848.
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (stream->write(bytes.data() + done, chunk) != chunk) return nullptr;
    done += chunk;
  }
  if (stream->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return nullptr;
  return stream;
}

std::vector<uint8_t> streamBytes(HVStream& stream) {
  std::vector<uint8_t> out;
  const int64_t size = streamSize(&stream);
  if (size < 0 || stream.seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return out;
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - done, 1u << 20));
    const uint32_t got = stream.read(out.data() + done, chunk);
    // A read of 0 bytes must end the loop, which would otherwise never finish; the vector is then
    // cut to the bytes that arrived.
    if (got == 0) break;
    done += got;
  }
  out.resize(done);
  return out;
}

HVStatus openContainer(const std::vector<uint8_t>& bytes, OpenedContainer& out) {
  // The old container goes first because it was built on a raw pointer to the stream that the next
  // line replaces.
  out.container.reset();
  out.stream = memoryStreamOf(bytes);
  if (!out.stream) return HV_STATUS_OX3_IO_ERROR;
  out.container = std::make_unique<HVOX3FileContainer>(out.stream.get(), true);
  return out.container->initialize();
}

bool typeTwoItem(const std::vector<uint8_t>& file, const HVOX3ItemId& id,
                 std::vector<uint8_t>& content) {
  // Cleared before anything can fail, so content from an earlier call never survives a false
  // result.
  content.clear();
  OpenedContainer opened;
  if (openContainer(file, opened) != HV_STATUS_SUCCESS) return false;
  HVOX3ContainerIndex* index = opened.container->indexHolder();
  if (index == nullptr || !index->hasItem(id)) return false;
  std::unique_ptr<HVStream> stream(newMemoryStream());
  if (index->copyItem(id, *stream) != HV_STATUS_SUCCESS) return false;
  content = streamBytes(*stream);
  return true;
}

std::vector<uint8_t> metadataBlock(const HVMetadataDatabase& database) {
  std::unique_ptr<HVStream> stream(newMemoryStream());
  HVMetadataBinaryWriter writer(&database, stream.get(), false);
  if (writer.write() != HV_STATUS_SUCCESS) return {};
  return streamBytes(*stream);
}

HVStatus readMetadataBlock(const std::vector<uint8_t>& block, HVMetadataDatabase& database) {
  std::unique_ptr<HVStream> stream = memoryStreamOf(block);
  if (stream == nullptr) return HV_STATUS_FAILURE;
  HVMetadataBinaryReader reader(&database, stream.get());
  return reader.read();
}

HVStatus decodeFirstImage(const std::vector<uint8_t>& bytes, HVPnmImage& out) {
  HVOX3DecodeOptions options;
  options.mosaic = false;
  return decodeOX3Bytes(bytes.data(), bytes.size(), options, out);
}

}  // namespace Halvern::test
