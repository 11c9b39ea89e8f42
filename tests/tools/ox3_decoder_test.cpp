// The fixture decoder: mosaics of tiles, its refusals, hostile files (every
// truncation and byte corruption answers a status or an image), and the two
// command-line tools.
#include "tools/ox3_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/item_tree.h"
#include "support/mem_stream.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

HVPnmImage synthetic(uint32_t width, uint32_t height, uint16_t bands, uint32_t bits = 8) {
  return test::syntheticImage(width, height, bands, bits, 11);
}

std::vector<uint8_t> encoded(const HVPnmImage& image, const HVOX3EncodeOptions& options) {
  return test::encodeImage(image, options);
}

TEST(OX3Decoder, FirstTileWithoutMosaic) {
  const HVPnmImage image = synthetic(90, 50, 3);
  HVOX3EncodeOptions options;
  options.tileWidth = 40;
  options.tileHeight = 30;
  const std::vector<uint8_t> file = encoded(image, options);
  HVOX3DecodeOptions decodeOptions;
  decodeOptions.mosaic = false;
  HVPnmImage decoded;
  HVOX3DecodeInfo info;
  ASSERT_EQ(decodeOX3Bytes(file.data(), file.size(), decodeOptions, decoded, &info),
            HV_STATUS_SUCCESS);
  // The grid is three columns (40, 40, 10) by two rows (30, 20). imageCount covers the whole file,
  // while tiles lists only what was decoded, here one.
  EXPECT_EQ(info.imageCount, 6u);
  EXPECT_FALSE(info.mosaic);
  ASSERT_EQ(info.tiles.size(), 1u);
  const HVPnmImage expected = test::cropImage(image, 0, 0, 40, 30);
  EXPECT_EQ(decoded.width, 40u);
  EXPECT_EQ(decoded.height, 30u);
  EXPECT_TRUE(decoded.samples == expected.samples);
}

