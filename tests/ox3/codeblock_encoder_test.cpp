/*
 * Encodes blocks of coefficients and judges the packets by decoding them back, by closed-form
 * values, or by comparing them with packets of a second encode. A packet is addressed by band and
 * plane, and plane p carries bit 31 - p of the magnitudes, so a band's passes start at its largest
 * magnitude's leading zero count and end at plane 31. Most tests go through the helpers in cbtest.
 * Others hold an HVOX3CodeBlockEncoder themselves, to read its plane ranges, pass pointer tables
 * or reset it from block to block. Each random test seeds its own generator, so a failing block
 * comes up again on the next run.
 */
#include "ox3/codeblock_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "ox3/codeblock_decoder.h"
#include "tests/ox3/codeblock_testutil.h"

namespace Halvern {
namespace {

using cbtest::BlockPackets;
using cbtest::Planes;

// The image has no wavelet levels and blocks of 64, so width x height is also the size of the only
// block, block 0 of subband 0.
struct RoundTripCase {
  uint32_t width, height;
  uint16_t bands;
  double density;
  uint32_t maxMagnitude;
};

// Extremes of shape and range: one sample, one row, one column, a full block. A magnitude of 1
// uses plane 31 alone, while 0x7FFFFFFF has its top bit at plane 1 and so needs 31 passes.
const RoundTripCase kRoundTrips[] = {
    {1, 1, 1, 1.0, 1},
    {1, 1, 1, 1.0, 0x7FFFFFFF},
    {1, 64, 1, 0.5, 255},
    {64, 1, 2, 0.5, 65535},
    {3, 5, 1, 1.0, 7},
    {64, 64, 1, 0.02, 255},
    {64, 64, 3, 1.0, 511},
    {64, 64, 1, 1.0, 0x7FFFFFFF},
    {33, 17, 2, 0.3, 1u << 20},
    {16, 16, 4, 0.1, 0x7FFFFFFF},
    {2, 2, 1, 1.0, 1},
};

// Encoding every plane then decoding gives back every coefficient.
TEST(CodeBlockEncoder, LosslessRoundTrips) {
  std::mt19937 rng(1);
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bands " << c.bands
                                    << " density " << c.density << " max " << c.maxMagnitude);
    const auto desc = cbtest::makeDesc(c.width, c.height, 0, c.bands, 64);
    for (int round = 0; round < 6; ++round) {
      Planes in;
      for (uint16_t b = 0; b < c.bands; ++b) {
        // Scales the density by band so that the bands of one block differ: 0.1 over four bands
        // gives 0.025, 0.05, 0.075 and 0.1. State carried from one band into the next would then
        // show as a mismatch.
        in.push_back(cbtest::randomCoefficients(rng, size_t{c.width} * c.height,
                                                c.density * (b + 1) / c.bands, c.maxMagnitude));
      }
      BlockPackets packets(c.bands);
      ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets), HV_STATUS_SUCCESS);
      Planes out;
      ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, packets, out), HV_STATUS_SUCCESS);
      ASSERT_EQ(out, in);
    }
  }
}

TEST(CodeBlockEncoder, LosslessAtEdgeBlocksOfSeveralSubbands) {
  // A 100 x 70 image with two levels and blocks of 16: every block of every
  // subband, edge blocks included.
  std::mt19937 rng(2);
  const auto desc = cbtest::makeDesc(100, 70, 2, 2, 16);
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    for (uint32_t index = 0; index < desc.blockCount(code); ++index) {
      // The geometry supplies the real size of an edge block, which can be less than 16 either
      // way, since the subband sizes such as 50 x 35 are not multiples of 16. The planes hold just
      // that many samples, in rows of blockWidth.
      HVOX3BlockGeometry g(desc, code, index);
      Planes in;
      for (int b = 0; b < 2; ++b) {
        in.push_back(cbtest::randomCoefficients(rng, size_t{g.blockWidth} * g.blockHeight, 0.7,
                                                4095));
      }
      BlockPackets packets(2);
      ASSERT_EQ(cbtest::encodeBlock(desc, code, index, in, packets), HV_STATUS_SUCCESS);
      Planes out;
      ASSERT_EQ(cbtest::decodeBlock(desc, code, index, packets, out), HV_STATUS_SUCCESS);
      ASSERT_EQ(out, in) << "code " << int(code) << " block " << index;
    }
  }
}

