// Rate control over a synthetic image of about one million code blocks:
// records per second for single-pass and two-pass selection, with the peak
// resident set (getrusage ru_maxrss) after each.
//
// The packets come from a source that makes them on the fly (lengths and
// keys from a hash of the block, the bytes borrowed from one shared buffer),
// so the image itself takes no memory; what the peak shows is the
// controllers' own. The sink counts bytes and keeps nothing.
//
// Environment: HV_BENCH_SIDE sets the image side (default 8192, with 8 x 8
// code blocks about 1.05 million blocks); HV_BENCH_SHARE the budget as a
// share of the whole stream (default 0.25).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "optimizer/block_feeder.h"
#include "optimizer/rate_controllers.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_source.h"

namespace Halvern {
namespace {

uint32_t benchSide() {
  const char* s = std::getenv("HV_BENCH_SIDE");
  const long v = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
  return v >= 64 && v <= 65536 ? static_cast<uint32_t>(v) : 8192;
}

double benchShare() {
  const char* s = std::getenv("HV_BENCH_SHARE");
  const double v = s != nullptr ? std::strtod(s, nullptr) : 0.0;
  return v > 0.0 && v <= 1.0 ? v : 0.25;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

uint16_t keyOf(float d) {
  uint32_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

// Packets made from a hash of (subband, block): a coded range of passes with
// falling distortions, lengths 1 to 64.
class SyntheticSource final : public HVOX3PacketSource {
 public:
  explicit SyntheticSource(const HVOX3ImageDesc* desc)
      : HVOX3PacketSource(nullptr, desc), bytes_(4096, 0x5A) {}
  bool hasPacketsInRange(uint8_t, uint32_t, uint32_t) override { return true; }

 protected:
  HV_MUST_USE HVStatus fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) override {
    clearPackets(packets);
    uint64_t h = mix((uint64_t{subband} << 32) | block);
    if ((h & 15) == 0) return HV_STATUS_SUCCESS;  // a block without packets
    const uint32_t first = 8 + static_cast<uint32_t>((h >> 4) % 16);
    double d = std::ldexp(1.0, 30 - static_cast<int>(subband));
    for (uint32_t p = first; p < 32; ++p) {
      h = mix(h + p);
      d *= 0.25 + 0.25 * static_cast<double>(h & 255) / 256.0;
      HVOX3Packet& packet = packets[p];
      packet.length = 1 + static_cast<uint32_t>((h >> 8) % 64);
      packet.data = bytes_.data();
      packet.key = keyOf(static_cast<float>(d));
      packet.flags = HV_OX3_PACKET_LOADED | HV_OX3_PACKET_KEY_PRESENT;
    }
    return HV_STATUS_SUCCESS;
  }

 private:
  std::vector<uint8_t> bytes_;
};

class CountingSink final : public HVOX3PacketSink {
 public:
  HV_MUST_USE HVStatus start() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus writePacket(const HVOX3PacketSlot*, const HVOX3Packet& packet) override {
    flushRun();
    bytes += headerLength(packet.length) + 2 + packet.length;
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus addEmptyPacket() override { return addEmptyPackets(1); }
  HV_MUST_USE HVStatus addEmptyPackets(uint64_t n) override {
    pending += n;
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus finish() override {
    flushRun();
    return HV_STATUS_SUCCESS;
  }
  void flushRun() {
    if (pending != 0) bytes += headerLength(pending);
    pending = 0;
  }
  int64_t bytes = 0;
  uint64_t pending = 0;
};

struct BenchImage {
  BenchImage()
      : desc(1, benchSide(), benchSide(), 3, 1, HV_OX3_PACKETS_PER_BLOCK_BAND, 8,
             HV_OX3_DATATYPE_UINT16, 0, 65535, HV_OX3_COLOURSPACE_GREYSCALE, 0,
             HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, true, 1, 2),
        source(&desc) {
    CountingSink sink;
    HVKeepAllRateController keepAll(&desc, &desc, &sink);
    status = keepAll.createFeeder(1, 2, &source, nullptr)->run();
    if (status == HV_STATUS_SUCCESS) status = sink.finish();
    fullBytes = sink.bytes;
  }
  HVOX3ImageDesc desc;
  SyntheticSource source;
  int64_t fullBytes = 0;
  HVStatus status = HV_STATUS_SUCCESS;
};

BenchImage& image() {
  static BenchImage instance;
  return instance;
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

template <bool kTwoPass>
void BM_RateControl(benchmark::State& state) {
  BenchImage& im = image();
  if (im.status != HV_STATUS_SUCCESS) return state.SkipWithError("no full-rate baseline");
  const auto budget = static_cast<uint64_t>(benchShare() * static_cast<double>(im.fullBytes));
  int64_t written = 0;
  for (auto _ : state) {
    CountingSink sink;
    std::unique_ptr<HVRateController> controller;
    if (kTwoPass) {
      controller =
          std::make_unique<HVTwoPassRateController>(&im.desc, &im.desc, &sink, budget, -INFINITY);
    } else {
      controller = std::make_unique<HVSinglePassRateController>(
          &im.desc, &im.desc, &sink, &im.source, budget, -INFINITY, -1.0f);
    }
    if (controller->createFeeder(1, 2, &im.source, nullptr)->run() != HV_STATUS_SUCCESS) {
      state.SkipWithError("rate control failed");
      return;
    }
    if (sink.finish() != HV_STATUS_SUCCESS) return state.SkipWithError("sink failed");
    written = sink.bytes;
  }
  const double records = static_cast<double>(im.desc.totalBlocks) * im.desc.bandCount;
  state.SetItemsProcessed(static_cast<int64_t>(records) * state.iterations());
  state.counters["records/s"] =
      benchmark::Counter(records * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["blocks"] = im.desc.totalBlocks;
  state.counters["budget_MB"] = static_cast<double>(budget) / 1e6;
  state.counters["written_MB"] = static_cast<double>(written) / 1e6;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

// Two-pass first: its memory is fixed, so the peak after it is its own; the
// single-pass peak that follows adds its records.
BENCHMARK(BM_RateControl<true>)->Name("TwoPass")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RateControl<false>)->Name("SinglePass")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace Halvern

BENCHMARK_MAIN();
