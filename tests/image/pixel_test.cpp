/*
 * Checks the sample, pixel and lookup table classes mainly through the raw bytes they hold. Tables
 * of cases drive the broad tests, while short hand-written sequences cover copying, assignment and
 * out-of-range access. Expected values are turned into byte vectors by one helper and a sample's
 * storage by another, so a single comparison serves integer and floating types alike. The table
 * tests build on the pixel tests: a pixel supplies both the layout of a table and the entries
 * written into it.
 */
#include "image/pixel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "support/exception.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the object's memory as it stands, so the expected bytes follow the host's byte order, as
// a value held in memory does. A uint16_t gives two bytes, a double eight.
template <typename T>
Bytes bytesOf(T v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// Takes the length from getByteSize(), so a wrong size shows up as a vector of another length even
// if the leading bytes agree.
Bytes valueOf(const HVSample& s) {
  return Bytes(s.getValuePtr(), s.getValuePtr() + s.getByteSize());
}

// One row per data type. The vectors minimum and maximum have to be exactly `bytes` long, because
// they are compared with the whole storage of a sample.
struct TypeCase {
  HVDataType type;
  uint32_t bytes;
  Bytes minimum, maximum;
};

// For the two floating types the minimum is the smallest positive normal number, not the most
// negative one; the integer rows use the true lower limit of the type.
const TypeCase kTypeCases[] = {
    {HV_DATATYPE_UINT8, 1, bytesOf<uint8_t>(0), bytesOf<uint8_t>(255)},
    {HV_DATATYPE_SINT8, 1, bytesOf<int8_t>(-128), bytesOf<int8_t>(127)},
    {HV_DATATYPE_UINT16, 2, bytesOf<uint16_t>(0), bytesOf<uint16_t>(65535)},
    {HV_DATATYPE_SINT16, 2, bytesOf<int16_t>(-32768), bytesOf<int16_t>(32767)},
    {HV_DATATYPE_UINT32, 4, bytesOf<uint32_t>(0), bytesOf<uint32_t>(4294967295u)},
    {HV_DATATYPE_SINT32, 4, bytesOf<int32_t>(INT32_MIN), bytesOf<int32_t>(INT32_MAX)},
    {HV_DATATYPE_FLOAT32, 4, bytesOf<float>(1.17549435e-38f), bytesOf<float>(3.40282347e+38f)},
    {HV_DATATYPE_FLOAT64, 8, bytesOf<double>(2.2250738585072014e-308),
     bytesOf<double>(1.7976931348623157e+308)},
    {HV_DATATYPE_UINT64, 8, bytesOf<uint64_t>(0), bytesOf<uint64_t>(18446744073709551615ull)},
    {HV_DATATYPE_SINT64, 8, bytesOf<int64_t>(INT64_MIN), bytesOf<int64_t>(INT64_MAX)},
};

TEST(Sample, EveryDataTypeHasItsSizeAndRange) {
  for (const auto& c : kTypeCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(dataTypeByteSize(c.type), c.bytes);
    HVSample s(HV_SAMPLECOLOR_GREY, c.type);
    EXPECT_EQ(s.getByteSize(), c.bytes);
    // The bit count starts out as the full width of the type, for example 64 for the 8 bytes of
    // FLOAT64.
    EXPECT_EQ(s.getBits(), 8 * c.bytes);
    EXPECT_EQ(s.getDataType(), c.type);
    EXPECT_EQ(s.getColor(), HV_SAMPLECOLOR_GREY);
    // Without a value pointer the sample starts at zero. For unsigned types that is also the
    // minimum, so there the maximum is what proves that a write took place.
    EXPECT_EQ(valueOf(s), Bytes(c.bytes, 0));
    s.setToMinimum();
    EXPECT_EQ(valueOf(s), c.minimum);
    s.setToMaximum();
    EXPECT_EQ(valueOf(s), c.maximum);
    // A pixel of the type: one sample of that type per band.
    HVPixel p(HV_COLORSPACE_MULTIBAND, 2, c.type);
    EXPECT_EQ(p.getDataType(), c.type);
    // Two bands without padding: 2 bytes for UINT8, 16 for FLOAT64.
    EXPECT_EQ(p.getTotalBytes(), 2 * c.bytes);
    p.setAllToMaximum();
    // Looks at the second band, since a setter that stopped after the first would pass a check of
    // band 0.
    EXPECT_EQ(valueOf(*p.getSample(1)), c.maximum);
  }
  // 0 and 11 border the valid range of 1 to 10, and 255 lies far beyond it. The size 0 is what
  // marks a type as unknown.
  for (uint32_t other : {0u, 11u, 255u}) {
    EXPECT_EQ(dataTypeByteSize(static_cast<HVDataType>(other)), 0u) << other;
  }
}

TEST(Sample, DefaultAndUnknownTypes) {
  const HVSample d;
  EXPECT_EQ(d.getDataType(), HV_DATATYPE_UINT8);
  EXPECT_EQ(d.getColor(), HV_SAMPLECOLOR_UNNAMED);
  EXPECT_EQ(d.getBits(), 8u);
  EXPECT_EQ(d.getByteSize(), 1u);
  EXPECT_EQ(d.getValue8(), 0);
  // A type outside 1 to 10 has no bytes; minimum and maximum leave it alone.
  HVSample odd(HV_SAMPLECOLOR_RED, static_cast<HVDataType>(42));
  EXPECT_EQ(odd.getByteSize(), 0u);
  odd.setToMaximum();
  // With a byte size of 0 there is no room for any part of the value, so the 16-bit read below is
  // filled up with zeros alone.
  odd.setValue32(0xFFFFFFFF);
  EXPECT_EQ(odd.getValue16(), 0);
}

TEST(Sample, ValuesKeepToTheSampleBytes) {
  const uint16_t v16 = 0x1234;
  // The value is passed by address and its length comes from the data type, so the pointer must
  // lead to at least two readable bytes here.
  HVSample s(HV_SAMPLECOLOR_UNNAMED, HV_DATATYPE_UINT16, &v16);
  EXPECT_EQ(s.getValue16(), 0x1234);
  s.setValue8(0xFF);  // only the first byte changes
  // On a little-endian host 0x1234 lies in memory as 34 12; replacing the first byte with FF
  // leaves FF 12.
  EXPECT_EQ(valueOf(s), Bytes({0xFF, 0x12}));
  // A wider value stores only what the sample holds; narrower types read
  // zero-extended instead of past their bytes.
  HVSample narrow(HV_SAMPLECOLOR_UNNAMED, HV_DATATYPE_UINT8);
  narrow.setValue32(0x11223344);
  EXPECT_EQ(narrow.getValue8(), 0x44);
  // The missing upper byte reads as zero, so the result is 0x0044 and not 0x3344.
  EXPECT_EQ(narrow.getValue16(), 0x44);
  HVSample f(HV_SAMPLECOLOR_UNNAMED, HV_DATATYPE_FLOAT32);
  float pi = 3.25f;
  uint32_t bits;
  // memcpy moves the bit pattern without a numeric conversion; assigning pi to the integer would
  // store 3.
  std::memcpy(&bits, &pi, 4);
  f.setValue32(bits);
  EXPECT_EQ(f.getFloat32(), 3.25f);
  HVSample signedByte(HV_SAMPLECOLOR_UNNAMED, HV_DATATYPE_SINT8);
  signedByte.setValue8(0x80);
  // The getter returns the byte as a signed number, so the pattern 0x80 comes back as -128 and not
  // 128.
  EXPECT_EQ(signedByte.getValue8(), -128);
  // Copies carry every field.
  s.setBits(12);
  const HVSample copy = s;
  EXPECT_EQ(copy.getBits(), 12u);
  EXPECT_EQ(valueOf(copy), valueOf(s));
  // Starts as the default one-byte UINT8 sample, so assign() has to take over the type and the
  // size along with the value.
  HVSample assigned;
  assigned.assign(copy);
  EXPECT_EQ(assigned.getDataType(), HV_DATATYPE_UINT16);
  EXPECT_EQ(valueOf(assigned), Bytes({0xFF, 0x12}));
}

TEST(Sample, SignedAndFloatMinimums) {
  HVSample s(HV_SAMPLECOLOR_UNNAMED, HV_DATATYPE_SINT16);
  s.setToMinimum();
  // The cast makes the comparison one of bit patterns: as a signed number the value is -32768,
  // which does not equal the int literal 0x8000, 32768.
  EXPECT_EQ(static_cast<uint16_t>(s.getValue16()), 0x8000);
  HVSample f(HV_SAMPLECOLOR_UNNAMED, HV_DATATYPE_FLOAT32);
  f.setToMinimum();
  EXPECT_EQ(f.getFloat32(), 1.17549435e-38f);
  // Code that looks for the largest value of float data cannot start from this minimum, because
  // zero and all negative numbers lie below it.
  EXPECT_GT(f.getFloat32(), 0.0f);
}

// Here `type` is what the constructor is asked for and `madeType` what the pixel then reports;
// they differ for some colour spaces. The list colors needs one entry per band, as the test
// indexes it by band.
struct LayoutCase {
  HVColorSpace space;
  uint16_t bands;
  HVDataType type;
  std::vector<HVSampleColor> colors;
  HVDataType madeType;
};

// The last rows show how band counts are handled: surplus bands become unnamed, missing ones drop
// the last colours, and no bands at all give HV_DATATYPE_NONE.
const LayoutCase kLayoutCases[] = {
    {HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16,
     {HV_SAMPLECOLOR_RED, HV_SAMPLECOLOR_GREEN, HV_SAMPLECOLOR_BLUE}, HV_DATATYPE_UINT16},
    {HV_COLORSPACE_CMYK, 4, HV_DATATYPE_UINT8,
     {HV_SAMPLECOLOR_CYAN, HV_SAMPLECOLOR_MAGENTA, HV_SAMPLECOLOR_YELLOW, HV_SAMPLECOLOR_BLACK},
     HV_DATATYPE_UINT8},
    {HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_FLOAT32, {HV_SAMPLECOLOR_GREY},
     HV_DATATYPE_FLOAT32},
    {HV_COLORSPACE_THREE_BANDS, 3, HV_DATATYPE_SINT16,
     {HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED},
     HV_DATATYPE_SINT16},
    {HV_COLORSPACE_FOUR_BANDS, 4, HV_DATATYPE_UINT8,
     {HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED,
      HV_SAMPLECOLOR_UNNAMED},
     HV_DATATYPE_UINT8},
    {HV_COLORSPACE_MULTIBAND, 5, HV_DATATYPE_UINT32,
     {HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED,
      HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED},
     HV_DATATYPE_UINT32},
    // Other colour spaces give unsigned 8-bit unnamed bands, whatever the type.
    {static_cast<HVColorSpace>(2), 2, HV_DATATYPE_UINT16,
     {HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED}, HV_DATATYPE_UINT8},
    {static_cast<HVColorSpace>(5), 1, HV_DATATYPE_FLOAT64, {HV_SAMPLECOLOR_UNNAMED},
     HV_DATATYPE_UINT8},
    // Band counts that do not match the colour space.
    {HV_COLORSPACE_RGB, 2, HV_DATATYPE_UINT8, {HV_SAMPLECOLOR_RED, HV_SAMPLECOLOR_GREEN},
     HV_DATATYPE_UINT8},
    {HV_COLORSPACE_GREYSCALE, 3, HV_DATATYPE_UINT8,
     {HV_SAMPLECOLOR_GREY, HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED}, HV_DATATYPE_UINT8},
    {HV_COLORSPACE_RGB, 0, HV_DATATYPE_UINT8, {}, HV_DATATYPE_NONE},
};

TEST(Pixel, LayoutsFromTheColourSpace) {
  for (const auto& c : kLayoutCases) {
    SCOPED_TRACE(testing::Message() << "space " << c.space << " bands " << c.bands);
    const HVPixel p(c.space, c.bands, c.type);
    EXPECT_EQ(p.getColorSpace(), c.space);
    // An assertion and not an expectation, because the loop below uses this count to index both
    // the samples and the expected colours.
    ASSERT_EQ(p.getNumBands(), c.bands);
    EXPECT_EQ(p.getDataType(), c.madeType);
    uint32_t total = 0;
    for (uint32_t i = 0; i < c.bands; ++i) {
      const HVSample* s = p.getSample(i);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->getColor(), c.colors[i]) << i;
      EXPECT_EQ(s->getDataType(), c.madeType) << i;
      EXPECT_EQ(s->getBits(), 8 * dataTypeByteSize(c.madeType));
      total += s->getByteSize();
    }
    EXPECT_EQ(p.getTotalBytes(), total);
    // The band count itself is the first index out of range. Pointers come back null there and
    // values as 0; for the row with no bands this already holds at index 0.
    EXPECT_EQ(p.getSample(c.bands), nullptr);
    EXPECT_EQ(p.getSampleValuePtr(c.bands), nullptr);
    EXPECT_EQ(p.getUint16(c.bands), 0);
  }
  const HVPixel rgb16(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  EXPECT_EQ(rgb16.getTotalBytes(), 6u);
}

TEST(Pixel, FromSamplesAndCopies) {
  const HVSample samples[] = {HVSample(HV_SAMPLECOLOR_RED, HV_DATATYPE_UINT8),
                              HVSample(HV_SAMPLECOLOR_GREEN, HV_DATATYPE_UINT8),
                              HVSample(HV_SAMPLECOLOR_BLUE, HV_DATATYPE_UINT16)};
  // The samples given take precedence over the data type argument: UINT8 is passed, yet the
  // differing third band makes the pixel report HV_DATATYPE_NONE.
  HVPixel mixed(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8, samples);
  EXPECT_EQ(mixed.getDataType(), HV_DATATYPE_NONE);
  // One byte for red, one for green and two for blue.
  EXPECT_EQ(mixed.getTotalBytes(), 4u);
  const uint32_t values[] = {7, 8, 0x1234};
  // Each 32-bit value is cut to the size of its own band, so one array can fill bands of different
  // widths.
  mixed.setSampleArray32(values);
  EXPECT_EQ(mixed.getUint8(0), 7);
  EXPECT_EQ(mixed.getUint16(2), 0x1234);
  HVPixel copy = mixed;
  // Changes the original after the copy was made. The 8 still found in the copy proves that the
  // two share no sample storage.
  mixed.setSampleValues8(1);
  EXPECT_EQ(copy.getUint8(1), 8);
  HVPixel other(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_FLOAT32);
  // The target has one float band and the source three integer bands, so assign() has to change
  // the number of samples and not just their contents.
  other.assign(copy);
  EXPECT_EQ(other.getColorSpace(), HV_COLORSPACE_RGB);
  EXPECT_EQ(other.getNumBands(), 3);
  EXPECT_EQ(other.getSample(2)->getDataType(), HV_DATATYPE_UINT16);
}

TEST(Pixel, SetsAndReadsBandValues) {
  HVPixel p(HV_COLORSPACE_MULTIBAND, 3, HV_DATATYPE_SINT16);
  // Bit patterns pass through unchanged: as signed 16-bit numbers these are -32768, 32767 and -1.
  const uint16_t v[] = {0x8000, 0x7FFF, 0xFFFF};
  p.setSampleArray16(v);
  EXPECT_EQ(p.getSint16(0), -32768);
  EXPECT_EQ(p.getSint16(1), 32767);
  EXPECT_EQ(p.getUint16(2), 0xFFFF);
  p.setSampleValues16(5);
  EXPECT_EQ(p.getSint16(2), 5);
  p.setAllToMinimum();
  EXPECT_EQ(p.getSint16(1), -32768);
  HVPixel f(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_FLOAT32);
  f.setAllToMaximum();
  EXPECT_EQ(f.getFloat32(0), std::numeric_limits<float>::max());
  // The pointer leads to the live storage of the band, so bytes written through it show in the
  // next getter call without a further step.
  uint8_t* raw = f.getSampleValuePtr(0);
  ASSERT_NE(raw, nullptr);
  float half = 0.5f;
  std::memcpy(raw, &half, 4);
  EXPECT_EQ(f.getFloat32(0), 0.5f);
}

TEST(Pixel, CheckCompatible) {
  const HVPixel rgb8(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  const HVSample mixedSamples[] = {HVSample(HV_SAMPLECOLOR_RED, HV_DATATYPE_UINT8),
                                   HVSample(HV_SAMPLECOLOR_GREEN, HV_DATATYPE_UINT8),
                                   HVSample(HV_SAMPLECOLOR_BLUE, HV_DATATYPE_UINT16)};
  // Each row differs from the reference in one or more properties; where several differ, the
  // status tells which check came first.
  const struct {
    HVPixel other;
    HVStatus status;
  } cases[] = {
      {HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8), HV_STATUS_SUCCESS},
      {HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8, mixedSamples),
       HV_STATUS_IMAGE_MISMATCH_DATATYPE},
      {HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16), HV_STATUS_IMAGE_MISMATCH_DATATYPE},
      {HVPixel(HV_COLORSPACE_THREE_BANDS, 3, HV_DATATYPE_UINT8),
       HV_STATUS_IMAGE_MISMATCH_COLORSPACE},
      {HVPixel(HV_COLORSPACE_RGB, 4, HV_DATATYPE_UINT8), HV_STATUS_IMAGE_MISMATCH_BANDS},
      // The data type is checked first, then the colour space.
      {HVPixel(HV_COLORSPACE_CMYK, 4, HV_DATATYPE_UINT16), HV_STATUS_IMAGE_MISMATCH_DATATYPE},
      {HVPixel(HV_COLORSPACE_CMYK, 4, HV_DATATYPE_UINT8), HV_STATUS_IMAGE_MISMATCH_COLORSPACE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rgb8.checkCompatible(c.other), c.status);
    // The same pair with the roles swapped must give the same status, so callers need not care
    // which pixel they ask.
    EXPECT_EQ(c.other.checkCompatible(rgb8), c.status);
  }
}

