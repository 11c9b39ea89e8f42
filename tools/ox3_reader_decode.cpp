#include "tools/ox3_reader_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "image/pixel.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "ox3/container.h"
#include "support/exception.h"
#include "support/file_spec.h"
#include "tiled/tiled_reader.h"

namespace Halvern {
namespace {

// The optimizer's stream usage for the tiles' readers.
constexpr uint32_t kStreamUsage = 3;

// a * b, false when it does not fit 64 bits.
bool multiply(uint64_t a, uint64_t b, uint64_t& out) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  out = a * b;
  return true;
}

// The largest band value of the mosaic's maximum pixel, at least 1; the
// data type's maximum when the mosaic has none.
uint16_t declaredMaximum(const HVImage& image, bool sixteenBit) {
  const uint16_t typeMax = sixteenBit ? 65535 : 255;
  const HVPixel* maximum = image.getMaxPixel();
  if (maximum == nullptr || maximum->getDataType() != image.getDataType()) return typeMax;
  uint16_t largest = 0;
  for (uint32_t b = 0; b < maximum->getNumBands(); ++b) {
    const uint16_t v = sixteenBit ? maximum->getUint16(b) : maximum->getUint8(b);
    largest = std::max(largest, v);
  }
  return std::max<uint16_t>(largest, 1);
}

// Copies the strip's first `rows` rows into the picture from row `firstRow`
// on; answers the largest sample copied.
template <typename T>
uint16_t copyStrip(const HVPixelBuffer& strip, uint32_t rows, uint32_t firstRow,
                   HVPnmImage& out) {
  const size_t bands = out.bands;
  const size_t stride = strip.getTotalWidth();
  uint16_t largest = 0;
  for (size_t b = 0; b < bands; ++b) {
    const uint8_t* plane = strip.getWindowPlane(static_cast<uint32_t>(b));
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* from = plane + size_t{y} * stride * sizeof(T);
      uint16_t* to = out.samples.data() + (size_t{firstRow + y} * out.width) * bands + b;
      for (uint32_t x = 0; x < out.width; ++x) {
        T value;
        std::memcpy(&value, from + size_t{x} * sizeof(T), sizeof(T));
        to[size_t{x} * bands] = value;
        largest = std::max<uint16_t>(largest, value);
      }
    }
  }
  return largest;
}

// Zeroes the first `rows` rows of every plane of the strip buffer, so that a
// part of the mosaic that no tile covers reads as 0, as in a fresh buffer.
void clearStrip(HVPixelBuffer& strip, uint32_t rows) {
  for (uint32_t b = 0; b < strip.getNumBands(); ++b) {
    std::memset(strip.getBandData()[b], 0,
                size_t{strip.getTotalWidth()} * rows * strip.getSampleSize(b));
  }
}

// The strips of a begun read, each into the strip buffer and then into the
// picture. `largest` receives the largest sample decoded.
HV_MUST_USE HVStatus readStrips(HVImageStage& reader, HVPixelBuffer& strip, bool sixteenBit, HVPnmImage& out,
                    uint16_t& largest) {
  largest = 0;
  const uint32_t count = reader.getStripCount();
  for (uint32_t i = 0; i < count; ++i) {
    const HVScene scene = reader.getStripScene(i);
    const double row = std::floor(scene.getY() + 0.5);
    const int32_t width = scene.getPixelWidth();
    const int32_t height = scene.getPixelHeight();
    // The plan of a read of the whole mosaic cuts it into full-width strips
    // of at most the strip height; anything else is refused, not copied.
    if (width <= 0 || height <= 0 || !(row >= 0.0) || static_cast<uint32_t>(width) != out.width ||
        static_cast<uint32_t>(height) > strip.getHeight() ||
        row + height > static_cast<double>(out.height)) {
      return HV_STATUS_IMAGE_INVALID_ARGUMENT;
    }
    const uint32_t rows = static_cast<uint32_t>(height);
    clearStrip(strip, rows);
    HVPixelBuffer view(strip, 0, 0, out.width, rows);
    HV_RETURN_IF_ERROR(reader.readStrip(view, scene));
    const uint32_t firstRow = static_cast<uint32_t>(row);
    const uint16_t stripLargest = sixteenBit ? copyStrip<uint16_t>(strip, rows, firstRow, out)
                                             : copyStrip<uint8_t>(strip, rows, firstRow, out);
    largest = std::max(largest, stripLargest);
  }
  return HV_STATUS_SUCCESS;
}

