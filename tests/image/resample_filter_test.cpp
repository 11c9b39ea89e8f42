/*
 * Runs a resampling filter over a synthetic source whose value at any position can be computed,
 * and compares the filter's output with those values. The source also records the reads and strips
 * asked of it and can be told to fail, which lets the tests check how the filter uses its input as
 * well as the picture it makes. Source and filter are each initialized first; method and strip
 * height are set on the filter after that and before read(). The row kernels are also tested alone
 * on small arrays.
 */
#include "image/resample_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "image/geo_coord.h"
#include "image/pixel_buffer.h"
#include "tests/image/image_stage_testutil.h"

namespace Halvern {
namespace {

// Layouts shared by the tests; the buffers read into have the same layout as the source they come
// from.
const HVPixel kGrey16(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT16);
const HVPixel kRgb8(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);

// The input columns (or rows) that nearest sampling may take for output
// position p: trunc(p), or either neighbour of an integer that p lies on
// within rounding.
std::vector<int64_t> nearestCandidates(double p, int64_t size) {
  // For p = 2.5 the result is column 2 alone; for p = 3 it is 2 and 3.
  std::vector<int64_t> out;
  const double r = std::round(p);
  // The position is a product of doubles, so one meant to be 3 may come out slightly below it and
  // truncate to 2. The tolerance accepts both outcomes.
  if (std::fabs(p - r) < 1e-7) {
    // The lower neighbour goes in first, so back() is the integer itself, which the failure
    // message further down prints.
    out.push_back(static_cast<int64_t>(r) - 1);
    out.push_back(static_cast<int64_t>(r));
  } else {
    out.push_back(static_cast<int64_t>(std::floor(p)));
  }
  // At the borders candidates fall together: p = 0 gives -1 and 0, which both become 0. The size
  // must be at least 1 for the clamp to have a valid range.
  for (int64_t& v : out) v = std::clamp<int64_t>(v, 0, size - 1);
  return out;
}

// One filter setup with the scene to read and what should come of it. The step in input pixels per
// output pixel follows as readMag / (mag x scale), so readMag has to fit the input range of the
// same row.
struct MagCase {
  const char* name;
  // Equal limits describe a source with a single magnification, which leaves the filter no choice
  // of level.
  double inMin, inMax;   // input magnification range
  double scale;
  double mag;            // read magnification
  uint32_t stripHeight;
  HVScene scene;         // at `mag`
  // The mode expected after the read. It depends on the strip height as well as on the ratio, as
  // the one-strip row shows.
  int32_t mode;
  double readMag;        // M
};

// Input 40 x 24 at full resolution.
const MagCase kMagCases[] = {
    {"enlarge x2, single mag", 1, 1, 2.0, 1.0, 16, HVScene(0, 0, 80, 48, 1.0),
     HV_RESAMPLE_MODE_ENLARGE, 1.0},
    {"enlarge x2, strip height 1", 1, 1, 2.0, 1.0, 1, HVScene(3, 5, 30, 20, 1.0),
     HV_RESAMPLE_MODE_ENLARGE, 1.0},
    {"enlarge x2, strip height 5", 1, 1, 2.0, 1.0, 5, HVScene(7, 1, 60, 40, 1.0),
     HV_RESAMPLE_MODE_ENLARGE, 1.0},
    {"same grid at half mag", 1, 1, 2.0, 0.5, 7, HVScene(0, 0, 40, 24, 0.5),
     HV_RESAMPLE_MODE_SAME, 1.0},
    {"reduce /2, single mag", 1, 1, 0.5, 1.0, 4, HVScene(0, 0, 20, 12, 1.0),
     HV_RESAMPLE_MODE_REDUCE, 1.0},
    {"target 0.7 reads at 0.5", 0.25, 1, 1.0, 0.7, 3, HVScene(0, 0, 28, 16, 0.7),
     HV_RESAMPLE_MODE_ENLARGE, 0.5},
    {"target 0.8 reads at 1", 0.25, 1, 1.0, 0.8, 6, HVScene(2, 1, 25, 17, 0.8),
     HV_RESAMPLE_MODE_REDUCE, 1.0},
    {"target 0.75 reads at 1, 4/3 ratio", 0.25, 1, 0.75, 1.0, 2, HVScene(0, 0, 30, 18, 1.0),
     HV_RESAMPLE_MODE_REDUCE, 1.0},
    {"strong reduction /8, single mag", 1, 1, 0.125, 1.0, 2, HVScene(0, 0, 5, 3, 1.0),
     HV_RESAMPLE_MODE_STRONG_REDUCE, 1.0},
    {"clamped range, ratio 8", 0.5, 1, 1.0 / 16, 1.0, 1, HVScene(0, 0, 3, 2, 1.0),
     HV_RESAMPLE_MODE_REDUCE, 0.5},
    {"one input strip", 1, 1, 2.0, 1.0, 64, HVScene(0, 0, 80, 48, 1.0),
     HV_RESAMPLE_MODE_SINGLE_STRIP, 1.0},
};

// Reading the filter gives, at every output pixel, the input pixel that
// nearest sampling of the ratio selects, at every magnification and strip
// height.
TEST(ResampleFilter, NearestMatchesHandComputedImage) {
  for (const MagCase& c : kMagCases) {
    SCOPED_TRACE(c.name);
    HVTestPatternSource source(kGrey16, 40, 24, c.inMin, c.inMax);
    ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
    // The row's magnification serves as both lower and upper limit of the filter's own range.
    HVResampleFilter filter(&source, c.scale, c.mag, c.mag, false);
    ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(filter.setStripHeight(c.stripHeight), HV_STATUS_SUCCESS);

    const uint32_t w = static_cast<uint32_t>(c.scene.getPixelWidth());
    const uint32_t h = static_cast<uint32_t>(c.scene.getPixelHeight());
    HVPixelBuffer buffer(kGrey16, w, h);
    ASSERT_EQ(filter.read(c.scene, buffer), HV_STATUS_SUCCESS);
    // Every read begun on the source must also have been ended by the time read() returns.
    EXPECT_EQ(source.ends, static_cast<int>(source.begins.size()));

    int32_t mode = 0;
    double ratio = 0.0;
    HVScene mapped;
    // Asks for the mapping on its own, so that ratio and magnification can be checked apart from
    // the pixels.
    ASSERT_TRUE(filter.mapToInput(c.scene, mode, ratio, mapped));
    EXPECT_EQ(filter.getMode(), c.mode);
    EXPECT_EQ(mapped.getMagnification(), c.readMag);
    // Reading at 0.5 for a target of 0.7 gives a step of about 0.714, an enlargement. Reading at 1
    // for 0.8 gives 1.25, a reduction, and the clamped row gives 0.5 / (1/16) = 8.
    EXPECT_DOUBLE_EQ(ratio, c.readMag / (c.mag * c.scale));
    for (const HVScene& s : source.strips) EXPECT_EQ(s.getMagnification(), c.readMag);

    uint32_t inW = 0;
    uint32_t inH = 0;
    // The limits for clamping are those of the level that is read, not of full resolution, because
    // the positions below are in pixels of that level.
    ASSERT_EQ(source.getDimsAtMag(c.readMag, inW, inH), HV_STATUS_SUCCESS);
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t col = 0; col < w; ++col) {
        // The scene's origin is added before scaling: with origin 3, column 4 and ratio 0.5 the
        // position is 3.5, hence input column 3.
        const auto xs = nearestCandidates((c.scene.getX() + col) * ratio, inW);
        const auto ys = nearestCandidates((c.scene.getY() + r) * ratio, inH);
        const double got = readSample(buffer, 0, col, r);
        bool match = false;
        for (int64_t x : xs) {
          // Any pairing of the candidates counts as a match, up to four when both positions lie on
          // integers.
          for (int64_t y : ys) match = match || got == source.expectedSample(0, x, y);
        }
        // Stops at the first wrong pixel, so one error does not print a message for the rest of
        // the picture.
        ASSERT_TRUE(match) << "output (" << col << ", " << r << ") = " << got
                           << ", expected input (" << xs.back() << ", " << ys.back() << ") = "
                           << source.expectedSample(0, xs.back(), ys.back());
      }
    }
  }
}

