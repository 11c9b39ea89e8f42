// A region of an image at a magnification.
//
// HVScene is a plain value: the upper-left corner (x, y), the extent (width,
// height), all in pixels at the scene's magnification, and the magnification
// itself (1.0 full resolution, 0.5 half of it; -1.0 means "not set").
// Coordinates are real numbers; pixel positions are derived from them by
// rounding half up, v -> floor(v + 0.5), as a 32-bit signed integer.
//
// Values that do not fit a 32-bit signed integer saturate to its range (a NaN
// gives 0), so that a wild scene from the command line never overflows.
#pragma once

#include <cstdint>

namespace Halvern {

class HVScene {
 public:
  // x = y = width = height = 0, magnification -1.0 (not set).
  HVScene() = default;
  HVScene(double x, double y, double width, double height, double magnification)
      : x_(x), y_(y), width_(width), height_(height), magnification_(magnification) {}
  HVScene(const HVScene& other) = default;
  HVScene& operator=(const HVScene& other) = default;

  double getX() const { return x_; }
  double getY() const { return y_; }
  double getWidth() const { return width_; }
  double getHeight() const { return height_; }
  double getMagnification() const { return magnification_; }

  double getRight() const { return x_ + width_; }
  double getBottom() const { return y_ + height_; }

  // x and y rounded half up.
  int32_t getRoundedX() const;
  int32_t getRoundedY() const;
  // The extent between the rounded edges: floor(x + width + 0.5) -
  // floor(x + 0.5), and the same for y and height.
  int32_t getPixelWidth() const;
  int32_t getPixelHeight() const;
  // pixel width + rounded x - 1; pixel height + rounded y - 1.
  int32_t getLastColumn() const;
  int32_t getLastRow() const;
  // The inclusive pixel rectangle: rounded x, rounded y, last column, last row.
  void getPixelBounds(int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1) const;

  // All five values exactly equal.
  bool operator==(const HVScene& other) const;
  bool operator!=(const HVScene& other) const { return !(*this == other); }

  // v rounded half up, saturated to the 32-bit signed range (NaN gives 0).
  static int32_t roundHalfUp(double v);

 private:
  double x_ = 0.0;
  double y_ = 0.0;
  double width_ = 0.0;
  double height_ = 0.0;
  double magnification_ = -1.0;
};

}  // namespace Halvern
