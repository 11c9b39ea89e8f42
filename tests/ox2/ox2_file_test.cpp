/*
 * Checks how OX2 files are indexed, tiled and decoded, on small streams built in memory. A Stream
 * description goes through buildStream, which also reports the offsets it wrote, then into a
 * memory stream and an HVOX2ImageFile whose initialize reads the header and the subband indexes.
 * From there tests look up tiles and blocks directly, or decode through HVOX2DecodeState:
 * setRegion first, then one decodeStrip per strip in order, then finish. Grid and geometry tests
 * need no stream at all. The last tests damage or cut valid streams and look at the status that
 * comes back.
 */
#include "ox2/ox2_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "image/pixel.h"
#include "image/pixel_buffer.h"
#include "support/delegates.h"
#include "support/status.h"
#include "tests/support/delegate_fakes_testutil.h"
#include "tools/ox2_stream_writer.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;
using ox2test::Band;
using ox2test::emptyBlock;
using ox2test::fixedCodeBand;
using ox2test::Layout;
using ox2test::memoryStream;
using ox2test::Stream;
using ox2test::Subband;
using ox2test::Tile;

// Stands for a band a tile has no data for, which the tests expect to come back as a null block
// source.
Band absentBand() {
  Band b;
  b.present = false;
  return b;
}

// A band of raw blocks (their decoding does not matter here).
Band rawBand(uint32_t bw, uint32_t bh, std::vector<Bytes> blocks) {
  Band b;
  b.blockWidth = bw;
  b.blockHeight = bh;
  b.blocks = std::move(blocks);
  return b;
}

// The file points to the stream, so it is declared after it and destroyed before it. Moving the
// struct leaves both objects where they are on the heap, which keeps that pointer valid. The
// status starts as a failure so that an unopened value never passes for a good one.
struct Opened {
  Bytes bytes;
  Layout layout;
  std::unique_ptr<HVDynamicMemStream> stream;
  std::unique_ptr<HVOX2ImageFile> file;
  HVStatus status = HV_STATUS_FAILURE;
};

// The status of initialize is stored and not checked here, so each test must look at it before
// using the file.
Opened open(const Stream& s, bool preload = false, bool keepOpen = false) {
  Opened o;
  o.bytes = ox2test::buildStream(s, &o.layout);
  o.stream = memoryStream(o.bytes);
  o.file = std::make_unique<HVOX2ImageFile>(o.stream.get(), false, keepOpen, preload);
  o.status = o.file->initialize();
  return o;
}

// Two bands, one level: subband 0 with three tiles (the middle one without
// bands), subband 1 absent, subband 2 with no tiles, subband 3 with one tile.
Stream twoBandStream(bool metadata) {
  // At one level a 16 x 8 image has subbands of 8 x 4, and all tiles below lie within that.
  Stream s;
  s.bands = 2;
  s.levels = 1;
  s.width = 16;
  s.height = 8;
  s.subbands.resize(4);
  // Each raw band needs as many blocks as its tile holds: this 4 x 4 tile with blocks of 2 x 4
  // takes two. Their different lengths, 5 and 2 bytes, let the block sizes be told apart.
  Tile t0{HVRect(0, 0, 3, 3), {absentBand(), rawBand(2, 4, {{0xFF, 0xA3, 1, 2, 3}, {0xFF, 0xA3}})}};
  Tile t1{HVRect(4, 0, 5, 3), {absentBand(), absentBand()}};
  Tile t2{HVRect(6, 0, 7, 3),
          {rawBand(2, 2, {{0xFF, 0xA3, 9}, {0xFF, 0xA3, 8, 8}}), rawBand(4, 4, {{0xFF, 0xA3, 7}})}};
  s.subbands[0].ditherX = 3;
  s.subbands[0].ditherY = 4;
  s.subbands[0].tiles = {t0, t1, t2};
  // This gives the subband an offset of 0, while subband 2 keeps its offset but has no tiles. Both
  // end up without an index, yet subband 2's offset still marks where subband 0 ends.
  s.subbands[1].present = false;
  Tile t3{HVRect(0, 0, 7, 3), {rawBand(8, 4, {{0xFF, 0xA3, 0x55, 0x66}}), absentBand()}};
  s.subbands[3].tiles = {t3};
  s.hasMetadata = metadata;
  s.metadata = {1, 2, 3, 4};
  return s;
}

// Offsets are compared with the layout the writer reported, so the test holds without fixed byte
// positions. It runs with and without metadata because that moves the end of the last subband.
TEST(OX2ImageFile, ReadsGeometryIndexesAndSubbandEnds) {
  for (bool metadata : {false, true}) {
    SCOPED_TRACE(metadata);
    Opened o = open(twoBandStream(metadata));
    ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
    const HVOX2ImageFile& f = *o.file;
    EXPECT_EQ(f.getWidth(), 16u);
    EXPECT_EQ(f.getHeight(), 8u);
    EXPECT_EQ(f.getLevelCount(), 1u);
    EXPECT_EQ(f.getBandCount(), 2u);
    EXPECT_EQ(f.getSubbandCount(), 4u);
    EXPECT_FALSE(f.hasCrop());
    EXPECT_EQ(f.getCropRect(), HVRect(0, 0, 15, 7));
    EXPECT_EQ(f.getVersion()[2], 7);
    EXPECT_EQ(f.getMetadataOffset(), o.layout.metadataOffset);
    EXPECT_EQ(f.getStreamSize(), o.bytes.size());
    // Closed again after set-up.
    EXPECT_FALSE(o.stream->isOpen());

    ASSERT_NE(f.getSubbandIndex(0), nullptr);
    EXPECT_EQ(f.getSubbandIndex(1), nullptr);  // offset 0
    EXPECT_EQ(f.getSubbandIndex(2), nullptr);  // no tiles
    ASSERT_NE(f.getSubbandIndex(3), nullptr);
    // One level gives subbands 0 to 3, so 4 is the first number out of range and is answered with
    // null.
    EXPECT_EQ(f.getSubbandIndex(4), nullptr);

    const HVOX2SubbandIndex& s0 = *f.getSubbandIndex(0);
    EXPECT_EQ(s0.getTileCount(), 3u);
    EXPECT_EQ(s0.getDitherOffsets()[0], 3);
    EXPECT_EQ(s0.getDitherOffsets()[1], 4);
    // Tile 0 lacks band 0, so its first offset is that of band 1. Tile 1 has no bands and reports
    // 0.
    EXPECT_EQ(s0.getFirstOffset(0), o.layout.bandOffsets[0][0][1]);
    EXPECT_EQ(s0.getFirstOffset(1), 0u);
    EXPECT_EQ(s0.getFirstOffset(2), o.layout.bandOffsets[0][2][0]);
    // A subband ends at the next subband that has an offset, tiles or not.
    EXPECT_EQ(s0.getSubbandEnd(), o.layout.subbandOffsets[2]);
    EXPECT_EQ(s0.getTileRect(2), HVRect(6, 0, 7, 3));
    // The last one ends at the metadata, else two bytes before the end.
    EXPECT_EQ(f.getSubbandIndex(3)->getSubbandEnd(),
              metadata ? o.layout.metadataOffset : o.bytes.size() - 2);
  }
}

