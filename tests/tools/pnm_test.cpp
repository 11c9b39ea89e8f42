/*
 * Checks the PNM reader and writer in memory and on disk, and the conversion between an image and
 * one int32_t plane per band. Valid images come from makeImage, go through the writer and the
 * reader, and are compared field by field with expectSame. Hand-written files go through S and
 * bytesOf, which keep NUL bytes in the raster. Refusals are checked by exact status, and several
 * start from a filled output to prove that a failed call empties it. The tests share no objects.
 */
#include "tools/pnm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Halvern {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A string of every byte of the literal, NULs included.
template <size_t N>
std::string S(const char (&s)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops that one and keeps those written as \x00.
  // The std::string constructor from a bare pointer would stop at the first NUL and cut rasters
  // short.
  return std::string(s, N - 1);
}

// Gives repeatable samples that all lie in 0..maxValue. A zero width or height gives an image
// without samples, which the writer test uses.
HVPnmImage makeImage(uint32_t w, uint32_t h, uint16_t bands, uint16_t maxValue) {
  HVPnmImage img;
  img.width = w;
  img.height = h;
  img.bands = bands;
  img.maxValue = maxValue;
  img.samples.resize(size_t{w} * h * bands);
  for (size_t i = 0; i < img.samples.size(); ++i) {
    // The maximum is widened before adding 1, so 65535 gives a modulus of 65536 instead of
    // wrapping to 0. For a maximum of 255, sample 0 is 0 and sample 1 is 2654435761 % 256 = 177.
    img.samples[i] = static_cast<uint16_t>((i * 2654435761u) % (uint32_t{maxValue} + 1));
  }
  return img;
}

// Uses EXPECT rather than ASSERT, so one failure still reports every field that differs.
void expectSame(const HVPnmImage& a, const HVPnmImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.bands, b.bands);
  EXPECT_EQ(a.maxValue, b.maxValue);
  EXPECT_EQ(a.samples, b.samples);
}

TEST(Pnm, RoundTripsEveryKind) {
  struct Case {
    uint32_t w, h;
    uint16_t bands, maxValue;
  };
  // The maxima sit around the change of sample size: 1 and 255 take one byte, 256, 1000 and 65535
  // take two. Uneven shapes such as 7x3 and 1x9 show up swapped dimensions.
  const Case cases[] = {{1, 1, 1, 255},   {7, 3, 1, 255},   {5, 4, 3, 255},  {1, 9, 3, 1},
                        {6, 2, 1, 65535}, {3, 3, 3, 65535}, {4, 5, 1, 1000}, {2, 2, 3, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << "x" << c.bands << " max " << c.maxValue);
    const HVPnmImage img = makeImage(c.w, c.h, c.bands, c.maxValue);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(writePnm(img, bytes), HV_STATUS_SUCCESS);
    const size_t sampleBytes = c.maxValue > 255 ? 2 : 1;
    // A lower bound only, since the header adds bytes of its own. A 4x5 grey image with maximum
    // 1000 needs at least 20 * 2 = 40.
    EXPECT_GE(bytes.size(), img.samples.size() * sampleBytes);
    HVPnmImage back;
    ASSERT_EQ(readPnm(bytes.data(), bytes.size(), back), HV_STATUS_SUCCESS);
    expectSame(back, img);
    // The width follows the storage size and not the exact maximum: 1 gives 8 bits and 1000 gives
    // 16.
    EXPECT_EQ(back.bitsPerSample(), sampleBytes * 8);
  }
}

