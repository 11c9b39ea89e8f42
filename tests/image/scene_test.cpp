/*
 * Pins down how a scene given in double coordinates maps onto whole pixels. The tests build scenes
 * from x, y, width, height and magnification and check the rounding of a single edge first, then
 * the extents and inclusive bounds derived from two rounded edges. The last tests cover values
 * past the int32 range and comparison over all five numbers.
 */
#include "image/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Halvern {
namespace {

TEST(Scene, DefaultHasNoMagnification) {
  const HVScene s;
  EXPECT_EQ(s.getX(), 0.0);
  EXPECT_EQ(s.getY(), 0.0);
  EXPECT_EQ(s.getWidth(), 0.0);
  EXPECT_EQ(s.getHeight(), 0.0);
  EXPECT_EQ(s.getMagnification(), -1.0);
}

TEST(Scene, RoundsHalfUp) {
  // Halves go toward positive infinity, not away from zero: -2.5 gives -2 and -0.5 gives 0. Values
  // beyond int32 clamp to its limits, and NaN gives 0.
  const struct {
    double v;
    int32_t rounded;
  } kCases[] = {{2.5, 3}, {-0.5, 0}, {-2.5, -2}, {0.4, 0}, {0.49999, 0}, {-0.51, -1},
                {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {std::nan(""), 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(HVScene::roundHalfUp(c.v), c.rounded);
    const HVScene s(c.v, c.v, 1.0, 1.0, 1.0);
    EXPECT_EQ(s.getRoundedX(), c.rounded);
    EXPECT_EQ(s.getRoundedY(), c.rounded);
  }
}

TEST(Scene, PixelExtentIsTakenBetweenRoundedEdges) {
  // The extent is the rounded far edge minus the rounded near edge. For x -2.5 and width 5 the
  // edges round to -2 and 3, so there are 5 columns and the last is 2.
  const struct {
    double x, width;
    int32_t rounded, pixelWidth, last;
  } kCases[] = {
      {0.4, 1.2, 0, 2, 1},     // edges 0.4 -> 0 and 1.6 -> 2
      {0.0, 1.2, 0, 1, 0},     // rounding the width alone would also give 1
      {0.5, 1.0, 1, 1, 1},     // edges 0.5 -> 1 and 1.5 -> 2
      {0.6, 1.8, 1, 1, 1},     // width 1.8 rounds to 2, the edges give 1
      {10.0, 0.0, 10, 0, 9},   // empty scene: last column before the first
      {-2.5, 5.0, -2, 5, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.x);
    const HVScene s(c.x, c.x, c.width, c.width, 1.0);
    EXPECT_EQ(s.getRoundedX(), c.rounded);
    EXPECT_EQ(s.getPixelWidth(), c.pixelWidth);
    EXPECT_EQ(s.getPixelHeight(), c.pixelWidth);
    EXPECT_EQ(s.getLastColumn(), c.last);
    EXPECT_EQ(s.getLastRow(), c.last);
    EXPECT_EQ(s.getRight(), c.x + c.width);
    EXPECT_EQ(s.getBottom(), c.x + c.width);
  }
}

TEST(Scene, PixelBoundsAreTheInclusiveRectangle) {
  // The bottom edge 29.6 rounds to 30, so the last row is 29.
  const HVScene s(0.4, 9.6, 1.2, 20.0, 0.5);
  int32_t x0 = -7, y0 = -7, x1 = -7, y1 = -7;
  s.getPixelBounds(x0, y0, x1, y1);
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 10);
  EXPECT_EQ(x1, 1);
  EXPECT_EQ(y1, 29);
}

TEST(Scene, HugeScenesSaturateInsteadOfOverflowing) {
  // The right edge is 4e9, past int32, yet the width stays 2e9; clamping the edge before
  // subtracting would give 147483647.
  const HVScene s(2e9, -2e9, 2e9, 1e10, 1.0);
  EXPECT_EQ(s.getRoundedX(), 2000000000);
  EXPECT_EQ(s.getPixelWidth(), 2000000000);
  EXPECT_EQ(s.getLastColumn(), INT32_MAX);
  EXPECT_EQ(s.getPixelHeight(), INT32_MAX);
  const HVScene inf(0.0, 0.0, std::numeric_limits<double>::infinity(), 1.0, 1.0);
  EXPECT_EQ(inf.getPixelWidth(), INT32_MAX);
}

TEST(Scene, EqualOnlyWhenAllFiveValuesAre) {
  const HVScene base(1.0, 2.0, 3.0, 4.0, 0.5);
  EXPECT_TRUE(base == HVScene(base));
  EXPECT_FALSE(base != HVScene(1.0, 2.0, 3.0, 4.0, 0.5));
  const HVScene others[] = {{1.5, 2.0, 3.0, 4.0, 0.5}, {1.0, 2.5, 3.0, 4.0, 0.5},
                            {1.0, 2.0, 3.5, 4.0, 0.5}, {1.0, 2.0, 3.0, 4.5, 0.5},
                            {1.0, 2.0, 3.0, 4.0, 1.0}};
  for (const HVScene& o : others) {
    EXPECT_FALSE(base == o);
    EXPECT_TRUE(base != o);
  }
}

}  // namespace
}  // namespace Halvern
