// The frame in which a command-line tool runs.
//
// HVAppHelper sets up the status-data store, builds the command line with its
// standard options, calls the tool's steps in a fixed order, prints the
// banner, optionally writes a log file and the process statistics, and turns
// every failure into one error line on standard error ("*** error: " and the
// status text) and exit code 1. HVToolAppHelper adds what the imaging tools
// share: the "progress" option with its meter styles, the interrupt delegate
// that work polls, and the Ctrl-C handling that sets it.
//
// The process ends through one exit routine, std::exit unless a test replaces
// it (setExitRoutine); the same routine ends the command-line parser's usage
// errors. A replacement may throw to get back to the test: the frame never
// reports an exit in progress as an escaping exception.
//
// The frame runs with the numeric locale "C": the tool takes its other
// locale categories from the environment, but the numbers it prints and
// parses always use '.'.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/cmd_line.h"
#include "support/console_hook.h"
#include "support/delegates.h"
#include "support/status.h"

namespace Halvern {

class HVAppHelper {
 public:
  using ExitRoutine = void (*)(int32_t code);

  // All texts are borrowed and must outlive the frame.
  HVAppHelper(const char* name, const char* shortDescription, const char* longDescription,
              uint32_t major, uint32_t minor, uint32_t revision, uint32_t build,
              const char* branch);
  virtual ~HVAppHelper();
  HVAppHelper(const HVAppHelper&) = delete;
  HVAppHelper& operator=(const HVAppHelper&) = delete;

  // The tool's steps; each returns 0 or the status that stops the run. The
  // frame's versions do nothing.
  HV_MUST_USE virtual HVStatus addOptions();
  HV_MUST_USE virtual HVStatus checkOptions();
  HV_MUST_USE virtual HVStatus addBaseOptions();
  HV_MUST_USE virtual HVStatus evalBaseOptions();
  HV_MUST_USE virtual HVStatus preRun();
  HV_MUST_USE virtual HVStatus postRun();
  HV_MUST_USE virtual HVStatus run() = 0;
  virtual const char* getCredits() = 0;

  // The whole life of the tool: 0, or the process ends inside with exit
  // code 1 after the error line.
  int32_t runMain(int32_t argc, char** argv);
  // The ordered steps; the first non-zero status.
  HV_MUST_USE HVStatus runSteps(int32_t argc, char** argv);

  // Informational output: to standard output when verbose, to the log file
  // when logging; flushed. The format is the program's own text.
  void message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "*** error: ", the formatted text and a newline on standard error, then
  // the process ends with exit code 1. The format is the program's own text.
  [[noreturn]] void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Replaces the exit routine of the frame and of the command-line parser;
  // null restores std::exit. Answers the routine that was in place.
  static ExitRoutine setExitRoutine(ExitRoutine routine);
  // Flushes the standard streams and ends the process through the exit
  // routine.
  [[noreturn]] static void exitProcess(int32_t code);

  // Null before runSteps.
  HVCmdLine* cmdLine() const { return cmdLine_.get(); }
  const char* name() const { return name_; }
  bool isVerbose() const { return verbose_ != 0; }
  bool isLogging() const { return logging_ != 0; }

 protected:
  const char* name_;              // borrowed
  const char* shortDescription_;  // borrowed
  const char* longDescription_;   // borrowed
  uint32_t major_;
  uint32_t minor_;
  uint32_t revision_;
  uint32_t build_;
  const char* branch_;  // borrowed
  std::unique_ptr<HVCmdLine> cmdLine_;
  FILE* logFile_ = nullptr;  // owned while open
  uint8_t verbose_ = 1;
  uint8_t logging_ = 0;
};

// The target of the console-event hook: notes an abort request in the
// frame's byte. Called on the console-control thread.
class HVAbortRequestHandler final : public HVConsoleEventTarget {
 public:
  // `abortRequested` is borrowed: the frame's byte.
  explicit HVAbortRequestHandler(std::atomic<uint8_t>* abortRequested)
      : abortRequested_(abortRequested) {}
  ~HVAbortRequestHandler() override = default;

  // Prints "(abort requested)" on standard output and sets the byte to 1.
  void onInterrupt() override;

 private:
  std::atomic<uint8_t>* abortRequested_;  // borrowed
};

class HVToolAppHelper : public HVAppHelper {
 public:
  // The version words are the library's: 6, 0, 1, 1166, "HEAD".
  HVToolAppHelper(const char* name, const char* shortDescription, const char* longDescription,
                  bool progressOption, bool interruptHandler);
  // Removes the console-event hook when this frame installed it and it is
  // still in place.
  ~HVToolAppHelper() override;

  HV_MUST_USE HVStatus addBaseOptions() override;
  HV_MUST_USE HVStatus evalBaseOptions() override;
  HV_MUST_USE HVStatus preRun() override;
  HV_MUST_USE HVStatus postRun() override;
  const char* getCredits() override;

  // Lent to the tool's work, which does not destroy them. The meter is null
  // for the style "none"; both are null without the progress option.
  HVProgressDelegate* getProgressMeter() const { return progressMeter_.get(); }
  HVInterruptDelegate* getInterruptDelegate() const { return interruptDelegate_.get(); }
  bool abortRequested() const { return abortRequested_.load(std::memory_order_relaxed) == 1; }

 protected:
  std::unique_ptr<HVProgressDelegate> progressMeter_;
  std::unique_ptr<HVInterruptDelegate> interruptDelegate_;
  std::atomic<uint8_t> abortRequested_{0};
  uint8_t progressOption_;
  uint8_t interruptHandler_;
  HVAbortRequestHandler abortRequestHandler_{&abortRequested_};

 private:
  bool hookInstalled_ = false;
};

}  // namespace Halvern
