// Process statistics: wall-clock, user and system time and six memory
// counters of the process, sampled around a run and printed as a report of
// ":ps:" lines.
//
// On this platform wall time comes from the monotonic clock, user and
// system time from getrusage, and the memory counters from
// /proc/self/status: VmRSS and VmHWM for the working set and its peak,
// VmData for both page-file counters (the kernel keeps no peak of it),
// VmSize and VmPeak for the virtual bytes and their peak. Samples come
// through an HVProcessSampler, so tests can hand in their own.
//
// Numbers in the report are formatted without the C library's locale: the
// decimal point is always '.'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace Halvern {

// One sample of the process's clocks, in nanoseconds (any fixed origin).
struct HVProcessTimes {
  uint64_t wallNs = 0;
  uint64_t systemNs = 0;
  uint64_t userNs = 0;
};

// The six memory counters, in bytes.
struct HVProcessMemory {
  uint64_t workingSet = 0;
  uint64_t workingSetPeak = 0;
  uint64_t pageFileBytes = 0;
  uint64_t pageFileBytesPeak = 0;
  uint64_t virtualBytes = 0;
  uint64_t virtualBytesPeak = 0;
};

// Where samples come from.
class HVProcessSampler {
 public:
  virtual ~HVProcessSampler() = default;
  virtual bool sampleTimes(HVProcessTimes& times) = 0;
  virtual bool sampleMemory(HVProcessMemory& memory) = 0;
};

// The sampler of this process (clocks, getrusage, /proc/self/status).
HVProcessSampler& systemProcessSampler();

// The six counters of this process from /proc/self/status, all 0 first.
// False (with "ERROR - undefined error reading in process info" on standard
// error) when the file cannot be read; counters it does not list stay 0.
bool readProcessMemoryCounters(HVProcessMemory& memory);

// The counters of a /proc/<pid>/status text ("VmRSS:  1234 kB" lines; a
// line that does not parse is skipped). All 0 first.
void parseProcessStatusMemory(const char* text, size_t length, HVProcessMemory& memory);

// A count of 10-millisecond units, modulo 2^32: sums and differences wrap.
class PSTime {
 public:
  PSTime() = default;
  explicit PSTime(uint32_t ticks) : ticks_(ticks) {}
  static PSTime fromNanoseconds(uint64_t ns) {
    return PSTime(static_cast<uint32_t>(ns / 10000000u));
  }
  uint32_t ticks() const { return ticks_; }
  double seconds() const { return ticks_ * 0.01; }
  friend PSTime operator+(PSTime a, PSTime b) { return PSTime(a.ticks_ + b.ticks_); }
  friend PSTime operator-(PSTime a, PSTime b) { return PSTime(a.ticks_ - b.ticks_); }
  friend bool operator==(PSTime a, PSTime b) { return a.ticks_ == b.ticks_; }

 private:
  uint32_t ticks_ = 0;
};

// Base of the two samplers. The owner destroys each as its concrete class.
class PSData {
 public:
  enum State : int32_t { PS_EMPTY = 0, PS_RUNNING = 1, PS_STOPPED = 2, PS_ERROR = 3 };

  virtual void start() = 0;
  virtual void stop() = 0;

  int32_t state = PS_EMPTY;

 protected:
  ~PSData() = default;
};

class HVUtilProcessStats {
 public:
  class PSTimeData final : public PSData {
   public:
    // sampler is borrowed.
    explicit PSTimeData(HVProcessSampler* sampler) : sampler_(sampler) {}
    void start() override;
    void stop() override;
    void print(FILE* file) const;

    PSTime wallStart, wallEnd, elapsed;
    PSTime systemStart, systemEnd, system;
    PSTime userStart, userEnd, user;
    PSTime other;
    bool otherNegative = false;

   private:
    HVProcessSampler* sampler_;  // borrowed
  };

  class PSMemoryData final : public PSData {
   public:
    // sampler is borrowed.
    explicit PSMemoryData(HVProcessSampler* sampler) : sampler_(sampler) {}
    void start() override;
    void stop() override;
    void print(FILE* file) const;

    HVProcessMemory counters;

   private:
    HVProcessSampler* sampler_;  // borrowed
  };

  // argv and name are borrowed; a null or empty name reads "_unnamed_".
  // sampler (borrowed) defaults to systemProcessSampler(). A failed
  // allocation throws HVUtilException with HV_STATUS_NO_MEMORY.
  HVUtilProcessStats(int32_t argc, char** argv, const char* name,
                     HVProcessSampler* sampler = nullptr);
  ~HVUtilProcessStats();
  HVUtilProcessStats(const HVUtilProcessStats&) = delete;
  HVUtilProcessStats& operator=(const HVUtilProcessStats&) = delete;

  void start();
  void stop();
  // Writes the report, from ":ps: begin" to ":ps: end".
  void print(FILE* file) const;

  const char* name() const { return name_; }
  const PSTimeData& timeData() const { return *timeData_; }
  const PSMemoryData& memoryData() const { return *memoryData_; }

 private:
  int32_t argc_;
  char** argv_;        // borrowed
  const char* name_;   // borrowed
  std::unique_ptr<PSTimeData> timeData_;
  std::unique_ptr<PSMemoryData> memoryData_;
};

}  // namespace Halvern
