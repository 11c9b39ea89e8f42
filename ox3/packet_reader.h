// Readers of OX3 packet streams (the format is described in
// ox3/packet_writer.h).
//
// A reader works in two steps. Once, readIndex scans every header code of the
// stream and hands the position of each code block's first packet to the
// packet store (ox3/packet_store.h). Afterwards readBlockPackets reads the
// packets of one block from such a position. The layout-2 reader can also walk
// from a known packet of a subband row to the first packet of another block of
// that row (scanToBlock), for the partial packet cache.
//
// Reading goes through windows of the stream held in the reader: header codes
// and bodies are read ahead in blocks, and a block's bodies are read in one
// piece, so that neither a system call nor an allocation is spent per packet.
//
// Lifetime of fetched packet data: by default a fetched packet is loaded but
// not owned; its data points into the reader's storage and stays valid until
// the next call that reads through the same reader (readBlockPackets,
// readIndex, scanToBlock, and the store's fetch, hasPackets and fill), or
// the reader's deletion. A caller that keeps packets longer either copies them or
// asks for detached packets (setDetachedPackets), which own a copy of their
// bytes each.
//
// Every count, length and offset taken from the stream is checked against the
// bytes that remain in the payload before it is used: a hostile or truncated
// stream gives a status, never an allocation beyond the payload.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_cursor.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVFile64Stream;
class HVOX3PacketStore;
class HVOX3PacketStreamItem;

// The packet layouts.
constexpr uint32_t HV_OX3_PACKET_LAYOUT_INLINE = 0;
constexpr uint32_t HV_OX3_PACKET_LAYOUT_BUFFERED = 2;
constexpr uint32_t HV_OX3_PACKET_LAYOUT_GROUPS = 3;

// What a reader needs to know of the image's type-4 item.
struct HVOX3PacketStreamInfo {
  uint32_t packetOrder = 0;
  uint32_t packetLayout = 5;
  uint8_t flagA = 0;
  // 1: long header codes (every writer); 0: short codes, and a 4-byte L
  // measured from the first byte of the item's key.
  uint8_t flagB = 1;
  // Stream position behind the 8-byte packet count.
  int64_t dataPosition = 0;
  // Stream position one past the payload; 0 or less: the stream's end.
  int64_t dataEnd = 0;
  // Bytes of the item's key as written (used with flagB 0 only).
  int64_t keyLength = 0;

  static HVOX3PacketStreamInfo fromItem(const HVOX3PacketStreamItem& item);
};

// One decoded header code.
struct HVOX3HeaderCode {
  uint64_t value = 0;  // packet length, or number of empty slots
  uint8_t bytes = 0;   // bytes the code took
  bool packet = false;
  bool raw = false;
};

// Decodes one header code from `available` bytes at p. HV_STATUS_OX3_READ_ERROR
// when the bytes end first or the code is an empty run of 0;
// HV_STATUS_OX3_BAD_CONTEXT for a long code of more than 8 bytes.
HV_MUST_USE HVStatus decodeLongHeaderCodeTail(const uint8_t* p, size_t available, HVOX3HeaderCode& code);
HV_MUST_USE inline HVStatus decodeLongHeaderCode(const uint8_t* p, size_t available, HVOX3HeaderCode& code) {
  if (available == 0 || (p[0] & 0x20) != 0) return decodeLongHeaderCodeTail(p, available, code);
  // One byte: the common case.
  const uint8_t b0 = p[0];
  code.packet = (b0 & 0x80) != 0;
  code.raw = (b0 & 0x40) != 0;
  code.value = b0 & 0x1F;
  code.bytes = 1;
  if (!code.packet && code.value == 0) return HV_STATUS_OX3_READ_ERROR;
  return HV_STATUS_SUCCESS;
}
HV_MUST_USE HVStatus decodeShortHeaderCode(const uint8_t* p, size_t available, HVOX3HeaderCode& code);

// Where the last row walk of the partial cache ended, kept by the reader on
// the cache's behalf (so that two readers over one store walk separately).
struct HVOX3PacketScanState {
  bool valid = false;
  const HVOX3ImageDesc* desc = nullptr;  // borrowed
  HVOX3PacketSlot slot;
  uint16_t row = 0;
  uint16_t column = 0;
  int64_t bodyPosition = 0;
  int64_t headerPosition = 0;
};

