// The frame, driven by a fake tool that records the order of its steps on
// standard output and returns chosen statuses.
#include "app/app_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/progress_meter.h"
#include "support/console_hook.h"
#include "support/exception.h"

namespace Halvern {
namespace {

// Thrown in place of ending the process: the code travels up through runMain by stack unwinding
// and runTool turns it into an Outcome, so one test can go through many failing runs.
struct ExitCalled {
  int32_t code;
};
// Leaving by an exception keeps the [[noreturn]] promise, since control does not come back to the
// caller.
[[noreturn]] void throwingExit(int32_t code) { throw ExitCalled{code}; }

// The overrides that have base work call the base first and print their tag only when it
// succeeded. A missing tag in the expected output therefore means that the base part of that step
// ended the run, or that an earlier step did.
class FakeTool : public HVToolAppHelper {
 public:
  explicit FakeTool(bool progressOption = true, bool interruptHandler = false)
      : HVToolAppHelper("faketool", "fake tool", "A tool that only records its steps.",
                        progressOption, interruptHandler) {}

  // Compared with the tag in step(), so the name must be spelled exactly as the method; a name
  // that matches no tag lets every step succeed.
  std::string failStep;  // the step that answers failStatus
  HVStatus failStatus = HV_STATUS_SUCCESS;
  // Looked at before the polling flag and `work`, so a set value wins over both. 0 throws nothing.
  int throwKind = 0;  // run throws: 1 HVUtilException, 2 std::runtime_error, 3 an int
  bool pollUntilInterrupted = false;
  // Runs before the <run> tag is printed; a failing status from it returns from run without the
  // tag.
  std::function<HVStatus(FakeTool&)> work;  // run's work, when set
  int readyFd = -1;  // written to when the polling work starts

  HV_MUST_USE HVStatus addBaseOptions() override {
    HV_RETURN_IF_ERROR(HVToolAppHelper::addBaseOptions());
    return step("addBaseOptions");
  }
  HV_MUST_USE HVStatus addOptions() override {
    // Optional, so most cases can leave it out; the statistics test passes it to see how arguments
    // are echoed.
    cmdLine()->addUintOption("n", "count", "a number", false);
    return step("addOptions");
  }
  HV_MUST_USE HVStatus evalBaseOptions() override {
    // A bad -progress value ends the run inside this base call, which is why those cases expect
    // output that stops at <addOptions>.
    HV_RETURN_IF_ERROR(HVToolAppHelper::evalBaseOptions());
    return step("evalBaseOptions");
  }
  HV_MUST_USE HVStatus checkOptions() override { return step("checkOptions"); }
  HV_MUST_USE HVStatus preRun() override {
    HV_RETURN_IF_ERROR(HVToolAppHelper::preRun());
    return step("preRun");
  }
  HV_MUST_USE HVStatus run() override {
    // The throws come before the tag, so the exception test expects output that ends at <preRun>.
    if (throwKind == 1) throw HVUtilException(HV_STATUS_IMAGE_OPEN_ERROR);
    if (throwKind == 2) throw std::runtime_error("boom");
    if (throwKind == 3) throw 7;
    if (pollUntilInterrupted) return pollWork();
    if (work) HV_RETURN_IF_ERROR(work(*this));
    return step("run");
  }
  HV_MUST_USE HVStatus postRun() override {
    HV_RETURN_IF_ERROR(HVToolAppHelper::postRun());
    return step("postRun");
  }

