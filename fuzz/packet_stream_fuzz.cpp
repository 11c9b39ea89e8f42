// Fuzz target: arbitrary packet-stream bytes behind a valid small image
// description, through the packet reader of the chosen layout and the packet
// store of the chosen memory model; every block is fetched (whole, and up to
// a pass) and the blocks found are decoded. Bytes behind the payload must
// change nothing.
//
// Input: a mode byte (bits 0-1 layout 0, 2, 3, 2; bit 2 order 5 else 1;
// bits 3-4 memory model 1, 2, 3, 2; bit 5 optimizable; bit 6 short header
// codes; bit 7 detached packets), a shape (fuzz_input.h), then the packet
// data that follows the packet count.
#include <cstdint>
#include <cstdio>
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

struct StreamCase {
  const HVOX3ImageDesc* desc;
  uint32_t model;
  bool optimizable;
  bool detached;
  HVOX3PacketStreamInfo info;
};

void note(std::vector<uint64_t>& digest, HVStatus status, bool found) {
  digest.push_back((uint64_t{static_cast<uint32_t>(status)} << 1) | (found ? 1 : 0));
}

// Indexes the stream and fetches every block; what was seen goes into the
// digest (statuses, found flags, every fetched packet's form and bytes).
void runStream(const StreamCase& c, const std::vector<uint8_t>& bytes, bool decode,
               std::vector<uint64_t>& digest) {
  digest.clear();
  auto stream = fuzz::memoryStreamOver(bytes.data(), bytes.size());
  if (!stream) return;
  std::unique_ptr<HVOX3PacketReader> reader(
      newPacketReader(c.desc, c.info, std::move(stream), c.optimizable, false));
  if (!reader) return;
  HVOX3PacketStore store(c.desc, c.model);
  const HVStatus filled = store.fill(*reader);
  note(digest, filled, false);
  if (filled != HV_STATUS_SUCCESS) return;
  if (reader->begin() != HV_STATUS_SUCCESS) return;
  reader->setDetachedPackets(c.detached);

  const HVOX3ImageDesc& desc = *c.desc;
  std::vector<HVOX3Packet> packets(store.slotsPerBlock());
  std::vector<int32_t> samples;
  for (uint32_t sub = 0; sub < desc.subbandCount; ++sub) {
    for (uint32_t b = 0; b < desc.blockCount(sub); ++b) {
      const uint8_t subband = static_cast<uint8_t>(sub);
      bool found = false;
      const HVOX3PacketSlot partial{b, 0, subband, 3};
      note(digest, store.hasPackets(partial, *reader, found), found);
      note(digest, store.fetch(partial, *reader, found, packets.data()), found);
      const HVOX3PacketSlot whole{b, HVOX3PacketSlot::kEndBand, subband, HVOX3PacketSlot::kEndPass};
      const HVStatus fetched = store.fetch(whole, *reader, found, packets.data());
      note(digest, fetched, found);
      if (fetched != HV_STATUS_SUCCESS || !found) continue;
      for (const HVOX3Packet& p : packets) {
        if (!p.isLoaded()) continue;
        uint64_t hash = 1469598103934665603ull;
        for (uint32_t i = 0; i < p.length; ++i) hash = (hash ^ p.data[i]) * 1099511628211ull;
        digest.push_back((uint64_t{p.length} << 24) | (uint64_t{p.key} << 8) | (p.isRaw() ? 1 : 0));
        digest.push_back(hash);
      }
      if (decode) decodeBlock(desc, subband, b, packets, samples);
    }
  }
  (void)reader->end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HVFuzzBytes in(data, size);
  const uint8_t mode = in.takeByte();
  const fuzz::HVFuzzImageShape shape = fuzz::takeFuzzImageShape(in);
  const uint32_t layout = kLayouts[mode & 3];
  const uint32_t order = (mode & 4) != 0 ? 5 : 1;
  const bool optimizable = (mode & 0x20) != 0;

  std::unique_ptr<HVOX3ImageDesc> desc = fuzz::makeFuzzImageDesc(shape, optimizable, order, layout);
  if (desc->validate() != HV_STATUS_SUCCESS) return 0;

  // The stream: a key, the payload head, then the fuzzer's packet data.
  std::vector<uint8_t> bytes(kKeyBytes + kHeadBytes, 0);
  bytes[kKeyBytes] = static_cast<uint8_t>(order);
  bytes[kKeyBytes + 1] = static_cast<uint8_t>(layout);
  bytes.insert(bytes.end(), in.rest(), in.rest() + in.remaining());

  StreamCase c{desc.get(), kModels[(mode >> 3) & 3], optimizable, (mode & 0x80) != 0, {}};
  c.info.packetOrder = order;
  c.info.packetLayout = layout;
  c.info.flagA = 0;
  c.info.flagB = (mode & 0x40) != 0 ? 0 : 1;
  c.info.dataPosition = static_cast<int64_t>(kKeyBytes + kHeadBytes);
  c.info.dataEnd = static_cast<int64_t>(bytes.size());
  c.info.keyLength = static_cast<int64_t>(kKeyBytes);

  std::vector<uint64_t> alone;
  runStream(c, bytes, true, alone);
  // The next item's bytes behind the payload change nothing.
  std::vector<uint8_t> followed = bytes;
  for (uint8_t b : {0x81, 0xFF, 0x00, 0x21, 0x7F, 0x80, 0xA1, 0x01}) {
    followed.insert(followed.end(), 8, b);
  }
  std::vector<uint64_t> withTail;
  runStream(c, followed, false, withTail);
  if (alone != withTail) {
    std::fprintf(stderr, "packet_stream_fuzz: the bytes behind the payload changed the result\n");
    std::abort();
  }
  return 0;
}
