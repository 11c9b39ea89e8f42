/*
 * Converts triples of integer coefficients between RGB and a luma-first form without loss, and
 * caches decoded, converted stretches of rows per subband. HVOX3ColorTransform::initialize()
 * checks the image description and swaps the stored code for its inverse. getRows() then goes
 * through getBandRows(), which on a cache miss sizes an HVOX3SubbandRows, has the caller's decoder
 * fill it and runs the transform over it in place. Later requests for the same columns and block
 * row are answered from that stretch. initialize() has to succeed first, since fetching rows
 * depends on the block size, subband count and cache it sets up.
 */
#include "ox3/color_transform.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace Halvern {

namespace {

// x / 2^14 rounded to the nearest integer, halves upward.
inline int64_t roundQ14(int64_t x) { return (x + 8192) >> 14; }

// A stretch beyond this many coefficients is refused rather than attempted.
constexpr uint64_t kMaxStretchValues = uint64_t{1} << 30;

}  // namespace

uint32_t inverseColorTransformCode(uint32_t code) {
  switch (code) {
    case HV_COLOR_TRANSFORM_NONE:
      return HV_COLOR_TRANSFORM_NONE;
    case HV_COLOR_TRANSFORM_FORWARD:
      return HV_COLOR_TRANSFORM_INVERSE;
    case HV_COLOR_TRANSFORM_FORWARD_ALT:
      return HV_COLOR_TRANSFORM_INVERSE_ALT;
    case HV_COLOR_TRANSFORM_INVERSE:
      return HV_COLOR_TRANSFORM_FORWARD;
    case HV_COLOR_TRANSFORM_INVERSE_ALT:
      return HV_COLOR_TRANSFORM_FORWARD_ALT;
    default:
      return HV_COLOR_TRANSFORM_UNKNOWN;
  }
}

bool isKnownColorTransformCode(uint32_t code) {
  return inverseColorTransformCode(code) != HV_COLOR_TRANSFORM_UNKNOWN;
}

void colorTransformInverse(int32_t& a, int32_t& b, int32_t& c) {
  // Traced for (10, 0, 0): a1 = 10, c1 = 0, t = roundQ14(-114690) = -7, u = 10 and newB =
  // roundQ14(193090) = 12, which gives (3, 12, 4).
  const int64_t a1 = int64_t{a} - b;
  const int64_t c1 = int64_t{c} - b;
  const int64_t t = b + roundQ14(24279 * c1 - 11469 * a1);
  // The minus sign stays inside roundQ14 because halves go upward: roundQ14(-8192) is 0, while
  // -roundQ14(8192) is -1. Both directions have to round the same signed product.
  const int64_t u = a1 + roundQ14(-22640 * c1);
  const int64_t newB = c1 + roundQ14(19309 * u);
  a = static_cast<int32_t>(u + t);
  b = static_cast<int32_t>(newB);
  c = static_cast<int32_t>(roundQ14(19637 * newB) - u);
}

void colorTransformForward(int32_t& a, int32_t& b, int32_t& c) {
  // Undoes colorTransformInverse from its last step to its first: each rounded term is recomputed
  // from the same values and subtracted, so the rounding cancels exactly. The order matters, as c1
  // needs u, a1 needs c1, and t needs all three. (3, 12, 4) gives u = 10, c1 = 0, a1 = 10, t = 0
  // and so (10, 0, 0) again. A factor changed here has to change in the other function too.
  const int64_t u = roundQ14(19637 * int64_t{b}) - c;
  const int64_t c1 = b - roundQ14(19309 * u);
  const int64_t a1 = u - roundQ14(-22640 * c1);
  const int64_t t = a - u - roundQ14(24279 * c1 - 11469 * a1);
  a = static_cast<int32_t>(a1 + t);
  b = static_cast<int32_t>(t);
  c = static_cast<int32_t>(c1 + t);
}

