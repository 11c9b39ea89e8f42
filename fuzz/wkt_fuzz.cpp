// Fuzz target: georeferencing metadata to WKT through the three roads (GeoTIFF
// keys, an EPSG code, a projection description in "IMG::" records).
//
// Input: a road byte (0 GeoTIFF, 1 EPSG, 2 projection description, 3 all
// three), then records until the bytes end: a key byte (the keys the roads
// read, picked modulo their count), a type byte, a count byte and the values
// (a selector byte each: below 128 one of a few telling values, from 128 on
// the value's bytes). A derivation never changes the metadata; success gives
// a non-empty WKT of balanced brackets and quotes that starts with a
// keyword, failure no WKT.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "image/metadata.h"
#include "image/metadata_block.h"
#include "image/wkt.h"

using namespace Halvern;

namespace {

constexpr const char* kTarget = "wkt_fuzz";

// An entry is picked as selector modulo the table's 49 entries, so 50 wraps round to index 1,
// "GEOTIFF_NUM::1025". Adding, removing or reordering entries changes which keys a saved input
// stands for.
const char* const kKeys[] = {
    // GeoTIFF keys, numbered and named.
    "GEOTIFF_NUM::1024", "GEOTIFF_NUM::1025", "GEOTIFF_NUM::1025::GTRasterTypeGeoKey",
    "GEOTIFF_CHAR::1026", "GEOTIFF_NUM::2048", "GEOTIFF_NUM::2050", "GEOTIFF_NUM::2052",
    "GEOTIFF_NUM::2054", "GEOTIFF_NUM::2056", "GEOTIFF_NUM::2057", "GEOTIFF_NUM::2058",
    "GEOTIFF_NUM::2059", "GEOTIFF_NUM::3072", "GEOTIFF_CHAR::3073", "GEOTIFF_NUM::3074",
    "GEOTIFF_NUM::3075", "GEOTIFF_NUM::3076", "GEOTIFF_NUM::3078", "GEOTIFF_NUM::3080",
    "GEOTIFF_NUM::3081", "GEOTIFF_NUM::3082", "GEOTIFF_NUM::3083", "GEOTIFF_NUM::3092",
    "GEOTIFF_NUM::4096", "GEOTIFF_NUM::65535", "GEOTIFF_NUM::0", "GEOTIFF_NUM::3072::x",
    "GEO::ModelTypeGeoKey", "GEO::ProjectedCSTypeGeoKey", "GEO::PCSCitationGeoKey",
    // Georeferencing and EPSG records.
    "IMAGE::XY_ORIGIN", "IMAGE::X_RESOLUTION", "IMAGE::Y_RESOLUTION", "IMAGE::X_ROTATION",
    "IMAGE::Y_ROTATION", "IMAGE::HORIZONTAL_UNITS", "GEO::HORIZONTAL_DATUM",
    "GEO::HORIZONTAL_COORDSYSTEMZONE",
    // The projection description.
    "IMG::HORIZONTAL_UNITS", "IMG::PROJECTION:NAME", "IMG::PROJECTION:TYPE",
    "IMG::PROJECTION:PARAMETERS", "IMG::SPHEROID:NAME", "IMG::SPHEROID:SEMI_MAJOR_AXIS",
    "IMG::SPHEROID:SEMI_MINOR_AXIS", "IMG::SPHEROID:ECCENTRICITY_SQUARED", "IMG::SPHEROID:RADIUS",
    "IMG::PROJECTION:NUMBER", "IMG::PROJECTION:ZONE"};

// The table selectors of this and the next two tables stay below 128, so entries past the 128th
// could not be reached. The empty string is a value of its own here, apart from the empty texts
// takeText can build.
const char* const kTexts[] = {"UTM", "Geographic", "State Plane", "Transverse Mercator",
                              "Lambert Conformal Conic", "meters", "feet", "US survey feet",
                              "degrees", "GRS 1980", "WGS 84", "Clarke 1866", "local", "",
                              "NAD83 / UTM zone 17N", "Albers Conical Equal Area"};
const double kDoubles[] = {0.0, 1.0, -1.0, 6378137.0, 6356752.314245, 6378206.4, 298.257223563,
                           0.5, 0.9996, 500000.0, 0.5235987755982988, -1.5707963267948966,
                           1e308, -1e-300, 10000000.0, 45.0};
// takeInteger hands these out at 32 bits and addRecord narrows them for the 16-bit types: 65535
// stays itself as an unsigned value but becomes -1 as a signed one.
const uint32_t kIntegers[] = {0, 1, 2, 3, 4, 9, 17, 20, 1024, 2048, 3072, 4326, 26917, 32767,
                              32617, 9001, 65535, 6326, 3857, 7019};

std::string keyOf(uint8_t selector) {
  return kKeys[selector % (sizeof(kKeys) / sizeof(kKeys[0]))];
}

double takeDouble(fuzz::HVFuzzBytes& in) {
  const uint8_t selector = in.takeByte();
  if (selector < 128) return kDoubles[selector % (sizeof(kDoubles) / sizeof(kDoubles[0]))];
  // The eight bytes are taken most significant first: 3F F0 and six zero bytes give 1.0. Any bit
  // pattern can come up, so the roads also meet NaNs, infinities and denormals.
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | in.takeByte();
  double value;
  // The bits are copied because reading them through a cast pointer would break the aliasing
  // rules.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

uint32_t takeInteger(fuzz::HVFuzzBytes& in) {
  const uint8_t selector = in.takeByte();
  // A selector of 31 wraps round the 20 entries to index 11, which is 4326.
  if (selector < 128) return kIntegers[selector % (sizeof(kIntegers) / sizeof(kIntegers[0]))];
  return (uint32_t{in.takeU16()} << 16) | in.takeU16();
}

std::string takeText(fuzz::HVFuzzBytes& in) {
  const uint8_t selector = in.takeByte();
  if (selector < 128) return kTexts[selector % (sizeof(kTexts) / sizeof(kTexts[0]))];
  size_t length = 0;
  // The selector doubles as the length wanted, 0 to 31: 130 asks for 2 bytes. The text is built
  // from the length handed back, which can be shorter near the end of the input.
  const uint8_t* bytes = in.take(selector % 32, length);
  std::string text(reinterpret_cast<const char*>(bytes), length);
  // Records take texts as C strings, so the text ends before its first zero byte; without one,
  // find gives npos and the whole text stays.
  return text.substr(0, text.find('\0'));
}

// Takes one record from the input and offers it to the database. The count is 1 to 8, so there is
// no record without values, and the result of add is dropped because a refused record is no
// failure of this target.
void addRecord(fuzz::HVFuzzBytes& in, HVMetadataDatabase& database) {
  const std::string key = keyOf(in.takeByte());
  const uint8_t type = in.takeByte();
  const uint32_t count = 1 + in.takeByte() % 8;
  switch (type % 5) {
    case 0: {
      std::vector<uint16_t> values(count);
      // Only the low 16 bits are kept, so a raw 0x00011024 is stored as 0x1024.
      for (uint16_t& v : values) v = static_cast<uint16_t>(takeInteger(in));
      (void)database.add(
          HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_UINT16, values.data(), count));
      break;
    }
    case 1: {
      std::vector<uint32_t> values(count);
      for (uint32_t& v : values) v = takeInteger(in);
      (void)database.add(
          HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_UINT32, values.data(), count));
      break;
    }
    case 2: {
      std::vector<double> values(count);
      for (double& v : values) v = takeDouble(in);
      (void)database.add(
          HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_FLOAT64, values.data(), count));
      break;
    }
    case 3: {
      // The strings are sized up front and each is filled before its pointer is taken. Growing
      // this vector in the loop could move the strings and leave earlier pointers dangling.
      std::vector<std::string> texts(count);
      std::vector<const char*> pointers(count);
      for (uint32_t i = 0; i < count; ++i) {
        texts[i] = takeText(in);
        pointers[i] = texts[i].c_str();
      }
      (void)database.add(
          HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_STRING, pointers.data(), count));
      break;
    }
    default: {
      std::vector<int16_t> values(count);
      for (int16_t& v : values) v = static_cast<int16_t>(takeInteger(in));
      (void)database.add(
          HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_SINT16, values.data(), count));
      break;
    }
  }
}

