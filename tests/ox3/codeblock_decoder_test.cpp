/*
 * Checks a code block decoder against fixed numbers, against round trips through the matching
 * encoder, and against referenceDecode, a second decoder written here in plain form. The geometry
 * tests pin how a valid region is carried to a subband and then to a block's own coordinates, and
 * the context tests pin lookup tables that referenceDecode reads as well. The decoding tests
 * encode coefficients into 32 packet slots per band, cut, corrupt or replace some slots, decode,
 * and compare the result with the input or the reference. Packets only point at their bytes, so a
 * buffer holding altered bytes has to outlive the decode call. The last group points one decoder
 * at block after block through reset and expects the outcome of a newly built one.
 */
#include "ox3/codeblock_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "ox3/codeblock_encoder.h"
#include "tests/ox3/codeblock_testutil.h"
#include "tools/forward_wavelet.h"

namespace Halvern {
namespace {

using cbtest::BlockPackets;
using cbtest::Planes;

// One call of levelRange with its expected result; start, end and the outputs are inclusive
// positions on a line of size samples.
struct LevelRangeCase {
  int32_t level;
  bool high;
  int64_t size, start, end;
  int64_t outStart, outEnd;
};

// Start and end are widened as they are halved: 10 to 89 gives 5 to 45 in the low half and 4 to 45
// in the high half. The result is then held inside the half, so end 99 of a 100-sample line gives
// 49 and not 50.
TEST(CodeBlockGeometry, LevelRange) {
  const LevelRangeCase cases[] = {
      {0, false, 100, 7, 60, 7, 60},   // level 0: unchanged
      {1, false, 100, 0, 99, 0, 49},   // whole line, low-pass half
      {1, true, 100, 0, 99, 0, 49},    // whole line, high-pass half
      {1, false, 101, 0, 100, 0, 50},  // odd size: the low half is longer
      {1, true, 101, 0, 100, 0, 49},
      {2, true, 103, 0, 102, 0, 25},
      {1, false, 100, 10, 89, 5, 45},
      {1, true, 100, 10, 89, 4, 45},   // one more on the left
      {1, true, 100, 1, 40, 0, 20},    // a negative start becomes 0
      {3, false, 100, 0, 0, 0, 0},     // end 0
  };
  for (const auto& c : cases) {
    // No case expects -9, so an output that levelRange leaves unwritten fails the comparison.
    int64_t s = -9, e = -9;
    levelRange(c.level, c.high, c.size, c.start, c.end, s, e);
    EXPECT_EQ(s, c.outStart) << c.level << " " << c.high << " " << c.start << ".." << c.end;
    EXPECT_EQ(e, c.outEnd) << c.level << " " << c.high << " " << c.start << ".." << c.end;
  }
}

// x0 to x1 and y0 to y1 are inclusive and count from the block's own corner, while region is in
// image coordinates. An empty result is written as 1 to 0 on both axes.
struct ExtentCase {
  uint32_t width, height;
  uint8_t levels;
  uint16_t blockSize;
  HVRect region;
  uint8_t code;
  uint32_t index;
  uint32_t x0, x1, y0, y1;
};

// With 32-sample blocks on a 100 by 60 image there are four columns, so index 7 is row 1, column
// 3, and is 4 wide and 28 high. The crop 40 to 70 meets block 1 (32 to 63) at 8 to 31 and block 2
// (64 to 95) at 0 to 6; block 3 starts at 96 and comes out empty. In the two-level cases the start
// 10, 5 becomes 5, 2 in the low halves and 4, 1 in the high ones.
TEST(CodeBlockGeometry, BlockExtents) {
  const ExtentCase cases[] = {
      // Whole image: whole blocks, edge blocks shorter.
      {100, 60, 0, 32, HVRect(0, 0, 99, 59), 0, 3, 0, 3, 0, 31},
      {100, 60, 0, 32, HVRect(0, 0, 99, 59), 0, 7, 0, 3, 0, 27},
      // A crop across block columns 1 to 3.
      {100, 60, 0, 32, HVRect(40, 0, 70, 59), 0, 1, 8, 31, 0, 31},
      {100, 60, 0, 32, HVRect(40, 0, 70, 59), 0, 2, 0, 6, 0, 31},
      {100, 60, 0, 32, HVRect(40, 0, 70, 59), 0, 3, 1, 0, 1, 0},
      // Two levels: the crop mapped to the finest subbands.
      {100, 60, 2, 64, HVRect(10, 5, 89, 49), 5, 0, 5, 45, 2, 25},
      {100, 60, 2, 64, HVRect(10, 5, 89, 49), 6, 0, 4, 45, 2, 25},
      {100, 60, 2, 64, HVRect(10, 5, 89, 49), 8, 0, 4, 45, 1, 25},
  };
  for (const auto& c : cases) {
    auto desc = cbtest::makeDesc(c.width, c.height, c.levels, 1, c.blockSize);
    desc.validRegion = c.region;
    // The geometry is built after validRegion is set, because the clip gets nothing but g and has
    // to find the region through it.
    const HVOX3BlockGeometry g(desc, c.code, c.index);
    const HVOX3BlockExtent e = clipBlockToRegion(g);
    SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " block " << c.index);
    EXPECT_EQ(e.x0, c.x0);
    EXPECT_EQ(e.x1, c.x1);
    EXPECT_EQ(e.y0, c.y0);
    EXPECT_EQ(e.y1, c.y1);
  }
}

// A subband code or block index beyond the description is no error for the constructor. It yields
// a block of size zero, which clips to an empty extent, so callers can test for emptiness alone.
TEST(CodeBlockGeometry, OutsideTheDescriptionGivesAnEmptyBlock) {
  const auto desc = cbtest::makeDesc(100, 60, 1, 1, 32);
  const HVOX3BlockGeometry badCode(desc, 200, 0);
  const HVOX3BlockGeometry badIndex(desc, 0, 1000);
  EXPECT_EQ(badCode.blockWidth, 0);
  EXPECT_EQ(badIndex.blockHeight, 0);
  EXPECT_TRUE(clipBlockToRegion(badIndex).isEmpty());
}

// One encoded block to take apart.
struct Fixture {
  // At 31 by 23 with no levels and a block size of 64, subband 0 is a single block holding the
  // whole image.
  HVOX3ImageDesc desc = cbtest::makeDesc(31, 23, 0, 2, 64);
  Planes in;
  // One group of 32 slots per band. The two bands get very different magnitudes, 2^26 and 300, so
  // their first loaded planes differ and a mix-up between bands shows.
  BlockPackets packets{2};
  explicit Fixture(uint32_t seed = 1) {
    std::mt19937 rng(seed);
    in = {cbtest::randomCoefficients(rng, 31 * 23, 0.7, 1 << 26),
          cbtest::randomCoefficients(rng, 31 * 23, 0.4, 300)};
    // EXPECT is needed here because the ASSERT macros return from the function on failure, which a
    // constructor does not allow.
    EXPECT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets), HV_STATUS_SUCCESS);
  }
};

