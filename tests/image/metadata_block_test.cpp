/*
 * Pins down the binary metadata block from both sides: the bytes the writer produces, and what the
 * reader accepts, refuses and leaves unread. The put helpers build blocks by hand, so the reader
 * can be given input the writer would not produce, while writeBlock and readBlock run the real
 * writer and reader over an in-memory VectorStream. Round trips start from richDatabase and
 * compare by key, because the writer sorts records and so changes their order. The later tests
 * cut, corrupt or limit the stream and check the status and, in several cases, which records
 * survive.
 */
#include "image/metadata_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "tests/image/metadata_block_testutil.h"
#include "support/mem_stream.h"
#include "support/stream.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

// A stream over a byte vector that takes at most `writeLimit` bytes; the
// write that would pass the limit fails whole (as a full disk would).
class VectorStream final : public HVStream {
 public:
  // Without arguments the stream is empty and has no effective write limit. Initial data must not
  // be longer than writeLimit, since write() subtracts its size from the limit.
  explicit VectorStream(Bytes data = {}, size_t writeLimit = SIZE_MAX)
      : data_(std::move(data)), writeLimit_(writeLimit) {}
  bool isEOF() override { return eof_; }
  bool isOpen() override { return true; }
  HV_MUST_USE HVStatus open() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus close() override { return HV_STATUS_SUCCESS; }
  // Like the product's streams, a read that passes the end gives what is
  // left.
  uint32_t read(void* buffer, uint32_t count) override {
    // The subtraction needs pos_ to lie within the data. A read keeps it there by cutting count to
    // what is left, but seek() does not check, so callers must pass offsets inside the data.
    if (count > data_.size() - pos_) {
      // Set only when a read asks for more than is left; a read that ends exactly at the last byte
      // leaves it false.
      eof_ = true;
      count = static_cast<uint32_t>(data_.size() - pos_);
    }
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) std::memcpy(buffer, data_.data() + pos_, count);
    pos_ += count;
    return count;
  }
  uint32_t write(const void* buffer, uint32_t count) override {
    // Comparing with the room left avoids an overflow in the sum. With a limit of 5 and 4 bytes
    // held, a write of 2 exceeds the room of 1, returns 0 and stores nothing.
    if (count > writeLimit_ - data_.size()) return 0;
    const auto* b = static_cast<const uint8_t*>(buffer);
    // Writes append and leave pos_ alone, so tell() and position() report the reading place only.
    data_.insert(data_.end(), b, b + count);
    return count;
  }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override {
    // Only absolute offsets work here, so a caller that wants to go back has to compute its target
    // from tell().
    if (origin != HV_SEEK_BEGIN || offset < 0) return HV_STATUS_FAILURE;
    pos_ = static_cast<size_t>(offset);
    return HV_STATUS_SUCCESS;
  }
  int64_t tell() override { return static_cast<int64_t>(pos_); }
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  // ShortWritesFailWithTheirStatus expects this same plain failure when a marker does not fit.
  HV_MUST_USE HVStatus getLastError() override { return HV_STATUS_FAILURE; }
  const char* getID() override { return "test:"; }

  const Bytes& data() const { return data_; }
  size_t position() const { return pos_; }

 private:
  Bytes data_;
  size_t writeLimit_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Runs the writer over an unlimited stream and returns the bytes. The check is an EXPECT because
// the ASSERT macros cannot be used in a function that returns a value; after a failure the caller
// gets whatever was written so far.
Bytes writeBlock(const HVMetadataDatabase& db, bool withMarkers) {
  VectorStream out;
  HVMetadataBinaryWriter writer(&db, &out, withMarkers);
  EXPECT_EQ(writer.write(), HV_STATUS_SUCCESS);
  return out.data();
}

// Reads a block without markers (or, with skip 2, one whose FF D1 the caller
// consumes); reports where the reader stopped.
HV_MUST_USE HVStatus readBlock(const Bytes& bytes, HVMetadataDatabase& db, size_t skip = 0,
                   size_t* stoppedAt = nullptr) {
  VectorStream in(bytes);
  HV_RETURN_IF_ERROR(in.seek(static_cast<int64_t>(skip), HV_SEEK_BEGIN));
  HVMetadataBinaryReader reader(&db, &in);
  const HVStatus s = reader.read();
  // Taken on failure as well as success, so a test can see how far the reader got. Only a failed
  // seek above leaves stoppedAt untouched.
  if (stoppedAt != nullptr) *stoppedAt = in.position();
  return s;
}

