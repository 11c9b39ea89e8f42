/*
 * Checks how a stored packet distortion becomes a weighted one through HVSubbandWeights. Small
 * image descriptions and hand-built packet slots go in, and the results are compared with products
 * worked out in the tests. The expected path is stored value, then region share or ROI weight,
 * then a blend with the modelled distortion, then band and frequency factors. The weights object
 * takes pointers to the description and the region weighting, so the tests declare those first and
 * keep them alive. The last tests turn to signs, infinities and NaN, where the result must stay
 * finite.
 */
#include "optimizer/subband_weights.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "optimizer/region_weighting.h"
#include "ox3/image_desc.h"

namespace Halvern {
namespace {

// Defaults give 64 x 64 samples, two levels and blocks of 16. The description then has 1 + 4 *
// levels subband codes, so 9 here and 13 with three levels; the tables in the tests rely on that
// count.
HVOX3ImageDesc makeDesc(uint32_t colourSpace, uint16_t bands = 4, uint32_t width = 64,
                        uint32_t height = 64, uint8_t levels = 2, uint16_t blockSize = 16) {
  return HVOX3ImageDesc(1, width, height, levels, bands, 32, blockSize, HV_OX3_DATATYPE_UINT8, 0,
                        255, colourSpace, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, true, 1, 2);
}

// The subband code comes first here, although the block is assigned first, so take care with the
// order of the arguments: the narrower integer types convert silently.
HVOX3PacketSlot slot(uint8_t code, uint32_t block, uint16_t band, uint8_t pass) {
  HVOX3PacketSlot s;
  s.block = block;
  s.band = band;
  s.subband = code;
  s.pass = pass;
  return s;
}

// A key is the upper half of a 32-bit float: sign, exponent and the top seven mantissa bits, with
// the lower half zero. Key 0x3F80 becomes 0x3F800000, which is 1.0f. Copying the bytes keeps the
// bit pattern, NaN included, without breaking the aliasing rules.
float keyFloat(uint16_t key) {
  const uint32_t bits = uint32_t{key} << 16;
  float v = 0.0f;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// With a balance of 2, codes 0 to 4 keep factor 1, codes 5 to 8 get 1/2 and codes 9 to 12 get 1/4.
// A stored 8 in code 9 therefore weighs 2. The factors are powers of two, so exact comparison is
// justified.
TEST(SubbandWeights, FrequencyBalanceHalvesEachFinerLevel) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1, 64, 64, 3);
  HVSubbandWeights w(&desc);
  w.setFactors(2.0f, 1.0f, 1.0f, 0.0f, nullptr);
  // One entry for each of the 13 codes of three levels. The loop runs to subbandCount, so asking
  // makeDesc for more levels without extending this table would read past its end.
  const float expected[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.5f,
                            0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f};
  for (uint8_t c = 0; c < desc.subbandCount; ++c) {
    EXPECT_EQ(w.frequencyFactor(c), expected[c]) << int(c);
    EXPECT_EQ(w.weightFor(8.0f, slot(c, 0, 0, 31)), 8.0 * expected[c]) << int(c);
  }
}

// Band factors by colour code: weight on band 0 and k-weight on band 3 except
// for multiband images; the luminance/chrominance codes scale bands 1 and 2.
TEST(SubbandWeights, BandFactorsByColourCode) {
  struct Case {
    uint32_t colour;
    double factor[4];
  };
  // Widened to double before squaring, about 0.2592. Squaring in float first would round
  // differently and miss the tight tolerance of EXPECT_DOUBLE_EQ.
  const double chroma = double{0.509117f} * double{0.509117f};
  const Case cases[] = {
      {HV_OX3_COLOURSPACE_GREYSCALE, {3.0, 1.0, 1.0, 5.0}},
      {HV_OX3_COLOURSPACE_RGB, {3.0, 1.0, 1.0, 5.0}},
      {HV_OX3_COLOURSPACE_CMYK, {3.0, 1.0, 1.0, 5.0}},
      {HV_OX3_COLOURSPACE_MULTIBAND, {1.0, 1.0, 1.0, 1.0}},
      {8, {3.0, chroma, chroma, 5.0}},
      {9, {3.0, chroma, chroma, 5.0}},
  };
  for (const Case& c : cases) {
    // Six bands leave bands 4 and 5 beyond the four factors of a case, which the check on band 5
    // needs.
    HVOX3ImageDesc desc = makeDesc(c.colour, 6);
    HVSubbandWeights w(&desc);
    w.setFactors(2.0f, 3.0f, 5.0f, 0.0f, nullptr);
    for (uint16_t b = 0; b < 4; ++b) {
      // Code 1 has frequency factor 1, so the balance of 2 drops out and the band factor stands
      // alone. Band 3 of an RGB image gives 2 * 5 = 10.
      EXPECT_DOUBLE_EQ(w.weightFor(2.0f, slot(1, 0, b, 31)), 2.0 * c.factor[b])
          << "colour " << c.colour << " band " << b;
    }
    // Bands past the colour table get no colour factor.
    EXPECT_DOUBLE_EQ(w.weightFor(2.0f, slot(1, 0, 5, 31)), 2.0) << c.colour;
  }
}

TEST(SubbandWeights, CustomTableReplacesWeightsAndBalance) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_RGB, 3);
  // The table is laid out by subband code, then by band: 9 codes of 3 bands make 27 entries. All
  // entries differ, so a swapped index shows up. Code 2, band 1 is entry 7 with the value 7.5, and
  // a stored 4 becomes 30.
  std::vector<float> table(size_t{desc.subbandCount} * desc.bandCount);
  for (size_t i = 0; i < table.size(); ++i) table[i] = 0.5f + float(i);
  HVSubbandWeights w(&desc);
  // The weight of 3 and the balance of 2 are set on purpose although a table is given: if either
  // still applied, band 0 or the finer codes would miss the expected product.
  w.setFactors(2.0f, 3.0f, 5.0f, 0.0f, table.data());
  for (uint8_t c = 0; c < desc.subbandCount; ++c) {
    for (uint16_t b = 0; b < 3; ++b) {
      EXPECT_DOUBLE_EQ(w.weightFor(4.0f, slot(c, 0, b, 20)), 4.0 * table[size_t{3} * c + b]);
    }
  }
}

