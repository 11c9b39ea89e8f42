// The progress stepper turns the code-block walk of the rate control into
// progress reports and interrupt checks. The walk calls advance() once per
// code block and walk: every call asks the interrupt delegate; a fixed step
// is accumulated per call, and the accumulated fraction reaches the progress
// delegate only on the first call after setInterval and then every
// interval + 1 calls, so that a walk over many blocks does not report on each.
#pragma once

#include <cstdint>

#include "support/delegates.h"
#include "support/status.h"

namespace Halvern {

class HVProgressStepper {
 public:
  // Both delegates are borrowed and may be null. Step 0, fraction 0,
  // interval 0, and the first call reports.
  HVProgressStepper(HVProgressDelegate* progress, HVInterruptDelegate* interrupt);

  // Stores the step and sets the accumulated fraction to 0.
  void setStep(double step);
  // Stores the interval; the next call reports.
  void setInterval(uint32_t interval);

  // 1. The interrupt delegate's non-zero answer is returned at once, nothing
  //    else changes.
  // 2. Without a progress delegate: 0, the fraction and countdown unchanged.
  // 3. fraction += step; when the countdown runs out it restarts at
  //    interval + 1 and the fraction (single precision, not clamped) goes to
  //    the progress delegate, whose status is returned.
  HV_MUST_USE HVStatus advance();

  double step() const { return step_; }
  double fraction() const { return fraction_; }
  uint32_t interval() const { return interval_; }
  // Calls left until the next report.
  uint64_t countdown() const { return countdown_; }

 private:
  HVProgressDelegate* progress_;    // borrowed, may be null
  HVInterruptDelegate* interrupt_;  // borrowed, may be null
  double step_ = 0.0;
  double fraction_ = 0.0;
  uint32_t interval_ = 0;
  // 64 bits so that interval + 1 never wraps to 0.
  uint64_t countdown_ = 1;
};

}  // namespace Halvern
