#include "optimizer/slope_share.h"

#include <new>
#include <cmath>

#include "optimizer/block_feeder.h"
#include "optimizer/rate_controllers.h"
#include "support/saturating.h"

namespace Halvern {

namespace {

constexpr uint32_t kKeyCount = 65536;
// Keys per group of an image's bytes.
constexpr uint32_t kGroupShift = 4;
constexpr uint32_t kGroupCount = kKeyCount >> kGroupShift;

}  // namespace

// ---- measure ---------------------------------------------------------------------

HVSlopeMeasureController::HVSlopeMeasureController(const HVOX3ImageDesc* inputDesc,
                                                   const HVOX3ImageDesc* outputDesc,
                                                   HVOX3PacketSink* sink, HVSlopeBins* bins)
    : HVRateController(inputDesc, outputDesc, sink, 0, 0.0f, -1.0f, 1), bins_(bins) {}

HVSlopeMeasureController::~HVSlopeMeasureController() = default;

std::unique_ptr<HVCodeBlockFeeder> HVSlopeMeasureController::createFeeder(
    uint32_t packetOrder, uint32_t packetLayout, HVOX3PacketSource* source,
    HVProgressStepper* stepper) {
  return std::make_unique<HVCodeBlockFeeder>(packetOrder, packetLayout, sink_, this, source,
                                             stepper);
}

HVStatus HVSlopeMeasureController::addBlock(std::unique_ptr<HVCodeBlockRecord> record) {
  if (recordsSeen_ >= recordCount_ || bins_ == nullptr || bins_->size() != kKeyCount) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const int64_t s = static_cast<int64_t>(recordsSeen_);
  ++recordsSeen_;
  if (record == nullptr) return HV_STATUS_SUCCESS;
  const int64_t passes = packetsPerBand();
  const int64_t first = record->firstKeyedPass();
  // A pass's key tells its drop in squared error as if its block were whole,
  // in units of the image's low-pass band, whose coefficients grow by 4 in
  // energy with every level: over images of unequal level counts and block
  // extents, the drop in the image's own pixels is the key times the block's
  // share of its whole area times 4 to the level count.
  const HVOX3PacketSlot& address = record->address();
  uint16_t w = 0;
  uint16_t h = 0;
  outputDesc_->blockSize(address.subband, address.block, w, h);
  const double side = outputDesc_->codeBlockSize;
  const double area = static_cast<double>(w) * static_cast<double>(h);
  const int levels = int{outputDesc_->levelCount} - int{outputDesc_->firstLevel};
  const double factor = std::ldexp(side > 0.0 ? area / (side * side) : 1.0, 2 * levels);
  int64_t budget = HV_RATE_NO_LIMIT;
  HVTruncationCandidate c;
  bool leading = true;
  while (record->nextCandidateFromEnd(budget, c)) {
    int64_t bytes = c.bytes;
    if (leading) {
      // The run before the record's first kept pass (its skip byte, counted
      // in the candidate, belongs to that run).
      bytes += runCodeLength(s * passes + first - lastEnd_ - 1) - (first > 0 ? 1 : 0);
      leading = false;
    }
    (*bins_)[slopeKey(c.slope * factor)] += bytes;
    lastEnd_ = s * passes + c.end;
    budget -= c.bytes;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVSlopeMeasureController::finishWalk() {
  return recordsSeen_ == recordCount_ ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_ARGUMENT;
}

// ---- share -----------------------------------------------------------------------

HVSlopeShare::HVSlopeShare() = default;
HVSlopeShare::~HVSlopeShare() = default;

HVStatus HVSlopeShare::beginImage(HVSlopeBins*& bins) {
  bins = nullptr;
  try {
    if (work_.size() != kKeyCount) work_.assign(kKeyCount, 0);
    if (total_.size() != kKeyCount) total_.assign(kKeyCount, 0);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  bins = &work_;
  return HV_STATUS_SUCCESS;
}

HVStatus HVSlopeShare::endImage(uint32_t& image) {
  if (work_.size() != kKeyCount) return HV_STATUS_OX3_BAD_CONTEXT;
  const uint16_t* sorted = sortedSlopeKeys();
  try {
    starts_.push_back(entries_.size());
    for (uint32_t g = 0; g < kGroupCount; ++g) {
      int64_t group = 0;
      for (uint32_t r = g << kGroupShift; r < (g + 1) << kGroupShift; ++r) {
        int64_t& bytes = work_[sorted[r]];
        if (bytes == 0) continue;
        total_[r] = saturatingAdd(total_[r], bytes);
        group = saturatingAdd(group, bytes);
        bytes = 0;
      }
      if (group != 0) entries_.push_back(Entry{static_cast<uint16_t>(g), group});
    }
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  image = static_cast<uint32_t>(starts_.size() - 1);
  return HV_STATUS_SUCCESS;
}

void HVSlopeShare::findThreshold(int64_t budget) {
  thresholdGroup_ = kGroupCount;
  thresholdPart_ = 0.0;
  int64_t before = 0;
  for (uint32_t r = 0; r < total_.size(); ++r) {
    const int64_t bytes = total_[r];
    if (bytes <= 0 || saturatingAdd(before, bytes) <= budget) {
      before = saturatingAdd(before, bytes);
      continue;
    }
    // The threshold key fits by the part the budget leaves of it; its group
    // keeps the keys before it whole.
    const uint32_t g = r >> kGroupShift;
    int64_t groupBytes = 0;
    int64_t kept = budget > before ? budget - before : 0;
    for (uint32_t k = g << kGroupShift; k < (g + 1) << kGroupShift; ++k) {
      groupBytes = saturatingAdd(groupBytes, total_[k]);
      if (k < r) kept = saturatingAdd(kept, total_[k]);
    }
    thresholdGroup_ = g;
    thresholdPart_ = static_cast<double>(kept) / static_cast<double>(groupBytes);
    return;
  }
}

double HVSlopeShare::bytesAtThreshold(uint32_t image) const {
  if (image >= starts_.size()) return 0.0;
  const size_t begin = starts_[image];
  const size_t end = image + 1 < starts_.size() ? starts_[image + 1] : entries_.size();
  double bytes = 0.0;
  for (size_t i = begin; i < end; ++i) {
    const Entry& e = entries_[i];
    if (e.group > thresholdGroup_) break;
    const double b = static_cast<double>(e.bytes);
    bytes += e.group < thresholdGroup_ ? b : b * thresholdPart_;
  }
  return bytes;
}

}  // namespace Halvern
