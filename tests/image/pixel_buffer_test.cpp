/*
 * Checks HVPixelBuffer and HVBandBufferSet: how buffers own, share or borrow band planes, which
 * sizes and windows they refuse, and how plain, transparent and interleaved copies move samples.
 * Tests write samples as doubles through setSample, run one operation, then read back through
 * sampleAt; pixelOf turns band values into the transparent pixel that copyFrom takes. The
 * transparency rules are tested twice, by a table of hand-worked one-pixel cases and by comparing
 * seeded random images with oracleCopies. Many tests run on windows smaller than their planes, so
 * a mix-up of window width and plane width shows as a wrong sample.
 */
#include "image/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/exception.h"

namespace Halvern {
namespace {

// The colour space follows the band count: 3 gives RGB, 1 gives greyscale, and other counts such
// as 2, 4, 5 or 60000 become multiband.
HVPixel layoutOf(HVDataType type, uint16_t bands) {
  if (bands == 3) return HVPixel(HV_COLORSPACE_RGB, 3, type);
  if (bands == 1) return HVPixel(HV_COLORSPACE_GREYSCALE, 1, type);
  return HVPixel(HV_COLORSPACE_MULTIBAND, bands, type);
}

// Sample (band, column, row) of the buffer's window, as a double.
double sampleAt(const HVPixelBuffer& buf, uint32_t band, uint32_t col, uint32_t row) {
  // Offsets count in bytes, so the sample size of this very band scales the sample index.
  const uint32_t size = buf.getSampleSize(band);
  // Rows lie getTotalWidth() samples apart even in a view, because a view shares its parent's
  // planes. Using getWidth() here would read the wrong row from the second row on. The cast to
  // size_t keeps the product from wrapping at 32 bits.
  const uint8_t* p =
      buf.getWindowPlane(band) + (static_cast<size_t>(row) * buf.getTotalWidth() + col) * size;
  // memcpy reads the value without assuming that the byte pointer is aligned for the type. A
  // double holds each of these integer types and float exactly, so the tests can compare with
  // equality.
  switch (buf.getPixelProps().getSample(band)->getDataType()) {
    case HV_DATATYPE_UINT8: return *p;
    case HV_DATATYPE_SINT8: { int8_t v; std::memcpy(&v, p, 1); return v; }
    case HV_DATATYPE_UINT16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case HV_DATATYPE_SINT16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case HV_DATATYPE_UINT32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case HV_DATATYPE_SINT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case HV_DATATYPE_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
    case HV_DATATYPE_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
    // NAN equals nothing, itself included, so an unhandled type fails an equality check instead of
    // passing by chance.
    default: return NAN;
  }
}

// Counterpart of sampleAt with the same addressing. The value must fit the sample type, since
// converting an out-of-range double to an integer is undefined in C++; fractions are cut off. An
// unhandled type leaves the buffer unchanged.
void setSample(HVPixelBuffer& buf, uint32_t band, uint32_t col, uint32_t row, double value) {
  const uint32_t size = buf.getSampleSize(band);
  uint8_t* p =
      buf.getWindowPlane(band) + (static_cast<size_t>(row) * buf.getTotalWidth() + col) * size;
  switch (buf.getPixelProps().getSample(band)->getDataType()) {
    case HV_DATATYPE_UINT8: { uint8_t v = static_cast<uint8_t>(value); std::memcpy(p, &v, 1); break; }
    case HV_DATATYPE_SINT8: { int8_t v = static_cast<int8_t>(value); std::memcpy(p, &v, 1); break; }
    case HV_DATATYPE_UINT16: { uint16_t v = static_cast<uint16_t>(value); std::memcpy(p, &v, 2); break; }
    case HV_DATATYPE_SINT16: { int16_t v = static_cast<int16_t>(value); std::memcpy(p, &v, 2); break; }
    case HV_DATATYPE_UINT32: { uint32_t v = static_cast<uint32_t>(value); std::memcpy(p, &v, 4); break; }
    case HV_DATATYPE_SINT32: { int32_t v = static_cast<int32_t>(value); std::memcpy(p, &v, 4); break; }
    case HV_DATATYPE_FLOAT32: { float v = static_cast<float>(value); std::memcpy(p, &v, 4); break; }
    case HV_DATATYPE_FLOAT64: { std::memcpy(p, &value, 8); break; }
    default: break;
  }
}

// A transparent pixel of the layout with the given band values.
HVPixel pixelOf(const HVPixel& layout, const std::vector<double>& values) {
  // A 1 x 1 buffer serves as the encoder, so setSample does the conversion to the band's type and
  // the raw bytes can then be copied into the pixel.
  HVPixelBuffer one(layout, 1, 1);
  // There must be no more values than the layout has bands. Bands without a value stay 0, because
  // a new buffer is zero-filled.
  for (uint32_t b = 0; b < values.size(); ++b) setSample(one, b, 0, 0, values[b]);
  HVPixel p(layout);
  for (uint32_t b = 0; b < layout.getNumBands(); ++b) {
    std::memcpy(p.getSampleValuePtr(b), one.getWindowPlane(b), one.getSampleSize(b));
  }
  return p;
}

TEST(PixelBuffer, OwnedBufferIsZeroFilledWithTheWholeWindow) {
  HVPixelBuffer buf(layoutOf(HV_DATATYPE_UINT8, 3), 10, 4);
  EXPECT_EQ(buf.getNumBands(), 3);
  EXPECT_EQ(buf.getTotalWidth(), 10u);
  EXPECT_EQ(buf.getTotalHeight(), 4u);
  EXPECT_EQ(buf.getX0(), 0u);
  EXPECT_EQ(buf.getY0(), 0u);
  EXPECT_EQ(buf.getWidth(), 10u);
  EXPECT_EQ(buf.getHeight(), 4u);
  EXPECT_EQ(buf.getPixelCount(), 40u);
  for (uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(buf.getWindowPlane(b), buf.getBandData()[b]);
    // With uint8 samples the 40 pixels are 40 bytes per band, so indexing bytes covers the whole
    // plane.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(buf.getBandData()[b][i], 0);
  }
  // Bands count from 0, so 3 is the first index past the end and yields null.
  EXPECT_EQ(buf.getWindowPlane(3), nullptr);
}

TEST(PixelBuffer, ViewsShareTheParentsPlanes) {
  HVPixelBuffer buf(layoutOf(HV_DATATYPE_UINT16, 3), 10, 4);
  {
    HVPixelBuffer view(buf, 2, 1, 5, 2);
    // The offsets of a nested view are relative to its parent view but are stored relative to the
    // plane: column 2 + 1 = 3 and row 1 + 1 = 2.
    HVPixelBuffer inner(view, 1, 1, 3, 1);
    EXPECT_EQ(view.getBandData(), buf.getBandData());
    EXPECT_EQ(inner.getX0(), 3u);
    EXPECT_EQ(inner.getY0(), 2u);
    EXPECT_EQ(inner.getWidth(), 3u);
    EXPECT_EQ(inner.getHeight(), 1u);
    EXPECT_EQ(inner.getPixelCount(), 3u);
    EXPECT_EQ(inner.getTotalWidth(), 10u);
    for (uint32_t b = 0; b < 3; ++b) {
      // Row 2 of a 10-wide plane plus column 3 is sample 23, which is byte 46 at two bytes per
      // sample.
      EXPECT_EQ(inner.getWindowPlane(b), buf.getBandData()[b] + (2 * 10 + 3) * 2);
      // Column 2, row 0 of the inner view is column 5, row 2 of the parent, where the values are
      // looked up after both views are destroyed.
      setSample(inner, b, 2, 0, 100 + b);
    }
  }
  // The views are gone; the writes through them stay in the parent.
  for (uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(sampleAt(buf, b, 5, 2), 100 + b);
    EXPECT_EQ(sampleAt(buf, b, 4, 2), 0);
  }
}

TEST(PixelBuffer, BorrowedPlanesOutliveTheBuffer) {
  std::vector<uint8_t> band0(12, 7), band1(12, 9);
  uint8_t* planes[2] = {band0.data(), band1.data()};
  {
    HVPixelBuffer buf(layoutOf(HV_DATATYPE_UINT8, 2), 4, 3, planes);
    // The buffer keeps the caller's pointer array itself, so that array must live as long as the
    // buffer does, just like the planes.
    EXPECT_EQ(buf.getBandData(), planes);
    EXPECT_EQ(sampleAt(buf, 1, 3, 2), 9);
    setSample(buf, 0, 1, 1, 42);
  }
  // Column 1, row 1 of a 4-wide plane is index 1 * 4 + 1 = 5. Reading the vector after the
  // buffer's end also shows that the destructor leaves borrowed memory alone.
  EXPECT_EQ(band0[5], 42);
  EXPECT_EQ(band1[11], 9);
}

TEST(PixelBuffer, RefusesHostileSizesBeforeAllocating) {
  // One refused image size, with the band count and sample type that decide its byte size.
  struct SizeCase {
    uint16_t bands;
    HVDataType type;
    uint32_t w, h;
  };
  // 65536 x 65536 is 2^32 pixels, which would wrap to 0 in 32-bit arithmetic and pass for an empty
  // image. The last case has only a million pixels, but 8 bytes in each of 60000 bands make 480
  // GB.
  const SizeCase cases[] = {
      {1, HV_DATATYPE_UINT8, UINT32_MAX, UINT32_MAX},
      {3, HV_DATATYPE_FLOAT64, UINT32_MAX, 2},
      {1, HV_DATATYPE_UINT8, 65536, 65536},      // pixel count beyond 32 bits
      {60000, HV_DATATYPE_FLOAT64, 1000, 1000},  // bytes beyond the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.bands);
    std::unique_ptr<HVPixelBuffer> out;
    EXPECT_EQ(HVPixelBuffer::create(layoutOf(c.type, c.bands), c.w, c.h, out),
              HV_STATUS_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
  }
  // The constructor has no return value for the status, so it throws the one that create()
  // returns.
  try {
    HVPixelBuffer buf(layoutOf(HV_DATATYPE_UINT8, 1), UINT32_MAX, UINT32_MAX);
    ADD_FAILURE() << "no exception";
  } catch (const HVUtilException& e) {
    EXPECT_EQ(e.status, HV_STATUS_NO_MEMORY);
  }
  std::unique_ptr<HVPixelBuffer> ok;
  // A zero dimension is a valid, empty image and not an error.
  EXPECT_EQ(HVPixelBuffer::create(layoutOf(HV_DATATYPE_UINT8, 1), 0, 5, ok), HV_STATUS_SUCCESS);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->getPixelCount(), 0u);
}

TEST(PixelBuffer, ViewsMustLieInsideTheParentWindow) {
  HVPixelBuffer buf(layoutOf(HV_DATATYPE_UINT8, 1), 10, 4);
  HVPixelBuffer view(buf, 2, 1, 5, 2);
  // A window relative to the view, and whether it lies inside the view's 5 x 2 samples.
  struct ViewCase {
    uint32_t dx, dy, w, h;
    bool fits;
  };
  // An empty window at the far corner (5, 2) still fits. Three refused cases, such as {1, 0, 5,
  // 2}, would fit the 10 x 4 plane, so they prove that the limit is the view's window. With
  // UINT32_MAX, column plus width wraps to 1 in 32 bits, so a plain sum would accept it.
  const ViewCase cases[] = {
      {0, 0, 5, 2, true},   {5, 2, 0, 0, true},  {1, 0, 5, 2, false},
      {0, 1, 5, 2, false},  {UINT32_MAX, 0, 2, 1, false}, {0, 0, 6, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " " << c.w << "x" << c.h);
    EXPECT_EQ(view.windowFits(c.dx, c.dy, c.w, c.h), c.fits);
    // The constructor is tried just for windows that do not fit, where it must throw.
    if (c.fits) continue;
    try {
      HVPixelBuffer bad(view, c.dx, c.dy, c.w, c.h);
      ADD_FAILURE() << "no exception";
    } catch (const HVUtilException& e) {
      EXPECT_EQ(e.status, HV_STATUS_IMAGE_INVALID_ARGUMENT);
    }
  }
}

TEST(PixelBuffer, PlainCopyChangesOnlyTheTopLeftOfTheWindow) {
  // The data type plays no part without transparency: float64 and uint16.
  for (HVDataType type : {HV_DATATYPE_UINT16, HV_DATATYPE_FLOAT64, HV_DATATYPE_UINT32}) {
    SCOPED_TRACE(static_cast<int>(type));
    const HVPixel layout = layoutOf(type, 3);
    HVPixelBuffer src(layout, 4, 2);
    HVPixelBuffer dst(layout, 6, 3);
    for (uint32_t b = 0; b < 3; ++b) {
      for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t c = 0; c < 6; ++c) setSample(dst, b, c, r, 1);
      }
      for (uint32_t r = 0; r < 2; ++r) {
        // The source values run from 2 to 29 without a repeat, so none equals the background 1 and
        // a swapped band, row or column shows.
        for (uint32_t c = 0; c < 4; ++c) setSample(src, b, c, r, 10 * b + 4 * r + c + 2);
      }
    }
    ASSERT_EQ(dst.copyFrom(src), HV_STATUS_SUCCESS);
    for (uint32_t b = 0; b < 3; ++b) {
      for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t c = 0; c < 6; ++c) {
          const double want = (r < 2 && c < 4) ? 10 * b + 4 * r + c + 2 : 1;
          EXPECT_EQ(sampleAt(dst, b, c, r), want) << b << " " << c << " " << r;
        }
      }
    }
  }
}

