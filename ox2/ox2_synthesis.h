// From quantiser indices to pixels: dequantisation with the subtractive
// dither, the inverse 9/7 lifting transform of one line, and the conversion
// of the synthesized components (Y, I, Q and a fourth) into grey, RGB or
// CMYK samples of a pixel buffer.
//
// All coefficient and pixel arithmetic is on 32-bit floats and every stored
// intermediate is rounded to float, in the order written below, so that two
// decoders that follow it agree bit for bit. The synthesis of a whole level
// tree (HVOX2LevelNode::synthesize) lives in ox2_synthesis.cpp as well; the
// tree itself is declared in ox2/ox2_huffman.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/pixel_buffer.h"
#include "ox3/geometry.h"
#include "support/status.h"

namespace Halvern {

// Level factor of the effective step (double).
constexpr double kOX2LevelFactor = 1.5133282207855925;
// Reconstruction offset of non-zero indices.
constexpr float kOX2ReconstructionOffset = 0.4399999976158142f;
// The four inverse lifting steps.
constexpr float kOX2LiftDelta = 0.4435068368911743f;
constexpr float kOX2LiftGamma = 0.8829110860824585f;
constexpr float kOX2LiftBeta = 0.05298011749982834f;
constexpr float kOX2LiftAlpha = 1.586134433746338f;
// R = Y + aI I + aQ Q, G = Y + bI I + bQ Q, B = Y + cI I + cQ Q.
constexpr float kOX2ColorAI = 0.9452160596847534f;
constexpr float kOX2ColorAQ = 0.6327160596847534f;
constexpr float kOX2ColorBI = -0.28935185074806213f;
constexpr float kOX2ColorBQ = -0.6018518805503845f;
constexpr float kOX2ColorCI = -1.0995370149612427f;
constexpr float kOX2ColorCQ = 1.7129629850387573f;

// The 128 x 128 dither pattern that the encoder adds to band 0 of every
// subband, row after row (row index = y). Values lie in [-0.25, 0.25].
class HVOX2DitherPattern {
 public:
  static constexpr uint32_t kSize = 128;
  // The whole table, kSize * kSize floats.
  static const float* data();
  // PAT[y mod 128][x mod 128].
  static float at(uint32_t y, uint32_t x) { return data()[(y % kSize) * kSize + (x % kSize)]; }
};

// The effective step of one band of one leaf:
// float(float(1 / D^M) / gain * step), M the decode level of the read.
float effectiveStep(float step, float gain, int32_t decodeLevel);

// Turns the indices of one decoded block part B into coefficients.
class HVOX2Dequantizer {
 public:
  // `blockPart` is B, in sample coordinates of the subband (borrowed).
  // `ditherOffsets` points to the subband's dither x and dither y bytes
  // (borrowed); null when no dither is to be removed.
  HVOX2Dequantizer(const HVRect& blockPart, const uint8_t* ditherOffsets);

  // B's width x height.
  uint64_t count() const { return count_; }

  // out[i] = the coefficient of index in[i] for the effective step s; then,
  // with dither offsets, the pattern scaled by -s is added. s = 0 gives all
  // zeros and no dither. `out` and `in` must not overlap.
  void dequantizeIndices(float* out, const int32_t* in, float s) const;

  // values[y][x] += factor * PAT[(dy + B.y0 + y) mod 128][(dx + B.x0 + x) mod 128].
  void addScaledPattern(float* values, float factor) const;

 private:
  const HVRect& blockPart_;       // borrowed
  const uint8_t* ditherOffsets_;  // borrowed, may be null
  uint64_t count_;
};

// The dequantised value of one index for the step s and half step h.
float dequantizeIndex(int32_t index, float s, float h);

// Inverse 9/7 lifting of one line of a level: the signal x[0 ... nL + nH - 1]
// with x[2i] = L[i] and x[2i + 1] = H[i], extended by whole-sample symmetry,
// gives its samples x[s0 ... s1], written contiguously to `out`.
//
// `low` points to the first low sample the caller holds, which is low sample
// max(0, ceil((s0 - 3) / 2)); `high` to high sample max(0, ceil((s0 - 5) / 2)).
// Consecutive samples are `stride` floats apart. nL and nH are the whole band
// lengths at that level; lowHeld and highHeld the samples held behind the
// two pointers, which are never read past (a sample that the output does
// not need and that is not held reads as 0). `work` holds at least
// s1 - s0 + 9 floats. A line of length 1 passes its low sample through.
void inverseLift97(float* out, int32_t s0, int32_t s1, const float* low, const float* high,
                   ptrdiff_t stride, int32_t nL, int32_t nH, int32_t lowHeld, int32_t highHeld,
                   float* work);

// Converts the synthesized planes (P0 = Y, P1 = I, P2 = Q, P3) of width x
// height samples each, row after row, into the buffer's window. bandCount
// is the file's band count: 1 gives grey, 3 RGB, 4 CMYK (uint8 and uint16
// only; HV_STATUS_OX2_BAD_COLOR_CONVERSION for float32). Other band counts and
// data types write nothing and answer 0. A window smaller than width x
// height answers HV_STATUS_IMAGE_INVALID_ARGUMENT and a buffer with fewer
// bands than written HV_STATUS_IMAGE_MISMATCH_BANDS, both before anything
// is written.
HV_MUST_USE HVStatus yiqToRgb(HVPixelBuffer& buffer, uint32_t bandCount, uint32_t width, uint32_t height,
                  const float* const* planes);

// The typed forms behind yiqToRgb; `max` is the largest sample value.
// Each writes `rows` rows of `width` samples per band, `rowStride` samples
// apart, into out[0 ... bands - 1].
void yiqToRgb8(uint8_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
               const float* const* planes, uint32_t bands);
void yiqToRgb16(uint16_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                const float* const* planes, uint32_t bands, float max);
void yiqToRgbFloat(float* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                   const float* const* planes, uint32_t bands, float max);
void yiqkToCmyk8(uint8_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                 const float* const* planes, float max);
void yiqkToCmyk16(uint16_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                  const float* const* planes, float max);

}  // namespace Halvern
