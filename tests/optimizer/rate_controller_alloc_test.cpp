// The rate controller's transcoding memory: once it has met the largest
// block, decoding a block and re-encoding it allocate nothing but the bytes
// of the packets handed out. Counted through the global allocation
// functions of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "optimizer/rate_controller.h"
#include "optimizer/rate_controllers.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "tests/optimizer/rate_control_testutil.h"

#include "tests/support/counting_allocator.h"

namespace Halvern {
namespace {

// Every block of the image coded from random coefficients, with room for
// its decoded planes and re-encoded packets; made before anything is
// counted.
struct CodedBlocks {
  explicit CodedBlocks(const HVOX3ImageDesc& d) : desc(d) {
    std::mt19937 rng(61);
    const uint16_t bands = desc.bandCount;
    HVDistortionTables tables(7);
    for (uint8_t s = 0; s < desc.subbandCount; ++s) {
      tables.weight = subbandEnergyFactor(s);
      for (uint32_t i = 0; i < desc.blockCount(s); ++i) {
        Block b;
        b.address = HVOX3PacketSlot{i, 0, s, 0};
        uint16_t w = 0;
        uint16_t h = 0;
        desc.blockSize(s, i, w, h);
        b.planes.assign(bands, std::vector<int32_t>(size_t{w} * h));
        b.decoded = b.planes;
        std::vector<const int32_t*> in;
        for (uint16_t k = 0; k < bands; ++k) {
          for (auto& v : b.planes[k]) {
            v = rng() % 3 == 0 ? static_cast<int32_t>(rng() % 40001) - 20000 : 0;
          }
          in.push_back(b.planes[k].data());
          b.decodedPointers.push_back(b.decoded[k].data());
        }
        b.input = std::vector<HVOX3Packet>(size_t{bands} * 32);
        b.output = std::vector<HVOX3Packet>(size_t{bands} * 32);
        for (uint16_t k = 0; k < bands; ++k) {
          b.inputBands.push_back(b.input.data() + size_t{k} * 32);
          b.outputBands.push_back(b.output.data() + size_t{k} * 32);
        }
        HVOX3CodeBlockEncoder encoder(HVOX3BlockGeometry(desc, s, i), in.data(),
                                      b.inputBands.data());
        EXPECT_EQ(encoder.encode(tables, false, false), HV_STATUS_SUCCESS);
        blocks.push_back(std::move(b));
      }
    }
  }

  struct Block {
    HVOX3PacketSlot address;
    std::vector<std::vector<int32_t>> planes;
    std::vector<std::vector<int32_t>> decoded;
    std::vector<int32_t*> decodedPointers;
    std::vector<HVOX3Packet> input;
    std::vector<HVOX3Packet> output;
    std::vector<HVOX3Packet*> inputBands;
    std::vector<HVOX3Packet*> outputBands;
  };
  const HVOX3ImageDesc& desc;
  std::vector<Block> blocks;
};

// Allocations of decoding and re-encoding every block, less the packet
// bytes handed out.
uint64_t allocationsOfTranscodes(HVRateController& controller, CodedBlocks& coded) {
  uint64_t handedOut = 0;
  const uint64_t before = gAllocations.load();
  for (CodedBlocks::Block& b : coded.blocks) {
    EXPECT_EQ(controller.decodeBlock(b.address, b.inputBands.data(), coded.desc,
                                     b.decodedPointers.data(), nullptr),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(controller.reencodeBlock(b.address, coded.desc, b.decodedPointers.data(),
                                       b.outputBands.data(), false),
              HV_STATUS_SUCCESS);
    for (size_t k = 0; k < size_t{coded.desc.bandCount} * 32; ++k) {
      if (b.output[k].isLoaded() && b.output[k].length != 0) ++handedOut;
    }
  }
  const uint64_t count = gAllocations.load() - before;
  EXPECT_GE(count, handedOut);
  return count - handedOut;
}

TEST(RateControllerMemory, TranscodingAllocatesOnlyThePacketBytes) {
  // Blocks of 16 over two levels: edge blocks of several sizes.
  const HVOX3ImageDesc desc = rctest::makeDesc(100, 70, 2, 3, 16);
  CodedBlocks coded(desc);
  rctest::CountingSink sink(true);
  HVKeepAllRateController controller(&desc, &desc, &sink);
  allocationsOfTranscodes(controller, coded);  // grows to the largest block
  const uint64_t again = allocationsOfTranscodes(controller, coded);
  testing::Test::RecordProperty("blocks", static_cast<int>(coded.blocks.size()));
  testing::Test::RecordProperty("allocations", static_cast<int>(again));
  EXPECT_EQ(again, 0u);
  // Decoding is exact, and re-encoding the same coefficients with the same
  // geometry gives the same packets.
  for (const CodedBlocks::Block& b : coded.blocks) {
    EXPECT_EQ(b.decoded, b.planes);
    for (size_t k = 0; k < size_t{desc.bandCount} * 32; ++k) {
      const HVOX3Packet& x = b.input[k];
      const HVOX3Packet& y = b.output[k];
      ASSERT_EQ(x.isLoaded(), y.isLoaded());
      if (!x.isLoaded()) continue;
      ASSERT_EQ(x.length, y.length);
      EXPECT_EQ(x.key, y.key);
      EXPECT_EQ(x.isRaw(), y.isRaw());
      if (x.length != 0) {
        EXPECT_EQ(std::memcmp(x.data, y.data, x.length), 0);
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