// A block read hands out two bytes more than the block's own size. Those extra bytes belong to
// whatever follows in the stream, so the test checks them for each kind of neighbour: another
// block, another band's segment and the end of the stream.
TEST(OX2ImageFile, ReadsBlocksWithTheTwoBytesBehindThem) {
  for (bool preload : {false, true}) {
    SCOPED_TRACE(preload);
    Opened o = open(twoBandStream(false), preload);
    ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
    // Set-up left the stream closed, and direct tile and block calls are made here without a
    // decode state to open it.
    ASSERT_EQ(o.stream->open(), HV_STATUS_SUCCESS);
    HVOX2SubbandIndex& s0 = *o.file->getSubbandIndex(0);
    EXPECT_EQ(s0.hasTileCache(), preload);

    HVOX2Tile* tile = nullptr;
    std::unique_ptr<HVOX2Tile> owned;
    ASSERT_EQ(s0.loadTile(0, tile, owned), HV_STATUS_SUCCESS);
    ASSERT_NE(tile, nullptr);
    // With preloading, the index keeps the tile and the caller borrows it, so owned stays empty.
    // Without it, owned holds the tile, and the block source and its data must not be used once
    // owned is replaced.
    EXPECT_EQ(owned != nullptr, !preload);
    EXPECT_EQ(tile->getTileNumber(), 0u);
    EXPECT_EQ(tile->getRect(), HVRect(0, 0, 3, 3));
    EXPECT_EQ(tile->getBlockSource(0), nullptr);
    HVOX2BlockSource* src = tile->getBlockSource(1);
    ASSERT_NE(src, nullptr);
    EXPECT_FALSE(src->isEmpty());
    uint32_t bw = 0, bh = 0;
    src->getBlockSize(bw, bh);
    EXPECT_EQ(bw, 2u);
    EXPECT_EQ(bh, 4u);
    ASSERT_EQ(src->getBlockCount(), 2u);
    EXPECT_EQ(src->getBlockByteSize(0), 5u);
    // Tile 1 has no bands: the data of tile 0 runs up to tile 2's.
    EXPECT_EQ(src->getBlockByteSize(1), 2u);
    EXPECT_EQ(src->getBandEnd(), o.layout.bandOffsets[0][2][0]);
    const uint8_t* data = nullptr;
    ASSERT_EQ(src->readBlock(0, data), HV_STATUS_SUCCESS);
    // The block has 5 bytes; the last two are the start of block 1.
    EXPECT_EQ(Bytes(data, data + 7), (Bytes{0xFF, 0xA3, 1, 2, 3, 0xFF, 0xA3}));
    ASSERT_EQ(src->readBlock(1, data), HV_STATUS_SUCCESS);
    // Block 1 is just FF A3. Behind it lie the first bytes of the next band's code segment, in
    // tile 2, since tile 1 contributes no data.
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0xFF, 0xA3, 0xFF, 0xAA}));
    // A block number equal to the count is refused with a status, and its size reads as 0.
    EXPECT_EQ(src->readBlock(2, data), HV_STATUS_OX2_READ_ERROR);
    EXPECT_EQ(src->getBlockByteSize(2), 0u);

    // Loading again: the cached tile, or a fresh copy.
    HVOX2Tile* again = nullptr;
    // A second owner keeps the first tile alive. If owned were reused, the first tile would be
    // freed before the comparison and the new one could land at the same address.
    std::unique_ptr<HVOX2Tile> ownedAgain;
    ASSERT_EQ(s0.loadTile(0, again, ownedAgain), HV_STATUS_SUCCESS);
    EXPECT_EQ(again == tile, preload);
    // Subband 0 has tiles 0 to 2, so number 3 is a bad argument and not a read error.
    EXPECT_EQ(s0.loadTile(3, again, ownedAgain), HV_STATUS_OX3_BAD_ARGUMENT);

    // Band 0 of tile 2 ends at band 1; band 1, the subband's last, at the
    // next subband.
    ASSERT_EQ(s0.loadTile(2, tile, owned), HV_STATUS_SUCCESS);
    EXPECT_EQ(tile->getBlockSource(0)->getBlockByteSize(1), 4u);
    EXPECT_EQ(tile->getBlockSource(0)->getBandEnd(), o.layout.bandOffsets[0][2][1]);
    EXPECT_EQ(tile->getBlockSource(1)->getBlockByteSize(0), 3u);

    // The very last block ends two bytes before the stream's end.
    HVOX2SubbandIndex& s3 = *o.file->getSubbandIndex(3);
    ASSERT_EQ(s3.loadTile(0, tile, owned), HV_STATUS_SUCCESS);
    ASSERT_EQ(tile->getBlockSource(0)->readBlock(0, data), HV_STATUS_SUCCESS);
    // The two extra bytes here are FF D9, the trailer at the end of the stream, which is why the
    // last subband's end lies two bytes short of it.
    EXPECT_EQ(Bytes(data, data + 6), (Bytes{0xFF, 0xA3, 0x55, 0x66, 0xFF, 0xD9}));
  }
}

// A grid over rectangles alone (the stream plays no part in it).
struct GridCase {
  // One grid and one region query, with the expected edges and cells.
  const char* name;
  std::vector<HVRect> tiles;
  // Edges are the sorted, distinct values of each tile's first coordinate and its last plus one,
  // with 0 included even when no tile starts there. Tiles 0 to 63 and 64 to 99 give 0, 64 and 100.
  std::vector<int32_t> columnEdges, rowEdges;
  HVRect region;
  // Tells whether the region overlaps the grid. The expected rows and columns are set even when it
  // doesn't: they then name the nearest cell.
  bool meets;
  int32_t firstRow, lastRow, firstColumn, lastColumn;
};

