// The description of one native OX3 image (the payload of its type-1 item):
// size, levels, code-block size, bands, data type and sample range, colour
// codes, and the valid region left after a crop or a removal of levels.
//
// HVOX3ImageDesc derives the subband table (size and code-block grid of every
// subband) and the block and region arithmetic that the packet layer, the
// code-block coder, the decoders and the optimizer share.
//
// Subband codes run from 0 to 4 * levelCount: code 0 is the low-pass band
// left after all levels; level k (0 the coarsest) has the codes 4k + 1 to
// 4k + 4. The orientation of a code c >= 1 is (c - 1) mod 4: 0 low-pass in
// both directions, 1 high-pass across, 2 high-pass down, 3 high-pass in both.
//
// A description that comes from a file has passed validate(): its table is
// built, every block count fits its 16-bit field and the totals fit their
// 32-bit fields. A subband code at or above subbandCount reads as a subband
// without blocks.
#pragma once

#include <cstdint>
#include <memory>

#include "image/pixel.h"
#include "ox3/geometry.h"
#include "support/byte_io.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

// OX3 data type codes (HVOX3ImageDesc::dataType); 0 means no type.
constexpr uint32_t HV_OX3_DATATYPE_NONE = 0;
constexpr uint32_t HV_OX3_DATATYPE_UINT8 = 5;
constexpr uint32_t HV_OX3_DATATYPE_SINT8 = 6;
constexpr uint32_t HV_OX3_DATATYPE_UINT16 = 7;
constexpr uint32_t HV_OX3_DATATYPE_SINT16 = 8;
constexpr uint32_t HV_OX3_DATATYPE_UINT32 = 9;
constexpr uint32_t HV_OX3_DATATYPE_SINT32 = 10;
constexpr uint32_t HV_OX3_DATATYPE_UINT64 = 11;
constexpr uint32_t HV_OX3_DATATYPE_SINT64 = 12;
constexpr uint32_t HV_OX3_DATATYPE_UINT24 = 13;
constexpr uint32_t HV_OX3_DATATYPE_UINT48 = 14;

// OX3 colour space codes (HVOX3ImageDesc::colourSpace).
constexpr uint32_t HV_OX3_COLOURSPACE_GREYSCALE = 1;
constexpr uint32_t HV_OX3_COLOURSPACE_MULTIBAND = 5;
constexpr uint32_t HV_OX3_COLOURSPACE_RGB = 10;
constexpr uint32_t HV_OX3_COLOURSPACE_CMYK = 11;

// OX3 colour transform codes (HVOX3ImageDesc::colourTransform).
constexpr uint32_t HV_OX3_COLOURTRANSFORM_NONE = 1;
constexpr uint32_t HV_OX3_COLOURTRANSFORM_RCT = 4;
constexpr uint32_t HV_OX3_COLOURTRANSFORM_RCT_ALT = 7;

// Bits of the type-1 payload's flag word.
constexpr uint64_t HV_OX3_DESC_FLAG_OPTIMIZABLE = 0x4;      // packets carry keys
constexpr uint64_t HV_OX3_DESC_FLAG_REGION = 0x8000;        // region record follows
constexpr uint64_t HV_OX3_DESC_FLAG_BYTE = 0x20000;         // never valid in a file
// Bits 0, 6, 8-14 and 18-63: a reader refuses them.
constexpr uint64_t HV_OX3_DESC_FLAG_FORBIDDEN = 0xFFFFFFFFFFFC7F41ull;
// The flag word of a new image-info item (bits 1 and 2).
constexpr uint64_t HV_OX3_DESC_FLAG_NEW_ITEM = 0x6;

// The fixed parts of the type-1 payload.
constexpr uint32_t HV_OX3_DESC_FLAG_WORD_BYTES = 8;
constexpr uint32_t HV_OX3_DESC_FIELD_BYTES = 32;
constexpr uint32_t HV_OX3_DESC_REGION_BYTES = 17;
constexpr uint32_t HV_OX3_DESC_PAYLOAD_BYTES = 40;              // without region
constexpr uint32_t HV_OX3_DESC_PAYLOAD_WITH_REGION_BYTES = 57;  // with region

// The limits that the table arithmetic holds to.
constexpr uint32_t HV_OX3_MAX_LEVELS = 63;               // subbandCount is 8 bits
constexpr uint32_t HV_OX3_PACKETS_PER_BLOCK_BAND = 32;   // the only value in use
constexpr uint32_t HV_OX3_MAX_IMAGE_SIDE = 0x7FFFFFFFu;  // sides fit an HVRect

