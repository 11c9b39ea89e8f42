// One sign of the y resolution everywhere: north-up images have a negative y
// resolution in the OX3 reader, the tiled reader, the records the optimizer
// writes and the world file of -wf, as world files and GDAL have it, whatever
// sign an auxiliary record stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ox3/aux_record.h"
#include "ox3/ox3_reader.h"
#include "support/mem_stream.h"
#include "tests/ox3/ox3_bytes.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tests/tools/program_testutil.h"
#include "tiled/tiled_reader.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

// Serialises a record without rotation through a memory stream and puts its length in front, ready
// to be added to an image as an item. `yRes` is passed on with whatever sign the caller chose.
std::vector<uint8_t> auxRecordItem(double x, double y, double xRes, double yRes) {
  HVOX3AuxRecord record;
  record.setTransform(x, y, 0.0, 0.0, xRes, yRes);
  HVDynamicMemStream stream;
  EXPECT_EQ(stream.initialize(256, 1.6f), HV_STATUS_SUCCESS);
  EXPECT_EQ(stream.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(record.write(stream), HV_STATUS_SUCCESS);
  return test::lengthPrefixed(std::vector<uint8_t>(stream.data(), stream.data() + stream.size()));
}

// Reading stops at the first text that is not a number, so junk between the values gives a shorter
// list, which the caller's check for six values catches.
std::vector<double> worldFileNumbers(const std::string& path) {
  const std::vector<uint8_t> bytes = test::readBytes(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<double> values;
  double v = 0.0;
  while (in >> v) values.push_back(v);
  return values;
}

TEST(WorldFileSign, NorthUpEverywhere) {
  const HVPnmImage image = test::syntheticImage(40, 30, 1, 8, 3);
  const std::string tool = test::programPath("tool/ovrinoptimize");
  // Both stored signs must lead to the same results, so none of the expected values below depends
  // on `stored`.
  for (double stored : {-0.5, 0.5}) {
    SCOPED_TRACE(stored);
    test::ScratchDir dir;
    // One tile, placed by an auxiliary record holding the stored sign.
    HVOX3EncodeOptions options;
    options.levels = 2;
    options.packetOrder = 5;
    test::OX3Bytes b;
    // The encoded image comes first and the record is appended to it as one more item; its origin
    // is (1000, 2000) and its pixel size 0.5.
    b.raw(test::encodeImage(image, options))
        .item(2, 3, 0, 1, auxRecordItem(1000.0, 2000.0, 0.5, stored));
    const std::string in = dir.file("in.ox3");
    ASSERT_TRUE(test::writeBytes(in, b.bytes));

    test::OpenedContainer opened;
    ASSERT_EQ(test::openContainer(b.bytes, opened), HV_STATUS_SUCCESS);
    // Both readers work on the same opened container, and each has to be initialized before its
    // coordinates are asked for. Exact comparison is fine here because 0.5 has an exact binary
    // form.
    HVOX3ImageReader own(opened.container.get(), 1, nullptr, 1, 3);
    ASSERT_EQ(own.initialize(), HV_STATUS_SUCCESS);
    ASSERT_NE(own.getGeoCoord(), nullptr);
    EXPECT_EQ(own.getGeoCoord()->getYResolution(), -0.5);
    HVOvrinTiledImageReader tiled(opened.container.get(), nullptr, 0, nullptr, 1, 3);
    ASSERT_EQ(tiled.initialize(), HV_STATUS_SUCCESS);
    ASSERT_NE(tiled.getGeoCoord(), nullptr);
    EXPECT_EQ(tiled.getGeoCoord()->getYResolution(), -0.5);
    // A tile carries coordinates of its own, so the sign is checked there as well as for the whole
    // image.
    EXPECT_EQ(tiled.getTile(0)->geoCoord.getYResolution(), -0.5);

    // `x` and `y` are the expected upper-left origin. `resolution` is the pixel size without a
    // sign; the checks negate it for y.
    struct Run {
      std::vector<std::string> words;
      double x, y, resolution;
    };
    // The crop starts at column 4 and row 6, so x = 1000 + 4 x 0.5 = 1002 and y = 2000 - 6 x 0.5 =
    // 1997; with the wrong sign y would come out as 2003. Dropping one resolution level doubles
    // the pixel size to 1.0 and leaves the origin where it was.
    const Run runs[] = {
        {{}, 1000.0, 2000.0, 0.5},
        {{"-crop", "4", "6", "23", "25"}, 1002.0, 1997.0, 0.5},
        {{"-nlr", "1"}, 1000.0, 2000.0, 1.0},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(testing::PrintToString(r.words));
      const std::string out = dir.file("out.ox3");
      std::vector<std::string> args = {"-quiet", "-wf", "-i", in, "-o", out};
      args.insert(args.end(), r.words.begin(), r.words.end());
      const test::ProgramResult result = test::runProgram(dir, tool, args);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      // x resolution, rotations, y resolution, upper-left x and y.
      const std::vector<double> world = worldFileNumbers(dir.file("out.o3w"));
      // This has to be an assertion that stops the test, since the lines below index all six
      // values.
      ASSERT_EQ(world.size(), 6u);
      EXPECT_DOUBLE_EQ(world[0], r.resolution);
      EXPECT_DOUBLE_EQ(world[1], 0.0);
      EXPECT_DOUBLE_EQ(world[2], 0.0);
      EXPECT_DOUBLE_EQ(world[3], -r.resolution);
      EXPECT_DOUBLE_EQ(world[4], r.x);
      EXPECT_DOUBLE_EQ(world[5], r.y);
      // The output's own record, read back, says the same.
      test::OpenedContainer output;
      // The world file and the record inside the image are separate outputs, so one could be right
      // while the other has the wrong sign.
      ASSERT_EQ(test::openContainer(test::readBytes(out), output), HV_STATUS_SUCCESS);
      HVOvrinTiledImageReader back(output.container.get(), nullptr, 0, nullptr, 1, 3);
      ASSERT_EQ(back.initialize(), HV_STATUS_SUCCESS);
      const HVGeoCoord* geo = back.getGeoCoord();
      ASSERT_NE(geo, nullptr);
      EXPECT_DOUBLE_EQ(geo->getXOrigin(), r.x);
      EXPECT_DOUBLE_EQ(geo->getYOrigin(), r.y);
      EXPECT_DOUBLE_EQ(geo->getXResolution(), r.resolution);
      EXPECT_DOUBLE_EQ(geo->getYResolution(), -r.resolution);
      // The next run uses the same names, so without this a run that wrote no world file could
      // pass or fail on the numbers of the one before.
      std::remove(dir.file("out.o3w").c_str());
    }
  }
}

}  // namespace
}  // namespace Halvern
