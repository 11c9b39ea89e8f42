/*
 * Measures a run's time and memory use and prints them as a text report. HVUtilProcessStats passes
 * start, stop and print to a time part and a memory part, which draw on one shared sampler; the
 * system sampler asks the kernel for clocks and parses its status text for memory. Each part keeps
 * a state that decides whether print shows figures or only a status line, so start, stop and print
 * are meant to run in that order. Times are differences between two samples, whereas memory
 * figures are the values found at stop.
 */
#include "support/process_stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <new>

#include "support/exception.h"
#include "support/status.h"

namespace Halvern {
namespace {

class SystemProcessSampler : public HVProcessSampler {
 public:
  bool sampleTimes(HVProcessTimes& times) override {
    // Zeroed first, so a false return leaves no stale times behind.
    times = HVProcessTimes();
    timespec now{};
    // The monotonic clock does not jump when the system's date is set, so a run's elapsed time is
    // unaffected by that.
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    rusage usage{};
    // RUSAGE_SELF adds up all threads of the process, so user plus system time can exceed the wall
    // time.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
    times.wallNs = nanoseconds(now.tv_sec, now.tv_nsec);
    times.systemNs = nanoseconds(usage.ru_stime.tv_sec, usage.ru_stime.tv_usec * 1000);
    times.userNs = nanoseconds(usage.ru_utime.tv_sec, usage.ru_utime.tv_usec * 1000);
    return true;
  }
  bool sampleMemory(HVProcessMemory& memory) override { return readProcessMemoryCounters(memory); }

 private:
  static uint64_t nanoseconds(int64_t sec, int64_t nsec) {
    if (sec < 0 || nsec < 0) return 0;
    return static_cast<uint64_t>(sec) * 1000000000u + static_cast<uint64_t>(nsec);
  }
};

// The report's text, built without the C library's locale.
class ReportLine {
 public:
  explicit ReportLine(const char* label) { append(label); }
  void append(const char* text) {
    const size_t n = std::strlen(text);
    // One byte is held back for the terminator, so length_ stays at 511 or less and text that does
    // not fit is cut.
    const size_t room = sizeof(buffer_) - 1 - length_;
    const size_t take = n < room ? n : room;
    std::memcpy(buffer_ + length_, text, take);
    length_ += take;
    buffer_[length_] = '\0';
  }
  // printf's "%.2f" ("%-6.2f" with width 6): fixed, two decimals, padded
  // with blanks on the right up to width.
  void appendFixed2(double value, size_t width = 0) {
    // The report's values stay below 2^64 / 2^20, far inside the buffer.
    char digits[64];
    const std::to_chars_result r =
        std::to_chars(digits, digits + sizeof(digits) - 1, value, std::chars_format::fixed, 2);
    size_t n = 0;
    // If the conversion fails, n stays 0 and only the padding is appended.
    if (r.ec == std::errc()) n = static_cast<size_t>(r.ptr - digits);
    digits[n] = '\0';
    append(digits);
    // 1.5 with width 6 becomes "1.50" and two blanks. A minus sign appended by the caller
    // beforehand is not counted in the width.
    for (; n < width; ++n) append(" ");
  }
  void write(FILE* file) const {
    std::fputs(buffer_, file);
    std::fputs("\n", file);
  }

