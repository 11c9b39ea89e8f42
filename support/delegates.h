// The two one-operation interfaces through which long work reports progress
// and asks whether to stop. The frame implements them; the imaging and
// optimizer layers borrow them.
#pragma once

#include "support/status.h"

namespace Halvern {

class HVProgressDelegate {
 public:
  virtual ~HVProgressDelegate() = default;
  // The fraction done, 0.0 to 1.0; a non-zero result asks the caller to stop
  // and is returned by it.
  HV_MUST_USE virtual HVStatus setProgress(float fraction) = 0;
};

class HVInterruptDelegate {
 public:
  virtual ~HVInterruptDelegate() = default;
  // 0 to go on, otherwise the status with which the caller stops.
  HV_MUST_USE virtual HVStatus checkInterrupt() = 0;
};

}  // namespace Halvern
