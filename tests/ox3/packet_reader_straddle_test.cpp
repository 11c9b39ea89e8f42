// Block reads of a stream much larger than the reader's windows, in stream
// order, with and without jumps: blocks that straddle a window's end come
// back as written, from a file as from memory; and a window holds no more
// than its read-ahead or its request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ox3/packet_cursor.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_store.h"
#include "support/file_stream.h"
#include "tests/ox3/packet_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

struct StraddleCase {
  uint32_t layout;
  bool optimizable;
  bool fromFile;
  // Every how many blocks the walk jumps one block ahead (0: never).
  uint32_t jumpEvery;
};

const StraddleCase kStraddleCases[] = {
    {HV_OX3_PACKET_LAYOUT_BUFFERED, true, true, 0},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, true, false, 0},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, false, true, 0},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, true, true, 7},
    {HV_OX3_PACKET_LAYOUT_GROUPS, true, true, 0},
    {HV_OX3_PACKET_LAYOUT_INLINE, true, true, 5},
};

TEST(PacketReaderStraddle, BlocksAcrossWindowEndsComeBackAsWritten) {
  std::mt19937 rng(71);
  for (const StraddleCase& c : kStraddleCases) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " optimizable " << c.optimizable
                                    << (c.fromFile ? " file" : " memory") << " jump every "
                                    << c.jumpEvery);
    auto desc = makePacketTestDesc(512, 384, 3, 3, 16, c.optimizable, 1, c.layout);
    ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
    // Dense blocks of a few KiB, long packets now and then: several MiB,
    // so that many blocks straddle the ends of the windows.
    const HVTestSlotTable table =
        makeRandomSlotTable(*desc, HVTestTableShape{0.9, 0.7, false, 900}, rng);
    auto memory = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, 1, c.layout, memory.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    const std::vector<uint8_t> bytes = streamBytes(*memory);
    ASSERT_GT(bytes.size(), size_t{3} << 20);
    const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
    const std::string path = std::string(HV_TEST_BINARY_DIR) + "/packet_reader_straddle.bin";
    std::unique_ptr<HVStream> stream;
    if (c.fromFile) {
      ASSERT_TRUE(test::writeBytes(path, bytes));
      auto file = std::make_unique<HVFile64Stream>();
      ASSERT_EQ(file->initialize(path.c_str(), "rb"), HV_STATUS_SUCCESS);
      stream = std::move(file);
    } else {
      stream = memoryStreamWith(bytes);
    }
    std::unique_ptr<HVOX3PacketReader> reader(
        newPacketReader(desc.get(), info, std::move(stream), c.optimizable, false));
    ASSERT_NE(reader, nullptr);
    HVOX3PacketStore store(desc.get(), HV_OX3_PACKET_MEMORY_FULL);
    ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
    ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
    ASSERT_TRUE(cursor->init(*desc));
    uint32_t visited = 0;
    for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
      ++visited;
      if (c.jumpEvery != 0 && visited % c.jumpEvery == 0) continue;
      const uint8_t s = cursor->slot().subband;
      const uint32_t b = cursor->slot().block;
      bool found = false;
      ASSERT_EQ(store.fetch(HVOX3PacketSlot{b, 0xFFFF, s, 255}, *reader, found, packets.data()),
                HV_STATUS_SUCCESS)
          << "subband " << int(s) << " block " << b;
      ASSERT_EQ(found, table.blockHasPackets(s, b));
      const auto& want = table.blocks[s][b];
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(samePacket(packets[i], want[i], c.optimizable))
            << "subband " << int(s) << " block " << b << " slot " << i;
      }
    }
    // The windows stay a small part of the stream.
    EXPECT_LT(reader->bytesHeld(), bytes.size() / 4);
    for (HVOX3Packet& p : packets) p.clear();
    ASSERT_EQ(reader->end(), HV_STATUS_SUCCESS);
    if (c.fromFile) std::remove(path.c_str());
  }
}

// Requests going on forwards, each reaching past the window's end from
// inside it: the window refills to its read-ahead from the request (or to
// the request's end), never to the bytes held plus the read-ahead.
TEST(PacketReaderStraddle, WindowHoldsNoMoreThanItsReadAheadOrItsRequest) {
  std::vector<uint8_t> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 40503u) >> 7);
  auto stream = memoryStreamWith(bytes);
  HVOX3ReadWindow window;
  window.bind(stream.get(), int64_t(bytes.size()));
  constexpr uint32_t kAhead = 64 * 1024;
  const uint64_t counts[] = {100, 3000, 40000, 70000, 10};
  int64_t p = 0;
  size_t k = 0;
  while (p + 70000 < int64_t(bytes.size())) {
    const uint64_t n = counts[k++ % 5];
    const uint8_t* got = nullptr;
    ASSERT_EQ(window.require(p, n, kAhead, 0, false, got), HV_STATUS_SUCCESS) << "at " << p;
    ASSERT_TRUE(std::equal(got, got + n, bytes.begin() + p)) << "at " << p;
    ASSERT_LE(window.capacity(), size_t{70000}) << "at " << p;
    p += int64_t(n) - int64_t(n / 3);  // the next request starts inside this one
  }
}

}  // namespace
}  // namespace Halvern
