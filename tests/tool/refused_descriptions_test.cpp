// Descriptions the readers refuse, made by hand from fixture files: ox3decode
// and the tool end with the image's status (exit 1, one error line) and the
// tool leaves no output, whatever the options; every description is checked
// before anything is written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ox3/image_desc.h"
#include "support/status.h"
#include "support/status_data.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tests/tools/program_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

// One refusal: an image is encoded with `bands` bands, `edit` spoils a description of it, and both
// programs must then report `status`. The edit runs on a description that is already filled in, so
// each lambda sets only the field that makes it unacceptable.
struct Case {
  const char* name;
  uint16_t bands;
  std::function<void(HVOX3ImageDesc&)> edit;
  HVStatus status;
};

// Nine cases, each as one tile and as four, go once through the decoder and five times through the
// tool, so the test starts 9 x 2 x 6 = 108 child processes.
TEST(RefusedDescriptions, EndTheRunWithTheImagesStatusAndNoOutput) {
  const Case cases[] = {
      {"grey with 2 bands", 2, [](HVOX3ImageDesc& d) { d.colourSpace = HV_OX3_COLOURSPACE_GREYSCALE; },
       HV_STATUS_READER_UNSUPPORTED_COLORSPACE},
      {"3 bands called grey", 3,
       [](HVOX3ImageDesc& d) { d.colourSpace = HV_OX3_COLOURSPACE_GREYSCALE; },
       HV_STATUS_READER_UNSUPPORTED_COLORSPACE},
      {"RGB with 4 bands", 4, [](HVOX3ImageDesc& d) { d.colourSpace = HV_OX3_COLOURSPACE_RGB; },
       HV_STATUS_READER_UNSUPPORTED_COLORSPACE},
      {"unknown colour space", 1, [](HVOX3ImageDesc& d) { d.colourSpace = 2; },
       HV_STATUS_READER_UNSUPPORTED_COLORSPACE},
      {"colour transform 0", 3, [](HVOX3ImageDesc& d) { d.colourTransform = 0; },
       HV_STATUS_OX3_FORMAT_ERROR},
      {"colour transform 2", 3, [](HVOX3ImageDesc& d) { d.colourTransform = 2; },
       HV_STATUS_OX3_FORMAT_ERROR},
      {"colour transform 255", 3, [](HVOX3ImageDesc& d) { d.colourTransform = 255; },
       HV_STATUS_OX3_FORMAT_ERROR},
      {"data type 9", 1, [](HVOX3ImageDesc& d) { d.dataType = HV_OX3_DATATYPE_UINT32; },
       HV_STATUS_READER_UNSUPPORTED_DATATYPE},
      {"data type 10", 1, [](HVOX3ImageDesc& d) { d.dataType = HV_OX3_DATATYPE_SINT32; },
       HV_STATUS_READER_UNSUPPORTED_DATATYPE},
  };
  const std::string decode = test::programPath("tools/ox3decode");
  const std::string tool = test::programPath("tool/ovrinoptimize");
  // The empty list is the plain run. With 24x20 tiles the crop to 0..15 stays inside the first
  // tile, so the spoiled fourth tile is outside the wanted area and must still end the run.
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"-crop", "0", "0", "15", "15"},
      {"-nlr", "1"},
      {"-fs", "2000"},
      {"-nometa", "-wf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(tiled ? "four tiles, the last refused" : "one tile");
      HVOX3EncodeOptions options;
      options.levels = 2;
      options.codeBlockSize = 16;
      if (tiled) {
        options.tileWidth = 24;
        options.tileHeight = 20;
      }
      if (c.bands == 2 || c.bands == 4) options.colorTransform = 1;
      // The two-band case is encoded from a three-band image and gets its count of 2 only in the
      // edit below; the other cases are encoded with the count they name.
      const std::vector<uint8_t> good =
          test::encodeImage(test::syntheticImage(48, 40, c.bands == 2 ? 3 : c.bands, 8, 9),
                            options);
      ASSERT_FALSE(good.empty());
      std::vector<uint8_t> bad;
      // Descriptions are counted from 1. A 48x40 image in 24x20 tiles has 2 x 2 = 4 tiles, so
      // number 4 is the last one: three good tiles come before it, and a tool that checked tiles
      // while writing would already have left output behind.
      const uint32_t refused = tiled ? 4 : 1;
      // The band count is changed before the case's own edit, so that edit sees the final count.
      // The spoiled copy goes to `bad`.
      ASSERT_EQ(test::withEditedDescription(good, refused, [&](HVOX3ImageDesc& d) {
                  if (c.bands == 2) d.bandCount = 2;
                  c.edit(d);
                }, bad),
                HV_STATUS_SUCCESS);
      // A new directory for each case and layout, so an output file found below can only come from
      // these runs.
      test::ScratchDir dir;
      const std::string in = dir.file("in.ox3");
      ASSERT_TRUE(test::writeBytes(in, bad));
      const std::string line =
          std::string("*** error: ") + getStatusString(c.status);

      const test::ProgramResult decoded = test::runProgram(dir, decode, {in, dir.file("out.ppm")});
      EXPECT_EQ(decoded.exitCode, 1);
      EXPECT_EQ(test::lineCount(decoded.err), 1u) << decoded.err;
      // A search backwards from position 0 can match only at the start, so this tests for a
      // prefix: more text may follow the status on the same line.
      EXPECT_EQ(decoded.err.rfind(line, 0), 0u) << decoded.err;
      EXPECT_FALSE(test::fileExists(dir.file("out.ppm")));

      // The runs share one output name without cleaning up between them, which is sound only
      // because each must leave no file there.
      for (const std::vector<std::string>& words : runs) {
        SCOPED_TRACE(testing::PrintToString(words));
        const std::string out = dir.file("out.ox3");
        std::vector<std::string> args = {"-quiet", "-i", in, "-o", out};
        args.insert(args.end(), words.begin(), words.end());
        const test::ProgramResult r = test::runProgram(dir, tool, args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(test::lineCount(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
        EXPECT_FALSE(test::fileExists(out));
        EXPECT_FALSE(test::fileExists(dir.file("out.oxw")));
        // The refused input must also come through the run byte for byte.
        EXPECT_EQ(test::readBytes(in), bad);
      }
    }
  }
}

}  // namespace
}  // namespace Halvern
