/*
 * Turns one strip of an OX2 image into pixels. decodeStripTrees builds a tree of subband levels,
 * and each leaf is filled from the file's tiles: a block's bits pass through HVOX2HuffmanTable
 * into integer indices, which are dequantised and copied into the leaf's float planes. The tree is
 * then synthesised and converted to RGB. Neighbouring strips share leaf rows, so these are copied
 * ahead and only the rows below them are decoded, while HVOX2BlockCache remembers where each
 * unfinished block stopped. That reuse needs strips taken in order; a strip other than the
 * prefetched one drops it.
 */
#include "ox2/ox2_huffman.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "image/pixel_buffer.h"
#include "ox2/ox2_file.h"
#include "ox2/ox2_synthesis.h"
#include "support/exception.h"
#include "support/saturating.h"

// The arithmetic below is fixed operation by operation; a fused multiply-add
// would round differently, so none may be formed.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace Halvern {

namespace {

// Internal steps report failure by throwing, so a status raised deep in the tree recursion reaches
// decodeStripTrees, which drops its trees and rethrows.
[[noreturn]] void fail(HVStatus status) { throw HVUtilException(status); }

// ceil(v / 2) for any sign.
inline int64_t ceilHalf(int64_t v) { return v >= 0 ? (v + 1) / 2 : -((-v) / 2); }

}  // namespace

// ---------------------------------------------------------------------------
// Code tables.

HVOX2HuffmanTable::HVOX2HuffmanTable() { clear(); }

void HVOX2HuffmanTable::clear() {
  codes_.clear();
  codeLengths_.clear();
  symbols_.clear();
  std::fill(std::begin(zero_), std::end(zero_), kUnused);
  std::fill(std::begin(one_), std::end(one_), kUnused);
}

// Builds canonical codes from the counts, then a binary tree in two arrays: zero_[n] and one_[n]
// say what follows node n on a 0 or a 1 bit. An entry below kNodes is another node, kNodes + s is
// the symbol s. Counts of 0, 1 and 2 for the lengths 1 to 3 give the codes 00, 010 and 011, in
// symbol order. Refused input leaves the table empty, never half built.
void HVOX2HuffmanTable::build(const uint8_t counts[kMaxCodeLength], const uint8_t* symbols,
                              size_t symbolCount) {
  clear();
  // Sizes: counts[length - 1] entries of each length, in order.
  uint32_t total = 0;
  for (uint32_t k = 0; k < kMaxCodeLength; ++k) total += counts[k];
  // Fewer symbols than codes would mean reading past the array; surplus symbols are ignored. A
  // total of 0 passes and leaves a tree without codes.
  if (total > kMaxCodes || total > symbolCount || (total > 0 && symbols == nullptr)) {
    fail(HV_STATUS_OX2_HUFFMAN_DECODE_ERROR);
  }
  codeLengths_.reserve(total);
  for (uint32_t k = 0; k < kMaxCodeLength; ++k) {
    for (uint32_t i = 0; i < counts[k]; ++i) codeLengths_.push_back(static_cast<uint8_t>(k + 1));
  }
  // Codes: consecutive values within a length, shifted left at each longer
  // length. A code that no longer fits its length is over-subscribed.
  codes_.reserve(total);
  uint32_t code = 0;
  uint32_t size = total > 0 ? codeLengths_[0] : 0;
  for (size_t k = 0; k < total;) {
    while (k < total && codeLengths_[k] == size) {
      codes_.push_back(static_cast<uint16_t>(code));
      ++code;
      ++k;
    }
    // code is now one past the last value of this length, so it may equal 1 << size when the
    // length is full but not exceed it. Three codes of length 1 take 0, 1 and 2 and leave 3, which
    // is more than 2.
    if (code > (1u << size)) {
      clear();
      fail(HV_STATUS_OX2_HUFFMAN_DECODE_ERROR);
    }
    if (k == total) break;
    // Lengths without codes are passed one at a time, each doubling the next value. After the
    // single code 00, code is 1; if the next length is 4 it becomes 2, then 4, which is 0100.
    while (codeLengths_[k] != size) {
      code <<= 1;
      ++size;
    }
  }
  symbols_.assign(symbols, symbols + total);
  // Tree: node 0 is the root; internal nodes are numbered as they appear.
  uint32_t nextNode = 1;
  for (size_t k = 0; k < total; ++k) {
    const uint32_t length = codeLengths_[k];
    const uint32_t value = codes_[k];
    uint32_t node = 0;
    // Takes all bits but the last, top bit first, and makes missing nodes on the way. The last
    // bit's branch holds the symbol, so a code of length 1 skips this loop and hangs from the
    // root.
    for (uint32_t i = length - 1; i >= 1; --i) {
      uint16_t* branch = ((value >> i) & 1u) ? one_ : zero_;
      if (branch[node] == kUnused) {
        if (nextNode >= kNodes) {
          clear();
          fail(HV_STATUS_OX2_HUFFMAN_DECODE_ERROR);
        }
        branch[node] = static_cast<uint16_t>(nextNode++);
      } else if (branch[node] >= kNodes) {
        // A shorter code already ends on this branch and would be a prefix of the present one.
        clear();
        fail(HV_STATUS_OX2_HUFFMAN_DECODE_ERROR);
      }
      node = branch[node];
    }
    uint16_t* branch = (value & 1u) ? one_ : zero_;
    // The branch must be free: a symbol here would be the same code twice, a node would make this
    // code a prefix of another.
    if (branch[node] != kUnused) {
      clear();
      fail(HV_STATUS_OX2_HUFFMAN_DECODE_ERROR);
    }
    // The offset keeps symbols apart from node numbers, which stay below kNodes.
    branch[node] = static_cast<uint16_t>(kNodes + symbols_[k]);
  }
}

// ---------------------------------------------------------------------------
// Block decoding.

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kBlockMarker = 0xA3;

