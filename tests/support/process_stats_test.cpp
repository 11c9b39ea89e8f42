/*
 * Checks the text report of a process statistics object and the parser behind its memory figures.
 * A scripted sampler replaces the system's counters: start() and stop() take prepared samples from
 * it, and the printed report is captured as a string and compared with literal text. Times are
 * differences between the two samples in 10 ms ticks, while memory is shown in units of 1048576
 * bytes. The parser tests feed it process status text, whole, malformed or cut short, and the
 * final test runs on the live process.
 */
#include "support/process_stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process_stats_testutil.h"

namespace Halvern {
namespace {

constexpr uint64_t kTick = 10000000;  // nanoseconds in 10 ms
constexpr uint64_t kMB = 1048576;

// Hands out prepared samples in order; a missing one fails.
class ScriptedSampler : public HVProcessSampler {
 public:
  std::vector<HVProcessTimes> times;
  // Entry i decides whether sample i succeeds; samples beyond the end of this vector succeed, so
  // leaving it empty means no failures.
  std::vector<bool> timesOk;
  HVProcessMemory memory;
  bool memoryOk = true;

  bool sampleTimes(HVProcessTimes& t) override {
    // Cleared first, so that a caller asking for more samples than were prepared gets zeros along
    // with the failure.
    t = HVProcessTimes();
    if (next_ >= times.size()) return false;
    const size_t i = next_++;
    t = times[i];
    // A sample marked as failed still uses up its slot and fills in t; only the result tells the
    // caller.
    return i >= timesOk.size() || timesOk[i];
  }
  bool sampleMemory(HVProcessMemory& m) override {
    m = memory;
    return memoryOk;
  }

