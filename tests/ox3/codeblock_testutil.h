// Helpers for the code-block coder tests: small descriptions, packet sets,
// coefficient generators, and encode and decode in one call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"

namespace Halvern {
namespace cbtest {

// A greyscale-style description of width x height with the given levels,
// bands and code-block size; the whole image valid.
inline HVOX3ImageDesc makeDesc(uint32_t width, uint32_t height, uint8_t levels, uint16_t bands,
                               uint16_t blockSize) {
  return HVOX3ImageDesc(1, width, height, levels, bands, HV_OX3_PACKETS_PER_BLOCK_BAND, blockSize,
                        HV_OX3_DATATYPE_UINT16, 0, 65535, HV_OX3_COLOURSPACE_MULTIBAND, 0,
                        HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, true, 1, 2);
}

// The packets of one code block: bands x 32, band after band.
struct BlockPackets {
  explicit BlockPackets(uint16_t bands) : bands(bands), packets(size_t{bands} * 32) {}
  uint16_t bands;
  std::vector<HVOX3Packet> packets;

  HVOX3Packet& at(uint16_t band, uint32_t plane) { return packets[size_t{band} * 32 + plane]; }
  const HVOX3Packet& at(uint16_t band, uint32_t plane) const {
    return packets[size_t{band} * 32 + plane];
  }
  std::vector<HVOX3Packet*> bandPointers() {
    std::vector<HVOX3Packet*> out(bands);
    for (uint16_t b = 0; b < bands; ++b) out[b] = &at(b, 0);
    return out;
  }
  // A non-owning copy holding only planes up to `lastPlane` of every band.
  BlockPackets truncatedAfter(uint32_t lastPlane) const {
    BlockPackets out(bands);
    for (uint16_t b = 0; b < bands; ++b) {
      for (uint32_t p = 0; p <= lastPlane && p < 32; ++p) out.at(b, p).shallowCopyFrom(at(b, p));
    }
    return out;
  }
  bool anyLoaded() const {
    for (const auto& p : packets) {
      if (p.isLoaded()) return true;
    }
    return false;
  }
};

// Planes of one block, one vector per band, row stride `stride`.
using Planes = std::vector<std::vector<int32_t>>;

inline std::vector<const int32_t*> constPointers(const Planes& planes) {
  std::vector<const int32_t*> out;
  for (const auto& p : planes) out.push_back(p.data());
  return out;
}
inline std::vector<int32_t*> pointers(Planes& planes) {
  std::vector<int32_t*> out;
  for (auto& p : planes) out.push_back(p.data());
  return out;
}

HV_MUST_USE inline HVStatus encodeBlock(const HVOX3ImageDesc& desc, uint8_t code, uint32_t index,
                            const Planes& planes, BlockPackets& packets, int32_t stride = -1,
                            uint32_t xOffset = 0, uint32_t yOffset = 0, bool raw = false) {
  HVOX3BlockGeometry geometry(desc, code, index);
  auto in = constPointers(planes);
  auto bands = packets.bandPointers();
  HVOX3CodeBlockEncoder encoder(geometry, in.data(), bands.data(), stride, xOffset, yOffset);
  HVDistortionTables tables(7);
  tables.weight = subbandEnergyFactor(code);
  return encoder.encode(tables, false, raw);
}

HV_MUST_USE inline HVStatus decodeBlock(const HVOX3ImageDesc& desc, uint8_t code, uint32_t index,
                            const BlockPackets& packets, Planes& out) {
  HVOX3BlockGeometry geometry(desc, code, index);
  out.assign(packets.bands,
             std::vector<int32_t>(size_t{geometry.blockWidth} * geometry.blockHeight, 0x5A5A5A5A));
  HVOX3CodeBlockDecoder decoder(geometry);
  auto ptrs = pointers(out);
  return decoder.decode(packets.packets.data(), ptrs.data());
}

// A photograph-like 8-bit picture centred on zero (smooth shading,
// texture, edges, grain), band b with its own phase; row stride width.
inline Planes photographLike(uint32_t width, uint32_t height, uint16_t bands) {
  Planes planes(bands, std::vector<int32_t>(size_t{width} * height));
  std::mt19937 rng(7);
  std::normal_distribution<double> grain(0.0, 2.0);
  for (uint16_t b = 0; b < bands; ++b) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const double u = double(x) / width, v = double(y) / height;
        double f = 0.35 + 0.25 * u + 0.15 * v + 0.05 * b;
        f += 0.08 * std::sin(40 * u + 7 * std::sin(9 * v) + b) * std::cos(31 * v);
        if ((x / 23 + y / 17) % 3 == 0) f += 0.12;
        if (std::hypot(u - 0.6, v - 0.4) < 0.2) f -= 0.2;
        const double s = std::clamp(f * 255 + grain(rng), 0.0, 255.0);
        planes[b][size_t{y} * width + x] = static_cast<int32_t>(std::lround(s)) - 128;
      }
    }
  }
  return planes;
}

