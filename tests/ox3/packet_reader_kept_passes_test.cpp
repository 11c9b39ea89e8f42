// Block reads that attach only the first passes of each band (the write walk
// of single-pass rate control): the kept packets come back as a whole read
// gives them, the others as cleared slots, from a file as from memory.
#include <gtest/gtest.h>
#include <unistd.h>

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

struct KeptCase {
  uint32_t layout;
  uint32_t memoryModel;
  bool optimizable;
  bool detached;
};

const KeptCase kKeptCases[] = {
    {HV_OX3_PACKET_LAYOUT_BUFFERED, HV_OX3_PACKET_MEMORY_FULL, true, false},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, HV_OX3_PACKET_MEMORY_PARTIAL, true, false},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, HV_OX3_PACKET_MEMORY_OLD, false, false},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, HV_OX3_PACKET_MEMORY_FULL, true, true},
    {HV_OX3_PACKET_LAYOUT_GROUPS, HV_OX3_PACKET_MEMORY_FULL, true, false},
    {HV_OX3_PACKET_LAYOUT_INLINE, HV_OX3_PACKET_MEMORY_FULL, true, false},
};

// Every block read with random kept passes per band (none, some, all), from
// a file and from memory: slots up to the band's kept pass equal the table;
// from a file with bodies apart the others are cleared, elsewhere the whole
// block comes back. A read without kept passes afterwards is whole again.
TEST(PacketReaderKeptPasses, KeptPacketsAsAWholeReadGivesThemAndNoOthersFromAFile) {
  std::mt19937 rng(16);
  for (const KeptCase& c : kKeptCases) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " model " << c.memoryModel
                                    << " optimizable " << c.optimizable << " detached "
                                    << c.detached);
    auto desc = makePacketTestDesc(300, 200, 3, 3, 16, c.optimizable, 1, c.layout);
    ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
    // Dense blocks with long packets now and then, so that kept ranges lie
    // both near each other and far apart.
    const HVTestTableShape shape{0.8, 0.7, false, 3000};
    const HVTestSlotTable table = makeRandomSlotTable(*desc, shape, rng);
    auto memory = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, 1, c.layout, memory.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    const std::vector<uint8_t> bytes = streamBytes(*memory);
    const std::string path = std::string(HV_TEST_BINARY_DIR) + "/packet_reader_kept_passes.bin";
    ASSERT_TRUE(test::writeBytes(path, bytes));
    const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
    for (const bool fromFile : {true, false}) {
      SCOPED_TRACE(fromFile ? "file" : "memory");
      std::unique_ptr<HVStream> stream;
      if (fromFile) {
        auto file = std::make_unique<HVFile64Stream>();
        ASSERT_EQ(file->initialize(path.c_str(), "rb"), HV_STATUS_SUCCESS);
        stream = std::move(file);
      } else {
        stream = memoryStreamWith(bytes);
      }
      std::unique_ptr<HVOX3PacketReader> reader(
          newPacketReader(desc.get(), info, std::move(stream), c.optimizable, true));
      ASSERT_NE(reader, nullptr);
      reader->setDetachedPackets(c.detached);
      HVOX3PacketStore store(desc.get(), c.memoryModel);
      ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
      ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
      const bool keptOnly = fromFile && c.layout != HV_OX3_PACKET_LAYOUT_INLINE;
      const uint32_t perBand = desc->packetsPerBlockBand;
      std::vector<HVOX3Packet> packets(store.slotsPerBlock());
      std::vector<int16_t> kept(desc->bandCount);
      std::uniform_int_distribution<int> pass(-1, int(perBand) - 1);
      std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
      ASSERT_TRUE(cursor->init(*desc));
      for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
        const uint8_t s = cursor->slot().subband;
        const uint32_t b = cursor->slot().block;
        for (int16_t& k : kept) {
          const int r = pass(rng);
          k = static_cast<int16_t>(r % 4 == 0 ? -1 : (r % 4 == 1 ? int(perBand) - 1 : r));
        }
        reader->setKeptPasses(kept.data());
        bool found = false;
        const HVStatus st =
            store.fetch(HVOX3PacketSlot{b, 0xFFFF, s, 255}, *reader, found, packets.data());
        reader->setKeptPasses(nullptr);
        ASSERT_EQ(st, HV_STATUS_SUCCESS) << "subband " << int(s) << " block " << b;
        ASSERT_EQ(found, table.blockHasPackets(s, b));
        const auto& want = table.blocks[s][b];
        for (size_t i = 0; i < want.size(); ++i) {
          const bool inKept = int(i % perBand) <= kept[i / perBand];
          if (inKept || !keptOnly) {
            ASSERT_TRUE(samePacket(packets[i], want[i], c.optimizable))
                << "subband " << int(s) << " block " << b << " slot " << i;
          } else {
            ASSERT_FALSE(packets[i].isLoaded()) << "subband " << int(s) << " block " << b
                                                << " slot " << i;
          }
        }
        // The next read of the same block is whole again.
        if (b % 7 == 0) {
          ASSERT_EQ(store.fetch(HVOX3PacketSlot{b, 0xFFFF, s, 255}, *reader, found,
                                packets.data()),
                    HV_STATUS_SUCCESS);
          for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_TRUE(samePacket(packets[i], want[i], c.optimizable)) << "slot " << i;
          }
        }
      }
      for (HVOX3Packet& p : packets) p.clear();
      ASSERT_EQ(reader->end(), HV_STATUS_SUCCESS);
    }
    std::remove(path.c_str());
  }
}

