// The decoding stage, the region decoder and the block decoder over files of
// the fixture encoder: lossless decoding at every level, regions against
// whole decodes, the strip plan, the level choice, the sample range, and
// damaged files.
#include "ox3/decode_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "image/pixel_buffer.h"
#include "ox3/container.h"
#include "support/level.h"
#include "tests/ox3/ox3_reader_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/forward_wavelet.h"
#include "tools/image_compare.h"
#include "tools/ox3_encoder.h"

namespace Halvern {
namespace {

using test::encodeImage;
using test::encodeOptions;
using test::levelScene;
using test::OpenedStage;
using test::openEncodedStage;
using test::openStage;
using test::readScene;
using test::samePixels;
using test::syntheticImage;

// ---- copyBlockToPlane ------------------------------------------------------------

struct PlaceCase {
  // The position of the block's top left sample in the plane. It may be negative or past the
  // plane's edges, so a block can overlap partly or not at all.
  int64_t x, y;
  // The plane (5 x 4) after placing a 3 x 2 block of 1..6 there; 0 untouched.
  std::vector<int32_t> plane;
};

// The cases go from a block wholly inside to one wholly outside. At (2, 2) it fills columns 2 to 4
// and rows 2 to 3, exactly up to the far corner. At (-1, -1) its first row and first column fall
// away, which leaves 5 and 6 in the top row; at (4, 3) the 1 alone lands. The last three positions
// just miss: 5 is the plane's width, -3 is the block's width to the left, and 4 is the plane's
// height.
TEST(CopyBlockToPlane, CopiesTheOverlapOnly) {
  const int32_t block[] = {1, 2, 3, 9, 4, 5, 6, 9};  // stride 4, the 9s are not block values
  const PlaceCase cases[] = {
      {0, 0, {1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6}},
      {-1, -1, {5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {4, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {5, 0, std::vector<int32_t>(20, 0)},
      {-3, 0, std::vector<int32_t>(20, 0)},
      {0, 4, std::vector<int32_t>(20, 0)},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.x << "," << c.y);
    std::vector<int32_t> plane(20, 0);
    // The block is 3 x 2 with a stride of 4, the plane 5 x 4 with a stride of 5. A copy that took
    // the block's width for its stride would bring a 9 into the plane and fail the comparison.
    copyBlockToPlane(block, 3, 2, 4, plane.data(), 5, c.x, c.y, 5, 4);
    EXPECT_EQ(plane, c.plane);
  }
}

// ---- lossless decoding -----------------------------------------------------------

struct CodecCase {
  const char* name;
  uint32_t width, height;
  uint16_t bands;
  uint32_t bits;
  uint8_t levels;
  uint16_t blockSize;
  uint32_t colorTransform;
  uint32_t layout;
};

// Most sizes are odd at some level, so the halving has to round up: the 75 rows of the first case
// become 38, 19 and 10. The last case has no wavelet levels at all, so its low-pass band is the
// image itself.
const CodecCase kCodecCases[] = {
    {"grey8", 100, 75, 1, 8, 3, 32, kOX3EncodeAutoColorTransform, 2},
    {"rgb8 transform", 67, 53, 3, 8, 2, 16, 4, 2},
    {"rgb8 plain", 40, 41, 3, 8, 2, 16, 1, 0},
    {"grey16", 50, 33, 1, 16, 2, 16, kOX3EncodeAutoColorTransform, 3},
    {"four bands", 33, 30, 4, 8, 1, 8, 7, 2},
    {"no levels", 21, 19, 1, 8, 0, 8, kOX3EncodeAutoColorTransform, 2},
};

// The image at a level, from the forward analysis: its low-pass band after
// that many levels, clamped to the sample range.
HVPnmImage analysedImage(const HVPnmImage& image, uint8_t level) {
  HVSubbandPlanes planes;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // returns an image.
  EXPECT_EQ(analyseTile53(image, 0, 0, image.width, image.height, level, planes),
            HV_STATUS_SUCCESS);
  HVPnmImage out;
  out.width = planes.width(0);
  out.height = planes.height(0);
  out.bands = image.bands;
  out.maxValue = image.maxValue;
  // The first factor is widened to size_t so that the product is not formed in 32 bits.
  out.samples.resize(size_t{out.width} * out.height * out.bands);
  for (uint16_t b = 0; b < out.bands; ++b) {
    const int32_t* p = planes.plane(0, b);
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        // The low-pass of the 5/3 wavelet can leave the sample range. For the row 0, 255, 255,
        // 255, 0 both details next to the middle sample are 255 - 127 = 128, and the middle
        // becomes 255 + (128 + 128 + 2) / 4 = 319, which is clamped to 255.
        out.sample(x, y, b) =
            static_cast<uint16_t>(std::clamp<int32_t>(p[y * out.width + x], 0, image.maxValue));
      }
    }
  }
  return out;
}

// Checks the decoder against the forward transform, so the expected image of a reduced level does
// not come from the decoder under test. One opened stage serves all levels of a file, which also
// shows that a finished read leaves the stage ready for the next.
TEST(DecodeStage, DecodesEveryLevelLikeTheAnalysis) {
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    const HVPnmImage image = syntheticImage(c.width, c.height, c.bands, c.bits, 11);
    HVOX3EncodeOptions options = encodeOptions(c.levels, c.blockSize);
    options.colorTransform = c.colorTransform;
    options.packetLayout = c.layout;
    OpenedStage s;
    ASSERT_EQ(openEncodedStage(image, options, s), HV_STATUS_SUCCESS);
    for (int32_t level = 0; level <= c.levels; ++level) {
      SCOPED_TRACE(testing::Message() << "level " << level);
      const HVPnmImage expected = analysedImage(image, static_cast<uint8_t>(level));
      if (level == 0) {
        // Ties the reference to the source: with no levels the analysis must give back the input.
        // Together with the comparison below, this makes level 0 a test of lossless decoding and
        // not just of agreement with the analysis.
        ASSERT_TRUE(samePixels(expected, image));
      }
      HVPnmImage decoded;
      ASSERT_EQ(readScene(*s.stage, levelScene(c.width, c.height, level), decoded),
                HV_STATUS_SUCCESS);
      EXPECT_TRUE(samePixels(decoded, expected));
    }
  }
}

// Position and size count pixels of the level, not of the full image. The 90 x 70 image is 45 x 35
// at level 1, 23 x 18 at level 2 and 12 x 9 at level 3, so 44,34 at level 1 and 11,8 at level 3
// name the last pixel.
struct RegionCase {
  int32_t level;
  int32_t x, y, width, height;
  uint32_t stripHeight;
};

// Regions start at odd and even positions, end at the image's corner or shrink to one pixel,
// because the inverse wavelet needs neighbours outside the region. Strip heights from 1 to 16 put
// the strip borders at different places, and the pixels must not depend on them.
TEST(DecodeStage, RegionsEqualTheSameAreaOfAWholeDecode) {
  const RegionCase cases[] = {
      {0, 0, 0, 90, 70, 16},  {0, 13, 7, 40, 41, 16}, {0, 1, 1, 1, 1, 16},
      {0, 89, 69, 1, 1, 5},   {0, 30, 31, 31, 20, 1}, {1, 5, 3, 20, 17, 4},
      {1, 44, 34, 1, 1, 16},  {2, 3, 1, 19, 17, 3},   {2, 0, 0, 23, 18, 16},
      {3, 2, 3, 10, 6, 2},    {3, 11, 8, 1, 1, 16},
  };
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(syntheticImage(90, 70, 3, 8, 5), encodeOptions(3, 16), s),
            HV_STATUS_SUCCESS);
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " at " << c.x << "," << c.y
                                    << " size " << c.width << "x" << c.height << " strips "
                                    << c.stripHeight);
    HVPnmImage whole;
    // The stage is shared by all cases and keeps the strip height of the one before. Setting 16
    // again gives every whole decode the same strips, whatever the region was read with.
    ASSERT_EQ(s.stage->setStripHeight(16), HV_STATUS_SUCCESS);
    ASSERT_EQ(readScene(*s.stage, levelScene(90, 70, c.level), whole), HV_STATUS_SUCCESS);
    ASSERT_EQ(s.stage->setStripHeight(c.stripHeight), HV_STATUS_SUCCESS);
    HVPnmImage region;
    ASSERT_EQ(readScene(*s.stage,
                        HVScene(c.x, c.y, c.width, c.height, levelToMag(c.level)), region),
              HV_STATUS_SUCCESS);
    EXPECT_TRUE(samePixels(region, test::cropImage(whole, static_cast<uint32_t>(c.x),
                                                   static_cast<uint32_t>(c.y),
                                                   static_cast<uint32_t>(c.width),
                                                   static_cast<uint32_t>(c.height))));
  }
}

