// The fixed parts of an OX2 stream: the header with its marker fields, the
// subband segment header, the tile entries and the band code segments.
//
// An OX2 stream is read only. Every number in it is big-endian; offsets are
// absolute unsigned 32-bit byte positions from the stream's first byte. The
// callers seek the stream (from its beginning) to the part before each read.
//
// Layout, in brief:
//   header      "ovrn", 3 version bytes, bands B, levels L, width, height,
//               3L + 1 subband offsets (0: absent), then the marker fields
//               FF D0 (metadata offset), FF D2 (crop x0 y0 x1 y1 R) and
//               FF D3 (end), in that order, each optional.
//   subband     FF AC, dither x, dither y, tile count T, T tile entries of
//               B band offsets and an inclusive rectangle x0 y0 x1 y1.
//   band codes  FF AA, 16 code-length counts, the symbols, the quantiser
//               step (float), block width, block height, the block offsets.
//   block       FF A3 and entropy-coded data with FF 00 stuffing.
//   metadata    FF D1 and the binary metadata block with markers.
//
// Every short read answers HV_STATUS_OX2_READ_ERROR. Counts from the stream
// never allocate ahead of the bytes that carry them: arrays grow as their
// bytes arrive, so a hostile count ends in a read error, not an allocation.
#pragma once

#include <cstdint>
#include <vector>

#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

// Marker codes (the byte behind FF).
constexpr uint8_t kOX2MarkerPrefix = 0xFF;
constexpr uint8_t kOX2MarkerMetadataOffset = 0xD0;
constexpr uint8_t kOX2MarkerMetadata = 0xD1;
constexpr uint8_t kOX2MarkerCrop = 0xD2;
constexpr uint8_t kOX2MarkerHeaderEnd = 0xD3;
constexpr uint8_t kOX2MarkerSubband = 0xAC;
constexpr uint8_t kOX2MarkerBandCodes = 0xAA;
constexpr uint8_t kOX2MarkerBlock = 0xA3;

// Bounds that no genuine stream comes near. A level count above 31 leaves
// nothing to halve in 32-bit sizes, a band count above 255 would make every
// decoded strip hundreds of planes deep; width and height must fit the
// signed 32-bit rectangles of the decoder.
constexpr uint32_t kOX2MaxLevels = 31;
constexpr uint32_t kOX2MaxBands = 255;
constexpr uint32_t kOX2MaxDimension = 0x7FFFFFFFu;
// Number of code-length counts of a band code segment, and the most codes a
// segment may define.
constexpr uint32_t kOX2CodeLengths = 16;
constexpr uint32_t kOX2MaxCodes = 256;

// 0 for major 0 with any minor and for 1.0 and 1.1; HV_STATUS_OX2_BAD_VERSION
// otherwise. The third byte is not looked at.
HV_MUST_USE HVStatus checkOX2Version(const uint8_t version[3]);

class HVOX2Header {
 public:
  HVOX2Header() = default;

  // Reads a header from the stream's current position and fills every field.
  // HV_STATUS_OX2_NOT_OX2_FILE for a wrong magic, HV_STATUS_OX2_BAD_VERSION,
  // HV_STATUS_OX2_READ_ERROR for a stream that ends before the header does,
  // and HV_STATUS_OX2_BAD_MARKER for a header whose numbers cannot describe
  // an image (no width or height, sizes beyond kOX2MaxDimension, more than
  // kOX2MaxLevels levels or kOX2MaxBands bands, a crop field with an empty
  // or negative rectangle, a removed-level count outside 0 ... L, or a crop
  // origin outside the image at level R). A failed read leaves the fields
  // partly filled.
  HV_MUST_USE HVStatus read(HVStream& in);

  // The crop rectangle as the file presents it.
  int32_t cropWidth() const { return cropX1 - cropX0 + 1; }
  int32_t cropHeight() const { return cropY1 - cropY0 + 1; }