// In the first case x runs from 60 to 70 across the edge at 64, which takes in columns 0 and 1. A
// region starting at 100 is past the last edge and is held to column 1 without meeting it. The
// range is about cells, not tiles: for the tile at (10, 10) it also includes the empty row and
// column before it.
const GridCase kGridCases[] = {
    {"both columns",
     {HVRect(0, 0, 63, 9), HVRect(64, 0, 99, 9)},
     {0, 64, 100},
     {0, 10},
     HVRect(60, 0, 70, 5),
     true,
     0,
     0,
     0,
     1},
    {"beyond the last column",
     {HVRect(0, 0, 63, 9), HVRect(64, 0, 99, 9)},
     {0, 64, 100},
     {0, 10},
     HVRect(100, 0, 120, 5),
     false,
     0,
     0,
     1,
     1},
    {"below the last row, inside it",
     {HVRect(0, 0, 9, 9), HVRect(0, 10, 9, 19)},
     {0, 10},
     {0, 10, 20},
     HVRect(0, 15, 5, 40),
     true,
     1,
     1,
     0,
     0},
    {"entirely below the last row",
     {HVRect(0, 0, 9, 9), HVRect(0, 10, 9, 19)},
     {0, 10},
     {0, 10, 20},
     HVRect(0, 25, 5, 40),
     false,
     1,
     1,
     0,
     0},
    {"tiles away from the origin",
     {HVRect(10, 10, 19, 19)},
     {0, 10, 20},
     {0, 10, 20},
     HVRect(0, 0, 12, 12),
     true,
     0,
     1,
     0,
     1},
    {"before the first tile",
     {HVRect(10, 10, 19, 19)},
     {0, 10, 20},
     {0, 10, 20},
     HVRect(-5, -5, -1, -1),
     false,
     0,
     0,
     0,
     0},
};

