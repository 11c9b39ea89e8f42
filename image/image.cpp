/*
 * Holds what an image carries besides its pixel data: size, pixel layout, special pixels, color
 * map, georeferencing and metadata records. Most setters put an owned copy of the argument in a
 * member and then mirror it into the metadata database, so initialize has to create that database
 * before they are called. The member changes before the record is written, so a failed record
 * write leaves the new member in place. copyPropertiesFrom runs the same setters and then swaps in
 * a copy of the other image's database, while the size and bit-depth queries derive their answers
 * from members and records.
 */
#include "image/image.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "image/metadata_access.h"
#include "support/exception.h"
#include "support/level.h"

namespace Halvern {

namespace {

constexpr uint32_t kSdkMajor = 6;
constexpr uint32_t kSdkMinor = 0;
constexpr uint32_t kSdkRevision = 1;
constexpr uint32_t kSdkBuild = 1166;
constexpr const char* kSdkBranch = "HEAD";

// A new T from the arguments into `out`; HV_STATUS_NO_MEMORY when it cannot
// be had (out unchanged).
template <typename T, typename... Args>
HV_MUST_USE HVStatus makeOwned(std::unique_ptr<T>& out, Args&&... args) {
  try {
    // The new object is complete before the old one is released, so an argument may refer to the
    // object that `out` owns now.
    out = std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  } catch (const HVUtilException& e) {
    // Copying a member type can throw its own status, as HVGeoCoord does when its WKT cannot be
    // allocated.
    return e.status;
  }
  return HV_STATUS_SUCCESS;
}

// A copy of `source` into `out`, or none for a null source.
template <typename T>
HV_MUST_USE HVStatus copyOptional(std::unique_ptr<T>& out, const T* source) {
  if (source == nullptr) {
    out.reset();
    return HV_STATUS_SUCCESS;
  }
  return makeOwned(out, *source);
}

// The binary digits of window - 1 for a window given as a real number:
// 0 for windows below 2 (and NaN), at most 64.
uint8_t bitsOfWindow(double window) {
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(window >= 2.0)) return 0;
  // From 2^64 on, the cast below would be undefined.
  if (window >= 18446744073709551616.0) return 64;
  const auto w = static_cast<uint64_t>(window);
  // The fraction is dropped first, then the largest value of a range starting at 0 is measured: a
  // window of 4096 gives 4095 and 12 bits, 4097 gives 4096 and 13 bits.
  return static_cast<uint8_t>(std::bit_width(w - 1));
}

// The image's sides scaled to the magnification by its scaleLengthToMag and
// rounded by `round` into width and height (0 x 0 on failure); a size beyond
// the 32-bit range (a wild magnification) saturates rather than wrapping,
// NaN and negatives give 0.
template <typename Round>
HV_MUST_USE HVStatus scaledDims(const HVImage& image, double magnification, Round round, uint32_t& width,
                    uint32_t& height) {
  // Cleared first because the early returns below leave the outputs as they are.
  width = 0;
  height = 0;
  double w = 0.0;
  double h = 0.0;
  HV_RETURN_IF_ERROR(
      image.scaleLengthToMag(static_cast<double>(image.getWidth()), magnification, w));
  HV_RETURN_IF_ERROR(
      image.scaleLengthToMag(static_cast<double>(image.getHeight()), magnification, h));
  const auto toSize = [&round](double v) -> uint32_t {
    const double r = round(v);
    // Catches NaN as well as negatives; converting either to an unsigned integer could be
    // undefined.
    if (!(r >= 0.0)) return 0;
    if (r >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(r);
  };
  width = toSize(w);
  height = toSize(h);
  return HV_STATUS_SUCCESS;
}

// Whether a status from the code-mapping setters means "no code", which the
// pixel-property setter passes over.
bool isNoCode(HVStatus s) { return s == HV_STATUS_IMAGE_INVALID_ARGUMENT; }

}  // namespace

HVImage::HVImage() = default;

HVImage::~HVImage() = default;

HVStatus HVImage::initialize() {
  // A repeated call keeps the database and its records.
  if (metadata_ != nullptr) return HV_STATUS_SUCCESS;
  return makeOwned(metadata_) == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : HV_STATUS_NO_MEMORY;
}

// A side of 101 at 0.5 scales to 50.5 and gives 51. A side of 3 at 0.1 gives 0, so a small image
// can vanish here where getCoveringDimsAtMag still answers 1.
HVStatus HVImage::getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const {
  // Rounded half up.
  return scaledDims(*this, magnification, [](double v) { return std::floor(v + 0.5); }, width,
                    height);
}

HVStatus HVImage::getCoveringDimsAtMag(double magnification, uint32_t& width,
                                      uint32_t& height) const {
  // Rounded up; a scaled size a rounding error above a whole number (such
  // as 30 x 0.1) stays that number.
  return scaledDims(
      *this, magnification,
      [](double v) { return std::ceil(v - 1e-9 * std::max(1.0, std::fabs(v))); }, width, height);
}

HVStatus HVImage::scaleCoordToMag(double value, double magnification, double& out) const {
  out = value * magnification;
  return HV_STATUS_SUCCESS;
}

// Negative, NaN and huge results pass through unchanged; scaledDims does the clamping.
HVStatus HVImage::scaleLengthToMag(double value, double magnification, double& out) const {
  out = value * magnification;
  return HV_STATUS_SUCCESS;
}

HVColorSpace HVImage::getPixelColorSpace() const {
  return pixelProps_ != nullptr ? pixelProps_->getColorSpace() : HV_COLORSPACE_UNKNOWN;
}

HVDataType HVImage::getDataType() const {
  return pixelProps_ != nullptr ? pixelProps_->getDataType() : HV_DATATYPE_NONE;
}

// Called first by the setters that write records, so that a missing initialize becomes an error
// status before any member changes.
HVStatus HVImage::requireMetadata() const {
  return metadata_ != nullptr ? HV_STATUS_SUCCESS : HV_STATUS_IMAGE_INTERNAL_ERROR;
}

HVStatus HVImage::setPixelProps(const HVPixel& pixel) {
  HV_RETURN_IF_ERROR(requireMetadata());
  std::unique_ptr<HVPixel> copy;
  HV_RETURN_IF_ERROR(makeOwned(copy, pixel));
  pixelProps_ = std::move(copy);
  // Discards a range given earlier to setMinMaxPixels, which therefore has to be called after this
  // method. An allocation failure in here arrives as an exception, not as a status.
  resetMinMaxPixels();

  HVMetadataAccessor access(metadata_.get());
  const HVStatus scheme = access.setColorScheme(pixelProps_->getColorSpace());
  // A color space without a code is no failure: the data type below still has to be recorded.
  if (scheme != HV_STATUS_SUCCESS && !isNoCode(scheme)) return scheme;
  const HVStatus type = access.setDataType(pixelProps_->getDataType());
  if (type != HV_STATUS_SUCCESS && !isNoCode(type)) return type;
  return HV_STATUS_SUCCESS;
}

HVStatus HVImage::setDimensions(uint32_t width, uint32_t height) {
  HV_RETURN_IF_ERROR(requireMetadata());
  width_ = width;
  height_ = height;
  // Fills in only a missing georeferencing. With a height of 100 the y origin is 99, so row 99
  // lands at 99 - 99 = 0.
  if (geoCoord_ == nullptr) {
    // The lower-left pixel at world (0, 0), y pointing up.
    HV_RETURN_IF_ERROR(makeOwned(geoCoord_, 0.0, static_cast<double>(height) - 1.0, 1.0, -1.0,
                                 0.0, 0.0, nullptr));
    // Marks the georeferencing as a default, which is not written to the database; setGeoCoord
    // clears the mark.
    geoImplicit_ = true;
  }
  HVMetadataAccessor access(metadata_.get());
  HV_RETURN_IF_ERROR(access.setWidth(width));
  return access.setHeight(height);
}

HVStatus HVImage::setBackgroundPixel(const HVPixel* pixel) {
  HV_RETURN_IF_ERROR(requireMetadata());
  HV_RETURN_IF_ERROR(copyOptional(backgroundPixel_, pixel));
  // With null only the member is cleared and no record is written; setNoDataPixel and setColorMap
  // do the same.
  if (pixel == nullptr) return HV_STATUS_SUCCESS;
  return HVMetadataAccessor(metadata_.get()).setBackgroundPixel(*backgroundPixel_);
}

HVStatus HVImage::setNoDataPixel(const HVPixel* pixel) {
  HV_RETURN_IF_ERROR(requireMetadata());
  HV_RETURN_IF_ERROR(copyOptional(noDataPixel_, pixel));
  if (pixel == nullptr) return HV_STATUS_SUCCESS;
  return HVMetadataAccessor(metadata_.get()).setNoDataPixel(*noDataPixel_);
}

HVStatus HVImage::setColorMap(const HVPixelLookupTable* colorMap) {
  HV_RETURN_IF_ERROR(requireMetadata());
  HV_RETURN_IF_ERROR(copyOptional(colorMap_, colorMap));
  if (colorMap == nullptr) return HV_STATUS_SUCCESS;
  return HVMetadataAccessor(metadata_.get()).setColorMap(*colorMap_);
}

HVStatus HVImage::setGeoCoord(const HVGeoCoord& geoCoord) {
  HV_RETURN_IF_ERROR(requireMetadata());
  std::unique_ptr<HVGeoCoord> copy;
  // Copied before the old object goes, so the image's own georeferencing can be passed in.
  HV_RETURN_IF_ERROR(makeOwned(copy, geoCoord));
  geoCoord_ = std::move(copy);
  geoImplicit_ = false;
  return geoCoord_->writeToMetadata(*metadata_);
}

HVStatus HVImage::setMinMaxPixels(const HVPixel& minimum, const HVPixel& maximum) {
  std::unique_ptr<HVPixel> minCopy;
  std::unique_ptr<HVPixel> maxCopy;
  HV_RETURN_IF_ERROR(makeOwned(minCopy, minimum));
  HV_RETURN_IF_ERROR(makeOwned(maxCopy, maximum));
  // Both copies exist by now, so the two limits change together or not at all. No record is
  // written for them.
  minPixel_ = std::move(minCopy);
  maxPixel_ = std::move(maxCopy);
  return HV_STATUS_SUCCESS;
}

HVStatus HVImage::setMagRange(double minimum, double maximum) {
  minMag_ = minimum;
  maxMag_ = maximum;
  return HV_STATUS_SUCCESS;
}

HVStatus HVImage::setSourceName(const char* name) {
  if (name == nullptr) {
    sourceName_.reset();
    return HV_STATUS_SUCCESS;
  }
  // Counts the terminating NUL, which the memcpy below copies too.
  const size_t n = std::strlen(name) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[n]);
  if (!copy) return HV_STATUS_NO_MEMORY;
  std::memcpy(copy.get(), name, n);
  sourceName_ = std::move(copy);
  return HV_STATUS_SUCCESS;
}

