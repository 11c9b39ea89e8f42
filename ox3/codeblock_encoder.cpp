#include "ox3/codeblock_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Halvern {

namespace {

// Grows buffer to hold count elements when its capacity is smaller (the old
// contents are not kept); false, with nothing held, when the memory cannot be
// had.
template <typename T, typename Capacity>
bool growBuffer(std::unique_ptr<T[]>& buffer, Capacity& capacity, uint64_t count) {
  if (count <= capacity) return true;
  buffer.reset(new (std::nothrow) T[count]);
  if (!buffer) {
    capacity = 0;
    return false;
  }
  capacity = static_cast<Capacity>(count);
  return true;
}

constexpr uint32_t kMinTableBits = 2;
constexpr uint32_t kMaxTableBits = 16;
constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kMagnitudeBits = 0x7FFFFFFFu;

// Fixed drops of the last plane, where no bits lie below the coded one.
constexpr double kLastPlaneSignificance = 1.0;
constexpr double kLastPlaneRefinement = 0.25;

// Words of slack after the magnitudes, read by the scans.
constexpr uint64_t kMagnitudeSlack = 16;

// The scans take the samples of a row 16 at a time, the MQ scan's coded
// samples up to 64 at a time.
constexpr uint32_t kChunk = 16;
constexpr uint32_t kSegment = 64;
// The top plane of a sample of magnitude 0 and of the border.
constexpr uint8_t kNeverSignificant = 32;
// Bytes of slack after the gathered decisions: a sample's two are written
// even when one is kept.
constexpr uint64_t kSymbolSlack = 8;

// Bytes with their bits in reverse order.
constexpr std::array<uint8_t, 256> makeReversed() {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = 0;
    for (uint32_t b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kReversed = makeReversed();

// The decisions of an MQ pass are gathered as one byte each (the context in
// bits 0-4, the decision in bit 5) or as a run of 0s in context 0 (this
// byte, its length kept apart), and coded after the scan, so that the coder
// runs without the scan's branches.
constexpr uint32_t kDecisionShift = 5;
constexpr uint8_t kRunSymbol = 0x40;

}  // namespace

// ---- distortion tables -------------------------------------------------------

HVDistortionTables::HVDistortionTables(uint32_t k)
    : k_(std::clamp(k, kMinTableBits, kMaxTableBits)),
      t1_(new float[size_t{1} << k_]),
      t2_(new float[size_t{1} << k_]) {
  const double n = std::ldexp(1.0, static_cast<int>(k_));
  const double half = n / 2;
  const double quarter = n / 4;
  for (uint32_t i = 0; i < (1u << k_); ++i) {
    const double di = i;
    t1_[i] = static_cast<float>(((di + n) * (di + n) - (di - half) * (di - half)) / (n * n));
    const double low = static_cast<double>(i % (1u << (k_ - 1)));
    t2_[i] = static_cast<float>(((di - half) * (di - half) - (low - quarter) * (low - quarter)) /
                                (half * half));
  }
}

float subbandEnergyFactor(uint8_t code) {
  if (code == 0) return 1.0f;
  static const float kOrientation[4] = {1.0f, 0.25f, 0.25f, 0.0625f};
  const uint32_t levelsUp = (code - 1u) / 4u;
  return std::ldexp(kOrientation[(code - 1u) % 4u], -2 * static_cast<int>(levelsUp));
}

uint16_t distortionKey(float distortion) {
  return static_cast<uint16_t>(std::bit_cast<uint32_t>(distortion) >> 16);
}

// ---- the encoder ---------------------------------------------------------------

HVOX3CodeBlockEncoder::HVOX3CodeBlockEncoder(const HVOX3BlockGeometry& geometry,
                                             const int32_t* const* planes,
                                             HVOX3Packet** const* packetTable, int32_t rowStride,
                                             uint32_t xOffset, uint32_t yOffset) {
  // A failure is answered again by encode().
  (void)reset(geometry, planes, packetTable, rowStride, xOffset, yOffset);
}

HVOX3CodeBlockEncoder::HVOX3CodeBlockEncoder(const HVOX3BlockGeometry& geometry,
                                             const int32_t* const* planes,
                                             HVOX3Packet* const* bandPackets, int32_t rowStride,
                                             uint32_t xOffset, uint32_t yOffset) {
  // A failure is answered again by encode().
  (void)reset(geometry, planes, bandPackets, rowStride, xOffset, yOffset);
}

HVStatus HVOX3CodeBlockEncoder::reset(const HVOX3BlockGeometry& geometry,
                                      const int32_t* const* planes,
                                      HVOX3Packet** const* packetTable, int32_t rowStride,
                                      uint32_t xOffset, uint32_t yOffset) {
  const bool slotsReady = prepareSlots(geometry);
  for (uint16_t b = 0; b < bandCount_; ++b) {
    for (uint32_t p = 0; p < HV_OX3_PLANES_PER_BAND; ++p) {
      HVOX3Packet* packet =
          packetTable != nullptr && packetTable[b] != nullptr ? packetTable[b][p] : nullptr;
      if (packet != nullptr) packet->clear();
      if (slotsReady) slots_[size_t{b} * HV_OX3_PLANES_PER_BAND + p] = packet;
    }
  }
  setUp(planes, rowStride, xOffset, yOffset);
  return slotsReady ? HV_STATUS_SUCCESS : HV_STATUS_OX3_OUT_OF_MEMORY;
}

HVStatus HVOX3CodeBlockEncoder::reset(const HVOX3BlockGeometry& geometry,
                                      const int32_t* const* planes,
                                      HVOX3Packet* const* bandPackets, int32_t rowStride,
                                      uint32_t xOffset, uint32_t yOffset) {
  const bool slotsReady = prepareSlots(geometry);
  for (uint16_t b = 0; b < bandCount_; ++b) {
    for (uint32_t p = 0; p < HV_OX3_PLANES_PER_BAND; ++p) {
      HVOX3Packet* packet =
          bandPackets != nullptr && bandPackets[b] != nullptr ? bandPackets[b] + p : nullptr;
      if (packet != nullptr) packet->clear();
      if (slotsReady) slots_[size_t{b} * HV_OX3_PLANES_PER_BAND + p] = packet;
    }
  }
  setUp(planes, rowStride, xOffset, yOffset);
  return slotsReady ? HV_STATUS_SUCCESS : HV_STATUS_OX3_OUT_OF_MEMORY;
}

bool HVOX3CodeBlockEncoder::prepareSlots(const HVOX3BlockGeometry& geometry) {
  setBlock(clipBlockToRegion(geometry), geometry.bandCount);
  const size_t count = size_t{bandCount_} * HV_OX3_PLANES_PER_BAND;
  slotsReady_ = growBuffer(slots_, slotCapacity_, count);
  return slotsReady_;
}

void HVOX3CodeBlockEncoder::setUp(const int32_t* const* planes, int32_t rowStride,
                                  uint32_t xOffset, uint32_t yOffset) {
  rowStride_ = rowStride < 0 ? extent_.width : static_cast<uint32_t>(rowStride);
  planesGiven_ = false;
  if (planes == nullptr) return;
  const size_t count = size_t{bandCount_} + 1;
  if (!growBuffer(blockStart_, blockStartCapacity_, count)) return;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    blockStart_[b] = planes[b] == nullptr
                         ? nullptr
                         : planes[b] + (size_t{yOffset} * rowStride_ + xOffset);
  }
  planesGiven_ = true;
}

bool HVOX3CodeBlockEncoder::prepareWorkSpace() {
  const uint64_t area = extent_.rectArea();
  // At most a significance and a sign decision per sample.
  const uint64_t maxDecisions = 2 * area;
  if (maxDecisions > UINT32_MAX) return false;
  if (area > magnitudeCapacity_) {
    // The slack is zeroed once: the run scan reads it but never counts it.
    magnitudes_.reset(new (std::nothrow) uint32_t[area + kMagnitudeSlack]());
    if (!magnitudes_) {
      magnitudeCapacity_ = 0;
      return false;
    }
    magnitudeCapacity_ = area;
  }
  const uint32_t columns = extent_.x1 - extent_.x0 + 1;
  const uint32_t rows = extent_.y1 - extent_.y0 + 1;
  topStride_ = (columns + 1 + kChunk + kChunk - 1) / kChunk * kChunk;
  if (!growBuffer(topPlanes_, topCapacity_, 2 * uint64_t{topPlaneBytes()})) return false;
  // The border: never significant.
  uint8_t* top = topPlanes_.get();
  for (uint32_t y = 0; y < rows + 2; ++y) {
    uint8_t* row = top + size_t{y} * topStride_;
    if (y == 0 || y == rows + 1) {
      std::memset(row, kNeverSignificant, topStride_);
    } else {
      row[0] = kNeverSignificant;
      std::memset(row + columns + 1, kNeverSignificant, topStride_ - columns - 1);
    }
  }
  std::memset(top + topPlaneBytes(), 0, topPlaneBytes());
  const uint64_t symbolBytes = maxDecisions + kSymbolSlack;
  if (symbolBytes > symbolCapacity_) {
    symbols_.reset(new (std::nothrow) uint8_t[symbolBytes]);
    runs_.reset(new (std::nothrow) uint32_t[area + 1]);
    if (!symbols_ || !runs_) {
      symbols_.reset();
      runs_.reset();
      symbolCapacity_ = 0;
      return false;
    }
    symbolCapacity_ = symbolBytes;
  }
  const uint64_t rawBytes = (maxDecisions + 7) / 8;
  return growBuffer(rawBytes_, rawCapacity_, rawBytes);
}

bool HVOX3CodeBlockEncoder::prepareDrops(const HVDistortionTables& tables) {
  // The tables' values are those of their k alone.
  const uint32_t k = tables.k();
  if (distortion_ && distortionBits_ == k) return true;
  const size_t windows = size_t{2} << k;
  distortion_.reset(new (std::nothrow) int64_t[3 * windows + 3]);
  if (!distortion_) {
    distortionBits_ = 0;
    return false;
  }
  distortionBits_ = k;
  // Every value of the tables is a multiple of 4^-k of at most 4 (a float
  // rounds a multiple of 4^-k to one only where it has more than 24 bits):
  // in units of 4^-k each is an integer of at most 2^(2k + 2).
  const double unit = std::ldexp(1.0, 2 * static_cast<int>(k));
  auto units = [&](double drop) { return static_cast<int64_t>(drop * unit); };
  // Kind 1 has the coded bit set (the window's top bit); kind 2 indexes by
  // the coded bit and the k - 1 below it.
  for (size_t w = 0; w < windows; ++w) {
    distortion_[w] = 0;
    distortion_[windows + w] = units(tables.significance()[w & (windows / 2 - 1)]);
    distortion_[2 * windows + w] = units(tables.refinement()[w >> 1]);
  }
  // The last plane's, by kind alone.
  int64_t* last = distortion_.get() + 3 * windows;
  last[0] = 0;
  last[1] = units(kLastPlaneSignificance);
  last[2] = units(kLastPlaneRefinement);
  return true;
}

uint32_t HVOX3CodeBlockEncoder::loadBand(uint16_t band) {
  const uint32_t columns = extent_.x1 - extent_.x0 + 1;
  const uint32_t rows = extent_.y1 - extent_.y0 + 1;
  const int32_t* row = blockStart_[band] + size_t{extent_.y0} * rowStride_ + extent_.x0;
  uint32_t* out = magnitudes_.get();
  uint8_t* top = firstTop();
  uint8_t* positive = firstPositive();
  uint32_t any = 0;
  for (uint32_t y = 0; y < rows; ++y) {
    uint32_t x = 0;
#if defined(__SSE2__)
    __m128i anyBits = _mm_setzero_si128();
    for (; x + 16 <= columns; x += 16) {
      __m128i tops[4];
      __m128i positives[4];
      for (uint32_t j = 0; j < 4; ++j) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 4 * j));
        // Magnitudes have 31 bits: -2^31 is coded as -(2^31 - 1).
        const __m128i negative = _mm_srai_epi32(u, 31);
        __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(u, negative), negative);
        magnitude = _mm_sub_epi32(magnitude, _mm_srli_epi32(magnitude, 31));
        anyBits = _mm_or_si128(anyBits, magnitude);
        const __m128i sign = _mm_and_si128(u, _mm_set1_epi32(static_cast<int>(kSignBit)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4 * j),
                         _mm_or_si128(magnitude, sign));
        // The top bit by the exponent of an exact conversion: of the
        // magnitude's bits above the lowest 8 when it has any, else of the
        // magnitude. 0 gives an exponent of 0, a top plane above 32.
        const __m128i high = _mm_srli_epi32(magnitude, 8);
        const __m128i small = _mm_cmpeq_epi32(high, _mm_setzero_si128());
        const __m128i exact =
            _mm_or_si128(_mm_and_si128(small, magnitude), _mm_andnot_si128(small, high));
        const __m128i exponent =
            _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(exact)), 23);
        tops[j] = _mm_sub_epi32(_mm_sub_epi32(_mm_set1_epi32(31 + 127), exponent),
                                _mm_andnot_si128(small, _mm_set1_epi32(8)));
        positives[j] = _mm_cmpgt_epi32(u, _mm_set1_epi32(-1));
      }
      const __m128i topBytes = _mm_packus_epi16(_mm_packs_epi32(tops[0], tops[1]),
                                                _mm_packs_epi32(tops[2], tops[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(top + x),
                       _mm_min_epu8(topBytes, _mm_set1_epi8(kNeverSignificant)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(positive + x),
                       _mm_packs_epi16(_mm_packs_epi32(positives[0], positives[1]),
                                       _mm_packs_epi32(positives[2], positives[3])));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), anyBits);
    any |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
#endif
    for (; x < columns; ++x) {
      const uint32_t u = static_cast<uint32_t>(row[x]);
      const uint32_t negative = 0u - (u >> 31);
      const uint32_t magnitude = std::min((u ^ negative) - negative, kMagnitudeBits);
      any |= magnitude;
      out[x] = magnitude | (u & kSignBit);
      top[x] = magnitude == 0 ? kNeverSignificant
                              : static_cast<uint8_t>(std::countl_zero(magnitude));
      positive[x] = negative != 0 ? 0 : 0xFF;
    }
    row += rowStride_;
    out += columns;
    top += topStride_;
    positive += topStride_;
  }
  return any;
}