TEST(LookupTable, Uint8RgbTable) {
  HVPixelLookupTable lut(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8), 256);
  EXPECT_EQ(lut.getEntryCount(), 256u);
  // 256 entries x 3 bands x 1 byte.
  EXPECT_EQ(lut.getTableBytes(), 768u);
  // This pointer is used again after setEntry(), which writes into the existing table and does not
  // move it.
  const uint8_t* table = static_cast<const uint8_t*>(lut.getTable());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(Bytes(table, table + 768), Bytes(768, 0));
  HVPixel entry(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  const uint8_t v[] = {1, 2, 3};
  entry.setSampleArray8(v);
  lut.setEntry(10, entry);
  // The table is ordered by band, then by entry: band b of entry e lies at b x 256 + e, which
  // gives 10, 266 and 522 for entry 10.
  EXPECT_EQ(table[10], 1);
  EXPECT_EQ(table[266], 2);
  EXPECT_EQ(table[522], 3);
  // An entry past the table changes nothing.
  lut.setEntry(256, entry);
  // The whole table is compared because index 256 would otherwise land on entry 0 of the next
  // band, at offsets 256 and 512, and past the end for the third band.
  EXPECT_EQ(Bytes(table, table + 768), [&] {
    Bytes expected(768, 0);
    expected[10] = 1;
    expected[266] = 2;
    expected[522] = 3;
    return expected;
  }());
  // Copies carry the table.
  const HVPixelLookupTable copy = lut;
  EXPECT_EQ(static_cast<const uint8_t*>(copy.getTable())[266], 2);
  // Different addresses show that the copy owns a table of its own.
  EXPECT_NE(copy.getTable(), lut.getTable());
}

