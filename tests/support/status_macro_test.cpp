/*
 * Checks that HV_RETURN_IF_ERROR passes a failing status on as it is and lets execution continue
 * after success.
 */
#include <gtest/gtest.h>

#include "support/status.h"

namespace Halvern {
namespace {

// Counts its calls, so that a test can tell which steps ran.
HV_MUST_USE HVStatus failWith(HVStatus s, int& calls) {
  ++calls;
  return s;
}

HV_MUST_USE HVStatus twoSteps(HVStatus first, HVStatus second, int& calls) {
  HV_RETURN_IF_ERROR(failWith(first, calls));
  HV_RETURN_IF_ERROR(failWith(second, calls));
  return HV_STATUS_SUCCESS;
}

TEST(StatusMacro, ForwardsFirstFailureUnchanged) {
  struct Case { HVStatus first, second, expected; int calls; };
  // A first failure leaves calls at 1 because the second step is not reached. A count of 2 also
  // shows that the macro evaluates its argument once.
  const Case cases[] = {
      {HV_STATUS_SUCCESS, HV_STATUS_SUCCESS, HV_STATUS_SUCCESS, 2},
      {HV_STATUS_OX3_READ_ERROR, HV_STATUS_FAILURE, HV_STATUS_OX3_READ_ERROR, 1},
      {HV_STATUS_SUCCESS, HV_STATUS_OX3_FORMAT_ERROR, HV_STATUS_OX3_FORMAT_ERROR, 2},
  };
  for (const Case& c : cases) {
    int calls = 0;
    EXPECT_EQ(twoSteps(c.first, c.second, calls), c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace Halvern
