#include "optimizer/region_weighting.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Halvern {

namespace {

// Levels beyond this one change the shares by less than 2^-28 on any axis a
// description can have; capping keeps every knot position inside 64 bits.
constexpr uint32_t kMaxShareLevel = 61;

// A piecewise-linear synthesis function of an interior coefficient: knots t
// (in units of 2^(L-1) samples, relative to the coefficient's position) and
// the values there; zero outside the first and last knot.
struct HVSynthesisFunction {
  int count;
  int t[5];
  double v[5];
};

constexpr HVSynthesisFunction kLow = {3, {-2, 0, 2}, {0.0, 1.0, 0.0}};
constexpr HVSynthesisFunction kHigh = {5, {-3, -1, 0, 1, 3}, {0.0, -0.25, 0.75, -0.25, 0.0}};

// The function of a coefficient near an end of the axis, where the symmetric
// extension shapes it: its values at the level's positions first..last (in
// units of 2^(L-1) samples). Beyond the axis's last position M the finer
// levels repeat the last value, so when last is M the function stays flat at
// that value up to the last sample.
struct HVBoundaryFunction {
  int64_t first = 0;
  int64_t last = -1;
  double v[9] = {};
};

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceilDiv(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

// Sum of the squared values of the segment from knot u (value va) to knot w
// (value vb) at the integer samples lo..hi (lo <= hi, both within [u, w]).
// The line is taken from lo, so that the closed form works on small counts
// whatever the knots' magnitude.
double segmentEnergy(int64_t u, int64_t w, double va, double vb, int64_t lo, int64_t hi) {
  const double m = (vb - va) / static_cast<double>(w - u);
  const double c = va + m * static_cast<double>(lo - u);
  const double n = static_cast<double>(hi - lo);
  const double a2 = m * m;
  const double a1 = 2.0 * m * c;
  const double a0 = c * c;
  // sum over t = 1..n of a2 t^2 + a1 t + a0, plus the sample t = 0.
  const double s = n * (((2.0 * n + 1.0) * a2 * 0.3333333333333333 + a1) * (n + 1.0) * 0.5 + a0);
  return s + a0;
}

// The integer samples that segment j of a function at `base` counts: its left
// knot only for the first segment, its right knot always.
void segmentSamples(const HVSynthesisFunction& f, int j, int64_t base, int64_t s, int64_t& lo,
                    int64_t& hi) {
  lo = base + f.t[j] * s + (j == 0 ? 0 : 1);
  hi = base + f.t[j + 1] * s;
}

// Whole-sample symmetric reflection of a position into 0..m (m >= 1).
int64_t reflect(int64_t i, int64_t m) {
  const int64_t period = 2 * m;
  i %= period;
  if (i < 0) i += period;
  return i > m ? period - i : i;
}

// The level's values of a unit coefficient at position p (even low-pass, odd
// high-pass) on positions 0..m: the inverse lifting of the linear 5/3 filter
// (without the integer rounding), with symmetric extension at both ends.
HVBoundaryFunction boundaryFunction(int64_t p, int64_t m) {
  HVBoundaryFunction f;
  if (m == 0) {  // a single position: the coefficient is the sample
    f.first = 0;
    f.last = 0;
    f.v[0] = 1.0;
    return f;
  }
  f.first = std::max<int64_t>(p - 4, 0);
  f.last = std::min<int64_t>(p + 4, m);
  // Positions outside the window hold 0 at every step of the lifting.
  auto at = [&](int64_t i) {
    const int64_t r = reflect(i, m);
    return (r < f.first || r > f.last) ? 0.0 : f.v[r - f.first];
  };
  f.v[p - f.first] = 1.0;
  for (int64_t i = f.first; i <= f.last; ++i) {
    if ((i & 1) == 0) f.v[i - f.first] -= (at(i - 1) + at(i + 1)) * 0.25;
  }
  for (int64_t i = f.first; i <= f.last; ++i) {
    if ((i & 1) != 0) f.v[i - f.first] += (at(i - 1) + at(i + 1)) * 0.5;
  }
  return f;
}

// Energy over the samples [a, b] (within 0..n - 1) of a boundary function
// at level spacing s, with m the axis's last position.
double boundaryEnergy(const HVBoundaryFunction& f, int64_t s, int64_t m, int64_t n, int64_t a,
                      int64_t b) {
  double e = 0.0;
  if (a > b) return e;
  const int64_t firstSample = f.first * s;
  if (firstSample >= a && firstSample <= b) e += f.v[0] * f.v[0];
  for (int64_t i = f.first; i < f.last; ++i) {
    const int64_t u = i * s;
    const int64_t w = u + s;
    if (w < a) continue;
    if (u + 1 > b) break;
    const int64_t lo = std::max(u + 1, a);
    const int64_t hi = std::min(w, b);
    if (lo <= hi) {
      e += segmentEnergy(u, w, f.v[i - f.first], f.v[i + 1 - f.first], lo, hi);
    }
  }
  if (f.last == m) {
    // The flat tail after the last position.
    const int64_t lo = std::max(m * s + 1, a);
    const int64_t hi = std::min(n - 1, b);
    const double v = f.v[f.last - f.first];
    if (lo <= hi) e += static_cast<double>(hi - lo + 1) * v * v;
  }
  return e;
}

// Energy over [a, b] of the copies k = first..last of an interior function,
// copy k at sample (2k + h) * s. Per segment, the copies wholly inside count
// the segment's whole energy; only the (at most few) copies that the range
// cuts are summed one by one.
double interiorEnergy(const HVSynthesisFunction& f, int64_t first, int64_t last, int64_t h,
                      int64_t s, int64_t a, int64_t b) {
  double e = 0.0;
  const int64_t spacing = 2 * s;
  const int64_t offset = h * s;
  for (int j = 0; j + 1 < f.count; ++j) {
    int64_t relLo = 0;
    int64_t relHi = 0;
    segmentSamples(f, j, 0, s, relLo, relHi);
    // Copies wholly inside: base + relLo >= a and base + relHi <= b.
    const int64_t inLo = std::max(first, ceilDiv(a - relLo - offset, spacing));
    const int64_t inHi = std::min(last, floorDiv(b - relHi - offset, spacing));
    // Copies that meet the range: base + relLo <= b and base + relHi >= a.
    const int64_t meetLo = std::max(first, ceilDiv(a - relHi - offset, spacing));
    const int64_t meetHi = std::min(last, floorDiv(b - relLo - offset, spacing));
    if (meetLo > meetHi) continue;
    const double whole =
        segmentEnergy(f.t[j] * s, f.t[j + 1] * s, f.v[j], f.v[j + 1], relLo, relHi);
    auto cut = [&](int64_t k) {
      const int64_t base = (2 * k + h) * s;
      const int64_t lo = std::max(base + relLo, a);
      const int64_t hi = std::min(base + relHi, b);
      if (lo <= hi) {
        e += segmentEnergy(base + f.t[j] * s, base + f.t[j + 1] * s, f.v[j], f.v[j + 1], lo, hi);
      }
    };
    if (inLo > inHi) {
      for (int64_t k = meetLo; k <= meetHi; ++k) cut(k);
      continue;
    }
    e += static_cast<double>(inHi - inLo + 1) * whole;
    for (int64_t k = meetLo; k < inLo; ++k) cut(k);
    for (int64_t k = inHi + 1; k <= meetHi; ++k) cut(k);
  }
  return e;
}

// Energy of the function over its whole support.
double wholeEnergy(const HVSynthesisFunction& f, int64_t s) {
  double e = 0.0;
  for (int j = 0; j + 1 < f.count; ++j) {
    int64_t lo = 0;
    int64_t hi = 0;
    segmentSamples(f, j, 0, s, lo, hi);
    if (lo <= hi) e += segmentEnergy(f.t[j] * s, f.t[j + 1] * s, f.v[j], f.v[j + 1], lo, hi);
  }
  return e;
}

// The coefficients a low-pass or high-pass band needs for samples t0..t1 of
// an axis of n samples (inclusive; first > last when none).
void highRange(int64_t t0, int64_t t1, int64_t n, int32_t& first, int32_t& last) {
  if (n < 2) {
    first = 0;
    last = -1;
    return;
  }
  first = static_cast<int32_t>(std::max<int64_t>(t0 - 1 - (t0 & 1), 0) / 2);
  last = static_cast<int32_t>(std::min<int64_t>(t1 + 1 + (t1 & 1), n - 2) / 2);
}
void lowRange(int64_t t0, int64_t t1, int64_t n, int32_t& first, int32_t& last) {
  first = static_cast<int32_t>(std::max<int64_t>(t0 - (t0 & 1), 0) / 2);
  last = static_cast<int32_t>(std::min<int64_t>(t1 + 1 + (t1 & 1), n - 1) / 2);
}

uint32_t gridSize(uint32_t n, uint8_t reduction) {
  if (n == 0) return 0;
  return static_cast<uint32_t>(((uint64_t{n} - 1) >> std::min<uint32_t>(reduction, 63)) + 1);
}

}  // namespace

HVSubbandHalves subbandHalfFlags(uint8_t code, uint8_t levels) {
  const int c = code == 0 ? 1 : code;
  HVSubbandHalves out;
  switch (c % 4) {
    case 0:
      out.highAcross = true;
      out.highDown = true;
      break;
    case 1:
      break;
    case 2:
      out.highAcross = true;
      break;
    default:
      out.highDown = true;
      break;
  }
  const int level = int{levels} - ((c + 3) >> 2) + 1;
  out.level = static_cast<uint8_t>(std::max(level, 0));
  return out;
}

bool bandLevelAtLeast(uint8_t code, uint8_t minimum, uint8_t levels) {
  const int r = (int{code} + 3) >> 2;
  // Codes beyond the description's table have no level.
  if (r > levels) return false;
  int depth = int{levels} - r;
  if (code % 4 == 1) depth = (r == levels) ? 0 : int{levels} - r + 1;
  return depth >= int{minimum};
}

double axisEnergyShare(uint32_t level, bool high, uint32_t size, int64_t x0, int64_t x1,
                       int64_t b0, int64_t b1) {
  const int64_t n = size;
  if (n == 0) return 0.0;
  x0 = std::max<int64_t>(x0, 0);
  x1 = std::min<int64_t>(x1, n - 1);
  b0 = std::max<int64_t>(b0, 0);
  if (level == 0) {
    // The coefficients are the samples.
    if (high) return 0.0;
    b1 = std::min<int64_t>(b1, n - 1);
    if (b0 > b1) return 0.0;
    const int64_t lo = std::max(b0, x0);
    const int64_t hi = std::min(b1, x1);
    if (lo > hi) return 0.0;
    return static_cast<double>(hi - lo + 1) / static_cast<double>(b1 - b0 + 1);
  }
  const uint32_t lv = std::min(level, kMaxShareLevel);
  const int64_t s = int64_t{1} << (lv - 1);
  // Position of the last sample in units of s; the band's last coefficient.
  const int64_t m = (n - 1) >> (lv - 1);
  const int64_t lastCoefficient = high ? ((m + 1) >> 1) - 1 : (m >> 1);
  b1 = std::min(b1, lastCoefficient);
  if (b0 > b1 || x0 > x1) return 0.0;

  // The samples the coefficients b0..b1 reach lie strictly between lo and hi.
  const int64_t hi = std::min((b1 + (high ? 2 : 1)) * 2 * s, n);
  const int64_t lo = std::max((b0 - 1) * 2 * s, int64_t{-1});
  if (!(x1 > lo && x0 < hi)) return 0.0;
  if (lo + 1 >= x0 && hi - 1 <= x1) return 1.0;

  double total = 0.0;
  double inside = 0.0;
  int64_t first = b0;
  int64_t last = b1;
  const int64_t h = high ? 1 : 0;
  // Coefficients near the axis ends: their own functions, over the axis.
  auto add = [&](int64_t k) {
    const HVBoundaryFunction f = boundaryFunction(2 * k + h, m);
    total += boundaryEnergy(f, s, m, n, 0, n - 1);
    inside += boundaryEnergy(f, s, m, n, x0, x1);
  };
  if (b0 == 0) {
    add(0);
    first = 1;
  }
  // The extension at the far end shapes the last low-pass coefficients from
  // position m - 1 on and the last high-pass ones from m - 2 on.
  while (last >= first && 2 * last + h >= m - (high ? 2 : 1)) {
    add(last);
    --last;
  }
  if (last >= first) {
    const HVSynthesisFunction& f = high ? kHigh : kLow;
    total += static_cast<double>(last - first + 1) * wholeEnergy(f, s);
    inside += interiorEnergy(f, first, last, h, s, x0, x1);
  }
  if (!(total > 0.0)) return 0.0;
  return std::clamp(inside / total, 0.0, 1.0);
}

// ---- HVBlockWeighting -------------------------------------------------------

HVBlockWeighting::HVBlockWeighting(const HVOX3ImageDesc* desc) : desc_(desc) {
  region_.setFromSize(static_cast<int32_t>(desc->width), static_cast<int32_t>(desc->height));
}

HVBlockWeighting::~HVBlockWeighting() = default;

bool HVBlockWeighting::coversBand(uint8_t code) const {
  return bandLevelAtLeast(code, regionLevel_, desc_->levelCount);
}

uint32_t HVBlockWeighting::gridWidth() const { return gridSize(desc_->width, regionLevel_); }
uint32_t HVBlockWeighting::gridHeight() const { return gridSize(desc_->height, regionLevel_); }

// ---- HVRoiWeighting ---------------------------------------------------------

HVRoiWeighting::HVRoiWeighting(const HVOX3ImageDesc* desc) : HVBlockWeighting(desc) {}

HVRoiWeighting::~HVRoiWeighting() = default;

HVStatus HVRoiWeighting::setRegion(const HVRect& rectangle, uint8_t level) {
  if (rectangle.x0 < 0 || rectangle.y0 < 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (rectangle.isEmpty()) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint32_t levels = desc_->levelCount;
  // A description whose subband table could not be built has nothing to map.
  if (desc_->subbandCount != 4 * levels + 1) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint32_t regionLevel = uint32_t{desc_->firstLevel} + level;
  if (regionLevel > levels) return HV_STATUS_OX3_BAD_ARGUMENT;

  // The valid region `level` levels below the first level.
  HVRect valid;
  HV_RETURN_IF_ERROR(rectAtLevel(desc_->validRegion, level, valid));
  const int64_t rx0 = int64_t{rectangle.x0} + valid.x0;
  const int64_t ry0 = int64_t{rectangle.y0} + valid.y0;
  const int64_t rx1 = int64_t{rectangle.x1} + valid.x0;
  const int64_t ry1 = int64_t{rectangle.y1} + valid.y0;
  if (rx1 > valid.x1 || ry1 > valid.y1) return HV_STATUS_OX3_BAD_ARGUMENT;

  const uint32_t count = desc_->subbandCount;
  std::unique_ptr<HVRect[]> rects(new (std::nothrow) HVRect[count]);
  if (!rects) return HV_STATUS_OX3_OUT_OF_MEMORY;

  const HVRect region(static_cast<int32_t>(rx0), static_cast<int32_t>(ry0),
                      static_cast<int32_t>(rx1), static_cast<int32_t>(ry1));
  HVRect t = region;
  int64_t w = gridSize(desc_->width, static_cast<uint8_t>(regionLevel));
  int64_t h = gridSize(desc_->height, static_cast<uint8_t>(regionLevel));
  uint32_t c = 4 * (levels - regionLevel);
  for (uint32_t rep = regionLevel; rep < levels; ++rep) {
    HVRect hh;
    HVRect lowAcross;
    highRange(t.x0, t.x1, w, hh.x0, hh.x1);
    highRange(t.y0, t.y1, h, hh.y0, hh.y1);
    lowRange(t.x0, t.x1, w, lowAcross.x0, lowAcross.x1);
    lowRange(t.y0, t.y1, h, lowAcross.y0, lowAcross.y1);
    rects[c] = hh;
    rects[c - 1] = HVRect(lowAcross.x0, hh.y0, lowAcross.x1, hh.y1);
    rects[c - 2] = HVRect(hh.x0, lowAcross.y0, hh.x1, lowAcross.y1);
    rects[c - 3] = lowAcross;
    t = lowAcross;
    w = (w + 1) >> 1;
    h = (h + 1) >> 1;
    c -= 4;
  }
  rects[0] = t;

  subbandRects_ = std::move(rects);
  subbandRectCount_ = count;
  region_ = region;
  regionLevel_ = static_cast<uint8_t>(regionLevel);
  cacheValid_ = false;
  return HV_STATUS_SUCCESS;
}

HVRect HVRoiWeighting::subbandRect(uint8_t code) const {
  if (!subbandRects_ || code >= subbandRectCount_) return HVRect();
  return subbandRects_[code];
}

void HVRoiWeighting::nominalRect(const HVOX3PacketSlot& address, int64_t& x0, int64_t& y0,
                                 int64_t& x1, int64_t& y1) const {
  uint16_t row = 0;
  uint16_t column = 0;
  desc_->blockRowColumn(address.subband, address.block, row, column);
  const int64_t bs = desc_->codeBlockSize;
  x0 = int64_t{column} * bs;
  y0 = int64_t{row} * bs;
  x1 = x0 + bs - 1;
  y1 = y0 + bs - 1;
}

bool HVRoiWeighting::blockInside(const HVOX3PacketSlot& address) const {
  if (!coversBand(address.subband)) return false;
  const HVRect r = subbandRect(address.subband);
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  nominalRect(address, x0, y0, x1, y1);
  return r.x0 <= x1 && r.x1 >= x0 && r.y0 <= y1 && r.y1 >= y0;
}

bool HVRoiWeighting::blockPartlyInside(const HVOX3PacketSlot& address) const {
  if (!blockInside(address)) return false;
  const HVRect r = subbandRect(address.subband);
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  nominalRect(address, x0, y0, x1, y1);
  return r.x0 > x0 || r.x1 < x1 || r.y0 > y0 || r.y1 < y1;
}

bool HVRoiWeighting::blockCut(const HVOX3PacketSlot& address) const {
  if (!blockInside(address)) return false;
  const HVRect r = subbandRect(address.subband);
  const HVRect b = desc_->blockRect(address.subband, address.block);
  return r.x0 > b.x0 || r.x1 < b.x1 || r.y0 > b.y0 || r.y1 < b.y1;
}

double HVRoiWeighting::blockWeight(const HVOX3PacketSlot& address) const {
  if (cacheValid_ && cacheSubband_ == address.subband && cacheBlock_ == address.block) {
    return cacheWeight_;
  }
  cacheWeight_ = computeBlockWeight(address);
  cacheSubband_ = address.subband;
  cacheBlock_ = address.block;
  cacheValid_ = true;
  return cacheWeight_;
}

double HVRoiWeighting::computeBlockWeight(const HVOX3PacketSlot& address) const {
  const HVSubbandHalves halves = subbandHalfFlags(address.subband, desc_->levelCount);
  // The band's level in the region level's grid.
  const int level = int{halves.level} - int{regionLevel_};
  if (level < 0) return 0.0;
  if (level == 0 && (halves.highAcross || halves.highDown)) return 0.0;
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  nominalRect(address, x0, y0, x1, y1);
  const double across = axisEnergyShare(static_cast<uint32_t>(level), halves.highAcross,
                                        gridWidth(), region_.x0, region_.x1, x0, x1);
  if (across == 0.0) return 0.0;
  return across * axisEnergyShare(static_cast<uint32_t>(level), halves.highDown, gridHeight(),
                                  region_.y0, region_.y1, y0, y1);
}

HVStatus HVRoiWeighting::blockHook(const HVOX3PacketSlot& /*address*/,
                                   int32_t* const* /*planes*/) {
  return HV_STATUS_SUCCESS;
}

HVStatus HVRoiWeighting::copyWindow(const HVOX3PacketSlot& address, int32_t* const* destination,
                                    int32_t /*destFirstColumn*/, int32_t /*destLastColumn*/,
                                    int32_t /*destFirstRow*/, int32_t /*destLastRow*/,
                                    const int32_t* const* source, int32_t firstColumn,
                                    int32_t lastColumn, int32_t firstRow, int32_t lastRow) {
  if (destination == nullptr || source == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  uint16_t w = 0;
  uint16_t h = 0;
  desc_->blockSize(address.subband, address.block, w, h);
  const int64_t c0 = std::max<int64_t>(firstColumn, 0);
  const int64_t c1 = std::min<int64_t>(lastColumn, int64_t{w} - 1);
  const int64_t r0 = std::max<int64_t>(firstRow, 0);
  const int64_t r1 = std::min<int64_t>(lastRow, int64_t{h} - 1);
  for (uint32_t b = 0; b < desc_->bandCount; ++b) {
    if (destination[b] == nullptr || source[b] == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (c0 > c1 || r0 > r1) return HV_STATUS_SUCCESS;
  const size_t count = static_cast<size_t>(c1 - c0 + 1);
  for (uint32_t b = 0; b < desc_->bandCount; ++b) {
    for (int64_t r = r0; r <= r1; ++r) {
      const size_t at = static_cast<size_t>(r * w + c0);
      std::memmove(destination[b] + at, source[b] + at, count * sizeof(int32_t));
    }
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