TEST(CodeBlockDecoder, AGapEndsTheBand) {
  // Planes 3 to 6 and 8 loaded, 7 not: planes 3-6 are decoded, with the
  // offset of plane 6 (2^24, less 1 at even positions).
  const auto desc = cbtest::makeDesc(9, 7, 0, 1, 64);
  std::mt19937 rng(2);
  // Plane p carries bit 31 - p, so a largest magnitude of 0x1FFFFFFF, whose top bit is 28, makes
  // plane 3 the first one possible.
  Planes in = {cbtest::randomCoefficients(rng, 63, 0.8, 0x1FFFFFFF)};
  in[0][0] = 0x1FFFFFFF;  // the first plane is 3
  BlockPackets packets(1);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets), HV_STATUS_SUCCESS);
  ASSERT_TRUE(packets.at(0, 3).isLoaded());
  BlockPackets cut(1);
  // Slot 7 stays empty, so plane 8 is loaded but cannot be reached: its decisions depend on the
  // state that plane 7 would have left.
  for (uint32_t p : {3u, 4u, 5u, 6u, 8u}) cut.at(0, p).shallowCopyFrom(packets.at(0, p));
  Planes out;
  ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, cut, out), HV_STATUS_SUCCESS);
  // The width 9 is odd, so the parity of a position in the block differs from the parity of its
  // column in every other row: i = 9 is column 0 but an odd position.
  for (uint32_t i = 0; i < 63; ++i) {
    ASSERT_EQ(out[0][i], cbtest::truncatedValue(in[0][i], 6, i % 9, i / 9, 9)) << i;
  }
  // Planes 3 to 6 give bits 28 to 25, which is 0x1E000000. The 25 bits below are unknown, so half
  // their range, 2^24, is added, less 1 because position 0 is even.
  EXPECT_EQ(out[0][0], 0x1E000000 + (1 << 24) - 1);  // even position
}

// Plane 0 would be bit 31, where the sign is kept, so passes are looked for from slot 1 on and
// whatever sits in slot 0 must not change the result.
TEST(CodeBlockDecoder, LoadedSlotZeroIsIgnored) {
  Fixture f;
  uint8_t garbage[5] = {0x12, 0xFF, 0x00, 0x80, 0x7F};
  // Plane 31 is the last one, so cutting after it keeps all the packets and gives a set whose
  // slots can be changed while the fixture's stay as they are.
  BlockPackets withZero = f.packets.truncatedAfter(31);
  for (uint16_t b = 0; b < 2; ++b) {
    withZero.at(b, 0).data = garbage;
    withZero.at(b, 0).length = sizeof(garbage);
    withZero.at(b, 0).flags = HV_OX3_PACKET_LOADED;
  }
  Planes out;
  ASSERT_EQ(cbtest::decodeBlock(f.desc, 0, 0, withZero, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, f.in);

  // A band with only slot 0 loaded has no passes; the next band decodes.
  BlockPackets onlyZero = f.packets.truncatedAfter(31);
  // Only band 0 is emptied. Band 1 must still decode exactly, which shows that a band without
  // passes neither stops the call nor shifts the slots of the next band.
  for (uint32_t p = 0; p < 32; ++p) onlyZero.at(0, p) = HVOX3Packet();
  onlyZero.at(0, 0).data = garbage;
  onlyZero.at(0, 0).length = sizeof(garbage);
  onlyZero.at(0, 0).flags = HV_OX3_PACKET_LOADED;
  ASSERT_EQ(cbtest::decodeBlock(f.desc, 0, 0, onlyZero, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out[0], std::vector<int32_t>(31 * 23, 0));
  EXPECT_EQ(out[1], f.in[1]);
}

// Without any loaded slot the block is still written, as zeros, and the call succeeds.
TEST(CodeBlockDecoder, NoPassesDecodeToZeros) {
  Fixture f;
  BlockPackets none(2);
  Planes out;
  ASSERT_EQ(cbtest::decodeBlock(f.desc, 0, 0, none, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, Planes(2, std::vector<int32_t>(31 * 23, 0)));
  // A null packet array too.
  HVOX3BlockGeometry g(f.desc, 0, 0);
  HVOX3CodeBlockDecoder decoder(g);
  auto ptrs = cbtest::pointers(out);
  // A leftover value in the plane shows that decode clears the output itself and does not count on
  // zeroed memory from the caller.
  out[1][5] = 99;
  ASSERT_EQ(decoder.decode(nullptr, ptrs.data()), HV_STATUS_SUCCESS);
  EXPECT_EQ(out[1][5], 0);
}

TEST(CodeBlockDecoder, DecodesIntoPlanesOfAnyStride) {
  Fixture f;
  const uint32_t stride = 40;
  // The 777 fill marks the nine words after each 31-sample row, which belong to the caller and
  // have to survive the decode.
  Planes big(2, std::vector<int32_t>(stride * 23 + 5, 777));
  HVOX3BlockGeometry g(f.desc, 0, 0);
  HVOX3CodeBlockDecoder decoder(g);
  auto ptrs = cbtest::pointers(big);
  ASSERT_EQ(decoder.decodeBands(f.packets.packets.data(), ptrs.data(), stride), HV_STATUS_SUCCESS);
  for (int b = 0; b < 2; ++b) {
    for (uint32_t y = 0; y < 23; ++y) {
      for (uint32_t x = 0; x < stride; ++x) {
        const int32_t want = x < 31 ? f.in[b][y * 31 + x] : 777;
        ASSERT_EQ(big[b][y * stride + x], want);
      }
    }
  }
  // The stride may be larger than the block width of 31 but not smaller, since rows would then
  // overlap; 30 is refused, and so is a missing plane array.
  EXPECT_EQ(decoder.decodeBands(f.packets.packets.data(), ptrs.data(), 30),
            HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(decoder.decodeBands(f.packets.packets.data(), nullptr, stride),
            HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST(CodeBlockDecoder, ShortRawPassesReadZeros) {
  // A raw pass cut short decodes as if its missing bytes were 0.
  const auto desc = cbtest::makeDesc(16, 16, 0, 1, 64);
  std::mt19937 rng(3);
  Planes in = {cbtest::randomCoefficients(rng, 256, 0.9, 65535)};
  BlockPackets packets(1);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets, -1, 0, 0, true), HV_STATUS_SUCCESS);
  for (uint32_t p = 1; p < 32; ++p) {
    if (!packets.at(0, p).isLoaded()) continue;
    const HVOX3Packet& whole = packets.at(0, p);
    // The step is more than a seventh of the length, so at most seven cuts are tried per pass,
    // beginning with 0 bytes: a 32-byte pass is cut to 0, 5, 10, 15, 20, 25 and 30.
    for (uint32_t keep = 0; keep < whole.length; keep += 1 + whole.length / 7) {
      BlockPackets shortened = packets.truncatedAfter(31);
      shortened.at(0, p).length = keep;
      // The full-length twin of the shortened packet: the first keep bytes are the same and the
      // rest are 0. zeroed points into this vector, so it has to live until both decodes are done.
      std::vector<uint8_t> padded(whole.data, whole.data + whole.length);
      std::fill(padded.begin() + keep, padded.end(), 0);
      BlockPackets zeroed = packets.truncatedAfter(31);
      zeroed.at(0, p).data = padded.data();
      Planes a, b;
      ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, shortened, a), HV_STATUS_SUCCESS);
      ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, zeroed, b), HV_STATUS_SUCCESS);
      ASSERT_EQ(a, b) << "plane " << p << " keep " << keep;
    }
  }
}

