/*
 * Tests the R-tree that finds the tiles whose rectangles meet a query rectangle. Tiles are
 * inserted one at a time, and a search hands each hit to a visitor, which the tests use to record
 * the visit order and to stop early. Small trees pin exact orders and split results, while random
 * layouts are compared with a linear scan and walked node by node to check the structure. Exact
 * orders depend on insertion order and on the split rules, so changing either breaks those tests
 * even when the hits are right.
 */
#include "image/tile_rtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace Halvern {
namespace {

using Rect = HVTileRTree::Rect;

// Records every tile it is shown; answers `stopStatus` for the tile at
// position `stopAt` of the visit order.
class RecordingVisitor : public HVTileVisitor {
 public:
  HV_MUST_USE HVStatus visit(int32_t tileIndex) override {
    seen.push_back(tileIndex);
    // The size is taken after the push, so stopAt counts from 1, and the tile that triggers the
    // stop is itself recorded. The default -1 matches no size, so the search runs to its end.
    if (static_cast<int>(seen.size()) == stopAt) return stopStatus;
    return HV_STATUS_SUCCESS;
  }
  std::vector<int32_t> seen;
  int stopAt = -1;
  HVStatus stopStatus = HV_STATUS_SUCCESS;
};

std::vector<int32_t> searchAll(const HVTileRTree& tree, const Rect& q) {
  RecordingVisitor v;
  EXPECT_EQ(tree.search(q, v), HV_STATUS_SUCCESS);
  return v.seen;
}

const Rect kEverything{-1e9, -1e9, 1e9, 1e9};

// Checks the shape of the tree below `node`: levels step down by one, every
// inner entry's rectangle is the cover of its child, non-root nodes keep at
// least the minimum fill. Collects the tile indexes found.
void checkNode(const HVTileRTree::Node& node, bool isRoot, std::vector<int32_t>& tiles) {
  // A failed ASSERT leaves just this call of the recursion; the callers go on with the remaining
  // entries. The tile list can then be short, which the size checks after the walk also report.
  ASSERT_LE(node.count, HVTileRTree::kMaxEntries);
  if (!isRoot) {
    ASSERT_GE(node.count, HVTileRTree::kMinEntries);
  }
  for (int32_t i = 0; i < node.count; ++i) {
    const HVTileRTree::Branch& e = node.entries[i];
    if (node.level == 0) {
      ASSERT_EQ(e.child, nullptr);
      tiles.push_back(e.tileIndex);
      continue;
    }
    ASSERT_NE(e.child, nullptr);
    ASSERT_EQ(e.child->level, node.level - 1);
    const Rect c = HVTileRTree::cover(*e.child);
    EXPECT_EQ(e.rect.xmin, c.xmin);
    EXPECT_EQ(e.rect.ymin, c.ymin);
    EXPECT_EQ(e.rect.xmax, c.xmax);
    EXPECT_EQ(e.rect.ymax, c.ymax);
    checkNode(*e.child, false, tiles);
  }
}

TEST(TileRTree, EmptyTreeVisitsNothing) {
  HVTileRTree tree;
  EXPECT_EQ(tree.getRoot().level, 0);
  EXPECT_EQ(tree.getRoot().count, 0);
  EXPECT_TRUE(searchAll(tree, kEverything).empty());
}

TEST(TileRTree, SmallTreeIsALeafVisitedInTileOrder) {
  HVTileRTree tree;
  for (int32_t i = 0; i < 10; ++i) {
    // 7 and 10 share no factor, so x takes each value from 0 to 9 once: 0, 7, 4, 1, 8 and so on. A
    // tree that ordered its leaf by x would fail the order check below.
    const double x = (i * 7) % 10;  // scattered, not in x order
    ASSERT_EQ(tree.insert(Rect{x, 0, x + 1, 1}, i), HV_STATUS_SUCCESS);
  }
  EXPECT_EQ(tree.getRoot().level, 0);
  EXPECT_EQ(tree.getRoot().count, 10);
  EXPECT_EQ(searchAll(tree, kEverything), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

struct QueryCase {
  const char* name;
  Rect query;
  std::vector<int32_t> expected;
};

TEST(TileRTree, ClosedRectanglesMeetAtTheirEdges) {
  HVTileRTree tree;
  ASSERT_EQ(tree.insert(Rect{0, 0, 10, 10}, 0), HV_STATUS_SUCCESS);
  ASSERT_EQ(tree.insert(Rect{20, 0, 30, 10}, 1), HV_STATUS_SUCCESS);
  const QueryCase cases[] = {
      {"touches right edge of 0", Rect{10, 2, 15, 3}, {0}},
      {"touches both", Rect{10, 0, 20, 10}, {0, 1}},
      {"between them", Rect{10.5, 0, 19.5, 10}, {}},
      {"touches top corner", Rect{-5, -5, 0, 0}, {0}},
      {"below both", Rect{0, 10.001, 30, 20}, {}},
      {"a point inside 1", Rect{25, 5, 25, 5}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchAll(tree, c.query), c.expected);
  }
}

TEST(TileRTree, VisitorStatusEndsTheSearch) {
  HVTileRTree tree;
  // Thirty tiles are more than one leaf holds, so the visitor's status has to come up through an
  // inner node to reach the caller unchanged.
  for (int32_t i = 0; i < 30; ++i) {
    ASSERT_EQ(tree.insert(Rect{double(i), 0, i + 1.0, 1}, i), HV_STATUS_SUCCESS);
  }
  RecordingVisitor v;
  v.stopAt = 2;
  v.stopStatus = 7;
  EXPECT_EQ(tree.search(kEverything, v), 7u);
  EXPECT_EQ(v.seen.size(), 2u);
}

TEST(TileRTree, ElevenUnitSquaresSplitAroundTheFarthestPair) {
  HVTileRTree tree;
  for (int32_t k = 0; k <= 10; ++k) {
    ASSERT_EQ(tree.insert(Rect{double(k), 0, k + 1.0, 1}, k), HV_STATUS_SUCCESS);
  }
  const HVTileRTree::Node& root = tree.getRoot();
  ASSERT_EQ(root.level, 1);
  ASSERT_EQ(root.count, 2);
  EXPECT_EQ(root.entries[0].child->count, 5);
  EXPECT_EQ(root.entries[1].child->count, 6);
  // Squares 0 and 10 lie farthest apart and head the two leaves. The others join the nearer one,
  // working inward from both ends; square 5, equally far from both, lands in the second leaf,
  // hence counts of 5 and 6.
  EXPECT_EQ(searchAll(tree, kEverything),
            (std::vector<int32_t>{0, 1, 2, 3, 4, 10, 9, 8, 7, 6, 5}));
  const Rect extent = HVTileRTree::cover(root);
  EXPECT_EQ(extent.xmin, 0.0);
  EXPECT_EQ(extent.xmax, 11.0);
}

TEST(TileRTree, ElevenIdenticalRectanglesSplitByTheTieRules) {
  HVTileRTree tree;
  for (int32_t k = 0; k <= 10; ++k) {
    ASSERT_EQ(tree.insert(Rect{2, 3, 5, 7}, k), HV_STATUS_SUCCESS);
  }
  // No rectangle is nearer to either group, so ties alone decide: 0 is followed by the odd tiles
  // from 9 down, then 10 by the even tiles from 8 down.
  EXPECT_EQ(searchAll(tree, kEverything),
            (std::vector<int32_t>{0, 9, 7, 5, 3, 1, 10, 8, 6, 4, 2}));
}

TEST(TileRTree, VolumeUsesTheFixedCircleFactor) {
  // 25 is the squared diagonal, 3*3 + 4*4, not the area 12. The comparison is exact, so a factor
  // with other digits fails here.
  EXPECT_EQ(HVTileRTree::volume(Rect{0, 0, 3, 4}), 25 * 0.78539825);
  EXPECT_EQ(HVTileRTree::volume(Rect{1, 1, 1, 1}), 0.0);
}

// The oracle: a linear scan over every inserted rectangle.
std::vector<int32_t> bruteForce(const std::vector<Rect>& rects, const Rect& q) {
  std::vector<int32_t> hits;
  for (size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    // Closed intervals, as in the tree: touching edges count as a hit. The hits come out in
    // ascending index order, which is why the tree's results are sorted before comparing.
    if (r.xmin <= q.xmax && q.xmin <= r.xmax && r.ymin <= q.ymax && q.ymin <= r.ymax) {
      hits.push_back(static_cast<int32_t>(i));
    }
  }
  return hits;
}

Rect randomRect(std::mt19937& rng, double world, double maxSide) {
  std::uniform_real_distribution<double> pos(0.0, world);
  std::uniform_real_distribution<double> side(0.0, maxSide);
  const double x = pos(rng);
  const double y = pos(rng);
  return Rect{x, y, x + side(rng), y + side(rng)};
}

TEST(TileRTree, RandomQueriesMatchALinearScan) {
  struct Layout {
    const char* name;
    int tiles;
    double world, maxSide;
  };
  const Layout layouts[] = {
      {"few large", 40, 100.0, 50.0},
      {"many small", 3000, 1000.0, 10.0},
      {"grid-like integers", 1200, 300.0, 0.0},  // rounded below
  };
  // A fixed seed repeats the same rectangles on each run with the same standard library. The
  // generator is shared by the layouts, so a layout put in front changes the data of those after
  // it.
  std::mt19937 rng(12345);
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    HVTileRTree tree;
    std::vector<Rect> rects;
    for (int i = 0; i < layout.tiles; ++i) {
      Rect r = randomRect(rng, layout.world, layout.maxSide);
      if (layout.maxSide == 0.0) {  // whole-unit tiles that often touch
        r.xmin = std::floor(r.xmin);
        r.ymin = std::floor(r.ymin);
        // The widths cycle through 1, 2, 3 and the heights through 1, 2, so many tiles share edges
        // or coincide.
        r.xmax = r.xmin + 1 + (i % 3);
        r.ymax = r.ymin + 1 + (i % 2);
      }
      rects.push_back(r);
      ASSERT_EQ(tree.insert(r, i), HV_STATUS_SUCCESS);
    }
    // The large layouts grow past two levels, so inner nodes split too.
    if (layout.tiles > 1000) {
      EXPECT_GE(tree.getRoot().level, 2);
    }
    std::vector<int32_t> tiles;
    checkNode(tree.getRoot(), true, tiles);
    std::sort(tiles.begin(), tiles.end());
    ASSERT_EQ(tiles.size(), rects.size());
    // After sorting, tile i must stand at position i, which rules out lost and doubled tiles
    // together.
    for (size_t i = 0; i < tiles.size(); ++i) ASSERT_EQ(tiles[i], static_cast<int32_t>(i));

    for (int q = 0; q < 300; ++q) {
      const Rect query = randomRect(rng, layout.world, layout.world / 4);
      std::vector<int32_t> found = searchAll(tree, query);
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, bruteForce(rects, query)) << "query " << q;
    }
    // Every tile is found by a query of its own rectangle.
    for (size_t i = 0; i < rects.size(); ++i) {
      const std::vector<int32_t> found = searchAll(tree, rects[i]);
      ASSERT_NE(std::find(found.begin(), found.end(), static_cast<int32_t>(i)), found.end());
    }
  }
}

TEST(TileRTree, NotANumberRectanglesKeepTheTreeWhole) {
  // Georeferencing from a hostile file can make rectangles of NaN; they must
  // not break the tree for the others.
  HVTileRTree tree;
  std::vector<Rect> rects;
  const double nan = std::nan("");
  for (int i = 0; i < 60; ++i) {
    Rect r = (i % 4 == 0) ? Rect{nan, 0, nan, 1} : Rect{double(i), 0, i + 1.0, 1};
    rects.push_back(r);
    ASSERT_EQ(tree.insert(r, i), HV_STATUS_SUCCESS);
  }
  std::vector<int32_t> tiles;
  // NaN does not equal itself, so the rectangle checks inside pass only if the covers stored in
  // inner entries hold no NaN.
  checkNode(tree.getRoot(), true, tiles);
  EXPECT_EQ(tiles.size(), rects.size());
  std::vector<int32_t> found = searchAll(tree, Rect{0, 0, 100, 1});
  std::sort(found.begin(), found.end());
  // NaN rectangles meet nothing; every other tile is still found.
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < 60; ++i) {
    if (i % 4 != 0) expected.push_back(i);
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace Halvern