 private:
  char buffer_[512] = {};
  size_t length_ = 0;
};

void printSeconds(FILE* file, const char* label, PSTime t, bool negative) {
  ReportLine line(label);
  if (negative) line.append("-");
  line.appendFixed2(t.seconds(), 6);
  line.write(file);
}

void printMegabytes(FILE* file, const char* label, uint64_t bytes) {
  ReportLine line(label);
  // The factor is exactly 2^-20, so 1572864 bytes print as 1.50.
  line.appendFixed2(static_cast<double>(bytes) * 9.5367431640625e-07);
  line.write(file);
}

// The decimal number at the start of text[0, length) (blanks first), with
// its unit: a trailing "kB" multiplies by 1024. False on no digits or an
// overflow.
bool parseKilobytes(const char* text, size_t length, uint64_t& bytes) {
  // bytes stays 0 on each false return; the result is stored only once digits and unit have both
  // passed.
  bytes = 0;
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  const size_t first = i;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests whether value * 10 + digit would exceed the 64-bit maximum without computing it, since
    // the product itself could wrap.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (i == first) return false;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  // "1234 kB" gives 1234 * 1024 = 1263616. Without this unit the number is taken as bytes, and
  // other text after it is ignored.
  if (length - i >= 2 && text[i] == 'k' && text[i + 1] == 'B') {
    if (value > UINT64_MAX / 1024) return false;
    value *= 1024;
  }
  bytes = value;
  return true;
}

}  // namespace

HVProcessSampler& systemProcessSampler() {
  // Built on the first call and kept until the program exits, so callers may hold the reference.
  static SystemProcessSampler sampler;
  return sampler;
}

void parseProcessStatusMemory(const char* text, size_t length, HVProcessMemory& memory) {
  memory = HVProcessMemory();
  struct Field {
    const char* key;
    uint64_t* target;
    uint64_t* secondTarget;
  };
  const Field fields[] = {
      {"VmRSS", &memory.workingSet, nullptr},
      {"VmHWM", &memory.workingSetPeak, nullptr},
      {"VmData", &memory.pageFileBytes, &memory.pageFileBytesPeak},
      {"VmSize", &memory.virtualBytes, nullptr},
      {"VmPeak", &memory.virtualBytesPeak, nullptr},
  };
  size_t pos = 0;
  // The text needs no terminator, because each search is bounded by length. A last line without a
  // newline is taken up to the end of the text.
  while (pos < length) {
    const char* line = text + pos;
    const void* nl = std::memchr(line, '\n', length - pos);
    const size_t lineLength =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - line) : length - pos;
    // Advances before the line is examined, so that skipping a line with continue still makes
    // progress. After an unterminated last line pos ends at length + 1, which also stops the loop.
    pos += lineLength + 1;
    const void* colon = std::memchr(line, ':', lineLength);
    if (colon == nullptr) continue;
    const size_t keyLength = static_cast<size_t>(static_cast<const char*>(colon) - line);
    for (const Field& f : fields) {
      // Comparing the lengths first demands the whole key, so a longer name that merely begins
      // with "VmRSS" does not match.
      if (std::strlen(f.key) != keyLength || std::memcmp(f.key, line, keyLength) != 0) continue;
      uint64_t bytes = 0;
      // A number that does not parse leaves the counter as it was, which is 0 unless an earlier
      // line set it.
      if (!parseKilobytes(line + keyLength + 1, lineLength - keyLength - 1, bytes)) break;
      *f.target = bytes;
      if (f.secondTarget != nullptr) *f.secondTarget = bytes;
      break;
    }
  }
}

