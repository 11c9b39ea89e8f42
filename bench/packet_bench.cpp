// Packet layer throughput, each figure reported beside a plain read of the
// same bytes (one memory stream read in 1 MiB pieces) measured in the same
// run: counter x_plain_read = seconds per iteration / seconds of the plain
// read.
//
//   BM_WriteBufferedStream        writing the layout-2 stream (several million
//                                 packets, header codes gathered in memory)
//   BM_IndexAndFetch/<image>/<model>/<o>  indexing the stream and fetching
//                                 every block, o = 0 in stream order, 1 in
//                                 shuffled order
//
// The target for index and fetch in stream order is 3 times the plain read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_cursor.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_store.h"
#include "ox3/packet_writer.h"
#include "support/mem_stream.h"
#include "support/stream.h"

namespace Halvern {
namespace {

using Clock = std::chrono::steady_clock;

// Image 0: 8192 x 8192, 5 levels, 3 bands, 32 x 32 blocks (about 8.4
// million slots), about 40% of the slots past plane 0 hold a packet of 0 to
// 80 bytes (3.2 million packets). Image 1: 4096 x 4096 with 64 x 64 blocks
// and packets of 0 to 400 bytes, closer to the passes of larger blocks.
struct BenchImage {
  std::unique_ptr<HVOX3ImageDesc> desc;
  std::vector<uint8_t> pool;     // packet bytes are taken from here
  std::vector<uint32_t> slots;   // per slot in stream order: length + 1, or 0
  std::vector<uint8_t> payload;  // the written stream
  uint64_t packets = 0;
};

HV_MUST_USE HVStatus writeImage(const BenchImage& image, HVStream* out) {
  std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(1, 2, out, nullptr, 1));
  if (writer == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HV_RETURN_IF_ERROR(writer->start());
  HVOX3Packet packet;
  packet.flags = HV_OX3_PACKET_LOADED;
  size_t offset = 0;
  for (uint32_t s : image.slots) {
    if (s == 0) {
      HV_RETURN_IF_ERROR(writer->addEmptyPacket());
      continue;
    }
    packet.length = s - 1;
    packet.data = const_cast<uint8_t*>(image.pool.data()) + offset;
    packet.key = static_cast<uint16_t>(offset);
    offset = (offset + 97) & ((size_t{1} << 19) - 1);
    HV_RETURN_IF_ERROR(writer->writePacket(nullptr, packet));
  }
  packet.data = nullptr;
  return writer->finish();
}

BenchImage makeImage(int which) {
    BenchImage img;
    const uint32_t side = which == 0 ? 8192 : 4096;
    const uint16_t block = which == 0 ? 32 : 64;
    const uint32_t maxLength = which == 0 ? 80 : 400;
    img.desc = std::make_unique<HVOX3ImageDesc>(1, side, side, 5, 3, uint8_t{32}, block,
                                                HV_OX3_DATATYPE_UINT8, 0, 255,
                                                HV_OX3_COLOURSPACE_RGB, 0,
                                                HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, true, 1, 2);
    std::mt19937 rng(2024);
    img.pool.resize(1 << 20);
    for (uint8_t& b : img.pool) b = static_cast<uint8_t>(rng());
    HVOX3PacketPosition position;
    position.init(*img.desc, 1);
    for (position.first(); !position.atEnd(); position.step()) {
      const bool packet = position.slot().pass != 0 && rng() % 10 < 4;
      img.slots.push_back(packet ? 1 + rng() % (maxLength + 1) : 0);
      img.packets += packet;
    }
    std::unique_ptr<HVStream> out(newMemoryStream());
    if (writeImage(img, out.get()) != HV_STATUS_SUCCESS) std::abort();  // nothing to measure
    const int64_t size = out->tell();
    img.payload.resize(static_cast<size_t>(size));
    (void)out->seek(0, HV_SEEK_BEGIN);  // memory
    out->read(img.payload.data(), static_cast<uint32_t>(size));
    return img;
}

const BenchImage& benchImage(int which = 0) {
  static BenchImage images[2] = {makeImage(0), makeImage(1)};
  return images[which];
}

std::unique_ptr<HVStream> streamOf(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<HVStream> s(newMemoryStream());
  s->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  (void)s->seek(0, HV_SEEK_BEGIN);  // memory
  return s;
}

double measurePlainRead(int which) {
    const BenchImage& image = benchImage(which);
    std::unique_ptr<HVStream> in = streamOf(image.payload);
    std::vector<uint8_t> buffer(1 << 20);
    double best = 1e9;
    for (int round = 0; round < 7; ++round) {
      (void)in->seek(0, HV_SEEK_BEGIN);  // memory
      const auto t0 = Clock::now();
      uint64_t total = 0;
      uint32_t got = 0;
      while ((got = in->read(buffer.data(), static_cast<uint32_t>(buffer.size()))) > 0) {
        total += got;
        benchmark::DoNotOptimize(buffer.data());
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      benchmark::DoNotOptimize(total);
      best = std::min(best, s);
    }
    return best;
}

// Seconds of one plain read of the payload (the best of several).
double plainReadSeconds(int which) {
  static const double seconds[2] = {[] { return measurePlainRead(0); }(),
                                    [] { return measurePlainRead(1); }()};
  return seconds[which];
}

void reportRatio(benchmark::State& state, double seconds, uint64_t iterations, int which) {
  const BenchImage& image = benchImage(which);
  const double perIteration = seconds / static_cast<double>(iterations);
  state.counters["x_plain_read"] = perIteration / plainReadSeconds(which);
  state.counters["plain_read_ms"] = plainReadSeconds(which) * 1e3;
  state.counters["packets"] = static_cast<double>(image.packets);
  state.counters["MB"] = static_cast<double>(image.payload.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(iterations * image.payload.size()));
}

void BM_PlainRead(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const BenchImage& image = benchImage(which);
  std::unique_ptr<HVStream> in = streamOf(image.payload);
  std::vector<uint8_t> buffer(1 << 20);
  double seconds = 0;
  uint64_t iterations = 0;
  for (auto _ : state) {
    (void)in->seek(0, HV_SEEK_BEGIN);  // memory
    const auto t0 = Clock::now();
    while (in->read(buffer.data(), static_cast<uint32_t>(buffer.size())) > 0) {
      benchmark::DoNotOptimize(buffer.data());
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++iterations;
  }
  reportRatio(state, seconds, iterations, which);
}
BENCHMARK(BM_PlainRead)->Arg(0)->Arg(1)->ArgName("image")->Unit(benchmark::kMillisecond);

void BM_WriteBufferedStream(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const BenchImage& image = benchImage(which);
  double seconds = 0;
  uint64_t iterations = 0;
  // One output with room for the stream, written over in every iteration, so
  // that neither its growth nor the first touch of its pages is measured.
  auto out = std::make_unique<HVDynamicMemStream>();
  if (out->initialize(static_cast<uint32_t>(image.payload.size() + 4096), 1.6f) !=
          HV_STATUS_SUCCESS ||
      out->open() != HV_STATUS_SUCCESS || writeImage(image, out.get()) != HV_STATUS_SUCCESS) {
    return state.SkipWithError("no output stream");
  }
  for (auto _ : state) {
    (void)out->seek(0, HV_SEEK_BEGIN);  // memory
    const auto t0 = Clock::now();
    if (writeImage(image, out.get()) != HV_STATUS_SUCCESS) state.SkipWithError("write failed");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++iterations;
  }
  reportRatio(state, seconds, iterations, which);
}
BENCHMARK(BM_WriteBufferedStream)->Arg(0)->Arg(1)->ArgName("image")->Unit(benchmark::kMillisecond);

void BM_IndexAndFetch(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const BenchImage& image = benchImage(which);
  const uint32_t model = static_cast<uint32_t>(state.range(1));
  const bool shuffled = state.range(2) != 0;
  std::unique_ptr<HVStream> in = streamOf(image.payload);
  HVOX3PacketStreamInfo info;
  info.packetOrder = 1;
  info.packetLayout = 2;
  info.dataPosition = 10;
  info.dataEnd = static_cast<int64_t>(image.payload.size());
  std::vector<std::pair<uint8_t, uint32_t>> blocks;
  {
    std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(1));
    cursor->init(*image.desc);
    for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
      blocks.emplace_back(cursor->slot().subband, cursor->slot().block);
    }
    if (shuffled) std::shuffle(blocks.begin(), blocks.end(), std::mt19937(5));
  }
  double seconds = 0;
  uint64_t iterations = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::unique_ptr<HVOX3PacketReader> reader(
        newPacketReader(image.desc.get(), info, in.get(), true, true));
    HVOX3PacketStore store(image.desc.get(), model);
    if (store.fill(*reader) != HV_STATUS_SUCCESS) state.SkipWithError("fill failed");
    std::vector<HVOX3Packet> packets(store.slotsPerBlock());
    for (const auto& [s, b] : blocks) {
      bool found = false;
      if (store.fetch(HVOX3PacketSlot{b, 0xFFFF, s, 255}, *reader, found, packets.data()) !=
          HV_STATUS_SUCCESS) {
        state.SkipWithError("fetch failed");
        break;
      }
      for (const HVOX3Packet& p : packets) sum += p.length;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++iterations;
  }
  benchmark::DoNotOptimize(sum);
  reportRatio(state, seconds, iterations, which);
}
BENCHMARK(BM_IndexAndFetch)
    ->ArgsProduct({{0, 1}, {1, 2, 3}, {0, 1}})
    ->ArgNames({"image", "model", "shuffled"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Halvern

BENCHMARK_MAIN();
