/*
 * Checks synthesis, dequantisation and colour conversion. Line and tree synthesis are compared bit
 * for bit with a plain oracle, so the code under test and the oracle must round alike at each
 * step. A tree test creates the tree for one region, gives its leaves memory and values,
 * synthesizes, then reads the result from the root's plane. The later tests compare with values
 * worked out from formulas, mostly by exact float equality. Random tests use fixed seeds, so a
 * failing case comes back on the next run.
 */
#include "ox2/ox2_synthesis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/pixel.h"
#include "ox2/ox2_huffman.h"
#include "support/exception.h"
#include "tests/ox2/ox2_synthesis_testutil.h"

namespace Halvern {
namespace {

using namespace ox2test;

// The held span of one half for outputs s0 ... s1, as a child region holds it.
void heldSpan(int32_t s0, int32_t s1, int32_t n, int c, int32_t& start, int32_t& count) {
  // The region is one column wide, so only its y range matters. It asks which rows of half c (0
  // low, 1 high) are needed to produce outputs s0 to s1 of a line of n.
  const HVRect r = childRegion(HVRect(0, s0, 0, s1), 1, n, 0, c);
  start = r.y0;
  count = static_cast<int32_t>(r.height());
}

TEST(OX2InverseLift, MatchesTheOracleOnEveryRange) {
  std::mt19937 rng(5);
  for (int32_t n = 1; n <= 40; ++n) {
    // The low half takes the extra sample of an odd line: n = 5 gives 3 low and 2 high, and n = 1
    // gives an empty high half.
    const int32_t nL = (n + 1) / 2;
    const int32_t nH = n / 2;
    const std::vector<float> low = randomFloats(rng, nL);
    const std::vector<float> high = randomFloats(rng, nH);
    const std::vector<float> full = oracleLine(low, high);
    // Every output range, with the halves held as far as a child region
    // holds them, and a stride of 3 between samples.
    for (int32_t s0 = 0; s0 < n; ++s0) {
      for (int32_t s1 = s0; s1 < n; ++s1) {
        int32_t ls, lc, hs, hc;
        heldSpan(s0, s1, n, 0, ls, lc);
        heldSpan(s0, s1, n, 1, hs, hc);
        // Everything but the held samples is 1e30, both the gaps of the stride and the spare group
        // at the end. A read at a wrong index therefore spoils the output instead of passing
        // unnoticed. The spare group also keeps the vector non-empty when a half holds nothing.
        std::vector<float> lowHeld(3 * (lc + 1), 1e30f);
        std::vector<float> highHeld(3 * (hc + 1), 1e30f);
        for (int32_t i = 0; i < lc; ++i) lowHeld[3 * i] = low[ls + i];
        for (int32_t i = 0; i < hc; ++i) highHeld[3 * i] = high[hs + i];
        std::vector<float> out(s1 - s0 + 1);
        // The scratch line gets eight floats more than there are outputs.
        std::vector<float> work(s1 - s0 + 9);
        inverseLift97(out.data(), s0, s1, lowHeld.data(), highHeld.data(), 3, nL, nH, lc, hc,
                      work.data());
        for (int32_t s = s0; s <= s1; ++s) {
          // The bytes are compared, not the values, so even 0.0 against -0.0 counts as a
          // difference.
          ASSERT_EQ(std::memcmp(&out[s - s0], &full[s], sizeof(float)), 0)
              << "n " << n << " range " << s0 << ".." << s1 << " at " << s << ": " << out[s - s0]
              << " vs " << full[s];
        }
      }
    }
  }
}

TEST(OX2InverseLift, ConstantLowBandStaysNearConstant) {
  // A flat signal (all high samples 0) synthesizes to nearly the low value:
  // a sanity check of the signs of the four steps.
  std::vector<float> low(10, 100.0f);
  std::vector<float> high(10, 0.0f);
  const std::vector<float> line = oracleLine(low, high);
  std::vector<float> out(20);
  std::vector<float> work(29);
  inverseLift97(out.data(), 0, 19, low.data(), high.data(), 1, 10, 10, 10, 10, work.data());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i], line[i]);
    // The tolerance is as large as the input level, so this only bounds the magnitude. The exact
    // value is pinned by the oracle comparison before it.
    EXPECT_NEAR(out[i], 100.0f * (1.0f - 2.0f * kOX2LiftDelta) * 1.0f, 100.0f);
  }
}

// ---- two-dimensional synthesis of a level tree -----------------------------------

