// Every target the ovrinoptimize program is given holds: on tiled inputs from
// the smallest possible output up, single-pass and two-pass; for positive
// ratios and sizes that truncate to 0; with a region of interest, whose
// weight moves bytes into the region in the same run. Level removal over
// tiles of unequal level counts reduces every tile or is refused, and a
// region that meets no image of the output fails. Run as a user runs it, on
// files made by the test-support encoder, checked by decoding the outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include "ox3/geometry.h"
#include "support/file_spec.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/tool/tool_fixture_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"
#include "tools/ox3_decoder.h"

namespace Halvern {
namespace {

int64_t fileSize(const std::string& path) { return HVFileSpec(path.c_str()).size(); }

class ToolTargets : public test::ToolProgramTest {};

// 300 x 200 in tiles of 128 x 128: the full tiles get two levels, the edge
// tiles (44 wide or 72 high) one.
std::vector<std::string> tiledWords() {
  return {"--synthetic", "300x200x3", "--pattern", "mixed", "--seed", "5", "--tiles", "128x128"};
}

TEST_F(ToolTargets, EveryTargetFromTheSmallestOutputUpHoldsOnATiledInput) {
  const std::string in = encode("tiled.ox3", tiledWords());
  const HVPnmImage original = decode(in);
  const int64_t inputSize = fileSize(in);
  const std::string out = dir_.file("out.ox3");
  ASSERT_EQ(optimize(in, out, {"-fs", "1"}).exitCode, 0);
  const int64_t smallest = fileSize(out);
  ASSERT_GT(smallest, 0);
  ASSERT_LT(smallest, inputSize / 50);

  const std::vector<int64_t> targets = {smallest,          smallest + 1,     smallest + 3,
                                        smallest + 10,     smallest + 60,    smallest + 250,
                                        inputSize / 50,    inputSize / 30,   inputSize / 20};
  for (const bool twoPass : {false, true}) {
    double firstError = -1.0;
    double lastError = -1.0;
    for (const int64_t target : targets) {
      SCOPED_TRACE(testing::Message() << "target " << target << (twoPass ? " two-pass" : ""));
      std::vector<std::string> options = {"-fs", std::to_string(target)};
      if (twoPass) options.push_back("-twopass");
      const test::ProgramRun r = optimize(in, out, options);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_LE(fileSize(out), target);
      const HVPnmImage d = decode(out);
      ASSERT_EQ(d.width, 300u);
      ASSERT_EQ(d.height, 200u);
      lastError = test::meanSquaredError(d, original);
      if (firstError < 0.0) firstError = lastError;
    }
    // The error falls as the output grows.
    EXPECT_LT(lastError, firstError);
  }
}

TEST_F(ToolTargets, PositiveTargetsThatTruncateToZeroGiveTheSmallestOutput) {
  const std::string in = encode("tiled.ox3", tiledWords());
  const std::string smallestPath = dir_.file("smallest.ox3");
  ASSERT_EQ(optimize(in, smallestPath, {"-fs", "1"}).exitCode, 0);
  const std::vector<uint8_t> smallest = test::readBytes(smallestPath);
  const std::string fullPath = dir_.file("full.ox3");
  ASSERT_EQ(optimize(in, fullPath, {}).exitCode, 0);
  const std::vector<uint8_t> full = test::readBytes(fullPath);
  ASSERT_LT(smallest.size(), full.size());

  struct Case {
    std::vector<std::string> options;
    bool isTarget;  // false: no target at all
  };
  const Case cases[] = {
      {{"-cr", "3000000"}, true},  {{"-cr", "2000000"}, true}, {{"-cr", "1e12"}, true},
      {{"-fsF", "0.9"}, true},     {{"-fsF", "0.001"}, true},  {{"-fileSizeF", "1.5"}, true},
      {{"-fsF", "0"}, false},      {{"-fs", "0"}, false},
  };
  const std::string out = dir_.file("out.ox3");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    const test::ProgramRun r = optimize(in, out, c.options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(test::readBytes(out) == (c.isTarget ? smallest : full));
  }
}

struct RegionRun {
  int64_t size = 0;
  double inside = 0.0;   // mean squared error inside the region
  double outside = 0.0;  // and outside it
};

TEST_F(ToolTargets, ARegionKeepsTheOutputWithinTheTargetAndItsWeightMovesBytesIntoIt) {
  // Blocks of 16: small enough beside the region for the weight to choose
  // between the blocks inside and outside it.
  const std::string single = encode("single.ox3", {"--synthetic", "256x192x3", "--pattern",
                                                   "texture", "--seed", "3", "--block", "16"});
  std::vector<std::string> tiledBlocks = tiledWords();
  tiledBlocks.push_back("--block");
  tiledBlocks.push_back("16");
  const std::string tiled = encode("tiled.ox3", tiledBlocks);
  struct Input {
    std::string path;
    HVRect region;  // inclusive
  };
  // The tiled input's region lies across four tiles.
  const Input inputs[] = {{single, HVRect(64, 48, 159, 111)}, {tiled, HVRect(100, 90, 179, 149)}};
  const std::string out = dir_.file("out.ox3");
  for (const Input& input : inputs) {
    const HVPnmImage original = decode(input.path);
    const int64_t target = fileSize(input.path) / 16;
    const HVRect& r = input.region;
    const std::vector<std::string> region = {"-r",
                                             std::to_string(r.x0),
                                             std::to_string(r.y0),
                                             std::to_string(r.width()),
                                             std::to_string(r.height())};
    for (const bool twoPass : {false, true}) {
      for (const bool ownTarget : {false, true}) {
        std::vector<RegionRun> runs;
        for (const char* weight : {"1", "2", "8"}) {
          SCOPED_TRACE(testing::Message() << input.path << " weight " << weight
                                          << (twoPass ? " two-pass" : "")
                                          << (ownTarget ? " -roifs" : ""));
          std::vector<std::string> options = {"-fs", std::to_string(target), "-rweight", weight};
          options.insert(options.end(), region.begin(), region.end());
          if (twoPass) options.push_back("-twopass");
          if (ownTarget) {
            options.push_back("-roifs");
            options.push_back(std::to_string(target / 4));
          }
          const test::ProgramRun run = optimize(input.path, out, options);
          ASSERT_EQ(run.exitCode, 0) << run.err;
          RegionRun result;
          result.size = fileSize(out);
          EXPECT_LE(result.size, target);
          const HVPnmImage d = decode(out);
          ASSERT_EQ(d.width, original.width);
          const double all = test::meanSquaredError(d, original);
          result.inside = test::meanSquaredErrorIn(d, original, r);
          const double n = static_cast<double>(original.width) * original.height;
          const double inArea = static_cast<double>(r.width() * r.height());
          result.outside = (all * n - result.inside * inArea) / (n - inArea);
          runs.push_back(result);
        }
        if (ownTarget) continue;
        // Without a target of its own, the region gains with its weight and
        // the rest of the image pays for it.
        SCOPED_TRACE(testing::Message() << input.path << (twoPass ? " two-pass" : ""));
        EXPECT_LT(runs[1].inside, runs[0].inside);
        EXPECT_LT(runs[2].inside, runs[1].inside);
        EXPECT_GT(runs[2].outside, runs[0].outside);
      }
    }
    // A region that is the whole image.
    std::vector<std::string> whole = {"-fs", std::to_string(target), "-rweight", "2", "-r", "0",
                                      "0", std::to_string(original.width),
                                      std::to_string(original.height)};
    for (const bool ownTarget : {false, true}) {
      std::vector<std::string> options = whole;
      if (ownTarget) {
        options.push_back("-roifs");
        options.push_back(std::to_string(target / 2));
      }
      const test::ProgramRun run = optimize(input.path, out, options);
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_LE(fileSize(out), target);
    }
  }
}

TEST_F(ToolTargets, LevelRemovalOverTilesOfUnequalLevelCounts) {
  const std::string in = encode("tiled.ox3", tiledWords());
  const HVPnmImage original = decode(in);
  const std::string out = dir_.file("out.ox3");

  // One level: every tile, the one-level edge tiles too, is halved; each
  // reduced tile is that tile reduced on its own.
  const test::ProgramRun one = optimize(in, out, {"-nlr", "1"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  const HVPnmImage d = decode(out);
  ASSERT_EQ(d.width, 150u);
  ASSERT_EQ(d.height, 100u);
  for (uint32_t y = 0; y < 200; y += 128) {
    for (uint32_t x = 0; x < 300; x += 128) {
      SCOPED_TRACE(testing::Message() << "tile at " << x << "," << y);
      const uint32_t w = std::min(128u, 300 - x);
      const uint32_t h = std::min(128u, 200 - y);
      HVPnmImage expected;
      ASSERT_EQ(test::reducedImage(test::cropImage(original, x, y, w, h), 1, expected),
                HV_STATUS_SUCCESS);
      const HVPnmImage got = test::cropImage(d, x / 2, y / 2, expected.width, expected.height);
      EXPECT_TRUE(got.samples == expected.samples);
    }
  }

  // More levels than the edge tiles have: refused, and no output is left.
  for (const char* levels : {"2", "3", "4"}) {
    SCOPED_TRACE(levels);
    std::remove(out.c_str());
    const test::ProgramRun r = optimize(in, out, {"-nlr", levels});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(test::contains(r.err, "*** error: cannot remove that many levels [50724]"))
        << r.err;
    EXPECT_FALSE(test::fileExists(out));
  }
  // A crop over the two-level tiles alone may remove two.
  const test::ProgramRun crop = optimize(in, out, {"-nlr", "2", "-crop", "0", "0", "63", "31"});
  ASSERT_EQ(crop.exitCode, 0) << crop.err;
  const HVPnmImage c = decode(out);
  EXPECT_EQ(c.width, 64u);
  EXPECT_EQ(c.height, 32u);

  // Counts beyond 8 bits are no count.
  const test::ProgramRun wide = optimize(in, out, {"-nlr", "257"});
  EXPECT_EQ(wide.exitCode, 1);
  EXPECT_TRUE(test::contains(wide.err, "usage error: -nlevRemoval must be less than or equal to 255"))
      << wide.err;
}

TEST_F(ToolTargets, ARegionThatMeetsNoImageOfTheOutputFailsWithoutOutput) {
  const std::string in = encode("tiled.ox3", tiledWords());
  const std::string out = dir_.file("out.ox3");
  // An earlier output of the same name is not even opened.
  ASSERT_TRUE(test::writeBytes(out, {4, 5, 6}));
  const test::ProgramRun r = optimize(
      in, out, {"-crop", "0", "0", "99", "99", "-r", "200", "150", "50", "40", "-rweight", "2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(test::contains(r.err, "*** error: bad aoi scene [50726]")) << r.err;
  EXPECT_TRUE(test::readBytes(out) == std::vector<uint8_t>({4, 5, 6}));
}

}  // namespace
}  // namespace Halvern
