#include "optimizer/optimizer_driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/image_scene.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/metadata_block.h"
#include "optimizer/slope_share.h"
#include "optimizer/tile_optimizer.h"
#include "ox3/container.h"
#include "ox3/geometry.h"
#include "ox3/image_info.h"
#include "ox3/item.h"
#include "support/file_identity.h"
#include "support/level.h"
#include "support/mem_stream.h"
#include "support/saturating.h"

namespace Halvern {

namespace {

// A clipped scene above full resolution brought to magnification 1.0.
HVScene toFullResolution(const HVScene& scene) {
  const double m = scene.getMagnification();
  if (!(m > 1.0)) return scene;
  return HVScene(scene.getX() / m, scene.getY() / m, scene.getWidth() / m, scene.getHeight() / m,
                 1.0);
}

HVRect pixelRect(const HVScene& scene) {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;
  scene.getPixelBounds(x0, y0, x1, y1);
  return HVRect(x0, y0, x1, y1);
}

uint8_t nearestLevel(const HVScene& scene) {
  const int32_t level = magToNearestLevel(scene.getMagnification());
  if (level < 0) return 0;
  if (level > UINT8_MAX) return UINT8_MAX;
  return static_cast<uint8_t>(level);
}

bool hasPixels(const HVScene& scene) {
  return scene.getPixelWidth() >= 1 && scene.getPixelHeight() >= 1;
}

// The pixel count of a scene's part, as the share of the target counts it.
double pixelArea(const HVScene& scene) {
  return static_cast<double>(static_cast<int64_t>(scene.getPixelWidth()) *
                             static_cast<int64_t>(scene.getPixelHeight()));
}

// The output's position; when it has none, the stream's error
// (HV_STATUS_FAILURE when the stream names none).
HV_MUST_USE HVStatus tellOutput(HVStream& output, int64_t& position) {
  position = output.tell();
  if (position >= 0) return HV_STATUS_SUCCESS;
  const HVStatus error = output.getLastError();
  return error != HV_STATUS_SUCCESS ? error : HV_STATUS_FAILURE;
}

// An end position for an image; one that truncates below 1 becomes 1, since
// an end of 0 would mean "no target".
int64_t endAt(double position) {
  const int64_t end = truncateToInt64(position);
  return end < 1 ? 1 : end;
}

// The ends one image is given; 0 for none.
struct ImageEnds {
  int64_t main = 0;   // of its main decision
  int64_t roi = 0;    // of its region of interest's decision
  int64_t total = 0;  // of the image as a whole, with both decisions
};

// HV_STATUS_WRITER_INVALID_FILESIZE when the image refuses one of its ends.
HV_MUST_USE HVStatus setEnds(HVOX3TileOptimizer& tile, const ImageEnds& ends) {
  if (ends.main != 0 && !tile.setTargetSize(ends.main)) return HV_STATUS_WRITER_INVALID_FILESIZE;
  if (ends.roi != 0 && !tile.setROITargetSize(ends.roi)) return HV_STATUS_WRITER_INVALID_FILESIZE;
  if (ends.total != 0 && !tile.setTotalTargetSize(ends.total)) {
    return HV_STATUS_WRITER_INVALID_FILESIZE;
  }
  return HV_STATUS_SUCCESS;
}

// Shares the targets between the images of the output region, image by image
// in the order they are written. With a target, each image gets its smallest
// output and, of what the target leaves beyond the smallest outputs still to
// come, its region's share of the region's own target and its claim's share
// of the rest. Without one, an image with a region of interest gets its
// area's share of the region's own target.
class TargetShare {
 public:
  // `target` the output's end and `roiTarget` the region's own target (0
  // for none); `roiArea` the region's area over all images; `reserved` the
  // smallest outputs and `claims` the claims of all images.
  TargetShare(int64_t target, int64_t roiTarget, double roiArea, int64_t reserved, double claims)
      : target_(target),
        roiTarget_(roiTarget),
        roiArea_(roiArea),
        reserved_(reserved),
        remaining_(claims),
        roiLeft_(static_cast<double>(roiTarget)),
        roiAreaLeft_(roiArea) {}

