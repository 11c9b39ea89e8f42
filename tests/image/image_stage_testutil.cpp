/*
 * Produces pixels whose values follow from their position, and reads or writes single samples as
 * doubles, so that a test can compare what a pipeline delivers with what expectedSample computes.
 * The source fills a strip by passing expectedSample to writeSample, and the test reads the result
 * back with readSample. Each decode call is recorded before its injected status is returned, so
 * failed calls count too. The pass filter makes no pixels: it copies its input's properties at
 * initialize and forwards each decode call.
 */
#include "tests/image/image_stage_testutil.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Halvern {

namespace {

// Goes through memcpy because p is a plain byte address, which a cast to T* would require to be
// aligned. Integers of up to 32 bits fit a double exactly.
template <typename T>
double load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return static_cast<double>(v);
}

template <typename T>
void store(uint8_t* p, double value) {
  const T v = static_cast<T>(value);
  std::memcpy(p, &v, sizeof(T));
}

// Converting a double straight to a type too small for it is undefined. With the step in between,
// 300 becomes 44 in a uint8_t.
template <typename T>
void storeInteger(uint8_t* p, double value) {
  // Through a 64-bit integer, so that wider values wrap as the type does.
  const T v = static_cast<T>(static_cast<int64_t>(value));
  std::memcpy(p, &v, sizeof(T));
}

// Rows are spaced by the total width, not the window's width. With a total width of 100 and 2-byte
// samples, column 3 of row 2 lies (200 + 3) * 2 = 406 bytes into the plane.
uint8_t* samplePointer(const HVPixelBuffer& buffer, uint32_t band, uint32_t col, uint32_t row) {
  return buffer.getWindowPlane(band) +
         (static_cast<size_t>(row) * buffer.getTotalWidth() + col) * buffer.getSampleSize(band);
}

}  // namespace

double asSampleOf(HVDataType type, double value) {
  const int64_t i = static_cast<int64_t>(value);
  switch (type) {
    case HV_DATATYPE_UINT8: return static_cast<uint8_t>(i);
    case HV_DATATYPE_SINT8: return static_cast<int8_t>(i);
    case HV_DATATYPE_UINT16: return static_cast<uint16_t>(i);
    case HV_DATATYPE_SINT16: return static_cast<int16_t>(i);
    case HV_DATATYPE_UINT32: return static_cast<uint32_t>(i);
    case HV_DATATYPE_SINT32: return static_cast<int32_t>(i);
    case HV_DATATYPE_FLOAT32: return static_cast<float>(value);
    default: return value;
  }
}

double readSample(const HVPixelBuffer& buffer, uint32_t band, uint32_t col, uint32_t row) {
  const uint8_t* p = samplePointer(buffer, band, col, row);
  switch (buffer.getPixelProps().getSample(band)->getDataType()) {
    case HV_DATATYPE_UINT8: return load<uint8_t>(p);
    case HV_DATATYPE_SINT8: return load<int8_t>(p);
    case HV_DATATYPE_UINT16: return load<uint16_t>(p);
    case HV_DATATYPE_SINT16: return load<int16_t>(p);
    case HV_DATATYPE_UINT32: return load<uint32_t>(p);
    case HV_DATATYPE_SINT32: return load<int32_t>(p);
    case HV_DATATYPE_FLOAT32: return load<float>(p);
    case HV_DATATYPE_FLOAT64: return load<double>(p);
    // NaN equals nothing, itself included, so an equality check on a type without a case fails.
    default: return NAN;
  }
}

void writeSample(HVPixelBuffer& buffer, uint32_t band, uint32_t col, uint32_t row, double value) {
  uint8_t* p = samplePointer(buffer, band, col, row);
  switch (buffer.getPixelProps().getSample(band)->getDataType()) {
    case HV_DATATYPE_UINT8: storeInteger<uint8_t>(p, value); break;
    case HV_DATATYPE_SINT8: storeInteger<int8_t>(p, value); break;
    case HV_DATATYPE_UINT16: storeInteger<uint16_t>(p, value); break;
    case HV_DATATYPE_SINT16: storeInteger<int16_t>(p, value); break;
    case HV_DATATYPE_UINT32: storeInteger<uint32_t>(p, value); break;
    case HV_DATATYPE_SINT32: storeInteger<int32_t>(p, value); break;
    case HV_DATATYPE_FLOAT32: store<float>(p, value); break;
    case HV_DATATYPE_FLOAT64: store<double>(p, value); break;
    default: break;
  }
}

HVTestPatternSource::HVTestPatternSource(const HVPixel& layout, uint32_t width, uint32_t height,
                                         double minMag, double maxMag)
    : layout_(layout), width_(width), height_(height), minMag_(minMag), maxMag_(maxMag) {}

HVStatus HVTestPatternSource::initialize() {
  // The base comes first because the setters below write metadata, which needs the database that
  // initialize creates.
  HV_RETURN_IF_ERROR(HVImageSource::initialize());
  HV_RETURN_IF_ERROR(setPixelProps(layout_));
  HV_RETURN_IF_ERROR(setDimensions(width_, height_));
  return setMagRange(minMag_, maxMag_);
}

// Band 1 at (10, 20) gives 70 + 260 + 50 = 380. Steps of 7, 13 and 50 make a shifted column, row
// or band show up.
double HVTestPatternSource::patternValue(uint32_t band, int64_t x, int64_t y) {
  return static_cast<double>((x * 7 + y * 13 + band * 50) % 1000);
}

double HVTestPatternSource::expectedSample(uint32_t band, int64_t x, int64_t y) const {
  const double v = (holes_ && (x + y) % 5 == 0) ? holeValue_ : patternValue(band, x, y);
  return asSampleOf(layout_.getSample(band)->getDataType(), v);
}

HVStatus HVTestPatternSource::decodeBegin(const HVScene& scene) {
  begins.push_back(scene);
  return failBegin;
}

HVStatus HVTestPatternSource::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  // Taken before the push, so the first strip has index 0. decodeBegin does not reset the count.
  const int index = static_cast<int>(strips.size());
  strips.push_back(strip);
  if (index == failStripIndex) return failStrip;
  const int32_t x0 = strip.getRoundedX();
  const int32_t y0 = strip.getRoundedY();
  // A negative size becomes 0 before the unsigned conversion, which would otherwise turn -1 into a
  // huge width and fill the whole buffer row.
  const uint32_t w = std::min<uint32_t>(std::max(strip.getPixelWidth(), 0), buffer.getWidth());
  const uint32_t h = std::min<uint32_t>(std::max(strip.getPixelHeight(), 0), buffer.getHeight());
  for (uint32_t b = 0; b < buffer.getNumBands(); ++b) {
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        // Widening first keeps the sum signed: x0 = -4 and c = 1 give -3, not a large unsigned
        // number.
        writeSample(buffer, b, c, r, expectedSample(b, int64_t{x0} + c, int64_t{y0} + r));
      }
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVTestPatternSource::decodeEnd() {
  ++ends;
  return failEnd;
}

HVStatus HVTestPassFilter::initialize() {
  HV_RETURN_IF_ERROR(HVImageFilter::initialize());
  return copyPropertiesFrom(*getInputStage());
}

HVStatus HVTestPassFilter::decodeBegin(const HVScene& scene) {
  return getInputStage()->readBegin(scene);
}

HVStatus HVTestPassFilter::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  return getInputStage()->readStrip(buffer, strip);
}

HVStatus HVTestPassFilter::decodeEnd() { return getInputStage()->readEnd(); }

}  // namespace Halvern
