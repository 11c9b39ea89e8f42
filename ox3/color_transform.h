// The reversible integer colour transform of OX3 images, and the holder
// through which the decoder fetches colour-transformed subband rows.
//
// Images with three or more bands may store their first three bands through
// an exactly invertible mapping of each triple of integers, made of three
// lifting shears with 14-bit fixed-point factors. It works on wavelet
// coefficients, subband by subband: the encoder takes bands 0, 1 and 2 of
// every subband from RGB to a luma-first triple (band 0 the luma, bands 1
// and 2 colour differences, zero for grey), and the decoder applies the
// inverse code, taking them back, before the synthesis sees them.
//
// All arithmetic runs on 64-bit intermediates, so the results equal the
// fixed-point formulas for every 32-bit input (no product or sum wraps); the
// three results are reduced to 32 bits, which only matters for triples that
// no encoder of the sample types produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "support/status.h"

namespace Halvern {

// Transform codes: files hold NONE, FORWARD or FORWARD_ALT; the decoder
// works with the inverse of the stored code.
constexpr uint32_t HV_COLOR_TRANSFORM_NONE = 1;
constexpr uint32_t HV_COLOR_TRANSFORM_FORWARD = 4;
constexpr uint32_t HV_COLOR_TRANSFORM_FORWARD_ALT = 7;  // same arithmetic as 4
constexpr uint32_t HV_COLOR_TRANSFORM_INVERSE = 10;
constexpr uint32_t HV_COLOR_TRANSFORM_INVERSE_ALT = 13;  // same arithmetic as 10
constexpr uint32_t HV_COLOR_TRANSFORM_UNKNOWN = 254;     // no transform has it

// 1 -> 1, 4 -> 10, 7 -> 13, 10 -> 4, 13 -> 7, any other code -> 254.
uint32_t inverseColorTransformCode(uint32_t code);
// Whether a code names a transform (1, 4, 7, 10 or 13).
bool isKnownColorTransformCode(uint32_t code);

// The two arithmetic forms of one triple, in place; each undoes the other.
// colorTransformInverse takes RGB to the luma-first triple (grey (g, g, g) to
// (g, 0, 0)); colorTransformForward takes it back to RGB.
void colorTransformForward(int32_t& a, int32_t& b, int32_t& c);
void colorTransformInverse(int32_t& a, int32_t& b, int32_t& c);

// Transforms count triples in place; triple i is (planes[0][i * stride],
// planes[1][i * stride], planes[2][i * stride]). Code 1 does nothing; 4 and 7,
// the codes files store, run the encoder's side (colorTransformInverse, RGB
// to luma-first); 10 and 13, their inverses, run the decoder's side
// (colorTransformForward, back to RGB); the band count plays no part in the
// arithmetic. HV_STATUS_OX3_BAD_ARGUMENT for any other code, and
// for missing planes when there is work to do.
HV_MUST_USE HVStatus applyColorTransform(uint32_t code, int32_t* const planes[3], uint32_t bands, size_t stride,
                             size_t count);

// The transform of one image.
class HVIntColorTransform {
 public:
  // Code from the description's colourTransform, band count from its
  // bandCount.
  explicit HVIntColorTransform(const HVOX3ImageDesc& desc);
  HVIntColorTransform(uint32_t code, uint32_t bandCount);

  // HV_STATUS_OX3_FORMAT_ERROR for a code that names no transform, or an
  // enabled transform over fewer than three bands: such an image cannot be
  // decoded.
  HV_MUST_USE HVStatus initialize() const;

  uint32_t code() const { return code_; }
  uint32_t bandCount() const { return bandCount_; }
  bool enabled() const { return enabled_; }
  // The decoder runs the inverse of the stored code.
  void setCode(uint32_t code) { code_ = code; }

  // applyColorTransform with this transform's code over the first three
  // planes; nothing when not enabled.
  HV_MUST_USE HVStatus apply(int32_t* const planes[3], size_t stride, size_t count) const;

