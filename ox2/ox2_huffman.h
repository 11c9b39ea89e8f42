// Decoding of OX2 coefficients: the canonical Huffman code tree of a band
// code segment, the decoding of one coded block into quantiser indices, and
// the level tree that a strip of an image is decoded into.
//
// A strip is decoded through a tree: a root for the strip's rectangle at the
// decode level, a node per wavelet level down to the coarsest, and a leaf per
// subband holding exactly the coefficients the strip needs (the strip plus
// the reach of the synthesis filters). Consecutive strips share coefficient
// rows: those are copied out of one strip's tree into an overlap tree and
// merged into the next strip's tree, whose leaves then decode only the rows
// below them (the remainder tree). A block left half-read at the end of a
// strip keeps its position in the block cache and is resumed by the next.
//
// Everything here reports failure by throwing HVUtilException with the OX2
// decoder's statuses (HV_STATUS_OX2D_*); the decode state turns them back
// into returned statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/geometry.h"
#include "support/delegates.h"
#include "support/status.h"

namespace Halvern {

class HVOX2FileBase;
class HVOX2Tile;

// The code tree of one band code segment. Node 0 is the root; an entry of a
// branch array holds a node number (1 ... 255), a leaf 256 + symbol, or
// kUnused.
class HVOX2HuffmanTable {
 public:
  static constexpr uint16_t kUnused = 666;
  static constexpr uint32_t kNodes = 256;
  static constexpr uint32_t kMaxCodeLength = 16;
  static constexpr uint32_t kMaxCodes = 256;

  HVOX2HuffmanTable();

  // Builds the canonical code of `counts` (counts[k] codes of length k + 1)
  // over `symbols` (symbolCount of them, in code order) and its tree.
  // Throws HV_STATUS_OX2_HUFFMAN_DECODE_ERROR, leaving the table without
  // codes, for counts that define more than kMaxCodes codes or more codes
  // than there are symbols, for an over-subscribed code (one that is no
  // prefix code), and for a tree that would need more than 255 internal
  // nodes. A table without any code is valid; every code read with it fails.
  void build(const uint8_t counts[kMaxCodeLength], const uint8_t* symbols, size_t symbolCount);

  // The canonical codes of the last build, in code order: code k has
  // codeLengths()[k] bits and the value codes()[k] (most significant bit
  // first) and stands for symbols()[k].
  const std::vector<uint16_t>& codes() const { return codes_; }
  const std::vector<uint8_t>& codeLengths() const { return codeLengths_; }
  const std::vector<uint8_t>& symbols() const { return symbols_; }

  uint16_t zeroBranch(uint32_t node) const { return zero_[node]; }
  uint16_t oneBranch(uint32_t node) const { return one_[node]; }

 private:
  void clear();

  std::vector<uint16_t> codes_;
  std::vector<uint8_t> codeLengths_;
  std::vector<uint8_t> symbols_;
  uint16_t zero_[kNodes];
  uint16_t one_[kNodes];
};

// Where the decoding of one block stopped.
struct HVOX2BlockState {
  uint32_t bytePosition = 0;  // next byte to read, counted from the block's first byte
  uint8_t currentByte = 0;
  uint8_t bitIndex = 0;       // next bit of the current byte, 0 = most significant; 8: none left
  uint8_t ended = 0;          // the data's end (a marker) has been reached
  uint64_t position = 0;      // next coefficient, in the block's raster order
};

// Decodes the part B of block A (both in subband coordinates, B inside A)
// from `data`, the block's `size` bytes (its marker FF A3 first; bytes at or
// beyond `size` read as the end of the data). `out` holds B's width x height
// indices, already zero; coefficients are written row by row. Without a
// state the block is read from its start, with one from where it stopped.
// Returns the state at which a later part of the same block continues, or
// null when B reaches A's bottom-right corner or the block is empty.
// Throws HV_STATUS_OX2D_BAD_BLOCK_MARKER for a block not starting with
// FF A3, HV_STATUS_OX2D_DECODE_ERROR for a code that leads to no symbol
// (and for data that has ended where its padding would repeat a zero-length
// run for ever), HV_STATUS_OX2D_PLANE_MISMATCH when B is not inside A.
std::unique_ptr<HVOX2BlockState> decodeHuffmanSegment(const HVOX2HuffmanTable& table,
                                                      const uint8_t* data, size_t size,
                                                      int32_t* out, const HVRect& A,
                                                      const HVRect& B,
                                                      const HVOX2BlockState* state);

// The block states of the blocks that strips stopped inside, keyed by band,
// tile number, leaf number and block index.
class HVOX2BlockCache {
 public:
  struct Entry {
    uint32_t band = 0;
    uint32_t tileNumber = 0;
    uint32_t leafNumber = 0;
    uint32_t blockIndex = 0;
    std::unique_ptr<HVOX2BlockState> state;
  };

