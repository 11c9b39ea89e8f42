// The ovrinoptimize tool: its option evaluation in process (through a tool
// whose run only evaluates the options), and the program itself run on
// files of the fixture encoder, with its exit codes, messages and outputs.
#include "tool/optimize_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/scene.h"
#include "ox3/item.h"
#include "ox3/item_key.h"
#include "optimizer/optimizer_driver.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"
#include "tools/ox3_decoder.h"

namespace Halvern {
namespace {

// Checks the optimizer's command line at two depths against one small generated input. In the
// first, runProbe drives the argument frame inside the test process with an app whose run stops
// after applyOptions, so each case can inspect the driver's settings without an output being
// written. In the second, runTool starts the built executable, and the cases judge exit codes,
// printed text and decoded files. Both depths start from writeFixture, whose image can be
// regenerated at will, so lossless results are compared sample by sample with fixtureImage.
constexpr uint32_t kSide = 64;

// Called once to encode the input and again as the reference for decoded outputs, so the arguments
// must stay fixed: the exact comparisons hold only if both calls give the same samples.
HVPnmImage fixtureImage() { return test::syntheticImage(kSide, kSide, 3, 8, 21); }

// A 64 x 64 RGB input with 32 x 32 blocks, three levels, a world transform
// and a metadata block.
std::string writeFixture(const test::ScratchDir& dir, const std::string& name = "in.ox3") {
  // Later cases depend on these values. Blocks of 32 are the size reported when -bs is absent,
  // three levels make -nlr 4 one too many, and the origin 500, 900 comes back in the world file.
  HVOX3EncodeOptions options;
  options.codeBlockSize = 32;
  options.levels = 3;
  options.worldTransform = true;
  options.xOrigin = 500.0;
  options.yOrigin = 900.0;
  std::vector<uint8_t> bytes = test::encodeImage(fixtureImage(), options);
  HVMetadataDatabase database;
  // Repeats the origin of the encode options with a pixel size of 1 and -1, so the metadata and
  // the world transform of the input agree.
  const HVGeoCoord geo(500.0, 900.0, 1.0, -1.0, 0.0, 0.0, nullptr);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void; after a failure here
  // the path is still returned and the calling test goes on.
  EXPECT_EQ(geo.writeToMetadata(database), HV_STATUS_SUCCESS);
  // Index 1 must match the metadataId that OptimizesFiles looks up in the outputs.
  bytes = test::withMetadataItem(bytes, 1, test::metadataBlock(database));
  const std::string path = dir.file(name);
  EXPECT_TRUE(test::writeBytes(path, bytes));
  return path;
}

// ---- Option evaluation in process ---------------------------------------------

struct ExitCalled {
  // Carries the exit code from the exit routine up to the catch in runProbe.
  int32_t code;
};
// Stands in for ending the process, which would take the whole test program with it. Throwing also
// keeps the promise of noreturn: control leaves through runMain to runProbe and never comes back
// to the caller.
[[noreturn]] void throwingExit(int32_t code) { throw ExitCalled{code}; }

// What the driver held after the options were evaluated.
struct Evaluated {
  // Holds what applyOptions returned, apart from the exit code: a refused option shows up here
  // while runProbe still gives 0.
  HVStatus status = HV_STATUS_SUCCESS;
  // Starts at a value that no case expects, as do roiTarget, blockSize and the float fields, so a
  // probe that never reached the driver fails the checks of these fields.
  int64_t target = -1;
  bool hasROI = false;
  HVScene roi;
  float roiWeight = 0.0f;
  int64_t roiTarget = -1;
  bool hasCrop = false;
  HVScene crop;
  uint16_t blockSize = 0;
  bool twoPass = false;
  bool optimizable = true;
  bool writeMetadata = true;
  bool worldFile = false;
  float weight = 0.0f;
  float kWeight = 0.0f;
  float sharpness = 0.0f;
  float frequencyBalance = 0.0f;
};

// The tool with a run that opens the input and evaluates the options only.
class ProbeApp final : public HVOptimizeApp {
 public:
  // The size is handed in and not read from the file, so that ratio cases have round expected
  // targets whatever the fixture's encoded size is.
  explicit ProbeApp(int64_t inputSize) : inputSize_(inputSize) {}