// Symbols of the block code.
constexpr uint32_t kLongestShortRun = 100;
constexpr uint32_t kPlus8 = 101;
constexpr uint32_t kMinus8 = 102;
constexpr uint32_t kPlus16 = 103;
constexpr uint32_t kMinus16 = 104;
constexpr uint32_t kRun8 = 105;
constexpr uint32_t kRun16 = 106;
// Symbols above kRun16 carry their value themselves, less this bias: 107 is -73, 180 is 0 and 255
// is 75.
constexpr int32_t kDirectValueBias = 180;

// Bits of a block's data, most significant first, with FF 00 unstuffed.
// After the data's end (FF and a byte other than 00, or the end of the
// bytes) every bit reads as 1.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // A bit index of 8 means that the current byte is spent and the next read fetches another; a
  // larger stored index is taken as 8.
  void restore(const HVOX2BlockState& s) {
    pos_ = s.bytePosition;
    cur_ = s.currentByte;
    bit_ = std::min<uint32_t>(s.bitIndex, 8);
    ended_ = s.ended != 0;
  }
  // The current byte is kept along with the position, because pos_ already points behind it while
  // some of its bits may still be unread.
  void save(HVOX2BlockState& s, uint64_t position) const {
    s.bytePosition = static_cast<uint32_t>(pos_);
    s.currentByte = cur_;
    s.bitIndex = static_cast<uint8_t>(bit_);
    s.ended = ended_ ? 1 : 0;
    s.position = position;
  }
  // Marking the current byte as spent makes the first readBit fetch the byte at pos instead of
  // using what cur_ happens to hold.
  void startAt(size_t pos) {
    pos_ = pos;
    bit_ = 8;
    ended_ = false;
  }

  // Whether no data bit is left: the current byte is spent and the next
  // one is the end.
  bool exhausted() const { return bit_ >= 8 && (ended_ || atEnd()); }

  uint32_t readBit() {
    if (bit_ >= 8 && !fetch()) return 1;
    const uint32_t b = (cur_ >> (7 - bit_)) & 1u;
    ++bit_;
    return b;
  }
  uint32_t readBits(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 1) | readBit();
    return v;
  }

 private:
  // An FF in the very last byte counts as the end too, since no 00 can follow it.
  bool atEnd() const {
    if (pos_ >= size_) return true;
    if (data_[pos_] != kMarkerPrefix) return false;
    return !(pos_ + 1 < size_ && data_[pos_ + 1] == 0);
  }
  bool fetch() {
    if (ended_ || atEnd()) {
      ended_ = true;
      return false;
    }
    cur_ = data_[pos_];
    // An FF gets this far only with 00 behind it, as atEnd stops at every other FF. Both bytes are
    // passed and the FF itself is the data.
    pos_ += (cur_ == kMarkerPrefix) ? 2 : 1;
    bit_ = 0;
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t cur_ = 0;
  uint32_t bit_ = 8;
  bool ended_ = false;
};

// One decoded symbol, either a run of zeros or a single value; the field that does not apply is 0.
struct Symbol {
  bool isRun;
  uint32_t run;   // zeros of a run
  int32_t value;  // a coefficient
};

// Follows one bit per node from the root until an entry is a symbol. A branch that no code uses is
// refused by the test against 2 * kNodes, so kUnused has to be at least that large and kNodes +
// symbol has to stay below it.
uint32_t walkCode(const HVOX2HuffmanTable& table, BitReader& bits) {
  uint32_t node = 0;
  // Node numbers grow along every path, so a walk visits each node at most
  // once.
  for (uint32_t step = 0; step < HVOX2HuffmanTable::kNodes; ++step) {
    const uint16_t e = bits.readBit() ? table.oneBranch(node) : table.zeroBranch(node);
    if (e >= HVOX2HuffmanTable::kNodes) {
      if (e >= 2 * HVOX2HuffmanTable::kNodes) fail(HV_STATUS_OX2D_DECODE_ERROR);
      return e - HVOX2HuffmanTable::kNodes;
    }
    node = e;
  }
  fail(HV_STATUS_OX2D_DECODE_ERROR);
}

// Some symbols are followed by 8 or 16 raw bits. The 16-bit values are taken as signed before the
// symbol's own sign applies: FFFF gives -1 after kPlus16 and 1 after kMinus16, whereas FF gives
// 255 after kPlus8 and -255 after kMinus8.
Symbol readSymbol(const HVOX2HuffmanTable& table, BitReader& bits) {
  const uint32_t s = walkCode(table, bits);
  if (s <= kLongestShortRun) return {true, s, 0};
  switch (s) {
    case kPlus8:
      return {false, 0, static_cast<int32_t>(bits.readBits(8))};
    case kMinus8:
      return {false, 0, -static_cast<int32_t>(bits.readBits(8))};
    case kPlus16:
      return {false, 0, static_cast<int32_t>(static_cast<int16_t>(bits.readBits(16)))};
    case kMinus16:
      return {false, 0, -static_cast<int32_t>(static_cast<int16_t>(bits.readBits(16)))};
    case kRun8:
      return {true, bits.readBits(8), 0};
    case kRun16:
      return {true, bits.readBits(16), 0};
    default:
      return {false, 0, static_cast<int32_t>(s) - kDirectValueBias};
  }
}

}  // namespace

