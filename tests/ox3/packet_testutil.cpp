/*
 * Builds the inputs of the packet tests and turns them into streams. A description and a random
 * engine give a slot table, writeSlotTable codes the table through the packet writer, and
 * streamBytes, memoryStreamWith and packetInfoFor carry the result over to a reader. All
 * randomness comes from the caller's engine, so the order of the draws decides every table and
 * every way of writing it.
 */
#include "tests/ox3/packet_testutil.h"

#include <algorithm>

#include "ox3/packet_cursor.h"
#include "ox3/packet_writer.h"

namespace Halvern {

// Three bands give an RGB image and any other number a greyscale one. The description is not
// validated here; that is left to the caller.
std::unique_ptr<HVOX3ImageDesc> makePacketTestDesc(uint32_t width, uint32_t height, uint8_t levels,
                                                   uint16_t bands, uint16_t blockSize,
                                                   bool optimizable, uint32_t order,
                                                   uint32_t layout) {
  const uint32_t colourSpace = bands == 3 ? HV_OX3_COLOURSPACE_RGB : HV_OX3_COLOURSPACE_GREYSCALE;
  return std::make_unique<HVOX3ImageDesc>(1, width, height, levels, bands, uint8_t{32}, blockSize,
                                          HV_OX3_DATATYPE_UINT8, 0, 255, colourSpace, 0,
                                          HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, optimizable, order,
                                          layout);
}

// Neither index is checked, so both must lie inside the table.
bool HVTestSlotTable::blockHasPackets(uint32_t subband, uint32_t block) const {
  for (const HVTestPacket& p : blocks[subband][block]) {
    if (p.present) return true;
  }
  return false;
}

HVTestSlotTable makeRandomSlotTable(const HVOX3ImageDesc& desc, const HVTestTableShape& shape,
                                    std::mt19937& rng) {
  HVTestSlotTable table;
  // Slots run band by band: 3 bands of 32 passes give 96 slots, and slot 64 is pass 0 of band 2.
  const uint32_t n = uint32_t{desc.bandCount} * desc.packetsPerBlockBand;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  table.blocks.resize(desc.subbandCount);
  for (uint32_t s = 0; s < desc.subbandCount; ++s) {
    table.blocks[s].resize(desc.blockCount(s));
    for (auto& block : table.blocks[s]) {
      block.resize(n);
      // The draw lies in [0, 1), so density 1.0 never skips a block. A skipped block keeps its n
      // absent slots, which lets writeSlotTable index it like the others.
      if (unit(rng) >= shape.blockDensity) continue;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pass = i % desc.packetsPerBlockBand;
        if (pass == 0 && !shape.packetsInPassZero) continue;
        if (unit(rng) >= shape.slotDensity) continue;
        HVTestPacket& p = block[i];
        p.present = true;
        p.raw = (rng() & 3) == 0;
        p.key = static_cast<uint16_t>(rng());
        // Usually 0 to maxLength bytes, so empty but present packets occur. With longPackets about
        // one in 16 has 100 to 5099 bytes instead.
        const uint32_t length = (shape.longPackets && rng() % 16 == 0)
                                    ? 100 + rng() % 5000
                                    : rng() % (shape.maxLength + 1);
        p.bytes.resize(length);
        for (uint8_t& b : p.bytes) b = static_cast<uint8_t>(rng());
        ++table.packetCount;
      }
    }
  }
  return table;
}