// A window onto a byte range of a stream, refilled on demand.
class HVOX3ReadWindow {
 public:
  // `stream` is borrowed. Reads never reach past `limit`.
  void bind(HVStream* stream, int64_t limit);
  void invalidate() {
    start_ = 0;
    end_ = 0;
  }
  // Makes [position, position + count) available and points `bytes` at it.
  // A request that goes on forwards (from where the last one ended, or from
  // inside the window) fills the window to `sequentialAhead` bytes from
  // position (or to the request's end, when that lies further), a jump to
  // `randomAhead`; both are cut at the limit. The bytes from position on that
  // the window holds are kept and not read again: the read starts behind
  // them. (So a window holds no more than its read-ahead or its request.)
  // HV_STATUS_OX3_READ_ERROR when the range passes the limit or the stream
  // cannot be sought or read (a short read gives the stream's last error when
  // `lastErrorOnShortRead` is set and it reports one).
  HV_MUST_USE HVStatus require(int64_t position, uint64_t count, uint32_t sequentialAhead,
                   uint32_t randomAhead, bool lastErrorOnShortRead, const uint8_t*& bytes);
  int64_t limit() const { return limit_; }
  // Whether a request at position would go on forwards (see require).
  bool goesOnAt(int64_t position) const {
    return position == lastRequestEnd_ || (position >= start_ && position <= end_ && end_ > start_);
  }
  // Bytes held behind position (0 when it is outside the window).
  size_t heldFrom(int64_t position) const {
    return position >= start_ && position < end_ ? static_cast<size_t>(end_ - position) : 0;
  }
  const uint8_t* at(int64_t position) const { return buffer_.data() + (position - start_); }
  size_t capacity() const { return buffer_.capacity(); }

 private:
  HVStream* stream_ = nullptr;  // borrowed
  int64_t limit_ = 0;
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t lastRequestEnd_ = -1;
  std::vector<uint8_t> buffer_;
};

// The slot walk of an index scan: the cursor of the stream's order gives the
// block, and the slot within the block is counted here, so that a header
// code costs no division.
class HVOX3SlotWalk {
 public:
  // False when the order has no cursor or the cursor refuses the image.
  bool init(const HVOX3ImageDesc& desc, uint32_t order);
  bool atEnd() const { return end_; }
  // The current slot (block, band, pass).
  HVOX3PacketSlot slot() const {
    HVOX3PacketSlot s = cursor_->slot();
    s.band = static_cast<uint16_t>(inBlock_ / packetsPerBand_);
    s.pass = static_cast<uint8_t>(inBlock_ % packetsPerBand_);
    return s;
  }
  // The slot within the block, for loops that count it themselves; after
  // setInBlock(n) with n at or past the block's end, cross() moves on.
  uint64_t inBlock() const { return inBlock_; }
  uint64_t slotsPerBlock() const { return slotsPerBlock_; }
  void setInBlock(uint64_t n, bool fresh) {
    inBlock_ = n;
    fresh_ = fresh;
  }
  void cross() { skip(0); }
  // True until the first packet of the current block visit is taken.
  bool freshBlock() const { return fresh_; }
  void takeFresh() { fresh_ = false; }
  void stepPacket() { skip(1); }
  // n slots on (n at most the slots of the image).
  void skip(uint64_t n) {
    inBlock_ += n;
    if (inBlock_ >= slotsPerBlock_) {
      cursor_->advance(inBlock_ / slotsPerBlock_);
      inBlock_ %= slotsPerBlock_;
      fresh_ = true;
      end_ = cursor_->atEnd();
    }
  }

 private:
  std::unique_ptr<HVOX3PacketCursor> cursor_;
  uint64_t slotsPerBlock_ = 1;
  uint64_t inBlock_ = 0;
  uint32_t packetsPerBand_ = 1;
  bool fresh_ = true;
  bool end_ = true;
};

