// A region of interest over a tiled input whose code blocks span whole
// subbands of their tiles (64-pixel blocks on 128-pixel tiles): there the
// weight can only move bytes between tiles, so the budget must follow the
// weight from tile to tile. A larger weight lowers the error inside the
// region and the output stays within its target, single-pass and two-pass.
// Run as a user runs the ovrinoptimize program, on files made by the
// test-support encoder, checked by decoding the outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ox3/geometry.h"
#include "support/file_spec.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/image_compare.h"
#include "tools/ox3_decoder.h"

namespace Halvern {
namespace {

std::string tool() { return std::string(HV_TEST_BINARY_DIR) + "/tool/ovrinoptimize"; }
std::string encoder() { return std::string(HV_TEST_BINARY_DIR) + "/tools/ox3encode"; }

int64_t fileSize(const std::string& path) { return HVFileSpec(path.c_str()).size(); }

HVPnmImage decode(const std::string& path) {
  HVPnmImage image;
  EXPECT_EQ(decodeOX3File(path, HVOX3DecodeOptions(), image, nullptr), HV_STATUS_SUCCESS);
  return image;
}

TEST(ToolRegionOverTiles, ALargerWeightLowersTheErrorInsideWithinTheTarget) {
  struct stat st {};
  ASSERT_EQ(::stat(tool().c_str(), &st), 0) << "build the ovrinoptimize program first";
  ASSERT_EQ(::stat(encoder().c_str(), &st), 0) << "build the ox3encode program first";
  test::ScratchDir dir;
  test::ScratchDir capture;
  // 300 x 200 in tiles of 128 x 128 (edge tiles 44 wide, 72 high), blocks
  // of 64: every block of a tile's first level is its whole subband.
  const std::string in = dir.file("tiles.ox3");
  const test::ProgramRun made = test::runProgram(
      encoder(),
      {"--synthetic", "300x200x3", "--pattern", "texture", "--seed", "3", "--tiles", "128x128",
       "--block", "64", in},
      capture.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const HVPnmImage original = decode(in);
  const int64_t inputSize = fileSize(in);

  struct Case {
    HVRect region;  // inclusive
    int64_t divisor;  // the target is the input's size over it
  };
  const Case cases[] = {
      {HVRect(10, 10, 69, 69), 40},     // inside the first tile
      {HVRect(250, 150, 299, 199), 16},  // the small corner tile and its neighbours
      {HVRect(130, 20, 229, 169), 8},    // down two tiles of a column
  };
  const std::string out = dir.file("out.ox3");
  for (const Case& c : cases) {
    const HVRect& r = c.region;
    const int64_t target = inputSize / c.divisor;
    for (const bool twoPass : {false, true}) {
      std::vector<double> inside;
      for (const char* weight : {"1", "2", "8"}) {
        SCOPED_TRACE(testing::Message() << "region " << r.x0 << "," << r.y0 << " target "
                                        << target << " weight " << weight
                                        << (twoPass ? " two-pass" : ""));
        std::vector<std::string> words = {"-quiet", "-i", in, "-o", out,
                                          "-fs", std::to_string(target), "-rweight", weight,
                                          "-r", std::to_string(r.x0), std::to_string(r.y0),
                                          std::to_string(r.width()), std::to_string(r.height())};
        if (twoPass) words.push_back("-twopass");
        const test::ProgramRun run = test::runProgram(tool(), words, capture.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_LE(fileSize(out), target);
        const HVPnmImage d = decode(out);
        ASSERT_EQ(d.width, original.width);
        ASSERT_EQ(d.height, original.height);
        inside.push_back(test::meanSquaredErrorIn(d, original, r));
      }
      SCOPED_TRACE(testing::Message() << "region " << r.x0 << "," << r.y0
                                      << (twoPass ? " two-pass" : ""));
      // A step of the weight may leave the choice of passes as it was, or
      // meet a pass whose stored estimate overstates its gain at this rate,
      // but never costs the region more than a trace; over the whole range
      // the region gains.
      EXPECT_LE(inside[1], inside[0] * 1.02);
      EXPECT_LE(inside[2], inside[1] * 1.02);
      EXPECT_LT(inside[2], inside[0]);
    }
  }
}

}  // namespace
}  // namespace Halvern
