/*
 * Cuts rectangles out of pictures and measures how far two pictures differ. meanSquaredError is
 * meanSquaredErrorIn over the full image, so both share its layout checks and its -1 result.
 */
#include "tools/image_compare.h"

namespace Halvern::test {

HVPnmImage cropImage(const HVPnmImage& image, uint32_t x0, uint32_t y0, uint32_t width,
                     uint32_t height) {
  // Copying first carries over the band count and maxValue; only the size and the samples are then
  // replaced.
  HVPnmImage out = image;
  out.width = width;
  out.height = height;
  out.samples.clear();
  for (uint32_t y = y0; y < y0 + height; ++y) {
    for (uint32_t x = x0; x < x0 + width; ++x) {
      for (uint16_t b = 0; b < image.bands; ++b) out.samples.push_back(image.sample(x, y, b));
    }
  }
  return out;
}

bool samePixels(const HVPnmImage& a, const HVPnmImage& b) {
  return a.width == b.width && a.height == b.height && a.bands == b.bands &&
         a.samples == b.samples;
}

double meanSquaredErrorIn(const HVPnmImage& a, const HVPnmImage& b, const HVRect& r) {
  // Corners are inclusive, so an x1 equal to the width is already outside.
  if (a.width != b.width || a.height != b.height || a.bands != b.bands || r.isEmpty() ||
      r.x0 < 0 || r.y0 < 0 || static_cast<uint32_t>(r.x1) >= a.width ||
      static_cast<uint32_t>(r.y1) >= a.height) {
    return -1.0;
  }
  double sum = 0.0;
  uint64_t n = 0;
  for (int32_t y = r.y0; y <= r.y1; ++y) {
    for (int32_t x = r.x0; x <= r.x1; ++x) {
      for (uint16_t band = 0; band < a.bands; ++band) {
        const uint32_t ux = static_cast<uint32_t>(x);
        const uint32_t uy = static_cast<uint32_t>(y);
        const double d = static_cast<double>(a.sample(ux, uy, band)) - b.sample(ux, uy, band);
        sum += d * d;
        ++n;
      }
    }
  }
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

double meanSquaredError(const HVPnmImage& a, const HVPnmImage& b) {
  // A width of 0 gives x1 = -1, which the rectangle checks reject, so two empty pictures yield -1
  // and not 0.
  return meanSquaredErrorIn(
      a, b,
      HVRect(0, 0, static_cast<int32_t>(a.width) - 1, static_cast<int32_t>(a.height) - 1));
}

}  // namespace Halvern::test
