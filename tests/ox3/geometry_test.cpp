/*
 * Checks the arithmetic that carries rectangles and sizes between resolution levels, where a
 * positive level reduces and a negative one enlarges. Tables hold the edge cases of rounding and
 * overflow, and loops compare small inputs with rules stated independently. Rectangles have
 * inclusive corners, so a width is x1 - x0 + 1, and that convention runs through all the expected
 * values.
 */
#include "ox3/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Halvern {

// Lets the test messages print rectangles. It stands in the namespace of HVRect, outside the
// unnamed one, so that argument-dependent lookup finds it from inside the test library.
static ::std::ostream& operator<<(::std::ostream& os, const HVRect& r) {
  return os << "(" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ")";
}

namespace {

TEST(Rect, DefaultIsTheEmptyRectangle) {
  const HVRect r;
  EXPECT_EQ(r, HVRect(0, 1, -1, 0));
  EXPECT_TRUE(r.isEmpty());
  EXPECT_EQ(r.width(), 0);
  HVRect s;
  s.setFromSize(10, 4);
  EXPECT_EQ(s, HVRect(0, 0, 9, 3));
  EXPECT_EQ(s.width(), 10);
  EXPECT_EQ(s.height(), 4);
}

// The two functions differ when nothing is shared. For columns 0 to 9 and 10 to 20 the larger
// start is 10 and the smaller end is 9: intersectInPlace() keeps that crossed pair and returns
// false, while intersect() sets the default empty rectangle.
struct IntersectCase {
  HVRect a, b;
  HVRect intersected;  // intersect()
  HVRect inPlace;      // intersectInPlace()
  bool notEmpty;
};

const IntersectCase kIntersectCases[] = {
    {{0, 0, 9, 9}, {5, 5, 20, 20}, {5, 5, 9, 9}, {5, 5, 9, 9}, true},
    {{0, 0, 9, 9}, {10, 0, 20, 9}, {0, 1, -1, 0}, {10, 0, 9, 9}, false},
    {{0, 0, 9, 9}, {0, 0, 9, 9}, {0, 0, 9, 9}, {0, 0, 9, 9}, true},
    {{-5, -5, 5, 5}, {-10, 0, 0, 10}, {-5, 0, 0, 5}, {-5, 0, 0, 5}, true},
    {{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}, true},
    {{0, 0, 9, 9}, {0, 10, 9, 20}, {0, 1, -1, 0}, {0, 10, 9, 9}, false},
};

TEST(Rect, Intersects) {
  for (const auto& c : kIntersectCases) {
    SCOPED_TRACE(testing::Message() << c.a << " with " << c.b);
    HVRect r = c.a;
    r.intersect(c.b);
    EXPECT_EQ(r, c.intersected);
    HVRect q = c.a;
    EXPECT_EQ(q.intersectInPlace(c.b), c.notEmpty);
    EXPECT_EQ(q, c.inPlace);
  }
}

TEST(Rect, OffsetsByAPoint) {
  HVRect r(1, 2, 3, 4);
  r.offset(HVPoint(10, -20));
  EXPECT_EQ(r, HVRect(11, -18, 13, -16));
  EXPECT_EQ(HVPoint(1, 2), HVPoint(1, 2));
  EXPECT_NE(HVPoint(1, 2), HVPoint(2, 1));
}

struct ScaleCase {
  HVRect r;
  int32_t level;
  HVStatus status;
  HVRect out;
};

// The origin is rounded down and the size rounded up, each on its own. Columns 1 to 10 at level 2
// start at 1 >> 2 = 0 and are 10 / 4, rounded up to 3, wide, so they end at 2. At level -1 both
// double: start 2, width 20, end 21. The last case ends exactly at the largest 32-bit value.
const ScaleCase kScaleCases[] = {
    {{1, 1, 10, 10}, 0, HV_STATUS_SUCCESS, {1, 1, 10, 10}},
    {{1, 1, 10, 10}, 1, HV_STATUS_SUCCESS, {0, 0, 4, 4}},
    {{1, 1, 10, 10}, 2, HV_STATUS_SUCCESS, {0, 0, 2, 2}},
    {{1, 1, 10, 10}, -1, HV_STATUS_SUCCESS, {2, 2, 21, 21}},
    {{0, 0, 0, 0}, 5, HV_STATUS_SUCCESS, {0, 0, 0, 0}},
    {{0, 0, 99, 99}, 40, HV_STATUS_SUCCESS, {0, 0, 0, 0}},
    {{7, 0, 7, 0}, 1, HV_STATUS_SUCCESS, {3, 0, 3, 0}},
    // Negative coordinates round towards minus infinity.
    {{-5, -5, 4, 4}, 1, HV_STATUS_SUCCESS, {-3, -3, 1, 1}},
    {{-1, -1, -1, -1}, 3, HV_STATUS_SUCCESS, {-1, -1, -1, -1}},
    // Results beyond the 32-bit range are refused.
    {{0, 0, 1 << 29, 1 << 29}, -2, HV_STATUS_OX3_INTEGER_OVERFLOW, {}},
    {{1 << 30, 0, (1 << 30) + 1, 0}, -1, HV_STATUS_OX3_INTEGER_OVERFLOW, {}},
    {{0, 0, 1, 1}, std::numeric_limits<int32_t>::min(), HV_STATUS_OX3_INTEGER_OVERFLOW, {}},
    {{0, 0, 1, 1}, std::numeric_limits<int32_t>::max(), HV_STATUS_SUCCESS, {0, 0, 0, 0}},
    {{(1 << 29) - 1, 0, (1 << 29) - 1, 0}, -2, HV_STATUS_SUCCESS,
     {std::numeric_limits<int32_t>::max() - 3, 0, std::numeric_limits<int32_t>::max(), 3}},
};

TEST(Rect, ScalesToALevel) {
  // The widest possible bound, so that scaleToLevel() refuses only for overflow here and can be
  // compared with rectAtLevel(), which takes no bound.
  const HVRect bound(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max());
  for (const auto& c : kScaleCases) {
    SCOPED_TRACE(testing::Message() << c.r << " at level " << c.level);
    const HVRect untouched(7, 7, 7, 7);
    HVRect out = untouched;
    EXPECT_EQ(c.r.scaleToLevel(c.level, bound, out), c.status);
    // A refused call must leave the output as it was.
    EXPECT_EQ(out, c.status == HV_STATUS_SUCCESS ? c.out : untouched);
    HVRect viaFree = untouched;
    EXPECT_EQ(rectAtLevel(c.r, c.level, viaFree), c.status);
    EXPECT_EQ(viaFree, out);
  }
}

// The bound applies to the rectangle before scaling and gives a status of its own, different from
// that of an overflow. A rectangle equal to the bound is accepted.
TEST(Rect, ScaleRefusesARectangleOutsideItsBound) {
  const HVRect bound(0, 0, 99, 99);
  const HVRect untouched(1, 2, 3, 4);
  const HVRect outside[] = {{0, 0, 100, 100}, {-1, 0, 50, 50}, {0, -1, 50, 50},
                            {0, 0, 50, 100}};
  for (const HVRect& r : outside) {
    SCOPED_TRACE(testing::Message() << r);
    HVRect out = untouched;
    EXPECT_EQ(r.scaleToLevel(1, bound, out), HV_STATUS_FAILURE);
    EXPECT_EQ(out, untouched);
  }
  HVRect out;
  EXPECT_EQ(HVRect(0, 0, 99, 99).scaleToLevel(1, bound, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(0, 0, 49, 49));
}

// At positive levels the scaled rectangle never reaches past the scaled image,
// and its origin is the floor of the original's.
TEST(Rect, ScaledRectanglesStayInsideTheScaledImage) {
  // Tries every span within images of 1 to 40 pixels. For size 5 at level 1 the image has 3
  // columns, and the span 3 to 4 becomes column 1 alone.
  for (int32_t size = 1; size <= 40; ++size) {
    for (int32_t level = 1; level <= 6; ++level) {
      uint32_t levelSize = 0, unused = 0;
      ASSERT_EQ(sizeAtLevel(size, 1, level, levelSize, unused), HV_STATUS_SUCCESS);
      for (int32_t a = 0; a < size; ++a) {
        for (int32_t b = a; b < size; ++b) {
          HVRect out;
          ASSERT_EQ(rectAtLevel(HVRect(a, a, b, b), level, out), HV_STATUS_SUCCESS);
          ASSERT_EQ(out.x0, a >> level);
          ASSERT_LE(out.x0, out.x1);
          ASSERT_LT(out.x1, static_cast<int32_t>(levelSize))
              << "size " << size << " level " << level << " span " << a << ".." << b;
        }
      }
    }
  }
}

struct SizeCase {
  uint32_t w, h;
  int32_t level;
  HVStatus status;
  uint32_t ow, oh;
};

// Sizes round up and must fit a signed 32-bit integer, even at level 0. 0xFFFFFFFE halves to 2^31
// - 1, the largest allowed, while 0xFFFFFFFF rounds up to 2^31 and is refused. Unlike the
// rectangle functions, a refusal sets both outputs to 0.
const SizeCase kSizeCases[] = {
    {5, 3, 1, HV_STATUS_SUCCESS, 3, 2},
    {5, 3, -1, HV_STATUS_SUCCESS, 10, 6},
    {5, 3, 0, HV_STATUS_SUCCESS, 5, 3},
    {1, 1, 40, HV_STATUS_SUCCESS, 1, 1},
    {0, 0, 3, HV_STATUS_SUCCESS, 0, 0},
    {1u << 30, 1, -1, HV_STATUS_OX3_INTEGER_OVERFLOW, 0, 0},
    {(1u << 30) - 1, 1, -1, HV_STATUS_SUCCESS, (1u << 31) - 2, 2},
    {1, 1u << 30, -1, HV_STATUS_OX3_INTEGER_OVERFLOW, 0, 0},
    {1, 1, -31, HV_STATUS_OX3_INTEGER_OVERFLOW, 0, 0},
    {1, 1, -30, HV_STATUS_SUCCESS, 1u << 30, 1u << 30},
    {0xFFFFFFFEu, 1, 1, HV_STATUS_SUCCESS, (1u << 31) - 1, 1},
    {0xFFFFFFFFu, 1, 1, HV_STATUS_OX3_INTEGER_OVERFLOW, 0, 0},
    {0xFFFFFFFFu, 1, 0, HV_STATUS_OX3_INTEGER_OVERFLOW, 0, 0},
    {7, 9, std::numeric_limits<int32_t>::min(), HV_STATUS_OX3_INTEGER_OVERFLOW, 0, 0},
};

TEST(SizeAtLevel, RoundsAwayAndRefusesOverflow) {
  for (const auto& c : kSizeCases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " at level " << c.level);
    // Starts from 99 so that the zeros expected after a refusal must have been written.
    uint32_t ow = 99, oh = 99;
    EXPECT_EQ(sizeAtLevel(c.w, c.h, c.level, ow, oh), c.status);
    EXPECT_EQ(ow, c.ow);
    EXPECT_EQ(oh, c.oh);
  }
}

// The 64-bit shifts against floating-point division.
TEST(LevelShift, MatchesDivisionAndMultiplication) {
  for (int64_t v = -100; v <= 100; ++v) {
    for (int32_t n = -5; n <= 9; ++n) {
      // A negative n makes the divisor a fraction, so the division multiplies: n = -2 divides by
      // 1/4. Values up to 100 and powers of two are exact in a double, so the reference has no
      // rounding error of its own.
      const double exact = static_cast<double>(v) / std::ldexp(1.0, n);
      // Rounds the magnitude up and puts the sign back: 5 / 2 gives 3 and -5 / 2 gives -3, where
      // the floor gives 2 and -3.
      const double away = exact < 0 ? -std::ceil(-exact) : std::ceil(exact);
      ASSERT_EQ(shiftDownFloor64(v, n), static_cast<int64_t>(std::floor(exact)))
          << v << " " << n;
      ASSERT_EQ(shiftDownRoundAway64(v, n), static_cast<int64_t>(away)) << v << " " << n;
    }
  }
}

struct ShiftCase {
  int64_t v;
  int32_t n;
  int64_t floorResult, awayResult;
};

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// Covers counts that a plain shift cannot take. Right shifts of 64 or more leave only the
// rounding, so the floor of a negative value is -1. Left shifts saturate: 1 by -63 would be 2^63
// and becomes the maximum, while -1 by -63 is exactly the minimum. Zero stays zero even for the
// smallest 32-bit count, whose negation does not fit 32 bits.
const ShiftCase kShiftCases[] = {
    {5, 1, 2, 3},
    {-5, 1, -3, -3},
    {0, 3, 0, 0},
    {3, -2, 12, 12},
    {-4, 2, -1, -1},
    {1, 63, 0, 1},
    {-1, 63, -1, -1},
    {kMax64, 200, 0, 1},
    {kMin64, 62, -2, -2},
    {kMin64, 64, -1, -1},
    {1, -62, int64_t{1} << 62, int64_t{1} << 62},
    {1, -63, kMax64, kMax64},
    {-1, -63, kMin64, kMin64},
    {3, -62, kMax64, kMax64},
    {0, std::numeric_limits<int32_t>::min(), 0, 0},
    {2, std::numeric_limits<int32_t>::min(), kMax64, kMax64},
};

TEST(LevelShift, HandlesEveryLevel) {
  for (const auto& c : kShiftCases) {
    SCOPED_TRACE(testing::Message() << c.v << " by " << c.n);
    EXPECT_EQ(shiftDownFloor64(c.v, c.n), c.floorResult);
    EXPECT_EQ(shiftDownRoundAway64(c.v, c.n), c.awayResult);
  }
}

}  // namespace
}  // namespace Halvern
