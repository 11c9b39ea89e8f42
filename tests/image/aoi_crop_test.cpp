// Cropping areas of interest stored at magnifications other than the crop's,
// and keeping what the crop does not change.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/scene.h"

namespace Halvern {
namespace {

TEST(AOICrop, TheCropIsTakenToEachAreasOwnMagnification) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    HVScene area;
    HVScene crop;
    HVScene expected;
  } kCases[] = {
      // An area at half size under a full-size crop keeps its height.
      {"area at 0.5, crop at 1", HVScene(10, 20, 30, 40, 0.5), HVScene(20, 40, 60, 60, 1.0),
       HVScene(0, 0, 30, 30, 0.5)},
      // With one level removed the crop is at 0.5: the output is the crop's
      // pixels, in which a full-size area stands at 2.
      {"area at 1, crop at 0.5", HVScene(100, 100, 50, 50, 1.0), HVScene(20, 20, 40, 40, 0.5),
       HVScene(60, 60, 20, 20, 2.0)},
      {"area at 2, crop at 1", HVScene(200, 200, 100, 100, 2.0), HVScene(50, 50, 100, 100, 1.0),
       HVScene(100, 100, 100, 100, 2.0)},
      {"same magnification", HVScene(30, 30, 10, 10, 0.25), HVScene(20, 20, 40, 40, 0.25),
       HVScene(10, 10, 10, 10, 1.0)},
      // Without a usable magnification the vertices are taken as stored.
      {"area at 0", HVScene(10, 10, 10, 10, 0.0), HVScene(5, 5, 100, 100, 1.0),
       HVScene(5, 5, 10, 10, 0.0)},
      {"crop at NaN", HVScene(10, 10, 10, 10, 0.5), HVScene(5, 5, 100, 100, kNaN),
       HVScene(5, 5, 10, 10, 0.5)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase db;
    HVMetadataAccessor acc(&db);
    ASSERT_EQ(acc.writeRectAOI(0, c.area, HV_AOI_METHOD_WEIGHT, 3.0, "name"), HV_STATUS_SUCCESS);
    ASSERT_EQ(acc.cropAOIs(c.crop), HV_STATUS_SUCCESS);
    HVScene back;
    int32_t method = 0;
    double weight = 0.0;
    const char* name = nullptr;
    ASSERT_EQ(acc.readRectAOI(0, back, method, weight, &name), HV_STATUS_SUCCESS);
    EXPECT_EQ(back.getX(), c.expected.getX());
    EXPECT_EQ(back.getY(), c.expected.getY());
    EXPECT_EQ(back.getWidth(), c.expected.getWidth());
    EXPECT_EQ(back.getHeight(), c.expected.getHeight());
    EXPECT_EQ(back.getMagnification(), c.expected.getMagnification());
    EXPECT_EQ(method, HV_AOI_METHOD_WEIGHT);
    EXPECT_EQ(weight, 3.0);
    EXPECT_STREQ(name, "name");
  }
}

TEST(AOICrop, AMethodTextNotKnownHereStaysAsItStands) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  ASSERT_EQ(acc.writeRectAOI(0, HVScene(50, 50, 20, 20, 1.0), HV_AOI_METHOD_SHIFT_INNER, 0.0),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setStringByKey("IMAGE::AOI::0::METHOD", "blend 0.3"), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.cropAOIs(HVScene(40, 40, 100, 100, 1.0)), HV_STATUS_SUCCESS);
  const char* text = nullptr;
  ASSERT_EQ(acc.getStringByKey("IMAGE::AOI::0::METHOD", text), HV_STATUS_SUCCESS);
  EXPECT_STREQ(text, "blend 0.3");
  HVScene back;
  int32_t method = 0;
  double weight = 0.0;
  ASSERT_EQ(acc.readRectAOI(0, back, method, weight), HV_STATUS_SUCCESS);
  EXPECT_EQ(back, HVScene(10, 10, 20, 20, 1.0));
  EXPECT_EQ(method, HV_AOI_METHOD_UNKNOWN);
}

}  // namespace
}  // namespace Halvern
