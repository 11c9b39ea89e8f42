/*
 * Holds the description of one OX3 image, derives its subband and code block layout, and reads and
 * writes it as a payload. Construction and assignment set the fields, then buildSubbandTable()
 * runs validate() and publishes the table; a description that fails is left with no table and a
 * subbandCount of 0. The block functions rely on that table, while regionAtLevel() works from the
 * image size and valid region. Code that changes the size, level count or block size must rebuild
 * the table afterwards. Reading goes from flag word to fields to optional region, and writing
 * keeps the same byte order.
 */
#include "ox3/image_desc.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>

namespace Halvern {

namespace {

struct DataTypeRow {
  uint32_t code;
  uint8_t sampleBits;
  uint32_t storageBits;
  bool isSigned;
  HVDataType sampleType;
};

// Signed rows have one sample bit less than they store, which makes each sampleBits value unique.
// The payload keeps only that number to identify the type, so a new row must not repeat one.
constexpr DataTypeRow kDataTypes[] = {
    {HV_OX3_DATATYPE_UINT8, 8, 8, false, HV_DATATYPE_UINT8},
    {HV_OX3_DATATYPE_SINT8, 7, 8, true, HV_DATATYPE_SINT8},
    {HV_OX3_DATATYPE_UINT16, 16, 16, false, HV_DATATYPE_UINT16},
    {HV_OX3_DATATYPE_SINT16, 15, 16, true, HV_DATATYPE_SINT16},
    {HV_OX3_DATATYPE_UINT32, 32, 32, false, HV_DATATYPE_UINT32},
    {HV_OX3_DATATYPE_SINT32, 31, 32, true, HV_DATATYPE_SINT32},
    {HV_OX3_DATATYPE_UINT64, 64, 64, false, HV_DATATYPE_NONE},
    {HV_OX3_DATATYPE_SINT64, 63, 64, true, HV_DATATYPE_NONE},
    {HV_OX3_DATATYPE_UINT24, 24, 32, false, HV_DATATYPE_NONE},
    {HV_OX3_DATATYPE_UINT48, 48, 64, false, HV_DATATYPE_NONE},
};

const DataTypeRow* findDataType(uint32_t code) {
  for (const auto& row : kDataTypes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
// Beyond this magnitude a scaled coordinate can no longer be an int32 value,
// and sums of two such values stay inside the 64-bit range.
constexpr int64_t kScaleLimit = int64_t{1} << 40;

bool fitsInt32(int64_t v) { return v >= kInt32Min && v <= kInt32Max; }

// The span [a0, a1] at the level, as rectAtLevel scales one axis; false when
// a bound leaves any range an int32 coordinate could come back from.
bool scaleSpan(int64_t a0, int64_t a1, int32_t level, int64_t& b0, int64_t& b1) {
  b0 = shiftDownFloor64(a0, level);
  const int64_t size = shiftDownRoundAway64(a1 - a0 + 1, level);
  // Testing the parts before adding them keeps b0 + size - 1 far from the 64-bit limits, even when
  // a shift has saturated. The stricter 32-bit test is left to levelRect(), which may first clamp
  // the end.
  if (b0 > kScaleLimit || b0 < -kScaleLimit || size > kScaleLimit || size < -kScaleLimit) {
    return false;
  }
  b1 = b0 + size - 1;
  return true;
}

// Sizes of the subbands, code by code, into `table` when it is given, and
// the sum of their blocks; false when a block count does not fit 16 bits.
bool computeSubbands(uint32_t width, uint32_t height, uint32_t levels, uint32_t blockSize,
                     HVOX3SubbandInfo* table, uint64_t& totalBlocks) {
  totalBlocks = 0;
  auto place = [&](uint32_t code, uint32_t w, uint32_t h) {
    // Rounds up so that a partial block counts: 300 columns in blocks of 128 give (300 + 127) /
    // 128 = 3. A subband with no columns or no rows gets no blocks.
    const uint64_t across = (uint64_t{w} + blockSize - 1) / blockSize;
    const uint64_t down = (uint64_t{h} + blockSize - 1) / blockSize;
    if (across > 0xFFFF || down > 0xFFFF) return false;
    totalBlocks += across * down;
    if (table != nullptr) {
      table[code].width = w;
      table[code].height = h;
      table[code].blocksAcross = static_cast<uint16_t>(across);
      table[code].blocksDown = static_cast<uint16_t>(down);
    }
    return true;
  };
  uint32_t w = width;
  uint32_t h = height;
  // Runs from the finest subbands to the coarsest, halving the low part each time. A width of 101
  // with two levels gives widths of 51 and 50 to codes 5 to 8, then 26 and 25 to codes 1 to 4, and
  // 26 to code 0. A side of 1 splits into 1 and 0, which leaves subbands without blocks.
  for (uint32_t k = levels; k-- > 0;) {
    const uint32_t wLow = w - w / 2;  // ceil(w / 2) without overflow
    const uint32_t hLow = h - h / 2;
    if (!place(4 * k + 4, w / 2, h / 2)) return false;
    if (!place(4 * k + 3, wLow, h / 2)) return false;
    if (!place(4 * k + 2, w / 2, hLow)) return false;
    if (!place(4 * k + 1, wLow, hLow)) return false;
    w = wLow;
    h = hLow;
  }
  return place(0, w, h);
}

// a - b as the 32-bit difference it stands for, without signed overflow.
int32_t wrappingDifference(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// A level plus an offset; levels this far out give an overflow or nothing
// anyway, so the sum saturates well inside the 32-bit range.
int32_t addLevels(int32_t level, int32_t offset) {
  const int64_t sum = int64_t{level} + offset;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, -(int64_t{1} << 20), int64_t{1} << 20));
}

HVRect wholeImage(const HVOX3ImageDesc& d) {
  return HVRect(0, 0, static_cast<int32_t>(d.width - 1), static_cast<int32_t>(d.height - 1));
}

// Whether the description's region record must be written.
bool hasRegion(const HVOX3ImageDesc& d) {
  return d.adjusted || d.firstLevel != 0 || d.validRegion != wholeImage(d);
}

}  // namespace

const HVOX3SubbandInfo HVOX3ImageDesc::kNoSubband{};

// ---- data type and colour codes ---------------------------------------------

uint8_t ox3SampleBits(uint32_t dataType) {
  const DataTypeRow* row = findDataType(dataType);
  return row != nullptr ? row->sampleBits : 0;
}

uint32_t ox3StorageBits(uint32_t dataType) {
  const DataTypeRow* row = findDataType(dataType);
  return row != nullptr ? row->storageBits : 0;
}

bool ox3IsSigned(uint32_t dataType) {
  const DataTypeRow* row = findDataType(dataType);
  return row != nullptr && row->isSigned;
}

uint32_t ox3DataTypeFromSampleBits(uint8_t bits) {
  for (const auto& row : kDataTypes) {
    if (row.sampleBits == bits) return row.code;
  }
  return HV_OX3_DATATYPE_NONE;
}

HVDataType sampleDataTypeFromOX3(uint32_t dataType) {
  const DataTypeRow* row = findDataType(dataType);
  return row != nullptr ? row->sampleType : HV_DATATYPE_NONE;
}

uint32_t ox3DataTypeFromSample(HVDataType type) {
  // Several rows have HV_DATATYPE_NONE as their sample type; without this test it would match the
  // first of them, HV_OX3_DATATYPE_UINT64.
  if (type == HV_DATATYPE_NONE) return HV_OX3_DATATYPE_NONE;
  for (const auto& row : kDataTypes) {
    if (row.sampleType == type) return row.code;
  }
  return HV_OX3_DATATYPE_NONE;
}

HVColorSpace colorSpaceFromOX3(uint32_t colourSpace) {
  switch (colourSpace) {
    case HV_OX3_COLOURSPACE_GREYSCALE:
      return HV_COLORSPACE_GREYSCALE;
    case HV_OX3_COLOURSPACE_MULTIBAND:
      return HV_COLORSPACE_MULTIBAND;
    case HV_OX3_COLOURSPACE_RGB:
      return HV_COLORSPACE_RGB;
    case HV_OX3_COLOURSPACE_CMYK:
      return HV_COLORSPACE_CMYK;
    default:
      return HV_COLORSPACE_UNKNOWN;
  }
}

// ---- HVOX3ImageDesc ---------------------------------------------------------

HVOX3ImageDesc::HVOX3ImageDesc(uint32_t imageIdValue, uint32_t widthValue,
                               uint32_t heightValue, uint8_t levels, uint16_t bands,
                               uint8_t packetsPerBlock, uint16_t blockSideValue,
                               uint32_t dataTypeValue, int32_t rangeMinValue,
                               int32_t rangeMaxValue, uint32_t colourSpaceValue,
                               uint32_t byte24, uint32_t colourTransformValue,
                               uint32_t byte30, uint32_t byte31, uint32_t word26,
                               bool optimizableValue, uint32_t packetOrderValue,
                               uint32_t packetLayoutValue)
    : imageId(imageIdValue),
      levelCount(levels),
      width(widthValue),
      height(heightValue),
      codeBlockSize(blockSideValue),
      bandCount(bands),
      packetsPerBlockBand(packetsPerBlock),
      dataType(dataTypeValue),
      rangeMin(rangeMinValue),
      rangeMax(rangeMaxValue),
      colourSpace(colourSpaceValue),
      descByte24(byte24),
      colourTransform(colourTransformValue),
      descByte30(byte30),
      descByte31(byte31),
      descWord26(word26),
      optimizable(optimizableValue),
      packetOrder(packetOrderValue),
      packetLayout(packetLayoutValue) {
  // The region must be set before the table is built, because validate() tests it. The status of
  // the build is dropped here, so a subbandCount of 0 is what shows a failure.
  significantBits = sampleBits();
  validRegion = wholeImage(*this);
  (void)buildSubbandTable();
}

HVOX3ImageDesc::HVOX3ImageDesc(const HVOX3ImageDesc& other) { *this = other; }

// The table belongs to one object, so it is built anew from the copied fields instead of being
// shared. If the build fails, the fields are still copied but the table is empty. A new field must
// be added by hand both here and in operator==.
HVOX3ImageDesc& HVOX3ImageDesc::operator=(const HVOX3ImageDesc& other) {
  if (this == &other) return *this;
  imageId = other.imageId;
  levelCount = other.levelCount;
  width = other.width;
  height = other.height;
  codeBlockSize = other.codeBlockSize;
  bandCount = other.bandCount;
  packetsPerBlockBand = other.packetsPerBlockBand;
  significantBits = other.significantBits;
  dataType = other.dataType;
  rangeMin = other.rangeMin;
  rangeMax = other.rangeMax;
  colourSpace = other.colourSpace;
  descByte24 = other.descByte24;
  colourTransform = other.colourTransform;
  descByte30 = other.descByte30;
  descByte31 = other.descByte31;
  descWord26 = other.descWord26;
  validRegion = other.validRegion;
  firstLevel = other.firstLevel;
  adjusted = other.adjusted;
  optimizable = other.optimizable;
  packetOrder = other.packetOrder;
  packetLayout = other.packetLayout;
  (void)buildSubbandTable();
  return *this;
}

HVOX3ImageDesc::~HVOX3ImageDesc() = default;

// The table and totalBlocks are not compared, since they follow from the fields that are.
// subbandCount is compared, so a description whose table could not be allocated differs from one
// that has it.
bool HVOX3ImageDesc::operator==(const HVOX3ImageDesc& o) const {
  return imageId == o.imageId && levelCount == o.levelCount && width == o.width &&
         height == o.height && codeBlockSize == o.codeBlockSize && bandCount == o.bandCount &&
         packetsPerBlockBand == o.packetsPerBlockBand &&
         significantBits == o.significantBits && dataType == o.dataType &&
         rangeMin == o.rangeMin && rangeMax == o.rangeMax && colourSpace == o.colourSpace &&
         descByte24 == o.descByte24 && colourTransform == o.colourTransform &&
         descByte30 == o.descByte30 && descByte31 == o.descByte31 &&
         descWord26 == o.descWord26 && subbandCount == o.subbandCount &&
         validRegion == o.validRegion && firstLevel == o.firstLevel &&
         adjusted == o.adjusted && optimizable == o.optimizable &&
         packetOrder == o.packetOrder && packetLayout == o.packetLayout;
}

// Judges the fields alone and changes nothing, so it can run before the table exists and again
// after a region has been set. A block size of 0 is refused before computeSubbands() would divide
// by it.
HVStatus HVOX3ImageDesc::validate() const {
  if (width == 0 || height == 0 || width > HV_OX3_MAX_IMAGE_SIDE ||
      height > HV_OX3_MAX_IMAGE_SIDE) {
    return HV_STATUS_OX3_FORMAT_ERROR;
  }
  if (levelCount > HV_OX3_MAX_LEVELS || bandCount == 0 ||
      packetsPerBlockBand != HV_OX3_PACKETS_PER_BLOCK_BAND || codeBlockSize == 0 ||
      firstLevel > levelCount) {
    return HV_STATUS_OX3_FORMAT_ERROR;
  }
  // The valid region lies in the image as it stands at the first level.
  const int64_t levelWidth = shiftDownRoundAway64(width, firstLevel);
  const int64_t levelHeight = shiftDownRoundAway64(height, firstLevel);
  const HVRect& r = validRegion;
  // The region must hold at least one pixel. With a width of 101 and a first level of 1 the image
  // is 51 columns wide, so x1 may be 50 at most.
  if (r.x0 < 0 || r.y0 < 0 || r.x0 > r.x1 || r.y0 > r.y1 || r.x1 >= levelWidth ||
      r.y1 >= levelHeight) {
    return HV_STATUS_OX3_FORMAT_ERROR;
  }
  // A dry run without a table: it tests the 16-bit block counts, and the total must fit the 32
  // bits of totalBlocks.
  uint64_t total = 0;
  if (!computeSubbands(width, height, levelCount, codeBlockSize, nullptr, total) ||
      total > std::numeric_limits<uint32_t>::max()) {
    return HV_STATUS_OX3_FORMAT_ERROR;
  }
  return HV_STATUS_SUCCESS;
}

// Clears the old table first, so an error leaves an empty one and not a stale layout. A
// significantBits of 0 is filled from the data type even when the rest fails; another value is
// kept.
HVStatus HVOX3ImageDesc::buildSubbandTable() {
  if (significantBits == 0) significantBits = sampleBits();
  subbands_.reset();
  subbandCount = 0;
  totalBlocks = 0;
  HV_RETURN_IF_ERROR(validate());
  const uint32_t count = 4u * levelCount + 1;
  std::unique_ptr<HVOX3SubbandInfo[]> table(new (std::nothrow) HVOX3SubbandInfo[count]);
  if (table == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  uint64_t total = 0;
  if (!computeSubbands(width, height, levelCount, codeBlockSize, table.get(), total)) {
    return HV_STATUS_OX3_FORMAT_ERROR;
  }
  subbands_ = std::move(table);
  subbandCount = static_cast<uint8_t>(count);
  totalBlocks = static_cast<uint32_t>(total);
  return HV_STATUS_SUCCESS;
}

uint8_t HVOX3ImageDesc::sampleBits() const { return ox3SampleBits(dataType); }

uint32_t HVOX3ImageDesc::bytesPerSample() const {
  const uint32_t bits = ox3StorageBits(dataType);
  return bits == 0 ? 0 : (bits + 7) / 8;
}

// The range is first widened to include 0: 10 to 20 gives a span of 20 and 5 bits, -100 to 155
// gives 255 and 8 bits. The subtraction runs in 64 bits because the full 32-bit range would
// overflow.
uint8_t HVOX3ImageDesc::rangeBits() const {
  const int64_t a = std::max<int64_t>(rangeMax, 0);
  const int64_t b = std::min<int64_t>(rangeMin, 0);
  const uint64_t span = static_cast<uint64_t>(a - b);
  return static_cast<uint8_t>(std::bit_width(span));
}

uint32_t HVOX3ImageDesc::blockIndex(uint32_t c, uint32_t row, uint32_t column) const {
  return uint32_t{blocksAcross(c)} * row + column;
}

// The inverse of blockIndex(): with 3 blocks across, index 7 is row 2, column 1. A subband with no
// blocks across gives 0, 0, which avoids a division by 0.
void HVOX3ImageDesc::blockRowColumn(uint32_t c, uint32_t index, uint16_t& row,
                                    uint16_t& column) const {
  row = 0;
  column = 0;
  const uint32_t across = blocksAcross(c);
  if (across == 0) return;
  row = static_cast<uint16_t>(index / across);
  column = static_cast<uint16_t>(index % across);
}

// Blocks are full size except in the last column and row, which take what is left: a subband 300
// wide in blocks of 128 has a last column of 300 - 256 = 44. The index is not checked against the
// number of blocks.
void HVOX3ImageDesc::blockSize(uint32_t c, uint32_t index, uint16_t& blockWidth,
                               uint16_t& blockHeight) const {
  uint16_t row = 0;
  uint16_t column = 0;
  blockRowColumn(c, index, row, column);
  const HVOX3SubbandInfo& s = subband(c);
  blockWidth = codeBlockSize;
  blockHeight = codeBlockSize;
  if (s.blocksAcross != 0 && column == s.blocksAcross - 1) {
    blockWidth = static_cast<uint16_t>(s.width - uint32_t{codeBlockSize} * column);
  }
  if (s.blocksDown != 0 && row == s.blocksDown - 1) {
    blockHeight = static_cast<uint16_t>(s.height - uint32_t{codeBlockSize} * row);
  }
}

// Coordinates count from the subband's own corner, not the image's. The ends are cut at the
// subband's size, so a subband with no columns gives x1 = -1, an empty rectangle.
HVRect HVOX3ImageDesc::blockRect(uint32_t c, uint32_t index) const {
  uint16_t row = 0;
  uint16_t column = 0;
  blockRowColumn(c, index, row, column);
  const HVOX3SubbandInfo& s = subband(c);
  const int64_t bx0 = int64_t{column} * codeBlockSize;
  const int64_t by0 = int64_t{row} * codeBlockSize;
  const int64_t bx1 = std::min<int64_t>(bx0 + codeBlockSize, s.width) - 1;
  const int64_t by1 = std::min<int64_t>(by0 + codeBlockSize, s.height) - 1;
  return HVRect(static_cast<int32_t>(bx0), static_cast<int32_t>(by0),
                static_cast<int32_t>(bx1), static_cast<int32_t>(by1));
}

// Picks the rectangle and brings the level to the scale that rectangle is stored in. The valid
// region is passed with its corner at 0, since levelRect() adds the origin back; its coordinates
// are at firstLevel, so a level counted from full resolution has firstLevel subtracted. With
// firstLevel 2, level 3 without levelFlag becomes 1 for the valid region, and level 1 with
// levelFlag becomes 3 for the whole image.
HVStatus HVOX3ImageDesc::regionAtLevel(int32_t level, bool levelFlag, bool useValidRegion,
                                       HVRect& out) const {
  if (useValidRegion) {
    const HVRect r(0, 0, wrappingDifference(validRegion.x1, validRegion.x0),
                   wrappingDifference(validRegion.y1, validRegion.y0));
    const int32_t l = levelFlag ? level : addLevels(level, -int32_t{firstLevel});
    return levelRect(l, r, true, out);
  }
  const HVRect r = wholeImage(*this);
  const int32_t l = levelFlag ? addLevels(level, firstLevel) : level;
  return levelRect(l, r, false, out);
}

HVStatus HVOX3ImageDesc::levelRect(int32_t level, const HVRect& r, bool addValidOrigin,
                                   HVRect& out) const {
  int64_t x0 = r.x0;
  int64_t y0 = r.y0;
  int64_t x1 = r.x1;
  int64_t y1 = r.y1;
  int32_t clampLevel = level;
  if (addValidOrigin) {
    x0 += validRegion.x0;
    x1 += validRegion.x0;
    y0 += validRegion.y0;
    y1 += validRegion.y0;
    clampLevel = addLevels(level, firstLevel);
  }
  if (level != 0) {
    int64_t nx0 = 0, nx1 = 0, ny0 = 0, ny1 = 0;
    if (!scaleSpan(x0, x1, level, nx0, nx1) || !scaleSpan(y0, y1, level, ny0, ny1)) {
      return HV_STATUS_OX3_INTEGER_OVERFLOW;
    }
    x0 = nx0;
    x1 = nx1;
    y0 = ny0;
    y1 = ny1;
  }
  if (level < 0) {
    // Sizes round up on the way down, so a magnified span can be too long. A width of 101 at
    // firstLevel 2 is 26 columns; doubled by level -1 it would end at 51, but the image at
    // clampLevel 1 has only 51 columns, so the end becomes 50.
    x1 = std::min(x1, shiftDownRoundAway64(width, clampLevel) - 1);
    y1 = std::min(y1, shiftDownRoundAway64(height, clampLevel) - 1);
  }
  if (!fitsInt32(x0) || !fitsInt32(y0) || !fitsInt32(x1) || !fitsInt32(y1)) {
    return HV_STATUS_OX3_INTEGER_OVERFLOW;
  }
  out.set(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
          static_cast<int32_t>(y1));
  return HV_STATUS_SUCCESS;
}

// ---- the type-1 payload ------------------------------------------------------

HVStatus readImageDescFields(std::unique_ptr<HVOX3ImageDesc>& desc, HVByteReader& in,
                             uint32_t keyFlagA, uint32_t keyFlagB, uint32_t imageId) {
  desc.reset();
  constexpr HVStatus kShort = HV_STATUS_OX3_READ_ERROR;
  if (keyFlagA != 0 || keyFlagB != 0) return HV_STATUS_OX3_READ_ERROR;
  uint32_t w = 0, h = 0, rangeMinBits = 0, rangeMaxBits = 0, word26 = 0;
  uint8_t levels = 0, packetsPerBlock = 0, bits = 0, space = 0, byte24 = 0, transform = 0;
  uint8_t byte30 = 0, byte31 = 0;
  uint16_t bands = 0, blockSide = 0;
  // The fields are packed without padding, 32 bytes in all, in the order that packDescFields()
  // stores them; a change to one needs the same change in the other.
  HV_RETURN_IF_ERROR(in.u32(w, kShort));
  HV_RETURN_IF_ERROR(in.u32(h, kShort));
  HV_RETURN_IF_ERROR(in.u8(levels, kShort));
  HV_RETURN_IF_ERROR(in.u16(bands, kShort));
  HV_RETURN_IF_ERROR(in.u8(packetsPerBlock, kShort));
  HV_RETURN_IF_ERROR(in.u16(blockSide, kShort));
  HV_RETURN_IF_ERROR(in.u8(bits, kShort));
  HV_RETURN_IF_ERROR(in.u32(rangeMinBits, kShort));
  HV_RETURN_IF_ERROR(in.u32(rangeMaxBits, kShort));
  HV_RETURN_IF_ERROR(in.u8(space, kShort));
  HV_RETURN_IF_ERROR(in.u8(byte24, kShort));
  HV_RETURN_IF_ERROR(in.u8(transform, kShort));
  HV_RETURN_IF_ERROR(in.u32(word26, kShort));
  HV_RETURN_IF_ERROR(in.u8(byte30, kShort));
  HV_RETURN_IF_ERROR(in.u8(byte31, kShort));
  if (byte31 < 1 || byte31 > 5) return HV_STATUS_OX3_READ_ERROR;

  // The last three arguments do not come from these fields: optimizable stays false until the
  // caller takes it from the flag word. The casts restore the sign of range values that were read
  // as unsigned.
  std::unique_ptr<HVOX3ImageDesc> made(new (std::nothrow) HVOX3ImageDesc(
      imageId, w, h, levels, bands, packetsPerBlock, blockSide, ox3DataTypeFromSampleBits(bits),
      static_cast<int32_t>(rangeMinBits), static_cast<int32_t>(rangeMaxBits), space, byte24,
      transform, byte30, byte31, word26, false, 0, 5));
  if (made == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // The constructor built the table unless the fields fail validation.
  if (made->subbandCount == 0) {
    const HVStatus s = made->validate();
    return s != HV_STATUS_SUCCESS ? s : HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  desc = std::move(made);
  return HV_STATUS_SUCCESS;
}

namespace {

// Writes 32 bytes at p, which must have room for them. Codes held in 32 bits are cut to one byte,
// and the data type goes out as its sample bits, so HV_OX3_DATATYPE_SINT16 is stored as 15.
void packDescFields(const HVOX3ImageDesc& d, uint8_t* p) {
  storeBE(p + 0, d.width, 4);
  storeBE(p + 4, d.height, 4);
  p[8] = d.levelCount;
  storeBE(p + 9, d.bandCount, 2);
  p[11] = d.packetsPerBlockBand;
  storeBE(p + 12, d.codeBlockSize, 2);
  p[14] = d.sampleBits();
  storeBE(p + 15, static_cast<uint32_t>(d.rangeMin), 4);
  storeBE(p + 19, static_cast<uint32_t>(d.rangeMax), 4);
  p[23] = static_cast<uint8_t>(d.colourSpace);
  p[24] = static_cast<uint8_t>(d.descByte24);
  p[25] = static_cast<uint8_t>(d.colourTransform);
  storeBE(p + 26, d.descWord26, 4);
  p[30] = static_cast<uint8_t>(d.descByte30);
  p[31] = static_cast<uint8_t>(d.descByte31);
}

}  // namespace

HVStatus writeImageDescFields(const HVOX3ImageDesc& desc, HVStream& out) {
  uint8_t bytes[HV_OX3_DESC_FIELD_BYTES];
  packDescFields(desc, bytes);
  return writeExact(out, bytes, HV_OX3_DESC_FIELD_BYTES, HV_STATUS_OX3_WRITE_ERROR);
}

HVStatus readImageInfoPayload(HVByteReader& in, uint32_t keyFlagA, uint32_t keyFlagB,
                              uint32_t imageId, HVOX3ImageInfoPayload& out) {
  out.flagWord = 0;
  out.desc.reset();
  constexpr HVStatus kShort = HV_STATUS_OX3_READ_ERROR;
  uint64_t flags = 0;
  HV_RETURN_IF_ERROR(in.u64(flags, kShort));
  // The flags decide what follows, so a forbidden one stops the parse before any field is read.
  if ((flags & HV_OX3_DESC_FLAG_FORBIDDEN) != 0) return HV_STATUS_OX3_BAD_VERSION;
  HV_RETURN_IF_ERROR(readImageDescFields(out.desc, in, keyFlagA, keyFlagB, imageId));
  HVOX3ImageDesc& d = *out.desc;
  if ((flags & HV_OX3_DESC_FLAG_REGION) != 0) {
    uint32_t rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0;
    uint8_t level = 0;
    HV_RETURN_IF_ERROR(in.u32(rx0, kShort));
    HV_RETURN_IF_ERROR(in.u32(ry0, kShort));
    HV_RETURN_IF_ERROR(in.u32(rx1, kShort));
    HV_RETURN_IF_ERROR(in.u32(ry1, kShort));
    HV_RETURN_IF_ERROR(in.u8(level, kShort));
    // A region record that does not fit the image leaves the description
    // as it was without one.
    const uint32_t maxCoordinate = HV_OX3_MAX_IMAGE_SIDE;
    // Compared while unsigned, because a value such as 0xFFFFFFFF would become -1 in the casts
    // below.
    if (rx0 > maxCoordinate || ry0 > maxCoordinate || rx1 > maxCoordinate ||
        ry1 > maxCoordinate) {
      return HV_STATUS_OX3_FORMAT_ERROR;
    }
    const HVRect whole = wholeImage(d);
    d.validRegion.set(static_cast<int32_t>(rx0), static_cast<int32_t>(ry0),
                      static_cast<int32_t>(rx1), static_cast<int32_t>(ry1));
    // Both are set before the test because the region is judged against the image at this level.
    // The other fields have passed validation already, so a failure here comes from the region
    // record, and both values go back.
    d.firstLevel = level;
    if (d.validate() != HV_STATUS_SUCCESS) {
      d.validRegion = whole;
      d.firstLevel = 0;
      return HV_STATUS_OX3_FORMAT_ERROR;
    }
    d.adjusted = level != 0 || d.validRegion != whole;
  }
  d.optimizable = (flags & HV_OX3_DESC_FLAG_OPTIMIZABLE) != 0;
  if ((flags & HV_OX3_DESC_FLAG_BYTE) != 0) return HV_STATUS_OX3_BAD_VERSION;
  out.flagWord = flags;
  return HV_STATUS_SUCCESS;
}

HVStatus readImageInfoPayload(HVStream& in, uint64_t payloadLength, uint32_t keyFlagA,
                              uint32_t keyFlagB, uint32_t imageId, HVOX3ImageInfoPayload& out) {
  out.flagWord = 0;
  out.desc.reset();
  // Take the payload's parts from the stream one by one, never more than the
  // payload holds, then parse what arrived: a short part fails in the parse
  // at the step that needed it.
  uint8_t bytes[HV_OX3_DESC_PAYLOAD_WITH_REGION_BYTES];
  uint32_t have = 0;
  auto take = [&](uint32_t count) {
    const uint64_t left = payloadLength - have;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    const uint32_t got = n == 0 ? 0 : in.read(bytes + have, n);
    have += std::min(got, n);
    return got == count;
  };
  // Each part is taken only if the one before it was complete and the flags call for it. With a
  // payloadLength of 20 and allowed flags, 8 flag bytes and 12 field bytes arrive at most, and the
  // parse fails with HV_STATUS_OX3_READ_ERROR. Payload bytes after the last part taken stay in the
  // stream.
  if (take(HV_OX3_DESC_FLAG_WORD_BYTES)) {
    const uint64_t flags = loadBE(bytes, 8);
    if ((flags & HV_OX3_DESC_FLAG_FORBIDDEN) == 0 && take(HV_OX3_DESC_FIELD_BYTES) &&
        (flags & HV_OX3_DESC_FLAG_REGION) != 0) {
      take(HV_OX3_DESC_REGION_BYTES);
    }
  }
  HVByteReader reader(bytes, have);
  return readImageInfoPayload(reader, keyFlagA, keyFlagB, imageId, out);
}

// The optimizable bit comes from the description alone and replaces the one in itemFlagWord. The
// region bit is only added: if itemFlagWord has it already, the record is written even for the
// whole image.
uint64_t imageInfoFlagsToWrite(const HVOX3ImageDesc& desc, uint64_t itemFlagWord) {
  uint64_t flags = itemFlagWord & ~HV_OX3_DESC_FLAG_OPTIMIZABLE;
  if (desc.optimizable) flags |= HV_OX3_DESC_FLAG_OPTIMIZABLE;
  if (hasRegion(desc)) flags |= HV_OX3_DESC_FLAG_REGION;
  return flags;
}

HVStatus writeImageInfoPayload(HVStream& out, const HVOX3ImageDesc& desc,
                               uint64_t itemFlagWord) {
  const uint64_t flags = imageInfoFlagsToWrite(desc, itemFlagWord);
  // The checks come before the single write, so a refused description puts nothing on the stream.
  if ((flags & HV_OX3_DESC_FLAG_FORBIDDEN) != 0) return HV_STATUS_OX3_BAD_VERSION;
  HV_RETURN_IF_ERROR(desc.validate());
  if (desc.descByte31 < 1 || desc.descByte31 > 5) return HV_STATUS_OX3_FORMAT_ERROR;

  uint8_t bytes[HV_OX3_DESC_PAYLOAD_WITH_REGION_BYTES];
  storeBE(bytes, flags, 8);
  packDescFields(desc, bytes + HV_OX3_DESC_FLAG_WORD_BYTES);
  uint32_t size = HV_OX3_DESC_PAYLOAD_BYTES;
  if ((flags & HV_OX3_DESC_FLAG_REGION) != 0) {
    uint8_t* p = bytes + HV_OX3_DESC_PAYLOAD_BYTES;
    // The record is 17 bytes, four coordinates and the first level, in the order the reader takes
    // them.
    storeBE(p + 0, static_cast<uint32_t>(desc.validRegion.x0), 4);
    storeBE(p + 4, static_cast<uint32_t>(desc.validRegion.y0), 4);
    storeBE(p + 8, static_cast<uint32_t>(desc.validRegion.x1), 4);
    storeBE(p + 12, static_cast<uint32_t>(desc.validRegion.y1), 4);
    p[16] = desc.firstLevel;
    size = HV_OX3_DESC_PAYLOAD_WITH_REGION_BYTES;
  }
  HV_RETURN_IF_ERROR(writeExact(out, bytes, size, HV_STATUS_OX3_WRITE_ERROR));
  if ((flags & HV_OX3_DESC_FLAG_BYTE) != 0) return HV_STATUS_OX3_NOTREACHED;
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