// Serializes the database without markers, so that two states can be compared byte for byte. The
// bytes are copied out because the stream ends with this function.
std::vector<uint8_t> blockOf(const HVMetadataDatabase& database) {
  auto out = fuzz::emptyMemoryStream();
  if (!out) fuzz::fuzzFail(kTarget, "no memory stream");
  HVMetadataBinaryWriter writer(&database, out.get(), false);
  (void)writer.write();
  return std::vector<uint8_t>(out->data(), out->data() + out->size());
}

// Non-empty, a keyword first, brackets and quotes balanced.
bool readableWkt(const char* wkt) {
  // An empty string fails here too, since its terminator is not a capital letter.
  if (wkt == nullptr || !(*wkt >= 'A' && *wkt <= 'Z')) return false;
  int depth = 0;
  bool quoted = false;
  for (const char* p = wkt; *p != '\0'; ++p) {
    // A doubled quote inside a quoted name flips the state twice and so leaves it unchanged.
    // Brackets inside quotes are skipped: A["b(c"] is balanced.
    if (*p == '"') quoted = !quoted;
    if (quoted) continue;
    // Square and round brackets share one depth counter, so nesting is checked but not that the
    // kinds match.
    if (*p == '[' || *p == '(') ++depth;
    if (*p == ']' || *p == ')') {
      // Without this early exit, A]B[ would end at depth 0 and pass.
      if (--depth < 0) return false;
    }
  }
  // At least one square bracket is required, so a bare keyword is refused.
  return depth == 0 && !quoted && std::strchr(wkt, '[') != nullptr;
}

