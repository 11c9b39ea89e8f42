// Reduced sizes keep every sample: an image W x H at level n is
// ceil(W / 2^n) x ceil(H / 2^n), as its 5/3 low band holds, through the OX3
// reader, the tiled reader (mosaic, embed and resample filters), level
// removal and crops with -nlr. A magnification between two levels shows the
// whole image at the size declared for it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "image/pixel_buffer.h"
#include "ox3/ox3_reader.h"
#include "support/level.h"
#include "tests/image/image_stage_testutil.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tests/tools/program_testutil.h"
#include "tiled/tiled_reader.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"
#include "tools/pnm.h"

namespace Halvern {
namespace {

// Rounds up by adding 2^level - 1 before the shift, so a partial last row or column still counts:
// 1001 at level 3 is (1001 + 7) >> 3 = 126, where a plain shift gives 125. The sum is 32 bits
// wide, so v must not exceed 2^32 - 2^level.
uint32_t ceilShift(uint32_t v, int level) { return (v + (1u << level) - 1) >> level; }

// Sizes both the buffer and the scene from the stage's own answer, so the two agree even when that
// answer is wrong; the caller finds a wrong size by comparing the buffer with the expected
// picture. On an early error nothing has been read, so callers check the status before they touch
// the buffer.
HV_MUST_USE HVStatus readWhole(HVImageStage& stage, double mag, std::unique_ptr<HVPixelBuffer>& buffer) {
  uint32_t w = 0;
  uint32_t h = 0;
  HV_RETURN_IF_ERROR(stage.getDimsAtMag(mag, w, h));
  HV_RETURN_IF_ERROR(HVPixelBuffer::create(*stage.getPixelProps(), w, h, buffer));
  return stage.read(HVScene(0, 0, w, h, mag), *buffer);
}

// Compares the extents first, because the loops run over the image's size and would index past a
// smaller buffer. An ASSERT in a void helper leaves only the helper: the first wrong sample is
// reported and the calling test goes on.
void expectPicture(const HVPixelBuffer& buffer, const HVPnmImage& image) {
  ASSERT_EQ(buffer.getWidth(), image.width);
  ASSERT_EQ(buffer.getHeight(), image.height);
  for (uint16_t b = 0; b < image.bands; ++b) {
    for (uint32_t y = 0; y < image.height; ++y) {
      for (uint32_t x = 0; x < image.width; ++x) {
        ASSERT_EQ(readSample(buffer, b, x, y), image.sample(x, y, b))
            << "band " << b << " at " << x << "," << y;
      }
    }
  }
}

struct Size {
  uint32_t width, height;
  uint32_t tileWidth, tileHeight;  // 0: one tile
};
// The tile size 32 is a multiple of 2^3, so tile edges stay on whole samples down to level 3.
// There the three full tiles of the 97 columns give 4 each and the edge tile of width 1 gives 1,
// together 13 = ceil(97 / 8).
const Size kSizes[] = {
    {33, 17, 0, 0}, {37, 37, 0, 0}, {1001, 777, 0, 0}, {5, 3, 0, 0}, {40, 1, 0, 0},
    {97, 75, 32, 32},  // tiles of whole level blocks, odd edge tiles
};

HVOX3EncodeOptions optionsFor(const Size& s) {
  HVOX3EncodeOptions options;
  // The tests that use these options ask for levels up to 3, so this must not fall below their
  // loop bound.
  options.levels = 3;
  options.packetOrder = 5;
  options.codeBlockSize = 16;
  options.tileWidth = s.tileWidth;
  options.tileHeight = s.tileHeight;
  return options;
}

// The declared size is checked for every entry of kSizes; the second reader and the comparison of
// samples run only for the untiled ones.
TEST(ReducedSizes, TheReadersKeepTheLastRowAndColumnAtEveryLevel) {
  for (const Size& s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    const HVPnmImage image = test::syntheticImage(s.width, s.height, 1, 8, 5);
    const HVOX3EncodeOptions options = optionsFor(s);
    test::OpenedContainer opened;
    ASSERT_EQ(test::openContainer(test::encodeImage(image, options), opened), HV_STATUS_SUCCESS);
    // The reader gets a plain pointer to the container. Since opened is declared first it is
    // destroyed after the reader, and that order must stay.
    HVOvrinTiledImageReader tiled(opened.container.get(), nullptr, 0, nullptr, 1, 3);
    ASSERT_EQ(tiled.initialize(), HV_STATUS_SUCCESS);
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE(level);
      const double mag = levelToMag(level);
      uint32_t w = 0;
      uint32_t h = 0;
      ASSERT_EQ(tiled.getDimsAtMag(mag, w, h), HV_STATUS_SUCCESS);
      EXPECT_EQ(w, ceilShift(s.width, level));
      EXPECT_EQ(h, ceilShift(s.height, level));
      if (s.tileWidth == 0) {
        HVOX3ImageReader own(opened.container.get(), 1, nullptr, 1, 3);
        ASSERT_EQ(own.initialize(), HV_STATUS_SUCCESS);
        // Overwrites w and h, so the next two checks are about this reader's answer and not the
        // tiled reader's.
        ASSERT_EQ(own.getDimsAtMag(mag, w, h), HV_STATUS_SUCCESS);
        EXPECT_EQ(w, ceilShift(s.width, level));
        EXPECT_EQ(h, ceilShift(s.height, level));
        // The whole level through the mosaic: the fixture decoder's.
        HVPnmImage expected;
        ASSERT_EQ(test::reducedImage(image, static_cast<uint8_t>(level), expected, options),
                  HV_STATUS_SUCCESS);
        std::unique_ptr<HVPixelBuffer> buffer;
        ASSERT_EQ(readWhole(tiled, mag, buffer), HV_STATUS_SUCCESS);
        expectPicture(*buffer, expected);
      }
    }
  }
}

// Runs the whole tool chain: the image is encoded in the test, ovrinoptimize removes levels and
// crops, ox3decode writes a picture file, and its samples must equal the reduced picture cut to
// the same rectangle.
TEST(ReducedSizes, LevelRemovalAndCropsKeepEverySample) {
  const std::string encode = test::programPath("tools/ox3encode");
  const std::string decode = test::programPath("tools/ox3decode");
  const std::string tool = test::programPath("tool/ovrinoptimize");
  for (const Size& s : kSizes) {
    // Leaves out the tiled entry and 1001 x 777 (777777 samples a band); 33 x 17, 37 x 37, 5 x 3
    // and 40 x 1 remain.
    if (s.tileWidth != 0 || s.width * s.height > 100000) continue;
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    const HVPnmImage image = test::syntheticImage(s.width, s.height, 3, 8, 6);
    test::ScratchDir dir;
    const std::string in = dir.file("in.ox3");
    ASSERT_TRUE(test::writeBytes(in, test::encodeImage(image, optionsFor(s))));
    for (int level = 1; level <= 3; ++level) {
      SCOPED_TRACE(level);
      HVPnmImage reduced;
      ASSERT_EQ(test::reducedImage(image, static_cast<uint8_t>(level), reduced, optionsFor(s)),
                HV_STATUS_SUCCESS);
      ASSERT_EQ(reduced.width, ceilShift(s.width, level));
      ASSERT_EQ(reduced.height, ceilShift(s.height, level));
      // The whole level, and crops that end at its last row and column.
      struct Crop {
        // False runs the tool without -crop; the corners then still describe the whole level for
        // the comparison.
        bool given;
        uint32_t x0, y0, x1, y1;
      };
      // Corners are inclusive and count in samples of the reduced level, not of the full image.
      // For 33 x 17 at level 1 the level is 17 x 9, and the second crop runs from (5, 4) to (16,
      // 8), which is 12 x 5.
      const Crop crops[] = {
          {false, 0, 0, reduced.width - 1, reduced.height - 1},
          {true, reduced.width / 3, reduced.height / 2, reduced.width - 1, reduced.height - 1},
          {true, 0, 0, reduced.width - 1, reduced.height - 1},
      };
      for (const Crop& c : crops) {
        SCOPED_TRACE(testing::Message() << c.given << " " << c.x0 << "," << c.y0);
        const std::string out = dir.file("out.ox3");
        std::vector<std::string> args = {"-quiet", "-i", in, "-o", out, "-nlr",
                                         std::to_string(level)};
        if (c.given) {
          args.insert(args.end(), {"-crop", std::to_string(c.x0), std::to_string(c.y0),
                                   std::to_string(c.x1), std::to_string(c.y1)});
        }
        const test::ProgramResult r = test::runProgram(dir, tool, args);
        // Both exit codes must be asserted before the picture is read: the file names are shared
        // by all crops and levels, so after a failed run the files of the round before could still
        // be there and be compared.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const test::ProgramResult d = test::runProgram(dir, decode, {out, dir.file("out.ppm")});
        ASSERT_EQ(d.exitCode, 0) << d.err;
        HVPnmImage got;
        ASSERT_EQ(readPnmFile(dir.file("out.ppm"), got), HV_STATUS_SUCCESS);
        const HVPnmImage expected =
            test::cropImage(reduced, c.x0, c.y0, c.x1 - c.x0 + 1, c.y1 - c.y0 + 1);
        // The extents need their own checks, because the sample vectors of a 2 x 6 and a 3 x 4
        // picture have the same length.
        EXPECT_EQ(got.width, expected.width);
        EXPECT_EQ(got.height, expected.height);
        EXPECT_EQ(got.samples, expected.samples);
      }
      // One column beyond the level is no crop of it.
      const test::ProgramResult beyond = test::runProgram(
          dir, tool,
          {"-quiet", "-i", in, "-o", dir.file("beyond.ox3"), "-nlr", std::to_string(level),
           "-crop", "0", "0", std::to_string(reduced.width), std::to_string(reduced.height - 1)});
      // The last valid x1 is reduced.width - 1. The tool has to refuse the larger one, not clamp
      // it, and must leave no output file behind.
      EXPECT_EQ(beyond.exitCode, 1);
      EXPECT_FALSE(test::fileExists(dir.file("beyond.ox3")));
    }
  }
}

TEST(ReducedSizes, AMagnificationBetweenLevelsShowsTheWholeImage) {
  const HVPnmImage image = test::syntheticImage(1001, 777, 1, 8, 7);
  HVOX3EncodeOptions options;
  options.levels = 3;
  test::OpenedContainer opened;
  ASSERT_EQ(test::openContainer(test::encodeImage(image, options), opened), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader tiled(opened.container.get(), nullptr, 0, nullptr, 1, 3);
  ASSERT_EQ(tiled.initialize(), HV_STATUS_SUCCESS);
  for (double mag : {0.3, 0.7, 0.2}) {
    SCOPED_TRACE(mag);
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_EQ(tiled.getDimsAtMag(mag, w, h), HV_STATUS_SUCCESS);
    // 1001 * 0.3 = 300.3 gives 301 columns. The small subtraction keeps a product that rounding
    // lifted just above a whole number from gaining a column.
    EXPECT_EQ(w, static_cast<uint32_t>(std::ceil(1001 * mag - 1e-9)));
    EXPECT_EQ(h, static_cast<uint32_t>(std::ceil(777 * mag - 1e-9)));
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readWhole(tiled, mag, buffer), HV_STATUS_SUCCESS);
    // The level the resample filter reads (the power of two nearest the
    // magnification, halves of an octave rounded down from 3/4), sampled by
    // nearest neighbour over the whole picture: its last row and column are
    // the level's own, never background around a corner.
    int e = 0;
    const double fraction = std::frexp(mag, &e);
    // frexp gives a fraction in [0.5, 1). 0.3 is 0.6 * 2^-1, below 0.75, so e drops to -2 and
    // level 2 is read; 0.7 gives level 1; 0.2 is 0.8 * 2^-2 and stays at level 2.
    if (fraction < 0.75) --e;
    const int level = -e;
    // Source samples per output sample: 0.25 / 0.3 = 0.833 enlarges level 2, while 0.25 / 0.2 =
    // 1.25 shrinks it.
    const double ratio = std::ldexp(1.0, e) / mag;
    HVPnmImage source;
    ASSERT_EQ(test::reducedImage(image, static_cast<uint8_t>(level), source, options),
              HV_STATUS_SUCCESS);
    // A position within rounding of a whole number may land on either side.
    const auto near = [&](uint32_t i, uint32_t limit, uint32_t (&out)[2]) {
      // At 0.3, output column 6 falls on 6 * 0.8333 = 5, which floating point may place just below
      // or above, so 4 and 5 are both accepted. The last column, 300, lands on 250, the last of
      // the level's 251; the clamp to limit - 1 keeps the indices inside the level.
      const double p = i * ratio;
      out[0] = std::min(static_cast<uint32_t>(std::max(p - 1e-6, 0.0)), limit - 1);
      out[1] = std::min(static_cast<uint32_t>(p + 1e-6), limit - 1);
    };
    for (uint32_t y = 0; y < h; ++y) {
      uint32_t sy[2];
      near(y, source.height, sy);
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t sx[2];
        near(x, source.width, sx);
        const double v = readSample(*buffer, 0, x, y);
        // Up to four source samples qualify, two rows by two columns; away from whole positions
        // they are one and the same.
        bool found = false;
        for (uint32_t yy : sy) {
          for (uint32_t xx : sx) found = found || source.sample(xx, yy, 0) == v;
        }
        ASSERT_TRUE(found) << x << "," << y << ": " << v;
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
