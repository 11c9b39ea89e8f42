// Region weighting: one rectangular region of an OX3 image (a region of
// interest, or the region the output is cropped to) seen through the image's
// code blocks.
//
// For one block, named by its packet slot (block index, band, subband code;
// the pass is ignored), a weighting answers whether the block's subband lies
// at a level the region applies to, whether the block meets the region,
// whether it lies only partly inside, and which share of the block's
// synthesis energy falls inside the region. The subband weighting scales the
// distortions of the block's passes by that share, so that rate control
// spends bytes where the region is.
//
// Grids. The grid of reduction r has ((n - 1) >> r) + 1 samples along an axis
// of n full-resolution samples. The region rectangle is held in absolute
// coordinates (the valid region's origin included) of the grid of the region
// level. Every measure of a block against the region is taken in that one
// grid: the subband rectangles, and the energy shares, whose synthesis
// functions are those of the decomposition of the region level's grid (a
// subband of decomposition level L is level L - regionLevel there). Bands at
// or below the region level have no coefficients in that grid.
//
// Subband codes follow the image description: code 0 the coarsest low-pass
// band; for resolution r = 1, 2, ... counted from the coarsest, code 4r - 3 is
// low-pass in both directions, 4r - 2 high-pass across, 4r - 1 high-pass down,
// 4r high-pass in both; their decomposition level is L = levels - r + 1 (1 the
// finest).
#pragma once

#include <cstdint>
#include <memory>

#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "support/status.h"

namespace Halvern {

// Decomposition level and orientation of a subband code.
struct HVSubbandHalves {
  uint8_t level = 0;        // L: 1 the finest, `levels` the coarsest
  bool highAcross = false;  // high-pass along x
  bool highDown = false;    // high-pass along y
};

// Code 0 is treated as code 1 (the coarsest low-pass band). By code mod 4:
// 0 high/high, 1 low/low, 2 high across / low down, 3 low across / high down;
// L = levels - ((c + 3) >> 2) + 1.
HVSubbandHalves subbandHalfFlags(uint8_t code, uint8_t levels);

// Whether the band of `code` lies at depth `minimum` or deeper: a detail band
// of decomposition level L has depth L - 1, a low-pass band 4r - 3 depth L,
// and code 0 depth `levels`. A region level lb thus admits the detail bands
// of the levels above lb and the coarsest band.
bool bandLevelAtLeast(uint8_t code, uint8_t minimum, uint8_t levels);

// The share, 0 to 1, of the synthesis energy of the coefficients b0 to b1 of
// one axis that falls on the samples x0 to x1 (inclusive), for a subband of
// decomposition level `level` (low-pass or high-pass) over an axis of `size`
// samples.
//
// The synthesis functions of the reversible 5/3 wavelet are piecewise linear
// between the level's positions (multiples of 2^(L-1) samples); their squares
// are summed over the integer samples in closed form, and the identical
// functions of the interior coefficients per segment for all of them at once,
// so the cost does not grow with the level or the number of coefficients.
// The first coefficient and the last ones take the functions that the
// symmetric extension gives them, which stay flat from the level's last
// position to the axis's last sample, as the finer levels make them.
// Coefficients past the subband's last one (a block's nominal extent reaching
// beyond its subband) are not counted. Level 0 stands for the samples themselves: the
// share is the fraction of b0..b1 that lies in x0..x1. A range without
// coefficients gives 0.
double axisEnergyShare(uint32_t level, bool high, uint32_t size, int64_t x0, int64_t x1,
                       int64_t b0, int64_t b1);

// The interface through which the subband weighting and the rate controllers
// see a region. The region rectangle starts as the whole image, at level 0.
class HVBlockWeighting {
 public:
  // The description is borrowed and must outlive the weighting.
  explicit HVBlockWeighting(const HVOX3ImageDesc* desc);
  virtual ~HVBlockWeighting();
  HVBlockWeighting(const HVBlockWeighting&) = delete;
  HVBlockWeighting& operator=(const HVBlockWeighting&) = delete;

  // The block's subband is covered and its subband rectangle meets the
  // block's nominal rectangle.
  virtual bool blockInside(const HVOX3PacketSlot& address) const = 0;
  // Inside, but the subband rectangle does not contain the nominal rectangle.
  virtual bool blockPartlyInside(const HVOX3PacketSlot& address) const = 0;
  // The share of the block's synthesis energy inside the region, 0 to 1.
  virtual double blockWeight(const HVOX3PacketSlot& address) const = 0;
  // Called for every transcoded block between decoding and re-encoding.
  HV_MUST_USE virtual HVStatus blockHook(const HVOX3PacketSlot& address, int32_t* const* planes) = 0;
  // Copies a window of a decoded block from one set of planes into another
  // (see HVRoiWeighting::copyWindow).
  HV_MUST_USE virtual HVStatus copyWindow(const HVOX3PacketSlot& address, int32_t* const* destination,
                              int32_t destFirstColumn, int32_t destLastColumn,
                              int32_t destFirstRow, int32_t destLastRow,
                              const int32_t* const* source, int32_t firstColumn,
                              int32_t lastColumn, int32_t firstRow, int32_t lastRow) = 0;

