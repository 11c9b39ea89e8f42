// Integer rectangles and points of images, subbands and code blocks, and the
// conversions of sizes and rectangles to a wavelet level.
//
// Rectangles have inclusive bounds: (x0, y0) is the first column and row,
// (x1, y1) the last. Level 0 is full resolution, level n > 0 is 2^n times
// smaller, a negative level is a magnification above 1. All level arithmetic
// runs on 64-bit intermediates; a result that does not fit the 32-bit values
// is refused with HV_STATUS_OX3_INTEGER_OVERFLOW instead of wrapping.
#pragma once

#include <cstdint>

#include "support/status.h"

namespace Halvern {

struct HVPoint {
  int32_t x = 0;
  int32_t y = 0;

  HVPoint() = default;
  HVPoint(int32_t px, int32_t py) : x(px), y(py) {}
  HVPoint(const HVPoint& other) = default;
  HVPoint& operator=(const HVPoint& other) = default;

  bool operator==(const HVPoint& other) const { return x == other.x && y == other.y; }
  bool operator!=(const HVPoint& other) const { return !(*this == other); }
};

class HVRect {
 public:
  // A new rectangle is the empty one that intersect() produces.
  int32_t x0 = 0;
  int32_t y0 = 1;
  int32_t x1 = -1;
  int32_t y1 = 0;

  HVRect() = default;
  HVRect(int32_t rx0, int32_t ry0, int32_t rx1, int32_t ry1)
      : x0(rx0), y0(ry0), x1(rx1), y1(ry1) {}
  HVRect(const HVRect& other) = default;
  HVRect& operator=(const HVRect& other) = default;

  bool operator==(const HVRect& other) const {
    return x0 == other.x0 && y0 == other.y0 && x1 == other.x1 && y1 == other.y1;
  }
  bool operator!=(const HVRect& other) const { return !(*this == other); }

  void set(int32_t rx0, int32_t ry0, int32_t rx1, int32_t ry1) {
    x0 = rx0;
    y0 = ry0;
    x1 = rx1;
    y1 = ry1;
  }
  // (0, 0, width - 1, height - 1).
  void setFromSize(int32_t width, int32_t height) {
    set(0, 0, static_cast<int32_t>(static_cast<uint32_t>(width) - 1),
        static_cast<int32_t>(static_cast<uint32_t>(height) - 1));
  }

  bool isEmpty() const { return x0 > x1 || y0 > y1; }
  // Columns and rows covered; 0 for an empty rectangle.
  int64_t width() const { return x0 > x1 ? 0 : int64_t{x1} - x0 + 1; }
  int64_t height() const { return y0 > y1 ? 0 : int64_t{y1} - y0 + 1; }

  // this = the intersection; an empty result becomes (0, 1, -1, 0).
  void intersect(const HVRect& other);
  // The same intersection, left as computed; true when it is not empty.
  bool intersectInPlace(const HVRect& other);
  // Moves the rectangle by the point.
  void offset(const HVPoint& point);

  // out = this rectangle at the level (rectAtLevel). HV_STATUS_FAILURE, out
  // unchanged, when this rectangle is not inside the bound;
  // HV_STATUS_OX3_INTEGER_OVERFLOW, out unchanged, when the result would not
  // fit.
  HV_MUST_USE HVStatus scaleToLevel(int32_t level, const HVRect& bound, HVRect& out) const;
};

// The rectangle at a level: the origin rounds towards minus infinity, the size
// away from zero (level n > 0: x0' = floor(x0 / 2^n),
// x1' = x0' + ceil((x1 - x0 + 1) / 2^n) - 1; level n < 0: everything times
// 2^-n). Level 0 gives r. HV_STATUS_OX3_INTEGER_OVERFLOW, out unchanged, when
// a value of the result would not fit in 32 bits.
HV_MUST_USE HVStatus rectAtLevel(const HVRect& r, int32_t level, HVRect& out);

// Width and height at the level, each rounded away from zero.
// HV_STATUS_OX3_INTEGER_OVERFLOW, outs cleared, when a result would exceed
// 2^31 - 1 (only possible at negative levels, or for sizes that are already
// that large).
HV_MUST_USE HVStatus sizeAtLevel(uint32_t width, uint32_t height, int32_t level, uint32_t& outWidth,
                     uint32_t& outHeight);

// 64-bit forms of the level shifts, defined for every level: n >= 1 divides
// by 2^n (floor, or magnitude rounded up), n <= 0 multiplies by 2^-n.
// Callers check the result's range; a shift up that leaves the 64-bit range
// saturates at INT64_MIN / INT64_MAX.
int64_t shiftDownFloor64(int64_t v, int32_t n);
int64_t shiftDownRoundAway64(int64_t v, int32_t n);

}  // namespace Halvern
