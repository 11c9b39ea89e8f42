/*
 * Checks that a packet store gives back exactly the packets that were written. The tests build a
 * slot table, code it into a memory stream with writeSlotTable, open a reader on a copy of those
 * bytes, let the store index them with fill, and compare fetched blocks with the table. The table
 * is therefore the reference, and a difference may come from the writer, the reader or the store.
 * Tests that fetch mostly call fill, then begin on the reader, then fetch. Smaller tests pin down
 * row walks, answers for absent blocks, memory use and refused settings.
 */
#include "ox3/packet_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ox3/packet_cursor.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_writer.h"
#include "support/file_stream.h"
#include "tests/ox3/packet_testutil.h"

namespace Halvern {
namespace {

// The fields are block, band, subband and pass, in that order. Band 0xFFFF with pass 255 asks
// about the whole block, so callers fill in just the subband and the block.
const HVOX3PacketSlot kWholeBlock{0, 0xFFFF, 0, 255};

// Zero levels and images smaller than one block are valid cases here, such as {1, 1, 0, 1, 64}.
struct ImageCase {
  uint32_t width, height;
  uint8_t levels;
  uint16_t bands, blockSize;
};

// Sparse and dense images, 1 and 3 bands, partial last rows, tiny images.
const ImageCase kImages[] = {
    {64, 64, 2, 1, 16},  {100, 60, 2, 3, 64}, {130, 40, 3, 1, 8}, {37, 23, 2, 3, 8},
    {1, 1, 0, 1, 64},    {3, 2, 1, 1, 1},     {200, 150, 3, 3, 16}, {9, 300, 1, 1, 4},
};

// The name serves to label failures in the trace; the shape controls what makeRandomSlotTable
// fills in.
struct ShapeCase {
  const char* name;
  HVTestTableShape shape;
};

const ShapeCase kShapes[] = {
    {"sparse", {0.2, 0.1, false, 40}},
    {"dense", {1.0, 0.9, false, 40}},
    {"pass0", {0.7, 0.5, true, 300}},
};

enum class FetchOrder { kStream, kReverse, kShuffled };

// Lists the blocks by running a cursor of the given packet order over the image, so kStream
// matches the order in which the blocks were written. The random engine is used for kShuffled
// alone, which means the other two orders leave later random draws unchanged.
std::vector<std::pair<uint8_t, uint32_t>> blocksInOrder(const HVOX3ImageDesc& desc, uint32_t order,
                                                        FetchOrder how, std::mt19937& rng) {
  std::vector<std::pair<uint8_t, uint32_t>> blocks;
  std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(order));
  EXPECT_TRUE(cursor->init(desc));
  for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
    blocks.emplace_back(cursor->slot().subband, cursor->slot().block);
  }
  if (how == FetchOrder::kReverse) std::reverse(blocks.begin(), blocks.end());
  if (how == FetchOrder::kShuffled) std::shuffle(blocks.begin(), blocks.end(), rng);
  return blocks;
}

// Fetches the block and compares it with the table.
void expectBlock(HVOX3PacketStore& store, HVOX3PacketReader& reader, const HVOX3ImageDesc& desc,
                 const HVTestSlotTable& table, uint8_t subband, uint32_t block,
                 std::vector<HVOX3Packet>& packets) {
  // Starts from the constant so that band and pass keep their whole-block values.
  HVOX3PacketSlot asked = kWholeBlock;
  asked.subband = subband;
  asked.block = block;
  bool found = true;
  // A failed ASSERT leaves this helper but not the calling test, so loops over many blocks have to
  // look at HasFatalFailure themselves.
  ASSERT_EQ(store.fetch(asked, reader, found, packets.data()), HV_STATUS_SUCCESS)
      << "subband " << int(subband) << " block " << block;
  const bool expected = table.blockHasPackets(subband, block);
  ASSERT_EQ(found, expected) << "subband " << int(subband) << " block " << block;
  // Starts as the opposite of the expected answer, so a call that succeeds without setting its
  // output is caught.
  bool has = !expected;
  ASSERT_EQ(store.hasPackets(asked, reader, has), HV_STATUS_SUCCESS);
  ASSERT_EQ(has, expected);
  const auto& want = table.blocks[subband][block];
  // The array must hold at least as many packets as the table has slots, numbered band by band:
  // with 32 passes per band, band 1 pass 3 is slot 35. Callers reuse the array for the next block,
  // so an absent slot also proves that the previous block's packet was cleared.
  for (size_t i = 0; i < want.size(); ++i) {
    const HVOX3Packet& got = packets[i];
    // An absent slot needs nothing more than to be not loaded. For a present one the key counts
    // only if the description is optimizable, and the data pointer is not looked at when the
    // length is 0.
    const bool same =
        got.isLoaded() == want[i].present &&
        (!want[i].present ||
         (got.length == want[i].bytes.size() && got.isRaw() == want[i].raw &&
          got.hasKey() == desc.optimizable && (!desc.optimizable || got.key == want[i].key) &&
          (got.length == 0 ||
           (got.data != nullptr &&
            std::equal(want[i].bytes.begin(), want[i].bytes.end(), got.data)))));
    ASSERT_TRUE(same) << "subband " << int(subband) << " block " << block << " slot " << i
                      << ": loaded " << got.isLoaded() << " length " << got.length;
  }
}