TEST(OX2TreeSynthesis, RegionsMatchTheWholeImageOracle) {
  std::mt19937 rng(11);
  // The sizes mix odd, even and single-sample sides. A side of 1 has an empty high half at every
  // level, because 1 / 2 is 0, so trees with empty leaves are covered too.
  const int32_t sizes[][2] = {{1, 1}, {2, 3}, {5, 1}, {1, 7}, {7, 5}, {16, 16}, {17, 9},
                              {33, 40}, {40, 23}};
  for (const auto& size : sizes) {
    const int32_t W = size[0], H = size[1];
    for (int32_t levels = 1; levels <= 3; ++levels) {
      const Pyramid py = randomPyramid(rng, W, H, levels);
      // The whole image, and a few strips and windows of it.
      std::vector<HVRect> regions = {HVRect(0, 0, W - 1, H - 1)};
      for (int i = 0; i < 6; ++i) {
        const int32_t x0 = static_cast<int32_t>(rng() % W);
        const int32_t y0 = static_cast<int32_t>(rng() % H);
        // Corners are inclusive and stay inside the image: with W = 7 and x0 = 5 the remainder is
        // 0 or 1, so x1 is 5 or 6.
        const int32_t x1 = x0 + static_cast<int32_t>(rng() % (W - x0));
        const int32_t y1 = y0 + static_cast<int32_t>(rng() % (H - y0));
        regions.emplace_back(x0, y0, x1, y1);
      }
      for (const HVRect& region : regions) {
        SCOPED_TRACE(testing::Message() << W << "x" << H << " levels " << levels << " region "
                                        << region.x0 << "," << region.y0 << "-" << region.x1
                                        << "," << region.y1);
        // Synthesis ends with the root itself being a leaf that holds the samples, so each region
        // gets a new tree.
        auto tree = HVOX2LevelNode::createTree(W, H, 1, levels, region, 0);
        fillLeaves(*tree, py);
        tree->synthesize(nullptr);
        ASSERT_TRUE(tree->isLeaf());
        const float* p = tree->plane(0);
        ASSERT_NE(p, nullptr);
        for (int32_t y = region.y0; y <= region.y1; ++y) {
          for (int32_t x = region.x0; x <= region.x1; ++x) {
            // The plane covers only the region and has its own stride, so the region's origin is
            // subtracted. The oracle image is indexed with absolute coordinates and width W.
            const float got = p[(y - region.y0) * tree->getStride() + (x - region.x0)];
            ASSERT_EQ(std::memcmp(&got, &py.image.v[y * W + x], sizeof(float)), 0)
                << x << "," << y << ": " << got << " vs " << py.image.at(x, y);
          }
        }
      }
    }
  }
}

// Lets a set number of polls pass and then reports failure, while counting the polls so that a
// test can tell when the caller stopped asking.
class CountingInterrupt : public HVInterruptDelegate {
 public:
  explicit CountingInterrupt(int stopAt) : stopAt_(stopAt) {}
  // The count goes up before the comparison: with stopAt 3, calls 1 and 2 return 0, and call 3 and
  // later ones return failure.
  HV_MUST_USE HVStatus checkInterrupt() override { return ++calls_ >= stopAt_ ? HV_STATUS_FAILURE : 0; }
  int calls_ = 0;

 private:
  int stopAt_;
};

TEST(OX2TreeSynthesis, InterruptStopsTheVerticalPasses) {
  std::mt19937 rng(3);
  const Pyramid py = randomPyramid(rng, 8, 8, 1);
  auto tree = HVOX2LevelNode::createTree(8, 8, 1, 1, HVRect(0, 0, 7, 7), 0);
  fillLeaves(*tree, py);
  CountingInterrupt stop(3);
  try {
    tree->synthesize(&stop);
    // FAIL returns from the test, so the checks after the try block are reached only through the
    // handler.
    FAIL() << "no interrupt";
  } catch (const HVUtilException& e) {
    // The delegate's own failure status is not passed on; the caller sees the decoder's interrupt
    // status.
    EXPECT_EQ(e.status, HV_STATUS_OX2D_INTERRUPT);
  }
  // Exactly three polls means that the pass ended at the failing one and did not ask again.
  EXPECT_EQ(stop.calls_, 3);
}