bool readProcessMemoryCounters(HVProcessMemory& memory) {
  memory = HVProcessMemory();
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fputs("ERROR - undefined error reading in process info\n", stderr);
    return false;
  }
  // The file is a few kilobytes; a longer one is cut, and the Vm lines
  // stand near its start.
  char text[16384];
  size_t length = 0;
  bool failed = false;
  // One read may deliver only part of the file, so reading goes on until end of file, an error or
  // a full buffer. A call interrupted by a signal is repeated.
  while (length < sizeof(text)) {
    const ssize_t n = read(fd, text + length, sizeof(text) - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  // Checked after the close, so the descriptor is released on this path too. A partial text is not
  // parsed, and the counters stay 0.
  if (failed) {
    std::fputs("ERROR - undefined error reading in process info\n", stderr);
    return false;
  }
  parseProcessStatusMemory(text, length, memory);
  return true;
}

void HVUtilProcessStats::PSTimeData::start() {
  HVProcessTimes t;
  if (!sampler_->sampleTimes(t)) {
    state = PS_ERROR;
    return;
  }
  // Each sample is cut to whole 10 ms ticks before any subtraction. A run from 19 ms to 21 ms
  // therefore counts as one tick, although it lasted 2 ms.
  wallStart = PSTime::fromNanoseconds(t.wallNs);
  systemStart = PSTime::fromNanoseconds(t.systemNs);
  userStart = PSTime::fromNanoseconds(t.userNs);
  state = PS_RUNNING;
}

void HVUtilProcessStats::PSTimeData::stop() {
  HVProcessTimes t;
  if (!sampler_->sampleTimes(t)) {
    state = PS_ERROR;
    return;
  }
  wallEnd = PSTime::fromNanoseconds(t.wallNs);
  systemEnd = PSTime::fromNanoseconds(t.systemNs);
  userEnd = PSTime::fromNanoseconds(t.userNs);
  // Tick differences wrap modulo 2^32, so they stay right across a wrap of the counter as long as
  // the run is shorter than 2^32 ticks, about 497 days.
  elapsed = wallEnd - wallStart;
  system = systemEnd - systemStart;
  user = userEnd - userStart;
  const PSTime busy = system + user;
  // PSTime is unsigned, so the smaller value is taken from the larger and the sign kept apart.
  // With 100 ticks elapsed and 150 busy on several threads, other is 50 with otherNegative set,
  // and prints as "-0.50".
  if (busy.ticks() >= elapsed.ticks()) {
    other = busy - elapsed;
    otherNegative = true;
  } else {
    other = elapsed - busy;
    otherNegative = false;
  }
  state = PS_STOPPED;
}

void HVUtilProcessStats::PSTimeData::print(FILE* file) const {
  switch (state) {
    case PS_EMPTY:
      std::fputs(":ps: timer_status empty\n", file);
      return;
    case PS_RUNNING:
      std::fputs(":ps: timer_status running\n", file);
      return;
    case PS_ERROR:
      std::fputs(":ps: timer_status error\n", file);
      return;
    // PS_STOPPED arrives here and goes on to the figures.
    default:
      break;
  }
  printSeconds(file, ":ps: elapsed_secs            ", elapsed, false);
  printSeconds(file, ":ps: user_secs               ", user, false);
  printSeconds(file, ":ps: system_secs             ", system, false);
  printSeconds(file, ":ps: other_secs              ", other, otherNegative);
}

// Takes no sample: the counters are absolute values read at stop, so there is no starting value to
// subtract.
void HVUtilProcessStats::PSMemoryData::start() { state = PS_RUNNING; }

void HVUtilProcessStats::PSMemoryData::stop() {
  state = sampler_->sampleMemory(counters) ? PS_STOPPED : PS_ERROR;
}

void HVUtilProcessStats::PSMemoryData::print(FILE* file) const {
  switch (state) {
    case PS_EMPTY:
      std::fputs(":ps: memory_status empty\n", file);
      return;
    case PS_RUNNING:
      std::fputs(":ps: memory_status running\n", file);
      return;
    case PS_STOPPED:
      break;
    default:
      std::fputs(":ps: memory_status error\n", file);
      return;
  }
  printMegabytes(file, ":ps: working_set_MB          ", counters.workingSet);
  printMegabytes(file, ":ps: working_set_peak_MB     ", counters.workingSetPeak);
  printMegabytes(file, ":ps: pagefile_bytes_MB       ", counters.pageFileBytes);
  printMegabytes(file, ":ps: pagefile_bytes_peak_MB  ", counters.pageFileBytesPeak);
  printMegabytes(file, ":ps: virtual_bytes_MB        ", counters.virtualBytes);
  printMegabytes(file, ":ps: virtual_bytes_peak_MB   ", counters.virtualBytesPeak);
}

HVUtilProcessStats::HVUtilProcessStats(int32_t argc, char** argv, const char* name,
                                       HVProcessSampler* sampler)
    : argc_(argc), argv_(argv), name_(name != nullptr && name[0] != '\0' ? name : "_unnamed_") {
  // Both parts keep this pointer, so a sampler passed in must outlive this object.
  HVProcessSampler* source = sampler != nullptr ? sampler : &systemProcessSampler();
  timeData_.reset(new (std::nothrow) PSTimeData(source));
  memoryData_.reset(new (std::nothrow) PSMemoryData(source));
  // The non-throwing allocations let both failures end in this one exception. A part that was
  // created is freed by its unique_ptr member.
  if (timeData_ == nullptr || memoryData_ == nullptr) throw HVUtilException(HV_STATUS_NO_MEMORY);
}

HVUtilProcessStats::~HVUtilProcessStats() = default;

void HVUtilProcessStats::start() {
  timeData_->start();
  memoryData_->start();
}

void HVUtilProcessStats::stop() {
  // Times are sampled first, so that the work of reading the memory counters is not charged to the
  // run.
  timeData_->stop();
  memoryData_->stop();
}

void HVUtilProcessStats::print(FILE* file) const {
  std::fputs("\n", file);
  std::fputs(":ps: begin\n", file);
  // argv is read now and not copied at construction, so it must still be valid whenever the report
  // is printed. A missing program name prints as blank.
  const char* binary = argc_ > 0 && argv_ != nullptr && argv_[0] != nullptr ? argv_[0] : "";
  std::fputs(":ps: binary                  ", file);
  std::fputs(binary, file);
  std::fputs("\n", file);
  std::fputs(":ps: args                   ", file);
  for (int32_t i = 1; argv_ != nullptr && i < argc_; ++i) {
    // Every argument brings its own leading blank, which is why the label above ends one blank
    // earlier than the others.
    std::fputs(" ", file);
    std::fputs(argv_[i] != nullptr ? argv_[i] : "", file);
  }
  std::fputs("\n", file);
  timeData_->print(file);
  memoryData_->print(file);
  std::fputs(":ps: end\n", file);
}

}  // namespace Halvern
