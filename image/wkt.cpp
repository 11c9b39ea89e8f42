/*
 * Turns the georeferencing metadata of an image into a WKT text by three roads: GeoTIFF tags and
 * GeoKeys read through libgeotiff, an EPSG code imported by GDAL, and an "IMG::" projection
 * description set step by step on a GDAL spatial reference. Every wktFrom function first empties
 * its output and checks GDAL_DATA; the metadata variants then gather records into a tag set, codes
 * or structs and hand them to the variant that calls the library. That work runs under one
 * process-wide mutex, held by a scope object. The resulting text is copied into memory of the
 * caller's and GDAL's own buffer is released.
 */
#include "image/wkt.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/geo_library.h"
#include "image/metadata_access.h"
#include "image/wkt_geotiff.h"
#include "support/file_spec.h"

namespace Halvern {
namespace {

// The mutex exists before the entry point runs: this reference is bound
// during static initialisation.
[[maybe_unused]] HVMutex& gGeoLibraryMutexAtStartup = geoLibraryMutex();

// Holds the geo mutex for one scope, with GDAL's error reports silenced: a
// road that yields no WKT is not an error the user hears of. The statuses of
// locking and unlocking are not looked at.
class GeoLibraryLock {
 public:
  // The mutex is taken before the quiet handler is pushed, and the destructor undoes the two in
  // reverse, so push and pop both happen while the mutex is held. The library table is kept by
  // reference and must outlive the lock.
  explicit GeoLibraryLock(const HVGeoLibrary& geo) : geo_(geo) {
    static_cast<void>(geoLibraryMutex().lock());
    geo_.CPLPushErrorHandler(geo_.CPLQuietErrorHandler);
  }
  ~GeoLibraryLock() {
    geo_.CPLPopErrorHandler();
    static_cast<void>(geoLibraryMutex().unlock());
  }
  // A copy would pop the error handler and unlock the mutex a second time.
  GeoLibraryLock(const GeoLibraryLock&) = delete;
  GeoLibraryLock& operator=(const GeoLibraryLock&) = delete;

 private:
  const HVGeoLibrary& geo_;
};

// Owns a spatial reference and destroys it at the end of its scope; declared
// after the lock, so that the reference goes before the lock is released.
class SpatialReference {
 public:
  // Takes over the handle. Callers check it for null first, because the destructor passes it on
  // without a test.
  SpatialReference(const HVGeoLibrary& geo, OGRSpatialReferenceH handle)
      : geo_(geo), handle_(handle) {}
  ~SpatialReference() { geo_.OSRDestroySpatialReference(handle_); }
  SpatialReference(const SpatialReference&) = delete;
  SpatialReference& operator=(const SpatialReference&) = delete;
  OGRSpatialReferenceH get() const { return handle_; }

