/*
 * Turns quantiser indices into coefficients, coefficients into component planes and planes into
 * pixels. The dequantizer scales a block's indices by the effective step and takes the dither
 * pattern out again. A level node then works from the leaves up: it synthesizes its four children,
 * runs inverseLift97 down their columns into two transposed halves and along the rows of those
 * halves, and frees each child band once it has been used. The finished planes go through
 * yiqToRgb, which checks the buffer before it picks the typed converter. Dither must come off
 * before the lifting, which mixes neighbouring samples.
 */
#include "ox2/ox2_synthesis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ox2/ox2_huffman.h"
#include "support/exception.h"

// The arithmetic below is fixed operation by operation; a fused multiply-add
// would round differently, so none may be formed.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace Halvern {

namespace {

// Pinned entries of the dither pattern: (row, first column, eight values).
struct PatternRun {
  // Position of the first value; the eight values must fit in the row, so column is at most kSize
  // - 8.
  uint32_t row;
  uint32_t column;
  float values[8];
};
const PatternRun kPatternRuns[] = {
    {0, 0, {-0.164586f, 0.124951f, -0.201814f, 0.185233f, 0.038652f, 0.142900f, 0.096097f,
            -0.065617f}},
    {1, 0, {0.178876f, 0.144467f, 0.039238f, -0.200255f, 0.164084f, 0.123598f, 0.204186f,
            0.006071f}},
    {127, 120, {0.220915f, -0.110192f, 0.204271f, -0.175674f, -0.041220f, 0.228459f, 0.132776f,
                0.188835f}},
};
constexpr float kPatternLow = -0.2499380f;
constexpr float kPatternHigh = 0.2499930f;

// Built in the constructor and not changed afterwards, so the pointer from
// HVOX2DitherPattern::data() can be shared by all dequantizers.
struct PatternTable {
  float values[HVOX2DitherPattern::kSize * HVOX2DitherPattern::kSize];

  PatternTable() {
    // The entries not pinned above: a fixed uniform spread over the
    // pattern's range (xorshift32 from a fixed seed).
    uint32_t x = 0x2545F491u;
    // Each entry depends on all the draws before it, so the loop has to visit every entry in
    // storage order, including those that are overwritten below; skipping one would shift the rest
    // of the pattern.
    for (float& v : values) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // The top 24 bits of x give u in [0, 1], both ends included. The mapping to the pattern's
      // range is done in double and rounded to float once.
      const double u = static_cast<double>(x >> 8) / 16777215.0;
      v = static_cast<float>(kPatternLow + u * (double{kPatternHigh} - kPatternLow));
    }
    // Runs after the fill, otherwise the generated values would replace the pinned ones. The last
    // run starts at 127 * 128 + 120 = 16376 and ends on the table's final entry, 16383.
    for (const PatternRun& run : kPatternRuns) {
      for (uint32_t i = 0; i < 8; ++i) {
        values[run.row * HVOX2DitherPattern::kSize + run.column + i] = run.values[i];
      }
    }
  }
};

// Number of table entries on each side of 0 in dequantizeIndices.
constexpr int32_t kTableReach = 45;

// Integer division truncates towards zero, which is already the ceiling for negative values, so
// only the positive side needs the + 1: 5 gives 3, 4 gives 2, -3 gives -1.
inline int32_t ceilHalf(int32_t v) {
  // ceil(v / 2) for any sign.
  return v >= 0 ? (v + 1) / 2 : -((-v) / 2);
}

// Whole-sample symmetric extension of an index into [0, n).
inline int32_t mirrorIndex(int32_t j, int32_t n) {
  // A single sample would make the period 0 and the remainder below a division by zero.
  if (n == 1) return 0;
  const int32_t period = 2 * (n - 1);
  // With n = 5 the period is 8: j = -2 leaves remainder -2, becomes 6 and folds to 2; j = 5 folds
  // to 3. The period is even, so an index keeps its parity, and a mirrored low sample is still a
  // low sample.
  int32_t m = j % period;
  if (m < 0) m += period;
  return m < n ? m : period - m;
}

