// The per-image index of the packets of a stored packet stream, and the
// caches it keeps in each memory model.
//
// Once, fill has a packet reader scan the whole stream and keeps, per code
// block, where the block's first packet lies; afterwards fetch reads the
// packets of any block on demand, in any order. What is kept depends on the
// memory model:
//   1 "old" and 2 "full": one entry per code block that has packets (from
//     pools of 512 or 1024 entries), and 4-byte entry indexes in pages of
//     4096 blocks, a page made only where a block has packets;
//   3 "partial": one record per subband block row with packets (its first
//     packet and a bitmap of the row's blocks that have packets); other
//     blocks of the row are found by walking the row's header codes, which
//     only the layout-2 reader can do.
// The memory grows with the blocks (models 1 and 2) or block rows (model 3)
// that have packets, never with the packet data.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_reader.h"
#include "support/status.h"

namespace Halvern {

// The memory models of the store.
constexpr uint32_t HV_OX3_PACKET_MEMORY_OLD = 1;
constexpr uint32_t HV_OX3_PACKET_MEMORY_FULL = 2;
constexpr uint32_t HV_OX3_PACKET_MEMORY_PARTIAL = 3;

// The abstract cache of first-packet positions.
class HVOX3PacketCache {
 public:
  explicit HVOX3PacketCache(const HVOX3ImageDesc* desc) : desc_(desc) {}
  virtual ~HVOX3PacketCache() = default;
  HVOX3PacketCache(const HVOX3PacketCache&) = delete;
  HVOX3PacketCache& operator=(const HVOX3PacketCache&) = delete;

  // Notes the first packet of a block (a block noted again keeps its first
  // entry).
  HV_MUST_USE virtual HVStatus add(const HVOX3PacketSlot& slot, const HVOX3PacketIndexEntry& entry) = 0;
  // Where the asked block's packets begin, when it has any at or before the
  // asked (band, pass); `reader` is used by the partial cache to walk.
  HV_MUST_USE virtual HVStatus lookup(const HVOX3PacketSlot& asked, HVOX3PacketReader* reader, bool& found,
                          HVOX3PacketSlot& first, int64_t& bodyPosition,
                          int64_t& headerPosition) = 0;
  virtual uint32_t bytesHeld() const = 0;

  // lookup with the positions discarded.
  HV_MUST_USE HVStatus contains(const HVOX3PacketSlot& asked, HVOX3PacketReader* reader, bool& found);

 protected:
  const HVOX3ImageDesc* desc_;  // borrowed
};

// Models 1 and 2: an entry per block with packets.
class HVOX3IndexedPacketCache : public HVOX3PacketCache {
 public:
  HV_MUST_USE HVStatus add(const HVOX3PacketSlot& slot, const HVOX3PacketIndexEntry& entry) override;
  HV_MUST_USE HVStatus lookup(const HVOX3PacketSlot& asked, HVOX3PacketReader* reader, bool& found,
                  HVOX3PacketSlot& first, int64_t& bodyPosition,
                  int64_t& headerPosition) override;

  uint32_t entryCount() const { return entryCount_; }
  // Bytes of the entry-index pages (4 per block of a page).
  uint64_t tableBytes() const { return tableBytes_; }
  // Bytes of the entry chunks.
  uint64_t poolBytes() const { return uint64_t{chunks_.size()} * chunkEntries_ * sizeof(Entry); }

 protected:
  // `blockCounts` (borrowed) holds blocks down x blocks across per subband.
  HVOX3IndexedPacketCache(const HVOX3ImageDesc* desc, const uint32_t* blockCounts,
                          uint32_t chunkEntries);

  struct Entry {
    int64_t bodyPosition = 0;
    int64_t headerPosition = 0;
    uint16_t band = 0;
    uint8_t pass = 0;
  };
  Entry& entryAt(uint32_t index) {
    return chunks_[index / chunkEntries_][index % chunkEntries_];
  }
  // Room for one more entry; the model's growth of its chunk table.
  virtual void reserveChunkTable() {}

  const uint32_t* blockCounts_;  // borrowed from the store
  uint32_t subbandCount_;
  uint32_t chunkEntries_;
  // Per subband: null until its first entry, then one pointer per page of
  // kPageBlocks blocks; a page, made at its first entry, holds one entry
  // index + 1 per block (0 = nothing noted). So the tables grow with the
  // blocks that have packets, not with the blocks of the description.
  static constexpr uint32_t kPageBlocks = 4096;
  using Page = std::unique_ptr<uint32_t[]>;
  std::vector<std::unique_ptr<Page[]>> tables_;
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  uint32_t entryCount_ = 0;
  uint64_t tableBytes_ = 0;
};

// Model 1: chunks of 512 entries in a chunk table of 100 slots at first,
// doubled when full.
class HVOX3OldPacketCache : public HVOX3IndexedPacketCache {
 public:
  HVOX3OldPacketCache(const HVOX3ImageDesc* desc, const uint32_t* blockCounts);
  uint32_t bytesHeld() const override { return 0; }