  // The entry's state, null when there is none.
  const HVOX2BlockState* find(uint32_t band, uint32_t tile, uint32_t leaf, uint32_t block) const;
  // Stores the state under the key (a null state removes the entry).
  void update(uint32_t band, uint32_t tile, uint32_t leaf, uint32_t block,
              std::unique_ptr<HVOX2BlockState> state);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// A set of float planes of one size, one per band.
class HVOX2BandSet {
 public:
  HVOX2BandSet(uint32_t bandCount, int32_t width, int32_t height);
  HVOX2BandSet(const HVOX2BandSet&) = delete;
  HVOX2BandSet& operator=(const HVOX2BandSet&) = delete;
  virtual ~HVOX2BandSet();

  // Creates band-count planes of width x height samples (not cleared) when
  // there are none; throws HV_STATUS_NO_MEMORY when they cannot be had.
  void allocate();
  // Sets every sample of every present plane to 0.
  void clearPlanes();
  // Moves other's single plane into band i. Throws HV_STATUS_OX2D_NOT_ONE_BAND
  // when other has not exactly one band, HV_STATUS_OX2D_PLANE_MISMATCH for
  // another size or stride or a missing plane, HV_STATUS_OX2D_BAND_OUT_OF_RANGE
  // for i outside the bands.
  void moveBand(HVOX2BandSet& other, uint32_t i);
  // Frees band i's plane.
  void releaseBand(uint32_t i);
  void releasePlanes();

  float* plane(uint32_t band) const { return band < bandCount_ ? planes_[band].get() : nullptr; }
  bool hasPlanes() const;
  uint32_t getBandCount() const { return bandCount_; }
  int32_t getWidth() const { return width_; }
  int32_t getHeight() const { return height_; }
  int32_t getStride() const { return stride_; }

 protected:
  // Resizes the set (its planes must have been released).
  void setShape(int32_t width, int32_t height);

 private:
  std::unique_ptr<std::unique_ptr<float[]>[]> planes_;
  uint32_t bandCount_;
  int32_t stride_;
  int32_t width_;
  int32_t height_;
};

// One node of a level tree.
class HVOX2LevelNode : public HVOX2BandSet {
 public:
  // Builds the node and its subtree. width and height are the file's
  // full-resolution size, levels its level count, level this node's level
  // (negative above full resolution), region the node's rectangle in its own
  // sample coordinates; cx and cy its orientation below the parent (1: high
  // pass along that direction). A root (no parent) numbers its leaves.
  // Throws HV_STATUS_OX2D_BAD_REGION for a region outside the node's level
  // size or inverted (an empty region is allowed only for a band with no
  // samples at all), HV_STATUS_OX2D_BAD_LEVEL for a level above levels or a
  // tree deeper than kMaxDepth.
  HVOX2LevelNode(uint32_t width, uint32_t height, uint32_t bands, int32_t levels, int32_t level,
                 const HVRect& region, HVOX2LevelNode* parent, int cx, int cy);
  ~HVOX2LevelNode() override;

  // The deepest tree a root builds (levels - level): well above the 31
  // levels of a stream plus the 20 magnification steps of a read, and low
  // enough that the recursive walks stay shallow.
  static constexpr int32_t kMaxDepth = 64;

  // The file-independent form of createLevelTree.
  static std::unique_ptr<HVOX2LevelNode> createTree(uint32_t width, uint32_t height,
                                                    uint32_t bands, int32_t levels,
                                                    const HVRect& region, int32_t level);