TEST(SubbandWeights, ModelledPassDistortion) {
  // 40 x 40, two levels, blocks of 16: codes 5-8 are 20 x 20, codes 1-4 and
  // 0 are 10 x 10.
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1, 40, 40, 2, 16);
  // Widened from the float constant, so its rounding is part of the expected values. The same
  // digits written as a double would differ by far more than the comparison allows.
  const double unit = double{0.041666668f};
  struct Case {
    uint8_t code;
    uint32_t block;
    uint8_t plane;
    double expected;
  };
  // Each value is samples in the block * unit * a factor for the code * 4 for each plane below 31.
  // Plane 29 gives 4 * 4 = 16, and plane 0 gives 4^31 = 2^62. Block 0 of code 5 is a full 16 x 16
  // = 256 samples of the 20 x 20 subband.
  const Case cases[] = {
      {0, 0, 31, 100 * unit},
      {1, 0, 31, 100 * unit},
      {2, 0, 31, 100 * unit * 0.25},
      {4, 0, 31, 100 * unit * 0.0625},
      {5, 0, 31, 256 * unit * 0.25},
      {8, 3, 31, 16 * unit * 0.25 * 0.0625},  // the 4 x 4 corner block
      {8, 3, 29, 16 * unit * 0.25 * 0.0625 * 16},
      {1, 0, 0, 100 * unit * std::ldexp(1.0, 62)},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(modelPassDistortion(slot(c.code, c.block, 0, c.plane), desc), c.expected)
        << int(c.code) << " " << int(c.plane);
  }
}

