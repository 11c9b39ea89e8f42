// Test stages for the strip pipeline.
//
// HVTestPatternSource makes every pixel from its position: the value of band
// b at column x, row y (at the magnification of the read) is
// patternValue(b, x, y), stored in the layout's data type. It records the
// scenes of every decode call and can be told to fail one of them. A hole
// value, when set, replaces the pattern at every pixel with (x + y) % 5 == 0,
// so that transparent copies have something to skip.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_stage.h"
#include "image/pixel.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"

namespace Halvern {

class HVTestPatternSource : public HVImageSource {
 public:
  HVTestPatternSource(const HVPixel& layout, uint32_t width, uint32_t height,
                      double minMag = 1.0, double maxMag = 1.0);

  // Sets the layout, the size and the magnification range.
  HV_MUST_USE HVStatus initialize() override;
  int64_t getPhysicalFileSize() override { return 4321; }

  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  // The value the pattern gives band b at (x, y), before conversion.
  static double patternValue(uint32_t band, int64_t x, int64_t y);
  // The sample the source delivers there: the pattern (or the hole value)
  // as the band's data type would hold it.
  double expectedSample(uint32_t band, int64_t x, int64_t y) const;

  // Every pixel with (x + y) % 5 == 0 takes this value in every band.
  void setHoleValue(double value) {
    holes_ = true;
    holeValue_ = value;
  }

  // Recorded calls.
  std::vector<HVScene> begins;
  std::vector<HVScene> strips;
  int ends = 0;
  // Failure injection: a status for decodeBegin, for the strip with index
  // failStripIndex (counted over the stage's life), and for decodeEnd.
  HVStatus failBegin = HV_STATUS_SUCCESS;
  int failStripIndex = -1;
  HVStatus failStrip = HV_STATUS_SUCCESS;
  HVStatus failEnd = HV_STATUS_SUCCESS;

 private:
  HVPixel layout_;
  uint32_t width_;
  uint32_t height_;
  double minMag_;
  double maxMag_;
  bool holes_ = false;
  double holeValue_ = 0.0;
};

// A filter that passes its input through unchanged, through the input's
// own read protocol.
class HVTestPassFilter : public HVImageFilter {
 public:
  HVTestPassFilter(HVImageStage* input, bool ownsInput) : HVImageFilter(input, ownsInput) {}
  HV_MUST_USE HVStatus initialize() override;
  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;
};

// Sample access by value, whatever the band's data type.
double readSample(const HVPixelBuffer& buffer, uint32_t band, uint32_t col, uint32_t row);
void writeSample(HVPixelBuffer& buffer, uint32_t band, uint32_t col, uint32_t row, double value);
// The value as a sample of the type would hold it (wrapped to the integer
// range, rounded to float precision).
double asSampleOf(HVDataType type, double value);

}  // namespace Halvern
