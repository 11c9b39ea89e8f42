// Fakes of the progress and interrupt delegates for tests of long work: a
// progress delegate that records what it is told, and interrupt delegates
// that count their calls and answer as a test scripts them.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "support/delegates.h"
#include "support/status.h"

namespace Halvern::test {

// Records every fraction it is given and answers `answer`.
class RecordingProgress final : public HVProgressDelegate {
 public:
  HV_MUST_USE HVStatus setProgress(float fraction) override;

  std::vector<float> fractions;
  HVStatus answer = HV_STATUS_SUCCESS;
};

// Counts its calls and answers `answer`, which a test may change between
// calls; by default it never interrupts.
class CountingInterrupt final : public HVInterruptDelegate {
 public:
  HV_MUST_USE HVStatus checkInterrupt() override;

  uint64_t calls = 0;
  HVStatus answer = HV_STATUS_SUCCESS;
};

// Lets the first `goOn` calls go on and answers `status` at every call
// after them.
class InterruptAfter final : public HVInterruptDelegate {
 public:
  explicit InterruptAfter(uint64_t goOn, HVStatus status = HV_STATUS_OX3_INTERRUPT);
  HV_MUST_USE HVStatus checkInterrupt() override;
  uint64_t calls() const { return calls_; }

 private:
  uint64_t goOn_;
  HVStatus status_;
  uint64_t calls_ = 0;
};

// Answers `status` at the calls it is given (the first call is call 1) and
// lets every other call go on.
class InterruptAtCalls final : public HVInterruptDelegate {
 public:
  explicit InterruptAtCalls(std::set<uint64_t> at, HVStatus status = HV_STATUS_OX3_INTERRUPT);
  HV_MUST_USE HVStatus checkInterrupt() override;
  uint64_t calls() const { return calls_; }

 private:
  std::set<uint64_t> at_;
  HVStatus status_;
  uint64_t calls_ = 0;
};

}  // namespace Halvern::test
