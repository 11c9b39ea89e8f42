/*
 * Rebuilds a region of a multi-band 5/3 wavelet image one row at a time. Setup walks each axis
 * from the finest level to the coarsest, turning the requested range into the coefficients each
 * level needs, and sizes the line buffers from those records. Reading then recurses: a level asks
 * its row cache for input rows, and an even one makes the next coarser level produce its next row,
 * down to the low band fetched from the source. Vertical lifting is undone before horizontal. Row
 * counters only move forward, so a cached row must survive until its last use.
 */
#include "ox3/wavelet53.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace Halvern {

namespace {

// Line buffers of one engine beyond this many coefficients are refused: a
// region that wide is not a decoding anyone can hold in memory.
constexpr uint64_t kMaxEngineValues = uint64_t{1} << 30;

// Whole-sample symmetric extension of index p into a signal of n samples.
int64_t reflect(int64_t p, int64_t n) {
  // One sample would make the period 0 and the remainder below a division by zero.
  if (n <= 1) return 0;
  // The extended signal repeats every 2(n - 1) samples because neither end sample is doubled. For
  // n = 5 the period is 8: index -1 wraps to 7 and folds to 1, index 5 folds to 3.
  const int64_t period = 2 * (n - 1);
  int64_t m = p % period;
  // The C++ remainder takes the sign of p, so negative indices are moved up into one period first.
  if (m < 0) m += period;
  return m >= n ? period - m : m;
}

// The lifting results are reduced to 32 bits (modulo 2^32, which only
// matters for coefficients no encoder of the sample types produces).
inline int32_t lowStep(int32_t x, int32_t left, int32_t right) {
  // The sum is formed in 64 bits because two 32-bit neighbours can overflow. With x = 10 and
  // neighbours 3 and 3, the sum 6 gives 1.5, rounded to the even 2, and the result is 8.
  return static_cast<int32_t>(int64_t{x} - liftR4(int64_t{left} + right));
}
inline int32_t highStep(int32_t x, int32_t left, int32_t right) {
  // The neighbours must already be finished even samples. With x = 10 and neighbours 4 and 5, the
  // sum 9 gives 4.5, rounded to the even 4, and the result is 14.
  return static_cast<int32_t>(int64_t{x} + liftR2(int64_t{left} + right));
}

}  // namespace

// Works in place because each pass writes one parity and reads only the other as neighbours. For
// {10, 3}: the even sample sees 3 on both sides and becomes 10 - 2 = 8, then the odd one sees 8 on
// both sides and becomes 3 + 8 = 11. Swapping the passes would feed unfinished even samples to the
// odd ones.
void inverseLift53(int32_t* x, size_t n) {
  if (n < 2) return;
  const int64_t len = static_cast<int64_t>(n);
  auto at = [&](int64_t p) { return x[reflect(p, len)]; };
  for (int64_t p = 0; p < len; p += 2) x[p] = lowStep(x[p], at(p - 1), at(p + 1));
  for (int64_t p = 1; p < len; p += 2) x[p] = highStep(x[p], at(p - 1), at(p + 1));
}

void HVOX3AxisRange::coarser(uint32_t& coarserFirst, uint32_t& coarserLast,
                             uint32_t& coarserExtent) const {
  // Rounds up, since an odd extent has one more low-pass than high-pass coefficient: 9 gives 5.
  coarserExtent = static_cast<uint32_t>((uint64_t{extent} + 1) / 2);
  coarserFirst = firstNeeded < 0 ? 0 : static_cast<uint32_t>((firstNeeded + 1) / 2);
  // Taking off the mirrored indices leads back to the last real index. For extent 10 and
  // lastNeeded 11 with 2 mirrored, 9 / 2 gives low-pass index 4.
  coarserLast = static_cast<uint32_t>((int64_t{lastNeeded} - trailingMirror) / 2);
}

