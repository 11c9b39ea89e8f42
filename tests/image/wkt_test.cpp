/*
 * Checks how metadata records become WKT along three roads: an EPSG code, GeoTIFF keys, and
 * "IMG::" projection records. A test fills a metadata database through the add helpers, runs a
 * derivation, and parses the WKT back with GDAL to compare its structure. The GeoTIFF road has a
 * middle stage, a tag set that libgeotiff reads and writes through callbacks, and that stage is
 * tested on its own too. The fixture sets GDAL_DATA for each test because all the roads refuse to
 * work without it. Failures are expected to give a status and a null result.
 */
#include "image/wkt.h"

#include <cpl_conv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "image/metadata_access.h"
#include "image/wkt_geotiff.h"
#include "support/status.h"

namespace Halvern {
namespace {

constexpr double kDegree = 0.017453292519943295;  // radians per degree

// Where GDAL keeps its data on this machine, found before any test changes
// GDAL_DATA.
std::string gdalDataDirectory() {
  // The lambda runs once per process, on the first call, and later calls return that first answer
  // even after a test has pointed GDAL_DATA elsewhere. If GDAL cannot find its icon file, the
  // fallback path is used; cutting at the last slash then gives /usr/share/gdal.
  static const std::string directory = [] {
    const char* found = CPLFindFile("gdal", "gdalicon.png");
    std::string path = found != nullptr ? found : "/usr/share/gdal/gdalicon.png";
    return path.substr(0, path.rfind('/'));
  }();
  return directory;
}

// Every test starts with GDAL_DATA naming GDAL's data directory and ends
// with the variable as it was.
class Wkt : public testing::Test {
 protected:
  void SetUp() override {
    // The directory is looked up before the variable is replaced, so that the first lookup sees
    // the environment the test program was started with.
    const std::string directory = gdalDataDirectory();
    const char* old = getenv("GDAL_DATA");
    hadOld_ = old != nullptr;
    // The old value is copied because the pointer from getenv may no longer be valid once setenv
    // has changed the variable.
    if (hadOld_) old_ = old;
    ASSERT_EQ(setenv("GDAL_DATA", directory.c_str(), 1), 0);
  }
  void TearDown() override {
    // Tests may unset the variable or point it at a directory they delete, so it is put back here,
    // which googletest does even after a fatal failure in the test body.
    if (hadOld_) {
      setenv("GDAL_DATA", old_.c_str(), 1);
    } else {
      unsetenv("GDAL_DATA");
    }
  }

