// The parameters of one rate engine and the set-up of an image's rate
// controller.
//
// HVRateEngineParams holds the settings with which a rate controller selects
// the coding passes of one image (byte target, weights, frequency balance,
// sharpness, two-pass, a region with its weighting, the ROI weight) and the
// output image description the selection is written under. The per-image
// optimizer has one for the whole image (the main engine) and, with a region
// of interest, a second one (the ROI engine).
//
// createRateController builds the controller of one image from them: a
// single-pass, two-pass or keep-all controller for the main engine alone, or
// a combined controller over one controller per engine.
//
// HVRateControlWriteTask runs the controller's code-block feeder as the
// packet-producing step of a packet writer, while the packet-stream item is
// written.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "optimizer/block_feeder.h"
#include "optimizer/rate_controller.h"
#include "optimizer/region_weighting.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/packet.h"
#include "support/delegates.h"
#include "support/status.h"

namespace Halvern {

class HVOX3PacketSource;

// The unset distortion-ratio target.
constexpr float HV_RATE_UNSET_RATIO = -std::numeric_limits<float>::infinity();
// The unset slope floor.
constexpr float HV_RATE_UNSET_SLOPE_FLOOR = -1.0f;

// The controller modes.
constexpr int32_t HV_RATE_MODE_SINGLE_PASS = 1;
constexpr int32_t HV_RATE_MODE_TWO_PASS = 2;
constexpr int32_t HV_RATE_MODE_KEEP_ALL = 3;

class HVRateEngineParams {
 public:
  // The delegates and the input description are borrowed; the description
  // must outlive the engine. The output description starts as a copy of it.
  HVRateEngineParams(HVProgressDelegate* progress, HVInterruptDelegate* interrupt,
                     const HVOX3ImageDesc* inputDesc);
  ~HVRateEngineParams();
  HVRateEngineParams(const HVRateEngineParams&) = delete;
  HVRateEngineParams& operator=(const HVRateEngineParams&) = delete;

  // None of these setters checks its value.
  void setTargetSize(int64_t target) { targetSize_ = target; }
  int64_t targetSize() const { return targetSize_; }
  void setWeight(float v) { weight_ = v; }
  float weight() const { return weight_; }
  void setKWeight(float v) { kWeight_ = v; }
  float kWeight() const { return kWeight_; }
  void setFrequencyBalance(float v) { frequencyBalance_ = v; }
  float frequencyBalance() const { return frequencyBalance_; }
  void setSharpness(float v) { sharpness_ = v; }
  float sharpness() const { return sharpness_; }
  void setTwoPass(bool v) { twoPass_ = v; }
  bool twoPass() const { return twoPass_; }
  float distortionRatio() const { return distortionRatio_; }
  float slopeFloor() const { return slopeFloor_; }
  const float* customTable() const { return customTable_; }

  // HV_STATUS_OX3_BAD_ARGUMENT unless the weight is at least 0 (negative or
  // not a number); otherwise stored.
  HV_MUST_USE HVStatus setROIWeight(float weight);
  float roiWeight() const { return roiWeight_; }

  // Sets the region: `rectangle` relative to the input's valid region,
  // `level` levels below its first level (HVRoiWeighting::setRegion). A
  // failure leaves the engine as it was. The weighting stays with the engine
  // only when the region differs from the input's valid region or level.
  HV_MUST_USE HVStatus setRegion(const HVRect& rectangle, uint8_t level, uint8_t flag);
  // The region as the weighting settled it: absolute coordinates at the
  // absolute region level.
  const HVRect& regionRect() const { return regionRect_; }
  uint8_t regionLevel() const { return regionLevel_; }
  bool subRectangle() const { return subRectangle_ != 0; }
  bool levelDiffers() const { return levelDiffers_ != 0; }
  uint8_t regionFlag() const { return regionFlag_; }
  HVRoiWeighting* regionWeighting() const { return regionWeighting_.get(); }
  // The region weighting in the grid of the blocks that the feeder hands
  // over (the output's when re-blocked, made on first use); null without a
  // region weighting. The status of the grid and of its region.
  HV_MUST_USE HVStatus gridRegionWeighting(HVRoiWeighting*& region);

  // The output code-block size; the output subband table is rebuilt.
  // HV_STATUS_OX3_BAD_ARGUMENT for 0; the table's status otherwise.
  HV_MUST_USE HVStatus setBlockSize(uint16_t size);
  uint16_t blockSize() const { return outputDesc_.codeBlockSize; }

  // The settings another engine of the same image starts with: optimizable
  // flag, packet order and layout, block size, weights, frequency balance,
  // sharpness and two-pass (not the targets, the region or the ROI weight).
  HV_MUST_USE HVStatus copySettingsFrom(const HVRateEngineParams& other);

