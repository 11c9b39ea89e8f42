// The optimizer driver: turns one OX3 input file into one optimized OX3
// output file.
//
// HVOptimizerParams holds the user's settings (target size, weights,
// region of interest, block size, ...); HVOX3Optimizer derives from it,
// opens the input as an OX3 container with a tiled reader over it that shows
// every image of the container as one image, checks a crop or level-removal
// scene against that image, and writes the output image by image through
// the per-image optimizer (optimizer/tile_optimizer.h), splitting the target
// size by the images' shares of the output area. On request it writes a
// world file beside the output.
//
// Calling order: construct, openInput, parameters, crop or level removal,
// temporary stream and delegates, writeOutput, destroy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/geo_coord.h"
#include "image/scene.h"
#include "optimizer/optimizer_input.h"
#include "ox3/container_editor.h"
#include "ox3/item_key.h"
#include "support/delegates.h"
#include "support/file_identity.h"
#include "support/file_spec.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVImage;
class HVOX3FileContainer;
class HVOX3TileOptimizer;
class HVSlopeShare;

// The largest block size the optimizer writes (the smallest is
// HV_OPTIMIZER_MIN_BLOCK_SIZE, beside the image optimizer that re-blocks).
constexpr uint16_t HV_OPTIMIZER_MAX_BLOCK_SIZE = 64;

class HVOptimizerParams {
 public:
  HVOptimizerParams();
  virtual ~HVOptimizerParams();
  HVOptimizerParams(const HVOptimizerParams&) = delete;
  HVOptimizerParams& operator=(const HVOptimizerParams&) = delete;

  // An end position in the output; 0 means no target.
  // HV_STATUS_WRITER_INVALID_FILESIZE for a negative target.
  HV_MUST_USE HVStatus setTargetSize(int64_t target);
  HV_MUST_USE HVStatus setOptimizable(bool optimizable);
  HV_MUST_USE HVStatus setWriteMetadata(bool writeMetadata);
  HV_MUST_USE HVStatus setTwoPass(bool twoPass);
  HV_MUST_USE HVStatus setFrequencyBalance(float balance);
  HV_MUST_USE HVStatus setWeight(float weight);
  HV_MUST_USE HVStatus setKWeight(float kWeight);
  HV_MUST_USE HVStatus setSharpness(float sharpness);
  // A copy of the scene; the target (0 none) as setTargetSize.
  HV_MUST_USE HVStatus setROI(const HVScene& scene, float weight, int64_t target);
  // The largest code-block size of the input: the block size becomes
  // min(limit, 64).
  HV_MUST_USE HVStatus setBlockSizeLimit(uint16_t limit);
  // HV_STATUS_WRITER_INVALID_BLOCK_SIZE below 5 or above the limit.
  HV_MUST_USE HVStatus setBlockSize(uint16_t size);

  int64_t getTargetSize() const { return targetSize_; }
  bool getOptimizable() const { return optimizable_ != 0; }
  bool getWriteMetadata() const { return writeMetadata_ != 0; }
  bool getTwoPass() const { return twoPass_ != 0; }
  float getFrequencyBalance() const { return frequencyBalance_; }
  float getWeight() const { return weight_; }
  float getKWeight() const { return kWeight_; }
  float getSharpness() const { return sharpness_; }
  // Null without a region of interest.
  const HVScene* getROIScene() const { return roiScene_.get(); }
  int64_t getROITargetSize() const { return roiTargetSize_; }
  float getROIWeight() const { return roiWeight_; }
  uint16_t getBlockSize() const { return blockSize_; }
  uint16_t getBlockSizeLimit() const { return blockSizeLimit_; }

  // Hands the settings to one image's optimizer, stopping at the first
  // refusal with its status (HV_STATUS_WRITER_INVALID_FILESIZE to
  // HV_STATUS_WRITER_INVALID_SHARPNESS).
  HV_MUST_USE HVStatus applyTo(HVOX3TileOptimizer& tile) const;

 protected:
  int64_t targetSize_ = 0;
  uint8_t optimizable_ = 1;
  uint8_t writeMetadata_ = 1;
  uint8_t twoPass_ = 0;
  float frequencyBalance_ = 2.0f;
  float weight_ = 2.0f;
  float kWeight_ = 2.0f;
  float sharpness_ = 0.0f;
  std::unique_ptr<HVScene> roiScene_;
  int64_t roiTargetSize_ = 0;
  float roiWeight_ = 1.0f;
  uint16_t blockSize_ = 0;
  uint16_t blockSizeLimit_ = 0;
};

// Rewrites an image's metadata block for a cropped output or a new area of
// interest.
class HVMetadataUpdater final : public HVOX3PayloadTransform {
 public:
  HVMetadataUpdater() = default;
  ~HVMetadataUpdater() override;

  // Each copied; null clears.
  void setCrop(const HVScene* cropScene, const HVGeoCoord* geoCoord);
  void setROI(const HVScene* roiScene, int32_t method, double weight);