TEST(LookupTable, TablesOfEachType) {
  // Integers up to 16 bits and FLOAT32 get a table. For the other types the layout is still
  // accepted, but the table pointer is null and the size 0.
  const struct {
    HVDataType type;
    bool hasTable;
  } cases[] = {
      {HV_DATATYPE_UINT8, true},   {HV_DATATYPE_SINT8, true},   {HV_DATATYPE_UINT16, true},
      {HV_DATATYPE_SINT16, true},  {HV_DATATYPE_FLOAT32, true}, {HV_DATATYPE_UINT32, false},
      {HV_DATATYPE_SINT32, false}, {HV_DATATYPE_FLOAT64, false}, {HV_DATATYPE_UINT64, false},
      {HV_DATATYPE_SINT64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    HVPixelLookupTable lut(HVPixel(HV_COLORSPACE_MULTIBAND, 2, c.type), 4);
    EXPECT_EQ(lut.getTable() != nullptr, c.hasTable);
    // 2 bands x 4 entries are 8 values, so 8 bytes for UINT8 and 32 for FLOAT32.
    EXPECT_EQ(lut.getTableBytes(), c.hasTable ? 8u * dataTypeByteSize(c.type) : 0u);
    if (!c.hasTable) continue;
    // Band-major values in, then one entry replaced.
    std::vector<uint8_t> values(8 * dataTypeByteSize(c.type));
    // Gives every byte its own value, at most 32, so a shifted or swapped byte cannot go
    // unnoticed. For floats these are arbitrary patterns, which is fine as only bytes are
    // compared.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i + 1);
    lut.setEntries(values.data());
    const uint8_t* t = static_cast<const uint8_t*>(lut.getTable());
    EXPECT_EQ(Bytes(t, t + values.size()), values);
    HVPixel entry(HV_COLORSPACE_MULTIBAND, 2, c.type);
    entry.setAllToMaximum();
    lut.setEntry(3, entry);
    const uint32_t size = dataTypeByteSize(c.type);
    const Bytes max = valueOf(*entry.getSample(0));
    EXPECT_EQ(Bytes(t + 3 * size, t + 4 * size), max);  // band 0, entry 3
    EXPECT_EQ(Bytes(t + 7 * size, t + 8 * size), max);  // band 1, entry 3
    // Without an argument the table is filled with zeros. The pointer is fetched again afterwards,
    // since the earlier one is not relied on across this call.
    lut.setEntries();
    t = static_cast<const uint8_t*>(lut.getTable());
    EXPECT_EQ(Bytes(t, t + values.size()), Bytes(values.size(), 0));
  }
}

TEST(LookupTable, LayoutAssignmentKeepsTheTableSafe) {
  HVPixelLookupTable lut(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8), 16);
  // Assignment of a layout copies only the layout: a wider pixel may not
  // write past the table it has.
  lut.assign(HVPixel(HV_COLORSPACE_MULTIBAND, 8, HV_DATATYPE_UINT8));
  EXPECT_EQ(lut.getNumBands(), 8);
  // 16 entries of one band, as at construction, although the layout now names 8 bands.
  EXPECT_EQ(lut.getTableBytes(), 16u);
  HVPixel wide(HV_COLORSPACE_MULTIBAND, 8, HV_DATATYPE_UINT8);
  wide.setSampleValues8(9);
  // Band 0 of entry 15 is the last byte of the table. Band 1 would go to 1 x 16 + 15 = 31, past
  // the 16 bytes, and has to be left out.
  lut.setEntry(15, wide);
  EXPECT_EQ(static_cast<const uint8_t*>(lut.getTable())[15], 9);
  // A new table follows the new layout.
  lut.setEntries();
  // 16 entries x 8 bands x 1 byte: the entry count is kept and the band count taken from the
  // assigned layout.
  EXPECT_EQ(lut.getTableBytes(), 128u);
}

#if defined(__SANITIZE_ADDRESS__)
#define HV_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The test is nested because a preprocessor
// without that macro could not parse the call in the same condition.
#define HV_TEST_UNDER_ASAN 1
#endif
#endif

TEST(LookupTable, ImpossibleTablesThrow) {
#if defined(HV_TEST_UNDER_ASAN)
  GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#else
  // 2^32 - 1 entries x 65535 bands x 4 bytes cannot be had.
  const HVPixel layout(HV_COLORSPACE_MULTIBAND, 65535, HV_DATATYPE_FLOAT32);
  try {
    // The size is about 1.1 x 10^15 bytes, far more than 32 bits can count. A constructor has no
    // status to return, so the failure arrives as an exception that carries one.
    HVPixelLookupTable lut(layout, 0xFFFFFFFFu);
    FAIL() << "no exception";
  } catch (const HVUtilException& e) {
    EXPECT_EQ(e.status, HV_STATUS_NO_MEMORY);
  }
#endif
}

}  // namespace
}  // namespace Halvern
