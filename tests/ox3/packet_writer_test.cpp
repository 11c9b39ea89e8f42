#include "ox3/packet_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/packet_reader.h"
#include "tests/ox3/packet_testutil.h"
#include "tests/support/fake_stream_testutil.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

struct CodeCase {
  uint64_t value;
  uint8_t flags;
  Bytes bytes;
};

const CodeCase kCodeCases[] = {
    {0, HV_OX3_CODE_PACKET, {0x80}},
    {31, HV_OX3_CODE_PACKET, {0x9F}},
    {32, HV_OX3_CODE_PACKET, {0xA0, 0x01}},
    {100, HV_OX3_CODE_PACKET | HV_OX3_CODE_RAW, {0xE4, 0x03}},
    {4096, HV_OX3_CODE_PACKET, {0xA0, 0x80, 0x01}},
    {1, 0, {0x01}},
    {32, 0, {0x20, 0x01}},
    {HV_OX3_MAX_CODE_VALUE, 0, {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
};

TEST(PacketWriter, HeaderCodeGoldenBytes) {
  for (const CodeCase& c : kCodeCases) {
    SCOPED_TRACE(c.value);
    uint8_t out[HV_OX3_MAX_CODE_BYTES];
    const unsigned n = encodeHeaderCode(c.value, c.flags, out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes);
    HVOX3HeaderCode code;
    ASSERT_EQ(decodeLongHeaderCode(out, n, code), HV_STATUS_SUCCESS);
    EXPECT_EQ(code.value, c.value);
    EXPECT_EQ(code.bytes, n);
    EXPECT_EQ(code.packet, (c.flags & HV_OX3_CODE_PACKET) != 0);
    EXPECT_EQ(code.raw, (c.flags & HV_OX3_CODE_RAW) != 0);
  }
}

TEST(PacketWriter, HeaderCodesRoundTripAtEveryWidth) {
  for (unsigned bits = 0; bits <= 54; ++bits) {
    for (uint64_t v : {(uint64_t{1} << bits) - 1, uint64_t{1} << bits}) {
      if (v > HV_OX3_MAX_CODE_VALUE) continue;
      uint8_t out[HV_OX3_MAX_CODE_BYTES];
      const unsigned n = encodeHeaderCode(v, HV_OX3_CODE_PACKET, out);
      // The fewest bytes: 5 value bits, then 7 per byte.
      unsigned want = 1;
      for (uint64_t rest = v >> 5; rest != 0; rest >>= 7) ++want;
      EXPECT_EQ(n, want) << v;
      HVOX3HeaderCode code;
      ASSERT_EQ(decodeLongHeaderCode(out, n, code), HV_STATUS_SUCCESS) << v;
      EXPECT_EQ(code.value, v);
      // One byte short is a short read.
      if (n > 1) {
        EXPECT_EQ(decodeLongHeaderCode(out, n - 1, code), HV_STATUS_OX3_READ_ERROR);
      }
    }
  }
}

struct StreamCase {
  const char* name;
  uint32_t layout;
  bool optimizable;
  Bytes bytes;
};

// One raw packet of two bytes (key AB CD) in pass 1 of the only block: a run
// of 1, the header C2, then a run of the 30 slots behind it.
const StreamCase kStreamCases[] = {
    {"inline", 0, true,
     {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xC2, 0xAB, 0xCD, 0x11, 0x22, 0x1E}},
    {"inline, no keys", 0, false,
     {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xC2, 0x11, 0x22, 0x1E}},
    {"buffered", 2, true,
     {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 22, 0xAB, 0xCD, 0x11, 0x22, 0x01,
      0xC2, 0x1E}},
    {"buffered, no keys", 2, false,
     {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 20, 0x11, 0x22, 0x01, 0xC2, 0x1E}},
    // One group; its L counts from ten bytes before the group.
    {"groups", 3, true,
     {0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 22, 0xAB,
      0xCD, 0x11, 0x22, 0x01, 0xC2, 0x1E}},
};

TEST(PacketWriter, StreamGoldenBytes) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    auto out = newTestMemoryStream();
    std::unique_ptr<HVOX3StreamPacketWriter> writer(
        newPacketWriter(1, c.layout, out.get(), nullptr, c.optimizable ? 1 : 0));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->flagA, 0);
    EXPECT_EQ(writer->flagB, 1);
    ASSERT_EQ(writer->start(), HV_STATUS_SUCCESS);
    ASSERT_EQ(writer->addEmptyPacket(), HV_STATUS_SUCCESS);
    uint8_t data[2] = {0x11, 0x22};
    HVOX3Packet packet;
    packet.data = data;
    packet.length = 2;
    packet.key = 0xABCD;
    packet.flags = HV_OX3_PACKET_RAW | HV_OX3_PACKET_LOADED;
    const HVOX3PacketSlot slot{0, 0, 0, 1};
    ASSERT_EQ(writer->writePacket(&slot, packet), HV_STATUS_SUCCESS);
    packet.data = nullptr;
    // Consecutive announcements merge into one run code.
    ASSERT_EQ(writer->addEmptyPackets(20), HV_STATUS_SUCCESS);
    ASSERT_EQ(writer->addEmptyPacket(), HV_STATUS_SUCCESS);
    ASSERT_EQ(writer->addEmptyPackets(9), HV_STATUS_SUCCESS);
    ASSERT_EQ(writer->finish(), HV_STATUS_SUCCESS);
    EXPECT_EQ(writer->packetCount(), 1u);
    EXPECT_EQ(streamBytes(*out), c.bytes);
  }
}