// Decodes part B of block A into out, which holds B's rows packed at B's width and must arrive
// zeroed, because zero runs write nothing. Positions count row by row through all of A, so values
// beside B are decoded and dropped. Without a state, decoding begins at the block's marker; with
// one it goes on from the saved bit and position, so B must not reach back into rows already
// decoded. Returns the state for the rows below, or null when nothing needs to be kept.
std::unique_ptr<HVOX2BlockState> decodeHuffmanSegment(const HVOX2HuffmanTable& table,
                                                      const uint8_t* data, size_t size,
                                                      int32_t* out, const HVRect& A,
                                                      const HVRect& B,
                                                      const HVOX2BlockState* state) {
  if (A.isEmpty() || B.isEmpty() || B.x0 < A.x0 || B.x1 > A.x1 || B.y0 < A.y0 || B.y1 > A.y1) {
    fail(HV_STATUS_OX2D_PLANE_MISMATCH);
  }
  BitReader bits(data, size);
  if (state == nullptr) {
    if (size < 1 || data[0] != kMarkerPrefix) fail(HV_STATUS_OX2D_BAD_BLOCK_MARKER);
    if (size < 2 || data[1] != kBlockMarker) fail(HV_STATUS_OX2D_BAD_BLOCK_MARKER);
    bits.startAt(2);
    // Only the marker: every coefficient is 0.
    if (bits.exhausted()) return nullptr;
  } else {
    bits.restore(*state);
  }
  const int64_t aw = A.width();
  const int64_t bw = B.width();
  const int64_t bh = B.height();
  // Position within A of B's first sample in row r. With A at the origin and 8 wide, and B
  // covering columns 2 to 5 from row 1 down, row 0 spans positions 10 to 13 and row 1 spans 18 to
  // 21.
  auto rowStart = [&](int64_t r) {
    return static_cast<uint64_t>((int64_t{B.y0} - A.y0 + r) * aw + (int64_t{B.x0} - A.x0));
  };
  const uint64_t lastEnd = rowStart(bh - 1) + static_cast<uint64_t>(bw);
  uint64_t p = state != nullptr ? state->position : 0;
  for (int64_t r = 0; r < bh; ++r) {
    const uint64_t start = rowStart(r);
    const uint64_t end = start + static_cast<uint64_t>(bw);
    int32_t* row = out + r * bw;
    // p carries over from row to row: a run may pass the end of this row and the gap behind it, so
    // that the next row is entered partway or skipped whole.
    while (p < end) {
      if (bits.exhausted()) {
        // Past the data every bit is 1, so every further symbol is the one
        // of the all-ones code: fill what is left of B with it at once.
        const Symbol tail = readSymbol(table, bits);
        if (tail.isRun) {
          // A zero-length run would never move on.
          if (tail.run == 0) fail(HV_STATUS_OX2D_DECODE_ERROR);
        } else {
          // The current row is filled from p onwards and later rows from their start, unless p
          // already lies further on.
          for (int64_t rr = r; rr < bh; ++rr) {
            const uint64_t s = rowStart(rr);
            int32_t* o = out + rr * bw;
            for (uint64_t q = std::max(p, s); q < s + static_cast<uint64_t>(bw); ++q) {
              o[q - s] = tail.value;
            }
          }
        }
        // Counts all of B as done, so the saved position lies at or behind B's end, and setting r
        // to bh ends the outer loop. After a zero run nothing has to be written.
        p = std::max(p, lastEnd);
        r = bh;
        break;
      }
      const Symbol sym = readSymbol(table, bits);
      if (sym.isRun) {
        // A run of 0 leaves p where it is but has used up bits, so the loop still ends, at the
        // latest through the exhausted branch above.
        p += sym.run;
        continue;
      }
      // A position before start lies outside B. Its symbol had to be read all the same, since
      // codes vary in length and the next one cannot be found otherwise.
      if (p >= start) row[p - start] = sym.value;
      ++p;
    }
  }
  // B holds A's last sample, so no later call needs this block. The null result also makes
  // HVOX2BlockCache::update drop an older state.
  if (B.x1 == A.x1 && B.y1 == A.y1) return nullptr;
  auto next = std::make_unique<HVOX2BlockState>();
  bits.save(*next, p);
  return next;
}

// ---------------------------------------------------------------------------
// Block cache.

const HVOX2BlockState* HVOX2BlockCache::find(uint32_t band, uint32_t tile, uint32_t leaf,
                                             uint32_t block) const {
  // The returned pointer belongs to the cache and is good only until the entries next change, so a
  // caller has to finish with it before calling update for the same block.
  for (const Entry& e : entries_) {
    if (e.band == band && e.tileNumber == tile && e.leafNumber == leaf && e.blockIndex == block) {
      return e.state.get();
    }
  }
  return nullptr;
}

// Takes ownership of the state. A null state stands for a finished block and removes its entry;
// any other replaces the entry or adds one, which keeps at most one entry per block.
void HVOX2BlockCache::update(uint32_t band, uint32_t tile, uint32_t leaf, uint32_t block,
                             std::unique_ptr<HVOX2BlockState> state) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.band == band && e.tileNumber == tile && e.leafNumber == leaf && e.blockIndex == block) {
      if (state) {
        e.state = std::move(state);
      } else {
        // find does not depend on the order, so the last entry fills the gap and nothing has to be
        // shifted.
        entries_[i] = std::move(entries_.back());
        entries_.pop_back();
      }
      return;
    }
  }
  if (!state) return;
  Entry e;
  e.band = band;
  e.tileNumber = tile;
  e.leafNumber = leaf;
  e.blockIndex = block;
  e.state = std::move(state);
  entries_.push_back(std::move(e));
}

// ---------------------------------------------------------------------------
// Band sets.

HVOX2BandSet::HVOX2BandSet(uint32_t bandCount, int32_t width, int32_t height)
    : planes_(new std::unique_ptr<float[]>[bandCount == 0 ? 1 : bandCount]),
      bandCount_(bandCount),
      stride_(std::max(width, 0)),
      width_(std::max(width, 0)),
      height_(std::max(height, 0)) {}

HVOX2BandSet::~HVOX2BandSet() = default;

bool HVOX2BandSet::hasPlanes() const {
  for (uint32_t b = 0; b < bandCount_; ++b) {
    if (planes_[b]) return true;
  }
  return false;
}

