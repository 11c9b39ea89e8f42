/*
 * Turns a scene's real-valued corner and extent into whole pixels. Extents are differences of
 * separately rounded edges, so two scenes that share an edge meet there without a gap or a common
 * pixel column.
 */
#include "image/scene.h"

#include <cmath>
#include <limits>

namespace Halvern {

namespace {

// A whole-number double saturated to the 32-bit signed range; NaN gives 0.
int32_t saturateToInt32(double v) {
  // NaN fails both comparisons below, and casting NaN or an out-of-range double to an integer is
  // undefined, so the tests precede the cast.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

int32_t saturateToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// floor(start + extent + 0.5) - floor(start + 0.5): the extent between the
// rounded edges.
int32_t roundedExtent(double start, double extent) {
  // Equal widths can differ in pixels: 1.2 from 0.4 gives 2 - 0 = 2, from 0.5 it gives 2 - 1 = 1.
  return saturateToInt32(std::floor(start + extent + 0.5) - std::floor(start + 0.5));
}

}  // namespace

int32_t HVScene::roundHalfUp(double v) { return saturateToInt32(std::floor(v + 0.5)); }

int32_t HVScene::getRoundedX() const { return roundHalfUp(x_); }
int32_t HVScene::getRoundedY() const { return roundHalfUp(y_); }

int32_t HVScene::getPixelWidth() const { return roundedExtent(x_, width_); }
int32_t HVScene::getPixelHeight() const { return roundedExtent(y_, height_); }

int32_t HVScene::getLastColumn() const {
  // The sum is formed in 64 bits so that it cannot overflow. A pixel width of 0 gives the column
  // before the rounded x.
  return saturateToInt32(static_cast<int64_t>(getPixelWidth()) + getRoundedX() - 1);
}

int32_t HVScene::getLastRow() const {
  return saturateToInt32(static_cast<int64_t>(getPixelHeight()) + getRoundedY() - 1);
}

void HVScene::getPixelBounds(int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1) const {
  x0 = getRoundedX();
  y0 = getRoundedY();
  x1 = getLastColumn();
  y1 = getLastRow();
}

bool HVScene::operator==(const HVScene& other) const {
  return x_ == other.x_ && y_ == other.y_ && width_ == other.width_ &&
         height_ == other.height_ && magnification_ == other.magnification_;
}

}  // namespace Halvern
