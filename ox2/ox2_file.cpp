/*
 * Turns an OX2 stream into one tile index per subband and serves tiles, block bytes and strip
 * rectangles from them. Initialization reads the header, sets geometry and crop, then builds an
 * index for each subband that has tiles. A tile iterator later walks an index's grid cells inside
 * a region and loads the band codes of the tiles it finds. All indexes of a file share its stream,
 * so the reads here seek to their position first. A decode state brackets a read: setRegion
 * acquires the file, decodeStrip opens and closes the stream around each strip, and finish
 * releases the file.
 */
#include "ox2/ox2_file.h"

#include <algorithm>
#include <exception>
#include <new>

#include "ox2/ox2_huffman.h"
#include "support/byte_io.h"
#include "support/exception.h"
#include "support/saturating.h"

namespace Halvern {

namespace {

constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;
// The largest read handed to a stream at once.
constexpr uint64_t kReadChunk = uint64_t{1} << 30;

// v * 2^n for n >= 0, saturating far beyond the 32-bit range.
int64_t shiftUp(int64_t v, int64_t n) {
  constexpr int64_t kLimit = int64_t{1} << 40;
  // Zero must be answered before the cut at 40, which would otherwise turn it into the positive
  // limit.
  if (v == 0) return 0;
  if (n >= 40) return v < 0 ? -kLimit : kLimit;
  const int64_t r = v * (int64_t{1} << n);
  return std::clamp(r, -kLimit, kLimit);
}

// v / 2^n rounded towards minus infinity, for n >= 0.
int64_t shiftDown(int64_t v, int64_t n) { return v >> std::min<int64_t>(n, 63); }

// Columns (or rows) of the image at file level `level`: ceil(size / 2^level),
// or size * 2^-level, saturating at 2^31.
int64_t sizeAtFileLevel(uint32_t size, int64_t level) {
  constexpr int64_t kMax = int64_t{1} << 31;
  // Rounds up, so a partly filled last column counts: at level 3 a size of 1000 gives (1000 + 7)
  // >> 3 = 125, and 1001 gives 126. At level -2 a size of 1000 gives 4000.
  if (level >= 0) {
    // From 32 levels on, even the largest 32-bit size rounds up to one column, and the early
    // answer keeps the shift below within its type.
    if (level >= 32) return size == 0 ? 0 : 1;
    return std::min<int64_t>((int64_t{size} + (int64_t{1} << level) - 1) >> level, kMax);
  }
  return std::min<int64_t>(shiftUp(size, -level), kMax);
}

// Rethrows the captured exception so that one set of handlers serves the catch blocks below. The
// pointer must hold an exception, as std::current_exception does inside a handler.
HV_MUST_USE HVStatus statusOfException(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const HVUtilException& e) {
    // An exception never reports success.
    return e.status != HV_STATUS_SUCCESS ? e.status : HV_STATUS_OX2_UNEXPECTED_EXCEPTION;
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  } catch (...) {
    return HV_STATUS_OX2_UNEXPECTED_EXCEPTION;
  }
}

// The corners are inclusive, so x0 equal to x1 is a valid tile one column wide.
bool validTileRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  // x1 + 1 and y1 + 1 must fit the grid's signed edges.
  return x0 >= 0 && y0 >= 0 && x0 <= x1 && y0 <= y1 && x1 < INT32_MAX && y1 < INT32_MAX;
}

}  // namespace

// ---- HVOX2FileBase -------------------------------------------------------------

HVOX2FileBase::HVOX2FileBase() = default;

HVOX2FileBase::~HVOX2FileBase() { mutex_.close(); }

// A file that is not shared skips the mutex, and acquire and release then succeed with nothing
// done. shared_ must not change between the two calls, or the lock would stay held or be released
// without being held.
HVStatus HVOX2FileBase::acquire() { return shared_ ? lock() : HV_STATUS_SUCCESS; }

HVStatus HVOX2FileBase::release() { return shared_ ? unlock() : HV_STATUS_SUCCESS; }

HVStatus HVOX2FileBase::lock() { return mutex_.lock(); }

HVStatus HVOX2FileBase::unlock() { return mutex_.unlock(); }

// The base holds no stream, so opening and closing succeed at once; HVOX2ImageFile has versions
// that act on its stream.
HVStatus HVOX2FileBase::openStream() { return HV_STATUS_SUCCESS; }

HVStatus HVOX2FileBase::closeStream() { return HV_STATUS_SUCCESS; }

HVStatus HVOX2FileBase::setGeometry(uint32_t width, uint32_t height, uint32_t levels,
                                    uint32_t bands, const uint8_t version[3]) {
  // Checked before any field changes, so refused geometry leaves the object as it was.
  if (levels > kOX2MaxLevels) return HV_STATUS_OX2_BAD_MARKER;
  width_ = width;
  height_ = height;
  levelCount_ = levels;
  bandCount_ = bands;
  for (int i = 0; i < 3; ++i) version_[i] = version[i];
  cropFlag_ = false;
  // Until setCrop is called the crop is the whole image, with inclusive corners: a width of 640
  // gives columns 0 to 639.
  crop_.set(0, 0, saturate32(int64_t{width} - 1), saturate32(int64_t{height} - 1));
  removedLevels_ = 0;
  // Clearing first destroys the indexes of an earlier geometry, which a resize alone would keep in
  // the surviving slots. Five levels then give 16 empty slots.
  subbandIndexes_.clear();
  subbandIndexes_.resize(3 * size_t{levels} + 1);
  return HV_STATUS_SUCCESS;
}