TEST(PixelBuffer, CopyBetweenViewsUsesEachStride) {
  const HVPixel layout = layoutOf(HV_DATATYPE_SINT16, 1);
  HVPixelBuffer big(layout, 9, 7);
  for (uint32_t r = 0; r < 7; ++r) {
    for (uint32_t c = 0; c < 9; ++c) setSample(big, 0, c, r, 100 * r + c);
  }
  HVPixelBuffer other(layout, 5, 5);
  // The source rows are 9 samples apart and the destination rows 5, and both windows start away
  // from the origin.
  HVPixelBuffer srcView(big, 3, 2, 3, 2);
  HVPixelBuffer dstView(other, 1, 2, 4, 3);
  ASSERT_EQ(dstView.copyFrom(srcView), HV_STATUS_SUCCESS);
  for (uint32_t r = 0; r < 5; ++r) {
    for (uint32_t c = 0; c < 5; ++c) {
      // The 3 x 2 source fills columns 1 to 3 and rows 2 to 3. The destination view is 4 x 3, so
      // its last column and row must stay 0.
      const bool inside = r >= 2 && r < 4 && c >= 1 && c < 4;
      // Undoes the destination offset and adds the source offset: (1, 2) here comes from (3, 2) in
      // the big buffer, which holds 203.
      const double want = inside ? 100 * (r - 2 + 2) + (c - 1 + 3) : 0;
      EXPECT_EQ(sampleAt(other, 0, c, r), want) << c << " " << r;
    }
  }
}

