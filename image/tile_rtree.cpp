/*
 * Indexes tiles by rectangle in a balanced tree whose leaves, at level 0, hold tile indexes and
 * whose upper nodes own their children together with covering rectangles. An insert descends to
 * one leaf, and a full node splits and hands its new sibling up through SplitResult until a node
 * has room or the root itself splits. Nodes are allocated before the tree is touched, so an insert
 * that runs out of memory leaves it unchanged. A search descends into each child whose cover meets
 * the query.
 */
#include "image/tile_rtree.h"

#include <cmath>
#include <new>
#include <utility>

namespace Halvern {

namespace {

// The area factor of the volume; exactly this value, so that ties between
// candidate entries fall the same way everywhere.
constexpr double kVolumeFactor = 0.78539825;

constexpr int32_t kSplitCount = HVTileRTree::kMaxEntries + 1;
// A group this large leaves exactly kMinEntries of the kSplitCount entries for the other group.
constexpr int32_t kMaxAfterSplit = kSplitCount - HVTileRTree::kMinEntries;

}  // namespace

HVTileRTree::HVTileRTree() : root_(std::make_unique<Node>()) {}

HVTileRTree::~HVTileRTree() = default;

// Measures the squared diagonal, not width times height, so a flat rectangle still counts: 10 by 0
// gives 100 x kVolumeFactor.
double HVTileRTree::volume(const Rect& r) {
  const double w = r.xmax - r.xmin;
  const double h = r.ymax - r.ymin;
  return (w * w + h * h) * kVolumeFactor;
}

HVTileRTree::Rect HVTileRTree::unite(const Rect& a, const Rect& b) {
  // fmin and fmax pass over a NaN edge, so that a tile with a broken
  // rectangle cannot hide the others behind a NaN cover.
  Rect u;
  u.xmin = std::fmin(a.xmin, b.xmin);
  u.ymin = std::fmin(a.ymin, b.ymin);
  u.xmax = std::fmax(a.xmax, b.xmax);
  u.ymax = std::fmax(a.ymax, b.ymax);
  return u;
}

bool HVTileRTree::overlaps(const Rect& a, const Rect& b) {
  // Edges are inclusive, so rectangles that merely touch overlap.
  return a.xmin <= b.xmax && b.xmin <= a.xmax && a.ymin <= b.ymax && b.ymin <= a.ymax;
}

HVTileRTree::Rect HVTileRTree::cover(const Node& node) {
  if (node.count <= 0) return Rect{};
  Rect r = node.entries[0].rect;
  for (int32_t i = 1; i < node.count; ++i) r = unite(r, node.entries[i].rect);
  return r;
}

// Tops the spares up to `count` in total. Unused nodes stay for later inserts, also after a
// failure.
bool HVTileRTree::reserveNodes(size_t count) {
  try {
    spares_.reserve(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  while (spares_.size() < count) {
    std::unique_ptr<Node> node = newNode();
    if (node == nullptr) return false;
    spares_.push_back(std::move(node));  // capacity reserved above: cannot throw
  }
  return true;
}

std::unique_ptr<HVTileRTree::Node> HVTileRTree::newNode() {
  return std::unique_ptr<Node>(new (std::nothrow) Node);
}

// Needs a non-empty spares_; insert guarantees that by reserving for the worst case first.
std::unique_ptr<HVTileRTree::Node> HVTileRTree::takeSpare() {
  std::unique_ptr<Node> node = std::move(spares_.back());
  spares_.pop_back();
  return node;
}

HVStatus HVTileRTree::insert(const Rect& rect, int32_t tileIndex) {
  // One split per level at most, plus a new root.
  if (!reserveNodes(static_cast<size_t>(root_->level) + 2)) return HV_STATUS_NO_MEMORY;

  SplitResult result;
  insertInto(*root_, rect, tileIndex, result);
  if (!result.split) return HV_STATUS_SUCCESS;

  std::unique_ptr<Node> newRoot = takeSpare();
  newRoot->level = root_->level + 1;
  newRoot->count = 2;
  // The cover and the level are read from the old root before the next line moves it away. Growing
  // at the top keeps all leaves at the same depth.
  newRoot->entries[0].rect = cover(*root_);
  newRoot->entries[0].child = std::move(root_);
  newRoot->entries[1] = std::move(result.branch);
  root_ = std::move(newRoot);
  return HV_STATUS_SUCCESS;
}

// Sets result.split when `node` had to be divided; the caller must then place result.branch beside
// it. The caller also refreshes the rectangle it holds for `node`.
void HVTileRTree::insertInto(Node& node, const Rect& rect, int32_t tileIndex,
                             SplitResult& result) {
  result.split = false;
  if (node.level == 0) {
    Branch entry;
    entry.rect = rect;
    entry.tileIndex = tileIndex;
    if (node.count < kMaxEntries) {
      node.entries[node.count++] = std::move(entry);
      return;
    }
    splitNode(node, std::move(entry), result);
    return;
  }

  // The entry that grows least; on equal growth the smaller one; on equal
  // both the earlier one.
  int32_t best = 0;
  double bestGrowth = 0.0;
  double bestVolume = 0.0;
  for (int32_t i = 0; i < node.count; ++i) {
    const double a = volume(node.entries[i].rect);
    const double g = volume(unite(node.entries[i].rect, rect)) - a;
    if (i == 0 || g < bestGrowth || (g == bestGrowth && a < bestVolume)) {
      best = i;
      bestGrowth = g;
      bestVolume = a;
    }
  }

  Branch& chosen = node.entries[best];
  SplitResult childResult;
  insertInto(*chosen.child, rect, tileIndex, childResult);
  // Recomputed from the child's entries, not just widened by `rect`, because a split may have
  // moved entries out and shrunk the cover.
  chosen.rect = cover(*chosen.child);
  if (!childResult.split) return;
  if (node.count < kMaxEntries) {
    node.entries[node.count++] = std::move(childResult.branch);
    return;
  }
  splitNode(node, std::move(childResult.branch), result);
}

// Expects a full node. It keeps one group in `node` and moves the other to a spare node of the
// same level.
void HVTileRTree::splitNode(Node& node, Branch&& extra, SplitResult& result) {
  Branch all[kSplitCount];
  for (int32_t i = 0; i < kMaxEntries; ++i) all[i] = std::move(node.entries[i]);
  all[kMaxEntries] = std::move(extra);
  double volumes[kSplitCount];
  for (int32_t i = 0; i < kSplitCount; ++i) volumes[i] = volume(all[i].rect);

  std::unique_ptr<Node> other = takeSpare();
  other->level = node.level;
  other->count = 0;
  node.count = 0;

  // Seeds: the pair that would waste the most volume together.
  int32_t seedA = 0;
  int32_t seedB = 1;
  double worst = 0.0;
  // Waste can be negative: two identical 1 by 1 rectangles give 2 - 2 - 2 = -2 (times the factor).
  // The flag lets the first pair count even then.
  bool first = true;
  for (int32_t i = 0; i < kSplitCount - 1; ++i) {
    for (int32_t j = i + 1; j < kSplitCount; ++j) {
      const double waste = volume(unite(all[i].rect, all[j].rect)) - volumes[i] - volumes[j];
      if (first || waste > worst) {
        worst = waste;
        seedA = i;
        seedB = j;
        first = false;
      }
    }
  }

  bool placed[kSplitCount] = {};
  int32_t placedCount = 2;
  placed[seedA] = true;
  placed[seedB] = true;
  Rect cover0 = all[seedA].rect;
  Rect cover1 = all[seedB].rect;
  double volume0 = volumes[seedA];
  double volume1 = volumes[seedB];
  node.entries[node.count++] = std::move(all[seedA]);
  other->entries[other->count++] = std::move(all[seedB]);

  // Each round places the entry with the strongest preference, the largest difference between the
  // growths of the two covers. Growths of 2 and 7 give a preference of 5 for the first group. The
  // covers change with each placement, so the growths are computed anew.
  while (placedCount < kSplitCount && node.count < kMaxAfterSplit &&
         other->count < kMaxAfterSplit) {
    double biggest = 0.0;
    int32_t chosen = -1;
    bool toFirst = true;
    for (int32_t k = 0; k < kSplitCount; ++k) {
      if (placed[k]) continue;
      const double g0 = volume(unite(cover0, all[k].rect)) - volume0;
      const double g1 = volume(unite(cover1, all[k].rect)) - volume1;
      if (g1 - g0 > biggest) {
        biggest = g1 - g0;
        chosen = k;
        toFirst = true;
      } else if (g0 - g1 > biggest) {
        biggest = g0 - g1;
        chosen = k;
        toFirst = false;
      } else if (g0 - g1 == biggest || chosen < 0) {
        // The second test only matters for rectangles whose growth is not a
        // number; they still have to land somewhere.
        chosen = k;
        if (volume0 < volume1) {
          toFirst = true;
        } else {
          toFirst = node.count < other->count;
        }
      }
    }
    // An index is always set here: the loop condition leaves at least one unplaced entry, and the
    // `chosen < 0` test accepts the first one whatever its growth.
    placed[chosen] = true;
    ++placedCount;
    if (toFirst) {
      cover0 = unite(cover0, all[chosen].rect);
      volume0 = volume(cover0);
      node.entries[node.count++] = std::move(all[chosen]);
    } else {
      cover1 = unite(cover1, all[chosen].rect);
      volume1 = volume(cover1);
      other->entries[other->count++] = std::move(all[chosen]);
    }
  }

  // What is left goes to the smaller node.
  Node& rest = node.count < other->count ? node : *other;
  for (int32_t k = 0; k < kSplitCount; ++k) {
    // Entries remain only when one group reached kMaxAfterSplit; they bring the other up to
    // kMinEntries.
    if (!placed[k]) rest.entries[rest.count++] = std::move(all[k]);
  }

  result.split = true;
  // The cover is taken before `other` is moved into the branch. The shrunken cover of `node` is
  // not reported, as callers recompute it.
  result.branch.rect = cover(*other);
  result.branch.child = std::move(other);
  result.branch.tileIndex = 0;
}

HVStatus HVTileRTree::search(const Rect& query, HVTileVisitor& visitor) const {
  return searchNode(*root_, query, visitor);
}

HVStatus HVTileRTree::searchNode(const Node& node, const Rect& query, HVTileVisitor& visitor) {
  // Sibling covers may overlap, so the search cannot stop at the first match. An error from the
  // visitor ends the whole search and is returned.
  for (int32_t i = 0; i < node.count; ++i) {
    const Branch& e = node.entries[i];
    if (!overlaps(e.rect, query)) continue;
    if (node.level == 0) {
      HV_RETURN_IF_ERROR(visitor.visit(e.tileIndex));
    } else {
      HV_RETURN_IF_ERROR(searchNode(*e.child, query, visitor));
    }
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
