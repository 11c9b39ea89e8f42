// A rewrite without target or reshaping copies the packet bodies as one range
// and writes the header codes again: the file is the one the packet walk
// writes, through files (copied in the kernel) and memory streams alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/tile_optimizer.h"
#include "ox3/container.h"
#include "support/file_spec.h"
#include "support/stream.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

// Tests fill this by position, as in Rewrite{true, false, 0, false}, so the order of the fields
// matters; those left out keep their defaults.
struct Rewrite {
  // False forces the packet walk, which supplies the reference output.
  bool plainCopy = true;   // allowed
  bool viaFiles = false;   // file streams instead of memory streams
  int64_t target = 0;
  bool optimizable = true;
};

// Rewrites every image of the file; `plain` tells whether each one took the
// copy.
HV_MUST_USE HVStatus rewrite(const std::vector<uint8_t>& input, const Rewrite& how,
                 std::vector<uint8_t>& out, std::vector<bool>& plain) {
  // Callers reuse the same vectors over several calls; without clearing, flags of an earlier
  // rewrite would mix with the new ones.
  out.clear();
  plain.clear();
  // The address of the result vector goes into both names, so calls whose result vectors exist at
  // the same time don't share files.
  const std::string base = testing::TempDir() + "/plain_rewrite_" +
                           std::to_string(reinterpret_cast<uintptr_t>(&out));
  const std::string inPath = base + ".in.ox3";
  const std::string outPath = base + ".out.ox3";
  std::unique_ptr<HVStream> inStream;
  std::unique_ptr<HVStream> output;
  if (how.viaFiles) {
    std::FILE* f = std::fopen(inPath.c_str(), "wb");
    if (f == nullptr) return HV_STATUS_FAILURE;
    const bool wrote = std::fwrite(input.data(), 1, input.size(), f) == input.size();
    // fclose runs even after a short write, and its own result counts too, because buffered bytes
    // may reach the disk only then.
    if (std::fclose(f) != 0 || !wrote) return HV_STATUS_FAILURE;
    inStream = openFile64StreamRead(HVFileSpec(inPath.c_str()));
    output = openFile64StreamWrite(HVFileSpec(outPath.c_str()));
  } else {
    inStream = test::memoryStreamOf(input);
    output = newMemoryStream();
  }
  if (!inStream || !output) return HV_STATUS_FAILURE;
  // The container only borrows the stream. inStream is declared earlier and therefore destroyed
  // later, so the pointer stays valid for the container's whole life.
  HVOX3FileContainer container(inStream.get(), false);
  HV_RETURN_IF_ERROR(container.initialize());
  bool first = true;
  for (const HVOX3ImageEntry& entry : container.imageList()) {
    HVOX3TileOptimizer t(&container, entry.imageId, nullptr, nullptr);
    HV_RETURN_IF_ERROR(t.init());
    t.allowPlainCopy(how.plainCopy);
    // All settings come before plainRewrite() and write(), since the choice between copy and walk
    // depends on them. A refused setting ends the rewrite as a failure.
    if (!t.setOptimizable(how.optimizable) || !t.setOptimizerType(1) ||
        !t.setTargetSize(how.target)) {
      return HV_STATUS_FAILURE;
    }
    plain.push_back(t.plainRewrite());
    // The images go one after another into the same output; the flag is true for the first one
    // only.
    HV_RETURN_IF_ERROR(t.write(*output, first));
    first = false;
  }
  if (!how.viaFiles) {
    // The bytes are taken while the memory stream is still open.
    out = test::streamBytes(*output);
    return output->close();
  }
  // The output file was opened for writing only: read it back from the disk.
  HV_RETURN_IF_ERROR(output->close());
  std::FILE* f = std::fopen(outPath.c_str(), "rb");
  if (f == nullptr) return HV_STATUS_FAILURE;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  std::remove(inPath.c_str());
  std::remove(outPath.c_str());
  return HV_STATUS_SUCCESS;
}

