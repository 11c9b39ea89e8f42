// Item keys: the head of every item of an OX3 file. A key names the item's
// type, up to four 32-bit indices and two flag bytes, and ends with the length
// of the payload that follows. In the file each index takes as few bytes as
// its value needs, announced by a width-flags byte; all numbers big-endian.
#pragma once

#include <cstdint>
#include <memory>

#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

// In `type` or an index: matches any value.
constexpr uint32_t HVOX3WildcardIndex = 0xFFFFFFFFu;
// A payload length of all ones: the payload runs to the end of the stream.
constexpr uint64_t HVOX3LengthToEnd = 0xFFFFFFFFFFFFFFFFull;
// The highest type the binary form can hold.
constexpr uint32_t HVOX3MaxItemType = 15;
// The longest binary key: type, width flags, four 4-byte indices, two flag
// bytes, an 8-byte length.
constexpr uint32_t HVOX3MaxKeySize = 28;

// Byte widths of the variable fields of a key.
struct HVOX3KeyWidths {
  unsigned index0 = 0;
  unsigned index1 = 0;
  unsigned index2 = 0;
  unsigned index3 = 0;
  unsigned length = 8;
};

// 0 for 0, 1 below 256, 2 below 65536, else 4.
unsigned valueWidth(uint32_t value);
// The width of a payload length: 1, 2, 4 or 8 bytes; all ones takes 8.
unsigned lengthWidth(uint64_t length);
// True when either value is the wildcard or both are equal.
bool matchKeyValue(uint32_t a, uint32_t b);

class HVOX3ItemKey;

class HVOX3ItemKeyBase {
 public:
  virtual ~HVOX3ItemKeyBase() = default;
  virtual std::unique_ptr<HVOX3ItemKey> clone() const = 0;
  virtual bool equals(const HVOX3ItemKey& other) const = 0;
  HV_MUST_USE virtual HVStatus read(HVStream& stream, uint64_t& payloadLength) = 0;
  HV_MUST_USE virtual HVStatus patchLength(HVStream& stream, int64_t lengthPosition,
                               uint64_t payloadLength) const = 0;
  HV_MUST_USE virtual HVStatus write(HVStream& stream, int64_t& lengthPosition) const = 0;
};

class HVOX3ItemKey : public HVOX3ItemKeyBase {
 public:
  HVOX3ItemKey() = default;
  HVOX3ItemKey(uint32_t type, uint32_t index0, uint32_t index1, uint32_t index2, uint8_t flagA = 0,
               uint8_t flagB = 0);
  HVOX3ItemKey(const HVOX3ItemKey&) = default;
  HVOX3ItemKey& operator=(const HVOX3ItemKey&) = default;
  ~HVOX3ItemKey() override = default;

  // A copy of every field, the recorded position included.
  std::unique_ptr<HVOX3ItemKey> clone() const override;
  // matches(other).
  bool equals(const HVOX3ItemKey& other) const override;
  // type, index0, index1 and index2 each pass matchKeyValue; index3, the flags
  // and the position take no part.
  bool matches(const HVOX3ItemKey& other) const;

  // Reads a key at the stream's position and gives its payload length.
  // HV_STATUS_OX3_READ_ERROR for a short key or a bad position;
  // HV_STATUS_OX3_BAD_VERSION for a type byte with bit 7, 5 or 4 set, reported
  // after the whole key was read.
  HV_MUST_USE HVStatus read(HVStream& stream, uint64_t& payloadLength) override;
  // Writes the key with an eight-byte placeholder length and gives the stream
  // position of that length. HV_STATUS_OX3_BAD_ARGUMENT for a type the binary
  // form cannot hold (above 15); HV_STATUS_OX3_WRITE_ERROR for a short write or
  // a bad position.
  HV_MUST_USE HVStatus write(HVStream& stream, int64_t& lengthPosition) const override;
  // Writes the eight-byte payload length at lengthPosition and returns to the
  // position the stream had. HV_STATUS_OX3_IO_ERROR for a bad position,
  // HV_STATUS_OX3_WRITE_ERROR for a short write.
  HV_MUST_USE HVStatus patchLength(HVStream& stream, int64_t lengthPosition,
                       uint64_t payloadLength) const override;

  // Bytes `write` writes for this key.
  uint32_t encodedSize() const;
  // The width-flags byte `write` uses, and its widths.
  uint8_t widthFlags(HVOX3KeyWidths* widths = nullptr) const;
  static HVOX3KeyWidths decodeWidthFlags(uint8_t byte);

  uint32_t type = 0;
  uint8_t flagA = 0;
  uint8_t flagB = 0;
  // Set by `read`.
  bool hasPosition = false;
  uint32_t index0 = 0;
  uint32_t index1 = 0;
  uint32_t index2 = 0;
  // Never set by the constructors; a key read from a file holds the file's.
  uint32_t index3 = 0;
  // Stream position of the key's first byte as read.
  int64_t headerPosition = 0;
  // Bytes the key took in the stream, its length field included.
  int64_t headerLength = 0;
};

// The three indices that name a type-2 item (2, index0, index1, index2):
// (1, 0, image id) is an image's metadata block, (3, 0, image id) its
// auxiliary record.
struct HVOX3ItemId {
  HVOX3ItemId() = default;
  HVOX3ItemId(uint32_t i0, uint32_t i1, uint32_t i2) : index0(i0), index1(i1), index2(i2) {}
  void set(uint32_t i0, uint32_t i1, uint32_t i2) {
    index0 = i0;
    index1 = i1;
    index2 = i2;
  }
  bool operator==(const HVOX3ItemId& other) const {
    return index0 == other.index0 && index1 == other.index1 && index2 == other.index2;
  }
  bool operator!=(const HVOX3ItemId& other) const { return !(*this == other); }
  // An order for sets and maps of ids.
  bool operator<(const HVOX3ItemId& other) const {
    if (index0 != other.index0) return index0 < other.index0;
    if (index1 != other.index1) return index1 < other.index1;
    return index2 < other.index2;
  }

  uint32_t index0 = 0;
  uint32_t index1 = 0;
  uint32_t index2 = 0;
};

}  // namespace Halvern