// The image is encoded anew for each code and every result is compared with the source, so the
// models also agree with one another.
TEST(DecodeStage, EveryMemoryModelDecodesTheSamePixels) {
  const HVPnmImage image = syntheticImage(64, 48, 1, 8, 3);
  for (uint32_t code : {HV_OX3_PACKET_MEMORY_OLD, HV_OX3_PACKET_MEMORY_FULL,
                        HV_OX3_PACKET_MEMORY_PARTIAL, HV_OX3_PACKET_MEMORY_DEFAULT}) {
    SCOPED_TRACE(code);
    OpenedStage s;
    ASSERT_EQ(openEncodedStage(image, encodeOptions(2, 16), s, code), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    ASSERT_EQ(readScene(*s.stage, levelScene(64, 48, 0), decoded), HV_STATUS_SUCCESS);
    EXPECT_TRUE(samePixels(decoded, image));
  }
}

// Each code block is decoded once per read: the synthesis asks for rows in
// order and the holder keeps a block row per subband.
TEST(DecodeStage, DecodesEachBlockOncePerRead) {
  const HVPnmImage image = syntheticImage(100, 90, 1, 8, 9);
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(image, encodeOptions(2, 16), s), HV_STATUS_SUCCESS);
  // Strips of 7 rows do not line up with blocks of 16: rows 14 to 20, for example, lie on both
  // sides of a block border. Blocks therefore have to be kept from one strip to the next, and
  // decoding them again would raise the count.
  ASSERT_EQ(s.stage->setStripHeight(7), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  ASSERT_EQ(readScene(*s.stage, levelScene(100, 90, 0), decoded), HV_STATUS_SUCCESS);
  EXPECT_TRUE(samePixels(decoded, image));
  const HVOX3ImageDesc* desc = s.stage->getImageInfo();
  // Subband 0 is the low-pass band. The loop adds the three detail subbands of every level, which
  // gives all the blocks of the single tile component.
  uint64_t blocks = desc->blockCount(0);
  for (uint32_t k = 0; k < desc->levelCount; ++k) {
    for (HVOX3Orientation o : {HVOX3Orientation::HL, HVOX3Orientation::LH, HVOX3Orientation::HH}) {
      blocks += desc->blockCount(subbandCode(k, o));
    }
  }
  // The block decoder must still be there after the read has ended, since its counter is looked at
  // only now. The stage is new and has made one read, so the counter holds that read alone.
  ASSERT_NE(s.stage->blockDecoder(), nullptr);
  EXPECT_EQ(s.stage->blockDecoder()->blocksDecoded(), blocks);
}

// ---- properties, levels and the strip plan ----------------------------------------

TEST(DecodeStage, TakesItsPropertiesFromTheDescriptionAndRecord) {
  const HVPnmImage image = syntheticImage(40, 30, 3, 16, 2);
  HVOX3EncodeOptions options = encodeOptions(2, 16);
  options.worldTransform = true;
  options.xOrigin = 100.0;
  options.yOrigin = 200.0;
  options.xResolution = 2.0;
  options.yResolution = 3.0;  // stored positive
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(image, options, s), HV_STATUS_SUCCESS);
  EXPECT_EQ(s.stage->getWidth(), 40u);
  EXPECT_EQ(s.stage->getHeight(), 30u);
  ASSERT_NE(s.stage->getPixelProps(), nullptr);
  EXPECT_EQ(s.stage->getPixelProps()->getNumBands(), 3);
  EXPECT_EQ(s.stage->getDataType(), HV_DATATYPE_UINT16);
  EXPECT_EQ(s.stage->getPixelColorSpace(), HV_COLORSPACE_RGB);
  // Two levels halve the image twice, so the smallest magnification is 1/4.
  EXPECT_DOUBLE_EQ(s.stage->getMinMag(), 0.25);
  // Magnification above 1 belongs to negative levels, and the stage offers 127 of them.
  EXPECT_DOUBLE_EQ(s.stage->getMaxMag(), levelToMag(-127));
  EXPECT_EQ(s.stage->getStripHeight(), 16u);
  ASSERT_NE(s.stage->getMaxPixel(), nullptr);
  // Band 2 is the last of the three, so the maximum has to be set beyond the first band.
  EXPECT_EQ(s.stage->getMaxPixel()->getUint16(2), image.maxValue);
  EXPECT_EQ(s.stage->getMinPixel()->getUint16(0), 0);
  ASSERT_NE(s.stage->getGeoCoord(), nullptr);
  EXPECT_DOUBLE_EQ(s.stage->getGeoCoord()->getXOrigin(), 100.0);
  EXPECT_DOUBLE_EQ(s.stage->getGeoCoord()->getYOrigin(), 200.0);
  EXPECT_DOUBLE_EQ(s.stage->getGeoCoord()->getXResolution(), 2.0);
  // The file holds 3.0 and the stage reports -3.0: the y resolution comes out negative whatever
  // the stored sign was here, while the x resolution keeps its own.
  EXPECT_DOUBLE_EQ(s.stage->getGeoCoord()->getYResolution(), -3.0);
  EXPECT_GT(s.stage->getPhysicalFileSize(), 0);
}