// Does nothing while any plane is held, so merge can call it for each part without losing rows
// written before. New planes are uninitialised: decodeSubband clears them, extractOverlap and
// merge copy over them. A set without samples still gets one float per band, so hasPlanes becomes
// true for it as well.
void HVOX2BandSet::allocate() {
  if (hasPlanes()) return;
  const uint64_t count = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_);
  // Compared in 64 bits, before the cast to size_t below could cut the count short where size_t is
  // narrower.
  if (count > SIZE_MAX / sizeof(float)) fail(HV_STATUS_NO_MEMORY);
  try {
    for (uint32_t b = 0; b < bandCount_; ++b) {
      planes_[b].reset(new float[count == 0 ? 1 : static_cast<size_t>(count)]);
    }
  } catch (const std::bad_alloc&) {
    // The bands already made have to go too, or hasPlanes would make the next allocate take an
    // incomplete set for a finished one.
    releasePlanes();
    fail(HV_STATUS_NO_MEMORY);
  }
}

void HVOX2BandSet::clearPlanes() {
  const size_t count = static_cast<size_t>(width_) * static_cast<size_t>(height_);
  for (uint32_t b = 0; b < bandCount_; ++b) {
    if (planes_[b]) std::fill(planes_[b].get(), planes_[b].get() + count, 0.0f);
  }
}

// Hands over the single plane of another set without copying and frees the plane that band i held;
// the other set ends up without one. A plane carries no size of its own, so width, height and
// stride must all agree.
void HVOX2BandSet::moveBand(HVOX2BandSet& other, uint32_t i) {
  if (other.bandCount_ != 1) fail(HV_STATUS_OX2D_NOT_ONE_BAND);
  if (other.width_ != width_ || other.height_ != height_ || other.stride_ != stride_ ||
      !other.planes_[0]) {
    fail(HV_STATUS_OX2D_PLANE_MISMATCH);
  }
  if (i >= bandCount_) fail(HV_STATUS_OX2D_BAND_OUT_OF_RANGE);
  planes_[i] = std::move(other.planes_[0]);
}

void HVOX2BandSet::releaseBand(uint32_t i) {
  if (i < bandCount_) planes_[i].reset();
}

void HVOX2BandSet::releasePlanes() {
  for (uint32_t b = 0; b < bandCount_; ++b) planes_[b].reset();
}

// The planes are released first, since they were sized for the old shape; allocate has to be
// called again before they are used.
void HVOX2BandSet::setShape(int32_t width, int32_t height) {
  releasePlanes();
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  stride_ = width_;
}

// ---------------------------------------------------------------------------
// Level trees.

namespace {

constexpr float kGainSquared = 1.3215904235839844f;  // float nearest K^2
constexpr double kGainSquaredDouble = 1.321590367859372;
constexpr double kGainLow = 1.1496044397354126;   // K
constexpr double kGainHigh = 0.8698644206960049;  // 1 / K

// One direction of childRegion.
void childSpan(int32_t s0, int32_t s1, int32_t parentSize, int c, int32_t& start,
               int32_t& end) {
  // Maps a span of the parent to the samples of one half that it draws on, with a margin on both
  // sides. A span of 10 to 20 gives 4 to 11 in the low half (7 / 2 rounded up, 23 / 2 rounded
  // down) and 3 to 11 in the high half.
  int64_t st = c == 0 ? ceilHalf(int64_t{s0} - 3) : ceilHalf(int64_t{s0} - 5);
  int64_t en = (int64_t{s1} + 3) / 2;
  // At least five samples are asked for before clamping to the band. The span 0 to 0 in the low
  // half starts as -1 to 1, is widened to -1 to 3 and then cut to 0 to 3.
  en = std::max(en, st + 4);
  st = std::max<int64_t>(st, 0);
  // An odd sample goes to the low half: 5 splits into 3 and 2. A parent of size 1 leaves the high
  // half 0 samples, so end becomes -1 and the span is empty.
  const int64_t size = c == 0 ? (int64_t{parentSize} + 1) / 2 : int64_t{parentSize} / 2;
  en = std::min(en, size - 1);
  start = saturate32(st);
  end = saturate32(en);
}

}  // namespace

HVRect childRegion(const HVRect& region, int32_t parentLevelWidth, int32_t parentLevelHeight,
                   int cx, int cy) {
  HVRect r;
  childSpan(region.x0, region.x1, parentLevelWidth, cx, r.x0, r.x1);
  childSpan(region.y0, region.y1, parentLevelHeight, cy, r.y0, r.y1);
  return r;
}

// Each level up multiplies the gain by K^2, so level 2 gives about 1.7466; each level below 0
// divides by it, so level -1 gives about 0.7567. The product is kept in long double and rounded to
// float once, so moving the rounding into the loop could change the result.
float rootGain(int32_t level) {
  if (level >= 0) {
    long double g = 1.0L;
    for (int32_t i = 0; i < level; ++i) g *= static_cast<long double>(kGainSquared);
    return static_cast<float>(g);
  }
  return static_cast<float>(std::pow(kGainSquaredDouble, level));
}

// Low in both directions multiplies by K^2, as one more level does in rootGain. One low and one
// high direction cancel to about 1, and high in both gives 1 / K^2.
float childGain(float parentGain, int cx, int cy) {
  const double fy = cy == 0 ? kGainLow : kGainHigh;
  const double fx = cx == 0 ? kGainLow : kGainHigh;
  return static_cast<float>(static_cast<double>(parentGain) * fy * fx);
}

// Builds the node and, through build, the whole tree below it. The depth is checked at the root
// before any child exists, which bounds the recursion. Leaves are numbered only by the root once
// all children stand, because the numbers run through the entire tree.
HVOX2LevelNode::HVOX2LevelNode(uint32_t width, uint32_t height, uint32_t bands, int32_t levels,
                               int32_t level, const HVRect& region, HVOX2LevelNode* parent,
                               int cx, int cy)
    : HVOX2BandSet(bands, static_cast<int32_t>(region.width()),
                   static_cast<int32_t>(region.height())),
      region_(region),
      parent_(parent) {
  if (parent == nullptr && int64_t{levels} - level > kMaxDepth) fail(HV_STATUS_OX2D_BAD_LEVEL);
  build(width, height, levels, level, cx, cy);
  if (parent == nullptr) {
    uint32_t next = 0;
    numberLeaves(next);
  }
}