class HVOX3PacketReader {
 public:
  // `desc` is borrowed; `stream` is owned when ownsStream is set (deleted
  // with the reader). keepOpen: end() leaves the stream open.
  HVOX3PacketReader(const HVOX3ImageDesc* desc, const HVOX3PacketStreamInfo& info,
                    HVStream* stream, bool ownsStream, bool optimizable, bool keepOpen);
  virtual ~HVOX3PacketReader();
  HVOX3PacketReader(const HVOX3PacketReader&) = delete;
  HVOX3PacketReader& operator=(const HVOX3PacketReader&) = delete;

  // Opens the stream unless it is open.
  HV_MUST_USE HVStatus begin();
  // Closes the stream unless keep open is set.
  HV_MUST_USE HVStatus end();

  // Calls store.notePacket for every packet of the stream, in slot order.
  // `position` is the stream position behind the packet count.
  HV_MUST_USE virtual HVStatus readIndex(HVOX3PacketStore& store, int64_t position) = 0;
  // Reads the packets of the block whose first packet lies at entry and
  // first into packets (bands x packets per block and band records; slot i =
  // band x packets per band + pass).
  HV_MUST_USE virtual HVStatus readBlockPackets(const HVOX3PacketIndexEntry& entry,
                                    const HVOX3PacketSlot& first, HVOX3Packet* packets) = 0;
  // From the packet at (from, headerPosition, bodyPosition), walks the
  // header codes of from's subband row to the first packet of `target`.
  // Outputs all 0 when the walk does not reach one.
  // HV_STATUS_OX3_STATUS_INVALID where the layout cannot walk.
  HV_MUST_USE virtual HVStatus scanToBlock(const HVOX3PacketSlot& from, int64_t headerPosition,
                               int64_t bodyPosition, uint32_t target, HVOX3PacketSlot& found,
                               int64_t& foundBodyPosition, int64_t& foundHeaderPosition);

  void setScanState(std::unique_ptr<HVOX3PacketScanState> state) { scanState_ = std::move(state); }
  HVOX3PacketScanState* scanState() const { return scanState_.get(); }

  // Fetched packets own a copy of their bytes each (see the header comment).
  void setDetachedPackets(bool detached) { detached_ = detached; }
  // For a walk that writes only the first passes of each band: until set to
  // null, block reads attach only the packets of passes up to lastPass[band]
  // (borrowed, one entry per band; -1: none of the band) and, where the
  // layout keeps bodies apart and the stream is a file, read only their
  // bodies, straight from the file; the other slots come back cleared. The
  // block's codes are read and checked as in a whole read. (Elsewhere the
  // whole block comes back.)
  void setKeptPasses(const int16_t* lastPass) { keptPasses_ = lastPass; }
  // Test support: decode every header code with the plain decoder, without
  // the word-at-a-time paths, so that the two can be compared.
  void setScalarOnly(bool scalar) { scalarOnly_ = scalar; }

  const HVOX3ImageDesc* desc() const { return desc_; }
  const HVOX3PacketStreamInfo& info() const { return info_; }
  // The position behind the packet count, where readIndex starts.
  int64_t packetPosition() const { return info_.dataPosition; }
  bool optimizable() const { return optimizable_; }
  HVStream* stream() const { return stream_; }
  // Slots of one block: bands x packets per block and band.
  uint32_t slotsPerBlock() const { return slotsPerBlock_; }
  // Storage held by the reader's windows and scratch arrays.
  size_t bytesHeld() const;