// A file cut inside the kept bodies: the read fails with a status and
// leaves a cleared array, as a whole read does.
TEST(PacketReaderKeptPasses, FileCutInsideTheKeptBodiesIsAReadError) {
  std::mt19937 rng(17);
  auto desc = makePacketTestDesc(64, 64, 1, 1, 64, true, 1, HV_OX3_PACKET_LAYOUT_BUFFERED);
  ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
  const HVTestSlotTable table =
      makeRandomSlotTable(*desc, HVTestTableShape{1.0, 1.0, false, 500}, rng);
  auto memory = newTestMemoryStream();
  ASSERT_EQ(writeSlotTable(*desc, table, 1, HV_OX3_PACKET_LAYOUT_BUFFERED, memory.get(), nullptr,
                           rng),
            HV_STATUS_SUCCESS);
  const std::vector<uint8_t> bytes = streamBytes(*memory);
  const std::string path = std::string(HV_TEST_BINARY_DIR) + "/packet_reader_kept_cut.bin";
  ASSERT_TRUE(test::writeBytes(path, bytes));
  const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
  auto file = std::make_unique<HVFile64Stream>();
  ASSERT_EQ(file->initialize(path.c_str(), "rb"), HV_STATUS_SUCCESS);
  std::unique_ptr<HVOX3PacketReader> reader(
      newPacketReader(desc.get(), info, std::move(file), true, true));
  HVOX3PacketStore store(desc.get(), HV_OX3_PACKET_MEMORY_FULL);
  ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
  // The file loses its bodies after indexing (as another program could cut
  // it): only a few bytes stay.
  ASSERT_EQ(truncate(path.c_str(), 12), 0);
  std::vector<int16_t> kept(desc->bandCount, static_cast<int16_t>(desc->packetsPerBlockBand - 1));
  std::vector<HVOX3Packet> packets(store.slotsPerBlock());
  reader->setKeptPasses(kept.data());
  bool found = false;
  const uint8_t last = static_cast<uint8_t>(desc->subbandCount - 1);
  EXPECT_EQ(store.fetch(HVOX3PacketSlot{0, 0xFFFF, last, 255}, *reader, found, packets.data()),
            HV_STATUS_OX3_READ_ERROR);
  reader->setKeptPasses(nullptr);
  for (const HVOX3Packet& p : packets) EXPECT_FALSE(p.isLoaded());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace Halvern
