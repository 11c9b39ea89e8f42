// OX2 streams at the edges: sizes near the 32-bit limit, quantiser steps
// that are not finite, layouts the colour conversion cannot write, segments
// out of order, and a read that starts over before the last one finished.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "image/metadata.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "ox2/ox2_file.h"
#include "ox2/ox2_huffman.h"
#include "ox2/ox2_reader.h"
#include "ox2/ox2_synthesis.h"
#include "tests/image/image_stage_testutil.h"
#include "tests/ox2/ox2_reader_testutil.h"
#include "tools/ox2_stream_writer.h"

namespace Halvern {
namespace {

using ox2test::Bytes;
using ox2test::Layout;
using ox2test::Stream;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// The reader holds a raw pointer to the stream, so the order of the members matters: stream is
// built before reader uses it, and is destroyed after it.
struct ReaderOver {
  explicit ReaderOver(const Bytes& bytes)
      : stream(ox2test::memoryStream(bytes)),
        reader(std::make_unique<HVOX2ImageReader>(stream.get(), nullptr, 1, 3)) {}
  std::unique_ptr<HVDynamicMemStream> stream;
  std::unique_ptr<HVOX2ImageReader> reader;
};

// The samples of band 0 of the scene, read through the stage in one go.
HV_MUST_USE HVStatus readPixels(HVImageStage& stage, const HVScene& scene, std::vector<double>& out) {
  // Emptied before anything can fail, so after a refused read the caller finds no samples and a
  // loop over them does nothing.
  out.clear();
  std::unique_ptr<HVPixelBuffer> buffer;
  const auto w = static_cast<uint32_t>(scene.getPixelWidth());
  const auto h = static_cast<uint32_t>(scene.getPixelHeight());
  HV_RETURN_IF_ERROR(HVPixelBuffer::create(*stage.getPixelProps(), w, h, buffer));
  HV_RETURN_IF_ERROR(stage.read(scene, *buffer));
  // Row by row: the sample at (x, y) lands at index y * w + x, so two results for the same scene
  // can be compared as whole vectors.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) out.push_back(readSample(*buffer, 0, x, y));
  }
  return HV_STATUS_SUCCESS;
}

// A stream of two levels with every subband present, of small pseudo-random
// coefficients: its strips need trees of several levels. Width and height
// are multiples of 4.
Stream twoLevelStream(int32_t width = 40, int32_t height = 36) {
  Stream s;
  s.levels = 2;
  s.width = static_cast<uint32_t>(width);
  s.height = static_cast<uint32_t>(height);
  for (uint32_t i = 0; i < 7; ++i) {
    // Two levels need 3 * 2 + 1 = 7 subbands. The first four have a quarter of the image's size
    // and the last three half: 10 x 9 and 20 x 18 for an image of 40 x 36. Multiples of 4 keep
    // both divisions exact.
    const int32_t w = i < 4 ? width / 4 : width / 2;
    const int32_t h = i < 4 ? height / 4 : height / 2;
    ox2test::Tile tile;
    tile.rect = HVRect(0, 0, w - 1, h - 1);
    tile.bands.push_back(ox2test::fixedCodeBand(tile.rect, 8, 8, [i](int32_t x, int32_t y) {
      // Unsigned arithmetic wraps, so the hash is the same on each run. Subband 0 gets 40 to 69
      // and the others -10 to 10, which stays inside the -73 to 75 that fixedCodeBand can write in
      // one byte.
      const uint32_t v = (static_cast<uint32_t>(x) * 2654435761u) ^ (y * 40503u + i * 977u);
      return i == 0 ? 40 + static_cast<int>(v % 30) : static_cast<int>(v % 21) - 10;
    }));
    ox2test::Subband subband;
    subband.tiles.push_back(tile);
    s.subbands.push_back(subband);
  }
  return s;
}

// Runs the same one-sample synthesis at the end of a huge line and of a short one. Since the
// inputs depend on the distance from the end alone, the two floats must be equal exactly, without
// a tolerance.
TEST(OX2Synthesis, ALineNearTheThirtyTwoBitLimitExtendsLikeAShortOne) {
  // The last sample of a line of 2^31 - 1 samples and of one of 11: both
  // odd, so the mirrored neighbourhoods of their last samples match when
  // the samples are set by their distance from the end.
  float results[2] = {};
  for (int round = 0; round < 2; ++round) {
    const int32_t n = round == 0 ? kInt32Max : 11;
    // Written as n / 2 + 1 because n + 1 would overflow for the long line. Length 11 has 6 low and
    // 5 high samples.
    const int32_t nL = n / 2 + 1;  // n is odd
    const int32_t nH = n / 2;
    const int32_t s = n - 1;
    // Low samples sit at even positions and high ones at odd positions. These are the first even
    // position from s - 3 on and the first odd one from s - 4 on: for s = 10, low index 4
    // (position 8) and high index 3 (position 7).
    const int32_t lowStart = (s - 3 + 1) / 2;
    const int32_t highStart = (s - 5 + 1) / 2;
    float low[8];
    float high[8];
    for (int32_t k = 0; k < 8; ++k) {
      // 64 bits, because the later entries lie beyond the end of the line: for the long one, 2 *
      // (lowStart + 7) exceeds the 32-bit limit. In both rounds low[0] is 2 from the end and
      // becomes 1.5, and high[0] is 3 from the end and becomes 0.125.
      const int64_t lowAt = 2 * (int64_t{lowStart} + k);
      const int64_t highAt = 2 * (int64_t{highStart} + k) + 1;
      low[k] = 1.0f + 0.25f * static_cast<float>(int64_t{n} - 1 - lowAt);
      high[k] = 0.5f - 0.125f * static_cast<float>(int64_t{n} - 1 - highAt);
    }
    // Counts the entries that lie inside the line: 6 - 4 = 2 low and 5 - 3 = 2 high, the same in
    // both rounds. What the arrays hold past these counts belongs to no sample of the line.
    const int32_t lowHeld = std::min<int32_t>(8, nL - lowStart);
    const int32_t highHeld = std::min<int32_t>(8, nH - highStart);
    float work[16] = {};
    inverseLift97(&results[round], s, s, low, high, 1, nL, nH, lowHeld, highHeld, work);
  }
  EXPECT_EQ(results[0], results[1]);
}

// The two halves must add up to the held width, 2^31 - 1, so the first is rounded up and the
// second down. Rounding up as (w + 1) / 2 in 32 bits would overflow at this width.
TEST(OX2LevelTree, HalvesASaturatedMagnifiedSize) {
  // 2^30 columns at magnification 2 are 2^31, held as 2^31 - 1; its halves
  // are 2^30 and 2^30 - 1.
  const HVRect region(kInt32Max - 8, 0, kInt32Max - 1, 3);
  auto tree = HVOX2LevelNode::createTree(uint32_t{1} << 30, 2, 1, 1, region, -1);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->getLevelWidth(), kInt32Max);
  ASSERT_NE(tree->child(0, 0), nullptr);
  EXPECT_EQ(tree->child(0, 0)->getLevelWidth(), int32_t{1} << 30);
  EXPECT_EQ(tree->child(1, 0)->getLevelWidth(), (int32_t{1} << 30) - 1);
}

