/*
 * Tests for an image description (sizes, levels, subbands, code blocks, valid region) and for the
 * type-1 payload that stores it. PayloadFields lays the payload bytes out by hand, so the reader
 * is checked against bytes the writer did not produce; readSpan reads them from memory, and
 * HVDescTestStream stands in for a file on the stream reads and the writes. makeDesc builds
 * descriptions directly for the arithmetic tests. The round-trip tests then join both directions:
 * fields to bytes to description, and description to bytes and back. Most tests walk a table of
 * cases, with SCOPED_TRACE naming the case that failed.
 */
#include "ox3/image_desc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "tests/ox3/image_desc_testutil.h"

namespace Halvern {

// gtest finds printers by argument-dependent lookup, which does not look into unnamed namespaces,
// so this operator has to stay outside the one below. The corners print as stored: x1 and y1 are
// the last column and row inside the rectangle, 511 for a width of 512.
static ::std::ostream& operator<<(::std::ostream& os, const HVRect& r) {
  return os << "(" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ")";
}

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low width bytes of v, most significant first: put(b, 0x1234, 2) adds 12 34. Higher
// bits are dropped by the cast. The width may be at most 8, or the shift would pass the size of v.
void put(Bytes& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The fields of a type-1 payload as they stand in the file.
struct PayloadFields {
  // The default word has the value 6, bits 1 and 2. Bit 2 is the one the reader turns into
  // optimizable.
  uint64_t flags = HV_OX3_DESC_FLAG_NEW_ITEM;
  uint32_t width = 512, height = 512;
  uint8_t levels = 5;
  uint16_t bands = 3;
  uint8_t packets = 32;
  uint16_t blockSize = 64;
  uint8_t sampleBits = 8;
  int32_t rangeMin = 0, rangeMax = 255;
  // The odd defaults 0x24, 0x26262626 and 0x30 repeat the field's offset behind the flag word, so
  // a field read from the wrong place shows up as a wrong value.
  uint8_t colourSpace = 10, byte24 = 0x24, transform = 4;
  uint32_t word26 = 0x26262626;
  // byte31 has a limited range: 1 and 5 are read, 0 and 6 are refused.
  uint8_t byte30 = 0x30, byte31 = 1;
  // Region record, written when flags has bit 15.
  uint32_t rx0 = 0, ry0 = 0, rx1 = 511, ry1 = 511;
  uint8_t firstLevel = 0;

  // Writes the 8-byte flag word, then 32 bytes of description fields, 40 in all; the region record
  // adds 17 and makes 57. The order of the calls is the file layout, so moving one moves each
  // field behind it.
  Bytes bytes() const {
    Bytes b;
    put(b, flags, 8);
    put(b, width, 4);
    put(b, height, 4);
    put(b, levels, 1);
    put(b, bands, 2);
    put(b, packets, 1);
    put(b, blockSize, 2);
    put(b, sampleBits, 1);
    // The cast keeps the two's complement pattern in 32 bits, so -1 is written as FF FF FF FF.
    put(b, static_cast<uint32_t>(rangeMin), 4);
    put(b, static_cast<uint32_t>(rangeMax), 4);
    put(b, colourSpace, 1);
    put(b, byte24, 1);
    put(b, transform, 1);
    put(b, word26, 4);
    put(b, byte30, 1);
    put(b, byte31, 1);
    // Only the flag bit decides here. A test that sets rx0 or firstLevel without bit 15 gets a
    // 40-byte payload without them.
    if (flags & HV_OX3_DESC_FLAG_REGION) {
      put(b, rx0, 4);
      put(b, ry0, 4);
      put(b, rx1, 4);
      put(b, ry1, 4);
      put(b, firstLevel, 1);
    }
    return b;
  }
};

// Reads from memory with image id 7, which is not part of the payload; tests that compare whole
// descriptions must expect that id. flagA and flagB must be 0 for a read to succeed.
HV_MUST_USE HVStatus readSpan(const Bytes& b, HVOX3ImageInfoPayload& out, uint32_t flagA = 0,
                  uint32_t flagB = 0) {
  HVByteReader r(b.data(), b.size());
  return readImageInfoPayload(r, flagA, flagB, 7, out);
}

// The description is ready to use on return: its constructor has built the subband table, the
// first level is 0 and the valid region is the whole image. The 1 between the two zeros is
// descByte31, which may not be 0 if the payload is to be read back.
HVOX3ImageDesc makeDesc(uint32_t w, uint32_t h, uint8_t levels, uint16_t blockSize,
                        uint16_t bands = 1) {
  return HVOX3ImageDesc(1, w, h, levels, bands, 32, blockSize, HV_OX3_DATATYPE_UINT8, 0, 255,
                        HV_OX3_COLOURSPACE_GREYSCALE, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0,
                        true, 1, 2);
}

// ---- codes ---------------------------------------------------------------------

struct SampleBitsCase {
  // One sample bit count as stored, with what each conversion must make of it. bytesPerSample is
  // the size of the container, so 24 bits take 4 bytes and 48 bits take 8.
  uint8_t bits;
  uint32_t dataType;
  uint32_t bytesPerSample;
  HVDataType sampleType;
  bool isSigned;
};

// Signed types are stored as one bit less than their size: 16 is unsigned and 15 signed. The 64,
// 63, 24 and 48 bit types have an OX3 code but no HV sample type. Unknown counts such as 12 are
// not an error; they give no data type and 0 bytes per sample.
const SampleBitsCase kSampleBitsCases[] = {
    {8, HV_OX3_DATATYPE_UINT8, 1, HV_DATATYPE_UINT8, false},
    {7, HV_OX3_DATATYPE_SINT8, 1, HV_DATATYPE_SINT8, true},
    {16, HV_OX3_DATATYPE_UINT16, 2, HV_DATATYPE_UINT16, false},
    {15, HV_OX3_DATATYPE_SINT16, 2, HV_DATATYPE_SINT16, true},
    {32, HV_OX3_DATATYPE_UINT32, 4, HV_DATATYPE_UINT32, false},
    {31, HV_OX3_DATATYPE_SINT32, 4, HV_DATATYPE_SINT32, true},
    {64, HV_OX3_DATATYPE_UINT64, 8, HV_DATATYPE_NONE, false},
    {63, HV_OX3_DATATYPE_SINT64, 8, HV_DATATYPE_NONE, true},
    {24, HV_OX3_DATATYPE_UINT24, 4, HV_DATATYPE_NONE, false},
    {48, HV_OX3_DATATYPE_UINT48, 8, HV_DATATYPE_NONE, false},
    {0, HV_OX3_DATATYPE_NONE, 0, HV_DATATYPE_NONE, false},
    {12, HV_OX3_DATATYPE_NONE, 0, HV_DATATYPE_NONE, false},
    {255, HV_OX3_DATATYPE_NONE, 0, HV_DATATYPE_NONE, false},
};

TEST(ImageDescCodes, SampleBitsGiveTheDataType) {
  for (const auto& c : kSampleBitsCases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    PayloadFields f;
    f.sampleBits = c.bits;
    HVOX3ImageInfoPayload p;
    ASSERT_EQ(readSpan(f.bytes(), p), HV_STATUS_SUCCESS);
    EXPECT_EQ(p.desc->dataType, c.dataType);
    EXPECT_EQ(p.desc->bytesPerSample(), c.bytesPerSample);
    // A count without a data type is not kept: 12 goes in and sampleBits() gives 0.
    EXPECT_EQ(p.desc->sampleBits(), c.dataType == 0 ? 0 : c.bits);
    EXPECT_EQ(p.desc->significantBits, p.desc->sampleBits());
    EXPECT_EQ(sampleDataTypeFromOX3(c.dataType), c.sampleType);
    EXPECT_EQ(ox3IsSigned(c.dataType), c.isSigned);
    // The way back is tested only where a sample type exists. Several OX3 types share
    // HV_DATATYPE_NONE, so it cannot be turned back into one of them.
    if (c.sampleType != HV_DATATYPE_NONE) {
      EXPECT_EQ(ox3DataTypeFromSample(c.sampleType), c.dataType);
    }
  }
  EXPECT_EQ(ox3DataTypeFromSample(HV_DATATYPE_FLOAT32), HV_OX3_DATATYPE_NONE);
  EXPECT_EQ(ox3DataTypeFromSample(HV_DATATYPE_NONE), HV_OX3_DATATYPE_NONE);
}

// Only the codes 1, 5, 10 and 11 are mapped. The others tried, among them the neighbours 2, 4 and
// 12, must give UNKNOWN rather than the nearest match.
TEST(ImageDescCodes, ColourSpaces) {
  EXPECT_EQ(colorSpaceFromOX3(1), HV_COLORSPACE_GREYSCALE);
  EXPECT_EQ(colorSpaceFromOX3(5), HV_COLORSPACE_MULTIBAND);
  EXPECT_EQ(colorSpaceFromOX3(10), HV_COLORSPACE_RGB);
  EXPECT_EQ(colorSpaceFromOX3(11), HV_COLORSPACE_CMYK);
  for (uint32_t other : {0u, 2u, 4u, 8u, 12u, 255u}) {
    EXPECT_EQ(colorSpaceFromOX3(other), HV_COLORSPACE_UNKNOWN) << other;
  }
}

// The expected values count the bits of the span after it is stretched to include 0. So 5..9 needs
// 4 bits, because it counts as 0..9, although 9 - 5 = 4 would fit in 3; -9..-5 mirrors it. The
// full int32 range needs 32 bits, so its span does not fit a signed 32-bit difference.
TEST(ImageDesc, RangeBits) {
  const struct {
    int32_t lo, hi;
    uint8_t bits;
  } cases[] = {
      {-128, 127, 8}, {0, 0, 0},   {0, 1, 1},    {0, 255, 8},
      {0, 256, 9},    {-1, 0, 1},  {5, 9, 4},    {-9, -5, 4},
      {INT32_MIN, INT32_MAX, 32},  {0, INT32_MAX, 31},
  };
  for (const auto& c : cases) {
    HVOX3ImageDesc d = makeDesc(8, 8, 0, 8);
    d.rangeMin = c.lo;
    d.rangeMax = c.hi;
    EXPECT_EQ(d.rangeBits(), c.bits) << c.lo << ".." << c.hi;
  }
}

// ---- subband table -------------------------------------------------------------

TEST(ImageDesc, SubbandTablesOfTheExamples) {
  // Codes run from coarse to fine. Two levels give 4 * 2 + 1 = 9 subbands: code 0 is the 100 x 60
  // image halved twice, codes 1 to 4 split the 50 x 30 image into 25 x 15 parts, and codes 5 to 8
  // split the full image into 50 x 30 parts.
  const HVOX3ImageDesc a = makeDesc(100, 60, 2, 64);
  ASSERT_EQ(a.subbandCount, 9);
  const std::pair<uint32_t, uint32_t> sizesA[] = {{25, 15}, {25, 15}, {25, 15},
                                                   {25, 15}, {25, 15}, {50, 30},
                                                   {50, 30}, {50, 30}, {50, 30}};
  for (uint32_t c = 0; c < 9; ++c) {
    EXPECT_EQ(a.subbandWidth(c), sizesA[c].first) << c;
    EXPECT_EQ(a.subbandHeight(c), sizesA[c].second) << c;
    EXPECT_EQ(a.blockCount(c), 1u) << c;
  }
  EXPECT_EQ(a.totalBlocks, 9u);

  // Odd sides show how a split rounds: the low-pass half takes the extra sample. 101 splits into
  // 51 and 50, 61 into 31 and 30. Codes 0 and 1 have the same size here.
  const HVOX3ImageDesc b = makeDesc(101, 61, 1, 64);
  ASSERT_EQ(b.subbandCount, 5);
  const std::pair<uint32_t, uint32_t> sizesB[] = {
      {51, 31}, {51, 31}, {50, 31}, {51, 30}, {50, 30}};
  for (uint32_t c = 0; c < 5; ++c) {
    EXPECT_EQ(b.subbandWidth(c), sizesB[c].first) << c;
    EXPECT_EQ(b.subbandHeight(c), sizesB[c].second) << c;
  }
}

// v divided by 2^n, rounded up, which equals halving n times with rounding up each time: 5 goes to
// 3 and then 2, and (5 + 3) >> 2 is 2 as well. The sum is 64 bits wide so that a large v cannot
// wrap.
uint32_t ceilShift(uint32_t v, uint32_t n) {
  return static_cast<uint32_t>((uint64_t{v} + (uint64_t{1} << n) - 1) >> n);
}

// Over a grid of sizes, levels and block sizes: subband sizes against the
// closed form, and the blocks of every subband tile it exactly.
TEST(ImageDesc, SubbandTableAndBlocksOnAGrid) {
  // The sides mix 1, odd numbers and values on and just past a multiple of the block size, which
  // yields empty high-pass subbands, partial last blocks and full ones.
  const uint32_t sides[] = {1, 2, 3, 5, 8, 31, 64, 65, 100, 129};
  const uint16_t blockSizes[] = {1, 3, 8, 32, 64};
  for (uint32_t w : sides) {
    for (uint32_t h : sides) {
      for (uint8_t levels = 0; levels <= 6; ++levels) {
        for (uint16_t bs : blockSizes) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << " levels " << int{levels}
                                          << " block " << bs);
          const HVOX3ImageDesc d = makeDesc(w, h, levels, bs);
          ASSERT_EQ(d.validate(), HV_STATUS_SUCCESS);
          ASSERT_EQ(d.subbandCount, 4 * levels + 1);
          EXPECT_EQ(d.subbandWidth(0), ceilShift(w, levels));
          EXPECT_EQ(d.subbandHeight(0), ceilShift(h, levels));
          uint64_t total = 0;
          for (uint32_t c = 0; c < d.subbandCount; ++c) {
            if (c >= 1) {
              // Level k's input is the image halved (levels - 1 - k) times.
              const uint32_t k = (c - 1) / 4;
              // k is 0 for the coarsest codes 1 to 4 and levels - 1 for the finest, so the shift
              // count never goes below 0. With 3 levels, code 9 has k = 2 and its input is the
              // image itself.
              const uint32_t inW = ceilShift(w, levels - 1 - k);
              const uint32_t inH = ceilShift(h, levels - 1 - k);
              // The four subbands of a level come in the order low-pass both ways, high-pass
              // across, high-pass down, high-pass both ways. A high-pass side is rounded down and
              // a low-pass side up, so an input width of 5 gives 2 and 3.
              const uint32_t orientation = (c - 1) % 4;
              const bool highAcross = orientation == 1 || orientation == 3;
              const bool highDown = orientation == 2 || orientation == 3;
              EXPECT_EQ(d.subbandWidth(c), highAcross ? inW / 2 : inW - inW / 2) << c;
              EXPECT_EQ(d.subbandHeight(c), highDown ? inH / 2 : inH - inH / 2) << c;
            }
            const uint32_t sw = d.subbandWidth(c), sh = d.subbandHeight(c);
            // The rounding up also covers an empty subband: a side of 0 gives 0 blocks, the loop
            // below does not run, and the area check compares 0 with 0.
            ASSERT_EQ(d.blocksAcross(c), (sw + bs - 1) / bs);
            ASSERT_EQ(d.blocksDown(c), (sh + bs - 1) / bs);
            uint64_t area = 0;
            for (uint32_t i = 0; i < d.blockCount(c); ++i) {
              // Rows and columns are 16-bit values, which is why validation limits the blocks
              // across a subband to 65535.
              uint16_t row = 0, column = 0, bw = 0, bh = 0;
              d.blockRowColumn(c, i, row, column);
              // Index to row and column and back must return the same index, so no two blocks of a
              // subband can share a place.
              ASSERT_EQ(d.blockIndex(c, row, column), i);
              d.blockSize(c, i, bw, bh);
              const HVRect r = d.blockRect(c, i);
              ASSERT_EQ(r.x0, column * bs);
              ASSERT_EQ(r.y0, row * bs);
              ASSERT_EQ(r.width(), bw);
              ASSERT_EQ(r.height(), bh);
              ASSERT_GE(r.x0, 0);
              // x1 is the last column inside the block, hence strictly below the subband width.
              ASSERT_LT(r.x1, static_cast<int32_t>(sw));
              ASSERT_LT(r.y1, static_cast<int32_t>(sh));
              ASSERT_GT(bw, 0);
              ASSERT_GT(bh, 0);
              area += uint64_t{bw} * bh;
            }
            // Blocks sit on a grid, so equal area means an exact tiling.
            ASSERT_EQ(area, uint64_t{sw} * sh) << "subband " << c;
            // The sum over the subbands, kept in 64 bits, is compared with the stored total below.
            total += d.blockCount(c);
          }
          EXPECT_EQ(d.totalBlocks, total);
        }
      }
    }
  }
}

