/*
 * Checks how an image keeps its properties and mirrors them into its metadata database. A typical
 * test initializes a small concrete image, calls setters, then compares the getters with the
 * records, which the helpers below fetch by tag. Later tests carry the whole state further, by
 * copying it to another image or by writing the metadata to a memory stream and reading it back.
 * initialize has to come before the setters that write metadata, because it creates the database.
 * The tests share no images, so they can run in any order.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/metadata_block.h"
#include "support/mem_stream.h"
#include "support/stream.h"
#include "support/level.h"
#include "tests/image/metadata_block_testutil.h"

namespace Halvern {
namespace {

// The smallest concrete image: the base's scaling, optionally failing.
class TestImage : public HVImage {
 public:
  // Here only to make the class concrete; no test below asks for the size.
  int64_t getPhysicalFileSize() override { return -1; }
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double mag, double& out) const override {
    // Returns before out is written, so a caller must look at the status and not at the value.
    if (failScaling) return HV_STATUS_IMAGE_UNSUPPORTED_OPERATION;
    return HVImage::scaleLengthToMag(value, mag, out);
  }
  bool failScaling = false;
};

// A reader-like image whose lengths follow resolution levels (rounded up).
class LevelImage : public TestImage {
 public:
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double mag, double& out) const override {
    const int32_t level = magToNearestLevelCopy(mag);
    const auto v = static_cast<uint32_t>(value);
    // Adding one less than the divisor before the shift rounds up: at level 2, 1001 becomes (1001
    // + 3) >> 2 = 251. The shifts need a level from 0 to 31.
    out = static_cast<double>((v + (1u << level) - 1) >> level);
    return HV_STATUS_SUCCESS;
  }
};

uint32_t uint32Record(const HVMetadataDatabase& db, int32_t tag) {
  HVConstMetadataAccessor access(&db);
  // Starts from a value no test expects. Zero would not do, since 0 is a real code for the colour
  // scheme and the data type, and an unwritten result would then look right.
  uint32_t v = 0xDEADBEEF;
  EXPECT_EQ(access.getUint32(tag, v), HV_STATUS_SUCCESS) << tag;
  return v;
}

std::vector<uint8_t> uint8Values(const HVMetadataDatabase& db, int32_t tag) {
  const HVMetadataRecord* r = nullptr;
  EXPECT_EQ(db.get(tag, r), HV_STATUS_SUCCESS) << tag;
  // EXPECT_EQ does not leave the function, so a missing record has to be caught here before it is
  // dereferenced. ASSERT_EQ is no option in a function that returns a value. The empty vector
  // makes the caller's comparison fail as well.
  if (r == nullptr || r->getDataType() != HV_METADATA_TYPE_UINT8) return {};
  uint32_t numDims = 0;
  const uint32_t* dims = nullptr;
  const auto* v = static_cast<const uint8_t*>(r->getArrayData(numDims, dims));
  // The values are copied out, so the result stays usable after a later setter replaces the
  // record.
  return std::vector<uint8_t>(v, v + r->getValueCount());
}

TEST(Image, NewImageBeforeAndAfterInitialize) {
  TestImage image;
  EXPECT_EQ(image.getMetadata(), nullptr);
  // Nothing that writes metadata works before the database exists.
  EXPECT_EQ(image.setDimensions(10, 10), HV_STATUS_IMAGE_INTERNAL_ERROR);
  EXPECT_EQ(image.setPixelProps(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8)),
            HV_STATUS_IMAGE_INTERNAL_ERROR);
  // The failed setDimensions above must not leave a half-made change behind: the width of 10 was
  // not taken over.
  EXPECT_EQ(image.getWidth(), 0u);

  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  ASSERT_NE(image.getMetadata(), nullptr);
  // initialize creates the database but puts no records into it, so the defaults checked below
  // exist only as properties.
  EXPECT_EQ(image.getMetadata()->count(), 0u);
  EXPECT_EQ(image.getGeoCoord(), nullptr);
  EXPECT_EQ(image.getPixelProps(), nullptr);
  EXPECT_EQ(image.getMinMag(), 1.0);
  EXPECT_EQ(image.getMaxMag(), 1.0);
  EXPECT_TRUE(image.getPropertyFlag());
  EXPECT_FALSE(image.isGeoImplicit());
  EXPECT_EQ(image.getPixelColorSpace(), HV_COLORSPACE_UNKNOWN);
  EXPECT_EQ(image.getDataType(), HV_DATATYPE_NONE);

  // A second initialize keeps the database and its records.
  ASSERT_EQ(image.setDimensions(3, 4), HV_STATUS_SUCCESS);
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  EXPECT_TRUE(image.getMetadata()->contains(HV_TAG_IMAGE_WIDTH));
}

TEST(Image, DimensionsMakeImplicitGeoreferencingOnce) {
  TestImage image;
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(image.setDimensions(1000, 500), HV_STATUS_SUCCESS);
  const HVGeoCoord* g = image.getGeoCoord();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->getXOrigin(), 0.0);
  // The origin is the first row and y falls by 1 per row, so row r lies at 499 - r. Row 0 is at
  // 499 and the last of the 500 rows at 0.
  EXPECT_EQ(g->getYOrigin(), 499.0);
  EXPECT_EQ(g->getXResolution(), 1.0);
  EXPECT_EQ(g->getYResolution(), -1.0);
  EXPECT_EQ(g->getXRotation(), 0.0);
  EXPECT_EQ(g->getYRotation(), 0.0);
  EXPECT_EQ(g->getWKT(), nullptr);
  EXPECT_TRUE(image.isGeoImplicit());
  EXPECT_EQ(uint32Record(*image.getMetadata(), HV_TAG_IMAGE_WIDTH), 1000u);
  EXPECT_EQ(uint32Record(*image.getMetadata(), HV_TAG_IMAGE_HEIGHT), 500u);
  // The implicit georeferencing is not written to metadata.
  EXPECT_FALSE(image.getMetadata()->contains(HV_TAG_IMAGE_XY_ORIGIN));

  ASSERT_EQ(image.setGeoCoord(HVGeoCoord(10, 20, 2, -2, 0, 0, "WKT")), HV_STATUS_SUCCESS);
  // An explicit georeferencing replaces the implicit one, clears the flag and, unlike the implicit
  // one, is written to metadata, as the read below confirms.
  EXPECT_FALSE(image.isGeoImplicit());
  HVGeoCoord fromMetadata;
  bool found = false;
  // The status and found answer different questions: whether the read worked, and whether there
  // was any georeferencing to read. Both are needed before the values mean anything.
  ASSERT_EQ(fromMetadata.readFromMetadata(*image.getMetadata(), found), HV_STATUS_SUCCESS);
  EXPECT_TRUE(found);
  EXPECT_EQ(fromMetadata.getXOrigin(), 10.0);
  EXPECT_EQ(fromMetadata.getYResolution(), -2.0);
  EXPECT_STREQ(fromMetadata.getWKT(), "WKT");

  // A new size rebuilds only an implicit georeferencing. The explicit origin of 10 has to survive
  // while the width record changes to 30.
  ASSERT_EQ(image.setDimensions(30, 40), HV_STATUS_SUCCESS);
  EXPECT_EQ(image.getGeoCoord()->getXOrigin(), 10.0);
  EXPECT_FALSE(image.isGeoImplicit());
  EXPECT_EQ(uint32Record(*image.getMetadata(), HV_TAG_IMAGE_WIDTH), 30u);
}

TEST(Image, DimsAtMagUseTheImagesOwnScaling) {
  TestImage image;
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(image.setDimensions(1001, 501), HV_STATUS_SUCCESS);
  const struct {
    double mag;
    uint32_t width, height;
  } kCases[] = {{1.0, 1001, 501}, {0.5, 501, 251}, {0.25, 250, 125}, {2.0, 2002, 1002}};
  // The base scaling rounds to the nearest whole pixel, with halves going up: 1001 * 0.5 = 500.5
  // gives 501, while 1001 * 0.25 = 250.25 gives 250.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mag);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(image.getDimsAtMag(c.mag, w, h), HV_STATUS_SUCCESS);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
  double v = 0;
  // A coordinate is scaled without rounding, unlike a dimension: 101 * 0.5 stays 50.5.
  EXPECT_EQ(image.scaleCoordToMag(101, 0.5, v), HV_STATUS_SUCCESS);
  EXPECT_EQ(v, 50.5);

  // The error can only come from the override, so getting it back shows that getDimsAtMag goes
  // through the virtual scaling and passes its failure on.
  image.failScaling = true;
  uint32_t w = 7, h = 7;
  EXPECT_EQ(image.getDimsAtMag(0.5, w, h), HV_STATUS_IMAGE_UNSUPPORTED_OPERATION);

  LevelImage levels;
  ASSERT_EQ(levels.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(levels.setDimensions(1001, 501), HV_STATUS_SUCCESS);
  // The same size and magnification gave 250 by 125 with the base scaling. The level image rounds
  // up instead, to 251 by 126.
  ASSERT_EQ(levels.getDimsAtMag(0.25, w, h), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 251u);
  EXPECT_EQ(h, 126u);
}

TEST(Image, PixelPropsWriteTheirCodesAndResetTheRange) {
  TestImage image;
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(image.setPixelProps(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8)),
            HV_STATUS_SUCCESS);
  const HVMetadataDatabase& db = *image.getMetadata();
  // Code 0 stands for RGB in this record and for 8-bit unsigned in the next one. It is a stored
  // value and not a sign that the record is absent, which uint32Record would report.
  EXPECT_EQ(uint32Record(db, HV_TAG_IMAGE_COLOR_SCHEME), 0u);
  EXPECT_EQ(uint32Record(db, HV_TAG_IMAGE_DATA_TYPE), 0u);
  EXPECT_EQ(image.getPixelColorSpace(), HV_COLORSPACE_RGB);
  EXPECT_EQ(image.getDataType(), HV_DATATYPE_UINT8);
  ASSERT_NE(image.getMinPixel(), nullptr);
  // Setting the layout also sets the minimum and maximum pixels to the full range of the data
  // type, in each band.
  for (uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(image.getMinPixel()->getUint8(b), 0);
    EXPECT_EQ(image.getMaxPixel()->getUint8(b), 255);
  }

  // Three unnamed bands have no colour scheme: the old record stays.
  ASSERT_EQ(image.setPixelProps(HVPixel(HV_COLORSPACE_THREE_BANDS, 3, HV_DATATYPE_UINT16)),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(uint32Record(db, HV_TAG_IMAGE_COLOR_SCHEME), 0u);
  EXPECT_EQ(uint32Record(db, HV_TAG_IMAGE_DATA_TYPE), 2u);
  EXPECT_EQ(keysOf(db).back(), "IMAGE::DATA_TYPE");
  // The range follows the new type even though the colour scheme record did not change.
  EXPECT_EQ(image.getMaxPixel()->getUint16(2), 65535);

  // Bands of different types have no common data type: that record stays.
  const HVSample samples[] = {HVSample(HV_SAMPLECOLOR_GREY, HV_DATATYPE_UINT8),
                              HVSample(HV_SAMPLECOLOR_GREY, HV_DATATYPE_UINT16)};
  ASSERT_EQ(image.setPixelProps(HVPixel(HV_COLORSPACE_MULTIBAND, 2, HV_DATATYPE_UINT8, samples)),
            HV_STATUS_SUCCESS);
  // The scheme moves on to the multiband code, while the data type record still holds the 2
  // written for uint16 above. The property itself reports no type, so record and property can
  // differ after this call.
  EXPECT_EQ(uint32Record(db, HV_TAG_IMAGE_COLOR_SCHEME), 10u);
  EXPECT_EQ(uint32Record(db, HV_TAG_IMAGE_DATA_TYPE), 2u);
  EXPECT_EQ(image.getDataType(), HV_DATATYPE_NONE);
}

TEST(Image, SpecialPixelsAndColourMapMirrorIntoMetadata) {
  TestImage image;
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  const HVMetadataDatabase& db = *image.getMetadata();

  HVPixel black(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  const uint8_t values[] = {1, 2, 3};
  black.setSampleArray8(values);
  ASSERT_EQ(image.setBackgroundPixel(&black), HV_STATUS_SUCCESS);
  // The background pixel is stored under the NO_DATA_VALUE tag, whereas the no-data pixel further
  // down goes to TRANSPARENT_DATA_VALUE. Keep the two pairs apart when changing either setter.
  EXPECT_EQ(uint8Values(db, HV_TAG_IMAGE_NO_DATA_VALUE), (std::vector<uint8_t>{1, 2, 3}));
  black.setSampleValues8(9);  // the image holds its own copy
  EXPECT_EQ(image.getBackgroundPixel()->getUint8(0), 1);

  const HVPixel wide(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT16);
  ASSERT_EQ(image.setBackgroundPixel(&wide), HV_STATUS_SUCCESS);
  // The 16-bit background is expected under another tag than the 8-bit one above.
  EXPECT_TRUE(db.contains(HV_TAG_IMAGE_DEFAULT_DATA_VALUE));
  // None clears the property and leaves the records.
  ASSERT_EQ(image.setBackgroundPixel(nullptr), HV_STATUS_SUCCESS);
  EXPECT_EQ(image.getBackgroundPixel(), nullptr);
  EXPECT_TRUE(db.contains(HV_TAG_IMAGE_DEFAULT_DATA_VALUE));

  ASSERT_EQ(image.setNoDataPixel(&black), HV_STATUS_SUCCESS);
  // The pixel was refilled with 9 after it had served as the background, so the record holds 9, 9,
  // 9 and not the earlier 1, 2, 3.
  EXPECT_EQ(uint8Values(db, HV_TAG_IMAGE_TRANSPARENT_DATA_VALUE),
            (std::vector<uint8_t>{9, 9, 9}));
  EXPECT_EQ(keysOf(db).back(), "IMAGE::TRANSPARENT_DATA_VALUE");
  ASSERT_EQ(image.setNoDataPixel(nullptr), HV_STATUS_SUCCESS);
  EXPECT_EQ(image.getNoDataPixel(), nullptr);

  HVPixelLookupTable map(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8), 256);
  HVPixel entry(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  entry.setSampleArray8(values);
  map.setEntry(10, entry);
  ASSERT_EQ(image.setColorMap(&map), HV_STATUS_SUCCESS);
  const std::vector<uint8_t> lut = uint8Values(db, HV_TAG_IMAGE_INPUT_LUT);
  // The record is laid out band by band: 3 bands of 256 entries make 768 bytes. Entry 10 is
  // therefore found at 10, at 256 + 10 = 266 and at 512 + 10 = 522.
  ASSERT_EQ(lut.size(), 768u);
  EXPECT_EQ(lut[10], 1);
  EXPECT_EQ(lut[266], 2);
  EXPECT_EQ(lut[522], 3);

  // A table the record cannot hold is kept, and the failure reported.
  const HVPixelLookupTable wideMap(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16), 4);
  EXPECT_EQ(image.setColorMap(&wideMap), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  ASSERT_NE(image.getColorMap(), nullptr);
  EXPECT_EQ(image.getColorMap()->getEntryCount(), 4u);
  // The record is still the 768 bytes of the first table, although the property already holds the
  // new one with 4 entries. After this error the two no longer describe the same table.
  EXPECT_EQ(uint8Values(db, HV_TAG_IMAGE_INPUT_LUT).size(), 768u);
  ASSERT_EQ(image.setColorMap(nullptr), HV_STATUS_SUCCESS);
  EXPECT_EQ(image.getColorMap(), nullptr);
}

TEST(Image, PropertiesWithoutMetadata) {
  TestImage image;
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(image.setMagRange(1.0 / 32, 1048576.0), HV_STATUS_SUCCESS);
  // Powers of two are exact in a double, so plain equality is good enough here.
  EXPECT_EQ(image.getMinMag(), 1.0 / 32);
  EXPECT_EQ(image.getMaxMag(), 1048576.0);
  std::string name = "input.ox3";
  ASSERT_EQ(image.setSourceName(name.c_str()), HV_STATUS_SUCCESS);
  // Changing the caller's buffer after the call shows that the image made its own copy of the
  // name.
  name[0] = 'X';
  EXPECT_STREQ(image.getSourceName(), "input.ox3");
  ASSERT_EQ(image.setSourceName(nullptr), HV_STATUS_SUCCESS);
  EXPECT_EQ(image.getSourceName(), nullptr);
  ASSERT_EQ(image.setPropertyFlag(false), HV_STATUS_SUCCESS);
  EXPECT_FALSE(image.getPropertyFlag());
  HVPixel low(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT16);
  HVPixel high(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT16);
  low.setSampleValues16(5);
  high.setSampleValues16(4000);
  ASSERT_EQ(image.setMinMaxPixels(low, high), HV_STATUS_SUCCESS);
  EXPECT_EQ(image.getMinPixel()->getUint16(0), 5);
  EXPECT_EQ(image.getMaxPixel()->getUint16(0), 4000);
  // None of the setters called in this test may leave a record behind.
  EXPECT_EQ(image.getMetadata()->count(), 0u);
}

TEST(Image, FillPixel) {
  const struct {
    const char* name;
    HVColorSpace space;
    uint16_t bands;
    HVDataType type;
    bool background;
    uint16_t expected;  // every band
  } kCases[] = {
      {"CMYK uint8: maximum", HV_COLORSPACE_CMYK, 4, HV_DATATYPE_UINT8, false, 255},
      {"greyscale uint16: minimum", HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT16, false, 0},
      {"RGB uint8: minimum", HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8, false, 0},
      {"background wins", HV_COLORSPACE_CMYK, 4, HV_DATATYPE_UINT8, true, 77},
  };
  for (const auto& c : kCases) {
    // Full ink in CMYK and zero in RGB or greyscale are both black, hence the maximum for the one
    // and the minimum for the others. A background pixel, if set, takes precedence over either.
    SCOPED_TRACE(c.name);
    TestImage image;
    ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
    const HVPixel props(c.space, c.bands, c.type);
    ASSERT_EQ(image.setPixelProps(props), HV_STATUS_SUCCESS);
    if (c.background) {
      HVPixel background(props);
      background.setSampleValues8(77);
      ASSERT_EQ(image.setBackgroundPixel(&background), HV_STATUS_SUCCESS);
    }
    const std::unique_ptr<HVPixel> fill = image.makeFillPixel();
    ASSERT_NE(fill, nullptr);
    ASSERT_EQ(fill->getNumBands(), c.bands);
    for (uint32_t b = 0; b < c.bands; ++b) {
      // The accessor has to match the sample type; both results fit the uint16_t of the table.
      EXPECT_EQ(c.type == HV_DATATYPE_UINT8 ? fill->getUint8(b) : fill->getUint16(b), c.expected);
    }
  }
  TestImage bare;
  ASSERT_EQ(bare.initialize(), HV_STATUS_SUCCESS);
  // Without pixel properties there is no layout to build a pixel from, so the result is null and
  // the caller has to check for it.
  EXPECT_EQ(bare.makeFillPixel(), nullptr);
}

TEST(Image, BitsPerSample) {
  struct Case {
    const char* name;
    HVDataType type;
    int bitsRecord;     // -1: none
    double window;      // 0: none
    bool windowScalar;  // else a vector of two
    HVStatus status;
    uint8_t bits;
  };
  // The sources are tried in order: the bits record, then the window, then the size of the type.
  // Float32 skips the record. A window is truncated to an integer and gives the smallest n with
  // 2^n at least that large: 1000 gives 10, since 512 is too small and 1024 is enough. Windows of
  // 1 or less give 0, and 1e300 stops at 64. Only the low byte of the record counts, so 0x10C
  // gives 12.
  const Case kCases[] = {
      {"record", HV_DATATYPE_UINT16, 12, 0, true, HV_STATUS_SUCCESS, 12},
      {"record, low byte", HV_DATATYPE_UINT16, 0x10C, 0, true, HV_STATUS_SUCCESS, 12},
      {"float32 passes the record over", HV_DATATYPE_FLOAT32, 12, 65536, true, HV_STATUS_SUCCESS,
       16},
      {"float32, record only", HV_DATATYPE_FLOAT32, 12, 0, true, HV_STATUS_SUCCESS, 32},
      {"window 256", HV_DATATYPE_UINT16, -1, 256, true, HV_STATUS_SUCCESS, 8},
      {"window 4096", HV_DATATYPE_UINT16, -1, 4096, true, HV_STATUS_SUCCESS, 12},
      {"window 1000", HV_DATATYPE_UINT16, -1, 1000, true, HV_STATUS_SUCCESS, 10},
      {"window 1", HV_DATATYPE_UINT16, -1, 1, true, HV_STATUS_SUCCESS, 0},
      {"window 1000.9 truncated", HV_DATATYPE_UINT16, -1, 1000.9, true, HV_STATUS_SUCCESS, 10},
      {"window -5", HV_DATATYPE_UINT16, -1, -5, true, HV_STATUS_SUCCESS, 0},
      {"window 1e300", HV_DATATYPE_UINT16, -1, 1e300, true, HV_STATUS_SUCCESS, 64},
      {"window not a scalar", HV_DATATYPE_UINT16, -1, 256, false,
       HV_STATUS_IMAGE_METADATA_READ_ERROR, 0},
      {"nothing, uint16", HV_DATATYPE_UINT16, -1, 0, true, HV_STATUS_SUCCESS, 16},
      {"nothing, uint8", HV_DATATYPE_UINT8, -1, 0, true, HV_STATUS_SUCCESS, 8},
      {"nothing, float64", HV_DATATYPE_FLOAT64, -1, 0, true, HV_STATUS_SUCCESS, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestImage image;
    ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
    HVMetadataDatabase& db = *image.getMetadata();
    HVMetadataAccessor access(&db);
    if (c.bitsRecord >= 0) {
      const auto v = static_cast<uint16_t>(c.bitsRecord);
      // Stored as 16 bits so that 0x10C reaches the image whole and the narrowing happens in
      // getBitsPerSample.
      ASSERT_EQ(
          access.replaceScalarRecord(HV_TAG_IMAGE_BITS_PER_SAMPLE, HV_METADATA_TYPE_UINT16, &v),
          HV_STATUS_SUCCESS);
    }
    // Zero means that no window is written, so this table cannot express a window of 0.
    if (c.window != 0) {
      if (c.windowScalar) {
        ASSERT_EQ(access.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, c.window),
                  HV_STATUS_SUCCESS);
      } else {
        const double two[] = {c.window, c.window};
        // Two values under a tag that should hold one make the read fail. The error is reported
        // and does not fall through to the type size.
        ASSERT_EQ(access.setFloat64Array(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, two, 2),
                  HV_STATUS_SUCCESS);
      }
      // A window counts only together with a level. Without this record the window cases would all
      // fall back to the type size.
      ASSERT_EQ(access.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL, 100), HV_STATUS_SUCCESS);
    }
    // No case expects 99, so a result that was never written shows up. After an error the value is
    // not checked.
    uint8_t bits = 99;
    EXPECT_EQ(image.getBitsPerSample(c.type, bits), c.status);
    if (c.status == HV_STATUS_SUCCESS) {
      EXPECT_EQ(bits, c.bits);
    }
  }
}

TEST(Image, WindowWithoutLevelFallsBackToTheTypeSize) {
  TestImage image;
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  HVMetadataAccessor access(image.getMetadata());
  ASSERT_EQ(access.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, 256), HV_STATUS_SUCCESS);
  uint8_t bits = 0;
  ASSERT_EQ(image.getBitsPerSample(HV_DATATYPE_UINT16, bits), HV_STATUS_SUCCESS);
  // A window of 256 would give 8 bits, so 16 shows that it was ignored for want of a level.
  EXPECT_EQ(bits, 16);
}

TEST(Image, CopyPropertiesTakesEverythingAndTheWholeMetadata) {
  TestImage source;
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  const HVPixel props(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  ASSERT_EQ(source.setPixelProps(props), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.setDimensions(640, 480), HV_STATUS_SUCCESS);
  HVPixel background(props);
  background.setSampleValues8(5);
  ASSERT_EQ(source.setBackgroundPixel(&background), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.setNoDataPixel(&background), HV_STATUS_SUCCESS);
  const HVPixelLookupTable map(props, 16);
  ASSERT_EQ(source.setColorMap(&map), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.setMagRange(0.125, 8.0), HV_STATUS_SUCCESS);
  // Set after the dimensions, so the source carries an explicit georeferencing, and the copy has
  // to take over the cleared flag along with the values.
  ASSERT_EQ(source.setGeoCoord(HVGeoCoord(1, 2, 3, -4, 0.5, 0, "W")), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.setSourceName("src"), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.setPropertyFlag(false), HV_STATUS_SUCCESS);
  // Records that no setter writes travel too.
  HVMetadataAccessor access(source.getMetadata());
  ASSERT_EQ(access.setStringByKey("USER::COMMENTS", "hello"), HV_STATUS_SUCCESS);

  TestImage copy;
  ASSERT_EQ(copy.initialize(), HV_STATUS_SUCCESS);
  // Gives the target a record that the source lacks. It has to be gone afterwards, which tells a
  // replaced database from a merged one.
  ASSERT_EQ(HVMetadataAccessor(copy.getMetadata()).setStringByKey("USER::OLD", "gone"), 0u);
  ASSERT_EQ(copy.copyPropertiesFrom(source), HV_STATUS_SUCCESS);
  EXPECT_EQ(copy.getWidth(), 640u);
  EXPECT_EQ(copy.getHeight(), 480u);
  EXPECT_EQ(copy.getPixelProps()->checkCompatible(props), HV_STATUS_SUCCESS);
  EXPECT_EQ(copy.getBackgroundPixel()->getUint8(1), 5);
  EXPECT_EQ(copy.getNoDataPixel()->getUint8(2), 5);
  EXPECT_EQ(copy.getColorMap()->getEntryCount(), 16u);
  EXPECT_EQ(copy.getMinMag(), 0.125);
  EXPECT_EQ(copy.getMaxMag(), 8.0);
  EXPECT_EQ(copy.getGeoCoord()->getXRotation(), 0.5);
  EXPECT_STREQ(copy.getGeoCoord()->getWKT(), "W");
  EXPECT_FALSE(copy.isGeoImplicit());
  EXPECT_STREQ(copy.getSourceName(), "src");
  EXPECT_FALSE(copy.getPropertyFlag());
  expectSameDatabaseInOrder(*source.getMetadata(), *copy.getMetadata());
  EXPECT_FALSE(copy.getMetadata()->contains("USER::OLD"));

  // The copy is deep: changing the source leaves it alone.
  ASSERT_EQ(source.setDimensions(1, 1), HV_STATUS_SUCCESS);
  EXPECT_EQ(uint32Record(*copy.getMetadata(), HV_TAG_IMAGE_WIDTH), 640u);
}

TEST(Image, CopyPropertiesOfAnImplicitImage) {
  TestImage source;
  ASSERT_EQ(source.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.setDimensions(8, 6), HV_STATUS_SUCCESS);
  TestImage copy;
  ASSERT_EQ(copy.initialize(), HV_STATUS_SUCCESS);
  // Starts the target with an explicit georeferencing, so that the implicit flag found after the
  // copy must have come from the source. The records this call wrote have to disappear too.
  ASSERT_EQ(copy.setGeoCoord(HVGeoCoord()), HV_STATUS_SUCCESS);
  ASSERT_EQ(copy.copyPropertiesFrom(source), HV_STATUS_SUCCESS);
  EXPECT_TRUE(copy.isGeoImplicit());
  // The source is 6 rows high, so its implicit origin lies at 6 - 1 = 5.
  EXPECT_EQ(copy.getGeoCoord()->getYOrigin(), 5.0);
  // A property the source never had arrives as null.
  EXPECT_EQ(copy.getPixelProps(), nullptr);
  expectSameDatabaseInOrder(*source.getMetadata(), *copy.getMetadata());
  // Copying an image onto itself has to succeed; clearing the target first would destroy the very
  // data to be copied.
  EXPECT_EQ(copy.copyPropertiesFrom(copy), HV_STATUS_SUCCESS);
}

TEST(Image, MetadataOfAnImageSurvivesTheBlock) {
  TestImage image;
  ASSERT_EQ(image.initialize(), HV_STATUS_SUCCESS);
  const HVPixel props(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT16);
  ASSERT_EQ(image.setPixelProps(props), HV_STATUS_SUCCESS);
  ASSERT_EQ(image.setDimensions(300, 200), HV_STATUS_SUCCESS);
  HVPixel background(props);
  background.setSampleValues16(1234);
  ASSERT_EQ(image.setBackgroundPixel(&background), HV_STATUS_SUCCESS);
  // All six numbers differ, so two fields swapped on the way through the block would be noticed.
  ASSERT_EQ(image.setGeoCoord(HVGeoCoord(500000, 4000000, 0.5, -0.5, 0.01, 0.02, "WKT")),
            HV_STATUS_SUCCESS);

  std::unique_ptr<HVStream> stream(newMemoryStream());
  ASSERT_NE(stream, nullptr);
  HVMetadataBinaryWriter writer(image.getMetadata(), stream.get(), false);
  ASSERT_EQ(writer.write(), HV_STATUS_SUCCESS);
  // Writing leaves the stream positioned after the block, so it has to be rewound before the
  // reader can find the start.
  ASSERT_EQ(stream->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVMetadataDatabase back;
  HVMetadataBinaryReader reader(&back, stream.get());
  ASSERT_EQ(reader.read(), HV_STATUS_SUCCESS);
  expectSameDatabase(*image.getMetadata(), back);

  // What the image's setters wrote gives its properties back.
  HVMetadataAccessor access(&back);
  uint32_t width = 0;
  ASSERT_EQ(access.getUint32(HV_TAG_IMAGE_WIDTH, width), HV_STATUS_SUCCESS);
  EXPECT_EQ(width, 300u);
  HVDataType type = HV_DATATYPE_NONE;
  ASSERT_EQ(access.getDataType(type), HV_STATUS_SUCCESS);
  EXPECT_EQ(type, HV_DATATYPE_UINT16);
  HVColorSpace space = HV_COLORSPACE_UNKNOWN;
  ASSERT_EQ(access.getColorScheme(space), HV_STATUS_SUCCESS);
  EXPECT_EQ(space, HV_COLORSPACE_GREYSCALE);
  // The pixel gets its layout up front; getBackgroundPixel then supplies the value from the
  // record.
  HVPixel readBackground(props);
  ASSERT_EQ(access.getBackgroundPixel(readBackground), HV_STATUS_SUCCESS);
  EXPECT_EQ(readBackground.getUint16(0), 1234);
  HVGeoCoord geo;
  bool found = false;
  ASSERT_EQ(geo.readFromMetadata(back, found), HV_STATUS_SUCCESS);
  ASSERT_TRUE(found);
  EXPECT_EQ(geo.getXOrigin(), 500000.0);
  EXPECT_EQ(geo.getYOrigin(), 4000000.0);
  EXPECT_EQ(geo.getXResolution(), 0.5);
  EXPECT_EQ(geo.getYResolution(), -0.5);
  // 0.01 and 0.02 have no exact binary form. Equality holds only because the full double goes
  // through the block; a detour through float would break it.
  EXPECT_EQ(geo.getXRotation(), 0.01);
  EXPECT_EQ(geo.getYRotation(), 0.02);
  EXPECT_STREQ(geo.getWKT(), "WKT");
}

TEST(Image, FreeFunctions) {
  double low = 0, high = 0;
  // The range reaches (window - 1) / 2 to either side of the level. Here 127.5 - 127.5 = 0 and
  // 127.5 + 127.5 = 255; below, 2048 - 2047.5 = 0.5 and 2048 + 2047.5 = 4095.5.
  windowLevelToRange(256, 127.5, low, high);
  EXPECT_EQ(low, 0.0);
  EXPECT_EQ(high, 255.0);
  windowLevelToRange(4096, 2048, low, high);
  EXPECT_EQ(low, 0.5);
  EXPECT_EQ(high, 4095.5);

  // The minor number starts at 9 because 0 is the expected answer, which an untouched variable
  // would otherwise match.
  uint32_t major = 0, minor = 9, revision = 0, build = 0;
  const char* branch = nullptr;
  getSDKVersion(major, minor, revision, build, branch);
  EXPECT_EQ(major, 6u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(build, 1166u);
  EXPECT_STREQ(branch, "HEAD");

  // The two functions have to agree for exact levels, for 0.3, which lies between two levels, and
  // for 0 and -1, which have no logarithm. LevelImage above relies on the copy.
  for (double mag : {1.0, 0.5, 0.3, 0.125, 4.0, 0.0, -1.0}) {
    EXPECT_EQ(magToNearestLevelCopy(mag), magToNearestLevel(mag)) << mag;
  }
}

}  // namespace
}  // namespace Halvern
