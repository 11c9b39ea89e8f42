// Behaviour shared by the four stream kinds, the free stream functions, and
// what only the file streams do (open modes, identifiers, 64-bit positions).
#include "support/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/file_spec.h"
#include "support/file_stream.h"
#include "support/mem_stream.h"
#include "support/sub_stream.h"
#include "tests/support/fake_stream_testutil.h"

namespace Halvern {
namespace {

// One past the largest 32-bit signed value, 2147483648. The literal is widened before the shift
// because 1 << 31 does not fit a 32-bit int.
constexpr int64_t k2p31 = int64_t{1} << 31;

// Steps a linear congruential generator whose unsigned arithmetic wraps modulo 2^32, and keeps
// bits 16 to 23 of each state because the lowest bits repeat after very few steps. Equal arguments
// give equal bytes, so a test can call it again for the expected content. With the default seed
// the first byte is 0x6C.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 7) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// A fresh directory under the system's temporary directory, removed with its
// files at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/hv_stream_XXXXXX";
    // mkdtemp() overwrites the trailing X characters in place, so it needs a writable,
    // NUL-terminated copy of the template. If it fails, path_ stays empty.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    // An empty path means that no directory was made, and nothing is removed. The quotes keep a
    // path with spaces together as one shell argument.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  // Only joins the name; the file has to be created by writeFile() or by a stream opened for
  // writing.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The output stream is closed on return, so its buffer is flushed before a test opens the same
// path through a stream under test.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Rewinds first, so the result does not depend on where the caller stood, and leaves the stream at
// its end. A count below 4096 ends the loop; content that is an exact multiple of 4096 therefore
// takes one more read, which returns 0. A failing read also ends it, and shows up as missing bytes
// in the caller's comparison.
std::vector<uint8_t> readAll(HVStream& s) {
  std::vector<uint8_t> out;
  EXPECT_EQ(s.seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  uint8_t chunk[4096];
  for (;;) {
    const uint32_t n = s.read(chunk, sizeof chunk);
    out.insert(out.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  return out;
}

// ---- the four kinds, one suite -----------------------------------------------

enum Kind { kFile64, kFileStream, kMemory, kSub };
// Indexed by Kind, so the order must follow the enum. The strings become part of the test names,
// where only letters, digits and underscores are accepted.
const char* const kKindNames[] = {"File64", "FileStream", "Memory", "Sub"};

// Runs each TEST_P below once per kind against the same expectations. Where the kinds differ, a
// test asks fixedSize() or GetParam().
class StreamKinds : public testing::TestWithParam<Kind> {
 protected:
  // An open, readable and writable stream holding `content`, at position 0.
  std::unique_ptr<HVStream> make(const std::vector<uint8_t>& content) {
    // The checks in here are EXPECT rather than ASSERT because ASSERT returns without a value,
    // which a function with a result cannot do.
    switch (GetParam()) {
      case kFile64: {
        // The file has to exist before the stream opens it: "r+b" gives reading and writing, but
        // neither creates nor truncates.
        writeFile(dir_.file("f64"), content);
        auto s = std::make_unique<HVFile64Stream>();
        EXPECT_EQ(s->initialize(dir_.file("f64").c_str(), "r+b"), HV_STATUS_SUCCESS);
        EXPECT_EQ(s->open(), HV_STATUS_SUCCESS);
        return s;
      }
      case kFileStream: {
        writeFile(dir_.file("fs"), content);
        auto s = std::make_unique<HVFileStream>();
        EXPECT_EQ(s->initialize(dir_.file("fs").c_str(), "r+b"), HV_STATUS_SUCCESS);
        EXPECT_EQ(s->open(), HV_STATUS_SUCCESS);
        return s;
      }
      case kMemory: {
        auto s = std::make_unique<HVDynamicMemStream>();
        EXPECT_EQ(s->initialize(64, 1.6f), HV_STATUS_SUCCESS);
        EXPECT_EQ(s->open(), HV_STATUS_SUCCESS);
        EXPECT_EQ(s->write(content.data(), static_cast<uint32_t>(content.size())), content.size());
        // The write left the position behind the content, while callers are promised position 0.
        EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
        return s;
      }
      case kSub: {
        // The content between a 37-byte prefix and a 23-byte suffix.
        auto inner = std::make_unique<HVDynamicMemStream>();
        EXPECT_EQ(inner->initialize(64, 1.6f), HV_STATUS_SUCCESS);
        EXPECT_EQ(inner->open(), HV_STATUS_SUCCESS);
        // Sized once and filled in place: GCC 12 at -O3 misreads a range
        // insert here as an out-of-bounds move (-Warray-bounds).
        std::vector<uint8_t> all(37 + content.size() + 23, 0x5A);
        // Prefix and suffix are filled with different bytes, 0xA5 and 0x5A, so a window that slips
        // over either edge returns bytes that the comparison with the content can catch.
        std::fill(all.begin(), all.begin() + 37, uint8_t{0xA5});
        std::copy(content.begin(), content.end(), all.begin() + 37);
        EXPECT_EQ(inner->write(all.data(), static_cast<uint32_t>(all.size())), all.size());
        auto s = std::make_unique<HVSubStream>();
        // The range is half-open: 1000 bytes of content give the window 37 to 1037. The final true
        // hands the inner stream to the window, which is why the unique_ptr releases it. No rewind
        // is needed although the write left the inner stream at its end, because open() moves it
        // to the window's start.
        EXPECT_EQ(s->initialize(inner.release(), 37, 37 + static_cast<int64_t>(content.size()),
                                true),
                  HV_STATUS_SUCCESS);
        EXPECT_EQ(s->open(), HV_STATUS_SUCCESS);
        return s;
      }
    }
    // Not reached for the four kinds; it gives the function a result for any other value.
    return nullptr;
  }
  // A window cannot grow beyond the range it was given, whereas the other three kinds extend when
  // written at the end.
  bool fixedSize() const { return GetParam() == kSub; }

  // As a member of the fixture it outlives the streams local to a test body, so they are destroyed
  // before the directory is removed.
  TempDir dir_;
};

// The end flag is raised by a read that comes up short, not by arriving at the end: 1000 of 1000
// bytes leave it down, and the request for one more raises it. A seek lowers it again.
TEST_P(StreamKinds, ExactReadDoesNotMeetTheEnd) {
  const std::vector<uint8_t> content = pattern(1000);
  auto s = make(content);
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(s->read(buf.data(), 1000), 1000u);
  EXPECT_EQ(buf, content);
  EXPECT_FALSE(s->isEOF());
  EXPECT_EQ(s->read(buf.data(), 1), 0u);
  EXPECT_TRUE(s->isEOF());
  ASSERT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_FALSE(s->isEOF());
  EXPECT_EQ(s->read(buf.data(), 600), 600u);
  EXPECT_FALSE(s->isEOF());
  EXPECT_EQ(s->tell(), 600);
  // From position 600 only 400 bytes remain, so the count is cut and the flag goes up within the
  // same call that still delivers data.
  EXPECT_EQ(s->read(buf.data(), 600), 400u);
  EXPECT_TRUE(s->isEOF());
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 400, content.begin() + 600));
  EXPECT_EQ(s->tell(), 1000);
}

// Changes direction without a seek in between, which C standard I/O does not allow on an update
// stream, so the stream classes have to bridge it themselves. The calls cover bytes 0-9 (read),
// 10-14 (write), 15-19 (read) and 20-21 (write), ending at 22. A write placed after read-ahead
// data instead of at the logical position would miss its target.
TEST_P(StreamKinds, ReadsAndWritesInterleave) {
  std::vector<uint8_t> content = pattern(1000);
  auto s = make(content);
  uint8_t buf[16];
  ASSERT_EQ(s->read(buf, 10), 10u);
  const uint8_t marks[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(s->write(marks, 5), 5u);
  EXPECT_EQ(s->tell(), 15);
  ASSERT_EQ(s->read(buf, 5), 5u);
  EXPECT_TRUE(std::equal(buf, buf + 5, content.begin() + 15));
  ASSERT_EQ(s->write(marks, 2), 2u);
  EXPECT_EQ(s->tell(), 22);
  std::copy(marks, marks + 5, content.begin() + 10);
  std::copy(marks, marks + 2, content.begin() + 20);
  EXPECT_EQ(readAll(*s), content);
}

// Seeking 10 past the end of 100 bytes is allowed and changes nothing yet. The write at 110 then
// makes the size 111, and the gap from 100 to 109 must read as zeros. A window refuses the seek
// and takes no byte at its end.
TEST_P(StreamKinds, SeekPastTheEndThenWrite) {
  const std::vector<uint8_t> content = pattern(100);
  auto s = make(content);
  const uint8_t b = 0x77;
  if (fixedSize()) {
    EXPECT_EQ(s->seek(10, HV_SEEK_END), HV_STATUS_STREAM_INVALID_ARGUMENTS);
    ASSERT_EQ(s->seek(0, HV_SEEK_END), HV_STATUS_SUCCESS);
    EXPECT_EQ(s->write(&b, 1), 0u);
    EXPECT_EQ(streamSize(s.get()), 100);
    return;
  }
  ASSERT_EQ(s->seek(10, HV_SEEK_END), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->tell(), 110);
  ASSERT_EQ(s->write(&b, 1), 1u);
  EXPECT_EQ(streamSize(s.get()), 111);
  std::vector<uint8_t> expected = content;
  expected.resize(110, 0);
  expected.push_back(b);
  EXPECT_EQ(readAll(*s), expected);
}

// Unlike a write, a read beyond the end fills no gap: it returns 0, raises the end flag and leaves
// the size at 100.
TEST_P(StreamKinds, SeekPastTheEndThenRead) {
  auto s = make(pattern(100));
  uint8_t buf[4];
  if (fixedSize()) {
    // A window cannot be left; its end reads as the end.
    ASSERT_EQ(s->seek(0, HV_SEEK_END), HV_STATUS_SUCCESS);
    EXPECT_EQ(s->read(buf, 4), 0u);
    EXPECT_TRUE(s->isEOF());
    EXPECT_EQ(s->tell(), 100);
    return;
  }
  ASSERT_EQ(s->seek(10, HV_SEEK_END), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->read(buf, 4), 0u);
  EXPECT_TRUE(s->isEOF());
  // The memory stream moves back to its end; a file keeps the position.
  EXPECT_EQ(s->tell(), GetParam() == kMemory ? 100 : 110);
  EXPECT_EQ(streamSize(s.get()), 100);
}

// Walks one stream through a chain of seeks, where each step starts from the position the previous
// one left. A refused seek must not move the stream, so its expected position repeats the one
// before.
TEST_P(StreamKinds, SeekBounds) {
  auto s = make(pattern(1000));
  struct Step { int64_t offset; HVSeekDir origin; HVStatus status[4]; int64_t tell[4]; };
  // Columns: File64, FileStream, Memory, Sub. Applied in order.
  const HVStatus ok = HV_STATUS_SUCCESS, no = HV_STATUS_FAILURE,
                 bad = HV_STATUS_STREAM_INVALID_ARGUMENTS;
  // Take the fourth step, one forward from the current position. The 64-bit stream goes from 2^31
  // - 1 to 2^31; the standard-I/O and memory streams refuse to cross that limit, each with its own
  // status; the window, which had rejected the previous step and still stands at 0, moves to 1.
  // For the FileStream column, an offset outside the 32-bit range is an invalid argument, while
  // one that fits but leads to an unreachable position is a plain failure.
  const Step steps[] = {
      {k2p31, HV_SEEK_BEGIN, {ok, bad, bad, bad}, {k2p31, 0, 0, 0}},
      {0, HV_SEEK_BEGIN, {ok, ok, ok, ok}, {0, 0, 0, 0}},
      {k2p31 - 1, HV_SEEK_BEGIN, {ok, ok, ok, bad}, {k2p31 - 1, k2p31 - 1, k2p31 - 1, 0}},
      {1, HV_SEEK_CUR, {ok, no, bad, ok}, {k2p31, k2p31 - 1, k2p31 - 1, 1}},
      {-k2p31 - 1, HV_SEEK_CUR, {no, bad, bad, bad}, {k2p31, k2p31 - 1, k2p31 - 1, 1}},
      {-k2p31, HV_SEEK_BEGIN, {no, no, no, bad}, {k2p31, k2p31 - 1, k2p31 - 1, 1}},
      {0, static_cast<HVSeekDir>(7), {no, no, no, no}, {k2p31, k2p31 - 1, k2p31 - 1, 1}},
      {-1000, HV_SEEK_END, {ok, ok, ok, ok}, {0, 0, 0, 0}},
      {-1001, HV_SEEK_END, {no, no, no, bad}, {0, 0, 0, 0}},
      {0, HV_SEEK_END, {ok, ok, ok, ok}, {1000, 1000, 1000, 1000}},
  };
  // The enum value picks the column, so reordering Kind would silently pair streams with the wrong
  // expectations.
  const int k = GetParam();
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.offset << " " << step.origin);
    EXPECT_EQ(s->seek(step.offset, step.origin), step.status[k]);
    EXPECT_EQ(s->tell(), step.tell[k]);
  }
}

TEST_P(StreamKinds, GrowsOrStaysInItsWindow) {
  const std::vector<uint8_t> content = pattern(1000);
  auto s = make(content);
  const std::vector<uint8_t> more = pattern(100000, 99);
  ASSERT_EQ(s->seek(990, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  if (fixedSize()) {
    // Only 10 bytes lie between position 990 and the window's end at 1000, so the write is cut
    // rather than refused.
    EXPECT_EQ(s->write(more.data(), 20), 10u);
    std::vector<uint8_t> expected = content;
    std::copy(more.begin(), more.begin() + 10, expected.begin() + 990);
    EXPECT_EQ(readAll(*s), expected);
    return;
  }
  // Many odd-sized writes make the stream grow repeatedly: 128 pieces of 777 bytes and a last one
  // of 544. They start inside the old content, replacing its last 10 bytes, so the final size is
  // 990 + 100000 = 100990.
  for (size_t i = 0; i < more.size(); i += 777) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(777, more.size() - i));
    ASSERT_EQ(s->write(more.data() + i, n), n);
  }
  std::vector<uint8_t> expected(content.begin(), content.begin() + 990);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(streamSize(s.get()), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(readAll(*s), expected);
}

// Measuring the size must put the position back, and the duplicate must start out open at the same
// place, here 123.
TEST_P(StreamKinds, SizeAndDuplicateKeepThePosition) {
  const std::vector<uint8_t> content = pattern(1000);
  auto s = make(content);
  uint8_t buf[123];
  ASSERT_EQ(s->read(buf, 123), 123u);
  EXPECT_EQ(streamSize(s.get()), 1000);
  EXPECT_EQ(s->tell(), 123);
  std::unique_ptr<HVStream> copy = duplicateAtSamePosition(s.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->isOpen());
  EXPECT_EQ(copy->tell(), 123);
  EXPECT_STREQ(copy->getID(), s->getID());
  uint8_t a[10], b[10];
  ASSERT_EQ(copy->read(a, 10), 10u);
  // A duplicated window shares the inner stream and its position, so the copy's read has moved
  // this one on to 133. For the other kinds the seek changes nothing.
  ASSERT_EQ(s->seek(123, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  ASSERT_EQ(s->read(b, 10), 10u);
  EXPECT_TRUE(std::equal(a, a + 10, content.begin() + 123));
  EXPECT_TRUE(std::equal(b, b + 10, content.begin() + 123));
  // Closing a duplicated window also closes the shared inner stream, so the original is not used
  // after this. The pointer is passed by reference and comes back null.
  EXPECT_EQ(closeAndDeleteStream(copy), HV_STATUS_SUCCESS);
  EXPECT_EQ(copy, nullptr);
}

// A closed stream answers without failing hard: reads and writes move 0 bytes, position and size
// are -1, and a second close succeeds. Content survives the close, in memory as well as on disk,
// and reopening starts at 0 instead of the old position 8.
TEST_P(StreamKinds, CloseAndOpenAgain) {
  const std::vector<uint8_t> content = pattern(300);
  auto s = make(content);
  uint8_t buf[8];
  ASSERT_EQ(s->read(buf, 8), 8u);
  EXPECT_EQ(s->close(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(s->isOpen());
  EXPECT_EQ(s->read(buf, 8), 0u);
  EXPECT_EQ(s->write(buf, 8), 0u);
  EXPECT_EQ(s->tell(), -1);
  EXPECT_EQ(streamSize(s.get()), -1);
  EXPECT_EQ(s->close(), HV_STATUS_SUCCESS);
  // A closed stream duplicates into a closed stream.
  std::unique_ptr<HVStream> copy = duplicateAtSamePosition(s.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->isOpen());
  // Has to go before the original is opened: destroying a duplicated window closes the inner
  // stream that both share.
  copy.reset();
  ASSERT_EQ(s->open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->tell(), 0);
  EXPECT_EQ(readAll(*s), content);
}

// The lambda replaces the numeric suffix, giving names such as
// AllKinds/StreamKinds.SeekBounds/File64.
INSTANTIATE_TEST_SUITE_P(AllKinds, StreamKinds,
                         testing::Values(kFile64, kFileStream, kMemory, kSub),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return std::string(kKindNames[info.param]);
                         });

// ---- the copy functions ----------------------------------------------------------

std::unique_ptr<HVDynamicMemStream> memoryTarget() {
  // Handed back as the concrete type, because the copy tests look at data() and size(), which they
  // could not reach through HVStream.
  auto t = std::make_unique<HVDynamicMemStream>();
  EXPECT_EQ(t->initialize(16, 2.0f), HV_STATUS_SUCCESS);
  EXPECT_EQ(t->open(), HV_STATUS_SUCCESS);
  return t;
}

// The copy begins at the source's current position and does not rewind: of 200000 bytes, the
// 199000 from offset 1000 on must arrive and nothing before them.
TEST(CopyStream, CopiesFromThePositionToTheEnd) {
  const std::vector<uint8_t> data = pattern(200000);
  HVFakeStream source(data);
  ASSERT_EQ(source.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.seek(1000, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  auto target = memoryTarget();
  EXPECT_EQ(copyStream(target.get(), &source), HV_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(target->data(), target->data() + target->size()),
            std::vector<uint8_t>(data.begin() + 1000, data.end()));
}

// Sources that stop early and targets that take too little: never success.
TEST(CopyStream, ShortCopiesAreFailures) {
  const std::vector<uint8_t> data = pattern(100000);
  struct Case {
    const char* name;
    bool bytes;  // copyStreamBytes, else copyStream
    uint64_t count;
    // UINT64_MAX, here and in writeFailsAt, lies beyond the 100000 bytes of data and so means no
    // failure.
    uint64_t readFailsAt;
    HVStatus sourceError;
    uint64_t writeFailsAt;
    HVStatus targetError;
    HVStatus status;
    uint64_t copied;  // bytes the target holds afterwards, at least
  };
  // When a read fails, both functions return the source's own error; if the source names success
  // as its last error, a plain failure takes its place, so a short copy never looks complete. A
  // short write is treated differently: copyStream() answers with a plain failure although the
  // target reports a write error, while copyStreamBytes() passes the target's error on. Asking for
  // more bytes than exist copies what there is and then fails.
  const Case cases[] = {
      {"whole", false, 0, UINT64_MAX, 1, UINT64_MAX, 1, HV_STATUS_SUCCESS, 100000},
      {"read fails", false, 0, 70000, HV_STATUS_OX3_READ_ERROR, UINT64_MAX, 1,
       HV_STATUS_OX3_READ_ERROR, 65536},
      {"read fails, no error", false, 0, 0, HV_STATUS_SUCCESS, UINT64_MAX, 1, HV_STATUS_FAILURE, 0},
      {"write short", false, 0, UINT64_MAX, 1, 1000, HV_STATUS_OX3_WRITE_ERROR, HV_STATUS_FAILURE,
       1000},
      {"exact count", true, 100000, UINT64_MAX, 1, UINT64_MAX, 1, HV_STATUS_SUCCESS, 100000},
      {"part", true, 50000, UINT64_MAX, 1, UINT64_MAX, 1, HV_STATUS_SUCCESS, 50000},
      {"nothing", true, 0, UINT64_MAX, 1, UINT64_MAX, 1, HV_STATUS_SUCCESS, 0},
      {"beyond the end", true, 100001, UINT64_MAX, 1, UINT64_MAX, 1, HV_STATUS_FAILURE, 100000},
      {"far beyond the end", true, UINT64_MAX, UINT64_MAX, 1, UINT64_MAX, 1, HV_STATUS_FAILURE,
       100000},
      {"bytes, read fails", true, 100000, 70000, HV_STATUS_OX3_READ_ERROR, UINT64_MAX, 1,
       HV_STATUS_OX3_READ_ERROR, 65536},
      {"bytes, read fails, no error", true, 100000, 70000, HV_STATUS_SUCCESS, UINT64_MAX, 1,
       HV_STATUS_FAILURE, 65536},
      {"bytes, write short", true, 100000, UINT64_MAX, 1, 1000, HV_STATUS_OX3_WRITE_ERROR,
       HV_STATUS_OX3_WRITE_ERROR, 1000},
      {"bytes, write short, no error", true, 100000, UINT64_MAX, 1, 1000, HV_STATUS_SUCCESS,
       HV_STATUS_FAILURE, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both streams are new for each case, so positions, bytes and failure settings do not carry
    // over.
    HVFakeStream source(data);
    ASSERT_EQ(source.open(), HV_STATUS_SUCCESS);
    source.readFailsAt = c.readFailsAt;
    source.lastError = c.sourceError;
    HVFakeStream target;
    ASSERT_EQ(target.open(), HV_STATUS_SUCCESS);
    target.writeFailsAt = c.writeFailsAt;
    target.lastError = c.targetError;
    const HVStatus s =
        c.bytes ? copyStreamBytes(&target, &source, c.count) : copyStream(&target, &source);
    EXPECT_EQ(s, c.status);
    // After a failure, how much arrived depends on the size of the pieces copied, so the table
    // gives a lower bound. A read failing at 70000, for instance, must still leave at least 65536
    // bytes. The exact size is checked for success alone.
    EXPECT_GE(target.bytes.size(), c.copied);
    // Whatever did arrive must be the beginning of the data, with no gap and no reordering.
    EXPECT_TRUE(std::equal(target.bytes.begin(), target.bytes.end(), data.begin()));
    if (s == HV_STATUS_SUCCESS) {
      EXPECT_EQ(target.bytes.size(), c.copied);
    }
  }
}

// An item whose stated length runs past the end of its file: the window is
// longer than the bytes behind it.
TEST(CopyStream, TruncatedWindowIsAFailure) {
  auto inner = memoryTarget();
  const std::vector<uint8_t> data = pattern(500);
  ASSERT_EQ(inner->write(data.data(), 500), 500u);
  HVSubStream window;
  // The range 100 to 1000 is accepted although the inner stream ends at 500; the missing bytes are
  // noticed when they are read.
  ASSERT_EQ(window.initialize(inner.get(), 100, 1000, false), HV_STATUS_SUCCESS);
  ASSERT_EQ(window.open(), HV_STATUS_SUCCESS);
  auto target = memoryTarget();
  // Of the 900 bytes promised, 400 exist. They stay in the target, so a caller has to go by the
  // status and not by the target having content.
  EXPECT_EQ(copyStreamBytes(target.get(), &window, 900), HV_STATUS_FAILURE);
  EXPECT_EQ(target->size(), 400u);
  // The first copy left the window at the end of the data. Asking again for just the 400 bytes
  // that exist succeeds, which shows that the failure came from the shortage and not from the
  // window's stated length.
  ASSERT_EQ(window.seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  auto whole = memoryTarget();
  EXPECT_EQ(copyStreamBytes(whole.get(), &window, 400), HV_STATUS_SUCCESS);
  EXPECT_EQ(whole->size(), 400u);
}

TEST(CopyStream, TargetOutOfMemoryIsReported) {
  // Static so that the lambda can use it without a capture; only a lambda without captures
  // converts to a plain function pointer.
  static bool fail = false;
  HVDynamicMemStream target;
  ASSERT_EQ(target.initialize(
                16, std::malloc, std::free,
                [](void* p, size_t n) -> void* { return fail ? nullptr : std::realloc(p, n); },
                1.6f),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(target.open(), HV_STATUS_SUCCESS);
  // Switched on after open(), so the setup succeeds and the first growth needed for the 1000 bytes
  // is what fails.
  fail = true;
  HVFakeStream source(pattern(1000));
  ASSERT_EQ(source.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(copyStreamBytes(&target, &source, 1000), HV_STATUS_STREAM_OUT_OF_MEMORY);
  // The flag outlives the test, so it is put back for a repeated run in the same process.
  fail = false;
}

// Null is an accepted input: closing it succeeds, its size is -1 as for a closed stream, and its
// duplicate is null.
TEST(StreamFunctions, NullsAndMemoryStreams) {
  std::unique_ptr<HVStream> none;
  EXPECT_EQ(closeAndDeleteStream(none), HV_STATUS_SUCCESS);
  EXPECT_EQ(streamSize(nullptr), -1);
  EXPECT_EQ(duplicateAtSamePosition(nullptr), nullptr);
  std::unique_ptr<HVStream> mem = newMemoryStream();
  ASSERT_NE(mem, nullptr);
  EXPECT_TRUE(mem->isOpen());
  // The capacity is not the size: 4096 bytes are ready while the stream still counts as empty.
  EXPECT_EQ(static_cast<HVDynamicMemStream*>(mem.get())->capacity(), 4096u);
  EXPECT_EQ(streamSize(mem.get()), 0);
  EXPECT_EQ(closeAndDeleteStream(mem), HV_STATUS_SUCCESS);
  EXPECT_EQ(mem, nullptr);
}

// ---- file streams ------------------------------------------------------------------

TEST(FileStreams, OpenModes) {
  TempDir dir;
  const std::string existing = dir.file("existing");
  writeFile(existing, pattern(10));
  const std::string missing = dir.file("missing");
  // The table below stores bare character pointers, so these strings need names that live as long
  // as it does.
  const std::string new1 = dir.file("new1"), new2 = dir.file("new2");
  struct Case { const char* path; const char* mode; HVStatus status; bool readable, writable; };
  // The letters of a mode may come in another order, as "b+r" shows. An unsupported mode such as
  // "a" passes initialize() and is refused by open(). A directory opens neither for reading nor
  // for writing, and "rb" does not create a missing file.
  const Case cases[] = {
      {existing.c_str(), "rb", HV_STATUS_SUCCESS, true, false},
      {existing.c_str(), "r+b", HV_STATUS_SUCCESS, true, true},
      {existing.c_str(), "b+r", HV_STATUS_SUCCESS, true, true},
      {missing.c_str(), "rb", HV_STATUS_FAILURE, false, false},
      {existing.c_str(), "a", HV_STATUS_FAILURE, false, false},
      {existing.c_str(), "", HV_STATUS_FAILURE, false, false},
      {dir.path().c_str(), "rb", HV_STATUS_FAILURE, false, false},
      {dir.path().c_str(), "wb", HV_STATUS_FAILURE, false, false},
      {new1.c_str(), "wb", HV_STATUS_SUCCESS, false, true},
      {new2.c_str(), "w+b", HV_STATUS_SUCCESS, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.mode);
    HVFile64Stream s;
    ASSERT_EQ(s.initialize(c.path, c.mode), HV_STATUS_SUCCESS);
    ASSERT_EQ(s.open(), c.status);
    EXPECT_EQ(s.isOpen(), c.status == HV_STATUS_SUCCESS);
    if (c.status != HV_STATUS_SUCCESS) continue;
    // A second open() is refused and leaves the stream usable, as the calls after it show.
    EXPECT_EQ(s.open(), HV_STATUS_STREAM_INVALID_STATE);
    const uint8_t x[3] = {9, 8, 7};
    // A direction the mode does not grant moves 0 bytes instead of reporting a status.
    EXPECT_EQ(s.write(x, 3), c.writable ? 3u : 0u);
    ASSERT_EQ(s.seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
    uint8_t y[3] = {};
    EXPECT_EQ(s.read(y, 3), c.readable ? 3u : 0u);
    // Only a stream with both directions can see its own 9, 8, 7 again; a read-only one returns
    // what the file held before.
    if (c.readable && c.writable) {
      EXPECT_EQ(y[2], 7);
    }
    EXPECT_EQ(s.close(), HV_STATUS_SUCCESS);
  }
  // "w" truncates an existing file.
  HVFile64Stream t;
  // The earlier cases overwrote bytes of this file without shortening it, so it still held 10 when
  // this open cut it to 0. The mode also works without a "b".
  ASSERT_EQ(t.initialize(existing.c_str(), "w+"), HV_STATUS_SUCCESS);
  ASSERT_EQ(t.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(streamSize(&t), 0);
}

TEST(FileStreams, InitializeAndOpenErrors) {
  TempDir dir;
  HVFileSpec empty;
  HVFile64Stream f64;
  // The cast picks the overload, since a bare nullptr does not say which kind of path is meant.
  EXPECT_EQ(f64.initialize(static_cast<const char*>(nullptr), "rb"),
            HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(f64.initialize("x", nullptr), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(f64.initialize(empty, "rb"), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  // Refused arguments leave the stream as if initialize() had not been called.
  EXPECT_EQ(f64.open(), HV_STATUS_STREAM_NOT_INITIALIZED);
  EXPECT_EQ(f64.duplicate(), nullptr);
  HVFileStream fs;
  EXPECT_EQ(fs.open(), HV_STATUS_STREAM_NOT_INITIALIZED);
  EXPECT_FALSE(fs.isEOF());
  EXPECT_EQ(fs.initialize(empty, "rb"), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(fs.initialize(static_cast<const char16_t*>(nullptr), u"rb"),
            HV_STATUS_STREAM_INVALID_ARGUMENTS);
  ASSERT_EQ(fs.initialize(dir.file("missing").c_str(), "rb"), HV_STATUS_SUCCESS);
  // This class returns the errno value of the failed open as its status, whereas the 64-bit stream
  // answers a missing file with HV_STATUS_FAILURE.
  EXPECT_EQ(fs.open(), static_cast<HVStatus>(ENOENT));
  ASSERT_EQ(fs.initialize(dir.path().c_str(), "rb"), HV_STATUS_SUCCESS);
  // With glibc, fopen() itself accepts a directory in mode "rb" and only the reads fail; open()
  // has to refuse it up front. Which error it gives is left open.
  EXPECT_NE(fs.open(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(fs.isOpen());
  // The free functions give null for what does not open.
  HVFileSpec missing(dir.file("missing").c_str());
  EXPECT_EQ(openFile64StreamRead(missing), nullptr);
  EXPECT_EQ(openFileStreamRead(missing), nullptr);
}

// Calling initialize() on an open stream closes it and takes the new path; open() is needed again.
// The path is a temporary string that is gone by then, so the stream must hold its own copy.
TEST(FileStreams, InitializeReplacesAnOpenTarget) {
  TempDir dir;
  writeFile(dir.file("a"), pattern(10, 1));
  writeFile(dir.file("b"), pattern(10, 2));
  HVFile64Stream s;
  ASSERT_EQ(s.initialize(dir.file("a").c_str(), "rb"), HV_STATUS_SUCCESS);
  ASSERT_EQ(s.open(), HV_STATUS_SUCCESS);
  uint8_t x = 0;
  // Reading one byte gives the stream a chance to buffer the first file. If that buffer survived,
  // the final read would start with 0xC6 from seed 1 instead of 0x8C from seed 2.
  ASSERT_EQ(s.read(&x, 1), 1u);
  ASSERT_EQ(s.initialize(dir.file("b").c_str(), "rb"), HV_STATUS_SUCCESS);
  EXPECT_FALSE(s.isOpen());
  ASSERT_EQ(s.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(readAll(s), pattern(10, 2));
}

TEST(FileStreams, Identifiers) {
  TempDir dir;
  const std::string abs = dir.file("img.ox3");
  HVFile64Stream a;
  ASSERT_EQ(a.initialize(abs.c_str(), "rb"), HV_STATUS_SUCCESS);
  EXPECT_EQ(std::string(a.getID()), "file://" + abs);
  HVFileStream b;
  ASSERT_EQ(b.initialize("data\\img.ox3", "rb"), HV_STATUS_SUCCESS);
  EXPECT_STREQ(b.getID(), "data/img.ox3");
  std::unique_ptr<HVStream> copy(a.duplicate());
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->isOpen());
  EXPECT_STREQ(copy->getID(), a.getID());
}

TEST(FileStreams, StdioStreamTakesUtf8AndUtf16Names) {
  TempDir dir;
  const std::string name = dir.file("gr\xC3\xBC\xC3\x9F.bin");
  writeFile(name, pattern(40));
  HVFileStream u8;
  // The cast selects the char8_t overload; the bytes are the same UTF-8 that writeFile() used to
  // create the file.
  ASSERT_EQ(u8.initialize(reinterpret_cast<const char8_t*>(name.c_str()), "rb"),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(u8.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(readAll(u8), pattern(40));
  std::u16string wide;
  // Widening byte by byte is right for ASCII, so the two other letters are appended as UTF-16
  // below. Going through unsigned char avoids sign extension: with a signed char, 0xE9 would
  // become 0xFFE9.
  for (char ch : dir.file("gr")) wide += static_cast<char16_t>(static_cast<unsigned char>(ch));
  wide += u"\u00FC\u00DF.bin";
  HVFileStream u16;
  ASSERT_EQ(u16.initialize(wide.c_str(), u"rb"), HV_STATUS_SUCCESS);
  ASSERT_EQ(u16.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(readAll(u16), pattern(40));
  // A mode with an unpaired surrogate is refused.
  HVFileStream bad;
  // 0xD800 is the first half of a surrogate pair and the terminator follows it, so the mode has no
  // valid conversion. This is caught by initialize(), unlike an unknown but well-formed mode,
  // which open() refuses.
  const char16_t badMode[] = {u'r', 0xD800, 0};
  EXPECT_EQ(bad.initialize(wide.c_str(), badMode), HV_STATUS_STREAM_INVALID_ARGUMENTS);
}

// Positions above 4 GiB through the 64-bit stream, its windows and its
// copies; the standard-I/O stream refuses to stand there.
TEST(FileStreams, SparseFileAbove4GiB) {
  TempDir dir;
  const std::string path = dir.file("sparse");
  // 5368709123, beyond both 32-bit limits. The extra 3 keeps the data off any round block
  // boundary.
  const int64_t far = (int64_t{5} << 30) + 3;
  const uint8_t tail[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    HVFile64Stream w;
    ASSERT_EQ(w.initialize(path.c_str(), "w+b"), HV_STATUS_SUCCESS);
    ASSERT_EQ(w.open(), HV_STATUS_SUCCESS);
    // Seeking far ahead and writing 8 bytes leaves a hole that reads as zeros and, on file systems
    // with sparse files, takes almost no disk space.
    ASSERT_EQ(w.seek(far, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
    ASSERT_EQ(w.write(tail, 8), 8u);
    EXPECT_EQ(w.tell(), far + 8);
    EXPECT_EQ(w.close(), HV_STATUS_SUCCESS);
  }
  HVFileSpec spec(path.c_str());
  std::unique_ptr<HVStream> r = openFile64StreamRead(spec);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(streamSize(r.get()), far + 8);
  EXPECT_EQ(r->tell(), 0);
  ASSERT_EQ(r->seek(-8, HV_SEEK_END), HV_STATUS_SUCCESS);
  EXPECT_EQ(r->tell(), far);
  uint8_t got[9] = {};
  // One byte more than exists is requested, so the count stops at 8 and the end flag goes up.
  EXPECT_EQ(r->read(got, 9), 8u);
  EXPECT_TRUE(r->isEOF());
  EXPECT_TRUE(std::equal(tail, tail + 8, got));
  // Starts 4 bytes before the data: the 6 bytes read are four zeros from the hole, then 1 and 2.
  // Checking got[3] means something because the previous read had left a 4 there.
  ASSERT_EQ(r->seek(far - 4, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_EQ(r->read(got, 6), 6u);
  EXPECT_EQ(got[3], 0);
  EXPECT_EQ(got[4], 1);
  EXPECT_EQ(r->tell(), far + 2);
  std::unique_ptr<HVStream> copy = duplicateAtSamePosition(r.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->tell(), far + 2);
  EXPECT_EQ(closeAndDeleteStream(copy), HV_STATUS_SUCCESS);
  {
    HVSubStream window;
    // Covers the last four bytes, 5 to 8. The window only borrows the stream, and the inner block
    // ends its life before the stream is deleted.
    ASSERT_EQ(window.initialize(r.get(), far + 4, far + 8, false), HV_STATUS_SUCCESS);
    ASSERT_EQ(window.open(), HV_STATUS_SUCCESS);
    EXPECT_EQ(streamSize(&window), 4);
    auto target = memoryTarget();
    EXPECT_EQ(copyStream(target.get(), &window), HV_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(target->data(), target->data() + target->size()),
              std::vector<uint8_t>(tail + 4, tail + 8));
  }
  EXPECT_EQ(closeAndDeleteStream(r), HV_STATUS_SUCCESS);

  std::unique_ptr<HVStream> small = openFileStreamRead(spec);
  ASSERT_NE(small, nullptr);
  // The file opens, but its end cannot be expressed as a position here. The size is then -1; cut
  // to 32 bits it would be a believable 1073741835.
  EXPECT_EQ(small->seek(0, HV_SEEK_END), HV_STATUS_FAILURE);
  EXPECT_EQ(small->tell(), 0);
  EXPECT_EQ(streamSize(small.get()), -1);
  EXPECT_EQ(closeAndDeleteStream(small), HV_STATUS_SUCCESS);
}

// The read-ahead of the 64-bit stream against a plain byte vector: random
// reads, writes, seeks and tells must answer what the vector answers.
TEST(FileStreams, ReadAheadAgreesWithAModel) {
  TempDir dir;
  const std::string path = dir.file("model");
  // Three full buffers and a partial one, so that refills, buffer edges and a short last block all
  // occur.
  std::vector<uint8_t> model = pattern(3 * HVFile64Stream::kBufferSize + 1234);
  writeFile(path, model);
  HVFile64Stream s;
  ASSERT_EQ(s.initialize(path.c_str(), "r+b"), HV_STATUS_SUCCESS);
  ASSERT_EQ(s.open(), HV_STATUS_SUCCESS);
  // The fixed seed makes each run take the same steps, so a failing step number can be reached
  // again.
  std::mt19937 rng(12345);
  int64_t pos = 0;
  std::vector<uint8_t> buf(2 * HVFile64Stream::kBufferSize);
  // Sizes just below, at and above the buffer size test the edges of the read-ahead. The list must
  // keep ten entries, since the index is drawn modulo 10.
  const uint32_t sizes[] = {1, 2, 3, 7, 64, 4096, HVFile64Stream::kBufferSize - 1,
                            HVFile64Stream::kBufferSize, HVFile64Stream::kBufferSize + 1,
                            2 * HVFile64Stream::kBufferSize};
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const uint32_t n = sizes[rng() % 10];
    const int64_t size = static_cast<int64_t>(model.size());
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        const uint32_t got = s.read(buf.data(), n);
        // A read may be short only at the end: with 5 bytes left and 64 requested, 5 arrive and
        // the end flag is up. The seeks below stay within the file, so pos does not exceed size.
        const int64_t expect = std::max<int64_t>(0, std::min<int64_t>(n, size - pos));
        ASSERT_EQ(got, expect);
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + got, model.begin() + pos));
        ASSERT_EQ(s.isEOF(), got < n);
        pos += got;
        break;
      }
      case 3: {
        const uint32_t w = n > 4096 ? 4096 : n;
        for (uint32_t i = 0; i < w; ++i) buf[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(s.write(buf.data(), w), w);
        // The model grows before the copy, which would otherwise run past the vector's end.
        if (pos + w > size) model.resize(pos + w);
        std::copy(buf.begin(), buf.begin() + w, model.begin() + pos);
        pos += w;
        break;
      }
      case 4: {
        // The + 1 makes the end itself a possible target.
        const int64_t target = static_cast<int64_t>(rng() % (model.size() + 1));
        const HVSeekDir origins[] = {HV_SEEK_BEGIN, HV_SEEK_CUR, HV_SEEK_END};
        const HVSeekDir origin = origins[rng() % 3];
        // Expresses one target in three ways: for target 100, position 250 and size 1000 the
        // offsets are 100, -150 and -900.
        const int64_t offset = origin == HV_SEEK_BEGIN ? target
                               : origin == HV_SEEK_CUR ? target - pos
                                                       : target - size;
        ASSERT_EQ(s.seek(offset, origin), HV_STATUS_SUCCESS);
        pos = target;
        break;
      }
      default:
        // Must be the position the caller has reached, not how far the file was read ahead.
        ASSERT_EQ(s.tell(), pos);
        break;
    }
  }
  // Closed before the file is read independently, so that the comparison sees what really reached
  // the disk.
  ASSERT_EQ(s.close(), HV_STATUS_SUCCESS);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(onDisk, model);
}

}  // namespace
}  // namespace Halvern