 private:
  size_t next_ = 0;
};

std::string reportOf(const HVUtilProcessStats& stats) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (f == nullptr) return "<no memstream>";
  stats.print(f);
  // open_memstream settles data and size when the stream is flushed or closed, so the text may be
  // copied only after this. The buffer comes from malloc and has to be freed here.
  std::fclose(f);
  std::string text(data, size);
  std::free(data);
  return text;
}

// Takes the system time before the user time, whereas the report prints user first.
HVProcessTimes at(uint64_t wallTicks, uint64_t systemTicks, uint64_t userTicks) {
  HVProcessTimes t;
  t.wallNs = wallTicks * kTick;
  t.systemNs = systemTicks * kTick;
  t.userNs = userTicks * kTick;
  return t;
}

// Writable arrays, because argv has elements of type char* and string literals are const.
char arg0[] = "/opt/bin/ovrinoptimize";
char arg1[] = "-i";
char arg2[] = "in.ox3";
char* argvFull[] = {arg0, arg1, arg2, nullptr};

const char kHead[] =
    "\n"
    ":ps: begin\n"
    ":ps: binary                  /opt/bin/ovrinoptimize\n"
    ":ps: args                    -i in.ox3\n";

TEST(ProcessStats, PrintsTheFullReport) {
  ScriptedSampler sampler;
  // 1.234 s of wall time (123 ticks after truncation), 0.25 s system and
  // 0.50 s user.
  sampler.times = {at(1000, 40, 60), at(1000, 40, 60)};
  sampler.times[1].wallNs += 1234000000;
  sampler.times[1].systemNs += 25 * kTick;
  sampler.times[1].userNs += 50 * kTick;
  sampler.memory.workingSet = 3 * kMB;
  sampler.memory.workingSetPeak = 3 * kMB + kMB / 2;
  sampler.memory.pageFileBytes = 12345678;
  sampler.memory.pageFileBytesPeak = 12345678;
  // 5 * 2^30 bytes are 5120 MB; a 32-bit field would cut this down to 1 * 2^30.
  sampler.memory.virtualBytes = 5ull << 30;  // beyond 32 bits
  sampler.memory.virtualBytesPeak = 0;

  HVUtilProcessStats stats(3, argvFull, nullptr, &sampler);
  // A null name is replaced by a placeholder.
  EXPECT_STREQ(stats.name(), "_unnamed_");
  stats.start();
  stats.stop();
  // The remainder is 1.23 - 0.50 - 0.25 = 0.48, and 12345678 / 1048576 = 11.77. Times are padded
  // to six characters, memory figures are not.
  EXPECT_EQ(reportOf(stats), std::string(kHead) +
                                 ":ps: elapsed_secs            1.23  \n"
                                 ":ps: user_secs               0.50  \n"
                                 ":ps: system_secs             0.25  \n"
                                 ":ps: other_secs              0.48  \n"
                                 ":ps: working_set_MB          3.00\n"
                                 ":ps: working_set_peak_MB     3.50\n"
                                 ":ps: pagefile_bytes_MB       11.77\n"
                                 ":ps: pagefile_bytes_peak_MB  11.77\n"
                                 ":ps: virtual_bytes_MB        5120.00\n"
                                 ":ps: virtual_bytes_peak_MB   0.00\n"
                                 ":ps: end\n");
}

TEST(ProcessStats, TimeLines) {
  // other_secs is wall minus user minus system: 100 - 60 - 40 = 0 ticks prints as -0.00, and 100 -
  // 60 - 50 = -10 as -0.10. The sign stands outside the six padded characters. In the wrapping
  // case the difference is 0x20 = 32 ticks, hence 0.32.
  struct Case {
    const char* what;
    HVProcessTimes start, stop;
    const char* lines;
  };
  const Case cases[] = {
      {"busy time equal to the wall time prints a minus sign", at(0, 0, 0), at(100, 40, 60),
       ":ps: elapsed_secs            1.00  \n"
       ":ps: user_secs               0.60  \n"
       ":ps: system_secs             0.40  \n"
       ":ps: other_secs              -0.00  \n"},
      {"busy time beyond the wall time (several processors)", at(50, 10, 10), at(150, 60, 70),
       ":ps: elapsed_secs            1.00  \n"
       ":ps: user_secs               0.60  \n"
       ":ps: system_secs             0.50  \n"
       ":ps: other_secs              -0.10  \n"},
      {"a wall clock that wraps its 32-bit count", at(0xFFFFFFF0ull, 0, 0),
       at(0x100000010ull, 0, 0),
       ":ps: elapsed_secs            0.32  \n"
       ":ps: user_secs               0.00  \n"
       ":ps: system_secs             0.00  \n"
       ":ps: other_secs              0.32  \n"},
      {"wide numbers are not padded", at(0, 0, 0), at(12345678, 0, 1),
       ":ps: elapsed_secs            123456.78\n"
       ":ps: user_secs               0.01  \n"
       ":ps: system_secs             0.00  \n"
       ":ps: other_secs              123456.77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSampler sampler;
    sampler.times = {c.start, c.stop};
    HVUtilProcessStats stats(3, argvFull, "named", &sampler);
    stats.start();
    stats.stop();
    EXPECT_EQ(stats.timeData().state, PSData::PS_STOPPED);
    const std::string report = reportOf(stats);
    EXPECT_NE(report.find(c.lines), std::string::npos) << report;
  }
}

TEST(ProcessStats, StatusLinesOfEveryState) {
  // In these states one status line takes the place of each block of figures. Comparing the whole
  // report shows that no figures slip in beside it.
  struct Case {
    const char* what;
    bool start, stop, timesOk, memoryOk;
    const char* timeLine;
    const char* memoryLine;
  };
  const Case cases[] = {
      {"never started", false, false, true, true, ":ps: timer_status empty\n",
       ":ps: memory_status empty\n"},
      {"started only", true, false, true, true, ":ps: timer_status running\n",
       ":ps: memory_status running\n"},
      {"samples failed", true, true, false, false, ":ps: timer_status error\n",
       ":ps: memory_status error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSampler sampler;
    sampler.times = {at(0, 0, 0), at(1, 0, 0)};
    // The first sample, taken by start(), succeeds in every case; the flag governs the one taken
    // by stop().
    sampler.timesOk = {true, c.timesOk};
    sampler.memoryOk = c.memoryOk;
    HVUtilProcessStats stats(3, argvFull, "", &sampler);
    if (c.start) stats.start();
    if (c.stop) stats.stop();
    EXPECT_EQ(reportOf(stats), std::string(kHead) + c.timeLine + c.memoryLine + ":ps: end\n");
  }
}

TEST(ProcessStats, ArgsLineWithoutArguments) {
  ScriptedSampler sampler;
  char* argv[] = {arg0, nullptr};
  HVUtilProcessStats stats(1, argv, "x", &sampler);
  const std::string report = reportOf(stats);
  // The key and its padding are printed even without arguments. The line breaks on both sides
  // anchor the match to a complete line.
  EXPECT_NE(report.find("\n:ps: args                   \n"), std::string::npos) << report;
}

TEST(ProcessStats, NumbersIgnoreTheLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale available";
  char probe[32];
  // Confirms that printf formatting really yields a comma here; otherwise the checks below would
  // pass without testing anything.
  std::snprintf(probe, sizeof(probe), "%.2f", 1.5);
  ASSERT_STREQ(probe, "1,50");  // the locale is in force
  ScriptedSampler sampler;
  sampler.times = {at(0, 0, 0), at(150, 0, 0)};
  sampler.memory.workingSet = kMB / 2;
  HVUtilProcessStats stats(3, argvFull, nullptr, &sampler);
  stats.start();
  stats.stop();
  const std::string report = reportOf(stats);
  EXPECT_NE(report.find(":ps: elapsed_secs            1.50  \n"), std::string::npos) << report;
  EXPECT_NE(report.find(":ps: working_set_MB          0.50\n"), std::string::npos) << report;
  // The path and arguments contain no comma, so one in the report could come only from a formatted
  // number.
  EXPECT_EQ(report.find(','), std::string::npos) << report;
}

TEST(ProcessStats, ParsesProcessStatusText) {
  const char text[] =
      "Name:\tovrinoptimize\n"
      "VmPeak:\t   20480 kB\n"
      "VmSize:\t   10240 kB\n"
      "VmHWM:\t    2048 kB\n"
      "VmRSS:\t    1024 kB\n"
      "VmData:\t     512 kB\n"
      "VmStk:\t     132 kB\n"
      "VmRSSx:\t   99 kB\n"          // another key
      "VmLck:\t99999999999999999999999 kB\n"
      "Threads:\t1";                 // no final newline
  HVProcessMemory m;
  parseProcessStatusMemory(text, std::strlen(text), m);
  EXPECT_EQ(m.virtualBytesPeak, 20480u * 1024);
  EXPECT_EQ(m.virtualBytes, 10240u * 1024);
  EXPECT_EQ(m.workingSetPeak, 2048u * 1024);
  // The key has to match in full: the later VmRSSx line must not replace 1024 by 99, nor may the
  // oversized VmLck value disturb the other fields.
  EXPECT_EQ(m.workingSet, 1024u * 1024);
  EXPECT_EQ(m.pageFileBytes, 512u * 1024);
  // VmData supplies the peak as well as the current value, and the 132 kB of VmStk are not added.
  EXPECT_EQ(m.pageFileBytesPeak, 512u * 1024);
}

TEST(ProcessStats, MalformedProcessStatusTextLeavesZeros) {
  const std::string good = "VmRSS:\t 1024 kB\nVmSize:\t 4096 kB\n";
  // The fourth value is 2^54: it fits in 64 bits, but times 1024 it becomes 2^64, one more than
  // fits.
  const char* bad[] = {
      "VmRSS:\n",
      "VmRSS: kB\n",
      "VmRSS: 99999999999999999999999 kB\n",  // overflows 64 bits
      "VmRSS: 18014398509481984 kB\n",        // bytes overflow 64 bits
      "VmRSS",
      ":",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    HVProcessMemory m;
    // Preset to a non-zero value, to show that the parser clears the field and does not merely
    // leave it alone.
    m.workingSet = 7;
    parseProcessStatusMemory(text, std::strlen(text), m);
    EXPECT_EQ(m.workingSet, 0u);
  }
  // Every cut of a valid text parses without reading beyond it.
  for (size_t n = 0; n <= good.size(); ++n) {
    // An exact-size copy without a terminating zero, so a read past the given length leaves the
    // buffer and a memory checker can catch it.
    std::vector<char> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    HVProcessMemory m;
    parseProcessStatusMemory(cut.data(), cut.size(), m);
    // A cut within the digits may yield a smaller number or none, but not one above the full 1024
    // kB.
    EXPECT_LE(m.workingSet, 1024u * 1024);
  }
}

TEST(ProcessStats, SamplesThisProcess) {
  HVProcessMemory m;
  ASSERT_TRUE(readProcessMemoryCounters(m));
  // Live values vary from run to run, so only their relations can be checked.
  EXPECT_GT(m.workingSet, 0u);
  EXPECT_GE(m.workingSetPeak, m.workingSet);
  EXPECT_GE(m.virtualBytesPeak, m.virtualBytes);
  EXPECT_GT(m.virtualBytes, 0u);

  char* argv[] = {arg0, nullptr};
  HVUtilProcessStats stats(1, argv, nullptr);
  stats.start();
  stats.stop();
  EXPECT_EQ(stats.timeData().state, PSData::PS_STOPPED);
  EXPECT_EQ(stats.memoryData().state, PSData::PS_STOPPED);
  const std::string report = reportOf(stats);
  EXPECT_NE(report.find(":ps: working_set_MB          "), std::string::npos) << report;
  // The word appears in the lines for empty, running and failed states, so its absence means both
  // blocks of figures were printed.
  EXPECT_EQ(report.find("status"), std::string::npos) << report;
}

}  // namespace
}  // namespace Halvern
