// The code-block encoder: turns the coefficients of one code block (every
// band of one block position of one subband) into packets, one coding pass
// per bit plane and band, each MQ-coded or raw, each with a 16-bit key that
// estimates how much the pass reduces the squared error.
//
// It is the inverse of HVOX3CodeBlockDecoder and shares its coding model
// (ox3/codeblock_decoder.h). The key of a pass is the upper half of the
// single-precision estimate D = 4^b * weight * S, b the pass's bit position
// and S the summed drop in squared error of its decisions in units of the
// bit's weight, looked up in HVDistortionTables; for non-negative D the
// unsigned order of keys is the order of the estimates.
#pragma once

#include <cstdint>
#include <memory>

#include "ox3/codeblock_decoder.h"
#include "ox3/mq_coder.h"
#include "ox3/packet.h"
#include "support/status.h"

namespace Halvern {

// The squared-error drops of new significances (t1) and of refinements (t2)
// by the k magnitude bits below, respectively from, the coded bit.
class HVDistortionTables {
 public:
  // k is held to 2..16; the system uses 7.
  explicit HVDistortionTables(uint32_t k = 7);

  uint32_t k() const { return k_; }
  // t1[i] = ((i + N)^2 - (i - N/2)^2) / N^2 with N = 2^k: a magnitude whose
  // k bits below its new top bit are i goes from 0 to the middle of its
  // interval.
  const float* significance() const { return t1_.get(); }
  // t2[i] = ((i - 2^(k-1))^2 - ((i mod 2^(k-1)) - 2^(k-2))^2) / 2^(2(k-1)):
  // a refinement bit halves the interval; i holds the refined bit and the
  // k - 1 below it. May be negative.
  const float* refinement() const { return t2_.get(); }

  // The subband energy factor of the block being encoded; 1.0 when made.
  float weight = 1.0f;

 private:
  uint32_t k_;
  std::unique_ptr<float[]> t1_;
  std::unique_ptr<float[]> t2_;
};

// 1.0 for code 0; for c >= 1, 0.25^((c - 1) div 4) times 1.0, 0.25, 0.25 or
// 0.0625 for the orientations 0 to 3.
float subbandEnergyFactor(uint8_t subbandCode);

// The 16-bit key of a distortion estimate: the upper half of its
// single-precision bit pattern.
uint16_t distortionKey(float distortion);

// Encodes code blocks: made for one block, or made empty and pointed at each
// block in turn with reset(); its work arrays are kept from block to block.
//
// The coefficients are read, as two's complement, through the block's
// rectangle inside the valid region only, and are never written: the
// caller's planes stay as they were.
class HVOX3CodeBlockEncoder : public HVOX3CodeBlockCoder {
 public:
  // An encoder of no block until reset() points it at one; encode() before
  // that finds no planes (HV_STATUS_OX3_BAD_ARGUMENT).
  HVOX3CodeBlockEncoder() = default;
  // planes: one per band of the geometry; packetTable: per band an array of
  // 32 packet pointers (the encoder copies the outer array; null slots are
  // left alone). A row stride of -1 means the block width; the offsets place
  // the block inside larger planes. Every entry of the table is cleared now:
  // owned data freed, loaded and key-present cleared.
  HVOX3CodeBlockEncoder(const HVOX3BlockGeometry& geometry, const int32_t* const* planes,
                        HVOX3Packet** const* packetTable, int32_t rowStride = -1,
                        uint32_t xOffset = 0, uint32_t yOffset = 0);
  // The same with, per band, a pointer to its 32 packets.
  HVOX3CodeBlockEncoder(const HVOX3BlockGeometry& geometry, const int32_t* const* planes,
                        HVOX3Packet* const* bandPackets, int32_t rowStride = -1,
                        uint32_t xOffset = 0, uint32_t yOffset = 0);

  // Point the encoder at another block, as the constructors of the same
  // arguments make one (the entries of the table are cleared now). The work
  // arrays are kept, grown when the block needs more.
  // HV_STATUS_OX3_OUT_OF_MEMORY when the slot table cannot grow; encode()
  // then answers the same.
  HV_MUST_USE HVStatus reset(const HVOX3BlockGeometry& geometry, const int32_t* const* planes,
                 HVOX3Packet** const* packetTable, int32_t rowStride = -1,
                 uint32_t xOffset = 0, uint32_t yOffset = 0);
  HV_MUST_USE HVStatus reset(const HVOX3BlockGeometry& geometry, const int32_t* const* planes,
                 HVOX3Packet* const* bandPackets, int32_t rowStride = -1,
                 uint32_t xOffset = 0, uint32_t yOffset = 0);