 private:
  const HVGeoLibrary& geo_;
  OGRSpatialReferenceH handle_;
};

// Returns null when memory runs out, which takeGdalText turns into HV_STATUS_NO_MEMORY. The copied
// length includes the NUL.
std::unique_ptr<char[]> copyText(const char* text) {
  const size_t length = std::strlen(text);
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
  if (copy != nullptr) std::memcpy(copy.get(), text, length + 1);
  return copy;
}

// Copies a non-empty text from GDAL for the caller and releases GDAL's.
HV_MUST_USE HVStatus takeGdalText(const HVGeoLibrary& geo, char* text, std::unique_ptr<char[]>& wkt,
                      HVStatus noText) {
  // Three outcomes: a null or empty text gives noText, a failed copy gives HV_STATUS_NO_MEMORY,
  // and otherwise wkt owns the copy. The buffer was allocated by GDAL, so it goes back through
  // VSIFree on every path where there is one, also when the copy failed.
  wkt.reset();
  if (text == nullptr) return noText;
  HVStatus status = noText;
  if (text[0] != '\0') {
    wkt = copyText(text);
    status = wkt != nullptr ? HV_STATUS_SUCCESS : HV_STATUS_NO_MEMORY;
  }
  geo.VSIFree(text);
  return status;
}

// The noText status lets each road report its own failure: the EPSG road passes
// HV_STATUS_GEO_INVALID_DOQ, the "IMG::" road HV_STATUS_FAILURE. A buffer that comes along with an
// export error is released here, since takeGdalText is then not reached.
HV_MUST_USE HVStatus exportWkt(const HVGeoLibrary& geo, OGRSpatialReferenceH srs, std::unique_ptr<char[]>& wkt,
                   HVStatus noText) {
  char* text = nullptr;
  if (geo.OSRExportToWkt(srs, &text) != OGRERR_NONE) {
    if (text != nullptr) geo.VSIFree(text);
    return noText;
  }
  return takeGdalText(geo, text, wkt, noText);
}

// Every node of these kinds has a name as its first child.
bool hasAttrNode(const HVGeoLibrary& geo, OGRSpatialReferenceH srs, const char* node) {
  return geo.OSRGetAttrValue(srs, node, 0) != nullptr;
}

// A text shorter than the prefix is no special case: strncmp stops at its NUL and reports a
// difference.
bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// ---- GeoTIFF tags ----

constexpr uint16_t kRasterPixelIsArea = 1;
// GeoKey ids from the GeoTIFF standard, needed because the three "GEO::" record keys carry a name
// and no number.
constexpr uint16_t kGeoKeyModelType = 1024;
constexpr uint16_t kGeoKeyProjectedCSType = 3072;
constexpr uint16_t kGeoKeyPCSCitation = 3073;
// The three values open the GeoKey directory, followed by the number of keys.
constexpr uint16_t kGeoKeyDirectoryVersion = 1;
constexpr uint16_t kGeoKeyRevision = 1;
constexpr uint16_t kGeoKeyMinorRevision = 0;
// The upper limit for whatever ends up in a 16-bit field of the directory: key ids, value counts,
// offsets and the number of keys.
constexpr uint32_t kMaxShort = 65535;
const char kGeoTIFFNumPrefix[] = "GEOTIFF_NUM::";
const char kGeoTIFFCharPrefix[] = "GEOTIFF_CHAR::";
// The raster type can be stored under either spelling of its key, with or without the name;
// buildGeoTIFFTags looks for both.
const char kRasterTypeKey[] = "GEOTIFF_NUM::1025";
const char kRasterTypeNamedKey[] = "GEOTIFF_NUM::1025::GTRasterTypeGeoKey";

// The GeoKey id of a record key: "GEOTIFF_NUM::" and a decimal number,
// alone or followed by "::" and the key's name, or one of the three named
// "GEO::" keys. False for every other key.
bool geoKeyIdOf(const char* key, uint16_t& id) {
  // The named keys are tried first because they do not share the numeric prefix. Examples:
  // "GEOTIFF_NUM::1025::GTRasterTypeGeoKey" gives 1025, while "GEOTIFF_NUM::1025x" is refused for
  // what follows the digits. On a false answer id stays 0.
  id = 0;
  if (std::strcmp(key, "GEO::ModelTypeGeoKey") == 0) {
    id = kGeoKeyModelType;
    return true;
  }
  if (std::strcmp(key, "GEO::ProjectedCSTypeGeoKey") == 0) {
    id = kGeoKeyProjectedCSType;
    return true;
  }
  if (std::strcmp(key, "GEO::PCSCitationGeoKey") == 0) {
    id = kGeoKeyPCSCitation;
    return true;
  }
  if (!startsWith(key, kGeoTIFFNumPrefix)) return false;
  const char* p = key + std::strlen(kGeoTIFFNumPrefix);
  // At least one digit is required; without this test "GEOTIFF_NUM::" followed directly by "::"
  // would pass as id 0.
  if (*p < '0' || *p > '9') return false;
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    // Tested after every digit, so the 32-bit value cannot overflow however long the number is:
    // before the test it is at most 65535 * 10 + 9. "70000" is refused at its last digit.
    if (value > kMaxShort) return false;
    ++p;
  }
  if (*p != '\0' && !startsWith(p, "::")) return false;
  id = static_cast<uint16_t>(value);
  return true;
}

// The GeoKey of one record; HV_STATUS_FAILURE for a record that cannot be
// one.
HV_MUST_USE HVStatus geoKeyFromRecord(const HVMetadataRecord& record, uint16_t id,
                          std::unique_ptr<HVGeoKeyRecord>& key) {
  // The record's data type decides the TIFF type, and the three types handled here are the ones
  // writeGeoKeyDirectory can place. The values are copied, so the key does not depend on the
  // record afterwards.
  key.reset();
  uint32_t count = 0;
  const void* data = record.getVectorData(count);
  if (data == nullptr) return HV_STATUS_FAILURE;
  uint16_t type = 0;
  uint64_t bytes = 0;
  switch (record.getDataType()) {
    case HV_METADATA_TYPE_UINT16:
      // The count is narrowed to 16 bits below, so a larger one would be cut off silently.
      if (count == 0 || count > kMaxShort) return HV_STATUS_FAILURE;
      type = HV_TIFF_TYPE_SHORT;
      bytes = static_cast<uint64_t>(count) * sizeof(uint16_t);
      break;
    case HV_METADATA_TYPE_FLOAT64:
      if (count == 0 || count > kMaxShort) return HV_STATUS_FAILURE;
      type = HV_TIFF_TYPE_DOUBLE;
      bytes = static_cast<uint64_t>(count) * sizeof(double);
      break;
    case HV_METADATA_TYPE_STRING: {
      // A string record's data is an array of char pointers, not the characters. Only a single
      // string can become a key, and data is redirected to its text.
      if (count != 1) return HV_STATUS_FAILURE;
      data = *static_cast<const char* const*>(data);
      const size_t length = std::strlen(static_cast<const char*>(data));
      if (length + 1 > kMaxShort) return HV_STATUS_FAILURE;
      // For ASCII the count is in bytes and includes the NUL: "UTM" gives 4. writeGeoKeyDirectory
      // relies on this when it drops the last byte and puts a separator there.
      count = static_cast<uint32_t>(length + 1);
      type = HV_TIFF_TYPE_ASCII;
      bytes = count;
      break;
    }
    default:
      return HV_STATUS_FAILURE;
  }
  std::unique_ptr<HVGeoKeyRecord> made(new (std::nothrow) HVGeoKeyRecord);
  if (made == nullptr) return HV_STATUS_NO_MEMORY;
  made->values.reset(new (std::nothrow) uint8_t[bytes]);
  if (made->values == nullptr) return HV_STATUS_NO_MEMORY;
  std::memcpy(made->values.get(), data, static_cast<size_t>(bytes));
  made->keyId = id;
  made->type = type;
  made->count = static_cast<uint16_t>(count);
  // The output is set only once the key is complete, so a failure leaves it null.
  key = std::move(made);
  return HV_STATUS_SUCCESS;
}

// The GeoKeys of the records, in ascending order of ids. A key whose id an
// earlier record already gave is left out: a directory holds each key once.
HV_MUST_USE HVStatus collectGeoKeys(const HVMetadataDatabase& database, HVGeoKeyList& keys) {
  // Works in two passes: the first finds the records whose keys name a GeoKey, the second converts
  // them in order of id. Any failing record ends the build with its status.
  keys.clear();
  struct Pending {
    uint16_t id;
    uint32_t index;
  };
  std::vector<Pending> pending;
  for (uint32_t i = 0; i < database.count(); ++i) {
    const HVMetadataRecord* record = nullptr;
    HV_RETURN_IF_ERROR(database.getByIndex(i, record));
    uint16_t id = 0;
    if (geoKeyIdOf(record->getKey(), id)) pending.push_back({id, i});
  }
  // Stability matters: records with the same id keep their database order, so the second pass
  // meets the earliest one first and keeps it. With a plain sort the surviving duplicate would be
  // arbitrary.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.id < b.id; });
  bool haveLast = false;
  uint16_t lastId = 0;
  for (const Pending& p : pending) {
    // Every record is converted, so that a malformed one fails the build
    // even where it would be left out.
    const HVMetadataRecord* record = nullptr;
    HV_RETURN_IF_ERROR(database.getByIndex(p.index, record));
    std::unique_ptr<HVGeoKeyRecord> key;
    HV_RETURN_IF_ERROR(geoKeyFromRecord(*record, p.id, key));
    // Duplicates are neighbours after the sort, so comparing with the last id kept is enough.
    // haveLast is needed because 0 is a possible id and also the initial lastId.
    if (haveLast && p.id == lastId) continue;
    HV_RETURN_IF_ERROR(keys.add(std::move(key)));
    haveLast = true;
    lastId = p.id;
  }
  return HV_STATUS_SUCCESS;
}

// The GeoKey directory and its parameter tags. A SHORT key of one value
// stands in place; the values of a longer one follow the key entries in the
// directory itself, where its offset points (an index into the whole
// directory, as libgeotiff reads it).
HV_MUST_USE HVStatus writeGeoKeyDirectory(const HVGeoKeyList& keys, HVGeoTIFFTagSet& tags) {
  // The directory starts with a header of four shorts, then has four shorts per key: id, location,
  // count, and value or offset. Example: key 1024 with the single short 1 and key 3073 with "UTM"
  // give the header {1, 1, 0, 2}, then {1024, 0, 1, 1} and {3073, HV_TIFFTAG_GEO_ASCII_PARAMS, 4,
  // 0}, with "UTM|" as the ASCII text.
  std::vector<uint16_t> directory = {kGeoKeyDirectoryVersion, kGeoKeyRevision, kGeoKeyMinorRevision,
                                     keys.getKeyCount()};
  // The index just past the last key entry, where the longer SHORT values begin. With two keys it
  // is 4 + 4 * 2 = 12, so the first such key gets offset 12. It can be computed up front because
  // the number of keys no longer changes.
  const size_t entriesEnd = directory.size() + 4u * keys.getKeyCount();
  std::vector<uint16_t> shorts;
  std::vector<double> doubles;
  std::string ascii;
  for (const HVGeoKeyRecord* key = keys.getFirstKey(); key != nullptr; key = key->next.get()) {
    uint16_t location = 0;
    uint16_t valueOrOffset = 0;
    // Location 0 marks a value held in the entry itself, so the fourth short is the value and not
    // an offset.
    if (key->type == HV_TIFF_TYPE_SHORT && key->count == 1) {
      std::memcpy(&valueOrOffset, key->values.get(), sizeof(valueOrOffset));
    } else if (key->type == HV_TIFF_TYPE_SHORT) {
      // The offset has to fit 16 bits. The tests for doubles and ASCII below do the same for
      // offsets into their own parameter tags, which count in doubles and in characters.
      if (entriesEnd + shorts.size() > kMaxShort) return HV_STATUS_FAILURE;
      location = HV_TIFFTAG_GEO_KEY_DIRECTORY;
      valueOrOffset = static_cast<uint16_t>(entriesEnd + shorts.size());
      const size_t first = shorts.size();
      shorts.resize(first + key->count);
      std::memcpy(shorts.data() + first, key->values.get(), key->count * sizeof(uint16_t));
    } else if (key->type == HV_TIFF_TYPE_DOUBLE) {
      if (doubles.size() > kMaxShort) return HV_STATUS_FAILURE;
      location = HV_TIFFTAG_GEO_DOUBLE_PARAMS;
      valueOrOffset = static_cast<uint16_t>(doubles.size());
      const size_t first = doubles.size();
      doubles.resize(first + key->count);
      std::memcpy(doubles.data() + first, key->values.get(), key->count * sizeof(double));
    } else {
      if (ascii.size() > kMaxShort) return HV_STATUS_FAILURE;
      location = HV_TIFFTAG_GEO_ASCII_PARAMS;
      valueOrOffset = static_cast<uint16_t>(ascii.size());
      // The text without its NUL, then the separator in the NUL's place.
      ascii.append(reinterpret_cast<const char*>(key->values.get()), key->count - 1u);
      // The separator keeps the stored text as long as the key's count says, so the offset of the
      // next text, taken from ascii.size(), stays in step.
      ascii.push_back('|');
    }
    directory.insert(directory.end(), {key->keyId, location, key->count, valueOrOffset});
  }
  // The long SHORT values may be appended only now, after all entries, or the offsets built on
  // entriesEnd would point into the entries.
  directory.insert(directory.end(), shorts.begin(), shorts.end());
  HV_RETURN_IF_ERROR(tags.setTag(HV_TIFFTAG_GEO_KEY_DIRECTORY, HV_TIFF_TYPE_SHORT,
                                 static_cast<uint32_t>(directory.size()), directory.data()));
  if (!doubles.empty()) {
    HV_RETURN_IF_ERROR(tags.setTag(HV_TIFFTAG_GEO_DOUBLE_PARAMS, HV_TIFF_TYPE_DOUBLE,
                                   static_cast<uint32_t>(doubles.size()), doubles.data()));
  }
  // The tag's count takes in the NUL that c_str() supplies after the last separator.
  if (!ascii.empty()) {
    HV_RETURN_IF_ERROR(tags.setTag(HV_TIFFTAG_GEO_ASCII_PARAMS, HV_TIFF_TYPE_ASCII,
                                   static_cast<uint32_t>(ascii.size() + 1), ascii.c_str()));
  }
  return HV_STATUS_SUCCESS;
}

// ---- "IMG::" road ----

constexpr double kRadiansToDegrees = 57.29577951308232;
// The axes that stand in for a stored 0. The major axis is that of the GRS 80 ellipsoid, which
// NAD83 uses, so setImgProjection also compares against it to choose the datum of a state-plane
// zone.
constexpr double kDefaultSemiMajorAxis = 6378137.0;
constexpr double kDefaultSemiMinorAxis = 6356752.3;
constexpr double kNad83Tolerance = 1.0;
// Compared exactly, case included, with the projection type record; a match makes the projection a
// local coordinate system.
const char kLocalProjectionType[] = "Internal";

// A unit name, matched without regard to case, and its length in metres.
struct LinearUnit {
  const char* name;
  double metres;
};

// The first entry has to stay the metre, because imgLinearUnitMetres falls back on it. Plain
// "feet" is the US survey foot, 1200/3937 m; only the "international" names mean 0.3048 m. The two
// differ by about 0.61 m over a million feet, so they are not interchangeable for projected
// coordinates.
const LinearUnit kLinearUnits[] = {
    {"meters", 1.0},
    {"meter", 1.0},
    {"m", 1.0},
    {"centimeters", 0.01},
    {"centimeter", 0.01},
    {"cm", 0.01},
    {"millimeters", 0.001},
    {"millimeter", 0.001},
    {"mm", 0.001},
    {"kilometers", 1000.0},
    {"kilometer", 1000.0},
    {"km", 1000.0},
    {"us_survey_feet", 0.3048006096012192},
    {"us_survey_foot", 0.3048006096012192},
    {"feet", 0.3048006096012192},
    {"foot", 0.3048006096012192},
    {"ft", 0.3048006096012192},
    {"international_feet", 0.3048},
    {"international_foot", 0.3048},
    {"inches", 0.0254000508001},
    {"inch", 0.0254000508001},
    {"in", 0.0254000508001},
    {"yards", 0.9144},
    {"yard", 0.9144},
    {"yd", 0.9144},
    {"miles", 1609.344},
    {"mile", 1609.344},
    {"mi", 1609.344},
    {"modified_american_feet", 0.304812253},
    {"modified_american_foot", 0.304812253},
    {"clarke_feet", 0.3047972651},
    {"clarke_foot", 0.3047972651},
    {"indian_feet", 0.3047995142},
    {"indian_foot", 0.3047995142},
};

// USGS state-plane zone / the zone number stored with the metadata.
struct ZonePair {
  uint16_t usgs;
  uint16_t stored;
};

// Searched from the start by the stored number. That column is not in ascending order (3626 stands
// before 3576), so a binary search over it would miss zones.
const ZonePair kStatePlaneZones[] = {
    {101, 3101},  {102, 3126},  {201, 3151},  {202, 3176},  {203, 3201},  {301, 3226},
    {302, 3251},  {401, 3276},  {402, 3301},  {403, 3326},  {404, 3351},  {405, 3376},
    {406, 3401},  {407, 3426},  {501, 3451},  {502, 3476},  {503, 3501},  {600, 3526},
    {700, 3551},  {901, 3601},  {902, 3626},  {903, 3576},  {1001, 3651}, {1002, 3676},
    {1101, 3701}, {1102, 3726}, {1103, 3751}, {1201, 3776}, {1202, 3801}, {1301, 3826},
    {1302, 3851}, {1401, 3876}, {1402, 3901}, {1501, 3926}, {1502, 3951}, {1601, 3976},
    {1602, 4001}, {1701, 4026}, {1702, 4051}, {1703, 6426}, {1801, 4076}, {1802, 4101},
    {1900, 4126}, {2001, 4151}, {2002, 4176}, {2101, 4201}, {2102, 4226}, {2103, 4251},
    {2111, 6351}, {2112, 6376}, {2113, 6401}, {2201, 4276}, {2202, 4301}, {2203, 4326},
    {2301, 4351}, {2302, 4376}, {2401, 4401}, {2402, 4426}, {2403, 4451}, {2500, 0},
    {2501, 4476}, {2502, 4501}, {2503, 4526}, {2600, 0},    {2601, 4551}, {2602, 4576},
    {2701, 4601}, {2702, 4626}, {2703, 4651}, {2800, 4676}, {2900, 4701}, {3001, 4726},
    {3002, 4751}, {3003, 4776}, {3101, 4801}, {3102, 4826}, {3103, 4851}, {3104, 4876},
    {3200, 4901}, {3301, 4926}, {3302, 4951}, {3401, 4976}, {3402, 5001}, {3501, 5026},
    {3502, 5051}, {3601, 5076}, {3602, 5101}, {3701, 5126}, {3702, 5151}, {3800, 5176},
    {3900, 0},    {3901, 5201}, {3902, 5226}, {4001, 5251}, {4002, 5276}, {4100, 5301},
    {4201, 5326}, {4202, 5351}, {4203, 5376}, {4204, 5401}, {4205, 5426}, {4301, 5451},
    {4302, 5476}, {4303, 5501}, {4400, 5526}, {4501, 5551}, {4502, 5576}, {4601, 5601},
    {4602, 5626}, {4701, 5651}, {4702, 5676}, {4801, 5701}, {4802, 5726}, {4803, 5751},
    {4901, 5776}, {4902, 5801}, {4903, 5826}, {4904, 5851}, {5001, 6101}, {5002, 6126},
    {5003, 6151}, {5004, 6176}, {5005, 6201}, {5006, 6226}, {5007, 6251}, {5008, 6276},
    {5009, 6301}, {5010, 6326}, {5101, 5876}, {5102, 5901}, {5103, 5926}, {5104, 5951},
    {5105, 5976}, {5201, 6001}, {5200, 6026}, {5200, 6076}, {5201, 6051}, {5202, 6051},
    {5300, 0},    {5400, 0},
};

// Projection numbers of the road.
enum ImgProjectionNumber : uint16_t {
  // These values are compared with the number read from the metadata, so they cannot be
  // renumbered. A missing number record reads as 0 and thus selects the geographic case.
  kImgGeographic = 0,
  kImgUTM = 1,
  kImgStatePlane = 2,
  kImgAlbers = 3,
  kImgLambertConformalConic = 4,
  kImgMercator = 5,
  kImgPolarStereographic = 6,
  kImgPolyconic = 7,
  kImgEquidistantConic = 8,
  kImgTransverseMercator = 9,
  kImgStereographic = 10,
  kImgLambertAzimuthal = 11,
  kImgAzimuthalEquidistant = 12,
  kImgGnomonic = 13,
  kImgOrthographic = 14,
  kImgSinusoidal = 16,
  kImgEquirectangular = 17,
  kImgMillerCylindrical = 18,
  kImgVanDerGrinten = 19,
  kImgObliqueMercator = 20,
};

// Whether the number names a projection the road can set; the others (15
// among them) become a local coordinate system.
bool isDescribedProjection(uint16_t number) {
  return number <= kImgOrthographic || (number >= kImgSinusoidal && number <= kImgObliqueMercator);
}

// The spheroid's axes, with the defaults in place of a 0.
double semiMajorAxisOf(const HVImgProjection& projection) {
  // A missing axis record also arrives here as 0, through readOptionalFloat64, and so gets the
  // default.
  return projection.semiMajorAxis == 0.0 ? kDefaultSemiMajorAxis : projection.semiMajorAxis;
}
// Each axis falls back by itself, so a stored major axis can meet the default minor one. A major
// axis of 6000000 with a minor axis of 0 becomes 6000000 by 6356752.3, which wktFromImgProjection
// refuses.
double semiMinorAxisOf(const HVImgProjection& projection) {
  return projection.semiMinorAxis == 0.0 ? kDefaultSemiMinorAxis : projection.semiMinorAxis;
}

// The projection of the number on a reference; any error of GDAL's is
// HV_STATUS_FAILURE. The caller has checked the parameter count.
HV_MUST_USE HVStatus setImgProjection(const HVGeoLibrary& geo, OGRSpatialReferenceH srs,
                          const HVImgProjection& projection, double semiMajorAxis) {
  // The parameters share one layout across most projections: 4 holds the central meridian, 5 the
  // latitude of origin, 6 and 7 the false easting and northing. Elements 2 and 3 vary: standard
  // parallels for the conics, a scale factor in 2 for transverse and oblique Mercator, an azimuth
  // in 3 for the latter.
  const std::vector<double>& p = projection.parameters;
  // Angles are stored in radians while GDAL's setters take degrees: 0.5235987756 becomes 30. Only
  // angles go through d; scale factors and false offsets are passed as they stand.
  auto d = [&p](size_t i) { return p[i] * kRadiansToDegrees; };
  OGRErr err = OGRERR_NONE;
  switch (projection.number) {
    case kImgGeographic:
      // Nothing to set: the reference has no projection, and deriveImgProjection adds the
      // geographic CS afterwards.
      return HV_STATUS_SUCCESS;
    case kImgUTM:
      // The hemisphere comes from the sign of parameter 3: zero or positive is north, negative is
      // south.
      err = geo.OSRSetUTM(srs, projection.zone, p[3] >= 0.0 ? TRUE : FALSE);
      break;
    case kImgStatePlane: {
      // The state-plane definition depends on the datum, told here by the major axis alone. GRS 80
      // matches within a metre and gives NAD83; the Clarke 1866 axis of NAD27, 6378206.4, is 69.4
      // m away and gives NAD27.
      const bool nad83 = std::fabs(semiMajorAxis - kDefaultSemiMajorAxis) < kNad83Tolerance;
      char* unitName = nullptr;
      // Reads back the units deriveImgProjection has already set, so the zone's definition keeps
      // them. Setting the units after this call would leave nothing but GDAL's default to read
      // here.
      const double metres = geo.OSRGetLinearUnits(srs, &unitName);
      // The name belongs to the reference, which the call below rebuilds.
      const std::string name = unitName != nullptr ? unitName : "";
      err = geo.OSRSetStatePlaneWithUnits(srs, usgsStatePlaneZone(projection.zone),
                                          nad83 ? TRUE : FALSE, name.c_str(), metres);
      break;
    }
    case kImgAlbers:
      err = geo.OSRSetACEA(srs, d(2), d(3), d(5), d(4), p[6], p[7]);
      break;
    case kImgLambertConformalConic:
      err = geo.OSRSetLCC(srs, d(2), d(3), d(5), d(4), p[6], p[7]);
      break;
    case kImgMercator:
      err = geo.OSRSetMercator(srs, d(5), d(4), 1.0, p[6], p[7]);
      break;
    case kImgPolarStereographic:
      err = geo.OSRSetPS(srs, d(5), d(4), 1.0, p[6], p[7]);
      break;
    case kImgPolyconic:
      err = geo.OSRSetPolyconic(srs, d(5), d(4), p[6], p[7]);
      break;
    case kImgEquidistantConic:
      // Parameter 8 tells the one-parallel form from the two-parallel form. When it is 0 the first
      // standard parallel is given twice, and parameter 3 is not used.
      err = geo.OSRSetEC(srs, d(2), p[8] == 0.0 ? d(2) : d(3), d(5), d(4), p[6], p[7]);
      break;
    case kImgTransverseMercator:
      err = geo.OSRSetTM(srs, d(5), d(4), p[2], p[6], p[7]);
      break;
    case kImgStereographic:
      err = geo.OSRSetStereographic(srs, d(5), d(4), 1.0, p[6], p[7]);
      break;
    case kImgLambertAzimuthal:
      err = geo.OSRSetLAEA(srs, d(5), d(4), p[6], p[7]);
      break;
    case kImgAzimuthalEquidistant:
      err = geo.OSRSetAE(srs, d(5), d(4), p[6], p[7]);
      break;
    case kImgGnomonic:
      err = geo.OSRSetGnomonic(srs, d(5), d(4), p[6], p[7]);
      break;
    case kImgOrthographic:
      err = geo.OSRSetOrthographic(srs, d(5), d(4), p[6], p[7]);
      break;
    case kImgSinusoidal:
      err = geo.OSRSetSinusoidal(srs, d(4), p[6], p[7]);
      break;
    case kImgEquirectangular:
      err = geo.OSRSetEquirectangular(srs, d(5), d(4), p[6], p[7]);
      break;
    case kImgMillerCylindrical:
      // The latitude of origin is fixed at 0; parameter 5 is not used for this projection.
      err = geo.OSRSetMC(srs, 0.0, d(4), p[6], p[7]);
      break;
    case kImgVanDerGrinten:
      err = geo.OSRSetVDG(srs, d(4), p[6], p[7]);
      break;
    case kImgObliqueMercator:
      // Only the form with an azimuth can be set; the form through two
      // points has no description here.
      if (!(p[12] > 0.0)) return HV_STATUS_FAILURE;
      err = geo.OSRSetHOM(srs, d(5), d(4), d(3), 0.0, p[2], p[6], p[7]);
      break;
    default:
      return HV_STATUS_FAILURE;
  }
  return err == OGRERR_NONE ? HV_STATUS_SUCCESS : HV_STATUS_FAILURE;
}

// Steps of the derivation on a new reference; the caller holds the lock.
HV_MUST_USE HVStatus deriveImgProjection(const HVGeoLibrary& geo, OGRSpatialReferenceH srs,
                             const HVImgProjection* projection, const HVImgMapInfo* mapInfo,
                             std::unique_ptr<char[]>& wkt) {
  // Three cases end as a local coordinate system: no projection at all, one marked local, and one
  // whose number the road cannot set.
  const bool local =
      projection == nullptr || projection->local || !isDescribedProjection(projection->number);
  // Newer GDAL gives a projected CS a WGS 84 base at once; that placeholder
  // does not count as a described geographic CS.
  bool placeholderBase = false;
  if (local) {
    // Without a projection the name comes from the map info. One of the two pointers is non-null,
    // as wktFromImgProjection has checked.
    const std::string& name = projection != nullptr ? projection->name : mapInfo->projectionName;
    if (geo.OSRSetLocalCS(srs, name.c_str()) != OGRERR_NONE) return HV_STATUS_FAILURE;
  } else if (projection->number != kImgGeographic) {
    if (geo.OSRSetProjCS(srs, projection->name.c_str()) != OGRERR_NONE) return HV_STATUS_FAILURE;
    // Looked up right after OSRSetProjCS, before any other call can add a geographic CS, so a
    // GEOGCS found here can only be the placeholder.
    placeholderBase = hasAttrNode(geo, srs, "GEOGCS");
  }

  // Linear units need a projected or local root, so this comes after the root is set; a geographic
  // reference skips it. It also has to precede setImgProjection, which reads the units back for a
  // state-plane zone.
  if (mapInfo != nullptr && (geo.OSRIsProjected(srs) || geo.OSRIsLocal(srs))) {
    const double metres = imgLinearUnitMetres(mapInfo->units.c_str());
    if (geo.OSRSetLinearUnits(srs, mapInfo->units.c_str(), metres) != OGRERR_NONE) {
      return HV_STATUS_FAILURE;
    }
  }
  // A local system has no spheroid or projection to describe, so it is exported with just its name
  // and units.
  if (local) return exportWkt(geo, srs, wkt, HV_STATUS_FAILURE);

  // With both default axes the inverse flattening below is 1 / (1 - 6356752.3 / 6378137), about
  // 298.257. The major axis cannot be 0 here, since a stored 0 has been replaced by the default.
  const double a = semiMajorAxisOf(*projection);
  const double b = semiMinorAxisOf(*projection);
  // A sphere has no flattening; GDAL writes it with an inverse flattening
  // of 0.
  const double inverseFlattening = a == b ? 0.0 : 1.0 / (1.0 - b / a);

  HV_RETURN_IF_ERROR(setImgProjection(geo, srs, *projection, a));
  // The state-plane call rebuilds the reference with the zone's own geographic CS. Were the flag
  // left set, the block below would overwrite that datum with one made from the spheroid record.
  if (projection->number == kImgStatePlane) placeholderBase = false;

  // The geographic CS is written when there is none yet, as for a geographic projection number, or
  // when only the placeholder is there.
  if ((placeholderBase || !hasAttrNode(geo, srs, "GEOGCS")) && !hasAttrNode(geo, srs, "LOCAL_CS")) {
    // The spheroid's name serves for the geographic CS, the datum and the spheroid alike. Null
    // names and zero values leave the prime meridian and the angular unit to GDAL's defaults.
    const char* name = projection->spheroidName.c_str();
    if (geo.OSRSetGeogCS(srs, name, name, name, a, inverseFlattening, nullptr, 0.0, nullptr, 0.0) !=
        OGRERR_NONE) {
      return HV_STATUS_FAILURE;
    }
  }
  return exportWkt(geo, srs, wkt, HV_STATUS_FAILURE);
}

// Reads a text record into `text` when present; `present` tells whether it
// was. A present record that is no text scalar: HV_STATUS_FAILURE.
HV_MUST_USE HVStatus readOptionalText(const HVConstMetadataAccessor& access, int32_t tag, std::string& text,
                          bool& present) {
  // Looking for the record first separates an absent one, which is a success with an empty text,
  // from a malformed one, which is a failure. The numeric readers below follow the same rule with
  // 0 as the absent value.
  text.clear();
  present = access.getDatabase()->contains(tag);
  if (!present) return HV_STATUS_SUCCESS;
  const char* value = nullptr;
  if (access.getString(tag, value) != HV_STATUS_SUCCESS) return HV_STATUS_FAILURE;
  text = value;
  return HV_STATUS_SUCCESS;
}

// An absent record gives 0, which means the geographic case for a projection number and no zone
// for a zone.
HV_MUST_USE HVStatus readOptionalUint16(const HVConstMetadataAccessor& access, int32_t tag, uint16_t& value) {
  value = 0;
  if (!access.getDatabase()->contains(tag)) return HV_STATUS_SUCCESS;
  return access.getUint16(tag, value) == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : HV_STATUS_FAILURE;
}

// An absent axis gives 0, which semiMajorAxisOf and semiMinorAxisOf later replace by a default.
HV_MUST_USE HVStatus readOptionalFloat64(const HVConstMetadataAccessor& access, int32_t tag, double& value) {
  value = 0.0;
  if (!access.getDatabase()->contains(tag)) return HV_STATUS_SUCCESS;
  return access.getFloat64(tag, value) == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : HV_STATUS_FAILURE;
}

}  // namespace

