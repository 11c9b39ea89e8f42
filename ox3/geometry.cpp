/*
 * Scales rectangles and sizes between wavelet levels, and intersects and moves rectangles. The two
 * shift functions do the rounding for the level work and send levels of 0 or below to one
 * saturating upward shift. Saturated results lie far outside 32 bits, so the range checks in
 * rectAtLevel() and sizeAtLevel() turn them into an overflow status.
 */
#include "ox3/geometry.h"

#include <algorithm>
#include <limits>

namespace Halvern {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// v * 2^m for m >= 0, saturating at the ends of the 64-bit range.
int64_t shiftUp64(int64_t v, int64_t m) {
  if (v == 0) return 0;
  if (m >= 63) return v > 0 ? kInt64Max : kInt64Min;
  // The test comes before the product, which could otherwise overflow. For m = 62 the limit is 1,
  // so 2 saturates; -2 gives kInt64Min, its exact product.
  const int64_t limit = kInt64Max >> m;
  if (v > limit) return kInt64Max;
  if (v < -limit) return kInt64Min;
  return v * (int64_t{1} << m);
}

}  // namespace

int64_t shiftDownFloor64(int64_t v, int32_t n) {
  if (n <= 0) return shiftUp64(v, -int64_t{n});
  if (n >= 63) return v < 0 ? -1 : 0;
  return v >> n;  // arithmetic shift: floor for both signs
}

int64_t shiftDownRoundAway64(int64_t v, int32_t n) {
  if (n <= 0) return shiftUp64(v, -int64_t{n});
  if (v == 0) return 0;
  if (n >= 63) return v > 0 ? 1 : -1;
  // Subtracting 1 first keeps exact multiples from rounding up: for n = 1, 4 gives 2 and 5 gives
  // 3. The negative case mirrors it, so -5 gives -3.
  if (v > 0) return ((v - 1) >> n) + 1;
  // -(((-v) - 1) >> n) - 1, written so that v = INT64_MIN does not overflow.
  return -((-(v + 1)) >> n) - 1;
}

void HVRect::intersect(const HVRect& other) {
  // Crossed bounds are replaced by one fixed empty value, so empty results compare equal.
  if (!intersectInPlace(other)) set(0, 1, -1, 0);
}

bool HVRect::intersectInPlace(const HVRect& other) {
  x0 = std::max(x0, other.x0);
  y0 = std::max(y0, other.y0);
  x1 = std::min(x1, other.x1);
  y1 = std::min(y1, other.y1);
  return !isEmpty();
}

void HVRect::offset(const HVPoint& point) {
  // Wraps like the 32-bit sums it stands for, without signed overflow.
  x0 = static_cast<int32_t>(static_cast<uint32_t>(x0) + static_cast<uint32_t>(point.x));
  x1 = static_cast<int32_t>(static_cast<uint32_t>(x1) + static_cast<uint32_t>(point.x));
  y0 = static_cast<int32_t>(static_cast<uint32_t>(y0) + static_cast<uint32_t>(point.y));
  y1 = static_cast<int32_t>(static_cast<uint32_t>(y1) + static_cast<uint32_t>(point.y));
}

HVStatus HVRect::scaleToLevel(int32_t level, const HVRect& bound, HVRect& out) const {
  if (x0 < bound.x0 || y0 < bound.y0 || x1 > bound.x1 || y1 > bound.y1) {
    return HV_STATUS_FAILURE;
  }
  return rectAtLevel(*this, level, out);
}

HVStatus rectAtLevel(const HVRect& r, int32_t level, HVRect& out) {
  if (level == 0) {
    out = r;
    return HV_STATUS_SUCCESS;
  }
  const int64_t nx0 = shiftDownFloor64(r.x0, level);
  const int64_t ny0 = shiftDownFloor64(r.y0, level);
  // The size is scaled by itself and the end follows from it: columns 5 to 9 at level 1 start at
  // 2, are 3 wide and end at 4. The difference is taken in 64 bits because a full-range rectangle
  // is 2^32 wide.
  const int64_t w = shiftDownRoundAway64(int64_t{r.x1} - r.x0 + 1, level);
  const int64_t h = shiftDownRoundAway64(int64_t{r.y1} - r.y0 + 1, level);
  if (!fitsInt32(nx0) || !fitsInt32(ny0) || !fitsInt32(w) || !fitsInt32(h)) {
    return HV_STATUS_OX3_INTEGER_OVERFLOW;
  }
  const int64_t nx1 = nx0 + w - 1;
  const int64_t ny1 = ny0 + h - 1;
  if (!fitsInt32(nx1) || !fitsInt32(ny1)) return HV_STATUS_OX3_INTEGER_OVERFLOW;
  out.set(static_cast<int32_t>(nx0), static_cast<int32_t>(ny0), static_cast<int32_t>(nx1),
          static_cast<int32_t>(ny1));
  return HV_STATUS_SUCCESS;
}

HVStatus sizeAtLevel(uint32_t width, uint32_t height, int32_t level, uint32_t& outWidth,
                     uint32_t& outHeight) {
  outWidth = 0;
  outHeight = 0;
  const int64_t w = shiftDownRoundAway64(width, level);
  const int64_t h = shiftDownRoundAway64(height, level);
  const int64_t limit = std::numeric_limits<int32_t>::max();
  if (w > limit || h > limit) return HV_STATUS_OX3_INTEGER_OVERFLOW;
  outWidth = static_cast<uint32_t>(w);
  outHeight = static_cast<uint32_t>(h);
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