TEST(CodeBlockEncoder, MostNegativeValueIsCodedAsItsNeighbour) {
  const auto desc = cbtest::makeDesc(2, 1, 0, 1, 64);
  Planes in = {{INT32_MIN, INT32_MAX}};
  BlockPackets packets(1);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets), HV_STATUS_SUCCESS);
  Planes out;
  ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, packets, out), HV_STATUS_SUCCESS);
  // The magnitude 2^31 would need a bit at plane 0, which is never coded, so it is held at
  // 0x7FFFFFFF. INT32_MIN therefore comes back one off, as -2147483647, while INT32_MAX is exact.
  EXPECT_EQ(out, Planes({{-INT32_MAX, INT32_MAX}}));
}

// Decoding the planes down to L gives the closed-form reconstruction for
// every L.
TEST(CodeBlockEncoder, TruncationAtEveryPlane) {
  std::mt19937 rng(3);
  const uint32_t w = 37, h = 29;
  const auto desc = cbtest::makeDesc(w, h, 0, 2, 64);
  Planes in = {cbtest::randomCoefficients(rng, w * h, 0.8, 0x7FFFFFFF),
               cbtest::randomCoefficients(rng, w * h, 0.5, 1000)};
  BlockPackets packets(2);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets), HV_STATUS_SUCCESS);
  for (uint32_t last = 0; last <= 31; ++last) {
    SCOPED_TRACE(last);
    // The cut is taken from the full set each time, so the planes tried do not build on one
    // another and `packets` stays whole.
    const BlockPackets cut = packets.truncatedAfter(last);
    Planes out;
    ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, cut, out), HV_STATUS_SUCCESS);
    for (uint16_t b = 0; b < 2; ++b) {
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const int32_t v = in[b][y * w + x];
          // Plane 0 is a case of its own: magnitudes fit in 31 bits, so no pass lies there,
          // nothing is left after the cut and every sample decodes to 0.
          ASSERT_EQ(out[b][y * w + x], last == 0 ? 0 : cbtest::truncatedValue(v, last, x, y, w))
              << "band " << b << " at " << x << "," << y << " value " << v;
        }
      }
    }
  }
}

// The decision count of each pass from the coefficients alone: every sample
// of the rectangle, plus a sign for each one whose top bit is at the plane.
uint32_t decisionsAt(const std::vector<int32_t>& v, uint32_t plane) {
  // Counts over the whole vector, so it matches a pass only when the coded rectangle is the full
  // block. For {0, 5, -1} plane 29 has 4 decisions, three samples and the sign of 5. Plane 30 has
  // 3, and plane 31 has 4 again with the sign of -1.
  uint32_t n = 0;
  for (int32_t c : v) {
    // Negating in unsigned arithmetic keeps INT32_MIN defined: 0u - 0x80000000u is 0x80000000,
    // where a signed negation would overflow.
    const uint32_t m = c < 0 ? 0u - static_cast<uint32_t>(c) : static_cast<uint32_t>(c);
    ++n;
    if (m != 0 && static_cast<uint32_t>(std::countl_zero(m)) == plane) ++n;
  }
  return n;
}

TEST(CodeBlockEncoder, ChoosesRawWhenTheCodeWordIsLonger) {
  // Noise: each band starts MQ, falls back to raw once a code word is longer
  // than its packed decisions and stays raw; the second band starts MQ again.
  std::mt19937 rng(4);
  const uint32_t w = 64, h = 64;
  const auto desc = cbtest::makeDesc(w, h, 0, 2, 64);
  Planes in(2, std::vector<int32_t>(w * h));
  for (auto& band : in) {
    // Noise in the low planes, a sparse top plane.
    for (auto& c : band) {
      // The noise spans -256 to 255, so its top bit lies no higher than plane 23.
      c = static_cast<int32_t>(rng() % 512) - 256;
      // About one sample in a hundred becomes 16384 or -16384, with its top bit at plane 17.
      // Planes 17 to 22 then hold little besides zeros and compress well, and the noise below them
      // does not, which gives both kinds of pass in one band.
      if (rng() % 100 == 0) c = (rng() & 1) ? 1 << 14 : -(1 << 14);
    }
  }
  BlockPackets packets(2);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets), HV_STATUS_SUCCESS);
  for (uint16_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    bool sawRaw = false;
    uint32_t largest = 0;
    for (int32_t c : in[b]) largest = std::max<uint32_t>(largest, c < 0 ? -c : c);
    // The first coded plane is worked out from the input rather than asked of the encoder: a
    // largest magnitude of 16384 has 17 leading zeros, so planes 0 to 16 must be empty.
    const uint32_t first = static_cast<uint32_t>(std::countl_zero(largest));
    for (uint32_t p = 0; p < first; ++p) EXPECT_FALSE(packets.at(b, p).isLoaded());
    // Checked for both bands, so a raw choice made at the end of band 0 must not carry over into
    // band 1.
    EXPECT_FALSE(packets.at(b, first).isRaw());
    for (uint32_t p = first; p <= 31; ++p) {
      const HVOX3Packet& pk = packets.at(b, p);
      ASSERT_TRUE(pk.isLoaded());
      ASSERT_TRUE(pk.hasKey());
      // Decisions pack eight to a byte, rounded up. The 4096 samples of this block with 41 signs
      // make 4137 decisions, or 518 bytes.
      const uint32_t packed = (decisionsAt(in[b], p) + 7) / 8;
      if (sawRaw) {
        ASSERT_TRUE(pk.isRaw()) << p;
      }
      if (pk.isRaw()) {
        sawRaw = true;
        EXPECT_EQ(pk.length, packed);
      } else {
        // Equal length is allowed because a tie keeps the MQ code word; only a longer one switches
        // the band to raw.
        EXPECT_LE(pk.length, packed);
      }
    }
    // Without this the checks above would also hold for an encoder that never falls back to raw.
    EXPECT_TRUE(sawRaw);
  }
  Planes out;
  ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, packets, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, in);
}

