// The per-image optimizer end to end: files of the fixture encoder are
// rewritten (no target, crops, re-blocking, targets, regions of interest)
// and the results decoded by the fixture decoder and compared with the
// input's pixels.
#include "optimizer/tile_optimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/combined_controller.h"
#include "ox3/container.h"
#include "ox3/image_desc.h"
#include "ox3/image_info.h"
#include "ox3/item.h"
#include "ox3/item_key.h"
#include "ox3/packet_writer.h"
#include "support/mem_stream.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/ox3/ox3_bytes.h"
#include "tests/support/delegate_fakes_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"
#include "tools/ox3_decoder.h"

namespace Halvern {
namespace {

using test::expectSamePixels;
using test::OpenedContainer;

// What the driver does for one image, reduced to the settings a test needs.
struct TileRun {
  int64_t target = 0;  // end position in the output; 0 none
  bool twoPass = false;
  bool optimizable = true;
  uint16_t blockSize = 0;  // 0 keeps the input's
  bool crop = false;
  // Inclusive corners, counted in samples of the level named by cropLevel. For a 150 x 100 image
  // and level 1 they must lie within 75 x 50.
  HVRect cropRect;
  uint8_t cropLevel = 0;
  bool roi = false;
  HVRect roiRect;
  uint8_t roiLevel = 0;
  float roiWeight = 1.0f;
  // Counted from the image's start: configure adds the position to it, whereas target is handed
  // over unchanged as an end position. With 0 the region gets no target call.
  int64_t roiTarget = 0;
  bool deleteMetadata = false;
  bool worldOffset = false;
  double dx = 0.0;
  double dy = 0.0;
  // This stream and the two delegates below are borrowed. Whoever fills in the run must keep them
  // alive until optimize returns.
  HVStream* temp = nullptr;
  HVInterruptDelegate* interrupt = nullptr;
  HVProgressDelegate* progress = nullptr;
};

// Applies the run's settings in the driver's order; the first refusal gives
// the driver's status.
HV_MUST_USE HVStatus configure(HVOX3TileOptimizer& t, const TileRun& run, int64_t position) {
  // The setter refuses null, so a run without a temporary stream has to skip the call.
  if (run.temp != nullptr && !t.setTempStream(run.temp)) return HV_STATUS_WRITER_INVALID_TEMP_STREAM;
  if (!t.setOptimizable(run.optimizable)) return HV_STATUS_WRITER_INVALID_MSE;
  if (!t.setOptimizerType(run.twoPass ? 2 : 1)) return HV_STATUS_WRITER_INVALID_OPTIMIZER_TYPE;
  if (!t.setFrequencyBalance(2.0f)) return HV_STATUS_WRITER_INVALID_FREQUENCY_BALANCE;
  if (!t.setWeight(2.0f)) return HV_STATUS_WRITER_INVALID_WEIGHT;
  if (!t.setKWeight(2.0f)) return HV_STATUS_WRITER_INVALID_KWEIGHT;
  if (!t.setSharpness(0.0f)) return HV_STATUS_WRITER_INVALID_SHARPNESS;
  if (!t.setTargetSize(run.target)) return HV_STATUS_WRITER_INVALID_FILESIZE;
  // A request that is not smaller than the input's block size is passed over here and the input's
  // size stays. The setter itself refuses a size above the input's, so it would otherwise end the
  // run with an error.
  if (run.blockSize != 0 && run.blockSize < t.getBlockSize() && !t.setBlockSize(run.blockSize)) {
    return HV_STATUS_WRITER_INVALID_BLOCK_SIZE;
  }
  if (run.crop) HV_RETURN_IF_ERROR(t.setCropRegion(run.cropRect, run.cropLevel));
  if (run.roi) {
    HV_RETURN_IF_ERROR(t.setROIRegion(run.roiRect, run.roiLevel, run.roiWeight));
    // The target is refused until a region of interest exists, so this call has to follow
    // setROIRegion.
    if (run.roiTarget != 0 && !t.setROITargetSize(position + run.roiTarget)) {
      return HV_STATUS_WRITER_INVALID_FILESIZE;
    }
  }
  if (run.worldOffset) t.setWorldOffset(run.dx, run.dy);
  const HVOX3ItemId metadata(HV_OX3_ITEM_ID_METADATA, 0, 1);
  // Asking for the item first lets a run request the deletion for an input that has no metadata.
  if (run.deleteMetadata && t.hasItem(metadata)) HV_RETURN_IF_ERROR(t.deleteItem(metadata));
  return HV_STATUS_SUCCESS;
}

// Runs one image of a file from bytes to bytes: open, init, configure, write. The result is
// cleared first and filled after a successful write, so a failure at any step leaves it empty.
HV_MUST_USE HVStatus optimize(const std::vector<uint8_t>& input, const TileRun& run, std::vector<uint8_t>& out) {
  out.clear();
  // Declared before the optimizer, which works on a raw pointer to the container. Destruction runs
  // in reverse order, so the container outlives its user.
  OpenedContainer opened;
  HV_RETURN_IF_ERROR(test::openContainer(input, opened));
  HVOX3TileOptimizer t(opened.container.get(), 1, run.progress, run.interrupt);
  HV_RETURN_IF_ERROR(t.init());
  HV_RETURN_IF_ERROR(configure(t, run, 0));
  std::unique_ptr<HVStream> output(newMemoryStream());
  // The image is number 1 and the output starts with it, so the write is told that it is the first
  // and puts the 8-byte file header in front.
  HV_RETURN_IF_ERROR(t.write(*output, true));
  out = test::streamBytes(*output);
  return HV_STATUS_SUCCESS;
}

HVOX3DecodeInfo decodeInfo(const std::vector<uint8_t>& bytes, HVPnmImage& image) {
  HVOX3DecodeOptions options;
  // The image is wanted by itself, with its own entry in the tile list, not joined into a mosaic.
  options.mosaic = false;
  HVOX3DecodeInfo info;
  // EXPECT is needed because ASSERT returns without a value and does not compile in this function.
  // After a failed decode the info comes back as it stands, so callers that index the tiles check
  // the count or use at().
  EXPECT_EQ(decodeOX3Bytes(bytes.data(), bytes.size(), options, image, &info), HV_STATUS_SUCCESS);
  return info;
}

// Whatever packet order and layout come in, the output has order 1 and layout 2 with unchanged
// pixels. A second run over that output must reproduce it byte for byte, which shows that
// rewriting settles after one pass.
TEST(TileOptimizer, NoTargetKeepsPixelsAndIsStable) {
  struct Case {
    uint16_t bands;
    uint32_t bits;
    uint32_t order, layout;
    bool optimizable;
  };
  const Case cases[] = {
      {1, 8, 1, 2, true}, {3, 8, 1, 2, true}, {3, 16, 5, 0, true}, {4, 8, 1, 3, true},
      {1, 16, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bands << " bands " << c.bits << " bits order " << c.order
                                    << " layout " << c.layout << " optimizable " << c.optimizable);
    // Neither 97 nor 70 is a multiple of the 64-sample blocks, so partial blocks at the right and
    // lower edges are part of the test.
    const HVPnmImage image = test::syntheticImage(97, 70, c.bands, c.bits);
    HVOX3EncodeOptions options;
    options.packetOrder = c.order;
    options.packetLayout = c.layout;
    options.optimizable = c.optimizable;
    const std::vector<uint8_t> input = test::encodeImage(image, options);
    TileRun run;
    // The run has to follow the input: an optimizable output is refused when the input is not
    // optimizable.
    run.optimizable = c.optimizable;
    std::vector<uint8_t> once;
    ASSERT_EQ(optimize(input, run, once), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    const HVOX3DecodeInfo info = decodeInfo(once, decoded);
    expectSamePixels(decoded, image);
    ASSERT_EQ(info.tiles.size(), 1u);
    EXPECT_EQ(info.tiles[0].packetOrder, 1u);
    EXPECT_EQ(info.tiles[0].packetLayout, 2u);
    EXPECT_EQ(info.tiles[0].optimizable, c.optimizable);
    std::vector<uint8_t> twice;
    ASSERT_EQ(optimize(once, run, twice), HV_STATUS_SUCCESS);
    EXPECT_TRUE(once == twice);
  }
}

// Georeferencing with different resolutions for x and y and a negative one for y, so swapped axes
// or a lost sign show up in the expected corners. Four levels leave room for crops that remove one
// or two.
HVOX3EncodeOptions worldOptions() {
  HVOX3EncodeOptions options;
  options.levels = 4;
  options.worldTransform = true;
  options.xOrigin = 500000.0;
  options.yOrigin = 4000000.0;
  options.xResolution = 2.0;
  options.yResolution = -3.0;
  return options;
}

TEST(TileOptimizer, CropKeepsTheRegionsPixels) {
  struct Case {
    HVRect rect;
    uint8_t level;
    uint16_t blockSize;
  };
  // Rectangles are in samples of the level that remains. The image is 150 x 100, so level 1 has 75
  // x 50 samples, and the corner (66, 44) lies inside it.
  const Case cases[] = {
      {HVRect(13, 7, 120, 88), 0, 0},   // cuts blocks on every side
      {HVRect(64, 0, 127, 63), 0, 0},   // on block boundaries
      {HVRect(0, 0, 149, 99), 0, 32},   // the whole image, re-blocked
      {HVRect(5, 9, 66, 44), 1, 0},     // one level removed
      {HVRect(3, 2, 30, 20), 2, 16},    // two levels removed and re-blocked
      {HVRect(31, 17, 31, 17), 0, 0},   // one pixel
  };
  const HVPnmImage image = test::syntheticImage(150, 100, 3);
  const std::vector<uint8_t> input = test::encodeImage(image, worldOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rect " << c.rect.x0 << "," << c.rect.y0 << ","
                                    << c.rect.x1 << "," << c.rect.y1 << " level " << int{c.level}
                                    << " block " << c.blockSize);
    TileRun run;
    run.crop = true;
    run.cropRect = c.rect;
    run.cropLevel = c.level;
    run.blockSize = c.blockSize;
    std::vector<uint8_t> out;
    ASSERT_EQ(optimize(input, run, out), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    const HVOX3DecodeInfo info = decodeInfo(out, decoded);
    // The reference is reduced first and cropped afterwards, because the rectangle counts samples
    // of the reduced image. In the opposite order it would cut a different area.
    HVPnmImage level = image;
    if (c.level != 0) {
      ASSERT_EQ(test::reducedImage(image, c.level, level), HV_STATUS_SUCCESS);
    }
    const uint32_t w = static_cast<uint32_t>(c.rect.width());
    const uint32_t h = static_cast<uint32_t>(c.rect.height());
    expectSamePixels(decoded, test::cropImage(level, static_cast<uint32_t>(c.rect.x0),
                                              static_cast<uint32_t>(c.rect.y0), w, h));
    ASSERT_EQ(info.tiles.size(), 1u);
    const HVOX3DecodedTile& t = info.tiles[0];
    EXPECT_EQ(t.width, w);
    EXPECT_EQ(t.height, h);
    EXPECT_EQ(t.firstLevel, c.level);
    EXPECT_EQ(t.codeBlockSize, c.blockSize != 0 ? c.blockSize : 64);
    // The world transform describes the crop: the resolution of its level and
    // its upper-left corner.
    ASSERT_TRUE(t.hasTransform);
    // Each removed level doubles the size of a sample. For level 1 and the corner (5, 9), x starts
    // at 500000 + 5 * 2 * 2 = 500020 and y at 4000000 - 9 * 3 * 2 = 3999946.
    const double s = std::ldexp(1.0, c.level);
    EXPECT_DOUBLE_EQ(t.xResolution, 2.0 * s);
    EXPECT_DOUBLE_EQ(t.yResolution, -3.0 * s);
    EXPECT_DOUBLE_EQ(t.xOrigin, 500000.0 + c.rect.x0 * 2.0 * s);
    EXPECT_DOUBLE_EQ(t.yOrigin, 4000000.0 - c.rect.y0 * 3.0 * s);
    // Optimizing the crop again without settings changes nothing.
    std::vector<uint8_t> again;
    ASSERT_EQ(optimize(out, TileRun(), again), HV_STATUS_SUCCESS);
    EXPECT_TRUE(again == out);
  }
}

// The second rectangle counts from the first crop's corner, so its start in the original image is
// 20 + 5 = 25 and 10 + 6 = 16. Its size is 54 - 5 + 1 = 50 by 45 - 6 + 1 = 40. The world origin
// must move by the same sums, here to 500050 and 3999952.
TEST(TileOptimizer, CropOfACropAddsTheOffsets) {
  const HVPnmImage image = test::syntheticImage(150, 100, 1);
  const std::vector<uint8_t> input = test::encodeImage(image, worldOptions());
  TileRun first;
  first.crop = true;
  first.cropRect = HVRect(20, 10, 139, 89);
  std::vector<uint8_t> cropped;
  ASSERT_EQ(optimize(input, first, cropped), HV_STATUS_SUCCESS);
  TileRun second;
  second.crop = true;
  second.cropRect = HVRect(5, 6, 54, 45);
  std::vector<uint8_t> twice;
  ASSERT_EQ(optimize(cropped, second, twice), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  const HVOX3DecodeInfo info = decodeInfo(twice, decoded);
  expectSamePixels(decoded, test::cropImage(image, 25, 16, 50, 40));
  ASSERT_EQ(info.tiles.size(), 1u);
  EXPECT_DOUBLE_EQ(info.tiles[0].xOrigin, 500000.0 + 25 * 2.0);
  EXPECT_DOUBLE_EQ(info.tiles[0].yOrigin, 4000000.0 - 16 * 3.0);
}

TEST(TileOptimizer, ReblockingKeepsPixels) {
  const HVPnmImage image = test::syntheticImage(130, 90, 3);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  // 32 and 16 divide the input's blocks of 64 evenly. Blocks of 5 do not, so some of them take
  // samples from more than one input block. 5 is also the smallest size that the setter test below
  // sees accepted.
  for (const uint16_t size : {uint16_t{32}, uint16_t{16}, uint16_t{5}}) {
    SCOPED_TRACE(size);
    TileRun run;
    run.blockSize = size;
    std::vector<uint8_t> out;
    ASSERT_EQ(optimize(input, run, out), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    const HVOX3DecodeInfo info = decodeInfo(out, decoded);
    expectSamePixels(decoded, image);
    EXPECT_EQ(info.tiles[0].codeBlockSize, size);
  }
}

struct TargetResult {
  size_t bytes = 0;
  double error = 0.0;
};

// Runs the same image through four growing targets for each combination of settings. The file must
// stay within its target, and the error must fall strictly as the target grows, which shows that
// additional bytes are spent on useful packets.
TEST(TileOptimizer, TargetsBoundTheFileAndTheErrorFalls) {
  const HVPnmImage image = test::syntheticImage(160, 120, 3, 8, 3);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  struct Case {
    bool twoPass;
    uint16_t blockSize;
    bool crop;
    bool optimizable;
  };
  const Case cases[] = {{false, 0, false, true}, {true, 0, false, true},  {false, 32, false, true},
                        {true, 16, false, true}, {false, 0, true, true},  {true, 32, true, true},
                        {false, 0, false, false}, {true, 16, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "two-pass " << c.twoPass << " block " << c.blockSize
                                    << " crop " << c.crop << " optimizable " << c.optimizable);
    const HVRect cropRect(11, 9, 140, 100);
    HVPnmImage reference = image;
    // The size follows from the inclusive corners: 140 - 11 + 1 = 130 and 100 - 9 + 1 = 92. Errors
    // are measured against the cropped pixels.
    if (c.crop) reference = test::cropImage(image, 11, 9, 130, 92);
    // Infinity lets the smallest target pass the comparison; from then on each error is held
    // against the one before it. It is reset for each case, since errors of different settings
    // need not be ordered.
    double lastError = std::numeric_limits<double>::infinity();
    for (const double fraction : {0.02, 0.05, 0.12, 0.3}) {
      SCOPED_TRACE(fraction);
      TileRun run;
      // The target is an end position in the output. The image starts the file, so here it bounds
      // the whole file, header and metadata included.
      run.target = static_cast<int64_t>(static_cast<double>(input.size()) * fraction);
      run.twoPass = c.twoPass;
      run.blockSize = c.blockSize;
      run.crop = c.crop;
      run.cropRect = cropRect;
      run.optimizable = c.optimizable;
      std::vector<uint8_t> out;
      ASSERT_EQ(optimize(input, run, out), HV_STATUS_SUCCESS);
      EXPECT_LE(static_cast<int64_t>(out.size()), run.target);
      HVPnmImage decoded;
      EXPECT_EQ(decodeInfo(out, decoded).tiles.at(0).optimizable, c.optimizable);
      const double error = test::meanSquaredError(decoded, reference);
      // Also stops on NaN, which compares false with everything and would otherwise be carried
      // into lastError.
      ASSERT_GE(error, 0.0);
      EXPECT_LT(error, lastError);
      lastError = error;
    }
  }
}

TEST(TileOptimizer, RegionOfInterestGetsItsOwnBudget) {
  const HVPnmImage image = test::syntheticImage(192, 160, 1, 8, 5);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  const HVRect roi(37, 29, 121, 101);  // cuts blocks on every side
  // Each budget is a twentieth of the input, so the weighted file may reach a tenth of it. The
  // plain run gets the first twentieth alone.
  const int64_t target = static_cast<int64_t>(input.size() / 20);
  const int64_t roiTarget = static_cast<int64_t>(input.size() / 20);
  struct Case {
    bool twoPass;
    uint16_t blockSize;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 0}, Case{false, 32}}) {
    SCOPED_TRACE(testing::Message() << c.twoPass << " " << c.blockSize);
    TileRun plain;
    plain.target = target;
    plain.twoPass = c.twoPass;
    plain.blockSize = c.blockSize;
    std::vector<uint8_t> without;
    ASSERT_EQ(optimize(input, plain, without), HV_STATUS_SUCCESS);
    // Copied from the plain run, so the region settings are the sole difference and a lower error
    // inside the region can be credited to them.
    TileRun weighted = plain;
    weighted.roi = true;
    weighted.roiRect = roi;
    weighted.roiWeight = 4.0f;
    weighted.roiTarget = roiTarget;
    std::vector<uint8_t> with;
    ASSERT_EQ(optimize(input, weighted, with), HV_STATUS_SUCCESS);
    EXPECT_LE(static_cast<int64_t>(with.size()), target + roiTarget);
    HVPnmImage a;
    HVPnmImage b;
    decodeInfo(without, a);
    decodeInfo(with, b);
    // The errors are taken inside the rectangle alone. Nothing is required of the pixels around
    // it, where the weighted run may do better or worse.
    const double inside = test::meanSquaredErrorIn(b, image, roi);
    const double insideBefore = test::meanSquaredErrorIn(a, image, roi);
    EXPECT_LT(inside, insideBefore);
  }
}

// Weights decide which packets matter more when bytes are short. Without a target nothing has to
// be dropped, so even a weight of 3 must leave the pixels unchanged.
TEST(TileOptimizer, RegionOfInterestWithoutTargetsIsLossless) {
  struct Case {
    HVRect roi;
    bool crop;
    uint16_t blockSize;
  };
  const Case cases[] = {
      {HVRect(37, 29, 121, 101), false, 0},
      {HVRect(37, 29, 121, 101), true, 0},   // reaches past the crop
      {HVRect(10, 20, 90, 70), true, 32},
  };
  const HVPnmImage image = test::syntheticImage(150, 120, 3, 8, 9);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.crop << " " << c.blockSize);
    TileRun run;
    run.roi = true;
    run.roiRect = c.roi;
    run.roiWeight = 3.0f;
    run.crop = c.crop;
    // The crop begins right of and below the start of both regions, so just the overlap can count:
    // for the first region, columns 50 to 121 and rows 40 to 101. The cropped image has 140 - 50 +
    // 1 = 91 by 110 - 40 + 1 = 71 samples.
    run.cropRect = HVRect(50, 40, 140, 110);
    run.blockSize = c.blockSize;
    std::vector<uint8_t> out;
    ASSERT_EQ(optimize(input, run, out), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    decodeInfo(out, decoded);
    expectSamePixels(decoded, c.crop ? test::cropImage(image, 50, 40, 91, 71) : image);
  }
}

// Appends "!" to an item's content.
class AppendingTransform final : public HVOX3PayloadTransform {
 public:
  // Lengthening the content by one byte matters: the item's key has to carry the new length, or
  // reading the item back would lose the last byte.
  HV_MUST_USE HVStatus transform(const HVOX3ItemId&, HVStream& input, HVStream& output) override {
    HV_RETURN_IF_ERROR(copyStream(&output, &input));
    return output.write("!", 1) == 1 ? HV_STATUS_SUCCESS : HV_STATUS_FAILURE;
  }
};

// Follows two type-2 items through the optimizer. Left alone they arrive unchanged, a deleted one
// disappears without touching the other, and a transformed one comes out with the transform's
// output as its content.
TEST(TileOptimizer, TypeTwoItemsAreCopiedRewrittenOrDropped) {
  const HVPnmImage image = test::syntheticImage(64, 48, 1);
  const std::vector<uint8_t> meta = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> input =
      test::withMetadataItem(test::encodeImage(image, worldOptions()), 1, meta);
  const HVOX3ItemId metadata(HV_OX3_ITEM_ID_METADATA, 0, 1);
  const HVOX3ItemId aux(HV_OX3_ITEM_ID_AUX_RECORD, 0, 1);
  std::vector<uint8_t> inputAux;
  ASSERT_TRUE(test::typeTwoItem(input, aux, inputAux));

  std::vector<uint8_t> kept;
  ASSERT_EQ(optimize(input, TileRun(), kept), HV_STATUS_SUCCESS);
  std::vector<uint8_t> content;
  ASSERT_TRUE(test::typeTwoItem(kept, metadata, content));
  EXPECT_TRUE(content == meta);
  ASSERT_TRUE(test::typeTwoItem(kept, aux, content));
  EXPECT_TRUE(content == inputAux);

  TileRun drop;
  drop.deleteMetadata = true;
  std::vector<uint8_t> dropped;
  ASSERT_EQ(optimize(input, drop, dropped), HV_STATUS_SUCCESS);
  // A missing item makes the lookup return false. The auxiliary record is looked up next to show
  // that the deletion hit one item and not the whole type.
  EXPECT_FALSE(test::typeTwoItem(dropped, metadata, content));
  EXPECT_TRUE(test::typeTwoItem(dropped, aux, content));

  // The steps of optimize are written out here because a TileRun has no setting for a transform.
  OpenedContainer opened;
  ASSERT_EQ(test::openContainer(input, opened), HV_STATUS_SUCCESS);
  HVOX3TileOptimizer t(opened.container.get(), 1, nullptr, nullptr);
  ASSERT_EQ(t.init(), HV_STATUS_SUCCESS);
  EXPECT_TRUE(t.hasItem(metadata));
  AppendingTransform transform;
  ASSERT_EQ(t.modifyItem(metadata, &transform), HV_STATUS_SUCCESS);
  // Index 9 does not exist in the file. The call is refused at once instead of being remembered
  // and ignored during the write.
  EXPECT_EQ(t.modifyItem(HVOX3ItemId(HV_OX3_ITEM_ID_METADATA, 0, 9), &transform),
            HV_STATUS_OX3_BAD_ARGUMENT);
  std::unique_ptr<HVStream> output(newMemoryStream());
  ASSERT_EQ(t.write(*output, true), HV_STATUS_SUCCESS);
  ASSERT_TRUE(test::typeTwoItem(test::streamBytes(*output), metadata, content));
  EXPECT_TRUE(content == std::vector<uint8_t>({1, 2, 3, 4, 5, '!'}));
}

// One item of a file's chain as its key names it.
struct ChainItem {
  uint32_t type = 0;
  uint32_t index0 = 0;
  uint32_t index1 = 0;
  uint32_t index2 = 0;
  uint8_t flagA = 0;
  uint8_t flagB = 0;
  uint32_t keyBytes = 0;
  std::vector<uint8_t> payload;
};

// The items of a file behind its 8-byte header, read with the item keys.
std::vector<ChainItem> readChain(const std::vector<uint8_t>& file) {
  std::vector<ChainItem> items;
  std::unique_ptr<HVStream> stream = test::memoryStreamOf(file);
  EXPECT_EQ(stream->seek(8, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  while (stream->tell() < static_cast<int64_t>(file.size())) {
    HVOX3ItemKey key;
    uint64_t length = 0;
    const int64_t at = stream->tell();
    // After a failed read the stream position no longer marks an item, so the walk ends. The items
    // found so far are returned and the test is marked as failed, which suits a function that
    // returns a value.
    if (key.read(*stream, length) != HV_STATUS_SUCCESS) {
      ADD_FAILURE() << "unreadable key at " << at;
      break;
    }
    const int64_t body = stream->tell();
    // The length is compared with the bytes that remain. Adding it to the position instead could
    // wrap around for a huge length and let the check pass.
    if (length > file.size() - static_cast<uint64_t>(body)) {
      ADD_FAILURE() << "payload past the end at " << at;
      break;
    }
    ChainItem item;
    item.type = key.type;
    item.index0 = key.index0;
    item.index1 = key.index1;
    item.index2 = key.index2;
    item.flagA = key.flagA;
    item.flagB = key.flagB;
    // The distance the stream moved while reading the key, which is its encoded size. Tests use it
    // to tell short keys from long ones although the decoded fields are the same.
    item.keyBytes = static_cast<uint32_t>(body - at);
    item.payload.assign(file.begin() + body, file.begin() + body + static_cast<int64_t>(length));
    items.push_back(std::move(item));
    // Reading a key leaves the stream at the payload, so the walk has to step over it to reach the
    // next key.
    EXPECT_EQ(stream->seek(body + static_cast<int64_t>(length), HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  }
  return items;
}

// What a layout-2 packet stream holds, read back from its bytes.
struct StreamCensus {
  uint64_t packets = 0;
  uint64_t slots = 0;
  uint64_t bodyBytes = 0;
  bool wellFormed = false;
};

// Reads a layout-2 stream with keys: the head, then the header block from L
// to the end, every packet's key and data from offset 18 on. Every code must
// use the fewest bytes, no run may be 0 and no two runs may follow each other.
StreamCensus censusOf(const std::vector<uint8_t>& payload) {
  StreamCensus census;
  // The fixed head takes 18 bytes: order, layout, an 8-byte packet count and the 8-byte offset L
  // of the header block. A return from here or from the loop leaves wellFormed false, and that is
  // how callers learn of an error.
  if (payload.size() < 18 || payload[0] != 1 || payload[1] != 2) return census;
  uint64_t count = 0;
  uint64_t headerBlock = 0;
  // Both numbers are stored with the most significant byte first.
  for (int i = 0; i < 8; ++i) count = (count << 8) | payload[2 + i];
  for (int i = 0; i < 8; ++i) headerBlock = (headerBlock << 8) | payload[10 + i];
  if (headerBlock < 18 || headerBlock > payload.size()) return census;
  size_t at = static_cast<size_t>(headerBlock);
  // Where the packet data should end according to the codes read so far. It is summed up
  // independently of L, and the two are compared at the end.
  uint64_t body = 18;
  bool lastWasRun = false;
  while (at < payload.size()) {
    const uint8_t first = payload[at];
    // The first byte holds the lowest 5 bits of the value. Bit 0x20 says that more bytes follow,
    // and the top two bits are flags. Each further byte adds 7 bits, with its own top bit for
    // continuation. The value 100 is stored as 4 with the continuation bit set, then 3: 4 + 3 * 32
    // = 100.
    uint64_t value = first & 0x1F;
    unsigned shift = 5;
    unsigned n = 1;
    bool more = (first & 0x20) != 0;
    while (more) {
      // Ends the walk if a code runs past the payload or asks for a ninth byte. The limit also
      // keeps the shift well below 64.
      if (at + n >= payload.size() || n >= 8) return census;
      const uint8_t byte = payload[at + n++];
      value |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      more = (byte & 0x80) != 0;
    }
    uint8_t fewest[HV_OX3_MAX_CODE_BYTES];
    // Encoding the decoded value again gives the shortest length. A code padded with empty
    // continuation bytes decodes to the same value but has a different length, and is rejected
    // here.
    if (encodeHeaderCode(value, static_cast<uint8_t>(first & 0xC0), fewest) != n) return census;
    at += n;
    // A clear top bit marks a run of slots without a packet, and the value is its length. Bit 0x40
    // has to be clear in a run.
    if ((first & 0x80) == 0) {
      if ((first & 0x40) != 0 || value == 0 || lastWasRun) return census;
      census.slots += value;
      lastWasRun = true;
      continue;
    }
    lastWasRun = false;
    ++census.packets;
    ++census.slots;
    // Each packet occupies two key bytes plus as many data bytes as its code says. Packets of 10
    // and 30 bytes end at 18 + 12 + 32 = 62, which must then be L.
    body += 2 + value;
  }
  census.bodyBytes = body - 18;
  census.wellFormed = census.packets == count && body == headerBlock;
  return census;
}

TEST(TileOptimizer, OutputItemsKeysAndPacketStreamLayout) {
  const HVPnmImage image = test::syntheticImage(90, 70, 3);
  const std::vector<uint8_t> meta = {9, 8, 7};
  // The input uses layout 0 and order 5, so the layout found in the output has to come from the
  // optimizer and cannot have been copied.
  HVOX3EncodeOptions options = worldOptions();
  options.packetLayout = 0;
  options.packetOrder = 5;
  const std::vector<uint8_t> input =
      test::withMetadataItem(test::encodeImage(image, options), 1, meta);
  const std::vector<ChainItem> inputItems = readChain(input);
  // The input's type-2 items: the auxiliary record, then the metadata behind
  // the packets.
  std::vector<uint32_t> inputTypeTwo;
  for (const ChainItem& item : inputItems) {
    if (item.type == HV_OX3_ITEM_POSITIONED_BLOB) inputTypeTwo.push_back(item.index0);
  }
  ASSERT_EQ(inputTypeTwo, (std::vector<uint32_t>{HV_OX3_ITEM_ID_AUX_RECORD,
                                                  HV_OX3_ITEM_ID_METADATA}));

  struct Case {
    const char* name;
    TileRun run;
    std::vector<uint32_t> typeTwo;  // index0 of the output's type-2 items in order
  };
  TileRun plain;
  TileRun cropped;
  cropped.crop = true;
  cropped.cropRect = HVRect(8, 4, 60, 50);
  TileRun target;
  target.target = static_cast<int64_t>(input.size() / 3);
  target.twoPass = true;
  const Case cases[] = {
      {"no target", plain, {HV_OX3_ITEM_ID_AUX_RECORD, HV_OX3_ITEM_ID_METADATA}},
      // The new auxiliary record comes at the end of the queue's additions.
      {"crop", cropped, {HV_OX3_ITEM_ID_METADATA, HV_OX3_ITEM_ID_AUX_RECORD}},
      {"two-pass target", target, {HV_OX3_ITEM_ID_AUX_RECORD, HV_OX3_ITEM_ID_METADATA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    ASSERT_EQ(optimize(input, c.run, out), HV_STATUS_SUCCESS);
    ASSERT_GT(out.size(), 8u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8, input.begin()));  // magic, version

    const std::vector<ChainItem> items = readChain(out);
    // The image info comes first and the packet stream last, with the type-2 items between them.
    // The checks below index the chain on that assumption, so the count is asserted before.
    ASSERT_EQ(items.size(), 2 + c.typeTwo.size());
    const ChainItem& info = items.front();
    EXPECT_EQ(info.type, HV_OX3_ITEM_IMAGE_INFO);
    EXPECT_EQ(info.index0, 0u);
    EXPECT_EQ(info.index1, 0u);
    EXPECT_EQ(info.index2, 1u);
    EXPECT_EQ(info.flagA, 0);
    EXPECT_EQ(info.flagB, 0);
    EXPECT_EQ(info.keyBytes, 14u);  // no flag bytes, eight-byte length
    for (size_t i = 0; i < c.typeTwo.size(); ++i) {
      const ChainItem& item = items[1 + i];
      EXPECT_EQ(item.type, HV_OX3_ITEM_POSITIONED_BLOB);
      EXPECT_EQ(item.index0, c.typeTwo[i]);
      EXPECT_EQ(item.index1, 0u);
      EXPECT_EQ(item.index2, 1u);
    }
    const ChainItem& stream = items.back();
    EXPECT_EQ(stream.type, HV_OX3_ITEM_PACKET_STREAM);
    EXPECT_EQ(stream.index0, 0u);
    EXPECT_EQ(stream.index1, 0u);
    EXPECT_EQ(stream.index2, 1u);
    EXPECT_EQ(stream.flagA, 0);
    EXPECT_EQ(stream.flagB, 1);
    // Two bytes more than the image info's key. This key has a flag that is not 0, while both
    // flags of the image info are 0.
    EXPECT_EQ(stream.keyBytes, 16u);

    // The packet stream: order 1, layout 2, every slot of the output
    // accounted for, the count and L as the bytes say.
    OpenedContainer opened;
    ASSERT_EQ(test::openContainer(out, opened), HV_STATUS_SUCCESS);
    // The description is read from the output, since a crop changes the number of blocks and with
    // it the number of slots to expect.
    HVOX3FileImageInfo outInfo(opened.container.get(), 1);
    ASSERT_EQ(outInfo.initialize(), HV_STATUS_SUCCESS);
    const HVOX3ImageDesc& desc = *outInfo.desc();
    const StreamCensus census = censusOf(stream.payload);
    ASSERT_TRUE(census.wellFormed);
    // Packets and runs together must cover each block, band and pass position once. A missing
    // final run would show here although each code is valid by itself.
    EXPECT_EQ(census.slots, uint64_t{desc.totalBlocks} * desc.bandCount * desc.packetsPerBlockBand);
    EXPECT_GT(census.packets, 0u);
    if (c.run.target != 0) {
      EXPECT_LE(static_cast<int64_t>(out.size()), c.run.target);
    }
  }
}

// The offset has to move the origin and the second corner, value3 and value4, by the same amounts.
// Moving one pair alone would stretch the image. The resolutions stay as they are.
TEST(TileOptimizer, WorldOffsetMovesTheCorners) {
  const HVPnmImage image = test::syntheticImage(64, 48, 1);
  const std::vector<uint8_t> input = test::encodeImage(image, worldOptions());
  TileRun run;
  run.worldOffset = true;
  run.dx = 10.5;
  run.dy = -4.0;
  std::vector<uint8_t> out;
  ASSERT_EQ(optimize(input, run, out), HV_STATUS_SUCCESS);
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  ASSERT_TRUE(test::typeTwoItem(input, HVOX3ItemId(HV_OX3_ITEM_ID_AUX_RECORD, 0, 1), before));
  ASSERT_TRUE(test::typeTwoItem(out, HVOX3ItemId(HV_OX3_ITEM_ID_AUX_RECORD, 0, 1), after));
  HVOX3AuxRecord a;
  HVOX3AuxRecord b;
  HVByteReader ra(before.data(), before.size());
  HVByteReader rb(after.data(), after.size());
  ASSERT_EQ(a.read(ra, HV_OX3_COLOURSPACE_GREYSCALE), HV_STATUS_SUCCESS);
  ASSERT_EQ(b.read(rb, HV_OX3_COLOURSPACE_GREYSCALE), HV_STATUS_SUCCESS);
  EXPECT_DOUBLE_EQ(b.xOrigin, a.xOrigin + 10.5);
  EXPECT_DOUBLE_EQ(b.yOrigin, a.yOrigin - 4.0);
  EXPECT_DOUBLE_EQ(b.value3, a.value3 + 10.5);
  EXPECT_DOUBLE_EQ(b.value4, a.value4 - 4.0);
  EXPECT_DOUBLE_EQ(b.xResolution, a.xResolution);
  EXPECT_DOUBLE_EQ(b.yResolution, a.yResolution);

  // Without georeferencing the record is not rewritten.
  HVOX3EncodeOptions plain;
  plain.worldTransform = false;
  const std::vector<uint8_t> noGeo = test::encodeImage(image, plain);
  // The same run with its offset still set: there is no transform to move, so the write succeeds
  // and the pixels are unchanged. optimize clears the earlier result before it refills it.
  ASSERT_EQ(optimize(noGeo, run, out), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  decodeInfo(out, decoded);
  expectSamePixels(decoded, image);
}

TEST(TileOptimizer, WorldTransformOfARegion) {
  HVOX3AuxRecord r;
  // Set up as for a 64 x 48 image: the second corner is that of the last sample, 63 columns and 47
  // rows from the origin, at (226, 59).
  r.setTransform(100.0, 200.0, 100.0 + 63 * 2.0, 200.0 - 47 * 3.0, 2.0, -3.0);
  // Two levels removed: 16 x 12 samples of 8 x 12 units; the region's third
  // column and second row start the output.
  ASSERT_EQ(adjustWorldTransform(r, HVRect(2, 1, 9, 5), 2, 64, 48, 1.0, -1.0),
            HV_STATUS_SUCCESS);
  // Worked through: the origin becomes 100 + 1 + 16 = 117 and 200 - 1 - 12 = 187. The second
  // corner moves inwards by the 6 columns and 6 rows cut off at the far side, to 226 + 1 - 48 =
  // 179 and 59 - 1 + 72 = 130.
  EXPECT_DOUBLE_EQ(r.xResolution, 8.0);
  EXPECT_DOUBLE_EQ(r.yResolution, -12.0);
  EXPECT_DOUBLE_EQ(r.xOrigin, 100.0 + 1.0 + 2 * 8.0);
  EXPECT_DOUBLE_EQ(r.yOrigin, 200.0 - 1.0 - 1 * 12.0);
  EXPECT_DOUBLE_EQ(r.value3, 100.0 + 63 * 2.0 + 1.0 - (16 - 9 - 1) * 8.0);
  EXPECT_DOUBLE_EQ(r.value4, 200.0 - 47 * 3.0 - 1.0 + (12 - 5 - 1) * 12.0);
}

// The setters answer with true or false, and the driver turns a refusal into its own status. The
// calls build on each other: the values accepted here are the ones the region engine is checked
// for later, so their order matters.
TEST(TileOptimizer, SettersRefuseWhatTheDriverMustReport) {
  const HVPnmImage image = test::syntheticImage(64, 48, 1);
  HVOX3EncodeOptions options;
  options.codeBlockSize = 32;
  const std::vector<uint8_t> input = test::encodeImage(image, options);
  OpenedContainer opened;
  ASSERT_EQ(test::openContainer(input, opened), HV_STATUS_SUCCESS);
  HVOX3TileOptimizer t(opened.container.get(), 1, nullptr, nullptr);
  EXPECT_FALSE(t.setWeight(1.0f));  // before init
  ASSERT_EQ(t.init(), HV_STATUS_SUCCESS);
  EXPECT_EQ(t.init(), HV_STATUS_OX3_BAD_CONTEXT);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const float bad : {inf, -inf, nan}) {
    EXPECT_FALSE(t.setWeight(bad));
    EXPECT_FALSE(t.setKWeight(bad));
    EXPECT_FALSE(t.setSharpness(bad));
    EXPECT_FALSE(t.setFrequencyBalance(bad));
  }
  // The balance must be greater than zero. The weight may be negative and the k-weight may be 0,
  // as the accepted calls below show.
  EXPECT_FALSE(t.setFrequencyBalance(0.0f));
  EXPECT_FALSE(t.setFrequencyBalance(-1.0f));
  EXPECT_TRUE(t.setFrequencyBalance(0.5f));
  EXPECT_TRUE(t.setWeight(-1.0f));
  EXPECT_TRUE(t.setKWeight(0.0f));
  EXPECT_TRUE(t.setSharpness(1.0f));
  EXPECT_FALSE(t.setOptimizerType(0));
  EXPECT_FALSE(t.setOptimizerType(3));
  EXPECT_TRUE(t.setOptimizerType(2));
  EXPECT_FALSE(t.setTempStream(nullptr));
  EXPECT_FALSE(t.setROITargetSize(1000));  // no region of interest yet
  EXPECT_EQ(t.getBlockSize(), 32u);
  // The permitted range is 5 up to the input's 32. Going from 5 back to 32 succeeds, so the upper
  // limit is the input's block size and not the size set last.
  EXPECT_FALSE(t.setBlockSize(4));
  EXPECT_FALSE(t.setBlockSize(33));
  EXPECT_TRUE(t.setBlockSize(5));
  EXPECT_TRUE(t.setBlockSize(32));
  EXPECT_EQ(t.getBlockSize(), 32u);
  // Refused in turn: a negative weight, a right edge of 100 in an image 64 samples wide, and a
  // corner left of the image. The auxiliary record must not be marked for rewriting after these
  // failed calls.
  EXPECT_EQ(t.setROIRegion(HVRect(1, 1, 10, 10), 0, -0.5f), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(t.setROIRegion(HVRect(1, 1, 100, 10), 0, 1.0f), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(t.setCropRegion(HVRect(-1, 0, 10, 10), 0), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_FALSE(t.auxRewrite());
  ASSERT_EQ(t.setROIRegion(HVRect(1, 1, 10, 10), 0, 2.0f), HV_STATUS_SUCCESS);
  EXPECT_TRUE(t.setROITargetSize(1000));
  // The region engine took the main engine's settings.
  ASSERT_NE(t.roiEngine(), nullptr);
  EXPECT_EQ(t.roiEngine()->frequencyBalance(), 0.5f);
  EXPECT_EQ(t.roiEngine()->weight(), -1.0f);
  EXPECT_EQ(t.roiEngine()->kWeight(), 0.0f);
  EXPECT_EQ(t.roiEngine()->sharpness(), 1.0f);
  EXPECT_TRUE(t.roiEngine()->twoPass());
  EXPECT_EQ(t.roiEngine()->roiWeight(), 2.0f);
  // Changed after the region of interest was set, so this checks that the main engine passes a new
  // block size on. Engines with different block sizes would not agree on what a block number
  // means.
  EXPECT_TRUE(t.setBlockSize(16));
  EXPECT_EQ(t.roiEngine()->blockSize(), 16u);

  // A target, or an optimizable output, needs an optimizable input.
  options.optimizable = false;
  const std::vector<uint8_t> plain = test::encodeImage(image, options);
  OpenedContainer plainOpened;
  ASSERT_EQ(test::openContainer(plain, plainOpened), HV_STATUS_SUCCESS);
  HVOX3TileOptimizer p(plainOpened.container.get(), 1, nullptr, nullptr);
  ASSERT_EQ(p.init(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(p.setOptimizable(true));
  EXPECT_TRUE(p.setOptimizable(false));
  EXPECT_FALSE(p.setTargetSize(5000));
  // A target of 0 stands for no target, so it is accepted even where a real target is refused.
  EXPECT_TRUE(p.setTargetSize(0));
}

TEST(TileOptimizer, OnlyNativeImagesOfTheContainer) {
  const HVPnmImage image = test::syntheticImage(40, 30, 1);
  std::vector<uint8_t> file = test::encodeImage(image, HVOX3EncodeOptions());
  // An embedded stream as image 2.
  test::OX3Bytes embedded;
  embedded.item(HV_OX3_ITEM_SUBSTREAM, 0, 0, 2, test::bytesOf("ovrn...."));
  // Items follow one another without a table at the front, so a second image can be added by
  // appending its bytes to the file.
  file.insert(file.end(), embedded.bytes.begin(), embedded.bytes.end());
  OpenedContainer opened;
  ASSERT_EQ(test::openContainer(file, opened), HV_STATUS_SUCCESS);
  // Image 2 exists but is an embedded stream, and image 7 does not exist at all. Both give the
  // same status from init.
  HVOX3TileOptimizer ox2(opened.container.get(), 2, nullptr, nullptr);
  EXPECT_EQ(ox2.init(), HV_STATUS_OX3_BAD_ARGUMENT);
  HVOX3TileOptimizer missing(opened.container.get(), 7, nullptr, nullptr);
  EXPECT_EQ(missing.init(), HV_STATUS_OX3_BAD_ARGUMENT);
  HVOX3TileOptimizer unready(opened.container.get(), 1, nullptr, nullptr);
  std::unique_ptr<HVStream> output(newMemoryStream());
  EXPECT_EQ(unready.write(*output, true), HV_STATUS_OX3_BAD_CONTEXT);
}

// A width of 128 with tiles of 64 gives two images in one file. They are rewritten one after the
// other into a shared output, which must again decode as one mosaic.
TEST(TileOptimizer, ImagesFollowEachOtherWithTheInputsVersion) {
  const HVPnmImage image = test::syntheticImage(128, 64, 3);
  HVOX3EncodeOptions options;
  options.tileWidth = 64;
  std::vector<uint8_t> input = test::encodeImage(image, options);
  ASSERT_GT(input.size(), 8u);
  input[7] = 0x70;  // an older compatible version
  OpenedContainer opened;
  ASSERT_EQ(test::openContainer(input, opened), HV_STATUS_SUCCESS);
  ASSERT_EQ(opened.container->imageList().size(), 2u);
  std::unique_ptr<HVStream> output(newMemoryStream());
  bool first = true;
  for (const HVOX3ImageEntry& entry : opened.container->imageList()) {
    HVOX3TileOptimizer t(opened.container.get(), entry.imageId, nullptr, nullptr);
    ASSERT_EQ(t.init(), HV_STATUS_SUCCESS);
    ASSERT_TRUE(t.setOptimizable(true));
    // The flag is true for the first image and false afterwards. The file header so appears once,
    // and the second image's items follow directly behind the first's.
    ASSERT_EQ(t.write(*output, first), HV_STATUS_SUCCESS);
    first = false;
  }
  const std::vector<uint8_t> out = test::streamBytes(*output);
  ASSERT_GT(out.size(), 8u);
  EXPECT_EQ(std::memcmp(out.data(), "ovrn", 4), 0);
  // The version byte is taken over from the input; the output is not raised to a newer version.
  EXPECT_EQ(out[7], 0x70);
  HVPnmImage decoded;
  HVOX3DecodeOptions decodeOptions;
  HVOX3DecodeInfo info;
  ASSERT_EQ(decodeOX3Bytes(out.data(), out.size(), decodeOptions, decoded, &info),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(info.mosaic);
  expectSamePixels(decoded, image);
}

// Gathering the header codes in a stream must not change the file. The size check proves that the
// stream was really used, since equal files alone would also result from ignoring it.
TEST(TileOptimizer, TemporaryStreamGathersTheHeaderCodes) {
  const HVPnmImage image = test::syntheticImage(100, 80, 3);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  TileRun run;
  run.target = static_cast<int64_t>(input.size() / 4);
  std::vector<uint8_t> plain;
  ASSERT_EQ(optimize(input, run, plain), HV_STATUS_SUCCESS);
  std::unique_ptr<HVStream> temp(newMemoryStream());
  run.temp = temp.get();
  std::vector<uint8_t> viaTemp;
  ASSERT_EQ(optimize(input, run, viaTemp), HV_STATUS_SUCCESS);
  EXPECT_TRUE(plain == viaTemp);
  EXPECT_GT(streamSize(temp.get()), 0);
  // The writer leaves the stream at its start, so a second image reuses it.
  EXPECT_EQ(temp->tell(), 0);
}

TEST(TileOptimizer, InterruptStopsTheWriteAndProgressIsReported) {
  const HVPnmImage image = test::syntheticImage(200, 150, 1);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  for (const bool twoPass : {false, true}) {
    SCOPED_TRACE(twoPass);
    TileRun run;
    run.target = static_cast<int64_t>(input.size() / 3);
    run.twoPass = twoPass;
    test::InterruptAfter interrupt(2);
    run.interrupt = &interrupt;
    std::vector<uint8_t> out;
    EXPECT_EQ(optimize(input, run, out), HV_STATUS_OX3_INTERRUPT);
    // The delegate lets two calls pass and stops the third. A count of exactly 3 shows that
    // nothing asks again once the interrupt has been given.
    EXPECT_EQ(interrupt.calls(), 3u);

    test::CountingInterrupt never;
    test::RecordingProgress progress;
    run.interrupt = &never;
    run.progress = &progress;
    ASSERT_EQ(optimize(input, run, out), HV_STATUS_SUCCESS);
    ASSERT_FALSE(progress.fractions.empty());
    for (size_t i = 1; i < progress.fractions.size(); ++i) {
      // Progress may repeat a value but must not go back, even with two passes over the blocks.
      EXPECT_GE(progress.fractions[i], progress.fractions[i - 1]);
    }
    // The small margin allows for rounding when the fractions are summed in float.
    EXPECT_LE(progress.fractions.back(), 1.0001f);
    // Every block is visited once per walk of the controller.
    EXPECT_GT(never.calls, 0u);
  }
}

TEST(TileOptimizer, DamagedInputsGiveAStatus) {
  // Kept very small because of the loop below: with n input bytes there are 2 * n damaged files
  // and two runs for each, so 4 * n runs of the optimizer.
  const HVPnmImage image = test::syntheticImage(36, 28, 3, 8, 7, HVSyntheticPattern::Gradient);
  HVOX3EncodeOptions options;
  options.levels = 2;
  options.codeBlockSize = 16;
  options.worldTransform = true;
  const std::vector<uint8_t> input = test::encodeImage(image, options);
  ASSERT_FALSE(input.empty());
  TileRun keep;
  keep.crop = true;
  keep.cropRect = HVRect(3, 2, 30, 24);
  // The second run takes other paths than the first: a target, a region of interest with its own
  // budget, and smaller blocks instead of a crop.
  TileRun target;
  target.target = static_cast<int64_t>(input.size() / 3);
  target.roi = true;
  target.roiRect = HVRect(5, 5, 20, 20);
  target.roiTarget = static_cast<int64_t>(input.size() / 4);
  target.blockSize = 8;
  // Every cut and every flipped byte: a status or a file, never a crash.
  size_t written = 0;
  // The first half of the range cuts the file to i bytes, from empty up to one byte short. The
  // second half keeps the full length and changes one byte.
  for (size_t i = 0; i < 2 * input.size(); ++i) {
    std::vector<uint8_t> damaged = input;
    if (i < input.size()) {
      damaged.resize(i);
    } else {
      // XOR with a value other than 0 changes the byte whatever it was, so no pass of this half
      // repeats the intact file.
      damaged[i - input.size()] ^= 0x5A;
    }
    for (const TileRun* run : {&keep, &target}) {
      std::vector<uint8_t> out;
      if (optimize(damaged, *run, out) == HV_STATUS_SUCCESS) ++written;
    }
  }
  // Some damaged files must still be written. Otherwise the loop might have ended at the opening
  // step each time and said nothing about the later stages.
  EXPECT_GT(written, 0u);
}

// The memory model decides how the work is held in memory and must not influence the result: the
// same run has to give identical bytes under all three models.
TEST(TileOptimizer, EveryMemoryModelWritesTheSameFile) {
  const HVPnmImage image = test::syntheticImage(140, 100, 3, 8, 21);
  const std::vector<uint8_t> input = test::encodeImage(image, HVOX3EncodeOptions());
  const char* saved = std::getenv(HV_OX3_MEMORY_MODEL_VARIABLE);
  // Copied now, because setenv may invalidate the pointer that getenv returned. The pointer itself
  // is used later just to tell an unset variable from an empty one.
  const std::string restore = saved != nullptr ? saved : "";
  struct Case {
    bool twoPass;
    uint16_t blockSize;
    bool crop;
  };
  const Case cases[] = {{false, 0, false}, {true, 32, false}, {false, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.twoPass << " " << c.blockSize << " " << c.crop);
    TileRun run;
    run.target = static_cast<int64_t>(input.size() / 5);
    run.twoPass = c.twoPass;
    run.blockSize = c.blockSize;
    run.crop = c.crop;
    run.cropRect = HVRect(7, 5, 120, 90);
    std::vector<std::vector<uint8_t>> outs;
    for (const char* model : {"full", "old", "partial"}) {
      setenv(HV_OX3_MEMORY_MODEL_VARIABLE, model, 1);
      std::vector<uint8_t> out;
      // EXPECT and not ASSERT: leaving the test here would skip the restoring below and pass the
      // changed variable on to later tests. A failed run still adds its empty result, so the three
      // indices used below exist.
      EXPECT_EQ(optimize(input, run, out), HV_STATUS_SUCCESS) << model;
      outs.push_back(out);
    }
    EXPECT_TRUE(outs[0] == outs[1]);
    EXPECT_TRUE(outs[0] == outs[2]);
  }
  // Setting an unset variable to an empty string would not restore the earlier state, so the two
  // cases are handled apart.
  if (saved != nullptr) {
    setenv(HV_OX3_MEMORY_MODEL_VARIABLE, restore.c_str(), 1);
  } else {
    unsetenv(HV_OX3_MEMORY_MODEL_VARIABLE);
  }
}

}  // namespace
}  // namespace Halvern
