#include "optimizer/optimizer_driver.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "image/image.h"
#include "image/image_scene.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/metadata_block.h"
#include "optimizer/tile_optimizer.h"
#include "ox3/container.h"
#include "ox3/geometry.h"
#include "ox3/item.h"
#include "support/level.h"

namespace Halvern {

namespace {

// A double truncated toward zero into an int64, saturating at its range (a
// NaN gives 0).
int64_t truncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (!(v < 9223372036854775807.0)) return INT64_MAX;
  if (!(v > -9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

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

// The directory of a path resolved, followed by its last component; the path
// itself when the directory cannot be resolved.
std::string absolutePath(const char* path) {
  std::string p(path);
  const size_t slash = p.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  char* resolved = realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return p;
  std::string result(resolved);
  std::free(resolved);
  if (result.empty() || result.back() != '/') result += '/';
  return result + base;
}

}  // namespace

bool isSameFile(const HVFileSpec& a, const HVFileSpec& b) {
  if (a.path() == nullptr || b.path() == nullptr) return false;
  struct stat sa {};
  struct stat sb {};
  const bool aExists = ::stat(a.path(), &sa) == 0;
  const bool bExists = ::stat(b.path(), &sb) == 0;
  if (aExists && bExists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (aExists != bExists) return false;
  return absolutePath(a.path()) == absolutePath(b.path());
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
  if (size < HV_OPTIMIZER_SMALLEST_BLOCK_SIZE || size > blockSizeLimit_) {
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

  HVStream* stream = nullptr;
  if (useWin32Streams_) {
    stream = openFile64StreamRead(inputSpec_);
  } else {
    const int64_t size = inputSpec_.size();
    stream = size < INT32_MAX ? openFileStreamRead(inputSpec_) : openFile64StreamRead(inputSpec_);
  }
  if (stream == nullptr) return HV_STATUS_WRITER_OPEN_INPUT;
  inputStream_.reset(stream);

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

HVStatus HVOX3Optimizer::writeOutput(const HVFileSpec& output) {
  outputCreated_ = false;
  if (inputImage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Writing over the input would destroy it while it is read.
  if (isSameFile(output, inputSpec_)) return HV_STATUS_WRITER_OPEN_OUTPUT;
  // The output is always written through 64-bit offsets: whatever the
  // input's size, it may pass 2 GiB.
  HVStream* stream = openFile64StreamWrite(output);
  if (stream == nullptr) return HV_STATUS_WRITER_OPEN_OUTPUT;
  outputCreated_ = true;

  HVStatus status = optimizeItems(*stream);
  // A failed close may have lost buffered bytes.
  const HVStatus closed = closeAndDeleteStream(stream);
  if (status == HV_STATUS_SUCCESS) status = closed;
  if (status != HV_STATUS_SUCCESS) {
    output.remove();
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

double HVOX3Optimizer::totalArea(const HVScene& scene) {
  double total = 0.0;
  const uint32_t count = static_cast<uint32_t>(container_->imageList().size());
  for (uint32_t i = 0; i < count; ++i) {
    HVScene out;
    HVScene clipped;
    if (inputImage_->queryTile(i, scene, out, clipped)) total += sceneArea(clipped);
  }
  return total;
}

HVStatus HVOX3Optimizer::applyParams(HVOX3TileOptimizer& tile) const {
  if (tempStream_ != nullptr && !tile.setTempStream(tempStream_)) {
    return HV_STATUS_WRITER_INVALID_TEMP_STREAM;
  }
  return applyTo(tile);
}

HVStatus HVOX3Optimizer::optimizeItems(HVStream& output) {
  if (inputImage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Positions past the stream's limit would fail in the middle of an item.
  if (output.positionLimit() < INT64_MAX) return HV_STATUS_WRITER_OPEN_OUTPUT;
  const HVImage& image = inputImage_->image();
  const HVScene outputScene =
      cropScene_ != nullptr
          ? *cropScene_
          : HVScene(0.0, 0.0, static_cast<double>(image.getWidth()),
                    static_cast<double>(image.getHeight()), 1.0);
  const double area = totalArea(outputScene);

  const HVScene* roi = roiScene_.get();
  double roiArea = 0.0;
  if (roi != nullptr) {
    if (roi->getMagnification() < image.getMinMag() || !isValidScene(*roi)) {
      return HV_STATUS_WRITER_BAD_AOI_SCENE;
    }
    roiArea = totalArea(*roi);
  }

  HVProgressScaler scaler(progress_, area);
  double remaining = area;
  bool first = true;
  const HVGeoCoord* imageGeo = image.getGeoCoord();
  HVGeoCoord mosaicGeo = imageGeo != nullptr ? *imageGeo : HVGeoCoord();
  if (worldOffsetSet_) {
    mosaicGeo.setXOrigin(mosaicGeo.getXOrigin() + worldOffsetX_);
    mosaicGeo.setYOrigin(mosaicGeo.getYOrigin() + worldOffsetY_);
  }

  const HVOX3ImageList& list = container_->imageList();
  const uint32_t count = static_cast<uint32_t>(list.size());
  for (uint32_t i = 0; i < count; ++i) {
    const HVOX3ImageEntry entry = list[i];
    HVScene part;
    HVScene clipped;
    if (!inputImage_->queryTile(i, outputScene, part, clipped)) continue;
    const HVScene c = toFullResolution(clipped);
    part = toFullResolution(part);

    // Declared before the image's optimizer, which borrows it until write.
    std::unique_ptr<HVMetadataUpdater> updater;
    auto tile = std::make_unique<HVOX3TileOptimizer>(
        container_.get(), entry.imageId, progress_ != nullptr ? &scaler : nullptr, interrupt_);
    HV_RETURN_IF_ERROR(tile->init());
    HV_RETURN_IF_ERROR(applyParams(*tile));

    const int64_t position = output.tell();
    if (position < 0) {
      const HVStatus error = output.getLastError();
      return error != HV_STATUS_SUCCESS ? error : HV_STATUS_FAILURE;
    }
    const double p = static_cast<double>(position);
    const double a = static_cast<double>(static_cast<int64_t>(c.getPixelWidth()) *
                                         static_cast<int64_t>(c.getPixelHeight()));
    scaler.setOffset(scaler.offset() + scaler.scale());
    scaler.setScale(area > 0.0 ? a / area : 0.0);

    if (targetSize_ != 0) {
      const double t = remaining > 0.0 ? a / remaining : 1.0;
      const double target = static_cast<double>(targetSize_);
      double end = 0.0;
      if (roi == nullptr) {
        end = p + (target - p) * t;
        remaining -= a;
      } else {
        end = p + target * t;
      }
      // A share that truncates to 0 would mean "no target".
      int64_t endPosition = truncateToInt64(end);
      if (endPosition < 1) endPosition = 1;
      if (!tile->setTargetSize(endPosition)) return HV_STATUS_WRITER_INVALID_FILESIZE;
    }

    if (cropScene_ != nullptr) HV_RETURN_IF_ERROR(tile->setCropRegion(pixelRect(c), nearestLevel(c)));

    if (roi != nullptr) {
      HVScene roiPart;
      HVScene roiClipped;
      if (inputImage_->queryTile(i, *roi, roiPart, roiClipped)) {
        const HVScene r = toFullResolution(roiClipped);
        HV_RETURN_IF_ERROR(tile->setROIRegion(pixelRect(r), nearestLevel(r), roiWeight_));
        if (roiTargetSize_ != 0) {
          const double share = roiArea > 0.0 ? sceneArea(r) / roiArea : 1.0;
          int64_t end = truncateToInt64(p + static_cast<double>(roiTargetSize_) * share);
          if (end < 1) end = 1;
          if (!tile->setROITargetSize(end)) return HV_STATUS_WRITER_INVALID_FILESIZE;
        }
      }
    }

    if (worldOffsetSet_) tile->setWorldOffset(worldOffsetX_, worldOffsetY_);

    const HVOX3ItemId metadataId(HV_OX3_ITEM_ID_METADATA, 0, entry.imageId);
    if (tile->hasItem(metadataId)) {
      if (!writeMetadata_) {
        HV_RETURN_IF_ERROR(tile->deleteItem(metadataId));
      } else if (cropScene_ != nullptr || roi != nullptr) {
        updater = std::make_unique<HVMetadataUpdater>();
        if (cropScene_ != nullptr) {
          // The georeferencing of the image's part, from where that part
          // lies in the whole input.
          const HVGeoCoord partGeo = mosaicGeo.forScene(part);
          updater->setCrop(&c, &partGeo);
        }
        if (roi != nullptr) updater->setROI(roi, HV_AOI_METHOD_WEIGHT, roiWeight_);
        HV_RETURN_IF_ERROR(tile->modifyItem(metadataId, updater.get()));
      }
    }

    HV_RETURN_IF_ERROR(tile->write(output, first));
    first = false;
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