// Sharpness s blends the model in with t = (3 - 2s) s^2: 0 keeps the stored
// value, 1 replaces it, 0.5 takes half of each.
TEST(SubbandWeights, SharpnessBlendsTheModel) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1);
  // Code 6 belongs to the finer of the two levels, so a balance of 2 gives it the factor 0.5 that
  // closes the expected value below.
  const HVOX3PacketSlot s = slot(6, 1, 0, 30);
  const double model = modelPassDistortion(s, desc);
  const float v = 1234.5f;
  struct Case {
    float sharpness;
    double t;
  };
  // For s = 0.25, t = (3 - 0.5) * 0.0625 = 0.15625. For s = 0.5, t = 2 * 0.25 = 0.5.
  const Case cases[] = {{0.0f, 0.0}, {1.0f, 1.0}, {0.5f, 0.5}, {0.25f, 0.15625}};
  for (const Case& c : cases) {
    HVSubbandWeights w(&desc);
    w.setFactors(2.0f, 1.0f, 1.0f, c.sharpness, nullptr);
    const double blended = model * c.t + (1.0 - c.t) * v;
    EXPECT_DOUBLE_EQ(w.weightFor(v, s), blended * 0.5) << c.sharpness;
  }
}

TEST(SubbandWeights, RoiWeightStoredOnlyWhenItWeighs) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1);
  HVRoiWeighting region(&desc);
  ASSERT_EQ(region.setRegion(HVRect(0, 0, 31, 31), 0), HV_STATUS_SUCCESS);
  // A weight of 1 changes nothing, and 0, negative values and NaN cannot serve as a boost. The
  // calls below pass false for block mode; that the mode stays on shows that the whole call was
  // ignored, not just the number.
  const float ignored[] = {1.0f, 0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
  for (float r : ignored) {
    HVSubbandWeights w(&desc);
    w.setRegion(&region, true);
    w.setROIWeight(r, false);
    EXPECT_EQ(w.roiWeight(), 1.0f);
    EXPECT_TRUE(w.blockWeightMode());  // nothing else changed
    EXPECT_FALSE(w.roiWeightMode());
  }
  // A usable weight is stored and also switches modes: ROI weighting goes on and block weighting,
  // set by setRegion just before, goes off.
  HVSubbandWeights w(&desc);
  w.setRegion(&region, true);
  w.setROIWeight(4.0f, false);
  EXPECT_EQ(w.roiWeight(), 4.0f);
  EXPECT_TRUE(w.roiWeightMode());
  EXPECT_FALSE(w.blockWeightMode());
}

// Block-weight mode scales every pass by its block's share of the region;
// then the usual factors apply.
TEST(SubbandWeights, BlockWeightModeScalesByTheShare) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1, 64, 64, 2, 8);
  HVRoiWeighting region(&desc);
  // The corners are inclusive, so the region has 21 x 28 samples. Neither the width nor half of it
  // is a multiple of the block size 8, so the region cuts through blocks and fractional shares are
  // tested too.
  ASSERT_EQ(region.setRegion(HVRect(0, 0, 20, 27), 0), HV_STATUS_SUCCESS);
  for (float sharpness : {0.0f, 0.5f}) {
    HVSubbandWeights w(&desc);
    w.setFactors(2.0f, 3.0f, 1.0f, sharpness, nullptr);
    w.setRegion(&region, true);
    w.setROIWeight(1.0f, true);
    ASSERT_TRUE(w.blockWeightMode());
    for (uint8_t c : {0, 4, 6, 8}) {
      for (uint32_t b = 0; b < desc.blockCount(c); ++b) {
        const HVOX3PacketSlot s = slot(c, b, 0, 28);
        // The scaled value is narrowed to float before the model is blended in. The expectation
        // must round at the same place, or it drifts from the result by more than the tolerance.
        const float vp = float(region.blockWeight(s) * 100.0);
        double x = vp;
        // A sharpness of 0.5 gives t = 0.5, so model and scaled value take half each. The region
        // share scales the stored value but not the model.
        if (sharpness != 0.0f) x = modelPassDistortion(s, desc) * 0.5 + 0.5 * vp;
        EXPECT_DOUBLE_EQ(w.weightFor(100.0f, s), x * 3.0 * w.frequencyFactor(c))
            << int(c) << " " << b;
        EXPECT_EQ(w.regionCovers(s), region.blockInside(s));
        EXPECT_EQ(w.regionPartly(s), region.blockPartlyInside(s));
      }
    }
  }
}