// Outside bytes: every packet cut at every length and corrupted at every
// byte decodes to some coefficients without reading out of bounds (the
// sanitizer builds check the reads).
TEST(CodeBlockDecoder, TruncatedAndCorruptedPackets) {
  Fixture f(4);
  for (uint16_t b = 0; b < 2; ++b) {
    for (uint32_t p = 1; p < 32; ++p) {
      const HVOX3Packet& whole = f.packets.at(b, p);
      if (!whole.isLoaded()) continue;
      const std::vector<uint8_t> original(whole.data, whole.data + whole.length);
      // The loop includes i equal to the full length, where the untouched bytes are decoded from
      // an exact allocation; it leaves before the corruption step because no byte i exists there.
      for (uint32_t i = 0; i <= whole.length; ++i) {
        // Cut to i bytes, in an allocation of exactly i bytes.
        std::unique_ptr<uint8_t[]> cut(new uint8_t[i == 0 ? 1 : i]);
        std::memcpy(cut.get(), original.data(), i);
        BlockPackets t = f.packets.truncatedAfter(31);
        // A loaded packet may have no bytes at all, with a null pointer and length 0, and must
        // still count as a pass.
        t.at(b, p).data = i == 0 ? nullptr : cut.get();
        t.at(b, p).length = i;
        Planes out;
        ASSERT_EQ(cbtest::decodeBlock(f.desc, 0, 0, t, out), HV_STATUS_SUCCESS);
        if (i == whole.length) break;
        // Corrupt byte i, and flip the raw flag.
        std::vector<uint8_t> bad = original;
        // XOR with a nonzero constant changes the byte whatever its value was, so each step really
        // decodes different data.
        bad[i] ^= 0xA5;
        BlockPackets c = f.packets.truncatedAfter(31);
        // Changing the data pointer and flags of this set leaves the fixture's packets alone, so
        // the next value of i starts from good packets again.
        c.at(b, p).data = bad.data();
        c.at(b, p).flags ^= HV_OX3_PACKET_RAW;
        ASSERT_EQ(cbtest::decodeBlock(f.desc, 0, 0, c, out), HV_STATUS_SUCCESS);
      }
    }
  }
}

// Only the status is checked: whatever the slots hold, including slot 0 and the gaps left by
// skipping about a third of them, decoding reports success.
TEST(CodeBlockDecoder, RandomPacketsNeverFault) {
  std::mt19937 rng(5);
  const auto desc = cbtest::makeDesc(64, 64, 0, 2, 64);
  for (int round = 0; round < 60; ++round) {
    BlockPackets packets(2);
    // Owns the bytes the packets point at until the decode of this round; two bands of 32 slots
    // need at most 64 entries.
    std::vector<std::vector<uint8_t>> store;
    store.reserve(64);
    for (uint16_t b = 0; b < 2; ++b) {
      for (uint32_t p = 0; p < 32; ++p) {
        if (rng() % 3 == 0) continue;
        store.emplace_back(rng() % 700);
        // About a quarter of the bytes are forced to 0xFF, because an MQ decoder treats the byte
        // after 0xFF specially and purely random bytes would seldom reach that path.
        for (auto& byte : store.back()) byte = static_cast<uint8_t>(rng() % 4 ? rng() : 0xFF);
        HVOX3Packet& pk = packets.at(b, p);
        pk.data = store.back().empty() ? nullptr : store.back().data();
        pk.length = static_cast<uint32_t>(store.back().size());
        pk.flags = HV_OX3_PACKET_LOADED | ((rng() & 1) ? HV_OX3_PACKET_RAW : 0);
      }
    }
    Planes out;
    ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, packets, out), HV_STATUS_SUCCESS);
  }
}

