// A test of the ovrinoptimize program run as a user runs it: inputs made by
// the test-support encoder in a scratch directory, the tool run on them with
// its output gathered in a second directory, and the outputs decoded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/scratch_dir_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/ox3_decoder.h"

namespace Halvern::test {

#ifdef HV_TEST_BINARY_DIR
class ToolProgramTest : public testing::Test {
 protected:
  static std::string tool() { return std::string(HV_TEST_BINARY_DIR) + "/tool/ovrinoptimize"; }
  static std::string encoder() { return std::string(HV_TEST_BINARY_DIR) + "/tools/ox3encode"; }

  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat(tool().c_str(), &st), 0) << "build the ovrinoptimize program first";
    ASSERT_EQ(::stat(encoder().c_str(), &st), 0) << "build the ox3encode program first";
  }

  // An input made by the encoder with `words` before its name.
  std::string encode(const std::string& name, std::vector<std::string> words) {
    const std::string path = dir_.file(name);
    words.push_back(path);
    const ProgramRun made = runProgram(encoder(), words, capture_.path());
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return path;
  }

  // Runs the tool on `input` into `output` with the options.
  ProgramRun optimize(const std::string& input, const std::string& output,
                      const std::vector<std::string>& options) {
    std::vector<std::string> words = {"-quiet", "-i", input, "-o", output};
    words.insert(words.end(), options.begin(), options.end());
    return runProgram(tool(), words, capture_.path());
  }

  // The file's pixels through the system's readers (every tile composed).
  static HVPnmImage decode(const std::string& path) {
    HVPnmImage image;
    EXPECT_EQ(decodeOX3File(path, HVOX3DecodeOptions(), image, nullptr), HV_STATUS_SUCCESS);
    return image;
  }

  ScratchDir dir_;
  ScratchDir capture_;
};
#endif

}  // namespace Halvern::test
