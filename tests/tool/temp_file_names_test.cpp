// The temporary file of ovrinoptimize is one the run makes: a name that holds
// something already (a file of the user's, a link to one, a device, the file
// a failed run left behind) keeps it untouched, and the run buffers its
// packets in memory instead, with the same output. Run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tool/tool_fixture_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

class TempFileNames : public test::ToolProgramTest {
 protected:
  void SetUp() override {
    test::ToolProgramTest::SetUp();
    if (HasFatalFailure()) return;
    input_ = dir_.file("in.ox3");
    const test::ProgramRun made =
        test::runProgram(encoder(), {"--synthetic", "48x40x3", "--pattern", "mixed", input_},
                         capture_.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }

  test::ProgramRun run(std::vector<std::string> words) {
    words.insert(words.begin(), "-quiet");
    return test::runProgram(tool(), words, capture_.path());
  }

  std::string input_;
};

TEST_F(TempFileNames, WhatTheNameHoldsAlreadyStaysAndTheOutputIsTheSame) {
  const std::string d = dir_.path();
  const std::vector<std::string> job = {"-i", input_, "-fs", "2000", "-twopass"};
  std::vector<std::string> plain = job;
  plain.insert(plain.end(), {"-o", d + "/plain.ox3"});
  ASSERT_EQ(run(plain).exitCode, 0);
  const std::vector<uint8_t> expected = test::readBytes(d + "/plain.ox3");

  const std::vector<uint8_t> theirs = {'k', 'e', 'e', 'p', '\n'};
  ASSERT_TRUE(test::writeBytes(d + "/mine.tmp", theirs));
  ASSERT_TRUE(test::writeBytes(d + "/target.tmp", theirs));
  ASSERT_EQ(::symlink("target.tmp", (d + "/link.tmp").c_str()), 0);
  for (const char* name : {"mine.tmp", "link.tmp", "/dev/null"}) {
    SCOPED_TRACE(name);
    const std::string temp = name[0] == '/' ? std::string(name) : d + "/" + name;
    std::vector<std::string> words = job;
    words.insert(words.end(), {"-o", d + "/out.ox3", "-tempFile", temp});
    const test::ProgramRun r = run(words);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::readBytes(d + "/out.ox3"), expected);
  }
  EXPECT_EQ(test::readBytes(d + "/mine.tmp"), theirs);
  EXPECT_EQ(test::readBytes(d + "/target.tmp"), theirs);
  struct stat st {};
  EXPECT_TRUE(::lstat((d + "/link.tmp").c_str(), &st) == 0 && S_ISLNK(st.st_mode));

  // A new name is made, used and removed after success, with the same output.
  std::vector<std::string> fresh = job;
  fresh.insert(fresh.end(), {"-o", d + "/fresh.ox3", "-tempFile", d + "/fresh.tmp"});
  const test::ProgramRun r = run(fresh);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(test::readBytes(d + "/fresh.ox3"), expected);
  EXPECT_FALSE(test::fileExists(d + "/fresh.tmp"));
}

}  // namespace
}  // namespace Halvern