// Holds a road to its contract: a failure status is acceptable whatever its value, as long as the
// pointer is empty. The road argument is the message for a success whose text is unreadable.
void check(HVStatus status, const std::unique_ptr<char[]>& wkt, const char* road) {
  if (status == HV_STATUS_SUCCESS) {
    if (!readableWkt(wkt.get())) fuzz::fuzzFail(kTarget, road, status);
  } else if (wkt) {
    fuzz::fuzzFail(kTarget, "a failed derivation left a WKT", status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The last argument 0 keeps a GDAL_DATA already set in the environment. libFuzzer calls this
  // once before the first input, so GDAL finds the setting when a road first needs it.
  setenv("GDAL_DATA", "/usr/share/gdal", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HVFuzzBytes in(data, size);
  const uint8_t road = in.takeByte() % 4;
  // Filling stops at 64 records even if input is left, which bounds the work of one run.
  HVMetadataDatabase database;
  while (in.remaining() > 0 && database.count() < 64) addRecord(in, database);
  // The snapshot has to be taken before the first road runs, as it is what the final comparison
  // rests on.
  const std::vector<uint8_t> before = blockOf(database);
  const uint32_t countBefore = database.count();

  // All roads share this pointer. With road 3, a text left by one road is still here when the next
  // starts, so a road that fails must also clear what it was given, or check reports it.
  std::unique_ptr<char[]> wkt;
  // The answer of the has... call is dropped here and in the other roads: the derivation runs even
  // on metadata without usable records, which exercises its failure path.
  if (road == 0 || road == 3) {
    (void)hasGeoTIFFMetadata(database);
    // check takes wkt by reference, so it sees the pointer as the derivation left it, whichever
    // argument is evaluated first.
    check(wktFromGeoTIFFMetadata(database, wkt), wkt, "the GeoTIFF road gave an unreadable WKT");
  }
  if (road == 1 || road == 3) {
    (void)hasGeoProjectionMetadata(database);
    check(wktFromGeoMetadata(database, wkt), wkt, "the EPSG road gave an unreadable WKT");
  }
  if (road == 2 || road == 3) {
    (void)hasImgProjectionMetadata(database);
    check(wktFromImgMetadata(database, wkt), wkt, "the projection road gave an unreadable WKT");
  }
  // The count is the cheap test and comes first; the bytes also catch a value altered in place.
  // With road 3 this covers all three roads together and does not tell which one made the change.
  if (database.count() != countBefore || blockOf(database) != before) {
    fuzz::fuzzFail(kTarget, "a derivation changed the metadata");
  }
  return 0;
}
