/*
 * Gives optimizer tests their disk space and shortcuts around container files. ScratchDir makes a
 * directory on construction, hands out paths inside it and deletes it on destruction, so it has to
 * outlive the use of those paths. The other helpers keep no state: they pass whole files as byte
 * vectors, going through memory streams for metadata blocks and items. Failures come back as
 * false, an empty vector or a status, so the calling test has to check them.
 */
#include "tests/optimizer/optimizer_driver_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image/metadata_block.h"
#include "ox3/container.h"
#include "ox3/geometry.h"
#include "ox3/item.h"
#include "support/mem_stream.h"
#include "tests/optimizer/tile_optimizer_testutil.h"
#include "tests/ox3/ox3_bytes.h"

namespace Halvern::test {

ScratchDir::ScratchDir() {
  std::string name = "hv_scratch";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "_" + info->name();
  }
  // Names of parameterized tests contain slashes, which would point into directories that don't
  // exist: suite Sizes/Foo with test Bar/0 becomes Sizes_Foo_Bar_0.
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  std::string pattern = "/tmp/" + name + "_XXXXXX";
  // mkdtemp overwrites the six X characters in place and needs a terminating zero, hence a
  // writable copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  EXPECT_NE(made, nullptr);
  path_ = made != nullptr ? std::string(made) : std::string("/tmp");
}

ScratchDir::~ScratchDir() {
  // /tmp itself is the fallback when mkdtemp failed, and must not be deleted recursively.
  if (path_ == "/tmp") return;
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string& name) const { return path_ + "/" + name; }

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file gives the same result as an unreadable one; fileExists tells a missing one
  // apart.
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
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

std::vector<uint8_t> withMetadataItem(std::vector<uint8_t> file, uint32_t imageId,
                                      const std::vector<uint8_t>& content) {
  OX3Bytes item;
  item.item(HV_OX3_ITEM_POSITIONED_BLOB, HV_OX3_ITEM_ID_METADATA, 0, imageId,
            lengthPrefixed(content));
  file.insert(file.end(), item.bytes.begin(), item.bytes.end());
  return file;
}

bool typeTwoItem(const std::vector<uint8_t>& file, const HVOX3ItemId& id,
                 std::vector<uint8_t>& content) {
  // Cleared first, so content stays empty on every false return, including a container that
  // doesn't open or a copy that fails.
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

HVStatus reducedImageWith(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                          uint8_t levels, HVPnmImage& out) {
  std::vector<uint8_t> file;
  HV_RETURN_IF_ERROR(encodeOX3ToBytes(image, options, file));
  uint32_t width = 0;
  uint32_t height = 0;
  HV_RETURN_IF_ERROR(sizeAtLevel(image.width, image.height, levels, width, height));
  std::vector<uint8_t> reduced;
  // The region covers the whole reduced image. Corners are inclusive: a width of 48 gives a right
  // edge of 47.
  HV_RETURN_IF_ERROR(withRegion(file, 1,
                                HVRect(0, 0, static_cast<int32_t>(width) - 1,
                                       static_cast<int32_t>(height) - 1),
                                levels, reduced));
  return decodeFirstImage(reduced, out);
}

}  // namespace Halvern::test
