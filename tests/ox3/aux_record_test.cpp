/*
 * Tests a record made of a flag byte followed by just the parts its low four bits announce:
 * transform, extra word, no-data pixel and background pixel, in that order. Expected bytes are
 * mostly spelled out, so the layout is pinned and not only the round trip. Reading is tried from a
 * byte span and from a stream, which must give the same status. The colour space is not part of
 * the record, so each read has to be given its code.
 */
#include "ox3/aux_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ox3/image_desc.h"
#include "tests/ox3/image_desc_testutil.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

HV_MUST_USE HVStatus readSpan(const Bytes& b, HVOX3AuxRecord& rec, uint32_t colourSpace) {
  HVByteReader r(b.data(), b.size());
  return rec.read(r, colourSpace);
}

// A failed write is reported but does not stop the test; the bytes written so far are still
// returned.
Bytes writeRecord(const HVOX3AuxRecord& rec) {
  HVDescTestStream out;
  EXPECT_EQ(rec.write(out), HV_STATUS_SUCCESS);
  return out.bytes();
}

Bytes doubleBytes(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes b;
  // The highest byte goes first: 1.0 becomes 3F F0 and six zero bytes.
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return b;
}

// The same pixel: layout, types and values.
void expectSamePixel(const HVPixel* a, const HVPixel* b) {
  // A fatal check here leaves only this helper, and the calling test goes on.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (a == nullptr) return;
  ASSERT_EQ(a->getNumBands(), b->getNumBands());
  EXPECT_EQ(a->getColorSpace(), b->getColorSpace());
  EXPECT_EQ(a->getDataType(), b->getDataType());
  for (uint32_t i = 0; i < a->getNumBands(); ++i) {
    EXPECT_EQ(a->getUint16(i), b->getUint16(i)) << "band " << i;
  }
}

TEST(AuxRecord, FlagByteZeroAloneIsAValidRecord) {
  HVOX3AuxRecord rec;
  ASSERT_EQ(readSpan({0x00}, rec, 10), HV_STATUS_SUCCESS);
  EXPECT_FALSE(rec.isPresent());
  EXPECT_FALSE(rec.hasExtraWord);
  EXPECT_FALSE(rec.noDataPixel);
  EXPECT_FALSE(rec.backgroundPixel);
  EXPECT_EQ(writeRecord(rec), Bytes({0x00}));
}

TEST(AuxRecord, TransformOnlyIs49Bytes) {
  HVOX3AuxRecord rec;
  rec.setTransform(1.0, 2.5, 0.0, -0.0, 0.5, -0.5);
  const Bytes bytes = writeRecord(rec);
  // One flag byte and six doubles of eight bytes.
  ASSERT_EQ(bytes.size(), 49u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 9),
            Bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  // Order: x origin, y origin, value 3, value 4, x resolution, y resolution.
  EXPECT_EQ(Bytes(bytes.begin() + 9, bytes.begin() + 17), doubleBytes(2.5));
  EXPECT_EQ(Bytes(bytes.begin() + 33, bytes.begin() + 41), doubleBytes(0.5));
  EXPECT_EQ(Bytes(bytes.begin() + 41, bytes.end()), doubleBytes(-0.5));
  HVOX3AuxRecord back;
  ASSERT_EQ(readSpan(bytes, back, 1), HV_STATUS_SUCCESS);
  EXPECT_TRUE(back.isPresent());
  EXPECT_EQ(back.xOrigin, 1.0);
  EXPECT_EQ(back.yOrigin, 2.5);
  EXPECT_EQ(back.value3, 0.0);
  // The sign bit is tested because -0.0 == 0.0 is true and would hide a lost sign.
  EXPECT_TRUE(std::signbit(back.value4));
  EXPECT_EQ(back.xResolution, 0.5);
  EXPECT_EQ(back.yResolution, -0.5);
}

struct PixelCase {
  const char* what;
  Bytes bytes;        // the pixel record
  uint32_t colourSpaceCode;
  // False means that the read succeeds but yields no pixel, which is different from a failed read.
  bool hasPixel;
  HVColorSpace colorSpace;
  HVDataType type;
  std::vector<uint16_t> values;  // read with getUint16 (zero-extended for 8-bit)
  bool writesBackTheSame = true;
};