TEST(Pnm, WritesTheExpectedBytes) {
  HVPnmImage grey = makeImage(3, 1, 1, 255);
  grey.samples = {0, 128, 255};
  std::vector<uint8_t> bytes;
  ASSERT_EQ(writePnm(grey, bytes), HV_STATUS_SUCCESS);
  EXPECT_EQ(bytes, bytesOf(std::string("P5\n3 1\n255\n") + std::string("\x00\x80\xff", 3)));
  HVPnmImage wide = makeImage(1, 1, 3, 65535);
  wide.samples = {0x0102, 0xA0B0, 0x00FF};
  // The vector still holds the grey file here, so the comparison below also proves that the writer
  // replaces its output instead of appending.
  ASSERT_EQ(writePnm(wide, bytes), HV_STATUS_SUCCESS);
  // Two-byte samples are stored high byte first: 0x0102 becomes 01 02 on any host.
  EXPECT_EQ(bytes,
            bytesOf(std::string("P6\n1 1\n65535\n") + std::string("\x01\x02\xa0\xb0\x00\xff", 6)));
}

TEST(Pnm, ReadsHeaderVariants) {
  struct Case {
    std::string bytes;
    uint32_t w, h;
    uint16_t bands, maxValue;
    std::vector<uint16_t> samples;
  };
  // Covers single spaces, comments between and after numbers, CR and tab as separators, and bytes
  // after the raster, which are ignored. In the last case 300 is above 255, so each sample takes
  // two bytes: 01 2c is 0x012c = 300.
  const Case cases[] = {
      {S("P5 2 1 255 \x01\x02"), 2, 1, 1, 255, {1, 2}},
      {S("P5\n# a comment\n2 # width\n1\n255\n\x01\x02"), 2, 1, 1, 255, {1, 2}},
      {S("P5\r\n2\t1\r\n15\n\x0f\x00"), 2, 1, 1, 15, {15, 0}},
      {S("P6\n1 1\n255\n\x01\x02\x03trailing"), 1, 1, 3, 255, {1, 2, 3}},
      {S("P5\n1 2\n300\n\x01\x2c\x00\x07"), 1, 2, 1, 300, {300, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    HVPnmImage img;
    const auto bytes = bytesOf(c.bytes);
    ASSERT_EQ(readPnm(bytes.data(), bytes.size(), img), HV_STATUS_SUCCESS);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    EXPECT_EQ(img.bands, c.bands);
    EXPECT_EQ(img.maxValue, c.maxValue);
    EXPECT_EQ(img.samples, c.samples);
  }
}

TEST(Pnm, RefusesMalformedFiles) {
  struct Case {
    std::string bytes;
    HVStatus status;
  };
  // Each entry breaks one rule of the header or raster. In the sample case 0x65 is 101, one above
  // the maximum of 100. In the last case 4000000000 squared is 1.6e19, which still fits 64 bits,
  // but three bands push the count past 2^64, so a wrapped size must not pass as a small one.
  const Case cases[] = {
      {S(""), HV_STATUS_IMAGE_READ_ERROR},
      {S("P2\n1 1\n255\n1"), HV_STATUS_IMAGE_READ_ERROR},  // text form
      {S("P7\nWIDTH 1\n"), HV_STATUS_IMAGE_READ_ERROR},
      {S("P55 1 1 255 \x01"), HV_STATUS_IMAGE_READ_ERROR},
      {S("P5\n1\n"), HV_STATUS_IMAGE_READ_ERROR},         // no height
      {S("P5\n0 1\n255\n"), HV_STATUS_IMAGE_READ_ERROR},  // no columns
      {S("P5\n1 0\n255\n"), HV_STATUS_IMAGE_READ_ERROR},
      {S("P5\n1 1\n0\n\x00"), HV_STATUS_IMAGE_READ_ERROR},  // maximum 0
      {S("P5\n1 1\n65536\n\x00\x00"), HV_STATUS_IMAGE_READ_ERROR},
      {S("P5\n99999999999 1\n255\n"), HV_STATUS_IMAGE_READ_ERROR},    // beyond 32 bits
      {S("P5\n1 1\n100\n\x65"), HV_STATUS_IMAGE_READ_ERROR},          // sample above the maximum
      {S("P5\n2 2\n255\n\x01\x02\x03"), HV_STATUS_IMAGE_READ_ERROR},  // short raster
      {S("P5\n1 1\n255"), HV_STATUS_IMAGE_READ_ERROR},                // ends in the header
      {S("P5\n1 1\n255#\n\x01"), HV_STATUS_IMAGE_READ_ERROR},         // comment before the raster
      {S("P5\n1 -1\n255\n\x01"), HV_STATUS_IMAGE_READ_ERROR},
      {S("P6\n4000000000 4000000000\n65535\n\x01"), HV_STATUS_IMAGE_READ_ERROR},  // no room
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starts from a filled image, so the checks below fail if the reader returns an error and
    // leaves old contents behind.
    HVPnmImage img = makeImage(1, 1, 1, 255);
    const auto bytes = bytesOf(c.bytes);
    EXPECT_EQ(readPnm(bytes.data(), bytes.size(), img), c.status);
    EXPECT_TRUE(img.samples.empty());
    EXPECT_EQ(img.width, 0u);
  }
  HVPnmImage img;
  EXPECT_EQ(readPnm(nullptr, 10, img), HV_STATUS_IMAGE_READ_ERROR);
}

TEST(Pnm, RefusesImagesItCannotHold) {
  // The raster is there, but the samples would exceed the reader's limit.
  std::vector<uint8_t> bytes;
  ASSERT_EQ(writePnm(makeImage(16, 16, 3, 255), bytes), HV_STATUS_SUCCESS);
  HVPnmImage img;
  // The limit counts bytes in memory, where a sample is a uint16_t even if the file stores one
  // byte. 16 * 16 * 3 * 2 = 1536, so 1535 is refused and exactly 1536 is accepted.
  EXPECT_EQ(readPnm(bytes.data(), bytes.size(), img, 16 * 16 * 3 * 2 - 1),
            HV_STATUS_IMAGE_ALLOCATION_FAILED);
  EXPECT_TRUE(img.samples.empty());
  EXPECT_EQ(readPnm(bytes.data(), bytes.size(), img, 16 * 16 * 3 * 2), HV_STATUS_SUCCESS);
}

TEST(Pnm, EveryTruncationAndCorruptionGivesAStatus) {
  for (uint16_t maxValue : {uint16_t{255}, uint16_t{4095}}) {
    for (uint16_t bands : {uint16_t{1}, uint16_t{3}}) {
      std::vector<uint8_t> good;
      ASSERT_EQ(writePnm(makeImage(5, 4, bands, maxValue), good), HV_STATUS_SUCCESS);
      // The raster comes last and its size is fixed by the header, so every proper prefix, the
      // empty one included, must be a read error.
      for (size_t n = 0; n < good.size(); ++n) {
        HVPnmImage img;
        ASSERT_EQ(readPnm(good.data(), n, img), HV_STATUS_IMAGE_READ_ERROR) << n;
      }
      // Values picked to disturb the parser: digits change a size or the maximum, '#' opens a
      // comment, and blanks split or join fields. A width of 5 turned into 9, for instance, asks
      // for more raster than there is.
      const uint8_t values[] = {0x00, 0xFF, '0', '9', ' ', '#', '\n', 'P', 0x80};
      for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t v : values) {
          std::vector<uint8_t> bad = good;
          bad[i] = v;
          HVPnmImage img;
          const HVStatus s = readPnm(bad.data(), bad.size(), img);
          // A changed byte can still leave a valid file, for example inside the raster. Success is
          // therefore allowed, but the sample count must match the shape and no sample may exceed
          // the maximum.
          if (s == HV_STATUS_SUCCESS) {
            ASSERT_EQ(img.samples.size(), size_t{img.width} * img.height * img.bands);
            for (uint16_t x : img.samples) ASSERT_LE(x, img.maxValue);
          } else {
            ASSERT_TRUE(s == HV_STATUS_IMAGE_READ_ERROR || s == HV_STATUS_IMAGE_ALLOCATION_FAILED)
                << s;
          }
        }
      }
    }
  }
}

