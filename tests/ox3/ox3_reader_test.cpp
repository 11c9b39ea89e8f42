// The OX3 image reader over files of the fixture encoder: its properties,
// lossless reads through the read protocol at every level, the memory
// models, tiles of one container, and damaged files.
#include "ox3/ox3_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "image/geo_coord.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/pixel_buffer.h"
#include "ox3/container.h"
#include "support/level.h"
#include "tests/ox3/ox3_reader_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"
#include "tools/image_compare.h"

namespace Halvern {
namespace {

using test::encodeImage;
using test::levelScene;
using test::OpenedReader;
using test::openReader;
using test::readScene;
using test::samePixels;
using test::syntheticImage;

// Reads the scene through HVImageStage::read (with its request checks).
HV_MUST_USE HVStatus readChecked(HVImageStage& stage, const HVScene& scene, HVPnmImage& out) {
  std::unique_ptr<HVPixelBuffer> buffer;
  // The buffer takes its bands and sample type from the stage's own pixel properties, so the stage
  // must be initialised before this helper is called; the scene's pixel size gives the window.
  HV_RETURN_IF_ERROR(HVPixelBuffer::create(*stage.getPixelProps(),
                                           static_cast<uint32_t>(scene.getPixelWidth()),
                                           static_cast<uint32_t>(scene.getPixelHeight()),
                                           buffer));
  HV_RETURN_IF_ERROR(stage.read(scene, *buffer));
  // Starting from a fresh picture drops the samples of an earlier call. maxValue keeps its default
  // here, whereas readScene sets it from the sample size.
  out = HVPnmImage();
  out.width = buffer->getWidth();
  out.height = buffer->getHeight();
  out.bands = buffer->getNumBands();
  out.samples.resize(size_t{out.width} * out.height * out.bands);
  const uint32_t size = buffer->getSampleSize(0);
  for (uint16_t b = 0; b < out.bands; ++b) {
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        // Rows are stepped by the buffer's total width, not the window's, and the offset is scaled
        // to bytes last: with a total width of 150 and 8-bit samples, x 2 on row 1 lies at byte
        // 152.
        const uint8_t* s = buffer->getWindowPlane(b) + (size_t{y} * buffer->getTotalWidth() + x) * size;
        out.sample(x, y, b) = size == 1 ? *s : *reinterpret_cast<const uint16_t*>(s);
      }
    }
  }
  return HV_STATUS_SUCCESS;
}

TEST(OX3ImageReader, SetsThePropertiesOfTheImage) {
  HVPnmImage image = syntheticImage(96, 80, 3, 16, 3);
  image.maxValue = 4095;
  // Masking keeps each sample within the declared maximum: 5000 becomes 904, for example. The
  // range checked below then matches the data as well as the header.
  for (uint16_t& v : image.samples) v = static_cast<uint16_t>(v & 4095);
  HVOX3EncodeOptions options;
  options.levels = 5;
  options.codeBlockSize = 32;
  const std::vector<uint8_t> bytes = encodeImage(image, options);
  OpenedReader r;
  ASSERT_EQ(openReader(bytes, r), HV_STATUS_SUCCESS);
  HVOX3ImageReader& reader = *r.reader;
  EXPECT_EQ(reader.getWidth(), 96u);
  EXPECT_EQ(reader.getHeight(), 80u);
  EXPECT_EQ(reader.getLevelCount(), 5u);
  EXPECT_EQ(reader.getBlockSize(), 32u);
  EXPECT_EQ(reader.getPixelColorSpace(), HV_COLORSPACE_RGB);
  EXPECT_EQ(reader.getDataType(), HV_DATATYPE_UINT16);
  // The smallest magnification follows from the level count: five levels give 2^-5, or 1/32. The
  // largest is 2^20 and so does not depend on the levels.
  EXPECT_DOUBLE_EQ(reader.getMinMag(), 1.0 / 32);
  EXPECT_DOUBLE_EQ(reader.getMaxMag(), 1048576.0);
  EXPECT_EQ(reader.getStripHeight(), 64u);
  EXPECT_EQ(reader.getPhysicalFileSize(), -1);
  for (uint32_t b = 0; b < 3; ++b) {
    // The range comes from the image's maxValue of 4095, not from the 65535 that the 16-bit sample
    // type could hold.
    EXPECT_EQ(reader.getMinPixel()->getUint16(b), 0);
    EXPECT_EQ(reader.getMaxPixel()->getUint16(b), 4095);
  }
  // Filled with nines so that a component getFileVersion failed to set would show up as a mismatch
  // instead of passing as a zero.
  uint8_t version[4] = {9, 9, 9, 9};
  reader.getFileVersion(version[0], version[1], version[2], version[3]);
  const HVOX3FileVersion& file = r.file.container->fileVersion();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(version[i], file.bytes[i]);

  struct DimsCase {
    double magnification;
    uint32_t width, height;
  };
  // A magnification between levels goes to the nearest one: log2 of 0.3 is about -1.74, so level 2
  // is used and 96 by 80 becomes 24 by 20. At 1/32 the height of 2.5 comes out as 3, and 2.0
  // doubles both sides.
  const DimsCase dims[] = {{1.0, 96, 80}, {0.3, 24, 20}, {0.5, 48, 40},
                           {1.0 / 32, 3, 3}, {2.0, 192, 160}};
  for (const DimsCase& d : dims) {
    SCOPED_TRACE(d.magnification);
    uint32_t w = 0;
    uint32_t h = 0;
    EXPECT_EQ(reader.getDimsAtMag(d.magnification, w, h), HV_STATUS_SUCCESS);
    EXPECT_EQ(w, d.width);
    EXPECT_EQ(h, d.height);
  }
}

