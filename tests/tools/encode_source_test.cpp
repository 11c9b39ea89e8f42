// The encoder's pixel sources: a PNM file read from the front as the tiles
// need its rows and the synthetic image made a region at a time give the
// same files as the whole image in memory, and refuse what they cannot give.
#include "tools/encode_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/mem_stream.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tools/fixture_files.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

// Runs the encoder over a source into a growing memory stream and copies the bytes to out. The
// clearing comes first, so when a later step fails the caller gets that step's status and an empty
// out, not the bytes of an earlier case.
HV_MUST_USE HVStatus encodeFrom(HVEncodeSource& source, const HVOX3EncodeOptions& options,
                    std::vector<uint8_t>& out) {
  out.clear();
  HVDynamicMemStream stream;
  HV_RETURN_IF_ERROR(stream.initialize(64 * 1024, 1.6f));
  HV_RETURN_IF_ERROR(stream.open());
  HV_RETURN_IF_ERROR(encodeOX3(source, options, stream));
  out.assign(stream.data(), stream.data() + stream.size());
  return HV_STATUS_SUCCESS;
}

// One image and the grid it is cut into. The case of 150 x 110 with tiles of 64 x 48, for example,
// gives three columns of 64, 64 and 22 and three rows of 48, 48 and 14.
struct SourceCase {
  const char* name;
  uint32_t width, height;
  uint16_t bands;
  uint32_t bits;
  HVSyntheticPattern pattern;
  uint32_t tileWidth, tileHeight;  // 0: one tile
  uint32_t order, layout;
};

using P = HVSyntheticPattern;

// Grids whose last column and row are narrower, grids of one row or one
// column, one tile; grey and colour, 8 and 16 bits.
const SourceCase kCases[] = {
    {"one tile rgb", 70, 45, 3, 8, P::Mixed, 0, 0, 1, 2},
    {"edge tiles rgb", 150, 110, 3, 8, P::Mixed, 64, 48, 1, 2},
    {"edge tiles grey 16", 97, 70, 1, 16, P::Noise, 40, 32, 5, 0},
    {"one row of tiles", 130, 30, 3, 16, P::Texture, 32, 64, 1, 3},
    {"one column of tiles", 30, 130, 1, 8, P::Edges, 64, 20, 5, 2},
    {"tiles of one row", 50, 9, 3, 8, P::Gradient, 50, 1, 1, 2},
};

// The fixed seed matters: the whole image and the synthetic source are each built from their own
// call of this function, and their files can only be equal when both specs are.
HVSyntheticSpec specOf(const SourceCase& c) {
  HVSyntheticSpec spec;
  spec.width = c.width;
  spec.height = c.height;
  spec.bands = c.bands;
  spec.bits = c.bits;
  spec.pattern = c.pattern;
  spec.seed = 17;
  return spec;
}

// Order and layout pass through unchanged, and a tile size of 0 stays 0. Options not set here keep
// their defaults.
HVOX3EncodeOptions optionsOf(const SourceCase& c) {
  HVOX3EncodeOptions options;
  options.codeBlockSize = 16;
  options.tileWidth = c.tileWidth;
  options.tileHeight = c.tileHeight;
  options.packetOrder = c.order;
  options.packetLayout = c.layout;
  return options;
}