  HV_MUST_USE HVStatus run() override {
    HVOX3Optimizer driver(inputSpec(), true);
    // Has to come before applyOptions: crop corners and level counts are judged against the opened
    // image. An input that fails to open ends the run here with result left at its defaults.
    HV_RETURN_IF_ERROR(driver.openInput());
    // The status is stored and not returned, so a refused option does not turn into an error exit
    // and the getters below are still read.
    result.status = applyOptions(driver, inputSize_);
    result.target = driver.getTargetSize();
    result.hasROI = driver.getROIScene() != nullptr;
    // The scene is copied out because the driver, and the scene the pointer leads to, are gone
    // once run returns; the crop scene below is treated likewise.
    if (result.hasROI) result.roi = *driver.getROIScene();
    result.roiWeight = driver.getROIWeight();
    result.roiTarget = driver.getROITargetSize();
    result.hasCrop = driver.getCropScene() != nullptr;
    if (result.hasCrop) result.crop = *driver.getCropScene();
    result.blockSize = driver.getBlockSize();
    result.twoPass = driver.getTwoPass();
    result.optimizable = driver.getOptimizable();
    result.writeMetadata = driver.getWriteMetadata();
    result.worldFile = driver.getWriteWorldFile();
    result.weight = driver.getWeight();
    result.kWeight = driver.getKWeight();
    result.sharpness = driver.getSharpness();
    result.frequencyBalance = driver.getFrequencyBalance();
    return HV_STATUS_SUCCESS;
  }

  Evaluated result;

 private:
  int64_t inputSize_;
};

// Runs the probe; the exit code (0 when the frame returned).
int32_t runProbe(const std::vector<std::string>& words, int64_t inputSize, Evaluated& out) {
  // A private copy, since argv needs writable characters. The pointers taken below lead into these
  // strings, so storage must not grow or change until runMain is done.
  std::vector<std::string> storage = words;
  std::vector<char*> argv;
  for (std::string& w : storage) argv.push_back(w.data());
  // Ends the array with a null pointer, as for a C main; the count passed to runMain leaves it
  // out.
  argv.push_back(nullptr);
  // The exit routine is shared by the whole process, so the former one is kept and put back after
  // the app is destroyed, for the tests that follow.
  const HVAppHelper::ExitRoutine previous = HVAppHelper::setExitRoutine(&throwingExit);
  int32_t code = 0;
  {
    ProbeApp app(inputSize);
    try {
      app.runMain(static_cast<int32_t>(storage.size()), argv.data());
    } catch (const ExitCalled& e) {
      code = e.code;
    }
    // Read after the catch and inside the block: the result is wanted after an early exit too, and
    // app is gone past the brace.
    out = app.result;
  }
  HVAppHelper::setExitRoutine(previous);
  return code;
}

// Each row names extra options and a check of the resulting driver state. Options that parse but
// are refused belong here too, as their error is in Evaluated::status; those that the frame itself
// rejects are in UsageErrorsOfTheTool.
TEST(OptimizeTool, OptionsReachTheDriver) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const std::string out = dir.file("out.ox3");

