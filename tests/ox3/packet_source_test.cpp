/*
 * Checks two packet sources against images made in memory: one that reads stored packets back, and
 * one that decodes input blocks and encodes them again in another block size. Random subband
 * planes are encoded, written as a stream and indexed; the tests then fetch blocks and compare
 * them with the slot table or decode them back to the planes. A level source sits on top of a
 * reader source and needs buildLevels to succeed before a fetch. The random generators have fixed
 * seeds and are shared within a test, so adding a draw changes the images made after it.
 */
#include "ox3/packet_source.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ox3/level_transcoder.h"
#include "tests/ox3/packet_source_testutil.h"

namespace Halvern {
namespace {

// Two empty slots count as equal without a look at their other fields. A slot filled on one side
// only is a mismatch, so the slot positions matter as well as the packets.
bool samePackets(const std::vector<HVTestPacket>& a, const std::vector<HVTestPacket>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].present != b[i].present) return false;
    if (!a[i].present) continue;
    if (a[i].raw != b[i].raw || a[i].key != b[i].key || a[i].bytes != b[i].bytes) return false;
  }
  return true;
}

// Whether any input block under the output blocks first..last of a subband
// has packets: the answer a level source must give.
bool inputHasPacketsUnder(const HVTestStoredImage& img, const HVOX3ImageDesc& out, uint8_t s,
                          uint32_t first, uint32_t last) {
  // The <= tests take x1 and y1 as the last column and row inside a rectangle. With 64-sample
  // input blocks, an output block starting at column 64 does not overlap input block 0, whose x1
  // is 63.
  const HVOX3ImageDesc& in = *img.desc;
  for (uint32_t block = first; block <= last; ++block) {
    const HVRect r = out.blockRect(s, block);
    for (uint32_t b = 0; b < in.blockCount(s); ++b) {
      const HVRect ir = in.blockRect(s, b);
      const bool overlaps = ir.x0 <= r.x1 && r.x0 <= ir.x1 && ir.y0 <= r.y1 && r.y0 <= ir.y1;
      if (overlaps && img.table.blockHasPackets(s, b)) return true;
    }
  }
  return false;
}

// Random images of the shapes that matter: subbands of partial input block
// rows and at least 129 rows (level-1 codes here are 150 x 130), three bands,
// and subbands smaller than one input block.
const HVTestImageShape kShapes[] = {
    {300, 260, 1, 1, 64, 0.25, 0.15},
    {200, 140, 2, 3, 64, 0.25, 0.15},
    {40, 30, 1, 1, 64, 0.0, 0.0},
};

// With input blocks of 64, the sizes 32 and 16 divide evenly, so an output block lies inside one
// input block. Size 48 does not: its second row covers rows 48-95 and needs input rows 0-63 and
// 64-127 together.
const uint16_t kOutputBlocks[] = {32, 48, 16};

// ---- reader source ----------------------------------------------------------------

TEST(ReaderPacketSource, ServesWhatWasWritten) {
  std::mt19937 rng(11);
  for (const HVTestImageShape& shape : kShapes) {
    // The expected answers come from the slot table and do not depend on the memory model. The
    // generator runs on between passes, so the models are tried on different images.
    for (uint32_t model :
         {HV_OX3_PACKET_MEMORY_OLD, HV_OX3_PACKET_MEMORY_FULL, HV_OX3_PACKET_MEMORY_PARTIAL}) {
      SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " model " << model);
      HVTestStoredImage img;
      ASSERT_EQ(makeStoredImage(shape, model, rng, img), HV_STATUS_SUCCESS);
      // newSource has already called begin, and it returns null if that failed, so the source is
      // ready for fetches here.
      auto source = img.newSource();
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(source->desc(), img.desc.get());
      EXPECT_EQ(source->store(), img.store.get());
      EXPECT_FALSE(source->packetsChanged());
      // One buffer serves the whole loop. The packets of a block are compared before the next
      // fetch replaces them.
      std::vector<HVOX3Packet> packets(source->slotsPerBlock());
      for (const auto& [s, b] : blocksInStreamOrder(*img.desc)) {
        ASSERT_EQ(source->getPackets(s, b, packets.data()), HV_STATUS_SUCCESS);
        ASSERT_TRUE(samePackets(tableEntriesOf(packets.data(), source->slotsPerBlock()),
                                img.table.blocks[s][b]))
            << "subband " << int(s) << " block " << b;
        EXPECT_EQ(source->hasPacketsInRange(s, b, b), img.table.blockHasPackets(s, b));
      }
      // Ranges over whole subbands and random pieces of them.
      for (uint32_t s = 0; s < img.desc->subbandCount; ++s) {
        const uint32_t n = img.desc->blockCount(s);
        for (int k = 0; k < 20; ++k) {
          uint32_t first = rng() % n;
          uint32_t last = rng() % n;
          // The first round asks for the whole subband; the later ones take two random blocks,
          // which the swap puts in ascending order. Both ends are inclusive, so first == last asks
          // about one block.
          if (k == 0) first = 0, last = n - 1;
          if (first > last) std::swap(first, last);
          bool any = false;
          for (uint32_t b = first; b <= last; ++b) any |= img.table.blockHasPackets(s, b);
          EXPECT_EQ(source->hasPacketsInRange(static_cast<uint8_t>(s), first, last), any);
        }
      }
      EXPECT_EQ(source->end(), HV_STATUS_SUCCESS);
    }
  }
}