HVStatus writeSlotTable(const HVOX3ImageDesc& desc, const HVTestSlotTable& table, uint32_t order,
                        uint32_t layout, HVStream* out, HVStream* headerStream, std::mt19937& rng) {
  std::unique_ptr<HVOX3StreamPacketWriter> writer(
      newPacketWriter(order, layout, out, headerStream, desc.optimizable ? 1 : 0));
  if (writer == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HV_RETURN_IF_ERROR(writer->start());
  HVOX3PacketPosition position;
  if (!position.init(desc, order)) return HV_STATUS_OX3_BAD_ARGUMENT;
  uint64_t empty = 0;
  // Writes the pending run of empty slots in random pieces, so different splits of a run get
  // tested. A piece is at least 1 and at most what is left, so the count reaches 0 exactly: 5 may
  // go out as 3, then 2.
  auto flushEmpty = [&]() -> HVStatus {
    while (empty > 0) {
      const uint64_t part = (rng() & 1) ? empty : 1 + rng() % empty;
      if (part == 1 && (rng() & 1)) {
        HV_RETURN_IF_ERROR(writer->addEmptyPacket());
      } else {
        HV_RETURN_IF_ERROR(writer->addEmptyPackets(part));
      }
      empty -= part;
    }
    return HV_STATUS_SUCCESS;
  };
  for (position.first(); !position.atEnd(); position.step()) {
    const HVOX3PacketSlot& slot = position.slot();
    const HVTestPacket& p =
        table.blocks[slot.subband][slot.block][slot.band * desc.packetsPerBlockBand + slot.pass];
    if (!p.present) {
      ++empty;
      continue;
    }
    // The empty slots come before this packet in packet order, so they must be written first.
    HV_RETURN_IF_ERROR(flushEmpty());
    HVOX3Packet packet;
    // The packet only borrows the table's bytes, and the cast is needed because its data pointer
    // is not const.
    packet.data = const_cast<uint8_t*>(p.bytes.data());
    packet.length = static_cast<uint32_t>(p.bytes.size());
    packet.key = p.key;
    packet.flags = static_cast<uint8_t>(HV_OX3_PACKET_LOADED | (p.raw ? HV_OX3_PACKET_RAW : 0));
    const HVStatus st = writer->writePacket(&slot, packet);
    // Taken back before the status is checked, so that on an early return too the packet does not
    // end its life pointing at memory owned by the vector.
    packet.data = nullptr;
    HV_RETURN_IF_ERROR(st);
  }
  // Empty slots after the last packet have no later packet to trigger their writing.
  HV_RETURN_IF_ERROR(flushEmpty());
  return writer->finish();
}

std::unique_ptr<HVStream> newTestMemoryStream() { return std::unique_ptr<HVStream>(newMemoryStream()); }

// Reads from the start and leaves the stream positioned after the bytes read. An empty stream or a
// failed size query gives an empty vector, and a short read trims the result.
std::vector<uint8_t> streamBytes(HVStream& stream) {
  std::vector<uint8_t> bytes;
  const int64_t size = streamSize(&stream);
  if (size <= 0) return bytes;
  bytes.resize(static_cast<size_t>(size));
  (void)stream.seek(0, HV_SEEK_BEGIN);  // memory
  const uint32_t got = stream.read(bytes.data(), static_cast<uint32_t>(size));
  bytes.resize(got);
  return bytes;
}

std::unique_ptr<HVStream> memoryStreamWith(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<HVStream> s = newTestMemoryStream();
  if (s == nullptr) return s;
  if (!bytes.empty()) s->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  (void)s->seek(0, HV_SEEK_BEGIN);  // memory
  return s;
}

// The data starts 10 bytes into the payload, after two bytes for order and layout and eight for
// the packet count: a payload at 5 has its data at 15. If the bytes end before the layout, both
// fields keep their defaults.
HVOX3PacketStreamInfo packetInfoFor(const std::vector<uint8_t>& bytes, int64_t payloadStart,
                                    int64_t payloadEnd) {
  HVOX3PacketStreamInfo info;
  if (payloadStart + 2 <= static_cast<int64_t>(bytes.size())) {
    info.packetOrder = bytes[payloadStart];
    info.packetLayout = bytes[payloadStart + 1];
  }
  info.flagA = 0;
  info.flagB = 1;
  info.dataPosition = payloadStart + 10;
  info.dataEnd = payloadEnd;
  return info;
}

// For an absent slot the other fields are ignored. A key must be there exactly when optimizable is
// set, and an empty packet may have a null data pointer.
bool samePacket(const HVOX3Packet& got, const HVTestPacket& want, bool optimizable) {
  if (got.isLoaded() != want.present) return false;
  if (!want.present) return true;
  return got.length == want.bytes.size() && got.isRaw() == want.raw &&
         got.hasKey() == optimizable && (!optimizable || got.key == want.key) &&
         (got.length == 0 ||
          (got.data != nullptr && std::equal(want.bytes.begin(), want.bytes.end(), got.data)));
}

}  // namespace Halvern