// With the subbands absent, buildStream writes their offsets as zero and no coefficients, so an
// image 2^30 columns wide costs a few bytes. What is exercised is the coordinate arithmetic at the
// last columns.
TEST(OX2DecodeState, DecodesTheFarEdgeOfAMagnifiedLevel) {
  // Every subband absent: a level of zeros, 2^31 - 1 columns at level -1.
  Stream s;
  s.levels = 1;
  s.width = uint32_t{1} << 30;
  s.height = 2;
  s.subbands.resize(4);
  for (auto& subband : s.subbands) subband.present = false;
  const Bytes bytes = ox2test::buildStream(s);
  auto stream = ox2test::memoryStream(bytes);
  auto file = std::make_unique<HVOX2ImageFile>(stream.get(), false, false, false);
  ASSERT_EQ(file->initialize(), HV_STATUS_SUCCESS);
  HVOX2DecodeState state(&file, nullptr);
  // Both corners are inclusive: 9 columns ending at the level's last one, and 4 rows, the image's
  // 2 rows doubled. Strips of 2 rows make that 2 strips, which are decoded in turn before finish
  // is called.
  ASSERT_EQ(state.setRegion(HVRect(kInt32Max - 9, 0, kInt32Max - 1, 3), -1, 2),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(state.getStripCount(), 2u);
  for (uint32_t n = 0; n < 2; ++n) {
    HVPixelBuffer buffer(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8), 9, 2);
    ASSERT_EQ(state.decodeStrip(buffer), HV_STATUS_SUCCESS);
    for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(buffer.getWindowPlane(0)[x], 0);
  }
  EXPECT_EQ(state.finish(), HV_STATUS_SUCCESS);
}