 protected:
  // The payload end, taken once (the smaller of the item's end and the
  // stream's size).
  HV_MUST_USE HVStatus ensureLimit();
  // Decodes the code at position from the window, refilling it when needed.
  // With an anchor (not negative, not after position) the refill keeps the
  // bytes from the anchor on in the window.
  HV_MUST_USE HVStatus readCode(HVOX3ReadWindow& window, int64_t position, uint32_t sequentialAhead,
                    uint32_t randomAhead, HVOX3HeaderCode& code, int64_t anchor = -1) {
    if (info_.flagB == 1) {
      const size_t held = window.heldFrom(position);
      if (held >= HV_OX3_MAX_CODE_BYTES) return decodeLongHeaderCode(window.at(position), held, code);
    }
    return readCodeRefilling(window, position, sequentialAhead, randomAhead, code, anchor);
  }
  HV_MUST_USE HVStatus readCodeRefilling(HVOX3ReadWindow& window, int64_t position, uint32_t sequentialAhead,
                             uint32_t randomAhead, HVOX3HeaderCode& code, int64_t anchor);
  // Checks the description and the first slot of a block read; the first
  // slot's index within the block.
  HV_MUST_USE HVStatus firstSlotIndex(const HVOX3PacketSlot& first, uint32_t& index) const;
  // What every layout checks before it reads a block: the payload's end,
  // the first slot (its index within the block into `index`), the array, and
  // that the entry's header position (and its body position, where the
  // layout keeps bodies apart) lies inside the payload. A layout with bodies
  // apart leaves a cleared array behind a refused position.
  HV_MUST_USE HVStatus startBlockRead(const HVOX3PacketIndexEntry& entry, const HVOX3PacketSlot& first,
                          HVOX3Packet* packets, bool bodiesApart, uint32_t& index);
  // One packet of the block being read.
  struct FoundPacket {
    uint64_t offset;  // of its key (or data) from the first body
    uint32_t slot;
    uint32_t length;
    bool raw;
  };
  // Clears every packet of the block, then gives the found packets their
  // keys and data from the bytes at `bodies`.
  HV_MUST_USE HVStatus attachBodies(const uint8_t* bodies, HVOX3Packet* packets);
  // attachBodies for the kept passes only (setKeptPasses): the found
  // packets' bodies lie from `bodyPosition` on, `bodyBytes` in all.
  HV_MUST_USE HVStatus attachKeptBodies(int64_t bodyPosition, uint64_t bodyBytes, HVOX3Packet* packets);
  bool sizesUsable() const;

  const HVOX3ImageDesc* desc_;  // borrowed
  HVOX3PacketStreamInfo info_;
  std::unique_ptr<HVStream> ownedStream_;
  HVStream* stream_;  // ownedStream_ or borrowed
  bool optimizable_;
  bool keepOpen_;
  bool detached_ = false;
  bool scalarOnly_ = false;
  uint32_t extra_;  // key bytes per packet record
  uint32_t slotsPerBlock_ = 0;
  uint64_t totalSlots_ = 0;
  int64_t limit_ = -1;
  std::unique_ptr<HVOX3PacketScanState> scanState_;
  HVOX3ReadWindow headerWindow_;
  HVOX3ReadWindow bodyWindow_;
  HVOX3SlotWalk walk_;
  // The packets of the block being read (room for a whole block).
  std::vector<FoundPacket> found_;
  uint32_t foundCount_ = 0;
  // Kept passes per band (borrowed, may be null), the stream as a file
  // (null when it is none), and the kept bodies of the last such read with
  // the ranges they came from.
  const int16_t* keptPasses_ = nullptr;
  HVFile64Stream* file_ = nullptr;
  std::vector<uint8_t> keptBytes_;
  struct BodyRange {
    uint64_t start;
    uint64_t end;
  };
  std::vector<BodyRange> keptRanges_;
};

// Layout 0: header codes inline with the bodies.
class HVOX3SimplePacketReader : public HVOX3PacketReader {
 public:
  using HVOX3PacketReader::HVOX3PacketReader;
  HV_MUST_USE HVStatus readIndex(HVOX3PacketStore& store, int64_t position) override;
  HV_MUST_USE HVStatus readBlockPackets(const HVOX3PacketIndexEntry& entry, const HVOX3PacketSlot& first,
                            HVOX3Packet* packets) override;
};

// Layout 2: a header block behind the bodies.
class HVOX3BufferedPacketReader : public HVOX3PacketReader {
 public:
  using HVOX3PacketReader::HVOX3PacketReader;
  HV_MUST_USE HVStatus readIndex(HVOX3PacketStore& store, int64_t position) override;
  HV_MUST_USE HVStatus readBlockPackets(const HVOX3PacketIndexEntry& entry, const HVOX3PacketSlot& first,
                            HVOX3Packet* packets) override;
  HV_MUST_USE HVStatus scanToBlock(const HVOX3PacketSlot& from, int64_t headerPosition, int64_t bodyPosition,
                       uint32_t target, HVOX3PacketSlot& found, int64_t& foundBodyPosition,
                       int64_t& foundHeaderPosition) override;