// The same grid passes the input's strips through unchanged.
TEST(ResampleFilter, SameGridPassesStripsThrough) {
  HVTestPatternSource source(kRgb8, 30, 20);
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  HVResampleFilter filter(&source, 1.0, 1.0, 1.0, false);
  ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
  const HVScene scene(4, 3, 20, 17, 1.0);
  HVPixelBuffer buffer(kRgb8, 20, 17);
  ASSERT_EQ(filter.read(scene, buffer), HV_STATUS_SUCCESS);
  EXPECT_EQ(filter.getMode(), HV_RESAMPLE_MODE_SAME);
  // One read is begun on the input, with the very scene asked of the filter: at ratio 1 nothing
  // has to be rounded or widened.
  ASSERT_EQ(source.begins.size(), 1u);
  EXPECT_EQ(source.begins[0], scene);
  // The second strip holds the one row that is left.
  ASSERT_EQ(source.strips.size(), 2u);  // 17 rows in strips of 16
  for (uint32_t b = 0; b < 3; ++b) {
    for (uint32_t r = 0; r < 17; ++r) {
      for (uint32_t c = 0; c < 20; ++c) {
        // The scene starts at column 4 and row 3, so buffer positions are shifted by that much
        // against the source.
        ASSERT_EQ(readSample(buffer, b, c, r), source.expectedSample(b, 4 + c, 3 + r));
      }
    }
  }
}

