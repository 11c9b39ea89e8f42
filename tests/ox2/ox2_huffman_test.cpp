#include "ox2/ox2_huffman.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/exception.h"
#include "tests/ox2/ox2_huffman_testutil.h"

namespace Halvern {
namespace {

using ox2test::CodedSymbol;
using ox2test::HuffmanCode;

HVOX2HuffmanTable tableOf(const HuffmanCode& code) {
  HVOX2HuffmanTable t;
  t.build(code.counts, code.symbols.data(), code.symbols.size());
  return t;
}

HuffmanCode codeFromCounts(std::initializer_list<std::pair<int, int>> lengthCounts,
                           uint8_t firstSymbol = 0) {
  HuffmanCode c;
  uint8_t s = firstSymbol;
  for (const auto& [length, count] : lengthCounts) {
    c.counts[length - 1] = static_cast<uint8_t>(count);
    for (int i = 0; i < count; ++i) c.symbols.push_back(s++);
  }
  return c;
}

// The status a call throws, 0 when it returns.
template <typename F>
HV_MUST_USE HVStatus thrownStatus(F&& f) {
  try {
    f();
  } catch (const HVUtilException& e) {
    return e.status;
  }
  return HV_STATUS_SUCCESS;
}

std::vector<uint8_t> withTrailer(std::vector<uint8_t> block) {
  block.push_back(0xFF);
  block.push_back(0xD9);
  return block;
}

// Decodes the whole block A (its top-left at the origin) in one call.
std::vector<int32_t> decodeWhole(const HVOX2HuffmanTable& table, const std::vector<uint8_t>& data,
                                 int32_t w, int32_t h, bool* stateReturned = nullptr) {
  std::vector<int32_t> out(static_cast<size_t>(w) * h, 0);
  const HVRect A(0, 0, w - 1, h - 1);
  auto state = decodeHuffmanSegment(table, data.data(), data.size(), out.data(), A, A, nullptr);
  if (stateReturned != nullptr) *stateReturned = state != nullptr;
  return out;
}

// ---- code construction ------------------------------------------------------

struct CodeCase {
  std::vector<std::pair<int, int>> lengthCounts;
  std::vector<uint16_t> codes;  // expected, in code order
};

TEST(OX2HuffmanTable, BuildsCanonicalCodes) {
  const CodeCase cases[] = {
      // Two of length 2, three of length 3, one of length 4.
      {{{2, 2}, {3, 3}, {4, 1}}, {0b00, 0b01, 0b100, 0b101, 0b110, 0b1110}},
      // A gap in the lengths shifts once per skipped length.
      {{{1, 1}, {3, 2}, {5, 1}}, {0b0, 0b100, 0b101, 0b11000}},
      // One code only.
      {{{1, 1}}, {0b0}},
      // A complete code of length 16 at the end.
      {{{1, 1}, {2, 1}, {16, 2}}, {0b0, 0b10, 0b1100000000000000, 0b1100000000000001}},
  };
  for (const CodeCase& c : cases) {
    HuffmanCode code;
    uint8_t s = 40;
    for (const auto& [len, n] : c.lengthCounts) {
      code.counts[len - 1] = static_cast<uint8_t>(n);
      for (int i = 0; i < n; ++i) code.symbols.push_back(s++);
    }
    SCOPED_TRACE(testing::PrintToString(c.codes));
    const HVOX2HuffmanTable t = tableOf(code);
    EXPECT_EQ(t.codes(), c.codes);
    EXPECT_EQ(t.symbols(), code.symbols);
    // Walking each code through the tree ends at its symbol's leaf.
    for (size_t k = 0; k < c.codes.size(); ++k) {
      uint32_t node = 0;
      const uint32_t len = t.codeLengths()[k];
      for (uint32_t i = len; i-- > 0;) {
        const uint16_t e = ((c.codes[k] >> i) & 1u) ? t.oneBranch(node) : t.zeroBranch(node);
        if (i == 0) {
          EXPECT_EQ(e, 256 + code.symbols[k]);
        } else {
          ASSERT_GE(e, 1);
          ASSERT_LT(e, 256);
          node = e;
        }
      }
    }
  }
}

TEST(OX2HuffmanTable, TreeOfSmallCodeIsExact) {
  // Codes 0 -> 'a'(7), 10 -> 8, 11 -> 9.
  const HVOX2HuffmanTable t = tableOf(codeFromCounts({{1, 1}, {2, 2}}, 7));
  EXPECT_EQ(t.zeroBranch(0), 256 + 7);
  EXPECT_EQ(t.oneBranch(0), 1);
  EXPECT_EQ(t.zeroBranch(1), 256 + 8);
  EXPECT_EQ(t.oneBranch(1), 256 + 9);
  EXPECT_EQ(t.zeroBranch(2), HVOX2HuffmanTable::kUnused);
}

TEST(OX2HuffmanTable, MatchesTestEncoderConstruction) {
  const HuffmanCode code = ox2test::fullCode();
  std::vector<uint32_t> codes;
  std::vector<uint32_t> lengths;
  ox2test::canonicalCodes(code, codes, lengths);
  const HVOX2HuffmanTable t = tableOf(code);
  ASSERT_EQ(t.codes().size(), 256u);
  for (size_t k = 0; k < codes.size(); ++k) {
    EXPECT_EQ(t.codes()[k], codes[k]);
    EXPECT_EQ(t.codeLengths()[k], lengths[k]);
  }
}

TEST(OX2HuffmanTable, RefusesInvalidTables) {
  struct Bad {
    const char* what;
    HuffmanCode code;
    size_t symbolCount;  // symbols handed over
  };
  std::vector<Bad> cases;
  cases.push_back({"three codes of one bit", codeFromCounts({{1, 3}}), 3});
  cases.push_back({"over-subscribed at length 3", codeFromCounts({{2, 3}, {3, 3}}), 6});
  {
    // More codes than a stream may hold.
    HuffmanCode c;
    c.counts[15] = 200;
    c.counts[14] = 100;
    c.symbols.assign(300, 1);
    cases.push_back({"300 codes", c, 300});
  }
  cases.push_back({"fewer symbols than codes", codeFromCounts({{2, 4}}), 3});
  {
    // 255 codes of 16 bits: a chain of zeros then a nearly full subtree,
    // more internal nodes than the tree arrays hold.
    HuffmanCode c;
    c.counts[15] = 255;
    c.symbols.assign(255, 9);
    cases.push_back({"too many internal nodes", c, 255});
  }
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    HVOX2HuffmanTable t;
    EXPECT_EQ(thrownStatus([&] { t.build(b.code.counts, b.code.symbols.data(), b.symbolCount); }),
              HV_STATUS_OX2_HUFFMAN_DECODE_ERROR);
    EXPECT_TRUE(t.codes().empty());
  }
}

TEST(OX2HuffmanTable, EmptyTableBuildsButDecodesNothing) {
  HuffmanCode none;
  const HVOX2HuffmanTable t = tableOf(none);
  EXPECT_TRUE(t.codes().empty());
  // An empty block needs no code.
  EXPECT_EQ(decodeWhole(t, withTrailer({0xFF, 0xA3}), 4, 4), std::vector<int32_t>(16, 0));
  EXPECT_EQ(thrownStatus([&] { decodeWhole(t, withTrailer({0xFF, 0xA3, 0x12}), 4, 4); }),
            HV_STATUS_OX2D_DECODE_ERROR);
}

// ---- block decoding -----------------------------------------------------------

TEST(OX2BlockDecoding, RoundTripsRandomBlocks) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 60; ++round) {
    const int32_t w = 1 + static_cast<int32_t>(rng() % 40);
    const int32_t h = 1 + static_cast<int32_t>(rng() % 40);
    std::vector<int32_t> coeffs(static_cast<size_t>(w) * h);
    const uint32_t density = 1 + rng() % 6;
    for (int32_t& c : coeffs) {
      const uint32_t kind = rng() % 16;
      if (rng() % density != 0) {
        c = 0;
      } else if (kind < 10) {
        c = static_cast<int32_t>(rng() % 149) - 73;
      } else if (kind < 14) {
        c = static_cast<int32_t>(rng() % 511) - 255;
      } else {
        c = static_cast<int32_t>(rng() % 65537) - 32768;
      }
    }
    const std::vector<CodedSymbol> syms = ox2test::symbolsForCoefficients(coeffs, &rng);
    // Half the rounds with a code fitted to the block, half with a code of
    // all symbols.
    const HuffmanCode code = (round % 2 == 0)
                                 ? ox2test::codeForFrequencies(ox2test::symbolFrequencies(syms))
                                 : ox2test::fullCode();
    const std::vector<uint8_t> data = withTrailer(ox2test::encodeSymbols(code, syms));
    SCOPED_TRACE(testing::Message() << "round " << round << " " << w << "x" << h);
    bool state = true;
    EXPECT_EQ(decodeWhole(tableOf(code), data, w, h, &state), coeffs);
    EXPECT_FALSE(state);
  }
}

