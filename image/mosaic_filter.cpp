/*
 * Assembles strips of one large image from many tiles that are opened on demand. initialize must
 * succeed first: it takes the tiles in index order, lets tile 0 set the layout, and fills the
 * per-tile tables and the R-tree that later calls search. decodeStrip then paints the background,
 * sends HVTileReadVisitor to the tiles under the strip and calls releaseTiles, which counts calls,
 * so strips should come once each from top to bottom. All share useCounts_: -1 means no wrapper, 0
 * a wrapper with no read running, and a positive count the strips left in a running read.
 */
#include "image/mosaic_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "image/image_scene.h"
#include "image/metadata_access.h"
#include "image/resample_filter.h"
#include "support/exception.h"
#include "support/saturating.h"

namespace Halvern {

namespace {

bool finite(double v) { return std::isfinite(v); }

// A usable resolution: finite and not zero.
bool usableResolution(double v) { return std::isfinite(v) && v != 0.0; }

// Offsets and sizes in mosaic pixels must stay within the 32-bit range of
// scene positions.
constexpr double kMaxPixelExtent = 2147483647.0;

// Zero counts as positive here; recordTile has already turned zero resolutions away before this is
// used.
bool sameSign(double a, double b) { return (a < 0.0) == (b < 0.0); }

}  // namespace

// frexp gives x as m times a power of two with m in [0.5, 1), and doubling a small m moves it next
// to 1. For 2.01, m is 0.5025 and becomes 1.005, which passes; for 3, m is 0.75 and fails.
bool isNearPowerOfTwo(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return false;
  int exponent = 0;
  double m = std::frexp(x, &exponent);
  if (m < 0.75) m *= 2.0;
  return std::fabs(m - 1.0) < 0.01;
}

// The switch lies at three quarters of a power: 3 has m = 0.75 and exponent 2 and gives 4, while
// 2.9 has m = 0.725, drops the exponent to 1 and gives 2.
double nearestPowerOfTwo(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return 0.0;
  int exponent = 0;
  const double m = std::frexp(x, &exponent);
  if (m < 0.75) --exponent;
  return std::ldexp(1.0, exponent);
}

// ---------------------------------------------------------------------------
// Visitors

HVStatus HVTileReadVisitor::visit(int32_t tileIndex) {
  // begun is filled in by readTile even when it fails, so abandonTile knows whether there is a
  // read to end.
  const uint32_t index = static_cast<uint32_t>(tileIndex);
  bool begun = false;
  const HVStatus status = readTile(index, begun);
  // A tile whose read failed goes back at once (the strip's other tiles are
  // left as they are).
  if (status != HV_STATUS_SUCCESS) mosaic_.abandonTile(index, begun);
  return status;
}

HVStatus HVTileReadVisitor::readTile(uint32_t index, bool& begun) {
  HVEmbedFilter* wrapper = nullptr;
  HV_RETURN_IF_ERROR(mosaic_.prepareTile(index, wrapper));
  // The reference is taken after prepareTile, because building a wrapper resets the count to 0. A
  // count of 1 or more means an earlier strip began the read, so this strip just continues it.
  int32_t& useCount = mosaic_.useCounts_[index];
  begun = useCount >= 1;
  if (useCount < 1) {
    // The tile's read has not begun: it runs from this strip down to the
    // tile's last row in the mosaic's read.
    HV_RETURN_IF_ERROR(wrapper->setStripHeight(mosaic_.getStripHeight()));
    // Both settings must reach the wrapper before readBegin: the strip count taken below is used
    // up by one per mosaic strip, so the tile has to be cut into strips of the mosaic's height.
    HV_RETURN_IF_ERROR(wrapper->setTolerantTransparency(mosaic_.getTolerantTransparency()));
    HVScene mapped;
    // A tile that contributes nothing is a success with its count left at 0, and the releaseTiles
    // call that ends this strip closes it again.
    if (!wrapper->mapToInput(readScene_, mapped)) return HV_STATUS_SUCCESS;
    if (mapped.getPixelWidth() <= 0 || mapped.getPixelHeight() <= 0) return HV_STATUS_SUCCESS;
    const double m = strip_.getMagnification();
    // mapToInput answers in the tile's own coordinates, so the tile's offset is added to get the
    // bottom edge in mosaic rows. With mapped y 0, offset 100 and height 200, the bottom is row
    // 300.
    const double bottom = mapped.getY() + wrapper->offsetYAtMag(m) + mapped.getHeight();
    // The negated comparison also turns away a bottom that is not a number.
    if (!(bottom > strip_.getY())) return HV_STATUS_SUCCESS;
    const HVScene tileRead(strip_.getX(), strip_.getY(), strip_.getWidth(),
                           bottom - strip_.getY(), m);
    if (tileRead.getPixelHeight() <= 0) return HV_STATUS_SUCCESS;
    HV_RETURN_IF_ERROR(wrapper->readBegin(tileRead));
    // Set only once readBegin has succeeded, so that a failed begin is not followed by readEnd,
    // while a failure in readStrip below is.
    begun = true;
    const uint32_t strips = wrapper->getStripCount();
    // Capped because the count is signed and its negative values mean a tile without a wrapper.
    useCount = static_cast<int32_t>(std::min<uint32_t>(strips, INT32_MAX));
  }
  return wrapper->readStrip(buffer_, strip_);
}

// Asking a tile for its estimate needs its wrapper, so this opens tiles outside of any read. Their
// counts stay at 0 and the next strip either begins reading them or closes them.
HVStatus HVTileCostVisitor::visit(int32_t tileIndex) {
  HVEmbedFilter* wrapper = nullptr;
  HV_RETURN_IF_ERROR(mosaic_.prepareTile(static_cast<uint32_t>(tileIndex), wrapper));
  const uint64_t cost = wrapper->getSceneKilobytes(scene_);
  sum_ = saturatingAdd(sum_, cost);
  return HV_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// HVMosaicFilter

HVMosaicFilter::HVMosaicFilter(HVMosaicTileProvider* provider, const HVPixel* background,
                               bool allowScaledTiles, bool useFinestResolution,
                               bool ownsProvider)
    : HVImageFilter(nullptr, false),
      provider_(provider),
      allowScaledTiles_(allowScaledTiles),
      useFinestResolution_(useFinestResolution) {
  // Calls go through provider_ in both cases; ownedProvider_ just adds the deletion. As a member
  // it outlives the destructor's body, so the stages can still be given back there.
  if (ownsProvider) ownedProvider_.reset(provider);
  if (background != nullptr) background_ = std::make_unique<HVPixel>(*background);
}

HVMosaicFilter::~HVMosaicFilter() {
  // Wrappers first (they borrow the tile stages), then every open stage
  // goes back to the provider; answers no longer matter here.
  for (size_t i = 0; i < wrappers_.size(); ++i) wrappers_[i].reset();
  for (size_t i = 0; i < tileImages_.size(); ++i) {
    if (tileImages_[i] != nullptr && provider_ != nullptr) {
      (void)provider_->releaseTileImage(static_cast<uint32_t>(i), tileImages_[i]);
    }
    tileImages_[i] = nullptr;
  }
}

// A negative resolution puts the far corner below the origin, hence the min and max. With y origin
// 1000, y resolution -2 and height 100, the far edge is 800 and the rectangle runs from 800 to
// 1000.
HVTileRTree::Rect HVMosaicFilter::tileBounds(const HVScene& scene, const HVGeoCoord& geo) {
  const HVGeoCoord g = geo.forScene(scene);
  const double ox = g.getXOrigin();
  const double oy = g.getYOrigin();
  const double x1 = ox + g.getXResolution() * scene.getWidth();
  const double y1 = oy + g.getYResolution() * scene.getHeight();
  HVTileRTree::Rect r;
  r.xmin = std::min(ox, x1);
  r.ymin = std::min(oy, y1);
  r.xmax = std::max(ox, x1);
  r.ymax = std::max(oy, y1);
  return r;
}

HVStatus HVMosaicFilter::initialize() {
  if (initialized_ || provider_ == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  const uint32_t count = provider_->getTileCount();
  if (count < 1) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  const HVStatus base = HVImageFilter::initialize();
  // The base class was constructed without an input stage, and its invalid-argument answer is let
  // through for that reason; another failure ends the set-up.
  if (base != HV_STATUS_SUCCESS && base != HV_STATUS_IMAGE_INVALID_ARGUMENT) return base;

  try {
    // The tables are indexed by tile number and keep this size from here on. They and the R-tree
    // are built afresh, so nothing remains from an earlier attempt that failed.
    records_.assign(count, HVMosaicTileRecord());
    rtree_ = std::make_unique<HVTileRTree>();
    tileImages_.assign(count, nullptr);
    wrappers_.clear();
    wrappers_.resize(count);
    useCounts_.assign(count, -1);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_NO_MEMORY;
  }
  physicalFileSize_ = 0;
  HVStatus status = HV_STATUS_SUCCESS;
  // Exceptions from strings and allocations are turned into statuses here, so that the clean-up
  // below runs for them too.
  try {
    status = initializeTiles(count);
  } catch (const HVUtilException& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    status = HV_STATUS_NO_MEMORY;
  }
  if (status != HV_STATUS_SUCCESS) {
    // A tile still held when the set-up stopped goes back.
    for (uint32_t i = 0; i < count; ++i) {
      if (tileImages_[i] != nullptr) (void)provider_->releaseTileImage(i, tileImages_[i]);
      tileImages_[i] = nullptr;
    }
    return status;
  }
  // buildWrapper uses this pixel as the see-through one for tiles that have no no-data pixel of
  // their own.
  fillPixel_ = makeFillPixel();
  if (fillPixel_ == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  // Set last, because prepareTile and decodeStrip take this flag as proof that the tables, the
  // R-tree and the georeferencing are complete.
  initialized_ = true;
  return HV_STATUS_SUCCESS;
}

// What the set-up gathers over the tiles for the mosaic's own description.
struct HVMosaicFilter::TileSummary {
  bool propertyFlag = true;
  std::string inputNames;
  bool anyName = false;
  double inputFileSize = 0.0;
  // A copy, since the first tile's stage has gone back to the provider by the time describeMosaic
  // needs the text.
  std::unique_ptr<char[]> wkt;
  // Signs are kept apart from the sizes xRes and yRes, so that the finest resolution is a plain
  // minimum. A resolution of -0.5 is held as sign -1 and size 0.5.
  double xSign = 1.0;
  double ySign = -1.0;
  double xRes = 0.0;
  double yRes = 0.0;
};

HVStatus HVMosaicFilter::initializeTiles(uint32_t count) {
  TileSummary summary;
  for (uint32_t i = 0; i < count; ++i) {
    HVImageStage* stage = nullptr;
    HV_RETURN_IF_ERROR(provider_->createTileImage(i, stage));
    if (stage == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
    // Entered in the table while addTile runs, so that initialize can give the stage back if an
    // exception passes through here.
    tileImages_[i] = stage;
    const HVStatus added = addTile(i, *stage, summary);
    tileImages_[i] = nullptr;
    if (added != HV_STATUS_SUCCESS) {
      // The stage goes back before the failure returns; the failure's status
      // is the one that counts.
      (void)provider_->releaseTileImage(i, stage);
      return added;
    }
    HV_RETURN_IF_ERROR(provider_->releaseTileImage(i, stage));
  }
  // The order matters: checkTileScale divides by the mosaic's resolution, which exists only after
  // describeMosaic has set the georeferencing.
  HV_RETURN_IF_ERROR(describeMosaic(summary));
  return deriveMagRange(count);
}

HVStatus HVMosaicFilter::addTile(uint32_t index, HVImageStage& stage, TileSummary& summary) {
  const HVGeoCoord* geo = stage.getGeoCoord();
  // Comes first because it rejects a null geo, which the steps below dereference.
  HV_RETURN_IF_ERROR(recordTile(index, stage, geo));
  physicalFileSize_ = saturatingAdd(physicalFileSize_, stage.getPhysicalFileSize());
  // One tile without the flag clears it for the whole mosaic.
  summary.propertyFlag = summary.propertyFlag && stage.getPropertyFlag();

  if (HVMetadataDatabase* metadata = stage.getMetadata()) {
    HVMetadataAccessor access(metadata);
    const char* name = nullptr;
    // A tile without a readable name or file size is left out of the summary and is no failure.
    if (access.getInputName(name) == HV_STATUS_SUCCESS && name != nullptr) {
      if (summary.anyName) summary.inputNames += ", ";
      summary.inputNames += name;
      summary.anyName = true;
    }
    double fileSize = 0.0;
    if (access.getInputFileSize(fileSize) == HV_STATUS_SUCCESS) summary.inputFileSize += fileSize;
  }

  if (index == 0) {
    HV_RETURN_IF_ERROR(adoptFirstTile(stage, *geo, summary));
  } else {
    HV_RETURN_IF_ERROR(checkFurtherTile(stage, *geo, summary));
  }
  return indexTile(index, *geo);
}

HVStatus HVMosaicFilter::recordTile(uint32_t index, HVImageStage& stage, const HVGeoCoord* geo) {
  if (geo == nullptr || !finite(geo->getXOrigin()) || !finite(geo->getYOrigin())) {
    return HV_STATUS_FILTER_INVALID_ARGUMENT;
  }
  if (!usableResolution(geo->getXResolution())) return HV_STATUS_FILTER_INCOMPATIBLE_X_RES;
  if (!usableResolution(geo->getYResolution())) return HV_STATUS_FILTER_INCOMPATIBLE_Y_RES;
  const double minMag = stage.getMinMag();
  const double maxMag = stage.getMaxMag();
  // The comparisons are written negated so that values that are not numbers fail them as well.
  if (!(minMag > 0.0) || !finite(minMag) || !(maxMag >= minMag) || !finite(maxMag)) {
    return HV_STATUS_FILTER_INVALID_ARGUMENT;
  }
  HVMosaicTileRecord& record = records_[index];
  record.width = stage.getWidth();
  record.height = stage.getHeight();
  record.minMag = minMag;
  record.maxMag = maxMag;
  record.geoCoord = *geo;
  // A placeholder until checkTileScale, which needs the finished mosaic resolution, puts in the
  // real ratio.
  record.scale = 1.0;
  return HV_STATUS_SUCCESS;
}

HVStatus HVMosaicFilter::adoptFirstTile(HVImageStage& stage, const HVGeoCoord& geo,
                                        TileSummary& summary) {
  // Gives the mosaic the pixel layout that checkFurtherTile compares the other tiles with.
  HV_RETURN_IF_ERROR(copyPropertiesFrom(stage));
  // The background given to the constructor wins, then the first tile's own, then a fill pixel, so
  // the mosaic has one in each case.
  if (background_ != nullptr) {
    HV_RETURN_IF_ERROR(setBackgroundPixel(background_.get()));
  } else if (stage.getBackgroundPixel() != nullptr) {
    HV_RETURN_IF_ERROR(setBackgroundPixel(stage.getBackgroundPixel()));
  } else {
    std::unique_ptr<HVPixel> fill = makeFillPixel();
    if (fill == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
    HV_RETURN_IF_ERROR(setBackgroundPixel(fill.get()));
  }
  if (const char* text = geo.getWKT()) {
    const size_t n = std::char_traits<char>::length(text) + 1;
    summary.wkt.reset(new (std::nothrow) char[n]);
    if (summary.wkt == nullptr) return HV_STATUS_NO_MEMORY;
    std::copy(text, text + n, summary.wkt.get());
  }
  summary.xSign = geo.getXResolution() < 0.0 ? -1.0 : 1.0;
  summary.ySign = geo.getYResolution() < 0.0 ? -1.0 : 1.0;
  summary.xRes = std::fabs(geo.getXResolution());
  summary.yRes = std::fabs(geo.getYResolution());
  return HV_STATUS_SUCCESS;
}

HVStatus HVMosaicFilter::checkFurtherTile(HVImageStage& stage, const HVGeoCoord& geo,
                                          TileSummary& summary) {
  const HVPixel* layout = stage.getPixelProps();
  const HVPixel* own = getPixelProps();
  if (layout == nullptr || own == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  HV_RETURN_IF_ERROR(layout->checkCompatible(*own));
  if (!sameSign(geo.getXResolution(), summary.xSign)) return HV_STATUS_FILTER_INCOMPATIBLE_X_RES;
  if (!sameSign(geo.getYResolution(), summary.ySign)) return HV_STATUS_FILTER_INCOMPATIBLE_Y_RES;
  // The x and y minimums are taken separately and may come from different tiles. Without this
  // option the first tile's resolution stays the mosaic's.
  if (useFinestResolution_) {
    summary.xRes = std::min(summary.xRes, std::fabs(geo.getXResolution()));
    summary.yRes = std::min(summary.yRes, std::fabs(geo.getYResolution()));
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVMosaicFilter::indexTile(uint32_t index, const HVGeoCoord& geo) {
  const HVMosaicTileRecord& record = records_[index];
  const HVTileRTree::Rect rect =
      tileBounds(HVScene(0.0, 0.0, record.width, record.height, 1.0), geo);
  // The origin and resolution were finite, but multiplying by the tile's size can still overflow.
  if (!finite(rect.xmin) || !finite(rect.xmax) || !finite(rect.ymin) || !finite(rect.ymax)) {
    return HV_STATUS_FILTER_INVALID_ARGUMENT;
  }
  return rtree_->insert(rect, static_cast<int32_t>(index));
}

HVStatus HVMosaicFilter::describeMosaic(const TileSummary& summary) {
  HV_RETURN_IF_ERROR(setPropertyFlag(summary.propertyFlag));
  if (HVMetadataDatabase* metadata = getMetadata()) {
    HVMetadataAccessor access(metadata);
    if (summary.anyName) HV_RETURN_IF_ERROR(access.setInputName(summary.inputNames.c_str()));
    // A sum of 0 means that no size was found, and the metadata is then left as it is.
    if (summary.inputFileSize != 0.0) HV_RETURN_IF_ERROR(access.setInputFileSize(summary.inputFileSize));
  }

  // The extent: the cover of the R-tree's root entries.
  const HVTileRTree::Rect extent = HVTileRTree::cover(rtree_->getRoot());
  // Rounds to the nearest whole pixel: an extent of 999 at resolution 2 is 499.5 pixels and
  // becomes 500.
  const double width = std::floor((extent.xmax - extent.xmin) / summary.xRes + 0.5);
  const double height = std::floor((extent.ymax - extent.ymin) / summary.yRes + 0.5);
  // An extent that rounds to no pixel in either direction shows nothing.
  if (!(width >= 1.0 && width <= kMaxPixelExtent) ||
      !(height >= 1.0 && height <= kMaxPixelExtent)) {
    return HV_STATUS_FILTER_INVALID_ARGUMENT;
  }
  HV_RETURN_IF_ERROR(setDimensions(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));

  const double mosaicXRes = summary.xSign * summary.xRes;
  const double mosaicYRes = summary.ySign * summary.yRes;
  // The origin is the corner where column 0 and row 0 begin, so it depends on the signs. For y
  // from 800 to 1000 at resolution -2 it is 1000, and row 100 ends up at 800.
  const double originX = mosaicXRes > 0.0 ? extent.xmin : extent.xmax;
  const double originY = mosaicYRes < 0.0 ? extent.ymax : extent.ymin;
  return setGeoCoord(
      HVGeoCoord(originX, originY, mosaicXRes, mosaicYRes, 0.0, 0.0, summary.wkt.get()));
}

HVStatus HVMosaicFilter::deriveMagRange(uint32_t count) {
  // Both limits start at 1 and checkTileScale can only move them outwards, so the finished range
  // contains magnification 1.
  double lowerMag = 1.0;
  double upperMag = 1.0;
  for (uint32_t i = 0; i < count; ++i) HV_RETURN_IF_ERROR(checkTileScale(i, lowerMag, upperMag));
  const double lower = nearestPowerOfTwo(lowerMag);
  const double upper = nearestPowerOfTwo(upperMag);
  // nearestPowerOfTwo answers 0 when a limit has overflowed to infinity or shrunk to zero.
  if (!(lower > 0.0) || !(upper > 0.0)) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  return setMagRange(lower, upper);
}

HVStatus HVMosaicFilter::checkTileScale(uint32_t index, double& lowerMag, double& upperMag) {
  HVMosaicTileRecord& record = records_[index];
  const HVGeoCoord* mosaicGeo = getGeoCoord();
  if (mosaicGeo == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  // Matching signs make the ratio positive. A tile at resolution 2 in a mosaic at resolution 1
  // gives 2; a negative ratio would fail the test below.
  const double rx = record.geoCoord.getXResolution() / mosaicGeo->getXResolution();
  const double ry = record.geoCoord.getYResolution() / mosaicGeo->getYResolution();
  if (!isNearPowerOfTwo(rx)) return HV_STATUS_FILTER_X_RES_NOT_SCALABLE;
  if (!isNearPowerOfTwo(ry)) return HV_STATUS_FILTER_Y_RES_NOT_SCALABLE;
  const double w = record.width;
  const double h = record.height;
  if (rx != ry) {
    if (!allowScaledTiles_) return HV_STATUS_FILTER_INCOMPATIBLE_X_RES;
    // Slightly different x and y ratios pass if they shift the tile's edge by less than one pixel.
    // With ratios 2 and 2.004, a width of 256 moves by about 0.5 and passes, while 1000 moves by
    // about 2 and fails.
    if (!(std::fabs(w * rx / ry - w) < 1.0) || !(std::fabs(h * ry / rx - h) < 1.0)) {
      return HV_STATUS_FILTER_XY_RES_NOT_SCALABLE;
    }
  }
  const double r = (rx + ry) / 2.0;
  // When the first tile's resolution rules, other tiles may differ from it by less than a pixel
  // over their size: r = 1.001 moves a width of 500 by 0.5 and passes, r = 2 fails. With the
  // finest resolution this test is skipped.
  if (!useFinestResolution_ && r != 1.0) {
    if (!allowScaledTiles_) return HV_STATUS_FILTER_INCOMPATIBLE_Y_RES;
    if (std::fabs(w * r - w) >= 1.0) return HV_STATUS_FILTER_INCOMPATIBLE_X_RES;
    if (std::fabs(h * r - h) >= 1.0) return HV_STATUS_FILTER_INCOMPATIBLE_Y_RES;
  }
  record.scale = r;
  lowerMag = std::min(lowerMag, record.minMag / r);
  upperMag = std::max(upperMag, record.maxMag * r);
  return HV_STATUS_SUCCESS;
}

HVStatus HVMosaicFilter::getDimsAtMag(double magnification, uint32_t& width,
                                      uint32_t& height) const {
  return getCoveringDimsAtMag(magnification, width, height);
}

HVStatus HVMosaicFilter::scaleCoordToMag(double value, double magnification, double& out) const {
  // The qualified call uses HVImage's own arithmetic directly, past any override in HVImageFilter;
  // the mosaic has no single input stage.
  return HVImage::scaleCoordToMag(value, magnification, out);
}

HVStatus HVMosaicFilter::scaleLengthToMag(double value, double magnification,
                                          double& out) const {
  return HVImage::scaleLengthToMag(value, magnification, out);
}

HVStatus HVMosaicFilter::setStripHeight(uint32_t rows) {
  // readTile hands this to a tile when the tile's read begins, so a tile in the middle of its read
  // keeps the earlier height.
  stripHeight_ = rows;
  return HV_STATUS_SUCCESS;
}

HVStatus HVMosaicFilter::setTolerantTransparency(bool tolerant) {
  tolerantTransparency_ = tolerant;
  return HV_STATUS_SUCCESS;
}

bool HVMosaicFilter::clipScene(const HVScene&, HVScene&) { return false; }

// Does nothing more than look up the wrapper when the tile is already open, so callers may use it
// freely. On failure wrapper stays null and the stage is given back, leaving no tile half open.
HVStatus HVMosaicFilter::prepareTile(uint32_t index, HVEmbedFilter*& wrapper) {
  wrapper = nullptr;
  if (!initialized_ || index >= records_.size()) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  if (tileImages_[index] == nullptr) {
    HVImageStage* stage = nullptr;
    HV_RETURN_IF_ERROR(provider_->createTileImage(index, stage));
    if (stage == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
    tileImages_[index] = stage;
  }
  if (wrappers_[index] == nullptr) {
    HVStatus status = HV_STATUS_SUCCESS;
    try {
      status = buildWrapper(index);
    } catch (const HVUtilException& e) {
      status = e.status;
    } catch (const std::bad_alloc&) {
      status = HV_STATUS_NO_MEMORY;
    }
    if (status != HV_STATUS_SUCCESS) {
      (void)closeTile(index);  // the wrapper's failure is the status that counts
      return status;
    }
  }
  wrapper = wrappers_[index].get();
  return HV_STATUS_SUCCESS;
}

HVStatus HVMosaicFilter::buildWrapper(uint32_t index) {
  HVImageStage* tile = tileImages_[index];
  const HVMosaicTileRecord& record = records_[index];
  std::unique_ptr<HVResampleFilter> resample;
  HVImageStage* wrapped = tile;
  // A tile with the mosaic's scale and exactly its magnification range is embedded directly;
  // otherwise the resampling stage presents it with the mosaic's range.
  if (record.scale != 1.0 || tile->getMinMag() != getMinMag() ||
      tile->getMaxMag() != getMaxMag()) {
    resample = std::make_unique<HVResampleFilter>(tile, record.scale, getMinMag(), getMaxMag(),
                                                  false);
    HV_RETURN_IF_ERROR(resample->initialize());
    wrapped = resample.get();
  }
  const HVPixel* transparent =
      wrapped->getNoDataPixel() != nullptr ? wrapped->getNoDataPixel() : fillPixel_.get();

  const HVGeoCoord* tileGeo = wrapped->getGeoCoord();
  const HVGeoCoord* mosaicGeo = getGeoCoord();
  if (tileGeo == nullptr || mosaicGeo == nullptr) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  // Dividing by the signed resolution gives offsets in mosaic pixels. With a mosaic origin of
  // 1000, resolution -2 and a tile origin of 800, dy is 100 rows down.
  const double dx = (tileGeo->getXOrigin() - mosaicGeo->getXOrigin()) / mosaicGeo->getXResolution();
  const double dy = (tileGeo->getYOrigin() - mosaicGeo->getYOrigin()) / mosaicGeo->getYResolution();
  // A tile re-created with a georeferencing far from the one it had at
  // initialisation cannot be placed.
  if (!(std::fabs(dx) <= kMaxPixelExtent) || !(std::fabs(dy) <= kMaxPixelExtent)) {
    return HV_STATUS_FILTER_INVALID_ARGUMENT;
  }
  // Noted before the pointer is released. Until the embed filter exists, the unique_ptr still owns
  // the resampling stage, so an exception from make_unique does not leak it.
  const bool ownsResample = resample != nullptr;
  auto embed = std::make_unique<HVEmbedFilter>(wrapped, getWidth(), getHeight(), dx, dy, nullptr,
                                               transparent, ownsResample);
  if (ownsResample) resample.release();  // now owned by the embed filter
  HV_RETURN_IF_ERROR(embed->initialize());
  // Stored after initialize has succeeded, so wrappers_ never holds an unusable filter. The count
  // of 0 tells readTile to begin a read.
  wrappers_[index] = std::move(embed);
  useCounts_[index] = 0;
  return HV_STATUS_SUCCESS;
}

// The wrapper borrows the stage and so goes first. The table entry is cleared before the provider
// is called, so even a failed release is not tried a second time by the destructor.
HVStatus HVMosaicFilter::closeTile(uint32_t index) {
  wrappers_[index].reset();
  useCounts_[index] = -1;
  HVImageStage* stage = tileImages_[index];
  tileImages_[index] = nullptr;
  if (stage == nullptr) return HV_STATUS_SUCCESS;
  return provider_->releaseTileImage(index, stage);
}

void HVMosaicFilter::abandonTile(uint32_t index, bool readBegun) {
  // The failure that led here is the status that counts.
  if (readBegun && wrappers_[index] != nullptr) (void)wrappers_[index]->readEnd();
  (void)closeTile(index);
}

// Runs once per strip and counts down each open tile, whether or not this strip touched it. A tile
// begun with 3 strips goes to 2, 1 and 0, where its read ends; the following strip takes it to -1
// and closes it. A tile opened but not read goes from 0 to -1 at once.
HVStatus HVMosaicFilter::releaseTiles() {
  for (uint32_t i = 0; i < records_.size(); ++i) {
    // Closed tiles are passed over so that their count stays at -1.
    if (tileImages_[i] == nullptr && wrappers_[i] == nullptr) continue;
    --useCounts_[i];
    if (useCounts_[i] == 0) {
      if (wrappers_[i] != nullptr) HV_RETURN_IF_ERROR(wrappers_[i]->readEnd());
    } else if (useCounts_[i] < 0) {
      HV_RETURN_IF_ERROR(closeTile(i));
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVMosaicFilter::decodeBegin(const HVScene&) {
  return initialized_ ? HV_STATUS_SUCCESS : HV_STATUS_FILTER_INVALID_ARGUMENT;
}

HVStatus HVMosaicFilter::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  if (!initialized_) return HV_STATUS_FILTER_INVALID_ARGUMENT;
  // Comes before the search because tiles paint over what is in the buffer, and their see-through
  // pixels leave it showing.
  HV_RETURN_IF_ERROR(fillWithBackground(strip, buffer));
  const HVScene* readScene = getReadScene();
  // Without a read in progress the strip itself serves as the whole scene. The local copy must
  // outlive the visitor, which keeps a reference to it.
  const HVScene scene = readScene != nullptr ? *readScene : strip;
  HVTileReadVisitor visitor(*this, scene, strip, buffer);
  HV_RETURN_IF_ERROR(rtree_->search(tileBounds(strip, *getGeoCoord()), visitor));
  // Must follow the search, so that a tile begun in this strip has its count before the first one
  // is taken off.
  return releaseTiles();
}

// Matters for a read that stops early: tiles with strips left have their reads ended here. They
// stay open with count 0, so the next read can begin them again without another call to the
// provider.
HVStatus HVMosaicFilter::decodeEnd() {
  for (uint32_t i = 0; i < wrappers_.size(); ++i) {
    if (wrappers_[i] != nullptr && useCounts_[i] > 0) {
      HV_RETURN_IF_ERROR(wrappers_[i]->readEnd());
      useCounts_[i] = 0;
    }
  }
  return HV_STATUS_SUCCESS;
}

uint64_t HVMosaicFilter::getSceneKilobytes(const HVScene& scene) {
  const HVPixel* layout = getPixelProps();
  const double bytesPerPixel = layout != nullptr ? layout->getTotalBytes() : 0.0;
  // Parts of a pixel are dropped and negative sizes count as 0. A scene of 1000 by 2000 pixels at
  // 3 bytes each is 6000000 bytes, or 5859 kilobytes.
  const double w = scene.getWidth() > 0.0 ? std::trunc(scene.getWidth()) : 0.0;
  const double h = scene.getHeight() > 0.0 ? std::trunc(scene.getHeight()) : 0.0;
  const double bytes = bytesPerPixel * h * w;
  // Caps the estimate before the cast, as a double too large for the integer type has no defined
  // conversion.
  const uint64_t own = bytes >= HV_TWO_POW_63 ? static_cast<uint64_t>(INT64_MAX) / 1024
                                              : static_cast<uint64_t>(bytes) / 1024;
  if (!initialized_ || getGeoCoord() == nullptr) return own;
  HVTileCostVisitor visitor(*this, scene);
  // A failing preparation stops the search; the sum so far counts.
  (void)rtree_->search(tileBounds(scene, *getGeoCoord()), visitor);
  // A scene that meets no tile has a sum of 0 and therefore costs 0.
  return std::min(own, visitor.getSum());
}

HVStatus HVMosaicFilter::mapTileScene(uint32_t index, const HVScene& scene, HVScene& out,
                                      HVScene& outClipped, bool& meets) {
  meets = false;
  HVEmbedFilter* wrapper = nullptr;
  HV_RETURN_IF_ERROR(prepareTile(index, wrapper));
  // A miss is reported as success with meets still false, and out is then left untouched.
  if (!wrapper->clipScene(scene, outClipped)) return HV_STATUS_SUCCESS;
  HVScene mapped;
  if (!wrapper->mapToInput(scene, mapped)) return HV_STATUS_SUCCESS;
  const double m = mapped.getMagnification();
  // mapToInput answers in the tile's coordinates, and adding the offset at the same magnification
  // brings the part back into the mosaic: mapped y 0 with offset 100 gives y 100.
  out = HVScene(mapped.getX() + wrapper->offsetXAtMag(m), mapped.getY() + wrapper->offsetYAtMag(m),
                mapped.getWidth(), mapped.getHeight(), m);
  meets = true;
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
