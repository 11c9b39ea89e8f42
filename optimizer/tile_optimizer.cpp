/*
 * Rewrites one image of a container with new rate, region, block-size or metadata settings. The
 * setters pass their values to a main engine and, once a region of interest is set, to a second
 * one; they depend on init having built the decoder state and the engine. Writing builds a packet
 * writer, a rate controller and an item tree, then fills the packet stream by one of three tasks:
 * empty slots, a straight copy of the bodies, or a feeder driven by the controller. measureSlopes
 * runs the same source and weighting into slope bins without writing packets.
 */
#include "optimizer/tile_optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "optimizer/block_feeder.h"
#include "optimizer/progress_stepper.h"
#include "optimizer/rate_controller.h"
#include "ox3/container.h"
#include "ox3/item.h"
#include "ox3/item_tree.h"
#include "ox3/packet_cursor.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_writer.h"
#include "support/byte_io.h"
#include "support/stream.h"

namespace Halvern {

namespace {

// A plain rewrite: the output stream lists the input's packets slot for slot
// with their bodies unchanged, so the bodies are copied as one range (in the
// kernel where the streams allow) and only the header codes are written
// again, from the input's header block, as the packet walk would write them.
class HVPlainRewriteTask final : public HVOX3PacketWriteTask {
 public:
  // All borrowed; the stepper may be null.
  HVPlainRewriteTask(HVOX3StreamPacketWriter* writer, HVOX3ReaderPacketSource* source,
                     const HVOX3ImageDesc* desc, HVProgressStepper* stepper)
      : HVOX3PacketWriteTask(writer), writer_(writer), source_(source), desc_(desc),
        stepper_(stepper) {}

  HV_MUST_USE HVStatus step(HVStream& output) override;

