// The block encoder against a plain one: the coding rules written out one
// decision per call over a textbook MQ encoder (state table lookups, one
// renormalisation shift at a time), without the fast encoder's run skipping,
// gathered raw words or packed context transitions. Both must give the same
// bytes, raw flags and keys for every pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/mq_coder.h"
#include "tests/ox3/codeblock_testutil.h"
#include "tools/forward_wavelet.h"

namespace Halvern {
namespace {

using cbtest::BlockPackets;
using cbtest::Planes;

// The MQ encoder of the coding standard, one shift per renormalisation step.
class PlainMQEncoder {
 public:
  explicit PlainMQEncoder(HVMQContext* contexts) : cx_(contexts) {}

  void encode(uint32_t d, uint32_t context) {
    HVMQContext& cx = cx_[context];
    const HVMQStateEntry& s = kHVMQStates[cx.state];
    const uint32_t q = s.qe;
    a_ -= q;
    if (d == cx.mps) {
      if ((a_ & 0x8000) != 0) {
        c_ += q;
        return;
      }
      if (a_ < q) {
        a_ = q;
      } else {
        c_ += q;
      }
      cx.state = s.nextMps;
    } else {
      if (a_ < q) {
        c_ += q;
      } else {
        a_ = q;
      }
      cx.mps = static_cast<uint8_t>(cx.mps ^ s.switchMps);
      cx.state = s.nextLps;
    }
    cx.qe = kHVMQStates[cx.state].qe;
    do {
      a_ <<= 1;
      c_ <<= 1;
      if (--ct_ == 0) byteOut();
    } while ((a_ & 0x8000) == 0);
  }

  // The terminated, trimmed, never empty code word.
  std::vector<uint8_t> flush() {
    const uint8_t b0 = b_;
    const uint32_t c0 = c_;
    const uint32_t ct0 = ct_;
    const uint32_t t = c_ + a_;
    c_ |= 0xFFFF;
    if (c_ >= t) c_ -= 0x8000;
    c_ <<= ct_;
    byteOut();
    c_ <<= ct_;
    byteOut();
    if (b_ != 0xFF) put();
    while (!out_.empty()) {
      const uint8_t last = out_.back();
      const size_t n = out_.size();
      if (last == 0xFF || (last == 0x7F && n >= 2 && out_[n - 2] == 0xFF)) {
        out_.pop_back();
        continue;
      }
      break;
    }
    if (out_.empty()) {
      if (b0 != 0) {
        out_ = {0xFF, 0x7F};
      } else {
        const uint8_t first = static_cast<uint8_t>((uint64_t{c0} << ct0) >> 19);
        out_.push_back(first);
        if (first == 0xFF) out_.push_back(0x7F);
      }
    }
    return out_;
  }

 private:
  void put() {
    if (haveB_) out_.push_back(b_);
    haveB_ = true;
  }
  void byteOut() {
    if (b_ == 0xFF) {
      put();
      b_ = static_cast<uint8_t>(c_ >> 20);
      c_ &= 0xFFFFF;
      ct_ = 7;
      return;
    }
    if ((c_ & 0x8000000) != 0) {
      ++b_;
      c_ &= 0x7FFFFFF;
    }
    put();
    if (b_ == 0xFF) {
      b_ = static_cast<uint8_t>(c_ >> 20);
      c_ &= 0xFFFFF;
      ct_ = 7;
    } else {
      b_ = static_cast<uint8_t>(c_ >> 19);
      c_ &= 0x7FFFF;
      ct_ = 8;
    }
  }