  struct Case {
    std::vector<std::string> words;
    std::function<void(const Evaluated&)> check;
  };
  // With the input size of 1000001, -cr 20 gives 1000001 / 20 = 50000.05, cut to 50000. The ratio
  // wins over -fs, and -fs over -fsF, whatever else is given. A -fs of -5 is read as an unsigned
  // 32-bit number, 4294967296 - 5 = 4294967291, whereas a negative -fsF is refused.
  const Case cases[] = {
      {{}, [](const Evaluated& e) {
         EXPECT_EQ(e.status, HV_STATUS_SUCCESS);
         // Zero means that no target is set.
         EXPECT_EQ(e.target, 0);
         EXPECT_FALSE(e.hasROI);
         EXPECT_FALSE(e.hasCrop);
         EXPECT_EQ(e.blockSize, 32);
         EXPECT_TRUE(e.optimizable);
         EXPECT_TRUE(e.writeMetadata);
         EXPECT_FALSE(e.twoPass);
         EXPECT_FALSE(e.worldFile);
       }},
      {{"-cr", "20"}, [](const Evaluated& e) { EXPECT_EQ(e.target, 50000); }},
      {{"-cr", "20", "-fs", "7", "-fsF", "9.9"},
       [](const Evaluated& e) { EXPECT_EQ(e.target, 50000); }},
      {{"-fs", "7", "-fsF", "9.9"}, [](const Evaluated& e) { EXPECT_EQ(e.target, 7); }},
      {{"-fileSizeF", "9.9"}, [](const Evaluated& e) { EXPECT_EQ(e.target, 9); }},
      {{"-fs", "-5"}, [](const Evaluated& e) { EXPECT_EQ(e.target, 4294967291); }},
      {{"-cr", "0"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_INVALID_FILESIZE); }},
      {{"-cr", "-2"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_INVALID_FILESIZE); }},
      {{"-fsF", "-1"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_INVALID_FILESIZE); }},
      {{"-fsF", "1e30"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_INVALID_FILESIZE); }},
      {{"-crop", "2", "3", "11", "12"}, [](const Evaluated& e) {
         ASSERT_TRUE(e.hasCrop);
         // The corners are inclusive: 11 - 2 + 1 = 10 wide and 12 - 3 + 1 = 10 high.
         EXPECT_EQ(e.crop, HVScene(2, 3, 10, 10, 1.0));
       }},
      {{"-cropCoords", "2", "3", "11", "12", "-nlr", "2"}, [](const Evaluated& e) {
         ASSERT_TRUE(e.hasCrop);
         // Removing two levels sets the scale to 1/4 but leaves corner and size alone, so the
         // corners count pixels of the reduced image.
         EXPECT_EQ(e.crop, HVScene(2, 3, 10, 10, 0.25));
       }},
      {{"-nlevRemoval", "1"}, [](const Evaluated& e) {
         ASSERT_TRUE(e.hasCrop);
         // Level removal without a crop still makes a crop scene: the whole reduced image, 64 / 2
         // = 32 on a side at scale 0.5.
         EXPECT_EQ(e.crop, HVScene(0, 0, kSide / 2, kSide / 2, 0.5));
       }},
      {{"-crop", "10", "10", "5", "20"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_BAD_CROP_SCENE); }},
      {{"-crop", "0", "0", "64", "63"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_BAD_CROP_SCENE); }},
      {{"-nlr", "4"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_TOO_MANY_LEVELS_REMOVED); }},
      {{"-r", "0", "0", "64", "64", "-rweight", "2"}, [](const Evaluated& e) {
         ASSERT_TRUE(e.hasROI);
         // The region is given as corner, width and height, unlike -crop, so 64 64 is the whole
         // image here and not one pixel too many.
         EXPECT_EQ(e.roi, HVScene(0, 0, 64, 64, 1.0));
         EXPECT_EQ(e.roiWeight, 2.0f);
         EXPECT_EQ(e.roiTarget, 0);
       }},
      {{"-roiSupport", "1", "2", "3", "4", "-roiWeight", "2.5", "-s", "1", "-roifs", "500"},
       [](const Evaluated& e) {
         ASSERT_TRUE(e.hasROI);
         // The level of -s scales the region as -nlr does the crop: one level gives 0.5, with
         // corner and size as typed.
         EXPECT_EQ(e.roi, HVScene(1, 2, 3, 4, 0.5));
         EXPECT_EQ(e.roiWeight, 2.5f);
         EXPECT_EQ(e.roiTarget, 500);
       }},
      {{"-s", "1", "-roifs", "5"}, [](const Evaluated& e) {
         // Without -r these two options are accepted and have no effect on the region, while a
         // lone -rweight is a usage error.
         EXPECT_EQ(e.status, HV_STATUS_SUCCESS);
         EXPECT_FALSE(e.hasROI);
       }},
      {{"-twopass", "-nonopt", "-noMetadata", "-worldFile", "-weight", "3", "-kweight", "4",
        "-sharpness", "0.5", "-frequencyBalance", "1.5"},
       [](const Evaluated& e) {
         EXPECT_TRUE(e.twoPass);
         EXPECT_FALSE(e.optimizable);
         EXPECT_FALSE(e.writeMetadata);
         EXPECT_TRUE(e.worldFile);
         // Exact comparison of floats is sound here, since 3, 4, 0.5 and 1.5 have exact binary
         // forms; keep to such values when adding cases.
         EXPECT_EQ(e.weight, 3.0f);
         EXPECT_EQ(e.kWeight, 4.0f);
         EXPECT_EQ(e.sharpness, 0.5f);
         EXPECT_EQ(e.frequencyBalance, 1.5f);
       }},
      {{"-bs", "16"}, [](const Evaluated& e) { EXPECT_EQ(e.blockSize, 16); }},
      {{"-bs", "4"},
       [](const Evaluated& e) { EXPECT_EQ(e.status, HV_STATUS_WRITER_INVALID_BLOCK_SIZE); }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"ovrinoptimize", "-quiet", "-i", in, "-o", out};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(testing::PrintToString(c.words));
    Evaluated e;
    // The code is 0 for refused options too, so the verdict on them is left to the check.
    ASSERT_EQ(runProbe(words, 1000001, e), 0);
    c.check(e);
  }
  // One look after all the cases is enough, as nothing in this test removes a file.
  EXPECT_FALSE(test::fileExists(out));
}

