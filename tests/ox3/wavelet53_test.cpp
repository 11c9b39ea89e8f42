/*
 * Checks the inverse 5/3 wavelet transform from the bottom up: the rounding of the lifting steps,
 * the lifting of one signal, the index ranges a region needs at each level, and the row-by-row
 * synthesis of whole images and regions. Expected results come from hand-worked numbers, from
 * round trips through the forward transform, and from a plain whole-image inverse that does not
 * use the streaming engine. An engine is first initialized with a region and a source of subband
 * rows, then asked for rows in increasing order; a row that has been passed cannot be read again.
 */
#include "ox3/wavelet53.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tools/forward_wavelet.h"

namespace Halvern {
namespace {

// Nearest integer to num / den (den > 0), ties to the even result, by exact
// integer comparison.
int64_t nearestTiesEven(int64_t num, int64_t den) {
  // Division truncates toward zero, so a negative num leaves a negative remainder. The correction
  // turns this into a floor with r in [0, den): -6 / 4 gives q = -1, r = -2, then q = -2, r = 2.
  // That is a tie, and the even q = -2 is the result.
  int64_t q = num / den;
  int64_t r = num % den;
  if (r < 0) {
    r += den;
    --q;
  }
  if (2 * r > den) return q + 1;
  if (2 * r < den) return q;
  // For a negative odd q, q % 2 is -1, so the test compares with 0 and not with 1.
  return (q % 2 == 0) ? q : q + 1;
}

// Three passes: literal values, every sum from -4096 to 4096 against the integer reference, and
// the largest sums that can occur.
TEST(Wavelet53Rounding, MatchesNearestTiesToEven) {
  struct Case {
    int64_t s, r4, r2;
  };
  // The ties are what tells this rounding from others: 2 / 4 = 0.5 goes to 0 but 6 / 4 = 1.5 to 2,
  // and 5 / 2 = 2.5 goes to 2 but 7 / 2 = 3.5 to 4.
  const Case cases[] = {
      {-6, -2, -3}, {-2, 0, -1}, {2, 0, 1},  {6, 2, 3},    {5, 1, 2}, {7, 2, 4},
      {1, 0, 0},    {3, 1, 2},   {-1, 0, 0}, {-3, -1, -2}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(liftR4(c.s), c.r4);
    EXPECT_EQ(liftR2(c.s), c.r2);
  }
  for (int64_t s = -4096; s <= 4096; ++s) {
    ASSERT_EQ(liftR4(s), nearestTiesEven(s, 4)) << s;
    ASSERT_EQ(liftR2(s), nearestTiesEven(s, 2)) << s;
  }
  // Sums of two 32-bit coefficients.
  const int64_t big[] = {int64_t{INT32_MAX} * 2, int64_t{INT32_MIN} * 2, int64_t{INT32_MAX} * 2 - 1,
                         int64_t{INT32_MIN} * 2 + 1};
  // These sums do not fit 32 bits: INT32_MAX * 2 would wrap to -2 and round to 0 or -1, so the
  // argument has to stay 64 bits wide.
  for (int64_t s : big) {
    EXPECT_EQ(liftR4(s), nearestTiesEven(s, 4)) << s;
    EXPECT_EQ(liftR2(s), nearestTiesEven(s, 2)) << s;
  }
}

TEST(Wavelet53Lift, HandComputedSignals) {
  struct Case {
    std::vector<int32_t> coefficients, samples;
  };
  // Coefficients are interleaved, low at even indices and high at odd ones. Even samples are
  // restored first, since each odd one adds half the sum of its restored neighbours: in the third
  // case x0 = 8 and x2 = 18, so x1 = 3 + R2(26) = 16. At the ends the missing neighbour is the
  // mirrored one, hence R4(3 + 3) for x0.
  const Case cases[] = {
      {{7}, {7}},                          // one sample passes through
      {{10, 3}, {8, 11}},                  // x0 = 10 - R4(6); x1 = 3 + R2(2 x0)
      {{10, 3, 20}, {8, 16, 18}},          // x2 = 20 - R4(3 + 3)
      {{10, 3, 20, -5}, {8, 17, 20, 15}},  // x2 = 20 - R4(-2); x3 = -5 + R2(2 x2)
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.coefficients));
    std::vector<int32_t> x = c.coefficients;
    inverseLift53(x.data(), x.size());
    EXPECT_EQ(x, c.samples);
    // Works in place on the samples just computed, so the forward transform must lead back to the
    // very coefficients the case began with.
    forwardLift53(x.data(), x.size());
    EXPECT_EQ(x, c.coefficients);
  }
}

