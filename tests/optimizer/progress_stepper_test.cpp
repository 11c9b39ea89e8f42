/*
 * Drives HVProgressStepper through its public calls and checks what one advance() does, in order:
 * poll the interrupt delegate, add the step to the fraction, count down and perhaps report. Two
 * scripted delegates stand at its ends, one recording the reported fractions and one interrupting
 * at chosen calls. The tests compare the recorded reports and returned statuses with the stepper's
 * own fraction() and countdown(). Either delegate may be null.
 */
#include "optimizer/progress_stepper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace Halvern {
namespace {

// Stores the fraction before answering, so a report that returns an interrupt is still in the
// list.
class RecordingProgress : public HVProgressDelegate {
 public:
  HV_MUST_USE HVStatus setProgress(float fraction) override {
    reports.push_back(fraction);
    return answer;
  }
  std::vector<float> reports;
  HVStatus answer = HV_STATUS_SUCCESS;
};

class ScriptedInterrupt : public HVInterruptDelegate {
 public:
  HV_MUST_USE HVStatus checkInterrupt() override {
    // The counter goes up before the lookup, so interruptAt holds call numbers from 1, and
    // interrupted calls are counted too.
    ++calls;
    return interruptAt.count(calls) != 0 ? HV_STATUS_OX3_INTERRUPT : HV_STATUS_SUCCESS;
  }
  uint64_t calls = 0;
  std::set<uint64_t> interruptAt;
};

// Reports come on the first call after setInterval and then every
// interval + 1 calls, each with the fraction accumulated so far.
TEST(ProgressStepper, ReportSchedule) {
  const uint32_t intervals[] = {0, 1, 3, 7};
  for (uint32_t interval : intervals) {
    SCOPED_TRACE(interval);
    RecordingProgress progress;
    ScriptedInterrupt interrupt;
    HVProgressStepper stepper(&progress, &interrupt);
    stepper.setStep(0.01);
    stepper.setInterval(interval);
    std::vector<float> expected;
    for (uint32_t call = 1; call <= 40; ++call) {
      ASSERT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
      // With interval 3 the reports fall on calls 1, 5, 9 and so on up to 37, ten in 40 calls;
      // with interval 0 each call reports.
      if ((call - 1) % (interval + 1) == 0) expected.push_back(float(0.01 * call));
    }
    EXPECT_EQ(interrupt.calls, 40u);  // asked at every call
    ASSERT_EQ(progress.reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Repeated addition of 0.01 can round differently from one multiplication, hence the
      // tolerance.
      EXPECT_NEAR(progress.reports[i], expected[i], 1e-6) << i;
    }
  }
}

TEST(ProgressStepper, ResettingStepAndInterval) {
  RecordingProgress progress;
  HVProgressStepper stepper(&progress, nullptr);
  stepper.setStep(0.25);
  stepper.setInterval(2);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  EXPECT_EQ(progress.reports.size(), 1u);
  EXPECT_DOUBLE_EQ(stepper.fraction(), 0.75);
  // A new step starts the fraction again; a new interval reports at once.
  stepper.setStep(0.5);
  EXPECT_EQ(stepper.fraction(), 0.0);
  stepper.setInterval(5);
  ASSERT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  ASSERT_EQ(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports[1], 0.5f);
  // The fraction is not clamped.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  // Calls 1 and 7 after setInterval(5) report, and seven steps of 0.5 make 3.5.
  EXPECT_EQ(progress.reports.back(), 3.5f);
}

// An interrupt answer wins: it is returned before anything accumulates, and
// no progress is reported on that call.
TEST(ProgressStepper, InterruptComesFirst) {
  RecordingProgress progress;
  ScriptedInterrupt interrupt;
  interrupt.interruptAt = {1, 4};
  HVProgressStepper stepper(&progress, &interrupt);
  stepper.setStep(0.1);
  stepper.setInterval(0);
  EXPECT_EQ(stepper.advance(), HV_STATUS_OX3_INTERRUPT);
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(stepper.fraction(), 0.0);
  // The interrupted call left the countdown where setInterval put it, so the report is still due
  // on the next call.
  EXPECT_EQ(stepper.countdown(), 1u);
  EXPECT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  EXPECT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  EXPECT_EQ(stepper.advance(), HV_STATUS_OX3_INTERRUPT);
  ASSERT_EQ(progress.reports.size(), 2u);
  EXPECT_NEAR(progress.reports[1], 0.2f, 1e-7);
  EXPECT_NEAR(stepper.fraction(), 0.2, 1e-12);
}

TEST(ProgressStepper, WithoutProgressDelegateOnlyPolls) {
  ScriptedInterrupt interrupt;
  HVProgressStepper stepper(nullptr, &interrupt);
  stepper.setStep(0.5);
  stepper.setInterval(3);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  EXPECT_EQ(interrupt.calls, 10u);
  EXPECT_EQ(stepper.fraction(), 0.0);
  // Had the calls been counted without a delegate, ten calls with interval 3 would leave 3 here.
  EXPECT_EQ(stepper.countdown(), 1u);
  HVProgressStepper bare(nullptr, nullptr);
  EXPECT_EQ(bare.advance(), HV_STATUS_SUCCESS);
}

TEST(ProgressStepper, ProgressStatusIsReturned) {
  RecordingProgress progress;
  progress.answer = HV_STATUS_OX3_INTERRUPT;
  HVProgressStepper stepper(&progress, nullptr);
  // Interval 1 reports on calls 1 and 3, so the delegate's answer comes back on those only.
  stepper.setInterval(1);
  EXPECT_EQ(stepper.advance(), HV_STATUS_OX3_INTERRUPT);
  EXPECT_EQ(stepper.advance(), HV_STATUS_SUCCESS);  // no report on this call
  EXPECT_EQ(stepper.advance(), HV_STATUS_OX3_INTERRUPT);
}

// The largest interval still restarts the countdown at interval + 1.
TEST(ProgressStepper, LargestIntervalDoesNotWrap) {
  RecordingProgress progress;
  HVProgressStepper stepper(&progress, nullptr);
  stepper.setInterval(UINT32_MAX);
  ASSERT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  // In 32 bits this sum would wrap to 0; the 64-bit countdown holds 4294967296.
  EXPECT_EQ(stepper.countdown(), uint64_t{UINT32_MAX} + 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(stepper.advance(), HV_STATUS_SUCCESS);
  EXPECT_EQ(progress.reports.size(), 1u);
}

}  // namespace
}  // namespace Halvern
