// The optimizer driver over files of the fixture encoder: parameters and
// their checks, crops and level removal, targets, re-blocking, metadata,
// world files, failures and damaged inputs. Outputs are decoded by the
// fixture decoder and compared with the input's pixels.
#include "optimizer/optimizer_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/image.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "optimizer/tile_optimizer.h"
#include "ox3/container.h"
#include "ox3/item.h"
#include "support/mem_stream.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/support/delegate_fakes_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"
#include "tools/ox3_decoder.h"

namespace Halvern {
namespace {

// Both sides divide by 8, so the three levels of the fixture reduce the image to exactly 12 x 8 at
// magnification 0.125. The expectations written as kWidth / 8 and kHeight / 8 rest on that.
constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;

// Several tests repeat these numbers by hand: the code block size 32 is the limit an opened driver
// reports, three levels make 0.125 the smallest magnification accepted, and the origin and
// resolution come back in the metadata, world file and tile checks. A change here has to be
// carried into those expectations.
HVOX3EncodeOptions fixtureOptions() {
  HVOX3EncodeOptions options;
  options.codeBlockSize = 32;
  options.levels = 3;
  options.worldTransform = true;
  options.xOrigin = 1000.0;
  options.yOrigin = 2000.0;
  options.xResolution = 0.5;
  options.yResolution = -0.5;
  return options;
}

// Tests build the picture again to compare it with a decoded output, so two calls with the same
// arguments have to give the same pixels.
HVPnmImage fixtureImage() { return test::syntheticImage(kWidth, kHeight, 1, 8, 11); }

// A metadata block with the image's size and georeferencing.
std::vector<uint8_t> fixtureMetadata() {
  // The block must agree with fixtureOptions() on origin and resolution, because the metadata test
  // computes the cropped origin from the same 1000, 2000 and 0.5.
  HVMetadataDatabase database;
  HVMetadataAccessor accessor(&database);
  EXPECT_EQ(accessor.setWidth(kWidth), HV_STATUS_SUCCESS);
  EXPECT_EQ(accessor.setHeight(kHeight), HV_STATUS_SUCCESS);
  const HVGeoCoord geo(1000.0, 2000.0, 0.5, -0.5, 0.0, 0.0, nullptr);
  EXPECT_EQ(geo.writeToMetadata(database), HV_STATUS_SUCCESS);
  return test::metadataBlock(database);
}

// The fixture file in the scratch directory, with or without metadata.
std::string writeFixture(const test::ScratchDir& dir, bool metadata = false,
                         const HVOX3EncodeOptions& options = fixtureOptions(),
                         const std::string& name = "in.ox3") {
  // The helpers that return a value check with EXPECT, since the ASSERT macros of GoogleTest
  // return from the function without a value and compile only in void functions. After a failure
  // the caller therefore still goes on with the path.
  std::vector<uint8_t> bytes = test::encodeImage(fixtureImage(), options);
  if (metadata) bytes = test::withMetadataItem(bytes, 1, fixtureMetadata());
  const std::string path = dir.file(name);
  EXPECT_TRUE(test::writeBytes(path, bytes));
  return path;
}

// With the mosaic off the caller can look at the single tile's own record through the returned
// info. A failed decode is recorded but still returns, which is why callers assert the number of
// tiles before they index into it.
HVOX3DecodeInfo decodeFile(const std::string& path, HVPnmImage& image) {
  HVOX3DecodeOptions options;
  options.mosaic = false;
  HVOX3DecodeInfo info;
  EXPECT_EQ(decodeOX3File(path, options, image, &info), HV_STATUS_SUCCESS);
  return info;
}

using test::expectSamePixels;
using test::RecordingProgress;

// The same parameter object is used for the defaults first and for the region of interest at the
// end; the block size rows each take a fresh one, so no row inherits a limit or size from the row
// before.
TEST(OptimizerParams, DefaultsAndBlockSizeRules) {
  HVOptimizerParams p;
  EXPECT_EQ(p.getTargetSize(), 0);
  EXPECT_TRUE(p.getOptimizable());
  EXPECT_TRUE(p.getWriteMetadata());
  EXPECT_FALSE(p.getTwoPass());
  EXPECT_EQ(p.getFrequencyBalance(), 2.0f);
  EXPECT_EQ(p.getWeight(), 2.0f);
  EXPECT_EQ(p.getKWeight(), 2.0f);
  EXPECT_EQ(p.getSharpness(), 0.0f);
  EXPECT_EQ(p.getROIScene(), nullptr);
  EXPECT_EQ(p.getROIWeight(), 1.0f);
  EXPECT_EQ(p.getBlockSize(), 0);
  EXPECT_EQ(p.getTargetSize(), 0);
  // Zero is the default and means no target; a negative size is refused by the setter itself,
  // without waiting for the output to be written.
  EXPECT_EQ(p.setTargetSize(-1), HV_STATUS_WRITER_INVALID_FILESIZE);

  // A size is accepted from 5 up to the limit, both included. The default follows the limit but is
  // 64 where the limit is 128, so 100 in that row is above the default and still allowed. With a
  // limit of 0 no size fits, not even 5.
  struct Case {
    uint16_t limit;
    uint16_t defaultSize;
    uint16_t asked;
    HVStatus status;
  };
  const Case cases[] = {
      {32, 32, 4, HV_STATUS_WRITER_INVALID_BLOCK_SIZE},
      {32, 32, 5, HV_STATUS_SUCCESS},
      {32, 32, 32, HV_STATUS_SUCCESS},
      {32, 32, 33, HV_STATUS_WRITER_INVALID_BLOCK_SIZE},
      {128, 64, 100, HV_STATUS_SUCCESS},
      {0, 0, 5, HV_STATUS_WRITER_INVALID_BLOCK_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " asked " << c.asked);
    HVOptimizerParams q;
    ASSERT_EQ(q.setBlockSizeLimit(c.limit), HV_STATUS_SUCCESS);
    EXPECT_EQ(q.getBlockSize(), c.defaultSize);
    EXPECT_EQ(q.setBlockSize(c.asked), c.status);
    // A refused size must leave the earlier value in place: with limit 32, asking for 33 still
    // reads back 32.
    EXPECT_EQ(q.getBlockSize(), c.status == HV_STATUS_SUCCESS ? c.asked : c.defaultSize);
  }

  // The region is stored as given, with no image to check it against. Its scene pointer was null
  // before this call, which is how an unset region is told from a set one.
  const HVScene roi(1, 2, 3, 4, 0.5);
  ASSERT_EQ(p.setROI(roi, 3.0f, 1234), HV_STATUS_SUCCESS);
  ASSERT_NE(p.getROIScene(), nullptr);
  EXPECT_EQ(*p.getROIScene(), roi);
  EXPECT_EQ(p.getROIWeight(), 3.0f);
  EXPECT_EQ(p.getROITargetSize(), 1234);
}

TEST(ProgressScaler, MapsOntoTheWholeRun) {
  RecordingProgress target;
  HVProgressScaler scaler(&target, 100.0);
  scaler.setScale(0.25);
  scaler.setOffset(0.5);
  ASSERT_EQ(scaler.setProgress(0.0f), HV_STATUS_SUCCESS);
  ASSERT_EQ(scaler.setProgress(1.0f), HV_STATUS_SUCCESS);
  ASSERT_EQ(target.fractions.size(), 2u);
  EXPECT_FLOAT_EQ(target.fractions[0], 0.5f);
  EXPECT_FLOAT_EQ(target.fractions[1], 0.75f);
  // Without a target the scaler still reports success, so the code that does the work can report
  // progress without testing for a delegate.
  HVProgressScaler silent(nullptr, 1.0);
  EXPECT_EQ(silent.setProgress(0.5f), HV_STATUS_SUCCESS);
}

TEST(OptimizerDriver, OpeningTheInput) {
  test::ScratchDir dir;
  HVOX3Optimizer missing(HVFileSpec(dir.file("none.ox3").c_str()), true);
  EXPECT_EQ(missing.openInput(), HV_STATUS_WRITER_OPEN_INPUT);

  ASSERT_TRUE(test::writeBytes(dir.file("text.ox3"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // The status for a file of another format is left open here; the test asks just that it is a
  // failure.
  HVOX3Optimizer text(HVFileSpec(dir.file("text.ox3").c_str()), false);
  EXPECT_NE(text.openInput(), HV_STATUS_SUCCESS);

  const std::string path = writeFixture(dir);
  // The flag is tried both ways because no world file lies beside the input, so the checks below
  // must hold for either value.
  for (const bool win32 : {true, false}) {
    HVOX3Optimizer driver(HVFileSpec(path.c_str()), win32);
    // Writing needs an opened input. The refusal must come before an output is made, which the
    // check after the loop confirms for both drivers.
    EXPECT_EQ(driver.writeOutput(HVFileSpec(dir.file("early.ox3").c_str())),
              HV_STATUS_OX3_BAD_CONTEXT);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    // A driver opens its input once. The second call is refused without disturbing the state of
    // the first, as the checks that follow still read the image and its block size.
    EXPECT_EQ(driver.openInput(), HV_STATUS_OX3_BAD_CONTEXT);
    EXPECT_EQ(driver.getBlockSizeLimit(), 32);
    EXPECT_EQ(driver.getBlockSize(), 32);
    EXPECT_FALSE(driver.hasWorldOffset());
    EXPECT_EQ(driver.inputImage()->image().getWidth(), kWidth);
    EXPECT_EQ(driver.inputImage()->image().getHeight(), kHeight);
  }
  EXPECT_FALSE(test::fileExists(dir.file("early.ox3")));
}

// A crop can be judged only against an opened image, so the first call, made before openInput(),
// is refused for its context and not for its scene.
TEST(OptimizerDriver, CropAndLevelRemovalAreCheckedAgainstTheInput) {
  test::ScratchDir dir;
  HVOX3Optimizer driver(HVFileSpec(writeFixture(dir).c_str()), true);
  EXPECT_EQ(driver.setCropScene(HVScene(0, 0, 8, 8, 1.0)), HV_STATUS_OX3_BAD_CONTEXT);
  ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);

  struct Case {
    HVScene scene;
    HVStatus status;
  };
  // A scene is measured in pixels of its own magnification. At 0.125 the image is 12 x 8, so the
  // scene at (1, 1) of 10 x 6 ends at (11, 7) and fits, while the one at (5, 5) of 10 x 10 ends at
  // (15, 15) and does not. Magnification 0.0625 would need a fourth level, and that has a status
  // of its own.
  const Case cases[] = {
      {HVScene(10, 20, 50, 30, 1.0), HV_STATUS_SUCCESS},
      {HVScene(0, 0, kWidth, kHeight, 1.0), HV_STATUS_SUCCESS},
      {HVScene(1, 1, 10, 6, 0.125), HV_STATUS_SUCCESS},
      {HVScene(5, 5, 10, 10, 0.125), HV_STATUS_WRITER_BAD_CROP_SCENE},
      {HVScene(0, 0, kWidth + 1, kHeight, 1.0), HV_STATUS_WRITER_BAD_CROP_SCENE},
      {HVScene(-1, 0, 10, 10, 1.0), HV_STATUS_WRITER_BAD_CROP_SCENE},
      {HVScene(10, 10, 0, 10, 1.0), HV_STATUS_WRITER_BAD_CROP_SCENE},
      {HVScene(10, 10, -5, 10, 1.0), HV_STATUS_WRITER_BAD_CROP_SCENE},
      {HVScene(0, 0, 4, 4, 0.0625), HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scene.getX() << "," << c.scene.getY() << " "
                                    << c.scene.getWidth() << "x" << c.scene.getHeight() << " @"
                                    << c.scene.getMagnification());
    // A valid crop is set before each row, so that a null scene after a refusal shows that the old
    // crop was cleared and not that there was none.
    ASSERT_EQ(driver.setCropScene(HVScene(1, 1, 2, 2, 1.0)), HV_STATUS_SUCCESS);
    EXPECT_EQ(driver.setCropScene(c.scene), c.status);
    if (c.status == HV_STATUS_SUCCESS) {
      ASSERT_NE(driver.getCropScene(), nullptr);
      EXPECT_EQ(*driver.getCropScene(), c.scene);
    } else {
      EXPECT_EQ(driver.getCropScene(), nullptr);  // the old crop is gone
    }
  }

  struct Removal {
    uint32_t levels;
    HVStatus status;
    HVScene scene;
  };
  // Level removal counts by its low byte: 256 acts as 0 and 257 as 1, while 255 stays 255 and
  // exceeds the three levels. The row with 4 follows a successful one, so it also shows that a
  // refusal clears the crop left by that row.
  const Removal removals[] = {
      {0, HV_STATUS_SUCCESS, HVScene(0, 0, kWidth, kHeight, 1.0)},
      {1, HV_STATUS_SUCCESS, HVScene(0, 0, kWidth / 2, kHeight / 2, 0.5)},
      {3, HV_STATUS_SUCCESS, HVScene(0, 0, kWidth / 8, kHeight / 8, 0.125)},
      {256, HV_STATUS_SUCCESS, HVScene(0, 0, kWidth, kHeight, 1.0)},
      {257, HV_STATUS_SUCCESS, HVScene(0, 0, kWidth / 2, kHeight / 2, 0.5)},
      {4, HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED, HVScene()},
      {255, HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED, HVScene()},
  };
  for (const Removal& r : removals) {
    SCOPED_TRACE(r.levels);
    EXPECT_EQ(driver.setLevelRemoval(r.levels), r.status);
    if (r.status != HV_STATUS_SUCCESS) {
      EXPECT_EQ(driver.getCropScene(), nullptr);
      continue;
    }
    // Removing levels is kept as a crop of the whole image at the reduced magnification; one level
    // gives 48 x 32 at 0.5. Both setters therefore share one scene, and the later call replaces
    // the earlier.
    ASSERT_NE(driver.getCropScene(), nullptr);
    EXPECT_EQ(*driver.getCropScene(), r.scene);
  }
}

TEST(OptimizerDriver, WithoutTargetTheOutputIsLossless) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
  ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
  const std::string out = dir.file("out.ox3");
  ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
  EXPECT_TRUE(driver.outputCreated());
  HVPnmImage decoded;
  const HVOX3DecodeInfo info = decodeFile(out, decoded);
  expectSamePixels(decoded, fixtureImage());
  ASSERT_EQ(info.tiles.size(), 1u);
  // Besides the pixels, the output keeps the block size and georeferencing of the input, and it is
  // optimizable by default, so it can serve as an input again.
  EXPECT_EQ(info.tiles[0].codeBlockSize, 32);
  EXPECT_TRUE(info.tiles[0].optimizable);
  EXPECT_EQ(info.tiles[0].packetOrder, 1u);
  EXPECT_EQ(info.tiles[0].packetLayout, 2u);
  EXPECT_EQ(info.tiles[0].xOrigin, 1000.0);
  EXPECT_EQ(info.tiles[0].yOrigin, 2000.0);
}

TEST(OptimizerDriver, TargetsBoundTheOutput) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const int64_t inputSize = HVFileSpec(in.c_str()).size();
  const HVPnmImage original = fixtureImage();
  // Starts above any error an 8-bit image can have, so that the first target passes the comparison
  // and sets the mark for the next.
  double lastError = 1e30;
  // The targets must rise: each one-pass output is expected to have a smaller error than the one
  // before it, which holds only when it was given more bytes.
  for (const int64_t target : {inputSize / 8, inputSize / 4, inputSize / 2}) {
    for (const bool twoPass : {false, true}) {
      SCOPED_TRACE(testing::Message() << "target " << target << " two-pass " << twoPass);
      HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
      ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
      ASSERT_EQ(driver.setTargetSize(target), HV_STATUS_SUCCESS);
      ASSERT_EQ(driver.setTwoPass(twoPass), HV_STATUS_SUCCESS);
      const std::string out = dir.file("out.ox3");
      ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
      const int64_t size = HVFileSpec(out.c_str()).size();
      EXPECT_LE(size, target);
      // The lower bound keeps an output that throws away far too much from passing just because it
      // is small.
      EXPECT_GT(size, target / 2);
      HVPnmImage decoded;
      decodeFile(out, decoded);
      const double error = test::meanSquaredError(decoded, original);
      EXPECT_GE(error, 0.0);
      // The two-pass outputs are held to the size bounds alone. Letting them into lastError would
      // compare errors across two methods instead of across two targets.
      if (!twoPass) {
        EXPECT_LT(error, lastError);
        lastError = error;
      }
    }
  }
}

TEST(OptimizerDriver, CropsAndLevelRemovalAreExact) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const HVPnmImage original = fixtureImage();
  HVPnmImage reduced1;
  // The reference is reduced with the same encoder options as the input file, because the pixels
  // of a lower level depend on how the image was transformed and must match exactly.
  ASSERT_EQ(test::reducedImage(original, 1, reduced1, fixtureOptions()), HV_STATUS_SUCCESS);
  HVPnmImage reduced2;
  ASSERT_EQ(test::reducedImage(original, 2, reduced2, fixtureOptions()), HV_STATUS_SUCCESS);