TEST(Wavelet53Lift, RoundTripsEverySignalLengthAndFullRange) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> small(-300, 300);
  for (size_t n = 1; n <= 70; ++n) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<int32_t> x(n);
      for (size_t i = 0; i < n; ++i) {
        // Kind 2 alternates the two extremes, the worst case for the high coefficients: INT32_MIN
        // minus the mean of two INT32_MAX neighbours is -2^32 + 1, far outside 32 bits. The round
        // trip can hold only if both directions treat that overflow alike.
        x[i] = kind == 0 ? small(rng) : kind == 1 ? any(rng) : (i % 2 ? INT32_MIN : INT32_MAX);
      }
      std::vector<int32_t> y = x;
      forwardLift53(y.data(), n);
      inverseLift53(y.data(), n);
      ASSERT_EQ(y, x) << "n " << n << " kind " << kind;
    }
  }
}

// The inputs of axisRange and the record expected from it. The needed indices are those of the
// interleaved signal and may lie outside it; the mirror counts say by how many on each side. The
// coarser values are the range and extent one level down.
struct AxisCase {
  uint32_t first, last, extent;
  int32_t firstNeeded;
  uint8_t leading;
  uint8_t trailing;
  int32_t lastNeeded;
  uint32_t coarserFirst, coarserLast, coarserExtent;
};

// An even sample needs the high coefficients on both sides, an odd one also needs the even samples
// around it. So 2..5 of 10 needs 1 to 7: sample 5 uses sample 6, which uses coefficient 7. One
// level down that takes low samples 1 to 3 of 5. For 4..9 of 10 the need reaches 11, two past the
// last index 9, so two are mirrored and the coarser end stops at 4.
TEST(Wavelet53Ranges, AxisRecords) {
  const AxisCase cases[] = {
      // A range at index 0 uses the mirror of index 1.
      {0, 0, 10, -1, 1, 0, 1, 0, 0, 5},
      {1, 1, 10, -1, 1, 0, 3, 0, 1, 5},
      {2, 5, 10, 1, 0, 0, 7, 1, 3, 5},
      {3, 4, 10, 1, 0, 0, 5, 1, 2, 5},
      // Ending at the last sample of an odd extent: one mirrored index.
      {4, 8, 9, 3, 0, 1, 9, 2, 4, 5},
      {5, 7, 9, 3, 0, 1, 9, 2, 4, 5},
      // Of an even extent: two.
      {4, 9, 10, 3, 0, 2, 11, 2, 4, 5},
      {8, 8, 10, 7, 0, 0, 9, 4, 4, 5},
      // Short levels.
      {0, 0, 1, -1, 1, 1, 1, 0, 0, 1},
      {0, 1, 2, -1, 1, 2, 3, 0, 0, 1},
      {1, 1, 2, -1, 1, 2, 3, 0, 0, 1},
      {0, 2, 3, -1, 1, 1, 3, 0, 1, 2},
  };
  for (const AxisCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last << " of " << c.extent);
    HVOX3AxisRange r;
    ASSERT_EQ(axisRange(c.first, c.last, c.extent, r), HV_STATUS_SUCCESS);
    EXPECT_EQ(r.firstNeeded, c.firstNeeded);
    EXPECT_EQ(r.leadingMirror, c.leading);
    EXPECT_EQ(r.trailingMirror, c.trailing);
    EXPECT_EQ(r.lastNeeded, c.lastNeeded);
    // No case expects 99, so an output that coarser leaves unset fails its check.
    uint32_t f = 99, l = 99, e = 99;
    r.coarser(f, l, e);
    EXPECT_EQ(f, c.coarserFirst);
    EXPECT_EQ(l, c.coarserLast);
    EXPECT_EQ(e, c.coarserExtent);
  }
}

