/*
 * Tests a growable in-memory stream through its life: initialize, open, write, seek, read, close
 * and duplicate. Writes go to the current position and enlarge the buffer by a growth factor, or
 * straight to the needed size if that is larger. Counting allocation functions stand in for the
 * heap to show how often memory is taken and returned, and to make an allocation fail on demand. A
 * recurring demand is that a refused operation leaves size, capacity, position and contents as
 * they were.
 */
#include "support/mem_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Halvern {
namespace {

// The order matters: initialize() is refused on an open stream, so it has to come before open().
std::unique_ptr<HVDynamicMemStream> openStream(uint32_t initialSize = 4096, float growth = 1.6f) {
  auto s = std::make_unique<HVDynamicMemStream>();
  EXPECT_EQ(s->initialize(initialSize, growth), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->open(), HV_STATUS_SUCCESS);
  return s;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  // The cast wraps modulo 256: seed 1 gives 1, 8, 15 and so on, with 253 followed by 4. As 7 is
  // odd, the bytes repeat only after 256 positions, so data shifted by a few bytes do not match.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(DynamicMemStream, GrowthFactorBounds) {
  // Valid factors lie above 1 and up to 2 inclusive. NaN compares false with everything, so a
  // check that merely looks for values below or above the range would let it through.
  struct Case { float growth; HVStatus status; };
  const Case cases[] = {
      {1.0f, HV_STATUS_STREAM_INVALID_ARGUMENTS}, {1.0001f, HV_STATUS_SUCCESS},
      {1.6f, HV_STATUS_SUCCESS},                   {2.0f, HV_STATUS_SUCCESS},
      {2.0001f, HV_STATUS_STREAM_INVALID_ARGUMENTS}, {0.5f, HV_STATUS_STREAM_INVALID_ARGUMENTS},
      {-1.5f, HV_STATUS_STREAM_INVALID_ARGUMENTS},  {NAN, HV_STATUS_STREAM_INVALID_ARGUMENTS},
      {INFINITY, HV_STATUS_STREAM_INVALID_ARGUMENTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.growth);
    HVDynamicMemStream s;
    EXPECT_EQ(s.initialize(16, c.growth), c.status);
  }
}

TEST(DynamicMemStream, GrowsGeometricallyOrToWhatIsNeeded) {
  // The grown size is truncated: 4096 * 1.6 = 6553.6 gives 6553. A need of 10000 exceeds that and
  // is taken exactly. From 0 the factor yields 0 again, so there the need itself has to set the
  // capacity.
  struct Case { uint32_t initial; float growth; uint32_t needed; uint32_t capacity; };
  const Case cases[] = {
      {4096, 1.6f, 4097, 6553},  {4096, 1.6f, 10000, 10000}, {4096, 2.0f, 4097, 8192},
      {4096, 1.6f, 4096, 4096},  {0, 1.6f, 1, 1},             {1, 2.0f, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << " " << c.growth << " " << c.needed);
    auto s = openStream(c.initial, c.growth);
    std::vector<uint8_t> data = pattern(c.needed);
    EXPECT_EQ(s->write(data.data(), c.needed), c.needed);
    EXPECT_EQ(s->capacity(), c.capacity);
    EXPECT_EQ(s->size(), c.needed);
    EXPECT_EQ(std::vector<uint8_t>(s->data(), s->data() + s->size()), data);
  }
}

TEST(DynamicMemStream, ManySmallWritesRoundTrip) {
  auto s = openStream(16, 1.6f);
  std::vector<uint8_t> data = pattern(300000, 3);
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(3, data.size() - i));
    ASSERT_EQ(s->write(data.data() + i, n), n);
  }
  ASSERT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  std::vector<uint8_t> back(data.size());
  // Reads of 5 bytes do not line up with the writes of 3, so most of them span a boundary between
  // two writes.
  for (size_t i = 0; i < back.size(); i += 5) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(5, back.size() - i));
    ASSERT_EQ(s->read(back.data() + i, n), n);
  }
  EXPECT_EQ(back, data);
  // The last read ended exactly at the end of the data; that alone does not raise the end-of-file
  // state.
  EXPECT_FALSE(s->isEOF());
}

// Allocation functions that count their calls and can be told to fail.
struct Allocs {
  // The state is static and thus shared between tests, so each test that uses it calls reset()
  // before it creates a stream.
  static inline int allocations = 0, frees = 0, reallocations = 0;
  static inline bool failAllocate = false, failReallocate = false;
  static void reset() {
    allocations = frees = reallocations = 0;
    failAllocate = failReallocate = false;
  }
  static void* allocate(size_t n) {
    ++allocations;
    // The call is counted before it may fail, so refused attempts show up in the totals too.
    return failAllocate ? nullptr : std::malloc(n);
  }
  static void release(void* p) {
    ++frees;
    std::free(p);
  }
  static void* reallocate(void* p, size_t n) {
    ++reallocations;
    return failReallocate ? nullptr : std::realloc(p, n);
  }
};