  struct Case {
    bool crop;  // else level removal
    HVScene scene;
    uint32_t levels;
    HVPnmImage expected;
  };
  // The crop at 0.5 is given in pixels of the 48 x 32 image, so its expected pixels are cut from
  // reduced1 and not from the original. The width of 33 and the height of 17 bring in odd sizes.
  const Case cases[] = {
      {true, HVScene(10, 20, 50, 30, 1.0), 0, test::cropImage(original, 10, 20, 50, 30)},
      {true, HVScene(0, 0, 33, 64, 1.0), 0, test::cropImage(original, 0, 0, 33, 64)},
      {true, HVScene(5, 3, 20, 17, 0.5), 0, test::cropImage(reduced1, 5, 3, 20, 17)},
      {false, HVScene(), 1, reduced1},
      {false, HVScene(), 2, reduced2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "crop " << c.crop << " levels " << c.levels << " at "
                                    << c.scene.getX() << "," << c.scene.getY());
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    if (c.crop) {
      ASSERT_EQ(driver.setCropScene(c.scene), HV_STATUS_SUCCESS);
    } else {
      ASSERT_EQ(driver.setLevelRemoval(c.levels), HV_STATUS_SUCCESS);
    }
    driver.setWriteWorldFile(true);
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    const HVOX3DecodeInfo info = decodeFile(out, decoded);
    expectSamePixels(decoded, c.expected);

    // The world file and the output's own world transform describe the
    // region.
    const double m = c.crop ? c.scene.getMagnification() : std::ldexp(1.0, -int(c.levels));
    // These are pixels of the output's magnification, not of the full image; level removal starts
    // at the image's corner and so has no shift.
    const double x = c.crop ? c.scene.getX() : 0.0;
    const double y = c.crop ? c.scene.getY() : 0.0;
    HVGeoCoord world;
    bool found = false;
    ASSERT_EQ(world.readWorldFile(HVFileSpec(out.c_str()), true, found), HV_STATUS_SUCCESS);
    ASSERT_TRUE(found);
    // For the crop at (5, 3) and magnification 0.5, a pixel covers 0.5 / 0.5 = 1 unit, so the
    // origin moves to 1000 + 5 = 1005 and 2000 - 3 = 1997. The y resolution is negative, hence the
    // subtraction for y.
    EXPECT_DOUBLE_EQ(world.getXResolution(), 0.5 / m);
    EXPECT_DOUBLE_EQ(world.getYResolution(), -0.5 / m);
    EXPECT_DOUBLE_EQ(world.getXOrigin(), 1000.0 + x * 0.5 / m);
    EXPECT_DOUBLE_EQ(world.getYOrigin(), 2000.0 - y * 0.5 / m);
    ASSERT_EQ(info.tiles.size(), 1u);
    ASSERT_TRUE(info.tiles[0].hasTransform);
    // The world file and the tile's transform are written to two places, and a reader may use
    // either, so they must not differ.
    EXPECT_DOUBLE_EQ(info.tiles[0].xOrigin, world.getXOrigin());
    EXPECT_DOUBLE_EQ(info.tiles[0].yOrigin, world.getYOrigin());
    EXPECT_DOUBLE_EQ(info.tiles[0].xResolution, world.getXResolution());
  }
}

TEST(OptimizerDriver, BlockSizeOnlyEverShrinks) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  struct Case {
    uint16_t asked;  // 0: not set
    HVStatus status;
    uint16_t written;
  };
  // The input's blocks of 32 set the upper limit, so 64 is refused, and 4 lies below the smallest
  // size of 5. Sizes such as 5 need not be powers of two.
  const Case cases[] = {
      {0, HV_STATUS_SUCCESS, 32},
      {16, HV_STATUS_SUCCESS, 16},
      {5, HV_STATUS_SUCCESS, 5},
      {32, HV_STATUS_SUCCESS, 32},
      {64, HV_STATUS_WRITER_INVALID_BLOCK_SIZE, 0},
      {4, HV_STATUS_WRITER_INVALID_BLOCK_SIZE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    if (c.asked != 0) {
      ASSERT_EQ(driver.setBlockSize(c.asked), c.status);
      // A refused size ends the row before anything is written, so the 0 in its last column is not
      // compared with an output.
      if (c.status != HV_STATUS_SUCCESS) continue;
    }
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    const HVOX3DecodeInfo info = decodeFile(out, decoded);
    ASSERT_EQ(info.tiles.size(), 1u);
    EXPECT_EQ(info.tiles[0].codeBlockSize, c.written);
    // Cutting the blocks smaller must not cost any data: with no target set, the pixels stay
    // identical at each size.
    expectSamePixels(decoded, fixtureImage());
  }
}

TEST(OptimizerDriver, MetadataIsCopiedDroppedOrRewritten) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir, true);
  const HVOX3ItemId metadataId(HV_OX3_ITEM_ID_METADATA, 0, 1);
  const std::vector<uint8_t> inputBlock = fixtureMetadata();

  struct Case {
    const char* name;
    bool writeMetadata;
    bool crop;
    bool roi;
  };
  // The dropped row also sets a crop and a region, to show that turning metadata off wins over the
  // changes they would make to the block.
  const Case cases[] = {
      {"copied", true, false, false},
      {"dropped", false, true, true},
      {"cropped", true, true, false},
      {"roi", true, false, true},
      {"cropped roi", true, true, true},
  };
  const HVScene crop(16, 8, 40, 32, 1.0);
  // The region is given in pixels of the input, even when a crop is set. It lies wholly inside the
  // crop, which spans x 16 to 56 and y 8 to 40.
  const HVScene roi(24, 16, 16, 8, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    ASSERT_EQ(driver.setWriteMetadata(c.writeMetadata), HV_STATUS_SUCCESS);
    if (c.crop) {
      ASSERT_EQ(driver.setCropScene(crop), HV_STATUS_SUCCESS);
    }
    if (c.roi) {
      ASSERT_EQ(driver.setROI(roi, 4.0f, 0), HV_STATUS_SUCCESS);
    }
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    std::vector<uint8_t> block;
    const bool present = test::typeTwoItem(test::readBytes(out), metadataId, block);
    ASSERT_EQ(present, c.writeMetadata);
    if (!present) continue;
    // With neither crop nor region there is nothing to change, and the block has to come through
    // byte for byte, not merely with equal values.
    if (!c.crop && !c.roi) {
      EXPECT_TRUE(block == inputBlock);
      continue;
    }
    HVMetadataDatabase database;
    ASSERT_EQ(test::readMetadataBlock(block, database), HV_STATUS_SUCCESS);
    HVMetadataAccessor accessor(&database);
    uint32_t width = 0;
    uint32_t height = 0;
    ASSERT_EQ(accessor.getUint32(HV_TAG_IMAGE_WIDTH, width), HV_STATUS_SUCCESS);
    ASSERT_EQ(accessor.getUint32(HV_TAG_IMAGE_HEIGHT, height), HV_STATUS_SUCCESS);
    EXPECT_EQ(width, c.crop ? 40u : kWidth);
    EXPECT_EQ(height, c.crop ? 32u : kHeight);
    HVGeoCoord geo;
    bool found = false;
    ASSERT_EQ(geo.readFromMetadata(database, found), HV_STATUS_SUCCESS);
    ASSERT_TRUE(found);
    // The crop's corner (16, 8) at 0.5 units per pixel moves the origin to 1008 and 1996.
    EXPECT_DOUBLE_EQ(geo.getXOrigin(), c.crop ? 1000.0 + 16 * 0.5 : 1000.0);
    EXPECT_DOUBLE_EQ(geo.getYOrigin(), c.crop ? 2000.0 - 8 * 0.5 : 2000.0);

    HVScene area;
    int32_t method = 0;
    double weight = 0.0;
    // The status is kept and not asserted at once, because the rows without a region expect that
    // area 0 does not exist.
    const HVStatus aoi = accessor.readRectAOI(0, area, method, weight);
    if (!c.roi) {
      EXPECT_NE(aoi, HV_STATUS_SUCCESS);
      continue;
    }
    ASSERT_EQ(aoi, HV_STATUS_SUCCESS);
    EXPECT_EQ(method, HV_AOI_METHOD_WEIGHT);
    EXPECT_EQ(weight, 4.0);
    // Added before the areas were cropped: relative to the crop.
    EXPECT_EQ(area.getX(), c.crop ? 8.0 : 24.0);
    EXPECT_EQ(area.getY(), c.crop ? 8.0 : 16.0);
    // The size is unchanged since the crop contains the whole region and is at the same
    // magnification; only the corner moves, by 24 - 16 = 8 and 16 - 8 = 8.
    EXPECT_EQ(area.getWidth(), 16.0);
    EXPECT_EQ(area.getHeight(), 8.0);
  }
}

