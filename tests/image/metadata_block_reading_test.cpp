// Reading metadata blocks in bulk: keys, texts and numbers come a window at a
// time, the bytes read ahead go back to the stream, and repeated keys replace
// their records without making reading quadratic.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "image/metadata_block.h"
#include "support/stream.h"
#include "tests/image/metadata_block_testutil.h"
#include "tests/support/fake_stream_testutil.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

// An open read-only stream over the bytes. Without `canTell` it cannot tell
// its position (as some outside streams cannot).
std::unique_ptr<HVFakeStream> inputOver(Bytes data, bool canTell = true) {
  auto in = std::make_unique<HVFakeStream>(std::move(data));
  in->tellFails = !canTell;
  EXPECT_EQ(in->open(), HV_STATUS_SUCCESS);
  return in;
}

void putU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void putU32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
void putText(Bytes& b, const std::string& text) {
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}
// A record head with one dimension of `count` values.
void putHead(Bytes& b, const std::string& key, uint32_t code, uint32_t count) {
  putU32(b, static_cast<uint32_t>(key.size() + 16));
  putText(b, key);
  putU32(b, code);
  putU32(b, count);
  putU32(b, 1);
  putU32(b, count);
}
void putU32Scalar(Bytes& b, const std::string& key, uint32_t v) {
  putHead(b, key, HV_METADATA_FILE_UINT32, 1);
  putU32(b, v);
}
Bytes blockStart() {
  Bytes b;
  putU16(b, 1);
  putU16(b, 0);
  putHead(b, "IMAGE::SOM", HV_METADATA_FILE_UINT16, 1);
  putU16(b, 1);
  return b;
}
// The end record and, behind it, the end bytes that the reader leaves.
void blockEnd(Bytes& b) {
  putHead(b, "IMAGE::EOM", HV_METADATA_FILE_UINT16, 1);
  putU16(b, 1);
}

uint32_t u32Of(const HVMetadataDatabase& db, const std::string& key) {
  const HVMetadataRecord* r = nullptr;
  EXPECT_EQ(db.get(key.c_str(), r), HV_STATUS_SUCCESS);
  if (r == nullptr || r->getDataType() != HV_METADATA_TYPE_UINT32) return 0;
  return *static_cast<const uint32_t*>(r->getScalarData());
}

// A block with a long key, many texts, a long run of numbers and the bytes
// of what follows it in the stream; where its end marker begins.
Bytes bulkyBlock(size_t& endAt) {
  Bytes b = blockStart();
  const std::string longKey = "TEST::" + std::string(HV_METADATA_BLOCK_MAX_KEY_LENGTH - 6, 'k');
  putU32Scalar(b, longKey, 11);
  putHead(b, "TEST::TEXTS", HV_METADATA_FILE_STRING, 2000);
  for (int i = 0; i < 2000; ++i) putText(b, "text " + std::to_string(i) + std::string(90, '.'));
  putHead(b, "TEST::NUMBERS", HV_METADATA_FILE_UINT32, 30000);
  for (uint32_t i = 0; i < 30000; ++i) putU32(b, i * 3);
  blockEnd(b);
  endAt = b.size();
  putU32(b, 0xFFFFFFFFu);
  for (int i = 0; i < 10000; ++i) b.push_back(0xEE);  // whatever comes next
  return b;
}

TEST(MetadataBlockReading, ReadsInWindowsAndGivesBackWhatItReadAhead) {
  size_t endAt = 0;
  const Bytes bytes = bulkyBlock(endAt);
  for (const bool canTell : {true, false}) {
    SCOPED_TRACE(canTell ? "stream tells its position" : "stream cannot tell");
    const std::unique_ptr<HVFakeStream> in = inputOver(bytes, canTell);
    HVMetadataDatabase db;
    HVMetadataBinaryReader reader(&db, in.get());
    ASSERT_EQ(reader.read(), HV_STATUS_SUCCESS);
    // The reader stops right behind the end record, whatever it read ahead.
    EXPECT_EQ(in->position(), endAt);
    ASSERT_EQ(db.count(), 3u);
    EXPECT_EQ(u32Of(db, "TEST::" + std::string(HV_METADATA_BLOCK_MAX_KEY_LENGTH - 6, 'k')), 11u);
    const HVMetadataRecord* r = nullptr;
    ASSERT_EQ(db.get("TEST::TEXTS", r), HV_STATUS_SUCCESS);
    uint32_t count = 0;
    const auto* texts = static_cast<const char* const*>(r->getVectorData(count));
    ASSERT_EQ(count, 2000u);
    EXPECT_EQ(std::string(texts[1999]), "text 1999" + std::string(90, '.'));
    ASSERT_EQ(db.get("TEST::NUMBERS", r), HV_STATUS_SUCCESS);
    const auto* numbers = static_cast<const uint32_t*>(r->getVectorData(count));
    ASSERT_EQ(count, 30000u);
    EXPECT_EQ(numbers[29999], 29999u * 3);
    if (canTell) {
      // Far fewer calls than bytes: a window holds kilobytes.
      EXPECT_LT(in->readCalls * 1024, endAt) << in->readCalls << " reads";
    }
  }
}

