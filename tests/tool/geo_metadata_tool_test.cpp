// The ovrinoptimize program on inputs whose georeferencing comes as GeoTIFF
// keys: the coordinate system is derived through the libraries that load on
// first use, and what those libraries report never reaches standard error,
// whether the run succeeds or fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "ox3/item_key.h"
#include "tests/ox3/description_edit_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tests/tool/tool_run_testutil.h"
#include "tools/fixture_files.h"

namespace Halvern {
namespace {

// Runs the program with GDAL_DATA naming GDAL's data; its output is
// gathered in files of the scratch directory.
test::ProgramRun runTool(const test::ScratchDir& dir, const std::vector<std::string>& words) {
  return test::runProgram(std::string(HV_TEST_BINARY_DIR) + "/tool/ovrinoptimize", words,
                          dir.path(), {{"GDAL_DATA", "/usr/share/gdal"}});
}

void addU16s(HVMetadataDatabase& db, const char* key, const std::vector<uint16_t>& values) {
  ASSERT_EQ(db.add(HVMetadataRecord(key, HV_METADATA_TYPE_UINT16, values.data(),
                                    static_cast<uint32_t>(values.size()))),
            HV_STATUS_SUCCESS);
}

// A 32 x 32 input georeferenced at (500000, 4000000) in 2 m pixels, the
// coordinate system given by the GeoTIFF keys.
std::string writeInput(const test::ScratchDir& dir, const std::vector<uint16_t>& projectedCS,
                       const std::vector<uint16_t>& extraKey) {
  HVOX3EncodeOptions options;
  options.levels = 2;
  std::vector<uint8_t> bytes = test::encodeImage(test::syntheticImage(32, 32, 1, 8, 5), options);
  HVMetadataDatabase database;
  const HVGeoCoord geo(500000.0, 4000000.0, 2.0, -2.0, 0.0, 0.0, nullptr);
  EXPECT_EQ(geo.writeToMetadata(database), HV_STATUS_SUCCESS);
  addU16s(database, "GEOTIFF_NUM::1024::GTModelTypeGeoKey", {1});
  addU16s(database, "GEOTIFF_NUM::3072::ProjectedCSTypeGeoKey", projectedCS);
  if (!extraKey.empty()) addU16s(database, "GEOTIFF_NUM::5000", extraKey);
  // The container's own metadata item, which the readers take the image's
  // georeferencing from.
  bytes = test::withMetadataItem(bytes, 0, test::metadataBlock(database));
  const std::string path = dir.file("in.ox3");
  EXPECT_TRUE(test::writeBytes(path, bytes));
  return path;
}

TEST(GeoMetadataProgram, PrintsOnlyItsOwnLines) {
  struct Case {
    const char* what;
    std::vector<uint16_t> projectedCS;
    std::vector<uint16_t> extraKey;
  };
  const Case cases[] = {
      {"a known system", {32633}, {}},
      {"a SHORT key of several values beside it", {32633}, {7, 8, 9}},
      {"a code no database knows", {12345}, {}},
      {"a code of several values", {12345, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ScratchDir dir;
    const std::string in = writeInput(dir, c.projectedCS, c.extraKey);
    const test::ProgramRun run = runTool(dir, {"-quiet", "-i", in, "-o", dir.file("out.ox3"), "-cr", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // A run that fails after reading the input says so in one line.
    const test::ProgramRun failed = runTool(
        dir, {"-quiet", "-i", in, "-o", dir.file("cut.ox3"), "-crop", "40", "40", "50", "50"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err.rfind("*** error: ", 0), 0u) << failed.err;
    EXPECT_EQ(failed.err.find('\n'), failed.err.size() - 1) << failed.err;
  }
}

}  // namespace
}  // namespace Halvern