TEST(ResampleFilter, InitializeDerivesSizeGeoAndRange) {
  HVTestPatternSource source(kGrey16, 40, 24, 0.125, 1.0);
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.setGeoCoord(HVGeoCoord(100, 200, 4, -4, 0.5, 0.25, nullptr)),
            HV_STATUS_SUCCESS);
  // The output scale of 2 acts on size, georeference and magnification range together; the two
  // limits passed here can only widen the range.
  HVResampleFilter filter(&source, 2.0, 0.0625, 1.0, false);
  ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(filter.getWidth(), 80u);
  EXPECT_EQ(filter.getHeight(), 48u);
  const HVGeoCoord* geo = filter.getGeoCoord();
  ASSERT_NE(geo, nullptr);
  EXPECT_EQ(geo->getXOrigin(), 100);
  EXPECT_EQ(geo->getYOrigin(), 200);
  // Twice as many pixels cover the same ground, so the resolution halves from 4 to 2 and the
  // rotation terms halves likewise, while the origin stays.
  EXPECT_EQ(geo->getXResolution(), 2);
  EXPECT_EQ(geo->getYResolution(), -2);
  EXPECT_EQ(geo->getXRotation(), 0.25);
  EXPECT_EQ(geo->getYRotation(), 0.125);
  EXPECT_EQ(filter.getMinMag(), 0.0625);  // min(0.125 x 2, 0.0625)
  EXPECT_EQ(filter.getMaxMag(), 2.0);     // max(1 x 2, 1)
  // Until setStripHeight() is called, the filter takes over the strip height of its input.
  EXPECT_EQ(filter.getStripHeight(), source.getStripHeight());
}

TEST(ResampleFilter, RefusesUnusableArguments) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double scale, minMag, maxMag;
  };
  // The first four rows break the scale, the others one of the two magnification limits. NaN needs
  // rows of its own, because a test such as x <= 0 is false for it.
  const Case cases[] = {{0.0, 1, 1}, {-2.0, 1, 1}, {kNaN, 1, 1}, {kInf, 1, 1},
                        {1.0, kNaN, 1}, {1.0, 1, 0.0}, {1.0, 1, kInf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " " << c.minMag << " " << c.maxMag);
    HVTestPatternSource source(kGrey16, 8, 8);
    ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
    HVResampleFilter filter(&source, c.scale, c.minMag, c.maxMag, false);
    // The constructor cannot return a status, so bad arguments are reported here and the filter
    // must not be read before this call succeeds.
    EXPECT_EQ(filter.initialize(), HV_STATUS_FILTER_INVALID_ARGUMENT);
  }
  HVResampleFilter noInput(nullptr, 1.0, 1.0, 1.0, false);
  // A missing input gives a different status from an unusable number, so callers can tell the two
  // apart.
  EXPECT_EQ(noInput.initialize(), HV_STATUS_IMAGE_INVALID_ARGUMENT);

  HVTestPatternSource source(kGrey16, 8, 8);
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  HVResampleFilter filter(&source, 1.0, 1.0, 1.0, false);
  ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
  // 0 and 4 are refused even though the filter is initialized and usable.
  EXPECT_EQ(filter.setMethod(0), HV_STATUS_FILTER_INVALID_ARGUMENT);
  EXPECT_EQ(filter.setMethod(4), HV_STATUS_FILTER_INVALID_ARGUMENT);
  // For types or codes without a kernel the factories return null and do not throw, so callers
  // have to check the pointer.
  EXPECT_EQ(newSampleInterpolator(HV_DATATYPE_UINT64), nullptr);
  EXPECT_EQ(newInterpolationMethod(HV_DATATYPE_NONE, HV_INTERPOLATION_NEAREST), nullptr);
  // Both loops step through enum values by number and so rely on the types from UINT8 to FLOAT64,
  // and the method codes, being consecutive.
  for (uint32_t t = HV_DATATYPE_UINT8; t <= HV_DATATYPE_FLOAT64; ++t) {
    for (int32_t code = HV_INTERPOLATION_NEAREST; code <= HV_INTERPOLATION_BICUBIC; ++code) {
      EXPECT_NE(newInterpolationMethod(static_cast<HVDataType>(t), code), nullptr);
    }
  }
}

