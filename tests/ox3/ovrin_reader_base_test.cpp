// The set-up steps that the Ovrin readers share: dynamic range, colour map,
// background and no-data pixels, and the coordinate system from metadata.
#include "ox3/ovrin_reader_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/metadata.h"
#include "image/metadata_access.h"

namespace Halvern {
namespace {

// The base with nothing to decode.
class PlainReader : public HVOvrinImageReader {
 public:
  // The values 1, 2 and false are the memory model, the stream usage and the world file switch, as
  // the first test reads them back.
  PlainReader() : HVOvrinImageReader(1, 2, false) {}
  int64_t getPhysicalFileSize() override { return -1; }
  // The decode steps succeed without touching the pixel buffer, so the tests below exercise only
  // the set-up work of the base class.
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer&, const HVScene&) override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus decodeBegin(const HVScene&) override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus decodeEnd() override { return HV_STATUS_SUCCESS; }
  uint32_t getLevelCount() override { return 0; }
  void getFileVersion(uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) override {
    a = b = c = d = 0;
  }
};

TEST(OvrinImageReader, KeepsItsConstructionValues) {
  PlainReader reader;
  // Memory model and stream usage are given different numbers, so a constructor that swapped them
  // would fail here.
  EXPECT_EQ(reader.getMemoryModel(), 1u);
  EXPECT_EQ(reader.getStreamUsage(), 2u);
  EXPECT_FALSE(reader.getUseWorldFile());
  // There is no metadata database until initialize has run. Tests that write records through
  // reader.getMetadata() therefore initialize first.
  EXPECT_EQ(reader.getMetadata(), nullptr);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  EXPECT_NE(reader.getMetadata(), nullptr);
}

TEST(OvrinImageReader, ReadsTheDynamicRangeOnlyWithWindowAndLevel) {
  PlainReader reader;
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  HVMetadataAccessor access(reader.getMetadata());
  // The starting values are ones the call should not produce by itself: found must be turned to
  // false, and -7 and -8 show whether the limits were written.
  bool found = true;
  double minimum = -7.0;
  double maximum = -8.0;
  EXPECT_EQ(reader.readDynamicRange(found, minimum, maximum), HV_STATUS_SUCCESS);
  EXPECT_FALSE(found);

  // A window without a level does not fix a range. That counts as not found rather than as an
  // error, and the limits keep their earlier values.
  ASSERT_EQ(access.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, 256.0), HV_STATUS_SUCCESS);
  EXPECT_EQ(reader.readDynamicRange(found, minimum, maximum), HV_STATUS_SUCCESS);
  EXPECT_FALSE(found);
  EXPECT_EQ(minimum, -7.0);
  EXPECT_EQ(maximum, -8.0);

  ASSERT_EQ(access.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL, 1000.0), HV_STATUS_SUCCESS);
  EXPECT_EQ(reader.readDynamicRange(found, minimum, maximum), HV_STATUS_SUCCESS);
  EXPECT_TRUE(found);
  // A window of 256 spans 255 from lowest to highest value, half of it on each side of the level:
  // 1000 - 127.5 = 872.5 and 1000 + 127.5 = 1127.5.
  EXPECT_DOUBLE_EQ(minimum, 872.5);
  EXPECT_DOUBLE_EQ(maximum, 1127.5);
}

// One record to try and the status expected for it. In the accepted shapes dims holds the number
// of bands, then the entries per band.
struct MapCase {
  const char* name;
  HVMetadataDataType type;
  std::vector<uint32_t> dims;
  HVStatus status;
};

