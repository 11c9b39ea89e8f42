// Test helpers for the image info, the decoder state and the per-image
// optimizer: fixture files made with the fixture encoder, opened as
// containers over memory streams, and the comparisons of decoded pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ox3/container.h"
#include "ox3/geometry.h"
#include "support/status.h"
#include "support/stream.h"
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

// A new opened memory stream holding the bytes at position 0.
std::unique_ptr<HVStream> memoryStreamOf(const std::vector<uint8_t>& bytes);
// The bytes of a memory stream (or any seekable stream), read from 0.
std::vector<uint8_t> streamBytes(HVStream& stream);

// A container over a stream of its own.
struct OpenedContainer {
  std::unique_ptr<HVStream> stream;
  std::unique_ptr<HVOX3FileContainer> container;
};
// Opens the bytes as a container (keeping the stream open).
HV_MUST_USE HVStatus openContainer(const std::vector<uint8_t>& bytes, OpenedContainer& out);

// Rewrites the description of image `imageId` (every image when 0): its
// valid region and first level, which must make a valid description. The
// rest of the file is copied.
HV_MUST_USE HVStatus withRegion(const std::vector<uint8_t>& bytes, uint32_t imageId, const HVRect& region,
                    uint8_t firstLevel, std::vector<uint8_t>& out);

// The part of an image at (x0, y0) of the given size.
HVPnmImage cropImage(const HVPnmImage& image, uint32_t x0, uint32_t y0, uint32_t width,
                     uint32_t height);
// The image reduced `levels` times by the 5/3 low-pass, as the fixture
// encoder and decoder do it: encodes the image losslessly and decodes the
// file after its description was given a first level (the whole region).
HV_MUST_USE HVStatus reducedImage(const HVPnmImage& image, uint8_t levels, HVPnmImage& out);

// Decodes the first image of a file at full resolution of its valid region.
HV_MUST_USE HVStatus decodeFirstImage(const std::vector<uint8_t>& bytes, HVPnmImage& out);

// Mean squared error of two images of the same size and bands; a negative
// value when they differ in layout.
double meanSquaredError(const HVPnmImage& a, const HVPnmImage& b);
// The same over a rectangle (inclusive) of both.
double meanSquaredErrorIn(const HVPnmImage& a, const HVPnmImage& b, const HVRect& r);

}  // namespace Halvern::test
