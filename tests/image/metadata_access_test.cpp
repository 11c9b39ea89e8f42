/*
 * Exercises the metadata accessor, which reads and writes typed properties, pixels, color maps and
 * areas of interest as keyed records of a metadata database. A test typically builds a database,
 * binds an accessor to its address, writes through the accessor, and then checks the result
 * through the accessor's readers and by looking at the raw records. The accessor works on the
 * database it was given, so the two views must agree, and record order in the database matters
 * because a replaced record moves to the end. Malformed records are put in with the database's own
 * add or the accessor's replace calls, which go round the checks of the named setters. Area
 * indices are walked from 0 upward by the add and crop operations, so the order and gaps of the
 * written areas affect what later calls do.
 */
#include "image/metadata_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/image/metadata_block_testutil.h"

namespace Halvern {
namespace {

// Gives an empty vector for an absent record, a record without vector data and a record of another
// type alike. An unexpected empty result in a failed comparison therefore does not say which of
// the three happened. The values are copied, so the result outlives a later replacement of the
// record.
std::vector<double> doublesOf(const HVMetadataDatabase& db, const char* key) {
  const HVMetadataRecord* r = nullptr;
  if (db.get(key, r) != HV_STATUS_SUCCESS) return {};
  uint32_t n = 0;
  const auto* v = static_cast<const double*>(r->getVectorData(n));
  if (v == nullptr || r->getDataType() != HV_METADATA_TYPE_FLOAT64) return {};
  return std::vector<double>(v, v + n);
}

// Problems come back as bracketed marker texts, so a comparison with the expected text fails with
// a readable reason. The scalar of a string record is itself a pointer to characters, hence the
// extra dereference.
std::string textOf(const HVMetadataDatabase& db, const char* key) {
  const HVMetadataRecord* r = nullptr;
  if (db.get(key, r) != HV_STATUS_SUCCESS) return "<absent>";
  if (r->getDataType() != HV_METADATA_TYPE_STRING || !r->isScalar()) return "<not text>";
  return *static_cast<const char* const*>(r->getScalarData());
}

// Joins the raw sample bytes in band order, so pixels are compared bit for bit and not by numeric
// value. Three uint16 bands give 6 bytes. This lets one comparison serve integer and
// floating-point pixels.
std::vector<uint8_t> bytesOf(const HVPixel& p) {
  std::vector<uint8_t> b;
  for (uint16_t i = 0; i < p.getNumBands(); ++i) {
    const HVSample* s = p.getSample(i);
    b.insert(b.end(), s->getValuePtr(), s->getValuePtr() + s->getByteSize());
  }
  return b;
}

TEST(MetadataAccessor, SettingReplacesTheRecordAndPutsItLast) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  ASSERT_EQ(acc.setWidth(100), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setHeight(50), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setWidth(200), HV_STATUS_SUCCESS);
  // The first width went in before the height. Setting it again drops that record and appends the
  // new one, which leaves height first and a single width.
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"IMAGE::HEIGHT", "IMAGE::WIDTH"}));
  uint32_t w = 0;
  ASSERT_EQ(acc.getUint32(HV_TAG_IMAGE_WIDTH, w), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 200u);
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(db.get("IMAGE::WIDTH", r), HV_STATUS_SUCCESS);
  EXPECT_EQ(r->getDataType(), HV_METADATA_TYPE_UINT32);
  EXPECT_TRUE(r->isScalar());
  // A number without a key cannot be set.
  EXPECT_EQ(acc.setUint32(136, 1), HV_STATUS_METADATA_TAG_NOT_FOUND);
  // The refused tag must not leave a record behind, so the count is still the height and the
  // width.
  EXPECT_EQ(db.count(), 2u);
}

TEST(MetadataAccessor, NamedPropertiesRoundTrip) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  ASSERT_EQ(acc.setInputName("scan.tif"), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setInputFileSize(123456789.0), HV_STATUS_SUCCESS);
  // Both coordinates go into one record, x before y, which the raw check on "IMAGE::XY_ORIGIN"
  // below confirms. Exact comparison of doubles is right here because the values are stored and
  // read back without arithmetic.
  ASSERT_EQ(acc.setXYOrigin(500000.25, 4100000.75), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setXResolution(0.5), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setYResolution(-0.5), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setXRotation(0.01), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.setYRotation(-0.02), HV_STATUS_SUCCESS);
  const char* name = nullptr;
  ASSERT_EQ(acc.getInputName(name), HV_STATUS_SUCCESS);
  EXPECT_STREQ(name, "scan.tif");
  double v = 0, x = 0, y = 0;
  ASSERT_EQ(acc.getInputFileSize(v), HV_STATUS_SUCCESS);
  EXPECT_EQ(v, 123456789.0);
  ASSERT_EQ(acc.getXYOrigin(x, y), HV_STATUS_SUCCESS);
  EXPECT_EQ(x, 500000.25);
  EXPECT_EQ(y, 4100000.75);
  EXPECT_EQ(doublesOf(db, "IMAGE::XY_ORIGIN"), (std::vector<double>{500000.25, 4100000.75}));
  ASSERT_EQ(acc.getXResolution(v), HV_STATUS_SUCCESS);
  EXPECT_EQ(v, 0.5);
  ASSERT_EQ(acc.getYResolution(v), HV_STATUS_SUCCESS);
  EXPECT_EQ(v, -0.5);
  ASSERT_EQ(acc.getXRotation(v), HV_STATUS_SUCCESS);
  EXPECT_EQ(v, 0.01);
  ASSERT_EQ(acc.getYRotation(v), HV_STATUS_SUCCESS);
  EXPECT_EQ(v, -0.02);

  // Pairs a tag with the member function that reads it, so the same steps run for all four
  // getters. The records are written through the generic replace call with an explicit uint16
  // type, because the getters check the stored type.
  const struct {
    int32_t tag;
    HVStatus (HVMetadataAccessor::*get)(uint16_t&) const;
  } kUint16[] = {{HV_TAG_IMAGE_BITS_PER_SAMPLE, &HVMetadataAccessor::getBitsPerSample},
                 {HV_TAG_IMAGE_HORIZONTAL_UNITS, &HVMetadataAccessor::getHorizontalUnits},
                 {HV_TAG_GEO_HORIZONTAL_DATUM, &HVMetadataAccessor::getHorizontalDatum},
                 {HV_TAG_GEO_PROJECTED_CS_TYPE, &HVMetadataAccessor::getProjectedCSType}};
  for (const auto& c : kUint16) {
    SCOPED_TRACE(c.tag);
    uint16_t out = 9;
    EXPECT_EQ((acc.*c.get)(out), HV_STATUS_METADATA_TAG_NOT_FOUND);
    // Deriving the value from the tag gives the getters different expected numbers, so one that
    // looked up another tag's record would be noticed.
    const uint16_t stored = static_cast<uint16_t>(c.tag + 1000);
    ASSERT_EQ(acc.replaceScalarRecord(c.tag, HV_METADATA_TYPE_UINT16, &stored), 0u);
    ASSERT_EQ((acc.*c.get)(out), HV_STATUS_SUCCESS);
    EXPECT_EQ(out, stored);
  }
  uint16_t out = 0;
  ASSERT_EQ(acc.getUint16ByKey("IMAGE::BITS_PER_SAMPLE", out), HV_STATUS_SUCCESS);
  // The expected sum is not narrowed to 16 bits here, unlike the stored value, so this check
  // relies on the tag plus 1000 fitting into a uint16.
  EXPECT_EQ(out, HV_TAG_IMAGE_BITS_PER_SAMPLE + 1000);
}