TEST(OptimizerDriver, MetadataUpdaterRefusesOtherItems) {
  HVMetadataUpdater updater;
  const std::vector<uint8_t> block = fixtureMetadata();
  // One identifier has the wrong type and the other the right type with a different second number,
  // so the updater must check both parts.
  for (const HVOX3ItemId& id : {HVOX3ItemId(HV_OX3_ITEM_ID_AUX_RECORD, 0, 1),
                                HVOX3ItemId(HV_OX3_ITEM_ID_METADATA, 1, 1)}) {
    std::unique_ptr<HVStream> input = test::memoryStreamOf(block);
    std::unique_ptr<HVStream> output(newMemoryStream());
    EXPECT_EQ(updater.transform(id, *input, *output), HV_STATUS_WRITER_INTERNAL_METADATA);
  }
  // Without crop or area the block is written again unchanged.
  std::unique_ptr<HVStream> input = test::memoryStreamOf(block);
  // The stream is left in the middle on purpose: the updater has to go back to the start itself
  // and may not rely on where its caller stopped reading.
  ASSERT_EQ(input->seek(7, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  std::unique_ptr<HVStream> output(newMemoryStream());
  ASSERT_EQ(updater.transform(HVOX3ItemId(HV_OX3_ITEM_ID_METADATA, 0, 1), *input, *output),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(test::streamBytes(*output) == block);
}

TEST(OptimizerDriver, RegionOfInterest) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const int64_t inputSize = HVFileSpec(in.c_str()).size();
  const HVPnmImage original = fixtureImage();
  const HVScene roi(32, 16, 32, 32, 1.0);
  // The rectangle's last column and row are included, so the scene of 32 x 32 at (32, 16) ends at
  // 63 and 47.
  const HVRect inside(32, 16, 63, 47);

  HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
  ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
  ASSERT_EQ(driver.setTargetSize(inputSize / 6), HV_STATUS_SUCCESS);
  ASSERT_EQ(driver.setROI(roi, 8.0f, inputSize / 6), HV_STATUS_SUCCESS);
  const std::string out = dir.file("roi.ox3");
  ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  decodeFile(out, decoded);
  ASSERT_EQ(decoded.width, kWidth);

  // The baseline has the same total target and no region. Comparing the error inside the same
  // rectangle shows that the region drew bytes towards itself and did not simply get a larger
  // file.
  HVOX3Optimizer plain(HVFileSpec(in.c_str()), true);
  ASSERT_EQ(plain.openInput(), HV_STATUS_SUCCESS);
  ASSERT_EQ(plain.setTargetSize(inputSize / 6), HV_STATUS_SUCCESS);
  const std::string plainOut = dir.file("plain.ox3");
  ASSERT_EQ(plain.writeOutput(HVFileSpec(plainOut.c_str())), HV_STATUS_SUCCESS);
  HVPnmImage plainDecoded;
  decodeFile(plainOut, plainDecoded);
  EXPECT_LT(test::meanSquaredErrorIn(decoded, original, inside),
            test::meanSquaredErrorIn(plainDecoded, original, inside));

  // The first scene ends at x 100, past the width of 96; the second needs a fourth level; the
  // third is empty.
  const HVScene bad[] = {HVScene(90, 0, 10, 10, 1.0), HVScene(0, 0, 4, 4, 0.0625),
                         HVScene(10, 10, 0, 5, 1.0)};
  for (const HVScene& scene : bad) {
    HVOX3Optimizer refused(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(refused.openInput(), HV_STATUS_SUCCESS);
    // The setter takes even a bad region. It is checked against the image when the output is
    // written, and the refusal must leave no file behind.
    ASSERT_EQ(refused.setROI(scene, 2.0f, 0), HV_STATUS_SUCCESS);
    const std::string badOut = dir.file("bad.ox3");
    EXPECT_EQ(refused.writeOutput(HVFileSpec(badOut.c_str())), HV_STATUS_WRITER_BAD_AOI_SCENE);
    EXPECT_FALSE(test::fileExists(badOut));
  }
}

TEST(OptimizerDriver, InputWorldFileMovesTheOutput) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  {
    // The inner block closes the stream, so the text is on disk before the driver looks for it.
    // The six lines are the x resolution, two rotation terms, the y resolution, and the x and y
    // origin.
    std::ofstream world(dir.file("in.o3w"));
    world << "0.5\n0\n0\n-0.5\n1010.25\n1990.5\n";
  }
  HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
  ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
  ASSERT_TRUE(driver.hasWorldOffset());
  // The offset is the world file's origin less the one stored in the input: 1010.25 - 1000 = 10.25
  // and 1990.5 - 2000 = -9.5.
  EXPECT_DOUBLE_EQ(driver.worldOffsetX(), 10.25);
  EXPECT_DOUBLE_EQ(driver.worldOffsetY(), -9.5);
  driver.setWriteWorldFile(true);
  const std::string out = dir.file("out.ox3");
  ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  const HVOX3DecodeInfo info = decodeFile(out, decoded);
  ASSERT_EQ(info.tiles.size(), 1u);
  // The offset must reach the output's own transform as well as its world file, so that the output
  // stands right even without the world file beside it.
  EXPECT_DOUBLE_EQ(info.tiles[0].xOrigin, 1010.25);
  EXPECT_DOUBLE_EQ(info.tiles[0].yOrigin, 1990.5);
  HVGeoCoord world;
  bool found = false;
  ASSERT_EQ(world.readWorldFile(HVFileSpec(out.c_str()), true, found), HV_STATUS_SUCCESS);
  ASSERT_TRUE(found);
  EXPECT_DOUBLE_EQ(world.getXOrigin(), 1010.25);
  EXPECT_DOUBLE_EQ(world.getYOrigin(), 1990.5);

  // An unreadable world file fails the opening.
  {
    std::ofstream world(dir.file("in.o3w"));
    // Opening the stream again replaces the old text, which leaves two of the six numbers.
    world << "0.5\n0\n";
  }
  HVOX3Optimizer broken(HVFileSpec(in.c_str()), true);
  EXPECT_NE(broken.openInput(), HV_STATUS_SUCCESS);
}

TEST(OptimizerDriver, OutputFailuresLeaveNoFileAndSpareTheInput) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const std::vector<uint8_t> inputBytes = test::readBytes(in);

  HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
  ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
  // Over the input, also when named differently.
  for (const std::string& name : {in, dir.path() + "/./in.ox3"}) {
    // The second name reaches the same file through another spelling, so comparing the names as
    // text would miss it. The refusal has to come before the output is opened, since opening it
    // would empty the input.
    EXPECT_EQ(driver.writeOutput(HVFileSpec(name.c_str())), HV_STATUS_WRITER_OPEN_OUTPUT);
    EXPECT_FALSE(driver.outputCreated());
  }
  EXPECT_TRUE(test::readBytes(in) == inputBytes);
  EXPECT_EQ(driver.writeOutput(HVFileSpec(dir.file("no/such/dir.ox3").c_str())),
            HV_STATUS_WRITER_OPEN_OUTPUT);

  // A stop asked for during the work: the partial output is deleted.
  test::InterruptAfter interrupt(5, HV_STATUS_FAILURE);
  RecordingProgress progress;
  // The driver is handed the addresses of local objects, which must live until writeOutput()
  // returns. The refusals above have not used the driver up; the same one runs here.
  driver.setInterruptDelegate(&interrupt);
  driver.setProgressDelegate(&progress);
  const std::string out = dir.file("out.ox3");
  // The status of the interrupt delegate becomes the result of the run.
  EXPECT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_FAILURE);
  // This tells that an output was created during the run, not that it still exists; the file
  // itself is already gone.
  EXPECT_TRUE(driver.outputCreated());
  EXPECT_FALSE(test::fileExists(out));
  EXPECT_TRUE(test::readBytes(in) == inputBytes);

  // A world file that cannot be written fails the run after the output.
  HVOX3Optimizer noWorld(HVFileSpec(in.c_str()), true);
  ASSERT_EQ(noWorld.openInput(), HV_STATUS_SUCCESS);
  noWorld.setWriteWorldFile(true);
  // A directory takes the name the world file would get, and a directory cannot be opened for
  // writing whatever the user's rights are.
  ASSERT_EQ(::mkdir(dir.file("blocked.o3w").c_str(), 0700), 0);
  EXPECT_NE(noWorld.writeOutput(HVFileSpec(dir.file("blocked.ox3").c_str())), HV_STATUS_SUCCESS);
}

