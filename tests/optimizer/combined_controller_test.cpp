// The combined controller: its array sinks, the deep copy of a block's
// packets, and the merge as seen in the packets of files rewritten with a
// region of interest.
#include "optimizer/combined_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "optimizer/region_weighting.h"
#include "optimizer/tile_optimizer.h"
#include "ox3/image_info.h"
#include "support/mem_stream.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

// A packet owning a copy of the bytes.
HVOX3Packet ownedPacket(std::vector<uint8_t> bytes, uint16_t key) {
  HVOX3Packet p;
  std::unique_ptr<uint8_t[]> data = HVOX3Packet::allocateData(static_cast<uint32_t>(bytes.size()));
  std::memcpy(data.get(), bytes.data(), bytes.size());
  p.adoptData(std::move(data), static_cast<uint32_t>(bytes.size()));
  p.key = key;
  // The flag is added with OR, since the packet is already marked as loaded and owned after
  // adoptData() and a plain assignment would lose that.
  p.flags = static_cast<uint8_t>(p.flags | HV_OX3_PACKET_KEY_PRESENT);
  return p;
}

// The sink fills its bound array from front to back, one slot per packet or empty packet. Write,
// empty, write, empty uses up the four slots, and a fifth call of either kind is refused instead
// of running past the array.
TEST(PacketArraySink, StoresOneBlocksSlots) {
  std::vector<HVOX3Packet> slots(4);
  HVPacketArraySink sink;
  sink.bind(slots.data(), 4);
  EXPECT_FALSE(sink.written());
  {
    // An owned packet's bytes outlive the packet.
    HVOX3Packet owned = ownedPacket({1, 2, 3}, 0x4100);
    ASSERT_EQ(sink.writePacket(nullptr, owned), HV_STATUS_SUCCESS);
  }
  uint8_t borrowed[2] = {9, 8};
  HVOX3Packet view;
  view.data = borrowed;
  view.length = 2;
  view.flags = HV_OX3_PACKET_LOADED;
  ASSERT_EQ(sink.addEmptyPacket(), HV_STATUS_SUCCESS);
  ASSERT_EQ(sink.writePacket(nullptr, view), HV_STATUS_SUCCESS);
  EXPECT_TRUE(sink.written());
  ASSERT_EQ(sink.addEmptyPackets(1), HV_STATUS_SUCCESS);
  EXPECT_EQ(sink.addEmptyPacket(), HV_STATUS_OX3_NOTREACHED);
  EXPECT_EQ(sink.writePacket(nullptr, view), HV_STATUS_OX3_NOTREACHED);

  ASSERT_TRUE(slots[0].isLoaded());
  ASSERT_TRUE(slots[0].isOwned());
  EXPECT_EQ(slots[0].length, 3u);
  EXPECT_EQ(slots[0].data[2], 3);
  EXPECT_EQ(slots[0].key, 0x4100);
  EXPECT_TRUE(slots[0].hasKey());
  EXPECT_FALSE(slots[1].isLoaded());
  // A borrowed packet is stored by pointer, without a copy, so its buffer has to live for as long
  // as the slot is read.
  EXPECT_EQ(slots[2].data, borrowed);
  EXPECT_FALSE(slots[2].isOwned());
  EXPECT_FALSE(slots[3].isLoaded());

  // The next block overwrites the slots, freeing what they owned.
  sink.reset();
  EXPECT_FALSE(sink.written());
  // A run that does not fit is refused as a whole: all four slots are still free for the next
  // call.
  EXPECT_EQ(sink.addEmptyPackets(5), HV_STATUS_OX3_NOTREACHED);
  ASSERT_EQ(sink.addEmptyPackets(4), HV_STATUS_SUCCESS);
  EXPECT_FALSE(slots[0].isLoaded());
  EXPECT_EQ(slots[0].data, nullptr);
  view.data = nullptr;
}

