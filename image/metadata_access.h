// Typed reading and writing of single properties of a metadata database, and
// the areas of interest.
//
// Setting a property replaces its record: the new record is made, the old one
// (if any) removed, the new one added, so it stands last in the order. The
// status is that of the add. Reading finds the record
// (HV_STATUS_METADATA_TAG_NOT_FOUND when absent) and checks its data type
// (HV_STATUS_IMAGE_DATATYPE_MISMATCH); a record of the right type but the
// wrong shape (a scalar getter on a non-scalar, too few values) gives
// HV_STATUS_METADATA_BAD_FORMAT. Nothing is ever read beyond a record's
// values. Text and array results are borrowed from the database and stay
// valid until the record is replaced or removed.
//
// Area of interest n is the group of records under the keys
// "IMAGE::AOI::<n>::..." (REGION::X, REGION::Y, METHOD, MAGNIFICATION,
// WEIGHT, NAME, COMMENT, URL). Areas are numbered from 0 without gaps; every
// walk over them stops at the first index that cannot be read.
#pragma once

#include <cstdint>

#include "image/metadata.h"
#include "image/pixel.h"
#include "image/scene.h"
#include "support/status.h"

namespace Halvern {

// Area-of-interest methods; a stored method text other than these reads -1.
constexpr int32_t HV_AOI_METHOD_UNKNOWN = -1;
constexpr int32_t HV_AOI_METHOD_WEIGHT = 0;
constexpr int32_t HV_AOI_METHOD_SHIFT_INNER = 1;
constexpr int32_t HV_AOI_METHOD_SHIFT_OUTER = 2;

// Typed reading of a database that it cannot change: the getters below. A
// null database answers HV_STATUS_IMAGE_INVALID_ARGUMENT.
class HVConstMetadataAccessor {
 public:
  // Reads the borrowed database, which must outlive the accessor.
  explicit HVConstMetadataAccessor(const HVMetadataDatabase* database) : database_(database) {}

  const HVMetadataDatabase* getDatabase() const { return database_; }

  // ---- Generic forms (ByKey: by key string; otherwise by tag number) ----

  // Record type uint16, scalar.
  HV_MUST_USE HVStatus getUint16(int32_t tag, uint16_t& value) const;
  HV_MUST_USE HVStatus getUint16ByKey(const char* key, uint16_t& value) const;
  // Record type uint32, scalar.
  HV_MUST_USE HVStatus getUint32(int32_t tag, uint32_t& value) const;
  // Record type float64, scalar.
  HV_MUST_USE HVStatus getFloat64(int32_t tag, double& value) const;
  HV_MUST_USE HVStatus getFloat64ByKey(const char* key, double& value) const;
  // Record type float64, vector of count values.
  HV_MUST_USE HVStatus getFloat64Array(int32_t tag, const double*& values, uint32_t& count) const;
  HV_MUST_USE HVStatus getFloat64ArrayByKey(const char* key, const double*& values,
                                uint32_t& count) const;
  // Record type text, scalar.
  HV_MUST_USE HVStatus getString(int32_t tag, const char*& text) const;
  HV_MUST_USE HVStatus getStringByKey(const char* key, const char*& text) const;

  // ---- Named properties (see HVMetadataAccessor for their records) ----

  HV_MUST_USE HVStatus getInputName(const char*& name) const;
  HV_MUST_USE HVStatus getInputFileSize(double& size) const;
  HV_MUST_USE HVStatus getXYOrigin(double& x, double& y) const;
  HV_MUST_USE HVStatus getXResolution(double& value) const;
  HV_MUST_USE HVStatus getYResolution(double& value) const;
  HV_MUST_USE HVStatus getXRotation(double& value) const;
  HV_MUST_USE HVStatus getYRotation(double& value) const;
  // uint16 scalars.
  HV_MUST_USE HVStatus getBitsPerSample(uint16_t& value) const;
  HV_MUST_USE HVStatus getHorizontalUnits(uint16_t& value) const;
  HV_MUST_USE HVStatus getHorizontalDatum(uint16_t& value) const;
  HV_MUST_USE HVStatus getProjectedCSType(uint16_t& value) const;
  HV_MUST_USE HVStatus getColorScheme(HVColorSpace& colorSpace) const;
  HV_MUST_USE HVStatus getDataType(HVDataType& dataType) const;
  // From window W and level L: minimum = (2L - W + 1) / 2, maximum =
  // minimum + W - 1. A missing window fails at once; a missing level still
  // gives the range with L = 0 and returns the level's status.
  HV_MUST_USE HVStatus getDynamicRange(double& minimum, double& maximum) const;
  // Fills the caller's layout from "IMAGE::DEFAULT_DATA_VALUE", or for uint8
  // pixels from "IMAGE::NO_DATA_VALUE" when that is absent. Not a vector, or
  // values of another size than the pixel's samples:
  // HV_STATUS_METADATA_BAD_FORMAT. Fewer values than bands: success, pixel
  // unchanged.
  HV_MUST_USE HVStatus getBackgroundPixel(HVPixel& pixel) const;
  // The same under "IMAGE::TRANSPARENT_DATA_VALUE".
  HV_MUST_USE HVStatus getNoDataPixel(HVPixel& pixel) const;