// A map needs two dimensions, with one or three bands, and samples of uint8, uint16 or float32.
// The sint32 and float64 cases have an accepted shape, so their type alone causes the refusal.
TEST(OvrinImageReader, ReadsColorMapsOfTheSupportedShapes) {
  const MapCase cases[] = {
      {"uint16 one band", HV_METADATA_TYPE_UINT16, {1, 256}, HV_STATUS_SUCCESS},
      {"uint8 three bands", HV_METADATA_TYPE_UINT8, {3, 4}, HV_STATUS_SUCCESS},
      {"float32 one band", HV_METADATA_TYPE_FLOAT32, {1, 5}, HV_STATUS_SUCCESS},
      {"two bands", HV_METADATA_TYPE_UINT16, {2, 256}, HV_STATUS_READER_UNSUPPORTED_DATATYPE},
      {"one dimension", HV_METADATA_TYPE_UINT16, {256}, HV_STATUS_READER_UNSUPPORTED_DATATYPE},
      {"three dimensions", HV_METADATA_TYPE_UINT8, {1, 2, 2},
       HV_STATUS_READER_UNSUPPORTED_DATATYPE},
      {"sint32", HV_METADATA_TYPE_SINT32, {1, 4}, HV_STATUS_READER_UNSUPPORTED_DATATYPE},
      {"float64", HV_METADATA_TYPE_FLOAT64, {3, 4}, HV_STATUS_READER_UNSUPPORTED_DATATYPE},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase metadata;
    uint64_t count = 1;
    // The product of the dimensions is the number of values, for example 3 x 4 = 12 for the
    // three-band case.
    for (uint32_t d : c.dims) count *= d;
    const uint32_t size = metadataDataTypeSize(c.type);
    // Value i of the record is i, in the record's type.
    std::vector<uint8_t> values(count * size);
    // Only the three accepted types are filled in. Records of other types keep zero bytes, which
    // no check reads because those cases end at the status.
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t* v = values.data() + i * size;
      if (c.type == HV_METADATA_TYPE_UINT8) *v = static_cast<uint8_t>(i);
      if (c.type == HV_METADATA_TYPE_UINT16) {
        const uint16_t x = static_cast<uint16_t>(i);
        // The bytes are copied because the vector holds uint8_t, and writing through a uint16_t
        // pointer would break the aliasing rules.
        std::memcpy(v, &x, sizeof(x));
      }
      if (c.type == HV_METADATA_TYPE_FLOAT32) {
        const float x = static_cast<float>(i);
        std::memcpy(v, &x, sizeof(x));
      }
    }
    ASSERT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_INPUT_LUT, c.type, values.data(),
                                            static_cast<uint32_t>(c.dims.size()),
                                            c.dims.data())),
              HV_STATUS_SUCCESS);
    PlainReader reader;
    std::unique_ptr<HVPixelLookupTable> map;
    // The database is passed in, so this reader needs no initialize and no metadata of its own.
    EXPECT_EQ(reader.readColorMap(metadata, map), c.status);
    // Refused cases must leave before dims[1] is read below, since the one-dimension case has no
    // second element.
    if (c.status != HV_STATUS_SUCCESS) {
      EXPECT_EQ(map, nullptr);
      continue;
    }
    ASSERT_NE(map, nullptr);
    const uint32_t bands = c.dims[0];
    const uint32_t entries = c.dims[1];
    EXPECT_EQ(map->getNumBands(), bands);
    EXPECT_EQ(map->getEntryCount(), entries);
    EXPECT_EQ(map->getColorSpace(), HV_COLORSPACE_RGB);
    // Band b of entry i is the record's value b x entries + i.
    for (uint32_t b = 0; b < bands; ++b) {
      for (uint32_t i = 0; i < entries; ++i) {
        // The table holds one band after another, not the bands of an entry side by side. With
        // three bands of 4 entries, band 2 of entry 1 is value 2 x 4 + 1 = 9.
        const uint32_t want = b * entries + i;
        const uint8_t* table = static_cast<const uint8_t*>(map->getTable());
        if (c.type == HV_METADATA_TYPE_UINT8) {
          ASSERT_EQ(table[want], want);
        } else if (c.type == HV_METADATA_TYPE_UINT16) {
          ASSERT_EQ(reinterpret_cast<const uint16_t*>(table)[want], want);
        } else {
          ASSERT_EQ(reinterpret_cast<const float*>(table)[want], static_cast<float>(want));
        }
      }
    }
  }
}

TEST(OvrinImageReader, NoColorMapRecordGivesNoMap) {
  HVMetadataDatabase metadata;
  PlainReader reader;
  // The pointer starts with a map in it, so the null check shows that the call clears an earlier
  // map when there is no record.
  std::unique_ptr<HVPixelLookupTable> map(
      new HVPixelLookupTable(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8), 2));
  EXPECT_EQ(reader.readColorMap(metadata, map), HV_STATUS_SUCCESS);
  EXPECT_EQ(map, nullptr);
}

TEST(OvrinImageReader, ReadsBackgroundAndNoDataPixels) {
  const HVPixel layout(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  PlainReader reader;
  {
    // With no records at all both pixels stay null and the call still succeeds, so callers must
    // test the pointers and not just the status.
    HVMetadataDatabase metadata;
    std::unique_ptr<HVPixel> background;
    std::unique_ptr<HVPixel> noData;
    EXPECT_EQ(reader.readDataValues(metadata, layout, background, noData), HV_STATUS_SUCCESS);
    EXPECT_EQ(background, nullptr);
    EXPECT_EQ(noData, nullptr);
  }
  HVMetadataDatabase metadata;
  HVMetadataAccessor access(&metadata);
  HVPixel value(layout);
  const uint16_t samples[] = {10, 20, 30};
  value.setSampleArray16(samples);
  // Only the no-data value is stored. The two pixels are independent, so the background must stay
  // null while the other is read.
  ASSERT_EQ(access.setNoDataPixel(value), HV_STATUS_SUCCESS);
  std::unique_ptr<HVPixel> background;
  std::unique_ptr<HVPixel> noData;
  EXPECT_EQ(reader.readDataValues(metadata, layout, background, noData), HV_STATUS_SUCCESS);
  EXPECT_EQ(background, nullptr);
  ASSERT_NE(noData, nullptr);
  // The first and last samples are compared, which would reveal a reversed band order.
  EXPECT_EQ(noData->getUint16(0), 10);
  EXPECT_EQ(noData->getUint16(2), 30);

  // A record of the wrong shape is an error, not an absence.
  const uint8_t bad[] = {1, 2, 3};
  // Three uint8 samples do not fit a layout of three uint16 samples.
  ASSERT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_DEFAULT_DATA_VALUE, HV_METADATA_TYPE_UINT8,
                                          bad, 3u)),
            HV_STATUS_SUCCESS);
  // Any failure status will do here, as the test does not depend on a particular code. The
  // background must not be left half made.
  EXPECT_NE(reader.readDataValues(metadata, layout, background, noData), HV_STATUS_SUCCESS);
  EXPECT_EQ(background, nullptr);
}

