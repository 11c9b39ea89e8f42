// ox3encode --ox2: the picture as an embedded OX2 stream. The file holds one
// image, of the OX2 kind, placed by --world; ox3decode gives the picture
// back within the quantisation of the stream (half a step of 4 for grey,
// three steps for colour).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ox3/container.h"
#include "support/file_stream.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tiled/tiled_reader.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

std::string tool(const char* name) { return std::string(HV_TEST_BINARY_DIR) + "/tools/" + name; }

class Ox3EncodeOx2Test : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  int run(const std::string& command) {
    const int status = std::system((command + " 2>" + path("stderr.txt")).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  test::ScratchDir dir_;
};

TEST_F(Ox3EncodeOx2Test, AnEmbeddedStreamDecodesToThePictureAndIsPlaced) {
  const struct {
    const char* synthetic;
    const char* picture;
    uint16_t bands;
    int tolerance;
  } kCases[] = {
      {"45x29", "out.pgm", 1, 2},
      {"40x33x3", "out.ppm", 3, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.synthetic);
    // The same picture as a PNM file, and as the file's OX2 image.
    const std::string native = path("native.ox3");
    const std::string ox2 = path("ox2.ox3");
    ASSERT_EQ(run(tool("ox3encode") + " --synthetic " + c.synthetic + " --pattern mixed " + native),
              0);
    ASSERT_EQ(run(tool("ox3decode") + " " + native + " " + path(c.picture)), 0);
    HVPnmImage picture;
    ASSERT_EQ(readPnmFile(path(c.picture), picture), HV_STATUS_SUCCESS);
    ASSERT_EQ(run(tool("ox3encode") + " --ox2 --world 100,200,0.5,-0.25 " + path(c.picture) +
                  " " + ox2),
              0);

    HVFile64Stream stream;
    ASSERT_EQ(stream.initialize(ox2.c_str(), "r"), HV_STATUS_SUCCESS);
    HVOX3FileContainer container(&stream, false);
    ASSERT_EQ(container.initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(container.imageList().size(), 1u);
    EXPECT_EQ(container.imageList()[0].kind, HV_OX3_IMAGE_OX2);
    HVOvrinTiledImageReader reader(&container, nullptr, 0, nullptr, 1, 3);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(reader.getWidth(), picture.width);
    EXPECT_EQ(reader.getHeight(), picture.height);
    ASSERT_NE(reader.getGeoCoord(), nullptr);
    EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXOrigin(), 100.0);
    EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getYOrigin(), 200.0);
    EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXResolution(), 0.5);
    EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getYResolution(), -0.25);

    const std::string decoded = path(std::string("back_") + c.picture);
    ASSERT_EQ(run(tool("ox3decode") + " " + ox2 + " " + decoded), 0);
    HVPnmImage back;
    ASSERT_EQ(readPnmFile(decoded, back), HV_STATUS_SUCCESS);
    ASSERT_EQ(back.width, picture.width);
    ASSERT_EQ(back.height, picture.height);
    ASSERT_EQ(back.bands, c.bands);
    int worst = 0;
    for (size_t i = 0; i < picture.samples.size(); ++i) {
      worst = std::max(worst, std::abs(int{back.samples[i]} - int{picture.samples[i]}));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST_F(Ox3EncodeOx2Test, PicturesTheStreamCannotHoldAreRefused) {
  // Four bands have no OX2 colour conversion here: one error line, no file.
  const std::string out = path("four.ox3");
  EXPECT_EQ(run(tool("ox3encode") + " --ox2 --synthetic 16x16x4 " + out), 1);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace Halvern