HVStatus axisRange(uint32_t first, uint32_t last, uint32_t extent, HVOX3AxisRange& out) {
  out = HVOX3AxisRange();
  if (extent == 0 || extent > kOX3MaxLevelExtent || first > last || last >= extent) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  out.first = first;
  out.last = last;
  out.extent = extent;
  // An odd output needs the even sample before it, and an even one needs the odd coefficient
  // before it. So first = 5 reaches back through 4 to 3, and first = 4 also to 3. The result is
  // always odd, on which the horizontal pass relies for its parity.
  int64_t firstNeeded = int64_t{first} - (first % 2) - 1;
  if (firstNeeded < 0) {
    firstNeeded = -1;
    out.leadingMirror = 1;
  }
  int64_t lastNeeded = int64_t{last} + (last % 2) + 1;
  if (lastNeeded >= extent) {
    // An even extent ends on an odd sample, whose right neighbour is a mirrored even index that
    // itself needs one more odd index, hence 2. An odd extent needs only 1. Extent 10 thus ends at
    // 11 and extent 9 at 9, both odd.
    out.trailingMirror = static_cast<uint8_t>((extent - 1) % 2 + 1);
    lastNeeded = int64_t{extent} + (extent - 1) % 2;
  }
  out.firstNeeded = static_cast<int32_t>(firstNeeded);
  out.lastNeeded = static_cast<int32_t>(lastNeeded);
  return HV_STATUS_SUCCESS;
}

HVStatus subbandRects(uint32_t first, uint32_t last, uint32_t extent, uint8_t levels,
                      std::vector<HVOX3AxisRange>& out, uint32_t& lowFirst, uint32_t& lowLast,
                      uint32_t& lowExtent) {
  out.clear();
  lowFirst = 0;
  lowLast = 0;
  lowExtent = 0;
  out.resize(levels);
  // Goes from the finest level down, since each level's low-pass range is the request of the next
  // coarser one. The parameters first, last and extent are overwritten on each turn and end up
  // describing the low band.
  for (size_t i = levels; i-- > 0;) {
    HV_RETURN_IF_ERROR(axisRange(first, last, extent, out[i]));
    out[i].coarser(first, last, extent);
  }
  // With no levels the loop checks nothing, so the range is validated here against the same
  // limits.
  if (levels == 0) {
    HVOX3AxisRange check;
    HV_RETURN_IF_ERROR(axisRange(first, last, extent, check));
  }
  lowFirst = first;
  lowLast = last;
  lowExtent = extent;
  return HV_STATUS_SUCCESS;
}

HVOX3Synthesis::HVOX3Synthesis() = default;
HVOX3Synthesis::~HVOX3Synthesis() = default;

