// The three concrete rate controllers.
//
// HVSinglePassRateController collects every record of the image, then spends
// the byte budget greedily, candidate by candidate in order of decreasing
// rate-distortion slope, with exact accounting of the empty-run codes around
// every record, and finally writes all records. It holds the records in
// arrays of its own: per record 8 bytes (keyed passes, truncation point,
// open candidate's end, where its passes lie), per block its address, and
// per keyed pass 4 bytes (key and length; the weighted distortion is worked
// out again from the key whenever the record is looked at). The heap of open
// candidates carries -slope and the record. When made with a packet source
// it fetches the blocks again to write them (from a stored image only the
// passes it keeps), so its memory does not grow with the packet data.
//
// HVTwoPassRateController walks the blocks twice: the first walk sorts all
// candidates into 65,536 bins by slope key and finds the threshold bin at
// which the budget runs out; the second walk keeps, record by record as it
// arrives, every candidate steeper than the threshold and threshold-bin
// candidates while the budget lasts, and writes at once.
//
// HVKeepAllRateController keeps every pass.
//
// Every kept byte is counted against the budget: single-pass output never
// exceeds the budget and equals the bytes it predicts; two-pass output never
// exceeds the budget. (An image whose empty packet stream is already larger
// than the budget is written as that empty stream.)
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "optimizer/block_feeder.h"
#include "optimizer/kept_record_links.h"
#include "optimizer/rate_controller.h"

namespace Halvern {

class HVOX3PacketSource;

// The order of slope keys by the float whose bits are key << 16, largest
// first; NaN patterns last; equal floats (+0 and -0) by key value, so that
// the order is total.
bool compareSlopeKeys(uint16_t a, uint16_t b);
// The 65,536 keys in that order, and each key's position in it.
const uint16_t* sortedSlopeKeys();
const uint16_t* slopeKeyRanks();

class HVSinglePassRateController : public HVRateController {
 public:
  // What the last allocation did (test and diagnostics support).
  struct Allocation {
    int64_t budget = 0;           // the byte target it had
    int64_t predictedBytes = 0;   // bytes of the packets and run codes it chose
    int64_t remaining = 0;        // budget - predictedBytes
    double keptDistortion = 0.0;  // sum of slope x bytes of the accepted candidates
    uint64_t accepted = 0;        // candidates accepted
    uint64_t rejected = 0;        // candidates that did not fit
  };

  // `source` (borrowed, may be null) is where the blocks are fetched again
  // for writing; without one the records keep their packets (copied when
  // borrowed).
  HVSinglePassRateController(const HVOX3ImageDesc* inputDesc, const HVOX3ImageDesc* outputDesc,
                             HVOX3PacketSink* sink, HVOX3PacketSource* source,
                             uint64_t byteTarget, float distortionRatio, float slopeFloor);
  ~HVSinglePassRateController() override;

  std::unique_ptr<HVCodeBlockFeeder> createFeeder(uint32_t packetOrder, uint32_t packetLayout,
                                                  HVOX3PacketSource* source,
                                                  HVProgressStepper* stepper) override;
  // As the base does, but each band goes straight into the held records
  // (no record object is made) and its packet array back to the spare ones.
  HV_MUST_USE HVStatus processBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                        bool transcode) override;
  // Collects; at the N-th record allocates and writes. More records than
  // expected: HV_STATUS_OX3_BAD_ARGUMENT. HV_STATUS_OX3_OUT_OF_MEMORY when
  // the arrays cannot be had.
  HV_MUST_USE HVStatus addBlock(std::unique_ptr<HVCodeBlockRecord> record) override;
  HV_MUST_USE HVStatus finishWalk() override;

  const Allocation& allocation() const { return allocation_; }
  double totalDistortion() const { return totalDistortion_; }
  // The truncation point each record had at writing (test support; filled
  // only when enabled before the walk).
  void keepTruncationPoints(bool keep) { keepTruncation_ = keep; }
  const std::vector<int16_t>& truncationPoints() const { return truncationPoints_; }
  // Bytes the held records, their passes and the allocation's arrays took
  // at most (test and benchmark support).
  uint64_t heldBytes() const { return heldBytes_; }
  // Keyed passes held.
  uint64_t heldPasses() const { return heldPassCount_; }