  HVMQContext* cx_;
  uint32_t a_ = 0x8000;
  uint32_t c_ = 0;
  uint32_t ct_ = 12;
  uint8_t b_ = 0;
  bool haveB_ = false;
  std::vector<uint8_t> out_;
};

struct PlainPass {
  bool coded = false;
  bool raw = false;
  uint16_t key = 0;
  std::vector<uint8_t> bytes;
};

// One band of one block, every plane from the top bit down to plane 31.
std::vector<PlainPass> plainEncodeBand(const HVOX3BlockExtent& e, const std::vector<int32_t>& v,
                                       const HVDistortionTables& tables, bool forceRaw) {
  std::vector<PlainPass> passes(32);
  if (e.isEmpty()) return passes;
  const uint32_t w = e.width, s = w + 4;
  std::vector<uint32_t> state(size_t{s} * (e.height + 4), 0);
  std::vector<uint32_t> m;  // sign-magnitude over the rectangle
  uint32_t largest = 0;
  for (uint32_t y = e.y0; y <= e.y1; ++y) {
    for (uint32_t x = e.x0; x <= e.x1; ++x) {
      const int64_t c = v[size_t{y} * w + x];
      const uint32_t mag = static_cast<uint32_t>(std::min<int64_t>(c < 0 ? -c : c, 0x7FFFFFFF));
      largest = std::max(largest, mag);
      m.push_back(mag | (c < 0 ? 0x80000000u : 0));
    }
  }
  if (largest == 0) return passes;
  const uint64_t area = m.size();
  const uint64_t blockArea = uint64_t{e.width} * e.height;
  const uint8_t* zc = zeroCodingTableFor(e.subbandCode);
  const uint32_t k = tables.k();
  HVMQContext contexts[HV_MQ_CONTEXT_COUNT];
  mqResetContexts(contexts);
  bool raw = forceRaw;
  for (uint32_t plane = static_cast<uint32_t>(__builtin_clz(largest)); plane <= 31; ++plane) {
    const uint32_t bit = 31 - plane;
    PlainMQEncoder mq(contexts);
    std::vector<uint32_t> decisions;
    double sum = 0.0;
    // The k magnitude bits below bit `top` (exclusive), zeros below bit 0.
    auto tableIndex = [&](uint32_t mag, uint32_t top) {
      return static_cast<uint32_t>(((uint64_t{mag} << k) >> top) & ((1u << k) - 1));
    };
    size_t i = 0;
    for (uint32_t y = e.y0; y <= e.y1; ++y) {
      for (uint32_t x = e.x0; x <= e.x1; ++x, ++i) {
        uint32_t* sp = &state[(y + 2) * s + x + 2];
        const uint32_t word = *sp;
        const uint32_t mag = m[i] & 0x7FFFFFFF;
        const uint32_t d = (mag >> bit) & 1;
        if (word & HV_CB_SIGNIFICANT) {
          const uint32_t cx = (word & HV_CB_REFINED) ? 16 : ((word & 0xFF) ? 15 : 14);
          if (!raw) mq.encode(d, cx);
          decisions.push_back(d);
          sum += plane == 31 ? 0.25
                             : static_cast<double>(tables.refinement()[tableIndex(mag, bit + 1)]);
          *sp |= HV_CB_REFINED;
          continue;
        }
        if (!raw) mq.encode(d, zc[word & 0xFF]);
        decisions.push_back(d);
        if (!d) continue;
        sum += plane == 31 ? 1.0
                           : static_cast<double>(tables.significance()[tableIndex(mag, bit)]);
        const uint8_t sc = signContextTable()[(word >> 4) & 0xFF];
        const uint32_t neg = (m[i] >> 31) ^ (sc >> 7);
        if (!raw) mq.encode(neg, sc & 0x1F);
        decisions.push_back(neg);
        const uint32_t positive = (m[i] >> 31) ^ 1u;
        *sp |= HV_CB_SIGNIFICANT;
        sp[-1] |= 0x10 | (positive ? 0x100 : 0);
        sp[1] |= 0x20 | (positive ? 0x200 : 0);
        sp[-int(s)] |= 0x80 | (positive ? 0x800 : 0);
        sp[s] |= 0x40 | (positive ? 0x400 : 0);
        if (!raw) {
          sp[-int(s) - 1] |= 0x01;
          sp[-int(s) + 1] |= 0x02;
          sp[s - 1] |= 0x04;
          sp[s + 1] |= 0x08;
        }
      }
    }
    if (area != blockArea) {
      sum = sum / static_cast<double>(area) * static_cast<double>(blockArea);
    }
    const double dist =
        std::ldexp(1.0, 2 * static_cast<int>(bit)) * static_cast<double>(tables.weight) * sum;
    PlainPass& pass = passes[plane];
    pass.coded = true;
    pass.key = distortionKey(static_cast<float>(dist));
    std::vector<uint8_t> packed((decisions.size() + 7) / 8, 0);
    for (size_t j = 0; j < decisions.size(); ++j) {
      packed[j / 8] = static_cast<uint8_t>(packed[j / 8] | decisions[j] << (7 - j % 8));
    }
    if (!raw) {
      std::vector<uint8_t> word = mq.flush();
      if (word.size() <= packed.size()) {
        pass.bytes = word;
        continue;
      }
      raw = true;
    }
    pass.raw = true;
    pass.bytes = packed;
  }
  return passes;
}

struct ReferenceCase {
  uint32_t width, height;  // of the image; one block of up to 64 x 64
  uint16_t bands;
  double density;
  uint32_t maxMagnitude;
  bool cutRegion;
  bool raw;
};

const ReferenceCase kReferenceCases[] = {
    {64, 64, 1, 0.01, 255, false, false},        // long zero runs
    {64, 64, 1, 1.0, 255, false, false},         // dense
    {64, 64, 2, 0.2, 65535, false, false},
    {64, 64, 1, 1.0, 0x7FFFFFFF, false, false},  // every plane
    {61, 37, 3, 0.05, 1u << 20, true, false},    // a cut rectangle
    {64, 64, 1, 0.5, 255, false, true},          // raw from the start
    {1, 1, 1, 1.0, 1, false, false},
    {1, 64, 1, 0.3, 4095, false, false},
    {64, 1, 1, 0.3, 4095, false, false},
};

// The fast encoder's packet of one plane is the plain encoder's pass: coded
// or not, raw or not, its key and its bytes.
void expectSameCode(const HVOX3Packet& pk, const PlainPass& plain) {
  ASSERT_EQ(pk.isLoaded(), plain.coded);
  if (!plain.coded) return;
  EXPECT_EQ(pk.isRaw(), plain.raw);
  EXPECT_EQ(pk.key, plain.key);
  ASSERT_EQ(pk.length, plain.bytes.size());
  EXPECT_EQ(std::memcmp(pk.data, plain.bytes.data(), pk.length), 0);
}

// Every pass of the fast encoder is byte for byte, flag and key the plain
// encoder's, on random blocks of every orientation.
TEST(CodeBlockEncoder, MatchesThePlainReferenceEncoder) {
  std::mt19937 rng(16);
  for (const ReferenceCase& c : kReferenceCases) {
    for (int round = 0; round < 8; ++round) {
      // Even rounds: the image's only subband; odd rounds: a subband of
      // any orientation of a two-level image.
      auto desc = cbtest::makeDesc(c.width, c.height, 0, c.bands, 64);
      uint8_t code = 0;
      if (round % 2 == 1) {
        desc = cbtest::makeDesc(c.width * 4, c.height * 4, 2, c.bands, 64);
        code = static_cast<uint8_t>(1 + rng() % (desc.subbandCount - 1));
      }
      if (c.cutRegion) {
        desc.validRegion = HVRect(static_cast<int32_t>(rng() % 9), static_cast<int32_t>(rng() % 7),
                                  static_cast<int32_t>(c.width * 2 - 1 - rng() % 9),
                                  static_cast<int32_t>(c.height * 2 - 1 - rng() % 5));
      }
      const HVOX3BlockGeometry g(desc, code, 0);
      const HVOX3BlockExtent e = clipBlockToRegion(g);
      Planes in;
      for (uint16_t b = 0; b < c.bands; ++b) {
        in.push_back(cbtest::randomCoefficients(rng, size_t{g.blockWidth} * g.blockHeight,
                                                c.density, c.maxMagnitude));
      }
      BlockPackets packets(c.bands);
      ASSERT_EQ(cbtest::encodeBlock(desc, code, 0, in, packets, -1, 0, 0, c.raw),
                HV_STATUS_SUCCESS);
      HVDistortionTables tables(7);
      tables.weight = subbandEnergyFactor(code);
      for (uint16_t b = 0; b < c.bands; ++b) {
        const std::vector<PlainPass> plain = plainEncodeBand(e, in[b], tables, c.raw);
        for (uint32_t p = 0; p < 32; ++p) {
          SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " density "
                                            << c.density << " round " << round << " band " << b
                                            << " plane " << p);
          ASSERT_NO_FATAL_FAILURE(expectSameCode(packets.at(b, p), plain[p]));
        }
      }
    }
  }
}

// The same on every block of the subbands of a photograph-like picture.
TEST(CodeBlockEncoder, MatchesThePlainReferenceEncoderOnPhotographLikeBlocks) {
  constexpr uint32_t kWidth = 160, kHeight = 136;
  constexpr uint8_t kLevels = 3;
  const Planes picture = cbtest::photographLike(kWidth, kHeight, 1);
  const auto pictures = cbtest::constPointers(picture);
  HVSubbandPlanes coefficients;
  ASSERT_EQ(forwardWavelet53(pictures.data(), kWidth, kWidth, kHeight, kLevels, 1, coefficients),
            HV_STATUS_SUCCESS);
  const HVOX3ImageDesc desc = cbtest::makeDesc(kWidth, kHeight, kLevels, 1, 64);
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    const uint32_t stride = desc.subbandWidth(code);
    HVDistortionTables tables(7);
    tables.weight = subbandEnergyFactor(code);
    for (uint32_t index = 0; index < desc.blockCount(code); ++index) {
      const HVRect r = desc.blockRect(code, index);
      const HVOX3BlockGeometry g(desc, code, index);
      Planes block(1);
      for (uint32_t y = 0; y < g.blockHeight; ++y) {
        const int32_t* row = coefficients.plane(code, 0) + size_t(r.y0 + y) * stride + r.x0;
        block[0].insert(block[0].end(), row, row + g.blockWidth);
      }
      BlockPackets packets(1);
      ASSERT_EQ(cbtest::encodeBlock(desc, code, index, block, packets), HV_STATUS_SUCCESS);
      const std::vector<PlainPass> plain =
          plainEncodeBand(clipBlockToRegion(g), block[0], tables, false);
      for (uint32_t p = 0; p < 32; ++p) {
        SCOPED_TRACE(::testing::Message() << "subband " << int{code} << " block " << index
                                          << " plane " << p);
        ASSERT_NO_FATAL_FAILURE(expectSameCode(packets.at(0, p), plain[p]));
      }
    }
  }
}

