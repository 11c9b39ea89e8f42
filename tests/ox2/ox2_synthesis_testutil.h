// A scalar oracle of the OX2 wavelet synthesis for tests: the 9/7 line
// transform over a whole symmetrically extended line, written straight from
// its four lifting steps, and whole-image synthesis of a subband pyramid
// level by level (columns, then rows).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace Halvern {
class HVOX2LevelNode;
}

namespace Halvern::ox2test {

// x[2i] = low[i], x[2i + 1] = high[i], synthesized.
std::vector<float> oracleLine(const std::vector<float>& low, const std::vector<float>& high);

std::vector<float> randomFloats(std::mt19937& rng, size_t n);

// One band of a whole subband or image.
struct Plane {
  int32_t w = 0;
  int32_t h = 0;
  std::vector<float> v;
  float at(int32_t x, int32_t y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// One level from its four full subbands into a W x H image.
Plane oracleLevel(const Plane& ll, const Plane& hl, const Plane& lh, const Plane& hh, int32_t W,
                  int32_t H);

// The subbands of an image in subband order (the coarsest low-pass band,
// then per level from coarse to fine: x-high, y-high, both high) and the
// image they synthesize to.
struct Pyramid {
  std::vector<Plane> subbands;
  Plane image;
};

// The sizes of the 3 * levels + 1 subbands of a W x H image.
void subbandSizes(int32_t W, int32_t H, int32_t levels, std::vector<int32_t>& widths,
                  std::vector<int32_t>& heights);
// Synthesizes py.subbands (levels levels over W x H) into py.image.
void synthesizePyramid(Pyramid& py, int32_t W, int32_t H, int32_t levels);
Pyramid randomPyramid(std::mt19937& rng, int32_t W, int32_t H, int32_t levels);

// Fills every non-empty leaf of the tree from the subbands (every band gets
// the same values).
void fillLeaves(HVOX2LevelNode& root, const Pyramid& py);

}  // namespace Halvern::ox2test