HVStatus applyColorTransform(uint32_t code, int32_t* const planes[3], uint32_t bands, size_t stride,
                             size_t count) {
  (void)bands;
  // The code is checked before anything else, so an unknown one fails even with count 0, while
  // code 1 succeeds even with null planes.
  if (!isKnownColorTransformCode(code)) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (code == HV_COLOR_TRANSFORM_NONE || count == 0) return HV_STATUS_SUCCESS;
  if (planes == nullptr || planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  int32_t* p0 = planes[0];
  int32_t* p1 = planes[1];
  int32_t* p2 = planes[2];
  // The stored codes name the encoder's side, which takes RGB to a luma-first
  // triple: colorTransformInverse's arithmetic (its first row is 0.3, 0.6,
  // 0.1). The decoder runs the inverse code, colorTransformForward's
  // arithmetic, which takes the stored triple back to RGB.
  const bool toLuma = code == HV_COLOR_TRANSFORM_FORWARD || code == HV_COLOR_TRANSFORM_FORWARD_ALT;
  if (toLuma) {
    for (size_t i = 0, o = 0; i < count; ++i, o += stride)
      colorTransformInverse(p0[o], p1[o], p2[o]);
  } else {
    for (size_t i = 0, o = 0; i < count; ++i, o += stride)
      colorTransformForward(p0[o], p1[o], p2[o]);
  }
  return HV_STATUS_SUCCESS;
}

HVIntColorTransform::HVIntColorTransform(const HVOX3ImageDesc& desc)
    : HVIntColorTransform(desc.colourTransform, desc.bandCount) {}

// enabled_ is fixed here and setCode() leaves it alone; the two stay consistent when a code is
// swapped for its inverse, because only code 1 has 1 as its inverse.
HVIntColorTransform::HVIntColorTransform(uint32_t code, uint32_t bandCount)
    : code_(code), bandCount_(bandCount), enabled_(code != HV_COLOR_TRANSFORM_NONE) {}

HVStatus HVIntColorTransform::initialize() const {
  if (!isKnownColorTransformCode(code_)) return HV_STATUS_OX3_FORMAT_ERROR;
  if (enabled_ && bandCount_ < 3) return HV_STATUS_OX3_FORMAT_ERROR;
  return HV_STATUS_SUCCESS;
}

HVStatus HVIntColorTransform::apply(int32_t* const planes[3], size_t stride, size_t count) const {
  if (!enabled_) return HV_STATUS_SUCCESS;
  return applyColorTransform(code_, planes, bandCount_, stride, count);
}

HVStatus HVOX3SubbandRows::resize(int16_t bands, uint32_t columnFirst, uint32_t columnLast,
                                  uint32_t rowFirst, uint32_t rowLast) {
  // Cleared before the checks, so that a stretch whose sizing, decoding or transform fails is not
  // taken for a cache hit. getBandRows() sets it again as its last step.
  valid_ = false;
  if (bands <= 0 || columnFirst > columnLast || rowFirst > rowLast) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // Both ends are inclusive, hence the + 1. getBandRows() asks for at most 65535 rows and 32767
  // bands, which keeps its products below 2^63 ahead of the limit check.
  const uint64_t columnCount = uint64_t{columnLast} - columnFirst + 1;
  const uint64_t rowCount = uint64_t{rowLast} - rowFirst + 1;
  const uint64_t planeValues = columnCount * rowCount;
  const uint64_t total = planeValues * static_cast<uint64_t>(bands);
  if (total > kMaxStretchValues) return HV_STATUS_OX3_OUT_OF_MEMORY;
  try {
    // A block that is already large enough keeps its old values, so the decoder has to write each
    // position of the new stretch.
    if (block_.size() < total) block_.assign(static_cast<size_t>(total), 0);
    planes.resize(static_cast<size_t>(bands));
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  // Plane addresses are rebuilt on each call, since a moved block or a new stretch size shifts
  // them. With 2 rows of 5 columns, plane 2 starts at value 20.
  for (size_t b = 0; b < static_cast<size_t>(bands); ++b) {
    planes[b] = block_.data() + b * static_cast<size_t>(planeValues);
  }
  bandCount = bands;
  firstColumn = columnFirst;
  lastColumn = columnLast;
  firstRow = rowFirst;
  lastRow = rowLast;
  return HV_STATUS_SUCCESS;
}

HVOX3ColorTransform::HVOX3ColorTransform(const HVOX3ImageDesc* desc, uint16_t bandCount)
    : bandCount_(bandCount), desc_(desc) {}

HVOX3ColorTransform::~HVOX3ColorTransform() = default;

HVStatus HVOX3ColorTransform::initialize() {
  // ready_ drops first and rises last, so after a failed call getBandRows() refuses to work.
  // transform() may be called only after a successful call, as transform_ stays empty until then.
  ready_ = false;
  cache_.clear();
  transform_.reset();
  // The INT16_MAX limit is there because getBandRows() passes the count to resize() as an int16_t.
  if (desc_ == nullptr || bandCount_ == 0 || bandCount_ > desc_->bandCount ||
      bandCount_ > INT16_MAX) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (desc_->codeBlockSize == 0) return HV_STATUS_OX3_FORMAT_ERROR;
  auto transform = std::make_unique<HVIntColorTransform>(*desc_);
  HV_RETURN_IF_ERROR(transform->initialize());
  if (transform->enabled()) {
    // The stretch holds only the bands this holder delivers: the transform
    // needs the first three among them.
    if (bandCount_ < 3) return HV_STATUS_OX3_BAD_ARGUMENT;
    transform->setCode(inverseColorTransformCode(transform->code()));
  }
  transform_ = std::move(transform);
  blockSize_ = desc_->codeBlockSize;
  subbandCount_ = desc_->subbandCount;
  descBandCount_ = desc_->bandCount;
  cache_.resize(subbandCount_);
  ready_ = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ColorTransform::getBandRows(HVOX3SubbandRows*& out,
                                          HVOX3SubbandRegionDecoder& decoder, uint8_t subband,
                                          uint32_t row, uint32_t firstColumn, uint32_t lastColumn) {
  out = nullptr;
  if (!ready_ || subband >= subbandCount_) return HV_STATUS_OX3_BAD_ARGUMENT;
  const HVOX3SubbandInfo& info = desc_->subband(subband);
  if (row >= info.height || firstColumn > lastColumn || lastColumn >= info.width) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // Widens the request to the whole block row, cut off at the subband's height: row 70 with block
  // size 64 and height 100 gives rows 64 to 99. The sum is taken in 64 bits so that it cannot wrap
  // near the top of the 32-bit range.
  const uint32_t firstRow = row - row % blockSize_;
  const uint32_t lastRow =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{firstRow} + blockSize_, info.height) - 1);

  std::unique_ptr<HVOX3SubbandRows>& entry = cache_[subband];
  const bool sameColumns =
      entry && entry->firstColumn == firstColumn && entry->lastColumn == lastColumn;
  if (sameColumns && entry->holds(row)) {
    out = entry.get();
    return HV_STATUS_SUCCESS;
  }
  // With the same columns but another block row, the entry is kept and its block reused; other
  // columns start a fresh entry. Alternating between two column ranges of one subband therefore
  // decodes again at each switch.
  if (!sameColumns) {
    entry.reset();
    try {
      entry = std::make_unique<HVOX3SubbandRows>();
    } catch (const std::bad_alloc&) {
      return HV_STATUS_OX3_OUT_OF_MEMORY;
    }
  }
  HV_RETURN_IF_ERROR(
      entry->resize(static_cast<int16_t>(bandCount_), firstColumn, lastColumn, firstRow, lastRow));
  const HVRect rect(static_cast<int32_t>(firstColumn), static_cast<int32_t>(firstRow),
                    static_cast<int32_t>(lastColumn), static_cast<int32_t>(lastRow));
  HV_RETURN_IF_ERROR(decoder.decodeRegion(entry->planes.data(), subband, rect));
  if (transform_->enabled()) {
    // Rows follow each other without gaps in each plane, so the stretch goes through as one run
    // with stride 1. It must run once per decode, because a second pass would alter the values
    // again; cache hits return before this point.
    HV_RETURN_IF_ERROR(
        transform_->apply(entry->planes.data(), 1, size_t{entry->rows()} * entry->columns()));
  }
  entry->setValid(true);
  out = entry.get();
  return HV_STATUS_SUCCESS;
}

void HVOX3ColorTransform::rowPointers(const HVOX3SubbandRows& rows, int32_t** out,
                                      uint32_t row) const {
  // The row has to lie within the stretch and out needs room for bandCount pointers. Row 70 in a
  // stretch that starts at row 64 with 200 columns gives 6 * 200 = 1200.
  const size_t offset = size_t{row - rows.firstRow} * rows.columns();
  for (size_t b = 0; b < static_cast<size_t>(rows.bandCount); ++b) out[b] = rows.planes[b] + offset;
}

HVStatus HVOX3ColorTransform::getRows(int32_t** out, HVOX3SubbandRegionDecoder& decoder,
                                      uint8_t subband, uint32_t row, uint32_t firstColumn,
                                      uint32_t lastColumn) {
  HVOX3SubbandRows* rows = nullptr;
  HV_RETURN_IF_ERROR(getBandRows(rows, decoder, subband, row, firstColumn, lastColumn));
  rowPointers(*rows, out, row);
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
