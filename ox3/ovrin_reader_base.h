// The common base of the readers of the Ovrin formats (the OX3 image reader,
// the OX2 image reader and the tiled reader).
//
// It adds two format queries to the stage's operations, keeps the memory
// model and stream usage for its subclasses, and offers the set-up steps that
// every such reader takes from an image's metadata: dynamic range, colour
// map, background and no-data pixels, the coordinate system, and the final
// write-back of the georeferencing into the metadata.
#pragma once

#include <cstdint>
#include <memory>

#include "image/image_stage.h"
#include "image/metadata.h"
#include "image/pixel.h"
#include "support/status.h"

namespace Halvern {

class HVOvrinImageReader : public HVImageReader {
 public:
  // memoryModel and streamUsage are read by the subclasses (a stream usage
  // of 2 keeps a stream open between reads).
  HVOvrinImageReader(uint32_t memoryModel, uint32_t streamUsage, bool useWorldFile);
  ~HVOvrinImageReader() override;

  // HVImage::initialize: the metadata database.
  HV_MUST_USE HVStatus initialize() override;

  // Resolution levels the reader delivers below full resolution.
  virtual uint32_t getLevelCount() = 0;
  // The four version bytes of the file read.
  virtual void getFileVersion(uint8_t& first, uint8_t& second, uint8_t& third,
                              uint8_t& fourth) = 0;

  uint32_t getMemoryModel() const { return memoryModel_; }
  uint32_t getStreamUsage() const { return streamUsage_; }

  // found is false and 0 returned unless the metadata holds both
  // "IMAGE::DYNAMIC_RANGE_WINDOW" and "IMAGE::DYNAMIC_RANGE_LEVEL"; then the
  // range from the metadata (its failure returned with found false).
  // minimum and maximum are left untouched unless found.
  HV_MUST_USE HVStatus readDynamicRange(bool& found, double& minimum, double& maximum);
  // A new colour map from "IMAGE::INPUT_LUT" (null without one).
  // HV_STATUS_READER_UNSUPPORTED_DATATYPE for values other than uint8,
  // uint16 and float32, other than two dimensions, a band count other than 1
  // or 3, or fewer values than the dimensions ask for.
  HV_MUST_USE HVStatus readColorMap(HVMetadataDatabase& metadata, std::unique_ptr<HVPixelLookupTable>& map);
  // New background and no-data pixels of the layout from the metadata, each
  // null when the metadata has none; other failures are returned.
  HV_MUST_USE HVStatus readDataValues(HVMetadataDatabase& metadata, const HVPixel& layout,
                          std::unique_ptr<HVPixel>& background, std::unique_ptr<HVPixel>& noData);
  // The georeferencing of the metadata becomes the image's, with WKT derived
  // from other georeferencing metadata when it has none; nothing changes
  // when the metadata holds no georeferencing.
  HV_MUST_USE HVStatus readCoordinateSystem();
  // Writes the image's georeferencing into its metadata (0 without one).
  HV_MUST_USE HVStatus writeGeoToMetadata();

 private:
  uint32_t memoryModel_;
  uint32_t streamUsage_;
};

// WKT derived from the GeoTIFF, GEO or IMG keys of the metadata, tried in
// that order; false (and no text) when none yields one. The reader does not
// report why a derivation failed (without GDAL_DATA none can succeed).
bool deriveWKTFromMetadata(HVMetadataDatabase& metadata, std::unique_ptr<char[]>& wkt);

}  // namespace Halvern