TEST(CodeBlockEncoder, ForcedRawRoundTrips) {
  std::mt19937 rng(5);
  const uint32_t w = 20, h = 13;
  const auto desc = cbtest::makeDesc(w, h, 0, 2, 64);
  Planes in = {cbtest::randomCoefficients(rng, w * h, 0.3, 100000),
               cbtest::randomCoefficients(rng, w * h, 1.0, 3)};
  BlockPackets packets(2);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, in, packets, -1, 0, 0, true), HV_STATUS_SUCCESS);
  for (uint16_t b = 0; b < 2; ++b) {
    for (uint32_t p = 1; p < 32; ++p) {
      const HVOX3Packet& pk = packets.at(b, p);
      // Planes above a band's largest magnitude have no packet. Those that are loaded must have
      // the packed length even where an MQ code word would have been shorter.
      if (!pk.isLoaded()) continue;
      EXPECT_TRUE(pk.isRaw());
      EXPECT_EQ(pk.length, (decisionsAt(in[b], p) + 7) / 8);
    }
  }
  Planes out;
  ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, packets, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, in);
}

// Compares by content, since two encodes write to different buffers. The loop runs over the
// entries of `a`, so `b` must have at least as many, which holds when both were made for the same
// number of bands.
bool samePackets(const BlockPackets& a, const BlockPackets& b) {
  for (size_t i = 0; i < a.packets.size(); ++i) {
    const HVOX3Packet& x = a.packets[i];
    const HVOX3Packet& y = b.packets[i];
    if (x.isLoaded() != y.isLoaded() || x.length != y.length || x.key != y.key ||
        x.flags != y.flags) {
      return false;
    }
    // A cleared entry keeps its length but has no bytes.
    if ((x.data == nullptr) != (y.data == nullptr)) return false;
    // After the test above both pointers are null or neither is, so checking x alone is enough
    // before the bytes are compared.
    if (x.data != nullptr && x.length != 0 && std::memcmp(x.data, y.data, x.length) != 0) {
      return false;
    }
  }
  return true;
}

TEST(CodeBlockEncoder, OnlyTheValidRectangleIsCoded) {
  // The valid region cuts the block: coefficients outside it change nothing
  // in the bytes, and decode to 0.
  std::mt19937 rng(6);
  auto desc = cbtest::makeDesc(64, 64, 0, 1, 64);
  desc.validRegion = HVRect(10, 20, 40, 63);
  desc.adjusted = true;
  const Planes inside = {cbtest::randomCoefficients(rng, 64 * 64, 0.9, 5000)};
  // Both start from the same coefficients. Outside the region `a` is then zeroed and `b` filled
  // with random values, so any read beyond the rectangle makes the packets differ.
  Planes a = inside, b = inside;
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      // The corners of the region are inclusive, leaving 31 x 44 samples. No test for y <= 63 is
      // needed, as the block has only 64 rows.
      if (x >= 10 && x <= 40 && y >= 20) continue;
      a[0][y * 64 + x] = 0;
      b[0][y * 64 + x] = static_cast<int32_t>(rng());
    }
  }
  BlockPackets pa(1), pb(1);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, a, pa), HV_STATUS_SUCCESS);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, b, pb), HV_STATUS_SUCCESS);
  EXPECT_TRUE(samePackets(pa, pb));
  Planes out;
  ASSERT_EQ(cbtest::decodeBlock(desc, 0, 0, pb, out), HV_STATUS_SUCCESS);
  // The packets of `b` must decode to `a`, because `a` is already zero wherever nothing is coded.
  EXPECT_EQ(out, a);
}

