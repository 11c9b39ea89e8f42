#include "image/mosaic_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/metadata_access.h"
#include "image/pixel_buffer.h"
#include "image/resample_filter.h"
#include "tests/image/image_stage_testutil.h"

namespace Halvern {
namespace {

const HVPixel kGrey8(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8);
const HVPixel kRgb8(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One tile: a pattern source of the size, georeferenced at the origin with
// the resolutions.
struct TileSpec {
  uint32_t width = 8;
  uint32_t height = 8;
  double xOrigin = 0.0;
  double yOrigin = 0.0;
  double xRes = 1.0;
  double yRes = -1.0;
  double minMag = 1.0;
  double maxMag = 1.0;
  HVPixel layout = kGrey8;
  bool holes = false;  // pixels with (x + y) % 5 == 0 take the no-data value
  double noData = 255;
  const char* name = nullptr;
  double fileSize = 0.0;
};

// Places a tile at a pixel offset in a mosaic whose upper-left corner is
// (0, 0) with resolutions 1 and -1.
TileSpec at(double dx, double dy, uint32_t w, uint32_t h) {
  TileSpec t;
  t.width = w;
  t.height = h;
  t.xOrigin = dx;
  t.yOrigin = -dy;
  return t;
}

// Makes the tiles, owns them while they are out and deletes them when they
// come back; so a tile the mosaic deleted itself would be deleted twice.
class TestTileProvider : public HVMosaicTileProvider {
 public:
  explicit TestTileProvider(std::vector<TileSpec> specs) : specs_(std::move(specs)) {
    setTileCount(static_cast<uint32_t>(specs_.size()));
    live_.resize(specs_.size());
  }

  HV_MUST_USE HVStatus createTileImage(uint32_t index, HVImageStage*& stage) override {
    stage = nullptr;
    if (index >= specs_.size() || live_[index] != nullptr) {
      ++protocolErrors;
      return HV_STATUS_FILTER_INVALID_ARGUMENT;
    }
    if (static_cast<int>(index) == failCreateIndex) return failCreate;
    ++creates;
    if (returnNull) return HV_STATUS_SUCCESS;
    const TileSpec& s = specs_[index];
    auto source = std::make_unique<HVTestPatternSource>(s.layout, s.width, s.height, s.minMag,
                                                        s.maxMag);
    HV_RETURN_IF_ERROR(source->initialize());
    HV_RETURN_IF_ERROR(
        source->setGeoCoord(HVGeoCoord(s.xOrigin, s.yOrigin, s.xRes, s.yRes, 0, 0, nullptr)));
    if (s.holes) {
      source->setHoleValue(s.noData);
      HVPixel noData(s.layout);
      noData.setSampleValues8(static_cast<uint8_t>(s.noData));
      HV_RETURN_IF_ERROR(source->setNoDataPixel(&noData));
    }
    HVMetadataAccessor access(source->getMetadata());
    if (s.name != nullptr) HV_RETURN_IF_ERROR(access.setInputName(s.name));
    if (s.fileSize != 0.0) HV_RETURN_IF_ERROR(access.setInputFileSize(s.fileSize));
    if (static_cast<int>(index) == failStripTile) {
      source->failStripIndex = 0;
      source->failStrip = 6060;
    }
    if (static_cast<int>(index) == failBeginTile) source->failBegin = 6061;
    stage = source.get();
    live_[index] = std::move(source);
    ++open;
    maxOpen = std::max(maxOpen, open);
    return HV_STATUS_SUCCESS;
  }

  HV_MUST_USE HVStatus releaseTileImage(uint32_t index, HVImageStage* stage) override {
    if (index >= specs_.size() || live_[index] == nullptr || live_[index].get() != stage) {
      ++protocolErrors;
      return HV_STATUS_FILTER_INVALID_ARGUMENT;
    }
    endsAtRelease = live_[index]->ends;
    live_[index].reset();
    ++releases;
    --open;
    return failRelease;
  }

  HVTestPatternSource* live(uint32_t index) const { return live_[index].get(); }

  // The value tile `index` shows at its own pixel (x, y), through an oracle
  // source of the same settings.
  double tileValue(uint32_t index, uint32_t band, int64_t x, int64_t y) const {
    const TileSpec& s = specs_[index];
    HVTestPatternSource oracle(s.layout, s.width, s.height);
    if (s.holes) oracle.setHoleValue(s.noData);
    return oracle.expectedSample(band, x, y);
  }
  const TileSpec& spec(uint32_t index) const { return specs_[index]; }
  // What later creations of the tile make.
  TileSpec& changeSpec(uint32_t index) { return specs_[index]; }

  int creates = 0;
  int releases = 0;
  int open = 0;
  int maxOpen = 0;
  int protocolErrors = 0;
  int failCreateIndex = -1;
  HVStatus failCreate = HV_STATUS_SUCCESS;
  bool returnNull = false;
  HVStatus failRelease = HV_STATUS_SUCCESS;
  int failStripTile = -1;
  int failBeginTile = -1;
  int endsAtRelease = -1;  // decodeEnd calls of the stage given back last

 private:
  std::vector<TileSpec> specs_;
  std::vector<std::unique_ptr<HVTestPatternSource>> live_;
};

// The expected picture of unscaled tiles on a background, drawn in tile
// order (the R-tree's order for up to ten tiles): each tile pixel replaces
// what lies below unless it equals the tile's transparent value (its
// no-data value, else the background).
std::vector<double> expectedPicture(const TestTileProvider& provider, uint32_t width,
                                    uint32_t height, double background) {
  std::vector<double> out(static_cast<size_t>(width) * height, background);
  for (uint32_t t = 0; t < provider.getTileCount(); ++t) {
    const TileSpec& s = provider.spec(t);
    const int64_t dx = static_cast<int64_t>(s.xOrigin);
    const int64_t dy = static_cast<int64_t>(-s.yOrigin);
    const double transparent = s.holes ? s.noData : background;
    for (int64_t y = 0; y < s.height; ++y) {
      for (int64_t x = 0; x < s.width; ++x) {
        const double v = provider.tileValue(t, 0, x, y);
        if (v == transparent) continue;
        out[static_cast<size_t>((dy + y) * width + dx + x)] = v;
      }
    }
  }
  return out;
}

HVPixel grey(uint8_t v) {
  HVPixel p(kGrey8);
  p.setSampleValues8(v);
  return p;
}

// Overlapping tiles, a gap, holes in one tile: every strip height and a
// sub-scene give the hand-built picture.
TEST(MosaicFilter, ComposesTilesIntoTheExpectedPicture) {
  std::vector<TileSpec> specs = {at(0, 0, 10, 8), at(8, 3, 12, 6), at(22, 10, 5, 5),
                                 at(2, 9, 6, 4)};
  specs[1].holes = true;  // tile 0 shows through tile 1's holes
  const HVPixel background = grey(200);
  for (uint32_t stripHeight : {1u, 3u, 4u, 7u, 64u}) {
    SCOPED_TRACE(testing::Message() << "strip height " << stripHeight);
    TestTileProvider provider(specs);
    {
      HVMosaicFilter mosaic(&provider, &background, false, true, false);
      ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
      EXPECT_EQ(provider.creates, 4);
      EXPECT_EQ(provider.open, 0);
      ASSERT_EQ(mosaic.getWidth(), 27u);
      ASSERT_EQ(mosaic.getHeight(), 15u);
      ASSERT_EQ(mosaic.setStripHeight(stripHeight), HV_STATUS_SUCCESS);
      const std::vector<double> expected = expectedPicture(provider, 27, 15, 200);

      for (const HVScene& scene : {HVScene(0, 0, 27, 15, 1.0), HVScene(5, 2, 15, 10, 1.0)}) {
        HVPixelBuffer buffer(kGrey8, 27, 15);
        ASSERT_EQ(mosaic.read(scene, buffer), HV_STATUS_SUCCESS);
        const uint32_t x0 = static_cast<uint32_t>(scene.getX());
        const uint32_t y0 = static_cast<uint32_t>(scene.getY());
        for (uint32_t r = 0; r < scene.getHeight(); ++r) {
          for (uint32_t c = 0; c < scene.getWidth(); ++c) {
            ASSERT_EQ(readSample(buffer, 0, c, r), expected[(y0 + r) * 27 + x0 + c])
                << "mosaic pixel (" << x0 + c << ", " << y0 + r << ")";
          }
        }
      }
      // With one-row strips no more than the tiles of two neighbouring rows
      // are ever open at once.
      if (stripHeight == 1) {
        EXPECT_LE(provider.maxOpen, 3);
      }
    }
    EXPECT_EQ(provider.protocolErrors, 0);
    EXPECT_EQ(provider.open, 0);
    EXPECT_EQ(provider.creates, provider.releases);
  }
}

// A stack of tiles read in strips of their height: each tile opens with
// the strip that first meets it and is closed one strip after its last.
TEST(MosaicFilter, OpensTilesOnlyWhileTheReadNeedsThem) {
  TestTileProvider provider({at(0, 0, 6, 4), at(0, 4, 6, 4), at(0, 8, 6, 4), at(0, 12, 6, 4)});
  const HVPixel background = grey(9);
  HVMosaicFilter mosaic(&provider, &background, false, true, false);
  ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(mosaic.setStripHeight(4), HV_STATUS_SUCCESS);
  const HVScene scene(0, 0, 6, 16, 1.0);
  ASSERT_EQ(mosaic.readBegin(scene), HV_STATUS_SUCCESS);
  HVPixelBuffer buffer(kGrey8, 6, 4);
  for (uint32_t i = 0; i < mosaic.getStripCount(); ++i) {
    ASSERT_EQ(mosaic.readStrip(buffer, mosaic.getStripScene(i)), HV_STATUS_SUCCESS);
    for (uint32_t t = 0; t < 4; ++t) {
      // Strip i paints tile i; its edges touch tiles i - 1 and i + 1. Tile
      // i - 1 closes with strip i, tile i + 1 opens with it; nothing else is
      // open.
      if (t + 1 < i) {
        EXPECT_FALSE(mosaic.isTileOpen(t)) << "tile " << t << " after strip " << i;
      }
      if (t > i + 1) {
        EXPECT_FALSE(mosaic.isTileOpen(t)) << "tile " << t << " after strip " << i;
      }
    }
    for (uint32_t r = 0; r < 4; ++r) {
      for (uint32_t c = 0; c < 6; ++c) {
        // A tile pixel equal to the background is skipped, which shows the
        // same value.
        ASSERT_EQ(readSample(buffer, 0, c, r), provider.tileValue(i, 0, c, r));
      }
    }
  }
  ASSERT_EQ(mosaic.readEnd(), HV_STATUS_SUCCESS);
  EXPECT_LE(provider.maxOpen, 3);
  for (uint32_t t = 0; t < 4; ++t) {
    if (provider.live(t) != nullptr) {
      EXPECT_EQ(provider.live(t)->ends, 1);
    }
  }

  // A second read begins new tile reads; tiles left open by the first are
  // closed by the first strip that does not use them.
  ASSERT_EQ(mosaic.readBegin(HVScene(0, 0, 6, 4, 1.0)), HV_STATUS_SUCCESS);
  ASSERT_EQ(mosaic.readStrip(buffer, mosaic.getStripScene(0)), HV_STATUS_SUCCESS);
  ASSERT_EQ(mosaic.readEnd(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(mosaic.isTileOpen(3));
  EXPECT_FALSE(mosaic.isTileOpen(2));
  ASSERT_NE(provider.live(0), nullptr);
  EXPECT_EQ(provider.live(0)->begins.size(), 1u);
  EXPECT_EQ(provider.protocolErrors, 0);
}

// In tolerant mode tile pixels near the transparent value count as
// transparent too (at magnification 1 within a squared distance of 16 of
// it, over a background far from it).
TEST(MosaicFilter, TolerantTransparencyReachesTheTiles) {
  TileSpec spec = at(0, 0, 40, 30);
  spec.holes = true;  // no-data 255
  const HVPixel background = grey(100);
  for (bool tolerant : {false, true}) {
    SCOPED_TRACE(tolerant);
    TestTileProvider provider({spec});
    HVMosaicFilter mosaic(&provider, &background, false, true, false);
    ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(mosaic.setTolerantTransparency(tolerant), HV_STATUS_SUCCESS);
    EXPECT_EQ(mosaic.getTolerantTransparency(), tolerant);
    HVPixelBuffer buffer(kGrey8, 40, 30);
    ASSERT_EQ(mosaic.read(HVScene(0, 0, 40, 30, 1.0), buffer), HV_STATUS_SUCCESS);
    int near = 0;
    for (uint32_t y = 0; y < 30; ++y) {
      for (uint32_t x = 0; x < 40; ++x) {
        const double v = provider.tileValue(0, 0, x, y);
        const bool isNear = v != 255 && (255 - v) * (255 - v) <= 16;
        near += isNear ? 1 : 0;
        const bool see = v == 255 || (tolerant && isNear);
        ASSERT_EQ(readSample(buffer, 0, x, y), see ? 100 : v) << x << "," << y;
      }
    }
    EXPECT_GT(near, 0);
  }
}

TEST(MosaicFilter, OneTileTakesItsProperties) {
  TileSpec spec = at(0, 0, 12, 7);
  spec.xOrigin = 1000.5;
  spec.yOrigin = 2000.25;
  spec.xRes = 0.5;
  spec.yRes = -0.5;
  spec.layout = kRgb8;
  TestTileProvider provider({spec});
  HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
  ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(mosaic.getWidth(), 12u);
  EXPECT_EQ(mosaic.getHeight(), 7u);
  ASSERT_NE(mosaic.getPixelProps(), nullptr);
  EXPECT_EQ(mosaic.getPixelProps()->checkCompatible(kRgb8), HV_STATUS_SUCCESS);
  const HVGeoCoord* geo = mosaic.getGeoCoord();
  ASSERT_NE(geo, nullptr);
  EXPECT_EQ(geo->getXOrigin(), 1000.5);
  EXPECT_EQ(geo->getYOrigin(), 2000.25);
  EXPECT_EQ(geo->getXResolution(), 0.5);
  EXPECT_EQ(geo->getYResolution(), -0.5);
  EXPECT_EQ(geo->getXRotation(), 0.0);
  EXPECT_EQ(mosaic.getMinMag(), 1.0);
  EXPECT_EQ(mosaic.getMaxMag(), 1.0);
  EXPECT_EQ(mosaic.getPhysicalFileSize(), 4321);
  EXPECT_EQ(mosaic.getStripHeight(), 64u);
  EXPECT_EQ(mosaic.getInputStage(), nullptr);
  // The background is the tile layout's minimum.
  ASSERT_NE(mosaic.getBackgroundPixel(), nullptr);
  EXPECT_EQ(mosaic.getBackgroundPixel()->getUint8(0), 0);

  HVScene out(1, 2, 3, 4, 1.0);
  EXPECT_FALSE(mosaic.clipScene(HVScene(0, 0, 12, 7, 1.0), out));
  EXPECT_EQ(out, HVScene(1, 2, 3, 4, 1.0));

  // Embedded at (0, 0) without a resample filter.
  HVScene tilePart;
  HVScene clipped;
  bool meets = false;
  ASSERT_EQ(mosaic.mapTileScene(0, HVScene(2, 1, 20, 20, 1.0), tilePart, clipped, meets),
            HV_STATUS_SUCCESS);
  ASSERT_TRUE(meets);
  ASSERT_NE(mosaic.getTileWrapper(0), nullptr);
  EXPECT_EQ(mosaic.getTileWrapper(0)->getInputStage(), provider.live(0));
  EXPECT_EQ(mosaic.getTileWrapper(0)->offsetXAtMag(1.0), 0.0);
  EXPECT_EQ(tilePart, HVScene(2, 1, 10, 6, 1.0));
  EXPECT_EQ(clipped, HVScene(2, 1, 10, 6, 1.0));
  // No tile 1: a status, not a tile outside the scene.
  EXPECT_EQ(mosaic.mapTileScene(1, HVScene(0, 0, 4, 4, 1.0), tilePart, clipped, meets),
            HV_STATUS_FILTER_INVALID_ARGUMENT);
  EXPECT_FALSE(meets);
}

TEST(MosaicFilter, SideBySideAndMapTileScene) {
  TestTileProvider provider({at(0, 0, 10, 8), at(10, 0, 7, 8)});
  HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
  ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(mosaic.getWidth(), 17u);
  EXPECT_EQ(mosaic.getHeight(), 8u);
  EXPECT_EQ(mosaic.getPhysicalFileSize(), 2 * 4321);
  HVScene out;
  HVScene clipped;
  bool meets = false;
  ASSERT_EQ(mosaic.mapTileScene(1, HVScene(0, 0, 17, 8, 1.0), out, clipped, meets),
            HV_STATUS_SUCCESS);
  ASSERT_TRUE(meets);
  EXPECT_EQ(mosaic.getTileWrapper(1)->offsetXAtMag(1.0), 10.0);
  EXPECT_EQ(out, HVScene(10, 0, 7, 8, 1.0));
  EXPECT_EQ(clipped, HVScene(0, 0, 7, 8, 1.0));
  // Tiles opened here stay open until a strip releases them, and go back to
  // the provider when the mosaic is destroyed.
  EXPECT_TRUE(mosaic.isTileOpen(1));
}

// A tile that cannot be made answers its status, which no caller may take
// for a tile outside the scene.
TEST(MosaicFilter, MapTileScenePassesOnATileThatCannotBeMade) {
  TestTileProvider provider({at(0, 0, 10, 8), at(10, 0, 7, 8)});
  HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
  ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
  ASSERT_FALSE(mosaic.isTileOpen(1));
  provider.failCreateIndex = 1;
  provider.failCreate = HV_STATUS_OX3_FORMAT_ERROR;
  HVScene out;
  HVScene clipped;
  bool meets = true;
  EXPECT_EQ(mosaic.mapTileScene(1, HVScene(0, 0, 17, 8, 1.0), out, clipped, meets),
            HV_STATUS_OX3_FORMAT_ERROR);
  EXPECT_FALSE(meets);
  ASSERT_EQ(mosaic.mapTileScene(0, HVScene(0, 0, 17, 8, 1.0), out, clipped, meets),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(meets);
}

// A tile twice as coarse as the mosaic is resampled; the picture holds it
// enlarged by nearest sampling at magnification 1 and the fine tile reduced
// at magnification 0.5.
TEST(MosaicFilter, ScaledTileIsResampled) {
  TileSpec fine = at(0, 0, 8, 8);
  TileSpec coarse = at(8, 0, 4, 4);
  coarse.xRes = 2.0;
  coarse.yRes = -2.0;
  coarse.minMag = 0.125;
  TestTileProvider provider({fine, coarse});
  const HVPixel background = grey(201);
  HVMosaicFilter mosaic(&provider, &background, false, true, false);
  ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(mosaic.getWidth(), 16u);
  EXPECT_EQ(mosaic.getHeight(), 8u);
  EXPECT_EQ(mosaic.getTileRecord(0).scale, 1.0);
  EXPECT_EQ(mosaic.getTileRecord(1).scale, 2.0);
  EXPECT_EQ(mosaic.getMinMag(), 0.0625);
  EXPECT_EQ(mosaic.getMaxMag(), 2.0);

  for (uint32_t stripHeight : {1u, 3u, 64u}) {
    SCOPED_TRACE(testing::Message() << "strip height " << stripHeight);
    ASSERT_EQ(mosaic.setStripHeight(stripHeight), HV_STATUS_SUCCESS);
    HVPixelBuffer full(kGrey8, 16, 8);
    ASSERT_EQ(mosaic.read(HVScene(0, 0, 16, 8, 1.0), full), HV_STATUS_SUCCESS);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        const double v = x < 8 ? provider.tileValue(0, 0, x, y)
                               : provider.tileValue(1, 0, (x - 8) / 2, y / 2);
        ASSERT_EQ(readSample(full, 0, x, y), v) << x << "," << y;
      }
    }
    HVPixelBuffer half(kGrey8, 8, 4);
    ASSERT_EQ(mosaic.read(HVScene(0, 0, 8, 4, 0.5), half), HV_STATUS_SUCCESS);
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const double v = x < 4 ? provider.tileValue(0, 0, 2 * x, 2 * y)
                               : provider.tileValue(1, 0, x - 4, y);
        ASSERT_EQ(readSample(half, 0, x, y), v) << x << "," << y;
      }
    }
  }
  ASSERT_NE(mosaic.getTileWrapper(1), nullptr);
  const auto* resample =
      dynamic_cast<const HVResampleFilter*>(mosaic.getTileWrapper(1)->getInputStage());
  ASSERT_NE(resample, nullptr);
  EXPECT_EQ(resample->getScale(), 2.0);
  EXPECT_EQ(resample->getInputStage(), provider.live(1));
}

TEST(MosaicFilter, InputNamesSizesAndEstimates) {
  std::vector<TileSpec> specs = {at(0, 0, 64, 64), at(192, 0, 64, 64), at(64, 0, 64, 64)};
  specs[0].name = "a";
  specs[1].name = "b";
  specs[0].fileSize = 1000;
  specs[2].fileSize = 24;
  TestTileProvider provider(specs);
  HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
  ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
  HVMetadataAccessor access(mosaic.getMetadata());
  const char* names = nullptr;
  ASSERT_EQ(access.getInputName(names), HV_STATUS_SUCCESS);
  EXPECT_STREQ(names, "a, b");
  double size = 0.0;
  ASSERT_EQ(access.getInputFileSize(size), HV_STATUS_SUCCESS);
  EXPECT_EQ(size, 1024.0);

  // 256 x 64 bytes is 16 KB; the tiles met hold 4 KB each.
  EXPECT_EQ(mosaic.getSceneKilobytes(HVScene(0, 0, 256, 64, 1.0)), 12u);
  EXPECT_EQ(mosaic.getSceneKilobytes(HVScene(0, 0, 64, 32, 1.0)), 2u);
}

TEST(MosaicFilter, NoNamesWritesNoInputName) {
  TestTileProvider provider({at(0, 0, 4, 4), at(4, 0, 4, 4)});
  HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
  ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
  HVMetadataAccessor access(mosaic.getMetadata());
  const char* names = nullptr;
  EXPECT_NE(access.getInputName(names), HV_STATUS_SUCCESS);
  double size = 0.0;
  EXPECT_NE(access.getInputFileSize(size), HV_STATUS_SUCCESS);
}

struct BadTileCase {
  const char* name;
  TileSpec second;  // tile 1, beside a plain tile 0 at the origin
  bool allowScaled;
  bool finest;
  HVStatus status;
};

TileSpec with(TileSpec t, double xRes, double yRes) {
  t.xRes = xRes;
  t.yRes = yRes;
  return t;
}

TileSpec withMag(TileSpec t, double minMag, double maxMag) {
  t.minMag = minMag;
  t.maxMag = maxMag;
  return t;
}

TileSpec withLayout(TileSpec t, const HVPixel& layout) {
  t.layout = layout;
  return t;
}

TileSpec withOrigin(TileSpec t, double x, double y) {
  t.xOrigin = x;
  t.yOrigin = y;
  return t;
}

const BadTileCase kBadTiles[] = {
    {"ratio 1.995 is near 2", with(at(8, 0, 8, 8), 1.995, -1.995), false, true,
     HV_STATUS_SUCCESS},
    {"ratio 2.015 is near 2", with(at(8, 0, 8, 8), 2.015, -2.015), false, true,
     HV_STATUS_SUCCESS},
    {"x ratio 1.97", with(at(8, 0, 8, 8), 1.97, -1.0), false, true,
     HV_STATUS_FILTER_X_RES_NOT_SCALABLE},
    {"y ratio 2.03", with(at(8, 0, 8, 8), 1.0, -2.03), false, true,
     HV_STATUS_FILTER_Y_RES_NOT_SCALABLE},
    {"positive y resolution", with(at(8, 0, 8, 8), 1.0, 1.0), false, true,
     HV_STATUS_FILTER_INCOMPATIBLE_Y_RES},
    {"negative x resolution", with(at(8, 0, 8, 8), -1.0, -1.0), false, true,
     HV_STATUS_FILTER_INCOMPATIBLE_X_RES},
    {"x and y ratios differ, not allowed", with(at(8, 0, 8, 8), 2.0, -1.0), false, true,
     HV_STATUS_FILTER_INCOMPATIBLE_X_RES},
    {"x and y ratios differ by a pixel", with(at(8, 0, 8, 8), 2.0, -1.0), true, true,
     HV_STATUS_FILTER_XY_RES_NOT_SCALABLE},
    {"scaled without finest, not allowed", with(at(8, 0, 8, 8), 2.0, -2.0), false, false,
     HV_STATUS_FILTER_INCOMPATIBLE_Y_RES},
    {"scaled without finest changes size", with(at(8, 0, 8, 8), 2.0, -2.0), true, false,
     HV_STATUS_FILTER_INCOMPATIBLE_X_RES},
    {"NaN x resolution", with(at(8, 0, 8, 8), kNaN, -1.0), false, true,
     HV_STATUS_FILTER_INCOMPATIBLE_X_RES},
    {"zero y resolution", with(at(8, 0, 8, 8), 1.0, 0.0), false, true,
     HV_STATUS_FILTER_INCOMPATIBLE_Y_RES},
    {"infinite x resolution", with(at(8, 0, 8, 8), INFINITY, -1.0), false, true,
     HV_STATUS_FILTER_INCOMPATIBLE_X_RES},
    {"huge resolution", with(at(8, 0, 8, 8), 1e300, -1e300), false, true,
     HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"tiny resolution", with(at(8, 0, 8, 8), 1e-300, -1e-300), false, true,
     HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"tile far away", at(1e12, 0, 8, 8), false, true, HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"origin NaN", withOrigin(at(8, 0, 8, 8), kNaN, 0), false, true,
     HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"origin at the end of the range", withOrigin(at(8, 0, 8, 8), 1.7e308, 0), false, true,
     HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"magnification NaN", withMag(at(8, 0, 8, 8), kNaN, 1.0), false, true,
     HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"magnification zero", withMag(at(8, 0, 8, 8), 0.0, 1.0), false, true,
     HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"magnification range reversed", withMag(at(8, 0, 8, 8), 1.0, 0.5), false, true,
     HV_STATUS_FILTER_INVALID_ARGUMENT},
    {"other layout", withLayout(at(8, 0, 8, 8), kRgb8), false, true,
     HV_STATUS_IMAGE_MISMATCH_COLORSPACE},
};

// Tiles that do not fit, and hostile georeferencing, give a status; every
// tile opened on the way is given back.
TEST(MosaicFilter, TilesThatDoNotFit) {
  for (const BadTileCase& c : kBadTiles) {
    SCOPED_TRACE(c.name);
    TestTileProvider provider({at(0, 0, 8, 8), c.second});
    {
      HVMosaicFilter mosaic(&provider, nullptr, c.allowScaled, c.finest, false);
      EXPECT_EQ(mosaic.initialize(), c.status);
      if (c.status == HV_STATUS_SUCCESS) {
        HVPixelBuffer buffer(kGrey8, mosaic.getWidth(), mosaic.getHeight());
        EXPECT_EQ(mosaic.read(HVScene(0, 0, mosaic.getWidth(), mosaic.getHeight(), 1.0), buffer),
                  HV_STATUS_SUCCESS);
      }
    }
    EXPECT_EQ(provider.open, 0);
    EXPECT_EQ(provider.protocolErrors, 0);
  }
}

TEST(MosaicFilter, ProviderFailures) {
  {
    TestTileProvider provider({});
    HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
    EXPECT_EQ(mosaic.initialize(), HV_STATUS_FILTER_INVALID_ARGUMENT);
  }
  {
    TestTileProvider provider({at(0, 0, 4, 4)});
    provider.returnNull = true;
    HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
    EXPECT_EQ(mosaic.initialize(), HV_STATUS_FILTER_INVALID_ARGUMENT);
  }
  {
    TestTileProvider provider({at(0, 0, 4, 4), at(4, 0, 4, 4)});
    provider.failCreateIndex = 1;
    provider.failCreate = 7;
    HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
    EXPECT_EQ(mosaic.initialize(), 7);
    EXPECT_EQ(provider.open, 0);
  }
  {
    TestTileProvider provider({at(0, 0, 4, 4)});
    provider.failRelease = 11;
    HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
    EXPECT_EQ(mosaic.initialize(), 11);
  }
  {
    HVMosaicFilter mosaic(nullptr, nullptr, false, true, false);
    EXPECT_EQ(mosaic.initialize(), HV_STATUS_FILTER_INVALID_ARGUMENT);
    HVPixelBuffer buffer(kGrey8, 4, 4);
    EXPECT_EQ(mosaic.decodeStrip(buffer, HVScene(0, 0, 4, 4, 1.0)),
              HV_STATUS_FILTER_INVALID_ARGUMENT);
  }
  {
    TestTileProvider provider({at(0, 0, 4, 4)});
    HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
    ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(mosaic.initialize(), HV_STATUS_FILTER_INVALID_ARGUMENT);
  }
}

// A failing tile read is returned unchanged, and that tile goes back to the
// provider at once (its read ended when it was begun); the other tile stays
// as it is, and the mosaic can be read again.
TEST(MosaicFilter, AFailedTileReadGivesTheTileBack) {
  const struct {
    const char* name;
    HVStatus status;
    int endsAtRelease;  // the failing tile's begun read ended before it went back
  } kCases[] = {
      {"its strip fails", 6060, 1},
      {"its read cannot begin", 6061, 0},
      {"it cannot be placed", HV_STATUS_FILTER_INVALID_ARGUMENT, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestTileProvider provider({at(0, 0, 8, 8), at(8, 0, 8, 8)});
    HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
    ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
    if (c.status == 6060) provider.failStripTile = 1;
    if (c.status == 6061) provider.failBeginTile = 1;
    // Made again far from where it was at initialisation.
    if (c.status == HV_STATUS_FILTER_INVALID_ARGUMENT) provider.changeSpec(1).xOrigin = 1e12;
    ASSERT_EQ(mosaic.setStripHeight(4), HV_STATUS_SUCCESS);
    HVPixelBuffer buffer(kGrey8, 16, 8);
    EXPECT_EQ(mosaic.read(HVScene(0, 0, 16, 8, 1.0), buffer), c.status);
    EXPECT_EQ(provider.live(1), nullptr);
    EXPECT_FALSE(mosaic.isTileOpen(1));
    EXPECT_EQ(provider.endsAtRelease, c.endsAtRelease);
    EXPECT_NE(provider.live(0), nullptr);  // the other tile of the strip is left alone

    provider.failStripTile = -1;
    provider.failBeginTile = -1;
    provider.changeSpec(1).xOrigin = 8;
    EXPECT_EQ(mosaic.read(HVScene(0, 0, 16, 8, 1.0), buffer), HV_STATUS_SUCCESS);
    EXPECT_EQ(readSample(buffer, 0, 12, 5), provider.tileValue(1, 0, 4, 5));
    EXPECT_EQ(provider.protocolErrors, 0);
  }
}

// An owned provider is deleted with the mosaic, after its tiles came back.
TEST(MosaicFilter, OwnedProviderIsDeleted) {
  struct CountingProvider : TestTileProvider {
    CountingProvider(std::vector<TileSpec> specs, int* deleted)
        : TestTileProvider(std::move(specs)), deleted_(deleted) {}
    ~CountingProvider() override {
      *deleted_ += 1;
      EXPECT_EQ(open, 0);
    }
    int* deleted_;
  };
  int deleted = 0;
  {
    HVMosaicFilter mosaic(new CountingProvider({at(0, 0, 4, 4)}, &deleted), nullptr, false, true,
                          true);
    ASSERT_EQ(mosaic.initialize(), HV_STATUS_SUCCESS);
    HVScene out;
    HVScene clipped;
    bool meets = false;
    ASSERT_EQ(mosaic.mapTileScene(0, HVScene(0, 0, 4, 4, 1.0), out, clipped, meets),
              HV_STATUS_SUCCESS);
    ASSERT_TRUE(meets);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(MosaicFilter, PowerOfTwoTests) {
  struct Case {
    double x;
    bool near;
    double nearest;
  };
  const Case cases[] = {{1.0, true, 1.0},     {1.995, true, 2.0},  {2.015, true, 2.0},
                        {1.97, false, 2.0},   {2.03, false, 2.0},  {0.5, true, 0.5},
                        {0.74, false, 0.5},   {0.75, false, 1.0},  {1.49, false, 1.0},
                        {1.5, false, 2.0},    {0.0, false, 0.0},   {-2.0, false, 0.0},
                        {kNaN, false, 0.0},   {INFINITY, false, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(isNearPowerOfTwo(c.x), c.near);
    EXPECT_EQ(nearestPowerOfTwo(c.x), c.nearest);
  }
}

// A tile placed so far out that its extent vanishes next to its origin
// (1e20 - 8 is 1e20 in doubles) would make a mosaic of no rows: refused.
TEST(MosaicFilter, AnExtentOfNoPixelIsRefused) {
  for (const TileSpec& tile : {withOrigin(at(0, 0, 8, 8), 0.0, 1e20),
                               withOrigin(at(0, 0, 8, 8), 1e20, 0.0)}) {
    TestTileProvider provider({tile});
    {
      HVMosaicFilter mosaic(&provider, nullptr, false, true, false);
      EXPECT_EQ(mosaic.initialize(), HV_STATUS_FILTER_INVALID_ARGUMENT);
    }
    EXPECT_EQ(provider.open, 0);
  }
}

}  // namespace
}  // namespace Halvern