// Makes a node with a region and nothing else: no children, level size, gain or leaf number.
// extractOverlap and remainderTree need this because their regions may be empty where build would
// refuse them, and they attach the children themselves.
HVOX2LevelNode::HVOX2LevelNode(BareTag, uint32_t bands, const HVRect& region,
                               HVOX2LevelNode* parent)
    : HVOX2BandSet(bands, static_cast<int32_t>(region.width()),
                   static_cast<int32_t>(region.height())),
      region_(region),
      parent_(parent) {}

HVOX2LevelNode::~HVOX2LevelNode() = default;

// Works out the gain and the size of this node's level, checks the region against that size and
// creates the children. The root derives both from the image and its level, a child from its
// parent, so the parent's values must be set before its children are made.
void HVOX2LevelNode::build(uint32_t width, uint32_t height, int32_t levels, int32_t level, int cx,
                           int cy) {
  if (parent_ == nullptr) {
    gain_ = rootGain(level);
    int64_t w = width;
    int64_t h = height;
    if (level < 0) {
      const int32_t up = -level;
      // A 32-bit size shifted by at most 31 still fits in 63 bits. Larger shifts take the greatest
      // value at once, and saturate32 then limits the size to 2^31 - 1.
      w = up >= 32 ? INT64_MAX : (w << up);
      h = up >= 32 ? INT64_MAX : (h << up);
    } else {
      // Halves with rounding up, as the low half keeps the odd sample: 1001 becomes 501, then 251.
      // Once both sizes are down to 1, further levels change nothing and the loop stops.
      for (int32_t i = 0; i < level && (w > 1 || h > 1); ++i) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
      }
    }
    levelWidth_ = saturate32(w);
    levelHeight_ = saturate32(h);
  } else {
    gain_ = childGain(parent_->gain_, cx, cy);
    // In 64 bits: a parent's size may be the saturated 2^31 - 1.
    levelWidth_ = static_cast<int32_t>((int64_t{parent_->levelWidth_} + (cx == 0 ? 1 : 0)) / 2);
    levelHeight_ = static_cast<int32_t>((int64_t{parent_->levelHeight_} + (cy == 0 ? 1 : 0)) / 2);
  }
  const HVRect& r = region_;
  if (r.x0 < 0 || r.y0 < 0 || r.x1 >= levelWidth_ || r.y1 >= levelHeight_) {
    fail(HV_STATUS_OX2D_BAD_REGION);
  }
  if (level > levels) fail(HV_STATUS_OX2D_BAD_LEVEL);
  // A band without samples (an image one sample wide or high has no
  // high-pass half there) has an empty region; any other must hold samples.
  const bool noSamples = parent_ != nullptr && (levelWidth_ == 0 || levelHeight_ == 0);
  if (!noSamples && (r.x0 > r.x1 || r.y0 > r.y1)) fail(HV_STATUS_OX2D_BAD_REGION);
  if (level == levels) return;
  static const int kOrder[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& o : kOrder) {
    const int ccx = o[0];
    const int ccy = o[1];
    const HVRect cr = childRegion(r, levelWidth_, levelHeight_, ccx, ccy);
    // Only the low-low child is split again; the other three get level == levels and are leaves at
    // once. The tree therefore has 3 * (levels - level) + 1 leaves.
    const int32_t childLevel = (ccx == 0 && ccy == 0) ? level + 1 : levels;
    children_[ccx][ccy] = std::make_unique<HVOX2LevelNode>(width, height, getBandCount(), levels,
                                                           childLevel, cr, this, ccx, ccy);
  }
}

// Visits the low-low branch first, so the coarsest leaf is 0 and finer bands follow. With two
// levels the deepest four leaves are 0 to 3 and the outer three 4 to 6. A root at a higher level
// leaves out only the last numbers, so a leaf's number is its subband number at every level.
void HVOX2LevelNode::numberLeaves(uint32_t& next) {
  if (isLeaf()) {
    leafNumber_ = next++;
    return;
  }
  children_[0][0]->numberLeaves(next);
  children_[1][0]->numberLeaves(next);
  children_[0][1]->numberLeaves(next);
  children_[1][1]->numberLeaves(next);
}

std::unique_ptr<HVOX2LevelNode> HVOX2LevelNode::createTree(uint32_t width, uint32_t height,
                                                           uint32_t bands, int32_t levels,
                                                           const HVRect& region, int32_t level) {
  try {
    return std::make_unique<HVOX2LevelNode>(width, height, bands, levels, level, region, nullptr,
                                            0, 0);
  } catch (const std::bad_alloc&) {
    fail(HV_STATUS_NO_MEMORY);
  }
}

// The root is the image at the given level: 0 is full size, 1 is half and -1 is double in each
// direction.
std::unique_ptr<HVOX2LevelNode> createLevelTree(const HVOX2FileBase& file, const HVRect& region,
                                                int32_t level) {
  return HVOX2LevelNode::createTree(file.getWidth(), file.getHeight(), file.getBandCount(),
                                    static_cast<int32_t>(file.getLevelCount()), region, level);
}

HVOX2LevelNode* HVOX2LevelNode::firstLeaf(HVOX2LevelNode* node) {
  while (node != nullptr && !node->isLeaf()) node = node->children_[0][0].get();
  return node;
}

void HVOX2LevelNode::collectLeaves(std::vector<HVOX2LevelNode*>& leaves) {
  if (isLeaf()) {
    leaves.push_back(this);
    return;
  }
  children_[0][0]->collectLeaves(leaves);
  children_[1][0]->collectLeaves(leaves);
  children_[0][1]->collectLeaves(leaves);
  children_[1][1]->collectLeaves(leaves);
}

