// Stream read costs: a 256 MiB file read through HVFile64Stream in reads of
// 1 B, 64 B, 4 KiB and 64 KiB, beside a plain read(2) loop of 64 KiB over the
// same file in the same run; memory-stream reads and writes of small codes.
// The file reads run twice: through the stream's own (final) class, where the
// buffered fast path is inlined, and through the HVStream interface, a virtual
// call per read. At the end the file-stream times are printed as ratios to the
// plain loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/file_spec.h"
#include "support/file_stream.h"
#include "support/mem_stream.h"
#include "support/stream.h"

namespace {

using namespace Halvern;

constexpr size_t kFileSize = size_t{256} << 20;

std::string& benchFile() {
  static std::string path;
  return path;
}

bool makeBenchFile() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/hv_stream_bench_XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(1 << 20);
  uint32_t x = 1;
  for (size_t done = 0; done < kFileSize; done += chunk.size()) {
    for (auto& b : chunk) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      close(fd);
      return false;
    }
  }
  close(fd);
  benchFile() = name.data();
  return true;
}

void BM_PlainRead64K(benchmark::State& state) {
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    const int fd = open(benchFile().c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    uint64_t sum = 0;
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      sum += buf[0];
    }
    close(fd);
    if (total != kFileSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_PlainRead64K)->Unit(benchmark::kMillisecond);

// Reads through the stream's own class (the inline fast path) when Direct is
// HVFile64Stream, through the HVStream interface (a virtual call per read)
// when it is HVStream.
template <typename Direct>
void readFile(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  // A local buffer, as the byte readers read codes into locals.
  uint8_t buf[65536];
  HVFileSpec spec(benchFile().c_str());
  for (auto _ : state) {
    auto stream = std::make_unique<HVFile64Stream>();
    if (stream->initialize(spec, "rb") != HV_STATUS_SUCCESS ||
        stream->open() != HV_STATUS_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    Direct& in = *stream;
    size_t total = 0;
    uint64_t sum = 0;
    for (;;) {
      const uint32_t n = in.read(buf, size);
      total += n;
      sum += buf[0];
      if (n < size) break;
    }
    if (total != kFileSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_File64Read(benchmark::State& state) { readFile<HVFile64Stream>(state); }
BENCHMARK(BM_File64Read)->Arg(1)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_File64ReadVirtual(benchmark::State& state) { readFile<HVStream>(state); }
BENCHMARK(BM_File64ReadVirtual)
    ->Arg(1)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

// Reference for the 1-byte reads: the least that any reader with its
// position in memory can cost, one byte per step from a 128 KiB block with
// the position stored back after each byte (no file, no call).
struct BytePosition {
  const uint8_t* next;
  const uint8_t* end;
};

__attribute__((noinline)) uint64_t byteSteps(BytePosition* at, const uint8_t* block,
                                             size_t total, uint8_t* out) {
  uint64_t sum = 0;
  for (size_t i = 0; i < total; ++i) {
    const uint8_t* p = at->next;
    if (p == at->end) p = block;
    *out = *p;
    at->next = p + 1;
    sum += *out;
  }
  return sum;
}

void BM_ByteStepFloor(benchmark::State& state) {
  std::vector<uint8_t> block(128 * 1024, 3);
  uint8_t out = 0;
  for (auto _ : state) {
    BytePosition at{block.data(), block.data() + block.size()};
    benchmark::DoNotOptimize(byteSteps(&at, block.data(), kFileSize, &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ByteStepFloor)->Unit(benchmark::kMillisecond);

// Small codes, as packet headers are written and read back.
void BM_MemStreamSmallCodes(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kCount = 1 << 20;
  std::vector<uint8_t> buf(size, 0x5A);
  for (auto _ : state) {
    std::unique_ptr<HVStream> stream(newMemoryStream());
    HVStream& s = *stream;
    for (uint32_t i = 0; i < kCount; ++i) s.write(buf.data(), size);
    (void)s.seek(0, HV_SEEK_BEGIN);  // memory
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
      s.read(buf.data(), size);
      sum += buf[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCount * size * 2));
}
BENCHMARK(BM_MemStreamSmallCodes)->Arg(1)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per benchmark so that ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!makeBenchFile()) {
    std::fprintf(stderr, "cannot write the benchmark file\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  unlink(benchFile().c_str());
  const auto plain = reporter.times.find("BM_PlainRead64K");
  if (plain == reporter.times.end() || plain->second <= 0) return 0;
  std::printf("\nHVFile64Stream reads against the plain 64 KiB read(2) loop:\n");
  const struct { const char* name; double target; } rows[] = {
      {"BM_File64Read/1", 10.0}, {"BM_File64Read/64", 0},
      {"BM_File64Read/4096", 1.2}, {"BM_File64Read/65536", 1.2},
      {"BM_File64ReadVirtual/1", 0}, {"BM_File64ReadVirtual/64", 0},
      {"BM_File64ReadVirtual/4096", 0}, {"BM_File64ReadVirtual/65536", 0},
      {"BM_ByteStepFloor", 0}};
  for (const auto& row : rows) {
    const auto it = reporter.times.find(row.name);
    if (it == reporter.times.end()) continue;
    const double ratio = it->second / plain->second;
    if (row.target > 0) {
      std::printf("  %-28s %6.2f x  (target %.1f x: %s)\n", row.name, ratio, row.target,
                  ratio <= row.target ? "met" : "MISSED");
    } else {
      std::printf("  %-28s %6.2f x\n", row.name, ratio);
    }
  }
  benchmark::Shutdown();
  return 0;
}
