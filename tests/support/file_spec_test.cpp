/*
 * Tests a path holder that joins up to three parts, given as UTF-8, ANSI or UTF-16, into one UTF-8
 * text and also hands out ANSI and UTF-16 forms that it keeps until the path changes. Tables fix
 * the rules for joining, refusing and extensions, and sweeps over damaged names check that a name
 * is held whole or not at all. Several tests ask for a kept form before they change the path, so
 * that a stale one would show. The last group works on real files in a temporary directory of its
 * own.
 */
#include "support/file_spec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/lock.h"
#include "support/utf.h"

namespace Halvern {
namespace {

std::string pathOf(const HVFileSpec& spec) {
  // A null path means an empty spec, while set("") holds a text of length zero; the marker keeps
  // the two apart in comparisons.
  return spec.path() == nullptr ? std::string("<empty>") : std::string(spec.path());
}

// A null part is an absent one, which differs from "": an empty second part still lets the third
// be joined.
struct JoinCase {
  const char* part1;
  const char* part2;
  const char* part3;
  const char* joined;
};

// Before a further part is added, the slashes at the end of the text so far are dropped and a
// single one is put in. So "a/", "b//", "c" grows from "a/" to "a/b//" and then to "a/b/c", and
// "///" shrinks to nothing before "/b" is added.
const JoinCase kJoinCases[] = {
    {"a", nullptr, nullptr, "a"},
    {"a/", nullptr, nullptr, "a/"},  // a part given alone keeps its separators
    {"a//", nullptr, nullptr, "a//"},
    {"a", "b", nullptr, "a/b"},
    {"a/", "b", nullptr, "a/b"},
    {"a///", "b", nullptr, "a/b"},
    {"a", nullptr, "c", "a"},  // a null second part ends the join
    {"a", "b", "c", "a/b/c"},
    {"a/", "b//", "c", "a/b/c"},
    {"a", "/b", nullptr, "a//b"},  // only the built text is trimmed
    {"a", "", "c", "a/c"},
    {"/", "b", nullptr, "/b"},
    {"///", "b", nullptr, "/b"},
    {"", "b", nullptr, "/b"},
    {"", nullptr, nullptr, ""},
    {"a\\", "b", nullptr, "a\\/b"},  // a backslash is a name character here
    {"/data/img.tif", nullptr, nullptr, "/data/img.tif"},
    {"d\xC3\xA4t", "\xE2\x82\xAC.tif", nullptr, "d\xC3\xA4t/\xE2\x82\xAC.tif"},
};

TEST(FileSpec, JoinsParts) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE(c.joined);
    HVFileSpec spec;
    EXPECT_EQ(HV_STATUS_SUCCESS, spec.set(c.part1, c.part2, c.part3));
    EXPECT_EQ(c.joined, pathOf(spec));
    // The constructor from ANSI parts joins the same way.
    EXPECT_EQ(c.joined, pathOf(HVFileSpec(c.part1, c.part2, c.part3)));
  }
}

TEST(FileSpec, JoinsPartsThatPointIntoItsOwnPath) {
  HVFileSpec spec("dir/sub/");
  // The argument points into the text being replaced, so set() must finish reading its parts
  // before it lets the old path go.
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.set(spec.path(), "name"));
  EXPECT_EQ("dir/sub/name", pathOf(spec));
  // In "dir/sub/name" offset 4 starts "sub/name" and offset 8 starts "name", so the three parts
  // overlap within one buffer.
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.set(spec.path() + 4, spec.path(), spec.path() + 8));
  EXPECT_EQ("sub/name/dir/sub/name/name", pathOf(spec));
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.set(spec.path() + 9));
  EXPECT_EQ("dir/sub/name/name", pathOf(spec));
}

TEST(FileSpec, SelfAssignmentKeepsThePath) {
  HVFileSpec spec("dir", "img.tif");
  // Builds the ANSI form first, so the self-assignment is tried on a spec that holds a kept form
  // as well as a path.
  const char* cachedBefore = spec.ansiPath();
  ASSERT_NE(nullptr, cachedBefore);
  HVFileSpec& alias = spec;
  spec = alias;
  EXPECT_EQ("dir/img.tif", pathOf(spec));
  EXPECT_STREQ("dir/img.tif", spec.ansiPath());

  HVFileSpec empty;
  HVFileSpec& emptyAlias = empty;
  empty = emptyAlias;
  EXPECT_TRUE(empty.isEmpty());
}