TEST(DynamicMemStream, FailedInitialAllocationIsOutOfMemory) {
  Allocs::reset();
  Allocs::failAllocate = true;
  HVDynamicMemStream s;
  EXPECT_EQ(s.initialize(64, Allocs::allocate, Allocs::release, Allocs::reallocate, 1.6f),
            HV_STATUS_STREAM_OUT_OF_MEMORY);
}

TEST(DynamicMemStream, FailedGrowthLeavesStreamUnchanged) {
  Allocs::reset();
  {
    // The inner scope destroys the stream before the counters are checked, so that its final free
    // is included.
    HVDynamicMemStream s;
    ASSERT_EQ(s.initialize(8, Allocs::allocate, Allocs::release, Allocs::reallocate, 1.6f),
              HV_STATUS_SUCCESS);
    ASSERT_EQ(s.open(), HV_STATUS_SUCCESS);
    const std::vector<uint8_t> first = pattern(8);
    ASSERT_EQ(s.write(first.data(), 8), 8u);
    Allocs::failReallocate = true;
    const std::vector<uint8_t> more = pattern(100, 9);
    // The write needs 108 bytes. With no memory for them it is refused whole, not cut down to the
    // part that would fit.
    EXPECT_EQ(s.write(more.data(), 100), 0u);
    EXPECT_EQ(s.getLastError(), HV_STATUS_STREAM_OUT_OF_MEMORY);
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(s.capacity(), 8u);
    EXPECT_EQ(s.tell(), 8);
    EXPECT_EQ(std::vector<uint8_t>(s.data(), s.data() + 8), first);
    // The next operation starts over with the generic last error.
    Allocs::failReallocate = false;
    EXPECT_EQ(s.write(more.data(), 100), 100u);
    EXPECT_EQ(s.getLastError(), HV_STATUS_FAILURE);
  }
  EXPECT_EQ(Allocs::allocations, 1);
  // One refused and one successful growth; the initial buffer counts under allocations, and the
  // single free comes from the destructor.
  EXPECT_EQ(Allocs::reallocations, 2);
  EXPECT_EQ(Allocs::frees, 1);
}

