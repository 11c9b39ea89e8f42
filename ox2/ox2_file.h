// An opened OX2 stream held in memory: geometry and crop field, one index per
// subband that finds the tiles meeting a region, the tiles with their band
// code segments, the sources that read coded blocks on demand, and the
// per-read decode state of an OX2 image.
//
// Ownership: the file owns its subband indexes; an index owns its grid, the
// tiles' first offsets, its tile cache with the cached tiles and its block
// read buffer; a tile owns its block sources; a source owns its band codes.
// A tile that the index does not cache belongs to whoever loaded it (the
// tile iterator), which frees it when it moves on.
//
// Everything read from the stream is checked against the stream's size
// before it is used or allocated for: a hostile stream gives a status.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox2/ox2_header.h"
#include "ox3/geometry.h"
#include "support/lock.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVInterruptDelegate;
class HVPixelBuffer;
class HVOX2SubbandIndex;
class HVOX2Tile;
// The decoder's level tree and block cache (ox2/ox2_huffman.h).
class HVOX2LevelNode;
class HVOX2BlockCache;

// ---- the file --------------------------------------------------------------

class HVOX2FileBase {
 public:
  HVOX2FileBase();
  virtual ~HVOX2FileBase();
  HVOX2FileBase(const HVOX2FileBase&) = delete;
  HVOX2FileBase& operator=(const HVOX2FileBase&) = delete;

  // With the shared flag, lock() / unlock(); without it, 0.
  HV_MUST_USE virtual HVStatus acquire();
  HV_MUST_USE virtual HVStatus release();
  // The mutex's lock and unlock.
  HV_MUST_USE virtual HVStatus lock();
  HV_MUST_USE virtual HVStatus unlock();
  // A new, initialised copy over a duplicate of the stream; null on any
  // failure.
  virtual std::unique_ptr<HVOX2FileBase> clone() = 0;
  // Here 0; the stream-backed file opens and closes its stream.
  HV_MUST_USE virtual HVStatus openStream();
  HV_MUST_USE virtual HVStatus closeStream();

  // Stores the geometry, clears the crop field (the whole image, R = 0) and
  // creates an empty table of 3 * levels + 1 subband indexes.
  // HV_STATUS_OX2_BAD_MARKER for more than kOX2MaxLevels levels.
  HV_MUST_USE HVStatus setGeometry(uint32_t width, uint32_t height, uint32_t levels, uint32_t bands,
                       const uint8_t version[3]);
  // Sets the crop flag, the rectangle (level R coordinates) and R.
  void setCrop(const HVRect& rect, int32_t removedLevels);
  // Takes the index for subband i (null clears it); 0, or
  // HV_STATUS_OX3_BAD_ARGUMENT for a subband number out of range.
  HV_MUST_USE HVStatus setSubbandIndex(uint32_t i, std::unique_ptr<HVOX2SubbandIndex> index);

  // The crop rectangle at presented level `level` (R + level at the file),
  // clipped to the image at that file level. Values that would leave the
  // 32-bit range saturate.
  HVRect levelRect(int32_t level) const;
  // Width and height of levelRect(level); 0 x 0 when it is empty.
  // HV_STATUS_OX3_INTEGER_OVERFLOW (0 x 0) for a magnified level wider or
  // higher than 2^31 - 1, which levelRect can only show saturated.
  HV_MUST_USE HVStatus levelSize(int32_t level, uint32_t& width, uint32_t& height) const;
  // Maps a region of the presented image at `level` to the file: the region
  // moved by the origin of levelRect(level), at file level R + level.
  // HV_STATUS_OX2_SUPPORT_TOO_LARGE (outs cleared) for a region that is not
  // inside levelRect(level).
  HV_MUST_USE HVStatus levelRegion(const HVRect& region, int32_t level, HVRect& out,
                       int32_t& outLevel) const;

  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }
  uint32_t getLevelCount() const { return levelCount_; }
  uint32_t getBandCount() const { return bandCount_; }
  uint32_t getSubbandCount() const { return static_cast<uint32_t>(subbandIndexes_.size()); }
  bool hasCrop() const { return cropFlag_; }
  const HVRect& getCropRect() const { return crop_; }
  int32_t getRemovedLevels() const { return removedLevels_; }
  bool getDither() const { return dither_; }
  bool isShared() const { return shared_; }
  void setShared(bool shared) { shared_ = shared; }
  const uint8_t* getVersion() const { return version_; }
  // Borrowed; null for an absent subband or a number out of range.
  HVOX2SubbandIndex* getSubbandIndex(uint32_t i) const;

 protected:
  // levelRect's corners before they are saturated to 32 bits.
  void levelBounds(int32_t level, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) const;

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t levelCount_ = 0;
  uint32_t bandCount_ = 0;
  bool cropFlag_ = false;
  HVRect crop_;  // (0, 1, -1, 0) before setGeometry
  int32_t removedLevels_ = 0;
  bool dither_ = false;
  bool shared_ = false;
  uint8_t version_[3] = {0, 0, 0};
  std::vector<std::unique_ptr<HVOX2SubbandIndex>> subbandIndexes_;
  HVMutex mutex_;
};