TEST(OX2TileGrid, BuildsEdgesAndFindsCellRanges) {
  for (const GridCase& c : kGridCases) {
    SCOPED_TRACE(c.name);
    // Building and querying the grid works from rectangles alone, so the index gets no file.
    HVOX2SubbandIndex grid(0, nullptr, nullptr, 0);
    const uint8_t dither[2] = {1, 2};
    ASSERT_EQ(grid.build(dither, static_cast<uint32_t>(c.tiles.size()), c.tiles.data()),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(grid.getColumnEdges(), c.columnEdges);
    EXPECT_EQ(grid.getRowEdges(), c.rowEdges);
    EXPECT_EQ(grid.getColumnCount(), static_cast<int32_t>(c.columnEdges.size() - 1));
    // Left unset on purpose of the check: cellRange has to fill all four, also when it returns
    // false.
    int32_t r0, r1, c0, c1;
    EXPECT_EQ(grid.cellRange(c.region, r0, r1, c0, c1), c.meets);
    EXPECT_EQ(r0, c.firstRow);
    EXPECT_EQ(r1, c.lastRow);
    EXPECT_EQ(c0, c.firstColumn);
    EXPECT_EQ(c1, c.lastColumn);
  }
}

// A tile is entered in the one cell that holds its top left corner, not in every cell it covers.
// Lookups take the row first, then the column.
TEST(OX2TileGrid, EntersTilesAtTheirCorners) {
  HVOX2SubbandIndex grid(0, nullptr, nullptr, 0);
  const uint8_t dither[2] = {0, 0};
  // Tile 2 lies inside tile 0 and adds an edge at 5 in both directions. That moves the tiles
  // starting at 10 to index 2: tile 1 sits in row 0, column 2, and tile 3 in row 2, column 2.
  const HVRect tiles[] = {HVRect(0, 0, 9, 9), HVRect(10, 0, 19, 9), HVRect(0, 0, 4, 4),
                          HVRect(10, 10, 19, 19)};
  ASSERT_EQ(grid.build(dither, 4, tiles), HV_STATUS_SUCCESS);
  EXPECT_EQ(grid.getBounds(), HVRect(0, 0, 19, 19));
  EXPECT_EQ(grid.getColumnEdges(), (std::vector<int32_t>{0, 5, 10, 20}));
  uint32_t t = 99;
  // Tile 2 shares tile 0's corner and replaces it.
  ASSERT_TRUE(grid.findTile(0, 0, t));
  EXPECT_EQ(t, 2u);
  int32_t row, column;
  // Tile 0 lost its cell to tile 2, so it can no longer be found by number.
  EXPECT_FALSE(grid.findCell(0, row, column));
  ASSERT_TRUE(grid.findCell(3, row, column));
  EXPECT_EQ(row, 2);
  EXPECT_EQ(column, 2);
  ASSERT_TRUE(grid.findTile(0, 2, t));
  EXPECT_EQ(t, 1u);
  // Column 1 spans x from 5 to 9, which tile 0 covers, but no tile starts there, so the cell has
  // no entry.
  EXPECT_FALSE(grid.findTile(0, 1, t));
  EXPECT_FALSE(grid.findTile(1, 0, t));
  // Rows outside the grid, on either side, count as not found.
  EXPECT_FALSE(grid.findTile(9, 0, t));
  EXPECT_FALSE(grid.findTile(-1, 0, t));

  // Scattered tiles make a grid of millions of cells and only as many
  // entries as tiles.
  std::vector<HVRect> diagonal;
  // Tile i covers 10i to 10i + 4 both ways, which adds the edges 10i and 10i + 5. The 3000 tiles
  // make 6000 edges and so 5999 rows, with tile i in row and column 2i.
  for (int32_t i = 0; i < 3000; ++i) diagonal.emplace_back(i * 10, i * 10, i * 10 + 4, i * 10 + 4);
  // Building again on the same index replaces the former grid, as the counts below confirm.
  ASSERT_EQ(grid.build(dither, 3000, diagonal.data()), HV_STATUS_SUCCESS);
  EXPECT_EQ(grid.getRowCount(), 5999);
  uint32_t found = 0;
  for (int32_t r = 0; r < grid.getRowCount(); ++r) {
    int32_t col = 0;
    // The column limit is inclusive, and each search resumes one column past the last hit. Without
    // that step the same entry would be found again and again.
    for (int32_t from = 0; grid.nextInRow(r, from, grid.getColumnCount() - 1, col, t);
         from = col + 1) {
      EXPECT_EQ(col, r);
      ++found;
    }
  }
  EXPECT_EQ(found, 3000u);
}

// One band, no levels: the image is the only subband, tiled as given.
Stream tiledImage(uint32_t width, uint32_t height, const std::vector<HVRect>& tiles,
                  const std::vector<std::pair<uint32_t, uint32_t>>& blockSizes,
                  int (*value)(int32_t, int32_t)) {
  Stream s;
  s.bands = 1;
  s.levels = 0;
  s.width = width;
  s.height = height;
  s.subbands.resize(1);
  // Block sizes are matched to tiles by position, so there must be at least one pair per tile.
  // With no levels, subband and image coordinates are the same, and value is written in terms of
  // image pixels.
  for (size_t i = 0; i < tiles.size(); ++i) {
    s.subbands[0].tiles.push_back(Tile{
        tiles[i], {fixedCodeBand(tiles[i], blockSizes[i].first, blockSizes[i].second, value)}});
  }
  return s;
}

// Gives values from 0 to 75, which fit an 8-bit sample. One step right adds 3 and one step down
// adds 5, modulo 76, so shifted or transposed pixels show up: (1, 0) gives 3, (0, 1) gives 5.
int pattern(int32_t x, int32_t y) { return (x * 3 + y * 5) % 76; }

// Tiles in a shuffled entry order, each with its own block size.
const std::vector<HVRect> kTiles = {HVRect(20, 16, 36, 28), HVRect(0, 0, 19, 15),
                                    HVRect(0, 16, 19, 28), HVRect(20, 0, 36, 15)};
// The sizes mostly don't divide their tiles, which leaves partial blocks at the edges. Tile 0 is
// 17 x 13 with blocks of 7 x 2: three columns, the last 3 wide, and seven rows, the last 1 high.
const std::vector<std::pair<uint32_t, uint32_t>> kBlocks = {{7, 2}, {4, 4}, {8, 8}, {5, 3}};

// The walk follows grid position and not entry order: tiles 1 and 3 form the upper row, 2 and 0
// the lower one.
TEST(OX2TileIterator, WalksTheTilesARegionMeetsRowByRow) {
  for (bool preload : {false, true}) {
    SCOPED_TRACE(preload);
    Opened o = open(tiledImage(37, 29, kTiles, kBlocks, pattern), preload);
    ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
    ASSERT_EQ(o.stream->open(), HV_STATUS_SUCCESS);
    // One iterator serves all regions, so start must also discard what the previous walk left.
    HVOX2TileIterator it(o.file->getSubbandIndex(0));
    struct WalkCase {
      HVRect region;
      std::vector<uint32_t> tiles;
    };
    // The second region is just 2 x 2 pixels around the point where the four tiles meet, yet
    // visits them all. The fourth reaches below the image and still finds tile 2; the last lies to
    // the right of it and finds nothing.
    const WalkCase walks[] = {
        {HVRect(0, 0, 36, 28), {1, 3, 2, 0}}, {HVRect(19, 15, 20, 16), {1, 3, 2, 0}},
        {HVRect(25, 0, 30, 10), {3}},         {HVRect(0, 20, 5, 40), {2}},
        {HVRect(40, 0, 50, 10), {}},
    };
    for (const WalkCase& w : walks) {
      std::vector<uint32_t> seen;
      // The loop ends when there is no current tile. A step that fails and leaves none would show
      // as tile numbers missing from the list.
      for (HVStatus s = it.start(w.region); it.current() != nullptr; s = it.next()) {
        ASSERT_EQ(s, HV_STATUS_SUCCESS);
        seen.push_back(it.current()->getTileNumber());
      }
      EXPECT_EQ(seen, w.tiles);
    }
  }
}

// The crop rectangle is given in the coordinates of the image after the removed levels are taken
// away. The level counts from that presented image, and negative values magnify.
struct LevelCase {
  const char* name;
  uint32_t width, height;
  bool crop;
  HVRect cropRect;
  int32_t removed;
  int32_t level;
  HVRect rect;
};

// Halving the crop (10, 20, 109, 219) gives (5, 10, 54, 109): the exclusive ends 110 and 220
// become 55 and 110. Without a crop, 5 x 3 becomes 10 x 6 at level -1, 3 x 2 at level 1, and stays
// at 1 x 1 far below. With two levels removed, 400 x 800 is 100 x 200, which clips the overhanging
// crop. In the last case the width saturates while the height is still exact.
const LevelCase kLevelCases[] = {
    {"crop at presented level 0", 400, 800, true, HVRect(10, 20, 109, 219), 1, 0,
     HVRect(10, 20, 109, 219)},
    {"crop at presented level 1", 400, 800, true, HVRect(10, 20, 109, 219), 1, 1,
     HVRect(5, 10, 54, 109)},
    {"no crop, magnified", 5, 3, false, HVRect(), 0, -1, HVRect(0, 0, 9, 5)},
    {"no crop, level 1 rounds up", 5, 3, false, HVRect(), 0, 1, HVRect(0, 0, 2, 1)},
    {"no crop, far below", 5, 3, false, HVRect(), 0, 9, HVRect(0, 0, 0, 0)},
    {"overhanging crop is clipped", 400, 800, true, HVRect(0, 0, 5000, 5000), 2, 0,
     HVRect(0, 0, 99, 199)},
    {"huge magnification saturates", 0x7FFFFFFF, 3, false, HVRect(), 0, -20,
     HVRect(0, 0, INT32_MAX, 3 * (1 << 20) - 1)},
};

TEST(OX2FileBase, GivesTheCropRectangleAtEveryLevel) {
  for (const LevelCase& c : kLevelCases) {
    SCOPED_TRACE(c.name);
    // Geometry and crop are set by hand, so the file needs neither a stream nor initialize.
    HVOX2ImageFile file(nullptr, false, false, false);
    const uint8_t version[3] = {1, 0, 0};
    ASSERT_EQ(file.setGeometry(c.width, c.height, 3, 1, version), HV_STATUS_SUCCESS);
    if (c.crop) file.setCrop(c.cropRect, c.removed);
    EXPECT_EQ(file.levelRect(c.level), c.rect);
    // A saturated rectangle 2^31 wide has no size.
    const bool fits = c.rect.width() <= INT32_MAX && c.rect.height() <= INT32_MAX;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(file.levelSize(c.level, w, h),
              fits ? HV_STATUS_SUCCESS : HV_STATUS_OX3_INTEGER_OVERFLOW);
    // On overflow both sizes have to be 0, also the height, which would have fitted by itself.
    EXPECT_EQ(w, fits ? static_cast<uint32_t>(c.rect.width()) : 0u);
    EXPECT_EQ(h, fits ? static_cast<uint32_t>(c.rect.height()) : 0u);
  }
}

// Callers give regions relative to the cropped image and to its own level count; levelRegion adds
// the crop's corner at that level and the removed levels.
TEST(OX2FileBase, MapsPresentedRegionsToTheFile) {
  HVOX2ImageFile file(nullptr, false, false, false);
  const uint8_t version[3] = {1, 0, 0};
  ASSERT_EQ(file.setGeometry(400, 800, 3, 1, version), HV_STATUS_SUCCESS);
  // One level more than allowed is refused. The checks after it go on with the geometry set
  // before.
  EXPECT_EQ(file.setGeometry(400, 800, kOX2MaxLevels + 1, 1, version), HV_STATUS_OX2_BAD_MARKER);
  file.setCrop(HVRect(10, 20, 109, 219), 1);
  HVRect out;
  int32_t level = 0;
  // At presented level 1 the crop is (5, 10, 54, 109), so the 50 x 100 region from 0 moves by (5,
  // 10), and the file's level is 1 + 1 = 2. At level 0 the shift is the full (10, 20).
  ASSERT_EQ(file.levelRegion(HVRect(0, 0, 49, 99), 1, out, level), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(5, 10, 54, 109));
  EXPECT_EQ(level, 2);
  ASSERT_EQ(file.levelRegion(HVRect(3, 4, 5, 6), 0, out, level), HV_STATUS_SUCCESS);
  EXPECT_EQ(out, HVRect(13, 24, 15, 26));
  EXPECT_EQ(level, 1);
  // One column or row beyond the presented image, or before it.
  for (const HVRect& r : {HVRect(0, 0, 50, 99), HVRect(0, 0, 49, 100), HVRect(-1, 0, 5, 5)}) {
    EXPECT_EQ(file.levelRegion(r, 1, out, level), HV_STATUS_OX2_SUPPORT_TOO_LARGE);
    // A refusal also resets both outputs, so values from an earlier successful call don't linger.
    EXPECT_EQ(out, HVRect());
    EXPECT_EQ(level, 0);
  }
  // Three levels of three subbands plus one make 10 for a single band, numbered 0 to 9; 10 is the
  // first that doesn't exist.
  EXPECT_EQ(file.setSubbandIndex(10, nullptr), HV_STATUS_OX3_BAD_ARGUMENT);
  // Not shared: acquiring takes no lock.
  EXPECT_EQ(file.acquire(), HV_STATUS_SUCCESS);
  EXPECT_EQ(file.release(), HV_STATUS_SUCCESS);
  // Once shared, every acquire still needs its own release before the file is used further.
  file.setShared(true);
  EXPECT_EQ(file.acquire(), HV_STATUS_SUCCESS);
  EXPECT_EQ(file.release(), HV_STATUS_SUCCESS);
}

// The region is clipped to the image at the wanted level and then cut from the top; the last strip
// takes whatever rows remain.
TEST(OX2DecodeState, CutsTheLevelRegionIntoStrips) {
  auto file = std::make_unique<HVOX2ImageFile>(nullptr, false, false, false);
  const uint8_t version[3] = {1, 0, 0};
  ASSERT_EQ(file->setGeometry(300, 100, 3, 1, version), HV_STATUS_SUCCESS);
  // The state takes the address of the owning pointer, not of the file itself, so that pointer
  // must stay in place while the state is in use.
  HVOX2DecodeState state(&file, nullptr);

  struct StripCase {
    HVRect region;
    int32_t level;
    uint32_t stripHeight;
    HVRect levelRegion;
    uint32_t strips;
    HVRect last;
  };
  // 100 rows in strips of 64 give two, the last from 64 to 99. At level 1 the image is 150 x 50,
  // so strips of 16 make four, the last with 2 rows. At level -1 it is 600 x 200, and a region of
  // 1000 x 1000 is clipped to that.
  const StripCase cases[] = {
      {HVRect(0, 0, 299, 99), 0, 64, HVRect(0, 0, 299, 99), 2, HVRect(0, 64, 299, 99)},
      {HVRect(250, 90, 400, 150), 0, 64, HVRect(250, 90, 299, 99), 1, HVRect(250, 90, 299, 99)},
      {HVRect(0, 0, 299, 99), 1, 16, HVRect(0, 0, 149, 49), 4, HVRect(0, 48, 149, 49)},
      {HVRect(0, 0, 999, 999), -1, 100, HVRect(0, 0, 599, 199), 2, HVRect(0, 100, 599, 199)},
      {HVRect(0, 0, 299, 99), 2, 1, HVRect(0, 0, 74, 24), 25, HVRect(0, 24, 74, 24)},
  };
  for (const StripCase& c : cases) {
    ASSERT_EQ(state.setRegion(c.region, c.level, c.stripHeight), HV_STATUS_SUCCESS);
    EXPECT_EQ(state.getLevelRegion(), c.levelRegion);
    EXPECT_EQ(state.getStripCount(), c.strips);
    EXPECT_EQ(state.stripRect(c.strips - 1), c.last);
    // A strip number equal to the count gives an empty rectangle.
    EXPECT_TRUE(state.stripRect(c.strips).isEmpty());
    EXPECT_EQ(state.stripRect(0).y0, c.levelRegion.y0);
    // Finishing without having decoded a strip is allowed, and the same state then takes the next
    // region.
    EXPECT_EQ(state.finish(), HV_STATUS_SUCCESS);
  }

  // A region outside the image: no strips, and strips leave the buffer be.
  ASSERT_EQ(state.setRegion(HVRect(400, 0, 500, 10), 0, 64), HV_STATUS_SUCCESS);
  EXPECT_EQ(state.getStripCount(), 0u);
  EXPECT_EQ(state.getLevelRegion(), HVRect());
  HVPixelBuffer buffer(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8), 4, 4);
  // The fill value makes any write visible: the first and last of the 16 samples are compared
  // after two strip calls.
  std::memset(buffer.getWindowPlane(0), 0x5A, 16);
  EXPECT_EQ(state.decodeStrip(buffer), HV_STATUS_SUCCESS);
  EXPECT_EQ(state.decodeStrip(buffer), HV_STATUS_SUCCESS);
  EXPECT_EQ(buffer.getWindowPlane(0)[0], 0x5A);
  EXPECT_EQ(buffer.getWindowPlane(0)[15], 0x5A);
  EXPECT_EQ(state.finish(), HV_STATUS_SUCCESS);

  // A strip height of 0 would never get through the region, so it has its own status.
  EXPECT_EQ(state.setRegion(HVRect(0, 0, 9, 9), 0, 0), HV_STATUS_READER_INVALID_STRIPHEIGHT);
  std::unique_ptr<HVOX2ImageFile> none;
  // Here the address is valid but the pointer it leads to is empty. Choosing a region reports
  // that, while finish still succeeds.
  HVOX2DecodeState orphan(&none, nullptr);
  EXPECT_EQ(orphan.setRegion(HVRect(0, 0, 9, 9), 0, 8), HV_STATUS_UTILS_NULL_POINTER);
  EXPECT_EQ(orphan.finish(), HV_STATUS_SUCCESS);
}

