#include "support/console_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

namespace Halvern {
namespace {

struct HookedSignal {
  int signo;
  uint32_t event;
};

constexpr HookedSignal kHookedSignals[] = {
    {SIGINT, HV_CONSOLE_EVENT_CTRL_C},
    {SIGQUIT, HV_CONSOLE_EVENT_CTRL_BREAK},
    {SIGHUP, HV_CONSOLE_EVENT_CLOSE},
    {SIGTERM, HV_CONSOLE_EVENT_LOGOFF},
};
constexpr int kHookedCount = sizeof(kHookedSignals) / sizeof(kHookedSignals[0]);

// Read by the signal handler and the watcher; written on the main thread
// at installation and removal.
std::atomic<HVConsoleEventTarget*> gTarget{nullptr};
std::atomic<uint32_t> gMask{0};
std::atomic<uint64_t> gDispatched{0};
// Write end of the event pipe, -1 when no hook is installed, and the number
// of signal handlers running right now: removal waits for them before it
// closes the pipe. The only state the signal handler touches besides errno.
std::atomic<int> gWriteFd{-1};
std::atomic<int> gHandlersRunning{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// Main-thread state of the installed hook.
bool gInstalled = false;
// The watcher thread. A process may exit (the frame's error exit does) with the
// hook still installed; the watcher is then still blocked on the pipe, and a
// joinable std::thread destroyed at static destruction would terminate the
// process instead of letting it exit with its own code. Detach it instead.
struct WatcherSlot {
  std::unique_ptr<std::thread> thread;
  ~WatcherSlot() {
    if (thread && thread->joinable()) thread->detach();
  }
};
WatcherSlot gWatcher;
struct sigaction gPrevious[kHookedCount];

extern "C" void onConsoleSignal(int signo) {
  const int savedErrno = errno;
  gHandlersRunning.fetch_add(1);
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    for (const HookedSignal& h : kHookedSignals) {
      if (h.signo != signo) continue;
      const unsigned char byte = static_cast<unsigned char>(h.event);
      // Non-blocking: when the pipe is full the event is dropped.
      ssize_t rc;
      do {
        rc = write(fd, &byte, 1);
      } while (rc < 0 && errno == EINTR);
      break;
    }
  }
  gHandlersRunning.fetch_sub(1);
  errno = savedErrno;
}

// The console-control thread: dispatches noted events until the write end
// is closed, then closes its read end.
void watch(int readFd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t rc = read(readFd, &byte, 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    consoleHandler(byte);
    gDispatched.fetch_add(1);
  }
  ::close(readFd);
}

// Stops taking events: no handler writes into the pipe afterwards.
int detachWriteEnd() {
  const int fd = gWriteFd.exchange(-1);
  while (gHandlersRunning.load() != 0) std::this_thread::yield();
  return fd;
}

}  // namespace

HVStatus installConsoleHandler(HVConsoleEventTarget* target, uint32_t mask) {
  if (gInstalled) return HV_STATUS_FAILURE;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return HV_STATUS_FAILURE;
  const int readFd = fds[0];
  const int writeFd = fds[1];
  // The handler must never block on a full pipe.
  const int flags = fcntl(writeFd, F_GETFL);
  if (flags < 0 || fcntl(writeFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(readFd);
    ::close(writeFd);
    return HV_STATUS_FAILURE;
  }

  gTarget.store(target);
  gMask.store(mask);
  std::unique_ptr<std::thread> watcher;
  try {
    watcher = std::make_unique<std::thread>(watch, readFd);
  } catch (...) {
    gTarget.store(nullptr);
    gMask.store(0);
    ::close(readFd);
    ::close(writeFd);
    return HV_STATUS_FAILURE;
  }
  gWriteFd.store(writeFd);

  struct sigaction sa {};
  sa.sa_handler = onConsoleSignal;
  sigemptyset(&sa.sa_mask);
  for (const HookedSignal& h : kHookedSignals) sigaddset(&sa.sa_mask, h.signo);
  sa.sa_flags = SA_RESTART;
  int done = 0;
  for (; done < kHookedCount; ++done) {
    if (sigaction(kHookedSignals[done].signo, &sa, &gPrevious[done]) != 0) break;
  }
  if (done < kHookedCount) {
    for (int i = 0; i < done; ++i) sigaction(kHookedSignals[i].signo, &gPrevious[i], nullptr);
    gMask.store(0);
    ::close(detachWriteEnd());
    watcher->join();
    gTarget.store(nullptr);
    return HV_STATUS_FAILURE;
  }

  gWatcher.thread = std::move(watcher);
  gInstalled = true;
  return HV_STATUS_SUCCESS;
}

bool consoleHandler(uint32_t event) {
  uint32_t bit = 0;
  if (event == HV_CONSOLE_EVENT_CTRL_C || event == HV_CONSOLE_EVENT_CTRL_BREAK) {
    bit = HV_CONSOLE_MASK_INTERRUPT;
  } else if (event == HV_CONSOLE_EVENT_CLOSE || event == HV_CONSOLE_EVENT_LOGOFF) {
    bit = HV_CONSOLE_MASK_CLOSE;
  }
  HVConsoleEventTarget* target = gTarget.load();
  if (bit != 0 && (gMask.load() & bit) != 0 && target != nullptr) target->onInterrupt();
  return true;
}

HVStatus removeConsoleHandler() {
  gMask.store(0);
  if (!gInstalled) return HV_STATUS_SUCCESS;
  for (int i = 0; i < kHookedCount; ++i) {
    sigaction(kHookedSignals[i].signo, &gPrevious[i], nullptr);
  }
  // Events noted before now are still dispatched (with the mask 0 they reach
  // nobody); the closed write end then ends the watcher.
  ::close(detachWriteEnd());
  if (gWatcher.thread->get_id() == std::this_thread::get_id()) {
    // Removed from inside the target: the watcher ends by itself.
    gWatcher.thread->detach();
  } else {
    gWatcher.thread->join();
  }
  gWatcher.thread.reset();
  gTarget.store(nullptr);
  gInstalled = false;
  return HV_STATUS_SUCCESS;
}

uint64_t consoleEventsDispatched() { return gDispatched.load(); }

}  // namespace Halvern