TEST(Wavelet53Ranges, RefusesRangesOutsideTheLevel) {
  struct Case {
    uint32_t first, last, extent;
  };
  // In turn: an empty level, a last index before the first, a last index equal to the extent, and
  // an extent one above the limit.
  const Case cases[] = {{0, 0, 0}, {3, 2, 10}, {0, 10, 10}, {0, 0, kOX3MaxLevelExtent + 1}};
  for (const Case& c : cases) {
    HVOX3AxisRange r;
    EXPECT_EQ(axisRange(c.first, c.last, c.extent, r), HV_STATUS_OX3_BAD_ARGUMENT);
  }
  std::vector<HVOX3AxisRange> records;
  uint32_t f, l, e;
  EXPECT_EQ(subbandRects(0, 0, 0, 0, records, f, l, e), HV_STATUS_OX3_BAD_ARGUMENT);
  // Records are stored from the coarsest level to the finest: extents 10, 5 and 3 end up in
  // records[2], [1] and [0], and the low band left over has 2 samples. The last index goes 9, 4,
  // 2, 1.
  EXPECT_EQ(subbandRects(5, 9, 10, 3, records, f, l, e), HV_STATUS_SUCCESS);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].extent, 10u);
  EXPECT_EQ(records[1].extent, 5u);
  EXPECT_EQ(records[0].extent, 3u);
  EXPECT_EQ(e, 2u);
  EXPECT_EQ(l, 1u);
}

// A multi-band image with a deterministic mix of smooth and random values.
struct TestImage {
  // Each band is a plane of its own with rows packed tightly: sample (x, y) of band b is
  // planes[b][y * width + x].
  uint32_t width = 0, height = 0;
  uint16_t bands = 0;
  std::vector<std::vector<int32_t>> planes;
  // The pointers refer to the vectors in planes, so they hold only while the image lives and its
  // planes are not changed.
  std::vector<const int32_t*> pointers() const {
    std::vector<const int32_t*> p;
    for (const auto& v : planes) p.push_back(v.data());
    return p;
  }
};

// The same arguments give the same image in every run, so a failure can be repeated.
TestImage makeImage(uint32_t width, uint32_t height, uint16_t bands, uint32_t seed,
                    bool fullRange) {
  TestImage img;
  img.width = width;
  img.height = height;
  img.bands = bands;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> noise(-40, 40);
  for (uint16_t b = 0; b < bands; ++b) {
    std::vector<int32_t> p(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // The smooth kind is a ramp with a checkerboard of 4 x 3 cells, 90 high, and noise. The
        // cell term is unsigned, so a negative sum such as -40 passes through uint32_t and becomes
        // negative again when stored as int32_t.
        p[size_t{y} * width + x] = fullRange ? any(rng)
                                             : static_cast<int32_t>(3 * x + 5 * y + 70 * b) +
                                                   ((x / 4 + y / 3) % 2) * 90 + noise(rng);
      }
    }
    img.planes.push_back(std::move(p));
  }
  return img;
}

// Synthesises a region of the planes at a level into one vector per band.
std::vector<std::vector<int32_t>> decodeRegion(const HVSubbandPlanes& planes, uint8_t level,
                                               const HVRect& region, HVStatus* status = nullptr) {
  // HVRect corners are inclusive, so HVRect(0, 0, w - 1, h - 1) is a full level. The output is
  // packed to the region's width, which is also the stride passed on. The fill of -77 makes
  // samples that were never written likely to show up as mismatches.
  const size_t w = static_cast<size_t>(region.width());
  const size_t h = static_cast<size_t>(region.height());
  std::vector<std::vector<int32_t>> out(planes.bandCount(), std::vector<int32_t>(w * h, -77));
  std::vector<int32_t*> ptrs;
  for (auto& v : out) ptrs.push_back(v.data());
  const HVStatus s = synthesizeRegion(planes, level, region, ptrs.data(), w);
  if (status != nullptr) *status = s;
  EXPECT_EQ(s, HV_STATUS_SUCCESS);
  return out;
}

