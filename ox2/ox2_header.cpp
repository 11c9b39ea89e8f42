/*
 * Parses the big-endian structures of an OX2 stream in the order they are stored: the file header,
 * a subband segment's header, its tile entries and a band's code segment. Each reader consumes
 * bytes from the stream's current position, so the caller must have it at the right offset first;
 * tileEntrySize() and tileEntryOffset() supply the arithmetic for reaching a tile entry. Counts
 * and sizes are checked before they drive a division, a narrowing cast or a long read. The first
 * failure returns its status at once and may leave the object partly filled.
 */
#include "ox2/ox2_header.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/byte_io.h"

namespace Halvern {

namespace {

constexpr uint8_t kMagic[4] = {'o', 'v', 'r', 'n'};
// Numbers read in one go when a count from the stream is being filled; the
// array grows only as far as the stream delivers.
constexpr uint32_t kChunkWords = 4096;

// Reads `count` big-endian 32-bit words, appending them as they arrive.
HV_MUST_USE HVStatus readWords(HVStream& in, uint64_t count, std::vector<uint32_t>& out) {
  // A count of 5000 is read as 4096 words and then 904. On a failed read, the chunks that already
  // arrived stay in `out`.
  out.clear();
  uint8_t bytes[kChunkWords * 4];
  while (count != 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kChunkWords));
    HV_RETURN_IF_ERROR(readExact(in, bytes, n * 4, HV_STATUS_OX2_READ_ERROR));
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint32_t>(loadBE(bytes + 4 * i, 4)));
    count -= n;
  }
  return HV_STATUS_SUCCESS;
}

// The word is taken as two's complement, so FF FF FF FF gives -1; callers must do their own range
// checks.
HV_MUST_USE HVStatus readI32(HVStream& in, int32_t& v) {
  v = 0;
  uint32_t u = 0;
  HV_RETURN_IF_ERROR(readU32(in, u, HV_STATUS_OX2_READ_ERROR));
  v = static_cast<int32_t>(u);
  return HV_STATUS_SUCCESS;
}

HV_MUST_USE HVStatus readMarker(HVStream& in, uint8_t marker[2]) {
  marker[0] = marker[1] = 0;
  return readExact(in, marker, 2, HV_STATUS_OX2_READ_ERROR);
}

bool isMarker(const uint8_t marker[2], uint8_t code) {
  return marker[0] == kOX2MarkerPrefix && marker[1] == code;
}

// The last column (or row) of the image at file level `level` >= 0.
int64_t lastAtLevel(uint32_t size, int32_t level) {
  // Subtracting before the shift rounds the level's size up: a width of 1000 at level 3 gives 999
  // >> 3 = 124, hence 125 columns. `size` must not be 0, since the subtraction would wrap.
  return static_cast<int64_t>((uint64_t{size} - 1) >> level);
}

}  // namespace

// Accepts major version 0 with any minor, and 1.0 and 1.1; the third byte is not looked at.
HVStatus checkOX2Version(const uint8_t version[3]) {
  if (version[0] == 0) return HV_STATUS_SUCCESS;
  if (version[0] == 1 && version[1] <= 1) return HV_STATUS_SUCCESS;
  return HV_STATUS_OX2_BAD_VERSION;
}

