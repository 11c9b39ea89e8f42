// A region of interest with a byte target of its own shares the output's
// target with the rest of the image: the region takes what it can use of its
// own target, the rest of the image gets what is left, and the whole output
// holds its target without leaving blocks out. Run as a user runs it, on
// small files made by the test-support encoder, single-pass and two-pass,
// on a single image and on tiles, checked by decoding the outputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ox3/geometry.h"
#include "support/file_spec.h"
#include "tests/tool/tool_fixture_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/image_compare.h"
#include "tools/ox3_decoder.h"

namespace Halvern {
namespace {


int64_t fileSize(const std::string& path) { return HVFileSpec(path.c_str()).size(); }

struct Errors {
  int64_t size = 0;
  double inside = 0.0;   // mean squared error inside the region
  double outside = 0.0;  // and outside it
};

class ToolRegionTarget : public test::ToolProgramTest {
 protected:
  // Runs the tool on `input` with the options; the output's size and its
  // errors inside and outside `region` (inclusive) against `original`.
  Errors run(const std::string& input, const HVPnmImage& original, const HVRect& region,
             const std::vector<std::string>& options) {
    const std::string out = dir_.file("out.ox3");
    const test::ProgramRun done = optimize(input, out, options);
    Errors e;
    EXPECT_EQ(done.exitCode, 0) << done.err;
    if (done.exitCode != 0) return e;
    e.size = fileSize(out);
    const HVPnmImage d = decode(out);
    EXPECT_EQ(d.width, original.width);
    EXPECT_EQ(d.height, original.height);
    if (d.width != original.width || d.height != original.height) return e;
    const double all = test::meanSquaredError(d, original);
    e.inside = test::meanSquaredErrorIn(d, original, region);
    const double n = static_cast<double>(original.width) * original.height;
    const double in = static_cast<double>(region.width()) * region.height();
    e.outside = (all * n - e.inside * in) / (n - in);
    return e;
  }
};

struct Input {
  const char* name;
  std::vector<std::string> words;
  HVRect region;  // inclusive, 32 x 32
};

// A single image and one in tiles of 128 x 128 (the region inside a tile),
// both with blocks of 16.
std::vector<Input> inputs() {
  return {{"single.ox3",
           {"--synthetic", "256x192x3", "--pattern", "texture", "--seed", "3", "--block", "16"},
           HVRect(100, 80, 131, 111)},
          {"tiled.ox3",
           {"--synthetic", "300x200x3", "--pattern", "mixed", "--seed", "5", "--tiles", "128x128",
            "--block", "16"},
           HVRect(110, 110, 141, 141)}};
}

std::vector<std::string> regionWords(const HVRect& r, int64_t target, int64_t roiTarget,
                                     bool twoPass) {
  std::vector<std::string> words = {"-fs",
                                    std::to_string(target),
                                    "-r",
                                    std::to_string(r.x0),
                                    std::to_string(r.y0),
                                    std::to_string(r.width()),
                                    std::to_string(r.height()),
                                    "-rweight",
                                    "2"};
  if (roiTarget > 0) {
    words.push_back("-roifs");
    words.push_back(std::to_string(roiTarget));
  }
  if (twoPass) words.push_back("-twopass");
  return words;
}

TEST_F(ToolRegionTarget, AnOwnTargetAboveWhatTheRegionUsesLeavesTheRestToTheImage) {
  for (const Input& input : inputs()) {
    const std::string in = encode(input.name, input.words);
    const HVPnmImage original = decode(in);
    // The region at full quality takes well under an eighth of the input.
    const int64_t target = fileSize(in) / 8;
    for (const bool twoPass : {false, true}) {
      std::vector<Errors> runs;
      for (const int64_t own : {target, 4 * target, 16 * target}) {
        SCOPED_TRACE(testing::Message() << input.name << " -roifs " << own
                                        << (twoPass ? " two-pass" : ""));
        const Errors e = run(in, original, input.region, regionWords(input.region, target, own,
                                                                     twoPass));
        EXPECT_LE(e.size, target);
        // The bytes the region cannot use are spent on the rest of the image.
        EXPECT_GE(e.size, target * 9 / 10);
        EXPECT_EQ(e.inside, 0.0);
        runs.push_back(e);
      }
      // The region takes the same bytes whatever its target beyond them.
      SCOPED_TRACE(testing::Message() << input.name << (twoPass ? " two-pass" : ""));
      EXPECT_LE(runs[1].outside, runs[0].outside);
      EXPECT_LE(runs[2].outside, runs[0].outside);
    }
  }
}

TEST_F(ToolRegionTarget, TheWholeTargetHoldsWithoutLeavingBlocksOut) {
  for (const Input& input : inputs()) {
    const std::string in = encode(input.name, input.words);
    const HVPnmImage original = decode(in);
    const int64_t target = fileSize(in) / 8;
    // The rest of the image without a region, on half of the target: what
    // the rest must at least reach when the region's own target is a quarter.
    const Errors half = run(in, original, input.region, {"-fs", std::to_string(target / 2)});
    for (const bool twoPass : {false, true}) {
      SCOPED_TRACE(testing::Message() << input.name << (twoPass ? " two-pass" : ""));
      std::vector<std::string> plain = {"-fs",
                                        std::to_string(target),
                                        "-r",
                                        std::to_string(input.region.x0),
                                        std::to_string(input.region.y0),
                                        std::to_string(input.region.width()),
                                        std::to_string(input.region.height()),
                                        "-rweight",
                                        "1"};
      if (twoPass) plain.push_back("-twopass");
      const Errors unweighted = run(in, original, input.region, plain);
      const Errors own = run(in, original, input.region,
                             regionWords(input.region, target, target / 4, twoPass));
      EXPECT_LE(unweighted.size, target);
      EXPECT_LE(own.size, target);
      EXPECT_LE(own.inside, unweighted.inside);
      EXPECT_LE(own.outside, half.outside);
    }
  }
}

}  // namespace
}  // namespace Halvern