// The limit is 2^31 - 1. Width 2^30 doubled is one too many, while 2^30 - 1 doubled just fits. At
// magnification 2^20, width 2047 gives 2^31 - 2^20 and fits; width 4096 gives 2^32, which would
// wrap to 0 in 32 bits and so must be caught before narrowing.
TEST(OX2ImageReader, AMagnifiedSizeBeyondThirtyTwoBitsIsRefused) {
  const struct {
    uint32_t width;
    double magnification;
    HVStatus status;
    uint32_t expected;
  } kCases[] = {
      {uint32_t{1} << 30, 1.0, HV_STATUS_SUCCESS, uint32_t{1} << 30},
      {uint32_t{1} << 30, 2.0, HV_STATUS_OX3_INTEGER_OVERFLOW, 0},
      {(uint32_t{1} << 30) - 1, 2.0, HV_STATUS_SUCCESS, (uint32_t{1} << 31) - 2},
      {0x7FFFFFFFu, 1.0, HV_STATUS_SUCCESS, 0x7FFFFFFFu},
      {0x7FFFFFFFu, 1048576.0, HV_STATUS_OX3_INTEGER_OVERFLOW, 0},
      {2047, 1048576.0, HV_STATUS_SUCCESS, 2047u << 20},
      {4096, 1048576.0, HV_STATUS_OX3_INTEGER_OVERFLOW, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << " at " << c.magnification);
    Stream s;
    s.width = c.width;
    s.subbands.resize(1);
    s.subbands[0].present = false;
    ReaderOver r(ox2test::buildStream(s));
    ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
    // 7 is none of the expected widths, so a refused call passes only if it sets the width to 0
    // itself.
    uint32_t w = 7;
    uint32_t h = 7;
    EXPECT_EQ(r.reader->getDimsAtMag(c.magnification, w, h), c.status);
    EXPECT_EQ(w, c.expected);
  }
}

// The step is examined when the band is read, not when the file is opened: initialize succeeds in
// each case and the refusal comes out of readPixels.
TEST(OX2BandCodes, AStepThatIsNotFiniteIsRefused) {
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    float step;
    HVStatus status;
  } kCases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN(), HV_STATUS_OX2_BAD_MARKER},
      {"infinity", kInf, HV_STATUS_OX2_BAD_MARKER},
      {"minus infinity", -kInf, HV_STATUS_OX2_BAD_MARKER},
      // Finite, but far too large: the pixels clamp, whatever the sums give.
      {"largest float", std::numeric_limits<float>::max(), HV_STATUS_SUCCESS},
      {"minus largest float", -std::numeric_limits<float>::max(), HV_STATUS_SUCCESS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Stream s = twoLevelStream();
    // Each subband of twoLevelStream has one tile with one band, so the indices are valid and the
    // step under test reaches all seven subbands.
    for (auto& subband : s.subbands) subband.tiles[0].bands[0].step = c.step;
    ReaderOver r(ox2test::buildStream(s));
    ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
    std::vector<double> pixels;
    ASSERT_EQ(readPixels(*r.reader, HVScene(0, 0, 40, 36, 1.0), pixels), c.status);
    // Comparisons with NaN are false, so this also fails for a sample that is NaN. That matters
    // for the huge finite steps, where sums can overflow to infinities that cancel into NaN.
    for (double v : pixels) EXPECT_TRUE(v >= 0.0 && v <= 255.0);
  }
}

