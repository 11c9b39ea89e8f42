// Synthesis and colour-transform throughput over a synthetic image.
#include <benchmark/benchmark.h>

#include <vector>

#include "ox3/color_transform.h"
#include "ox3/wavelet53.h"
#include "tools/forward_wavelet.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

// Only synthesizeRegion is timed: the image, its planes and the forward transform are prepared
// once before the loop, and each iteration reads the same coefficients and writes over the same
// output planes.
void BM_Synthesis(benchmark::State& state) {
  const uint32_t w = static_cast<uint32_t>(state.range(0));
  const uint32_t h = w;
  HVSyntheticSpec spec;
  spec.width = w;
  spec.height = h;
  spec.bands = 3;
  HVPnmImage img;
  if (makeSyntheticImage(spec, img) != HV_STATUS_SUCCESS) return state.SkipWithError("image");
  std::vector<std::vector<int32_t>> planes;
  if (pnmToPlanes(img, planes) != HV_STATUS_SUCCESS) return state.SkipWithError("planes");
  std::vector<const int32_t*> in;
  for (const auto& p : planes) in.push_back(p.data());
  HVSubbandPlanes coefficients;
  if (forwardWavelet53(in.data(), w, w, h, 5, 3, coefficients) != HV_STATUS_SUCCESS) {
    return state.SkipWithError("analysis");
  }
  std::vector<std::vector<int32_t>> out(3, std::vector<int32_t>(size_t{w} * h));
  // These pointers stay valid only while the vectors in out are not resized.
  std::vector<int32_t*> outPtrs;
  for (auto& p : out) outPtrs.push_back(p.data());
  for (auto _ : state) {
    // The rectangle names its last column and row, so a side of 256 gives 0 to 255, the whole
    // image; the stride w matches the w * h output planes.
    const HVStatus s = synthesizeRegion(
        coefficients, 0, HVRect(0, 0, static_cast<int32_t>(w) - 1, static_cast<int32_t>(h) - 1),
        outPtrs.data(), w);
    if (s != HV_STATUS_SUCCESS) return state.SkipWithError("synthesis");
    benchmark::DoNotOptimize(out[0].data());
  }
  // Items are samples, not pixels: side 256 gives 256 * 256 * 3 = 196608 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h * 3);
}
BENCHMARK(BM_Synthesis)->Arg(256)->Arg(1024);

// Times an inverse and a forward transform together; both work on the same three planes, so each
// iteration starts from what the previous one left.
void BM_InverseColorTransform(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<int32_t> a(n), b(n), c(n);
  for (size_t i = 0; i < n; ++i) {
    // The differing periods keep the planes out of step: i = 600 gives -150, -150 and 250.
    a[i] = static_cast<int32_t>(i % 500) - 250;
    b[i] = static_cast<int32_t>(i % 300) - 150;
    c[i] = static_cast<int32_t>(i % 700) - 350;
  }
  int32_t* const planes[3] = {a.data(), b.data(), c.data()};
  for (auto _ : state) {
    if (applyColorTransform(HV_COLOR_TRANSFORM_INVERSE, planes, 3, 1, n) != HV_STATUS_SUCCESS ||
        applyColorTransform(HV_COLOR_TRANSFORM_FORWARD, planes, 3, 1, n) != HV_STATUS_SUCCESS) {
      return state.SkipWithError("colour transform");
    }
    benchmark::DoNotOptimize(a.data());
  }
  // Counts each pixel once per direction, not per band: 65536 * 2 = 131072 items per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n) * 2);
}
BENCHMARK(BM_InverseColorTransform)->Arg(1 << 16);

}  // namespace
}  // namespace Halvern
BENCHMARK_MAIN();
