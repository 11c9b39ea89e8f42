// The process-wide console-control hook: Ctrl-C, Ctrl-Break, console close
// and log-off reach one target object.
//
// On this platform the events are signals: SIGINT (Ctrl-C, event 0) and
// SIGQUIT (Ctrl-Break, event 1) under mask bit 1, SIGHUP (console closed,
// event 2) and SIGTERM (log-off or shut-down, event 5) under mask bit 2.
// While the hook is installed all four are caught, whatever the mask; an
// event outside the mask is swallowed. The signal handler only notes the
// event (write(2) into a pipe); a watcher thread, the console-control thread
// of this process, then calls the target. The target therefore runs outside
// signal context and may print.
#pragma once

#include <cstdint>

#include "support/status.h"

namespace Halvern {

// Event codes handed to consoleHandler.
constexpr uint32_t HV_CONSOLE_EVENT_CTRL_C = 0;
constexpr uint32_t HV_CONSOLE_EVENT_CTRL_BREAK = 1;
constexpr uint32_t HV_CONSOLE_EVENT_CLOSE = 2;
constexpr uint32_t HV_CONSOLE_EVENT_LOGOFF = 5;
constexpr uint32_t HV_CONSOLE_EVENT_SHUTDOWN = 6;

// Mask bits of installConsoleHandler.
constexpr uint32_t HV_CONSOLE_MASK_INTERRUPT = 1;  // Ctrl-C and Ctrl-Break
constexpr uint32_t HV_CONSOLE_MASK_CLOSE = 2;      // console close and log-off

// The object that a selected event reaches.
class HVConsoleEventTarget {
 public:
  // Called on the console-control thread, never in signal context.
  virtual void onInterrupt() = 0;

 protected:
  virtual ~HVConsoleEventTarget() = default;
};

// Installs the hook with a borrowed target that must stay alive until
// removeConsoleHandler. HV_STATUS_FAILURE when a hook is installed already
// or the system refuses (nothing is then changed).
HV_MUST_USE HVStatus installConsoleHandler(HVConsoleEventTarget* target, uint32_t mask);

// Dispatches one event: calls the target when the mask selects the event.
// Every event is reported handled (true).
bool consoleHandler(uint32_t event);

// Restores the signal handlers that were there before installation and
// stops the watcher; the mask becomes 0 in any case. Always succeeds.
HV_MUST_USE HVStatus removeConsoleHandler();

// Test support: how many events the watcher has dispatched since the
// process started (counted after each dispatch has returned).
uint64_t consoleEventsDispatched();

}  // namespace Halvern
