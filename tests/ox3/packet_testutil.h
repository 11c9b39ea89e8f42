// Test support for the packet layer: images, random slot tables, and the
// writing of a table through a packet writer into a memory stream.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "ox3/packet_reader.h"
#include "support/stream.h"

namespace Halvern {

// A valid description of a test image (8-bit greyscale or RGB).
std::unique_ptr<HVOX3ImageDesc> makePacketTestDesc(uint32_t width, uint32_t height, uint8_t levels,
                                                   uint16_t bands, uint16_t blockSize,
                                                   bool optimizable, uint32_t order,
                                                   uint32_t layout);

// One expected packet of a slot table.
struct HVTestPacket {
  bool present = false;
  bool raw = false;
  uint16_t key = 0;
  std::vector<uint8_t> bytes;
};

// The packets of every block: blocks[subband][block][band * 32 + pass].
struct HVTestSlotTable {
  std::vector<std::vector<std::vector<HVTestPacket>>> blocks;
  uint64_t packetCount = 0;
  bool blockHasPackets(uint32_t subband, uint32_t block) const;
};

struct HVTestTableShape {
  // Share of blocks with any packet, and of slots with a packet in such a block.
  double blockDensity = 0.5;
  double slotDensity = 0.3;
  // Whether pass 0 may hold a packet (plane 0 is normally never coded).
  bool packetsInPassZero = false;
  uint32_t maxLength = 40;
  // Now and then a long packet (100 to 5099 bytes), so that lengths take
  // several code bytes.
  bool longPackets = true;
};

// Whether a packet read back is the expected one: present alike and, when
// present, of the same length, rawness, key (optimizable streams only) and
// bytes.
bool samePacket(const HVOX3Packet& got, const HVTestPacket& want, bool optimizable);

HVTestSlotTable makeRandomSlotTable(const HVOX3ImageDesc& desc, const HVTestTableShape& shape,
                                    std::mt19937& rng);

// Writes the table in stream order through a writer of (order, layout) into
// `out` at its current position (empty runs announced in random pieces).
// headerStream may be null (the writer's own memory stream).
HV_MUST_USE HVStatus writeSlotTable(const HVOX3ImageDesc& desc, const HVTestSlotTable& table, uint32_t order,
                        uint32_t layout, HVStream* out, HVStream* headerStream, std::mt19937& rng);

// A new open memory stream, owned by the caller.
std::unique_ptr<HVStream> newTestMemoryStream();
// The stream's bytes from the start to its end; the position left at the end.
std::vector<uint8_t> streamBytes(HVStream& stream);
// A new open memory stream holding the bytes.
std::unique_ptr<HVStream> memoryStreamWith(const std::vector<uint8_t>& bytes);

// The stream info of a payload that starts at `payloadStart` and ends at
// `payloadEnd` of its stream, read from its first two bytes.
HVOX3PacketStreamInfo packetInfoFor(const std::vector<uint8_t>& bytes, int64_t payloadStart,
                                    int64_t payloadEnd);

}  // namespace Halvern