 private:
  // One record as selection keeps it; its keyed passes lie in one chunk of
  // the pass store from `offset` on, in pass order.
  struct HeldRecord {
    uint32_t keyedMask = 0;
    uint16_t offset = 0;
    int8_t truncation = -1;
    int8_t candidateEnd = -1;
  };
  // What one block (its bands' records) needs: its address for writing and
  // for weighing its passes again.
  struct HeldBlock {
    uint32_t block = 0;
    uint8_t subband = 0;
    uint8_t transcoded = 0;
    uint8_t consistent = 1;  // its records name this block and their bands
    uint8_t hasLead = 0;     // a record of it has been taken
  };
  // A keyed pass as held: its key (its weighted distortion is worked out
  // again from it when the record is looked at) and its length; a length
  // of kLongLength or more lies in longLengths_.
  struct HeldPass {
    uint16_t key = 0;
    uint16_t length = 0;
  };
  static constexpr uint32_t kLongLength = 0xFFFF;
  // Passes are held in chunks of this many, a record's never split.
  static constexpr uint32_t kChunkPasses = 1u << 16;
  struct Chunk {
    std::unique_ptr<HeldPass[]> passes;
    uint64_t firstRecord = 0;  // the first record whose passes it holds
  };
  // The heap's entries carry what it compares: -slope, and the record. The
  // open candidate's end lies in its record; its bytes follow from them.
  struct HeapEntry {
    double key = 0.0;
    uint64_t record = 0;
  };
  using StoredPass = HVCodeBlockRecord::StoredPass;

  HV_MUST_USE HVStatus startCollecting();
  // Takes the next record: its keyed passes (mask) from `packets`.
  HV_MUST_USE HVStatus hold(const HVOX3PacketSlot& address, const HVOX3Packet* packets, uint32_t mask,
                bool transcoded);
  // The next record has been taken: at the N-th, allocates and writes.
  HV_MUST_USE HVStatus advance();
  size_t chunkOf(uint64_t record) const;
  uint32_t longLength(uint64_t at) const;
  // Points the view record at held record i: its passes after the
  // truncation point (all of them with `all`) weighed again.
  void load(uint64_t i, bool all);
  void store(uint64_t i);
  // Asks the cache for the passes of held record i ahead of its load.
  void prefetchPasses(uint64_t i) const;
  HV_MUST_USE HVStatus allocate();
  template <typename Link>
  HV_MUST_USE HVStatus allocateWith();
  // What selection has left of the budget, and the distortion it took away.
  struct Spending {
    int64_t remaining = 0;
    double kept = 0.0;
  };
  // Opens a record's candidate: its end stays in the record, the heap ranks it.
  void open(uint64_t record, const HVTruncationCandidate& c) {
    heapPush(HeapEntry{-c.slope, record});
  }
  // The first candidate of every record with keyed passes, within `budget`.
  void openFirstCandidates(int64_t budget);
  // The first keyed pass of record x (0 for the image end n, the pass count
  // for a record without keyed passes), and the last kept pass of x (the
  // last pass for the image start -1).
  int64_t firstKeyedOf(int64_t x) const;
  int64_t keptEndOf(int64_t x) const;
  // The exact change of the stream's size when candidate c of record s is
  // kept: its bytes, the runs before and after it, less the run it splits.
  // p and q receive the nearest records below and above s that keep passes.
  template <typename Link>
  int64_t keepCost(const HVKeptRecordLinks<Link>& links, const HVTruncationCandidate& c,
                   int64_t s, int64_t& p, int64_t& q) const;
  template <typename Link>
  void accept(HVKeptRecordLinks<Link>& links, const HVTruncationCandidate& c, int64_t s,
              int64_t p, int64_t q, int64_t cost, Spending& spending);
  // Takes the steepest open candidate while the heap has one: keeps it when
  // it fits and opens the record's next, else opens a smaller one. True
  // when the distortion ratio or the slope floor stopped it.
  template <typename Link>
  bool selectFromHeap(HVKeptRecordLinks<Link>& links, Spending& spending, int64_t slack);
  // One sweep over all records for candidates that fit now; true when it
  // kept one.
  template <typename Link>
  bool sweepTurnedDown(HVKeptRecordLinks<Link>& links, Spending& spending, int64_t slack);
  HV_MUST_USE HVStatus writeAll();
  void heapPush(const HeapEntry& entry);
  HeapEntry heapPop();
  void release();