// A file read from a stream.
class HVOX2ImageFile : public HVOX2FileBase {
 public:
  // Borrows the stream; does not touch it. `keepOpen` keeps the stream open
  // between reads, `preload` keeps every tile in memory once it is loaded.
  HVOX2ImageFile(HVStream* stream, bool dither, bool keepOpen, bool preload);
  ~HVOX2ImageFile() override;

  // Opens the stream, reads the header and every subband segment, and closes
  // the stream again (unless kept open). Subband offsets that do not ascend
  // in subband order, or a segment that ends where it begins or before,
  // give HV_STATUS_OX2_BAD_MARKER. A failure while parsing returns without
  // closing the stream. A second call answers HV_STATUS_OX3_BAD_CONTEXT.
  HV_MUST_USE virtual HVStatus initialize();

  std::unique_ptr<HVOX2FileBase> clone() override;
  // 0 when the stream is open already; else the stream's open, whose failure
  // gives HV_STATUS_OX2_IO_ERROR.
  HV_MUST_USE HVStatus openStream() override;
  // 0 with the keep-open flag or a closed stream; else the stream's close,
  // whose failure gives HV_STATUS_OX2_IO_ERROR.
  HV_MUST_USE HVStatus closeStream() override;

  uint32_t getMetadataOffset() const { return metadataOffset_; }
  // The stream's size as measured by initialize().
  uint64_t getStreamSize() const { return streamSize_; }
  HVStream* getStream() const { return stream_; }  // borrowed
  bool getKeepOpen() const { return keepOpen_; }
  bool getPreload() const { return preload_; }

 private:
  // The header and the subband segments, from an open stream.
  HV_MUST_USE HVStatus readSegments();

  HVStream* stream_;                       // borrowed, or ownedStream_
  std::unique_ptr<HVStream> ownedStream_;  // set for a clone's duplicate
  bool keepOpen_;
  bool preload_;
  bool initialized_ = false;
  uint32_t metadataOffset_ = 0;
  uint64_t streamSize_ = 0;
};

// ---- subbands and tiles ----------------------------------------------------

// The tiles of one subband on a grid whose column and row edges are the
// tiles' sides. A tile is entered at the cell of its top-left corner; a later
// tile with the same corner replaces it.
class HVOX2TileGrid {
 public:
  // `file` is borrowed (for the band count).
  HVOX2TileGrid(uint32_t subbandNumber, const HVOX2FileBase* file);
  virtual ~HVOX2TileGrid();
  HVOX2TileGrid(const HVOX2TileGrid&) = delete;
  HVOX2TileGrid& operator=(const HVOX2TileGrid&) = delete;

  // The tile number at a cell; false for a cell out of range or empty.
  virtual bool findTile(int32_t row, int32_t column, uint32_t& tileNumber) const;
  // The cell that holds the tile; false when no cell does.
  virtual bool findCell(uint32_t tileNumber, int32_t& row, int32_t& column) const;
  // The tile with its band code segments. `tile` is the tile; `owned` holds
  // it when the caller owns it (no tile cache), and stays null when the
  // index keeps it. Each band's segment and blocks must lie between its
  // offset and its end (HV_STATUS_OX2_BAD_MARKER otherwise).
  HV_MUST_USE virtual HVStatus loadTile(uint32_t tileNumber, HVOX2Tile*& tile,
                            std::unique_ptr<HVOX2Tile>& owned) = 0;

