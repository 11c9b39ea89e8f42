// Fuzz target: coefficients of one code block through the code-block encoder
// and back through the decoder; with every pass kept the decoded block must
// equal the coefficients inside the block's coded rectangle.
//
// Input: a shape (fuzz_input.h), a subband byte, a block byte, a flag byte
// (bit 0: every band raw; bits 4-7: extra left shift of the values), then
// the coefficients as big-endian 16-bit values, repeated to fill the block.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/packet.h"

using namespace Halvern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HVFuzzBytes in(data, size);
  const fuzz::HVFuzzImageShape shape = fuzz::takeFuzzImageShape(in);
  std::unique_ptr<HVOX3ImageDesc> desc = fuzz::makeFuzzImageDesc(shape, false, 1, 2);
  if (desc->validate() != HV_STATUS_SUCCESS) return 0;
  const uint8_t subband = static_cast<uint8_t>(in.takeByte() % desc->subbandCount);
  const uint32_t blocks = desc->blockCount(subband);
  if (blocks == 0) return 0;
  const uint32_t block = in.takeByte() % blocks;
  const uint8_t flags = in.takeByte();
  const bool raw = (flags & 1) != 0;
  const unsigned shift = flags >> 4;

  const HVOX3BlockGeometry geometry(*desc, subband, block);
  const size_t plane = size_t{geometry.blockWidth} * geometry.blockHeight;
  if (plane == 0) return 0;
  std::vector<int32_t> values(plane * desc->bandCount, 0);
  if (in.remaining() >= 2) {
    const size_t count = in.remaining() / 2;
    const uint8_t* p = in.rest();
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t k = (i % count) * 2;
      const int16_t v = static_cast<int16_t>((p[k] << 8) | p[k + 1]);
      values[i] = static_cast<int32_t>(static_cast<int64_t>(v) * (int64_t{1} << shift));
    }
  }
  std::vector<const int32_t*> planes(desc->bandCount);
  std::vector<HVOX3Packet> packets(size_t{desc->bandCount} * HV_OX3_PLANES_PER_BAND);
  std::vector<HVOX3Packet*> bandPackets(desc->bandCount);
  for (uint16_t b = 0; b < desc->bandCount; ++b) {
    planes[b] = values.data() + plane * b;
    bandPackets[b] = packets.data() + size_t{b} * HV_OX3_PLANES_PER_BAND;
  }
  HVOX3CodeBlockEncoder encoder(geometry, planes.data(), bandPackets.data());
  HVDistortionTables tables;
  tables.weight = subbandEnergyFactor(subband);
  if (encoder.encode(tables, false, raw) != HV_STATUS_SUCCESS) __builtin_trap();

  std::vector<int32_t> decoded(values.size(), 0x5A5A5A5A);
  std::vector<int32_t*> out(desc->bandCount);
  for (uint16_t b = 0; b < desc->bandCount; ++b) out[b] = decoded.data() + plane * b;
  HVOX3CodeBlockDecoder decoder(geometry);
  if (decoder.decodeBands(packets.data(), out.data(), geometry.blockWidth) != HV_STATUS_SUCCESS) {
    __builtin_trap();
  }
  const HVOX3BlockExtent extent = decoder.extent();
  if (extent.isEmpty()) return 0;
  for (uint16_t b = 0; b < desc->bandCount; ++b) {
    for (uint32_t y = extent.y0; y <= extent.y1; ++y) {
      for (uint32_t x = extent.x0; x <= extent.x1; ++x) {
        const size_t i = plane * b + size_t{y} * geometry.blockWidth + x;
        if (decoded[i] != values[i]) {
          std::fprintf(stderr, "band %u (%u, %u): %d decoded as %d\n", b, x, y, values[i],
                       decoded[i]);
          __builtin_trap();
        }
      }
    }
  }
  return 0;
}
