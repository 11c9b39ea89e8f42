/*
 * Computes how much a packet's stored distortion counts in rate control, and which blocks a region
 * needs or cuts. The setters keep borrowed pointers and choose the modes; setFactors also fills
 * the lookup tables that weightFor reads for each pass. Region, boost, sharpness blend, colour and
 * band factors are applied in that order, with intermediate values kept finite. setRegion clears
 * the ROI-weight mode, so a ROI weight has to be set after the region it belongs to.
 */
#include "optimizer/subband_weights.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "optimizer/combined_controller.h"

namespace Halvern {

namespace {

// Colour codes of the description (HVOX3ImageDesc::colourSpace) that select
// the band factors.
constexpr uint32_t kColourCodeMultiband = 5;
constexpr uint32_t kColourCodeLumaChromaA = 8;
constexpr uint32_t kColourCodeLumaChromaB = 9;

// Band factors of the luminance/chrominance colour codes, squared when applied.
constexpr float kLumaChromaTable[4] = {1.0f, 0.509117f, 0.509117f, 1.0f};

constexpr float kOneTwentyFourth = 0.041666668f;

// NaN is tested first because both comparisons are false for it and would let it through. The
// clamp also keeps the cast in finiteFloat within the range of a float.
double finiteResult(double x) {
  if (std::isnan(x)) return 0.0;
  if (x > FLT_MAX) return FLT_MAX;
  if (x < -FLT_MAX) return -FLT_MAX;
  return x;
}

}  // namespace

float finiteFloat(double value) { return static_cast<float>(finiteResult(value)); }

// Key 0x3F80 becomes the pattern 0x3F800000, which is 1.0; key 0x7F80 is infinity and comes back
// as FLT_MAX.
float keyDistortion(uint16_t key) {
  const uint32_t bits = uint32_t{key} << 16;
  float v = 0.0f;
  std::memcpy(&v, &bits, sizeof v);
  return finiteFloat(v);
}

double modelPassDistortion(const HVOX3PacketSlot& address, const HVOX3ImageDesc& desc) {
  uint16_t w = 0;
  uint16_t h = 0;
  desc.blockSize(address.subband, address.block, w, h);
  double m = static_cast<double>(w) * static_cast<double>(h) * static_cast<double>(kOneTwentyFourth);
  uint32_t c = address.subband;
  if (c > 4) {
    // Codes repeat in groups of four per level. Code 7 gives coarser = 1 and c = 3, so a 64 x 64
    // block counts 4096 / 24 x 0.25 x 0.25, about 10.7. Codes 0 and 1 keep the full energy.
    const uint32_t coarser = (c - 1) / 4;
    m = std::ldexp(m, -2 * static_cast<int>(coarser));
    c -= 4 * coarser;
  }
  if (c == 4) {
    m *= 0.0625;
  } else if (c == 2 || c == 3) {
    m *= 0.25;
  }
  // With 3 packets per block and band, pass 0 has two planes below it and is multiplied by 16; the
  // last pass is left alone.
  const int above = int{desc.packetsPerBlockBand} - 1 - int{address.pass};
  if (above > 0) m = std::ldexp(m, 2 * above);
  return m;
}

HVSubbandWeights::HVSubbandWeights(const HVOX3ImageDesc* desc) : desc_(desc) {}

HVSubbandWeights::~HVSubbandWeights() = default;

void HVSubbandWeights::setFactors(float frequencyBalance, float weight, float kWeight,
                                  float sharpness, const float* customTable) {
  frequencyBalance_ = frequencyBalance;
  weight_ = weight;
  kWeight_ = kWeight;
  sharpness_ = sharpness;
  customTable_ = customTable;
  buildTables();
}

void HVSubbandWeights::buildTables() {
  switch (desc_->colourSpace) {
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
      colourTable_ = nullptr;
      break;
    case kColourCodeMultiband:
      colourCode5_ = true;
      colourTable_ = nullptr;
      break;
    case kColourCodeLumaChromaA:
    case kColourCodeLumaChromaB:
      colourTable_ = kLumaChromaTable;
      break;
    default:
      break;
  }
  // A balance that is not a number balances nothing.
  const double balance = std::isnan(frequencyBalance_) ? 1.0 : double{frequencyBalance_};
  for (uint32_t c = 0; c < frequency_.size(); ++c) {
    // With a balance of 2, code 9 has coarser = 2 and gets the factor 0.25, while codes 0 to 4 get
    // 1.
    const int coarser = (static_cast<int>(c) - 1) / 4;  // towards zero: code 0 gives 0
    double f = 1.0;
    for (int i = 0; i < coarser; ++i) f *= balance;
    // A balance of 0, or one whose power leaves the float range, gives the
    // largest finite factor instead of an infinite one.
    frequency_[c] = finiteFloat(f == 0.0 ? HUGE_VAL : 1.0 / f);
  }
}

void HVSubbandWeights::setRegion(HVRoiWeighting* region, bool blockWeightFlag) {
  region_ = region;
  roiWeightMode_ = false;
  if (region != nullptr) {
    const HVRect whole(0, 0, static_cast<int32_t>(desc_->width) - 1,
                       static_cast<int32_t>(desc_->height) - 1);
    regionProper_ = region->regionRect() != whole;
    blockWeightMode_ = blockWeightFlag;
    return;
  }
  blockWeightMode_ = false;
  regionProper_ = false;
  roiWeight_ = 1.0f;
}

void HVSubbandWeights::setROIWeight(float roiWeight, bool blockWeightFlag) {
  roiWeightMode_ = false;
  // This exit leaves blockWeightMode_ as setRegion chose it.
  if (std::isnan(roiWeight) || roiWeight <= 0.0f || roiWeight == 1.0f) {
    roiWeight_ = 1.0f;
    return;
  }
  roiWeight_ = roiWeight;
  // Without a region every block weighs 1: no mode to select.
  if (region_ == nullptr) return;
  blockWeightMode_ = blockWeightFlag;
  roiWeightMode_ = !blockWeightFlag;
}

void HVSubbandWeights::setROIBoost(const HVRoiWeighting* region, bool whole, float weight) {
  boost_ = nullptr;
  boostWhole_ = false;
  boostWeight_ = 1.0f;
  if (std::isnan(weight) || !(weight > 0.0f)) return;
  boost_ = region;
  // A given region takes precedence over the whole-image flag.
  boostWhole_ = region == nullptr && whole;
  boostWeight_ = weight;
}

bool HVSubbandWeights::boostCovers(const HVOX3PacketSlot& address) const {
  if (boostWhole_) return true;
  return boost_ != nullptr && boost_->coversBand(address.subband) && boost_->blockInside(address);
}

double HVSubbandWeights::boostFactor(const HVOX3PacketSlot& address) const {
  if (boostWhole_) return boostWeight_;
  if (!boostCovers(address)) return 1.0;
  // A weight of 3 with a quarter of the block's energy inside gives 1 + 2 x 0.25 = 1.5.
  return 1.0 + (double{boostWeight_} - 1.0) * boost_->blockWeight(address);
}

uint16_t HVSubbandWeights::storedKey(uint16_t key, const HVOX3PacketSlot& address) const {
  if (!hasROIBoost() || !boostCovers(address)) return key;
  // The key takes the full weight, not the energy share that boostFactor uses.
  return scaledKey(key, boostWeight_);
}

float HVSubbandWeights::colourFactor(uint16_t band) const {
  if (colourTable_ == nullptr || band >= 4) return 1.0f;
  return colourTable_[band];
}

double HVSubbandWeights::weightFor(float v, const HVOX3PacketSlot& address) const {
  const uint16_t band = address.band;
  const uint8_t code = address.subband;
  const double stored = finiteFloat(v);
  float vp = static_cast<float>(stored);
  if (region_ != nullptr) {
    if (roiWeightMode_) {
      // Blocks outside keep their stored value in this mode, which is why regionCovers lets them
      // all through.
      if (region_->blockInside(address)) {
        vp = finiteFloat(region_->blockWeight(address) * double{roiWeight_} * stored);
      }
    } else if (blockWeightMode_) {
      vp = finiteFloat(region_->blockWeight(address) * stored);
    }
  }
  if (hasROIBoost()) vp = finiteFloat(boostFactor(address) * double{vp});
  double x = vp;
  if (sharpness_ != 0.0f) {
    const double s = sharpness_;
    // A smooth step from 0 to 1: sharpness 0.5 gives t = 0.5, and 0.25 gives 0.15625. At 1 the
    // model replaces the measured value, region weighting included.
    const double t = finiteFloat((3.0 - 2.0 * s) * s * s);
    x = modelPassDistortion(address, *desc_) * t + (1.0 - t) * double{vp};
  }
  if (colourTable_ != nullptr) {
    const double f = colourFactor(band);
    x *= f * f;
  }
  if (customTable_ != nullptr) {
    // A band or code outside the table leaves x unscaled. The return below then skips weight,
    // k-weight and frequency factor, but the colour factor has already been applied.
    if (band < desc_->bandCount && code < desc_->subbandCount) {
      x *= customTable_[size_t{desc_->bandCount} * code + band];
    }
    return finiteResult(x);
  }
  if (!colourCode5_) {
    if (band == 0) {
      x *= weight_;
    } else if (band == 3) {
      x *= kWeight_;
    }
  }
  x *= frequency_[code];
  return finiteResult(x);
}

bool HVSubbandWeights::regionCovers(const HVOX3PacketSlot& address) const {
  if (region_ == nullptr || roiWeightMode_) return true;
  // The subband test comes before the whole-image shortcut, so an uncovered subband is refused
  // even then.
  if (!region_->coversBand(address.subband)) return false;
  if (!regionProper_) return true;
  return region_->blockInside(address);
}

bool HVSubbandWeights::regionPartly(const HVOX3PacketSlot& address) const {
  if (region_ == nullptr || !blockWeightMode_) return false;
  return region_->blockPartlyInside(address);
}

bool HVSubbandWeights::regionCuts(const HVOX3PacketSlot& address) const {
  if (region_ == nullptr || !blockWeightMode_) return false;
  return region_->blockCut(address);
}

}  // namespace Halvern
