/*
 * Checks how a transcoder decodes input blocks of one subband into per-band planes, keeps a window
 * of rows there, and cuts blocks of another size from it. A load fills or extends the window, a
 * trim moves its lower rows to the top of the buffer, and re-encoding reads blocks lying wholly
 * inside it. Buffer row 0 holds the window's first row, so each check compares buffer rows with
 * the stored image's planes at an offset. The fixture supplies a three-band image and its packet
 * source, and initialize must come before load. The last test goes through the packet source that
 * owns a transcoder for each subband.
 */
#include "ox3/level_transcoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ox3/packet_source.h"
#include "tests/ox3/packet_source_testutil.h"

namespace Halvern {
namespace {

// One level, input blocks of 64: subband 1 is 150 x 130 (three input block
// rows, the last one 2 rows high), every input block with packets.
const HVTestImageShape kShape{300, 260, 1, 3, 64, 0.0, 0.0};
constexpr uint8_t kSubband = 1;
// Half of the image's 300 columns. It serves both as the width of every full-width rectangle and
// as the row stride when planes are indexed.
constexpr uint32_t kWidth = 150;

class LevelTranscoderTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed gives the generator the same sequence on every run, so a failure can be
    // repeated.
    std::mt19937 rng(21);
    ASSERT_EQ(makeStoredImage(kShape, HV_OX3_PACKET_MEMORY_FULL, rng, img_), HV_STATUS_SUCCESS);
    source_ = img_.newSource();
    ASSERT_NE(source_, nullptr);
    // The helpers index planes with kWidth as the stride, so a subband of another width would make
    // them compare the wrong samples.
    ASSERT_EQ(img_.desc->subbandWidth(kSubband), kWidth);
  }

  // The transcoder gets raw pointers to the fixture's descriptor and source, so it must not be
  // used after the fixture is gone. A null selection with length 0 gives all bands of the image in
  // their own order.
  std::unique_ptr<HVOX3LevelTranscoder> make(uint32_t rows, const uint16_t* selection = nullptr,
                                             uint16_t length = 0) {
    auto t = std::make_unique<HVOX3LevelTranscoder>(kSubband, kWidth, rows, img_.desc.get(),
                                                    source_.get(), selection, length);
    // EXPECT is needed here because ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_EQ(t->initialize(), HV_STATUS_SUCCESS);
    return t;
  }

