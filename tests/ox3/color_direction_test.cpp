// Which side of the colour transform runs where: the encoder stores bands 0,
// 1 and 2 luma-first (grey keeps nothing in bands 1 and 2), the decoder takes
// them back to RGB, and the stored luma is what the rate control weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ox3/color_transform.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"
#include "tools/forward_color.h"
#include "tools/forward_wavelet.h"
#include "tools/ox3_encoder.h"

namespace Halvern {
namespace {

HVSubbandPlanes analysedRgb(const HVPnmImage& image, uint8_t levels) {
  std::vector<std::vector<int32_t>> planes(3, std::vector<int32_t>(size_t{image.width} *
                                                                    image.height));
  for (size_t i = 0; i < planes[0].size(); ++i) {
    for (size_t b = 0; b < 3; ++b) planes[b][i] = image.samples[i * 3 + b];
  }
  const int32_t* ptrs[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  HVSubbandPlanes out;
  EXPECT_EQ(forwardWavelet53(ptrs, image.width, image.width, image.height, levels, 3, out),
            HV_STATUS_SUCCESS);
  return out;
}

TEST(ColorDirection, GreyStoresItsLumaAndNothingElse) {
  const HVPnmImage grey = test::syntheticImage(37, 29, 1, 8, 5);
  HVPnmImage rgb = grey;
  rgb.bands = 3;
  rgb.samples.clear();
  for (uint16_t s : grey.samples) rgb.samples.insert(rgb.samples.end(), {s, s, s});
  const HVSubbandPlanes plain = analysedRgb(rgb, 3);
  for (uint32_t code : {HV_COLOR_TRANSFORM_FORWARD, HV_COLOR_TRANSFORM_FORWARD_ALT}) {
    SCOPED_TRACE(code);
    HVSubbandPlanes planes = analysedRgb(rgb, 3);
    ASSERT_EQ(forwardColorTransform(code, planes), HV_STATUS_SUCCESS);
    for (uint32_t s = 0; s < planes.subbandCount(); ++s) {
      const size_t n = size_t{planes.width(s)} * planes.height(s);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(planes.plane(s, 0)[i], plain.plane(s, 0)[i]) << s << " " << i;
        ASSERT_EQ(planes.plane(s, 1)[i], 0) << s << " " << i;
        ASSERT_EQ(planes.plane(s, 2)[i], 0) << s << " " << i;
      }
    }
  }
}

TEST(ColorDirection, StoredBandZeroIsTheLumaOfTheColour) {
  // Flat colours: the stored coarsest low band holds the colour's luma
  // 0.3 R + 0.6 G + 0.1 B, scaled as the analysis scales a flat image.
  struct Case {
    uint16_t r, g, b;
  };
  const Case cases[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 120, 40}, {90, 90, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    HVPnmImage flat;
    flat.width = 16;
    flat.height = 16;
    flat.bands = 3;
    flat.maxValue = 255;
    for (int i = 0; i < 256; ++i) flat.samples.insert(flat.samples.end(), {c.r, c.g, c.b});
    HVSubbandPlanes planes = analysedRgb(flat, 2);
    ASSERT_EQ(forwardColorTransform(HV_COLOR_TRANSFORM_FORWARD, planes), HV_STATUS_SUCCESS);
    const double luma = 0.3 * c.r + 0.6 * c.g + 0.1 * c.b;
    EXPECT_NEAR(planes.plane(0, 0)[0], luma, 2.0);
  }
}

TEST(ColorDirection, TheTransformMakesCorrelatedColourFilesSmaller) {
  // Three bands that share their structure, as photographs do: the
  // transform must take most of bands 1 and 2 away, not add to them.
  const HVPnmImage grey = test::syntheticImage(128, 96, 1, 8, 3);
  HVPnmImage tinted = grey;
  tinted.bands = 3;
  tinted.samples.clear();
  for (uint16_t v : grey.samples) {
    tinted.samples.insert(tinted.samples.end(),
                          {static_cast<uint16_t>(v * 7 / 8 + 30), v,
                           static_cast<uint16_t>(v * 3 / 4 + 12)});
  }
  const HVPnmImage images[] = {tinted, test::syntheticImage(128, 96, 3, 8, 3)};
  for (const HVPnmImage& image : images) {
    HVOX3EncodeOptions none;
    none.colorTransform = HV_COLOR_TRANSFORM_NONE;
    HVOX3EncodeOptions transformed;
    transformed.colorTransform = HV_COLOR_TRANSFORM_FORWARD;
    const std::vector<uint8_t> plain = test::encodeImage(image, none);
    const std::vector<uint8_t> luma = test::encodeImage(image, transformed);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(luma.empty());
    EXPECT_LT(luma.size(), plain.size());
    HVPnmImage back;
    ASSERT_EQ(test::decodeFirstImage(luma, back), HV_STATUS_SUCCESS);
    EXPECT_EQ(back.samples, image.samples);
  }
}

}  // namespace
}  // namespace Halvern