// Must follow setGeometry, which resets the crop and the removed levels.
void HVOX2FileBase::setCrop(const HVRect& rect, int32_t removedLevels) {
  cropFlag_ = true;
  crop_ = rect;
  removedLevels_ = removedLevels;
}

// A refused index is destroyed with the parameter; an accepted one replaces, and so destroys, what
// the slot held.
HVStatus HVOX2FileBase::setSubbandIndex(uint32_t i, std::unique_ptr<HVOX2SubbandIndex> index) {
  if (i >= subbandIndexes_.size()) return HV_STATUS_OX3_BAD_ARGUMENT;
  subbandIndexes_[i] = std::move(index);
  return HV_STATUS_SUCCESS;
}

// Null means either a number out of range or a subband without tiles, so callers have to test the
// result before using it.
HVOX2SubbandIndex* HVOX2FileBase::getSubbandIndex(uint32_t i) const {
  return i < subbandIndexes_.size() ? subbandIndexes_[i].get() : nullptr;
}

void HVOX2FileBase::levelBounds(int32_t level, int64_t& rx0, int64_t& ry0, int64_t& rx1,
                                int64_t& ry1) const {
  const int64_t x0 = crop_.x0;
  const int64_t y0 = crop_.y0;
  const int64_t x1 = crop_.x1;
  const int64_t y1 = crop_.y1;
  if (level >= 0) {
    rx0 = shiftDown(x0, level);
    ry0 = shiftDown(y0, level);
    // The extent is shifted apart from the origin, so the size does not depend on where the crop
    // starts. A crop of columns 1 to 4 at level 1 gives rx0 = 0 and rx1 = (3 >> 1) + 0 = 1, two
    // columns; shifting both ends on their own would give 0 to 2, three columns.
    rx1 = shiftDown(x1 - x0, level) + rx0;
    ry1 = shiftDown(y1 - y0, level) + ry0;
  } else {
    const int64_t n = -int64_t{level};
    rx0 = shiftUp(x0, n);
    ry0 = shiftUp(y0, n);
    // Magnifying scales the number of columns, not the last column: 10 to 19 with n = 1 starts at
    // 20 and ends at 10 * 2 + 20 - 1 = 39, while doubling 19 would lose the final column.
    rx1 = shiftUp(x1 - x0 + 1, n) + rx0 - 1;
    ry1 = shiftUp(y1 - y0 + 1, n) + ry0 - 1;
  }
  // Clip to the whole image at the file level.
  const int64_t fileLevel = int64_t{removedLevels_} + level;
  // The crop's coordinates are reduced by the level alone, but width_ and height_ also by the
  // removed levels, hence the sum. Clipping can leave rx1 below rx0, which levelSize reads as an
  // empty level.
  rx1 = std::min(rx1, sizeAtFileLevel(width_, fileLevel) - 1);
  ry1 = std::min(ry1, sizeAtFileLevel(height_, fileLevel) - 1);
}

HVRect HVOX2FileBase::levelRect(int32_t level) const {
  int64_t rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0;
  levelBounds(level, rx0, ry0, rx1, ry1);
  return HVRect(saturate32(rx0), saturate32(ry0), saturate32(rx1), saturate32(ry1));
}

HVStatus HVOX2FileBase::levelSize(int32_t level, uint32_t& width, uint32_t& height) const {
  width = 0;
  height = 0;
  int64_t rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0;
  levelBounds(level, rx0, ry0, rx1, ry1);
  const int64_t w = rx1 >= rx0 ? rx1 - rx0 + 1 : 0;
  const int64_t h = ry1 >= ry0 ? ry1 - ry0 + 1 : 0;
  // Sizes are signed 32-bit through the pipeline: a magnified level beyond
  // them has no size to report.
  if (w > kInt32Max || h > kInt32Max) return HV_STATUS_OX3_INTEGER_OVERFLOW;
  // A level clipped away on either side is not an error: it succeeds with both sizes 0.
  if (w == 0 || h == 0) return HV_STATUS_SUCCESS;
  width = static_cast<uint32_t>(w);
  height = static_cast<uint32_t>(h);
  return HV_STATUS_SUCCESS;
}

// Moves a region given relative to the level's corner into the file's coordinates and adds the
// removed levels to the level. On refusal the outputs stay an empty rectangle and level 0.
HVStatus HVOX2FileBase::levelRegion(const HVRect& region, int32_t level, HVRect& out,
                                    int32_t& outLevel) const {
  out = HVRect();
  outLevel = 0;
  const HVRect c = levelRect(level);
  const int64_t x0 = int64_t{region.x0} + c.x0;
  const int64_t y0 = int64_t{region.y0} + c.y0;
  const int64_t x1 = int64_t{region.x1} + c.x0;
  const int64_t y1 = int64_t{region.y1} + c.y0;
  // A region that reaches outside the level is refused, not clipped. In a level spanning columns
  // 50 to 149, a region of 0 to 99 becomes 50 to 149, but 0 to 100 fails.
  if (x0 < c.x0 || y0 < c.y0 || x1 > c.x1 || y1 > c.y1) return HV_STATUS_OX2_SUPPORT_TOO_LARGE;
  const int64_t fileLevel = int64_t{removedLevels_} + level;
  if (fileLevel < kInt32Min || fileLevel > kInt32Max) return HV_STATUS_OX2_SUPPORT_TOO_LARGE;
  out.set(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
          static_cast<int32_t>(y1));
  outLevel = static_cast<int32_t>(fileLevel);
  return HV_STATUS_SUCCESS;
}

