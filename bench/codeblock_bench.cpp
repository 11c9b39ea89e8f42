// Code-block decoding and encoding of whole images, in samples per second,
// beside a whole lossless decode of the same image by opj_decompress (one
// thread) as the timing peer.
//
// The image (synthetic: gradients, edges, texture and noise; 8-bit and
// 16-bit; or, for 8 bits, a photograph given as a PGM or PPM file) is
// analysed by the reversible 5/3 into 5 levels, cut into 64 x 64 code blocks
// and encoded once; the decode benchmark decodes every block of every
// subband and band into the subband planes, as the image reader does. The
// peer decodes a lossless 5/3 file of the same image made by opj_compress
// with its defaults (5 levels, 64 x 64 code blocks) to a PGM or PPM file.
// Samples are counted over all bands.
//
// Environment: HV_BENCH_SIDE sets the synthetic image's side (default
// 1024); HV_BENCH_IMAGE names an 8-bit PGM or PPM photograph that replaces
// the 8-bit synthetic image (its bands coded without a colour transform);
// HV_BENCH_TMP the directory for the peer's files (default /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "tools/forward_wavelet.h"
#include "tools/pnm.h"

namespace Halvern {
namespace {

constexpr uint8_t kLevels = 5;
constexpr uint16_t kBlockSize = 64;

uint32_t benchSide() {
  const char* s = std::getenv("HV_BENCH_SIDE");
  const long v = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
  return v >= 64 && v <= 16384 ? static_cast<uint32_t>(v) : 1024;
}

std::string tempDir() {
  const char* s = std::getenv("HV_BENCH_TMP");
  return s != nullptr && *s != '\0' ? s : "/tmp";
}

// A deterministic test picture of `bits` bits per sample.
std::vector<int32_t> makePicture(uint32_t side, uint32_t bits) {
  std::vector<int32_t> px(size_t{side} * side);
  std::mt19937 rng(bits);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double top = std::ldexp(1.0, static_cast<int>(bits)) - 1;
  const double noiseLevel = bits == 8 ? 2.0 : 24.0;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const double u = double(x) / side, v = double(y) / side;
      double f = 0.35 + 0.25 * u + 0.15 * v;                            // gradient
      f += 0.08 * std::sin(40 * u + 7 * std::sin(9 * v)) * std::cos(31 * v);  // texture
      if ((x / 97 + y / 61) % 3 == 0) f += 0.12;                         // edges
      if (std::hypot(u - 0.6, v - 0.4) < 0.2) f -= 0.2;
      double s = f * top + noise(rng) * noiseLevel;
      s = std::min(std::max(s, 0.0), top);
      px[size_t{y} * side + x] = static_cast<int32_t>(std::lround(s));
    }
  }
  return px;
}

bool writePgm(const std::string& path, const std::vector<int32_t>& px, uint32_t side,
              uint32_t bits) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P5\n%u %u\n%u\n", side, side, bits == 8 ? 255u : 65535u);
  std::vector<uint8_t> bytes;
  for (int32_t v : px) {
    if (bits != 8) bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v));
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// One image cut into encoded code blocks.
struct CodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bands = 1;
  uint32_t bits = 0;
  std::unique_ptr<HVOX3ImageDesc> desc;
  HVSubbandPlanes coefficients;
  // Per subband, per block: 32 packets.
  std::vector<std::vector<std::vector<HVOX3Packet>>> packets;
  uint64_t codedBytes = 0;
  std::string peerFile;  // the opj_compress output, empty when none
  bool ok = false;
};