TEST(MetadataAccessor, GettersRefuseAbsentMistypedAndMisshapedRecords) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  ASSERT_EQ(acc.setWidth(640), HV_STATUS_SUCCESS);
  // From here on the records have the type their getter expects but a shape it must refuse. The
  // height becomes a vector of three where a scalar is wanted.
  const uint32_t three[] = {7, 8, 9};
  ASSERT_EQ(acc.replaceVectorRecord(HV_TAG_IMAGE_HEIGHT, HV_METADATA_TYPE_UINT32, three, 3), 0u);
  const double one = 1.0;
  ASSERT_EQ(acc.replaceVectorRecord(HV_TAG_IMAGE_XY_ORIGIN, HV_METADATA_TYPE_FLOAT64, &one, 1),
            0u);
  // One row and one column hold a single value, yet the record has two dimensions and so does not
  // count as a scalar.
  const uint32_t dims1x1[] = {1, 1};
  ASSERT_EQ(db.add(HVMetadataRecord(HV_TAG_IMAGE_X_RESOLUTION, HV_METADATA_TYPE_FLOAT64, &one, 2,
                                    dims1x1)),
            0u);
  const char* texts[] = {"a", "b"};
  ASSERT_EQ(acc.replaceVectorRecord(HV_TAG_IMAGE_INPUT_NAME, HV_METADATA_TYPE_STRING, texts, 2),
            0u);
  // A record with zero dimensions has neither scalar nor vector form, even though a data pointer
  // is supplied. Both the scalar getter and the array getter are tried on it below.
  ASSERT_EQ(db.add(HVMetadataRecord(HV_TAG_IMAGE_WKT, HV_METADATA_TYPE_FLOAT64, &one, 0,
                                    nullptr)),
            0u);

  // The outputs start with values a failing getter must not leave in place. A refused read resets
  // numbers to 0 and pointers to null, so a caller that overlooks the status does not go on with
  // stale data.
  double d = 5.0, x = 5.0, y = 5.0;
  uint32_t u = 5;
  const char* text = "x";
  const double* values = &one;
  uint32_t count = 5;
  // Reading "IMAGE::WIDTH" as float64.
  EXPECT_EQ(acc.getFloat64(HV_TAG_IMAGE_WIDTH, d), HV_STATUS_IMAGE_DATATYPE_MISMATCH);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(acc.getString(HV_TAG_IMAGE_WIDTH, text), HV_STATUS_IMAGE_DATATYPE_MISMATCH);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(acc.getFloat64Array(HV_TAG_IMAGE_WIDTH, values, count),
            HV_STATUS_IMAGE_DATATYPE_MISMATCH);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(count, 0u);
  // Absent.
  EXPECT_EQ(acc.getFloat64(HV_TAG_IMAGE_Y_RESOLUTION, d), HV_STATUS_METADATA_TAG_NOT_FOUND);
  EXPECT_EQ(acc.getFloat64ByKey("NO::SUCH", d), HV_STATUS_METADATA_TAG_NOT_FOUND);
  // The number 136 has no key, as the first test shows for the setter. The getter reports it in
  // the same way as a known tag whose record is absent.
  EXPECT_EQ(acc.getUint32(136, u), HV_STATUS_METADATA_TAG_NOT_FOUND);
  // Right type, wrong shape: a vector, a 1x1 array, a record without
  // dimensions, a text vector, an origin of one value.
  EXPECT_EQ(acc.getUint32(HV_TAG_IMAGE_HEIGHT, u), HV_STATUS_METADATA_BAD_FORMAT);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(acc.getXResolution(d), HV_STATUS_METADATA_BAD_FORMAT);
  EXPECT_EQ(acc.getFloat64(HV_TAG_IMAGE_WKT, d), HV_STATUS_METADATA_BAD_FORMAT);
  EXPECT_EQ(acc.getFloat64Array(HV_TAG_IMAGE_WKT, values, count), HV_STATUS_METADATA_BAD_FORMAT);
  EXPECT_EQ(acc.getInputName(text), HV_STATUS_METADATA_BAD_FORMAT);
  // The origin needs two values and the record has one. The single value 1.0 must not be handed
  // out as x, so x is reset rather than half of the result being delivered.
  EXPECT_EQ(acc.getXYOrigin(x, y), HV_STATUS_METADATA_BAD_FORMAT);
  EXPECT_EQ(x, 0.0);
  // Vectors of any length are arrays.
  ASSERT_EQ(acc.getFloat64Array(HV_TAG_IMAGE_XY_ORIGIN, values, count), HV_STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(values[0], 1.0);
  // An empty list is a valid record: null data is accepted with a count of 0, and reading it
  // succeeds. That keeps an empty list distinct from an absent one, which gives a tag-not-found
  // status.
  ASSERT_EQ(acc.setFloat64ArrayByKey("EMPTY", nullptr, 0), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.getFloat64ArrayByKey("EMPTY", values, count), HV_STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
}

TEST(MetadataAccessor, ReplacingFromTheRecordItselfIsSafe) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  ASSERT_EQ(acc.setStringByKey("USER::CREDIT", "photographer"), HV_STATUS_SUCCESS);
  const char* text = nullptr;
  ASSERT_EQ(acc.getStringByKey("USER::CREDIT", text), HV_STATUS_SUCCESS);
  // The text passed in points into the very record being replaced. The setter has to copy it
  // before the old record is released, otherwise it would read freed memory.
  ASSERT_EQ(acc.setStringByKey("USER::CREDIT", text), HV_STATUS_SUCCESS);  // borrowed input
  EXPECT_EQ(textOf(db, "USER::CREDIT"), "photographer");
  const double xy[] = {1, 2, 3};
  ASSERT_EQ(acc.setFloat64ArrayByKey("LIST", xy, 3), HV_STATUS_SUCCESS);
  const double* values = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(acc.getFloat64ArrayByKey("LIST", values, count), HV_STATUS_SUCCESS);
  // Same rule for arrays: the new record must be built while the old one still exists. The pointer
  // is not used after this call, since the record it came from is gone; the check reads the list
  // afresh.
  ASSERT_EQ(acc.setFloat64ArrayByKey("LIST", values, count), HV_STATUS_SUCCESS);
  EXPECT_EQ(doublesOf(db, "LIST"), (std::vector<double>{1, 2, 3}));
}