TEST(FileSpec, CopiesAndAssignsThePathOnly) {
  HVFileSpec source("a", "b");
  ASSERT_NE(nullptr, source.widePath());
  HVFileSpec copy(source);
  EXPECT_EQ("a/b", pathOf(copy));
  // Each spec owns its text; a shared pointer would dangle once either of them changed or ended.
  EXPECT_NE(source.path(), copy.path());
  EXPECT_STREQ("a/b", copy.ansiPath());

  HVFileSpec target("old");
  // Makes the target keep the form "old", which the assignment below has to discard.
  ASSERT_STREQ("old", target.ansiPath());
  target = source;
  EXPECT_EQ("a/b", pathOf(target));
  EXPECT_STREQ("a/b", target.ansiPath());  // the old cached form is gone
  target = HVFileSpec();
  EXPECT_TRUE(target.isEmpty());
  EXPECT_EQ(nullptr, target.ansiPath());
  EXPECT_TRUE(HVFileSpec(HVFileSpec()).isEmpty());
}

TEST(FileSpec, BuildsTheOperatingSystemForms) {
  HVFileSpec spec(u"d\u00E4t", u"\U0001F600.tif");
  EXPECT_EQ("d\xC3\xA4t/\xF0\x9F\x98\x80.tif", pathOf(spec));
  EXPECT_STREQ(spec.path(), spec.ansiPath());
  ASSERT_NE(nullptr, spec.widePath());
  // U+1F600 takes four bytes in the UTF-8 path and a surrogate pair here, so this checks more than
  // a widening of single bytes.
  EXPECT_EQ(std::u16string(u"d\u00E4t/\U0001F600.tif"), std::u16string(spec.widePath()));
  // The forms are kept until the path changes.
  const char16_t* wide = spec.widePath();
  // The same pointer comes back because the form is not rebuilt while the path stands.
  EXPECT_EQ(wide, spec.widePath());
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.set("other"));
  EXPECT_EQ(std::u16string(u"other"), std::u16string(spec.widePath()));
  EXPECT_STREQ("other", spec.ansiPath());

  HVFileSpec empty;
  EXPECT_EQ(nullptr, empty.ansiPath());
  EXPECT_EQ(nullptr, empty.widePath());
  EXPECT_EQ(nullptr, empty.path());
}

// A name that cannot be held in UTF-8 is refused, never cut short to another
// file's name, and leaves the spec empty.
TEST(FileSpec, RefusesPathsThatCannotBeConverted) {
  struct RefusalCase {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so each row can bring its
    // own setter and number of parts.
    HVStatus (*apply)(HVFileSpec&);
    HVStatus status;
  };
  // The bad UTF-8 rows differ in kind: C0 AE is an overlong '.', E2 82 lacks its third byte, ED A0
  // 80 encodes the surrogate D800, and FF occurs nowhere in UTF-8.
  const RefusalCase cases[] = {
      {"overlong part", [](HVFileSpec& s) { return s.set("img\xC0\xAE.tif"); },
       HV_STATUS_UTILS_INVALID_FILESPEC},
      {"truncated second part", [](HVFileSpec& s) { return s.set("dir", "img\xE2\x82"); },
       HV_STATUS_UTILS_INVALID_FILESPEC},
      {"surrogate in third part", [](HVFileSpec& s) { return s.set("a", "b", "\xED\xA0\x80"); },
       HV_STATUS_UTILS_INVALID_FILESPEC},
      {"stray byte, ANSI", [](HVFileSpec& s) { return s.setAnsi("img\xFF.tif"); },
       HV_STATUS_UTILS_INVALID_FILESPEC},
      {"unpaired high surrogate",
       [](HVFileSpec& s) { return s.setWide(u"img\xD800" u".tif"); },
       HV_STATUS_UTILS_INVALID_FILESPEC},
      {"unpaired low surrogate, second part",
       [](HVFileSpec& s) { return s.setWide(u"dir", u"\xDC00" u"x"); },
       HV_STATUS_UTILS_INVALID_FILESPEC},
      {"null first part", [](HVFileSpec& s) { return s.set(nullptr, "b"); },
       HV_STATUS_UTILS_NULL_POINTER},
      {"null first wide part", [](HVFileSpec& s) { return s.setWide(nullptr); },
       HV_STATUS_UTILS_NULL_POINTER},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    HVFileSpec spec("previous.tif");
    // The spec starts with a path and a kept ANSI form, so the refusal has to clear both and not
    // just fail to set the new name.
    ASSERT_STREQ("previous.tif", spec.ansiPath());
    EXPECT_EQ(c.status, c.apply(spec));
    EXPECT_TRUE(spec.isEmpty());
    EXPECT_EQ(nullptr, spec.ansiPath());
    EXPECT_EQ(nullptr, spec.widePath());
  }
  // A third part that the join ignores is not examined.
  HVFileSpec spec;
  // The null second part ends the join, so the bad byte in the third is never reached.
  EXPECT_EQ(HV_STATUS_SUCCESS, spec.set("a", nullptr, "\xFF"));
  EXPECT_EQ("a", pathOf(spec));
  // A constructor has no status to return; a refused name shows as an empty spec.
  EXPECT_TRUE(HVFileSpec("bad\xC3").isEmpty());
  EXPECT_TRUE(HVFileSpec(u"bad\xDBFF").isEmpty());
}