// Halves both extents, rounding up, until they reach 1 x 1: 70 goes 35, 18, 9, 5, 3, 2, 1, which
// is 7 levels, and the extra one makes 8. That last level transforms a single sample, an edge case
// the round trips should meet.
uint8_t maxUsefulLevels(uint32_t w, uint32_t h) {
  uint8_t levels = 0;
  while ((w > 1 || h > 1) && levels < 63) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    ++levels;
  }
  return static_cast<uint8_t>(levels + 1);  // one more level of 1 x 1
}

// Tries each level count from 0, where the low band is the image itself, up to one level past 1 x
// 1. The seed depends on the size, so different sizes get different content.
void expectRoundTrip(uint32_t w, uint32_t h, uint16_t bands, bool fullRange) {
  const TestImage img = makeImage(w, h, bands, w * 131 + h, fullRange);
  const auto ptrs = img.pointers();
  const uint8_t top = maxUsefulLevels(w, h);
  for (uint8_t levels = 0; levels <= top; ++levels) {
    SCOPED_TRACE(testing::Message() << w << " x " << h << " levels " << int{levels});
    HVSubbandPlanes planes;
    ASSERT_EQ(forwardWavelet53(ptrs.data(), w, w, h, levels, bands, planes), HV_STATUS_SUCCESS);
    const auto out = decodeRegion(
        planes, 0, HVRect(0, 0, static_cast<int32_t>(w) - 1, static_cast<int32_t>(h) - 1));
    for (uint16_t b = 0; b < bands; ++b) ASSERT_EQ(out[b], img.planes[b]) << "band " << b;
  }
}

// An extent of 1 on the other axis leaves that axis with single samples, so a failure here points
// to either the row or the column filtering.
TEST(Wavelet53Synthesis, RoundTripsOneDimensionalImagesOfEveryLength) {
  for (uint32_t n = 1; n <= 70; ++n) {
    expectRoundTrip(n, 1, 1, false);
    expectRoundTrip(1, n, 1, false);
  }
}

TEST(Wavelet53Synthesis, RoundTripsTwoDimensionalImagesOfEverySize) {
  for (uint32_t n = 1; n <= 70; ++n) {
    expectRoundTrip(n, n, 1, false);
    // 37 and 70 share no factor, so the heights take each value from 1 to 70 once while the widths
    // do the same: 1 x 38, 2 x 5 and so on to 70 x 1.
    expectRoundTrip(n, (n * 37) % 70 + 1, 2, false);
  }
}

TEST(Wavelet53Synthesis, RoundTripsFullRangeCoefficientsWithoutOverflow) {
  const uint32_t sizes[][2] = {{1, 1}, {2, 3}, {17, 9}, {40, 33}};
  for (const auto& s : sizes) expectRoundTrip(s[0], s[1], 3, true);
}