TEST(MetadataAccessor, ColorSchemeCodes) {
  // The stored number is a code of its own and not the value of the enum. CMYK, for example, is
  // written as 2 and must come back from 2 as CMYK. Files written with these codes depend on them,
  // so a change in the enum must not shift them.
  const struct {
    HVColorSpace space;
    uint32_t stored;
  } kCodes[] = {{HV_COLORSPACE_RGB, 0},
                {HV_COLORSPACE_CMYK, 2},
                {HV_COLORSPACE_GREYSCALE, 3},
                {HV_COLORSPACE_MULTIBAND, 10}};
  for (const auto& c : kCodes) {
    SCOPED_TRACE(static_cast<int>(c.space));
    // A fresh database per case keeps a record from an earlier round from answering for the
    // current one.
    HVMetadataDatabase db;
    HVMetadataAccessor acc(&db);
    ASSERT_EQ(acc.setColorScheme(c.space), HV_STATUS_SUCCESS);
    uint32_t stored = 99;
    ASSERT_EQ(acc.getUint32(HV_TAG_IMAGE_COLOR_SCHEME, stored), HV_STATUS_SUCCESS);
    EXPECT_EQ(stored, c.stored);
    HVColorSpace back = HV_COLORSPACE_UNKNOWN;
    ASSERT_EQ(acc.getColorScheme(back), HV_STATUS_SUCCESS);
    EXPECT_EQ(back, c.space);
  }
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  // The value 2 is a stored code, for CMYK, but not the enum value of an accepted color space. Its
  // refusal shows that the setter translates color spaces and does not let codes through.
  for (HVColorSpace bad : {HV_COLORSPACE_THREE_BANDS, HV_COLORSPACE_FOUR_BANDS,
                           static_cast<HVColorSpace>(2), HV_COLORSPACE_UNKNOWN}) {
    EXPECT_EQ(acc.setColorScheme(bad), HV_STATUS_IMAGE_INVALID_ARGUMENT);
    EXPECT_EQ(db.count(), 0u);
  }
  ASSERT_EQ(acc.setColorScheme(HV_COLORSPACE_RGB), HV_STATUS_SUCCESS);
  // The argument is checked before the old record is touched. If the setter removed first and
  // checked afterwards, the RGB entry would be lost on this failure.
  EXPECT_EQ(acc.setColorScheme(HV_COLORSPACE_THREE_BANDS), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  HVColorSpace back = HV_COLORSPACE_UNKNOWN;
  ASSERT_EQ(acc.getColorScheme(back), HV_STATUS_SUCCESS);  // left as it was
  EXPECT_EQ(back, HV_COLORSPACE_RGB);
  // These numbers are written with the generic setter, which does not know what they mean, so the
  // refusal has to come from the getter. At the start of the loop the output still holds RGB, and
  // the first round shows that it is reset.
  for (uint32_t stored : {1u, 4u, 5u, 11u}) {
    ASSERT_EQ(acc.setUint32(HV_TAG_IMAGE_COLOR_SCHEME, stored), HV_STATUS_SUCCESS);
    EXPECT_EQ(acc.getColorScheme(back), HV_STATUS_IMAGE_INVALID_ARGUMENT) << stored;
    EXPECT_EQ(back, HV_COLORSPACE_UNKNOWN);
  }
}

TEST(MetadataAccessor, DataTypeCodes) {
  // As with color schemes, the stored codes do not follow the order of the types: uint8 is 0,
  // float32 is 1 and sint8 is 10. Both directions are checked, so an entry changed in one mapping
  // but not in the other fails here.
  const struct {
    HVDataType type;
    uint32_t stored;
  } kCodes[] = {{HV_DATATYPE_UINT8, 0},    {HV_DATATYPE_SINT8, 10},  {HV_DATATYPE_UINT16, 2},
                {HV_DATATYPE_SINT16, 11},  {HV_DATATYPE_UINT32, 14}, {HV_DATATYPE_SINT32, 12},
                {HV_DATATYPE_FLOAT32, 1},  {HV_DATATYPE_FLOAT64, 16}, {HV_DATATYPE_UINT64, 15},
                {HV_DATATYPE_SINT64, 13}};
  for (const auto& c : kCodes) {
    SCOPED_TRACE(static_cast<int>(c.type));
    HVMetadataDatabase db;
    HVMetadataAccessor acc(&db);
    ASSERT_EQ(acc.setDataType(c.type), HV_STATUS_SUCCESS);
    uint32_t stored = 99;
    ASSERT_EQ(acc.getUint32(HV_TAG_IMAGE_DATA_TYPE, stored), HV_STATUS_SUCCESS);
    EXPECT_EQ(stored, c.stored);
    HVDataType back = HV_DATATYPE_NONE;
    ASSERT_EQ(acc.getDataType(back), HV_STATUS_SUCCESS);
    EXPECT_EQ(back, c.type);
  }
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  EXPECT_EQ(acc.setDataType(HV_DATATYPE_NONE), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  // The number 11 is the stored code of SINT16, but it is not a data type the setter accepts.
  EXPECT_EQ(acc.setDataType(static_cast<HVDataType>(11)), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(db.count(), 0u);
  // The code 3 lies among the codes in use but belongs to no type. The getter must refuse it and
  // put NONE into the output, not leave the UINT8 it starts with.
  ASSERT_EQ(acc.setUint32(HV_TAG_IMAGE_DATA_TYPE, 3), HV_STATUS_SUCCESS);
  HVDataType back = HV_DATATYPE_UINT8;
  EXPECT_EQ(acc.getDataType(back), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(back, HV_DATATYPE_NONE);
}

TEST(MetadataAccessor, DynamicRangeFromWindowAndLevel) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  double lo = 1, hi = 1;
  EXPECT_EQ(acc.getDynamicRange(lo, hi), HV_STATUS_METADATA_TAG_NOT_FOUND);
  ASSERT_EQ(acc.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, 256.0), HV_STATUS_SUCCESS);
  // Without a level the range is still given, with L = 0.
  EXPECT_EQ(acc.getDynamicRange(lo, hi), HV_STATUS_METADATA_TAG_NOT_FOUND);
  // The numbers follow L - (W - 1) / 2 and L + (W - 1) / 2. With W = 256 and L = 0 that is -127.5
  // and 127.5; with L = 127.5, as set next, it is 0 and 255. The window counts values including
  // both ends, hence the minus 1. The outputs are filled although the status reports a missing
  // tag.
  EXPECT_EQ(lo, -127.5);
  EXPECT_EQ(hi, 127.5);
  ASSERT_EQ(acc.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL, 127.5), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.getDynamicRange(lo, hi), HV_STATUS_SUCCESS);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 255.0);
}