TEST(PixelBuffer, CopyRefusesMismatchedBuffers) {
  HVPixelBuffer dst(layoutOf(HV_DATATYPE_UINT8, 3), 4, 4);
  // Has just 5 pixels against 16, so it is the width on its own that must be refused, not the
  // pixel count.
  HVPixelBuffer tooWide(layoutOf(HV_DATATYPE_UINT8, 3), 5, 1);
  HVPixelBuffer tooHigh(layoutOf(HV_DATATYPE_UINT8, 3), 1, 5);
  HVPixelBuffer fewerBands(layoutOf(HV_DATATYPE_UINT8, 1), 2, 2);
  HVPixelBuffer widerSamples(layoutOf(HV_DATATYPE_UINT16, 3), 2, 2);
  // A nonzero sample, so that a copy made before the refusal would show in the final check of dst.
  setSample(tooWide, 0, 0, 0, 9);
  const HVPixel t = pixelOf(dst.getPixelProps(), {0, 0, 0});
  EXPECT_EQ(dst.copyFrom(tooWide), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(dst.copyFrom(tooHigh, &t), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(dst.copyFrom(fewerBands), HV_STATUS_IMAGE_MISMATCH_BANDS);
  EXPECT_EQ(dst.copyFrom(widerSamples), HV_STATUS_IMAGE_MISMATCH_DATATYPE);
  // The transparent pixel has to match the band count too, even when both buffers agree.
  const HVPixel oneBand = pixelOf(layoutOf(HV_DATATYPE_UINT8, 1), {0});
  HVPixelBuffer src(layoutOf(HV_DATATYPE_UINT8, 3), 2, 2);
  EXPECT_EQ(dst.copyFrom(src, &oneBand), HV_STATUS_IMAGE_MISMATCH_BANDS);
  EXPECT_EQ(sampleAt(dst, 0, 0, 0), 0);
}

TEST(PixelBuffer, TransparentCopyOfUnsupportedTypesCopiesNothing) {
  for (HVDataType type : {HV_DATATYPE_UINT32, HV_DATATYPE_SINT32, HV_DATATYPE_FLOAT64}) {
    SCOPED_TRACE(static_cast<int>(type));
    const HVPixel layout = layoutOf(type, 1);
    HVPixelBuffer src(layout, 2, 2);
    HVPixelBuffer dst(layout, 2, 2);
    // 5 differs from the transparent 0, so a copy that ran despite the error status would change
    // the destination.
    setSample(src, 0, 0, 0, 5);
    const HVPixel t = pixelOf(layout, {0});
    EXPECT_EQ(dst.copyFrom(src, &t), HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE);
    EXPECT_EQ(dst.copyFrom(src, &t, 0.5), HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE);
    EXPECT_EQ(sampleAt(dst, 0, 0, 0), 0);
  }
}

// One pixel of a 1-band uint8 copy: does the destination end up with s?
struct TolerantCase {
  // Values above 1 act as 1; zero, negative and NAN select the exact comparison.
  double tolerance;
  // The transparent value, the destination before the copy, and the source.
  double t, d, s;
  bool copied;
};

// Ds and Dd are the squared distances of source and destination from the transparent value, and T
// is 16 * bands / min(tolerance, 1). One band at 0.5 gives T = 32, so source 5 (Ds 25) is held
// back over a far destination while 6 (Ds 36) is copied. The comparisons are strict: Ds equal to T
// does not count as beyond it.
const TolerantCase kTolerantCases[] = {
    {0.5, 0, 200, 5, false},  // Ds 25 within T 32, destination far away
    {0.5, 0, 200, 6, true},   // Ds 36 beyond T
    {0.5, 0, 4, 5, true},     // destination itself near transparent (Dd 16 < 32)
    {0.5, 0, 0, 1, true},     // destination is transparent
    {0.5, 0, 0, 0, false},    // source is transparent
    {0.5, 10, 14, 15, true},  // Dd 16 < 32
    {2.0, 0, 200, 4, false},  // capped at 1: T = 16, Ds 16 not beyond
    {2.0, 0, 200, 5, true},
    {1.0, 0, 200, 5, true},
    {1.0, 0, 19, 4, false},   // Ds 16, Dd 361: Ds not above 2 Dd
    {1.0, 0, 2, 4, true},     // Dd 4 < 16
    {0.25, 0, 200, 8, false}, // T 64, Ds 64
    {0.25, 0, 12, 9, true},   // Ds 81 > 64
    {0.0, 0, 200, 5, true},   // exact mode
    {-1.0, 0, 200, 1, true},  // exact mode
    {NAN, 0, 200, 1, true},   // exact mode
};

TEST(PixelBuffer, TolerantTransparencyWeighsSourceAgainstDestination) {
  const HVPixel layout = layoutOf(HV_DATATYPE_UINT8, 1);
  for (const auto& c : kTolerantCases) {
    SCOPED_TRACE(testing::Message() << "tol " << c.tolerance << " t " << c.t << " d " << c.d
                                    << " s " << c.s);
    HVPixelBuffer src(layout, 1, 1);
    HVPixelBuffer dst(layout, 1, 1);
    setSample(src, 0, 0, 0, c.s);
    setSample(dst, 0, 0, 0, c.d);
    const HVPixel t = pixelOf(layout, {c.t});
    ASSERT_EQ(dst.copyFrom(src, &t, c.tolerance), HV_STATUS_SUCCESS);
    EXPECT_EQ(sampleAt(dst, 0, 0, 0), c.copied ? c.s : c.d);
  }
}

TEST(PixelBuffer, ExactTransparencySkipsOnlyWholeTransparentPixels) {
  const HVPixel layout = layoutOf(HV_DATATYPE_UINT8, 3);
  HVPixelBuffer src(layout, 2, 1);
  HVPixelBuffer dst(layout, 2, 1);
  // The remaining samples keep the zero of a new buffer, which makes the second pixel wholly
  // transparent.
  setSample(src, 2, 0, 0, 1);  // (0, 0, 1) and (0, 0, 0)
  for (uint32_t b = 0; b < 3; ++b) {
    setSample(dst, b, 0, 0, 50);
    setSample(dst, b, 1, 0, 60);
  }
  const HVPixel t = pixelOf(layout, {0, 0, 0});
  // Without a tolerance argument the copy is exact: a source this close, Ds 1 against T 48, would
  // be held back at tolerance 1.
  ASSERT_EQ(dst.copyFrom(src, &t), HV_STATUS_SUCCESS);
  // Band 0 matches the transparent value yet is still written, because the decision holds for the
  // whole pixel.
  EXPECT_EQ(sampleAt(dst, 0, 0, 0), 0);
  EXPECT_EQ(sampleAt(dst, 2, 0, 0), 1);
  for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(sampleAt(dst, b, 1, 0), 60);
}

// The oracle for the transparent copies: the rules written out per pixel
// over double values.
bool oracleCopies(const std::vector<double>& s, const std::vector<double>& d,
                  const std::vector<double>& t, double tolerance) {
  // A pixel equals the transparent one only if all bands match, while the distances are summed
  // over the bands.
  bool sIsT = true, dIsT = true;
  double ds = 0, dd = 0;
  for (size_t b = 0; b < s.size(); ++b) {
    sIsT = sIsT && s[b] == t[b];
    dIsT = dIsT && d[b] == t[b];
    ds += (t[b] - s[b]) * (t[b] - s[b]);
    dd += (t[b] - d[b]) * (t[b] - d[b]);
  }
  // The negated test also catches NAN, for which each ordered comparison is false. It must come
  // before the division by tolerance below.
  if (!(tolerance > 0)) return !sIsT;
  // The threshold grows with the band count, as the summed distances do: 3 bands at 0.5 give 16 *
  // 3 / 0.5 = 96.
  const double threshold = 16.0 * s.size() / std::min(tolerance, 1.0);
  // Comes first, so a transparent source is skipped even where the destination is transparent as
  // well.
  if (sIsT) return false;
  if (dIsT) return true;
  if (ds > threshold) return true;
  if (dd < threshold) return true;
  return ds > 2 * dd;
}

TEST(PixelBuffer, TransparentCopiesMatchTheOracleForEveryTypeAndBandForm) {
  // Just the types that the transparent copy supports; the test of unsupported types covers the
  // refused ones.
  const HVDataType types[] = {HV_DATATYPE_UINT8, HV_DATATYPE_SINT8, HV_DATATYPE_UINT16,
                              HV_DATATYPE_SINT16, HV_DATATYPE_FLOAT32};
  const uint16_t bandCounts[] = {1, 3, 4, 5};
  // -1 selects the exact mode. At 0.1 the threshold is 160 per band while distances reach at most
  // 36 per band, so the destination counts as near and each source pixel that is not transparent
  // gets copied.
  const double tolerances[] = {-1.0, 0.5, 1.0, 0.1};
  // A fixed seed repeats the same images from run to run, so a failing pixel can be reproduced.
  std::mt19937 rng(99);
  for (HVDataType type : types) {
    for (uint16_t bands : bandCounts) {
      for (double tol : tolerances) {
        SCOPED_TRACE(testing::Message() << "type " << type << " bands " << bands << " tol " << tol);
        const HVPixel layout = layoutOf(type, bands);
        const uint32_t w = 7, h = 5;
        // Windows inside larger planes, so that strides matter.
        HVPixelBuffer srcAll(layout, w + 3, h + 2);
        HVPixelBuffer dstAll(layout, w + 1, h + 4);
        // Both windows leave a margin before and after them in each direction, except that the
        // destination reaches the right edge of its plane.
        HVPixelBuffer src(srcAll, 2, 1, w, h);
        HVPixelBuffer dst(dstAll, 1, 3, w, h);
        // Shifts of up to 6 give 14 to 26 around 20, which fits the unsigned types, and -9 to 3
        // around -3, which puts both signs into the signed ones.
        const std::vector<double> t(bands, type == HV_DATATYPE_SINT8 || type == HV_DATATYPE_SINT16
                                               ? -3.0 : 20.0);
        // Values clustered around the transparent one, so every rule fires.
        std::uniform_int_distribution<int> near(-6, 6);
        std::uniform_int_distribution<int> pick(0, 3);
        auto value = [&](double tv) { return pick(rng) == 0 ? tv : tv + near(rng); };
        std::vector<std::vector<double>> sv(w * h), dv(w * h);
        for (uint32_t i = 0; i < w * h; ++i) {
          // A quarter of the source pixels are made transparent in all bands at once; band by band
          // this would hardly happen with 5 bands.
          const bool wholeT = pick(rng) == 0;
          for (uint32_t b = 0; b < bands; ++b) {
            sv[i].push_back(wholeT ? t[b] : value(t[b]));
            dv[i].push_back(pick(rng) == 0 ? t[b] : value(t[b]));
            // Index i runs row by row through the window: with w = 7, i = 10 is column 3, row 1.
            setSample(src, b, i % w, i / w, sv[i][b]);
            setSample(dst, b, i % w, i / w, dv[i][b]);
          }
        }
        const HVPixel tp = pixelOf(layout, t);
        ASSERT_EQ(dst.copyFrom(src, &tp, tol), HV_STATUS_SUCCESS);
        for (uint32_t i = 0; i < w * h; ++i) {
          const bool copied = oracleCopies(sv[i], dv[i], t, tol);
          for (uint32_t b = 0; b < bands; ++b) {
            // Expected values come from sv and dv, since the copy has already overwritten dst.
            ASSERT_EQ(sampleAt(dst, b, i % w, i / w), copied ? sv[i][b] : dv[i][b])
                << "pixel " << i << " band " << b;
          }
        }
        // Nothing outside the destination window changed.
        for (uint32_t b = 0; b < bands; ++b) {
          for (uint32_t r = 0; r < h + 4; ++r) {
            for (uint32_t c = 0; c < w + 1; ++c) {
              // Skips the window itself, columns 1 to 7 and rows 3 to 7; the margin was never
              // written and must still hold its initial zeros.
              if (r >= 3 && r < 3 + h && c >= 1) continue;
              ASSERT_EQ(sampleAt(dstAll, b, c, r), 0);
            }
          }
        }
      }
    }
  }
}

TEST(PixelBuffer, ImportInterleavedSpreadsPixelsOverBands) {
  HVPixelBuffer buf(layoutOf(HV_DATATYPE_UINT8, 3), 2, 1);
  // Two pixels of three bands each, (1, 2, 3) and (4, 5, 6), so band 0 must receive 1 and 4.
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(buf.importInterleaved(bytes), HV_STATUS_SUCCESS);
  EXPECT_EQ(sampleAt(buf, 0, 0, 0), 1);
  EXPECT_EQ(sampleAt(buf, 0, 1, 0), 4);
  EXPECT_EQ(sampleAt(buf, 1, 0, 0), 2);
  EXPECT_EQ(sampleAt(buf, 1, 1, 0), 5);
  EXPECT_EQ(sampleAt(buf, 2, 0, 0), 3);
  EXPECT_EQ(sampleAt(buf, 2, 1, 0), 6);
}

TEST(PixelBuffer, ImportInterleavedFillsOnlyTheWindow) {
  for (uint16_t bands : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(bands);
    HVPixelBuffer buf(layoutOf(HV_DATATYPE_UINT16, bands), 5, 4);
    HVPixelBuffer view(buf, 1, 1, 3, 2);
    // Holds just the 3 x 2 window, tightly packed with the band index running fastest; the import
    // has to supply the 5-wide row stride itself.
    std::vector<uint16_t> data;
    for (uint16_t r = 0; r < 2; ++r) {
      for (uint16_t c = 0; c < 3; ++c) {
        // Values start at 1 so that none looks like an untouched 0; the last one with two bands is
        // 1000 + 10 + 2 + 1 = 1013.
        for (uint16_t b = 0; b < bands; ++b) data.push_back(1000 * b + 10 * r + c + 1);
      }
    }
    ASSERT_EQ(view.importInterleaved(reinterpret_cast<const uint8_t*>(data.data())),
              HV_STATUS_SUCCESS);
    for (uint32_t b = 0; b < bands; ++b) {
      for (uint32_t r = 0; r < 4; ++r) {
        for (uint32_t c = 0; c < 5; ++c) {
          const bool inside = r >= 1 && r < 3 && c >= 1 && c < 4;
          EXPECT_EQ(sampleAt(buf, b, c, r), inside ? 1000 * b + 10 * (r - 1) + (c - 1) + 1 : 0);
        }
      }
    }
  }
}

TEST(BandBufferSet, ResizesAndCarriesATemporaryBuffer) {
  const HVPixel layout = layoutOf(HV_DATATYPE_SINT16, 3);
  HVBandBufferSet set(layout);
  EXPECT_FALSE(set.resize(0));  // a fresh set has no data yet
  ASSERT_TRUE(set.resize(12));
  set.fill(0);
  {
    // The buffer borrows the set's planes, which need room for its 4 * 3 = 12 samples per band.
    HVPixelBuffer tmp(layout, 4, 3, set.getBandData());
    // Writes the last sample, index 2 * 4 + 3 = 11, as -5, -6 and -7 by band.
    for (uint32_t b = 0; b < 3; ++b) setSample(tmp, b, 3, 2, -5.0 - b);
  }
  // Shrinking keeps the memory and its contents.
  ASSERT_TRUE(set.resize(6));
  // Sample 11 lies beyond the shrunken count of 6, so finding it after growing back proves that
  // the memory was kept.
  ASSERT_TRUE(set.resize(12));
  for (uint32_t b = 0; b < 3; ++b) {
    int16_t v;
    std::memcpy(&v, set.getBandData()[b] + 11 * 2, 2);
    EXPECT_EQ(v, -5 - static_cast<int>(b));
  }
  set.fill(0xFF);
  // Byte 23 is the last of 12 two-byte samples, so the fill covers the band to its end.
  for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(set.getBandData()[b][23], 0xFF);
}

TEST(BandBufferSet, RefusesCountsBeyondABuffer) {
  HVBandBufferSet set(layoutOf(HV_DATATYPE_FLOAT32, 2));
  ASSERT_TRUE(set.resize(10));
  EXPECT_FALSE(set.resize(uint64_t{1} << 31));  // 8 GiB per band
  // A failed resize does not keep the earlier 10 samples: the band pointers are null afterwards.
  EXPECT_EQ(set.getBandData()[0], nullptr);
  // The set stays usable after the failure and can be given a new size.
  EXPECT_TRUE(set.resize(10));
}

}  // namespace
}  // namespace Halvern
