// World files from outside: six finite numbers with non-zero resolutions,
// read only when small; and a failed write leaves no file it made and
// every file it found as it was.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/geo_coord.h"
#include "support/file_spec.h"
#include "support/mem_stream.h"
#include "support/stream.h"
#include "tests/support/scratch_dir_testutil.h"

namespace Halvern {
namespace {

// Puts the text into a memory stream and seeks back to the start, because the write leaves the
// position at the end and a reader would find nothing there.
std::unique_ptr<HVStream> textStream(const std::string& text) {
  std::unique_ptr<HVStream> s(newMemoryStream());
  EXPECT_NE(s, nullptr);
  if (!text.empty()) {
    EXPECT_EQ(s->write(text.data(), static_cast<uint32_t>(text.size())), text.size());
  }
  EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  return s;
}

// The tests build their HVGeoCoord with 9 in all six fields. No input here parses to a 9, so a
// field still equal to 9 was not assigned.
bool unchanged(const HVGeoCoord& g) {
  return g.getXResolution() == 9 && g.getYRotation() == 9 && g.getXRotation() == 9 &&
         g.getYResolution() == 9 && g.getXOrigin() == 9 && g.getYOrigin() == 9;
}

TEST(WorldFileReading, RequiresSixFiniteNumbersAndNonZeroResolutions) {
  // Rows follow world file order: x resolution, two rotations, y resolution, x origin, y origin.
  // Zero is accepted in the second and third places but refused in the first and fourth, also when
  // written as -0.0 or when 1e-400 underflows to it.
  const struct {
    const char* text;
    HVStatus status;
  } kCases[] = {
      {"2 0 0 -2 500000 4000000", HV_STATUS_SUCCESS},
      {"0x1p1 0 0 -2 1e300 -1e300", HV_STATUS_SUCCESS},  // hex and large, all finite
      {"nan 0 0 -2 5 6", HV_STATUS_IMAGE_READ_ERROR},
      {"2 NAN 0 -2 5 6", HV_STATUS_IMAGE_READ_ERROR},
      {"2 0 inf -2 5 6", HV_STATUS_IMAGE_READ_ERROR},
      {"2 0 0 -infinity 5 6", HV_STATUS_IMAGE_READ_ERROR},
      {"2 0 0 -2 1e999 6", HV_STATUS_IMAGE_READ_ERROR},  // beyond a double: infinite
      {"2 0 0 -2 5 -Inf", HV_STATUS_IMAGE_READ_ERROR},
      {"0 0 0 -2 5 6", HV_STATUS_IMAGE_READ_ERROR},
      {"2 0 0 0 5 6", HV_STATUS_IMAGE_READ_ERROR},
      {"-0.0 0 0 -2 5 6", HV_STATUS_IMAGE_READ_ERROR},
      {"2 0 0 1e-400 5 6", HV_STATUS_IMAGE_READ_ERROR},  // below a double: 0
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    HVGeoCoord g(9, 9, 9, 9, 9, 9, nullptr);
    auto s = textStream(c.text);
    EXPECT_EQ(g.readWorldFileStream(*s), c.status);
    // A refused file must leave the object as it was. The row ending in -Inf has five good numbers
    // before the bad one, so assigning fields while parsing would fail here.
    EXPECT_EQ(unchanged(g), c.status != HV_STATUS_SUCCESS);
  }
}

TEST(WorldFileReading, ReadsAtMostSixtyFourKibibytes) {
  const std::string six = "2\n0\n0\n-2\n5\n6\n";
  // The limit is inclusive: 65536 bytes are read and 65537 are refused. The 8 MiB size is far past
  // it.
  for (const size_t size : {size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{8 << 20}}) {
    SCOPED_TRACE(size);
    HVGeoCoord g(9, 9, 9, 9, 9, 9, nullptr);
    // The numbers come first and take 13 bytes; spaces fill the rest, 65523 of them for the first
    // size. The content is therefore valid at each size, and only the length can cause a refusal.
    auto s = textStream(six + std::string(size - six.size(), ' '));
    const HVStatus expected =
        size <= 64 * 1024 ? HV_STATUS_SUCCESS : HV_STATUS_IMAGE_READ_ERROR;
    EXPECT_EQ(g.readWorldFileStream(*s), expected);
  }
}

// A stream that claims a gigabyte and counts what is asked of it.
class HugeStream final : public HVStream {
 public:
  bool isEOF() override { return false; }
  bool isOpen() override { return true; }
  HV_MUST_USE HVStatus open() override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus close() override { return HV_STATUS_SUCCESS; }
  // Counts the request before returning no data, so even a single attempt to read shows up in
  // bytesAsked.
  uint32_t read(void*, uint32_t count) override {
    bytesAsked += count;
    return 0;
  }
  uint32_t write(const void*, uint32_t) override { return 0; }
  // Seeking to the end with offset 0 makes tell() report 1 << 30, or 1073741824 bytes, with no
  // memory behind it.
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override {
    position_ = origin == HV_SEEK_END ? kSize + offset : offset;
    return HV_STATUS_SUCCESS;
  }
  int64_t tell() override { return position_; }
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  HV_MUST_USE HVStatus getLastError() override { return HV_STATUS_FAILURE; }
  const char* getID() override { return "huge:"; }

  uint64_t bytesAsked = 0;

