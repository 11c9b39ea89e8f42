/*
 * Answers progress and interrupt calls as a test has scripted them, keeping a record for the test
 * to check.
 */
#include "tests/support/delegate_fakes_testutil.h"

#include <utility>

namespace Halvern::test {

HVStatus RecordingProgress::setProgress(float fraction) {
  fractions.push_back(fraction);
  return answer;
}

HVStatus CountingInterrupt::checkInterrupt() {
  ++calls;
  return answer;
}

InterruptAfter::InterruptAfter(uint64_t goOn, HVStatus status) : goOn_(goOn), status_(status) {}

HVStatus InterruptAfter::checkInterrupt() {
  // Counts before comparing: with goOn_ 2, calls 1 and 2 succeed and call 3 answers status_.
  return ++calls_ > goOn_ ? status_ : HV_STATUS_SUCCESS;
}

InterruptAtCalls::InterruptAtCalls(std::set<uint64_t> at, HVStatus status)
    : at_(std::move(at)), status_(status) {}

HVStatus InterruptAtCalls::checkInterrupt() {
  return at_.count(++calls_) != 0 ? status_ : HV_STATUS_SUCCESS;
}

}  // namespace Halvern::test