TEST(OX3ImageReader, ScalesByTheNearestLevel) {
  const HVPnmImage image = syntheticImage(32, 32, 1, 8, 3);
  HVOX3EncodeOptions options;
  options.levels = 2;
  options.codeBlockSize = 16;
  OpenedReader r;
  ASSERT_EQ(openReader(encodeImage(image, options), r), HV_STATUS_SUCCESS);
  struct ScaleCase {
    double value, magnification, coordinate, length;
  };
  // The value is scaled by the level's power of two, then a coordinate is rounded down and a
  // length away from zero. 11 at 0.5 gives 5.5, so 5 and 6; -5 at 0.5 gives -2.5, so -3 for both.
  // 0.3 counts as level 2, so 9.6 gives 2.4, then 2 and 3.
  const ScaleCase cases[] = {
      {10.0, 1.0, 10.0, 10.0},  {10.0, 0.5, 5.0, 5.0},    {11.0, 0.5, 5.0, 6.0},
      {10.4, 0.25, 2.0, 3.0},   {-5.0, 0.5, -3.0, -3.0},  {3.0, 2.0, 6.0, 6.0},
      {9.6, 0.3, 2.0, 3.0},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " at " << c.magnification);
    double out = 0.0;
    EXPECT_EQ(r.reader->scaleCoordToMag(c.value, c.magnification, out), HV_STATUS_SUCCESS);
    // Exact comparison of doubles is fine here because the rounded results are whole numbers.
    EXPECT_EQ(out, c.coordinate);
    EXPECT_EQ(r.reader->scaleLengthToMag(c.value, c.magnification, out), HV_STATUS_SUCCESS);
    EXPECT_EQ(out, c.length);
  }
}

TEST(OX3ImageReader, ReadsLosslesslyAtEveryLevelThroughTheReadProtocol) {
  const HVPnmImage image = syntheticImage(150, 100, 3, 8, 21);
  HVOX3EncodeOptions options;
  options.levels = 3;
  options.codeBlockSize = 32;
  const std::vector<uint8_t> bytes = encodeImage(image, options);
  OpenedReader r;
  ASSERT_EQ(openReader(bytes, r), HV_STATUS_SUCCESS);
  EXPECT_EQ(r.reader->decodeStage(), nullptr);  // made by the first read
  HVPnmImage decoded;
  ASSERT_EQ(readChecked(*r.reader, HVScene(0, 0, 150, 100, 1.0), decoded), HV_STATUS_SUCCESS);
  EXPECT_TRUE(samePixels(decoded, image));
  ASSERT_NE(r.reader->decodeStage(), nullptr);
  EXPECT_EQ(r.reader->decodeStage()->getStripHeight(), 64u);

  for (int32_t level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    // There is no source picture for a reduced level, so the checks are indirect: the size must
    // agree with getDimsAtMag, and a region must agree with the read of the whole level.
    HVPnmImage whole;
    ASSERT_EQ(readChecked(*r.reader, levelScene(150, 100, level), whole), HV_STATUS_SUCCESS);
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_EQ(r.reader->getDimsAtMag(levelToMag(level), w, h), HV_STATUS_SUCCESS);
    EXPECT_EQ(whole.width, w);
    EXPECT_EQ(whole.height, h);
    // A region of the level: the same samples as the whole level's.
    const uint32_t x = w / 3;
    // These offsets keep the region off the 32-sample block grid and inside the level. At level 3
    // the image is 19 by 13, so the region starts at (6, 3) and measures 9 by 6.
    const uint32_t y = h / 4;
    HVPnmImage region;
    ASSERT_EQ(readChecked(*r.reader, HVScene(x, y, w / 2, h / 2, levelToMag(level)), region),
              HV_STATUS_SUCCESS);
    EXPECT_TRUE(samePixels(region, test::cropImage(whole, x, y, w / 2, h / 2)));
  }
}