HVStatus HVOX2Header::read(HVStream& in) {
  uint8_t magic[4];
  HV_RETURN_IF_ERROR(readExact(in, magic, 4, HV_STATUS_OX2_READ_ERROR));
  if (std::memcmp(magic, kMagic, 4) != 0) return HV_STATUS_OX2_NOT_OX2_FILE;
  HV_RETURN_IF_ERROR(readExact(in, version, 3, HV_STATUS_OX2_READ_ERROR));
  HV_RETURN_IF_ERROR(checkOX2Version(version));

  HV_RETURN_IF_ERROR(readU32(in, bandCount, HV_STATUS_OX2_READ_ERROR));
  HV_RETURN_IF_ERROR(readU32(in, levelCount, HV_STATUS_OX2_READ_ERROR));
  // Must come before the subband count is computed, because that count sets how many offsets are
  // allocated and read. Five levels give 16 subbands.
  if (levelCount > kOX2MaxLevels || bandCount > kOX2MaxBands) return HV_STATUS_OX2_BAD_MARKER;
  subbandCount = 3 * levelCount + 1;
  subbandOffsets.assign(subbandCount, 0);
  HV_RETURN_IF_ERROR(readU32(in, width, HV_STATUS_OX2_READ_ERROR));
  HV_RETURN_IF_ERROR(readU32(in, height, HV_STATUS_OX2_READ_ERROR));
  HV_RETURN_IF_ERROR(readWords(in, subbandCount, subbandOffsets));

  metadataOffset = 0;
  cropFlag = false;
  removedLevels = 0;
  uint8_t marker[2];
  // A marker is required even when both optional fields are absent, so a stream that ends here is
  // a read error. The fields are recognised in one order: metadata offset, then crop.
  HV_RETURN_IF_ERROR(readMarker(in, marker));
  if (isMarker(marker, kOX2MarkerMetadataOffset)) {
    HV_RETURN_IF_ERROR(readU32(in, metadataOffset, HV_STATUS_OX2_READ_ERROR));
    HV_RETURN_IF_ERROR(readMarker(in, marker));
  }
  if (isMarker(marker, kOX2MarkerCrop)) {
    cropFlag = true;
    HV_RETURN_IF_ERROR(readI32(in, cropX0));
    HV_RETURN_IF_ERROR(readI32(in, cropY0));
    HV_RETURN_IF_ERROR(readI32(in, cropX1));
    HV_RETURN_IF_ERROR(readI32(in, cropY1));
    HV_RETURN_IF_ERROR(readI32(in, removedLevels));
    // The marker behind the crop field ends the header whatever it is.
    HV_RETURN_IF_ERROR(readMarker(in, marker));
  }
  // FF D3, or any other marker in hand, ends the header.

  if (width == 0 || height == 0 || width > kOX2MaxDimension || height > kOX2MaxDimension) {
    return HV_STATUS_OX2_BAD_MARKER;
  }
  if (!cropFlag) {
    // The corners are inclusive: a width of 1000 gives cropX1 = 999. The zero check above keeps
    // the subtraction from wrapping.
    cropX0 = 0;
    cropY0 = 0;
    cropX1 = static_cast<int32_t>(width - 1);
    cropY1 = static_cast<int32_t>(height - 1);
    return HV_STATUS_SUCCESS;
  }
  // A crop field must describe a part of the image at level R; its far edges
  // may overhang (they are clipped to the image where they are used).
  if (removedLevels < 0 || static_cast<uint32_t>(removedLevels) > levelCount) {
    return HV_STATUS_OX2_BAD_MARKER;
  }
  if (cropX0 < 0 || cropY0 < 0 || cropX0 > cropX1 || cropY0 > cropY1) {
    return HV_STATUS_OX2_BAD_MARKER;
  }
  // With width 1000 and R = 3, a cropX0 of 124 passes and 125 is refused. R was checked first
  // because it is the shift count here.
  if (cropX0 > lastAtLevel(width, removedLevels) || cropY0 > lastAtLevel(height, removedLevels)) {
    return HV_STATUS_OX2_BAD_MARKER;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus readOX2MetadataOffset(HVStream& in, uint32_t& offset) {
  offset = 0;
  // The whole header is parsed, so a bad crop field also fails this call and leaves `offset` at 0.
  HVOX2Header header;
  HV_RETURN_IF_ERROR(header.read(in));
  offset = header.metadataOffset;
  return HV_STATUS_SUCCESS;
}

HVStatus readOX2SubbandHeader(HVStream& in, HVOX2SubbandHeader& header) {
  header = HVOX2SubbandHeader();
  uint8_t marker[2];
  HV_RETURN_IF_ERROR(readMarker(in, marker));
  if (!isMarker(marker, kOX2MarkerSubband)) return HV_STATUS_OX2_BAD_MARKER;
  HV_RETURN_IF_ERROR(readU8(in, header.ditherX, HV_STATUS_OX2_READ_ERROR));
  HV_RETURN_IF_ERROR(readU8(in, header.ditherY, HV_STATUS_OX2_READ_ERROR));
  return readU32(in, header.tileCount, HV_STATUS_OX2_READ_ERROR);
}

// One word per band offset plus four for the rectangle: 3 bands take 28 bytes.
uint64_t tileEntrySize(uint32_t bandCount) { return (uint64_t{bandCount} + 4) * 4; }

// Relative to the segment's start; the 8 bytes are the marker, two dither bytes and the tile
// count. Tile 2 with 3 bands lies at 8 + 2 * 28 = 64.
uint64_t tileEntryOffset(uint32_t bandCount, uint32_t tileIndex) {
  return 8 + uint64_t{tileIndex} * tileEntrySize(bandCount);
}

HVStatus HVOX2TileEntry::read(HVStream& in) {
  x0 = y0 = x1 = y1 = 0;
  HV_RETURN_IF_ERROR(readWords(in, bandCount_, bandOffsets_));
  HV_RETURN_IF_ERROR(readI32(in, x0));
  HV_RETURN_IF_ERROR(readI32(in, y0));
  HV_RETURN_IF_ERROR(readI32(in, x1));
  return readI32(in, y1);
}

// A zero offset marks an absent band. The result is the first present one in band order, not the
// smallest: 0, 900, 700 gives 900.
uint32_t HVOX2TileEntry::firstOffset() const {
  for (uint32_t offset : bandOffsets_) {
    if (offset != 0) return offset;
  }
  return 0;
}

HVStatus HVOX2BandCodes::read(HVStream& in, uint32_t tileWidth, uint32_t tileHeight,
                              uint64_t limit) {
  blockWidth = blockHeight = blockCount = blockColumns = blockRows = 0;
  step = 0.0f;
  blockOffsets.clear();
  symbols.clear();
  std::memset(codeCounts, 0, sizeof(codeCounts));

  uint8_t marker[2];
  HV_RETURN_IF_ERROR(readMarker(in, marker));
  if (!isMarker(marker, kOX2MarkerBandCodes)) return HV_STATUS_OX2_BAD_MARKER;
  HV_RETURN_IF_ERROR(readExact(in, codeCounts, kOX2CodeLengths, HV_STATUS_OX2_READ_ERROR));
  uint32_t symbolCount = 0;
  for (uint8_t count : codeCounts) symbolCount += count;
  if (symbolCount > kOX2MaxCodes) return HV_STATUS_OX2_BAD_MARKER;
  symbols.resize(symbolCount);
  HV_RETURN_IF_ERROR(readExact(in, symbols.data(), symbolCount, HV_STATUS_OX2_READ_ERROR));

  uint32_t stepBits = 0;
  HV_RETURN_IF_ERROR(readU32(in, stepBits, HV_STATUS_OX2_READ_ERROR));
  std::memcpy(&step, &stepBits, 4);
  // No coefficient can be made with it.
  if (!std::isfinite(step)) return HV_STATUS_OX2_BAD_MARKER;
  HV_RETURN_IF_ERROR(readU32(in, blockWidth, HV_STATUS_OX2_READ_ERROR));
  HV_RETURN_IF_ERROR(readU32(in, blockHeight, HV_STATUS_OX2_READ_ERROR));
  // Keeps the divisions below from dividing by zero.
  if (blockWidth == 0 || blockHeight == 0 || tileWidth == 0 || tileHeight == 0) {
    return HV_STATUS_OX2_BAD_MARKER;
  }
  // Rounds up so that partial blocks at the far edges count: a 100 x 50 tile with 32 x 32 blocks
  // has 4 columns and 2 rows, 8 blocks.
  const uint64_t columns = (uint64_t{tileWidth} + blockWidth - 1) / blockWidth;
  const uint64_t rows = (uint64_t{tileHeight} + blockHeight - 1) / blockHeight;
  const uint64_t count = columns * rows;  // both below 2^32: no wrap
  // A 32-bit stream cannot hold more offsets than this.
  if (count > UINT32_MAX / 4) return HV_STATUS_OX2_READ_ERROR;
  blockColumns = static_cast<uint32_t>(columns);
  blockRows = static_cast<uint32_t>(rows);
  blockCount = static_cast<uint32_t>(count);
  // Checked once the counts are stored but before the offsets are read, so an oversized segment is
  // refused without filling blockOffsets.
  if (segmentSize() > limit) return HV_STATUS_OX2_BAD_MARKER;
  return readWords(in, count, blockOffsets);
}

}  // namespace Halvern