TEST(CodeBlockEncoder, LeavesTheCallersPlanesAsTheyWere) {
  // Coding the same planes twice (as walking a re-blocked image twice does)
  // gives the same packets; the planes are not turned to sign-magnitude.
  std::mt19937 rng(7);
  const auto desc = cbtest::makeDesc(40, 30, 0, 2, 64);
  const Planes in = {cbtest::randomCoefficients(rng, 1200, 0.6, 900),
                     cbtest::randomCoefficients(rng, 1200, 0.6, 900)};
  // Only this copy is handed to the encoder, so `in` remains as the untouched value to compare
  // with.
  Planes planes = in;
  BlockPackets first(2), second(2);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, planes, first), HV_STATUS_SUCCESS);
  EXPECT_EQ(planes, in);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, planes, second), HV_STATUS_SUCCESS);
  EXPECT_TRUE(samePackets(first, second));
}

TEST(CodeBlockEncoder, StrideOffsetsAndPointerTables) {
  // A block inside larger planes, coded through the per-band pointer-array
  // form of the packet table, equals the block coded on its own.
  std::mt19937 rng(8);
  const auto desc = cbtest::makeDesc(24, 18, 0, 2, 64);
  Planes block = {cbtest::randomCoefficients(rng, 24 * 18, 0.5, 70000),
                  cbtest::randomCoefficients(rng, 24 * 18, 0.5, 70000)};
  const uint32_t stride = 50, xo = 7, yo = 3;
  // The filler is nonzero so that a wrong stride or offset pulls it into the block and changes the
  // bytes. The block fits with room to spare: columns 7 to 30 of 50 and rows 3 to 20 of 30.
  Planes big(2, std::vector<int32_t>(stride * 30, 12345));
  for (int b = 0; b < 2; ++b) {
    for (uint32_t y = 0; y < 18; ++y) {
      for (uint32_t x = 0; x < 24; ++x) big[b][(y + yo) * stride + x + xo] = block[b][y * 24 + x];
    }
  }
  BlockPackets direct(2), placed(2);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, block, direct), HV_STATUS_SUCCESS);
  {
    HVOX3BlockGeometry g(desc, 0, 0);
    auto in = cbtest::constPointers(big);
    std::vector<std::vector<HVOX3Packet*>> table(2);
    std::vector<HVOX3Packet**> outer;
    for (uint16_t b = 0; b < 2; ++b) {
      for (uint32_t p = 0; p < 32; ++p) table[b].push_back(&placed.at(b, p));
      // The address is taken only after all 32 entries are in, since a later push_back could move
      // the storage and leave this pointer dangling. The entry for plane p of band b is then
      // outer[b][p].
      outer.push_back(table[b].data());
    }
    HVOX3CodeBlockEncoder encoder(g, in.data(), outer.data(), stride, xo, yo);
    HVDistortionTables tables;
    ASSERT_EQ(encoder.encode(tables, false, false), HV_STATUS_SUCCESS);
  }
  // The second encoder has been destroyed by now, so the bytes in `placed` must not depend on its
  // lifetime.
  EXPECT_TRUE(samePackets(direct, placed));
}

