// GDAL, libgeotiff and PROJ loaded on first use: the loader, the status when
// they cannot be loaded, and programs that start without them. This test
// program does not link the libraries itself, so the loader is what brings
// them in.
#include "image/geo_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "image/wkt.h"

namespace Halvern {
namespace {

TEST(GeoLibrary, LoadsEveryFunctionOnce) {
  const HVGeoLibrary* first = nullptr;
  ASSERT_EQ(geoLibrary(first), HV_STATUS_SUCCESS);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->OSRNewSpatialReference, nullptr);
  EXPECT_NE(first->OSRSetGeogCS, nullptr);
  EXPECT_NE(first->GTIFGetOGISDefn, nullptr);
  EXPECT_NE(first->GTIFNewWithMethodsEx, nullptr);
  EXPECT_NE(first->GTIFcalloc, nullptr);
  EXPECT_NE(first->proj_log_func, nullptr);
  EXPECT_NE(first->quietProjContext, nullptr);
  const HVGeoLibrary* second = nullptr;
  ASSERT_EQ(geoLibrary(second), HV_STATUS_SUCCESS);
  EXPECT_EQ(second, first);

  // The sonames of the build are names, never paths.
  const HVGeoLibraryNames names = builtGeoLibraryNames();
  for (const char* name : {names.gdal, names.geotiff, names.proj}) {
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::strchr(name, '/'), nullptr) << name;
    EXPECT_EQ(std::strncmp(name, "lib", 3), 0) << name;
  }
}

TEST(GeoLibrary, DerivesThroughTheLoadedLibraries) {
  const char* old = getenv("GDAL_DATA");
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(setenv("GDAL_DATA", "/usr/share/gdal", 1), 0);
  std::unique_ptr<char[]> wkt;
  EXPECT_EQ(wktFromEpsgCode(32633, 0, 0, wkt), HV_STATUS_SUCCESS);
  ASSERT_NE(wkt, nullptr);
  EXPECT_NE(std::strstr(wkt.get(), "UTM zone 33N"), nullptr) << wkt.get();
  if (old != nullptr) {
    setenv("GDAL_DATA", saved.c_str(), 1);
  } else {
    unsetenv("GDAL_DATA");
  }
}

TEST(GeoLibrary, LibrariesThatCannotBeLoadedGiveAStatus) {
  const HVGeoLibrary* loaded = nullptr;
  ASSERT_EQ(geoLibrary(loaded), HV_STATUS_SUCCESS);
  const HVGeoLibraryNames built = builtGeoLibraryNames();
  const std::string gdalPath = std::string("/lib/x86_64-linux-gnu/") + built.gdal;
  struct Case {
    const char* what;
    HVGeoLibraryNames names;
  };
  const Case cases[] = {
      {"a library that is not there", {"libhv-no-such-library.so.0", built.geotiff, built.proj}},
      {"a path", {gdalPath.c_str(), built.geotiff, built.proj}},
      {"a relative path", {built.gdal, "./libgeotiff.so.5", built.proj}},
      {"no name", {built.gdal, built.geotiff, nullptr}},
      {"an empty name", {built.gdal, "", built.proj}},
      // Loads, but lacks the functions.
      {"another library", {"libc.so.6", built.geotiff, built.proj}},
      {"the libraries swapped", {built.geotiff, built.gdal, built.proj}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A library filled by an earlier load is emptied.
    HVGeoLibrary library = *loaded;
    ASSERT_NE(library.OSRValidate, nullptr);
    EXPECT_EQ(loadGeoLibrary(c.names, library), HV_STATUS_GEO_PROJSO_NOT_SET);
    EXPECT_EQ(library.OSRValidate, nullptr);
    EXPECT_EQ(library.GTIFGetOGISDefn, nullptr);
    EXPECT_EQ(library.quietProjContext, nullptr);
  }
}

// The output of a command (standard output and error), and its exit code.
int runCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The programs need none of the libraries to start.
TEST(GeoLibrary, ProgramsDoNotLinkTheLibraries) {
  const std::string binaries = HV_TEST_BINARY_DIR;
  for (const char* program : {"/tool/ovrinoptimize", "/tools/ox3encode", "/tools/ox3decode"}) {
    SCOPED_TRACE(program);
    const std::string path = binaries + program;
    ASSERT_EQ(access(path.c_str(), X_OK), 0) << "build " << path << " first";
    std::string libraries;
    ASSERT_EQ(runCommand("ldd '" + path + "'", libraries), 0) << libraries;
    EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
    for (const char* name : {"libgdal", "libgeotiff", "libproj"}) {
      EXPECT_EQ(libraries.find(name), std::string::npos) << name << " in\n" << libraries;
    }
  }
}

}  // namespace
}  // namespace Halvern