 protected:
  // Indexes one stream in the layout-2 form whose L field lies at
  // `position`; headerEnd is where its header codes end.
  HV_MUST_USE HVStatus indexGroup(HVOX3PacketStore& store, int64_t position, int64_t& headerEnd);
  // Where the index scan of one group stands: its next header code and next
  // body, the slots it has counted, and where the header block starts (the
  // bodies end before it).
  struct IndexScan {
    int64_t code = 0;
    int64_t body = 0;
    uint64_t counted = 0;
    int64_t headerStart = 0;
  };
  // Reads the group's L field at `position`: the scan starts at the header
  // block's first code and the first body.
  HV_MUST_USE HVStatus locateHeaderBlock(int64_t position, IndexScan& scan);
  // The codes held in the header window, as long as they are short and
  // sound; anything else is left to indexNextCode.
  HV_MUST_USE HVStatus indexHeldCodes(HVOX3PacketStore& store, IndexScan& scan);
  // One code, read through the window whatever its form.
  HV_MUST_USE HVStatus indexNextCode(HVOX3PacketStore& store, IndexScan& scan);
  // The common case of readBlockPackets: the block's codes are short and
  // held in the header window, its bodies in the body window; the packets
  // are written as their codes are decoded. False when the block is not such
  // a case (the array is then cleared or partly written); the caller reads
  // it the plain way.
  bool readBlockInWindows(const HVOX3PacketIndexEntry& entry, uint32_t first,
                          HVOX3Packet* packets);
  // Where readBlockInWindows found too little in a window that goes on
  // forwards at the block: both windows read on from the block's positions
  // (keeping what they hold from there), so that it can be tried again. False
  // when nothing was read (a jump, which the plain read takes as it always
  // did; windows that held enough already; a failed read, which the plain
  // read meets again and answers).
  bool refillForBlock(const HVOX3PacketIndexEntry& entry);
  // Where the plain read of a block stands: its next header code and slot,
  // the bytes of the bodies found so far, and whether its codes are done.
  struct BlockScan {
    int64_t code = 0;
    uint32_t slot = 0;
    uint64_t bodyBytes = 0;
    bool done = false;
  };
  // The short codes held in the header window, without branching on their
  // kind; the rest is left to findNextCode.
  HV_MUST_USE HVStatus findHeldCodes(BlockScan& scan, HVOX3Packet* packets);
  // One code, read through the window whatever its form.
  HV_MUST_USE HVStatus findNextCode(BlockScan& scan, HVOX3Packet* packets);
  // The found packets get their keys and data: the block's bodies in one
  // read (the kept ones only, with kept passes set).
  HV_MUST_USE HVStatus attachBlockBodies(const HVOX3PacketIndexEntry& entry, const BlockScan& scan,
                             HVOX3Packet* packets);
};

// Layout 3: a group count and groups in the layout-2 form.
class HVOX3Type3PacketReader : public HVOX3BufferedPacketReader {
 public:
  using HVOX3BufferedPacketReader::HVOX3BufferedPacketReader;
  HV_MUST_USE HVStatus readIndex(HVOX3PacketStore& store, int64_t position) override;
  HV_MUST_USE HVStatus scanToBlock(const HVOX3PacketSlot& from, int64_t headerPosition, int64_t bodyPosition,
                       uint32_t target, HVOX3PacketSlot& found, int64_t& foundBodyPosition,
                       int64_t& foundHeaderPosition) override;
};

// A new reader for the stream's layout; null for a layout other than 0, 2
// and 3. The reader owns the stream it is given (a refused one is deleted
// here) and only borrows one given by plain pointer.
std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamInfo& info,
                                                   std::unique_ptr<HVStream> stream,
                                                   bool optimizable, bool keepOpen);
std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamInfo& info,
                                                   HVStream* stream, bool optimizable,
                                                   bool keepOpen);
std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamItem& item,
                                                   std::unique_ptr<HVStream> stream,
                                                   bool optimizable, bool keepOpen);
std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamItem& item,
                                                   HVStream* stream, bool optimizable,
                                                   bool keepOpen);

}  // namespace Halvern