TEST(OptimizerDriver, ProgressCoversTheRun) {
  test::ScratchDir dir;
  HVOX3Optimizer driver(HVFileSpec(writeFixture(dir).c_str()), true);
  ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
  RecordingProgress progress;
  test::CountingInterrupt interrupt;
  driver.setProgressDelegate(&progress);
  driver.setInterruptDelegate(&interrupt);
  ASSERT_EQ(driver.writeOutput(HVFileSpec(dir.file("out.ox3").c_str())), HV_STATUS_SUCCESS);
  ASSERT_FALSE(progress.fractions.empty());
  // Equal neighbours are allowed: the meter may stand still but not go back.
  for (size_t i = 1; i < progress.fractions.size(); ++i) {
    EXPECT_GE(progress.fractions[i], progress.fractions[i - 1]);
  }
  EXPECT_GE(progress.fractions.front(), 0.0f);
  EXPECT_NEAR(progress.fractions.back(), 1.0f, 1e-6);
}

TEST(OptimizerDriver, NonOptimizableOutputs) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
  ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
  ASSERT_EQ(driver.setOptimizable(false), HV_STATUS_SUCCESS);
  const std::string frozen = dir.file("frozen.ox3");
  ASSERT_EQ(driver.writeOutput(HVFileSpec(frozen.c_str())), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  const HVOX3DecodeInfo info = decodeFile(frozen, decoded);
  ASSERT_EQ(info.tiles.size(), 1u);
  EXPECT_FALSE(info.tiles[0].optimizable);
  expectSamePixels(decoded, fixtureImage());

  struct Case {
    bool optimizable;
    int64_t target;
    HVStatus status;
  };
  // The frozen file is the input here. Asking for an optimizable output from it is refused, and so
  // is a target size, each with its own status; writing it again unchanged in kind works.
  const Case cases[] = {
      {true, 0, HV_STATUS_WRITER_INVALID_MSE},
      {false, 1000, HV_STATUS_WRITER_INVALID_FILESIZE},
      {false, 0, HV_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.optimizable << " " << c.target);
    HVOX3Optimizer again(HVFileSpec(frozen.c_str()), true);
    ASSERT_EQ(again.openInput(), HV_STATUS_SUCCESS);
    ASSERT_EQ(again.setOptimizable(c.optimizable), HV_STATUS_SUCCESS);
    // The setters accept each value by itself. The combination is judged in writeOutput(), when
    // the input's own state is taken into account.
    ASSERT_EQ(again.setTargetSize(c.target), HV_STATUS_SUCCESS);
    const std::string out = dir.file("again.ox3");
    EXPECT_EQ(again.writeOutput(HVFileSpec(out.c_str())), c.status);
    // All rows write to one name, so the row that succeeds stands last; its file would otherwise
    // still be there when a later refusal is checked.
    EXPECT_EQ(test::fileExists(out), c.status == HV_STATUS_SUCCESS);
  }
}

