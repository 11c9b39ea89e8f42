// The per-image optimizer on a large file of the fixture encoder, beside `cp`
// of the same file: optimizing it to a tenth of its size (single-pass and
// two-pass), with no target, and with the partial memory model and a
// temporary header file; each with the peak resident set of the process
// that did it.
//
// Every case runs in a child process of its own (fork, then wait4), so that
// its peak resident set (ru_maxrss of the child) and its time are its own;
// the time is the child's wall time, start to exit. At the end the ratios to
// the copy are printed.
//
// Environment: HV_OPTIMIZER_BENCH_FILE names the input (default
// optimizer_bench_input.ox3 in the working directory); when it does not
// exist it is made first: a 12000 x 12000 16-bit noise image, about 298 MB.
// HV_OPTIMIZER_BENCH_SIDE changes the side of a file to be made.
// Run by hand: ./optimizer_bench (not part of ctest).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "optimizer/tile_optimizer.h"
#include "ox3/container.h"
#include "support/file_spec.h"
#include "support/file_stream.h"
#include "support/status.h"
#include "support/stream.h"
#include "tools/ox3_encoder.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

std::string inputPath() {
  const char* p = std::getenv("HV_OPTIMIZER_BENCH_FILE");
  return p != nullptr && *p != '\0' ? p : "optimizer_bench_input.ox3";
}

std::string outputPath() { return inputPath() + ".out"; }
std::string tempPath() { return inputPath() + ".tmp"; }

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct ChildResult {
  bool ok = false;
  double seconds = 0.0;
  double peakMiB = 0.0;
};

// Runs `work` in a child process; its exit code 0 is success.
template <typename F>
ChildResult inChild(F&& work) {
  ChildResult r;
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) _exit(work());
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool ensureInput() {
  const std::string path = inputPath();
  if (fileSize(path) > 0) return true;
  uint32_t side = 12000;
  if (const char* s = std::getenv("HV_OPTIMIZER_BENCH_SIDE")) {
    const long v = std::strtol(s, nullptr, 10);
    if (v >= 64 && v <= 16384) side = static_cast<uint32_t>(v);
  }
  std::fprintf(stderr, "making %s (%u x %u 16-bit noise)...\n", path.c_str(), side, side);
  const ChildResult made = inChild([&]() {
    HVSyntheticSpec spec;
    spec.width = side;
    spec.height = side;
    spec.bands = 1;
    spec.bits = 16;
    spec.pattern = HVSyntheticPattern::Noise;
    HVPnmImage image;
    if (makeSyntheticImage(spec, image) != HV_STATUS_SUCCESS) return 1;
    return encodeOX3File(image, HVOX3EncodeOptions(), path) == HV_STATUS_SUCCESS ? 0 : 1;
  });
  return made.ok && fileSize(path) > 0;
}

struct Settings {
  int64_t target = 0;
  bool twoPass = false;
  bool temp = false;
};

// The optimizer over the input into the output file; 0 on success.
int optimizeFile(const Settings& settings) {
  const HVFileSpec in(inputPath().c_str());
  const HVFileSpec out(outputPath().c_str());
  std::unique_ptr<HVStream> input(openFile64StreamRead(in));
  std::unique_ptr<HVStream> output(openFile64StreamWrite(out));
  if (!input || !output) return 2;
  std::unique_ptr<HVFile64Stream> temp;
  if (settings.temp) {
    temp = std::make_unique<HVFile64Stream>();
    if (temp->initialize(tempPath().c_str(), "w+b") != HV_STATUS_SUCCESS ||
        temp->open() != HV_STATUS_SUCCESS) {
      return 3;
    }
  }
  HVOX3FileContainer container(input.get(), true);
  if (container.initialize() != HV_STATUS_SUCCESS) return 4;
  bool first = true;
  for (const HVOX3ImageEntry& entry : container.imageList()) {
    HVOX3TileOptimizer t(&container, entry.imageId, nullptr, nullptr);
    if (t.init() != HV_STATUS_SUCCESS) return 5;
    if (temp && !t.setTempStream(temp.get())) return 6;
    if (!t.setOptimizable(true) || !t.setOptimizerType(settings.twoPass ? 2 : 1) ||
        !t.setWeight(2.0f) || !t.setKWeight(2.0f) || !t.setFrequencyBalance(2.0f) ||
        !t.setSharpness(0.0f) || !t.setTargetSize(settings.target)) {
      return 7;
    }
    const HVStatus status = t.write(*output, first);
    if (status != HV_STATUS_SUCCESS) {
      std::fprintf(stderr, "optimizer failed: %u\n", status);
      return 8;
    }
    first = false;
  }
  if (output->close() != HV_STATUS_SUCCESS) return 9;
  return 0;
}