TEST(CodeBlockEncoder, ZeroBlocksAndSkipLeaveEntriesCleared) {
  const auto desc = cbtest::makeDesc(8, 8, 0, 2, 64);
  for (bool skip : {false, true}) {
    BlockPackets packets(2);
    // Entries loaded before are cleared by the encoder (their owned bytes
    // freed).
    for (uint32_t p : {3u, 9u}) {
      std::unique_ptr<uint8_t[]> bytes = HVOX3Packet::allocateData(4);
      std::memset(bytes.get(), 0xAB, 4);
      packets.at(1, p).adoptData(std::move(bytes), 4);
      // The key flag is set by hand so that the hasKey check below has something to find if the
      // encoder fails to clear it.
      packets.at(1, p).flags |= HV_OX3_PACKET_KEY_PRESENT;
    }
    // With skip the planes hold fives, which would be coded otherwise, so it is the flag that
    // keeps the entries empty. Without it the zeros do.
    Planes in(2, std::vector<int32_t>(64, skip ? 5 : 0));
    HVOX3BlockGeometry g(desc, 0, 0);
    auto ptrs = cbtest::constPointers(in);
    auto bands = packets.bandPointers();
    HVOX3CodeBlockEncoder encoder(g, ptrs.data(), bands.data());
    HVDistortionTables tables;
    ASSERT_EQ(encoder.encode(tables, skip, false), HV_STATUS_SUCCESS);
    for (uint16_t b = 0; b < 2; ++b) {
      // A first plane greater than the last one stands for an empty range, so a loop from first to
      // last does nothing.
      EXPECT_GT(encoder.firstPlane(b), encoder.lastPlane(b));
    }
    for (const auto& pk : packets.packets) {
      EXPECT_FALSE(pk.isLoaded());
      EXPECT_FALSE(pk.hasKey());
      EXPECT_EQ(pk.data, nullptr);
    }
  }
}

TEST(CodeBlockEncoder, PassRanges) {
  // Each band's passes run from the plane of its largest magnitude's top bit
  // down to plane 31; a zero band has none. Decoding finds the same ranges.
  const auto desc = cbtest::makeDesc(3, 1, 0, 3, 64);
  Planes in = {{0, 5, -1}, {0, 0, 0}, {1 << 30, 0, 0}};
  BlockPackets packets(3);
  HVOX3BlockGeometry g(desc, 0, 0);
  auto ptrs = cbtest::constPointers(in);
  auto bands = packets.bandPointers();
  HVOX3CodeBlockEncoder encoder(g, ptrs.data(), bands.data());
  HVDistortionTables tables;
  ASSERT_EQ(encoder.encode(tables, false, false), HV_STATUS_SUCCESS);
  // A magnitude of 5 has 29 leading zeros and 1 << 30 has one. The zero band reports 31 and 0, an
  // empty range that also makes the isLoaded condition below false for every plane.
  const uint8_t first[] = {29, 31, 1}, last[] = {31, 0, 31};
  HVOX3CodeBlockDecoder decoder(g);
  Planes out(3, std::vector<int32_t>(3));
  auto outPtrs = cbtest::pointers(out);
  // The decoder's ranges are compared only after this call, as it learns them from the packets.
  ASSERT_EQ(decoder.decode(packets.packets.data(), outPtrs.data()), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, in);
  for (uint16_t b = 0; b < 3; ++b) {
    EXPECT_EQ(encoder.firstPlane(b), first[b]) << b;
    EXPECT_EQ(encoder.lastPlane(b), last[b]) << b;
    EXPECT_EQ(decoder.firstPlane(b), first[b]) << b;
    EXPECT_EQ(decoder.lastPlane(b), last[b]) << b;
    for (uint32_t p = 0; p < 32; ++p) {
      EXPECT_EQ(packets.at(b, p).isLoaded(), p >= first[b] && p <= last[b]) << b << " " << p;
    }
  }
  // A band index past the last one is answered with the same first plane as an empty band.
  EXPECT_EQ(encoder.firstPlane(7), 31);
}

TEST(CodeBlockEncoder, EmptyRectangleCodesNothing) {
  // A block wholly outside the valid region.
  auto desc = cbtest::makeDesc(64, 40, 0, 1, 32);
  desc.validRegion = HVRect(0, 0, 20, 39);
  Planes in = {std::vector<int32_t>(32 * 32, 77)};
  BlockPackets packets(1);
  // Block 1 starts at column 32, right of the region's last column, 20. Its samples are all 77, so
  // only the region keeps them from being coded, and coding nothing still counts as success.
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 1, in, packets), HV_STATUS_SUCCESS);
  EXPECT_FALSE(packets.anyLoaded());
}