HVStatus HVOX3CodeBlockEncoder::encode(const HVDistortionTables& tables, bool skip, bool raw) {
  if (!slotsReady_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  if (skip) return HV_STATUS_SUCCESS;
  if (!planesGiven_ || rowStride_ < extent_.width) return HV_STATUS_OX3_BAD_ARGUMENT;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    if (blockStart_[b] == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // The passes are scanned from the samples' top planes: no state plane.
  HV_RETURN_IF_ERROR(prepareRanges());
  if (extent_.isEmpty()) return HV_STATUS_SUCCESS;

  if (!prepareWorkSpace() || !prepareDrops(tables)) return HV_STATUS_OX3_OUT_OF_MEMORY;
  const uint64_t area = extent_.rectArea();
  const uint64_t maxDecisions = 2 * area;
  const uint64_t blockArea = uint64_t{extent_.width} * extent_.height;
  const bool exact = area <= uint64_t{1} << (51 - 2 * tables.k());

  HVMQCoder coder;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    const uint32_t any = loadBand(b);
    if (any == 0) continue;
    // The top bit of the largest magnitude.
    const uint32_t first = static_cast<uint32_t>(std::countl_zero(any));
    firstPlane_[b] = static_cast<uint8_t>(first);
    lastPlane_[b] = 31;
    coder.resetContexts();
    bool rawMode = raw;
    for (uint32_t plane = first; plane <= 31; ++plane) {
      // Integer sums only where they are exact (and cannot overflow).
      const auto rawPass = [&](uint64_t& n) {
        return exact ? scanRawPass<true>(plane, n) : scanRawPass<false>(plane, n);
      };
      HVMQEncoderRegisters registers;
      uint64_t decisions = 0;
      double s;
      if (rawMode) {
        s = rawPass(decisions);
      } else {
        mqEncoderStart(coder, registers, static_cast<uint32_t>(maxDecisions), mqBytes_);
        s = exact ? scanMQPass<true>(registers, plane, decisions)
                  : scanMQPass<false>(registers, plane, decisions);
      }
      if (area != blockArea) s = s / static_cast<double>(area) * static_cast<double>(blockArea);
      const int bit = static_cast<int>(31 - plane);
      const double d = std::ldexp(1.0, 2 * bit) * static_cast<double>(tables.weight) * s;
      const uint16_t key = distortionKey(static_cast<float>(d));
      const uint32_t rawCount = static_cast<uint32_t>((decisions + 7) / 8);
      if (!rawMode) {
        if (!mqFlush(registers)) return HV_STATUS_OX3_OUT_OF_MEMORY;
        if (mqBytes_.size() <= rawCount) {
          HV_RETURN_IF_ERROR(storePass(b, plane, mqBytes_.data(), mqBytes_.size(), key, false));
          continue;
        }
        // The same decisions packed raw; the scan needs nothing of the MQ
        // scan's.
        rawMode = true;
        (void)rawPass(decisions);
      }
      HV_RETURN_IF_ERROR(storePass(b, plane, rawBytes_.get(), rawCount, key, true));
    }
  }
  return HV_STATUS_SUCCESS;
}

namespace {

// The drops in squared error of one pass in units of 4^-k, by the kind of
// a sample's decision (0 none, 1 a new significance, 2 a refinement) and
// the window of its magnitude's bits from the coded one down (k + 1 bits,
// zeros below bit 0), from the encoder's table.
struct HVPassDrops {
  const int64_t* drops;
  uint32_t kindShift;
  uint32_t windowShift;
  uint64_t windowMask;

  HVPassDrops(const int64_t* table, uint32_t k, uint32_t plane) {
    const size_t windows = size_t{2} << k;
    windowShift = 31 - plane + 16 - k;
    if (plane == 31) {
      // No bits below the coded one: one fixed drop each.
      drops = table + 3 * windows;
      kindShift = 0;
      windowMask = 0;
      return;
    }
    drops = table;
    kindShift = k + 1;
    windowMask = windows - 1;
  }
  HV_MQ_INLINE int64_t of(uint32_t kind, uint32_t magnitude) const {
    const uint64_t window = ((uint64_t{magnitude} << 16) >> windowShift) & windowMask;
    return drops[(uint64_t{kind} << kindShift) | window];
  }
};

// The summed drops of a pass. Any sum of a pass's drops is exact in double
// precision while the rectangle's area times 2^(2k + 2) is at most 2^53;
// then the sum is kept as an integer (kExact). Otherwise the drops are
// added in scan order, as doubles.
template <bool kExact>
struct HVDropSum {
  int64_t units = 0;
  double value = 0.0;
  double unit;

  explicit HVDropSum(uint32_t k) : unit(std::ldexp(1.0, -2 * static_cast<int>(k))) {}
  HV_MQ_INLINE void add(int64_t drop) {
    if constexpr (kExact) {
      units += drop;
    } else {
      value += static_cast<double>(drop) * unit;
    }
  }
  double sum() const { return kExact ? static_cast<double>(units) * unit : value; }
};

// What a pass needs of 16 samples of a row at once: which of them are
// coded (not 0s in context 0), which become significant, which are
// significant already (bit i for sample i), and the two decision bytes of
// each (the second, its sign, is kept only when it becomes significant).
struct HVChunk {
  uint32_t coded;
  uint32_t becomes;
  uint32_t significant;
  // The first decisions and the sign decisions, as bits.
  uint32_t decided;
  uint32_t signs;
};

// The contexts follow from the top planes: a neighbour before the sample
// in the scan is significant once its top plane is at most the pass's
// plane, one after it once its top plane lies before it.
struct HVChunkScanner {
  uint32_t plane;
  uint32_t mask;         // the pass's magnitude bit
  uint32_t orientation;  // of the block's subband
  const uint8_t* zeroCoding;
  const uint8_t* signs;

  // The 16 samples from top[0], positive[0] and magnitudes[0] on; reads the
  // rows above and below and one byte before and after them.
  HV_MQ_INLINE HVChunk scan(const uint8_t* top, const uint8_t* positive,
                            const uint32_t* magnitudes, ptrdiff_t stride, uint16_t* pairs) const {
#if defined(__SSE2__)
    auto load = [](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    auto bytes = [](uint32_t v) { return _mm_set1_epi8(static_cast<char>(v)); };
    const __m128i after = bytes(plane + 1);
    const __m128i before = bytes(plane);
    const uint8_t* up = top - stride;
    const uint8_t* down = top + stride;
    // Significance masks (0xFF for significant): n at the end of the pass,
    // o at its start.
    const __m128i nUpperLeft = _mm_cmpgt_epi8(after, load(up - 1));
    const __m128i nAbove = _mm_cmpgt_epi8(after, load(up));
    const __m128i nUpperRight = _mm_cmpgt_epi8(after, load(up + 1));
    const __m128i nLeft = _mm_cmpgt_epi8(after, load(top - 1));
    const __m128i self = load(top);
    const __m128i nSelf = _mm_cmpgt_epi8(after, self);
    const __m128i oRight = _mm_cmpgt_epi8(before, load(top + 1));
    const __m128i oLowerLeft = _mm_cmpgt_epi8(before, load(down - 1));
    const __m128i oBelow = _mm_cmpgt_epi8(before, load(down));
    const __m128i oLowerRight = _mm_cmpgt_epi8(before, load(down + 1));
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(nUpperLeft, nAbove), _mm_or_si128(nUpperRight, nLeft)),
        _mm_or_si128(_mm_or_si128(oRight, oLowerLeft), _mm_or_si128(oBelow, oLowerRight)));
    const uint32_t coded =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(any, nSelf)));
    if (coded == 0) return {0, 0, 0, 0, 0};
    const __m128i zero = _mm_setzero_si128();
    const __m128i oSelf = _mm_cmpgt_epi8(before, self);
    const __m128i refined = _mm_cmpgt_epi8(bytes(plane - 1), self);

    // The magnitude bits: 0xFF where the bit is 0.
    const __m128i bit = _mm_set1_epi32(static_cast<int>(mask));
    auto zerosOf = [&](uint32_t i) {
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(magnitudes + i));
      return _mm_cmpeq_epi32(_mm_and_si128(m, bit), zero);
    };
    const __m128i bitZero = _mm_packs_epi16(_mm_packs_epi32(zerosOf(0), zerosOf(4)),
                                            _mm_packs_epi32(zerosOf(8), zerosOf(12)));

    // Zero coding: counts of significant horizontal, vertical and diagonal
    // neighbours, and the context as the largest of the values whose
    // conditions hold.
    __m128i h = _mm_sub_epi8(zero, _mm_add_epi8(nLeft, oRight));
    __m128i v = _mm_sub_epi8(zero, _mm_add_epi8(nAbove, oBelow));
    const __m128i d = _mm_sub_epi8(
        zero, _mm_add_epi8(_mm_add_epi8(nUpperLeft, nUpperRight), _mm_add_epi8(oLowerLeft, oLowerRight)));
    if (orientation == 1) std::swap(h, v);
    const __m128i one = bytes(1);
    const __m128i two = bytes(2);
    __m128i zeroContext;
    if (orientation != 3) {
      const __m128i h1 = _mm_cmpeq_epi8(h, one);
      const __m128i t8 = _mm_and_si128(_mm_cmpeq_epi8(h, two), bytes(8));
      const __m128i t7 = _mm_and_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, zero), h1), bytes(7));
      const __m128i t6 = _mm_and_si128(_mm_andnot_si128(_mm_cmpeq_epi8(d, zero), h1), bytes(6));
      const __m128i t5 = _mm_and_si128(h1, bytes(5));
      const __m128i t4 = _mm_and_si128(_mm_cmpeq_epi8(v, two), bytes(4));
      const __m128i t3 = _mm_and_si128(_mm_cmpeq_epi8(v, one), bytes(3));
      zeroContext = _mm_max_epu8(_mm_max_epu8(_mm_max_epu8(t8, t7), _mm_max_epu8(t6, t5)),
                                 _mm_max_epu8(_mm_max_epu8(t4, t3), _mm_min_epu8(d, two)));
    } else {
      const __m128i hv = _mm_add_epi8(h, v);
      const __m128i hvLow = _mm_min_epu8(hv, two);
      const __m128i t8 = _mm_and_si128(_mm_cmpgt_epi8(d, two), bytes(8));
      const __m128i t76 =
          _mm_and_si128(_mm_cmpeq_epi8(d, two), _mm_add_epi8(bytes(7), _mm_cmpeq_epi8(hv, zero)));
      const __m128i t543 = _mm_and_si128(_mm_cmpeq_epi8(d, one), _mm_add_epi8(bytes(3), hvLow));
      zeroContext = _mm_max_epu8(_mm_max_epu8(t8, t76), _mm_max_epu8(t543, hvLow));
    }
    // Refinement: 16 once refined, else 15 with a significant neighbour,
    // 14 without.
    const __m128i refineContext = _mm_add_epi8(
        bytes(HV_CB_CONTEXT_REFINE_FIRST_ALONE),
        _mm_or_si128(_mm_and_si128(_mm_andnot_si128(refined, any), one),
                     _mm_and_si128(refined, two)));
    const __m128i context =
        _mm_or_si128(_mm_and_si128(oSelf, refineContext), _mm_andnot_si128(oSelf, zeroContext));
    const __m128i decisionBit = bytes(1u << kDecisionShift);
    const __m128i first = _mm_or_si128(context, _mm_andnot_si128(bitZero, decisionBit));

    // Sign coding: each of the four direct neighbours adds 1 when
    // significant and non-negative, -1 when significant and negative.
    auto contribution = [&](__m128i significant, const uint8_t* p) {
      const __m128i pos = load(p);
      return _mm_sub_epi8(_mm_andnot_si128(pos, significant), _mm_and_si128(pos, significant));
    };
    const __m128i hSum =
        _mm_add_epi8(contribution(oRight, positive + 1), contribution(nLeft, positive - 1));
    const __m128i vSum = _mm_add_epi8(contribution(nAbove, positive - stride),
                                      contribution(oBelow, positive + stride));
    const __m128i hNegative = _mm_cmpgt_epi8(zero, hSum);
    const __m128i vNegative = _mm_cmpgt_epi8(zero, vSum);
    const __m128i hSign = _mm_sub_epi8(hNegative, _mm_cmpgt_epi8(hSum, zero));
    const __m128i vSign = _mm_sub_epi8(vNegative, _mm_cmpgt_epi8(vSum, zero));
    const __m128i hZero = _mm_cmpeq_epi8(hSign, zero);
    const __m128i vZero = _mm_cmpeq_epi8(vSign, zero);
    // h = 0: 9 (v = 0) or 10; else 12 (v = 0), 13 (v = h) or 11 (v = -h).
    const __m128i vertical = _mm_add_epi8(bytes(10), vZero);
    const __m128i mixed = _mm_add_epi8(
        _mm_add_epi8(bytes(11), _mm_and_si128(_mm_cmpeq_epi8(hSign, vSign), two)),
        _mm_and_si128(vZero, one));
    const __m128i signContext =
        _mm_or_si128(_mm_and_si128(hZero, vertical), _mm_andnot_si128(hZero, mixed));
    // The decision is the sign flipped when h < 0, or h = 0 and v < 0:
    // 1 unless the sample's non-negativity differs from the flip.
    const __m128i flip = _mm_or_si128(hNegative, _mm_and_si128(hZero, vNegative));
    const __m128i second = _mm_or_si128(
        signContext, _mm_andnot_si128(_mm_xor_si128(load(positive), flip), decisionBit));

    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs), _mm_unpacklo_epi8(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 8), _mm_unpackhi_epi8(first, second));
    // Bit 5 of each byte moved to its top.
    return {coded, static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(oSelf, nSelf))),
            static_cast<uint32_t>(_mm_movemask_epi8(oSelf)),
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(first, 2))),
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(second, 2)))};
#else
    HVChunk chunk = {0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 16; ++i) {
      const uint8_t* t = top + i;
      const uint8_t* p = positive + i;
      auto now = [&](ptrdiff_t o) { return t[o] <= plane; };
      auto earlier = [&](ptrdiff_t o) { return t[o] < plane; };
      uint32_t w = 0;
      if (earlier(stride + 1)) w |= HV_CB_SIG_LOWER_RIGHT;
      if (earlier(stride - 1)) w |= HV_CB_SIG_LOWER_LEFT;
      if (now(1 - stride)) w |= HV_CB_SIG_UPPER_RIGHT;
      if (now(-1 - stride)) w |= HV_CB_SIG_UPPER_LEFT;
      if (earlier(1)) w |= HV_CB_SIG_RIGHT | (p[1] != 0 ? HV_CB_POS_RIGHT : 0);
      if (now(-1)) w |= HV_CB_SIG_LEFT | (p[-1] != 0 ? HV_CB_POS_LEFT : 0);
      if (now(-stride)) w |= HV_CB_SIG_ABOVE | (p[-stride] != 0 ? HV_CB_POS_ABOVE : 0);
      if (earlier(stride)) w |= HV_CB_SIG_BELOW | (p[stride] != 0 ? HV_CB_POS_BELOW : 0);
      if (t[0] + 1u < plane) w |= HV_CB_REFINED;
      const uint32_t d = (magnitudes[i] & mask) != 0 ? 1u : 0u;
      const uint32_t context = earlier(0) ? refinementContext(w) : zeroCoding[w & 0xFF];
      const uint32_t sc = signs[(w >> 4) & 0xFF];
      const uint32_t signDecision = (p[0] != 0 ? 0u : 1u) ^ (sc >> 7);
      pairs[i] = static_cast<uint16_t>((context | d << kDecisionShift) |
                                       ((sc & 0x1F) | signDecision << kDecisionShift) << 8);
      if ((w & 0xFF) != 0 || now(0)) chunk.coded |= 1u << i;
      if (earlier(0)) chunk.significant |= 1u << i;
      if (now(0) && !earlier(0)) chunk.becomes |= 1u << i;
      chunk.decided |= d << i;
      chunk.signs |= signDecision << i;
    }
    return chunk;
