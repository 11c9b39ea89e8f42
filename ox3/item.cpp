/*
 * Turns the payloads of an OX3 file into item objects and back. A factory makes an empty item from
 * the key's type, and two further factories pick a reader or writer by the item's class. Every
 * reader resolves the declared length against the stream's real size before it takes payload
 * bytes, then fills the item it borrows. Packet streams and substreams keep only positions, so
 * their bytes stay in the file and their writers refuse. The payload view has no position of its
 * own: it shares the inner stream's, so moving either one moves both.
 */
#include "ox3/item.h"

#include "ox3/image_desc.h"
#include "support/byte_io.h"

namespace Halvern {

namespace {

// One byte of packet order, one of layout and eight of packet count.
constexpr uint32_t kPacketHeadBytes = 10;
// The largest count that fits the 32-bit lengths used by the stream calls and by the type-2
// prefix.
constexpr uint64_t kMaxItemBytes = 0xFFFFFFFFull;

// Null when the other item is of another class, which lets each equals answer false without
// comparing type codes.
template <typename T>
const T* sameType(const HVOX3Item& other) {
  return dynamic_cast<const T*>(&other);
}

}  // namespace

// ---- payload view ------------------------------------------------------------

HVStatus HVOX3PayloadView::open() {
  // Opening does not seek to start_; the position stays wherever the inner stream has it.
  eof_ = false;
  if (inner_->isOpen()) return HV_STATUS_SUCCESS;
  return inner_->open();
}

// Clips the request to the window. With the window [100, 110) and the position at 106, a request
// for 8 bytes asks the inner stream for 4 and sets the end flag; a request for exactly 4 leaves
// the flag clear until the next read.
uint32_t HVOX3PayloadView::read(void* buffer, uint32_t count) {
  const int64_t pos = inner_->tell();
  // A failed tell is an error and not an end, so the flag is cleared and the caller has to ask
  // getLastError.
  if (pos < 0) {
    eof_ = false;
    return 0;
  }
  // The shared position may lie outside the window. Without this test, a position past end_ would
  // make the difference below negative and, once cast, a huge byte count.
  if (pos < start_ || pos >= end_) {
    eof_ = true;
    return 0;
  }
  const uint64_t available = static_cast<uint64_t>(end_ - pos);
  // Compared in 64 bits before narrowing, so a window over 4 GiB does not lose its high bits.
  const uint32_t ask = available < count ? static_cast<uint32_t>(available) : count;
  const uint32_t got = inner_->read(buffer, ask);
  eof_ = got < count;
  return got;
}

// Offsets are positions of the inner stream, not of the window. For the window [100, 110), offset
// 0 from the beginning is refused, 100 reaches the first byte, and -4 from the end reaches 106.
HVStatus HVOX3PayloadView::seek(int64_t offset, HVSeekDir origin) {
  int64_t base = 0;
  switch (origin) {
    case HV_SEEK_BEGIN:
      base = 0;
      break;
    case HV_SEEK_CUR:
      base = inner_->tell();
      if (base < 0) return inner_->getLastError();
      break;
    case HV_SEEK_END:
      base = end_;
      break;
    default:
      return HV_STATUS_FAILURE;
  }
  // Cleared before the target is checked, so a refused seek also resets the end flag.
  eof_ = false;
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  // A target equal to end_ is allowed; the next read there returns 0 and sets the end flag.
  if (target < start_ || target > end_) return HV_STATUS_STREAM_INVALID_ARGUMENTS;
  return inner_->seek(target, HV_SEEK_BEGIN);
}

HVStatus resolvePayloadLength(HVStream& stream, uint64_t length, uint64_t& resolved) {
  resolved = 0;
  const int64_t pos = stream.tell();
  if (pos < 0) return HV_STATUS_OX3_READ_ERROR;
  const int64_t size = streamSize(&stream);
  if (size < 0 || pos > size) return HV_STATUS_OX3_READ_ERROR;
  const uint64_t remaining = static_cast<uint64_t>(size - pos);
  // Tested before the range check, which would otherwise refuse the all-ones length as too long.
  // At position 100 of a 150-byte stream it resolves to 50.
  if (length == HVOX3LengthToEnd) {
    resolved = remaining;
    return HV_STATUS_SUCCESS;
  }
  // Compared with the remainder instead of adding the length to the position, which could
  // overflow.
  if (length > remaining) return HV_STATUS_OX3_READ_ERROR;
  resolved = length;
  return HV_STATUS_SUCCESS;
}

// ---- items -----------------------------------------------------------------

bool HVOX3Item::matches(const HVOX3Item& other) const { return key().equals(other.key()); }

std::unique_ptr<HVOX3Item> HVOX3BlobItem::clone() const {
  auto copy = std::make_unique<HVOX3BlobItem>(key());
  copy->data_ = data_;
  return copy;
}

// Compares the bytes only; the keys are left to matches.
bool HVOX3BlobItem::equals(const HVOX3Item& other) const {
  const auto* o = sameType<HVOX3BlobItem>(other);
  return o != nullptr && o->data_ == data_;
}

// The pointer refers to the item's own storage and holds until the next setData or the item's end.
// For an empty item it may be null, with a count of 0.
void HVOX3BlobItem::getData(const uint8_t*& bytes, uint32_t& count) const {
  bytes = data_.data();
  count = static_cast<uint32_t>(data_.size());
}

HVOX3ImageInfoItem::HVOX3ImageInfoItem(const HVOX3ItemKey& key) : HVOX3Item(key) {}
// Defined here because the header only forward-declares HVOX3ImageDesc, and unique_ptr needs the
// complete type to delete it.
HVOX3ImageInfoItem::~HVOX3ImageInfoItem() = default;

// Only ever sets the region bit. A later description that is not adjusted leaves it set until
// setFlagWord replaces the word.
void HVOX3ImageInfoItem::noteDesc() {
  if (desc_ != nullptr && desc_->adjusted) flagWord_ |= HV_OX3_DESC_FLAG_REGION;
}

void HVOX3ImageInfoItem::setImageDesc(std::unique_ptr<HVOX3ImageDesc> desc) {
  ownedDesc_ = std::move(desc);
  desc_ = ownedDesc_.get();
  noteDesc();
}

// Destroys an owned description first, so the argument must not be the one the item owns. The
// caller keeps the borrowed one alive while the item uses it.
void HVOX3ImageInfoItem::setImageDesc(HVOX3ImageDesc* borrowedDesc) {
  ownedDesc_.reset();
  desc_ = borrowedDesc;
  noteDesc();
}

void HVOX3ImageInfoItem::setByteFlag(bool b) {
  byteFlag_ = b;
  if (b) {
    flagWord_ |= HV_OX3_DESC_FLAG_BYTE;
  } else {
    flagWord_ &= ~HV_OX3_DESC_FLAG_BYTE;
  }
}

// A borrowed description becomes an owned copy. The flag word is set last because both earlier
// setters alter its bits, and the copy must carry the exact word.
std::unique_ptr<HVOX3Item> HVOX3ImageInfoItem::clone() const {
  auto copy = std::make_unique<HVOX3ImageInfoItem>(key());
  if (desc_ != nullptr) copy->setImageDesc(std::make_unique<HVOX3ImageDesc>(*desc_));
  copy->setByteFlag(byteFlag_);
  copy->setFlagWord(flagWord_);
  return copy;
}

bool HVOX3ImageInfoItem::equals(const HVOX3Item& other) const {
  const auto* o = sameType<HVOX3ImageInfoItem>(other);
  if (o == nullptr || o->byteFlag_ != byteFlag_ || o->flagWord_ != flagWord_) return false;
  // Two items without a description are equal here; one with and one without are not.
  if (desc_ == nullptr || o->desc_ == nullptr) return desc_ == o->desc_;
  return *desc_ == *o->desc_;
}

// The position and declared length stay at their defaults, so hasPosition is false on the copy.
std::unique_ptr<HVOX3Item> HVOX3PositionedBlobItem::clone() const {
  auto copy = std::make_unique<HVOX3PositionedBlobItem>(key());
  copy->data_ = data_;
  return copy;
}

bool HVOX3PositionedBlobItem::equals(const HVOX3Item& other) const {
  const auto* o = sameType<HVOX3PositionedBlobItem>(other);
  return o != nullptr && o->data_ == data_;
}

void HVOX3PositionedBlobItem::setPosition(int64_t position, uint64_t declaredLength) {
  position_ = position;
  declaredLength_ = declaredLength;
  hasPosition_ = true;
}

// The packet data positions stay 0, so a copy equals its source but cannot be used to locate
// packets.
std::unique_ptr<HVOX3Item> HVOX3PacketStreamItem::clone() const {
  auto copy = std::make_unique<HVOX3PacketStreamItem>(key());
  copy->packetOrder = packetOrder;
  copy->packetLayout = packetLayout;
  copy->packetCount = packetCount;
  return copy;
}

bool HVOX3PacketStreamItem::equals(const HVOX3Item& other) const {
  const auto* o = sameType<HVOX3PacketStreamItem>(other);
  return o != nullptr && o->packetOrder == packetOrder && o->packetLayout == packetLayout &&
         o->packetCount == packetCount;
}

// The range is all this item holds, so the copy keeps it; it still refers to the stream the source
// was read from.
std::unique_ptr<HVOX3Item> HVOX3SubstreamItem::clone() const {
  auto copy = std::make_unique<HVOX3SubstreamItem>(key());
  copy->setRange(start_, end_);
  return copy;
}

bool HVOX3SubstreamItem::equals(const HVOX3Item& other) const {
  const auto* o = sameType<HVOX3SubstreamItem>(other);
  return o != nullptr && o->start_ == start_ && o->end_ == end_;
}

// ---- readers and writers -----------------------------------------------------

HVStatus HVOX3BlobItemReader::read(HVStream& stream, uint64_t payloadLength) {
  uint64_t n = 0;
  HV_RETURN_IF_ERROR(resolvePayloadLength(stream, payloadLength, n));
  // The item counts its bytes in 32 bits.
  if (n > kMaxItemBytes) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // Allocated only after the length was checked against the bytes left in the stream, so a false
  // length cannot cause a huge allocation.
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  HV_RETURN_IF_ERROR(
      readExact(stream, bytes.data(), static_cast<uint32_t>(n), HV_STATUS_OX3_READ_ERROR));
  // Stored only after a complete read; a failure leaves the item's earlier bytes in place.
  item_.setData(std::move(bytes));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3BlobItemWriter::write(HVStream& stream) {
  const auto& bytes = item_.bytes();
  if (bytes.size() > kMaxItemBytes) return HV_STATUS_OX3_BAD_ARGUMENT;
  return writeExact(stream, bytes.data(), static_cast<uint32_t>(bytes.size()),
                    HV_STATUS_OX3_WRITE_ERROR);
}

HVStatus HVOX3ImageInfoItemReader::read(HVStream& stream, uint64_t payloadLength) {
  uint64_t n = 0;
  HV_RETURN_IF_ERROR(resolvePayloadLength(stream, payloadLength, n));
  HVOX3ImageInfoPayload payload;
  const HVOX3ItemKey& key = item_.key();
  const HVStatus status =
      readImageInfoPayload(stream, n, key.flagA, key.flagB, key.index2, payload);
  // The description stays with the item even when a later part failed.
  if (payload.desc) item_.setImageDesc(std::move(payload.desc));
  if (status != HV_STATUS_SUCCESS) return status;
  // The optimizable mark is taken from the flag word, which the item receives separately below.
  if (item_.desc() != nullptr) {
    item_.desc()->optimizable = (payload.flagWord & HV_OX3_DESC_FLAG_OPTIMIZABLE) != 0;
  }
  item_.setByteFlag(false);
  // Has to come last: setImageDesc and setByteFlag both change bits of the word, and this puts
  // back the word as read.
  item_.setFlagWord(payload.flagWord);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ImageInfoItemWriter::write(HVStream& stream) {
  if (item_.desc() == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // A reader refuses a type-1 key with flag bytes.
  if (item_.flagA() != 0 || item_.flagB() != 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  return writeImageInfoPayload(stream, *item_.desc(), item_.flagWord());
}

HVStatus HVOX3PositionedBlobItemReader::read(HVStream& stream, uint64_t payloadLength) {
  const int64_t start = stream.tell();
  if (start < 0) return HV_STATUS_OX3_READ_ERROR;
  // Noted before any check, so the position is known even when the read fails. It is the position
  // of the length prefix, not of the data, and the declared length may still be all ones.
  item_.setPosition(start, payloadLength);
  uint64_t available = 0;
  HV_RETURN_IF_ERROR(resolvePayloadLength(stream, payloadLength, available));
  // Keeps the subtraction below from wrapping. With 20 bytes available the prefix may claim up to
  // 16; a smaller claim is accepted and the rest stays unread.
  if (available < 4) return HV_STATUS_OX3_READ_ERROR;
  uint32_t n = 0;
  HV_RETURN_IF_ERROR(readU32(stream, n, HV_STATUS_OX3_READ_ERROR));
  // The prefix must not claim more than its item holds.
  if (n > available - 4) return HV_STATUS_OX3_FORMAT_ERROR;
  std::vector<uint8_t> bytes(n);
  HV_RETURN_IF_ERROR(readExact(stream, bytes.data(), n, HV_STATUS_OX3_READ_ERROR));
  item_.setData(std::move(bytes));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3PositionedBlobItemWriter::write(HVStream& stream) {
  const auto& bytes = item_.bytes();
  if (bytes.size() > kMaxItemBytes) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  HV_RETURN_IF_ERROR(writeU32(stream, n, HV_STATUS_OX3_WRITE_ERROR));
  return writeExact(stream, bytes.data(), n, HV_STATUS_OX3_WRITE_ERROR);
}

HVStatus HVOX3PacketStreamItemReader::read(HVStream& stream, uint64_t payloadLength) {
  if (item_.flagA() != 0 || item_.flagB() > 1) return HV_STATUS_OX3_BAD_VERSION;
  // Taken before the head is read, because the end of the packet data is counted from the
  // payload's first byte.
  const int64_t start = stream.tell();
  if (start < 0) return HV_STATUS_OX3_READ_ERROR;
  uint64_t n = 0;
  HV_RETURN_IF_ERROR(resolvePayloadLength(stream, payloadLength, n));
  if (n < kPacketHeadBytes) return HV_STATUS_OX3_READ_ERROR;
  uint8_t order = 0;
  uint8_t layout = 0;
  HV_RETURN_IF_ERROR(readU8(stream, order, HV_STATUS_OX3_READ_ERROR));
  // Fields are stored as they are read, so a failure further on leaves the item partly filled.
  item_.packetOrder = order;
  HV_RETURN_IF_ERROR(readU8(stream, layout, HV_STATUS_OX3_READ_ERROR));
  item_.packetLayout = layout;
  HV_RETURN_IF_ERROR(readU64(stream, item_.packetCount, HV_STATUS_OX3_READ_ERROR));
  item_.packetDataPosition = stream.tell();
  if (item_.packetDataPosition < 0) return HV_STATUS_OX3_READ_ERROR;
  // For a payload of 500 bytes at 1000, the packet data runs from 1010 to 1500. A payload of just
  // the head gives an empty range.
  item_.packetDataEnd = start + static_cast<int64_t>(n);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3PacketStreamItemWriter::write(HVStream&) { return HV_STATUS_OX3_NOTREACHED; }

HVStatus HVOX3SubstreamItemReader::read(HVStream& stream, uint64_t payloadLength) {
  const int64_t start = stream.tell();
  if (start < 0) return HV_STATUS_OX3_READ_ERROR;
  // An "up to the end" length ends at the stream's size.
  uint64_t n = 0;
  HV_RETURN_IF_ERROR(resolvePayloadLength(stream, payloadLength, n));
  // No embedded byte is read. The sum cannot overflow, since the resolved length never reaches
  // past the stream's size.
  item_.setRange(start, start + static_cast<int64_t>(n));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3SubstreamItemWriter::write(HVStream&) { return HV_STATUS_OX3_NOTREACHED; }

// ---- factories ---------------------------------------------------------------

std::unique_ptr<HVOX3Item> newOX3ItemForKey(const HVOX3ItemKey& key) {
  // A new item type needs a case here and a branch in both factories below; otherwise its items
  // get no reader or writer.
  switch (key.type) {
    case HV_OX3_ITEM_BLOB:
      return std::make_unique<HVOX3BlobItem>(key);
    case HV_OX3_ITEM_IMAGE_INFO:
      return std::make_unique<HVOX3ImageInfoItem>(key);
    case HV_OX3_ITEM_POSITIONED_BLOB:
      return std::make_unique<HVOX3PositionedBlobItem>(key);
    case HV_OX3_ITEM_PACKET_STREAM:
      return std::make_unique<HVOX3PacketStreamItem>(key);
    case HV_OX3_ITEM_SUBSTREAM:
      return std::make_unique<HVOX3SubstreamItem>(key);
    default:
      return nullptr;
  }
}

// Chosen by the object's class and not by key().type. The item classes are final, so the order of
// the tests does not matter.
std::unique_ptr<HVOX3ItemReader> newOX3ItemReader(HVOX3Item& item) {
  if (auto* i = dynamic_cast<HVOX3BlobItem*>(&item)) return std::make_unique<HVOX3BlobItemReader>(*i);
  if (auto* i = dynamic_cast<HVOX3ImageInfoItem*>(&item)) {
    return std::make_unique<HVOX3ImageInfoItemReader>(*i);
  }
  if (auto* i = dynamic_cast<HVOX3PositionedBlobItem*>(&item)) {
    return std::make_unique<HVOX3PositionedBlobItemReader>(*i);
  }
  if (auto* i = dynamic_cast<HVOX3PacketStreamItem*>(&item)) {
    return std::make_unique<HVOX3PacketStreamItemReader>(*i);
  }
  if (auto* i = dynamic_cast<HVOX3SubstreamItem*>(&item)) {
    return std::make_unique<HVOX3SubstreamItemReader>(*i);
  }
  return nullptr;
}

// Packet streams and substreams do get a writer, but its write fails, so a non-null result does
// not mean the item can be written.
std::unique_ptr<HVOX3ItemWriter> newOX3ItemWriter(HVOX3Item& item) {
  if (auto* i = dynamic_cast<HVOX3BlobItem*>(&item)) return std::make_unique<HVOX3BlobItemWriter>(*i);
  if (auto* i = dynamic_cast<HVOX3ImageInfoItem*>(&item)) {
    return std::make_unique<HVOX3ImageInfoItemWriter>(*i);
  }
  if (auto* i = dynamic_cast<HVOX3PositionedBlobItem*>(&item)) {
    return std::make_unique<HVOX3PositionedBlobItemWriter>(*i);
  }
  if (auto* i = dynamic_cast<HVOX3PacketStreamItem*>(&item)) {
    return std::make_unique<HVOX3PacketStreamItemWriter>(*i);
  }
  if (auto* i = dynamic_cast<HVOX3SubstreamItem*>(&item)) {
    return std::make_unique<HVOX3SubstreamItemWriter>(*i);
  }
  return nullptr;
}

}  // namespace Halvern