// Blocks are numbered row by row. Widths run 32, 32, 32, 4 and heights 32, 32, 6, so index 11 is 2
// * 4 + 3: row 2, column 3, covering x 96 to 99 and y 64 to 69.
TEST(ImageDesc, PartialLastRowAndColumn) {
  const HVOX3ImageDesc d = makeDesc(100, 70, 0, 32);
  ASSERT_EQ(d.blocksAcross(0), 4);
  ASSERT_EQ(d.blocksDown(0), 3);
  uint16_t w = 0, h = 0;
  d.blockSize(0, 3, w, h);  // last column, first row
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 32);
  d.blockSize(0, 8, w, h);  // first column, last row
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(d.blockRect(0, 11), HVRect(96, 64, 99, 69));
  uint16_t row = 0, column = 0;
  d.blockRowColumn(0, 11, row, column);
  EXPECT_EQ(row, 2);
  EXPECT_EQ(column, 3);
}

// Splitting a side of 1 gives 1 low-pass sample and 0 high-pass ones, at each level again. Of the
// 13 subbands, just those that are low-pass both ways hold a block.
TEST(ImageDesc, OnePixelImage) {
  const HVOX3ImageDesc d = makeDesc(1, 1, 3, 64);
  ASSERT_EQ(d.validate(), HV_STATUS_SUCCESS);
  EXPECT_EQ(d.totalBlocks, 4u);  // code 0 and the three low-pass codes 1, 5, 9
  for (uint32_t c = 0; c < d.subbandCount; ++c) {
    const bool lowPass = c == 0 || (c - 1) % 4 == 0;
    EXPECT_EQ(d.blockCount(c), lowPass ? 1u : 0u) << c;
  }
  // The 7s prove that both outputs are written. Subband 2 has no columns, so the row cannot come
  // from dividing by the column count; the call has to answer 0, 0 instead.
  uint16_t row = 7, column = 7;
  d.blockRowColumn(2, 0, row, column);  // a subband without blocks
  EXPECT_EQ(row, 0);
  EXPECT_EQ(column, 0);
  // Codes past the table read as subbands without blocks.
  EXPECT_EQ(d.blockCount(200), 0u);
}

