// The spatial index of a mosaic's tiles.
//
// HVTileRTree holds the bounding rectangle of every tile (in georeferenced
// units) in an R-tree of nodes with at most 10 entries, filled by
// least-enlargement insertion and a quadratic node split. A search walks the
// tree depth first and calls a visitor for every tile whose rectangle meets
// the query; the order of that walk is the order in which the mosaic draws
// its tiles, so it is fixed by the insertion rules below and must not change.
//
// Sizes are compared by a rectangle's "volume", the area of the circle whose
// diameter is its diagonal: ((xmax - xmin)^2 + (ymax - ymin)^2) * 0.78539825.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/status.h"

namespace Halvern {

// Receives the tiles a search finds. A non-zero answer ends the search, which
// then returns that status.
class HVTileVisitor {
 public:
  virtual ~HVTileVisitor() = default;
  HV_MUST_USE virtual HVStatus visit(int32_t tileIndex) = 0;
};

class HVTileRTree {
 public:
  static constexpr int32_t kMaxEntries = 10;
  // Each node of a split keeps between kMinEntries and
  // kMaxEntries + 1 - kMinEntries entries.
  static constexpr int32_t kMinEntries = 4;

  // A closed rectangle: it contains its edges.
  struct Rect {
    double xmin = 0.0;
    double ymin = 0.0;
    double xmax = 0.0;
    double ymax = 0.0;
  };

  struct Node;

  // One entry: in an inner node its rectangle covers the child, which the
  // node owns; in a leaf it names a tile.
  struct Branch {
    Rect rect;
    std::unique_ptr<Node> child;
    int32_t tileIndex = 0;
  };

  struct Node {
    int32_t level = 0;  // 0 for a leaf, one more than its children's level
    int32_t count = 0;  // entries in use, the first `count` of `entries`
    Branch entries[kMaxEntries];
  };

  // An empty tree: its root is an empty leaf.
  HVTileRTree();
  HVTileRTree(const HVTileRTree&) = delete;
  HVTileRTree& operator=(const HVTileRTree&) = delete;
  virtual ~HVTileRTree();

  // Adds the tile. HV_STATUS_NO_MEMORY when a node cannot be had; the tree
  // is then unchanged.
  HV_MUST_USE HVStatus insert(const Rect& rect, int32_t tileIndex);

  // Calls the visitor for every tile whose rectangle meets the query, depth
  // first in entry order; the first non-zero answer ends the search and is
  // returned. Allocates nothing.
  HV_MUST_USE HVStatus search(const Rect& query, HVTileVisitor& visitor) const;

  // The root, so that the cover of its entries can serve as the extent.
  const Node& getRoot() const { return *root_; }

  // Volume, union and overlap of rectangles as the tree uses them.
  static double volume(const Rect& r);
  static Rect unite(const Rect& a, const Rect& b);
  static bool overlaps(const Rect& a, const Rect& b);
  // The union of the node's entries (a zero rectangle for an empty node).
  static Rect cover(const Node& node);

 private:
  // The entry of a node split off by an insertion, if any.
  struct SplitResult {
    bool split = false;
    Branch branch;
  };

  // A new empty leaf; null when memory runs out.
  static std::unique_ptr<Node> newNode();
  bool reserveNodes(size_t count);
  std::unique_ptr<Node> takeSpare();
  void insertInto(Node& node, const Rect& rect, int32_t tileIndex, SplitResult& result);
  void splitNode(Node& node, Branch&& extra, SplitResult& result);
  HV_MUST_USE static HVStatus searchNode(const Node& node, const Rect& query, HVTileVisitor& visitor);

  std::unique_ptr<Node> root_;
  // Nodes obtained before an insertion begins, so that running out of memory
  // never leaves a half-split tree behind.
  std::vector<std::unique_ptr<Node>> spares_;
};

}  // namespace Halvern
