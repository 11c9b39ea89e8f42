/*
 * Turns the settings of one or two engines into a rate controller and starts the block feeder that
 * drives it. Setters settle the region and the output block size first; createController then
 * derives the block grid, measures the region on it, fills the subband weights and hands them to
 * the new controller. The output description is shared state: setBlockSize rebuilds its table,
 * createController writes the region into it, and the controllers keep working with a pointer to
 * it. Region and block size therefore have to be set before a controller is created.
 */
#include "optimizer/rate_engine.h"

#include <cmath>
#include <new>

#include "optimizer/combined_controller.h"
#include "optimizer/rate_controllers.h"
#include "optimizer/subband_weights.h"

namespace Halvern {

// inputDesc is dereferenced here, so it must not be null. Until setRegion is called the region is
// the input's valid region, with no weighting object.
HVRateEngineParams::HVRateEngineParams(HVProgressDelegate* progress,
                                       HVInterruptDelegate* interrupt,
                                       const HVOX3ImageDesc* inputDesc)
    : progress_(progress),
      interrupt_(interrupt),
      inputDesc_(inputDesc),
      outputDesc_(*inputDesc),
      regionRect_(inputDesc->validRegion),
      regionLevel_(inputDesc->firstLevel) {}

HVRateEngineParams::~HVRateEngineParams() = default;

HVStatus HVRateEngineParams::setROIWeight(float weight) {
  // Negated so that a NaN, which fails every comparison, is refused too; `weight < 0.0f` would let
  // it through.
  if (!(weight >= 0.0f)) return HV_STATUS_OX3_BAD_ARGUMENT;
  roiWeight_ = weight;
  return HV_STATUS_SUCCESS;
}

HVStatus HVRateEngineParams::setRegion(const HVRect& rectangle, uint8_t level, uint8_t flag) {
  auto weighting = std::unique_ptr<HVRoiWeighting>(new (std::nothrow) HVRoiWeighting(inputDesc_));
  if (!weighting) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // The new weighting is settled in a local object before any member changes, which is what keeps
  // the old region intact on failure.
  HV_RETURN_IF_ERROR(weighting->setRegion(rectangle, level));
  regionRect_ = weighting->regionRect();
  regionLevel_ = weighting->regionLevel();
  // The rectangles are compared as numbers, whatever their levels: with a valid region of 0..99, a
  // rectangle 0..49 one level down sets both flags.
  subRectangle_ = regionRect_ != inputDesc_->validRegion ? 1 : 0;
  levelDiffers_ = regionLevel_ != inputDesc_->firstLevel ? 1 : 0;
  regionFlag_ = flag;
  regionArgument_ = rectangle;
  regionArgumentLevel_ = level;
  // gridRegionWeighting builds this one only when it is null, so a leftover would keep answering
  // for the previous region.
  gridWeighting_.reset();
  regionWeighting_.reset();
  if (subRectangle_ != 0 || levelDiffers_ != 0) regionWeighting_ = std::move(weighting);
  return HV_STATUS_SUCCESS;
}

HVStatus HVRateEngineParams::setBlockSize(uint16_t size) {
  if (size == 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  const uint16_t previous = outputDesc_.codeBlockSize;
  // The size goes in before the table is built from it. On failure the old size is put back and
  // its table rebuilt, and the caller gets the first error.
  outputDesc_.codeBlockSize = size;
  const HVStatus status = outputDesc_.buildSubbandTable();
  if (status == HV_STATUS_SUCCESS) return HV_STATUS_SUCCESS;
  outputDesc_.codeBlockSize = previous;
  (void)outputDesc_.buildSubbandTable();
  return status;
}

HVStatus HVRateEngineParams::copySettingsFrom(const HVRateEngineParams& other) {
  weight_ = other.weight_;
  kWeight_ = other.kWeight_;
  frequencyBalance_ = other.frequencyBalance_;
  sharpness_ = other.sharpness_;
  twoPass_ = other.twoPass_;
  outputDesc_.optimizable = other.outputDesc_.optimizable;
  outputDesc_.packetOrder = other.outputDesc_.packetOrder;
  outputDesc_.packetLayout = other.outputDesc_.packetLayout;
  // An equal block size skips the table rebuild. If the rebuild fails, the settings above have
  // already been copied.
  if (outputDesc_.codeBlockSize == other.outputDesc_.codeBlockSize) return HV_STATUS_SUCCESS;
  return setBlockSize(other.outputDesc_.codeBlockSize);
}

int32_t HVRateEngineParams::mode() const {
  // The defaults act as markers, so exact float comparison is right here. A negative byte target
  // counts as set and does not lead to keep-all.
  if (targetSize_ == 0 && distortionRatio_ == HV_RATE_UNSET_RATIO &&
      slopeFloor_ == HV_RATE_UNSET_SLOPE_FLOOR) {
    return HV_RATE_MODE_KEEP_ALL;
  }
  return twoPass_ ? HV_RATE_MODE_TWO_PASS : HV_RATE_MODE_SINGLE_PASS;
}

// Gives the input description itself while the block sizes agree, otherwise a cached copy that
// differs in block size and subband table. The engine owns the copy, and a later size change
// replaces it.
HVStatus HVRateEngineParams::gridDesc(const HVOX3ImageDesc*& desc) {
  desc = inputDesc_;
  if (outputDesc_.codeBlockSize == inputDesc_->codeBlockSize) {
    gridDesc_.reset();
    return HV_STATUS_SUCCESS;
  }
  if (!gridDesc_ || gridDesc_->codeBlockSize != outputDesc_.codeBlockSize) {
    gridDesc_.reset(new (std::nothrow) HVOX3ImageDesc(*inputDesc_));
    if (!gridDesc_) return HV_STATUS_OX3_OUT_OF_MEMORY;
    gridDesc_->codeBlockSize = outputDesc_.codeBlockSize;
    HV_RETURN_IF_ERROR(gridDesc_->buildSubbandTable());
    // The old weighting points to the description just replaced, so it has to be built again.
    gridWeighting_.reset();
  }
  desc = gridDesc_.get();
  return HV_STATUS_SUCCESS;
}

HVStatus HVRateEngineParams::gridRegionWeighting(HVRoiWeighting*& region) {
  // Re-blocked output: the feeder hands over blocks of the output grid, so
  // the weightings measure that grid.
  const HVOX3ImageDesc* grid = nullptr;
  // This comes first because it may drop gridWeighting_ after a change of block size.
  HV_RETURN_IF_ERROR(gridDesc(grid));
  region = regionWeighting_.get();
  if (region == nullptr || grid == inputDesc_) return HV_STATUS_SUCCESS;
  if (!gridWeighting_) {
    gridWeighting_.reset(new (std::nothrow) HVRoiWeighting(grid));
    if (!gridWeighting_) return HV_STATUS_OX3_OUT_OF_MEMORY;
    // Replays the original arguments, not regionRect_, because setRegion adds the valid region's
    // origin. With an origin of x = 100, an argument of 10 settles at 110; passing 110 again would
    // give 210.
    const HVStatus status = gridWeighting_->setRegion(regionArgument_, regionArgumentLevel_);
    if (status != HV_STATUS_SUCCESS) {
      // A weighting without a region must not stay cached, or the next call would return it as
      // ready.
      gridWeighting_.reset();
      region = nullptr;
      return status;
    }
  }
  region = gridWeighting_.get();
  return HV_STATUS_SUCCESS;
}

// The mode is a parameter rather than read from mode(), since a combined set-up replaces
// single-pass by two-pass.
HVStatus HVRateEngineParams::createController(int32_t mode, HVOX3PacketSink* sink,
                                              HVOX3PacketSource* source,
                                              std::unique_ptr<HVRateController>& controller) {
  controller.reset();
  if (sink == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (mode != HV_RATE_MODE_SINGLE_PASS && mode != HV_RATE_MODE_TWO_PASS &&
      mode != HV_RATE_MODE_KEEP_ALL) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }

  const HVOX3ImageDesc* grid = nullptr;
  HV_RETURN_IF_ERROR(gridDesc(grid));
  HVRoiWeighting* region = nullptr;
  HV_RETURN_IF_ERROR(gridRegionWeighting(region));

  auto weights = std::unique_ptr<HVSubbandWeights>(new (std::nothrow) HVSubbandWeights(grid));
  if (!weights) return HV_STATUS_OX3_OUT_OF_MEMORY;
  weights->setFactors(frequencyBalance_, weight_, kWeight_, sharpness_, customTable_);
  weights->setRegion(region, regionFlag_ != 0);
  weights->setROIWeight(roiWeight_, regionFlag_ != 0);

  // Without a region of its own the output description already holds the input's level and valid
  // region, copied at construction.
  if (levelDiffers_ != 0 || subRectangle_ != 0) {
    HVRect whole;
    whole.setFromSize(static_cast<int32_t>(outputDesc_.width),
                      static_cast<int32_t>(outputDesc_.height));
    outputDesc_.firstLevel = regionLevel_;
    outputDesc_.validRegion = regionRect_;
    outputDesc_.adjusted = regionLevel_ != 0 || regionRect_ != whole;
  }

  // A negative target is the smallest budget, never "no limit".
  const uint64_t target = targetSize_ < 0 ? 1 : static_cast<uint64_t>(targetSize_);
  // The slope floor and the packet source reach the single-pass controller alone; keep-all takes
  // no target at all.
  switch (mode) {
    case HV_RATE_MODE_SINGLE_PASS:
      controller.reset(new (std::nothrow) HVSinglePassRateController(
          inputDesc_, &outputDesc_, sink, source, target, distortionRatio_, slopeFloor_));
      break;
    case HV_RATE_MODE_TWO_PASS:
      controller.reset(new (std::nothrow) HVTwoPassRateController(
          inputDesc_, &outputDesc_, sink, target, distortionRatio_));
      break;
    default:
      controller.reset(new (std::nothrow) HVKeepAllRateController(inputDesc_, &outputDesc_, sink));
      break;
  }
  if (!controller) return HV_STATUS_OX3_OUT_OF_MEMORY;
  controller->setWeighting(std::move(weights));
  return HV_STATUS_SUCCESS;
}

// totalTarget takes effect only on the combined path; the two single-controller paths do not read
// it.
HVStatus createRateController(HVRateEngineParams& main, HVRateEngineParams* roi,
                              HVOX3PacketSink* sink, HVOX3PacketSource* source,
                              std::unique_ptr<HVRateController>& controller,
                              int64_t totalTarget) {
  controller.reset();
  if (roi == nullptr) return main.createController(main.mode(), sink, source, controller);
  if (sink == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (roi->mode() == HV_RATE_MODE_KEEP_ALL) {
    // A region without a byte target of its own is weighed inside the main
    // controller: its budget (the whole output's) holds for the region too,
    // and the region's weight moves bytes into it.
    HV_RETURN_IF_ERROR(main.createController(main.mode(), sink, source, controller));
    HVRoiWeighting* region = nullptr;
    HV_RETURN_IF_ERROR(roi->gridRegionWeighting(region));
    // A null region means the ROI engine covers the input's whole valid region, which the second
    // argument signals. Otherwise the weighting still belongs to the ROI engine.
    controller->weighting()->setROIBoost(region, region == nullptr, roi->roiWeight());
    return HV_STATUS_SUCCESS;
  }

  // Example: an ROI engine with a target of 5000 and no two-pass flag reports mode 1 and is built
  // as mode 2; keep-all stays 3.
  auto twoPassFor = [](int32_t mode) {
    return mode == HV_RATE_MODE_SINGLE_PASS ? HV_RATE_MODE_TWO_PASS : mode;
  };
  const int32_t mainMode = twoPassFor(main.mode());
  const int32_t roiMode = twoPassFor(roi->mode());
  auto combined = std::unique_ptr<HVCombinedRateController>(
      new (std::nothrow) HVCombinedRateController(main.inputDesc(), &main.outputDesc(), sink));
  if (!combined) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(combined->initialize());
  // Declared after `combined`, so an early return destroys the controllers before the object whose
  // sinks they were given.
  std::unique_ptr<HVRateController> mainController;
  HV_RETURN_IF_ERROR(
      main.createController(mainMode, combined->mainSink(), source, mainController));
  std::unique_ptr<HVRateController> roiController;
  HV_RETURN_IF_ERROR(roi->createController(roiMode, combined->roiSink(), source, roiController));
  // Fetched before the move below empties mainController. The move leaves the controller object in
  // place, so the pointer stays valid.
  HVSubbandWeights* weighting = mainController->weighting();
  combined->setControllers(std::move(mainController), mainMode == HV_RATE_MODE_KEEP_ALL,
                           std::move(roiController), roiMode == HV_RATE_MODE_KEEP_ALL);
  combined->setWeighting(weighting, false);
  combined->setTotalTarget(totalTarget);
  controller = std::move(combined);
  return HV_STATUS_SUCCESS;
}

HVRateControlWriteTask::HVRateControlWriteTask(HVOX3PacketSink* writer,
                                               std::unique_ptr<HVCodeBlockFeeder> feeder)
    : HVOX3PacketWriteTask(writer), feeder_(std::move(feeder)) {}

HVRateControlWriteTask::~HVRateControlWriteTask() = default;

HVStatus HVRateControlWriteTask::step(HVStream& output) {
  if (!feeder_ || feeder_->controller() == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  const int64_t position = output.tell();
  // Checked before the cast, which would turn -1 into a huge unsigned offset.
  if (position < 0) return HV_STATUS_OX3_IO_ERROR;
  // Has to precede run(), so that the base is known before the first block is fed; packets
  // starting at byte 500 give a base of 500.
  feeder_->controller()->setBaseOffset(static_cast<uint64_t>(position));
  return feeder_->run();
}

}  // namespace Halvern