TEST(MetadataAccessor, BackgroundPixelKeysAndRecords) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  // No samples are set, so the zeros expected below come from the pixel's own initial state.
  const HVPixel rgb8(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  ASSERT_EQ(acc.setBackgroundPixel(rgb8), HV_STATUS_SUCCESS);
  const HVMetadataRecord* r = nullptr;
  // The key depends on the sample type: a uint8 background goes under "IMAGE::NO_DATA_VALUE",
  // while the uint16 one further down goes under "IMAGE::DEFAULT_DATA_VALUE". Both records can
  // therefore exist at once.
  ASSERT_EQ(db.get("IMAGE::NO_DATA_VALUE", r), HV_STATUS_SUCCESS);
  EXPECT_EQ(r->getDataType(), HV_METADATA_TYPE_UINT8);
  uint32_t n = 0;
  const auto* v = static_cast<const uint8_t*>(r->getVectorData(n));
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::vector<uint8_t>(v, v + 3), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_FALSE(db.contains("IMAGE::DEFAULT_DATA_VALUE"));

  HVPixel rgb16(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  const uint16_t values16[] = {1, 2, 65535};
  rgb16.setSampleArray16(values16);
  ASSERT_EQ(acc.setBackgroundPixel(rgb16), HV_STATUS_SUCCESS);
  ASSERT_EQ(db.get("IMAGE::DEFAULT_DATA_VALUE", r), HV_STATUS_SUCCESS);
  EXPECT_EQ(r->getDataType(), HV_METADATA_TYPE_UINT16);
  EXPECT_EQ(r->dataSize(), 6u);

  // The background of a uint8 pixel reads "IMAGE::DEFAULT_DATA_VALUE" first,
  // when it is present (here: uint16 values, which a uint8 pixel refuses).
  HVPixel back8(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  // The refusal is final. A fitting uint8 record still exists under "IMAGE::NO_DATA_VALUE", but it
  // is consulted when the first key is absent, not when its record is unsuitable.
  EXPECT_EQ(acc.getBackgroundPixel(back8), HV_STATUS_METADATA_BAD_FORMAT);
  ASSERT_EQ(db.remove("IMAGE::DEFAULT_DATA_VALUE"), HV_STATUS_SUCCESS);
  // The record holds three values and this pixel has one band. Surplus values are ignored, so band
  // 0 takes the first value and changes from 77 to 0.
  HVPixel grey8(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8);
  grey8.setSampleValues8(77);
  EXPECT_EQ(acc.getBackgroundPixel(grey8), HV_STATUS_SUCCESS);  // reads NO_DATA_VALUE
  EXPECT_EQ(grey8.getUint8(0), 0);
  // Other types never fall back to "IMAGE::NO_DATA_VALUE".
  HVPixel back16(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  // The uint8 record is still present under the other key. Had it been looked at, the mismatch in
  // type would have given a bad-format status instead of not-found.
  EXPECT_EQ(acc.getBackgroundPixel(back16), HV_STATUS_METADATA_TAG_NOT_FOUND);

  // A pixel whose bands differ in type has no record type.
  HVSample mixed[3] = {HVSample(HV_SAMPLECOLOR_RED, HV_DATATYPE_UINT8),
                       HVSample(HV_SAMPLECOLOR_GREEN, HV_DATATYPE_UINT8),
                       HVSample(HV_SAMPLECOLOR_BLUE, HV_DATATYPE_UINT16)};
  // The pixel is declared as uint8, but its third sample is uint16. One record has one value type,
  // so the samples themselves must be compared and the declared type is not enough.
  const HVPixel mixedPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8, mixed);
  // The no-data pixel is kept under "IMAGE::TRANSPARENT_DATA_VALUE". The similarly named
  // "IMAGE::NO_DATA_VALUE" belongs to the background pixel.
  EXPECT_EQ(acc.setNoDataPixel(mixedPixel), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_FALSE(db.contains("IMAGE::TRANSPARENT_DATA_VALUE"));
}

TEST(MetadataAccessor, PixelsOfEveryDataTypeRoundTrip) {
  const struct {
    HVDataType type;
    HVMetadataDataType recordType;
  } kTypes[] = {{HV_DATATYPE_UINT8, HV_METADATA_TYPE_UINT8},
                {HV_DATATYPE_SINT8, HV_METADATA_TYPE_SINT8},
                {HV_DATATYPE_UINT16, HV_METADATA_TYPE_UINT16},
                {HV_DATATYPE_SINT16, HV_METADATA_TYPE_SINT16},
                {HV_DATATYPE_UINT32, HV_METADATA_TYPE_UINT32},
                {HV_DATATYPE_SINT32, HV_METADATA_TYPE_SINT32},
                {HV_DATATYPE_FLOAT32, HV_METADATA_TYPE_FLOAT32},
                {HV_DATATYPE_FLOAT64, HV_METADATA_TYPE_FLOAT64},
                {HV_DATATYPE_UINT64, HV_METADATA_TYPE_UINT64},
                {HV_DATATYPE_SINT64, HV_METADATA_TYPE_SINT64}};
  for (const auto& c : kTypes) {
    SCOPED_TRACE(static_cast<int>(c.type));
    HVMetadataDatabase db;
    HVMetadataAccessor acc(&db);
    HVPixel pixel(HV_COLORSPACE_MULTIBAND, 4, c.type);
    // Each byte gets a value that shows its place: byte 3 of band 2 is 0x10 * 2 + 3 + 1 = 0x24.
    // Samples have at most 8 bytes, so the values of neighboring bands do not overlap, and swapped
    // bands or bytes show up. No byte is 0, so a pixel left at zero cannot pass for a filled one.
    for (uint16_t b = 0; b < 4; ++b) {
      uint8_t* v = pixel.getSampleValuePtr(b);
      for (uint32_t i = 0; i < pixel.getSample(b)->getByteSize(); ++i) {
        v[i] = static_cast<uint8_t>(0x10 * b + i + 1);
      }
    }
    ASSERT_EQ(acc.setBackgroundPixel(pixel), HV_STATUS_SUCCESS);
    ASSERT_EQ(acc.setNoDataPixel(pixel), HV_STATUS_SUCCESS);
    const HVMetadataRecord* r = nullptr;
    // Both pixels were written with the same contents under different keys. The record type is
    // checked on the no-data record, because its key does not vary with the sample type.
    ASSERT_EQ(db.get("IMAGE::TRANSPARENT_DATA_VALUE", r), HV_STATUS_SUCCESS);
    EXPECT_EQ(r->getDataType(), c.recordType);
    EXPECT_EQ(r->getValueCount(), 4u);

    HVPixel background(HV_COLORSPACE_MULTIBAND, 4, c.type);
    ASSERT_EQ(acc.getBackgroundPixel(background), HV_STATUS_SUCCESS);
    EXPECT_EQ(bytesOf(background), bytesOf(pixel));
    HVPixel noData(HV_COLORSPACE_MULTIBAND, 4, c.type);
    ASSERT_EQ(acc.getNoDataPixel(noData), HV_STATUS_SUCCESS);
    EXPECT_EQ(bytesOf(noData), bytesOf(pixel));
  }
}

TEST(MetadataAccessor, PixelRecordsThatDoNotFitAreRefusedOrIgnored) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  HVPixel pixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  pixel.setSampleValues16(4242);
  // A snapshot of the bytes, against which the pixel is compared after every read that must not
  // alter it.
  const std::vector<uint8_t> unchanged = bytesOf(pixel);
  const char* key = "IMAGE::TRANSPARENT_DATA_VALUE";

  EXPECT_EQ(acc.getNoDataPixel(pixel), HV_STATUS_METADATA_TAG_NOT_FOUND);
  // Fewer values than bands: success, the pixel unchanged.
  const uint16_t two[] = {1, 2};
  ASSERT_EQ(acc.replaceVectorRecordByKey(key, HV_METADATA_TYPE_UINT16, two, 2), 0u);
  // The read does not fill the bands it has values for: band 0 keeps 4242 and does not become 1.
  // Success alone thus does not tell a caller that the pixel was filled.
  EXPECT_EQ(acc.getNoDataPixel(pixel), HV_STATUS_SUCCESS);
  EXPECT_EQ(bytesOf(pixel), unchanged);
  ASSERT_EQ(acc.replaceScalarRecordByKey(key, HV_METADATA_TYPE_UINT16, two), 0u);  // a vector of 1
  EXPECT_EQ(acc.getNoDataPixel(pixel), HV_STATUS_SUCCESS);
  EXPECT_EQ(bytesOf(pixel), unchanged);

  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  const char* texts[] = {"a", "b", "c"};
  const uint32_t dims3x1[] = {3, 1};
  const uint16_t one = 9;
  // Each record breaks one expectation of a three-band uint16 pixel. The first has the right type
  // and 3 x 1 = 3 values, and fails because of its second dimension. The uint8 and uint32 records
  // have the right count but the wrong value size, where a plain copy of 6 bytes would read past
  // the 3 bytes of the smaller one.
  const struct {
    const char* name;
    HVMetadataRecord record;
  } kBad[] = {
      {"array", HVMetadataRecord(key, HV_METADATA_TYPE_UINT16, bytes, 2, dims3x1)},
      {"no dimensions", HVMetadataRecord(key, HV_METADATA_TYPE_UINT16, &one, 0, nullptr)},
      {"smaller values", HVMetadataRecord(key, HV_METADATA_TYPE_UINT8, bytes, 3u)},
      {"larger values", HVMetadataRecord(key, HV_METADATA_TYPE_UINT32, nullptr, 3u)},
      {"texts", HVMetadataRecord(key, HV_METADATA_TYPE_STRING, texts, 3u)},
      {"no values", HVMetadataRecord(key, static_cast<HVMetadataDataType>(0), nullptr, 3u)},
  };
  // The key still holds the record of the previous round, or the single value written above. It is
  // taken out first, so that the bad record is the one being read.
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    (void)db.remove(key);
    ASSERT_EQ(db.add(c.record), HV_STATUS_SUCCESS);
    EXPECT_EQ(acc.getNoDataPixel(pixel), HV_STATUS_METADATA_BAD_FORMAT);
    EXPECT_EQ(bytesOf(pixel), unchanged);
  }
}

TEST(MetadataAccessor, ColorMapIsStoredBandMajor) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  // This pixel serves as a pattern for the table's entries: its color space, band count and sample
  // type.
  const HVPixel layout(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  HVPixelLookupTable lut(layout, 256);
  HVPixel entry(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  const uint8_t rgb[] = {1, 2, 3};
  entry.setSampleArray8(rgb);
  lut.setEntry(10, entry);
  ASSERT_EQ(acc.setColorMap(lut), HV_STATUS_SUCCESS);
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(db.get(HV_TAG_IMAGE_INPUT_LUT, r), HV_STATUS_SUCCESS);
  EXPECT_EQ(r->getDataType(), HV_METADATA_TYPE_UINT8);
  uint32_t numDims = 0;
  const uint32_t* dims = nullptr;
  const auto* v = static_cast<const uint8_t*>(r->getArrayData(numDims, dims));
  ASSERT_EQ(numDims, 2u);
  // The band is the first dimension and the entry the second, so the record takes 3 * 256 = 768
  // bytes for uint8 samples.
  EXPECT_EQ(dims[0], 3u);
  EXPECT_EQ(dims[1], 256u);
  ASSERT_EQ(r->dataSize(), 768u);
  // A value sits at band * 256 + entry. Entry 10 is therefore found at 10, 256 + 10 = 266 and 512
  // + 10 = 522. With interleaved bands it would have been at 30, 31 and 32.
  EXPECT_EQ(v[10], 1);
  EXPECT_EQ(v[266], 2);
  EXPECT_EQ(v[522], 3);
  EXPECT_EQ(v[11], 0);

  const HVPixelLookupTable wrongType(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16), 16);
  const HVPixelLookupTable wrongBands(HVPixel(HV_COLORSPACE_CMYK, 4, HV_DATATYPE_UINT8), 16);
  const HVPixelLookupTable grey(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8), 16);
  // The tables have uint16 samples, four bands and one band in turn. None of them matches the
  // layout of three uint8 bands accepted above.
  for (const HVPixelLookupTable* bad : {&wrongType, &wrongBands, &grey}) {
    EXPECT_EQ(acc.setColorMap(*bad), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  }
  // The record is looked up again, since the earlier pointer would not be valid had a refused call
  // replaced the record.
  ASSERT_EQ(db.get(HV_TAG_IMAGE_INPUT_LUT, r), HV_STATUS_SUCCESS);
  EXPECT_EQ(r->dataSize(), 768u);  // left as it was
}

// ---- Areas of interest ----

TEST(MetadataAccessor, RectangleAreaWritesItsRecords) {
  // Lists the text stored for a method and the method that text reads back as. A number without a
  // text of its own is kept inside the text, as in "unknown 7", but reading gives the general
  // unknown method and not 7. A weight is written for the weight method alone, although 2.5 is
  // passed each time.
  const struct {
    int32_t method;
    const char* text;
    bool hasWeight;
    int32_t readBack;
  } kMethods[] = {{HV_AOI_METHOD_WEIGHT, "weight", true, HV_AOI_METHOD_WEIGHT},
                  {HV_AOI_METHOD_SHIFT_INNER, "shift inner", false, HV_AOI_METHOD_SHIFT_INNER},
                  {HV_AOI_METHOD_SHIFT_OUTER, "shift outer", false, HV_AOI_METHOD_SHIFT_OUTER},
                  {7, "unknown 7", false, HV_AOI_METHOD_UNKNOWN},
                  {-1, "unknown -1", false, HV_AOI_METHOD_UNKNOWN}};
  for (const auto& c : kMethods) {
    SCOPED_TRACE(c.text);
    HVMetadataDatabase db;
    HVMetadataAccessor acc(&db);
    const HVScene scene(10, 20, 30, 40, 0.5);
    ASSERT_EQ(acc.writeRectAOI(0, scene, c.method, 2.5), HV_STATUS_SUCCESS);
    // The scene is x, y, width, height and scale, so the corners span 10 to 10 + 30 = 40 and 20 to
    // 20 + 40 = 60. They are stored row by row: (10,20), (40,20), (10,60), (40,60). This is not
    // the order of walking round the outline, which matters to code that treats the vertices as a
    // polygon.
    EXPECT_EQ(doublesOf(db, "IMAGE::AOI::0::REGION::X"), (std::vector<double>{10, 40, 10, 40}));
    EXPECT_EQ(doublesOf(db, "IMAGE::AOI::0::REGION::Y"), (std::vector<double>{20, 20, 60, 60}));
    EXPECT_EQ(textOf(db, "IMAGE::AOI::0::METHOD"), c.text);
    EXPECT_EQ(db.contains("IMAGE::AOI::0::WEIGHT"), c.hasWeight);
    double mag = 0;
    ASSERT_EQ(acc.getFloat64ByKey("IMAGE::AOI::0::MAGNIFICATION", mag), HV_STATUS_SUCCESS);
    // The scene's scale is stored as the magnification and is not applied to the coordinates.
    EXPECT_EQ(mag, 0.5);
    // The two coordinate lists, the method and the magnification make four records, and the weight
    // a fifth. Texts that were not passed add none.
    EXPECT_EQ(db.count(), c.hasWeight ? 5u : 4u);

    HVScene back;
    int32_t method = 99;
    double weight = 99;
    const char* name = "x";
    ASSERT_EQ(acc.readRectAOI(0, back, method, weight, &name), HV_STATUS_SUCCESS);
    EXPECT_EQ(back, scene);
    EXPECT_EQ(method, c.readBack);
    // The outputs start at 99 and "x" to show that they are overwritten. A method without a weight
    // reads as 0.0, and a missing name gives null while the read still succeeds.
    EXPECT_EQ(weight, c.hasWeight ? 2.5 : 0.0);
    EXPECT_EQ(name, nullptr);
  }
}

TEST(MetadataAccessor, AreaTextsAreReplacedRemovedOrLeft) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  const HVScene scene(0, 0, 8, 8, 1.0);
  // Index 3 is written while 0 to 2 are empty. Writing takes the index it is given and does not
  // require the areas to be consecutive.
  ASSERT_EQ(acc.writeRectAOI(3, scene, HV_AOI_METHOD_WEIGHT, 1.0, "roof", "note", "http://x"),
            HV_STATUS_SUCCESS);
  HVScene back;
  int32_t method = 0;
  double weight = 0;
  const char *name = nullptr, *comment = nullptr, *url = nullptr;
  ASSERT_EQ(acc.readRectAOI(3, back, method, weight, &name, &comment, &url), HV_STATUS_SUCCESS);
  EXPECT_STREQ(name, "roof");
  EXPECT_STREQ(comment, "note");
  EXPECT_STREQ(url, "http://x");
  // Empty removes, null leaves, text replaces.
  ASSERT_EQ(acc.writeRectAOI(3, scene, HV_AOI_METHOD_WEIGHT, 1.0, "", nullptr, "http://y"),
            HV_STATUS_SUCCESS);
  // These checks go to the database rather than to the pointers read earlier, which belonged to
  // records that the second write has removed or replaced.
  EXPECT_FALSE(db.contains("IMAGE::AOI::3::NAME"));
  EXPECT_EQ(textOf(db, "IMAGE::AOI::3::COMMENT"), "note");
  EXPECT_EQ(textOf(db, "IMAGE::AOI::3::URL"), "http://y");
  // Removing an absent text is no error.
  ASSERT_EQ(acc.writeRectAOI(3, scene, HV_AOI_METHOD_WEIGHT, 1.0, ""), HV_STATUS_SUCCESS);
}