// lowByte is the low byte of a coefficient's state word, which records its significant neighbours,
// and context is the entry expected for it, from 0 to 8.
struct TableCase {
  uint8_t code;
  uint32_t lowByte;
  uint8_t context;
};

// The same neighbours weigh differently by orientation. For code 0, right plus above (0x50) gives
// 7 and above alone gives 3; code 2 swaps the two axes, so above alone gives 5. For codes 4 and 8
// the diagonals lead: three of them (0x07) already give the top context 8.
TEST(CodeBlockContexts, ZeroCodingTables) {
  // Neighbour bits: 0x10 right, 0x20 left, 0x40 above, 0x80 below, 0x01-0x08
  // the diagonals.
  const TableCase cases[] = {
      {0, 0x00, 0}, {0, 0x01, 1}, {0, 0x03, 2}, {0, 0x40, 3}, {0, 0xC0, 4},
      {0, 0x10, 5}, {0, 0x11, 6}, {0, 0x50, 7}, {0, 0x30, 8}, {3, 0x30, 8},  // code 3: orientation 2
      {2, 0xC0, 8}, {2, 0x30, 4}, {2, 0x40, 5}, {2, 0x10, 3},              // across and down exchanged
      {4, 0x00, 0}, {4, 0x10, 1}, {4, 0x30, 2}, {4, 0x01, 3}, {4, 0x41, 4},
      {4, 0x31, 5}, {4, 0x03, 6}, {4, 0x13, 7}, {4, 0x07, 8}, {8, 0x0F, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zeroCodingTableFor(c.code)[c.lowByte], c.context)
        << "code " << int(c.code) << " byte " << c.lowByte;
  }
}

// Neighbours on one axis add up by sign and opposite signs cancel. In 0x4C above is non-negative
// and below negative, so the context is 9, as with no neighbour. In 0x46 left is negative and
// above non-negative, which gives context 11 with the flip set.
TEST(CodeBlockContexts, SignTable) {
  // Index bits (of word >> 4): 0x01 right, 0x02 left, 0x04 above, 0x08 below
  // significant; 0x10, 0x20, 0x40, 0x80 the same ones non-negative.
  struct SignCase {
    uint32_t index;
    uint8_t context, flip;
  };
  const SignCase cases[] = {
      {0x00, 9, 0},  {0x11, 12, 0}, {0x02, 12, 1}, {0x4C, 9, 0},  {0x04, 10, 1}, {0x44, 10, 0},
      {0x55, 13, 0}, {0x05, 13, 1}, {0x19, 11, 0}, {0x46, 11, 1}, {0x33, 12, 0}, {0x13, 9, 0},
  };
  for (const auto& c : cases) {
    const uint8_t v = signContextTable()[c.index];
    // An entry packs two things: the low five bits are the context, and bit 7 says that the
    // decoded sign decision has to be inverted.
    EXPECT_EQ(v & 0x1F, c.context) << c.index;
    EXPECT_EQ(v >> 7, c.flip) << c.index;
  }
}

// The block decoding rules written out plainly over the bit-serial MQ
// decoder, one band, one decision per call: the oracle of the decoder's
// register form and its shortcuts, on valid and on garbage bytes.
std::vector<int32_t> referenceDecode(const HVOX3BlockExtent& e, const HVOX3Packet* band) {
  // The state array has a border of two words on each side, so marking the neighbours of an edge
  // coefficient stays inside the array without any bounds test.
  const uint32_t w = e.width, h = e.height, s = w + 4;
  std::vector<uint32_t> state(size_t{s} * (h + 4), 0), coef(size_t{w} * h, 0);
  uint32_t first = 1;
  while (first < 32 && !band[first].isLoaded()) ++first;
  // A band without passes or with an empty extent is all zeros, but still of the block's full
  // size, as the decoder's output is.
  if (first == 32 || e.isEmpty()) return std::vector<int32_t>(coef.begin(), coef.end());
  // Planes are taken only while the slots are loaded without a break; the first gap ends the band
  // even if later slots are loaded.
  uint32_t last = first;
  while (last + 1 < 32 && band[last + 1].isLoaded()) ++last;
  const uint8_t* zc = zeroCodingTableFor(e.subbandCode);
  HVMQBitSerialDecoder mq;
  for (uint32_t p = first; p <= last; ++p) {
    const HVOX3Packet& pk = band[p];
    // Plane 1 is bit 30, the top magnitude bit, and plane 31 is bit 0.
    const uint32_t mask = 1u << (31 - p);
    const bool raw = pk.isRaw();
    uint32_t bitPos = 0;
    // Raw decisions are single bits, highest first: decision 10 is bit 5 of byte 1. Past the end
    // of the packet the bits read as 0, so a short pass still runs to its end.
    auto rawDecision = [&]() -> uint32_t {
      const uint32_t byte = bitPos / 8 < pk.length ? pk.data[bitPos / 8] : 0;
      const uint32_t d = (byte >> (7 - bitPos % 8)) & 1;
      ++bitPos;
      return d;
    };
    if (!raw) mq.start(pk.data, pk.length);
    // One scan in row order covers the pass. A coefficient is visited once per plane, so one that
    // becomes significant here is first refined in the next plane. Only the extent is scanned; the
    // rest of the block stays 0.
    for (uint32_t y = e.y0; y <= e.y1; ++y) {
      for (uint32_t x = e.x0; x <= e.x1; ++x) {
        uint32_t* sp = &state[(y + 2) * s + x + 2];
        uint32_t& c = coef[y * w + x];
        const uint32_t word = *sp;
        if (word & HV_CB_SIGNIFICANT) {
          // The first refinement uses context 14 without significant neighbours and 15 with some;
          // later ones use 16 whatever the neighbours are. The refined flag is set after raw
          // passes too, so an MQ pass that follows one uses 16.
          const uint32_t cx = (word & HV_CB_REFINED) ? 16 : ((word & 0xFF) ? 15 : 14);
          if (raw ? rawDecision() : mq.decode(cx)) c |= mask;
          *sp |= HV_CB_REFINED;
          continue;
        }
        if (!(raw ? rawDecision() : mq.decode(zc[word & 0xFF]))) continue;
        const uint8_t sc = signContextTable()[(word >> 4) & 0xFF];
        // The table's flip applies to raw signs as well, so a raw sign bit alone does not give the
        // sign: it depends on the neighbours decoded before it.
        const uint32_t neg = (raw ? rawDecision() : mq.decode(sc & 0x1F)) ^ (sc >> 7);
        // The sign goes to bit 31 and the magnitude bits gather below it, which keeps refinements
        // from disturbing the sign.
        c |= mask | (neg << 31);
        *sp |= HV_CB_SIGNIFICANT;
        // Each neighbour is told where this coefficient lies as seen from it: the word on the left
        // gets the right-hand bit 0x10. The matching bit four places higher is set only for a
        // non-negative value. Later coefficients of this same pass already see these marks.
        sp[-1] |= 0x10 | (neg ? 0 : 0x100);
        sp[1] |= 0x20 | (neg ? 0 : 0x200);
        // The cast is needed because s is unsigned and its negation would wrap to a huge index.
        sp[-int(s)] |= 0x80 | (neg ? 0 : 0x800);
        sp[s] |= 0x40 | (neg ? 0 : 0x400);
        // A raw pass marks only the four direct neighbours. The diagonals it leaves out are not
        // made up for later, so the contexts of a following MQ pass depend on the mode in which a
        // coefficient became significant.
        if (!raw) {
          sp[-int(s) - 1] |= 0x01;
          sp[-int(s) + 1] |= 0x02;
          sp[s - 1] |= 0x04;
          sp[s + 1] |= 0x08;
        }
      }
    }
  }
  std::vector<int32_t> out(coef.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = coef[y * w + x];
      uint32_t m = v & 0x7FFFFFFF;
      // The bits below the last plane are unknown, so a nonzero magnitude moves to the middle of
      // its range: after plane 28 it gains 4 at odd positions and 3 at even ones. After plane 31
      // nothing is missing, and the shift count 30 - last would be out of range.
      if (m != 0 && last < 31) m += ((y * w + x) % 2) ? 1u << (30 - last) : (1u << (30 - last)) - 1;
      out[y * w + x] = (v >> 31) ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
    }
  }
  return out;
}

