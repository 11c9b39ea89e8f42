/*
 * Exercises a process-wide console hook in two ways: with real signals raised in the test process,
 * and with direct calls of consoleHandler(). A raised signal reaches the target on another thread,
 * so the tests read the dispatched count, raise the signal, poll until the count has grown by one,
 * and then look at the target's counter. One hook can be installed at a time, so the fixture
 * removes whatever a test leaves behind before the next one starts.
 */
#include "support/console_hook.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

namespace Halvern {
namespace {

class CountingTarget : public HVConsoleEventTarget {
 public:
  // Runs on the watcher's thread for raised signals while the test thread reads the counter, hence
  // the atomic.
  void onInterrupt() override { ++calls; }
  std::atomic<int> calls{0};
};

// Waits until the watcher has dispatched `count` events in all.
bool waitForDispatched(uint64_t count) {
  // At least 1 ms for each of 20000 rounds gives a lost event about 20 seconds before the test
  // fails instead of hanging.
  for (int i = 0; i < 20000; ++i) {
    if (consoleEventsDispatched() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class ConsoleHook : public testing::Test {
 protected:
  // Removal also succeeds when nothing is installed, so tests that already removed the hook pass
  // here too.
  void TearDown() override { EXPECT_EQ(removeConsoleHandler(), HV_STATUS_SUCCESS); }
};

// The frame's error exit calls exit() with the hook still installed; the
// process must end with its own code, not be terminated by the watcher.
TEST(ConsoleHookExit, ExitWithTheHookInstalledKeepsTheExitCode) {
  // The threadsafe style runs the test program anew for the child, because a plain fork carries
  // over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static CountingTarget target;
        if (installConsoleHandler(&target, HV_CONSOLE_MASK_INTERRUPT) != HV_STATUS_SUCCESS) {
          // Code 2 differs from the expected 1, so a failed install cannot pass for the tested
          // exit.
          std::_Exit(2);
        }
        std::exit(1);
      },
      testing::ExitedWithCode(1), "");
}

TEST_F(ConsoleHook, SignalsReachTheTargetWhenTheMaskSelectsThem) {
  struct Case { int signo; uint32_t mask; bool called; };
  const Case cases[] = {
      {SIGINT, HV_CONSOLE_MASK_INTERRUPT, true},
      {SIGQUIT, HV_CONSOLE_MASK_INTERRUPT, true},
      {SIGHUP, HV_CONSOLE_MASK_CLOSE, true},
      {SIGTERM, HV_CONSOLE_MASK_CLOSE, true},
      {SIGINT, 3, true},
      {SIGTERM, 3, true},
      // Outside the mask: swallowed, the process lives on.
      {SIGINT, HV_CONSOLE_MASK_CLOSE, false},
      {SIGQUIT, HV_CONSOLE_MASK_CLOSE, false},
      {SIGHUP, HV_CONSOLE_MASK_INTERRUPT, false},
      {SIGTERM, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signo << " mask " << c.mask);
    CountingTarget target;
    ASSERT_EQ(installConsoleHandler(&target, c.mask), HV_STATUS_SUCCESS);
    // Read before raise(): a later read could already include the event, and the wait for one more
    // would then time out.
    const uint64_t before = consoleEventsDispatched();
    ASSERT_EQ(raise(c.signo), 0);
    // Signals outside the mask are counted as dispatched too, which makes a call count of 0 a
    // final answer and not an early look.
    ASSERT_TRUE(waitForDispatched(before + 1));
    EXPECT_EQ(target.calls.load(), c.called ? 1 : 0);
    EXPECT_EQ(removeConsoleHandler(), HV_STATUS_SUCCESS);
  }
}

TEST_F(ConsoleHook, EveryEventIsReportedHandled) {
  CountingTarget target;
  ASSERT_EQ(installConsoleHandler(&target, 3), HV_STATUS_SUCCESS);
  struct Case { uint32_t event; int calls; };
  const Case cases[] = {
      {HV_CONSOLE_EVENT_CTRL_C, 1}, {HV_CONSOLE_EVENT_CTRL_BREAK, 1},
      {HV_CONSOLE_EVENT_CLOSE, 1},  {HV_CONSOLE_EVENT_LOGOFF, 1},
      {3, 0}, {4, 0}, {HV_CONSOLE_EVENT_SHUTDOWN, 0}, {77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // Starting each case at zero keeps the expected counts at 0 or 1 instead of a running sum.
    target.calls = 0;
    // A direct call runs the target before it returns, so no wait is needed. Event 77 calls
    // nothing and is still reported as handled.
    EXPECT_TRUE(consoleHandler(c.event));
    EXPECT_EQ(target.calls.load(), c.calls);
  }
}

TEST_F(ConsoleHook, InstallsOnceAtATime) {
  CountingTarget first;
  CountingTarget second;
  ASSERT_EQ(installConsoleHandler(&first, 3), HV_STATUS_SUCCESS);
  // The refused install must not replace the target, which the signal below proves: it reaches
  // `first` and not `second`.
  EXPECT_EQ(installConsoleHandler(&second, 3), HV_STATUS_FAILURE);
  // The first hook stays in place.
  const uint64_t before = consoleEventsDispatched();
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(waitForDispatched(before + 1));
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(second.calls.load(), 0);
  EXPECT_EQ(removeConsoleHandler(), HV_STATUS_SUCCESS);
  EXPECT_EQ(removeConsoleHandler(), HV_STATUS_SUCCESS);  // nothing installed
  // After removal nothing reaches the old target.
  EXPECT_TRUE(consoleHandler(HV_CONSOLE_EVENT_CTRL_C));
  EXPECT_EQ(first.calls.load(), 1);
  // Succeeds because removal freed the single place; TearDown() takes this hook out again.
  ASSERT_EQ(installConsoleHandler(&second, 3), HV_STATUS_SUCCESS);
}

std::atomic<int> gPreviousHandlerCalls{0};
extern "C" void previousHandler(int) { ++gPreviousHandlerCalls; }

TEST_F(ConsoleHook, RemovalRestoresThePreviousHandlers) {
  struct sigaction mine {};
  mine.sa_handler = previousHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved[2];
  ASSERT_EQ(sigaction(SIGINT, &mine, &saved[0]), 0);
  // SIGINT and SIGHUP belong to different mask bits, so both groups of handlers are checked for
  // restoration.
  ASSERT_EQ(sigaction(SIGHUP, &mine, &saved[1]), 0);

  CountingTarget target;
  ASSERT_EQ(installConsoleHandler(&target, 3), HV_STATUS_SUCCESS);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, &previousHandler);
  ASSERT_EQ(removeConsoleHandler(), HV_STATUS_SUCCESS);

  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &previousHandler);
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &previousHandler);
  gPreviousHandlerCalls = 0;
  // raise() returns after the handler has run on this thread, so the count can be read at once.
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(gPreviousHandlerCalls.load(), 1);
  EXPECT_EQ(target.calls.load(), 0);

