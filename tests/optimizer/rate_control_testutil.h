// Test support for the rate controllers: small descriptions, an in-memory
// packet source, a sink that counts the bytes a packet writer would write,
// random packet tables and a brute-force byte count of a selection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "optimizer/block_feeder.h"
#include "optimizer/rate_controller.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_cursor.h"
#include "ox3/packet_source.h"

namespace Halvern {
namespace rctest {

inline HVOX3ImageDesc makeDesc(uint32_t width, uint32_t height, uint8_t levels, uint16_t bands,
                               uint16_t blockSize, bool optimizable = true) {
  return HVOX3ImageDesc(1, width, height, levels, bands, HV_OX3_PACKETS_PER_BLOCK_BAND, blockSize,
                        HV_OX3_DATATYPE_UINT16, 0, 65535, HV_OX3_COLOURSPACE_MULTIBAND, 0,
                        HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, optimizable, 1, 2);
}

// The key of a distortion value: the upper half of its float pattern.
inline uint16_t keyOf(float d) {
  uint32_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

struct TestPacket {
  bool present = false;
  bool raw = false;
  uint16_t key = 0;
  std::vector<uint8_t> bytes;
};

// Packets of every block: blocks[subband][block][band * 32 + pass].
struct PacketTable {
  std::vector<std::vector<std::vector<TestPacket>>> blocks;
};

struct TableShape {
  double blockDensity = 0.8;  // blocks with packets
  double bandDensity = 0.8;   // bands with packets in such a block
  double gapChance = 0.1;     // a pass inside the coded range left out
  double negativeChance = 0.1;
  uint32_t maxLength = 40;
  bool longPackets = true;  // now and then 100..400 bytes
  // Bands whose coded range starts at pass 0 (the codec never codes plane 0;
  // a damaged file may hold a packet there).
  double passZeroChance = 0.05;
};

inline PacketTable makeRandomTable(const HVOX3ImageDesc& desc, const TableShape& shape,
                                   std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  PacketTable table;
  table.blocks.resize(desc.subbandCount);
  const uint32_t passes = desc.packetsPerBlockBand;
  for (uint32_t s = 0; s < desc.subbandCount; ++s) {
    table.blocks[s].resize(desc.blockCount(s));
    for (auto& block : table.blocks[s]) {
      block.resize(size_t{desc.bandCount} * passes);
      if (u(rng) >= shape.blockDensity) continue;
      for (uint32_t b = 0; b < desc.bandCount; ++b) {
        if (u(rng) >= shape.bandDensity) continue;
        const uint32_t first = u(rng) < shape.passZeroChance ? 0 : 1 + rng() % 30;
        const uint32_t last = first + rng() % (passes - first);
        double d = std::ldexp(1.0, 20 + static_cast<int>(rng() % 10));
        for (uint32_t p = first; p <= last; ++p) {
          d *= 0.25 + 0.2 * u(rng);
          if (p != first && u(rng) < shape.gapChance) continue;
          TestPacket& t = block[b * passes + p];
          t.present = true;
          t.raw = (rng() & 7) == 0;
          float v = static_cast<float>(d * (0.5 + u(rng)));
          if (u(rng) < shape.negativeChance) v = -v * 0.1f;
          t.key = keyOf(v);
          uint32_t length = rng() % (shape.maxLength + 1);
          if (shape.longPackets && (rng() % 23) == 0) length = 100 + rng() % 300;
          t.bytes.resize(length);
          for (auto& byte : t.bytes) byte = static_cast<uint8_t>(rng());
        }
      }
    }
  }
  return table;
}

// Serves a PacketTable. Packets point into a buffer of the source's own that
// is replaced at every fetch (as a reader's storage is), unless `owned`, when
// each packet owns a copy of its bytes.
class TestSource final : public HVOX3PacketSource {
 public:
  TestSource(const HVOX3ImageDesc* desc, const PacketTable* table, bool owned = false)
      : HVOX3PacketSource(nullptr, desc), table_(table), owned_(owned) {}

  bool hasPacketsInRange(uint8_t, uint32_t, uint32_t) override { return true; }

  uint64_t fetches = 0;
  HVStatus failWith = HV_STATUS_SUCCESS;
  uint64_t failAfter = UINT64_MAX;  // fetches that succeed before failWith
  // Added to every length from the given fetch on (a source that changes).
  uint64_t growFrom = UINT64_MAX;

 protected:
  HV_MUST_USE HVStatus fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) override {
    clearPackets(packets);
    if (fetches >= failAfter) return failWith;
    const bool grow = fetches >= growFrom;
    ++fetches;
    if (subband >= table_->blocks.size() || block >= table_->blocks[subband].size()) {
      return HV_STATUS_OX3_BAD_ARGUMENT;
    }
    const auto& slots = table_->blocks[subband][block];
    size_t total = 0;
    for (const auto& t : slots) total += t.bytes.size() + (grow ? 1 : 0);
    buffer_.reset(new uint8_t[total + 1]);
    size_t at = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      const TestPacket& t = slots[i];
      if (!t.present) continue;
      HVOX3Packet& p = packets[i];
      const uint32_t length = static_cast<uint32_t>(t.bytes.size() + (grow ? 1 : 0));
      p.key = t.key;
      p.length = length;
      uint8_t flags = HV_OX3_PACKET_LOADED | HV_OX3_PACKET_KEY_PRESENT;
      if (t.raw) flags |= HV_OX3_PACKET_RAW;
      if (owned_) {
        p.flags = flags;
        if (length > 0) {
          std::unique_ptr<uint8_t[]> copy = HVOX3Packet::allocateData(length);
          std::memset(copy.get(), 0, length);
          std::memcpy(copy.get(), t.bytes.data(), t.bytes.size());
          p.adoptData(std::move(copy), length);
        }
      } else {
        std::memset(buffer_.get() + at, 0, length);
        if (!t.bytes.empty()) std::memcpy(buffer_.get() + at, t.bytes.data(), t.bytes.size());
        p.data = length > 0 ? buffer_.get() + at : nullptr;
        p.flags = flags;
        at += length;
      }
    }
    return HV_STATUS_SUCCESS;
  }

