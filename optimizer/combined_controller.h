// The combined rate controller: the rate control of an image with a region of
// interest.
//
// Two rate engines work on the same image: the main one (the whole output,
// its byte target and its crop or level region) and the ROI one (the region of
// interest with its own target, weight and region). The combined controller
// drives one controller for each, lets each write its decisions for a block
// into an array sink of its own, and merges the two results block by block
// into the real packet sink:
//   - outside the region of interest, the main controller's packets;
//   - inside it, the ROI controller's packets, their keys scaled by the ROI
//     weight;
//   - for a block that the region of interest or the main region (a crop)
//     cuts, a block re-encoded with the main output geometry from the main
//     decision's coefficients with the ROI decision's coefficients copied into
//     the region's window, kept down to the deeper of the two sides' last
//     passes in each band.
// Both controllers walk the blocks twice (two-pass) unless one keeps every
// pass; a keep-all controller takes part in the second walk only. When both
// keep every pass there is one walk, in which both write and the blocks are
// merged as in a second walk (every pass kept, keys inside the region
// scaled).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "optimizer/block_feeder.h"
#include "optimizer/rate_controller.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "support/status.h"

namespace Halvern {

class HVTwoPassRateController;

// The key of (the float whose bits are key << 16) x weight, rounded to
// single precision: how a region's weight is stored with its packets. Keys
// that are no number keep their pattern.
uint16_t scaledKey(uint16_t key, float weight);

// A packet sink over a borrowed array of packet records: one block's slots,
// written in slot order.
class HVPacketArraySink final : public HVOX3PacketSink {
 public:
  HVPacketArraySink() = default;

  // The slots are borrowed; the index and written flag are reset.
  void bind(HVOX3Packet* slots, uint32_t count);

  HV_MUST_USE HVStatus start() override { return HV_STATUS_SUCCESS; }
  // The next slot drops what it held and takes the packet: its data owned
  // when the packet owned it (a copy of the bytes), borrowed otherwise.
  // HV_STATUS_OX3_NOTREACHED when the slots are full; HV_STATUS_OX3_OUT_OF_MEMORY
  // when the copy cannot be had.
  HV_MUST_USE HVStatus writePacket(const HVOX3PacketSlot* slot, const HVOX3Packet& packet) override;
  // The next slot is emptied; HV_STATUS_OX3_NOTREACHED when the slots are full.
  HV_MUST_USE HVStatus addEmptyPacket() override;
  HV_MUST_USE HVStatus addEmptyPackets(uint64_t n) override;
  HV_MUST_USE HVStatus finish() override { return HV_STATUS_SUCCESS; }

  // Back to the first slot; the written flag cleared.
  void reset() {
    next_ = 0;
    written_ = false;
  }
  // Whether a packet was stored since the last reset.
  bool written() const { return written_; }
  uint32_t nextSlot() const { return next_; }
  uint32_t slotCount() const { return count_; }

 private:
  HV_MUST_USE HVStatus nextRecord(HVOX3Packet*& slot);

  HVOX3Packet* slots_ = nullptr;  // borrowed from the combined controller
  uint32_t count_ = 0;
  uint32_t next_ = 0;
  bool written_ = false;
};

// Deep copy of a packet table: per band with packets a new array in which
// every loaded or keyed packet owns a copy of its bytes; other bands null.
// HV_STATUS_OX3_OUT_OF_MEMORY when a copy cannot be had.
HV_MUST_USE HVStatus copyPacketTable(const HVPacketTable& table, HVPacketTable& copy, uint16_t bands,
                         uint8_t packetsPerBand);

class HVCombinedRateController final : public HVRateController {
 public:
  // Descriptions (the main engine's) and the real sink are borrowed. Call
  // initialize, then setControllers.
  HVCombinedRateController(const HVOX3ImageDesc* inputDesc, const HVOX3ImageDesc* outputDesc,
                           HVOX3PacketSink* sink);
  ~HVCombinedRateController() override;

  // Makes the slot arrays and binds the array sinks (their stream fields
  // copied from the real sink). HV_STATUS_OX3_BAD_ARGUMENT for missing
  // descriptions or sink, HV_STATUS_OX3_OUT_OF_MEMORY; a second call answers
  // HV_STATUS_OX3_BAD_CONTEXT.
  HV_MUST_USE HVStatus initialize();

  // The sinks the two controllers write into (borrowed by them).
  HVOX3PacketSink* mainSink() { return &mainSink_; }
  HVOX3PacketSink* roiSink() { return &roiSink_; }

  // Takes both controllers (earlier ones are deleted); the pass count
  // becomes the larger of theirs.
  void setControllers(std::unique_ptr<HVRateController> main, bool mainKeepAll,
                      std::unique_ptr<HVRateController> roi, bool roiKeepAll);