TEST(EncodeSource, EverySourceGivesTheFileOfTheWholeImage) {
  test::ScratchDir dir;
  for (const SourceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    HVPnmImage image;
    ASSERT_EQ(makeSyntheticImage(specOf(c), image), HV_STATUS_SUCCESS);
    // The file encoded from the whole image in memory is the reference; both sources below must
    // reproduce it byte for byte.
    std::vector<uint8_t> expected;
    ASSERT_EQ(encodeOX3ToBytes(image, optionsOf(c), expected), HV_STATUS_SUCCESS);

    HVSyntheticSource synthetic;
    ASSERT_EQ(synthetic.initialize(specOf(c)), HV_STATUS_SUCCESS);
    std::vector<uint8_t> made;
    ASSERT_EQ(encodeFrom(synthetic, optionsOf(c), made), HV_STATUS_SUCCESS);
    EXPECT_TRUE(made == expected) << "synthetic source";

    // PGM and PPM hold 1 and 3 bands only.
    const std::string path = dir.file("in.pnm");
    // All cases share one path, so each write has to replace the file of the case before.
    ASSERT_EQ(writePnmFile(path, image), HV_STATUS_SUCCESS);
    HVPnmFileSource file;
    ASSERT_EQ(file.open(path), HV_STATUS_SUCCESS);
    // The shape is known as soon as the file is open, before any region has been asked for.
    EXPECT_EQ(file.shape().width, c.width);
    EXPECT_EQ(file.shape().height, c.height);
    EXPECT_EQ(file.shape().bands, c.bands);
    std::vector<uint8_t> read;
    ASSERT_EQ(encodeFrom(file, optionsOf(c), read), HV_STATUS_SUCCESS);
    EXPECT_TRUE(read == expected) << "file source";
  }
}

// Regions in any order and of any shape hold the whole image's samples,
// for every pattern (the noisy ones draw one number per sample).
TEST(EncodeSource, SyntheticRegionsMatchTheWholeImage) {
  const P patterns[] = {P::Gradient, P::Edges, P::Texture, P::Noise, P::Mixed};
  struct Region {
    uint32_t x0, y0, width, height;
  };
  // In an image of 41 x 33 these are an inner block, the whole image, the last pixel, a strip that
  // ends at the right and bottom edges, and the first column. The start rows go 20, 0, 32, 31, 0,
  // so the source has to serve rows above those it has already given.
  const Region regions[] = {{30, 20, 7, 5}, {0, 0, 41, 33}, {40, 32, 1, 1}, {3, 31, 38, 2},
                            {0, 0, 1, 33}};
  for (const P pattern : patterns) {
    for (const uint16_t bands : {uint16_t{1}, uint16_t{3}, uint16_t{4}}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(pattern) << " bands " << bands);
      HVSyntheticSpec spec;
      spec.width = 41;
      spec.height = 33;
      spec.bands = bands;
      // Three bands run with 16 bits and the others with 8, which covers both sample sizes without
      // another loop.
      spec.bits = bands == 3 ? 16 : 8;
      spec.pattern = pattern;
      spec.seed = 99;
      HVPnmImage image;
      ASSERT_EQ(makeSyntheticImage(spec, image), HV_STATUS_SUCCESS);
      HVSyntheticSource source;
      ASSERT_EQ(source.initialize(spec), HV_STATUS_SUCCESS);
      EXPECT_EQ(source.shape().maxValue, image.maxValue);
      for (const Region& r : regions) {
        HVSampleView view;
        ASSERT_EQ(source.region(r.x0, r.y0, r.width, r.height, view), HV_STATUS_SUCCESS);
        for (uint32_t y = 0; y < r.height; ++y) {
          for (uint32_t x = 0; x < r.width; ++x) {
            for (uint16_t b = 0; b < bands; ++b) {
              // Samples lie interleaved by band, and rowStride counts elements of data, not
              // pixels. With 3 bands, band 1 of the pixel at x = 2 is element 7 of its row.
              // Positions in the view start at the region's corner, those in the image at the
              // image's.
              ASSERT_EQ(view.data[y * view.rowStride + size_t{x} * bands + b],
                        image.sample(r.x0 + x, r.y0 + y, b))
                  << r.x0 + x << "," << r.y0 + y << " band " << b;
            }
          }
        }
      }
    }
  }
}