 private:
  static constexpr int64_t kSize = int64_t{1} << 30;
  int64_t position_ = 0;
};

TEST(WorldFileReading, AStreamClaimingAGigabyteIsNotRead) {
  HugeStream huge;
  HVGeoCoord g(9, 9, 9, 9, 9, 9, nullptr);
  EXPECT_EQ(g.readWorldFileStream(huge), HV_STATUS_IMAGE_READ_ERROR);
  // The status alone would not prove the point, since a read that yields nothing also gives no six
  // numbers. A zero count shows the refusal came before any read.
  EXPECT_EQ(huge.bytesAsked, 0u);
  EXPECT_TRUE(unchanged(g));
}

// A scratch directory per test, removed afterwards.
class WorldFileWriting : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  static bool exists(const std::string& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0;
  }

  static std::string contents(const std::string& file) {
    std::string text;
    FILE* f = std::fopen(file.c_str(), "rb");
    // The marker keeps a file that cannot be opened distinct from an empty one.
    if (f == nullptr) return "(none)";
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
  // The user's own world file, there before the run: theirs.tfw holding
  // kTheirText; false when it cannot be made.
  static constexpr const char* kTheirText = "1\n0\n0\n-1\n0\n0\n";
  bool makeTheirs(std::string& theirs) const {
    theirs = path("theirs.tfw");
    FILE* f = std::fopen(theirs.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fputs(kTheirText, f) >= 0;
    // fclose comes first in the condition so that the file is closed even when fputs failed. It
    // also flushes the buffer, so a late write error is reported here.
    return std::fclose(f) == 0 && written;
  }
  // Counts what is in the scratch directory under any name, so a leftover temporary file is
  // noticed without knowing what it is called.
  size_t entries() const {
    size_t n = 0;
    DIR* d = opendir(dir_.path().c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
  }

  test::ScratchDir dir_;
};

// Files this process writes may not pass `bytes` while it lives; a write
// beyond fails (with the signal that would end the process ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Must precede the lower limit: by default SIGXFSZ ends the process, while ignoring it turns
    // the oversized write into an ordinary error.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    // Starting from the old values keeps the hard limit as it was, which lets the destructor raise
    // the soft limit again without privileges.
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    // The limit is lifted before the old handler returns, so there is no moment when the low limit
    // is in force with the signal active.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  bool active() const { return active_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool active_ = false;
};

TEST_F(WorldFileWriting, AFailedWriteRemovesTheFileItMadeAndNothingElse) {
  // The constructor takes the origin first and then the resolutions, unlike the file, where the
  // resolutions precede the origin.
  const HVGeoCoord g(500000, 4000000, 2, -2, 0, 0, nullptr);
  std::string theirs;
  ASSERT_TRUE(makeTheirs(theirs));

  {
    // The inner scope ends the limit before the later writes, which have to succeed. In plain
    // decimal the six numbers need 18 characters plus separators, more than 16.
    FileSizeLimit limit(16);  // fewer bytes than six numbers take
    if (!limit.active()) GTEST_SKIP() << "no file size limit can be set here";
    // With true the world file name is derived from the image name, scene.tif giving scene.tfw;
    // with false the given path is itself the world file.
    EXPECT_EQ(g.writeWorldFile(HVFileSpec(path("scene.tif").c_str()), true),
              HV_STATUS_IMAGE_WRITE_ERROR);
    EXPECT_EQ(g.writeWorldFile(HVFileSpec(theirs.c_str()), false), HV_STATUS_IMAGE_WRITE_ERROR);
  }
  EXPECT_FALSE(exists(path("scene.tfw")));
  // The user's file keeps every byte it had, and nothing is left beside it.
  EXPECT_EQ(contents(theirs), kTheirText);
  // The one entry is theirs.tfw.
  EXPECT_EQ(entries(), 1u);

  // Without the limit both are written, the existing one replaced.
  ASSERT_EQ(g.writeWorldFile(HVFileSpec(path("scene.tif").c_str()), true), HV_STATUS_SUCCESS);
  ASSERT_EQ(g.writeWorldFile(HVFileSpec(theirs.c_str()), false), HV_STATUS_SUCCESS);
  for (const std::string& file : {path("scene.tfw"), theirs}) {
    HVGeoCoord back;
    bool found = false;
    ASSERT_EQ(back.readWorldFile(HVFileSpec(file.c_str()), false, found), HV_STATUS_SUCCESS);
    EXPECT_TRUE(found);
    // These two values stand at opposite ends of the file, first and last, so a truncated write
    // would not pass.
    EXPECT_EQ(back.getXResolution(), 2.0);
    EXPECT_EQ(back.getYOrigin(), 4000000.0);
  }
}

TEST_F(WorldFileWriting, AnExistingWorldFileIsReplacedThroughItsLinkWithItsMode) {
  const HVGeoCoord g(500000, 4000000, 2, -2, 0, 0, nullptr);
  std::string theirs;
  ASSERT_TRUE(makeTheirs(theirs));
  // A mode unlike the 0644 that a new file gets under the common umask of 022, so a replacement
  // that forgets to carry the mode over is likely to show.
  ASSERT_EQ(chmod(theirs.c_str(), 0640), 0);
  const std::string link = path("scene.tfw");
  ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);

  ASSERT_EQ(g.writeWorldFile(HVFileSpec(path("scene.tif").c_str()), true), HV_STATUS_SUCCESS);
  struct stat st;
  // lstat looks at the link itself. stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(theirs.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  HVGeoCoord back;
  bool found = false;
  ASSERT_EQ(back.readWorldFile(HVFileSpec(theirs.c_str()), false, found), HV_STATUS_SUCCESS);
  EXPECT_TRUE(found);
  EXPECT_EQ(back.getXResolution(), 2.0);
  // The link and its target, with no temporary file left behind.
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
}  // namespace Halvern
