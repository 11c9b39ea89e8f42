// The ovrinoptimize program with options combined as users combine them:
// crops on and off the block grid at a reduced level, re-blocking and
// targets beside them, over tiles of odd sizes; and the georeferencing that
// an output's metadata carries, read back by a second run. Run as a user
// runs it, on files made by the test-support encoder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_spec.h"
#include "tests/tool/tool_fixture_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/image_compare.h"
#include "tools/ox3_decoder.h"

namespace Halvern {
namespace {

class ToolCombinations : public test::ToolProgramTest {
 protected:
  // The six numbers of a world file, in the file's order.
  static std::vector<double> worldFile(const std::string& path) {
    std::ifstream in(path);
    std::vector<double> values;
    double v = 0.0;
    while (in >> v) values.push_back(v);
    return values;
  }
};

TEST_F(ToolCombinations, AReducedCropIsTheWindowOfTheReducedImage) {
  // 301 x 203 in tiles of 128: the edge tiles are 45 wide and 75 high, and
  // every reduced size is odd.
  const std::string in = encode("tiled.ox3", {"--synthetic", "301x203x3", "--pattern", "mixed",
                                              "--seed", "9", "--tiles", "128x128"});
  const std::string whole = dir_.file("whole.ox3");
  const test::ProgramRun reduced = optimize(in, whole, {"-nlr", "1"});
  ASSERT_EQ(reduced.exitCode, 0) << reduced.err;
  const HVPnmImage all = decode(whole);
  ASSERT_EQ(all.width, 151u);
  ASSERT_EQ(all.height, 102u);

  struct Case {
    uint32_t x0, y0, x1, y1;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {0, 0, 31, 31, {}},             // on the block grid
      {13, 7, 150, 101, {}},          // off the grid, to the last row and column
      {60, 60, 70, 70, {}},           // across the corner of four tiles
      {149, 100, 150, 101, {}},       // the last two samples of the edge tiles
      {13, 7, 150, 101, {"-bs", "32"}},
      {5, 3, 99, 88, {"-bs", "16", "-nometa"}},
  };
  const std::string out = dir_.file("out.ox3");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1);
    std::vector<std::string> options = {"-nlr",
                                        "1",
                                        "-crop",
                                        std::to_string(c.x0),
                                        std::to_string(c.y0),
                                        std::to_string(c.x1),
                                        std::to_string(c.y1)};
    options.insert(options.end(), c.extra.begin(), c.extra.end());
    const test::ProgramRun r = optimize(in, out, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const HVPnmImage got = decode(out);
    const HVPnmImage expected =
        test::cropImage(all, c.x0, c.y0, c.x1 - c.x0 + 1, c.y1 - c.y0 + 1);
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    EXPECT_TRUE(got.samples == expected.samples);

    // The same window under a target (a third of the lossless size, or the
    // smallest output when that is more) stays within it.
    const int64_t lossless = HVFileSpec(out.c_str()).size();
    std::vector<std::string> smallestOptions = options;
    smallestOptions.insert(smallestOptions.end(), {"-fs", "1"});
    ASSERT_EQ(optimize(in, out, smallestOptions).exitCode, 0);
    const int64_t target = std::max(HVFileSpec(out.c_str()).size(), lossless / 3);
    options.push_back("-fs");
    options.push_back(std::to_string(target));
    std::remove(out.c_str());
    const test::ProgramRun t = optimize(in, out, options);
    ASSERT_EQ(t.exitCode, 0) << t.err;
    EXPECT_LE(HVFileSpec(out.c_str()).size(), target);
    EXPECT_EQ(decode(out).width, expected.width);
    std::remove(out.c_str());
  }
}

TEST_F(ToolCombinations, TheGeoreferencingOfAnOutputIsReadBackByASecondRun) {
  for (const char* kind : {"container", "image", "both"}) {
    SCOPED_TRACE(kind);
    const std::string in =
        encode(std::string(kind) + ".ox3",
               {"--synthetic", "301x203", "--pattern", "texture", "--tiles", "128x128",
                "--metadata", kind, "--world", "1000,2000,0.5,-0.5"});
    struct Job {
      std::vector<std::string> options;
      std::vector<double> world;  // A, D, B, E, C, F
    };
    // A reduced pixel sits where the full-resolution pixel of twice its
    // column and row sits.
    const std::vector<Job> jobs = {
        {{}, {0.5, 0, 0, -0.5, 1000, 2000}},
        {{"-crop", "13", "7", "200", "150"}, {0.5, 0, 0, -0.5, 1006.5, 1996.5}},
        {{"-nlr", "1", "-crop", "3", "5", "140", "90"}, {1, 0, 0, -1, 1003, 1995}},
        {{"-crop", "130", "0", "300", "202", "-cr", "8"}, {0.5, 0, 0, -0.5, 1065, 2000}},
    };
    for (const Job& job : jobs) {
      SCOPED_TRACE(testing::Message() << job.options.size() << " words");
      const std::string first = dir_.file("first.ox3");
      const std::string second = dir_.file("second.ox3");
      std::vector<std::string> options = job.options;
      options.push_back("-wf");
      const test::ProgramRun a = optimize(in, first, options);
      ASSERT_EQ(a.exitCode, 0) << a.err;
      const std::vector<double> written = worldFile(dir_.file("first.o3w"));
      ASSERT_EQ(written.size(), 6u);
      for (size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(written[i], job.world[i]) << "line " << i + 1;
      // The world file beside the first output is moved out of the way: the
      // second run reads the output's own metadata alone.
      std::remove(dir_.file("first.o3w").c_str());
      const test::ProgramRun b = optimize(first, second, {"-wf"});
      ASSERT_EQ(b.exitCode, 0) << b.err;
      const std::vector<double> again = worldFile(dir_.file("second.o3w"));
      ASSERT_EQ(again.size(), 6u);
      for (size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(again[i], written[i]) << "line " << i + 1;
      std::remove(first.c_str());
      std::remove(second.c_str());
      std::remove(dir_.file("second.o3w").c_str());
    }
  }
}

}  // namespace
}  // namespace Halvern
