#include "support/level.h"

#include <cmath>
#include <limits>

namespace Halvern {
namespace {

// log10(2), computed once.
double log10Of2() {
  static const double value = std::log10(2.0);
  return value;
}

// v << s on 32 bits, modulo 2^32, for any s >= 0.
int32_t shiftUpWrapping(int32_t v, int64_t s) {
  if (s >= 32) return 0;
  const uint32_t bits = static_cast<uint32_t>(v) << static_cast<uint32_t>(s);
  return static_cast<int32_t>(bits);
}

// Shifts of a 32-bit value by 63 or more give the same result as by 62.
int64_t clampDownShift(int32_t n) { return n > 62 ? 62 : n; }

}  // namespace

double magToLevel(double mag) {
  if (!(mag > 0.0) || !std::isfinite(mag)) return std::numeric_limits<double>::quiet_NaN();
  return -(std::log10(mag) / log10Of2());
}

int32_t magToNearestLevel(double mag) {
  const double level = std::floor(magToLevel(mag) + 0.5);
  // Finite positive doubles lie within about +-1075 levels; the bounds only
  // guard the conversion.
  if (std::isnan(level)) return 0;
  if (level >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (level <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(level);
}

double levelToMag(int32_t level) {
  // Beyond +-2100 the result is 0 or infinity already; the clamp keeps the
  // exponent inside int.
  int64_t exponent = -static_cast<int64_t>(level);
  if (exponent > 2100) exponent = 2100;
  if (exponent < -2100) exponent = -2100;
  return std::ldexp(1.0, static_cast<int>(exponent));
}

bool nearlyEqual(double a, double b, double eps) { return std::fabs(a - b) <= eps; }

int32_t shiftDownRoundAway(int32_t v, int32_t n) {
  if (n <= 0) return shiftUpWrapping(v, -static_cast<int64_t>(n));
  const int64_t s = clampDownShift(n);
  const int64_t wide = v;
  if (wide >= 0) return static_cast<int32_t>(((wide - 1) >> s) + 1);
  return static_cast<int32_t>(-(((-wide - 1) >> s) + 1));
}

int32_t shiftDownFloor(int32_t v, int32_t n) {
  if (n <= 0) return shiftUpWrapping(v, -static_cast<int64_t>(n));
  return static_cast<int32_t>(static_cast<int64_t>(v) >> clampDownShift(n));
}

bool shiftUpOverflows(int32_t v, int32_t n) {
  if (n >= 0) return false;
  const int64_t magnitude = v < 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (n < -31) return magnitude != 0;
  return magnitude >= (int64_t{1} << (31 + n));
}

}  // namespace Halvern
