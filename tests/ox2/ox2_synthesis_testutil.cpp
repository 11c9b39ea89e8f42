/*
 * Produces the expected results for the synthesis tests in the plainest way, always from whole
 * lines and whole planes. A random pyramid gets its subband sizes first, then its values, and is
 * then folded from the coarsest level to the full image. The same subbands are copied into the
 * leaves of a tree under test, so both sides start from equal input. Subband order is the shared
 * agreement: the size lists, the index arithmetic and the leaf numbers must all follow it.
 */
#include "tests/ox2/ox2_synthesis_testutil.h"

#include "ox2/ox2_huffman.h"
#include "ox2/ox2_synthesis.h"

namespace Halvern::ox2test {

namespace {

// Reflects an index about the end samples without repeating them: for n = 5, -1 becomes 1 and 5
// becomes 3. The loop covers a reflection that overshoots the other end. A line of one sample must
// return early, because index 1 would otherwise swing between 1 and -1 forever.
int32_t mirror(int32_t j, int32_t n) {
  if (n == 1) return 0;
  while (j < 0 || j >= n) {
    if (j < 0) j = -j;
    if (j >= n) j = 2 * (n - 1) - j;
  }
  return j;
}

}  // namespace

std::vector<float> oracleLine(const std::vector<float>& low, const std::vector<float>& high) {
  const int32_t n = static_cast<int32_t>(low.size() + high.size());
  std::vector<float> x(n);
  // Needs low to be as long as high or one longer; otherwise i / 2 runs past the shorter half.
  for (int32_t i = 0; i < n; ++i) x[i] = (i % 2 == 0) ? low[i / 2] : high[i / 2];
  // A single sample is passed through unlifted.
  if (n == 1) return x;
  auto at = [&](int32_t j) { return x[mirror(j, n)]; };
  const float factors[4] = {kOX2LiftDelta, kOX2LiftGamma, kOX2LiftBeta, kOX2LiftAlpha};
  for (int step = 0; step < 4; ++step) {
    const int32_t parity = step % 2;  // even samples in the first and third step
    // Reflection keeps an index's parity, so each neighbour belongs to the half that this step
    // leaves alone.
    std::vector<float> next = x;
    for (int32_t i = parity; i < n; i += 2) {
      const float neighbours = at(i - 1) + at(i + 1);
      const float term = factors[step] * neighbours;
      // The first two steps subtract and the last two add. The neighbours are summed before the
      // multiplication, and changing that order could change the last bit of the result.
      next[i] = step < 2 ? x[i] - term : x[i] + term;
    }
    x = next;
  }
  return x;
}

std::vector<float> randomFloats(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> d(-300.0f, 300.0f);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

Plane oracleLevel(const Plane& ll, const Plane& hl, const Plane& lh, const Plane& hh, int32_t W,
                  int32_t H) {
  // Joins a low and a high half vertically. Both need the given width, and their heights must add
  // up to H. A width of 0 gives an empty plane, which the row pass accepts as an empty high half.
  auto columns = [&](const Plane& lo, const Plane& hi, int32_t width) {
    Plane out;
    out.w = width;
    out.h = H;
    out.v.assign(static_cast<size_t>(width) * H, 0.0f);
    for (int32_t x = 0; x < width; ++x) {
      std::vector<float> l(lo.h), hv(hi.h);
      for (int32_t y = 0; y < lo.h; ++y) l[y] = lo.at(x, y);
      for (int32_t y = 0; y < hi.h; ++y) hv[y] = hi.at(x, y);
      const std::vector<float> line = oracleLine(l, hv);
      for (int32_t y = 0; y < H; ++y) out.v[static_cast<size_t>(y) * width + x] = line[y];
    }
    return out;
  };
  // The two subbands that are low in x form the left input of the row pass, and the two that are
  // high in x form the right one.
  const Plane L = columns(ll, lh, ll.w);
  const Plane Hh = columns(hl, hh, hl.w);
  Plane out;
  out.w = W;
  out.h = H;
  out.v.resize(static_cast<size_t>(W) * H);
  for (int32_t y = 0; y < H; ++y) {
    std::vector<float> l(L.w), hv(Hh.w);
    for (int32_t x = 0; x < L.w; ++x) l[x] = L.at(x, y);
    for (int32_t x = 0; x < Hh.w; ++x) hv[x] = Hh.at(x, y);
    const std::vector<float> line = oracleLine(l, hv);
    for (int32_t x = 0; x < W; ++x) out.v[static_cast<size_t>(y) * W + x] = line[x];
  }
  return out;
}

void subbandSizes(int32_t W, int32_t H, int32_t levels, std::vector<int32_t>& widths,
                  std::vector<int32_t>& heights) {
  std::vector<int32_t> ws(levels + 1), hs(levels + 1);
  ws[0] = W;
  hs[0] = H;
  for (int32_t l = 1; l <= levels; ++l) {
    // The low half rounds up, so a width of 7 goes to 4, 2 and 1.
    ws[l] = (ws[l - 1] + 1) / 2;
    hs[l] = (hs[l - 1] + 1) / 2;
  }
  widths = {ws[levels]};
  heights = {hs[levels]};
  for (int32_t l = levels; l >= 1; --l) {
    const int32_t pw = ws[l - 1], ph = hs[l - 1];
    // High halves come from the parent's size, not from the rounded low size. For W = 7 and two
    // levels the widths are 2, then 2, 2, 2, then 3, 4, 3.
    widths.insert(widths.end(), {pw / 2, (pw + 1) / 2, pw / 2});
    heights.insert(heights.end(), {(ph + 1) / 2, ph / 2, ph / 2});
  }
}

void synthesizePyramid(Pyramid& py, int32_t W, int32_t H, int32_t levels) {
  std::vector<int32_t> ws(levels + 1), hs(levels + 1);
  ws[0] = W;
  hs[0] = H;
  for (int32_t l = 1; l <= levels; ++l) {
    ws[l] = (ws[l - 1] + 1) / 2;
    hs[l] = (hs[l - 1] + 1) / 2;
  }
  Plane cur = py.subbands[0];
  for (int32_t l = levels; l >= 1; --l) {
    // Index of the first of the level's three subbands: with three levels, level 3 starts at 1,
    // level 2 at 4 and level 1 at 7.
    const size_t k = 1 + 3 * static_cast<size_t>(levels - l);
    // The target size must be passed in, because a low half of 4 can come from a parent of 7 or of
    // 8.
    cur = oracleLevel(cur, py.subbands[k], py.subbands[k + 1], py.subbands[k + 2], ws[l - 1],
                      hs[l - 1]);
  }
  py.image = cur;
}

Pyramid randomPyramid(std::mt19937& rng, int32_t W, int32_t H, int32_t levels) {
  std::vector<int32_t> widths, heights;
  subbandSizes(W, H, levels, widths, heights);
  Pyramid py;
  for (size_t k = 0; k < widths.size(); ++k) {
    Plane p;
    p.w = widths[k];
    p.h = heights[k];
    p.v = randomFloats(rng, static_cast<size_t>(p.w) * p.h);
    py.subbands.push_back(p);
  }
  synthesizePyramid(py, W, H, levels);
  return py;
}

void fillLeaves(HVOX2LevelNode& root, const Pyramid& py) {
  std::vector<HVOX2LevelNode*> leaves;
  root.collectLeaves(leaves);
  for (HVOX2LevelNode* leaf : leaves) {
    const HVRect& r = leaf->getRegion();
    // An empty leaf is skipped before allocation and so gets no memory here.
    if (r.isEmpty()) continue;
    leaf->allocate();
    const Plane& s = py.subbands[leaf->getLeafNumber()];
    for (uint32_t b = 0; b < leaf->getBandCount(); ++b) {
      for (int32_t y = r.y0; y <= r.y1; ++y) {
        for (int32_t x = r.x0; x <= r.x1; ++x) {
          // The leaf's region is in the coordinates of its own subband, so the source takes x and
          // y directly and only the destination subtracts the region's origin.
          leaf->plane(b)[(y - r.y0) * leaf->getStride() + (x - r.x0)] = s.at(x, y);
        }
      }
    }
  }
}

}  // namespace Halvern::ox2test
