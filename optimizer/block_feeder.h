// Code-block feeders and records.
//
// The code-block feeder walks every code block of the output image in the
// order of the output packet stream, fetches each block's packets from the
// packet source and hands them to its rate controller; per block and walk it
// advances the progress stepper, which gives the interrupt delegate its chance
// to stop the run. The keep-all feeder copies packets straight to the sink.
//
// HVCodeBlockRecord is one band of one code block as the controllers see it:
// per pass that carries a key, its length and its weighted distortion (worked
// out once, when the record is made), and the truncation candidates built from
// them: the next group of passes that would be kept, with its rate-distortion
// slope, its 16-bit slope key and its byte cost including header codes.
//
// Byte model (what the packet writer produces): a written packet costs its
// header code, its key bytes (when the output is optimizable) and its data; a
// run of empty slots costs its run code. A candidate counts one byte for the
// run of passes it skips inside the band (fewer than 32 slots: one byte).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "optimizer/rate_controller.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "support/status.h"

namespace Halvern {

class HVOX3PacketSource;
class HVProgressStepper;

// The next group of passes of one record.
struct HVTruncationCandidate {
  HVCodeBlockRecord* record = nullptr;
  double slope = 0.0;
  // Upper 16 bits of the slope rounded to single precision.
  uint16_t key = 0;
  // Bytes of the group, header codes and in-band skip bytes included.
  int64_t bytes = 0;
  // Last pass of the group.
  int16_t end = -1;
};

// The slope key of a slope: the upper 16 bits of its single-precision
// pattern, the slope first held to the finite float range.
uint16_t slopeKey(double slope);

// The set bits of v, counted inline: the builtin is a library call on the
// base instruction set, and selection counts bits per pass it looks at.
inline uint32_t countBits(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

class HVCodeBlockRecord {
 public:
  // What selection keeps per keyed pass.
  struct PassCost {
    // The weighted distortion as the weighting answers it (double precision;
    // rounding it would move slopes and keys).
    double distortion = 0.0;
    // Written bytes (header code, key bytes, data) plus the skip byte when
    // passes lie between it and the previous keyed pass.
    uint32_t cost = 0;
  };
  // The longest packet a record takes (its cost must fit 32 bits).
  static constexpr uint32_t kMaxLength = 0xFFFFFF00u;
  // One keyed pass as kept: the distortion's bits and the cost in 12 bytes.
  struct StoredPass {
    uint32_t distortionBits[2];
    uint32_t cost;
  };

  // The passes of `packets` (passCount of them) that carry a key.
  static uint32_t keyedMaskOf(const HVOX3Packet* packets, uint8_t passCount);
  // What selection keeps of the keyed passes in `mask`: per keyed pass, in
  // pass order, its cost (written bytes plus the skip byte; `headerBytes`
  // per packet besides its header code and data) and the controller's
  // weighted distortion for `address` with the pass set, into `out` (room
  // for popcount(mask) entries); `sum` receives the summed distortion (see
  // initialize). HV_STATUS_OX3_FORMAT_ERROR for a packet longer than
  // kMaxLength.
  HV_MUST_USE static HVStatus measurePasses(const HVOX3Packet* packets, uint32_t mask, uint8_t headerBytes,
                                const HVRateController& controller, HVOX3PacketSlot address,
                                StoredPass* out, float& sum);
  // Makes every packet of the array own its bytes (copies borrowed data).
  HV_MUST_USE static HVStatus ownBandPackets(HVOX3Packet* packets, uint8_t passCount);

  // `packets` holds the input description's packets per block and band
  // (pass by pass); the controller is borrowed. Call initialize() next.
  HVCodeBlockRecord(const HVOX3ImageDesc& inputDesc, const HVOX3PacketSlot& address,
                    HVBandPackets packets, HVRateController* controller);
  ~HVCodeBlockRecord();
  HVCodeBlockRecord(const HVCodeBlockRecord&) = delete;
  HVCodeBlockRecord& operator=(const HVCodeBlockRecord&) = delete;

  // Works out the keyed passes, their costs and weighted distortions and the
  // summed distortion. HV_STATUS_OX3_BAD_ARGUMENT without packets, controller
  // or for more than 32 passes per band; HV_STATUS_OX3_FORMAT_ERROR for a
  // packet longer than kMaxLength; HV_STATUS_OX3_OUT_OF_MEMORY.
  HV_MUST_USE HVStatus initialize();

  // The first keyed pass after pass i (i = -1 for the first), the pass count
  // when none; skipped tells whether a pass was passed over in between.
  uint32_t nextKeyedPass(int32_t i, bool& skipped) const;
  // The candidate that starts after pass i, within `budget` bytes; false
  // when there is none. Sets the record's candidate end.
  bool nextCandidate(int32_t i, int64_t budget, HVTruncationCandidate& out);
  // The truncation point moves to the candidate end first.
  bool nextCandidateFromEnd(int64_t budget, HVTruncationCandidate& out);
  // From the truncation point again (after a candidate did not fit).
  bool retryCandidate(int64_t budget, HVTruncationCandidate& out);

  // Passes 0 to the truncation point (those with a key), empty slots after.
  HV_MUST_USE HVStatus write();
  // The same with the packets taken from `packets` (the band's packets as
  // fetched again): every written pass must still have a key and the length
  // the record was made with, else HV_STATUS_OX3_NOTREACHED.
  HV_MUST_USE HVStatus writeFrom(const HVOX3Packet* packets);
  // Every pass: a loaded or keyed packet, else an empty slot.
  HV_MUST_USE HVStatus writeAll();
  // Pass i: the packet when it is loaded or has a key, else an empty slot.
  HV_MUST_USE HVStatus writePass(uint32_t i);

  // Drops the packets; only what selection needs stays (writeFrom writes).
  void dropPackets();
  // Hands the packets over; the record keeps what selection needs.
  HVBandPackets releasePackets() { return std::move(packets_); }
  // Points the record at passes held elsewhere (StoredPass entries of the
  // keyed passes in `mask`, borrowed) with its truncation point and
  // candidate end, so that one record can work the candidates of many held
  // records in turn; drops its own passes and packets.
  void bindPasses(const StoredPass* passes, uint32_t mask, int16_t truncation,
                  int16_t candidateEnd);
  void setAddress(const HVOX3PacketSlot& address) { address_ = address; }
  // The bytes of the open candidate (from the truncation point to the
  // candidate end, as nextCandidate counted them); 0 when none is open.
  int64_t candidateBytes() const;
  // Passes 0 to the truncation point from `packets` (write and writeFrom).
  HV_MUST_USE HVStatus writePasses(const HVOX3Packet* packets, bool verify);
  // Makes every packet own its bytes (copies borrowed data), so that the
  // record may outlive the source's buffers.
  HV_MUST_USE HVStatus ownPackets();
  bool hasPackets() const { return packets_ != nullptr; }

  uint64_t sequence() const { return sequence_; }
  void setSequence(uint64_t s) { sequence_ = s; }
  float summedDistortion() const { return summedDistortion_; }
  const HVOX3PacketSlot& address() const { return address_; }
  int16_t truncationPoint() const { return truncation_; }
  void setTruncationPoint(int16_t t) { truncation_ = t; }
  int16_t candidateEnd() const { return candidateEnd_; }
  uint8_t passCount() const { return passCount_; }
  uint8_t firstKeyedPass() const { return firstKeyed_; }
  // The last pass with a key, -1 when none.
  int32_t lastKeyedPass() const;
  uint8_t headerBytes() const { return headerBytes_; }
  uint32_t keyedMask() const { return keyedMask_; }
  bool transcoded() const { return transcoded_; }
  void setTranscoded(bool t) { transcoded_ = t; }
  // Cost and weighted distortion of a keyed pass.
  PassCost passCost(uint32_t pass) const;
  // The bytes of pass p when written: header code, key bytes and data.
  int64_t passBytes(uint32_t pass) const;
  // The skip byte counted in the cost of keyed pass p.
  uint32_t skipByte(uint32_t pass) const;
  const HVOX3Packet* packets() const { return packets_.get(); }

 private:
  HV_MUST_USE HVStatus writeRange(const HVOX3Packet* packets, bool verify);

  uint64_t sequence_ = 0;
  float summedDistortion_ = 0.0f;
  HVOX3PacketSlot address_;
  HVRateController* controller_;  // borrowed
  HVBandPackets packets_;
  // One per keyed pass, in pass order: the record's own, or borrowed.
  std::unique_ptr<StoredPass[]> ownedCosts_;
  const StoredPass* costs_ = nullptr;
  uint32_t keyedMask_ = 0;
  int16_t truncation_ = -1;
  int16_t candidateEnd_ = -1;
  uint8_t passCount_;
  uint8_t firstKeyed_;
  uint8_t headerBytes_ = 0;
  bool transcoded_ = false;
};

// Fetches a block's packets from the source into `table` (one entry per
// band): per band an array with every loaded or keyed packet (owned data
// moves over), or null. `work` is a reused array of the source's slots.
// With `spare` given, band arrays are taken from it before new ones are made
// (an array in it holds only cleared packets).
HV_MUST_USE HVStatus fetchBlockPackets(HVOX3PacketSource* source, const HVOX3PacketSlot& address,
                           uint16_t bands, uint8_t packetsPerBand,
                           std::vector<HVOX3Packet>& work, HVPacketTable& table,
                           std::vector<HVBandPackets>* spare = nullptr);

class HVCodeBlockFeeder {
 public:
  // Sink, controller, source and stepper are borrowed (the stepper may be
  // null). Sets the stepper's step (1 / output blocks / walks) and interval
  // (walks x (output blocks >> 14)).
  HVCodeBlockFeeder(uint32_t packetOrder, uint32_t packetLayout, HVOX3PacketSink* sink,
                    HVRateController* controller, HVOX3PacketSource* source,
                    HVProgressStepper* stepper);
  virtual ~HVCodeBlockFeeder();
  HVCodeBlockFeeder(const HVCodeBlockFeeder&) = delete;
  HVCodeBlockFeeder& operator=(const HVCodeBlockFeeder&) = delete;

  // Walks all blocks of the output description once per walk of the
  // controller. HV_STATUS_OX3_BAD_ARGUMENT when no cursor of the order walks
  // the output description, or when the controller did not get what it
  // expects; the first status of the source, controller, sink or stepper
  // ends the walk.
  HV_MUST_USE HVStatus run();
  // One block: its packets (when the region covers it) to the controller.
  HV_MUST_USE virtual HVStatus feedBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                             uint16_t bands, uint8_t packetsPerBand,
                             const HVOX3ImageDesc& outputDesc);

  uint32_t packetOrder() const { return packetOrder_; }
  uint32_t packetLayout() const { return packetLayout_; }
  HVRateController* controller() const { return controller_; }
  HVOX3PacketSource* source() const { return source_; }
  HVProgressStepper* stepper() const { return stepper_; }
  HVOX3PacketSink* sink() const { return sink_; }

 protected:
  HV_MUST_USE HVStatus fetchPackets(const HVOX3PacketSlot& address, uint16_t bands, uint8_t packetsPerBand,
                        HVPacketTable& table);
  void releaseTable(HVPacketTable& table);

  uint32_t packetOrder_;
  uint32_t packetLayout_;
  HVOX3PacketSink* sink_;            // borrowed
  HVRateController* controller_;     // borrowed
  HVOX3PacketSource* source_;        // borrowed
  HVProgressStepper* stepper_;       // borrowed, may be null
  HVPacketTable table_;              // one entry per band of the output
  std::vector<HVOX3Packet> fetched_;  // the source's slots of one block
};

// The keep-all controller's feeder: loaded packets go straight to the sink.
class HVKeepAllBlockFeeder : public HVCodeBlockFeeder {
 public:
  using HVCodeBlockFeeder::HVCodeBlockFeeder;
  ~HVKeepAllBlockFeeder() override;

  HV_MUST_USE HVStatus feedBlock(const HVOX3PacketSlot& address, HVPacketTable& table, uint16_t bands,
                     uint8_t packetsPerBand, const HVOX3ImageDesc& outputDesc) override;
};

}  // namespace Halvern
