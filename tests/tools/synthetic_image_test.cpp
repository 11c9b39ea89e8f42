/*
 * Checks the synthetic image generator: equal specs give equal samples, the seed matters, shapes
 * and ranges hold, and bad specs are refused. Most images come from make, while the fixed-sample
 * and refusal tests fill an HVSyntheticSpec themselves to reach the generator's status. Two
 * measures, roughness and flatShare, tell the patterns apart by number. The last test sends images
 * through the forward wavelet and colour transform, undoes both in reverse order and expects the
 * exact input back.
 */
#include "tools/synthetic_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ox3/color_transform.h"
#include "ox3/wavelet53.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/forward_color.h"
#include "tools/forward_wavelet.h"
#include "tools/pnm.h"

namespace Halvern {
namespace {

// The loops below run over this list, so a pattern left out of it misses the determinism, shape
// and round-trip checks.
const HVSyntheticPattern kPatterns[] = {HVSyntheticPattern::Gradient, HVSyntheticPattern::Edges,
                                        HVSyntheticPattern::Texture, HVSyntheticPattern::Noise,
                                        HVSyntheticPattern::Mixed};

// The default size of 48x40 is repeated as literals in the shape test, so change both together.
HVPnmImage make(HVSyntheticPattern pattern, uint16_t bands, uint32_t bits, uint64_t seed,
                uint32_t w = 48, uint32_t h = 40) {
  return test::syntheticImage(w, h, bands, bits, seed, pattern);
}

// Mean absolute difference between horizontal neighbours, on the 16-bit scale.
double roughness(const HVPnmImage& img) {
  // 65535 / 255 = 257, so 8-bit differences are stretched to the 16-bit scale and one set of
  // thresholds serves both depths.
  const double scale = img.maxValue == 255 ? 257.0 : 1.0;
  double sum = 0;
  size_t n = 0;
  for (uint32_t y = 0; y < img.height; ++y) {
    // Starting at 1 keeps pairs within a row. A 48x40 image gives 47 * 40 = 1880 pairs. An image
    // one column wide has none, and the division below would be 0 / 0.
    for (uint32_t x = 1; x < img.width; ++x) {
      sum += std::abs(int{img.sample(x, y, 0)} - int{img.sample(x - 1, y, 0)}) * scale;
      ++n;
    }
  }
  return sum / static_cast<double>(n);
}

// Share of horizontal neighbour pairs that are equal.
double flatShare(const HVPnmImage& img) {
  size_t equal = 0, n = 0;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 1; x < img.width; ++x) {
      // The comparison adds 1 for an equal pair and 0 otherwise. Only band 0 is looked at, as in
      // roughness.
      equal += img.sample(x, y, 0) == img.sample(x - 1, y, 0);
      ++n;
    }
  }
  return static_cast<double>(equal) / static_cast<double>(n);
}

TEST(SyntheticImage, IsDeterministicAndDependsOnTheSeed) {
  for (HVSyntheticPattern p : kPatterns) {
    SCOPED_TRACE(static_cast<int>(p));
    const HVPnmImage a = make(p, 3, 16, 42);
    const HVPnmImage b = make(p, 3, 16, 42);
    const HVPnmImage c = make(p, 3, 16, 43);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
  }
  // A fixed image: the generator must give these samples on every platform,
  // or fixtures made elsewhere stop matching.
  HVSyntheticSpec spec;
  spec.width = 9;
  spec.height = 7;
  spec.bands = 3;
  spec.bits = 16;
  spec.pattern = HVSyntheticPattern::Mixed;
  spec.seed = 7;
  HVPnmImage fixed;
  ASSERT_EQ(makeSyntheticImage(spec, fixed), HV_STATUS_SUCCESS);
  // The first six samples are compared openly, so a mismatch shows actual values where the hash
  // below would only say that something changed.
  EXPECT_EQ(std::vector<uint16_t>(fixed.samples.begin(), fixed.samples.begin() + 6),
            (std::vector<uint16_t>{21867, 6724, 29053, 22259, 5457, 30734}));
  uint64_t hash = 1469598103934665603ull;
  // Folds all 9 * 7 * 3 = 189 samples in order. The unsigned product wraps modulo 2^64 the same
  // way on every platform. The multiplier is odd, so a change to any single sample always changes
  // the result.
  for (uint16_t v : fixed.samples) hash = (hash ^ v) * 1099511628211ull;
  EXPECT_EQ(hash, 0x67b9a724f6849a26ull);
}

TEST(SyntheticImage, EveryKindHasItsShapeAndRange) {
  for (HVSyntheticPattern p : kPatterns) {
    for (uint16_t bands : {uint16_t{1}, uint16_t{3}, uint16_t{4}}) {
      for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(p) << " " << bands << " bands " << bits);
        const HVPnmImage img = make(p, bands, bits, 5);
        EXPECT_EQ(img.width, 48u);
        EXPECT_EQ(img.height, 40u);
        EXPECT_EQ(img.bands, bands);
        EXPECT_EQ(img.maxValue, bits == 8 ? 255 : 65535);
        ASSERT_EQ(img.samples.size(), size_t{48} * 40 * bands);
        for (uint16_t v : img.samples) ASSERT_LE(v, img.maxValue);
        if (bands > 1) {
          // Bands differ but follow one another (except noise).
          size_t differing = 0;
          for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 48; ++x)
              differing += img.sample(x, y, 0) != img.sample(x, y, 1);
          // One differing pixel out of 1920 is enough. This catches bands that are plain copies,
          // and only compares bands 0 and 1.
          EXPECT_GT(differing, 0u);
        }
      }
    }
  }
  // Smooth gradients, flat edges, noisy noise.
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    // The limits are mean steps between neighbours on the 16-bit scale. For comparison,
    // independent uniform samples would average about 65535 / 3 = 21845, well over the 15000 asked
    // of noise. Several seeds are tried so that the limits don't rest on one lucky image.
    const double gradient = roughness(make(HVSyntheticPattern::Gradient, 1, 16, seed));
    const double noise = roughness(make(HVSyntheticPattern::Noise, 1, 16, seed));
    const double texture = roughness(make(HVSyntheticPattern::Texture, 1, 16, seed));
    EXPECT_LT(gradient, 2000.0);
    EXPECT_GT(noise, 15000.0);
    EXPECT_GT(texture, gradient);
    // More than 0.8 * 1880 = 1504 neighbour pairs must be equal, so the pattern has to be mostly
    // flat areas.
    EXPECT_GT(flatShare(make(HVSyntheticPattern::Edges, 1, 8, seed)), 0.8);
  }
}

