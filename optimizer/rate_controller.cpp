/*
 * Holds what the rate controllers share: the byte budget, the optional weighting, the path to the
 * sink and the re-encoding of blocks cut by a region. Control enters at processBlock, which runs a
 * marked block through decodeBlock and reencodeBlock by way of transcodeBlock and then passes one
 * record or null per band to the derived addBlock. Work arrays, decoder and encoder are members
 * reused from block to block, so one controller handles one block at a time.
 */
#include "optimizer/rate_controller.h"

#include <algorithm>
#include <new>

#include "optimizer/block_feeder.h"
#include "optimizer/region_weighting.h"
#include "optimizer/subband_weights.h"

namespace Halvern {

HVRateController::HVRateController(const HVOX3ImageDesc* inputDesc,
                                   const HVOX3ImageDesc* outputDesc, HVOX3PacketSink* sink,
                                   uint64_t byteTarget, float distortionRatio, float slopeFloor,
                                   uint8_t passCount)
    : inputDesc_(inputDesc),
      outputDesc_(outputDesc),
      sink_(sink),
      byteTarget_(byteTarget == 0 || byteTarget > static_cast<uint64_t>(HV_RATE_NO_LIMIT)
                      ? HV_RATE_NO_LIMIT
                      : static_cast<int64_t>(byteTarget)),
      distortionRatio_(distortionRatio),
      slopeFloor_(slopeFloor),
      passCount_(passCount),
      tables_(std::make_unique<HVDistortionTables>(7)) {
  if (outputDesc_ != nullptr) {
    // One record per block and output band, null ones included: 100 blocks with 3 bands give 300.
    recordCount_ = uint64_t{outputDesc_->totalBlocks} * outputDesc_->bandCount;
  }
  if (inputDesc_ != nullptr && outputDesc_ != nullptr &&
      inputDesc_->codeBlockSize != outputDesc_->codeBlockSize) {
    regridDesc_ = std::make_unique<HVOX3ImageDesc>(*inputDesc_);
    regridDesc_->codeBlockSize = outputDesc_->codeBlockSize;
    // When the table cannot be rebuilt the copy is dropped and decodeDesc falls back to the input
    // description; transcodeBlock then refuses a block whose size differs between the two grids.
    if (regridDesc_->buildSubbandTable() != HV_STATUS_SUCCESS) regridDesc_.reset();
  }
}

HVRateController::~HVRateController() = default;

HVStatus HVRateController::finishWalk() { return HV_STATUS_SUCCESS; }

// Each call subtracts again, so it belongs once per output. A target of 1000 with position 300
// leaves 700; position 1000 or beyond leaves 1. The comparison comes first, so the subtraction
// cannot reach 0 or below.
void HVRateController::setBaseOffset(uint64_t position) {
  if (relative_ == 0) return;
  if (position >= static_cast<uint64_t>(byteTarget_)) {
    byteTarget_ = 1;
    return;
  }
  byteTarget_ -= static_cast<int64_t>(position);
}

void HVRateController::setRelativeTarget(uint8_t relative) { relative_ = relative; }

void HVRateController::setWeighting(HVSubbandWeights* weighting, bool owned) {
  if (owned) {
    setWeighting(std::unique_ptr<HVSubbandWeights>(weighting));
    return;
  }
  // Passing the weighting already owned keeps it alive; resetting here would leave weighting_
  // pointing at a deleted object.
  if (ownedWeighting_.get() != weighting) ownedWeighting_.reset();
  weighting_ = weighting;
}

void HVRateController::setWeighting(std::unique_ptr<HVSubbandWeights> weighting) {
  // The raw pointer is read first, because the move leaves the argument null.
  weighting_ = weighting.get();
  ownedWeighting_ = std::move(weighting);
}

double HVRateController::weightedDistortion(uint16_t key,
                                            const HVOX3PacketSlot& address) const {
  const float v = keyDistortion(key);
  if (weighting_ == nullptr) return v;
  return weighting_->weightFor(v, address);
}

bool HVRateController::regionCovers(const HVOX3PacketSlot& address) const {
  return weighting_ == nullptr || weighting_->regionCovers(address);
}

bool HVRateController::regionPartly(const HVOX3PacketSlot& address) const {
  return weighting_ != nullptr && weighting_->regionPartly(address);
}

bool HVRateController::regionCuts(const HVOX3PacketSlot& address) const {
  return weighting_ != nullptr && weighting_->regionCuts(address);
}

HVStatus HVRateController::writePacket(const HVOX3PacketSlot* address,
                                       const HVOX3Packet& packet) {
  if (weighting_ == nullptr || address == nullptr || !weighting_->hasROIBoost()) {
    return sink_->writePacket(address, packet);
  }
  // A region weighed in this controller stores its weight in the keys.
  HVOX3Packet stored;
  // The changed key goes into a copy, so that the caller's packet keeps its own.
  stored.shallowCopyFrom(packet);
  stored.key = weighting_->storedKey(packet.key, *address);
  return sink_->writePacket(address, stored);
}

HVStatus HVRateController::addEmptyPacket() { return sink_->addEmptyPacket(); }

HVStatus HVRateController::addEmptyPackets(uint64_t n) {
  if (n == 0) return HV_STATUS_SUCCESS;
  return sink_->addEmptyPackets(n);
}

void HVRateController::recycleBand(HVBandPackets band) {
  // A walk needs one block's worth at a time; a controller whose arrays are
  // fetched through another one (the combined controller's) keeps no more.
  if (band == nullptr || spareBands_.size() >= kMaxSpareBands) return;
  const uint32_t passes = packetsPerBand();
  for (uint32_t p = 0; p < passes; ++p) {
    HVOX3Packet& packet = band[p];
    packet.clear();
    packet.length = 0;
    packet.key = 0;
    packet.flags = 0;
  }
  spareBands_.push_back(std::move(band));
}

const HVOX3ImageDesc& HVRateController::decodeDesc() const {
  return regridDesc_ != nullptr ? *regridDesc_ : *inputDesc_;
}

HVStatus HVRateController::processBlock(const HVOX3PacketSlot& address, HVPacketTable& table,
                                        bool transcode) {
  const uint16_t bands = bandCount();
  if (table.size() != bands ||
      inputDesc_->packetsPerBlockBand != outputDesc_->packetsPerBlockBand) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // From here a failed step can leave the table changed: transcoding rewrites it, and bands
  // already turned into records have been moved out.
  if (transcode) HV_RETURN_IF_ERROR(transcodeBlock(address, table));
  for (uint16_t b = 0; b < bands; ++b) {
    std::unique_ptr<HVCodeBlockRecord> record;
    if (table[b] != nullptr) {
      HVOX3PacketSlot bandAddress = address;
      bandAddress.band = b;
      record = std::make_unique<HVCodeBlockRecord>(*inputDesc_, bandAddress, std::move(table[b]),
                                                   this);
      record->setTranscoded(transcode);
      HV_RETURN_IF_ERROR(record->initialize());
    }
    // A band without packets still sends a null record, because the derived controllers work out
    // block and slot from the position in the sequence.
    HV_RETURN_IF_ERROR(addBlock(std::move(record)));
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVRateController::decodeBlock(const HVOX3PacketSlot& address,
                                       HVOX3Packet* const* bandPackets,
                                       const HVOX3ImageDesc& desc, int32_t* const* planes,
                                       HVOX3BlockExtent* coded) {
  const uint16_t bands = desc.bandCount;
  const uint32_t passes = desc.packetsPerBlockBand;
  const size_t entries = size_t{bands} * passes;
  if (decodeEntries_.size() < entries) decodeEntries_.resize(entries);
  for (uint16_t b = 0; b < bands; ++b) {
    for (uint32_t p = 0; p < passes; ++p) {
      HVOX3Packet& entry = decodeEntries_[size_t{b} * passes + p];
      // The reused entry may still have the length, key and flags of the previous block, so they
      // are reset even for a null band.
      entry.clear();
      entry.length = 0;
      entry.key = 0;
      entry.flags = 0;
      if (bandPackets == nullptr || bandPackets[b] == nullptr) continue;
      const HVOX3Packet& source = bandPackets[b][p];
      if (source.isLoaded() || source.hasKey()) entry.shallowCopyFrom(source);
    }
  }
  HVOX3BlockGeometry geometry(desc, address.subband, address.block);
  decoder_.reset(geometry, bands);
  if (coded != nullptr) *coded = decoder_.extent();
  const HVStatus status = decoder_.decode(decodeEntries_.data(), planes);
  // The copies own nothing; clear them so that no borrowed pointer stays.
  for (size_t i = 0; i < entries; ++i) decodeEntries_[i].clear();
  return status;
}

HVStatus HVRateController::reencodeBlock(const HVOX3PacketSlot& address,
                                         const HVOX3ImageDesc& desc, int32_t* const* planes,
                                         HVOX3Packet* const* bandPackets, bool skip) {
  // The weight depends on the subband, so it is set anew before each block.
  tables_->weight = subbandEnergyFactor(address.subband);
  HVOX3BlockGeometry geometry(desc, address.subband, address.block);
  const int32_t* const* readPlanes = planes;
  HV_RETURN_IF_ERROR(encoder_.reset(geometry, readPlanes, bandPackets));
  return encoder_.encode(*tables_, skip, false);
}

HVStatus HVRateController::transcodeBlock(const HVOX3PacketSlot& address,
                                          HVPacketTable& table) {
  const uint16_t bands = bandCount();
  const uint32_t passes = packetsPerBand();
  if (table.size() != bands || decodeDesc().bandCount != bands ||
      decodeDesc().packetsPerBlockBand != passes) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const HVOX3ImageDesc& grid = decodeDesc();
  uint16_t width = 0;
  uint16_t height = 0;
  grid.blockSize(address.subband, address.block, width, height);
  uint16_t outWidth = 0;
  uint16_t outHeight = 0;
  outputDesc_->blockSize(address.subband, address.block, outWidth, outHeight);
  // Planes are written with the decoding grid's row stride and read back with the output grid's,
  // so the block sizes have to be equal.
  if (outWidth != width || outHeight != height) return HV_STATUS_OX3_BAD_ARGUMENT;
  const size_t words = size_t{width} * height;
  if (planeWords_.size() < words * bands) planeWords_.resize(words * bands);
  planePointers_.resize(bands);
  // Planes lie end to end: a 64 by 64 block has 4096 words, so band 2 starts at word 8192.
  for (uint16_t b = 0; b < bands; ++b) planePointers_[b] = planeWords_.data() + words * b;

  bandPointers_.resize(bands);
  for (uint16_t b = 0; b < bands; ++b) bandPointers_[b] = table[b].get();
  HV_RETURN_IF_ERROR(decodeBlock(address, bandPointers_.data(), grid, planePointers_.data(),
                                 nullptr));

  HVRoiWeighting* region = weighting_ != nullptr ? weighting_->regionWeighting() : nullptr;
  // The hook gets the decoded coefficients before the zero test and the encoder, so changes it
  // makes to them count in both.
  if (region != nullptr) HV_RETURN_IF_ERROR(region->blockHook(address, planePointers_.data()));

  // The last input pass of each band: the re-encoded block keeps no more.
  lastPass_.assign(bands, -1);
  std::vector<int32_t>& lastPass = lastPass_;
  for (uint16_t b = 0; b < bands; ++b) {
    if (table[b] != nullptr) {
      for (uint32_t p = 0; p < passes; ++p) {
        // Ends at the highest pass that is loaded or keyed: with passes 0, 1 and 4 present it is
        // 4, even though 2 and 3 are missing.
        if (table[b][p].isLoaded() || table[b][p].hasKey()) lastPass[b] = static_cast<int32_t>(p);
      }
    } else {
      // The encoder needs an array for every band. A band that had none keeps a last pass of -1,
      // so the cleanup below empties it and sets it back to null.
      table[b].reset(new (std::nothrow) HVOX3Packet[passes]);
      if (table[b] == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    bandPointers_[b] = table[b].get();
  }
  bool allZero = true;
  for (size_t i = 0; i < words * bands && allZero; ++i) allZero = planeWords_[i] == 0;

  // The status is held back until the cleanup is done, so the table is trimmed even when encoding
  // fails.
  const HVStatus status =
      reencodeBlock(address, *outputDesc_, planePointers_.data(), bandPointers_.data(), allZero);
  ++blocksTranscoded_;

  for (uint16_t b = 0; b < bands; ++b) {
    bool any = false;
    for (uint32_t p = 0; p < passes; ++p) {
      HVOX3Packet& packet = table[b][p];
      if (static_cast<int32_t>(p) > lastPass[b] || !(packet.isLoaded() || packet.hasKey())) {
        packet.clear();
        packet.length = 0;
        packet.key = 0;
        packet.flags = 0;
        continue;
      }
      any = true;
    }
    if (!any) table[b].reset();
  }
  return status;
}

}  // namespace Halvern