struct ImageCase {
  uint32_t width, height;
  uint16_t bands;
  uint32_t bits;
  uint32_t tileWidth, tileHeight;  // 0: one image
  uint16_t blockSize;
};

// Most sizes are no multiple of the block or tile size, so partial ones occur at the edges. In the
// tiled case 257 = 2 * 128 + 1 and 131 = 2 * 64 + 3, which takes 3 by 3 tiles.
const ImageCase kImageCases[] = {
    {300, 200, 3, 8, 0, 0, 64},
    {257, 131, 1, 16, 128, 64, 32},  // tiles: one packet stream per image
    {190, 77, 4, 8, 0, 0, 16},
    {64, 64, 1, 8, 0, 0, 64},
};

// The walk through memory streams is the reference; the copy then runs once through memory and
// once through files, and both results must match it byte for byte.
TEST(PlainRewrite, WritesTheFileThePacketWalkWrites) {
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bands << " "
                                    << c.bits << "-bit tiles " << c.tileWidth << "x"
                                    << c.tileHeight << " blocks " << c.blockSize);
    const HVPnmImage image = test::syntheticImage(c.width, c.height, c.bands, c.bits);
    HVOX3EncodeOptions options;
    options.tileWidth = c.tileWidth;
    options.tileHeight = c.tileHeight;
    options.codeBlockSize = c.blockSize;
    const std::vector<uint8_t> input = test::encodeImage(image, options);
    ASSERT_FALSE(input.empty());

    std::vector<uint8_t> walked;
    std::vector<bool> plain;
    ASSERT_EQ(rewrite(input, Rewrite{false, false}, walked, plain), HV_STATUS_SUCCESS);
    // Makes sure the reference really came from the walk; otherwise the copy would be compared
    // with itself.
    for (bool p : plain) EXPECT_FALSE(p);
    for (bool viaFiles : {false, true}) {
      std::vector<uint8_t> copied;
      ASSERT_EQ(rewrite(input, Rewrite{true, viaFiles}, copied, plain), HV_STATUS_SUCCESS);
      // With no images the loop below would pass without checking anything.
      ASSERT_FALSE(plain.empty());
      for (bool p : plain) EXPECT_TRUE(p);
      EXPECT_TRUE(copied == walked) << (viaFiles ? "files" : "memory streams");
    }
    // Only the first image is decoded, so comparing it with the full source works only where the
    // file isn't tiled.
    if (c.tileWidth == 0) {
      HVPnmImage decoded;
      ASSERT_EQ(test::decodeFirstImage(walked, decoded), HV_STATUS_SUCCESS);
      EXPECT_TRUE(decoded.samples == image.samples);
    }
  }
}

// The copy stays allowed in all cases, so it is the optimizer that has to turn it down. Each case
// changes one condition: the target, the optimizable setting or the layout of the input.
TEST(PlainRewrite, NotTakenWhenPacketsChange) {
  const HVPnmImage image = test::syntheticImage(160, 96, 3);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  ASSERT_FALSE(input.empty());
  // With header codes inline, the packet bodies don't lie together as one range that could be
  // copied.
  HVOX3EncodeOptions layout0;
  layout0.packetLayout = 0;
  const std::vector<uint8_t> inline0 = test::encodeImage(image, layout0);
  ASSERT_FALSE(inline0.empty());
  struct Case {
    const char* what;
    const std::vector<uint8_t>* input;
    Rewrite how;
  };
  const Case cases[] = {
      {"a target", &input, Rewrite{true, false, static_cast<int64_t>(input.size() / 4), true}},
      {"keys left out", &input, Rewrite{true, false, 0, false}},
      {"header codes inline in the input", &inline0, Rewrite{true, false, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    std::vector<bool> plain;
    ASSERT_EQ(rewrite(*c.input, c.how, out, plain), HV_STATUS_SUCCESS);
    // The input is untiled and holds one image; the assertion also guards the access to plain[0].
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0]);
    EXPECT_FALSE(out.empty());
  }
}

}  // namespace
}  // namespace Halvern