#endif
  }
};

}  // namespace

template <bool kExact>
double HVOX3CodeBlockEncoder::scanMQPass(HVMQEncoderRegisters& registers, uint32_t plane,
                                         uint64_t& decisions) {
  const uint32_t bit = 31 - plane;
  const HVChunkScanner scanner = {plane, 1u << bit, subbandOrientation(extent_.subbandCode),
                                  zeroCoding_, signContextTable()};
  const HVPassDrops drops(distortion_.get(), distortionBits_, plane);

  const uint32_t columns = extent_.x1 - extent_.x0 + 1;
  const uint32_t rows = extent_.y1 - extent_.y0 + 1;
  const ptrdiff_t stride = topStride_;
  const uint8_t* top = firstTop();
  const uint8_t* positive = firstPositive();
  const uint32_t* mp = magnitudes_.get();
  uint8_t* symbol = symbols_.get();
  uint32_t* runLength = runs_.get();
  alignas(16) uint16_t pairs[kSegment];
  // The index of the next sample not yet gathered: the samples before a
  // gathered one since then are a run of 0s in context 0.
  uint32_t next = 0;
  uint32_t index = 0;
  uint64_t signDecisions = 0;
  HVDropSum<kExact> s(distortionBits_);
  for (uint32_t y = 0; y < rows; ++y) {
    // A row in segments of up to 64 samples: their chunks first, then the
    // coded samples of all of them.
    for (uint32_t c = 0; c < columns; c += kSegment) {
      const uint32_t width = std::min(columns - c, kSegment);
      uint64_t coded = 0;
      uint64_t becoming = 0;
      uint64_t significant = 0;
      for (uint32_t j = 0; j < width; j += kChunk) {
        const HVChunk chunk =
            scanner.scan(top + c + j, positive + c + j, mp + c + j, stride, pairs + j);
        coded |= uint64_t{chunk.coded} << j;
        becoming |= uint64_t{chunk.becomes} << j;
        significant |= uint64_t{chunk.significant} << j;
      }
      if (width < kSegment) coded &= (uint64_t{1} << width) - 1;
      while (coded != 0) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(coded));
        coded &= coded - 1;
        // The run before the sample, without a branch: none, a single 0
        // coded as a plain decision, or a run.
        const uint32_t at = index + c + i;
        const uint32_t run = at - next;
        const uint32_t many = static_cast<uint32_t>(run > 1);
        *symbol = static_cast<uint8_t>(many << 6);
        *runLength = run;
        symbol += static_cast<uint32_t>(run != 0);
        runLength += many;
        next = at + 1;

        std::memcpy(symbol, &pairs[i], sizeof pairs[i]);
        const uint32_t becomes = static_cast<uint32_t>(becoming >> i) & 1u;
        symbol += 1 + becomes;
        signDecisions += becomes;
        const uint32_t kind = (static_cast<uint32_t>(significant >> i) & 1u) << 1 | becomes;
        s.add(drops.of(kind, mp[c + i] & kMagnitudeBits));
      }
    }
    top += stride;
    positive += stride;
    mp += columns;
    index += columns;
  }
  {
    const uint32_t run = index - next;
    *symbol = static_cast<uint8_t>(run > 1 ? kRunSymbol : 0);
    *runLength = run;
    symbol += run != 0 ? 1 : 0;
  }
  codeSymbols(registers, symbol);
  decisions = index + signDecisions;
  return s.sum();
}