TEST(MetadataAccessor, WritingWithoutVerticesFailsAndWritesNothing) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  const double x[] = {1.0};
  // A usable pointer with a count of 0 fails in the same way as a null list with a count of 1. The
  // name must not be stored either, so the vertices have to be checked before the first record is
  // written.
  EXPECT_EQ(acc.writeAOI(0, x, x, 0, 1.0, HV_AOI_METHOD_WEIGHT, 1.0, "n"), HV_STATUS_FAILURE);
  EXPECT_EQ(acc.writeAOI(0, nullptr, x, 1, 1.0, HV_AOI_METHOD_WEIGHT, 1.0), HV_STATUS_FAILURE);
  EXPECT_EQ(db.count(), 0u);
}

TEST(MetadataAccessor, AddTakesTheFirstFreeIndex) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  uint16_t index = 99;
  ASSERT_EQ(acc.addAOI(index, HVScene(1, 2, 3, 4, 1.0), HV_AOI_METHOD_WEIGHT, 2.0),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(acc.addAOI(index, HVScene(5, 6, 7, 8, 0.25), HV_AOI_METHOD_SHIFT_INNER, 0.0),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(index, 1u);
  // A polygon at the next index is passed over, not replaced.
  const double px[] = {0, 10, 5};
  const double py[] = {0, 0, 10};
  ASSERT_EQ(acc.writeAOI(2, px, py, 3, 1.0, HV_AOI_METHOD_SHIFT_OUTER, 0.0), HV_STATUS_SUCCESS);
  // Indices 0 and 1 hold rectangles and 2 holds a triangle. An area that cannot be read as a
  // rectangle still occupies its index, so the search goes on to 3; taking 2 would overwrite the
  // polygon.
  ASSERT_EQ(acc.addAOI(index, HVScene(9, 9, 9, 9, 1.0), HV_AOI_METHOD_WEIGHT, 3.0),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(doublesOf(db, "IMAGE::AOI::2::REGION::X"), (std::vector<double>{0, 10, 5}));

  HVScene back;
  int32_t method = 0;
  double weight = 0;
  ASSERT_EQ(acc.readRectAOI(1, back, method, weight), HV_STATUS_SUCCESS);
  EXPECT_EQ(back, HVScene(5, 6, 7, 8, 0.25));
  EXPECT_EQ(method, HV_AOI_METHOD_SHIFT_INNER);
  ASSERT_EQ(acc.readRectAOI(3, back, method, weight), HV_STATUS_SUCCESS);
  EXPECT_EQ(weight, 3.0);
}

TEST(MetadataAccessor, AddStopsAtPartOfAnArea) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  // A lone name makes index 0 neither free nor a complete area. Writing there would attach the
  // stray name to the new area, so the search stops, adds nothing and reports the index that
  // blocked it, 0 in place of the initial 7.
  ASSERT_EQ(acc.setStringByKey("IMAGE::AOI::0::NAME", "orphan"), HV_STATUS_SUCCESS);
  uint16_t index = 7;
  EXPECT_EQ(acc.addAOI(index, HVScene(1, 2, 3, 4, 1.0), HV_AOI_METHOD_WEIGHT, 2.0),
            HV_STATUS_METADATA_BAD_FORMAT);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"IMAGE::AOI::0::NAME"}));
}

