#include "ox3/codeblock_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Halvern {

namespace {

constexpr uint32_t kMinTableBits = 2;
constexpr uint32_t kMaxTableBits = 16;
constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kMagnitudeBits = 0x7FFFFFFFu;

// Fixed drops of the last plane, where no bits lie below the coded one.
constexpr double kLastPlaneSignificance = 1.0;
constexpr double kLastPlaneRefinement = 0.25;

// Words of slack after the magnitudes, read by the run scan.
constexpr uint64_t kMagnitudeSlack = 8;

// The decisions of an MQ pass are gathered as one byte each (the context in
// bits 0-4, the decision in bit 5) or as a run of 0s in context 0 (this
// byte, its length kept apart), and coded after the scan, so that the coder
// runs without the scan's branches.
constexpr uint32_t kDecisionShift = 5;
constexpr uint8_t kRunSymbol = 0x40;

// How many of the first `limit` samples, from state word sp[0] and magnitude
// mp[0] on, have neither a significant neighbour nor the bit of mask: four
// at a time. Reads up to 7 words past limit at both.
inline __attribute__((always_inline)) uint32_t zeroSampleRun(const uint32_t* sp,
                                                             const uint32_t* mp, uint32_t mask,
                                                             uint32_t limit) {
#if defined(__SSE2__)
  const __m128i bit = _mm_set1_epi32(static_cast<int>(mask));
  auto zerosOf = [&](uint32_t i) {
    const __m128i states = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp + i));
    const __m128i bits =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mp + i)), bit);
    const __m128i zero = _mm_cmpeq_epi32(_mm_or_si128(states, bits), _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(zero)));
  };
  // Most runs are short: the first eight samples without a loop.
  const uint32_t first = zerosOf(0) | zerosOf(4) << 4;
  if (first != 0xFF) return std::min(static_cast<uint32_t>(std::countr_zero(~first)), limit);
  for (uint32_t i = 8; i < limit; i += 4) {
    const uint32_t zeros = zerosOf(i);
    if (zeros != 0xF) return std::min(i + static_cast<uint32_t>(std::countr_zero(~zeros)), limit);
  }
  return limit;
#else
  uint32_t i = 0;
  while (i < limit && (sp[i] | (mp[i] & mask)) == 0) ++i;
  return i;
#endif
}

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
  slotsReady_ = true;
  if (count <= slotCapacity_) return true;
  slots_.reset(new (std::nothrow) HVOX3Packet*[count]);
  if (!slots_) {
    slotCapacity_ = 0;
    slotsReady_ = false;
    return false;
  }
  slotCapacity_ = count;
  return true;
}

void HVOX3CodeBlockEncoder::setUp(const int32_t* const* planes, int32_t rowStride,
                                  uint32_t xOffset, uint32_t yOffset) {
  rowStride_ = rowStride < 0 ? extent_.width : static_cast<uint32_t>(rowStride);
  planesGiven_ = false;
  if (planes == nullptr) return;
  const size_t count = size_t{bandCount_} + 1;
  if (count > blockStartCapacity_) {
    blockStart_.reset(new (std::nothrow) const int32_t*[count]);
    if (!blockStart_) {
      blockStartCapacity_ = 0;
      return;
    }
    blockStartCapacity_ = count;
  }
  for (uint16_t b = 0; b < bandCount_; ++b) {
    blockStart_[b] = planes[b] == nullptr
                         ? nullptr
                         : planes[b] + (size_t{yOffset} * rowStride_ + xOffset);
  }
  planesGiven_ = true;
}

bool HVOX3CodeBlockEncoder::prepareWorkSpace(uint64_t area) {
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
  if (maxDecisions > symbolCapacity_) {
    symbols_.reset(new (std::nothrow) uint8_t[maxDecisions]);
    runs_.reset(new (std::nothrow) uint32_t[area]);
    if (!symbols_ || !runs_) {
      symbols_.reset();
      runs_.reset();
      symbolCapacity_ = 0;
      return false;
    }
    symbolCapacity_ = maxDecisions;
  }
  const uint64_t rawBytes = (maxDecisions + 7) / 8;
  if (rawBytes > rawCapacity_) {
    rawBytes_.reset(new (std::nothrow) uint8_t[rawBytes]);
    if (!rawBytes_) {
      rawCapacity_ = 0;
      return false;
    }
    rawCapacity_ = rawBytes;
  }
  return true;
}

