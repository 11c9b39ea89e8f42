// The shared packet types of the OX3 packet layer: the in-memory packet, the
// address of a packet slot, the position of a stored packet, the abstract
// packet sink, and the write task that runs a packet writer inside an item
// payload.
//
// A code block has, per band, a fixed number of packet slots (one per bit
// plane); a slot holds one packet, the bytes of one coding pass, or nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "ox3/item_tree.h"
#include "support/status.h"

namespace Halvern {

// Flag bits of HVOX3Packet::flags.
constexpr uint8_t HV_OX3_PACKET_RAW = 0x02;          // raw decisions, not an MQ code word
constexpr uint8_t HV_OX3_PACKET_OWNED = 0x04;        // the packet frees `data`
constexpr uint8_t HV_OX3_PACKET_LOADED = 0x40;       // the packet holds its bytes
constexpr uint8_t HV_OX3_PACKET_KEY_PRESENT = 0x80;  // the key was read from a stream

// First-byte flags of a header code (packet header or empty-run code).
constexpr uint8_t HV_OX3_CODE_PACKET = 0x80;
constexpr uint8_t HV_OX3_CODE_RAW = 0x40;
// The longest header code and the largest value it holds (54 bits).
constexpr unsigned HV_OX3_MAX_CODE_BYTES = 8;
constexpr uint64_t HV_OX3_MAX_CODE_VALUE = (uint64_t{1} << 54) - 1;

// One coding pass of one band of one code block.
//
// Owned data is allocated with HVOX3Packet::allocateData (new[] without
// throwing), handed over with adoptData (or released into `data` with the
// owned flag) and freed with HVOX3Packet::freeData; a packet frees its data
// when it is owned. Packets are not copyable (a copy would free the bytes twice):
// use shallowCopyFrom for a non-owning copy, or move.
struct HVOX3Packet {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint16_t key = 0;
  uint8_t flags = 0;

  HVOX3Packet() = default;
  ~HVOX3Packet() { releaseData(); }
  HVOX3Packet(const HVOX3Packet&) = delete;
  HVOX3Packet& operator=(const HVOX3Packet&) = delete;
  // Moves inline: the fetch moves every packet of a block.
  HVOX3Packet(HVOX3Packet&& other) noexcept
      : data(other.data), length(other.length), key(other.key), flags(other.flags) {
    other.data = nullptr;
    other.flags = static_cast<uint8_t>(other.flags & ~(HV_OX3_PACKET_OWNED | HV_OX3_PACKET_LOADED));
  }
  HVOX3Packet& operator=(HVOX3Packet&& other) noexcept {
    if (this == &other) return *this;
    releaseData();
    data = other.data;
    length = other.length;
    key = other.key;
    flags = other.flags;
    other.data = nullptr;
    other.flags = static_cast<uint8_t>(other.flags & ~(HV_OX3_PACKET_OWNED | HV_OX3_PACKET_LOADED));
    return *this;
  }

  bool isLoaded() const { return (flags & HV_OX3_PACKET_LOADED) != 0; }
  bool isOwned() const { return (flags & HV_OX3_PACKET_OWNED) != 0; }
  bool isRaw() const { return (flags & HV_OX3_PACKET_RAW) != 0; }
  bool hasKey() const { return (flags & HV_OX3_PACKET_KEY_PRESENT) != 0; }

  // Frees owned data and clears `data`; the flags stay. Owned bytes are
  // freed whether or not the loaded flag is still set, so that a packet whose
  // loaded flag was cleared by hand does not leak them.
  void releaseData() {
    if (isOwned() && data != nullptr) freeData(data);
    data = nullptr;
  }
  // releaseData, then clears the loaded and key-present flags: the slot is
  // empty again. Length and key are left as they are.
  void clear() {
    releaseData();
    flags = static_cast<uint8_t>(flags & ~(HV_OX3_PACKET_LOADED | HV_OX3_PACKET_KEY_PRESENT));
  }
  // Gives the packet `bytes` (allocated with allocateData) as its owned, loaded
  // data of `count` bytes; previous data is released first.
  void adoptData(std::unique_ptr<uint8_t[]> bytes, uint32_t count);
  // Makes this packet a non-owning view of `other`: data, length, key and
  // flags without the owned bit. Previous owned data is released first.
  void shallowCopyFrom(const HVOX3Packet& other);