// The level is expected for refused magnifications too.
struct LevelCase {
  double magnification;
  HVStatus status;
  int32_t level;
};

// The level is -log2 of the magnification, rounded to the nearest integer: 0.8 gives 0.32 and so
// 0, 0.1 gives 3.32 and so 3. For 0.05 the result is 4.32, hence level 4, which is past the three
// levels of the file and is refused. A magnification of 2 gives level -1.
TEST(DecodeStage, ChoosesTheNearestLevel) {
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(syntheticImage(64, 64, 1, 8, 4), encodeOptions(3, 16), s),
            HV_STATUS_SUCCESS);
  const LevelCase cases[] = {
      {1.0, HV_STATUS_SUCCESS, 0},           {0.25, HV_STATUS_SUCCESS, 2},
      {0.1, HV_STATUS_SUCCESS, 3},           {0.05, HV_STATUS_OX3_BAD_ARGUMENT, 4},
      {0.8, HV_STATUS_SUCCESS, 0},           {2.0, HV_STATUS_SUCCESS, -1},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.magnification);
    EXPECT_EQ(s.stage->readBegin(HVScene(0, 0, 4, 4, c.magnification)), c.status);
    // The level is set before it is checked, so it can be read after a refusal as well.
    EXPECT_EQ(s.stage->requestedLevel(), c.level);
    // Ending is part of every turn, even after a refused readBegin(), and the stage has to accept
    // the next scene afterwards.
    EXPECT_EQ(s.stage->readEnd(), HV_STATUS_SUCCESS);
  }
}

