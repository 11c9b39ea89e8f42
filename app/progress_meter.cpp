/*
 * Turns work fractions into progress text on a stream and an atomic byte into a stop status. Both
 * meters compare a fraction with the progress they last recorded and print nothing until it has
 * moved far enough; what they print goes through formatFixed1 and is flushed. That state has no
 * reset or lock, so a meter follows one run and its calls must not overlap.
 */
#include "app/progress_meter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace Halvern {

namespace {

// `value` with one decimal, right-aligned in `width` characters, as "%*.1f"
// prints it in the "C" locale. Returns the text length.
size_t formatFixed1(double value, int width, char* out, size_t outSize) {
  // The largest input is a finite float times 100, about 3.4e40: 41 digits, the point and one
  // decimal fit.
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, value,
                                    std::chars_format::fixed, 1);
  size_t n = result.ec == std::errc() ? static_cast<size_t>(result.ptr - digits) : 0;
  if (n == 0) {
    std::memcpy(digits, "?", 1);
    n = 1;
  }
  const size_t pad = static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
  if (pad + n + 1 > outSize) return 0;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, digits, n);
  out[pad + n] = '\0';
  return pad + n;
}

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// ---- HVPercentProgressMeter ----------------------------------------------------

HVStatus HVPercentProgressMeter::setProgress(float fraction) {
  if (finished_) return HV_STATUS_SUCCESS;
  if (!std::isfinite(fraction)) return HV_STATUS_SUCCESS;
  // The percentage in steps of 0.1; far-out fractions are held to a range
  // where the conversion to an integer is defined.
  double tenths = std::floor(static_cast<double>(fraction) * 1000.0 + 0.5);
  if (tenths > 1e12) tenths = 1e12;
  if (tenths < -1e12) tenths = -1e12;
  // 0.1234 gives 123.4, plus 0.5 and floored 123, shown as 12.3.
  const int64_t k = static_cast<int64_t>(tenths);
  const float shown = static_cast<float>(static_cast<double>(k) * 0.1);
  // The limit sits just under 0.1 so that one step still counts after float rounding. The initial
  // -1 lets a first 0.0 print.
  if (std::fabs(static_cast<double>(shown) - static_cast<double>(lastShown_)) <= 0.0999) {
    return HV_STATUS_SUCCESS;
  }
  if (started_) {
    // Six backspaces cover five characters of number and the percent sign.
    std::fputs("\b\b\b\b\b\b", out_);
  } else {
    started_ = 1;
  }
  char text[80];
  formatFixed1(shown, 5, text, sizeof text);
  std::fputs(text, out_);
  std::fputc('%', out_);
  std::fflush(out_);
  if (shown >= 100.0f) {
    std::fputc('\n', out_);
    std::fflush(out_);
    finished_ = 1;
  }
  lastShown_ = shown;
  return HV_STATUS_SUCCESS;
}

// ---- HVTimerProgressMeter --------------------------------------------------------

HVTimerProgressMeter::HVTimerProgressMeter(FILE* out, Clock clock)
    : out_(out), clock_(clock != nullptr ? clock : systemClock), start_(clock_()) {}

int64_t HVTimerProgressMeter::elapsedSeconds() const {
  const int64_t elapsed = clock_() - start_;
  // Calendar time can be set back, which would make the difference negative.
  return elapsed > 0 ? elapsed : 0;
}

// 5400 splits into 1 hour and 30 minutes and answers "1 hour"; 0 answers "0 seconds".
void HVTimerProgressMeter::timeUnit(int64_t seconds, int64_t& count, const char*& unit) {
  int64_t hours = 0, minutes = 0, rest = seconds;
  if (rest >= 3600) {
    hours = rest / 3600;
    rest %= 3600;
  }
  if (rest >= 60) {
    minutes = rest / 60;
    rest %= 60;
  }
  if (hours != 0) {
    count = hours;
    unit = hours == 1 ? "hour" : "hours";
    return;
  }
  if (minutes != 0) {
    count = minutes;
    unit = minutes == 1 ? "minute" : "minutes";
    return;
  }
  count = rest;
  unit = rest == 1 ? "second" : "seconds";
}

HVStatus HVTimerProgressMeter::setProgress(float fraction) {
  if (!std::isfinite(fraction)) return HV_STATUS_SUCCESS;
  const double percent = static_cast<double>(fraction) * 100.0;
  const double next = static_cast<double>(last_) + 1.0;
  if (percent < next) return HV_STATUS_SUCCESS;
  // The mark rises by one per printed line, however far the fraction jumped.
  last_ = static_cast<float>(next);
  // The fraction is at least 0.01 here.
  const double elapsed = static_cast<double>(elapsedSeconds());
  // Assumes a steady pace: 30 s at 0.25 predicts 120 s in total, so 90 s remain, printed as "1
  // minute". A fraction above 1 would go negative.
  double remaining = elapsed / static_cast<double>(fraction) - elapsed;
  if (remaining < 0) remaining = 0;
  // Keeps the conversion to int64_t defined.
  if (remaining > 1e15) remaining = 1e15;
  int64_t count = 0;
  const char* unit = "";
  timeUnit(static_cast<int64_t>(remaining), count, unit);
  char text[80];
  formatFixed1(percent, 5, text, sizeof text);
  std::fprintf(out_, "%s%% complete (%lld %s remaining)\n", text, static_cast<long long>(count),
               unit);
  std::fflush(out_);
  return HV_STATUS_SUCCESS;
}

// ---- HVFlagInterruptDelegate -------------------------------------------------------

HVStatus HVFlagInterruptDelegate::checkInterrupt() {
  // Relaxed order is enough because no other data is read on the strength of this byte. A null
  // pointer means no interrupt.
  if (abortRequested_ != nullptr && abortRequested_->load(std::memory_order_relaxed) == 1) {
    return HV_STATUS_FAILURE;
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
