// The fixture encoder beside opj_compress (the JPEG 2000 reference encoder of
// Debian's libopenjp2-tools) in one run, on one 4096 x 4096 8-bit RGB
// synthetic image: both lossless with the reversible 5/3 wavelet, 5 levels,
// 64 x 64 code blocks, one thread. Each benchmark reports its wall time and
// the file size ("bytes"); opj's default run also reports our file's size
// over its own ("size_ratio") and our file-to-file time over its own
// ("time_ratio"). Targets: time_ratio at most 1, size_ratio at most 1.1.
// The runs without colour transforms show the coders alone: the system's
// colour transform is not the one JPEG 2000 uses, and on some pictures it
// costs more than it gains.
//
// Our file-to-file run reads the same PPM file that opj_compress reads and
// writes an OX3 file, so both times cover the same work; the in-memory run
// shows the encoder alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/status.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

constexpr uint32_t kSide = 4096;
constexpr uint8_t kLevels = 5;

std::string scratch(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/hv_encoder_bench_" + name;
}

const HVPnmImage& benchImage() {
  static const HVPnmImage image = [] {
    HVSyntheticSpec spec;
    spec.width = kSide;
    spec.height = kSide;
    spec.bands = 3;
    spec.bits = 8;
    spec.pattern = HVSyntheticPattern::Mixed;
    spec.seed = 1;
    HVPnmImage made;
    if (makeSyntheticImage(spec, made) != HV_STATUS_SUCCESS) std::abort();
    if (writePnmFile(scratch("input.ppm"), made) != HV_STATUS_SUCCESS) std::abort();
    std::atexit([] { std::remove(scratch("input.ppm").c_str()); });
    return made;
  }();
  return image;
}

int64_t fileSize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

HVOX3EncodeOptions benchOptions() {
  HVOX3EncodeOptions options;
  options.levels = kLevels;
  options.codeBlockSize = 64;
  return options;
}

double ourSeconds = 0.0;
int64_t ourBytes = 0;

void BM_OX3EncodeInMemory(benchmark::State& state) {
  const HVPnmImage& image = benchImage();
  HVOX3EncodeOptions options = benchOptions();
  options.optimizable = state.range(0) != 0;
  options.colorTransform = static_cast<uint32_t>(state.range(1));
  std::vector<uint8_t> file;
  for (auto _ : state) {
    if (encodeOX3ToBytes(image, options, file) != HV_STATUS_SUCCESS) {
      state.SkipWithError("encoding failed");
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(file.size());
}

void BM_OX3EncodeFileToFile(benchmark::State& state) {
  benchImage();
  const std::string output = scratch("output.ox3");
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    HVPnmImage image;
    if (readPnmFile(scratch("input.ppm"), image) != HV_STATUS_SUCCESS ||
        encodeOX3File(image, benchOptions(), output) != HV_STATUS_SUCCESS) {
      state.SkipWithError("encoding failed");
      return;
    }
    ourSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  ourBytes = fileSize(output);
  state.counters["bytes"] = static_cast<double>(ourBytes);
  std::remove(output.c_str());
}

void BM_OpjCompress(benchmark::State& state) {
  benchImage();
  const std::string output = scratch("output.j2k");
  const std::string command = "opj_compress -i " + scratch("input.ppm") + " -o " + output +
                              " -n " + std::to_string(kLevels + 1) + " -b 64,64 -threads 1 -mct " +
                              std::to_string(state.range(0)) + " > /dev/null 2>&1";
  double seconds = 0.0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("opj_compress failed or is not installed");
      return;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  const int64_t bytes = fileSize(output);
  state.counters["bytes"] = static_cast<double>(bytes);
  if (state.range(0) == 0) return;  // the size and time targets are against the default
  if (ourBytes > 0 && bytes > 0) {
    state.counters["size_ratio"] = static_cast<double>(ourBytes) / static_cast<double>(bytes);
  }
  if (ourSeconds > 0.0 && seconds > 0.0) state.counters["time_ratio"] = ourSeconds / seconds;
  std::remove(output.c_str());
}

// Our default (the optimizer's settings, the colour transform for RGB), the
// same without keys, and without the colour transform.
BENCHMARK(BM_OX3EncodeInMemory)
    ->Args({1, kOX3EncodeAutoColorTransform})
    ->Args({0, kOX3EncodeAutoColorTransform})
    ->Args({1, 1})
    ->ArgNames({"optimizable", "colour_transform"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OX3EncodeFileToFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// opj's default (its colour transform for RGB), and without it.
BENCHMARK(BM_OpjCompress)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("mct")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace Halvern

BENCHMARK_MAIN();