// A layout is accepted or refused by initialize, before any pixel is read. The accepted ones are
// then read, to show that the conversion chosen for them really writes the buffer.
TEST(OX2ImageReader, RefusesLayoutsTheColourConversionCannotWrite) {
  const struct {
    const char* name;
    uint32_t bands;
    uint32_t scheme;    // 0: none
    uint32_t typeCode;  // 0: none; 1 float32, 2 uint16, 11 sint16
    bool range;
    HVStatus status;
  } kCases[] = {
      {"uint16 with a range", 1, 0, 2, true, HV_STATUS_SUCCESS},
      {"float32 with three bands", 3, 0, 1, false, HV_STATUS_SUCCESS},
      {"sint16 with a range", 1, 0, 11, true, HV_STATUS_READER_UNSUPPORTED_DATATYPE},
      {"two bands, multiband scheme, range", 2, 10, 0, true,
       HV_STATUS_READER_UNSUPPORTED_COLORSPACE},
      {"five bands, multiband scheme", 5, 10, 0, false, HV_STATUS_READER_UNSUPPORTED_COLORSPACE},
      {"float32 with four bands", 4, 0, 1, false, HV_STATUS_OX2_BAD_COLOR_CONVERSION},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase metadata;
    // A code of 0 leaves the record out of the metadata altogether, so the reader meets a missing
    // tag and not a tag with value 0.
    if (c.scheme != 0) {
      EXPECT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_COLOR_SCHEME, HV_METADATA_TYPE_UINT32,
                                              &c.scheme)),
                HV_STATUS_SUCCESS);
    }
    if (c.typeCode != 0) {
      EXPECT_EQ(metadata.add(
                    HVMetadataRecord(HV_TAG_IMAGE_DATA_TYPE, HV_METADATA_TYPE_UINT32, &c.typeCode)),
                HV_STATUS_SUCCESS);
    }
    if (c.range) {
      const double window = 1000.0;
      const double level = 500.0;
      EXPECT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW,
                                              HV_METADATA_TYPE_FLOAT64, &window)),
                HV_STATUS_SUCCESS);
      EXPECT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL,
                                              HV_METADATA_TYPE_FLOAT64, &level)),
                HV_STATUS_SUCCESS);
    }
    // I = Q = 0: every colour band shows Y.
    Stream s = ox2test::patternStream(9, 7, c.bands, [](int32_t x, int32_t y, uint32_t b) {
      return b == 0 ? ox2test::patternValue(x, y, 0) : 0;
    });
    ox2test::setMetadata(s, metadata);
    ReaderOver r(ox2test::buildStream(s));
    ASSERT_EQ(r.reader->initialize(), c.status);
    if (c.status != HV_STATUS_SUCCESS) continue;
    // What is set up is written: no sample keeps the buffer's fill.
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(HVPixelBuffer::create(*r.reader->getPixelProps(), 9, 7, buffer), HV_STATUS_SUCCESS);
    // The fill cannot pass for the result: read as uint16 it is 42405 and as float32 a tiny
    // negative number, while the expected sample at (3, 2) is 23, with a tolerance of 1.
    std::memset(buffer->getWindowPlane(0), 0xA5, buffer->getTotalWidth() * 7 *
                                                     buffer->getSampleSize(0));
    ASSERT_EQ(r.reader->read(HVScene(0, 0, 9, 7, 1.0), *buffer), HV_STATUS_SUCCESS);
    EXPECT_NEAR(readSample(*buffer, 0, 3, 2), ox2test::patternValue(3, 2, 0), 1.0);
  }
}

