// ox3decode through the readers: files of the fixture encoder (lossless)
// must come back as the encoded pixels, and as the fixture decoder decodes
// them; pictures PGM / PPM cannot hold, missing, truncated and corrupt files
// are one error line; hostile bytes give a status, never a crash.
#include "tools/ox3_reader_decode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/mem_stream.h"
#include "tests/support/fixture_image_testutil.h"
#include "tests/support/scratch_dir_testutil.h"
#include "tools/fixture_files.h"
#include "tools/ox2_stream_writer.h"
#include "tools/ox3_decoder.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

HVPnmImage synthetic(uint32_t width, uint32_t height, uint16_t bands, uint32_t bits,
                     uint64_t seed = 7) {
  return test::syntheticImage(width, height, bands, bits, seed);
}

// An image of any band count (the synthetic images have 1, 3 or 4).
HVPnmImage ramps(uint32_t width, uint32_t height, uint16_t bands) {
  // Samples are stored pixel by pixel with the bands of a pixel side by side, so the band loop
  // must stay innermost.
  HVPnmImage image;
  image.width = width;
  image.height = height;
  image.bands = bands;
  image.maxValue = 255;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint16_t b = 0; b < bands; ++b) {
        // The remainder keeps samples within maxValue, and the band term makes the bands differ: x
        // 1, y 2 gives 7 + 6 = 13 in band 0 and 63 in band 1.
        image.samples.push_back(static_cast<uint16_t>((x * 7 + y * 3 + b * 50) % 256));
      }
    }
  }
  return image;
}


// Writes the first `count` bytes, which lets the callers make truncated files from a valid one;
// `count` must not exceed the size of `bytes`.
void writeBytes(const std::string& path, const Bytes& bytes, size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count));
}

std::string decodeTool() { return std::string(HV_TEST_BINARY_DIR) + "/tools/ox3decode"; }

// A scratch folder of its own per test (ctest runs the tests in parallel),
// removed with everything in it.
class Ox3DecodeReadersTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }

  // Runs the tool; its exit code, standard error in errorText.
  int run(const std::string& arguments) {
    // Standard error goes to a file in the scratch folder. The next run overwrites it, so
    // errorText holds the text of the latest run only.
    const std::string command = decodeTool() + " " + arguments + " 2>" + path("stderr.txt");
    const int status = std::system(command.c_str());
    const Bytes text = test::readBytes(path("stderr.txt"));
    errorText.assign(text.begin(), text.end());
    // If the command ends by a signal there is no exit code, and -1 stands for that. The tests
    // expect exactly 0 or 1, so a crash cannot pass for an orderly failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string errorText;

 private:
  test::ScratchDir dir_;
};

TEST_F(Ox3DecodeReadersTest, GivesBackTheEncodedPixels) {
  struct Case {
    const char* name;
    uint32_t width, height;
    uint16_t bands;
    uint32_t bits;
    uint32_t tileWidth, tileHeight;
    uint32_t layout, order;
    uint16_t blockSize;
    uint16_t maxValue;  // 0: the synthetic image's own
  };
  // In the row with 48-wide tiles the tile height is 0, so the tiles are as high as the image and
  // 130 columns split into 48, 48 and 34. Most other rows also leave partial tiles at the edges,
  // where a reader must not copy a full tile's width.
  const Case cases[] = {
      {"grey8 one tile", 37, 29, 1, 8, 0, 0, 2, 1, 64, 0},
      {"rgb8 tiles layout 0 order 5", 75, 53, 3, 8, 32, 24, 0, 5, 16, 0},
      {"grey16 tiles layout 3", 90, 70, 1, 16, 40, 32, 3, 1, 16, 0},
      {"rgb16 odd tiles layout 2 order 5", 41, 33, 3, 16, 16, 16, 2, 5, 8, 0},
      {"grey16 layout 0 order 1", 33, 65, 1, 16, 0, 0, 0, 1, 32, 0},
      {"rgb8 tiles layout 3 order 5", 70, 150, 3, 8, 64, 64, 3, 5, 32, 0},
      {"rgb8 one row of tiles, strips across", 130, 20, 3, 8, 48, 0, 2, 1, 16, 0},
      {"grey 12-bit range", 50, 40, 1, 16, 24, 24, 2, 1, 16, 4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVPnmImage image = synthetic(c.width, c.height, c.bands, c.bits);
    if (c.maxValue != 0) {
      image.maxValue = c.maxValue;
      // Brings the samples into the smaller range before encoding, as none may exceed the image's
      // maximum: with 4095, a sample of 5000 becomes 5000 % 4096 = 904.
      for (uint16_t& s : image.samples) s = static_cast<uint16_t>(s % (c.maxValue + 1u));
    }
    HVOX3EncodeOptions options;
    options.tileWidth = c.tileWidth;
    options.tileHeight = c.tileHeight;
    options.packetLayout = c.layout;
    options.packetOrder = c.order;
    options.codeBlockSize = c.blockSize;
    const std::string in = path("in.ox3");
    const std::string out = path(c.bands == 1 ? "out.pgm" : "out.ppm");
    ASSERT_EQ(encodeOX3File(image, options, in), HV_STATUS_SUCCESS);

    ASSERT_EQ(run(in + " " + out), 0) << errorText;
    // Success must be silent, so a warning on standard error fails the test even if the exit code
    // is 0.
    EXPECT_TRUE(errorText.empty()) << errorText;
    HVPnmImage decoded;
    ASSERT_EQ(readPnmFile(out, decoded), HV_STATUS_SUCCESS);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.bands, c.bands);
    EXPECT_EQ(decoded.maxValue, image.maxValue);
    EXPECT_TRUE(decoded.samples == image.samples);

    // The fixture decoder, built from the lower parts, agrees on every byte
    // of the written picture.
    HVPnmImage oracle;
    ASSERT_EQ(decodeOX3File(in, HVOX3DecodeOptions(), oracle), HV_STATUS_SUCCESS);
    Bytes expected;
    ASSERT_EQ(writePnm(oracle, expected), HV_STATUS_SUCCESS);
    // Compares the file as a whole, so the header the tool writes has to match too and not just
    // the samples.
    EXPECT_TRUE(test::readBytes(out) == expected);
  }
}