// The textbook form of the synthesis: whole columns, then whole rows, of the
// interleaved coefficients, level by level.
std::vector<int32_t> referenceInverse(const HVSubbandPlanes& planes, uint16_t band) {
  const uint8_t levels = planes.levelCount();
  uint32_t w = planes.width(kOX3LowBandCode);
  uint32_t h = planes.height(kOX3LowBandCode);
  std::vector<int32_t> ll(planes.plane(kOX3LowBandCode, band),
                          planes.plane(kOX3LowBandCode, band) + size_t{w} * h);
  for (uint32_t k = 0; k < levels; ++k) {
    const uint32_t lw = w, lh = h;
    // k counts from the coarsest level, so the extents grow each round. For 5 x 3 with two levels
    // the low band is 2 x 1, then the results are 3 x 2 and 5 x 3.
    w = extentAtLevel(planes.imageWidth(), levels - 1 - k);
    h = extentAtLevel(planes.imageHeight(), levels - 1 - k);
    std::vector<int32_t> img(size_t{w} * h);
    const uint32_t hw = w / 2, hh = h / 2;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        int32_t v;
        // The parity of row and column picks the subband: both even is the low band, odd columns
        // come from 4k + 2, odd rows from 4k + 3, both odd from 4k + 4. The stride is the number
        // of even columns (lw) or odd columns (hw), for a width of 5 that is 3 or 2.
        if (y % 2 == 0 && x % 2 == 0)
          v = ll[(y / 2) * lw + x / 2];
        else if (y % 2 == 0)
          v = planes.plane(4 * k + 2, band)[(y / 2) * hw + x / 2];
        else if (x % 2 == 0)
          v = planes.plane(4 * k + 3, band)[(y / 2) * lw + x / 2];
        else
          v = planes.plane(4 * k + 4, band)[(y / 2) * hw + x / 2];
        img[size_t{y} * w + x] = v;
      }
    }
    (void)lh;
    (void)hh;
    // Columns have to come before rows. Each lifting step rounds, so the other order can give
    // different samples.
    std::vector<int32_t> column(h);
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t y = 0; y < h; ++y) column[y] = img[size_t{y} * w + x];
      inverseLift53(column.data(), h);
      for (uint32_t y = 0; y < h; ++y) img[size_t{y} * w + x] = column[y];
    }
    for (uint32_t y = 0; y < h; ++y) inverseLift53(img.data() + size_t{y} * w, w);
    // The finished level is the low band of the next finer one.
    ll = std::move(img);
  }
  return ll;
}

TEST(Wavelet53Synthesis, StreamingEngineMatchesWholeSignalLifting) {
  // Arbitrary coefficients (not the analysis of anything), so that the
  // comparison does not lean on the forward transform.
  const uint32_t sizes[][3] = {{1, 1, 1},  {2, 2, 1},   {5, 3, 2},
                               {8, 13, 3}, {31, 18, 4}, {64, 64, 6}};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> dist(-5000, 5000);
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1] << " levels " << s[2]);
    HVSubbandPlanes planes;
    ASSERT_EQ(planes.initialize(s[0], s[1], static_cast<uint8_t>(s[2]), 2), HV_STATUS_SUCCESS);
    for (uint32_t c = 0; c < planes.subbandCount(); ++c) {
      for (uint16_t b = 0; b < 2; ++b) {
        int32_t* p = planes.plane(c, b);
        for (size_t i = 0; i < size_t{planes.width(c)} * planes.height(c); ++i) p[i] = dist(rng);
      }
    }
    const auto out = decodeRegion(
        planes, 0, HVRect(0, 0, static_cast<int32_t>(s[0]) - 1, static_cast<int32_t>(s[1]) - 1));
    for (uint16_t b = 0; b < 2; ++b) EXPECT_EQ(out[b], referenceInverse(planes, b));
  }
}

// Each further level of the analysis splits only the low band. Stopping the synthesis of a 4-level
// image at level n must therefore give the low band of an n-level analysis, for example 12 x 10
// samples of 45 x 38 at level 2.
TEST(Wavelet53Synthesis, ReducedLevelsGiveTheLowBandOfFewerLevels) {
  const TestImage img = makeImage(45, 38, 2, 3, false);
  const auto ptrs = img.pointers();
  HVSubbandPlanes all;
  ASSERT_EQ(forwardWavelet53(ptrs.data(), 45, 45, 38, 4, 2, all), HV_STATUS_SUCCESS);
  for (uint8_t level = 0; level <= 4; ++level) {
    SCOPED_TRACE(int{level});
    HVSubbandPlanes fewer;
    ASSERT_EQ(forwardWavelet53(ptrs.data(), 45, 45, 38, level, 2, fewer), HV_STATUS_SUCCESS);
    const uint32_t w = extentAtLevel(45, level), h = extentAtLevel(38, level);
    ASSERT_EQ(fewer.width(kOX3LowBandCode), w);
    const auto out = decodeRegion(
        all, level, HVRect(0, 0, static_cast<int32_t>(w) - 1, static_cast<int32_t>(h) - 1));
    for (uint16_t b = 0; b < 2; ++b) {
      EXPECT_EQ(out[b], std::vector<int32_t>(fewer.plane(kOX3LowBandCode, b),
                                             fewer.plane(kOX3LowBandCode, b) + size_t{w} * h));
    }
  }
}