TEST(OptimizerDriver, TemporaryStreamGivesTheSameFile) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  std::vector<uint8_t> outputs[2];
  for (int withTemp = 0; withTemp < 2; ++withTemp) {
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    ASSERT_EQ(driver.setTargetSize(3000), HV_STATUS_SUCCESS);
    std::unique_ptr<HVStream> temp(newMemoryStream());
    // The test keeps ownership of the stream and reads its size after the run, so it must outlive
    // the writing. Null means working without one.
    ASSERT_EQ(driver.setTempStream(withTemp ? temp.get() : nullptr), HV_STATUS_SUCCESS);
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    outputs[withTemp] = test::readBytes(out);
    if (withTemp) {
      // Bytes in the stream prove that the driver used it; without this, equal outputs could mean
      // it had been ignored.
      EXPECT_GT(streamSize(temp.get()), 0);
    }
  }
  // Two failed reads would also compare equal, so an empty result is ruled out first.
  EXPECT_FALSE(outputs[0].empty());
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

// Every cut and every flipped byte of a small input gives a status (or an
// output), never a crash.
TEST(OptimizerDriver, DamagedInputsGiveAStatus) {
  test::ScratchDir dir;
  HVOX3EncodeOptions options = fixtureOptions();
  // The image is kept small because each byte of the file costs two full runs of the driver.
  options.levels = 2;
  const HVPnmImage image = test::syntheticImage(24, 16, 1, 8, 5);
  const std::vector<uint8_t> good =
      test::withMetadataItem(test::encodeImage(image, options), 1, fixtureMetadata());
  ASSERT_FALSE(good.empty());
  const std::string in = dir.file("damaged.ox3");
  const std::string out = dir.file("out.ox3");
  // The last step, with cut equal to the size, runs the undamaged file. It has no byte to flip, so
  // the second round is skipped there.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    for (int flip = 0; flip < 2; ++flip) {
      if (flip == 1 && cut == good.size()) continue;
      std::vector<uint8_t> bytes = good;
      if (flip == 0) {
        bytes.resize(cut);
      } else {
        // The mask is not zero, so the byte is sure to change.
        bytes[cut] ^= 0xA5;
      }
      ASSERT_TRUE(test::writeBytes(in, bytes));
      HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
      HVStatus status = driver.openInput();
      if (status == HV_STATUS_SUCCESS) {
        // The target is half the damaged length, which is 0, and so no target, for files of up to
        // one byte.
        EXPECT_EQ(driver.setTargetSize(static_cast<int64_t>(bytes.size() / 2)), HV_STATUS_SUCCESS);
        status = driver.writeOutput(HVFileSpec(out.c_str()));
      }
      // Without its file header it is no OX3 file.
      if (flip == 0 && cut < 8) {
        EXPECT_NE(status, HV_STATUS_SUCCESS) << "cut at " << cut;
      }
      if (status != HV_STATUS_SUCCESS) {
        EXPECT_FALSE(test::fileExists(out));
      }
      // Each round must begin without an output, or a file left by an earlier success would look
      // like one left by this round's failure.
      std::remove(out.c_str());
    }
  }
}

}  // namespace
}  // namespace Halvern