// NaN (an overflowing step or colour sum) clamps to 0 like a negative value.
inline float clampTo(float v, float max) {
  // Written as a negated comparison because every comparison with NaN is false; v < 0 would let
  // NaN through to the integer conversions, where it is undefined behaviour.
  if (!(v >= 0.0f)) return 0.0f;
  if (v >= max) return max;
  return v;
}

struct Rgb {
  float r, g, b;
};

inline Rgb yiqToRgbSample(float y, float i, float q) {
  Rgb c;
  c.r = y + kOX2ColorAI * i;
  c.r = c.r + kOX2ColorAQ * q;
  c.g = y + kOX2ColorBI * i;
  c.g = c.g + kOX2ColorBQ * q;
  c.b = y + kOX2ColorCI * i;
  c.b = c.b + kOX2ColorCQ * q;
  return c;
}

// Planes are packed at width samples per row while the output advances by rowStride, so the two
// offsets are computed separately. Any band count other than 1 is handled as three planes.
template <typename T, bool kInteger>
void writeRgb(T* const* out, size_t rowStride, uint32_t width, uint32_t rows,
              const float* const* planes, uint32_t bands, float max) {
  for (uint32_t y = 0; y < rows; ++y) {
    const size_t in = static_cast<size_t>(y) * width;
    const size_t at = static_cast<size_t>(y) * rowStride;
    if (bands == 1) {
      const float* py = planes[0] + in;
      T* o = out[0] + at;
      for (uint32_t x = 0; x < width; ++x) {
        // Adding 0.5 and truncating rounds to nearest for the integer types. The clamp comes after
        // the addition, so 254.7 becomes 255.2 and then 255 instead of leaving the sample range.
        const float v = clampTo(py[x] + 0.5f, max);
        o[x] = kInteger ? static_cast<T>(static_cast<uint32_t>(v)) : static_cast<T>(v);
      }
      continue;
    }
    const float* py = planes[0] + in;
    const float* pi = planes[1] + in;
    const float* pq = planes[2] + in;
    T* o0 = out[0] + at;
    T* o1 = out[1] + at;
    T* o2 = out[2] + at;
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = yiqToRgbSample(py[x], pi[x], pq[x]);
      const float r = clampTo(c.r + 0.5f, max);
      const float g = clampTo(c.g + 0.5f, max);
      const float b = clampTo(c.b + 0.5f, max);
      if constexpr (kInteger) {
        o0[x] = static_cast<T>(static_cast<uint32_t>(r));
        o1[x] = static_cast<T>(static_cast<uint32_t>(g));
        o2[x] = static_cast<T>(static_cast<uint32_t>(b));
      } else {
        o0[x] = r;
        o1[x] = g;
        o2[x] = b;
      }
    }
  }
}

