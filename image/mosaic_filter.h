// HVMosaicFilter: a set of georeferenced tile images shown as one image.
//
// The tiles come from an HVMosaicTileProvider, which creates a tile's stage
// on request and takes it back when the mosaic no longer needs it. While it
// initialises, the mosaic opens every tile once to check that the tiles fit
// together (pixel layout, signs and ratios of their resolutions), derives
// its own size, georeferencing, magnification range and metadata, and
// indexes the tiles' bounding rectangles in an HVTileRTree.
//
// A strip is filled with the background pixel, then every tile that meets
// it paints its part over it in the order of the R-tree's search. A tile is
// shown through an HVEmbedFilter at its offset in the mosaic, with its
// transparent pixel see-through, and through an HVResampleFilter in between
// when its resolution or magnification range differs from the mosaic's.
// Tiles open at their first use in a read and are given back as soon as the
// read has passed their last strip, or at once when their read fails. Tile
// stages always go back through the provider; the mosaic never deletes them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/embed_filter.h"
#include "image/geo_coord.h"
#include "image/image_stage.h"
#include "image/pixel.h"
#include "image/scene.h"
#include "image/tile_rtree.h"
#include "support/status.h"

namespace Halvern {

// Makes the tiles of a mosaic. The tile count is set by the implementing
// class and must not change once a mosaic has been initialised over it.
class HVMosaicTileProvider {
 public:
  HVMosaicTileProvider() = default;
  HVMosaicTileProvider(const HVMosaicTileProvider&) = delete;
  HVMosaicTileProvider& operator=(const HVMosaicTileProvider&) = delete;
  virtual ~HVMosaicTileProvider() = default;

  // Creates and initialises the stage of tile `index`; the caller holds it
  // until it gives it back with releaseTileImage.
  HV_MUST_USE virtual HVStatus createTileImage(uint32_t index, HVImageStage*& stage) = 0;
  // Takes a stage back.
  HV_MUST_USE virtual HVStatus releaseTileImage(uint32_t index, HVImageStage* stage) = 0;

  void setTileCount(uint32_t count) { tileCount_ = count; }
  uint32_t getTileCount() const { return tileCount_; }

 private:
  uint32_t tileCount_ = 0;
};

// What the mosaic keeps of a tile from its initialisation.
struct HVMosaicTileRecord {
  uint32_t width = 0;
  uint32_t height = 0;
  double minMag = 1.0;
  double maxMag = 1.0;
  HVGeoCoord geoCoord;
  // The tile's resolution divided by the mosaic's.
  double scale = 1.0;
};

class HVMosaicFilter;

// Paints the tiles that meet a strip.
class HVTileReadVisitor : public HVTileVisitor {
 public:
  HVTileReadVisitor(HVMosaicFilter& mosaic, const HVScene& readScene, const HVScene& strip,
                    HVPixelBuffer& buffer)
      : mosaic_(mosaic), readScene_(readScene), strip_(strip), buffer_(buffer) {}
  HV_MUST_USE HVStatus visit(int32_t tileIndex) override;

 private:
  // Prepares the tile, begins its read on first use and reads the strip;
  // `begun` tells whether the tile's read has begun (and needs its end).
  HV_MUST_USE HVStatus readTile(uint32_t index, bool& begun);

  HVMosaicFilter& mosaic_;     // borrowed
  const HVScene& readScene_;   // borrowed
  const HVScene& strip_;       // borrowed
  HVPixelBuffer& buffer_;      // borrowed
};

// Sums the memory estimates of the tiles that meet a scene.
class HVTileCostVisitor : public HVTileVisitor {
 public:
  HVTileCostVisitor(HVMosaicFilter& mosaic, const HVScene& scene)
      : mosaic_(mosaic), scene_(scene) {}
  HV_MUST_USE HVStatus visit(int32_t tileIndex) override;
  uint64_t getSum() const { return sum_; }

