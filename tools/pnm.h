// Binary PGM (P5) and PPM (P6) images for test fixtures and the fixture
// tools: reading and writing, 8-bit samples (maximum value up to 255) and
// 16-bit big-endian samples (maximum value 256 to 65535).
//
// The reader takes outside files: every count is checked against the bytes
// that remain before anything is allocated, and a malformed, truncated or
// oversized file answers a status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/status.h"

namespace Halvern {

// An image of unsigned samples of at most 16 bits, pixel-interleaved (band
// after band within a pixel). PGM and PPM hold 1 and 3 bands; the synthetic
// images also come with 4.
struct HVPnmImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bands = 0;
  uint16_t maxValue = 0;  // the largest sample value the image may hold
  std::vector<uint16_t> samples;

  uint16_t sample(uint32_t x, uint32_t y, uint16_t band) const {
    return samples[(size_t{y} * width + x) * bands + band];
  }
  uint16_t& sample(uint32_t x, uint32_t y, uint16_t band) {
    return samples[(size_t{y} * width + x) * bands + band];
  }
  // 8 for a maximum value up to 255, else 16.
  uint32_t bitsPerSample() const { return maxValue <= 255 ? 8 : 16; }
};

// Images whose samples would take more than this many bytes in memory are
// refused by the reader.
constexpr uint64_t kPnmMaxSampleBytes = uint64_t{1} << 30;

// Reads one image from the bytes of a file; bytes after its raster are
// ignored. HV_STATUS_IMAGE_READ_ERROR for anything but a well-formed P5 or
// P6 image (bad magic, malformed header, width, height or maximum value of 0,
// a maximum above 65535, a sample above the maximum, a short raster);
// HV_STATUS_IMAGE_ALLOCATION_FAILED for an image whose samples would take
// more than maxSampleBytes.
// out is cleared first. maxSampleBytes lowers the limit (for tests).
HVStatus readPnm(const uint8_t* data, size_t size, HVPnmImage& out,
                 uint64_t maxSampleBytes = kPnmMaxSampleBytes);
// The same from a file; HV_STATUS_IMAGE_OPEN_ERROR when it cannot be opened
// or read.
HVStatus readPnmFile(const std::string& path, HVPnmImage& out);

// Writes a P5 image (1 band) or a P6 image (3 bands). HV_STATUS_IMAGE_INVALID_ARGUMENT
// for another band count, an empty image, a maximum value of 0, a sample
// count that does not match the size, or a sample above the maximum.
HVStatus writePnm(const HVPnmImage& image, std::vector<uint8_t>& out);
// The same to a file; HV_STATUS_IMAGE_WRITE_ERROR when it cannot be written.
HVStatus writePnmFile(const std::string& path, const HVPnmImage& image);

// One plane of int32 values per band, row stride the width.
HVStatus pnmToPlanes(const HVPnmImage& image, std::vector<std::vector<int32_t>>& planes);
// An image from planes (row stride the width), each value clamped to
// [0, maxValue]. HV_STATUS_IMAGE_INVALID_ARGUMENT for no planes, planes
// shorter than width x height, an empty size or a maximum value of 0.
HVStatus planesToPnm(const std::vector<std::vector<int32_t>>& planes, uint32_t width,
                     uint32_t height, uint16_t maxValue, HVPnmImage& out);

}  // namespace Halvern