// ---- HVOX2ImageFile --------------------------------------------------------------

HVOX2ImageFile::HVOX2ImageFile(HVStream* stream, bool dither, bool keepOpen, bool preload)
    : stream_(stream), keepOpen_(keepOpen), preload_(preload) {
  dither_ = dither;
}

HVOX2ImageFile::~HVOX2ImageFile() {
  // The indexes borrow the stream: they go first.
  subbandIndexes_.clear();
}

HVStatus HVOX2ImageFile::openStream() {
  if (stream_ == nullptr) return HV_STATUS_OX2_IO_ERROR;
  // An already open stream counts as success, so nested or repeated calls do no harm.
  if (stream_->isOpen()) return HV_STATUS_SUCCESS;
  return stream_->open() == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : HV_STATUS_OX2_IO_ERROR;
}

// With keepOpen_ this does nothing while reporting success, so the stream stays open between
// strips and the next openStream finds it ready.
HVStatus HVOX2ImageFile::closeStream() {
  if (keepOpen_ || stream_ == nullptr || !stream_->isOpen()) return HV_STATUS_SUCCESS;
  return stream_->close() == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : HV_STATUS_OX2_IO_ERROR;
}

// Succeeds once. After a failed read of the segments initialized_ is still false, so the call may
// be repeated.
HVStatus HVOX2ImageFile::initialize() {
  if (initialized_) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(openStream());
  const HVStatus status = readSegments();
  if (status != HV_STATUS_SUCCESS) {
    // A stream that could not be read is not left open either.
    (void)closeStream();
    return status;
  }
  // Set before the close: if only the close fails, its error is returned, but the indexes stay in
  // place and a second call is refused.
  initialized_ = true;
  return closeStream();
}