namespace Halvern {
namespace {

// The fixture cut into two images side by side (48 x 64 each).
std::string writeTwoTiles(const test::ScratchDir& dir) {
  // The seam lies at x 48. The options are otherwise those of the single-image fixture, so the
  // composed pixels can be compared with the same original.
  HVOX3EncodeOptions options = fixtureOptions();
  options.tileWidth = kWidth / 2;
  options.tileHeight = kHeight;
  const std::vector<uint8_t> bytes = test::encodeImage(fixtureImage(), options);
  const std::string path = dir.file("tiles.ox3");
  EXPECT_TRUE(test::writeBytes(path, bytes));
  return path;
}

// The images are composed into one here, so the pixels can be checked across the seam. The status
// is returned for the caller to assert, unlike in decodeFile().
HV_MUST_USE HVStatus decodeMosaic(const std::string& path, HVPnmImage& image, HVOX3DecodeInfo& info) {
  HVOX3DecodeOptions options;
  options.mosaic = true;
  return decodeOX3File(path, options, image, &info);
}

TEST(OptimizerDriver, ImagesOfTheOutputRegion) {
  test::ScratchDir dir;
  const std::string in = writeTwoTiles(dir);
  const HVPnmImage original = fixtureImage();
  HVPnmImage reduced1;
  ASSERT_EQ(test::reducedImage(original, 1, reduced1, fixtureOptions()), HV_STATUS_SUCCESS);

  struct Case {
    const char* name;
    bool crop;
    HVScene scene;
    uint32_t levels;  // level removal when not cropping and not 0
    uint32_t images;  // written
    HVPnmImage expected;
  };
  // An image with no pixel in the region is not written. The crop from x 30 to 70 crosses the seam
  // at 48 and needs both; the one from 50 to 70 lies in the right image; the one from 0 to 48 ends
  // exactly at the seam, so it takes the left one alone.
  const Case cases[] = {
      {"whole", false, HVScene(), 0, 2, original},
      {"across both", true, HVScene(30, 10, 40, 30, 1.0), 0, 2,
       test::cropImage(original, 30, 10, 40, 30)},
      {"right only", true, HVScene(50, 4, 20, 20, 1.0), 0, 1,
       test::cropImage(original, 50, 4, 20, 20)},
      {"left edge", true, HVScene(0, 0, 48, 64, 1.0), 0, 1,
       test::cropImage(original, 0, 0, 48, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    // The driver reports the size of the composed image, 96 wide, and not that of one 48-pixel
    // part; crops are given in the same composed pixels.
    EXPECT_EQ(driver.inputImage()->image().getWidth(), kWidth);
    if (c.crop) {
      ASSERT_EQ(driver.setCropScene(c.scene), HV_STATUS_SUCCESS);
    } else if (c.levels != 0) {
      ASSERT_EQ(driver.setLevelRemoval(c.levels), HV_STATUS_SUCCESS);
    }
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    HVOX3DecodeInfo info;
    ASSERT_EQ(decodeMosaic(out, decoded, info), HV_STATUS_SUCCESS);
    EXPECT_EQ(info.imageCount, c.images);
    expectSamePixels(decoded, c.expected);
  }
}

TEST(OptimizerDriver, TargetIsSplitByArea) {
  test::ScratchDir dir;
  const std::string in = writeTwoTiles(dir);
  const int64_t inputSize = HVFileSpec(in.c_str()).size();
  for (const bool roi : {false, true}) {
    SCOPED_TRACE(roi);
    const int64_t target = inputSize / 4;
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    ASSERT_EQ(driver.setTargetSize(target), HV_STATUS_SUCCESS);
    if (roi) {
      // The region spans x 40 to 56, eight columns on each side of the seam, so both images have a
      // share in it.
      ASSERT_EQ(driver.setROI(HVScene(40, 16, 16, 32, 1.0), 4.0f, target / 2), HV_STATUS_SUCCESS);
    }
    RecordingProgress progress;
    driver.setProgressDelegate(&progress);
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    const int64_t size = HVFileSpec(out.c_str()).size();
    // Without a region the last image takes what the first left over; with
    // one each image gets half the target from where it starts.
    if (!roi) {
      EXPECT_LE(size, target);
      EXPECT_GT(size, target * 3 / 4);
    } else {
      EXPECT_LE(size, target + target / 2 + 64);
    }
    HVPnmImage decoded;
    HVOX3DecodeInfo info;
    ASSERT_EQ(decodeMosaic(out, decoded, info), HV_STATUS_SUCCESS);
    EXPECT_EQ(info.imageCount, 2u);
    ASSERT_FALSE(progress.fractions.empty());
    EXPECT_NEAR(progress.fractions.back(), 1.0f, 1e-6);
    // The first image's work fills the first half of the meter.
    bool sawHalf = false;
    // The two images have equal areas, so each has half the meter, and the boundary at 0.5 must be
    // reported. The small tolerance allows for rounding in the scaled float.
    for (const float f : progress.fractions) {
      if (std::fabs(f - 0.5f) < 1e-6) sawHalf = true;
    }
    EXPECT_TRUE(sawHalf);
  }
}

}  // namespace
}  // namespace Halvern
