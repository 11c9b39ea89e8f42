// The ovrinoptimize program never destroys what the user owns: option pairs
// that name one file (by its path, through "./" and "..", a symbolic link or
// a hard link) are refused before any file is opened, and a failed run
// removes only a regular file that it created or truncated. Run as a user
// runs it, on files made by the test-support encoder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "tests/tool/tool_fixture_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

const char kWorldText[] = "2.0\n0.0\n0.0\n-2.0\n100.0\n200.0\n";

class ToolFiles : public test::ToolProgramTest {
 protected:
  void SetUp() override {
    test::ToolProgramTest::SetUp();
    if (HasFatalFailure()) return;
    // A small input with its world file beside it.
    input_ = dir_.file("in.ox3");
    const test::ProgramRun made =
        test::runProgram(encoder(), {"--synthetic", "40x32x3", "--world", "100,200,2,-2", input_},
                         capture_.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_TRUE(test::writeBytes(dir_.file("in.o3w"),
                                 std::vector<uint8_t>(kWorldText, kWorldText + sizeof kWorldText - 1)));
  }

  test::ProgramRun run(std::vector<std::string> words) {
    words.insert(words.begin(), "-quiet");
    return test::runProgram(tool(), words, capture_.path());
  }

  std::string input_;
};

TEST_F(ToolFiles, OptionsNamingOneFileAreRefusedBeforeAnyFileIsOpened) {
  const std::string d = dir_.path();
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("in.ox3", (d + "/link.ox3").c_str()), 0);
  ASSERT_EQ(::link(input_.c_str(), (d + "/hard.ox3").c_str()), 0);
  ASSERT_EQ(::symlink("in.o3w", (d + "/world-link").c_str()), 0);
  ASSERT_EQ(::link((d + "/in.o3w").c_str(), (d + "/world-hard").c_str()), 0);
  ASSERT_EQ(::symlink("sub/fresh.log", (d + "/dangling.log").c_str()), 0);
  // An earlier output, which only the -o option may replace.
  ASSERT_TRUE(test::writeBytes(d + "/old.ox3", {1, 2, 3}));

  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  const std::string in = input_;
  const std::string out = d + "/out.ox3";
  const Case cases[] = {
      {{"-i", in, "-o", in}, "-i and -o name the same file"},
      {{"-i", in, "-o", d + "/./in.ox3"}, "-i and -o name the same file"},
      {{"-i", in, "-o", d + "/sub/../in.ox3"}, "-i and -o name the same file"},
      {{"-i", in, "-o", d + "/link.ox3"}, "-i and -o name the same file"},
      {{"-i", d + "/hard.ox3", "-o", in}, "-i and -o name the same file"},
      {{"-i", in, "-o", d + "/world-hard"}, "the world file of -i and -o name the same file"},
      {{"-i", in, "-o", out, "-log", in}, "-i and -log name the same file"},
      {{"-i", in, "-o", out, "-log", d + "/sub/../link.ox3"}, "-i and -log name the same file"},
      {{"-i", in, "-o", out, "-log", d + "/hard.ox3"}, "-i and -log name the same file"},
      {{"-i", in, "-o", out, "-log", d + "/./in.o3w"},
       "the world file of -i and -log name the same file"},
      {{"-i", in, "-o", out, "-log", d + "/world-link"},
       "the world file of -i and -log name the same file"},
      {{"-i", in, "-o", out, "-log", out}, "-o and -log name the same file"},
      {{"-i", in, "-o", d + "/sub/fresh.log", "-log", d + "/dangling.log"},
       "-o and -log name the same file"},
      {{"-i", in, "-o", out, "-log", d + "/x.tmp", "-tempFile", d + "/sub/../x.tmp"},
       "-log and -tempFile name the same file"},
      {{"-i", in, "-o", out, "-tempFile", d + "/link.ox3"}, "-i and -tempFile name the same file"},
      {{"-i", in, "-o", out, "-tempFile", d + "/world-hard"},
       "the world file of -i and -tempFile name the same file"},
      {{"-i", in, "-o", d + "/old.ox3", "-tempFile", d + "//old.ox3"},
       "-o and -tempFile name the same file"},
      {{"-i", in, "-o", d + "/in.oy3", "-wf"},
       "the world file of -i and the world file of -o (-wf) name the same file"},
      {{"-i", in, "-o", d + "/sub/../in.oz3", "-worldFile"},
       "the world file of -i and the world file of -o (-wf) name the same file"},
      {{"-i", in, "-o", out, "-wf", "-log", d + "/out.o3w"},
       "the world file of -o (-wf) and -log name the same file"},
      {{"-i", in, "-o", out, "-wf", "-tempFile", d + "/out.o3w"},
       "the world file of -o (-wf) and -tempFile name the same file"},
  };
  const std::map<std::string, std::string> before = test::directoryState(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const test::ProgramRun r = run(c.words);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(test::contains(r.err, std::string("usage error: ") + c.message)) << r.err;
    // Every file byte-identical, none made.
    EXPECT_EQ(test::directoryState(d), before);
    EXPECT_FALSE(test::fileExists(d + "/sub/fresh.log"));
  }

