// Packet reads through a mapping of the file: the mapped window gives the
// file's own bytes at every offset and window size, blocks come back as the
// plain reads give them (whole and kept-only, packets straddling windows,
// files smaller than a window), cut files give the statuses the plain reads
// give, and a file that shrinks while it is mapped is a read error, not a
// crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ox3/packet_cursor.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_store.h"
#include "support/file_stream.h"
#include "tests/ox3/packet_testutil.h"

namespace Halvern {
namespace {

std::string scratchPath(const char* name) {
  return std::string(HV_TEST_BINARY_DIR) + "/packet_reader_mapped_" + name + ".bin";
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

std::unique_ptr<HVFile64Stream> openFile(const std::string& path) {
  auto file = std::make_unique<HVFile64Stream>();
  EXPECT_EQ(file->initialize(path.c_str(), "rb"), HV_STATUS_SUCCESS);
  return file;
}

bool samePacket(const HVOX3Packet& got, const HVTestPacket& want, bool optimizable) {
  if (got.isLoaded() != want.present) return false;
  if (!want.present) return true;
  return got.length == want.bytes.size() && got.isRaw() == want.raw &&
         got.hasKey() == optimizable && (!optimizable || got.key == want.key) &&
         (got.length == 0 ||
          (got.data != nullptr && std::equal(want.bytes.begin(), want.bytes.end(), got.data)));
}

// Requests at every offset of the first pages and across page ends, short
// and longer than the window, forwards and back: each sees the file's bytes.
TEST(PacketReaderMapped, WindowGivesTheFileBytesAtEveryOffsetAndWindowSize) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  const size_t size = 3 * static_cast<size_t>(page) + 777;
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7919u) >> 3);
  const std::string path = scratchPath("window");
  writeFile(path, bytes);
  auto file = openFile(path);
  ASSERT_EQ(file->open(), HV_STATUS_SUCCESS);
  const uint64_t windows[] = {1, 100, uint64_t(page) - 1, uint64_t(page), uint64_t(page) + 1,
                              2 * uint64_t(page) + 5, 1 << 20};
  const uint64_t counts[] = {1, 9, 300, uint64_t(page) + 3};
  for (const uint64_t window : windows) {
    SCOPED_TRACE(testing::Message() << "window " << window);
    HVOX3ReadWindow w;
    w.bind(file.get(), static_cast<int64_t>(size));
    w.useMapping(file.get(), window);
    ASSERT_TRUE(w.mapsFile());
    for (int64_t p = 0; p < static_cast<int64_t>(size); p += (p % 97 == 0 ? 1 : 13)) {
      for (const uint64_t count : counts) {
        const uint64_t n = std::min<uint64_t>(count, size - static_cast<uint64_t>(p));
        const uint8_t* got = nullptr;
        ASSERT_EQ(w.require(p, n, 64, 0, false, got), HV_STATUS_SUCCESS) << "at " << p;
        ASSERT_TRUE(std::equal(got, got + n, bytes.begin() + p)) << "at " << p << " count " << n;
        ASSERT_GE(w.heldFrom(p), n);
        ASSERT_EQ(w.at(p), got);
      }
    }
    // Back to the start, the very end, and an empty request at the end.
    const uint8_t* got = nullptr;
    ASSERT_EQ(w.require(0, 5, 64, 0, false, got), HV_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(got, got + 5, bytes.begin()));
    ASSERT_EQ(w.require(int64_t(size) - 1, 1, 64, 0, false, got), HV_STATUS_SUCCESS);
    EXPECT_EQ(*got, bytes.back());
    EXPECT_EQ(w.require(int64_t(size), 0, 64, 0, false, got), HV_STATUS_SUCCESS);
    // Past the limit, and before the start.
    EXPECT_EQ(w.require(int64_t(size) - 3, 4, 64, 0, false, got), HV_STATUS_OX3_READ_ERROR);
    EXPECT_EQ(w.require(-1, 1, 64, 0, false, got), HV_STATUS_OX3_READ_ERROR);
    EXPECT_EQ(w.health(), HV_STATUS_SUCCESS);
  }
  ASSERT_EQ(file->close(), HV_STATUS_SUCCESS);
  std::remove(path.c_str());
}

