/*
 * Checks reading and writing of the eight bytes that open a file, four of magic and four of
 * version. Streams are built byte by byte, read into a version object, and judged by status,
 * stored bytes and stream position. The write test closes the circle by reading back what was
 * written.
 */
#include "ox3/file_header.h"

#include <gtest/gtest.h>

#include "tests/ox3/ox3_bytes.h"

namespace Halvern {
namespace {

using test::Bytes;
using test::memoryStreamWith;
using test::OX3Bytes;

struct VersionCase {
  uint8_t v[4];
  HVStatus status;
};

// The version 3, 0, 26, 0x73 is the current one. Otherwise bytes 1 and 2 must be 0 and 26, and the
// last byte, taken as signed, may not exceed 0x73: 0x74 is 116 against 115 and fails, while 0x90
// is -112 and passes.
const VersionCase kVersionCases[] = {
    {{3, 0, 26, 0x73}, HV_STATUS_SUCCESS},
    {{3, 0, 26, 0x72}, HV_STATUS_SUCCESS},
    {{3, 0, 26, 0x00}, HV_STATUS_SUCCESS},
    {{3, 0, 26, 0x74}, HV_STATUS_OX3_BAD_VERSION},
    {{3, 0, 26, 0x90}, HV_STATUS_SUCCESS},  // negative as a signed byte
    {{3, 0, 26, 0x7F}, HV_STATUS_OX3_BAD_VERSION},
    {{7, 0, 26, 0x73}, HV_STATUS_SUCCESS},  // byte 0 only counts in the exact test
    {{3, 1, 26, 0x73}, HV_STATUS_OX3_BAD_VERSION},
    {{3, 0, 25, 0x73}, HV_STATUS_OX3_BAD_VERSION},
    {{1, 0, 0, 0}, HV_STATUS_OX3_BAD_VERSION},  // an older-generation stream
};

TEST(FileHeader, AcceptsVersionsByTheRule) {
  for (const auto& c : kVersionCases) {
    SCOPED_TRACE(testing::PrintToString(Bytes(c.v, c.v + 4)));
    OX3Bytes b;
    b.header(c.v[0], c.v[1], c.v[2], c.v[3]);
    auto s = memoryStreamWith(b.bytes);
    HVOX3FileVersion version;
    EXPECT_EQ(version.readHeader(*s), c.status);
    // The file's bytes stay in the object, refused or not.
    EXPECT_EQ(version, HVOX3FileVersion(c.v[0], c.v[1], c.v[2], c.v[3]));
    // All eight bytes are consumed even when the version is refused.
    EXPECT_EQ(s->tell(), 8);
  }
}

TEST(FileHeader, ShortStreamIsAReadError) {
  OX3Bytes b;
  b.header();
  // Covers every length short of a full header, the empty stream included. The status is a read
  // error even where the magic is complete.
  for (size_t n = 0; n < 8; ++n) {
    auto s = memoryStreamWith(Bytes(b.bytes.begin(), b.bytes.begin() + n));
    HVOX3FileVersion version;
    EXPECT_EQ(version.readHeader(*s), HV_STATUS_OX3_READ_ERROR) << n;
  }
}

TEST(FileHeader, AnyWrongMagicByteIsABadVersion) {
  for (int i = 0; i < 4; ++i) {
    OX3Bytes b;
    b.header();
    b.bytes[i] ^= 0x20;
    auto s = memoryStreamWith(b.bytes);
    HVOX3FileVersion version;
    EXPECT_EQ(version.readHeader(*s), HV_STATUS_OX3_BAD_VERSION) << i;
  }
}

TEST(FileHeader, WritesWhatItReads) {
  HVOX3FileVersion version(3, 0, 26, 0x42);
  auto s = memoryStreamWith({});
  ASSERT_EQ(version.writeHeader(*s), HV_STATUS_SUCCESS);
  OX3Bytes expected;
  expected.header(3, 0, 26, 0x42);
  EXPECT_EQ(test::contentsOf(*s), expected.bytes);
  // Writing left the stream at its end, so it has to go back before the header can be read.
  EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3FileVersion back;
  EXPECT_EQ(back.readHeader(*s), HV_STATUS_SUCCESS);
  EXPECT_EQ(back, version);

  HVOX3FileVersion current;
  current.setCurrent();
  EXPECT_EQ(current, HVOX3FileVersion(3, 0, 26, 0x73));
  EXPECT_TRUE(current.isSupported());
}

}  // namespace
}  // namespace Halvern
