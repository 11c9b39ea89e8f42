// HVImage: the base of every image (readers, decoding stages, filters).
//
// It holds what describes an image whatever its pixels come from: size,
// pixel layout, special pixels, magnification range, georeferencing,
// metadata database, colour map and source name. The property setters also
// write the matching metadata record (remove, then add: the replaced record
// stands last), so that the metadata always describes the image.
//
// Life: construct (nothing allocated), initialize() (the metadata database
// exists from here on; every setter that writes metadata needs it and answers
// HV_STATUS_IMAGE_INTERNAL_ERROR before it), set the properties, read.
// The image owns copies of everything set on it; the getters hand out the
// image's own objects (borrowed, valid until the property is set again).
#pragma once

#include <cstdint>
#include <memory>

#include "image/geo_coord.h"
#include "image/metadata.h"
#include "image/pixel.h"
#include "support/status.h"

namespace Halvern {

class HVImage {
 public:
  // Size 0 x 0, no objects, magnifications 1.0 to 1.0, property flag true,
  // geo implicit false.
  HVImage();
  virtual ~HVImage();
  HVImage(const HVImage&) = delete;
  HVImage& operator=(const HVImage&) = delete;

  // Makes the empty metadata database (kept when it already exists);
  // HV_STATUS_NO_MEMORY when it cannot.
  HV_MUST_USE virtual HVStatus initialize();
  // The size at a magnification: floor(s + 0.5) of scaleLengthToMag of the
  // width and of the height; a failing scale is returned at once.
  HV_MUST_USE virtual HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const;
  // The size at a magnification that keeps every sample: the scaled width
  // and height rounded up, as the 5/3 low band of an OX3 image holds
  // ceil(W / 2^n) samples. The stages that show OX3 images (the mosaic, its
  // embed and resample filters, the tiled reader) answer their sizes so.
  HV_MUST_USE HVStatus getCoveringDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const;
  // Bytes of the file or files behind the image; -1 when unknown.
  virtual int64_t getPhysicalFileSize() = 0;
  // value * magnification. Readers of wavelet files replace both with shifts
  // by the resolution level (coordinates rounded down, lengths up).
  HV_MUST_USE virtual HVStatus scaleCoordToMag(double value, double magnification, double& out) const;
  HV_MUST_USE virtual HVStatus scaleLengthToMag(double value, double magnification, double& out) const;

  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }
  // Null until set.
  const HVPixel* getPixelProps() const { return pixelProps_.get(); }
  const HVPixel* getBackgroundPixel() const { return backgroundPixel_.get(); }
  const HVPixel* getNoDataPixel() const { return noDataPixel_.get(); }
  const HVPixel* getMinPixel() const { return minPixel_.get(); }
  const HVPixel* getMaxPixel() const { return maxPixel_.get(); }
  double getMinMag() const { return minMag_; }
  double getMaxMag() const { return maxMag_; }
  // Null before the dimensions or a georeferencing are set.
  const HVGeoCoord* getGeoCoord() const { return geoCoord_.get(); }
  // Null before initialize().
  HVMetadataDatabase* getMetadata() { return metadata_.get(); }
  const HVMetadataDatabase* getMetadata() const { return metadata_.get(); }
  const HVPixelLookupTable* getColorMap() const { return colorMap_.get(); }
  const char* getSourceName() const { return sourceName_.get(); }
  bool isGeoImplicit() const { return geoImplicit_; }
  bool getPropertyFlag() const { return propertyFlag_; }
  // The pixel properties' colour space (unknown without them).
  HVColorSpace getPixelColorSpace() const;
  // The pixel properties' common data type (0 when the bands differ or
  // without them).
  HVDataType getDataType() const;