// Big-endian helpers for building blocks by hand.
void putU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void putU32(Bytes& b, uint32_t v) {
  // The shift is signed so that the loop ends when it reaches -8. The value 4000 is 0x00000FA0 and
  // comes out as 00 00 0F A0.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
// Also serves for text values, which end in a zero byte just as keys do.
void putKey(Bytes& b, const std::string& key) {
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(0);
}
// A record head: length, key, code, count, dimensions.
void putHead(Bytes& b, const std::string& key, uint32_t code, uint32_t count,
             const std::vector<uint32_t>& dims) {
  // The length leaves out its own four bytes, the zero behind the key and the values. For
  // "IMAGE::SOM" with one dimension it is 10 + 12 + 4 = 26, or 0x1A. Count and dimensions are
  // written as given, so a test can make them contradict each other.
  putU32(b, static_cast<uint32_t>(key.size() + 12 + 4 * dims.size()));
  putKey(b, key);
  putU32(b, code);
  putU32(b, count);
  putU32(b, static_cast<uint32_t>(dims.size()));
  for (uint32_t d : dims) putU32(b, d);
}
// Takes 22 bytes plus the key length: 4 for the length, 1 for the key's zero, 16 for code, count,
// dimension count and dimension, and 1 for the value.
void putUint8Scalar(Bytes& b, const std::string& key, uint8_t v) {
  putHead(b, key, HV_METADATA_FILE_UINT8, 1, {1});
  b.push_back(v);
}
// The start and end records are ordinary uint16 scalars of value 1, told apart from data by their
// key alone. With a ten-letter key each takes 33 bytes.
void putBoundary(Bytes& b, const std::string& key) {
  putHead(b, key, HV_METADATA_FILE_UINT16, 1, {1});
  putU16(b, 1);
}
// Four bytes of version and zero plus the 33-byte start record, so the first data record begins at
// offset 37.
Bytes blockStart(uint16_t version = 1) {
  Bytes b;
  putU16(b, version);
  putU16(b, 0);
  putBoundary(b, "IMAGE::SOM");
  return b;
}
// Ends the block in the form without markers, with four FF bytes behind the end record.
void blockEnd(Bytes& b) {
  putBoundary(b, "IMAGE::EOM");
  putU32(b, 0xFFFFFFFFu);
}

// A database with every type the block holds and every shape.
HVMetadataDatabase richDatabase() {
  HVMetadataDatabase db;
  // The integer arrays hold the limits of their types, and 0x1234 has two different bytes, so a
  // swapped byte order or a lost sign shows up.
  const uint8_t u8[] = {0, 7, 255};
  const int8_t s8[] = {-128, -1, 127};
  const uint16_t u16[] = {0, 0x1234, 0xFFFF};
  const int16_t s16[] = {-32768, -2, 32767};
  const uint32_t u32 = 4000;
  const int32_t s32[] = {INT32_MIN, -3, INT32_MAX};
  // Largest finite and smallest normal float; the doubles below go down to the smallest denormal,
  // so a conversion through text or a narrower type would be noticed.
  const float f32[] = {-1.5f, 3.4028235e38f, 1.17549435e-38f};
  const double f64[] = {-0.1, 500000.25, 1e308, 5e-324};
  const char* texts[] = {"a", "bc", "", "d\xc3\xa9j\xc3\xa0"};
  const char* wkt = "PROJCS[\"x\"]";
  std::vector<uint8_t> lut(3 * 256);
  // The cast keeps the low byte: index 37 gives 259, stored as 3. As 7 is odd, each run of 256
  // entries holds every byte value once, and data shifted by one byte would not compare equal.
  for (size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<uint8_t>(i * 7);
  const uint32_t lutDims[] = {3, 256};
  const uint32_t cube[] = {2, 1, 2};
  const uint16_t cubeValues[] = {1, 2, 3, 4};
  // The dimension product is 4 * 0 = 0, so TEST::EMPTY has no values and can be added with a null
  // data pointer.
  const uint32_t empty[] = {4, 0};
  // A record with no dimensions still holds one value, unlike one with a zero dimension.
  const double none = 2.5;

  EXPECT_EQ(db.add(HVMetadataRecord("USER::SUMMARY", HV_METADATA_TYPE_STRING, &wkt)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::U8", HV_METADATA_TYPE_UINT8, u8, 3)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::S8", HV_METADATA_TYPE_SINT8, s8, 3)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::U16", HV_METADATA_TYPE_UINT16, u16, 3)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::S16", HV_METADATA_TYPE_SINT16, s16, 3)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("IMAGE::WIDTH", HV_METADATA_TYPE_UINT32, &u32)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::S32", HV_METADATA_TYPE_SINT32, s32, 3)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::F32", HV_METADATA_TYPE_FLOAT32, f32, 3)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::F64", HV_METADATA_TYPE_FLOAT64, f64, 4)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::TEXTS", HV_METADATA_TYPE_STRING, texts, 4)), 0u);
  EXPECT_EQ(db.add(HVMetadataRecord("IMAGE::INPUT_LUT", HV_METADATA_TYPE_UINT8, lut.data(), 2,
                                    lutDims)),
            0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::CUBE", HV_METADATA_TYPE_UINT16, cubeValues, 3, cube)),
            0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::EMPTY", HV_METADATA_TYPE_FLOAT64, nullptr, 2, empty)),
            0u);
  EXPECT_EQ(db.add(HVMetadataRecord("TEST::NODIMS", HV_METADATA_TYPE_FLOAT64, &none, 0, nullptr)),
            0u);
  return db;
}

