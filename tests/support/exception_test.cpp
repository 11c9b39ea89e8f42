/*
 * Checks that the status given to the exception is still there after a throw, a catch by reference
 * and a copy.
 */
#include "support/exception.h"

#include <gtest/gtest.h>

namespace Halvern {
namespace {

[[noreturn]] void failWithNoMemory() { throw HVUtilException(HV_STATUS_NO_MEMORY); }

TEST(UtilException, CarriesItsStatusThroughThrowAndCopy) {
  try {
    failWithNoMemory();
    FAIL() << "nothing thrown";
  } catch (const HVUtilException& e) {
    EXPECT_EQ(e.status, HV_STATUS_NO_MEMORY);
    const HVUtilException copy(e);
    EXPECT_EQ(copy.status, HV_STATUS_NO_MEMORY);
  }
}

}  // namespace
}  // namespace Halvern