// Rounds divisible by 3 crop the image and odd rounds replace the packets, so any six rounds in a
// row cover cropped and whole blocks with both valid and garbage bytes.
TEST(CodeBlockDecoder, MatchesThePlainReferenceOnValidAndGarbageBytes) {
  std::mt19937 rng(6);
  for (int round = 0; round < 40; ++round) {
    const uint32_t w = 1 + rng() % 64, h = 1 + rng() % 64;
    const uint8_t levels = 2;
    // The image is four times the drawn size, so after two levels the coarsest subbands are w by
    // h, while the finer ones can be larger than one 64-sample block.
    auto desc = cbtest::makeDesc(w * 4, h * 4, levels, 1, 64);
    const uint8_t code = static_cast<uint8_t>(rng() % desc.subbandCount);
    // The left edge is at most 2w - 1 and the right edge at least 2w, so the region itself is
    // never empty. A block 0 lying outside it decodes to zeros in both decoders.
    if (round % 3 == 0) {
      desc.validRegion = HVRect(static_cast<int32_t>(rng() % (w * 2)), 0,
                                static_cast<int32_t>(w * 4 - 1 - rng() % (w * 2)),
                                static_cast<int32_t>(h * 4 - 1));
    }
    const HVOX3BlockGeometry g(desc, code, 0);
    const HVOX3BlockExtent e = clipBlockToRegion(g);
    BlockPackets packets(1);
    // Sized for all 32 slots up front and kept next to the packets, so that the bytes live until
    // both decoders have read them.
    std::vector<std::vector<uint8_t>> garbage(32);
    Planes in = {cbtest::randomCoefficients(rng, size_t{g.blockWidth} * g.blockHeight,
                                            0.05 + 0.9 * (rng() % 10) / 10.0, 1u << (rng() % 31))};
    ASSERT_EQ(cbtest::encodeBlock(desc, code, 0, in, packets), HV_STATUS_SUCCESS);
    if (round % 2 == 1) {
      // Garbage in every loaded slot.
      for (uint32_t p = 1; p < 32; ++p) {
        // Empty slots stay empty, so the garbage covers the same run of planes that the encoder
        // had filled.
        if (!packets.at(0, p).isLoaded()) continue;
        garbage[p].resize(rng() % 200);
        for (auto& b : garbage[p]) b = static_cast<uint8_t>(rng() % 3 ? rng() : 0xFF);
        HVOX3Packet& pk = packets.at(0, p);
        pk.clear();
        pk.data = garbage[p].empty() ? nullptr : garbage[p].data();
        pk.length = static_cast<uint32_t>(garbage[p].size());
        pk.flags = static_cast<uint8_t>(HV_OX3_PACKET_LOADED | (rng() % 4 ? 0 : HV_OX3_PACKET_RAW));
      }
    }
    Planes out;
    ASSERT_EQ(cbtest::decodeBlock(desc, code, 0, packets, out), HV_STATUS_SUCCESS);
    ASSERT_EQ(out[0], referenceDecode(e, &packets.at(0, 0))) << "round " << round;
  }
}

// One block shape and coefficient mix to compare on; the block is as large as the image, so one
// block covers it.
struct ReferenceRunCase {
  uint32_t side;       // block size and image side
  double density;
  uint32_t maxMagnitude;
  uint32_t garbageLength;  // 0: the encoder's packets; else garbage up to this many bytes
};