// The copy owns its bytes even where the source packet only borrowed them, and a band without
// packets stays null. The table must have the band count passed in, so two bands where three are
// expected are a bad argument.
TEST(PacketArraySink, DeepCopyOfATable) {
  HVPacketTable table(3);
  table[0].reset(new HVOX3Packet[32]);
  table[0][4] = ownedPacket({5, 6}, 0x3F00);
  uint8_t borrowed[1] = {7};
  table[2].reset(new HVOX3Packet[32]);
  table[2][31].data = borrowed;
  table[2][31].length = 1;
  table[2][31].flags = HV_OX3_PACKET_LOADED;
  HVPacketTable copy;
  ASSERT_EQ(copyPacketTable(table, copy, 3, 32), HV_STATUS_SUCCESS);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[1], nullptr);
  ASSERT_NE(copy[0], nullptr);
  ASSERT_NE(copy[2], nullptr);
  EXPECT_TRUE(copy[0][4].isOwned());
  EXPECT_NE(copy[0][4].data, table[0][4].data);
  EXPECT_EQ(copy[0][4].data[1], 6);
  EXPECT_EQ(copy[0][4].key, 0x3F00);
  EXPECT_TRUE(copy[0][4].hasKey());
  EXPECT_FALSE(copy[0][3].isLoaded());
  EXPECT_TRUE(copy[2][31].isOwned());
  EXPECT_EQ(copy[2][31].data[0], 7);
  // Drops the source's packets; a copy that shared their buffers would now point to released
  // memory.
  table.clear();
  EXPECT_EQ(copy[0][4].data[0], 5);
  HVPacketTable wrong(2);
  EXPECT_EQ(copyPacketTable(wrong, copy, 3, 32), HV_STATUS_OX3_BAD_ARGUMENT);
}

