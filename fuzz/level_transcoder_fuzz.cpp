// Fuzz target: the level transcoder re-blocking one subband of random code
// blocks to a smaller block size. Every output block row is loaded into the
// window and every output block of it re-encoded; decoded again, each new
// block must give back exactly the window's coefficients (the re-encoding is
// lossless).
//
// Input: a shape (fuzz_input.h), a subband byte, an output block-size byte,
// then packets until the bytes end, each a block byte (modulo the subband's
// input blocks), a slot byte (band x 32 + pass, modulo the block's slots; bit
// 7 of the following flag byte marks raw decisions), a flag byte, a two-byte
// length and that many bytes (fewer at the end).
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/level_transcoder.h"
#include "ox3/packet.h"
#include "ox3/packet_source.h"

using namespace Halvern;

namespace {

constexpr const char* kTarget = "level_transcoder_fuzz";

// Hands out the packets the input gives per block (pointing into the input).
class FuzzPacketSource final : public HVOX3PacketSource {
 public:
  FuzzPacketSource(const HVOX3ImageDesc* desc, uint8_t subband)
      : HVOX3PacketSource(nullptr, desc), subband_(subband),
        blocks_(desc->blockCount(subband)) {}

  void put(uint32_t block, uint32_t slot, const uint8_t* data, uint32_t length, bool raw) {
    Entry& e = blocks_[block].emplace_back();
    e.slot = slot;
    e.data = data;
    e.length = length;
    e.raw = raw;
  }

  bool hasPacketsInRange(uint8_t subband, uint32_t first, uint32_t last) override {
    if (subband != subband_) return false;
    for (uint32_t b = first; b <= last && b < blocks_.size(); ++b) {
      if (!blocks_[b].empty()) return true;
    }
    return false;
  }

 protected:
  HV_MUST_USE HVStatus fetch(uint8_t subband, uint32_t block, HVOX3Packet* packets) override {
    if (packets == nullptr || subband >= desc()->subbandCount ||
        block >= desc()->blockCount(subband)) {
      return HV_STATUS_OX3_BAD_ARGUMENT;
    }
    clearPackets(packets);
    if (subband != subband_) return HV_STATUS_SUCCESS;
    for (const Entry& e : blocks_[block]) {
      HVOX3Packet& p = packets[e.slot];
      p.data = const_cast<uint8_t*>(e.data);
      p.length = e.length;
      p.key = 0;
      p.flags = HV_OX3_PACKET_LOADED | (e.raw ? HV_OX3_PACKET_RAW : 0);
    }
    return HV_STATUS_SUCCESS;
  }