  // The ends of the next image, written from `position`, with its smallest
  // output, its area in the region and its claim; `hasROI` when the image
  // weighs a region of interest of its own.
  ImageEnds next(int64_t smallest, double roiArea, double claim, double position, bool hasROI) {
    const bool regionTarget = hasROI && roiTarget_ != 0;
    if (target_ != 0) return shareTarget(smallest, roiArea, claim, position, regionTarget);
    ImageEnds ends;
    if (!regionTarget) return ends;
    const double share = roiArea_ > 0.0 ? roiArea / roiArea_ : 1.0;
    ends.roi = endAt(position + static_cast<double>(roiTarget_) * share);
    return ends;
  }

 private:
  // next, with a target; `regionTarget` when the image's region decision
  // has the region's own target.
  ImageEnds shareTarget(int64_t smallest, double roiArea, double claim, double position,
                        bool regionTarget) {
    const double roiShare = roiAreaLeft_ > 0.0 ? roiArea / roiAreaLeft_ : 0.0;
    reserved_ -= smallest;
    const double t = remaining_ > 0.0 ? claim / remaining_ : 1.0;
    remaining_ -= claim;
    const double least = static_cast<double>(smallest);
    // What the target leaves beyond every smallest output still to come,
    // this image's own included.
    double spare = static_cast<double>(target_) - position - least - static_cast<double>(reserved_);
    if (spare < 0.0) spare = 0.0;
    // The region's own bytes first, then the image's share of the rest.
    double roiPortion = roiTarget_ != 0 && roiAreaLeft_ > 0.0 ? roiLeft_ : 0.0;
    if (roiPortion > spare) roiPortion = spare;
    const double roiBytes = roiPortion * roiShare;
    roiLeft_ -= roiBytes;
    roiAreaLeft_ -= roiArea;
    const double mainBytes = (spare - roiPortion) * t;
    ImageEnds ends;
    if (!regionTarget) {
      ends.main = endAt(position + least + mainBytes + roiBytes);
      return ends;
    }
    // The region's target is part of the image's: the main decision gets
    // what the region leaves, and the image as a whole holds its end with
    // both decisions and the re-encoded cut blocks.
    ends.main = endAt(position + least + mainBytes);
    ends.roi = endAt(position + least + roiBytes);
    ends.total = endAt(position + least + mainBytes + roiBytes);
    return ends;
  }

