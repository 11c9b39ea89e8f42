// The level transcoder's working memory: once a walk has met the largest
// input and output blocks, decoding a window and re-encoding its blocks
// allocate nothing but the bytes of the packets handed out. Counted through
// the global allocation functions of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ox3/level_transcoder.h"
#include "ox3/packet_source.h"
#include "tests/ox3/packet_source_testutil.h"

#include "tests/support/counting_allocator.h"

namespace Halvern {
namespace {

// One level, input blocks of 64 re-blocked to 48: subband 1 is 150 x 130,
// with edge blocks of several sizes both ways.
const HVTestImageShape kShape{300, 260, 1, 3, 64, 0.2, 0.0};
constexpr uint8_t kSubband = 1;
constexpr uint32_t kWidth = 150;
constexpr uint32_t kHeight = 130;

struct WalkCount {
  uint64_t allocations = 0;  // less the packet bytes handed out
  uint64_t blocks = 0;
};

// Loads the whole subband anew and re-encodes every output block.
WalkCount walk(HVOX3LevelTranscoder& t, const HVOX3ImageDesc& out,
               std::vector<HVOX3Packet>& packets, const HVTestSubbandPlanes& planes) {
  WalkCount c;
  uint64_t handedOut = 0;
  const uint64_t before = gAllocations.load();
  EXPECT_EQ(t.reset(), HV_STATUS_SUCCESS);
  EXPECT_EQ(t.load(HVRect(0, 0, kWidth - 1, kHeight - 1)), HV_STATUS_SUCCESS);
  for (uint32_t index = 0; index < out.blockCount(kSubband); ++index) {
    EXPECT_EQ(t.reencodeBlocks(out.blockRect(kSubband, index), out, index, packets.data()),
              HV_STATUS_SUCCESS);
    for (const HVOX3Packet& p : packets) {
      if (p.isLoaded() && p.length != 0) ++handedOut;
    }
    ++c.blocks;
    // Checked outside the count.
    const uint64_t paused = gAllocations.load();
    std::string why;
    EXPECT_TRUE(blockMatchesPlanes(out, kSubband, index, packets.data(), planes, why)) << why;
    gAllocations -= gAllocations.load() - paused;
  }
  c.allocations = gAllocations.load() - before;
  EXPECT_GE(c.allocations, handedOut);
  c.allocations -= handedOut;
  return c;
}

TEST(LevelTranscoderMemory, AWalkAllocatesOnlyThePacketBytes) {
  std::mt19937 rng(51);
  HVTestStoredImage img;
  ASSERT_EQ(makeStoredImage(kShape, HV_OX3_PACKET_MEMORY_FULL, rng, img), HV_STATUS_SUCCESS);
  auto source = img.newSource();
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(img.desc->subbandWidth(kSubband), kWidth);
  ASSERT_EQ(img.desc->subbandHeight(kSubband), kHeight);
  auto out = reblockedDesc(*img.desc, 48);
  HVOX3LevelTranscoder t(kSubband, kWidth, kHeight, img.desc.get(), source.get(), nullptr, 0);
  ASSERT_EQ(t.initialize(), HV_STATUS_SUCCESS);
  std::vector<HVOX3Packet> packets(size_t{out->bandCount} * 32);
  walk(t, *out, packets, img.planes);  // grows to the largest blocks
  const WalkCount again = walk(t, *out, packets, img.planes);
  testing::Test::RecordProperty("blocks", static_cast<int>(again.blocks));
  testing::Test::RecordProperty("allocations", static_cast<int>(again.allocations));
  EXPECT_GE(again.blocks, 12u);
  EXPECT_EQ(again.allocations, 0u);
}

}  // namespace
}  // namespace Halvern
