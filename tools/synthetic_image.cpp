#include "tools/synthetic_image.h"

#include <algorithm>
#include <new>

namespace Halvern {

namespace {

// Values are made on a 16-bit scale and narrowed for 8-bit images.
constexpr int64_t kTop = 65535;

// splitmix64: a small, fully specified random sequence.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi] (the tiny modulo bias does not matter here).
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t state_;
};

// A triangle wave of period p (>= 2) with values 0 .. kTop.
int64_t triangle(int64_t t, int64_t p) {
  int64_t m = t % p;
  if (m < 0) m += p;
  const int64_t half = p / 2;
  const int64_t v = m <= half ? m : p - m;
  return v * kTop / std::max<int64_t>(half, 1);
}

struct Params {
  int64_t w, h;
  // Gradient.
  int64_t gx, gy, cx, cy, bowl;
  // Edges.
  int64_t background, rx0, ry0, rx1, ry1, rectLevel, dx, dy, radius, discLevel;
  int64_t na, nb, stepLevel, lineRow, lineColumn, lineLevel;
  // Texture.
  int64_t p1, q1, period1, p2, q2, period2, checker;
  // Bands.
  int64_t shift[4], slope[4];
};

Params makeParams(uint32_t width, uint32_t height, Random& rng) {
  Params p{};
  p.w = width;
  p.h = height;
  p.gx = rng.range(8000, 30000);
  p.gy = rng.range(-30000, 30000);
  p.cx = rng.range(0, p.w - 1);
  p.cy = rng.range(0, p.h - 1);
  p.bowl = rng.range(0, 15000);
  p.background = rng.range(0, kTop);
  p.rx0 = rng.range(0, p.w - 1);
  p.rx1 = rng.range(p.rx0, p.w - 1);
  p.ry0 = rng.range(0, p.h - 1);
  p.ry1 = rng.range(p.ry0, p.h - 1);
  p.rectLevel = rng.range(0, kTop);
  p.dx = rng.range(0, p.w - 1);
  p.dy = rng.range(0, p.h - 1);
  p.radius = rng.range(1, std::max<int64_t>(1, std::max(p.w, p.h) / 3));
  p.discLevel = rng.range(0, kTop);
  p.na = rng.range(-7, 7);
  p.nb = rng.range(1, 7);
  p.stepLevel = rng.range(-20000, 20000);
  p.lineRow = rng.range(0, p.h - 1);
  p.lineColumn = rng.range(0, p.w - 1);
  p.lineLevel = rng.range(0, kTop);
  p.p1 = rng.range(1, 5);
  p.q1 = rng.range(0, 5);
  p.period1 = rng.range(3, 17);
  p.p2 = rng.range(0, 5);
  p.q2 = rng.range(1, 5);
  p.period2 = rng.range(2, 9);
  p.checker = rng.range(2000, 12000);
  for (int b = 0; b < 4; ++b) {
    p.shift[b] = b == 0 ? 0 : rng.range(-16000, 16000);
    p.slope[b] = b == 0 ? 0 : rng.range(-12000, 12000);
  }
  return p;
}

int64_t gradient(const Params& p, int64_t x, int64_t y) {
  const int64_t ramp = x * p.gx / std::max<int64_t>(p.w - 1, 1) +
                       y * p.gy / std::max<int64_t>(p.h - 1, 1) + (p.gy < 0 ? -p.gy : 0);
  const int64_t d2 = (x - p.cx) * (x - p.cx) + (y - p.cy) * (y - p.cy);
  return ramp + d2 * p.bowl / (p.w * p.w + p.h * p.h);
}

int64_t edges(const Params& p, int64_t x, int64_t y) {
  int64_t v = p.background;
  if (x >= p.rx0 && x <= p.rx1 && y >= p.ry0 && y <= p.ry1) v = p.rectLevel;
  if ((x - p.dx) * (x - p.dx) + (y - p.dy) * (y - p.dy) <= p.radius * p.radius) v = p.discLevel;
  if (p.na * (x - p.w / 2) + p.nb * (y - p.h / 2) > 0) v += p.stepLevel;
  if (y == p.lineRow || x == p.lineColumn) v = p.lineLevel;
  return v;
}

int64_t texture(const Params& p, int64_t x, int64_t y) {
  const int64_t a = triangle(x * p.p1 + y * p.q1, p.period1);
  const int64_t b = triangle(x * p.p2 - y * p.q2, p.period2);
  return (a * 5 + b * 3) / 10 + ((x + y) & 1) * p.checker;
}

}  // namespace

HVStatus makeSyntheticImage(const HVSyntheticSpec& spec, HVPnmImage& out) {
  out = HVPnmImage();
  if (spec.width == 0 || spec.height == 0 ||
      (spec.bands != 1 && spec.bands != 3 && spec.bands != 4) ||
      (spec.bits != 8 && spec.bits != 16) || spec.pattern > HVSyntheticPattern::Mixed) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  const uint64_t samples = uint64_t{spec.width} * spec.height * spec.bands;
  if (samples > kSyntheticMaxSamples) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  HVPnmImage image;
  try {
    image.samples.resize(static_cast<size_t>(samples));
  } catch (const std::bad_alloc&) {
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  image.width = spec.width;
  image.height = spec.height;
  image.bands = spec.bands;
  image.maxValue = spec.bits == 8 ? 255 : 65535;

  Random rng(spec.seed);
  const Params p = makeParams(spec.width, spec.height, rng);
  const int shift = spec.bits == 8 ? 8 : 0;
  const int64_t bottomHalf = p.h / 2;
  for (int64_t y = 0; y < p.h; ++y) {
    for (int64_t x = 0; x < p.w; ++x) {
      int64_t base = 0;
      switch (spec.pattern) {
        case HVSyntheticPattern::Gradient:
          base = gradient(p, x, y);
          break;
        case HVSyntheticPattern::Edges:
          base = edges(p, x, y);
          break;
        case HVSyntheticPattern::Texture:
          base = texture(p, x, y);
          break;
        case HVSyntheticPattern::Noise:
          break;
        case HVSyntheticPattern::Mixed: {
          base = gradient(p, x, y) / 2 + edges(p, x, y) * 3 / 10;
          if (y >= bottomHalf && x < p.w / 2) base += texture(p, x, y) / 5;
          break;
        }
      }
      for (uint16_t b = 0; b < spec.bands; ++b) {
        int64_t v;
        if (spec.pattern == HVSyntheticPattern::Noise) {
          v = rng.range(0, kTop);
        } else {
          v = base + p.shift[b] + x * p.slope[b] / std::max<int64_t>(p.w - 1, 1);
          if (spec.pattern == HVSyntheticPattern::Mixed) v += rng.range(-900, 900);
        }
        const int64_t clamped = std::clamp<int64_t>(v, 0, kTop);
        image.samples[(static_cast<size_t>(y) * spec.width + static_cast<size_t>(x)) * spec.bands +
                      b] = static_cast<uint16_t>(clamped >> shift);
      }
    }
  }
  out = std::move(image);
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
