/*
 * Splits an image into 5/3 wavelet subbands and feeds them to the decoder's synthesis engine for
 * the way back. For each band, forwardWavelet53 repeats one step per level: lift the rows, lift
 * the columns, scatter the interleaved details into their planes, and pack the low-pass samples
 * into the corner as the next picture. synthesizeRegion wraps finished planes in a row source from
 * which the engine takes its rows. Plane sizes and the transform's indexing both give the low half
 * the extra sample of an odd side, so the two must change together.
 */
#include "tools/forward_wavelet.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace Halvern {

namespace {

// Mirrors an index at both ends without repeating the end sample. For n = 5 the period is 8: -1
// becomes 7 and then 1, 5 becomes 3, and 8 becomes 0.
int64_t reflect(int64_t p, int64_t n) {
  // A single sample would make the period 0, and a remainder by 0 is undefined.
  if (n <= 1) return 0;
  const int64_t period = 2 * (n - 1);
  int64_t m = p % period;
  // The remainder of a negative index is negative or zero in C++, so it is moved into 0 .. period
  // - 1.
  if (m < 0) m += period;
  return m >= n ? period - m : m;
}

// Forward lifting of n samples spaced `step` apart: first the high-pass
// samples lose the rounded mean of their even neighbours (undoing the
// synthesis's second step), then the low-pass samples gain the rounded
// quarter of their updated odd neighbours (undoing its first step).
void forwardLift(int32_t* x, int64_t n, ptrdiff_t step) {
  if (n < 2) return;
  auto at = [&](int64_t p) -> int64_t { return x[reflect(p, n) * step]; };
  // This loop reads even samples that are still unchanged, and the next one reads odd samples that
  // are already updated; merging or swapping them would break the exact inverse. For an even n the
  // last odd index has no right neighbour, and reflect gives n - 2, so the left one counts twice.
  for (int64_t p = 1; p < n; p += 2) {
    x[p * step] = static_cast<int32_t>(at(p) - liftR2(at(p - 1) + at(p + 1)));
  }
  for (int64_t p = 0; p < n; p += 2) {
    x[p * step] = static_cast<int32_t>(at(p) + liftR4(at(p - 1) + at(p + 1)));
  }
}

}  // namespace

void forwardLift53(int32_t* x, size_t n) { forwardLift(x, static_cast<int64_t>(n), 1); }

uint32_t extentAtLevel(uint32_t n, uint32_t level) {
  // 64 bits keep v + 1 from wrapping at the largest n. An extent of 13 at level 2 goes 13, 7, 4;
  // at 1 it stops shrinking.
  uint64_t v = n;
  for (uint32_t i = 0; i < level && v > 1; ++i) v = (v + 1) / 2;
  return static_cast<uint32_t>(v);
}