TEST(OX3ImageReader, PassesItsStripHeightToTheStage) {
  const HVPnmImage image = syntheticImage(40, 50, 1, 8, 5);
  HVOX3EncodeOptions options;
  options.levels = 2;
  options.codeBlockSize = 16;
  OpenedReader r;
  ASSERT_EQ(openReader(encodeImage(image, options), r), HV_STATUS_SUCCESS);
  // No read has happened yet, so there is no stage to receive the value; the reader has to keep it
  // and hand it over when the first read makes the stage.
  ASSERT_EQ(r.reader->setStripHeight(9), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  ASSERT_EQ(readChecked(*r.reader, HVScene(0, 0, 40, 50, 1.0), decoded), HV_STATUS_SUCCESS);
  EXPECT_TRUE(samePixels(decoded, image));
  EXPECT_EQ(r.reader->decodeStage()->getStripHeight(), 9u);
  // Now the stage exists, and the new height must reach it at once, before another read begins.
  ASSERT_EQ(r.reader->setStripHeight(5), HV_STATUS_SUCCESS);
  EXPECT_EQ(r.reader->decodeStage()->getStripHeight(), 5u);
  // The 41 rows are not a multiple of the strip height of 5, and the scene starts away from the
  // origin, so a short strip and an offset are both exercised after the change.
  ASSERT_EQ(readChecked(*r.reader, HVScene(3, 4, 30, 41, 1.0), decoded), HV_STATUS_SUCCESS);
  EXPECT_TRUE(samePixels(decoded, test::cropImage(image, 3, 4, 30, 41)));
}

TEST(OX3ImageReader, EveryMemoryModelReadsTheSamePixels) {
  const HVPnmImage image = syntheticImage(48, 40, 1, 16, 5);
  HVOX3EncodeOptions options;
  options.levels = 2;
  options.codeBlockSize = 16;
  const std::vector<uint8_t> bytes = encodeImage(image, options);
  // Indexed by the reader's model, which starts at 1, so entry 0 is only a filler. Models 3 and 4
  // share the same decoder code.
  const uint32_t codes[] = {0, HV_OX3_PACKET_MEMORY_DEFAULT, HV_OX3_PACKET_MEMORY_PARTIAL,
                            HV_OX3_PACKET_MEMORY_FULL, HV_OX3_PACKET_MEMORY_FULL};
  for (uint32_t model = 1; model <= 5; ++model) {
    SCOPED_TRACE(model);
    uint32_t code = 0;
    // The conversion returns whether the model is known, so it must be true for 1 to 4 and false
    // for 5; the code is compared only when it is true.
    EXPECT_EQ(decoderCodeForReaderModel(model, code), model <= 4);
    if (model <= 4) {
      EXPECT_EQ(code, codes[model]);
    }
    OpenedReader r;
    // Memory model 5 initialises; its first read fails.
    ASSERT_EQ(openReader(bytes, r, 0, model), HV_STATUS_SUCCESS);
    EXPECT_EQ(r.reader->getWidth(), 48u);
    HVPnmImage decoded;
    // Kept as a status instead of asserted on the spot, because the expected outcome depends on
    // the model.
    const HVStatus status = readChecked(*r.reader, HVScene(0, 0, 48, 40, 1.0), decoded);
    if (model == 5) {
      EXPECT_EQ(status, HV_STATUS_READER_INVALID_MEMORY_MODEL);
      continue;
    }
    ASSERT_EQ(status, HV_STATUS_SUCCESS);
    EXPECT_TRUE(samePixels(decoded, image));
    // This is the model in effect after the read, not the code passed in: for model 1 the default
    // code has resolved to the full model for this image. Only model 2 stays partial.
    EXPECT_EQ(r.reader->decoderState()->memoryModel(),
              model == 2 ? HV_OX3_PACKET_MEMORY_PARTIAL : HV_OX3_PACKET_MEMORY_FULL);
  }
}

TEST(OX3ImageReader, TakesTheRecordsGeoreferencingNorthUp) {
  const HVPnmImage image = syntheticImage(32, 24, 1, 8, 5);
  HVOX3EncodeOptions options;
  options.levels = 1;
  options.codeBlockSize = 16;
  options.worldTransform = true;
  options.xOrigin = 1000.0;
  options.yOrigin = 2000.0;
  options.xResolution = 0.5;
  options.yResolution = 0.25;  // positive in the record
  OpenedReader r;
  ASSERT_EQ(openReader(encodeImage(image, options), r), HV_STATUS_SUCCESS);
  const HVGeoCoord* geo = r.reader->getGeoCoord();
  ASSERT_NE(geo, nullptr);
  EXPECT_DOUBLE_EQ(geo->getXOrigin(), 1000.0);
  EXPECT_DOUBLE_EQ(geo->getYOrigin(), 2000.0);
  EXPECT_DOUBLE_EQ(geo->getXResolution(), 0.5);
  // Only the sign of the y resolution changes, so that rows run southwards from the origin; the
  // origin itself is taken over as recorded.
  EXPECT_DOUBLE_EQ(geo->getYResolution(), -0.25);
  EXPECT_DOUBLE_EQ(geo->getXRotation(), 0.0);
  EXPECT_FALSE(r.reader->isGeoImplicit());
}

// Each tile of a grid is an image of its own; its reader gives the tile.
TEST(OX3ImageReader, ReadsEachImageOfAContainer) {
  const HVPnmImage image = syntheticImage(70, 50, 1, 8, 17);
  HVOX3EncodeOptions options;
  options.levels = 1;
  options.codeBlockSize = 16;
  // Tiles of 40 by 30 over 70 by 50 make a grid of two by two. The right column keeps 30 columns
  // and the bottom row 20 rows, which is what the size checks in the loop expect.
  options.tileWidth = 40;
  options.tileHeight = 30;
  const std::vector<uint8_t> bytes = encodeImage(image, options);
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(bytes, file), HV_STATUS_SUCCESS);
  ASSERT_EQ(file.container->imageList().size(), 4u);
  // Tile origins in the order of the image list: along the top row first, then the bottom row.
  const uint32_t x0[] = {0, 40, 0, 40};
  const uint32_t y0[] = {0, 0, 30, 30};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // All four readers are built over the same open container and hold a plain pointer to it, so
    // the container must outlive each of them.
    HVOX3ImageReader reader(file.container.get(), file.container->imageList()[i].imageId,
                            nullptr, HV_OX3_READER_MEMORY_BY_ESTIMATE, 2);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    const uint32_t w = reader.getWidth();
    const uint32_t h = reader.getHeight();
    EXPECT_EQ(w, i % 2 == 0 ? 40u : 30u);
    EXPECT_EQ(h, i < 2 ? 30u : 20u);
    HVPnmImage decoded;
    // The scene is in the tile's own coordinates, starting at (0, 0) for each tile; the tile's
    // place in the grid matters only when cropping the source.
    ASSERT_EQ(readChecked(reader, HVScene(0, 0, w, h, 1.0), decoded), HV_STATUS_SUCCESS);
    EXPECT_TRUE(samePixels(decoded, test::cropImage(image, x0[i], y0[i], w, h)));
  }
}

