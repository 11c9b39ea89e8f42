/*
 * Finds and reads the packets of an image's blocks from a stream of header codes, where a code
 * stands either for one packet and its length or for a run of empty slots. The index scan walks
 * the codes in packet order and gives the store an entry for the first packet of a block; a block
 * read starts from such an entry, collects the packets' places in found_, and then attaches their
 * bodies to the caller's array. Layout 0 puts a body right behind its code, while layout 2 keeps
 * bodies and codes in two areas and layout 3 strings several such groups together. Reads go
 * through two windows that hold recent bytes, and ensureLimit() has to set the payload's limit
 * before they are used. Layout 2 has fast paths for codes of one or two bytes; what these can't
 * take falls back to decoding code by code.
 */
#include "ox3/packet_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "ox3/item.h"
#include "ox3/packet_code_word.h"
#include "ox3/packet_store.h"
#include "support/byte_io.h"
#include "support/file_stream.h"

namespace Halvern {

namespace {

// Read-ahead of the windows: the index scan reads the header block in large
// pieces; block fetches read ahead while they go forwards (layout 2's bodies
// in the largest pieces: fewer reads, still in the second-level cache when
// their keys are read, and straddled by fewer blocks) and read only what they
// need when they jump.
constexpr uint32_t kIndexAhead = 128 * 1024;
// In layout 0 the codes and bodies share the header window, so this read-ahead covers both of them
// there.
constexpr uint32_t kFetchAhead = 64 * 1024;
constexpr uint32_t kBodyAhead = 256 * 1024;
constexpr uint32_t kJumpHeaderAhead = 256;
// With 0 ahead, a body request after a jump reads just the bytes asked for.
constexpr uint32_t kJumpBodyAhead = 0;
constexpr uint32_t kWalkAhead = 4 * 1024;

// A long code can carry more than 32 bits, but packet lengths are stored in 32. Scans compare
// against this before they narrow a length, and before they add the key bytes to it.
constexpr uint64_t kMaxPacketLength = 0xFFFFFFFFu;

// Kept bodies that lie closer than this are read in one piece: copying the
// gap costs less than another system call.
constexpr uint64_t kKeptGap = 4 * 1024;

// A long header code of one or two bytes, decoded without branching on its
// kind (packets and runs alternate at random in a stream, and so would the
// branches); false for a longer code, which the full decoder takes. Reads two
// bytes at q.
inline bool decodeShortForm(const uint8_t* q, uint64_t& value, uint32_t& bytes,
                            uint32_t& isPacket, uint32_t& raw) {
  // Bit 7 marks a packet, bit 6 raw, bit 5 a second byte, and the low five bits start the value.
  // For A3 02 (hex), b0 gives a packet, one more byte and 3; b1 adds 2 << 5 = 64, so the value is
  // 67 in 2 bytes.
  const uint32_t b0 = q[0];
  const uint32_t b1 = q[1];
  const uint32_t more = (b0 >> 5) & 1;
  // The top bit of b1 counts only when b0 announces a second byte; otherwise b1 belongs to the
  // next code.
  if ((more & (b1 >> 7)) != 0) return false;
  // 0u - more is all ones or zero, so b1's bits drop out of a one-byte code without a branch.
  value = (b0 & 0x1F) | (((b1 & 0x7F) << 5) & (0u - more));
  bytes = 1 + more;
  isPacket = b0 >> 7;
  raw = (b0 >> 6) & 1;
  return true;
}

}  // namespace

// ---- header codes ------------------------------------------------------------------

HVStatus decodeLongHeaderCodeTail(const uint8_t* p, size_t available, HVOX3HeaderCode& code) {
  // Cleared first, so that a code cut off by the end of the bytes leaves no values from an earlier
  // call.
  code = HVOX3HeaderCode{};
  if (available == 0) return HV_STATUS_OX3_READ_ERROR;
  const uint8_t b0 = p[0];
  uint64_t value = b0 & 0x1F;
  unsigned n = 1;
  bool more = (b0 & 0x20) != 0;
  unsigned shift = 5;
  while (more) {
    // Tested before the available bytes: a code that still continues at the maximum length is bad
    // in itself, whether or not more bytes follow.
    if (n == HV_OX3_MAX_CODE_BYTES) return HV_STATUS_OX3_BAD_CONTEXT;
    if (n >= available) return HV_STATUS_OX3_READ_ERROR;
    const uint8_t b = p[n++];
    // The first byte gives 5 bits and each later one 7, lowest first. A1 81 01 (hex) gives 1, then
    // 1 << 5 = 32, then 1 << 12 = 4096: a packet of length 4129 in 3 bytes.
    value |= uint64_t{b & 0x7Fu} << shift;
    shift += 7;
    more = (b & 0x80) != 0;
  }
  code.packet = (b0 & 0x80) != 0;
  code.raw = (b0 & 0x40) != 0;
  code.value = value;
  code.bytes = static_cast<uint8_t>(n);
  // A run of 0 would cover no slot, so a walk would not move on. A packet of length 0 is valid and
  // takes its slot.
  if (!code.packet && value == 0) return HV_STATUS_OX3_READ_ERROR;
  return HV_STATUS_SUCCESS;
}

// The form used when flagB is not 1. It ends after four bytes at the latest and holds 5 + 7 + 7 +
// 8 = 27 bits, so its values stay far below kMaxPacketLength.
HVStatus decodeShortHeaderCode(const uint8_t* p, size_t available, HVOX3HeaderCode& code) {
  code = HVOX3HeaderCode{};
  if (available == 0) return HV_STATUS_OX3_READ_ERROR;
  const uint8_t b0 = p[0];
  uint64_t value = b0 & 0x1F;
  unsigned n = 1;
  if ((b0 & 0x20) != 0) {
    // Bytes 1 and 2 hold 7 bits each and continue on bit 7; byte 3 holds 8.
    for (unsigned i = 1; i <= 3; ++i) {
      if (n >= available) return HV_STATUS_OX3_READ_ERROR;
      const uint8_t b = p[n++];
      // The fourth byte has no continuation bit: all 8 bits are value, placed above the 5 + 7 + 7
      // = 19 bits before it.
      if (i == 3) {
        value |= uint64_t{b} << 19;
        break;
      }
      value |= uint64_t{b & 0x7Fu} << (5 + 7 * (i - 1));
      if ((b & 0x80) == 0) break;
    }
  }
  code.packet = (b0 & 0x80) != 0;
  code.raw = (b0 & 0x40) != 0;
  code.value = value;
  code.bytes = static_cast<uint8_t>(n);
  if (!code.packet && value == 0) return HV_STATUS_OX3_READ_ERROR;
  return HV_STATUS_SUCCESS;
}

// ---- HVOX3PacketStreamInfo ------------------------------------------------------------

HVOX3PacketStreamInfo HVOX3PacketStreamInfo::fromItem(const HVOX3PacketStreamItem& item) {
  HVOX3PacketStreamInfo info;
  info.packetOrder = item.packetOrder;
  info.packetLayout = item.packetLayout;
  info.flagA = item.flagA();
  info.flagB = item.flagB();
  info.dataPosition = item.packetDataPosition;
  info.dataEnd = item.packetDataEnd;
  // Kept because a 4-byte L field counts from the item's key; locateHeaderBlock() takes this
  // length off again.
  info.keyLength = item.key().headerLength;
  return info;
}

// ---- HVOX3ReadWindow ------------------------------------------------------------------

void HVOX3ReadWindow::bind(HVStream* stream, int64_t limit) {
  stream_ = stream;
  limit_ = limit;
  // An empty range drops whatever the buffer held for an earlier stream, while its memory stays
  // for reuse.
  start_ = 0;
  end_ = 0;
  // -1 equals no valid position, so no first request is taken for the continuation of an earlier
  // one.
  lastRequestEnd_ = -1;
}

// Makes count bytes from position available in one piece, from the buffer if it holds them all,
// else by a read that may fetch more than was asked. The pointer in bytes holds good until the
// next call that has to read, since that call moves or reallocates the buffer.
HVStatus HVOX3ReadWindow::require(int64_t position, uint64_t count, uint32_t sequentialAhead,
                                  uint32_t randomAhead, bool lastErrorOnShortRead,
                                  const uint8_t*& bytes) {
  bytes = nullptr;
  // Compared as a difference, so that position + count is not formed until it is known to stay
  // within the limit.
  if (position < 0 || position > limit_ || count > static_cast<uint64_t>(limit_ - position)) {
    return HV_STATUS_OX3_READ_ERROR;
  }
  // Going on from the last request, or from inside the window, counts as
  // reading forwards.
  const bool sequential = goesOnAt(position);
  // Stored after goesOnAt() has looked at the previous value, and before the read, so a failed
  // request also moves it.
  lastRequestEnd_ = position + static_cast<int64_t>(count);
  if (position >= start_ && lastRequestEnd_ <= end_) {
    bytes = buffer_.data() + (position - start_);
    return HV_STATUS_SUCCESS;
  }
  if (stream_ == nullptr) return HV_STATUS_OX3_READ_ERROR;
  // The bytes from position on that the window holds move to its front and
  // are not read again; the read goes on behind them.
  const uint64_t held = heldFrom(position);
  // With 1000 bytes held, a request of 3000 and 65536 ahead, 64536 fresh bytes are read and the
  // window ends up with 65536. With 0 ahead only the missing 2000 are read. Near the limit,
  // remaining cuts both down.
  const uint64_t ahead = sequential ? sequentialAhead : randomAhead;
  const uint64_t remaining = static_cast<uint64_t>(limit_ - position);
  // (count > held here: the window does not hold the whole request.)
  const uint64_t fresh = std::min(std::max(count, ahead) - held, remaining - held);
  const uint64_t want = held + fresh;
  // The stream's read takes a 32-bit count, so a larger window could not be filled by one call.
  if (want > std::numeric_limits<uint32_t>::max()) return HV_STATUS_OX3_READ_ERROR;
  // Meaningful only when held is not 0. For a position before the window the difference wraps, and
  // the move below is skipped.
  const size_t from = static_cast<size_t>(position - start_);
  try {
    if (buffer_.size() < want) {
      // Grown to what is asked, not doubled: the windows' memory follows the
      // read-ahead.
      buffer_.reserve(want);
      buffer_.resize(want);
    }
  } catch (const std::bad_alloc&) {
    // After a failed growth the window counts as empty; the next request reads from the stream
    // again.
    start_ = end_ = 0;
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  // Source and target can overlap, hence memmove. It comes after the growth, which keeps the old
  // bytes in place, and before the read, which writes behind the held bytes.
  if (held != 0) std::memmove(buffer_.data(), buffer_.data() + from, held);
  // The bytes have moved, so the old range no longer describes the buffer. Emptying it now keeps a
  // failed seek or read from leaving wrong bytes to be served later.
  start_ = end_ = 0;
  const int64_t readAt = position + static_cast<int64_t>(held);
  if (stream_->seek(readAt, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX3_READ_ERROR;
  // fresh is 0 for an empty request without read-ahead or at the limit, such as the bodies of a
  // block that has no packets. No read is made then.
  const uint32_t got =
      fresh == 0 ? 0 : stream_->read(buffer_.data() + held, static_cast<uint32_t>(fresh));
  // Only the requested bytes have to arrive. A short read-ahead is accepted, and end_ records how
  // far it came.
  if (held + got < count) {
    if (lastErrorOnShortRead) {
      const HVStatus last = stream_->getLastError();
      if (last != HV_STATUS_SUCCESS) return last;
    }
    return HV_STATUS_OX3_READ_ERROR;
  }
  start_ = position;
  end_ = readAt + got;
  bytes = buffer_.data();
  return HV_STATUS_SUCCESS;
}

// ---- HVOX3SlotWalk ----------------------------------------------------------------------

bool HVOX3SlotWalk::init(const HVOX3ImageDesc& desc, uint32_t order) {
  // On refusal cursor_ is replaced by one of the subband order and the other fields keep their
  // earlier values, so a caller must give up the walk when this returns false.
  cursor_ = newPacketCursor(order);
  if (cursor_ == nullptr || desc.bandCount == 0 || desc.packetsPerBlockBand == 0 ||
      !cursor_->init(desc)) {
    cursor_ = newPacketCursor(HV_OX3_PACKET_ORDER_SUBBANDS);
    return false;
  }
  packetsPerBand_ = desc.packetsPerBlockBand;
  slotsPerBlock_ = uint64_t{desc.bandCount} * packetsPerBand_;
  inBlock_ = 0;
  // fresh_ means that no packet of the current block has been met yet; the index scans use it to
  // note a block once.
  fresh_ = true;
  cursor_->reset();
  // Asked after reset(), so that a walk with nothing to visit starts out at its end.
  end_ = cursor_->atEnd();
  return true;
}

// ---- HVOX3PacketReader ------------------------------------------------------------------

HVOX3PacketReader::HVOX3PacketReader(const HVOX3ImageDesc* desc, const HVOX3PacketStreamInfo& info,
                                     HVStream* stream, bool ownsStream, bool optimizable,
                                     bool keepOpen)
    : desc_(desc),
      info_(info),
      ownedStream_(ownsStream ? stream : nullptr),
      stream_(stream),
      optimizable_(optimizable),
      keepOpen_(keepOpen),
      extra_(optimizable ? 2 : 0) {
  // Without a description the sizes keep their initial values, and sizesUsable() refuses the
  // reader at its first use. extra_ is the 2 key bytes that precede each body of an optimizable
  // stream.
  if (desc_ != nullptr) {
    slotsPerBlock_ = uint32_t{desc_->bandCount} * desc_->packetsPerBlockBand;
    // Widened before multiplying, since the slots of a whole image can exceed 32 bits.
    totalSlots_ = uint64_t{desc_->totalBlocks} * slotsPerBlock_;
  }
}

// A borrowed stream is not in ownedStream_, so destroying the reader leaves it as it is.
HVOX3PacketReader::~HVOX3PacketReader() {
  if (ownedStream_ != nullptr) (void)ownedStream_->close();  // destructor
}

// Opening is left out when the stream is already open, so repeated calls do no harm.
HVStatus HVOX3PacketReader::begin() {
  if (stream_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (stream_->isOpen()) return HV_STATUS_SUCCESS;
  return stream_->open();
}

// With keepOpen_ set the stream stays open and the call still succeeds. Without it a borrowed
// stream is closed here too.
HVStatus HVOX3PacketReader::end() {
  if (keepOpen_ || stream_ == nullptr || !stream_->isOpen()) return HV_STATUS_SUCCESS;
  // The windows stay valid: the bytes do not change while the reader lives.
  return stream_->close();
}

// The zero tests protect the divisions by packets per band and slots per block in the block reads.
// The subband count has to be four per level plus one, so 5 levels need 21.
bool HVOX3PacketReader::sizesUsable() const {
  return desc_ != nullptr && stream_ != nullptr && desc_->bandCount != 0 &&
         desc_->packetsPerBlockBand != 0 &&
         desc_->subbandCount == 4 * uint32_t{desc_->levelCount} + 1;
}

// Counts capacities, not used sizes, because the buffers keep their memory between blocks. Copies
// made for detached packets belong to the packets and are left out.
size_t HVOX3PacketReader::bytesHeld() const {
  return headerWindow_.capacity() + bodyWindow_.capacity() +
         found_.capacity() * sizeof(FoundPacket) + keptBytes_.capacity() +
         keptRanges_.capacity() * sizeof(BodyRange);
}

// Sets up limit_, the windows and found_ at first use; a limit_ of 0 or more marks this as done.
// The limit is the smaller of stream size and dataEnd: 1000 and 800 give 800, an unknown size and
// 800 give 800, and an unknown size without a dataEnd is an error.
HVStatus HVOX3PacketReader::ensureLimit() {
  if (!sizesUsable()) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (limit_ >= 0) return HV_STATUS_SUCCESS;
  const int64_t size = streamSize(stream_);
  int64_t limit = size;
  if (info_.dataEnd > 0 && (limit < 0 || info_.dataEnd < limit)) limit = info_.dataEnd;
  if (limit < 0) return HV_STATUS_OX3_READ_ERROR;
  limit_ = limit;
  // Null for any other kind of stream. Reading only the kept bodies needs readAt(), so it is used
  // only when this cast succeeds.
  file_ = dynamic_cast<HVFile64Stream*>(stream_);
  headerWindow_.bind(stream_, limit_);
  bodyWindow_.bind(stream_, limit_);
  try {
    // One entry per slot: a packet takes at least one slot, so the block scans can write to found_
    // without checking its size.
    found_.resize(slotsPerBlock_);
  } catch (const std::bad_alloc&) {
    // Back to unset, so that the next call repeats the whole setup instead of going on with a
    // found_ that is too small.
    limit_ = -1;
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3PacketReader::readCodeRefilling(HVOX3ReadWindow& window, int64_t position,
                                              uint32_t sequentialAhead, uint32_t randomAhead,
                                              HVOX3HeaderCode& code, int64_t anchor) {
  // Holding the longest possible code means the decoder can't run short in the middle of one,
  // except at the limit.
  const unsigned longest = info_.flagB == 1 ? HV_OX3_MAX_CODE_BYTES : 4;
  const uint8_t* p = nullptr;
  size_t available = window.heldFrom(position);
  if (available < longest && position >= 0 && position < limit_) {
    // Near the limit fewer bytes than the longest code are enough; the decoder reports an error if
    // the code really is cut off there.
    const uint64_t want = std::min<uint64_t>(longest, static_cast<uint64_t>(limit_ - position));
    if (available < want) {
      if (anchor >= 0 && anchor <= position) {
        // Keep everything from the anchor in the window, growing it by
        // doubling so that a long block costs few reads.
        const uint64_t span = static_cast<uint64_t>(position - anchor) + want;
        // With the anchor at 1000, the code at 66000 and 4 bytes wanted, the span is 65004. 2 *
        // span = 130008 exceeds a read-ahead of 65536 and is used.
        const uint64_t ahead = std::max<uint64_t>(sequentialAhead, 2 * span);
        const uint32_t ahead32 = static_cast<uint32_t>(std::min<uint64_t>(ahead, 0x7FFFFFFF));
        HV_RETURN_IF_ERROR(window.require(anchor, span, ahead32, ahead32, true, p));
      } else {
        HV_RETURN_IF_ERROR(window.require(position, want, sequentialAhead, randomAhead, true, p));
      }
      // Taken again because the refill changed what the window holds; for the same reason the
      // pointer is fetched only after it.
      available = window.heldFrom(position);
    }
  }
  // Reached when position is at the limit or outside the payload, where nothing was read.
  if (available == 0) {
    code = HVOX3HeaderCode{};
    return HV_STATUS_OX3_READ_ERROR;
  }
  p = window.at(position);
  if (info_.flagB == 1) return decodeLongHeaderCode(p, available, code);
  return decodeShortHeaderCode(p, available, code);
}

// Slots count through the passes of band 0, then those of band 1, and so on. With 30 packets per
// band, band 2 and pass 5 give index 65. The block and subband of first play no part.
HVStatus HVOX3PacketReader::firstSlotIndex(const HVOX3PacketSlot& first, uint32_t& index) const {
  index = 0;
  if (first.band >= desc_->bandCount || first.pass >= desc_->packetsPerBlockBand) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  index = uint32_t{first.band} * desc_->packetsPerBlockBand + first.pass;
  return HV_STATUS_SUCCESS;
}

// The checks that block reads of the layouts share. packets must have room for slotsPerBlock_
// elements. ensureLimit() goes first, because the other tests need the sizes and the limit it
// establishes.
HVStatus HVOX3PacketReader::startBlockRead(const HVOX3PacketIndexEntry& entry,
                                           const HVOX3PacketSlot& first, HVOX3Packet* packets,
                                           bool bodiesApart, uint32_t& index) {
  index = 0;
  HV_RETURN_IF_ERROR(ensureLimit());
  HV_RETURN_IF_ERROR(firstSlotIndex(first, index));
  if (packets == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  const int64_t p = entry.headerPosition;
  // The header position must lie before the limit, as at least one code follows. A body position
  // may equal the limit, since a block at the very end can have no body bytes.
  if (p < 0 || p >= limit_) {
    if (bodiesApart) clearPackets(packets, slotsPerBlock_);
    return HV_STATUS_OX3_READ_ERROR;
  }
  if (bodiesApart && (entry.bodyPosition < 0 || entry.bodyPosition > limit_)) {
    clearPackets(packets, slotsPerBlock_);
    return HV_STATUS_OX3_READ_ERROR;
  }
  return HV_STATUS_SUCCESS;
}

// Turns the entries of found_ into packets, with offsets counted from bodies. All slots are
// cleared first, so those without an entry come out empty. Unless detached_ is set, the packets
// point into the reader's buffer and hold good until that buffer is filled again.
HVStatus HVOX3PacketReader::attachBodies(const uint8_t* bodies, HVOX3Packet* packets) {
  clearPackets(packets, slotsPerBlock_);
  const uint32_t count = foundCount_;
  const uint32_t keyBytes = optimizable_ ? 2 : 0;
  const uint8_t keyFlag = optimizable_ ? HV_OX3_PACKET_KEY_PRESENT : 0;
  const FoundPacket* const found = found_.data();
  if (!detached_) {
    // Views into the body window.
    for (uint32_t j = 0; j < count; ++j) {
      const FoundPacket& f = found[j];
      HVOX3Packet& packet = packets[f.slot];
      const uint8_t* p = bodies + f.offset;
      // The key is stored high byte first: 12 34 (hex) gives 0x1234. It precedes the body and is
      // not part of f.length.
      const uint16_t key = keyBytes != 0 ? static_cast<uint16_t>((p[0] << 8) | p[1]) : 0;
      uint8_t flags =
          static_cast<uint8_t>(packet.flags & ~(HV_OX3_PACKET_RAW | HV_OX3_PACKET_OWNED));
      flags = static_cast<uint8_t>(flags | HV_OX3_PACKET_LOADED | keyFlag |
                                   (f.raw ? HV_OX3_PACKET_RAW : 0));
      packet.key = key;
      packet.length = f.length;
      // An empty packet gets a null pointer, yet it still counts as loaded and has its key.
      packet.data = f.length > 0 ? const_cast<uint8_t*>(p + keyBytes) : nullptr;
      packet.flags = flags;
    }
    return HV_STATUS_SUCCESS;
  }
  for (uint32_t j = 0; j < count; ++j) {
    const FoundPacket& f = found[j];
    HVOX3Packet& packet = packets[f.slot];
    const uint8_t* p = bodies + f.offset;
    uint8_t flags = static_cast<uint8_t>(packet.flags & ~(HV_OX3_PACKET_RAW | HV_OX3_PACKET_OWNED));
    flags |= HV_OX3_PACKET_LOADED;
    flags |= static_cast<uint8_t>(f.raw ? HV_OX3_PACKET_RAW : 0);
    packet.key = 0;
    if (keyBytes != 0) {
      packet.key = static_cast<uint16_t>((p[0] << 8) | p[1]);
      flags |= HV_OX3_PACKET_KEY_PRESENT;
      p += 2;
    }
    packet.length = f.length;
    // Null before the copy is tried, so that a failed allocation leaves no pointer that would
    // later be freed as owned.
    packet.data = nullptr;
    flags |= HV_OX3_PACKET_OWNED;
    if (f.length > 0) {
      std::unique_ptr<uint8_t[]> copy = HVOX3Packet::allocateData(f.length);
      if (copy == nullptr) {
        // The packet that got no memory is left unloaded. Those attached before it keep their
        // copies, which the caller still has to release.
        packet.flags = static_cast<uint8_t>(flags & ~HV_OX3_PACKET_LOADED);
        return HV_STATUS_OX3_OUT_OF_MEMORY;
      }
      std::memcpy(copy.get(), p, f.length);
      // Ownership passes to the packet here, and HV_OX3_PACKET_OWNED is what tells such a copy
      // from a view.
      packet.data = copy.release();
    }
    packet.flags = flags;
  }
  return HV_STATUS_SUCCESS;
}

// Reads just the bodies of passes up to keptPasses_ of each band, with positioned file reads that
// leave the windows alone. bodyBytes covers the whole block, so the bounds test takes in the
// dropped bodies as well.
HVStatus HVOX3PacketReader::attachKeptBodies(int64_t bodyPosition, uint64_t bodyBytes,
                                             HVOX3Packet* packets) {
  if (bodyPosition < 0 || bodyPosition > limit_ ||
      bodyBytes > static_cast<uint64_t>(limit_ - bodyPosition)) {
    clearPackets(packets, slotsPerBlock_);
    return HV_STATUS_OX3_READ_ERROR;
  }
  // A band's kept packets are its first ones, their bodies back to back: one
  // range per band, joined with the next when the gap between them is small.
  const uint32_t perBand = desc_->packetsPerBlockBand;
  FoundPacket* const found = found_.data();
  uint32_t kept = 0;
  uint64_t total = 0;
  try {
    keptRanges_.clear();
    for (uint32_t j = 0; j < foundCount_; ++j) {
      const FoundPacket& f = found[j];
      // Compared as signed numbers, so that -1 for a band drops all of it. With 30 per band, slot
      // 65 is pass 5 of band 2 and stays when keptPasses_[2] is 5 or more.
      if (static_cast<int32_t>(f.slot % perBand) > keptPasses_[f.slot / perBand]) continue;
      const uint64_t end = f.offset + extra_ + f.length;
      // Offsets ascend, so the difference can't go below zero. After a range ending at 500, a body
      // at 4000 leaves a gap of 3500 and extends the range; one at 5000 leaves 4500 and starts a
      // new one.
      if (!keptRanges_.empty() && f.offset - keptRanges_.back().end < kKeptGap) {
        // The gap is counted in total too, because its bytes are read into keptBytes_ along with
        // the bodies.
        total += end - keptRanges_.back().end;
        keptRanges_.back().end = end;
      } else {
        total += end - f.offset;
        keptRanges_.push_back(BodyRange{f.offset, end});
      }
      // Packed in place: kept never passes j, so no entry is overwritten before it has been looked
      // at.
      found[kept++] = f;
    }
    // Each range is at most as long as total, so this test also covers the 32-bit count of each
    // read below.
    if (total > std::numeric_limits<uint32_t>::max()) {
      clearPackets(packets, slotsPerBlock_);
      return HV_STATUS_OX3_READ_ERROR;
    }
    if (keptBytes_.size() < total) keptBytes_.resize(total);
  } catch (const std::bad_alloc&) {
    clearPackets(packets, slotsPerBlock_);
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  // Each range is read to its place in keptBytes_; the packets' offsets move
  // with it.
  uint64_t at = 0;
  uint32_t j = 0;
  for (const BodyRange& range : keptRanges_) {
    const uint32_t count = static_cast<uint32_t>(range.end - range.start);
    if (file_->readAt(bodyPosition + static_cast<int64_t>(range.start), keptBytes_.data() + at,
                      count) != count) {
      clearPackets(packets, slotsPerBlock_);
      return HV_STATUS_OX3_READ_ERROR;
    }
    // Ranges and packets are both in ascending order, so j runs on through all ranges. If the
    // range from 8000 lands at 500, a packet at offset 8200 moves to 700.
    for (; j < kept && found[j].offset < range.end; ++j) {
      found[j].offset = at + (found[j].offset - range.start);
    }
    at += count;
  }
  // Set before attaching, so that attachBodies() sees the packed entries and not the dropped ones
  // behind them.
  foundCount_ = kept;
  return attachBodies(keptBytes_.data(), packets);
}

HVStatus HVOX3PacketReader::scanToBlock(const HVOX3PacketSlot& /*from*/, int64_t /*header*/,
                                        int64_t /*body*/, uint32_t /*target*/,
                                        HVOX3PacketSlot& found, int64_t& foundBodyPosition,
                                        int64_t& foundHeaderPosition) {
  // The default for layouts without such a walk: the outputs are zeroed and the status tells the
  // caller that no search took place.
  found = HVOX3PacketSlot{0, 0, 0, 0};
  foundBodyPosition = 0;
  foundHeaderPosition = 0;
  return HV_STATUS_OX3_STATUS_INVALID;
}

// ---- layout 0 ---------------------------------------------------------------------------

HVStatus HVOX3SimplePacketReader::readIndex(HVOX3PacketStore& store, int64_t position) {
  HV_RETURN_IF_ERROR(ensureLimit());
  if (position < 0 || position > limit_) return HV_STATUS_OX3_READ_ERROR;
  if (!walk_.init(*desc_, info_.packetOrder)) return HV_STATUS_OX3_BAD_ARGUMENT;
  int64_t p = position;
  uint64_t counted = 0;
  HVOX3HeaderCode code;
  while (!walk_.atEnd()) {
    HV_RETURN_IF_ERROR(readCode(headerWindow_, p, kIndexAhead, kIndexAhead, code));
    const int64_t body = p + code.bytes;
    if (code.packet) {
      // The record must lie inside the payload.
      if (code.value > kMaxPacketLength ||
          code.value + extra_ > static_cast<uint64_t>(limit_ - body)) {
        return HV_STATUS_OX3_READ_ERROR;
      }
      // The store keeps only the first packet of each block.
      if (walk_.freshBlock()) {
        // Noted before takeFresh() and stepPacket(), while the walk still stands on this packet's
        // slot.
        HV_RETURN_IF_ERROR(store.notePacket(walk_.slot(), HVOX3PacketIndexEntry{body, p}));
        walk_.takeFresh();
      }
      // Jumps over key and body, so the scan decodes nothing but header codes.
      p = body + static_cast<int64_t>(code.value + extra_);
      ++counted;
      walk_.stepPacket();
      continue;
    }
    // Refuses a run longer than the slots that are left, before the walk is asked to skip it.
    if (code.value > totalSlots_ - counted) return HV_STATUS_OX3_READ_ERROR;
    counted += code.value;
    walk_.skip(code.value);
    p = body;
  }
  // The codes must account for each slot of the image exactly once.
  if (counted != totalSlots_) return HV_STATUS_OX3_READ_ERROR;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3SimplePacketReader::readBlockPackets(const HVOX3PacketIndexEntry& entry,
                                                   const HVOX3PacketSlot& first,
                                                   HVOX3Packet* packets) {
  uint32_t i = 0;
  HV_RETURN_IF_ERROR(startBlockRead(entry, first, packets, false, i));
  const uint32_t n = slotsPerBlock_;
  int64_t p = entry.headerPosition;
  // Passed to readCode() as the anchor: a refill then keeps the bytes from here on, including
  // bodies already passed.
  const int64_t start = p;
  foundCount_ = 0;
  // First the records' places; the bytes are attached once the whole block
  // is known, from one window over all of it.
  HVOX3HeaderCode code;
  while (i < n) {
    HV_RETURN_IF_ERROR(readCode(headerWindow_, p, kFetchAhead, kJumpHeaderAhead, code, start));
    const int64_t body = p + code.bytes;
    if (code.packet) {
      if (code.value > kMaxPacketLength ||
          code.value + extra_ > static_cast<uint64_t>(limit_ - body)) {
        return HV_STATUS_OX3_READ_ERROR;
      }
      // The place is kept as an offset from start, not as a pointer, because later refills can
      // move or reallocate the window.
      found_[foundCount_++] = FoundPacket{static_cast<uint64_t>(body - start), i,
                                          static_cast<uint32_t>(code.value), code.raw};
      p = body + static_cast<int64_t>(code.value + extra_);
      ++i;
      continue;
    }
    p = body;
    // A run may go on into following blocks. With 90 slots and i at 80, a run of 25 exceeds the 10
    // that are left and ends this block.
    if (code.value > n - i) break;
    i += static_cast<uint32_t>(code.value);
  }
  const uint8_t* bytes = nullptr;
  // The last body may reach past what the code reads fetched. This request completes it and gives
  // the address of start, from which the offsets count.
  HV_RETURN_IF_ERROR(headerWindow_.require(start, static_cast<uint64_t>(p - start), kFetchAhead,
                                           kJumpHeaderAhead, false, bytes));
  return attachBodies(bytes, packets);
}

// ---- layout 2 -----------------------------------------------------------------------------

HVStatus HVOX3BufferedPacketReader::indexGroup(HVOX3PacketStore& store, int64_t position,
                                               int64_t& headerEnd) {
  headerEnd = 0;
  IndexScan scan;
  HV_RETURN_IF_ERROR(locateHeaderBlock(position, scan));
  if (!walk_.init(*desc_, info_.packetOrder)) return HV_STATUS_OX3_BAD_ARGUMENT;
  // The two steps take turns: indexHeldCodes() consumes the short codes in the window, then
  // indexNextCode() takes one code of any length and refills if needed. That second step
  // guarantees progress even where the first can take nothing.
  while (!walk_.atEnd()) {
    HV_RETURN_IF_ERROR(indexHeldCodes(store, scan));
    if (walk_.atEnd()) break;
    HV_RETURN_IF_ERROR(indexNextCode(store, scan));
  }
  if (scan.counted != totalSlots_) return HV_STATUS_OX3_READ_ERROR;
  // The place just behind the last code, which is where the next group of layout 3 begins.
  headerEnd = scan.code;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3BufferedPacketReader::locateHeaderBlock(int64_t position, IndexScan& scan) {
  scan = IndexScan{};
  if (position < 0 || position > limit_) return HV_STATUS_OX3_READ_ERROR;
  // The L field has 8 bytes when flagB is 1 and 4 otherwise; the bodies start right behind it.
  const unsigned fieldBytes = info_.flagB == 1 ? 8 : 4;
  const uint8_t* field = nullptr;
  HV_RETURN_IF_ERROR(headerWindow_.require(position, fieldBytes, kIndexAhead, kIndexAhead, false,
                                           field));
  uint64_t offset = loadBE(field, fieldBytes);
  if (info_.flagB != 1) {
    // A 4-byte L counts from the first byte of the item's key.
    if (info_.keyLength < 0 || offset < static_cast<uint64_t>(info_.keyLength)) {
      return HV_STATUS_OX3_READ_ERROR;
    }
    offset -= static_cast<uint64_t>(info_.keyLength);
  }
  // The header block lies between the bodies and the payload's end.
  const int64_t body = position + fieldBytes;
  // L counts from 10 bytes before its own field. With the field at 110 and an 8-byte L of 500,
  // base is 100, the codes start at 600 and the bodies fill 118 to 600. A position below 10 wraps
  // here and is refused by the first test below.
  const uint64_t base = static_cast<uint64_t>(position) - 10;
  if (position < 10 || offset > static_cast<uint64_t>(limit_) - base) {
    return HV_STATUS_OX3_READ_ERROR;
  }
  const int64_t headerStart = static_cast<int64_t>(base + offset);
  if (headerStart < body) return HV_STATUS_OX3_READ_ERROR;
  scan = IndexScan{headerStart, body, 0, headerStart};
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3BufferedPacketReader::indexHeldCodes(HVOX3PacketStore& store, IndexScan& scan) {
  // The fast path reads the long form only. For the other form, or with scalarOnly_ set, it does
  // nothing and indexNextCode() takes all codes.
  const size_t held = info_.flagB == 1 && !scalarOnly_ ? headerWindow_.heldFrom(scan.code) : 0;
  if (held < 2) return HV_STATUS_SUCCESS;
  const uint8_t* const q0 = headerWindow_.at(scan.code);
  const uint8_t* q = q0;
  // One short of the held bytes, since decoding a short code looks at two bytes even if it uses
  // one.
  const uint8_t* const qEnd = q0 + held - 1;
  const uint8_t* const qAll = q0 + held;
  // Loop state in locals, so that nothing is reloaded per code.
  const uint64_t total = totalSlots_;
  const uint64_t extra = extra_;
  const uint64_t perBlock = walk_.slotsPerBlock();
  // These copies run ahead of walk_. They must be written back with setInBlock() before walk_ is
  // asked for a slot or moved to the next block.
  uint64_t inBlock = walk_.inBlock();
  bool fresh = walk_.freshBlock();
  uint64_t done = scan.counted;
  int64_t bodyAt = scan.body;
  // Short codes hold at most 4095: the sums cannot overflow within the
  // window, so the checks on them are made once behind the loop. The
  // inner loop makes no call; the first packet of a block and the step
  // into the next block are handled outside it.
  uint32_t zeroRun = 0;
  bool longCode = false;
  while (q < qEnd && !longCode) {
    bool note = false;
    bool crossed = false;
    if (!fresh) {
      // Whole words of short codes while the block goes on past them:
      // their lengths and counts are summed without a step per code.
      uint32_t carry = 0;
      // 33 bytes for a batch of 32: a code starting at the last byte has its second byte in the
      // one after. carry passes that overlap on to the next batch.
      while (qAll - q >= 33) {
        const HVOX3CodeBatch b = classifyCodeBatch(q, carry);
        const uint64_t slots = b.packetCount + b.runSlots;
        // A batch that would reach the block's end is left untouched, because the inner loop has
        // to stop exactly at the code that crosses.
        if (!b.sound || inBlock + slots >= perBlock) break;
        // For 10 packets of 900 bytes in all, runs over 14 slots and 2 key bytes, bodyAt grows by
        // 920 and the slot counts by 24.
        bodyAt += static_cast<int64_t>(b.packetBytes + extra * b.packetCount);
        done += slots;
        inBlock += slots;
        q += 32;
        carry = b.carryOut;
      }
      // Near the block's end, a word at a time.
      while (qAll - q >= 9) {
        const HVOX3CodeWord w = classifyCodeWord(q, carry);
        const uint64_t slots = w.packetCount + w.runSlots;
        if (!w.sound || inBlock + slots >= perBlock) break;
        bodyAt += static_cast<int64_t>(w.packetBytes + extra * w.packetCount);
        done += slots;
        inBlock += slots;
        q += 8;
        carry = w.carryOut;
      }
      // The second byte of a code counted in the last word.
      q += carry;
    }
    while (q < qEnd) {
      const uint32_t b0 = q[0];
      const uint32_t b1 = q[1];
      const uint32_t more = (b0 >> 5) & 1;
      // A longer code ends the held scan with q still on it, so that indexNextCode() decodes it
      // whole.
      if ((more & (b1 >> 7)) != 0) {
        longCode = true;
        break;
      }
      const uint64_t value = (b0 & 0x1F) | (((b1 & 0x7F) << 5) & (0u - more));
      const uint32_t isPacket = b0 >> 7;
      // Stops without consuming the packet: its entry needs the positions before it. With fresh
      // then cleared, the same code is taken as an ordinary one on the next pass. Runs ahead of it
      // leave fresh set.
      if ((isPacket != 0) & fresh) {
        note = true;
        break;
      }
      zeroRun |= (isPacket ^ 1) & static_cast<uint32_t>(value == 0);
      const uint64_t steps = isPacket ? 1 : value;
      // The mask is all ones for a packet and zero for a run, so runs add no body bytes.
      bodyAt += static_cast<int64_t>((value + extra) & (0 - uint64_t{isPacket}));
      done += steps;
      q += 1 + more;
      inBlock += steps;
      if (inBlock >= perBlock) {
        crossed = true;
        break;
      }
    }
    if (note) {
      walk_.setInBlock(inBlock, false);
      const int64_t at = scan.code + (q - q0);
      HV_RETURN_IF_ERROR(store.notePacket(walk_.slot(), HVOX3PacketIndexEntry{bodyAt, at}));
      fresh = false;
      continue;
    }
    if (crossed) {
      // inBlock can lie well past the block's size after a long run; cross() takes it from the
      // walk, and the value left over is read back.
      walk_.setInBlock(inBlock, fresh);
      walk_.cross();
      inBlock = walk_.inBlock();
      fresh = true;
      if (walk_.atEnd()) break;
    }
  }
  walk_.setInBlock(inBlock, fresh);
  // A run of 0, bodies reaching into the header block, or more slots
  // than the image has.
  if (zeroRun != 0 || bodyAt > scan.headerStart || done > total) return HV_STATUS_OX3_READ_ERROR;
  scan.counted = done;
  scan.body = bodyAt;
  scan.code += q - q0;
  return HV_STATUS_SUCCESS;
}

// Takes one code with the full decoder, so it covers long codes, codes that straddle the window's
// end and the other code form.
HVStatus HVOX3BufferedPacketReader::indexNextCode(HVOX3PacketStore& store, IndexScan& scan) {
  HVOX3HeaderCode code;
  HV_RETURN_IF_ERROR(readCode(headerWindow_, scan.code, kIndexAhead, kIndexAhead, code));
  if (code.packet) {
    // Bodies may not run into the header block. scan.body has not passed headerStart so far, so
    // the difference is not negative.
    if (code.value > kMaxPacketLength ||
        code.value + extra_ > static_cast<uint64_t>(scan.headerStart - scan.body)) {
      return HV_STATUS_OX3_READ_ERROR;
    }
    if (walk_.freshBlock()) {
      HV_RETURN_IF_ERROR(
          store.notePacket(walk_.slot(), HVOX3PacketIndexEntry{scan.body, scan.code}));
      walk_.takeFresh();
    }
    scan.body += static_cast<int64_t>(code.value + extra_);
    ++scan.counted;
    walk_.stepPacket();
  } else {
    if (code.value > totalSlots_ - scan.counted) return HV_STATUS_OX3_READ_ERROR;
    scan.counted += code.value;
    walk_.skip(code.value);
  }
  scan.code += code.bytes;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3BufferedPacketReader::readIndex(HVOX3PacketStore& store, int64_t position) {
  HV_RETURN_IF_ERROR(ensureLimit());
  int64_t headerEnd = 0;
  return indexGroup(store, position, headerEnd);
}

// Prepares a second try of readBlockInWindows() and returns whether that try is worth making.
bool HVOX3BufferedPacketReader::refillForBlock(const HVOX3PacketIndexEntry& entry) {
  if (detached_ || info_.flagB != 1) return false;  // never read in the windows
  const int64_t header = entry.headerPosition;
  const int64_t body = entry.bodyPosition;
  // Both places have to go on from earlier reads. After a jump, the large read-ahead would be
  // spent on a single block.
  if (!headerWindow_.goesOnAt(header) || !bodyWindow_.goesOnAt(body)) return false;
  // A window that holds half its read-ahead from the block on is left as it
  // is: the block is larger than it holds, or the other window is short.
  const bool headerShort = headerWindow_.heldFrom(header) < kFetchAhead / 2;
  const bool bodyShort = bodyWindow_.heldFrom(body) < kBodyAhead / 2;
  if (!headerShort && !bodyShort) return false;
  const uint8_t* bytes = nullptr;
  // Failures are set aside: the plain read meets them again and answers them.
  if (headerShort && headerWindow_.require(header, std::min<uint64_t>(33, limit_ - header),
                                           kFetchAhead, kFetchAhead, false,
                                           bytes) != HV_STATUS_SUCCESS) {
    return false;
  }
  return !bodyShort || bodyWindow_.require(body, std::min<uint64_t>(2, limit_ - body), kBodyAhead,
                                           kBodyAhead, false, bytes) == HV_STATUS_SUCCESS;
}

// Reads a block in one pass when its codes and bodies are in the windows already; it makes no read
// and leaves found_ alone. On false the array may be partly filled, which is harmless because the
// plain way clears it before attaching.
bool HVOX3BufferedPacketReader::readBlockInWindows(const HVOX3PacketIndexEntry& entry,
                                                   uint32_t first, HVOX3Packet* packets) {
  if (detached_ || info_.flagB != 1) return false;
  const size_t held = headerWindow_.heldFrom(entry.headerPosition);
  const size_t avail = bodyWindow_.heldFrom(entry.bodyPosition);
  // A batch looks at 33 code bytes, and the key load below reads two body bytes even for a run.
  if (held < 33 || avail < 2) return false;
  const uint8_t* q = headerWindow_.at(entry.headerPosition);
  const uint8_t* const qAll = q + held;
  const uint8_t* const bodies = bodyWindow_.at(entry.bodyPosition);
  const uint32_t n = slotsPerBlock_;
  const uint64_t keyBytes = extra_;
  // These masks make streams with and without keys take the same instructions; without keys the
  // loaded value is masked to 0.
  const uint32_t keyMask = keyBytes != 0 ? 0xFFFFu : 0u;
  const uint64_t keyAtMask = keyBytes != 0 ? ~uint64_t{0} : 0;
  const uint8_t loadedFlags =
      static_cast<uint8_t>(HV_OX3_PACKET_LOADED | (keyBytes != 0 ? HV_OX3_PACKET_KEY_PRESENT : 0));
  constexpr uint8_t kKeep = static_cast<uint8_t>(~(HV_OX3_PACKET_RAW | HV_OX3_PACKET_OWNED));
  clearPackets(packets, n);
  // Run codes write here instead of into the array, so that packets and runs
  // take the same path.
  HVOX3Packet scratch;
  uint32_t i = first;
  uint64_t body = 0;
  uint32_t carry = 0;
  while (qAll - q >= 33) {
    const HVOX3CodeBatch batch = classifyCodeBatch<false>(q, carry);
    // A long code or a run of 0 is left to the plain way, which decodes the one and reports the
    // other.
    if (!batch.sound) return false;
    uint32_t starts = batch.starts;
    while (starts != 0) {
      // A set bit j means that a code starts at q[j]; the lowest is taken and cleared in turn.
      // Bits 1011 in binary give j = 0, 1 and 3.
      const uint32_t j = static_cast<uint32_t>(std::countr_zero(starts));
      starts &= starts - 1;
      const uint32_t b0 = q[j];
      const uint32_t more = (b0 >> 5) & 1;
      // Both bytes in one word: A3 02 (hex) becomes 0x02A3. Its low five bits give 3, and shifted
      // right by 3 and masked with 0xFE0 it gives 64, together 67.
      const uint32_t pair = b0 | (uint32_t{q[j + 1]} << 8);
      const uint32_t value = (pair & 0x1F) | ((pair >> 3) & (0xFE0u & (0u - more)));
      const uint32_t isPacket = b0 >> 7;
      const uint64_t size = (keyBytes + value) & (0 - uint64_t{isPacket});
      // Bodies past the window: the block is read the plain way.
      if (size > avail - body) return false;
      // A run reads its key bytes at the first body (there are two).
      const uint64_t keyAt = body & (0 - uint64_t{isPacket}) & keyAtMask;
      const uint32_t key = ((uint32_t{bodies[keyAt]} << 8) | bodies[keyAt + 1]) & keyMask;
      static_assert(HV_OX3_PACKET_RAW == (HV_OX3_CODE_RAW >> 5));
      const uint8_t flags = static_cast<uint8_t>((packets[i].flags & kKeep) | loadedFlags |
                                                 ((b0 >> 5) & HV_OX3_PACKET_RAW));
      // Chosen by mask, not by branch: packets and runs alternate at random.
      const uintptr_t pick = 0 - uintptr_t{isPacket};
      HVOX3Packet& target = *reinterpret_cast<HVOX3Packet*>(
          (reinterpret_cast<uintptr_t>(packets + i) & pick) |
          (reinterpret_cast<uintptr_t>(&scratch) & ~pick));
      target.key = static_cast<uint16_t>(key);
      target.length = value;
      // (Runs point at the first body, which is there; their writes are dropped.)
      const uint64_t dataAt = (body + keyBytes) & (0 - uint64_t{isPacket});
      target.data = value != 0 ? const_cast<uint8_t*>(bodies + dataAt) : nullptr;
      target.flags = flags;
      body += size;
      i += isPacket != 0 ? 1 : value;
      // Tested after each code, so packets[i] is in range whenever the next one is taken. A run
      // may overshoot n, as it can go on into later blocks.
      if (i >= n) return true;
    }
    q += 32;
    carry = batch.carryOut;
  }
  // The held codes ran out before the block was full.
  return false;
}

HVStatus HVOX3BufferedPacketReader::readBlockPackets(const HVOX3PacketIndexEntry& entry,
                                                     const HVOX3PacketSlot& first,
                                                     HVOX3Packet* packets) {
  BlockScan scan;
  HV_RETURN_IF_ERROR(startBlockRead(entry, first, packets, true, scan.slot));
  // Needs both the pass limits and a file with positioned reads. The window path is skipped then,
  // since it would bring in bodies that are to be left out.
  const bool keptOnly = keptPasses_ != nullptr && file_ != nullptr;
  if (!scalarOnly_ && !keptOnly) {
    if (readBlockInWindows(entry, scan.slot, packets)) return HV_STATUS_SUCCESS;
    // Going on forwards, most often the block straddles a window's end: both
    // windows read on from the block, and the block is tried again.
    if (refillForBlock(entry) && readBlockInWindows(entry, scan.slot, packets)) {
      return HV_STATUS_SUCCESS;
    }
  }
  // Reset here because the two find steps append to found_ from this count on.
  foundCount_ = 0;
  scan.code = entry.headerPosition;
  while (!scan.done && scan.slot < slotsPerBlock_) {
    HV_RETURN_IF_ERROR(findHeldCodes(scan, packets));
    if (scan.done) break;
    HV_RETURN_IF_ERROR(findNextCode(scan, packets));
  }
  return attachBlockBodies(entry, scan, packets);
}

HVStatus HVOX3BufferedPacketReader::findHeldCodes(BlockScan& scan, HVOX3Packet* packets) {
  const uint32_t n = slotsPerBlock_;
  const size_t held = info_.flagB == 1 && !scalarOnly_ ? headerWindow_.heldFrom(scan.code) : 0;
  if (held < 2) return HV_STATUS_SUCCESS;
  const uint8_t* const q0 = headerWindow_.at(scan.code);
  const uint8_t* q = q0;
  const uint8_t* const qEnd = q0 + held - 1;
  bool done = false;
  uint32_t i = scan.slot;
  uint64_t bodyBytes = scan.bodyBytes;
  FoundPacket* const found = found_.data();
  const uint64_t extra = extra_;
  uint32_t count = foundCount_;
  uint32_t zeroRun = 0;
  const uint8_t* const qAll = q0 + held;
  // After a batch that can't be classified, codes are decoded one at a time until q reaches this
  // place, instead of trying a batch again at each code.
  const uint8_t* retryAt = q0;
  while (q < qEnd) {
    if (q >= retryAt && qAll - q >= 33) {
      // Four words of short codes at a time: where each code starts
      // follows from the words' continuation bits, so no code waits for
      // the one before it to be decoded.
      uint32_t carry = 0;
      while (qAll - q >= 33) {
        const HVOX3CodeBatch batch = classifyCodeBatch<false>(q, carry);
        if (!batch.sound) {
          // A long code or a run of 0 ahead: code by code past it.
          retryAt = q + 32;
          break;
        }
        uint32_t starts = batch.starts;
        while (starts != 0) {
          const uint32_t j = static_cast<uint32_t>(std::countr_zero(starts));
          starts &= starts - 1;
          const uint32_t b0 = q[j];
          const uint32_t more = (b0 >> 5) & 1;
          const uint64_t value = (b0 & 0x1F) | (((uint32_t{q[j + 1]} & 0x7F) << 5) & (0u - more));
          const uint32_t isPacket = b0 >> 7;
          // Written for runs too, but count moves on only for packets, so the next code overwrites
          // a run's entry. count stays at or below i, which is below n, so the write is in range.
          found[count] =
              FoundPacket{bodyBytes, i, static_cast<uint32_t>(value), ((b0 >> 6) & 1) != 0};
          count += isPacket;
          bodyBytes += (value + extra) & (0 - uint64_t{isPacket});
          const uint64_t steps = isPacket ? 1 : value;
          // The block ends with this code. With 90 slots and i at 88, a run of 5 covers the 2 that
          // are left, and q is placed just behind the code before leaving.
          if (steps >= n - i) {
            q += j + 1 + more;
            done = true;
            break;
          }
          i += static_cast<uint32_t>(steps);
        }
        if (done) break;
        q += 32;
        carry = batch.carryOut;
      }
      if (done) break;
      // The second byte of a code taken with the last batch.
      q += carry;
      if (q >= qEnd) break;
    }
    uint64_t value = 0;
    uint32_t bytes = 0, isPacket = 0, raw = 0;
    // A longer code is left for findNextCode(), with q still on it.
    if (!decodeShortForm(q, value, bytes, isPacket, raw)) break;
    zeroRun |= (isPacket ^ 1) & static_cast<uint32_t>(value == 0);
    found[count] = FoundPacket{bodyBytes, i, static_cast<uint32_t>(value), raw != 0};
    count += isPacket;
    bodyBytes += (value + extra) & (0 - uint64_t{isPacket});
    const uint64_t steps = isPacket ? 1 : value;
    q += bytes;
    if (steps >= n - i) {
      done = true;
      break;
    }
    i += static_cast<uint32_t>(steps);
  }
  foundCount_ = count;
  // Runs of 0 are gathered in the loop and answered here once, before anything but foundCount_ is
  // written back.
  if (zeroRun != 0) {
    clearPackets(packets, n);
    return HV_STATUS_OX3_READ_ERROR;
  }
  scan.code += q - q0;
  scan.slot = i;
  scan.bodyBytes = bodyBytes;
  scan.done = done;
  return HV_STATUS_SUCCESS;
}

// Takes one code with the full decoder and refills the window if needed. The bodies' extent is not
// tested here; the body read checks their sum against the limit.
HVStatus HVOX3BufferedPacketReader::findNextCode(BlockScan& scan, HVOX3Packet* packets) {
  const uint32_t n = slotsPerBlock_;
  HVOX3HeaderCode code;
  HVStatus st = readCode(headerWindow_, scan.code, kFetchAhead, kJumpHeaderAhead, code);
  if (st == HV_STATUS_SUCCESS && code.packet && code.value > kMaxPacketLength) {
    st = HV_STATUS_OX3_READ_ERROR;
  }
  if (st != HV_STATUS_SUCCESS) {
    clearPackets(packets, n);
    return st;
  }
  scan.code += code.bytes;
  if (code.packet) {
    found_[foundCount_++] =
        FoundPacket{scan.bodyBytes, scan.slot, static_cast<uint32_t>(code.value), code.raw};
    scan.bodyBytes += code.value + extra_;
    ++scan.slot;
    return HV_STATUS_SUCCESS;
  }
  // A run that fills or passes the rest of the block ends the scan. Its surplus belongs to later
  // blocks and is dropped.
  if (code.value >= n - scan.slot) {
    scan.done = true;
    return HV_STATUS_SUCCESS;
  }
  scan.slot += static_cast<uint32_t>(code.value);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3BufferedPacketReader::attachBlockBodies(const HVOX3PacketIndexEntry& entry,
                                                      const BlockScan& scan,
                                                      HVOX3Packet* packets) {
  // From here the found offsets count from the entry's body position, in both branches.
  if (keptPasses_ != nullptr && file_ != nullptr) {
    return attachKeptBodies(entry.bodyPosition, scan.bodyBytes, packets);
  }
  // The block's bodies lie back to back: one read for all of them.
  const uint8_t* bytes = nullptr;
  const HVStatus st = bodyWindow_.require(entry.bodyPosition, scan.bodyBytes, kBodyAhead,
                                          kJumpBodyAhead, false, bytes);
  if (st != HV_STATUS_SUCCESS) {
    clearPackets(packets, slotsPerBlock_);
    return st;
  }
  return attachBodies(bytes, packets);
}

HVStatus HVOX3BufferedPacketReader::scanToBlock(const HVOX3PacketSlot& from,
                                                int64_t headerPosition, int64_t bodyPosition,
                                                uint32_t target, HVOX3PacketSlot& found,
                                                int64_t& foundBodyPosition,
                                                int64_t& foundHeaderPosition) {
  // Success with these zeros still in place means that no packet was found in the target block:
  // the walk left the row or passed the target, or the target lies before the start.
  found = HVOX3PacketSlot{0, 0, 0, 0};
  foundBodyPosition = 0;
  foundHeaderPosition = 0;
  HV_RETURN_IF_ERROR(ensureLimit());
  if (from.subband >= desc_->subbandCount || from.band >= desc_->bandCount ||
      from.pass >= desc_->packetsPerBlockBand) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const uint32_t across = desc_->blocksAcross(from.subband);
  if (across == 0 || from.block >= desc_->blockCount(from.subband)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (headerPosition < 0 || headerPosition >= limit_) return HV_STATUS_OX3_READ_ERROR;
  // The first block behind the row that from lies in: with 8 blocks across, block 19 gives 24.
  const uint64_t rowEnd = (uint64_t{from.block} / across + 1) * across;
  const uint64_t n = slotsPerBlock_;
  const uint32_t packetsPerBand = desc_->packetsPerBlockBand;
  // The walk's place: the slot of the next code to read.
  uint64_t block = from.block;
  uint64_t slot = uint64_t{from.band} * packetsPerBand + from.pass;
  int64_t p = headerPosition;
  int64_t body = bodyPosition;
  HVOX3HeaderCode code;
  // Every block starts with an empty run (plane 0 is never coded), so the
  // walk normally stops on a run that lands in the target; a target whose
  // first slot holds a packet is met the same way.
  bool onPacket = false;
  while (block < target || (block == target && !onPacket)) {
    HV_RETURN_IF_ERROR(readCode(headerWindow_, p, kWalkAhead, kWalkAhead, code));
    // Stops before the packet is consumed, so that p and body still point at its code and its
    // body.
    if (block == target && code.packet) {
      onPacket = true;
      break;
    }
    const uint64_t steps = code.packet ? 1 : code.value;
    if (code.packet) {
      if (code.value > kMaxPacketLength || body < 0 || body > limit_ ||
          code.value + extra_ > static_cast<uint64_t>(limit_ - body)) {
        return HV_STATUS_OX3_READ_ERROR;
      }
      // Packets ahead of the target move the body position along, which is how the target's body
      // is found without an index entry.
      body += static_cast<int64_t>(code.value + extra_);
    }
    p += code.bytes;
    // The right side is what is left of the row in slots. At block 22 of a row ending at 24, with
    // 90 slots per block and slot 30, that is 2 * 90 - 30 = 150.
    if (steps >= (rowEnd - block) * n - slot) return HV_STATUS_SUCCESS;  // leaves the row
    const uint64_t t = slot + steps;
    // A step can cross several blocks. Block 22, slot 30 and a run of 70 give t = 100, which is
    // block 23 and slot 10.
    block += t / n;
    slot = t % n;
    if (block > target) return HV_STATUS_SUCCESS;
  }
  if (block != target || !onPacket) return HV_STATUS_SUCCESS;
  found.block = target;
  found.subband = from.subband;
  // Undoes the slot numbering: with 30 packets per band, slot 65 is band 2 and pass 5.
  found.band = static_cast<uint16_t>(slot / packetsPerBand);
  found.pass = static_cast<uint8_t>(slot % packetsPerBand);
  foundBodyPosition = body;
  foundHeaderPosition = p;
  return HV_STATUS_SUCCESS;
}

// ---- layout 3 -------------------------------------------------------------------------------

HVStatus HVOX3Type3PacketReader::readIndex(HVOX3PacketStore& store, int64_t position) {
  HV_RETURN_IF_ERROR(ensureLimit());
  const uint8_t* field = nullptr;
  HV_RETURN_IF_ERROR(headerWindow_.require(position, 8, kIndexAhead, kIndexAhead, false, field));
  // The payload opens with an 8-byte group count. Each group then has the form of layout 2 and is
  // scanned by indexGroup() with a walk that starts over at the first slot.
  const uint64_t groups = loadBE(field, 8);
  int64_t groupStart = position + 8;
  // Every group takes at least its L field, so the count is bounded by the
  // bytes that remain; and every group starts behind the previous one.
  if (groups > static_cast<uint64_t>(limit_ - groupStart) / 8) return HV_STATUS_OX3_READ_ERROR;
  for (uint64_t g = 0; g < groups; ++g) {
    int64_t headerEnd = 0;
    HV_RETURN_IF_ERROR(indexGroup(store, groupStart, headerEnd));
    // Each group must end behind its start and within the limit, so the loop moves forwards and
    // the next start is valid.
    if (headerEnd <= groupStart || headerEnd > limit_) return HV_STATUS_OX3_READ_ERROR;
    groupStart = headerEnd;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Type3PacketReader::scanToBlock(const HVOX3PacketSlot& from, int64_t headerPosition,
                                             int64_t bodyPosition, uint32_t target,
                                             HVOX3PacketSlot& found, int64_t& foundBodyPosition,
                                             int64_t& foundHeaderPosition) {
  // Calls the base version on purpose, so that layout 3 answers that it has no such walk instead
  // of using that of layout 2.
  return HVOX3PacketReader::scanToBlock(from, headerPosition, bodyPosition, target, found,
                                        foundBodyPosition, foundHeaderPosition);
}

// ---- factory --------------------------------------------------------------------------------

namespace {

// Returns null for an unknown layout or when the reader can't be allocated. The reader keeps the
// desc pointer, so the description has to outlive it.
std::unique_ptr<HVOX3PacketReader> makePacketReader(const HVOX3ImageDesc* desc,
                                                    const HVOX3PacketStreamInfo& info,
                                                    HVStream* stream, bool ownsStream,
                                                    bool optimizable, bool keepOpen) {
  std::unique_ptr<HVOX3PacketReader> reader;
  switch (info.packetLayout) {
    case HV_OX3_PACKET_LAYOUT_INLINE:
      reader.reset(new (std::nothrow)
          HVOX3SimplePacketReader(desc, info, stream, ownsStream, optimizable, keepOpen));
      break;
    case HV_OX3_PACKET_LAYOUT_BUFFERED:
      reader.reset(new (std::nothrow)
          HVOX3BufferedPacketReader(desc, info, stream, ownsStream, optimizable, keepOpen));
      break;
    case HV_OX3_PACKET_LAYOUT_GROUPS:
      reader.reset(new (std::nothrow)
          HVOX3Type3PacketReader(desc, info, stream, ownsStream, optimizable, keepOpen));
      break;
    default:
      break;
  }
  // No reader exists to take over the stream, so an owned one is closed and deleted here; a
  // borrowed one is left to the caller.
  if (reader == nullptr && ownsStream && stream != nullptr) {
    std::unique_ptr<HVStream> owned(stream);
    (void)closeAndDeleteStream(owned);  // cleanup
  }
  return reader;
}

}  // namespace

std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamInfo& info,
                                                   std::unique_ptr<HVStream> stream,
                                                   bool optimizable, bool keepOpen) {
  // From here the reader (or, when it is refused, makePacketReader) owns it.
  return makePacketReader(desc, info, stream.release(), true, optimizable, keepOpen);
}

// The stream stays the caller's and must outlive the reader. The destructor does not close it, but
// end() does unless keepOpen is set.
std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamInfo& info,
                                                   HVStream* stream, bool optimizable,
                                                   bool keepOpen) {
  return makePacketReader(desc, info, stream, false, optimizable, keepOpen);
}

// Takes the stream over like the overload it calls, so the caller's pointer is empty afterwards
// even when null is returned.
std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamItem& item,
                                                   std::unique_ptr<HVStream> stream,
                                                   bool optimizable, bool keepOpen) {
  return newPacketReader(desc, HVOX3PacketStreamInfo::fromItem(item), std::move(stream),
                         optimizable, keepOpen);
}

// Passing a plain pointer selects the borrowing overload, so the stream is not deleted when no
// reader can be made.
std::unique_ptr<HVOX3PacketReader> newPacketReader(const HVOX3ImageDesc* desc,
                                                   const HVOX3PacketStreamItem& item,
                                                   HVStream* stream, bool optimizable,
                                                   bool keepOpen) {
  return newPacketReader(desc, HVOX3PacketStreamInfo::fromItem(item), stream, optimizable,
                         keepOpen);
}

}  // namespace Halvern
