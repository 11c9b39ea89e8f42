// Fixture images for tests: synthetic pictures, encoded by the fixture
// encoder, and compared sample for sample (each records a test failure when
// it goes wrong).
#pragma once

#include <cstdint>
#include <vector>

#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern::test {

// A synthetic image of the mixed pattern.
HVPnmImage syntheticImage(uint32_t width, uint32_t height, uint16_t bands, uint32_t bits = 8,
                          uint64_t seed = 7,
                          HVSyntheticPattern pattern = HVSyntheticPattern::Mixed);

// The image encoded by the fixture encoder (empty on failure, with a test
// failure recorded).
std::vector<uint8_t> encodeImage(const HVPnmImage& image, const HVOX3EncodeOptions& options);

// Expects two pictures of the same size and bands with the same samples.
void expectSamePixels(const HVPnmImage& a, const HVPnmImage& b);

}  // namespace Halvern::test