TEST(ResampleFilter, ScenesThatMapToNothing) {
  HVTestPatternSource source(kGrey16, 10, 10);
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  HVResampleFilter filter(&source, 2.0, 1.0, 1.0, false);
  ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
  // The filter's output is 20 x 20, so this scene shares no pixel with it.
  const HVScene outside(500, 500, 10, 10, 1.0);
  EXPECT_EQ(filter.readBegin(outside), HV_STATUS_FILTER_INVALID_SCENE);
  EXPECT_EQ(filter.getSceneKilobytes(outside), 0u);
  HVScene out;
  EXPECT_FALSE(filter.clipScene(outside, out));
  // No ratio can be formed from a magnification that is zero, negative or not a number, so the
  // mapping returns false.
  for (double mag : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    int32_t mode = 0;
    double ratio = 0.0;
    EXPECT_FALSE(filter.mapToInput(HVScene(0, 0, 4, 4, mag), mode, ratio, out));
  }
  EXPECT_TRUE(filter.clipScene(HVScene(10, 10, 20, 20, 1.0), out));
  // The clipped scene is in pixels of the input: origin 10 / 2 = 5, and the width of 20 / 2 = 10
  // is cut to 5 at the input's edge of 10.
  EXPECT_EQ(out, HVScene(5, 5, 5, 5, 1.0));
  // None of the calls above may start a read on the input, including the refused readBegin().
  EXPECT_TRUE(source.begins.empty());
}

