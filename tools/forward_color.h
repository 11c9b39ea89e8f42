// The forward colour transform for fixture encoders, and the glue that lets
// tests (and the fixture decoder) run the decoder's colour-transform holder
// and synthesis over in-memory subband planes.
#pragma once

#include <cstdint>
#include <vector>

#include "ox3/color_transform.h"
#include "ox3/wavelet53.h"
#include "support/status.h"
#include "tools/forward_wavelet.h"

namespace Halvern {

// What an encoder stores for the colour transform code `storedCode` (1, 4 or
// 7, as a description holds it): the transform of that code applied to bands
// 0, 1 and 2 of every subband of the analysed planes. Code 1 changes
// nothing. HV_STATUS_OX3_BAD_ARGUMENT for another code, or a transform over
// fewer than three bands.
HV_MUST_USE HVStatus forwardColorTransform(uint32_t storedCode, HVSubbandPlanes& planes);

// Stands in for the block decoder: decodes a subband rectangle by copying it
// out of in-memory planes (bands 0 .. band count - 1, row stride the
// rectangle's width). A rectangle outside the subband answers
// HV_STATUS_OX3_BAD_ARGUMENT.
class HVSubbandPlaneRegionDecoder : public HVOX3SubbandRegionDecoder {
 public:
  // The planes are borrowed and must outlive the decoder. bandCount is the
  // holder's (0: all bands of the planes; never more than they have).
  explicit HVSubbandPlaneRegionDecoder(const HVSubbandPlanes* planes, uint16_t bandCount = 0);

  HV_MUST_USE HVStatus decodeRegion(int32_t* const* planes, uint8_t subband, const HVRect& rect) override;

  // After `calls` more successful calls, every call answers `status`.
  void failAfter(uint64_t calls, HVStatus status);
  uint64_t callsFor(uint32_t code) const { return code < calls_.size() ? calls_[code] : 0; }

 private:
  const HVSubbandPlanes* planes_;  // borrowed
  uint16_t bandCount_ = 0;
  std::vector<uint64_t> calls_;
  uint64_t failAfter_ = UINT64_MAX;
  HVStatus failStatus_ = HV_STATUS_SUCCESS;
};

// The holder and a region decoder together, as the synthesis's row source
// (HVOX3ColorTransform::getRows for every request).
class HVColorTransformRowSource : public HVOX3SubbandRowSource {
 public:
  // Both are borrowed and must outlive the source.
  HVColorTransformRowSource(HVOX3ColorTransform* holder, HVOX3SubbandRegionDecoder* decoder)
      : holder_(holder), decoder_(decoder) {}

  HV_MUST_USE HVStatus getRows(int32_t** out, uint8_t subband, uint32_t row, uint32_t firstColumn,
                   uint32_t lastColumn) override;

 private:
  HVOX3ColorTransform* holder_;         // borrowed
  HVOX3SubbandRegionDecoder* decoder_;  // borrowed
};

}  // namespace Halvern
