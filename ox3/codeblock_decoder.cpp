#include "ox3/codeblock_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Halvern {

namespace {

// ---- context tables ---------------------------------------------------------

constexpr uint32_t countBits(uint32_t v) {
  uint32_t n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

// Zero-coding context of the low-pass-across tables from the counts of
// significant horizontal (h), vertical (v) and diagonal (d) neighbours.
constexpr uint8_t zeroContextLow(uint32_t h, uint32_t v, uint32_t d) {
  if (h == 2) return 8;
  if (h == 1) return v >= 1 ? 7 : (d >= 1 ? 6 : 5);
  if (v == 2) return 4;
  if (v == 1) return 3;
  return d >= 2 ? 2 : static_cast<uint8_t>(d);
}

constexpr uint8_t zeroContextDiagonal(uint32_t hv, uint32_t d) {
  if (d >= 3) return 8;
  if (d == 2) return hv >= 1 ? 7 : 6;
  if (d == 1) return hv >= 2 ? 5 : (hv == 1 ? 4 : 3);
  return hv >= 2 ? 2 : static_cast<uint8_t>(hv);
}

// which: 0 low-pass across (orientations 0 and 2), 1 high-pass across, 3
// high-pass in both directions.
constexpr std::array<uint8_t, 256> makeZeroTable(uint32_t which) {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t h = countBits(i & (HV_CB_SIG_RIGHT | HV_CB_SIG_LEFT));
    const uint32_t v = countBits(i & (HV_CB_SIG_ABOVE | HV_CB_SIG_BELOW));
    const uint32_t d = countBits(i & 0x0F);
    if (which == 0) t[i] = zeroContextLow(h, v, d);
    if (which == 1) t[i] = zeroContextLow(v, h, d);
    if (which == 3) t[i] = zeroContextDiagonal(h + v, d);
  }
  return t;
}

constexpr int32_t signContribution(uint32_t index, uint32_t sigBit, uint32_t posBit) {
  if ((index & sigBit) == 0) return 0;
  return (index & posBit) != 0 ? 1 : -1;
}

constexpr int32_t clampUnit(int32_t v) { return v > 1 ? 1 : (v < -1 ? -1 : v); }

constexpr std::array<uint8_t, 256> makeSignTable() {
  std::array<uint8_t, 256> t{};
  // Bits of (word >> 4) & 0xFF.
  constexpr uint32_t kSigRight = HV_CB_SIG_RIGHT >> 4, kSigLeft = HV_CB_SIG_LEFT >> 4;
  constexpr uint32_t kSigAbove = HV_CB_SIG_ABOVE >> 4, kSigBelow = HV_CB_SIG_BELOW >> 4;
  constexpr uint32_t kPosRight = HV_CB_POS_RIGHT >> 4, kPosLeft = HV_CB_POS_LEFT >> 4;
  constexpr uint32_t kPosAbove = HV_CB_POS_ABOVE >> 4, kPosBelow = HV_CB_POS_BELOW >> 4;
  for (uint32_t i = 0; i < 256; ++i) {
    const int32_t h = clampUnit(signContribution(i, kSigRight, kPosRight) +
                                signContribution(i, kSigLeft, kPosLeft));
    const int32_t v = clampUnit(signContribution(i, kSigAbove, kPosAbove) +
                                signContribution(i, kSigBelow, kPosBelow));
    uint32_t context = 9;
    uint32_t flip = 0;
    if (h == 1) context = v == 1 ? 13 : (v == 0 ? 12 : 11);
    if (h == 0) context = v == 0 ? 9 : 10;
    if (h == -1) context = v == 1 ? 11 : (v == 0 ? 12 : 13);
    if (h == -1 || (h == 0 && v == -1)) flip = 1;
    t[i] = static_cast<uint8_t>(context | (flip << 7));
  }
  return t;
}

constexpr std::array<uint8_t, 256> kZeroLow = makeZeroTable(0);
constexpr std::array<uint8_t, 256> kZeroHigh = makeZeroTable(1);
constexpr std::array<uint8_t, 256> kZeroDiagonal = makeZeroTable(3);
constexpr std::array<uint8_t, 256> kSignTable = makeSignTable();

// The sign flip of a raw pass's sample by (word >> 4) & 0xFF of its state
// word as it stands before the pass reaches it, for each of what its left
// neighbour may have become in the same pass: bit 0 nothing, bit 1
// significant and negative, bit 2 significant and non-negative.
constexpr std::array<uint8_t, 256> makeRawSignFlips() {
  std::array<uint8_t, 256> t{};
  constexpr uint32_t kSigLeft = HV_CB_SIG_LEFT >> 4, kPosLeft = HV_CB_POS_LEFT >> 4;
  for (uint32_t i = 0; i < 256; ++i) {
    t[i] = static_cast<uint8_t>((kSignTable[i] >> 7) | (kSignTable[i | kSigLeft] >> 7) << 1 |
                                (kSignTable[i | kSigLeft | kPosLeft] >> 7) << 2);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kRawSignFlips = makeRawSignFlips();
// The decoder's run of empty neighbourhoods relies on this.
static_assert(kZeroLow[0] == 0 && kZeroHigh[0] == 0 && kZeroDiagonal[0] == 0,
              "an empty neighbourhood is context 0 in every orientation");

// Empty range of a block extent.
constexpr uint32_t kEmptyStart = 1;
constexpr uint32_t kEmptyEnd = 0;

void clipRange(int64_t start, int64_t end, int64_t origin, uint32_t size, uint32_t& outStart,
               uint32_t& outEnd) {
  const int64_t s = std::max<int64_t>(start - origin, 0);
  const int64_t e = std::min<int64_t>(end - origin, int64_t{size} - 1);
  if (e < s) {
    outStart = kEmptyStart;
    outEnd = kEmptyEnd;
    return;
  }
  outStart = static_cast<uint32_t>(s);
  outEnd = static_cast<uint32_t>(e);
}

}  // namespace

const uint8_t* signContextTable() { return kSignTable.data(); }

const uint8_t* zeroCodingTableFor(uint8_t subbandCode) {
  switch (subbandOrientation(subbandCode)) {
    case 1:
      return kZeroHigh.data();
    case 3:
      return kZeroDiagonal.data();
    default:
      return kZeroLow.data();
  }
}

// ---- geometry ------------------------------------------------------------------

void levelRange(int32_t level, bool highPass, int64_t size, int64_t start, int64_t end,
                int64_t& outStart, int64_t& outEnd) {
  if (level <= 0) {
    outStart = start;
    outEnd = end;
    return;
  }
  // Levels beyond 62 leave nothing of any 32-bit range.
  const int32_t l = std::min(level, 62);
  outStart = highPass ? (start >> l) - 1 : start >> l;
  if (outStart < 0) outStart = 0;
  if (end == 0) {
    outEnd = 0;
    return;
  }
  const int64_t n = highPass ? size - (int64_t{1} << (l - 1)) : size;
  outEnd = std::min(((end - 1) >> l) + 1, (n - 1) >> l);
}

HVOX3BlockGeometry::HVOX3BlockGeometry(const HVOX3ImageDesc& desc, uint8_t code, uint32_t index)
    : imageWidth(desc.width),
      imageHeight(desc.height),
      levelCount(desc.levelCount),
      bandCount(desc.bandCount),
      firstLevel(desc.firstLevel),
      validRegion(0, 1, -1, 0),
      imageId(desc.imageId),
      subbandCode(code),
      blockIndex(index),
      codeBlockSize(desc.codeBlockSize) {
  validRegion = desc.validRegion;
  if (code >= desc.subbandCount || index >= desc.blockCount(code)) return;
  desc.blockSize(code, index, blockWidth, blockHeight);
  desc.blockRowColumn(code, index, blockRow, blockColumn);
}

HVOX3BlockExtent clipBlockToRegion(const HVOX3BlockGeometry& g) {
  HVOX3BlockExtent e;
  e.subbandCode = g.subbandCode;
  e.blockIndex = g.blockIndex;
  e.width = g.blockWidth;
  e.height = g.blockHeight;
  if (g.blockWidth == 0 || g.blockHeight == 0 || g.validRegion.isEmpty()) return e;

  const uint32_t c = std::max<uint32_t>(g.subbandCode, 1);
  const int32_t level = int32_t{g.levelCount} - static_cast<int32_t>((c - 1) / 4) -
                        int32_t{g.firstLevel};
  uint32_t widthAtFirst = 0;
  uint32_t heightAtFirst = 0;
  if (sizeAtLevel(g.imageWidth, g.imageHeight, g.firstLevel, widthAtFirst, heightAtFirst) !=
      HV_STATUS_SUCCESS) {
    return e;
  }
  const uint32_t orientation = subbandOrientation(g.subbandCode);
  int64_t xs = 0, xe = 0, ys = 0, ye = 0;
  levelRange(level, orientation == 1 || orientation == 3, widthAtFirst, g.validRegion.x0,
             g.validRegion.x1, xs, xe);
  levelRange(level, orientation == 2 || orientation == 3, heightAtFirst, g.validRegion.y0,
             g.validRegion.y1, ys, ye);
  const int64_t size = g.codeBlockSize;
  clipRange(xs, xe, size * g.blockColumn, g.blockWidth, e.x0, e.x1);
  clipRange(ys, ye, size * g.blockRow, g.blockHeight, e.y0, e.y1);
  if (e.isEmpty()) {
    // Either direction empty leaves nothing to code.
    e.x0 = e.y0 = kEmptyStart;
    e.x1 = e.y1 = kEmptyEnd;
  }
  return e;
}

// ---- the coder base ------------------------------------------------------------

HVOX3CodeBlockCoder::HVOX3CodeBlockCoder(const HVOX3BlockExtent& extent, uint16_t bandCount) {
  setBlock(extent, bandCount);
}

void HVOX3CodeBlockCoder::setBlock(const HVOX3BlockExtent& extent, uint16_t bandCount) {
  extent_ = extent;
  bandCount_ = bandCount;
  stateStride_ = uint32_t{extent.width} + 4;
  stateWords_ = 0;
  rangeBands_ = 0;
  zeroCoding_ = zeroCodingTableFor(extent.subbandCode);
}

HVStatus HVOX3CodeBlockCoder::prepareRanges() {
  rangeBands_ = 0;
  stateWords_ = 0;
  // One entry more than the bands, so that no array is of size 0.
  const size_t ranges = size_t{bandCount_} + 1;
  if (ranges > rangeCapacity_) {
    firstPlane_.reset(new (std::nothrow) uint8_t[ranges]);
    lastPlane_.reset(new (std::nothrow) uint8_t[ranges]);
    if (!firstPlane_ || !lastPlane_) {
      firstPlane_.reset();
      lastPlane_.reset();
      rangeCapacity_ = 0;
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    rangeCapacity_ = ranges;
  }
  std::memset(firstPlane_.get(), kNoFirstPlane, ranges);
  std::memset(lastPlane_.get(), kNoLastPlane, ranges);
  rangeBands_ = bandCount_;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3CodeBlockCoder::prepareStates() {
  HV_RETURN_IF_ERROR(prepareRanges());
  if (extent_.isEmpty()) return HV_STATUS_SUCCESS;
  // Both factors are below 2^17: the product fits any size_t of 64 bits.
  const size_t words = size_t{stateStride_} * (size_t{extent_.height} + 4);
  if (words > stateCapacity_) {
    states_.reset(new (std::nothrow) uint32_t[words]);
    if (!states_) {
      stateCapacity_ = 0;
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    stateCapacity_ = words;
  }
  stateWords_ = words;
  clearStates();
  return HV_STATUS_SUCCESS;
}

void HVOX3CodeBlockCoder::clearStates() {
  if (stateWords_ != 0) std::memset(states_.get(), 0, stateWords_ * sizeof(uint32_t));
}

// ---- the decoder ---------------------------------------------------------------

HVOX3CodeBlockDecoder::HVOX3CodeBlockDecoder(const HVOX3BlockGeometry& geometry,
                                             uint16_t bandCount)
    : HVOX3CodeBlockCoder(clipBlockToRegion(geometry),
                          bandCount == 0 ? geometry.bandCount : bandCount) {}

void HVOX3CodeBlockDecoder::reset(const HVOX3BlockGeometry& geometry, uint16_t bandCount) {
  setBlock(clipBlockToRegion(geometry), bandCount == 0 ? geometry.bandCount : bandCount);
}

HVStatus HVOX3CodeBlockDecoder::decode(const HVOX3Packet* entries, int32_t* const* planes) {
  return decodeBands(entries, planes, extent_.width);
}

HVStatus HVOX3CodeBlockDecoder::decodeBands(const HVOX3Packet* entries, int32_t* const* planes,
                                            uint32_t rowStride) {
  if (planes == nullptr || rowStride < extent_.width) return HV_STATUS_OX3_BAD_ARGUMENT;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    if (planes[b] == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  for (uint16_t b = 0; b < bandCount_; ++b) {
    for (uint32_t y = 0; y < extent_.height; ++y) {
      std::memset(planes[b] + size_t{y} * rowStride, 0, size_t{extent_.width} * sizeof(int32_t));
    }
  }
  HV_RETURN_IF_ERROR(prepareStates());
  if (entries == nullptr || extent_.isEmpty()) return HV_STATUS_SUCCESS;

  HVMQDecoder decoder;
  bool statesUsed = false;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    const HVOX3Packet* band = entries + size_t{b} * HV_OX3_PLANES_PER_BAND;
    // Slot 0 would be the sign bit: a loaded one is ignored.
    uint32_t first = 1;
    while (first < HV_OX3_PLANES_PER_BAND && !band[first].isLoaded()) ++first;
    if (first == HV_OX3_PLANES_PER_BAND) continue;
    uint32_t last = first;
    while (last + 1 < HV_OX3_PLANES_PER_BAND && band[last + 1].isLoaded()) ++last;
    firstPlane_[b] = static_cast<uint8_t>(first);
    lastPlane_[b] = static_cast<uint8_t>(last);

    if (statesUsed) clearStates();
    statesUsed = true;
    decoder.resetContexts();
    for (uint32_t p = first; p <= last; ++p) {
      HV_RETURN_IF_ERROR(decodePass(decoder, band[p], planes[b], rowStride, p, p == first));
    }
    finishBand(planes[b], rowStride, b);
  }
  return HV_STATUS_SUCCESS;
}

bool HVOX3CodeBlockDecoder::preparePassBytes(uint64_t count) {
  if (count <= passCapacity_) return true;
  passBytes_.reset(new (std::nothrow) uint8_t[count]);
  if (!passBytes_) {
    passCapacity_ = 0;
    return false;
  }
  passCapacity_ = count;
  return true;
}

HVStatus HVOX3CodeBlockDecoder::decodePass(HVMQDecoder& decoder, const HVOX3Packet& entry,
                                           int32_t* plane, uint32_t rowStride, uint32_t p,
                                           bool first) {
  const uint32_t mask = 1u << (31 - p);
  const uint64_t columns = extent_.x1 - extent_.x0 + 1;
  const uint64_t rows = extent_.y1 - extent_.y0 + 1;
  const uint32_t length = entry.data == nullptr ? 0 : entry.length;
  if (entry.isRaw()) {
    // At most two decisions a sample; the word reads go up to 8 bytes past
    // the last decision.
    const uint64_t most = (2 * columns * rows + 7) / 8;
    const uint32_t copied = static_cast<uint32_t>(std::min<uint64_t>(length, most));
    if (!preparePassBytes(most + kRawWordBytes)) return HV_STATUS_OX3_OUT_OF_MEMORY;
    uint8_t* bytes = passBytes_.get();
    if (copied != 0) std::memcpy(bytes, entry.data, copied);
    std::memset(bytes + copied, 0, most + kRawWordBytes - copied);
    decodeRawPass(bytes, plane, rowStride, mask);
    return HV_STATUS_SUCCESS;
  }
  // A decision shifts at most 15 bits into C and a byte brings at least 7:
  // a row of at most two decisions a sample reads at most rowBytes bytes,
  // and a whole pass no more than `most`. The wide registers read up to 6
  // bytes ahead of those, and 4 bytes at a time.
  const uint64_t rowBytes = (30 * columns) / 7 + 2;
  const uint64_t padding = rowBytes + 24;
  const uint64_t most = 3 + rows * rowBytes;
  const uint32_t keep = static_cast<uint32_t>(std::min<uint64_t>(most, UINT32_MAX));
  const uint64_t kept = std::min<uint64_t>(length, keep);
  if (!preparePassBytes(kept + padding)) return HV_STATUS_OX3_OUT_OF_MEMORY;
  const uint32_t copied = mqPadPass(entry.data, length, keep, static_cast<uint32_t>(padding),
                                    passBytes_.get());
  decodeMQPass(decoder, passBytes_.get(), copied, plane, rowStride, mask, first);
  return HV_STATUS_SUCCESS;
}

namespace {

// The end of the run of zero words from p, at most up to end. Reads up to 7
// words past end, which the state plane's border holds.
HV_MQ_INLINE uint32_t* zeroRunEnd(uint32_t* p, uint32_t* end) {
#if defined(__SSE2__)
  {
    // Most runs are short: the first eight words without a loop.
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i high =
        _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)), zero);
    const uint32_t zeros = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(low))) |
                           static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(high))) << 4;
    if (zeros != 0xFF) return std::min(p + std::countr_zero(~zeros), end);
    p += 8;
  }