// Worked example with max = 255: R, G, B = 200, 150, 100 and a fourth plane of 30 give cyan,
// magenta, yellow = 110, 210, 310. The smallest is 110, so black = 110 - 30 = 80, and the samples
// written are 30, 130, 230 and 80.
template <typename T>
void writeCmyk(T* const* out, size_t rowStride, uint32_t width, uint32_t rows,
               const float* const* planes, float max) {
  // The inks are computed on a doubled scale, up to twice max, and are limited to max only when
  // they are stored.
  const float twiceMax = 2.0f * max;
  for (uint32_t y = 0; y < rows; ++y) {
    const size_t in = static_cast<size_t>(y) * width;
    const size_t at = static_cast<size_t>(y) * rowStride;
    const float* py = planes[0] + in;
    const float* pi = planes[1] + in;
    const float* pq = planes[2] + in;
    const float* pk = planes[3] + in;
    T* o0 = out[0] + at;
    T* o1 = out[1] + at;
    T* o2 = out[2] + at;
    T* o3 = out[3] + at;
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = yiqToRgbSample(py[x], pi[x], pq[x]);
      const float cyan = clampTo(2.0f * (max - c.r), twiceMax);
      const float magenta = clampTo(2.0f * (max - c.g), twiceMax);
      const float yellow = clampTo(2.0f * (max - c.b), twiceMax);
      const float under = std::min(cyan, std::min(magenta, yellow));
      // The fourth plane says how much of the common ink is not moved to black: 0 or less moves
      // all of it, under or more moves none. Black therefore lies in [0, under], and subtracting
      // it cannot make an ink negative. The unclamped black is subtracted, even where its stored
      // sample is cut to max.
      const float black = under - clampTo(pk[x], under);
      o0[x] = static_cast<T>(static_cast<uint32_t>(clampTo(cyan - black + 0.5f, max)));
      o1[x] = static_cast<T>(static_cast<uint32_t>(clampTo(magenta - black + 0.5f, max)));
      o2[x] = static_cast<T>(static_cast<uint32_t>(clampTo(yellow - black + 0.5f, max)));
      o3[x] = static_cast<T>(static_cast<uint32_t>(clampTo(black + 0.5f, max)));
    }
  }
}

}  // namespace

// The table is built by the first call; C++ makes the initialisation of a local static safe when
// several threads arrive together.
const float* HVOX2DitherPattern::data() {
  static const PatternTable table;
  return table.values;
}

// Only the power and its reciprocal are in double. The result is rounded to float, then divided by
// gain, then multiplied by step, each rounded again; combining gain and step first could give
// other bits. At level 0 the scale is 1, so step 8 with gain 2 gives 4.
float effectiveStep(float step, float gain, int32_t decodeLevel) {
  const float levelScale = static_cast<float>(1.0 / std::pow(kOX2LevelFactor, decodeLevel));
  const float quotient = levelScale / gain;
  return quotient * step;
}

// The rectangle is kept by reference and read again by addScaledPattern, while count_ is fixed
// here. It must outlive the dequantizer and keep its size, or the two would disagree about the
// block.
HVOX2Dequantizer::HVOX2Dequantizer(const HVRect& blockPart, const uint8_t* ditherOffsets)
    : blockPart_(blockPart),
      ditherOffsets_(ditherOffsets),
      count_(static_cast<uint64_t>(blockPart.width()) * static_cast<uint64_t>(blockPart.height())) {}

float dequantizeIndex(int32_t index, float s, float h) {
  if (index == 0) return 0.0f;
  if (index > 0) {
    const float k = static_cast<float>(index);
    return (k - kOX2ReconstructionOffset) * s + h;
  }
  const float k = static_cast<float>(index);
  return (k + kOX2ReconstructionOffset) * s - h;
}

void HVOX2Dequantizer::dequantizeIndices(float* out, const int32_t* in, float s) const {
  if (s == 0.0f) {
    std::fill(out, out + count_, 0.0f);
    return;
  }
  const float h = s * 0.5f;
  // Holds the coefficients of indices -45 to 45, with index 0 in slot 45. Larger indices go
  // through the same function, so the table changes the speed and not a single bit.
  float table[2 * kTableReach + 1];
  for (int32_t k = -kTableReach; k <= kTableReach; ++k) {
    table[k + kTableReach] = dequantizeIndex(k, s, h);
  }
  for (uint64_t i = 0; i < count_; ++i) {
    const int32_t k = in[i];
    out[i] = (k >= -kTableReach && k <= kTableReach) ? table[k + kTableReach]
                                                     : dequantizeIndex(k, s, h);
  }
  // Applies to zero indices too: a coefficient of 0 becomes -s times its pattern value.
  if (ditherOffsets_ != nullptr) addScaledPattern(out, -s);
}