  // Puts back what the process had before the test, so later tests do not meet previousHandler.
  sigaction(SIGINT, &saved[0], nullptr);
  sigaction(SIGHUP, &saved[1], nullptr);
}

// A target that removes the hook from inside its own call.
class RemovingTarget : public HVConsoleEventTarget {
 public:
  void onInterrupt() override {
    // Called from within the dispatch itself, so removal would deadlock if it waited for the
    // running call to end.
    status = removeConsoleHandler();
    ++calls;
  }
  std::atomic<HVStatus> status{HV_STATUS_FAILURE};
  std::atomic<int> calls{0};
};

TEST_F(ConsoleHook, TargetMayRemoveTheHook) {
  RemovingTarget target;
  ASSERT_EQ(installConsoleHandler(&target, 3), HV_STATUS_SUCCESS);
  const uint64_t before = consoleEventsDispatched();
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(waitForDispatched(before + 1));
  EXPECT_EQ(target.calls.load(), 1);
  EXPECT_EQ(target.status.load(), HV_STATUS_SUCCESS);
  // A fresh install must work after a removal made from inside the target.
  CountingTarget next;
  EXPECT_EQ(installConsoleHandler(&next, 3), HV_STATUS_SUCCESS);
}

}  // namespace
}  // namespace Halvern
