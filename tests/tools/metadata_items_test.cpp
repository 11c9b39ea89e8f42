// Metadata items end to end: files of the fixture encoder with a container
// item (1, 0, 0), an item per image (1, 0, image id), both or neither,
// decoded by ox3decode and optimized by the tool (plain, cropped, without
// metadata). The right records land in the right items, every tile keeps
// its georeferencing, and the outputs decode to the input's pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "ox3/item.h"
#include "ox3/item_tree.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tests/tools/program_testutil.h"
#include "tiled/tiled_reader.h"
#include "tools/fixture_files.h"
#include "tools/fixture_metadata.h"
#include "tools/image_compare.h"
#include "tools/pnm.h"

namespace Halvern {
namespace {

constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;
constexpr double kX = 1000.0;
constexpr double kY = 2000.0;
constexpr double kRes = 0.5;

struct Geo {
  double x, y, xRes, yRes;
};

// The tiled reader's view of a file: the whole image's georeferencing and
// every tile's.
HV_MUST_USE HVStatus readGeo(const std::vector<uint8_t>& file, Geo& whole, std::vector<Geo>& tiles) {
  tiles.clear();
  test::OpenedContainer opened;
  HV_RETURN_IF_ERROR(test::openContainer(file, opened));
  HVOvrinTiledImageReader reader(opened.container.get(), nullptr, 0, nullptr, 1, 3);
  HV_RETURN_IF_ERROR(reader.initialize());
  const HVGeoCoord* g = reader.getGeoCoord();
  if (g == nullptr) return HV_STATUS_FAILURE;
  whole = {g->getXOrigin(), g->getYOrigin(), g->getXResolution(), g->getYResolution()};
  for (uint32_t i = 0; i < reader.getTileCount(); ++i) {
    const HVGeoCoord& t = reader.getTile(i)->geoCoord;
    tiles.push_back({t.getXOrigin(), t.getYOrigin(), t.getXResolution(), t.getYResolution()});
  }
  return HV_STATUS_SUCCESS;
}

struct Records {
  uint32_t width = 0, height = 0;
  Geo geo{};
  HVScene aoi;
};

void readRecords(const std::vector<uint8_t>& block, Records& out) {
  HVMetadataDatabase database;
  ASSERT_EQ(test::readMetadataBlock(block, database), HV_STATUS_SUCCESS);
  HVMetadataAccessor access(&database);
  ASSERT_EQ(access.getUint32(HV_TAG_IMAGE_WIDTH, out.width), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.getUint32(HV_TAG_IMAGE_HEIGHT, out.height), HV_STATUS_SUCCESS);
  HVGeoCoord geo;
  bool found = false;
  ASSERT_EQ(geo.readFromMetadata(database, found), HV_STATUS_SUCCESS);
  ASSERT_TRUE(found);
  out.geo = {geo.getXOrigin(), geo.getYOrigin(), geo.getXResolution(), geo.getYResolution()};
  int32_t method = 0;
  double weight = 0.0;
  ASSERT_EQ(access.readRectAOI(0, out.aoi, method, weight), HV_STATUS_SUCCESS);
}

void expectGeo(const Geo& got, const Geo& want) {
  EXPECT_DOUBLE_EQ(got.x, want.x);
  EXPECT_DOUBLE_EQ(got.y, want.y);
  EXPECT_DOUBLE_EQ(got.xRes, want.xRes);
  EXPECT_DOUBLE_EQ(got.yRes, want.yRes);
}

TEST(MetadataItems, KeptRewrittenOrDroppedThroughTheTool) {
  const std::string encode = test::programPath("tools/ox3encode");
  const std::string decode = test::programPath("tools/ox3decode");
  const std::string tool = test::programPath("tool/ovrinoptimize");
  const HVPnmImage image = test::syntheticImage(kWidth, kHeight, 3, 8, 4);

  struct FileCase {
    const char* metadata;  // nullptr: none
    bool container, perImage;
    bool tiled;  // four tiles with auxiliary records, else one tile without
  };
  const FileCase files[] = {
      {nullptr, false, false, true},       {"image", false, true, true},
      {"container", true, false, true},    {"both", true, true, true},
      {"image", false, true, false},       {"container", true, false, false},
      {"both", true, true, false},
  };
  struct RunCase {
    const char* name;
    std::vector<std::string> words;
    bool crop, metadata;
  };
  // The crop: columns 10 to 69, rows 6 to 45 (60 x 40 at (10, 6)).
  const RunCase runs[] = {
      {"plain", {}, false, true},
      {"crop", {"-crop", "10", "6", "69", "45"}, true, true},
      {"nometa", {"-nometa"}, false, false},
      {"crop nometa", {"-crop", "10", "6", "69", "45", "-nometa"}, true, false},
  };

  for (const FileCase& f : files) {
    SCOPED_TRACE(testing::Message() << (f.metadata ? f.metadata : "none")
                                    << (f.tiled ? " tiled" : " one tile"));
    test::ScratchDir dir;
    const std::string pnm = dir.file("in.ppm");
    std::vector<uint8_t> pnmBytes;
    ASSERT_EQ(writePnm(image, pnmBytes), HV_STATUS_SUCCESS);
    ASSERT_TRUE(test::writeBytes(pnm, pnmBytes));
    const std::string in = dir.file("in.ox3");
    if (f.tiled) {
      std::vector<std::string> words = {"--world", "1000,2000,0.5,-0.5", "--tiles", "48x32"};
      if (f.metadata != nullptr) words.insert(words.end(), {"--metadata", f.metadata});
      words.insert(words.end(), {pnm, in});
      ASSERT_EQ(test::runProgram(dir, encode, words).exitCode, 0);
    } else {
      // One tile without an auxiliary record: its place comes from the
      // metadata alone.
      HVOX3EncodeOptions options;
      options.xOrigin = kX;
      options.yOrigin = kY;
      options.xResolution = kRes;
      options.yResolution = -kRes;
      options.metadata = (f.container ? kOX3EncodeMetadataContainer : 0) |
                         (f.perImage ? kOX3EncodeMetadataPerImage : 0);
      ASSERT_TRUE(test::writeBytes(in, test::encodeImage(image, options)));
    }

    // The readers read the file (the container's item with its stream
    // closed) and place every tile.
    const test::ProgramResult decoded =
        test::runProgram(dir, decode, {in, dir.file("in-decoded.ppm")});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    HVPnmImage back;
    ASSERT_EQ(readPnmFile(dir.file("in-decoded.ppm"), back), HV_STATUS_SUCCESS);
    EXPECT_EQ(back.samples, image.samples);
    const bool georeferenced = f.tiled || f.metadata != nullptr;
    Geo whole{};
    std::vector<Geo> inputTiles;
    ASSERT_EQ(readGeo(test::readBytes(in), whole, inputTiles), HV_STATUS_SUCCESS);
    if (georeferenced) expectGeo(whole, {kX, kY, kRes, -kRes});

    for (const RunCase& r : runs) {
      SCOPED_TRACE(r.name);
      const std::string out = dir.file(std::string("out-") + r.name + ".ox3");
      std::vector<std::string> args = {"-quiet", "-i", in, "-o", out};
      args.insert(args.end(), r.words.begin(), r.words.end());
      const test::ProgramResult optimized = test::runProgram(dir, tool, args);
      ASSERT_EQ(optimized.exitCode, 0) << optimized.err;
      const std::vector<uint8_t> outBytes = test::readBytes(out);

      // Pixels: the input's, or its crop.
      const test::ProgramResult outDecoded =
          test::runProgram(dir, decode, {out, dir.file("out.ppm")});
      ASSERT_EQ(outDecoded.exitCode, 0) << outDecoded.err;
      HVPnmImage outImage;
      ASSERT_EQ(readPnmFile(dir.file("out.ppm"), outImage), HV_STATUS_SUCCESS);
      const HVPnmImage expected = r.crop ? test::cropImage(image, 10, 6, 60, 40) : image;
      EXPECT_EQ(outImage.width, expected.width);
      EXPECT_EQ(outImage.height, expected.height);
      EXPECT_EQ(outImage.samples, expected.samples);

      // Georeferencing of the whole output and of every tile.
      const double x0 = r.crop ? 10.0 : 0.0;
      const double y0 = r.crop ? 6.0 : 0.0;
      Geo outWhole{};
      std::vector<Geo> outTiles;
      ASSERT_EQ(readGeo(outBytes, outWhole, outTiles), HV_STATUS_SUCCESS);
      const bool keptGeo = f.tiled || (f.metadata != nullptr && r.metadata);
      if (keptGeo) expectGeo(outWhole, {kX + x0 * kRes, kY - y0 * kRes, kRes, -kRes});
      for (const Geo& t : outTiles) {
        if (!keptGeo) continue;
        EXPECT_DOUBLE_EQ(t.xRes, kRes);
        EXPECT_DOUBLE_EQ(t.yRes, -kRes);
        EXPECT_GE(t.x, kX + x0 * kRes);
        EXPECT_LE(t.y, kY - y0 * kRes);
      }

      // The items: the container's with the whole output's records, each
      // image's with its own part's.
      std::vector<uint8_t> block;
      const bool container =
          test::typeTwoItem(outBytes, HVOX3ItemId(HV_OX3_ITEM_ID_METADATA, 0, 0), block);
      EXPECT_EQ(container, f.container && r.metadata);
      if (container) {
        Records rec;
        readRecords(block, rec);
        EXPECT_EQ(rec.width, r.crop ? 60u : kWidth);
        EXPECT_EQ(rec.height, r.crop ? 40u : kHeight);
        expectGeo(rec.geo, {kX + x0 * kRes, kY - y0 * kRes, kRes, -kRes});
        // The central area, moved into the crop.
        EXPECT_EQ(rec.aoi.getX(), kWidth / 4 - x0);
        EXPECT_EQ(rec.aoi.getY(), kHeight / 4 - y0);
      }
      const uint32_t images = f.tiled ? 4 : 1;
      for (uint32_t id = 1; id <= images; ++id) {
        const bool own =
            test::typeTwoItem(outBytes, HVOX3ItemId(HV_OX3_ITEM_ID_METADATA, 0, id), block);
        // The crop keeps tiles 1 and 2 (top row) and 3 and 4 (bottom row)
        // all in part.
        EXPECT_EQ(own, f.perImage && r.metadata) << id;
        if (!own) continue;
        Records rec;
        readRecords(block, rec);
        const uint32_t tx = f.tiled ? ((id - 1) % 2) * 48 : 0;
        const uint32_t ty = f.tiled ? ((id - 1) / 2) * 32 : 0;
        const uint32_t tw = f.tiled ? 48 : kWidth;
        const uint32_t th = f.tiled ? 32 : kHeight;
        // The part of the tile inside the output region, in whole-image
        // coordinates.
        const double px0 = std::max<double>(tx, x0);
        const double py0 = std::max<double>(ty, y0);
        const double px1 = r.crop ? std::min<double>(tx + tw, 70.0) : tx + tw;
        const double py1 = r.crop ? std::min<double>(ty + th, 46.0) : ty + th;
        EXPECT_EQ(rec.width, static_cast<uint32_t>(px1 - px0)) << id;
        EXPECT_EQ(rec.height, static_cast<uint32_t>(py1 - py0)) << id;
        expectGeo(rec.geo, {kX + px0 * kRes, kY - py0 * kRes, kRes, -kRes});
      }
    }
  }
}

// The file without one of its type-2 items.
HV_MUST_USE HVStatus withoutItem(const std::vector<uint8_t>& bytes, const HVOX3ItemKey& key,
                     std::vector<uint8_t>& out) {
  out.clear();
  std::unique_ptr<HVStream> in = test::memoryStreamOf(bytes);
  HVOX3ItemTree tree;
  HV_RETURN_IF_ERROR(tree.initialize());
  HV_RETURN_IF_ERROR(tree.read(*in));
  HVOX3ItemNode* node = nullptr;
  HV_RETURN_IF_ERROR(tree.findNode(key, node));
  if (!tree.removeNode(node)) return HV_STATUS_OX3_BAD_ARGUMENT;
  std::unique_ptr<HVStream> target(newMemoryStream());
  HV_RETURN_IF_ERROR(tree.write(*target));
  out = test::streamBytes(*target);
  return HV_STATUS_SUCCESS;
}

// A tile without an auxiliary record takes its place from the container's
// item; a plain run keeps that item, so the output still decodes with the
// same georeferencing (without it the tile would fall back to resolution 1
// beside its neighbour's 0.5).
TEST(MetadataItems, ATilePlacedByTheContainersItemStaysPlaced) {
  const HVPnmImage image = test::syntheticImage(96, 32, 1, 8, 2);
  HVOX3EncodeOptions options;
  options.tileWidth = 48;
  options.tileHeight = 32;
  options.worldTransform = true;
  options.xOrigin = kX;
  options.yOrigin = kY;
  options.xResolution = kRes;
  options.yResolution = -kRes;
  options.metadata = kOX3EncodeMetadataContainer;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(withoutItem(test::encodeImage(image, options),
                        HVOX3ItemKey(HV_OX3_ITEM_POSITIONED_BLOB, HV_OX3_ITEM_ID_AUX_RECORD, 0, 1),
                        bytes),
            HV_STATUS_SUCCESS);
  Geo whole{};
  std::vector<Geo> tiles;
  ASSERT_EQ(readGeo(bytes, whole, tiles), HV_STATUS_SUCCESS);
  ASSERT_EQ(tiles.size(), 2u);
  expectGeo(tiles[0], {kX, kY, kRes, -kRes});

  test::ScratchDir dir;
  const std::string in = dir.file("in.ox3");
  const std::string out = dir.file("out.ox3");
  ASSERT_TRUE(test::writeBytes(in, bytes));
  const test::ProgramResult r =
      test::runProgram(dir, test::programPath("tool/ovrinoptimize"), {"-quiet", "-i", in, "-o", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<Geo> outTiles;
  ASSERT_EQ(readGeo(test::readBytes(out), whole, outTiles), HV_STATUS_SUCCESS);
  ASSERT_EQ(outTiles.size(), 2u);
  for (size_t i = 0; i < 2; ++i) expectGeo(outTiles[i], tiles[i]);
  const test::ProgramResult d = test::runProgram(
      dir, test::programPath("tools/ox3decode"), {out, dir.file("out.ppm")});
  EXPECT_EQ(d.exitCode, 0) << d.err;
}

}  // namespace
}  // namespace Halvern