  // Builds the edges, the bounding rectangle and the cells from the tiles'
  // rectangles (tileCount of them, each non-empty). 0.
  HV_MUST_USE HVStatus build(const uint8_t dither[2], uint32_t tileCount, const HVRect* tileRects);
  // The rows and columns of cells that a region meets, each clamped to the
  // grid; false when the grid is empty or the clamped cells do not meet the
  // region.
  bool cellRange(const HVRect& region, int32_t& firstRow, int32_t& lastRow,
                 int32_t& firstColumn, int32_t& lastColumn) const;
  // The first filled cell of `row` with a column in [fromColumn, toColumn];
  // false when there is none.
  bool nextInRow(int32_t row, int32_t fromColumn, int32_t toColumn, int32_t& column,
                 uint32_t& tileNumber) const;

  uint32_t getSubbandNumber() const { return subbandNumber_; }
  // The subband's dither x and y offsets, in that order.
  const uint8_t* getDitherOffsets() const { return dither_; }
  uint32_t getTileCount() const { return tileCount_; }
  const HVRect& getBounds() const { return bounds_; }
  int32_t getRowCount() const { return static_cast<int32_t>(rows_.size()); }
  int32_t getColumnCount() const {
    return columnEdges_.empty() ? 0 : static_cast<int32_t>(columnEdges_.size() - 1);
  }
  const std::vector<int32_t>& getRowEdges() const { return rowEdges_; }
  const std::vector<int32_t>& getColumnEdges() const { return columnEdges_; }

 protected:
  uint32_t subbandNumber_;
  const HVOX2FileBase* file_;  // borrowed
  uint8_t dither_[2] = {0, 0};
  uint32_t tileCount_ = 0;
  HVRect bounds_;
  std::vector<int32_t> rowEdges_;     // row count + 1, ascending
  std::vector<int32_t> columnEdges_;  // column count + 1, ascending
  // Per row, its filled cells as (column, tile number), ascending by column.
  // Kept sparse: a grid of scattered tiles has far more cells than tiles.
  std::vector<std::vector<std::pair<int32_t, uint32_t>>> rows_;
};

// The coded blocks of one band of one tile.
class HVOX2BlockSource {
 public:
  // `index` is borrowed; `bandEnd` is the offset where the band's last block
  // ends.
  HVOX2BlockSource(HVOX2SubbandIndex* index, uint32_t bandEnd);
  virtual ~HVOX2BlockSource();

  virtual bool isEmpty() const { return false; }
  // The 16 code-length counts.
  virtual const uint8_t* getCodeCounts() const { return codes_.codeCounts; }
  virtual const uint8_t* getSymbols() const { return codes_.symbols.data(); }
  virtual float getStep() const { return codes_.step; }
  virtual void getBlockSize(uint32_t& width, uint32_t& height) const;
  virtual uint32_t getBlockCount() const { return codes_.blockCount; }
  // Block j's size in bytes (its marker included); 0 for j out of range.
  virtual uint32_t getBlockByteSize(uint32_t j) const;
  // Reads block j with the two bytes behind it into the index's shared
  // buffer; `data` stays valid until the next read through the same index.
  HV_MUST_USE virtual HVStatus readBlock(uint32_t j, const uint8_t*& data);

  uint32_t getSymbolCount() const { return static_cast<uint32_t>(codes_.symbols.size()); }
  uint32_t getBandEnd() const { return bandEnd_; }
  const HVOX2BandCodes& getBandCodes() const { return codes_; }
  HVOX2BandCodes& bandCodes() { return codes_; }

 private:
  HVOX2BandCodes codes_;
  HVOX2SubbandIndex* index_;  // borrowed
  uint32_t bandEnd_;
};

class HVOX2Tile {
 public:
  HVOX2Tile(uint32_t bandCount, uint32_t tileNumber, const HVRect& rect);
  ~HVOX2Tile();