// Every region of small images, and a sample of regions of larger ones, at
// every output level: a region decoded alone equals the same area of the
// whole decoding.
TEST(Wavelet53Synthesis, RegionsEqualTheWholeDecoding) {
  // everyRegion tries each pair of inclusive corners, which grows fast: 13 x 7 has 91 * 28 = 2548
  // regions at level 0. The larger images use random ones instead.
  struct Case {
    uint32_t w, h;
    uint8_t levels;
    bool everyRegion;
  };
  const Case cases[] = {
      {1, 1, 2, true},  {1, 9, 3, true},  {9, 1, 3, true},    {2, 2, 2, true},
      {13, 7, 3, true}, {6, 10, 4, true}, {33, 20, 3, false}, {70, 69, 6, false},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    const TestImage img = makeImage(c.w, c.h, 2, c.w + 7 * c.h, false);
    const auto ptrs = img.pointers();
    HVSubbandPlanes planes;
    ASSERT_EQ(forwardWavelet53(ptrs.data(), c.w, c.w, c.h, c.levels, 2, planes), HV_STATUS_SUCCESS);
    for (uint8_t level = 0; level <= c.levels; ++level) {
      const int32_t w = static_cast<int32_t>(extentAtLevel(c.w, level));
      const int32_t h = static_cast<int32_t>(extentAtLevel(c.h, level));
      const auto whole = decodeRegion(planes, level, HVRect(0, 0, w - 1, h - 1));
      std::vector<HVRect> regions;
      if (c.everyRegion) {
        for (int32_t y0 = 0; y0 < h; ++y0)
          for (int32_t y1 = y0; y1 < h; ++y1)
            for (int32_t x0 = 0; x0 < w; ++x0)
              for (int32_t x1 = x0; x1 < w; ++x1) regions.emplace_back(x0, y0, x1, y1);
      } else {
        for (int i = 0; i < 150; ++i) {
          std::uniform_int_distribution<int32_t> xs(0, w - 1), ys(0, h - 1);
          int32_t x0 = xs(rng), x1 = xs(rng), y0 = ys(rng), y1 = ys(rng);
          // The random corners come in either order and are sorted, as x0 <= x1 and y0 <= y1 must
          // hold.
          regions.emplace_back(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1),
                               std::max(y0, y1));
        }
        regions.emplace_back(0, 0, 0, 0);
        // The single samples at the first and last corner are added by hand, since random regions
        // may miss the mirrored edges.
        regions.emplace_back(w - 1, h - 1, w - 1, h - 1);
      }
      for (const HVRect& r : regions) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " level " << int{level} << " region " << r.x0 << ","
                     << r.y0 << "," << r.x1 << "," << r.y1);
        const auto part = decodeRegion(planes, level, r);
        const size_t rw = static_cast<size_t>(r.width());
        for (uint16_t b = 0; b < 2; ++b) {
          for (int32_t y = r.y0; y <= r.y1; ++y) {
            for (int32_t x = r.x0; x <= r.x1; ++x) {
              // The part is indexed from the region's own corner with its width as stride, the
              // whole decoding from (0, 0) with the level's width.
              ASSERT_EQ(part[b][size_t(y - r.y0) * rw + size_t(x - r.x0)],
                        whole[b][size_t(y) * size_t(w) + size_t(x)]);
            }
          }
        }
      }
    }
  }
}

