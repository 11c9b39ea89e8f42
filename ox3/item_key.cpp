/*
 * Turns an item key into its binary form and back. Writing takes two steps because the payload
 * length is unknown when the key goes out: write stores an eight-byte placeholder and reports
 * where it lies, and patchLength fills it in once the payload is complete. Both write and
 * encodedSize take their field widths from widthFlags, while read gets them from decodeWidthFlags,
 * so those two must agree on the bit layout. Lookups compare keys through matchKeyValue, where a
 * wildcard on either side is enough.
 */
#include "ox3/item_key.h"

#include "support/byte_io.h"

namespace Halvern {

namespace {

// Type-byte bits a reader refuses, and the bit that announces the flag bytes.
constexpr uint8_t kTypeReservedBits = 0xB0;
constexpr uint8_t kTypeFlagsPresent = 0x40;
constexpr uint64_t kPlaceholderLength = 0x00000000FFFFFFFFull;

// Maps a byte width to the two-bit code that decodeWidthFlags uses as a table index. Widths 4 and
// 8 both give 3, the last slot of either table: 4 bytes for an index, 8 for a length.
unsigned widthCode(unsigned width) {
  switch (width) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

unsigned valueWidth(uint32_t value) {
  if (value == 0) return 0;
  if (value < 0x100) return 1;
  if (value < 0x10000) return 2;
  return 4;
}

unsigned lengthWidth(uint64_t length) {
  if (length < 0x100) return 1;
  if (length < 0x10000) return 2;
  if (length < 0x100000000ull) return 4;
  return 8;
}

// This relation is not transitive: 1 matches the wildcard and the wildcard matches 2, but 1 does
// not match 2. It therefore cannot serve as the equality of a map or set.
bool matchKeyValue(uint32_t a, uint32_t b) {
  return a == HVOX3WildcardIndex || b == HVOX3WildcardIndex || a == b;
}

HVOX3ItemKey::HVOX3ItemKey(uint32_t t, uint32_t i0, uint32_t i1, uint32_t i2, uint8_t fA,
                           uint8_t fB)
    : type(t), flagA(fA), flagB(fB), index0(i0), index1(i1), index2(i2) {}

std::unique_ptr<HVOX3ItemKey> HVOX3ItemKey::clone() const {
  return std::make_unique<HVOX3ItemKey>(*this);
}

bool HVOX3ItemKey::equals(const HVOX3ItemKey& other) const { return matches(other); }

bool HVOX3ItemKey::matches(const HVOX3ItemKey& other) const {
  return matchKeyValue(type, other.type) && matchKeyValue(index0, other.index0) &&
         matchKeyValue(index1, other.index1) && matchKeyValue(index2, other.index2);
}

HVOX3KeyWidths HVOX3ItemKey::decodeWidthFlags(uint8_t byte) {
  static const unsigned kIndexWidth[4] = {0, 1, 2, 4};
  static const unsigned kLengthWidth[4] = {1, 2, 4, 8};
  HVOX3KeyWidths w;
  w.index0 = kIndexWidth[(byte >> 6) & 3];
  w.index1 = kIndexWidth[(byte >> 4) & 3];
  w.index3 = (byte & 0x08) ? 4 : 0;
  w.index2 = (byte & 0x04) ? 4 : 0;
  w.length = kLengthWidth[byte & 3];
  return w;
}

uint8_t HVOX3ItemKey::widthFlags(HVOX3KeyWidths* widths) const {
  HVOX3KeyWidths w;
  w.index0 = valueWidth(index0);
  w.index1 = valueWidth(index1);
  // index2 and index3 have one bit each in the flags byte, so they are either absent or four bytes
  // long, even for a small value.
  w.index2 = index2 != 0 ? 4 : 0;
  w.index3 = index3 != 0 ? 4 : 0;
  // write reserves eight bytes whatever the payload turns out to be, so the width is taken from
  // the all-ones length.
  w.length = lengthWidth(HVOX3LengthToEnd);
  if (widths != nullptr) *widths = w;
  // With index0 = 1, index1 = 0, index2 = 300 and index3 = 0 this gives 0x40 | 0x04 | 0x03 = 0x47;
  // encodedSize is then 2 + 1 + 4 + 8 = 15 without flag bytes.
  return static_cast<uint8_t>((widthCode(w.index0) << 6) | (widthCode(w.index1) << 4) |
                              (w.index3 != 0 ? 0x08 : 0) | (w.index2 != 0 ? 0x04 : 0) |
                              widthCode(w.length));
}

uint32_t HVOX3ItemKey::encodedSize() const {
  HVOX3KeyWidths w;
  widthFlags(&w);
  const bool flags = flagA != 0 || flagB != 0;
  return 2 + w.index0 + w.index1 + w.index2 + w.index3 + (flags ? 2 : 0) + w.length;
}

HVStatus HVOX3ItemKey::read(HVStream& stream, uint64_t& payloadLength) {
  payloadLength = 0;
  hasPosition = true;
  headerPosition = stream.tell();
  headerLength = 0;
  if (headerPosition < 0) return HV_STATUS_OX3_READ_ERROR;

  // The type and width-flags bytes tell how long the rest is; the rest comes
  // in one read.
  uint8_t head[2] = {0, 0};
  HV_RETURN_IF_ERROR(readU8(stream, head[0], HV_STATUS_OX3_READ_ERROR));
  type = head[0] & 0x0F;
  const bool reserved = (head[0] & kTypeReservedBits) != 0;
  const bool hasFlags = (head[0] & kTypeFlagsPresent) != 0;
  HV_RETURN_IF_ERROR(readU8(stream, head[1], HV_STATUS_OX3_READ_ERROR));
  const HVOX3KeyWidths w = decodeWidthFlags(head[1]);

  const uint32_t restSize =
      w.index0 + w.index1 + w.index3 + w.index2 + (hasFlags ? 2 : 0) + w.length;
  // restSize is at most 16 + 2 + 8 = 26, so it fits whatever the width-flags byte says.
  uint8_t rest[HVOX3MaxKeySize];
  const uint32_t got = stream.read(rest, restSize);
  // Fields are filled from what arrived, so a short key leaves what was read.
  HVByteReader in(rest, got);
  uint64_t v = 0;
  // Cleared first so that a key object used for a second read keeps no index or flag of the first
  // when the data ends early.
  index0 = index1 = index2 = index3 = 0;
  flagA = flagB = 0;
  HV_RETURN_IF_ERROR(in.uintBE(v, w.index0, HV_STATUS_OX3_READ_ERROR));
  index0 = static_cast<uint32_t>(v);
  HV_RETURN_IF_ERROR(in.uintBE(v, w.index1, HV_STATUS_OX3_READ_ERROR));
  index1 = static_cast<uint32_t>(v);
  // index3 comes before index2 in the stream; write uses the same order.
  HV_RETURN_IF_ERROR(in.uintBE(v, w.index3, HV_STATUS_OX3_READ_ERROR));
  index3 = static_cast<uint32_t>(v);
  HV_RETURN_IF_ERROR(in.uintBE(v, w.index2, HV_STATUS_OX3_READ_ERROR));
  index2 = static_cast<uint32_t>(v);
  if (hasFlags) {
    HV_RETURN_IF_ERROR(in.u8(flagA, HV_STATUS_OX3_READ_ERROR));
    HV_RETURN_IF_ERROR(in.u8(flagB, HV_STATUS_OX3_READ_ERROR));
  }
  HV_RETURN_IF_ERROR(in.uintBE(v, w.length, HV_STATUS_OX3_READ_ERROR));
  payloadLength = v;

  const int64_t end = stream.tell();
  if (end < 0) return HV_STATUS_OX3_READ_ERROR;
  headerLength = end - headerPosition;
  return reserved ? HV_STATUS_OX3_BAD_VERSION : HV_STATUS_SUCCESS;
}

HVStatus HVOX3ItemKey::write(HVStream& stream, int64_t& lengthPosition) const {
  lengthPosition = -1;
  // A reader takes only the low four bits of the type and refuses the others.
  if (type > HVOX3MaxItemType) return HV_STATUS_OX3_BAD_ARGUMENT;
  const int64_t start = stream.tell();
  if (start < 0) return HV_STATUS_OX3_WRITE_ERROR;

  HVOX3KeyWidths w;
  const uint8_t flagsByte = widthFlags(&w);
  const bool hasFlags = flagA != 0 || flagB != 0;
  uint8_t buffer[HVOX3MaxKeySize];
  uint32_t n = 0;
  buffer[n++] = static_cast<uint8_t>(type | (hasFlags ? kTypeFlagsPresent : 0));
  buffer[n++] = flagsByte;
  storeBE(buffer + n, index0, w.index0);
  n += w.index0;
  storeBE(buffer + n, index1, w.index1);
  n += w.index1;
  storeBE(buffer + n, index3, w.index3);
  n += w.index3;
  storeBE(buffer + n, index2, w.index2);
  n += w.index2;
  if (hasFlags) {
    buffer[n++] = flagA;
    buffer[n++] = flagB;
  }
  // Taken before the placeholder is added to n: a key at 100 with 7 bytes ahead of its length
  // field gives 107.
  const int64_t lengthAt = start + n;
  storeBE(buffer + n, kPlaceholderLength, 8);
  n += 8;
  HV_RETURN_IF_ERROR(writeExact(stream, buffer, n, HV_STATUS_OX3_WRITE_ERROR));
  lengthPosition = lengthAt;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ItemKey::patchLength(HVStream& stream, int64_t lengthPosition,
                                   uint64_t payloadLength) const {
  const int64_t here = stream.tell();
  if (here < 0) return HV_STATUS_OX3_IO_ERROR;
  HV_RETURN_IF_ERROR(stream.seek(lengthPosition, HV_SEEK_BEGIN));
  HV_RETURN_IF_ERROR(writeU64(stream, payloadLength, HV_STATUS_OX3_WRITE_ERROR));
  return stream.seek(here, HV_SEEK_BEGIN);
}

}  // namespace Halvern