 private:
  HVMosaicFilter& mosaic_;  // borrowed
  uint64_t sum_ = 0;
  const HVScene& scene_;    // borrowed
};

class HVMosaicFilter : public HVImageFilter {
 public:
  static constexpr uint32_t kDefaultStripHeight = 64;

  // The background pixel (null for none) is copied. With ownsProvider the
  // provider is deleted with the mosaic, else it is borrowed and must
  // outlive it.
  HVMosaicFilter(HVMosaicTileProvider* provider, const HVPixel* background,
                 bool allowScaledTiles, bool useFinestResolution, bool ownsProvider);
  ~HVMosaicFilter() override;

  // Opens every tile once and checks that the tiles fit together; derives
  // the size, georeferencing, magnification range and metadata.
  // HV_STATUS_FILTER_INVALID_ARGUMENT for no tiles, a provider that answers
  // success without a stage, a tile whose georeferencing or magnification range
  // is unusable (not finite, zero resolution) or a mosaic too large to address;
  // HV_STATUS_IMAGE_MISMATCH_DATATYPE to HV_STATUS_IMAGE_MISMATCH_BANDS for a
  // tile of another pixel layout; HV_STATUS_FILTER_INCOMPATIBLE_X_RES or
  // HV_STATUS_FILTER_INCOMPATIBLE_Y_RES for resolution signs that differ or
  // scaled tiles that are not allowed; HV_STATUS_FILTER_X_RES_NOT_SCALABLE or
  // HV_STATUS_FILTER_Y_RES_NOT_SCALABLE for ratios that are not near a power of
  // two; HV_STATUS_FILTER_XY_RES_NOT_SCALABLE for x and y ratios that differ by
  // too much. A second call answers HV_STATUS_FILTER_INVALID_ARGUMENT.
  HV_MUST_USE HVStatus initialize() override;

  HV_MUST_USE HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const override;
  int64_t getPhysicalFileSize() override { return physicalFileSize_; }
  HV_MUST_USE HVStatus scaleCoordToMag(double value, double magnification, double& out) const override;
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double magnification, double& out) const override;
  uint32_t getStripHeight() const override { return stripHeight_; }
  // Stores any value; 0.
  HV_MUST_USE HVStatus setStripHeight(uint32_t rows) override;
  // The smaller of the plain estimate of the scene and the sum of the
  // estimates of the tiles that meet it. Tiles opened here stay open until
  // the next strip releases them.
  uint64_t getSceneKilobytes(const HVScene& scene) override;
  // Always false; `out` is left as it was.
  bool clipScene(const HVScene& scene, HVScene& out) override;

  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  // The flag every tile's embed filter receives when the tile is first used
  // in a read.
  HV_MUST_USE HVStatus setTolerantTransparency(bool tolerant);
  bool getTolerantTransparency() const { return tolerantTransparency_; }

  // The part of a mosaic scene that tile `index` covers: in mosaic
  // coordinates (`out`) and in the tile's own (`outClipped`); `meets` false
  // when the scene misses the tile. A tile that cannot be prepared answers
  // its status: that is not a tile outside the scene.
  HV_MUST_USE HVStatus mapTileScene(uint32_t index, const HVScene& scene, HVScene& out, HVScene& outClipped,
                        bool& meets);

  // The georeferenced rectangle of a scene under the georeferencing.
  static HVTileRTree::Rect tileBounds(const HVScene& scene, const HVGeoCoord& geo);

  uint32_t getTileCount() const { return static_cast<uint32_t>(records_.size()); }
  const HVMosaicTileRecord& getTileRecord(uint32_t index) const { return records_[index]; }
  // Whether tile `index` is open (its stage held) / has a wrapper, and its
  // use count; for tests and diagnostics.
  bool isTileOpen(uint32_t index) const { return tileImages_[index] != nullptr; }
  HVEmbedFilter* getTileWrapper(uint32_t index) const { return wrappers_[index].get(); }
  int32_t getTileUseCount(uint32_t index) const { return useCounts_[index]; }

