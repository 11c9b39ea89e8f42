// Rate-engine parameters: modes, regions and the output description they
// give, the controllers made from them, and the write task.
#include "optimizer/rate_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "optimizer/combined_controller.h"
#include "optimizer/rate_controllers.h"
#include "optimizer/subband_weights.h"
#include "ox3/image_desc.h"
#include "support/mem_stream.h"

namespace Halvern {
namespace {

// A 200 x 120 image with 3 levels and blocks of 32. Region corners are inclusive, so the whole
// image is (0, 0) to (199, 119), and one level down (0, 0) to (99, 59).
HVOX3ImageDesc testDesc() {
  return HVOX3ImageDesc(1, 200, 120, 3, 1, 32, 64, HV_OX3_DATATYPE_UINT8, 0, 255,
                        HV_OX3_COLOURSPACE_GREYSCALE, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0,
                        true, 1, 2);
}

// A sink that takes everything.
class NullSink final : public HVOX3PacketSink {
 public:
  HV_MUST_USE HVStatus start() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus writePacket(const HVOX3PacketSlot*, const HVOX3Packet&) override {
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus addEmptyPacket() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus addEmptyPackets(uint64_t) override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus finish() override { return HV_STATUS_SUCCESS; }
};

TEST(RateEngine, ModeFollowsTheTarget) {
  const HVOX3ImageDesc desc = testDesc();
  struct Case {
    int64_t target;
    bool twoPass;
    int32_t mode;
  };
  // A target of 0 gives mode 3 whatever the two-pass flag says; with any other target the flag
  // chooses between 1 and 2. A negative target counts as a target, so it must not fall into mode
  // 3.
  const Case cases[] = {{0, false, 3}, {0, true, 3}, {1000, false, 1}, {1000, true, 2},
                        {-5, false, 1}};
  for (const Case& c : cases) {
    HVRateEngineParams e(nullptr, nullptr, &desc);
    e.setTargetSize(c.target);
    e.setTwoPass(c.twoPass);
    EXPECT_EQ(e.mode(), c.mode) << c.target << " " << c.twoPass;
  }
  // A fresh engine: minus infinity as ratio means selection is not stopped early, and without a
  // custom table the pointer is null.
  HVRateEngineParams e(nullptr, nullptr, &desc);
  EXPECT_EQ(e.distortionRatio(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(e.slopeFloor(), -1.0f);
  EXPECT_EQ(e.kWeight(), -1.0f);
  EXPECT_EQ(e.weight(), 2.0f);
  EXPECT_EQ(e.frequencyBalance(), 2.0f);
  EXPECT_EQ(e.customTable(), nullptr);
}

TEST(RateEngine, RoiWeightMustBeAtLeastZero) {
  const HVOX3ImageDesc desc = testDesc();
  HVRateEngineParams e(nullptr, nullptr, &desc);
  EXPECT_EQ(e.setROIWeight(-0.5f), HV_STATUS_OX3_BAD_ARGUMENT);
  // NaN compares false with everything, so a check written as "less than zero" would let it
  // through. Both refused calls must leave the weight at 1, while 0 itself is allowed.
  EXPECT_EQ(e.setROIWeight(std::numeric_limits<float>::quiet_NaN()), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(e.roiWeight(), 1.0f);
  EXPECT_EQ(e.setROIWeight(0.0f), HV_STATUS_SUCCESS);
  EXPECT_EQ(e.roiWeight(), 0.0f);
}

TEST(RateEngine, RegionsAndTheOutputDescription) {
  const HVOX3ImageDesc desc = testDesc();
  struct Case {
    HVRect rect;
    uint8_t level;
    bool weighting;
    uint8_t firstLevel;
    HVRect valid;
    bool adjusted;
  };
  // Rectangles are in the coordinates of the given level: at level 2 the image is 50 x 30, so (3,
  // 4) to (20, 25) lies inside it. The level becomes firstLevel of the output, and the rectangle
  // its valid region.
  const Case cases[] = {
      // The whole image at the input's level: nothing changes.
      {HVRect(0, 0, 199, 119), 0, false, 0, HVRect(0, 0, 199, 119), false},
      // The whole image one level down still removes a level.
      {HVRect(0, 0, 99, 59), 1, true, 1, HVRect(0, 0, 99, 59), true},
      {HVRect(10, 20, 59, 99), 0, true, 0, HVRect(10, 20, 59, 99), true},
      {HVRect(3, 4, 20, 25), 2, true, 2, HVRect(3, 4, 20, 25), true},
  };
  NullSink sink;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.x0 << "," << c.rect.y0 << " level "
                                    << int{c.level});
    HVRateEngineParams e(nullptr, nullptr, &desc);
    ASSERT_EQ(e.setRegion(c.rect, c.level, 1), HV_STATUS_SUCCESS);
    EXPECT_EQ(e.regionWeighting() != nullptr, c.weighting);
    EXPECT_EQ(e.regionFlag(), 1);
    std::unique_ptr<HVRateController> controller;
    // No target is set, so mode() is 3 and a keep-all controller is made. The output description
    // is read after this call, and it has to pass its own validation in every case.
    ASSERT_EQ(e.createController(e.mode(), &sink, nullptr, controller), HV_STATUS_SUCCESS);
    EXPECT_EQ(e.outputDesc().firstLevel, c.firstLevel);
    EXPECT_EQ(e.outputDesc().validRegion, c.valid);
    EXPECT_EQ(e.outputDesc().adjusted, c.adjusted);
    EXPECT_EQ(e.outputDesc().validate(), HV_STATUS_SUCCESS);
  }

  // A refused region leaves the engine as it was.
  HVRateEngineParams e(nullptr, nullptr, &desc);
  ASSERT_EQ(e.setRegion(HVRect(10, 20, 59, 99), 0, 1), HV_STATUS_SUCCESS);
  // The right edge 259 lies beyond 199, and level 9 below is more than the image has. Both must be
  // refused before anything is stored, so that the first region and its weighting survive.
  EXPECT_EQ(e.setRegion(HVRect(10, 20, 259, 99), 0, 1), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(e.setRegion(HVRect(0, 0, 1, 1), 9, 1), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(e.regionRect(), HVRect(10, 20, 59, 99));
  EXPECT_NE(e.regionWeighting(), nullptr);
}

TEST(RateEngine, ControllersByMode) {
  const HVOX3ImageDesc desc = testDesc();
  NullSink sink;
  HVRateEngineParams e(nullptr, nullptr, &desc);
  e.setTargetSize(5000);
  std::unique_ptr<HVRateController> c;
  // The mode argument decides, not the engine's own settings: with this target mode() would give
  // 1, yet 2 and 3 are honoured below.
  ASSERT_EQ(e.createController(1, &sink, nullptr, c), HV_STATUS_SUCCESS);
  EXPECT_NE(dynamic_cast<HVSinglePassRateController*>(c.get()), nullptr);
  ASSERT_NE(c->weighting(), nullptr);
  EXPECT_EQ(c->byteTarget(), 5000);
  ASSERT_EQ(e.createController(2, &sink, nullptr, c), HV_STATUS_SUCCESS);
  EXPECT_NE(dynamic_cast<HVTwoPassRateController*>(c.get()), nullptr);
  ASSERT_EQ(e.createController(3, &sink, nullptr, c), HV_STATUS_SUCCESS);
  EXPECT_NE(dynamic_cast<HVKeepAllRateController*>(c.get()), nullptr);
  EXPECT_EQ(e.createController(4, &sink, nullptr, c), HV_STATUS_OX3_BAD_ARGUMENT);
  // A refused call also clears the output pointer. The keep-all controller from the call before is
  // gone, so a caller that ignores the status cannot go on with an old controller.
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(e.createController(1, nullptr, nullptr, c), HV_STATUS_OX3_BAD_ARGUMENT);

  // A negative target is the smallest budget, not "no limit".
  e.setTargetSize(-7);
  ASSERT_EQ(e.createController(1, &sink, nullptr, c), HV_STATUS_SUCCESS);
  EXPECT_EQ(c->byteTarget(), 1);
}

TEST(RateEngine, RegionOfInterestMakesACombinedController) {
  const HVOX3ImageDesc desc = testDesc();
  NullSink sink;
  struct Case {
    int64_t mainTarget, roiTarget;
    bool twoPass;
    bool mainTwoPass, roiTwoPass;
    uint8_t passes;
  };
  // A region with its own target gives two controllers under a combined one. The region's side is
  // two-pass in each case, so passCount is 2 even where the main side keeps everything and would
  // need a single walk.
  const Case cases[] = {
      {5000, 2000, false, true, true, 2},  // single pass becomes two-pass on both sides
      {5000, 2000, true, true, true, 2},
      {0, 2000, false, false, true, 2},    // no main target: keep-all main
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mainTarget << " " << c.roiTarget);
    HVRateEngineParams main(nullptr, nullptr, &desc);
    HVRateEngineParams roi(nullptr, nullptr, &desc);
    main.setTargetSize(c.mainTarget);
    main.setTwoPass(c.twoPass);
    roi.setTargetSize(c.roiTarget);
    ASSERT_EQ(roi.setRegion(HVRect(20, 20, 80, 80), 0, 1), HV_STATUS_SUCCESS);
    std::unique_ptr<HVRateController> controller;
    ASSERT_EQ(createRateController(main, &roi, &sink, nullptr, controller), HV_STATUS_SUCCESS);
    auto* combined = dynamic_cast<HVCombinedRateController*>(controller.get());
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->passCount(), c.passes);
    EXPECT_EQ(dynamic_cast<HVTwoPassRateController*>(combined->mainController()) != nullptr,
              c.mainTwoPass);
    EXPECT_EQ(dynamic_cast<HVTwoPassRateController*>(combined->roiController()) != nullptr,
              c.roiTwoPass);
    // The combined controller has no weighting of its own; it hands out the very object of the
    // main side.
    EXPECT_EQ(combined->weighting(), combined->mainController()->weighting());
  }
  HVRateEngineParams main(nullptr, nullptr, &desc);
  std::unique_ptr<HVRateController> alone;
  // Without a region engine the main engine's controller comes back unwrapped, here keep-all
  // because no target was set.
  ASSERT_EQ(createRateController(main, nullptr, &sink, nullptr, alone), HV_STATUS_SUCCESS);
  EXPECT_NE(dynamic_cast<HVKeepAllRateController*>(alone.get()), nullptr);

  // A region without a target of its own is weighed inside the main
  // engine's controller, which keeps the main mode.
  struct Alone {
    int64_t mainTarget;
    bool twoPass;
    int32_t kind;  // 1 single pass, 2 two-pass, 3 keep-all
  };
  // The region engine's target stays at its default in these cases, so the kind follows the main
  // engine's mode: a target of 5000 gives 1 or 2 depending on the flag, and 0 gives 3.
  const Alone single[] = {{5000, false, 1}, {5000, true, 2}, {0, false, 3}, {0, true, 3}};
  for (const Alone& c : single) {
    SCOPED_TRACE(testing::Message() << c.mainTarget << " " << c.twoPass);
    HVRateEngineParams m(nullptr, nullptr, &desc);
    HVRateEngineParams roi(nullptr, nullptr, &desc);
    m.setTargetSize(c.mainTarget);
    m.setTwoPass(c.twoPass);
    ASSERT_EQ(roi.setROIWeight(4.0f), HV_STATUS_SUCCESS);
    ASSERT_EQ(roi.setRegion(HVRect(20, 20, 80, 80), 0, 1), HV_STATUS_SUCCESS);
    std::unique_ptr<HVRateController> controller;
    ASSERT_EQ(createRateController(m, &roi, &sink, nullptr, controller), HV_STATUS_SUCCESS);
    // Exactly one of the casts below succeeds for each kind, and none may find a combined
    // controller. The region must then show up as a boost in the one weighting that is left.
    EXPECT_EQ(dynamic_cast<HVCombinedRateController*>(controller.get()), nullptr);
    EXPECT_EQ(dynamic_cast<HVSinglePassRateController*>(controller.get()) != nullptr, c.kind == 1);
    EXPECT_EQ(dynamic_cast<HVTwoPassRateController*>(controller.get()) != nullptr, c.kind == 2);
    EXPECT_EQ(dynamic_cast<HVKeepAllRateController*>(controller.get()) != nullptr, c.kind == 3);
    ASSERT_NE(controller->weighting(), nullptr);
    EXPECT_TRUE(controller->weighting()->hasROIBoost());
  }
}

TEST(RateEngine, WeightingsMeasureTheOutputBlockGrid) {
  const HVOX3ImageDesc desc = testDesc();
  NullSink sink;
  HVRateEngineParams e(nullptr, nullptr, &desc);
  ASSERT_EQ(e.setRegion(HVRect(10, 20, 59, 99), 0, 1), HV_STATUS_SUCCESS);
  // Set after the region on purpose of order: the region's weighting has to follow the new block
  // size too, as the last checks show. The refused 0 leaves 16 in place.
  ASSERT_EQ(e.setBlockSize(16), HV_STATUS_SUCCESS);
  EXPECT_EQ(e.setBlockSize(0), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(e.blockSize(), 16u);
  const HVOX3ImageDesc* grid = nullptr;
  ASSERT_EQ(e.blockGridDesc(grid), HV_STATUS_SUCCESS);
  ASSERT_NE(grid, nullptr);
  // The grid differs from the input description in its block size, 16 instead of 32, while its
  // valid region stays that of the input and is not cut to the chosen region.
  EXPECT_EQ(grid->codeBlockSize, 16u);
  EXPECT_EQ(grid->validRegion, desc.validRegion);
  std::unique_ptr<HVRateController> c;
  ASSERT_EQ(e.createController(1, &sink, nullptr, c), HV_STATUS_SUCCESS);
  ASSERT_NE(c->weighting(), nullptr);
  EXPECT_EQ(c->weighting()->description().codeBlockSize, 16u);
  ASSERT_NE(c->weighting()->regionWeighting(), nullptr);
  // The controller's weighting and the region weighting inside it must measure the same grid,
  // otherwise their block positions would not refer to the same blocks.
  EXPECT_EQ(c->weighting()->regionWeighting()->description().codeBlockSize, 16u);
  EXPECT_EQ(c->weighting()->regionWeighting()->regionRect(), HVRect(10, 20, 59, 99));
}

TEST(RateEngine, WriteTaskNeedsTheOutputPosition) {
  const HVOX3ImageDesc desc = testDesc();
  NullSink sink;
  HVRateEngineParams e(nullptr, nullptr, &desc);
  std::unique_ptr<HVRateController> c;
  ASSERT_EQ(e.createController(3, &sink, nullptr, c), HV_STATUS_SUCCESS);
  HVRateControlWriteTask task(&sink, c->createFeeder(1, 2, nullptr, nullptr));
  HVDynamicMemStream closed;
  ASSERT_EQ(closed.initialize(16, 1.6f), HV_STATUS_SUCCESS);
  // The stream has been initialized and nothing more, so it cannot give the position that write()
  // needs, and the task reports an I/O error before any packet is written.
  EXPECT_EQ(task.write(closed), HV_STATUS_OX3_IO_ERROR);
  HVRateControlWriteTask empty(&sink, nullptr);
  // A task without a feeder has nothing to step. It gets the same stream as above but answers with
  // a bad argument, so the missing feeder is reported and not the stream.
  EXPECT_EQ(empty.step(closed), HV_STATUS_OX3_BAD_ARGUMENT);
}

}  // namespace
}  // namespace Halvern
