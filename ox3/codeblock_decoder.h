// The bit-plane coding model of OX3 code blocks, the block geometry it is
// built on, and the decoder that turns the packets of one code block into
// coefficients.
//
// A code block covers one block position of one subband for every band of an
// image. Each band is coded bit plane by bit plane, one coding pass per plane
// and one raster scan of the block per pass; each pass is one packet, an MQ
// code word or raw decisions. Plane p (1-31) is the bit with mask
// 1 << (31 - p): plane 1 is the top magnitude bit, plane 31 bit 0. Each band
// has 32 packet slots, one per plane; slot 0 would be the sign bit and is
// never coded (a loaded slot 0 is ignored).
//
// While passes are coded a coefficient is held in sign-magnitude form (bit 31
// the sign, bits 0-30 the magnitude); the caller's planes hold two's
// complement. Magnitudes are limited to 31 bits: the encoder codes -2^31 as
// -(2^31 - 1).
//
// Every sample has a state word in a plane with a two-word border, so that a
// sample becoming significant updates its eight neighbours without bounds
// tests. The contexts follow the context modelling of the MQ-coded image
// coding standard: zero coding by the significant neighbours (tables per
// subband orientation), sign coding by the horizontal and vertical
// neighbours' signs, and refinement by whether the sample is refined for the
// first time.
#pragma once

#include <cstdint>
#include <memory>

#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/mq_coder.h"
#include "ox3/packet.h"
#include "support/status.h"

namespace Halvern {

// Packet slots per band of a code block: one per bit plane.
constexpr uint32_t HV_OX3_PLANES_PER_BAND = 32;

// ---- state words ----------------------------------------------------------------

constexpr uint32_t HV_CB_SIGNIFICANT = 0x2000;
constexpr uint32_t HV_CB_REFINED = 0x1000;
// Neighbour significance (the low byte selects the zero-coding context).
constexpr uint32_t HV_CB_SIG_RIGHT = 0x10;
constexpr uint32_t HV_CB_SIG_LEFT = 0x20;
constexpr uint32_t HV_CB_SIG_ABOVE = 0x40;
constexpr uint32_t HV_CB_SIG_BELOW = 0x80;
constexpr uint32_t HV_CB_SIG_LOWER_RIGHT = 0x01;
constexpr uint32_t HV_CB_SIG_LOWER_LEFT = 0x02;
constexpr uint32_t HV_CB_SIG_UPPER_RIGHT = 0x04;
constexpr uint32_t HV_CB_SIG_UPPER_LEFT = 0x08;
// Neighbour significant and non-negative ((word >> 4) & 0xFF selects the
// sign context with the horizontal and vertical significance bits).
constexpr uint32_t HV_CB_POS_RIGHT = 0x100;
constexpr uint32_t HV_CB_POS_LEFT = 0x200;
constexpr uint32_t HV_CB_POS_ABOVE = 0x400;
constexpr uint32_t HV_CB_POS_BELOW = 0x800;

// Context numbers of the MQ coder.
constexpr uint32_t HV_CB_CONTEXT_REFINE_FIRST_ALONE = 14;
constexpr uint32_t HV_CB_CONTEXT_REFINE_FIRST = 15;
constexpr uint32_t HV_CB_CONTEXT_REFINE_LATER = 16;

static_assert(HV_CB_CONTEXT_REFINE_FIRST == HV_CB_CONTEXT_REFINE_FIRST_ALONE + 1 &&
                  HV_CB_CONTEXT_REFINE_LATER == HV_CB_CONTEXT_REFINE_FIRST_ALONE + 2 &&
                  HV_CB_REFINED >> 11 == 2,
              "the refinement contexts follow each other");
// The refinement context of a significant sample's state word, without a
// branch: later refinements, or the first one with or without a significant
// neighbour.
inline uint32_t refinementContext(uint32_t w) {
  const uint32_t t = static_cast<uint32_t>((w & 0xFF) != 0) | ((w & HV_CB_REFINED) >> 11);
  return HV_CB_CONTEXT_REFINE_FIRST_ALONE + t - ((t >> 1) & t);
}

// Zero-coding contexts (0-8) by the low byte of a state word; one table per
// orientation: 0 (code 0 and orientations 0 and 2), 1 (orientation 1:
// horizontal and vertical exchanged), 3 (orientation 3, led by diagonals).
const uint8_t* zeroCodingTableFor(uint8_t subbandCode);
// Sign context (9-13) in bits 0-4 and the sign flip in bit 7, by
// (word >> 4) & 0xFF.
const uint8_t* signContextTable();
// The orientation of a subband code: 0 for code 0, else (code - 1) mod 4.
inline uint32_t subbandOrientation(uint8_t subbandCode) {
  return subbandCode == 0 ? 0u : (subbandCode - 1u) % 4u;
}

// ---- geometry ------------------------------------------------------------------

// The coefficient range of a subband L levels below the first level for the
// pixel range [start, end] of a line of `size` pixels at the first level; a
// high-pass subband takes one coefficient more on the left. L <= 0 gives the
// range unchanged.
void levelRange(int32_t level, bool highPass, int64_t size, int64_t start, int64_t end,
                int64_t& outStart, int64_t& outEnd);

// The geometry of one code block of one image.
class HVOX3BlockGeometry {
 public:
  // A subband code or block index outside the description gives a block of
  // size 0, which codes nothing.
  HVOX3BlockGeometry(const HVOX3ImageDesc& desc, uint8_t subbandCode, uint32_t blockIndex);

  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  uint8_t levelCount = 0;
  uint16_t bandCount = 0;
  uint8_t firstLevel = 0;
  HVRect validRegion;
  uint32_t imageId = 0;
  uint8_t subbandCode = 0;
  uint32_t blockIndex = 0;
  uint16_t codeBlockSize = 0;
  uint16_t blockWidth = 0;
  uint16_t blockHeight = 0;
  uint16_t blockRow = 0;
  uint16_t blockColumn = 0;
};

// The coder's view of one block: its size and the block-local rectangle
// (inclusive bounds) of the coefficients inside the image's valid region.
// Only that rectangle is coded; an empty range has x0 = 1, x1 = 0 (likewise
// for y).
struct HVOX3BlockExtent {
  uint8_t subbandCode = 0;
  uint32_t blockIndex = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t x0 = 1;
  uint32_t x1 = 0;
  uint32_t y0 = 1;
  uint32_t y1 = 0;