TEST(ReaderPacketSource, RefusesBlocksOutsideTheImage) {
  std::mt19937 rng(3);
  HVTestStoredImage img;
  ASSERT_EQ(makeStoredImage(kShapes[0], HV_OX3_PACKET_MEMORY_FULL, rng, img), HV_STATUS_SUCCESS);
  auto source = img.newSource();
  ASSERT_NE(source, nullptr);
  std::vector<HVOX3Packet> packets(source->slotsPerBlock());
  // A packet left over from an earlier fetch is released even when the call fails.
  packets[3].adoptData(HVOX3Packet::allocateData(8), 8);
  // Subbands count from zero, so subbandCount itself is the first index that must be refused.
  // blockCount(0) plays the same part for the blocks below.
  const uint8_t subbands = img.desc->subbandCount;
  EXPECT_EQ(source->getPackets(subbands, 0, packets.data()), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_FALSE(packets[3].isLoaded());
  EXPECT_EQ(source->getPackets(0, img.desc->blockCount(0), packets.data()),
            HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(source->getPackets(0, 0, nullptr), HV_STATUS_OX3_BAD_ARGUMENT);
  // first > last asks nothing; a range past the subband's end is cut there.
  EXPECT_FALSE(source->hasPacketsInRange(1, 5, 4));
  // The range starts one past the last block, so cutting it at the subband's end leaves nothing to
  // ask about and the answer is false.
  EXPECT_FALSE(source->hasPacketsInRange(1, img.desc->blockCount(1), 0xFFFFFFFFu));
  EXPECT_FALSE(source->hasPacketsInRange(subbands, 0, 0xFFFFFFFFu));

  // Without a reader, begin and getPackets must report an invalid state, while hasPacketsInRange
  // must still answer, and answer true for this block.
  HVOX3ReaderPacketSource noReader(img.store.get(), nullptr);
  EXPECT_EQ(noReader.getPackets(0, 0, packets.data()), HV_STATUS_OX3_STATUS_INVALID);
  EXPECT_TRUE(noReader.hasPacketsInRange(0, 0, 0));
  EXPECT_EQ(noReader.begin(), HV_STATUS_OX3_STATUS_INVALID);
}

// ---- level source -----------------------------------------------------------------

TEST(LevelPacketSource, WindowRows) {
  struct Case {
    // The expected window height is the largest number of input block rows that one output block
    // row touches, times bI, cut to the subband height. For bI 8 and bO 3, output rows 6-8 cross
    // the boundary at 8, so two input rows are needed: 16. For 64, 48 and height 70 the two rows
    // would be 128, cut to 70.
    uint32_t bI, bO, height, rows;
  };
  const Case kCases[] = {
      {64, 32, 130, 64},   // dividing sizes: one input block row
      {64, 16, 64, 64},    //
      {64, 48, 130, 128},  // output rows 48-95 and 96-143 reach two input rows
      {64, 48, 60, 60},    // a subband smaller than one input block
      {64, 48, 70, 70},    // rows 48-69 reach into the partial second row
      {64, 64, 200, 64},   //
      {8, 3, 1000, 16},    //
      {64, 32, 0, 0},      //
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(HVOX3LevelPacketSource::windowRowsFor(c.bI, c.bO, c.height), c.rows)
        << c.bI << " " << c.bO << " " << c.height;
  }
}

// Compares decoded samples, not packet bytes, because the packets of a new block size have no
// counterpart in the input table. It also counts decoded input blocks, to show that the window
// keeps rows that a later output row still needs.
TEST(LevelPacketSource, ReblockingIsLossless) {
  std::mt19937 rng(5);
  for (const HVTestImageShape& shape : kShapes) {
    HVTestStoredImage img;
    ASSERT_EQ(makeStoredImage(shape, HV_OX3_PACKET_MEMORY_FULL, rng, img), HV_STATUS_SUCCESS);
    const HVOX3ImageDesc& in = *img.desc;
    for (uint16_t bO : kOutputBlocks) {
      SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " to " << bO);
      auto source = img.newSource();
      ASSERT_NE(source, nullptr);
      auto out = reblockedDesc(in, bO);
      ASSERT_NE(out, nullptr);
      HVOX3LevelPacketSource level(source.get(), out.get());
      // Has to run before the first getPackets; without it the fetches below would return an
      // invalid status.
      ASSERT_EQ(level.buildLevels(), HV_STATUS_SUCCESS);
      // desc gives the input image's description, not the output one, so block numbers for
      // getPackets must come from out.
      EXPECT_EQ(level.desc(), &in);
      std::vector<HVOX3Packet> packets(level.slotsPerBlock());
      for (const auto& [s, b] : blocksInStreamOrder(*out)) {
        ASSERT_EQ(level.getPackets(s, b, packets.data()), HV_STATUS_SUCCESS);
        std::string why;
        ASSERT_TRUE(blockMatchesPlanes(*out, s, b, packets.data(), img.planes, why)) << why;
        // The check goes one way only. An output block can lie over an input block that has
        // packets and still cover nothing but zeros, in which case hasPacketsInRange says true
        // although no packet is loaded.
        bool loaded = false;
        for (const HVOX3Packet& p : packets) loaded |= p.isLoaded();
        if (loaded) {
          EXPECT_TRUE(level.hasPacketsInRange(s, b, b));
        }
      }
      // Walking down, every input block row with packets is decoded once.
      for (uint32_t s = 0; s < in.subbandCount; ++s) {
        uint64_t expected = 0;
        for (uint32_t row = 0; row < in.blocksDown(s); ++row) {
          bool any = false;
          for (uint32_t c = 0; c < in.blocksAcross(s); ++c) {
            any |= img.table.blockHasPackets(s, in.blockIndex(s, row, c));
          }
          // One block with packets makes the whole row count, since rows are decoded as a unit. A
          // 150-wide subband has 3 input blocks across, so packets in two of its three rows give
          // 6. A row without packets adds nothing because it must not be decoded.
          if (any) expected += in.blocksAcross(s);
        }
        // The count covers buildLevels and the walk together. With output blocks of 48, input row
        // 1 serves the output rows at 48 and at 96, so decoding it for both would exceed the
        // expected number.
        EXPECT_EQ(level.transcoder(static_cast<uint8_t>(s))->blocksDecoded(), expected)
            << "subband " << s;
      }
    }
  }
}

// The packets of every block of a walk.
using Walk = std::vector<std::vector<HVTestPacket>>;

// Copies the packets of each block before the shared buffer is filled again, so out[i] belongs to
// blocks[i]. On an error the status is returned at once and out holds only the blocks fetched
// before it.
HV_MUST_USE HVStatus walk(HVOX3PacketSource& source, const std::vector<std::pair<uint8_t, uint32_t>>& blocks,
              Walk& out) {
  out.clear();
  std::vector<HVOX3Packet> packets(source.slotsPerBlock());
  for (const auto& [s, b] : blocks) {
    HV_RETURN_IF_ERROR(source.getPackets(s, b, packets.data()));
    out.push_back(tableEntriesOf(packets.data(), source.slotsPerBlock()));
  }
  return HV_STATUS_SUCCESS;
}

// Packets must depend on the block alone, not on where the window stood before the fetch. Forward,
// repeated and backward walks reach the same blocks from different window positions and must agree
// byte for byte.
TEST(LevelPacketSource, EveryWalkAndRepeatedFetchGiveTheSamePackets) {
  std::mt19937 rng(9);
  for (int shapeIndex : {0, 1})
    for (uint16_t bO : kOutputBlocks) {
      SCOPED_TRACE(testing::Message() << "shape " << shapeIndex << " to " << bO);
      HVTestStoredImage img;
      ASSERT_EQ(makeStoredImage(kShapes[shapeIndex], HV_OX3_PACKET_MEMORY_PARTIAL, rng, img),
                HV_STATUS_SUCCESS);
      auto source = img.newSource();
      auto out = reblockedDesc(*img.desc, bO);
      HVOX3LevelPacketSource level(source.get(), out.get());
      ASSERT_EQ(level.buildLevels(), HV_STATUS_SUCCESS);
      const auto order = blocksInStreamOrder(*out);
      Walk first, second, reversed;
      ASSERT_EQ(walk(level, order, first), HV_STATUS_SUCCESS);
      // A second walk (as a two-pass controller makes) starts above every window.
      ASSERT_EQ(walk(level, order, second), HV_STATUS_SUCCESS);
      auto backwards = order;
      std::reverse(backwards.begin(), backwards.end());
      ASSERT_EQ(walk(level, backwards, reversed), HV_STATUS_SUCCESS);
      // Puts the results back in stream order: the block at order[0] was fetched last, so its
      // packets move from the end to index 0 and can be compared by the same i.
      std::reverse(reversed.begin(), reversed.end());
      for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_TRUE(samePackets(first[i], second[i])) << "block " << i;
        ASSERT_TRUE(samePackets(first[i], reversed[i])) << "block " << i;
      }
      // The same block twice in a row.
      std::vector<HVOX3Packet> packets(level.slotsPerBlock());
      // Taking every seventh block makes the fetches jump through the image, and the second fetch
      // of a pair asks again for the block just delivered.
      for (size_t i = 0; i < order.size(); i += 7) {
        for (int k = 0; k < 2; ++k) {
          ASSERT_EQ(level.getPackets(order[i].first, order[i].second, packets.data()),
                    HV_STATUS_SUCCESS);
          ASSERT_TRUE(samePackets(tableEntriesOf(packets.data(), level.slotsPerBlock()), first[i]));
        }
      }

      // What the second walk hands out, written and read back as the output
      // image's stream, is the original image.
      HVTestSlotTable table;
      table.blocks.resize(out->subbandCount);
      for (uint32_t s = 0; s < out->subbandCount; ++s) table.blocks[s].resize(out->blockCount(s));
      for (size_t i = 0; i < order.size(); ++i) {
        // The walk's result is in stream order, while the table is indexed by subband and block,
        // so the pair in order[i] says where the packets go.
        table.blocks[order[i].first][order[i].second] = second[i];
        for (const HVTestPacket& p : second[i]) table.packetCount += p.present;
      }
      auto stream = newTestMemoryStream();
      ASSERT_EQ(writeSlotTable(*out, table, 1, 2, stream.get(), nullptr, rng), HV_STATUS_SUCCESS);
      // newSource builds its reader from desc, info and bytes and its source from store, so all
      // four have to be set before it is called.
      HVTestStoredImage written;
      written.desc = std::make_unique<HVOX3ImageDesc>(*out);
      written.bytes = streamBytes(*stream);
      written.info = packetInfoFor(written.bytes, 0, static_cast<int64_t>(written.bytes.size()));
      ASSERT_EQ(
          indexStream(written.desc.get(), written.bytes, HV_OX3_PACKET_MEMORY_FULL, written.store),
          HV_STATUS_SUCCESS);
      auto back = written.newSource();
      ASSERT_NE(back, nullptr);
      // The samples are compared with the planes of the first image, so this covers decoding,
      // encoding in the new block size, writing and indexing in one go.
      for (const auto& [s, b] : order) {
        ASSERT_EQ(back->getPackets(s, b, packets.data()), HV_STATUS_SUCCESS);
        std::string why;
        ASSERT_TRUE(blockMatchesPlanes(*out, s, b, packets.data(), img.planes, why)) << why;
      }
    }
}

