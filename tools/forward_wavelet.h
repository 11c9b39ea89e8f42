// Forward reversible 5/3 analysis for test support (fixture encoders), the
// exact inverse of the decoder's synthesis (ox3/wavelet53.h): the same
// rounding, border extension and subband placement, the passes in reverse
// order (rows first, then columns, at each level).
//
// The result holds every subband of the image description's table, code 0 to
// 4 x levels, each with one plane per band. Code 0 is the low-pass band left
// after all levels; codes 4k + 2, 4k + 3 and 4k + 4 are the HL, LH and HH
// details of level k (0 the coarsest). Codes 4k + 1 have their table sizes
// but stay zero: the synthesis rebuilds each level's LL from the coarser
// level and never reads them.
//
// Every lifting step adds to or subtracts from one sample a function of other
// samples, in 64-bit arithmetic reduced to 32 bits, so analysis followed by
// synthesis gives back every 32-bit input exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ox3/geometry.h"
#include "ox3/wavelet53.h"
#include "support/status.h"

namespace Halvern {

// In-place forward lifting of one whole signal of n samples: afterwards the
// even indices hold low-pass and the odd indices high-pass coefficients. One
// sample stays as it is. inverseLift53 undoes it.
void forwardLift53(int32_t* x, size_t n);

// The extent of one axis at `level` levels below n: (n + 1) / 2, level times.
uint32_t extentAtLevel(uint32_t n, uint32_t level);

// Coefficient planes of every subband of one decomposition, all bands.
// Plane (code, band) has width(code) x height(code) values, row stride
// width(code).
class HVSubbandPlanes {
 public:
  HVSubbandPlanes() = default;

  // Sizes every subband from the image's width, height and levels (the
  // description's subband table) and zeroes every plane.
  // HV_STATUS_OX3_BAD_ARGUMENT for an empty image, no bands or levels above
  // 63; HV_STATUS_OX3_OUT_OF_MEMORY when the planes cannot be had.
  HV_MUST_USE HVStatus initialize(uint32_t width, uint32_t height, uint8_t levels, uint16_t bands);

  uint32_t imageWidth() const { return width_; }
  uint32_t imageHeight() const { return height_; }
  uint8_t levelCount() const { return levels_; }
  uint16_t bandCount() const { return bands_; }
  uint32_t subbandCount() const { return static_cast<uint32_t>(sizes_.size()); }
  uint32_t width(uint32_t code) const { return sizes_[code].width; }
  uint32_t height(uint32_t code) const { return sizes_[code].height; }
  int32_t* plane(uint32_t code, uint16_t band) {
    return values_[code].data() + size_t{band} * sizes_[code].width * sizes_[code].height;
  }
  const int32_t* plane(uint32_t code, uint16_t band) const {
    return values_[code].data() + size_t{band} * sizes_[code].width * sizes_[code].height;
  }

 private:
  struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint8_t levels_ = 0;
  uint16_t bands_ = 0;
  std::vector<Size> sizes_;
  std::vector<std::vector<int32_t>> values_;
};

// Analyses an image of `bands` planes (band b at bandPlanes[b], row stride
// `stride` values) into `levels` levels. Errors as HVSubbandPlanes::initialize.
HV_MUST_USE HVStatus forwardWavelet53(const int32_t* const* bandPlanes, size_t stride, uint32_t width,
                          uint32_t height, uint8_t levels, uint16_t bands, HVSubbandPlanes& out);

// A subband row source over in-memory planes for the synthesis engine. Every
// request is checked against the subband table: a code beyond it, or a row or
// column outside the subband, answers HV_STATUS_OX3_BAD_ARGUMENT. It can be
// told to fail, to show how the engine passes a source failure on.
class HVSubbandPlaneSource : public HVOX3SubbandRowSource {
 public:
  // The planes are borrowed and must outlive the source.
  explicit HVSubbandPlaneSource(const HVSubbandPlanes* planes);

  HV_MUST_USE HVStatus getRows(int32_t** out, uint8_t subband, uint32_t row, uint32_t firstColumn,
                   uint32_t lastColumn) override;

  // After `calls` more successful calls, every call answers `status`.
  void failAfter(uint64_t calls, HVStatus status);
  // Calls answered, per subband code, and in total.
  uint64_t callsFor(uint32_t code) const { return code < calls_.size() ? calls_[code] : 0; }
  uint64_t totalCalls() const { return total_; }

 private:
  const HVSubbandPlanes* planes_;  // borrowed
  std::vector<uint64_t> calls_;
  uint64_t total_ = 0;
  uint64_t failAfter_ = UINT64_MAX;
  HVStatus failStatus_ = HV_STATUS_SUCCESS;
};

// Synthesises a region of the image at `level` levels below full resolution
// (0 the full image, up to the decomposition's level count) from the planes,
// through the decoder's engine: row r, column c of the region goes to
// out[b][(r - region.y0) * stride + (c - region.x0)]. Errors of the engine.
HV_MUST_USE HVStatus synthesizeRegion(const HVSubbandPlanes& planes, uint8_t level, const HVRect& region,
                          int32_t* const* out, size_t stride);

}  // namespace Halvern
