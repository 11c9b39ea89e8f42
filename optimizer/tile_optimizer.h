// The per-image optimizer: rewrites one native OX3 image of an input
// container into an output stream.
//
// The image is written as an item tree of its own: a new image-info item
// with the output description, the image's type-2 items taken over through a
// change set (copied, rewritten, removed or replaced), and a new packet-stream
// item whose payload the rate control produces while the tree is written.
// Only the first image's tree carries the file header, so that the trees of
// all images follow each other in one OX3 file.
//
// HVOX3TileOptimizerBase holds the rate-engine parameters of the image (the
// main engine, and the ROI engine once a region of interest is set) and the
// setters that check and apply the user's settings to them; a setter answers
// false when it refuses a value. The ROI engine starts with the main engine's
// settings (block size, weights, frequency balance, sharpness, two-pass,
// optimizable), so that both engines code and weigh the same block grid.
#pragma once

#include <cstdint>
#include <memory>

#include "optimizer/rate_engine.h"
#include "optimizer/slope_share.h"
#include "ox3/aux_record.h"
#include "ox3/container_editor.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/image_info.h"
#include "ox3/item_key.h"
#include "ox3/packet_source.h"
#include "support/delegates.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVOX3FileContainer;

// The smallest code-block size the optimizer re-blocks to.
constexpr uint16_t HV_OPTIMIZER_MIN_BLOCK_SIZE = 5;
// The optimizer types.
constexpr int32_t HV_OPTIMIZER_SINGLE_PASS = 1;
constexpr int32_t HV_OPTIMIZER_TWO_PASS = 2;

class HVOX3TileOptimizerBase {
 public:
  // Both delegates are borrowed and may be null.
  HVOX3TileOptimizerBase(HVProgressDelegate* progress, HVInterruptDelegate* interrupt);
  virtual ~HVOX3TileOptimizerBase();
  HVOX3TileOptimizerBase(const HVOX3TileOptimizerBase&) = delete;
  HVOX3TileOptimizerBase& operator=(const HVOX3TileOptimizerBase&) = delete;

  // The code-block size of the image as stored.
  virtual uint16_t inputBlockSize() const = 0;

  // Stores the description (borrowed; it must outlive the optimizer) and
  // makes the main engine, whose output has packet order 1 and layout 2.
  // HV_STATUS_OX3_BAD_ARGUMENT for a null description.
  HV_MUST_USE HVStatus createEngine(const HVOX3ImageDesc* inputDesc);

  // Each setter reaches the main engine and, once it exists, the ROI engine.
  // Refused: an optimizable output of an input that is not optimizable.
  bool setOptimizable(bool optimizable);
  // Refused unless 1 (single pass) or 2 (two pass).
  bool setOptimizerType(int32_t type);
  // Refused when not finite.
  bool setWeight(float weight);
  bool setKWeight(float kWeight);
  bool setSharpness(float sharpness);
  // Refused when not finite or not above 0.
  bool setFrequencyBalance(float balance);
  // Refused for a target (not 0) on an input that is not optimizable. The
  // target is an end position in the output stream; 0 means none.
  bool setTargetSize(int64_t target);
  // Refused without an ROI engine, and as setTargetSize.
  bool setROITargetSize(int64_t target);
  // The end position that the image as a whole keeps when a region of
  // interest has a target of its own (the main and ROI targets then share
  // it); 0 none. Refused as setTargetSize.
  bool setTotalTargetSize(int64_t target);
  // Refused below 5, above the input's block size, or for a size whose block
  // grid the description cannot hold.
  bool setBlockSize(uint16_t size);
  // The main engine's output block size (0 before createEngine).
  uint16_t getBlockSize() const;

  // Sets the region of interest: makes the ROI engine on the first call,
  // then its weight and its region (flag 1). The first failure is returned:
  // HV_STATUS_OX3_BAD_CONTEXT before createEngine, the engine's statuses.
  HV_MUST_USE HVStatus setROIRegion(const HVRect& rectangle, uint8_t level, float weight);

  int32_t optimizerType() const { return optimizerType_; }
  HVRateEngineParams* mainEngine() const { return main_.get(); }
  HVRateEngineParams* roiEngine() const { return roi_.get(); }
  const HVOX3ImageDesc* inputDesc() const { return inputDesc_; }

 protected:
  HVProgressDelegate* progress_;    // borrowed, may be null
  HVInterruptDelegate* interrupt_;  // borrowed, may be null
  std::unique_ptr<HVRateEngineParams> main_;
  std::unique_ptr<HVRateEngineParams> roi_;
  int32_t optimizerType_ = HV_OPTIMIZER_SINGLE_PASS;
  int64_t totalTarget_ = 0;
  const HVOX3ImageDesc* inputDesc_ = nullptr;  // borrowed
};

// Produces the payload of a new auxiliary record.
class HVOX3AuxRecordProducer final : public HVOX3PayloadProducer {
 public:
  explicit HVOX3AuxRecordProducer(const HVOX3AuxRecord& record) : record_(record) {}
  HV_MUST_USE HVStatus write(const HVOX3ItemId& id, HVStream& output) override;

 private:
  HVOX3AuxRecord record_;
};

