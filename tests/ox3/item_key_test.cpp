/*
 * Checks the binary form of item keys in both directions, through memory streams and tables of
 * exact bytes. Writing a key leaves an eight-byte placeholder for the payload length and reports
 * its position; patchLength fills it in once the payload size is known, and read recovers the key
 * and the length. The tables fix the byte layout and the errors for bad or short keys, while
 * random keys check that writing, patching and reading agree. The remaining tests cover wildcard
 * matching and the width helpers.
 */
#include "ox3/item_key.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/ox3/ox3_bytes.h"

namespace Halvern {
namespace {

using test::Bytes;
using test::memoryStreamWith;
using test::OX3Bytes;

// The length field as write() leaves it. It has the full eight bytes, so any 64-bit length can be
// patched in later without moving the payload.
const Bytes kPlaceholder = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

// Test keys with the exact bytes expected for them, numbers being stored high byte first.
struct WriteCase {
  HVOX3ItemKey key;
  Bytes head;  // the bytes before the placeholder length
};

// The first byte holds the type in its low four bits, plus 0x40 when flag bytes follow. The second
// holds the widths: two bits for index0, two for index1, one each for index3 and index2, two for
// the length. In 0x47, index0 takes one byte, index2 four and the length eight. An index of 0
// takes no bytes, and 65536 takes four because there is no three-byte width.
const WriteCase kWriteCases[] = {
    {HVOX3ItemKey(1, 0, 0, 7), {0x01, 0x07, 0, 0, 0, 7}},
    {HVOX3ItemKey(4, 0, 0, 7, 0, 1), {0x44, 0x07, 0, 0, 0, 7, 0, 1}},
    {HVOX3ItemKey(2, 3, 0, 7), {0x02, 0x47, 3, 0, 0, 0, 7}},
    {HVOX3ItemKey(2, 256, 0, 7), {0x02, 0x87, 1, 0, 0, 0, 0, 7}},
    {HVOX3ItemKey(2, 65536, 0, 7), {0x02, 0xC7, 0, 1, 0, 0, 0, 0, 0, 7}},
    {HVOX3ItemKey(0, 0, 255, 0), {0x00, 0x13, 0xFF}},
    {HVOX3ItemKey(15, 0, 0, 0, 9, 0), {0x4F, 0x03, 9, 0}},
};

TEST(ItemKey, WritesTheCompactForm) {
  for (const auto& c : kWriteCases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    auto s = memoryStreamWith({});
    int64_t lengthPosition = -1;
    ASSERT_EQ(c.key.write(*s, lengthPosition), HV_STATUS_SUCCESS);
    Bytes expected = c.head;
    expected.insert(expected.end(), kPlaceholder.begin(), kPlaceholder.end());
    EXPECT_EQ(test::contentsOf(*s), expected);
    // The placeholder follows the head directly, so its position equals the head's size in a
    // stream that began empty.
    EXPECT_EQ(lengthPosition, static_cast<int64_t>(c.head.size()));
    EXPECT_EQ(c.key.encodedSize(), expected.size());
  }
}

TEST(ItemKey, WithIndex3) {
  HVOX3ItemKey key(2, 0, 0, 7);
  key.index3 = 9;
  auto s = memoryStreamWith({});
  int64_t lengthPosition = 0;
  ASSERT_EQ(key.write(*s, lengthPosition), HV_STATUS_SUCCESS);
  // index3 stands before index2.
  Bytes expected = {0x02, 0x0F, 0, 0, 0, 9, 0, 0, 0, 7};
  expected.insert(expected.end(), kPlaceholder.begin(), kPlaceholder.end());
  EXPECT_EQ(test::contentsOf(*s), expected);
  EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3ItemKey back;
  uint64_t length = 0;
  ASSERT_EQ(back.read(*s, length), HV_STATUS_SUCCESS);
  EXPECT_EQ(back.index3, 9u);
  EXPECT_EQ(back.index2, 7u);
}

// The type has only four bits in the first byte, so 15 is the largest. The refusal must come
// before the first byte is written, leaving the stream empty.
TEST(ItemKey, WriterRefusesWhatAReaderCannotHold) {
  for (uint32_t type : {16u, 0x82u, HVOX3WildcardIndex}) {
    auto s = memoryStreamWith({});
    int64_t lengthPosition = 0;
    EXPECT_EQ(HVOX3ItemKey(type, 0, 0, 1).write(*s, lengthPosition), HV_STATUS_OX3_BAD_ARGUMENT);
    EXPECT_EQ(streamSize(s.get()), 0);
  }
}

// The fields hold what the key must contain after read(), also when it fails: parts read before
// the error keep their values and the rest stay 0.
struct ReadCase {
  Bytes bytes;
  HVStatus status;
  uint32_t type, index0, index1, index2, index3;
  uint8_t flagA, flagB;
  uint64_t length;
  int64_t headerLength;
};

// 0xEC in the long case means four bytes of index0, two of index1, four each of index3 and index2,
// and one of length; with the two leading bytes that makes 17. Length codes 0 to 3 stand for 1, 2,
// 4 and 8 bytes.
const ReadCase kReadCases[] = {
    {{0x02, 0x01, 0x00, 0x05}, HV_STATUS_SUCCESS, 2, 0, 0, 0, 0, 0, 0, 5, 4},
    {{0x02, 0x00, 0x05}, HV_STATUS_SUCCESS, 2, 0, 0, 0, 0, 0, 0, 5, 3},
    {{0x01, 0x02, 0, 1, 0, 0}, HV_STATUS_SUCCESS, 1, 0, 0, 0, 0, 0, 0, 0x10000, 6},
    {{0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     HV_STATUS_SUCCESS, 0, 0, 0, 0, 0, 0, 0, HVOX3LengthToEnd, 10},
    {{0x44, 0x04, 0, 0, 0, 7, 0, 1, 0x0A}, HV_STATUS_SUCCESS, 4, 0, 0, 7, 0, 0, 1, 10, 9},
    {{0x40, 0x00, 0, 0, 0}, HV_STATUS_SUCCESS, 0, 0, 0, 0, 0, 0, 0, 0, 5},  // flag bytes of 0
    {{0x03, 0xEC, 0, 0, 0, 1, 0x12, 0x34, 0, 0, 0, 2, 0, 0, 0, 3, 0x01},
     HV_STATUS_SUCCESS, 3, 1, 0x1234, 3, 2, 0, 0, 1, 17},
    // Reserved type bits: the whole key is read, then refused.
    {{0x82, 0x00, 0x05}, HV_STATUS_OX3_BAD_VERSION, 2, 0, 0, 0, 0, 0, 0, 5, 3},
    {{0x12, 0x00, 0x05}, HV_STATUS_OX3_BAD_VERSION, 2, 0, 0, 0, 0, 0, 0, 5, 3},
    {{0x22, 0x00, 0x05}, HV_STATUS_OX3_BAD_VERSION, 2, 0, 0, 0, 0, 0, 0, 5, 3},
    // Short keys.
    {{}, HV_STATUS_OX3_READ_ERROR, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {{0x02}, HV_STATUS_OX3_READ_ERROR, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {{0x02, 0x00}, HV_STATUS_OX3_READ_ERROR, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {{0x02, 0x47, 3, 0, 0}, HV_STATUS_OX3_READ_ERROR, 2, 3, 0, 0, 0, 0, 0, 0, 0},
    {{0x42, 0x00, 9}, HV_STATUS_OX3_READ_ERROR, 2, 0, 0, 0, 0, 9, 0, 0, 0},
    {{0x02, 0x03, 0, 0, 0, 0, 0, 0, 0}, HV_STATUS_OX3_READ_ERROR, 2, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(ItemKey, ReadsEveryWidth) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto s = memoryStreamWith(c.bytes);
    HVOX3ItemKey key;
    uint64_t length = 0;
    EXPECT_EQ(key.read(*s, length), c.status);
    EXPECT_EQ(key.type, c.type);
    EXPECT_EQ(key.index0, c.index0);
    EXPECT_EQ(key.index1, c.index1);
    EXPECT_EQ(key.index2, c.index2);
    EXPECT_EQ(key.index3, c.index3);
    EXPECT_EQ(key.flagA, c.flagA);
    EXPECT_EQ(key.flagB, c.flagB);
    EXPECT_EQ(length, c.length);
    EXPECT_TRUE(key.hasPosition);
    EXPECT_EQ(key.headerPosition, 0);
    // A short key has no complete header to measure. A key refused for its reserved bits was read
    // to its end, so length and stream position are still checked.
    if (c.status != HV_STATUS_OX3_READ_ERROR) {
      EXPECT_EQ(key.headerLength, c.headerLength);
      EXPECT_EQ(s->tell(), c.headerLength);
    }
  }
}

TEST(ItemKey, RoundTripsRandomKeys) {
  std::mt19937 rng(7);
  // Values on both sides of each width boundary, so that every index width occurs, including the
  // absent one.
  const uint32_t kValues[] = {0, 1, 255, 256, 65535, 65536, 0x12345678, 0xFFFFFFFEu};
  for (int i = 0; i < 500; ++i) {
    HVOX3ItemKey key(rng() % 16, kValues[rng() % 8], kValues[rng() % 8], kValues[rng() % 8],
                     static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3));
    key.index3 = kValues[rng() % 8];
    const uint64_t payload = (uint64_t{rng()} << 32) | rng();
    // Two bytes stand before the key, so a position counted from the key's start instead of the
    // stream's would show up.
    auto s = memoryStreamWith({0xAA, 0xBB});
    EXPECT_EQ(s->seek(2, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
    int64_t lengthPosition = 0;
    ASSERT_EQ(key.write(*s, lengthPosition), HV_STATUS_SUCCESS);
    const int64_t end = s->tell();
    ASSERT_EQ(key.patchLength(*s, lengthPosition, payload), HV_STATUS_SUCCESS);
    EXPECT_EQ(s->tell(), end);  // patching leaves the stream where it was
    EXPECT_EQ(end - 2, static_cast<int64_t>(key.encodedSize()));
    EXPECT_EQ(s->seek(2, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
    HVOX3ItemKey back;
    uint64_t length = 0;
    ASSERT_EQ(back.read(*s, length), HV_STATUS_SUCCESS);
    EXPECT_EQ(length, payload);
    EXPECT_EQ(back.type, key.type);
    EXPECT_EQ(back.index0, key.index0);
    EXPECT_EQ(back.index1, key.index1);
    EXPECT_EQ(back.index2, key.index2);
    EXPECT_EQ(back.index3, key.index3);
    EXPECT_EQ(back.flagA, key.flagA);
    EXPECT_EQ(back.flagB, key.flagB);
    EXPECT_EQ(back.headerPosition, 2);
    EXPECT_EQ(back.headerLength, end - 2);
  }
}

TEST(ItemKey, PatchesTheLengthInPlace) {
  HVOX3ItemKey key(1, 0, 0, 7);
  auto s = memoryStreamWith({});
  int64_t lengthPosition = 0;
  ASSERT_EQ(key.write(*s, lengthPosition), HV_STATUS_SUCCESS);
  s->write("abcde", 5);
  ASSERT_EQ(key.patchLength(*s, lengthPosition, 5), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->tell(), 19);
  OX3Bytes expected;
  // The length stays eight bytes wide although 5 would fit in one. The header is therefore 14
  // bytes, and the five payload bytes end at 19.
  expected.key(1, 0, 0, 7, 5).raw(test::bytesOf("abcde"));
  EXPECT_EQ(test::contentsOf(*s), expected.bytes);
}

struct MatchCase {
  HVOX3ItemKey a, b;
  bool match;
};

// A wildcard matches any value in its own field only: the first case fails because index0 is 0
// against 5, and 0 is an ordinary value. Each pair is also compared the other way round, since a
// wildcard counts on either side.
TEST(ItemKey, MatchesWithWildcards) {
  const uint32_t W = HVOX3WildcardIndex;
  HVOX3ItemKey withIndex3(2, 1, 0, 7);
  withIndex3.index3 = 99;
  const MatchCase cases[] = {
      {HVOX3ItemKey(2, 0, 0, W), HVOX3ItemKey(2, 5, 6, 7), false},
      {HVOX3ItemKey(2, W, W, W), HVOX3ItemKey(2, 5, 6, 7), true},
      {HVOX3ItemKey(W, W, W, W), HVOX3ItemKey(9, 5, 6, 7), true},
      {HVOX3ItemKey(2, W, W, 7), HVOX3ItemKey(2, 1, 0, 8), false},
      {HVOX3ItemKey(4, W, W, 7), HVOX3ItemKey(4, 0, 0, 7, 0, 1), true},  // flags take no part
      {HVOX3ItemKey(2, 1, 0, 7), withIndex3, true},                       // nor does index3
      {HVOX3ItemKey(1, 0, 0, 7), HVOX3ItemKey(2, 0, 0, 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.matches(c.b), c.match);
    EXPECT_EQ(c.b.equals(c.a), c.match);
  }
}

TEST(ItemKey, WidthHelpers) {
  EXPECT_EQ(valueWidth(0), 0u);
  EXPECT_EQ(valueWidth(255), 1u);
  EXPECT_EQ(valueWidth(256), 2u);
  EXPECT_EQ(valueWidth(65536), 4u);
  EXPECT_EQ(lengthWidth(HVOX3LengthToEnd), 8u);
  // 0x9D is 10 01 1 1 01 in binary: index0 has code 2 for two bytes, index1 code 1 for one byte,
  // index3 and index2 are present with four bytes each, and length code 1 means two bytes.
  const HVOX3KeyWidths w = HVOX3ItemKey::decodeWidthFlags(0x9D);
  EXPECT_EQ(w.index0, 2u);
  EXPECT_EQ(w.index1, 1u);
  EXPECT_EQ(w.index3, 4u);
  EXPECT_EQ(w.index2, 4u);
  EXPECT_EQ(w.length, 2u);
}

}  // namespace
}  // namespace Halvern