HV_MUST_USE HVStatus decodeMosaic(HVStream* stream, const HVOX3ReaderDecodeOptions& options,
                      HVPnmImage& out) {
  HVOX3FileContainer container(stream, false);
  HV_RETURN_IF_ERROR(container.initialize());
  HVOvrinTiledImageReader reader(&container, nullptr, 0, nullptr,
                                 HV_TILED_READER_MEMORY_BY_ESTIMATE, kStreamUsage);
  HV_RETURN_IF_ERROR(reader.initialize());

  const HVPixel* layout = reader.getPixelProps();
  if (layout == nullptr) return HV_STATUS_OX3_FORMAT_ERROR;
  const HVDataType type = layout->getDataType();
  if (type != HV_DATATYPE_UINT8 && type != HV_DATATYPE_UINT16) {
    return HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE;
  }
  const bool sixteenBit = type == HV_DATATYPE_UINT16;
  const uint16_t bands = layout->getNumBands();
  for (uint32_t b = 0; b < bands; ++b) {
    if (layout->getSample(b) == nullptr || layout->getSample(b)->getDataType() != type) {
      return HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE;
    }
  }
  if (bands == 0 || (options.pnmBandsOnly && bands != 1 && bands != 3)) {
    return HV_STATUS_IMAGE_UNSUPPORTED_BANDS;
  }
  const uint32_t width = reader.getWidth();
  const uint32_t height = reader.getHeight();
  if (width == 0 || height == 0) return HV_STATUS_OX3_FORMAT_ERROR;
  uint64_t samples = 0;
  uint64_t bytes = 0;
  if (!multiply(uint64_t{width} * height, bands, samples) ||
      !multiply(samples, sizeof(uint16_t), bytes) || bytes > options.maxBytes ||
      samples > SIZE_MAX / sizeof(uint16_t)) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  const uint32_t stripHeight = std::min(reader.getStripHeight(), height);
  if (stripHeight == 0) return HV_STATUS_IMAGE_INVALID_ARGUMENT;

  out.width = width;
  out.height = height;
  out.bands = bands;
  out.samples.assign(static_cast<size_t>(samples), 0);
  std::unique_ptr<HVPixelBuffer> strip;
  HV_RETURN_IF_ERROR(HVPixelBuffer::create(*layout, width, stripHeight, strip));

  HV_RETURN_IF_ERROR(reader.readBegin(HVScene(0.0, 0.0, width, height, 1.0)));
  uint16_t largest = 0;
  HVStatus status = HV_STATUS_SUCCESS;
  try {
    status = readStrips(reader, *strip, sixteenBit, out, largest);
  } catch (const HVUtilException& e) {
    status = e.status;
  }
  const HVStatus end = reader.readEnd();
  HV_RETURN_IF_ERROR(status);
  HV_RETURN_IF_ERROR(end);
  out.maxValue = std::max(declaredMaximum(reader, sixteenBit), largest);
  return HV_STATUS_SUCCESS;
}

}  // namespace

HVStatus decodeOX3WithReaders(HVStream* stream, const HVOX3ReaderDecodeOptions& options,
                              HVPnmImage& out) {
  out = HVPnmImage();
  if (stream == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVStatus status = HV_STATUS_SUCCESS;
  try {
    status = decodeMosaic(stream, options, out);
  } catch (const HVUtilException& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    status = HV_STATUS_NO_MEMORY;
  }
  if (status != HV_STATUS_SUCCESS) out = HVPnmImage();
  return status;
}

HVStatus decodeOX3FileWithReaders(const std::string& path, const HVOX3ReaderDecodeOptions& options,
                                  HVPnmImage& out) {
  out = HVPnmImage();
  std::unique_ptr<HVStream> stream = openFile64StreamRead(HVFileSpec(path.c_str()));
  if (stream == nullptr) return HV_STATUS_OX3_OPEN_ERROR;
  const HVStatus status = decodeOX3WithReaders(stream.get(), options, out);
  (void)closeAndDeleteStream(stream);  // read only
  return status;
}

}  // namespace Halvern
