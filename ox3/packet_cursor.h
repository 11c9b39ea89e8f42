// The orders in which a packet stream lists the code blocks of an image, and
// the cursors that walk them.
//
// Order 5 goes subband by subband (codes 0, 1, ...), and within a subband
// block by block (rows top to bottom, columns left to right). Order 1
// interleaves the block rows of all levels (HVOX3PacketNumbering): the rows of
// finer levels that a coarser row's coefficients reach come first, and the
// partial last rows of every subband come after all full rows, subband by
// subband.
//
// HVOX3PacketPosition walks every packet slot (block, band, pass) in stream
// order on top of a cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "support/status.h"

namespace Halvern {

// The packet orders.
constexpr uint32_t HV_OX3_PACKET_ORDER_INTERLEAVED = 1;
constexpr uint32_t HV_OX3_PACKET_ORDER_SUBBANDS = 5;

// The numbering of code blocks over (subband, row, column).
class HVOX3PacketNumberingBase {
 public:
  HVOX3PacketNumberingBase(uint16_t blockSize, uint8_t levels, uint32_t height, uint32_t width)
      : blockSize_(blockSize), levels_(levels), height_(height), width_(width) {}
  virtual ~HVOX3PacketNumberingBase() = default;

  // The number of blocks that precede (subband, row, column).
  virtual uint32_t indexOf(uint8_t subband, uint16_t row, uint16_t column) const = 0;
  // The inverse; false (outputs 0) for an index outside the numbering.
  virtual bool positionOf(uint32_t index, uint8_t& subband, uint16_t& row, uint16_t& column) = 0;

 protected:
  uint16_t blockSize_;
  uint8_t levels_;
  uint32_t height_;
  uint32_t width_;
};

// The numbering of order 1.
class HVOX3PacketNumbering : public HVOX3PacketNumberingBase {
 public:
  HVOX3PacketNumbering(uint16_t blockSize, uint8_t levels, uint32_t height, uint32_t width);
  ~HVOX3PacketNumbering() override;

  // Builds the per-subband and per-level tables. HV_STATUS_OX3_BAD_ARGUMENT
  // for an image the order cannot number one-to-one: block size 0, more than
  // 63 levels, an empty image, or an image at most 2^(levels - 1) wide (a
  // level then has high-pass subbands without columns).
  HV_MUST_USE HVStatus buildGeometry();
  bool built() const { return built_; }

  uint32_t indexOf(uint8_t subband, uint16_t row, uint16_t column) const override;
  bool positionOf(uint32_t index, uint8_t& subband, uint16_t& row, uint16_t& column) override;

  // Blocks in all (full and partial rows).
  uint64_t totalBlocks() const { return total_; }
  // Per subband code: height, blocks across, full block rows.
  uint32_t subbandHeight(uint8_t s) const { return h_[s]; }
  uint32_t blocksAcross(uint8_t s) const { return a_[s]; }
  uint32_t fullRows(uint8_t s) const { return f_[s]; }

 private:
  // One part of a level's block row: the subbands that are low-pass down
  // (code 0 with it at level 1) or those that are high-pass down. Its blocks
  // are consecutive in the order.
  struct RowPart {
    uint32_t start = 0;   // index of the part's first block
    uint32_t length = 0;  // blocks in the part
    uint16_t row = 0;
    uint8_t level = 0;
    uint8_t highDown = 0;
  };

  bool findPart(uint32_t index, size_t& part);
  void partPosition(const RowPart& part, uint32_t offset, uint8_t& subband, uint16_t& column) const;

  bool built_ = false;
  std::vector<uint32_t> h_, a_, f_, p_;  // per subband code
  std::vector<uint32_t> rowLength_;      // R per level (index 1 .. levels)
  uint32_t fullBlocks_ = 0;              // T
  uint64_t total_ = 0;
  std::vector<RowPart> parts_;  // sorted by start, tiling 0 .. T - 1
  size_t lastPart_ = 0;         // window of the last positionOf
};

// The abstract cursor over the code blocks of an image. The cursor sets the
// slot's block and subband; the position iterator its band and pass.
class HVOX3PacketCursor {
 public:
  virtual ~HVOX3PacketCursor() = default;

  // Binds the cursor to the description (borrowed; it must outlive the
  // cursor). False when the order cannot walk this image.
  virtual bool init(const HVOX3ImageDesc& desc) = 0;
  // Slot {0, 0, 0, 0}, then the first block of the order (the end when the
  // image has no blocks).
  virtual void reset() = 0;
  // Moves n blocks on; past the last block the slot is the end sentinel,
  // and stays there.
  virtual void advance(uint64_t n) = 0;

  const HVOX3PacketSlot& slot() const { return slot_; }
  HVOX3PacketSlot& slot() { return slot_; }
  bool atEnd() const { return slot_.atEnd(); }

 protected:
  HVOX3PacketSlot slot_;
};

// Order 1.
class HVOX3FullPacketCursor : public HVOX3PacketCursor {
 public:
  HVOX3FullPacketCursor();
  ~HVOX3FullPacketCursor() override;

  // False for an image that the numbering refuses, or whose subband table
  // does not agree with the numbering.
  bool init(const HVOX3ImageDesc& desc) override;
  void reset() override;
  void advance(uint64_t n) override;

  uint32_t index() const { return index_; }

 private:
  uint32_t index_ = 0;
  const HVOX3ImageDesc* desc_ = nullptr;  // borrowed
  std::unique_ptr<HVOX3PacketNumbering> numbering_;
};

// Order 5. Subbands without blocks are passed over.
class HVOX3SimplePacketCursor : public HVOX3PacketCursor {
 public:
  HVOX3SimplePacketCursor();

  bool init(const HVOX3ImageDesc& desc) override;
  void reset() override;
  void advance(uint64_t n) override;

 private:
  // From the current slot on, the first subband that still has blocks.
  void settle();

  const HVOX3ImageDesc* desc_ = nullptr;  // borrowed
  uint8_t subbandCount_ = 0;
};

// A new cursor for the order, owned by the caller; null for another order.
std::unique_ptr<HVOX3PacketCursor> newPacketCursor(uint32_t order);

// Every slot of an image in stream order.
class HVOX3PacketPosition {
 public:
  // Replaces the cursor with one of the order, bound to the description
  // (borrowed). False when the order has no cursor or the cursor refuses the
  // image, or the description has no bands or slots.
  bool init(const HVOX3ImageDesc& desc, uint32_t order);
  // The first slot.
  void first();
  // One slot on.
  void step() {
    HVOX3PacketSlot& s = cursor_->slot();
    if (++pass_ < packets_) {
      if (!s.atEnd()) s.pass = pass_;
      return;
    }
    pass_ = 0;
    if (++band_ >= bands_) {
      band_ = 0;
      cursor_->advance(1);
    }
    if (!s.atEnd()) {
      s.band = band_;
      s.pass = pass_;
    }
  }
  // n slots on.
  void next(uint64_t n);

  const HVOX3PacketSlot& slot() const { return cursor_->slot(); }
  bool atEnd() const { return cursor_ == nullptr || cursor_->atEnd(); }
  uint16_t bands() const { return bands_; }
  uint8_t packetsPerBand() const { return packets_; }

 private:
  std::unique_ptr<HVOX3PacketCursor> cursor_;
  uint16_t bands_ = 0;
  uint8_t packets_ = 0;
  uint16_t band_ = 0;
  uint8_t pass_ = 0;
};

}  // namespace Halvern
