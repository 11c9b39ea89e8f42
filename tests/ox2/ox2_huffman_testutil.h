// A small test-only encoder for the block code of OX2 streams: canonical
// codes built from code-length counts, a code fitted to symbol frequencies,
// and the coding of coefficients (runs, short and long values) into block
// bytes with FF 00 stuffing and 1-bit padding.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace Halvern::ox2test {

struct HuffmanCode {
  uint8_t counts[16] = {};
  std::vector<uint8_t> symbols;  // in code order
};

// The canonical codes of the counts: codes[k] has lengths[k] bits.
void canonicalCodes(const HuffmanCode& code, std::vector<uint32_t>& codes,
                    std::vector<uint32_t>& lengths);

// A length-limited (16 bits) Huffman code for the symbols with non-zero
// frequency.
HuffmanCode codeForFrequencies(const std::vector<uint64_t>& frequencies);
// A code for all 256 symbols with lengths from 2 to 16 bits.
HuffmanCode fullCode();

// One coded symbol and the bits that follow it.
struct CodedSymbol {
  uint8_t symbol;
  uint32_t extra = 0;
  uint32_t extraBits = 0;
};

// The symbols of coefficients in raster order. `rng` (may be null) varies
// the choice between equivalent forms (short runs vs 105/106, direct values
// vs 101/102/103/104).
std::vector<CodedSymbol> symbolsForCoefficients(const std::vector<int32_t>& coefficients,
                                                std::mt19937* rng = nullptr);

// FF A3 and the coded symbols, padded with 1 bits, FF bytes stuffed.
std::vector<uint8_t> encodeSymbols(const HuffmanCode& code, const std::vector<CodedSymbol>& syms);
// The same for raw bits (most significant first; `bitCount` bits of `bits`).
std::vector<uint8_t> encodeRawBits(const std::vector<uint8_t>& bits);

// Frequencies of the symbols of the coefficient sets.
std::vector<uint64_t> symbolFrequencies(const std::vector<CodedSymbol>& syms);

}  // namespace Halvern::ox2test