// The corners and resolutions of a world transform for an output region
// `rect` (relative to the input's valid region) `level` levels below the
// input's first level, moved by (dx, dy). validWidth x validHeight is the
// size of the input's valid region. HV_STATUS_OX3_INTEGER_OVERFLOW when the
// level arithmetic fails.
HV_MUST_USE HVStatus adjustWorldTransform(HVOX3AuxRecord& record, const HVRect& rect, uint32_t level,
                              uint32_t validWidth, uint32_t validHeight, double dx, double dy);

class HVOX3TileOptimizer final : public HVOX3TileOptimizerBase {
 public:
  // The container is borrowed and must outlive the optimizer; the delegates
  // are borrowed. Nothing else is made.
  HVOX3TileOptimizer(HVOX3FileContainer* container, uint32_t imageId,
                     HVProgressDelegate* progress, HVInterruptDelegate* interrupt);
  ~HVOX3TileOptimizer() override;

  // Reads the image (image info, decoder state with the default memory
  // model, its packet source), queues copies of its type-2 items and makes
  // the main engine. HV_STATUS_OX3_BAD_ARGUMENT for an image that is not a
  // native OX3 image (or not in the container); HV_STATUS_OX3_BAD_CONTEXT
  // for a second call; the statuses of the parts.
  HV_MUST_USE HVStatus init();

  uint16_t inputBlockSize() const override;

  // Where layout 2 gathers its header codes (borrowed); false for null.
  bool setTempStream(HVStream* stream);
  // The output region: `rectangle` relative to the valid region, `level`
  // levels below the first level. Also marks the auxiliary record for
  // rewriting.
  HV_MUST_USE HVStatus setCropRegion(const HVRect& rectangle, uint8_t level);
  void setWorldOffset(double x, double y);
  // The image is one of several placed side by side: without a transform
  // of its own the readers place it at its implicit georeferencing (x 0,
  // top row at its height less one, one unit a pixel), which a crop or a
  // level change would move. The output then gets that placement, moved to
  // its region, as its record's transform.
  void setKeepImplicitPlacement() { keepImplicitPlacement_ = true; }

  // The change set's view of the output's type-2 items.
  bool hasItem(const HVOX3ItemId& id) const;
  // Whether the input holds the type-2 item, and a copy of one that is not
  // the image's own (the container's metadata item) into the output.
  bool hasInputItem(const HVOX3ItemId& id) const;
  HV_MUST_USE HVStatus copyItem(const HVOX3ItemId& id);
  // The transform is borrowed until write has run.
  HV_MUST_USE HVStatus modifyItem(const HVOX3ItemId& id, HVOX3PayloadTransform* transform);
  HV_MUST_USE HVStatus deleteItem(const HVOX3ItemId& id);

  // Writes the image's items at the output's position; with `first` the file
  // header before them. HV_STATUS_OX3_BAD_CONTEXT before init; the statuses
  // of the tree, the change set, the packet writer and source and the rate
  // control (the interrupt delegate's answer among them).
  HV_MUST_USE HVStatus write(HVStream& output, bool first);
  // Writes the image as write does, but with every packet slot empty: the
  // smallest output this image can have under its settings, which no byte
  // target can make smaller. Either this or write, once.
  HV_MUST_USE HVStatus writeSmallest(HVStream& output, bool first);
  // Whether write copies the packet bodies as one range (a rewrite that keeps
  // every packet of an unreshaped image in a stream of the input's form);
  // allowPlainCopy(false) makes it walk the packets instead (test support).
  bool plainRewrite() const;
  void allowPlainCopy(bool allow) { plainCopy_ = allow; }
  // Walks the image's blocks once as write would hand them to its rate
  // control, weighed the same way, and adds the bytes of every truncation
  // candidate to `bins` by slope key (HVSlopeMeasureController); nothing is
  // written. Before write or writeSmallest.
  HV_MUST_USE HVStatus measureSlopes(HVSlopeBins& bins);

  HVOX3FileImageInfo* imageInfo() const { return info_.get(); }
  HVOX3DecoderState* decoderState() const { return state_.get(); }
  // The auxiliary record written by the last write (null when unchanged).
  const HVOX3AuxRecord* auxRecord() const { return auxRecord_.get(); }
  bool auxRewrite() const { return auxRewrite_ != 0; }

 private:
  // The auxiliary record moved to the output region and world offset.
  HV_MUST_USE HVStatus adjustGeoRecord(HVOX3AuxRecord& record) const;
  // write (smallest false) and writeSmallest.
  HV_MUST_USE HVStatus writeImage(HVStream& output, bool first, bool smallest);

  HVOX3FileContainer* container_;  // borrowed
  uint32_t imageId_;
  std::unique_ptr<HVOX3FileImageInfo> info_;
  std::unique_ptr<HVOX3DecoderState> state_;
  std::unique_ptr<HVOX3ReaderPacketSource> source_;
  uint8_t auxRewrite_ = 0;
  HVStream* tempStream_ = nullptr;  // borrowed, may be null
  bool plainCopy_ = true;
  std::unique_ptr<HVOX3ContainerEditor> editor_;
  std::unique_ptr<HVOX3AuxRecord> auxRecord_;
  double worldOffsetX_ = 0.0;
  double worldOffsetY_ = 0.0;
  bool keepImplicitPlacement_ = false;
  bool initialized_ = false;
};

}  // namespace Halvern