// A pixel record is a big-endian band count of two bytes, a type code, then the values. So 00 02
// 07 12 34 FF FE is two uint16 values, 0x1234 and 0xFFFE. The sint8 value FE is expected as 0xFE,
// without sign extension.
const PixelCase kPixelCases[] = {
    {"three uint8 bands, RGB", {0x00, 0x03, 0x05, 0x00, 0x00, 0x00}, 10, true,
     HV_COLORSPACE_RGB, HV_DATATYPE_UINT8, {0, 0, 0}},
    {"one sint8 band, greyscale", {0x00, 0x01, 0x06, 0xFE}, 1, true, HV_COLORSPACE_GREYSCALE,
     HV_DATATYPE_SINT8, {0xFE}},
    {"two uint16 bands, multiband", {0x00, 0x02, 0x07, 0x12, 0x34, 0xFF, 0xFE}, 5, true,
     HV_COLORSPACE_MULTIBAND, HV_DATATYPE_UINT16, {0x1234, 0xFFFE}},
    {"four sint16 bands, CMYK", {0x00, 0x04, 0x08, 0x80, 0x00, 0x7F, 0xFF, 0, 1, 0xFF, 0xFF},
     11, true, HV_COLORSPACE_CMYK, HV_DATATYPE_SINT16, {0x8000, 0x7FFF, 1, 0xFFFF}},
    // An unknown colour code keeps the record's sample type.
    {"uint16 band, unknown colour", {0x00, 0x01, 0x07, 0xAB, 0xCD}, 99, true,
     HV_COLORSPACE_UNKNOWN, HV_DATATYPE_UINT16, {0xABCD}},
    // A pixel without bands has no data type, so it writes back with code 0.
    {"no bands", {0x00, 0x00, 0x05}, 10, true, HV_COLORSPACE_RGB, HV_DATATYPE_NONE, {}, false},
    {"uint32 code: no pixel", {0x00, 0x01, 0x09}, 10, false, HV_COLORSPACE_UNKNOWN,
     HV_DATATYPE_NONE, {}},
    {"sint32 code: no pixel", {0x00, 0x05, 0x0A}, 10, false, HV_COLORSPACE_UNKNOWN,
     HV_DATATYPE_NONE, {}},
    {"code 0: no pixel", {0xFF, 0xFF, 0x00}, 10, false, HV_COLORSPACE_UNKNOWN,
     HV_DATATYPE_NONE, {}},
};