TEST(EncodeSource, SyntheticSourceTakesSizesBeyondTheWholeImageLimit) {
  HVSyntheticSpec spec;
  spec.width = 200000;
  spec.height = 150000;
  spec.bands = 3;
  HVPnmImage whole;
  // These sides make 90,000,000,000 samples, which the whole-image function refuses. The source
  // accepts the same spec because samples are only asked of it a region at a time.
  EXPECT_EQ(makeSyntheticImage(spec, whole), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  HVSyntheticSource source;
  ASSERT_EQ(source.initialize(spec), HV_STATUS_SUCCESS);
  HVSampleView view;
  // The region ends exactly at the image's corner: 199990 + 10 is 200000. One more column, or a
  // width of 0, is refused below.
  ASSERT_EQ(source.region(199990, 149990, 10, 10, view), HV_STATUS_SUCCESS);
  EXPECT_NE(view.data, nullptr);
  EXPECT_EQ(source.region(199990, 149990, 11, 10, view), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(source.region(0, 0, 0, 10, view), HV_STATUS_OX3_BAD_ARGUMENT);
  // A source takes one spec in its life; a second initialize is refused even when the spec is the
  // same.
  EXPECT_EQ(source.initialize(spec), HV_STATUS_OX3_BAD_CONTEXT);

  HVSyntheticSource fresh;
  EXPECT_EQ(fresh.region(0, 0, 1, 1, view), HV_STATUS_OX3_BAD_ARGUMENT);
  // Each row breaks a single rule: a side of 0, two bands, 12 bits, or a side one above the limit.
  const struct {
    uint32_t width, height;
    uint16_t bands;
    uint32_t bits;
  } bad[] = {{0, 5, 1, 8}, {5, 0, 1, 8}, {5, 5, 2, 8}, {5, 5, 1, 12},
             {kSyntheticMaxSide + 1, 5, 1, 8}, {5, kSyntheticMaxSide + 1, 1, 8}};
  for (const auto& b : bad) {
    HVSyntheticSpec s;
    s.width = b.width;
    s.height = b.height;
    s.bands = b.bands;
    s.bits = b.bits;
    // A new source for each row keeps the refusal of a second initialize from hiding the one under
    // test.
    HVSyntheticSource refused;
    EXPECT_EQ(refused.initialize(s), HV_STATUS_IMAGE_INVALID_ARGUMENT)
        << b.width << "x" << b.height << "x" << b.bands << " " << b.bits;
  }
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. A failed write marks the test as failed, but the caller still goes on with the
// bytes.
std::vector<uint8_t> pnmBytes(const HVPnmImage& image) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(writePnm(image, bytes), HV_STATUS_SUCCESS);
  return bytes;
}

TEST(EncodeSource, FileSourceReadsForwardsOnly) {
  test::ScratchDir dir;
  const HVPnmImage image = test::syntheticImage(20, 30, 3, 8, 1);
  const std::string path = dir.file("in.ppm");
  ASSERT_TRUE(test::writeBytes(path, pnmBytes(image)));

  HVPnmFileSource source;
  HVSampleView view;
  EXPECT_EQ(source.region(0, 0, 1, 1, view), HV_STATUS_OX3_BAD_ARGUMENT);
  ASSERT_EQ(source.open(path), HV_STATUS_SUCCESS);
  // The refused second open leaves the source usable: the requests below still read from the first
  // one.
  EXPECT_EQ(source.open(path), HV_STATUS_OX3_BAD_CONTEXT);
  // Rows 10 to 19, then a request that overlaps them, then one that skips
  // rows; every one holds the image's samples.
  const uint32_t requests[][4] = {{5, 10, 10, 10}, {0, 15, 20, 8}, {19, 28, 1, 2}};
  // Each request is x, y, width, height. The second covers rows 15 to 22, so rows 15 to 19 must
  // still be held from the first; the third starts at row 28 and passes over 23 to 27.
  for (const auto& r : requests) {
    ASSERT_EQ(source.region(r[0], r[1], r[2], r[3], view), HV_STATUS_SUCCESS);
    for (uint32_t y = 0; y < r[3]; ++y) {
      for (uint32_t x = 0; x < r[2]; ++x) {
        for (uint16_t b = 0; b < 3; ++b) {
          ASSERT_EQ(view.data[y * view.rowStride + x * 3 + b],
                    image.sample(r[0] + x, r[1] + y, b));
        }
      }
    }
  }
  // Rows above the last request are gone; rows beyond the image never were.
  EXPECT_EQ(source.region(0, 27, 1, 1, view), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(source.region(0, 29, 1, 2, view), HV_STATUS_OX3_BAD_ARGUMENT);
  // Row 29 was already part of the third request and is served again, in full width this time. The
  // two refusals before it have not disturbed the source.
  EXPECT_EQ(source.region(0, 29, 20, 1, view), HV_STATUS_SUCCESS);
}

TEST(EncodeSource, FileSourceRefusesBadFiles) {
  test::ScratchDir dir;
  const HVPnmImage image = test::syntheticImage(8, 6, 1, 8, 1);
  const std::vector<uint8_t> good = pnmBytes(image);
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  const std::string header = "P5\n8 6\n100\n";
  std::vector<uint8_t> tooBright(header.begin(), header.end());
  tooBright.resize(header.size() + 48, 50);
  // With a maximum of 100 a sample takes one byte, so the raster is 8 x 6 = 48 bytes and index 35
  // is row 4, column 3. Its 101 is one above the maximum.
  tooBright[header.size() + 8 * 4 + 3] = 101;  // row 4
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    HVStatus open, read;
  } cases[] = {
      {"cut raster", cut, HV_STATUS_IMAGE_READ_ERROR, HV_STATUS_SUCCESS},
      {"not a pnm", {'P', '7', '\n'}, HV_STATUS_IMAGE_READ_ERROR, HV_STATUS_SUCCESS},
      {"empty", {}, HV_STATUS_IMAGE_READ_ERROR, HV_STATUS_SUCCESS},
      {"sample above the maximum", tooBright, HV_STATUS_SUCCESS, HV_STATUS_IMAGE_READ_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.pgm");
    ASSERT_TRUE(test::writeBytes(path, c.bytes));
    HVPnmFileSource source;
    ASSERT_EQ(source.open(path), c.open);
    // The read status of a case counts only when its file opens.
    if (c.open != HV_STATUS_SUCCESS) continue;
    HVSampleView view;
    // Rows 0 to 3 come out well even in the file with the bad sample. Samples are checked as their
    // rows are read, so the error appears only with the request for rows 4 and 5.
    EXPECT_EQ(source.region(0, 0, 8, 4, view), HV_STATUS_SUCCESS);
    EXPECT_EQ(source.region(0, 4, 8, 2, view), c.read);
  }
  HVPnmFileSource missing;
  EXPECT_EQ(missing.open(dir.file("missing.pgm")), HV_STATUS_IMAGE_OPEN_ERROR);
}

// Through a pipe the raster's length is not known ahead: a whole one gives
// the file of the image, a cut one fails when its end is reached.
TEST(EncodeSource, FileSourceReadsPipes) {
  test::ScratchDir dir;
  const HVPnmImage image = test::syntheticImage(90, 70, 3, 8, 1);
  const std::vector<uint8_t> bytes = pnmBytes(image);
  HVOX3EncodeOptions options;
  options.tileWidth = 32;
  options.tileHeight = 32;
  std::vector<uint8_t> expected;
  ASSERT_EQ(encodeOX3ToBytes(image, options, expected), HV_STATUS_SUCCESS);

  // The raster is 70 rows of 270 bytes, 18900 in all. Without its last 1000 bytes it ends inside
  // row 66, so the first two rows of tiles (rows 0 to 63) are complete and the third is not.
  for (const size_t cut : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(cut);
    const std::string fifo = dir.file("pipe");
    // mkfifo fails on a name that exists, so the pipe of the previous pass has to go first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe waits for the other end, so writer and reader need a thread each; on one
    // thread the first open would never return.
    std::thread writer([&] {
      std::FILE* f = std::fopen(fifo.c_str(), "wb");
      if (f == nullptr) return;
      std::fwrite(bytes.data(), 1, bytes.size() - cut, f);
      std::fclose(f);
    });
    HVPnmFileSource source;
    std::vector<uint8_t> out;
    HVStatus status = source.open(fifo);
    if (status == HV_STATUS_SUCCESS) status = encodeFrom(source, options, out);
    // The join comes before any assertion. A failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole program.
    writer.join();
    if (cut == 0) {
      ASSERT_EQ(status, HV_STATUS_SUCCESS);
      EXPECT_TRUE(out == expected);
    } else {
      EXPECT_EQ(status, HV_STATUS_IMAGE_READ_ERROR);
    }
  }
}

}  // namespace
}  // namespace Halvern
