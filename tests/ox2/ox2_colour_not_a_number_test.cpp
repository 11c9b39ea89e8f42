// The OX2 colour conversion with sums that are not numbers (a quantiser step
// so large that Y, I and Q overflow to opposite infinities): such samples
// clamp to 0 like negative ones, for every integer sample type.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ox2/ox2_synthesis.h"

namespace Halvern {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(OX2ColourNotANumber, ClampsToZero) {
  // Per pixel Y, I, Q: opposite infinities, a NaN in each band, and a plain
  // grey sample of 100 beside them.
  const float y[4] = {kInf, kNaN, 0.0f, 100.0f};
  const float i[4] = {-kInf, 0.0f, kNaN, 0.0f};
  const float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const float* planes[3] = {y, i, q};
  uint8_t r8[4], g8[4], b8[4];
  uint8_t* out8[3] = {r8, g8, b8};
  yiqToRgb8(out8, 4, 4, 1, planes, 3);
  uint16_t r16[4], g16[4], b16[4];
  uint16_t* out16[3] = {r16, g16, b16};
  yiqToRgb16(out16, 4, 4, 1, planes, 3, 65535.0f);
  for (int x = 0; x < 3; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(r8[x], 0);
    EXPECT_EQ(r16[x], 0);
  }
  EXPECT_EQ(r8[3], 100);
  EXPECT_EQ(g8[3], 100);
  EXPECT_EQ(b16[3], 100);
  // One band: a NaN luminance clamps to 0 too.
  const float grey[2] = {kNaN, 7.0f};
  const float* greyPlanes[1] = {grey};
  uint8_t g[2];
  uint8_t* greyOut[1] = {g};
  yiqToRgb8(greyOut, 2, 2, 1, greyPlanes, 1);
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[1], 7);
}

}  // namespace
}  // namespace Halvern
