/*
 * Computes each sample from its own coordinates, a parameter set drawn once from the seed and a
 * noise number found by position. initialize checks the spec, draws the parameters and saves the
 * random state that follows them; generate then only reads these, so regions may come in any order
 * and overlap. region generates into a buffer the source owns and reuses, so its view holds until
 * the next call. makeSyntheticImage runs the same path once over the whole image, straight into
 * the result's samples.
 */
#include "tools/synthetic_image.h"

#include <algorithm>
#include <memory>
#include <new>

namespace Halvern {

namespace {

// Values are made on a 16-bit scale and narrowed for 8-bit images.
constexpr int64_t kTop = 65535;

// splitmix64: a small, fully specified random sequence.
class Random {
 public:
  // What each number adds to the state.
  static constexpr uint64_t kStep = 0x9E3779B97F4A7C15ull;

  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The mixed value never feeds back into the state, so skipping n numbers is the same as adding
    // n * kStep, modulo 2^64.
    uint64_t z = (state_ += kStep);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi] (the tiny modulo bias does not matter here).
  int64_t range(int64_t lo, int64_t hi) {
    // Needs hi >= lo: with hi = lo - 1 the divisor would be 0. One call takes exactly one number.
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

// A triangle wave of period p (>= 2) with values 0 .. kTop.
int64_t triangle(int64_t t, int64_t p) {
  int64_t m = t % p;
  // The remainder takes the sign of t, and texture passes negative values. With p = 9, t = -1
  // gives m = 8, then v = 1 and a result of 16383.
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

// The order of the draws is part of the output: moving, adding or removing one changes the images
// of existing seeds, noise included. All four bands are drawn whatever the band count, so the
// noise starts at the same state for each. Width and height must be at least 1.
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
  // Drawn from rx0 upwards, so the rectangle is at least one pixel wide.
  p.rx1 = rng.range(p.rx0, p.w - 1);
  p.ry0 = rng.range(0, p.h - 1);
  p.ry1 = rng.range(p.ry0, p.h - 1);
  p.rectLevel = rng.range(0, kTop);
  p.dx = rng.range(0, p.w - 1);
  p.dy = rng.range(0, p.h - 1);
  p.radius = rng.range(1, std::max<int64_t>(1, std::max(p.w, p.h) / 3));
  p.discLevel = rng.range(0, kTop);
  p.na = rng.range(-7, 7);
  // At least 1, so the step's border is never vertical and its normal never zero.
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
  // The last term lifts a falling ramp: with gy = -30000 the bottom row gets -30000 + 30000 = 0
  // instead of a negative value. The divisors are kept at 1 for sides of one pixel.
  const int64_t ramp = x * p.gx / std::max<int64_t>(p.w - 1, 1) +
                       y * p.gy / std::max<int64_t>(p.h - 1, 1) + (p.gy < 0 ? -p.gy : 0);
  const int64_t d2 = (x - p.cx) * (x - p.cx) + (y - p.cy) * (y - p.cy);
  return ramp + d2 * p.bowl / (p.w * p.w + p.h * p.h);
}

int64_t edges(const Params& p, int64_t x, int64_t y) {
  int64_t v = p.background;
  if (x >= p.rx0 && x <= p.rx1 && y >= p.ry0 && y <= p.ry1) v = p.rectLevel;
  if ((x - p.dx) * (x - p.dx) + (y - p.dy) * (y - p.dy) <= p.radius * p.radius) v = p.discLevel;
  // The step adds to whatever lies below it, while the other shapes replace it. The sum may leave
  // 0 .. kTop; generate clamps it later.
  if (p.na * (x - p.w / 2) + p.nb * (y - p.h / 2) > 0) v += p.stepLevel;
  if (y == p.lineRow || x == p.lineColumn) v = p.lineLevel;
  return v;
}

int64_t texture(const Params& p, int64_t x, int64_t y) {
  const int64_t a = triangle(x * p.p1 + y * p.q1, p.period1);
  const int64_t b = triangle(x * p.p2 - y * p.q2, p.period2);
  // The stripes reach at most 65535 * 8 / 10 = 52428, so even the strongest checker of 12000 stays
  // below kTop.
  return (a * 5 + b * 3) / 10 + ((x + y) & 1) * p.checker;
}

bool validSpec(const HVSyntheticSpec& spec) {
  // The pattern test relies on Mixed being the last enumerator.
  return spec.width != 0 && spec.height != 0 &&
         (spec.bands == 1 || spec.bands == 3 || spec.bands == 4) &&
         (spec.bits == 8 || spec.bits == 16) && spec.pattern <= HVSyntheticPattern::Mixed;
}

}  // namespace

// The generator's parameters come first in the random sequence; then the
// noise of the samples, one number per sample in raster order (pixel after
// pixel, band after band within a pixel) for the patterns that have noise.
// splitmix64 is a counter, so the number of any sample is had directly and
// a region is made from its global coordinates alone.
struct HVSyntheticSource::Generator {
  Params p{};
  uint64_t noiseState = 0;  // the sequence's state before the first sample's number
};

// Defined here because destroying the unique_ptr needs the complete Generator type.
HVSyntheticSource::HVSyntheticSource() = default;
HVSyntheticSource::~HVSyntheticSource() = default;

HVStatus HVSyntheticSource::initialize(const HVSyntheticSpec& spec) {
  if (generator_ != nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  if (!validSpec(spec) || spec.width > kSyntheticMaxSide || spec.height > kSyntheticMaxSide) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  auto generator = std::unique_ptr<Generator>(new (std::nothrow) Generator());
  if (generator == nullptr) return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  Random rng(spec.seed);
  generator->p = makeParams(spec.width, spec.height, rng);
  generator->noiseState = rng.state();
  spec_ = spec;
  shape_.width = spec.width;
  shape_.height = spec.height;
  shape_.bands = spec.bands;
  shape_.maxValue = spec.bits == 8 ? 255 : 65535;
  // Set last, since a non-null generator_ marks the source as ready: a failed call can be followed
  // by another try.
  generator_ = std::move(generator);
  return HV_STATUS_SUCCESS;
}

// Each row seeks its own place in the noise. With an image width of 64, 3 bands, y = 2 and x0 =
// 10, it skips (2 * 64 + 10) * 3 = 414 numbers.
void HVSyntheticSource::generate(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                 uint16_t* out, size_t rowStride) const {
  const Params& p = generator_->p;
  const HVSyntheticPattern pattern = spec_.pattern;
  const uint16_t bands = spec_.bands;
  const int shift = spec_.bits == 8 ? 8 : 0;
  const int64_t bottomHalf = p.h / 2;
  for (int64_t y = y0; y < int64_t{y0} + height; ++y) {
    uint16_t* row = out + static_cast<size_t>(y - y0) * rowStride;
    // The number of the row's first sample in the noise sequence.
    Random rng(generator_->noiseState +
               (static_cast<uint64_t>(y) * spec_.width + x0) * bands * Random::kStep);
    for (int64_t x = x0; x < int64_t{x0} + width; ++x) {
      int64_t base = 0;
      switch (pattern) {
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
          // Texture goes into the bottom left quarter only.
          if (y >= bottomHalf && x < p.w / 2) base += texture(p, x, y) / 5;
          break;
        }
      }
      for (uint16_t b = 0; b < bands; ++b) {
        int64_t v;
        if (pattern == HVSyntheticPattern::Noise) {
          v = rng.range(0, kTop);
        } else {
          v = base + p.shift[b] + x * p.slope[b] / std::max<int64_t>(p.w - 1, 1);
          // One draw per sample, as the seek above assumes; a second would make samples depend on
          // where the region starts.
          if (pattern == HVSyntheticPattern::Mixed) v += rng.range(-900, 900);
        }
        // Clamped before narrowing, or the cast would wrap: 70000 becomes 65535, then 255 for 8
        // bits.
        const int64_t clamped = std::clamp<int64_t>(v, 0, kTop);
        row[static_cast<size_t>(x - x0) * bands + b] = static_cast<uint16_t>(clamped >> shift);
      }
    }
  }
}

HVStatus HVSyntheticSource::region(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                   HVSampleView& out) {
  out = HVSampleView();
  if (generator_ == nullptr || !regionInside(shape_, x0, y0, width, height)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const size_t rowStride = size_t{width} * spec_.bands;
  try {
    // The buffer only grows, so smaller requests reuse it.
    if (samples_.size() < rowStride * height) samples_.resize(rowStride * height);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  generate(x0, y0, width, height, samples_.data(), rowStride);
  out.data = samples_.data();
  out.rowStride = rowStride;
  return HV_STATUS_SUCCESS;
}

HVStatus makeSyntheticImage(const HVSyntheticSpec& spec, HVPnmImage& out) {
  out = HVPnmImage();
  if (!validSpec(spec)) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  const uint64_t samples = uint64_t{spec.width} * spec.height * spec.bands;
  if (samples > kSyntheticMaxSamples) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  HVSyntheticSource source;
  // Also applies the side limit before anything large is allocated: 2^21 x 1 passes the sample
  // limit but is refused here.
  HV_RETURN_IF_ERROR(source.initialize(spec));
  HVPnmImage image;
  try {
    image.samples.resize(static_cast<size_t>(samples));
  } catch (const std::bad_alloc&) {
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  image.width = spec.width;
  image.height = spec.height;
  image.bands = spec.bands;
  image.maxValue = source.shape().maxValue;
  source.generate(0, 0, spec.width, spec.height, image.samples.data(),
                  size_t{spec.width} * spec.bands);
  // Handed over only when complete, so a failure leaves out empty.
  out = std::move(image);
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