TEST(CodeBlockEncoder, DistortionTables) {
  HVDistortionTables t(7);
  EXPECT_EQ(t.k(), 7u);
  EXPECT_EQ(t.weight, 1.0f);
  // These entries agree with x^2 - (x - 1.5)^2 for x = 1 + i / 128: entry 0 gives 1 - 0.25 = 0.75,
  // and entry 127 gives 3.7265625. Each is a multiple of 1/128, so comparing floats for equality
  // is exact.
  EXPECT_EQ(t.significance()[0], 0.75f);
  EXPECT_EQ(t.significance()[127], 3.7265625f);
  // These agree with (x - 1)^2 - (x - 0.5)^2 below 1 and (x - 1)^2 - (x - 1.5)^2 from 1 on, for x
  // = i / 64. At 64 the first term is 0 and the result -0.25, so a refinement can make the
  // distortion larger.
  EXPECT_EQ(t.refinement()[0], 0.75f);
  EXPECT_EQ(t.refinement()[32], 0.25f);
  EXPECT_EQ(t.refinement()[64], -0.25f);
  // All of these are powers of 1/4, which a float holds exactly.
  const float factors[] = {1.0f,  1.0f,    0.25f,   0.25f,     0.0625f,
                           0.25f, 0.0625f, 0.0625f, 0.015625f, 0.0625f};
  for (uint8_t c = 0; c < 10; ++c) EXPECT_EQ(subbandEnergyFactor(c), factors[c]) << int(c);
}

// The block sizes are those of the subband, not of the image, and `distortion` is the expected
// value before it is turned into a key. The region takes effect only for subband 0.
struct KeyCase {
  const char* name;
  uint32_t blockWidth, blockHeight;
  HVRect region;
  std::vector<int32_t> values;
  uint8_t code;
  uint32_t plane;
  float distortion;
};