// Any answer of the delegate other than success is turned into the one interrupt status; without a
// delegate decoding just goes on.
void checkOX2Interrupt(HVInterruptDelegate* interrupt) {
  if (interrupt != nullptr && interrupt->checkInterrupt() != HV_STATUS_SUCCESS) {
    fail(HV_STATUS_OX2D_INTERRUPT);
  }
}

// Fills the leaves in ascending subband order. Sorting by leaf number makes that order hold for
// remainder trees too, whose numbers were copied from another tree.
void HVOX2LevelNode::decodeLeaves(HVOX2FileBase& file, int32_t level, HVOX2BlockCache& cache,
                                  HVInterruptDelegate* interrupt) {
  std::vector<HVOX2LevelNode*> leaves;
  collectLeaves(leaves);
  std::stable_sort(leaves.begin(), leaves.end(), [](const HVOX2LevelNode* a,
                                                    const HVOX2LevelNode* b) {
    return a->leafNumber_ < b->leafNumber_;
  });
  for (HVOX2LevelNode* leaf : leaves) leaf->decodeSubband(file, level, cache, interrupt);
}

void HVOX2LevelNode::decodeSubband(HVOX2FileBase& file, int32_t level, HVOX2BlockCache& cache,
                                   HVInterruptDelegate* interrupt) {
  if (region_.isEmpty()) return;
  // Coefficients that no block covers are 0.
  allocate();
  clearPlanes();
  const uint64_t subbands = 3 * uint64_t{file.getLevelCount()} + 1;
  // A root at a negative level has more leaves than the file has subbands. Two file levels give
  // subbands 0 to 6, while a root at level -1 has leaves up to 9; leaves 7 to 9 stay 0.
  if (leafNumber_ >= subbands) return;
  HVOX2SubbandIndex* index = file.getSubbandIndex(leafNumber_);
  if (index == nullptr) return;
  const uint8_t* dither = file.getDither() ? index->getDitherOffsets() : nullptr;
  const uint32_t bands = std::min(getBandCount(), file.getBandCount());
  HVOX2TileIterator tiles(index);
  HVStatus status = tiles.start(region_);
  if (status != HV_STATUS_SUCCESS) fail(status);
  // Made once per leaf and passed down, so that tiles and blocks can reuse their storage.
  HVOX2HuffmanTable table;
  std::vector<int32_t> indices;
  std::vector<float> values;
  while (tiles.current() != nullptr) {
    decodeTile(*tiles.current(), bands, dither, level, cache, interrupt, table, indices, values);
    status = tiles.next();
    if (status != HV_STATUS_SUCCESS) fail(status);
  }
}