 protected:
  void reserveChunkTable() override;

 private:
  float growth_ = 2.0f;
};

// Model 2: a list of chunks of 1024 entries.
class HVOX3FullPacketCache : public HVOX3IndexedPacketCache {
 public:
  HVOX3FullPacketCache(const HVOX3ImageDesc* desc, const uint32_t* blockCounts);
  uint32_t bytesHeld() const override;
};

// The first noted packet of one subband block row, and the row's blocks
// that have packets.
struct HVOX3PacketRowRecord {
  int64_t bodyPosition = 0;
  int64_t headerPosition = 0;
  uint16_t column = 0;
  uint16_t band = 0;
  uint8_t pass = 0;
  uint32_t blocksAcross = 0;
  std::unique_ptr<uint8_t[]> bitmap;  // (blocksAcross + 7) / 8 bytes

  bool hasColumn(uint32_t c) const { return (bitmap[c >> 3] >> (c & 7)) & 1; }
};

// The row records of one subband.
struct HVOX3PacketRowTable {
  uint8_t subband = 0;
  uint16_t rows = 0;
  std::vector<std::unique_ptr<HVOX3PacketRowRecord>> records;  // one per block row
};

// Model 3.
class HVOX3PartialPacketCache : public HVOX3PacketCache {
 public:
  explicit HVOX3PartialPacketCache(const HVOX3ImageDesc* desc);
  HV_MUST_USE HVStatus add(const HVOX3PacketSlot& slot, const HVOX3PacketIndexEntry& entry) override;
  HV_MUST_USE HVStatus lookup(const HVOX3PacketSlot& asked, HVOX3PacketReader* reader, bool& found,
                  HVOX3PacketSlot& first, int64_t& bodyPosition,
                  int64_t& headerPosition) override;
  uint32_t bytesHeld() const override { return 0; }

  uint32_t rowRecordCount() const { return recordCount_; }

 private:
  std::vector<std::unique_ptr<HVOX3PacketRowTable>> tables_;  // per subband
  uint32_t recordCount_ = 0;
};

class HVOX3PacketStoreBase {
 public:
  explicit HVOX3PacketStoreBase(const HVOX3ImageDesc* desc) : desc_(desc) {}
  virtual ~HVOX3PacketStoreBase() = default;
  const HVOX3ImageDesc* desc() const { return desc_; }

 protected:
  const HVOX3ImageDesc* desc_;  // borrowed
};

class HVOX3PacketStore : public HVOX3PacketStoreBase {
 public:
  // `desc` is borrowed and must outlive the store.
  HVOX3PacketStore(const HVOX3ImageDesc* desc, uint32_t memoryModel);
  ~HVOX3PacketStore() override;

  // Makes the cache of the memory model (HV_STATUS_OX3_STATUS_INVALID for a
  // model other than 1, 2 and 3, before anything is read), then the reader's
  // begin, readIndex and end. A second fill starts over with an empty cache.
  // Unless the reader keeps its stream open, the stream is closed afterwards:
  // fetches need the reader's begin again.
  HV_MUST_USE HVStatus fill(HVOX3PacketReader& reader);
  // Called by readIndex for every packet in stream order; the cache sees
  // the first packet of every block.
  HV_MUST_USE HVStatus notePacket(const HVOX3PacketSlot& slot, const HVOX3PacketIndexEntry& entry) {
    if (noted_ && slot.block == lastNoted_.block && slot.subband == lastNoted_.subband) {
      return HV_STATUS_SUCCESS;
    }
    noted_ = true;
    lastNoted_ = slot;
    return cache_->add(slot, entry);
  }
  // Clears the block's packets (bands x packets per block and band records),
  // then reads them through the reader when the block has packets at or
  // before the asked (band, pass). Band 0xFFFF and pass 255 ask for the
  // whole block. found false, status 0: the block has none.
  HV_MUST_USE HVStatus fetch(const HVOX3PacketSlot& asked, HVOX3PacketReader& reader, bool& found,
                 HVOX3Packet* packets);
  // Whether the block has packets at or before the asked (band, pass).
  HV_MUST_USE HVStatus hasPackets(const HVOX3PacketSlot& asked, HVOX3PacketReader& reader, bool& found);

  uint32_t memoryModel() const { return memoryModel_; }
  HVOX3PacketCache* cache() const { return cache_.get(); }
  uint32_t slotsPerBlock() const { return uint32_t{bands_} * packetsPerBand_; }

 private:
  std::unique_ptr<HVOX3PacketCache> cache_;
  uint8_t subbandCount_;
  uint16_t bands_;
  uint8_t packetsPerBand_;
  std::unique_ptr<uint32_t[]> blockCounts_;
  HVOX3PacketSlot lastNoted_ = HVOX3PacketSlot::endSlot();
  bool noted_ = false;
  uint32_t memoryModel_;
};

}  // namespace Halvern
