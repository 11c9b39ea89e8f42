/*
 * Runs two rate controllers, a main one and one for a region of interest, over the same blocks and
 * writes a single packet stream from their decisions. In the earlier walks two-pass controllers
 * only gather bins, and with a shared byte budget a trial walk then corrects the main target. In
 * the last walk each side writes a block into its own slot array, and the block is taken from one
 * array or, where a region cuts it, decoded, merged and encoded again. The result is trimmed to
 * the budget and sent to the real sink. Call initialize() and setControllers() before feeding
 * blocks, and setControllers() before setTotalTarget().
 */
#include "optimizer/combined_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "optimizer/rate_controllers.h"
#include "optimizer/region_weighting.h"
#include "optimizer/subband_weights.h"
#include "ox3/codeblock_decoder.h"

namespace Halvern {

namespace {

bool holdsPass(const HVOX3Packet& p) { return p.isLoaded() || p.hasKey(); }

// The fields are set after clear(), so an emptied slot holds no data, length, key or flags
// whatever clear() itself leaves in them.
void emptySlot(HVOX3Packet& slot) {
  slot.clear();
  slot.data = nullptr;
  slot.length = 0;
  slot.key = 0;
  slot.flags = 0;
}

// `into` takes the packet's fields; owned bytes are copied so that the
// packet's holder may free its own.
HV_MUST_USE HVStatus takePacket(HVOX3Packet& into, const HVOX3Packet& packet) {
  // Emptying comes first so that nothing of the slot's earlier packet remains. The packet must
  // therefore not be the slot itself, or its fields would be gone before they are read.
  emptySlot(into);
  into.length = packet.length;
  into.key = packet.key;
  // The owned flag stays off until the copy exists. If the allocation below fails, the slot does
  // not claim bytes it never got.
  into.flags = static_cast<uint8_t>(packet.flags & ~HV_OX3_PACKET_OWNED);
  if (packet.data == nullptr) return HV_STATUS_SUCCESS;
  // Borrowed bytes are shared, not copied, so the slot is good only as long as the buffer behind
  // them.
  if (!packet.isOwned()) {
    into.data = packet.data;
    return HV_STATUS_SUCCESS;
  }
  if (packet.length == 0) return HV_STATUS_SUCCESS;
  std::unique_ptr<uint8_t[]> bytes = HVOX3Packet::allocateData(packet.length);
  if (bytes == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  std::memcpy(bytes.get(), packet.data, packet.length);
  into.data = bytes.release();
  into.flags = static_cast<uint8_t>(into.flags | HV_OX3_PACKET_OWNED);
  return HV_STATUS_SUCCESS;
}


// The last pass of a band's packets that is loaded or keyed; -1 when none.
int32_t lastHeldPass(const HVOX3Packet* packets, uint32_t passes) {
  // The scan does not stop at the first gap, because empty passes may lie between held ones: with
  // passes 0 and 3 held the answer is 3.
  int32_t last = -1;
  for (uint32_t p = 0; p < passes; ++p) {
    if (holdsPass(packets[p])) last = static_cast<int32_t>(p);
  }
  return last;
}

}  // namespace

// The key is taken as the upper half of a single-precision number, filled up with zero bits,
// multiplied and cut back to its upper half. Key 0x3F80 is 1.0, so weight 2 gives 0x4000. The
// lower bits are cut, not rounded: weight 1.001 leaves 0x3F80 as it is.
uint16_t scaledKey(uint16_t key, float weight) {
  const uint32_t bits = uint32_t{key} << 16;
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  // Infinity and NaN patterns, such as key 0x7F80, pass through unchanged instead of being
  // multiplied.
  if (!std::isfinite(value)) return key;
  const float scaled = value * weight;
  uint32_t out = 0;
  std::memcpy(&out, &scaled, sizeof out);
  return static_cast<uint16_t>(out >> 16);
}

// ---- array sink -------------------------------------------------------------------

void HVPacketArraySink::bind(HVOX3Packet* slots, uint32_t count) {
  slots_ = slots;
  // A null array gets a count of zero, so a write fails in nextRecord() and never reaches the
  // pointer.
  count_ = slots == nullptr ? 0 : count;
  reset();
}

HVStatus HVPacketArraySink::nextRecord(HVOX3Packet*& slot) {
  slot = nullptr;
  if (next_ >= count_) return HV_STATUS_OX3_NOTREACHED;
  slot = &slots_[next_++];
  return HV_STATUS_SUCCESS;
}

// The address is ignored: a packet's slot follows only from how many packets and empty slots came
// before it. The writer must therefore go band by band and pass by pass and report each empty
// slot. Only a real packet sets written_, which is how processBlock() tells an all-empty block.
HVStatus HVPacketArraySink::writePacket(const HVOX3PacketSlot*, const HVOX3Packet& packet) {
  HVOX3Packet* slot = nullptr;
  HV_RETURN_IF_ERROR(nextRecord(slot));
  HV_RETURN_IF_ERROR(takePacket(*slot, packet));
  written_ = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVPacketArraySink::addEmptyPacket() {
  HVOX3Packet* slot = nullptr;
  HV_RETURN_IF_ERROR(nextRecord(slot));
  emptySlot(*slot);
  return HV_STATUS_SUCCESS;
}

HVStatus HVPacketArraySink::addEmptyPackets(uint64_t n) {
  // Comparing with the slots still free avoids a sum that could overflow. Too long a run is
  // refused before any slot is touched.
  if (n > uint64_t{count_} - next_) return HV_STATUS_OX3_NOTREACHED;
  for (uint64_t i = 0; i < n; ++i) emptySlot(slots_[next_++]);
  return HV_STATUS_SUCCESS;
}

// Unlike takePacket(), this copies borrowed bytes too, so the copy depends on no buffer of the
// source. Null bands stay null and passes that are neither loaded nor keyed stay as newly made.
// After an error the copy may be partly filled.
HVStatus copyPacketTable(const HVPacketTable& table, HVPacketTable& copy, uint16_t bands,
                         uint8_t packetsPerBand) {
  copy.clear();
  copy.resize(bands);
  if (table.size() != bands) return HV_STATUS_OX3_BAD_ARGUMENT;
  for (uint16_t b = 0; b < bands; ++b) {
    if (table[b] == nullptr) continue;
    copy[b].reset(new (std::nothrow) HVOX3Packet[packetsPerBand]);
    if (copy[b] == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    for (uint32_t p = 0; p < packetsPerBand; ++p) {
      const HVOX3Packet& from = table[b][p];
      if (!holdsPass(from)) continue;
      HVOX3Packet& to = copy[b][p];
      to.length = from.length;
      to.key = from.key;
      to.flags = static_cast<uint8_t>(from.flags & ~HV_OX3_PACKET_OWNED);
      // A packet without bytes keeps its length, key and remaining flags, but has no data and does
      // not own any.
      if (from.data == nullptr || from.length == 0) continue;
      std::unique_ptr<uint8_t[]> bytes = HVOX3Packet::allocateData(from.length);
      if (bytes == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
      std::memcpy(bytes.get(), from.data, from.length);
      to.data = bytes.release();
      to.flags = static_cast<uint8_t>(to.flags | HV_OX3_PACKET_OWNED);
    }
  }
  return HV_STATUS_SUCCESS;
}

// ---- combined controller -----------------------------------------------------------

HVCombinedRateController::HVCombinedRateController(const HVOX3ImageDesc* inputDesc,
                                                   const HVOX3ImageDesc* outputDesc,
                                                   HVOX3PacketSink* sink)
    : HVRateController(inputDesc, outputDesc, sink, 0,
                       -std::numeric_limits<float>::infinity(), -1.0f, 2) {}

HVCombinedRateController::~HVCombinedRateController() = default;

// Works once: after a success, a second call gives HV_STATUS_OX3_BAD_CONTEXT. The flag is set
// last, so a call that failed can be repeated.
HVStatus HVCombinedRateController::initialize() {
  if (initialized_) return HV_STATUS_OX3_BAD_CONTEXT;
  if (inputDesc_ == nullptr || outputDesc_ == nullptr || sink_ == nullptr) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  bands_ = inputDesc_->bandCount;
  passes_ = inputDesc_->packetsPerBlockBand;
  // Both sides and the output share one slot index, so input and output must agree on bands and
  // passes.
  if (bands_ == 0 || passes_ == 0 || outputDesc_->bandCount != bands_ ||
      outputDesc_->packetsPerBlockBand != passes_) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const size_t slots = size_t{bands_} * passes_;
  mainSlots_.reset(new (std::nothrow) HVOX3Packet[slots]);
  roiSlots_.reset(new (std::nothrow) HVOX3Packet[slots]);
  if (!mainSlots_ || !roiSlots_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  mainBands_.resize(bands_);
  roiBands_.resize(bands_);
  // Pass p of band b lies at b * passes_ + p, the order in which the array sinks fill up. With 16
  // passes, band 2 pass 5 is slot 37.
  for (uint16_t b = 0; b < bands_; ++b) {
    mainBands_[b] = mainSlots_.get() + size_t{b} * passes_;
    roiBands_[b] = roiSlots_.get() + size_t{b} * passes_;
  }
  mainSink_.copySinkFields(*sink_);
  roiSink_.copySinkFields(*sink_);
  mainSink_.bind(mainSlots_.get(), static_cast<uint32_t>(slots));
  roiSink_.bind(roiSlots_.get(), static_cast<uint32_t>(slots));
  copy_.resize(bands_);
  initialized_ = true;
  return HV_STATUS_SUCCESS;
}

// Takes ownership of both controllers and starts the walk count again. The walks become the larger
// of the two pass counts, at least one, which also undoes the third walk that setTotalTarget() may
// have set.
void HVCombinedRateController::setControllers(std::unique_ptr<HVRateController> main,
                                              bool mainKeepAll,
                                              std::unique_ptr<HVRateController> roi,
                                              bool roiKeepAll) {
  main_ = std::move(main);
  roi_ = std::move(roi);
  mainKeepAll_ = mainKeepAll;
  roiKeepAll_ = roiKeepAll;
  // These pointers own nothing and are null for another kind of controller, which turns budget
  // sharing off.
  mainTwoPass_ = dynamic_cast<HVTwoPassRateController*>(main_.get());
  roiTwoPass_ = dynamic_cast<HVTwoPassRateController*>(roi_.get());
  uint8_t passes = 1;
  if (main_ && main_->passCount() > passes) passes = main_->passCount();
  if (roi_ && roi_->passCount() > passes) passes = roi_->passCount();
  passCount_ = passes;
  currentPass_ = 0;
  recordsSeen_ = 0;
}

// The feeder gets the real sink and this controller, so the inner controllers see blocks only
// through processBlock().
std::unique_ptr<HVCodeBlockFeeder> HVCombinedRateController::createFeeder(
    uint32_t packetOrder, uint32_t packetLayout, HVOX3PacketSource* source,
    HVProgressStepper* stepper) {
  return std::make_unique<HVCodeBlockFeeder>(packetOrder, packetLayout, sink_, this, source,
                                             stepper);
}

// A target of zero or less means no limit. The test for the extra walk looks at the inner
// controllers, so they must already be set.
void HVCombinedRateController::setTotalTarget(int64_t target) {
  totalHeld_ = target > 0;
  byteTarget_ = totalHeld_ ? target : HV_RATE_NO_LIMIT;
  // A trial walk between the two walks: see processBlock.
  if (sharesBudget()) passCount_ = 3;
}

bool HVCombinedRateController::sharesBudget() const {
  return totalHeld_ && !mainKeepAll_ && !roiKeepAll_ && mainTwoPass_ != nullptr &&
         roiTwoPass_ != nullptr;
}

void HVCombinedRateController::shareWholeBudget() {
  // What the region's decision takes: its target, or every byte its bins
  // hold when that is less.
  int64_t held = 0;
  // The counter is wider than the key because a 16-bit one would wrap from 65535 to 0 and the loop
  // would not end.
  for (uint32_t key = 0; key <= UINT16_MAX; ++key) {
    held += roiTwoPass_->binBytes(static_cast<uint16_t>(key));
  }
  // With a budget of 1000, a region target of 400 and 300 bytes in the region's bins, the region
  // is counted at 300 and the main side gets 700.
  const int64_t regionBytes = std::min(held, roiTwoPass_->byteTarget());
  main_->setByteTarget(byteTarget_ - regionBytes);
}

// The inner controllers get the offset only if they are already set; one handed over later does
// not receive it from here.
void HVCombinedRateController::setBaseOffset(uint64_t position) {
  HVRateController::setBaseOffset(position);
  if (main_) main_->setBaseOffset(position);
  if (roi_) roi_->setBaseOffset(position);
}

void HVCombinedRateController::setRelativeTarget(uint8_t relative) {
  HVRateController::setRelativeTarget(relative);
  if (main_) main_->setRelativeTarget(relative);
  if (roi_) roi_->setRelativeTarget(relative);
}

// Always fails: processBlock() passes blocks to the two inner controllers, which deal with their
// own records.
HVStatus HVCombinedRateController::addBlock(std::unique_ptr<HVCodeBlockRecord>) {
  return HV_STATUS_FAILURE;
}

// Every walk but the last moves currentPass_ on and sets recordsSeen_ back to zero. A complete run
// thus ends with all records seen and currentPass_ one below passCount_, which is 2 for three
// walks.
HVStatus HVCombinedRateController::finishWalk() {
  if (!main_ || !roi_) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(main_->finishWalk());
  HV_RETURN_IF_ERROR(roi_->finishWalk());
  // The last walk must have brought every record.
  if (recordsSeen_ != recordCount_ || currentPass_ + 1 != passCount_) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  return HV_STATUS_SUCCESS;
}

// Takes one block in whichever walk is running. The first of several walks only feeds the inner
// controllers' bins; the later ones let both sides decide, choose or merge the result, and then
// count it (trial) or write it. Blocks must come in full, one record per band, because the walks
// change over by record count.
HVStatus HVCombinedRateController::processBlock(const HVOX3PacketSlot& address,
                                                HVPacketTable& table, bool transcode) {
  if (!initialized_ || !main_ || !roi_) return HV_STATUS_OX3_BAD_CONTEXT;
  if (table.size() != bands_) return HV_STATUS_OX3_BAD_ARGUMENT;

  const bool mainCovers = main_->regionCovers(address);
  const bool roiPartly = roi_->regionCuts(address);
  const bool roiCovers = roi_->regionCovers(address);
  // The feeder asks this controller's weighting, the main one: whether the
  // main region (a crop) cuts the block.
  const bool mainPartly = transcode;
  // A block that only the region's decision writes.
  const bool regionOnly = sharesBudget() && roiCovers && !roiPartly && !mainPartly;
  // This happens before the region's copy is made, so a block outside the main region is empty for
  // both sides.
  if (!mainCovers) {
    for (auto& band : table) band.reset();
  }
  // The ROI side's view of the block: a deep copy when it covers the block,
  // else nothing.
  auto prepareCopy = [&]() -> HVStatus {
    // The copy must be made before the main controller gets the table, which is passed to it open
    // to change. An uncovered block still yields one null entry per band, so the region's
    // controller sees every block.
    if (roiCovers) return copyPacketTable(table, copy_, bands_, passes_);
    copy_.clear();
    copy_.resize(bands_);
    return HV_STATUS_SUCCESS;
  };

  if (passCount_ >= 2 && currentPass_ == 0) {
    // First walk: the two-pass controllers fill their bins.
    if (!mainKeepAll_ && !roiKeepAll_) {
      HV_RETURN_IF_ERROR(prepareCopy());
      if (!sharesBudget()) {
        HV_RETURN_IF_ERROR(main_->processBlock(address, table, mainPartly));
        HV_RETURN_IF_ERROR(roi_->processBlock(address, copy_, roiPartly));
      } else {
        // The region's bins are complete before the main decision sets its
        // threshold at the walk's last block. The main decision bins only
        // the blocks whose bytes it writes, and every candidate the whole
        // budget could take: its own target is known only at the walk's end.
        if (recordsSeen_ == 0) main_->setByteTarget(byteTarget_);
        HV_RETURN_IF_ERROR(roi_->processBlock(address, copy_, roiPartly));
        // recordsSeen_ does not yet include this block, hence the added bands. With 3 bands and 12
        // records the fourth block gives 9 + 3 and is the last. The region has just binned it and
        // the main controller has not, so this is the one moment to set the main target.
        if (recordsSeen_ + bands_ >= recordCount_) shareWholeBudget();
        // The region's slots replace the main ones for such a block, so binning it on the main
        // side would charge its bytes to the budget twice.
        if (regionOnly) {
          for (auto& band : table) band.reset();
        }
        HV_RETURN_IF_ERROR(main_->processBlock(address, table, mainPartly));
      }
    } else if (mainKeepAll_) {
      // The main side keeps everything and needs no bins, so the region can use the table itself
      // without a copy. An uncovered block is still passed on, but empty.
      if (!roiCovers) {
        for (auto& band : table) band.reset();
      }
      HV_RETURN_IF_ERROR(roi_->processBlock(address, table, roiPartly));
    } else {
      HV_RETURN_IF_ERROR(main_->processBlock(address, table, mainPartly));
    }
    recordsSeen_ += bands_;
    if (recordsSeen_ >= recordCount_) {
      currentPass_ = static_cast<uint8_t>(currentPass_ + 1);
      recordsSeen_ = 0;
    }
    return HV_STATUS_SUCCESS;
  }

  // Second walk: both decide and write this block into their array sinks.
  // When the whole budget is shared, a trial walk comes first: it decides
  // and merges every block as the last walk will, and counts the bytes
  // without writing; both decisions then start again, the main one with its
  // target moved by what the trial missed the budget by.
  const bool trial = passCount_ == 3 && currentPass_ == 1;
  // Reached in the trial and last walks, and in the only walk when passCount_ is 1.
  recordsSeen_ += bands_;
  HV_RETURN_IF_ERROR(prepareCopy());
  mainSink_.reset();
  roiSink_.reset();
  // The same blocks are withheld as in the first walk, so the main side decides over exactly what
  // it binned.
  if (regionOnly) {
    for (auto& band : table) band.reset();
  }
  HV_RETURN_IF_ERROR(main_->processBlock(address, table, mainPartly));
  HV_RETURN_IF_ERROR(roi_->processBlock(address, copy_, roiPartly));
  const uint32_t slots = mainSink_.slotCount();
  // Each side must account for every slot. One missing empty slot would shift all later packets to
  // a wrong pass or band.
  if (mainSink_.nextSlot() != slots || roiSink_.nextSlot() != slots) {
    return HV_STATUS_OX3_NOTREACHED;
  }
  const bool anything = mainSink_.written() || roiSink_.written();
  // Resetting must leave the packets in the slots, because the chosen source is read from them
  // below.
  mainSink_.reset();
  roiSink_.reset();
  HVOX3Packet* source = nullptr;
  if (anything) {
    // An uncovered block comes from the main slots and a wholly covered one from the region's
    // alone. If either region cuts it, the merged result is used, and that is left in the main
    // slots.
    source = roiCovers ? roiSlots_.get() : mainSlots_.get();
    if (roiCovers && (roiPartly || mainPartly)) {
      HV_RETURN_IF_ERROR(mergeBlock(address, mainPartly, roiPartly));
      source = mainSlots_.get();
    }
  }
  if (trial) {
    // An all-empty block costs nothing yet; it lengthens the run that the next packet's run code
    // will cover.
    if (source == nullptr) {
      trialPending_ += slots;
    } else {
      trialCost_ += slotsCost(source, trialPending_);
    }
    if (recordsSeen_ >= recordCount_) endTrial();
    return HV_STATUS_SUCCESS;
  }
  // pendingEmpty_ mirrors the run handed to the sink, so that fitsTarget() prices the next run
  // code at its full length.
  if (source == nullptr) {
    pendingEmpty_ += slots;
    return addEmptyPackets(slots);
  }
  // Only blocks the region covers have their keys multiplied by the region's weight. Without a
  // weighting the weight is 1 and keys go out as they are.
  const HVSubbandWeights* roiWeights = roi_->weighting();
  const float weight = roiWeights != nullptr ? roiWeights->roiWeight() : 1.0f;
  return writeSlots(address, source, roiCovers && weight != 1.0f, weight);
}

void HVCombinedRateController::endTrial() {
  const int64_t reserve = headerLength(recordCount_ * passes_);
  // The trial's bytes beside the budget, either way: the region's bins count
  // the whole of every block it cuts, but only its window is kept.
  const int64_t over = trialCost_ + reserve - byteTarget_;
  // With a budget of 1000, a trial cost of 1040 and a reserve of 4, over is 44 and a main target
  // of 600 becomes 556. At a cost of 900 over is -96 and the target rises to 696. The region
  // restarts with its target unchanged, so the main side alone absorbs the difference.
  mainTwoPass_->restartDecision(mainTwoPass_->byteTarget() - over);
  roiTwoPass_->restartDecision(roiTwoPass_->byteTarget());
  currentPass_ = 2;
  recordsSeen_ = 0;
}

// Decodes both decisions into coefficient planes, lays the region's window over the main planes
// and encodes the outcome back into the main slots. Both slot arrays must still hold this block's
// packets.
HVStatus HVCombinedRateController::mergeBlock(const HVOX3PacketSlot& address,
                                              bool mainTranscoded, bool roiTranscoded) {
  const HVOX3ImageDesc& mainDesc =
      mainTranscoded ? *main_->outputDesc() : main_->decodeDesc();
  const HVOX3ImageDesc& roiDesc = roiTranscoded ? *roi_->outputDesc() : roi_->decodeDesc();
  const HVOX3ImageDesc& outDesc = *main_->outputDesc();
  uint16_t width = 0;
  uint16_t height = 0;
  outDesc.blockSize(address.subband, address.block, width, height);
  // All three geometries must describe the same block grid.
  for (const HVOX3ImageDesc* d : {&mainDesc, &roiDesc}) {
    uint16_t w = 0;
    uint16_t h = 0;
    d->blockSize(address.subband, address.block, w, h);
    if (w != width || h != height || d->bandCount != bands_) return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // The buffers only grow. Planes are packed by the current block's size, so the plane pointers
  // are set anew for each block, and a larger buffer may hold words of earlier blocks past them.
  const size_t words = size_t{width} * height;
  if (mainWords_.size() < words * bands_) mainWords_.resize(words * bands_);
  if (roiWords_.size() < words * bands_) roiWords_.resize(words * bands_);
  mainPlanes_.resize(bands_);
  roiPlanes_.resize(bands_);
  for (uint16_t b = 0; b < bands_; ++b) {
    mainPlanes_[b] = mainWords_.data() + words * b;
    roiPlanes_[b] = roiWords_.data() + words * b;
  }

  // The deeper of the two decisions' last passes, per band.
  lastPass_.assign(bands_, -1);
  // This has to be read now, since re-encoding overwrites the main slots. A band whose last passes
  // are 4 and 7 gets 7; a band empty on both sides gets -1.
  for (uint16_t b = 0; b < bands_; ++b) {
    lastPass_[b] =
        std::max(lastHeldPass(mainBands_[b], passes_), lastHeldPass(roiBands_[b], passes_));
  }

  HV_RETURN_IF_ERROR(
      main_->decodeBlock(address, mainBands_.data(), mainDesc, mainPlanes_.data(), nullptr));
  HVOX3BlockExtent roiCoded;
  HV_RETURN_IF_ERROR(
      roi_->decodeBlock(address, roiBands_.data(), roiDesc, roiPlanes_.data(), &roiCoded));

  // With no coded coefficients on the region's side, the main planes are encoded as they stand.
  if (!roiCoded.isEmpty()) {
    const HVSubbandWeights* weights = roi_->weighting();
    HVRoiWeighting* region = weights != nullptr ? weights->regionWeighting() : nullptr;
    const int32_t x0 = static_cast<int32_t>(roiCoded.x0);
    const int32_t x1 = static_cast<int32_t>(roiCoded.x1);
    const int32_t y0 = static_cast<int32_t>(roiCoded.y0);
    const int32_t y1 = static_cast<int32_t>(roiCoded.y1);
    if (region != nullptr) {
      HV_RETURN_IF_ERROR(region->copyWindow(address, mainPlanes_.data(), x0, x1, y0, y1,
                                            roiPlanes_.data(), x0, x1, y0, y1));
    } else {
      // A region of interest over the whole image: every coded coefficient.
      for (uint16_t b = 0; b < bands_; ++b) {
        // x1 and y1 are inclusive, and the extra tests keep an extent that reaches past the block
        // inside the plane.
        for (int32_t y = y0; y <= y1 && static_cast<uint32_t>(y) < height; ++y) {
          for (int32_t x = x0; x <= x1 && static_cast<uint32_t>(x) < width; ++x) {
            const size_t at = size_t{static_cast<uint32_t>(y)} * width + static_cast<uint32_t>(x);
            mainPlanes_[b][at] = roiPlanes_[b][at];
          }
        }
      }
    }
  }

  HV_RETURN_IF_ERROR(main_->reencodeBlock(address, outDesc, mainPlanes_.data(),
                                          mainBands_.data(), false));
  ++blocksMerged_;
  // No band keeps more passes than the deeper decision did.
  for (uint16_t b = 0; b < bands_; ++b) {
    // With a last pass of 7, slots 8 and up are emptied; with -1 the whole band is. Slots holding
    // nothing are emptied too, so no stale fields remain.
    for (uint32_t p = 0; p < passes_; ++p) {
      HVOX3Packet& slot = mainBands_[b][p];
      if (static_cast<int32_t>(p) > lastPass_[b] || !holdsPass(slot)) emptySlot(slot);
    }
  }
  return HV_STATUS_SUCCESS;
}

// Each held packet pays for the run of empty slots before it, its header code, its key bytes and
// its data. The run is carried in and out through pending: entering with 3 and meeting an empty
// slot, a packet and another empty slot, the packet pays for a run of 4 and 1 is left for the next
// block.
int64_t HVCombinedRateController::slotsCost(const HVOX3Packet* slots, uint64_t& pending) const {
  const uint32_t count = uint32_t{bands_} * passes_;
  int64_t cost = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const HVOX3Packet& slot = slots[i];
    if (!holdsPass(slot)) {
      ++pending;
      continue;
    }
    cost += int64_t{runCodeLength(static_cast<int64_t>(pending))} + headerLength(slot.length) +
            packetKeyBytes() + slot.length;
    pending = 0;
  }
  return cost;
}

// Prices the block on a local copy of the run and books the cost and the new run only when it
// fits. A refusal changes nothing, so writeSlots() can drop a pass and ask again.
bool HVCombinedRateController::fitsTarget(const HVOX3Packet* slots) {
  uint64_t pending = pendingEmpty_;
  const int64_t cost = slotsCost(slots, pending);
  // Room for the run code that ends the stream, however long its run.
  const int64_t reserve = headerLength(recordCount_ * passes_);
  // Hitting the target exactly still fits. Without a limit the test is skipped, but the bytes are
  // counted all the same.
  if (byteTarget_ < HV_RATE_NO_LIMIT && spent_ + cost + reserve > byteTarget_) return false;
  spent_ += cost;
  pendingEmpty_ = pending;
  return true;
}

// Looks only at the last held pass of each band, so a band is shortened from its end and gets no
// new gap. A higher rank counts as flatter.
bool HVCombinedRateController::dropFlattestPass(HVOX3Packet* slots) {
  const uint16_t* rank = slopeKeyRanks();
  HVOX3Packet* flattest = nullptr;
  uint32_t flattestRank = 0;
  for (uint16_t b = 0; b < bands_; ++b) {
    HVOX3Packet* band = slots + size_t{b} * passes_;
    const int32_t last = lastHeldPass(band, passes_);
    if (last < 0) continue;
    // A pass without a key of its own is taken as the flattest.
    HVOX3Packet& pass = band[last];
    // A pass without a key gets 65536, above any 16-bit rank, and so goes first.
    const uint32_t r = pass.hasKey() ? uint32_t{rank[pass.key]} : uint32_t{UINT16_MAX} + 1;
    // The strict comparison lets the lower band lose on a tie: with ranks 10, 40 and 40, band 1
    // gives up its pass.
    if (flattest == nullptr || r > flattestRank) {
      flattest = &pass;
      flattestRank = r;
    }
  }
  if (flattest == nullptr) return false;
  emptySlot(*flattest);
  return true;
}

// The slots are changed by the trimming. The loop ends because each round removes one held pass or
// finds none left.
HVStatus HVCombinedRateController::writeSlots(const HVOX3PacketSlot& blockAddress,
                                              HVOX3Packet* slots, bool scaleKeys,
                                              float roiWeight) {
  // The two decisions and the re-encoded cut blocks together would pass the
  // image's whole budget: the block's flattest last passes are left out
  // until it fits (each band keeps its first passes).
  while (!fitsTarget(slots)) {
    if (!dropFlattestPass(slots)) {
      const uint32_t count = uint32_t{bands_} * passes_;
      // The refused attempts booked nothing, so the whole block is added to the run here. After a
      // fit, fitsTarget() has already updated it.
      pendingEmpty_ += count;
      return addEmptyPackets(count);
    }
  }
  HVOX3PacketSlot address = blockAddress;
  uint64_t empties = 0;
  for (uint16_t b = 0; b < bands_; ++b) {
    for (uint32_t p = 0; p < passes_; ++p) {
      const HVOX3Packet& slot = slots[size_t{b} * passes_ + p];
      if (!holdsPass(slot)) {
        ++empties;
        continue;
      }
      // The run must go out before the packet, as empty slots set the packet's place in the
      // stream.
      HV_RETURN_IF_ERROR(addEmptyPackets(empties));
      empties = 0;
      address.band = b;
      address.pass = static_cast<uint8_t>(p);
      if (!scaleKeys) {
        HV_RETURN_IF_ERROR(writePacket(&address, slot));
        continue;
      }
      // The scaled key goes on a separate packet, so the slot keeps the key that its decision gave
      // it.
      HVOX3Packet scaled;
      scaled.shallowCopyFrom(slot);
      scaled.key = scaledKey(slot.key, roiWeight);
      HV_RETURN_IF_ERROR(writePacket(&address, scaled));
    }
  }
  // The block's trailing empty slots are reported too, so the next block starts at its proper
  // place.
  return addEmptyPackets(empties);
}

}  // namespace Halvern
