// Fuzz target: arbitrary packets for one code block through the code-block
// decoder.
//
// Input: a shape (fuzz_input.h), a subband byte, a block byte, then packets until the
// bytes end, each a slot byte (band x 32 + pass, taken modulo the block's
// slots; bit 7 of the following flag byte marks raw decisions), a flag byte,
// a two-byte length and that many bytes (fewer at the end).
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/packet.h"

using namespace Halvern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HVFuzzBytes in(data, size);
  const fuzz::HVFuzzImageShape shape = fuzz::takeFuzzImageShape(in);
  std::unique_ptr<HVOX3ImageDesc> desc = fuzz::makeFuzzImageDesc(shape, false, 1, 2);
  if (desc->validate() != HV_STATUS_SUCCESS) return 0;
  // Codes and indices past the table are legal input: a block of size 0.
  const uint8_t subband = static_cast<uint8_t>(in.takeByte() % (desc->subbandCount + 1));
  const uint32_t block = in.takeByte();

  const uint32_t slots = uint32_t{desc->bandCount} * HV_OX3_PLANES_PER_BAND;
  std::vector<HVOX3Packet> packets(slots);
  // The packets point into the input, as a reader's packets point into its window.
  while (in.remaining() >= 4) {
    const uint32_t slot = in.takeByte() % slots;
    const uint8_t flags = in.takeByte();
    size_t length = 0;
    const uint8_t* bytes = in.take(in.takeU16(), length);
    HVOX3Packet& p = packets[slot];
    p.data = const_cast<uint8_t*>(bytes);
    p.length = static_cast<uint32_t>(length);
    p.key = 0;
    p.flags = HV_OX3_PACKET_LOADED | ((flags & 0x80) != 0 ? HV_OX3_PACKET_RAW : 0);
  }

  const HVOX3BlockGeometry geometry(*desc, subband, block);
  // Rows of a stride wider than the block, with a guard word after the last.
  const uint32_t stride = uint32_t{geometry.blockWidth} + 3;
  const size_t plane = size_t{stride} * geometry.blockHeight;
  std::vector<int32_t> samples(plane * desc->bandCount + 1, 0x5A5A5A5A);
  std::vector<int32_t*> planes(desc->bandCount);
  for (uint16_t b = 0; b < desc->bandCount; ++b) planes[b] = samples.data() + plane * b;
  HVOX3CodeBlockDecoder decoder(geometry);
  (void)decoder.decodeBands(packets.data(), planes.data(), stride);
  for (uint16_t b = 0; b < desc->bandCount; ++b) {
    if (decoder.firstPlane(b) > 31 || decoder.lastPlane(b) > 31) __builtin_trap();
  }
  if (samples.back() != 0x5A5A5A5A) __builtin_trap();
  return 0;
}
