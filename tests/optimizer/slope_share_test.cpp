// One budget shared between images by slope: the bytes of every image at
// keys steeper than the threshold are kept whole, the threshold key's by the
// part of it that fits, and the images' shares fill the budget.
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

}  // namespace
}  // namespace Halvern