 private:
  const PacketTable* table_;
  bool owned_;
  std::unique_ptr<uint8_t[]> buffer_;
};

// One written packet or run, in order.
struct SinkEvent {
  uint64_t slot = 0;  // slot index in stream order
  uint16_t key = 0;
  bool raw = false;
  std::vector<uint8_t> bytes;
};

// Counts what a packet writer would write: per packet its header code, its
// key (when optimizable) and data; per run of empty slots its run code.
class CountingSink final : public HVOX3PacketSink {
 public:
  explicit CountingSink(bool optimizable) : optimizable_(optimizable) {}

  HV_MUST_USE HVStatus start() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus writePacket(const HVOX3PacketSlot*, const HVOX3Packet& packet) override {
    if (writesBeforeFailure == 0) return HV_STATUS_OX3_WRITE_ERROR;
    --writesBeforeFailure;
    flushRun();
    bytes_ += headerLength(packet.length) + (optimizable_ ? 2 : 0) + packet.length;
    SinkEvent e;
    e.slot = slots_;
    e.key = packet.key;
    e.raw = packet.isRaw();
    if (packet.length > 0 && packet.data != nullptr) {
      e.bytes.assign(packet.data, packet.data + packet.length);
    } else {
      e.bytes.resize(packet.length);
    }
    events.push_back(std::move(e));
    ++slots_;
    ++packets;
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus addEmptyPacket() override { return addEmptyPackets(1); }
  HV_MUST_USE HVStatus addEmptyPackets(uint64_t n) override {
    pending_ += n;
    slots_ += n;
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus finish() override {
    flushRun();
    return HV_STATUS_SUCCESS;
  }

  // Bytes so far, the pending run included.
  int64_t totalBytes() const {
    return bytes_ + (pending_ != 0 ? headerLength(pending_) : 0);
  }
  uint64_t slots() const { return slots_; }

  std::vector<SinkEvent> events;
  uint64_t packets = 0;
  uint64_t writesBeforeFailure = UINT64_MAX;

 private:
  void flushRun() {
    if (pending_ != 0) bytes_ += headerLength(pending_);
    pending_ = 0;
  }
  bool optimizable_;
  int64_t bytes_ = 0;
  uint64_t pending_ = 0;
  uint64_t slots_ = 0;
};

// The blocks of the description in the order of packet order 1.
inline std::vector<HVOX3PacketSlot> streamBlocks(const HVOX3ImageDesc& desc) {
  std::vector<HVOX3PacketSlot> out;
  std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(HV_OX3_PACKET_ORDER_INTERLEAVED));
  if (!cursor->init(desc)) return out;
  for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
    HVOX3PacketSlot s = cursor->slot();
    s.band = 0;
    s.pass = 0;
    out.push_back(s);
  }
  return out;
}

// What selection sees of one record: per pass, whether it has a key and its
// written bytes.
struct RecordView {
  bool exists = false;
  uint32_t keyed = 0;  // mask
  int64_t passBytes[32] = {};
};

// Exact stream bytes when record i keeps its keyed passes up to trunc[i].
inline int64_t selectionBytes(const std::vector<RecordView>& views,
                              const std::vector<int32_t>& trunc, uint32_t passes) {
  int64_t bytes = 0;
  uint64_t run = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    for (uint32_t p = 0; p < passes; ++p) {
      const bool kept = views[i].exists && static_cast<int32_t>(p) <= trunc[i] &&
                        (views[i].keyed & (1u << p)) != 0;
      if (!kept) {
        ++run;
        continue;
      }
      if (run != 0) bytes += headerLength(run);
      run = 0;
      bytes += views[i].passBytes[p];
    }
  }
  if (run != 0) bytes += headerLength(run);
  return bytes;
}

}  // namespace rctest
}  // namespace Halvern