// The metadata item belongs to the container: every image reads its records,
// and they take precedence over the description where the set-up says so.
TEST(OX3ImageReader, EveryImageReadsTheContainersMetadata) {
  const HVPnmImage image = syntheticImage(64, 30, 1, 8, 3);
  HVOX3EncodeOptions options;
  options.levels = 1;
  options.codeBlockSize = 16;
  options.tileWidth = 32;
  HVMetadataDatabase metadata;
  HVMetadataAccessor access(&metadata);
  ASSERT_EQ(access.setStringByKey("TEST::NOTE", "shared"), HV_STATUS_SUCCESS);
  // A window of 101 values centred on 60 reaches (101 - 1) / 2 = 50 to either side, which gives
  // the minimum and maximum pixels checked in the loop.
  ASSERT_EQ(access.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW, 101.0), HV_STATUS_SUCCESS);
  ASSERT_EQ(access.setFloat64(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL, 60.0), HV_STATUS_SUCCESS);
  HVPixel noData(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8);
  noData.setSampleValues8(7);
  ASSERT_EQ(access.setNoDataPixel(noData), HV_STATUS_SUCCESS);
  std::vector<uint8_t> bytes;
  // The records are added to the finished file, since the encoder's call takes only the picture
  // and its options.
  ASSERT_EQ(test::withMetadata(encodeImage(image, options), metadata, bytes), HV_STATUS_SUCCESS);
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(bytes, file), HV_STATUS_SUCCESS);
  ASSERT_EQ(file.container->imageList().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HVOX3ImageReader reader(file.container.get(), file.container->imageList()[i].imageId,
                            nullptr, HV_OX3_READER_MEMORY_BY_ESTIMATE, 2);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    const char* note = nullptr;
    ASSERT_EQ(HVMetadataAccessor(reader.getMetadata()).getStringByKey("TEST::NOTE", note),
              HV_STATUS_SUCCESS);
    EXPECT_STREQ(note, "shared");
    // Window 101 at level 60: 10 to 110.
    EXPECT_EQ(reader.getMinPixel()->getUint8(0), 10);
    EXPECT_EQ(reader.getMaxPixel()->getUint8(0), 110);
    ASSERT_NE(reader.getNoDataPixel(), nullptr);
    EXPECT_EQ(reader.getNoDataPixel()->getUint8(0), 7);
    HVPnmImage decoded;
    ASSERT_EQ(readChecked(reader, HVScene(0, 0, 32, 30, 1.0), decoded), HV_STATUS_SUCCESS);
    // The tiles lie side by side, so image i starts at column 32 * i of the source: 0, then 32.
    EXPECT_TRUE(samePixels(decoded, test::cropImage(image, 32 * static_cast<uint32_t>(i), 0, 32, 30)));
  }
}