TEST(MetadataAccessor, NonRectangularAreasReadAsTheirBoundingBox) {
  // The box runs from the smallest to the largest coordinate. For the five vertices, x spans 10 to
  // 40 and y spans 20 to 70, which gives a width of 30 and a height of 50; the magnification 2.0
  // becomes the scale. The first four of them alone would be a rectangle, so the count must be
  // checked too. A single vertex gives a box of size 0.
  const struct {
    const char* name;
    std::vector<double> x, y;
    HVScene box;
  } kCases[] = {
      {"five vertices", {10, 40, 10, 40, 25}, {20, 20, 60, 60, 70}, {10, 20, 30, 50, 2.0}},
      {"three vertices", {10, 40, 25}, {20, 60, 70}, {10, 20, 30, 50, 2.0}},
      {"skewed four", {10, 40, 12, 40}, {20, 20, 70, 60}, {10, 20, 30, 50, 2.0}},
      {"one vertex", {10}, {70}, {10, 70, 0, 0, 2.0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase db;
    HVMetadataAccessor acc(&db);
    ASSERT_EQ(acc.writeAOI(0, c.x.data(), c.y.data(), static_cast<uint32_t>(c.x.size()), 2.0,
                           HV_AOI_METHOD_SHIFT_INNER, 0.0),
              HV_STATUS_SUCCESS);
    HVScene back;
    int32_t method = 0;
    double weight = 0;
    // This status comes with filled outputs, unlike the failures of the plain getters. A caller
    // content with the bounding box can accept it and use the scene and the method.
    EXPECT_EQ(acc.readRectAOI(0, back, method, weight), HV_STATUS_IMAGE_AOI_NOT_RECTANGULAR);
    EXPECT_EQ(back, c.box);
    EXPECT_EQ(method, HV_AOI_METHOD_SHIFT_INNER);
  }
}

TEST(MetadataAccessor, ReadingAnAreaNeedsItsRequiredRecords) {
  // Serves as a template: the cases below work on copies, so removing a record in one case must
  // not affect the base or the next copy.
  HVMetadataDatabase base;
  {
    HVMetadataAccessor acc(&base);
    ASSERT_EQ(acc.writeRectAOI(0, HVScene(1, 1, 2, 2, 1.0), HV_AOI_METHOD_WEIGHT, 4.0, "n"), 0u);
  }
  // The weight is required here because the area uses the weight method. The name is optional, so
  // taking it away leaves the read successful.
  const struct {
    const char* key;
    HVStatus status;
  } kRequired[] = {{"IMAGE::AOI::0::REGION::X", HV_STATUS_METADATA_TAG_NOT_FOUND},
                   {"IMAGE::AOI::0::REGION::Y", HV_STATUS_METADATA_TAG_NOT_FOUND},
                   {"IMAGE::AOI::0::METHOD", HV_STATUS_METADATA_TAG_NOT_FOUND},
                   {"IMAGE::AOI::0::MAGNIFICATION", HV_STATUS_METADATA_TAG_NOT_FOUND},
                   {"IMAGE::AOI::0::WEIGHT", HV_STATUS_METADATA_TAG_NOT_FOUND},
                   {"IMAGE::AOI::0::NAME", HV_STATUS_SUCCESS}};
  for (const auto& c : kRequired) {
    SCOPED_TRACE(c.key);
    HVMetadataDatabase db(base);
    HVMetadataAccessor acc(&db);
    ASSERT_EQ(db.remove(c.key), HV_STATUS_SUCCESS);
    const double *x = nullptr, *y = nullptr;
    uint32_t count = 0;
    double mag = 0, weight = 0;
    int32_t method = 0;
    EXPECT_EQ(acc.readAOI(0, x, y, count, mag, method, weight), c.status);
  }
  // X and Y lists of different lengths.
  HVMetadataDatabase db(base);
  HVMetadataAccessor acc(&db);
  const double three[] = {1, 3, 1};
  // Y now has three values against four in X. The replaced record is well formed by itself, so the
  // fault shows when the two lists are compared.
  ASSERT_EQ(acc.setFloat64ArrayByKey("IMAGE::AOI::0::REGION::Y", three, 3), HV_STATUS_SUCCESS);
  const double *x = nullptr, *y = nullptr;
  uint32_t count = 9;
  double mag = 0, weight = 0;
  int32_t method = 0;
  EXPECT_EQ(acc.readAOI(0, x, y, count, mag, method, weight), HV_STATUS_METADATA_BAD_FORMAT);
  // The X list could be read, but it is withheld along with the count. Otherwise a caller would
  // walk four vertices and run past the end of Y.
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(MetadataAccessor, HostileAreaRecordsGiveAStatus) {
  // Every key of an area replaced by records of the wrong type or shape:
  // every reader answers a status and reads nothing beyond the values.
  const char* suffixes[] = {"REGION::X", "REGION::Y", "METHOD", "MAGNIFICATION",
                            "WEIGHT",    "NAME",      "COMMENT", "URL"};
  const uint8_t bytes[32] = {};  // enough for the 2 x 2 float64 record
  const char* texts[] = {"weight", "weight"};
  const uint32_t dims2x2[] = {2, 2};
  for (const char* suffix : suffixes) {
    const std::string key = std::string("IMAGE::AOI::0::") + suffix;
    // Covers a wrong type, a missing dimension, an empty list, a two-dimensional array, several
    // texts and a type number outside the known ones. Which status results depends on the key that
    // is hit, so the test does not fix one for reading.
    const HVMetadataRecord kBad[] = {
        HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_UINT8, bytes),
        HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_FLOAT64, bytes, 0, nullptr),
        HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_FLOAT64, nullptr, 0u),
        HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_FLOAT64, bytes, 2, dims2x2),
        HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_STRING, texts, 2u),
        HVMetadataRecord(key.c_str(), static_cast<HVMetadataDataType>(99), nullptr, 1u),
    };
    for (const HVMetadataRecord& bad : kBad) {
      SCOPED_TRACE(key + " type " + std::to_string(bad.getDataType()));
      HVMetadataDatabase db;
      HVMetadataAccessor acc(&db);
      // The weight method and all three texts are given so that each of the eight keys exists,
      // which the checked removal below relies on.
      ASSERT_EQ(acc.writeRectAOI(0, HVScene(1, 1, 2, 2, 1.0), HV_AOI_METHOD_WEIGHT, 4.0, "n",
                                 "c", "u"),
                0u);
      ASSERT_EQ(db.remove(key.c_str()), HV_STATUS_SUCCESS);
      ASSERT_EQ(db.add(bad), HV_STATUS_SUCCESS);
      const double *x = nullptr, *y = nullptr;
      uint32_t count = 0;
      double mag = 0, weight = 0;
      int32_t method = 0;
      const char *name = nullptr, *comment = nullptr, *url = nullptr;
      const HVStatus s = acc.readAOI(0, x, y, count, mag, method, weight, &name, &comment, &url);
      if (s == HV_STATUS_SUCCESS) {
        // Touches both lists up to the reported count, so the count must not exceed either of
        // them. Coordinates come from the scene at (1,1) or from zero bytes, hence no sum is
        // negative.
        for (uint32_t i = 0; i < count; ++i) EXPECT_GE(x[i] + y[i], 0.0);
      }
      HVScene scene;
      (void)acc.readRectAOI(0, scene, method, weight, &name, &comment, &url);
      // Damaged areas do not make cropping fail as a whole.
      EXPECT_EQ(acc.cropAOIs(HVScene(0, 0, 2, 2, 1.0)), HV_STATUS_SUCCESS);
      uint16_t index = 0;
      const HVStatus added = acc.addAOI(index, HVScene(0, 0, 1, 1, 1.0), 0, 1.0);
      EXPECT_TRUE(added == HV_STATUS_SUCCESS || added == HV_STATUS_METADATA_BAD_FORMAT);
      // Index 0 still holds the other records of the area, so it must not be treated as free.
      // Adding either stops there or moves on to a higher index.
      if (added == HV_STATUS_SUCCESS) {
        EXPECT_GT(index, 0u);
      }
    }
  }
}