// A limit beyond the file's end (as a payload length may claim): the mapped
// window answers as the plain one does.
TEST(PacketReaderMapped, RequestsPastTheFileEndFailAsPlainReadsDo) {
  std::vector<uint8_t> bytes(5000, 0x5A);
  const std::string path = scratchPath("past_end");
  writeFile(path, bytes);
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "plain");
    auto file = openFile(path);
    ASSERT_EQ(file->open(), HV_STATUS_SUCCESS);
    HVOX3ReadWindow w;
    w.bind(file.get(), 8000);
    if (mapped) w.useMapping(file.get(), 4096);
    const uint8_t* got = nullptr;
    ASSERT_EQ(w.require(3000, 800, 600, 0, false, got), HV_STATUS_SUCCESS);
    EXPECT_EQ(w.require(4500, 1000, 600, 0, false, got), HV_STATUS_OX3_READ_ERROR);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(w.require(4500, 1000, 600, 0, true, got), HV_STATUS_FAILURE);
    ASSERT_EQ(w.require(4990, 10, 600, 0, false, got), HV_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(got, got + 10, bytes.begin()));
    ASSERT_EQ(file->close(), HV_STATUS_SUCCESS);
  }
  std::remove(path.c_str());
}

struct LayoutCase {
  uint32_t layout;
  uint32_t memoryModel;
  bool optimizable;
  bool detached;
};

const LayoutCase kLayoutCases[] = {
    {HV_OX3_PACKET_LAYOUT_BUFFERED, HV_OX3_PACKET_MEMORY_FULL, true, false},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, HV_OX3_PACKET_MEMORY_PARTIAL, true, false},
    {HV_OX3_PACKET_LAYOUT_BUFFERED, HV_OX3_PACKET_MEMORY_OLD, false, true},
    {HV_OX3_PACKET_LAYOUT_GROUPS, HV_OX3_PACKET_MEMORY_FULL, true, false},
    {HV_OX3_PACKET_LAYOUT_INLINE, HV_OX3_PACKET_MEMORY_FULL, true, false},
    {HV_OX3_PACKET_LAYOUT_INLINE, HV_OX3_PACKET_MEMORY_OLD, false, true},
};