// The mutex is a function-local static, so it is constructed on first use, whichever translation
// unit asks first during startup.
HVMutex& geoLibraryMutex() {
  static HVMutex mutex;
  return mutex;
}

// An unset variable, an empty one and a path that is no directory all give the same status. The
// environment is read anew on each call, so a value set later takes effect.
HVStatus checkGdalData() {
  const char* value = std::getenv("GDAL_DATA");
  if (value == nullptr || value[0] == '\0') return HV_STATUS_GEO_GDAL_DATA_NOT_SET;
  const HVFileSpec spec(value);
  return spec.isDirectory() ? HV_STATUS_SUCCESS : HV_STATUS_GEO_GDAL_DATA_NOT_SET;
}

// Bytes per value of the TIFF field types, by their numbers in the TIFF standard; 5 and 10 are
// rationals, two 4-byte halves each. The 0 for an unknown type is what makes setTag refuse it.
uint32_t tiffTypeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// ---- HVGeoTIFFTagSet ----

HVGeoTIFFTagSet::~HVGeoTIFFTagSet() { clear(); }

void HVGeoTIFFTagSet::clear() {
  // Unlinked one by one, so that a long list cannot exhaust the stack.
  while (first_ != nullptr) first_ = std::move(first_->next);
  // The count is kept apart from the list, so it has to be reset along with it.
  tagCount_ = 0;
}