// Drives the stage by hand in the order a reader must keep: readBegin(), the strips from first to
// last, then readEnd().
TEST(DecodeStage, PlansStripsOverTheRegion) {
  const HVPnmImage image = syntheticImage(64, 64, 1, 8, 4);
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(image, encodeOptions(2, 16), s), HV_STATUS_SUCCESS);
  // 40 rows in strips of 16: 16, 16 and 8 rows.
  const HVScene scene(3, 5, 20, 40, 1.0);
  ASSERT_EQ(s.stage->readBegin(scene), HV_STATUS_SUCCESS);
  EXPECT_EQ(s.stage->stripCount(), 3u);
  // The corners are inclusive: 3 + 20 - 1 = 22 and 5 + 40 - 1 = 44.
  EXPECT_EQ(s.stage->region(), HVRect(3, 5, 22, 44));
  std::unique_ptr<HVPixelBuffer> buffer;
  ASSERT_EQ(HVPixelBuffer::create(*s.stage->getPixelProps(), 20, 40, buffer), HV_STATUS_SUCCESS);
  const int32_t rows[] = {16, 16, 8};
  for (uint32_t i = 0; i < 3; ++i) {
    const HVScene strip = s.stage->getStripScene(i);
    EXPECT_EQ(strip.getPixelHeight(), rows[i]);
    // The view is a window into the shared buffer, so the strips land below one another, at rows
    // 0, 16 and 32, and can be compared as one picture.
    HVPixelBuffer view(*buffer, 0, 16 * i, 20, static_cast<uint32_t>(rows[i]));
    EXPECT_EQ(s.stage->readStrip(view, strip), HV_STATUS_SUCCESS);
  }
  // A fourth strip is past the plan.
  HVPixelBuffer view(*buffer, 0, 0, 20, 8);
  // The scene of strip 2 was accepted a moment ago and the view has its size. What makes this call
  // fail is that the plan has been used up.
  EXPECT_EQ(s.stage->readStrip(view, s.stage->getStripScene(2)), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(s.stage->readEnd(), HV_STATUS_SUCCESS);
  for (uint32_t y = 0; y < 40; ++y) {
    for (uint32_t x = 0; x < 20; ++x) {
      // Runs after the refused call, whose view lay over rows 0 to 7, so it also shows that the
      // refusal did not spoil them. Buffer sample (x, y) is image sample (3 + x, 5 + y).
      ASSERT_EQ(buffer->getWindowPlane(0)[y * 20 + x], image.sample(3 + x, 5 + y, 0));
    }
  }
}

