/*
 * Serves rectangles of an in-memory image as pointers into its own sample array; no pixel is
 * copied, so a view holds only while the image's samples stay in place.
 */
#include "tools/encode_source.h"

#include "tools/pnm.h"

namespace Halvern {

// The sums are taken in 64 bits so that they cannot wrap: x0 = 4294967295 with width 2 gives
// 4294967297 and is refused, where 32 bits would give 1.
bool regionInside(const HVImageShape& shape, uint32_t x0, uint32_t y0, uint32_t width,
                  uint32_t height) {
  return width != 0 && height != 0 && uint64_t{x0} + width <= shape.width &&
         uint64_t{y0} + height <= shape.height;
}

HVMemoryEncodeSource::HVMemoryEncodeSource(const HVPnmImage* image) : image_(image) {
  shape_.width = image->width;
  shape_.height = image->height;
  shape_.bands = image->bands;
  shape_.maxValue = image->maxValue;
}

HVStatus HVMemoryEncodeSource::region(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                     HVSampleView& out) {
  out = HVSampleView();
  if (!regionInside(shape_, x0, y0, width, height) ||
      image_->samples.size() != uint64_t{image_->width} * image_->height * image_->bands) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  out.rowStride = size_t{image_->width} * image_->bands;
  // Offsets count samples, not bytes: in a 10-pixel-wide image of 3 bands, pixel (2, 1) starts at
  // 1 * 30 + 2 * 3 = 36.
  out.data = image_->samples.data() + size_t{y0} * out.rowStride + size_t{x0} * image_->bands;
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
