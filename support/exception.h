// The one exception type of the system. It carries a status and nothing else;
// it is thrown by value and caught by reference. Allocation failures throw it
// with HV_STATUS_NO_MEMORY.
#pragma once

#include "support/status.h"

namespace Halvern {

class HVUtilException {
 public:
  explicit HVUtilException(HVStatus s) : status(s) {}
  HVUtilException(const HVUtilException& other) = default;
  HVUtilException& operator=(const HVUtilException& other) = default;
  virtual ~HVUtilException() = default;

  HVStatus status;
};

}  // namespace Halvern
