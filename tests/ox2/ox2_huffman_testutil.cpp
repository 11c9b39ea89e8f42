/*
 * Turns coefficients into block bytes for the decoder tests. Coefficients first become symbols
 * with extra bits; a code is then either fitted to the counts of those symbols or taken from
 * fullCode, and encodeSymbols writes the bits through encodeRawBits. The encoder and the decoding
 * table must be given the same HuffmanCode, since the bit patterns are derived from its counts and
 * symbol order alone. Nothing is kept between calls except the state of the caller's random
 * generator.
 */
#include "tests/ox2/ox2_huffman_testutil.h"

#include <algorithm>
#include <cstdlib>
#include <queue>

namespace Halvern::ox2test {

void canonicalCodes(const HuffmanCode& code, std::vector<uint32_t>& codes,
                    std::vector<uint32_t>& lengths) {
  codes.clear();
  lengths.clear();
  for (uint32_t len = 1; len <= 16; ++len) {
    for (uint32_t i = 0; i < code.counts[len - 1]; ++i) lengths.push_back(len);
  }
  // Consecutive values within a length; at each longer length the next value
  // is shifted left once per extra bit.
  uint32_t value = 0;
  for (size_t k = 0; k < lengths.size(); ++k) {
    // Lengths never decrease here, so the shift is zero or positive. With lengths 2, 2, 3 the
    // values run 00, 01, then (01 + 1) << 1 = 100.
    if (k > 0) value = (value + 1) << (lengths[k] - lengths[k - 1]);
    codes.push_back(value);
  }
}

namespace {

std::vector<uint32_t> huffmanLengths(const std::vector<uint64_t>& freq) {
  const size_t n = freq.size();
  std::vector<uint32_t> lengths(n, 0);
  std::vector<size_t> used;
  for (size_t i = 0; i < n; ++i) {
    if (freq[i] > 0) used.push_back(i);
  }
  if (used.empty()) return lengths;
  // A lone symbol would be a root of depth 0, a code without bits, so it gets length 1.
  if (used.size() == 1) {
    lengths[used[0]] = 1;
    return lengths;
  }
  // Nodes: leaves first, then merged nodes; parent links give depths.
  std::vector<uint64_t> weight;
  std::vector<int64_t> parent;
  using Item = std::pair<uint64_t, size_t>;
  // Smallest weight on top; equal weights are ordered by node index, which makes the lengths
  // reproducible.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (size_t i = 0; i < used.size(); ++i) {
    weight.push_back(freq[used[i]]);
    parent.push_back(-1);
    heap.push({freq[used[i]], i});
  }
  while (heap.size() > 1) {
    const Item a = heap.top();
    heap.pop();
    const Item b = heap.top();
    heap.pop();
    const size_t id = weight.size();
    weight.push_back(a.first + b.first);
    parent.push_back(-1);
    parent[a.second] = static_cast<int64_t>(id);
    parent[b.second] = static_cast<int64_t>(id);
    heap.push({a.first + b.first, id});
  }
  for (size_t i = 0; i < used.size(); ++i) {
    uint32_t depth = 0;
    // A merged node always has a higher index than its children, so the walk climbs to the root,
    // whose parent is -1.
    for (int64_t p = parent[i]; p >= 0; p = parent[static_cast<size_t>(p)]) ++depth;
    lengths[used[i]] = depth;
  }
  return lengths;
}

}  // namespace

// Needs a non-empty vector of at most 256 entries, because the index becomes the 8-bit symbol.
HuffmanCode codeForFrequencies(const std::vector<uint64_t>& frequencies) {
  std::vector<uint64_t> f = frequencies;
  std::vector<uint32_t> lengths;
  for (;;) {
    lengths = huffmanLengths(f);
    if (*std::max_element(lengths.begin(), lengths.end()) <= 16) break;
    for (uint64_t& v : f) {
      // Halving flattens the weights and so shortens the deepest paths: 1000 against 1 becomes 501
      // against 1. The + 1 keeps a used symbol from dropping to zero and losing its code.
      if (v > 0) v = v / 2 + 1;
    }
  }
  HuffmanCode code;
  for (uint32_t len = 1; len <= 16; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == len) {
        ++code.counts[len - 1];
        code.symbols.push_back(static_cast<uint8_t>(s));
      }
    }
  }
  return code;
}