 private:
  HVOX3StreamPacketWriter* writer_;  // borrowed
  HVOX3ReaderPacketSource* source_;  // borrowed
  const HVOX3ImageDesc* desc_;       // borrowed
  HVProgressStepper* stepper_;       // borrowed, may be null
};

// Reads the input's header codes in chunks, passes each to the writer while adding up the body
// bytes, and copies the bodies in one go at the end. The output parameter is unused because the
// writer was given its stream when it was created.
HVStatus HVPlainRewriteTask::step(HVStream& /*output*/) {
  HVOX3PacketReader* reader = source_->reader();
  if (reader == nullptr || reader->stream() == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  HVStream& in = *reader->stream();
  const HVOX3PacketStreamInfo& info = reader->info();
  // The end of the readable data is the stream size or dataEnd, whichever is smaller. A negative
  // size gives way to a positive dataEnd; if neither is usable, the check against bodyStart fails.
  int64_t limit = streamSize(&in);
  if (info.dataEnd > 0 && (limit < 0 || info.dataEnd < limit)) limit = info.dataEnd;
  // Order, layout and count before dataPosition; L, then the bodies behind it.
  const int64_t payloadStart = info.dataPosition - 10;
  // With dataPosition 110 the payload starts at 100 and the bodies at 118. An L of 1018 is counted
  // from the payload start, so the header codes begin at 1118 and 1000 bytes remain for bodies.
  const int64_t bodyStart = info.dataPosition + 8;
  if (payloadStart < 0 || limit < bodyStart) return HV_STATUS_OX3_READ_ERROR;
  if (in.seek(info.dataPosition, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX3_READ_ERROR;
  }
  uint8_t field[8];
  HV_RETURN_IF_ERROR(readExact(in, field, 8, HV_STATUS_OX3_READ_ERROR));
  const uint64_t offset = loadBE(field, 8);
  // Compared as unsigned before the cast below, so a huge offset can neither turn negative nor
  // overflow the addition.
  if (offset > static_cast<uint64_t>(limit - payloadStart)) return HV_STATUS_OX3_READ_ERROR;
  const int64_t headerStart = payloadStart + static_cast<int64_t>(offset);
  if (headerStart < bodyStart) return HV_STATUS_OX3_READ_ERROR;
  const uint64_t bodySpace = static_cast<uint64_t>(headerStart - bodyStart);

  const uint64_t perBlock = uint64_t{desc_->bandCount} * desc_->packetsPerBlockBand;
  const uint64_t totalSlots = uint64_t{desc_->totalBlocks} * perBlock;
  // An optimizable stream stores a 2-byte key with each packet. The header code's value leaves it
  // out, so it is added when counting body bytes.
  const uint64_t keyBytes = reader->optimizable() ? 2 : 0;
  if (stepper_ != nullptr) {
    stepper_->setStep(desc_->totalBlocks == 0 ? 0.0 : 1.0 / desc_->totalBlocks);
    // The interval grows with the image: 65536 blocks give 4, and fewer than 16384 give 0.
    stepper_->setInterval(desc_->totalBlocks >> 14);
  }
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> bytes(kChunk);
  size_t have = 0;
  size_t at = 0;
  int64_t next = headerStart;
  uint64_t slots = 0;
  uint64_t bodies = 0;
  uint64_t blocks = 0;
  while (slots < totalSlots) {
    // Refills while less than one longest code is left. The unread tail moves to the front first,
    // so a code that straddles two chunks is decoded whole.
    if (have - at < HV_OX3_MAX_CODE_BYTES && next < limit) {
      std::memmove(bytes.data(), bytes.data() + at, have - at);
      have -= at;
      at = 0;
      const uint32_t want = static_cast<uint32_t>(
          std::min<int64_t>(static_cast<int64_t>(kChunk - have), limit - next));
      // Seeks before every read, so the loop does not depend on where the stream was left in
      // between.
      if (in.seek(next, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX3_READ_ERROR;
      HV_RETURN_IF_ERROR(readExact(in, bytes.data() + have, want, HV_STATUS_OX3_READ_ERROR));
      have += want;
      next += want;
    }
    HVOX3HeaderCode code;
    HV_RETURN_IF_ERROR(decodeLongHeaderCode(bytes.data() + at, have - at, code));
    at += code.bytes;
    if (code.packet) {
      // The 32-bit limit is tested first so that adding the key bytes cannot wrap. Since bodies
      // never exceeds bodySpace, the subtraction cannot wrap either, and the final copy stays in
      // front of the header block.
      if (code.value > 0xFFFFFFFFu || code.value + keyBytes > bodySpace - bodies) {
        return HV_STATUS_OX3_READ_ERROR;
      }
      bodies += code.value + keyBytes;
      HV_RETURN_IF_ERROR(writer_->writePacketCode(code.value, code.raw));
      ++slots;
    } else {
      // An empty run must cover at least one slot and may not pass the end of the image. This lets
      // the loop finish with exactly totalSlots slots.
      if (code.value == 0 || code.value > totalSlots - slots) return HV_STATUS_OX3_READ_ERROR;
      HV_RETURN_IF_ERROR(writer_->addEmptyPackets(code.value));
      slots += code.value;
    }
    // One step per block, as the walk takes them.
    for (; stepper_ != nullptr && (blocks + 1) * perBlock <= slots; ++blocks) {
      HV_RETURN_IF_ERROR(stepper_->advance());
    }
  }
  // The copy comes last because the number of body bytes is known only after every header code has
  // been read and checked.
  return writer_->copyBodies(in, bodyStart, bodies);
}

// A packet source over `input` that cuts it into the engine's block grid,
// its levels built.
HV_MUST_USE HVStatus reblockingSource(HVRateEngineParams& engine, HVOX3PacketSource* input,
                          std::unique_ptr<HVOX3LevelPacketSource>& levelSource) {
  const HVOX3ImageDesc* grid = nullptr;
  HV_RETURN_IF_ERROR(engine.blockGridDesc(grid));
  levelSource.reset(new (std::nothrow) HVOX3LevelPacketSource(input, grid));
  if (!levelSource) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // The levels have to be built before a controller or feeder is given this source, so callers
  // replace their source pointer after this has succeeded.
  return levelSource->buildLevels();
}

}  // namespace

// ---- base ---------------------------------------------------------------------------

HVOX3TileOptimizerBase::HVOX3TileOptimizerBase(HVProgressDelegate* progress,
                                               HVInterruptDelegate* interrupt)
    : progress_(progress), interrupt_(interrupt) {}

HVOX3TileOptimizerBase::~HVOX3TileOptimizerBase() = default;

// Keeps the description as a borrowed pointer that the setters read later. The output starts out
// interleaved and buffered whatever the input uses, and plainRewrite compares against that.
HVStatus HVOX3TileOptimizerBase::createEngine(const HVOX3ImageDesc* inputDesc) {
  if (inputDesc == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  inputDesc_ = inputDesc;
  main_.reset(new (std::nothrow) HVRateEngineParams(progress_, interrupt_, inputDesc));
  if (!main_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  main_->outputDesc().packetOrder = HV_OX3_PACKET_ORDER_INTERLEAVED;
  main_->outputDesc().packetLayout = HV_OX3_PACKET_LAYOUT_BUFFERED;
  return HV_STATUS_SUCCESS;
}

bool HVOX3TileOptimizerBase::setOptimizable(bool optimizable) {
  if (!main_) return false;
  // Keys can be dropped from the output, but not switched on for an input that has none.
  if (optimizable && !inputDesc_->optimizable) return false;
  main_->outputDesc().optimizable = optimizable;
  if (roi_) roi_->outputDesc().optimizable = optimizable;
  return true;
}

// Unlike the setters around it, this one succeeds without an engine; it then changes just
// optimizerType_.
bool HVOX3TileOptimizerBase::setOptimizerType(int32_t type) {
  if (type != HV_OPTIMIZER_SINGLE_PASS && type != HV_OPTIMIZER_TWO_PASS) return false;
  optimizerType_ = type;
  const bool twoPass = type == HV_OPTIMIZER_TWO_PASS;
  if (main_) main_->setTwoPass(twoPass);
  if (roi_) roi_->setTwoPass(twoPass);
  return true;
}

// The value is checked before either engine is touched, so a refused weight leaves both with their
// former one. The k-weight, sharpness and balance setters follow the same pattern.
bool HVOX3TileOptimizerBase::setWeight(float weight) {
  if (!main_ || !std::isfinite(weight)) return false;
  main_->setWeight(weight);
  if (roi_) roi_->setWeight(weight);
  return true;
}

bool HVOX3TileOptimizerBase::setKWeight(float kWeight) {
  if (!main_ || !std::isfinite(kWeight)) return false;
  main_->setKWeight(kWeight);
  if (roi_) roi_->setKWeight(kWeight);
  return true;
}

bool HVOX3TileOptimizerBase::setSharpness(float sharpness) {
  if (!main_ || !std::isfinite(sharpness)) return false;
  main_->setSharpness(sharpness);
  if (roi_) roi_->setSharpness(sharpness);
  return true;
}

bool HVOX3TileOptimizerBase::setFrequencyBalance(float balance) {
  // The frequency factors are reciprocals of powers of the balance, so zero and negative values
  // are refused here besides infinities and NaN.
  if (!main_ || !std::isfinite(balance) || !(balance > 0.0f)) return false;
  main_->setFrequencyBalance(balance);
  if (roi_) roi_->setFrequencyBalance(balance);
  return true;
}

bool HVOX3TileOptimizerBase::setTargetSize(int64_t target) {
  if (!main_) return false;
  // A target of 0 is accepted for any input; any other value needs an input that carries keys. The
  // same rule holds for the total and the region target.
  if (target != 0 && !inputDesc_->optimizable) return false;
  main_->setTargetSize(target);
  return true;
}

bool HVOX3TileOptimizerBase::setTotalTargetSize(int64_t target) {
  if (!main_) return false;
  if (target != 0 && !inputDesc_->optimizable) return false;
  // The total belongs to neither engine: it is kept here and handed to createRateController for
  // each measure or write.
  totalTarget_ = target;
  return true;
}

bool HVOX3TileOptimizerBase::setROITargetSize(int64_t target) {
  // Needs the second engine, so setROIRegion has to be called first.
  if (!main_ || !roi_) return false;
  if (target != 0 && !inputDesc_->optimizable) return false;
  roi_->setTargetSize(target);
  return true;
}

bool HVOX3TileOptimizerBase::setBlockSize(uint16_t size) {
  // Blocks can be made smaller than the input's but not larger. Before the decoder state exists
  // inputBlockSize gives 0, and every size is refused.
  if (!main_ || size < HV_OPTIMIZER_MIN_BLOCK_SIZE || size > inputBlockSize()) return false;
  const uint16_t previous = main_->blockSize();
  if (main_->setBlockSize(size) != HV_STATUS_SUCCESS) return false;
  // Both engines must share one block grid. If the region engine refuses the size, the main one
  // goes back to its previous size.
  if (roi_ && roi_->setBlockSize(size) != HV_STATUS_SUCCESS) {
    (void)main_->setBlockSize(previous);
    return false;
  }
  return true;
}

uint16_t HVOX3TileOptimizerBase::getBlockSize() const { return main_ ? main_->blockSize() : 0; }

// The first call creates the region engine and later calls reuse it. Once it exists, the setters
// above address both engines and plainRewrite no longer applies.
HVStatus HVOX3TileOptimizerBase::setROIRegion(const HVRect& rectangle, uint8_t level,
                                              float weight) {
  if (!main_) return HV_STATUS_OX3_BAD_CONTEXT;
  if (!roi_) {
    auto roi = std::unique_ptr<HVRateEngineParams>(
        new (std::nothrow) HVRateEngineParams(progress_, interrupt_, inputDesc_));
    if (!roi) return HV_STATUS_OX3_OUT_OF_MEMORY;
    // The region engine measures and codes the same grid as the main one.
    HV_RETURN_IF_ERROR(roi->copySettingsFrom(*main_));
    // Stored after the settings were copied, so a failed copy leaves no half-configured engine
    // behind.
    roi_ = std::move(roi);
  }
  HV_RETURN_IF_ERROR(roi_->setROIWeight(weight));
  return roi_->setRegion(rectangle, level, 1);
}

// ---- auxiliary record ---------------------------------------------------------------

HVStatus HVOX3AuxRecordProducer::write(const HVOX3ItemId&, HVStream& output) {
  return record_.write(output);
}

// Moves both corners inwards by the pixels cut off at each side, measured at the reduced level.
// For a 1000 pixel wide image at level 1 with resolution 10, the width is 500 and a pixel spans
// 20. A rectangle from x 100 to 299 moves the left edge by 100 x 20 = 2000 and the right edge back
// by 200 x 20 = 4000.
HVStatus adjustWorldTransform(HVOX3AuxRecord& record, const HVRect& rect, uint32_t level,
                              uint32_t validWidth, uint32_t validHeight, double dx, double dy) {
  // Checked first because the level is cast to a signed integer below and used as an exponent.
  if (level > HV_OX3_MAX_LEVELS) return HV_STATUS_OX3_INTEGER_OVERFLOW;
  uint32_t wL = 0;
  uint32_t hL = 0;
  HV_RETURN_IF_ERROR(
      sizeAtLevel(validWidth, validHeight, static_cast<int32_t>(level), wL, hL));
  // Each level halves the image, so a pixel covers twice the distance: level 3 gives 8.
  const double s = std::ldexp(1.0, static_cast<int>(level));
  const double xr = record.xResolution * s;
  // Rows run southwards whatever sign the record stores, as the readers
  // have it: the new record holds the negative y resolution.
  const double yr = -std::fabs(record.yResolution) * s;
  // The rectangle's coordinates are relative to the valid region, whose upper left pixel lies at
  // the record's origin.
  const double upperLeftX = record.xOrigin + dx + rect.x0 * xr;
  const double upperLeftY = record.yOrigin + dy + rect.y0 * yr;
  const double lowerRightX =
      record.value3 + dx - (static_cast<double>(wL) - rect.x1 - 1) * xr;
  const double lowerRightY =
      record.value4 + dy - (static_cast<double>(hL) - rect.y1 - 1) * yr;
  record.setTransform(upperLeftX, upperLeftY, lowerRightX, lowerRightY, xr, yr);
  return HV_STATUS_SUCCESS;
}

// ---- per-image optimizer -----------------------------------------------------------

HVOX3TileOptimizer::HVOX3TileOptimizer(HVOX3FileContainer* container, uint32_t imageId,
                                       HVProgressDelegate* progress,
                                       HVInterruptDelegate* interrupt)
    : HVOX3TileOptimizerBase(progress, interrupt), container_(container), imageId_(imageId) {}

// Releases the members in dependency order. The decoder state was built on a pointer to info_, and
// the source was created by the state, so each user goes before what it uses.
HVOX3TileOptimizer::~HVOX3TileOptimizer() {
  editor_.reset();
  auxRecord_.reset();
  source_.reset();
  state_.reset();
  info_.reset();
}

uint16_t HVOX3TileOptimizer::inputBlockSize() const {
  return state_ && state_->desc() != nullptr ? state_->desc()->codeBlockSize : 0;
}

// Builds the chain from image information to decoder state to packet source, then the editor, and
// the engine last. Because the setters test for the engine, they keep refusing when an earlier
// step has failed.
HVStatus HVOX3TileOptimizer::init() {
  if (initialized_) return HV_STATUS_OX3_BAD_CONTEXT;
  // Set before the work starts, so a failed init cannot be repeated on the same object.
  initialized_ = true;
  if (container_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVOX3ImageEntry entry;
  HV_RETURN_IF_ERROR(container_->findImage(imageId_, entry));
  if (entry.kind != HV_OX3_IMAGE_NATIVE) return HV_STATUS_OX3_BAD_ARGUMENT;

  info_.reset(new (std::nothrow) HVOX3FileImageInfo(container_, imageId_));
  if (!info_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(info_->initialize());
  state_.reset(new (std::nothrow) HVOX3DecoderState(info_.get(), HV_OX3_PACKET_MEMORY_DEFAULT));
  if (!state_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(state_->initialize());
  HV_RETURN_IF_ERROR(state_->createBlockSource(source_));

  editor_.reset(new (std::nothrow) HVOX3ContainerEditor(container_));
  if (!editor_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // hasInputItem answers from the keys collected here.
  HV_RETURN_IF_ERROR(editor_->collectInputKeys());
  HV_RETURN_IF_ERROR(editor_->queueImageItems(imageId_, false));
  return createEngine(state_->desc());
}

bool HVOX3TileOptimizer::setTempStream(HVStream* stream) {
  // A null stream is refused and the one set before stays in use.
  if (stream == nullptr) return false;
  tempStream_ = stream;
  return true;
}

// Marks the world placement for rewriting after the engine has accepted the region, so a refused
// crop changes nothing about the record.
HVStatus HVOX3TileOptimizer::setCropRegion(const HVRect& rectangle, uint8_t level) {
  if (!main_) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(main_->setRegion(rectangle, level, 1));
  auxRewrite_ = 1;
  return HV_STATUS_SUCCESS;
}

// Even an offset of 0, 0 marks the record for rewriting.
void HVOX3TileOptimizer::setWorldOffset(double x, double y) {
  worldOffsetX_ = x;
  worldOffsetY_ = y;
  auxRewrite_ = 1;
}

// Answers from the output side of the editor, so it reflects deletions and additions, while
// hasInputItem looks at the input. Both are false until init has made the editor.
bool HVOX3TileOptimizer::hasItem(const HVOX3ItemId& id) const {
  return editor_ && editor_->hasOutputKey(id);
}

bool HVOX3TileOptimizer::hasInputItem(const HVOX3ItemId& id) const {
  return editor_ && editor_->hasInputKey(id);
}

HVStatus HVOX3TileOptimizer::copyItem(const HVOX3ItemId& id) {
  if (!editor_) return HV_STATUS_OX3_BAD_CONTEXT;
  return editor_->copyItem(id);
}

HVStatus HVOX3TileOptimizer::modifyItem(const HVOX3ItemId& id, HVOX3PayloadTransform* transform) {
  if (!editor_) return HV_STATUS_OX3_BAD_CONTEXT;
  return editor_->modifyItem(id, transform);
}

HVStatus HVOX3TileOptimizer::deleteItem(const HVOX3ItemId& id) {
  if (!editor_) return HV_STATUS_OX3_BAD_CONTEXT;
  return editor_->deleteItem(id);
}

HVStatus HVOX3TileOptimizer::adjustGeoRecord(HVOX3AuxRecord& record) const {
  const HVOX3ImageDesc& in = *inputDesc_;
  // The main engine's region is absolute at its absolute level; the corners
  // move by its place in the input's valid region.
  const uint32_t level = uint32_t{main_->regionLevel()} - in.firstLevel;
  HVRect valid;
  HV_RETURN_IF_ERROR(rectAtLevel(in.validRegion, static_cast<int32_t>(level), valid));
  // If the valid region at this level starts at x = 512 and the engine's region at x = 612, the
  // relative rectangle starts at 100.
  const HVRect& region = main_->regionRect();
  const HVRect relative(region.x0 - valid.x0, region.y0 - valid.y0, region.x1 - valid.x0,
                        region.y1 - valid.y0);
  // The size is passed at the input's own level, because adjustWorldTransform reduces it to the
  // target level itself.
  return adjustWorldTransform(record, relative, level,
                              static_cast<uint32_t>(in.validRegion.width()),
                              static_cast<uint32_t>(in.validRegion.height()), worldOffsetX_,
                              worldOffsetY_);
}

namespace {

// The packet payload of an image whose every slot is empty.
class HVEmptyStreamWriteTask final : public HVOX3PacketWriteTask {
 public:
  HVEmptyStreamWriteTask(HVOX3PacketSink* writer, uint64_t slots)
      : HVOX3PacketWriteTask(writer), slots_(slots) {}
  HV_MUST_USE HVStatus step(HVStream&) override { return writer()->addEmptyPackets(slots_); }

 private:
  uint64_t slots_;
};

// A sink that takes nothing: a measure writes no packet.
class HVRefusingPacketSink final : public HVOX3PacketSink {
 public:
  // A controller cannot be created without a sink, so the measure supplies one whose every call
  // fails. A packet written by mistake then ends the run with an error.
  HV_MUST_USE HVStatus start() override { return HV_STATUS_OX3_NOTREACHED; }
  HV_MUST_USE HVStatus writePacket(const HVOX3PacketSlot*, const HVOX3Packet&) override {
    return HV_STATUS_OX3_NOTREACHED;
  }
  HV_MUST_USE HVStatus addEmptyPacket() override { return HV_STATUS_OX3_NOTREACHED; }
  HV_MUST_USE HVStatus addEmptyPackets(uint64_t) override { return HV_STATUS_OX3_NOTREACHED; }
  HV_MUST_USE HVStatus finish() override { return HV_STATUS_OX3_NOTREACHED; }
};

}  // namespace

// Tells whether the input's packets can be taken over slot for slot. That needs keep-all mode
// without region weighting, and the same block size, level, region, key setting, order and layout
// on both sides. writeImage asks after creating the controller, which settles the output region
// compared here.
bool HVOX3TileOptimizer::plainRewrite() const {
  if (!plainCopy_ || !main_ || roi_ || !source_ || source_->reader() == nullptr) return false;
  const HVRateEngineParams& engine = *main_;
  const HVOX3ImageDesc& in = *inputDesc_;
  const HVOX3ImageDesc& out = engine.outputDesc();
  const HVOX3PacketStreamInfo& info = source_->reader()->info();
  return engine.mode() == HV_RATE_MODE_KEEP_ALL && engine.regionWeighting() == nullptr &&
         out.codeBlockSize == in.codeBlockSize && out.firstLevel == in.firstLevel &&
         out.validRegion == in.validRegion && out.optimizable == in.optimizable &&
         source_->reader()->optimizable() == in.optimizable &&
         info.packetOrder == out.packetOrder && info.packetLayout == HV_OX3_PACKET_LAYOUT_BUFFERED &&
         out.packetLayout == HV_OX3_PACKET_LAYOUT_BUFFERED && info.flagB == 1;
}

// Sends every pass through a measuring controller that fills the bins, using the weighting of the
// controller a write would use. Reblocking is done here too, so the passes belong to the output's
// block grid.
HVStatus HVOX3TileOptimizer::measureSlopes(HVSlopeBins& bins) {
  if (!state_ || !source_ || !main_) return HV_STATUS_OX3_BAD_CONTEXT;
  HVRateEngineParams& engine = *main_;
  HVOX3ImageDesc& outDesc = engine.outputDesc();

  HVOX3PacketSource* source = source_.get();
  std::unique_ptr<HVOX3LevelPacketSource> levelSource;
  if (outDesc.codeBlockSize != inputBlockSize()) {
    HV_RETURN_IF_ERROR(reblockingSource(engine, source_.get(), levelSource));
    source = levelSource.get();
  }

  // The image's own controller settles the output description and lends
  // its weighting, so that the measure weighs every pass as write will.
  HVRefusingPacketSink sink;
  // Declared before the measure, so it is destroyed after it; the measure uses this controller's
  // weighting during the whole run.
  std::unique_ptr<HVRateController> controller;
  HV_RETURN_IF_ERROR(
      createRateController(engine, roi_.get(), &sink, source, controller, totalTarget_));
  auto measure = std::unique_ptr<HVSlopeMeasureController>(
      new (std::nothrow) HVSlopeMeasureController(inputDesc_, &outDesc, &sink, &bins));
  if (!measure) return HV_STATUS_OX3_OUT_OF_MEMORY;
  measure->setWeighting(controller->weighting(), false);

  // Without a progress delegate a measure reports no progress, but the interrupt delegate is still
  // passed on.
  HVProgressStepper stepper(nullptr, interrupt_);
  std::unique_ptr<HVCodeBlockFeeder> feeder =
      measure->createFeeder(outDesc.packetOrder, outDesc.packetLayout, source, &stepper);
  if (!feeder) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // begin and end go to the underlying source even when a level source sits on top of it. end is
  // called after a failure too, and an error from begin or the run takes precedence over its own.
  HVStatus status = source_->begin();
  if (status == HV_STATUS_SUCCESS) status = feeder->run();
  const HVStatus ended = source_->end();
  HV_RETURN_IF_ERROR(status);
  return ended;
}

HVStatus HVOX3TileOptimizer::write(HVStream& output, bool first) {
  return writeImage(output, first, false);
}

HVStatus HVOX3TileOptimizer::writeSmallest(HVStream& output, bool first) {
  return writeImage(output, first, true);
}

// Prepares everything that can fail before the streams are opened: writer, source, controller,
// record, tree and task. The caller's `first` selects between writing the whole tree and writing
// just its items.
HVStatus HVOX3TileOptimizer::writeImage(HVStream& output, bool first, bool smallest) {
  if (!state_ || !source_ || !editor_ || !main_) return HV_STATUS_OX3_BAD_CONTEXT;
  HVRateEngineParams& engine = *main_;
  HVOX3ImageDesc& outDesc = engine.outputDesc();

  // Destroyed in reverse order: the tree (which holds the write task, the
  // feeder and the borrowed description) first.
  std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(
      outDesc.packetOrder, outDesc.packetLayout, &output, tempStream_, outDesc.optimizable));
  if (!writer) return HV_STATUS_OX3_BAD_ARGUMENT;

  // A smaller block size: the blocks of the output grid, coded with the
  // input's region, from the level packet source.
  HVOX3PacketSource* source = source_.get();
  std::unique_ptr<HVOX3LevelPacketSource> levelSource;
  // The smallest output reads no packets, so reblocking the input would be wasted work.
  if (!smallest && outDesc.codeBlockSize != inputBlockSize()) {
    HV_RETURN_IF_ERROR(reblockingSource(engine, source_.get(), levelSource));
    source = levelSource.get();
  }

  // Made also for the smallest output: it settles the output description's
  // region.
  std::unique_ptr<HVRateController> controller;
  HV_RETURN_IF_ERROR(
      createRateController(engine, roi_.get(), writer.get(), source, controller, totalTarget_));
  controller->setRelativeTarget(1);

  const HVOX3ItemId auxId(HV_OX3_ITEM_ID_AUX_RECORD, 0, imageId_);
  std::unique_ptr<HVOX3AuxRecordProducer> producer;
  auxRecord_.reset();
  // An image without georeferencing can still keep its pixel position after a crop, if
  // keepImplicitPlacement_ asks for it.
  const bool implicit = keepImplicitPlacement_ && !info_->hasGeo();
  if (auxRewrite_ != 0 && (info_->hasGeo() || implicit) && info_->auxRecord() != nullptr) {
    // An item already queued under this key has to make room for the new record.
    if (editor_->hasOutputKey(auxId)) HV_RETURN_IF_ERROR(editor_->deleteItem(auxId));
    // Works on a fresh copy of the input's record, so repeated writes do not add up the shift.
    auxRecord_.reset(new (std::nothrow) HVOX3AuxRecord(*info_->auxRecord()));
    if (!auxRecord_) return HV_STATUS_OX3_OUT_OF_MEMORY;
    if (implicit) {
      const double w = static_cast<double>(inputDesc_->validRegion.width());
      const double h = static_cast<double>(inputDesc_->validRegion.height());
      // Places the image on a grid of unit pixels with y pointing up: 640 x 480 runs from (0, 479)
      // to (640, -1). A full-size crop starting at pixel (100, 50) then has its upper left corner
      // at (100, 429).
      auxRecord_->setTransform(0.0, h - 1.0, w, -1.0, 1.0, -1.0);
    }
    HV_RETURN_IF_ERROR(adjustGeoRecord(*auxRecord_));
    producer.reset(new (std::nothrow) HVOX3AuxRecordProducer(*auxRecord_));
    if (!producer) return HV_STATUS_OX3_OUT_OF_MEMORY;
    HV_RETURN_IF_ERROR(editor_->addItem(auxId, producer.get()));
  }

  HVProgressStepper stepper(progress_, interrupt_);
  auto tree = std::unique_ptr<HVOX3ItemTree>(new (std::nothrow) HVOX3ItemTree());
  if (!tree) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(tree->initialize());
  tree->version = container_->fileVersion();

  auto infoItem = std::unique_ptr<HVOX3ImageInfoItem>(new (std::nothrow) HVOX3ImageInfoItem(
      HVOX3ItemKey(HV_OX3_ITEM_IMAGE_INFO, 0, 0, imageId_)));
  if (!infoItem) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // The item refers to the engine's own output description, so this comes after the controller has
  // settled the region, and the description must stay unchanged until the tree is written.
  infoItem->setImageDesc(&outDesc);
  if (tree->insertItemTree(nullptr, std::move(infoItem)) == nullptr) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  HV_RETURN_IF_ERROR(editor_->applyTo(tree.get()));

  std::unique_ptr<HVOX3PacketWriteTask> task;
  if (smallest) {
    // 100 blocks with 3 bands and 16 packets each give 4800 slots. The first factor is widened so
    // that the product is not cut to 32 bits.
    const uint64_t slots = uint64_t{outDesc.totalBlocks} * outDesc.bandCount *
                           outDesc.packetsPerBlockBand;
    task.reset(new (std::nothrow) HVEmptyStreamWriteTask(writer.get(), slots));
  } else if (plainRewrite()) {
    // Takes the input description, which plainRewrite has found to match the output in grid, level
    // and region. The controller made above is not used for the packets in this case.
    task.reset(new (std::nothrow)
                   HVPlainRewriteTask(writer.get(), source_.get(), inputDesc_, &stepper));
  } else {
    // The feeder pulls packets from the source and the controller decides on them. The task takes
    // over the feeder, and the tree then takes over the task.
    std::unique_ptr<HVCodeBlockFeeder> feeder =
        controller->createFeeder(outDesc.packetOrder, outDesc.packetLayout, source, &stepper);
    if (!feeder) return HV_STATUS_OX3_OUT_OF_MEMORY;
    task.reset(new (std::nothrow) HVRateControlWriteTask(writer.get(), std::move(feeder)));
  }
  if (!task) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // The flags come from the writer that will produce the payload, so the key describes the stream
  // as it is actually written.
  const HVOX3ItemKey streamKey(HV_OX3_ITEM_PACKET_STREAM, 0, 0, imageId_, writer->flagA,
                               writer->flagB);
  if (tree->addWriterItem(nullptr, streamKey, std::move(task)) == nullptr) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }

  // The copied items are read from the container's stream, the packets
  // through the source's own.
  HV_RETURN_IF_ERROR(container_->openStream());
  HVStatus status = source_->begin();
  if (status == HV_STATUS_SUCCESS) status = first ? tree->write(output) : tree->writeItems(output);
  // Source and container are closed whether or not the write succeeded. The first error is the one
  // returned, in the order write, source, container.
  const HVStatus ended = source_->end();
  const HVStatus closed = container_->closeStream();
  tree.reset();
  HV_RETURN_IF_ERROR(status);
  HV_RETURN_IF_ERROR(ended);
  return closed;
}

}  // namespace Halvern
