// Packet sources: where the consumers of an image's packets (the decoding
// stage, the level transcoder, the optimizer's code-block feeders) get the
// packets of one code block at a time.
//
// getPackets(subband, block, packets) fills `packets`, an array of
// slotsPerBlock() records (bands x packets per block and band; slot i =
// band x packets per band + pass), with the packets of one code block. A
// block without packets yields an array of unloaded packets and status 0.
// Packets left in the array from an earlier call are cleared first (owned
// data freed).
//
// Two sources exist:
//   HVOX3ReaderPacketSource serves a stored image from its packet store
//     through a packet reader of its own. Its packets point into the reader's
//     storage (see ox3/packet_reader.h) and stay valid until the next call.
//   HVOX3LevelPacketSource serves an image re-blocked to another code-block
//     size: for each block of the output description it has the subband's
//     level transcoder decode the input blocks around it from an inner
//     source and re-encode the block. Its packets own their bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_store.h"
#include "support/status.h"

namespace Halvern {

class HVOX3LevelTranscoder;

// The abstract source.
class HVOX3PacketSource {
 public:
  // `store` and `desc` are borrowed; desc is the description of the image
  // whose packets the source hands out (the store's, for a reader source).
  HVOX3PacketSource(const HVOX3PacketStoreBase* store, const HVOX3ImageDesc* desc)
      : store_(store), desc_(desc) {}
  virtual ~HVOX3PacketSource() = default;
  HVOX3PacketSource(const HVOX3PacketSource&) = delete;
  HVOX3PacketSource& operator=(const HVOX3PacketSource&) = delete;

  // Whether any block from `first` to `last` (block indices of the subband,
  // inclusive) has packets. false when first > last. A source that cannot
  // tell (its store fails) answers true, so that the fetch reports why.
  virtual bool hasPacketsInRange(uint8_t subband, uint32_t first, uint32_t last) = 0;
  // Whether the packets the source hands out have changed since the
  // consumer last asked; no source of this system changes them.
  virtual bool packetsChanged() const { return false; }

  // The packets of one block: the source's fetch, whose status is returned.
  // HV_STATUS_OX3_BAD_ARGUMENT for null packets, a subband code or a block
  // index outside the image.
  HV_MUST_USE HVStatus getPackets(uint8_t subband, uint32_t block, HVOX3Packet* packets) {
    return fetch(subband, block, packets);
  }

  // The store whose image the packets belong to (borrowed), and the
  // description of that image.
  const HVOX3PacketStoreBase* store() const { return store_; }
  const HVOX3ImageDesc* desc() const { return desc_; }
  // Records of one block: bands x packets per block and band.
  uint32_t slotsPerBlock() const {
    return desc_ == nullptr ? 0 : uint32_t{desc_->bandCount} * desc_->packetsPerBlockBand;
  }

 protected:
  HV_MUST_USE virtual HVStatus fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) = 0;

  // Clears every record of a block's array (owned data freed).
  void clearPackets(HVOX3Packet* packets) const;

 private:
  const HVOX3PacketStoreBase* store_;  // borrowed
  const HVOX3ImageDesc* desc_;         // borrowed
};

// The blocks of a stored image, from its packet store.
class HVOX3ReaderPacketSource : public HVOX3PacketSource {
 public:
  // `store` is borrowed and must be filled; `reader` is owned (deleted with
  // the source) and reads the same stream the store was filled from.
  HVOX3ReaderPacketSource(HVOX3PacketStore* store, std::unique_ptr<HVOX3PacketReader> reader);
  ~HVOX3ReaderPacketSource() override;

  // Open the reader's stream before a decode, close it after.
  HV_MUST_USE HVStatus begin();
  HV_MUST_USE HVStatus end();

  bool hasPacketsInRange(uint8_t subband, uint32_t first, uint32_t last) override;

  HVOX3PacketReader* reader() const { return reader_.get(); }

 protected:
  HV_MUST_USE HVStatus fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) override;

 private:
  HVOX3PacketStore* packetStore_;  // borrowed
  std::unique_ptr<HVOX3PacketReader> reader_;
};

// The blocks of an image re-blocked to the code-block size of an output
// description, made from the blocks of an inner source.
//
// Each subband has a transcoder holding a window of decoded input block rows.
// Consumers fetch the output blocks of a subband in stream order, so the
// window only moves down while a walk goes on: each input block row is decoded
// once per walk. A block above the window (a new walk, or any other order)
// starts the window again at that block's input block row; any order of
// fetches gives the same packets for the same block.
class HVOX3LevelPacketSource : public HVOX3PacketSource {
 public:
  // `inner` and `outputDesc` are borrowed and must outlive the source; the
  // output description has the input's size, levels and bands and its own
  // code-block size.
  HVOX3LevelPacketSource(HVOX3PacketSource* inner, const HVOX3ImageDesc* outputDesc);
  ~HVOX3LevelPacketSource() override;

  // Makes one transcoder per subband and loads each one's first input block
  // row. Must succeed before first use; a failing call leaves the source
  // unusable (every fetch answers HV_STATUS_OX3_STATUS_INVALID).
  // HV_STATUS_OX3_BAD_ARGUMENT when the output description does not match
  // the inner source's image (size, levels, bands, packets per block and
  // band).
  HV_MUST_USE HVStatus buildLevels();

  bool hasPacketsInRange(uint8_t subband, uint32_t first, uint32_t last) override;

  const HVOX3ImageDesc* outputDesc() const { return outputDesc_; }
  HVOX3PacketSource* inner() const { return inner_; }
  // The transcoder of a subband code (null before buildLevels, or for a code
  // outside the image).
  HVOX3LevelTranscoder* transcoder(uint8_t subband) const;

  // The most coefficient rows a subband's window holds when the input block
  // size is `inputBlock`, the output block size `outputBlock` and the
  // subband `height` rows high: the largest span of whole input block rows
  // that one output block row reaches into.
  static uint32_t windowRowsFor(uint32_t inputBlock, uint32_t outputBlock, uint32_t height);

 protected:
  HV_MUST_USE HVStatus fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) override;

 private:
  // Brings the input block rows that output rectangle r reaches into the
  // subband's window.
  HV_MUST_USE HVStatus moveWindow(uint8_t subband, const HVRect& r);

  const HVOX3ImageDesc* outputDesc_;  // borrowed
  HVOX3PacketSource* inner_;          // borrowed
  std::vector<std::unique_ptr<HVOX3LevelTranscoder>> transcoders_;
  bool built_ = false;
};

}  // namespace Halvern
