// The image info's cropped flag agrees with the description: a first level
// below full resolution counts, whatever numbers the valid region holds.
#include <gtest/gtest.h>

#include <vector>

#include "ox3/image_info.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

TEST(ImageInfoCropped, AFirstLevelIsACrop) {
  struct Case {
    uint32_t width, height;
    HVRect region;  // in the first level's grid
    uint8_t firstLevel;
    bool cropped;
    uint32_t levels, viewWidth, viewHeight;
  };
  // A 1 x 1 image keeps its numbers at every level: only the first level
  // tells the crop.
  const Case cases[] = {
      {1, 1, HVRect(0, 0, 0, 0), 0, false, 2, 1, 1},
      {1, 1, HVRect(0, 0, 0, 0), 1, true, 1, 1, 1},
      {1, 1, HVRect(0, 0, 0, 0), 2, true, 0, 1, 1},
      {33, 17, HVRect(0, 0, 16, 8), 1, true, 1, 17, 9},
      {33, 17, HVRect(0, 0, 32, 16), 0, false, 2, 33, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " first level "
                                    << int{c.firstLevel});
    HVOX3EncodeOptions options;
    options.levels = 2;
    options.packetOrder = 5;
    const std::vector<uint8_t> bytes =
        test::encodeImage(test::syntheticImage(c.width, c.height, 1), options);
    ASSERT_FALSE(bytes.empty());
    std::vector<uint8_t> edited;
    ASSERT_EQ(test::withRegion(bytes, 1, c.region, c.firstLevel, edited), HV_STATUS_SUCCESS);
    test::OpenedContainer opened;
    ASSERT_EQ(test::openContainer(edited, opened), HV_STATUS_SUCCESS);
    HVOX3FileImageInfo info(opened.container.get(), 1);
    ASSERT_EQ(info.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(info.isCropped(), c.cropped);
    EXPECT_EQ(info.getLevelCount(), c.levels);
    EXPECT_EQ(info.getWidth(), c.viewWidth);
    EXPECT_EQ(info.getHeight(), c.viewHeight);
    HVPnmImage decoded;
    ASSERT_EQ(test::decodeFirstImage(edited, decoded), HV_STATUS_SUCCESS);
    EXPECT_EQ(decoded.width, c.viewWidth);
    EXPECT_EQ(decoded.height, c.viewHeight);
  }
}

}  // namespace
}  // namespace Halvern
