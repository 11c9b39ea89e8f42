// HVEmbedFilter: an input stage shown at an offset inside a larger image.
//
// The output is width x height pixels at full resolution; the input occupies
// the rectangle that starts dx columns and dy rows from its top-left corner.
// Outside the input, pixels are filled with the background pixel when one was
// given and left as the caller's buffer holds them otherwise. Input pixels
// equal to the transparent pixel (or near it, in tolerant mode) are not
// copied, so what lies below them stays. The mosaic wraps every tile in one
// of these.
//
// During a read, the input's own read runs inside the filter's: it begins
// with the first strip that meets the input and ends with the last one. When
// the input starts part-way into a strip, that part is read on its own and a
// second input read covers the rest, so that the input's strips line up with
// the filter's from then on.
#pragma once

#include <cstdint>
#include <memory>

#include "image/image_stage.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"

namespace Halvern {

class HVEmbedFilter : public HVImageFilter {
 public:
  // Copies both pixels (either may be null) and derives the georeferencing:
  // the input's with the origin moved so that the input lands at the offset.
  HVEmbedFilter(HVImageStage* input, uint32_t width, uint32_t height, double dx, double dy,
                const HVPixel* background, const HVPixel* transparent, bool ownsInput);
  ~HVEmbedFilter() override;

  // HVImageFilter::initialize, then: the input's data type must be uint8,
  // sint8, uint16, sint16 or float32 (HV_STATUS_FILTER_UNSUPPORTED_DATATYPE);
  // its colour space RGB with 3 bands, CMYK with 4, greyscale with 1 or
  // multiband (HV_STATUS_FILTER_UNSUPPORTED_COLORSPACE); the given background
  // and transparent pixels must match its layout
  // (HV_STATUS_IMAGE_MISMATCH_DATATYPE to HV_STATUS_IMAGE_MISMATCH_BANDS).
  // Takes the input's properties with its own size, georeferencing, background
  // and no-data pixels.
  HV_MUST_USE HVStatus initialize() override;

  // Its own size, by the plain scaling rules.
  HV_MUST_USE HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const override;
  HV_MUST_USE HVStatus scaleCoordToMag(double value, double magnification, double& out) const override;
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double magnification, double& out) const override;
  // 0 when the scene misses the input, else the input's estimate of its
  // part.
  uint64_t getSceneKilobytes(const HVScene& scene) override;
  // False when the scene misses the input, else the input's clipScene of
  // its part (in the input's coordinates).
  bool clipScene(const HVScene& scene, HVScene& out) override;

  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  // The scene moved into the input's coordinates and clipped to the input;
  // false when nothing remains.
  bool mapToInput(const HVScene& scene, HVScene& out) const;
  // The offsets at a magnification: floor(m x d + 0.5).
  double offsetXAtMag(double magnification) const;
  double offsetYAtMag(double magnification) const;
  // Input pixels near the transparent pixel count as transparent too. 0.
  HV_MUST_USE HVStatus setTolerantTransparency(bool tolerant);

 private:
  HV_MUST_USE HVStatus beginInputRead(const HVScene& scene);
  HV_MUST_USE HVStatus endInputRead();

  uint32_t width_;
  uint32_t height_;
  std::unique_ptr<HVGeoCoord> geoCoord_;  // null when the input has none
  double dx_;
  double dy_;
  HVScene readScene_;
  HVScene inputScene_;
  bool active_ = false;
  int32_t firstStrip_ = 0;
  int32_t lastStrip_ = 0;
  bool inputReading_ = false;  // the input's read has begun and not ended
  std::unique_ptr<HVPixel> background_;
  std::unique_ptr<HVPixel> transparent_;
  std::unique_ptr<HVBandBufferSet> bandBuffers_;
  bool fillOutside_ = false;
  bool tolerant_ = false;
};

}  // namespace Halvern