  bool isEmpty() const { return x0 > x1 || y0 > y1; }
  uint64_t rectArea() const {
    return isEmpty() ? 0 : (uint64_t{x1} - x0 + 1) * (uint64_t{y1} - y0 + 1);
  }
};

HVOX3BlockExtent clipBlockToRegion(const HVOX3BlockGeometry& geometry);

// ---- the coder base ------------------------------------------------------------

// What decoder and encoder share: the block's extent, the band count, the
// per-band pass ranges and one state plane (bands are coded one after the
// other, so the plane is cleared and reused for each).
//
// A coder may be pointed at one block after another: its work arrays are
// kept and grown when a block needs more, never shrunk, so that a coder
// kept for a run of blocks allocates nothing once it has met the largest.
class HVOX3CodeBlockCoder {
 public:
  virtual ~HVOX3CodeBlockCoder() = default;

  const HVOX3BlockExtent& extent() const { return extent_; }
  uint16_t bandCount() const { return bandCount_; }
  // The pass range of a band after decoding or encoding: it has passes when
  // firstPlane <= lastPlane. A band without passes (or beyond the band
  // count, or before the block has been coded) answers 31 and 0.
  uint8_t firstPlane(uint16_t band) const {
    return band < rangeBands_ ? firstPlane_[band] : kNoFirstPlane;
  }
  uint8_t lastPlane(uint16_t band) const {
    return band < rangeBands_ ? lastPlane_[band] : kNoLastPlane;
  }

 protected:
  static constexpr uint8_t kNoFirstPlane = 31;
  static constexpr uint8_t kNoLastPlane = 0;

  HVOX3CodeBlockCoder() : HVOX3CodeBlockCoder(HVOX3BlockExtent(), 0) {}
  HVOX3CodeBlockCoder(const HVOX3BlockExtent& extent, uint16_t bandCount);

  // Points the coder at another block; the pass ranges read as none until
  // the block is coded. Allocates nothing.
  void setBlock(const HVOX3BlockExtent& extent, uint16_t bandCount);
  // Sets the pass ranges to none, growing them when the block has more bands
  // than they hold.
  HV_MUST_USE HVStatus prepareRanges();
  // prepareRanges, then clears the state plane, growing it when the block
  // needs more than it holds.
  HV_MUST_USE HVStatus prepareStates();
  void clearStates();
  // The state word of block sample (x, y).
  uint32_t* stateAt(uint32_t x, uint32_t y) {
    return states_.get() + (size_t{y} + 2) * stateStride_ + x + 2;
  }