TEST(MetadataBlock, EmptyDatabaseGivesTheSeventyFourByteForms) {
  const HVMetadataDatabase db;
  Bytes expected;
  putU16(expected, 1);
  putU16(expected, 0);
  putBoundary(expected, "IMAGE::SOM");
  putBoundary(expected, "IMAGE::EOM");
  EXPECT_EQ(expected.size(), 70u);
  // The start and end records as the format spells them out.
  const Bytes som = {0x00, 0x00, 0x00, 0x1A, 'I', 'M', 'A', 'G', 'E', ':', ':', 'S', 'O',
                     'M',  0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
  // Compares the helpers' output with literal bytes, so that a mistake in putHead cannot hide in
  // the expectations built from it. The record spans offsets 4 to 36: 4 bytes of length, 11 of
  // key, 16 of code, count and dimensions, 2 of value.
  EXPECT_EQ(Bytes(expected.begin() + 4, expected.begin() + 37), som);

  Bytes plain = expected;
  putU32(plain, 0xFFFFFFFFu);
  EXPECT_EQ(writeBlock(db, false), plain);

  Bytes marked = {0xFF, 0xD1};
  marked.insert(marked.end(), expected.begin(), expected.end());
  marked.push_back(0xFF);
  marked.push_back(0xD2);
  EXPECT_EQ(writeBlock(db, true), marked);
  EXPECT_EQ(marked.size(), 74u);
}

TEST(MetadataBlock, RecordBytes) {
  struct Case {
    const char* name;
    HVMetadataRecord record;
    Bytes expected;  // the record between the start and end records
  };
  const uint32_t width = 4000;
  const char* texts[] = {"a", "bc"};
  const double none = 1.0;
  const int16_t negative = -2;
  // The leading length does not grow with the values. The text vector has 1 + 12 + 4 = 17 (0x11)
  // although five bytes of text follow; without a dimension it drops to 13 (0x0D), while the count
  // stays 1.
  const Case kCases[] = {
      {"uint32 scalar",
       HVMetadataRecord("IMAGE::WIDTH", HV_METADATA_TYPE_UINT32, &width),
       {0x00, 0x00, 0x00, 0x1C, 'I', 'M', 'A', 'G', 'E', ':', ':', 'W', 'I', 'D', 'T', 'H', 0x00,
        0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x0F, 0xA0}},
      {"text vector",
       HVMetadataRecord("T", HV_METADATA_TYPE_STRING, texts, 2),
       {0x00, 0x00, 0x00, 0x11, 'T', 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x61, 0x00, 0x62, 0x63, 0x00}},
      {"no dimension",
       HVMetadataRecord("D", HV_METADATA_TYPE_FLOAT64, &none, 0, nullptr),
       {0x00, 0x00, 0x00, 0x0D, 'D', 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x00, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"sint16 scalar",
       HVMetadataRecord("S", HV_METADATA_TYPE_SINT16, &negative),
       {0x00, 0x00, 0x00, 0x11, 'S', 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFE}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase db;
    ASSERT_EQ(db.add(c.record), HV_STATUS_SUCCESS);
    const Bytes block = writeBlock(db, false);
    // 74 bytes is the size of an empty block, so anything beyond it belongs to the one record,
    // which starts at offset 37 right behind the start record.
    ASSERT_EQ(block.size(), 74u + c.expected.size());
    EXPECT_EQ(Bytes(block.begin() + 37, block.begin() + 37 + c.expected.size()), c.expected);
  }
}

TEST(MetadataBlock, WritesSortedAndLeavesTheDatabaseOrder) {
  HVMetadataDatabase db;
  const char* summary = "s";
  const uint32_t width = 1;
  ASSERT_EQ(db.add(HVMetadataRecord("USER::SUMMARY", HV_METADATA_TYPE_STRING, &summary)), 0u);
  ASSERT_EQ(db.add(HVMetadataRecord("IMAGE::WIDTH", HV_METADATA_TYPE_UINT32, &width)), 0u);
  const Bytes block = writeBlock(db, false);
  // Checked after writing: the sorting must not show in the source database.
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"USER::SUMMARY", "IMAGE::WIDTH"}));

  HVMetadataDatabase back;
  ASSERT_EQ(readBlock(block, back), HV_STATUS_SUCCESS);
  // The reader adds records in stream order, so the keys read back reveal the order in which they
  // were written.
  EXPECT_EQ(keysOf(back), (std::vector<std::string>{"IMAGE::WIDTH", "USER::SUMMARY"}));
}