  // 3 (keep every pass) without byte target, distortion ratio and slope
  // floor; otherwise 2 with the two-pass flag, else 1.
  int32_t mode() const;

  // A new controller of the mode over the sink (borrowed) and the packet
  // source (borrowed, may be null; the single-pass controller fetches the
  // blocks again from it for writing). Gives the output description the
  // region, and the controller its subband weighting (owned by it), built on
  // the block grid of the output. HV_STATUS_OX3_BAD_ARGUMENT for another
  // mode or a missing sink; HV_STATUS_OX3_OUT_OF_MEMORY.
  HV_MUST_USE HVStatus createController(int32_t mode, HVOX3PacketSink* sink, HVOX3PacketSource* source,
                            std::unique_ptr<HVRateController>& controller);

  // The description of the block grid the output is cut into: the input
  // description (its valid region and first level) with the output's
  // code-block size. A re-blocking packet source codes its blocks with it, so
  // that the controllers' transcoding of cut blocks reads them in the
  // geometry they were coded in.
  HV_MUST_USE HVStatus blockGridDesc(const HVOX3ImageDesc*& desc) { return gridDesc(desc); }

  const HVOX3ImageDesc* inputDesc() const { return inputDesc_; }
  HVOX3ImageDesc& outputDesc() { return outputDesc_; }
  const HVOX3ImageDesc& outputDesc() const { return outputDesc_; }
  HVProgressDelegate* progressDelegate() const { return progress_; }
  HVInterruptDelegate* interruptDelegate() const { return interrupt_; }

 private:
  // The description whose block grid the weightings measure: the input's,
  // with the output's code-block size when the two differ.
  HV_MUST_USE HVStatus gridDesc(const HVOX3ImageDesc*& desc);

  HVProgressDelegate* progress_;    // borrowed
  HVInterruptDelegate* interrupt_;  // borrowed
  const HVOX3ImageDesc* inputDesc_;  // borrowed
  HVOX3ImageDesc outputDesc_;
  int64_t targetSize_ = 0;
  float distortionRatio_ = HV_RATE_UNSET_RATIO;
  float slopeFloor_ = HV_RATE_UNSET_SLOPE_FLOOR;
  float weight_ = 2.0f;
  float kWeight_ = -1.0f;
  float frequencyBalance_ = 2.0f;
  const float* customTable_ = nullptr;  // none in this system
  float sharpness_ = 0.0f;
  bool twoPass_ = false;
  HVRect regionRect_;
  uint8_t subRectangle_ = 0;
  uint8_t regionFlag_ = 0;
  uint8_t regionLevel_ = 0;
  uint8_t levelDiffers_ = 0;
  float roiWeight_ = 1.0f;
  std::unique_ptr<HVRoiWeighting> regionWeighting_;
  // The arguments of the last setRegion, to measure the region again on the
  // output block grid.
  HVRect regionArgument_;
  uint8_t regionArgumentLevel_ = 0;
  // The input description with the output's block size (when they differ),
  // and the region weighting built on it.
  std::unique_ptr<HVOX3ImageDesc> gridDesc_;
  std::unique_ptr<HVRoiWeighting> gridWeighting_;
};

// The controller of one image: the main engine's own without an ROI engine,
// and also with an ROI engine that has no byte target of its own (its region
// and weight then weigh inside the main controller, HVSubbandWeights::
// setROIBoost); with an ROI target, a combined controller over a two-pass
// (or keep-all) controller per engine, holding `totalTarget` (an end
// position; 0 none) over both. Both sinks and the source are borrowed.
HV_MUST_USE HVStatus createRateController(HVRateEngineParams& main, HVRateEngineParams* roi,
                              HVOX3PacketSink* sink, HVOX3PacketSource* source,
                              std::unique_ptr<HVRateController>& controller,
                              int64_t totalTarget = 0);

// The step of a packet writer that runs the rate control: the controller's
// target becomes a budget from the output position where the packets begin,
// then the feeder walks the blocks.
class HVRateControlWriteTask final : public HVOX3PacketWriteTask {
 public:
  // The writer is borrowed; the feeder is owned.
  HVRateControlWriteTask(HVOX3PacketSink* writer, std::unique_ptr<HVCodeBlockFeeder> feeder);
  ~HVRateControlWriteTask() override;

  // HV_STATUS_OX3_IO_ERROR when the output position cannot be had;
  // HV_STATUS_OX3_BAD_ARGUMENT without feeder or controller; the feeder's
  // status otherwise.
  HV_MUST_USE HVStatus step(HVStream& output) override;

  HVCodeBlockFeeder* feeder() const { return feeder_.get(); }

 private:
  std::unique_ptr<HVCodeBlockFeeder> feeder_;
};

}  // namespace Halvern
