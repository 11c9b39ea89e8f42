/*
 * Feeds hand-built byte streams to the readers for OX2 headers, subband headers, tile entries and
 * band code segments, and checks the returned status and the decoded fields. Small builders write
 * each structure word by word and operator+ joins them, so a test can drop, cut or corrupt a
 * single piece. The bytes pass through memoryStream into a reader, and fields are compared once
 * the read has succeeded. Two kinds of failure are kept apart throughout: a stream that ends too
 * early must give a read error, while complete bytes with impossible values must give a bad
 * marker, version or file status.
 */
#include "ox2/ox2_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/status.h"
#include "tools/ox2_stream_writer.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;
using ox2test::memoryStream;
using ox2test::putU32;

// "ovrn", version, B, L, W, H and 3L + 1 subband offsets (all 0x100 + i).
Bytes headerStart(uint8_t major, uint8_t minor, uint32_t bands, uint32_t levels, uint32_t width,
                  uint32_t height) {
  // The magic fills bytes 0 to 3 and the version bytes 4 to 6, so the fixed 0x2A sits at index 6,
  // where ChecksVersions overwrites it. Four words follow, then the offsets, which all differ so
  // that a skipped or swapped one is noticed. With 2 levels there are 7 offsets and 23 + 28 = 51
  // bytes.
  Bytes b = {'o', 'v', 'r', 'n', major, minor, 0x2A};
  putU32(b, bands);
  putU32(b, levels);
  putU32(b, width);
  putU32(b, height);
  for (uint32_t i = 0; i < 3 * levels + 1; ++i) putU32(b, 0x100 + i);
  return b;
}

// The left operand is a copy, so shared constants such as kBase stay unchanged when a chain of
// sums starts with them.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes u32(uint32_t v) {
  Bytes b;
  putU32(b, v);
  return b;
}

// Coordinates are signed here but go out as 32-bit words: -1 becomes FF FF FF FF, which the reader
// has to take as negative again for the negative cases to be refused.
Bytes cropField(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t r) {
  Bytes b = {0xFF, 0xD2};
  for (int32_t v : {x0, y0, x1, y1, r}) putU32(b, static_cast<uint32_t>(v));
  return b;
}

const Bytes kEnd = {0xFF, 0xD3};
const Bytes kMeta = {0xFF, 0xD0};

// Expected result for one stream. Failure cases give just the first three members and leave the
// rest at their defaults, because the test looks at no field after a failed read.
struct HeaderCase {
  const char* name;
  Bytes bytes;
  HVStatus status;
  uint32_t metadataOffset = 0;
  bool crop = false;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, r = 0;
};

// Must stay below kEnd and kMeta and above kHeaderCases: namespace-scope objects in one source
// file are constructed in order of definition, and the table copies from all three.
const Bytes kBase = headerStart(1, 1, 3, 2, 400, 800);