 private:
  // Prints the tag before it decides on the status: a step told to fail still shows up, and it is
  // the last tag of that run.
  HV_MUST_USE HVStatus step(const char* name) {
    std::printf("<%s>\n", name);
    // Redirected standard output is fully buffered. Flushing here puts each tag on the descriptor
    // before the next step begins, which keeps the recorded order true.
    std::fflush(stdout);
    return failStep == name ? failStatus : HV_STATUS_SUCCESS;
  }
  // Long work that asks the interrupt delegate between its pieces; gives up
  // after 20 seconds with a status of its own.
  HV_MUST_USE HVStatus pollWork() {
    // The byte tells the parent that run has started and so that the console hook is in place. A
    // SIGINT sent earlier could meet the default action and kill the child.
    if (readyFd >= 0) {
      const char ready = 'r';
      if (write(readyFd, &ready, 1) != 1) return HV_STATUS_IMAGE_INTERNAL_ERROR;
    }
    // A steady clock is not moved by changes of the system time. The limit makes the child end
    // even if the interrupt is never noticed, so the parent does not wait for ever on its pipes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      HV_RETURN_IF_ERROR(getInterruptDelegate()->checkInterrupt());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return HV_STATUS_IMAGE_INTERNAL_ERROR;
  }
};

// Standard output and standard error redirected into files while it lives.
class OutputCapture {
 public:
  OutputCapture() {
    // Text still buffered from before belongs to the old destination; without the flush it would
    // end up in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    // Index i stands for descriptor i + 1: 0 is standard output, 1 is standard error.
    for (int i = 0; i < 2; ++i) {
      std::FILE* f = std::tmpfile();
      files_[i] = f;
      // The copy must be made before dup2 closes the original, as it is the only way back to it.
      saved_[i] = dup(i + 1);
      dup2(fileno(f), i + 1);
    }
  }
  // Puts the streams back when an exception other than ExitCalled passes through runTool; after an
  // explicit restore() it does nothing.
  ~OutputCapture() { restore(); }
  void restore() {
    // A saved descriptor of -1 marks the streams as already restored, so a second call neither
    // closes the files twice nor wipes the collected text.
    if (saved_[0] < 0) return;
    // What is still buffered belongs to the capture and has to reach the files before the
    // descriptors are switched back.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      dup2(saved_[i], i + 1);
      close(saved_[i]);
      saved_[i] = -1;
      text_[i] = readAll(files_[i]);
      std::fclose(files_[i]);
    }
  }
  // Empty until restore() has run, because the files are read only there.
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

