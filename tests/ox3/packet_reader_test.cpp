/*
 * Runs payloads built by hand, cut short, mutated or drawn at random through the packet readers
 * and checks statuses, packets and read counts. A payload goes into a memory stream that
 * newPacketReader takes over; a store's fill indexes it through the reader, and fetch then gets
 * one block's packets through that same reader. Store and reader therefore stay together, and
 * nothing is fetched after a failed fill. Readers made with a false last argument get begin()
 * before a fetch, while those made with true go straight from fill to fetch. The random tests use
 * fixed seeds, so a failing round can be repeated.
 */
#include "ox3/packet_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ox3/packet_cursor.h"
#include "ox3/packet_store.h"
#include "ox3/packet_writer.h"
#include "tests/ox3/packet_testutil.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes v big-endian in width bytes, filling from the last byte back: be(18, 8) is seven zero
// bytes and then 0x12. A width too small for v drops its high bytes without notice.
Bytes be(uint64_t v, unsigned width) {
  Bytes out(width);
  for (unsigned i = width; i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

// Indexes a payload held alone in its stream; the fill's status.
HV_MUST_USE HVStatus fillFrom(const HVOX3ImageDesc& desc, const Bytes& payload, uint32_t model,
                  HVOX3PacketStreamInfo info, bool optimizable,
                  std::unique_ptr<HVOX3PacketReader>* keep = nullptr,
                  std::unique_ptr<HVOX3PacketStore>* keepStore = nullptr) {
  std::unique_ptr<HVOX3PacketReader> reader(newPacketReader(
      &desc, info, memoryStreamWith(payload), optimizable, false));
  // Without a reader there is nothing to fill, so this returns before keep and keepStore are
  // touched; the caller's pointers stay as they were.
  if (reader == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  auto store = std::make_unique<HVOX3PacketStore>(&desc, model);
  const HVStatus st = store->fill(*reader);
  // Both objects are handed over even when the fill failed. A caller must look at the status
  // before it fetches with them.
  if (keep != nullptr) *keep = std::move(reader);
  if (keepStore != nullptr) *keepStore = std::move(store);
  return st;
}

// The data starts at 0 and ends with the vector, so a truncated payload is also described as
// shorter, not as a full one with bytes missing.
HVOX3PacketStreamInfo infoOf(const Bytes& payload) {
  return packetInfoFor(payload, 0, static_cast<int64_t>(payload.size()));
}

// One payload and the status its fill must give; a later fetch is not covered by this status. The
// name only labels failures.
struct HostileCase {
  const char* name;
  Bytes payload;
  HVStatus status;
};

// One band, one code block of 32 slots; keys in every record.
TEST(PacketReader, HandMadeStreams) {
  // This one description serves the payloads of all three layouts below, as the second byte of
  // each payload names its own layout.
  auto desc = makePacketTestDesc(16, 16, 0, 1, 16, true, 1, 0);
  const Bytes count1 = be(1, 8);
  const Bytes count0 = be(0, 8);
  // A code's first byte holds packet (0x80), raw (0x40), continue (0x20) and five value bits;
  // later bytes add seven bits each. So 0x20 0x01 is a run of 32 empty slots, and 0x01 0x82 0x1E
  // is 1 empty slot, a packet of 2 bytes and 30 empty slots, again 32. The buffered head is 2 + 8
  // + 8 = 18 bytes, so offset 18 means no bodies, and 22 leaves room for a 2-byte key and 2 data
  // bytes. A group's L counts from 10 bytes before its own field: with the field at 18, L = 18
  // gives 26.
  const HostileCase kCases[] = {
      {"inline: all slots empty", concat({{1, 0}, count0, {0x20, 0x01}}), HV_STATUS_SUCCESS},
      {"inline: one packet", concat({{1, 0}, count1, {0x01, 0x82, 0xAB, 0xCD, 7, 8, 0x1E}}),
       HV_STATUS_SUCCESS},
      {"inline: run past the last slot", concat({{1, 0}, count0, {0x21, 0x01}}),
       HV_STATUS_OX3_READ_ERROR},
      {"inline: run of 0", concat({{1, 0}, count0, {0x00}}), HV_STATUS_OX3_READ_ERROR},
      {"inline: nothing behind the count", concat({{1, 0}, count0}), HV_STATUS_OX3_READ_ERROR},
      {"inline: too few slots", concat({{1, 0}, count0, {0x1F}}), HV_STATUS_OX3_READ_ERROR},
      {"inline: length past the end", concat({{1, 0}, count1, {0x01, 0x9F, 0xAB, 0xCD, 7}}),
       HV_STATUS_OX3_READ_ERROR},
      {"inline: code cut short", concat({{1, 0}, count1, {0x01, 0xA0}}),
       HV_STATUS_OX3_READ_ERROR},
      {"inline: code of nine bytes",
       concat({{1, 0}, count1, {0x01, 0xA0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}),
       HV_STATUS_OX3_BAD_CONTEXT},
      // A 54-bit length, far wider than a packet's 32-bit length.
      {"inline: length wider than 32 bits",
       concat({{1, 0}, count1, {0x01, 0xA0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}}),
       HV_STATUS_OX3_READ_ERROR},
      {"unknown order", concat({{2, 0}, count0, {0x20, 0x01}}), HV_STATUS_OX3_BAD_ARGUMENT},
      {"buffered: all slots empty", concat({{1, 2}, count0, be(18, 8), {0x20, 0x01}}),
       HV_STATUS_SUCCESS},
      {"buffered: one packet", concat({{1, 2}, count1, be(22, 8), {0xAB, 0xCD, 7, 8},
                                       {0x01, 0x82, 0x1E}}),
       HV_STATUS_SUCCESS},
      {"buffered: header block inside the head",
       concat({{1, 2}, count0, be(17, 8), {0x20, 0x01}}), HV_STATUS_OX3_READ_ERROR},
      {"buffered: header block behind the payload",
       concat({{1, 2}, count0, be(21, 8), {0x20, 0x01}}), HV_STATUS_OX3_READ_ERROR},
      {"buffered: huge offset", concat({{1, 2}, count0, be(0xFFFFFFFFFFFFFFF0ull, 8), {0x20, 0x01}}),
       HV_STATUS_OX3_READ_ERROR},
      {"buffered: offset cut short", concat({{1, 2}, count0, {0, 0, 0}}),
       HV_STATUS_OX3_READ_ERROR},
      {"buffered: bodies run into the header block",
       concat({{1, 2}, count1, be(22, 8), {0xAB, 0xCD, 7, 8}, {0x01, 0x83, 0x1E}}),
       HV_STATUS_OX3_READ_ERROR},
      {"groups: none", concat({{1, 3}, count0, be(0, 8)}), HV_STATUS_SUCCESS},
      {"groups: one", concat({{1, 3}, count0, be(1, 8), be(18, 8), {0x20, 0x01}}),
       HV_STATUS_SUCCESS},
      {"groups: two", concat({{1, 3}, count0, be(2, 8), be(18, 8), {0x20, 0x01}, be(18, 8),
                              {0x20, 0x01}}),
       HV_STATUS_SUCCESS},
      {"groups: count above what the payload holds",
       concat({{1, 3}, count0, be(0x7FFFFFFFFFFFFFFFull, 8), be(18, 8), {0x20, 0x01}}),
       HV_STATUS_OX3_READ_ERROR},
      {"groups: second group missing", concat({{1, 3}, count0, be(2, 8), be(18, 8), {0x20, 0x01}}),
       HV_STATUS_OX3_READ_ERROR},
      // The second group's L points back to the first group's header block.
      {"groups: later group points backwards",
       concat({{1, 3}, count0, be(2, 8), be(18, 8), {0x20, 0x01}, be(8, 8), {0x20, 0x01}}),
       HV_STATUS_OX3_READ_ERROR},
  };
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each payload is indexed afresh in each memory model, and the expected status must not depend
    // on the model.
    for (uint32_t model : {1u, 2u, 3u}) {
      std::unique_ptr<HVOX3PacketReader> reader;
      std::unique_ptr<HVOX3PacketStore> store;
      EXPECT_EQ(fillFrom(*desc, c.payload, model, infoOf(c.payload), true, &reader, &store),
                c.status);
      if (c.status != HV_STATUS_SUCCESS) continue;
      // What the scan noted can be fetched.
      ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
      // 32 is the slot count of the single 16 x 16 block. The fetch fills a whole block, so a
      // smaller vector would be overrun.
      std::vector<HVOX3Packet> packets(32);
      bool found = false;
      ASSERT_EQ(store->fetch(HVOX3PacketSlot{0, 0xFFFF, 0, 255}, *reader, found, packets.data()),
                HV_STATUS_SUCCESS);
      // The accepted payloads are either empty, with no block to find, or hold the same single
      // packet. Its slot is 1 because a run of one empty slot comes first.
      if (!found) continue;
      EXPECT_TRUE(packets[1].isLoaded());
      EXPECT_EQ(packets[1].key, 0xABCD);
      ASSERT_EQ(packets[1].length, 2u);
      EXPECT_EQ(packets[1].data[0], 7);
      EXPECT_EQ(packets[1].data[1], 8);
    }
  }
}

// The packet order is a valid one, so the layout alone must make the factory answer null, before
// any fill gets to read the stream.
TEST(PacketReader, UnknownLayoutHasNoReader) {
  auto desc = makePacketTestDesc(16, 16, 0, 1, 16, true, 1, 0);
  for (uint32_t layout : {1u, 4u, 5u, 200u}) {
    HVOX3PacketStreamInfo info;
    info.packetOrder = 1;
    info.packetLayout = layout;
    info.dataPosition = 10;
    EXPECT_EQ(newPacketReader(desc.get(), info, memoryStreamWith({1, 2}), true, false), nullptr);
  }
}

TEST(PacketReader, ShortHeaderCodes) {
  // The fields after status are compared only for codes that decode; for refused codes they are
  // fillers.
  struct Case {
    Bytes bytes;
    HVStatus status;
    bool packet, raw;
    uint64_t value;
    uint8_t used;
  };
  // The first code, 0xE5, is packet, raw and continue with value 5. Two bytes then add seven bits
  // each at shifts 5 and 12, and the fourth adds all its eight bits at shift 19, so a short code
  // carries at most 5 + 7 + 7 + 8 = 27 bits. A lone 0x00 is a run of no slots and is refused; 0xA0
  // 0x81 asks for a third byte that is not there.
  const Case kCases[] = {
      {{0xE5, 0xFF, 0xFF, 0x80}, HV_STATUS_SUCCESS, true, true,
       5 + (127u << 5) + (127u << 12) + (128u << 19), 4},
      {{0x1E}, HV_STATUS_SUCCESS, false, false, 30, 1},
      {{0xA0, 0x01}, HV_STATUS_SUCCESS, true, false, 32, 2},
      // Byte 3 never continues, whatever its top bit.
      {{0x3F, 0xFF, 0xFF, 0xFF, 0x55}, HV_STATUS_SUCCESS, false, false, (uint64_t{1} << 27) - 1, 4},
      {{0x00}, HV_STATUS_OX3_READ_ERROR, false, false, 0, 0},
      {{0xA0, 0x81}, HV_STATUS_OX3_READ_ERROR, false, false, 0, 0},
  };
  for (const Case& c : kCases) {
    HVOX3HeaderCode code;
    // The number of bytes at hand goes in with the pointer, which is how a code cut short can be
    // told from a complete one.
    ASSERT_EQ(decodeShortHeaderCode(c.bytes.data(), c.bytes.size(), code), c.status)
        << testing::PrintToString(c.bytes);
    if (c.status != HV_STATUS_SUCCESS) continue;
    EXPECT_EQ(code.packet, c.packet);
    EXPECT_EQ(code.raw, c.raw);
    EXPECT_EQ(code.value, c.value);
    EXPECT_EQ(code.bytes, c.used);
  }
}

// A layout-2 stream of a key with flagB 0: short codes, and a 4-byte L that
// counts from the first byte of the item's key (here 16 bytes long).
TEST(PacketReader, FlagBZeroStreams) {
  auto desc = makePacketTestDesc(16, 16, 0, 1, 16, true, 1, 2);
  // The head is 2 + 8 + 4 = 14 bytes and the key and data take 4 more, so the header block starts
  // at 18 in the payload. L adds the 16 bytes of the item's key to that, giving 34. In the header
  // block 0xC2 is a raw packet of 2 bytes.
  const Bytes payload = concat({{1, 2}, be(1, 8), be(16 + 18, 4), {0xAB, 0xCD, 7, 8},
                                {0x01, 0xC2, 0x1E}});
  HVOX3PacketStreamInfo info = infoOf(payload);
  // Both fields are set by hand because the payload starts behind the item's key and does not
  // contain it; the length is needed to turn L into a payload offset.
  info.flagB = 0;
  info.keyLength = 16;
  std::unique_ptr<HVOX3PacketReader> reader;
  std::unique_ptr<HVOX3PacketStore> store;
  ASSERT_EQ(fillFrom(*desc, payload, 2, info, true, &reader, &store), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
  std::vector<HVOX3Packet> packets(32);
  bool found = false;
  ASSERT_EQ(store->fetch(HVOX3PacketSlot{0, 0xFFFF, 0, 255}, *reader, found, packets.data()),
            HV_STATUS_SUCCESS);
  ASSERT_TRUE(found);
  EXPECT_TRUE(packets[1].isRaw());
  EXPECT_EQ(packets[1].length, 2u);
  // An L smaller than the key cannot be measured from it.
  info.keyLength = 40;
  // L is still 34, and 34 less a key of 40 would lie before the payload, so the fill has to refuse
  // it instead of letting the difference wrap.
  EXPECT_EQ(fillFrom(*desc, payload, 2, info, true), HV_STATUS_OX3_READ_ERROR);
}

// Valid streams of several kinds, for the truncation and mutation loops.
std::vector<std::pair<std::unique_ptr<HVOX3ImageDesc>, Bytes>> sampleStreams() {
  // One generator runs through all the kinds, so adding or reordering a kind changes the tables of
  // those after it.
  std::mt19937 rng(99);
  std::vector<std::pair<std::unique_ptr<HVOX3ImageDesc>, Bytes>> out;
  struct Kind {
    uint32_t layout, order;
    bool optimizable;
    uint16_t bands;
  };
  // The kinds cover the three layouts, two packet orders and both settings of optimizable. The
  // images are kept small because the callers index each stream once or more for every byte in it.
  const Kind kKinds[] = {{0, 1, true, 1}, {2, 1, true, 3}, {2, 5, false, 1}, {3, 1, true, 1},
                         {0, 5, false, 3}};
  for (const Kind& k : kKinds) {
    auto desc = makePacketTestDesc(20, 12, 1, k.bands, 8, k.optimizable, k.order, k.layout);
    HVTestTableShape shape{0.6, 0.15, false, 6, false};
    const HVTestSlotTable table = makeRandomSlotTable(*desc, shape, rng);
    auto stream = newTestMemoryStream();
    EXPECT_EQ(writeSlotTable(*desc, table, k.order, k.layout, stream.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    // The description travels with its bytes, since the loops need the same one to read the stream
    // back.
    out.emplace_back(std::move(desc), streamBytes(*stream));
  }
  return out;
}

// Indexes and, when that succeeds, fetches every block in every memory
// model; answers whether every step gave a status (it always does unless the
// process crashes) and checks that the reader held no more than the stream.
HV_MUST_USE HVStatus indexAndFetchAll(const HVOX3ImageDesc& desc, const Bytes& payload) {
  const HVOX3PacketStreamInfo info = infoOf(payload);
  // Holds the latest failure, not the gravest. That is enough for the callers, which only compare
  // the result with success.
  HVStatus worst = HV_STATUS_SUCCESS;
  for (uint32_t model : {1u, 2u, 3u}) {
    // Only the buffered layout can walk the rows of the partial model.
    if (model == 3 && desc.packetLayout != 2) continue;
    std::unique_ptr<HVOX3PacketReader> reader;
    std::unique_ptr<HVOX3PacketStore> store;
    const HVStatus st = fillFrom(desc, payload, model, info, desc.optimizable, &reader, &store);
    if (st != HV_STATUS_SUCCESS) {
      worst = st;
      // A failed fill leaves nothing to fetch in this model, but the remaining models are still
      // tried.
      continue;
    }
    EXPECT_EQ(reader->begin(), HV_STATUS_SUCCESS);
    std::vector<HVOX3Packet> packets(store->slotsPerBlock());
    for (uint32_t s = 0; s < desc.subbandCount; ++s) {
      for (uint32_t b = 0; b < desc.blockCount(s); ++b) {
        bool found = false;
        const HVStatus f = store->fetch(HVOX3PacketSlot{b, 0xFFFF, uint8_t(s), 255}, *reader,
                                        found, packets.data());
        // A failed block does not end the walk: the blocks after it are fetched through the same
        // reader, which must cope with being used after an error.
        if (f != HV_STATUS_SUCCESS) worst = f;
      }
    }
    // Windows never hold more than the payload.
    EXPECT_LE(reader->bytesHeld(), 2 * payload.size() + 64 * store->slotsPerBlock());
  }
  return worst;
}

// The whole stream has to pass first, so that each later failure is due to the cut. Cuts run from
// the empty payload to one byte short, which means that even the last byte of a stream must be
// missed.
TEST(PacketReader, EveryTruncationGivesAStatus) {
  for (const auto& [desc, bytes] : sampleStreams()) {
    ASSERT_EQ(indexAndFetchAll(*desc, bytes), HV_STATUS_SUCCESS);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      const Bytes truncated(bytes.begin(), bytes.begin() + cut);
      EXPECT_NE(indexAndFetchAll(*desc, truncated), HV_STATUS_SUCCESS) << cut;
    }
  }
}

// The result of a single mutation is not asserted, as a changed data byte can still make a valid
// stream. What counts is that the loop gets to its end, plus the share of refusals over all
// samples together.
TEST(PacketReader, MutatedStreamsNeverCrash) {
  int refused = 0;
  int mutations = 0;
  for (const auto& [desc, bytes] : sampleStreams()) {
    for (size_t at = 0; at < bytes.size(); ++at) {
      // In the first byte of a short code these flip the lowest value bit, the continue bit and
      // the packet bit, and 0xFF inverts the byte. None is zero, so every mutation differs from
      // its source.
      for (uint8_t flip : {0x01, 0x20, 0x80, 0xFF}) {
        Bytes mutated = bytes;
        mutated[at] ^= flip;
        ++mutations;
        if (indexAndFetchAll(*desc, mutated) != HV_STATUS_SUCCESS) ++refused;
      }
    }
  }
  // Most changes to codes are caught; changes to packet data cannot be.
  EXPECT_GT(refused, mutations / 4);
}

// A stream wrapper that counts the reads that reach the stream.
class CountingStream : public HVStream {
 public:
  explicit CountingStream(std::unique_ptr<HVStream> inner) : inner_(std::move(inner)) {}
  bool isEOF() override { return inner_->isEOF(); }
  bool isOpen() override { return inner_->isOpen(); }
  HV_MUST_USE HVStatus open() override { return inner_->open(); }
  HV_MUST_USE HVStatus close() override { return inner_->close(); }
  uint32_t read(void* b, uint32_t n) override {
    // Counted before the call is passed on, so short and failed reads count as well. Seeks are not
    // counted.
    ++reads;
    return inner_->read(b, n);
  }
  uint32_t write(const void* b, uint32_t n) override { return inner_->write(b, n); }
  HV_MUST_USE HVStatus seek(int64_t o, HVSeekDir d) override { return inner_->seek(o, d); }
  int64_t tell() override { return inner_->tell(); }
  // A duplicate of the inner stream would be read past the counter, so none is offered.
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  HV_MUST_USE HVStatus getLastError() override { return inner_->getLastError(); }
  const char* getID() override { return "counting:"; }
  uint64_t reads = 0;

 private:
  std::unique_ptr<HVStream> inner_;
};

TEST(PacketReader, ReadsAheadInsteadOfReadingPerPacket) {
  std::mt19937 rng(5);
  for (uint32_t layout : {0u, 2u}) {
    SCOPED_TRACE(layout);
    auto desc = makePacketTestDesc(256, 256, 2, 3, 8, true, 1, layout);
    HVTestTableShape shape{0.9, 0.4, false, 20};
    const HVTestSlotTable table = makeRandomSlotTable(*desc, shape, rng);
    auto out = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, 1, layout, out.get(), nullptr, rng), HV_STATUS_SUCCESS);
    const Bytes bytes = streamBytes(*out);
    auto owned = std::make_unique<CountingStream>(memoryStreamWith(bytes));
    // Taken before the stream is moved into the reader, which owns it from then on. The pointer is
    // good only as long as the reader lives.
    CountingStream* counting = owned.get();
    std::unique_ptr<HVOX3PacketReader> reader(
        newPacketReader(desc.get(), infoOf(bytes), std::move(owned), true, true));
    HVOX3PacketStore store(desc.get(), HV_OX3_PACKET_MEMORY_FULL);
    ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
    // The count so far belongs to the index; subtracting it below leaves the reads of the fetches,
    // so that each phase is held to the budget by itself.
    const uint64_t indexReads = counting->reads;
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
    ASSERT_TRUE(cursor->init(*desc));
    // The walk uses order 1, the order the stream was written in, so the blocks are asked for
    // going forwards and one window can serve many of them.
    for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
      bool found = false;
      HVOX3PacketSlot asked = cursor->slot();
      // The cursor names one slot; band 0xFFFF and pass 255 widen the request to the whole block.
      asked.band = 0xFFFF;
      asked.pass = 255;
      ASSERT_EQ(store.fetch(asked, *reader, found, packets.data()), HV_STATUS_SUCCESS);
    }
    // Guards the comparison: with this many packets, a reader that reads once per packet would go
    // far over the budget.
    EXPECT_GT(table.packetCount, 10000u);
    // A few reads per 64 KiB of stream, not one per packet or block.
    const uint64_t budget = 4 + 3 * (bytes.size() / (64 * 1024));
    // The division drops the remainder: a stream of 200,000 bytes counts as 3 units of 64 KiB,
    // which allows 4 + 9 = 13 reads for the index and 13 more for the fetches.
    EXPECT_LE(indexReads, budget);
    EXPECT_LE(counting->reads - indexReads, budget);
  }
}

TEST(PacketReader, DetachedPacketsOwnTheirBytes) {
  std::mt19937 rng(6);
  auto desc = makePacketTestDesc(64, 64, 1, 1, 16, false, 5, 2);
  HVTestTableShape shape{1.0, 0.5, false, 20};
  const HVTestSlotTable table = makeRandomSlotTable(*desc, shape, rng);
  auto out = newTestMemoryStream();
  ASSERT_EQ(writeSlotTable(*desc, table, 5, 2, out.get(), nullptr, rng), HV_STATUS_SUCCESS);
  const Bytes bytes = streamBytes(*out);
  std::unique_ptr<HVOX3PacketReader> reader(
      newPacketReader(desc.get(), infoOf(bytes), memoryStreamWith(bytes), false, true));
  HVOX3PacketStore store(desc.get(), HV_OX3_PACKET_MEMORY_OLD);
  ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
  // Must come before the fetch into kept. Packets that only pointed into the reader's window could
  // lose their bytes when later fetches refill it.
  reader->setDetachedPackets(true);
  // Packets of the first block survive the fetch of every other block.
  std::vector<HVOX3Packet> kept(store.slotsPerBlock());
  bool found = false;
  ASSERT_EQ(store.fetch(HVOX3PacketSlot{0, 0xFFFF, 0, 255}, *reader, found, kept.data()),
            HV_STATUS_SUCCESS);
  ASSERT_TRUE(found);
  std::vector<HVOX3Packet> scratch(store.slotsPerBlock());
  // Goes over all blocks, the first one included, to make the windows move. The results land in
  // scratch, so kept is never written again.
  for (uint32_t s = 0; s < desc->subbandCount; ++s) {
    for (uint32_t b = 0; b < desc->blockCount(s); ++b) {
      ASSERT_EQ(store.fetch(HVOX3PacketSlot{b, 0xFFFF, uint8_t(s), 255}, *reader, found,
                            scratch.data()),
                HV_STATUS_SUCCESS);
    }
  }
  // The comparison waits until all the fetches are done, which is when borrowed bytes would show.
  // Slots the table leaves empty must be unloaded too.
  for (uint32_t i = 0; i < kept.size(); ++i) {
    const HVTestPacket& want = table.blocks[0][0][i];
    ASSERT_EQ(kept[i].isLoaded(), want.present);
    if (!want.present) continue;
    EXPECT_TRUE(kept[i].isOwned());
    // Stops the test on a wrong length, because the comparison below reads as many bytes from the
    // packet as the table holds.
    ASSERT_EQ(kept[i].length, want.bytes.size());
    EXPECT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), kept[i].data));
  }
}