TEST(MetadataAccessor, CropMovesVerticesIntoTheCrop) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  const double x[] = {120, 90, 200};
  const double y[] = {30, 30, 30};
  ASSERT_EQ(acc.writeAOI(0, x, y, 3, 1.0, HV_AOI_METHOD_WEIGHT, 3.0, "keep"), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.cropAOIs(HVScene(100, 0, 50, 1000, 1.0)), HV_STATUS_SUCCESS);
  // The crop covers x from 100 to 150. Vertices are limited to that span and then moved by its
  // origin: 120 becomes 20, 90 is raised to 100 and becomes 0, and 200 is lowered to 150 and
  // becomes 50. Vertices outside are moved to the edge and not dropped, so the count stays at
  // three.
  EXPECT_EQ(doublesOf(db, "IMAGE::AOI::0::REGION::X"), (std::vector<double>{20, 0, 50}));
  EXPECT_EQ(doublesOf(db, "IMAGE::AOI::0::REGION::Y"), (std::vector<double>{30, 30, 30}));
  EXPECT_EQ(textOf(db, "IMAGE::AOI::0::NAME"), "keep");
  double mag = 0, weight = 0;
  ASSERT_EQ(acc.getFloat64ByKey("IMAGE::AOI::0::MAGNIFICATION", mag), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.getFloat64ByKey("IMAGE::AOI::0::WEIGHT", weight), HV_STATUS_SUCCESS);
  EXPECT_EQ(mag, 1.0);
  EXPECT_EQ(weight, 3.0);
}