 private:
  static std::string readAll(std::FILE* f) {
    std::string s;
    // The redirected descriptor shares its file offset with `f`, so the offset stands behind the
    // last byte written and reading has to start over from the front.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* files_[2] = {nullptr, nullptr};
  int saved_[2] = {-1, -1};
  std::string text_[2];
};

struct Outcome {
  int32_t exitCode;  // -1: runMain returned (with `result`)
  // Stays -1 when the exit routine was called, so it means something only when exitCode is -1.
  int32_t result;
  std::string out, err;
};

// Runs the whole frame once under capture. The argument words die on return while the tool lives
// on in the caller, so afterwards a test asks the tool for its meter, delegate, logging state or
// credits, not for option texts.
Outcome runTool(FakeTool& tool, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"faketool"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `words` is complete; a later insertion could move the strings and
  // leave them dangling.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Outcome outcome{-1, -1, "", ""};
  const HVAppHelper::ExitRoutine previous = HVAppHelper::setExitRoutine(&throwingExit);
  {
    OutputCapture capture;
    try {
      outcome.result = tool.runMain(static_cast<int32_t>(words.size()), argv.data());
    } catch (const ExitCalled& e) {
      outcome.exitCode = e.code;
    }
    // Called explicitly because the texts are filled in by it and are read while the capture
    // object is still alive.
    capture.restore();
    outcome.out = capture.out();
    outcome.err = capture.err();
  }
  HVAppHelper::setExitRoutine(previous);
  return outcome;
}

// Appears between <checkOptions> and <preRun>. With -quiet it is missing from standard output but
// still goes to the log file.
const std::string kBanner = "faketool: Halvern Ovrin imaging tools 6.0.1.1166.HEAD\n";
const std::string kUpToCheck =
    "<addBaseOptions>\n<addOptions>\n<evalBaseOptions>\n<checkOptions>\n";
// Built from the two strings above it, so it must stay below them: within one file such constants
// are initialized in the order of their definition.
const std::string kAllSteps = kUpToCheck + kBanner + "<preRun>\n<run>\n<postRun>\n";
// The first newline ends the message line; the text closes with an empty line.
const std::string kUsageTail = "\nUse -h or -help for list of options.\n\n";

// Each row gives the arguments, the step that is told to fail, and the exact text of both streams.
// Failing steps exit with code 1 after their own tag; usage errors also exit with 1 but carry the
// usage tail instead of a status line.
TEST(AppHelper, StepsBannerAndErrorLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string failStep;
    HVStatus failStatus;
    int32_t exitCode;
    std::string out, err;
  };
  const Case cases[] = {
      {"plain", {}, "", 0, -1, kAllSteps, ""},
      {"quiet", {"-quiet"}, "", 0, -1, kUpToCheck + "<preRun>\n<run>\n<postRun>\n", ""},
      {"option values", {"-n", "5", "-progress", "none"}, "", 0, -1, kAllSteps, ""},
      {"run fails", {}, "run", HV_STATUS_FAILURE, 1, kUpToCheck + kBanner + "<preRun>\n<run>\n",
       "*** error: Failure [1]\n"},
      {"checkOptions fails", {}, "checkOptions", HV_STATUS_STREAM_INVALID_ARGUMENTS, 1,
       kUpToCheck, "*** error: invalid arguments [145011]\n"},
      {"addBaseOptions fails", {}, "addBaseOptions", HV_STATUS_FAILURE, 1, "<addBaseOptions>\n",
       "*** error: Failure [1]\n"},
      {"addOptions fails", {}, "addOptions", HV_STATUS_FAILURE, 1,
       "<addBaseOptions>\n<addOptions>\n", "*** error: Failure [1]\n"},
      {"evalBaseOptions fails", {}, "evalBaseOptions", HV_STATUS_FAILURE, 1,
       "<addBaseOptions>\n<addOptions>\n<evalBaseOptions>\n", "*** error: Failure [1]\n"},
      {"preRun fails", {}, "preRun", HV_STATUS_FAILURE, 1, kUpToCheck + kBanner + "<preRun>\n",
       "*** error: Failure [1]\n"},
      {"postRun fails", {}, "postRun", HV_STATUS_FAILURE, 1, kAllSteps,
       "*** error: Failure [1]\n"},
      {"bad progress style", {"-progress", "fancy"}, "", 0, 1, "<addBaseOptions>\n<addOptions>\n",
       "faketool usage error: invalid argument to -progress" + kUsageTail},
      {"styles are case-sensitive", {"-progress", "Timer"}, "", 0, 1,
       "<addBaseOptions>\n<addOptions>\n",
       "faketool usage error: invalid argument to -progress" + kUsageTail},
      {"quiet wins over a bad style", {"-progress", "fancy", "-quiet"}, "", 0, -1,
       kUpToCheck + "<preRun>\n<run>\n<postRun>\n", ""},
      {"unwritable log", {"-log", "/nonexistent-hv-dir/x.log"}, "", 0, 1, kUpToCheck,
       "faketool usage error: unable to open log file '/nonexistent-hv-dir/x.log'" + kUsageTail},
      {"unknown switch", {"-foo"}, "", 0, 1, "<addBaseOptions>\n<addOptions>\n",
       "faketool usage error: unrecognized switch -foo" + kUsageTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool for each row, because runMain registers the options and registering a name twice
    // is a configuration error.
    FakeTool tool;
    tool.failStep = c.failStep;
    tool.failStatus = c.failStatus;
    const Outcome o = runTool(tool, c.args);
    EXPECT_EQ(o.exitCode, c.exitCode);
    // Only a run that came back has a result to compare.
    if (c.exitCode < 0) {
      EXPECT_EQ(o.result, 0);
    }
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// An exception that leaves run must be turned by the frame into exit code 1 and one message.
// runTool catches nothing but ExitCalled, so one that got past the frame would fail the test.
TEST(AppHelper, EscapingExceptionsAreOneErrorLine) {
  struct Case { int kind; std::string err; };
  const Case cases[] = {
      {1, "*** error: *** exception caught\n\n"},
      {2, "*** error: *** exception caught: boom\n\n"},
      {3, "*** error: *** exception caught (type unknown)\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeTool tool;
    tool.throwKind = c.kind;
    const Outcome o = runTool(tool, {});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out, kUpToCheck + kBanner + "<preRun>\n");
    EXPECT_EQ(o.err, c.err);
  }
}

// Shows two separate rules: -quiet or the style none takes away the meter but leaves the interrupt
// delegate, while a tool built without the progress option has neither.
TEST(AppHelper, MeterStylesAndInterruptDelegate) {
  enum Meter { kNone, kPercent, kTimer };
  struct Case { bool progressOption; std::vector<std::string> args; Meter meter; bool delegate; };
  const Case cases[] = {
      {true, {}, kPercent, true},
      {true, {"-progress", "default"}, kPercent, true},
      {true, {"-progress", "timer"}, kTimer, true},
      {true, {"-progress", "none"}, kNone, true},
      {true, {"-progress", "timer", "-quiet"}, kNone, true},
      {false, {}, kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeTool tool(c.progressOption);
    const Outcome o = runTool(tool, c.args);
    ASSERT_EQ(o.exitCode, -1) << o.err;
    HVProgressDelegate* meter = tool.getProgressMeter();
    EXPECT_EQ(meter == nullptr, c.meter == kNone);
    // dynamic_cast of a null pointer gives null, so these two checks also hold for rows that
    // expect no meter.
    EXPECT_EQ(dynamic_cast<HVPercentProgressMeter*>(meter) != nullptr, c.meter == kPercent);
    EXPECT_EQ(dynamic_cast<HVTimerProgressMeter*>(meter) != nullptr, c.meter == kTimer);
    EXPECT_EQ(tool.getInterruptDelegate() != nullptr, c.delegate);
    if (c.delegate) {
      // No interrupt was requested, so the delegate still answers success after the run is over.
      EXPECT_EQ(tool.getInterruptDelegate()->checkInterrupt(), HV_STATUS_SUCCESS);
    }
  }
  // Without the progress option there is no such switch.
  FakeTool bare(false);
  const Outcome o = runTool(bare, {"-progress"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.err, "faketool usage error: unrecognized switch -progress" + kUsageTail);
}

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// banner.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AppHelper, LogFileReceivesOnlyTheBanner) {
  // mkdtemp writes the final name into this array, so it has to be writable and not a pointer to a
  // literal.
  char dir[] = "/tmp/hv_frame_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/run.log";
  struct Case { std::vector<std::string> args; std::string out; };
  const Case cases[] = {
      {{"-log", log}, kAllSteps},
      {{"-log", log, "-quiet"}, kUpToCheck + "<preRun>\n<run>\n<postRun>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    {
      // The inner scope closes the stream, and so writes the old text to disk, before the tool
      // opens the same file. The log must then equal the banner alone, which proves that old
      // content is replaced and not appended to.
      std::ofstream old(log);
      old << "left from an earlier run\n";
    }
    FakeTool tool;
    const Outcome o = runTool(tool, c.args);
    EXPECT_EQ(o.exitCode, -1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(fileText(log), kBanner);
    EXPECT_TRUE(tool.isLogging());
  }
  // rmdir removes only an empty directory, so the log has to go first.
  std::remove(log.c_str());
  rmdir(dir);
}

TEST(AppHelper, ProcessStatisticsFollowTheRun) {
  FakeTool tool;
  const Outcome o = runTool(tool, {"-ps", "-n", "3"});
  ASSERT_EQ(o.exitCode, -1) << o.err;
  // The echoed arguments are joined with blanks and leave out the program name, which has its own
  // line. The figures that follow vary from run to run, so only this head, the tail and one label
  // are compared.
  const std::string head = kUpToCheck + kBanner + "<preRun>\n<run>\n\n:ps: begin\n" +
                           ":ps: binary                  faketool\n" +
                           ":ps: args                    -ps -n 3\n";
  EXPECT_EQ(o.out.substr(0, head.size()), head);
  const std::string tail = ":ps: end\n<postRun>\n";
  // Without this check a shorter output would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(o.out.size(), tail.size());
  EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
  EXPECT_NE(o.out.find(":ps: elapsed_secs"), std::string::npos);
  // The alias works as well and the switch stays out of the usage text.
  FakeTool aliased;
  EXPECT_NE(runTool(aliased, {"-processStats"}).out.find(":ps: begin"), std::string::npos);
  FakeTool usage;
  const Outcome help = runTool(usage, {"-help"});
  EXPECT_EQ(help.exitCode, 0);
  // "-progress" does not contain "-ps", so the search can hit only the hidden switch; the next
  // check proves that options were listed at all.
  EXPECT_EQ(help.out.find("-ps"), std::string::npos);
  EXPECT_NE(help.out.find("-progress"), std::string::npos);
}

TEST(AppHelper, VersionAndCredits) {
  FakeTool tool;
  const Outcome v = runTool(tool, {"-v"});
  EXPECT_EQ(v.exitCode, 0);
  // rfind with position 0 can match only at the start, which makes it a prefix test; the text
  // behind the version is not compared.
  EXPECT_EQ(v.out.rfind("<addBaseOptions>\n<addOptions>\nfaketool: fake tool\nVersion 6.0.1.1166.HEAD\n", 0), 0u)
      << v.out;
  FakeTool other;
  const Outcome c = runTool(other, {"-credits"});
  EXPECT_EQ(c.exitCode, 0);
  // Like -v, -credits ends the run while the arguments are parsed, so neither <evalBaseOptions>
  // nor the banner appears.
  EXPECT_EQ(c.out, "<addBaseOptions>\n<addOptions>\nfaketool: fake tool\n\n" +
                       std::string(other.getCredits()) + "\n");
  // Seven paragraphs, each ending in a newline, joined with one more.
  const std::string credits = other.getCredits();
  size_t paragraphs = 0;
  // Going on from at + 2 counts pairs that do not overlap: three newlines in a row count once.
  for (size_t at = credits.find("\n\n"); at != std::string::npos; at = credits.find("\n\n", at + 2)) {
    ++paragraphs;
  }
  EXPECT_EQ(paragraphs, 7u);
}

// Exists only to occupy the hook; no interrupt is sent while it is installed.
class DummyTarget : public HVConsoleEventTarget {
 public:
  void onInterrupt() override {}
};

TEST(AppHelper, ConsoleHookIsInstalledForTheRunOnly) {
  {
    FakeTool tool(true, true);
    const Outcome o = runTool(tool, {});
    EXPECT_EQ(o.exitCode, -1) << o.err;
  }
  // Removed after the run: it can be installed again.
  DummyTarget target;
  // Succeeds only if the finished run has given the hook up, since a second installation is
  // refused.
  ASSERT_EQ(installConsoleHandler(&target, HV_CONSOLE_MASK_INTERRUPT), HV_STATUS_SUCCESS);
  // With a hook in place the frame's own installation fails with
  // HV_STATUS_FAILURE.
  {
    FakeTool tool(true, true);
    const Outcome o = runTool(tool, {});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, "*** error: Failure [1]\n");
    // The banner is there but <preRun> is not: the refused installation stops the run before that
    // tag.
    EXPECT_EQ(o.out, kUpToCheck + kBanner);
  }
  // Success here shows that the refused run left the hook of `target` in place.
  EXPECT_EQ(removeConsoleHandler(), HV_STATUS_SUCCESS);
  // A run that fails after installing it leaves it to the frame's end.
  {
    FakeTool tool(true, true);
    tool.failStep = "run";
    tool.failStatus = HV_STATUS_FAILURE;
    // The failure skips postRun, so the hook must be gone by the time the tool is destroyed at the
    // end of this block.
    EXPECT_EQ(runTool(tool, {}).exitCode, 1);
  }
  ASSERT_EQ(installConsoleHandler(&target, HV_CONSOLE_MASK_INTERRUPT), HV_STATUS_SUCCESS);
  EXPECT_EQ(removeConsoleHandler(), HV_STATUS_SUCCESS);
}

// Reads until end of file, which a pipe reports only when every write end is closed. The caller
// has to close its own copies first or this never returns.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A real process: Ctrl-C (SIGINT) arrives while the work polls the
// interrupt delegate.
TEST(AppHelper, CtrlCStopsTheWorkWithFailure) {
  int ready[2], out[2], err[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  // The child inherits a copy of unflushed buffers and would write that text into the pipes, where
  // the exact comparison would fail.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(out[0]);
    close(err[0]);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // _exit skips the exit handlers and static destructors copied from the test process. It does
    // not flush stdio either, so that is done by hand first.
    HVAppHelper::setExitRoutine([](int32_t code) {
      std::fflush(nullptr);
      _exit(code);
    });
    FakeTool tool(true, true);
    tool.pollUntilInterrupted = true;
    tool.readyFd = ready[1];
    char arg0[] = "faketool";
    char arg1[] = "-progress";
    char arg2[] = "none";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    const int32_t rc = tool.runMain(3, argv);
    std::fflush(nullptr);
    // Reached only if runMain returns. The code is then 0 or 2, neither of which is the 1 that the
    // parent expects for an interrupted run.
    _exit(rc == 0 ? 0 : 2);
  }
  close(ready[1]);
  close(out[1]);
  close(err[1]);
  char byte = 0;
  // Blocks until the child is polling. If the child dies early its write end closes and read
  // answers 0, so the test fails instead of hanging.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(kill(child, SIGINT), 0);
  // The pipes are emptied before waitpid, because a child blocked on a full pipe would not exit.
  const std::string outText = drain(out[0]);
  const std::string errText = drain(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  close(out[0]);
  close(err[0]);
  // False when the signal itself killed the child, that is, when no handler took it.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // <run> is missing because the polling work returns the interrupt's status directly, without
  // passing through step().
  EXPECT_EQ(outText, kUpToCheck + kBanner + "<preRun>\n(abort requested)\n");
  EXPECT_EQ(errText, "*** error: Failure [1]\n");
}

// The environment asks for a locale with a decimal comma; the frame's numbers
// keep their '.'.
TEST(AppHelper, NumbersIgnoreTheEnvironmentsLocale) {
  char dir[] = "/tmp/hv_locale_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string make = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                           "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    std::system((std::string("rm -rf ") + dir).c_str());
    GTEST_SKIP() << "no de_DE locale can be built here";
  }
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    dup2(out[1], 1);
    // Set in the child only, so the environment of the other tests does not change.
    setenv("LOCPATH", dir, 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // What the program's entry does before it starts the frame.
    if (std::setlocale(LC_ALL, "") == nullptr) _exit(3);
    char probe[16];
    // Checks that the locale really took effect: 2.5 must print as "2,5". Otherwise the test could
    // pass without having tested anything.
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    if (std::string(probe) != "2,5") _exit(4);
    HVAppHelper::setExitRoutine([](int32_t code) {
      std::fflush(nullptr);
      _exit(code);
    });
    FakeTool tool;
    // Sends one number through message() and one through the meter: 1.25 has to print as "1.25"
    // and the fraction 0.5 as " 50.0%".
    tool.work = [](FakeTool& t) {
      t.message("value %.2f\n", 1.25);
      return t.getProgressMeter()->setProgress(0.5f);
    };
    char arg0[] = "faketool";
    char* argv[] = {arg0, nullptr};
    tool.runMain(1, argv);
    std::fflush(nullptr);
    _exit(0);
  }
  close(out[1]);
  const std::string text = drain(out[0]);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the
  // directory behind.
  std::system((std::string("rm -rf ") + dir).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // 3 means the locale could not be set, 4 that it has no decimal comma; a frame that fails passes
  // its own exit code.
  ASSERT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("value 1.25\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" 50.0%"), std::string::npos) << text;
}

}  // namespace
}  // namespace Halvern