// Failures of the input's read come back unchanged, in every mode, and the
// input's read is always ended.
TEST(ResampleFilter, InputFailuresAreReturned) {
  struct Case {
    const char* name;
    double scale;
    // Index of the input strip whose read fails; -1 lets all strips succeed, so that the failure
    // comes from failBegin.
    int failStrip;
    HVStatus failBegin;
  };
  const Case cases[] = {{"same, strip", 1.0, 1, 0},   {"enlarge, strip", 2.0, 2, 0},
                        {"enlarge, begin", 2.0, -1, 9}, {"strong, strip", 0.125, 0, 0},
                        {"reduce, strip", 0.5, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVTestPatternSource source(kGrey16, 64, 64);
    ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
    source.failStripIndex = c.failStrip;
    // Neither this number nor the 9 in the table is a status the filter would choose itself, so
    // getting it back shows that it was passed on and not replaced.
    source.failStrip = 4242;
    source.failBegin = c.failBegin;
    HVResampleFilter filter(&source, c.scale, 1.0, 1.0, false);
    ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
    // Low strips split the 64 input rows into several reads, so that a failure at index 1 or 2
    // strikes after earlier strips have succeeded.
    ASSERT_EQ(filter.setStripHeight(4), HV_STATUS_SUCCESS);
    const HVScene scene(0, 0, filter.getWidth(), filter.getHeight(), 1.0);
    HVPixelBuffer buffer(kGrey16, filter.getWidth(), filter.getHeight());
    EXPECT_EQ(filter.read(scene, buffer), c.failBegin != 0 ? c.failBegin : 4242);
    // A new read after the failure starts cleanly.
    source.failStripIndex = -1;
    source.failBegin = HV_STATUS_SUCCESS;
    EXPECT_EQ(filter.read(scene, buffer), HV_STATUS_SUCCESS);
  }
}

// Linear interpolation of a linear ramp is exact: enlarging by 2 with the
// bilinear method gives the ramp at half-pixel steps, clamped at the edge.
TEST(ResampleFilter, BilinearEnlargesARamp) {
  HVTestPatternSource source(kGrey16, 20, 12);  // 7x + 13y, no wrap
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  HVResampleFilter filter(&source, 2.0, 1.0, 1.0, false);
  ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(filter.setMethod(HV_INTERPOLATION_BILINEAR), HV_STATUS_SUCCESS);
  // With input strips of 3 rows, output row 5 lies at y = 2.5 and mixes row 2 of the first strip
  // with row 3 of the second, so the seam between strips is tested too.
  ASSERT_EQ(filter.setStripHeight(3), HV_STATUS_SUCCESS);
  HVPixelBuffer buffer(kGrey16, 40, 24);
  ASSERT_EQ(filter.read(HVScene(0, 0, 40, 24, 1.0), buffer), HV_STATUS_SUCCESS);
  for (uint32_t r = 0; r < 24; ++r) {
    for (uint32_t c = 0; c < 40; ++c) {
      // The last columns and rows have no further neighbour: column 39 would lie at 19.5 and takes
      // the value at 19.
      const double x = std::min(c * 0.5, 19.0);
      const double y = std::min(r * 0.5, 11.0);
      // Integer output is truncated, not rounded: at column 1, row 0 the ramp is 3.5 and the pixel
      // 3.
      ASSERT_EQ(readSample(buffer, 0, c, r), std::trunc(7 * x + 13 * y)) << c << "," << r;
    }
  }
}

// Cubic convolution reproduces a ramp at whole and half positions, so the
// interior of a bicubic enlargement is exact; strips lower than the kernel
// give the same picture.
TEST(ResampleFilter, BicubicEnlargesARampAtEveryStripHeight) {
  for (uint32_t stripHeight : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(testing::Message() << "strip height " << stripHeight);
    HVTestPatternSource source(kGrey16, 20, 12);
    ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
    HVResampleFilter filter(&source, 2.0, 1.0, 1.0, false);
    ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(filter.setMethod(HV_INTERPOLATION_BICUBIC), HV_STATUS_SUCCESS);
    ASSERT_EQ(filter.setStripHeight(stripHeight), HV_STATUS_SUCCESS);
    HVPixelBuffer buffer(kGrey16, 40, 24);
    ASSERT_EQ(filter.read(HVScene(0, 0, 40, 24, 1.0), buffer), HV_STATUS_SUCCESS);
    // The kernel needs four input rows. From a height of 3 on, these touch at most two strips;
    // with lower strips they can spread over three or more, for example rows 1 to 4 at height 2,
    // and the other mode is used even though the picture is enlarged.
    EXPECT_EQ(filter.getMode(), stripHeight < 3 ? HV_RESAMPLE_MODE_STRONG_REDUCE
                                                : HV_RESAMPLE_MODE_ENLARGE);
    // Interior: the kernel's columns 1 .. 17 and rows 1 .. 9 lie inside.
    for (uint32_t r = 2; r < 20; ++r) {
      // Column 35 lies at 17.5 and uses input columns 16 to 19, the last of the 20. Row 19 lies at
      // 9.5 and uses rows 8 to 11, the last of the 12.
      for (uint32_t c = 2; c < 36; ++c) {
        ASSERT_EQ(readSample(buffer, 0, c, r), std::trunc(7 * (c * 0.5) + 13 * (r * 0.5)))
            << c << "," << r;
      }
    }
  }
}

// The row kernels on their own.
TEST(ResampleFilter, RowKernels) {
  // In the calls below the arguments are the vertical fraction, the number of output pixels, the
  // output, the first position, the step, the input width and the row pointers. Nearest and linear
  // get two rows, cubic four.
  const std::unique_ptr<HVSampleInterpolator> u8 = newSampleInterpolator(HV_DATATYPE_UINT8);
  const uint8_t row0[] = {0, 100, 200, 250};
  const uint8_t row1[] = {100, 200, 250, 250};
  const uint8_t* rows2[] = {row0, row1};
  uint8_t out[6] = {};

  // Nearest: truncation, negative positions take column 0, positions past
  // the end the last column.
  u8->nearestRow(0.0, 6, out, -0.5, 0.75, 4, rows2);
  // The positions are -0.5, 0.25, 1, 1.75, 2.5 and 3.25, which take columns 0, 0, 1, 1, 2 and 3.
  const uint8_t nearest[] = {0, 0, 100, 100, 200, 250};
  EXPECT_EQ(std::memcmp(out, nearest, 6), 0);
  u8->nearestRow(0.0, 2, out, 10.0, 1.0, 4, rows2);
  EXPECT_EQ(out[0], 250);
  EXPECT_EQ(out[1], 250);

  // Linear: x = 0.25 between 0 and 100, fy = 0.5 towards row1.
  u8->linearRow(0.5, 1, out, 0.25, 1.0, 4, rows2);
  EXPECT_EQ(out[0], 75);  // (25 + 125) / 2
  u8->linearRow(0.0, 1, out, 3.5, 1.0, 4, rows2);
  // The right neighbour of 3.5 would be column 4, so the last column serves on both sides.
  EXPECT_EQ(out[0], 250);

  // Cubic: at t = 0 the sample itself; overshoot clamped to the type.
  const uint8_t c0[] = {0, 255, 255, 0};
  // Four equal rows with a vertical fraction of 0 leave the horizontal kernel as the one thing
  // that shapes the result.
  const uint8_t* rows4[] = {c0, c0, c0, c0};
  u8->cubicRow(0.0, 1, out, 1.0, 1.0, 4, rows4);
  EXPECT_EQ(out[0], 255);
  u8->cubicRow(0.0, 1, out, 1.5, 1.0, 4, rows4);
  // Half way between samples the weights are -1/8, 5/8, 5/8 and -1/8. The outer samples are 0, so
  // the sum is 255 x 10/8; without the clamp it would wrap in a byte.
  EXPECT_EQ(out[0], 255);  // 318.75 before clamping
  const uint8_t c1[] = {0, 0, 255, 255};
  const uint8_t* ramp[] = {c1, c1, c1, c1};
  u8->cubicRow(0.0, 1, out, 1.5, 1.0, 4, ramp);
  // With the same weights the last two samples give 255 x (5/8 - 1/8).
  EXPECT_EQ(out[0], 127);  // 127.5 truncated

  // Signed and floating types keep sign and fraction.
  const std::unique_ptr<HVSampleInterpolator> s16 = newSampleInterpolator(HV_DATATYPE_SINT16);
  const int16_t s0[] = {-100, 100};
  const int16_t* srows[] = {s0, s0};
  int16_t sout = 0;
  // The kernels take untyped byte pointers for all data types, so callers cast, and must pass rows
  // that really hold the type the interpolator was made for.
  s16->linearRow(0.0, 1, reinterpret_cast<uint8_t*>(&sout), 0.25, 1.0, 2,
                 reinterpret_cast<const uint8_t* const*>(srows));
  // -100 + 0.25 x 200. A kernel that treated the samples as unsigned would go wrong here.
  EXPECT_EQ(sout, -50);
  const std::unique_ptr<HVSampleInterpolator> f32 = newSampleInterpolator(HV_DATATYPE_FLOAT32);
  const float f0[] = {0.0f, 1.0f};
  const float* frows[] = {f0, f0};
  float fout = 0;
  f32->linearRow(0.0, 1, reinterpret_cast<uint8_t*>(&fout), 0.25, 1.0, 2,
                 reinterpret_cast<const uint8_t* const*>(frows));
  EXPECT_FLOAT_EQ(fout, 0.25f);
  EXPECT_EQ(u8->getLowest(), 0);
  // The limits equal the range of the data type, in line with the cubic result held at 255 above.
  EXPECT_EQ(u8->getHighest(), 255);
  EXPECT_EQ(s16->getLowest(), -32768);
}

// Each read keeps only two input strips; the rows of the input are read
// once, in order.
TEST(ResampleFilter, ReadsInputStripsInOrderOnce) {
  HVTestPatternSource source(kGrey16, 40, 40);
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  HVResampleFilter filter(&source, 0.5, 1.0, 1.0, false);
  ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(filter.setStripHeight(3), HV_STATUS_SUCCESS);
  HVPixelBuffer buffer(kGrey16, 20, 20);
  ASSERT_EQ(filter.read(HVScene(0, 0, 20, 20, 1.0), buffer), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.begins.size(), 1u);
  // The 20 x 20 output maps to the whole input, so a single read covers it.
  EXPECT_EQ(source.begins[0], HVScene(0, 0, 40, 40, 1.0));
  // 13 strips of 3 rows cover 39 rows, and the fourteenth holds the last one.
  ASSERT_EQ(source.strips.size(), 14u);  // ceil(40 / 3)
  for (size_t i = 0; i < source.strips.size(); ++i) {
    // Strip i has to start at row 3i, so a strip that was skipped, repeated or read out of order
    // fails here.
    EXPECT_EQ(source.strips[i].getY(), 3.0 * i);
  }
  EXPECT_EQ(source.ends, 1);
}

}  // namespace
}  // namespace Halvern
