/*
 * Checks the exact text two progress meters write and the status an interrupt delegate derives
 * from a byte. The table tests build a fresh CapturedFile and meter for each case, feed in
 * fractions and compare the captured bytes. Timer tests also steer time through fakeClock, which
 * returns the shared gNow; gNow must be set before the meter is built, because construction takes
 * the start time.
 */
#include "app/progress_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Halvern {
namespace {

// A memory-backed FILE whose bytes can be read back exactly.
class CapturedFile {
 public:
  CapturedFile() : file_(open_memstream(&data_, &size_)) {}
  // Closing comes before the free: fclose may still write out buffered bytes and update data_, and
  // the caller owns the memory that open_memstream allocates.
  ~CapturedFile() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  FILE* file() { return file_; }
  std::string text() {
    // The stream brings data_ and size_ up to date only on a flush or close, so the string could
    // otherwise be built from stale values.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  // Declared last because members are initialized in declaration order; the initializers of data_
  // and size_ must not run after open_memstream has been given their addresses.
  FILE* file_;
};

// One backspace for each of the six characters in a value such as " 12.3%" or "100.0%".
const std::string kBack = "\b\b\b\b\b\b";

// Output depends on the rounded tenth: 0.1234 and 0.12349 both read 12.3, so the second adds
// nothing, while 0.1236 reads 12.4. Likewise 0.99951 rounds to 100.0 and already ends the line,
// after which further calls stay silent.
TEST(PercentProgressMeter, PrintsInPlaceInTenthsAndFinishesOnce) {
  struct Case { const char* name; std::vector<float> fractions; std::string bytes; };
  const Case cases[] = {
      {"first call", {0.0f}, "  0.0%"},
      {"steps below a tenth are not shown", {0.0f, 0.0004f, 0.00049f}, "  0.0%"},
      {"a tenth is shown", {0.0f, 0.0005f}, "  0.0%" + kBack + "  0.1%"},
      {"rounding", {0.1234f, 0.12349f, 0.1236f}, " 12.3%" + kBack + " 12.4%"},
      {"jump", {0.0f, 0.5f, 0.999f}, "  0.0%" + kBack + " 50.0%" + kBack + " 99.9%"},
      {"finish", {0.5f, 1.0f, 1.0f, 0.2f}, " 50.0%" + kBack + "100.0%\n"},
      {"finish from rounding", {0.99951f}, "100.0%\n"},
      {"backwards", {0.5f, 0.25f}, " 50.0%" + kBack + " 25.0%"},
      {"not a number", {NAN, INFINITY, 0.3f}, " 30.0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile out;
    HVPercentProgressMeter meter(out.file());
    for (float f : c.fractions) EXPECT_EQ(meter.setProgress(f), HV_STATUS_SUCCESS);
    EXPECT_EQ(out.text(), c.bytes);
  }
}

int64_t gNow = 0;
int64_t fakeClock() { return gNow; }

// The expected time is elapsed * (1 - f) / f: 10 seconds at 0.011 leave about 899 seconds, shown
// as 14 whole minutes.
TEST(TimerProgressMeter, OneLinePerWholePercentage) {
  struct Call { int64_t now; float fraction; };
  struct Case { const char* name; std::vector<Call> calls; std::string bytes; };
  const Case cases[] = {
      {"below one percent", {{10, 0.005f}}, ""},
      // 0.01f lies just below 1 %.
      {"one percent", {{10, 0.01f}, {10, 0.011f}}, "  1.1% complete (14 minutes remaining)\n"},
      // 0.5 % prints nothing; the jump to 7 % prints one line, for the whole
      // percentage 1; the next calls print again until 7 is reached.
      {"jump",
       {{1, 0.005f}, {10, 0.07f}, {10, 0.07f}},
       "  7.0% complete (2 minutes remaining)\n  7.0% complete (2 minutes remaining)\n"},
      {"catching up",
       {{0, 0.025f}, {0, 0.025f}, {0, 0.025f}},
       "  2.5% complete (0 seconds remaining)\n  2.5% complete (0 seconds remaining)\n"},
      {"hours", {{3725, 0.5f}}, " 50.0% complete (1 hour remaining)\n"},
      {"seconds", {{1, 0.5f}}, " 50.0% complete (1 second remaining)\n"},
      {"done", {{100, 1.0f}}, "100.0% complete (0 seconds remaining)\n"},
      {"not a number", {{5, NAN}, {5, 0.5f}}, " 50.0% complete (5 seconds remaining)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the time left by the previous case, which would otherwise become this meter's start.
    gNow = 0;
    CapturedFile out;
    HVTimerProgressMeter meter(out.file(), fakeClock);
    for (const Call& call : c.calls) {
      gNow = call.now;
      EXPECT_EQ(meter.setProgress(call.fraction), HV_STATUS_SUCCESS);
    }
    EXPECT_EQ(out.text(), c.bytes);
  }
}

// The percentages are printed without the C library; they must read as
// "%5.1f" reads in the "C" locale.
TEST(TimerProgressMeter, PercentagesReadAsPrintfWouldPrintThem) {
  gNow = 0;
  for (int i = 100; i <= 10000; i += 7) {
    // The small offset lifts the first value above 1 %, where a line is due, and keeps the
    // percentages off rounding ties such as 1.35.
    const float fraction = static_cast<float>(i) / 10000.0f + 0.00003f;
    CapturedFile out;
    HVTimerProgressMeter meter(out.file(), fakeClock);
    EXPECT_EQ(meter.setProgress(fraction), HV_STATUS_SUCCESS);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%5.1f%% complete", fraction * 100.0);
    ASSERT_EQ(out.text().substr(0, std::strlen(expected)), expected) << fraction;
  }
}

// Counts are cut, not rounded: 3659 seconds is still 1 hour. Hours are the largest unit, and zero
// takes the plural.
TEST(TimerProgressMeter, TimeUnits) {
  struct Case { int64_t seconds; int64_t count; const char* unit; };
  const Case cases[] = {
      {3725, 1, "hour"},   {7200, 2, "hours"},   {3600, 1, "hour"},    {3659, 1, "hour"},
      {119, 1, "minute"},  {120, 2, "minutes"},  {60, 1, "minute"},    {59, 59, "seconds"},
      {1, 1, "second"},    {0, 0, "seconds"},    {360000, 100, "hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    int64_t count = -1;
    const char* unit = nullptr;
    HVTimerProgressMeter::timeUnit(c.seconds, count, unit);
    EXPECT_EQ(count, c.count);
    EXPECT_STREQ(unit, c.unit);
  }
}

TEST(TimerProgressMeter, ClockGoingBackwardsIsNoTime) {
  gNow = 100;
  CapturedFile out;
  HVTimerProgressMeter meter(out.file(), fakeClock);
  // The start was 100, so the raw difference is -50; it has to read as 0 and not reach the
  // estimate.
  gNow = 50;
  EXPECT_EQ(meter.elapsedSeconds(), 0);
  EXPECT_EQ(meter.setProgress(0.5f), HV_STATUS_SUCCESS);
  EXPECT_EQ(out.text(), " 50.0% complete (0 seconds remaining)\n");
}

TEST(FlagInterruptDelegate, FollowsTheByte) {
  std::atomic<uint8_t> flag{0};
  HVFlagInterruptDelegate delegate(&flag);
  EXPECT_EQ(delegate.checkInterrupt(), HV_STATUS_SUCCESS);
  // A nonzero byte is not enough: 2 still gives success, and 1 gives failure.
  flag = 2;
  EXPECT_EQ(delegate.checkInterrupt(), HV_STATUS_SUCCESS);
  flag = 1;
  EXPECT_EQ(delegate.checkInterrupt(), HV_STATUS_FAILURE);
}

}  // namespace
}  // namespace Halvern
