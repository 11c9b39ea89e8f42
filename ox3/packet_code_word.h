// Eight bytes of a header block of long header codes, classified at once.
//
// Nearly every code of a header block is one or two bytes long (packets
// below 4096 bytes, runs below 4096 slots). For such codes, which bytes start
// a code follows from the continuation bits alone, and the lengths and counts
// of eight bytes can be summed with a few word operations instead of a
// branch per code. A word whose codes are not all short and sound is marked
// unsound; the readers then decode its codes one by one with the plain
// decoder (decodeLongHeaderCode), which stays the reference for every value
// and every status.
//
// The byte-by-byte reference of this classification is
// classifyCodeWordReference; tests compare the two on random bytes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Halvern {

// What eight bytes at p hold, given whether byte 0 is the second byte of a
// code that started before p (carry in). Every code that starts in the eight
// bytes is counted; a code starting at byte 7 takes byte 8 as its second byte
// (carry out).
struct HVOX3CodeWord {
  uint32_t starts = 0;       // bit i: a code starts at byte i
  uint32_t packets = 0;      // bit i: a packet code starts at byte i
  uint32_t carryOut = 0;     // 1: byte 8 is the second byte of the code at byte 7
  uint32_t packetCount = 0;  // packet codes starting here
  uint64_t packetBytes = 0;  // their lengths, summed
  uint64_t runSlots = 0;     // the run codes' slot counts, summed
  // Every code starting here is one or two bytes long and no run is 0. The
  // other fields are only meaningful when this is set.
  bool sound = false;
};

namespace code_word_detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Per carry in and per mask of the bytes' bit 5 (the first byte's
// continuation bit): the start mask (bits 0-7) and the carry out (bit 8),
// for codes of at most two bytes.
constexpr std::array<std::array<uint16_t, 256>, 2> makeStartTable() {
  std::array<std::array<uint16_t, 256>, 2> table{};
  for (uint32_t carry = 0; carry < 2; ++carry) {
    for (uint32_t m = 0; m < 256; ++m) {
      bool second = carry != 0;
      uint32_t starts = 0;
      for (uint32_t i = 0; i < 8; ++i) {
        if (second) {
          second = false;
          continue;
        }
        starts |= 1u << i;
        second = ((m >> i) & 1) != 0;
      }
      table[carry][m] = static_cast<uint16_t>(starts | (second ? 0x100u : 0u));
    }
  }
  return table;
}

// Bit i of the index spread to byte i (0x00 or 0xFF).
constexpr std::array<uint64_t, 256> makeByteMasks() {
  std::array<uint64_t, 256> masks{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
      if (((m >> i) & 1) != 0) v |= uint64_t{0xFF} << (8 * i);
    }
    masks[m] = v;
  }
  return masks;
}

inline constexpr std::array<std::array<uint16_t, 256>, 2> kStartTable = makeStartTable();
inline constexpr std::array<uint64_t, 256> kByteMasks = makeByteMasks();

// Eight bytes, byte 0 in the low bits.
inline uint64_t loadLittle64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
// Bit 0 of every byte gathered into bits 0-7 (v holds only bits 8i).
inline uint32_t gatherBits(uint64_t v) {
  return static_cast<uint32_t>((v * 0x0102040810204080ull) >> 56);
}
// The sum of the bytes, when it stays below 256.
inline uint32_t sumSmallBytes(uint64_t v) { return static_cast<uint32_t>((v * kOnes) >> 56); }
// The sum of the bytes.
inline uint32_t sumBytes(uint64_t v) {
  constexpr uint64_t kEven = 0x00FF00FF00FF00FFull;
  const uint64_t pairs = (v & kEven) + ((v >> 8) & kEven);
  return static_cast<uint32_t>((pairs * 0x0001000100010001ull) >> 48);
}

}  // namespace code_word_detail