// Decodes the part of one tile that lies in this leaf's region, band by band and block by block,
// into planes that decodeSubband has cleared. A band without a source therefore stays 0. The table
// and both vectors are scratch space, refilled for each band or block.
void HVOX2LevelNode::decodeTile(const HVOX2Tile& tile, uint32_t bands, const uint8_t* dither,
                                int32_t level, HVOX2BlockCache& cache,
                                HVInterruptDelegate* interrupt, HVOX2HuffmanTable& table,
                                std::vector<int32_t>& indices, std::vector<float>& values) {
  const HVRect& t = tile.getRect();
  HVRect meet = t;
  if (t.isEmpty() || !meet.intersectInPlace(region_)) return;
  for (uint32_t b = 0; b < bands && b < tile.getBandCount(); ++b) {
    HVOX2BlockSource* source = tile.getBlockSource(b);
    if (source == nullptr) continue;
    table.build(source->getCodeCounts(), source->getSymbols(), source->getSymbolCount());
    const float step = effectiveStep(source->getStep(), gain_, level);
    uint32_t bwU = 0;
    uint32_t bhU = 0;
    source->getBlockSize(bwU, bhU);
    if (bwU == 0 || bhU == 0) fail(HV_STATUS_OX2_BAD_MARKER);
    const int64_t bw = bwU;
    const int64_t bh = bhU;
    const int64_t columns = (t.width() + bw - 1) / bw;
    const int64_t rows = (t.height() + bh - 1) / bh;
    // Only the blocks that meet the region; block (r, c) has index
    // r * columns + c.
    const int64_t r0 = (int64_t{meet.y0} - t.y0) / bh;
    const int64_t r1 = (int64_t{meet.y1} - t.y0) / bh;
    const int64_t c0 = (int64_t{meet.x0} - t.x0) / bw;
    const int64_t c1 = (int64_t{meet.x1} - t.x0) / bw;
    float* dstPlane = plane(b);
    for (int64_t br = r0; br <= r1 && br < rows; ++br) {
      for (int64_t bc = c0; bc <= c1 && bc < columns; ++bc) {
        const int64_t j = br * columns + bc;
        // The grid comes from the tile's rectangle, the count from the source; an index beyond the
        // count would ask for a block that the segment does not list.
        if (j >= source->getBlockCount()) fail(HV_STATUS_OX2_BAD_MARKER);
        const int64_t ax0 = t.x0 + bc * bw;
        const int64_t ay0 = t.y0 + br * bh;
        // Blocks in the last column and row are cut at the tile's edge. A must be this cut
        // rectangle, as its width sets how positions in the block's data are counted.
        const HVRect A(static_cast<int32_t>(ax0), static_cast<int32_t>(ay0),
                       static_cast<int32_t>(std::min<int64_t>(ax0 + bw - 1, t.x1)),
                       static_cast<int32_t>(std::min<int64_t>(ay0 + bh - 1, t.y1)));
        HVRect B = A;
        if (!B.intersectInPlace(region_)) continue;
        const uint32_t blockIndex = static_cast<uint32_t>(j);
        const uint8_t* data = nullptr;
        const HVStatus status = source->readBlock(blockIndex, data);
        if (status != HV_STATUS_SUCCESS) fail(status);
        // decodeHuffmanSegment wants a size that includes the two marker bytes at the front of
        // data.
        const size_t size = static_cast<size_t>(source->getBlockByteSize(blockIndex)) + 2;
        const size_t count = static_cast<size_t>(B.width() * B.height());
        // The zeros matter: decodeHuffmanSegment stores only explicit values and leaves the
        // samples of zero runs untouched.
        indices.assign(count, 0);
        values.resize(count);
        checkOX2Interrupt(interrupt);
        // Null for a block that is met for the first time. Otherwise decoding resumes below the
        // rows of an earlier strip. The pointer leads into the cache, so it is used up before
        // update replaces the entry.
        const HVOX2BlockState* cached =
            cache.find(b, tile.getTileNumber(), leafNumber_, blockIndex);
        std::unique_ptr<HVOX2BlockState> next =
            decodeHuffmanSegment(table, data, size, indices.data(), A, B, cached);
        cache.update(b, tile.getTileNumber(), leafNumber_, blockIndex, std::move(next));
        // An interrupt here comes after the cache has moved on but before the samples are stored.
        // Block states and planes then no longer match, which is why decodeStripTrees clears both
        // when anything is thrown.
        checkOX2Interrupt(interrupt);
        // Only band 0 is given the dither offsets, and decodeSubband passes them only if the file
        // has dithering on.
        const HVOX2Dequantizer dequantizer(B, b == 0 ? dither : nullptr);
        dequantizer.dequantizeIndices(values.data(), indices.data(), step);
        const int64_t wide = B.width();
        for (int64_t y = 0; y < B.height(); ++y) {
          float* dst = dstPlane + (int64_t{B.y0} - region_.y0 + y) * getStride() +
                       (int64_t{B.x0} - region_.x0);
          std::memcpy(dst, values.data() + y * wide, sizeof(float) * static_cast<size_t>(wide));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Overlap, remainder and merge.

namespace {

// Copies the rows of `from` (region fr) that lie in `to`'s region tr.
void copyRows(const float* from, const HVRect& fr, int32_t fromStride, float* to,
              const HVRect& tr, int32_t toStride) {
  // tr must lie within fr. The target pointer stands for the first sample of tr itself, not of a
  // larger plane around it, so merge shifts its pointer down before the call.
  const int64_t width = tr.width();
  for (int64_t y = 0; y < tr.height(); ++y) {
    const float* src =
        from + (int64_t{tr.y0} - fr.y0 + y) * fromStride + (int64_t{tr.x0} - fr.x0);
    std::memcpy(to + y * toStride, src, sizeof(float) * static_cast<size_t>(width));
  }
}

}  // namespace

// Copies the leaf rows that two strips' trees have in common into a new tree. Strips of rows 0 to
// 15 and 16 to 31 do not meet at the root, but their low halves cover rows 0 to 9 and 7 to 17 and
// share 7 to 9. The samples come from a, so a must be decoded; b supplies only regions. Null means
// that there is nothing to reuse.
std::unique_ptr<HVOX2LevelNode> HVOX2LevelNode::extractOverlap(const HVOX2LevelNode* a,
                                                               const HVOX2LevelNode* b,
                                                               HVOX2LevelNode* parent) {
  if (a == nullptr || b == nullptr) return nullptr;
  if (a->getBandCount() != b->getBandCount()) fail(HV_STATUS_OX2D_OVERLAP_BANDS);
  if (a->isLeaf() != b->isLeaf()) fail(HV_STATUS_OX2D_OVERLAP_SHAPE);
  HVRect overlap;
  bool meets = false;
  if (!a->region_.isEmpty() && !b->region_.isEmpty()) {
    HVRect i = a->region_;
    meets = i.intersectInPlace(b->region_);
    if (meets) overlap = i;
  }
  // Two leaves of one band without samples meet nowhere, and need not.
  const bool bothEmpty = a->region_.isEmpty() && b->region_.isEmpty();
  // Below the root the margins of childRegion make neighbouring strips meet, so leaves that do not
  // meet belong to trees that do not fit. A root that is itself a leaf may miss and ends in the
  // null result below.
  if (!meets && a->isLeaf() && parent != nullptr && !bothEmpty) {
    fail(HV_STATUS_OX2D_OVERLAP_REGION);
  }
  auto n = std::unique_ptr<HVOX2LevelNode>(
      new HVOX2LevelNode(BareTag{}, a->getBandCount(), overlap, parent));
  if (!a->isLeaf()) {
    for (int cx = 0; cx < 2; ++cx) {
      for (int cy = 0; cy < 2; ++cy) {
        n->children_[cx][cy] =
            extractOverlap(a->children_[cx][cy].get(), b->children_[cx][cy].get(), n.get());
      }
    }
  } else if (!overlap.isEmpty()) {
    n->allocate();
    for (uint32_t band = 0; band < n->getBandCount(); ++band) {
      const float* src = a->plane(band);
      if (src == nullptr) fail(HV_STATUS_OX2D_MISSING_BAND);
      copyRows(src, a->region_, a->getStride(), n->plane(band), overlap, n->getStride());
    }
  }
  // An empty first leaf at the root means that no coefficients are shared, and the next strip has
  // to be decoded in full.
  if (parent == nullptr) {
    const HVOX2LevelNode* first = firstLeaf(n.get());
    if (first == nullptr || first->region_.isEmpty()) return nullptr;
  }
  return n;
}

// Builds the tree of rows still to be decoded: c's regions less the overlap o at their top. A leaf
// of rows 7 to 17 with an overlap of 7 to 9 leaves 10 to 17. The overlap must start at c's first
// row and have the same columns, or what is left would not be one rectangle.
std::unique_ptr<HVOX2LevelNode> HVOX2LevelNode::remainderTree(const HVOX2LevelNode* c,
                                                              const HVOX2LevelNode* o,
                                                              HVOX2LevelNode* parent) {
  if (c == nullptr || o == nullptr) fail(HV_STATUS_OX2D_REMAINDER_SHAPE);
  const HVRect& cr = c->region_;
  const HVRect& orr = o->region_;
  if (!orr.isEmpty() &&
      (orr.x0 != cr.x0 || orr.x1 != cr.x1 || orr.y0 != cr.y0 || orr.y1 > cr.y1)) {
    fail(HV_STATUS_OX2D_OVERLAP_REGION);
  }
  if (c->getBandCount() != o->getBandCount()) fail(HV_STATUS_OX2D_REMAINDER_BANDS);
  if (c->isLeaf() != o->isLeaf()) fail(HV_STATUS_OX2D_REMAINDER_SHAPE);
  HVRect region;
  if (!orr.isEmpty() && orr.y1 < cr.y1) region = HVRect(cr.x0, orr.y1 + 1, cr.x1, cr.y1);
  auto n = std::unique_ptr<HVOX2LevelNode>(
      new HVOX2LevelNode(BareTag{}, c->getBandCount(), region, parent));
  if (!c->isLeaf()) {
    for (int cx = 0; cx < 2; ++cx) {
      for (int cy = 0; cy < 2; ++cy) {
        n->children_[cx][cy] =
            remainderTree(c->children_[cx][cy].get(), o->children_[cx][cy].get(), n.get());
      }
    }
  } else {
    // The bare constructor sets neither, and decodeSubband needs the number to find the subband
    // and the gain to scale the step.
    n->leafNumber_ = c->leafNumber_;
    n->gain_ = c->gain_;
  }
  return n;
}

// Moves the leaf rows of another tree of the same shape into this one. The parts may come in any
// order, but together they have to cover each leaf, since allocate does not clear the planes. The
// other tree's planes are released once copied.
void HVOX2LevelNode::merge(HVOX2LevelNode* other) {
  if (other == nullptr) return;
  if (isLeaf() != other->isLeaf()) fail(HV_STATUS_OX2D_MERGE_SHAPE);
  if (!isLeaf()) {
    for (int cx = 0; cx < 2; ++cx) {
      for (int cy = 0; cy < 2; ++cy) children_[cx][cy]->merge(other->children_[cx][cy].get());
    }
    return;
  }
  const HVRect& o = other->region_;
  if (o.isEmpty()) return;
  if (o.x0 != region_.x0 || o.x1 != region_.x1 || o.y0 < region_.y0 || o.y1 > region_.y1) {
    fail(HV_STATUS_OX2D_MERGE_REGION);
  }
  allocate();
  for (uint32_t band = 0; band < getBandCount(); ++band) {
    float* dst = plane(band);
    const float* src = other->plane(band);
    if (dst == nullptr || src == nullptr) fail(HV_STATUS_OX2D_MISSING_BAND);
    copyRows(src, o, other->getStride(),
             dst + (int64_t{o.y0} - region_.y0) * getStride(), o, getStride());
  }
  other->releasePlanes();
}

// ---------------------------------------------------------------------------
// The strip driver.

HVStatus HVOX2DecodeState::decodeStripTrees(const HVRect& strip, HVPixelBuffer& buffer) {
  // The strip passed in has to be the one at stripIndex_, because the prefetch below takes
  // stripIndex_ + 1 as its successor.
  HVOX2ImageFile* file = getFile();
  if (file == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  if (!blockCache_) blockCache_ = std::make_unique<HVOX2BlockCache>();
  auto decode = [&]() -> HVStatus {
    currentTree_.reset();
    if (nextTree_ && nextTree_->getRegion() != strip) {
      // Not the strip that was prefetched: start afresh.
      nextTree_.reset();
      overlapTree_.reset();
      blockCache_->clear();
    }
    if (!nextTree_) {
      currentTree_ = createLevelTree(*file, strip, level_);
      currentTree_->decodeLeaves(*file, level_, *blockCache_, interrupt_);
    } else {
      // The prefetched tree has regions but no samples yet. The remainder supplies the lower rows
      // of each leaf and the overlap the upper ones. Decoding the overlap rows again would not
      // work, as the cached block states already stand behind them.
      currentTree_ = std::move(nextTree_);
      if (overlapTree_) {
        std::unique_ptr<HVOX2LevelNode> remainder =
            HVOX2LevelNode::remainderTree(currentTree_.get(), overlapTree_.get(), nullptr);
        remainder->decodeLeaves(*file, level_, *blockCache_, interrupt_);
        currentTree_->merge(remainder.get());
        remainder.reset();
        currentTree_->merge(overlapTree_.get());
        overlapTree_.reset();
      } else {
        currentTree_->decodeLeaves(*file, level_, *blockCache_, interrupt_);
      }
    }
    // The next tree is built now because its regions decide which rows of the current leaves are
    // worth keeping. After the last strip there is none, and extractOverlap answers null.
    const HVRect following = stripRect(stripIndex_ + 1);
    if (!following.isEmpty()) {
      nextTree_ = createLevelTree(*file, following, level_);
    } else {
      nextTree_.reset();
    }
    // Has to come before synthesize, while the leaves still hold the coefficients as decoded.
    overlapTree_ = HVOX2LevelNode::extractOverlap(currentTree_.get(), nextTree_.get(), nullptr);
    currentTree_->synthesize(interrupt_);
    const float* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    // At most four planes are handed on, and entries beyond the band count stay null.
    for (uint32_t b = 0; b < 4 && b < currentTree_->getBandCount(); ++b) {
      planes[b] = currentTree_->plane(b);
    }
    return yiqToRgb(buffer, file->getBandCount(), static_cast<uint32_t>(strip.width()),
                    static_cast<uint32_t>(strip.height()), planes);
  };
  try {
    return decode();
  } catch (...) {
    // A strip that failed halfway leaves trees and block states that do not
    // fit together; dropping them all lets the strip be decoded afresh.
    currentTree_.reset();
    nextTree_.reset();
    overlapTree_.reset();
    blockCache_->clear();
    throw;
  }
}

}  // namespace Halvern
