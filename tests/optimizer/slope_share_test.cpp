// One budget shared between images by slope: the bytes of every image at
// keys steeper than the threshold are kept whole, the threshold key's by the
// part of it that fits (over a group of neighbouring keys, in proportion),
// and the images' shares fill the budget.
#include <gtest/gtest.h>

#include "optimizer/block_feeder.h"
#include "optimizer/slope_share.h"

namespace Halvern {
namespace {

TEST(SlopeShare, ImagesKeepTheirBytesSteeperThanOneThreshold) {
  HVSlopeShare share;
  // Image 0 holds its bytes at slopes 8 and 2, image 1 at 4 and 1.
  struct Bin {
    double slope;
    int64_t bytes;
  };
  const Bin images[2][2] = {{{8.0, 100}, {2.0, 100}}, {{4.0, 50}, {1.0, 200}}};
  for (uint32_t i = 0; i < 2; ++i) {
    HVSlopeBins* bins = nullptr;
    ASSERT_EQ(share.beginImage(bins), HV_STATUS_SUCCESS);
    ASSERT_NE(bins, nullptr);
    for (const Bin& bin : images[i]) (*bins)[slopeKey(bin.slope)] += bin.bytes;
    uint32_t image = 99;
    ASSERT_EQ(share.endImage(image), HV_STATUS_SUCCESS);
    EXPECT_EQ(image, i);
  }

  struct Case {
    int64_t budget;
    double first;
    double second;
  };
  const Case cases[] = {
      {-5, 0.0, 0.0},      {0, 0.0, 0.0},       {60, 60.0, 0.0},     {100, 100.0, 0.0},
      {125, 100.0, 25.0},  {200, 150.0, 50.0},  {300, 200.0, 100.0}, {450, 200.0, 250.0},
      {1000, 200.0, 250.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    share.findThreshold(c.budget);
    EXPECT_DOUBLE_EQ(share.bytesAtThreshold(0), c.first);
    EXPECT_DOUBLE_EQ(share.bytesAtThreshold(1), c.second);
  }
  // An image never measured keeps nothing.
  EXPECT_EQ(share.bytesAtThreshold(2), 0.0);
}

TEST(SlopeShare, NeighbouringKeysOfImagesShareTheirGroupInProportion) {
  // 8.125 and 8.0625 lie in one group of keys: each image keeps the part of
  // its bytes there that all images keep of the group.
  HVSlopeShare share;
  const double slopes[2] = {8.125, 8.0625};
  for (const double slope : slopes) {
    HVSlopeBins* bins = nullptr;
    ASSERT_EQ(share.beginImage(bins), HV_STATUS_SUCCESS);
    (*bins)[slopeKey(slope)] += 100;
    (*bins)[slopeKey(1.0)] += 40;
    uint32_t image = 0;
    ASSERT_EQ(share.endImage(image), HV_STATUS_SUCCESS);
  }
  for (const int64_t budget : {0, 50, 100, 150, 200}) {
    SCOPED_TRACE(budget);
    share.findThreshold(budget);
    EXPECT_DOUBLE_EQ(share.bytesAtThreshold(0), static_cast<double>(budget) / 2.0);
    EXPECT_DOUBLE_EQ(share.bytesAtThreshold(1), static_cast<double>(budget) / 2.0);
  }
  share.findThreshold(240);
  EXPECT_DOUBLE_EQ(share.bytesAtThreshold(0), 120.0);
  EXPECT_DOUBLE_EQ(share.bytesAtThreshold(1), 120.0);
}

}  // namespace
}  // namespace Halvern