TEST(AuxRecord, ReadsPixelRecords) {
  for (const auto& c : kPixelCases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = {HV_OX3_AUX_FLAG_NODATA};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    HVOX3AuxRecord rec;
    // For the codes that give no pixel, no values are read either. That is why a count of 65535
    // with code 0 succeeds with nothing after it.
    ASSERT_EQ(readSpan(bytes, rec, c.colourSpaceCode), HV_STATUS_SUCCESS);
    ASSERT_EQ(rec.noDataPixel != nullptr, c.hasPixel);
    if (!c.hasPixel) {
      // The pixel is gone, so the record writes back without it.
      EXPECT_EQ(writeRecord(rec), Bytes({0x00}));
      continue;
    }
    const HVPixel& p = *rec.noDataPixel;
    EXPECT_EQ(p.getColorSpace(), c.colorSpace);
    EXPECT_EQ(p.getDataType(), c.type);
    ASSERT_EQ(p.getNumBands(), c.values.size());
    for (uint32_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(p.getUint16(i), c.values[i]);
    // Written back, the bytes are the same.
    if (c.writesBackTheSame) {
      EXPECT_EQ(writeRecord(rec), bytes);
    }
  }
}

TEST(AuxRecord, RgbPixelHasColouredBands) {
  HVOX3AuxRecord rec;
  ASSERT_EQ(readSpan({0x04, 0x00, 0x03, 0x05, 1, 2, 3}, rec, 10), HV_STATUS_SUCCESS);
  ASSERT_TRUE(rec.noDataPixel);
  EXPECT_EQ(rec.noDataPixel->getSample(0)->getColor(), HV_SAMPLECOLOR_RED);
  EXPECT_EQ(rec.noDataPixel->getSample(2)->getColor(), HV_SAMPLECOLOR_BLUE);
  EXPECT_EQ(rec.noDataPixel->getUint8(1), 2);
}

TEST(AuxRecord, Uint32PixelIsWrittenWithoutValues) {
  HVOX3AuxRecord rec;
  rec.noDataPixel = std::make_unique<HVPixel>(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT32);
  rec.noDataPixel->setSampleValues32(123456);
  const Bytes bytes = writeRecord(rec);
  // The band count and code 9 are written but the value is not, so the pixel does not survive a
  // round trip: reading the record back gives none.
  EXPECT_EQ(bytes, Bytes({0x04, 0x00, 0x01, 0x09}));
  HVOX3AuxRecord back;
  ASSERT_EQ(readSpan(bytes, back, 1), HV_STATUS_SUCCESS);
  EXPECT_FALSE(back.noDataPixel);
  // Float and mixed pixels likewise carry code 0.
  HVDescTestStream out;
  ASSERT_EQ(writeAuxPixel(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_FLOAT32), out),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(out.bytes(), Bytes({0x00, 0x03, 0x00}));
}

TEST(AuxRecord, FullRecordsRoundTrip) {
  HVOX3AuxRecord rec;
  rec.setTransform(500000.25, 4200000.75, 0.125, -0.125, 30.0, -30.0);
  rec.hasExtraWord = true;
  rec.extraWord = 0xDEADBEEF;
  rec.noDataPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  // The values lie at the edges of the signed and unsigned ranges, where a wrong extension or byte
  // order would show.
  const uint16_t noData[] = {1, 0x8000, 65535};
  rec.noDataPixel->setSampleArray16(noData);
  rec.backgroundPixel =
      std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_SINT8);
  const uint8_t background[] = {0x80, 0x7F, 0};
  rec.backgroundPixel->setSampleArray8(background);
  const Bytes bytes = writeRecord(rec);
  // The sum is 68 bytes. Each pixel costs three bytes of header plus its values, here three of two
  // bytes and three of one.
  EXPECT_EQ(bytes.size(), 1u + 48 + 4 + (3 + 6) + (3 + 3));
  EXPECT_EQ(bytes[0], 0x0F);
  for (bool viaStream : {false, true}) {
    SCOPED_TRACE(viaStream);
    HVOX3AuxRecord back;
    if (viaStream) {
      HVDescTestStream in(bytes);
      ASSERT_EQ(back.read(in, 10), HV_STATUS_SUCCESS);
      // The reader stops right at the end of the record, so data following it in a stream would be
      // found at the right place.
      EXPECT_EQ(in.tell(), static_cast<int64_t>(bytes.size()));
    } else {
      ASSERT_EQ(readSpan(bytes, back, 10), HV_STATUS_SUCCESS);
    }
    EXPECT_TRUE(back.isPresent());
    EXPECT_EQ(back.xOrigin, rec.xOrigin);
    EXPECT_EQ(back.yOrigin, rec.yOrigin);
    EXPECT_EQ(back.value3, rec.value3);
    EXPECT_EQ(back.value4, rec.value4);
    EXPECT_EQ(back.xResolution, rec.xResolution);
    EXPECT_EQ(back.yResolution, rec.yResolution);
    EXPECT_TRUE(back.hasExtraWord);
    EXPECT_EQ(back.extraWord, 0xDEADBEEFu);
    expectSamePixel(back.noDataPixel.get(), rec.noDataPixel.get());
    expectSamePixel(back.backgroundPixel.get(), rec.backgroundPixel.get());
    // Comparing the bytes as well catches a difference that the separate field checks might not
    // cover.
    EXPECT_EQ(writeRecord(back), bytes);
  }
}

TEST(AuxRecord, AssignMakesOwnedCopies) {
  HVOX3AuxRecord rec;
  rec.setTransform(1, 2, 3, 4, 5, 6);
  rec.noDataPixel = std::make_unique<HVPixel>(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8);
  rec.noDataPixel->setSampleValues8(7);
  HVOX3AuxRecord copy;
  copy.assign(rec);
  ASSERT_TRUE(copy.noDataPixel);
  EXPECT_NE(copy.noDataPixel.get(), rec.noDataPixel.get());
  // Changing the source after the copy shows that the two records do not share a pixel.
  rec.noDataPixel->setSampleValues8(9);
  EXPECT_EQ(copy.noDataPixel->getUint8(0), 7);
  EXPECT_FALSE(copy.backgroundPixel);
  EXPECT_EQ(copy.yResolution, 6);
  // Copy construction has to bring the pixel along just as assign does.
  const HVOX3AuxRecord second = copy;
  EXPECT_EQ(second.noDataPixel->getUint8(0), 7);
  copy.releasePixels();
  EXPECT_FALSE(copy.noDataPixel);
}

struct ErrorCase {
  const char* what;
  Bytes bytes;
  HVStatus status;
};