#endif
  for (; p < end; p += 4) {
#if defined(__SSE2__)
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i zeroWords = _mm_cmpeq_epi32(words, _mm_setzero_si128());
    const uint32_t zero = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(zeroWords)));
    if (zero == 0xF) continue;
    return std::min(p + std::countr_zero(~zero), end);
#else
    for (uint32_t i = 0; i < 4; ++i) {
      if (p[i] != 0) return std::min(p + i, end);
    }
#endif
  }
  return end;
}

#if defined(__SSE2__)
// The flags a sample becoming significant sets in the words from its left
// to two right of it, in the row above ([0]) and the row below ([1]), by
// whether it is non-negative.
alignas(16) const __m128i kNeighbourFlags[2][2] = {
    {_mm_setr_epi32(HV_CB_SIG_LOWER_RIGHT, HV_CB_SIG_BELOW, HV_CB_SIG_LOWER_LEFT, 0),
     _mm_setr_epi32(HV_CB_SIG_UPPER_RIGHT, HV_CB_SIG_ABOVE, HV_CB_SIG_UPPER_LEFT, 0)},
    {_mm_setr_epi32(HV_CB_SIG_LOWER_RIGHT, HV_CB_SIG_BELOW | HV_CB_POS_BELOW,
                    HV_CB_SIG_LOWER_LEFT, 0),
     _mm_setr_epi32(HV_CB_SIG_UPPER_RIGHT, HV_CB_SIG_ABOVE | HV_CB_POS_ABOVE,
                    HV_CB_SIG_UPPER_LEFT, 0)}};
