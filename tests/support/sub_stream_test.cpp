/*
 * Checks that a window laid over another stream confines reads, writes and seeks to a half-open
 * byte range and counts positions from the start of that range. Tests put known bytes into a
 * memory stream, or set up a fake one that can be told to fail, then go through initialize() and
 * open() before comparing the window's answers with the inner stream. Window and inner stream
 * share a single position, so moving or closing one affects the other. The last argument of
 * initialize() decides which side deletes the inner stream.
 */
#include "support/sub_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/mem_stream.h"
#include "tests/support/fake_stream_testutil.h"

namespace Halvern {
namespace {

// Neighbouring bytes differ by 13 modulo 256, so a read that is off by one is noticed. Byte 20 is
// 265 - 256 = 9, for example.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

// A 300-byte memory stream holding pattern(300), position 0.
std::unique_ptr<HVDynamicMemStream> innerStream() {
  auto s = std::make_unique<HVDynamicMemStream>();
  EXPECT_EQ(s->initialize(512, 1.6f), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->open(), HV_STATUS_SUCCESS);
  const std::vector<uint8_t> data = pattern(300);
  EXPECT_EQ(s->write(data.data(), 300), 300u);
  EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  return s;
}

TEST(SubStream, WindowOfALongerStream) {
  auto inner = innerStream();
  HVSubStream sub;
  // Passing false leaves ownership with the unique_ptr, which is declared first and therefore
  // outlives the window.
  ASSERT_EQ(sub.initialize(inner.get(), 100, 200, false), HV_STATUS_SUCCESS);
  ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
  EXPECT_TRUE(sub.isOpen());
  EXPECT_EQ(sub.tell(), 0);
  std::vector<uint8_t> buf(150);
  EXPECT_EQ(sub.read(buf.data(), 150), 100u);
  EXPECT_TRUE(sub.isEOF());
  const std::vector<uint8_t> all = pattern(300);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, all.begin() + 100));
  // The end position 100 is a valid place to stand, and seeking there lowers the end flag until a
  // read comes up short. Position 101 is already outside.
  EXPECT_EQ(sub.seek(100, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_FALSE(sub.isEOF());
  EXPECT_EQ(sub.read(buf.data(), 1), 0u);
  EXPECT_TRUE(sub.isEOF());
  EXPECT_EQ(sub.seek(101, HV_SEEK_BEGIN), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(sub.seek(-1, HV_SEEK_BEGIN), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(sub.tell(), 100);
  EXPECT_STREQ(sub.getID(), "hv_substream:");
  EXPECT_EQ(sub.getLastError(), HV_STATUS_FAILURE);
}

TEST(SubStream, SeekTable) {
  auto inner = innerStream();
  HVSubStream sub;
  ASSERT_EQ(sub.initialize(inner.get(), 100, 200, false), HV_STATUS_SUCCESS);
  ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
  struct Case { int64_t offset; HVSeekDir origin; HVStatus status; int64_t tell; };
  // Each row starts where the previous one ended, and refused rows keep the position: from 30,
  // going back 31 would give -1. The INT64 extremes would overflow if simply added to a position
  // or to the range's end. An unknown origin has a status of its own.
  const Case cases[] = {
      {10, HV_SEEK_BEGIN, HV_STATUS_SUCCESS, 10},
      {20, HV_SEEK_CUR, HV_STATUS_SUCCESS, 30},
      {-31, HV_SEEK_CUR, HV_STATUS_STREAM_INVALID_ARGUMENTS, 30},
      {0, HV_SEEK_END, HV_STATUS_SUCCESS, 100},
      {1, HV_SEEK_END, HV_STATUS_STREAM_INVALID_ARGUMENTS, 100},
      {-100, HV_SEEK_END, HV_STATUS_SUCCESS, 0},
      {INT64_MAX, HV_SEEK_END, HV_STATUS_STREAM_INVALID_ARGUMENTS, 0},
      {INT64_MIN, HV_SEEK_BEGIN, HV_STATUS_STREAM_INVALID_ARGUMENTS, 0},
      {INT64_MAX, HV_SEEK_CUR, HV_STATUS_STREAM_INVALID_ARGUMENTS, 0},
      {5, static_cast<HVSeekDir>(0), HV_STATUS_FAILURE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.origin);
    EXPECT_EQ(sub.seek(c.offset, c.origin), c.status);
    EXPECT_EQ(sub.tell(), c.tell);
  }
}

TEST(SubStream, WritesAreCutAtTheRangeEnd) {
  auto inner = innerStream();
  HVSubStream sub;
  ASSERT_EQ(sub.initialize(inner.get(), 10, 20, false), HV_STATUS_SUCCESS);
  ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(sub.seek(6, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  const std::vector<uint8_t> ones(8, 0xFF);
  // Window position 6 is inner byte 16, so four bytes fit before the end at 20. The next write
  // finds no room.
  EXPECT_EQ(sub.write(ones.data(), 8), 4u);
  EXPECT_EQ(sub.write(ones.data(), 8), 0u);
  const std::vector<uint8_t> all = pattern(300);
  // Compares the whole inner stream, so a stray byte on either side of 16 to 19 would be found.
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(inner->data()[i], (i >= 16 && i < 20) ? 0xFF : all[i]) << i;
  }
}

TEST(SubStream, NothingOutsideTheWindowIsRead) {
  auto inner = innerStream();
  HVSubStream sub;
  ASSERT_EQ(sub.initialize(inner.get(), 100, 200, false), HV_STATUS_SUCCESS);
  ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
  // Someone else moved the shared inner stream before the window.
  ASSERT_EQ(inner->seek(50, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  uint8_t b[4];
  // The window looks up the inner position before each transfer. At 50 it stands before its range,
  // so it moves no bytes and leaves the inner stream where it was.
  EXPECT_EQ(sub.read(b, 4), 0u);
  EXPECT_EQ(sub.write(b, 4), 0u);
  EXPECT_EQ(inner->tell(), 50);
  // ... or behind it.
  ASSERT_EQ(inner->seek(250, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_EQ(sub.read(b, 4), 0u);
  EXPECT_TRUE(sub.isEOF());
}

TEST(SubStream, FailedInnerTell) {
  HVFakeStream fake(pattern(50));
  ASSERT_EQ(fake.open(), HV_STATUS_SUCCESS);
  HVSubStream sub;
  ASSERT_EQ(sub.initialize(&fake, 0, 50, false), HV_STATUS_SUCCESS);
  ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
  // Switched on after open(), so only the calls below meet the failure.
  fake.tellFails = true;
  fake.lastError = HV_STATUS_OX3_IO_ERROR;
  uint8_t b[4];
  EXPECT_EQ(sub.read(b, 4), 0u);
  // Without a position the window cannot tell what lies inside its range, so it transfers nothing.
  // That is an error and not the end of the data, hence no end flag.
  EXPECT_FALSE(sub.isEOF());
  EXPECT_EQ(sub.write(b, 4), 0u);
  EXPECT_EQ(sub.tell(), -1);
  // A relative seek needs the current position, and passes on the inner stream's error when it
  // gets none.
  EXPECT_EQ(sub.seek(1, HV_SEEK_CUR), HV_STATUS_OX3_IO_ERROR);
}

TEST(SubStream, InitializeChecksTheRange) {
  struct Case { int64_t start, end; HVStatus status; };
  // An empty range is valid; a reversed one and a negative start are refused with different
  // statuses. The range is not compared with the inner stream's length, so even the far end of the
  // 64-bit range is accepted.
  const Case cases[] = {
      {0, 0, HV_STATUS_SUCCESS},
      {5, 4, HV_STATUS_FAILURE},
      {-1, 10, HV_STATUS_STREAM_INVALID_ARGUMENTS},
      {INT64_MAX - 1, INT64_MAX, HV_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.end);
    bool destroyed = false;
    auto* fake = new HVFakeStream();
    fake->destroyed = &destroyed;
    {
      HVSubStream sub;
      EXPECT_EQ(sub.initialize(fake, c.start, c.end, true), c.status);
    }
    // Owned only when the range was accepted.
    EXPECT_EQ(destroyed, c.status == HV_STATUS_SUCCESS);
    // A refused range leaves the stream with the caller, who has to delete it; after an accepted
    // one this would be a second delete.
    if (!destroyed) delete fake;
  }
}

TEST(SubStream, FarRangeArithmeticDoesNotOverflow) {
  HVFakeStream fake;
  ASSERT_EQ(fake.open(), HV_STATUS_SUCCESS);
  HVSubStream sub;
  ASSERT_EQ(sub.initialize(&fake, INT64_MAX - 10, INT64_MAX, false), HV_STATUS_SUCCESS);
  ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(sub.tell(), 0);
  // Lands exactly on INT64_MAX in the inner stream. One step more would overflow a plain sum, so
  // it has to be rejected without computing that sum.
  EXPECT_EQ(sub.seek(10, HV_SEEK_CUR), HV_STATUS_SUCCESS);
  EXPECT_EQ(sub.seek(1, HV_SEEK_CUR), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(sub.seek(INT64_MAX, HV_SEEK_BEGIN), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(sub.seek(INT64_MIN, HV_SEEK_END), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  uint8_t b[4];
  EXPECT_EQ(sub.read(b, 4), 0u);
}

TEST(SubStream, OwnershipAndDuplicates) {
  bool destroyed = false;
  auto* fake = new HVFakeStream(pattern(100));
  // Lets the test learn of the deletion without touching an object that may be gone.
  fake->destroyed = &destroyed;
  {
    HVFakeStream other;  // outlives the window that borrows it last
    HVSubStream sub;
    ASSERT_EQ(sub.initialize(fake, 20, 60, true), HV_STATUS_SUCCESS);
    ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
    std::unique_ptr<HVStream> copy(sub.duplicate());
    ASSERT_NE(copy, nullptr);
    // Both windows share the inner stream, and with it its position.
    uint8_t a[5], b[5];
    ASSERT_EQ(sub.read(a, 5), 5u);
    // The first window consumed inner bytes 20 to 24, so this read begins at 25. The copy then
    // reports position 10 although it has read only 5 bytes itself.
    ASSERT_EQ(copy->read(b, 5), 5u);
    const std::vector<uint8_t> all = pattern(100);
    EXPECT_EQ(a[0], all[20]);
    EXPECT_EQ(b[0], all[25]);
    EXPECT_EQ(copy->tell(), 10);
    // The duplicate does not own the inner stream; its destruction closes it.
    copy.reset();
    EXPECT_FALSE(destroyed);
    // The original has no open state apart from the inner stream, so it is closed too. Opening it
    // again starts at position 0.
    EXPECT_FALSE(sub.isOpen());
    ASSERT_EQ(sub.open(), HV_STATUS_SUCCESS);
    EXPECT_EQ(sub.tell(), 0);
    // Re-initialising onto another stream releases the owned one.
    ASSERT_EQ(sub.initialize(&other, 0, 0, false), HV_STATUS_SUCCESS);
    EXPECT_TRUE(destroyed);
  }
}

// Without an inner stream, open() and seek() report the missing initialisation, transfers move
// nothing, tell() is -1 and there is nothing to duplicate. Closing still succeeds, so cleanup code
// needs no special case.
TEST(SubStream, UninitialisedAnswersFailures) {
  HVSubStream sub;
  uint8_t b = 0;
  EXPECT_FALSE(sub.isOpen());
  EXPECT_EQ(sub.open(), HV_STATUS_STREAM_NOT_INITIALIZED);
  EXPECT_EQ(sub.close(), HV_STATUS_SUCCESS);
  EXPECT_EQ(sub.read(&b, 1), 0u);
  EXPECT_EQ(sub.write(&b, 1), 0u);
  EXPECT_EQ(sub.seek(0, HV_SEEK_BEGIN), HV_STATUS_STREAM_NOT_INITIALIZED);
  EXPECT_EQ(sub.tell(), -1);
  EXPECT_EQ(sub.duplicate(), nullptr);
}

}  // namespace
}  // namespace Halvern
