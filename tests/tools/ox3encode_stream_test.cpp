// ox3encode as a user runs it on inputs it reads as it goes: a PNM piped in
// gives the file of the same PNM on disk, a pipe that ends early fails with
// one error line and leaves no output, and the input is never the output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tools/fixture_files.h"
#include "tools/ox3_decoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

std::string tool(const char* name) { return std::string(HV_TEST_BINARY_DIR) + "/tools/" + name; }

int run(const std::string& command, const std::string& errors) {
  const int status = std::system(("(" + command + ") 2>" + errors).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OX3EncodeStream, PipedInputGivesTheFileOfTheFile) {
  test::ScratchDir dir;
  const HVPnmImage image = test::syntheticImage(150, 97, 3, 16, 1);
  const std::string ppm = dir.file("in.ppm");
  ASSERT_EQ(writePnmFile(ppm, image), HV_STATUS_SUCCESS);
  const std::string errors = dir.file("errors.txt");
  const std::string options = " --tiles 64x40 --block 16 ";

  ASSERT_EQ(run(tool("ox3encode") + options + ppm + " " + dir.file("file.ox3"), errors), 0);
  ASSERT_EQ(run("cat " + ppm + " | " + tool("ox3encode") + options + "/dev/stdin " +
                    dir.file("pipe.ox3"),
                errors),
            0);
  const std::vector<uint8_t> file = test::readBytes(dir.file("file.ox3"));
  EXPECT_FALSE(file.empty());
  EXPECT_TRUE(file == test::readBytes(dir.file("pipe.ox3")));
  HVPnmImage decoded;
  HVOX3DecodeOptions decode;
  ASSERT_EQ(decodeOX3File(dir.file("pipe.ox3"), decode, decoded, nullptr), HV_STATUS_SUCCESS);
  EXPECT_TRUE(decoded.samples == image.samples);

  // The last rows never come.
  const std::string cut = dir.file("cut.ox3");
  EXPECT_EQ(run("head -c 60000 " + ppm + " | " + tool("ox3encode") + options + "/dev/stdin " +
                    cut,
                errors),
            1);
  const std::vector<uint8_t> text = test::readBytes(errors);
  EXPECT_EQ(std::string(text.begin(), text.end()), "*** error: error reading file [50006]\n");
  EXPECT_FALSE(test::fileExists(cut));
}

// The input is read while the output is written, so the two cannot be one
// file: refused, and the input left as it was.
TEST(OX3EncodeStream, OutputNamingTheInputIsRefused) {
  test::ScratchDir dir;
  const HVPnmImage image = test::syntheticImage(40, 30, 1, 8, 1);
  const std::string pgm = dir.file("in.pgm");
  ASSERT_EQ(writePnmFile(pgm, image), HV_STATUS_SUCCESS);
  const std::vector<uint8_t> before = test::readBytes(pgm);
  const std::string errors = dir.file("errors.txt");
  EXPECT_EQ(run(tool("ox3encode") + " " + pgm + " " + pgm, errors), 1);
  EXPECT_EQ(run("cd " + dir.path() + " && " + tool("ox3encode") + " in.pgm ./in.pgm", errors), 1);
  const std::vector<uint8_t> text = test::readBytes(errors);
  EXPECT_EQ(std::string(text.begin(), text.end()).rfind("*** error: the output names the input", 0),
            0u);
  EXPECT_TRUE(test::readBytes(pgm) == before);
}

}  // namespace
}  // namespace Halvern
