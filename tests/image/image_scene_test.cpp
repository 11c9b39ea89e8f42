/*
 * Checks how a scene tied to an image is validated, clipped, intersected, moved and rounded, using
 * one 1000 x 500 image that the fixture builds anew for each test. Scene coordinates are counted
 * in pixels at the scene's own magnification, so the limits a scene is held to shrink or grow with
 * it. Expected values are compared exactly, including after a refused operation, because what
 * remains in the scene then is part of the contract. A switch in the test image makes the size
 * lookup fail, which reaches the error paths of validation and clipping.
 */
#include "image/image_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/image.h"

namespace Halvern {
namespace {

class TestImage : public HVImage {
 public:
  int64_t getPhysicalFileSize() override { return -1; }
  // Fails on demand, so that a scene cannot learn the image's size at its magnification; otherwise
  // the real scaling runs.
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double mag, double& out) const override {
    if (failScaling) return HV_STATUS_IMAGE_UNSUPPORTED_OPERATION;
    return HVImage::scaleLengthToMag(value, mag, out);
  }
  bool failScaling = false;
};

// A 1000 x 500 image readable from 1/4 to 2.
class ImageSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(image_.initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(image_.setDimensions(1000, 500), HV_STATUS_SUCCESS);
    ASSERT_EQ(image_.setMagRange(0.25, 2.0), HV_STATUS_SUCCESS);
  }
  // Compares without tolerance and includes the magnification, so an operation that changes it by
  // accident fails too.
  static void expectScene(const HVScene& s, double x, double y, double w, double h, double m) {
    EXPECT_EQ(s.getX(), x);
    EXPECT_EQ(s.getY(), y);
    EXPECT_EQ(s.getWidth(), w);
    EXPECT_EQ(s.getHeight(), h);
    EXPECT_EQ(s.getMagnification(), m);
  }

  TestImage image_;
};

TEST_F(ImageSceneTest, WholeImageScene) {
  const HVImageScene whole(&image_);
  expectScene(whole, 0, 0, 1000, 500, 1.0);
  int32_t x0, y0, x1, y1;
  whole.getPixelBounds(x0, y0, x1, y1);
  // The bounds are inclusive: 1000 columns starting at 0 end at column 999.
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 0);
  EXPECT_EQ(x1, 999);
  EXPECT_EQ(y1, 499);
  EXPECT_TRUE(whole.isValid());
  EXPECT_EQ(whole.getImage(), &image_);
}

TEST_F(ImageSceneTest, Validity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each edge is compared with the image scaled to the scene's magnification. At 0.5 the image is
  // 500 x 250, so a 500 x 250 scene fits and a 1000 x 500 one does not. There is no tolerance:
  // 1000.001 is already too wide. Both ends of the magnification range are allowed.
  const struct {
    const char* name;
    HVScene scene;
    bool valid;
  } kCases[] = {
      {"default scene (magnification not set)", HVScene(), false},
      {"ends at the edge", HVScene(0, 0, 1000, 500, 1.0), true},
      {"ends past the edge", HVScene(0, 0, 1000.001, 500, 1.0), false},
      {"ends past the bottom", HVScene(10, 0.5, 10, 500, 1.0), false},
      {"negative x", HVScene(-0.5, 0, 10, 10, 1.0), false},
      {"negative y", HVScene(0, -1, 10, 10, 1.0), false},
      {"NaN x", HVScene(nan, 0, 10, 10, 1.0), false},
      {"NaN magnification", HVScene(0, 0, 10, 10, nan), false},
      {"half size at half resolution", HVScene(0, 0, 500, 250, 0.5), true},
      {"full size at half resolution", HVScene(0, 0, 1000, 500, 0.5), false},
      {"minimum magnification", HVScene(0, 0, 250, 125, 0.25), true},
      {"maximum magnification", HVScene(0, 0, 2000, 1000, 2.0), true},
      {"below the range", HVScene(0, 0, 1, 1, 0.125), false},
      {"above the range", HVScene(0, 0, 1, 1, 4.0), false},
      {"zero width is not checked", HVScene(3, 3, 0, 0, 1.0), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HVImageScene(&image_, c.scene).isValid(), c.valid);
  }
  // Without a scaled size, or without an image, there is nothing to compare with, and the answer
  // is false.
  image_.failScaling = true;
  EXPECT_FALSE(HVImageScene(&image_).isValid());
  EXPECT_FALSE(HVImageScene(nullptr, HVScene(0, 0, 1, 1, 1.0)).isValid());
}