void HVOX2Dequantizer::addScaledPattern(float* values, float factor) const {
  if (ditherOffsets_ == nullptr || count_ == 0) return;
  const float* pattern = HVOX2DitherPattern::data();
  const uint32_t mask = HVOX2DitherPattern::kSize - 1;
  const uint32_t dx = ditherOffsets_[0];
  const uint32_t dy = ditherOffsets_[1];
  const int64_t w = blockPart_.width();
  const int64_t h = blockPart_.height();
  for (int64_t y = 0; y < h; ++y) {
    // The pattern is anchored to subband coordinates, so a block cut into parts gets the same
    // dither as the whole. Unsigned arithmetic and the mask give the modulo, for negative
    // coordinates as well: dy = 10 and y0 = 120 select row 130 & 127 = 2. This needs kSize to be a
    // power of two.
    const uint32_t row =
        (dy + static_cast<uint32_t>(blockPart_.y0) + static_cast<uint32_t>(y)) & mask;
    const float* patternRow = pattern + row * HVOX2DitherPattern::kSize;
    float* v = values + y * w;
    const uint32_t firstColumn = dx + static_cast<uint32_t>(blockPart_.x0);
    for (int64_t x = 0; x < w; ++x) {
      const uint32_t column = (firstColumn + static_cast<uint32_t>(x)) & mask;
      v[x] = v[x] + factor * patternRow[column];
    }
  }
}

void inverseLift97(float* out, int32_t s0, int32_t s1, const float* low, const float* high,
                   ptrdiff_t stride, int32_t nL, int32_t nH, int32_t lowHeld, int32_t highHeld,
                   float* work) {
  const int32_t n = nL + nH;
  if (s0 > s1 || n <= 0) return;
  if (n == 1) {
    // Nothing to mirror: the single low sample passes through.
    for (int32_t s = s0; s <= s1; ++s) {
      out[s - s0] = (lowHeld > 0) ? low[0] : 0.0f;
    }
    return;
  }
  // Indices of the first samples behind low and high; the caller must have set its pointers to
  // exactly these. For s0 = 10 they are low sample 4 (x[8]) and high sample 3 (x[7]), the furthest
  // left that x[10] depends on.
  const int32_t lowStart = std::max(0, ceilHalf(s0 - 3));
  const int32_t highStart = std::max(0, ceilHalf(s0 - 5));
  // Window of original samples that the output depends on, four beyond each
  // end; x[w0 + i] lives in work[i].
  const int32_t w0 = s0 - 4;
  const int32_t w1 = s1 + 4;
  const int32_t count = w1 - w0 + 1;
  for (int32_t i = 0; i < count; ++i) {
    // The window may reach past either end of the signal. Mirroring the input once here is enough,
    // as the lifting steps then need no edge cases of their own.
    const int32_t m = mirrorIndex(w0 + i, n);
    float v = 0.0f;
    if ((m & 1) == 0) {
      const int32_t k = m / 2 - lowStart;
      // An index outside the held range leaves 0. For s0 = 10 this happens to x[6], which sits in
      // work[0] and is not read by any step.
      if (k >= 0 && k < lowHeld) v = low[k * stride];
    } else {
      const int32_t k = (m - 1) / 2 - highStart;
      if (k >= 0 && k < highHeld) v = high[k * stride];
    }
    work[i] = v;
  }
  // Step k is valid on [w0 + k, w1 - k]; the parity of x[w0] is that of s0.
  const int32_t evenFirst = (w0 & 1) == 0 ? 0 : 1;  // first index of work holding an even x
  const int32_t oddFirst = 1 - evenFirst;
  // Updates one parity in place from its neighbours of the other parity, so no updated sample is
  // read within the same step. Each step loses one more sample at both ends, which is why four
  // steps need a margin of four.
  auto lift = [&](int32_t first, int32_t k, float factor, bool subtract) {
    int32_t i = first;
    while (i < k) i += 2;
    for (; i <= count - 1 - k; i += 2) {
      const float sum = work[i - 1] + work[i + 1];
      const float term = factor * sum;
      work[i] = subtract ? work[i] - term : work[i] + term;
    }
  };
  // The order is fixed, since each step reads what the one before it wrote: even, odd, even, odd.
  lift(evenFirst, 1, kOX2LiftDelta, true);
  lift(oddFirst, 2, kOX2LiftGamma, true);
  lift(evenFirst, 3, kOX2LiftBeta, false);
  lift(oddFirst, 4, kOX2LiftAlpha, false);
  // work[4] holds x[s0], the first sample past the left margin.
  std::memcpy(out, work + 4, sizeof(float) * static_cast<size_t>(s1 - s0 + 1));
}