#endif

// What one MQ pass loop needs of the block: the state word and coefficient
// of the first coded sample, the strides, and the coded rectangle's size.
struct HVMQPassPlanes {
  uint32_t* states;
  ptrdiff_t stateStride;
  uint32_t* coefficients;
  size_t rowStride;
  ptrdiff_t columns;
  uint32_t rows;
};

// The pass loop for one zero-coding table (kOrientation as
// zeroCodingTableFor), so that the table and the contexts (a local copy)
// are addressed without a register of their own: the loop is short of them.
// kFirst: the band's first pass, before which no sample is significant, so
// that no sample is refined and the loop is spared the refinement's branch
// and registers.
template <uint32_t kOrientation, bool kFirst>
void decodeMQRows(HVMQContext* contexts, const uint8_t* bytes, uint32_t copied,
                  const HVMQPassPlanes& planes, uint32_t mask) {
  const std::array<uint8_t, 256>& zc =
      kOrientation == 1 ? kZeroHigh : (kOrientation == 3 ? kZeroDiagonal : kZeroLow);
  // The contexts and a spare word.
  constexpr uint32_t kSpare = HV_MQ_CONTEXT_COUNT;
  HVMQContext cx[HV_MQ_CONTEXT_COUNT + 1];
  std::memcpy(cx, contexts, HV_MQ_CONTEXT_COUNT * sizeof(HVMQContext));
  uint32_t laterWord = mqContextWord(cx[HV_CB_CONTEXT_REFINE_LATER]);
  // Started in a copy: the loop's registers are never taken by address, so
  // that they stay in machine registers.
  HVMQWideDecoderRegisters started;
  started.next = bytes;
  started.begin();
  HVMQWideDecoderRegisters r = started;
  const uint8_t* const padStart = bytes + copied;
  const ptrdiff_t columns = planes.columns;
  for (uint32_t y = 0; y < planes.rows; ++y) {
    r.rewindInEndSequence(padStart);
    uint32_t* const row = planes.states + ptrdiff_t{y} * planes.stateStride;
    uint32_t* const above = row - planes.stateStride;
    uint32_t* const below = row + planes.stateStride;
    uint32_t* const coef = planes.coefficients + y * planes.rowStride;
    ptrdiff_t i = 0;  // signed: the neighbours left of the first sample are i - 1
    // The flags a sample's left neighbour set in this pass: kept in a
    // register and stored with the sample's word, so that the next sample's
    // context does not wait for a store to come back from memory.
    uint32_t fromLeft = 0;
    while (i != columns) {
      uint32_t w = row[i] | fromLeft;
      if (w == 0 && cx[0].mps == 0) {
        // A run of samples without significant neighbours: as many of them
        // as need no renormalisation are MPS decisions of 0 in context 0.
        const uint32_t run = static_cast<uint32_t>(zeroRunEnd(row + i, row + columns) - (row + i));
        i += r.skipZeroDecisions(cx[0], run);
        if (i == columns) break;
        w = row[i];
      }
      if (!kFirst && (w & HV_CB_SIGNIFICANT) != 0) {
        // Later refinements follow each other in one context: its word is
        // kept in a register, out of the store-to-load round trip of the
        // contexts in memory; a first refinement's is loaded and stored
        // (a later one's store goes to the spare word).
        const bool later = (w & HV_CB_REFINED) != 0;
        const uint32_t first = HV_CB_CONTEXT_REFINE_FIRST_ALONE + ((w & 0xFF) != 0);
        uint32_t next;
        const uint32_t d = r.decodeWord(mqSelect(later, laterWord, mqContextWord(cx[first])), next);
        laterWord = mqSelect(later, next, laterWord);
        mqSetContextWord(cx[mqSelect(later, kSpare, first)], next);
        coef[i] |= d * mask;
        row[i] = w | HV_CB_REFINED;
        fromLeft = 0;
        ++i;
        continue;
      }
      // The sign's context word is loaded before the significance is
      // known (no sign context is a zero-coding one), so that it is at hand
      // when the sample turns out significant, mostly after a mispredicted
      // branch.
      const uint32_t sc = kSignTable[(w >> 4) & 0xFF];
      const uint32_t signWord = mqContextWord(cx[sc & 0x1F]);
      asm("" : : "r"(signWord));
      if (r.decodeBalanced(cx[zc[w & 0xFF]])) {
        uint32_t next;
        const uint32_t negative = r.decodeWord(signWord, next) ^ (sc >> 7);
        mqSetContextWord(cx[sc & 0x1F], next);
        coef[i] |= mask | (negative << 31);
        row[i] = w | HV_CB_SIGNIFICANT;
        const uint32_t positive = negative ^ 1u;
        row[i - 1] |= HV_CB_SIG_RIGHT | (positive * HV_CB_POS_RIGHT);
        fromLeft = HV_CB_SIG_LEFT | (positive * HV_CB_POS_LEFT);
#if defined(__SSE2__)
        // The three neighbours above and the three below, each row's in one
        // read-modify-write of four words (the fourth ORed with 0).
        __m128i* const up = reinterpret_cast<__m128i*>(above + i - 1);
        __m128i* const down = reinterpret_cast<__m128i*>(below + i - 1);
        _mm_storeu_si128(up, _mm_or_si128(_mm_loadu_si128(up), kNeighbourFlags[positive][0]));
        _mm_storeu_si128(down, _mm_or_si128(_mm_loadu_si128(down), kNeighbourFlags[positive][1]));
#else
        above[i] |= HV_CB_SIG_BELOW | (positive * HV_CB_POS_BELOW);
        below[i] |= HV_CB_SIG_ABOVE | (positive * HV_CB_POS_ABOVE);
        above[i - 1] |= HV_CB_SIG_LOWER_RIGHT;
        above[i + 1] |= HV_CB_SIG_LOWER_LEFT;
        below[i - 1] |= HV_CB_SIG_UPPER_RIGHT;
        below[i + 1] |= HV_CB_SIG_UPPER_LEFT;
#endif
        ++i;
        continue;
      }
      row[i] = w;
      fromLeft = 0;
      ++i;
    }
    row[columns] |= fromLeft;
  }
  if (!kFirst) mqSetContextWord(cx[HV_CB_CONTEXT_REFINE_LATER], laterWord);
  std::memcpy(contexts, cx, HV_MQ_CONTEXT_COUNT * sizeof(HVMQContext));
}

}  // namespace