// Sparse and wide blocks: long runs of empty neighbourhoods, rows longer than
// the decoder's end-sequence padding serves without a rewind, and packets
// far shorter or longer than what their pass reads.
TEST(CodeBlockDecoder, MatchesThePlainReferenceOnSparseAndWideBlocks) {
  const ReferenceRunCase cases[] = {
      {256, 0.001, 255, 0}, {256, 0.02, 65535, 0}, {256, 0.3, 1u << 24, 0},
      {128, 0.005, 255, 0}, {256, 0.01, 255, 3},   {256, 0.2, 4095, 40},
      {128, 0.0, 1, 5000},  {7, 0.5, 255, 3000},   {256, 1.0, 255, 1},
  };
  std::mt19937 rng(161);
  for (const ReferenceRunCase& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const auto desc = cbtest::makeDesc(c.side, c.side, 0, 1, static_cast<uint16_t>(c.side));
      const HVOX3BlockGeometry g(desc, 0, 0);
      const HVOX3BlockExtent e = clipBlockToRegion(g);
      Planes in = {cbtest::randomCoefficients(rng, size_t{c.side} * c.side, c.density,
                                              c.maxMagnitude)};
      // With density 0.0 this one value is all the block holds. At no more than 255 it needs just
      // the last eight planes, so nearly every neighbourhood is empty.
      in[0][rng() % in[0].size()] = 1 + static_cast<int32_t>(rng() % 255);  // never all zero
      BlockPackets packets(1);
      ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets), HV_STATUS_SUCCESS);
      std::vector<std::vector<uint8_t>> garbage(32);
      if (c.garbageLength != 0) {
        for (uint32_t p = 1; p < 32; ++p) {
          HVOX3Packet& pk = packets.at(0, p);
          // Loaded slots, and now and then an empty one, get garbage.
          if (!pk.isLoaded() && rng() % 2 == 0) continue;
          // With a limit of 3 bytes a pass over 65536 coefficients runs almost wholly past its
          // data. With 3000 bytes on a 7 by 7 block most of the data goes unread: a raw pass takes
          // at most two bits for each of the 49 coefficients, 13 bytes in all.
          garbage[p].resize(rng() % (c.garbageLength + 1));
          for (auto& b : garbage[p]) b = static_cast<uint8_t>(rng() % 4 ? rng() : 0xFF);
          pk.clear();
          pk.data = garbage[p].empty() ? nullptr : garbage[p].data();
          pk.length = static_cast<uint32_t>(garbage[p].size());
          pk.flags =
              static_cast<uint8_t>(HV_OX3_PACKET_LOADED | (rng() % 3 ? 0 : HV_OX3_PACKET_RAW));
        }
      }
      Planes out;
      ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, packets, out), HV_STATUS_SUCCESS);
      ASSERT_EQ(out[0], referenceDecode(e, &packets.at(0, 0)))
          << c.side << " " << c.density << " garbage " << c.garbageLength << " round " << round;
      // Encoder packets reach down to plane 31 and the whole image is valid, so the round trip has
      // to be exact and not merely agree with the reference.
      if (c.garbageLength == 0) {
        EXPECT_EQ(out[0], in[0]);
      }
    }
  }
}

// The subbands of a photograph-like picture (every orientation, edge blocks,
// a valid region that cuts blocks), each block's passes as coded, read in
// the other mode (MQ bytes as raw decisions and the other way round, so that
// raw and MQ passes follow each other in any order), and cut short: the
// decoder's pass loops (one per zero-coding table, a band's first MQ pass
// without refinements and the later ones with them, raw passes without
// branches on their decisions, the later refinements' context in a register)
// decide as the plain reference on each.
TEST(CodeBlockDecoder, MatchesThePlainReferenceOnPhotographLikeBlocksInEitherMode) {
  constexpr uint32_t kWidth = 150, kHeight = 98;
  constexpr uint8_t kLevels = 3;
  const Planes picture = cbtest::photographLike(kWidth, kHeight, 1);
  const auto pictures = cbtest::constPointers(picture);
  HVSubbandPlanes coefficients;
  ASSERT_EQ(forwardWavelet53(pictures.data(), kWidth, kWidth, kHeight, kLevels, 1, coefficients),
            HV_STATUS_SUCCESS);
  std::mt19937 rng(1219);
  for (const bool cut : {false, true}) {
    HVOX3ImageDesc desc = cbtest::makeDesc(kWidth, kHeight, kLevels, 1, 32);
    // The edges, 13 to 132 across and 7 to 93 down, do not fall on block borders, so the extents
    // begin and end inside blocks.
    if (cut) desc.validRegion = HVRect(13, 7, kWidth - 18, kHeight - 5);
    for (uint8_t code = 0; code < desc.subbandCount; ++code) {
      const uint32_t stride = desc.subbandWidth(code);
      for (uint32_t index = 0; index < desc.blockCount(code); ++index) {
        SCOPED_TRACE(::testing::Message() << "cut " << cut << " subband " << int{code}
                                          << " block " << index);
        const HVRect r = desc.blockRect(code, index);
        const HVOX3BlockGeometry g(desc, code, index);
        Planes block(1);
        // Copies the block out of the subband row by row, because the plane's rows are as long as
        // the subband while the encoder is given rows of the block width.
        for (uint32_t y = 0; y < g.blockHeight; ++y) {
          const int32_t* row = coefficients.plane(code, 0) + size_t(r.y0 + y) * stride + r.x0;
          block[0].insert(block[0].end(), row, row + g.blockWidth);
        }
        BlockPackets coded(1);
        // Blocks cut by the valid region are coded whole: their packets are
        // outside bytes to the cut extent.
        ASSERT_EQ(cbtest::encodeBlock(cbtest::makeDesc(kWidth, kHeight, kLevels, 1, 32), code,
                                      index, block, coded),
                  HV_STATUS_SUCCESS);
        const HVOX3BlockExtent e = clipBlockToRegion(g);
        // Variant 0 is the packets as coded, variant 1 switches every pass to the other mode, and
        // variant 2 does that and also cuts each pass to a random length from 0 to its full
        // length.
        for (int variant = 0; variant < 3; ++variant) {
          BlockPackets packets = coded.truncatedAfter(31);
          for (uint32_t p = 1; p < 32; ++p) {
            HVOX3Packet& pk = packets.at(0, p);
            if (!pk.isLoaded()) continue;
            if (variant >= 1) pk.flags = static_cast<uint8_t>(pk.flags ^ HV_OX3_PACKET_RAW);
            if (variant == 2) pk.length = static_cast<uint32_t>(rng() % (pk.length + 1));
          }
          Planes out;
          ASSERT_EQ(cbtest::decodeBlock(desc, code, index, packets, out), HV_STATUS_SUCCESS);
          ASSERT_EQ(out[0], referenceDecode(e, &packets.at(0, 0))) << "variant " << variant;
          // Only untouched packets of an uncut block carry the original values; elsewhere
          // agreement with the reference is all that can be asked.
          if (variant == 0 && !cut) {
            EXPECT_EQ(out[0], block[0]);
          }
        }
      }
    }
  }
}