// reuse: one encoder pointed at every block in turn, else one per block.
HV_MUST_USE HVStatus encodeAllBlocks(CodedImage& img, bool reuse) {
  const HVOX3ImageDesc& desc = *img.desc;
  HVDistortionTables tables(7);
  HVOX3CodeBlockEncoder reused;
  img.packets.clear();
  img.packets.resize(desc.subbandCount);
  img.codedBytes = 0;
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    const uint32_t width = desc.subbandWidth(code);
    tables.weight = subbandEnergyFactor(code);
    img.packets[code].resize(desc.blockCount(code));
    for (uint32_t index = 0; index < desc.blockCount(code); ++index) {
      auto& blockPackets = img.packets[code][index];
      const HVOX3BlockGeometry geometry(desc, code, index);
      const HVRect r = desc.blockRect(code, index);
      blockPackets = std::vector<HVOX3Packet>(size_t{img.bands} * HV_OX3_PLANES_PER_BAND);
      const int32_t* planes[3];
      HVOX3Packet* bands[3];
      for (uint16_t b = 0; b < img.bands; ++b) {
        planes[b] = img.coefficients.plane(code, b);
        bands[b] = blockPackets.data() + size_t{b} * HV_OX3_PLANES_PER_BAND;
      }
      if (reuse) {
        HV_RETURN_IF_ERROR(reused.reset(geometry, planes, bands, static_cast<int32_t>(width),
                                        static_cast<uint32_t>(r.x0),
                                        static_cast<uint32_t>(r.y0)));
        HV_RETURN_IF_ERROR(reused.encode(tables, false, false));
      } else {
        HVOX3CodeBlockEncoder encoder(geometry, planes, bands, static_cast<int32_t>(width),
                                      static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0));
        HV_RETURN_IF_ERROR(encoder.encode(tables, false, false));
      }
      for (const auto& p : blockPackets) img.codedBytes += p.isLoaded() ? p.length : 0;
    }
  }
  return HV_STATUS_SUCCESS;
}

// The photograph of HV_BENCH_IMAGE as planes, or false when none is named or
// it cannot be read as an 8-bit PGM or PPM.
bool loadPhotograph(CodedImage& img, std::vector<std::vector<int32_t>>& planes,
                    std::string& path) {
  const char* s = std::getenv("HV_BENCH_IMAGE");
  if (s == nullptr || *s == '\0') return false;
  HVPnmImage pnm;
  if (readPnmFile(s, pnm) != HV_STATUS_SUCCESS || pnm.bitsPerSample() != 8 || pnm.bands > 3 ||
      pnmToPlanes(pnm, planes) != HV_STATUS_SUCCESS) {
    std::fprintf(stderr, "HV_BENCH_IMAGE: cannot read %s as an 8-bit PGM or PPM\n", s);
    return false;
  }
  img.width = pnm.width;
  img.height = pnm.height;
  img.bands = pnm.bands;
  path = s;
  return true;
}

CodedImage& codedImage(uint32_t bits) {
  static CodedImage images[2];
  CodedImage& img = images[bits == 8 ? 0 : 1];
  if (img.desc) return img;
  img.bits = bits;
  std::vector<std::vector<int32_t>> planes;
  std::string photograph;
  if (bits != 8 || !loadPhotograph(img, planes, photograph)) {
    img.width = img.height = benchSide();
    img.bands = 1;
    planes.push_back(makePicture(img.width, bits));
  }
  img.desc = std::make_unique<HVOX3ImageDesc>(
      1, img.width, img.height, kLevels, img.bands, HV_OX3_PACKETS_PER_BLOCK_BAND, kBlockSize,
      bits == 8 ? HV_OX3_DATATYPE_UINT8 : HV_OX3_DATATYPE_UINT16, 0, bits == 8 ? 255 : 65535,
      img.bands == 1 ? HV_OX3_COLOURSPACE_GREYSCALE : HV_OX3_COLOURSPACE_MULTIBAND, 0,
      HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, true, 1, 2);
  std::string source = photograph;
  const std::string base = tempDir() + "/hv_codeblock_bench_" + std::to_string(bits);
  if (source.empty() && writePgm(base + ".pgm", planes[0], img.width, bits)) {
    source = base + ".pgm";
  }
  // The image is centred on zero, as the encoder of an image would shift it.
  std::vector<const int32_t*> pointers;
  for (auto& plane : planes) {
    for (auto& v : plane) v -= 1 << (bits - 1);
    pointers.push_back(plane.data());
  }
  if (forwardWavelet53(pointers.data(), img.width, img.width, img.height, kLevels, img.bands,
                       img.coefficients) != HV_STATUS_SUCCESS ||
      encodeAllBlocks(img, false) != HV_STATUS_SUCCESS) {
    return img;
  }
  if (!source.empty()) {
    const std::string cmd = "opj_compress -i " + source + " -o " + base + ".j2k >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) img.peerFile = base + ".j2k";
  }
  img.ok = true;
  return img;
}