TEST(Pnm, WriterRefusesWhatTheFormatCannotHold) {
  HVPnmImage four = makeImage(2, 2, 4, 255);
  HVPnmImage empty = makeImage(0, 2, 1, 255);
  HVPnmImage zeroMax = makeImage(2, 2, 1, 255);
  zeroMax.maxValue = 0;
  HVPnmImage shortSamples = makeImage(2, 2, 3, 255);
  shortSamples.samples.pop_back();
  HVPnmImage above = makeImage(2, 2, 1, 100);
  above.samples[3] = 101;
  for (const HVPnmImage* img : {&four, &empty, &zeroMax, &shortSamples, &above}) {
    // Filled beforehand to show that a refused write clears the output.
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(writePnm(*img, bytes), HV_STATUS_IMAGE_INVALID_ARGUMENT);
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(Pnm, FilesRoundTrip) {
  // A fixed name in the build directory, so two runs at once in the same directory would disturb
  // each other.
  const std::string path = std::string(HV_TEST_BINARY_DIR) + "/pnm_test_image.ppm";
  const HVPnmImage img = makeImage(9, 7, 3, 65535);
  ASSERT_EQ(writePnmFile(path, img), HV_STATUS_SUCCESS);
  HVPnmImage back;
  ASSERT_EQ(readPnmFile(path, back), HV_STATUS_SUCCESS);
  expectSame(back, img);
  // Removing the file cleans up and also sets up the next check, where a missing file must give
  // the open error and not the read error.
  std::remove(path.c_str());
  EXPECT_EQ(readPnmFile(path, back), HV_STATUS_IMAGE_OPEN_ERROR);
  EXPECT_EQ(writePnmFile(std::string(HV_TEST_BINARY_DIR) + "/no/such/dir/x.pgm", img),
            HV_STATUS_IMAGE_WRITE_ERROR);
}

TEST(Pnm, PlanesRoundTripAndClamp) {
  const HVPnmImage img = makeImage(4, 3, 3, 1000);
  std::vector<std::vector<int32_t>> planes;
  ASSERT_EQ(pnmToPlanes(img, planes), HV_STATUS_SUCCESS);
  ASSERT_EQ(planes.size(), 3u);
  // Planes are stored row by row: in a plane 4 wide, index 5 is 1 * 4 + 1, so x = 1 and y = 1.
  EXPECT_EQ(planes[1][5], img.sample(1, 1, 1));
  HVPnmImage back;
  ASSERT_EQ(planesToPnm(planes, 4, 3, 1000, back), HV_STATUS_SUCCESS);
  expectSame(back, img);
  // Out-of-range values are clamped, not refused: -5 becomes 0 and 5000 becomes 1000. Index 11 is
  // 2 * 4 + 3, the last pixel, read back below as x = 3, y = 2.
  planes[0][0] = -5;
  planes[2][11] = 5000;
  ASSERT_EQ(planesToPnm(planes, 4, 3, 1000, back), HV_STATUS_SUCCESS);
  EXPECT_EQ(back.sample(0, 0, 0), 0);
  EXPECT_EQ(back.sample(3, 2, 2), 1000);
  // Width 5 needs 15 values in a plane, but each holds 12.
  EXPECT_EQ(planesToPnm(planes, 5, 3, 1000, back), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(planesToPnm({}, 4, 3, 1000, back), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_EQ(planesToPnm(planes, 4, 3, 0, back), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  HVPnmImage broken = img;
  broken.samples.pop_back();
  // One of the 36 samples is missing. The planes still hold the earlier conversion, so the last
  // check proves they are cleared.
  EXPECT_EQ(pnmToPlanes(broken, planes), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_TRUE(planes.empty());
}

}  // namespace
}  // namespace Halvern