// Abandons a read after some strips and starts another on the same reader. A second, untouched
// reader over the same bytes and with the same strip height supplies the expected samples, so a
// difference can only come from state left by the first read.
TEST(OX2ImageReader, ANewReadBeforeTheLastEndedGoesAsAFreshReadersWould) {
  const Bytes bytes = ox2test::buildStream(twoLevelStream(80, 72));
  const struct {
    const char* name;
    uint32_t stripHeight;
    HVScene first;
    uint32_t stripsRead;
    HVScene second;
  } kCases[] = {
      {"another part", 3, HVScene(0, 0, 80, 72, 1.0), 2, HVScene(5, 7, 30, 20, 1.0)},
      // The second read's first strip has the coordinates of the strip that
      // the first read prefetched, one level down.
      {"another level", 8, HVScene(0, 0, 40, 36, 1.0), 1, HVScene(0, 8, 40, 8, 0.5)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReaderOver fresh(bytes);
    ASSERT_EQ(fresh.reader->initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(fresh.reader->setStripHeight(c.stripHeight), HV_STATUS_SUCCESS);
    std::vector<double> expected;
    ASSERT_EQ(readPixels(*fresh.reader, c.second, expected), HV_STATUS_SUCCESS);

    ReaderOver r(bytes);
    ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(r.reader->setStripHeight(c.stripHeight), HV_STATUS_SUCCESS);
    ASSERT_EQ(r.reader->readBegin(c.first), HV_STATUS_SUCCESS);
    for (uint32_t i = 0; i < c.stripsRead; ++i) {
      // Strips are taken in order from 0, each into a buffer of that strip's own size.
      const HVScene strip = r.reader->getStripScene(i);
      std::unique_ptr<HVPixelBuffer> buffer;
      ASSERT_EQ(HVPixelBuffer::create(*r.reader->getPixelProps(),
                                      static_cast<uint32_t>(strip.getPixelWidth()),
                                      static_cast<uint32_t>(strip.getPixelHeight()), buffer),
                HV_STATUS_SUCCESS);
      ASSERT_EQ(r.reader->readStrip(*buffer, strip), HV_STATUS_SUCCESS);
    }
    // Left unfinished; the next read starts over.
    std::vector<double> got;
    ASSERT_EQ(readPixels(*r.reader, c.second, got), HV_STATUS_SUCCESS);
    EXPECT_EQ(got, expected);
  }
}

// Overwrites four existing bytes, high byte first, as the stream stores its words. The vector does
// not grow, so at + 3 must lie inside it.
void patchU32(Bytes& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Each case changes one or two words of a valid stream and expects initialize to refuse it, so
// these offsets and counts are checked on opening, before any coefficient is decoded.
TEST(OX2ImageFile, SegmentsStayInsideTheirPlaces) {
  Layout layout;
  const Bytes good = ox2test::buildStream(twoLevelStream(), &layout);
  // Header: 27 bytes to the offsets, one per subband; a tile entry's band
  // offset is the first word behind its segment's 8 bytes.
  const auto subbandOffsetAt = [](uint32_t i) { return size_t{23} + 4 * i; };
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
  } kCases[] = {
      {"subband offsets out of order",
       [&](Bytes& b) {
         patchU32(b, subbandOffsetAt(1), layout.subbandOffsets[2]);
         patchU32(b, subbandOffsetAt(2), layout.subbandOffsets[1]);
       }},
      {"a subband where the one before it is",
       [&](Bytes& b) { patchU32(b, subbandOffsetAt(2), layout.subbandOffsets[1]); }},
      {"a tile whose data lie in an earlier subband",
       [&](Bytes& b) { patchU32(b, layout.subbandOffsets[3] + 8, layout.bandOffsets[1][0][0]); }},
      {"a tile whose data begin inside its own entries",
       [&](Bytes& b) { patchU32(b, layout.subbandOffsets[3] + 8, layout.subbandOffsets[3] + 12); }},
      {"tile entries running into the next subband",
       [&](Bytes& b) {
         // The smallest tile count that does not fit. An entry is one band offset and four
         // coordinates, 20 bytes; the segment of the 10 x 9 subband leaves 313 bytes, so the count
         // becomes 15 + 1 = 16, which needs 320.
         const uint32_t room = layout.subbandOffsets[4] - layout.subbandOffsets[3] - 8;
         patchU32(b, layout.subbandOffsets[3] + 4, room / 20 + 1);
       }},
  };
  {
    // The undamaged stream must open, or the refusals below would prove nothing about the damage.
    auto stream = ox2test::memoryStream(good);
    HVOX2ImageFile file(stream.get(), false, false, false);
    ASSERT_EQ(file.initialize(), HV_STATUS_SUCCESS);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that damage does not add up.
    Bytes bad = good;
    c.damage(bad);
    auto stream = ox2test::memoryStream(bad);
    HVOX2ImageFile file(stream.get(), false, false, false);
    EXPECT_EQ(file.initialize(), HV_STATUS_OX2_BAD_MARKER);
  }
}

}  // namespace
}  // namespace Halvern
