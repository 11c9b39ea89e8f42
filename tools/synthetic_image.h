// Synthetic test images: smooth gradients, sharp edges, periodic texture and
// noise, alone or mixed, with 1, 3 or 4 correlated bands of 8 or 16 bits.
//
// An image depends only on its HVSyntheticSpec: the generator uses integer arithmetic
// and its own random sequence, so the same seed gives the same samples on
// every platform and compiler.
#pragma once

#include <cstdint>

#include "support/status.h"
#include "tools/pnm.h"

namespace Halvern {

enum class HVSyntheticPattern : uint8_t {
  Gradient,  // smooth ramps and a gentle bowl
  Edges,     // flat shapes with sharp borders: rectangle, disc, diagonal step, thin lines
  Texture,   // periodic stripes of several periods, a fine checkerboard
  Noise,     // independent uniform samples
  Mixed,     // a gradient with shapes, texture in one part and mild noise everywhere
};

struct HVSyntheticSpec {
  uint32_t width = 64;
  uint32_t height = 64;
  uint16_t bands = 1;  // 1, 3 or 4
  uint32_t bits = 8;   // 8 (maximum 255) or 16 (maximum 65535)
  HVSyntheticPattern pattern = HVSyntheticPattern::Mixed;
  uint64_t seed = 1;
};

// Images beyond this many samples are refused.
constexpr uint64_t kSyntheticMaxSamples = uint64_t{1} << 28;

// Fills out with the image of the spec. HV_STATUS_IMAGE_INVALID_ARGUMENT for
// an empty size, a band count other than 1, 3 or 4, bits other than 8 or 16,
// an unknown pattern or more than kSyntheticMaxSamples samples.
HVStatus makeSyntheticImage(const HVSyntheticSpec& spec, HVPnmImage& out);

}  // namespace Halvern