TEST(OptimizeTool, UsageErrorsOfTheTool) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const std::string out = dir.file("out.ox3");
  // A block size of 65 is stopped by the option's upper limit of 64, while 4 gets past it and is
  // refused by applyOptions, so 4 is a case of the test above. The first two rows show that region
  // and weight need each other.
  const std::vector<std::vector<std::string>> cases = {
      {"-rweight", "2"},
      {"-r", "0", "0", "8", "8"},
      {"-bs", "65"},
      {"-crop", "1", "2", "3"},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(testing::PrintToString(extra));
    std::vector<std::string> words = {"ovrinoptimize", "-quiet", "-i", in, "-o", out};
    words.insert(words.end(), extra.begin(), extra.end());
    Evaluated e;
    // Code 1 can only come through ExitCalled, since runProbe gives 0 when runMain returns.
    EXPECT_EQ(runProbe(words, 100, e), 1);
    EXPECT_FALSE(test::fileExists(out));
  }
}

// ---- The program ----------------------------------------------------------------

using ToolResult = test::ProgramRun;
using test::contains;

std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = test::readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string toolPath() { return std::string(HV_TEST_BINARY_DIR) + "/tool/ovrinoptimize"; }

// Runs the program with the words (after its name) and extra environment
// variables; output is gathered in files of the scratch directory.
ToolResult runTool(const test::ScratchDir& dir, const std::vector<std::string>& words,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return test::runProgram(toolPath(), words, dir.path(), env);
}

class OptimizeProgram : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a program that was not built gives
  // one clear message. The in-process tests do not use this fixture and run without the program.
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat(toolPath().c_str(), &st), 0) << "build the ovrinoptimize program first";
  }
};