// Both buffers have the size of the strip and differ from the stage in one property each: the
// number of bands, then the data type. The same strip scene is offered twice, since a refused
// buffer leaves the read open.
TEST(DecodeStage, RefusesABufferOfAnotherLayout) {
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(syntheticImage(32, 32, 1, 8, 4), encodeOptions(1, 16), s),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(s.stage->readBegin(HVScene(0, 0, 32, 16, 1.0)), HV_STATUS_SUCCESS);
  HVPixelBuffer threeBands(HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8), 32, 16);
  EXPECT_EQ(s.stage->readStrip(threeBands, s.stage->getStripScene(0)),
            HV_STATUS_IMAGE_MISMATCH_BANDS);
  HVPixelBuffer wide(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT16), 32, 16);
  EXPECT_EQ(s.stage->readStrip(wide, s.stage->getStripScene(0)),
            HV_STATUS_IMAGE_MISMATCH_DATATYPE);
  EXPECT_EQ(s.stage->readEnd(), HV_STATUS_SUCCESS);
}

// A scene reaching past the image's right and bottom edges: the image's part
// lands at its place in the buffer, the rest is left as it was.
TEST(DecodeStage, WritesAClippedRegionAtItsPlace) {
  const HVPnmImage image = syntheticImage(30, 20, 1, 8, 8);
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(image, encodeOptions(1, 8), s), HV_STATUS_SUCCESS);
  // Strips of 4 rows split the visible part, so the offset into the buffer has to be right for
  // more than one strip.
  ASSERT_EQ(s.stage->setStripHeight(4), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  ASSERT_EQ(readScene(*s.stage, HVScene(-3, -2, 36, 25, 1.0), decoded), HV_STATUS_SUCCESS);
  for (uint32_t y = 0; y < 25; ++y) {
    for (uint32_t x = 0; x < 36; ++x) {
      // The scene starts 3 columns left of the image and 2 rows above it, so the 30 x 20 image
      // covers columns 3 to 32 and rows 2 to 21 of the buffer. The zeros around it are what the
      // buffer held before the read.
      const bool inside = x >= 3 && x < 33 && y >= 2 && y < 22;
      ASSERT_EQ(decoded.sample(x, y, 0), inside ? image.sample(x - 3, y - 2, 0) : 0)
          << x << "," << y;
    }
  }
}