// Every cut and every byte value at every position of a UTF-8 name: the spec
// holds exactly the given text or is refused and empty, never a shortened name.
TEST(FileSpec, CutAndCorruptedNamesAreKeptWholeOrRefused) {
  // Holds sequences of one, two, three and four bytes, 16 bytes in all, so the sweeps below meet
  // each length.
  const std::string valid = "d\xC3\xA4t/\xE2\x82\xAC\xF0\x9F\x98\x80.tif";
  auto check = [](const std::string& name) {
    HVFileSpec spec("previous");
    const HVStatus s = spec.set(name.c_str());
    if (s == HV_STATUS_SUCCESS) {
      ASSERT_EQ(name, pathOf(spec));
      ASSERT_NE(nullptr, spec.widePath());
      std::string back;
      // The trip through UTF-16 and back shows that an accepted name loses nothing in the wide
      // form either.
      ASSERT_EQ(HV_STATUS_SUCCESS, utf16ToUtf8String(spec.widePath(), back));
      ASSERT_EQ(name, back);
      return;
    }
    ASSERT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, s);
    ASSERT_TRUE(spec.isEmpty());
  };
  // Cuts at 2, 6, 7, 9, 10 and 11 fall inside a multi-byte sequence; the others leave a
  // well-formed name. Cut 0 tries the empty text.
  for (size_t cut = 0; cut <= valid.size(); ++cut) {
    SCOPED_TRACE(cut);
    check(valid.substr(0, cut));
  }
  for (size_t at = 0; at < valid.size(); ++at) {
    // Starts at 1 because a zero byte would end the C string early and make the comparison with
    // the full name fail.
    for (int b = 1; b < 256; ++b) {
      std::string name = valid;
      name[at] = static_cast<char>(b);
      SCOPED_TRACE(testing::PrintToString(name));
      check(name);
    }
  }
}

TEST(FileSpec, CorruptedWideNamesAreKeptWholeOrRefused) {
  const std::u16string valid = u"d\u00E4t/\u20AC\U0001F600.tif";
  // The surrogates are the first and last of the high and the low range; U+FFFF is no surrogate
  // and can be held. A high surrogate at index 5 still pairs with the low unit after it, while the
  // same one at index 0 stands alone.
  const char16_t replacements[] = {u'\xD800', u'\xDBFF', u'\xDC00', u'\xDFFF', u'\xFFFF', u'a', u'/'};
  for (size_t at = 0; at < valid.size(); ++at) {
    for (const char16_t unit : replacements) {
      std::u16string name = valid;
      name[at] = unit;
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(unit));
      HVFileSpec spec(u"previous");
      const HVStatus s = spec.setWide(name.c_str());
      if (s == HV_STATUS_SUCCESS) {
        ASSERT_EQ(name, std::u16string(spec.widePath()));
        continue;
      }
      ASSERT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, s);
      ASSERT_TRUE(spec.isEmpty());
    }
  }
}

struct ExtensionCase {
  const char* path;
  const char* extension;
  const char* replacement;  // null: empty
  const char* replaced;
};