uint32_t HVOX3CodeBlockEncoder::loadBand(uint16_t band) {
  const int32_t* start = blockStart_[band];
  uint32_t* out = magnitudes_.get();
  uint32_t largest = 0;
  for (uint32_t y = extent_.y0; y <= extent_.y1; ++y) {
    const int32_t* row = start + size_t{y} * rowStride_;
    for (uint32_t x = extent_.x0; x <= extent_.x1; ++x) {
      // Branch-free, so that the loop vectorises. Magnitudes have 31 bits:
      // -2^31 is coded as -(2^31 - 1).
      const uint32_t u = static_cast<uint32_t>(row[x]);
      const uint32_t sign = u & kSignBit;
      const uint32_t negative = 0u - (u >> 31);
      const uint32_t magnitude = std::min((u ^ negative) - negative, kMagnitudeBits);
      largest = std::max(largest, magnitude);
      *out++ = magnitude | sign;
    }
  }
  return largest;
}

HVStatus HVOX3CodeBlockEncoder::encode(const HVDistortionTables& tables, bool skip, bool raw) {
  if (!slotsReady_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  if (skip) return HV_STATUS_SUCCESS;
  if (!planesGiven_ || rowStride_ < extent_.width) return HV_STATUS_OX3_BAD_ARGUMENT;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    if (blockStart_[b] == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  HV_RETURN_IF_ERROR(prepareStates());
  if (extent_.isEmpty()) return HV_STATUS_SUCCESS;

  const uint64_t area = extent_.rectArea();
  if (!prepareWorkSpace(area)) return HV_STATUS_OX3_OUT_OF_MEMORY;
  const uint64_t maxDecisions = 2 * area;
  const uint64_t blockArea = uint64_t{extent_.width} * extent_.height;

  HVMQCoder coder;
  bool statesUsed = false;
  for (uint16_t b = 0; b < bandCount_; ++b) {
    const uint32_t largest = loadBand(b);
    if (largest == 0) continue;
    const uint32_t first = static_cast<uint32_t>(std::countl_zero(largest));
    firstPlane_[b] = static_cast<uint8_t>(first);
    lastPlane_[b] = 31;
    if (statesUsed) clearStates();
    statesUsed = true;
    coder.resetContexts();
    bool rawMode = raw;
    for (uint32_t plane = first; plane <= 31; ++plane) {
      HVMQEncoderRegisters registers;
      uint64_t decisions = 0;
      double s;
      if (rawMode) {
        s = scanPass<true>(registers, plane, tables, decisions);
      } else {
        mqEncoderStart(coder, registers, static_cast<uint32_t>(maxDecisions), mqBytes_);
        s = scanPass<false>(registers, plane, tables, decisions);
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
        rawMode = true;
      }
      HV_RETURN_IF_ERROR(storePass(b, plane, rawBytes_.get(), rawCount, key, true));
    }
  }
  return HV_STATUS_SUCCESS;
}

template <bool kRaw>
double HVOX3CodeBlockEncoder::scanPass(HVMQEncoderRegisters& registers, uint32_t plane,
                                       const HVDistortionTables& tables, uint64_t& decisions) {
  const uint32_t bit = 31 - plane;
  const uint32_t mask = 1u << bit;
  const bool lastPlane = plane == 31;
  const uint32_t k = tables.k();
  const uint32_t tableMask = (1u << k) - 1;
  // Index shifts of the magnitude for the two tables.
  const uint32_t sigRight = bit > k ? bit - k : 0;
  const uint32_t sigLeft = k > bit ? k - bit : 0;
  const uint32_t refRight = bit + 1 > k ? bit + 1 - k : 0;
  const uint32_t refLeft = k > bit + 1 ? k - bit - 1 : 0;
  const float* const t1 = tables.significance();
  const float* const t2 = tables.refinement();
  const uint8_t* const zc = zeroCoding_;
  const uint8_t* const signs = signContextTable();

  HVMQEncoderRegisters r = registers;
  HVMQContext* const cx = r.contexts;
  uint8_t* symbol = symbols_.get();
  uint32_t* runLength = runs_.get();
  uint8_t* rawOut = rawBytes_.get();
  // Raw decisions gather in a 64-bit word, written out whole; rawBits of
  // them are held, at its bottom.
  uint64_t rawAcc = 0;
  uint32_t rawBits = 0;
  uint64_t n = 0;
  auto flushWord = [&]() {
    const uint64_t bytes = __builtin_bswap64(rawAcc);
    std::memcpy(rawOut, &bytes, sizeof bytes);
    rawOut += sizeof bytes;
    rawAcc = 0;
    rawBits = 0;
  };
  auto put = [&](uint32_t d) {
    rawAcc = (rawAcc << 1) | d;
    if (++rawBits == 64) flushWord();
  };
  // k decisions of 0 at once.
  auto putZeros = [&](uint32_t k) {
    if (rawBits + k < 64) {
      rawAcc <<= k;
      rawBits += k;
      return;
    }
    k -= 64 - rawBits;
    // rawBits is below 64 here: the shift is defined.
    rawAcc = rawBits == 0 ? 0 : rawAcc << (64 - rawBits);
    flushWord();
    const uint32_t bytes = k / 8;
    std::memset(rawOut, 0, bytes);
    rawOut += bytes;
    rawBits = k % 8;
  };
  double s = 0.0;
  const ptrdiff_t stride = stateStride_;
  const uint32_t columns = extent_.x1 - extent_.x0 + 1;
  const uint32_t* mp = magnitudes_.get();
  for (uint32_t y = extent_.y0; y <= extent_.y1; ++y) {
    uint32_t* sp = stateAt(extent_.x0, y);
    uint32_t* const rowEnd = sp + columns;
    for (; sp != rowEnd; ++sp, ++mp) {
      uint32_t w = *sp;
      uint32_t v = *mp;
      if ((w | (v & mask)) == 0) {
        // A run of 0s without significant neighbours: decisions of 0 in
        // context 0.
        const uint32_t run = zeroSampleRun(sp, mp, mask, static_cast<uint32_t>(rowEnd - sp));
        if constexpr (!kRaw) {
          if (run == 1) {
            // One 0 in context 0 codes as a plain decision, sparing the
            // coding loop a branch.
            *symbol++ = 0;
          } else {
            *symbol++ = kRunSymbol;
            *runLength++ = run;
          }
        }
        putZeros(run);
        n += run;
        sp += run;
        mp += run;
        if (sp == rowEnd) break;
        w = *sp;
        v = *mp;
      }
      const uint32_t magnitude = v & kMagnitudeBits;
      const uint32_t d = (v & mask) != 0 ? 1u : 0u;
      ++n;
      if (w & HV_CB_SIGNIFICANT) {
        if constexpr (!kRaw) {
          const uint32_t context = refinementContext(w);
          *symbol++ = static_cast<uint8_t>(context | d << kDecisionShift);
        }
        put(d);
        s += lastPlane ? kLastPlaneRefinement
                       : static_cast<double>(t2[((magnitude >> refRight) << refLeft) & tableMask]);
        *sp = w | HV_CB_REFINED;
        continue;
      }
      if constexpr (!kRaw) *symbol++ = static_cast<uint8_t>(zc[w & 0xFF] | d << kDecisionShift);
      put(d);
      if (!d) continue;
      s += lastPlane ? kLastPlaneSignificance
                     : static_cast<double>(t1[((magnitude >> sigRight) << sigLeft) & tableMask]);
      const uint32_t sc = signs[(w >> 4) & 0xFF];
      const uint32_t negative = v >> 31;
      const uint32_t signDecision = negative ^ (sc >> 7);
      if constexpr (!kRaw) {
        *symbol++ = static_cast<uint8_t>((sc & 0x1F) | signDecision << kDecisionShift);
      }
      put(signDecision);
      ++n;
      *sp = w | HV_CB_SIGNIFICANT;
      // The sign without a branch: it is as likely one way as the other.
      const uint32_t positive = negative ^ 1u;
      sp[-1] |= HV_CB_SIG_RIGHT | (positive * HV_CB_POS_RIGHT);
      sp[1] |= HV_CB_SIG_LEFT | (positive * HV_CB_POS_LEFT);
      sp[-stride] |= HV_CB_SIG_BELOW | (positive * HV_CB_POS_BELOW);
      sp[stride] |= HV_CB_SIG_ABOVE | (positive * HV_CB_POS_ABOVE);
      if constexpr (!kRaw) {
        sp[-stride - 1] |= HV_CB_SIG_LOWER_RIGHT;
        sp[-stride + 1] |= HV_CB_SIG_LOWER_LEFT;
        sp[stride - 1] |= HV_CB_SIG_UPPER_RIGHT;
        sp[stride + 1] |= HV_CB_SIG_UPPER_LEFT;
      }
    }
  }
  if (rawBits != 0) {
    const uint64_t bytes = __builtin_bswap64(rawAcc << (64 - rawBits));
    std::memcpy(rawOut, &bytes, (rawBits + 7) / 8);
  }
  if constexpr (!kRaw) {
    const uint8_t* const symbolsEnd = symbol;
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
  }
  registers = r;
  decisions = n;
  return s;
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