TEST(PacketWriter, ImageWithoutPacketsAndZeroLengthPackets) {
  {
    // Layout 2 without packets: a zero count, L = 18 and one run of 32.
    auto out = newTestMemoryStream();
    std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(1, 2, out.get(), nullptr, 1));
    ASSERT_EQ(writer->start(), HV_STATUS_SUCCESS);
    ASSERT_EQ(writer->addEmptyPackets(32), HV_STATUS_SUCCESS);
    ASSERT_EQ(writer->finish(), HV_STATUS_SUCCESS);
    EXPECT_EQ(streamBytes(*out),
              (Bytes{0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18, 0x20, 0x01}));
  }
  {
    // A packet of length 0 is a header code 80 (C0 raw) and its key; it counts.
    auto out = newTestMemoryStream();
    std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(5, 0, out.get(), nullptr, 1));
    ASSERT_EQ(writer->start(), HV_STATUS_SUCCESS);
    HVOX3Packet empty;
    empty.key = 0x0102;
    ASSERT_EQ(writer->writePacket(nullptr, empty), HV_STATUS_SUCCESS);
    empty.flags = HV_OX3_PACKET_RAW;
    ASSERT_EQ(writer->writePacket(nullptr, empty), HV_STATUS_SUCCESS);
    ASSERT_EQ(writer->finish(), HV_STATUS_SUCCESS);
    EXPECT_EQ(streamBytes(*out),
              (Bytes{0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0x80, 0x01, 0x02, 0xC0, 0x01, 0x02}));
  }
}

TEST(PacketWriter, FactoryRefusesUnknownLayoutsAndOrders) {
  auto out = newTestMemoryStream();
  for (uint32_t layout : {1u, 4u, 5u, 255u}) {
    EXPECT_EQ(newPacketWriter(1, layout, out.get(), nullptr, 0), nullptr) << layout;
  }
  for (uint32_t order : {0u, 2u, 4u, 6u}) {
    EXPECT_EQ(newPacketWriter(order, 2, out.get(), nullptr, 0), nullptr) << order;
  }
  EXPECT_EQ(newPacketWriter(1, 2, nullptr, nullptr, 0), nullptr);
  // The header codes cannot be gathered in the output itself.
  EXPECT_EQ(newPacketWriter(1, 2, out.get(), out.get(), 0), nullptr);
}

// Writes a small image (one packet of 300 bytes, some runs) through the
// writer and answers the status of the first failing step.
HV_MUST_USE HVStatus writeSmall(HVOX3StreamPacketWriter& writer) {
  HV_RETURN_IF_ERROR(writer.start());
  HV_RETURN_IF_ERROR(writer.addEmptyPackets(3));
  std::vector<uint8_t> data(300, 0x5A);
  HVOX3Packet packet;
  packet.data = data.data();
  packet.length = 300;
  packet.flags = HV_OX3_PACKET_LOADED;
  const HVStatus st = writer.writePacket(nullptr, packet);
  packet.data = nullptr;
  HV_RETURN_IF_ERROR(st);
  HV_RETURN_IF_ERROR(writer.addEmptyPackets(28));
  return writer.finish();
}

