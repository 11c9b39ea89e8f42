/*
 * Checks how packet blocks are numbered and visited, from the single index up to the single slot.
 * HVOX3PacketNumbering needs a successful buildGeometry() before indexOf and positionOf, which are
 * tested as inverses of each other. Cursors from newPacketCursor are given a validated description
 * through init, then reset, and are walked with advance until atEnd; what they visit is compared
 * with the description's own block counts. HVOX3PacketPosition goes through the finer slots inside
 * blocks, and there a jump is compared with the same number of single steps.
 */
#include "ox3/packet_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace Halvern {
namespace {

// One block position and the index it must have. With b = 8, two levels and 64 x 40, indexes 0 to
// 23 are two block rows of codes 5 to 8 (2 x 4 x 3 columns), 24 to 33 one row of codes 0 to 4 (5 x
// 2 columns), and at 34 code 5 goes on with row 2. Without levels, 40 wide with b = 16 gives 3
// columns, so row 2, column 1 is 2 x 3 + 1 = 7.
struct IndexCase {
  uint16_t b;
  uint8_t levels;
  uint32_t height, width;
  uint8_t subband;
  uint16_t row, column;
  uint32_t index;
};

// Worked positions of the interleaved order.
const IndexCase kIndexCases[] = {
    {8, 2, 64, 40, 5, 0, 0, 0},   {8, 2, 64, 40, 8, 1, 2, 23},  {8, 2, 64, 40, 0, 0, 0, 24},
    {8, 2, 64, 40, 1, 0, 0, 26},  {8, 2, 64, 40, 4, 0, 1, 33},  {8, 2, 64, 40, 5, 2, 0, 34},
    {8, 2, 64, 40, 4, 1, 1, 67},
    // A partial last row comes after all 138 blocks of full rows.
    {8, 3, 130, 40, 0, 2, 0, 138},
    // One level, one block per subband: code 0, then codes 1 to 4.
    {64, 1, 100, 100, 0, 0, 0, 0}, {64, 1, 100, 100, 1, 0, 0, 1}, {64, 1, 100, 100, 4, 0, 0, 4},
    // No levels: plain raster order.
    {16, 0, 40, 40, 0, 2, 1, 7},
};

TEST(PacketNumbering, WorkedIndexes) {
  for (const IndexCase& c : kIndexCases) {
    SCOPED_TRACE(testing::Message() << "b=" << c.b << " L=" << int(c.levels) << " " << c.width
                                    << "x" << c.height << " s=" << int(c.subband) << " r="
                                    << c.row << " c=" << c.column);
    HVOX3PacketNumbering n(c.b, c.levels, c.height, c.width);
    ASSERT_EQ(n.buildGeometry(), HV_STATUS_SUCCESS);
    EXPECT_EQ(n.indexOf(c.subband, c.row, c.column), c.index);
    uint8_t s = 0;
    uint16_t row = 0, column = 0;
    ASSERT_TRUE(n.positionOf(c.index, s, row, column));
    EXPECT_EQ(std::make_tuple(s, row, column), std::make_tuple(c.subband, c.row, c.column));
  }
}

// Checks that indexOf and positionOf are inverse bijections between the
// blocks of every subband and 0 .. total - 1, walking forwards and jumping.
void expectBijection(HVOX3PacketNumbering& n, uint16_t b, uint8_t levels) {
  // The blocks are counted from the subband sizes, independently of the index functions. fullRows
  // leaves out a partial last row, so a remainder adds one: a height of 17 with b = 8 gives 2 + 1
  // = 3 rows.
  uint64_t blocks = 0;
  for (uint32_t s = 0; s <= 4u * levels; ++s) {
    const uint32_t rows = n.fullRows(uint8_t(s)) + (n.subbandHeight(uint8_t(s)) % b ? 1 : 0);
    blocks += uint64_t{rows} * n.blocksAcross(uint8_t(s));
  }
  ASSERT_EQ(blocks, n.totalBlocks());
  // indexOf(positionOf(i)) = i makes positionOf one-to-one, and there are as
  // many indexes as blocks: both are bijections.
  for (uint32_t i = 0; i < n.totalBlocks(); ++i) {
    uint8_t s = 0;
    uint16_t row = 0, column = 0;
    ASSERT_TRUE(n.positionOf(i, s, row, column)) << i;
    // Must hold before s is used to ask for the subband's rows and columns below.
    ASSERT_LE(s, 4u * levels);
    const uint32_t rows = n.fullRows(s) + (n.subbandHeight(s) % b ? 1 : 0);
    // The round trip alone would also pass for a position outside the subband, if both functions
    // agreed on it; the range checks rule that out.
    ASSERT_LT(row, rows) << i;
    ASSERT_LT(column, n.blocksAcross(s)) << i;
    ASSERT_EQ(n.indexOf(s, row, column), i);
  }
  // Out of order: from the back, then past the end.
  for (uint32_t i = uint32_t(n.totalBlocks()); i-- > 0;) {
    uint8_t s = 0;
    uint16_t row = 0, column = 0;
    ASSERT_TRUE(n.positionOf(i, s, row, column));
    ASSERT_EQ(n.indexOf(s, row, column), i);
  }
  uint8_t s = 0;
  uint16_t row = 0, column = 0;
  EXPECT_FALSE(n.positionOf(uint32_t(n.totalBlocks()), s, row, column));
}

TEST(PacketNumbering, BijectionOverGridOfSizes) {
  const uint16_t kBlocks[] = {1, 2, 3, 4, 8, 32};
  const uint32_t kSides[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 100, 130};
  int numbered = 0;
  for (uint16_t b : kBlocks) {
    for (uint8_t levels = 0; levels <= 5; ++levels) {
      for (uint32_t h : kSides) {
        for (uint32_t w : kSides) {
          SCOPED_TRACE(testing::Message() << "b=" << b << " L=" << int(levels) << " " << w << "x"
                                          << h);
          HVOX3PacketNumbering n(b, levels, h, w);
          // Three levels need a width above 4, so 5 is numbered and 4 refused. Testing levels == 0
          // first also keeps the shift count from becoming negative. Height has no such limit.
          const bool wideEnough = levels == 0 || w > (1u << (levels - 1));
          const HVStatus st = n.buildGeometry();
          ASSERT_EQ(st == HV_STATUS_SUCCESS, wideEnough);
          if (!wideEnough) continue;
          ++numbered;
          expectBijection(n, b, levels);
          // A failed ASSERT inside expectBijection only leaves that helper, so the test has to
          // stop itself here.
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // Guards against a grid that is nearly all skipped. The widths accepted for levels 0 to 5 are
  // 18, 17, 16, 14, 11 and 8, which makes 84 x 18 heights x 6 block sizes = 9072.
  EXPECT_GT(numbered, 1000);
}

TEST(PacketNumbering, RefusesWhatItCannotNumber) {
  struct Case {
    uint16_t b;
    uint8_t levels;
    uint32_t h, w;
  };
  const Case kCases[] = {
      {0, 1, 64, 64},       // no block size
      {8, 64, 64, 64},      // too many levels
      {8, 1, 0, 64},        // empty image
      {8, 1, 64, 1},        // one level, one column: high-pass without columns
      {8, 3, 64, 4},        // 4 <= 2^(3-1)
      {1, 0, 70000, 10},    // more than 65535 block rows
  };
  for (const Case& c : kCases) {
    HVOX3PacketNumbering n(c.b, c.levels, c.h, c.w);
    EXPECT_EQ(n.buildGeometry(), HV_STATUS_OX3_BAD_ARGUMENT)
        << c.b << " " << int(c.levels) << " " << c.h << " " << c.w;
    // After a refusal the object must act as an empty numbering: even index 0 has no position.
    uint8_t s = 0;
    uint16_t row = 0, column = 0;
    EXPECT_FALSE(n.positionOf(0, s, row, column));
  }
}

}  // namespace
}  // namespace Halvern

namespace Halvern {
namespace {

std::unique_ptr<HVOX3ImageDesc> cursorDesc(uint32_t w, uint32_t h, uint8_t levels, uint16_t b,
                                           uint16_t bands = 1) {
  // Only size, levels, b and bands vary between the tests. The description comes back unvalidated;
  // callers run validate() before they use its block counts.
  return std::make_unique<HVOX3ImageDesc>(1, w, h, levels, bands, uint8_t{32}, b,
                                          HV_OX3_DATATYPE_UINT8, 0, 255,
                                          HV_OX3_COLOURSPACE_GREYSCALE, 0,
                                          HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, false, 1, 2);
}

// Walks the cursor and checks that it visits every block of the
// description's subband table exactly once, each inside its subband.
std::vector<std::pair<uint8_t, uint32_t>> walk(HVOX3PacketCursor& cursor,
                                               const HVOX3ImageDesc& desc) {
  std::vector<std::pair<uint8_t, uint32_t>> seen;
  for (cursor.reset(); !cursor.atEnd(); cursor.advance(1)) {
    const HVOX3PacketSlot& s = cursor.slot();
    EXPECT_LT(s.subband, desc.subbandCount);
    // EXPECT_LT records a failure but goes on, so this break keeps a bad subband from reaching
    // blockCount.
    if (s.subband >= desc.subbandCount) break;
    EXPECT_LT(s.block, desc.blockCount(s.subband));
    seen.emplace_back(s.subband, s.block);
    // Ends the walk of a cursor that never reports its end; the size check below then fails.
    if (seen.size() > desc.totalBlocks) break;
  }
  // Sorting a copy brings repeated blocks side by side while the visiting order is kept for the
  // caller. No repeats, every block in range and the right total together mean that none was
  // missed.
  std::vector<std::pair<uint8_t, uint32_t>> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(seen.size(), desc.totalBlocks);
  return seen;
}

TEST(PacketCursor, BothOrdersVisitEveryBlockOnce) {
  const uint32_t kSides[] = {1, 2, 5, 16, 17, 40, 64, 130};
  int images = 0;
  int interleaved = 0;
  for (uint16_t b : {uint16_t{4}, uint16_t{8}, uint16_t{64}}) {
    for (uint8_t levels : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
      for (uint32_t h : kSides) {
        for (uint32_t w : kSides) {
          auto desc = cursorDesc(w, h, levels, b);
          if (desc->validate() != HV_STATUS_SUCCESS) continue;
          ++images;
          SCOPED_TRACE(testing::Message() << w << "x" << h << " L" << int(levels) << " b" << b);
          std::unique_ptr<HVOX3PacketCursor> simple(newPacketCursor(5));
          ASSERT_TRUE(simple->init(*desc));
          const auto subbandOrder = walk(*simple, *desc);
          // Order 5: subband by subband, block by block.
          EXPECT_TRUE(std::is_sorted(subbandOrder.begin(), subbandOrder.end()));
          std::unique_ptr<HVOX3PacketCursor> full(newPacketCursor(1));
          const bool wideEnough = levels == 0 || w > (1u << (levels - 1));
          // Order 1 must refuse exactly the images that are too narrow for their levels, while
          // order 5 has just accepted the same description.
          ASSERT_EQ(full->init(*desc), wideEnough);
          if (!wideEnough) continue;
          ++interleaved;
          walk(*full, *desc);
        }
      }
    }
  }
  // Descriptions that fail validation are skipped above, so the exact count proves that none of
  // the 576 was.
  EXPECT_EQ(images, 3 * 3 * 8 * 8);
  EXPECT_GT(interleaved, 150);
}

TEST(PacketCursor, SubbandOrderPassesOverEmptySubbands) {
  // 16 x 1 with one level: codes 3 and 4 have no rows.
  auto desc = cursorDesc(16, 1, 1, 8);
  ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
  ASSERT_EQ(desc->blockCount(3), 0u);
  ASSERT_EQ(desc->blockCount(4), 0u);
  std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(5));
  ASSERT_TRUE(cursor->init(*desc));
  const auto seen = walk(*cursor, *desc);
  const std::vector<std::pair<uint8_t, uint32_t>> want = {{0, 0}, {1, 0}, {2, 0}};
  EXPECT_EQ(seen, want);
  // advance(n) carries across subbands at once.
  cursor->reset();
  // From block 0 of subband 0, two steps pass subband 1 and land on subband 2. One more must be
  // the end, since codes 3 and 4 hold no blocks.
  cursor->advance(2);
  EXPECT_EQ(cursor->slot().subband, 2);
  cursor->advance(1);
  EXPECT_TRUE(cursor->atEnd());
}

TEST(PacketCursor, ResetAdvanceAndEnd) {
  auto desc = cursorDesc(64, 64, 2, 8);
  ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
  for (uint32_t order : {1u, 5u}) {
    std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(order));
    ASSERT_NE(cursor, nullptr);
    // Before init, a cursor of order 1 must already stand at its end; order 5 is left free here.
    EXPECT_TRUE(cursor->atEnd() || order == 5);
    ASSERT_TRUE(cursor->init(*desc));
    cursor->reset();
    // Taken as a copy, so that the comparison after advance(0) is not made against the cursor's
    // own current slot.
    const HVOX3PacketSlot first = cursor->slot();
    cursor->advance(0);
    EXPECT_EQ(cursor->slot(), first);
    EXPECT_FALSE(cursor->atEnd());
    // Lands on the last block, which is not yet the end. The step after it is, and a further one
    // must stay there.
    cursor->advance(desc->totalBlocks - 1);
    EXPECT_FALSE(cursor->atEnd());
    cursor->advance(1);
    EXPECT_TRUE(cursor->atEnd());
    cursor->advance(1);
    EXPECT_TRUE(cursor->atEnd());
    cursor->reset();
    // The low 32 bits of 2^40 are all zero, so a count cut to 32 bits would act like advance(0)
    // and leave the cursor at the start.
    cursor->advance(uint64_t{1} << 40);
    EXPECT_TRUE(cursor->atEnd());
  }
  for (uint32_t order : {0u, 2u, 3u, 4u, 6u}) EXPECT_EQ(newPacketCursor(order), nullptr);
  HVOX3PacketPosition position;
  EXPECT_FALSE(position.init(*desc, 2));
  EXPECT_TRUE(position.atEnd());
}

TEST(PacketPosition, NextEqualsRepeatedSteps) {
  std::mt19937 rng(3);
  auto desc = cursorDesc(40, 24, 2, 8, 3);
  ASSERT_EQ(desc->validate(), HV_STATUS_SUCCESS);
  for (uint32_t order : {1u, 5u}) {
    HVOX3PacketPosition stepped, jumped;
    ASSERT_TRUE(stepped.init(*desc, order));
    ASSERT_TRUE(jumped.init(*desc, order));
    stepped.first();
    jumped.first();
    uint64_t slots = 0;
    while (!jumped.atEnd()) {
      const uint64_t n = 1 + rng() % 150;
      jumped.next(n);
      // A jump may reach past the last slot, so the single steps stop at the end instead of going
      // on for all n.
      for (uint64_t i = 0; i < n && !stepped.atEnd(); ++i) stepped.step();
      slots += n;
      ASSERT_EQ(jumped.atEnd(), stepped.atEnd());
      // Slots are compared only while both positions are inside the image; at the end just the two
      // atEnd answers have to agree.
      if (!jumped.atEnd()) {
        ASSERT_EQ(jumped.slot(), stepped.slot()) << slots;
      }
    }
    // The last jump is counted in full even when it overshoots, so the sum can only be bounded
    // from below: 3 bands x 32 for each block.
    EXPECT_GE(slots, uint64_t{desc->totalBlocks} * 3 * 32);
    // A run far beyond the image ends the walk.
    jumped.first();
    jumped.next(uint64_t{1} << 53);
    EXPECT_TRUE(jumped.atEnd());
  }
}

}  // namespace
}  // namespace Halvern