TEST_F(OptimizeProgram, FrameTextsAndUsageErrors) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const std::string out = dir.file("out.ox3");
  struct Case {
    std::vector<std::string> words;
    int exitCode;
    const char* outText;  // part of standard output, or null
    const char* errText;  // part of standard error, or null
  };
  // Out of range by the 64 x 64 fixture: 9 levels of 3, a crop corner at 70 where 63 is the last
  // column, and a region from 60 that is 10 wide and ends at 70.
  const Case cases[] = {
      {{"-h"}, 0, "-i STRING -o STRING [-tempFile STRING] [-nonopt] [-nometa] [-wf]", nullptr},
      {{"-help"}, 0, "  -crop or -cropCoords SIGNED-INT0 SIGNED-INT1 SIGNED-INT2 SIGNED-INT3\n"
                     "  crop to ULx ULy LRx LRy\n", nullptr},
      {{"-version"}, 0, "ovrinoptimize: ovrin optimizer tool\nVersion 6.0.1.1166.HEAD", nullptr},
      {{}, 1, nullptr, "usage error: required switch -inputFile not present"},
      {{"-i", in, "-o", out, "-rweight", "2"}, 1, nullptr,
       "usage error: both -roiSupport and -roiWeight must be set"},
      {{"-i", in, "-o", out, "-bs", "65"}, 1, nullptr,
       "usage error: -blockSize must be less than or equal to 64"},
      {{"-i", in, "-o", out, "-bs", "4"}, 1, nullptr,
       "*** error: invalid block size parameter [50706]\n"},
      {{"-i", in, "-o", out, "-progress", "fancy"}, 1, nullptr,
       "usage error: invalid argument to -progress"},
      {{"-i", dir.file("missing.ox3"), "-o", out}, 1, nullptr,
       "*** error: error opening input file [50717]\n"},
      {{"-i", in, "-o", in}, 1, nullptr, "usage error: -i and -o name the same file"},
      {{"-i", in, "-o", out, "-nlr", "9"}, 1, nullptr,
       "*** error: cannot remove that many levels [50724]\n"},
      {{"-i", in, "-o", out, "-crop", "0", "0", "70", "10"}, 1, nullptr,
       "*** error: bad crop scene [50725]\n"},
      {{"-i", in, "-o", out, "-r", "60", "60", "10", "10", "-rweight", "2"}, 1, nullptr,
       "*** error: bad aoi scene [50726]\n"},
  };
  // Taken before the runs because one case names the input as its own output; the file check in
  // the loop looks at another path and would not notice a damaged input.
  const std::vector<uint8_t> inputBytes = test::readBytes(in);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const ToolResult r = runTool(dir, c.words);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.outText != nullptr) {
      EXPECT_TRUE(contains(r.out, c.outText)) << r.out;
    }
    if (c.errText != nullptr) {
      EXPECT_TRUE(contains(r.err, c.errText)) << r.err;
    }
    EXPECT_FALSE(test::fileExists(out));
  }
  EXPECT_TRUE(test::readBytes(in) == inputBytes);

  // The locale notice comes before everything, also when quiet.
  const ToolResult quiet =
      runTool(dir, {"-quiet", "-i", in, "-o", out}, {{"HV_NO_SETLOCALE", "1"}});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  // Compared whole, so any further text under -quiet fails. These runs write the output file and
  // therefore have to follow the loop, which expects it to be absent.
  EXPECT_EQ(quiet.out, "[setlocale() not used]\n");
  EXPECT_EQ(quiet.err, "");
  const ToolResult plain = runTool(dir, {"-quiet", "-i", in, "-o", out});
  EXPECT_EQ(plain.out, "");
}

struct WorkCase {
  const char* name;
  std::vector<std::string> words;
  // Checks the output file and the program's output.
  std::function<void(const std::string& output, const ToolResult& r)> check;
};

HVOX3DecodeInfo decodeOutput(const std::string& path, HVPnmImage& image) {
  HVOX3DecodeOptions options;
  options.mosaic = false;
  HVOX3DecodeInfo info;
  // A failed decode is recorded but the default info is still returned, which is why callers
  // assert the tile count before they index into tiles.
  EXPECT_EQ(decodeOX3File(path, options, image, &info), HV_STATUS_SUCCESS);
  return info;
}