// Sample bits, storage bits and signedness of an OX3 data type code; sample
// bits 0 for codes without a type.
uint8_t ox3SampleBits(uint32_t dataType);
uint32_t ox3StorageBits(uint32_t dataType);
bool ox3IsSigned(uint32_t dataType);
// The data type code whose sample bits are `bits`; 0 when none has them.
uint32_t ox3DataTypeFromSampleBits(uint8_t bits);
// The sample data type of an OX3 data type code (codes 5 to 10); 0 for others.
HVDataType sampleDataTypeFromOX3(uint32_t dataType);
// The OX3 data type code of a sample data type (types 1 to 6); 0 for others.
uint32_t ox3DataTypeFromSample(HVDataType type);
// The pixel colour space an OX3 colour space code stands for: 1 greyscale,
// 5 multiband, 10 RGB, 11 CMYK; HV_COLORSPACE_UNKNOWN for other codes.
HVColorSpace colorSpaceFromOX3(uint32_t colourSpace);

// Size and code-block grid of one subband.
struct HVOX3SubbandInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t blocksDown = 0;    // ceil(height / codeBlockSize)
  uint16_t blocksAcross = 0;  // ceil(width / codeBlockSize)
};

class HVOX3ImageDesc {
 public:
  // Stores the fields; validRegion (0, 0, width - 1, height - 1), firstLevel
  // 0, not adjusted, significantBits from the data type; builds the subband
  // table. When the fields fail validate() the table stays empty
  // (subbandCount 0, totalBlocks 0): check validate() before use.
  HVOX3ImageDesc(uint32_t imageId, uint32_t width, uint32_t height, uint8_t levelCount,
                 uint16_t bandCount, uint8_t packetsPerBlockBand, uint16_t codeBlockSize,
                 uint32_t dataType, int32_t rangeMin, int32_t rangeMax, uint32_t colourSpace,
                 uint32_t descByte24, uint32_t colourTransform, uint32_t descByte30,
                 uint32_t descByte31, uint32_t descWord26, bool optimizable,
                 uint32_t packetOrder, uint32_t packetLayout);
  // Copies every field and builds a table of its own.
  HVOX3ImageDesc(const HVOX3ImageDesc& other);
  HVOX3ImageDesc& operator=(const HVOX3ImageDesc& other);
  ~HVOX3ImageDesc();

  // Every field except the subband table and totalBlocks.
  bool operator==(const HVOX3ImageDesc& other) const;
  bool operator!=(const HVOX3ImageDesc& other) const { return !(*this == other); }

  // HV_STATUS_OX3_FORMAT_ERROR when the fields would break the arithmetic
  // built on them: a side of 0 or above 2^31 - 1, more than 63 levels, no
  // bands, packetsPerBlockBand other than 32, codeBlockSize 0, a subband of
  // more than 65535 blocks across or down, more than 2^32 - 1 blocks in all,
  // a first level above the level count, or a valid region that is inverted
  // or reaches outside the image at the first level.
  HV_MUST_USE HVStatus validate() const;

  // Recomputes significantBits when it is 0, subbandCount, the table and
  // totalBlocks; call it again after changing codeBlockSize or the size.
  // On a validate() failure the table is left empty and the status returned.
  HV_MUST_USE HVStatus buildSubbandTable();

  // The sample bits of dataType; 0 for codes without a type.
  uint8_t sampleBits() const;
  // (storage bits + 7) / 8 of dataType; 0 for codes without a type.
  uint32_t bytesPerSample() const;
  // Bit length of max(rangeMax, 0) - min(rangeMin, 0); 0 when that is 0.
  uint8_t rangeBits() const;

  // The table entry of subband code c; an all-zero entry (no blocks) for a
  // code at or above subbandCount.
  const HVOX3SubbandInfo& subband(uint32_t c) const {
    return c < subbandCount ? subbands_[c] : kNoSubband;
  }
  uint32_t subbandWidth(uint32_t c) const { return subband(c).width; }
  uint32_t subbandHeight(uint32_t c) const { return subband(c).height; }
  uint16_t blocksAcross(uint32_t c) const { return subband(c).blocksAcross; }
  uint16_t blocksDown(uint32_t c) const { return subband(c).blocksDown; }
  // blocksAcross(c) * blocksDown(c).
  uint32_t blockCount(uint32_t c) const {
    return uint32_t{subband(c).blocksAcross} * subband(c).blocksDown;
  }

  // blocksAcross(c) * row + column.
  uint32_t blockIndex(uint32_t c, uint32_t row, uint32_t column) const;
  // row = index / blocksAcross(c), column = index mod blocksAcross(c); both 0
  // for a subband without blocks.
  void blockRowColumn(uint32_t c, uint32_t index, uint16_t& row, uint16_t& column) const;
  // codeBlockSize, or what is left of the subband in its last column / row.
  void blockSize(uint32_t c, uint32_t index, uint16_t& width, uint16_t& height) const;
  // The block's rectangle within its subband.
  HVRect blockRect(uint32_t c, uint32_t index) const;

