/*
 * Remembers where each code block's packets start in a stream, so that a reader can fetch a block
 * without going through the whole stream. fill() picks a cache by memory model and has the reader
 * index the stream into the store; until then, fetches and queries report an invalid status. The
 * indexed caches keep the position of every noted block's first packet, while the partial cache
 * keeps one position per block row plus a bitmap and lets the reader scan onward from there.
 * fetch() looks up the first packet and hands its position to the reader, and hasPackets() stops
 * after the lookup.
 */
#include "ox3/packet_store.h"

#include <cmath>
#include <new>

namespace Halvern {

namespace {

// Entries per pool chunk. A chunk is allocated whole once the chunks before it are full.
constexpr uint32_t kOldChunkEntries = 512;
constexpr uint32_t kFullChunkEntries = 1024;
// Room for 100 chunks of 512 entries, which is 51200 blocks with packets before the chunk table
// has to grow.
constexpr size_t kOldInitialChunkSlots = 100;

// (band, pass) of a noted packet at or before the asked one.
bool notAfter(uint16_t band, uint8_t pass, const HVOX3PacketSlot& asked) {
  // The band decides first and the pass only breaks ties: for an asked band 2, pass 3, the packets
  // (1, 9) and (2, 3) qualify and (2, 4) does not.
  return band < asked.band || (band == asked.band && pass <= asked.pass);
}

}  // namespace

// Runs the full lookup and drops the position. With the partial cache this can make the reader
// scan the stream and move its scan state, so it is not a plain memory test.
HVStatus HVOX3PacketCache::contains(const HVOX3PacketSlot& asked, HVOX3PacketReader* reader,
                                    bool& found) {
  HVOX3PacketSlot first;
  int64_t body = 0;
  int64_t header = 0;
  return lookup(asked, reader, found, first, body, header);
}

// ---- models 1 and 2 -------------------------------------------------------------------

HVOX3IndexedPacketCache::HVOX3IndexedPacketCache(const HVOX3ImageDesc* desc,
                                                 const uint32_t* blockCounts,
                                                 uint32_t chunkEntries)
    : HVOX3PacketCache(desc),
      blockCounts_(blockCounts),
      subbandCount_(desc->subbandCount),
      chunkEntries_(chunkEntries) {}

// Notes only the first packet added for a block, so packets must arrive in stream order for the
// entry to be the block's start. The path goes from the subband's table to a page of block numbers
// to an entry in the chunked pool; tables and pages are made when a block first needs them.
HVStatus HVOX3IndexedPacketCache::add(const HVOX3PacketSlot& slot,
                                      const HVOX3PacketIndexEntry& entry) {
  if (slot.subband >= subbandCount_ || slot.block >= blockCounts_[slot.subband]) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  try {
    if (tables_.empty()) tables_.resize(subbandCount_);
    const uint32_t blocks = blockCounts_[slot.subband];
    std::unique_ptr<Page[]>& table = tables_[slot.subband];
    // Rounds up to whole pages, in 64 bits so that the sum cannot wrap. The trailing () makes the
    // pages start as null, which lookup() reads as a page without packets.
    if (table == nullptr) table.reset(new Page[(uint64_t{blocks} + kPageBlocks - 1) / kPageBlocks]());
    const uint32_t pageIndex = slot.block / kPageBlocks;
    Page& page = table[pageIndex];
    if (page == nullptr) {
      const uint32_t first = pageIndex * kPageBlocks;
      // The last page is cut to the blocks that remain, so tableBytes_ counts only words that
      // exist.
      const uint32_t size = blocks - first < kPageBlocks ? blocks - first : kPageBlocks;
      page.reset(new uint32_t[size]());
      tableBytes_ += uint64_t{size} * sizeof(uint32_t);
    }
    uint32_t& index = page[slot.block % kPageBlocks];
    // Zero marks a block without an entry, so stored numbers are one above the entry's place in
    // the pool. A later packet of a noted block is accepted and ignored.
    if (index != 0) return HV_STATUS_SUCCESS;
    // Also true at the start, when both sides are 0. With 512 entries per chunk, entries 0 to 511
    // fill the first chunk and a count of 512 brings the second.
    if (entryCount_ == chunks_.size() * uint64_t{chunkEntries_}) {
      reserveChunkTable();
      chunks_.emplace_back(new Entry[chunkEntries_]());
    }
    Entry& e = entryAt(entryCount_);
    e.bodyPosition = entry.bodyPosition;
    e.headerPosition = entry.headerPosition;
    e.band = slot.band;
    e.pass = slot.pass;
    // Written last: if an allocation above throws, the block still reads as unnoted and the count
    // has not moved.
    index = ++entryCount_;
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

// Answers from memory alone, hence the unused reader. The outputs are reset first, and a block
// that was never noted gives found = false with a success status, not an error.
HVStatus HVOX3IndexedPacketCache::lookup(const HVOX3PacketSlot& asked,
                                         HVOX3PacketReader* /*reader*/, bool& found,
                                         HVOX3PacketSlot& first, int64_t& bodyPosition,
                                         int64_t& headerPosition) {
  found = false;
  first = HVOX3PacketSlot{};
  bodyPosition = 0;
  headerPosition = 0;
  if (tables_.empty() || asked.subband >= subbandCount_ ||
      asked.block >= blockCounts_[asked.subband]) {
    return HV_STATUS_SUCCESS;
  }
  const std::unique_ptr<Page[]>& table = tables_[asked.subband];
  if (table == nullptr) return HV_STATUS_SUCCESS;
  const Page& page = table[asked.block / kPageBlocks];
  if (page == nullptr) return HV_STATUS_SUCCESS;
  const uint32_t index = page[asked.block % kPageBlocks];
  if (index == 0) return HV_STATUS_SUCCESS;
  const Entry& e = entryAt(index - 1);
  // Only the block's first packet is kept, so it alone decides whether anything lies at or before
  // the asked slot.
  if (!notAfter(e.band, e.pass, asked)) return HV_STATUS_SUCCESS;
  found = true;
  first = HVOX3PacketSlot{asked.block, e.band, asked.subband, e.pass};
  bodyPosition = e.bodyPosition;
  headerPosition = e.headerPosition;
  return HV_STATUS_SUCCESS;
}

HVOX3OldPacketCache::HVOX3OldPacketCache(const HVOX3ImageDesc* desc, const uint32_t* blockCounts)
    : HVOX3IndexedPacketCache(desc, blockCounts, kOldChunkEntries) {}

// Sets the growth steps itself instead of leaving them to the vector: 100 slots first, then the
// capacity times growth_, rounded down, whenever the table is full.
void HVOX3OldPacketCache::reserveChunkTable() {
  if (chunks_.capacity() == 0) {
    chunks_.reserve(kOldInitialChunkSlots);
    return;
  }
  if (chunks_.size() < chunks_.capacity()) return;
  chunks_.reserve(static_cast<size_t>(std::floor(static_cast<float>(chunks_.capacity()) * growth_)));
}

HVOX3FullPacketCache::HVOX3FullPacketCache(const HVOX3ImageDesc* desc, const uint32_t* blockCounts)
    : HVOX3IndexedPacketCache(desc, blockCounts, kFullChunkEntries) {}

uint32_t HVOX3FullPacketCache::bytesHeld() const {
  // Each chunk is counted with its entry-count word.
  const uint64_t bytes = tableBytes_ + poolBytes() + uint64_t{chunks_.size()} * sizeof(uint32_t);
  // Summed in 64 bits and held at the largest 32-bit value, so a huge cache does not report a
  // small wrapped size.
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

// ---- model 3 ---------------------------------------------------------------------------

HVOX3PartialPacketCache::HVOX3PartialPacketCache(const HVOX3ImageDesc* desc)
    : HVOX3PacketCache(desc) {}

// The first packet added for a block row becomes the row's starting point, and later ones only set
// their column's bit. lookup() scans forward from that point, so packets have to be added in
// stream order.
HVStatus HVOX3PartialPacketCache::add(const HVOX3PacketSlot& slot,
                                      const HVOX3PacketIndexEntry& entry) {
  if (slot.subband >= desc_->subbandCount || slot.block >= desc_->blockCount(slot.subband)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  try {
    if (tables_.empty()) tables_.resize(desc_->subbandCount);
    std::unique_ptr<HVOX3PacketRowTable>& table = tables_[slot.subband];
    if (table == nullptr) {
      table = std::make_unique<HVOX3PacketRowTable>();
      table->subband = slot.subband;
      table->rows = desc_->blocksDown(slot.subband);
      // The new records are null, and a row keeps its null record until one of its blocks has a
      // packet.
      table->records.resize(table->rows);
    }
    const uint32_t across = desc_->blocksAcross(slot.subband);
    const uint32_t row = slot.block / across;
    const uint32_t column = slot.block % across;
    std::unique_ptr<HVOX3PacketRowRecord>& record = table->records[row];
    if (record == nullptr) {
      record = std::make_unique<HVOX3PacketRowRecord>();
      record->bodyPosition = entry.bodyPosition;
      record->headerPosition = entry.headerPosition;
      record->column = static_cast<uint16_t>(column);
      record->band = slot.band;
      record->pass = slot.pass;
      record->blocksAcross = across;
      record->bitmap.reset(new uint8_t[(across + 7) / 8]());
      ++recordCount_;
    }
    // One bit per column, lowest bit first. With 10 blocks across, block 23 is row 2, column 3,
    // and sets bit 3 of the first of two bytes.
    record->bitmap[column >> 3] = static_cast<uint8_t>(record->bitmap[column >> 3] | (1u << (column & 7)));
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

// The bitmap tells whether the block has packets, but its position has to be found by scanning.
// The last place reached is kept in the reader's scan state, so a walk along a row need not start
// at the row's first packet each time, and each reader carries its own progress.
HVStatus HVOX3PartialPacketCache::lookup(const HVOX3PacketSlot& asked, HVOX3PacketReader* reader,
                                         bool& found, HVOX3PacketSlot& first,
                                         int64_t& bodyPosition, int64_t& headerPosition) {
  found = false;
  first = HVOX3PacketSlot{};
  bodyPosition = 0;
  headerPosition = 0;
  if (reader == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVOX3PacketScanState* state = reader->scanState();
  if (state == nullptr) {
    auto made = std::unique_ptr<HVOX3PacketScanState>(new (std::nothrow) HVOX3PacketScanState());
    if (made == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    made->desc = desc_;
    // Taken before the move below, which leaves made empty.
    state = made.get();
    reader->setScanState(std::move(made));
  }
  if (tables_.empty() || asked.subband >= desc_->subbandCount ||
      asked.block >= desc_->blockCount(asked.subband)) {
    return HV_STATUS_SUCCESS;
  }
  const HVOX3PacketRowTable* table = tables_[asked.subband].get();
  if (table == nullptr) return HV_STATUS_SUCCESS;
  const uint32_t across = desc_->blocksAcross(asked.subband);
  const uint32_t row = asked.block / across;
  const uint32_t column = asked.block % across;
  const HVOX3PacketRowRecord* record = table->records[row].get();
  // Settles blocks without packets here, before any scan of the stream.
  if (record == nullptr || !record->hasColumn(column)) return HV_STATUS_SUCCESS;

  // The row's first noted packet, or a later starting point of the same row
  // from the last walk.
  HVOX3PacketSlot candidate{row * across + record->column, record->band, asked.subband,
                            record->pass};
  int64_t body = record->bodyPosition;
  int64_t header = record->headerPosition;
  // Scans only go forward, so the saved place helps only in the same subband and row and at or
  // before the asked column. After a walk that stopped at column 5, column 7 resumes there, while
  // column 3 starts again from the row's record.
  if (state->valid && state->slot.subband == asked.subband && state->row == row &&
      state->column <= column) {
    candidate = state->slot;
    body = state->bodyPosition;
    header = state->headerPosition;
  }
  // The starting point is already the asked block, so its position is known and no scan is needed.
  if (candidate.block == asked.block) {
    if (!notAfter(candidate.band, candidate.pass, asked)) return HV_STATUS_SUCCESS;
    found = true;
    first = candidate;
    bodyPosition = body;
    headerPosition = header;
    return HV_STATUS_SUCCESS;
  }

  HVOX3PacketSlot walked;
  int64_t walkedBody = 0;
  int64_t walkedHeader = 0;
  // The header position goes before the body position here, the reverse of lookup()'s own order.
  // On an error the saved state is not updated.
  HV_RETURN_IF_ERROR(
      reader->scanToBlock(candidate, header, body, asked.block, walked, walkedBody, walkedHeader));
  // Both positions at 0 mean the scan yielded no packet. The earlier state is kept, since there is
  // no new place to resume from.
  if (walkedBody == 0 && walkedHeader == 0) return HV_STATUS_SUCCESS;
  // Saved before the checks below, so a walk that does not satisfy this request can still shorten
  // the next one.
  state->valid = true;
  state->slot = walked;
  state->row = static_cast<uint16_t>(walked.block / across);
  state->column = static_cast<uint16_t>(walked.block % across);
  state->bodyPosition = walkedBody;
  state->headerPosition = walkedHeader;
  if (walked.block != asked.block || !notAfter(walked.band, walked.pass, asked)) {
    return HV_STATUS_SUCCESS;
  }
  found = true;
  first = walked;
  bodyPosition = walkedBody;
  headerPosition = walkedHeader;
  return HV_STATUS_SUCCESS;
}

// ---- HVOX3PacketStore -------------------------------------------------------------------

HVOX3PacketStore::HVOX3PacketStore(const HVOX3ImageDesc* desc, uint32_t memoryModel)
    : HVOX3PacketStoreBase(desc),
      subbandCount_(desc->subbandCount),
      bands_(desc->bandCount),
      packetsPerBand_(desc->packetsPerBlockBand),
      memoryModel_(memoryModel) {}

HVOX3PacketStore::~HVOX3PacketStore() = default;

HVStatus HVOX3PacketStore::fill(HVOX3PacketReader& reader) {
  // Dropped before the checks, so a refused refill leaves the store without a cache and not with
  // the old index.
  cache_.reset();
  noted_ = false;
  lastNoted_ = HVOX3PacketSlot::endSlot();
  if (memoryModel_ < HV_OX3_PACKET_MEMORY_OLD || memoryModel_ > HV_OX3_PACKET_MEMORY_PARTIAL) {
    return HV_STATUS_OX3_STATUS_INVALID;
  }
  // Compares addresses: the reader must share the store's own description object, and an equal
  // copy is refused.
  if (reader.desc() != desc_ || subbandCount_ == 0 || subbandCount_ != desc_->subbandCount) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  try {
    // Made once and kept over refills. The indexed caches hold only a pointer to this array, so
    // the store must keep it for as long as they live.
    if (blockCounts_ == nullptr) {
      blockCounts_.reset(new uint32_t[subbandCount_]);
      for (uint32_t s = 0; s < subbandCount_; ++s) blockCounts_[s] = desc_->blockCount(s);
    }
    if (memoryModel_ == HV_OX3_PACKET_MEMORY_OLD) {
      cache_ = std::make_unique<HVOX3OldPacketCache>(desc_, blockCounts_.get());
    } else if (memoryModel_ == HV_OX3_PACKET_MEMORY_FULL) {
      cache_ = std::make_unique<HVOX3FullPacketCache>(desc_, blockCounts_.get());
    } else {
      cache_ = std::make_unique<HVOX3PartialPacketCache>(desc_);
    }
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  HV_RETURN_IF_ERROR(reader.begin());
  const HVStatus indexed = reader.readIndex(*this, reader.packetPosition());
  // The reader is closed even when indexing failed, and the indexing error is then the one
  // reported.
  const HVStatus ended = reader.end();
  if (indexed != HV_STATUS_SUCCESS) return indexed;
  return ended;
}

HVStatus HVOX3PacketStore::fetch(const HVOX3PacketSlot& asked, HVOX3PacketReader& reader,
                                 bool& found, HVOX3Packet* packets) {
  found = false;
  if (packets == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint32_t n = slotsPerBlock();
  HVOX3PacketSlot first;
  int64_t body = 0;
  int64_t header = 0;
  bool has = false;
  // A missing cache becomes a status instead of an early return, so the packets are still cleared
  // below.
  const HVStatus st = cache_ == nullptr
                          ? HV_STATUS_OX3_STATUS_INVALID
                          : cache_->lookup(asked, &reader, has, first, body, header);
  if (st != HV_STATUS_SUCCESS || !has) {
    clearPackets(packets, n);
    return st;
  }
  // The reader clears the whole array before it fills it.
  found = true;
  // found is already true when the read fails, so the caller has to check the status before
  // relying on it.
  return reader.readBlockPackets(HVOX3PacketIndexEntry{body, header}, first, packets);
}

HVStatus HVOX3PacketStore::hasPackets(const HVOX3PacketSlot& asked, HVOX3PacketReader& reader,
                                      bool& found) {
  found = false;
  if (cache_ == nullptr) return HV_STATUS_OX3_STATUS_INVALID;
  return cache_->contains(asked, &reader, found);
}

}  // namespace Halvern