  // One block of the walk (see the file comment). HV_STATUS_OX3_BAD_CONTEXT
  // without controllers or before initialize; HV_STATUS_OX3_NOTREACHED when a
  // controller does not write exactly one block's slots in the last walk; the
  // statuses of the controllers, the decoder, the
  // window copy, the encoder and the real sink.
  HV_MUST_USE HVStatus processBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                        bool transcode) override;
  // A code-block feeder over this controller and the real sink.
  std::unique_ptr<HVCodeBlockFeeder> createFeeder(uint32_t packetOrder, uint32_t packetLayout,
                                                  HVOX3PacketSource* source,
                                                  HVProgressStepper* stepper) override;
  // The byte target of the whole image (an end position, made a budget by
  // setBaseOffset; 0 or below: none). When both decisions are two-pass, the
  // main decision's target becomes, at the end of the first walk, what the
  // region's decision leaves of it (the region's target, or its bins' bytes
  // when they are fewer), and the main decision bins only blocks it writes;
  // a trial walk then measures the merged output and moves the main target
  // by what it misses the budget by. A block whose merged slots would pass it, with room for the stream's
  // last run code, loses its flattest last passes until it fits, so that the
  // two decisions and the re-encoded cut blocks together hold it.
  void setTotalTarget(int64_t target);
  // Applied to this controller and both others.
  void setBaseOffset(uint64_t position) override;
  void setRelativeTarget(uint8_t relative) override;
  // Not used: the combined controller hands records to the two controllers.
  HV_MUST_USE HVStatus addBlock(std::unique_ptr<HVCodeBlockRecord> record) override;
  // Both controllers' checks, and that both walks brought every record.
  HV_MUST_USE HVStatus finishWalk() override;

  HVRateController* mainController() const { return main_.get(); }
  HVRateController* roiController() const { return roi_.get(); }
  // Blocks merged from both decisions so far.
  uint64_t blocksMerged() const { return blocksMerged_; }

 private:
  // Merges the two decisions of a cut block into the main slots.
  HV_MUST_USE HVStatus mergeBlock(const HVOX3PacketSlot& address, bool mainTranscoded,
                      bool roiTranscoded);
  // Whether the whole budget is shared out between the two decisions.
  bool sharesBudget() const;
  // Sets the main decision's target to what the whole budget leaves beside
  // the region's decision (see setTotalTarget).
  void shareWholeBudget();
  // After the trial walk: both decisions start their last walk again, the
  // main one with its target moved by what the trial missed the budget by.
  void endTrial();
  // The bytes the block's slots take in the stream after `pending` empty
  // slots; `pending` becomes the empty slots behind them.
  int64_t slotsCost(const HVOX3Packet* slots, uint64_t& pending) const;
  // Whether the block's slots fit the whole budget; when they do, they are
  // counted as written.
  bool fitsTarget(const HVOX3Packet* slots);
  // Empties the last held pass, of all bands, with the flattest slope (a
  // pass without a key first); false when no pass is held.
  bool dropFlattestPass(HVOX3Packet* slots);
  // Writes the block's slots (main or ROI) to the real sink, trimmed to the
  // whole budget.
  HV_MUST_USE HVStatus writeSlots(const HVOX3PacketSlot& blockAddress, HVOX3Packet* slots, bool scaleKeys,
                      float roiWeight);

  std::unique_ptr<HVRateController> main_;
  std::unique_ptr<HVRateController> roi_;
  HVTwoPassRateController* roiTwoPass_ = nullptr;  // roi_ when it is two-pass
  HVTwoPassRateController* mainTwoPass_ = nullptr;  // main_ when it is two-pass
  bool totalHeld_ = false;  // a whole-image target is set
  // The trial walk's bytes and the empty slots behind them.
  int64_t trialCost_ = 0;
  uint64_t trialPending_ = 0;
  // Bytes written to the real sink so far, and the empty slots not yet
  // coded behind them.
  int64_t spent_ = 0;
  uint64_t pendingEmpty_ = 0;
  bool mainKeepAll_ = false;
  bool roiKeepAll_ = false;
  bool initialized_ = false;

  uint16_t bands_ = 0;
  uint8_t passes_ = 0;
  HVPacketTable copy_;  // the deep copy of a block's packets for the ROI side
  std::unique_ptr<HVOX3Packet[]> mainSlots_;
  std::unique_ptr<HVOX3Packet[]> roiSlots_;
  std::vector<HVOX3Packet*> mainBands_;  // band b: mainSlots_ + b x passes
  std::vector<HVOX3Packet*> roiBands_;
  HVPacketArraySink mainSink_;
  HVPacketArraySink roiSink_;

  // Work arrays of the merge, reused from block to block.
  std::vector<int32_t> mainWords_;
  std::vector<int32_t> roiWords_;
  std::vector<int32_t*> mainPlanes_;
  std::vector<int32_t*> roiPlanes_;
  std::vector<int32_t> lastPass_;
  uint64_t blocksMerged_ = 0;
};

}  // namespace Halvern
