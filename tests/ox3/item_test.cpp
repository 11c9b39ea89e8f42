/*
 * Checks how OX3 items are parsed from a stream, written back, cloned and compared, without a tree
 * around them. readPayload() frames a payload with foreign bytes and runs the reader the factory
 * gives for the item; writePayload() runs the writer on an empty stream. The item is the shared
 * state: the reader fills it in place, and the tests then inspect it, write it or read into it
 * again. The last tests cover the factories and the bounded stream view.
 */
#include "ox3/item.h"

#include <gtest/gtest.h>

#include "ox3/image_desc.h"
#include "tests/ox3/ox3_bytes.h"

namespace Halvern {
namespace {

using test::Bytes;
using test::memoryStreamWith;
using test::OX3Bytes;

// Runs the type's reader over `payload`, with `after` bytes of a following
// item behind it that the reader must never see.
HV_MUST_USE HVStatus readPayload(HVOX3Item& item, const Bytes& payload, uint64_t length,
                     const Bytes& after = {0xEE, 0xEE, 0xEE, 0xEE}) {
  // Puts the payload at offset 2, so that the absolute positions items record can be told from
  // offsets within the payload: a ten-byte packet head ends at 12, not at 10.
  Bytes all = {0x55, 0x55};  // something before the payload
  all.insert(all.end(), payload.begin(), payload.end());
  all.insert(all.end(), after.begin(), after.end());
  auto s = memoryStreamWith(all);
  HV_RETURN_IF_ERROR(s->seek(2, HV_SEEK_BEGIN));
  auto reader = newOX3ItemReader(item);
  if (!reader) return HV_STATUS_OX3_BAD_CONTEXT;
  return reader->read(*s, length);
}

// Returns whatever reached the stream even when the write fails, which lets a caller check that a
// refused write left nothing behind. A missing writer is reported with EXPECT and an early return,
// since ASSERT only works in functions that return void.
Bytes writePayload(HVOX3Item& item, HVStatus expected = HV_STATUS_SUCCESS) {
  auto s = memoryStreamWith({});
  auto writer = newOX3ItemWriter(item);
  EXPECT_TRUE(writer != nullptr);
  if (!writer) return {};
  EXPECT_EQ(writer->write(*s), expected);
  return test::contentsOf(*s);
}

struct BlobCase {
  Bytes payload;
  uint64_t length;
  HVStatus status;
  Bytes data;
};

// The prefix is four bytes, big-endian, and its count must fit into the declared length. A length
// of 7 leaves room for 3 data bytes, so a prefix of 4 fails although four 0xEE bytes follow in the
// stream.
TEST(PositionedBlobItem, ReadsItsLengthPrefixedBytes) {
  const BlobCase cases[] = {
      {{0, 0, 0, 3, 0x41, 0x42, 0x43}, 7, HV_STATUS_SUCCESS, {0x41, 0x42, 0x43}},
      {{0, 0, 0, 0, 9, 9, 9}, 7, HV_STATUS_SUCCESS, {}},  // the rest is ignored
      {{0, 0, 0, 2, 1, 2, 3}, 7, HV_STATUS_SUCCESS, {1, 2}},
      // The prefix claims bytes of the next item.
      {{0, 0, 0, 4, 1, 2, 3}, 7, HV_STATUS_OX3_FORMAT_ERROR, {}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}, 5, HV_STATUS_OX3_FORMAT_ERROR, {}},
      {{0, 0, 0}, 3, HV_STATUS_OX3_READ_ERROR, {}},
      {{}, 0, HV_STATUS_OX3_READ_ERROR, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    HVOX3PositionedBlobItem item(HVOX3ItemKey(2, 1, 0, 7));
    EXPECT_EQ(readPayload(item, c.payload, c.length), c.status);
    EXPECT_EQ(item.bytes(), c.data);
    // Checked for the failing cases too: position and declared length are recorded even when the
    // payload is refused.
    EXPECT_TRUE(item.hasPosition());
    EXPECT_EQ(item.position(), 2);
    EXPECT_EQ(item.declaredLength(), c.length);
  }
}

TEST(PositionedBlobItem, AllOnesLengthIsBoundedByTheStream) {
  HVOX3PositionedBlobItem item(HVOX3ItemKey(2, 1, 0, 7));
  // 4 + 4 bytes remain after the payload start; a prefix of 8 is too much.
  EXPECT_EQ(readPayload(item, {0, 0, 0, 8}, HVOX3LengthToEnd), HV_STATUS_OX3_FORMAT_ERROR);
  // The stream is 2 + 4 + 4 = 10 bytes, so four remain after the prefix. A prefix of exactly 4 is
  // accepted and takes the 0xEE bytes as data.
  EXPECT_EQ(readPayload(item, {0, 0, 0, 4}, HVOX3LengthToEnd), HV_STATUS_SUCCESS);
  EXPECT_EQ(item.bytes(), Bytes(4, 0xEE));
}

TEST(PositionedBlobItem, WritesWhatItReads) {
  HVOX3PositionedBlobItem item(HVOX3ItemKey(2, 1, 0, 7));
  const Bytes payload = {0, 0, 0, 3, 0x41, 0x42, 0x43};
  ASSERT_EQ(readPayload(item, payload, 7), HV_STATUS_SUCCESS);
  EXPECT_EQ(writePayload(item), payload);

  // A clone carries the data but not the stream position, and equals() does not count that
  // difference.
  auto copy = item.clone();
  EXPECT_TRUE(copy->equals(item));
  EXPECT_FALSE(static_cast<HVOX3PositionedBlobItem&>(*copy).hasPosition());
  static_cast<HVOX3PositionedBlobItem&>(*copy).setData({1});
  EXPECT_FALSE(copy->equals(item));
}

TEST(BlobItem, ReadsItsLengthOrUpToTheEnd) {
  HVOX3BlobItem item(HVOX3ItemKey(0, 0, 0, 1));
  ASSERT_EQ(readPayload(item, {1, 2, 3}, 3), HV_STATUS_SUCCESS);
  EXPECT_EQ(item.bytes(), Bytes({1, 2, 3}));
  EXPECT_EQ(writePayload(item), Bytes({1, 2, 3}));
  // A second read into the same item replaces its bytes. With no length of its own, the payload
  // also takes in the 4 behind it.
  ASSERT_EQ(readPayload(item, {1, 2, 3}, HVOX3LengthToEnd, {4}), HV_STATUS_SUCCESS);
  EXPECT_EQ(item.bytes(), Bytes({1, 2, 3, 4}));
  // A length past the end of the stream is refused before anything is made.
  EXPECT_EQ(readPayload(item, {1, 2, 3}, 0x7FFFFFFFFFFFull, {}), HV_STATUS_OX3_READ_ERROR);
  auto copy = item.clone();
  EXPECT_TRUE(copy->equals(item));
  EXPECT_FALSE(copy->equals(HVOX3PositionedBlobItem(HVOX3ItemKey(2, 0, 0, 1))));
}

struct PacketCase {
  uint8_t flagA, flagB;
  Bytes payload;
  HVStatus status;
};

TEST(PacketStreamItem, ReadsTheHead) {
  // One byte of order, one of layout, then an eight-byte big-endian count: 0x012C is 300.
  const Bytes head = {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x2C};
  Bytes withData = head;
  withData.insert(withData.end(), {9, 9, 9});
  const PacketCase cases[] = {
      {0, 1, withData, HV_STATUS_SUCCESS},
      {0, 0, head, HV_STATUS_SUCCESS},
      {0, 2, head, HV_STATUS_OX3_BAD_VERSION},
      {1, 0, head, HV_STATUS_OX3_BAD_VERSION},
      {0, 1, Bytes(head.begin(), head.begin() + 9), HV_STATUS_OX3_READ_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    HVOX3PacketStreamItem item(HVOX3ItemKey(4, 0, 0, 7, c.flagA, c.flagB));
    EXPECT_EQ(readPayload(item, c.payload, c.payload.size()), c.status);
    if (c.status != HV_STATUS_SUCCESS) continue;
    EXPECT_EQ(item.packetOrder, 1u);
    EXPECT_EQ(item.packetLayout, 2u);
    EXPECT_EQ(item.packetCount, 300u);
    // The packet data starts right after the ten-byte head and ends with the payload: 12 to 15
    // with three data bytes, 12 to 12 with none.
    EXPECT_EQ(item.packetDataPosition, 2 + 10);
    EXPECT_EQ(item.packetDataEnd, static_cast<int64_t>(2 + c.payload.size()));
  }
}

TEST(PacketStreamItem, ClonesAndRefusesToWrite) {
  HVOX3PacketStreamItem item(HVOX3ItemKey(4, 0, 0, 7, 0, 1));
  ASSERT_EQ(readPayload(item, test::packetHead(1, 2, 5), 10), HV_STATUS_SUCCESS);
  auto copy = item.clone();
  EXPECT_TRUE(copy->equals(item));
  EXPECT_EQ(static_cast<HVOX3PacketStreamItem&>(*copy).packetDataPosition, 0);
  EXPECT_EQ(writePayload(item, HV_STATUS_OX3_NOTREACHED), Bytes());
}

TEST(SubstreamItem, RecordsItsRange) {
  HVOX3SubstreamItem item(HVOX3ItemKey(7, 0, 0, 3));
  ASSERT_EQ(readPayload(item, Bytes(100, 0), 100), HV_STATUS_SUCCESS);
  EXPECT_EQ(item.start(), 2);
  EXPECT_EQ(item.end(), 102);
  // "Up to the end" ends at the stream's size.
  ASSERT_EQ(readPayload(item, Bytes(100, 0), HVOX3LengthToEnd), HV_STATUS_SUCCESS);
  // 2 leading bytes, 100 of payload and 4 behind it make 106.
  EXPECT_EQ(item.end(), 106);
  EXPECT_EQ(readPayload(item, Bytes(10, 0), 5000, {}), HV_STATUS_OX3_READ_ERROR);
  EXPECT_TRUE(item.clone()->equals(item));
  EXPECT_EQ(writePayload(item, HV_STATUS_OX3_NOTREACHED), Bytes());
}

HVOX3ImageDesc smallDesc(uint32_t imageId) {
  return HVOX3ImageDesc(imageId, 64, 48, 2, 1, 32, 32, HV_OX3_DATATYPE_UINT8, 0, 255,
                        HV_OX3_COLOURSPACE_GREYSCALE, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0,
                        true, 1, 2);
}

TEST(ImageInfoItem, RoundTripsThroughItsWriterAndReader) {
  HVOX3ImageInfoItem item(HVOX3ItemKey(1, 0, 0, 7));
  HVOX3ImageDesc desc = smallDesc(7);
  // Passing a plain pointer only lends the description, so `desc` must stay alive while the item
  // uses it. The reader further down makes a description that its item owns.
  item.setImageDesc(&desc);
  EXPECT_FALSE(item.ownsDesc());
  const Bytes payload = writePayload(item);
  ASSERT_EQ(payload.size(), 40u);
  // Byte 7 holds the low byte of the flag word.
  EXPECT_EQ(payload[7], 0x06);

  HVOX3ImageInfoItem back(HVOX3ItemKey(1, 0, 0, 7));
  ASSERT_EQ(readPayload(back, payload, payload.size()), HV_STATUS_SUCCESS);
  ASSERT_NE(back.desc(), nullptr);
  EXPECT_TRUE(back.ownsDesc());
  EXPECT_EQ(back.desc()->width, 64u);
  EXPECT_TRUE(back.desc()->optimizable);
  EXPECT_EQ(back.flagWord(), 6u);
  EXPECT_EQ(writePayload(back), payload);

  auto copy = back.clone();
  EXPECT_TRUE(copy->equals(back));
  static_cast<HVOX3ImageInfoItem&>(*copy).setFlagWord(2);
  EXPECT_FALSE(copy->equals(back));
}

TEST(ImageInfoItem, ReaderAndWriterRefuseTheSameThings) {
  HVOX3ImageDesc desc = smallDesc(7);
  HVOX3ImageInfoItem item(HVOX3ItemKey(1, 0, 0, 7));
  item.setImageDesc(&desc);
  const Bytes good = writePayload(item);

  // A payload cut short, with the next item's bytes behind it.
  HVOX3ImageInfoItem shortItem(HVOX3ItemKey(1, 0, 0, 7));
  // The zero bytes behind the 39 would be enough to complete the 40, so the error shows that the
  // reader stops at the declared length.
  EXPECT_EQ(readPayload(shortItem, Bytes(good.begin(), good.begin() + 39), 39, Bytes(40, 0)),
            HV_STATUS_OX3_READ_ERROR);
  // Key flags are refused by both.
  HVOX3ImageInfoItem flagged(HVOX3ItemKey(1, 0, 0, 7, 0, 1));
  EXPECT_EQ(readPayload(flagged, good, good.size()), HV_STATUS_OX3_READ_ERROR);
  flagged.setImageDesc(&desc);
  writePayload(flagged, HV_STATUS_OX3_BAD_ARGUMENT);
  // A forbidden flag bit.
  Bytes bit0 = good;
  bit0[7] |= 1;
  HVOX3ImageInfoItem bad(HVOX3ItemKey(1, 0, 0, 7));
  EXPECT_EQ(readPayload(bad, bit0, bit0.size()), HV_STATUS_OX3_BAD_VERSION);
  // 7 is the default 6 with bit 0 set, the same value as in the refused payload. The writer has to
  // notice it before a byte goes out.
  item.setFlagWord(7);
  EXPECT_EQ(writePayload(item, HV_STATUS_OX3_BAD_VERSION), Bytes());
  // No description to write.
  HVOX3ImageInfoItem empty(HVOX3ItemKey(1, 0, 0, 7));
  writePayload(empty, HV_STATUS_OX3_BAD_CONTEXT);
}

TEST(ImageInfoItem, ByteFlagSetsBit17) {
  HVOX3ImageInfoItem item(HVOX3ItemKey(1, 0, 0, 7));
  item.setByteFlag(true);
  EXPECT_EQ(item.flagWord(), 0x20006u);
  item.setByteFlag(false);
  EXPECT_EQ(item.flagWord(), 6u);
  HVOX3ImageDesc desc = smallDesc(7);
  // An adjusted description adds bit 15: 0x8000 | 6 = 0x8006.
  desc.adjusted = true;
  item.setImageDesc(&desc);
  EXPECT_EQ(item.flagWord(), 0x8006u);
}

TEST(ItemFactories, MakeTheClassesOfTheTable) {
  for (uint32_t type = 0; type <= 15; ++type) {
    auto item = newOX3ItemForKey(HVOX3ItemKey(type, 0, 0, 1));
    const bool hasClass = type == 0 || type == 1 || type == 2 || type == 4 || type == 7;
    EXPECT_EQ(item != nullptr, hasClass) << type;
    if (!item) continue;
    EXPECT_EQ(item->type(), type);
    EXPECT_TRUE(newOX3ItemReader(*item) != nullptr);
    EXPECT_TRUE(newOX3ItemWriter(*item) != nullptr);
    EXPECT_FALSE(item->hasChildren());
  }
}

TEST(PayloadView, NeverReadsPastItsEnd) {
  auto s = memoryStreamWith({0, 1, 2, 3, 4, 5, 6, 7});
  // The view covers bytes 2 up to, but not including, 5 and keeps the positions of the underlying
  // stream, so its first byte is at 2 and not at 0.
  HVOX3PayloadView view(s.get(), 2, 5);
  ASSERT_EQ(view.seek(2, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  uint8_t buffer[8] = {};
  EXPECT_EQ(view.read(buffer, 8), 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes({2, 3, 4}));
  EXPECT_TRUE(view.isEOF());
  EXPECT_EQ(view.read(buffer, 1), 0u);
  EXPECT_EQ(view.tell(), 5);
  // The size is the end position 5, not the 3 bytes in view, which agrees with seeks from the end:
  // -1 lands on 4.
  EXPECT_EQ(streamSize(&view), 5);
  EXPECT_NE(view.seek(6, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_NE(view.seek(1, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_EQ(view.seek(-1, HV_SEEK_END), HV_STATUS_SUCCESS);
  EXPECT_EQ(view.tell(), 4);
  EXPECT_EQ(view.write(buffer, 1), 0u);
}

}  // namespace
}  // namespace Halvern
