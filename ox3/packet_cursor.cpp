/*
 * Turns a count of packets into a code block, band and pass, for an order that interleaves the
 * block rows of all levels and for one that goes subband by subband. HVOX3PacketPosition splits a
 * move into pass, band and block parts and hands only the whole blocks to its cursor. The
 * interleaved cursor keeps one running index and asks HVOX3PacketNumbering for the place of that
 * index, while the simple cursor needs no tables and subtracts the subbands' block counts. Each
 * object has to be initialised successfully, then put on its first slot with reset or first,
 * before it is moved.
 */
#include "ox3/packet_cursor.h"

#include <algorithm>
#include <limits>
#include <new>

#include "support/saturating.h"

namespace Halvern {

namespace {

// With 63 levels the subband codes run from 0 to 4 * 63 = 252, so each fits the uint8_t that
// carries it; 64 levels would need code 256.
constexpr uint32_t kMaxLevels = 63;
constexpr uint32_t kMaxRowsOrColumns = 0xFFFF;

}  // namespace

// ---- HVOX3PacketNumbering ------------------------------------------------------

HVOX3PacketNumbering::HVOX3PacketNumbering(uint16_t blockSize, uint8_t levels, uint32_t height,
                                           uint32_t width)
    : HVOX3PacketNumberingBase(blockSize, levels, height, width) {}

HVOX3PacketNumbering::~HVOX3PacketNumbering() = default;

HVStatus HVOX3PacketNumbering::buildGeometry() {
  // built_ stays false until the last check has passed, so after a failed build positionOf refuses
  // every index. lastPart_ indexes parts_ and has to be cleared together with it.
  built_ = false;
  parts_.clear();
  lastPart_ = 0;
  const uint64_t b = blockSize_;
  const uint32_t levels = levels_;
  if (b == 0 || levels > kMaxLevels || height_ == 0 || width_ == 0) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const uint32_t codes = 4 * levels + 1;
  h_.assign(codes, 0);
  a_.assign(codes, 0);
  f_.assign(codes, 0);
  p_.assign(codes, 0);
  rowLength_.assign(levels + 1, 0);

  // Rounds up: a width of 65 with blocks of 64 gives 64 / 64 + 1 = 2. A width of 0 would wrap
  // around, which is why empty widths are refused before this is called.
  auto across = [b](uint64_t w) { return static_cast<uint32_t>((w - 1) / b + 1); };
  if (levels == 0) {
    h_[0] = height_;
    a_[0] = across(width_);
    f_[0] = static_cast<uint32_t>(height_ / b);
  } else {
    uint64_t hl = height_;
    uint64_t wl = width_;
    // Goes from the finest level down to level 1, each time halving the low-pass size left by the
    // step before. The low-pass half gets the odd row or column: a height of 5 splits into 3 and
    // 2.
    for (uint32_t l = levels; l >= 1; --l) {
      const uint64_t ch = (hl + 1) / 2;
      const uint64_t fh = hl / 2;
      const uint64_t cw = (wl + 1) / 2;
      const uint64_t fw = wl / 2;
      // A high-pass subband without columns cannot be numbered.
      if (fw == 0) return HV_STATUS_OX3_BAD_ARGUMENT;
      h_[4 * l - 3] = h_[4 * l - 2] = static_cast<uint32_t>(ch);
      h_[4 * l - 1] = h_[4 * l] = static_cast<uint32_t>(fh);
      a_[4 * l - 3] = a_[4 * l - 1] = across(cw);
      a_[4 * l - 2] = a_[4 * l] = across(fw);
      uint64_t r = 0;
      for (uint32_t s = 4 * l - 3; s <= 4 * l; ++s) {
        f_[s] = static_cast<uint32_t>(h_[s] / b);
        r += a_[s];
      }
      rowLength_[l] = static_cast<uint32_t>(r);
      hl = ch;
      wl = cw;
    }
    // Code 0 has the size of code 1, the low-pass half of the last split. Its blocks lead each
    // block row of level 1, so that level's row length includes them.
    h_[0] = h_[1];
    a_[0] = a_[1];
    f_[0] = f_[1];
    rowLength_[1] += a_[0];
  }

  // Rows and columns are 16-bit in the interface; totals must fit 32 bits.
  uint64_t full = 0;
  uint64_t partial = 0;
  for (uint32_t s = 0; s < codes; ++s) {
    const uint64_t rows = f_[s] + (h_[s] % b != 0 ? 1 : 0);
    if (a_[s] > kMaxRowsOrColumns || rows > kMaxRowsOrColumns) return HV_STATUS_OX3_BAD_ARGUMENT;
    full += uint64_t{f_[s]} * a_[s];
    // p_[s] counts the partial-row blocks of the subbands before s, so it is taken before s adds
    // its own. A subband whose height is a multiple of b adds none and shares its offset with the
    // next code.
    p_[s] = static_cast<uint32_t>(partial);
    if (h_[s] % b != 0) partial += a_[s];
    // Tested in each round: one round adds less than 2^32, so the 64-bit sums cannot wrap, and the
    // narrowing of partial in the next round loses nothing.
    if (full + partial > std::numeric_limits<uint32_t>::max()) return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  fullBlocks_ = static_cast<uint32_t>(full);
  total_ = full + partial;

  // The parts of every level block row, and a check that they tile the full
  // rows exactly: then positionOf is the inverse of indexOf by construction.
  for (uint32_t l = 1; l <= levels; ++l) {
    // The low-pass part covers codes low to lowEnd, which have equal heights, so the full row
    // count of code 4l - 3 holds for all of them, code 0 included.
    const uint32_t low = (l == 1) ? 0 : 4 * l - 3;
    const uint32_t lowEnd = 4 * l - 2;
    for (uint32_t r = 0; r < f_[4 * l - 3]; ++r) {
      RowPart part;
      part.row = static_cast<uint16_t>(r);
      part.level = static_cast<uint8_t>(l);
      part.highDown = 0;
      // indexOf does not look at built_, but it reads the size tables, rowLength_ and fullBlocks_,
      // so all of these must be filled before this loop.
      part.start = indexOf(static_cast<uint8_t>(low), part.row, 0);
      for (uint32_t s = low; s <= lowEnd; ++s) part.length += a_[s];
      parts_.push_back(part);
    }
    for (uint32_t r = 0; r < f_[4 * l - 1]; ++r) {
      RowPart part;
      part.row = static_cast<uint16_t>(r);
      part.level = static_cast<uint8_t>(l);
      part.highDown = 1;
      part.start = indexOf(static_cast<uint8_t>(4 * l - 1), part.row, 0);
      part.length = a_[4 * l - 1] + a_[4 * l];
      parts_.push_back(part);
    }
  }
  std::sort(parts_.begin(), parts_.end(),
            [](const RowPart& x, const RowPart& y) { return x.start < y.start; });
  // For height 300, width 200, one level and blocks of 64, each subband is 2 blocks across with 2
  // full rows. The parts then start at 0, 6, 10 and 16 with lengths 6, 4, 6 and 4, and next ends
  // at 20, the number of full-row blocks. A gap or an overlap fails the build.
  uint64_t next = 0;
  for (const RowPart& part : parts_) {
    if (part.start != next) return HV_STATUS_OX3_BAD_ARGUMENT;
    next += part.length;
  }
  // Without levels no parts are made and next stays 0, so the comparison would reject a valid
  // image; positionOf divides by the row width in that case.
  if (levels != 0 && next != fullBlocks_) return HV_STATUS_OX3_BAD_ARGUMENT;
  built_ = true;
  return HV_STATUS_SUCCESS;
}

uint32_t HVOX3PacketNumbering::indexOf(uint8_t s, uint16_t row, uint16_t column) const {
  const uint32_t levels = levels_;
  const uint64_t b = blockSize_;
  if (levels == 0) return a_[0] * uint32_t{row} + column;
  // A subband has at most one partial row, and it has number f_[s], so the row number is not
  // needed beyond this test.
  if (row >= f_[s]) return fullBlocks_ + p_[s] + column;
  // v is the last coefficient row that this block row covers. The rows that must come first on
  // other levels are worked out from it.
  uint64_t v = (uint64_t{row} + 1) * b - 1;
  const uint32_t lev = (s == 0) ? 1 : (uint32_t{s} + 3) / 4;
  // q is the place within the level: 0 for code 0, then 1 to 4. Code 7 gives level 2 and q = 3,
  // the first subband that is high-pass down.
  const uint32_t q = (s == 0) ? 0 : uint32_t{s} - 4 * lev + 4;
  uint32_t idx = rowLength_[lev] * uint32_t{row} + column;
  if (lev == 1 && q >= 1) idx += a_[0];
  if (q >= 2) idx += a_[4 * lev - 3];
  if (q >= 3) idx += a_[4 * lev - 2];
  if (q == 4) idx += a_[4 * lev - 1];
  // A high-pass row also reaches the low-pass row after it, if there is one, so its part waits for
  // more finer rows than the low-pass part of the same block row.
  if (q >= 3 && v + 1 < h_[s - 2]) v += 1;

  uint64_t u = v;
  for (uint32_t k = lev + 1; k <= levels; ++k) {
    const uint64_t hk = h_[4 * k - 3];
    // Adds the finer rows that come first. With blocks of 4, height 32 and 2 levels, row 0 of code
    // 0 has v = 3, so u = min(9, 16) = 9 and 9 / 4 = 2 block rows of level 2 precede it. The cap
    // at hk also keeps u within 32 bits on the way up.
    u = std::min<uint64_t>(2 * u + 3, hk);
    idx += static_cast<uint32_t>(u / b) * rowLength_[k];
    // When u falls exactly on a block row's end, that row's high-pass part is not ahead yet and is
    // taken off again. It stays counted if u was capped at hk and both halves are equally high. A
    // row has been added just before, so idx cannot drop below zero here.
    if (u % b == 0 && (u < hk || h_[4 * k - 1] < hk)) idx -= a_[4 * k - 1] + a_[4 * k];
  }
  u = v;
  for (uint32_t k = lev - 1; k >= 1; --k) {
    // Below 3 no coarser row is complete yet, and the unsigned subtraction would wrap around.
    if (u < 3) break;
    // The inverse of the step 2u + 3 used towards finer levels. In the same example, row 2 of code
    // 5 has v = 11, so u = 4 and c = 5, and one block row of level 1 precedes it.
    u = (u - 3) >> 1;
    const uint64_t c = u + 1;
    idx += static_cast<uint32_t>(c / b) * rowLength_[k];
    if (c % b == 0) idx -= a_[4 * k - 1] + a_[4 * k];
  }
  return idx;
}

bool HVOX3PacketNumbering::findPart(uint32_t index, size_t& part) {
  auto inside = [&](size_t p) {
    return index >= parts_[p].start && index - parts_[p].start < parts_[p].length;
  };
  // A walk in stream order stays in the last part or enters the next, so the search below is
  // mainly for jumps. The parts do not overlap, so lastPart_ affects the speed but not the result.
  if (lastPart_ < parts_.size()) {
    if (inside(lastPart_)) {
      part = lastPart_;
      return true;
    }
    if (lastPart_ + 1 < parts_.size() && inside(lastPart_ + 1)) {
      part = ++lastPart_;
      return true;
    }
  }
  auto it = std::upper_bound(parts_.begin(), parts_.end(), index,
                             [](uint32_t i, const RowPart& p) { return i < p.start; });
  if (it == parts_.begin()) return false;
  const size_t p = static_cast<size_t>(it - parts_.begin()) - 1;
  if (!inside(p)) return false;
  lastPart_ = part = p;
  return true;
}

void HVOX3PacketNumbering::partPosition(const RowPart& part, uint32_t offset, uint8_t& subband,
                                        uint16_t& column) const {
  const uint32_t l = part.level;
  uint32_t s = part.highDown != 0 ? 4 * l - 1 : (l == 1 ? 0 : 4 * l - 3);
  // Ends within the part, because offset is below its length, the sum of these widths. With widths
  // 2, 2 and 2 from code 0, offset 3 becomes code 1, column 1.
  while (offset >= a_[s]) {
    offset -= a_[s];
    ++s;
  }
  subband = static_cast<uint8_t>(s);
  column = static_cast<uint16_t>(offset);
}

bool HVOX3PacketNumbering::positionOf(uint32_t index, uint8_t& subband, uint16_t& row,
                                      uint16_t& column) {
  subband = 0;
  row = 0;
  column = 0;
  if (!built_ || index >= total_) return false;
  if (levels_ == 0) {
    row = static_cast<uint16_t>(index / a_[0]);
    column = static_cast<uint16_t>(index % a_[0]);
    return true;
  }
  if (index >= fullBlocks_) {
    const uint32_t rest = index - fullBlocks_;
    uint32_t s = 0;
    for (uint32_t t = 0; t < p_.size(); ++t) {
      // Takes the last subband that has a partial row and starts at or before rest. Those without
      // one must be skipped, as their offset equals a neighbour's. With offsets 0, 2, 4, 6 and 8,
      // rest 5 gives code 2, column 1.
      if (h_[t] % blockSize_ != 0 && p_[t] <= rest) s = t;
    }
    subband = static_cast<uint8_t>(s);
    row = static_cast<uint16_t>(f_[s]);
    column = static_cast<uint16_t>(rest - p_[s]);
    return true;
  }
  size_t p = 0;
  if (!findPart(index, p)) return false;
  row = parts_[p].row;
  partPosition(parts_[p], index - parts_[p].start, subband, column);
  return true;
}

// ---- cursors -------------------------------------------------------------------

HVOX3FullPacketCursor::HVOX3FullPacketCursor() { slot_ = HVOX3PacketSlot::endSlot(); }

HVOX3FullPacketCursor::~HVOX3FullPacketCursor() = default;

bool HVOX3FullPacketCursor::init(const HVOX3ImageDesc& desc) {
  // Stays null on every failing return, which makes reset and advance give the end slot.
  desc_ = nullptr;
  numbering_.reset(new (std::nothrow) HVOX3PacketNumbering(desc.codeBlockSize, desc.levelCount,
                                                           desc.height, desc.width));
  if (numbering_ == nullptr) return false;
  if (numbering_->buildGeometry() != HV_STATUS_SUCCESS) return false;
  // The numbering and the description's subband table must agree, so that
  // every position the cursor gives lies inside its subband.
  if (desc.subbandCount != 4 * uint32_t{desc.levelCount} + 1) return false;
  if (numbering_->totalBlocks() != desc.totalBlocks) return false;
  for (uint32_t s = 0; s < desc.subbandCount; ++s) {
    const uint8_t c = static_cast<uint8_t>(s);
    const uint32_t rows =
        numbering_->fullRows(c) + (numbering_->subbandHeight(c) % desc.codeBlockSize != 0 ? 1 : 0);
    // An image of height 1 leaves the high-pass subbands without rows. The numbering still holds a
    // block width for them, so only the description's block count can be compared.
    if (rows == 0) {
      if (desc.blockCount(s) != 0) return false;
      continue;
    }
    if (numbering_->blocksAcross(c) != desc.blocksAcross(s) || rows != desc.blocksDown(s)) {
      return false;
    }
  }
  desc_ = &desc;
  index_ = 0;
  slot_ = HVOX3PacketSlot::endSlot();
  return true;
}

void HVOX3FullPacketCursor::reset() {
  // advance writes only block and subband, so band and pass are cleared here; advance(0) then
  // looks up index 0 without moving.
  slot_ = HVOX3PacketSlot{0, 0, 0, 0};
  index_ = 0;
  advance(0);
}

void HVOX3FullPacketCursor::advance(uint64_t n) {
  if (desc_ == nullptr) {
    slot_ = HVOX3PacketSlot::endSlot();
    return;
  }
  const uint64_t total = desc_->totalBlocks;
  // Limiting n to total keeps the sum from wrapping even for the largest n. At the end index_
  // equals total, so each further call ends there again.
  const uint64_t next = uint64_t{index_} + std::min<uint64_t>(n, total);
  if (next >= total) {
    index_ = static_cast<uint32_t>(total);
    slot_ = HVOX3PacketSlot::endSlot();
    return;
  }
  index_ = static_cast<uint32_t>(next);
  uint8_t s = 0;
  uint16_t row = 0;
  uint16_t column = 0;
  if (!numbering_->positionOf(index_, s, row, column)) {
    slot_ = HVOX3PacketSlot::endSlot();
    return;
  }
  slot_.block = desc_->blockIndex(s, row, column);
  slot_.subband = s;
}

HVOX3SimplePacketCursor::HVOX3SimplePacketCursor() {
  slot_ = HVOX3PacketSlot{0, HVOX3PacketSlot::kEndBand, 0, HVOX3PacketSlot::kEndPass};
}

bool HVOX3SimplePacketCursor::init(const HVOX3ImageDesc& desc) {
  desc_ = &desc;
  subbandCount_ = desc.subbandCount;
  return true;
}

void HVOX3SimplePacketCursor::settle() {
  // An empty subband satisfies 0 >= 0 and is passed over, so the slot comes to rest on a block
  // that exists or on the end.
  while (slot_.subband < subbandCount_ && slot_.block >= desc_->blockCount(slot_.subband)) {
    slot_.block -= desc_->blockCount(slot_.subband);
    ++slot_.subband;
  }
  if (slot_.subband >= subbandCount_) slot_ = HVOX3PacketSlot::endSlot();
}

void HVOX3SimplePacketCursor::reset() {
  slot_ = HVOX3PacketSlot{0, 0, 0, 0};
  if (desc_ == nullptr) {
    slot_ = HVOX3PacketSlot::endSlot();
    return;
  }
  settle();
}

void HVOX3SimplePacketCursor::advance(uint64_t n) {
  if (slot_.atEnd() || desc_ == nullptr) {
    slot_ = HVOX3PacketSlot::endSlot();
    return;
  }
  // Carry n across subbands without stepping block by block.
  uint64_t target = uint64_t{slot_.block} + n;
  uint32_t s = slot_.subband;
  // Takes one round per subband however large n is. With block counts 4, 0 and 6, moving 2 on from
  // block 3 of subband 0 gives 5, then 1, then 1 again, which is block 1 of subband 2.
  while (s < subbandCount_ && target >= desc_->blockCount(s)) {
    target -= desc_->blockCount(s);
    ++s;
  }
  if (s >= subbandCount_) {
    slot_ = HVOX3PacketSlot::endSlot();
    return;
  }
  slot_.subband = static_cast<uint8_t>(s);
  slot_.block = static_cast<uint32_t>(target);
}

std::unique_ptr<HVOX3PacketCursor> newPacketCursor(uint32_t order) {
  if (order == HV_OX3_PACKET_ORDER_INTERLEAVED) {
    // A failed allocation also gives null, so callers have to test the result for a known order
    // too.
    return std::unique_ptr<HVOX3PacketCursor>(new (std::nothrow) HVOX3FullPacketCursor());
  }
  if (order == HV_OX3_PACKET_ORDER_SUBBANDS) {
    return std::unique_ptr<HVOX3PacketCursor>(new (std::nothrow) HVOX3SimplePacketCursor());
  }
  return nullptr;
}

// ---- HVOX3PacketPosition ---------------------------------------------------------

bool HVOX3PacketPosition::init(const HVOX3ImageDesc& desc, uint32_t order) {
  cursor_ = newPacketCursor(order);
  bands_ = 0;
  packets_ = 0;
  if (cursor_ == nullptr) return false;
  // Bands and packets per band are divisors in next, so neither may be 0. After a refusal the
  // cursor is dropped and atEnd reports true.
  if (desc.bandCount == 0 || desc.packetsPerBlockBand == 0 ||
      desc.subbandCount != 4 * uint32_t{desc.levelCount} + 1 || !cursor_->init(desc)) {
    cursor_.reset();
    return false;
  }
  bands_ = desc.bandCount;
  packets_ = desc.packetsPerBlockBand;
  return true;
}

void HVOX3PacketPosition::first() {
  band_ = 0;
  pass_ = 0;
  if (cursor_ == nullptr) return;
  cursor_->reset();
  HVOX3PacketSlot& s = cursor_->slot();
  // An end slot keeps its own band and pass, since these may be part of what marks it as the end.
  if (!s.atEnd()) {
    s.band = 0;
    s.pass = 0;
  }
}

void HVOX3PacketPosition::next(uint64_t n) {
  if (cursor_ == nullptr || cursor_->atEnd()) return;
  HVOX3PacketSlot& s = cursor_->slot();
  // pass_ < 256 and n below 2^64 - 256 in any stream; saturate otherwise.
  const uint64_t t = saturatingAdd(pass_, n);
  // Carries like a two-digit number. With 3 packets and 4 bands, 10 slots on from band 2, pass 1
  // gives t = 11, pass 2 and carry 3; then u = 5, band 1 and one block on.
  pass_ = static_cast<uint8_t>(t % packets_);
  const uint64_t c = t / packets_;
  if (c > 0) {
    const uint64_t u = saturatingAdd(band_, c);
    band_ = static_cast<uint16_t>(u % bands_);
    if (u / bands_ > 0) cursor_->advance(u / bands_);
  }
  // s refers to the slot inside the cursor, so this sees the state after advance. The cursor does
  // not set band and pass for a new block, so they are written here.
  if (!s.atEnd()) {
    s.band = band_;
    s.pass = pass_;
  }
}

}  // namespace Halvern