// Decodes the region strip by strip into one grey plane of its size.
HV_MUST_USE HVStatus decodeRegion(const std::unique_ptr<HVOX2ImageFile>& file, const HVRect& region,
                      int32_t level, uint32_t stripHeight, std::vector<uint8_t>& pixels,
                      HVStream* watched = nullptr, bool* stayedClosed = nullptr) {
  HVOX2DecodeState state(&file, nullptr);
  HV_RETURN_IF_ERROR(state.setRegion(region, level, stripHeight));
  // This refers into the state, so it may be used just as long as the state exists and keeps this
  // region.
  const HVRect& lr = state.getLevelRegion();
  pixels.assign(static_cast<size_t>(lr.width() * lr.height()), 0);
  HVStatus status = HV_STATUS_SUCCESS;
  // decodeStrip takes no strip number: the state advances by itself. The loop must therefore go
  // through the strips in order and size each buffer for the strip that is due.
  for (uint32_t n = 0; n < state.getStripCount() && status == HV_STATUS_SUCCESS; ++n) {
    const HVRect strip = state.stripRect(n);
    HVPixelBuffer buffer(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8),
                         static_cast<uint32_t>(strip.width()),
                         static_cast<uint32_t>(strip.height()));
    status = state.decodeStrip(buffer);
    // The flag is cleared and never set again, so the caller must start it as true. It tells
    // whether the stream was closed after each strip.
    if (watched && stayedClosed && watched->isOpen()) *stayedClosed = false;
    if (status != HV_STATUS_SUCCESS) break;
    for (int64_t y = 0; y < strip.height(); ++y) {
      // Rows are copied one at a time because the buffer's row length is its total width, which
      // need not equal the strip's. For a region starting at y = 14 and 37 wide, the strip at y =
      // 16 lands at 2 * 37 = 74.
      std::memcpy(&pixels[static_cast<size_t>((strip.y0 - lr.y0 + y) * lr.width())],
                  buffer.getWindowPlane(0) + y * buffer.getTotalWidth(),
                  static_cast<size_t>(strip.width()));
    }
  }
  // The read is ended after a failed strip as well. The strip's failure is returned in preference
  // to that of finish.
  const HVStatus end = state.finish();
  return status != HV_STATUS_SUCCESS ? status : end;
}