// A file in the test directory that lives as long as the object. Mode "w+b" empties a file left by
// an earlier run, and each test needs a name of its own because the directory is shared.
struct TempFile {
  std::string path;
  std::unique_ptr<HVFile64Stream> stream;
  explicit TempFile(const std::string& name) : path(std::string(HV_TEST_BINARY_DIR) + "/" + name) {
    stream = std::make_unique<HVFile64Stream>();
    EXPECT_EQ(stream->initialize(path.c_str(), "w+b"), HV_STATUS_SUCCESS);
    EXPECT_EQ(stream->open(), HV_STATUS_SUCCESS);
  }
  // The stream is closed before the file is removed, since some platforms refuse to delete an open
  // file.
  ~TempFile() {
    (void)stream->close();  // cleanup
    std::remove(path.c_str());
  }
};

// The differential test: a random slot table written through the writer and
// read back through the reader and the store must equal the table, for every
// layout, order, memory model and fetch order.
TEST(PacketStore, RoundTripsRandomSlotTables) {
  // The fixed seed makes a failure repeatable with the same standard library. Adding a case or a
  // random draw changes the tables of all cases after it.
  std::mt19937 rng(12345);
  // One file serves every case with a temporary header stream, so later images write over the
  // header codes of earlier ones.
  TempFile temp("packet_store_test_header.tmp");
  int trips = 0;
  for (const ImageCase& image : kImages) {
    for (const ShapeCase& shape : kShapes) {
      for (uint32_t layout : {0u, 2u, 3u}) {
        for (uint32_t order : {1u, 5u}) {
          for (bool optimizable : {false, true}) {
            for (bool tempHeader : {false, true}) {
              // The temporary header stream is tried with layout 2 alone; the other layouts run
              // once, without it.
              if (tempHeader && layout != 2) continue;
              SCOPED_TRACE(testing::Message()
                           << image.width << "x" << image.height << " L" << int(image.levels)
                           << " bands " << image.bands << " b" << image.blockSize << " "
                           << shape.name << " layout " << layout << " order " << order
                           << " opt " << optimizable << " tempHeader " << tempHeader);
              auto desc = makePacketTestDesc(image.width, image.height, image.levels, image.bands,
                                             image.blockSize, optimizable, order, layout);
              ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
              const HVTestSlotTable table = makeRandomSlotTable(*desc, shape.shape, rng);
              // The payload sits between other bytes of its stream.
              auto out = newTestMemoryStream();
              // With five bytes in front, a position counted from the payload instead of from the
              // stream would point to the wrong place.
              const uint8_t prefix[5] = {1, 2, 3, 4, 5};
              out->write(prefix, 5);
              ASSERT_EQ(writeSlotTable(*desc, table, order, layout, out.get(),
                                       tempHeader ? temp.stream.get() : nullptr, rng),
                        HV_STATUS_SUCCESS);
              // Taken before the suffix is written, so it is the position just past the payload
              // and becomes dataEnd.
              const int64_t payloadEnd = out->tell();
              // A read that runs past dataEnd meets 0xFF bytes here instead of the end of the
              // stream, so it shows up as wrong content.
              const uint8_t suffix[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
              out->write(suffix, 7);
              const std::vector<uint8_t> bytes = streamBytes(*out);
              const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 5, payloadEnd);
              ASSERT_EQ(info.packetOrder, order);
              ASSERT_EQ(info.packetLayout, layout);
              uint64_t count = 0;
              // The packet count is stored high byte first after the order and layout bytes. The
              // payload starts at 5, so order is at 5, layout at 6, the count at 7 to 14 and the
              // packet data from 15.
              for (int k = 0; k < 8; ++k) count = (count << 8) | bytes[7 + k];
              ASSERT_EQ(count, table.packetCount);

              for (uint32_t model : {1u, 2u, 3u}) {
                if (model == 3 && layout != 2) continue;
                for (FetchOrder how : {FetchOrder::kStream, FetchOrder::kReverse,
                                       FetchOrder::kShuffled}) {
                  SCOPED_TRACE(testing::Message() << "model " << model << " fetch "
                                                  << static_cast<int>(how));
                  // Every fetch order gets a new reader on its own stream, so no scan position or
                  // window from the previous order can help it.
                  std::unique_ptr<HVOX3PacketReader> reader(newPacketReader(
                      desc.get(), info, memoryStreamWith(bytes), optimizable, false));
                  ASSERT_NE(reader, nullptr);
                  HVOX3PacketStore store(desc.get(), model);
                  // The fill pass indexes the stream; begin then readies the same reader for the
                  // fetches.
                  ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
                  ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
                  // Detached packets are switched on for the reverse order alone, so both settings
                  // go through the same comparison.
                  reader->setDetachedPackets(how == FetchOrder::kReverse);
                  std::vector<HVOX3Packet> packets(store.slotsPerBlock());
                  for (const auto& [s, b] : blocksInOrder(*desc, order, how, rng)) {
                    expectBlock(store, *reader, *desc, table, s, b, packets);
                    // Stops at the first bad block; without this the loop would go on and report
                    // every later block too.
                    if (HasFatalFailure()) return;
                  }
                  ++trips;
                }
              }
            }
          }
        }
      }
    }
  }
  // Guards against a skip condition that quietly drops most cases. Layouts 0 and 3 give 2 models x
  // 3 fetch orders = 6 trips each, and layout 2 gives 2 header choices x 3 x 3 = 18. Those 30
  // trips, times 8 images, 3 shapes, 2 orders and 2 key settings, make 2880.
  EXPECT_GT(trips, 500);
}