// Classifies the eight bytes at p; reads p[0] to p[8]. With `withSums` false
// only starts, carryOut and sound are filled.
template <bool withSums = true>
[[gnu::always_inline]] inline HVOX3CodeWord classifyCodeWord(const uint8_t* p, uint32_t carryIn) {
  using namespace code_word_detail;
  constexpr uint64_t kLow5 = 0x1F * kOnes;
  constexpr uint64_t kLow7 = 0x7F * kOnes;
  constexpr uint64_t kHigh = 0x80 * kOnes;
  HVOX3CodeWord w;
  const uint64_t x = loadLittle64(p);
  const uint64_t y = loadLittle64(p + 1);  // byte i: the byte behind byte i
  const uint64_t bit5 = (x >> 5) & kOnes;
  const uint32_t entry = kStartTable[carryIn & 1][gatherBits(bit5)];
  w.starts = entry & 0xFF;
  w.carryOut = entry >> 8;
  const uint64_t startBytes = kByteMasks[w.starts];
  const uint64_t packetBytes = startBytes & (((x >> 7) & kOnes) * 0xFF);
  const uint64_t runBytes = startBytes & ~packetBytes;
  const uint64_t twoByte = startBytes & (bit5 * 0xFF);
  const uint64_t low = x & kLow5;
  const uint64_t high = y & kLow7 & twoByte;
  // Second bytes that go on (a code of three bytes or more), and runs whose
  // count is 0.
  const bool longer = (y & kHigh & twoByte) != 0;
  const bool zeroRun = (runBytes & ~((low | high) + kLow7) & kHigh) != 0;
  w.sound = !longer && !zeroRun;
  if constexpr (withSums) {
    w.packets = gatherBits(packetBytes & kOnes);
    w.packetCount = sumSmallBytes(packetBytes & kOnes);
    w.packetBytes = sumSmallBytes(low & packetBytes) + 32 * uint64_t{sumBytes(high & packetBytes)};
    w.runSlots = sumSmallBytes(low & runBytes) + 32 * uint64_t{sumBytes(high & runBytes)};
  }
  return w;
}

// The codes starting in the 32 bytes at p (four words; reads p[0] to p[32]),
// with the fields of HVOX3CodeWord. With `withSums` false only starts,
// carryOut and sound are filled.
struct HVOX3CodeBatch {
  uint32_t starts = 0;
  uint32_t packets = 0;
  uint32_t carryOut = 0;
  uint32_t packetCount = 0;
  uint64_t packetBytes = 0;
  uint64_t runSlots = 0;
  bool sound = false;
};

// Four words one after another; the reference of classifyCodeBatch.
template <bool withSums = true>
inline HVOX3CodeBatch classifyCodeBatchByWords(const uint8_t* p, uint32_t carryIn) {
  HVOX3CodeBatch b;
  uint32_t carry = carryIn;
  bool sound = true;
  for (uint32_t k = 0; k < 4; ++k) {
    const HVOX3CodeWord w = classifyCodeWord<withSums>(p + 8 * k, carry);
    b.starts |= w.starts << (8 * k);
    b.packets |= w.packets << (8 * k);
    b.packetCount += w.packetCount;
    b.packetBytes += w.packetBytes;
    b.runSlots += w.runSlots;
    carry = w.carryOut;
    sound = sound && w.sound;
  }
  b.carryOut = carry;
  b.sound = sound;
  return b;
}

#if defined(__SSE2__)
namespace code_word_detail {

// Bit i of the 16-bit mask spread to byte i (0x00 or 0xFF).
inline __m128i spreadBits(uint32_t mask) {
  __m128i x = _mm_cvtsi32_si128(static_cast<int>(mask & 0xFFFF));
  x = _mm_unpacklo_epi8(x, x);
  x = _mm_unpacklo_epi16(x, x);
  x = _mm_unpacklo_epi32(x, x);
  const __m128i bits = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  return _mm_cmpeq_epi8(_mm_and_si128(x, bits), bits);
}
inline uint64_t sumBytes(__m128i v) {
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}
inline uint32_t maskOf(__m128i lowHalf, __m128i highHalf) {
  return static_cast<uint32_t>(_mm_movemask_epi8(lowHalf)) |
         (static_cast<uint32_t>(_mm_movemask_epi8(highHalf)) << 16);
}

}  // namespace code_word_detail
#endif