TEST(Wavelet53Synthesis, ReadsEverySubbandRowOnceAndNeverTheLevelLowBands) {
  const TestImage img = makeImage(37, 52, 1, 9, false);
  const auto ptrs = img.pointers();
  HVSubbandPlanes planes;
  ASSERT_EQ(forwardWavelet53(ptrs.data(), 37, 37, 52, 3, 1, planes), HV_STATUS_SUCCESS);
  HVSubbandPlaneSource source(&planes);
  HVOX3Synthesis engine;
  ASSERT_EQ(engine.initialize(3, 1, 37, 52, HVRect(0, 0, 36, 51), &source), HV_STATUS_SUCCESS);
  std::vector<int32_t> out(37 * 52);
  int32_t* p = out.data();
  for (uint32_t y = 0; y < 52; y += 5) {
    // Reading five rows at a time checks that the engine keeps its state between calls; the last
    // call asks for rows 50 and 51 only.
    ASSERT_EQ(engine.readRows(y, std::min<uint32_t>(y + 4, 51), &p, 37), HV_STATUS_SUCCESS);
    p += 37 * 5;
  }
  EXPECT_EQ(out, img.planes[0]);
  EXPECT_EQ(source.callsFor(kOX3LowBandCode), planes.height(kOX3LowBandCode));
  for (uint32_t k = 0; k < 3; ++k) {
    // Code 4k + 1 is the low band of a level, which the engine computes itself from the coarser
    // level, so the source must not be asked for it.
    EXPECT_EQ(source.callsFor(4 * k + 1), 0u);
    for (uint32_t c = 4 * k + 2; c <= 4 * k + 4; ++c) {
      EXPECT_EQ(source.callsFor(c), planes.height(c)) << c;
    }
  }
}

