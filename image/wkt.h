// WKT from the older georeferencing forms of an image's metadata.
//
// An image's georeferencing may come without WKT although its metadata
// describes the coordinate system in one of three older forms: GeoTIFF keys,
// an EPSG code with its "GEO::" records, or a projection description in
// "IMG::" records. Each road below turns its form into WKT with GDAL's
// spatial-reference library and libgeotiff.
//
// Every road first requires GDAL_DATA to name an existing directory
// (HV_STATUS_GEO_GDAL_DATA_NOT_SET otherwise, before anything else happens),
// then the libraries, loaded on first use (image/geo_library.h;
// HV_STATUS_GEO_PROJSO_NOT_SET when they cannot be), and does its library
// work while holding geoLibraryMutex(). Their messages never reach standard
// error: a road that yields no WKT is not an error the user hears of. A derivation
// never changes the metadata; it hands a new text to the caller through `wkt`,
// which is cleared first and stays empty on every failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "support/lock.h"
#include "support/status.h"

namespace Halvern {

// The process-wide lock around GDAL's spatial-reference functions and
// libgeotiff's definition functions. It exists before the entry point runs
// and is closed at process exit.
HVMutex& geoLibraryMutex();

// 0 when GDAL_DATA names an existing directory, else
// HV_STATUS_GEO_GDAL_DATA_NOT_SET.
HV_MUST_USE HVStatus checkGdalData();

// ---- GeoTIFF tags held in memory ----

// TIFF field types and the tags that the GeoTIFF road uses.
constexpr uint16_t HV_TIFF_TYPE_ASCII = 2;
constexpr uint16_t HV_TIFF_TYPE_SHORT = 3;
constexpr uint16_t HV_TIFF_TYPE_DOUBLE = 12;
constexpr uint16_t HV_TIFFTAG_MODEL_PIXEL_SCALE = 33550;
constexpr uint16_t HV_TIFFTAG_MODEL_TIEPOINT = 33922;
constexpr uint16_t HV_TIFFTAG_MODEL_TRANSFORMATION = 34264;
constexpr uint16_t HV_TIFFTAG_GEO_KEY_DIRECTORY = 34735;
constexpr uint16_t HV_TIFFTAG_GEO_DOUBLE_PARAMS = 34736;
constexpr uint16_t HV_TIFFTAG_GEO_ASCII_PARAMS = 34737;

// Bytes of one value of a TIFF field type: 1 for types 1, 2, 6, 7; 2 for 3,
// 8; 4 for 4, 9, 11; 8 for 5, 10, 12; 0 for any other type.
uint32_t tiffTypeSize(uint16_t type);

// One TIFF tag: `count` values of the field type `type`, machine order.
struct HVGeoTIFFTag {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::unique_ptr<uint8_t[]> values;  // count * tiffTypeSize(type) bytes
  std::unique_ptr<HVGeoTIFFTag> next;
};

// The tags of one image, in ascending order of tag numbers, one per number.
class HVGeoTIFFTagSet {
 public:
  HVGeoTIFFTagSet() = default;
  ~HVGeoTIFFTagSet();
  HVGeoTIFFTagSet(const HVGeoTIFFTagSet&) = delete;
  HVGeoTIFFTagSet& operator=(const HVGeoTIFFTagSet&) = delete;

  // Stores a copy of `count` values of the field type under the tag number,
  // replacing a tag of that number. A type without a size, a count of 0 or
  // null values: HV_STATUS_IMAGE_INVALID_ARGUMENT; HV_STATUS_NO_MEMORY.
  HV_MUST_USE HVStatus setTag(uint16_t tag, uint16_t type, uint32_t count, const void* values);
  // The tag with that number (borrowed), or null.
  const HVGeoTIFFTag* findTag(uint16_t tag) const;
  uint16_t getTagCount() const { return tagCount_; }
  const HVGeoTIFFTag* getFirstTag() const { return first_.get(); }
  void clear();

 private:
  uint16_t tagCount_ = 0;
  std::unique_ptr<HVGeoTIFFTag> first_;
};

// One GeoKey: `count` values of the TIFF field type `type` (SHORT, DOUBLE,
// or ASCII with the count including the closing NUL).
struct HVGeoKeyRecord {
  uint16_t keyId = 0;
  uint16_t type = 0;
  uint16_t count = 0;
  std::unique_ptr<uint8_t[]> values;  // count * tiffTypeSize(type) bytes
  std::unique_ptr<HVGeoKeyRecord> next;
};

// GeoKeys in ascending order of key ids; a new key goes after those with a
// smaller id. Appending in ascending order takes constant time.
class HVGeoKeyList {
 public:
  HVGeoKeyList() = default;
  ~HVGeoKeyList();
  HVGeoKeyList(const HVGeoKeyList&) = delete;
  HVGeoKeyList& operator=(const HVGeoKeyList&) = delete;