// The extension is what follows the last '.' in the last component. Replacing keeps that '.' or
// adds one if there is none, so a null or empty replacement leaves "img." behind, and "dir.d/",
// whose last component is empty, becomes "dir.d/.tfw".
const ExtensionCase kExtensionCases[] = {
    {"img.tif", "tif", "tfw", "img.tfw"},
    {"img", "", "tfw", "img.tfw"},
    {"img.tif", "tif", "", "img."},
    {"img", "", nullptr, "img."},
    {"a.b.c", "c", "x", "a.b.x"},
    {"trailing.", "", "tfw", "trailing.tfw"},
    {"/data/img.TIF", "TIF", "TFW", "/data/img.TFW"},
    // A '.' in a directory name is not an extension.
    {"dir.d/img", "", "tfw", "dir.d/img.tfw"},
    {"/x.y/z.w/img.tif", "tif", "tfw", "/x.y/z.w/img.tfw"},
    {"dir.d/", "", "tfw", "dir.d/.tfw"},
    {"/x/.hidden", "hidden", "hw", "/x/.hw"},
    {"d\xC3\xA4t.\xE2\x82\xAC", "\xE2\x82\xAC", "\xC3\xA4w", "d\xC3\xA4t.\xC3\xA4w"},
};

TEST(FileSpec, FindsAndReplacesTheExtensionOfTheLastComponent) {
  for (const ExtensionCase& c : kExtensionCases) {
    SCOPED_TRACE(c.path);
    HVFileSpec spec(c.path);
    // A path without an extension answers an empty string, not null.
    EXPECT_STREQ(c.extension, spec.extension());
    // Fills the kept ANSI form, so the check after the replacement would catch one that was not
    // renewed.
    ASSERT_STREQ(c.path, spec.ansiPath());
    EXPECT_EQ(HV_STATUS_SUCCESS, spec.replaceExtension(c.replacement));
    EXPECT_EQ(c.replaced, pathOf(spec));
    EXPECT_STREQ(c.replaced, spec.ansiPath());
  }
  HVFileSpec empty;
  EXPECT_STREQ("", empty.extension());
  EXPECT_EQ(HV_STATUS_SUCCESS, empty.replaceExtension("tfw"));
  EXPECT_EQ(".tfw", pathOf(empty));

  HVFileSpec spec("img.tif");
  // Unlike a refused set(), which empties the spec, a refused extension leaves the path as it was.
  EXPECT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, spec.replaceExtension("t\xC0\x80"));
  EXPECT_EQ("img.tif", pathOf(spec));
}

TEST(FileSpec, ExtensionPointsIntoThePath) {
  HVFileSpec spec("dir/img.tif");
  // Offset 8 of "dir/img.tif" is the 't' after the dot. As the pointer lies inside the path, it
  // must not be held across a change of the path.
  EXPECT_EQ(spec.path() + 8, spec.extension());
}

TEST(FileSpec, AbsolutePathsBeginWithASlash) {
  // A leading '/' alone decides: drive letters, backslashes and '~' count as relative.
  const std::pair<const char*, bool> cases[] = {
      {"/", true},          {"/data/img.tif", true}, {"//server/share", true},
      {"data/img", false},  {"./img", false},        {"", false},
      {"\\\\server", false}, {"C:\\data", false},     {"~/img", false},
  };
  for (const auto& [path, absolute] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(absolute, HVFileSpec(path).isAbsolute());
  }
  EXPECT_FALSE(HVFileSpec().isAbsolute());
}

TEST(FileSpec, ForwardSlashesAndProbe) {
  // An array and not a pointer to a literal, because the slashes are changed in place.
  char text[] = "D:\\data\\img.tif/x";
  toForwardSlashes(text);
  EXPECT_STREQ("D:/data/img.tif/x", text);
  toForwardSlashes(nullptr);
  EXPECT_EQ(HV_WINDOWS_VERSION_NT, windowsVersion());
}

TEST(FileSpec, MutexMayBeTakenAgainByItsHolder) {
  HVMutex& mutex = fileSpecMutex();
  ASSERT_EQ(HV_STATUS_SUCCESS, mutex.lock());
  // A spec changes under the held mutex: the same thread takes it again.
  HVFileSpec spec("a");
  // set() takes the mutex this thread already holds; with a mutex that is not recursive the test
  // would hang here.
  EXPECT_EQ(HV_STATUS_SUCCESS, spec.set("b", "c"));
  EXPECT_STREQ("b/c", spec.ansiPath());
  EXPECT_EQ(HV_STATUS_SUCCESS, mutex.unlock());
}