// The tiles' places come from their world transforms, whatever their order
// in the file: a file whose first image is the grid's right tile.
TEST(OX3Decoder, MosaicPlacesTilesByTheirTransforms) {
  // Only the tile width is set, which gives two tiles of 30 x 20 side by side.
  const HVPnmImage image = synthetic(60, 20, 1);
  HVOX3EncodeOptions options;
  options.tileWidth = 30;
  const std::vector<uint8_t> file = encoded(image, options);

  HVDynamicMemStream in;
  ASSERT_EQ(in.initialize(static_cast<uint32_t>(file.size()), 1.6f), HV_STATUS_SUCCESS);
  ASSERT_EQ(in.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(in.write(file.data(), static_cast<uint32_t>(file.size())), file.size());
  // Writing leaves the stream's position at its end; the tree has to be read from the start.
  ASSERT_EQ(in.seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(in), HV_STATUS_SUCCESS);
  ASSERT_EQ(tree.nodeCount(), 6u);
  // Image 1's three items move behind image 2's.
  for (int i = 0; i < 3; ++i) {
    // Each pass takes the node now at the front and puts it at the end, so three passes turn 1a 1b
    // 1c 2a 2b 2c into 2a 2b 2c 1a 1b 1c. The order within an image is kept. Ownership passes from
    // the tree to the local pointer and back.
    std::unique_ptr<HVOX3ItemNode> node = tree.removeNode(tree.nodes().front().get());
    ASSERT_NE(node, nullptr);
    tree.attachNode(nullptr, std::move(node));
  }
  HVDynamicMemStream out;
  ASSERT_EQ(out.initialize(static_cast<uint32_t>(file.size()), 1.6f), HV_STATUS_SUCCESS);
  ASSERT_EQ(out.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(tree.write(out), HV_STATUS_SUCCESS);
  const std::vector<uint8_t> swapped(out.data(), out.data() + out.size());

  HVPnmImage decoded;
  HVOX3DecodeInfo info;
  ASSERT_EQ(decodeOX3Bytes(swapped.data(), swapped.size(), {}, decoded, &info),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(info.mosaic);
  ASSERT_EQ(info.tiles.size(), 2u);
  // The list of tiles follows the file's order, so image 2 comes first, and column is its place in
  // the mosaic in pixels.
  EXPECT_EQ(info.tiles[0].imageId, 2u);
  EXPECT_EQ(info.tiles[0].column, 30u);
  EXPECT_EQ(info.tiles[1].column, 0u);
  EXPECT_TRUE(decoded.samples == image.samples);

  HVOX3DecodeOptions first;
  first.mosaic = false;
  // Without a mosaic the first image in the file is what counts, not the one at the grid's origin:
  // the result is the right half.
  ASSERT_EQ(decodeOX3Bytes(swapped.data(), swapped.size(), first, decoded), HV_STATUS_SUCCESS);
  EXPECT_TRUE(decoded.samples == test::cropImage(image, 30, 0, 30, 20).samples);
}

// Tiles that do not sit on one grid (here: a transform half a pixel off)
// give the first image alone.
TEST(OX3Decoder, NoMosaicOffTheGrid) {
  const HVPnmImage image = synthetic(20, 10, 1);
  HVOX3EncodeOptions options;
  options.tileWidth = 10;
  std::vector<uint8_t> file = encoded(image, options);

  // Image 2's auxiliary record: the 4-byte length, the flag byte, then the x
  // origin, 10.0.
  HVDynamicMemStream in;
  ASSERT_EQ(in.initialize(static_cast<uint32_t>(file.size()), 1.6f), HV_STATUS_SUCCESS);
  ASSERT_EQ(in.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(in.write(file.data(), static_cast<uint32_t>(file.size())), file.size());
  ASSERT_EQ(in.seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(in), HV_STATUS_SUCCESS);
  HVOX3ItemNode* aux = nullptr;
  // The last number of the key is the image's id, so this finds the record of the second tile.
  ASSERT_EQ(tree.findNode(HVOX3ItemKey(2, 3, 0, 2), aux), HV_STATUS_SUCCESS);
  ASSERT_NE(aux, nullptr);
  const size_t origin = static_cast<size_t>(aux->payloadPosition()) + 5;
  const std::vector<uint8_t> ten = {0x40, 0x24, 0, 0, 0, 0, 0, 0};
  // Checks that the big-endian double 10.0 really stands at this offset. If the record's layout
  // changes, the test stops here instead of altering some other field.
  ASSERT_TRUE(std::equal(ten.begin(), ten.end(), file.begin() + static_cast<ptrdiff_t>(origin)));
  // The bytes now begin 0x40 0x24 0x80, which as a double is 10.25, so the second tile no longer
  // starts on a whole column.
  file[origin + 2] = 0x80;  // 10.5

  HVPnmImage decoded;
  HVOX3DecodeInfo info;
  ASSERT_EQ(decodeOX3Bytes(file.data(), file.size(), {}, decoded, &info), HV_STATUS_SUCCESS);
  // Losing the mosaic is no error: the call succeeds and gives the first tile of 10 x 10.
  EXPECT_FALSE(info.mosaic);
  EXPECT_EQ(info.tiles.size(), 1u);
  EXPECT_TRUE(decoded.samples == test::cropImage(image, 0, 0, 10, 10).samples);
}

TEST(OX3Decoder, RefusesFilesWithoutImages) {
  const uint8_t header[8] = {'o', 'v', 'r', 'n', 3, 0, 26, 0x73};
  HVPnmImage decoded;
  // A header with nothing behind it can be read but holds no image. With a length of 0 even the
  // header cannot be read, and that has a status of its own.
  EXPECT_EQ(decodeOX3Bytes(header, sizeof header, {}, decoded), HV_STATUS_READER_INVALID_FORMAT);
  EXPECT_EQ(decodeOX3Bytes(header, 0, {}, decoded), HV_STATUS_OX3_READ_ERROR);
  const uint8_t older[8] = {'o', 'v', 'r', 'n', 1, 1, 0, 0};
  // This file has no images either, but its version is what gets reported.
  EXPECT_EQ(decodeOX3Bytes(older, sizeof older, {}, decoded), HV_STATUS_OX3_BAD_VERSION);
}

TEST(OX3Decoder, RefusesImagesBeyondTheMemoryLimit) {
  const HVPnmImage image = synthetic(64, 64, 3);
  const std::vector<uint8_t> file = encoded(image, {});
  HVOX3DecodeOptions options;
  // 98303 bytes, one less than 8 for each of the 12288 samples, are too few. The 122880 set
  // further down, 10 for each sample, are enough.
  options.maxBytes = 64 * 64 * 3 * 8 - 1;
  HVPnmImage decoded;
  EXPECT_EQ(decodeOX3Bytes(file.data(), file.size(), options, decoded),
            HV_STATUS_OX3_OUT_OF_MEMORY);
  // A refused decode must leave the image without samples.
  EXPECT_TRUE(decoded.samples.empty());
  options.maxBytes = 64 * 64 * 3 * 10;
  EXPECT_EQ(decodeOX3Bytes(file.data(), file.size(), options, decoded), HV_STATUS_SUCCESS);
}

// The image-info payload of the first image starts behind the header and its
// 14-byte key (type, width flags, index2, eight-byte length); its
// sample-bits byte is byte 22 of it.
constexpr size_t kSampleBitsOffset = 8 + 14 + 22;

TEST(OX3Decoder, RefusesDataTypesItCannotWrite) {
  const HVPnmImage image = synthetic(16, 16, 1);
  std::vector<uint8_t> file = encoded(image, {});
  // The offset is fixed, so the byte is checked before it is changed. Any other value than 8 here
  // means that the item's layout or place has moved.
  ASSERT_EQ(file[kSampleBitsOffset], 8);
  file[kSampleBitsOffset] = 15;  // sint16
  HVPnmImage decoded;
  EXPECT_EQ(decodeOX3Bytes(file.data(), file.size(), {}, decoded),
            HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE);
}

TEST(OX3Decoder, RefusesAnUnknownMemoryModel) {
  const std::vector<uint8_t> file = encoded(synthetic(16, 16, 1), {});
  HVOX3DecodeOptions options;
  // The truncation test below decodes with models 2 and 3; 4 must be answered with a status.
  options.memoryModel = 4;
  HVPnmImage decoded;
  EXPECT_EQ(decodeOX3Bytes(file.data(), file.size(), options, decoded),
            HV_STATUS_OX3_STATUS_INVALID);
}

// Outside input: every proper prefix of a one-image file fails with a
// status; every corrupted byte gives a status or an image, never a crash, a
// hang or an allocation beyond the limit.
TEST(OX3Decoder, TruncatedAndCorruptedFiles) {
  struct Variant {
    const char* name;
    HVOX3EncodeOptions options;
    HVPnmImage image;
  };
  HVOX3EncodeOptions buffered;
  buffered.levels = 2;
  buffered.codeBlockSize = 8;
  HVOX3EncodeOptions inlineTiles;
  inlineTiles.levels = 1;
  inlineTiles.codeBlockSize = 8;
  inlineTiles.packetOrder = 5;
  inlineTiles.packetLayout = 0;
  // A width of 23 gives two tiles, 12 and 11 wide, so this variant is also a file with more than
  // one image.
  inlineTiles.tileWidth = 12;
  const Variant variants[] = {
      {"layout 2 order 1", buffered, synthetic(21, 17, 3)},
      {"layout 0 order 5 tiles", inlineTiles, synthetic(23, 9, 1, 16)},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> file = encoded(v.image, v.options);
    // A prefix of the tiled file may still hold a complete first image, so only the file with one
    // image must fail at each cut.
    const bool oneImage = v.options.tileWidth == 0;
    HVOX3DecodeOptions options;
    // A limit of 4 MiB is ample for these small images and bounds what a corrupted size field can
    // ask for.
    options.maxBytes = 1 << 22;
    for (uint32_t model : {2u, 3u}) {
      options.memoryModel = model;
      // One image serves all prefixes on purpose of the check below: a failing call has to empty
      // it, even if a shorter or longer prefix had filled it before.
      HVPnmImage decoded;
      for (size_t n = 0; n < file.size(); ++n) {
        const HVStatus status = decodeOX3Bytes(file.data(), n, options, decoded);
        if (oneImage) {
          EXPECT_NE(status, HV_STATUS_SUCCESS) << "prefix " << n;
        }
        if (status != HV_STATUS_SUCCESS) {
          EXPECT_TRUE(decoded.samples.empty());
        }
      }
    }
    options.memoryModel = 2;
    size_t decodedCount = 0;
    for (size_t i = 0; i < file.size(); ++i) {
      // The masks flip all bits, the lowest bit, and bit 6, so each byte is tried with a large
      // change and with two single-bit ones.
      for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x40}}) {
        std::vector<uint8_t> bad = file;
        bad[i] ^= mask;
        HVPnmImage decoded;
        const HVStatus status = decodeOX3Bytes(bad.data(), bad.size(), options, decoded);
        if (status == HV_STATUS_SUCCESS) {
          ++decodedCount;
          // A changed size may pass, but then the samples must match it. The product is formed in
          // 64 bits so that large corrupted sides cannot wrap round to a matching number.
          EXPECT_EQ(decoded.samples.size(),
                    uint64_t{decoded.width} * decoded.height * decoded.bands);
        }
      }
    }
    // Corrupted packet bytes still decode (to other samples).
    EXPECT_GT(decodedCount, 0u);
  }
}

// ---- the command-line tools ----------------------------------------------------------

std::string tool(const char* name) { return std::string(HV_TEST_BINARY_DIR) + "/tools/" + name; }
// Scratch files carry the test's name: ctest runs the tests of this program
// in parallel processes.
std::string scratch(const char* name) {
  // current_test_info is null outside a running test, so this may be called only from a test's
  // body or from helpers it uses.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(HV_TEST_BINARY_DIR) + "/ox3_decoder_test_" + info->name() + "_" + name;
}


// Runs the command through the shell and returns its exit code, with the error output going to a
// scratch file that each run overwrites. A program ended by a signal gives -1, which matches
// neither the 0 nor the 1 that the tests expect.
int run(const std::string& command) {
  const int status = std::system((command + " 2>" + scratch("stderr.txt")).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the error output of the latest run only, so it has to be read before the next command
// starts.
std::string errorText() {
  const std::vector<uint8_t> bytes = test::readBytes(scratch("stderr.txt"));
  return std::string(bytes.begin(), bytes.end());
}

TEST(OX3Tools, EncodeAndDecodeRoundTrip) {
  const HVPnmImage image = synthetic(75, 41, 3);
  ASSERT_EQ(writePnmFile(scratch("in.ppm"), image), HV_STATUS_SUCCESS);
  // The decoder is given nothing but file names; levels, block size, order and layout have to come
  // from the file.
  ASSERT_EQ(run(tool("ox3encode") + " --levels 3 --block 16 --order 5 --layout 0 " +
                scratch("in.ppm") + " " + scratch("a.ox3")),
            0);
  ASSERT_EQ(run(tool("ox3decode") + " " + scratch("a.ox3") + " " + scratch("out.ppm")), 0);
  // Whole files are compared, so the PNM header must come back unchanged along with the samples.
  EXPECT_EQ(test::readBytes(scratch("out.ppm")), test::readBytes(scratch("in.ppm")));

  ASSERT_EQ(run(tool("ox3encode") + " --synthetic 40x30x3 --pattern edges --seed 3 --tiles 16x16 " +
                scratch("s.ox3")),
            0);
  ASSERT_EQ(run(tool("ox3decode") + " " + scratch("s.ox3") + " " + scratch("s.ppm")), 0);
  // Repeats the values of the command line above. Its 40 x 30 image in tiles of 16 x 16 is three
  // columns by two rows, so the decoder has to join six tiles.
  HVSyntheticSpec spec;
  spec.width = 40;
  spec.height = 30;
  spec.bands = 3;
  spec.pattern = HVSyntheticPattern::Edges;
  spec.seed = 3;
  HVPnmImage expected;
  ASSERT_EQ(makeSyntheticImage(spec, expected), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  ASSERT_EQ(readPnmFile(scratch("s.ppm"), decoded), HV_STATUS_SUCCESS);
  EXPECT_TRUE(decoded.samples == expected.samples);
  for (const char* name : {"in.ppm", "a.ox3", "out.ppm", "s.ox3", "s.ppm", "stderr.txt"}) {
    std::remove(scratch(name).c_str());
  }
}

TEST(OX3Tools, FailuresAreOneErrorLine) {
  const std::vector<uint8_t> file = encoded(synthetic(30, 20, 1), {});
  {
    // The inner block closes the stream, so the half file is on disk before a tool opens it.
    std::ofstream out(scratch("cut.ox3"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size() / 2));
  }
  const std::string commands[] = {
      tool("ox3decode") + " " + scratch("cut.ox3") + " " + scratch("cut.pgm"),
      tool("ox3decode") + " " + scratch("missing.ox3") + " " + scratch("cut.pgm"),
      tool("ox3decode") + " only-one-argument",
      tool("ox3encode") + " --levels 99 a.pgm b.ox3",
      tool("ox3encode") + " --synthetic 0x5 " + scratch("z.ox3"),
      tool("ox3encode") + " " + scratch("missing.pgm") + " " + scratch("z.ox3"),
      tool("ox3encode") + " --synthetic 2x40 --levels 3 " + scratch("z.ox3"),
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    // Exactly 1 is expected: a crash would show as -1 and a wrongly accepted command as 0.
    EXPECT_EQ(run(command), 1);
    const std::string text = errorText();
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(text.rfind("*** error: ", 0), 0u) << text;
    // Needed for the next check: on an empty text size() - 1 wraps round to npos, which is also
    // what find returns, and the comparison would pass.
    ASSERT_FALSE(text.empty());
    // The first line break is also the last character, so the text is a single, finished line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
  // Three of the failing encoder commands name this output, and none may leave bytes in it.
  EXPECT_TRUE(test::readBytes(scratch("z.ox3")).empty());
  for (const char* name : {"cut.ox3", "cut.pgm", "z.ox3", "stderr.txt"}) {
    std::remove(scratch(name).c_str());
  }
}

}  // namespace
}  // namespace Halvern