// What a reader makes of a stream: the fill's status, then per fetch its
// status, whether the block was found and every slot's packet.
std::vector<uint64_t> readingOf(const HVOX3ImageDesc& desc, const Bytes& payload, uint32_t model,
                                bool scalar,
                                const std::vector<std::pair<uint8_t, uint32_t>>& blocks) {
  // Everything is flattened into one list of numbers, so two readings can be compared without
  // knowing their structure. A difference in one status or packet shifts or changes the list.
  std::vector<uint64_t> out;
  std::unique_ptr<HVOX3PacketReader> reader(newPacketReader(
      &desc, infoOf(payload), memoryStreamWith(payload), desc.optimizable, true));
  // All bits set stands for no reader at all, which keeps it apart from a fill that failed with a
  // status.
  if (reader == nullptr) return {~uint64_t{0}};
  // Has to precede the fill, which decodes header codes as well; set later, the index would still
  // come from the fast paths.
  reader->setScalarOnly(scalar);
  HVOX3PacketStore store(&desc, model);
  const HVStatus filled = store.fill(*reader);
  out.push_back(filled);
  if (filled != HV_STATUS_SUCCESS) return out;
  std::vector<HVOX3Packet> packets(store.slotsPerBlock());
  for (const auto& [subband, block] : blocks) {
    bool found = false;
    // A failing fetch is recorded and the loop goes on, so what it leaves in the packets, and how
    // the reader behaves afterwards, must match as well.
    out.push_back(store.fetch(HVOX3PacketSlot{block, 0xFFFF, subband, 255}, *reader, found,
                              packets.data()));
    out.push_back(found);
    for (const HVOX3Packet& p : packets) {
      out.push_back(p.flags);
      if (!p.isLoaded()) continue;
      // The key takes the low 16 bits and the length lies above it, so they cannot mix: length 2
      // with key 0xABCD gives 0x2ABCD.
      out.push_back(uint64_t{p.length} << 16 | p.key);
      // The address itself would differ between two readers, so only whether there is one is
      // recorded, followed by the bytes it leads to.
      out.push_back(p.data == nullptr ? 0 : 1);
      if (p.data != nullptr) out.insert(out.end(), p.data, p.data + p.length);
    }
  }
  return out;
}