TEST(DynamicMemStream, GrowthWithoutReallocateCopiesAndFrees) {
  Allocs::reset();
  {
    HVDynamicMemStream s;
    ASSERT_EQ(s.initialize(4, Allocs::allocate, Allocs::release, nullptr, 2.0f),
              HV_STATUS_SUCCESS);
    ASSERT_EQ(s.open(), HV_STATUS_SUCCESS);
    const std::vector<uint8_t> data = pattern(20);
    // Single bytes force one growth step at a time; a single write of 20 would go directly to that
    // size.
    for (uint8_t b : data) ASSERT_EQ(s.write(&b, 1), 1u);
    EXPECT_EQ(s.capacity(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(s.data(), s.data() + s.size()), data);
    // 4 -> 8 -> 16 -> 32: three growths, each a new buffer and a free.
    EXPECT_EQ(Allocs::allocations, 4);
    EXPECT_EQ(Allocs::frees, 3);
    // The next write needs 120 bytes, more than the 32 at hand. The old buffer may be freed only
    // once the new one exists, or the contents checked below would be lost.
    Allocs::failAllocate = true;
    const std::vector<uint8_t> more = pattern(100);
    EXPECT_EQ(s.write(more.data(), 100), 0u);
    EXPECT_EQ(s.getLastError(), HV_STATUS_STREAM_OUT_OF_MEMORY);
    EXPECT_EQ(std::vector<uint8_t>(s.data(), s.data() + s.size()), data);
  }
  EXPECT_EQ(Allocs::reallocations, 0);
  // Three frees from the growths and one from the destructor; the failed growth adds none.
  EXPECT_EQ(Allocs::frees, 4);
}

TEST(DynamicMemStream, SizeLimitIsCheckedWithoutOverflow) {
  auto s = openStream(16);
  // Seeking past the end is allowed and stores nothing: size stays 0 and capacity 16 until a write
  // succeeds.
  ASSERT_EQ(s->seek(HVDynamicMemStream::kMaxSize, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  uint8_t b = 1;
  // 2^31 - 1 + 1 bytes would be needed: refused before any allocation.
  EXPECT_EQ(s->write(&b, 1), 0u);
  EXPECT_EQ(s->getLastError(), HV_STATUS_STREAM_OUT_OF_MEMORY);
  EXPECT_EQ(s->size(), 0u);
  EXPECT_EQ(s->capacity(), 16u);
  // A position beyond the largest size cannot be reached either.
  EXPECT_EQ(s->seek(1, HV_SEEK_CUR), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  // The target would be 2^32 - 2, beyond a signed 32-bit integer, so the sum has to be formed in a
  // wider type.
  EXPECT_EQ(s->seek(INT32_MAX, HV_SEEK_CUR), HV_STATUS_STREAM_INVALID_ARGUMENTS);
  EXPECT_EQ(s->tell(), HVDynamicMemStream::kMaxSize);
  std::vector<uint8_t> big(4096);
  // 100 bytes would still fit below the limit, but the write of 4096 is refused whole.
  ASSERT_EQ(s->seek(HVDynamicMemStream::kMaxSize - 100, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->write(big.data(), 4096), 0u);
}

TEST(DynamicMemStream, SeekRules) {
  auto s = openStream();
  const std::vector<uint8_t> data = pattern(50);
  ASSERT_EQ(s->write(data.data(), 50), 50u);
  // The cases run in order on one stream, each starting at the position the previous one left: 10,
  // then 10 + 5 = 15, then 50 - 5 = 45. A target below zero (45 - 46 = -1) is a plain failure,
  // while an offset outside 32 bits is an invalid argument; both keep the position at 45. The last
  // case lands at 50 + 100 = 150, past the end.
  struct Case { int64_t offset; HVSeekDir origin; HVStatus status; int64_t position; };
  const Case cases[] = {
      {10, HV_SEEK_BEGIN, HV_STATUS_SUCCESS, 10},
      {5, HV_SEEK_CUR, HV_STATUS_SUCCESS, 15},
      {-5, HV_SEEK_END, HV_STATUS_SUCCESS, 45},
      {-46, HV_SEEK_CUR, HV_STATUS_FAILURE, 45},
      {-1, HV_SEEK_BEGIN, HV_STATUS_FAILURE, 45},
      {int64_t{1} << 31, HV_SEEK_BEGIN, HV_STATUS_STREAM_INVALID_ARGUMENTS, 45},
      {-(int64_t{1} << 31) - 1, HV_SEEK_END, HV_STATUS_STREAM_INVALID_ARGUMENTS, 45},
      {0, static_cast<HVSeekDir>(1), HV_STATUS_FAILURE, 45},
      {0, static_cast<HVSeekDir>(5), HV_STATUS_FAILURE, 45},
      {100, HV_SEEK_END, HV_STATUS_SUCCESS, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.origin);
    EXPECT_EQ(s->seek(c.offset, c.origin), c.status);
    EXPECT_EQ(s->tell(), c.position);
  }
}

TEST(DynamicMemStream, DataSurviveCloseAndOpen) {
  auto s = openStream();
  const std::vector<uint8_t> data = pattern(30);
  ASSERT_EQ(s->write(data.data(), 30), 30u);
  EXPECT_EQ(s->close(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(s->isOpen());
  uint8_t b = 0;
  // While closed, the stream transfers nothing and reports position -1.
  EXPECT_EQ(s->read(&b, 1), 0u);
  EXPECT_EQ(s->write(&b, 1), 0u);
  EXPECT_EQ(s->tell(), -1);
  EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_FAILURE);
  EXPECT_EQ(s->initialize(10, 1.5f), HV_STATUS_SUCCESS);
  // Re-initialising a closed stream replaces its data; reopen and refill.
  ASSERT_EQ(s->open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(s->size(), 0u);
  ASSERT_EQ(s->write(data.data(), 30), 30u);
  ASSERT_EQ(s->close(), HV_STATUS_SUCCESS);
  ASSERT_EQ(s->open(), HV_STATUS_SUCCESS);
  // Reopening rewinds to the start but keeps the 30 bytes.
  EXPECT_EQ(s->tell(), 0);
  std::vector<uint8_t> back(30);
  EXPECT_EQ(s->read(back.data(), 30), 30u);
  EXPECT_EQ(back, data);
  // On an open stream initialize() is refused, and the data must survive the attempt.
  EXPECT_EQ(s->initialize(10, 1.5f), HV_STATUS_STREAM_INVALID_STATE);
  EXPECT_EQ(s->size(), 30u);
}

TEST(DynamicMemStream, DuplicateOwnsACopyAndStartsClosed) {
  auto s = openStream(64);
  const std::vector<uint8_t> data = pattern(100);
  ASSERT_EQ(s->write(data.data(), 100), 100u);
  // The caller owns the duplicate, hence the unique_ptr.
  std::unique_ptr<HVStream> copy(s->duplicate());
  ASSERT_NE(copy, nullptr);
  auto* mem = dynamic_cast<HVDynamicMemStream*>(copy.get());
  ASSERT_NE(mem, nullptr);
  EXPECT_FALSE(copy->isOpen());
  // The capacity is carried over as well, not trimmed to the data: 64 * 1.6 gives 102 for 100
  // bytes.
  EXPECT_EQ(mem->capacity(), s->capacity());
  EXPECT_EQ(mem->size(), 100u);
  ASSERT_EQ(copy->open(), HV_STATUS_SUCCESS);
  uint8_t x = 0xEE;
  // The copy opens at position 0, so this overwrites its first byte. The original still has its
  // own there, which proves that the buffers are separate.
  ASSERT_EQ(copy->write(&x, 1), 1u);
  EXPECT_EQ(s->data()[0], data[0]);
  std::vector<uint8_t> back(100);
  ASSERT_EQ(copy->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  EXPECT_EQ(copy->read(back.data(), 100), 100u);
  EXPECT_EQ(back[0], 0xEE);
  EXPECT_TRUE(std::equal(back.begin() + 1, back.end(), data.begin() + 1));
  EXPECT_STREQ(copy->getID(), "hv_dynamicmemstream:");
}

}  // namespace
}  // namespace Halvern
