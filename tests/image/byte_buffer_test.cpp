/*
 * Pins down how a byte buffer manages its storage through resizing, filling and moving. Growth may
 * move the data but keeps its contents, while shrinking changes only the size. Pointer comparisons
 * show whether storage was kept, replaced or handed over.
 */
#include "image/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace Halvern {
namespace {

TEST(ByteBuffer, NewBufferHasNoStorage) {
  HVByteBuffer b;
  EXPECT_EQ(b.getData(), nullptr);
  EXPECT_EQ(b.getSize(), 0u);
  EXPECT_EQ(b.getCapacity(), 0u);
  EXPECT_FALSE(b.wasReallocated());
  // The result is false here because there is still no storage, although zero bytes were asked
  // for; a buffer that has storage returns true for the same call.
  EXPECT_FALSE(b.resize(0));
  EXPECT_FALSE(b.wasReallocated());
  b.fill(0xAB);  // nothing to fill
  EXPECT_EQ(b.getData(), nullptr);
}

TEST(ByteBuffer, GrowsButNeverShrinks) {
  HVByteBuffer b;
  ASSERT_TRUE(b.resize(100));
  EXPECT_TRUE(b.wasReallocated());
  EXPECT_EQ(b.getCapacity(), 100u);
  for (uint32_t i = 0; i < 100; ++i) b.getData()[i] = static_cast<uint8_t>(i);
  uint8_t* before = b.getData();

  ASSERT_TRUE(b.resize(60));
  EXPECT_FALSE(b.wasReallocated());
  EXPECT_EQ(b.getSize(), 60u);
  EXPECT_EQ(b.getCapacity(), 100u);
  EXPECT_EQ(b.getData(), before);

  ASSERT_TRUE(b.resize(100));  // within the capacity: the data does not move
  EXPECT_FALSE(b.wasReallocated());
  EXPECT_EQ(b.getData(), before);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(b.getData()[i], i);

  ASSERT_TRUE(b.resize(0));  // storage kept
  EXPECT_NE(b.getData(), nullptr);

  ASSERT_TRUE(b.resize(5000));  // growth keeps the first bytes
  EXPECT_TRUE(b.wasReallocated());
  EXPECT_EQ(b.getCapacity(), 5000u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(b.getData()[i], i);
}

TEST(ByteBuffer, FillCoversOnlyTheCurrentSize) {
  HVByteBuffer b;
  ASSERT_TRUE(b.resize(100));
  b.fill(0x11);
  ASSERT_TRUE(b.resize(60));
  b.fill(0xFF);
  // Reads past the size of 60 but within the capacity of 100, where the earlier 0x11 bytes must
  // survive.
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(b.getData()[i], i < 60 ? 0xFF : 0x11) << i;
  }
}

TEST(ByteBuffer, MovesTakeTheStorage) {
  HVByteBuffer a;
  ASSERT_TRUE(a.resize(32));
  a.fill(7);
  uint8_t* data = a.getData();
  HVByteBuffer b(std::move(a));
  EXPECT_EQ(b.getData(), data);
  EXPECT_EQ(b.getSize(), 32u);
  // The source must give up its pointer, so that the storage has a single owner.
  EXPECT_EQ(a.getData(), nullptr);  // NOLINT(bugprone-use-after-move)
  HVByteBuffer c;
  c = std::move(b);
  EXPECT_EQ(c.getData(), data);
  EXPECT_EQ(c.getCapacity(), 32u);
}

}  // namespace
}  // namespace Halvern