void HVOX3CodeBlockDecoder::decodeMQPass(HVMQDecoder& decoder, const uint8_t* bytes,
                                         uint32_t copied, int32_t* plane, uint32_t rowStride,
                                         uint32_t mask, bool first) {
  HVMQPassPlanes planes;
  planes.states = stateAt(extent_.x0, extent_.y0);
  planes.stateStride = stateStride_;
  planes.coefficients =
      reinterpret_cast<uint32_t*>(plane + size_t{extent_.y0} * rowStride + extent_.x0);
  planes.rowStride = rowStride;
  planes.columns = extent_.x1 - extent_.x0 + 1;
  planes.rows = extent_.y1 - extent_.y0 + 1;
  switch (subbandOrientation(extent_.subbandCode) | (first ? 4u : 0u)) {
    case 1:
      return decodeMQRows<1, false>(decoder.contexts, bytes, copied, planes, mask);
    case 3:
      return decodeMQRows<3, false>(decoder.contexts, bytes, copied, planes, mask);
    case 4 | 1:
      return decodeMQRows<1, true>(decoder.contexts, bytes, copied, planes, mask);
    case 4 | 3:
      return decodeMQRows<3, true>(decoder.contexts, bytes, copied, planes, mask);
    case 4 | 0:
    case 4 | 2:
      return decodeMQRows<0, true>(decoder.contexts, bytes, copied, planes, mask);
    default:
      return decodeMQRows<0, false>(decoder.contexts, bytes, copied, planes, mask);
  }
}