  uint32_t getBandCount() const { return bandCount_; }
  uint32_t getTileNumber() const { return tileNumber_; }
  const HVRect& getRect() const { return rect_; }
  // Borrowed; null for an absent band.
  HVOX2BlockSource* getBlockSource(uint32_t band) const {
    return band < sources_.size() ? sources_[band].get() : nullptr;
  }
  void setBlockSource(uint32_t band, std::unique_ptr<HVOX2BlockSource> source);

 private:
  uint32_t bandCount_;
  uint32_t tileNumber_;
  HVRect rect_;
  std::vector<std::unique_ptr<HVOX2BlockSource>> sources_;
};

class HVOX2SubbandIndex : public HVOX2TileGrid {
 public:
  // `file` and `stream` are borrowed; `segmentOffset` is where the subband
  // segment starts.
  HVOX2SubbandIndex(uint32_t subbandNumber, const HVOX2ImageFile* file, HVStream* stream,
                    uint32_t segmentOffset);
  ~HVOX2SubbandIndex() override;

  // Reads every tile entry, records each tile's first offset (the subband's
  // end after the last) and builds the grid; with `preload` an empty tile
  // cache is made. The entries must lie inside the stream
  // (HV_STATUS_OX2_READ_ERROR) and end by the subband's end; tile rectangles
  // must be non-empty and non-negative, and the tiles' first offsets must
  // rise in entry order from behind the entries and stay below the
  // subband's end (HV_STATUS_OX2_BAD_MARKER). `tileRects` receives the
  // rectangles.
  HV_MUST_USE HVStatus loadEntries(bool preload, uint32_t subbandEnd, const HVOX2SubbandHeader& header,
                       std::vector<HVRect>& tileRects);
  HV_MUST_USE HVStatus loadTile(uint32_t tileNumber, HVOX2Tile*& tile,
                    std::unique_ptr<HVOX2Tile>& owned) override;
  // Reads n bytes at the offset into the shared buffer. The bytes must lie
  // inside the stream (HV_STATUS_OX2_READ_ERROR otherwise, before anything
  // is allocated); a failed seek gives HV_STATUS_OX2_IO_ERROR.
  HV_MUST_USE HVStatus readBytes(uint32_t offset, uint64_t n, const uint8_t*& out);

  uint32_t getSegmentOffset() const { return segmentOffset_; }
  uint32_t getSubbandEnd() const { return firstOffsets_.empty() ? 0 : firstOffsets_.back(); }
  // Tile i's first offset (0 when all its bands are absent); the subband's
  // end for i = tile count.
  uint32_t getFirstOffset(uint32_t i) const {
    return i < firstOffsets_.size() ? firstOffsets_[i] : 0;
  }
  bool hasTileCache() const { return preload_; }
  // Tile i's rectangle as read by loadEntries(); empty for i out of range.
  HVRect getTileRect(uint32_t i) const { return i < tileRects_.size() ? tileRects_[i] : HVRect(); }

 private:
  const HVOX2ImageFile* imageFile_;  // borrowed
  HVStream* stream_;                 // borrowed
  uint32_t segmentOffset_;
  bool preload_ = false;
  std::vector<uint32_t> firstOffsets_;  // tile count + 1
  std::vector<uint32_t> nextDataStart_;  // tile count: end of each tile's data
  std::vector<HVRect> tileRects_;       // tile count
  std::vector<std::unique_ptr<HVOX2Tile>> tileCache_;  // empty without preload
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t bufferCapacity_ = 0;
};

// Walks the tiles of one subband that a region meets, row by row.
class HVOX2TileIterator {
 public:
  explicit HVOX2TileIterator(HVOX2SubbandIndex* index);  // borrowed
  ~HVOX2TileIterator();

  // Frees an owned current tile; a region that meets no cell ends the walk
  // at once (status 0, current() null); else loads the first tile.
  HV_MUST_USE HVStatus start(const HVRect& region);
  // Frees an owned current tile and loads the next one; at the end
  // current() is null and the status 0.
  HV_MUST_USE HVStatus next();
  // Borrowed; null when the walk has ended.
  HVOX2Tile* current() const { return current_; }