TEST_F(OptimizeProgram, OptimizesFiles) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const int64_t inputSize = HVFileSpec(in.c_str()).size();
  const HVPnmImage original = fixtureImage();
  HVPnmImage reduced;
  // The expected half-size image is made from the original samples and not from a tool output,
  // which lets the level removal case demand equal samples.
  ASSERT_EQ(test::reducedImage(original, 1, reduced), HV_STATUS_SUCCESS);
  const HVOX3ItemId metadataId(HV_OX3_ITEM_ID_METADATA, 0, 1);
  const std::string temp = dir.file("packets.tmp");
  // The division truncates, as it does in the checks, so the target given and the limit tested are
  // the same number.
  const std::string quarter = std::to_string(inputSize / 4);

  const WorkCase cases[] = {
      {"no target", {}, [&](const std::string& o, const ToolResult&) {
         HVPnmImage d;
         decodeOutput(o, d);
         // With no target, nothing may be lost in rewriting the file.
         EXPECT_TRUE(d.samples == original.samples);
       }},
      {"file size", {"-fs", quarter}, [&](const std::string& o, const ToolResult&) {
         EXPECT_LE(HVFileSpec(o.c_str()).size(), inputSize / 4);
         HVPnmImage d;
         decodeOutput(o, d);
         EXPECT_EQ(d.width, kSide);
       }},
      {"ratio", {"-cr", "5", "-twopass"}, [&](const std::string& o, const ToolResult&) {
         EXPECT_LE(HVFileSpec(o.c_str()).size(), inputSize / 5);
         HVPnmImage d;
         decodeOutput(o, d);
         // Some error must appear, which shows that the ratio really made the tool drop data.
         EXPECT_GT(test::meanSquaredError(d, original), 0.0);
       }},
      {"crop", {"-crop", "5", "7", "40", "30"}, [&](const std::string& o, const ToolResult&) {
         HVPnmImage d;
         decodeOutput(o, d);
         // From the inclusive corners: 40 - 5 + 1 = 36 wide and 30 - 7 + 1 = 24 high. The corner
         // 5, 7 lies on no block boundary, and the samples must still be exact.
         const HVPnmImage expected = test::cropImage(original, 5, 7, 36, 24);
         EXPECT_EQ(d.width, 36u);
         EXPECT_EQ(d.height, 24u);
         EXPECT_TRUE(d.samples == expected.samples);
       }},
      {"level removal", {"-nlr", "1", "-wf"}, [&](const std::string& o, const ToolResult&) {
         HVPnmImage d;
         decodeOutput(o, d);
         EXPECT_TRUE(d.samples == reduced.samples);
         // Swaps the four characters of ".ox3" for the world file's extension, so out.ox3 leads to
         // out.o3w beside it.
         const std::string world = readText(o.substr(0, o.size() - 4) + ".o3w");
         // One level removed doubles the pixel size from 1 to 2, negative in y as rows run
         // downwards, and the origin stays at 500, 900.
         EXPECT_EQ(world,
                   "2.000000000000000\n0.000000000000000\n0.000000000000000\n"
                   "-2.000000000000000\n500.000000000000000\n900.000000000000000\n");
       }},
      {"block size", {"-bs", "16"}, [&](const std::string& o, const ToolResult&) {
         HVPnmImage d;
         const HVOX3DecodeInfo info = decodeOutput(o, d);
         ASSERT_EQ(info.tiles.size(), 1u);
         EXPECT_EQ(info.tiles[0].codeBlockSize, 16);
         // Going from blocks of 32 to 16 regroups the coded data but must not alter a sample.
         EXPECT_TRUE(d.samples == original.samples);
       }},
      {"roi", {"-r", "16", "16", "32", "32", "-rweight", "4", "-roifs", quarter, "-fs", quarter},
       [&](const std::string& o, const ToolResult&) {
         HVPnmImage d;
         decodeOutput(o, d);
         EXPECT_EQ(d.width, kSide);
         std::vector<uint8_t> block;
         ASSERT_TRUE(test::typeTwoItem(test::readBytes(o), metadataId, block));
         HVMetadataDatabase database;
         ASSERT_EQ(test::readMetadataBlock(block, database), HV_STATUS_SUCCESS);
         HVScene area;
         int32_t method = -1;
         double weight = 0.0;
         // Reads the first area record. The fixture's metadata has only the geographic coordinates
         // put in, so an area found here was written by this run.
         ASSERT_EQ(HVMetadataAccessor(&database).readRectAOI(0, area, method, weight),
                   HV_STATUS_SUCCESS);
         EXPECT_EQ(area, HVScene(16, 16, 32, 32, 1.0));
         EXPECT_EQ(weight, 4.0);
       }},
      {"no metadata, not optimizable", {"-nometa", "-nonopt"},
       [&](const std::string& o, const ToolResult&) {
         std::vector<uint8_t> block;
         // The input does carry this item, so its absence shows that -nometa dropped it.
         EXPECT_FALSE(test::typeTwoItem(test::readBytes(o), metadataId, block));
         HVPnmImage d;
         const HVOX3DecodeInfo info = decodeOutput(o, d);
         ASSERT_EQ(info.tiles.size(), 1u);
         EXPECT_FALSE(info.tiles[0].optimizable);
       }},
      {"temporary file", {"-tempFile", temp, "-fs", quarter},
       [&](const std::string& o, const ToolResult&) {
         // A successful run removes its temporary file; the test below covers a failed one, where
         // it stays.
         EXPECT_FALSE(test::fileExists(temp));
         HVPnmImage d;
         decodeOutput(o, d);
       }},
      {"timer progress and statistics", {"-progress", "timer", "-ps"},
       [&](const std::string&, const ToolResult& r) {
         EXPECT_TRUE(contains(r.out, "100.0% complete (")) << r.out;
         EXPECT_TRUE(contains(r.out, ":ps: begin")) << r.out;
         EXPECT_TRUE(contains(r.out, ":ps: end")) << r.out;
       }},
      {"percent progress", {}, [&](const std::string&, const ToolResult& r) {
         EXPECT_TRUE(contains(r.out, "100.0%\n")) << r.out;
         EXPECT_TRUE(contains(r.out, "ovrinoptimize: ")) << r.out;
       }},
  };
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file("out.ox3");
    // No -quiet here, since the progress and statistics cases read standard output.
    std::vector<std::string> words = {"-i", in, "-o", out};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const ToolResult r = runTool(dir, words);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(test::fileExists(out));
    c.check(out, r);
    // Removed so that the existence check of the next case can only be met by a file which that
    // case wrote.
    std::remove(out.c_str());
  }
}