// Initialization needs a sink and succeeds only once. Blocks are refused before it, and also after
// it while the controller still lacks its other parts.
TEST(CombinedController, RefusesWithoutItsParts) {
  const HVOX3ImageDesc desc(1, 64, 64, 2, 1, 32, 32, HV_OX3_DATATYPE_UINT8, 0, 255,
                            HV_OX3_COLOURSPACE_GREYSCALE, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1,
                            0, true, 1, 2);
  HVCombinedRateController noSink(&desc, &desc, nullptr);
  EXPECT_EQ(noSink.initialize(), HV_STATUS_OX3_BAD_ARGUMENT);
  HVPacketArraySink sink;
  HVCombinedRateController c(&desc, &desc, &sink);
  HVPacketTable table(1);
  EXPECT_EQ(c.processBlock(HVOX3PacketSlot{}, table, false), HV_STATUS_OX3_BAD_CONTEXT);
  ASSERT_EQ(c.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(c.initialize(), HV_STATUS_OX3_BAD_CONTEXT);
  EXPECT_EQ(c.processBlock(HVOX3PacketSlot{}, table, false), HV_STATUS_OX3_BAD_CONTEXT);
  EXPECT_EQ(c.addBlock(nullptr), HV_STATUS_FAILURE);
}

// The packets of one block of image 1 through a decoder state.
struct BlockReader {
  // Each object is built from the one before it, so the declaration order has to stay: members are
  // destroyed in reverse, the source before the state and the container last.
  test::OpenedContainer opened;
  std::unique_ptr<HVOX3FileImageInfo> info;
  std::unique_ptr<HVOX3DecoderState> state;
  std::unique_ptr<HVOX3ReaderPacketSource> source;
  std::vector<HVOX3Packet> packets;

  HV_MUST_USE HVStatus open(const std::vector<uint8_t>& bytes) {
    HV_RETURN_IF_ERROR(test::openContainer(bytes, opened));
    info = std::make_unique<HVOX3FileImageInfo>(opened.container.get(), 1);
    HV_RETURN_IF_ERROR(info->initialize());
    state = std::make_unique<HVOX3DecoderState>(info.get(), HV_OX3_PACKET_MEMORY_FULL);
    HV_RETURN_IF_ERROR(state->initialize());
    HV_RETURN_IF_ERROR(state->createBlockSource(source));
    packets.resize(source->slotsPerBlock());
    return source->begin();
  }
  // Needs a successful open(). Each call fills the same array, so the packets of the previous
  // block are gone afterwards.
  HV_MUST_USE HVStatus fetch(uint8_t subband, uint32_t block) {
    return source->getPackets(subband, block, packets.data());
  }
};

// Computes the key expected after weighting: the key is widened to a float, multiplied and cut
// back to its upper 16 bits. Key 0x4100 is 8.0; weight 4 makes it 32.0, bits 0x42000000, key
// 0x4200. The weights used here are powers of two and change only the exponent of a normal value,
// so cutting loses nothing.
uint16_t scaled(uint16_t key, float w) {
  const uint32_t bits = uint32_t{key} << 16;
  float v = 0.0f;
  std::memcpy(&v, &bits, sizeof v);
  const float s = v * w;
  uint32_t out = 0;
  std::memcpy(&out, &s, sizeof out);
  return static_cast<uint16_t>(out >> 16);
}

// Rewrites the file with a region of interest and no targets: the blocks
// inside keep their packets with scaled keys, the blocks outside keep theirs
// unchanged, the cut ones are merged (and the picture stays exact).
TEST(CombinedController, KeysInsideTheRegionAreScaled) {
  const HVPnmImage image = test::syntheticImage(256, 192, 1, 8, 4);
  HVOX3EncodeOptions options;
  options.levels = 3;
  options.codeBlockSize = 32;
  const std::vector<uint8_t> input = test::encodeImage(image, options);
  // The region takes the full height, rows 0 to 191, so only its right edge at column 140 runs
  // through the picture.
  const HVRect roi(0, 0, 140, 191);
  for (const float weight : {1.0f, 4.0f}) {
    SCOPED_TRACE(weight);
    test::OpenedContainer opened;
    ASSERT_EQ(test::openContainer(input, opened), HV_STATUS_SUCCESS);
    HVOX3TileOptimizer t(opened.container.get(), 1, nullptr, nullptr);
    ASSERT_EQ(t.init(), HV_STATUS_SUCCESS);
    ASSERT_EQ(t.setROIRegion(roi, 0, weight), HV_STATUS_SUCCESS);
    std::unique_ptr<HVStream> output(newMemoryStream());
    ASSERT_EQ(t.write(*output, true), HV_STATUS_SUCCESS);
    const std::vector<uint8_t> out = test::streamBytes(*output);
    HVPnmImage decoded;
    ASSERT_EQ(test::decodeFirstImage(out, decoded), HV_STATUS_SUCCESS);
    EXPECT_TRUE(decoded.samples == image.samples);

    BlockReader before;
    BlockReader after;
    ASSERT_EQ(before.open(input), HV_STATUS_SUCCESS);
    ASSERT_EQ(after.open(out), HV_STATUS_SUCCESS);
    // Refers to the description held through before.state, so that reader has to stay alive while
    // desc and region are in use.
    const HVOX3ImageDesc& desc = *before.state->desc();
    HVRoiWeighting region(&desc);
    ASSERT_EQ(region.setRegion(roi, 0), HV_STATUS_SUCCESS);
    uint32_t inside = 0;
    uint32_t outside = 0;
    for (uint32_t c = 0; c < desc.subbandCount; ++c) {
      for (uint32_t b = 0; b < desc.blockCount(c); ++b) {
        const HVOX3PacketSlot address{b, 0, static_cast<uint8_t>(c), 0};
        const bool in = region.blockInside(address);
        // Blocks on the region's edge follow neither rule, as merging can change their packets, so
        // they are left out.
        if (in && region.blockPartlyInside(address)) continue;
        ASSERT_EQ(before.fetch(static_cast<uint8_t>(c), b), HV_STATUS_SUCCESS);
        ASSERT_EQ(after.fetch(static_cast<uint8_t>(c), b), HV_STATUS_SUCCESS);
        (in ? inside : outside)++;
        for (size_t i = 0; i < before.packets.size(); ++i) {
          const HVOX3Packet& p = before.packets[i];
          const HVOX3Packet& q = after.packets[i];
          ASSERT_EQ(p.isLoaded(), q.isLoaded());
          if (!p.isLoaded()) continue;
          // This check is fatal because the comparison after it reads p.length bytes from both
          // packets.
          ASSERT_EQ(p.length, q.length);
          EXPECT_EQ(std::memcmp(p.data, q.data, p.length), 0);
          EXPECT_EQ(q.key, in ? scaled(p.key, weight) : p.key);
        }
      }
    }
    // Without blocks of both kinds the loop would pass with one of the two rules never tested.
    EXPECT_GT(inside, 0u);
    EXPECT_GT(outside, 0u);
  }
}

}  // namespace
}  // namespace Halvern
