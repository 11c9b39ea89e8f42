/*
 * Applies the encoder's colour transform in place to analysed subband planes, and lets the
 * decoder's colour-transform holder work from such planes. A row request to the row source is
 * passed on to the holder together with a region decoder, and the region decoder here answers by
 * copying a rectangle out of the planes.
 */
#include "tools/forward_color.h"

#include <algorithm>

namespace Halvern {

HVStatus forwardColorTransform(uint32_t storedCode, HVSubbandPlanes& planes) {
  // Returns before the band count is tested, so images of one or two bands pass with this code.
  if (storedCode == HV_COLOR_TRANSFORM_NONE) return HV_STATUS_SUCCESS;
  if (storedCode != HV_COLOR_TRANSFORM_FORWARD && storedCode != HV_COLOR_TRANSFORM_FORWARD_ALT) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // Guards the fetch of bands 0 to 2 below, since plane() does not check its band index.
  if (planes.bandCount() < 3) return HV_STATUS_OX3_BAD_ARGUMENT;
  for (uint32_t code = 0; code < planes.subbandCount(); ++code) {
    int32_t* const bands[3] = {planes.plane(code, 0), planes.plane(code, 1), planes.plane(code, 2)};
    HV_RETURN_IF_ERROR(applyColorTransform(storedCode, bands, planes.bandCount(), 1,
                                           size_t{planes.width(code)} * planes.height(code)));
  }
  return HV_STATUS_SUCCESS;
}

HVSubbandPlaneRegionDecoder::HVSubbandPlaneRegionDecoder(const HVSubbandPlanes* planes,
                                                         uint16_t bandCount)
    : planes_(planes) {
  if (planes_ == nullptr) return;
  calls_.assign(planes_->subbandCount(), 0);
  // Limiting the count keeps the copy loop inside the planes: 5 requested over planes of 3 bands
  // becomes 3.
  bandCount_ = bandCount == 0 ? planes_->bandCount() : std::min(bandCount, planes_->bandCount());
}

void HVSubbandPlaneRegionDecoder::failAfter(uint64_t calls, HVStatus status) {
  failAfter_ = calls;
  failStatus_ = status;
}

HVStatus HVSubbandPlaneRegionDecoder::decodeRegion(int32_t* const* planes, uint8_t subband,
                                                   const HVRect& rect) {
  // Tested before the arguments, so once the allowed calls are used up even a malformed request
  // gets the chosen status.
  if (failAfter_ == 0) return failStatus_;
  if (planes_ == nullptr || planes == nullptr || subband >= planes_->subbandCount() ||
      rect.isEmpty() || rect.x0 < 0 || rect.y0 < 0 ||
      static_cast<uint32_t>(rect.x1) >= planes_->width(subband) ||
      static_cast<uint32_t>(rect.y1) >= planes_->height(subband)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const size_t columns = static_cast<size_t>(rect.width());
  const size_t stride = planes_->width(subband);
  for (uint16_t b = 0; b < bandCount_; ++b) {
    const int32_t* src = planes_->plane(subband, b);
    for (int32_t y = rect.y0; y <= rect.y1; ++y) {
      for (size_t i = 0; i < columns; ++i) {
        // The destination is packed to the rectangle's width while the source keeps the subband's:
        // with 4 columns, the value two rows down and one to the right of the corner lands at 2 *
        // 4 + 1 = 9.
        planes[b][static_cast<size_t>(y - rect.y0) * columns + i] =
            src[static_cast<size_t>(y) * stride + static_cast<size_t>(rect.x0) + i];
      }
    }
  }
  // UINT64_MAX stands for no limit and is not counted down. Refused requests have returned by now,
  // so they use up none of the allowed calls.
  if (failAfter_ != UINT64_MAX) --failAfter_;
  ++calls_[subband];
  return HV_STATUS_SUCCESS;
}

HVStatus HVColorTransformRowSource::getRows(int32_t** out, uint8_t subband, uint32_t row,
                                            uint32_t firstColumn, uint32_t lastColumn) {
  if (holder_ == nullptr || decoder_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  return holder_->getRows(out, *decoder_, subband, row, firstColumn, lastColumn);
}

}  // namespace Halvern