TEST(Wavelet53Synthesis, DeliversRowsInOrderAndRefusesOthers) {
  const TestImage img = makeImage(20, 24, 1, 4, false);
  const auto ptrs = img.pointers();
  HVSubbandPlanes planes;
  ASSERT_EQ(forwardWavelet53(ptrs.data(), 20, 20, 24, 2, 1, planes), HV_STATUS_SUCCESS);
  HVSubbandPlaneSource source(&planes);
  HVOX3Synthesis engine;
  const HVRect region(3, 5, 16, 20);
  ASSERT_EQ(engine.initialize(2, 1, 20, 24, region, &source), HV_STATUS_SUCCESS);
  std::vector<int32_t> row(14);
  int32_t* p = row.data();
  // Row numbers are those of the level, not of the region, which covers rows 5 to 20. A refused
  // call must not move the engine on: the read of row 9 below still succeeds after these four.
  EXPECT_EQ(engine.readRows(4, 6, &p, 14), HV_STATUS_OX3_BAD_ARGUMENT);    // above the region
  EXPECT_EQ(engine.readRows(20, 21, &p, 14), HV_STATUS_OX3_BAD_ARGUMENT);  // below it
  EXPECT_EQ(engine.readRows(7, 6, &p, 14), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(engine.readRows(5, 5, nullptr, 14), HV_STATUS_OX3_BAD_ARGUMENT);
  // Skipping ahead synthesises and drops the rows between.
  ASSERT_EQ(engine.readRows(9, 9, &p, 14), HV_STATUS_SUCCESS);
  EXPECT_EQ(engine.nextRow(), 10u);
  for (uint32_t x = 0; x < 14; ++x) EXPECT_EQ(row[x], img.planes[0][9 * 20 + 3 + x]);
  EXPECT_EQ(engine.readRows(9, 9, &p, 14), HV_STATUS_OX3_BAD_ARGUMENT);  // already delivered
  // Row 20 is the region's last row; rows 10 to 19 are passed over on the way.
  ASSERT_EQ(engine.readRows(20, 20, &p, 14), HV_STATUS_SUCCESS);
  for (uint32_t x = 0; x < 14; ++x) EXPECT_EQ(row[x], img.planes[0][20 * 20 + 3 + x]);
}

TEST(Wavelet53Synthesis, RefusesBadSetUps) {
  HVSubbandPlanes planes;
  ASSERT_EQ(planes.initialize(10, 10, 2, 1), HV_STATUS_SUCCESS);
  HVSubbandPlaneSource source(&planes);
  struct Case {
    uint8_t levels;
    uint16_t bands;
    uint32_t w, h;
    HVRect region;
    // False passes a null source.
    bool source;
  };
  const Case cases[] = {
      {2, 1, 10, 10, HVRect(), true},             // empty region
      {2, 1, 10, 10, HVRect(0, 0, 10, 9), true},  // past the last column
      {2, 1, 10, 10, HVRect(-1, 0, 5, 5), true},
      {2, 0, 10, 10, HVRect(0, 0, 9, 9), true},   // no bands
      {2, 1, 10, 10, HVRect(0, 0, 9, 9), false},  // no source
      {64, 1, 10, 10, HVRect(0, 0, 9, 9), true},  // too many levels
      {2, 1, 0, 10, HVRect(0, 0, 0, 0), true},    // empty level
  };
  for (const Case& c : cases) {
    HVOX3Synthesis engine;
    EXPECT_EQ(
        engine.initialize(c.levels, c.bands, c.w, c.h, c.region, c.source ? &source : nullptr),
        HV_STATUS_OX3_BAD_ARGUMENT);
    int32_t v = 0;
    int32_t* p = &v;
    // An engine whose set-up was refused must also refuse to deliver rows.
    EXPECT_EQ(engine.readRows(0, 0, &p, 1), HV_STATUS_OX3_BAD_ARGUMENT);
  }
  // A region too wide to hold.
  HVOX3Synthesis engine;
  // Each argument is within its own limit here, so the answer is the memory status and not the
  // bad-argument one. It is the product of 65535 bands and the widest level that is too much.
  EXPECT_EQ(
      engine.initialize(3, 65535, kOX3MaxLevelExtent, 1,
                        HVRect(0, 0, static_cast<int32_t>(kOX3MaxLevelExtent) - 1, 0), &source),
      HV_STATUS_OX3_OUT_OF_MEMORY);
}

TEST(Wavelet53Synthesis, PassesSourceFailuresOnUnchanged) {
  const TestImage img = makeImage(16, 16, 1, 2, false);
  const auto ptrs = img.pointers();
  HVSubbandPlanes planes;
  ASSERT_EQ(forwardWavelet53(ptrs.data(), 16, 16, 16, 2, 1, planes), HV_STATUS_SUCCESS);
  // A full read of this image takes 40 subband rows (4 low, 12 and 24 high), so even the failure
  // set at 20 is met before the last row.
  for (uint64_t after : {0, 1, 5, 20}) {
    SCOPED_TRACE(after);
    HVSubbandPlaneSource source(&planes);
    source.failAfter(after, HV_STATUS_OX3_READ_ERROR);
    HVOX3Synthesis engine;
    ASSERT_EQ(engine.initialize(2, 1, 16, 16, HVRect(0, 0, 15, 15), &source), HV_STATUS_SUCCESS);
    std::vector<int32_t> out(16 * 16);
    int32_t* p = out.data();
    EXPECT_EQ(engine.readRows(0, 15, &p, 16), HV_STATUS_OX3_READ_ERROR);
    // After the failure a later call must give the same error again, not rows built from
    // incomplete data.
    EXPECT_EQ(engine.readRows(15, 15, &p, 16), HV_STATUS_OX3_READ_ERROR);
  }
}

TEST(Wavelet53Synthesis, ZeroLevelsPassTheLowBandThrough) {
  const TestImage img = makeImage(7, 5, 3, 8, false);
  const auto ptrs = img.pointers();
  HVSubbandPlanes planes;
  ASSERT_EQ(forwardWavelet53(ptrs.data(), 7, 7, 5, 0, 3, planes), HV_STATUS_SUCCESS);
  // The region is 4 x 3 samples from (2, 1), so with no filtering it must be a plain copy out of
  // the 7-wide image.
  const auto out = decodeRegion(planes, 0, HVRect(2, 1, 5, 3));
  for (uint16_t b = 0; b < 3; ++b) {
    for (int32_t y = 1; y <= 3; ++y)
      for (int32_t x = 2; x <= 5; ++x)
        EXPECT_EQ(out[b][size_t(y - 1) * 4 + size_t(x - 2)],
                  img.planes[b][size_t(y) * 7 + size_t(x)]);
  }
}

}  // namespace
}  // namespace Halvern