// A fixture image with a few known packets, written once per layout.
struct SmallStream {
  std::unique_ptr<HVOX3ImageDesc> desc;
  HVTestSlotTable table;
  std::vector<uint8_t> bytes;
  HVOX3PacketStreamInfo info;

  // Builds the table by hand and writes it once; reader() can then open the same bytes as often as
  // a test needs. The tests below rely on the exact blocks and passes put here, so a change to
  // them changes the expected values there.
  SmallStream(uint32_t layout, uint32_t order, std::mt19937& rng) {
    // 64 x 16, one level, block 8: code 0 .. 4 are 32 x 8 / 8 x 8 wide, four
    // blocks in one row each.
    desc = makePacketTestDesc(64, 16, 1, 1, 8, true, order, layout);
    table.blocks.resize(desc->subbandCount);
    for (uint32_t s = 0; s < desc->subbandCount; ++s) {
      // One band, so a block has 32 slots and the slot index is the pass itself.
      table.blocks[s].assign(desc->blockCount(s), std::vector<HVTestPacket>(32));
    }
    // Key, length and content all follow from the fill byte, so a packet taken from the wrong slot
    // cannot match. Fill 10 gives key 0x0A0A and 3 bytes; fill 14 gives key 0x0E0E and 7 bytes.
    auto put = [&](uint32_t s, uint32_t block, uint32_t pass, uint8_t fill) {
      HVTestPacket& p = table.blocks[s][block][pass];
      p.present = true;
      p.key = static_cast<uint16_t>(fill * 257);
      p.bytes.assign(3 + fill % 5, fill);
      ++table.packetCount;
    };
    // Subband 1 has packets in blocks 0, 2 and 3 and a gap at block 1; subband 2 has one in block
    // 1; subbands 0 and 3 stay empty. Block 0 has two packets, so a walk must pass both before it
    // reaches block 2.
    put(1, 0, 3, 10);
    put(1, 0, 4, 11);
    put(1, 2, 5, 12);
    put(1, 3, 2, 13);
    put(2, 1, 7, 14);
    auto out = newTestMemoryStream();
    // A constructor cannot use the ASSERT macros of GoogleTest, so a failed write is recorded and
    // the code runs on.
    EXPECT_EQ(writeSlotTable(*desc, table, order, layout, out.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    bytes = streamBytes(*out);
    info = packetInfoFor(bytes, 0, static_cast<int64_t>(bytes.size()));
  }
  std::unique_ptr<HVOX3PacketReader> reader() const {
    return std::unique_ptr<HVOX3PacketReader>(newPacketReader(
        desc.get(), info, memoryStreamWith(bytes), true, false));
  }
};

TEST(PacketStore, PartialModelWalksRowsAndRemembersTheWalk) {
  std::mt19937 rng(7);
  SmallStream small(2, 1, rng);
  auto reader = small.reader();
  HVOX3PacketStore store(small.desc.get(), HV_OX3_PACKET_MEMORY_PARTIAL);
  ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
  // The cast is unchecked and holds only because the store was made with the partial model.
  auto* cache = static_cast<HVOX3PartialPacketCache*>(store.cache());
  // One record per subband row with packets: code 1 row 0 and code 2 row 0.
  EXPECT_EQ(cache->rowRecordCount(), 2u);
  std::vector<HVOX3Packet> packets(store.slotsPerBlock());

  // The second block of the row is found by walking from the first one.
  EXPECT_EQ(reader->scanState(), nullptr);
  // The row record leads to block 0, so the reader has to pass the packets of passes 3 and 4
  // before it stops at block 2, pass 5. That stop is what the scan state must show afterwards.
  expectBlock(store, *reader, *small.desc, small.table, 1, 2, packets);
  ASSERT_NE(reader->scanState(), nullptr);
  EXPECT_TRUE(reader->scanState()->valid);
  EXPECT_EQ(reader->scanState()->slot.block, 2u);
  EXPECT_EQ(reader->scanState()->slot.pass, 5u);
  // Asked again, the block comes from the scan state, with no walk.
  const int64_t walkedHeader = reader->scanState()->headerPosition;
  expectBlock(store, *reader, *small.desc, small.table, 1, 2, packets);
  EXPECT_EQ(reader->scanState()->headerPosition, walkedHeader);
  // A later block walks on from there; an earlier one from the row's start.
  expectBlock(store, *reader, *small.desc, small.table, 1, 3, packets);
  EXPECT_EQ(reader->scanState()->slot.block, 3u);
  // Block 0 lies before the remembered block 3, so the walk cannot go on from there. The next
  // calls cover a gap inside a row, a row of another subband and a subband with no row record.
  expectBlock(store, *reader, *small.desc, small.table, 1, 0, packets);
  expectBlock(store, *reader, *small.desc, small.table, 1, 1, packets);
  expectBlock(store, *reader, *small.desc, small.table, 2, 1, packets);
  expectBlock(store, *reader, *small.desc, small.table, 3, 0, packets);

  // A walk to a target beyond the row, or to a block without packets, gives
  // cleared outputs and status 0.
  HVOX3PacketSlot found{9, 9, 9, 9};
  // Starting from 9 instead of 0 makes it visible that a failed walk really clears its outputs.
  int64_t body = 9, header = 9;
  bool dummy = false;
  HVOX3PacketSlot first;
  int64_t firstBody = 0, firstHeader = 0;
  // Gets the slot and both positions of the first packet in the row of subband 1, which
  // scanToBlock needs as its starting point.
  ASSERT_EQ(store.cache()->lookup(HVOX3PacketSlot{0, 0xFFFF, 1, 255}, reader.get(), dummy, first,
                                  firstBody, firstHeader),
            HV_STATUS_SUCCESS);
  ASSERT_TRUE(dummy);
  // Block 1 is in the row but has no packets; 7 and 100 lie past its four blocks, 0 to 3.
  for (uint32_t target : {1u, 7u, 100u}) {
    EXPECT_EQ(reader->scanToBlock(first, firstHeader, firstBody, target, found, body, header),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(found, (HVOX3PacketSlot{0, 0, 0, 0})) << target;
    EXPECT_EQ(body, 0);
    EXPECT_EQ(header, 0);
  }
}

// The answer is whether the block has a packet at or before the asked pass, and all three models
// must agree on it. Block (1, 0) starts at pass 3, so pass 2 gives false and 3 gives true. Pass 31
// also gives true, although that slot itself is empty.
TEST(PacketStore, AnswersPerAskedBandAndPass) {
  std::mt19937 rng(8);
  for (uint32_t model : {1u, 2u, 3u}) {
    SCOPED_TRACE(model);
    SmallStream small(2, 5, rng);
    auto reader = small.reader();
    HVOX3PacketStore store(small.desc.get(), model);
    ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
    struct Ask {
      uint8_t subband;
      uint32_t block;
      uint16_t band;
      uint8_t pass;
      bool found;
    };
    // Block (1, 0) begins at pass 3.
    const Ask kAsks[] = {
        {1, 0, 0, 2, false}, {1, 0, 0, 3, true},  {1, 0, 0, 31, true}, {1, 0, 0xFFFF, 255, true},
        {1, 1, 0xFFFF, 255, false}, {0, 0, 0xFFFF, 255, false}, {1, 2, 0, 4, false},
        {1, 2, 0, 5, true}, {8, 0, 0xFFFF, 255, false}, {1, 99, 0xFFFF, 255, false},
    };
    for (const Ask& a : kAsks) {
      // Preset to the wrong answer, so an output left untouched fails the check.
      bool found = !a.found;
      ASSERT_EQ(store.hasPackets(HVOX3PacketSlot{a.block, a.band, a.subband, a.pass}, *reader,
                                 found),
                HV_STATUS_SUCCESS);
      EXPECT_EQ(found, a.found) << int(a.subband) << " " << a.block << " " << a.band << " "
                                << int(a.pass);
    }
  }
}

TEST(PacketStore, FetchOfBlockWithoutPacketsClearsTheArray) {
  std::mt19937 rng(9);
  SmallStream small(0, 1, rng);
  auto reader = small.reader();
  HVOX3PacketStore store(small.desc.get(), HV_OX3_PACKET_MEMORY_FULL);
  ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
  std::vector<HVOX3Packet> packets(store.slotsPerBlock());
  // Slot 5 gets leftover data and slot 6 leftover flags without data, as an array reused from
  // another block might have. Fetching the empty block (1, 1) must reset both kinds.
  packets[5].adoptData(HVOX3Packet::allocateData(4), 4);
  packets[6].flags = HV_OX3_PACKET_LOADED | HV_OX3_PACKET_KEY_PRESENT;
  bool found = true;
  ASSERT_EQ(store.fetch(HVOX3PacketSlot{1, 0xFFFF, 1, 255}, *reader, found, packets.data()),
            HV_STATUS_SUCCESS);
  EXPECT_FALSE(found);
  for (const HVOX3Packet& p : packets) {
    EXPECT_FALSE(p.isLoaded());
    EXPECT_FALSE(p.hasKey());
    EXPECT_EQ(p.data, nullptr);
  }
}

// Compares what the store and the reader hold with the size of the stream, before and after all
// blocks are fetched.
TEST(PacketStore, MemoryGrowsWithBlocksNotWithPacketData) {
  std::mt19937 rng(10);
  auto desc = makePacketTestDesc(512, 512, 3, 1, 16, false, 1, 2);
  ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
  HVTestTableShape shape{0.5, 0.6, false, 2000};
  const HVTestSlotTable table = makeRandomSlotTable(*desc, shape, rng);
  auto out = newTestMemoryStream();
  ASSERT_EQ(writeSlotTable(*desc, table, 1, 2, out.get(), nullptr, rng), HV_STATUS_SUCCESS);
  const std::vector<uint8_t> bytes = streamBytes(*out);
  const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
  uint64_t blocksWithPackets = 0;
  for (uint32_t s = 0; s < desc->subbandCount; ++s) {
    // blockHasPackets adds 0 or 1, so the sum is the number of entries the full cache should hold.
    for (uint32_t b = 0; b < desc->blockCount(s); ++b) blocksWithPackets += table.blockHasPackets(s, b);
  }
  std::unique_ptr<HVOX3PacketReader> reader(
      newPacketReader(desc.get(), info, memoryStreamWith(bytes), false, false));
  HVOX3PacketStore full(desc.get(), HV_OX3_PACKET_MEMORY_FULL);
  ASSERT_EQ(full.fill(*reader), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
  auto* cache = static_cast<HVOX3FullPacketCache*>(full.cache());
  EXPECT_EQ(cache->entryCount(), blocksWithPackets);
  // At most one 4-byte index per block, and whole chunks of entries.
  EXPECT_LE(cache->tableBytes(), uint64_t{desc->totalBlocks} * 4);
  // The limit is relative to the stream, so it means something only while the stream is large; the
  // last check of the test makes sure of that.
  EXPECT_LT(cache->bytesHeld(), bytes.size() / 4);
  EXPECT_GT(cache->bytesHeld(), 0u);
  // The reader's windows stay far below the packet data once it is indexed.
  EXPECT_LT(reader->bytesHeld(), 300u * 1024);
  std::vector<HVOX3Packet> packets(full.slotsPerBlock());
  for (const auto& [s, b] : blocksInOrder(*desc, 1, FetchOrder::kStream, rng)) {
    bool found = false;
    ASSERT_EQ(full.fetch(HVOX3PacketSlot{b, 0xFFFF, s, 255}, *reader, found, packets.data()),
              HV_STATUS_SUCCESS);
  }
  // Fetching every block may raise the reader's memory by a window or so, but the packets already
  // handed out must not pile up in it.
  EXPECT_LT(reader->bytesHeld(), 400u * 1024);
  EXPECT_GT(bytes.size(), 2u * 1024 * 1024);
}

// A stream of 17 bytes over a description of a quarter of a billion blocks
// (one empty run up to the last block, a packet there): the entry tables grow
// with the blocks that have packets, not with the description.
TEST(PacketStore, TablesGrowWithNotedBlocksNotWithTheDescription) {
  auto desc = makePacketTestDesc(16384, 16384, 0, 1, 1, false, 5, 0);
  ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
  // 16384 x 16384 blocks of one sample are 2^28, so the last index is 2^28 - 1.
  const uint32_t last = desc->blockCount(0) - 1;
  ASSERT_EQ(last, (1u << 28) - 1);
  // The first two bytes match the description's order 5 and layout 0. packetInfoFor puts the
  // packet data at byte 10, which leaves seven bytes for it.
  const std::vector<uint8_t> payload = {0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0x20, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x1F};
  const HVOX3PacketStreamInfo info = packetInfoFor(payload, 0, int64_t(payload.size()));
  for (uint32_t model : {HV_OX3_PACKET_MEMORY_OLD, HV_OX3_PACKET_MEMORY_FULL}) {
    SCOPED_TRACE(model);
    std::unique_ptr<HVOX3PacketReader> reader(newPacketReader(
        desc.get(), info, memoryStreamWith(payload), false, true));
    HVOX3PacketStore store(desc.get(), model);
    ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
    auto* cache = static_cast<HVOX3IndexedPacketCache*>(store.cache());
    EXPECT_EQ(cache->entryCount(), 1u);
    // The limit is 16 KiB, while a 4-byte index for each of the 2^28 blocks would take 1 GiB.
    EXPECT_LE(cache->tableBytes(), 4u * 4096);
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    bool found = false;
    ASSERT_EQ(store.fetch(HVOX3PacketSlot{last, 0xFFFF, 0, 255}, *reader, found, packets.data()),
              HV_STATUS_SUCCESS);
    ASSERT_TRUE(found);
    EXPECT_TRUE(packets[0].isLoaded());
    // A packet of length 0 is still a packet: it is loaded and makes the block count as found.
    EXPECT_EQ(packets[0].length, 0u);
    EXPECT_FALSE(packets[1].isLoaded());
    // Blocks at the start, in the middle and close to the noted one must be reported as empty, not
    // as errors.
    for (uint32_t block : {0u, last - 1, last - 4096, last / 2}) {
      ASSERT_EQ(store.fetch(HVOX3PacketSlot{block, 0xFFFF, 0, 255}, *reader, found,
                            packets.data()),
                HV_STATUS_SUCCESS);
      EXPECT_FALSE(found) << block;
    }
  }
}

TEST(PacketStore, RefusesUnknownMemoryModelBeforeReading) {
  std::mt19937 rng(11);
  SmallStream small(2, 1, rng);
  for (uint32_t model : {0u, 4u, 99u}) {
    // A new reader for each model, so the position checked below can only come from this store's
    // fill.
    auto reader = small.reader();
    HVOX3PacketStore store(small.desc.get(), model);
    EXPECT_EQ(store.fill(*reader), HV_STATUS_OX3_STATUS_INVALID);
    // The stream must be either closed or still at position 0, which shows that the model was
    // refused before any byte was consumed.
    EXPECT_FALSE(reader->stream()->isOpen() && reader->stream()->tell() > 0);
    bool found = true;
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    EXPECT_EQ(store.fetch(HVOX3PacketSlot{0, 0xFFFF, 1, 255}, *reader, found, packets.data()),
              HV_STATUS_OX3_STATUS_INVALID);
    // The output is cleared even though the call fails, so a caller that looks at it alone does
    // not use the array.
    EXPECT_FALSE(found);
  }
}

// Layouts whose reader cannot walk a row answer HV_STATUS_OX3_STATUS_INVALID
// from the partial model.
TEST(PacketStore, PartialModelNeedsTheBufferedLayout) {
  std::mt19937 rng(12);
  for (uint32_t layout : {0u, 3u}) {
    SmallStream small(layout, 1, rng);
    auto reader = small.reader();
    HVOX3PacketStore store(small.desc.get(), HV_OX3_PACKET_MEMORY_PARTIAL);
    // Filling succeeds with these layouts too; the error first appears at a fetch that needs a
    // walk.
    ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
    ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    bool found = false;
    // The row's first block needs no walk; the next one does.
    EXPECT_EQ(store.fetch(HVOX3PacketSlot{0, 0xFFFF, 1, 255}, *reader, found, packets.data()),
              HV_STATUS_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(store.fetch(HVOX3PacketSlot{2, 0xFFFF, 1, 255}, *reader, found, packets.data()),
              HV_STATUS_OX3_STATUS_INVALID);
  }
}

TEST(PacketStore, TwoImagesThroughOneTemporaryFile) {
  std::mt19937 rng(13);
  TempFile temp("packet_store_test_two_images.tmp");
  // The first image leaves many header codes in the file, the second few: the
  // second copies only its own.
  const ImageCase kTwo[] = {{200, 150, 3, 3, 16}, {40, 30, 1, 1, 16}};
  const HVTestTableShape kTwoShapes[] = {{1.0, 0.9, false, 10}, {0.5, 0.2, false, 10}};
  for (int i = 0; i < 2; ++i) {
    auto desc = makePacketTestDesc(kTwo[i].width, kTwo[i].height, kTwo[i].levels, kTwo[i].bands,
                                   kTwo[i].blockSize, true, 1, 2);
    const HVTestSlotTable table = makeRandomSlotTable(*desc, kTwoShapes[i], rng);
    auto out = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, 1, 2, out.get(), temp.stream.get(), rng),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(temp.stream->tell(), 0);  // sought back for the next image
    const std::vector<uint8_t> bytes = streamBytes(*out);
    const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
    std::unique_ptr<HVOX3PacketReader> reader(
        newPacketReader(desc.get(), info, memoryStreamWith(bytes), true, false));
    HVOX3PacketStore store(desc.get(), HV_OX3_PACKET_MEMORY_FULL);
    ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
    ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    for (const auto& [s, b] : blocksInOrder(*desc, 1, FetchOrder::kStream, rng)) {
      // This comparison is what shows that no header code of the first image got into the second
      // stream.
      expectBlock(store, *reader, *desc, table, s, b, packets);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace Halvern
