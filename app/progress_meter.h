// The frame's implementations of the two work delegates: the two progress
// meter styles ("default" and "timer") and the interrupt delegate that reads
// the frame's abort-request byte.
//
// Numbers are printed without the C library's locale: the decimal point is
// always '.'.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "support/delegates.h"
#include "support/status.h"

namespace Halvern {

// The "default" style: the percentage done in steps of 0.1, rewritten in
// place ("%5.1f%%" behind six backspaces), a newline once at 100.0.
class HVPercentProgressMeter final : public HVProgressDelegate {
 public:
  // `out` is borrowed (standard output in the tools).
  explicit HVPercentProgressMeter(FILE* out = stdout) : out_(out) {}

  // Always 0. A fraction that is not a finite number is ignored.
  HV_MUST_USE HVStatus setProgress(float fraction) override;

 private:
  FILE* out_;  // borrowed
  uint8_t started_ = 0;
  uint8_t finished_ = 0;
  float lastShown_ = -1.0f;
};

// The "timer" style: one line per whole percentage reached, with an estimate
// of the time left in its largest unit.
class HVTimerProgressMeter final : public HVProgressDelegate {
 public:
  // Calendar time in seconds.
  using Clock = int64_t (*)();

  // `out` is borrowed; a null clock is the system's calendar clock. The
  // start time is taken now.
  explicit HVTimerProgressMeter(FILE* out = stdout, Clock clock = nullptr);

  // Always 0. A fraction that is not a finite number is ignored.
  HV_MUST_USE HVStatus setProgress(float fraction) override;

  // Whole seconds since construction (never negative).
  int64_t elapsedSeconds() const;
  // The largest non-zero unit of `seconds` ("hour"/"hours",
  // "minute"/"minutes", else "second"/"seconds"), truncated.
  static void timeUnit(int64_t seconds, int64_t& count, const char*& unit);

 private:
  FILE* out_;  // borrowed
  Clock clock_;
  float last_ = 0.0f;
  int64_t start_ = 0;
};

// 1 (HV_STATUS_FAILURE) once the abort-request byte is 1, else 0. The byte is
// written on another thread (the console-control thread); it is read as a
// single atomic byte.
class HVFlagInterruptDelegate final : public HVInterruptDelegate {
 public:
  // `abortRequested` is borrowed: the frame's byte.
  explicit HVFlagInterruptDelegate(const std::atomic<uint8_t>* abortRequested)
      : abortRequested_(abortRequested) {}

  HV_MUST_USE HVStatus checkInterrupt() override;

 private:
  const std::atomic<uint8_t>* abortRequested_;  // borrowed
};

}  // namespace Halvern
