// Fuzz target: arbitrary packet-stream bytes behind a valid small image
// description, through the packet reader of the chosen layout and the packet
// store of the chosen memory model; every block is fetched (whole, and up to
// a pass) and the blocks found are decoded.
//
// Input: a mode byte (bits 0-1 layout 0, 2, 3, 2; bit 2 order 5 else 1;
// bits 3-4 memory model 1, 2, 3, 2; bit 5 optimizable; bit 6 short header
// codes; bit 7 detached packets), a shape byte, then the packet data that
// follows the packet count.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/packet.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_store.h"

using namespace Halvern;

namespace {

constexpr uint32_t kLayouts[4] = {HV_OX3_PACKET_LAYOUT_INLINE, HV_OX3_PACKET_LAYOUT_BUFFERED,
                                  HV_OX3_PACKET_LAYOUT_GROUPS, HV_OX3_PACKET_LAYOUT_BUFFERED};
constexpr uint32_t kModels[4] = {HV_OX3_PACKET_MEMORY_OLD, HV_OX3_PACKET_MEMORY_FULL,
                                 HV_OX3_PACKET_MEMORY_PARTIAL, HV_OX3_PACKET_MEMORY_FULL};
// The bytes of a made-up item key before the payload (short codes measure
// their offsets from the key's first byte).
constexpr size_t kKeyBytes = 12;
// Packet order, layout and the 8-byte packet count.
constexpr size_t kHeadBytes = 10;

void decodeBlock(const HVOX3ImageDesc& desc, uint8_t subband, uint32_t block,
                 const std::vector<HVOX3Packet>& packets, std::vector<int32_t>& samples) {
  const HVOX3BlockGeometry geometry(desc, subband, block);
  HVOX3CodeBlockDecoder decoder(geometry);
  const size_t plane = size_t{geometry.blockWidth} * geometry.blockHeight;
  samples.assign(plane * desc.bandCount + 1, 0);
  std::vector<int32_t*> planes(desc.bandCount);
  for (uint16_t b = 0; b < desc.bandCount; ++b) planes[b] = samples.data() + plane * b;
  (void)decoder.decodeBands(packets.data(), planes.data(), geometry.blockWidth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HVFuzzBytes in(data, size);
  const uint8_t mode = in.takeByte();
  const fuzz::HVFuzzImageShape& shape = fuzz::fuzzImageShape(in.takeByte());
  const uint32_t layout = kLayouts[mode & 3];
  const uint32_t order = (mode & 4) != 0 ? 5 : 1;
  const uint32_t model = kModels[(mode >> 3) & 3];
  const bool optimizable = (mode & 0x20) != 0;
  const bool shortCodes = (mode & 0x40) != 0;
  const bool detached = (mode & 0x80) != 0;

  std::unique_ptr<HVOX3ImageDesc> desc = fuzz::makeFuzzImageDesc(shape, optimizable, order, layout);
  if (desc->validate() != HV_STATUS_SUCCESS) std::abort();

  // The stream: a key, the payload head, then the fuzzer's packet data.
  std::vector<uint8_t> bytes(kKeyBytes + kHeadBytes, 0);
  bytes[kKeyBytes] = static_cast<uint8_t>(order);
  bytes[kKeyBytes + 1] = static_cast<uint8_t>(layout);
  bytes.insert(bytes.end(), in.rest(), in.rest() + in.remaining());
  auto stream = fuzz::memoryStreamOver(bytes.data(), bytes.size());
  if (!stream) return 0;

  HVOX3PacketStreamInfo info;
  info.packetOrder = order;
  info.packetLayout = layout;
  info.flagA = 0;
  info.flagB = shortCodes ? 0 : 1;
  info.dataPosition = static_cast<int64_t>(kKeyBytes + kHeadBytes);
  info.dataEnd = static_cast<int64_t>(bytes.size());
  info.keyLength = static_cast<int64_t>(kKeyBytes);

  std::unique_ptr<HVOX3PacketReader> reader(
      newPacketReader(desc.get(), info, stream.release(), true, optimizable, false));
  if (!reader) return 0;
  HVOX3PacketStore store(desc.get(), model);
  if (store.fill(*reader) != HV_STATUS_SUCCESS) return 0;
  if (reader->begin() != HV_STATUS_SUCCESS) return 0;
  reader->setDetachedPackets(detached);

  std::vector<HVOX3Packet> packets(store.slotsPerBlock());
  std::vector<int32_t> samples;
  for (uint32_t c = 0; c < desc->subbandCount; ++c) {
    for (uint32_t b = 0; b < desc->blockCount(c); ++b) {
      const uint8_t subband = static_cast<uint8_t>(c);
      bool found = false;
      HVOX3PacketSlot partial{b, 0, subband, 3};
      (void)store.hasPackets(partial, *reader, found);
      (void)store.fetch(partial, *reader, found, packets.data());
      HVOX3PacketSlot whole{b, HVOX3PacketSlot::kEndBand, subband, HVOX3PacketSlot::kEndPass};
      if (store.fetch(whole, *reader, found, packets.data()) == HV_STATUS_SUCCESS && found) {
        decodeBlock(*desc, subband, b, packets, samples);
      }
    }
  }
  (void)reader->end();
  return 0;
}
