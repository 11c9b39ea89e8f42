// Saturating sums and conversions: a result beyond its type's range becomes
// the nearest end of the range instead of wrapping or being undefined, and a
// NaN converts to 0.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>

namespace Halvern {

// 2^63 as a double: the signed 64-bit range is [-2^63, 2^63), so a double v
// converts to int64 without overflow exactly when -2^63 <= v < 2^63 (the
// literal INT64_MAX rounds to this value as a double).
inline constexpr double HV_TWO_POW_63 = 9223372036854775808.0;

// a + b held to [INT64_MIN, INT64_MAX]. Operands of mixed signedness do not
// compile: say which sum is meant.
template <std::signed_integral A, std::signed_integral B>
constexpr int64_t saturatingAdd(A a, B b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(int64_t{a}, int64_t{b}, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// a + b held to [0, UINT64_MAX].
template <std::unsigned_integral A, std::unsigned_integral B>
constexpr uint64_t saturatingAdd(A a, B b) {
  uint64_t out = 0;
  if (!__builtin_add_overflow(uint64_t{a}, uint64_t{b}, &out)) return out;
  return UINT64_MAX;
}

// v held to [INT32_MIN, INT32_MAX].
constexpr int32_t saturate32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// v truncated toward zero into an int64, held to [INT64_MIN, INT64_MAX];
// NaN gives 0.
inline int64_t truncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (!(v < HV_TWO_POW_63)) return INT64_MAX;
  if (!(v > -HV_TWO_POW_63)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// floor(v + 0.5) as an int64, held to [INT64_MIN, INT64_MAX]; NaN gives 0.
inline int64_t roundToInt64(double v) { return truncateToInt64(std::floor(v + 0.5)); }

}  // namespace Halvern
