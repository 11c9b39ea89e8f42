// A region of interest weighed inside an image's one rate controller: the
// passes of the blocks the region covers count more with the weight and
// their share in the region, the others as before, and the keys written for
// the covered blocks carry the weight as a region's keys are stored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "optimizer/combined_controller.h"
#include "optimizer/region_weighting.h"
#include "optimizer/subband_weights.h"
#include "ox3/image_desc.h"

namespace Halvern {
namespace {

HVOX3ImageDesc makeDesc() {
  return HVOX3ImageDesc(1, 64, 64, 2, 1, 32, 8, HV_OX3_DATATYPE_UINT8, 0, 255,
                        HV_OX3_COLOURSPACE_GREYSCALE, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0,
                        true, 1, 2);
}

HVOX3PacketSlot slot(uint8_t code, uint32_t block) {
  HVOX3PacketSlot s;
  s.block = block;
  s.band = 0;
  s.subband = code;
  s.pass = 20;
  return s;
}

TEST(ROIBoost, CoveredBlocksCountMoreAndStoreTheWeightInTheirKeys) {
  const HVOX3ImageDesc desc = makeDesc();
  HVRoiWeighting region(&desc);
  ASSERT_EQ(region.setRegion(HVRect(0, 0, 20, 20), 0), HV_STATUS_SUCCESS);
  const uint16_t key = 0x4120;  // 10.0
  for (const float weight : {0.5f, 2.0f, 8.0f}) {
    SCOPED_TRACE(weight);
    HVSubbandWeights plain(&desc);
    plain.setFactors(1.0f, 1.0f, 1.0f, 0.0f, nullptr);
    HVSubbandWeights boosted(&desc);
    boosted.setFactors(1.0f, 1.0f, 1.0f, 0.0f, nullptr);
    boosted.setROIBoost(&region, false, weight);
    ASSERT_TRUE(boosted.hasROIBoost());
    // Single-pass caches the weighted distortions of blocks weighed alike;
    // boosted blocks are not.
    EXPECT_TRUE(plain.weighsBlocksAlike());
    EXPECT_FALSE(boosted.weighsBlocksAlike());
    int inside = 0;
    int outside = 0;
    for (uint8_t c = 0; c < desc.subbandCount; ++c) {
      for (uint32_t b = 0; b < desc.blockCount(c); ++b) {
        const HVOX3PacketSlot s = slot(c, b);
        const double before = plain.weightFor(10.0f, s);
        const double after = boosted.weightFor(10.0f, s);
        if (region.coversBand(c) && region.blockInside(s)) {
          ++inside;
          const double share = region.blockWeight(s);
          EXPECT_NEAR(after, before * (1.0 + (weight - 1.0) * share), 1e-5 * before);
          EXPECT_EQ(boosted.storedKey(key, s), scaledKey(key, weight));
        } else {
          ++outside;
          EXPECT_EQ(after, before);
          EXPECT_EQ(boosted.storedKey(key, s), key);
        }
      }
    }
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
  }
}

TEST(ROIBoost, AWholeImageRegionWeighsEveryBlockAndNoWeightNothing) {
  const HVOX3ImageDesc desc = makeDesc();
  HVSubbandWeights whole(&desc);
  whole.setFactors(1.0f, 1.0f, 1.0f, 0.0f, nullptr);
  whole.setROIBoost(nullptr, true, 4.0f);
  HVSubbandWeights plain(&desc);
  plain.setFactors(1.0f, 1.0f, 1.0f, 0.0f, nullptr);
  for (uint8_t c = 0; c < desc.subbandCount; ++c) {
    const HVOX3PacketSlot s = slot(c, 0);
    EXPECT_DOUBLE_EQ(whole.weightFor(10.0f, s), 4.0 * plain.weightFor(10.0f, s));
    EXPECT_EQ(whole.storedKey(0x4120, s), 0x4220);  // 40.0
  }

  HVRoiWeighting region(&desc);
  ASSERT_EQ(region.setRegion(HVRect(0, 0, 20, 20), 0), HV_STATUS_SUCCESS);
  for (const float weight : {1.0f, 0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
    HVSubbandWeights w(&desc);
    w.setROIBoost(&region, false, weight);
    EXPECT_FALSE(w.hasROIBoost()) << weight;
    EXPECT_EQ(w.storedKey(0x4120, slot(0, 0)), 0x4120);
  }
}

}  // namespace
}  // namespace Halvern
