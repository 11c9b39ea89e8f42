// A crop of a mosaic whose images leave a gap: the output's picture begins
// where the first image in the crop does, and its world file places that
// picture where the same pixels lie in the input. The input is a damaged
// file the optimizer fuzz target found (fuzz/corpus/optimizer/, behind the
// target's eight-byte option head), whose images do not fill the crop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/tool/tool_fixture_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/fixture_files.h"
#include "tools/ox3_reader_decode.h"

namespace Halvern {
namespace {

std::vector<double> worldFileNumbers(const std::string& path) {
  std::vector<double> values;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return values;
  double v = 0.0;
  while (values.size() < 6 && std::fscanf(f, "%lf", &v) == 1) values.push_back(v);
  std::fclose(f);
  return values;
}

HVPnmImage readersPicture(const std::string& path) {
  HVPnmImage picture;
  EXPECT_EQ(decodeOX3FileWithReaders(path, HVOX3ReaderDecodeOptions(), picture),
            HV_STATUS_SUCCESS);
  return picture;
}

class CropGap : public test::ToolProgramTest {};

TEST_F(CropGap, TheWorldFilePlacesThePictureWhereItsPixelsLieInTheInput) {
  const std::vector<uint8_t> reproducer = test::readBytes(
      std::string(HV_TEST_SOURCE_DIR) + "/fuzz/corpus/optimizer/crop_into_a_gap_between_images");
  ASSERT_GT(reproducer.size(), 8u);
  const std::string in = dir_.file("in.ox3");
  ASSERT_TRUE(test::writeBytes(in, std::vector<uint8_t>(reproducer.begin() + 8, reproducer.end())));

  const std::string whole = dir_.file("whole.ox3");
  ASSERT_EQ(optimize(in, whole, {"-wf"}).exitCode, 0);
  const std::string crop = dir_.file("crop.ox3");
  // Rows 13 to 22 of the crop meet no image.
  const test::ProgramRun r = optimize(in, crop, {"-wf", "-crop", "81", "13", "92", "65"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const std::vector<double> w = worldFileNumbers(dir_.file("whole.o3w"));
  const std::vector<double> c = worldFileNumbers(dir_.file("crop.o3w"));
  ASSERT_EQ(w.size(), 6u);
  ASSERT_EQ(c.size(), 6u);
  ASSERT_EQ(w[0], 1.0);
  ASSERT_EQ(w[3], -1.0);
  const double column = c[4] - w[4];
  const double row = w[5] - c[5];
  ASSERT_EQ(column, std::floor(column));
  ASSERT_EQ(row, std::floor(row));

  const HVPnmImage all = readersPicture(whole);
  const HVPnmImage part = readersPicture(crop);
  ASSERT_GT(part.width, 0u);
  ASSERT_GT(part.height, 0u);
  EXPECT_EQ(column, 81.0);
  EXPECT_GT(row, 13.0);  // the gap is not in the output
  ASSERT_LE(column + part.width, all.width);
  ASSERT_LE(row + part.height, all.height);
  ASSERT_EQ(part.bands, all.bands);
  const auto x0 = static_cast<uint32_t>(column);
  const auto y0 = static_cast<uint32_t>(row);
  for (uint32_t y = 0; y < part.height; ++y) {
    for (uint32_t x = 0; x < part.width; ++x) {
      for (uint16_t b = 0; b < part.bands; ++b) {
        ASSERT_EQ(part.sample(x, y, b), all.sample(x0 + x, y0 + y, b)) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