  // Codes the block: every band with a non-zero coefficient gets one pass
  // per plane from the plane of its largest magnitude's top bit down to plane
  // 31. A pass is MQ-coded unless its code word would be longer than its
  // decisions packed eight to a byte; then it and the band's later passes
  // are stored raw. raw = true starts every band raw. skip = true codes
  // nothing (the entries stay cleared). tables.weight must hold the energy
  // factor of the block's subband.
  // HV_STATUS_OX3_BAD_ARGUMENT for missing planes or a stride below the
  // width, HV_STATUS_OX3_OUT_OF_MEMORY when work space or packet bytes
  // cannot be had (the entries coded so far stay).
  HV_MUST_USE HVStatus encode(const HVDistortionTables& tables, bool skip, bool raw);

 private:
  // Sizes the slot table for the geometry's bands; false when it cannot.
  bool prepareSlots(const HVOX3BlockGeometry& geometry);
  void setUp(const int32_t* const* planes, int32_t rowStride, uint32_t xOffset, uint32_t yOffset);
  // Room for the magnitudes, top planes and decisions of the block's
  // rectangle.
  bool prepareWorkSpace();
  // The drops of the tables in the encoder's own table; false when it
  // cannot be had.
  bool prepareDrops(const HVDistortionTables& tables);
  // Loads band b's rectangle in sign-magnitude form and its top planes;
  // returns the OR of its magnitudes (0 when all are; its top bit is the
  // largest's).
  uint32_t loadBand(uint16_t band);
  // One pass over the rectangle: its decisions gathered and MQ-coded, or
  // packed raw; returns the summed drop in squared error and sets the count
  // of decisions.
  template <bool kExact>
  double scanMQPass(HVMQEncoderRegisters& registers, uint32_t plane, uint64_t& decisions);
  template <bool kExact>
  double scanRawPass(uint32_t plane, uint64_t& decisions);
  // Codes the decisions gathered by scanMQPass, up to symbolsEnd.
  void codeSymbols(HVMQEncoderRegisters& registers, const uint8_t* symbolsEnd);
  HV_MUST_USE HVStatus storePass(uint16_t band, uint32_t plane, const uint8_t* bytes, uint32_t count,
                     uint16_t key, bool raw);

  // bands x 32 borrowed packets (slotCapacity_ entries); slotsReady_ is
  // false when the current block's table could not be had.
  std::unique_ptr<HVOX3Packet*[]> slots_;
  size_t slotCapacity_ = 0;
  bool slotsReady_ = true;
  // Per band, the borrowed plane at the block's origin; valid when
  // planesGiven_.
  std::unique_ptr<const int32_t*[]> blockStart_;
  size_t blockStartCapacity_ = 0;
  bool planesGiven_ = false;
  uint32_t rowStride_ = 0;
  std::unique_ptr<uint32_t[]> magnitudes_;  // the rectangle of the band being coded
  uint64_t magnitudeCapacity_ = 0;
  // The same rectangle as two byte planes with a border: the plane of each
  // sample's top magnitude bit (32 for 0 and in the border), and 0xFF for
  // each non-negative sample. A sample's neighbours' significance at any
  // plane follows from them, so that a pass needs no state words: topStride_
  // bytes a row, the rectangle's rows between one border row above and one
  // below, one border column on the left and at least 16 on the right.
  std::unique_ptr<uint8_t[]> topPlanes_;
  uint64_t topCapacity_ = 0;
  uint32_t topStride_ = 0;
  // The bytes of one of the two planes, border included.
  size_t topPlaneBytes() const { return size_t{topStride_} * (extent_.y1 - extent_.y0 + 3); }
  // The rectangle's first sample in the top-bit plane and in the sign plane.
  uint8_t* firstTop() const { return topPlanes_.get() + topStride_ + 1; }
  uint8_t* firstPositive() const { return firstTop() + topPlaneBytes(); }
  // The drops of a sample's decision in units of 4^-k by its kind (none,
  // new significance, refinement) and the k + 1 magnitude bits from the
  // coded one down, then the last plane's three, for the tables of
  // k = distortionBits_.
  std::unique_ptr<int64_t[]> distortion_;
  uint32_t distortionBits_ = 0;
  std::unique_ptr<uint8_t[]> rawBytes_;     // decisions of one pass, packed
  uint64_t rawCapacity_ = 0;
  // The decisions of one MQ pass as context and decision bytes, and the
  // lengths of its runs of 0s (symbolCapacity_ bytes, half as many runs).
  std::unique_ptr<uint8_t[]> symbols_;
  std::unique_ptr<uint32_t[]> runs_;
  uint64_t symbolCapacity_ = 0;
  HVMQOutputBuffer mqBytes_;
};

}  // namespace Halvern