// Above full resolution the details are empty: every even sample of a
// magnified decode is a sample of the image.
TEST(DecodeStage, MagnifiesWithEmptyDetails) {
  const HVPnmImage image = syntheticImage(24, 20, 1, 8, 6);
  OpenedStage s;
  ASSERT_EQ(openEncodedStage(image, encodeOptions(2, 8), s), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  ASSERT_EQ(readScene(*s.stage, levelScene(24, 20, -1), decoded), HV_STATUS_SUCCESS);
  ASSERT_EQ(decoded.width, 48u);
  ASSERT_EQ(decoded.height, 40u);
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      ASSERT_EQ(decoded.sample(2 * x, 2 * y, 0), image.sample(x, y, 0)) << x << "," << y;
    }
  }
}

TEST(DecodeStage, ClampsToTheDescriptionsRange) {
  // Noise spreads the samples over the range, so that some exceed the limit of 200 set below.
  const HVPnmImage image = syntheticImage(40, 40, 1, 8, 12, HVSyntheticPattern::Noise);
  OpenedStage s;
  ASSERT_EQ(openStage(encodeImage(image, encodeOptions(2, 16)), s), HV_STATUS_SUCCESS);
  // The edit has to come before initialize(), which sets the stage up from the description. That
  // is why this test uses openStage() and calls initialize() itself, unlike the tests with
  // openEncodedStage().
  s.state->editableDesc()->rangeMax = 200;
  ASSERT_EQ(s.stage->initialize(), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  ASSERT_EQ(readScene(*s.stage, levelScene(40, 40, 0), decoded), HV_STATUS_SUCCESS);
  bool clipped = false;
  for (size_t i = 0; i < decoded.samples.size(); ++i) {
    ASSERT_EQ(decoded.samples[i], std::min<uint16_t>(image.samples[i], 200));
    clipped = clipped || image.samples[i] > 200;
  }
  // Without a sample above 200 the loop would pass for a stage that does not clamp at all.
  EXPECT_TRUE(clipped);
}

// Each edit changes the description in memory after the file was opened, so the refusal comes from
// initialize() and not from the parsing. The first edit keeps a usable data type and the other two
// a usable colour space, so each status has one cause.
TEST(DecodeStage, RefusesDescriptionsWithoutAPixelMapping) {
  const std::vector<uint8_t> bytes =
      encodeImage(syntheticImage(16, 16, 1, 8, 1), encodeOptions(1, 8));
  struct Edit {
    uint32_t colourSpace, dataType;
    HVStatus status;
  };
  const Edit edits[] = {
      {2, HV_OX3_DATATYPE_UINT8, HV_STATUS_IMAGE_UNSUPPORTED_COLORSPACE},
      {HV_OX3_COLOURSPACE_GREYSCALE, HV_OX3_DATATYPE_UINT64, HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE},
      {HV_OX3_COLOURSPACE_GREYSCALE, HV_OX3_DATATYPE_UINT32, HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(testing::Message() << e.colourSpace << " " << e.dataType);
    // Opened again for every edit from the same bytes, so that no earlier edit remains in the
    // description.
    OpenedStage s;
    ASSERT_EQ(openStage(bytes, s), HV_STATUS_SUCCESS);
    s.state->editableDesc()->colourSpace = e.colourSpace;
    s.state->editableDesc()->dataType = e.dataType;
    EXPECT_EQ(s.stage->initialize(), e.status);
  }
}

// ---- the region decoder on its own ------------------------------------------------

TEST(RegionDecoder, RefusesRequestsOutOfOrderOrOutsideTheRegion) {
  const HVPnmImage image = syntheticImage(32, 32, 1, 8, 4);
  OpenedStage s;
  ASSERT_EQ(openStage(encodeImage(image, encodeOptions(2, 16)), s), HV_STATUS_SUCCESS);
  std::unique_ptr<HVOX3ReaderPacketSource> source;
  ASSERT_EQ(s.state->createBlockSource(source), HV_STATUS_SUCCESS);
  ASSERT_EQ(source->begin(), HV_STATUS_SUCCESS);
  const HVOX3ImageDesc* desc = s.state->desc();
  HVOX3BlockDecoder blocks(desc, source.get(), 4);
  blocks.setGeometry(0, 255, HV_OX3_DATATYPE_UINT8);

  // A region whose first row is odd: the first stretch is that row alone.
  const HVRect region(2, 5, 20, 17);
  HVOX3RegionDecoder decoder(&blocks, region, 2, 1, 4, HV_OX3_DATATYPE_UINT8, 32, 32);
  ASSERT_EQ(decoder.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(decoder.allocatePlanes(), HV_STATUS_SUCCESS);
  // The capacity is larger than the longest request: four rows are accepted below, five are not.
  EXPECT_EQ(decoder.rowCapacity(), 7u);
  ASSERT_EQ(decoder.start(), HV_STATUS_SUCCESS);
  const uint8_t* samples = nullptr;
  // Row 4 lies above the region, which starts at row 5. Neither this refusal nor the next one
  // moves the decoder, as the loop still begins at row 5.
  EXPECT_EQ(decoder.readRows(HVRect(2, 4, 20, 6), samples), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(decoder.readRows(HVRect(2, 5, 20, 9), samples), HV_STATUS_OX3_BAD_ARGUMENT);  // 5 rows
  // Asks for rows 5 to 8, 9 to 12, 13 to 16 and then 17 alone. Every request starts at an odd row,
  // so the stretches the decoder produces do not line up with the requests.
  for (uint32_t first = 5; first <= 17; first += 4) {
    const uint32_t last = std::min<uint32_t>(first + 3, 17);
    ASSERT_EQ(decoder.readRows(HVRect(2, static_cast<int32_t>(first), 20,
                                      static_cast<int32_t>(last)),
                               samples),
              HV_STATUS_SUCCESS);
    for (uint32_t y = first; y <= last; ++y) {
      for (uint32_t x = 2; x <= 20; ++x) {
        // A row of the output holds 20 - 2 + 1 = 19 samples, and both indices count from the
        // request's corner, not the image's.
        ASSERT_EQ(samples[(y - first) * 19 + (x - 2)], image.sample(x, y, 0)) << x << "," << y;
      }
    }
  }
  // Going back is refused: these rows were handed out before, and the decoder moves downwards
  // only.
  EXPECT_EQ(decoder.readRows(HVRect(2, 9, 20, 10), samples), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(decoder.readRows(HVRect(2, 17, 20, 18), samples), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(decoder.finish(), HV_STATUS_SUCCESS);
  // The loop's last turn made this very request with success; after finish() it is refused.
  EXPECT_EQ(decoder.readRows(HVRect(2, 17, 20, 17), samples), HV_STATUS_OX3_BAD_ARGUMENT);

  HVOX3RegionDecoder badType(&blocks, region, 2, 1, 4, HV_OX3_DATATYPE_UINT32, 32, 32);
  EXPECT_EQ(badType.initialize(), HV_STATUS_OX3_BAD_ARGUMENT);
  // The right edge, column 40, is past the last column of the image, 31.
  HVOX3RegionDecoder outside(&blocks, HVRect(2, 5, 40, 17), 2, 1, 4, HV_OX3_DATATYPE_UINT8, 32,
                             32);
  EXPECT_EQ(outside.initialize(), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(source->end(), HV_STATUS_SUCCESS);
}

// One level reduces 32 x 32 to a low-pass band of 16 x 16, so 15 is the last valid row and column.
// The three requests at the start pass it by one row, by one column, and give a span that ends
// before it starts.
TEST(BlockDecoder, ChecksRequestsAgainstTheSubbandTable) {
  OpenedStage s;
  ASSERT_EQ(openStage(encodeImage(syntheticImage(32, 32, 1, 8, 4), encodeOptions(1, 8)), s),
            HV_STATUS_SUCCESS);
  std::unique_ptr<HVOX3ReaderPacketSource> source;
  ASSERT_EQ(s.state->createBlockSource(source), HV_STATUS_SUCCESS);
  ASSERT_EQ(source->begin(), HV_STATUS_SUCCESS);
  HVOX3BlockDecoder blocks(s.state->desc(), source.get(), 16);
  int32_t* rows[1] = {nullptr};
  EXPECT_EQ(blocks.decodeRows(rows, 0, 16, 0, 3), HV_STATUS_OX3_BAD_ARGUMENT);  // 16 rows
  EXPECT_EQ(blocks.decodeRows(rows, 0, 0, 0, 16), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(blocks.decodeRows(rows, 0, 0, 5, 4), HV_STATUS_OX3_BAD_ARGUMENT);
  // Beyond the table: zeros.
  ASSERT_EQ(blocks.decodeRows(rows, 9, 3, 0, 7), HV_STATUS_SUCCESS);
  EXPECT_EQ(std::count(rows[0], rows[0] + 8, 0), 8);
  // The whole low-pass band, by blocks and by rows, agree.
  std::vector<int32_t> plane(16 * 16, -1);
  int32_t* planes[1] = {plane.data()};
  ASSERT_EQ(blocks.decodeSubband(planes, 0), HV_STATUS_SUCCESS);
  for (uint32_t y = 0; y < 16; ++y) {
    // The first sample returned is that of column 3, hence the x - 3 below. Each row is compared
    // before the next call, which sets the pointer again.
    ASSERT_EQ(blocks.decodeRows(rows, 0, y, 3, 12), HV_STATUS_SUCCESS);
    for (uint32_t x = 3; x <= 12; ++x) ASSERT_EQ(rows[0][x - 3], plane[y * 16 + x]);
  }
  // The corners are inclusive, so a right edge of 16 is one column too far. The next request has a
  // valid rectangle but no planes to write to.
  EXPECT_EQ(blocks.decodeRegion(planes, 0, HVRect(0, 0, 16, 3)), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(blocks.decodeRegion(nullptr, 0, HVRect(0, 0, 3, 3)), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(source->end(), HV_STATUS_SUCCESS);
}

// ---- damaged files ---------------------------------------------------------------

// Reads the whole image of (possibly damaged) bytes; any status, no crash.
HV_MUST_USE HVStatus decodeDamaged(const std::vector<uint8_t>& bytes) {
  OpenedStage s;
  HV_RETURN_IF_ERROR(openStage(bytes, s));
  HV_RETURN_IF_ERROR(s.stage->initialize());
  // A damaged description may still parse and claim a huge image. The limit of 64 keeps the scene
  // and its buffer small; the undamaged 12 x 10 image is below it and is read whole.
  const uint32_t w = std::min<uint32_t>(s.stage->getWidth(), 64);
  const uint32_t h = std::min<uint32_t>(s.stage->getHeight(), 64);
  HVPnmImage decoded;
  return readScene(*s.stage, HVScene(0, 0, w, h, 1.0), decoded);
}

TEST(DecodeStage, DamagedFilesGiveAStatus) {
  const std::vector<uint8_t> bytes =
      encodeImage(syntheticImage(12, 10, 3, 8, 2), encodeOptions(1, 8));
  ASSERT_FALSE(bytes.empty());
  // The undamaged file must decode, or the failures counted below would say nothing about the
  // damage.
  ASSERT_EQ(decodeDamaged(bytes), HV_STATUS_SUCCESS);
  size_t failures = 0;
  // Takes every length from 0 to one byte short of the file, and damages each byte once. The image
  // is tiny because the loop opens the file twice per byte.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + cut);
    failures += decodeDamaged(truncated) != HV_STATUS_SUCCESS;
    std::vector<uint8_t> corrupt = bytes;
    // XOR with a value other than zero changes the byte whatever it was.
    corrupt[cut] ^= 0xA5;
    (void)decodeDamaged(corrupt);  // any status: nothing may crash
  }
  // Every truncation has to fail, even by a single byte. Corrupted bytes are not counted, as some
  // may leave a file that still decodes.
  EXPECT_EQ(failures, bytes.size());
}

}  // namespace
}  // namespace Halvern
