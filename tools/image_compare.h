// Pictures compared for tests: parts of a picture, equal samples, and the
// mean squared error of one picture against another.
#pragma once

#include <cstdint>

#include "ox3/geometry.h"
#include "tools/pnm.h"

namespace Halvern::test {

// The part of an image at (x0, y0) of the given size.
HVPnmImage cropImage(const HVPnmImage& image, uint32_t x0, uint32_t y0, uint32_t width,
                     uint32_t height);

// Whether two pictures have the same size, bands and samples (the maximum
// value is not compared).
bool samePixels(const HVPnmImage& a, const HVPnmImage& b);

// Mean squared error of two images of the same size and bands; a negative
// value when they differ in layout.
double meanSquaredError(const HVPnmImage& a, const HVPnmImage& b);
// The same over a rectangle (inclusive) of both.
double meanSquaredErrorIn(const HVPnmImage& a, const HVPnmImage& b, const HVRect& r);

}  // namespace Halvern::test
