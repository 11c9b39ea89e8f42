#include "ox3/packet_code_word.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "ox3/packet.h"
#include "ox3/packet_writer.h"

namespace Halvern {
namespace {

void expectSameClassification(const uint8_t* bytes, uint32_t carry) {
  const HVOX3CodeWord fast = classifyCodeWord(bytes, carry);
  const HVOX3CodeWord slow = classifyCodeWordReference(bytes, carry);
  ASSERT_EQ(fast.sound, slow.sound);
  if (!slow.sound) return;
  EXPECT_EQ(fast.starts, slow.starts);
  EXPECT_EQ(fast.packets, slow.packets);
  EXPECT_EQ(fast.carryOut, slow.carryOut);
  EXPECT_EQ(fast.packetCount, slow.packetCount);
  EXPECT_EQ(fast.packetBytes, slow.packetBytes);
  EXPECT_EQ(fast.runSlots, slow.runSlots);
  const HVOX3CodeWord light = classifyCodeWord<false>(bytes, carry);
  EXPECT_TRUE(light.sound);
  EXPECT_EQ(light.starts, slow.starts);
  EXPECT_EQ(light.carryOut, slow.carryOut);
}

// Four words of the reference, one after another.
HVOX3CodeBatch batchByReference(const uint8_t* p, uint32_t carry) {
  HVOX3CodeBatch b;
  b.sound = true;
  for (uint32_t k = 0; k < 4; ++k) {
    const HVOX3CodeWord w = classifyCodeWordReference(p + 8 * k, carry);
    if (!w.sound) return HVOX3CodeBatch{};
    b.starts |= w.starts << (8 * k);
    b.packets |= w.packets << (8 * k);
    b.packetCount += w.packetCount;
    b.packetBytes += w.packetBytes;
    b.runSlots += w.runSlots;
    carry = w.carryOut;
  }
  b.carryOut = carry;
  return b;
}

void expectSameBatch(const uint8_t* bytes, uint32_t carry) {
  const HVOX3CodeBatch slow = batchByReference(bytes, carry);
  for (const HVOX3CodeBatch& fast :
       {classifyCodeBatch(bytes, carry), classifyCodeBatchByWords(bytes, carry)}) {
    ASSERT_EQ(fast.sound, slow.sound);
    if (!slow.sound) continue;
    EXPECT_EQ(fast.starts, slow.starts);
    EXPECT_EQ(fast.packets, slow.packets);
    EXPECT_EQ(fast.carryOut, slow.carryOut);
    EXPECT_EQ(fast.packetCount, slow.packetCount);
    EXPECT_EQ(fast.packetBytes, slow.packetBytes);
    EXPECT_EQ(fast.runSlots, slow.runSlots);
  }
  const HVOX3CodeBatch light = classifyCodeBatch<false>(bytes, carry);
  ASSERT_EQ(light.sound, slow.sound);
  if (slow.sound) {
    EXPECT_EQ(light.starts, slow.starts);
    EXPECT_EQ(light.carryOut, slow.carryOut);
  }
}

// Garbage: every byte value, in every carry state.
TEST(PacketCodeWord, MatchesTheReferenceOnRandomBytes) {
  std::mt19937 rng(17);
  uint8_t bytes[9];
  for (int round = 0; round < 200000; ++round) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    expectSameClassification(bytes, static_cast<uint32_t>(round & 1));
  }
  // Batches of garbage are nearly never sound: bytes that could be codes
  // with a few random ones among them.
  uint8_t batch[33];
  for (int round = 0; round < 100000; ++round) {
    for (uint8_t& b : batch) {
      const uint32_t r = rng();
      b = static_cast<uint8_t>(r % 4 == 0 ? r >> 8 : (r >> 8) & 0x9F);
    }
    expectSameBatch(batch, static_cast<uint32_t>(round & 1));
  }
}

// Written codes, mostly short, now and then a long one, a run of 0 or a
// flipped bit.
TEST(PacketCodeWord, MatchesTheReferenceOnWrittenCodes) {
  std::mt19937 rng(23);
  int sound = 0;
  for (int round = 0; round < 100000; ++round) {
    uint8_t bytes[48] = {};
    size_t at = 0;
    while (at < 40) {
      uint8_t code[HV_OX3_MAX_CODE_BYTES];
      const uint32_t kind = rng() % 16;
      uint64_t value = rng() % (kind < 8 ? 32 : 4096);
      if (kind == 15) value = rng() % (uint64_t{1} << 30);
      if (kind == 14) value = 0;
      const uint8_t flags = (rng() & 1) != 0 ? uint8_t(HV_OX3_CODE_PACKET | (rng() & HV_OX3_CODE_RAW))
                                            : uint8_t{0};
      const unsigned n = encodeHeaderCode(value, flags, code);
      std::copy(code, code + n, bytes + at);
      at += n;
    }
    if (rng() % 8 == 0) bytes[rng() % 9] ^= static_cast<uint8_t>(1u << (rng() % 8));
    expectSameBatch(bytes, rng() % 2);
    const uint32_t offset = rng() % 8;
    const uint32_t carry = rng() % 2;
    expectSameClassification(bytes + offset, carry);
    sound += classifyCodeWordReference(bytes + offset, carry).sound ? 1 : 0;
  }
  // Both kinds of words were met.
  EXPECT_GT(sound, 10000);
  EXPECT_LT(sound, 90000);
}

// A few words by hand: byte 7 that goes on into byte 8, and a carry in.
TEST(PacketCodeWord, HandMadeWords) {
  struct Case {
    uint8_t bytes[9];
    uint32_t carry;
    bool sound;
    uint32_t starts, packets, carryOut, packetCount;
    uint64_t packetBytes, runSlots;
  };
  const Case kCases[] = {
      // Eight one-byte packets of 1 byte.
      {{0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0}, 0, true, 0xFF, 0xFF, 0, 8, 8, 0},
      // Runs of 1, the last one two bytes long (5 + 32 x 3 = 101) into byte 8.
      {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x25, 0x03}, 0, true, 0xFF, 0, 1, 0, 0, 108},
      // Byte 0 ends the previous word's code; a packet of 33 (1 + 32).
      {{0x7F, 0xA1, 0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02}, 1, true, 0xFA, 0x02, 0, 1, 33,
       10},
      // A run of 0.
      {{0x00, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0}, 0, false, 0, 0, 0, 0, 0, 0},
      // A three-byte code, even when its third byte is byte 9.
      {{0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0xA1, 0x81}, 0, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    const HVOX3CodeWord w = classifyCodeWord(c.bytes, c.carry);
    ASSERT_EQ(w.sound, c.sound);
    expectSameClassification(c.bytes, c.carry);
    if (!c.sound) continue;
    EXPECT_EQ(w.starts, c.starts);
    EXPECT_EQ(w.packets, c.packets);
    EXPECT_EQ(w.carryOut, c.carryOut);
    EXPECT_EQ(w.packetCount, c.packetCount);
    EXPECT_EQ(w.packetBytes, c.packetBytes);
    EXPECT_EQ(w.runSlots, c.runSlots);
  }
}

}  // namespace
}  // namespace Halvern