TEST_F(OptimizeProgram, TemporaryAndOutputFilesAfterAFailure) {
  test::ScratchDir dir;
  const std::string in = writeFixture(dir);
  const std::string frozen = dir.file("frozen.ox3");
  // Makes an input that is not optimizable, which the failing run below needs.
  ASSERT_EQ(runTool(dir, {"-quiet", "-i", in, "-o", frozen, "-nonopt"}).exitCode, 0);

  // A target on an input that is not optimizable fails in the write: the
  // output is gone, the temporary file stays.
  const std::string out = dir.file("out.ox3");
  const std::string temp = dir.file("packets.tmp");
  const ToolResult r =
      runTool(dir, {"-quiet", "-i", frozen, "-o", out, "-nonopt", "-fs", "500", "-tempFile", temp});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "*** error: invalid target filesize parameter [50704]\n")) << r.err;
  EXPECT_FALSE(test::fileExists(out));
  EXPECT_TRUE(test::fileExists(temp));

  // A temporary file named like the input or the output is refused before
  // anything is opened: both stay whole.
  const std::vector<uint8_t> inputBytes = test::readBytes(in);
  const ToolResult overInput =
      runTool(dir, {"-quiet", "-i", in, "-o", out, "-tempFile", in, "-fs", "3000"});
  EXPECT_EQ(overInput.exitCode, 1);
  EXPECT_TRUE(contains(overInput.err, "usage error: -i and -tempFile name the same file"))
      << overInput.err;
  EXPECT_TRUE(test::readBytes(in) == inputBytes);
  // Puts a real output in place first, so that the refused run after it has a file it could
  // damage.
  ASSERT_EQ(runTool(dir, {"-quiet", "-i", in, "-o", out, "-fs", "3000"}).exitCode, 0);
  const std::vector<uint8_t> expected = test::readBytes(out);
  const ToolResult overOutput =
      runTool(dir, {"-quiet", "-i", in, "-o", out, "-tempFile", out, "-fs", "3000"});
  EXPECT_EQ(overOutput.exitCode, 1);
  EXPECT_TRUE(contains(overOutput.err, "usage error: -o and -tempFile name the same file"))
      << overOutput.err;
  EXPECT_TRUE(test::readBytes(out) == expected);
  // Rules out a match of two empty reads, which would prove nothing about the file being kept.
  EXPECT_FALSE(expected.empty());

  // An output that cannot be opened leaves a file of that name alone.
  ASSERT_EQ(::mkdir(dir.file("taken.ox3").c_str(), 0700), 0);
  const ToolResult taken = runTool(dir, {"-quiet", "-i", in, "-o", dir.file("taken.ox3")});
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_TRUE(contains(taken.err, "[50718]")) << taken.err;
  // Unlike the output of the failed write above, which the run had opened and then removed,
  // something it could not open must still be there.
  EXPECT_TRUE(test::fileExists(dir.file("taken.ox3")));
}

}  // namespace
}  // namespace Halvern