TEST(OX2BlockDecoding, PartsWithStatesEqualTheWhole) {
  std::mt19937 rng(99);
  const HuffmanCode code = ox2test::fullCode();
  const HVOX2HuffmanTable table = tableOf(code);
  for (int round = 0; round < 40; ++round) {
    const int32_t w = 2 + static_cast<int32_t>(rng() % 20);
    const int32_t h = 3 + static_cast<int32_t>(rng() % 20);
    std::vector<int32_t> coeffs(static_cast<size_t>(w) * h);
    for (int32_t& c : coeffs) c = (rng() % 3 == 0) ? static_cast<int32_t>(rng() % 300) - 150 : 0;
    const std::vector<uint8_t> data =
        withTrailer(ox2test::encodeSymbols(code, ox2test::symbolsForCoefficients(coeffs, &rng)));
    // The block sits at (10, 20) of its subband; the wanted columns are a
    // sub-range, cut into three bands of rows as consecutive strips would.
    const HVRect A(10, 20, 10 + w - 1, 20 + h - 1);
    const int32_t cx0 = A.x0 + static_cast<int32_t>(rng() % w);
    const int32_t cx1 = cx0 + static_cast<int32_t>(rng() % (A.x1 - cx0 + 1));
    const int32_t cut1 = A.y0 + static_cast<int32_t>(rng() % (h - 1));
    const int32_t cut2 = cut1 + 1 + static_cast<int32_t>(rng() % (A.y1 - cut1));
    const HVRect parts[3] = {HVRect(cx0, A.y0, cx1, cut1), HVRect(cx0, cut1 + 1, cx1, cut2 - 1),
                             HVRect(cx0, cut2, cx1, A.y1)};
    std::unique_ptr<HVOX2BlockState> state;
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (const HVRect& B : parts) {
      if (B.isEmpty()) continue;
      std::vector<int32_t> out(static_cast<size_t>(B.width() * B.height()), 0);
      state = decodeHuffmanSegment(table, data.data(), data.size(), out.data(), A, B, state.get());
      for (int32_t y = B.y0; y <= B.y1; ++y) {
        for (int32_t x = B.x0; x <= B.x1; ++x) {
          ASSERT_EQ(out[(y - B.y0) * B.width() + (x - B.x0)],
                    coeffs[(y - A.y0) * w + (x - A.x0)])
              << x << "," << y;
        }
      }
      const bool atCorner = B.x1 == A.x1 && B.y1 == A.y1;
      EXPECT_EQ(state == nullptr, atCorner);
    }
  }
}