TEST(MetadataAccessor, CropRewritesOnlyAreasThatChange) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  ASSERT_EQ(acc.writeRectAOI(0, HVScene(10, 120, 20, 10, 1.0), 5, 0.0), HV_STATUS_SUCCESS);
  ASSERT_EQ(acc.writeRectAOI(1, HVScene(0, 0, 40, 40, 1.0), HV_AOI_METHOD_WEIGHT, 2.0), 0u);
  // Area 3 follows a gap: the walk never reaches it.
  ASSERT_EQ(acc.writeRectAOI(3, HVScene(10, 120, 20, 10, 1.0), HV_AOI_METHOD_WEIGHT, 2.0), 0u);
  // The key order serves as a record of writes: replacing a record puts it last, so even a rewrite
  // with equal values would change this list.
  const std::vector<std::string> before = keysOf(db);

  // A crop that contains every vertex at its origin changes nothing.
  ASSERT_EQ(acc.cropAOIs(HVScene(0, 0, 1000, 1000, 1.0)), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(db), before);  // nothing moved, nothing rewritten

  // Only y values change: area 0 moves up by 100; area 1 lies above the crop.
  ASSERT_EQ(acc.cropAOIs(HVScene(0, 100, 1000, 50, 1.0)), HV_STATUS_SUCCESS);
  // The x values lie within 0 to 1000 and the crop starts at x = 0, so they stay. The y values 120
  // and 130 become 20 and 30 after subtracting 100.
  EXPECT_EQ(doublesOf(db, "IMAGE::AOI::0::REGION::X"), (std::vector<double>{10, 30, 10, 30}));
  EXPECT_EQ(doublesOf(db, "IMAGE::AOI::0::REGION::Y"), (std::vector<double>{20, 20, 30, 30}));
  // An unknown method keeps its text.
  EXPECT_EQ(textOf(db, "IMAGE::AOI::0::METHOD"), "unknown 5");
  // Its y values 0 and 40 are both raised to 100 and then moved to 0. The area collapses to a line
  // but stays in the database, so the indices of later areas do not shift.
  EXPECT_EQ(doublesOf(db, "IMAGE::AOI::1::REGION::Y"), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(doublesOf(db, "IMAGE::AOI::3::REGION::Y"), (std::vector<double>{120, 120, 130, 130}));
}

TEST(MetadataAccessor, AnAddedAreaIsCroppedWithTheOthers) {
  HVMetadataDatabase db;
  HVMetadataAccessor acc(&db);
  uint16_t index = 0;
  ASSERT_EQ(acc.addAOI(index, HVScene(150, 150, 100, 100, 1.0), HV_AOI_METHOD_WEIGHT, 2.0), 0u);
  ASSERT_EQ(acc.cropAOIs(HVScene(100, 100, 100, 100, 1.0)), HV_STATUS_SUCCESS);
  HVScene back;
  int32_t method = 0;
  double weight = 0;
  ASSERT_EQ(acc.readRectAOI(index, back, method, weight), HV_STATUS_SUCCESS);
  // The area spans 150 to 250 on both axes and the crop 100 to 200. The near edge moves to 50, the
  // far edge is limited to 200 and moves to 100, which leaves a size of 50. Limiting x and y
  // separately keeps the four corners a rectangle, so the read succeeds.
  EXPECT_EQ(back, HVScene(50, 50, 50, 50, 1.0));
  EXPECT_EQ(weight, 2.0);
}

TEST(MetadataAccessor, WithoutADatabaseEverythingIsRefused) {
  HVMetadataAccessor acc(nullptr);
  uint32_t u = 0;
  const char* text = nullptr;
  HVPixel pixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  uint16_t index = 0;
  EXPECT_EQ(acc.setWidth(1), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(acc.getUint32(HV_TAG_IMAGE_WIDTH, u), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(acc.getStringByKey("A", text), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(acc.getBackgroundPixel(pixel), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(acc.addAOI(index, HVScene(0, 0, 1, 1, 1), 0, 1), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  // Cropping differs from the calls above: without a database there are no areas to walk, and that
  // counts as success.
  EXPECT_EQ(acc.cropAOIs(HVScene(0, 0, 1, 1, 1)), HV_STATUS_SUCCESS);
}

}  // namespace
}  // namespace Halvern