TEST(FileSpec, SpecsChangeOnSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Takes `t` by value, since the loop changes it while the threads are running.
    threads.emplace_back([t] {
      HVFileSpec spec;
      for (int i = 0; i < 500; ++i) {
        const std::string name = std::to_string(t) + "_" + std::to_string(i);
        // The thread and round numbers in the name would expose text from another spec: thread 2
        // in round 7 must end with "dir/2_7/x.tfw".
        ASSERT_EQ(HV_STATUS_SUCCESS, spec.set("dir", name.c_str(), "x.tif"));
        ASSERT_EQ(HV_STATUS_SUCCESS, spec.replaceExtension("tfw"));
        ASSERT_EQ("dir/" + name + "/x.tfw", std::string(spec.ansiPath()));
        HVFileSpec copy;
        copy = spec;
        ASSERT_NE(nullptr, copy.widePath());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

class FileSpecFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "hv_file_spec_XXXXXX";
    // mkdtemp() overwrites the six X characters in place, so it needs a writable buffer, and
    // `pattern` holds the real name afterwards.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed cleanup cannot end the test
    // program.
    std::filesystem::remove_all(dir_, ignored);
  }
  // A file of `size` bytes in the temp directory, named by UTF-8 `name`.
  HVFileSpec makeFile(const char* name, size_t size) {
    HVFileSpec spec(dir_.c_str(), name);
    FILE* f = std::fopen(spec.path(), "wb");
    // ASSERT_NE would need a function returning void, so the failure is recorded here and the spec
    // returned early.
    EXPECT_NE(nullptr, f);
    if (f == nullptr) return spec;
    const std::string bytes(size, 'x');
    EXPECT_EQ(size, std::fwrite(bytes.data(), 1, size, f));
    std::fclose(f);
    return spec;
  }
  std::string dir_;
};

TEST_F(FileSpecFiles, ReportsAttributesOfAFile) {
  const HVFileSpec spec = makeFile("img.tif", 1234);
  EXPECT_TRUE(spec.exists());
  EXPECT_EQ(1234, spec.size());
  EXPECT_FALSE(spec.isDirectory());

  // Access time 1.5 s before 1970 (truncated toward zero: -1 s), write time
  // 1,000,000,000.7 s.
  const struct timespec times[2] = {{-2, 500000000}, {1000000000, 700000000}};
  // The first entry is the access time and the second the write time. Nanoseconds count forward
  // from the second, so {-2, 500000000} means -1.5 s.
  ASSERT_EQ(0, utimensat(AT_FDCWD, spec.path(), times, 0));
  HVFileAttributes attributes;
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.getAttributes(attributes));
  EXPECT_EQ(1234, attributes.size);
  // The truncated -1 reads as 0xFFFFFFFF in an unsigned 32-bit value.
  EXPECT_EQ(0xFFFFFFFFu, attributes.accessTime);
  EXPECT_EQ(1000000000u, attributes.writeTime);
  EXPECT_FALSE(attributes.directory);

  // A whole second before 1970 and a fraction below one 100-ns tick.
  const struct timespec whole[2] = {{-2, 0}, {-3, 99}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, spec.path(), whole, 0));
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.getAttributes(attributes));
  EXPECT_EQ(0xFFFFFFFEu, attributes.accessTime);
  // The 99 ns are less than one tick and vanish before the truncation, leaving exactly -3 s, or
  // 0xFFFFFFFD; had they counted, truncation toward zero would give -2.
  EXPECT_EQ(0xFFFFFFFDu, attributes.writeTime);
}

TEST_F(FileSpecFiles, ReportsAttributesOfADirectory) {
  const HVFileSpec spec(dir_.c_str());
  EXPECT_TRUE(spec.exists());
  EXPECT_TRUE(spec.isDirectory());
  HVFileAttributes attributes;
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.getAttributes(attributes));
  EXPECT_TRUE(attributes.directory);
  // A directory is not deleted as a file.
  EXPECT_EQ(HV_STATUS_UTILS_DELETE_ERROR, spec.remove());
  EXPECT_TRUE(spec.exists());
  // Nor opened as one.
  errno = 0;
  // On Linux fopen() accepts a directory for reading, so openFile() has to turn it away itself and
  // set errno.
  EXPECT_EQ(nullptr, spec.openFile("rb"));
  EXPECT_EQ(EISDIR, errno);
}