  // Takes the record; HV_STATUS_FAILURE (record dropped) when the list
  // already holds 65535 keys.
  HV_MUST_USE HVStatus add(std::unique_ptr<HVGeoKeyRecord> record);
  uint16_t getKeyCount() const { return keyCount_; }
  const HVGeoKeyRecord* getFirstKey() const { return first_.get(); }
  void clear();

 private:
  uint16_t keyCount_ = 0;
  std::unique_ptr<HVGeoKeyRecord> first_;
  HVGeoKeyRecord* last_ = nullptr;  // the last record of the list (borrowed)
};

// ---- GeoTIFF road ----

// Some record's key begins with "GEOTIFF_NUM::" or "GEOTIFF_CHAR::".
bool hasGeoTIFFMetadata(const HVMetadataDatabase& database);
// The model tags and the GeoKey directory that the records describe. A
// GeoKey record that cannot be a GeoKey (another type, another shape, more
// values or keys than a directory can hold) gives HV_STATUS_FAILURE. A SHORT
// key of several values stands in the directory after the key entries.
HV_MUST_USE HVStatus buildGeoTIFFTags(const HVMetadataDatabase& database, HVGeoTIFFTagSet& tags);
// WKT through libgeotiff's definition of the tags; HV_STATUS_FAILURE when
// there is no handle or no WKT. The tags are read, never changed.
HV_MUST_USE HVStatus wktFromGeoTIFFTags(HVGeoTIFFTagSet& tags, std::unique_ptr<char[]>& wkt);
HV_MUST_USE HVStatus wktFromGeoTIFFMetadata(const HVMetadataDatabase& database, std::unique_ptr<char[]>& wkt);

// ---- EPSG road ----

// "GEO::ProjectedCSTypeGeoKey", "GEO::HORIZONTAL_DATUM" or
// "IMAGE::HORIZONTAL_UNITS" is present.
bool hasGeoProjectionMetadata(const HVMetadataDatabase& database);
// Reads the three records as uint16 (the first failing read ends the road
// with its status), then wktFromEpsgCode.
HV_MUST_USE HVStatus wktFromGeoMetadata(const HVMetadataDatabase& database, std::unique_ptr<char[]>& wkt);
// The WKT of the EPSG code of the projected (or any) coordinate system; the
// datum and units codes are carried along but not used.
// HV_STATUS_GEO_INVALID_DOQ when GDAL gives none.
HV_MUST_USE HVStatus wktFromEpsgCode(uint16_t projectedCSCode, uint16_t datumCode, uint16_t unitsCode,
                         std::unique_ptr<char[]>& wkt);

// ---- "IMG::" road ----

// A datum description; the metadata never gives one, and the derivation
// does not read it.
struct HVImgDatum {
  std::string name;
};

// A projection description: a local one (one that the road cannot describe
// by number) or one described by its projection number, zone, parameters
// (angles in radians) and spheroid.
struct HVImgProjection {
  bool local = false;
  uint16_t number = 0;
  uint16_t zone = 0;
  std::string name;
  std::vector<double> parameters;
  std::string spheroidName;
  double semiMajorAxis = 0.0;
  double semiMinorAxis = 0.0;
};

// The map information: the projection name and the linear units text.
struct HVImgMapInfo {
  std::string projectionName;
  std::string units;
};

// Metres per unit of a units text, matched without regard to case; a text
// that matches no unit gives 1.0 (metres).
double imgLinearUnitMetres(const char* units);
// The USGS state-plane zone of a zone number stored with the metadata; 0
// when the table has none.
uint16_t usgsStatePlaneZone(uint16_t storedZone);
// Parameters a projection number needs (p0 ... p(n-1)).
uint32_t imgProjectionParameterCount(uint16_t number);

// "IMG::PROJECTION:NAME" and "IMG::HORIZONTAL_UNITS" are present, or all of
// the projection-type, number, zone, parameters and spheroid records are.
bool hasImgProjectionMetadata(const HVMetadataDatabase& database);
// Reads the map information and the projection record, then
// wktFromImgProjection. A record of the wrong type or shape gives
// HV_STATUS_FAILURE.
HV_MUST_USE HVStatus wktFromImgMetadata(const HVMetadataDatabase& database, std::unique_ptr<char[]>& wkt);
// The WKT of the description; HV_STATUS_FAILURE when it yields none (no
// records, too few parameters, a spheroid whose semi-minor axis exceeds its
// semi-major one once the defaults stand for 0, a projection that GDAL
// refuses).
HV_MUST_USE HVStatus wktFromImgProjection(const HVImgDatum* datum, const HVImgProjection* projection,
                              const HVImgMapInfo* mapInfo, std::unique_ptr<char[]>& wkt);

}  // namespace Halvern
