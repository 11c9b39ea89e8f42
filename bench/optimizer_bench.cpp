// The optimizer tool (build/tool/ovrinoptimize) run as a process on a large
// file of the test-support encoder, beside `cp` of the same file to a fresh
// name and `cat file > /dev/null`, in one run: no target, -cr 10, -cr 10
// -twopass, -nlr 1, a quarter crop off the block grid, a region with a
// target, and -bs 32; each with its time and the peak resident set of its
// process (ru_maxrss from wait4). Each job runs several times; every job is
// printed with its fastest and its median time as ratios to cp (the target
// is judged on the median), its largest peak, and the single-pass memory per
// keyed pass beyond what two-pass holds.
//
// Environment:
//   HV_OPTIMIZER_BENCH_FILE  the input (default /tmp/optimizer_bench_input.ox3);
//                            when it does not exist it is made first (below)
//   HV_OPTIMIZER_BENCH_JOBS  a comma-separated list of job names to run (all by
//                            default; cp and cat always run)
//   HV_OPTIMIZER_BENCH_RUNS  runs of each job (default 3)
// The input made here: a 26880 x 6656 16-bit RGB image (the mixed synthetic
// pattern, 7 x 3 tiles of 3840 x 2160 and a strip, plus 16-bit noise, modulo
// 65536: the largest PPM the encoder reads), written beside the input and
// encoded by build/tools/ox3encode with its defaults; about 1.1 GiB. The PPM
// is removed afterwards.
// Run by hand: build/bench/optimizer_bench (not part of ctest).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/tile_optimizer.h"
#include "ox3/container.h"
#include "ox3/image_info.h"
#include "ox3/packet_source.h"
#include "support/file_spec.h"
#include "support/file_stream.h"
#include "support/status.h"
#include "support/stream.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

std::string inputPath() {
  const char* p = std::getenv("HV_OPTIMIZER_BENCH_FILE");
  return p != nullptr && *p != '\0' ? p : "/tmp/optimizer_bench_input.ox3";
}
std::string outputPath() { return inputPath() + ".out.ox3"; }

// The build's programs, found beside this one (build/bench/..).
std::string buildProgram(const char* relative) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../" + relative;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct ChildResult {
  bool ok = false;
  double seconds = 0.0;
  double peakMiB = 0.0;
};

