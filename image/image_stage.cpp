/*
 * Drives reads strip by strip and supplies what sources, file readers and filters share. read
 * checks the request, then runs readBegin, readStrip for the planned strips in turn and readEnd;
 * these call the concrete stage's decodeBegin, decodeStrip and decodeEnd and report progress
 * afterwards. readBegin stores the scene and the strip plan that getStripCount, getStripScene and
 * the progress value depend on, and a successful readEnd drops them. A filter passes questions of
 * size, scaling and strip height to its input, so along a chain of such filters the source answers
 * them.
 */
#include "image/image_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "image/geo_coord.h"
#include "image/image_scene.h"
#include "image/pixel_buffer.h"
#include "support/exception.h"
#include "support/saturating.h"

namespace Halvern {

namespace {

// An extent in pixels limited to 0 .. limit.
uint32_t clampExtent(int32_t extent, uint32_t limit) {
  if (extent <= 0) return 0;
  return std::min(static_cast<uint32_t>(extent), limit);
}

// trunc(v) as a non-negative count; negative, NaN and tiny values give 0,
// huge ones saturate.
double truncatedSize(double v) {
  if (!(v > 0.0)) return 0.0;
  return std::trunc(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// HVImageStage

HVImageStage::HVImageStage() = default;

HVImageStage::~HVImageStage() = default;

void HVImageStage::setProgressDelegate(HVProgressDelegate* delegate) {
  progressDelegate_ = delegate;
}

void HVImageStage::setInterruptDelegate(HVInterruptDelegate* delegate) {
  interruptDelegate_ = delegate;
}

// The interrupt check comes first, so when it fails the value is not reported. The delegates come
// through the virtual getters, not the fields, so a stage that overrides a getter is honoured
// here.
HVStatus HVImageStage::reportProgress(float value) {
  if (HVInterruptDelegate* interrupt = getInterruptDelegate()) {
    HV_RETURN_IF_ERROR(interrupt->checkInterrupt());
  }
  if (HVProgressDelegate* progress = getProgressDelegate()) {
    HV_RETURN_IF_ERROR(progress->setProgress(value));
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVImageStage::readBegin(const HVScene& scene) {
  // The old plan goes first, so that if this method fails early, getStripCount answers 0 and not
  // the strips of an earlier read.
  readPlan_.reset();
  readScene_.reset(new (std::nothrow) HVScene(scene));
  if (readScene_ == nullptr) return HV_STATUS_NO_MEMORY;

  const uint32_t h = getStripHeight();
  if (h == 0 || h > static_cast<uint32_t>(INT32_MAX)) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  readPlan_.reset(new (std::nothrow) HVStageReadPlan);
  if (readPlan_ == nullptr) return HV_STATUS_NO_MEMORY;
  readPlan_->scene = scene;
  readPlan_->stripHeight = static_cast<int32_t>(h);
  // In 64 bits, so that a pixel height near the 32-bit limit cannot wrap;
  // a scene of negative height has no strips.
  const int64_t rows = scene.getPixelHeight();
  // Rounded up so that a partial last strip counts: 40 rows in strips of 16 give (40 + 15) / 16 =
  // 3.
  const int64_t count = rows > 0 ? (rows + h - 1) / h : 0;
  readPlan_->stripCount = static_cast<int32_t>(count);

  // Scene and plan are complete before this call, so decodeBegin may already ask for the strip
  // count and the strip scenes.
  HV_RETURN_IF_ERROR(decodeBegin(*readScene_));
  return reportProgress(0.0f);
}

HVStatus HVImageStage::readStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  if (readScene_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  HV_RETURN_IF_ERROR(decodeStrip(buffer, strip));
  // Measured at the strip's top, not its bottom: a scene 40 high in strips of 16 reports 0, 0.4
  // and 0.8, and the 1.0 comes from readEnd.
  const double done = (strip.getY() - readScene_->getY()) / readScene_->getHeight();
  return reportProgress(static_cast<float>(done));
}

HVStatus HVImageStage::readEnd() {
  HV_RETURN_IF_ERROR(decodeEnd());
  HV_RETURN_IF_ERROR(reportProgress(1.0f));
  readScene_.reset();
  readPlan_.reset();
  return HV_STATUS_SUCCESS;
}

uint32_t HVImageStage::getStripCount() const {
  if (readPlan_ == nullptr || readPlan_->stripCount < 0) return 0;
  return static_cast<uint32_t>(readPlan_->stripCount);
}

HVScene HVImageStage::getStripScene(uint32_t index) const {
  if (readPlan_ == nullptr) return HVScene();
  const HVScene& s = readPlan_->scene;
  const int64_t h = readPlan_->stripHeight;
  // With y 5, height 40 and strips of 16, the tops are 5, 21 and 37 and the heights 16, 16 and 8.
  // The index is not checked: index 3 would give a height of -8, so callers stay below
  // getStripCount.
  const double top = s.getY() + static_cast<double>(static_cast<int64_t>(index) * h);
  const double rest = (s.getY() + s.getHeight()) - top;
  const double height = rest < static_cast<double>(h) ? rest : static_cast<double>(h);
  return HVScene(s.getX(), top, s.getWidth(), height, s.getMagnification());
}

HVStatus HVImageStage::clearMetadata() {
  HVMetadataDatabase* metadata = getMetadata();
  if (metadata == nullptr) return HV_STATUS_IMAGE_INTERNAL_ERROR;
  metadata->clear();
  return HV_STATUS_SUCCESS;
}

HVStatus HVImageStage::checkRequest(const HVScene& scene, const HVPixelBuffer& buffer) const {
  const double mag = scene.getMagnification();
  if (!(getMinMag() <= mag && mag <= getMaxMag())) return HV_STATUS_IMAGE_SCENE_MAG_OUT_OF_RANGE;
  // Against the window, which lies inside the allocation: every strip view
  // made below then fits.
  if (static_cast<int64_t>(scene.getPixelWidth()) > buffer.getWidth() ||
      static_cast<int64_t>(scene.getPixelHeight()) > buffer.getHeight()) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  const HVPixel* layout = getPixelProps();
  if (layout == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  HV_RETURN_IF_ERROR(layout->checkCompatible(buffer.getPixelProps()));

  HVImageScene clipped(this, scene);
  if (!clipped.clip()) return HV_STATUS_IMAGE_INVALID_SCENE;
  // A scene that clipping changed passes only if both versions round to the same pixels. With x
  // -0.3 and width 10.3, both give x 0 and width 10 and the read goes on; with x -0.6 the request
  // rounds to -1 but the clipped scene to 0, and it is refused.
  if (static_cast<const HVScene&>(clipped) != scene) {
    HVImageScene requested(this, scene);
    HVImageScene inside(this, clipped);
    requested.roundToPixels();
    inside.roundToPixels();
    if (static_cast<const HVScene&>(requested) != static_cast<const HVScene&>(inside)) {
      return HV_STATUS_IMAGE_SCENE_OUT_OF_RANGE;
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVImageStage::read(const HVScene& scene, HVPixelBuffer& buffer) {
  HV_RETURN_IF_ERROR(checkRequest(scene, buffer));
  HV_RETURN_IF_ERROR(readBegin(scene));

  const uint32_t count = getStripCount();
  for (uint32_t i = 0; i < count; ++i) {
    const HVScene strip = getStripScene(i);
    // The strip's first row in the buffer, counted from the scene's top and not the image's: a
    // scene at y 5 puts its strip at y 21 on row 16.
    const double rowValue = std::floor(strip.getY() - readScene_->getY() + 0.5);
    const int32_t width = strip.getPixelWidth();
    const int32_t height = strip.getPixelHeight();
    if (width <= 0 || height <= 0) {
      (void)readEnd();  // cleanup
      return HV_STATUS_IMAGE_SCENE_TOO_LARGE;
    }
    // The request check keeps every strip inside the window; a view that
    // would not fit is refused rather than made.
    if (!(rowValue >= 0.0) ||
        !buffer.windowFits(0, static_cast<uint32_t>(rowValue), static_cast<uint32_t>(width),
                           static_cast<uint32_t>(height))) {
      (void)readEnd();  // cleanup
      return HV_STATUS_IMAGE_INVALID_ARGUMENT;
    }
    HVStatus status = HV_STATUS_SUCCESS;
    // An HVUtilException from making the view or from decoding is turned into its status, so that
    // it goes through the same cleanup as a returned failure.
    try {
      HVPixelBuffer view(buffer, 0, static_cast<uint32_t>(rowValue),
                         static_cast<uint32_t>(width), static_cast<uint32_t>(height));
      status = readStrip(view, strip);
    } catch (const HVUtilException& e) {
      status = e.status;
    }
    // readEnd still runs so that decodeEnd follows the decodeBegin already made; its own result is
    // dropped, so the caller gets the error that stopped the read.
    if (status != HV_STATUS_SUCCESS) {
      (void)readEnd();  // cleanup
      return status;
    }
  }
  return readEnd();
}

HVStatus HVImageStage::fillWithBackground(const HVScene& scene, HVPixelBuffer& buffer) const {
  const HVPixel* background = getBackgroundPixel();
  if (background == nullptr) return HV_STATUS_SUCCESS;
  return fillWithPixel(*background, scene, buffer);
}

HVStatus fillWithPixel(const HVPixel& pixel, const HVScene& scene, HVPixelBuffer& buffer) {
  const HVDataType type = pixel.getDataType();
  if (type < HV_DATATYPE_UINT8 || type > HV_DATATYPE_FLOAT64) {
    return HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE;
  }
  const uint32_t bands = buffer.getNumBands();
  if (pixel.getNumBands() < bands) return HV_STATUS_IMAGE_MISMATCH_BANDS;
  for (uint32_t b = 0; b < bands; ++b) {
    // The fill copies raw bytes, so the sizes have to agree band by band. All bands are compared
    // before the first write, so a mismatch leaves the buffer untouched.
    if (pixel.getSample(b)->getByteSize() != buffer.getSampleSize(b)) {
      return HV_STATUS_IMAGE_MISMATCH_DATATYPE;
    }
  }
  const uint32_t width = clampExtent(scene.getPixelWidth(), buffer.getWidth());
  const uint32_t height = clampExtent(scene.getPixelHeight(), buffer.getHeight());
  if (width == 0 || height == 0) return HV_STATUS_SUCCESS;

  for (uint32_t b = 0; b < bands; ++b) {
    const uint32_t size = buffer.getSampleSize(b);
    const uint8_t* value = pixel.getSampleValuePtr(b);
    const size_t rowBytes = static_cast<size_t>(width) * size;
    // Rows lie a full allocated width apart, since the window may be narrower than the buffer;
    // stepping by rowBytes would then land inside the same row.
    const size_t step = static_cast<size_t>(buffer.getTotalWidth()) * size;
    uint8_t* first = buffer.getWindowPlane(b);
    if (size == 1) {
      std::memset(first, value[0], rowBytes);
    } else {
      for (uint32_t c = 0; c < width; ++c) std::memcpy(first + c * size, value, size);
    }
    uint8_t* row = first + step;
    for (uint32_t r = 1; r < height; ++r, row += step) std::memcpy(row, first, rowBytes);
  }
  return HV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// HVImageSource

HVImageSource::HVImageSource() = default;

HVImageSource::~HVImageSource() = default;

HVStatus HVImageSource::setStripHeight(uint32_t rows) {
  stripHeight_ = rows;
  return HV_STATUS_SUCCESS;
}

uint64_t HVImageSource::getSceneKilobytes(const HVScene& scene) {
  const HVPixel* layout = getPixelProps();
  const double bytesPerPixel = layout != nullptr ? layout->getTotalBytes() : 0.0;
  const double bytes =
      bytesPerPixel * truncatedSize(scene.getHeight()) * truncatedSize(scene.getWidth());
  // Exact while the product stays below 2^53, which covers every real scene;
  // beyond the signed 64-bit range it saturates.
  if (bytes >= HV_TWO_POW_63) return static_cast<uint64_t>(INT64_MAX) / 1024;
  // 3 bytes per pixel at 1000.9 x 1000 give 3,000,000 bytes, and the division drops the remainder:
  // 2929.
  return static_cast<uint64_t>(bytes) / 1024;
}

bool HVImageSource::clipScene(const HVScene& scene, HVScene& out) {
  HVImageScene clipped(this, scene);
  const bool any = clipped.clip();
  out = clipped;
  return any;
}

// ---------------------------------------------------------------------------
// HVImageReader

HVImageReader::HVImageReader(bool useWorldFile) : useWorldFile_(useWorldFile) {}

HVImageReader::~HVImageReader() = default;

HVStatus HVImageReader::applyWorldFile(const HVFileSpec* imageFile, HVStream* worldFileStream,
                                       bool& found) {
  found = false;
  if (!useWorldFile_) return HV_STATUS_SUCCESS;
  // Start from the current georeferencing so that its WKT survives; an image
  // without one (its dimensions not yet set) starts from the default.
  HVGeoCoord geo = getGeoCoord() != nullptr ? *getGeoCoord() : HVGeoCoord();
  // A given stream decides alone: imageFile is then not looked at, and a failure to read the
  // stream is returned without trying the file.
  if (worldFileStream != nullptr) {
    HV_RETURN_IF_ERROR(geo.readWorldFileStream(*worldFileStream));
    found = true;
  } else if (imageFile != nullptr) {
    HV_RETURN_IF_ERROR(geo.readWorldFile(*imageFile, true, found));
  }
  // Set only when a world file was read, because setGeoCoord ends the implicit state and writes
  // metadata records, which need initialize to have made the database.
  if (found) HV_RETURN_IF_ERROR(setGeoCoord(geo));
  return HV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// HVImageFilter

HVImageFilter::HVImageFilter(HVImageStage* input, bool ownsInput) : input_(input) {
  if (ownsInput) ownedInput_.reset(input);
}

HVImageFilter::~HVImageFilter() = default;

HVStatus HVImageFilter::initialize() {
  HV_RETURN_IF_ERROR(HVImage::initialize());
  if (input_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  return HV_STATUS_SUCCESS;
}

HVStatus HVImageFilter::getDimsAtMag(double magnification, uint32_t& width,
                                     uint32_t& height) const {
  if (input_ == nullptr) return HVImage::getDimsAtMag(magnification, width, height);
  // checkRequest reaches this through HVImageScene, so a filter's requests are measured against
  // the input's size, while the magnification range is the filter's own.
  return input_->getDimsAtMag(magnification, width, height);
}

int64_t HVImageFilter::getPhysicalFileSize() {
  if (input_ == nullptr) return -1;
  return input_->getPhysicalFileSize();
}

HVStatus HVImageFilter::scaleCoordToMag(double value, double magnification, double& out) const {
  if (input_ == nullptr) return HVImage::scaleCoordToMag(value, magnification, out);
  return input_->scaleCoordToMag(value, magnification, out);
}

HVStatus HVImageFilter::scaleLengthToMag(double value, double magnification, double& out) const {
  if (input_ == nullptr) return HVImage::scaleLengthToMag(value, magnification, out);
  return input_->scaleLengthToMag(value, magnification, out);
}

uint32_t HVImageFilter::getStripHeight() const {
  if (input_ == nullptr) return HVImageSource::kDefaultStripHeight;
  return input_->getStripHeight();
}

HVStatus HVImageFilter::setStripHeight(uint32_t rows) {
  if (input_ == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  // Changes the input itself, so other users of a shared input see the new height too.
  return input_->setStripHeight(rows);
}

uint64_t HVImageFilter::getSceneKilobytes(const HVScene& scene) {
  if (input_ == nullptr) return 0;
  return input_->getSceneKilobytes(scene);
}

bool HVImageFilter::clipScene(const HVScene& scene, HVScene& out) {
  if (input_ == nullptr) {
    out = scene;
    return false;
  }
  return input_->clipScene(scene, out);
}

HVStatus HVImageFilter::clearMetadata() {
  // The filter's own records go first; a failure here leaves the input's records alone. When the
  // input is a filter too, the call goes on down the chain.
  HV_RETURN_IF_ERROR(HVImageStage::clearMetadata());
  if (input_ == nullptr) return HV_STATUS_SUCCESS;
  return input_->clearMetadata();
}

}  // namespace Halvern
