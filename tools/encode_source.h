// Pixels for the fixture encoder, handed out a rectangle at a time, so that
// an image far larger than memory can be encoded tile after tile.
//
// The encoder asks for its tiles in raster order of the tile grid; a source
// may rely on that order (a file read from the front keeps only the rows of
// the current tile row) and refuse a request that goes back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/status.h"

namespace Halvern {

struct HVPnmImage;

// Size, bands and sample range of a source's image.
struct HVImageShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bands = 0;
  uint16_t maxValue = 0;

  // 8 for a maximum value up to 255, else 16.
  uint32_t bitsPerSample() const { return maxValue <= 255 ? 8 : 16; }
};

// Samples of a rectangle, pixel-interleaved: `data` is band 0 of its
// upper-left pixel, rows lie `rowStride` samples apart.
struct HVSampleView {
  const uint16_t* data = nullptr;
  size_t rowStride = 0;
};

class HVEncodeSource {
 public:
  virtual ~HVEncodeSource() = default;

  virtual const HVImageShape& shape() const = 0;
  // The samples of the rectangle at (x0, y0), valid until the next call.
  // HV_STATUS_OX3_BAD_ARGUMENT for a rectangle outside the image or one the
  // source can no longer give; the statuses of reading or making the pixels.
  HV_MUST_USE virtual HVStatus region(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                          HVSampleView& out) = 0;
};

// An image held in memory (borrowed), any region in any order.
class HVMemoryEncodeSource final : public HVEncodeSource {
 public:
  explicit HVMemoryEncodeSource(const HVPnmImage* image);

  const HVImageShape& shape() const override { return shape_; }
  // Also HV_STATUS_OX3_BAD_ARGUMENT when the image's sample count does not
  // match its size.
  HV_MUST_USE HVStatus region(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                  HVSampleView& out) override;

 private:
  const HVPnmImage* image_;  // borrowed
  HVImageShape shape_;
};

// Whether the rectangle lies inside the shape (and is not empty).
bool regionInside(const HVImageShape& shape, uint32_t x0, uint32_t y0, uint32_t width,
                  uint32_t height);

}  // namespace Halvern