  // The block read from the input's start, changed and written without
  // markers. HV_STATUS_WRITER_INTERNAL_METADATA for an id that is not an
  // image's metadata block; the statuses of the block reader and writer.
  HV_MUST_USE HVStatus transform(const HVOX3ItemId& id, HVStream& input, HVStream& output) override;

 private:
  std::unique_ptr<HVGeoCoord> geoCoord_;
  std::unique_ptr<HVScene> cropScene_;
  std::unique_ptr<HVScene> roiScene_;
  int32_t method_ = 0;
  double roiWeight_ = 0.0;
};

// Maps one image's progress onto the whole run.
class HVProgressScaler final : public HVProgressDelegate {
 public:
  // The target is borrowed and may be null (then nothing is reported).
  HVProgressScaler(HVProgressDelegate* target, double totalArea)
      : target_(target), totalArea_(totalArea) {}

  // fraction x scale + offset to the target; its status.
  HV_MUST_USE HVStatus setProgress(float fraction) override;

  void setScale(double scale) { scale_ = scale; }
  void setOffset(double offset) { offset_ = offset; }
  double scale() const { return scale_; }
  double offset() const { return offset_; }
  double totalArea() const { return totalArea_; }

 private:
  HVProgressDelegate* target_;  // borrowed
  double totalArea_;
  double scale_ = 0.0;
  double offset_ = 0.0;
};

class HVOX3Optimizer : public HVOptimizerParams {
 public:
  // The file spec is copied. With useWin32Streams the input is read through
  // the buffered 64-bit file stream; without, inputs below 2 GiB are read
  // through the standard-I/O one. The output is always written through the
  // 64-bit one.
  HVOX3Optimizer(const HVFileSpec& input, bool useWin32Streams);
  ~HVOX3Optimizer() override;

  // Opens the input: stream, container, tiled view, the input's world file
  // and the block-size limit. HV_STATUS_WRITER_OPEN_INPUT without a stream;
  // HV_STATUS_OX3_BAD_CONTEXT for a second call; the statuses of the parts.
  HV_MUST_USE HVStatus openInput();

  HVOptimizerParams& params() { return *this; }

  // The output region. HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED for a
  // magnification below the input's smallest, HV_STATUS_WRITER_BAD_CROP_SCENE
  // for a scene outside the input or without a pixel. The previous crop is
  // gone also when the call fails.
  HV_MUST_USE HVStatus setCropScene(const HVScene& scene);
  // The whole input with `levels` (modulo 256) levels removed.
  HV_MUST_USE HVStatus setLevelRemoval(uint32_t levels);

  // Borrowed; null makes the packet headers buffer in memory.
  // HV_STATUS_WRITER_INVALID_TEMP_STREAM (the previous stream kept) for a
  // stream whose positions stop short of 64 bits, as HVFileStream's do.
  HV_MUST_USE HVStatus setTempStream(HVStream* stream);
  // Borrowed; may be null.
  void setProgressDelegate(HVProgressDelegate* delegate) { progress_ = delegate; }
  void setInterruptDelegate(HVInterruptDelegate* delegate) { interrupt_ = delegate; }
  void setWriteWorldFile(bool write) { writeWorldFile_ = write ? 1 : 0; }

  // Writes the output file; after a failure it is deleted again, but only
  // when it is a regular file that this run created or truncated (never a
  // device, FIFO, socket, a file reached through a symbolic link, or one
  // that could not be opened). HV_STATUS_WRITER_OPEN_OUTPUT when it cannot
  // be opened or names the input file; the statuses of the work and of the
  // world-file writer.
  HV_MUST_USE HVStatus writeOutput(const HVFileSpec& output);
  // Whether the last writeOutput created or truncated a regular file of its
  // own (which a failure then removed).
  bool outputCreated() const { return outputCreated_; }
  // Removes the output file when it is this run's own and its name still
  // holds it; nothing otherwise, or when it is gone already.
  void removeOutput();

  // The steps of writeOutput. checkOutputRegion, before the output is
  // opened: HV_STATUS_WRITER_BAD_CROP_SCENE when the output region meets no
  // image, HV_STATUS_WRITER_BAD_AOI_SCENE when the region of interest meets
  // none of its images, HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED when one of
  // its images has fewer levels than the output region removes.
  // optimizeItems: the images of the output region in list order; with a
  // target, each image gets its smallest output (measured first when
  // several images, or a region's own target, share the target) and its
  // area's share of what the target leaves beyond the smallest outputs of
  // the images still to come. With a region of interest without a target
  // of its own over several images, the share is by slope instead
  // (optimizer/slope_share.h): each image's bytes at the one threshold over
  // all images, measured in a walk before the smallest output.
  // optimizeItems refuses an output whose positions stop short of 64 bits
  // (HVFileStream's end at 2^31 - 1) with HV_STATUS_WRITER_OPEN_OUTPUT
  // before writing anything.
  HV_MUST_USE HVStatus checkOutputRegion();
  HV_MUST_USE HVStatus optimizeItems(HVStream& output);
  HV_MUST_USE HVStatus applyParams(HVOX3TileOptimizer& tile) const;

