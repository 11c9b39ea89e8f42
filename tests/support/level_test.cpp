/*
 * Checks the level arithmetic against tables of inputs and expected results: conversion between a
 * level and its magnification (level n stands for 2^-n), a comparison with a tolerance, and shifts
 * of signed 32-bit integers with two kinds of rounding. The tables lean towards the ends of the
 * int32_t and double ranges, where a negation, a shift or a logarithm goes wrong first. A sweep
 * over small values then compares the shifts with plain 64-bit division.
 */
#include "support/level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Halvern {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Level, LevelToMag) {
  // Results are compared exactly, since powers of two have no rounding error. 2^-1075 is half the
  // smallest subnormal and becomes 0, while 2^1024 is past the largest double and becomes
  // infinity.
  struct Case { int32_t level; double mag; };
  const Case cases[] = {
      {0, 1.0}, {1, 0.5}, {3, 0.125}, {-1, 2.0}, {-20, 1048576.0},
      {1074, std::ldexp(1.0, -1074)},  // smallest subnormal, still exact
      {1075, 0.0}, {kMax, 0.0}, {-1024, kInf}, {kMin, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(levelToMag(c.level), c.mag);
  }
}

TEST(Level, MagToLevelAndNearest) {
  struct Case { double mag; double level; int32_t nearest; };
  const Case cases[] = {
      {1.0, 0.0, 0},
      {0.25, 2.0, 2},
      {0.3, 1.7369655941662063, 2},  // rounds up
      {0.4, 1.3219280948873622, 1},  // rounds down
      {2.0, -1.0, -1},
      {1048576.0, -20.0, -20},
      {std::ldexp(1.0, -1074), 1074.0, 1074},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mag);
    EXPECT_NEAR(magToLevel(c.mag), c.level, 1e-12);
    EXPECT_EQ(magToNearestLevel(c.mag), c.nearest);
  }
}

TEST(Level, MagnificationWithoutLevel) {
  // Not positive and finite: never an infinite level, and the nearest level
  // is a defined 0.
  const double mags[] = {0.0, -0.0, -1.0, -kInf, kInf, kNaN};
  for (double mag : mags) {
    SCOPED_TRACE(mag);
    EXPECT_TRUE(std::isnan(magToLevel(mag)));
    EXPECT_EQ(magToNearestLevel(mag), 0);
  }
}

TEST(Level, RoundTripsEveryUsefulLevel) {
  for (int32_t level = -1022; level <= 1074; ++level) {
    ASSERT_EQ(magToNearestLevel(levelToMag(level)), level);
  }
}

TEST(Level, NearlyEqual) {
  EXPECT_FALSE(nearlyEqual(1.0, 1.1, 0.1));  // 1.1 - 1.0 is a little above 0.1
  EXPECT_TRUE(nearlyEqual(1.0, 1.05, 0.1));
  EXPECT_TRUE(nearlyEqual(-2.0, -2.0, 0.0));
  EXPECT_FALSE(nearlyEqual(0.0, kNaN, 1.0));
}

// One shift of v down by n bits, with the result for both roundings; a negative n shifts up. For
// v=7, n=3 the quotient is 0.875, so rounding away from zero gives 1 and floor gives 0. For v=-9
// it is -1.125 and both give -2, as the two roundings agree on negative values.
struct ShiftCase {
  int32_t v;
  int32_t n;
  int32_t roundAway;
  int32_t floor;
};

const ShiftCase kShiftCases[] = {
    {5, 1, 3, 2},
    {-5, 1, -3, -3},
    {0, 3, 0, 0},
    {-4, 2, -1, -1},
    {4, 2, 1, 1},
    {7, 3, 1, 0},
    {-7, 3, -1, -1},
    {8, 3, 1, 1},
    {-8, 3, -1, -1},
    {-9, 3, -2, -2},
    {3, -2, 12, 12},
    {-3, -2, -12, -12},
    {3, 0, 3, 3},
    // The extremes: no undefined negation or shift.
    {kMin, 1, -(1 << 30), -(1 << 30)},
    {kMin, 31, -1, -1},
    {kMin, 32, -1, -1},
    {kMax, 31, 1, 0},
    {kMax, 32, 1, 0},
    {kMax, kMax, 1, 0},
    {kMin, kMax, -1, -1},
    {1, 100, 1, 0},
    {-1, 100, -1, -1},
    // Upward shifts wrap modulo 2^32; from 32 on nothing is left.
    {1, -31, kMin, kMin},
    {3, -31, kMin, kMin},
    {1, -32, 0, 0},
    {-1, -40, 0, 0},
    {5, kMin, 0, 0},
};

TEST(Level, ShiftsDown) {
  for (const ShiftCase& c : kShiftCases) {
    SCOPED_TRACE(testing::Message() << "v=" << c.v << " n=" << c.n);
    EXPECT_EQ(shiftDownRoundAway(c.v, c.n), c.roundAway);
    EXPECT_EQ(shiftDownFloor(c.v, c.n), c.floor);
  }
}

TEST(Level, ShiftsMatchExactDivisionOverARange) {
  for (int32_t n = 1; n <= 6; ++n) {
    const int64_t d = int64_t{1} << n;
    for (int32_t v = -200; v <= 200; ++v) {
      const int64_t q = v / d;  // truncates toward zero
      const int64_t r = v % d;
      // C++ division truncates, so both expected values are corrected from the remainder. For
      // v=-5, n=1: q=-2 and r=-1, hence floor -3 and away -3; for v=5: q=2 and r=1, hence 2 and 3.
      const int64_t floorQ = (r < 0) ? q - 1 : q;
      const int64_t awayQ = (r == 0) ? q : (v > 0 ? q + 1 : q - 1);
      ASSERT_EQ(shiftDownFloor(v, n), floorQ) << v << " " << n;
      ASSERT_EQ(shiftDownRoundAway(v, n), awayQ) << v << " " << n;
    }
  }
}

TEST(Level, ShiftUpOverflows) {
  // The limit is symmetric: -(2^30) shifted up by one gives -2^31, which int32_t could hold, yet
  // it counts as an overflow. Zero does not overflow at any shift, and neither does a shift with n
  // of 0 or more.
  struct Case { int32_t v; int32_t n; bool overflows; };
  const Case cases[] = {
      {1 << 30, -1, true},
      {(1 << 30) - 1, -1, false},
      {-(1 << 30), -1, true},
      {-(1 << 30) + 1, -1, false},
      {kMin, -1, true},
      {kMax, 0, false},
      {kMin, 5, false},
      {1, -30, false},
      {1, -31, true},
      {0, -31, false},
      {0, -32, false},
      {1, -32, true},
      {1, kMin, true},
      {0, kMin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v=" << c.v << " n=" << c.n);
    EXPECT_EQ(shiftUpOverflows(c.v, c.n), c.overflows);
  }
}

}  // namespace
}  // namespace Halvern
