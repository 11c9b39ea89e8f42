/*
 * Exercises the rate controller base through its keep-all, single-pass and two-pass forms: the
 * byte target, the weighting of distortion keys, the records made from a block, and the
 * transcoding of blocks that a cropped output cuts. The transcoding tests encode random
 * coefficients into a packet table, which a test source serves; the controller decodes and
 * re-encodes the cut blocks. In the full runs a feeder drives this into a counting sink, whose
 * packets are decoded with the output geometry and compared with the original coefficients. The
 * weighting is set before the feeder runs, as it tells which blocks are cut.
 */
#include "optimizer/rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "optimizer/block_feeder.h"
#include "optimizer/rate_controllers.h"
#include "optimizer/region_weighting.h"
#include "optimizer/subband_weights.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "tests/optimizer/rate_control_testutil.h"

namespace Halvern {
namespace {

using rctest::CountingSink;
using rctest::makeDesc;
using rctest::PacketTable;
using rctest::TestSource;

// Each case gives the target, whether it is relative, the base offset and the limit that
// byteTarget() must return. The lowest result is 1, while 0 as a target means no limit: with
// target 1000 and offset 5000 the difference is negative, and a limit of 1 byte remains.
TEST(RateController, TargetsAndBaseOffsets) {
  const HVOX3ImageDesc desc = makeDesc(32, 32, 1, 1, 16);
  struct Case {
    const char* name;
    uint64_t target;
    uint8_t relative;
    uint64_t offset;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"no target means no limit", 0, 0, 0, HV_RATE_NO_LIMIT},
      {"a target beyond the signed range is no limit", UINT64_MAX, 0, 0, HV_RATE_NO_LIMIT},
      {"relative target less the offset", 1000, 1, 200, 800},
      {"offset at the target leaves one byte", 1000, 1, 1000, 1},
      {"offset past the target leaves one byte", 1000, 1, 5000, 1},
      {"offset beyond the signed range", 1000, 1, UINT64_MAX, 1},
      {"absolute target ignores the offset", 1000, 0, 200, 1000},
      {"no limit less an offset", 0, 1, 100, HV_RATE_NO_LIMIT - 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSink sink(true);
    HVTwoPassRateController controller(&desc, &desc, &sink, c.target, -INFINITY);
    EXPECT_TRUE(controller.relativeTarget());
    controller.setRelativeTarget(c.relative);
    controller.setBaseOffset(c.offset);
    EXPECT_EQ(controller.byteTarget(), c.expected);
  }
}

TEST(RateController, RecordCountAndWeighting) {
  const HVOX3ImageDesc desc = makeDesc(64, 48, 2, 3, 16);
  CountingSink sink(true);
  HVKeepAllRateController controller(&desc, &desc, &sink);
  EXPECT_EQ(controller.recordCount(), uint64_t{desc.totalBlocks} * 3);
  EXPECT_EQ(controller.passCount(), 1);
  const HVOX3PacketSlot address{0, 1, 2, 5};
  // Without a weighting: the key's float, NaN patterns as 0; every block
  // covered, none cut.
  EXPECT_EQ(controller.weightedDistortion(rctest::keyOf(6.5f), address), 6.5);
  // 0x7FC0 is the upper half of a quiet NaN; a NaN let through would make later ordered
  // comparisons of distortions false.
  EXPECT_EQ(controller.weightedDistortion(0x7FC0, address), 0.0);
  EXPECT_TRUE(controller.regionCovers(address));
  EXPECT_FALSE(controller.regionPartly(address));

  auto weights = std::make_unique<HVSubbandWeights>(&desc);
  weights->setFactors(2.0f, 3.0f, 1.0f, 0.0f, nullptr);
  // The raw pointer stays usable after the move, but only until setWeighting replaces the owned
  // object below.
  HVSubbandWeights* borrowed = weights.get();
  controller.setWeighting(std::move(weights));
  EXPECT_EQ(controller.weighting(), borrowed);
  // 6.5f is 0x40D00000, so the key 0x40D0 loses no bits and weightFor can be given the same value
  // directly.
  EXPECT_DOUBLE_EQ(controller.weightedDistortion(rctest::keyOf(6.5f), address),
                   borrowed->weightFor(6.5f, address));
  controller.setWeighting(nullptr, false);  // the owned one is deleted
  EXPECT_EQ(controller.weighting(), nullptr);
}

TEST(RateController, ProcessBlockMakesOneRecordPerBand) {
  const HVOX3ImageDesc desc = makeDesc(64, 64, 1, 3, 32);
  CountingSink sink(true);
  HVKeepAllRateController controller(&desc, &desc, &sink);
  // One entry per band, where null means a band without packets; only band 1 gets its 32 slots
  // here.
  HVPacketTable table(3);
  table[1].reset(new HVOX3Packet[32]);
  // The packet borrows these bytes, and static storage outlives the controller's record that takes
  // the packet over.
  static uint8_t bytes[4] = {1, 2, 3, 4};
  table[1][7].data = bytes;
  table[1][7].length = 4;
  table[1][7].key = 0x3F80;
  table[1][7].flags = HV_OX3_PACKET_LOADED | HV_OX3_PACKET_KEY_PRESENT;
  ASSERT_EQ(controller.processBlock(HVOX3PacketSlot{0, 0, 0, 0}, table, false),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(table[1], nullptr);  // the record took the band's packets
  ASSERT_EQ(sink.events.size(), 1u);
  // Band 1, pass 7 is slot 1 * 32 + 7 = 39.
  EXPECT_EQ(sink.events[0].slot, 32u + 7u);
  // The bands without packets still take up their slots: 3 * 32 = 96, of which 95 are empty.
  EXPECT_EQ(sink.slots(), 96u);
  HVPacketTable wrong(2);
  EXPECT_EQ(controller.processBlock(HVOX3PacketSlot{0, 0, 0, 0}, wrong, false),
            HV_STATUS_OX3_BAD_ARGUMENT);
  // Output slots of another length than the input's cannot hold its records.
  HVOX3ImageDesc shortSlots = desc;
  shortSlots.packetsPerBlockBand = 16;
  HVKeepAllRateController mismatched(&desc, &shortSlots, &sink);
  HVPacketTable three(3);
  EXPECT_EQ(mismatched.processBlock(HVOX3PacketSlot{0, 0, 0, 0}, three, false),
            HV_STATUS_OX3_BAD_ARGUMENT);
}

// ---- transcoding ---------------------------------------------------------------

// An image whose blocks are really coded: random coefficients per block,
// encoded with the code-block encoder.
struct CodedImage {
  // Fills the table and the coefficient map together, so a test can compare decoded output with
  // the exact values that went in. Blocks are pushed in index order, which makes the position in
  // table.blocks[s] the block number.
  CodedImage(uint32_t side, uint16_t bands, uint16_t block, uint32_t seed)
      : desc(makeDesc(side, side, 1, bands, block)) {
    std::mt19937 rng(seed);
    table.blocks.resize(desc.subbandCount);
    for (uint8_t s = 0; s < desc.subbandCount; ++s) {
      for (uint32_t i = 0; i < desc.blockCount(s); ++i) {
        uint16_t w = 0;
        uint16_t h = 0;
        desc.blockSize(s, i, w, h);
        std::vector<std::vector<int32_t>> planes(bands);
        std::vector<const int32_t*> in(bands);
        std::vector<HVOX3Packet> packets(size_t{bands} * 32);
        std::vector<HVOX3Packet*> bandPackets(bands);
        for (uint16_t b = 0; b < bands; ++b) {
          planes[b].resize(size_t{w} * h);
          for (auto& v : planes[b]) {
            // About a third of the values are drawn from -1000 to 1000 and the rest are 0, so
            // magnitudes need at most ten bit planes.
            v = (rng() % 3 == 0) ? static_cast<int32_t>(rng() % 2001) - 1000 : 0;
          }
          in[b] = planes[b].data();
          bandPackets[b] = packets.data() + size_t{b} * 32;
        }
        HVOX3BlockGeometry geometry(desc, s, i);
        HVOX3CodeBlockEncoder encoder(geometry, in.data(), bandPackets.data());
        HVDistortionTables tables(7);
        tables.weight = subbandEnergyFactor(s);
        EXPECT_EQ(encoder.encode(tables, false, false), HV_STATUS_SUCCESS);
        std::vector<rctest::TestPacket> slots(packets.size());
        for (size_t k = 0; k < packets.size(); ++k) {
          const HVOX3Packet& p = packets[k];
          if (!(p.isLoaded() || p.hasKey())) continue;
          slots[k].present = true;
          slots[k].raw = p.isRaw();
          slots[k].key = p.key;
          // The bytes are copied because packets is destroyed at the end of this loop pass.
          if (p.length > 0) slots[k].bytes.assign(p.data, p.data + p.length);
        }
        table.blocks[s].push_back(std::move(slots));
        coefficients[{s, i}] = planes;
      }
    }
  }
  HVOX3ImageDesc desc;
  PacketTable table;
  std::map<std::pair<uint8_t, uint32_t>, std::vector<std::vector<int32_t>>> coefficients;
};

// A cropped output and the region weighting the optimizer would make for it.
struct Crop {
  // weights is given the address of roi, which is declared first and therefore destroyed after
  // weights.
  Crop(const HVOX3ImageDesc& input, const HVRect& region)
      : output(input), roi(&input), weights(&input) {
    output.validRegion = region;
    EXPECT_EQ(roi.setRegion(region, 0), HV_STATUS_SUCCESS);
    weights.setFactors(2.0f, 1.0f, 1.0f, 0.0f, nullptr);
    weights.setRegion(&roi, true);
    weights.setROIWeight(1.0f, true);
  }
  HVOX3ImageDesc output;
  HVRoiWeighting roi;
  HVSubbandWeights weights;
};

// Decodes what a sink received, block by block, with the output geometry;
// returns the number of blocks compared. Inside each block's coded extent
// the coefficients must be the original ones.
size_t expectOriginalInsideTheCrop(const CodedImage& image, const HVOX3ImageDesc& output,
                                   const CountingSink& sink) {
  const auto blocks = rctest::streamBlocks(output);
  const uint16_t bands = output.bandCount;
  std::vector<std::vector<HVOX3Packet>> packets(blocks.size());
  for (auto& p : packets) p = std::vector<HVOX3Packet>(size_t{bands} * 32);
  for (const auto& e : sink.events) {
    // Slot numbers count through the blocks in the order of streamBlocks. With two bands a block
    // has 64 slots: slot 103 is block 1, remainder 39, which is band 1, pass 7.
    HVOX3Packet& p = packets[e.slot / (32u * bands)][e.slot % (32u * bands)];
    p.data = const_cast<uint8_t*>(e.bytes.data());
    p.length = static_cast<uint32_t>(e.bytes.size());
    p.key = e.key;
    p.flags = HV_OX3_PACKET_LOADED | HV_OX3_PACKET_KEY_PRESENT | (e.raw ? HV_OX3_PACKET_RAW : 0);
  }
  size_t compared = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const HVOX3PacketSlot& a = blocks[k];
    HVOX3BlockGeometry geometry(output, a.subband, a.block);
    HVOX3CodeBlockDecoder decoder(geometry);
    const HVOX3BlockExtent extent = decoder.extent();
    std::vector<std::vector<int32_t>> planes(
        bands, std::vector<int32_t>(size_t{geometry.blockWidth} * geometry.blockHeight));
    std::vector<int32_t*> out;
    for (auto& p : planes) out.push_back(p.data());
    // Blocks with no written packets are decoded too, so one that was dropped although it has
    // nonzero coefficients inside the extent fails below.
    EXPECT_EQ(decoder.decode(packets[k].data(), out.data()), HV_STATUS_SUCCESS);
    const auto& original = image.coefficients.at({a.subband, a.block});
    for (uint16_t b = 0; b < bands; ++b) {
      for (uint32_t y = 0; y < geometry.blockHeight; ++y) {
        for (uint32_t x = 0; x < geometry.blockWidth; ++x) {
          const size_t at = size_t{y} * geometry.blockWidth + x;
          // Extent bounds are inclusive, so x1 and y1 belong to it. With an empty extent the whole
          // block is expected to be zero.
          const bool inside = !extent.isEmpty() && x >= extent.x0 && x <= extent.x1 &&
                              y >= extent.y0 && y <= extent.y1;
          EXPECT_EQ(planes[b][at], inside ? original[b][at] : 0)
              << "code " << int(a.subband) << " block " << a.block << " band " << b << " at "
              << x << "," << y;
        }
      }
    }
    for (auto& p : packets[k]) p.data = nullptr;
    ++compared;
  }
  return compared;
}

TEST(Transcoding, CutBlocksKeepTheirCoefficientsInsideTheOutputRegion) {
  // Bounds are inclusive: a region that cuts on four sides, one that keeps columns 0 to 20 at full
  // height, and one of a single pixel.
  for (const HVRect& region : {HVRect(10, 6, 41, 50), HVRect(0, 0, 20, 63), HVRect(33, 17, 33, 17)}) {
    SCOPED_TRACE(testing::Message() << region.x0 << "," << region.y0 << "," << region.x1 << ","
                                    << region.y1);
    CodedImage image(64, 2, 16, 9);
    Crop crop(image.desc, region);
    CountingSink keepAllSink(true);
    TestSource source(&image.desc, &image.table);
    HVKeepAllRateController keepAll(&image.desc, &crop.output, &keepAllSink);
    // The false leaves ownership with crop, which is declared before the controller and so
    // outlives it.
    keepAll.setWeighting(&crop.weights, false);
    ASSERT_EQ(keepAll.createFeeder(1, 2, &source, nullptr)->run(), HV_STATUS_SUCCESS);
    // Guards against a region that cuts no block, with which the comparison below would not test
    // transcoding.
    EXPECT_GT(keepAll.blocksTranscoded(), 0u);
    EXPECT_EQ(expectOriginalInsideTheCrop(image, crop.output, keepAllSink),
              image.desc.totalBlocks);

    // Without a limit the other controllers write the very same stream; the
    // single-pass controller transcodes the cut blocks again to write them.
    for (bool twoPass : {false, true}) {
      CountingSink sink(true);
      TestSource again(&image.desc, &image.table);
      std::unique_ptr<HVRateController> controller;
      if (twoPass) {
        controller = std::make_unique<HVTwoPassRateController>(&image.desc, &crop.output, &sink, 0,
                                                               -INFINITY);
      } else {
        // The source goes to the controller as well as to the feeder. It replaces its buffer at
        // each fetch, so pointers from an earlier fetch must not be used after the next one.
        controller = std::make_unique<HVSinglePassRateController>(
            &image.desc, &crop.output, &sink, &again, 0, -INFINITY, -1.0f);
      }
      controller->setWeighting(&crop.weights, false);
      ASSERT_EQ(controller->createFeeder(1, 2, &again, nullptr)->run(), HV_STATUS_SUCCESS);
      ASSERT_EQ(sink.events.size(), keepAllSink.events.size());
      for (size_t i = 0; i < sink.events.size(); ++i) {
        EXPECT_EQ(sink.events[i].slot, keepAllSink.events[i].slot);
        EXPECT_EQ(sink.events[i].bytes, keepAllSink.events[i].bytes);
      }
      // Events cover only written packets; the total also counts headers, keys and the run codes
      // of empty slots.
      EXPECT_EQ(sink.totalBytes(), keepAllSink.totalBytes());
    }
  }
}

TEST(Transcoding, DropsPassesBeyondTheInputAndEmptyBands) {
  CodedImage image(64, 2, 16, 4);
  // Block 0 of code 1 is cut by a region that holds only its first column.
  Crop crop(image.desc, HVRect(0, 0, 1, 63));
  CountingSink sink(true);
  HVKeepAllRateController controller(&image.desc, &crop.output, &sink);
  controller.setWeighting(&crop.weights, false);
  TestSource source(&image.desc, &image.table);
  std::vector<HVOX3Packet> work;
  const HVOX3PacketSlot address{0, 0, 1, 0};

  // The input holds band 0 only down to plane 26 (magnitudes below 1024
  // start at plane 22).
  const auto& original = image.coefficients.at({1, 0});
  auto& block = image.table.blocks[1][0];
  for (uint32_t p = 27; p < 32; ++p) block[p] = rctest::TestPacket{};
  bool band1Inside = false;
  for (uint32_t y = 0; y < 16; ++y) {
    // The expectation for band 1 comes from the original values: a nonzero in columns 0 or 1 of
    // the 16 rows means the band must survive, otherwise its entry becomes null.
    band1Inside = band1Inside || original[1][y * 16] != 0 || original[1][y * 16 + 1] != 0;
  }
  HVPacketTable table;
  ASSERT_EQ(fetchBlockPackets(&source, address, 2, 32, work, table), HV_STATUS_SUCCESS);
  ASSERT_TRUE(controller.regionPartly(address));
  ASSERT_EQ(controller.transcodeBlock(address, table), HV_STATUS_SUCCESS);
  ASSERT_NE(table[0], nullptr);
  for (uint32_t p = 27; p < 32; ++p) EXPECT_FALSE(table[0][p].isLoaded() || table[0][p].hasKey());
  // Without this check the loop above would also pass for a band that has no packets left.
  bool coded = false;
  for (uint32_t p = 0; p < 27; ++p) coded = coded || table[0][p].isLoaded();
  EXPECT_TRUE(coded);
  EXPECT_EQ(table[1] != nullptr, band1Inside);

  // A block whose output part is all zero loses every band.
  HVPacketTable zeros(2);
  // Both entries are null from the start, and this counts as success, not as a bad argument.
  EXPECT_EQ(controller.transcodeBlock(address, zeros), HV_STATUS_SUCCESS);
  EXPECT_EQ(zeros[0], nullptr);
  EXPECT_EQ(zeros[1], nullptr);
  HVPacketTable wrong(3);
  EXPECT_EQ(controller.transcodeBlock(address, wrong), HV_STATUS_OX3_BAD_ARGUMENT);
}

}  // namespace
}  // namespace Halvern
