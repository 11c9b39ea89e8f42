/*
 * Presents the images of an OX3 container as one picture by acting as both a reader and the tile
 * provider of a mosaic that it owns. Set-up fills the tile table, settles the memory model,
 * records each tile's kind and only then initialises the mosaic, because the mosaic calls back
 * into createTileImage, which relies on all three. Reads go the other way: decodeBegin picks the
 * mosaic or a resample filter over it, and decodeStrip and decodeEnd forward to that choice. Both
 * directions share one state object, whose allocation may have failed, so the entry points test it
 * before use.
 */
#include "tiled/tiled_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "image/image_stage.h"
#include "image/pixel.h"
#include "image/resample_filter.h"
#include "ox2/ox2_reader.h"
#include "ox3/aux_record.h"
#include "ox3/container.h"
#include "ox3/file_header.h"
#include "ox3/image_info.h"
#include "ox3/ox3_reader.h"
#include "support/level.h"
#include "support/saturating.h"
#include "support/stream.h"

namespace Halvern {

struct HVTiledReaderState {
  HVOX3FileContainer* container = nullptr;  // borrowed
  // Kept beside the vector's own size so that set-up can compare the two before it trusts the
  // table.
  uint32_t tileCount = 0;
  std::vector<HVTiledReaderTile> tiles;
  // Tells a caller's list from no list: an explicit list of zero ids sets this and stays empty,
  // whereas without it set-up takes every image of the container.
  bool haveTileTable = false;
  // Non-null also marks that set-up has got as far as the mosaic; setupTiles refuses to run again
  // from then on, even if the mosaic then failed to initialise.
  std::unique_ptr<HVMosaicFilter> mosaic;
  HVStream* worldFileStream = nullptr;  // borrowed until the set-up has used it
  // Only ever grows, as createTileImage meets tiles with more levels; giving a tile back does not
  // lower it.
  uint8_t largestLevelCount = 0;
  HVInterruptDelegate* interrupt = nullptr;  // borrowed
  // The memory model the tiles are made with; chooseMemoryModel may raise
  // it to the partial one.
  uint32_t memoryModel = 0;
  // The stage the current read goes through: the mosaic, or a resample
  // filter over it for a magnification between levels.
  std::unique_ptr<HVResampleFilter> resample;
  // Not owned: points at the mosaic or at the resample filter above. It is non-null only between a
  // successful decodeBegin and decodeEnd, which is how the strip calls detect a wrong order.
  HVImageStage* reading = nullptr;
};

namespace {

// The OX3 description's colour code of a colour space, for the pixels of
// the auxiliary record.
uint32_t ox3ColourCode(HVColorSpace colorSpace) {
  // A colour space without a case of its own gives 0.
  switch (colorSpace) {
    case HV_COLORSPACE_RGB:
      return 10;
    case HV_COLORSPACE_CMYK:
      return 11;
    case HV_COLORSPACE_GREYSCALE:
      return 1;
    case HV_COLORSPACE_MULTIBAND:
      return 5;
    default:
      return 0;
  }
}

}  // namespace

uint32_t tiledMemoryModel(uint32_t readerModel, uint64_t estimateSum) {
  // The comparison is strict: with model 1, a sum of exactly 268435456 bytes (1 << 28) keeps model
  // 1, and one byte more gives model 2. Any other model is returned whatever the sum is.
  if (readerModel == HV_TILED_READER_MEMORY_BY_ESTIMATE &&
      estimateSum > HV_TILED_READER_PARTIAL_THRESHOLD) {
    return HV_TILED_READER_MEMORY_PARTIAL;
  }
  return readerModel;
}

HVOvrinTiledImageReader::HVOvrinTiledImageReader(HVOX3FileContainer* container,
                                                 const uint32_t* tileIds, uint32_t tileCount,
                                                 HVStream* worldFileStream, uint32_t memoryModel,
                                                 uint32_t streamUsage)
    : HVOvrinImageReader(memoryModel, streamUsage, worldFileStream != nullptr),
      state_(new (std::nothrow) HVTiledReaderState) {
  // A constructor cannot return a status, so a failed allocation is left as a null state, which
  // setupTiles turns into HV_STATUS_NO_MEMORY.
  if (state_ == nullptr) return;
  state_->container = container;
  state_->worldFileStream = worldFileStream;
  state_->memoryModel = memoryModel;
  if (tileIds == nullptr) return;
  // An allocation failure leaves no table; initialize reports it.
  try {
    state_->tiles.resize(tileCount);
  } catch (...) {
    state_->tiles.clear();
    return;
  }
  for (uint32_t i = 0; i < tileCount; ++i) state_->tiles[i].tileId = tileIds[i];
  // Set together with the flag below, and only after every id is in place, so the table is never
  // marked as present while half filled.
  state_->tileCount = tileCount;
  state_->haveTileTable = true;
}

HVOvrinTiledImageReader::~HVOvrinTiledImageReader() {
  // The mosaic gives its open tiles back through this reader: it goes while
  // the reader is whole, after the filter that reads it.
  if (state_ != nullptr) {
    state_->resample.reset();
    state_->mosaic.reset();
  }
  state_.reset();
}

HVStatus HVOvrinTiledImageReader::initialize() {
  // The base goes first, since the set-up that follows writes properties and georeferencing into
  // this reader.
  HV_RETURN_IF_ERROR(HVOvrinImageReader::initialize());
  return setupTiles();
}

HVStatus HVOvrinTiledImageReader::setupTiles() {
  if (state_ == nullptr) return HV_STATUS_NO_MEMORY;
  if (state_->container == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (state_->mosaic != nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  HVOX3FileContainer& container = *state_->container;

  if (!state_->haveTileTable) {
    const HVOX3ImageList& images = container.imageList();
    // The count is narrowed to 32 bits below; a longer list would otherwise be cut short without
    // notice.
    if (images.size() > std::numeric_limits<uint32_t>::max()) return HV_STATUS_OX3_BAD_ARGUMENT;
    try {
      state_->tiles.resize(images.size());
    } catch (...) {
      return HV_STATUS_NO_MEMORY;
    }
    for (size_t i = 0; i < images.size(); ++i) state_->tiles[i].tileId = images[i].imageId;
    state_->tileCount = static_cast<uint32_t>(images.size());
    state_->haveTileTable = true;
  }
  if (state_->tiles.size() != state_->tileCount) return HV_STATUS_NO_MEMORY;
  setTileCount(state_->tileCount);

  // Must precede the mosaic: the tile readers it causes to be created are handed the model stored
  // here.
  HV_RETURN_IF_ERROR(chooseMemoryModel());

  // Kinds are settled for the whole table before the mosaic exists, because createTileImage
  // chooses the reader by kind and rejects the initial 0. One unknown image fails the whole set-up
  // rather than being left out.
  for (HVTiledReaderTile& tile : state_->tiles) {
    HVOX3ImageEntry entry;
    HV_RETURN_IF_ERROR(container.findImage(tile.tileId, entry));
    switch (entry.kind) {
      case HV_OX3_IMAGE_NATIVE:
        tile.kind = HV_TILED_READER_TILE_OX3;
        break;
      case HV_OX3_IMAGE_OX2:
        tile.kind = HV_TILED_READER_TILE_OX2;
        break;
      default:
        return HV_STATUS_READER_UNKNOWN_TILE_FORMAT;
    }
  }

  // The mosaic gets this reader as its tile provider, so initialising it re-enters createTileImage
  // on this same object.
  std::unique_ptr<HVMosaicFilter> mosaic(new (std::nothrow)
                                             HVMosaicFilter(this, nullptr, false, true, false));
  if (mosaic == nullptr) return HV_STATUS_NO_MEMORY;
  // Kept before it is initialised: a failing set-up may leave tiles open,
  // and the mosaic gives them back when it goes.
  state_->mosaic = std::move(mosaic);
  HV_RETURN_IF_ERROR(state_->mosaic->initialize());
  HV_RETURN_IF_ERROR(state_->mosaic->setTolerantTransparency(true));

  // Only an initialised mosaic has properties worth copying; from here on this reader describes
  // the whole picture instead of a single tile.
  HV_RETURN_IF_ERROR(copyPropertiesFrom(*state_->mosaic));
  // The override in this class runs here, and as the mosaic is now stored, both the reader and the
  // mosaic get the same height.
  HV_RETURN_IF_ERROR(setStripHeight(HV_TILED_READER_STRIP_HEIGHT));

  bool worldFileFound = false;
  HVStream* worldFile = state_->worldFileStream;
  // Forgotten before use, so the borrowed pointer is not kept past set-up, even when applying the
  // world file fails.
  state_->worldFileStream = nullptr;
  HV_RETURN_IF_ERROR(applyWorldFile(nullptr, worldFile, worldFileFound));
  return writeGeoToMetadata();
}

HVStatus HVOvrinTiledImageReader::chooseMemoryModel() {
  if (state_ == nullptr) return HV_STATUS_NO_MEMORY;
  if (state_->container == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVOX3FileContainer& container = *state_->container;
  // Held open across the loop so that the estimates share one opening. From here to closeStream
  // the code must leave the loop by break, not return, or the stream would stay open.
  HV_RETURN_IF_ERROR(container.openStream());

  uint64_t sum = 0;
  HVStatus status = HV_STATUS_SUCCESS;
  if (state_->memoryModel == HV_TILED_READER_MEMORY_BY_ESTIMATE) {
    for (const HVTiledReaderTile& tile : state_->tiles) {
      HVOX3ImageEntry entry;
      status = container.findImage(tile.tileId, entry);
      if (status != HV_STATUS_SUCCESS) break;
      // Embedded OX2 tiles add nothing to the sum, yet createOX2TileReader still passes them the
      // model that results from it.
      if (entry.kind == HV_OX3_IMAGE_OX2) continue;
      if (entry.kind != HV_OX3_IMAGE_NATIVE) {
        status = HV_STATUS_READER_UNKNOWN_TILE_FORMAT;
        break;
      }
      uint64_t bytes = 0;
      status = estimateImageDecodeMemory(&container, tile.tileId, bytes);
      if (status != HV_STATUS_SUCCESS) break;
      // Saturating, because a sum that wrapped round could land under the threshold and miss the
      // partial model for the very largest inputs.
      sum = saturatingAdd(sum, bytes);
    }
  }
  // The stream is closed on every way out; the first failure is reported.
  const HVStatus closed = container.closeStream();
  HV_RETURN_IF_ERROR(status);
  HV_RETURN_IF_ERROR(closed);
  state_->memoryModel = tiledMemoryModel(state_->memoryModel, sum);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinTiledImageReader::createOX3TileReader(uint32_t tileId,
                                                      std::unique_ptr<HVImageStage>& out) {
  out.reset();
  if (state_ == nullptr) return HV_STATUS_NO_MEMORY;
  // A failed allocation leaves `out` empty while the status is still success; createTileImage
  // checks for the null stage and reports HV_STATUS_NO_MEMORY.
  out.reset(new (std::nothrow) HVOX3ImageReader(state_->container, tileId, nullptr,
                                                state_->memoryModel, getStreamUsage()));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinTiledImageReader::createOX2TileReader(uint32_t tileId,
                                                      std::unique_ptr<HVImageStage>& out) {
  out.reset();
  if (state_ == nullptr) return HV_STATUS_NO_MEMORY;
  std::unique_ptr<HVStream> stream;
  // The opened stream is moved into the new reader, so it lives as long as the tile and does not
  // depend on this function's locals.
  HV_RETURN_IF_ERROR(state_->container->openEmbeddedImage(tileId, stream));
  std::unique_ptr<HVOvrinImageReader> reader;
  HV_RETURN_IF_ERROR(
      newOX2TileReader(std::move(stream), state_->memoryModel, getStreamUsage(), reader));
  out = std::move(reader);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinTiledImageReader::createTileImage(uint32_t index, HVImageStage*& out) {
  out = nullptr;
  if (state_ == nullptr) return HV_STATUS_NO_MEMORY;
  if (index >= state_->tiles.size()) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVTiledReaderTile& tile = state_->tiles[index];

  // Owned here until the very end, so each early return below destroys the half-prepared tile and
  // leaves `out` null.
  std::unique_ptr<HVImageStage> stage;
  switch (tile.kind) {
    case HV_TILED_READER_TILE_OX3:
      HV_RETURN_IF_ERROR(createOX3TileReader(tile.tileId, stage));
      break;
    case HV_TILED_READER_TILE_OX2:
      HV_RETURN_IF_ERROR(createOX2TileReader(tile.tileId, stage));
      break;
    default:
      return HV_STATUS_READER_UNKNOWN_TILE_FORMAT;
  }
  if (stage == nullptr) return HV_STATUS_NO_MEMORY;
  // Has to come before the block size, level count and georeferencing are asked for below.
  HV_RETURN_IF_ERROR(stage->initialize());

  if (tile.kind == HV_TILED_READER_TILE_OX3) {
    const auto* ox3 = dynamic_cast<const HVOX3ImageReader*>(stage.get());
    // The creation methods are virtual, so an override may supply another kind of stage; the size
    // is then 0 and has no effect on getMaxBlockSize.
    tile.codeBlockSize = ox3 != nullptr ? ox3->getBlockSize() : 0;
  }
  if (auto* reader = dynamic_cast<HVOvrinImageReader*>(stage.get())) {
    const uint32_t levels = reader->getLevelCount();
    // Clamped before the narrowing cast: 300 levels are recorded as 255, where a plain cast to 8
    // bits would give 44.
    const uint32_t clamped = std::min<uint32_t>(levels, std::numeric_limits<uint8_t>::max());
    state_->largestLevelCount = std::max(state_->largestLevelCount, static_cast<uint8_t>(clamped));
  }

  // Applied before the table entry is filled and the stage handed over, so the mosaic and the
  // table both see the final georeferencing.
  HV_RETURN_IF_ERROR(applyAuxGeo(index, *stage));
  tile.geoCoord = stage->getGeoCoord() != nullptr ? *stage->getGeoCoord() : HVGeoCoord();
  // Ownership passes to the mosaic, which returns the stage through releaseTileImage, where it is
  // deleted.
  out = stage.release();
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinTiledImageReader::applyAuxGeo(uint32_t index, HVImageStage& stage) {
  HVOX3FileContainer& container = *state_->container;
  HVOX3ContainerIndex* items = container.indexHolder();
  // Without a container index there is no record to look up, which is a normal case and not an
  // error.
  if (items == nullptr) return HV_STATUS_SUCCESS;
  HVOX3AuxRecord record;
  bool present = false;
  // A record that cannot be read leaves the tile's own georeferencing.
  if (container.openStream() != HV_STATUS_SUCCESS) return HV_STATUS_SUCCESS;
  const HVStatus read = readImageAuxRecord(*items, state_->tiles[index].tileId, present, record,
                                           ox3ColourCode(stage.getPixelColorSpace()));
  (void)container.closeStream();  // read only
  if (read != HV_STATUS_SUCCESS || !present || !record.isPresent()) return HV_STATUS_SUCCESS;
  // The record's transform, north-up as the image readers and world files
  // have it (a negative y resolution whatever sign the record stores); the
  // coordinate system stays the tile's.
  const HVGeoCoord* current = stage.getGeoCoord();
  // Stored y resolutions of 0.5 and -0.5 both become -0.5. The two zeros replace whatever rotation
  // terms the tile had, and a tile without georeferencing gets the transform with no coordinate
  // system.
  const HVGeoCoord geo(record.xOrigin, record.yOrigin, record.xResolution,
                       -std::fabs(record.yResolution), 0.0, 0.0,
                       current != nullptr ? current->getWKT() : nullptr);
  return stage.setGeoCoord(geo);
}

HVStatus HVOvrinTiledImageReader::releaseTileImage(uint32_t /*index*/, HVImageStage* stage) {
  delete stage;
  return HV_STATUS_SUCCESS;
}

void HVOvrinTiledImageReader::setInterruptDelegate(HVInterruptDelegate* delegate) {
  if (state_ != nullptr) state_->interrupt = delegate;
  HVOvrinImageReader::setInterruptDelegate(delegate);
}

// Before the mosaic exists only the base value is set; setupTiles calls this again once there is a
// mosaic to pass it to.
HVStatus HVOvrinTiledImageReader::setStripHeight(uint32_t rows) {
  HV_RETURN_IF_ERROR(HVOvrinImageReader::setStripHeight(rows));
  if (state_ == nullptr || state_->mosaic == nullptr) return HV_STATUS_SUCCESS;
  return state_->mosaic->setStripHeight(rows);
}

HVStatus HVOvrinTiledImageReader::getDimsAtMag(double magnification, uint32_t& width,
                                               uint32_t& height) const {
  return getCoveringDimsAtMag(magnification, width, height);
}

HVStatus HVOvrinTiledImageReader::decodeBegin(const HVScene& scene) {
  if (state_ == nullptr || state_->mosaic == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Cleared first, so that nothing refers to the old filter when it is destroyed on the next line,
  // and a begin that fails leaves no stage for decodeStrip to use.
  state_->reading = nullptr;
  state_->resample.reset();
  const double m = scene.getMagnification();
  HVImageStage* stage = state_->mosaic.get();
  // True when converting the magnification to its nearest level and back does not return the same
  // value, that is, when it is not exactly a level's.
  if (!(m == levelToMag(magToNearestLevel(m)))) {
    // The tiles answer at their levels only: a level read and resampled
    // gives the whole image, never the nearest level in a corner.
    auto resample = std::make_unique<HVResampleFilter>(state_->mosaic.get(), 1.0,
                                                       getMinMag(), getMaxMag(), false);
    HV_RETURN_IF_ERROR(resample->initialize());
    state_->resample = std::move(resample);
    stage = state_->resample.get();
  }
  HV_RETURN_IF_ERROR(stage->readBegin(scene));
  // Set only after readBegin has succeeded; after a failure decodeStrip and decodeEnd answer
  // HV_STATUS_OX3_BAD_CONTEXT.
  state_->reading = stage;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOvrinTiledImageReader::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  if (state_ == nullptr || state_->reading == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  return state_->reading->readStrip(buffer, strip);
}

HVStatus HVOvrinTiledImageReader::decodeEnd() {
  if (state_ == nullptr || state_->reading == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  const HVStatus ended = state_->reading->readEnd();
  // Cleared whatever readEnd returned, so a second decodeEnd is refused. The resample filter
  // itself stays until the next decodeBegin or the destructor.
  state_->reading = nullptr;
  return ended;
}

uint32_t HVOvrinTiledImageReader::getLevelCount() {
  // Gives 0 until a tile has been created, which the mosaic's set-up brings about.
  return state_ != nullptr ? state_->largestLevelCount : 0;
}

void HVOvrinTiledImageReader::getFileVersion(uint8_t& first, uint8_t& second, uint8_t& third,
                                             uint8_t& fourth) {
  first = second = third = fourth = 0;
  if (state_ == nullptr || state_->container == nullptr) return;
  const HVOX3FileVersion& version = state_->container->fileVersion();
  first = version.bytes[0];
  second = version.bytes[1];
  third = version.bytes[2];
  fourth = version.bytes[3];
}

uint32_t HVOvrinTiledImageReader::getMaxBlockSize() const {
  uint32_t largest = 0;
  if (state_ == nullptr) return largest;
  // Tiles not yet created and OX2 tiles hold 0 and cannot raise the result; a container of OX2
  // tiles alone gives 0.
  for (const HVTiledReaderTile& tile : state_->tiles)
    largest = std::max(largest, tile.codeBlockSize);
  return largest;
}

HVStatus HVOvrinTiledImageReader::queryTile(uint32_t index, const HVScene& scene, HVScene& out,
                                            HVScene& outClipped, bool& meets) {
  meets = false;
  if (state_ == nullptr || state_->mosaic == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Checked against the mosaic's own count, since the index is passed on to the mosaic and not to
  // the tile table.
  if (index >= state_->mosaic->getTileCount()) return HV_STATUS_OX3_BAD_ARGUMENT;
  return state_->mosaic->mapTileScene(index, scene, out, outClipped, meets);
}

uint32_t HVOvrinTiledImageReader::getTileMemoryModel() const {
  // Differs from getMemoryModel once chooseMemoryModel has raised the tiles' model; the base's
  // value is only the fallback when there is no state.
  return state_ != nullptr ? state_->memoryModel : getMemoryModel();
}

const HVTiledReaderTile* HVOvrinTiledImageReader::getTile(uint32_t index) const {
  if (state_ == nullptr || index >= state_->tiles.size()) return nullptr;
  // Points into the table, which is not resized after set-up, so it holds for the reader's life;
  // the entry's contents may still change whenever the tile is created again.
  return &state_->tiles[index];
}

const HVMosaicFilter* HVOvrinTiledImageReader::getMosaic() const {
  return state_ != nullptr ? state_->mosaic.get() : nullptr;
}

}  // namespace Halvern