  bool isLeaf() const { return !children_[0][0]; }
  HVOX2LevelNode* child(int cx, int cy) const { return children_[cx][cy].get(); }
  HVOX2LevelNode* getParent() const { return parent_; }
  const HVRect& getRegion() const { return region_; }
  float getGain() const { return gain_; }
  uint32_t getLeafNumber() const { return leafNumber_; }
  int32_t getLevelWidth() const { return levelWidth_; }
  int32_t getLevelHeight() const { return levelHeight_; }

  // The leaf reached by following child [0][0] from the node.
  static HVOX2LevelNode* firstLeaf(HVOX2LevelNode* node);
  // The leaves below (and including) the node in leaf-number order.
  void collectLeaves(std::vector<HVOX2LevelNode*>& leaves);

  // Decodes every leaf in leaf-number order at decode level M.
  void decodeLeaves(HVOX2FileBase& file, int32_t level, HVOX2BlockCache& cache,
                    HVInterruptDelegate* interrupt);
  // Fills this leaf from the blocks of the tiles its region meets.
  void decodeSubband(HVOX2FileBase& file, int32_t level, HVOX2BlockCache& cache,
                     HVInterruptDelegate* interrupt);

  // The decoded coefficients of tree a that tree b needs too (none when
  // either is null, or when a's and b's first leaves do not meet).
  static std::unique_ptr<HVOX2LevelNode> extractOverlap(const HVOX2LevelNode* a,
                                                        const HVOX2LevelNode* b,
                                                        HVOX2LevelNode* parent);
  // The part of the undecoded tree c below its overlap o.
  static std::unique_ptr<HVOX2LevelNode> remainderTree(const HVOX2LevelNode* c,
                                                       const HVOX2LevelNode* o,
                                                       HVOX2LevelNode* parent);
  // Copies other's decoded rows into this tree's leaves; other's planes are
  // released.
  void merge(HVOX2LevelNode* other);

  // Synthesizes the tree bottom up (ox2_synthesis.cpp): afterwards the
  // node's planes hold its region's samples and its children are gone.
  void synthesize(HVInterruptDelegate* interrupt);
  void synthesizeLevel(HVInterruptDelegate* interrupt);

 private:
  struct BareTag {};
  // A node over the region without subtree, level size or checks; the
  // overlap and remainder trees are made of these.
  HVOX2LevelNode(BareTag, uint32_t bands, const HVRect& region, HVOX2LevelNode* parent);
  void build(uint32_t width, uint32_t height, int32_t levels, int32_t level, int cx, int cy);
  void decodeTile(const HVOX2Tile& tile, uint32_t bands, const uint8_t* dither, int32_t level,
                  HVOX2BlockCache& cache, HVInterruptDelegate* interrupt,
                  HVOX2HuffmanTable& table, std::vector<int32_t>& indices,
                  std::vector<float>& values);
  void numberLeaves(uint32_t& next);

  uint32_t leafNumber_ = 0;
  int32_t levelWidth_ = 0;
  int32_t levelHeight_ = 0;
  float gain_ = 1.0f;
  HVRect region_;
  std::unique_ptr<HVOX2LevelNode> children_[2][2];  // [cx][cy]
  HVOX2LevelNode* parent_;                          // borrowed, null for the root
};

// The child's rectangle below a parent region (per direction: start
// ceil((s0 - 3) / 2) low or ceil((s0 - 5) / 2) high, end (s1 + 3) / 2, at
// least 5 samples, clamped to the child's band).
HVRect childRegion(const HVRect& region, int32_t parentLevelWidth, int32_t parentLevelHeight,
                   int cx, int cy);

// The gain of a root at the level, and of a child below a parent's gain.
float rootGain(int32_t level);
float childGain(float parentGain, int cx, int cy);

// A tree for the region at the level over the file's size, bands and levels.
std::unique_ptr<HVOX2LevelNode> createLevelTree(const HVOX2FileBase& file, const HVRect& region,
                                                int32_t level);

// Throws HV_STATUS_OX2D_INTERRUPT when the delegate (if any) answers non-zero.
void checkOX2Interrupt(HVInterruptDelegate* interrupt);

}  // namespace Halvern