// With blocks of 64, codes 0 to 4 are 64 x 64 and hold one block each, while codes 5 to 8 are 128
// x 128 and hold 4: 21 in all. With blocks of 32 each count is four times as large, 84 in all.
TEST(ImageDesc, RebuildsTheTableAfterABlockSizeChange) {
  HVOX3ImageDesc d = makeDesc(256, 256, 2, 64);
  const HVOX3ImageDesc copy = d;
  EXPECT_EQ(d.totalBlocks, 1u + 4 * 1 + 4 * 4);
  // Assigning a field does not touch the table; totalBlocks and the block calls follow only after
  // buildSubbandTable.
  d.codeBlockSize = 32;
  ASSERT_EQ(d.buildSubbandTable(), HV_STATUS_SUCCESS);
  EXPECT_EQ(d.totalBlocks, 4u + 4 * 4 + 4 * 16);
  // The copy has a table of its own.
  EXPECT_EQ(copy.totalBlocks, 21u);
  EXPECT_EQ(copy.blocksAcross(8), 2);
  // A failed rebuild leaves an empty table, not the previous one, so stale block counts cannot be
  // used by mistake.
  d.codeBlockSize = 0;
  EXPECT_EQ(d.buildSubbandTable(), HV_STATUS_OX3_FORMAT_ERROR);
  EXPECT_EQ(d.subbandCount, 0);
  EXPECT_EQ(d.totalBlocks, 0u);
}

// b is set back to a before each change, so each inequality rests on one field alone.
TEST(ImageDesc, CopyAndEquality) {
  const HVOX3ImageDesc a = makeDesc(300, 200, 3, 64, 3);
  HVOX3ImageDesc b = a;
  EXPECT_TRUE(a == b);
  b.descWord26 = 9;
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  b.validRegion.x1 -= 1;
  EXPECT_FALSE(a == b);
  b = a;
  b.packetLayout = 0;
  EXPECT_FALSE(a == b);
}

// ---- validation ----------------------------------------------------------------

struct InvalidCase {
  // change is a plain function pointer, so the lambdas in the table must not capture. Each one is
  // applied to a valid 512 x 512 description with 5 levels and blocks of 64.
  const char* what;
  void (*change)(HVOX3ImageDesc&);
};