// Without levels or colour conversion each pixel must equal the value its block was made from,
// whatever way the file is read.
TEST(OX2DecodeState, DecodesTiledBlocksBackToTheirValues) {
  for (bool preload : {false, true}) {
    for (bool keepOpen : {false, true}) {
      SCOPED_TRACE(testing::Message() << "preload " << preload << " keep-open " << keepOpen);
      Opened o = open(tiledImage(37, 29, kTiles, kBlocks, pattern), preload, keepOpen);
      ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
      EXPECT_EQ(o.stream->isOpen(), keepOpen);
      // Besides the whole image these are an inner part crossing all four tiles, the single last
      // pixel, and a band of four rows over the tile edge between 15 and 16.
      const HVRect regions[] = {HVRect(0, 0, 36, 28), HVRect(3, 5, 30, 20), HVRect(36, 28, 36, 28),
                                HVRect(0, 14, 36, 17)};
      for (const HVRect& region : regions) {
        // 64 takes any of the regions in one strip, 7 cuts through blocks, and 1 makes every row a
        // strip, so blocks have to serve several strips.
        for (uint32_t stripHeight : {64u, 7u, 1u}) {
          SCOPED_TRACE(testing::Message()
                       << region.x0 << "," << region.y0 << " strips of " << stripHeight);
          std::vector<uint8_t> pixels;
          bool stayedClosed = true;
          ASSERT_EQ(
              decodeRegion(o.file, region, 0, stripHeight, pixels, o.stream.get(), &stayedClosed),
              HV_STATUS_SUCCESS);
          // Unless it is to be kept open, the stream is open during a strip and closed again when
          // the strip returns.
          EXPECT_EQ(stayedClosed, !keepOpen);
          size_t i = 0;
          int mismatches = 0;
          for (int32_t y = region.y0; y <= region.y1; ++y) {
            for (int32_t x = region.x0; x <= region.x1; ++x, ++i) {
              // Counting before the comparison reports the first four wrong pixels at most, so a
              // broken decode doesn't flood the log. Further ones add nothing, as the test has
              // failed already.
              if (pixels[i] != pattern(x, y) && ++mismatches < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(pixels[i]) << ", not "
                              << pattern(x, y);
              }
            }
          }
        }
      }
    }
  }
}

TEST(OX2DecodeState, LeavesUncoveredAndAbsentPartsZero) {
  // Tiles cover only part of the image; the rest decodes to 0.
  Stream s =
      tiledImage(20, 10, {HVRect(5, 2, 9, 6)}, {{2, 2}}, [](int32_t, int32_t) { return 40; });
  Opened o = open(s);
  ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
  std::vector<uint8_t> pixels;
  // Strips of 3 rows put the tile's first row, 2, at the end of the first strip and its last row,
  // 6, at the start of the third, so covered and uncovered rows share a strip.
  ASSERT_EQ(decodeRegion(o.file, HVRect(0, 0, 19, 9), 0, 3, pixels), HV_STATUS_SUCCESS);
  for (int32_t y = 0; y < 10; ++y) {
    for (int32_t x = 0; x < 20; ++x) {
      const bool inside = x >= 5 && x <= 9 && y >= 2 && y <= 6;
      EXPECT_EQ(pixels[static_cast<size_t>(y * 20 + x)], inside ? 40 : 0) << x << "," << y;
    }
  }
  // Empty blocks, an absent subband, a subband without tiles and a tile
  // whose only band is absent: all zero.
  for (int variant = 0; variant < 4; ++variant) {
    // Each variant starts from a copy, so the changes don't add up.
    Stream e = s;
    if (variant == 0) {
      for (auto& block : e.subbands[0].tiles[0].bands[0].blocks) block = emptyBlock();
    }
    if (variant == 1) e.subbands[0].present = false;
    if (variant == 2) e.subbands[0].tiles.clear();
    if (variant == 3) e.subbands[0].tiles[0].bands[0].present = false;
    Opened z = open(e);
    ASSERT_EQ(z.status, HV_STATUS_SUCCESS);
    ASSERT_EQ(decodeRegion(z.file, HVRect(0, 0, 19, 9), 0, 4, pixels), HV_STATUS_SUCCESS);
    // All 200 pixels of the 20 x 10 image must be 0. These zeros come from the decoder, as
    // decodeRegion copies every strip over its own initial fill.
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), 200) << variant;
  }
}

// A failure must leave the stream as a success would: closed, or open if it is to be kept so.
TEST(OX2DecodeState, ClosesTheStreamAfterAFailedStrip) {
  for (bool keepOpen : {false, true}) {
    Stream s = tiledImage(8, 8, {HVRect(0, 0, 7, 7)}, {{8, 4}}, pattern);
    // With blocks of 8 x 4 in an 8 x 8 tile, block 1 holds rows 4 to 7, which belong to the second
    // strip.
    s.subbands[0].tiles[0].bands[0].blocks[1][1] = 0xA4;  // not a block marker
    Opened o = open(s, false, keepOpen);
    ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
    HVOX2DecodeState state(&o.file, nullptr);
    ASSERT_EQ(state.setRegion(HVRect(0, 0, 7, 7), 0, 4), HV_STATUS_SUCCESS);
    HVPixelBuffer buffer(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8), 8, 4);
    const HVStatus first = state.decodeStrip(buffer);
    // The test doesn't fix which strip reports the damage: a failure in the first is carried over,
    // and the second is then not asked for.
    const HVStatus second = first == HV_STATUS_SUCCESS ? state.decodeStrip(buffer) : first;
    EXPECT_NE(second, HV_STATUS_SUCCESS);
    EXPECT_EQ(o.stream->isOpen(), keepOpen);
    EXPECT_EQ(state.finish(), HV_STATUS_SUCCESS);
  }
}