// Every block of every layout read through windows of one page up to more
// than the file, whole and with kept passes: the packets are the table's.
TEST(PacketReaderMapped, BlocksComeBackAsWrittenThroughEveryWindowSize) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  std::mt19937 rng(61);
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " model " << c.memoryModel
                                    << " optimizable " << c.optimizable);
    auto desc = makePacketTestDesc(300, 200, 3, 3, 16, c.optimizable, 1, c.layout);
    ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
    // Dense blocks with long packets now and then: packets straddle
    // windows of a page.
    const HVTestSlotTable table =
        makeRandomSlotTable(*desc, HVTestTableShape{0.8, 0.7, false, 3000}, rng);
    auto memory = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, 1, c.layout, memory.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    const std::vector<uint8_t> bytes = streamBytes(*memory);
    ASSERT_GT(bytes.size(), 8 * size_t(page));
    const std::string path = scratchPath("blocks");
    writeFile(path, bytes);
    const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
    const uint64_t windows[] = {uint64_t(page), 3 * uint64_t(page), 64 * 1024,
                                HVOX3PacketReader::kDefaultMapWindowBytes};
    for (const uint64_t window : windows) {
      for (const bool keptOnly : {false, true}) {
        SCOPED_TRACE(testing::Message() << "window " << window << (keptOnly ? " kept" : " whole"));
        std::unique_ptr<HVOX3PacketReader> reader(
            newPacketReader(desc.get(), info, openFile(path), c.optimizable, false));
        ASSERT_NE(reader, nullptr);
        reader->setMapWindowBytes(window);
        reader->setDetachedPackets(c.detached);
        HVOX3PacketStore store(desc.get(), c.memoryModel);
        ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
        ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
        const uint32_t perBand = desc->packetsPerBlockBand;
        const bool bodiesApart = c.layout != HV_OX3_PACKET_LAYOUT_INLINE;
        std::vector<HVOX3Packet> packets(store.slotsPerBlock());
        std::vector<int16_t> kept(desc->bandCount);
        std::uniform_int_distribution<int> pass(-1, int(perBand) - 1);
        std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
        ASSERT_TRUE(cursor->init(*desc));
        for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
          const uint8_t s = cursor->slot().subband;
          const uint32_t b = cursor->slot().block;
          for (int16_t& k : kept) k = static_cast<int16_t>(pass(rng));
          if (keptOnly) reader->setKeptPasses(kept.data());
          bool found = false;
          const HVStatus st =
              store.fetch(HVOX3PacketSlot{b, 0xFFFF, s, 255}, *reader, found, packets.data());
          reader->setKeptPasses(nullptr);
          ASSERT_EQ(st, HV_STATUS_SUCCESS) << "subband " << int(s) << " block " << b;
          ASSERT_EQ(found, table.blockHasPackets(s, b));
          const auto& want = table.blocks[s][b];
          for (size_t i = 0; i < want.size(); ++i) {
            const bool inKept = int(i % perBand) <= kept[i / perBand];
            if (!keptOnly || inKept || !bodiesApart) {
              ASSERT_TRUE(samePacket(packets[i], want[i], c.optimizable))
                  << "subband " << int(s) << " block " << b << " slot " << i;
            } else {
              ASSERT_FALSE(packets[i].isLoaded()) << "block " << b << " slot " << i;
            }
          }
        }
        for (HVOX3Packet& p : packets) p.clear();
        ASSERT_EQ(reader->end(), HV_STATUS_SUCCESS);
      }
    }
    std::remove(path.c_str());
  }
}

// Indexing and then reading every block of a file: the first failing
// status, or success.
HVStatus readWholeFile(const HVOX3ImageDesc& desc, const HVOX3PacketStreamInfo& info,
                       const std::string& path, uint32_t memoryModel, uint64_t window) {
  std::unique_ptr<HVOX3PacketReader> reader(
      newPacketReader(&desc, info, openFile(path), true, false));
  if (reader == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  reader->setMapWindowBytes(window);
  HVOX3PacketStore store(&desc, memoryModel);
  HV_RETURN_IF_ERROR(store.fill(*reader));
  HV_RETURN_IF_ERROR(reader->begin());
  std::vector<HVOX3Packet> packets(store.slotsPerBlock());
  std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
  if (!cursor->init(desc)) return HV_STATUS_OX3_BAD_ARGUMENT;
  for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
    bool found = false;
    const HVOX3PacketSlot slot{cursor->slot().block, 0xFFFF, cursor->slot().subband, 255};
    const HVStatus st = store.fetch(slot, *reader, found, packets.data());
    if (st != HV_STATUS_SUCCESS) {
      (void)reader->end();  // the read's status is the one returned
      return st;
    }
  }
  for (HVOX3Packet& p : packets) p.clear();
  return reader->end();
}

