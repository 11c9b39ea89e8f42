// Writing a node whose payload still lies in the stream it was read from:
// the stream, when it was open, is left where its owner had it, and a
// position that cannot be restored is a failure, not a quiet success.
#include <gtest/gtest.h>

#include "ox3/item_key.h"
#include "ox3/item_tree.h"
#include "tests/ox3/ox3_bytes.h"
#include "tests/support/fake_stream_testutil.h"

namespace Halvern {
namespace {

using test::Bytes;

constexpr int64_t kOwnerPosition = 5;

// A stream whose seek back to the owner's position fails once the payload
// has been read from it.
class PositionLosingStream final : public HVFakeStream {
 public:
  using HVFakeStream::HVFakeStream;
  uint32_t read(void* buffer, uint32_t count) override {
    readSome_ = true;
    return HVFakeStream::read(buffer, count);
  }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override {
    if (failRestore && readSome_ && origin == HV_SEEK_BEGIN && offset == kOwnerPosition) {
      return HV_STATUS_OX3_IO_ERROR;
    }
    return HVFakeStream::seek(offset, origin);
  }
  bool failRestore = false;

 private:
  bool readSome_ = false;
};

const Bytes kPayload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST(ItemRangeWrite, LeavesAnOpenStreamWhereItsOwnerHadIt) {
  PositionLosingStream source(kPayload);
  ASSERT_EQ(source.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.seek(kOwnerPosition, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3ItemNode node(nullptr, HVOX3ItemKey(3, 0, 0, 7));
  node.setStreamRange(&source, 2, 6);
  auto out = test::memoryStreamWith({});
  ASSERT_EQ(node.write(*out), HV_STATUS_SUCCESS);
  EXPECT_EQ(source.tell(), kOwnerPosition);
  EXPECT_TRUE(source.isOpen());
  const Bytes written = test::contentsOf(*out);
  ASSERT_GE(written.size(), 6u);
  EXPECT_EQ(Bytes(written.end() - 6, written.end()),
            Bytes(kPayload.begin() + 2, kPayload.begin() + 8));
}

TEST(ItemRangeWrite, APositionThatCannotBeRestoredFailsTheWrite) {
  PositionLosingStream source(kPayload);
  source.failRestore = true;
  ASSERT_EQ(source.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source.seek(kOwnerPosition, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3ItemNode node(nullptr, HVOX3ItemKey(3, 0, 0, 7));
  node.setStreamRange(&source, 2, 6);
  auto out = test::memoryStreamWith({});
  EXPECT_EQ(node.write(*out), HV_STATUS_OX3_IO_ERROR);
}

TEST(ItemRangeWrite, AClosedStreamIsClosedAgainAfterTheCopy) {
  PositionLosingStream source(kPayload);
  HVOX3ItemNode node(nullptr, HVOX3ItemKey(3, 0, 0, 7));
  node.setStreamRange(&source, 0, HVOX3LengthToEnd);
  auto out = test::memoryStreamWith({});
  ASSERT_EQ(node.write(*out), HV_STATUS_SUCCESS);
  EXPECT_FALSE(source.isOpen());
  const Bytes written = test::contentsOf(*out);
  ASSERT_GE(written.size(), kPayload.size());
  EXPECT_EQ(Bytes(written.end() - static_cast<int64_t>(kPayload.size()), written.end()), kPayload);
}

}  // namespace
}  // namespace Halvern