TEST(OvrinImageReader, TakesTheCoordinateSystemFromTheMetadata) {
  PlainReader reader;
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader.setDimensions(10, 10), HV_STATUS_SUCCESS);
  // The image's own georeferencing stays what it was.
  const HVGeoCoord before = *reader.getGeoCoord();
  // The metadata has no coordinate records yet, so the call succeeds and leaves the origin alone.
  // The earlier state was copied by value, because a pointer could follow a change and hide it.
  EXPECT_EQ(reader.readCoordinateSystem(), HV_STATUS_SUCCESS);
  EXPECT_EQ(reader.getGeoCoord()->getXOrigin(), before.getXOrigin());

  // Records with WKT are used as they are.
  HVMetadataAccessor access(reader.getMetadata());
  // Origin, resolution and WKT together give a full description, so no text has to be derived.
  ASSERT_EQ(access.setXYOrigin(500.0, 600.0), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.setXResolution(2.0), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.setYResolution(2.0), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.setString(HV_TAG_IMAGE_WKT, "LOCAL_CS[\"plain\"]"), HV_STATUS_SUCCESS);
  EXPECT_EQ(reader.readCoordinateSystem(), HV_STATUS_SUCCESS);
  ASSERT_NE(reader.getGeoCoord(), nullptr);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXOrigin(), 500.0);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getYOrigin(), 600.0);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXResolution(), 2.0);
  ASSERT_NE(reader.getGeoCoord()->getWKT(), nullptr);
  EXPECT_STREQ(reader.getGeoCoord()->getWKT(), "LOCAL_CS[\"plain\"]");
  // The way back: the georeferencing is written to the metadata, and the WKT record must still
  // hold the same text afterwards.
  EXPECT_EQ(reader.writeGeoToMetadata(), HV_STATUS_SUCCESS);
  const char* wkt = nullptr;
  EXPECT_EQ(access.getString(HV_TAG_IMAGE_WKT, wkt), HV_STATUS_SUCCESS);
  EXPECT_STREQ(wkt, "LOCAL_CS[\"plain\"]");
}

// Without GDAL_DATA no derivation yields a text: the georeferencing is taken
// without WKT, and the failure is not reported.
TEST(OvrinImageReader, AFailedDerivationLeavesTheGeoreferencingWithoutWKT) {
  const char* old = std::getenv("GDAL_DATA");
  // The text is copied before unsetenv, since the pointer from getenv may no longer be valid after
  // the environment changes. Later, old is only compared with null.
  const std::string saved = old != nullptr ? old : "";
  // The environment belongs to the whole process, so the variable is put back at the end for the
  // tests that follow.
  unsetenv("GDAL_DATA");
  PlainReader reader;
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader.setDimensions(10, 10), HV_STATUS_SUCCESS);
  HVMetadataAccessor access(reader.getMetadata());
  ASSERT_EQ(access.setXYOrigin(500.0, 600.0), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.setXResolution(2.0), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.setYResolution(2.0), HV_STATUS_SUCCESS);
  const uint16_t utm = 32633;
  // A projected system code is stored without a WKT record, so the text could only come from a
  // derivation.
  ASSERT_EQ(access.replaceScalarRecord(HV_TAG_GEO_PROJECTED_CS_TYPE, HV_METADATA_TYPE_UINT16, &utm),
            HV_STATUS_SUCCESS);
  // Success is expected although no text results. Callers learn of it only from the null WKT,
  // while the origin is still taken from the records.
  EXPECT_EQ(reader.readCoordinateSystem(), HV_STATUS_SUCCESS);
  ASSERT_NE(reader.getGeoCoord(), nullptr);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXOrigin(), 500.0);
  EXPECT_EQ(reader.getGeoCoord()->getWKT(), nullptr);
  // Set again only if it existed before; otherwise it stays unset, which is how the test found it.
  if (old != nullptr) setenv("GDAL_DATA", saved.c_str(), 1);
}

}  // namespace
}  // namespace Halvern
