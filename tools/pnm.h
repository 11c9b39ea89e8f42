// Binary PGM (P5) and PPM (P6) images for test fixtures and the fixture
// tools: reading and writing, 8-bit samples (maximum value up to 255) and
// 16-bit big-endian samples (maximum value 256 to 65535).
//
// The reader takes outside files: every count is checked against the bytes
// that remain before anything is allocated, and a malformed, truncated or
// oversized file answers a status.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "support/status.h"
#include "tools/encode_source.h"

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

// The header of a P5 or P6 file: the image's shape and where its raster
// starts.
struct HVPnmHeader {
  HVImageShape shape;
  uint64_t rasterOffset = 0;
};

// Reads the header at the front of `data` (the whole file or its first
// bytes), without looking at the raster. HV_STATUS_IMAGE_READ_ERROR for a
// bad magic, a malformed header, a width, height or maximum value of 0 or a
// maximum above 65535.
HV_MUST_USE HVStatus readPnmHeader(const uint8_t* data, size_t size, HVPnmHeader& out);

// Reads one image from the bytes of a file; bytes after its raster are
// ignored. HV_STATUS_IMAGE_READ_ERROR for anything but a well-formed P5 or
// P6 image (bad magic, malformed header, width, height or maximum value of 0,
// a maximum above 65535, a sample above the maximum, a short raster);
// HV_STATUS_IMAGE_ALLOCATION_FAILED for an image whose samples would take
// more than maxSampleBytes.
// out is cleared first. maxSampleBytes lowers the limit (for tests).
HV_MUST_USE HVStatus readPnm(const uint8_t* data, size_t size, HVPnmImage& out,
                 uint64_t maxSampleBytes = kPnmMaxSampleBytes);
// The same from a file; HV_STATUS_IMAGE_OPEN_ERROR when it cannot be opened
// or read.
HV_MUST_USE HVStatus readPnmFile(const std::string& path, HVPnmImage& out);

// A P5 or P6 file read from the front as the encoder needs its rows: memory
// for the rows of the current request only (a row of tiles), whatever the
// file's size. Works on pipes too (a path such as /dev/stdin).
class HVPnmFileSource final : public HVEncodeSource {
 public:
  // The longest header read: the header must end within this many bytes.
  static constexpr uint32_t kHeaderLimit = 64 * 1024;

  HVPnmFileSource() = default;
  ~HVPnmFileSource() override;
  HVPnmFileSource(const HVPnmFileSource&) = delete;
  HVPnmFileSource& operator=(const HVPnmFileSource&) = delete;

  // Opens the file and reads its header. HV_STATUS_IMAGE_OPEN_ERROR when it
  // cannot be opened or read; HV_STATUS_IMAGE_READ_ERROR as readPnmHeader,
  // and for a regular file whose raster is shorter than its header says;
  // HV_STATUS_OX3_BAD_CONTEXT for a second call.
  HV_MUST_USE HVStatus open(const std::string& path);

  const HVImageShape& shape() const override { return header_.shape; }
  // Rows are read forwards only: a request whose first row lies above the
  // rows of the previous request is HV_STATUS_OX3_BAD_ARGUMENT (as is any
  // request before open). HV_STATUS_IMAGE_READ_ERROR for a short raster or
  // a sample above the maximum; HV_STATUS_IMAGE_ALLOCATION_FAILED when the
  // rows cannot be held.
  HV_MUST_USE HVStatus region(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                  HVSampleView& out) override;

 private:
  // Reads the next row of the raster into `row` (width x bands samples).
  HV_MUST_USE HVStatus readRow(uint16_t* row);
  // Fills `bytes` from the header's leftover bytes, then from the file.
  bool readBytes(uint8_t* bytes, size_t count);

  std::FILE* file_ = nullptr;
  HVPnmHeader header_;
  // Raster bytes read together with the header, not handed out yet.
  std::vector<uint8_t> pending_;
  size_t pendingAt_ = 0;
  std::vector<uint8_t> rowBytes_;
  // The rows [rowsY0_, nextRow_) of the image, full width.
  std::vector<uint16_t> rows_;
  uint32_t rowsY0_ = 0;
  uint32_t nextRow_ = 0;
};

// Writes a P5 image (1 band) or a P6 image (3 bands). HV_STATUS_IMAGE_INVALID_ARGUMENT
// for another band count, an empty image, a maximum value of 0, a sample
// count that does not match the size, or a sample above the maximum.
HV_MUST_USE HVStatus writePnm(const HVPnmImage& image, std::vector<uint8_t>& out);
// The same to a file; HV_STATUS_IMAGE_WRITE_ERROR when it cannot be written.
HV_MUST_USE HVStatus writePnmFile(const std::string& path, const HVPnmImage& image);

// One plane of int32 values per band, row stride the width.
HV_MUST_USE HVStatus pnmToPlanes(const HVPnmImage& image, std::vector<std::vector<int32_t>>& planes);
// An image from planes (row stride the width), each value clamped to
// [0, maxValue]. HV_STATUS_IMAGE_INVALID_ARGUMENT for no planes, planes
// shorter than width x height, an empty size or a maximum value of 0.
HV_MUST_USE HVStatus planesToPnm(const std::vector<std::vector<int32_t>>& planes, uint32_t width,
                     uint32_t height, uint16_t maxValue, HVPnmImage& out);

}  // namespace Halvern