  // Whether buffer rows [0, rows) of every band hold subband rows
  // [firstRow, firstRow + rows) of the planes (band `from[b]` for plane b).
  ::testing::AssertionResult holdsRows(const HVOX3LevelTranscoder& t, int32_t firstRow,
                                       uint32_t rows, std::vector<uint16_t> from = {}) {
    // An empty list stands for the identity mapping, in which buffer band b is compared with image
    // band b.
    if (from.empty()) {
      for (uint16_t b = 0; b < t.bandCount(); ++b) from.push_back(b);
    }
    for (uint16_t b = 0; b < t.bandCount(); ++b) {
      const int32_t* plane = t.plane(b);
      if (plane == nullptr) return ::testing::AssertionFailure() << "no planes";
      const auto& want = img_.planes[kSubband][from[b]];
      for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
          // Adding the unsigned y makes the sum unsigned, which the braces accept. A signed value
          // there would be a narrowing error, and firstRow must not be negative.
          const int32_t w = want[size_t{firstRow + y} * kWidth + x];
          const int32_t g = plane[size_t{y} * kWidth + x];
          if (w != g) {
            return ::testing::AssertionFailure()
                   << "band " << b << " buffer row " << y << " column " << x << ": want " << w
                   << ", got " << g;
          }
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult rowsAreZero(const HVOX3LevelTranscoder& t, uint32_t firstRow,
                                         uint32_t rows) {
    for (uint16_t b = 0; b < t.bandCount(); ++b) {
      for (size_t i = size_t{firstRow} * kWidth; i < size_t{firstRow + rows} * kWidth; ++i) {
        if (t.plane(b)[i] != 0) return ::testing::AssertionFailure() << "band " << b << " at " << i;
      }
    }
    return ::testing::AssertionSuccess();
  }

  HVTestStoredImage img_;
  // Declared after img_, from which it is made, so it is destroyed first.
  std::unique_ptr<HVOX3ReaderPacketSource> source_;
};

TEST_F(LevelTranscoderTest, LoadGrowsTheWindowWithinItsRows) {
  // The buffer has space for exactly one row of input blocks.
  auto small = make(64);
  ASSERT_EQ(small->load(HVRect(0, 0, kWidth - 1, 63)), HV_STATUS_SUCCESS);
  EXPECT_EQ(small->window(), HVRect(0, 0, kWidth - 1, 63));
  EXPECT_TRUE(holdsRows(*small, 0, 64));
  // A width of 150 takes three blocks, 64 + 64 + 22 columns. The count goes by block position, as
  // the three bands do not multiply it.
  EXPECT_EQ(small->blocksDecoded(), 3u);
  // The next row would make 128 rows: refused, nothing changes.
  EXPECT_EQ(small->load(HVRect(0, 64, kWidth - 1, 127)), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(small->window(), HVRect(0, 0, kWidth - 1, 63));
  EXPECT_TRUE(holdsRows(*small, 0, 64));

  auto big = make(128);
  ASSERT_EQ(big->load(HVRect(0, 0, kWidth - 1, 63)), HV_STATUS_SUCCESS);
  // Row 64 follows directly on the held row 63, so the window grows to 128 rows and keeps what it
  // had.
  ASSERT_EQ(big->load(HVRect(0, 64, kWidth - 1, 127)), HV_STATUS_SUCCESS);
  EXPECT_EQ(big->window(), HVRect(0, 0, kWidth - 1, 127));
  EXPECT_TRUE(holdsRows(*big, 0, 128));
  // Rows already held load nothing.
  const uint64_t decoded = big->blocksDecoded();
  ASSERT_EQ(big->load(HVRect(0, 70, kWidth - 1, 100)), HV_STATUS_SUCCESS);
  EXPECT_EQ(big->blocksDecoded(), decoded);
}

// Blocks are decoded whole, so a requested top moves up to a multiple of 64 and a bottom moves
// down to the end of its block row, or to row 129 where the subband ends. Rows 40-90 touch block
// rows 0 and 1 and become 0-127.
TEST_F(LevelTranscoderTest, RectanglesAreWidenedToWholeInputBlockRows) {
  struct Case {
    int32_t y0, y1;
    HVRect window;
  };
  const Case kCases[] = {
      {40, 90, HVRect(0, 0, kWidth - 1, 127)},     // inside row 0 to inside row 1
      {64, 64, HVRect(0, 64, kWidth - 1, 127)},    // one row of row 1
      {100, 129, HVRect(0, 64, kWidth - 1, 129)},  // into the 2-row partial row
      {129, 129, HVRect(0, 128, kWidth - 1, 129)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.y0 << "-" << c.y1);
    // A new transcoder for each case, so that the window comes from this one load and not from an
    // earlier case.
    auto t = make(128);
    ASSERT_EQ(t->load(HVRect(0, c.y0, kWidth - 1, c.y1)), HV_STATUS_SUCCESS);
    EXPECT_EQ(t->window(), c.window);
    // Buffer row 0 must hold the window's widened top, not the row that was asked for.
    EXPECT_TRUE(holdsRows(*t, c.window.y0, static_cast<uint32_t>(c.window.height())));
    // A load that does not continue the window starts it again.
    if (c.window.y0 > 0) {
      // These windows start at row 64 or 128. Rows 0-10 widen to 0-63, and the new window holds
      // them alone, without the earlier rows.
      ASSERT_EQ(t->load(HVRect(0, 0, kWidth - 1, 10)), HV_STATUS_SUCCESS);
      EXPECT_EQ(t->window(), HVRect(0, 0, kWidth - 1, 63));
      EXPECT_TRUE(holdsRows(*t, 0, 64));
    }
  }
}

TEST_F(LevelTranscoderTest, RefusesRectanglesItCannotHold) {
  auto t = make(128);
  const HVRect kBad[] = {
      HVRect(),                         // empty
      HVRect(0, 0, kWidth - 2, 63),     // not the whole width
      HVRect(1, 0, kWidth - 1, 63),     //
      HVRect(0, 0, kWidth, 63),         // wider than the subband
      HVRect(0, -1, kWidth - 1, 63),    // above
      HVRect(0, 100, kWidth - 1, 130),  // below
      HVRect(0, 0, kWidth - 1, 129),    // three input rows: 130 > 128
  };
  // One transcoder takes all the rectangles in turn, so the empty window also shows that no
  // refused load left anything behind.
  for (const HVRect& r : kBad) {
    EXPECT_EQ(t->load(r), HV_STATUS_OX3_BAD_ARGUMENT)
        << r.x0 << " " << r.y0 << " " << r.x1 << " " << r.y1;
    EXPECT_TRUE(t->window().isEmpty());
  }
  // Built directly because make() would initialize it. The rectangle loaded next is a valid one,
  // so the status comes from the missing initialize.
  HVOX3LevelTranscoder uninitialized(kSubband, kWidth, 64, img_.desc.get(), source_.get(), nullptr,
                                     0);
  EXPECT_EQ(uninitialized.load(HVRect(0, 0, kWidth - 1, 63)), HV_STATUS_OX3_STATUS_INVALID);
  // The image has bands 0 to 2, so 3 is the first number out of range.
  const uint16_t badBand = 3;
  HVOX3LevelTranscoder wrongWidth(kSubband, kWidth + 1, 64, img_.desc.get(), source_.get(), nullptr,
                                  0);
  HVOX3LevelTranscoder wrongBand(kSubband, kWidth, 64, img_.desc.get(), source_.get(), &badBand, 1);
  // Subbands count from 0, so subbandCount is one past the last.
  HVOX3LevelTranscoder wrongSubband(img_.desc->subbandCount, kWidth, 64, img_.desc.get(),
                                    source_.get(), nullptr, 0);
  // The constructor has no status to return, so bad arguments are reported by initialize.
  EXPECT_EQ(wrongWidth.initialize(), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(wrongBand.initialize(), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(wrongSubband.initialize(), HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST_F(LevelTranscoderTest, TrimKeepsTheRowsBelowTop) {
  auto t = make(128);
  ASSERT_EQ(t->load(HVRect(0, 0, kWidth - 1, 127)), HV_STATUS_SUCCESS);
  // Trimming to the window's own top changes nothing.
  ASSERT_EQ(t->trim(0), HV_STATUS_SUCCESS);
  EXPECT_EQ(t->window(), HVRect(0, 0, kWidth - 1, 127));
  EXPECT_TRUE(holdsRows(*t, 0, 128));
  // Rows 64-127 move up to buffer rows 0-63, and the buffer rows they leave are cleared to zero.
  ASSERT_EQ(t->trim(64), HV_STATUS_SUCCESS);
  EXPECT_EQ(t->window(), HVRect(0, 64, kWidth - 1, 127));
  EXPECT_TRUE(holdsRows(*t, 64, 64));
  EXPECT_TRUE(rowsAreZero(*t, 64, 64));
  // The bottom row alone moves to buffer row 0.
  ASSERT_EQ(t->trim(127), HV_STATUS_SUCCESS);
  EXPECT_TRUE(holdsRows(*t, 127, 1));
  EXPECT_TRUE(rowsAreZero(*t, 1, 127));
  // The window is now row 127 alone. Row 126 was already dropped and 128 is not loaded yet, so
  // neither can be its new top.
  for (int32_t top : {126, 128}) EXPECT_EQ(t->trim(top), HV_STATUS_OX3_BAD_ARGUMENT) << top;
  // The window continues below the trimmed one.
  ASSERT_EQ(t->load(HVRect(0, 128, kWidth - 1, 129)), HV_STATUS_SUCCESS);
  // A trimmed window may start inside an input block row. Rows 128-129 still join row 127, which
  // makes three rows.
  EXPECT_EQ(t->window(), HVRect(0, 127, kWidth - 1, 129));
  EXPECT_TRUE(holdsRows(*t, 127, 3));
  ASSERT_EQ(t->reset(), HV_STATUS_SUCCESS);
  EXPECT_TRUE(t->window().isEmpty());
  EXPECT_FALSE(t->hasPlanes());
  // After reset even row 0 is refused, as an empty window has no row to keep.
  EXPECT_EQ(t->trim(0), HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST_F(LevelTranscoderTest, ReencodesBlocksOfTheWindow) {
  // Blocks of 48 do not line up with input blocks of 64. Block row 1 covers rows 48-95 and crosses
  // the input boundary at row 64, so the load widens to rows 0-127.
  auto out = reblockedDesc(*img_.desc, 48);
  auto t = make(128);
  ASSERT_EQ(t->load(HVRect(0, 48, kWidth - 1, 95)), HV_STATUS_SUCCESS);
  std::vector<HVOX3Packet> packets(size_t{out->bandCount} * 32);
  // Earlier packets of the array give up their bytes.
  packets[0].adoptData(HVOX3Packet::allocateData(5), 5);
  packets[40].adoptData(HVOX3Packet::allocateData(3), 3);
  for (uint32_t column = 0; column < out->blocksAcross(kSubband); ++column) {
    const uint32_t index = out->blockIndex(kSubband, 1, column);
    const HVRect r = out->blockRect(kSubband, index);
    ASSERT_EQ(t->reencodeBlocks(r, *out, index, packets.data()), HV_STATUS_SUCCESS);
    // Slot 0 held five bytes before the first call. It must come back empty, or a caller would
    // take old bytes for part of the new block.
    EXPECT_FALSE(packets[0].isLoaded());
    std::string why;
    EXPECT_TRUE(blockMatchesPlanes(*out, kSubband, index, packets.data(), img_.planes, why)) << why;
  }
  // Blocks that are not wholly inside the window, or not the block's own
  // rectangle, or of another band count, are refused.
  const uint32_t below = out->blockIndex(kSubband, 2, 0);  // rows 96-129
  const uint32_t inside = out->blockIndex(kSubband, 1, 0);
  // Rows 128 and 129 of this block lie below the window's last row, 127.
  EXPECT_EQ(t->reencodeBlocks(out->blockRect(kSubband, below), *out, below, packets.data()),
            HV_STATUS_OX3_BAD_ARGUMENT);
  // The rectangle belongs to one block and the index to another, so the two do not agree.
  EXPECT_EQ(t->reencodeBlocks(out->blockRect(kSubband, below), *out, inside, packets.data()),
            HV_STATUS_OX3_BAD_ARGUMENT);
  // blockCount is one past the subband's last block index.
  EXPECT_EQ(t->reencodeBlocks(out->blockRect(kSubband, inside), *out, out->blockCount(kSubband),
                              packets.data()),
            HV_STATUS_OX3_BAD_ARGUMENT);
  auto oneBand = makePacketTestDesc(300, 260, 1, 1, 48, true, 1, 2);
  EXPECT_EQ(t->reencodeBlocks(out->blockRect(kSubband, inside), *oneBand, inside, packets.data()),
            HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(t->reencodeBlocks(out->blockRect(kSubband, inside), *out, inside, nullptr),
            HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST_F(LevelTranscoderTest, DecodeLevelStaysInsideThePlanes) {
  auto t = make(128);
  // Index of the first block in the second block row. That row's blocks cover subband rows 64-127
  // and are 64, 64 and 22 columns wide.
  const uint32_t rowStart = img_.desc->blockIndex(kSubband, 1, 0);
  // Without planes nothing is decoded.
  EXPECT_EQ(t->decodeLevel(rowStart, rowStart + 2, 0, 0), HV_STATUS_OX3_BAD_ARGUMENT);
  // Makes the planes, so that the refusals below come from the block range or the offsets and not
  // from absent planes.
  ASSERT_EQ(t->load(HVRect(0, 0, kWidth - 1, 63)), HV_STATUS_SUCCESS);
  struct Case {
    uint32_t first, last, rowOffset, columnOffset;
  };
  const Case kBad[] = {
      {rowStart + 2, rowStart, 0, 0},       // first > last
      {rowStart - 1, rowStart, 0, 0},       // across two block rows
      {rowStart, rowStart + 2, 65, 0},      // 65 + 64 rows > 128
      {rowStart, rowStart + 2, 0, 1},       // one column too far right
      {rowStart + 1, rowStart + 2, 0, 65},  // 65 + 86 columns > 150
      {rowStart, 1000, 0, 0},               // past the subband
  };
  for (const Case& c : kBad) {
    EXPECT_EQ(t->decodeLevel(c.first, c.last, c.rowOffset, c.columnOffset),
              HV_STATUS_OX3_BAD_ARGUMENT)
        << c.first << " " << c.last << " " << c.rowOffset << " " << c.columnOffset;
  }
  // The last two blocks of row 1 at their own columns, 64 rows down.
  ASSERT_EQ(t->decodeLevel(rowStart + 1, rowStart + 2, 64, 64), HV_STATUS_SUCCESS);
  // Block row 1 was placed 64 rows down and its second block at column 64, so buffer and subband
  // positions are equal and one index serves both. Columns 0-63 are left out because the row's
  // first block was not decoded.
  for (uint16_t b = 0; b < t->bandCount(); ++b) {
    const auto& want = img_.planes[kSubband][b];
    for (uint32_t y = 64; y < 128; ++y) {
      for (uint32_t x = 64; x < kWidth; ++x) {
        ASSERT_EQ(t->plane(b)[size_t{y} * kWidth + x], want[size_t{y} * kWidth + x]);
      }
    }
  }
}

TEST_F(LevelTranscoderTest, BandSelectionHoldsTheChosenBands) {
  // Out of ascending order on purpose of the check: buffer band 0 must hold image band 2, and
  // buffer band 1 image band 0.
  const uint16_t selection[] = {2, 0};
  auto t = make(64, selection, 2);
  EXPECT_EQ(t->bandCount(), 2);
  ASSERT_EQ(t->load(HVRect(0, 64, kWidth - 1, 127)), HV_STATUS_SUCCESS);
  EXPECT_TRUE(holdsRows(*t, 64, 64, {2, 0}));
}

TEST(LevelTranscoder, SubbandWithoutPacketsNeverMakesPlanes) {
  std::mt19937 rng(1);
  HVTestStoredImage img;
  // All blocks zero: no packets anywhere.
  ASSERT_EQ(makeStoredImage({300, 260, 1, 1, 64, 1.0, 0.0}, HV_OX3_PACKET_MEMORY_FULL, rng, img),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(img.table.packetCount, 0u);
  auto source = img.newSource();
  auto out = reblockedDesc(*img.desc, 16);
  HVOX3LevelPacketSource level(source.get(), out.get());
  // The levels are built before any block is asked for.
  ASSERT_EQ(level.buildLevels(), HV_STATUS_SUCCESS);
  std::vector<HVOX3Packet> packets(level.slotsPerBlock());
  for (const auto& [s, b] : blocksInStreamOrder(*out)) {
    // Slot 7 gets two bytes before every request, so each getPackets call has to empty it even
    // though the block has no packets.
    packets[7].adoptData(HVOX3Packet::allocateData(2), 2);
    ASSERT_EQ(level.getPackets(s, b, packets.data()), HV_STATUS_SUCCESS);
    for (const HVOX3Packet& p : packets) ASSERT_FALSE(p.isLoaded());
  }
  // Checked after every block was requested, so it shows that none of those requests made planes
  // or decoded a block.
  for (uint8_t s = 0; s < out->subbandCount; ++s) {
    EXPECT_FALSE(level.transcoder(s)->hasPlanes());
    EXPECT_EQ(level.transcoder(s)->plane(0), nullptr);
    EXPECT_EQ(level.transcoder(s)->blocksDecoded(), 0u);
  }
}

}  // namespace
}  // namespace Halvern