TEST(LevelPacketSource, HasPacketsForRangesOverSeveralRows) {
  // Only input block 0 of subband 1 (150 x 130) has packets.
  const HVTestImageShape shape{300, 260, 1, 1, 64, 1.0, 0.0};
  auto desc = descOfShape(shape);
  std::mt19937 rng(2);
  // A zeroBlocks of 1.0 skips every block, as the draws lie below 1.0, and leaves the planes all
  // zero. The next line then sets one sample.
  HVTestSubbandPlanes planes = makeRandomSubbands(*desc, 1.0, 0.0, rng);
  // Subband 1, band 0, row 10, column 20 of a plane 150 samples wide. Both coordinates are below
  // 64, which puts the sample in input block 0.
  planes[1][0][10 * 150 + 20] = 77;
  HVTestStoredImage img;
  ASSERT_EQ(makeStoredImageFrom(shape, planes, HV_OX3_PACKET_MEMORY_FULL, rng, img),
            HV_STATUS_SUCCESS);
  auto source = img.newSource();
  auto out = reblockedDesc(*img.desc, 16);  // subband 1: 10 blocks across, 9 down
  HVOX3LevelPacketSource level(source.get(), out.get());
  ASSERT_EQ(level.buildLevels(), HV_STATUS_SUCCESS);
  struct Case {
    // Blocks are numbered along the rows, 10 to a row, and both ends are included. Block 11 is row
    // 1, column 1. Columns 0-3 and rows 0-3 of the output lie over input block 0, because 4 x 16 =
    // 64.
    uint32_t first, last;
    bool has;
  };
  const Case kCases[] = {
      {5, 11, true},    // row 0 from column 5 to row 1 column 1: row 1 reaches input block 0
      {6, 13, true},    // the same, ending at column 3
      {4, 9, false},    // columns 4 to 9 of row 0 lie over input block 1
      {14, 19, false},  // row 1 beyond column 3
      {39, 40, false},  // rows 3 and 4: row 4 starts input row 1
      {9, 10, true},    // the last column of row 0 to the first of row 1
      {19, 60, true},   // several whole rows, among them rows 2 and 3
      {40, 89, false},  // input rows 1 and 2 only
      {11, 5, false},   // first > last
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(level.hasPacketsInRange(1, c.first, c.last), c.has) << c.first << "-" << c.last;
  }
  // Random ranges on a sparse random image, against the brute-force answer.
  HVTestStoredImage sparse;
  // A block gets samples only if neither its row nor the block itself is skipped: 0.7 x 0.3, or
  // about one block in five. That leaves ranges with and without packets.
  ASSERT_EQ(
      makeStoredImage({300, 260, 2, 1, 64, 0.7, 0.3}, HV_OX3_PACKET_MEMORY_PARTIAL, rng, sparse),
      HV_STATUS_SUCCESS);
  for (uint16_t bO : {uint16_t{16}, uint16_t{48}}) {
    auto src = sparse.newSource();
    auto o = reblockedDesc(*sparse.desc, bO);
    HVOX3LevelPacketSource lv(src.get(), o.get());
    ASSERT_EQ(lv.buildLevels(), HV_STATUS_SUCCESS);
    for (uint32_t s = 0; s < o->subbandCount; ++s) {
      const uint32_t n = o->blockCount(s);
      for (int k = 0; k < 40; ++k) {
        uint32_t first = rng() % n;
        // Up to three rows' worth of blocks, cut at the last block of the subband. With 10 blocks
        // across, the offset is 0 to 29, so a range starting in mid-row can touch four rows.
        uint32_t last =
            std::min(n - 1, first + static_cast<uint32_t>(rng() % (3 * o->blocksAcross(s))));
        EXPECT_EQ(lv.hasPacketsInRange(static_cast<uint8_t>(s), first, last),
                  inputHasPacketsUnder(sparse, *o, static_cast<uint8_t>(s), first, last))
            << "subband " << s << " " << first << "-" << last;
      }
    }
  }
}