  // ---- Areas of interest ----

  // Reads area `index`: the vertex lists (borrowed), their count, the
  // magnification, the method code (-1 for an unknown text), the weight (0
  // unless the method is "weight"), and name, comment and URL when asked for
  // (null when absent). X and Y lists of different lengths:
  // HV_STATUS_METADATA_BAD_FORMAT.
  HV_MUST_USE HVStatus readAOI(uint16_t index, const double*& x, const double*& y, uint32_t& vertexCount,
                   double& magnification, int32_t& method, double& weight,
                   const char** name = nullptr, const char** comment = nullptr,
                   const char** url = nullptr) const;
  // Reads area `index` as a scene. An area of exactly four vertices with
  // x0 = x2, x1 = x3, y0 = y1, y2 = y3 gives (x0, y0, x1 - x0, y2 - y0);
  // anything else gives its bounding box and
  // HV_STATUS_IMAGE_AOI_NOT_RECTANGULAR.
  HV_MUST_USE HVStatus readRectAOI(uint16_t index, HVScene& scene, int32_t& method, double& weight,
                       const char** name = nullptr, const char** comment = nullptr,
                       const char** url = nullptr) const;

 protected:
  HV_MUST_USE HVStatus findTyped(int32_t tag, HVMetadataDataType type,
                     const HVMetadataRecord*& record) const;
  HV_MUST_USE HVStatus findTypedByKey(const char* key, HVMetadataDataType type,
                          const HVMetadataRecord*& record) const;
  HV_MUST_USE HVStatus getPixelRecord(const char* key, HVPixel& pixel) const;
  bool anyAOIKeyPresent(uint16_t index) const;

 private:
  const HVMetadataDatabase* database_;  // borrowed
};

// Typed reading and writing: the getters of HVConstMetadataAccessor and the
// setters below.
class HVMetadataAccessor : public HVConstMetadataAccessor {
 public:
  // Works on the borrowed database, which must outlive the accessor.
  explicit HVMetadataAccessor(HVMetadataDatabase* database)
      : HVConstMetadataAccessor(database), database_(database) {}

  HVMetadataDatabase* getDatabase() const { return database_; }

  // ---- Generic forms (ByKey: by key string; otherwise by tag number) ----

  // Record type uint32, scalar.
  HV_MUST_USE HVStatus setUint32(int32_t tag, uint32_t value);
  // Record type float64, scalar.
  HV_MUST_USE HVStatus setFloat64(int32_t tag, double value);
  HV_MUST_USE HVStatus setFloat64ByKey(const char* key, double value);
  // Record type float64, vector of count values.
  HV_MUST_USE HVStatus setFloat64Array(int32_t tag, const double* values, uint32_t count);
  HV_MUST_USE HVStatus setFloat64ArrayByKey(const char* key, const double* values, uint32_t count);
  // Record type text, scalar (a copy of the text).
  HV_MUST_USE HVStatus setString(int32_t tag, const char* text);
  HV_MUST_USE HVStatus setStringByKey(const char* key, const char* text);

  // Remove the key, make the record of the given type from the value(s), add
  // it. The record is made before the old one is removed, so the values may
  // point into the record being replaced.
  HV_MUST_USE HVStatus replaceScalarRecord(int32_t tag, HVMetadataDataType type, const void* value);
  HV_MUST_USE HVStatus replaceScalarRecordByKey(const char* key, HVMetadataDataType type,
                                    const void* value);
  HV_MUST_USE HVStatus replaceVectorRecord(int32_t tag, HVMetadataDataType type, const void* values,
                               uint32_t count);
  HV_MUST_USE HVStatus replaceVectorRecordByKey(const char* key, HVMetadataDataType type,
                                    const void* values, uint32_t count);

  // ---- Named properties ----

