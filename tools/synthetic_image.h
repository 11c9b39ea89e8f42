// Synthetic test images: smooth gradients, sharp edges, periodic texture and
// noise, alone or mixed, with 1, 3 or 4 correlated bands of 8 or 16 bits.
//
// An image depends only on its HVSyntheticSpec: the generator uses integer arithmetic
// and its own random sequence, so the same seed gives the same samples on
// every platform and compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/status.h"
#include "tools/encode_source.h"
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

// Images beyond this many samples are refused by makeSyntheticImage.
constexpr uint64_t kSyntheticMaxSamples = uint64_t{1} << 28;
// Sides beyond this are refused by the source (the generator's arithmetic
// stays within 64 bits up to it).
constexpr uint32_t kSyntheticMaxSide = uint32_t{1} << 20;

// Fills out with the image of the spec. HV_STATUS_IMAGE_INVALID_ARGUMENT for
// an empty size, a band count other than 1, 3 or 4, bits other than 8 or 16,
// an unknown pattern or more than kSyntheticMaxSamples samples.
HV_MUST_USE HVStatus makeSyntheticImage(const HVSyntheticSpec& spec, HVPnmImage& out);

// The same image made a region at a time from the regions' coordinates, in
// any order: a region's samples equal those of makeSyntheticImage's image
// there. Memory holds one region only.
class HVSyntheticSource final : public HVEncodeSource {
 public:
  HVSyntheticSource();
  ~HVSyntheticSource() override;

  // HV_STATUS_IMAGE_INVALID_ARGUMENT as makeSyntheticImage, but for a side
  // above kSyntheticMaxSide in place of the sample limit;
  // HV_STATUS_OX3_BAD_CONTEXT for a second call.
  HV_MUST_USE HVStatus initialize(const HVSyntheticSpec& spec);

  const HVImageShape& shape() const override { return shape_; }
  // HV_STATUS_OX3_BAD_ARGUMENT before initialize or for a region outside the
  // image; HV_STATUS_IMAGE_ALLOCATION_FAILED when it cannot be held.
  HV_MUST_USE HVStatus region(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                  HVSampleView& out) override;

  // Writes the region's samples to `out`, rows `rowStride` samples apart.
  // The region must lie inside the image of an initialised source.
  void generate(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height, uint16_t* out,
                size_t rowStride) const;

 private:
  struct Generator;

  HVSyntheticSpec spec_;
  HVImageShape shape_;
  std::unique_ptr<Generator> generator_;
  std::vector<uint16_t> samples_;
};

}  // namespace Halvern
