// The decoding stage's working memory: a read allocates as it begins and
// while blocks are first met, not per strip. Counted through the global
// allocation functions of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "image/pixel_buffer.h"
#include "ox3/decode_stage.h"
#include "tests/ox3/ox3_reader_testutil.h"
#include "tests/ox3/packet_source_testutil.h"

#include "tests/support/counting_allocator.h"
#include "tests/support/fixture_image_testutil.h"

namespace Halvern {
namespace {

// Allocations of one whole read of the image with the strip height.
uint64_t allocationsOfRead(test::OpenedStage& s, uint32_t stripHeight, uint32_t width,
                           uint32_t height, HVPixelBuffer& buffer) {
  EXPECT_EQ(s.stage->setStripHeight(stripHeight), HV_STATUS_SUCCESS);
  const HVScene scene(0, 0, width, height, 1.0);
  const uint64_t before = gAllocations.load();
  EXPECT_EQ(s.stage->readBegin(scene), HV_STATUS_SUCCESS);
  for (uint32_t i = 0; i < s.stage->getStripCount(); ++i) {
    const HVScene strip = s.stage->getStripScene(i);
    EXPECT_EQ(s.stage->readStrip(buffer, strip), HV_STATUS_SUCCESS);
  }
  EXPECT_EQ(s.stage->readEnd(), HV_STATUS_SUCCESS);
  return gAllocations.load() - before;
}

TEST(DecodeStageMemory, StripsAllocateNothingOfTheirOwn) {
  test::OpenedStage s;
  ASSERT_EQ(test::openEncodedStage(test::syntheticImage(128, 128, 3, 8, 4),
                                   test::encodeOptions(2, 32), s),
            HV_STATUS_SUCCESS);
  // Each strip goes to the same one-strip buffer; only the counts matter.
  std::unique_ptr<HVPixelBuffer> tall;
  ASSERT_EQ(HVPixelBuffer::create(*s.stage->getPixelProps(), 128, 128, tall), HV_STATUS_SUCCESS);
  allocationsOfRead(s, 128, 128, 128, *tall);  // the first read sets up what is kept
  std::unique_ptr<HVPixelBuffer> one;
  ASSERT_EQ(HVPixelBuffer::create(*s.stage->getPixelProps(), 128, 128, one), HV_STATUS_SUCCESS);
  const uint64_t oneStrip = allocationsOfRead(s, 128, 128, 128, *one);
  const uint64_t manyStrips = allocationsOfRead(s, 2, 128, 128, *one);
  testing::Test::RecordProperty("oneStrip", static_cast<int>(oneStrip));
  testing::Test::RecordProperty("manyStrips", static_cast<int>(manyStrips));
  // 64 strips instead of one: no more than a handful more allocations.
  EXPECT_LE(manyStrips, oneStrip + 8) << oneStrip << " vs " << manyStrips;
}

// Allocations of decoding every subband of the image once.
uint64_t allocationsOfSubbands(HVOX3BlockDecoder& decoder, const HVOX3ImageDesc& desc,
                               std::vector<std::vector<int32_t*>>& pointers) {
  const uint64_t before = gAllocations.load();
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    EXPECT_EQ(decoder.decodeSubband(pointers[code].data(), code), HV_STATUS_SUCCESS);
  }
  return gAllocations.load() - before;
}

TEST(DecodeStageMemory, BlocksAllocateNothingOnceTheLargestIsMet) {
  // Blocks of every size (edge blocks of several subbands) and three bands,
  // some without packets.
  HVTestImageShape shape;
  shape.width = 150;
  shape.height = 90;
  shape.levels = 2;
  shape.bands = 3;
  shape.blockSize = 16;
  std::mt19937 rng(41);
  HVTestStoredImage image;
  ASSERT_EQ(makeStoredImage(shape, HV_OX3_PACKET_MEMORY_FULL, rng, image), HV_STATUS_SUCCESS);
  std::unique_ptr<HVOX3ReaderPacketSource> source = image.newSource();
  ASSERT_NE(source, nullptr);
  const HVOX3ImageDesc& desc = *image.desc;
  std::vector<std::vector<std::vector<int32_t>>> planes(desc.subbandCount);
  std::vector<std::vector<int32_t*>> pointers(desc.subbandCount);
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    for (uint16_t b = 0; b < desc.bandCount; ++b) {
      planes[code].emplace_back(size_t{desc.subbandWidth(code)} * desc.subbandHeight(code));
    }
    for (auto& p : planes[code]) pointers[code].push_back(p.data());
  }
  HVOX3BlockDecoder decoder(&desc, source.get(), 16);
  allocationsOfSubbands(decoder, desc, pointers);  // grows to the largest block
  const uint64_t blocksBefore = decoder.blocksDecoded();
  const uint64_t again = allocationsOfSubbands(decoder, desc, pointers);
  const uint64_t blocks = decoder.blocksDecoded() - blocksBefore;
  testing::Test::RecordProperty("blocks", static_cast<int>(blocks));
  testing::Test::RecordProperty("allocations", static_cast<int>(again));
  EXPECT_GT(blocks, 40u);
  EXPECT_EQ(again, 0u) << blocks << " blocks";
  EXPECT_EQ(planes, image.planes);
}

}  // namespace
}  // namespace Halvern
