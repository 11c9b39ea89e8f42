// The level tree, its overlap and remainder trees, and strip decoding of
// whole multi-level streams against the scalar synthesis oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "image/pixel.h"
#include "image/pixel_buffer.h"
#include "ox2/ox2_file.h"
#include "ox2/ox2_huffman.h"
#include "ox2/ox2_synthesis.h"
#include "support/exception.h"
#include "tests/ox2/ox2_huffman_testutil.h"
#include "tools/ox2_stream_writer.h"
#include "tests/ox2/ox2_synthesis_testutil.h"
#include "tests/support/delegate_fakes_testutil.h"

namespace Halvern {
namespace {

using namespace ox2test;

// Runs a callable and turns a thrown HVUtilException into its status, so that the throwing tree
// functions can be checked with EXPECT_EQ. A call that returns normally gives HV_STATUS_SUCCESS,
// which lets one table mix refused and accepted inputs. An exception of another type passes
// through to the test framework.
template <typename F>
HV_MUST_USE HVStatus thrownStatus(F&& f) {
  try {
    f();
  } catch (const HVUtilException& e) {
    return e.status;
  }
  return HV_STATUS_SUCCESS;
}

// ---- construction -----------------------------------------------------------------

TEST(OX2LevelTree, TreeAtTheCoarsestLevelIsOneLeaf) {
  // Decode level 2 of a two-level stream leaves nothing to split, so the root itself is leaf 0.
  // The region is inclusive and covers the whole level: 40 halves to 20 and then 10, and 30 to 15
  // and then 8.
  auto tree = HVOX2LevelNode::createTree(40, 30, 3, 2, HVRect(0, 0, 9, 7), 2);
  EXPECT_TRUE(tree->isLeaf());
  EXPECT_EQ(tree->getLeafNumber(), 0u);
  EXPECT_EQ(tree->getLevelWidth(), 10);
  EXPECT_EQ(tree->getLevelHeight(), 8);
}

TEST(OX2LevelTree, LeavesAreNumberedInSubbandOrder) {
  auto tree = HVOX2LevelNode::createTree(40, 30, 1, 2, HVRect(0, 0, 39, 29), 0);
  // (path of children from the root, leaf number)
  struct Leaf {
    // Each pair is (x half, y half), with 0 for the low half and 1 for the high half.
    std::vector<std::pair<int, int>> path;
    uint32_t number;
  };
  // Numbering runs from coarse to fine. The root's child (0, 0) is split again and holds leaves 0
  // to 3, while its three other children are leaves themselves and follow as 4 to 6. Within a node
  // the x-high child comes before the y-high one.
  const Leaf leaves[] = {
      {{{0, 0}, {0, 0}}, 0}, {{{0, 0}, {1, 0}}, 1}, {{{0, 0}, {0, 1}}, 2}, {{{0, 0}, {1, 1}}, 3},
      {{{1, 0}}, 4},         {{{0, 1}}, 5},         {{{1, 1}}, 6},
  };
  for (const Leaf& l : leaves) {
    HVOX2LevelNode* n = tree.get();
    // An unbraced walk down from the root; the null check after it catches a path that is longer
    // than the tree is deep at its last step.
    for (const auto& [cx, cy] : l.path) n = n->child(cx, cy);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->isLeaf());
    EXPECT_EQ(n->getLeafNumber(), l.number);
  }
  EXPECT_EQ(HVOX2LevelNode::firstLeaf(tree.get())->getLeafNumber(), 0u);
  // Level sizes follow the halving: 40 x 30 -> x-high 20, y-high 15.
  EXPECT_EQ(tree->child(1, 1)->getLevelWidth(), 20);
  EXPECT_EQ(tree->child(1, 1)->getLevelHeight(), 15);
  // The second split starts from 20 x 15. The high half of 20 is 10, but the low half of 15 rounds
  // up to 8, so odd sizes give their extra sample to the low band.
  EXPECT_EQ(tree->child(0, 0)->child(1, 0)->getLevelWidth(), 10);
  EXPECT_EQ(tree->child(0, 0)->child(1, 0)->getLevelHeight(), 8);
  EXPECT_EQ(tree->child(1, 1)->getGain(), 0.7566640973091125f);
}

TEST(OX2LevelTree, ChildRegions) {
  struct Case {
    // An inclusive span s0..s1 in the parent, the parent's size, the half (0 low, 1 high) and the
    // inclusive span expected in that half.
    int32_t s0, s1, parentSize;
    int c;
    int32_t start, end;
  };
  // The child span is wider than plain halving: 0..63 needs coefficients up to 33, not 31, and
  // 64..99 starts at 31 in the low half and 30 in the high half. Ends are clamped to the band, so
  // a parent of 11 stops at 5 in its low half of six samples and at 4 in its high half of five. An
  // end one below the start marks an empty span.
  const Case cases[] = {
      {0, 63, 100, 0, 0, 33},  {0, 63, 100, 1, 0, 33},  {64, 99, 100, 0, 31, 49},
      {64, 99, 100, 1, 30, 49}, {0, 0, 100, 0, 0, 3},   // 5 samples before the clamp
      {10, 10, 11, 0, 4, 5},   {10, 10, 11, 1, 3, 4},   // clamped to the band
      {0, 0, 1, 1, 0, -1},                              // a band without samples
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s0 << ".." << c.s1 << " of " << c.parentSize << " c "
                                    << c.c);
    // The same span goes in for x and y, so one table row checks both axes at once.
    const HVRect r = childRegion(HVRect(c.s0, c.s0, c.s1, c.s1), c.parentSize, c.parentSize,
                                 c.c, c.c);
    EXPECT_EQ(r, HVRect(c.start, c.start, c.end, c.end));
  }
}

