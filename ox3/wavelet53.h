// Inverse reversible 5/3 wavelet synthesis of OX3 images.
//
// Each band is stored as a multi-level integer 5/3 decomposition. A level of
// extent (w, h) splits into four subbands whose codes (image description
// numbering, level k = 0 the coarsest) are:
//   4k + 1  LL  low across, low down     (ceil(w/2),  ceil(h/2))
//   4k + 2  HL  high across, low down    (floor(w/2), ceil(h/2))
//   4k + 3  LH  low across, high down    (ceil(w/2),  floor(h/2))
//   4k + 4  HH  high across, high down   (floor(w/2), floor(h/2))
// The LL of a level is the whole of the next coarser level, so the synthesis
// never reads the codes 4k + 1: it rebuilds each level's LL from the coarser
// level and takes the coarsest LL from code 0, the low-pass band left after
// all levels. At a level, low-pass coefficient k sits at interleaved index 2k
// and high-pass coefficient k at 2k + 1, along each axis.
//
// The engine decodes a region row by row: each level holds a few rows of its
// subbands, pulls LL rows from the coarser level as it needs them and hands
// finished rows to the finer level, so memory grows with the region's width
// and the level count, not with its height. A region decoded alone gives
// exactly the samples of the same area of a whole-image decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ox3/geometry.h"
#include "support/status.h"

namespace Halvern {

// s / 4 rounded to the nearest integer, ties to the even result.
constexpr int64_t liftR4(int64_t s) { return (s >> 2) + (((s >> 2) | s) & (s >> 1) & 1); }
// s / 2 rounded to the nearest integer, ties to the even result.
constexpr int64_t liftR2(int64_t s) { return (s >> 1) + ((s >> 1) & s & 1); }

// Subband orientations, (code - 1) mod 4 for codes from 1.
enum class HVOX3Orientation : uint8_t { LL = 0, HL = 1, LH = 2, HH = 3 };

constexpr uint8_t kOX3LowBandCode = 0;
// The subband code of an orientation at level k (0 the coarsest).
constexpr uint32_t subbandCode(uint32_t level, HVOX3Orientation o) {
  return 4 * level + 1 + static_cast<uint32_t>(o);
}

// In-place inverse lifting of one whole signal of n samples (even indices
// low-pass, odd high-pass) with whole-sample symmetric extension. A signal of
// one sample is its own low-pass coefficient and stays as it is.
void inverseLift53(int32_t* x, size_t n);

// The range of one axis of one level that a requested range needs, in
// interleaved indices of the level.
struct HVOX3AxisRange {
  int32_t firstNeeded = 0;     // may be -1 (the mirror of index 1)
  uint8_t leadingMirror = 0;   // 1 when the range was cut at index 0
  uint32_t first = 0;          // requested first index
  uint32_t last = 0;           // requested last index
  uint32_t extent = 0;         // the level's extent along the axis
  uint8_t trailingMirror = 0;  // mirrored indices past the end: 0, 1 or 2
  int32_t lastNeeded = 0;      // up to extent + 1 with the mirror

  // The request of the next coarser level: its extent and the low-pass
  // indices this range needs.
  void coarser(uint32_t& coarserFirst, uint32_t& coarserLast, uint32_t& coarserExtent) const;
};

// Subband codes are 8 bits, so at most 63 levels.
constexpr uint8_t kOX3MaxSynthesisLevels = 63;

// Largest level extent the range arithmetic takes (the needed range runs to
// extent + 1 in 32-bit signed indices).
constexpr uint32_t kOX3MaxLevelExtent = 0x7FFFFFF0u;

// The record of a requested range [first, last] of a level of the extent.
// HV_STATUS_OX3_BAD_ARGUMENT when the range is empty, leaves the level or the
// extent is 0 or above kOX3MaxLevelExtent.
HV_MUST_USE HVStatus axisRange(uint32_t first, uint32_t last, uint32_t extent, HVOX3AxisRange& out);

// The records of one axis for `levels` synthesis levels whose finest level
// has the extent and the requested range; out[0] is the coarsest level.
// lowFirst and lowLast are the range of the coarsest low-pass band (code 0),
// whose extent is lowExtent.
HV_MUST_USE HVStatus subbandRects(uint32_t first, uint32_t last, uint32_t extent, uint8_t levels,
                      std::vector<HVOX3AxisRange>& out, uint32_t& lowFirst, uint32_t& lowLast,
                      uint32_t& lowExtent);

// Where the synthesis gets its subband rows: for a subband code, one row and
// a column range, a pointer per band to column firstColumn of that row. The
// pointers need stay valid only until the next call for the same subband;
// the engine copies the values at once.
class HVOX3SubbandRowSource {
 public:
  virtual ~HVOX3SubbandRowSource() = default;
  HV_MUST_USE virtual HVStatus getRows(int32_t** out, uint8_t subband, uint32_t row, uint32_t firstColumn,
                           uint32_t lastColumn) = 0;
};

// One level's geometry and line buffers.
class HVOX3SynthesisLevel {
 public:
  HVOX3SynthesisLevel() = default;

