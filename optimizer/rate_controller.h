// The base of the rate controllers. A rate controller decides, for every code
// block of one OX3 image and every band of it, how many coding passes go into
// the optimized output, and writes the kept passes through a packet sink.
//
// The code-block feeder (optimizer/block_feeder.h) walks the output image's
// blocks in stream order and hands each one to processBlock with a table of
// its packets: per band an array of `packetsPerBlockBand` packets, or null
// when the band has none. For a block that a region boundary cuts,
// processBlock first decodes the block to coefficients and re-encodes it with
// the output description's geometry, so that only coefficients inside the
// output's valid region are coded. Then every band becomes one
// HVCodeBlockRecord (or none), handed to addBlock.
//
// Byte counts are signed 64-bit throughout: a target of 0 means no limit
// (INT64_MAX); a base offset at or past the target leaves a budget of 1 byte.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "support/saturating.h"
#include "support/status.h"

namespace Halvern {

class HVCodeBlockFeeder;
class HVCodeBlockRecord;
class HVOX3PacketSource;
class HVProgressStepper;
class HVSubbandWeights;

// The packets of one band of one block (packetsPerBlockBand records, pass by
// pass), owned; null when the band has no packets.
using HVBandPackets = std::unique_ptr<HVOX3Packet[]>;
// One entry per band of a block.
using HVPacketTable = std::vector<HVBandPackets>;

// "No byte limit".
constexpr int64_t HV_RATE_NO_LIMIT = INT64_MAX;

// Bytes of the header code of a length or run of n (1 byte carries 5 bits,
// every further byte 7); 1 for n < 32.
inline uint32_t headerLength(uint64_t n) {
  uint32_t bytes = 1;
  for (n >>= 5; n != 0; n >>= 7) ++bytes;
  return bytes;
}
// 0 for n <= 0, else headerLength(n): the run code of n empty slots.
inline uint32_t runCodeLength(int64_t n) {
  return n <= 0 ? 0u : headerLength(static_cast<uint64_t>(n));
}

class HVRateController {
 public:
  // Descriptions and sink are borrowed and must outlive the controller. A
  // byte target of 0 (or one above INT64_MAX) means no limit. A distortion
  // ratio > 0 stops single-pass allocation early (anything else, negative
  // infinity included, switches it off); a slope floor >= 0 stops allocation
  // at flatter candidates (-1 switches it off). passCount: how many times the
  // feeder walks all blocks.
  HVRateController(const HVOX3ImageDesc* inputDesc, const HVOX3ImageDesc* outputDesc,
                   HVOX3PacketSink* sink, uint64_t byteTarget, float distortionRatio,
                   float slopeFloor, uint8_t passCount);
  virtual ~HVRateController();
  HVRateController(const HVRateController&) = delete;
  HVRateController& operator=(const HVRateController&) = delete;

  // Hands one block on: transcodes it first when `transcode` is set, then
  // makes one record per band that has packets (taking the band's packets
  // out of the table) and gives every band's record, or null, to addBlock.
  // HV_STATUS_OX3_BAD_ARGUMENT when the table does not have one entry per
  // band of the output description, or the two descriptions differ in
  // packets per block and band. Statuses of the transcoding, the record
  // and addBlock are returned at once.
  HV_MUST_USE virtual HVStatus processBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                                bool transcode);
  // A new feeder over this controller (packet order and layout of the output
  // description; source and stepper borrowed, the stepper may be null).
  virtual std::unique_ptr<HVCodeBlockFeeder> createFeeder(uint32_t packetOrder,
                                                          uint32_t packetLayout,
                                                          HVOX3PacketSource* source,
                                                          HVProgressStepper* stepper) = 0;
  // With the relative flag set the target, an end position in the output
  // stream, becomes a budget from `position` on; a result <= 0 becomes 1.
  virtual void setBaseOffset(uint64_t position);
  virtual void setRelativeTarget(uint8_t relative);
  // Takes one record (or null for a band without packets); owns it.
  HV_MUST_USE virtual HVStatus addBlock(std::unique_ptr<HVCodeBlockRecord> record) = 0;
  // Called by the feeder after its last walk: HV_STATUS_OX3_BAD_ARGUMENT when
  // the walks did not bring the records the controller expects (its output
  // would be incomplete). The base answers 0.
  HV_MUST_USE virtual HVStatus finishWalk();

  // Replaces the weighting; a previous owned one is deleted.
  void setWeighting(HVSubbandWeights* weighting, bool owned);
  void setWeighting(std::unique_ptr<HVSubbandWeights> weighting);
  HVSubbandWeights* weighting() const { return weighting_; }

  // The float whose bit pattern is key << 16 (NaN patterns count as 0,
  // infinities as the largest float), through the weighting when one is set.
  double weightedDistortion(uint16_t key, const HVOX3PacketSlot& address) const;
  // Without a weighting: covers, not partly.
  bool regionCovers(const HVOX3PacketSlot& address) const;
  bool regionPartly(const HVOX3PacketSlot& address) const;
  // Whether the block must be transcoded: the region leaves out some of its
  // coefficients (HVSubbandWeights::regionCuts); without a weighting, no.
  bool regionCuts(const HVOX3PacketSlot& address) const;