const InvalidCase kInvalidCases[] = {
    {"width 0", [](HVOX3ImageDesc& d) { d.width = 0; }},
    {"height 0", [](HVOX3ImageDesc& d) { d.height = 0; }},
    {"width 2^31", [](HVOX3ImageDesc& d) { d.width = 0x80000000u; }},
    {"64 levels", [](HVOX3ImageDesc& d) { d.levelCount = 64; }},
    {"no bands", [](HVOX3ImageDesc& d) { d.bandCount = 0; }},
    {"31 packets", [](HVOX3ImageDesc& d) { d.packetsPerBlockBand = 31; }},
    {"33 packets", [](HVOX3ImageDesc& d) { d.packetsPerBlockBand = 33; }},
    {"block size 0", [](HVOX3ImageDesc& d) { d.codeBlockSize = 0; }},
    {"first level above levels", [](HVOX3ImageDesc& d) { d.firstLevel = 6; }},
    {"inverted region", [](HVOX3ImageDesc& d) { d.validRegion = HVRect(10, 0, 9, 10); }},
    {"negative region", [](HVOX3ImageDesc& d) { d.validRegion = HVRect(-1, 0, 9, 10); }},
    {"region past the width", [](HVOX3ImageDesc& d) { d.validRegion = HVRect(0, 0, 512, 9); }},
    {"region past the height",
     [](HVOX3ImageDesc& d) { d.validRegion = HVRect(0, 0, 9, 512); }},
    {"region past the image at the first level",
     [](HVOX3ImageDesc& d) {
       // The valid region is measured at the first level, not on the full image. At level 1 the
       // image is 256 x 256, so an x1 of 256 is one too far.
       d.firstLevel = 1;
       d.validRegion = HVRect(0, 0, 256, 255);
     }},
    {"too many blocks across",
     [](HVOX3ImageDesc& d) {
       // One block per column makes 65536 across, one more than a 16-bit count holds.
       d.width = 65536;
       d.levelCount = 0;
       d.codeBlockSize = 1;
     }},
    {"too many blocks in all",
     [](HVOX3ImageDesc& d) {
       // Each subband stays within 65535 blocks a side, but the sum does not fit in 32 bits: 32768
       // * 32768 for code 0 plus 65535 * 65535 for the four others is 5368578049. Without the
       // level, 65535 * 65535 alone would still fit.
       d.width = 65535;
       d.height = 65535;
       d.levelCount = 1;
       d.codeBlockSize = 1;
     }},
};

TEST(ImageDesc, ValidateRefusesFieldsThatBreakTheArithmetic) {
  for (const auto& c : kInvalidCases) {
    SCOPED_TRACE(c.what);
    HVOX3ImageDesc d = makeDesc(512, 512, 5, 64);
    // Checks the starting point first, so that a refusal below can come only from the change.
    ASSERT_EQ(d.validate(), HV_STATUS_SUCCESS);
    c.change(d);
    EXPECT_EQ(d.validate(), HV_STATUS_OX3_FORMAT_ERROR);
    EXPECT_EQ(d.buildSubbandTable(), HV_STATUS_OX3_FORMAT_ERROR);
    EXPECT_EQ(d.subbandCount, 0);
    HVDescTestStream out;
    // The writer must validate before its first byte, so that a refused description leaves nothing
    // in the stream.
    EXPECT_EQ(writeImageInfoPayload(out, d, HV_OX3_DESC_FLAG_NEW_ITEM),
              HV_STATUS_OX3_FORMAT_ERROR);
    EXPECT_TRUE(out.bytes().empty());
  }
}

TEST(ImageDesc, ValidateAcceptsTheLimits) {
  HVOX3ImageDesc d = makeDesc(65535, 1, 0, 1);  // 65535 blocks across
  EXPECT_EQ(d.validate(), HV_STATUS_SUCCESS);
  EXPECT_EQ(d.totalBlocks, 65535u);
  // The largest sides and the most levels together: 4 * 63 + 1 = 253 subbands. The large block
  // size is needed as well, as it keeps the finest subbands at 16385 blocks a side.
  d = makeDesc(0x7FFFFFFF, 0x7FFFFFFF, 63, 0xFFFF);
  EXPECT_EQ(d.validate(), HV_STATUS_SUCCESS);
  EXPECT_EQ(d.subbandCount, 253);
  // At level 63 the image has shrunk to a single pixel, so (0, 0, 0, 0) is the one region that
  // fits.
  d.firstLevel = 63;
  d.validRegion = HVRect(0, 0, 0, 0);
  EXPECT_EQ(d.validate(), HV_STATUS_SUCCESS);
}

// ---- regions at a level --------------------------------------------------------

// A 512 x 512 image of 5 levels, cropped at level 2 to (10, 20, 99, 119).
HVOX3ImageDesc croppedDesc() {
  // The region must lie inside the 128 x 128 image of level 2. The fields are assigned without a
  // table rebuild, since the subbands depend on neither of them.
  HVOX3ImageDesc d = makeDesc(512, 512, 5, 64);
  d.firstLevel = 2;
  d.validRegion = HVRect(10, 20, 99, 119);
  d.adjusted = true;
  return d;
}

// With levelFlag the level counts from the first level, otherwise from the full image.
// useValidRegion chooses the crop instead of the whole image.
struct RegionCase {
  int32_t level;
  bool levelFlag, useValidRegion;
  HVRect out;
};

// For the crop, whose first level is 2, going down a level halves the corners rounding down: 99
// gives 49. Going up, the last column is doubled as an end: (99 + 1) * 2 - 1 = 199. For the whole
// image at level 1 with the flag, the level is 1 + 2 = 3, where 512 becomes 64 and the last column
// 63.
const RegionCase kRegionCases[] = {
    {0, true, true, {10, 20, 99, 119}},
    {1, true, true, {5, 10, 49, 59}},
    {3, false, true, {5, 10, 49, 59}},  // absolute level 3 = 1 below the first level
    {2, false, true, {10, 20, 99, 119}},
    {-1, true, true, {20, 40, 199, 239}},
    {0, false, false, {0, 0, 511, 511}},
    {1, false, false, {0, 0, 255, 255}},
    {1, true, false, {0, 0, 63, 63}},  // raised by the first level
    {-1, false, false, {0, 0, 1023, 1023}},
    {-2, true, false, {0, 0, 511, 511}},
    {9, false, false, {0, 0, 0, 0}},
};

TEST(ImageDesc, RegionAtLevel) {
  const HVOX3ImageDesc d = croppedDesc();
  for (const auto& c : kRegionCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " flag " << c.levelFlag
                                    << " valid " << c.useValidRegion);
    HVRect out;
    ASSERT_EQ(d.regionAtLevel(c.level, c.levelFlag, c.useValidRegion, out),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(out, c.out);
  }
}