HVStatus HVImage::setPropertyFlag(bool flag) {
  propertyFlag_ = flag;
  return HV_STATUS_SUCCESS;
}

void HVImage::resetMinMaxPixels() {
  if (pixelProps_ == nullptr) {
    minPixel_.reset();
    maxPixel_.reset();
    return;
  }
  std::unique_ptr<HVPixel> minimum;
  std::unique_ptr<HVPixel> maximum;
  // Both limits start as copies of the pixel properties to get the same layout; the members stay
  // untouched until both are ready.
  if (makeOwned(minimum, *pixelProps_) != HV_STATUS_SUCCESS ||
      makeOwned(maximum, *pixelProps_) != HV_STATUS_SUCCESS) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  minimum->setAllToMinimum();
  maximum->setAllToMaximum();
  minPixel_ = std::move(minimum);
  maxPixel_ = std::move(maximum);
}

// The order of the steps matters, because some setters overwrite what others set. A failure part
// way leaves the properties copied so far in place.
HVStatus HVImage::copyPropertiesFrom(const HVImage& other) {
  if (&other == this) return HV_STATUS_SUCCESS;
  HV_RETURN_IF_ERROR(requireMetadata());

  if (other.pixelProps_ != nullptr) {
    HV_RETURN_IF_ERROR(setPixelProps(*other.pixelProps_));
  } else {
    pixelProps_.reset();
  }
  HV_RETURN_IF_ERROR(setDimensions(other.width_, other.height_));
  HV_RETURN_IF_ERROR(setBackgroundPixel(other.backgroundPixel_.get()));
  HV_RETURN_IF_ERROR(setNoDataPixel(other.noDataPixel_.get()));
  HV_RETURN_IF_ERROR(setColorMap(other.colorMap_.get()));
  // Has to follow setPixelProps, which resets both limits to the extremes of the data type.
  HV_RETURN_IF_ERROR(copyOptional(minPixel_, other.minPixel_.get()));
  HV_RETURN_IF_ERROR(copyOptional(maxPixel_, other.maxPixel_.get()));
  HV_RETURN_IF_ERROR(setMagRange(other.minMag_, other.maxMag_));
  if (other.geoCoord_ != nullptr) {
    HV_RETURN_IF_ERROR(setGeoCoord(*other.geoCoord_));
  } else {
    // setDimensions may just have made a default georeferencing, which the other image does not
    // have.
    geoCoord_.reset();
  }
  // setGeoCoord has cleared the flag, so a default copied from the other image is marked as one
  // again here.
  geoImplicit_ = other.geoImplicit_;
  HV_RETURN_IF_ERROR(setSourceName(other.sourceName_.get()));

  // The other's records replace whatever the setters wrote.
  std::unique_ptr<HVMetadataDatabase> metadata;
  if (other.metadata_ != nullptr) {
    HV_RETURN_IF_ERROR(makeOwned(metadata, *other.metadata_));
  } else {
    // An empty database instead of none keeps this image initialized.
    HV_RETURN_IF_ERROR(makeOwned(metadata));
  }
  metadata_ = std::move(metadata);
  propertyFlag_ = other.propertyFlag_;
  return HV_STATUS_SUCCESS;
}