  uint8_t version[3] = {0, 0, 0};
  uint32_t bandCount = 0;
  uint32_t levelCount = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t subbandCount = 0;  // 3 * levelCount + 1
  // One offset per subband in subband order; 0 marks an absent subband.
  std::vector<uint32_t> subbandOffsets;
  uint32_t metadataOffset = 0;  // 0 when the stream has no FF D0 field
  bool cropFlag = false;        // whether the FF D2 field was present
  int32_t cropX0 = 0;
  int32_t cropY0 = 0;
  int32_t cropX1 = -1;
  int32_t cropY1 = -1;
  int32_t removedLevels = 0;
};

// Parses a header from the current position and gives its metadata offset
// (0 when absent); the header's own statuses.
HV_MUST_USE HVStatus readOX2MetadataOffset(HVStream& in, uint32_t& offset);

// The first eight bytes of a subband segment.
struct HVOX2SubbandHeader {
  uint32_t tileCount = 0;  // 0: the subband has no data
  uint8_t ditherX = 0;
  uint8_t ditherY = 0;
};

// Reads FF AC, the two dither offsets and the tile count from the current
// position; HV_STATUS_OX2_BAD_MARKER for another marker.
HV_MUST_USE HVStatus readOX2SubbandHeader(HVStream& in, HVOX2SubbandHeader& header);

// Bytes of one tile entry with the band count, and the entry's position in
// its subband segment: 8 + index * (bands + 4) * 4. 64-bit, so that no count
// from a stream wraps.
uint64_t tileEntrySize(uint32_t bandCount);
uint64_t tileEntryOffset(uint32_t bandCount, uint32_t tileIndex);

class HVOX2TileEntry {
 public:
  explicit HVOX2TileEntry(uint32_t bandCount) : bandCount_(bandCount) {}

  // Reads the band count's band offsets and the rectangle from the current
  // position.
  HV_MUST_USE HVStatus read(HVStream& in);

  uint32_t getBandCount() const { return bandCount_; }
  // 0 for an absent band (also for a band out of range).
  uint32_t getBandOffset(uint32_t band) const {
    return band < bandOffsets_.size() ? bandOffsets_[band] : 0;
  }
  const std::vector<uint32_t>& getBandOffsets() const { return bandOffsets_; }
  // The first non-zero band offset, 0 when every band is absent.
  uint32_t firstOffset() const;

  // The inclusive rectangle, in sample positions of the subband, as stored.
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;

 private:
  uint32_t bandCount_;
  std::vector<uint32_t> bandOffsets_;
};

class HVOX2BandCodes {
 public:
  HVOX2BandCodes() = default;

  // Reads a band code segment from the current position: FF AA (else
  // HV_STATUS_OX2_BAD_MARKER), the 16 counts, the symbols, the step, the
  // block size and ceil(th / bh) x ceil(tw / bw) block offsets. A step that
  // is not finite, a block width or height of 0, and counts that define more
  // than kOX2MaxCodes codes, are refused with HV_STATUS_OX2_BAD_MARKER; so is
  // a tile size of 0, and a
  // segment that would be longer than `limit` bytes (the room its band has),
  // before its offsets are read.
  HV_MUST_USE HVStatus read(HVStream& in, uint32_t tileWidth, uint32_t tileHeight,
                uint64_t limit = UINT64_MAX);
  // Bytes of the segment as read: marker, counts, symbols, step, block size
  // and offsets.
  uint64_t segmentSize() const {
    return 2 + kOX2CodeLengths + symbols.size() + 12 + 4 * uint64_t{blockCount};
  }

  uint32_t blockWidth = 0;
  uint32_t blockHeight = 0;
  float step = 0.0f;
  uint32_t blockCount = 0;
  // Block columns and rows of the tile: ceil(tw / bw) and ceil(th / bh).
  uint32_t blockColumns = 0;
  uint32_t blockRows = 0;
  std::vector<uint32_t> blockOffsets;  // row-major, blockCount of them
  uint8_t codeCounts[kOX2CodeLengths] = {};  // codes of length k + 1
  std::vector<uint8_t> symbols;              // sum of the counts
};

}  // namespace Halvern