TEST(OX2LevelTree, RefusesBadRegionsAndLevels) {
  struct Case {
    const char* what;
    uint32_t w, h;
    // The first number is how many levels the stream holds, the second the level to decode at.
    // Level 0 is full size and a negative level enlarges: 5 x 3 at level -1 is 10 x 6, which makes
    // 0..9 by 0..5 a valid region.
    int32_t levels, level;
    HVRect region;
    HVStatus status;
  };
  const Case cases[] = {
      {"beyond the width", 10, 10, 1, 0, HVRect(0, 0, 10, 9), HV_STATUS_OX2D_BAD_REGION},
      {"negative origin", 10, 10, 1, 0, HVRect(-1, 0, 5, 5), HV_STATUS_OX2D_BAD_REGION},
      {"inverted", 10, 10, 1, 0, HVRect(5, 5, 4, 5), HV_STATUS_OX2D_BAD_REGION},
      {"level above the levels", 10, 10, 1, 2, HVRect(0, 0, 1, 1), HV_STATUS_OX2D_BAD_LEVEL},
      {"far too deep", 10, 10, 31, -40, HVRect(0, 0, 1, 1), HV_STATUS_OX2D_BAD_LEVEL},
      {"one row high, three levels", 9, 1, 3, 0, HVRect(0, 0, 8, 0), HV_STATUS_SUCCESS},
      {"one sample, two levels", 1, 1, 2, 0, HVRect(0, 0, 0, 0), HV_STATUS_SUCCESS},
      {"magnified", 5, 3, 1, -1, HVRect(0, 0, 9, 5), HV_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the creation is under test, so the returned tree is dropped at once. A row that expects
    // HV_STATUS_SUCCESS passes when nothing is thrown, which covers images too small to be halved
    // in both directions.
    EXPECT_EQ(thrownStatus([&] {
                HVOX2LevelNode::createTree(c.w, c.h, 1, c.levels, c.region, c.level);
              }),
              c.status);
  }
}

// ---- overlap, remainder and merge ----------------------------------------------------

TEST(OX2LevelTree, OverlapAndRemainderRebuildTheNextStrip) {
  // A fixed seed makes the random coefficients the same on each run.
  std::mt19937 rng(21);
  const int32_t W = 29, H = 37, L = 3;
  const Pyramid py = randomPyramid(rng, W, H, L);
  for (int32_t stripHeight : {1, 4, 9, 16}) {
    SCOPED_TRACE(testing::Message() << "strips of " << stripHeight);
    // The condition guarantees at least one row below the first strip. With strips of 16 in 37
    // rows, y0 takes 0 and 16 but not 32, since 48 is past the end.
    for (int32_t y0 = 0; y0 + stripHeight < H; y0 += stripHeight) {
      const HVRect first(2, y0, 25, y0 + stripHeight - 1);
      // The last strip may be short: for y0 = 16 and strips of 16, min(48, 37) - 1 gives rows
      // 32..36.
      const HVRect second(2, y0 + stripHeight, 25, std::min(y0 + 2 * stripHeight, H) - 1);
      auto a = HVOX2LevelNode::createTree(W, H, 2, L, first, 0);
      auto b = HVOX2LevelNode::createTree(W, H, 2, L, second, 0);
      // Only the first strip's tree is filled here. What reaches b from the overlap can therefore
      // come only from a.
      fillLeaves(*a, py);
      auto overlap = HVOX2LevelNode::extractOverlap(a.get(), b.get(), nullptr);
      ASSERT_NE(overlap, nullptr);
      // The remainder is b less what the overlap already supplies. Filling just that part stands
      // for decoding only the coefficients that the previous strip did not leave behind.
      auto remainder = HVOX2LevelNode::remainderTree(b.get(), overlap.get(), nullptr);
      fillLeaves(*remainder, py);
      // Between them the two merges must cover b completely. A gap or a shifted copy shows up in
      // the comparison below, because b's own leaves are never filled directly.
      b->merge(remainder.get());
      b->merge(overlap.get());
      // Every leaf of b now holds its subband's values, in both bands.
      std::vector<HVOX2LevelNode*> leaves;
      b->collectLeaves(leaves);
      for (HVOX2LevelNode* leaf : leaves) {
        const HVRect& r = leaf->getRegion();
        // Leaf numbers double as indices into the pyramid's subbands, which ties a leaf to its
        // source whatever order collectLeaves returns.
        const Plane& s = py.subbands[leaf->getLeafNumber()];
        for (uint32_t band = 0; band < 2; ++band) {
          ASSERT_NE(leaf->plane(band), nullptr);
          for (int32_t y = r.y0; y <= r.y1; ++y) {
            for (int32_t x = r.x0; x <= r.x1; ++x) {
              // A leaf's plane starts at its region's corner, so subband coordinates have the
              // origin subtracted: with x0 = 3, column 5 is at offset 2. Exact equality is right
              // because the values are only copied, not computed.
              ASSERT_EQ(leaf->plane(band)[(y - r.y0) * leaf->getStride() + (x - r.x0)],
                        s.at(x, y))
                  << "leaf " << leaf->getLeafNumber() << " at " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(OX2LevelTree, OverlapOfDisjointTreesIsNone) {
  // Strips far apart share no coefficient at the finest leaves.
  auto a = HVOX2LevelNode::createTree(64, 200, 1, 1, HVRect(0, 0, 63, 9), 0);
  auto b = HVOX2LevelNode::createTree(64, 200, 1, 1, HVRect(0, 150, 63, 159), 0);
  std::mt19937 rng(1);
  fillLeaves(*a, randomPyramid(rng, 64, 200, 1));
  // Rows 0..9 and 150..159 are too far apart even with the filter margin. This is reported by an
  // exception, not by an empty tree.
  EXPECT_EQ(thrownStatus([&] { HVOX2LevelNode::extractOverlap(a.get(), b.get(), nullptr); }),
            HV_STATUS_OX2D_OVERLAP_REGION);
  // A null next tree is a normal case, not an error: there is no following strip to save
  // coefficients for, and the result is null.
  EXPECT_EQ(HVOX2LevelNode::extractOverlap(a.get(), nullptr, nullptr), nullptr);
}

TEST(OX2LevelTree, MismatchedTreesAreInternalErrors) {
  // The valid partner for the mismatches: one band and one level, rows 0..7. Each tree after it
  // covers rows 8..15 and differs in a single property, the band count or the depth.
  auto oneBand = HVOX2LevelNode::createTree(16, 16, 1, 1, HVRect(0, 0, 15, 7), 0);
  auto twoBands = HVOX2LevelNode::createTree(16, 16, 2, 1, HVRect(0, 8, 15, 15), 0);
  auto shallow = HVOX2LevelNode::createTree(16, 16, 1, 0, HVRect(0, 8, 15, 15), 0);
  EXPECT_EQ(thrownStatus([&] {
              HVOX2LevelNode::extractOverlap(oneBand.get(), twoBands.get(), nullptr);
            }),
            HV_STATUS_OX2D_OVERLAP_BANDS);
  // With no levels the shallow tree is a lone leaf, whereas oneBand has children, so the two
  // cannot be walked side by side.
  EXPECT_EQ(thrownStatus([&] {
              HVOX2LevelNode::extractOverlap(oneBand.get(), shallow.get(), nullptr);
            }),
            HV_STATUS_OX2D_OVERLAP_SHAPE);
  EXPECT_EQ(thrownStatus([&] { oneBand->merge(shallow.get()); }), HV_STATUS_OX2D_MERGE_SHAPE);
  // An "overlap" that is not the top of the tree it is merged into.
  auto lower = HVOX2LevelNode::createTree(16, 16, 1, 0, HVRect(0, 4, 15, 6), 0);
  auto upper = HVOX2LevelNode::createTree(16, 16, 1, 0, HVRect(0, 0, 15, 5), 0);
  // The upper tree starts at row 0 and the lower one at row 4. An overlap has to begin where its
  // target begins, so the shared rows 4 and 5 do not make it acceptable.
  EXPECT_EQ(thrownStatus([&] {
              HVOX2LevelNode::remainderTree(lower.get(), upper.get(), nullptr);
            }),
            HV_STATUS_OX2D_OVERLAP_REGION);
  // Gives upper its planes before the merge, so that the mismatched rows are what the merge has to
  // object to and not a source without storage.
  upper->allocate();
  EXPECT_EQ(thrownStatus([&] { lower->merge(upper.get()); }), HV_STATUS_OX2D_MERGE_REGION);
}

// ---- strip decoding of whole streams ---------------------------------------------------

// A multi-level one-band stream whose every subband is cut into tiles and
// blocks, coded with variable-length codes; the indices are kept for the
// oracle.
struct Coded {
  std::vector<uint8_t> bytes;
  // Offsets of the written parts, filled in by buildStream; the corruption test uses them to find
  // the first block of the finest subband.
  Layout layout;
  std::vector<std::vector<int32_t>> indices;  // per subband, row-major
  std::vector<float> steps;                   // per subband
  int32_t W = 0, H = 0, L = 0;
  // Offsets into the dither pattern, x first and then y. One pair serves every subband of the
  // stream.
  uint8_t dither[2] = {0, 0};
};

// Builds the stream subband by subband: random indices, a step, tiles, and for each tile one code
// made from the symbols of its blocks. Everything random is drawn from rng in sequence, so adding
// or moving a draw changes all the data that follows for a given seed.
Coded codedStream(std::mt19937& rng, int32_t W, int32_t H, int32_t L) {
  Coded c;
  c.W = W;
  c.H = H;
  c.L = L;
  c.dither[0] = static_cast<uint8_t>(rng());
  c.dither[1] = static_cast<uint8_t>(rng());
  Stream s;
  s.bands = 1;
  s.levels = static_cast<uint32_t>(L);
  s.width = static_cast<uint32_t>(W);
  s.height = static_cast<uint32_t>(H);
  std::vector<int32_t> widths, heights;
  subbandSizes(W, H, L, widths, heights);
  for (size_t k = 0; k < widths.size(); ++k) {
    const int32_t sw = widths[k], sh = heights[k];
    std::vector<int32_t> idx(static_cast<size_t>(sw) * sh);
    for (int32_t& v : idx) {
      // Five draws in ten give zero, four give -30..30 and one gives -1000..1000. That mix yields
      // runs of zeros and whole zero blocks as well as some large values.
      const uint32_t r = rng() % 10;
      v = r < 5 ? 0 : (r < 9 ? static_cast<int32_t>(rng() % 61) - 30
                             : static_cast<int32_t>(rng() % 2001) - 1000);
    }
    // Steps run from 0.5 to 5.75 in units of 0.75. All tiles of a subband share the step, as the
    // oracle keeps only one for each subband.
    const float step = 0.5f + static_cast<float>(rng() % 8) * 0.75f;
    c.indices.push_back(idx);
    c.steps.push_back(step);
    Subband sub;
    sub.ditherX = c.dither[0];
    sub.ditherY = c.dither[1];
    // Tiles on a 2 x 2 grid when the subband is large enough.
    const int32_t tx = sw > 6 ? sw / 2 : sw;
    // Heights round up past the half, so 15 rows split into 8 and 7. Widths round down, so an odd
    // width leaves a third column one sample wide: 19 gives 0..8, 9..17 and 18.
    const int32_t ty = sh > 6 ? sh / 2 + 1 : sh;
    // A subband without rows or columns, such as the y-high ones of a 23 x 1 image, gets no tiles.
    // It is still added to the stream and to the index and step lists, so the subband numbers stay
    // aligned.
    for (int32_t y0 = 0; y0 < sh; y0 += ty) {
      for (int32_t x0 = 0; x0 < sw; x0 += tx) {
        Tile tile;
        tile.rect = HVRect(x0, y0, std::min(x0 + tx, sw) - 1, std::min(y0 + ty, sh) - 1);
        Band band;
        band.step = step;
        // Sides of 2 to 7, chosen without regard to the tile's size, so the last blocks of a row
        // or column are often cut off by the tile's edge.
        band.blockWidth = 2 + rng() % 6;
        band.blockHeight = 2 + rng() % 6;
        // All blocks of a band share the band's code.
        std::vector<std::vector<CodedSymbol>> blockSyms;
        std::vector<bool> blockZero;
        std::vector<uint64_t> freq(256, 0);
        for (int64_t by = tile.rect.y0; by <= tile.rect.y1; by += band.blockHeight) {
          for (int64_t bx = tile.rect.x0; bx <= tile.rect.x1; bx += band.blockWidth) {
            std::vector<int32_t> coeffs;
            for (int64_t y = by; y <= std::min<int64_t>(by + band.blockHeight - 1, tile.rect.y1);
                 ++y) {
              for (int64_t x = bx;
                   x <= std::min<int64_t>(bx + band.blockWidth - 1, tile.rect.x1); ++x) {
                // Coefficients are gathered row by row within the clipped block. The index uses
                // the subband's width because block positions are in subband coordinates, not
                // relative to the tile.
                coeffs.push_back(idx[static_cast<size_t>(y * sw + x)]);
              }
            }
            blockSyms.push_back(symbolsForCoefficients(coeffs, &rng));
            blockZero.push_back(std::all_of(coeffs.begin(), coeffs.end(),
                                            [](int32_t v) { return v == 0; }));
            for (const CodedSymbol& cs : blockSyms.back()) ++freq[cs.symbol];
          }
        }
        // The code can be made only after all blocks have been counted, which is why symbols are
        // collected in one pass and encoded in a second.
        const HuffmanCode code = codeForFrequencies(freq);
        std::memcpy(band.counts, code.counts, 16);
        band.symbols = code.symbols;
        // All-zero blocks are now and then only their marker.
        for (size_t j = 0; j < blockSyms.size(); ++j) {
          // A zero block has two encodings, its ordinary symbols or the bare marker, and about
          // half get the marker. Both must decode to zeros, so the oracle need not know which was
          // used. The draw happens only for zero blocks.
          band.blocks.push_back(blockZero[j] && rng() % 2 ? emptyBlock()
                                                          : encodeSymbols(code, blockSyms[j]));
        }
        tile.bands.push_back(band);
        sub.tiles.push_back(tile);
      }
    }
    s.subbands.push_back(sub);
  }
  c.bytes = buildStream(s, &c.layout);
  return c;
}

// The oracle: the region's grey pixels at decode level M.
std::vector<uint8_t> oraclePixels(const Coded& c, int32_t M, bool dither, const HVRect& region) {
  // Size at the level and the leaves' gains from a tree over the whole of it.
  int64_t w = c.W, h = c.H;
  // Each halving rounds up, so 37 gives 19 and then 10.
  for (int32_t i = 0; i < M; ++i) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  if (M < 0) {
    w <<= -M;
    h <<= -M;
  }
  // A negative M adds levels above the coded ones. For L = 2 and M = -1 there are three levels and
  // ten subbands, of which the stream codes seven.
  const int32_t levels = c.L - M;
  auto tree = HVOX2LevelNode::createTree(c.W, c.H, 1, c.L, HVRect(0, 0, w - 1, h - 1), M);
  std::vector<HVOX2LevelNode*> leaves;
  tree->collectLeaves(leaves);
  std::vector<float> gains(leaves.size());
  // Gains are stored by leaf number, so the order in which the leaves were collected does not
  // matter.
  for (HVOX2LevelNode* leaf : leaves) gains[leaf->getLeafNumber()] = leaf->getGain();
  std::vector<int32_t> widths, heights;
  subbandSizes(static_cast<int32_t>(w), static_cast<int32_t>(h), levels, widths, heights);
  Pyramid py;
  for (size_t k = 0; k < widths.size(); ++k) {
    Plane p;
    p.w = widths[k];
    p.h = heights[k];
    p.v.assign(static_cast<size_t>(p.w) * p.h, 0.0f);
    // Subbands are ordered from coarse to fine, so k names the same subband at any decode level.
    // Those past the coded ones exist only when enlarging and stay zero; when reducing, the finest
    // coded ones are simply not reached.
    if (k < c.indices.size()) {
      const float s = effectiveStep(c.steps[k], gains[k], M);
      for (int32_t y = 0; y < p.h; ++y) {
        for (int32_t x = 0; x < p.w; ++x) {
          float v = dequantizeIndex(c.indices[k][static_cast<size_t>(y) * p.w + x], s, s * 0.5f);
          if (dither && s != 0.0f) {
            // The pattern takes the row first. Its offset is added to the position within the
            // whole subband, so the value at a coefficient does not depend on tiles, blocks or
            // strips. Coefficients with index zero are shifted too.
            v = v + (-s) * HVOX2DitherPattern::at(c.dither[1] + y, c.dither[0] + x);
          }
          p.v[static_cast<size_t>(y) * p.w + x] = v;
        }
      }
    }
    py.subbands.push_back(p);
  }
  synthesizePyramid(py, static_cast<int32_t>(w), static_cast<int32_t>(h), levels);
  std::vector<uint8_t> out;
  for (int32_t y = region.y0; y <= region.y1; ++y) {
    for (int32_t x = region.x0; x <= region.x1; ++x) {
      // Adding a half before truncating rounds to nearest: 254.7 becomes 255.2 and then 255. The
      // clamp comes before the cast because converting a float outside the range of uint8_t is
      // undefined.
      float v = py.image.at(x, y) + 0.5f;
      v = v < 0.0f ? 0.0f : (v >= 255.0f ? 255.0f : v);
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return out;
}

// Decodes a region strip by strip into one plane; each strip goes into a
// window of the whole buffer.
HV_MUST_USE HVStatus decodeRegion(const std::unique_ptr<HVOX2ImageFile>& file, const HVRect& region,
                      int32_t level, uint32_t stripHeight, std::vector<uint8_t>& pixels,
                      HVInterruptDelegate* interrupt = nullptr) {
  pixels.clear();
  HVOX2DecodeState state(&file, interrupt);
  // The region is inclusive and in the coordinates of the decode level. Strips can be counted and
  // placed only after it is set.
  HV_RETURN_IF_ERROR(state.setRegion(region, level, stripHeight));
  const HVRect& lr = state.getLevelRegion();
  HVPixelBuffer whole(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8),
                      static_cast<uint32_t>(lr.width()), static_cast<uint32_t>(lr.height()));
  HVStatus status = HV_STATUS_SUCCESS;
  for (uint32_t n = 0; n < state.getStripCount() && status == HV_STATUS_SUCCESS; ++n) {
    const HVRect strip = state.stripRect(n);
    // The window shares the memory of the whole buffer, starting at the strip's row relative to
    // the region: with the region at row 7, a strip starting at row 10 is written from buffer row
    // 3.
    HVPixelBuffer window(whole, 0, static_cast<uint32_t>(strip.y0 - lr.y0),
                         static_cast<uint32_t>(strip.width()),
                         static_cast<uint32_t>(strip.height()));
    status = state.decodeStrip(window);
  }
  // Called even after a failed strip so that the read is closed in every case. The strip's own
  // error is returned first, and an error from finish only when all strips succeeded.
  const HVStatus end = state.finish();
  if (status != HV_STATUS_SUCCESS) return status;
  HV_RETURN_IF_ERROR(end);
  const uint8_t* p = whole.getWindowPlane(0);
  pixels.assign(p, p + whole.getTotalWidth() * whole.getTotalHeight());
  return HV_STATUS_SUCCESS;
}

struct Opened {
  // Declared before the file, which holds a plain pointer to it. Members are destroyed in reverse
  // order, so the file goes first while its stream still exists. Moving an Opened does not move
  // either object.
  std::unique_ptr<HVDynamicMemStream> stream;
  std::unique_ptr<HVOX2ImageFile> file;
  HVStatus status = HV_STATUS_FAILURE;
};

Opened openBytes(const std::vector<uint8_t>& bytes, bool dither, bool preload) {
  Opened o;
  o.stream = memoryStream(bytes);
  o.file = std::make_unique<HVOX2ImageFile>(o.stream.get(), dither, false, preload);
  o.status = o.file->initialize();
  return o;
}

TEST(OX2StripDecoding, StripsMatchTheOracleAtEveryLevel) {
  std::mt19937 rng(77);
  // Width, height and levels. The sizes are mostly odd to exercise uneven halving, and the last
  // has a single row and so subbands without samples.
  const int32_t sizes[][3] = {{37, 29, 2}, {16, 40, 3}, {9, 5, 1}, {23, 1, 2}};
  for (const auto& size : sizes) {
    const Coded c = codedStream(rng, size[0], size[1], size[2]);
    for (bool dither : {false, true}) {
      // The dither flag is passed for preload as well, so the two passes also cover tiles loaded
      // up front and tiles read on demand.
      const Opened o = openBytes(c.bytes, dither, dither);
      ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
      for (int32_t M : {0, 1, -1}) {
        if (M > c.L) continue;
        int64_t w = c.W, h = c.H;
        for (int32_t i = 0; i < M; ++i) {
          w = (w + 1) / 2;
          h = (h + 1) / 2;
        }
        if (M < 0) {
          w <<= -M;
          h <<= -M;
        }
        const HVRect regions[] = {
            HVRect(0, 0, static_cast<int32_t>(w - 1), static_cast<int32_t>(h - 1)),
            HVRect(static_cast<int32_t>(w / 3), static_cast<int32_t>(h / 4),
                   static_cast<int32_t>(w - 1 - w / 5), static_cast<int32_t>(h - 1 - h / 6))};
        for (const HVRect& region : regions) {
          const std::vector<uint8_t> expected = oraclePixels(c, M, dither, region);
          // Strips of 64 take most regions in one piece, while single rows lean on the saved
          // overlap at every step. The result must not depend on the choice.
          for (uint32_t stripHeight : {64u, 7u, 2u, 1u}) {
            SCOPED_TRACE(testing::Message()
                         << c.W << "x" << c.H << " L" << c.L << " dither " << dither
                         << " level " << M << " region " << region.x0 << "," << region.y0
                         << "-" << region.x1 << "," << region.y1 << " strips " << stripHeight);
            std::vector<uint8_t> pixels;
            ASSERT_EQ(decodeRegion(o.file, region, M, stripHeight, pixels), HV_STATUS_SUCCESS);
            ASSERT_EQ(pixels.size(), expected.size());
            int mismatches = 0;
            for (size_t i = 0; i < pixels.size(); ++i) {
              // The counter rises only for a differing pixel, and only the first four are printed,
              // which keeps a badly wrong image from flooding the log.
              if (pixels[i] != expected[i] && ++mismatches < 5) {
                ADD_FAILURE() << "pixel " << i << ": " << int(pixels[i]) << " vs "
                              << int(expected[i]);
              }
            }
            EXPECT_EQ(mismatches, 0);
          }
        }
      }
    }
  }
}

TEST(OX2StripDecoding, InterruptEndsTheReadWithItsStatus) {
  std::mt19937 rng(5);
  const Coded c = codedStream(rng, 20, 20, 1);
  const Opened o = openBytes(c.bytes, false, false);
  ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
  for (uint64_t n : {0, 1, 5, 40}) {
    test::InterruptAfter stop(n, HV_STATUS_FAILURE);
    std::vector<uint8_t> pixels;
    // The delegate answers with HV_STATUS_FAILURE, yet the decode has to end with its own
    // interrupt status, whether stopped at the start or further in.
    EXPECT_EQ(decodeRegion(o.file, HVRect(0, 0, 19, 19), 0, 8, pixels, &stop),
              HV_STATUS_OX2D_INTERRUPT)
        << n;
  }
}

TEST(OX2StripDecoding, AStripThatFailedCanBeDecodedAgain) {
  // An interrupted strip leaves no half-advanced block states behind: asked
  // again, it decodes as if nothing had happened.
  std::mt19937 rng(15);
  const Coded c = codedStream(rng, 31, 26, 2);
  const Opened o = openBytes(c.bytes, true, false);
  ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
  const HVRect region(0, 0, 30, 25);
  const std::vector<uint8_t> expected = oraclePixels(c, 0, true, region);
  test::CountingInterrupt interrupt;
  HVOX2DecodeState state(&o.file, &interrupt);
  // Strips of three over 26 rows make nine, the last with rows 24 and 25 only.
  ASSERT_EQ(state.setRegion(region, 0, 3), HV_STATUS_SUCCESS);
  HVPixelBuffer whole(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8), 31, 26);
  for (uint32_t n = 0; n < state.getStripCount(); ++n) {
    const HVRect strip = state.stripRect(n);
    HVPixelBuffer window(whole, 0, static_cast<uint32_t>(strip.y0), 31,
                         static_cast<uint32_t>(strip.height()));
    // Fails the strips at rows 6..8 and 15..17, both in the middle of the image, where the decoder
    // carries coefficients and block positions from one strip to the next.
    if (n == 2 || n == 5) {
      interrupt.answer = HV_STATUS_FAILURE;
      ASSERT_EQ(state.decodeStrip(window), HV_STATUS_OX2D_INTERRUPT);
      // The index must not move on failure, because decodeStrip has no strip argument and would
      // otherwise write the next strip's rows into this window.
      EXPECT_EQ(state.getStripIndex(), n);
      interrupt.answer = HV_STATUS_SUCCESS;
    }
    ASSERT_EQ(state.decodeStrip(window), HV_STATUS_SUCCESS) << n;
  }
  EXPECT_EQ(state.finish(), HV_STATUS_SUCCESS);
  const uint8_t* p = whole.getWindowPlane(0);
  EXPECT_EQ(std::vector<uint8_t>(p, p + expected.size()), expected);
}

TEST(OX2StripDecoding, CorruptedBlocksGiveStatuses) {
  std::mt19937 rng(9);
  const Coded c = codedStream(rng, 14, 11, 1);
  // Every byte from the first block of the finest subband on.
  const uint32_t from = c.layout.blockOffsets.back()[0][0][0];
  // The intact stream has to decode first; otherwise the statuses seen for damaged copies would
  // say nothing about the damage.
  const Opened good = openBytes(c.bytes, true, false);
  ASSERT_EQ(good.status, HV_STATUS_SUCCESS);
  std::vector<uint8_t> reference;
  ASSERT_EQ(decodeRegion(good.file, HVRect(0, 0, 13, 10), 0, 3, reference), HV_STATUS_SUCCESS);
  for (size_t i = from; i < c.bytes.size(); ++i) {
    // All ones, one flipped bit and zero. A value may equal the original byte, in which case the
    // stream is simply intact and decodes.
    for (uint8_t v : {uint8_t{0xFF}, uint8_t(c.bytes[i] ^ 0x10), uint8_t{0x00}}) {
      std::vector<uint8_t> bad = c.bytes;
      bad[i] = v;
      const Opened o = openBytes(bad, true, false);
      // Damage found while opening is an accepted outcome; only streams that open go on to the
      // strips.
      if (o.status != HV_STATUS_SUCCESS) continue;
      std::vector<uint8_t> pixels;
      const HVStatus s = decodeRegion(o.file, HVRect(0, 0, 13, 10), 0, 3, pixels);
      // Either a picture or one of the decoder's statuses; never a crash.
      EXPECT_TRUE(s == HV_STATUS_SUCCESS || (s >= HV_STATUS_OX2D_BASE && s <= HV_STATUS_OX2_MAX))
          << "byte " << i << " status " << s;
    }
  }
}

}  // namespace
}  // namespace Halvern
