// Sharing one byte budget between the images of an output by rate-distortion
// slope.
//
// Every image of a tiled output has its own rate controller and its own share
// of the target. Shared by area, a share ignores what the bytes buy: an image
// whose blocks are weighed up (a region of interest) gets no more than an
// image beside it. Shared by slope, every image keeps the passes steeper than
// one threshold over all images: the threshold at which the bytes of all
// images together fill the budget.
//
// HVSlopeMeasureController walks one image's blocks once and writes nothing:
// it bins every truncation candidate of every record by its slope key, with
// the bytes a controller counts for it (the candidate's bytes, and for a
// record's first candidate the run code of the empty slots before it when
// every pass is kept). HVSlopeShare keeps the sum over all images by key, and
// per image only its bytes by group of 16 neighbouring keys (a slope range of
// 9 per cent), for the groups that hold bytes: a few hundred bytes an image.
// It finds the threshold key for a budget and answers each image's bytes at
// it, the threshold's group in the proportion all images keep of it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "optimizer/rate_controller.h"
#include "support/status.h"

namespace Halvern {

class HVCodeBlockFeeder;
class HVCodeBlockRecord;
class HVOX3PacketSource;
class HVProgressStepper;

// Bytes by slope key (65,536 entries), filled by HVSlopeMeasureController.
using HVSlopeBins = std::vector<int64_t>;

class HVSlopeMeasureController final : public HVRateController {
 public:
  // Descriptions as for every controller; `bins` (borrowed) must hold 65,536
  // entries, which the walk adds to. The sink is never written.
  HVSlopeMeasureController(const HVOX3ImageDesc* inputDesc, const HVOX3ImageDesc* outputDesc,
                           HVOX3PacketSink* sink, HVSlopeBins* bins);
  ~HVSlopeMeasureController() override;

  std::unique_ptr<HVCodeBlockFeeder> createFeeder(uint32_t packetOrder, uint32_t packetLayout,
                                                  HVOX3PacketSource* source,
                                                  HVProgressStepper* stepper) override;
  // Bins the record's candidates. More records than the image has, or bins
  // of the wrong size: HV_STATUS_OX3_BAD_ARGUMENT.
  HV_MUST_USE HVStatus addBlock(std::unique_ptr<HVCodeBlockRecord> record) override;
  // HV_STATUS_OX3_BAD_ARGUMENT when the walk did not bring every record.
  HV_MUST_USE HVStatus finishWalk() override;

 private:
  HVSlopeBins* bins_;  // borrowed
  // The slot of the last pass binned so far; -1 before the first.
  int64_t lastEnd_ = -1;
};

class HVSlopeShare {
 public:
  HVSlopeShare();
  ~HVSlopeShare();

  // Bins for the next image's measure (65,536 zeros). OUT_OF_MEMORY.
  HV_MUST_USE HVStatus beginImage(HVSlopeBins*& bins);
  // Takes the bins of the image measured last (they are cleared) and answers
  // its number, from 0 up. OUT_OF_MEMORY.
  HV_MUST_USE HVStatus endImage(uint32_t& image);

  // Finds the threshold at which the bytes of all images fill `budget`: the
  // keys steeper than it fit whole, the threshold key by the part that fits.
  void findThreshold(int64_t budget);
  // The bytes image `image` keeps at the threshold (the part of its
  // threshold key in proportion); 0 for an unknown image.
  double bytesAtThreshold(uint32_t image) const;

 private:
  struct Entry {
    uint16_t group = 0;  // the keys' places in slope order (steepest first) / 16
    int64_t bytes = 0;
  };
  HVSlopeBins work_;
  std::vector<int64_t> total_;  // by place in slope order
  std::vector<Entry> entries_;  // every image's groups, image after image
  std::vector<size_t> starts_;  // where each image's entries begin
  // The threshold's group, and the part of that group's bytes kept.
  uint32_t thresholdGroup_ = 0;
  double thresholdPart_ = 0.0;
};

}  // namespace Halvern