  // Storage for owned packet data; null when the allocation fails. A count of
  // 0 gives null.
  static std::unique_ptr<uint8_t[]> allocateData(uint32_t count);
  static void freeData(uint8_t* bytes);
};

// clear() on every packet of the array, with one predictable test per packet
// for owned bytes.
inline void clearPackets(HVOX3Packet* packets, uint32_t count) {
  constexpr uint8_t kKeep = static_cast<uint8_t>(~(HV_OX3_PACKET_LOADED | HV_OX3_PACKET_KEY_PRESENT));
  uint32_t k = 0;
  // Four at a time while none of the four owns its bytes.
  for (; k + 4 <= count; k += 4) {
    HVOX3Packet* const q = packets + k;
    if (((q[0].flags | q[1].flags | q[2].flags | q[3].flags) & HV_OX3_PACKET_OWNED) != 0) break;
    for (uint32_t m = 0; m < 4; ++m) {
      q[m].data = nullptr;
      q[m].flags = static_cast<uint8_t>(q[m].flags & kKeep);
    }
  }
  for (; k < count; ++k) {
    HVOX3Packet& packet = packets[k];
    const uint8_t flags = packet.flags;
    if ((flags & HV_OX3_PACKET_OWNED) != 0) [[unlikely]] {
      packet.clear();
      continue;
    }
    packet.data = nullptr;
    packet.flags = static_cast<uint8_t>(flags & kKeep);
  }
}

// The address of one packet slot: the block index within its subband (row x
// blocks across + column), the band, the subband code and the pass (the bit
// plane). A plain value.
struct HVOX3PacketSlot {
  static constexpr uint32_t kEndBlock = 0xFFFFFFFFu;
  static constexpr uint16_t kEndBand = 0xFFFF;
  static constexpr uint8_t kEndSubband = 255;
  static constexpr uint8_t kEndPass = 255;

  uint32_t block = 0;
  uint16_t band = 0;
  uint8_t subband = 0;
  uint8_t pass = 0;

  // The end sentinel {0xFFFFFFFF, 0xFFFF, 255, 255}.
  static constexpr HVOX3PacketSlot endSlot() {
    return HVOX3PacketSlot{kEndBlock, kEndBand, kEndSubband, kEndPass};
  }
  // A slot any of whose fields equals its sentinel value is at the end.
  constexpr bool atEnd() const {
    return block == kEndBlock || band == kEndBand || subband == kEndSubband ||
           pass == kEndPass;
  }
  friend constexpr bool operator==(const HVOX3PacketSlot&, const HVOX3PacketSlot&) = default;
};

// Where one stored packet lies in its stream: its key and data begin at the
// body position, its header code at the header position.
struct HVOX3PacketIndexEntry {
  int64_t bodyPosition = 0;
  int64_t headerPosition = 0;
};

// The receiver of the packets of one image, in slot order. The stream
// writers (ox3/packet_writer.h) and the rate controllers' array sinks
// implement it.
class HVOX3PacketSink {
 public:
  virtual ~HVOX3PacketSink() = default;

  HV_MUST_USE virtual HVStatus start() = 0;
  // The slot address is the caller's address of the pass; sinks do not read it.
  HV_MUST_USE virtual HVStatus writePacket(const HVOX3PacketSlot* slot, const HVOX3Packet& packet) = 0;
  HV_MUST_USE virtual HVStatus addEmptyPacket() = 0;
  HV_MUST_USE virtual HVStatus addEmptyPackets(uint64_t n) = 0;
  HV_MUST_USE virtual HVStatus finish() = 0;

  // Copies the four stream fields of another sink (the array sinks mirror the
  // real writer's).
  void copySinkFields(const HVOX3PacketSink& other) {
    packetOrder = other.packetOrder;
    packetLayout = other.packetLayout;
    flagA = other.flagA;
    flagB = other.flagB;
  }

  // The block order of the stream: 1 (interleaved block rows) or 5 (subband
  // by subband). Written as one byte.
  uint32_t packetOrder = 0;
  // 0, 2 or 3. Written as one byte.
  uint32_t packetLayout = 0;
  // The flag bytes of the type-4 item key.
  uint8_t flagA = 0;
  uint8_t flagB = 1;
};

// Runs a packet writer inside an item payload: the writer's start, then
// step with the payload's stream, then the writer's finish; the first non-zero
// status ends it. The rate controller's task supplies step.
class HVOX3PacketWriteTask : public HVOX3PayloadWriter {
 public:
  // `writer` is borrowed.
  explicit HVOX3PacketWriteTask(HVOX3PacketSink* writer) : writer_(writer) {}
  ~HVOX3PacketWriteTask() override = default;

  HV_MUST_USE HVStatus write(HVStream& output) override;
  HV_MUST_USE virtual HVStatus step(HVStream& output) = 0;

 protected:
  HVOX3PacketSink* writer() const { return writer_; }

 private:
  HVOX3PacketSink* writer_;  // borrowed
};

}  // namespace Halvern