  HV_MUST_USE HVStatus setWidth(uint32_t width);    // "IMAGE::WIDTH", uint32
  HV_MUST_USE HVStatus setHeight(uint32_t height);  // "IMAGE::HEIGHT", uint32
  HV_MUST_USE HVStatus setInputName(const char* name);  // "IMAGE::INPUT_NAME", text
  HV_MUST_USE HVStatus setInputFileSize(double size);  // "IMAGE::INPUT_FILE_SIZE", float64
  // "IMAGE::XY_ORIGIN", float64 vector of two: x, y.
  HV_MUST_USE HVStatus setXYOrigin(double x, double y);
  HV_MUST_USE HVStatus setXResolution(double value);
  HV_MUST_USE HVStatus setYResolution(double value);
  HV_MUST_USE HVStatus setXRotation(double value);
  HV_MUST_USE HVStatus setYRotation(double value);
  // "IMAGE::COLOR_SCHEME", uint32 code: RGB 0, CMYK 2, greyscale 3,
  // multiband 10. A colour space or code without a partner gives
  // HV_STATUS_IMAGE_INVALID_ARGUMENT (the setter then writes nothing).
  HV_MUST_USE HVStatus setColorScheme(HVColorSpace colorSpace);
  // "IMAGE::DATA_TYPE", uint32 code: uint8 0, sint8 10, uint16 2, sint16 11,
  // uint32 14, sint32 12, float32 1, float64 16, uint64 15, sint64 13.
  HV_MUST_USE HVStatus setDataType(HVDataType dataType);
  // The pixel's bands in band order, as a vector of the record type of the
  // pixel's data type, under "IMAGE::NO_DATA_VALUE" for uint8 pixels and
  // "IMAGE::DEFAULT_DATA_VALUE" otherwise. A pixel whose bands differ in
  // type (or that has none) gives HV_STATUS_IMAGE_INVALID_ARGUMENT.
  HV_MUST_USE HVStatus setBackgroundPixel(const HVPixel& pixel);
  // The same under "IMAGE::TRANSPARENT_DATA_VALUE".
  HV_MUST_USE HVStatus setNoDataPixel(const HVPixel& pixel);
  // "IMAGE::INPUT_LUT": uint8, dimensions 3 and the entry count, band-major.
  // Only for uint8 tables of 3 bands, else HV_STATUS_IMAGE_INVALID_ARGUMENT.
  HV_MUST_USE HVStatus setColorMap(const HVPixelLookupTable& colorMap);

  // ---- Areas of interest ----

  // Writes area `index` (REGION::X, REGION::Y, METHOD, MAGNIFICATION, and
  // WEIGHT with the method "weight"). Each text that is given replaces its
  // record, or removes it when empty; a text not given (null) is left as it
  // is. No vertices: HV_STATUS_FAILURE, nothing written.
  HV_MUST_USE HVStatus writeAOI(uint16_t index, const double* x, const double* y, uint32_t vertexCount,
                    double magnification, int32_t method, double weight,
                    const char* name = nullptr, const char* comment = nullptr,
                    const char* url = nullptr);
  // The scene's four vertices (x, y), (x + w, y), (x, y + h), (x + w, y + h)
  // at its magnification.
  HV_MUST_USE HVStatus writeRectAOI(uint16_t index, const HVScene& scene, int32_t method, double weight,
                        const char* name = nullptr, const char* comment = nullptr,
                        const char* url = nullptr);
  // Writes the scene at the first free index and reports it. Indices holding
  // a readable area are passed over; an index at which only part of an area
  // is present (or an unreadable one) ends the search with
  // HV_STATUS_METADATA_BAD_FORMAT, since the walks over the areas stop there.
  HV_MUST_USE HVStatus addAOI(uint16_t& index, const HVScene& scene, int32_t method, double weight,
                  const char* name = nullptr, const char* comment = nullptr,
                  const char* url = nullptr);
  // Moves every area into the crop, seen as an image of its own: with the
  // crop taken to the area's magnification m (cx, cw, ... times m over the
  // crop's magnification), per vertex x < cx gives 0, otherwise
  // min(x, cx + cw) - cx (y likewise), and the area's magnification becomes
  // m over the crop's. Only the records that change are written again; the
  // method text (also one not known here), weight, name, comment and URL
  // stay as they are. An area or a crop whose magnification is not positive
  // and finite is cropped as stored.
  HV_MUST_USE HVStatus cropAOIs(const HVScene& crop);

 private:
  HV_MUST_USE HVStatus replaceRecord(HVMetadataRecord&& record);
  HV_MUST_USE HVStatus setPixelRecord(const char* key, const HVPixel& pixel);

  HVMetadataDatabase* database_;  // borrowed: the database the base class reads
};

}  // namespace Halvern