// The word-at-a-time paths of the readers against the plain decoder, on
// valid streams and on streams with bytes changed anywhere, their header
// blocks most of all: the same statuses and the same packets.
TEST(PacketReader, FastPathsMatchThePlainDecoder) {
  std::mt19937 rng(71);
  struct Kind {
    uint32_t layout, order;
    bool optimizable, longPackets;
    uint16_t bands;
  };
  const Kind kKinds[] = {{2, 1, true, false, 3}, {2, 1, false, true, 1}, {2, 5, true, true, 2},
                         {3, 1, true, false, 1}, {0, 1, true, true, 3}};
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(testing::Message() << "layout " << k.layout << " order " << k.order);
    auto desc = makePacketTestDesc(96, 80, 2, k.bands, 8, k.optimizable, k.order, k.layout);
    HVTestTableShape shape{0.8, 0.4, false, 60, k.longPackets};
    const HVTestSlotTable table = makeRandomSlotTable(*desc, shape, rng);
    auto stream = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, k.order, k.layout, stream.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    const Bytes bytes = streamBytes(*stream);
    std::vector<std::pair<uint8_t, uint32_t>> inOrder;
    std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(k.order));
    ASSERT_TRUE(cursor->init(*desc));
    for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
      inOrder.emplace_back(cursor->slot().subband, cursor->slot().block);
    }
    // The same blocks in random order make the reader jump back and forth, where the ordered list
    // mostly lets it read on.
    std::vector<std::pair<uint8_t, uint32_t>> shuffled = inOrder;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<uint32_t> models = {HV_OX3_PACKET_MEMORY_FULL};
    // The partial model is tried only with layout 2, the one layout whose rows it can walk.
    if (k.layout == 2) models.push_back(HV_OX3_PACKET_MEMORY_PARTIAL);
    // Round 0 leaves the stream as written; the other 59 each start from a fresh copy, so changes
    // do not pile up.
    for (int round = 0; round < 60; ++round) {
      Bytes mutated = bytes;
      if (round > 0) {
        const size_t changes = 1 + rng() % 3;
        for (size_t c = 0; c < changes; ++c) {
          // Half of the changes in the last quarter, where the header codes
          // of the buffered layouts lie.
          const size_t from = rng() % 2 == 0 ? mutated.size() * 3 / 4 : 0;
          // For 1000 bytes, from is 750 or 0 and the position is drawn from there to the end. As
          // the draws from 0 also reach the last quarter one time in four, about five changes in
          // eight land there.
          const size_t at = from + rng() % (mutated.size() - from);
          // One change in four puts in a random byte, which may happen to equal the old one; the
          // others flip a single bit.
          mutated[at] = rng() % 4 == 0 ? static_cast<uint8_t>(rng())
                                       : static_cast<uint8_t>(mutated[at] ^ (1u << (rng() % 8)));
        }
      }
      for (uint32_t model : models) {
        for (const auto* blocks : {&inOrder, &shuffled}) {
          const std::vector<uint64_t> fast = readingOf(*desc, mutated, model, false, *blocks);
          const std::vector<uint64_t> plain = readingOf(*desc, mutated, model, true, *blocks);
          ASSERT_EQ(fast.size(), plain.size()) << "round " << round << " model " << model;
          // The sizes are checked first because this form of mismatch takes the length of fast for
          // both lists and would run past the end of a shorter plain.
          const auto diff = std::mismatch(fast.begin(), fast.end(), plain.begin());
          ASSERT_TRUE(diff.first == fast.end())
              << "round " << round << " model " << model << " at " << (diff.first - fast.begin());
          // The unchanged stream has to be accepted; otherwise two readers failing alike in every
          // round would pass as a match.
          if (round == 0) {
            ASSERT_EQ(fast[0], HV_STATUS_SUCCESS);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