  const int64_t target_;
  const int64_t roiTarget_;
  const double roiArea_;
  int64_t reserved_;    // the smallest outputs still to come
  double remaining_;    // the claims still to come
  double roiLeft_;      // the region's own bytes still to share
  double roiAreaLeft_;  // the region's area still to come
};

}  // namespace

bool isSameFile(const HVFileSpec& a, const HVFileSpec& b) {
  return isSameFilePath(a.path(), b.path());
}

// ---- HVOptimizerParams -----------------------------------------------------------

HVOptimizerParams::HVOptimizerParams() = default;
HVOptimizerParams::~HVOptimizerParams() = default;

HVStatus HVOptimizerParams::setTargetSize(int64_t target) {
  if (target < 0) return HV_STATUS_WRITER_INVALID_FILESIZE;
  targetSize_ = target;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setOptimizable(bool optimizable) {
  optimizable_ = optimizable ? 1 : 0;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setWriteMetadata(bool writeMetadata) {
  writeMetadata_ = writeMetadata ? 1 : 0;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setTwoPass(bool twoPass) {
  twoPass_ = twoPass ? 1 : 0;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setFrequencyBalance(float balance) {
  frequencyBalance_ = balance;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setWeight(float weight) {
  weight_ = weight;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setKWeight(float kWeight) {
  kWeight_ = kWeight;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setSharpness(float sharpness) {
  sharpness_ = sharpness;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setROI(const HVScene& scene, float weight, int64_t target) {
  if (target < 0) return HV_STATUS_WRITER_INVALID_FILESIZE;
  roiScene_ = std::make_unique<HVScene>(scene);
  roiWeight_ = weight;
  roiTargetSize_ = target;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setBlockSizeLimit(uint16_t limit) {
  blockSizeLimit_ = limit;
  blockSize_ = limit < HV_OPTIMIZER_MAX_BLOCK_SIZE ? limit : HV_OPTIMIZER_MAX_BLOCK_SIZE;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::setBlockSize(uint16_t size) {
  if (size < HV_OPTIMIZER_MIN_BLOCK_SIZE || size > blockSizeLimit_) {
    return HV_STATUS_WRITER_INVALID_BLOCK_SIZE;
  }
  blockSize_ = size;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizerParams::applyTo(HVOX3TileOptimizer& tile) const {
  if (!tile.setOptimizable(optimizable_ != 0)) return HV_STATUS_WRITER_INVALID_MSE;
  if (!tile.setOptimizerType(twoPass_ ? HV_OPTIMIZER_TWO_PASS : HV_OPTIMIZER_SINGLE_PASS)) {
    return HV_STATUS_WRITER_INVALID_OPTIMIZER_TYPE;
  }
  if (!tile.setFrequencyBalance(frequencyBalance_)) return HV_STATUS_WRITER_INVALID_FREQUENCY_BALANCE;
  if (!tile.setWeight(weight_)) return HV_STATUS_WRITER_INVALID_WEIGHT;
  if (!tile.setKWeight(kWeight_)) return HV_STATUS_WRITER_INVALID_KWEIGHT;
  if (!tile.setSharpness(sharpness_)) return HV_STATUS_WRITER_INVALID_SHARPNESS;
  if (!tile.setTargetSize(targetSize_)) return HV_STATUS_WRITER_INVALID_FILESIZE;
  // Images are only ever re-blocked to a smaller size.
  if (blockSize_ >= tile.getBlockSize()) return HV_STATUS_SUCCESS;
  if (!tile.setBlockSize(blockSize_)) return HV_STATUS_WRITER_INVALID_BLOCK_SIZE;
  return HV_STATUS_SUCCESS;
}

// ---- HVMetadataUpdater -----------------------------------------------------------

HVMetadataUpdater::~HVMetadataUpdater() = default;

void HVMetadataUpdater::setCrop(const HVScene* cropScene, const HVGeoCoord* geoCoord) {
  cropScene_ = cropScene != nullptr ? std::make_unique<HVScene>(*cropScene) : nullptr;
  geoCoord_ = geoCoord != nullptr ? std::make_unique<HVGeoCoord>(*geoCoord) : nullptr;
}

void HVMetadataUpdater::setROI(const HVScene* roiScene, int32_t method, double weight) {
  roiScene_ = roiScene != nullptr ? std::make_unique<HVScene>(*roiScene) : nullptr;
  method_ = method;
  roiWeight_ = weight;
}

HVStatus HVMetadataUpdater::transform(const HVOX3ItemId& id, HVStream& input, HVStream& output) {
  HV_RETURN_IF_ERROR(input.seek(0, HV_SEEK_BEGIN));
  if (id.index0 != HV_OX3_ITEM_ID_METADATA || id.index1 != 0) {
    return HV_STATUS_WRITER_INTERNAL_METADATA;
  }
  HVMetadataDatabase database;
  HVMetadataBinaryReader reader(&database, &input);
  HV_RETURN_IF_ERROR(reader.read());

  HVMetadataAccessor accessor(&database);
  if (roiScene_ != nullptr) {
    uint16_t index = 0;
    HV_RETURN_IF_ERROR(accessor.addAOI(index, *roiScene_, method_, roiWeight_));
  }
  if (cropScene_ != nullptr && geoCoord_ != nullptr) {
    // Areas added above are cropped too.
    HV_RETURN_IF_ERROR(accessor.cropAOIs(*cropScene_));
    HV_RETURN_IF_ERROR(accessor.setWidth(static_cast<uint32_t>(cropScene_->getPixelWidth())));
    HV_RETURN_IF_ERROR(accessor.setHeight(static_cast<uint32_t>(cropScene_->getPixelHeight())));
    HVGeoCoord stored;
    bool found = false;
    HV_RETURN_IF_ERROR(stored.readFromMetadata(database, found));
    if (found) HV_RETURN_IF_ERROR(geoCoord_->writeToMetadata(database));
  }
  HVMetadataBinaryWriter writer(&database, &output, false);
  return writer.write();
}

// ---- HVProgressScaler ------------------------------------------------------------

HVStatus HVProgressScaler::setProgress(float fraction) {
  if (target_ == nullptr) return HV_STATUS_SUCCESS;
  const double mapped = static_cast<double>(fraction) * scale_ + offset_;
  return target_->setProgress(static_cast<float>(mapped));
}

// ---- HVOX3Optimizer --------------------------------------------------------------

HVOX3Optimizer::HVOX3Optimizer(const HVFileSpec& input, bool useWin32Streams)
    : inputSpec_(input), useWin32Streams_(useWin32Streams ? 1 : 0) {}

HVOX3Optimizer::~HVOX3Optimizer() {
  // The tiled view reads through the container, the container through the
  // stream.
  inputImage_.reset();
  container_.reset();
  inputStream_.reset();
  cropScene_.reset();
}

HVStatus HVOX3Optimizer::openInput() {
  if (opened_) return HV_STATUS_OX3_BAD_CONTEXT;
  opened_ = true;

  std::unique_ptr<HVStream> stream;
  if (useWin32Streams_) {
    stream = openFile64StreamRead(inputSpec_);
  } else {
    const int64_t size = inputSpec_.size();
    stream = size < INT32_MAX ? openFileStreamRead(inputSpec_) : openFile64StreamRead(inputSpec_);
  }
  if (stream == nullptr) return HV_STATUS_WRITER_OPEN_INPUT;
  inputStream_ = std::move(stream);

  container_.reset(new (std::nothrow) HVOX3FileContainer(inputStream_.get(), true));
  if (container_ == nullptr) return HV_STATUS_NO_MEMORY;
  HV_RETURN_IF_ERROR(container_->initialize());

  std::unique_ptr<HVOptimizerInputImage> view;
  HV_RETURN_IF_ERROR(createOptimizerInputImage(container_.get(), view));
  inputImage_ = std::move(view);

  HVGeoCoord worldFile;
  bool found = false;
  HV_RETURN_IF_ERROR(worldFile.readWorldFile(inputSpec_, true, found));
  if (found) {
    const HVGeoCoord* geo = inputImage_->image().getGeoCoord();
    const double x = geo != nullptr ? geo->getXOrigin() : 0.0;
    const double y = geo != nullptr ? geo->getYOrigin() : 0.0;
    worldOffsetX_ = worldFile.getXOrigin() - x;
    worldOffsetY_ = worldFile.getYOrigin() - y;
    worldOffsetSet_ = 1;
  }

  const uint32_t largest = inputImage_->getMaxBlockSize();
  return setBlockSizeLimit(largest > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(largest));
}

bool HVOX3Optimizer::isValidScene(const HVScene& scene) const {
  HVImageScene bound(&inputImage_->image());
  return bound.set(scene, HV_SCENE_CHECK_VALID) == HV_STATUS_SUCCESS && hasPixels(scene);
}

HVStatus HVOX3Optimizer::setCropScene(const HVScene& scene) {
  cropScene_.reset();
  if (inputImage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  if (scene.getMagnification() < inputImage_->image().getMinMag()) {
    return HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED;
  }
  if (!isValidScene(scene)) return HV_STATUS_WRITER_BAD_CROP_SCENE;
  cropScene_ = std::make_unique<HVScene>(scene);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Optimizer::setLevelRemoval(uint32_t levels) {
  cropScene_.reset();
  if (inputImage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  const double m = levelToMag(static_cast<int32_t>(levels % 256));
  const HVImage& image = inputImage_->image();
  if (m < image.getMinMag()) return HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED;
  uint32_t width = 0;
  uint32_t height = 0;
  HV_RETURN_IF_ERROR(image.getDimsAtMag(m, width, height));
  cropScene_ = std::make_unique<HVScene>(0.0, 0.0, static_cast<double>(width),
                                         static_cast<double>(height), m);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Optimizer::setTempStream(HVStream* stream) {
  if (stream != nullptr && stream->positionLimit() < INT64_MAX) {
    return HV_STATUS_WRITER_INVALID_TEMP_STREAM;
  }
  tempStream_ = stream;
  return HV_STATUS_SUCCESS;
}

void HVOX3Optimizer::removeOutput() { outputGuard_.removeIfOwned(); }

HVStatus HVOX3Optimizer::writeOutput(const HVFileSpec& output) {
  outputCreated_ = false;
  if (inputImage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Writing over the input would destroy it while it is read.
  if (isSameFile(output, inputSpec_)) return HV_STATUS_WRITER_OPEN_OUTPUT;
  // Before the output is opened: a region that meets no image, or levels
  // that an image of it cannot lose, leave the output's name untouched.
  HV_RETURN_IF_ERROR(checkOutputRegion());
  outputGuard_.beforeOpen(output.path());
  // The output is always written through 64-bit offsets: whatever the
  // input's size, it may pass 2 GiB.
  std::unique_ptr<HVStream> stream = openFile64StreamWrite(output);
  if (stream == nullptr) return HV_STATUS_WRITER_OPEN_OUTPUT;
  outputGuard_.afterOpen();
  outputCreated_ = outputGuard_.owned();

  HVStatus status = optimizeItems(*stream);
  // A failed close may have lost buffered bytes.
  const HVStatus closed = closeAndDeleteStream(stream);
  if (status == HV_STATUS_SUCCESS) status = closed;
  if (status != HV_STATUS_SUCCESS) {
    removeOutput();
    return status;
  }
  if (!writeWorldFile_) return HV_STATUS_SUCCESS;

  const HVGeoCoord* imageGeo = inputImage_->image().getGeoCoord();
  HVGeoCoord geo = imageGeo != nullptr ? *imageGeo : HVGeoCoord();
  if (cropScene_ != nullptr) geo = geo.forScene(*cropScene_);
  if (worldOffsetSet_) {
    // The output's auxiliary records were moved by the input's world file.
    geo.setXOrigin(geo.getXOrigin() + worldOffsetX_);
    geo.setYOrigin(geo.getYOrigin() + worldOffsetY_);
  }
  return geo.writeWorldFile(output, true);
}

double HVOX3Optimizer::sceneArea(const HVScene& scene) {
  double area = static_cast<double>(static_cast<int64_t>(scene.getPixelWidth()) *
                                    static_cast<int64_t>(scene.getPixelHeight()));
  const double m = scene.getMagnification();
  if (m > 1.0) area /= m * m;
  return area;
}

HVStatus HVOX3Optimizer::applyParams(HVOX3TileOptimizer& tile) const {
  if (tempStream_ != nullptr && !tile.setTempStream(tempStream_)) {
    return HV_STATUS_WRITER_INVALID_TEMP_STREAM;
  }
  return applyTo(tile);
}

HVScene HVOX3Optimizer::outputScene() const {
  const HVImage& image = inputImage_->image();
  return cropScene_ != nullptr ? *cropScene_
                               : HVScene(0.0, 0.0, static_cast<double>(image.getWidth()),
                                         static_cast<double>(image.getHeight()), 1.0);
}

HVStatus HVOX3Optimizer::checkOutputRegion() {
  if (inputImage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  const HVScene scene = outputScene();
  const int32_t nearest = magToNearestLevel(scene.getMagnification());
  const uint32_t removed = nearest > 0 ? static_cast<uint32_t>(nearest) : 0;
  const HVOX3ImageList& list = container_->imageList();
  const uint32_t count = static_cast<uint32_t>(list.size());
  bool meets = false;
  bool roiMeets = false;
  for (uint32_t i = 0; i < count; ++i) {
    HVScene part;
    HVScene clipped;
    bool tileMeets = false;
    HV_RETURN_IF_ERROR(inputImage_->queryTile(i, scene, part, clipped, tileMeets));
    if (!tileMeets) continue;
    meets = true;
    if (roiScene_ != nullptr) {
      HVScene roiPart;
      HVScene roiClipped;
      bool roiTileMeets = false;
      HV_RETURN_IF_ERROR(inputImage_->queryTile(i, *roiScene_, roiPart, roiClipped, roiTileMeets));
      if (roiTileMeets) roiMeets = true;
    }
    // Every image of the output region must lose the levels: one that has
    // fewer would be written at another resolution than the rest.
    if (removed == 0 || list[i].kind != HV_OX3_IMAGE_NATIVE) continue;
    HVOX3FileImageInfo info(container_.get(), list[i].imageId);
    HV_RETURN_IF_ERROR(info.initialize());
    const HVOX3ImageDesc* desc = info.desc();
    if (desc == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
    if (uint32_t{desc->firstLevel} + removed > desc->levelCount) {
      return HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED;
    }
  }
  if (!meets) return HV_STATUS_WRITER_BAD_CROP_SCENE;
  if (roiScene_ != nullptr && !roiMeets) return HV_STATUS_WRITER_BAD_AOI_SCENE;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Optimizer::prepareImage(uint32_t index, const HVScene& c, const HVScene& part,
                                      const HVGeoCoord& mosaicGeo, HVProgressDelegate* progress,
                                      bool first, std::unique_ptr<HVOX3TileOptimizer>& tile,
                                      std::unique_ptr<HVMetadataUpdater>& updater,
                                      std::unique_ptr<HVMetadataUpdater>& containerUpdater) {
  const HVOX3ImageEntry entry = container_->imageList()[index];
  tile = std::make_unique<HVOX3TileOptimizer>(container_.get(), entry.imageId, progress,
                                              interrupt_);
  HV_RETURN_IF_ERROR(tile->init());
  HV_RETURN_IF_ERROR(applyParams(*tile));

  if (cropScene_ != nullptr) HV_RETURN_IF_ERROR(tile->setCropRegion(pixelRect(c), nearestLevel(c)));

  const HVScene* roi = roiScene_.get();
  if (roi != nullptr) {
    HVScene roiPart;
    HVScene roiClipped;
    bool roiMeets = false;
    HV_RETURN_IF_ERROR(inputImage_->queryTile(index, *roi, roiPart, roiClipped, roiMeets));
    if (roiMeets) {
      const HVScene r = toFullResolution(roiClipped);
      HV_RETURN_IF_ERROR(tile->setROIRegion(pixelRect(r), nearestLevel(r), roiWeight_));
    }
  }

  if (worldOffsetSet_) tile->setWorldOffset(worldOffsetX_, worldOffsetY_);
  if (container_->imageList().size() > 1) tile->setKeepImplicitPlacement();

  HV_RETURN_IF_ERROR(keepImageMetadata(*tile, entry.imageId, c, part, mosaicGeo, updater));
  if (!first || !writeMetadata_) return HV_STATUS_SUCCESS;
  return keepContainerMetadata(*tile, mosaicGeo, containerUpdater);
}

HVStatus HVOX3Optimizer::keepImageMetadata(HVOX3TileOptimizer& tile, uint32_t imageId,
                                           const HVScene& c, const HVScene& part,
                                           const HVGeoCoord& mosaicGeo,
                                           std::unique_ptr<HVMetadataUpdater>& updater) const {
  const HVOX3ItemId metadataId(HV_OX3_ITEM_ID_METADATA, 0, imageId);
  if (!tile.hasItem(metadataId)) return HV_STATUS_SUCCESS;
  if (!writeMetadata_) return tile.deleteItem(metadataId);
  const HVScene* roi = roiScene_.get();
  if (cropScene_ == nullptr && roi == nullptr) return HV_STATUS_SUCCESS;
  updater = std::make_unique<HVMetadataUpdater>();
  if (cropScene_ != nullptr) {
    // The georeferencing of the image's part, from where that part lies in
    // the whole input.
    const HVGeoCoord partGeo = mosaicGeo.forScene(part);
    updater->setCrop(&c, &partGeo);
  }
  if (roi != nullptr) updater->setROI(roi, HV_AOI_METHOD_WEIGHT, roiWeight_);
  return tile.modifyItem(metadataId, updater.get());
}

HVStatus HVOX3Optimizer::keepContainerMetadata(HVOX3TileOptimizer& tile,
                                               const HVGeoCoord& mosaicGeo,
                                               std::unique_ptr<HVMetadataUpdater>& updater) const {
  // The container's metadata item describes the whole image, which images
  // without an item of their own read: it goes with the first image written,
  // rewritten for the output region like an image's own item.
  const HVOX3ItemId id(HV_OX3_ITEM_ID_METADATA, 0, 0);
  if (!tile.hasInputItem(id) || tile.hasItem(id)) return HV_STATUS_SUCCESS;
  HV_RETURN_IF_ERROR(tile.copyItem(id));
  if (cropScene_ == nullptr && roiScene_ == nullptr) return HV_STATUS_SUCCESS;
  updater = std::make_unique<HVMetadataUpdater>();
  if (cropScene_ != nullptr) {
    const HVGeoCoord cropGeo = mosaicGeo.forScene(*cropScene_);
    updater->setCrop(cropScene_.get(), &cropGeo);
  }
  if (roiScene_ != nullptr) updater->setROI(roiScene_.get(), HV_AOI_METHOD_WEIGHT, roiWeight_);
  return tile.modifyItem(id, updater.get());
}

// An image of the output region: its part at full resolution, in the output
// region (`clipped`) and in the whole input (`part`), its area in the region
// of interest, and what the share of the target measures of it.
struct HVOX3Optimizer::OutputPart {
  uint32_t index = 0;
  HVScene clipped;
  HVScene part;
  double roiArea = 0.0;
  int64_t smallest = 0;  // the image's smallest output, when measured
  uint32_t slopes = 0;   // its measure in the slope share, when shared by slope
  double claim = 0.0;    // its claim on the bytes shared beyond the smallest outputs
  HVScene inRegion;      // `part` at the output region's magnification
};

void HVOX3Optimizer::narrowCrop(const std::vector<OutputPart>& parts) {
  if (cropScene_ == nullptr || parts.empty()) return;
  const HVScene& crop = *cropScene_;
  double x0 = parts[0].inRegion.getX();
  double y0 = parts[0].inRegion.getY();
  double x1 = x0 + parts[0].inRegion.getWidth();
  double y1 = y0 + parts[0].inRegion.getHeight();
  for (const OutputPart& p : parts) {
    const HVScene& s = p.inRegion;
    x0 = std::min(x0, s.getX());
    y0 = std::min(y0, s.getY());
    x1 = std::max(x1, s.getX() + s.getWidth());
    y1 = std::max(y1, s.getY() + s.getHeight());
  }
  if (x0 <= crop.getX() && y0 <= crop.getY() && x1 >= crop.getX() + crop.getWidth() &&
      y1 >= crop.getY() + crop.getHeight()) {
    return;
  }
  cropScene_ = std::make_unique<HVScene>(x0, y0, x1 - x0, y1 - y0, crop.getMagnification());
}

HVStatus HVOX3Optimizer::findOutputParts(std::vector<OutputPart>& parts, double& area,
                                         double& roiArea) const {
  parts.clear();
  area = 0.0;
  roiArea = 0.0;
  const HVScene scene = outputScene();
  const HVScene* roi = roiScene_.get();
  const uint32_t count = static_cast<uint32_t>(container_->imageList().size());
  for (uint32_t i = 0; i < count; ++i) {
    OutputPart p;
    HVScene clipped;
    bool meets = false;
    HV_RETURN_IF_ERROR(inputImage_->queryTile(i, scene, p.part, clipped, meets));
    if (!meets) continue;
    area += sceneArea(clipped);
    p.inRegion = p.part;
    p.index = i;
    p.clipped = toFullResolution(clipped);
    p.part = toFullResolution(p.part);
    if (roi != nullptr) {
      HVScene roiPart;
      HVScene roiClipped;
      bool roiMeets = false;
      HV_RETURN_IF_ERROR(inputImage_->queryTile(i, *roi, roiPart, roiClipped, roiMeets));
      if (roiMeets) {
        p.roiArea = sceneArea(toFullResolution(roiClipped));
      }
      roiArea += p.roiArea;
    }
    parts.push_back(p);
  }
  return HV_STATUS_SUCCESS;
}

HVGeoCoord HVOX3Optimizer::mosaicGeoCoord() const {
  const HVGeoCoord* imageGeo = inputImage_->image().getGeoCoord();
  HVGeoCoord geo = imageGeo != nullptr ? *imageGeo : HVGeoCoord();
  if (worldOffsetSet_) {
    geo.setXOrigin(geo.getXOrigin() + worldOffsetX_);
    geo.setYOrigin(geo.getYOrigin() + worldOffsetY_);
  }
  return geo;
}

HVStatus HVOX3Optimizer::measureParts(std::vector<OutputPart>& parts, const HVGeoCoord& mosaicGeo,
                                      int64_t start, bool roiTarget, int64_t& reserved,
                                      double& claims) {
  reserved = 0;
  claims = 0.0;
  // A region weighed inside the images' controllers: the budget is shared
  // between the images by slope, so that an image's region blocks, weighed
  // up, draw bytes from the images beside it as they do from the blocks
  // beside them.
  const bool bySlope = targetSize_ != 0 && parts.size() > 1 && roiScene_ != nullptr && !roiTarget;
  HVSlopeShare slopes;
  if (targetSize_ != 0 && (parts.size() > 1 || roiTarget)) {
    for (size_t k = 0; k < parts.size(); ++k) {
      HV_RETURN_IF_ERROR(measurePart(parts[k], mosaicGeo, k == 0, bySlope ? &slopes : nullptr));
      reserved += parts[k].smallest;
    }
  }

  // The claim of an image on the shared bytes: its area, or, shared by
  // slope, the bytes it keeps at the threshold where all images together
  // fill what the target leaves beyond their smallest outputs.
  if (bySlope) slopes.findThreshold(targetSize_ - start - reserved);
  for (OutputPart& part : parts) {
    part.claim = bySlope ? slopes.bytesAtThreshold(part.slopes) : pixelArea(part.clipped);
    claims += part.claim;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Optimizer::measurePart(OutputPart& part, const HVGeoCoord& mosaicGeo, bool first,
                                     HVSlopeShare* slopes) {
  std::unique_ptr<HVMetadataUpdater> updater;
  std::unique_ptr<HVMetadataUpdater> containerUpdater;
  std::unique_ptr<HVOX3TileOptimizer> tile;
  HV_RETURN_IF_ERROR(prepareImage(part.index, part.clipped, part.part, mosaicGeo, nullptr, first,
                                  tile, updater, containerUpdater));
  if (slopes != nullptr) {
    HVSlopeBins* bins = nullptr;
    HV_RETURN_IF_ERROR(slopes->beginImage(bins));
    HV_RETURN_IF_ERROR(tile->measureSlopes(*bins));
    HV_RETURN_IF_ERROR(slopes->endImage(part.slopes));
  }
  HVDynamicMemStream smallest;
  HV_RETURN_IF_ERROR(smallest.open());
  HV_RETURN_IF_ERROR(tile->writeSmallest(smallest, first));
  part.smallest = smallest.tell();
  if (part.smallest < 0) return HV_STATUS_FAILURE;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3Optimizer::optimizeItems(HVStream& output) {
  if (inputImage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Positions past the stream's limit would fail in the middle of an item.
  if (output.positionLimit() < INT64_MAX) return HV_STATUS_WRITER_OPEN_OUTPUT;
  const HVScene* roi = roiScene_.get();
  if (roi != nullptr) {
    if (roi->getMagnification() < inputImage_->image().getMinMag() || !isValidScene(*roi)) {
      return HV_STATUS_WRITER_BAD_AOI_SCENE;
    }
  }

  std::vector<OutputPart> parts;
  double area = 0.0;  // the output region's area over every image it meets
  double roiArea = 0.0;
  HV_RETURN_IF_ERROR(findOutputParts(parts, area, roiArea));
  // An output without an image would be no file the readers take.
  if (parts.empty()) return HV_STATUS_WRITER_BAD_CROP_SCENE;
  // A crop reaching into the gaps between the images it meets is narrowed
  // to them: the output's picture begins where its first image does, and
  // the container's metadata and the world file must place it there.
  narrowCrop(parts);
  const HVGeoCoord mosaicGeo = mosaicGeoCoord();

  // With a target over several images (or a region's target beside it),
  // every image's smallest output is reserved before the rest of the budget
  // is shared: an image's share never falls below what it cannot do
  // without, and every target at or above the smallest output holds.
  const bool roiTarget = roi != nullptr && roiTargetSize_ != 0;
  int64_t start = 0;
  HV_RETURN_IF_ERROR(tellOutput(output, start));
  int64_t reserved = 0;
  double claims = 0.0;
  HV_RETURN_IF_ERROR(measureParts(parts, mosaicGeo, start, roiTarget, reserved, claims));
  TargetShare share(targetSize_, roiTarget ? roiTargetSize_ : 0, roiArea, reserved, claims);

  HVProgressScaler scaler(progress_, area);
  for (size_t k = 0; k < parts.size(); ++k) {
    const OutputPart& part = parts[k];
    // Declared before the image's optimizer, which borrows them until write.
    std::unique_ptr<HVMetadataUpdater> updater;
    std::unique_ptr<HVMetadataUpdater> containerUpdater;
    std::unique_ptr<HVOX3TileOptimizer> tile;
    HV_RETURN_IF_ERROR(prepareImage(part.index, part.clipped, part.part, mosaicGeo,
                                    progress_ != nullptr ? &scaler : nullptr, k == 0, tile,
                                    updater, containerUpdater));
    int64_t position = 0;
    HV_RETURN_IF_ERROR(tellOutput(output, position));
    scaler.setOffset(scaler.offset() + scaler.scale());
    scaler.setScale(area > 0.0 ? pixelArea(part.clipped) / area : 0.0);
    const bool hasROI = tile->roiEngine() != nullptr;
    HV_RETURN_IF_ERROR(setEnds(*tile, share.next(part.smallest, part.roiArea, part.claim,
                                                 static_cast<double>(position), hasROI)));
    HV_RETURN_IF_ERROR(tile->write(output, k == 0));
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