TEST(OX2BlockDecoding, FixedCases) {
  // Symbols of the code below: run symbols 0, 5, 105, 106; values 101-104
  // and the direct values 107 (-73), 180 (0 + ...), 255 (75).
  const HuffmanCode code = ox2test::fullCode();
  const HVOX2HuffmanTable table = tableOf(code);
  struct Case {
    const char* what;
    std::vector<CodedSymbol> syms;
    int32_t w, h;
    std::vector<int32_t> expected;
  };
  const std::vector<int32_t> zeros64(64, 0);
  const Case cases[] = {
      {"one run of 64 by 106", {{106, 0x0040, 16}}, 8, 8, zeros64},
      {"103 with 80 00", {{103, 0x8000, 16}}, 1, 1, {-32768}},
      {"104 with 80 00", {{104, 0x8000, 16}}, 1, 1, {32768}},
      {"103 with 7F FF, 104 with 00 05", {{103, 0x7FFF, 16}, {104, 5, 16}}, 2, 1, {32767, -5}},
      {"101 and 102", {{101, 200, 8}, {102, 255, 8}}, 2, 1, {200, -255}},
      {"direct values", {{107}, {255}, {181}}, 3, 1, {-73, 75, 1}},
      {"runs across rows", {{5}, {200}, {0}, {105, 2, 8}, {181}}, 3, 3,
       {0, 0, 0, 0, 0, 20, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeWhole(table, withTrailer(ox2test::encodeSymbols(code, c.syms)), c.w, c.h),
              c.expected);
  }
}

TEST(OX2BlockDecoding, EmptyBlockAndStuffing) {
  // Code: "0" -> symbol 181 (+1), "10" -> 179 (-1), "11" -> run 1.
  HuffmanCode code;
  code.counts[0] = 1;
  code.counts[1] = 2;
  code.symbols = {181, 179, 1};
  const HVOX2HuffmanTable table = tableOf(code);
  // Only the marker, then the next segment's marker: all zeros, no state,
  // even for a part of the block.
  const std::vector<uint8_t> empty = {0xFF, 0xA3, 0xFF, 0xAA};
  std::vector<int32_t> out(4, 0);
  EXPECT_EQ(decodeHuffmanSegment(table, empty.data(), empty.size(), out.data(),
                                 HVRect(0, 0, 3, 3), HVRect(0, 0, 3, 0), nullptr),
            nullptr);
  EXPECT_EQ(out, std::vector<int32_t>(4, 0));
  // Data 12 FF 00 34 are the bits of 12 FF 34:
  // 0001 0010 | 1111 1111 | 0011 0100 ->
  // +1 +1 +1 -1 +1 -1 | run run run run | +1 +1 run +1 -1 +1
  const std::vector<uint8_t> stuffed = {0xFF, 0xA3, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD9};
  const std::vector<int32_t> expected = {1, 1, 1, -1, 1, -1, 0, 0, 0, 0, 1, 1, 0, 1, -1, 1};
  EXPECT_EQ(decodeWhole(table, stuffed, static_cast<int32_t>(expected.size()), 1), expected);
}

TEST(OX2BlockDecoding, Failures) {
  // Code: "0" -> +1 only; the 1-branch of the root is unused.
  HuffmanCode code;
  code.counts[0] = 1;
  code.symbols = {181};
  const HVOX2HuffmanTable table = tableOf(code);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    HVStatus status;
  };
  const Case cases[] = {
      {"wrong first marker byte", {0xFE, 0xA3, 0x00, 0xFF, 0xD9}, HV_STATUS_OX2D_BAD_BLOCK_MARKER},
      {"wrong second marker byte", {0xFF, 0xA4, 0x00, 0xFF, 0xD9},
       HV_STATUS_OX2D_BAD_BLOCK_MARKER},
      {"too short for a marker", {0xFF}, HV_STATUS_OX2D_BAD_BLOCK_MARKER},
      {"code through an unused branch", {0xFF, 0xA3, 0x80, 0xFF, 0xD9},
       HV_STATUS_OX2D_DECODE_ERROR},
      // Four +1 from the data, then only padding 1s: the unused branch.
      {"data ends before the block", {0xFF, 0xA3, 0x0F, 0xFF, 0xD9}, HV_STATUS_OX2D_DECODE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrownStatus([&] { decodeWhole(table, c.data, 16, 1); }), c.status);
  }
  // B outside A is refused before anything is read.
  std::vector<int32_t> out(4, 0);
  const std::vector<uint8_t> data = {0xFF, 0xA3, 0x00, 0xFF, 0xD9};
  EXPECT_EQ(thrownStatus([&] {
              decodeHuffmanSegment(table, data.data(), data.size(), out.data(),
                                   HVRect(0, 0, 1, 1), HVRect(1, 1, 2, 2), nullptr);
            }),
            HV_STATUS_OX2D_PLANE_MISMATCH);
}