 private:
  friend class HVTileReadVisitor;
  friend class HVTileCostVisitor;

  // The steps of initialize. initializeTiles opens every tile once, takes
  // in its facts (addTile) and gives it back, then derives the mosaic's own
  // description from them. Each step of addTile answers the failure it finds
  // and leaves the stage for the caller to give back.
  struct TileSummary;
  HV_MUST_USE HVStatus initializeTiles(uint32_t count);
  HV_MUST_USE HVStatus addTile(uint32_t index, HVImageStage& stage, TileSummary& summary);
  // The tile's georeferencing and magnification range, checked, with its
  // size into its record.
  HV_MUST_USE HVStatus recordTile(uint32_t index, HVImageStage& stage, const HVGeoCoord* geo);
  // The first tile gives the mosaic its properties, background pixel, WKT
  // and resolution signs.
  HV_MUST_USE HVStatus adoptFirstTile(HVImageStage& stage, const HVGeoCoord& geo, TileSummary& summary);
  // Every further tile matches the first in pixel layout and resolution
  // signs; with useFinestResolution its finer resolution becomes the
  // mosaic's.
  HV_MUST_USE HVStatus checkFurtherTile(HVImageStage& stage, const HVGeoCoord& geo, TileSummary& summary);
  // The tile's bounding rectangle into the R-tree.
  HV_MUST_USE HVStatus indexTile(uint32_t index, const HVGeoCoord& geo);
  // Property flag, input names and file size, size and georeferencing.
  HV_MUST_USE HVStatus describeMosaic(const TileSummary& summary);
  // The magnification range that the scales of all tiles allow.
  HV_MUST_USE HVStatus deriveMagRange(uint32_t count);
  HV_MUST_USE HVStatus checkTileScale(uint32_t index, double& lowerMag, double& upperMag);
  // Opens the tile if needed and builds its wrapper.
  HV_MUST_USE HVStatus prepareTile(uint32_t index, HVEmbedFilter*& wrapper);
  HV_MUST_USE HVStatus buildWrapper(uint32_t index);
  // Ends finished tile reads and closes tiles no longer in use.
  HV_MUST_USE HVStatus releaseTiles();
  // Deletes the tile's wrapper and gives its stage back.
  HV_MUST_USE HVStatus closeTile(uint32_t index);
  // After a failed read of the tile: ends its read when one was begun and
  // closes it; the statuses of both are set aside for the failure's.
  void abandonTile(uint32_t index, bool readBegun);

  std::unique_ptr<HVMosaicTileProvider> ownedProvider_;  // set exactly when owned
  HVMosaicTileProvider* provider_;                       // borrowed unless owned
  std::unique_ptr<HVPixel> background_;
  bool allowScaledTiles_;
  bool useFinestResolution_;
  std::vector<HVMosaicTileRecord> records_;
  int64_t physicalFileSize_ = 0;
  std::unique_ptr<HVTileRTree> rtree_;
  std::vector<HVImageStage*> tileImages_;  // held from the provider; never deleted here
  std::vector<std::unique_ptr<HVEmbedFilter>> wrappers_;
  std::vector<int32_t> useCounts_;
  bool tolerantTransparency_ = false;
  uint32_t stripHeight_ = kDefaultStripHeight;
  std::unique_ptr<HVPixel> fillPixel_;
  bool initialized_ = false;
};

// A positive ratio x = m x 2^e (m in [0.5, 1)) is near a power of two when
// m' = (m < 0.75 ? 2m : m) lies within 0.01 of 1; zero, negative and
// non-finite ratios never are.
bool isNearPowerOfTwo(double x);
// 2^e, or 2^(e - 1) when m < 0.75: the p with 0.75 p <= x < 1.5 p. 0 for a
// ratio that is not positive and finite.
double nearestPowerOfTwo(double x);

}  // namespace Halvern