  // A copy of the layout; resets the minimum and maximum pixels; writes
  // "IMAGE::COLOR_SCHEME" and "IMAGE::DATA_TYPE" (a colour space or data type
  // without a stored code leaves that record as it was).
  HV_MUST_USE HVStatus setPixelProps(const HVPixel& pixel);
  // Writes "IMAGE::WIDTH" and "IMAGE::HEIGHT". Without georeferencing, gives
  // the implicit one: origin (0, height - 1), resolutions 1 and -1, marked
  // implicit.
  HV_MUST_USE HVStatus setDimensions(uint32_t width, uint32_t height);
  // Null clears the property and leaves an earlier record. Otherwise a copy
  // is kept and "IMAGE::DEFAULT_DATA_VALUE" (or "IMAGE::NO_DATA_VALUE" for a
  // uint8 pixel) written; a failing record is returned, the copy kept.
  HV_MUST_USE HVStatus setBackgroundPixel(const HVPixel* pixel);
  // As setBackgroundPixel, under "IMAGE::TRANSPARENT_DATA_VALUE".
  HV_MUST_USE HVStatus setNoDataPixel(const HVPixel* pixel);
  // As setBackgroundPixel, under "IMAGE::INPUT_LUT"; a table that is not
  // uint8 with three bands is kept but answers HV_STATUS_IMAGE_INVALID_ARGUMENT.
  HV_MUST_USE HVStatus setColorMap(const HVPixelLookupTable* colorMap);
  // A copy; no longer implicit; writes the georeferencing records.
  HV_MUST_USE HVStatus setGeoCoord(const HVGeoCoord& geoCoord);
  // These write no metadata.
  HV_MUST_USE HVStatus setMinMaxPixels(const HVPixel& minimum, const HVPixel& maximum);
  HV_MUST_USE HVStatus setMagRange(double minimum, double maximum);
  // Null clears it.
  HV_MUST_USE HVStatus setSourceName(const char* name);
  HV_MUST_USE HVStatus setPropertyFlag(bool flag);

  // Minimum and maximum pixels become the pixel properties set to their data
  // type's minimum and maximum (none without pixel properties).
  void resetMinMaxPixels();
  // Takes over every property of `other`, then replaces this image's
  // metadata by a deep copy of the other's, and its property flag. Stops at
  // the first failure.
  HV_MUST_USE HVStatus copyPropertiesFrom(const HVImage& other);
  // A new pixel (the caller's) for areas without data: the background pixel,
  // or the pixel properties at their maximum for CMYK and their minimum
  // otherwise; null without pixel properties.
  std::unique_ptr<HVPixel> makeFillPixel() const;
  // The precision of samples of type `type`: "IMAGE::BITS_PER_SAMPLE" unless
  // float32; else the binary digits of window - 1 when the dynamic-range
  // window and level are present (a window that is not a scalar gives
  // HV_STATUS_IMAGE_METADATA_READ_ERROR); else 8 x the type's byte size.
  HV_MUST_USE HVStatus getBitsPerSample(HVDataType type, uint8_t& bits) const;

 private:
  HV_MUST_USE HVStatus requireMetadata() const;

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::unique_ptr<HVPixel> pixelProps_;
  std::unique_ptr<HVPixel> backgroundPixel_;
  std::unique_ptr<HVPixel> noDataPixel_;
  std::unique_ptr<HVPixel> minPixel_;
  std::unique_ptr<HVPixel> maxPixel_;
  double minMag_ = 1.0;
  double maxMag_ = 1.0;
  std::unique_ptr<HVGeoCoord> geoCoord_;
  std::unique_ptr<HVMetadataDatabase> metadata_;
  std::unique_ptr<HVPixelLookupTable> colorMap_;
  std::unique_ptr<char[]> sourceName_;
  bool propertyFlag_ = true;
  bool geoImplicit_ = false;
};

// minimum = level - (window - 1) / 2, maximum = minimum + window - 1.
void windowLevelToRange(double window, double level, double& minimum, double& maximum);

// The library version: 6, 0, 1, 1166 and the branch "HEAD".
void getSDKVersion(uint32_t& major, uint32_t& minor, uint32_t& revision, uint32_t& build,
                   const char*& branch);

// The same as magToNearestLevel.
int32_t magToNearestLevelCopy(double magnification);

}  // namespace Halvern