// ROI-weight mode boosts the blocks inside by the ROI weight and their share,
// leaves the others, and fetches every block.
TEST(SubbandWeights, RoiWeightModeBoostsInsideBlocks) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1, 64, 64, 2, 8);
  HVRoiWeighting region(&desc);
  ASSERT_EQ(region.setRegion(HVRect(0, 0, 20, 20), 0), HV_STATUS_SUCCESS);
  HVSubbandWeights w(&desc);
  w.setFactors(1.0f, 1.0f, 1.0f, 0.0f, nullptr);
  w.setRegion(&region, false);
  w.setROIWeight(4.0f, false);
  int in = 0;
  int out = 0;
  for (uint32_t b = 0; b < desc.blockCount(8); ++b) {
    const HVOX3PacketSlot s = slot(8, b, 0, 31);
    // Share, ROI weight and stored value are multiplied in double and then narrowed to float.
    // Blocks outside the region keep 10 unchanged.
    const double expected =
        region.blockInside(s) ? double(float(region.blockWeight(s) * 4.0 * 10.0)) : 10.0;
    EXPECT_DOUBLE_EQ(w.weightFor(10.0f, s), expected) << b;
    EXPECT_TRUE(w.regionCovers(s));
    EXPECT_FALSE(w.regionPartly(s));
    (region.blockInside(s) ? in : out)++;
  }
  // Both counts must be above zero, otherwise the region would have exercised just one branch of
  // the expectation.
  EXPECT_GT(in, 0);
  EXPECT_GT(out, 0);
}

// Without a region weighting every block weighs 1, whatever the flags say,
// and nothing asks a missing weighting.
TEST(SubbandWeights, WithoutRegionEveryBlockWeighsOne) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1);
  for (bool flag : {true, false}) {
    HVSubbandWeights w(&desc);
    w.setFactors(2.0f, 3.0f, 1.0f, 0.0f, nullptr);
    w.setRegion(nullptr, flag);
    w.setROIWeight(5.0f, flag);
    EXPECT_FALSE(w.blockWeightMode());
    EXPECT_FALSE(w.roiWeightMode());
    for (uint8_t c = 0; c < desc.subbandCount; ++c) {
      const HVOX3PacketSlot s = slot(c, 0, 0, 30);
      EXPECT_DOUBLE_EQ(w.weightFor(7.0f, s), 7.0 * 3.0 * w.frequencyFactor(c));
      EXPECT_TRUE(w.regionCovers(s));
      EXPECT_FALSE(w.regionPartly(s));
    }
  }
}

// Feeding decisions with a crop region: bands below the region level are never
// fetched; a whole-image region fetches every covered block.
TEST(SubbandWeights, FeedingDecisions) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_GREYSCALE, 1, 64, 64, 2, 8);
  HVRoiWeighting crop(&desc);
  // Level 1 of the 64 x 64 image is 32 x 32, so this rectangle covers it completely. Codes 0 to 4
  // build that level and are fetched in full, while codes 5 to 8 belong to the removed level.
  ASSERT_EQ(crop.setRegion(HVRect(0, 0, 31, 31), 1), HV_STATUS_SUCCESS);  // level removal
  HVSubbandWeights w(&desc);
  w.setFactors(2.0f, 1.0f, 1.0f, 0.0f, nullptr);
  w.setRegion(&crop, true);
  for (uint8_t c = 0; c < desc.subbandCount; ++c) {
    for (uint32_t b = 0; b < desc.blockCount(c); ++b) {
      EXPECT_EQ(w.regionCovers(slot(c, b, 0, 0)), c <= 4) << int(c) << " " << b;
    }
  }
  HVRoiWeighting whole(&desc);
  ASSERT_EQ(whole.setRegion(HVRect(0, 0, 63, 63), 0), HV_STATUS_SUCCESS);
  w.setRegion(&whole, true);
  EXPECT_FALSE(w.regionProper());
  for (uint8_t c = 0; c < desc.subbandCount; ++c) {
    EXPECT_TRUE(w.regionCovers(slot(c, 0, 0, 0)));
  }
}