TEST(SyntheticImage, RefusesBadSpecs) {
  struct Case {
    uint32_t w, h;
    uint16_t bands;
    uint32_t bits;
    // Held as a plain number so that a case can carry 9, a value the generator must refuse as a
    // pattern.
    uint8_t pattern;
  };
  // Covers zero sizes, band counts 0, 2 and 5, a depth of 12 bits and an unknown pattern. The last
  // case has 65536 * 65536 = 2^32 pixels, which would wrap to 0 in 32-bit arithmetic. It must be
  // refused as a bad argument before any samples are made.
  const Case cases[] = {{0, 5, 1, 8, 0}, {5, 0, 1, 8, 0},        {5, 5, 2, 8, 0},
                        {5, 5, 5, 8, 0}, {5, 5, 0, 8, 0},        {5, 5, 1, 12, 0},
                        {5, 5, 1, 8, 9}, {65536, 65536, 1, 8, 0}};
  for (const Case& c : cases) {
    HVSyntheticSpec spec;
    spec.width = c.w;
    spec.height = c.h;
    spec.bands = c.bands;
    spec.bits = c.bits;
    spec.pattern = static_cast<HVSyntheticPattern>(c.pattern);
    HVPnmImage img;
    EXPECT_EQ(makeSyntheticImage(spec, img), HV_STATUS_IMAGE_INVALID_ARGUMENT);
    EXPECT_TRUE(img.samples.empty());
  }
}

// Every kind of image survives analysis, colour transform and synthesis, and
// the PNM form of 1- and 3-band images.
TEST(SyntheticImage, RoundTripsThroughTheTransforms) {
  for (HVSyntheticPattern p : kPatterns) {
    for (uint16_t bands : {uint16_t{1}, uint16_t{3}, uint16_t{4}}) {
      for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(p) << " " << bands << " bands " << bits);
        // Odd sizes make the wavelet split rows and columns into unequal halves, where mistakes at
        // the edges show.
        const HVPnmImage img = make(p, bands, bits, 11, 37, 29);
        std::vector<std::vector<int32_t>> planes;
        ASSERT_EQ(pnmToPlanes(img, planes), HV_STATUS_SUCCESS);
        std::vector<const int32_t*> ptrs;
        // These pointers borrow the storage of planes, which must not be resized while they are in
        // use.
        for (const auto& v : planes) ptrs.push_back(v.data());
        HVSubbandPlanes coefficients;
        ASSERT_EQ(forwardWavelet53(ptrs.data(), 37, 37, 29, 3, bands, coefficients),
                  HV_STATUS_SUCCESS);
        const uint32_t code = bands >= 3 ? HV_COLOR_TRANSFORM_FORWARD : HV_COLOR_TRANSFORM_NONE;
        // Works in place on the wavelet coefficients, not on the pixels. The inverse therefore has
        // to run on the subbands too, before synthesis.
        ASSERT_EQ(forwardColorTransform(code, coefficients), HV_STATUS_SUCCESS);
        if (code != HV_COLOR_TRANSFORM_NONE) {
          // The inverse is applied one subband at a time, since each has its own size, and writes
          // back into the coefficients that synthesis reads.
          for (uint32_t c = 0; c < coefficients.subbandCount(); ++c) {
            int32_t* const b3[3] = {coefficients.plane(c, 0), coefficients.plane(c, 1),
                                    coefficients.plane(c, 2)};
            ASSERT_EQ(applyColorTransform(inverseColorTransformCode(code), b3, bands, 1,
                                          size_t{coefficients.width(c)} * coefficients.height(c)),
                      HV_STATUS_SUCCESS);
          }
        }
        std::vector<std::vector<int32_t>> decoded(bands, std::vector<int32_t>(37 * 29));
        std::vector<int32_t*> out;
        for (auto& v : decoded) out.push_back(v.data());
        // The corners of the rectangle are inclusive: 0..36 by 0..28 covers the whole 37x29 image,
        // and 37 is the row stride of the output planes.
        ASSERT_EQ(synthesizeRegion(coefficients, 0, HVRect(0, 0, 36, 28), out.data(), 37),
                  HV_STATUS_SUCCESS);
        // Exact equality, with no tolerance: the whole chain must be lossless at both depths.
        EXPECT_EQ(decoded, planes);
        // The PNM writer refuses four bands, so these images stop after the transform check.
        if (bands == 4) continue;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(writePnm(img, bytes), HV_STATUS_SUCCESS);
        HVPnmImage back;
        ASSERT_EQ(readPnm(bytes.data(), bytes.size(), back), HV_STATUS_SUCCESS);
        EXPECT_EQ(back.samples, img.samples);
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