// Overwrites four bytes, most significant first: 0x00FFFFFF is stored as 00 FF FF FF. The place
// must lie at least four bytes before the end.
void putAt(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(OX2DecodeState, ReturnsTheDecodersThrownStatus) {
  // The decoder throws when asked to stop; the strip answers that status
  // and the read can still be ended.
  Opened o = open(tiledImage(8, 8, {HVRect(0, 0, 7, 7)}, {{4, 4}}, pattern));
  ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
  // Declared before the state, which keeps a pointer to it, so it is destroyed after the state.
  test::InterruptAfter stop(1, HV_STATUS_FAILURE);
  HVOX2DecodeState state(&o.file, &stop);
  EXPECT_EQ(state.getInterruptDelegate(), &stop);
  ASSERT_EQ(state.setRegion(HVRect(0, 0, 7, 7), 0, 8), HV_STATUS_SUCCESS);
  HVPixelBuffer buffer(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8), 8, 8);
  const HVStatus status = state.decodeStrip(buffer);
  // The answer is the decoder's own interrupt status, not the HV_STATUS_FAILURE handed to the
  // delegate.
  EXPECT_EQ(status, HV_STATUS_OX2D_INTERRUPT);
  // A strip that failed doesn't count as done, so the index stays at 0.
  EXPECT_EQ(state.getStripIndex(), 0u);
  EXPECT_FALSE(o.stream->isOpen());
  EXPECT_EQ(state.finish(), HV_STATUS_SUCCESS);
}

// Damage at a known place of a valid stream, and where it shows.
TEST(OX2ImageFile, RefusesDamagedSegments) {
  // Subband and tile entries are checked by initialize, while band segments are read when a tile
  // is decoded. Each case names the stage at which it must be noticed; where set-up fails, the
  // decode status is a filler that is not compared.
  struct Damage {
    const char* name;
    void (*apply)(Bytes& bytes, const Layout& layout);
    HVStatus initStatus;
    HVStatus decodeStatus;
  };
  // In the one-band stream below: a tile entry is the band offset and x0,
  // y0, x1, y1; the band code segment has 149 symbols.
  constexpr size_t kEntry = 8;
  // The sum puts the block width at byte 171 of the segment. The height follows at 175, and the
  // block offsets, four bytes each, start at 179.
  constexpr size_t kBlockWidth = 2 + 16 + 149 + 4;
  constexpr size_t kBlockOffsets = kBlockWidth + 8;
  // The writer's layout locates each field, indexed by subband, tile, band and block. A tile entry
  // takes 20 bytes, so adding 20 to the first entry's place reaches the second tile. 0xFFFFFFF0
  // reads as -16 for a corner, and 0x7FFFFFFF as a last row whose exclusive end no longer fits 32
  // bits.
  const Damage damages[] = {
      {"tile count beyond the stream",
       [](Bytes& b, const Layout& l) { putAt(b, l.subbandOffsets[0] + 4, 0xFFFFFFFFu); },
       HV_STATUS_OX2_READ_ERROR, 0},
      {"subband marker", [](Bytes& b, const Layout& l) { b[l.subbandOffsets[0] + 1] = 0xAD; },
       HV_STATUS_OX2_BAD_MARKER, 0},
      {"subband offset past the end", [](Bytes& b, const Layout&) { putAt(b, 23, 0x00FFFFFFu); },
       HV_STATUS_OX2_READ_ERROR, 0},
      {"negative tile corner",
       [](Bytes& b, const Layout& l) { putAt(b, l.subbandOffsets[0] + kEntry + 4, 0xFFFFFFF0u); },
       HV_STATUS_OX2_BAD_MARKER, 0},
      {"inverted tile",
       [](Bytes& b, const Layout& l) { putAt(b, l.subbandOffsets[0] + kEntry + 12, 0xFFFFFFFFu); },
       HV_STATUS_OX2_BAD_MARKER, 0},
      {"tile reaching 2^31",
       [](Bytes& b, const Layout& l) { putAt(b, l.subbandOffsets[0] + kEntry + 16, 0x7FFFFFFFu); },
       HV_STATUS_OX2_BAD_MARKER, 0},
      {"band code marker", [](Bytes& b, const Layout& l) { b[l.bandOffsets[0][0][0] + 1] = 0xAB; },
       HV_STATUS_SUCCESS, HV_STATUS_OX2_BAD_MARKER},
      {"block width 0",
       [](Bytes& b, const Layout& l) { putAt(b, l.bandOffsets[0][0][0] + kBlockWidth, 0); },
       HV_STATUS_SUCCESS, HV_STATUS_OX2_BAD_MARKER},
      {"blocks out of order",
       [](Bytes& b, const Layout& l) {
         // Block 0 now starts one byte behind block 1, which would give it a negative length.
         putAt(b, l.bandOffsets[0][0][0] + kBlockOffsets, l.blockOffsets[0][0][0][1] + 1);
       },
       HV_STATUS_SUCCESS, HV_STATUS_OX2_BAD_MARKER},
      {"last block past the band's end",
       [](Bytes& b, const Layout& l) {
         putAt(b, l.bandOffsets[0][0][0] + kBlockOffsets + 4, l.blockOffsets[0][0][0][1] + 500);
       },
       HV_STATUS_SUCCESS, HV_STATUS_OX2_BAD_MARKER},
      {"block before its band",
       [](Bytes& b, const Layout& l) {
         putAt(b, l.bandOffsets[0][0][0] + kBlockOffsets, l.bandOffsets[0][0][0] - 1);
       },
       HV_STATUS_SUCCESS, HV_STATUS_OX2_BAD_MARKER},
      // 1 x 1 blocks need 32 offsets, more than the band's bytes.
      {"segment longer than its band",
       [](Bytes& b, const Layout& l) {
         putAt(b, l.bandOffsets[0][0][0] + kBlockWidth, 1);
         putAt(b, l.bandOffsets[0][0][0] + kBlockWidth + 4, 1);
       },
       HV_STATUS_SUCCESS, HV_STATUS_OX2_BAD_MARKER},
      {"two tiles share their data",
       [](Bytes& b, const Layout& l) {
         // Each tile's data runs up to the next tile's, so equal offsets would leave the first
         // tile with no bytes.
         putAt(b, l.subbandOffsets[0] + kEntry + 20, l.bandOffsets[0][0][0]);
       },
       HV_STATUS_OX2_BAD_MARKER, 0},
      {"tile data behind the subband's end",
       [](Bytes& b, const Layout& l) {
         putAt(b, l.subbandOffsets[0] + kEntry + 20, static_cast<uint32_t>(b.size()));
       },
       HV_STATUS_OX2_BAD_MARKER, 0},
      {"band offset past the end",
       [](Bytes& b, const Layout& l) { putAt(b, l.subbandOffsets[0] + kEntry, 0x7FFFFFF0u); },
       HV_STATUS_OX2_BAD_MARKER, 0},
  };
  const Stream s =
      tiledImage(8, 8, {HVRect(0, 0, 3, 7), HVRect(4, 0, 7, 7)}, {{4, 4}, {4, 4}}, pattern);
  Layout layout;
  const Bytes good = ox2test::buildStream(s, &layout);
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Every case damages a fresh copy, which also keeps the offsets in layout valid for it.
    Bytes bad = good;
    d.apply(bad, layout);
    auto stream = memoryStream(bad);
    auto file = std::make_unique<HVOX2ImageFile>(stream.get(), false, false, false);
    ASSERT_EQ(file->initialize(), d.initStatus);
    // Set-up closes the stream when it fails, too.
    EXPECT_FALSE(stream->isOpen());
    if (d.initStatus != HV_STATUS_SUCCESS) continue;
    std::vector<uint8_t> pixels;
    EXPECT_EQ(decodeRegion(file, HVRect(0, 0, 7, 7), 0, 8, pixels), d.decodeStatus);
  }
}