void BM_CodeBlockDecode(benchmark::State& state) {
  CodedImage& img = codedImage(static_cast<uint32_t>(state.range(0)));
  if (!img.ok) {
    state.SkipWithError("could not build the coded image");
    return;
  }
  const HVOX3ImageDesc& desc = *img.desc;
  const bool reuse = state.range(1) != 0;
  HVOX3CodeBlockDecoder reused;
  HVSubbandPlanes out;
  if (out.initialize(img.width, img.height, kLevels, img.bands) != HV_STATUS_SUCCESS) {
    state.SkipWithError("no output planes");
    return;
  }
  for (auto _ : state) {
    for (uint8_t code = 0; code < desc.subbandCount; ++code) {
      const uint32_t width = desc.subbandWidth(code);
      for (uint32_t index = 0; index < desc.blockCount(code); ++index) {
        const HVOX3BlockGeometry geometry(desc, code, index);
        const HVRect r = desc.blockRect(code, index);
        int32_t* planes[3];
        for (uint16_t b = 0; b < img.bands; ++b) {
          planes[b] = out.plane(code, b) + size_t(r.y0) * width + r.x0;
        }
        if (reuse) {
          reused.reset(geometry);
          if (reused.decodeBands(img.packets[code][index].data(), planes, width) !=
              HV_STATUS_SUCCESS) {
            return state.SkipWithError("decode failed");
          }
          continue;
        }
        HVOX3CodeBlockDecoder decoder(geometry);
        if (decoder.decodeBands(img.packets[code][index].data(), planes, width) !=
            HV_STATUS_SUCCESS) {
          return state.SkipWithError("decode failed");
        }
      }
    }
    benchmark::DoNotOptimize(out.plane(0, 0));
  }
  // The decode is lossless: check once.
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    const size_t n = size_t{desc.subbandWidth(code)} * desc.subbandHeight(code) * img.bands;
    if (!std::equal(out.plane(code, 0), out.plane(code, 0) + n, img.coefficients.plane(code, 0))) {
      state.SkipWithError("decode differs from the coefficients");
      return;
    }
  }
  const double samples = double(img.width) * img.height * img.bands;
  state.counters["samples/s"] =
      benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bits/sample"] = double(img.codedBytes) * 8 / samples;
}

void BM_CodeBlockEncode(benchmark::State& state) {
  CodedImage& img = codedImage(static_cast<uint32_t>(state.range(0)));
  if (!img.ok) {
    state.SkipWithError("could not build the coded image");
    return;
  }
  // Encode the same coefficients into packets of a copy.
  CodedImage copy;
  copy.width = img.width;
  copy.height = img.height;
  copy.bands = img.bands;
  copy.desc = std::make_unique<HVOX3ImageDesc>(*img.desc);
  copy.coefficients = img.coefficients;
  for (auto _ : state) {
    if (encodeAllBlocks(copy, state.range(1) != 0) != HV_STATUS_SUCCESS) {
      state.SkipWithError("encode failed");
      return;
    }
  }
  const double samples = double(img.width) * img.height * img.bands;
  state.counters["samples/s"] =
      benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OpjDecompress(benchmark::State& state) {
  CodedImage& img = codedImage(static_cast<uint32_t>(state.range(0)));
  if (!img.ok || img.peerFile.empty()) {
    state.SkipWithError("opj_compress is not available");
    return;
  }
  const std::string out = tempDir() + "/hv_codeblock_bench_out_" +
                          std::to_string(img.bits) + (img.bands == 1 ? ".pgm" : ".ppm");
  const std::string cmd = "OPJ_NUM_THREADS=1 opj_decompress -threads 1 -i " + img.peerFile +
                          " -o " + out + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("opj_decompress failed");
      return;
    }
  }
  std::FILE* f = std::fopen(img.peerFile.c_str(), "rb");
  long size = 0;
  if (f != nullptr) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  const double samples = double(img.width) * img.height * img.bands;
  state.counters["samples/s"] =
      benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bits/sample"] = double(size) * 8 / samples;
}

// Arguments: bits per sample; 1 to reuse one coder for every block, 0 for one
// coder per block.
BENCHMARK(BM_CodeBlockDecode)
    ->ArgsProduct({{8, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CodeBlockEncode)
    ->ArgsProduct({{8, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpjDecompress)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace Halvern

BENCHMARK_MAIN();