// The optional fields have a fixed order, metadata before crop. Two further bytes must follow the
// last field, but their value is free: an unknown marker ends the header just as FF D3 does.
// Without a crop field the crop is the whole image, so 400 x 800 gives the inclusive corners 0, 0
// and 399, 799. A crop may overhang the far edge and is reported unclipped, but its origin must
// lie inside the image at level R.
const HeaderCase kHeaderCases[] = {
    {"end marker only", kBase + kEnd, HV_STATUS_SUCCESS, 0, false, 0, 0, 399, 799, 0},
    {"metadata then end", kBase + kMeta + u32(0x1234) + kEnd, HV_STATUS_SUCCESS, 0x1234, false, 0,
     0, 399, 799, 0},
    {"metadata then an unknown marker", kBase + kMeta + u32(77) + Bytes{0xFF, 0x12},
     HV_STATUS_SUCCESS, 77, false, 0, 0, 399, 799, 0},
    {"metadata, crop, end", kBase + kMeta + u32(9) + cropField(10, 20, 109, 219, 1) + kEnd,
     HV_STATUS_SUCCESS, 9, true, 10, 20, 109, 219, 1},
    {"crop before metadata ends the header", kBase + cropField(1, 2, 3, 4, 0) + kMeta + u32(9),
     HV_STATUS_SUCCESS, 0, true, 1, 2, 3, 4, 0},
    {"crop then any marker", kBase + cropField(1, 2, 3, 4, 2) + Bytes{0x00, 0x00},
     HV_STATUS_SUCCESS, 0, true, 1, 2, 3, 4, 2},
    {"no marker at all", kBase + Bytes{0x12, 0x34}, HV_STATUS_SUCCESS, 0, false, 0, 0, 399, 799,
     0},
    {"crop far edge overhangs", kBase + cropField(0, 0, 5000, 5000, 2) + kEnd, HV_STATUS_SUCCESS,
     0, true, 0, 0, 5000, 5000, 2},
    {"ends after the offsets", kBase, HV_STATUS_OX2_READ_ERROR},
    {"ends inside the first marker", kBase + Bytes{0xFF}, HV_STATUS_OX2_READ_ERROR},
    {"ends inside the metadata field", kBase + kMeta + Bytes{0, 0, 1}, HV_STATUS_OX2_READ_ERROR},
    {"ends inside the crop field", kBase + Bytes{0xFF, 0xD2, 0, 0, 0, 1}, HV_STATUS_OX2_READ_ERROR},
    {"ends behind the crop field", kBase + cropField(1, 2, 3, 4, 0), HV_STATUS_OX2_READ_ERROR},
    {"wrong magic", Bytes{'o', 'v', 'r', 'x'} + Bytes(40, 0), HV_STATUS_OX2_NOT_OX2_FILE},
    {"too many levels", headerStart(1, 0, 1, 32, 10, 10) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    {"too many bands", headerStart(1, 0, 256, 1, 10, 10) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    {"no width", headerStart(1, 0, 1, 1, 0, 10) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    {"no height", headerStart(1, 0, 1, 1, 10, 0) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    {"width beyond 31 bits", headerStart(1, 0, 1, 1, 0x80000000u, 10) + kEnd,
     HV_STATUS_OX2_BAD_MARKER},
    {"crop x0 above x1", kBase + cropField(5, 0, 4, 10, 0) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    {"crop y0 negative", kBase + cropField(0, -1, 4, 10, 0) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    {"crop R above L", kBase + cropField(0, 0, 4, 10, 3) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    {"crop R negative", kBase + cropField(0, 0, 4, 10, -1) + kEnd, HV_STATUS_OX2_BAD_MARKER},
    // At level 2 the 400 x 800 image has columns 0 ... 99.
    {"crop origin outside level R", kBase + cropField(100, 0, 120, 10, 2) + kEnd,
     HV_STATUS_OX2_BAD_MARKER},
};

TEST(OX2Header, ParsesFieldsAndStatuses) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    auto stream = memoryStream(c.bytes);
    HVOX2Header header;
    // A wrong status leaves the whole test, so later table entries are not run; the trace names
    // the case that stopped it.
    ASSERT_EQ(header.read(*stream), c.status);
    if (c.status != HV_STATUS_SUCCESS) continue;
    EXPECT_EQ(header.metadataOffset, c.metadataOffset);
    EXPECT_EQ(header.cropFlag, c.crop);
    EXPECT_EQ(header.cropX0, c.x0);
    EXPECT_EQ(header.cropY0, c.y0);
    EXPECT_EQ(header.cropX1, c.x1);
    EXPECT_EQ(header.cropY1, c.y1);
    EXPECT_EQ(header.removedLevels, c.r);
  }
}

TEST(OX2Header, ReadsGeometryAndSubbandOffsets) {
  auto stream = memoryStream(kBase + kEnd);
  HVOX2Header header;
  ASSERT_EQ(header.read(*stream), HV_STATUS_SUCCESS);
  EXPECT_EQ(header.version[0], 1);
  EXPECT_EQ(header.version[1], 1);
  EXPECT_EQ(header.version[2], 0x2A);
  EXPECT_EQ(header.bandCount, 3u);
  EXPECT_EQ(header.levelCount, 2u);
  EXPECT_EQ(header.width, 400u);
  EXPECT_EQ(header.height, 800u);
  // Both sizes are asserted, not just expected, because the loop below indexes seven entries and
  // would run past a shorter vector.
  ASSERT_EQ(header.subbandCount, 7u);
  ASSERT_EQ(header.subbandOffsets.size(), 7u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(header.subbandOffsets[i], 0x100 + i);
  // The corners are inclusive, so the width is 399 - 0 + 1 = 400.
  EXPECT_EQ(header.cropWidth(), 400);
  EXPECT_EQ(header.cropHeight(), 800);
  // The header ends behind FF D3.
  EXPECT_EQ(stream->tell(), static_cast<int64_t>((kBase + kEnd).size()));

  // No levels: the image itself is the only subband.
  auto single = memoryStream(headerStart(0, 3, 1, 0, 5, 3) + kEnd);
  // The same object is read a second time on purpose: the single offset must replace the seven
  // from the first read, not be appended to them.
  ASSERT_EQ(header.read(*single), HV_STATUS_SUCCESS);
  EXPECT_EQ(header.subbandCount, 1u);
  EXPECT_EQ(header.subbandOffsets, std::vector<uint32_t>{0x100});
}

TEST(OX2Header, ChecksVersions) {
  struct VersionCase {
    uint8_t version[3];
    HVStatus status;
  };
  // With major version 0 even the highest minor passes. Major 1 passes with minor 0 and 1 and
  // fails from 2 on, and the third byte makes no difference, as 1.1.200 shows.
  const VersionCase cases[] = {
      {{0, 0, 0}, HV_STATUS_SUCCESS},          {{0, 9, 5}, HV_STATUS_SUCCESS},
      {{0, 255, 255}, HV_STATUS_SUCCESS},      {{1, 0, 0}, HV_STATUS_SUCCESS},
      {{1, 1, 200}, HV_STATUS_SUCCESS},        {{1, 2, 0}, HV_STATUS_OX2_BAD_VERSION},
      {{2, 0, 0}, HV_STATUS_OX2_BAD_VERSION},  {{255, 0, 0}, HV_STATUS_OX2_BAD_VERSION},
  };
  for (const auto& c : cases) {
    // The casts are needed because a uint8_t would be printed as a character.
    SCOPED_TRACE(testing::Message() << int(c.version[0]) << "." << int(c.version[1]));
    EXPECT_EQ(checkOX2Version(c.version), c.status);
    // The same version goes through the full reader as well, so the free function and
    // HVOX2Header::read must agree. The rest of the header is valid, which leaves the version as
    // the one possible reason for a failure.
    Bytes bytes = headerStart(c.version[0], c.version[1], 1, 0, 4, 4) + kEnd;
    bytes[6] = c.version[2];
    auto stream = memoryStream(bytes);
    HVOX2Header header;
    EXPECT_EQ(header.read(*stream), c.status);
  }
}

TEST(OX2Header, GivesTheMetadataOffset) {
  // One variable serves all calls. It holds 4321 when the stream without a metadata field is read,
  // so the 0 expected there must have been written by that call.
  uint32_t offset = 99;
  auto with = memoryStream(kBase + kMeta + u32(4321) + kEnd);
  ASSERT_EQ(readOX2MetadataOffset(*with, offset), HV_STATUS_SUCCESS);
  EXPECT_EQ(offset, 4321u);
  auto without = memoryStream(kBase + kEnd);
  ASSERT_EQ(readOX2MetadataOffset(*without, offset), HV_STATUS_SUCCESS);
  EXPECT_EQ(offset, 0u);
  auto broken = memoryStream(Bytes{'o', 'v', 'r', 'n', 1});
  EXPECT_EQ(readOX2MetadataOffset(*broken, offset), HV_STATUS_OX2_READ_ERROR);
  EXPECT_EQ(offset, 0u);
}

TEST(OX2Header, CutOrCorruptHeadersGiveAStatus) {
  // All optional fields are present, so the cuts fall in each part of the layout: 51 bytes of
  // base, 6 of metadata, 22 of crop and 2 of end marker make 81.
  const Bytes full = kBase + kMeta + u32(1000) + cropField(10, 20, 109, 219, 1) + kEnd;
  for (size_t n = 0; n < full.size() - 2; ++n) {
    SCOPED_TRACE(n);
    // Cut before the final marker: always a read error (or a wrong magic for
    // a cut inside it, which reads as a short read too).
    auto stream = memoryStream(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
    HVOX2Header header;
    EXPECT_EQ(header.read(*stream), HV_STATUS_OX2_READ_ERROR);
  }
  for (size_t i = 0; i < full.size(); ++i) {
    // Flips the lowest bit, the highest bit and then all bits of one byte, which turns small
    // counts into slightly wrong, huge or negative values.
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      Bytes bad = full;
      bad[i] ^= x;
      auto stream = memoryStream(bad);
      HVOX2Header header;
      const HVStatus s = header.read(*stream);
      // Success is allowed, since many changes still give a valid header: a width of 400 (0x190)
      // with its lowest bit flipped is 401. Only the invariants below must hold then.
      if (s != HV_STATUS_SUCCESS) continue;
      // Whatever is accepted describes an image.
      EXPECT_GT(header.width, 0u);
      EXPECT_LE(header.levelCount, kOX2MaxLevels);
      EXPECT_EQ(header.subbandOffsets.size(), 3 * header.levelCount + 1);
      EXPECT_LE(header.cropX0, header.cropX1);
      EXPECT_GE(header.removedLevels, 0);
    }
  }
}

TEST(OX2SubbandHeader, ReadsMarkerDitherAndTileCount) {
  HVOX2SubbandHeader sb;
  // The count bytes 0, 0, 1, 2 give 0x102, which fixes the byte order as most significant first.
  auto good = memoryStream(Bytes{0xFF, 0xAC, 5, 7, 0, 0, 1, 2});
  ASSERT_EQ(readOX2SubbandHeader(*good, sb), HV_STATUS_SUCCESS);
  EXPECT_EQ(sb.ditherX, 5);
  EXPECT_EQ(sb.ditherY, 7);
  EXPECT_EQ(sb.tileCount, 0x102u);

  auto wrong = memoryStream(Bytes{0xFF, 0xAA, 5, 7, 0, 0, 1, 2});
  EXPECT_EQ(readOX2SubbandHeader(*wrong, sb), HV_STATUS_OX2_BAD_MARKER);
  const Bytes full = {0xFF, 0xAC, 5, 7, 0, 0, 1, 2};
  // Even a cut inside the marker, at 0 or 1 bytes, counts as a read error and not as a bad marker.
  for (size_t n = 0; n < full.size(); ++n) {
    auto cut = memoryStream(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_EQ(readOX2SubbandHeader(*cut, sb), HV_STATUS_OX2_READ_ERROR) << n;
  }
}

TEST(OX2TileEntry, ReadsOffsetsAndRectangle) {
  // Entries start behind the 8-byte subband header. Each has one word per band and four for the
  // rectangle, so with 3 bands entry 2 starts at 8 + 2 * 28 = 64.
  EXPECT_EQ(tileEntryOffset(3, 0), 8u);
  EXPECT_EQ(tileEntryOffset(3, 2), 8u + 2 * 7 * 4);
  // No wrap for counts a stream may claim.
  EXPECT_EQ(tileEntryOffset(255, 0xFFFFFFFFu), 8 + uint64_t{0xFFFFFFFFu} * 259 * 4);

  const Bytes bytes = u32(0) + u32(500) + u32(600) + u32(1) + u32(2) + u32(63) + u32(64);
  auto stream = memoryStream(bytes);
  HVOX2TileEntry entry(3);
  ASSERT_EQ(entry.read(*stream), HV_STATUS_SUCCESS);
  EXPECT_EQ(entry.getBandOffsets(), (std::vector<uint32_t>{0, 500, 600}));
  // Band 0 has offset 0, which is passed over: the result is the first nonzero offset, and 0 if
  // there is none, as the second entry shows.
  EXPECT_EQ(entry.firstOffset(), 500u);
  // A band index beyond the three stored ones yields 0 and does not read outside the vector.
  EXPECT_EQ(entry.getBandOffset(7), 0u);
  EXPECT_EQ(entry.x0, 1);
  EXPECT_EQ(entry.y0, 2);
  EXPECT_EQ(entry.x1, 63);
  EXPECT_EQ(entry.y1, 64);

  HVOX2TileEntry none(2);
  auto zeros = memoryStream(u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0));
  ASSERT_EQ(none.read(*zeros), HV_STATUS_SUCCESS);
  EXPECT_EQ(none.firstOffset(), 0u);

  for (size_t n = 0; n < bytes.size(); ++n) {
    auto cut = memoryStream(Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_EQ(entry.read(*cut), HV_STATUS_OX2_READ_ERROR) << n;
  }
}

// A band code segment: marker, counts, symbols, step, block size, offsets.
Bytes bandCodes(const Bytes& counts, const Bytes& symbols, float step, uint32_t bw, uint32_t bh,
                const std::vector<uint32_t>& offsets) {
  // Nothing here checks that the parts agree. The caller must pass as many symbols as the counts
  // add up to, or the reader takes the step from the wrong position; offsets may be too few on
  // purpose.
  Bytes b = {0xFF, 0xAA};
  b = b + counts + symbols;
  uint32_t bits;
  // Copies the bit pattern of the float, where a cast would convert the value: 2.5f is stored as
  // 0x40200000, not as 2.
  std::memcpy(&bits, &step, 4);
  b = b + u32(bits) + u32(bw) + u32(bh);
  for (uint32_t o : offsets) b = b + u32(o);
  return b;
}

// Places not named stay 0. A single count is one byte and ends at 255, so totals of 256 and more
// have to be spread over two places.
Bytes counts16(std::initializer_list<std::pair<int, uint8_t>> set) {
  Bytes c(16, 0);
  for (auto [k, v] : set) c[static_cast<size_t>(k)] = v;
  return c;
}

TEST(OX2BandCodes, ReadsTablesStepAndBlockOffsets) {
  // A 7 x 5 tile in 4 x 4 blocks: ceil(5/4) x ceil(7/4) = 4 blocks.
  const Bytes bytes = bandCodes(counts16({{0, 1}, {2, 2}}), Bytes{9, 8, 7}, 2.5f, 4, 4,
                                {100, 110, 120, 130});
  auto stream = memoryStream(bytes);
  HVOX2BandCodes codes;
  // The tile size comes from the caller, not from the segment, and the reader needs it to know how
  // many block offsets follow.
  ASSERT_EQ(codes.read(*stream, 7, 5), HV_STATUS_SUCCESS);
  EXPECT_EQ(codes.codeCounts[0], 1);
  EXPECT_EQ(codes.codeCounts[2], 2);
  EXPECT_EQ(codes.symbols, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(codes.step, 2.5f);
  EXPECT_EQ(codes.blockWidth, 4u);
  EXPECT_EQ(codes.blockHeight, 4u);
  EXPECT_EQ(codes.blockColumns, 2u);
  EXPECT_EQ(codes.blockRows, 2u);
  EXPECT_EQ(codes.blockCount, 4u);
  EXPECT_EQ(codes.blockOffsets, (std::vector<uint32_t>{100, 110, 120, 130}));
  EXPECT_EQ(stream->tell(), static_cast<int64_t>(bytes.size()));

  for (size_t n = 0; n < bytes.size(); ++n) {
    auto cut = memoryStream(Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_EQ(codes.read(*cut, 7, 5), HV_STATUS_OX2_READ_ERROR) << n;
  }
}

TEST(OX2BandCodes, RefusesSegmentsThatCannotBeDecoded) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t tw, th;
    HVStatus status;
  };
  Bytes many = counts16({{7, 200}, {8, 57}});  // 257 codes
  // A 4 x 4 tile in 4 x 4 blocks needs exactly one offset, so each of those segments is complete
  // and its status comes from the value under test. The huge tile checks the width of the
  // arithmetic: (2^31 - 1) squared wraps to 1 in 32 bits, and the one offset present would then
  // satisfy the reader.
  const Case cases[] = {
      {"wrong marker", Bytes{0xFF, 0xAC} + Bytes(40, 0), 4, 4, HV_STATUS_OX2_BAD_MARKER},
      {"block width 0", bandCodes(counts16({}), {}, 1, 0, 4, {1}), 4, 4, HV_STATUS_OX2_BAD_MARKER},
      {"block height 0", bandCodes(counts16({}), {}, 1, 4, 0, {1}), 4, 4,
       HV_STATUS_OX2_BAD_MARKER},
      {"more than 256 codes", bandCodes(many, Bytes(257, 1), 1, 4, 4, {1}), 4, 4,
       HV_STATUS_OX2_BAD_MARKER},
      {"256 codes", bandCodes(counts16({{7, 255}, {8, 1}}), Bytes(256, 1), 1, 4, 4, {1}), 4, 4,
       HV_STATUS_SUCCESS},
      // 2^31 - 1 squared blocks of one sample cannot be in a 32-bit stream.
      {"block count beyond any stream", bandCodes(counts16({}), {}, 1, 1, 1, {1}), 0x7FFFFFFF,
       0x7FFFFFFF, HV_STATUS_OX2_READ_ERROR},
      // 2^28 offsets claimed, two present: a read error, not a 1 GiB array.
      {"block count beyond this stream", bandCodes(counts16({}), {}, 1, 1, 1, {1, 2}), 1 << 14,
       1 << 14, HV_STATUS_OX2_READ_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = memoryStream(c.bytes);
    HVOX2BandCodes codes;
    EXPECT_EQ(codes.read(*stream, c.tw, c.th), c.status);
  }
}

}  // namespace
}  // namespace Halvern
