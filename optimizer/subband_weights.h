// Subband weighting: turns the distortion reduction stored with a packet (the
// float whose upper 16 bits are the packet's key) into the weighted
// distortion the rate controllers compare. It applies the region weighting,
// blends in a modelled distortion by the sharpness setting, and multiplies by
// per-band factors (weight and k-weight, a colour table or a custom table) and
// by a frequency-balance factor per subband. It also tells the feeders whether
// a block's packets are needed at all and whether the region cuts the block.
//
// Weighted distortions are always finite: a stored value that is not a
// number counts as 0 (no distortion reduction) and an infinite one as the
// largest finite float of its sign; a result that would not be a number is 0,
// and results are held to the finite single-precision range, so that no
// hostile key and no extreme setting can carry NaN or infinity into a budget.
#pragma once

#include <array>
#include <cstdint>

#include "optimizer/region_weighting.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"

namespace Halvern {

// The stored distortion of a key: the float whose bit pattern is key << 16,
// made finite as above (NaN patterns 0, infinities +/- the largest float).
float keyDistortion(uint16_t key);

// A value made finite and single-precision: NaN gives 0, values beyond the
// float range the largest finite float of their sign.
float finiteFloat(double value);

// The distortion a pass of the block would remove by a simple model: block
// area / 24, scaled by the subband's energy (0.25 per coarser level, and
// 0.25 / 0.25 / 0.0625 for the three detail orientations), times 4 for every
// plane above the last (the address's pass is the plane).
double modelPassDistortion(const HVOX3PacketSlot& address, const HVOX3ImageDesc& desc);

class HVSubbandWeights {
 public:
  // The description is borrowed and must outlive the weighting. All factors
  // are 0 until setFactors; no region.
  explicit HVSubbandWeights(const HVOX3ImageDesc* desc);
  virtual ~HVSubbandWeights();
  HVSubbandWeights(const HVSubbandWeights&) = delete;
  HVSubbandWeights& operator=(const HVSubbandWeights&) = delete;

  // Stores the factors and builds the colour and frequency tables. The custom
  // table, when given, is borrowed and holds subbandCount x bandCount factors
  // indexed by code x bandCount + band.
  void setFactors(float frequencyBalance, float weight, float kWeight, float sharpness,
                  const float* customTable);
  // With a region weighting (borrowed): block-weight mode = the flag. Without
  // one: no region, both modes off, ROI weight 1.0.
  void setRegion(HVRoiWeighting* region, bool blockWeightFlag);
  // A ROI weight that is not a number, <= 0 or 1.0 becomes 1.0 and changes
  // nothing else. Otherwise it is kept and, when there is a region weighting,
  // the flag selects block-weight mode (set) or ROI-weight mode (clear).
  // Without a region weighting both modes stay off: every block weighs 1.
  void setROIWeight(float roiWeight, bool blockWeightFlag);

  // A region of interest weighed inside the one rate controller of an
  // image (borrowed; null: none, as before the call): a block of a band the
  // region covers counts its distortion 1 + (weight - 1) x its energy share
  // in the region, and its written keys are scaled by the weight, as a
  // region's keys are stored. A region that is the whole image has no
  // weighting of its own: `whole` then makes every block count and scale by
  // the weight. A weight that is not a number or not above 0 sets nothing.
  void setROIBoost(const HVRoiWeighting* region, bool whole, float weight);
  bool hasROIBoost() const { return boostWeight_ != 1.0f && (boost_ != nullptr || boostWhole_); }
  // The key to write for a pass of the block at `address`.
  uint16_t storedKey(uint16_t key, const HVOX3PacketSlot& address) const;

  // The weighted distortion of one pass with stored value v (the address's
  // pass is the plane).
  double weightFor(float v, const HVOX3PacketSlot& address) const;
  // Whether weightFor answers alike for every block and pass of one subband
  // and band: no region weighs or boosts the blocks and the sharpness is 0.
  bool weighsBlocksAlike() const {
    return (region_ == nullptr || (!roiWeightMode_ && !blockWeightMode_)) && !hasROIBoost() &&
           sharpness_ == 0.0f;
  }

  // Whether the feeder fetches the block's packets: always without a region
  // or in ROI-weight mode; never for a subband the region does not cover;
  // always when the region is the whole image; else when the block meets the
  // region.
  bool regionCovers(const HVOX3PacketSlot& address) const;
  // Whether the region cuts the block (block-weight mode only).
  bool regionPartly(const HVOX3PacketSlot& address) const;
  // Whether the region leaves out coefficients the block has, so that the
  // block must be re-encoded (block-weight mode only;
  // HVRoiWeighting::blockCut).
  bool regionCuts(const HVOX3PacketSlot& address) const;

  const HVOX3ImageDesc& description() const { return *desc_; }
  HVRoiWeighting* regionWeighting() const { return region_; }
  bool regionProper() const { return regionProper_; }
  bool blockWeightMode() const { return blockWeightMode_; }
  bool roiWeightMode() const { return roiWeightMode_; }
  float roiWeight() const { return roiWeight_; }
  float frequencyFactor(uint8_t code) const { return frequency_[code]; }
  // The colour factor of a band (1.0 without a colour table).
  float colourFactor(uint16_t band) const;

 private:
  void buildTables();

  const HVOX3ImageDesc* desc_;  // borrowed
  float frequencyBalance_ = 0.0f;
  float weight_ = 0.0f;
  float kWeight_ = 0.0f;
  float sharpness_ = 0.0f;
  const float* customTable_ = nullptr;  // borrowed
  bool colourCode5_ = false;
  const float* colourTable_ = nullptr;  // static, 4 entries
  // One factor per possible subband code (codes beyond the description's
  // table get the factor their level would have).
  std::array<float, 256> frequency_{};
  bool regionProper_ = false;
  bool blockWeightMode_ = false;
  bool roiWeightMode_ = false;
  float roiWeight_ = 1.0f;
  HVRoiWeighting* region_ = nullptr;  // borrowed
  const HVRoiWeighting* boost_ = nullptr;  // borrowed
  bool boostWhole_ = false;
  float boostWeight_ = 1.0f;

  // The boost's factor for a block: 1 outside the region.
  double boostFactor(const HVOX3PacketSlot& address) const;
  bool boostCovers(const HVOX3PacketSlot& address) const;
};

}  // namespace Halvern