  // Whether the region applies to the subband's level:
  // bandLevelAtLeast(code, region level, levels).
  bool coversBand(uint8_t code) const;

  const HVOX3ImageDesc& description() const { return *desc_; }
  // In absolute coordinates of the grid of the region level.
  const HVRect& regionRect() const { return region_; }
  uint8_t regionLevel() const { return regionLevel_; }
  // Samples of the region level's grid along x and y.
  uint32_t gridWidth() const;
  uint32_t gridHeight() const;

 protected:
  const HVOX3ImageDesc* desc_;  // borrowed
  HVRect region_;
  uint8_t regionLevel_ = 0;
};

class HVRoiWeighting final : public HVBlockWeighting {
 public:
  // Region = the whole image at level 0; no subband rectangles yet.
  explicit HVRoiWeighting(const HVOX3ImageDesc* desc);
  ~HVRoiWeighting() override;

  // Sets the region: `rectangle` relative to the origin of the description's
  // valid region, `level` levels below the description's first level.
  // HV_STATUS_OX3_BAD_ARGUMENT for a negative x0 or y0, an empty rectangle,
  // one reaching past the valid region at that level, or a first level plus
  // level above the level count; the status of the level arithmetic when it
  // fails; HV_STATUS_OX3_OUT_OF_MEMORY when the subband rectangles cannot be
  // had; HV_STATUS_OX3_BAD_ARGUMENT as well for a description without its
  // subband table. On failure the weighting is left as it was.
  HV_MUST_USE HVStatus setRegion(const HVRect& rectangle, uint8_t level);

  bool blockInside(const HVOX3PacketSlot& address) const override;
  bool blockPartlyInside(const HVOX3PacketSlot& address) const override;
  // Inside, and the region leaves out some coefficient the block has: the
  // subband rectangle does not contain the block's real extent (its
  // rectangle clipped to the subband, HVOX3ImageDesc::blockRect). This is
  // what decides whether a block must be re-encoded; unlike
  // blockPartlyInside, a block of a subband's last column or row whose
  // coefficients the region all needs is not cut.
  bool blockCut(const HVOX3PacketSlot& address) const;
  // The product of the two axis shares of the block's nominal rectangle,
  // measured in the region level's grid; 0 for a band without coefficients in
  // that grid. Not tested against coverage. The last block's weight is kept,
  // so that the calls for all passes of one block compute it once.
  double blockWeight(const HVOX3PacketSlot& address) const override;
  // Does nothing; 0.
  HV_MUST_USE HVStatus blockHook(const HVOX3PacketSlot& address, int32_t* const* planes) override;
  // For every band of the description, the words of the source rectangle
  // (columns firstColumn..lastColumn, rows firstRow..lastRow, row stride the
  // block's width) are copied from the band's source plane to the same places
  // in its destination plane. The destination rectangle is not used. The
  // rectangle is clipped to the block (HVOX3ImageDesc::blockSize), so a
  // rectangle reaching past it never writes outside the planes.
  // HV_STATUS_OX3_BAD_ARGUMENT when a plane array or one of its planes is
  // missing; otherwise 0.
  HV_MUST_USE HVStatus copyWindow(const HVOX3PacketSlot& address, int32_t* const* destination,
                      int32_t destFirstColumn, int32_t destLastColumn, int32_t destFirstRow,
                      int32_t destLastRow, const int32_t* const* source, int32_t firstColumn,
                      int32_t lastColumn, int32_t firstRow, int32_t lastRow) override;

  // The coefficients of `code` that the region needs (columns x0..x1, rows
  // y0..y1); the empty rectangle (0, 1, -1, 0) for codes the region does not
  // reach, codes beyond the table, or before setRegion.
  HVRect subbandRect(uint8_t code) const;

 private:
  // The block's nominal rectangle (column * size .. + size - 1, likewise rows).
  void nominalRect(const HVOX3PacketSlot& address, int64_t& x0, int64_t& y0, int64_t& x1,
                   int64_t& y1) const;
  double computeBlockWeight(const HVOX3PacketSlot& address) const;

  std::unique_ptr<HVRect[]> subbandRects_;
  uint32_t subbandRectCount_ = 0;
  // The last block weighed (subband code, block index) and its weight.
  mutable bool cacheValid_ = false;
  mutable uint8_t cacheSubband_ = 0;
  mutable uint32_t cacheBlock_ = 0;
  mutable double cacheWeight_ = 0.0;
};

}  // namespace Halvern
