// A crop of a grid of tiles one of which has no transform in its auxiliary
// record: the readers place that tile at its implicit georeferencing, away
// from its place in the grid, and the optimizer's output must keep every
// part where it was, so that the readers compose exactly the crop asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"
#include "optimizer/optimizer_driver.h"
#include "optimizer/optimizer_input.h"
#include "ox3/item_key.h"
#include "support/file_spec.h"
#include "support/level.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"
#include "tools/ox3_reader_decode.h"

namespace Halvern {
namespace {

// A 2x2 grid of 16x16 tiles whose first tile's record has lost its
// transform flag (the transform's bytes stay behind it, unread): the readers
// put that tile at x 0, its top row at y 15, above the rest of the grid.
std::vector<uint8_t> unplacedTileFile() {
  HVOX3EncodeOptions options;
  options.levels = 2;
  options.tileWidth = 16;
  options.tileHeight = 16;
  std::vector<uint8_t> file = test::encodeImage(test::syntheticImage(32, 32, 1, 8, 5), options);
  std::vector<uint8_t> record;
  EXPECT_TRUE(test::typeTwoItem(file, HVOX3ItemId(HV_OX3_ITEM_ID_AUX_RECORD, 0, 1), record));
  EXPECT_FALSE(record.empty());
  if (record.empty()) return {};
  const auto at = std::search(file.begin(), file.end(), record.begin(), record.end());
  EXPECT_NE(at, file.end());
  if (at == file.end()) return {};
  EXPECT_EQ(*at, 0x01);
  *at = 0x00;
  return file;
}

TEST(CropOfUnplacedTile, OutputIsTheCropOfWhatTheReadersCompose) {
  test::ScratchDir dir;
  const std::string in = dir.file("in.ox3");
  ASSERT_TRUE(test::writeBytes(in, unplacedTileFile()));
  HVOX3ReaderDecodeOptions options;
  HVPnmImage whole;
  ASSERT_EQ(decodeOX3FileWithReaders(in, options, whole), HV_STATUS_SUCCESS);
  // The unplaced tile's 16 rows above the grid's 32, less the row they
  // share.
  ASSERT_EQ(whole.width, 32u);
  ASSERT_EQ(whole.height, 47u);

  struct Case {
    const char* name;
    uint32_t x, y, width, height;
  };
  const Case cases[] = {
      {"the unplaced tile and one beside it", 4, 6, 20, 20},
      {"inside the unplaced tile", 3, 2, 9, 7},
      {"the unplaced tile and the grid's lower row", 2, 10, 28, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    ASSERT_EQ(driver.setCropScene(HVScene(c.x, c.y, c.width, c.height, 1.0)), HV_STATUS_SUCCESS);
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    ASSERT_EQ(decodeOX3FileWithReaders(out, options, decoded), HV_STATUS_SUCCESS);
    const HVPnmImage expected = test::cropImage(whole, c.x, c.y, c.width, c.height);
    ASSERT_EQ(decoded.width, expected.width);
    ASSERT_EQ(decoded.height, expected.height);
    EXPECT_TRUE(decoded.samples == expected.samples);
  }
}

// Level removal moves the unplaced tile's rows as much as a crop does: the
// output has the size of the input at the level kept.
TEST(CropOfUnplacedTile, LevelRemovalKeepsTheComposedSize) {
  test::ScratchDir dir;
  const std::string in = dir.file("in.ox3");
  ASSERT_TRUE(test::writeBytes(in, unplacedTileFile()));
  for (uint32_t levels : {1u, 2u}) {
    SCOPED_TRACE(levels);
    HVOX3Optimizer driver(HVFileSpec(in.c_str()), true);
    ASSERT_EQ(driver.openInput(), HV_STATUS_SUCCESS);
    uint32_t width = 0;
    uint32_t height = 0;
    ASSERT_EQ(driver.inputImage()->image().getDimsAtMag(levelToMag(static_cast<int32_t>(levels)),
                                                        width, height),
              HV_STATUS_SUCCESS);
    ASSERT_EQ(driver.setLevelRemoval(levels), HV_STATUS_SUCCESS);
    const std::string out = dir.file("out.ox3");
    ASSERT_EQ(driver.writeOutput(HVFileSpec(out.c_str())), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    ASSERT_EQ(decodeOX3FileWithReaders(out, HVOX3ReaderDecodeOptions(), decoded),
              HV_STATUS_SUCCESS);
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, height);
  }
}

}  // namespace
}  // namespace Halvern