TEST(OX2BlockDecoding, BitsPastTheDataReadAsOnes) {
  // The all-ones path leads to a symbol: once the data is spent every
  // further symbol is that one.
  struct Case {
    const char* what;
    uint8_t onesSymbol;  // the symbol of code "1"
    HVStatus status;
    int32_t fill;  // the value of every position after the data
  };
  const Case cases[] = {
      {"a value", 183, HV_STATUS_SUCCESS, 3},
      {"a run of zeros", 7, HV_STATUS_SUCCESS, 0},
      // A run of nothing would repeat for ever: refused.
      {"a zero-length run", 0, HV_STATUS_OX2D_DECODE_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HuffmanCode code;
    code.counts[0] = 2;
    code.symbols = {181, c.onesSymbol};  // "0" -> +1, "1" -> the case's symbol
    const HVOX2HuffmanTable table = tableOf(code);
    // Data 0x00: eight +1; then nothing.
    const std::vector<uint8_t> data = {0xFF, 0xA3, 0x00, 0xFF, 0xD9};
    std::vector<int32_t> got;
    const HVStatus s = thrownStatus([&] { got = decodeWhole(table, data, 1000, 1000); });
    EXPECT_EQ(s, c.status);
    if (s != HV_STATUS_SUCCESS) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], i < 8 ? 1 : c.fill) << i;
    }
  }
}