// A file cut at many lengths, empty among them, and the limit claimed by
// the payload left as it was: the mapped reads fail where, and with the
// status that, the plain reads do.
TEST(PacketReaderMapped, CutFilesGiveThePlainReadsStatuses) {
  std::mt19937 rng(62);
  for (const uint32_t layout : {HV_OX3_PACKET_LAYOUT_INLINE, HV_OX3_PACKET_LAYOUT_BUFFERED,
                                HV_OX3_PACKET_LAYOUT_GROUPS}) {
    SCOPED_TRACE(testing::Message() << "layout " << layout);
    auto desc = makePacketTestDesc(64, 48, 2, 2, 16, true, 1, layout);
    ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
    const HVTestSlotTable table =
        makeRandomSlotTable(*desc, HVTestTableShape{0.9, 0.6, false, 300}, rng);
    auto memory = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, 1, layout, memory.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    const std::vector<uint8_t> bytes = streamBytes(*memory);
    const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
    const std::string path = scratchPath("cut");
    int failures = 0;
    const size_t step = std::max<size_t>(1, bytes.size() / 400);
    for (size_t cut = 0; cut <= bytes.size(); cut += (cut < 64 || cut + 64 > bytes.size()) ? 1 : step) {
      writeFile(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + int64_t(cut)));
      const HVStatus plain = readWholeFile(*desc, info, path, HV_OX3_PACKET_MEMORY_FULL, 0);
      for (const uint64_t window : {uint64_t{4096}, HVOX3PacketReader::kDefaultMapWindowBytes}) {
        ASSERT_EQ(readWholeFile(*desc, info, path, HV_OX3_PACKET_MEMORY_FULL, window), plain)
            << "cut at " << cut << " window " << window;
      }
      if (plain != HV_STATUS_SUCCESS) ++failures;
      if (cut == bytes.size()) {
        EXPECT_EQ(plain, HV_STATUS_SUCCESS);
      }
    }
    EXPECT_GT(failures, 0);
    std::remove(path.c_str());
  }
}

// The file shrinks while the reader has it mapped (as another program could
// cut it): the walk ends with a read error, and the process goes on.
TEST(PacketReaderMapped, FileShrinkingWhileMappedIsAReadError) {
  std::mt19937 rng(63);
  for (const uint32_t layout : {HV_OX3_PACKET_LAYOUT_INLINE, HV_OX3_PACKET_LAYOUT_BUFFERED}) {
    SCOPED_TRACE(testing::Message() << "layout " << layout);
    auto desc = makePacketTestDesc(300, 200, 3, 3, 16, true, 1, layout);
    ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
    const HVTestSlotTable table =
        makeRandomSlotTable(*desc, HVTestTableShape{1.0, 0.8, false, 2000}, rng);
    auto memory = newTestMemoryStream();
    ASSERT_EQ(writeSlotTable(*desc, table, 1, layout, memory.get(), nullptr, rng),
              HV_STATUS_SUCCESS);
    const std::vector<uint8_t> bytes = streamBytes(*memory);
    const HVOX3PacketStreamInfo info = packetInfoFor(bytes, 0, int64_t(bytes.size()));
    const std::string path = scratchPath("shrink");
    writeFile(path, bytes);
    std::unique_ptr<HVOX3PacketReader> reader(
        newPacketReader(desc.get(), info, openFile(path), true, false));
    ASSERT_NE(reader, nullptr);
    HVOX3PacketStore store(desc.get(), HV_OX3_PACKET_MEMORY_FULL);
    ASSERT_EQ(store.fill(*reader), HV_STATUS_SUCCESS);
    ASSERT_EQ(reader->begin(), HV_STATUS_SUCCESS);
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
    ASSERT_TRUE(cursor->init(*desc));
    HVStatus st = HV_STATUS_SUCCESS;
    uint64_t sum = 0;
    bool cut = false;
    for (cursor->reset(); !cursor->atEnd() && st == HV_STATUS_SUCCESS; cursor->advance(1)) {
      bool found = false;
      const HVOX3PacketSlot slot{cursor->slot().block, 0xFFFF, cursor->slot().subband, 255};
      st = store.fetch(slot, *reader, found, packets.data());
      // Every byte handed out is touched, as a writer copying it would.
      for (const HVOX3Packet& p : packets) {
        for (uint32_t i = 0; i < (p.isLoaded() ? p.length : 0); ++i) sum += p.data[i];
      }
      if (!cut) {
        ASSERT_EQ(st, HV_STATUS_SUCCESS);
        ASSERT_EQ(truncate(path.c_str(), 100), 0);
        cut = true;
      }
    }
    const HVStatus ended = reader->end();
    EXPECT_TRUE(st == HV_STATUS_OX3_READ_ERROR || ended == HV_STATUS_OX3_READ_ERROR)
        << "walk " << st << " end " << ended << " (sum " << sum << ")";
    for (HVOX3Packet& p : packets) p.clear();
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace Halvern