  // Forward to the sink.
  HV_MUST_USE HVStatus writePacket(const HVOX3PacketSlot* address, const HVOX3Packet& packet);
  HV_MUST_USE HVStatus addEmptyPacket();
  HV_MUST_USE HVStatus addEmptyPackets(uint64_t n);

  // Decodes a cut block and re-encodes it with the output description's
  // geometry (see the file comment); the table keeps per band only the
  // re-encoded passes up to the band's last input pass, and a band left
  // without packets becomes null. HV_STATUS_OX3_BAD_ARGUMENT for a table of
  // the wrong size; decoder, region hook and encoder statuses are returned.
  HV_MUST_USE HVStatus transcodeBlock(const HVOX3PacketSlot& address, HVPacketTable& table);
  // Decodes the block's packets (per band a pointer to packetsPerBlockBand
  // packets, or null) with the geometry of `desc` into `planes` (one per
  // band, row stride the block width of `desc`); only loaded or keyed packets
  // are read. `coded`, when given, receives the decoded extent (the block's
  // rectangle inside the valid region).
  HV_MUST_USE HVStatus decodeBlock(const HVOX3PacketSlot& address, HVOX3Packet* const* bandPackets,
                       const HVOX3ImageDesc& desc, int32_t* const* planes,
                       HVOX3BlockExtent* coded);
  // Re-encodes the planes with the geometry of `desc` into the bands'
  // packets (every band must have its array); skip codes nothing.
  HV_MUST_USE HVStatus reencodeBlock(const HVOX3PacketSlot& address, const HVOX3ImageDesc& desc,
                         int32_t* const* planes, HVOX3Packet* const* bandPackets, bool skip);
  // The description whose geometry decodes the packets the feeder hands
  // over: the input description, with the output's code-block size when the
  // two differ (a re-blocking source delivers blocks of the output grid).
  const HVOX3ImageDesc& decodeDesc() const;

  const HVOX3ImageDesc* inputDesc() const { return inputDesc_; }
  const HVOX3ImageDesc* outputDesc() const { return outputDesc_; }
  HVOX3PacketSink* sink() const { return sink_; }
  int64_t byteTarget() const { return byteTarget_; }
  // Replaces the byte target (a budget once the base offset is set) before
  // the controller decides; never below 1 byte.
  void setByteTarget(int64_t target) { byteTarget_ = target < 1 ? 1 : target; }
  float distortionRatio() const { return distortionRatio_; }
  float slopeFloor() const { return slopeFloor_; }
  uint8_t passCount() const { return passCount_; }
  uint8_t currentPass() const { return currentPass_; }
  uint64_t recordCount() const { return recordCount_; }
  uint64_t recordsSeen() const { return recordsSeen_; }
  bool relativeTarget() const { return relative_ != 0; }
  // Packets per block and band of the input (32).
  uint8_t packetsPerBand() const { return inputDesc_->packetsPerBlockBand; }
  // Bands of the output description: records per block.
  uint16_t bandCount() const { return outputDesc_->bandCount; }
  // Bytes a written packet carries besides its header code and data: the
  // key (2) when the output is optimizable.
  uint8_t packetKeyBytes() const { return outputDesc_->optimizable ? 2 : 0; }
  // Blocks transcoded so far.
  uint64_t blocksTranscoded() const { return blocksTranscoded_; }

  // Band arrays handed back for the next fetch (fetchBlockPackets), so that
  // a walk does not make one per band and block; recycleBand clears the
  // packets of one and keeps it.
  std::vector<HVBandPackets>& spareBands() { return spareBands_; }
  void recycleBand(HVBandPackets band);
  // Spare arrays kept at most; further ones are freed.
  static constexpr size_t kMaxSpareBands = 256;

 protected:
  const HVOX3ImageDesc* inputDesc_;   // borrowed
  const HVOX3ImageDesc* outputDesc_;  // borrowed
  HVOX3PacketSink* sink_;             // borrowed
  int64_t byteTarget_;
  float distortionRatio_;
  float slopeFloor_;
  uint8_t passCount_;
  uint8_t currentPass_ = 0;
  uint64_t recordCount_ = 0;
  uint64_t recordsSeen_ = 0;
  uint8_t relative_ = 1;

 private:
  HVSubbandWeights* weighting_ = nullptr;  // owned when ownedWeighting_ holds it
  std::unique_ptr<HVSubbandWeights> ownedWeighting_;
  std::unique_ptr<HVDistortionTables> tables_;
  // The input description with the output's block size, when they differ.
  std::unique_ptr<HVOX3ImageDesc> regridDesc_;
  // Work arrays of the transcoding, reused from block to block.
  std::vector<int32_t> planeWords_;
  std::vector<int32_t*> planePointers_;
  std::vector<HVOX3Packet> decodeEntries_;
  std::vector<HVOX3Packet*> bandPointers_;
  std::vector<int32_t> lastPass_;
  // Pointed at each block in turn, so that their work arrays are kept.
  HVOX3CodeBlockDecoder decoder_;
  HVOX3CodeBlockEncoder encoder_;
  uint64_t blocksTranscoded_ = 0;
  std::vector<HVBandPackets> spareBands_;
};

}  // namespace Halvern