TEST(OX2TreeSynthesis, MissingChildBandIsAnError) {
  auto tree = HVOX2LevelNode::createTree(8, 8, 2, 1, HVRect(0, 0, 7, 7), 0);
  std::vector<HVOX2LevelNode*> leaves;
  tree->collectLeaves(leaves);
  for (HVOX2LevelNode* leaf : leaves) leaf->allocate();
  // One level gives four leaves. Only band 1 of the third is released, so band 0 is complete and
  // the error must come from checking each band.
  leaves[2]->releaseBand(1);
  try {
    tree->synthesize(nullptr);
    FAIL() << "no error";
  } catch (const HVUtilException& e) {
    EXPECT_EQ(e.status, HV_STATUS_OX2D_MISSING_BAND);
  }
}

// ---- dequantisation -------------------------------------------------------------

TEST(OX2Dequantizer, ValuesOfIndices) {
  const HVRect B(0, 0, 3, 0);
  const HVOX2Dequantizer dq(B, nullptr);
  // The magnitude is rebuilt first and the sign applied last. Index 1 at step 2 gives 0.56 * 2 + 1
  // = 2.12, index -1 gives -2.12, and 0 stays exactly 0 with no half step added.
  const int32_t in[4] = {1, -1, 46, 0};
  float out[4];
  dq.dequantizeIndices(out, in, 2.0f);
  const float s = 2.0f;
  const float h = 1.0f;
  EXPECT_EQ(out[0], (1.0f - 0.44f) * s + h);  // 2.12
  EXPECT_EQ(out[1], -out[0]);
  EXPECT_EQ(out[2], (46.0f - 0.44f) * s + h);  // 92.12, beyond the table
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_NEAR(out[0], 2.12f, 1e-6f);
  EXPECT_NEAR(out[2], 92.12f, 1e-5f);
  // Table and direct computation agree across the table's edge.
  for (int32_t k = -60; k <= 60; ++k) {
    const HVRect one(0, 0, 0, 0);
    float v;
    // A block of one value lets the addresses of single variables serve as input and output
    // arrays.
    HVOX2Dequantizer(one, nullptr).dequantizeIndices(&v, &k, 0.37f);
    EXPECT_EQ(v, dequantizeIndex(k, 0.37f, 0.37f * 0.5f)) << k;
  }
}

TEST(OX2Dequantizer, StepZeroIgnoresDither) {
  const HVRect B(3, 4, 6, 5);
  const uint8_t dither[2] = {5, 7};
  const HVOX2Dequantizer dq(B, dither);
  // The block is 4 x 2, hence eight values. Nonzero indices and outputs preset to 1 show that the
  // zeros are really written and not left over.
  std::vector<int32_t> in(8, 9);
  std::vector<float> out(8, 1.0f);
  dq.dequantizeIndices(out.data(), in.data(), 0.0f);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
}

TEST(OX2Dequantizer, DitherWrapsAroundThePattern) {
  // Offsets (5, 7), a block part at (120, 0): its first value uses
  // PAT[7][125], its fourth PAT[7][0].
  const HVRect B(120, 0, 127, 1);
  const uint8_t dither[2] = {5, 7};
  const HVOX2Dequantizer dq(B, dither);
  std::vector<int32_t> in(16, 0);
  in[0] = 3;
  std::vector<float> out(16);
  const float s = 1.5f;
  dq.dequantizeIndices(out.data(), in.data(), s);
  // The value before dithering: 2.56 * 1.5 + 0.75 = 4.59. The dither term is then added last, an
  // order the exact comparison depends on.
  const float first = (3.0f - 0.44f) * s + s * 0.5f;
  EXPECT_EQ(out[0], first + (-s) * HVOX2DitherPattern::at(7, 125));
  // An index of 0 still receives its dither when the step is nonzero, so the output is not 0 here.
  EXPECT_EQ(out[3], 0.0f + (-s) * HVOX2DitherPattern::at(7, 0));
  EXPECT_EQ(out[8], 0.0f + (-s) * HVOX2DitherPattern::at(8, 125));
  // The pinned entries of the pattern and its range.
  EXPECT_EQ(HVOX2DitherPattern::at(0, 0), -0.164586f);
  EXPECT_EQ(HVOX2DitherPattern::at(1, 7), 0.006071f);
  EXPECT_EQ(HVOX2DitherPattern::at(127, 127), 0.188835f);
  // Both coordinates wrap at 128, so (129, 135) is the same entry as (1, 7).
  EXPECT_EQ(HVOX2DitherPattern::at(128 + 1, 128 + 7), 0.006071f);
  const float* all = HVOX2DitherPattern::data();
  for (uint32_t i = 0; i < 128 * 128; ++i) {
    ASSERT_GE(all[i], -0.2499380f);
    ASSERT_LE(all[i], 0.2499930f);
  }
}