TEST(OX2BlockDecoding, FarPartOfAHugeBlockIsQuick) {
  // A wide block whose wanted part lies far behind the data: the decoder
  // must not step through every position in between one symbol at a time.
  HuffmanCode code;
  code.counts[0] = 2;
  code.symbols = {181, 183};
  const HVOX2HuffmanTable table = tableOf(code);
  const std::vector<uint8_t> data = {0xFF, 0xA3, 0x00, 0xFF, 0xD9};
  const HVRect A(0, 0, 1 << 30, 1 << 20);
  const HVRect B(100, (1 << 20) - 1, 103, 1 << 20);
  std::vector<int32_t> out(8, 0);
  // B does not reach A's last column, so a state comes back.
  EXPECT_NE(decodeHuffmanSegment(table, data.data(), data.size(), out.data(), A, B, nullptr),
            nullptr);
  EXPECT_EQ(out, std::vector<int32_t>(8, 3));
}

TEST(OX2BlockDecoding, TruncatedAndCorruptedBlocksGiveStatuses) {
  std::mt19937 rng(7);
  const int32_t w = 12;
  const int32_t h = 9;
  std::vector<int32_t> coeffs(w * h);
  for (int32_t& c : coeffs) c = (rng() % 2) ? static_cast<int32_t>(rng() % 1000) - 500 : 0;
  const std::vector<CodedSymbol> syms = ox2test::symbolsForCoefficients(coeffs, &rng);
  const HuffmanCode code = ox2test::codeForFrequencies(ox2test::symbolFrequencies(syms));
  const HVOX2HuffmanTable table = tableOf(code);
  const std::vector<uint8_t> valid = withTrailer(ox2test::encodeSymbols(code, syms));
  ASSERT_EQ(decodeWhole(table, valid, w, h), coeffs);
  auto tryDecode = [&](const std::vector<uint8_t>& bytes) {
    const HVStatus s = thrownStatus([&] {
      // Whole block, then the same block in two parts.
      decodeWhole(table, bytes, w, h);
      std::vector<int32_t> out(static_cast<size_t>(w) * h, 0);
      const HVRect A(0, 0, w - 1, h - 1);
      auto st = decodeHuffmanSegment(table, bytes.data(), bytes.size(), out.data(), A,
                                     HVRect(0, 0, w - 1, 3), nullptr);
      if (st) {
        decodeHuffmanSegment(table, bytes.data(), bytes.size(), out.data(), A,
                             HVRect(0, 4, w - 1, h - 1), st.get());
      }
    });
    EXPECT_TRUE(s == HV_STATUS_SUCCESS || s == HV_STATUS_OX2D_DECODE_ERROR ||
                s == HV_STATUS_OX2D_BAD_BLOCK_MARKER)
        << s;
  };
  for (size_t n = 0; n <= valid.size(); ++n) {
    tryDecode(std::vector<uint8_t>(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(n)));
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t(valid[i] ^ 0x01),
                      uint8_t(valid[i] ^ 0x80)}) {
      std::vector<uint8_t> bad = valid;
      bad[i] = v;
      tryDecode(bad);
    }
  }
}

// ---- block cache ----------------------------------------------------------------

TEST(OX2BlockCache, StoresReplacesAndRemovesByKey) {
  HVOX2BlockCache cache;
  auto state = [](uint64_t p) {
    auto s = std::make_unique<HVOX2BlockState>();
    s->position = p;
    return s;
  };
  cache.update(0, 1, 2, 3, state(10));
  cache.update(1, 1, 2, 3, state(20));
  cache.update(0, 1, 2, 4, nullptr);  // nothing to remove, nothing stored
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_NE(cache.find(0, 1, 2, 3), nullptr);
  EXPECT_EQ(cache.find(0, 1, 2, 3)->position, 10u);
  EXPECT_EQ(cache.find(1, 1, 2, 3)->position, 20u);
  EXPECT_EQ(cache.find(0, 1, 9, 3), nullptr);
  cache.update(0, 1, 2, 3, state(30));
  EXPECT_EQ(cache.find(0, 1, 2, 3)->position, 30u);
  cache.update(0, 1, 2, 3, nullptr);
  EXPECT_EQ(cache.find(0, 1, 2, 3), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace Halvern
