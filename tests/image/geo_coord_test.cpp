/*
 * Checks the six numbers that tie image pixels to world coordinates, with their optional text: the
 * arithmetic, the world files written beside an image, and storage in a metadata database. Tests
 * on real files use a fixture with its own scratch directory, while parser tests feed text or a
 * deliberately failing stream straight to the stream reader. Many start from recognisable values,
 * because a failed or empty read has to leave the object as it was. One test switches the locale
 * of the whole process and puts it back before its final comparisons.
 */
#include "image/geo_coord.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/scene.h"
#include "support/file_spec.h"
#include "support/mem_stream.h"
#include "support/stream.h"
#include "tests/support/scratch_dir_testutil.h"

namespace Halvern {
namespace {

// A scratch directory of its own per test, removed afterwards.
class GeoCoordFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  static std::string slurp(const std::string& file) {
    std::string text;
    FILE* f = std::fopen(file.c_str(), "rb");
    // A fixed marker stands for a file that cannot be opened, so a missing file is not mistaken
    // for an empty one.
    if (f == nullptr) return "<missing>";
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  }
  static void spit(const std::string& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "wb");
    // A failed assertion leaves this helper but not the calling test, which then runs on without
    // the file.
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  test::ScratchDir dir_;
};

// The arguments come in the order of the lines in a world file: x resolution, y rotation, x
// rotation, y resolution, x origin, y origin. The constructor takes the origin first, then both
// resolutions, then x and y rotation, so an object built from 1, 2, 3, 4, 5, 6 is expected here as
// 3, 6, 5, 4, 1, 2.
void expectSix(const HVGeoCoord& g, double a, double d, double b, double e, double c, double f) {
  EXPECT_EQ(g.getXResolution(), a);
  EXPECT_EQ(g.getYRotation(), d);
  EXPECT_EQ(g.getXRotation(), b);
  EXPECT_EQ(g.getYResolution(), e);
  EXPECT_EQ(g.getXOrigin(), c);
  EXPECT_EQ(g.getYOrigin(), f);
}

// A memory stream holding `text`, positioned at its start.
std::unique_ptr<HVStream> textStream(const std::string& text) {
  std::unique_ptr<HVStream> s(newMemoryStream());
  EXPECT_NE(s, nullptr);
  // An empty text leaves the new stream as it is, which gives the parser a stream of no bytes.
  if (!text.empty()) {
    EXPECT_EQ(s->write(text.data(), static_cast<uint32_t>(text.size())), text.size());
  }
  // Writing moved the position to the end, so without this step a reader starting at the current
  // position would find nothing.
  EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  return s;
}

TEST(GeoCoord, DefaultsAndPixelToWorld) {
  const HVGeoCoord g;
  // By default one pixel is one world unit and y falls as rows increase, so column 10, row 20 maps
  // to (10, -20).
  expectSix(g, 1.0, 0.0, 0.0, -1.0, 0.0, 0.0);
  EXPECT_EQ(g.getWKT(), nullptr);
  double x = 1, y = 1;
  EXPECT_EQ(g.pixelToWorld(0, 0, 1.0, x, y), HV_STATUS_SUCCESS);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);
  EXPECT_EQ(g.pixelToWorld(10, 20, 1.0, x, y), HV_STATUS_SUCCESS);
  EXPECT_EQ(x, 10.0);
  EXPECT_EQ(y, -20.0);

  // Rotation terms and magnification: column 4, row 2 at half resolution.
  const HVGeoCoord r(100, 200, 2.0, -3.0, 0.5, 0.25, nullptr);
  // Pixel steps are divided by the magnification, the origin is not: x is 100 + 9 / 0.5 = 118 and
  // y is 200 - 5 / 0.5 = 190.
  EXPECT_EQ(r.pixelToWorld(4, 2, 0.5, x, y), HV_STATUS_SUCCESS);
  EXPECT_EQ(x, 100 + (2.0 * 4 + 0.5 * 2) / 0.5);
  EXPECT_EQ(y, 200 + (0.25 * 4 - 3.0 * 2) / 0.5);
}