 private:
  uint32_t code_;
  uint32_t bandCount_;
  bool enabled_;
};

// The part of the block decoder that the holder calls: decodes the
// rectangle of a subband for bands 0 .. band count - 1 into planes whose row
// stride is the rectangle's width.
class HVOX3SubbandRegionDecoder {
 public:
  virtual ~HVOX3SubbandRegionDecoder() = default;
  HV_MUST_USE virtual HVStatus decodeRegion(int32_t* const* planes, uint8_t subband, const HVRect& rect) = 0;
};

// One cached stretch of one subband: rows firstRow .. lastRow, columns
// firstColumn .. lastColumn, for every band; plane b starts b x rows x
// columns values after plane 0.
class HVOX3SubbandRows {
 public:
  HVOX3SubbandRows() = default;

  int16_t bandCount = 0;
  uint32_t firstColumn = 0;
  uint32_t lastColumn = 0;
  uint32_t firstRow = 0;
  uint32_t lastRow = 0;
  std::vector<int32_t*> planes;

  uint32_t columns() const { return lastColumn - firstColumn + 1; }
  uint32_t rows() const { return lastRow - firstRow + 1; }
  bool holds(uint32_t row) const { return valid_ && row >= firstRow && row <= lastRow; }

  // Sizes the stretch; the block is reallocated only when it grows.
  // HV_STATUS_OX3_OUT_OF_MEMORY when it cannot be had.
  HV_MUST_USE HVStatus resize(int16_t bands, uint32_t columnFirst, uint32_t columnLast, uint32_t rowFirst,
                  uint32_t rowLast);
  void setValid(bool valid) { valid_ = valid; }

 private:
  std::vector<int32_t> block_;
  bool valid_ = false;
};

// The colour-transform holder of one region decoding.
class HVOX3ColorTransform {
 public:
  // The description is borrowed and must outlive the holder; bandCount is
  // the number of bands whose rows it delivers.
  HVOX3ColorTransform(const HVOX3ImageDesc* desc, uint16_t bandCount);
  ~HVOX3ColorTransform();
  HVOX3ColorTransform(const HVOX3ColorTransform&) = delete;
  HVOX3ColorTransform& operator=(const HVOX3ColorTransform&) = delete;

  // HV_STATUS_OX3_FORMAT_ERROR when the description cannot be decoded: a
  // transform code that names none, an enabled transform over fewer than
  // three bands, a code-block size of 0. HV_STATUS_OX3_BAD_ARGUMENT without a
  // description, for no bands, more than the description has, or fewer than
  // the three an enabled transform works on. Must succeed before rows are
  // fetched; a second call starts with an empty cache.
  HV_MUST_USE HVStatus initialize();

  // The rows of the subband that contain `row` (its block row), for all
  // bands, transformed. The result stays owned by the holder and is valid
  // until the next call for the same subband. HV_STATUS_OX3_BAD_ARGUMENT for
  // a subband, row or columns outside the description's table, or before a
  // successful initialize(); HV_STATUS_OX3_OUT_OF_MEMORY when the stretch
  // cannot be had; the decoder's failures unchanged.
  HV_MUST_USE HVStatus getBandRows(HVOX3SubbandRows*& out, HVOX3SubbandRegionDecoder& decoder, uint8_t subband,
                       uint32_t row, uint32_t firstColumn, uint32_t lastColumn);
  // For each band, the address of `row` within the stretch.
  void rowPointers(const HVOX3SubbandRows& rows, int32_t** out, uint32_t row) const;
  // getBandRows, then rowPointers for that row.
  HV_MUST_USE HVStatus getRows(int32_t** out, HVOX3SubbandRegionDecoder& decoder, uint8_t subband, uint32_t row,
                   uint32_t firstColumn, uint32_t lastColumn);

  uint16_t bandCount() const { return bandCount_; }
  const HVIntColorTransform& transform() const { return *transform_; }

 private:
  uint16_t bandCount_;
  std::unique_ptr<HVIntColorTransform> transform_;
  const HVOX3ImageDesc* desc_;  // borrowed
  uint16_t blockSize_ = 0;
  uint8_t subbandCount_ = 0;
  uint16_t descBandCount_ = 0;
  std::vector<std::unique_ptr<HVOX3SubbandRows>> cache_;  // one per subband
  bool ready_ = false;
};

}  // namespace Halvern