TEST_F(FileSpecFiles, MissingFileAnswersTheSystemError) {
  const HVFileSpec spec(dir_.c_str(), "missing.tif");
  HVFileAttributes attributes;
  // Marker values that show whether a failed query writes to the caller's structure.
  attributes.size = 77;
  attributes.writeTime = 88;
  // The system's errno value is passed on as the status.
  EXPECT_EQ(static_cast<HVStatus>(ENOENT), spec.getAttributes(attributes));
  EXPECT_EQ(77, attributes.size);  // untouched
  EXPECT_EQ(88u, attributes.writeTime);
  EXPECT_FALSE(spec.exists());
  // A missing file answers -1, as 0 is the size of an existing empty file.
  EXPECT_EQ(-1, spec.size());
  EXPECT_FALSE(spec.isDirectory());
  EXPECT_EQ(HV_STATUS_UTILS_DELETE_ERROR, spec.remove());
  EXPECT_EQ(nullptr, spec.openFile("rb"));

  // A path that runs through a plain file gives ENOTDIR instead of ENOENT. The temporary spec
  // lives until the end of this statement, so its path() can be used as a part.
  const HVFileSpec underFile(makeFile("plain", 1).path(), "child");
  EXPECT_EQ(static_cast<HVStatus>(ENOTDIR), underFile.getAttributes(attributes));
}

TEST_F(FileSpecFiles, EmptySpecHasNoFile) {
  const HVFileSpec spec;
  HVFileAttributes attributes;
  // With no path there is nothing to ask the system, so the answer is a status of the library and
  // not an errno value.
  EXPECT_EQ(HV_STATUS_UTILS_INVALID_FILESPEC, spec.getAttributes(attributes));
  EXPECT_FALSE(spec.exists());
  EXPECT_EQ(-1, spec.size());
  EXPECT_FALSE(spec.isDirectory());
  EXPECT_EQ(HV_STATUS_UTILS_DELETE_ERROR, spec.remove());
  EXPECT_EQ(nullptr, spec.openFile("rb"));
}

TEST_F(FileSpecFiles, RemovesAFile) {
  const HVFileSpec spec = makeFile("gone.tmp", 3);
  ASSERT_TRUE(spec.exists());
  EXPECT_EQ(HV_STATUS_SUCCESS, spec.remove());
  EXPECT_FALSE(spec.exists());
  // Removing a file that is already gone is an error, not a silent success.
  EXPECT_EQ(HV_STATUS_UTILS_DELETE_ERROR, spec.remove());
}

TEST_F(FileSpecFiles, OpensFilesWithNonAsciiNames) {
  HVFileSpec spec;
  ASSERT_EQ(HV_STATUS_SUCCESS, spec.set(dir_.c_str(), "d\xC3\xA4t\xF0\x9F\x98\x80.bin"));
  // A null mode is answered with a null file, even though the path is valid.
  EXPECT_EQ(nullptr, spec.openFile(nullptr));
  FILE* out = spec.openFile("wb");
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(5u, std::fwrite("hello", 1, 5, out));
  std::fclose(out);
  // Asked after fclose(), since the five bytes may sit in the stream's buffer until then.
  EXPECT_EQ(5, spec.size());

  // The same name reached through UTF-16 parts.
  std::u16string wideDir;
  for (const char c : dir_) wideDir += static_cast<char16_t>(c);  // the temp path is ASCII
  const HVFileSpec wide(wideDir.c_str(), u"d\u00E4t\U0001F600.bin");
  ASSERT_EQ(pathOf(spec), pathOf(wide));
  FILE* in = wide.openFile("rb");
  ASSERT_NE(nullptr, in);
  // Zeroed and longer than the five bytes read, so the text is terminated for the string
  // comparison.
  char buffer[8] = {};
  EXPECT_EQ(5u, std::fread(buffer, 1, sizeof buffer, in));
  std::fclose(in);
  EXPECT_STREQ("hello", buffer);
  EXPECT_EQ(HV_STATUS_SUCCESS, wide.remove());
  // Both specs name the same file, so removing it through the wide one makes it vanish for the
  // other.
  EXPECT_FALSE(spec.exists());
}

}  // namespace
}  // namespace Halvern