void HVOX3CodeBlockEncoder::codeSymbols(HVMQEncoderRegisters& registers,
                                        const uint8_t* symbolsEnd) {
  HVMQEncoderRegisters r = registers;
  HVMQContext* const cx = r.contexts;
  const uint32_t* run = runs_.get();
  for (const uint8_t* code = symbols_.get(); code != symbolsEnd; ++code) {
    if (*code != kRunSymbol) {
      r.encodeBalanced(*code >> kDecisionShift, cx[*code & 0x1F]);
      continue;
    }
    // As many of the run's 0s as need no renormalisation (while context
    // 0's MPS is 0) change nothing but A and C; the one after them is
    // coded in full.
    uint32_t left = *run++;
    while (left != 0) {
      if (cx[0].mps == 0) {
        const uint32_t k = std::min(left, mqQuotient(r.a - 0x8000u, mqContextWord(cx[0])));
        // k is below 2^16 and Qe below 2^15: the product fits.
        const uint32_t taken = k * cx[0].qe;
        r.a -= taken;
        r.c += taken;
        left -= k;
        if (left == 0) break;
      }
      r.encodeBalanced(0, cx[0]);
      --left;
    }
  }
  registers = r;
}

template <bool kExact>
double HVOX3CodeBlockEncoder::scanRawPass(uint32_t plane, uint64_t& decisions) {
  const uint32_t bit = 31 - plane;
  const HVChunkScanner scanner = {plane, 1u << bit, subbandOrientation(extent_.subbandCode),
                                  zeroCoding_, signContextTable()};
  const HVPassDrops drops(distortion_.get(), distortionBits_, plane);
  // The decisions gather in a 64-bit word, bits bits of them at its bottom,
  // written out 32 at a time: a chunk adds at most 32.
  uint8_t* rawOut = rawBytes_.get();
  uint64_t acc = 0;
  uint32_t bits = 0;
  const uint32_t columns = extent_.x1 - extent_.x0 + 1;
  const uint32_t rows = extent_.y1 - extent_.y0 + 1;
  const ptrdiff_t stride = topStride_;
  const uint8_t* top = firstTop();
  const uint8_t* positive = firstPositive();
  const uint32_t* mp = magnitudes_.get();
  alignas(16) uint16_t pairs[kChunk];
  uint64_t signDecisions = 0;
  static_assert(kChunk == 16, "a chunk's decisions are reversed a byte at a time");
  HVDropSum<kExact> s(distortionBits_);
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t c = 0; c < columns; c += kChunk) {
      if (bits >= 32) {
        const uint32_t word = __builtin_bswap32(static_cast<uint32_t>(acc >> (bits - 32)));
        std::memcpy(rawOut, &word, sizeof word);
        rawOut += sizeof word;
        bits -= 32;
      }
      const uint32_t n = std::min(columns - c, kChunk);
      const uint32_t valid = n == kChunk ? 0xFFFFu : (1u << n) - 1;
      const HVChunk chunk = scanner.scan(top + c, positive + c, mp + c, stride, pairs);
      const uint32_t becomes = chunk.becomes & valid;
      if ((chunk.coded & valid) == 0) {
        acc <<= n;
        bits += n;
        continue;
      }
      // The first decisions in scan order (sample 0 at bit 15), a sign
      // decision after each sample that becomes significant.
      const uint32_t order = uint32_t{kReversed[chunk.decided & 0xFF]} << 8 |
                             kReversed[(chunk.decided >> 8) & 0xFF];
      uint32_t from = 0;
      uint32_t pending = becomes;
      while (pending != 0) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(pending));
        pending &= pending - 1;
        const uint32_t length = i - from + 1;
        acc = acc << length | ((order >> (15 - i)) & ((1u << length) - 1));
        acc = acc << 1 | ((chunk.signs >> i) & 1u);
        bits += length + 1;
        ++signDecisions;
        from = i + 1;
      }
      const uint32_t length = n - from;
      acc = acc << length | ((order >> (kChunk - n)) & ((1u << length) - 1));
      bits += length;
      uint32_t dropping = (chunk.significant | becomes) & valid;
      while (dropping != 0) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(dropping));
        dropping &= dropping - 1;
        const uint32_t kind = ((chunk.significant >> i) & 1u) << 1 | ((becomes >> i) & 1u);
        s.add(drops.of(kind, mp[c + i] & kMagnitudeBits));
      }
    }
    top += stride;
    positive += stride;
    mp += columns;
  }
  while (bits >= 8) {
    *rawOut++ = static_cast<uint8_t>(acc >> (bits - 8));
    bits -= 8;
  }
  if (bits != 0) *rawOut = static_cast<uint8_t>(acc << (8 - bits));
  decisions = uint64_t{columns} * rows + signDecisions;
  return s.sum();
}

HVStatus HVOX3CodeBlockEncoder::storePass(uint16_t band, uint32_t plane, const uint8_t* bytes,
                                          uint32_t count, uint16_t key, bool raw) {
  HVOX3Packet* packet = slots_[size_t{band} * HV_OX3_PLANES_PER_BAND + plane];
  if (packet == nullptr) return HV_STATUS_SUCCESS;
  packet->clear();
  packet->length = 0;
  if (count != 0) {
    std::unique_ptr<uint8_t[]> copy = HVOX3Packet::allocateData(count);
    if (copy == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    std::memcpy(copy.get(), bytes, count);
    packet->adoptData(std::move(copy), count);
  }
  packet->key = key;
  uint8_t flags = static_cast<uint8_t>(packet->flags | HV_OX3_PACKET_KEY_PRESENT |
                                       HV_OX3_PACKET_OWNED);
  flags = raw ? static_cast<uint8_t>(flags | HV_OX3_PACKET_RAW)
              : static_cast<uint8_t>(flags & ~HV_OX3_PACKET_RAW);
  packet->flags = flags;
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