namespace {

// Raw decisions, most significant bit of each byte first, read through a
// 64-bit word: `bits` holds `count` unread decisions at its top.
struct HVRawBits {
  uint64_t bits = 0;
  uint32_t count = 0;
  const uint8_t* next = nullptr;

  // Tops the word up to at least 56 decisions; reads 8 bytes at next.
  HV_MQ_INLINE void refill() {
    uint64_t word;
    std::memcpy(&word, next, sizeof word);
    word = __builtin_bswap64(word);
    bits |= word >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  HV_MQ_INLINE uint32_t take() {
    const uint32_t d = static_cast<uint32_t>(bits >> 63);
    bits <<= 1;
    --count;
    return d;
  }
};

}  // namespace

void HVOX3CodeBlockDecoder::decodeRawPass(const uint8_t* bytes, int32_t* plane,
                                          uint32_t rowStride, uint32_t mask) {
  static_assert(HV_CB_SIG_RIGHT == 0x10 && HV_CB_POS_RIGHT == HV_CB_SIG_RIGHT << 4 &&
                    HV_CB_SIG_LEFT == HV_CB_SIG_RIGHT << 1 &&
                    HV_CB_SIG_ABOVE == HV_CB_SIG_RIGHT << 2 &&
                    HV_CB_SIG_BELOW == HV_CB_SIG_RIGHT << 3 &&
                    HV_CB_POS_LEFT == HV_CB_SIG_LEFT << 4 &&
                    HV_CB_POS_ABOVE == HV_CB_SIG_ABOVE << 4 &&
                    HV_CB_POS_BELOW == HV_CB_SIG_BELOW << 4 && HV_CB_SIGNIFICANT == 1u << 13,
                "a neighbour's significance and sign flags are one pair shifted into place");
  HVRawBits in;
  in.next = bytes;
  const ptrdiff_t s = stateStride_;
  const ptrdiff_t columns = extent_.x1 - extent_.x0 + 1;
  for (uint32_t y = extent_.y0; y <= extent_.y1; ++y) {
    uint32_t* const row = stateAt(extent_.x0, y);
    uint32_t* const above = row - s;
    uint32_t* const below = row + s;
    uint32_t* const coef = reinterpret_cast<uint32_t*>(plane + size_t{y} * rowStride + extent_.x0);
    // A branch on whether a sample is significant (they come in regions),
    // none on the decisions, which are close to random: the flags of the
    // left neighbour come in a register, and the word of the sample before
    // is stored once its right neighbour is known.
    uint32_t fromLeft = 0;
    uint32_t leftBecame = 0;  // 0 nothing, 1 negative, 2 non-negative
    uint32_t pending = row[-1];
    for (ptrdiff_t i = 0; i != columns; ++i) {
      // Two decisions at most per sample.
      if (in.count < 2) in.refill();
      const uint32_t before = row[i];
      const uint32_t w = before | fromLeft;
      if (before & HV_CB_SIGNIFICANT) {
        coef[i] |= in.take() * mask;
        row[i - 1] = pending;
        pending = w | HV_CB_REFINED;
        fromLeft = 0;
        leftBecame = 0;
        continue;
      }
      // Becomes significant on a first decision of 1; its sign is then the
      // second.
      const uint32_t becomes = static_cast<uint32_t>(in.bits >> 63);
      const uint32_t second = static_cast<uint32_t>(in.bits >> 62) & 1u;
      const uint32_t flip = (kRawSignFlips[(before >> 4) & 0xFF] >> leftBecame) & 1u;
      const uint32_t negative = (second ^ flip) & becomes;
      in.bits <<= 1 + becomes;
      in.count -= 1 + becomes;
      coef[i] |= becomes * mask | (negative << 31);
      // Significance in bit 0, the sign flag in bit 4, as a pair to shift.
      const uint32_t flags = becomes | (becomes & (negative ^ 1u)) << 4;
      row[i - 1] = pending | flags << 4;
      above[i] |= flags << 7;
      below[i] |= flags << 6;
      fromLeft = flags << 5;
      leftBecame = becomes + (flags >> 4);
      pending = w | becomes * HV_CB_SIGNIFICANT;
    }
    row[columns - 1] = pending;
    row[columns] |= fromLeft;
  }
}

void HVOX3CodeBlockDecoder::finishBand(int32_t* plane, uint32_t rowStride, uint16_t band) {
  const uint32_t last = lastPlane_[band];
  // A band decoded down to plane 31 is exact; one stopped above it is put in
  // the middle of its last interval (one less at even positions).
  const uint32_t half = last < 31 ? 1u << (30 - last) : 0;
  const uint32_t width = extent_.width;
  const uint32_t x0 = extent_.x0;
  const uint32_t x1 = extent_.x1;
  for (uint32_t y = extent_.y0; y <= extent_.y1; ++y) {
    uint32_t* cp = reinterpret_cast<uint32_t*>(plane + size_t{y} * rowStride);
    if (half == 0) {
      // Without a term, branch-free: two's complement of sign-magnitude,
      // four at a time.
      uint32_t x = x0;
#if defined(__SSE2__)
      const __m128i magnitudeBits = _mm_set1_epi32(0x7FFFFFFF);
      for (; x + 3 <= x1; x += 4) {
        __m128i* at = reinterpret_cast<__m128i*>(cp + x);
        const __m128i v = _mm_loadu_si128(at);
        const __m128i negative = _mm_srai_epi32(v, 31);
        const __m128i magnitude = _mm_and_si128(v, magnitudeBits);
        _mm_storeu_si128(at, _mm_sub_epi32(_mm_xor_si128(magnitude, negative), negative));
      }
#endif
      for (; x <= x1; ++x) {
        const uint32_t v = cp[x];
        const uint32_t negative = 0u - (v >> 31);
        cp[x] = ((v & 0x7FFFFFFF) ^ negative) - negative;
      }
      continue;
    }
    for (uint32_t x = x0; x <= x1; ++x) {
      const uint32_t v = cp[x];
      if (v == 0) continue;
      uint32_t magnitude = v & 0x7FFFFFFF;
      magnitude += ((uint64_t{y} * width + x) & 1) ? half : half - 1;
      cp[x] = (v & 0x80000000) ? 0u - magnitude : magnitude;
    }
  }
}

}  // namespace Halvern
