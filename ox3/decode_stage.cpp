/*
 * Turns the coded blocks of an OX3 image into clamped, interleaved samples and delivers them to
 * pixel buffers strip by strip. decodeBegin maps the scene onto a stored level and makes a region
 * decoder; each decodeStrip call then takes the next rows from it. The region decoder pulls rows
 * out of the synthesis, which is given the block decoder as its supply of subband data. Strips run
 * from top to bottom, and rows already left behind cannot be asked for again. The block decoder is
 * kept from one read to the next, while the region decoder is made anew. The file-backed stage
 * opens the container before each step and closes it afterwards.
 */
#include "ox3/decode_stage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/geo_coord.h"
#include "image/pixel.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/container.h"
#include "ox3/image_info.h"
#include "support/level.h"

namespace Halvern {

namespace {

// a * b into out; false when it leaves 64 bits.
bool multiplyChecked(uint64_t a, uint64_t b, uint64_t& out) {
  // Dividing the limit tests the product without forming it, since an unsigned product would wrap
  // unnoticed. A zero factor skips the division and gives 0.
  if (a != 0 && b > UINT64_MAX / a) return false;
  out = a * b;
  return true;
}

// The value range of an OX3 output data type; false for types the decoder
// does not produce.
bool outputTypeRange(uint32_t dataType, int32_t& lowest, int32_t& highest, uint32_t& bytes) {
  // The one place that decides which types can be decoded. A type added here also needs its own
  // case in HVOX3RegionDecoder::decodeStrip and in setupFromInfo.
  switch (dataType) {
    case HV_OX3_DATATYPE_UINT8:
      lowest = 0;
      highest = 255;
      bytes = 1;
      return true;
    case HV_OX3_DATATYPE_SINT8:
      lowest = -128;
      highest = 127;
      bytes = 1;
      return true;
    case HV_OX3_DATATYPE_UINT16:
      lowest = 0;
      highest = 65535;
      bytes = 2;
      return true;
    case HV_OX3_DATATYPE_SINT16:
      lowest = -32768;
      highest = 32767;
      bytes = 2;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Lets set-up refuse a type before any decoding begins; the range values are not needed here.
bool ox3DecodesDataType(uint32_t dataType) {
  int32_t lowest = 0;
  int32_t highest = 0;
  uint32_t bytes = 0;
  return outputTypeRange(dataType, lowest, highest, bytes);
}

namespace {

// Both ends are included, and lo must not exceed hi.
inline int32_t clampSample(int32_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// One row of coefficients (one plane per band) to interleaved samples.
template <typename T>
void convertRow(int32_t* const* planes, size_t offset, uint32_t width, uint16_t bands,
                int32_t lo, int32_t hi, uint8_t* out) {
  // The clamp comes before the narrowing cast. With a range of 0 to 255, a coefficient of 260
  // becomes 255 and -3 becomes 0, where the cast alone would wrap them to 4 and 253.
  T* target = reinterpret_cast<T*>(out);
  // With one band, interleaved and planar order are the same, so the row is converted in a single
  // pass.
  if (bands == 1) {
    const int32_t* p = planes[0] + offset;
    for (uint32_t x = 0; x < width; ++x) target[x] = static_cast<T>(clampSample(p[x], lo, hi));
    return;
  }
  // Samples go out pixel by pixel: with three bands, the values of bands 0, 1 and 2 at x = 0 come
  // before band 0 at x = 1.
  for (uint32_t x = 0; x < width; ++x) {
    for (uint16_t b = 0; b < bands; ++b) {
      *target++ = static_cast<T>(clampSample(planes[b][offset + x], lo, hi));
    }
  }
}

}  // namespace

// ---- copyBlockToPlane ----------------------------------------------------------

void copyBlockToPlane(const int32_t* block, uint32_t blockWidth, uint32_t blockHeight,
                      uint32_t blockStride, int32_t* plane, uint32_t planeStride, int64_t x,
                      int64_t y, uint32_t planeWidth, uint32_t planeHeight) {
  // Null pointers and blocks that miss the plane are passed over without a report, as the method
  // has no status to return.
  if (block == nullptr || plane == nullptr) return;
  // x and y place the block's corner in the plane and may be negative. A block 64 wide at x = -36
  // in a plane 101 wide gives left 0 and right 28, so 28 values are copied per row, starting at
  // the block's column 36. The 64-bit sums keep x + blockWidth from overflowing.
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(x + blockWidth, planeWidth);
  const int64_t bottom = std::min<int64_t>(y + blockHeight, planeHeight);
  if (left >= right || top >= bottom) return;
  const size_t count = static_cast<size_t>(right - left);
  for (int64_t row = top; row < bottom; ++row) {
    const int32_t* from = block + static_cast<size_t>(row - y) * blockStride +
                          static_cast<size_t>(left - x);
    int32_t* to = plane + static_cast<size_t>(row) * planeStride + static_cast<size_t>(left);
    std::memcpy(to, from, count * sizeof(int32_t));
  }
}

// ---- HVOX3BlockDecoder ---------------------------------------------------------

HVOX3BlockDecoder::HVOX3BlockDecoder(const HVOX3ImageDesc* desc, HVOX3PacketSource* source,
                                     uint32_t stripRows)
    : desc_(desc),
      source_(source),
      bandCount_(desc != nullptr ? desc->bandCount : 0),
      stripRows_(stripRows) {}

HVOX3BlockDecoder::~HVOX3BlockDecoder() = default;

// HVOX3RegionDecoder::start reads the range set here, so this has to be called before it.
void HVOX3BlockDecoder::setGeometry(int32_t minimum, int32_t maximum, uint32_t dataType) {
  minimum_ = minimum;
  maximum_ = maximum;
  dataType_ = dataType;
}

void HVOX3BlockDecoder::resetColorTransform() { colorTransform_.reset(); }

// Readies the packet slots and one value plane per band for a block of this size. It is called
// before each block, as block sizes can differ.
HVStatus HVOX3BlockDecoder::prepareWorkArrays(uint32_t width, uint32_t height) {
  if (desc_ == nullptr || source_ == nullptr || bandCount_ == 0) return HV_STATUS_OX3_BAD_CONTEXT;
  const uint32_t slots = source_->slotsPerBlock();
  if (slots == 0) return HV_STATUS_OX3_BAD_CONTEXT;
  // The slots are kept from block to block and made again only when the source reports another
  // count.
  if (packets_ == nullptr || packetCount_ != slots) {
    packets_.reset(new (std::nothrow) HVOX3Packet[slots]);
    if (packets_ == nullptr) {
      packetCount_ = 0;
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    packetCount_ = slots;
  }
  // Grown to the largest block met, so that most blocks allocate nothing.
  const uint64_t bandValues = uint64_t{width} * height;
  uint64_t values = 0;
  // The product is bounded before anything is allocated, so sizes taken from a file cannot ask for
  // more than the block limit.
  if (!multiplyChecked(bandValues, bandCount_, values) ||
      values > HV_OX3_BLOCK_MAX_BYTES / sizeof(int32_t)) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  try {
    if (blockValues_.size() < values) blockValues_.resize(static_cast<size_t>(values));
    blockPlanes_.resize(bandCount_);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  // Set on each call, because growing the vector can move it and the plane distance follows the
  // block size. For 64 by 64 values and three bands, the planes begin at 0, 4096 and 8192.
  for (uint16_t b = 0; b < bandCount_; ++b) {
    blockPlanes_[b] = blockValues_.data() + static_cast<size_t>(b * bandValues);
  }
  return HV_STATUS_SUCCESS;
}

// Points out[b] at the requested columns of one row for each band. Both column bounds are
// included, and the memory behind the pointers belongs to the decoder or its colour transform, not
// to the caller.
HVStatus HVOX3BlockDecoder::decodeRows(int32_t** out, uint8_t subband, uint32_t row,
                                       uint32_t firstColumn, uint32_t lastColumn) {
  if (out == nullptr || desc_ == nullptr || firstColumn > lastColumn) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (subband >= desc_->subbandCount) {
    // A detail subband of a level finer than the stored ones: nothing coded.
    const uint64_t columns = uint64_t{lastColumn} - firstColumn + 1;
    if (columns * sizeof(int32_t) > HV_OX3_REGION_MAX_BYTES) return HV_STATUS_OX3_OUT_OF_MEMORY;
    try {
      // The row is filled with zeros only when it grows, and all bands share it, so callers must
      // not write through these pointers. Growing it also ends the life of pointers given out
      // before.
      if (zeroRow_.size() < columns) zeroRow_.assign(static_cast<size_t>(columns), 0);
    } catch (const std::bad_alloc&) {
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
    for (uint16_t b = 0; b < bandCount_; ++b) out[b] = zeroRow_.data();
    return HV_STATUS_SUCCESS;
  }
  const HVOX3SubbandInfo& info = desc_->subband(subband);
  if (row >= info.height || lastColumn >= info.width) return HV_STATUS_OX3_BAD_ARGUMENT;
  // Made on first use and again after resetColorTransform. It is stored only once it has been
  // initialized, so a failed attempt leaves none behind and the next call starts over.
  if (colorTransform_ == nullptr) {
    std::unique_ptr<HVOX3ColorTransform> holder(new (std::nothrow)
                                                    HVOX3ColorTransform(desc_, bandCount_));
    if (holder == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    HV_RETURN_IF_ERROR(holder->initialize());
    colorTransform_ = std::move(holder);
  }
  return colorTransform_->getRows(out, *this, subband, row, firstColumn, lastColumn);
}

// Decodes each code block that touches the rectangle and copies the overlap into the planes. A
// plane must hold rect.width() times rect.height() values, with rows stored one after another.
HVStatus HVOX3BlockDecoder::decodeRegion(int32_t* const* planes, uint8_t subband,
                                         const HVRect& rect) {
  if (planes == nullptr || desc_ == nullptr || subband >= desc_->subbandCount || rect.isEmpty() ||
      rect.x0 < 0 || rect.y0 < 0) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const HVOX3SubbandInfo& info = desc_->subband(subband);
  // x1 and y1 are the last column and row, not one past them, so equality with the size is already
  // outside.
  if (static_cast<uint32_t>(rect.x1) >= info.width ||
      static_cast<uint32_t>(rect.y1) >= info.height) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  for (uint16_t b = 0; b < bandCount_; ++b) {
    if (planes[b] == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const int32_t size = desc_->codeBlockSize;
  const uint32_t rectWidth = static_cast<uint32_t>(rect.width());
  const uint32_t rectHeight = static_cast<uint32_t>(rect.height());
  // The first and last block both count. With a block size of 64, columns 100 to 200 give 100 / 64
  // = 1 and 200 / 64 = 3, so block columns 1, 2 and 3 are decoded.
  const int32_t firstBlockRow = rect.y0 / size;
  const int32_t lastBlockRow = rect.y1 / size;
  const int32_t firstBlockColumn = rect.x0 / size;
  const int32_t lastBlockColumn = rect.x1 / size;

  for (int32_t by = firstBlockRow; by <= lastBlockRow; ++by) {
    for (int32_t bx = firstBlockColumn; bx <= lastBlockColumn; ++bx) {
      const uint32_t index =
          desc_->blockIndex(subband, static_cast<uint32_t>(by), static_cast<uint32_t>(bx));
      const HVRect block = desc_->blockRect(subband, index);
      const uint32_t width = static_cast<uint32_t>(block.width());
      const uint32_t height = static_cast<uint32_t>(block.height());
      // Block sizes are checked before the work arrays are laid out, so an empty or oversized
      // block ends the decode as a format error.
      if (width == 0 || height == 0 || width > desc_->codeBlockSize ||
          height > desc_->codeBlockSize) {
        return HV_STATUS_OX3_FORMAT_ERROR;
      }
      // This must come first: it provides the packet slots getPackets fills and the planes
      // decodeBands writes to.
      HV_RETURN_IF_ERROR(prepareWorkArrays(width, height));
      HV_RETURN_IF_ERROR(source_->getPackets(subband, index, packets_.get()));
      const HVOX3BlockGeometry geometry(*desc_, subband, index);
      blockCoder_.reset(geometry, bandCount_);
      HV_RETURN_IF_ERROR(blockCoder_.decodeBands(packets_.get(), blockPlanes_.data(), width));
      ++blocksDecoded_;
      // The block's corner relative to the rectangle. A block starting at 64 with rect.x0 = 100
      // gives x = -36, and copyBlockToPlane then leaves out its first 36 columns.
      const int64_t x = int64_t{block.x0} - rect.x0;
      const int64_t y = int64_t{block.y0} - rect.y0;
      for (uint16_t b = 0; b < bandCount_; ++b) {
        copyBlockToPlane(blockPlanes_[b], width, height, width, planes[b], rectWidth, x, y,
                         rectWidth, rectHeight);
      }
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3BlockDecoder::decodeSubband(int32_t* const* planes, uint8_t subband) {
  if (desc_ == nullptr || subband >= desc_->subbandCount) return HV_STATUS_OX3_BAD_ARGUMENT;
  const HVOX3SubbandInfo& info = desc_->subband(subband);
  // A subband without rows or columns holds nothing to decode, which is a success; decodeRegion
  // would refuse the empty rectangle.
  if (info.width == 0 || info.height == 0) return HV_STATUS_SUCCESS;
  HVRect whole;
  whole.setFromSize(static_cast<int32_t>(info.width), static_cast<int32_t>(info.height));
  return decodeRegion(planes, subband, whole);
}

HVStatus HVOX3BlockDecoder::decodeLevel(int32_t* const* const* planes, uint32_t level) {
  if (planes == nullptr || desc_ == nullptr || level >= desc_->levelCount) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // The order fixes what the caller passes: planes[0] receives HL, planes[1] LH and planes[2] HH,
  // each with one plane per band.
  const HVOX3Orientation details[3] = {HVOX3Orientation::HL, HVOX3Orientation::LH,
                                       HVOX3Orientation::HH};
  for (int i = 0; i < 3; ++i) {
    HV_RETURN_IF_ERROR(
        decodeSubband(planes[i], static_cast<uint8_t>(subbandCode(level, details[i]))));
  }
  return HV_STATUS_SUCCESS;
}

// ---- HVOX3RegionDecoder --------------------------------------------------------

HVOX3RegionDecoder::HVOX3RegionDecoder(HVOX3BlockDecoder* blockDecoder, const HVRect& region,
                                       uint8_t levels, uint16_t bands, uint32_t stripRows,
                                       uint32_t dataType, uint32_t levelWidth,
                                       uint32_t levelHeight)
    : blockDecoder_(blockDecoder),
      stripRows_(stripRows),
      dataType_(dataType),
      region_(region),
      levels_(levels),
      levelWidth_(levelWidth),
      levelHeight_(levelHeight),
      bandCount_(bands) {}

HVOX3RegionDecoder::~HVOX3RegionDecoder() = default;

// The first of three set-up steps, followed by allocatePlanes and start. The type check also sets
// the bytes per sample that the allocation needs.
HVStatus HVOX3RegionDecoder::initialize() {
  int32_t lowest = 0;
  int32_t highest = 0;
  if (blockDecoder_ == nullptr || stripRows_ == 0 || region_.isEmpty() || bandCount_ == 0 ||
      !outputTypeRange(dataType_, lowest, highest, bytesPerSample_)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  synthesis_.reset(new (std::nothrow) HVOX3Synthesis);
  if (synthesis_ == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  const HVStatus status = synthesis_->initialize(levels_, bandCount_, levelWidth_, levelHeight_,
                                                 region_, blockDecoder_);
  if (status != HV_STATUS_SUCCESS) {
    synthesis_.reset();
    // Only a lack of memory keeps its own status; other synthesis failures are reported as a bad
    // argument.
    return status == HV_STATUS_OX3_OUT_OF_MEMORY ? status : HV_STATUS_OX3_BAD_ARGUMENT;
  }
  width_ = static_cast<uint32_t>(region_.width());
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3RegionDecoder::allocatePlanes() {
  if (synthesis_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Keeps the addition below from wrapping to a tiny capacity.
  if (stripRows_ > UINT32_MAX - 3) return HV_STATUS_OX3_BAD_ARGUMENT;
  rowCapacity_ = stripRows_ + 3;
  uint64_t planeValues = 0;
  uint64_t rowBytes = 0;
  uint64_t outputBytes = 0;
  // Planes and output share one budget. For 512 columns, three 8-bit bands and strips of 256 rows,
  // the capacity is 259 rows: 397,824 plane values take 1,591,296 bytes, and the output takes
  // 397,824 more. The plane limit is tested before the subtraction, so the remainder cannot drop
  // below zero.
  if (!multiplyChecked(uint64_t{bandCount_} * width_, rowCapacity_, planeValues) ||
      !multiplyChecked(uint64_t{bandCount_} * width_, bytesPerSample_, rowBytes) ||
      !multiplyChecked(rowBytes, rowCapacity_, outputBytes) ||
      planeValues > HV_OX3_REGION_MAX_BYTES / sizeof(int32_t) ||
      outputBytes > HV_OX3_REGION_MAX_BYTES - planeValues * sizeof(int32_t)) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  try {
    planeBlock_.assign(static_cast<size_t>(planeValues), 0);
    planes_.resize(bandCount_);
    output_.assign(static_cast<size_t>(outputBytes), 0);
  } catch (const std::bad_alloc&) {
    planeBlock_.clear();
    output_.clear();
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  const size_t bandValues = size_t{rowCapacity_} * width_;
  // Each band has a plane of rowCapacity_ rows inside the one block, so these pointers hold until
  // finish releases it.
  for (uint16_t b = 0; b < bandCount_; ++b) planes_[b] = planeBlock_.data() + b * bandValues;
  rowBytes_ = static_cast<size_t>(rowBytes);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3RegionDecoder::start() {
  if (synthesis_ == nullptr || output_.empty()) return HV_STATUS_OX3_BAD_CONTEXT;
  int32_t lowest = 0;
  int32_t highest = 0;
  uint32_t bytes = 0;
  // The result can be ignored, since initialize has already refused types without a range.
  outputTypeRange(dataType_, lowest, highest, bytes);
  // The description's range within what the type can hold.
  minimum_ = std::max(blockDecoder_->minimum(), lowest);
  maximum_ = std::min(blockDecoder_->maximum(), highest);
  heldCount_ = 0;
  firstHeld_ = static_cast<uint32_t>(region_.y0);
  nextStretch_ = region_.y0;
  // Ends the first stretch on an odd row, so that the next one begins on an even row. A region
  // starting at row 10 gets 10 to 11, one starting at row 11 gets row 11 alone, and the region's
  // last row limits both.
  firstStretchEnd_ = std::min(static_cast<uint32_t>(region_.y0) | 1u,
                              static_cast<uint32_t>(region_.y1));
  started_ = true;
  return HV_STATUS_SUCCESS;
}

// Decodes the rows into the planes and converts them into the output at the given byte offset. The
// planes are filled from their start on each call, while earlier output rows stay in place.
HVStatus HVOX3RegionDecoder::decodeStrip(const HVRect& rect, size_t byteOffset) {
  const uint32_t rows = static_cast<uint32_t>(rect.height());
  // Rows must fit both the planes and what is left of the output behind the offset.
  if (synthesis_ == nullptr || rows == 0 || rows > rowCapacity_ ||
      byteOffset + rows * rowBytes_ > output_.size()) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  HV_RETURN_IF_ERROR(synthesis_->readRows(static_cast<uint32_t>(rect.y0),
                                          static_cast<uint32_t>(rect.y1), planes_.data(),
                                          width_));
  uint8_t* out = output_.data() + byteOffset;
  for (uint32_t r = 0; r < rows; ++r, out += rowBytes_) {
    const size_t offset = size_t{r} * width_;
    switch (dataType_) {
      case HV_OX3_DATATYPE_UINT8:
        convertRow<uint8_t>(planes_.data(), offset, width_, bandCount_, minimum_, maximum_, out);
        break;
      case HV_OX3_DATATYPE_SINT8:
        convertRow<int8_t>(planes_.data(), offset, width_, bandCount_, minimum_, maximum_, out);
        break;
      case HV_OX3_DATATYPE_UINT16:
        convertRow<uint16_t>(planes_.data(), offset, width_, bandCount_, minimum_, maximum_, out);
        break;
      case HV_OX3_DATATYPE_SINT16:
        convertRow<int16_t>(planes_.data(), offset, width_, bandCount_, minimum_, maximum_, out);
        break;
      default:
        return HV_STATUS_OX3_NOTREACHED;
    }
  }
  return HV_STATUS_SUCCESS;
}

// Returns the requested rows, reusing decoded ones that are still held. The samples start at
// rows.y0 with rowBytes_ per row, and stay valid until the next readRows or finish.
HVStatus HVOX3RegionDecoder::readRows(const HVRect& rows, const uint8_t*& samples) {
  samples = nullptr;
  if (!started_ || synthesis_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (rows.y0 > rows.y1 || rows.y0 < region_.y0 || rows.y1 > region_.y1 ||
      rows.height() > stripRows_) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const uint32_t first = static_cast<uint32_t>(rows.y0);
  const uint32_t last = static_cast<uint32_t>(rows.y1);
  // Rows before the first held one are gone, so requests may overlap or move down, but not go
  // back.
  if (first < firstHeld_) return HV_STATUS_OX3_BAD_ARGUMENT;

  // Keep the held rows from `first` on, at the front of the buffer.
  const uint64_t heldEnd = uint64_t{firstHeld_} + heldCount_;  // one past the last
  if (first >= heldEnd) {
    heldCount_ = 0;
  } else if (first > firstHeld_) {
    // For example, with rows 5 to 261 held, a request from 261 drops 256 rows and moves the
    // remaining one to the front. The old and new places can overlap, which is why memmove is
    // used.
    const uint32_t drop = first - firstHeld_;
    heldCount_ -= drop;
    std::memmove(output_.data(), output_.data() + size_t{drop} * rowBytes_,
                 size_t{heldCount_} * rowBytes_);
  }
  firstHeld_ = first;
  if (nextStretch_ < first) nextStretch_ = first;  // rows skipped are dropped by the synthesis

  HVStatus status = HV_STATUS_SUCCESS;
  // Takes stretches until the request's last row is held. For strips of 256 rows and a region from
  // row 5, the request 5 to 260 decodes row 5 alone and then 6 to 261. That leaves 257 rows, with
  // row 261 ready for the next request.
  while (uint64_t{firstHeld_} + heldCount_ <= last) {
    const uint32_t begin = static_cast<uint32_t>(nextStretch_);
    uint32_t end = 0;
    if (begin == static_cast<uint32_t>(region_.y0)) {
      end = firstStretchEnd_;
    } else {
      // At most strip-rows rows, and no further than the odd row at or
      // after the request's end, so the buffer never holds more than the
      // request and one row.
      const uint64_t byCount = uint64_t{begin} + stripRows_ - 1;
      const uint64_t byRequest = uint64_t{last} | 1u;
      end = static_cast<uint32_t>(
          std::min<uint64_t>({byCount, byRequest, static_cast<uint64_t>(region_.y1)}));
    }
    HVRect stretch(region_.x0, static_cast<int32_t>(begin), region_.x1, static_cast<int32_t>(end));
    // New rows go directly behind the held ones, so the output stays one unbroken run from
    // firstHeld_.
    status = decodeStrip(stretch, size_t{heldCount_} * rowBytes_);
    if (status != HV_STATUS_SUCCESS) break;
    heldCount_ += end - begin + 1;
    nextStretch_ = int64_t{end} + 1;
  }
  if (status != HV_STATUS_SUCCESS) {
    (void)finish();  // cleanup
    return status;
  }
  samples = output_.data();
  return HV_STATUS_SUCCESS;
}

// Swapping with empty vectors gives the memory back, which clear alone need not do. Afterwards
// readRows is refused, because started_ is false and the synthesis is gone.
HVStatus HVOX3RegionDecoder::finish() {
  synthesis_.reset();
  std::vector<int32_t>().swap(planeBlock_);
  std::vector<uint8_t>().swap(output_);
  planes_.clear();
  heldCount_ = 0;
  started_ = false;
  return HV_STATUS_SUCCESS;
}

// ---- HVOX3DecodeStageBase ------------------------------------------------------

HVOX3DecodeStageBase::HVOX3DecodeStageBase(HVOX3DecoderBase* decoder) : decoder_(decoder) {}

HVOX3DecodeStageBase::~HVOX3DecodeStageBase() = default;

// Null when the stage has no decoder; set-up turns that into a bad context.
const HVOX3ImageDesc* HVOX3DecodeStageBase::getImageInfo() const {
  return decoder_ != nullptr ? decoder_->desc() : nullptr;
}

HVStatus HVOX3DecodeStageBase::initialize() {
  HV_RETURN_IF_ERROR(HVImage::initialize());
  // Runs before the description is used below, because it is the step that refuses a missing one.
  HV_RETURN_IF_ERROR(setupFromInfo());
  const HVOX3ImageDesc* desc = getImageInfo();
  levelCount_ = desc->levelCount;
  validRegion_ = desc->validRegion;
  return HV_STATUS_SUCCESS;
}

// Carries the image description over to the image properties. The block source must be set by now.
HVStatus HVOX3DecodeStageBase::setupFromInfo() {
  const HVOX3ImageDesc* desc = getImageInfo();
  if (desc == nullptr || blockSource_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(setDimensions(desc->width, desc->height));

  const HVColorSpace colorSpace = colorSpaceFromOX3(desc->colourSpace);
  if (colorSpace == HV_COLORSPACE_UNKNOWN) return HV_STATUS_IMAGE_UNSUPPORTED_COLORSPACE;
  const HVDataType type = sampleDataTypeFromOX3(desc->dataType);
  // Two tests are needed: the type must have an image counterpart, and the decoder must be able to
  // produce it.
  if (type == HV_DATATYPE_NONE || !ox3DecodesDataType(desc->dataType)) {
    return HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE;
  }
  const HVPixel layout(colorSpace, desc->bandCount, type);
  HV_RETURN_IF_ERROR(setPixelProps(layout));

  const HVOX3ImageInfo* info = decoder_->imageInfo();
  if (info != nullptr) {
    if (info->getBackgroundPixel() != nullptr) {
      HV_RETURN_IF_ERROR(setBackgroundPixel(info->getBackgroundPixel()));
    }
    if (info->getNoDataPixel() != nullptr) {
      HV_RETURN_IF_ERROR(setNoDataPixel(info->getNoDataPixel()));
    }
    if (info->hasGeo()) {
      const double yResolution = info->getYResolution();
      // Row numbers grow downwards while a northing grows upwards, so the y step has to be
      // negative. A stored 2.5 becomes -2.5, and a value that is already negative stays as it is.
      const HVGeoCoord geo(info->getXOrigin(), info->getYOrigin(), info->getXResolution(),
                           yResolution > 0.0 ? -yResolution : yResolution, 0.0, 0.0, nullptr);
      HV_RETURN_IF_ERROR(setGeoCoord(geo));
    }
  }

  HVPixel minimum(layout);
  HVPixel maximum(layout);
  switch (type) {
    case HV_DATATYPE_UINT8:
    case HV_DATATYPE_SINT8:
      // The cast keeps the bit pattern for signed types: a minimum of -128 is passed as 128, the
      // same 8 bits.
      minimum.setSampleValues8(static_cast<uint8_t>(desc->rangeMin));
      maximum.setSampleValues8(static_cast<uint8_t>(desc->rangeMax));
      break;
    case HV_DATATYPE_UINT16:
    case HV_DATATYPE_SINT16:
      minimum.setSampleValues16(static_cast<uint16_t>(desc->rangeMin));
      maximum.setSampleValues16(static_cast<uint16_t>(desc->rangeMax));
      break;
    default:
      return HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE;
  }
  HV_RETURN_IF_ERROR(setMinMaxPixels(minimum, maximum));
  HV_RETURN_IF_ERROR(
      setMagRange(levelToMag(desc->levelCount), levelToMag(-HV_OX3_DECODE_MAX_MAG_LEVEL)));
  return setStripHeight(HV_OX3_DECODE_STRIP_HEIGHT);
}

// Works out the stored level and the part of its image that the scene covers. It relies on the
// scene bounds and requested level that decodeBegin has just set.
HVStatus HVOX3DecodeStageBase::computeRegion() {
  const HVOX3ImageDesc* desc = getImageInfo();
  if (desc == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  const int64_t stored = int64_t{desc->firstLevel} + requestedLevel_;
  // Levels finer than full resolution are synthesised from empty details;
  // the engine takes at most kOX3MaxSynthesisLevels levels.
  if (stored > levelCount_ || int64_t{levelCount_} - stored > kOX3MaxSynthesisLevels) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  storedLevel_ = static_cast<int32_t>(stored);
  HV_RETURN_IF_ERROR(sizeAtLevel(desc->width, desc->height, storedLevel_, levelWidth_,
                                 levelHeight_));
  levelRect_.setFromSize(static_cast<int32_t>(levelWidth_), static_cast<int32_t>(levelHeight_));

  // The valid region lies in the first level's image.
  uint32_t firstWidth = 0;
  uint32_t firstHeight = 0;
  HV_RETURN_IF_ERROR(sizeAtLevel(desc->width, desc->height, desc->firstLevel, firstWidth,
                                 firstHeight));
  HVRect bound;
  bound.setFromSize(static_cast<int32_t>(firstWidth), static_cast<int32_t>(firstHeight));
  HVRect valid;
  const HVStatus scaled = validRegion_.scaleToLevel(requestedLevel_, bound, valid);
  // A plain failure from the scaling is turned into a bad argument, and other errors pass through
  // unchanged.
  if (scaled == HV_STATUS_FAILURE) return HV_STATUS_OX3_BAD_ARGUMENT;
  HV_RETURN_IF_ERROR(scaled);

  // Scene coordinates count from the corner of the valid region. With valid.x0 = 40, scene columns
  // 0 to 255 are level columns 40 to 295, and in a level 200 wide the region then ends at column
  // 199.
  offsetX_ = valid.x0;
  offsetY_ = valid.y0;
  const int64_t x0 = int64_t{sceneX0_} + offsetX_;
  const int64_t y0 = int64_t{sceneY0_} + offsetY_;
  const int64_t x1 = int64_t{sceneX1_} + offsetX_;
  const int64_t y1 = int64_t{sceneY1_} + offsetY_;
  // Refuses a scene that misses the level altogether. Once past this test, the clipped bounds fit
  // in 32 bits.
  if (x0 > x1 || y0 > y1 || x1 < 0 || y1 < 0 || x0 > levelRect_.x1 || y0 > levelRect_.y1) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  region_.set(static_cast<int32_t>(std::max<int64_t>(x0, 0)),
              static_cast<int32_t>(std::max<int64_t>(y0, 0)),
              static_cast<int32_t>(std::min<int64_t>(x1, levelRect_.x1)),
              static_cast<int32_t>(std::min<int64_t>(y1, levelRect_.y1)));
  if (region_.isEmpty()) return HV_STATUS_OX3_BAD_ARGUMENT;
  return HV_STATUS_SUCCESS;
}

// Builds the region decoder for region_. It is stored only after every step has succeeded, so a
// failure leaves none and decodeStrip refuses to run.
HVStatus HVOX3DecodeStageBase::startRegion() {
  const HVOX3ImageDesc* desc = getImageInfo();
  if (desc == nullptr || blockSource_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // The block decoder outlives a read, and so does its colour transform. When the source's packets
  // have changed, the transform is dropped and made again on demand.
  if (blockDecoder_ != nullptr && blockSource_->packetsChanged()) {
    blockDecoder_->resetColorTransform();
  }
  if (blockDecoder_ == nullptr) {
    blockDecoder_.reset(new (std::nothrow) HVOX3BlockDecoder(desc, blockSource_, stripHeight_));
    if (blockDecoder_ == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  regionDecoder_.reset();
  if (region_.width() < 1 || region_.height() < 1) return HV_STATUS_OX3_BAD_ARGUMENT;

  std::unique_ptr<HVOX3RegionDecoder> decoder(new (std::nothrow) HVOX3RegionDecoder(
      blockDecoder_.get(), region_, static_cast<uint8_t>(levelCount_ - storedLevel_),
      desc->bandCount, stripHeight_, desc->dataType, levelWidth_, levelHeight_));
  if (decoder == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(decoder->initialize());
  // Must come before start, which takes the sample range from the block decoder.
  blockDecoder_->setGeometry(desc->rangeMin, desc->rangeMax, desc->dataType);
  HV_RETURN_IF_ERROR(decoder->allocatePlanes());
  HV_RETURN_IF_ERROR(decoder->start());
  regionDecoder_ = std::move(decoder);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3DecodeStageBase::decodeBegin(const HVScene& scene) {
  // The previous read's plan goes first, so a failure further down leaves no strips to deliver.
  regionDecoder_.reset();
  stripCount_ = 0;
  nextStrip_ = 0;
  scene.getPixelBounds(sceneX0_, sceneY0_, sceneX1_, sceneY1_);
  requestedLevel_ = magToNearestLevel(scene.getMagnification());
  stripHeight_ = getStripHeight();
  if (stripHeight_ == 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  HV_RETURN_IF_ERROR(computeRegion());
  HV_RETURN_IF_ERROR(startRegion());
  // Strips follow the scene's rows, as the read protocol plans them; rows
  // of the scene outside the image are left to the caller.
  const uint64_t sceneRows = static_cast<uint64_t>(int64_t{sceneY1_} - sceneY0_ + 1);
  stripCount_ = static_cast<uint32_t>(
      std::min<uint64_t>((sceneRows + stripHeight_ - 1) / stripHeight_, UINT32_MAX));
  return HV_STATUS_SUCCESS;
}

// Spreads interleaved rows over the buffer's band planes. dx and dy say where the samples begin in
// the window; decodeStrip computes them so that neither is negative.
HVStatus HVOX3DecodeStageBase::copyRows(HVPixelBuffer& buffer, const uint8_t* samples,
                                        uint32_t rows, int64_t dx, int64_t dy) const {
  const uint16_t bands = getImageInfo()->bandCount;
  const uint32_t bytes = regionDecoder_->bytesPerSample();
  const uint32_t width = static_cast<uint32_t>(region_.width());
  // When the samples fill the window exactly, the buffer can take them in one call.
  if (dx == 0 && dy == 0 && buffer.getWidth() == width && buffer.getHeight() == rows) {
    return buffer.importInterleaved(samples);
  }
  // The part of the rows that falls inside the window.
  if (dx >= buffer.getWidth() || dy >= buffer.getHeight()) return HV_STATUS_SUCCESS;
  const uint32_t columns = static_cast<uint32_t>(std::min<int64_t>(width, buffer.getWidth() - dx));
  const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(rows, buffer.getHeight() - dy));
  const size_t rowBytes = regionDecoder_->rowBytes();
  // Rows of the buffer lie a total width apart, which may be more than the window's width.
  const size_t step = size_t{buffer.getTotalWidth()} * bytes;
  for (uint16_t b = 0; b < bands; ++b) {
    uint8_t* target = buffer.getWindowPlane(b) + static_cast<size_t>(dy) * step +
                      static_cast<size_t>(dx) * bytes;
    const uint8_t* source = samples + size_t{b} * bytes;
    for (uint32_t r = 0; r < count; ++r, target += step) {
      const uint8_t* s = source + size_t{r} * rowBytes;
      uint8_t* t = target;
      // The source moves on by a whole pixel and the target by one sample. With three 16-bit
      // bands, that is 6 bytes against 2.
      for (uint32_t c = 0; c < columns; ++c, s += size_t{bands} * bytes, t += bytes) {
        std::memcpy(t, s, bytes);
      }
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3DecodeStageBase::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  (void)strip;  // the stage follows its own plan over the read's scene
  if (regionDecoder_ == nullptr || nextStrip_ >= stripCount_) return HV_STATUS_OX3_BAD_ARGUMENT;
  // The buffer must take the samples as they come; checked before the strip
  // is used up.
  const uint16_t bands = getImageInfo()->bandCount;
  if (buffer.getNumBands() != bands) return HV_STATUS_IMAGE_MISMATCH_BANDS;
  for (uint16_t b = 0; b < bands; ++b) {
    if (buffer.getSampleSize(b) != regionDecoder_->bytesPerSample()) {
      return HV_STATUS_IMAGE_MISMATCH_DATATYPE;
    }
  }
  // The strip counts as used from here on, even when it holds no image rows or its decoding fails.
  const uint32_t index = nextStrip_++;
  // The strip's rows in level coordinates, then within the region.
  const int64_t top = int64_t{sceneY0_} + int64_t{index} * stripHeight_;
  // The last strip may be short, so it ends with the scene.
  const int64_t bottom = std::min<int64_t>(top + stripHeight_ - 1, sceneY1_);
  const int64_t first = std::max<int64_t>(top + offsetY_, region_.y0);
  const int64_t last = std::min<int64_t>(bottom + offsetY_, region_.y1);
  // The strip lies wholly above or below the region. It succeeds and leaves the buffer untouched.
  if (first > last) return HV_STATUS_SUCCESS;
  const HVRect rows(region_.x0, static_cast<int32_t>(first), region_.x1,
                    static_cast<int32_t>(last));
  const uint8_t* samples = nullptr;
  const HVStatus status = regionDecoder_->readRows(rows, samples);
  if (status != HV_STATUS_SUCCESS) {
    (void)regionDecoder_->finish();  // cleanup
    // Once rows have failed, the remaining strips are refused until decodeBegin sets up a new
    // read.
    regionDecoder_.reset();
    return status;
  }
  const int64_t dx = int64_t{region_.x0} - offsetX_ - sceneX0_;
  // The image may begin below the strip's top. With sceneY0_ = -100, no offset and strips of 256
  // rows, the first strip covers -100 to 155; image rows 0 to 155 are read and placed from buffer
  // row 100.
  const int64_t dy = first - offsetY_ - top;
  return copyRows(buffer, samples, static_cast<uint32_t>(last - first + 1), dx, dy);
}

HVStatus HVOX3DecodeStageBase::decodeEnd() {
  // Ending a read that never started, or one that a failure has already cleared, is a success.
  if (regionDecoder_ == nullptr) return HV_STATUS_SUCCESS;
  const HVStatus status = regionDecoder_->finish();
  regionDecoder_.reset();
  return status;
}

// ---- HVOX3DecodeStage ----------------------------------------------------------

HVOX3DecodeStage::HVOX3DecodeStage(HVOX3DecoderState* state)
    : HVOX3DecodeStageBase(state), state_(state) {}

HVOX3DecodeStage::~HVOX3DecodeStage() = default;

HVStatus HVOX3DecodeStage::initialize() {
  if (state_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  if (ownedSource_ == nullptr) {
    // The source is made once and kept for later calls. It has to be set before the base
    // initialization, which refuses to run without one.
    HV_RETURN_IF_ERROR(state_->createBlockSource(ownedSource_));
    setBlockSource(ownedSource_.get());
  }
  return HVOX3DecodeStageBase::initialize();
}

HVStatus HVOX3DecodeStage::openStreams() {
  if (state_ == nullptr || ownedSource_ == nullptr || state_->fileImageInfo() == nullptr) {
    return HV_STATUS_OX3_BAD_CONTEXT;
  }
  HVOX3FileContainer* container = state_->fileImageInfo()->fileContainer();
  HV_RETURN_IF_ERROR(container->openStream());
  // The source begins only after the stream is open. If it cannot, the stream is closed again, so
  // a failed call leaves nothing for the caller to close.
  const HVStatus status = ownedSource_->begin();
  if (status != HV_STATUS_SUCCESS) {
    (void)container->closeStream();  // cleanup
    return status;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3DecodeStage::closeStreams() {
  const HVStatus closed = state_->fileImageInfo()->fileContainer()->closeStream();
  // Runs even when closing the stream has failed, so the source is ended either way. The stream's
  // failure is the one reported first.
  const HVStatus ended = ownedSource_->end();
  return closed != HV_STATUS_SUCCESS ? closed : ended;
}

HVStatus HVOX3DecodeStage::decodeBegin(const HVScene& scene) {
  HV_RETURN_IF_ERROR(openStreams());
  const HVStatus status = HVOX3DecodeStageBase::decodeBegin(scene);
  // The streams are closed whether or not the set-up worked, and the set-up's own error takes
  // precedence over one from closing.
  const HVStatus closed = closeStreams();
  return status != HV_STATUS_SUCCESS ? status : closed;
}

HVStatus HVOX3DecodeStage::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  // Each strip opens and closes the streams for itself, so the stage need not hold them between
  // calls.
  HV_RETURN_IF_ERROR(openStreams());
  const HVStatus status = HVOX3DecodeStageBase::decodeStrip(buffer, strip);
  const HVStatus closed = closeStreams();
  return status != HV_STATUS_SUCCESS ? status : closed;
}

int64_t HVOX3DecodeStage::getPhysicalFileSize() {
  // -1 means there is no file to ask, unlike the container's 0 for a size that cannot be had.
  if (state_ == nullptr || state_->fileImageInfo() == nullptr) return -1;
  return state_->fileImageInfo()->fileContainer()->streamLength();
}

}  // namespace Halvern