  // The image's region at a level. With useValidRegion the valid region
  // (whose coordinates are those of the first level) is used, and a level
  // given without levelFlag is first lowered by firstLevel; without it the
  // whole stored image, and a level given with levelFlag is raised by
  // firstLevel. HV_STATUS_OX3_INTEGER_OVERFLOW when the result does not fit.
  HV_MUST_USE HVStatus regionAtLevel(int32_t level, bool levelFlag, bool useValidRegion,
                         HVRect& out) const;
  // r at the level; with addValidOrigin r is first moved by the valid
  // region's origin and the level counts from firstLevel. At negative levels
  // the result is clamped to the image's size at that level.
  // HV_STATUS_OX3_INTEGER_OVERFLOW when the result does not fit.
  HV_MUST_USE HVStatus levelRect(int32_t level, const HVRect& r, bool addValidOrigin, HVRect& out) const;

  // The stored fields, in declared order.
  uint32_t imageId = 0;
  uint8_t levelCount = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t codeBlockSize = 0;
  uint16_t bandCount = 0;
  uint8_t packetsPerBlockBand = 0;
  uint8_t significantBits = 0;
  uint32_t dataType = 0;
  int32_t rangeMin = 0;
  int32_t rangeMax = 0;
  uint32_t colourSpace = 0;
  uint32_t descByte24 = 0;
  uint32_t colourTransform = 0;
  uint32_t descByte30 = 0;
  uint32_t descByte31 = 0;
  uint32_t descWord26 = 0;

  // Derived by buildSubbandTable().
  uint8_t subbandCount = 0;
  uint32_t totalBlocks = 0;

  // The region record; validRegion is in the coordinates of level firstLevel.
  HVRect validRegion;
  uint8_t firstLevel = 0;
  bool adjusted = false;
  bool optimizable = false;

  // The first two bytes of the image's packet stream; not in the payload.
  // A description read from a file has 0 and 5 until the decoder sets them.
  uint32_t packetOrder = 0;
  uint32_t packetLayout = 5;

 private:
  static const HVOX3SubbandInfo kNoSubband;

  std::unique_ptr<HVOX3SubbandInfo[]> subbands_;
};

// ---- the type-1 payload ------------------------------------------------------

// The parsed payload: the flag word as read and the description (set once
// the 32 description bytes are read, and kept even when a later part of the
// payload fails).
struct HVOX3ImageInfoPayload {
  uint64_t flagWord = 0;
  std::unique_ptr<HVOX3ImageDesc> desc;
};

// The 32 description bytes. HV_STATUS_OX3_READ_ERROR when a key flag is not
// 0, the bytes are short or descByte31 is outside 1 to 5;
// HV_STATUS_OX3_FORMAT_ERROR when the fields fail HVOX3ImageDesc::validate.
// The description gets imageId, optimizable false, packetOrder 0 and
// packetLayout 5. desc is cleared first and set only on success.
HV_MUST_USE HVStatus readImageDescFields(std::unique_ptr<HVOX3ImageDesc>& desc, HVByteReader& in,
                             uint32_t keyFlagA, uint32_t keyFlagB, uint32_t imageId);
// Writes the 32 description bytes; HV_STATUS_OX3_WRITE_ERROR on a short
// write. Does not validate.
HV_MUST_USE HVStatus writeImageDescFields(const HVOX3ImageDesc& desc, HVStream& out);

// Reads a whole type-1 payload from the bytes of exactly its item:
// HV_STATUS_OX3_BAD_VERSION for a forbidden flag bit (nothing read past the
// flag word) or bit 17 (after the 40 bytes), HV_STATUS_OX3_READ_ERROR for a
// short payload, non-zero key flags or a bad descByte31,
// HV_STATUS_OX3_FORMAT_ERROR for fields or a region that fail validate().
// Bytes after the payload's form are ignored.
HV_MUST_USE HVStatus readImageInfoPayload(HVByteReader& in, uint32_t keyFlagA, uint32_t keyFlagB,
                              uint32_t imageId, HVOX3ImageInfoPayload& out);
// The same from a stream at the payload's first byte, reading no more than
// payloadLength bytes (40 or 57 when the payload is well formed).
HV_MUST_USE HVStatus readImageInfoPayload(HVStream& in, uint64_t payloadLength, uint32_t keyFlagA,
                              uint32_t keyFlagB, uint32_t imageId, HVOX3ImageInfoPayload& out);

// The flag word that writeImageInfoPayload stores for an item flag word:
// bit 2 from desc.optimizable, bit 15 set when the description has a region
// to keep (adjusted, a first level or a valid region other than the whole
// image).
uint64_t imageInfoFlagsToWrite(const HVOX3ImageDesc& desc, uint64_t itemFlagWord);
// Writes the type-1 payload for the item's flag word (40 or 57 bytes).
// Refuses before writing anything what a reader would refuse:
// HV_STATUS_OX3_BAD_VERSION for a forbidden flag bit, HV_STATUS_OX3_FORMAT_ERROR
// for a description that fails validate() or whose descByte31 is outside 1 to
// 5. With bit 17 it writes everything and then answers HV_STATUS_OX3_NOTREACHED.
// HV_STATUS_OX3_WRITE_ERROR on a short write.
HV_MUST_USE HVStatus writeImageInfoPayload(HVStream& out, const HVOX3ImageDesc& desc,
                               uint64_t itemFlagWord);

}  // namespace Halvern