 private:
  HVOX2SubbandIndex* index_;  // borrowed
  HVOX2Tile* current_ = nullptr;
  std::unique_ptr<HVOX2Tile> ownedCurrent_;  // set when current_ is ours
  int32_t firstColumn_ = 0;
  int32_t lastColumn_ = -1;
  int32_t currentColumn_ = 0;
  int32_t firstRow_ = 0;
  int32_t lastRow_ = -1;
  int32_t currentRow_ = 0;
};

// ---- decoding ----------------------------------------------------------------

// The state of one read of an OX2 image: setRegion(), decodeStrip() once per
// strip, finish(). Failures thrown beneath (HVUtilException) come back as
// their statuses; any other exception as HV_STATUS_OX2_UNEXPECTED_EXCEPTION.
class HVOX2DecodeState {
 public:
  // `filePlace` is where the reader keeps its file (borrowed, read at each
  // call); `interrupt` is borrowed and may be null.
  HVOX2DecodeState(const std::unique_ptr<HVOX2ImageFile>* filePlace,
                   HVInterruptDelegate* interrupt);
  virtual ~HVOX2DecodeState();
  HVOX2DecodeState(const HVOX2DecodeState&) = delete;
  HVOX2DecodeState& operator=(const HVOX2DecodeState&) = delete;

  // Clears the three trees.
  void reset();
  // Starts a read of `region` (file coordinates at file level `level`) in
  // strips of `stripHeight` rows: acquires the file and computes the level
  // region and the strip count. A read not yet finished is dropped first
  // (its trees and block cache freed, the file released), so the new read
  // goes as a fresh state's would. HV_STATUS_READER_INVALID_STRIPHEIGHT for
  // a strip height of 0, HV_STATUS_UTILS_NULL_POINTER without a file.
  HV_MUST_USE HVStatus setRegion(const HVRect& region, int32_t level, uint32_t stripHeight);
  // Decodes the next strip into the buffer. An empty strip (or one past the
  // last) leaves the buffer alone and answers 0.
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer);
  // Ends the read: frees the trees and the block cache, releases the file
  // (when the read acquired it).
  HV_MUST_USE HVStatus finish();

  // Strip n of the level region; empty beyond the last strip.
  HVRect stripRect(uint32_t n) const;
  // The requested region clipped to the image at the level, and the strip
  // count.
  void computeLevelRegion();

  // The strip driver (defined with the level tree, ox2/ox2_huffman.cpp):
  // decodes the strip rectangle (file coordinates at the read's level) into
  // the buffer. It may throw HVUtilException.
  HV_MUST_USE HVStatus decodeStripTrees(const HVRect& strip, HVPixelBuffer& buffer);

  uint32_t getStripIndex() const { return stripIndex_; }
  uint32_t getStripCount() const { return stripCount_; }
  uint32_t getStripHeight() const { return stripHeight_; }
  int32_t getLevel() const { return level_; }
  const HVRect& getRegion() const { return region_; }
  const HVRect& getLevelRegion() const { return levelRegion_; }
  HVInterruptDelegate* getInterruptDelegate() const { return interrupt_; }
  // Borrowed; null when the reader has no file.
  HVOX2ImageFile* getFile() const { return filePlace_ ? filePlace_->get() : nullptr; }

 private:
  uint32_t stripIndex_ = 0;
  uint32_t stripCount_ = 0;
  uint32_t stripHeight_ = 0;
  HVInterruptDelegate* interrupt_;  // borrowed, may be null
  int32_t level_ = 0;               // file level of the read, R included
  HVRect region_;
  // Blocks interrupted at a strip's end; made by the strip driver when it
  // first needs it, freed by finish().
  std::unique_ptr<HVOX2BlockCache> blockCache_;
  std::unique_ptr<HVOX2LevelNode> currentTree_;
  std::unique_ptr<HVOX2LevelNode> nextTree_;
  std::unique_ptr<HVOX2LevelNode> overlapTree_;
  HVRect levelRegion_;
  bool acquired_ = false;  // the read holds the file's acquire
  const std::unique_ptr<HVOX2ImageFile>* filePlace_;  // borrowed
};

}  // namespace Halvern