  HVOX3PacketSource* source_;  // borrowed, may be null
  double totalDistortion_ = 0.0;
  std::vector<HeldRecord> held_;
  std::vector<HeldBlock> blocks_;
  std::vector<Chunk> chunks_;
  uint32_t chunkUsed_ = kChunkPasses;
  // (chunk << 16 | place, length) of the long passes, ascending.
  std::vector<std::pair<uint64_t, uint32_t>> longLengths_;
  uint64_t heldPassCount_ = 0;
  uint64_t heldBytes_ = 0;
  // Without a source: the packets of every record, kept for writing.
  std::vector<HVBandPackets> kept_;
  // Works the candidates of one held record at a time, over scratch_.
  std::unique_ptr<HVCodeBlockRecord> view_;
  StoredPass scratch_[32] = {};
  // Weighted distortions already worked out, by (subband, band, key), when
  // the weighting answers alike for all blocks and passes (else empty).
  struct Weighed {
    uint64_t tag = 0;  // 1 + (subband << 32 | band << 16 | key); 0: empty
    double distortion = 0.0;
  };
  // 2^bits entries, bits from kMinWeighedBits to kMaxWeighedBits: one entry
  // per record at most, so that a small image keeps a small table.
  static constexpr uint32_t kMinWeighedBits = 12;
  static constexpr uint32_t kMaxWeighedBits = 16;
  uint32_t weighedBits_ = kMinWeighedBits;
  std::vector<Weighed> weighed_;
  double distortionOf(uint16_t key, const HVOX3PacketSlot& address);
  std::vector<HeapEntry> heap_;  // index 0 unused
  Allocation allocation_;
  bool done_ = false;
  bool keepTruncation_ = false;
  std::vector<int16_t> truncationPoints_;
  // Re-fetching for writing, and the last pass each band keeps.
  std::vector<HVOX3Packet> fetched_;
  HVPacketTable table_;
  std::vector<int16_t> keptPasses_;
};

class HVTwoPassRateController : public HVRateController {
 public:
  HVTwoPassRateController(const HVOX3ImageDesc* inputDesc, const HVOX3ImageDesc* outputDesc,
                          HVOX3PacketSink* sink, uint64_t byteTarget, float distortionRatio);
  ~HVTwoPassRateController() override;

  std::unique_ptr<HVCodeBlockFeeder> createFeeder(uint32_t packetOrder, uint32_t packetLayout,
                                                  HVOX3PacketSource* source,
                                                  HVProgressStepper* stepper) override;
  // First walk: bins; second walk: decides and writes each record. More
  // records than two walks bring: HV_STATUS_OX3_BAD_ARGUMENT.
  HV_MUST_USE HVStatus addBlock(std::unique_ptr<HVCodeBlockRecord> record) override;
  HV_MUST_USE HVStatus finishWalk() override;

  uint16_t thresholdKey() const { return thresholdKey_; }
  // Bytes the bins steeper than the threshold hold, and those taken so far
  // in the threshold bin.
  int64_t bytesBeforeThreshold() const { return beforeBytes_; }
  int64_t thresholdBytes() const { return thresholdBytes_; }
  int64_t binBytes(uint16_t key) const { return bytes_[key]; }
  double totalDistortion() const { return totalDistortion_; }
  // After the first walk: the second walk starts again from its first
  // record with a new byte target (the bins kept).
  void restartDecision(int64_t target);

 private:
  HV_MUST_USE HVStatus passOne(HVCodeBlockRecord* record, uint64_t s);
  void findThreshold();
  // The threshold for the byte target from the finished bins.
  void chooseThreshold();
  HV_MUST_USE HVStatus passTwo(HVCodeBlockRecord* record, uint64_t x);

  std::vector<int64_t> bytes_;
  std::vector<double> distortion_;
  double totalDistortion_ = 0.0;
  uint8_t P_;
  // The stack of (key, slot position): entry 1 is the image start.
  std::vector<uint16_t> stackKey_;
  std::vector<int64_t> stackPos_;
  uint32_t stackTop_ = 1;
  // Last acceptance steeper than the threshold, and last in the threshold bin.
  int64_t acceptedRecord_ = -1;
  int32_t acceptedEnd_ = 0;
  int64_t thresholdRecord_ = -1;
  int32_t thresholdEnd_ = 0;
  bool thresholdLast_ = false;
  uint16_t thresholdKey_ = 0;
  float thresholdSlope_ = 0.0f;
  int64_t beforeBytes_ = 0;
  double beforeDistortion_ = 0.0;
  int64_t thresholdBytes_ = 0;
  double thresholdDistortion_ = 0.0;
  bool done_ = false;
};

class HVKeepAllRateController : public HVRateController {
 public:
  HVKeepAllRateController(const HVOX3ImageDesc* inputDesc, const HVOX3ImageDesc* outputDesc,
                          HVOX3PacketSink* sink);
  ~HVKeepAllRateController() override;

  // An HVKeepAllBlockFeeder.
  std::unique_ptr<HVCodeBlockFeeder> createFeeder(uint32_t packetOrder, uint32_t packetLayout,
                                                  HVOX3PacketSource* source,
                                                  HVProgressStepper* stepper) override;
  // Writes the record whole; null: one band of empty slots.
  HV_MUST_USE HVStatus addBlock(std::unique_ptr<HVCodeBlockRecord> record) override;
};

}  // namespace Halvern