// Forwards to an inner source and fails the fetch of one block.
class FailingSource : public HVOX3PacketSource {
 public:
  // The inner source is borrowed and must outlive this one. Store and description are passed on,
  // so a level source on top sees the same image.
  FailingSource(HVOX3PacketSource* inner, uint8_t subband, uint32_t block, HVStatus status)
      : HVOX3PacketSource(inner->store(), inner->desc()),
        inner_(inner),
        subband_(subband),
        block_(block),
        status_(status) {}
  // Stays truthful for the failing block too. A level source skips rows reported as empty, so a
  // false here could keep it from ever asking for the block that is meant to fail.
  bool hasPacketsInRange(uint8_t s, uint32_t first, uint32_t last) override {
    return inner_->hasPacketsInRange(s, first, last);
  }
  bool armed = true;

 protected:
  HV_MUST_USE HVStatus fetch(uint8_t s, uint32_t b, HVOX3Packet* packets) override {
    // Returns before the inner source is asked, so the packets are left untouched. Clearing armed
    // makes the same block load normally.
    if (armed && s == subband_ && b == block_) return status_;
    return inner_->getPackets(s, b, packets);
  }

 private:
  HVOX3PacketSource* inner_;
  uint8_t subband_;
  uint32_t block_;
  HVStatus status_;
};

