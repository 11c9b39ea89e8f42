/*
 * Makes fixture pictures, encodes them in memory and compares them, turning a failed step into a
 * failure of the running test instead of a status the caller has to check.
 */
#include "tests/support/fixture_image_testutil.h"

#include <gtest/gtest.h>

namespace Halvern::test {

HVPnmImage syntheticImage(uint32_t width, uint32_t height, uint16_t bands, uint32_t bits,
                          uint64_t seed, HVSyntheticPattern pattern) {
  HVSyntheticSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bands = bands;
  spec.bits = bits;
  spec.seed = seed;
  spec.pattern = pattern;
  HVPnmImage image;
  EXPECT_EQ(makeSyntheticImage(spec, image), HV_STATUS_SUCCESS);
  return image;
}

std::vector<uint8_t> encodeImage(const HVPnmImage& image, const HVOX3EncodeOptions& options) {
  std::vector<uint8_t> file;
  EXPECT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_SUCCESS);
  return file;
}

void expectSamePixels(const HVPnmImage& a, const HVPnmImage& b) {
  // ASSERT leaves only this function: after a size mismatch the samples are not compared, but the
  // calling test carries on.
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  ASSERT_EQ(a.bands, b.bands);
  EXPECT_TRUE(a.samples == b.samples);
}

}  // namespace Halvern::test
