/*
 * Turns entries of an image's metadata database into reader properties. The read steps share one
 * convention: absent metadata is success with an empty result, while metadata that is present but
 * unusable gives an error status. Dynamic range, colour map and data pixels go back through out
 * parameters, whereas the coordinate steps work on the reader's own georeferencing. The database
 * comes from initialize, so that must run first, and writeGeoToMetadata belongs after the last
 * change to the georeferencing.
 */
#include "ox3/ovrin_reader_base.h"

#include <new>

#include "image/geo_coord.h"
#include "image/metadata_access.h"
#include "image/wkt.h"
#include "support/exception.h"

namespace Halvern {

namespace {

// The sample type of a colour-map record's value type; none for others.
HVDataType colorMapSampleType(HVMetadataDataType type) {
  switch (type) {
    case HV_METADATA_TYPE_UINT8:
      return HV_DATATYPE_UINT8;
    case HV_METADATA_TYPE_UINT16:
      return HV_DATATYPE_UINT16;
    case HV_METADATA_TYPE_FLOAT32:
      return HV_DATATYPE_FLOAT32;
    // readColorMap refuses the record on this value. Its data is passed on as an untyped pointer,
    // so the type returned here must match the stored values exactly.
    default:
      return HV_DATATYPE_NONE;
  }
}

constexpr uint16_t kColorMapGreyBands = 1;
constexpr uint16_t kColorMapRGBBands = 3;
constexpr uint32_t kColorMapDims = 2;

}  // namespace

bool deriveWKTFromMetadata(HVMetadataDatabase& metadata, std::unique_ptr<char[]>& wkt) {
  // Cleared first, because yields judges by the text alone and would take a caller's old text for
  // a result.
  wkt.reset();
  // Each road is tried when its keys are there; a road that fails simply
  // yields no text, and its status is not looked at.
  const auto yields = [&wkt](HVStatus status) {
    (void)status;
    if (wkt != nullptr && wkt[0] != '\0') return true;
    // An empty string counts as a failure and is dropped, so the next road starts from null and a
    // false return leaves no text.
    wkt.reset();
    return false;
  };
  // The argument of yields runs first and fills wkt, which yields then inspects. GeoTIFF keys that
  // give no text fall through to the GEO keys, then to the IMG keys.
  if (hasGeoTIFFMetadata(metadata) && yields(wktFromGeoTIFFMetadata(metadata, wkt))) return true;
  if (hasGeoProjectionMetadata(metadata) && yields(wktFromGeoMetadata(metadata, wkt))) return true;
  if (hasImgProjectionMetadata(metadata) && yields(wktFromImgMetadata(metadata, wkt))) return true;
  return false;
}

HVOvrinImageReader::HVOvrinImageReader(uint32_t memoryModel, uint32_t streamUsage,
                                       bool useWorldFile)
    : HVImageReader(useWorldFile), memoryModel_(memoryModel), streamUsage_(streamUsage) {}

HVOvrinImageReader::~HVOvrinImageReader() = default;

HVStatus HVOvrinImageReader::initialize() { return HVImage::initialize(); }

HVStatus HVOvrinImageReader::readDynamicRange(bool& found, double& minimum, double& maximum) {
  found = false;
  HVMetadataDatabase* metadata = getMetadata();
  if (metadata == nullptr || !metadata->contains(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW) ||
      !metadata->contains(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL)) {
    return HV_STATUS_SUCCESS;
  }
  // Read into locals, so that a failing accessor cannot disturb the caller's values; initImage
  // passes in its default range and relies on this.
  double low = 0.0;
  double high = 0.0;
  HV_RETURN_IF_ERROR(HVMetadataAccessor(metadata).getDynamicRange(low, high));
  minimum = low;
  maximum = high;
  found = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinImageReader::readColorMap(HVMetadataDatabase& metadata,
                                          std::unique_ptr<HVPixelLookupTable>& map) {
  map.reset();
  if (!metadata.contains(HV_TAG_IMAGE_INPUT_LUT)) return HV_STATUS_SUCCESS;
  const HVMetadataRecord* record = nullptr;
  HV_RETURN_IF_ERROR(metadata.get(HV_TAG_IMAGE_INPUT_LUT, record));
  if (record == nullptr) return HV_STATUS_METADATA_TAG_NOT_FOUND;

  const HVDataType type = colorMapSampleType(record->getDataType());
  if (type == HV_DATATYPE_NONE) return HV_STATUS_READER_UNSUPPORTED_DATATYPE;
  uint32_t dimCount = 0;
  const uint32_t* dims = nullptr;
  const void* values = record->getArrayData(dimCount, dims);
  if (dimCount != kColorMapDims || dims == nullptr || values == nullptr) {
    return HV_STATUS_READER_UNSUPPORTED_DATATYPE;
  }
  const uint16_t bands = static_cast<uint16_t>(dims[0]);
  const uint32_t entries = dims[1];
  if (bands != kColorMapGreyBands && bands != kColorMapRGBBands) {
    return HV_STATUS_READER_UNSUPPORTED_DATATYPE;
  }
  // The table reads bands x entries values, band after band; the record
  // must hold them.
  if (uint64_t{bands} * entries > record->getValueCount()) {
    // The product is formed in 64 bits, so a huge entry count cannot wrap past the test. Three
    // bands of 256 entries need 768 values: a record of 700 is refused, one of 800 is accepted.
    return HV_STATUS_READER_UNSUPPORTED_DATATYPE;
  }
  // The colour space is RGB for one band too; the band count alone tells a grey map from a colour
  // one.
  const HVPixel layout(HV_COLORSPACE_RGB, bands, type);
  try {
    std::unique_ptr<HVPixelLookupTable> table(new HVPixelLookupTable(layout, entries));
    // The record holds its values band after band, as the table does.
    table->setEntries(values);
    // Handed over last, so map stays null when the constructor or setEntries throws.
    map = std::move(table);
  } catch (const HVUtilException& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinImageReader::readDataValues(HVMetadataDatabase& metadata, const HVPixel& layout,
                                            std::unique_ptr<HVPixel>& background,
                                            std::unique_ptr<HVPixel>& noData) {
  background.reset();
  noData.reset();
  const HVMetadataAccessor accessor(&metadata);

  std::unique_ptr<HVPixel> pixel(new (std::nothrow) HVPixel(layout));
  if (pixel == nullptr) return HV_STATUS_NO_MEMORY;
  pixel->setAllToMinimum();
  HVStatus status = accessor.getBackgroundPixel(*pixel);
  if (status == HV_STATUS_SUCCESS) {
    // The move leaves pixel empty. A missing tag is no error and leaves background null.
    background = std::move(pixel);
  } else if (status != HV_STATUS_METADATA_TAG_NOT_FOUND) {
    return status;
  }

  // A fresh pixel in either case, so nothing read for the background can show up in the no-data
  // pixel.
  pixel.reset(new (std::nothrow) HVPixel(layout));
  if (pixel == nullptr) return HV_STATUS_NO_MEMORY;
  pixel->setAllToMinimum();
  status = accessor.getNoDataPixel(*pixel);
  if (status == HV_STATUS_SUCCESS) {
    noData = std::move(pixel);
  } else if (status != HV_STATUS_METADATA_TAG_NOT_FOUND) {
    // The background may already be set here, so a caller must go by the status and not by the
    // pointers.
    return status;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinImageReader::readCoordinateSystem() {
  HVMetadataDatabase* metadata = getMetadata();
  if (metadata == nullptr) return HV_STATUS_IMAGE_INTERNAL_ERROR;
  // The work is done on a copy; the image's georeferencing changes only through setGeoCoord at the
  // end.
  HVGeoCoord geo = getGeoCoord() != nullptr ? *getGeoCoord() : HVGeoCoord();
  bool found = false;
  HV_RETURN_IF_ERROR(geo.readFromMetadata(*metadata, found));
  if (!found) return HV_STATUS_SUCCESS;
  if (geo.getWKT() == nullptr) {
    std::unique_ptr<char[]> wkt;
    // A failed derivation is not an error: the georeferencing is then stored without WKT.
    if (deriveWKTFromMetadata(*metadata, wkt) && wkt != nullptr) {
      try {
        geo.setWKT(wkt.get());
      } catch (const HVUtilException& e) {
        return e.status;
      }
    }
  }
  return setGeoCoord(geo);
}

HVStatus HVOvrinImageReader::writeGeoToMetadata() {
  const HVGeoCoord* geo = getGeoCoord();
  HVMetadataDatabase* metadata = getMetadata();
  // Tested before the database, so an image without georeferencing succeeds even when it has no
  // metadata.
  if (geo == nullptr) return HV_STATUS_SUCCESS;
  if (metadata == nullptr) return HV_STATUS_IMAGE_INTERNAL_ERROR;
  return geo->writeToMetadata(*metadata);
}

}  // namespace Halvern
