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
inline HVOX3CodeWord classifyCodeWord(const uint8_t* p, uint32_t carryIn) {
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

// Where codes start in the 32 bytes at p (four words; reads p[0] to p[32]).
struct HVOX3CodeBatch {
  uint32_t starts = 0;    // bit i: a code starts at byte i
  uint32_t carryOut = 0;  // 1: byte 32 is the second byte of the code at byte 31
  bool sound = false;     // as HVOX3CodeWord::sound, for all four words
};

inline HVOX3CodeBatch classifyCodeBatch(const uint8_t* p, uint32_t carryIn) {
  HVOX3CodeBatch b;
  uint32_t carry = carryIn;
  bool sound = true;
  for (uint32_t k = 0; k < 4; ++k) {
    const HVOX3CodeWord w = classifyCodeWord<false>(p + 8 * k, carry);
    b.starts |= w.starts << (8 * k);
    carry = w.carryOut;
    sound = sound && w.sound;
  }
  b.carryOut = carry;
  b.sound = sound;
  return b;
}

// The same classification byte by byte: the oracle of the tests.
HVOX3CodeWord classifyCodeWordReference(const uint8_t* p, uint32_t carryIn);

}  // namespace Halvern
