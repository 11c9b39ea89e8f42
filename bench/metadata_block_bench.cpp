// Metadata block reading: blocks of 2, 8 and 32 MiB read into an empty
// database, beside a plain copy of the same bytes out of the same memory
// stream in the same run. Three shapes: distinct keys; every key twice (the
// second half replaces the first, record by record); and one record of many
// long texts. Reading must stay linear in the block's size: the time per
// byte of each shape should not grow with the size beyond what the caches
// explain (the key index of a few hundred thousand records outgrows them).
// At the end the reads are printed as ratios to the plain copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "image/metadata_block.h"
#include "support/mem_stream.h"
#include "support/stream.h"

namespace {

using namespace Halvern;

enum Shape : int { kDistinct = 0, kRepeated = 1, kTexts = 2 };
const char* const kShapeNames[] = {"distinct", "repeated", "texts"};

void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

void putHead(std::vector<uint8_t>& b, const std::string& key, uint32_t code, uint32_t count) {
  putU32(b, static_cast<uint32_t>(key.size()) + 16);
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(0);
  putU32(b, code);
  putU32(b, count);
  putU32(b, 1);
  putU32(b, count);
}

// A block without markers of about `bytes` bytes, of the given shape.
std::vector<uint8_t> makeBlock(Shape shape, size_t bytes) {
  std::vector<uint8_t> b = {0, 1, 0, 0};
  char key[64];
  if (shape == kTexts) {
    const std::string text(40, 'x');
    const uint32_t count = static_cast<uint32_t>(bytes / (text.size() + 1));
    putHead(b, "TEST::TEXTS", HV_METADATA_FILE_STRING, count);
    for (uint32_t i = 0; i < count; ++i) b.insert(b.end(), text.c_str(), text.c_str() + 41);
  } else {
    // A record of a 20-byte key and one uint32 is 41 bytes.
    const uint32_t records = static_cast<uint32_t>(bytes / 41);
    const uint32_t keys = shape == kRepeated ? records / 2 : records;
    for (uint32_t i = 0; i < records; ++i) {
      std::snprintf(key, sizeof(key), "TEST::RECORD%08u", i % keys);
      putHead(b, key, HV_METADATA_FILE_UINT32, 1);
      putU32(b, i);
    }
  }
  putHead(b, "IMAGE::EOM", HV_METADATA_FILE_UINT16, 1);
  b.push_back(0);
  b.push_back(1);
  putU32(b, 0xFFFFFFFFu);
  return b;
}

std::unique_ptr<HVDynamicMemStream> streamOver(const std::vector<uint8_t>& bytes) {
  auto stream = std::make_unique<HVDynamicMemStream>();
  if (stream->initialize(4096, 2.0f) != HV_STATUS_SUCCESS) return nullptr;
  if (stream->open() != HV_STATUS_SUCCESS) return nullptr;
  if (stream->write(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size()) {
    return nullptr;
  }
  return stream;
}

std::map<std::string, double>& timings() {
  static std::map<std::string, double> t;
  return t;
}

void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_PlainCopy(benchmark::State& state) {
  const std::vector<uint8_t> block = makeBlock(kDistinct, static_cast<size_t>(state.range(0)));
  auto stream = streamOver(block);
  if (stream == nullptr) return state.SkipWithError("no stream");
  std::vector<uint8_t> copy(block.size());
  for (auto _ : state) {
    (void)stream->seek(0, HV_SEEK_BEGIN);
    if (stream->read(copy.data(), static_cast<uint32_t>(copy.size())) != copy.size()) {
      return state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(copy.data());
  }
  setBytes(state, block.size());
}
BENCHMARK(BM_PlainCopy)
    ->Arg(2 << 20)
    ->Arg(8 << 20)
    ->Arg(32 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_ReadBlock(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::vector<uint8_t> block = makeBlock(shape, static_cast<size_t>(state.range(1)));
  auto stream = streamOver(block);
  if (stream == nullptr) return state.SkipWithError("no stream");
  for (auto _ : state) {
    (void)stream->seek(0, HV_SEEK_BEGIN);
    HVMetadataDatabase database;
    HVMetadataBinaryReader reader(&database, stream.get());
    if (reader.read() != HV_STATUS_SUCCESS) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(database.count());
  }
  state.SetLabel(kShapeNames[shape]);
  setBytes(state, block.size());
}
BENCHMARK(BM_ReadBlock)
    ->ArgsProduct({{kDistinct, kRepeated, kTexts}, {2 << 20, 8 << 20, 32 << 20}})
    ->Unit(benchmark::kMillisecond);

// Collects the real time per iteration of every run, to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      timings()[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const int size : {2 << 20, 8 << 20, 32 << 20}) {
    const auto copy = timings().find("BM_PlainCopy/" + std::to_string(size));
    if (copy == timings().end() || copy->second <= 0) continue;
    for (int shape = kDistinct; shape <= kTexts; ++shape) {
      const auto read = timings().find("BM_ReadBlock/" + std::to_string(shape) + "/" +
                                       std::to_string(size));
      if (read == timings().end()) continue;
      std::printf("%s %d MiB: %.3f ms, %.1fx the plain copy\n", kShapeNames[shape], size >> 20,
                  read->second, read->second / copy->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