  // Null before openInput.
  HVOX3FileContainer* container() const { return container_.get(); }
  HVOptimizerInputImage* inputImage() const { return inputImage_.get(); }
  const HVScene* getCropScene() const { return cropScene_.get(); }
  bool hasWorldOffset() const { return worldOffsetSet_ != 0; }
  double worldOffsetX() const { return worldOffsetX_; }
  double worldOffsetY() const { return worldOffsetY_; }
  bool getWriteWorldFile() const { return writeWorldFile_ != 0; }
  HVStream* tempStream() const { return tempStream_; }

 private:
  // The pixel area of a clipped scene, reduced to full resolution for
  // magnifications above 1.
  static double sceneArea(const HVScene& scene);
  // Whether the scene is valid for the whole input image.
  bool isValidScene(const HVScene& scene) const;
  // The crop scene, or the whole input at full resolution.
  HVScene outputScene() const;
  // The steps of optimizeItems. findOutputParts: the images of the output
  // region in list order, with the output region's area over all of them
  // and the region of interest's. measureParts: when the target needs them,
  // each image's smallest output (and, shared by slope, its slopes), their
  // sum in `reserved`; then every image's claim on what the target leaves
  // beyond `start` and the smallest outputs, their sum in `claims`.
  // measurePart measures one image.
  struct OutputPart;
  HV_MUST_USE HVStatus findOutputParts(std::vector<OutputPart>& parts, double& area, double& roiArea) const;
  // The crop scene narrowed to the union of the images' parts in it, when
  // they do not fill it.
  void narrowCrop(const std::vector<OutputPart>& parts);
  HV_MUST_USE HVStatus measureParts(std::vector<OutputPart>& parts, const HVGeoCoord& mosaicGeo,
                        int64_t start, bool roiTarget, int64_t& reserved, double& claims);
  HV_MUST_USE HVStatus measurePart(OutputPart& part, const HVGeoCoord& mosaicGeo, bool first,
                       HVSlopeShare* slopes);
  // The georeferencing of the whole input, moved by the input's world file.
  HVGeoCoord mosaicGeoCoord() const;
  // One image's optimizer, set up for its part `c` (full resolution; `part`
  // the same in the whole input's coordinates) without targets; the
  // metadata updaters it borrows come with it. The first image written
  // carries the container's metadata item.
  HV_MUST_USE HVStatus prepareImage(uint32_t index, const HVScene& c, const HVScene& part,
                        const HVGeoCoord& mosaicGeo, HVProgressDelegate* progress, bool first,
                        std::unique_ptr<HVOX3TileOptimizer>& tile,
                        std::unique_ptr<HVMetadataUpdater>& updater,
                        std::unique_ptr<HVMetadataUpdater>& containerUpdater);
  // Queues the image's own metadata item (1, 0, image id): dropped without
  // metadata, rewritten by `updater` (made here) for a crop or a region.
  HV_MUST_USE HVStatus keepImageMetadata(HVOX3TileOptimizer& tile, uint32_t imageId, const HVScene& c,
                             const HVScene& part, const HVGeoCoord& mosaicGeo,
                             std::unique_ptr<HVMetadataUpdater>& updater) const;
  // Queues the container's metadata item (1, 0, 0), when the input holds
  // one, into the image's output, rewritten for a crop or a region of
  // interest by `updater` (made here, borrowed by the image until it is
  // written).
  HV_MUST_USE HVStatus keepContainerMetadata(HVOX3TileOptimizer& tile, const HVGeoCoord& mosaicGeo,
                                 std::unique_ptr<HVMetadataUpdater>& updater) const;

  HVFileSpec inputSpec_;
  std::unique_ptr<HVStream> inputStream_;
  uint8_t useWin32Streams_;
  std::unique_ptr<HVOX3FileContainer> container_;
  std::unique_ptr<HVOptimizerInputImage> inputImage_;
  std::unique_ptr<HVScene> cropScene_;
  HVStream* tempStream_ = nullptr;  // borrowed, may be null
  double worldOffsetX_ = 0.0;
  double worldOffsetY_ = 0.0;
  uint8_t worldOffsetSet_ = 0;
  uint8_t writeWorldFile_ = 0;
  HVProgressDelegate* progress_ = nullptr;    // borrowed
  HVInterruptDelegate* interrupt_ = nullptr;  // borrowed
  bool opened_ = false;
  bool outputCreated_ = false;
  HVOwnedFileGuard outputGuard_;
};

// Whether two specs name the same file: the same file when both exist,
// otherwise the same normalised absolute path (isSameFilePath).
bool isSameFile(const HVFileSpec& a, const HVFileSpec& b);

}  // namespace Halvern