 private:
  struct Entry {
    uint32_t slot;
    const uint8_t* data;
    uint32_t length;
    bool raw;
  };
  uint8_t subband_;
  std::vector<std::vector<Entry>> blocks_;
};

// The re-encoded block decodes to the window's coefficients of its rectangle.
void checkBlock(const HVOX3LevelTranscoder& transcoder, const HVOX3ImageDesc& outputDesc,
                uint8_t subband, uint32_t block, const HVRect& rect,
                const std::vector<HVOX3Packet>& packets) {
  const HVOX3BlockGeometry geometry(outputDesc, subband, block);
  const uint32_t width = geometry.blockWidth;
  const uint32_t height = geometry.blockHeight;
  const size_t plane = size_t{width} * height;
  std::vector<int32_t> samples(plane * outputDesc.bandCount, 0);
  std::vector<int32_t*> planes(outputDesc.bandCount);
  for (uint16_t b = 0; b < outputDesc.bandCount; ++b) planes[b] = samples.data() + plane * b;
  HVOX3CodeBlockDecoder decoder(geometry);
  const HVStatus status = decoder.decodeBands(packets.data(), planes.data(), width);
  if (status != HV_STATUS_SUCCESS) fuzz::fuzzFail(kTarget, "a re-encoded block does not decode", status);
  const HVRect& window = transcoder.window();
  for (uint16_t b = 0; b < outputDesc.bandCount; ++b) {
    const int32_t* source = transcoder.plane(b);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        int32_t want = 0;
        if (source != nullptr) {
          const size_t row = static_cast<size_t>(rect.y0 - window.y0) + y;
          want = source[row * transcoder.width() + static_cast<size_t>(rect.x0) + x];
        }
        // The coder's magnitudes stop at 2^31 - 1.
        if (want == std::numeric_limits<int32_t>::min()) want = -std::numeric_limits<int32_t>::max();
        if (samples[plane * b + size_t{y} * width + x] != want) {
          fuzz::fuzzFail(kTarget, "a re-encoded block decodes to other coefficients");
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HVFuzzBytes in(data, size);
  fuzz::HVFuzzImageShape shape = fuzz::takeFuzzImageShape(in);
  std::unique_ptr<HVOX3ImageDesc> inputDesc = fuzz::makeFuzzImageDesc(shape, false, 1, 2);
  if (inputDesc->validate() != HV_STATUS_SUCCESS) return 0;
  const uint8_t subband = static_cast<uint8_t>(in.takeByte() % inputDesc->subbandCount);
  // Output blocks from 1 up to the input's size (re-blocking only shrinks).
  shape.codeBlockSize = static_cast<uint16_t>(1 + in.takeByte() % shape.codeBlockSize);
  std::unique_ptr<HVOX3ImageDesc> outputDesc = fuzz::makeFuzzImageDesc(shape, false, 1, 2);
  if (outputDesc->validate() != HV_STATUS_SUCCESS) return 0;
  const uint32_t width = inputDesc->subbandWidth(subband);
  const uint32_t height = inputDesc->subbandHeight(subband);
  const uint32_t inputBlocks = inputDesc->blockCount(subband);
  if (width == 0 || height == 0 || inputBlocks == 0) return 0;

  FuzzPacketSource source(inputDesc.get(), subband);
  const uint32_t slots = uint32_t{inputDesc->bandCount} * HV_OX3_PLANES_PER_BAND;
  while (in.remaining() >= 5) {
    const uint32_t block = in.takeByte() % inputBlocks;
    const uint32_t slot = in.takeByte() % slots;
    const bool raw = (in.takeByte() & 0x80) != 0;
    size_t length = 0;
    const uint8_t* bytes = in.take(in.takeU16(), length);
    source.put(block, slot, bytes, static_cast<uint32_t>(length), raw);
  }

  // The window holds the whole subband, so that every load continues it.
  HVOX3LevelTranscoder transcoder(subband, width, height, inputDesc.get(), &source, nullptr, 0);
  const HVStatus initialized = transcoder.initialize();
  if (initialized != HV_STATUS_SUCCESS) {
    fuzz::fuzzFail(kTarget, "a valid set-up was refused", initialized);
  }
  std::vector<HVOX3Packet> packets(size_t{outputDesc->bandCount} * outputDesc->packetsPerBlockBand);
  const uint32_t across = outputDesc->blocksAcross(subband);
  for (uint32_t row = 0; row < outputDesc->blocksDown(subband); ++row) {
    const HVRect first = outputDesc->blockRect(subband, row * across);
    const HVStatus loaded =
        transcoder.load(HVRect(0, first.y0, static_cast<int32_t>(width) - 1, first.y1));
    // Hostile packets decode to some coefficients: a load only fails for
    // want of memory.
    if (loaded != HV_STATUS_SUCCESS) {
      if (loaded == HV_STATUS_OX3_OUT_OF_MEMORY) return 0;
      fuzz::fuzzFail(kTarget, "a load inside the subband failed", loaded);
    }
    for (uint32_t column = 0; column < across; ++column) {
      const uint32_t block = row * across + column;
      const HVRect rect = outputDesc->blockRect(subband, block);
      const HVStatus encoded = transcoder.reencodeBlocks(rect, *outputDesc, block, packets.data());
      if (encoded != HV_STATUS_SUCCESS) fuzz::fuzzFail(kTarget, "a block was not re-encoded", encoded);
      checkBlock(transcoder, *outputDesc, subband, block, rect, packets);
    }
  }
  return 0;
}