TEST_F(ImageSceneTest, SetKeepsTheValuesWhateverTheResult) {
  const HVScene outside(900, 0, 200, 10, 1.0);
  // Modes 0 and 4 are not known modes. Even then the new values are stored before the error is
  // returned, so a caller must not expect the old scene back after a failure.
  const struct {
    HVSceneCheckMode mode;
    HVStatus status;
  } kCases[] = {
      {HV_SCENE_CHECK_NONE, HV_STATUS_SUCCESS},
      {HV_SCENE_CHECK_VALID, HV_STATUS_IMAGE_INVALID_SCENE},
      {static_cast<HVSceneCheckMode>(4), HV_STATUS_BAD_CHECK_MODE},
      {static_cast<HVSceneCheckMode>(0), HV_STATUS_BAD_CHECK_MODE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    HVImageScene s(&image_);
    EXPECT_EQ(s.set(outside, c.mode), c.status);
    expectScene(s, 900, 0, 200, 10, 1.0);
  }
  HVImageScene s(&image_);
  // Columns 900 to 1100 are cut at 1000, which leaves a width of 100 and turns the same scene into
  // a success.
  EXPECT_EQ(s.set(outside, HV_SCENE_CHECK_CLIP), HV_STATUS_SUCCESS);
  expectScene(s, 900, 0, 100, 10, 1.0);
  EXPECT_EQ(s.set(HVScene(5, 5, 10, 10, 1.0), HV_SCENE_CHECK_VALID), HV_STATUS_SUCCESS);
}

TEST_F(ImageSceneTest, Clipping) {
  // Partly outside, at half resolution (the image is 500 x 250 there).
  HVImageScene partly(&image_, HVScene(-10, 200, 100, 100, 0.5));
  // The 10 columns left of the image come off the width, 100 - 10 = 90, and the rows stop at 250,
  // 250 - 200 = 50.
  EXPECT_TRUE(partly.clip());
  expectScene(partly, 0, 200, 90, 50, 0.5);

  // Wholly outside: false, unchanged; with the clip mode
  // HV_STATUS_IMAGE_INVALID_SCENE.
  HVImageScene outside(&image_, HVScene(2000, 0, 10, 10, 1.0));
  EXPECT_FALSE(outside.clip());
  expectScene(outside, 2000, 0, 10, 10, 1.0);
  EXPECT_EQ(outside.set(HVScene(2000, 0, 10, 10, 1.0), HV_SCENE_CHECK_CLIP),
            HV_STATUS_IMAGE_INVALID_SCENE);

  image_.failScaling = true;
  HVImageScene noSize(&image_, HVScene(0, 0, 10, 10, 1.0));
  // A failed size lookup is answered like a scene outside: false, with the scene untouched.
  EXPECT_FALSE(noSize.clip());
  expectScene(noSize, 0, 0, 10, 10, 1.0);
}

TEST_F(ImageSceneTest, Intersection) {
  // The other scene's coordinates are used as they are, whatever its magnification: 5 to 15
  // against 10 to 20 gives 10 to 15 although one side says 0.5. The result keeps the first scene's
  // magnification. An overlap thinner than 1e-8 counts as empty, and an empty one leaves the scene
  // as it was. The thin case spells its width as a subtraction because that rounds differently
  // from a plain 1e-6.
  const struct {
    const char* name;
    HVScene other;
    bool result;
    HVScene expected;
  } kCases[] = {
      {"overlap", HVScene(5, 5, 10, 10, 0.5), true, HVScene(10, 10, 5, 5, 1.0)},
      {"inside", HVScene(12, 12, 2, 2, 7.0), true, HVScene(12, 12, 2, 2, 1.0)},
      {"touching edge", HVScene(20, 10, 5, 5, 1.0), false, HVScene(10, 10, 10, 10, 1.0)},
      {"thinner than 1e-8", HVScene(20 - 1e-9, 10, 5, 5, 1.0), false,
       HVScene(10, 10, 10, 10, 1.0)},
      {"thin but not empty", HVScene(20 - 1e-6, 10, 5, 5, 1.0), true,
       HVScene(20 - 1e-6, 10, 20 - (20 - 1e-6), 5, 1.0)},
      {"apart", HVScene(30, 30, 5, 5, 1.0), false, HVScene(10, 10, 10, 10, 1.0)},
      {"NaN", HVScene(std::nan(""), 10, 5, 5, 1.0), false, HVScene(10, 10, 10, 10, 1.0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HVImageScene s(&image_, HVScene(10, 10, 10, 10, 1.0));
    EXPECT_EQ(s.intersect(c.other), c.result);
    EXPECT_TRUE(s == c.expected);
  }
}

TEST_F(ImageSceneTest, TranslateAndRound) {
  HVImageScene s(&image_, HVScene(10, 10, 10, 10, 1.0));
  EXPECT_EQ(s.translate(5, -3, HV_SCENE_CHECK_VALID), HV_STATUS_SUCCESS);
  expectScene(s, 15, 7, 10, 10, 1.0);
  // The move to 15 - 20 = -5 is kept despite the error, and the next step starts from it.
  EXPECT_EQ(s.translate(-20, 0, HV_SCENE_CHECK_VALID), HV_STATUS_IMAGE_INVALID_SCENE);
  expectScene(s, -5, 7, 10, 10, 1.0);
  // A move by nothing in clip mode trims the scene in place: -5 to 5 becomes 0 to 5.
  EXPECT_EQ(s.translate(0, 0, HV_SCENE_CHECK_CLIP), HV_STATUS_SUCCESS);
  expectScene(s, 0, 7, 5, 10, 1.0);

  HVImageScene r(&image_, HVScene(0.4, 0, 1.2, 1, 1.0));
  EXPECT_EQ(r.getRoundedX(), 0);
  // The pixel width lies between the rounded edges: 0.4 goes to 0 and 0.4 + 1.2 = 1.6 goes to 2,
  // so two columns are touched.
  EXPECT_EQ(r.getPixelWidth(), 2);
  EXPECT_EQ(r.getLastColumn(), 1);
  // Here the width is rounded by itself, 1.2 to 1, so the result can be narrower than the pixel
  // width above.
  r.roundToPixels();
  expectScene(r, 0, 0, 1, 1, 1.0);
  // Halves round upwards for negative values too: -0.5 becomes 0 and -2.5 becomes -2.
  HVImageScene halves(&image_, HVScene(2.5, -0.5, 3.5, -2.5, 0.5));
  halves.roundToPixels();
  expectScene(halves, 3, 0, 4, -2, 0.5);
}

}  // namespace
}  // namespace Halvern