  // Distinct names work together, and the temporary file goes afterwards.
  const test::ProgramRun ok = run({"-i", in, "-o", out, "-wf", "-fs", "900", "-log",
                                   d + "/run.log", "-tempFile", d + "/packets.tmp"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_TRUE(test::fileExists(out));
  EXPECT_TRUE(test::fileExists(d + "/out.o3w"));
  EXPECT_FALSE(test::fileExists(d + "/packets.tmp"));
  EXPECT_TRUE(test::contains(std::string(reinterpret_cast<const char*>(
                                             test::readBytes(d + "/run.log").data()),
                                         test::readBytes(d + "/run.log").size()),
                             "ovrinoptimize: "));
  EXPECT_EQ(test::readBytes(in), test::readBytes(d + "/hard.ox3"));
}

// A device node as made by mknod; false when this process may not make one.
bool makeDevice(const std::string& path, unsigned major, unsigned minor) {
  return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(major, minor)) == 0;
}

bool isCharDevice(const std::string& path, unsigned major, unsigned minor) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == major &&
         ::minor(st.st_rdev) == minor;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(ToolFiles, AFailedRunRemovesOnlyARegularFileItMadeOrTruncated) {
  const std::string d = dir_.path();
  // A run on this input fails once its output is open: a target on an input
  // that is not optimizable.
  const std::string frozen = d + "/frozen.ox3";
  ASSERT_EQ(run({"-i", input_, "-o", frozen, "-nonopt"}).exitCode, 0);
  const std::vector<std::string> failing = {"-i", frozen, "-nonopt", "-fs", "500", "-o"};
  const char kFailure[] = "*** error: invalid target filesize parameter [50704]";

  // A file the run created, and one it truncated: removed.
  for (const bool existed : {false, true}) {
    const std::string out = d + "/plain.ox3";
    if (existed) {
      ASSERT_TRUE(test::writeBytes(out, {9, 9, 9}));
    }
    std::vector<std::string> words = failing;
    words.push_back(out);
    const test::ProgramRun r = run(words);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(test::contains(r.err, kFailure)) << r.err;
    EXPECT_FALSE(test::fileExists(out)) << existed;
  }

  // Names the run did not create stay: a symbolic link (to a new file and
  // to an existing one) and the file behind it.
  ASSERT_TRUE(test::writeBytes(d + "/target.ox3", {7}));
  ASSERT_EQ(::symlink("target.ox3", (d + "/to-existing").c_str()), 0);
  ASSERT_EQ(::symlink("made.ox3", (d + "/to-new").c_str()), 0);
  for (const char* name : {"to-existing", "to-new"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> words = failing;
    words.push_back(d + "/" + name);
    const test::ProgramRun r = run(words);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(test::contains(r.err, kFailure)) << r.err;
    EXPECT_TRUE(isLink(d + "/" + name));
  }
  EXPECT_TRUE(test::fileExists(d + "/target.ox3"));

  // A temporary file named through a link, after a run that succeeds: the
  // link stays (the run did not create it).
  const test::ProgramRun linked =
      run({"-i", input_, "-o", d + "/out.ox3", "-fs", "900", "-tempFile", d + "/to-existing"});
  EXPECT_EQ(linked.exitCode, 0) << linked.err;
  EXPECT_TRUE(isLink(d + "/to-existing"));
  EXPECT_TRUE(test::fileExists(d + "/target.ox3"));

  if (!makeDevice(d + "/full", 1, 7) || !makeDevice(d + "/null", 1, 3)) {
    GTEST_SKIP() << "device nodes cannot be made here (errno " << errno << ")";
  }
  // A device that fails every write, as the output: the write error, and the
  // node stays.
  const test::ProgramRun full = run({"-i", input_, "-o", d + "/full"});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_TRUE(test::contains(full.err, "*** error: ")) << full.err;
  EXPECT_TRUE(isCharDevice(d + "/full", 1, 7));
  // A device that takes every write, as the output of a failing run (on a
  // file system that refuses to open devices the open fails instead).
  std::vector<std::string> words = failing;
  words.push_back(d + "/null");
  const test::ProgramRun null = run(words);
  EXPECT_EQ(null.exitCode, 1);
  EXPECT_TRUE(test::contains(null.err, "*** error: ")) << null.err;
  EXPECT_TRUE(isCharDevice(d + "/null", 1, 3));
}

}  // namespace
}  // namespace Halvern
