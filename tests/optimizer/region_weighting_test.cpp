#include "optimizer/region_weighting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/wavelet53.h"
#include "tools/forward_wavelet.h"

namespace Halvern {
namespace {

// ---- brute-force oracles over the project's own inverse 5/3 -----------------

// Amplitude of the impulses: large enough that the integer lifting's rounding
// is far below the tolerances.
constexpr int32_t kImpulse = 1 << 20;

// The samples of an axis of n samples that one coefficient of a band at
// decomposition level `level` synthesises to (whole-signal lifting with
// symmetric extension, level by level), divided by the impulse.
std::vector<double> impulseResponse(uint32_t n, uint32_t level, bool high, uint32_t k) {
  std::vector<int32_t> x(extentAtLevel(n, level - 1), 0);
  x[2 * k + (high ? 1 : 0)] = kImpulse;
  inverseLift53(x.data(), x.size());
  for (uint32_t j = level - 1; j >= 1; --j) {
    std::vector<int32_t> y(extentAtLevel(n, j - 1), 0);
    for (size_t i = 0; i < x.size(); ++i) y[2 * i] = x[i];
    inverseLift53(y.data(), y.size());
    x.swap(y);
  }
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<double>(x[i]) / kImpulse;
  return out;
}

// Coefficients of the band along the axis.
uint32_t bandLength(uint32_t n, uint32_t level, bool high) {
  const uint32_t e = extentAtLevel(n, level - 1);
  return high ? e / 2 : (e + 1) / 2;
}

double bruteShare(uint32_t n, uint32_t level, bool high, int64_t x0, int64_t x1, uint32_t b0,
                  uint32_t b1) {
  double total = 0.0;
  double inside = 0.0;
  for (uint32_t k = b0; k <= b1; ++k) {
    const std::vector<double> r = impulseResponse(n, level, high, k);
    for (size_t i = 0; i < r.size(); ++i) {
      const double e = r[i] * r[i];
      total += e;
      if (int64_t(i) >= x0 && int64_t(i) <= x1) inside += e;
    }
  }
  return total > 0.0 ? inside / total : 0.0;
}

// The coefficients of the band whose synthesis reaches a sample of [t0, t1];
// first > last when none.
void bruteNeeded(uint32_t n, uint32_t level, bool high, int64_t t0, int64_t t1, int32_t& first,
                 int32_t& last) {
  first = 0;
  last = -1;
  bool any = false;
  for (uint32_t k = 0; k < bandLength(n, level, high); ++k) {
    const std::vector<double> r = impulseResponse(n, level, high, k);
    bool reaches = false;
    for (int64_t i = std::max<int64_t>(t0, 0); i <= t1 && i < int64_t(r.size()); ++i) {
      if (r[i] != 0.0) reaches = true;
    }
    if (!reaches) continue;
    if (!any) first = int32_t(k);
    last = int32_t(k);
    any = true;
  }
}

HVOX3ImageDesc makeDesc(uint32_t width, uint32_t height, uint8_t levels, uint16_t blockSize,
                        uint16_t bands = 1) {
  return HVOX3ImageDesc(1, width, height, levels, bands, 32, blockSize, HV_OX3_DATATYPE_UINT8, 0,
                        255, HV_OX3_COLOURSPACE_GREYSCALE, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1,
                        0, true, 1, 2);
}

HVOX3PacketSlot slot(uint8_t code, uint32_t block, uint16_t band = 0, uint8_t pass = 0) {
  HVOX3PacketSlot s;
  s.block = block;
  s.band = band;
  s.subband = code;
  s.pass = pass;
  return s;
}

// ---- axis energy shares ------------------------------------------------------

TEST(AxisEnergyShare, WorkedValues) {
  // 64 samples at level 1, coefficients 0 to 7, region [0, 7].
  EXPECT_NEAR(axisEnergyShare(1, false, 64, 0, 7, 0, 7), 24.0 / 47.0, 1e-12);
  EXPECT_NEAR(axisEnergyShare(1, true, 64, 0, 7, 0, 7), 45.0 / 92.0, 1e-12);
  // The whole axis, and a region the coefficients do not reach.
  EXPECT_EQ(axisEnergyShare(3, true, 100, 0, 99, 2, 5), 1.0);
  EXPECT_EQ(axisEnergyShare(1, false, 64, 40, 63, 0, 7), 0.0);
  EXPECT_EQ(axisEnergyShare(2, true, 64, 0, 3, 10, 12), 0.0);
  // No coefficients at all: the range lies past the band.
  EXPECT_EQ(axisEnergyShare(1, false, 64, 0, 63, 40, 50), 0.0);
  // Level 0: the coefficients are the samples.
  EXPECT_DOUBLE_EQ(axisEnergyShare(0, false, 10, 2, 5, 0, 7), 0.5);
}

// The closed form against the summed squares of the responses that the
// decoder's own lifting produces, over axis lengths of both parities, levels
// 1 to 4, both band kinds, ranges touching both ends and regions inside,
// across and at the edges.
TEST(AxisEnergyShare, MatchesBruteForceSynthesis) {
  const uint32_t sizes[] = {2, 3, 5, 8, 16, 17, 31, 64, 77};
  int compared = 0;
  for (uint32_t n : sizes) {
    for (uint32_t level = 1; level <= 4; ++level) {
      for (bool high : {false, true}) {
        const uint32_t len = bandLength(n, level, high);
        if (len == 0) continue;
        const uint32_t ranges[][2] = {{0, len - 1}, {0, std::min(len - 1, 3u)},
                                      {len / 3, std::max(len / 3, len >= 2 ? len - 2 : 0)},
                                      {len - 1, len - 1}, {len / 2, len / 2}};
        const int64_t regions[][2] = {{0, n / 3}, {n / 4, n / 2}, {n - 5, int64_t(n) - 1},
                                      {3, 3}, {1, int64_t(n) - 2}};
        for (const auto& br : ranges) {
          for (const auto& rg : regions) {
            SCOPED_TRACE(testing::Message() << "n " << n << " level " << level << " high "
                                            << high << " coefficients " << br[0] << ".."
                                            << br[1] << " region " << rg[0] << ".." << rg[1]);
            const double expected = bruteShare(n, level, high, rg[0], rg[1], br[0], br[1]);
            const double got = axisEnergyShare(level, high, n, rg[0], rg[1], br[0], br[1]);
            EXPECT_NEAR(got, expected, 1e-5);
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 100);
}

// A block's nominal range may reach past its subband; coefficients that do
// not exist count for nothing.
TEST(AxisEnergyShare, IgnoresCoefficientsPastTheBand) {
  // 100 samples at level 1: 50 low-pass and 50 high-pass coefficients.
  for (bool high : {false, true}) {
    for (int64_t x1 : {20, 49, 80}) {
      SCOPED_TRACE(testing::Message() << "high " << high << " x1 " << x1);
      EXPECT_DOUBLE_EQ(axisEnergyShare(1, high, 100, 0, x1, 0, 63),
                       axisEnergyShare(1, high, 100, 0, x1, 0, 49));
      EXPECT_NEAR(axisEnergyShare(1, high, 100, 0, x1, 0, 63),
                  bruteShare(100, 1, high, 0, x1, 0, 49), 1e-5);
    }
  }
}

// Levels whose spacing exceeds the axis: only the first low-pass coefficient
// exists, nearly flat over the axis; no high-pass one.
TEST(AxisEnergyShare, DeepLevelsStayFinite) {
  const double reference = axisEnergyShare(32, false, 0x7FFFFFFF, 0, 0x3FFFFFFF, 0, 0);
  EXPECT_GT(reference, 0.4);
  EXPECT_LT(reference, 0.6);
  for (uint32_t level : {33u, 40u, 61u, 62u, 63u, 200u}) {
    EXPECT_NEAR(axisEnergyShare(level, false, 0x7FFFFFFF, 0, 0x3FFFFFFF, 0, 5), reference, 0.1)
        << level;
    EXPECT_EQ(axisEnergyShare(level, true, 0x7FFFFFFF, 0, 0x3FFFFFFF, 0, 0), 0.0) << level;
  }
}

// ---- subband codes -------------------------------------------------------------

TEST(SubbandCodes, HalfFlagsAndCoverage) {
  struct Case {
    uint8_t code;
    uint8_t level;
    bool across;
    bool down;
  };
  // Three levels: codes 1-4 the coarsest (L 3), 9-12 the finest (L 1).
  const Case cases[] = {{0, 3, false, false}, {1, 3, false, false}, {2, 3, true, false},
                        {3, 3, false, true},  {4, 3, true, true},   {6, 2, true, false},
                        {12, 1, true, true},  {11, 1, false, true}};
  for (const Case& c : cases) {
    const HVSubbandHalves h = subbandHalfFlags(c.code, 3);
    EXPECT_EQ(h.level, c.level) << int(c.code);
    EXPECT_EQ(h.highAcross, c.across) << int(c.code);
    EXPECT_EQ(h.highDown, c.down) << int(c.code);
  }
  // A detail band of level L is covered by region levels below L; code 0 by
  // every region level up to the level count.
  for (uint8_t lb = 0; lb <= 3; ++lb) {
    EXPECT_TRUE(bandLevelAtLeast(0, lb, 3));
    for (uint8_t code = 1; code <= 12; ++code) {
      if (code % 4 == 1) continue;
      const HVSubbandHalves h = subbandHalfFlags(code, 3);
      EXPECT_EQ(bandLevelAtLeast(code, lb, 3), h.level > lb)
          << "code " << int(code) << " region level " << int(lb);
    }
  }
  EXPECT_FALSE(bandLevelAtLeast(13, 0, 3));  // beyond the table
}

// ---- setting the region --------------------------------------------------------

TEST(RoiWeighting, SetRegionRefusesBadRegions) {
  HVOX3ImageDesc desc = makeDesc(64, 48, 3, 8);
  struct Case {
    HVRect rect;
    uint8_t level;
    HVStatus status;
  };
  const Case cases[] = {
      {HVRect(-1, 0, 10, 10), 0, HV_STATUS_OX3_BAD_ARGUMENT},
      {HVRect(0, -1, 10, 10), 0, HV_STATUS_OX3_BAD_ARGUMENT},
      {HVRect(0, 0, 64, 47), 0, HV_STATUS_OX3_BAD_ARGUMENT},  // one column too far
      {HVRect(0, 0, 63, 48), 0, HV_STATUS_OX3_BAD_ARGUMENT},
      {HVRect(0, 0, 32, 23), 1, HV_STATUS_OX3_BAD_ARGUMENT},  // 32 x 24 at level 1
      {HVRect(0, 0, 31, 23), 1, HV_STATUS_SUCCESS},
      {HVRect(5, 5, 4, 9), 0, HV_STATUS_OX3_BAD_ARGUMENT},    // empty
      {HVRect(0, 0, 0, 0), 4, HV_STATUS_OX3_BAD_ARGUMENT},    // beyond the levels
      {HVRect(0, 0, 7, 5), 3, HV_STATUS_SUCCESS},
      {HVRect(0, 0, 63, 47), 0, HV_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.x0 << "," << c.rect.y0 << "," << c.rect.x1 << ","
                                    << c.rect.y1 << " level " << int(c.level));
    HVRoiWeighting w(&desc);
    ASSERT_EQ(w.setRegion(HVRect(2, 2, 9, 9), 0), HV_STATUS_SUCCESS);
    EXPECT_EQ(w.setRegion(c.rect, c.level), c.status);
    if (c.status != HV_STATUS_SUCCESS) {
      // A refused region leaves the weighting as it was.
      EXPECT_EQ(w.regionRect(), HVRect(2, 2, 9, 9));
      EXPECT_EQ(w.regionLevel(), 0);
    }
  }
  // A first level counts towards the level limit.
  desc.firstLevel = 2;
  desc.validRegion = HVRect(0, 0, 15, 11);
  HVRoiWeighting w(&desc);
  EXPECT_EQ(w.setRegion(HVRect(0, 0, 3, 3), 2), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(w.setRegion(HVRect(0, 0, 7, 5), 1), HV_STATUS_SUCCESS);
  EXPECT_EQ(w.regionLevel(), 3);
}

TEST(RoiWeighting, RegionMovesByTheValidOrigin) {
  HVOX3ImageDesc desc = makeDesc(200, 120, 3, 16);
  desc.validRegion = HVRect(40, 20, 139, 99);
  ASSERT_EQ(desc.validate(), HV_STATUS_SUCCESS);
  HVRoiWeighting w(&desc);
  ASSERT_EQ(w.setRegion(HVRect(0, 0, 9, 9), 0), HV_STATUS_SUCCESS);
  EXPECT_EQ(w.regionRect(), HVRect(40, 20, 49, 29));
  ASSERT_EQ(w.setRegion(HVRect(1, 2, 3, 4), 1), HV_STATUS_SUCCESS);
  EXPECT_EQ(w.regionRect(), HVRect(21, 12, 23, 14));
  EXPECT_EQ(w.regionLevel(), 1);
  // The valid region at level 1 is (20, 10, 69, 49).
  EXPECT_EQ(w.setRegion(HVRect(0, 0, 49, 39), 1), HV_STATUS_SUCCESS);
  EXPECT_EQ(w.setRegion(HVRect(0, 0, 50, 39), 1), HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST(RoiWeighting, RegionAtTheLevelCountFillsOnlyTheLowBand) {
  HVOX3ImageDesc desc = makeDesc(64, 64, 2, 4);
  HVRoiWeighting w(&desc);
  ASSERT_EQ(w.setRegion(HVRect(3, 1, 9, 14), 2), HV_STATUS_SUCCESS);
  EXPECT_EQ(w.subbandRect(0), HVRect(3, 1, 9, 14));
  for (uint8_t code = 1; code < desc.subbandCount; ++code) {
    EXPECT_TRUE(w.subbandRect(code).isEmpty()) << int(code);
  }
}

TEST(RoiWeighting, NeededCoefficientsOfAThirtyTwoSampleAxis) {
  HVOX3ImageDesc desc = makeDesc(32, 32, 1, 4);
  HVRoiWeighting w(&desc);
  ASSERT_EQ(w.setRegion(HVRect(5, 5, 9, 9), 0), HV_STATUS_SUCCESS);
  EXPECT_EQ(w.subbandRect(4), HVRect(1, 1, 5, 5));  // high / high
  EXPECT_EQ(w.subbandRect(1), HVRect(2, 2, 5, 5));  // low / low
  EXPECT_EQ(w.subbandRect(0), HVRect(2, 2, 5, 5));
  EXPECT_EQ(w.subbandRect(2), HVRect(1, 2, 5, 5));  // high across
  EXPECT_EQ(w.subbandRect(3), HVRect(2, 1, 5, 5));  // high down
}

// ---- block predicates on a grid of images, regions, levels and block sizes ----

struct AxisNeed {
  int32_t first = 0;
  int32_t last = -1;
};

TEST(RoiWeighting, PredicatesMatchTheSynthesisSupports) {
  struct Image {
    uint32_t width, height;
    uint8_t levels;
    uint8_t firstLevel;
  };
  const Image images[] = {{37, 29, 3, 0}, {64, 48, 2, 0}, {50, 41, 3, 1}};
  const uint16_t blockSizes[] = {4, 8};
  int inside = 0;
  int partly = 0;
  int outside = 0;
  for (const Image& im : images) {
    for (uint16_t bs : blockSizes) {
      HVOX3ImageDesc desc = makeDesc(im.width, im.height, im.levels, bs);
      if (im.firstLevel != 0) {
        desc.firstLevel = im.firstLevel;
        desc.validRegion = HVRect(0, 0, int32_t((im.width + 1) / 2) - 1,
                                  int32_t((im.height + 1) / 2) - 1);
      }
      ASSERT_EQ(desc.validate(), HV_STATUS_SUCCESS);
      for (uint8_t level = 0; level + im.firstLevel <= im.levels; ++level) {
        HVRect valid;
        ASSERT_EQ(rectAtLevel(desc.validRegion, level, valid), HV_STATUS_SUCCESS);
        const int32_t vw = valid.x1 - valid.x0 + 1;
        const int32_t vh = valid.y1 - valid.y0 + 1;
        const HVRect regions[] = {
            HVRect(0, 0, vw - 1, vh - 1),
            HVRect(std::min(1, vw - 1), std::min(2, vh - 1), std::max(vw / 2, std::min(1, vw - 1)),
                   std::max(vh / 3, std::min(2, vh - 1))),
            HVRect(vw / 2, vh / 2, vw - 1, vh - 1), HVRect(vw / 3, 0, vw / 3, vh - 1)};
        for (const HVRect& r : regions) {
          SCOPED_TRACE(testing::Message()
                       << im.width << "x" << im.height << " levels " << int(im.levels)
                       << " first " << int(im.firstLevel) << " bs " << bs << " level "
                       << int(level) << " region " << r.x0 << "," << r.y0 << "," << r.x1 << ","
                       << r.y1);
          HVRoiWeighting w(&desc);
          ASSERT_EQ(w.setRegion(r, level), HV_STATUS_SUCCESS);
          const uint8_t lb = w.regionLevel();
          const HVRect t = w.regionRect();
          const uint32_t gw = w.gridWidth();
          const uint32_t gh = w.gridHeight();
          for (uint8_t code = 0; code < desc.subbandCount; ++code) {
            if (code != 0 && code % 4 == 1) continue;  // never coded
            const HVSubbandHalves h = subbandHalfFlags(code, im.levels);
            const bool covered = code == 0 || h.level > lb;
            EXPECT_EQ(w.coversBand(code), covered) << int(code);
            AxisNeed nx;
            AxisNeed ny;
            if (covered && h.level > lb) {
              bruteNeeded(gw, h.level - lb, h.highAcross, t.x0, t.x1, nx.first, nx.last);
              bruteNeeded(gh, h.level - lb, h.highDown, t.y0, t.y1, ny.first, ny.last);
            } else if (covered) {  // code 0 at the level count: the samples
              nx = {t.x0, t.x1};
              ny = {t.y0, t.y1};
            }
            if (covered) {
              EXPECT_EQ(w.subbandRect(code), HVRect(nx.first, ny.first, nx.last, ny.last))
                  << int(code);
            }
            for (uint32_t b = 0; b < desc.blockCount(code); ++b) {
              const HVRect br = desc.blockRect(code, b);
              const int32_t nx0 = br.x0, ny0 = br.y0;
              const int32_t nx1 = nx0 + bs - 1, ny1 = ny0 + bs - 1;  // nominal
              const bool meets = covered && nx.first <= nx.last && nx.first <= nx1 &&
                                 nx.last >= nx0 && ny.first <= ny1 && ny.last >= ny0;
              const bool contained =
                  nx.first <= nx0 && nx.last >= nx1 && ny.first <= ny0 && ny.last >= ny1;
              const HVOX3PacketSlot s = slot(code, b);
              EXPECT_EQ(w.blockInside(s), meets) << "code " << int(code) << " block " << b;
              EXPECT_EQ(w.blockPartlyInside(s), meets && !contained)
                  << "code " << int(code) << " block " << b;
              inside += meets && contained;
              partly += meets && !contained;
              outside += !meets;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(inside, 0);
  EXPECT_GT(partly, 0);
  EXPECT_GT(outside, 0);
}

// ---- block weights -------------------------------------------------------------

TEST(RoiWeighting, BlockWeightIsTheProductOfTheAxisShares) {
  HVOX3ImageDesc desc = makeDesc(77, 64, 3, 8);
  HVRoiWeighting w(&desc);
  ASSERT_EQ(w.setRegion(HVRect(10, 5, 40, 30), 0), HV_STATUS_SUCCESS);
  // Code 7 is high-pass down at level 2 (19 x 16... its blocks of 8).
  for (uint8_t code : {0, 2, 7, 12}) {
    const HVSubbandHalves h = subbandHalfFlags(code, 3);
    for (uint32_t b = 0; b < desc.blockCount(code); ++b) {
      const HVRect br = desc.blockRect(code, b);
      const double expected =
          bruteShare(77, h.level, h.highAcross, 10, 40, br.x0, br.x1) *
          bruteShare(64, h.level, h.highDown, 5, 30, br.y0, br.y1);
      EXPECT_NEAR(w.blockWeight(slot(code, b)), expected, 1e-5)
          << "code " << int(code) << " block " << b;
    }
  }
}

TEST(RoiWeighting, WholeImageWeighsOneAndFarBlocksZero) {
  HVOX3ImageDesc desc = makeDesc(128, 96, 3, 16);
  HVRoiWeighting whole(&desc);
  ASSERT_EQ(whole.setRegion(HVRect(0, 0, 127, 95), 0), HV_STATUS_SUCCESS);
  HVRoiWeighting corner(&desc);
  ASSERT_EQ(corner.setRegion(HVRect(0, 0, 15, 15), 0), HV_STATUS_SUCCESS);
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    for (uint32_t b = 0; b < desc.blockCount(code); ++b) {
      EXPECT_EQ(whole.blockWeight(slot(code, b)), 1.0);
      const double c = corner.blockWeight(slot(code, b));
      EXPECT_GE(c, 0.0);
      EXPECT_LE(c, 1.0);
    }
  }
  // The finest subbands' last blocks lie far from the corner.
  EXPECT_EQ(corner.blockWeight(slot(12, desc.blockCount(12) - 1)), 0.0);
  // Its first block spans samples 0 to 31 of both axes, the region half of
  // them.
  EXPECT_NEAR(corner.blockWeight(slot(12, 0)),
              bruteShare(128, 1, true, 0, 15, 0, 15) * bruteShare(96, 1, true, 0, 15, 0, 15),
              1e-5);
}

// A region held at a coarser level is measured in that level's grid: the same
// area given at level 1 or at level 0 weighs the blocks alike, and blocks in
// the region's right half are not starved.
TEST(RoiWeighting, RegionLevelAndFullResolutionAgree) {
  HVOX3ImageDesc desc = makeDesc(128, 128, 4, 8);
  HVRoiWeighting atOne(&desc);
  ASSERT_EQ(atOne.setRegion(HVRect(32, 0, 63, 63), 1), HV_STATUS_SUCCESS);
  HVRoiWeighting atZero(&desc);
  ASSERT_EQ(atZero.setRegion(HVRect(64, 0, 127, 127), 0), HV_STATUS_SUCCESS);
  int compared = 0;
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    if (!atOne.coversBand(code) || (code != 0 && code % 4 == 1)) continue;
    for (uint32_t b = 0; b < desc.blockCount(code); ++b) {
      SCOPED_TRACE(testing::Message() << "code " << int(code) << " block " << b);
      EXPECT_NEAR(atOne.blockWeight(slot(code, b)), atZero.blockWeight(slot(code, b)), 0.06);
      const HVRect br = desc.blockRect(code, b);
      if (uint32_t(br.x0) * 2 >= desc.subbandWidth(code) + 2) {
        EXPECT_GT(atOne.blockWeight(slot(code, b)), 0.8);
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 20);
  // Bands below the region level have no coefficients in its grid.
  EXPECT_EQ(atOne.blockWeight(slot(16, 0)), 0.0);
}

TEST(RoiWeighting, BlockWeightIsKeptPerBlockAndRenewedWithTheRegion) {
  HVOX3ImageDesc desc = makeDesc(64, 64, 2, 8);
  HVRoiWeighting w(&desc);
  ASSERT_EQ(w.setRegion(HVRect(0, 0, 20, 20), 0), HV_STATUS_SUCCESS);
  const double first = w.blockWeight(slot(8, 1, 0, 31));
  for (uint8_t pass = 0; pass < 32; ++pass) {
    EXPECT_EQ(w.blockWeight(slot(8, 1, 0, pass)), first);
  }
  const double other = w.blockWeight(slot(8, 0));
  EXPECT_NE(other, first);
  EXPECT_EQ(w.blockWeight(slot(8, 1)), first);
  ASSERT_EQ(w.setRegion(HVRect(0, 0, 63, 63), 0), HV_STATUS_SUCCESS);
  EXPECT_EQ(w.blockWeight(slot(8, 1)), 1.0);
}

// ---- copying windows -----------------------------------------------------------

TEST(RoiWeighting, CopyWindowCopiesTheRectangleOfEveryBand) {
  // 20 x 12, one level, blocks of 8: code 1 is 10 x 6, its last block 2 x 6.
  HVOX3ImageDesc desc = makeDesc(20, 12, 1, 8, 2);
  HVRoiWeighting w(&desc);
  struct Case {
    uint32_t block;
    int32_t c0, c1, r0, r1;
    uint16_t width, height;
  };
  const Case cases[] = {
      {0, 2, 5, 1, 3, 8, 6},
      {0, -3, 100, -1, 100, 8, 6},  // clipped to the block
      {1, 0, 7, 0, 7, 2, 6},        // the short last block
      {1, 5, 9, 0, 1, 2, 6},        // wholly past it: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " " << c.c0 << ".." << c.c1
                                    << " x " << c.r0 << ".." << c.r1);
    const size_t area = size_t{c.width} * c.height;
    std::vector<int32_t> src0(area), src1(area), dst0(area, -1), dst1(area, -1);
    for (size_t i = 0; i < area; ++i) {
      src0[i] = int32_t(i);
      src1[i] = int32_t(1000 + i);
    }
    const int32_t* src[] = {src0.data(), src1.data()};
    int32_t* dst[] = {dst0.data(), dst1.data()};
    ASSERT_EQ(w.copyWindow(slot(1, c.block), dst, 0, 0, 0, 0, src, c.c0, c.c1, c.r0, c.r1),
              HV_STATUS_SUCCESS);
    for (int32_t r = 0; r < c.height; ++r) {
      for (int32_t col = 0; col < c.width; ++col) {
        const size_t i = size_t(r) * c.width + col;
        const bool in = col >= c.c0 && col <= c.c1 && r >= c.r0 && r <= c.r1;
        EXPECT_EQ(dst0[i], in ? src0[i] : -1);
        EXPECT_EQ(dst1[i], in ? src1[i] : -1);
      }
    }
  }
  const int32_t* none[] = {nullptr, nullptr};
  std::vector<int32_t> d(64);
  int32_t* dst[] = {d.data(), d.data()};
  EXPECT_EQ(w.copyWindow(slot(1, 0), dst, 0, 0, 0, 0, none, 0, 1, 0, 1),
            HV_STATUS_OX3_BAD_ARGUMENT);
  int32_t planes[64] = {};
  int32_t* one[] = {planes, planes};
  EXPECT_EQ(w.blockHook(slot(1, 0), one), HV_STATUS_SUCCESS);
}

}  // namespace
}  // namespace Halvern