// Distortion tables of every size, rows of more than 64 samples (up to
// three segments of the scan, the last of them short), and a block so large
// that with k = 16 its drops are summed in scan order rather than as
// integers: every pass as the plain encoder codes it.
TEST(CodeBlockEncoder, MatchesThePlainReferenceEncoderForEveryTableSizeAndWideRows) {
  struct TableCase {
    uint32_t k;
    uint32_t width, height;  // of the image: one block of blockSize
    uint16_t blockSize;
    double density;
    uint32_t maxMagnitude;
    bool raw;
  };
  const TableCase cases[] = {
      {2, 64, 64, 64, 0.3, 4095, false},
      {5, 64, 64, 64, 1.0, 255, false},
      {12, 100, 40, 128, 0.2, 65535, false},
      {16, 130, 20, 256, 0.5, 1u << 20, false},
      {16, 130, 20, 256, 0.5, 1u << 20, true},
      {7, 200, 9, 256, 0.05, 255, false},
      {9, 17, 70, 32, 0.6, 0x7FFFFFFF, false},
      {16, 760, 760, 1024, 0.02, 63, false},  // 577600 samples: above 2^19
  };
  std::mt19937 rng(23);
  for (const TableCase& c : cases) {
    const HVOX3ImageDesc desc = cbtest::makeDesc(c.width, c.height, 0, 1, c.blockSize);
    const HVOX3BlockGeometry g(desc, 0, 0);
    Planes in;
    in.push_back(cbtest::randomCoefficients(rng, size_t{g.blockWidth} * g.blockHeight, c.density,
                                            c.maxMagnitude));
    BlockPackets packets(1);
    const auto planes = cbtest::constPointers(in);
    const auto bands = packets.bandPointers();
    HVOX3CodeBlockEncoder encoder(g, planes.data(), bands.data());
    HVDistortionTables tables(c.k);
    ASSERT_EQ(encoder.encode(tables, false, c.raw), HV_STATUS_SUCCESS);
    const std::vector<PlainPass> plain = plainEncodeBand(clipBlockToRegion(g), in[0], tables, c.raw);
    for (uint32_t p = 0; p < 32; ++p) {
      SCOPED_TRACE(::testing::Message() << "k " << c.k << " " << c.width << "x" << c.height
                                        << " plane " << p);
      ASSERT_NO_FATAL_FAILURE(expectSameCode(packets.at(0, p), plain[p]));
    }
  }
}

// The reciprocal quotient of the run skipping is the exact quotient for
// every state and every interval room.
TEST(MQCoder, QuotientByReciprocalIsExact) {
  for (uint32_t state = 0; state < HV_MQ_STATE_COUNT; ++state) {
    const uint32_t word = uint32_t{kHVMQStates[state].qe} | state << 16;
    for (uint32_t x = 0; x < 0x10000; ++x) {
      ASSERT_EQ(mqQuotient(x, word), x / kHVMQStates[state].qe) << state << " " << x;
    }
  }
}

}  // namespace
}  // namespace Halvern