TEST(GeoCoord, CopiesOwnTheirText) {
  std::string wkt = "GEOGCS[\"a\"]";
  HVGeoCoord g(1, 2, 3, 4, 5, 6, wkt.c_str());
  // Changing the caller's string afterwards shows that the object holds its own copy.
  wkt[0] = 'X';
  EXPECT_STREQ(g.getWKT(), "GEOGCS[\"a\"]");
  HVGeoCoord copy(g);
  HVGeoCoord assigned;
  assigned = g;
  // Replacing the original's text must not reach the copy-constructed or the assigned object.
  g.setWKT("other");
  EXPECT_STREQ(copy.getWKT(), "GEOGCS[\"a\"]");
  EXPECT_STREQ(assigned.getWKT(), "GEOGCS[\"a\"]");
  double v[6];
  // getAll gives the numbers in the constructor's order, not in world file order.
  assigned.getAll(v[0], v[1], v[2], v[3], v[4], v[5]);
  EXPECT_EQ(std::vector<double>(v, v + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // The argument points into the text about to be replaced, so setWKT may not release the old text
  // before it has finished with the new one.
  g.setWKT(g.getWKT());  // its own text
  EXPECT_STREQ(g.getWKT(), "other");
  g.setWKT(nullptr);
  EXPECT_EQ(g.getWKT(), nullptr);
}

TEST(GeoCoord, ForSceneDescribesTheScenesPixels) {
  const HVGeoCoord g(1000, 2000, 0.5, -0.5, 0, 0, "WKT");
  // At magnification 0.25 one scene pixel spans four image pixels. Column 100 is image column 400,
  // or 200 world units at 0.5 each, hence 1200; row 50 is image row 200, hence 2000 - 100 = 1900.
  // The resolutions grow by the same factor of four.
  const HVGeoCoord s = g.forScene(HVScene(100, 50, 10, 10, 0.25));
  EXPECT_EQ(s.getXOrigin(), 1200.0);
  EXPECT_EQ(s.getYOrigin(), 1900.0);
  EXPECT_EQ(s.getXResolution(), 2.0);
  EXPECT_EQ(s.getYResolution(), -2.0);
  EXPECT_STREQ(s.getWKT(), "WKT");

  // The scene's corner is rounded half up; rotations scale too.
  const HVGeoCoord r(0, 0, 1, -1, 0.5, 0.25, nullptr);
  // The corner (2.5, 1.4) becomes pixel (3, 1), and its world position must equal what
  // pixelToWorld gives for that pixel at 0.5. Halving the magnification doubles both rotations.
  const HVGeoCoord t = r.forScene(HVScene(2.5, 1.4, 1, 1, 0.5));
  double x = 0, y = 0;
  EXPECT_EQ(r.pixelToWorld(3, 1, 0.5, x, y), HV_STATUS_SUCCESS);
  EXPECT_EQ(t.getXOrigin(), x);
  EXPECT_EQ(t.getYOrigin(), y);
  EXPECT_EQ(t.getXRotation(), 1.0);
  EXPECT_EQ(t.getYRotation(), 0.5);
}

TEST(GeoCoord, WorldFileExtensionRule) {
  // The derived extension is the first and last character of the image's extension followed by a
  // w, so "jpeg" gives "jgw". The w is a capital if the last character is one: "TiF" gives "TFW",
  // but "T1" gives "T1w". With fewer than two characters the result is "xxx". A dot in a directory
  // name does not count.
  const struct {
    const char* image;
    const char* extension;
  } kCases[] = {
      {"scene.tif", "tfw"},   {"SCENE.TIF", "TFW"}, {"Scene.Tif", "Tfw"},
      {"scene.jpeg", "jgw"},  {"scene", "xxx"},     {"scene.t", "xxx"},
      {"scene.", "xxx"},      {"a.TiF", "TFW"},     {"a.T1", "T1w"},
      {"dir.d/scene", "xxx"}, {"dir.tif/x.ab", "abw"},
      {"x.\xc3\xa9t\xc3\xa0", "\xc3\xa9\xc3\xa0w"},  // whole UTF-8 characters
      {"x.\xc3\xa9", "xxx"},                          // one character of two bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.image);
    char buffer[HV_WORLD_FILE_EXTENSION_SIZE];
    EXPECT_EQ(worldFileExtension(HVFileSpec(c.image), buffer, sizeof buffer), HV_STATUS_SUCCESS);
    EXPECT_STREQ(buffer, c.extension);
  }
  // "tfw" needs four bytes with its terminator. When the buffer is too small it must still end up
  // as an empty string, so a caller that ignores the status does not read stray characters.
  char small[3] = {'?', '?', '?'};
  EXPECT_EQ(worldFileExtension(HVFileSpec("scene.tif"), small, sizeof small),
            HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(worldFileExtension(HVFileSpec("scene.tif"), nullptr, 10),
            HV_STATUS_IMAGE_INVALID_ARGUMENT);
}

TEST_F(GeoCoordFiles, WritesTheSixLinesAndReadsThemBack) {
  // The two rotations differ, so writing them in constructor order instead of file order would
  // swap the second and third line.
  const HVGeoCoord g(500000, 4000000, 2, -2, 0.2, 0.1, nullptr);
  ASSERT_EQ(g.writeWorldFile(HVFileSpec(path("scene.tif").c_str()), true), HV_STATUS_SUCCESS);
  EXPECT_EQ(slurp(path("scene.tfw")),
            "2.000000000000000\n0.100000000000000\n0.200000000000000\n-2.000000000000000\n"
            "500000.000000000000000\n4000000.000000000000000\n");

  // A world file carries only the six numbers, so text already in the object has to survive the
  // read.
  HVGeoCoord back(0, 0, 1, -1, 0, 0, "kept");
  bool found = false;
  ASSERT_EQ(back.readWorldFile(HVFileSpec(path("scene.tif").c_str()), true, found),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(found);
  expectSix(back, 2, 0.1, 0.2, -2, 500000, 4000000);
  EXPECT_STREQ(back.getWKT(), "kept");

  // Without derivation the spec is the world file itself.
  HVGeoCoord direct;
  // With false the given path is opened as it stands; deriving a name from "scene.tfw" is left
  // out.
  ASSERT_EQ(direct.readWorldFile(HVFileSpec(path("scene.tfw").c_str()), false, found),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(found);
  expectSix(direct, 2, 0.1, 0.2, -2, 500000, 4000000);
}

TEST_F(GeoCoordFiles, DerivedNamesChangeOnlyTheLastComponent) {
  // The directory's name has an extension of its own. For "scene", which has none, the result must
  // be "scene.xxx" inside it and not a changed directory name.
  ASSERT_EQ(mkdir(path("dir.tif").c_str(), 0700), 0);
  const HVGeoCoord g(1, 2, 3, -4, 0, 0, nullptr);
  ASSERT_EQ(g.writeWorldFile(HVFileSpec(path("dir.tif/scene").c_str()), true), HV_STATUS_SUCCESS);
  EXPECT_NE(slurp(path("dir.tif/scene.xxx")), "<missing>");
  ASSERT_EQ(g.writeWorldFile(HVFileSpec(path("dir.tif/SCENE.JPEG").c_str()), true),
            HV_STATUS_SUCCESS);
  EXPECT_NE(slurp(path("dir.tif/SCENE.JGW")), "<missing>");
  HVGeoCoord back;
  bool found = false;
  ASSERT_EQ(back.readWorldFile(HVFileSpec(path("dir.tif/scene").c_str()), true, found),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(found);
  expectSix(back, 3, 0, 0, -4, 1, 2);
}

TEST_F(GeoCoordFiles, RoundTripsValuesThatFifteenDecimalsHold) {
  // Each value survives fifteen decimals: 0.000030517578125 has exactly fifteen digits after the
  // point, and -1e-15 is a single unit in the last one.
  const HVGeoCoord g(-123456.125, 987654.5, 0.000030517578125, -0.25, -1e-15, 1e15, nullptr);
  const HVFileSpec spec(path("w.txt").c_str());
  ASSERT_EQ(g.writeWorldFile(spec, false), HV_STATUS_SUCCESS);
  HVGeoCoord back;
  bool found = false;
  ASSERT_EQ(back.readWorldFile(spec, false, found), HV_STATUS_SUCCESS);
  expectSix(back, g.getXResolution(), g.getYRotation(), g.getXRotation(), g.getYResolution(),
            g.getXOrigin(), g.getYOrigin());
}

TEST_F(GeoCoordFiles, MissingWorldFileIsNotFoundAndChangesNothing) {
  HVGeoCoord g(1, 2, 3, 4, 5, 6, nullptr);
  // Starts true so that the false below must have been stored. A missing world file is a normal
  // outcome, reported through this flag while the status stays success.
  bool found = true;
  EXPECT_EQ(g.readWorldFile(HVFileSpec(path("none.tif").c_str()), true, found),
            HV_STATUS_SUCCESS);
  EXPECT_FALSE(found);
  expectSix(g, 3, 6, 5, 4, 1, 2);
}

TEST_F(GeoCoordFiles, FailuresOfTheFileItself) {
  HVGeoCoord g;
  // A directory where the world file should be: found, but unreadable.
  ASSERT_EQ(mkdir(path("scene.tfw").c_str(), 0700), 0);
  bool found = false;
  // Something exists under the derived name, so found is true although the read fails. Callers
  // therefore have to check the status as well as the flag.
  EXPECT_EQ(g.readWorldFile(HVFileSpec(path("scene.tif").c_str()), true, found),
            HV_STATUS_IMAGE_READ_ERROR);
  EXPECT_TRUE(found);
  EXPECT_EQ(g.writeWorldFile(HVFileSpec(path("scene.tif").c_str()), true),
            HV_STATUS_IMAGE_WRITE_ERROR);
  // Missing parent directories are not created; the write just fails.
  EXPECT_EQ(g.writeWorldFile(HVFileSpec(path("no/such/dir/w.tfw").c_str()), false),
            HV_STATUS_IMAGE_WRITE_ERROR);
  // A file of five numbers: found, refused, nothing changed.
  spit(path("five.tfw"), "1 2 3 4 5\n");
  // The nines show that the numbers already parsed are not stored piecemeal: the object changes
  // once six have been read, or not at all.
  HVGeoCoord h(9, 9, 9, 9, 9, 9, nullptr);
  EXPECT_EQ(h.readWorldFile(HVFileSpec(path("five.tif").c_str()), true, found),
            HV_STATUS_IMAGE_READ_ERROR);
  EXPECT_TRUE(found);
  expectSix(h, 9, 9, 9, 9, 9, 9);
}

TEST(GeoCoord, WorldFileTexts) {
  // Spaces, tabs and either kind of line end separate the numbers, and whatever follows the sixth
  // is ignored. The text with a NUL is built with its length, 12, because a plain literal would
  // end at the NUL and test a shorter input. In "1,5" the comma directly after the 1 is no
  // separator, so that text is refused.
  const struct {
    const char* name;
    std::string text;
    HVStatus status;
  } kCases[] = {
      {"six lines", "1\n2\n3\n4\n5\n6\n", HV_STATUS_SUCCESS},
      {"one line, spaces and tabs", "1 2\t3  \t4 5 6", HV_STATUS_SUCCESS},
      {"windows line ends", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", HV_STATUS_SUCCESS},
      {"leading blanks, signs, exponents", "  +1\n2e0\n3.0\n0.4e1\n5\n60e-1\n", HV_STATUS_SUCCESS},
      {"text behind the sixth", "1 2 3 4 5 6 seven\n", HV_STATUS_SUCCESS},
      {"five numbers", "1 2 3 4 5\n", HV_STATUS_IMAGE_READ_ERROR},
      {"a word in between", "1 2 3 x 5 6\n", HV_STATUS_IMAGE_READ_ERROR},
      {"empty", "", HV_STATUS_IMAGE_READ_ERROR},
      {"a NUL in front", std::string("1 2 3\0 4 5 6", 12), HV_STATUS_IMAGE_READ_ERROR},
      {"decimal comma", "1,5 2 3 4 5 6\n", HV_STATUS_IMAGE_READ_ERROR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so values from a successful parse cannot hide a later failure.
    HVGeoCoord g(9, 9, 9, 9, 9, 9, nullptr);
    auto s = textStream(c.text);
    EXPECT_EQ(g.readWorldFileStream(*s), c.status);
    if (c.status == HV_STATUS_SUCCESS) {
      expectSix(g, 1, 2, 3, 4, 5, 6);
    } else {
      expectSix(g, 9, 9, 9, 9, 9, 9);
    }
  }
}

// A stream that claims more bytes than it delivers.
class ShortStream final : public HVStream {
 public:
  // The error is chosen by the test, success included, to see what the reader makes of a short
  // read in either case.
  explicit ShortStream(HVStatus lastError) : lastError_(lastError) {}
  bool isEOF() override { return true; }
  bool isOpen() override { return true; }
  HV_MUST_USE HVStatus open() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus close() override { return HV_STATUS_SUCCESS; }
  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void*, uint32_t) override { return 0; }
  // Seeking to the end puts tell() at 100, so a reader that measures the stream this way expects
  // 100 bytes, while read() then delivers none.
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override {
    position_ = origin == HV_SEEK_END ? kSize + offset : offset;
    return HV_STATUS_SUCCESS;
  }
  int64_t tell() override { return position_; }
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  HV_MUST_USE HVStatus getLastError() override { return lastError_; }
  const char* getID() override { return "short:"; }

 private:
  static constexpr int64_t kSize = 100;
  int64_t position_ = 0;
  HVStatus lastError_;
};

TEST(GeoCoord, ShortReadGivesTheStreamsError) {
  HVGeoCoord g;
  ShortStream withError(HV_STATUS_STREAM_INVALID_STATE);
  // When the stream names its error, the reader passes on that one in place of its general read
  // error.
  EXPECT_EQ(g.readWorldFileStream(withError), HV_STATUS_STREAM_INVALID_STATE);
  // A stream that names no error is still a failure.
  ShortStream withoutError(HV_STATUS_SUCCESS);
  EXPECT_EQ(g.readWorldFileStream(withoutError), HV_STATUS_IMAGE_READ_ERROR);
  // After both failures the object still has its default values.
  expectSix(g, 1, 0, 0, -1, 0, 0);
}

// Builds a German locale (decimal comma) in `dir`; false when the system
// cannot.
bool makeCommaLocale(const std::string& dir) {
  // The locale is compiled into the scratch directory, so nothing has to be installed on the
  // system and it disappears with the directory.
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // LOCPATH makes the C library look for locales in that directory; it has to be set before
  // setlocale is called. Both settings apply to the whole process, so the caller must undo them.
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST_F(GeoCoordFiles, WorldFilesIgnoreTheProcessLocale) {
  if (!makeCommaLocale(dir_.path())) {
    GTEST_SKIP() << "no locale with a decimal comma can be made here";
  }
  char probe[16];
  // Proves that the comma is really in force; otherwise the test would pass without testing
  // anything.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");

  const HVGeoCoord g(500000.5, 4000000.25, 2.5, -2.5, 0.125, 0.0625, nullptr);
  const HVFileSpec spec(path("scene.tif").c_str());
  ASSERT_EQ(g.writeWorldFile(spec, true), HV_STATUS_SUCCESS);
  const std::string text = slurp(path("scene.tfw"));
  HVGeoCoord back;
  bool found = false;
  // The status is kept instead of being asserted here, so that the locale is put back before the
  // comparisons below.
  const HVStatus read = back.readWorldFile(spec, true, found);
  // The thread is back under the process locale afterwards.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // Later tests in the same process format and parse numbers too, so neither the locale nor
  // LOCPATH may stay changed.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");

  EXPECT_EQ(text,
            "2.500000000000000\n0.062500000000000\n0.125000000000000\n-2.500000000000000\n"
            "500000.500000000000000\n4000000.250000000000000\n");
  EXPECT_EQ(read, HV_STATUS_SUCCESS);
  expectSix(back, 2.5, 0.0625, 0.125, -2.5, 500000.5, 4000000.25);
  EXPECT_STREQ(probe, "1,5");
}

TEST(GeoCoord, MetadataRoundTrip) {
  HVMetadataDatabase db;
  const HVGeoCoord g(10, 20, 0.5, -0.25, 0.125, -0.0625, "WKT");
  ASSERT_EQ(g.writeToMetadata(db), HV_STATUS_SUCCESS);
  HVMetadataAccessor access(&db);
  double v = 0;
  ASSERT_EQ(access.getYResolution(v), HV_STATUS_SUCCESS);
  EXPECT_EQ(v, 0.25);  // stored negated: positive for north-up
  HVGeoCoord back;
  bool found = false;
  ASSERT_EQ(back.readFromMetadata(db, found), HV_STATUS_SUCCESS);
  EXPECT_TRUE(found);
  expectSix(back, 0.5, -0.0625, 0.125, -0.25, 10, 20);
  EXPECT_STREQ(back.getWKT(), "WKT");

  // Without rotation and WKT: no such keys, rotations read back as 0.
  HVMetadataDatabase plain;
  ASSERT_EQ(HVGeoCoord(1, 2, 3, -4, 0, 0, nullptr).writeToMetadata(plain), HV_STATUS_SUCCESS);
  // Origin, x resolution and y resolution take one record each. Rotations of zero and a null text
  // leave no record.
  EXPECT_EQ(plain.count(), 3u);
  EXPECT_FALSE(plain.contains(HV_TAG_IMAGE_X_ROTATION));
  EXPECT_FALSE(plain.contains(HV_TAG_IMAGE_WKT));
  // Starts with rotations and text of its own: missing rotation records reset the rotations to 0,
  // while a missing text record leaves the earlier text in place.
  HVGeoCoord other(0, 0, 1, -1, 7, 7, "earlier");
  ASSERT_EQ(other.readFromMetadata(plain, found), HV_STATUS_SUCCESS);
  expectSix(other, 3, 0, 0, -4, 1, 2);
  EXPECT_STREQ(other.getWKT(), "earlier");
}

TEST(GeoCoord, ReadFromMetadataRules) {
  // Whatever the sign of the stored y resolution, the object ends up with a negative one. A
  // resolution of 0 is replaced by 1 for x and by -1 for y. Rotations count only when both are
  // present, and without the origin or the x resolution nothing is found.
  const struct {
    const char* name;
    bool origin, xRes, yRes;
    double x, y;
    bool xRot, yRot;
    bool found;
    double wantX, wantY, wantXRot;
  } kCases[] = {
      {"stored -3 stays -3", true, true, true, 2, -3, false, false, true, 2, -3, 0},
      {"stored 3 becomes -3", true, true, true, 2, 3, false, false, true, 2, -3, 0},
      {"x resolution 0 becomes 1", true, true, true, 0, 3, false, false, true, 1, -3, 0},
      {"y resolution 0 becomes -1", true, true, true, 2, 0, false, false, true, 2, -1, 0},
      {"only one rotation: none", true, true, true, 2, 3, true, false, true, 2, -3, 0},
      {"both rotations", true, true, true, 2, 3, true, true, true, 2, -3, 0.5},
      {"no x resolution", true, false, true, 2, 3, false, false, false, 0, 0, 0},
      {"no origin", false, true, true, 2, 3, false, false, false, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase db;
    HVMetadataAccessor access(&db);
    // The braces keep the if/else hidden inside the assertion macro from pairing with this
    // condition.
    if (c.origin) { ASSERT_EQ(access.setXYOrigin(5, 6), HV_STATUS_SUCCESS); }
    if (c.xRes) { ASSERT_EQ(access.setXResolution(c.x), HV_STATUS_SUCCESS); }
    if (c.yRes) { ASSERT_EQ(access.setYResolution(c.y), HV_STATUS_SUCCESS); }
    if (c.xRot) { ASSERT_EQ(access.setXRotation(0.5), HV_STATUS_SUCCESS); }
    if (c.yRot) { ASSERT_EQ(access.setYRotation(0.25), HV_STATUS_SUCCESS); }
    HVGeoCoord g(0, 0, 0, 0, 0, 0, nullptr);
    // Starts as the opposite of the expected answer, so the test fails if the flag is not written.
    bool found = !c.found;
    ASSERT_EQ(g.readFromMetadata(db, found), HV_STATUS_SUCCESS);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(g.getXResolution(), c.wantX);
    EXPECT_EQ(g.getYResolution(), c.wantY);
    EXPECT_EQ(g.getXRotation(), c.wantXRot);
    if (c.found) {
      EXPECT_EQ(g.getXOrigin(), 5);
      EXPECT_EQ(g.getYOrigin(), 6);
    }
  }
}

TEST(GeoCoord, ReadFromMetadataOfTheWrongTypeFailsAndChangesNothing) {
  HVMetadataDatabase db;
  HVMetadataAccessor access(&db);
  ASSERT_EQ(access.setXYOrigin(5, 6), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.setYResolution(3), HV_STATUS_SUCCESS);
  // Stored as an integer where a double is expected. A record of the wrong type is an error,
  // unlike a missing one, which only gives found as false.
  ASSERT_EQ(access.setUint32(HV_TAG_IMAGE_X_RESOLUTION, 2), HV_STATUS_SUCCESS);
  HVGeoCoord g(1, 2, 3, 4, 5, 6, nullptr);
  bool found = false;
  EXPECT_EQ(g.readFromMetadata(db, found), HV_STATUS_IMAGE_DATATYPE_MISMATCH);
  // Origin and y resolution were readable, yet they are not taken over: one bad record leaves the
  // whole object unchanged.
  expectSix(g, 3, 6, 5, 4, 1, 2);
}

}  // namespace
}  // namespace Halvern