// Random coefficients: each non-zero with probability `density`, magnitudes
// up to `maxMagnitude` (log-uniform, so every plane gets values), random
// signs.
inline std::vector<int32_t> randomCoefficients(std::mt19937& rng, size_t count, double density,
                                               uint32_t maxMagnitude) {
  std::vector<int32_t> v(count, 0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const uint32_t topBits = 32 - static_cast<uint32_t>(__builtin_clz(maxMagnitude));
  for (auto& c : v) {
    if (u(rng) >= density) continue;
    const uint32_t bits = 1 + rng() % topBits;
    uint32_t m = bits >= 32 ? rng() : rng() & ((1u << bits) - 1);
    if (m > maxMagnitude) m = maxMagnitude;
    if (m == 0) m = 1;
    c = (rng() & 1) ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
  }
  return v;
}

// The reconstruction of a coefficient decoded down to plane `lastPlane`
// (1-31) at block position (x, y) of a block `width` wide.
inline int32_t truncatedValue(int32_t v, uint32_t lastPlane, uint32_t x, uint32_t y,
                              uint32_t width) {
  const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  const uint32_t keep = ~((1u << (31 - lastPlane)) - 1);
  uint32_t m = magnitude & keep & 0x7FFFFFFF;
  if (m == 0) return 0;
  if (lastPlane < 31) {
    const uint32_t half = 1u << (30 - lastPlane);
    m += ((uint64_t{y} * width + x) % 2 == 0) ? half - 1 : half;
  }
  return v < 0 ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
}

// A run of code blocks for coders pointed at one block after another: block
// sizes growing and shrinking, band counts from 1 to 5, every subband
// orientation, edge blocks, and blocks cut (or emptied) by the valid region.
struct SequenceBlock {
  size_t desc = 0;  // into BlockSequence::descs
  uint8_t code = 0;
  uint32_t index = 0;
};
struct BlockSequence {
  std::vector<HVOX3ImageDesc> descs;
  std::vector<SequenceBlock> blocks;

  HVOX3BlockGeometry geometry(const SequenceBlock& b) const {
    return HVOX3BlockGeometry(descs[b.desc], b.code, b.index);
  }
};

inline BlockSequence blockSequence() {
  BlockSequence s;
  s.descs.push_back(makeDesc(64, 64, 0, 1, 64));   // one full 64 x 64 block
  s.descs.push_back(makeDesc(100, 70, 2, 3, 16));  // many small and edge blocks
  s.descs.push_back(makeDesc(40, 30, 1, 2, 32));
  s.descs.back().validRegion = HVRect(5, 3, 33, 27);  // cuts the blocks
  s.descs.back().adjusted = true;
  s.descs.push_back(makeDesc(130, 9, 1, 5, 64));  // wide and flat, five bands
  s.descs.push_back(makeDesc(64, 64, 0, 2, 16));
  s.descs.back().validRegion = HVRect(0, 0, 9, 9);  // leaves later blocks empty
  s.descs.back().adjusted = true;
  const SequenceBlock blocks[] = {
      {1, 0, 0}, {0, 0, 0}, {1, 5, 3}, {3, 0, 1}, {2, 0, 0}, {1, 7, 0}, {3, 3, 0},
      {4, 0, 5}, {0, 0, 0}, {2, 2, 0}, {1, 6, 2}, {4, 0, 0}, {3, 1, 1}, {1, 1, 0},
      {2, 3, 0}, {0, 0, 0}, {4, 0, 15}, {1, 4, 1},
  };
  for (const SequenceBlock& b : blocks) s.blocks.push_back(b);
  return s;
}

// Random coefficients for every band of a block, row stride its width.
inline Planes randomBlockPlanes(std::mt19937& rng, const HVOX3BlockGeometry& g, double density,
                                uint32_t maxMagnitude) {
  Planes planes;
  for (uint16_t b = 0; b < g.bandCount; ++b) {
    planes.push_back(randomCoefficients(rng, size_t{g.blockWidth} * g.blockHeight, density,
                                        maxMagnitude));
  }
  return planes;
}

}  // namespace cbtest
}  // namespace Halvern