// An unknown flag bit is a format error even when no bytes follow, so the flags are judged before
// the parts are read. Parts that are cut off are read errors. In the last row 65535 bands of two
// bytes claim 131070 bytes while only two are there.
const ErrorCase kErrorCases[] = {
    {"empty", {}, HV_STATUS_OX3_READ_ERROR},
    {"flag 0x10", {0x10}, HV_STATUS_OX3_FORMAT_ERROR},
    {"flag 0x80", {0x80, 0, 0, 0, 0}, HV_STATUS_OX3_FORMAT_ERROR},
    {"transform short", {0x01, 0x3F, 0xF0}, HV_STATUS_OX3_READ_ERROR},
    {"extra word short", {0x02, 0, 0, 0}, HV_STATUS_OX3_READ_ERROR},
    {"pixel count short", {0x04, 0x00}, HV_STATUS_OX3_READ_ERROR},
    {"pixel code missing", {0x04, 0x00, 0x01}, HV_STATUS_OX3_READ_ERROR},
    {"pixel values short", {0x04, 0x00, 0x03, 0x05, 1, 2}, HV_STATUS_OX3_READ_ERROR},
    {"16-bit values short", {0x04, 0x00, 0x02, 0x07, 1, 2, 3}, HV_STATUS_OX3_READ_ERROR},
    {"hostile band count", {0x08, 0xFF, 0xFF, 0x08, 1, 2}, HV_STATUS_OX3_READ_ERROR},
};

TEST(AuxRecord, RefusesBadRecords) {
  for (const auto& c : kErrorCases) {
    SCOPED_TRACE(c.what);
    HVOX3AuxRecord rec;
    EXPECT_EQ(readSpan(c.bytes, rec, 10), c.status);
    HVDescTestStream in(c.bytes);
    HVOX3AuxRecord viaStream;
    EXPECT_EQ(viaStream.read(in, 10), c.status);
  }
}

TEST(AuxRecord, ShortWritesFail) {
  HVOX3AuxRecord rec;
  rec.setTransform(1, 2, 3, 4, 5, 6);
  rec.hasExtraWord = true;
  rec.backgroundPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  // The full length is 1 + 48 + 4 + 6 = 58 bytes, so the limits run from 0 to 57 and fall both
  // inside fields and between them.
  const size_t full = writeRecord(rec).size();
  for (size_t limit = 0; limit < full; ++limit) {
    HVDescTestStream out({}, limit);
    EXPECT_EQ(rec.write(out), HV_STATUS_OX3_WRITE_ERROR) << limit;
  }
}

// Every cut of a full record is a short read; every corruption gives a status
// or a record that writes back and reads again the same.
TEST(AuxRecord, SurvivesTruncationAndCorruption) {
  HVOX3AuxRecord rec;
  rec.setTransform(10, 20, 0, 0, 1, -1);
  rec.hasExtraWord = true;
  rec.extraWord = 77;
  rec.noDataPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_SINT16);
  rec.backgroundPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  // All four parts are present, 68 bytes in all, so the cuts and changes below reach each kind of
  // field.
  const Bytes valid = writeRecord(rec);
  for (size_t n = 0; n < valid.size(); ++n) {
    HVOX3AuxRecord back;
    EXPECT_EQ(readSpan(Bytes(valid.begin(), valid.begin() + n), back, 10),
              HV_STATUS_OX3_READ_ERROR)
        << "cut at " << n;
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    // Xor with 0 leaves the record intact and serves as the control; the other masks flip one,
    // seven or all eight bits.
    for (uint8_t v : {0x00, 0x01, 0x10, 0x7F, 0x80, 0xFF}) {
      Bytes bytes = valid;
      bytes[i] ^= v;
      SCOPED_TRACE(testing::Message() << "byte " << i << " xor " << int{v});
      HVOX3AuxRecord back;
      HVByteReader r(bytes.data(), bytes.size());
      const HVStatus s = back.read(r, 10);
      HVDescTestStream in(bytes);
      HVOX3AuxRecord viaStream;
      EXPECT_EQ(viaStream.read(in, 10), s);
      // A refused record has nothing more to compare once both readers agree on the status.
      if (s != HV_STATUS_SUCCESS) continue;
      // The result need not equal the changed input, since a pixel with an unsupported type code
      // is dropped on reading. What must hold is that writing has settled: reading these bytes and
      // writing them again changes nothing.
      const Bytes again = writeRecord(back);
      HVOX3AuxRecord third;
      ASSERT_EQ(readSpan(again, third, 10), HV_STATUS_SUCCESS);
      EXPECT_EQ(writeRecord(third), again);
    }
  }
}

}  // namespace
}  // namespace Halvern