// The list is in ascending order of tag numbers, so the walk can stop at the first larger one. The
// pointer returned belongs to the set and ends when the tag is replaced or the set is cleared.
const HVGeoTIFFTag* HVGeoTIFFTagSet::findTag(uint16_t tag) const {
  for (const HVGeoTIFFTag* t = first_.get(); t != nullptr && t->tag <= tag; t = t->next.get()) {
    if (t->tag == tag) return t;
  }
  return nullptr;
}

// Copies the values and inserts the tag in order, replacing one of the same number. The new tag is
// complete before the list is touched, so a refused argument or a lack of memory leaves the set as
// it was.
HVStatus HVGeoTIFFTagSet::setTag(uint16_t tag, uint16_t type, uint32_t count, const void* values) {
  const uint32_t size = tiffTypeSize(type);
  if (size == 0 || count == 0 || values == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  // Multiplied in 64 bits, because a 32-bit count times 8 bytes can exceed 32 bits.
  const uint64_t bytes = static_cast<uint64_t>(count) * size;
  std::unique_ptr<HVGeoTIFFTag> made(new (std::nothrow) HVGeoTIFFTag);
  if (made == nullptr) return HV_STATUS_NO_MEMORY;
  made->values.reset(new (std::nothrow) uint8_t[bytes]);
  if (made->values == nullptr) return HV_STATUS_NO_MEMORY;
  std::memcpy(made->values.get(), values, static_cast<size_t>(bytes));
  made->tag = tag;
  made->type = type;
  made->count = count;

  // The link is a pointer to the owning pointer that leads to the tag, so the head of the list
  // needs no separate case.
  std::unique_ptr<HVGeoTIFFTag>* link = &first_;
  while (*link != nullptr && (*link)->tag < tag) link = &(*link)->next;
  if (*link != nullptr && (*link)->tag == tag) {
    // The rest of the list moves to the new tag first; the assignment after it destroys the old
    // tag and would take its successors along. The count stays, as one tag replaces another.
    made->next = std::move((*link)->next);
    *link = std::move(made);
    return HV_STATUS_SUCCESS;
  }
  // Tag numbers are 16-bit, so the count of distinct tags always fits.
  made->next = std::move(*link);
  *link = std::move(made);
  ++tagCount_;
  return HV_STATUS_SUCCESS;
}

// ---- HVGeoKeyList ----

HVGeoKeyList::~HVGeoKeyList() { clear(); }

void HVGeoKeyList::clear() {
  while (first_ != nullptr) first_ = std::move(first_->next);
  keyCount_ = 0;
  // last_ does not own its record, so it would dangle once the list is gone, and add would read
  // through it.
  last_ = nullptr;
}

// Takes ownership and keeps the list in ascending order of ids. Unlike setTag it does not replace:
// a record with an id already present goes in front of the old one, and collectGeoKeys is what
// keeps duplicates out.
HVStatus HVGeoKeyList::add(std::unique_ptr<HVGeoKeyRecord> record) {
  if (record == nullptr) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  // The key count goes into a 16-bit field of the directory header, so the list stops at 65535.
  if (keyCount_ == kMaxShort) return HV_STATUS_FAILURE;
  record->next.reset();
  // The record is moved away below, so its address is taken now for last_.
  HVGeoKeyRecord* added = record.get();
  // Ascending input, as collectGeoKeys delivers it, is appended here without a walk through the
  // list.
  if (last_ == nullptr || last_->keyId < record->keyId) {
    std::unique_ptr<HVGeoKeyRecord>& tail = last_ == nullptr ? first_ : last_->next;
    tail = std::move(record);
    last_ = added;
  } else {
    // On this path the last id is at least the new one, so the loop stops at an existing record
    // and never follows a null link. last_ stays right, because the record goes in front of
    // something.
    std::unique_ptr<HVGeoKeyRecord>* link = &first_;
    while ((*link)->keyId < record->keyId) link = &(*link)->next;
    record->next = std::move(*link);
    *link = std::move(record);
  }
  ++keyCount_;
  return HV_STATUS_SUCCESS;
}

// ---- GeoTIFF road ----

bool hasGeoTIFFMetadata(const HVMetadataDatabase& database) {
  // Only the key prefix is looked at, so a true answer does not promise a usable GeoKey: a
  // "GEOTIFF_CHAR::" key counts here but geoKeyIdOf gives it no id. A record that cannot be
  // fetched ends the search with false.
  for (uint32_t i = 0; i < database.count(); ++i) {
    const HVMetadataRecord* record = nullptr;
    if (database.getByIndex(i, record) != HV_STATUS_SUCCESS) return false;
    const char* key = record->getKey();
    if (startsWith(key, kGeoTIFFNumPrefix) || startsWith(key, kGeoTIFFCharPrefix)) return true;
  }
  return false;
}

HVStatus buildGeoTIFFTags(const HVMetadataDatabase& database, HVGeoTIFFTagSet& tags) {
  tags.clear();
  // Two independent parts follow: the pixel-to-map tags from the image records, then the GeoKey
  // directory. Either may be absent, and with neither the set stays empty and the build still
  // succeeds.
  HVConstMetadataAccessor access(&database);

  if (database.contains(HV_TAG_IMAGE_XY_ORIGIN) || database.contains(HV_TAG_IMAGE_X_RESOLUTION) ||
      database.contains(HV_TAG_IMAGE_Y_RESOLUTION) || database.contains(HV_TAG_IMAGE_X_ROTATION) ||
      database.contains(HV_TAG_IMAGE_Y_ROTATION)) {
    // A record that cannot be read counts as 0, as an absent one does.
    double xOrigin = 0.0;
    double yOrigin = 0.0;
    double xResolution = 0.0;
    double storedYResolution = 0.0;
    double xRotation = 0.0;
    double yRotation = 0.0;
    static_cast<void>(access.getXYOrigin(xOrigin, yOrigin));
    static_cast<void>(access.getXResolution(xResolution));
    static_cast<void>(access.getYResolution(storedYResolution));
    static_cast<void>(access.getXRotation(xRotation));
    static_cast<void>(access.getYRotation(yRotation));
    // The sign is turned so that the value is the change of y per row, which is negative for a
    // positive stored resolution, as rows run downwards.
    const double yResolution = -storedYResolution;

    uint16_t rasterType = 0;
    uint16_t stored = 0;
    // Both spellings of the key are read in turn, so the named one wins when both are there.
    if (access.getUint16ByKey(kRasterTypeKey, stored) == HV_STATUS_SUCCESS) rasterType = stored;
    if (access.getUint16ByKey(kRasterTypeNamedKey, stored) == HV_STATUS_SUCCESS) {
      rasterType = stored;
    }
    // With PixelIsArea the raster point (0, 0) is the outer corner of the first pixel, so the
    // origin moves back by half a pixel. Origin (100, 200) with stored resolutions of 2 and 2
    // becomes (99, 201): yResolution is -2, and subtracting -1 moves y up.
    if (rasterType == kRasterPixelIsArea) {
      xOrigin -= xResolution / 2.0;
      yOrigin -= yResolution / 2.0;
    }

    if (xRotation == 0.0 && yRotation == 0.0) {
      // Without rotation a scale and one tie point describe the grid. The second minus sign
      // restores the stored sign, as the pixel scale tag expects a positive value for rows that
      // run downwards. The tie point maps raster point (0, 0, 0) to the origin.
      const double scale[3] = {xResolution, -yResolution, 0.0};
      const double tiepoint[6] = {0.0, 0.0, 0.0, xOrigin, yOrigin, 0.0};
      HV_RETURN_IF_ERROR(tags.setTag(HV_TIFFTAG_MODEL_PIXEL_SCALE, HV_TIFF_TYPE_DOUBLE, 3, scale));
      HV_RETURN_IF_ERROR(tags.setTag(HV_TIFFTAG_MODEL_TIEPOINT, HV_TIFF_TYPE_DOUBLE, 6, tiepoint));
    } else {
      // A 4 x 4 matrix in row order, used when scale and tie point cannot express the rotation.
      // Its first row gives x = xResolution * column + xRotation * row + xOrigin, the second gives
      // y likewise, and the third leaves z at 0.
      const double matrix[16] = {xResolution, xRotation, 0.0, xOrigin, yRotation, yResolution,
                                 0.0,         yOrigin,   0.0, 0.0,     0.0,       0.0,
                                 0.0,         0.0,       0.0, 1.0};
      HV_RETURN_IF_ERROR(
          tags.setTag(HV_TIFFTAG_MODEL_TRANSFORMATION, HV_TIFF_TYPE_DOUBLE, 16, matrix));
    }
  }

  HVGeoKeyList keys;
  HVStatus status = collectGeoKeys(database, keys);
  // With no GeoKeys no directory is written, and the pixel tags alone are a valid result.
  if (status == HV_STATUS_SUCCESS && keys.getKeyCount() > 0) {
    status = writeGeoKeyDirectory(keys, tags);
  }
  // A failure among the keys also removes the pixel tags set above, so the caller gets no
  // half-built set from this step.
  if (status != HV_STATUS_SUCCESS) tags.clear();
  return status;
}

HVStatus wktFromGeoTIFFTags(HVGeoTIFFTagSet& tags, std::unique_ptr<char[]>& wkt) {
  // The GTIF handle reads its tags from the given set, so the set has to stay alive until GTIFFree
  // below; the handle does not leave this function.
  wkt.reset();
  HV_RETURN_IF_ERROR(checkGdalData());
  const HVGeoLibrary* geo = nullptr;
  HV_RETURN_IF_ERROR(geoLibrary(geo));
  GTIF* gtif = newGTIFOverTagSet(tags);
  if (gtif == nullptr) return HV_STATUS_FAILURE;

  GeoLibraryLock lock(*geo);
  // libgeotiff's own context would write PROJ's reports to standard error.
  geo->GTIFAttachPROJContext(gtif, geo->quietProjContext);
  HVStatus status = HV_STATUS_FAILURE;
  GTIFDefn definition;
  // The definition starts out zeroed, so a field that GTIFGetDefn does not fill holds no random
  // value.
  std::memset(&definition, 0, sizeof(definition));
  if (geo->GTIFGetDefn(gtif, &definition)) {
    status = takeGdalText(*geo, geo->GTIFGetOGISDefn(gtif, &definition), wkt, HV_STATUS_FAILURE);
  }
  // Reached whether or not a definition was found, and while the lock is still held.
  geo->GTIFFree(gtif);
  return status;
}

HVStatus wktFromGeoTIFFMetadata(const HVMetadataDatabase& database, std::unique_ptr<char[]>& wkt) {
  wkt.reset();
  // Checked before the tags are built, although wktFromGeoTIFFTags checks again, so that a missing
  // GDAL_DATA is reported ahead of a malformed record.
  HV_RETURN_IF_ERROR(checkGdalData());
  HVGeoTIFFTagSet tags;
  HV_RETURN_IF_ERROR(buildGeoTIFFTags(database, tags));
  return wktFromGeoTIFFTags(tags, wkt);
}

// ---- EPSG road ----

bool hasGeoProjectionMetadata(const HVMetadataDatabase& database) {
  // Any one of the three records is enough for a true answer, whereas wktFromGeoMetadata needs all
  // three reads to succeed.
  return database.contains(HV_TAG_GEO_PROJECTED_CS_TYPE) ||
         database.contains(HV_TAG_GEO_HORIZONTAL_DATUM) ||
         database.contains(HV_TAG_IMAGE_HORIZONTAL_UNITS);
}

HVStatus wktFromGeoMetadata(const HVMetadataDatabase& database, std::unique_ptr<char[]>& wkt) {
  wkt.reset();
  HV_RETURN_IF_ERROR(checkGdalData());
  HVConstMetadataAccessor access(&database);
  uint16_t projectedCS = 0;
  uint16_t datum = 0;
  uint16_t units = 0;
  HV_RETURN_IF_ERROR(access.getProjectedCSType(projectedCS));
  HV_RETURN_IF_ERROR(access.getHorizontalDatum(datum));
  HV_RETURN_IF_ERROR(access.getHorizontalUnits(units));
  return wktFromEpsgCode(projectedCS, datum, units, wkt);
}

HVStatus wktFromEpsgCode(uint16_t projectedCSCode, uint16_t /*datumCode*/, uint16_t /*unitsCode*/,
                         std::unique_ptr<char[]>& wkt) {
  wkt.reset();
  HV_RETURN_IF_ERROR(checkGdalData());
  const HVGeoLibrary* geo = nullptr;
  HV_RETURN_IF_ERROR(geoLibrary(geo));
  // A null definition creates an empty reference, which the import below fills.
  OGRSpatialReferenceH handle = geo->OSRNewSpatialReference(nullptr);
  if (handle == nullptr) return HV_STATUS_GEO_INVALID_DOQ;

  GeoLibraryLock lock(*geo);
  const SpatialReference srs(*geo, handle);
  // The import and the validation both have to succeed; either failure gives the same status as an
  // empty export.
  if (geo->OSRImportFromEPSG(srs.get(), projectedCSCode) != OGRERR_NONE)
    return HV_STATUS_GEO_INVALID_DOQ;
  if (geo->OSRValidate(srs.get()) != OGRERR_NONE) return HV_STATUS_GEO_INVALID_DOQ;
  return exportWkt(*geo, srs.get(), wkt, HV_STATUS_GEO_INVALID_DOQ);
}

// ---- "IMG::" road ----

double imgLinearUnitMetres(const char* units) {
  // No name, and further down an unknown name, counts as metres, so the factor is never 0. "FEET"
  // gives 0.3048006096012192, as case is ignored, but the whole name has to match.
  if (units == nullptr) return kLinearUnits[0].metres;
  for (const LinearUnit& unit : kLinearUnits) {
    if (strcasecmp(units, unit.name) == 0) return unit.metres;
  }
  return kLinearUnits[0].metres;
}

uint16_t usgsStatePlaneZone(uint16_t storedZone) {
  // The pairs without a stored number never match: a stored 0 means no zone.
  if (storedZone == 0) return 0;
  // Translates back from the stored number: 3101 gives zone 101 and 5401 gives 4204. A number not
  // in the table gives 0, like no zone.
  for (const ZonePair& pair : kStatePlaneZones) {
    if (pair.stored == storedZone) return pair.usgs;
  }
  return 0;
}

// One more than the highest index setImgProjection reads for the number: UTM reads element 3, so
// 4; equidistant conic reads element 8, so 9; oblique Mercator reads element 12, so 13.
// Geographic, state-plane and undescribed numbers read none. A case that starts reading a higher
// element needs its count raised here.
uint32_t imgProjectionParameterCount(uint16_t number) {
  switch (number) {
    case kImgUTM:
      return 4;
    case kImgEquidistantConic:
      return 9;
    case kImgObliqueMercator:
      return 13;
    case kImgAlbers:
    case kImgLambertConformalConic:
    case kImgMercator:
    case kImgPolarStereographic:
    case kImgPolyconic:
    case kImgTransverseMercator:
    case kImgStereographic:
    case kImgLambertAzimuthal:
    case kImgAzimuthalEquidistant:
    case kImgGnomonic:
    case kImgOrthographic:
    case kImgSinusoidal:
    case kImgEquirectangular:
    case kImgMillerCylindrical:
    case kImgVanDerGrinten:
      return 8;
    default:
      return 0;
  }
}

bool hasImgProjectionMetadata(const HVMetadataDatabase& database) {
  // Name and units alone suffice, since deriveImgProjection can make a local coordinate system
  // from them. Otherwise the complete projection description has to be there.
  if (database.contains(HV_TAG_IMG_PROJECTION_NAME) &&
      database.contains(HV_TAG_IMG_HORIZONTAL_UNITS)) {
    return true;
  }
  const int32_t full[] = {
      HV_TAG_IMG_PROJECTION_TYPE,
      HV_TAG_IMG_PROJECTION_NUMBER,
      HV_TAG_IMG_PROJECTION_ZONE,
      HV_TAG_IMG_PROJECTION_PARAMETERS,
      HV_TAG_IMG_SPHEROID_NAME,
      HV_TAG_IMG_SPHEROID_SEMI_MAJOR_AXIS,
      HV_TAG_IMG_SPHEROID_SEMI_MINOR_AXIS,
      HV_TAG_IMG_SPHEROID_ECCENTRICITY_SQUARED,
      HV_TAG_IMG_SPHEROID_RADIUS,
  };
  for (int32_t tag : full) {
    if (!database.contains(tag)) return false;
  }
  return true;
}

HVStatus wktFromImgMetadata(const HVMetadataDatabase& database, std::unique_ptr<char[]>& wkt) {
  wkt.reset();
  HV_RETURN_IF_ERROR(checkGdalData());
  HVConstMetadataAccessor access(&database);

  HVImgMapInfo mapInfo;
  bool haveName = false;
  bool haveUnits = false;
  HV_RETURN_IF_ERROR(
      readOptionalText(access, HV_TAG_IMG_PROJECTION_NAME, mapInfo.projectionName, haveName));
  HV_RETURN_IF_ERROR(
      readOptionalText(access, HV_TAG_IMG_HORIZONTAL_UNITS, mapInfo.units, haveUnits));
  // The map info counts only when both of its records are present. A name without units is still
  // used below as the projection's name.
  const bool haveMapInfo = haveName && haveUnits;

  HVImgProjection projection;
  // The type record alone decides whether there is a projection. The other records are optional at
  // this point and default to 0 or empty.
  const bool haveProjection = database.contains(HV_TAG_IMG_PROJECTION_TYPE);
  if (haveProjection) {
    std::string type;
    bool present = false;
    HV_RETURN_IF_ERROR(readOptionalText(access, HV_TAG_IMG_PROJECTION_TYPE, type, present));
    projection.local = type == kLocalProjectionType;
    HV_RETURN_IF_ERROR(readOptionalUint16(access, HV_TAG_IMG_PROJECTION_NUMBER, projection.number));
    HV_RETURN_IF_ERROR(readOptionalUint16(access, HV_TAG_IMG_PROJECTION_ZONE, projection.zone));
    projection.name = mapInfo.projectionName;
    // Absent parameters leave the vector empty; wktFromImgProjection then refuses a projection
    // that needs some, unless it is local.
    if (database.contains(HV_TAG_IMG_PROJECTION_PARAMETERS)) {
      const double* values = nullptr;
      uint32_t count = 0;
      if (access.getFloat64Array(HV_TAG_IMG_PROJECTION_PARAMETERS, values, count) !=
          HV_STATUS_SUCCESS) {
        return HV_STATUS_FAILURE;
      }
      // Copied, so the projection does not depend on the record's storage.
      projection.parameters.assign(values, values + count);
    }
    HV_RETURN_IF_ERROR(
        readOptionalText(access, HV_TAG_IMG_SPHEROID_NAME, projection.spheroidName, present));
    HV_RETURN_IF_ERROR(
        readOptionalFloat64(access, HV_TAG_IMG_SPHEROID_SEMI_MAJOR_AXIS, projection.semiMajorAxis));
    HV_RETURN_IF_ERROR(
        readOptionalFloat64(access, HV_TAG_IMG_SPHEROID_SEMI_MINOR_AXIS, projection.semiMinorAxis));
  }
  // With neither a projection nor map info both pointers are null, and the call answers
  // HV_STATUS_FAILURE.
  return wktFromImgProjection(nullptr, haveProjection ? &projection : nullptr,
                              haveMapInfo ? &mapInfo : nullptr, wkt);
}

HVStatus wktFromImgProjection(const HVImgDatum* /*datum*/, const HVImgProjection* projection,
                              const HVImgMapInfo* mapInfo, std::unique_ptr<char[]>& wkt) {
  wkt.reset();
  HV_RETURN_IF_ERROR(checkGdalData());
  if (projection == nullptr && mapInfo == nullptr) return HV_STATUS_FAILURE;
  // A local projection skips these checks, as neither its parameters nor its axes are used. An
  // undescribed number such as 15 needs no parameters but still has its axes checked.
  if (projection != nullptr && !projection->local) {
    // Nothing is read beyond the parameters that are there, and a spheroid
    // must be a real one.
    if (projection->parameters.size() < imgProjectionParameterCount(projection->number)) {
      return HV_STATUS_FAILURE;
    }
    const double a = projection->semiMajorAxis;
    const double b = projection->semiMinorAxis;
    // An axis of 0 passes, as it stands for the default. NaN has to be caught here, because the
    // comparison of the axes below is false for it and would let it through.
    if (!std::isfinite(a) || !std::isfinite(b) || a < 0.0 || b < 0.0) return HV_STATUS_FAILURE;
    // No spheroid is wider across the poles than at the equator.
    if (semiMinorAxisOf(*projection) > semiMajorAxisOf(*projection)) return HV_STATUS_FAILURE;
  }

  const HVGeoLibrary* geo = nullptr;
  HV_RETURN_IF_ERROR(geoLibrary(geo));
  OGRSpatialReferenceH handle = geo->OSRNewSpatialReference(nullptr);
  // Tested before the lock and the owner are set up, so the owner never holds a null handle.
  if (handle == nullptr) return HV_STATUS_FAILURE;

  GeoLibraryLock lock(*geo);
  const SpatialReference srs(*geo, handle);
  return deriveImgProjection(*geo, srs.get(), projection, mapInfo, wkt);
}

}  // namespace Halvern