// Dense blocks decoded plane after plane: refinements in long rows, first
// and later ones side by side, and significance next to them, in MQ and raw
// passes and on garbage in both.
TEST(CodeBlockDecoder, MatchesThePlainReferenceOnDenseBlocks) {
  std::mt19937 rng(2612);
  for (int round = 0; round < 24; ++round) {
    const uint32_t side = 1 + rng() % 64;
    const auto desc = cbtest::makeDesc(side * 4, side * 4, 2, 1, 64);
    const uint8_t code = static_cast<uint8_t>(round % desc.subbandCount);
    const HVOX3BlockGeometry g(desc, code, 0);
    Planes in = {cbtest::randomCoefficients(rng, size_t{g.blockWidth} * g.blockHeight,
                                            0.85 + 0.15 * (rng() % 2), 1u << (8 + rng() % 20))};
    BlockPackets packets(1);
    ASSERT_EQ(cbtest::encodeBlock(desc, code, 0, in, packets, -1, 0, 0, round % 4 == 1),
              HV_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> garbage(32);
    if (round % 3 == 2) {
      for (uint32_t p = 1; p < 32; ++p) {
        HVOX3Packet& pk = packets.at(0, p);
        // About half of the loaded slots keep their coded bytes, so good and garbage passes follow
        // each other within one band and start from each other's state.
        if (!pk.isLoaded() || rng() % 2 == 0) continue;
        garbage[p].resize(rng() % 600);
        for (auto& b : garbage[p]) b = static_cast<uint8_t>(rng() % 5 ? rng() : 0xFF);
        pk.clear();
        pk.data = garbage[p].empty() ? nullptr : garbage[p].data();
        pk.length = static_cast<uint32_t>(garbage[p].size());
        pk.flags = static_cast<uint8_t>(HV_OX3_PACKET_LOADED | (rng() % 2 ? 0 : HV_OX3_PACKET_RAW));
      }
    }
    Planes out;
    ASSERT_EQ(cbtest::decodeBlock(desc, code, 0, packets, out), HV_STATUS_SUCCESS);
    ASSERT_EQ(out[0], referenceDecode(clipBlockToRegion(g), &packets.at(0, 0)))
        << "round " << round;
    if (round % 3 != 2) {
      EXPECT_EQ(out[0], in[0]) << "round " << round;
    }
  }
}

// ---- one decoder pointed at block after block ----------------------------------

// What a block of a run hands the decoder.
enum class PacketKind { kValid, kGarbage, kTruncated, kCorrupted, kNoPlanes, kWideStride, kNone };

// All that can be observed of one decode, gathered so that a reused and a fresh decoder can be
// compared field by field.
struct DecodeOutcome {
  HVStatus status = HV_STATUS_SUCCESS;
  std::vector<int32_t> values;  // every plane, stride and all
  std::vector<uint8_t> first, last;
  HVOX3BlockExtent extent;
  uint16_t bands = 0;
};

// Decodes `packets` with `reused` reset for the block, or with a fresh
// decoder when it is null, into planes filled with a pattern beforehand.
DecodeOutcome decodeWith(HVOX3CodeBlockDecoder* reused, const HVOX3BlockGeometry& g,
                         const BlockPackets& packets, PacketKind kind) {
  // The reused and the fresh decoder go through the same steps here; the only difference is
  // whether the object is reset or newly built.
  DecodeOutcome r;
  const uint32_t stride = kind == PacketKind::kWideStride ? g.blockWidth + 5u : g.blockWidth;
  const size_t words = size_t{stride} * g.blockHeight;
  // Words that a decoder does not write keep the pattern, so comparing values also shows that both
  // leave the same words alone, such as the five extra ones per row of a wide stride.
  r.values.assign(words * g.bandCount, 0x5A5A5A5A);
  std::vector<int32_t*> planes;
  for (uint16_t b = 0; b < g.bandCount; ++b) planes.push_back(r.values.data() + words * b);
  // Only the last band loses its plane; the others remain usable. The test for empty is needed
  // because back() on an empty vector is undefined.
  if (kind == PacketKind::kNoPlanes && !planes.empty()) planes.back() = nullptr;
  std::unique_ptr<HVOX3CodeBlockDecoder> fresh;
  HVOX3CodeBlockDecoder* decoder = reused;
  if (reused == nullptr) {
    fresh = std::make_unique<HVOX3CodeBlockDecoder>(g);
    decoder = fresh.get();
  } else {
    reused->reset(g);
  }
  // Before decoding, no band has passes.
  for (uint16_t b = 0; b < g.bandCount + 2; ++b) {
    EXPECT_GT(decoder->firstPlane(b), decoder->lastPlane(b));
  }
  r.status = decoder->decodeBands(kind == PacketKind::kNone ? nullptr : packets.packets.data(),
                                  planes.data(), stride);
  for (uint16_t b = 0; b < g.bandCount + 2; ++b) {
    r.first.push_back(decoder->firstPlane(b));
    r.last.push_back(decoder->lastPlane(b));
  }
  r.extent = decoder->extent();
  r.bands = decoder->bandCount();
  return r;
}

// Whatever a decode leaves behind, after garbage, a refused call or a block of another size, must
// not show in the next block. The fresh decoder gives the expected outcome for each set of
// packets.
TEST(CodeBlockDecoder, AReusedDecoderDecodesEveryBlockAsAFreshOne) {
  const cbtest::BlockSequence seq = cbtest::blockSequence();
  const PacketKind kinds[] = {PacketKind::kValid,     PacketKind::kGarbage,
                              PacketKind::kValid,     PacketKind::kTruncated,
                              PacketKind::kGarbage,   PacketKind::kCorrupted,
                              PacketKind::kNoPlanes,  PacketKind::kWideStride,
                              PacketKind::kGarbage,   PacketKind::kNone};
  std::mt19937 rng(22);
  // Lives across all rounds on purpose; making it inside the loop would leave nothing to test.
  HVOX3CodeBlockDecoder reused;
  size_t withPasses = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < seq.blocks.size(); ++i) {
      // The shift by four per round gives a block a different place in the list each time: block 1
      // gets garbage, then corrupted packets, then no packets at all.
      const PacketKind kind = kinds[(i + round * 4) % std::size(kinds)];
      SCOPED_TRACE(testing::Message() << "round " << round << " block " << i << " kind "
                                      << static_cast<int>(kind));
      const cbtest::SequenceBlock& sb = seq.blocks[i];
      const HVOX3BlockGeometry g = seq.geometry(sb);
      // Odd blocks stay at or below 500 and so start no earlier than plane 23, while even ones may
      // start at plane 1; a first plane kept from the previous block would stand out.
      const Planes planes = cbtest::randomBlockPlanes(rng, g, 0.7, i % 2 ? 500 : 0x7FFFFFFF);
      BlockPackets valid(g.bandCount);
      ASSERT_EQ(cbtest::encodeBlock(seq.descs[sb.desc], sb.code, sb.index, planes, valid),
                HV_STATUS_SUCCESS);
      // Garbage: random bytes, raw flags and gaps in every slot, slot 0 too.
      BlockPackets packets(g.bandCount);
      std::vector<std::vector<uint8_t>> store;
      store.reserve(size_t{g.bandCount} * 32);
      for (uint16_t b = 0; b < g.bandCount; ++b) {
        for (uint32_t p = 0; p < 32; ++p) {
          HVOX3Packet& pk = packets.at(b, p);
          if (kind == PacketKind::kGarbage) {
            if (rng() % 5 == 0) continue;
            store.emplace_back(rng() % 300);
            for (auto& byte : store.back()) byte = static_cast<uint8_t>(rng() % 4 ? rng() : 0xFF);
            pk.data = store.back().empty() ? nullptr : store.back().data();
            pk.length = static_cast<uint32_t>(store.back().size());
            pk.flags = HV_OX3_PACKET_LOADED | ((rng() & 1) ? HV_OX3_PACKET_RAW : 0);
            continue;
          }
          const HVOX3Packet& from = valid.at(b, p);
          // The cut comes one plane later for each band, so the bands end at different last
          // planes. Where the values are small, the early bands keep no plane at all.
          if (kind == PacketKind::kTruncated && p > 6u + b) continue;
          if (kind != PacketKind::kCorrupted || !from.isLoaded() || from.length == 0) {
            pk.shallowCopyFrom(from);
            continue;
          }
          store.emplace_back(from.data, from.data + from.length);
          store.back()[rng() % from.length] ^= 0x5C;
          pk.shallowCopyFrom(from);
          // The pointer is changed after the copy, which would otherwise overwrite it; the length
          // and flags of the coded packet stay as they were.
          pk.data = store.back().data();
        }
      }
      const DecodeOutcome fresh = decodeWith(nullptr, g, packets, kind);
      const DecodeOutcome again = decodeWith(&reused, g, packets, kind);
      EXPECT_EQ(again.status, fresh.status);
      EXPECT_EQ(again.values, fresh.values);
      EXPECT_EQ(again.first, fresh.first);
      EXPECT_EQ(again.last, fresh.last);
      EXPECT_EQ(again.bands, fresh.bands);
      EXPECT_EQ(again.extent.width, fresh.extent.width);
      EXPECT_EQ(again.extent.rectArea(), fresh.extent.rectArea());
      // Reading entry 0 works even for a block without bands, since decodeWith records two bands
      // beyond the count.
      if (fresh.first[0] <= fresh.last[0]) ++withPasses;
      // Valid packets give back the coefficients of the valid rectangle.
      if (kind == PacketKind::kValid) {
        const HVOX3BlockExtent& e = fresh.extent;
        const size_t words = size_t{g.blockWidth} * g.blockHeight;
        for (uint16_t b = 0; b < g.bandCount; ++b) {
          // The bounds are inclusive, and an empty extent of 1 to 0 makes the loops run zero
          // times. Coefficients outside the extent are not compared with the input, as they are
          // not decoded.
          for (uint32_t y = e.y0; y <= e.y1; ++y) {
            for (uint32_t x = e.x0; x <= e.x1; ++x) {
              const size_t at = size_t{y} * g.blockWidth + x;
              ASSERT_EQ(again.values[words * b + at], planes[b][at]);
            }
          }
        }
      }
    }
  }
  // Guards against a comparison that passes on empty results: of the three decodes per block, at
  // least a third overall must have found passes in band 0.
  EXPECT_GE(withPasses, seq.blocks.size());
}

// Before any reset the decoder stands for a block of no bands and no size. A null packet array and
// a stride of 0 are then accepted, and the plane it is handed stays untouched.
TEST(CodeBlockDecoder, AFreshlyMadeEmptyDecoderDecodesNothing) {
  HVOX3CodeBlockDecoder decoder;
  EXPECT_EQ(decoder.bandCount(), 0);
  EXPECT_TRUE(decoder.extent().isEmpty());
  int32_t value = 7;
  int32_t* planes[] = {&value};
  EXPECT_EQ(decoder.decodeBands(nullptr, planes, 0), HV_STATUS_SUCCESS);
  EXPECT_EQ(value, 7);
  // First 31 with last 0 is how a band without passes is reported, so a loop from first to last
  // does nothing.
  EXPECT_EQ(decoder.firstPlane(0), 31);
  EXPECT_EQ(decoder.lastPlane(0), 0);
}

}  // namespace
}  // namespace Halvern