  HVOX3BlockExtent extent_;
  uint16_t bandCount_ = 0;
  uint32_t stateStride_ = 0;  // block width + 4
  // The pass ranges (rangeCapacity_ entries each); the first rangeBands_
  // are those of the current block.
  std::unique_ptr<uint8_t[]> firstPlane_;
  std::unique_ptr<uint8_t[]> lastPlane_;
  size_t rangeCapacity_ = 0;
  uint16_t rangeBands_ = 0;
  // The state plane (stateCapacity_ words); the current block uses the
  // first stateWords_.
  std::unique_ptr<uint32_t[]> states_;
  size_t stateCapacity_ = 0;
  size_t stateWords_ = 0;
  const uint8_t* zeroCoding_ = nullptr;  // the table of the block's subband
};

// Decodes the packets of code blocks: made for one block, or made empty and
// pointed at each block in turn with reset().
class HVOX3CodeBlockDecoder : public HVOX3CodeBlockCoder {
 public:
  // A decoder of no block (of size 0) until reset() points it at one.
  HVOX3CodeBlockDecoder() = default;
  // A band count of 0 takes the geometry's.
  explicit HVOX3CodeBlockDecoder(const HVOX3BlockGeometry& geometry, uint16_t bandCount = 0);

  // Points the decoder at another block, as if it were made anew for it
  // (a band count of 0 takes the geometry's); its work arrays are kept.
  // Nothing of an earlier block, however its packets decoded, carries over.
  void reset(const HVOX3BlockGeometry& geometry, uint16_t bandCount = 0);

  // Decodes into planes (one per band) whose row stride is the block width.
  HV_MUST_USE HVStatus decode(const HVOX3Packet* entries, int32_t* const* planes);
  // Decodes the packets (bands x 32 entries, band after band) into planes of
  // any row stride (in words, at least the block width). Every coefficient
  // of the block, height rows of width words per band, is overwritten. Per
  // band the passes from the first loaded slot (1-31) up to the last one
  // before a gap are decoded; a band decoded above plane 31 is reconstructed
  // at the middle of its last interval. Hostile packet bytes decode to some
  // coefficients: MQ words read the end sequence past their bytes, raw passes
  // read missing decisions as 0.
  // HV_STATUS_OX3_BAD_ARGUMENT for null planes or a stride below the width,
  // HV_STATUS_OX3_OUT_OF_MEMORY when the state plane cannot be had.
  HV_MUST_USE HVStatus decodeBands(const HVOX3Packet* entries, int32_t* const* planes, uint32_t rowStride);

 private:
  // Bytes of slack after the decisions of a raw pass, read by its word reads.
  static constexpr uint64_t kRawWordBytes = 16;

  // One pass of a band at a plane: its bytes are copied, as far as the pass
  // can read them, into the padded work buffer and decoded from there.
  // first: the band's first pass (no sample significant before it).
  // HV_STATUS_OX3_OUT_OF_MEMORY when the buffer cannot grow.
  HV_MUST_USE HVStatus decodePass(HVMQDecoder& decoder, const HVOX3Packet& entry, int32_t* plane,
                      uint32_t rowStride, uint32_t bitPlane, bool first);
  // From `copied` bytes followed by the end sequence.
  void decodeMQPass(HVMQDecoder& decoder, const uint8_t* bytes, uint32_t copied, int32_t* plane,
                    uint32_t rowStride, uint32_t mask, bool first);
  // From bytes followed by zeros, at least as far as every decision and the
  // word reads after them.
  void decodeRawPass(const uint8_t* bytes, int32_t* plane, uint32_t rowStride, uint32_t mask);
  // Two's complement and the reconstruction offset of one band.
  void finishBand(int32_t* plane, uint32_t rowStride, uint16_t band);
  // Room for `count` bytes in the pass buffer; false when it cannot grow.
  bool preparePassBytes(uint64_t count);

  // The bytes of the pass being decoded, padded (passCapacity_ bytes); kept
  // and grown from block to block.
  std::unique_ptr<uint8_t[]> passBytes_;
  uint64_t passCapacity_ = 0;
};

}  // namespace Halvern