 private:
  // Tells a variable that was unset from one that was set to an empty text; old_ is empty in both
  // cases.
  bool hadOld_ = false;
  std::string old_;
};

// ASSERT_EQ needs a function returning void, which is why the helpers return nothing. A failed add
// ends the helper but not the calling test, which goes on with that record absent.
void addU16(HVMetadataDatabase& db, const char* key, uint16_t value) {
  ASSERT_EQ(db.add(HVMetadataRecord(key, HV_METADATA_TYPE_UINT16, &value)), HV_STATUS_SUCCESS);
}
void addU16s(HVMetadataDatabase& db, const char* key, const std::vector<uint16_t>& values) {
  ASSERT_EQ(db.add(HVMetadataRecord(key, HV_METADATA_TYPE_UINT16, values.data(),
                                    static_cast<uint32_t>(values.size()))),
            HV_STATUS_SUCCESS);
}
void addU32(HVMetadataDatabase& db, const char* key, uint32_t value) {
  ASSERT_EQ(db.add(HVMetadataRecord(key, HV_METADATA_TYPE_UINT32, &value)), HV_STATUS_SUCCESS);
}
void addF64(HVMetadataDatabase& db, const char* key, double value) {
  ASSERT_EQ(db.add(HVMetadataRecord(key, HV_METADATA_TYPE_FLOAT64, &value)), HV_STATUS_SUCCESS);
}
void addF64s(HVMetadataDatabase& db, const char* key, const std::vector<double>& values) {
  ASSERT_EQ(db.add(HVMetadataRecord(key, HV_METADATA_TYPE_FLOAT64, values.data(),
                                    static_cast<uint32_t>(values.size()))),
            HV_STATUS_SUCCESS);
}
void addText(HVMetadataDatabase& db, const char* key, const char* text) {
  // A string record is built from an array of char pointers, so a single text is passed as the
  // address of its pointer, as an array of one.
  ASSERT_EQ(db.add(HVMetadataRecord(key, HV_METADATA_TYPE_STRING, &text)), HV_STATUS_SUCCESS);
}

// The WKT parsed back by GDAL, so that tests compare structure rather than
// the wording of one GDAL version.
OGRSpatialReference parsed(const std::unique_ptr<char[]>& wkt) {
  OGRSpatialReference srs;
  // EXPECT is used because ASSERT cannot leave a function that returns a value. With a null or
  // unreadable WKT the caller gets an empty system, and its own comparisons fail in turn instead
  // of crashing.
  EXPECT_NE(wkt, nullptr);
  if (wkt != nullptr) {
    EXPECT_EQ(srs.importFromWkt(wkt.get()), OGRERR_NONE) << wkt.get();
  }
  return srs;
}

std::string attr(const OGRSpatialReference& srs, const char* node) {
  const char* value = srs.GetAttrValue(node);
  // GDAL returns null for a node that is not there, and a std::string cannot be built from null.
  // Turning it into an empty text also lets a case table write "" for a system that has no PROJCS.
  return value != nullptr ? value : "";
}

// The tag must exist and hold DOUBLE values: the byte count is worked out as count times 8 without
// looking at the tag's type. Copying the bytes avoids any demand on how the tag's storage is
// aligned.
std::vector<double> doublesOf(const HVGeoTIFFTag* tag) {
  std::vector<double> values(tag->count);
  std::memcpy(values.data(), tag->values.get(), tag->count * sizeof(double));
  return values;
}

std::vector<uint16_t> shortsOf(const HVGeoTIFFTag* tag) {
  // The same copy for SHORT tags, at 2 bytes a value. Used on a tag of a wider type it would
  // return pieces of its values.
  std::vector<uint16_t> values(tag->count);
  std::memcpy(values.data(), tag->values.get(), tag->count * sizeof(uint16_t));
  return values;
}

// Metadata for each road that yields WKT when GDAL_DATA is set.
HVMetadataDatabase epsgMetadata(uint16_t code) {
  HVMetadataDatabase db;
  // The datum and unit records stay the same for all codes, even for 26910, whose expected system
  // is NAD83. The tests thus show that the code decides the system, while the other two records
  // still have to be present and readable.
  addU16(db, "GEO::ProjectedCSTypeGeoKey", code);
  addU16(db, "GEO::HORIZONTAL_DATUM", 6326);
  addU16(db, "IMAGE::HORIZONTAL_UNITS", 9001);
  return db;
}

HVMetadataDatabase geoTIFFMetadata() {
  // The origin and resolutions feed the model tags and the three numbered records become GeoKeys:
  // a projected model (1), pixels as areas (1) and the system 32633. It builds without error as it
  // stands, so tests can add or replace one record and put the outcome down to that change.
  HVMetadataDatabase db;
  addF64s(db, "IMAGE::XY_ORIGIN", {500000.0, 4000000.0});
  addF64(db, "IMAGE::X_RESOLUTION", 2.0);
  addF64(db, "IMAGE::Y_RESOLUTION", 2.0);
  addU16(db, "GEOTIFF_NUM::1024::GTModelTypeGeoKey", 1);
  addU16(db, "GEOTIFF_NUM::1025::GTRasterTypeGeoKey", 1);
  addU16(db, "GEOTIFF_NUM::3072::ProjectedCSTypeGeoKey", 32633);
  return db;
}

HVMetadataDatabase imgMetadata() {
  // Holds both the map information (name and units) and the full projection set. Projection number
  // 1 is UTM and takes its position from the zone, so zone 10 gives the central meridian -123
  // although all 15 parameters are zero.
  HVMetadataDatabase db;
  addText(db, "IMG::PROJECTION:NAME", "UTM zone 10");
  addText(db, "IMG::HORIZONTAL_UNITS", "meters");
  addText(db, "IMG::PROJECTION:TYPE", "GCTP");
  addU16(db, "IMG::PROJECTION:NUMBER", 1);
  addU16(db, "IMG::PROJECTION:ZONE", 10);
  addF64s(db, "IMG::PROJECTION:PARAMETERS", std::vector<double>(15, 0.0));
  addText(db, "IMG::SPHEROID:NAME", "GRS 1980");
  addF64(db, "IMG::SPHEROID:SEMI_MAJOR_AXIS", 6378137.0);
  addF64(db, "IMG::SPHEROID:SEMI_MINOR_AXIS", 6356752.314140356);
  addF64(db, "IMG::SPHEROID:ECCENTRICITY_SQUARED", 0.00669438002290);
  addF64(db, "IMG::SPHEROID:RADIUS", 0.0);
  return db;
}

// ---- GDAL_DATA ----

TEST_F(Wkt, EveryRoadNeedsGdalDataToNameADirectory) {
  // mkdtemp writes the unique name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char scratch[] = "/tmp/wkt_gdaldata_XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string file = std::string(scratch) + "/plain-file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  const HVMetadataDatabase epsg = epsgMetadata(32633);
  const HVMetadataDatabase geotiff = geoTIFFMetadata();
  const HVMetadataDatabase img = imgMetadata();
  struct Case {
    const char* what;
    const char* value;  // null: unset
  };
  // The table below stores c_str() pointers, so this string and the file path must live as long as
  // the cases are used.
  const std::string missing = std::string(scratch) + "/missing";
  const Case cases[] = {
      {"unset", nullptr}, {"empty", ""}, {"missing", missing.c_str()}, {"a file", file.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value == nullptr) {
      unsetenv("GDAL_DATA");
    } else {
      setenv("GDAL_DATA", c.value, 1);
    }
    EXPECT_EQ(checkGdalData(), HV_STATUS_GEO_GDAL_DATA_NOT_SET);
    // Created afresh for each case and passed to all the roads, so the null check at the end shows
    // that none of them produced a text.
    std::unique_ptr<char[]> wkt;
    EXPECT_EQ(wktFromGeoMetadata(epsg, wkt), HV_STATUS_GEO_GDAL_DATA_NOT_SET);
    EXPECT_EQ(wkt, nullptr);
    EXPECT_EQ(wktFromEpsgCode(4326, 0, 0, wkt), HV_STATUS_GEO_GDAL_DATA_NOT_SET);
    EXPECT_EQ(wktFromGeoTIFFMetadata(geotiff, wkt), HV_STATUS_GEO_GDAL_DATA_NOT_SET);
    EXPECT_EQ(wktFromImgMetadata(img, wkt), HV_STATUS_GEO_GDAL_DATA_NOT_SET);
    EXPECT_EQ(wkt, nullptr);
    // Even metadata that would fail later answers the data check first.
    HVMetadataDatabase broken;
    // A GeoKey record of type uint32 makes the GeoTIFF road answer HV_STATUS_FAILURE once the data
    // directory is fine. Getting the GDAL_DATA status here shows which check comes first.
    addU32(broken, "GEOTIFF_NUM::3072", 32633);
    EXPECT_EQ(wktFromGeoTIFFMetadata(broken, wkt), HV_STATUS_GEO_GDAL_DATA_NOT_SET);
    EXPECT_EQ(wktFromGeoMetadata(HVMetadataDatabase(), wkt), HV_STATUS_GEO_GDAL_DATA_NOT_SET);
  }
  // The scratch directory holds nothing but an empty file, and the check still succeeds: it asks
  // for a directory, not for GDAL's files inside it.
  setenv("GDAL_DATA", scratch, 1);
  EXPECT_EQ(checkGdalData(), HV_STATUS_SUCCESS);
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(file.c_str());
  rmdir(scratch);
}

// ---- EPSG road ----

TEST_F(Wkt, EpsgCodesGiveTheirCoordinateSystems) {
  struct Case {
    uint16_t code;
    const char* projcs;  // empty for a geographic system
    const char* geogcs;
    double centralMeridian;
  };
  // A UTM zone's central meridian is 6 * zone - 183 degrees: zone 33 gives 15, zone 11 gives -117
  // and zone 10 gives -123.
  const Case cases[] = {
      {4326, "", "WGS 84", 0.0},
      {32633, "WGS 84 / UTM zone 33N", "WGS 84", 15.0},
      {32611, "WGS 84 / UTM zone 11N", "WGS 84", -117.0},
      {26910, "NAD83 / UTM zone 10N", "NAD83", -123.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::unique_ptr<char[]> wkt;
    ASSERT_EQ(wktFromGeoMetadata(epsgMetadata(c.code), wkt), HV_STATUS_SUCCESS);
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_EQ(attr(srs, "PROJCS"), c.projcs);
    EXPECT_EQ(attr(srs, "GEOGCS"), c.geogcs);
    EXPECT_EQ(srs.IsProjected(), c.projcs[0] != '\0');
    if (srs.IsProjected()) {
      EXPECT_EQ(attr(srs, "PROJECTION"), "Transverse_Mercator");
      EXPECT_DOUBLE_EQ(srs.GetProjParm(SRS_PP_CENTRAL_MERIDIAN), c.centralMeridian);
      EXPECT_DOUBLE_EQ(srs.GetProjParm(SRS_PP_SCALE_FACTOR), 0.9996);
    }
  }
}

TEST_F(Wkt, EpsgRoadFailures) {
  std::unique_ptr<char[]> wkt;
  // Codes that name no coordinate system.
  for (uint16_t code : {0, 1, 65535}) {
    SCOPED_TRACE(code);
    // The code is passed directly here, without records, so the status comes from the lookup of
    // the code and not from reading metadata.
    EXPECT_EQ(wktFromEpsgCode(code, 0, 0, wkt), HV_STATUS_GEO_INVALID_DOQ);
    EXPECT_EQ(wkt, nullptr);
  }

  // The presence test holds, but the datum is missing: the read's status.
  HVMetadataDatabase noDatum;
  addU16(noDatum, "GEO::ProjectedCSTypeGeoKey", 32611);
  addU16(noDatum, "IMAGE::HORIZONTAL_UNITS", 9001);
  // The presence test is content with any one of the three records, while the derivation reads
  // them all. A true answer therefore does not promise a WKT, and the caller still has to handle
  // the status.
  EXPECT_TRUE(hasGeoProjectionMetadata(noDatum));
  EXPECT_EQ(wktFromGeoMetadata(noDatum, wkt), HV_STATUS_METADATA_TAG_NOT_FOUND);
  EXPECT_EQ(wkt, nullptr);

  // A record of another type.
  HVMetadataDatabase wrongType;
  addU16(wrongType, "GEO::ProjectedCSTypeGeoKey", 32611);
  addU16(wrongType, "GEO::HORIZONTAL_DATUM", 6326);
  addF64(wrongType, "IMAGE::HORIZONTAL_UNITS", 1.0);
  // A units record of type float64 gives a type mismatch, unlike the absent record above. The EPSG
  // road passes such read statuses on, where the other two roads answer a plain HV_STATUS_FAILURE.
  EXPECT_EQ(wktFromGeoMetadata(wrongType, wkt), HV_STATUS_IMAGE_DATATYPE_MISMATCH);
  EXPECT_EQ(wkt, nullptr);
}

TEST_F(Wkt, PresenceTests) {
  struct Case {
    const char* key;
    bool geotiff, geo;
  };
  // The GeoTIFF test goes by prefix including the colons, which is why GEOTIFF_NUMBER does not
  // count. The EPSG test goes by three exact keys, so another key under "GEO::" is not enough for
  // it.
  const Case cases[] = {
      {"GEOTIFF_NUM::1024", true, false},     {"GEOTIFF_CHAR::GTCitationGeoKey", true, false},
      {"GEOTIFF_NUMBER", false, false},       {"GEO::ProjectedCSTypeGeoKey", false, true},
      {"GEO::HORIZONTAL_DATUM", false, true}, {"IMAGE::HORIZONTAL_UNITS", false, true},
      {"GEO::ModelTypeGeoKey", false, false}, {"IMG::PROJECTION:NAME", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    HVMetadataDatabase db;
    addU16(db, c.key, 1);
    EXPECT_EQ(hasGeoTIFFMetadata(db), c.geotiff);
    EXPECT_EQ(hasGeoProjectionMetadata(db), c.geo);
    EXPECT_FALSE(hasImgProjectionMetadata(db));
  }

  HVMetadataDatabase mapInfo;
  addText(mapInfo, "IMG::PROJECTION:NAME", "local");
  // A name without units is not yet map information; the pair is needed, whatever the texts say.
  EXPECT_FALSE(hasImgProjectionMetadata(mapInfo));
  addText(mapInfo, "IMG::HORIZONTAL_UNITS", "feet");
  EXPECT_TRUE(hasImgProjectionMetadata(mapInfo));

  // The full projection set without the map information; each record is
  // needed.
  const HVMetadataDatabase full = imgMetadata();
  HVMetadataDatabase withoutMapInfo = full;
  // With the name gone the map information no longer satisfies the test, so the answer now rests
  // on the nine projection and spheroid records. Without this step, the removals in the loop below
  // would go unnoticed.
  ASSERT_EQ(withoutMapInfo.remove("IMG::PROJECTION:NAME"), HV_STATUS_SUCCESS);
  EXPECT_TRUE(hasImgProjectionMetadata(withoutMapInfo));
  for (const char* key : {"IMG::PROJECTION:TYPE", "IMG::PROJECTION:NUMBER", "IMG::PROJECTION:ZONE",
                          "IMG::PROJECTION:PARAMETERS", "IMG::SPHEROID:NAME",
                          "IMG::SPHEROID:SEMI_MAJOR_AXIS", "IMG::SPHEROID:SEMI_MINOR_AXIS",
                          "IMG::SPHEROID:ECCENTRICITY_SQUARED", "IMG::SPHEROID:RADIUS"}) {
    SCOPED_TRACE(key);
    HVMetadataDatabase db = withoutMapInfo;
    ASSERT_EQ(db.remove(key), HV_STATUS_SUCCESS);
    EXPECT_FALSE(hasImgProjectionMetadata(db));
  }
}

// ---- GeoTIFF tags ----

TEST_F(Wkt, TiffTypeSizes) {
  // The position in the table is the TIFF type code, so SHORT (3) takes 2 bytes and DOUBLE (12)
  // takes 8. The codes 0, 13 and 14 give 0, which marks a type that cannot be stored in a tag.
  const uint32_t expected[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 0, 0};
  for (uint16_t type = 0; type < 15; ++type) EXPECT_EQ(tiffTypeSize(type), expected[type]) << type;
}

TEST_F(Wkt, TagSetKeepsOneTagPerNumberInOrder) {
  HVGeoTIFFTagSet tags;
  const double one[] = {1.0};
  const double two[] = {2.0, 3.0};
  ASSERT_EQ(tags.setTag(34736, HV_TIFF_TYPE_DOUBLE, 1, one), HV_STATUS_SUCCESS);
  ASSERT_EQ(tags.setTag(33550, HV_TIFF_TYPE_DOUBLE, 1, one), HV_STATUS_SUCCESS);
  ASSERT_EQ(tags.setTag(34264, HV_TIFF_TYPE_DOUBLE, 1, one), HV_STATUS_SUCCESS);
  // The second value for tag 33550 replaces the first. The count stays at 3 and the search below
  // must find both new numbers, while the chain runs by ascending tag number and not by time of
  // insertion.
  ASSERT_EQ(tags.setTag(33550, HV_TIFF_TYPE_DOUBLE, 2, two), HV_STATUS_SUCCESS);
  EXPECT_EQ(tags.getTagCount(), 3);
  std::vector<uint16_t> order;
  for (const HVGeoTIFFTag* t = tags.getFirstTag(); t != nullptr; t = t->next.get()) {
    order.push_back(t->tag);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{33550, 34264, 34736}));
  ASSERT_NE(tags.findTag(33550), nullptr);
  EXPECT_EQ(doublesOf(tags.findTag(33550)), (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(tags.findTag(34735), nullptr);

  // Three refusals: a type without a size, a count of zero, and null values. The unchanged count
  // afterwards shows that a refused call adds nothing to the set.
  EXPECT_EQ(tags.setTag(1, 13, 1, one), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(tags.setTag(1, HV_TIFF_TYPE_DOUBLE, 0, one), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(tags.setTag(1, HV_TIFF_TYPE_DOUBLE, 1, nullptr), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(tags.getTagCount(), 3);
  tags.clear();
  EXPECT_EQ(tags.getTagCount(), 0);
  EXPECT_EQ(tags.getFirstTag(), nullptr);
}

TEST_F(Wkt, KeyListOrdersByIdAndSurvivesLongLists) {
  HVGeoKeyList keys;
  for (uint16_t id : {3076, 1024, 3073, 2048, 4096, 1025}) {
    auto key = std::make_unique<HVGeoKeyRecord>();
    key->keyId = id;
    // The list takes over the record, so the unique_ptr must be moved in and the local pointer is
    // empty afterwards. The record's own next pointer then links it into the chain by id.
    ASSERT_EQ(keys.add(std::move(key)), HV_STATUS_SUCCESS);
  }
  std::vector<uint16_t> order;
  for (const HVGeoKeyRecord* k = keys.getFirstKey(); k != nullptr; k = k->next.get()) {
    order.push_back(k->keyId);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{1024, 1025, 2048, 3073, 3076, 4096}));
  EXPECT_EQ(keys.getKeyCount(), 6);

  // A full list: the count stops at what a directory holds, and the list
  // goes without deep recursion.
  keys.clear();
  // The ids run from 0 to 65534, which makes 65535 keys, the largest count a 16-bit field can
  // hold. The next add must fail and leave the count as it was, since one more would wrap it to 0.
  for (uint32_t i = 0; i < 65535; ++i) {
    auto key = std::make_unique<HVGeoKeyRecord>();
    key->keyId = static_cast<uint16_t>(i);
    ASSERT_EQ(keys.add(std::move(key)), HV_STATUS_SUCCESS);
  }
  EXPECT_EQ(keys.add(std::make_unique<HVGeoKeyRecord>()), HV_STATUS_FAILURE);
  EXPECT_EQ(keys.getKeyCount(), 65535);
}

TEST_F(Wkt, ModelTagsWithoutRotation) {
  struct Case {
    const char* rasterTypeKey;  // null: no raster type record
    uint16_t rasterType;
    std::vector<double> tiepoint;
  };
  // A tiepoint is three raster numbers followed by three model numbers. With raster type 1 the
  // point moves from the pixel's center to its corner by half a pixel: at resolution 2, x goes
  // from 500000 to 499999 and y from 4000000 up to 4000001. Raster type 2, or no raster type,
  // leaves the origin as it is.
  const Case cases[] = {
      {"GEOTIFF_NUM::1025", 1, {0, 0, 0, 499999, 4000001, 0}},
      {"GEOTIFF_NUM::1025::GTRasterTypeGeoKey", 1, {0, 0, 0, 499999, 4000001, 0}},
      {"GEOTIFF_NUM::1025", 2, {0, 0, 0, 500000, 4000000, 0}},
      {nullptr, 0, {0, 0, 0, 500000, 4000000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rasterTypeKey != nullptr ? c.rasterTypeKey : "none");
    HVMetadataDatabase db;
    addF64s(db, "IMAGE::XY_ORIGIN", {500000.0, 4000000.0});
    addF64(db, "IMAGE::X_RESOLUTION", 2.0);
    addF64(db, "IMAGE::Y_RESOLUTION", 2.0);
    if (c.rasterTypeKey != nullptr) addU16(db, c.rasterTypeKey, c.rasterType);
    HVGeoTIFFTagSet tags;
    ASSERT_EQ(buildGeoTIFFTags(db, tags), HV_STATUS_SUCCESS);
    ASSERT_NE(tags.findTag(HV_TIFFTAG_MODEL_TIEPOINT), nullptr);
    ASSERT_NE(tags.findTag(HV_TIFFTAG_MODEL_PIXEL_SCALE), nullptr);
    EXPECT_EQ(doublesOf(tags.findTag(HV_TIFFTAG_MODEL_TIEPOINT)), c.tiepoint);
    EXPECT_EQ(doublesOf(tags.findTag(HV_TIFFTAG_MODEL_PIXEL_SCALE)),
              (std::vector<double>{2, 2, 0}));
    EXPECT_EQ(tags.findTag(HV_TIFFTAG_MODEL_TRANSFORMATION), nullptr);
  }

  // The named raster-type record wins over the plain one.
  HVMetadataDatabase both;
  addF64s(both, "IMAGE::XY_ORIGIN", {10.0, 20.0});
  addF64(both, "IMAGE::X_RESOLUTION", 4.0);
  addU16(both, "GEOTIFF_NUM::1025::GTRasterTypeGeoKey", 1);
  // This record alone would leave x at 10. The expected 8 is 10 - 4 / 2, so the named record's
  // value 1 was used; y stays at 20 because there is no y resolution to take half of.
  addU16(both, "GEOTIFF_NUM::1025", 2);
  HVGeoTIFFTagSet tags;
  ASSERT_EQ(buildGeoTIFFTags(both, tags), HV_STATUS_SUCCESS);
  EXPECT_EQ(doublesOf(tags.findTag(HV_TIFFTAG_MODEL_TIEPOINT)),
            (std::vector<double>{0, 0, 0, 8, 20, 0}));

  // Without any of the five records there are no model tags.
  HVMetadataDatabase none;
  addU16(none, "GEOTIFF_NUM::1024", 1);
  // The tag set still holds the tiepoint of the previous build. Finding none afterwards shows that
  // a build starts from an empty set and does not add to what it is given.
  ASSERT_EQ(buildGeoTIFFTags(none, tags), HV_STATUS_SUCCESS);
  EXPECT_EQ(tags.findTag(HV_TIFFTAG_MODEL_TIEPOINT), nullptr);
  EXPECT_EQ(tags.findTag(HV_TIFFTAG_MODEL_PIXEL_SCALE), nullptr);
  EXPECT_NE(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY), nullptr);
}

TEST_F(Wkt, ModelTransformationWithRotation) {
  HVMetadataDatabase db;
  addF64s(db, "IMAGE::XY_ORIGIN", {100.0, 200.0});
  addF64(db, "IMAGE::X_RESOLUTION", 2.0);
  addF64(db, "IMAGE::Y_RESOLUTION", 3.0);
  addF64(db, "IMAGE::X_ROTATION", 0.2);
  addF64(db, "IMAGE::Y_ROTATION", 0.1);
  HVGeoTIFFTagSet tags;
  ASSERT_EQ(buildGeoTIFFTags(db, tags), HV_STATUS_SUCCESS);
  EXPECT_EQ(tags.findTag(HV_TIFFTAG_MODEL_TIEPOINT), nullptr);
  EXPECT_EQ(tags.findTag(HV_TIFFTAG_MODEL_PIXEL_SCALE), nullptr);
  EXPECT_EQ(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY), nullptr);
  ASSERT_NE(tags.findTag(HV_TIFFTAG_MODEL_TRANSFORMATION), nullptr);
  // A 4 by 4 matrix, row by row. The first row holds the x resolution 2, the x rotation 0.2 and
  // the origin 100; the second holds the y rotation 0.1, the y resolution negated to -3 because
  // rows run downward, and the origin 200. A rotation cannot be said with a scale and a tiepoint,
  // so those two tags stay away.
  EXPECT_EQ(doublesOf(tags.findTag(HV_TIFFTAG_MODEL_TRANSFORMATION)),
            (std::vector<double>{2, 0.2, 0, 100, 0.1, -3, 0, 200, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(Wkt, GeoKeyDirectoryFromRecords) {
  HVMetadataDatabase db;
  // The records are added out of id order on purpose. Both the entries and the offsets of their
  // values must follow the ids: 3088 is added before 2057, yet its double comes after the two of
  // 2057.
  addU16(db, "GEOTIFF_NUM::3076", 9001);
  addU16(db, "GEO::ModelTypeGeoKey", 1);
  addText(db, "GEO::PCSCitationGeoKey", "UTM");
  addF64s(db, "GEOTIFF_NUM::3088::ProjNatOriginLongGeoKey", {15.0});
  addF64s(db, "GEOTIFF_NUM::2057", {6378137.0, 1.0});
  addText(db, "GEOTIFF_NUM::1026", "");
  // Not GeoKeys: skipped whatever their type.
  addU32(db, "GEOTIFF_NUM::", 1);
  addU32(db, "GEOTIFF_NUM::12x", 1);
  addU32(db, "GEOTIFF_NUM::70000", 1);
  addU32(db, "GEOTIFF_CHAR::GTCitationGeoKey", 1);
  addU32(db, "IMAGE::WIDTH", 1);

  HVGeoTIFFTagSet tags;
  ASSERT_EQ(buildGeoTIFFTags(db, tags), HV_STATUS_SUCCESS);
  ASSERT_NE(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY), nullptr);
  EXPECT_EQ(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY)->type, HV_TIFF_TYPE_SHORT);
  // The header ends with the key count, 6. Each entry after it holds the id, the tag where the
  // value lies, the number of values and an offset there; a location of 0 means that the last
  // number is the value itself. Key 2057 takes doubles 0 and 1, so key 3088 starts at 2.
  EXPECT_EQ(shortsOf(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY)),
            (std::vector<uint16_t>{1,    1,     0, 6,     //
                                   1024, 0,     1, 1,     //
                                   1026, 34737, 1, 0,     //
                                   2057, 34736, 2, 0,     //
                                   3073, 34737, 4, 1,     //
                                   3076, 0,     1, 9001,  //
                                   3088, 34736, 1, 2}));
  const HVGeoTIFFTag* doubles = tags.findTag(HV_TIFFTAG_GEO_DOUBLE_PARAMS);
  ASSERT_NE(doubles, nullptr);
  EXPECT_EQ(doublesOf(doubles), (std::vector<double>{6378137.0, 1.0, 15.0}));
  const HVGeoTIFFTag* ascii = tags.findTag(HV_TIFFTAG_GEO_ASCII_PARAMS);
  ASSERT_NE(ascii, nullptr);
  EXPECT_EQ(ascii->type, HV_TIFF_TYPE_ASCII);
  // Each text is closed by a bar that counts as part of it: the empty text takes 1 character,
  // "UTM" takes 4 and so starts at offset 1. One closing null makes 6.
  ASSERT_EQ(ascii->count, 6u);
  // The length is given explicitly because the comparison has to include the null at the end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ascii->values.get()), 6),
            std::string("|UTM|\0", 6));
}

TEST_F(Wkt, GeoKeyRecordsThatCannotBeKeysFailTheBuild) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*add)(HVMetadataDatabase&);
  };
  const Case cases[] = {
      {"uint32", [](HVMetadataDatabase& db) { addU32(db, "GEOTIFF_NUM::3076", 9001); }},
      {"float32",
       [](HVMetadataDatabase& db) {
         const float v = 1.0f;
         ASSERT_EQ(db.add(HVMetadataRecord("GEO::ModelTypeGeoKey", HV_METADATA_TYPE_FLOAT32, &v)),
                   HV_STATUS_SUCCESS);
       }},
      {"shorts beyond the directory's reach",
       [](HVMetadataDatabase& db) {
         // The count 65535 still fits in 16 bits, so the first key would pass alone. With the
         // three keys of the sample there are five entries, and the values start at 4 + 5 * 4 =
         // 24. The second key's values would then start at 65559, which an offset cannot hold.
         addU16s(db, "GEOTIFF_NUM::5000", std::vector<uint16_t>(65535, 7));
         addU16s(db, "GEOTIFF_NUM::5001", {1, 2});
       }},
      {"too many shorts",
       [](HVMetadataDatabase& db) {
         addU16s(db, "GEOTIFF_NUM::5000", std::vector<uint16_t>(65536, 7));
       }},
      {"no shorts", [](HVMetadataDatabase& db) { addU16s(db, "GEOTIFF_NUM::1024", {}); }},
      {"no doubles", [](HVMetadataDatabase& db) { addF64s(db, "GEOTIFF_NUM::2057", {}); }},
      {"too many doubles",
       [](HVMetadataDatabase& db) {
         addF64s(db, "GEOTIFF_NUM::2057", std::vector<double>(65536, 1.0));
       }},
      {"too long a text",
       [](HVMetadataDatabase& db) {
         // The text itself has 65535 characters, but the closing bar makes 65536, one more than
         // the count field of an entry can hold.
         const std::string text(65535, 'x');
         addText(db, "GEOTIFF_NUM::1026", text.c_str());
       }},
      {"text array",
       [](HVMetadataDatabase& db) {
         const char* texts[] = {"a", "b"};
         ASSERT_EQ(
             db.add(HVMetadataRecord("GEO::PCSCitationGeoKey", HV_METADATA_TYPE_STRING, texts, 2)),
             HV_STATUS_SUCCESS);
       }},
      {"matrix of shorts",
       [](HVMetadataDatabase& db) {
         const uint16_t values[] = {1};
         const uint32_t dims[] = {1, 1};
         // There is a single value, but it is stored with two dimensions, and that shape is
         // refused although the number of values would fit.
         ASSERT_EQ(db.add(HVMetadataRecord("GEOTIFF_NUM::1024", HV_METADATA_TYPE_UINT16, values, 2,
                                           dims)),
                   HV_STATUS_SUCCESS);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sample builds by itself, so the failure comes from the record added next. Some cases
    // repeat an id the sample already has, 1024 for instance; a bad record fails the build even
    // then.
    HVMetadataDatabase db = geoTIFFMetadata();
    c.add(db);
    HVGeoTIFFTagSet tags;
    EXPECT_EQ(buildGeoTIFFTags(db, tags), HV_STATUS_FAILURE);
    // A failed build leaves no tags at all, so a caller cannot go on with half a key directory.
    EXPECT_EQ(tags.getTagCount(), 0);
    std::unique_ptr<char[]> wkt;
    EXPECT_EQ(wktFromGeoTIFFMetadata(db, wkt), HV_STATUS_FAILURE);
    EXPECT_EQ(wkt, nullptr);
  }
}

// A SHORT key of several values cannot stand in place: its values follow
// the key entries in the directory itself, where libgeotiff reads them.
TEST_F(Wkt, MultiValuedShortGeoKeysStandInTheDirectory) {
  HVMetadataDatabase db = geoTIFFMetadata();
  addU16s(db, "GEOTIFF_NUM::5000", {7, 8, 9});
  addU16s(db, "GEOTIFF_NUM::4096::VerticalCSTypeGeoKey", {5703});
  addU16s(db, "GEOTIFF_NUM::5001", {10, 11});
  addF64s(db, "GEOTIFF_NUM::3088", {15.0});
  HVGeoTIFFTagSet tags;
  ASSERT_EQ(buildGeoTIFFTags(db, tags), HV_STATUS_SUCCESS);
  ASSERT_NE(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY), nullptr);
  // Seven keys take 4 + 7 * 4 = 32 numbers, so the values of key 5000 start at 32 and, being
  // three, push those of key 5001 to 35. Key 4096 was added as an array too, but with a single
  // value it stands in its own entry. The count in the header covers the entries, not the numbers
  // behind them.
  EXPECT_EQ(shortsOf(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY)),
            (std::vector<uint16_t>{1,    1,     0, 7,      //
                                   1024, 0,     1, 1,      //
                                   1025, 0,     1, 1,      //
                                   3072, 0,     1, 32633,  //
                                   3088, 34736, 1, 0,      //
                                   4096, 0,     1, 5703,   //
                                   5000, 34735, 3, 32,     //
                                   5001, 34735, 2, 35,     //
                                   7,    8,     9, 10,    11}));

  // libgeotiff reads every key back, and the road gives the WKT of the
  // projected system.
  GTIF* gtif = newGTIFOverTagSet(tags);
  ASSERT_NE(gtif, nullptr);
  unsigned short values[3] = {};
  EXPECT_EQ(GTIFKeyGetSHORT(gtif, static_cast<geokey_t>(5000), values, 0, 3), 3);
  EXPECT_EQ(std::vector<unsigned short>(values, values + 3),
            (std::vector<unsigned short>{7, 8, 9}));
  EXPECT_EQ(GTIFKeyGetSHORT(gtif, static_cast<geokey_t>(5001), values, 0, 2), 2);
  EXPECT_EQ(std::vector<unsigned short>(values, values + 2), (std::vector<unsigned short>{10, 11}));
  EXPECT_EQ(GTIFKeyGetSHORT(gtif, static_cast<geokey_t>(3072), values, 0, 1), 1);
  EXPECT_EQ(values[0], 32633);
  GTIFFree(gtif);

  std::unique_ptr<char[]> wkt;
  // Keys 5000 and 5001 have no part in the projection, and their presence must not keep the system
  // from being found.
  ASSERT_EQ(wktFromGeoTIFFMetadata(db, wkt), HV_STATUS_SUCCESS);
  EXPECT_EQ(attr(parsed(wkt), "PROJCS"), "WGS 84 / UTM zone 33N");
}

TEST_F(Wkt, DuplicateGeoKeysKeepTheFirstRecord) {
  HVMetadataDatabase db;
  addU16(db, "GEOTIFF_NUM::3072::ProjectedCSTypeGeoKey", 32633);
  addU16(db, "GEO::ProjectedCSTypeGeoKey", 26910);
  HVGeoTIFFTagSet tags;
  ASSERT_EQ(buildGeoTIFFTags(db, tags), HV_STATUS_SUCCESS);
  // Both records name key 3072. The one added first stays, so the directory has one entry with
  // 32633, and the later 26910 is dropped without an error.
  EXPECT_EQ(shortsOf(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY)),
            (std::vector<uint16_t>{1, 1, 0, 1, 3072, 0, 1, 32633}));
}

// ---- libgeotiff over a tag set ----

TEST_F(Wkt, CallbacksServeTheTagSet) {
  // libgeotiff hands its callbacks an opaque TIFF pointer. Here that pointer is the address of the
  // tag set, converted through void* because the two types are unrelated, so no TIFF file is
  // involved.
  HVGeoTIFFTagSet tags;
  ::tiff* tif = static_cast<::tiff*>(static_cast<void*>(&tags));
  struct TypeCase {
    unsigned short tag;
    tagtype_t type;
  };
  // The callback knows the six tags GeoTIFF uses and calls the rest unknown, among them 34738,
  // which directly follows the text tag.
  const TypeCase types[] = {{34735, TYPE_SHORT},  {33550, TYPE_DOUBLE}, {33922, TYPE_DOUBLE},
                            {34264, TYPE_DOUBLE}, {34736, TYPE_DOUBLE}, {34737, TYPE_ASCII},
                            {256, TYPE_UNKNOWN},  {34738, TYPE_UNKNOWN}};
  for (const TypeCase& c : types) EXPECT_EQ(tagSetTagType(tif, c.tag), c.type) << c.tag;

  uint16_t directory[] = {1, 1, 0, 0};
  double scale[] = {1.0, 2.0, 0.0};
  char text[] = "abc|";
  EXPECT_EQ(tagSetSetField(tif, 34735, 4, directory), 1);
  EXPECT_EQ(tagSetSetField(tif, 33550, 3, scale), 1);
  // For text the count passed in is ignored: 99 is given, yet 5 values are stored, the four
  // characters of "abc|" and the null. Text passed to the callback must therefore end in a null.
  EXPECT_EQ(tagSetSetField(tif, 34737, 99, text), 1);
  // An unknown tag and a count of zero both answer 0, the callback's sign of failure, and leave
  // the set with its three tags.
  EXPECT_EQ(tagSetSetField(tif, 256, 1, directory), 0);
  EXPECT_EQ(tagSetSetField(tif, 34736, 0, scale), 0);
  EXPECT_EQ(tags.getTagCount(), 3);
  EXPECT_EQ(tags.findTag(34735)->type, HV_TIFF_TYPE_SHORT);
  EXPECT_EQ(tags.findTag(33550)->type, HV_TIFF_TYPE_DOUBLE);
  EXPECT_EQ(tags.findTag(34737)->type, HV_TIFF_TYPE_ASCII);
  EXPECT_EQ(tags.findTag(34737)->count, 5u);

  // Tag 34736 was refused above and so is absent. The callback must then answer 0 and leave the
  // buffer alone, so that libgeotiff does not take over a pointer to nothing.
  int count = 0;
  void* buffer = nullptr;
  EXPECT_EQ(tagSetGetField(tif, 34736, &count, &buffer), 0);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(Wkt, LibgeotiffReadsTheBuiltKeys) {
  HVMetadataDatabase db = geoTIFFMetadata();
  addF64s(db, "GEOTIFF_NUM::3088", {15.0});
  addText(db, "GEOTIFF_NUM::1026", "my citation");
  HVGeoTIFFTagSet tags;
  ASSERT_EQ(buildGeoTIFFTags(db, tags), HV_STATUS_SUCCESS);
  GTIF* gtif = newGTIFOverTagSet(tags);
  ASSERT_NE(gtif, nullptr);
  unsigned short shortValue = 0;
  EXPECT_EQ(GTIFKeyGetSHORT(gtif, static_cast<geokey_t>(3072), &shortValue, 0, 1), 1);
  EXPECT_EQ(shortValue, 32633);
  EXPECT_EQ(GTIFKeyGetSHORT(gtif, static_cast<geokey_t>(1025), &shortValue, 0, 1), 1);
  EXPECT_EQ(shortValue, 1);
  double doubleValue = 0.0;
  EXPECT_EQ(GTIFKeyGetDOUBLE(gtif, static_cast<geokey_t>(3088), &doubleValue, 0, 1), 1);
  EXPECT_EQ(doubleValue, 15.0);
  char citation[64] = {};
  EXPECT_GT(GTIFKeyGetASCII(gtif, static_cast<geokey_t>(1026), citation, sizeof(citation)), 0);
  // The bar that closes the text in the tag is not part of the citation that comes back.
  EXPECT_STREQ(citation, "my citation");
  GTIFFree(gtif);
}

TEST_F(Wkt, KeysWrittenByLibgeotiffReadBack) {
  // libgeotiff writes its keys through the set callback into an empty tag
  // set; a second handle reads them back through the get callback.
  HVGeoTIFFTagSet tags;
  GTIF* writer = newGTIFOverTagSet(tags);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(GTIFKeySet(writer, static_cast<geokey_t>(1024), TYPE_SHORT, 1, 1), 1);
  ASSERT_EQ(GTIFKeySet(writer, static_cast<geokey_t>(3072), TYPE_SHORT, 1, 26910), 1);
  // GTIFKeySet takes its value as a variable argument, so it has to be written as a double; an int
  // such as -123 would be read as the wrong type.
  ASSERT_EQ(GTIFKeySet(writer, static_cast<geokey_t>(3088), TYPE_DOUBLE, 1, -123.0), 1);
  ASSERT_EQ(GTIFKeySet(writer, static_cast<geokey_t>(1026), TYPE_ASCII, 0, "written"), 1);
  // The keys set above live in the handle until this call sends them through the set callback.
  // GTIFFree does not write them, so the order of the two calls matters.
  ASSERT_EQ(GTIFWriteKeys(writer), 1);
  GTIFFree(writer);
  EXPECT_NE(tags.findTag(HV_TIFFTAG_GEO_KEY_DIRECTORY), nullptr);
  EXPECT_NE(tags.findTag(HV_TIFFTAG_GEO_DOUBLE_PARAMS), nullptr);
  EXPECT_NE(tags.findTag(HV_TIFFTAG_GEO_ASCII_PARAMS), nullptr);

  // A new handle has no memory of the first one, so what it returns must have come out of the tag
  // set.
  GTIF* reader = newGTIFOverTagSet(tags);
  ASSERT_NE(reader, nullptr);
  unsigned short code = 0;
  EXPECT_EQ(GTIFKeyGetSHORT(reader, static_cast<geokey_t>(3072), &code, 0, 1), 1);
  EXPECT_EQ(code, 26910);
  double longitude = 0.0;
  EXPECT_EQ(GTIFKeyGetDOUBLE(reader, static_cast<geokey_t>(3088), &longitude, 0, 1), 1);
  EXPECT_EQ(longitude, -123.0);
  char citation[32] = {};
  EXPECT_GT(GTIFKeyGetASCII(reader, static_cast<geokey_t>(1026), citation, sizeof(citation)), 0);
  EXPECT_STREQ(citation, "written");
  GTIFFree(reader);

  std::unique_ptr<char[]> wkt;
  // The tags alone are enough for the WKT; no metadata database takes part here.
  ASSERT_EQ(wktFromGeoTIFFTags(tags, wkt), HV_STATUS_SUCCESS);
  EXPECT_EQ(attr(parsed(wkt), "PROJCS"), "NAD83 / UTM zone 10N");
}

// ---- GeoTIFF road ----

TEST_F(Wkt, GeoTIFFMetadataGivesWkt) {
  // The same pointer receives all three results in this test, so each call has to replace the text
  // the one before it left there.
  std::unique_ptr<char[]> wkt;
  ASSERT_EQ(wktFromGeoTIFFMetadata(geoTIFFMetadata(), wkt), HV_STATUS_SUCCESS);
  {
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_EQ(attr(srs, "PROJCS"), "WGS 84 / UTM zone 33N");
    EXPECT_EQ(attr(srs, "GEOGCS"), "WGS 84");
  }

  // A geographic system by its code.
  HVMetadataDatabase geographic;
  // Model type 2 stands for a geographic system, which then takes its code from key 2048 and not
  // from 3072. The keys arrive under both naming forms, "GEO::" and "GEOTIFF_NUM::", and end up in
  // one directory.
  addU16(geographic, "GEO::ModelTypeGeoKey", 2);
  addU16(geographic, "GEOTIFF_NUM::2048::GeographicTypeGeoKey", 4326);
  ASSERT_EQ(wktFromGeoTIFFMetadata(geographic, wkt), HV_STATUS_SUCCESS);
  {
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_TRUE(srs.IsGeographic());
    EXPECT_EQ(attr(srs, "GEOGCS"), "WGS 84");
  }

  // A user-defined transverse Mercator, its parameters in DOUBLE keys.
  HVMetadataDatabase custom;
  addU16(custom, "GEO::ModelTypeGeoKey", 1);
  addU16(custom, "GEOTIFF_NUM::1025", 1);
  addText(custom, "GEOTIFF_NUM::1026", "custom TM");
  addU16(custom, "GEOTIFF_NUM::2048", 4326);
  // 32767 is GeoTIFF's value for user-defined. It makes the reader assemble the system from the
  // single keys, so the central meridian 21 must come from key 3088, the scale from 3092 and the
  // false easting from 3082, on top of the geographic system 4326.
  addU16(custom, "GEO::ProjectedCSTypeGeoKey", 32767);
  addU16(custom, "GEOTIFF_NUM::3074", 32767);
  addU16(custom, "GEOTIFF_NUM::3075", 1);  // transverse Mercator
  addU16(custom, "GEOTIFF_NUM::3076", 9001);
  addF64s(custom, "GEOTIFF_NUM::3081", {0.0});
  addF64s(custom, "GEOTIFF_NUM::3082", {500000.0});
  addF64s(custom, "GEOTIFF_NUM::3083", {0.0});
  addF64s(custom, "GEOTIFF_NUM::3088", {21.0});
  addF64s(custom, "GEOTIFF_NUM::3092", {0.9996});
  ASSERT_EQ(wktFromGeoTIFFMetadata(custom, wkt), HV_STATUS_SUCCESS);
  {
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_TRUE(srs.IsProjected());
    EXPECT_EQ(attr(srs, "PROJECTION"), "Transverse_Mercator");
    EXPECT_DOUBLE_EQ(srs.GetProjParm(SRS_PP_CENTRAL_MERIDIAN), 21.0);
    EXPECT_DOUBLE_EQ(srs.GetProjParm(SRS_PP_SCALE_FACTOR), 0.9996);
    EXPECT_DOUBLE_EQ(srs.GetProjParm(SRS_PP_FALSE_EASTING), 500000.0);
  }
}

TEST_F(Wkt, GeoTIFFRoadWithoutKeysGivesNoWkt) {
  HVMetadataDatabase db;
  addText(db, "GEOTIFF_CHAR::GTCitationGeoKey", "nothing");
  addF64s(db, "IMAGE::XY_ORIGIN", {1.0, 2.0});
  // The presence test sees the prefix and says yes, but the text record is no GeoKey and the
  // origin gives no key either. Without keys there is nothing to build a system from, so the road
  // ends in a failure and not in an empty WKT.
  EXPECT_TRUE(hasGeoTIFFMetadata(db));
  std::unique_ptr<char[]> wkt;
  EXPECT_EQ(wktFromGeoTIFFMetadata(db, wkt), HV_STATUS_FAILURE);
  EXPECT_EQ(wkt, nullptr);
}

TEST_F(Wkt, GeoTIFFRoadSurvivesEveryRecordTypeAndShape) {
  // Every GeoKey record of the sample, turned into every type, with zero,
  // one and several values: a status each time, WKT or not.
  const HVMetadataDatabase base = geoTIFFMetadata();
  // The bytes are read as whatever type the loop is at. Four 64-bit words are enough for four
  // values of any numeric type up to 8 bytes wide, so the record does not read past the array.
  const uint64_t words[4] = {1, 2, 3, 4};
  const char* texts[4] = {"a", "", "b", "c"};
  for (uint32_t i = 0; i < base.count(); ++i) {
    const HVMetadataRecord* victim = nullptr;
    ASSERT_EQ(base.getByIndex(i, victim), HV_STATUS_SUCCESS);
    // The key is copied out of the record, because it is used to name the trace and to remove and
    // add records in the copies made below.
    const std::string key = victim->getKey();
    // The loop counts through the type values as integers and relies on them being consecutive
    // from HV_METADATA_TYPE_NONE to HV_METADATA_TYPE_STRING.
    for (int32_t type = HV_METADATA_TYPE_NONE; type <= HV_METADATA_TYPE_STRING; ++type) {
      for (uint32_t count : {0u, 1u, 4u}) {
        SCOPED_TRACE(key + " type " + std::to_string(type) + " count " + std::to_string(count));
        HVMetadataDatabase db = base;
        ASSERT_EQ(db.remove(key.c_str()), HV_STATUS_SUCCESS);
        const void* values = type == HV_METADATA_TYPE_STRING ? static_cast<const void*>(texts)
                                                             : static_cast<const void*>(words);
        ASSERT_EQ(db.add(HVMetadataRecord(key.c_str(), static_cast<HVMetadataDataType>(type),
                                          values, count)),
                  HV_STATUS_SUCCESS);
        std::unique_ptr<char[]> wkt;
        const HVStatus status = wktFromGeoTIFFMetadata(db, wkt);
        EXPECT_TRUE(status == HV_STATUS_SUCCESS || status == HV_STATUS_FAILURE) << status;
        // The status and the pointer have to agree both ways: a success comes with a text, and a
        // failure with null.
        EXPECT_EQ(status == HV_STATUS_SUCCESS, wkt != nullptr);
      }
    }
  }
}

// ---- "IMG::" road ----

TEST_F(Wkt, LinearUnitsAndStatePlaneZones) {
  struct UnitCase {
    const char* text;
    double metres;
  };
  // Upper and lower case make no difference. Feet without a qualifier are US survey feet,
  // 0.3048006096012192, and only the name with "international" gives 0.3048. Names that are not
  // known, the empty text and null count as metres.
  const UnitCase units[] = {
      {"US_Survey_Feet", 0.3048006096012192},
      {"FT", 0.3048006096012192},
      {"international_foot", 0.3048},
      {"Meters", 1.0},
      {"km", 1000.0},
      {"in", 0.0254000508001},
      {"clarke_feet", 0.3047972651},
      {"Indian_Foot", 0.3047995142},
      {"modified_american_feet", 0.304812253},
      {"mi", 1609.344},
      {"furlongs", 1.0},
      {"", 1.0},
  };
  for (const UnitCase& c : units) EXPECT_EQ(imgLinearUnitMetres(c.text), c.metres) << c.text;
  EXPECT_EQ(imgLinearUnitMetres(nullptr), 1.0);

  struct ZoneCase {
    uint16_t stored, usgs;
  };
  // The table turns the stored zone number into the USGS one, for example 3276 into 401. A result
  // of 0 means the zone is unknown; 3102 gives 0 although its neighbour 3101 is known, so there is
  // no formula to fall back on.
  const ZoneCase zones[] = {{3101, 101}, {3276, 401}, {6051, 5201}, {6076, 5200},
                            {5400, 0},   {3102, 0},   {0, 0},       {65535, 0}};
  for (const ZoneCase& c : zones) EXPECT_EQ(usgsStatePlaneZone(c.stored), c.usgs) << c.stored;
}

// Fills in the number, name, parameters and a Clarke 1866 spheroid, which differs from the default
// axes, so a mix-up of the two shows. The zone and the local flag keep their defaults, and the
// tests that need them set them afterwards.
HVImgProjection projectionOf(uint16_t number, std::vector<double> parameters) {
  HVImgProjection projection;
  projection.number = number;
  projection.name = "my projection";
  projection.parameters = std::move(parameters);
  projection.spheroidName = "Clarke 1866";
  projection.semiMajorAxis = 6378206.4;
  projection.semiMinorAxis = 6356583.8;
  return projection;
}

// Angles in the parameters are radians.
std::vector<double> conicParameters(double p2, double p3, double p4, double p5, double p8 = 1.0) {
  // Slots 2 to 5 receive the angles, given in degrees and stored as radians. Slots 6 and 7 hold
  // the false easting and northing, and slot 8 says whether a conic has a second standard
  // parallel. What slots 2 and 3 mean depends on the projection number.
  std::vector<double> p(15, 0.0);
  p[2] = p2 * kDegree;
  p[3] = p3 * kDegree;
  p[4] = p4 * kDegree;
  p[5] = p5 * kDegree;
  p[6] = 1000.0;
  p[7] = 2000.0;
  p[8] = p8;
  return p;
}

TEST_F(Wkt, ProjectionNumbersSetTheirProjections) {
  struct Param {
    const char* name;
    double value;
  };
  struct Case {
    uint16_t number;
    std::vector<double> parameters;
    const char* projection;
    std::vector<Param> expected;
  };
  std::vector<double> tm = conicParameters(0.0, 0.0, -75.0, 10.0);
  // For transverse Mercator slot 2 is the scale factor and not an angle, so it is written after
  // the helper has done its conversion to radians.
  tm[2] = 0.9996;
  std::vector<double> hom = conicParameters(0.0, 30.0, -100.0, 45.0);
  // The oblique Mercator has its scale factor in slot 2 and its azimuth, 30 degrees, in slot 3.
  // The positive slot 12 selects the form with one point and an azimuth; the form through two
  // points gives no WKT.
  hom[2] = 0.5;
  hom[12] = 1.0;
  const std::vector<Case> cases = {
      {3,
       conicParameters(29.5, 45.5, -96.0, 23.0),
       SRS_PT_ALBERS_CONIC_EQUAL_AREA,
       {{SRS_PP_STANDARD_PARALLEL_1, 29.5},
        {SRS_PP_STANDARD_PARALLEL_2, 45.5},
        {SRS_PP_LONGITUDE_OF_CENTER, -96.0},
        {SRS_PP_LATITUDE_OF_CENTER, 23.0},
        {SRS_PP_FALSE_EASTING, 1000.0},
        {SRS_PP_FALSE_NORTHING, 2000.0}}},
      {4,
       conicParameters(33.0, 45.0, -96.0, 39.0),
       SRS_PT_LAMBERT_CONFORMAL_CONIC_2SP,
       {{SRS_PP_STANDARD_PARALLEL_1, 33.0},
        {SRS_PP_STANDARD_PARALLEL_2, 45.0},
        {SRS_PP_CENTRAL_MERIDIAN, -96.0},
        {SRS_PP_LATITUDE_OF_ORIGIN, 39.0}}},
      {5,
       conicParameters(0.0, 0.0, 10.0, 0.0),
       SRS_PT_MERCATOR_1SP,
       {{SRS_PP_CENTRAL_MERIDIAN, 10.0}, {SRS_PP_SCALE_FACTOR, 1.0}}},
      {6,
       conicParameters(0.0, 0.0, -45.0, 90.0),
       SRS_PT_POLAR_STEREOGRAPHIC,
       {{SRS_PP_CENTRAL_MERIDIAN, -45.0}, {SRS_PP_LATITUDE_OF_ORIGIN, 90.0}}},
      {7,
       conicParameters(0.0, 0.0, -96.0, 30.0),
       SRS_PT_POLYCONIC,
       {{SRS_PP_CENTRAL_MERIDIAN, -96.0}, {SRS_PP_LATITUDE_OF_ORIGIN, 30.0}}},
      {8,
       conicParameters(20.0, 60.0, -96.0, 40.0),
       SRS_PT_EQUIDISTANT_CONIC,
       {{SRS_PP_STANDARD_PARALLEL_1, 20.0},
        {SRS_PP_STANDARD_PARALLEL_2, 60.0},
        {SRS_PP_LONGITUDE_OF_CENTER, -96.0},
        {SRS_PP_LATITUDE_OF_CENTER, 40.0}}},
      // p8 = 0: one standard parallel, given twice.
      {8,
       conicParameters(20.0, 60.0, -96.0, 40.0, 0.0),
       SRS_PT_EQUIDISTANT_CONIC,
       {{SRS_PP_STANDARD_PARALLEL_1, 20.0}, {SRS_PP_STANDARD_PARALLEL_2, 20.0}}},
      {9,
       tm,
       SRS_PT_TRANSVERSE_MERCATOR,
       {{SRS_PP_CENTRAL_MERIDIAN, -75.0},
        {SRS_PP_LATITUDE_OF_ORIGIN, 10.0},
        {SRS_PP_SCALE_FACTOR, 0.9996}}},
      {10,
       conicParameters(0.0, 0.0, 5.0, 52.0),
       SRS_PT_STEREOGRAPHIC,
       {{SRS_PP_CENTRAL_MERIDIAN, 5.0}, {SRS_PP_LATITUDE_OF_ORIGIN, 52.0}}},
      {11,
       conicParameters(0.0, 0.0, 10.0, 52.0),
       SRS_PT_LAMBERT_AZIMUTHAL_EQUAL_AREA,
       {{SRS_PP_LONGITUDE_OF_CENTER, 10.0}, {SRS_PP_LATITUDE_OF_CENTER, 52.0}}},
      {12,
       conicParameters(0.0, 0.0, 10.0, 52.0),
       SRS_PT_AZIMUTHAL_EQUIDISTANT,
       {{SRS_PP_LONGITUDE_OF_CENTER, 10.0}, {SRS_PP_LATITUDE_OF_CENTER, 52.0}}},
      {13,
       conicParameters(0.0, 0.0, 10.0, 52.0),
       SRS_PT_GNOMONIC,
       {{SRS_PP_CENTRAL_MERIDIAN, 10.0}, {SRS_PP_LATITUDE_OF_ORIGIN, 52.0}}},
      {14,
       conicParameters(0.0, 0.0, 10.0, 52.0),
       SRS_PT_ORTHOGRAPHIC,
       {{SRS_PP_CENTRAL_MERIDIAN, 10.0}, {SRS_PP_LATITUDE_OF_ORIGIN, 52.0}}},
      {16,
       conicParameters(0.0, 0.0, 20.0, 0.0),
       SRS_PT_SINUSOIDAL,
       {{SRS_PP_LONGITUDE_OF_CENTER, 20.0}}},
      {17,
       conicParameters(0.0, 0.0, 20.0, 30.0),
       SRS_PT_EQUIRECTANGULAR,
       {{SRS_PP_CENTRAL_MERIDIAN, 20.0},
        {SRS_PP_LATITUDE_OF_ORIGIN, 30.0},
        {SRS_PP_FALSE_EASTING, 1000.0}}},
      {18,
       conicParameters(0.0, 0.0, 20.0, 30.0),
       SRS_PT_MILLER_CYLINDRICAL,
       {{SRS_PP_LONGITUDE_OF_CENTER, 20.0}, {SRS_PP_FALSE_NORTHING, 2000.0}}},
      {19,
       conicParameters(0.0, 0.0, 20.0, 0.0),
       SRS_PT_VANDERGRINTEN,
       {{SRS_PP_CENTRAL_MERIDIAN, 20.0}}},
      {20,
       hom,
       SRS_PT_HOTINE_OBLIQUE_MERCATOR,
       {{SRS_PP_LATITUDE_OF_CENTER, 45.0},
        {SRS_PP_LONGITUDE_OF_CENTER, -100.0},
        {SRS_PP_AZIMUTH, 30.0},
        {SRS_PP_SCALE_FACTOR, 0.5}}},
  };
  HVImgMapInfo mapInfo{"my projection", "meters"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const HVImgProjection projection = projectionOf(c.number, c.parameters);
    std::unique_ptr<char[]> wkt;
    ASSERT_EQ(wktFromImgProjection(nullptr, &projection, &mapInfo, wkt), HV_STATUS_SUCCESS);
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_EQ(attr(srs, "PROJCS"), "my projection");
    EXPECT_EQ(attr(srs, "PROJECTION"), c.projection);
    for (const Param& p : c.expected) {
      // GDAL returns -999 when the parameter is missing, so an absent one fails even where 0 would
      // be expected. The tolerance allows for the way from degrees to radians and back.
      EXPECT_NEAR(srs.GetProjParm(p.name, -999.0), p.value, 1e-9) << p.name;
    }
    // The spheroid of the description, not a default one.
    EXPECT_EQ(attr(srs, "GEOGCS"), "Clarke 1866");
    EXPECT_NEAR(srs.GetSemiMajor(), 6378206.4, 1e-6);
    // The inverse flattening follows from the axes as 1 / (1 - b / a), here about 294.98, and not
    // from the eccentricity.
    EXPECT_NEAR(srs.GetInvFlattening(), 1.0 / (1.0 - 6356583.8 / 6378206.4), 1e-6);
  }
}

TEST_F(Wkt, UtmStatePlaneAndGeographic) {
  std::unique_ptr<char[]> wkt;
  HVImgMapInfo feet{"UTM", "US_Survey_Feet"};

  // UTM: the hemisphere from the sign of p3; units under their own spelling.
  for (double p3 : {1.0, -1.0}) {
    SCOPED_TRACE(p3);
    std::vector<double> p(8, 0.0);
    p[3] = p3;
    HVImgProjection utm = projectionOf(1, p);
    utm.zone = 10;
    ASSERT_EQ(wktFromImgProjection(nullptr, &utm, &feet, wkt), HV_STATUS_SUCCESS);
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_EQ(attr(srs, "PROJECTION"), SRS_PT_TRANSVERSE_MERCATOR);
    EXPECT_DOUBLE_EQ(srs.GetProjParm(SRS_PP_CENTRAL_MERIDIAN), -123.0);
    const char* unitName = nullptr;
    EXPECT_DOUBLE_EQ(srs.GetLinearUnits(&unitName), 0.3048006096012192);
    EXPECT_STREQ(unitName, "US_Survey_Feet");
    EXPECT_NEAR(srs.GetProjParm(SRS_PP_FALSE_NORTHING),
                p3 > 0 ? 0.0 : 10000000.0 / 0.3048006096012192, 1e-3);
  }

  // State plane: the zone through the table, the datum from the semi-major
  // axis.
  struct Case {
    double a;
    const char* geogcs;
  };
  for (const Case& c : {Case{6378137.0, "NAD83"}, Case{6378206.4, "NAD27"}}) {
    SCOPED_TRACE(c.geogcs);
    // State plane needs no parameters, since the zone and the datum say it all. The semi-major
    // axis chooses the datum: 6378137.0 means NAD83 and 6378206.4 means NAD27.
    HVImgProjection sp = projectionOf(2, {});
    sp.zone = 3276;  // California zone 1
    sp.semiMajorAxis = c.a;
    HVImgMapInfo metres{"SP", "meters"};
    ASSERT_EQ(wktFromImgProjection(nullptr, &sp, &metres, wkt), HV_STATUS_SUCCESS);
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_TRUE(srs.IsProjected());
    EXPECT_EQ(attr(srs, "GEOGCS"), c.geogcs);
    EXPECT_NE(attr(srs, "PROJCS").find("California"), std::string::npos) << attr(srs, "PROJCS");
    EXPECT_EQ(attr(srs, "PROJECTION"), SRS_PT_LAMBERT_CONFORMAL_CONIC_2SP);
  }
  // A zone the table does not know gives no WKT rather than a broken one.
  HVImgProjection unknownZone = projectionOf(2, {});
  unknownZone.zone = 3102;
  EXPECT_EQ(wktFromImgProjection(nullptr, &unknownZone, &feet, wkt), HV_STATUS_FAILURE);
  // The pointer still held the California text from the loop above, so a null here shows that a
  // failing call clears the earlier result.
  EXPECT_EQ(wkt, nullptr);

  // Geographic: a GEOGCS named by the spheroid; default axes when 0; a
  // sphere has no flattening.
  struct GeoCase {
    double a, b, semiMajor, inverseFlattening;
  };
  const GeoCase geo[] = {
      {6378206.4, 6356583.8, 6378206.4, 1.0 / (1.0 - 6356583.8 / 6378206.4)},
      {0.0, 0.0, 6378137.0, 1.0 / (1.0 - 6356752.3 / 6378137.0)},
      {6371000.0, 6371000.0, 6371000.0, 0.0},
  };
  for (const GeoCase& c : geo) {
    SCOPED_TRACE(c.a);
    HVImgProjection projection = projectionOf(0, {});
    projection.semiMajorAxis = c.a;
    projection.semiMinorAxis = c.b;
    ASSERT_EQ(wktFromImgProjection(nullptr, &projection, &feet, wkt), HV_STATUS_SUCCESS);
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_TRUE(srs.IsGeographic());
    EXPECT_EQ(attr(srs, "GEOGCS"), "Clarke 1866");
    EXPECT_NEAR(srs.GetSemiMajor(), c.semiMajor, 1e-6);
    EXPECT_NEAR(srs.GetInvFlattening(), c.inverseFlattening, 1e-6);
  }
}

TEST_F(Wkt, LocalCoordinateSystems) {
  std::unique_ptr<char[]> wkt;
  struct Case {
    const char* what;
    bool haveProjection;
    bool local;
    uint16_t number;
  };
  // Four ways lead to a local system: no projection at all, the local flag, number 15, and a
  // number that is not known. The second case uses number 1, which is UTM otherwise, so the flag
  // must win over the number.
  const Case cases[] = {
      {"map information only", false, false, 0},
      {"local type", true, true, 1},
      {"number 15", true, false, 15},
      {"unknown number", true, false, 99},
  };
  HVImgMapInfo mapInfo{"Plant grid", "Feet"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HVImgProjection projection = projectionOf(c.number, {});
    projection.name = "Plant grid";
    projection.local = c.local;
    ASSERT_EQ(
        wktFromImgProjection(nullptr, c.haveProjection ? &projection : nullptr, &mapInfo, wkt),
        HV_STATUS_SUCCESS);
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_TRUE(srs.IsLocal());
    EXPECT_EQ(attr(srs, "LOCAL_CS"), "Plant grid");
    const char* unitName = nullptr;
    EXPECT_DOUBLE_EQ(srs.GetLinearUnits(&unitName), 0.3048006096012192);
    EXPECT_STREQ(unitName, "Feet");
  }
  // With neither a projection nor map information there is no name or unit to build even a local
  // system. The null afterwards also shows that the last text from the loop was cleared.
  EXPECT_EQ(wktFromImgProjection(nullptr, nullptr, nullptr, wkt), HV_STATUS_FAILURE);
  EXPECT_EQ(wkt, nullptr);
}

TEST_F(Wkt, ImgProjectionsThatYieldNoWkt) {
  std::unique_ptr<char[]> wkt;
  HVImgMapInfo mapInfo{"name", "meters"};
  // Every parameter count short of what the projection needs.
  for (uint16_t number = 0; number <= 21; ++number) {
    // The needed count comes from the code under test, so the loop tries all shorter lists without
    // repeating the numbers here. A projection that needs no parameters has no shorter list and is
    // skipped.
    const uint32_t needed = imgProjectionParameterCount(number);
    for (uint32_t count = 0; count < needed; ++count) {
      SCOPED_TRACE(std::to_string(number) + " with " + std::to_string(count));
      const HVImgProjection projection = projectionOf(number, std::vector<double>(count, 0.1));
      EXPECT_EQ(wktFromImgProjection(nullptr, &projection, &mapInfo, wkt), HV_STATUS_FAILURE);
      EXPECT_EQ(wkt, nullptr);
    }
  }
  // Oblique Mercator through two points (p12 not positive).
  const HVImgProjection hom = projectionOf(20, std::vector<double>(13, 0.0));
  EXPECT_EQ(wktFromImgProjection(nullptr, &hom, &mapInfo, wkt), HV_STATUS_FAILURE);
  // Spheroids that are none.
  for (double a : {-1.0, std::nan(""), HUGE_VAL}) {
    // Negative, not a number and infinite. Zero is left out because it stands for the default axis
    // and is accepted.
    SCOPED_TRACE(a);
    HVImgProjection bad = projectionOf(0, {});
    bad.semiMajorAxis = a;
    EXPECT_EQ(wktFromImgProjection(nullptr, &bad, &mapInfo, wkt), HV_STATUS_FAILURE);
    EXPECT_EQ(wkt, nullptr);
  }
}

// A semi-minor axis above the semi-major one is no spheroid; 0 stands for
// the default axis on either side, so the check holds after the defaults.
TEST_F(Wkt, SemiMinorAxisAboveTheSemiMajorIsRefused) {
  struct Case {
    double a, b;
    bool yields;
  };
  // A zero is replaced before the axes are compared. In the second case the semi-major axis
  // becomes 6378137 and lies below 6400000; in the third the semi-minor axis becomes 6356752.3 and
  // lies above 6000000. Equal axes are a sphere and pass.
  const Case cases[] = {
      {6378137.0, 6400000.0, false}, {0.0, 6400000.0, false},      {6000000.0, 0.0, false},
      {6378137.0, 6378137.1, false}, {6378137.0, 6378137.0, true}, {6378137.0, 0.0, true},
      {0.0, 6356000.0, true},
  };
  HVImgMapInfo mapInfo{"name", "meters"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
    // Geographic, UTM and transverse Mercator. Eight zero parameters are enough for all three and
    // the zone is there for UTM, so the axes alone decide the outcome.
    for (uint16_t number : {0, 1, 9}) {
      SCOPED_TRACE(number);
      HVImgProjection projection = projectionOf(number, std::vector<double>(8, 0.0));
      projection.zone = 10;
      projection.semiMajorAxis = c.a;
      projection.semiMinorAxis = c.b;
      std::unique_ptr<char[]> wkt;
      EXPECT_EQ(wktFromImgProjection(nullptr, &projection, &mapInfo, wkt),
                c.yields ? HV_STATUS_SUCCESS : HV_STATUS_FAILURE);
      EXPECT_EQ(wkt != nullptr, c.yields);
    }
  }
  // Through the records as well.
  HVMetadataDatabase db = imgMetadata();
  ASSERT_EQ(db.remove("IMG::SPHEROID:SEMI_MINOR_AXIS"), HV_STATUS_SUCCESS);
  // Half a metre above the semi-major axis of the sample, 6378137.0, is enough for a refusal.
  addF64(db, "IMG::SPHEROID:SEMI_MINOR_AXIS", 6378137.5);
  std::unique_ptr<char[]> wkt;
  EXPECT_EQ(wktFromImgMetadata(db, wkt), HV_STATUS_FAILURE);
  EXPECT_EQ(wkt, nullptr);
}

// GDAL, libgeotiff and PROJ report what they cannot find; a road that yields
// nothing or something else is still silent.
TEST_F(Wkt, LibraryReportsStayOffStandardError) {
  HVMetadataDatabase unknownCode;
  addU16(unknownCode, "GEOTIFF_NUM::1024", 1);
  addU16(unknownCode, "GEOTIFF_NUM::3072", 12345);
  HVMetadataDatabase unknownGeographic;
  addU16(unknownGeographic, "GEOTIFF_NUM::1024", 2);
  addU16(unknownGeographic, "GEOTIFF_NUM::2048", 9999);
  HVMetadataDatabase unknownDatum;
  addU16(unknownDatum, "GEOTIFF_NUM::1024", 2);
  addU16(unknownDatum, "GEOTIFF_NUM::2048", 32767);
  addU16(unknownDatum, "GEOTIFF_NUM::2050", 1234);
  HVImgProjection unknownZone = projectionOf(2, {});
  unknownZone.zone = 3102;
  HVImgMapInfo mapInfo{"SP", "meters"};

  // From here to the end of the capture the statuses are just stored. An ASSERT in between could
  // return early and leave standard error redirected for the tests that follow.
  testing::internal::CaptureStderr();
  std::unique_ptr<char[]> wkt;
  const HVStatus geotiff[] = {wktFromGeoTIFFMetadata(unknownCode, wkt),
                              wktFromGeoTIFFMetadata(unknownGeographic, wkt),
                              wktFromGeoTIFFMetadata(unknownDatum, wkt)};
  const HVStatus epsg = wktFromEpsgCode(12345, 0, 0, wkt);
  const HVStatus img = wktFromImgProjection(nullptr, &unknownZone, &mapInfo, wkt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  for (HVStatus status : geotiff)
    EXPECT_TRUE(status == HV_STATUS_SUCCESS || status == HV_STATUS_FAILURE);
  EXPECT_EQ(epsg, HV_STATUS_GEO_INVALID_DOQ);
  EXPECT_EQ(img, HV_STATUS_FAILURE);
}

TEST_F(Wkt, ImgMetadataRoad) {
  std::unique_ptr<char[]> wkt;
  HVMetadataDatabase db = imgMetadata();
  const uint32_t countBefore = db.count();
  ASSERT_EQ(wktFromImgMetadata(db, wkt), HV_STATUS_SUCCESS);
  // The derivation has to leave the caller's database as it found it, here checked by the number
  // of records.
  EXPECT_EQ(db.count(), countBefore);
  {
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_EQ(attr(srs, "PROJCS"), "UTM zone 10");
    EXPECT_EQ(attr(srs, "GEOGCS"), "GRS 1980");
    EXPECT_DOUBLE_EQ(srs.GetProjParm(SRS_PP_CENTRAL_MERIDIAN), -123.0);
  }

  // Only the map information: a local system.
  HVMetadataDatabase mapOnly;
  addText(mapOnly, "IMG::PROJECTION:NAME", "Site");
  addText(mapOnly, "IMG::HORIZONTAL_UNITS", "yards");
  // No projection records are present, so the name and the units are all there is, and they make a
  // local system measured in yards of 0.9144 metres.
  ASSERT_EQ(wktFromImgMetadata(mapOnly, wkt), HV_STATUS_SUCCESS);
  {
    const OGRSpatialReference srs = parsed(wkt);
    EXPECT_EQ(attr(srs, "LOCAL_CS"), "Site");
    EXPECT_DOUBLE_EQ(srs.GetLinearUnits(), 0.9144);
  }

  // The type text "Internal" selects the local form.
  HVMetadataDatabase internal = imgMetadata();
  ASSERT_EQ(internal.remove("IMG::PROJECTION:TYPE"), HV_STATUS_SUCCESS);
  addText(internal, "IMG::PROJECTION:TYPE", "Internal");
  ASSERT_EQ(wktFromImgMetadata(internal, wkt), HV_STATUS_SUCCESS);
  // The records for UTM zone 10 are still complete, yet the type text turns the whole description
  // into a local system that keeps just the name.
  EXPECT_EQ(attr(parsed(wkt), "LOCAL_CS"), "UTM zone 10");

  // Records of the wrong type, and too few parameters.
  struct Case {
    const char* key;
    void (*add)(HVMetadataDatabase&, const char*);
  };
  const Case bad[] = {
      {"IMG::PROJECTION:NAME", [](HVMetadataDatabase& d, const char* k) { addU16(d, k, 1); }},
      {"IMG::HORIZONTAL_UNITS", [](HVMetadataDatabase& d, const char* k) { addF64(d, k, 1.0); }},
      {"IMG::PROJECTION:TYPE", [](HVMetadataDatabase& d, const char* k) { addU16(d, k, 1); }},
      {"IMG::PROJECTION:NUMBER", [](HVMetadataDatabase& d, const char* k) { addU32(d, k, 1); }},
      {"IMG::PROJECTION:ZONE", [](HVMetadataDatabase& d, const char* k) { addText(d, k, "10"); }},
      {"IMG::PROJECTION:PARAMETERS",
       [](HVMetadataDatabase& d, const char* k) {
         // Three values end at slot 2, while UTM reads the hemisphere from slot 3, so the list is
         // too short.
         addF64s(d, k, {0.0, 0.0, 0.0});
       }},
      {"IMG::PROJECTION:PARAMETERS", [](HVMetadataDatabase& d, const char* k) { addU16(d, k, 1); }},
      {"IMG::SPHEROID:NAME", [](HVMetadataDatabase& d, const char* k) { addF64(d, k, 1.0); }},
      {"IMG::SPHEROID:SEMI_MAJOR_AXIS",
       [](HVMetadataDatabase& d, const char* k) { addText(d, k, "6378137"); }},
      {"IMG::SPHEROID:SEMI_MINOR_AXIS",
       [](HVMetadataDatabase& d, const char* k) {
         addF64s(d, k, {1.0, 2.0});
       }},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.key);
    HVMetadataDatabase broken = imgMetadata();
    // The good record is taken out first, so that the bad one is the only record under its key.
    ASSERT_EQ(broken.remove(c.key), HV_STATUS_SUCCESS);
    c.add(broken, c.key);
    // Missing, mistyped and misshaped records all give the same status on this road. The pointer
    // must be null as well, so a broken record cannot quietly lead to a local system.
    EXPECT_EQ(wktFromImgMetadata(broken, wkt), HV_STATUS_FAILURE);
    EXPECT_EQ(wkt, nullptr);
  }
  EXPECT_EQ(wktFromImgMetadata(HVMetadataDatabase(), wkt), HV_STATUS_FAILURE);
}

// ---- Concurrency ----

TEST_F(Wkt, DerivationsRunOnManyThreads) {
  const HVMetadataDatabase epsg = epsgMetadata(32633);
  const HVMetadataDatabase geotiff = geoTIFFMetadata();
  const HVMetadataDatabase img = imgMetadata();
  // The texts made on a single thread serve as the reference. The comparison is by characters,
  // since the same process and libraries must give the same wording.
  std::unique_ptr<char[]> expected[3];
  ASSERT_EQ(wktFromGeoMetadata(epsg, expected[0]), HV_STATUS_SUCCESS);
  ASSERT_EQ(wktFromGeoTIFFMetadata(geotiff, expected[1]), HV_STATUS_SUCCESS);
  ASSERT_EQ(wktFromImgMetadata(img, expected[2]), HV_STATUS_SUCCESS);

  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  // Each thread counts in its own element and the vector is not resized while they run, so the
  // counters need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and stays alive until the threads are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::unique_ptr<char[]> wkt;
        HVStatus status = HV_STATUS_SUCCESS;
        // The shift by thread number keeps different roads running at the same time. Five rounds
        // take each thread through all three: thread 0 runs 0, 1, 2, 0, 1.
        const int road = (t + r) % 3;
        if (road == 0) status = wktFromGeoMetadata(epsg, wkt);
        if (road == 1) status = wktFromGeoTIFFMetadata(geotiff, wkt);
        if (road == 2) status = wktFromImgMetadata(img, wkt);
        if (status != HV_STATUS_SUCCESS || wkt == nullptr ||
            std::strcmp(wkt.get(), expected[road].get()) != 0) {
          // Failures are counted and not asserted here, so one comparison after the join reports
          // them all by thread.
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  // The lock is free again.
  EXPECT_EQ(geoLibraryMutex().lock(), HV_STATUS_SUCCESS);
  EXPECT_EQ(geoLibraryMutex().unlock(), HV_STATUS_SUCCESS);
}

}  // namespace
}  // namespace Halvern