TEST(LevelPacketSource, FailuresAreReturnedAndLeaveTheSourceUsable) {
  std::mt19937 rng(4);
  HVTestStoredImage img;
  // Zero rates of 0.0 skip no row and no block, so the input row with the failing block has
  // packets and is really fetched.
  ASSERT_EQ(makeStoredImage({300, 260, 1, 1, 64, 0.0, 0.0}, HV_OX3_PACKET_MEMORY_FULL, rng, img),
            HV_STATUS_SUCCESS);
  auto source = img.newSource();
  auto out = reblockedDesc(*img.desc, 32);
  std::vector<HVOX3Packet> packets(source->slotsPerBlock());

  // Input block (row 1, column 0) of subband 1 fails to load.
  FailingSource failing(source.get(), 1, img.desc->blockIndex(1, 1, 0), HV_STATUS_OX3_READ_ERROR);
  HVOX3LevelPacketSource level(&failing, out.get());
  EXPECT_EQ(level.getPackets(1, 0, packets.data()), HV_STATUS_OX3_STATUS_INVALID);
  // Succeeds although a block is set to fail, because that block is in the second input row and
  // building the levels needs only the first.
  ASSERT_EQ(level.buildLevels(), HV_STATUS_SUCCESS);
  const uint32_t belowFirstRow = out->blockIndex(1, 2, 0);  // rows 64-95
  EXPECT_EQ(level.getPackets(1, belowFirstRow, packets.data()), HV_STATUS_OX3_READ_ERROR);
  failing.armed = false;
  // Retries the block that failed, goes back up to the first input row, then down again, so a
  // half-loaded window would show up as wrong samples. The 0 is spelled uint32_t because the
  // elements of the braced list must have one type.
  for (uint32_t b : {belowFirstRow, uint32_t{0}, belowFirstRow + 1}) {
    ASSERT_EQ(level.getPackets(1, b, packets.data()), HV_STATUS_SUCCESS);
    std::string why;
    EXPECT_TRUE(blockMatchesPlanes(*out, 1, b, packets.data(), img.planes, why)) << why;
  }
  EXPECT_EQ(level.getPackets(out->subbandCount, 0, packets.data()), HV_STATUS_OX3_BAD_ARGUMENT);
  // The limit is the output block count: 150 x 130 in blocks of 32 gives 5 x 5 = 25 blocks,
  // against 9 in the input image.
  EXPECT_EQ(level.getPackets(1, out->blockCount(1), packets.data()), HV_STATUS_OX3_BAD_ARGUMENT);

  // A failing first row fails buildLevels, which leaves the source unusable.
  FailingSource firstRow(source.get(), 2, 0, HV_STATUS_OX3_READ_ERROR);
  HVOX3LevelPacketSource broken(&firstRow, out.get());
  EXPECT_EQ(broken.buildLevels(), HV_STATUS_OX3_READ_ERROR);
  // Subband 0 has no failing block of its own, yet it is refused as well: a failed buildLevels
  // disables all subbands, not just the one that failed.
  EXPECT_EQ(broken.getPackets(0, 0, packets.data()), HV_STATUS_OX3_STATUS_INVALID);

  // Output descriptions of another image are refused.
  struct Mismatch {
    const char* what;
    std::unique_ptr<HVOX3ImageDesc> desc;
  };
  // Each entry changes one value of the matching description (300 x 260, one level, one band), so
  // a refusal can be traced to that value.
  std::vector<Mismatch> mismatches;
  mismatches.push_back({"width", makePacketTestDesc(301, 260, 1, 1, 32, true, 1, 2)});
  mismatches.push_back({"levels", makePacketTestDesc(300, 260, 2, 1, 32, true, 1, 2)});
  mismatches.push_back({"bands", makePacketTestDesc(300, 260, 1, 3, 32, true, 1, 2)});
  for (const Mismatch& m : mismatches) {
    HVOX3LevelPacketSource other(source.get(), m.desc.get());
    EXPECT_EQ(other.buildLevels(), HV_STATUS_OX3_BAD_ARGUMENT) << m.what;
  }
  // The constructor takes a null inner source without complaint; buildLevels is where it is
  // reported.
  HVOX3LevelPacketSource noInner(nullptr, out.get());
  EXPECT_EQ(noInner.buildLevels(), HV_STATUS_OX3_BAD_ARGUMENT);
}