TEST_F(Ox3DecodeReadersTest, FailuresAreOneErrorLine) {
  const HVPnmImage grey = synthetic(30, 20, 1, 8);
  Bytes valid;
  ASSERT_EQ(encodeOX3ToBytes(grey, HVOX3EncodeOptions(), valid), HV_STATUS_SUCCESS);
  // The four-band and the two-band file are valid OX3 files; the tool has to refuse them because
  // of the output format alone.
  ASSERT_EQ(encodeOX3File(synthetic(20, 12, 4, 8), HVOX3EncodeOptions(), path("four.ox3")),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(encodeOX3File(ramps(20, 12, 2), HVOX3EncodeOptions(), path("two.ox3")),
            HV_STATUS_SUCCESS);
  writeBytes(path("cut.ox3"), valid, valid.size() - 7);
  // Eight bytes are the file's header and nothing after it, so the file starts correctly but has
  // no image.
  writeBytes(path("header.ox3"), valid, 8);
  writeBytes(path("empty.ox3"), valid, 0);
  Bytes badMagic = valid;
  // One changed bit in the first byte is enough to spoil the signature, while the rest stays
  // valid.
  badMagic[0] ^= 0x20;
  writeBytes(path("magic.ox3"), badMagic, badMagic.size());
  writeBytes(path("good.ox3"), valid, valid.size());
  ASSERT_EQ(mkdir(path("folder.ox3").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string arguments;
    // Empty where there is no output file to look for.
    std::string output;  // must not exist afterwards
  };
  const Case cases[] = {
      {"four bands", path("four.ox3") + " " + path("four.ppm"), path("four.ppm")},
      {"two bands", path("two.ox3") + " " + path("two.ppm"), path("two.ppm")},
      {"truncated", path("cut.ox3") + " " + path("cut.pgm"), path("cut.pgm")},
      {"header only", path("header.ox3") + " " + path("header.pgm"), path("header.pgm")},
      {"empty", path("empty.ox3") + " " + path("empty.pgm"), path("empty.pgm")},
      {"bad magic", path("magic.ox3") + " " + path("magic.pgm"), path("magic.pgm")},
      {"missing", path("missing.ox3") + " " + path("missing.pgm"), path("missing.pgm")},
      {"a folder", path("folder.ox3") + " " + path("folder.pgm"), path("folder.pgm")},
      {"output unwritable", path("good.ox3") + " " + path("no/such/dir.pgm"), ""},
      {"one argument", path("good.ox3"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.arguments), 1);
    // Needed before the checks below: on an empty text the search for a newline gives npos, and
    // size() - 1 wraps round to that same value, so the one-line check would pass.
    ASSERT_FALSE(errorText.empty());
    EXPECT_EQ(errorText.rfind("*** error: ", 0), 0u) << errorText;
    // The first newline must be the last character, which means exactly one line, properly ended.
    EXPECT_EQ(errorText.find('\n'), errorText.size() - 1) << errorText;
    if (!c.output.empty()) {
      // A failed run must leave no output behind, not even a partly written picture.
      EXPECT_NE(access(c.output.c_str(), F_OK), 0) << c.output;
    }
  }
}

TEST_F(Ox3DecodeReadersTest, RefusalsBeforeDecoding) {
  const HVPnmImage four = synthetic(20, 12, 4, 8);
  Bytes file;
  ASSERT_EQ(encodeOX3ToBytes(four, HVOX3EncodeOptions(), file), HV_STATUS_SUCCESS);
  struct Case {
    const char* name;
    bool pnmBandsOnly;
    uint64_t maxBytes;
    HVStatus expected;
  };
  // The limit counts two bytes a sample even for 8-bit input, because decoded samples are held as
  // 16-bit values: 20 * 12 * 4 * 2 = 1920 bytes are just allowed, and 1919 are refused.
  const Case cases[] = {
      {"any band count", false, uint64_t{1} << 31, HV_STATUS_SUCCESS},
      {"PGM / PPM only", true, uint64_t{1} << 31, HV_STATUS_IMAGE_UNSUPPORTED_BANDS},
      {"exactly the limit", false, 20 * 12 * 4 * 2, HV_STATUS_SUCCESS},
      {"one byte short", false, 20 * 12 * 4 * 2 - 1, HV_STATUS_OX3_OUT_OF_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVOX3ReaderDecodeOptions options;
    options.pnmBandsOnly = c.pnmBandsOnly;
    options.maxBytes = c.maxBytes;
    auto stream = ox2test::memoryStream(file);
    HVPnmImage decoded;
    // A stale width shows whether a refusal really resets the image; a fresh image would have 0
    // there anyway.
    decoded.width = 99;  // cleared first
    ASSERT_EQ(decodeOX3WithReaders(stream.get(), options, decoded), c.expected);
    if (c.expected != HV_STATUS_SUCCESS) {
      EXPECT_EQ(decoded.width, 0u);
      EXPECT_TRUE(decoded.samples.empty());
      continue;
    }
    EXPECT_EQ(decoded.bands, 4u);
    EXPECT_TRUE(decoded.samples == four.samples);
  }
  HVPnmImage decoded;
  EXPECT_EQ(decodeOX3WithReaders(nullptr, HVOX3ReaderDecodeOptions(), decoded),
            HV_STATUS_OX3_BAD_ARGUMENT);
}

// Outside input: every proper prefix of a one-image file fails with a
// status; every corrupted byte gives a status or a picture that can be
// written, never a crash, a hang or an allocation beyond the limit.
TEST_F(Ox3DecodeReadersTest, TruncatedAndCorruptedFiles) {
  struct Variant {
    const char* name;
    HVPnmImage image;
    HVOX3EncodeOptions options;
  };
  // The three variants differ in layout, order and tiling so that damage reaches different reading
  // paths. Images and blocks are small because each file is decoded once per prefix and three
  // times per byte.
  HVOX3EncodeOptions buffered;
  buffered.levels = 2;
  buffered.codeBlockSize = 8;
  HVOX3EncodeOptions inlineTiles;
  inlineTiles.levels = 1;
  inlineTiles.codeBlockSize = 8;
  inlineTiles.packetOrder = 5;
  inlineTiles.packetLayout = 0;
  inlineTiles.tileWidth = 12;
  HVOX3EncodeOptions separate;
  separate.levels = 1;
  separate.codeBlockSize = 8;
  separate.packetLayout = 3;
  const Variant variants[] = {
      {"layout 2 order 1", synthetic(21, 17, 3, 8), buffered},
      {"layout 0 order 5 tiles", synthetic(23, 9, 1, 16), inlineTiles},
      {"layout 3", synthetic(14, 10, 1, 8), separate},
  };
  HVOX3ReaderDecodeOptions options;
  // 4 MiB is ample for these pictures, but it stops a corrupted size from asking for a huge image.
  options.maxBytes = 1 << 22;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    Bytes file;
    ASSERT_EQ(encodeOX3ToBytes(v.image, v.options, file), HV_STATUS_SUCCESS);
    // A tiled file holds several images, so a prefix may end after a complete one and still
    // decode. Only with a single image must every prefix fail.
    const bool oneImage = v.options.tileWidth == 0;
    // Stops one short of the full size, since the whole file is valid.
    for (size_t n = 0; n < file.size(); ++n) {
      auto stream = ox2test::memoryStream(Bytes(file.begin(), file.begin() + n));
      HVPnmImage decoded;
      const HVStatus status = decodeOX3WithReaders(stream.get(), options, decoded);
      if (oneImage) {
        EXPECT_NE(status, HV_STATUS_SUCCESS) << "prefix " << n;
      }
      if (status != HV_STATUS_SUCCESS) {
        EXPECT_TRUE(decoded.samples.empty()) << "prefix " << n;
      }
    }
    size_t decodedCount = 0;
    for (size_t i = 0; i < file.size(); ++i) {
      // Inverts the whole byte, then only its lowest bit, then one high bit, so that values change
      // both wildly and slightly. Each round starts from a fresh copy, so just one byte is wrong
      // at a time.
      for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x40}}) {
        Bytes bad = file;
        bad[i] ^= mask;
        auto stream = ox2test::memoryStream(bad);
        HVPnmImage decoded;
        if (decodeOX3WithReaders(stream.get(), options, decoded) != HV_STATUS_SUCCESS) {
          EXPECT_TRUE(decoded.samples.empty());
          continue;
        }
        ++decodedCount;
        // The product is taken in 64 bits, as damaged dimensions multiplied in 32 bits could wrap
        // round and match by accident.
        ASSERT_EQ(decoded.samples.size(), uint64_t{decoded.width} * decoded.height * decoded.bands)
            << "byte " << i;
        // Every sample within the picture's maximum: the picture can be
        // written.
        Bytes pnm;
        EXPECT_EQ(writePnm(decoded, pnm), HV_STATUS_SUCCESS) << "byte " << i;
      }
    }
    // Corrupted packet bytes still decode (to other samples).
    EXPECT_GT(decodedCount, 0u);
  }
}

}  // namespace
}  // namespace Halvern