TEST(OX2Dequantizer, EffectiveStepAndGains) {
  // The root gain of level 2 is K^2 * K^2 formed in extended precision.
  const long double k2 = static_cast<long double>(1.3215904235839844f);
  EXPECT_EQ(rootGain(0), 1.0f);
  EXPECT_EQ(rootGain(2), static_cast<float>(k2 * k2));
  // Positive levels multiply by one constant and negative levels divide by another, and the two
  // differ in the eighth significant digit. Keep each as written, since the results are compared
  // exactly.
  EXPECT_EQ(rootGain(-1), static_cast<float>(1.0 / 1.321590367859372));
  // The (1, 1) child of a level-0 root.
  EXPECT_EQ(childGain(1.0f, 1, 1), 0.7566640973091125f);
  // Low in both directions gives about 1.3216 and high in both about 0.7567, which is its
  // reciprocal.
  EXPECT_EQ(childGain(1.0f, 0, 0), static_cast<float>(1.1496044397354126 * 1.1496044397354126));
  // s = float(float(1 / D^M) / gain * step).
  const float scale = static_cast<float>(1.0 / (1.5133282207855925 * 1.5133282207855925));
  // Traced: 1 / 2.29016 is 0.43665, divided by 0.75 is 0.58220, times 3 is about 1.7466. The
  // brackets fix the order of rounding.
  EXPECT_EQ(effectiveStep(3.0f, 0.75f, 2), (scale / 0.75f) * 3.0f);
  EXPECT_EQ(effectiveStep(3.0f, 1.0f, 0), 3.0f);
  // A negative level turns the division into a multiplication: 1.51333 / 2 * 3 is about 2.27.
  EXPECT_EQ(effectiveStep(3.0f, 2.0f, -1), static_cast<float>(1.5133282207855925) / 2.0f * 3.0f);
}

// ---- colour conversion ----------------------------------------------------------

struct ColourCase {
  const char* what;
  uint32_t bands;
  HVDataType type;
  // A plane left empty here is passed to the conversion as a null pointer.
  std::vector<float> planes[4];  // one sample per plane
  // Status and output are separate expectations: some unsupported layouts return 0 and yet leave
  // the buffer as it was.
  HVStatus status;
  std::vector<double> expected;  // one sample per output band; empty: untouched
};

// Reads the first sample of a band and widens it to double, which holds each of these types
// exactly. The copies through memcpy avoid reading a byte pointer as a wider type. Types without a
// case of their own are read as int16.
double sampleAt(const HVPixelBuffer& buf, uint32_t band) {
  const uint8_t* p = buf.getWindowPlane(band);
  switch (buf.getPixelProps().getDataType()) {
    case HV_DATATYPE_UINT8:
      return *p;
    case HV_DATATYPE_UINT16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case HV_DATATYPE_FLOAT32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
  }
}

HVColorSpace spaceFor(uint32_t bands) {
  if (bands == 1) return HV_COLORSPACE_GREYSCALE;
  if (bands == 4) return HV_COLORSPACE_CMYK;
  // Two bands also end up here, which gives the table its layout with an unusual band count.
  return HV_COLORSPACE_RGB;
}