// Damages a good stream at each byte position in turn and runs it through indexing, level building
// and fetching. A stream may be refused at any stage, or get through with other samples; the calls
// only have to return.
TEST(LevelPacketSource, HostileStreamsGiveAStatus) {
  std::mt19937 rng(8);
  HVTestStoredImage img;
  ASSERT_EQ(makeStoredImage({48, 48, 1, 1, 16, 0.2, 0.1}, HV_OX3_PACKET_MEMORY_FULL, rng, img),
            HV_STATUS_SUCCESS);
  const auto outSmall = reblockedDesc(*img.desc, 8);
  const auto outOdd = reblockedDesc(*img.desc, 12);
  const std::vector<uint8_t>& good = img.bytes;
  std::vector<HVOX3Packet> packets(img.desc->bandCount * 32);
  uint64_t walked = 0;
  for (size_t pos = 0; pos < good.size(); ++pos) {
    // Cut at the byte, or the byte changed.
    for (int variant = 0; variant < 2; ++variant) {
      std::vector<uint8_t> bytes = good;
      if (variant == 0) bytes.resize(pos);
      // The value is 1 + (0 to 254), so it is never zero and the XOR is sure to change the byte.
      if (variant == 1) bytes[pos] ^= static_cast<uint8_t>(1 + rng() % 255);
      HVTestStoredImage bad;
      bad.desc = std::make_unique<HVOX3ImageDesc>(*img.desc);
      bad.bytes = bytes;
      bad.info = packetInfoFor(bytes, 0, static_cast<int64_t>(bytes.size()));
      // The model follows pos % 2 and the output size pos % 3, so within six positions each model
      // meets each size: 0 is full with 12, 1 partial with 8, 2 full with 8, 3 partial with 12.
      const uint32_t model = pos % 2 ? HV_OX3_PACKET_MEMORY_PARTIAL : HV_OX3_PACKET_MEMORY_FULL;
      if (indexStream(bad.desc.get(), bad.bytes, model, bad.store) != HV_STATUS_SUCCESS) continue;
      auto source = bad.newSource();
      if (source == nullptr) continue;
      HVOX3LevelPacketSource level(source.get(), (pos % 3 ? outSmall : outOdd).get());
      if (level.buildLevels() != HV_STATUS_SUCCESS) continue;
      for (const auto& [s, b] : blocksInStreamOrder(*level.outputDesc())) {
        (void)level.hasPacketsInRange(s, b, b);
        (void)level.getPackets(s, b, packets.data());
        ++walked;
      }
    }
  }
  // Guards against a run in which nearly all streams are refused early and the loop proves
  // nothing. A stream that gets through adds one for each output block, for example 9 for a 24 x
  // 24 subband in blocks of 8.
  EXPECT_GT(walked, good.size());
}

}  // namespace
}  // namespace Halvern