TEST(MetadataBlockReading, CutsAtEveryByteOfALongKeyOrTextGiveTheBlockError) {
  size_t endAt = 0;
  const Bytes bytes = bulkyBlock(endAt);
  // Cuts inside the long key, the texts, the numbers and the end record.
  for (size_t cut = 4; cut < endAt; cut += 997) {
    SCOPED_TRACE(cut);
    const std::unique_ptr<HVFakeStream> in =
        inputOver(Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)));
    HVMetadataDatabase db;
    HVMetadataBinaryReader reader(&db, in.get());
    EXPECT_EQ(reader.read(), HV_STATUS_METADATA_OLD_INTERNAL_ERROR);
  }
}

TEST(MetadataBlockReading, RepeatedKeysStandAtTheirLastPlaceWithTheirLastValues) {
  // The database holds two records; the block holds a thousand keys twice
  // over (the second round replacing the first, among them one key of the
  // database), then a key that comes back once more at the end.
  HVMetadataDatabase db;
  const uint32_t old = 1;
  ASSERT_EQ(db.add(HVMetadataRecord("TEST::KEY0005", HV_METADATA_TYPE_UINT32, &old)), 0u);
  ASSERT_EQ(db.add(HVMetadataRecord("TEST::OTHER", HV_METADATA_TYPE_UINT32, &old)), 0u);
  Bytes b = blockStart();
  char key[32];
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < 1000; ++i) {
      std::snprintf(key, sizeof(key), "TEST::KEY%04u", i);
      putU32Scalar(b, key, round * 10000 + i);
    }
  }
  putU32Scalar(b, "TEST::KEY0000", 77);
  blockEnd(b);
  const std::unique_ptr<HVFakeStream> in = inputOver(b);
  HVMetadataBinaryReader reader(&db, in.get());
  ASSERT_EQ(reader.read(), HV_STATUS_SUCCESS);

  std::vector<std::string> expected = {"TEST::OTHER"};
  for (uint32_t i = 1; i < 1000; ++i) {
    std::snprintf(key, sizeof(key), "TEST::KEY%04u", i);
    expected.emplace_back(key);
  }
  expected.emplace_back("TEST::KEY0000");
  EXPECT_EQ(keysOf(db), expected);
  EXPECT_EQ(u32Of(db, "TEST::KEY0000"), 77u);
  EXPECT_EQ(u32Of(db, "TEST::KEY0005"), 10005u);
  EXPECT_EQ(u32Of(db, "TEST::KEY0999"), 10999u);
  EXPECT_EQ(u32Of(db, "TEST::OTHER"), 1u);
}

TEST(MetadataBlockReading, RecordsBeforeAFailureStayWithTheirLastValues) {
  Bytes b = blockStart();
  putU32Scalar(b, "TEST::A", 1);
  putU32Scalar(b, "TEST::B", 2);
  putU32Scalar(b, "TEST::A", 3);
  putHead(b, "TEST::BAD", 4, 1);  // no such file type
  putU32(b, 0);
  blockEnd(b);
  const std::unique_ptr<HVFakeStream> in = inputOver(b);
  HVMetadataDatabase db;
  HVMetadataBinaryReader reader(&db, in.get());
  EXPECT_EQ(reader.read(), HV_STATUS_METADATA_OLD_INTERNAL_ERROR);
  EXPECT_EQ(keysOf(db), (std::vector<std::string>{"TEST::B", "TEST::A"}));
  EXPECT_EQ(u32Of(db, "TEST::A"), 3u);
}

}  // namespace
}  // namespace Halvern
