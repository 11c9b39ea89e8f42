// Conversions between a magnification (1.0 full resolution, 0.5 half, ...)
// and a resolution level (0 full resolution, 1 half, ...), and the integer
// shifts that wavelet geometry uses for sizes and positions at a level.
//
// None of these has undefined behaviour for any argument: shifts work on
// 64-bit intermediates, and a magnification that is not positive and finite
// has no level (NaN from magToLevel, level 0 from magToNearestLevel).
#pragma once

#include <cstdint>

namespace Halvern {

// -log2(mag); NaN when mag is not positive and finite.
double magToLevel(double mag);
// floor(magToLevel(mag) + 0.5); 0 when mag is not positive and finite.
int32_t magToNearestLevel(double mag);
// 1.0 / 2^level; negative levels give magnifications above 1.
double levelToMag(int32_t level);
// |a - b| <= eps.
bool nearlyEqual(double a, double b, double eps);

// n >= 1: v / 2^n with the magnitude rounded up (away from zero).
// n <= 0: v << -n, wrapping modulo 2^32 (0 once -n reaches 32); check with
// shiftUpOverflows first.
int32_t shiftDownRoundAway(int32_t v, int32_t n);
// n >= 1: floor(v / 2^n) for both signs. n <= 0: as shiftDownRoundAway.
int32_t shiftDownFloor(int32_t v, int32_t n);
// Whether v << -n would no longer fit in 31 bits and a sign (|v| >=
// 2^(31 + n)); always false for n >= 0.
bool shiftUpOverflows(int32_t v, int32_t n);

}  // namespace Halvern