HuffmanCode fullCode() {
  std::vector<uint64_t> f(256);
  // 7 is odd, so s * 7 % 256 visits each value once and scatters the short codes over the symbol
  // range. Weights stay above zero, giving every symbol a code.
  for (size_t s = 0; s < 256; ++s) f[s] = 1 + (uint64_t{1} << 22) / ((s * 7 % 256) * (s * 7 % 256) + 1);
  return codeForFrequencies(f);
}

std::vector<CodedSymbol> symbolsForCoefficients(const std::vector<int32_t>& coefficients,
                                                std::mt19937* rng) {
  std::vector<CodedSymbol> out;
  // Without a generator this is always false, so the first form that fits is chosen.
  auto coin = [&](uint32_t oneIn) { return rng != nullptr && (*rng)() % oneIn == 0; };
  size_t i = 0;
  while (i < coefficients.size()) {
    if (coefficients[i] == 0) {
      size_t run = 0;
      while (i + run < coefficients.size() && coefficients[i + run] == 0) ++run;
      i += run;
      while (run > 0) {
        if (run <= 100 && !coin(3)) {
          out.push_back({static_cast<uint8_t>(run)});
          run = 0;
        } else if (run <= 255 && !coin(3)) {
          out.push_back({105, static_cast<uint32_t>(run), 8});
          run = 0;
        } else {
          // Longer runs are split: 70000 zeros give 65535 here and 4465 on a later pass.
          const size_t part = std::min<size_t>(run, 65535);
          out.push_back({106, static_cast<uint32_t>(part), 16});
          run -= part;
        }
      }
      // Now and then a run of nothing.
      if (coin(8)) out.push_back({0});
      continue;
    }
    const int32_t v = coefficients[i++];
    const int32_t m = std::abs(v);
    if (v >= -73 && v <= 75 && !coin(4)) {
      out.push_back({static_cast<uint8_t>(v + 180)});
    } else if (m <= 255 && !coin(3)) {
      // Symbols 101 to 104 carry the sign; the extra bits hold the magnitude.
      out.push_back({static_cast<uint8_t>(v > 0 ? 101 : 102), static_cast<uint32_t>(m), 8});
    } else if (v == -32768) {
      // Must precede the sign branches: 104 with 0x8000 decodes as +32768, so the two extremes
      // swap symbols.
      out.push_back({103, 0x8000, 16});
    } else if (v == 32768) {
      out.push_back({104, 0x8000, 16});
    } else if (v > 0) {
      out.push_back({103, static_cast<uint32_t>(v), 16});
    } else {
      out.push_back({104, static_cast<uint32_t>(m), 16});
    }
  }
  return out;
}

std::vector<uint64_t> symbolFrequencies(const std::vector<CodedSymbol>& syms) {
  std::vector<uint64_t> f(256, 0);
  for (const CodedSymbol& s : syms) ++f[s.symbol];
  return f;
}

std::vector<uint8_t> encodeRawBits(const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> out = {0xFF, 0xA3};
  uint32_t acc = 0;
  uint32_t n = 0;
  auto emit = [&](uint8_t byte) {
    out.push_back(byte);
    // A zero after a data FF keeps it from reading as a marker. The leading FF A3 bypasses this
    // lambda and stays unstuffed.
    if (byte == 0xFF) out.push_back(0x00);
  };
  for (uint8_t b : bits) {
    acc = (acc << 1) | (b & 1u);
    if (++n == 8) {
      emit(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Fills the last byte with ones: bits 101 become 1011 1111.
  if (n > 0) emit(static_cast<uint8_t>((acc << (8 - n)) | ((1u << (8 - n)) - 1)));
  return out;
}

std::vector<uint8_t> encodeSymbols(const HuffmanCode& code, const std::vector<CodedSymbol>& syms) {
  std::vector<uint32_t> codes;
  std::vector<uint32_t> lengths;
  canonicalCodes(code, codes, lengths);
  std::vector<int> index(256, -1);
  for (size_t k = 0; k < code.symbols.size() && k < codes.size(); ++k) {
    // If a symbol occurs twice in the code, its first and therefore shortest entry is used.
    if (index[code.symbols[k]] < 0) index[code.symbols[k]] = static_cast<int>(k);
  }
  std::vector<uint8_t> bits;
  for (const CodedSymbol& s : syms) {
    const int k = index[s.symbol];
    if (k < 0) std::abort();  // the code lacks the symbol: a broken test
    for (uint32_t i = lengths[k]; i-- > 0;) bits.push_back((codes[k] >> i) & 1u);
    for (uint32_t i = s.extraBits; i-- > 0;) bits.push_back((s.extra >> i) & 1u);
  }
  return encodeRawBits(bits);
}

}  // namespace Halvern::ox2test
