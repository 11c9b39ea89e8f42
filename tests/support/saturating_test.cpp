/*
 * Checks the saturating conversions and additions around the ends of the 32-bit and 64-bit ranges,
 * where a plain cast or sum would overflow. Compile-time assertions fix which operand types
 * saturatingAdd accepts, and each test then runs a table of inputs against expected results.
 * Additions are tried in both operand orders.
 */
#include "support/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Halvern {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest double below 2^63, and so the largest that converts exactly.
const double kBelowBound = std::nextafter(HV_TWO_POW_63, 0.0);

// True when a call to saturatingAdd with these operand types compiles, so a refused pair can be
// asserted instead of breaking the build.
template <typename A, typename B>
concept Addable = requires(A a, B b) { saturatingAdd(a, b); };

// Mixed signedness has no meaning to pick; narrow operands widen first.
static_assert(Addable<int64_t, int64_t> && Addable<int, int> && Addable<uint8_t, uint64_t>);
static_assert(!Addable<int64_t, uint64_t> && !Addable<uint32_t, int>);
// INT64_MAX has no exact double and rounds up to 2^63, so comparing a double with it would let the
// first value out of range through.
static_assert(HV_TWO_POW_63 == static_cast<double>(INT64_MAX));

TEST(Saturating, TheBoundIsTwoToThe63) {
  EXPECT_EQ(HV_TWO_POW_63, std::ldexp(1.0, 63));
  // A double has 53 significant bits, so neighbours between 2^62 and 2^63 lie 2^10 = 1024 apart.
  EXPECT_EQ(kBelowBound, HV_TWO_POW_63 - 1024.0);
}

TEST(Saturating, TruncateToInt64) {
  struct Case { double v; int64_t out; };
  // The fraction is dropped toward zero, so -1.9 gives -1. kBelowBound is 2^63 - 1024, which
  // equals INT64_MAX - 1023. NaN gives 0 with either sign.
  const Case cases[] = {
      {0.0, 0}, {-0.0, 0}, {1.9, 1}, {-1.9, -1}, {4.9e-324, 0},
      {kBelowBound, INT64_MAX - 1023},
      {-kBelowBound, INT64_MIN + 1024},
      {HV_TWO_POW_63, INT64_MAX},   // just beyond the range
      {-HV_TWO_POW_63, INT64_MIN},  // the range's own end
      {1e300, INT64_MAX}, {-1e300, INT64_MIN},
      {kInf, INT64_MAX}, {-kInf, INT64_MIN}, {kNaN, 0}, {-kNaN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(truncateToInt64(c.v), c.out);
  }
}

TEST(Saturating, RoundToInt64) {
  struct Case { double v; int64_t out; };
  // Halves round toward positive infinity: 2.5 gives 3, but -2.5 gives -2 and -0.5 gives 0.
  const Case cases[] = {
      {0.0, 0}, {0.4, 0}, {0.5, 1}, {2.5, 3}, {-0.5, 0}, {-0.6, -1}, {-2.5, -2},
      // Exact up to the bound, both signs; a fixed bound short of 2^63 would
      // saturate these.
      {kBelowBound, INT64_MAX - 1023},
      {-kBelowBound, INT64_MIN + 1024},
      {9.2e18, static_cast<int64_t>(9.2e18)},
      {HV_TWO_POW_63, INT64_MAX}, {-HV_TWO_POW_63, INT64_MIN},
      {kInf, INT64_MAX}, {-kInf, INT64_MIN}, {kNaN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(roundToInt64(c.v), c.out);
  }
}

TEST(Saturating, Saturate32) {
  struct Case { int64_t v; int32_t out; };
  // Both ends of the 32-bit range pass unchanged; one step beyond either is already held at that
  // end.
  const Case cases[] = {
      {0, 0}, {-7, -7}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN},
      {int64_t{INT32_MAX} + 1, INT32_MAX}, {int64_t{INT32_MIN} - 1, INT32_MIN},
      {INT64_MAX, INT32_MAX}, {INT64_MIN, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(saturate32(c.v), c.out);
  }
}

TEST(Saturating, SignedAdd) {
  struct Case { int64_t a, b, sum; };
  // Operands of opposite sign cannot overflow, so INT64_MAX + INT64_MIN is the exact -1.
  const Case cases[] = {
      {5, -7, -2}, {INT64_MAX - 1, 1, INT64_MAX}, {INT64_MIN + 1, -1, INT64_MIN},
      {INT64_MAX, 1, INT64_MAX}, {INT64_MIN, -1, INT64_MIN},
      {INT64_MAX, INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN, INT64_MIN},
      {INT64_MAX, INT64_MIN, -1}, {INT64_MIN, 0, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(saturatingAdd(c.b, c.a), c.sum);
  }
  // 32-bit operands add in 64 bits: no 32-bit overflow on the way.
  EXPECT_EQ(saturatingAdd(INT32_MAX, INT32_MAX), int64_t{2} * INT32_MAX);
  // This also requires the function to be usable in constant expressions.
  static_assert(saturatingAdd(INT64_MAX, 1) == INT64_MAX);
}

TEST(Saturating, UnsignedAdd) {
  struct Case { uint64_t a, b, sum; };
  const Case cases[] = {
      {0, 0, 0}, {UINT64_MAX - 1, 1, UINT64_MAX}, {UINT64_MAX, 1, UINT64_MAX},
      {uint64_t{1} << 63, uint64_t{1} << 63, UINT64_MAX}, {UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {UINT64_MAX, 0, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(saturatingAdd(c.b, c.a), c.sum);
  }
  // An 8-bit operand adds in 64 bits: it does not wrap at 256.
  EXPECT_EQ(saturatingAdd(uint8_t{255}, uint64_t{1}), 256u);
  static_assert(saturatingAdd(UINT64_MAX, 1u) == UINT64_MAX);
}

}  // namespace
}  // namespace Halvern