TEST(OX2ImageFile, InitializesOnceAndClones) {
  Opened o = open(tiledImage(37, 29, kTiles, kBlocks, pattern));
  ASSERT_EQ(o.status, HV_STATUS_SUCCESS);
  // A file is initialized once; a second call is refused and the indexes stay usable, as the clone
  // below shows.
  EXPECT_EQ(o.file->initialize(), HV_STATUS_OX3_BAD_CONTEXT);
  // clone returns a plain pointer that the caller owns, hence the wrapping. The copy has its
  // subband index without an initialize of its own.
  std::unique_ptr<HVOX2FileBase> copy(o.file->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getWidth(), 37u);
  ASSERT_NE(copy->getSubbandIndex(0), nullptr);
  EXPECT_EQ(copy->getSubbandIndex(0)->getTileCount(), 4u);

  HVOX2ImageFile orphan(nullptr, false, false, false);
  // Without a stream there is nothing to read or to clone: one call gives a status, the other
  // null.
  EXPECT_EQ(orphan.initialize(), HV_STATUS_OX2_IO_ERROR);
  EXPECT_EQ(orphan.clone(), nullptr);
}

TEST(OX2ImageFile, CutOrCorruptStreamsGiveAStatus) {
  // Two levels, a crop field and metadata, tiles in every subband.
  Stream s;
  s.bands = 1;
  s.levels = 1;
  s.width = 12;
  s.height = 10;
  s.subbands.resize(4);
  const HVRect sizes[] = {HVRect(0, 0, 5, 4), HVRect(0, 0, 5, 4), HVRect(0, 0, 5, 4),
                          HVRect(0, 0, 5, 4)};
  for (int i = 0; i < 4; ++i) {
    // Each 6 x 5 subband is split into two tiles 3 wide with differing block shapes, so that cuts
    // and flips reach tile entries, band segments and partial blocks.
    const HVRect left(0, 0, 2, sizes[i].y1), right(3, 0, sizes[i].x1, sizes[i].y1);
    s.subbands[static_cast<size_t>(i)].tiles = {Tile{left, {fixedCodeBand(left, 2, 3, pattern)}},
                                                Tile{right, {fixedCodeBand(right, 3, 2, pattern)}}};
  }
  s.hasCrop = true;
  s.crop[0] = 1;
  s.crop[1] = 1;
  s.crop[2] = 10;
  s.crop[3] = 8;
  s.hasMetadata = true;
  s.metadata = {0, 1, 2, 3};
  Layout layout;
  const Bytes good = ox2test::buildStream(s, &layout);
  {
    // The undamaged stream has to decode first, or the failures expected below would prove
    // nothing.
    auto stream = memoryStream(good);
    auto file = std::make_unique<HVOX2ImageFile>(stream.get(), true, false, false);
    ASSERT_EQ(file->initialize(), HV_STATUS_SUCCESS);
    std::vector<uint8_t> pixels;
    ASSERT_EQ(decodeRegion(file, HVRect(1, 1, 10, 8), 0, 4, pixels), HV_STATUS_SUCCESS);
  }
  // Opens the bytes and decodes at two levels, returning the first status that isn't a success.
  // The second decode runs even after the first has failed, so more code sees the damaged data.
  auto exercise = [](const Bytes& bytes) {
    auto stream = memoryStream(bytes);
    auto file = std::make_unique<HVOX2ImageFile>(stream.get(), true, false, false);
    const HVStatus init = file->initialize();
    if (init != HV_STATUS_SUCCESS) return init;
    std::vector<uint8_t> pixels;
    // The presented image as the header now says, capped to what the valid
    // stream had, at two levels.
    HVRect whole = file->levelRect(0);
    // A damaged header can claim a huge image; the cap limits each decode to 12 x 10 pixels. If
    // nothing is left, the decode is skipped and counts as a success.
    whole.intersect(HVRect(0, 0, 11, 9));
    HVStatus status = HV_STATUS_SUCCESS;
    // levelRect counts from the presented image but the decode state from the file's full size, so
    // the removed levels are added here.
    if (!whole.isEmpty()) status = decodeRegion(file, whole, file->getRemovedLevels(), 4, pixels);
    HVRect half = file->levelRect(1);
    half.intersect(HVRect(0, 0, 11, 9));
    if (!half.isEmpty()) {
      const HVStatus halfStatus = decodeRegion(file, half, file->getRemovedLevels() + 1, 3, pixels);
      if (status == HV_STATUS_SUCCESS) status = halfStatus;
    }
    return status;
  };
  for (size_t n = 0; n < good.size(); ++n) {
    // Every length from 0 to one byte short is tried. The limit below lies two bytes into the
    // metadata because reading the last block also takes the two bytes behind it.
    const HVStatus st = exercise(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)));
    // Only the metadata and the trailer are not needed for pixels.
    if (n < layout.metadataOffset + 2) {
      EXPECT_NE(st, HV_STATUS_SUCCESS) << n;
    }
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks flip the lowest bit, a middle one, the highest, and all eight. A marker byte A3
    // becomes A2, B3, 23 or 5C.
    for (uint8_t x : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[i] ^= x;
      // The status is ignored because a changed byte may still give a stream that decodes, to
      // other pixels. What counts is that each run returns.
      exercise(bad);
    }
  }
}

}  // namespace
}  // namespace Halvern