TEST(CodeBlockEncoder, Keys) {
  // Each expected value is 4^(31 - plane) times the subband weight times the summed table entries,
  // scaled by block area over coded area. For "weighted" that is 4 * 0.0625 * 0.75 = 0.1875. In
  // "negative refinement" the top bit lies at plane 10, so plane 11 refines it, at 4^20 =
  // 1099511627776.
  const KeyCase cases[] = {
      // Largest magnitude 1: one pass at plane 31, 1.0 per new significance.
      {"three ones", 4, 1, HVRect(0, 0, 3, 0), {1, 0, -1, 1}, 0, 31, 3.0f},
      // The weight of subband 4 (0.0625), and a pass at plane 30 whose new
      // significance of 2 has no bits below it: t1[0] = 0.75 at 4^1.
      {"weighted", 2, 1, HVRect(0, 0, 1, 0), {2, 0}, 4, 30, 4 * 0.0625f * 0.75f},
      // A refinement whose bit is 1 with zeros below: t2[64] = -0.25.
      {"negative refinement", 1, 1, HVRect(0, 0, 0, 0), {3 << 20}, 0, 11,
       -0.25f * 1099511627776.0f},
      // Half the block outside the region: S scaled by 2.
      {"scaled", 2, 1, HVRect(0, 0, 0, 0), {1, 1}, 0, 31, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One level so that code 4 exists; the block is the whole subband.
    const uint8_t levels = c.code == 0 ? 0 : 1;
    // Subband 4 of a one-level image is half as wide and high as the image, so the image is
    // doubled to make the subband the size the case asks for; the assertion below confirms the
    // width.
    const uint32_t scale = levels ? 2 : 1;
    auto desc = cbtest::makeDesc(c.blockWidth * scale, c.blockHeight * scale, levels, 1, 64);
    if (c.code == 0) desc.validRegion = c.region;
    ASSERT_EQ(desc.subbandWidth(c.code), c.blockWidth);
    Planes in = {c.values};
    BlockPackets packets(1);
    ASSERT_EQ(cbtest::encodeBlock(desc, c.code, 0, in, packets), HV_STATUS_SUCCESS);
    const HVOX3Packet& pk = packets.at(0, c.plane);
    ASSERT_TRUE(pk.hasKey());
    EXPECT_EQ(pk.key, distortionKey(c.distortion));
  }
  // The cases above pass both sides through distortionKey and would not notice a change in it.
  // This fixed number does: it is the upper 16 bits of the float -2^38, with sign 1, exponent
  // field 165 and an empty mantissa.
  EXPECT_EQ(distortionKey(-0.25f * 1099511627776.0f), 0xD280);
  // The only pass of a band whose largest magnitude is 1.
  const auto desc = cbtest::makeDesc(4, 1, 0, 1, 64);
  BlockPackets packets(1);
  ASSERT_EQ(cbtest::encodeBlock(desc, 0, 0, Planes{{1, 0, -1, 1}}, packets), HV_STATUS_SUCCESS);
  for (uint32_t p = 0; p < 31; ++p) EXPECT_FALSE(packets.at(0, p).isLoaded()) << p;
  EXPECT_TRUE(packets.at(0, 31).isLoaded());
}

// ---- one encoder pointed at block after block ----------------------------------

// How one block of a run is coded.
enum class EncodeMode { kPlain, kRaw, kSkip, kZeros, kNoPlanes, kPlaced, kPointerTable };

// What a caller can observe of one encode, gathered so that a fresh and a reused encoder can be
// compared.
struct EncodeOutcome {
  HVStatus status = HV_STATUS_SUCCESS;
  std::unique_ptr<BlockPackets> packets;
  std::vector<uint8_t> first, last;
  HVOX3BlockExtent extent;
  uint16_t bands = 0;
};

// Codes `planes` (row stride the block width) as `mode` asks, with `reused`
// reset for the block, or a fresh encoder when it is null.
EncodeOutcome encodeWith(HVOX3CodeBlockEncoder* reused, const HVOX3BlockGeometry& g,
                         const Planes& planes, EncodeMode mode) {
  EncodeOutcome r;
  r.packets = std::make_unique<BlockPackets>(g.bandCount);
  // An entry loaded before is cleared by either encoder.
  std::unique_ptr<uint8_t[]> old = HVOX3Packet::allocateData(3);
  std::memset(old.get(), 0xCD, 3);
  // Giving the entry owned bytes first means that a stale packet would remain visible in modes
  // that code nothing.
  r.packets->at(0, 4).adoptData(std::move(old), 3);
  // Placed blocks lie at (3, 2) of planes 7 words wider than the block.
  const uint32_t stride = mode == EncodeMode::kPlaced ? g.blockWidth + 7u : g.blockWidth;
  const uint32_t x0 = mode == EncodeMode::kPlaced ? 3 : 0;
  const uint32_t y0 = mode == EncodeMode::kPlaced ? 2 : 0;
  Planes placed(g.bandCount, std::vector<int32_t>(size_t{stride} * (g.blockHeight + y0), 0));
  for (uint16_t b = 0; b < g.bandCount; ++b) {
    // For kZeros the loop never runs and the planes keep their initial zeros. The test sits in the
    // row loop so that every mode shares the same allocation.
    for (uint32_t y = 0; y < g.blockHeight && mode != EncodeMode::kZeros; ++y) {
      for (uint32_t x = 0; x < g.blockWidth; ++x) {
        placed[b][size_t{y + y0} * stride + x + x0] = planes[b][size_t{y} * g.blockWidth + x];
      }
    }
  }
  auto in = cbtest::constPointers(placed);
  // The null case is passed on as it is; the caller asks only that both encoders respond alike.
  const int32_t* const* planePointers = mode == EncodeMode::kNoPlanes ? nullptr : in.data();
  auto bands = r.packets->bandPointers();
  std::vector<std::vector<HVOX3Packet*>> table(g.bandCount);
  std::vector<HVOX3Packet**> outer;
  for (uint16_t b = 0; b < g.bandCount; ++b) {
    for (uint32_t p = 0; p < 32; ++p) table[b].push_back(&r.packets->at(b, p));
    outer.push_back(table[b].data());
  }
  // A stride of -1 makes the encoder take the block width as the row length, which is how the
  // unplaced planes are laid out.
  const int32_t rowStride = mode == EncodeMode::kPlaced ? static_cast<int32_t>(stride) : -1;

  std::unique_ptr<HVOX3CodeBlockEncoder> fresh;
  HVOX3CodeBlockEncoder* encoder = reused;
  if (mode == EncodeMode::kPointerTable) {
    if (reused == nullptr) {
      fresh = std::make_unique<HVOX3CodeBlockEncoder>(g, planePointers, outer.data(), rowStride,
                                                      x0, y0);
    } else {
      EXPECT_EQ(reused->reset(g, planePointers, outer.data(), rowStride, x0, y0),
                HV_STATUS_SUCCESS);
    }
  } else if (reused == nullptr) {
    fresh = std::make_unique<HVOX3CodeBlockEncoder>(g, planePointers, bands.data(), rowStride, x0,
                                                    y0);
  } else {
    EXPECT_EQ(reused->reset(g, planePointers, bands.data(), rowStride, x0, y0), HV_STATUS_SUCCESS);
  }
  if (fresh != nullptr) encoder = fresh.get();
  HVDistortionTables tables(7);
  tables.weight = subbandEnergyFactor(g.subbandCode);
  // The planes and pointer tables given to the encoder are locals of this function. A reused
  // encoder must therefore be reset before it encodes again, which every call here does first.
  r.status = encoder->encode(tables, mode == EncodeMode::kSkip, mode == EncodeMode::kRaw);
  // Goes two bands past the last, so the answers for bands that do not exist are compared too. A
  // reused encoder could otherwise still report ranges from an earlier block with more bands.
  for (uint16_t b = 0; b < g.bandCount + 2; ++b) {
    r.first.push_back(encoder->firstPlane(b));
    r.last.push_back(encoder->lastPlane(b));
  }
  r.extent = encoder->extent();
  r.bands = encoder->bandCount();
  return r;
}

TEST(CodeBlockEncoder, AReusedEncoderCodesEveryBlockAsAFreshOne) {
  const cbtest::BlockSequence seq = cbtest::blockSequence();
  const EncodeMode modes[] = {EncodeMode::kPlain,    EncodeMode::kRaw,    EncodeMode::kPlain,
                              EncodeMode::kNoPlanes, EncodeMode::kPlaced, EncodeMode::kZeros,
                              EncodeMode::kSkip,     EncodeMode::kPointerTable};
  std::mt19937 rng(21);
  HVOX3CodeBlockEncoder reused;
  size_t coded = 0;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < seq.blocks.size(); ++i) {
      // The shift by 3 gives each block a different mode in the second round: block 0 is coded
      // plainly at first and then given no planes. Neighbouring blocks mix modes, so a stride, raw
      // flag or skip left over from one would upset the next.
      const EncodeMode mode = modes[(i + round * 3) % std::size(modes)];
      SCOPED_TRACE(testing::Message() << "round " << round << " block " << i << " mode "
                                      << static_cast<int>(mode));
      const HVOX3BlockGeometry g = seq.geometry(seq.blocks[i]);
      const Planes planes = cbtest::randomBlockPlanes(rng, g, i % 2 ? 0.3 : 0.9,
                                                      i % 3 ? 3000 : 0x7FFFFFFF);
      const EncodeOutcome fresh = encodeWith(nullptr, g, planes, mode);
      const EncodeOutcome again = encodeWith(&reused, g, planes, mode);
      EXPECT_EQ(again.status, fresh.status);
      EXPECT_TRUE(samePackets(*again.packets, *fresh.packets));
      EXPECT_EQ(again.first, fresh.first);
      EXPECT_EQ(again.last, fresh.last);
      EXPECT_EQ(again.bands, fresh.bands);
      EXPECT_EQ(again.extent.width, fresh.extent.width);
      EXPECT_EQ(again.extent.height, fresh.extent.height);
      EXPECT_EQ(again.extent.rectArea(), fresh.extent.rectArea());
      // Counted over both rounds, so the bound at the end asks that at least half of the encodes
      // produce a packet. It cannot be much higher, because zero and skipped blocks never do.
      if (fresh.packets->anyLoaded()) ++coded;
      // The packets decode to the coefficients inside the valid region.
      if (mode == EncodeMode::kPlain && fresh.status == HV_STATUS_SUCCESS) {
        Planes out;
        ASSERT_EQ(cbtest::decodeBlock(seq.descs[seq.blocks[i].desc], g.subbandCode, g.blockIndex,
                                      *again.packets, out),
                  HV_STATUS_SUCCESS);
        // Samples outside the extent are random in `planes` but are not coded, so only the
        // rectangle, with its inclusive bounds, can be compared.
        const HVOX3BlockExtent& e = fresh.extent;
        for (uint16_t b = 0; b < g.bandCount; ++b) {
          for (uint32_t y = e.y0; y <= e.y1; ++y) {
            for (uint32_t x = e.x0; x <= e.x1; ++x) {
              ASSERT_EQ(out[b][size_t{y} * g.blockWidth + x], planes[b][size_t{y} * g.blockWidth + x]);
            }
          }
        }
      }
    }
  }
  // The run must code most of its blocks to mean anything.
  EXPECT_GE(coded, seq.blocks.size());
}

TEST(CodeBlockEncoder, AFreshlyMadeEmptyEncoderCodesNothing) {
  HVOX3CodeBlockEncoder encoder;
  HVDistortionTables tables;
  // With no planes set a real encode is refused, while skipping reads no coefficients and so
  // succeeds on the next line.
  EXPECT_EQ(encoder.encode(tables, false, false), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(encoder.encode(tables, true, false), HV_STATUS_SUCCESS);
  EXPECT_EQ(encoder.bandCount(), 0);
  EXPECT_EQ(encoder.firstPlane(0), 31);
  EXPECT_EQ(encoder.lastPlane(0), 0);
}

}  // namespace
}  // namespace Halvern