std::map<std::string, ChildResult>& results() {
  static std::map<std::string, ChildResult> r;
  return r;
}

void report(benchmark::State& state, const std::string& name, const ChildResult& r) {
  if (!r.ok) {
    state.SkipWithError((name + " failed").c_str());
    return;
  }
  state.SetIterationTime(r.seconds);
  ChildResult& best = results()[name];
  if (!best.ok || r.seconds < best.seconds) best = r;
  state.counters["peak_rss_MiB"] = r.peakMiB;
}

void finish(benchmark::State& state, bool wrote) {
  const int64_t size = fileSize(inputPath());
  state.SetBytesProcessed(size * static_cast<int64_t>(state.iterations()));
  state.counters["input_MB"] = static_cast<double>(size) / 1e6;
  if (wrote) state.counters["output_MB"] = static_cast<double>(fileSize(outputPath())) / 1e6;
}

void BM_Copy(benchmark::State& state) {
  if (!ensureInput()) {
    state.SkipWithError("no input file");
    return;
  }
  for (auto _ : state) {
    report(state, "cp", inChild([]() {
             execlp("cp", "cp", inputPath().c_str(), outputPath().c_str(),
                    static_cast<char*>(nullptr));
             return 127;
           }));
  }
  finish(state, true);
}

void runOptimizer(benchmark::State& state, const std::string& name, Settings settings,
                  const char* memoryModel) {
  if (!ensureInput()) {
    state.SkipWithError("no input file");
    return;
  }
  for (auto _ : state) {
    report(state, name, inChild([&]() {
             if (memoryModel != nullptr) setenv("HV_OX3_MEMORY_MODEL", memoryModel, 1);
             return optimizeFile(settings);
           }));
  }
  finish(state, true);
}

int64_t tenth() { return fileSize(inputPath()) / 10; }

void BM_NoTarget(benchmark::State& state) { runOptimizer(state, "no target", Settings{}, nullptr); }
void BM_SinglePass(benchmark::State& state) {
  runOptimizer(state, "single-pass", Settings{tenth(), false, false}, nullptr);
}
void BM_TwoPass(benchmark::State& state) {
  runOptimizer(state, "two-pass", Settings{tenth(), true, false}, nullptr);
}
void BM_SinglePassPartial(benchmark::State& state) {
  runOptimizer(state, "single-pass partial", Settings{tenth(), false, true}, "partial");
}
void BM_NoTargetPartial(benchmark::State& state) {
  runOptimizer(state, "no target partial", Settings{0, false, true}, "partial");
}

BENCHMARK(BM_Copy)->Name("Copy")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoTarget)->Name("NoTarget")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SinglePass)->Name("SinglePassTenth")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TwoPass)->Name("TwoPassTenth")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SinglePassPartial)->Name("SinglePassTenthPartialTemp")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NoTargetPartial)->Name("NoTargetPartialTemp")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace Halvern

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using Halvern::results;
  const auto copy = results().find("cp");
  if (copy == results().end() || !copy->second.ok) return 0;
  std::printf("\nbest times against cp (%.3f s):\n", copy->second.seconds);
  for (const auto& [name, r] : results()) {
    if (!r.ok) continue;
    std::printf("  %-22s %8.3f s  %6.2f x cp  peak RSS %7.1f MiB\n", name.c_str(), r.seconds,
                r.seconds / copy->second.seconds, r.peakMiB);
  }
  std::remove(Halvern::outputPath().c_str());
  std::remove(Halvern::tempPath().c_str());
  return 0;
}