TEST(OX3ImageReader, ReportsAnImageThatIsNotThere) {
  const HVPnmImage image = syntheticImage(16, 16, 1, 8, 1);
  HVOX3EncodeOptions options;
  options.levels = 1;
  options.codeBlockSize = 8;
  OpenedReader r;
  // openReader replaces only id 0 by the first image's id, so 99 goes to the reader as it is. The
  // test asks for a failure without fixing which status it is.
  EXPECT_NE(openReader(encodeImage(image, options), r, 99), HV_STATUS_SUCCESS);
}

// Damaged files: the reader's set-up and a whole read give a status.
TEST(OX3ImageReader, DamagedFilesGiveAStatus) {
  // The picture is kept tiny because the loop opens and reads the file twice for each of its
  // bytes.
  const HVPnmImage image = syntheticImage(12, 10, 1, 8, 2);
  HVOX3EncodeOptions options;
  options.levels = 1;
  options.codeBlockSize = 8;
  // Adds the georeferencing to the file, so that its bytes are cut and altered too.
  options.worldTransform = true;
  const std::vector<uint8_t> bytes = encodeImage(image, options);
  ASSERT_FALSE(bytes.empty());
  const auto attempt = [](const std::vector<uint8_t>& data) {
    OpenedReader r;
    HV_RETURN_IF_ERROR(openReader(data, r));
    // A damaged header may declare a huge image; the cap of 64 keeps the picture buffer small. The
    // intact 12 by 10 image is below it and is still read whole.
    const uint32_t w = std::min<uint32_t>(r.reader->getWidth(), 64);
    const uint32_t h = std::min<uint32_t>(r.reader->getHeight(), 64);
    HVPnmImage decoded;
    // readScene is used instead of readChecked so that damaged data reaches the strip protocol
    // without the request checks in front of it.
    return readScene(*r.reader, HVScene(0, 0, w, h, 1.0), decoded);
  };
  // The undamaged file has to succeed first; otherwise the failures expected below would prove
  // nothing.
  ASSERT_EQ(attempt(bytes), HV_STATUS_SUCCESS);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Takes the first i bytes, from none up to all but the last, so each cut is a real loss and
    // has to be reported.
    const std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + i);
    EXPECT_NE(attempt(truncated), HV_STATUS_SUCCESS) << "cut at " << i;
    std::vector<uint8_t> corrupt = bytes;
    // The mask is not zero, so the byte is certain to change.
    corrupt[i] ^= 0x5A;
    // The status is ignored because an altered byte may still leave a readable file, for instance
    // with different samples; what counts is that the call returns.
    attempt(corrupt);
  }
}

}  // namespace
}  // namespace Halvern