// The caller owns the result, which is null when there is neither a background pixel nor pixel
// properties. Allocation failures are thrown.
std::unique_ptr<HVPixel> HVImage::makeFillPixel() const {
  if (backgroundPixel_ != nullptr) return std::make_unique<HVPixel>(*backgroundPixel_);
  if (pixelProps_ == nullptr) return nullptr;
  auto fill = std::make_unique<HVPixel>(*pixelProps_);
  // CMYK samples count ink, so their maximum is dark, as the minimum is in a color space such as
  // RGB.
  if (fill->getColorSpace() == HV_COLORSPACE_CMYK) {
    fill->setAllToMaximum();
  } else {
    fill->setAllToMinimum();
  }
  return fill;
}

// Tries the stored bit count, then the dynamic range window, then the size of the data type;
// `bits` is 0 after a failure.
HVStatus HVImage::getBitsPerSample(HVDataType type, uint8_t& bits) const {
  bits = 0;
  const HVMetadataDatabase* metadata = metadata_.get();
  if (metadata != nullptr) {
    HVConstMetadataAccessor access(metadata);
    // Float samples skip the stored count but can still take their bits from the window below.
    if (type != HV_DATATYPE_FLOAT32 && metadata->contains(HV_TAG_IMAGE_BITS_PER_SAMPLE)) {
      uint16_t stored = 0;
      HV_RETURN_IF_ERROR(access.getBitsPerSample(stored));
      bits = static_cast<uint8_t>(stored & 0xFF);
      return HV_STATUS_SUCCESS;
    }
    // Both records must be present, although only the window enters the result.
    if (metadata->contains(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW) &&
        metadata->contains(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL)) {
      const HVMetadataRecord* record = nullptr;
      HV_RETURN_IF_ERROR(metadata->get(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, record));
      if (record == nullptr || !record->isScalar()) return HV_STATUS_IMAGE_METADATA_READ_ERROR;
      double window = 0.0;
      HV_RETURN_IF_ERROR(access.getFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, window));
      bits = bitsOfWindow(window);
      return HV_STATUS_SUCCESS;
    }
  }
  // Nothing recorded narrows the range, so the full storage size counts: a two-byte type gives 16.
  bits = static_cast<uint8_t>(8 * dataTypeByteSize(type));
  return HV_STATUS_SUCCESS;
}

// Both ends belong to the range, so they lie window - 1 apart: window 256 at level 127.5 gives 0
// to 255, and window 1 gives the level twice.
void windowLevelToRange(double window, double level, double& minimum, double& maximum) {
  minimum = level - (window - 1.0) / 2.0;
  maximum = minimum + window - 1.0;
}

// `branch` is set to a string literal, which the caller must not free.
void getSDKVersion(uint32_t& major, uint32_t& minor, uint32_t& revision, uint32_t& build,
                   const char*& branch) {
  major = kSdkMajor;
  minor = kSdkMinor;
  revision = kSdkRevision;
  build = kSdkBuild;
  branch = kSdkBranch;
}

int32_t magToNearestLevelCopy(double magnification) { return magToNearestLevel(magnification); }

}  // namespace Halvern