HVStatus HVOX2ImageFile::readSegments() {
  if (stream_->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX2_IO_ERROR;
  const int64_t size = streamSize(stream_);
  if (size < 0) return HV_STATUS_OX2_IO_ERROR;
  // This size is the bound that loadEntries and readBytes check against, so it must be known
  // before any index is built.
  streamSize_ = static_cast<uint64_t>(size);

  HVOX2Header header;
  HV_RETURN_IF_ERROR(header.read(*stream_));
  metadataOffset_ = header.metadataOffset;
  HV_RETURN_IF_ERROR(setGeometry(header.width, header.height, header.levelCount, header.bandCount,
                                 header.version));
  // Applied after setGeometry, which would otherwise overwrite it with the whole image.
  if (header.cropFlag) {
    setCrop(HVRect(header.cropX0, header.cropY0, header.cropX1, header.cropY1),
            header.removedLevels);
  }

  // Without a later subband or metadata, the last subband ends two bytes
  // before the stream does.
  const uint32_t lastEnd =
      streamSize_ >= 2 ? static_cast<uint32_t>(std::min<uint64_t>(streamSize_ - 2, UINT32_MAX)) : 0;
  // The segments follow one another in subband order, each ending where the
  // next begins: offsets that do not ascend would give a segment that ends
  // before it begins.
  uint32_t previous = 0;
  for (uint32_t i = 0; i < header.subbandCount; ++i) {
    const uint32_t offset = header.subbandOffsets[i];
    // Offset 0 marks an absent subband; its slot stays null.
    if (offset == 0) continue;
    if (offset <= previous) return HV_STATUS_OX2_BAD_MARKER;
    previous = offset;
    if (stream_->seek(offset, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX2_IO_ERROR;
    HVOX2SubbandHeader subband;
    HV_RETURN_IF_ERROR(readOX2SubbandHeader(*stream_, subband));
    // A subband without tiles gets no index either, but its offset has already counted for the
    // ascending order.
    if (subband.tileCount == 0) continue;
    uint32_t end = 0;
    // The segment ends at the next present subband, else at the metadata, else at lastEnd. With
    // offsets 100, 0 and 900 and metadata at 5000, subband 0 ends at 900 and subband 2 at 5000;
    // without metadata, a stream of 10000 bytes ends subband 2 at 9998.
    for (uint32_t k = i + 1; k < header.subbandCount && end == 0; ++k) {
      end = header.subbandOffsets[k];
    }
    if (end == 0) end = metadataOffset_;
    if (end == 0) end = lastEnd;
    // The offset taken as the end has not been through the ascending check yet, and neither has
    // the metadata offset, so a segment of no or negative length is caught here.
    if (end <= offset) return HV_STATUS_OX2_BAD_MARKER;
    auto index = std::make_unique<HVOX2SubbandIndex>(i, this, stream_, offset);
    std::vector<HVRect> rects;
    HV_RETURN_IF_ERROR(index->loadEntries(preload_, end, subband, rects));
    HV_RETURN_IF_ERROR(setSubbandIndex(i, std::move(index)));
  }
  return HV_STATUS_SUCCESS;
}

// The copy gets a duplicate stream and parses it anew, so it shares no index or tile cache with
// this file. A stream that cannot be duplicated or read gives null.
std::unique_ptr<HVOX2FileBase> HVOX2ImageFile::clone() {
  if (stream_ == nullptr) return nullptr;
  std::unique_ptr<HVStream> duplicate = stream_->duplicate();
  if (!duplicate) return nullptr;
  auto file = std::make_unique<HVOX2ImageFile>(duplicate.get(), dither_, keepOpen_, preload_);
  // The constructor took only the bare pointer; from here the copy also owns that stream, which
  // has to live as long as the indexes that borrow it.
  file->ownedStream_ = std::move(duplicate);
  if (file->initialize() != HV_STATUS_SUCCESS) return nullptr;
  return file;
}

// ---- HVOX2TileGrid ---------------------------------------------------------------

HVOX2TileGrid::HVOX2TileGrid(uint32_t subbandNumber, const HVOX2FileBase* file)
    : subbandNumber_(subbandNumber), file_(file) {}

HVOX2TileGrid::~HVOX2TileGrid() = default;

// Cuts the plane at every tile edge and files each tile under the cell of its top-left corner.
// Tiles with columns 0 to 255 and 256 to 511 give the column edges 0, 256 and 512, so two columns.
// The tile corners must have passed validTileRect, because one is added to x1 and y1.
HVStatus HVOX2TileGrid::build(const uint8_t dither[2], uint32_t tileCount,
                              const HVRect* tileRects) {
  dither_[0] = dither[0];
  dither_[1] = dither[1];
  tileCount_ = tileCount;
  bounds_ = HVRect();
  // Coordinate 0 is an edge in every grid that has tiles: if the first tile starts at column 256,
  // column 0 of the grid exists but is empty.
  columnEdges_.assign(1, 0);
  rowEdges_.assign(1, 0);
  rows_.clear();
  if (tileCount == 0) {
    columnEdges_.clear();
    rowEdges_.clear();
    return HV_STATUS_SUCCESS;
  }

  // Sorting once gives the same edges as inserting each new one in order.
  columnEdges_.reserve(2 * size_t{tileCount} + 1);
  rowEdges_.reserve(2 * size_t{tileCount} + 1);
  for (uint32_t i = 0; i < tileCount; ++i) {
    const HVRect& r = tileRects[i];
    columnEdges_.push_back(r.x0);
    columnEdges_.push_back(r.x1 + 1);
    rowEdges_.push_back(r.y0);
    rowEdges_.push_back(r.y1 + 1);
    if (i == 0) {
      bounds_ = r;
    } else {
      bounds_.set(std::min(bounds_.x0, r.x0), std::min(bounds_.y0, r.y0),
                  std::max(bounds_.x1, r.x1), std::max(bounds_.y1, r.y1));
    }
  }
  for (auto* edges : {&columnEdges_, &rowEdges_}) {
    std::sort(edges->begin(), edges->end());
    edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
  }

  // Edges enclose one row fewer than their number, since the last edge only closes the last row.
  rows_.resize(rowEdges_.size() - 1);
  for (uint32_t i = 0; i < tileCount; ++i) {
    const HVRect& r = tileRects[i];
    // The corner is itself an edge, so the search hits it exactly; it can never be the last edge,
    // because the tile's own y1 + 1 lies beyond it.
    const auto row = std::lower_bound(rowEdges_.begin(), rowEdges_.end(), r.y0) - rowEdges_.begin();
    const auto column =
        std::lower_bound(columnEdges_.begin(), columnEdges_.end(), r.x0) - columnEdges_.begin();
    rows_[static_cast<size_t>(row)].emplace_back(static_cast<int32_t>(column), i);
  }
  // Order each row by column; of tiles with the same corner the last one in
  // entry order stays.
  for (auto& cells : rows_) {
    // Stability is what makes entry order decide between tiles with the same corner; an unstable
    // sort would leave the survivor to chance.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<int32_t, uint32_t>> kept;
    kept.reserve(cells.size());
    for (const auto& cell : cells) {
      if (!kept.empty() && kept.back().first == cell.first) {
        kept.back() = cell;
      } else {
        kept.push_back(cell);
      }
    }
    cells.swap(kept);
  }
  return HV_STATUS_SUCCESS;
}

// Finds a tile only by its corner cell. A cell that a larger tile merely covers answers false,
// like an empty one.
bool HVOX2TileGrid::findTile(int32_t row, int32_t column, uint32_t& tileNumber) const {
  tileNumber = 0;
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  const auto& cells = rows_[static_cast<size_t>(row)];
  const auto it = std::lower_bound(cells.begin(), cells.end(), column,
                                   [](const auto& cell, int32_t c) { return cell.first < c; });
  if (it == cells.end() || it->first != column) return false;
  tileNumber = it->second;
  return true;
}

// Searches every cell, since the grid is ordered by position and not by tile number. A tile
// displaced by a later one with the same corner is not found.
bool HVOX2TileGrid::findCell(uint32_t tileNumber, int32_t& row, int32_t& column) const {
  row = column = 0;
  for (size_t r = 0; r < rows_.size(); ++r) {
    for (const auto& cell : rows_[r]) {
      if (cell.second == tileNumber) {
        row = static_cast<int32_t>(r);
        column = cell.first;
        return true;
      }
    }
  }
  return false;
}

// Gives the first tile filed in fromColumn to toColumn, both included. To continue along the row,
// call again with the returned column plus one.
bool HVOX2TileGrid::nextInRow(int32_t row, int32_t fromColumn, int32_t toColumn, int32_t& column,
                              uint32_t& tileNumber) const {
  column = 0;
  tileNumber = 0;
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  const auto& cells = rows_[static_cast<size_t>(row)];
  const auto it = std::lower_bound(cells.begin(), cells.end(), fromColumn,
                                   [](const auto& cell, int32_t c) { return cell.first < c; });
  if (it == cells.end() || it->first > toColumn) return false;
  column = it->first;
  tileNumber = it->second;
  return true;
}

namespace {

// The cell of coordinate v among n cells with edges e[0 ... n].
int32_t cellOf(const std::vector<int32_t>& e, int32_t v) {
  const auto n = static_cast<int32_t>(e.size() - 1);
  // Coordinates outside the edges are clamped to the first or last cell, so the caller has to find
  // out by itself whether the region meets the grid at all. At least two edges are required.
  if (v <= e.front()) return 0;
  if (v >= e.back()) return n - 1;
  // upper_bound puts a coordinate that lies on an edge into the cell beginning there: with edges
  // 0, 256 and 512, 255 falls in cell 0 and 256 in cell 1.
  return static_cast<int32_t>(std::upper_bound(e.begin(), e.end(), v) - e.begin()) - 1;
}

}  // namespace

bool HVOX2TileGrid::cellRange(const HVRect& region, int32_t& firstRow, int32_t& lastRow,
                              int32_t& firstColumn, int32_t& lastColumn) const {
  firstRow = firstColumn = 0;
  // A last index below the first makes loops over the range run zero times.
  lastRow = lastColumn = -1;
  if (rows_.empty() || columnEdges_.size() < 2 || region.isEmpty()) return false;
  firstRow = cellOf(rowEdges_, region.y0);
  lastRow = cellOf(rowEdges_, region.y1);
  firstColumn = cellOf(columnEdges_, region.x0);
  lastColumn = cellOf(columnEdges_, region.x1);
  HVRect cells(columnEdges_[static_cast<size_t>(firstColumn)],
               rowEdges_[static_cast<size_t>(firstRow)],
               columnEdges_[static_cast<size_t>(lastColumn) + 1] - 1,
               rowEdges_[static_cast<size_t>(lastRow) + 1] - 1);
  // Since cellOf clamps, a region beyond the grid was mapped to border cells; this intersection
  // rejects it. The range outputs then keep those cells, so they count only when the answer is
  // true.
  return cells.intersectInPlace(region);
}

// ---- blocks and tiles ------------------------------------------------------------

HVOX2BlockSource::HVOX2BlockSource(HVOX2SubbandIndex* index, uint32_t bandEnd)
    : index_(index), bandEnd_(bandEnd) {}

HVOX2BlockSource::~HVOX2BlockSource() = default;

void HVOX2BlockSource::getBlockSize(uint32_t& width, uint32_t& height) const {
  width = codes_.blockWidth;
  height = codes_.blockHeight;
}

// A block ends where the next begins, the last one at the band's end: offsets 500 and 620 with a
// band end of 700 give 120 and 80 bytes. A number out of range gives 0.
uint32_t HVOX2BlockSource::getBlockByteSize(uint32_t j) const {
  const auto& offsets = codes_.blockOffsets;
  if (j >= offsets.size()) return 0;
  const uint32_t end = j + 1 < offsets.size() ? offsets[j + 1] : bandEnd_;
  return end > offsets[j] ? end - offsets[j] : 0;
}

HVStatus HVOX2BlockSource::readBlock(uint32_t j, const uint8_t*& data) {
  data = nullptr;
  if (j >= codes_.blockOffsets.size()) return HV_STATUS_OX2_READ_ERROR;
  // Two bytes beyond the block are read as well. For a subband without a successor this still
  // fits, because its end was placed two bytes before the stream's. The data lies in the index's
  // single buffer and lasts only until the next read through the same index.
  return index_->readBytes(codes_.blockOffsets[j], uint64_t{getBlockByteSize(j)} + 2, data);
}

// The band slots start null and stay so for absent bands.
HVOX2Tile::HVOX2Tile(uint32_t bandCount, uint32_t tileNumber, const HVRect& rect)
    : bandCount_(bandCount), tileNumber_(tileNumber), rect_(rect), sources_(bandCount) {}

HVOX2Tile::~HVOX2Tile() = default;

void HVOX2Tile::setBlockSource(uint32_t band, std::unique_ptr<HVOX2BlockSource> source) {
  // A source for a band out of range is dropped without notice.
  if (band < sources_.size()) sources_[band] = std::move(source);
}

// ---- HVOX2SubbandIndex -----------------------------------------------------------

HVOX2SubbandIndex::HVOX2SubbandIndex(uint32_t subbandNumber, const HVOX2ImageFile* file,
                                     HVStream* stream, uint32_t segmentOffset)
    : HVOX2TileGrid(subbandNumber, file),
      imageFile_(file),
      stream_(stream),
      segmentOffset_(segmentOffset) {}

HVOX2SubbandIndex::~HVOX2SubbandIndex() = default;

HVStatus HVOX2SubbandIndex::loadEntries(bool preload, uint32_t subbandEnd,
                                        const HVOX2SubbandHeader& header,
                                        std::vector<HVRect>& tileRects) {
  tileRects.clear();
  firstOffsets_.clear();
  nextDataStart_.clear();
  tileRects_.clear();
  tileCache_.clear();
  // Raised again only after the grid is built: loadTile looks into tileCache_ whenever this is
  // set, and the cache has no slots before then.
  preload_ = false;
  const uint32_t bands = imageFile_->getBandCount();
  const uint32_t tiles = header.tileCount;
  // All entries must be in the stream before anything is made for them, and
  // inside their segment.
  const uint64_t entriesEnd = segmentOffset_ + tileEntryOffset(bands, tiles);
  if (entriesEnd > imageFile_->getStreamSize()) return HV_STATUS_OX2_READ_ERROR;
  if (entriesEnd > subbandEnd) return HV_STATUS_OX2_BAD_MARKER;
  tileRects.reserve(tiles);
  firstOffsets_.reserve(size_t{tiles} + 1);
  HVOX2TileEntry entry(bands);
  for (uint32_t i = 0; i < tiles; ++i) {
    if (stream_->seek(int64_t{segmentOffset_} + static_cast<int64_t>(tileEntryOffset(bands, i)),
                      HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
      return HV_STATUS_OX2_IO_ERROR;
    }
    HV_RETURN_IF_ERROR(entry.read(*stream_));
    if (!validTileRect(entry.x0, entry.y0, entry.x1, entry.y1)) return HV_STATUS_OX2_BAD_MARKER;
    tileRects.emplace_back(entry.x0, entry.y0, entry.x1, entry.y1);
    firstOffsets_.push_back(entry.firstOffset());
  }
  firstOffsets_.push_back(subbandEnd);
  // The tiles' data follow one another in entry order inside the subband,
  // behind its entries (each tile's last band ends where the next tile's
  // data begins), so no two tiles can share bytes, nor a tile and anything
  // outside its segment.
  uint64_t previous = entriesEnd;
  for (uint32_t i = 0; i < tiles; ++i) {
    const uint32_t first = firstOffsets_[i];
    if (first == 0) continue;
    // The first tile's data may start right behind the entries; each later one must start at least
    // one byte after the one before. Equal offsets are therefore refused.
    if (first < previous || first >= subbandEnd) return HV_STATUS_OX2_BAD_MARKER;
    previous = uint64_t{first} + 1;
  }
  // Where the data behind each tile begins: the next tile that has data,
  // else the subband's end.
  nextDataStart_.assign(size_t{tiles}, subbandEnd);
  // Runs backwards so that a tile without data passes on what its successor found. First offsets
  // 300, 0 and 500 with a subband end of 900 give 500, 500 and 900. The condition tests before it
  // decrements, so the body last runs with i = 1.
  for (uint32_t i = tiles; i-- > 1;) {
    nextDataStart_[i - 1] = firstOffsets_[i] != 0 ? firstOffsets_[i] : nextDataStart_[i];
  }
  tileRects_ = tileRects;
  const uint8_t dither[2] = {header.ditherX, header.ditherY};
  HV_RETURN_IF_ERROR(build(dither, tiles, tileRects.data()));
  preload_ = preload;
  if (preload) tileCache_.resize(tiles);
  return HV_STATUS_SUCCESS;
}

// On success `tile` points either into the cache, with `owned` empty, or to the object in `owned`,
// which the caller must then keep for as long as it uses `tile`. With preload, a tile enters the
// cache when it is first asked for.
HVStatus HVOX2SubbandIndex::loadTile(uint32_t tileNumber, HVOX2Tile*& tile,
                                     std::unique_ptr<HVOX2Tile>& owned) {
  tile = nullptr;
  owned.reset();
  if (tileNumber >= tileCount_) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (preload_ && tileCache_[tileNumber]) {
    tile = tileCache_[tileNumber].get();
    return HV_STATUS_SUCCESS;
  }

  const uint32_t bands = imageFile_->getBandCount();
  if (stream_->seek(
          int64_t{segmentOffset_} + static_cast<int64_t>(tileEntryOffset(bands, tileNumber)),
          HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX2_IO_ERROR;
  }
  HVOX2TileEntry entry(bands);
  HV_RETURN_IF_ERROR(entry.read(*stream_));
  // The entry is read from the stream again, so its rectangle is checked again before a width or
  // height is taken from it.
  if (!validTileRect(entry.x0, entry.y0, entry.x1, entry.y1)) return HV_STATUS_OX2_BAD_MARKER;
  const HVRect rect(entry.x0, entry.y0, entry.x1, entry.y1);
  auto loaded = std::make_unique<HVOX2Tile>(bands, tileNumber, rect);

  // A tile whose bands are all absent has no first offset; the data of the
  // tile before it then runs up to the next tile that has one.
  const uint32_t nextTileStart = nextDataStart_[tileNumber];
  for (uint32_t b = 0; b < bands; ++b) {
    const uint32_t offset = entry.getBandOffset(b);
    if (offset == 0) continue;
    uint32_t end = 0;
    // A band ends at the next present band of the tile, else where the following data starts. Band
    // offsets 1000, 0 and 1500 with the next tile at 2000 give band 0 the end 1500 and band 2 the
    // end 2000.
    for (uint32_t k = b + 1; k < bands && end == 0; ++k) end = entry.getBandOffset(k);
    if (end == 0) end = nextTileStart;
    // A band's segment and blocks lie in [offset, end); bands and tiles
    // never share bytes, so all that is read for them stays within the
    // stream's size.
    if (end <= offset) return HV_STATUS_OX2_BAD_MARKER;
    auto source = std::make_unique<HVOX2BlockSource>(this, end);
    if (stream_->seek(offset, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX2_IO_ERROR;
    HV_RETURN_IF_ERROR(source->bandCodes().read(*stream_, static_cast<uint32_t>(rect.width()),
                                                static_cast<uint32_t>(rect.height()),
                                                uint64_t{end} - offset));
    // Blocks follow one another up to the band's end; anything else would
    // give blocks of negative size.
    const auto& offsets = source->getBandCodes().blockOffsets;
    for (size_t j = 0; j < offsets.size(); ++j) {
      // The first block is held against the band's own start, the others against the block before.
      // Equal offsets pass and make an empty block.
      const uint32_t blockStart = j == 0 ? offset : offsets[j - 1];
      if (offsets[j] < blockStart || offsets[j] > end) return HV_STATUS_OX2_BAD_MARKER;
    }
    loaded->setBlockSource(b, std::move(source));
  }

  // Taken before the move below; moving the unique_ptr leaves the tile at the same address, so the
  // pointer stays valid.
  tile = loaded.get();
  if (preload_) {
    tileCache_[tileNumber] = std::move(loaded);
    return HV_STATUS_SUCCESS;
  }
  owned = std::move(loaded);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX2SubbandIndex::readBytes(uint32_t offset, uint64_t n, const uint8_t*& out) {
  out = nullptr;
  // Added in 64 bits so that an offset near the 32-bit limit cannot wrap. It also bounds the
  // allocation below by the stream's size.
  if (uint64_t{offset} + n > imageFile_->getStreamSize()) return HV_STATUS_OX2_READ_ERROR;
  if (n > bufferCapacity_) {
    // The buffer only grows. The old one is freed before the new one is requested, so both are
    // never held together, and the capacity is zeroed so that a failed allocation leaves no size
    // without memory behind it.
    buffer_.reset();
    bufferCapacity_ = 0;
    buffer_.reset(new (std::nothrow) uint8_t[n]);
    if (!buffer_) return HV_STATUS_NO_MEMORY;
    bufferCapacity_ = n;
  }
  if (stream_->seek(offset, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX2_IO_ERROR;
  // A read of 2.5 GiB takes three steps of 1, 1 and 0.5 GiB. `out` is set only once all the bytes
  // have arrived.
  for (uint64_t done = 0; done < n;) {
    const auto chunk = static_cast<uint32_t>(std::min(n - done, kReadChunk));
    HV_RETURN_IF_ERROR(readExact(*stream_, buffer_.get() + done, chunk, HV_STATUS_OX2_READ_ERROR));
    done += chunk;
  }
  out = buffer_.get();
  return HV_STATUS_SUCCESS;
}

// ---- HVOX2TileIterator -----------------------------------------------------------

HVOX2TileIterator::HVOX2TileIterator(HVOX2SubbandIndex* index) : index_(index) {}

HVOX2TileIterator::~HVOX2TileIterator() = default;

HVStatus HVOX2TileIterator::start(const HVRect& region) {
  current_ = nullptr;
  ownedCurrent_.reset();
  if (!index_->cellRange(region, firstRow_, lastRow_, firstColumn_, lastColumn_)) {
    // An empty row range makes a later next() end at once as well, instead of walking the rows
    // left from an earlier region.
    firstRow_ = 0;
    lastRow_ = -1;
    currentRow_ = 0;
    return HV_STATUS_SUCCESS;
  }
  currentRow_ = firstRow_;
  currentColumn_ = firstColumn_;
  return next();
}

// The end of the region is success with a null current tile, so callers must test the tile as well
// as the status. A tile owned by the iterator is destroyed here, which ends the life of pointers
// into it.
HVStatus HVOX2TileIterator::next() {
  current_ = nullptr;
  ownedCurrent_.reset();
  // The column restarts in the loop's step, so leaving an exhausted row through `continue` begins
  // the next row at its first column.
  for (; currentRow_ <= lastRow_; ++currentRow_, currentColumn_ = firstColumn_) {
    int32_t column = 0;
    uint32_t tileNumber = 0;
    if (!index_->nextInRow(currentRow_, currentColumn_, lastColumn_, column, tileNumber)) continue;
    // Advanced before the load, so another call after a failed tile goes on to the next one.
    currentColumn_ = column + 1;
    return index_->loadTile(tileNumber, current_, ownedCurrent_);
  }
  return HV_STATUS_SUCCESS;
}

// ---- HVOX2DecodeState ------------------------------------------------------------

HVOX2DecodeState::HVOX2DecodeState(const std::unique_ptr<HVOX2ImageFile>* filePlace,
                                   HVInterruptDelegate* interrupt)
    : interrupt_(interrupt), filePlace_(filePlace) {
  reset();
}

HVOX2DecodeState::~HVOX2DecodeState() = default;

void HVOX2DecodeState::reset() {
  currentTree_.reset();
  nextTree_.reset();
  overlapTree_.reset();
}

void HVOX2DecodeState::computeLevelRegion() {
  const HVOX2ImageFile* file = getFile();
  const int64_t columns = file ? sizeAtFileLevel(file->getWidth(), level_) : 0;
  const int64_t rows = file ? sizeAtFileLevel(file->getHeight(), level_) : 0;
  levelRegion_ = region_;
  // Without a file, or with an empty image, the bound is 0 to -1, and the intersection leaves no
  // strips.
  levelRegion_.intersect(HVRect(0, 0, saturate32(columns - 1), saturate32(rows - 1)));
  stripCount_ = 0;
  if (stripHeight_ == 0 || levelRegion_.isEmpty()) return;
  // Rounds up so that a shorter last strip counts: 100 rows in strips of 16 give (100 + 15) / 16 =
  // 7.
  stripCount_ = static_cast<uint32_t>((levelRegion_.height() + stripHeight_ - 1) / stripHeight_);
}

// Strips count from the top of the clipped region. Rows 20 to 119 in strips of 16 put strip 6 at
// 116 to 119, cut at the region's end; strip 7 would start at 132 and comes back empty.
HVRect HVOX2DecodeState::stripRect(uint32_t n) const {
  if (levelRegion_.isEmpty()) return HVRect();
  const int64_t y0 = int64_t{levelRegion_.y0} + int64_t{n} * stripHeight_;
  if (y0 > levelRegion_.y1) return HVRect();
  const int64_t y1 = std::min<int64_t>(y0 + stripHeight_ - 1, levelRegion_.y1);
  return HVRect(levelRegion_.x0, static_cast<int32_t>(y0), levelRegion_.x1,
                static_cast<int32_t>(y1));
}

HVStatus HVOX2DecodeState::setRegion(const HVRect& region, int32_t level, uint32_t stripHeight) {
  try {
    // A read left unfinished is dropped whole: the trees prefetched for its
    // next strips and its cached blocks belong to its region, and the new
    // read starts as a fresh reader's would.
    reset();
    blockCache_.reset();
    if (acquired_) {
      // Cleared before the release, so that a release that fails is not tried a second time by
      // finish.
      acquired_ = false;
      HVOX2ImageFile* held = getFile();
      if (held != nullptr) HV_RETURN_IF_ERROR(held->release());
    }
    region_ = region;
    level_ = level;
    stripHeight_ = stripHeight;
    stripIndex_ = 0;
    stripCount_ = 0;
    levelRegion_ = HVRect();
    // The new values are already stored and the level region is empty, so a decodeStrip after this
    // refusal finds an empty strip and decodes nothing.
    if (stripHeight == 0) return HV_STATUS_READER_INVALID_STRIPHEIGHT;
    HVOX2ImageFile* file = getFile();
    if (file == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
    // Held across the calls to decodeStrip until finish or the next setRegion. For a shared file
    // that means the mutex stays locked between strips.
    HV_RETURN_IF_ERROR(file->acquire());
    acquired_ = true;
    computeLevelRegion();
    return HV_STATUS_SUCCESS;
  } catch (...) {
    return statusOfException(std::current_exception());
  }
}

HVStatus HVOX2DecodeState::decodeStrip(HVPixelBuffer& buffer) {
  const HVRect strip = stripRect(stripIndex_);
  // An empty strip is passed over with the buffer left untouched, yet still counted, so calls
  // beyond the last strip succeed.
  if (strip.isEmpty()) {
    ++stripIndex_;
    return HV_STATUS_SUCCESS;
  }
  HVOX2ImageFile* file = getFile();
  if (file == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  HV_RETURN_IF_ERROR(file->openStream());
  HVStatus status = HV_STATUS_SUCCESS;
  // Exceptions become a status here so that the stream is closed on that path too; the decoding
  // error is then returned, whatever the close answers.
  try {
    status = decodeStripTrees(strip, buffer);
  } catch (...) {
    status = statusOfException(std::current_exception());
  }
  if (status != HV_STATUS_SUCCESS) {
    (void)file->closeStream();  // cleanup
    return status;
  }
  HV_RETURN_IF_ERROR(file->closeStream());
  // Reached only when the strip and the close both succeeded, so after a failure the next call
  // takes the same strip again.
  ++stripIndex_;
  return HV_STATUS_SUCCESS;
}

// May be called repeatedly, or without a read under way: it then only drops the trees and cached
// blocks, and releases nothing.
HVStatus HVOX2DecodeState::finish() {
  try {
    reset();
    blockCache_.reset();
    if (!acquired_) return HV_STATUS_SUCCESS;
    acquired_ = false;
    HVOX2ImageFile* file = getFile();
    return file ? file->release() : HV_STATUS_SUCCESS;
  } catch (...) {
    return statusOfException(std::current_exception());
  }
}

}  // namespace Halvern