TEST(OX2ColourConversion, Table) {
  // Integer outputs add 0.5, cut off the fraction and clamp: 254.6 becomes 255.1 and then 255,
  // 10.4 becomes 10.9 and then 10, and -3.2 becomes 0. Float output keeps the added half, so -0.25
  // gives 0.25. The Y I Q row works out as 97.298, 109.644 and 55.245, stored as 97, 109 and 55.
  const ColourCase cases[] = {
      {"grey uint8 below 0", 1, HV_DATATYPE_UINT8, {{-3.2f}}, 0, {0}},
      {"grey uint8 rounds up to 255", 1, HV_DATATYPE_UINT8, {{254.6f}}, 0, {255}},
      {"grey uint8 10.4", 1, HV_DATATYPE_UINT8, {{10.4f}}, 0, {10}},
      {"grey uint16 clamps", 1, HV_DATATYPE_UINT16, {{70000.0f}}, 0, {65535}},
      {"grey float keeps the half", 1, HV_DATATYPE_FLOAT32, {{-0.25f}}, 0, {0.25}},
      {"rgb float of Y 100", 3, HV_DATATYPE_FLOAT32, {{100.0f}, {0.0f}, {0.0f}}, 0,
       {100.5, 100.5, 100.5}},
      {"rgb uint8 of Y I Q", 3, HV_DATATYPE_UINT8, {{100.0f}, {10.0f}, {-20.0f}}, 0,
       {static_cast<double>(static_cast<uint8_t>(100.0f + 0.9452160596847534f * 10.0f +
                                                 0.6327160596847534f * -20.0f + 0.5f)),
        static_cast<double>(static_cast<uint8_t>(100.0f - 0.28935185074806213f * 10.0f -
                                                 0.6018518805503845f * -20.0f + 0.5f)),
        static_cast<double>(static_cast<uint8_t>(100.0f - 1.0995370149612427f * 10.0f +
                                                 1.7129629850387573f * -20.0f + 0.5f))}},
      {"cmyk uint8 of white", 4, HV_DATATYPE_UINT8, {{255.0f}, {0.0f}, {0.0f}, {17.0f}}, 0,
       {0, 0, 0, 0}},
      {"cmyk uint8 of black with K 255", 4, HV_DATATYPE_UINT8, {{0.0f}, {0.0f}, {0.0f}, {255.0f}},
       0, {255, 255, 255, 255}},
      // The fourth component holds back black: 0 leaves all of it in K.
      {"cmyk uint16 of black with P3 0", 4, HV_DATATYPE_UINT16, {{0.0f}, {0.0f}, {0.0f}, {0.0f}},
       0, {0, 0, 0, 65535}},
      {"cmyk into float32", 4, HV_DATATYPE_FLOAT32, {{1.0f}, {0.0f}, {0.0f}, {0.0f}},
       HV_STATUS_OX2_BAD_COLOR_CONVERSION, {}},
      {"grey into sint16", 1, HV_DATATYPE_SINT16, {{5.0f}}, 0, {}},
      {"two bands", 2, HV_DATATYPE_UINT8, {{5.0f}, {6.0f}}, 0, {}},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.what);
    const HVPixel layout(spaceFor(c.bands), static_cast<uint16_t>(c.bands), c.type);
    HVPixelBuffer buffer(layout, 3, 2);
    // Mark the buffer so that "untouched" can be seen.
    for (uint32_t b = 0; b < c.bands; ++b) {
      // Six samples are the whole 3 x 2 plane, although only one pixel is converted.
      std::memset(buffer.getWindowPlane(b), 0x11, buffer.getSampleSize(b) * 6);
    }
    const float* planes[4] = {};
    for (uint32_t b = 0; b < 4; ++b) planes[b] = c.planes[b].empty() ? nullptr : c.planes[b].data();
    EXPECT_EQ(yiqToRgb(buffer, c.bands, 1, 1, planes), c.status);
    for (uint32_t b = 0; b < c.bands; ++b) {
      if (c.expected.empty()) {
        EXPECT_EQ(buffer.getWindowPlane(b)[0], 0x11) << "band " << b;
      } else {
        EXPECT_EQ(sampleAt(buffer, b), c.expected[b]) << "band " << b;
      }
    }
  }
}

TEST(OX2ColourConversion, WritesRowsAtTheBufferStride) {
  const HVPixel layout(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8);
  HVPixelBuffer big(layout, 10, 6);
  // The window is a 4 x 3 view at (2, 1) that shares the memory of the big buffer, so its rows are
  // 10 samples apart while the source rows are 3 apart.
  HVPixelBuffer window(big, 2, 1, 4, 3);
  const std::vector<float> y = {1, 2, 3, 4, 5, 6};  // 3 x 2
  const float* planes[4] = {y.data(), nullptr, nullptr, nullptr};
  ASSERT_EQ(yiqToRgb(window, 1, 3, 2, planes), HV_STATUS_SUCCESS);
  const uint8_t* p = big.getWindowPlane(0);
  EXPECT_EQ(p[1 * 10 + 2], 1);
  EXPECT_EQ(p[1 * 10 + 4], 3);
  EXPECT_EQ(p[2 * 10 + 2], 4);
  EXPECT_EQ(p[2 * 10 + 4], 6);
  // Column 5 lies inside the window but beyond the three converted columns, so it keeps its
  // initial 0.
  EXPECT_EQ(p[1 * 10 + 5], 0);
  // A window too small, or a buffer with too few bands, is refused.
  EXPECT_EQ(yiqToRgb(window, 1, 5, 2, planes), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(yiqToRgb(window, 3, 3, 2, planes), HV_STATUS_IMAGE_MISMATCH_BANDS);
}

}  // namespace
}  // namespace Halvern