// Runs argv as a child process (standard output to `stdoutPath` when given)
// and waits for it; its time is wall time from fork to exit.
ChildResult run(const std::vector<std::string>& argv, const char* stdoutPath = nullptr) {
  ChildResult r;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (stdoutPath != nullptr && std::freopen(stdoutPath, "w", stdout) == nullptr) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

constexpr uint32_t kTileWidth = 3840;
constexpr uint32_t kTileHeight = 2160;
constexpr uint32_t kTilesAcross = 7;
constexpr uint32_t kInputHeight = 6656;

bool writeInputImage(const std::string& ppm) {
  HVSyntheticSpec spec;
  spec.width = kTileWidth;
  spec.height = kTileHeight;
  spec.bands = 3;
  spec.bits = 16;
  spec.pattern = HVSyntheticPattern::Mixed;
  HVPnmImage tile;
  if (makeSyntheticImage(spec, tile) != HV_STATUS_SUCCESS) return false;
  std::FILE* f = std::fopen(ppm.c_str(), "wb");
  if (f == nullptr) return false;
  const uint32_t width = kTileWidth * kTilesAcross;
  std::fprintf(f, "P6\n%u %u\n65535\n", width, kInputHeight);
  std::vector<uint8_t> row(size_t{width} * 3 * 2);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (uint32_t y = 0; y < kInputHeight && ok; ++y) {
    size_t at = 0;
    for (uint32_t x = 0; x < width; ++x) {
      for (uint16_t b = 0; b < 3; ++b) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t noise = static_cast<uint32_t>(state >> 48);  // 16 bits
        const uint32_t v =
            (tile.sample(x % kTileWidth, y % kTileHeight, b) + noise) & 0xFFFFu;
        row[at++] = static_cast<uint8_t>(v >> 8);
        row[at++] = static_cast<uint8_t>(v);
      }
    }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return std::fclose(f) == 0 && ok;
}

bool ensureInput() {
  const std::string path = inputPath();
  if (fileSize(path) > 0) return true;
  const std::string ppm = path + ".ppm";
  std::fprintf(stderr, "making %s (%u x %u 16-bit RGB)...\n", path.c_str(),
               kTileWidth * kTilesAcross, kInputHeight);
  if (!writeInputImage(ppm)) {
    std::remove(ppm.c_str());
    return false;
  }
  const ChildResult made = run({buildProgram("tools/ox3encode"), ppm, path});
  std::remove(ppm.c_str());
  return made.ok && fileSize(path) > 0;
}

struct Geometry {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t keyedPasses = 0;
};

// The first image's size and the keyed passes of all images, read through
// the library's own packet source.
bool readGeometry(Geometry& g) {
  const HVFileSpec in(inputPath().c_str());
  std::unique_ptr<HVStream> input(openFile64StreamRead(in));
  if (!input) return false;
  HVOX3FileContainer container(input.get(), true);
  if (container.initialize() != HV_STATUS_SUCCESS) return false;
  bool first = true;
  for (const HVOX3ImageEntry& entry : container.imageList()) {
    HVOX3TileOptimizer t(&container, entry.imageId, nullptr, nullptr);
    if (t.init() != HV_STATUS_SUCCESS || t.inputDesc() == nullptr) return false;
    const HVOX3ImageDesc& desc = *t.inputDesc();
    if (first) {
      g.width = desc.width;
      g.height = desc.height;
      first = false;
    }
    std::unique_ptr<HVOX3ReaderPacketSource> source;
    if (t.decoderState()->createBlockSource(source) != HV_STATUS_SUCCESS || !source) return false;
    if (source->begin() != HV_STATUS_SUCCESS) return false;
    std::vector<HVOX3Packet> packets(source->slotsPerBlock());
    for (uint32_t c = 0; c < desc.subbandCount; ++c) {
      for (uint32_t b = 0; b < desc.blockCount(c); ++b) {
        if (source->getPackets(static_cast<uint8_t>(c), b, packets.data()) != HV_STATUS_SUCCESS) {
          return false;
        }
        for (HVOX3Packet& p : packets) {
          if (p.hasKey()) ++g.keyedPasses;
          p.clear();
        }
      }
    }
    if (source->end() != HV_STATUS_SUCCESS) return false;
  }
  return !first;
}

struct Job {
  std::string name;
  std::vector<std::string> options;
  double targetRatio;  // <= 0: none
};

int runsPerJob() {
  const char* runs = std::getenv("HV_OPTIMIZER_BENCH_RUNS");
  const int n = runs != nullptr ? std::atoi(runs) : 0;
  return n > 0 ? n : 3;
}

bool wanted(const std::string& name) {
  const char* list = std::getenv("HV_OPTIMIZER_BENCH_JOBS");
  if (list == nullptr || *list == '\0') return true;
  const std::string l = std::string(",") + list + ",";
  return l.find("," + name + ",") != std::string::npos;
}

}  // namespace
}  // namespace Halvern