TEST(MetadataBlock, RoundTripsEveryTypeAndShapeInBothForms) {
  const HVMetadataDatabase db = richDatabase();
  for (const bool withMarkers : {false, true}) {
    SCOPED_TRACE(withMarkers ? "with markers" : "without markers");
    const Bytes block = writeBlock(db, withMarkers);
    HVMetadataDatabase back;
    size_t stoppedAt = 0;
    // In the form with markers the reader has to start at the version number, so the two bytes FF
    // D1 are skipped first.
    ASSERT_EQ(readBlock(block, back, withMarkers ? 2 : 0, &stoppedAt), HV_STATUS_SUCCESS);
    expectSameDatabase(db, back);
    // The end bytes stay in the stream.
    EXPECT_EQ(block.size() - stoppedAt, withMarkers ? 2u : 4u);
  }
}

TEST(MetadataBlock, RoundTripsThroughAMemoryStream) {
  const HVMetadataDatabase db = richDatabase();
  std::unique_ptr<HVStream> stream(newMemoryStream());
  ASSERT_NE(stream, nullptr);
  HVMetadataBinaryWriter writer(&db, stream.get(), false);
  ASSERT_EQ(writer.write(), HV_STATUS_SUCCESS);
  // Writer and reader share one stream, so it has to go back to its start before reading.
  ASSERT_EQ(stream->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVMetadataDatabase back;
  HVMetadataBinaryReader reader(&back, stream.get());
  ASSERT_EQ(reader.read(), HV_STATUS_SUCCESS);
  expectSameDatabase(db, back);
}

TEST(MetadataBlock, LeavesOutRecordsWithoutAFormSoTheBlockReadsBack) {
  HVMetadataDatabase db = richDatabase();
  // Copied before the six records without a form go in, so it holds exactly what the block is
  // expected to give back.
  const HVMetadataDatabase expected = db;
  const uint64_t big = 1ull << 40;
  const int64_t negative = -5;
  const uint16_t one = 1;
  // The product of these dimensions is 1, which matches the single value; only the number of
  // dimensions keeps the record out.
  const uint32_t elevenDims[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::string longKey(HV_METADATA_BLOCK_MAX_KEY_LENGTH + 1, 'K');
  ASSERT_EQ(db.add(HVMetadataRecord("TEST::U64", HV_METADATA_TYPE_UINT64, &big)), 0u);
  ASSERT_EQ(db.add(HVMetadataRecord("TEST::S64", HV_METADATA_TYPE_SINT64, &negative)), 0u);
  ASSERT_EQ(db.add(HVMetadataRecord("IMAGE::EOM", HV_METADATA_TYPE_UINT16, &one)), 0u);
  ASSERT_EQ(db.add(HVMetadataRecord("IMAGE::SOM", HV_METADATA_TYPE_UINT16, &one)), 0u);
  ASSERT_EQ(db.add(HVMetadataRecord("TEST::ELEVEN", HV_METADATA_TYPE_UINT16, &one, 11,
                                    elevenDims)),
            0u);
  ASSERT_EQ(db.add(HVMetadataRecord(longKey.c_str(), HV_METADATA_TYPE_UINT16, &one)), 0u);
  // "IMAGE::EOM" sorts before most keys: had it been written, the reader
  // would have stopped there.
  const Bytes block = writeBlock(db, false);
  HVMetadataDatabase back;
  ASSERT_EQ(readBlock(block, back), HV_STATUS_SUCCESS);
  expectSameDatabase(expected, back);
}

TEST(MetadataBlock, ReadsTheLongestKeyItAllows) {
  HVMetadataDatabase db;
  // Exactly at the limit; the neighbouring tests use one character more, which the writer leaves
  // out and the reader refuses. If the writer dropped this key too, the comparison below would
  // fail on the count.
  const std::string key(HV_METADATA_BLOCK_MAX_KEY_LENGTH, 'k');
  const uint16_t one = 1;
  ASSERT_EQ(db.add(HVMetadataRecord(key.c_str(), HV_METADATA_TYPE_UINT16, &one)), 0u);
  HVMetadataDatabase back;
  ASSERT_EQ(readBlock(writeBlock(db, false), back), HV_STATUS_SUCCESS);
  expectSameDatabase(db, back);
}

// Seen as signed 16-bit numbers, -1, 0 and 1 pass while 2 and 32767 are refused. A refused version
// leaves the database empty although the records behind it are well formed.
TEST(MetadataBlock, ReaderVersions) {
  const struct {
    uint16_t version;
    HVStatus status;
  } kCases[] = {
      {0, HV_STATUS_SUCCESS},
      {1, HV_STATUS_SUCCESS},
      {0xFFFF, HV_STATUS_SUCCESS},  // -1 as a signed number
      {2, HV_STATUS_METADATA_OLD_INTERNAL_ERROR},
      {0x7FFF, HV_STATUS_METADATA_OLD_INTERNAL_ERROR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    Bytes b = blockStart(c.version);
    putUint8Scalar(b, "TEST::A", 9);
    blockEnd(b);
    HVMetadataDatabase db;
    EXPECT_EQ(readBlock(b, db), c.status);
    EXPECT_EQ(db.count(), c.status == HV_STATUS_SUCCESS ? 1u : 0u);
  }
}

TEST(MetadataBlock, ReaderRefusesMalformedRecordsAndKeepsTheEarlierOnes) {
  const std::string longKey(HV_METADATA_BLOCK_MAX_KEY_LENGTH + 1, 'K');
  // Most cases break one rule in an otherwise plausible head. Dimensions 2 and 3 need 6 values but
  // only 5 are announced. The product 0x10000 * 0x10000 is 2^32, which would wrap to 0 in 32 bits
  // and then seem to be covered by the count, so it has to be computed wider or checked for
  // overflow.
  const struct {
    const char* name;
    std::string key;
    uint32_t code;
    uint32_t count;
    std::vector<uint32_t> dims;
  } kCases[] = {
      {"eleven dimensions", "TEST::B", HV_METADATA_FILE_UINT8, 1,
       std::vector<uint32_t>(11, 1)},
      {"code 4", "TEST::B", 4, 1, {1}},
      {"code 11", "TEST::B", 11, 1, {1}},
      {"code 0", "TEST::B", 0, 1, {1}},
      {"fewer values than dimensions", "TEST::B", HV_METADATA_FILE_UINT8, 5, {2, 3}},
      {"dimension product past 32 bits", "TEST::B", HV_METADATA_FILE_UINT8, 0xFFFFFFFFu,
       {0x10000, 0x10000}},
      {"text values beyond the cap", "TEST::B", HV_METADATA_FILE_STRING, 0xFFFFFFFFu,
       {0xFFFFFFFFu}},
      {"key too long", longKey, HV_METADATA_FILE_UINT8, 1, {1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes b = blockStart();
    putUint8Scalar(b, "TEST::A", 9);
    putHead(b, c.key, c.code, c.count, c.dims);
    // Padding, so that the heads with small counts have enough bytes behind them and are not
    // refused merely because the stream ran out.
    for (int i = 0; i < 64; ++i) b.push_back(0);
    blockEnd(b);
    HVMetadataDatabase db;
    EXPECT_EQ(readBlock(b, db), HV_STATUS_METADATA_OLD_INTERNAL_ERROR);
    EXPECT_EQ(keysOf(db), std::vector<std::string>{"TEST::A"});
  }
}

TEST(MetadataBlock, HugeCountsInATinyBlockFailWithoutReadingOn) {
  // Four billion values announced, a handful present.
  for (const uint32_t code : {uint32_t{HV_METADATA_FILE_UINT8}, uint32_t{HV_METADATA_FILE_FLOAT64},
                              uint32_t{HV_METADATA_FILE_STRING}}) {
    SCOPED_TRACE(code);
    Bytes b = blockStart();
    // For numbers the dimension equals the count, so the head is consistent and only the missing
    // data can fail it; as doubles the values would take about 32 GiB. For texts a single value is
    // wanted and the rest are surplus, which leads the reader into skipping texts that are not
    // there.
    const uint32_t dim = code == HV_METADATA_FILE_STRING ? 1u : 0xFFFFFFFFu;
    putHead(b, "TEST::HUGE", code, 0xFFFFFFFFu, {dim});
    // No zero byte and no end record follow, so even the first text never ends.
    for (int i = 0; i < 16; ++i) b.push_back('x');
    HVMetadataDatabase db;
    EXPECT_EQ(readBlock(b, db), HV_STATUS_METADATA_OLD_INTERNAL_ERROR);
    EXPECT_EQ(db.count(), 0u);
  }
}

TEST(MetadataBlock, RepeatedKeysKeepTheLastRecordAndReplaceEarlierOnes) {
  HVMetadataDatabase db;
  const uint32_t oldWidth = 7;
  const double other = 1.0;
  ASSERT_EQ(db.add(HVMetadataRecord("IMAGE::WIDTH", HV_METADATA_TYPE_UINT32, &oldWidth)), 0u);
  ASSERT_EQ(db.add(HVMetadataRecord("TEST::OTHER", HV_METADATA_TYPE_FLOAT64, &other)), 0u);

  Bytes b = blockStart();
  putUint8Scalar(b, "TEST::TWICE", 1);
  putUint8Scalar(b, "IMAGE::WIDTH", 40);
  putUint8Scalar(b, "TEST::TWICE", 2);
  blockEnd(b);
  ASSERT_EQ(readBlock(b, db), HV_STATUS_SUCCESS);
  // A repeated key moves to the place of its last occurrence. TEST::OTHER is not in the block and
  // stays in front; IMAGE::WIDTH comes next, then the second TEST::TWICE.
  EXPECT_EQ(keysOf(db),
            (std::vector<std::string>{"TEST::OTHER", "IMAGE::WIDTH", "TEST::TWICE"}));
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(db.get("TEST::TWICE", r), HV_STATUS_SUCCESS);
  EXPECT_EQ(*static_cast<const uint8_t*>(r->getScalarData()), 2);
  ASSERT_EQ(db.get("IMAGE::WIDTH", r), HV_STATUS_SUCCESS);
  // The whole record is replaced, type included: the old width was a uint32 of 7.
  EXPECT_EQ(r->getDataType(), HV_METADATA_TYPE_UINT8);
  EXPECT_EQ(*static_cast<const uint8_t*>(r->getScalarData()), 40);
}

TEST(MetadataBlock, StartRecordIsOptionalAndAnEmptyKeyEndsTheBlock) {
  // No start record; a second start record in the middle is skipped; an
  // empty key ends reading before the records behind it.
  Bytes b;
  putU16(b, 1);
  putU16(b, 0);
  putUint8Scalar(b, "TEST::A", 1);
  putBoundary(b, "IMAGE::SOM");
  putUint8Scalar(b, "TEST::B", 2);
  // The length an empty key without dimensions would have, 0 + 12 + 0. Code, count and dimensions
  // are left out on purpose: the reader has to stop at the key.
  putU32(b, 12);
  b.push_back(0);  // empty key
  putUint8Scalar(b, "TEST::C", 3);
  HVMetadataDatabase db;
  size_t stoppedAt = 0;
  ASSERT_EQ(readBlock(b, db, 0, &stoppedAt), HV_STATUS_SUCCESS);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::A", "TEST::B"}));
  // 4 bytes of length, 8 of key with its zero, 16 of head fields and 1 of value make 29.
  EXPECT_EQ(stoppedAt, b.size() - 29);  // the record of TEST::C stays
}

TEST(MetadataBlock, SurplusValuesAreReadAndDropped) {
  Bytes b = blockStart();
  // Five values announced for a dimension of 3: the first three are kept, but the other two must
  // still be consumed or the next record would be read from the wrong place. TEST::AFTER proves
  // that the reader is back in step.
  putHead(b, "TEST::THREE", HV_METADATA_FILE_UINT16, 5, {3});
  for (uint16_t v : {10, 20, 30, 40, 50}) putU16(b, v);
  putHead(b, "TEST::TEXT", HV_METADATA_FILE_STRING, 3, {1});
  for (const char* t : {"keep", "drop", "drop too"}) putKey(b, t);
  putUint8Scalar(b, "TEST::AFTER", 5);
  blockEnd(b);
  HVMetadataDatabase db;
  ASSERT_EQ(readBlock(b, db), HV_STATUS_SUCCESS);
  const HVMetadataRecord* r = nullptr;
  ASSERT_EQ(db.get("TEST::THREE", r), HV_STATUS_SUCCESS);
  uint32_t count = 0;
  const auto* values = static_cast<const uint16_t*>(r->getVectorData(count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(values[0], 10);
  EXPECT_EQ(values[2], 30);
  ASSERT_EQ(db.get("TEST::TEXT", r), HV_STATUS_SUCCESS);
  EXPECT_STREQ(*static_cast<const char* const*>(r->getScalarData()), "keep");
  EXPECT_TRUE(db.contains("TEST::AFTER"));
}

TEST(MetadataBlock, ShortWritesFailWithTheirStatus) {
  const HVMetadataDatabase db = richDatabase();
  for (const bool withMarkers : {false, true}) {
    SCOPED_TRACE(withMarkers ? "with markers" : "without markers");
    const size_t full = writeBlock(db, withMarkers).size();
    // Each limit below the full size makes exactly one place in the block the first write that
    // does not fit, so each write of the writer gets its turn to fail.
    for (size_t limit = 0; limit < full; ++limit) {
      VectorStream out({}, limit);
      HVMetadataBinaryWriter writer(&db, &out, withMarkers);
      const HVStatus s = writer.write();
      // The markers are the two-byte writes at either end.
      const bool marker = withMarkers && (limit < 2 || limit >= full - 2);
      ASSERT_EQ(s, marker ? HV_STATUS_FAILURE : HV_STATUS_METADATA_OLD_INTERNAL_ERROR) << limit;
      // Can be less than the limit, because a write that does not fit stores nothing.
      ASSERT_LE(out.data().size(), limit);
    }
  }
}

TEST(MetadataBlock, EveryCutAndEveryCorruptionGivesAStatus) {
  const Bytes block = writeBlock(richDatabase(), false);
  // The last four bytes (FF FF FF FF) are not read; any shorter block ends
  // before its end record.
  for (size_t cut = 0; cut + 4 < block.size(); ++cut) {
    HVMetadataDatabase db;
    ASSERT_EQ(readBlock(Bytes(block.begin(), block.begin() + cut), db),
              HV_STATUS_METADATA_OLD_INTERNAL_ERROR)
        << cut;
  }
  // Overwrites one byte at a time. Success is allowed too, since a changed byte may sit in a value
  // or equal the old one; what must not happen is a crash or some other status.
  for (size_t at = 0; at < block.size(); ++at) {
    for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80},
                                static_cast<uint8_t>(block[at] ^ 0x01)}) {
      Bytes corrupt = block;
      corrupt[at] = value;
      HVMetadataDatabase db;
      const HVStatus s = readBlock(corrupt, db);
      ASSERT_TRUE(s == HV_STATUS_SUCCESS || s == HV_STATUS_METADATA_OLD_INTERNAL_ERROR)
          << at << " " << s;
    }
  }
}

}  // namespace
}  // namespace Halvern
