// Whether a region cuts a block, the question that decides re-encoding: asked
// of the coefficients the block really has, so that blocks of a subband's last
// column or row are copied when the region needs all of them.
#include <gtest/gtest.h>

#include <cstdint>

#include "optimizer/region_weighting.h"
#include "optimizer/subband_weights.h"
#include "ox3/image_desc.h"

namespace Halvern {
namespace {

HVOX3ImageDesc makeDesc(uint32_t width, uint32_t height, uint8_t levels, uint16_t blockSize) {
  return HVOX3ImageDesc(1, width, height, levels, 1, 32, blockSize, HV_OX3_DATATYPE_UINT8, 0,
                        255, HV_OX3_COLOURSPACE_GREYSCALE, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1,
                        0, true, 1, 2);
}

HVOX3PacketSlot slot(uint8_t code, uint32_t block) {
  HVOX3PacketSlot s;
  s.block = block;
  s.band = 0;
  s.subband = code;
  s.pass = 0;
  return s;
}

// Coefficient by coefficient: does the block hold one that the region does
// not need? The block's coefficients are counted from its nominal corner over
// the size the description gives it.
bool leavesOutACoefficient(const HVOX3ImageDesc& desc, const HVRoiWeighting& w, uint8_t code,
                           uint32_t block) {
  uint16_t row = 0;
  uint16_t column = 0;
  desc.blockRowColumn(code, block, row, column);
  uint16_t width = 0;
  uint16_t height = 0;
  desc.blockSize(code, block, width, height);
  const HVRect need = w.subbandRect(code);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const int64_t cx = int64_t{column} * desc.codeBlockSize + x;
      const int64_t cy = int64_t{row} * desc.codeBlockSize + y;
      if (cx < need.x0 || cx > need.x1 || cy < need.y0 || cy > need.y1) return true;
    }
  }
  return false;
}

struct CutCase {
  uint32_t width, height;
  uint8_t levels;
  uint16_t blockSize;
  HVRect region;  // relative to the valid region at `level`; x1 < 0: the whole grid
  uint8_t level;
};

const CutCase kCutCases[] = {
    {100, 70, 3, 8, HVRect(0, 0, -1, -1), 0},  // the whole image
    {100, 70, 3, 8, HVRect(0, 0, -1, -1), 1},  // one level removed
    {100, 70, 3, 8, HVRect(0, 0, -1, -1), 2},  // two levels removed
    {77, 53, 4, 4, HVRect(0, 0, -1, -1), 1},
    {77, 53, 4, 4, HVRect(5, 3, 40, 52), 0},  // reaches the bottom edge
    {100, 70, 3, 8, HVRect(13, 9, 60, 41), 0},
    {100, 70, 3, 8, HVRect(20, 0, 49, 34), 1},  // reaches the far edges at level 1
    {64, 64, 2, 16, HVRect(16, 16, 47, 47), 0},
};

TEST(BlockCut, IsAskedOfTheCoefficientsTheBlockHas) {
  for (const CutCase& c : kCutCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bs " << c.blockSize
                                    << " level " << int(c.level) << " region " << c.region.x0
                                    << "," << c.region.y0 << "," << c.region.x1 << ","
                                    << c.region.y1);
    const HVOX3ImageDesc desc = makeDesc(c.width, c.height, c.levels, c.blockSize);
    ASSERT_EQ(desc.validate(), HV_STATUS_SUCCESS);
    HVRect region = c.region;
    const bool whole = region.x1 < 0;
    if (whole) {
      region = HVRect(0, 0, int32_t(((c.width - 1) >> c.level) + 1) - 1,
                      int32_t(((c.height - 1) >> c.level) + 1) - 1);
    }
    HVRoiWeighting w(&desc);
    ASSERT_EQ(w.setRegion(region, c.level), HV_STATUS_SUCCESS);
    HVSubbandWeights weights(&desc);
    weights.setRegion(&w, true);
    int cut = 0;
    int edgeOnly = 0;
    for (uint8_t code = 0; code < desc.subbandCount; ++code) {
      for (uint32_t b = 0; b < desc.blockCount(code); ++b) {
        const HVOX3PacketSlot s = slot(code, b);
        const bool expected = w.blockInside(s) && leavesOutACoefficient(desc, w, code, b);
        EXPECT_EQ(w.blockCut(s), expected) << "code " << int(code) << " block " << b;
        EXPECT_EQ(weights.regionCuts(s), expected) << "code " << int(code) << " block " << b;
        // A cut block is partly inside; the weighting's own answer stays as
        // it is for blocks whose nominal rectangle reaches past the subband.
        if (expected) {
          EXPECT_TRUE(w.blockPartlyInside(s));
        }
        cut += expected;
        edgeOnly += w.blockPartlyInside(s) && !expected;
      }
    }
    if (whole) {
      EXPECT_EQ(cut, 0);
      EXPECT_GT(edgeOnly, 0);  // last-column and last-row blocks
    } else {
      EXPECT_GT(cut, 0);
    }
  }
}

TEST(BlockCut, NeverWithoutBlockWeighting) {
  const HVOX3ImageDesc desc = makeDesc(100, 70, 3, 8);
  HVRoiWeighting w(&desc);
  ASSERT_EQ(w.setRegion(HVRect(13, 9, 60, 41), 0), HV_STATUS_SUCCESS);
  HVSubbandWeights none(&desc);
  HVSubbandWeights roiWeightMode(&desc);
  roiWeightMode.setRegion(&w, false);
  roiWeightMode.setROIWeight(2.0f, false);
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    for (uint32_t b = 0; b < desc.blockCount(code); ++b) {
      EXPECT_FALSE(none.regionCuts(slot(code, b)));
      EXPECT_FALSE(roiWeightMode.regionCuts(slot(code, b)));
    }
  }
}

}  // namespace
}  // namespace Halvern
