// The reader with which an OX3 input is opened: every image (tile) of an OX3
// container, native or an embedded OX2 stream, shown as one image through a
// mosaic.
//
// The reader is the mosaic's tile provider: it creates a tile's reader when
// the mosaic asks for it (HVOX3ImageReader or HVOX2ImageReader), gives the
// tile the georeferencing of its auxiliary record, and keeps per tile what
// the optimizer needs, above all the largest code-block size. Before any tile
// is made it chooses one memory model for all native tiles from the sum of
// their decoding-memory estimates.
//
// Life: construct over an open container (borrowed; it must outlive the
// reader), initialize() (tile table, memory model, mosaic, properties; the
// mosaic's set-up creates every tile once), then read any number of times.
#pragma once

#include <cstdint>
#include <memory>

#include "image/geo_coord.h"
#include "image/mosaic_filter.h"
#include "image/scene.h"
#include "ox3/ovrin_reader_base.h"
#include "support/status.h"

namespace Halvern {

class HVImageStage;
class HVOX3FileContainer;
class HVPixelBuffer;
class HVStream;
struct HVTiledReaderState;

// Tile kinds of the tile table.
constexpr uint32_t HV_TILED_READER_TILE_OX2 = 1;
constexpr uint32_t HV_TILED_READER_TILE_OX3 = 2;
// The reader memory model that lets each native tile choose by its own
// estimate, and the one that makes every native tile decode with the
// partial model.
constexpr uint32_t HV_TILED_READER_MEMORY_BY_ESTIMATE = 1;
constexpr uint32_t HV_TILED_READER_MEMORY_PARTIAL = 2;
// Above this sum of the native tiles' estimates (bytes) every native tile
// decodes with the partial model.
constexpr uint64_t HV_TILED_READER_PARTIAL_THRESHOLD = uint64_t{1} << 28;
// The reader's strip height.
constexpr uint32_t HV_TILED_READER_STRIP_HEIGHT = 64;

// The memory model for all tiles: the partial one when the reader lets the
// tiles choose and the summed estimate exceeds the threshold; otherwise the
// reader's model unchanged.
uint32_t tiledMemoryModel(uint32_t readerModel, uint64_t estimateSum);

struct HVTiledReaderTile {
  uint32_t tileId = 0;         // the image id in the container
  uint32_t kind = 0;           // HV_TILED_READER_TILE_OX3 or _OX2
  uint32_t codeBlockSize = 0;  // 0 until the tile's reader was made; 0 for OX2
  HVGeoCoord geoCoord;         // the tile's final georeferencing, refreshed per creation
};

class HVOvrinTiledImageReader : public HVOvrinImageReader, public HVMosaicTileProvider {
 public:
  // With tileIds the tile table holds those ids (copied; kinds filled by the
  // set-up); without, the set-up takes every image of the container. The
  // world-file stream is borrowed and used once by initialize. The optimizer
  // passes (container, nullptr, 0, nullptr, 1, 3).
  HVOvrinTiledImageReader(HVOX3FileContainer* container, const uint32_t* tileIds,
                          uint32_t tileCount, HVStream* worldFileStream, uint32_t memoryModel,
                          uint32_t streamUsage);
  ~HVOvrinTiledImageReader() override;

  // The metadata database, then the tiles and the mosaic. After a failure
  // the reader must not be read. HV_STATUS_READER_UNKNOWN_TILE_FORMAT for an
  // image of an unknown kind, HV_STATUS_OX3_BAD_ARGUMENT for a tile id the
  // container does not list; the statuses of the estimates, the tile readers
  // and the mosaic.
  HV_MUST_USE HVStatus initialize() override;

  // -1: the reader is given no file of its own.
  int64_t getPhysicalFileSize() override { return -1; }
  // Kept in the tile state; the reader's own strip reads check it.
  void setInterruptDelegate(HVInterruptDelegate* delegate) override;
  // Stored as the reader's, then passed to the mosaic.
  HV_MUST_USE HVStatus setStripHeight(uint32_t rows) override;

  // The size at a magnification, every sample kept: the mosaic's.
  HV_MUST_USE HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const override;

  // The mosaic's readBegin, readStrip and readEnd. A magnification between
  // two levels is read through a resample filter over the mosaic, from a
  // level, so the whole image comes at the size declared for it.
  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  // The largest level count of the tiles created so far.
  uint32_t getLevelCount() override;
  // The container's file header version.
  void getFileVersion(uint8_t& first, uint8_t& second, uint8_t& third, uint8_t& fourth) override;

  // A new, uninitialised reader of the tile's embedded OX2 stream (which it
  // owns) or of the native tile.
  HV_MUST_USE virtual HVStatus createOX2TileReader(uint32_t tileId, std::unique_ptr<HVImageStage>& out);
  HV_MUST_USE virtual HVStatus createOX3TileReader(uint32_t tileId, std::unique_ptr<HVImageStage>& out);
  // The memory model for all tiles from the native tiles' estimates (see
  // tiledMemoryModel); the estimates are summed only when the reader's
  // model is HV_TILED_READER_MEMORY_BY_ESTIMATE.
  HV_MUST_USE virtual HVStatus chooseMemoryModel();

  // The mosaic's tile provider: the initialised stage of table entry
  // `index`, the caller's until given back; and giving it back (deleted;
  // null allowed).
  HV_MUST_USE HVStatus createTileImage(uint32_t index, HVImageStage*& out) override;
  HV_MUST_USE HVStatus releaseTileImage(uint32_t index, HVImageStage* stage) override;

  // The largest code-block size of the tile table (every tile has been
  // created once by initialize).
  uint32_t getMaxBlockSize() const;
  // The part of a mosaic scene that tile `index` covers, in mosaic (out) and
  // tile (outClipped) coordinates; `meets` false when none. The mosaic's
  // status for a tile it cannot prepare; HV_STATUS_OX3_BAD_ARGUMENT for an
  // index beyond the tiles, HV_STATUS_OX3_BAD_CONTEXT before initialize.
  HV_MUST_USE HVStatus queryTile(uint32_t index, const HVScene& scene, HVScene& out, HVScene& outClipped,
                     bool& meets);

  // The memory model the tiles are made with (after chooseMemoryModel).
  uint32_t getTileMemoryModel() const;
  // Entry `index` of the tile table; null outside it.
  const HVTiledReaderTile* getTile(uint32_t index) const;
  // Null before initialize.
  const HVMosaicFilter* getMosaic() const;

 private:
  HV_MUST_USE HVStatus setupTiles();
  HV_MUST_USE HVStatus applyAuxGeo(uint32_t index, HVImageStage& stage);

  std::unique_ptr<HVTiledReaderState> state_;
};

}  // namespace Halvern