// A sharpness of 0 keeps the model out, so the sign comes from the stored value alone and the
// positive factors must preserve it.
TEST(SubbandWeights, NegativeStoredValuesStayNegative) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_RGB, 3);
  HVSubbandWeights w(&desc);
  w.setFactors(2.0f, 2.0f, 1.0f, 0.0f, nullptr);
  for (uint8_t c = 0; c < desc.subbandCount; ++c) {
    EXPECT_LT(w.weightFor(-3.0f, slot(c, 0, 0, 31)), 0.0);
  }
}

// Infinities are clamped to the largest float of the same sign, and NaN becomes 0. A key is NaN
// when its exponent bits are all ones and its mantissa is not zero, as in 0x7FC0 and 0xFFFF.
TEST(SubbandWeights, KeyDistortionIsAlwaysFinite) {
  EXPECT_EQ(keyDistortion(0x3F80), 1.0f);
  EXPECT_EQ(keyDistortion(0xBF80), -1.0f);
  EXPECT_EQ(keyDistortion(0x7F80), FLT_MAX);   // +infinity
  EXPECT_EQ(keyDistortion(0xFF80), -FLT_MAX);  // -infinity
  EXPECT_EQ(keyDistortion(0x7FC0), 0.0f);      // NaN
  EXPECT_EQ(keyDistortion(0xFFFF), 0.0f);      // NaN
}

// Every one of the 65,536 keys, under ordinary and extreme settings, with and
// without a region and a sharpness, gives a finite weighted distortion; a key
// that is not a number counts as no distortion reduction at all.
TEST(SubbandWeights, EveryKeyGivesAFiniteWeightedDistortion) {
  HVOX3ImageDesc desc = makeDesc(HV_OX3_COLOURSPACE_CMYK, 4, 64, 64, 2, 8);
  HVRoiWeighting region(&desc);
  ASSERT_EQ(region.setRegion(HVRect(4, 4, 40, 40), 0), HV_STATUS_SUCCESS);
  struct Setting {
    float fb, weight, kWeight, sharpness, roi;
    bool withRegion, blockMode;
  };
  const Setting settings[] = {
      {2.0f, 2.0f, 2.0f, 0.0f, 1.0f, false, true},
      {2.0f, 2.0f, -1.0f, 0.7f, 3.0f, true, true},
      {0.0f, FLT_MAX, FLT_MAX, 0.0f, FLT_MAX, true, false},  // balance 0
      {1e-30f, 2.0f, 2.0f, 1e30f, 2.0f, true, true},
      {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 2.0f,
       std::numeric_limits<float>::quiet_NaN(), 2.0f, true, false},
  };
  // Bands 0 and 3 take the weight and the k-weight, and plane 0 brings the largest model value,
  // 2^62 times that of plane 31. The extreme settings so meet the places where a product could
  // overflow.
  const HVOX3PacketSlot slots[] = {slot(0, 0, 0, 31), slot(3, 1, 3, 20), slot(8, 5, 1, 0),
                                   slot(6, 2, 3, 31)};
  for (const Setting& st : settings) {
    HVSubbandWeights w(&desc);
    w.setFactors(st.fb, st.weight, st.kWeight, st.sharpness, nullptr);
    w.setRegion(st.withRegion ? &region : nullptr, st.blockMode);
    w.setROIWeight(st.roi, st.blockMode);
    for (const HVOX3PacketSlot& s : slots) {
      // The counter is wider than a key: a uint16_t would wrap from 0xFFFF to 0 and the loop would
      // not end.
      for (uint32_t key = 0; key <= 0xFFFF; ++key) {
        const double x = w.weightFor(keyFloat(uint16_t(key)), s);
        // Asserting stops at the first bad key. The loops make 5 * 4 * 65,536 = 1,310,720 passes,
        // and a general fault would otherwise flood the log.
        ASSERT_TRUE(std::isfinite(x)) << "key " << key << " fb " << st.fb;
        ASSERT_LE(std::fabs(x), double{FLT_MAX});
      }
      const double nan = w.weightFor(keyFloat(0x7FC0), s);
      // Equal to the result for a stored 0, which need not be 0 itself: with a sharpness the model
      // still adds its part. The comparison would also fail if either side were NaN.
      EXPECT_EQ(nan, w.weightFor(0.0f, s));
    }
  }
}

}  // namespace
}  // namespace Halvern