HVStatus HVSubbandPlanes::initialize(uint32_t width, uint32_t height, uint8_t levels,
                                     uint16_t bands) {
  // The old state is dropped first, so a failed call leaves no subbands rather than those of an
  // earlier image.
  sizes_.clear();
  values_.clear();
  width_ = height_ = 0;
  levels_ = 0;
  bands_ = 0;
  if (width == 0 || height == 0 || bands == 0 || levels > kOX3MaxSynthesisLevels) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  try {
    sizes_.resize(size_t{4} * levels + 1);
    uint32_t w = width;
    uint32_t h = height;
    // Runs from the finest level to the coarsest, although codes count from the coarsest. A 5 x 4
    // image with 2 levels gets HL 2 x 2, LH 3 x 2 and HH 2 x 2 at k = 1, then splits the remaining
    // 3 x 2 at k = 0. A side of 1 halves to 0, which gives empty detail planes.
    for (size_t k = levels; k-- > 0;) {
      const uint32_t lowW = static_cast<uint32_t>((uint64_t{w} + 1) / 2);
      const uint32_t lowH = static_cast<uint32_t>((uint64_t{h} + 1) / 2);
      sizes_[4 * k + 1] = {lowW, lowH};
      sizes_[4 * k + 2] = {w / 2, lowH};
      sizes_[4 * k + 3] = {lowW, h / 2};
      sizes_[4 * k + 4] = {w / 2, h / 2};
      w = lowW;
      h = lowH;
    }
    sizes_[kOX3LowBandCode] = {w, h};
    values_.resize(sizes_.size());
    for (size_t c = 0; c < sizes_.size(); ++c) {
      values_[c].assign(size_t{bands} * sizes_[c].width * sizes_[c].height, 0);
    }
  } catch (const std::bad_alloc&) {
    sizes_.clear();
    values_.clear();
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    sizes_.clear();
    values_.clear();
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  width_ = width;
  height_ = height;
  levels_ = levels;
  bands_ = bands;
  return HV_STATUS_SUCCESS;
}

HVStatus forwardWavelet53(const int32_t* const* bandPlanes, size_t stride, uint32_t width,
                          uint32_t height, uint8_t levels, uint16_t bands, HVSubbandPlanes& out) {
  HV_RETURN_IF_ERROR(out.initialize(width, height, levels, bands));
  if (bandPlanes == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  std::vector<int32_t> image;
  try {
    image.resize(size_t{width} * height);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  for (uint16_t b = 0; b < bands; ++b) {
    // The current level's picture, w x h with row stride `width`.
    for (uint32_t y = 0; y < height; ++y) {
      std::copy(bandPlanes[b] + size_t{y} * stride, bandPlanes[b] + size_t{y} * stride + width,
                image.begin() + static_cast<ptrdiff_t>(size_t{y} * width));
    }
    uint32_t w = width;
    uint32_t h = height;
    for (size_t k = levels; k-- > 0;) {
      // Lifting rounds, so rows and columns cannot trade places without changing the coefficients.
      // Columns step by the full `width` even when the picture has shrunk to w.
      for (uint32_t y = 0; y < h; ++y) forwardLift(image.data() + size_t{y} * width, w, 1);
      for (uint32_t x = 0; x < w; ++x) {
        forwardLift(image.data() + x, h, static_cast<ptrdiff_t>(width));
      }
      const uint32_t lowW = (w + 1) / 2;
      const uint32_t lowH = (h + 1) / 2;
      int32_t* hl = out.plane(static_cast<uint32_t>(4 * k + 2), b);
      int32_t* lh = out.plane(static_cast<uint32_t>(4 * k + 3), b);
      int32_t* hh = out.plane(static_cast<uint32_t>(4 * k + 4), b);
      const uint32_t highW = w / 2;
      for (uint32_t y = 0; y < h; ++y) {
        const int32_t* row = image.data() + size_t{y} * width;
        for (uint32_t x = 0; x < w; ++x) {
          const int32_t v = row[x];
          const size_t lowX = x / 2;
          const size_t rowLow = y / 2;
          // An odd x is high-pass across and an odd y high-pass down, so (5, 2) goes to HL column
          // 2, row 1. Samples with both even are left for the next level.
          if ((y & 1) == 0 && (x & 1) == 1) hl[rowLow * highW + lowX] = v;
          if ((y & 1) == 1 && (x & 1) == 0) lh[rowLow * lowW + lowX] = v;
          if ((y & 1) == 1 && (x & 1) == 1) hh[rowLow * highW + lowX] = v;
        }
      }
      // The LL moves to the top-left corner for the next coarser level.
      for (uint32_t y = 0; y < lowH; ++y) {
        for (uint32_t x = 0; x < lowW; ++x) {
          // Works in place because, in this ascending order, a write never lands on a sample still
          // to be read. It must follow the scatter above, since it overwrites detail samples.
          image[size_t{y} * width + x] = image[size_t{2 * y} * width + 2 * x];
        }
      }
      w = lowW;
      h = lowH;
    }
    // With 0 levels the loop above does not run, and this copies the whole image unchanged.
    int32_t* low = out.plane(kOX3LowBandCode, b);
    for (uint32_t y = 0; y < h; ++y) {
      std::copy(image.begin() + static_cast<ptrdiff_t>(size_t{y} * width),
                image.begin() + static_cast<ptrdiff_t>(size_t{y} * width + w), low + size_t{y} * w);
    }
  }
  return HV_STATUS_SUCCESS;
}

HVSubbandPlaneSource::HVSubbandPlaneSource(const HVSubbandPlanes* planes) : planes_(planes) {
  if (planes_ != nullptr) calls_.assign(planes_->subbandCount(), 0);
}

void HVSubbandPlaneSource::failAfter(uint64_t calls, HVStatus status) {
  failAfter_ = calls;
  failStatus_ = status;
}

HVStatus HVSubbandPlaneSource::getRows(int32_t** out, uint8_t subband, uint32_t row,
                                       uint32_t firstColumn, uint32_t lastColumn) {
  if (failAfter_ == 0) return failStatus_;
  if (planes_ == nullptr || out == nullptr || subband >= planes_->subbandCount() ||
      row >= planes_->height(subband) || firstColumn > lastColumn ||
      lastColumn >= planes_->width(subband)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // The pointers handed out start at firstColumn, not at the row's start: row 2 from column 3 in a
  // subband 10 wide is offset 23. They lead into the planes themselves, so writing through them
  // would change the coefficients.
  const size_t offset = size_t{row} * planes_->width(subband) + firstColumn;
  for (uint16_t b = 0; b < planes_->bandCount(); ++b) {
    out[b] = const_cast<int32_t*>(planes_->plane(subband, b)) + offset;
  }
  if (failAfter_ != UINT64_MAX) --failAfter_;
  ++calls_[subband];
  ++total_;
  return HV_STATUS_SUCCESS;
}

HVStatus synthesizeRegion(const HVSubbandPlanes& planes, uint8_t level, const HVRect& region,
                          int32_t* const* out, size_t stride) {
  // Keeps the level subtraction below from going negative.
  if (level > planes.levelCount()) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVSubbandPlaneSource source(&planes);
  HVOX3Synthesis engine;
  HV_RETURN_IF_ERROR(
      engine.initialize(static_cast<uint8_t>(planes.levelCount() - level), planes.bandCount(),
                        extentAtLevel(planes.imageWidth(), level),
                        extentAtLevel(planes.imageHeight(), level), region, &source));
  return engine.readRows(static_cast<uint32_t>(region.y0), static_cast<uint32_t>(region.y1), out,
                         stride);
}

}  // namespace Halvern
