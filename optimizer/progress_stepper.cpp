/*
 * Adds a fixed step per call and passes the running fraction to a delegate at intervals, after
 * first asking for an interrupt.
 */
#include "optimizer/progress_stepper.h"

namespace Halvern {

HVProgressStepper::HVProgressStepper(HVProgressDelegate* progress, HVInterruptDelegate* interrupt)
    : progress_(progress), interrupt_(interrupt) {}

void HVProgressStepper::setStep(double step) {
  step_ = step;
  fraction_ = 0.0;
}

void HVProgressStepper::setInterval(uint32_t interval) {
  interval_ = interval;
  countdown_ = 1;
}

HVStatus HVProgressStepper::advance() {
  if (interrupt_ != nullptr) {
    HV_RETURN_IF_ERROR(interrupt_->checkInterrupt());
  }
  if (progress_ == nullptr) return HV_STATUS_SUCCESS;
  fraction_ = step_ + fraction_;
  --countdown_;
  if (countdown_ != 0) return HV_STATUS_SUCCESS;
  // With interval 2 the countdown restarts at 3, so calls 1, 4 and 7 report.
  countdown_ = uint64_t{interval_} + 1;
  return progress_->setProgress(static_cast<float>(fraction_));
}

}  // namespace Halvern