template <bool withSums = true>
[[gnu::always_inline]] inline HVOX3CodeBatch classifyCodeBatch(const uint8_t* p,
                                                               uint32_t carryIn) {
#if defined(__SSE2__)
  using namespace code_word_detail;
  HVOX3CodeBatch b;
  const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  // Byte i of y: the byte behind byte i.
  const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17));
  const __m128i zero = _mm_setzero_si128();
  const __m128i low5 = _mm_set1_epi8(0x1F);
  const __m128i low7 = _mm_set1_epi8(0x7F);
  const uint32_t bit7 = maskOf(x0, x1);
  const uint32_t bit5 = maskOf(_mm_slli_epi16(x0, 2), _mm_slli_epi16(x1, 2));
  const uint32_t nextBit7 = maskOf(y0, y1);
  const __m128i l0 = _mm_and_si128(x0, low5);
  const __m128i l1 = _mm_and_si128(x1, low5);
  const __m128i h0 = _mm_and_si128(y0, low7);
  const __m128i h1 = _mm_and_si128(y1, low7);
  const uint32_t lowZero = maskOf(_mm_cmpeq_epi8(l0, zero), _mm_cmpeq_epi8(l1, zero));
  const uint32_t nextZero = maskOf(_mm_cmpeq_epi8(h0, zero), _mm_cmpeq_epi8(h1, zero));
  const uint32_t e0 = kStartTable[carryIn & 1][bit5 & 0xFF];
  const uint32_t e1 = kStartTable[e0 >> 8][(bit5 >> 8) & 0xFF];
  const uint32_t e2 = kStartTable[e1 >> 8][(bit5 >> 16) & 0xFF];
  const uint32_t e3 = kStartTable[e2 >> 8][bit5 >> 24];
  const uint32_t starts =
      (e0 & 0xFF) | ((e1 & 0xFF) << 8) | ((e2 & 0xFF) << 16) | ((e3 & 0xFF) << 24);
  b.starts = starts;
  b.carryOut = e3 >> 8;
  const uint32_t twoByte = starts & bit5;
  const uint32_t packets = starts & bit7;
  const uint32_t runs = starts & ~bit7;
  b.packets = packets;
  b.sound = (twoByte & nextBit7) == 0 && (runs & lowZero & (~twoByte | nextZero)) == 0;
  if constexpr (withSums) {
    const __m128i p0 = spreadBits(packets);
    const __m128i p1 = spreadBits(packets >> 16);
    const __m128i one = _mm_set1_epi8(1);
    b.packetCount = static_cast<uint32_t>(
        sumBytes(_mm_add_epi8(_mm_and_si128(p0, one), _mm_and_si128(p1, one))));
    const __m128i r0 = spreadBits(runs);
    const __m128i r1 = spreadBits(runs >> 16);
    const __m128i t0 = spreadBits(twoByte);
    const __m128i t1 = spreadBits(twoByte >> 16);
    const __m128i hp0 = _mm_and_si128(h0, t0);
    const __m128i hp1 = _mm_and_si128(h1, t1);
    b.packetBytes =
        sumBytes(_mm_add_epi8(_mm_and_si128(l0, p0), _mm_and_si128(l1, p1))) +
        32 * (sumBytes(_mm_and_si128(hp0, p0)) + sumBytes(_mm_and_si128(hp1, p1)));
    b.runSlots = sumBytes(_mm_add_epi8(_mm_and_si128(l0, r0), _mm_and_si128(l1, r1))) +
                 32 * (sumBytes(_mm_and_si128(hp0, r0)) + sumBytes(_mm_and_si128(hp1, r1)));
  }
  return b;
#else
  return classifyCodeBatchByWords<withSums>(p, carryIn);
#endif
}

// The same classification byte by byte: the oracle of the tests.
HVOX3CodeWord classifyCodeWordReference(const uint8_t* p, uint32_t carryIn);

}  // namespace Halvern