HVStatus HVOX3Synthesis::initialize(uint8_t levelCount, uint16_t bandCount, uint32_t width,
                                    uint32_t height, const HVRect& region,
                                    HVOX3SubbandRowSource* source) {
  // Cleared before any check, so a failed call leaves an engine that refuses to read, even if an
  // earlier setup had succeeded.
  ready_ = false;
  failure_ = HV_STATUS_SUCCESS;
  levels_.clear();
  if (source == nullptr || bandCount == 0 || levelCount > kOX3MaxSynthesisLevels ||
      region.isEmpty() || region.x0 < 0 || region.y0 < 0) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  std::vector<HVOX3AxisRange> columnRecords;
  std::vector<HVOX3AxisRange> rowRecords;
  uint32_t lowX0 = 0, lowX1 = 0, lowW = 0, lowY0 = 0, lowY1 = 0, lowH = 0;
  HV_RETURN_IF_ERROR(subbandRects(static_cast<uint32_t>(region.x0),
                                  static_cast<uint32_t>(region.x1), width, levelCount,
                                  columnRecords, lowX0, lowX1, lowW));
  HV_RETURN_IF_ERROR(subbandRects(static_cast<uint32_t>(region.y0),
                                  static_cast<uint32_t>(region.y1), height, levelCount, rowRecords,
                                  lowY0, lowY1, lowH));

  // Buffer sizes in coefficients, checked before anything is allocated.
  const uint64_t bands = bandCount;
  const uint64_t regionWidth = static_cast<uint64_t>(region.width());
  uint64_t total = bands * regionWidth;
  for (size_t i = 0; i < levelCount; ++i) {
    const HVOX3AxisRange& c = columnRecords[i];
    // Counts only indices that exist in the level. The mirrored ones take room in the work row
    // alone, not in the cached rows.
    const uint64_t held =
        static_cast<uint64_t>(std::min<int64_t>(c.lastNeeded, int64_t{c.extent} - 1) -
                              std::max<int32_t>(c.firstNeeded, 0) + 1);
    const uint64_t workCount = static_cast<uint64_t>(int64_t{c.lastNeeded} - c.firstNeeded + 1);
    // Cannot wrap in 64 bits: under 2^16 bands times under 2^31 columns times 6 slots stays below
    // 2^50, and there are at most 63 levels.
    total += bands * held * (HVOX3SynthesisLevel::kInputSlots + HVOX3SynthesisLevel::kEvenSlots) +
             workCount;
  }
  if (total > kMaxEngineValues) return HV_STATUS_OX3_OUT_OF_MEMORY;

  try {
    levels_.resize(levelCount);
    for (size_t i = 0; i < levelCount; ++i) {
      HVOX3SynthesisLevel& lv = levels_[i];
      lv.columns = columnRecords[i];
      lv.rows = rowRecords[i];
      lv.width = lv.columns.extent;
      lv.height = lv.rows.extent;
      lv.codeHL = static_cast<uint8_t>(subbandCode(static_cast<uint32_t>(i), HVOX3Orientation::HL));
      lv.codeLH = static_cast<uint8_t>(subbandCode(static_cast<uint32_t>(i), HVOX3Orientation::LH));
      lv.codeHH = static_cast<uint8_t>(subbandCode(static_cast<uint32_t>(i), HVOX3Orientation::HH));
      const int64_t heldFirst = std::max<int32_t>(lv.columns.firstNeeded, 0);
      const int64_t heldLast = std::min<int64_t>(lv.columns.lastNeeded, int64_t{lv.width} - 1);
      lv.heldFirst = static_cast<uint32_t>(heldFirst);
      lv.heldCount = static_cast<uint32_t>(heldLast - heldFirst + 1);
      // Low-pass columns at the even indices held, high-pass at the odd ones.
      const int64_t lowFirst = (heldFirst + 1) / 2;
      // With columns 3 to 9 held, the even indices 4, 6, 8 are low-pass 2 to 4, and the odd
      // indices 3, 5, 7, 9 are high-pass 1 to 4.
      const int64_t lowLast = heldLast / 2;
      const int64_t highFirst = heldFirst / 2;
      // A level holding only column 0 has no odd index. The -1 then makes the high-pass count 0.
      const int64_t highLast = heldLast >= 1 ? (heldLast - 1) / 2 : -1;
      lv.lowFirst = static_cast<uint32_t>(lowFirst);
      lv.lowCount = static_cast<uint32_t>(std::max<int64_t>(lowLast - lowFirst + 1, 0));
      lv.highFirst = static_cast<uint32_t>(highFirst);
      lv.highCount = static_cast<uint32_t>(std::max<int64_t>(highLast - highFirst + 1, 0));
      // The LL columns held are exactly the coarser level's output columns.
      const uint32_t coarserFirst = i == 0 ? lowX0 : columnRecords[i - 1].first;
      const uint32_t coarserLast = i == 0 ? lowX1 : columnRecords[i - 1].last;
      // The coarser level writes its whole output row straight into this level's slot, so any
      // difference between the two column ranges would misplace values or run over the slot.
      if (lv.lowCount == 0 || lv.lowFirst != coarserFirst ||
          lv.lowFirst + lv.lowCount - 1 != coarserLast) {
        levels_.clear();
        return HV_STATUS_OX3_NOTREACHED;
      }
      const size_t rowValues = size_t{bandCount} * lv.heldCount;
      lv.input.assign(rowValues * HVOX3SynthesisLevel::kInputSlots, 0);
      lv.even.assign(rowValues * HVOX3SynthesisLevel::kEvenSlots, 0);
      lv.work.assign(
          static_cast<size_t>(int64_t{lv.columns.lastNeeded} - lv.columns.firstNeeded + 1), 0);
      lv.lowTargets.assign(bandCount, nullptr);
      std::fill(std::begin(lv.inputTag), std::end(lv.inputTag), -1);
      std::fill(std::begin(lv.evenTag), std::end(lv.evenTag), -1);
      // Each level starts at the first row its finer neighbour needs, not at row 0.
      lv.nextRow = lv.rows.first;
    }
    fetched_.assign(bandCount, nullptr);
    rowPointers_.assign(bandCount, nullptr);
    discard_.assign(static_cast<size_t>(bands * regionWidth), 0);
  } catch (const std::bad_alloc&) {
    levels_.clear();
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    // A vector throws length_error when asked for more than its maximum size. It is reported like
    // failed memory.
    levels_.clear();
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }

  levelCount_ = levelCount;
  bandCount_ = bandCount;
  region_ = region;
  lowRect_.set(static_cast<int32_t>(lowX0), static_cast<int32_t>(lowY0),
               static_cast<int32_t>(lowX1), static_cast<int32_t>(lowY1));
  source_ = source;
  lowNextRow_ = lowY0;
  nextRow_ = static_cast<uint32_t>(region.y0);
  ready_ = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Synthesis::readRows(uint32_t firstRow, uint32_t lastRow, int32_t* const* planes,
                                  size_t stride) {
  // Only failures while producing rows are kept. A rejected argument leaves the engine usable at
  // the same position.
  if (failure_ != HV_STATUS_SUCCESS) return failure_;
  if (!ready_ || planes == nullptr || firstRow > lastRow || firstRow < nextRow_ ||
      lastRow > static_cast<uint32_t>(region_.y1)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const size_t regionWidth = static_cast<size_t>(region_.width());
  // Starts at the next undelivered row rather than firstRow, because the coarser levels and the
  // low band advance strictly in order. Skipped rows go to the discard buffer.
  for (uint32_t y = nextRow_; y <= lastRow; ++y) {
    for (size_t b = 0; b < bandCount_; ++b) {
      rowPointers_[b] = y >= firstRow ? planes[b] + size_t{y - firstRow} * stride
                                      : discard_.data() + b * regionWidth;
    }
    const HVStatus s = levelCount_ == 0 ? produceLowRow(y, rowPointers_.data(), 1)
                                        : produceRow(levelCount_ - 1, rowPointers_.data(), 1);
    if (s != HV_STATUS_SUCCESS) {
      failure_ = s;
      return s;
    }
    nextRow_ = y + 1;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Synthesis::produceLowRow(uint32_t row, int32_t* const* dst, ptrdiff_t step) {
  // The low band is consumed once and in order, so another row number means the levels have lost
  // step.
  if (row != lowNextRow_) return HV_STATUS_OX3_NOTREACHED;
  HV_RETURN_IF_ERROR(source_->getRows(fetched_.data(), kOX3LowBandCode, row,
                                      static_cast<uint32_t>(lowRect_.x0),
                                      static_cast<uint32_t>(lowRect_.x1)));
  const size_t count = static_cast<size_t>(lowRect_.width());
  for (size_t b = 0; b < bandCount_; ++b) {
    const int32_t* src = fetched_[b];
    if (src == nullptr) return HV_STATUS_OX3_NOTREACHED;
    int32_t* out = dst[b];
    // A step of 2 spreads the values over the even columns of a level's input row. A step of 1
    // writes finished output when there are no levels.
    for (size_t i = 0; i < count; ++i) out[static_cast<ptrdiff_t>(i) * step] = src[i];
  }
  ++lowNextRow_;
  return HV_STATUS_SUCCESS;
}

// Returns the slot holding row p, filling it on a miss. The pointer stays good only until a row
// four away takes the same slot. An evicted even row cannot be had again, since the coarser level
// has moved past it.
HVStatus HVOX3Synthesis::inputRow(size_t level, int64_t p, int32_t*& slot) {
  HVOX3SynthesisLevel& lv = levels_[level];
  p = reflect(p, lv.height);
  // Masking works as a modulo because the slot count is a power of two. Producing odd row 5 from
  // scratch uses rows 3 to 7: row 7 replaces row 3, which was last needed for even row 4.
  const int s = static_cast<int>(p & (HVOX3SynthesisLevel::kInputSlots - 1));
  const size_t held = lv.heldCount;
  int32_t* base = lv.input.data() + static_cast<size_t>(s) * bandCount_ * held;
  slot = base;
  if (lv.inputTag[s] == p) return HV_STATUS_SUCCESS;
  // The slot is about to be overwritten. Should a fetch fail halfway, the cleared tag keeps the
  // mixed contents from counting as a hit.
  lv.inputTag[s] = -1;
  const uint32_t j = static_cast<uint32_t>(p / 2);
  // Copies one subband row to every other held column from `position`.
  auto place = [&](uint8_t code, uint32_t first, uint32_t count, int64_t position) -> HVStatus {
    if (count == 0) return HV_STATUS_SUCCESS;
    HV_RETURN_IF_ERROR(source_->getRows(fetched_.data(), code, j, first, first + count - 1));
    // The offset is 0 or 1. If column 3 is the first one held, high-pass values start at offset 0
    // and low-pass values at 1, and together they fill the row without gaps.
    const size_t offset = static_cast<size_t>(position - lv.heldFirst);
    for (size_t b = 0; b < bandCount_; ++b) {
      const int32_t* src = fetched_[b];
      if (src == nullptr) return HV_STATUS_OX3_NOTREACHED;
      int32_t* out = base + b * held + offset;
      for (uint32_t i = 0; i < count; ++i) out[2 * size_t{i}] = src[i];
    }
    return HV_STATUS_SUCCESS;
  };
  const int64_t lowPosition = 2 * int64_t{lv.lowFirst};
  const int64_t highPosition = 2 * int64_t{lv.highFirst} + 1;
  if ((p & 1) == 0) {
    const size_t offset = static_cast<size_t>(lowPosition - lv.heldFirst);
    // The targets belong to this level because the call below can recurse through all coarser
    // levels, each setting its own.
    for (size_t b = 0; b < bandCount_; ++b) lv.lowTargets[b] = base + b * held + offset;
    if (level == 0) {
      HV_RETURN_IF_ERROR(produceLowRow(j, lv.lowTargets.data(), 2));
    } else {
      // produceRow takes no row number and delivers whatever comes next, so the position is
      // checked beforehand.
      if (levels_[level - 1].nextRow != j) return HV_STATUS_OX3_NOTREACHED;
      HV_RETURN_IF_ERROR(produceRow(level - 1, lv.lowTargets.data(), 2));
    }
    // Comes after the recursion, which uses the shared fetched_ pointers too.
    HV_RETURN_IF_ERROR(place(lv.codeHL, lv.highFirst, lv.highCount, highPosition));
  } else {
    HV_RETURN_IF_ERROR(place(lv.codeLH, lv.lowFirst, lv.lowCount, lowPosition));
    HV_RETURN_IF_ERROR(place(lv.codeHH, lv.highFirst, lv.highCount, highPosition));
  }
  lv.inputTag[s] = p;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Synthesis::evenRow(size_t level, int64_t p, const int32_t*& slot) {
  HVOX3SynthesisLevel& lv = levels_[level];
  p = reflect(p, lv.height);
  // Neighbouring even rows fall into different slots: rows 4 and 6 give slots 0 and 1, so an odd
  // row can hold both at once.
  const int s = static_cast<int>((p / 2) & (HVOX3SynthesisLevel::kEvenSlots - 1));
  const size_t count = size_t{bandCount_} * lv.heldCount;
  int32_t* out = lv.even.data() + static_cast<size_t>(s) * count;
  slot = out;
  if (lv.evenTag[s] == p) return HV_STATUS_SUCCESS;
  lv.evenTag[s] = -1;
  int32_t* mid = nullptr;
  if (lv.height == 1) {
    // No high-pass rows: the row is its own low-pass coefficients.
    HV_RETURN_IF_ERROR(inputRow(level, p, mid));
    std::copy(mid, mid + count, out);
  } else {
    int32_t* up = nullptr;
    int32_t* down = nullptr;
    // Past an edge the neighbour is mirrored: for p = 0 both up and down are row 1, served from
    // the same slot.
    HV_RETURN_IF_ERROR(inputRow(level, p - 1, up));
    HV_RETURN_IF_ERROR(inputRow(level, p, mid));
    HV_RETURN_IF_ERROR(inputRow(level, p + 1, down));
    for (size_t i = 0; i < count; ++i) out[i] = lowStep(mid[i], up[i], down[i]);
  }
  lv.evenTag[s] = p;
  return HV_STATUS_SUCCESS;
}

void HVOX3Synthesis::horizontal(HVOX3SynthesisLevel& lv, int32_t* work, int32_t* dst,
                                ptrdiff_t step) const {
  const int64_t fx = lv.columns.firstNeeded;
  const int64_t lx = lv.columns.lastNeeded;
  const int64_t heldFirst = lv.heldFirst;
  const int64_t heldLast = heldFirst + lv.heldCount - 1;
  // Border extension; a single column has no high-pass neighbours at all.
  for (int64_t p = fx; p < heldFirst; ++p) {
    // Copies coefficients before any lifting, so the mirrored ones go through the same steps as
    // their originals. For a width of 1 the zeros make the low step subtract nothing.
    work[p - fx] = lv.width == 1 ? 0 : work[reflect(p, lv.width) - fx];
  }
  for (int64_t p = heldLast + 1; p <= lx; ++p) {
    work[p - fx] = lv.width == 1 ? 0 : work[reflect(p, lv.width) - fx];
  }
  const int64_t n = lx - fx + 1;
  // The work row starts and ends on an odd column, so its odd positions are the low-pass samples.
  // The two end values are only read as neighbours.
  for (int64_t i = 1; i + 1 < n; i += 2) work[i] = lowStep(work[i], work[i - 1], work[i + 1]);
  for (int64_t i = 2; i + 2 < n; i += 2) work[i] = highStep(work[i], work[i - 1], work[i + 1]);
  const int32_t* src = work + (int64_t{lv.columns.first} - fx);
  const uint32_t count = lv.columns.last - lv.columns.first + 1;
  for (uint32_t i = 0; i < count; ++i) dst[static_cast<ptrdiff_t>(i) * step] = src[i];
}

HVStatus HVOX3Synthesis::produceRow(size_t level, int32_t* const* dst, ptrdiff_t step) {
  HVOX3SynthesisLevel& lv = levels_[level];
  // Rows are produced strictly in sequence. The counter advances only after every band is written,
  // so a failed row is not counted as delivered.
  const int64_t y = lv.nextRow;
  if (y > lv.rows.last) return HV_STATUS_OX3_NOTREACHED;
  const size_t held = lv.heldCount;
  int32_t* work = lv.work.data() + (int64_t{lv.heldFirst} - lv.columns.firstNeeded);
  if ((y & 1) == 0) {
    const int32_t* v = nullptr;
    HV_RETURN_IF_ERROR(evenRow(level, y, v));
    for (size_t b = 0; b < bandCount_; ++b) {
      // Copied because the horizontal pass changes its row in place, while the cached even row is
      // still needed for the odd row below.
      std::copy(v + b * held, v + (b + 1) * held, work);
      horizontal(lv, lv.work.data(), dst[b], step);
    }
  } else {
    const int32_t* above = nullptr;
    const int32_t* below = nullptr;
    int32_t* high = nullptr;
    // The upper row comes first: computing the lower one may evict input row y - 2, which the
    // upper one needs. At the bottom edge y + 1 mirrors to y - 1 and hits the cache.
    HV_RETURN_IF_ERROR(evenRow(level, y - 1, above));
    HV_RETURN_IF_ERROR(evenRow(level, y + 1, below));
    HV_RETURN_IF_ERROR(inputRow(level, y, high));
    for (size_t b = 0; b < bandCount_; ++b) {
      const size_t o = b * held;
      for (size_t i = 0; i < held; ++i) work[i] = highStep(high[o + i], above[o + i], below[o + i]);
      horizontal(lv, lv.work.data(), dst[b], step);
    }
  }
  ++lv.nextRow;
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