TEST(ImageDesc, LevelRectClampsMagnifiedRegionsToTheImage) {
  const HVOX3ImageDesc d = makeDesc(512, 512, 5, 64);
  HVRect out;
  // Magnified by 2 the right edge would be 601 * 2 - 1 = 1201; it is cut to 1023, the last column
  // of the image at level -1.
  ASSERT_EQ(d.levelRect(-1, HVRect(0, 0, 600, 511), false, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(0, 0, 1023, 1023));
  // Positive levels are not clamped.
  ASSERT_EQ(d.levelRect(1, HVRect(0, 0, 600, 511), false, out), HV_STATUS_SUCCESS);
  // 600 / 2 = 300 stays, although the image at level 1 ends at column 255. A caller that needs it
  // inside the image must clip it.
  EXPECT_EQ(out, HVRect(0, 0, 300, 255));
  // With the valid origin the clamp is at the first level plus the level.
  const HVOX3ImageDesc c = croppedDesc();
  // The rectangle is relative to the valid origin (10, 20), which doubles to (20, 40). First level
  // 2 plus -1 is level 1, where the image ends at 255.
  ASSERT_EQ(c.levelRect(-1, HVRect(0, 0, 400, 400), true, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(20, 40, 255, 255));
}

TEST(ImageDesc, RegionsThatDoNotFitAreRefused) {
  const HVOX3ImageDesc d = makeDesc(512, 512, 5, 64);
  // Recognisable values, to show that a refused call leaves the output as it was.
  HVRect out(1, 2, 3, 4);
  EXPECT_EQ(d.regionAtLevel(-40, true, false, out), HV_STATUS_OX3_INTEGER_OVERFLOW);
  EXPECT_EQ(d.regionAtLevel(-128, true, true, out), HV_STATUS_OX3_INTEGER_OVERFLOW);
  // 512 * 2^23 is 2^32, far above the largest int32 corner. At -22 the side is 2^31, and its last
  // column is exactly INT32_MAX.
  EXPECT_EQ(d.levelRect(-23, HVRect(0, 0, 511, 511), false, out),
            HV_STATUS_OX3_INTEGER_OVERFLOW);
  EXPECT_EQ(out, HVRect(1, 2, 3, 4));
  // The smallest int32 has no positive counterpart, so a level like this must be refused before it
  // is negated for use as a shift count.
  EXPECT_EQ(d.levelRect(std::numeric_limits<int32_t>::min(), HVRect(0, 0, 1, 1), true, out),
            HV_STATUS_OX3_INTEGER_OVERFLOW);
  // The largest magnification that still fits.
  EXPECT_EQ(d.regionAtLevel(-22, true, false, out), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(0, 0, INT32_MAX, INT32_MAX));
}

// ---- payload: bytes to fields ----------------------------------------------------

TEST(ImageInfoPayload, ReadsTheFields) {
  PayloadFields f;
  f.width = 640;
  f.height = 480;
  f.bands = 4;
  f.sampleBits = 15;
  f.rangeMin = -32768;
  f.rangeMax = 32767;
  f.colourSpace = 11;
  f.byte31 = 5;
  HVOX3ImageInfoPayload p;
  ASSERT_EQ(readSpan(f.bytes(), p), HV_STATUS_SUCCESS);
  const HVOX3ImageDesc& d = *p.desc;
  EXPECT_EQ(p.flagWord, 6u);
  EXPECT_EQ(d.imageId, 7u);
  EXPECT_EQ(d.width, 640u);
  EXPECT_EQ(d.height, 480u);
  EXPECT_EQ(d.levelCount, 5);
  EXPECT_EQ(d.bandCount, 4);
  EXPECT_EQ(d.packetsPerBlockBand, 32);
  EXPECT_EQ(d.codeBlockSize, 64);
  EXPECT_EQ(d.dataType, HV_OX3_DATATYPE_SINT16);
  EXPECT_EQ(d.bytesPerSample(), 2u);
  EXPECT_EQ(d.rangeMin, -32768);
  EXPECT_EQ(d.rangeMax, 32767);
  // The description keeps the stored colour code; colorSpaceFromOX3 is a separate step.
  EXPECT_EQ(d.colourSpace, 11u);
  EXPECT_EQ(d.descByte24, 0x24u);
  EXPECT_EQ(d.colourTransform, 4u);
  EXPECT_EQ(d.descWord26, 0x26262626u);
  EXPECT_EQ(d.descByte30, 0x30u);
  EXPECT_EQ(d.descByte31, 5u);
  EXPECT_TRUE(d.optimizable);
  EXPECT_FALSE(d.adjusted);
  // Without a region record the valid region is the whole image, with corners one less than the
  // sizes.
  EXPECT_EQ(d.validRegion, HVRect(0, 0, 639, 479));
  EXPECT_EQ(d.firstLevel, 0);
  // These two do not come from the payload. The reader sets 0 and 5 whatever descByte31 holds, so
  // DescriptionsRoundTrip must build its descriptions with the same pair to compare equal.
  EXPECT_EQ(d.packetOrder, 0u);
  EXPECT_EQ(d.packetLayout, 5u);
}

struct RegionRecordCase {
  uint32_t rx0, ry0, rx1, ry1;
  uint8_t firstLevel;
  HVStatus status;
  // True when the record says more than the default does: a first level above 0 or a region
  // smaller than the image. A record that covers the full image at level 0 leaves it false.
  bool adjusted;
};

// On a 512 x 512 image with flag bits 1 and 15.
const RegionRecordCase kRegionRecordCases[] = {
    {100, 200, 411, 511, 0, HV_STATUS_SUCCESS, true},
    {0, 0, 255, 255, 1, HV_STATUS_SUCCESS, true},
    {0, 0, 511, 511, 0, HV_STATUS_SUCCESS, false},
    {0, 0, 0, 0, 5, HV_STATUS_SUCCESS, true},
    // Regions that do not fit the image, or the first level, are refused.
    {100, 200, 611, 711, 0, HV_STATUS_OX3_FORMAT_ERROR, false},
    {0, 0, 511, 511, 1, HV_STATUS_OX3_FORMAT_ERROR, false},
    {10, 0, 9, 10, 0, HV_STATUS_OX3_FORMAT_ERROR, false},
    {0, 0, 10, 10, 6, HV_STATUS_OX3_FORMAT_ERROR, false},
    {0xFFFFFFFF, 0, 10, 10, 0, HV_STATUS_OX3_FORMAT_ERROR, false},
    {0, 0, 0x80000000u, 10, 0, HV_STATUS_OX3_FORMAT_ERROR, false},
};

TEST(ImageInfoPayload, ReadsTheRegionRecord) {
  for (const auto& c : kRegionRecordCases) {
    SCOPED_TRACE(testing::Message() << c.rx0 << " " << c.ry0 << " " << c.rx1 << " " << c.ry1
                                    << " level " << int{c.firstLevel});
    PayloadFields f;
    // Bits 15 and 1. Bit 2 is left out, so optimizable must come out false below.
    f.flags = 0x8002;
    f.rx0 = c.rx0;
    f.ry0 = c.ry0;
    f.rx1 = c.rx1;
    f.ry1 = c.ry1;
    f.firstLevel = c.firstLevel;
    const Bytes bytes = f.bytes();
    ASSERT_EQ(bytes.size(), 57u);
    HVOX3ImageInfoPayload p;
    ASSERT_EQ(readSpan(bytes, p), c.status);
    ASSERT_TRUE(p.desc);
    if (c.status != HV_STATUS_SUCCESS) {
      // The description stays, as it was without the record.
      EXPECT_EQ(p.desc->validRegion, HVRect(0, 0, 511, 511));
      EXPECT_EQ(p.desc->firstLevel, 0);
      EXPECT_EQ(p.desc->validate(), HV_STATUS_SUCCESS);
      continue;
    }
    EXPECT_FALSE(p.desc->optimizable);
    EXPECT_EQ(p.desc->adjusted, c.adjusted);
    EXPECT_EQ(p.desc->validRegion, HVRect(c.rx0, c.ry0, c.rx1, c.ry1));
    EXPECT_EQ(p.desc->firstLevel, c.firstLevel);
    // Written back, the 57 bytes are the same.
    HVDescTestStream out;
    // For the record covering the whole image, adjusted is false, and bit 15 in the flag word
    // alone makes the writer put the record out again.
    ASSERT_EQ(writeImageInfoPayload(out, *p.desc, p.flagWord), HV_STATUS_SUCCESS);
    EXPECT_EQ(out.bytes(), bytes);
  }
}

struct PayloadErrorCase {
  const char* what;
  void (*change)(PayloadFields&);
  size_t keep;  // bytes kept of the payload; 0 keeps all
  uint32_t flagA, flagB;
  HVStatus status;
  // Tells how far the reader came: true when the 32 field bytes were accepted and the refusal came
  // later, at the region record or at flag bit 17.
  bool descKept;
};

const PayloadErrorCase kPayloadErrorCases[] = {
    {"flag bit 0", [](PayloadFields& f) { f.flags |= 1; }, 0, 0, 0,
     HV_STATUS_OX3_BAD_VERSION, false},
    {"flag bit 6", [](PayloadFields& f) { f.flags |= 0x40; }, 0, 0, 0,
     HV_STATUS_OX3_BAD_VERSION, false},
    {"flag bit 8", [](PayloadFields& f) { f.flags |= 0x100; }, 0, 0, 0,
     HV_STATUS_OX3_BAD_VERSION, false},
    {"flag bit 14", [](PayloadFields& f) { f.flags |= 0x4000; }, 0, 0, 0,
     HV_STATUS_OX3_BAD_VERSION, false},
    {"flag bit 18", [](PayloadFields& f) { f.flags |= 0x40000; }, 0, 0, 0,
     HV_STATUS_OX3_BAD_VERSION, false},
    {"flag bit 63", [](PayloadFields& f) { f.flags |= 1ull << 63; }, 0, 0, 0,
     HV_STATUS_OX3_BAD_VERSION, false},
    {"flag bit 17", [](PayloadFields& f) { f.flags |= 0x20000; }, 0, 0, 0,
     HV_STATUS_OX3_BAD_VERSION, true},
    {"key flagA", [](PayloadFields&) {}, 0, 1, 0, HV_STATUS_OX3_READ_ERROR, false},
    {"key flagB", [](PayloadFields&) {}, 0, 0, 1, HV_STATUS_OX3_READ_ERROR, false},
    {"descByte31 0", [](PayloadFields& f) { f.byte31 = 0; }, 0, 0, 0,
     HV_STATUS_OX3_READ_ERROR, false},
    {"descByte31 6", [](PayloadFields& f) { f.byte31 = 6; }, 0, 0, 0,
     HV_STATUS_OX3_READ_ERROR, false},
    {"7 bytes", [](PayloadFields&) {}, 7, 0, 0, HV_STATUS_OX3_READ_ERROR, false},
    {"39 bytes", [](PayloadFields&) {}, 39, 0, 0, HV_STATUS_OX3_READ_ERROR, false},
    {"region record missing", [](PayloadFields& f) { f.flags |= HV_OX3_DESC_FLAG_REGION; },
     40, 0, 0, HV_STATUS_OX3_READ_ERROR, true},
    {"region record short", [](PayloadFields& f) { f.flags |= HV_OX3_DESC_FLAG_REGION; },
     56, 0, 0, HV_STATUS_OX3_READ_ERROR, true},
    {"31 packets per block and band", [](PayloadFields& f) { f.packets = 31; }, 0, 0, 0,
     HV_STATUS_OX3_FORMAT_ERROR, false},
    {"no bands", [](PayloadFields& f) { f.bands = 0; }, 0, 0, 0, HV_STATUS_OX3_FORMAT_ERROR,
     false},
    {"block size 0", [](PayloadFields& f) { f.blockSize = 0; }, 0, 0, 0,
     HV_STATUS_OX3_FORMAT_ERROR, false},
    {"64 levels", [](PayloadFields& f) { f.levels = 64; }, 0, 0, 0,
     HV_STATUS_OX3_FORMAT_ERROR, false},
    {"width 0", [](PayloadFields& f) { f.width = 0; }, 0, 0, 0, HV_STATUS_OX3_FORMAT_ERROR,
     false},
    {"width 2^32 - 1", [](PayloadFields& f) { f.width = 0xFFFFFFFF; }, 0, 0, 0,
     HV_STATUS_OX3_FORMAT_ERROR, false},
    {"block grid too wide",
     [](PayloadFields& f) {
       // The width itself is legal, but with blocks of 1 the finest subbands would be about 2^30
       // blocks across, far over the 65535 limit.
       f.width = 0x7FFFFFFF;
       f.blockSize = 1;
     },
     0, 0, 0, HV_STATUS_OX3_FORMAT_ERROR, false},
};

TEST(ImageInfoPayload, RefusesBadPayloads) {
  for (const auto& c : kPayloadErrorCases) {
    SCOPED_TRACE(c.what);
    PayloadFields f;
    c.change(f);
    Bytes bytes = f.bytes();
    if (c.keep != 0) bytes.resize(c.keep);
    HVOX3ImageInfoPayload p;
    EXPECT_EQ(readSpan(bytes, p, c.flagA, c.flagB), c.status);
    EXPECT_EQ(p.desc != nullptr, c.descKept);
    // The flag word is handed out only on success. It stays 0 even where the description is kept,
    // so the status must be checked before either is used.
    EXPECT_EQ(p.flagWord, 0u);
  }
}

TEST(ImageInfoPayload, IgnoresBytesAfterTheForm) {
  PayloadFields f;
  Bytes bytes = f.bytes();
  bytes.resize(100, 0xEE);
  HVOX3ImageInfoPayload p;
  EXPECT_EQ(readSpan(bytes, p), HV_STATUS_SUCCESS);
}

// ---- payload from a stream ------------------------------------------------------

TEST(ImageInfoPayload, StreamReadStopsWhereThePartsStop) {
  // A forbidden flag bit: only the flag word is consumed.
  PayloadFields bad;
  bad.flags |= 1;
  HVDescTestStream s1(bad.bytes());
  HVOX3ImageInfoPayload p;
  // The payload length is the second argument. Forbidden bits are tested before the fields are
  // read, which leaves the stream at 8.
  EXPECT_EQ(readImageInfoPayload(s1, 40, 0, 0, 1, p), HV_STATUS_OX3_BAD_VERSION);
  EXPECT_EQ(s1.tell(), 8);

  // Bit 17: refused after the 40 bytes, the description kept.
  PayloadFields byteFlag;
  byteFlag.flags |= HV_OX3_DESC_FLAG_BYTE;
  HVDescTestStream s2(byteFlag.bytes());
  EXPECT_EQ(readImageInfoPayload(s2, 40, 0, 0, 1, p), HV_STATUS_OX3_BAD_VERSION);
  EXPECT_EQ(s2.tell(), 40);
  EXPECT_TRUE(p.desc);

  // A well-formed payload in a longer item: 40 bytes read, the rest left.
  PayloadFields good;
  Bytes longer = good.bytes();
  longer.resize(64, 0xAB);
  HVDescTestStream s3(longer);
  EXPECT_EQ(readImageInfoPayload(s3, 64, 0, 0, 1, p), HV_STATUS_SUCCESS);
  // The reader does not skip to the end of the item, so whoever reads the next item has to move
  // the stream there.
  EXPECT_EQ(s3.tell(), 40);
}

TEST(ImageInfoPayload, StreamReadKeepsToThePayloadLength) {
  // The region record stands in the stream, but behind the payload's end:
  // it belongs to the next item and must not be read.
  PayloadFields f;
  f.flags |= HV_OX3_DESC_FLAG_REGION;
  f.rx1 = 99;
  const Bytes bytes = f.bytes();
  for (uint64_t length : {0ull, 8ull, 39ull, 40ull, 56ull}) {
    SCOPED_TRACE(length);
    HVDescTestStream s(bytes);
    HVOX3ImageInfoPayload p;
    EXPECT_EQ(readImageInfoPayload(s, length, 0, 0, 1, p), HV_STATUS_OX3_READ_ERROR);
    // Reading goes up to the given length and no further, even though the stream holds all 57
    // bytes. From 40 on the fields are complete and the description is kept; at 40 and 56 just the
    // record falls short.
    EXPECT_EQ(s.tell(), static_cast<int64_t>(length));
    EXPECT_EQ(p.desc != nullptr, length >= 40);
  }
  HVDescTestStream s(bytes);
  HVOX3ImageInfoPayload p;
  ASSERT_EQ(readImageInfoPayload(s, 57, 0, 0, 1, p), HV_STATUS_SUCCESS);
  EXPECT_EQ(p.desc->validRegion, HVRect(0, 0, 99, 511));
  EXPECT_TRUE(p.desc->adjusted);
  // A stream that ends early reads short as well.
  HVDescTestStream cut(Bytes(bytes.begin(), bytes.begin() + 50));
  // Here the length promises 57 bytes and the stream has 50, so the shortage comes from the stream
  // and must give the same status.
  EXPECT_EQ(readImageInfoPayload(cut, 57, 0, 0, 1, p), HV_STATUS_OX3_READ_ERROR);
}

// ---- payload writer -------------------------------------------------------------

TEST(ImageInfoPayload, NewItemFlagsRoundTripToTheSameBytes) {
  // The defaults carry flag word 6 and no record, so the writer must not add one to a description
  // that was never cropped.
  PayloadFields f;
  const Bytes bytes = f.bytes();
  HVOX3ImageInfoPayload p;
  ASSERT_EQ(readSpan(bytes, p), HV_STATUS_SUCCESS);
  EXPECT_TRUE(p.desc->optimizable);
  EXPECT_FALSE(p.desc->adjusted);
  EXPECT_EQ(p.desc->validRegion, HVRect(0, 0, 511, 511));
  HVDescTestStream out;
  ASSERT_EQ(writeImageInfoPayload(out, *p.desc, p.flagWord), HV_STATUS_SUCCESS);
  EXPECT_EQ(out.bytes(), bytes);
}

TEST(ImageInfoPayload, DescriptionsRoundTrip) {
  // The cases vary the item's flag word against the description: the last has 0x8000 while
  // optimizable is true, so the writer must add bit 2. Its 77 x 77 image is a single pixel at
  // level 7, which makes (0, 0, 0, 0) the whole region there.
  const struct {
    uint32_t w, h;
    uint8_t levels;
    uint16_t bs, bands;
    uint32_t dataType;
    int32_t lo, hi;
    bool optimizable;
    uint8_t firstLevel;
    HVRect region;
    uint64_t flags;
  } cases[] = {
      {1, 1, 0, 1, 1, HV_OX3_DATATYPE_UINT8, 0, 255, false, 0, {0, 0, 0, 0}, 0},
      {512, 300, 5, 64, 3, HV_OX3_DATATYPE_UINT16, 0, 65535, true, 0, {0, 0, 511, 299}, 6},
      {512, 300, 5, 32, 4, HV_OX3_DATATYPE_SINT16, -4000, 4000, true, 2, {3, 4, 50, 60}, 6},
      {1000, 10, 3, 16, 1, HV_OX3_DATATYPE_SINT32, INT32_MIN, INT32_MAX, false, 0,
       {10, 0, 999, 9}, 0x1001A},
      {77, 77, 7, 8, 2, HV_OX3_DATATYPE_UINT24, 0, 1 << 24, true, 7, {0, 0, 0, 0}, 0x8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    HVOX3ImageDesc d(9, c.w, c.h, c.levels, c.bands, 32, c.bs, c.dataType, c.lo, c.hi,
                     HV_OX3_COLOURSPACE_MULTIBAND, 3, HV_OX3_COLOURTRANSFORM_RCT, 4, 2, 0xABCD,
                     c.optimizable, 0, 5);
    d.firstLevel = c.firstLevel;
    d.validRegion = c.region;
    // The same rule the reader applies to a region record. If the two differed, the comparison
    // with the description read back would fail.
    d.adjusted = c.firstLevel != 0 || c.region != HVRect(0, 0, c.w - 1, c.h - 1);
    ASSERT_EQ(d.validate(), HV_STATUS_SUCCESS);
    HVDescTestStream out;
    ASSERT_EQ(writeImageInfoPayload(out, d, c.flags), HV_STATUS_SUCCESS);
    const bool withRegion = d.adjusted || (c.flags & HV_OX3_DESC_FLAG_REGION) != 0;
    EXPECT_EQ(out.bytes().size(), withRegion ? 57u : 40u);
    HVOX3ImageInfoPayload p;
    ASSERT_EQ(readSpan(out.bytes(), p), HV_STATUS_SUCCESS);
    HVOX3ImageDesc expected = d;
    expected.imageId = 7;  // from the key
    EXPECT_TRUE(*p.desc == expected);
    EXPECT_EQ(p.desc->totalBlocks, d.totalBlocks);
    // The flags come back as written, not as passed in: bit 2 follows optimizable and bit 15 is
    // set when a region had to be stored.
    EXPECT_EQ(p.flagWord, imageInfoFlagsToWrite(d, c.flags));
  }
}

TEST(ImageInfoPayload, WriterKeepsTheRegionOfAnAdjustedDescription) {
  HVOX3ImageDesc d = makeDesc(512, 512, 5, 64);
  d.validRegion = HVRect(0, 0, 99, 99);
  d.adjusted = true;
  // The item's flag word has lost bit 15; the region is written all the same.
  HVDescTestStream out;
  ASSERT_EQ(writeImageInfoPayload(out, d, HV_OX3_DESC_FLAG_NEW_ITEM), HV_STATUS_SUCCESS);
  ASSERT_EQ(out.bytes().size(), 57u);
  HVOX3ImageInfoPayload p;
  ASSERT_EQ(readSpan(out.bytes(), p), HV_STATUS_SUCCESS);
  EXPECT_EQ(p.desc->validRegion, HVRect(0, 0, 99, 99));
  // Bit 2 follows the description, whatever the item's word says.
  d.optimizable = false;
  EXPECT_EQ(imageInfoFlagsToWrite(d, 0x6) & HV_OX3_DESC_FLAG_OPTIMIZABLE, 0u);
}

TEST(ImageInfoPayload, WriterRefusesWhatTheReaderRefuses) {
  const HVOX3ImageDesc good = makeDesc(64, 64, 2, 32);
  // The same forbidden bits the reader is tested with, each added to the valid word 6. They are
  // checked before output starts, so nothing is written.
  for (uint64_t bit : {0x1ull, 0x40ull, 0x100ull, 0x4000ull, 0x40000ull, 1ull << 63}) {
    HVDescTestStream out;
    EXPECT_EQ(writeImageInfoPayload(out, good, 6 | bit), HV_STATUS_OX3_BAD_VERSION) << bit;
    EXPECT_TRUE(out.bytes().empty());
  }
  HVOX3ImageDesc badByte = good;
  badByte.descByte31 = 6;
  HVDescTestStream out1;
  // The reader answers READ_ERROR to this value and the writer FORMAT_ERROR, so the two directions
  // cannot be checked with one status.
  EXPECT_EQ(writeImageInfoPayload(out1, badByte, 6), HV_STATUS_OX3_FORMAT_ERROR);
  EXPECT_TRUE(out1.bytes().empty());
  // Bit 17: everything written, then refused.
  HVDescTestStream out2;
  EXPECT_EQ(writeImageInfoPayload(out2, good, 6 | HV_OX3_DESC_FLAG_BYTE),
            HV_STATUS_OX3_NOTREACHED);
  // A filled stream does not mean success: all 40 bytes are out before the status reports the
  // refusal.
  EXPECT_EQ(out2.bytes().size(), 40u);
}

TEST(ImageInfoPayload, ShortWritesFail) {
  HVOX3ImageDesc d = makeDesc(64, 64, 2, 32);
  // The limits stop the output before the flag word, right after it, and one byte before the end.
  for (size_t limit : {0u, 8u, 39u}) {
    HVDescTestStream out({}, limit);
    EXPECT_EQ(writeImageInfoPayload(out, d, 6), HV_STATUS_OX3_WRITE_ERROR) << limit;
  }
  // The fields alone, without the flag word, take 32 bytes, so 31 is one short.
  HVDescTestStream out({}, 31);
  EXPECT_EQ(writeImageDescFields(d, out), HV_STATUS_OX3_WRITE_ERROR);
  // A crop makes the writer add the 17-byte record, 57 bytes in all. With room for 56, the write
  // fails on the last one, the first level. Without the crop the 40 bytes would fit.
  d.firstLevel = 1;
  d.validRegion = HVRect(0, 0, 9, 9);
  HVDescTestStream out2({}, 56);
  EXPECT_EQ(writeImageInfoPayload(out2, d, 6), HV_STATUS_OX3_WRITE_ERROR);
}

// ---- hostile payloads -----------------------------------------------------------

// Every truncation and many corruptions of a valid payload give a status or a
// description that passes validation and writes back to the same fields.
TEST(ImageInfoPayload, SurvivesTruncationAndCorruption) {
  PayloadFields f;
  // Bits 1, 2 and 15. At first level 2 the image is 250 x 175, which the region up to (200, 150)
  // fits.
  f.flags = 0x8006;
  f.width = 1000;
  f.height = 700;
  f.levels = 4;
  f.blockSize = 32;
  f.rx0 = 10;
  f.ry0 = 20;
  f.rx1 = 200;
  f.ry1 = 150;
  f.firstLevel = 2;
  const Bytes valid = f.bytes();
  {
    HVOX3ImageInfoPayload p;
    // If the base payload were refused, the loops below would test little, so stop here.
    ASSERT_EQ(readSpan(valid, p), HV_STATUS_SUCCESS);
  }
  // Reads the same bytes from memory and from a stream, which must agree on the status. A refused
  // payload may still leave a description, but it must be a valid one. An ASSERT in here returns
  // from the lambda only, so the loops go on with the next payload.
  auto check = [](const Bytes& bytes) {
    HVOX3ImageInfoPayload p;
    const HVStatus s = readSpan(bytes, p);
    HVDescTestStream stream(bytes);
    HVOX3ImageInfoPayload q;
    EXPECT_EQ(readImageInfoPayload(stream, bytes.size(), 0, 0, 7, q), s);
    if (s != HV_STATUS_SUCCESS) {
      if (p.desc) {
        EXPECT_EQ(p.desc->validate(), HV_STATUS_SUCCESS);
      }
      return;
    }
    ASSERT_EQ(p.desc->validate(), HV_STATUS_SUCCESS);
    EXPECT_EQ(p.desc->subbandCount, 4 * p.desc->levelCount + 1);
    HVRect r;
    EXPECT_EQ(p.desc->regionAtLevel(0, true, true, r), HV_STATUS_SUCCESS);
    HVDescTestStream out;
    ASSERT_EQ(writeImageInfoPayload(out, *p.desc, p.flagWord), HV_STATUS_SUCCESS);
    HVOX3ImageInfoPayload again;
    ASSERT_EQ(readSpan(out.bytes(), again), HV_STATUS_SUCCESS);
    // Compares descriptions and not bytes, because a payload need not come back unchanged: a
    // sample bit count of 0xFF is read as no data type and then counts as 0.
    EXPECT_TRUE(*again.desc == *p.desc);
  };
  // Bit 15 promises 57 bytes, so each shorter cut must fail, even the one at 40 where the fields
  // are complete. The cut at 0 hands the reader an empty vector, whose data() may be null.
  for (size_t n = 0; n < valid.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "cut at " << n);
    HVOX3ImageInfoPayload p;
    EXPECT_NE(readSpan(Bytes(valid.begin(), valid.begin() + n), p), HV_STATUS_SUCCESS);
    check(Bytes(valid.begin(), valid.begin() + n));
  }
  std::set<HVStatus> seen;
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      for (int mode = 0; mode < 2; ++mode) {
        Bytes bytes = valid;
        // Mode 0 replaces the byte and mode 1 flips the bits set in v. Flipping with 0 leaves the
        // payload intact, so SUCCESS is sure to be among the results.
        bytes[i] = mode == 0 ? v : static_cast<uint8_t>(bytes[i] ^ v);
        SCOPED_TRACE(testing::Message() << "byte " << i << " mode " << mode << " value "
                                        << int{v});
        check(bytes);
        HVOX3ImageInfoPayload p;
        seen.insert(readSpan(bytes, p));
      }
    }
  }
  // The corruptions reach every kind of refusal.
  EXPECT_TRUE(seen.count(HV_STATUS_SUCCESS));
  EXPECT_TRUE(seen.count(HV_STATUS_OX3_BAD_VERSION));
  // The payloads here have their full length and the key flags are 0, so this status comes from
  // descByte31, for example when byte 39 is set to 0.
  EXPECT_TRUE(seen.count(HV_STATUS_OX3_READ_ERROR));
  EXPECT_TRUE(seen.count(HV_STATUS_OX3_FORMAT_ERROR));
}

}  // namespace
}  // namespace Halvern