  uint32_t width = 0;  // the level's extent
  uint32_t height = 0;
  HVOX3AxisRange columns;
  HVOX3AxisRange rows;
  // Subband codes of the details of this level.
  uint8_t codeHL = 0;
  uint8_t codeLH = 0;
  uint8_t codeHH = 0;
  // Interleaved columns held (the needed range clipped to the level) and the
  // subband columns they come from; a count of 0 means none.
  uint32_t heldFirst = 0;
  uint32_t heldCount = 0;
  uint32_t lowFirst = 0;
  uint32_t lowCount = 0;
  uint32_t highFirst = 0;
  uint32_t highCount = 0;
  // Input rows (vertical index p: LL/HL interleaved for even p, LH/HH for odd
  // p), kInputSlots slots of bands x heldCount, tagged with their index.
  static constexpr int kInputSlots = 4;
  std::vector<int32_t> input;
  int64_t inputTag[kInputSlots] = {-1, -1, -1, -1};
  // Even rows after the vertical step, two slots, tagged likewise.
  static constexpr int kEvenSlots = 2;
  std::vector<int32_t> even;
  int64_t evenTag[kEvenSlots] = {-1, -1};
  // One row of the horizontal pass with room for the border extension:
  // interleaved columns firstNeeded .. lastNeeded.
  std::vector<int32_t> work;
  // Where the coarser level writes the LL values of an input row: one
  // pointer per band (their step is 2).
  std::vector<int32_t*> lowTargets;
  // The next output row of this level.
  uint32_t nextRow = 0;
};

// The engine of one region decoding.
class HVOX3Synthesis {
 public:
  HVOX3Synthesis();
  ~HVOX3Synthesis();
  HVOX3Synthesis(const HVOX3Synthesis&) = delete;
  HVOX3Synthesis& operator=(const HVOX3Synthesis&) = delete;

  // levelCount synthesis levels between the coarsest stored level and the
  // output level, whose extent is (width, height); region lies inside it.
  // The source is borrowed and must outlive the engine. A second call sets
  // the engine up anew. HV_STATUS_OX3_BAD_ARGUMENT for an empty region, one
  // outside the level, no bands, no source or more than
  // kOX3MaxSynthesisLevels levels;
  // HV_STATUS_OX3_OUT_OF_MEMORY when the line buffers cannot be had.
  HV_MUST_USE HVStatus initialize(uint8_t levelCount, uint16_t bandCount, uint32_t width, uint32_t height,
                      const HVRect& region, HVOX3SubbandRowSource* source);

  // Rows firstRow .. lastRow of the region (level coordinates) into the
  // planes: row r of band b goes to planes[b] + (r - firstRow) * stride, the
  // region's columns from index 0. Rows come in order: rows skipped between
  // calls are synthesised and dropped. HV_STATUS_OX3_BAD_ARGUMENT for rows
  // outside the region, before the rows already delivered, or no planes; a
  // source failure is returned unchanged and ends the engine (later calls
  // return it again).
  HV_MUST_USE HVStatus readRows(uint32_t firstRow, uint32_t lastRow, int32_t* const* planes, size_t stride);

  uint8_t levelCount() const { return levelCount_; }
  uint16_t bandCount() const { return bandCount_; }
  const HVRect& region() const { return region_; }
  // The next row readRows would deliver.
  uint32_t nextRow() const { return nextRow_; }
  // Range records of a level (0 the coarsest).
  const HVOX3AxisRange& columnRange(uint8_t level) const { return levels_[level].columns; }
  const HVOX3AxisRange& rowRange(uint8_t level) const { return levels_[level].rows; }
  // The coefficients of code 0 the region needs.
  const HVRect& lowBandRect() const { return lowRect_; }

 private:
  HV_MUST_USE HVStatus produceRow(size_t level, int32_t* const* dst, ptrdiff_t step);
  HV_MUST_USE HVStatus produceLowRow(uint32_t row, int32_t* const* dst, ptrdiff_t step);
  HV_MUST_USE HVStatus inputRow(size_t level, int64_t p, int32_t*& slot);
  HV_MUST_USE HVStatus evenRow(size_t level, int64_t p, const int32_t*& slot);
  void horizontal(HVOX3SynthesisLevel& lv, int32_t* work, int32_t* dst, ptrdiff_t step) const;

  uint8_t levelCount_ = 0;
  uint16_t bandCount_ = 0;
  std::vector<HVOX3SynthesisLevel> levels_;  // coarsest first
  HVRect region_;
  HVRect lowRect_;
  HVOX3SubbandRowSource* source_ = nullptr;  // borrowed
  uint32_t lowNextRow_ = 0;                  // next row of code 0 (zero levels)
  uint32_t nextRow_ = 0;
  HVStatus failure_ = HV_STATUS_SUCCESS;
  bool ready_ = false;
  // Working arrays of row pointers, bandCount each.
  std::vector<int32_t*> fetched_;
  std::vector<int32_t*> rowPointers_;
  std::vector<int32_t> discard_;  // a row of every band for skipped rows
};

}  // namespace Halvern