TEST(PacketWriter, OutputFailuresAreWriteErrors) {
  struct Case {
    uint32_t layout;
    uint64_t writeFailsAt;
    bool tellFails;
    HVStatus status;
  };
  // Layout 2 and 3 streams are 318 and 326 bytes before their 4-byte header
  // block, whose copy fails with the output's last error (the fake's is 1).
  const Case kCases[] = {
      {0, 0, false, HV_STATUS_OX3_WRITE_ERROR},   {0, 1, false, HV_STATUS_OX3_WRITE_ERROR},
      {0, 5, false, HV_STATUS_OX3_WRITE_ERROR},   {0, 100, false, HV_STATUS_OX3_WRITE_ERROR},
      {0, 313, false, HV_STATUS_OX3_WRITE_ERROR}, {2, 0, false, HV_STATUS_OX3_WRITE_ERROR},
      {2, 12, false, HV_STATUS_OX3_WRITE_ERROR},  {2, 50, false, HV_STATUS_OX3_WRITE_ERROR},
      {2, 319, false, HV_STATUS_FAILURE},         {0, UINT64_MAX, true, HV_STATUS_OX3_WRITE_ERROR},
      {2, UINT64_MAX, true, HV_STATUS_OX3_WRITE_ERROR}, {3, 20, false, HV_STATUS_OX3_WRITE_ERROR},
      {3, 328, false, HV_STATUS_FAILURE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.layout << " " << c.writeFailsAt << " " << c.tellFails);
    HVFakeStream out;
    EXPECT_EQ(out.open(), HV_STATUS_SUCCESS);
    out.writeFailsAt = c.writeFailsAt;
    out.tellFails = c.tellFails;
    std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(1, c.layout, &out, nullptr, 0));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writeSmall(*writer), c.status);
  }
}

TEST(PacketWriter, HeaderStreamFailures) {
  // A short write of header codes gives the header stream's last error, or
  // HV_STATUS_OX3_WRITE_ERROR when it reports none.
  for (HVStatus last : {HV_STATUS_STREAM_OUT_OF_MEMORY, HV_STATUS_SUCCESS}) {
    auto out = newTestMemoryStream();
    HVFakeStream header;
    EXPECT_EQ(header.open(), HV_STATUS_SUCCESS);
    header.writeFailsAt = 1;
    header.lastError = last;
    std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(1, 2, out.get(), &header, 0));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writeSmall(*writer),
              last == HV_STATUS_SUCCESS ? HV_STATUS_OX3_WRITE_ERROR : last);
  }
  // A copy of the header block that comes up short is a failure, even when
  // the header stream reports no error: the stream would be corrupt.
  {
    auto out = newTestMemoryStream();
    HVFakeStream header;
    EXPECT_EQ(header.open(), HV_STATUS_SUCCESS);
    header.readFailsAt = 1;
    header.lastError = HV_STATUS_SUCCESS;
    std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(1, 2, out.get(), &header, 0));
    EXPECT_NE(writeSmall(*writer), HV_STATUS_SUCCESS);
  }
  // A flagB other than 1 is refused at start.
  for (uint8_t flagB : {0, 2}) {
    auto out = newTestMemoryStream();
    std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(1, 2, out.get(), nullptr, 0));
    writer->flagB = flagB;
    EXPECT_EQ(writer->start(), HV_STATUS_OX3_BAD_ARGUMENT);
  }
}

TEST(PacketWriter, BorrowedHeaderStreamIsReusedFromItsStart) {
  HVFakeStream header;
  EXPECT_EQ(header.open(), HV_STATUS_SUCCESS);
  const uint8_t lead[3] = {9, 9, 9};
  header.write(lead, 3);  // the header codes start behind these
  for (int image = 0; image < 2; ++image) {
    auto out = newTestMemoryStream();
    {
      std::unique_ptr<HVOX3StreamPacketWriter> writer(
          newPacketWriter(1, 2, out.get(), &header, 0));
      ASSERT_EQ(writeSmall(*writer), HV_STATUS_SUCCESS);
    }
    EXPECT_EQ(header.tell(), 3);
    const Bytes bytes = streamBytes(*out);
    // count 1, L = 18 + 300, header block 03 A0 09 1C.
    ASSERT_EQ(bytes.size(), 318u + 4);
    EXPECT_EQ(bytes[17], (318 & 0xFF));
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0x03, 0xAC, 0x09, 0x1C}));
  }
}

}  // namespace
}  // namespace Halvern