void yiqToRgb8(uint8_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
               const float* const* planes, uint32_t bands) {
  writeRgb<uint8_t, true>(out, rowStride, width, rows, planes, bands, 255.0f);
}

void yiqToRgb16(uint16_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                const float* const* planes, uint32_t bands, float max) {
  writeRgb<uint16_t, true>(out, rowStride, width, rows, planes, bands, max);
}

void yiqToRgbFloat(float* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                   const float* const* planes, uint32_t bands, float max) {
  writeRgb<float, false>(out, rowStride, width, rows, planes, bands, max);
}

void yiqkToCmyk8(uint8_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                 const float* const* planes, float max) {
  writeCmyk<uint8_t>(out, rowStride, width, rows, planes, max);
}

void yiqkToCmyk16(uint16_t* const* out, size_t rowStride, uint32_t width, uint32_t rows,
                  const float* const* planes, float max) {
  writeCmyk<uint16_t>(out, rowStride, width, rows, planes, max);
}

HVStatus yiqToRgb(HVPixelBuffer& buffer, uint32_t bandCount, uint32_t width, uint32_t height,
                  const float* const* planes) {
  const HVDataType type = buffer.getPixelProps().getDataType();
  const bool known = type == HV_DATATYPE_UINT8 || type == HV_DATATYPE_UINT16 ||
                     type == HV_DATATYPE_FLOAT32;
  if (bandCount != 1 && bandCount != 3 && bandCount != 4) return HV_STATUS_SUCCESS;
  if (!known) return HV_STATUS_SUCCESS;
  if (bandCount == 4 && type == HV_DATATYPE_FLOAT32) return HV_STATUS_OX2_BAD_COLOR_CONVERSION;
  if (width == 0 || height == 0) return HV_STATUS_SUCCESS;
  if (width > buffer.getWidth() || height > buffer.getHeight()) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  if (buffer.getNumBands() < bandCount) return HV_STATUS_IMAGE_MISMATCH_BANDS;
  const uint32_t sampleSize = dataTypeByteSize(type);
  uint8_t* out[4] = {nullptr, nullptr, nullptr, nullptr};
  // All bands are checked before the first conversion, so an error leaves the buffer untouched.
  for (uint32_t b = 0; b < bandCount; ++b) {
    if (buffer.getSampleSize(b) != sampleSize) return HV_STATUS_IMAGE_MISMATCH_DATATYPE;
    out[b] = buffer.getWindowPlane(b);
    if (out[b] == nullptr || planes[b] == nullptr) return HV_STATUS_IMAGE_MISMATCH_BANDS;
  }
  // Row distance of the whole buffer, not of the window, and counted in samples, as the typed
  // pointers below advance by samples.
  const size_t stride = buffer.getTotalWidth();
  if (type == HV_DATATYPE_UINT8) {
    if (bandCount == 4) {
      yiqkToCmyk8(out, stride, width, height, planes, 255.0f);
    } else {
      yiqToRgb8(out, stride, width, height, planes, bandCount);
    }
    return HV_STATUS_SUCCESS;
  }
  if (type == HV_DATATYPE_UINT16) {
    uint16_t* out16[4];
    // Entries past bandCount stay null and are not used by the converters.
    for (uint32_t b = 0; b < 4; ++b) out16[b] = reinterpret_cast<uint16_t*>(out[b]);
    if (bandCount == 4) {
      yiqkToCmyk16(out16, stride, width, height, planes, 65535.0f);
    } else {
      yiqToRgb16(out16, stride, width, height, planes, bandCount, 65535.0f);
    }
    return HV_STATUS_SUCCESS;
  }
  float* outF[4];
  for (uint32_t b = 0; b < 4; ++b) outF[b] = reinterpret_cast<float*>(out[b]);
  // The limit is the largest finite float, so at the top the clamp only changes infinity.
  yiqToRgbFloat(outF, stride, width, height, planes, bandCount,
                static_cast<float>(3.4028234663852886e38));
  return HV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Synthesis of a level tree.

void HVOX2LevelNode::synthesize(HVInterruptDelegate* interrupt) {
  // A leaf already holds its coefficients, which is where the recursion ends. Other nodes must
  // have all four children.
  if (isLeaf()) return;
  for (int cy = 0; cy < 2; ++cy) {
    for (int cx = 0; cx < 2; ++cx) {
      // Order [0][0], [1][0], [0][1], [1][1].
      children_[cx][cy]->synthesize(interrupt);
    }
  }
  synthesizeLevel(interrupt);
  // The children's samples are now merged into this node's planes, so the subtree can go before
  // the parent allocates its own.
  for (auto& column : children_) {
    for (auto& c : column) c.reset();
  }
}

namespace {

// Checks a child's plane for a band: present unless the child holds no
// samples at all (a band of length 0).
const float* childPlane(const HVOX2LevelNode& child, uint32_t band) {
  // Bands are indexed by the parent's count, so a child with fewer bands is an error and not an
  // empty band.
  if (band >= child.getBandCount()) throw HVUtilException(HV_STATUS_OX2D_MISSING_BAND);
  const float* p = child.plane(band);
  if (p == nullptr && !child.getRegion().isEmpty()) {
    throw HVUtilException(HV_STATUS_OX2D_MISSING_BAND);
  }
  return p;
}

std::unique_ptr<float[]> allocateFloats(uint64_t count) {
  try {
    // A count of 0 still allocates one float, so the caller gets a real pointer it can offset. The
    // contents are uninitialised; the passes write every element before reading it.
    return std::unique_ptr<float[]>(new float[count == 0 ? 1 : count]);
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
}

// One vertical pass: the columns of lowChild (low along y) and highChild
// (high along y) synthesized over the node's rows, written transposed (one
// row of `out` per column, nodeHeight floats each).
void verticalPass(const HVOX2LevelNode& node, const HVOX2LevelNode& lowChild,
                  const HVOX2LevelNode& highChild, uint32_t band, float* out, float* work,
                  HVInterruptDelegate* interrupt, HVStatus columnsStatus,
                  HVStatus strideStatus) {
  const HVRect& lr = lowChild.getRegion();
  const HVRect& hr = highChild.getRegion();
  // Both children feed the same output column, so they must cover the same columns. Their row
  // ranges may differ, as low and high bands reach differently far.
  if (lr.x0 != hr.x0 || lr.x1 != hr.x1) throw HVUtilException(columnsStatus);
  if (lowChild.getStride() != highChild.getStride()) throw HVUtilException(strideStatus);
  const float* low = childPlane(lowChild, band);
  const float* high = childPlane(highChild, band);
  const HVRect& r = node.getRegion();
  const int32_t rows = static_cast<int32_t>(r.height());
  const int32_t columns = static_cast<int32_t>(lr.width());
  const int32_t stride = lowChild.getStride();
  // The held counts describe the rows in the plane, whereas getLevelHeight() gives the full band
  // length that decides where mirroring starts. A null plane is passed with a held count of 0,
  // which keeps it from being read.
  const int32_t lowHeld = static_cast<int32_t>(lr.height());
  const int32_t highHeld = static_cast<int32_t>(hr.height());
  for (int32_t x = 0; x < columns; ++x) {
    inverseLift97(out + static_cast<ptrdiff_t>(x) * rows, r.y0, r.y1,
                  low == nullptr ? nullptr : low + x, high == nullptr ? nullptr : high + x,
                  stride, lowChild.getLevelHeight(), highChild.getLevelHeight(),
                  low == nullptr ? 0 : lowHeld, high == nullptr ? 0 : highHeld, work);
    checkOX2Interrupt(interrupt);
  }
}

}  // namespace

// The first child index is the half along x and the second the half along y, so ll and lh make the
// low columns, hl and hh the high ones.
void HVOX2LevelNode::synthesizeLevel(HVInterruptDelegate* interrupt) {
  HVOX2LevelNode& ll = *children_[0][0];
  HVOX2LevelNode& hl = *children_[1][0];
  HVOX2LevelNode& lh = *children_[0][1];
  HVOX2LevelNode& hh = *children_[1][1];
  // Drops the node's old planes before the new buffers are allocated; an empty node returns with
  // none.
  releasePlanes();
  const HVRect& r = region_;
  const int32_t width = static_cast<int32_t>(r.width());
  const int32_t height = static_cast<int32_t>(r.height());
  if (width == 0 || height == 0) return;
  const int32_t lowColumns = static_cast<int32_t>(ll.getRegion().width());
  const int32_t highColumns = static_cast<int32_t>(hl.getRegion().width());
  // The halves' columns must be the ones this node's columns reach.
  if (lowColumns != 0 && ll.getRegion().x0 != std::max(0, ceilHalf(r.x0 - 3))) {
    throw HVUtilException(HV_STATUS_OX2D_LOW_COLUMNS);
  }
  // Same formulas as the start indices in inverseLift97: for x0 = 10 the halves must begin at
  // columns 4 and 3. A different start would shift the samples without any other sign of it.
  if (highColumns != 0 && hl.getRegion().x0 != std::max(0, ceilHalf(r.x0 - 5))) {
    throw HVUtilException(HV_STATUS_OX2D_HIGH_COLUMNS);
  }
  const int32_t longest = std::max(width, height);
  // A line of L samples needs L + 8 floats, so sizing by the longer side lets both passes share
  // the buffer.
  std::vector<float> work(static_cast<size_t>(longest) + 9);
  std::unique_ptr<float[]> lowHalf = allocateFloats(uint64_t(lowColumns) * uint64_t(height));
  std::unique_ptr<float[]> highHalf = allocateFloats(uint64_t(highColumns) * uint64_t(height));
  // Working band by band lets the two halves be reused and each child band be freed as soon as its
  // vertical pass is done, which keeps the peak memory low.
  for (uint32_t b = 0; b < getBandCount(); ++b) {
    verticalPass(*this, ll, lh, b, lowHalf.get(), work.data(), interrupt,
                 HV_STATUS_OX2D_LOW_COLUMNS, HV_STATUS_OX2D_LOW_STRIDES);
    ll.releaseBand(b);
    lh.releaseBand(b);
    verticalPass(*this, hl, hh, b, highHalf.get(), work.data(), interrupt,
                 HV_STATUS_OX2D_HIGH_COLUMNS, HV_STATUS_OX2D_HIGH_STRIDES);
    hl.releaseBand(b);
    hh.releaseBand(b);
    // Horizontal pass over the transposed halves: column y of each half is
    // row y of the node.
    HVOX2BandSet result(1, width, height);
    result.allocate();
    float* plane = result.plane(0);
    for (int32_t y = 0; y < height; ++y) {
      // The halves hold one column after another, height floats each, so neighbours along x are
      // height apart and row y starts at offset y.
      inverseLift97(plane + static_cast<ptrdiff_t>(y) * width, r.x0, r.x1, lowHalf.get() + y,
                    highHalf.get() + y, height, ll.getLevelWidth(), hl.getLevelWidth(),
                    lowColumns, highColumns, work.data());
    }
    moveBand(result, b);
  }
}

}  // namespace Halvern
