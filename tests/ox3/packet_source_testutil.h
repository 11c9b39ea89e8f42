// Test support for the packet sources: a stored image made from random
// subband coefficients (coded with the code-block encoder, written with the
// packet writer and indexed by a packet store), and helpers that walk and
// decode the blocks a source hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_source.h"
#include "ox3/packet_store.h"
#include "tests/ox3/packet_testutil.h"

namespace Halvern {

struct HVTestImageShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t levels = 0;
  uint16_t bands = 1;
  uint16_t blockSize = 64;
  // Share of input blocks, and of whole input block rows, left all zero (and
  // so without packets).
  double zeroBlocks = 0.25;
  double zeroRows = 0.15;
};

// The coefficients of every subband: planes[subband][band], the subband's
// width x height in row order.
using HVTestSubbandPlanes = std::vector<std::vector<std::vector<int32_t>>>;

// Random coefficients for every subband of the description.
HVTestSubbandPlanes makeRandomSubbands(const HVOX3ImageDesc& desc, double zeroBlocks,
                                       double zeroRows, std::mt19937& rng);

// The packets of every block of `desc` coded from the planes.
HV_MUST_USE HVStatus encodeSubbands(const HVOX3ImageDesc& desc, const HVTestSubbandPlanes& planes,
                        HVTestSlotTable& table);

// The table entry of a fetched packet array (loaded packets only).
std::vector<HVTestPacket> tableEntriesOf(const HVOX3Packet* packets, uint32_t slots);

// An image stored as a packet stream (order 1, layout 2) and indexed.
struct HVTestStoredImage {
  std::unique_ptr<HVOX3ImageDesc> desc;
  HVTestSubbandPlanes planes;
  HVTestSlotTable table;
  std::vector<uint8_t> bytes;  // the packet stream
  HVOX3PacketStreamInfo info;
  std::unique_ptr<HVOX3PacketStore> store;

  // A reader over a stream of its own holding `bytes`.
  std::unique_ptr<HVOX3PacketReader> newReader() const;
  // A reader source over the store, begun.
  std::unique_ptr<HVOX3ReaderPacketSource> newSource() const;
};

// Makes planes, packets, stream and store (memory model `model`).
HV_MUST_USE HVStatus makeStoredImage(const HVTestImageShape& shape, uint32_t model, std::mt19937& rng,
                         HVTestStoredImage& out);
// The same from the shape's description and given planes.
HV_MUST_USE HVStatus makeStoredImageFrom(const HVTestImageShape& shape, HVTestSubbandPlanes planes,
                             uint32_t model, std::mt19937& rng, HVTestStoredImage& out);
// The description of a shape (order 1, layout 2, optimizable).
std::unique_ptr<HVOX3ImageDesc> descOfShape(const HVTestImageShape& shape);
// Indexes `bytes` as the packet stream of `desc` (a store over it).
HV_MUST_USE HVStatus indexStream(const HVOX3ImageDesc* desc, const std::vector<uint8_t>& bytes, uint32_t model,
                     std::unique_ptr<HVOX3PacketStore>& store);

// The description with another code-block size.
std::unique_ptr<HVOX3ImageDesc> reblockedDesc(const HVOX3ImageDesc& desc, uint16_t blockSize);

// The blocks of `desc` in the order of packet order 1.
std::vector<std::pair<uint8_t, uint32_t>> blocksInStreamOrder(const HVOX3ImageDesc& desc);

// Decodes a block's packets with the geometry of `desc` and compares them
// with the planes; the first mismatch is described in `why`.
bool blockMatchesPlanes(const HVOX3ImageDesc& desc, uint8_t subband, uint32_t block,
                        const HVOX3Packet* packets, const HVTestSubbandPlanes& planes,
                        std::string& why);

}  // namespace Halvern