int main() {
  using namespace Halvern;
  if (!ensureInput()) {
    std::fprintf(stderr, "no input file %s\n", inputPath().c_str());
    return 1;
  }
  Geometry g;
  if (!readGeometry(g)) {
    std::fprintf(stderr, "cannot read %s\n", inputPath().c_str());
    return 1;
  }
  const std::string input = inputPath();
  const std::string output = outputPath();
  const int64_t size = fileSize(input);
  std::printf("input %s: %.1f MiB, %u x %u, %llu keyed passes\n", input.c_str(),
              static_cast<double>(size) / (1 << 20), g.width, g.height,
              static_cast<unsigned long long>(g.keyedPasses));

  // A quarter of the image, its corners off the 64-sample block grid.
  const uint32_t qx = g.width / 4 + 13;
  const uint32_t qy = g.height / 4 + 7;
  const std::string crop[] = {std::to_string(qx), std::to_string(qy),
                              std::to_string(qx + g.width / 2 - 1),
                              std::to_string(qy + g.height / 2 - 1)};
  const std::string region[] = {std::to_string(g.width / 3 + 5), std::to_string(g.height / 3 + 3),
                                std::to_string(g.width / 4), std::to_string(g.height / 4)};
  const std::vector<Job> jobs = {
      {"no-target", {}, 1.5},
      {"cr10", {"-cr", "10"}, 2.0},
      {"cr10-twopass", {"-cr", "10", "-twopass"}, 2.0},
      {"nlr1", {"-nlr", "1"}, 2.0},
      {"quarter-crop", {"-crop", crop[0], crop[1], crop[2], crop[3]}, 0.0},
      {"region-cr10",
       {"-r", region[0], region[1], region[2], region[3], "-rweight", "2", "-cr", "10"},
       0.0},
      {"bs32", {"-bs", "32"}, 0.0},
  };

  // The baselines: the best of three runs each (the first may still read
  // from the disk or wait for earlier writes).
  ChildResult cp;
  ChildResult cat;
  for (int i = 0; i < 3; ++i) {
    std::remove(output.c_str());
    const ChildResult c = run({"cp", input, output});
    std::remove(output.c_str());
    if (!c.ok) break;
    if (!cp.ok || c.seconds < cp.seconds) cp = c;
    const ChildResult r = run({"cat", input}, "/dev/null");
    if (!r.ok) break;
    if (!cat.ok || r.seconds < cat.seconds) cat = r;
  }
  if (!cp.ok || !cat.ok) {
    std::fprintf(stderr, "cp or cat failed\n");
    return 1;
  }
  std::printf("  %-14s %9.3f s  peak RSS %7.1f MiB\n", "cp", cp.seconds, cp.peakMiB);
  std::printf("  %-14s %9.3f s  peak RSS %7.1f MiB  %5.2f x cp\n", "cat > /dev/null",
              cat.seconds, cat.peakMiB, cat.seconds / cp.seconds);

  const std::string tool = buildProgram("tool/ovrinoptimize");
  double singlePeak = -1.0;
  double twoPassPeak = -1.0;
  bool allMet = true;
  for (const Job& job : jobs) {
    if (!wanted(job.name)) continue;
    std::vector<std::string> argv = {tool, "-i", input, "-o", output, "-quiet"};
    argv.insert(argv.end(), job.options.begin(), job.options.end());
    std::vector<double> times;
    ChildResult r;
    int64_t outSize = -1;
    for (int i = 0; i < runsPerJob(); ++i) {
      std::remove(output.c_str());
      const ChildResult one = run(argv, "/dev/null");
      outSize = fileSize(output);
      std::remove(output.c_str());
      r.ok = one.ok;
      if (!one.ok) break;
      times.push_back(one.seconds);
      r.peakMiB = std::max(r.peakMiB, one.peakMiB);
    }
    if (!r.ok) {
      std::printf("  %-14s FAILED\n", job.name.c_str());
      allMet = false;
      continue;
    }
    std::sort(times.begin(), times.end());
    r.seconds = times[times.size() / 2];
    const double fastest = times.front() / cp.seconds;
    const double ratio = r.seconds / cp.seconds;
    const bool rssMet = r.peakMiB < 256.0;
    const bool timeMet = job.targetRatio <= 0.0 || ratio <= job.targetRatio;
    allMet = allMet && rssMet && timeMet;
    char target[64] = "";
    if (job.targetRatio > 0.0) {
      std::snprintf(target, sizeof target, "(target <= %.1f: %s)", job.targetRatio,
                    timeMet ? "met" : "MISSED");
    }
    std::printf(
        "  %-14s %9.3f s  min %6.2f median %6.2f x cp %-22s peak RSS %7.1f MiB (< 256: %s)  "
        "out %.1f MiB\n",
        job.name.c_str(), r.seconds, fastest, ratio, target, r.peakMiB, rssMet ? "met" : "MISSED",
        static_cast<double>(outSize) / (1 << 20));
    if (job.name == "cr10") singlePeak = r.peakMiB;
    if (job.name == "cr10-twopass") twoPassPeak = r.peakMiB;
  }
  if (singlePeak >= 0.0 && twoPassPeak >= 0.0 && g.keyedPasses > 0) {
    const double extra = (singlePeak - twoPassPeak) * (1 << 20);
    const double perPass = extra / static_cast<double>(g.keyedPasses);
    std::printf("single-pass beyond two-pass: %.1f MiB, %.2f bytes per keyed pass (target <= 8: %s)\n",
                extra / (1 << 20), perPass, perPass <= 8.0 ? "met" : "MISSED");
    allMet = allMet && perPass <= 8.0;
  }
  std::printf("%s\n", allMet ? "all targets met" : "some targets missed");
  return 0;
}
