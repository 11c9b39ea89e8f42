// The OX2 image reader: the image it describes (size, layout, levels,
// magnification range, special pixels, metadata), the pixels it decodes at
// several magnifications and strip heights, its own files, and hostile
// streams.
#include "ox2/ox2_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/metadata.h"
#include "image/pixel.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "ox2/ox2_file.h"
#include "support/file_spec.h"
#include "support/level.h"
#include "support/mem_stream.h"
#include "support/status_data.h"
#include "tests/image/image_stage_testutil.h"
#include "tests/ox2/ox2_reader_testutil.h"
#include "tools/ox2_stream_writer.h"
#include "tools/stage_read.h"

namespace Halvern {
namespace {

using ox2test::Bytes;

// A reader over a memory stream holding the bytes; the stream lives with it.
struct ReaderOver {
  // The defaults read tiles on demand and close the stream between reads; the tests of memory
  // model 4 and stream usage 2 pass other values.
  explicit ReaderOver(const Bytes& bytes, uint32_t memoryModel = 1, uint32_t streamUsage = 3)
      : stream(ox2test::memoryStream(bytes)),
        reader(
            std::make_unique<HVOX2ImageReader>(stream.get(), nullptr, memoryModel, streamUsage)) {}
  // Must stay above the reader. The constructor takes stream.get() for the reader, so the stream
  // has to be built first, and destruction in reverse order removes the reader while its stream is
  // still alive.
  std::unique_ptr<HVDynamicMemStream> stream;
  std::unique_ptr<HVOX2ImageReader> reader;
};

TEST(OX2ImageReader, DescribesAPlainGreyStream) {
  const Bytes bytes =
      ox2test::buildStream(ox2test::patternStream(21, 13, 1, ox2test::patternValue));
  ReaderOver r(bytes);
  ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
  HVOX2ImageReader& reader = *r.reader;
  EXPECT_EQ(reader.getWidth(), 21u);
  EXPECT_EQ(reader.getHeight(), 13u);
  ASSERT_NE(reader.getPixelProps(), nullptr);
  EXPECT_EQ(reader.getPixelColorSpace(), HV_COLORSPACE_GREYSCALE);
  EXPECT_EQ(reader.getDataType(), HV_DATATYPE_UINT8);
  EXPECT_EQ(reader.getPixelProps()->getNumBands(), 1);
  // No levels means no reduction, so the smallest magnification is 1.0. The largest one, 1048576
  // or 2 to the power 20, is the same for streams with levels.
  EXPECT_EQ(reader.getLevelCount(), 0u);
  EXPECT_DOUBLE_EQ(reader.getMinMag(), 1.0);
  EXPECT_DOUBLE_EQ(reader.getMaxMag(), 1048576.0);
  EXPECT_EQ(reader.getStripHeight(), 64u);
  ASSERT_NE(reader.getMinPixel(), nullptr);
  ASSERT_NE(reader.getMaxPixel(), nullptr);
  // Without a dynamic range in the metadata the limits are the full range of the sample type.
  EXPECT_EQ(reader.getMinPixel()->getUint8(0), 0);
  EXPECT_EQ(reader.getMaxPixel()->getUint8(0), 255);
  EXPECT_EQ(reader.getBackgroundPixel(), nullptr);
  // Dither is on unless the metadata turns it off, as the level test does through
  // noDitherMetadata.
  EXPECT_TRUE(reader.getDither());
  // The set-up writes its own records even without a metadata block.
  ASSERT_NE(reader.getMetadata(), nullptr);
  EXPECT_TRUE(reader.getMetadata()->contains(HV_TAG_IMAGE_WIDTH));
  EXPECT_EQ(reader.getPhysicalFileSize(), static_cast<int64_t>(bytes.size()));
  // Filled with 9 so that a component left unwritten is noticed, including the last, whose
  // expected value is 0.
  uint8_t v[4] = {9, 9, 9, 9};
  reader.getFileVersion(v[0], v[1], v[2], v[3]);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 7);
  EXPECT_EQ(v[3], 0);
}

TEST(OX2ImageReader, DecodesThePatternAtEveryStripHeight) {
  for (uint32_t bands : {1u, 3u}) {
    for (uint32_t stripHeight : {64u, 5u, 1u}) {
      SCOPED_TRACE(testing::Message() << bands << " bands, strips of " << stripHeight);
      // Three bands with I = Q = 0 give R = G = B = Y.
      const auto value = [](int32_t x, int32_t y, uint32_t b) {
        return b == 0 ? ox2test::patternValue(x, y, 0) : 0;
      };
      ReaderOver r(ox2test::buildStream(ox2test::patternStream(37, 29, bands, value)));
      ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
      // The strip height may be changed after initialize. For 29 rows, 64 gives one strip, 5 gives
      // six with a last one of four rows, and 1 gives a strip for each row.
      ASSERT_EQ(r.reader->setStripHeight(stripHeight), HV_STATUS_SUCCESS);
      std::unique_ptr<HVPixelBuffer> buffer;
      // A scene is x, y, width, height and magnification, so its sizes are counts and not
      // inclusive ends like those of a HVRect.
      ASSERT_EQ(readStageScene(*r.reader, HVScene(0, 0, 37, 29, 1.0), buffer), HV_STATUS_SUCCESS);
      for (uint32_t b = 0; b < bands; ++b) {
        for (uint32_t y = 0; y < 29; ++y) {
          for (uint32_t x = 0; x < 37; ++x) {
            // Every band is compared with band 0 of the pattern, since the colour conversion turns
            // a luminance with zero chroma into three equal values.
            ASSERT_EQ(readSample(*buffer, b, x, y), ox2test::patternValue(x, y, 0))
                << "band " << b << " at " << x << "," << y;
          }
        }
      }
      // A second read of a part of the image, through the same decode state.
      ASSERT_EQ(readStageScene(*r.reader, HVScene(10, 20, 17, 9, 1.0), buffer), HV_STATUS_SUCCESS);
      // Buffer coordinates start at the scene's corner, so the pattern is looked up 10 columns and
      // 20 rows further on. The scene ends at the last row, 20 + 9 = 29, which also checks the
      // bottom edge after a complete earlier read.
      for (uint32_t y = 0; y < 9; ++y) {
        for (uint32_t x = 0; x < 17; ++x) {
          ASSERT_EQ(readSample(*buffer, 0, x, y), ox2test::patternValue(x + 10, y + 20, 0));
        }
      }
    }
  }
}

TEST(OX2ImageReader, LevelsCropAndRemovedLevels) {
  struct Case {
    uint32_t width, height, levels;
    bool crop;
    // Inclusive corners x0, y0, x1, y1: {3, 4, 72, 45} presents 70 x 42.
    int32_t cropRect[4];
    // Removed levels are hidden from callers, and the crop is given in the coordinates of what is
    // left. With two removed, 128 shrinks to 32, so 0..31 is the whole image and three of the five
    // levels remain.
    int32_t removed;
    uint32_t presentedWidth, presentedHeight, reportedLevels;
  };
  const Case cases[] = {
      {128, 128, 5, false, {0, 0, 0, 0}, 0, 128, 128, 5},
      // Five levels with two removed: three levels, the crop at level 2.
      {128, 128, 5, true, {0, 0, 31, 31}, 2, 32, 32, 3},
      // A crop at full resolution.
      {101, 50, 2, true, {3, 4, 72, 45}, 0, 70, 42, 2},
      {101, 50, 2, false, {0, 0, 0, 0}, 0, 101, 50, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " R " << c.removed);
    ox2test::Stream s = ox2test::constantStream(c.width, c.height, 1, c.levels, 42);
    s.hasCrop = c.crop;
    std::memcpy(s.crop, c.cropRect, sizeof(s.crop));
    s.removedLevels = c.removed;
    // Dither would shift the coefficients, so it is turned off to let each pixel come out as
    // exactly 42.
    ox2test::setMetadata(s, ox2test::noDitherMetadata());
    ReaderOver r(ox2test::buildStream(s));
    ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
    HVOX2ImageReader& reader = *r.reader;
    EXPECT_FALSE(reader.getDither());
    EXPECT_EQ(reader.getWidth(), c.presentedWidth);
    EXPECT_EQ(reader.getHeight(), c.presentedHeight);
    EXPECT_EQ(reader.getLevelCount(), c.reportedLevels);
    // Each level halves the magnification, so three reported levels give a minimum of 0.125. It
    // follows the reported count, not the coded one.
    EXPECT_DOUBLE_EQ(reader.getMinMag(), levelToMag(static_cast<int32_t>(c.reportedLevels)));
    EXPECT_DOUBLE_EQ(reader.getMaxMag(), 1048576.0);
    uint32_t w = 0, h = 0;
    // Magnification 1.0 means the presented image, after the crop and the removed levels, not the
    // size stored in the stream.
    ASSERT_EQ(reader.getDimsAtMag(1.0, w, h), HV_STATUS_SUCCESS);
    EXPECT_EQ(w, c.presentedWidth);
    EXPECT_EQ(h, c.presentedHeight);
    // Every magnification down to the coarsest decodes to the constant.
    for (uint32_t level = 0; level <= c.reportedLevels; ++level) {
      const double mag = levelToMag(static_cast<int32_t>(level));
      // The size is asked for at each level instead of being worked out here, so the scene has
      // just the extent that the reader claims to support and must be readable to its last row and
      // column.
      ASSERT_EQ(reader.getDimsAtMag(mag, w, h), HV_STATUS_SUCCESS);
      std::unique_ptr<HVPixelBuffer> buffer;
      ASSERT_EQ(readStageScene(reader, HVScene(0, 0, w, h, mag), buffer), HV_STATUS_SUCCESS)
          << "level " << level;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          ASSERT_EQ(readSample(*buffer, 0, x, y), 42)
              << "level " << level << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(OX2ImageReader, SizeAndScalingByTheNearestLevel) {
  ReaderOver r(ox2test::buildStream(ox2test::constantStream(101, 50, 1, 3, 1)));
  ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
  uint32_t w = 0, h = 0;
  // Level 1 of 101 x 50: the odd width rounds up to 51.
  ASSERT_EQ(r.reader->getDimsAtMag(0.5, w, h), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 51u);
  EXPECT_EQ(h, 25u);
  // A magnification between two levels is resolved to one of them. Since 0.3 is closer to 0.25
  // than to 0.5, level 2 applies, giving 101 to 51 to 26 and 50 to 25 to 13.
  ASSERT_EQ(r.reader->getDimsAtMag(0.3, w, h), HV_STATUS_SUCCESS);  // nearest: level 2
  EXPECT_EQ(w, 26u);
  EXPECT_EQ(h, 13u);
  double out = 0;
  // Coordinates round down, also below zero: -3.0 at half size is -1.5 and becomes -2, not -1.
  ASSERT_EQ(r.reader->scaleCoordToMag(-3.0, 0.5, out), HV_STATUS_SUCCESS);
  EXPECT_DOUBLE_EQ(out, -2.0);
  // Lengths round up where coordinates round down. At 0.25 both start from 1.25; the length
  // becomes 2, so that a partly covered sample is still counted, and the coordinate below becomes
  // 1.
  ASSERT_EQ(r.reader->scaleLengthToMag(5.0, 0.25, out), HV_STATUS_SUCCESS);
  EXPECT_DOUBLE_EQ(out, 2.0);
  ASSERT_EQ(r.reader->scaleCoordToMag(5.0, 0.25, out), HV_STATUS_SUCCESS);
  EXPECT_DOUBLE_EQ(out, 1.0);
}

// Metadata records that decide the layout.
TEST(OX2ImageReader, LayoutFromTheMetadata) {
  struct Case {
    const char* name;
    uint32_t bands;
    // When false, no colour scheme record is written and the layout follows from the band count:
    // one band is grey, three are RGB and four are CMYK. Two bands have no such default.
    bool setScheme;
    HVColorSpace scheme;
    // When false, no data type record is written and the samples are 8-bit.
    bool setType;
    HVDataType type;
    HVStatus expected;
    // Compared only when initialize is expected to succeed; for refused cases it has no effect.
    HVColorSpace colorSpace;
  };
  const Case cases[] = {
      {"grey", 1, false, HV_COLORSPACE_UNKNOWN, false, HV_DATATYPE_NONE, HV_STATUS_SUCCESS,
       HV_COLORSPACE_GREYSCALE},
      {"rgb", 3, false, HV_COLORSPACE_UNKNOWN, false, HV_DATATYPE_NONE, HV_STATUS_SUCCESS,
       HV_COLORSPACE_RGB},
      {"cmyk", 4, false, HV_COLORSPACE_UNKNOWN, false, HV_DATATYPE_NONE, HV_STATUS_SUCCESS,
       HV_COLORSPACE_CMYK},
      {"two bands", 2, false, HV_COLORSPACE_UNKNOWN, false, HV_DATATYPE_NONE,
       HV_STATUS_READER_UNSUPPORTED_COLORSPACE, HV_COLORSPACE_UNKNOWN},
      // The colour conversion has nothing to write for two bands.
      {"two bands with a scheme", 2, true, HV_COLORSPACE_MULTIBAND, false, HV_DATATYPE_NONE,
       HV_STATUS_READER_UNSUPPORTED_COLORSPACE, HV_COLORSPACE_MULTIBAND},
      {"uint16", 1, false, HV_COLORSPACE_UNKNOWN, true, HV_DATATYPE_UINT16, HV_STATUS_SUCCESS,
       HV_COLORSPACE_GREYSCALE},
      {"float32", 1, false, HV_COLORSPACE_UNKNOWN, true, HV_DATATYPE_FLOAT32, HV_STATUS_SUCCESS,
       HV_COLORSPACE_GREYSCALE},
      // No dynamic range and a type without a default maximum.
      {"sint16", 1, false, HV_COLORSPACE_UNKNOWN, true, HV_DATATYPE_SINT16,
       HV_STATUS_READER_UNSUPPORTED_DATATYPE, HV_COLORSPACE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVMetadataDatabase metadata;
    if (c.setScheme) {
      const uint32_t code = 10;  // multiband
      EXPECT_EQ(
          metadata.add(HVMetadataRecord(HV_TAG_IMAGE_COLOR_SCHEME, HV_METADATA_TYPE_UINT32, &code)),
          HV_STATUS_SUCCESS);
    }
    if (c.setType) {
      // These are the codes of the metadata record, which differ from the HVDataType values: 2 for
      // UINT16, 1 for FLOAT32 and 11 for the remaining case, SINT16.
      const uint32_t code = c.type == HV_DATATYPE_UINT16    ? 2
                            : c.type == HV_DATATYPE_FLOAT32 ? 1
                                                            : 11;
      EXPECT_EQ(
          metadata.add(HVMetadataRecord(HV_TAG_IMAGE_DATA_TYPE, HV_METADATA_TYPE_UINT32, &code)),
          HV_STATUS_SUCCESS);
    }
    ox2test::Stream s = ox2test::patternStream(9, 7, c.bands, ox2test::patternValue);
    // An empty database is not attached, so the plain cases also cover a stream with no metadata
    // block.
    if (metadata.count() != 0) ox2test::setMetadata(s, metadata);
    ReaderOver r(ox2test::buildStream(s));
    ASSERT_EQ(r.reader->initialize(), c.expected);
    // After a refused initialize there is no layout to look at, so the remaining checks are
    // skipped.
    if (c.expected != HV_STATUS_SUCCESS) continue;
    EXPECT_EQ(r.reader->getPixelColorSpace(), c.colorSpace);
    EXPECT_EQ(r.reader->getPixelProps()->getNumBands(), c.bands);
    if (c.setType) {
      EXPECT_EQ(r.reader->getDataType(), c.type);
      // The maximum follows the type when no range is given: 65535 for UINT16, and for FLOAT32 the
      // largest finite float, not 1.0.
      if (c.type == HV_DATATYPE_UINT16) {
        EXPECT_EQ(r.reader->getMaxPixel()->getUint16(0), 65535);
      }
      if (c.type == HV_DATATYPE_FLOAT32) {
        EXPECT_EQ(r.reader->getMaxPixel()->getFloat32(0), std::numeric_limits<float>::max());
      }
    }
  }
}

TEST(OX2ImageReader, DynamicRangeAndSpecialPixelsFromTheMetadata) {
  HVMetadataDatabase metadata;
  // The window counts the values covered and the level is their centre. (101 - 1) / 2 is 50 on
  // either side of 60, and both ends belong to the range.
  const double window = 101.0;
  const double level = 60.0;
  const uint8_t background = 7;
  const uint8_t transparent = 3;
  EXPECT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW,
                                          HV_METADATA_TYPE_FLOAT64, &window)),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_DYNAMIC_RANGE_LEVEL,
                                          HV_METADATA_TYPE_FLOAT64, &level)),
            HV_STATUS_SUCCESS);
  // The names cross over between metadata and reader: the value under the no-data tag is returned
  // as the background pixel, and the transparent value added below is returned as the no-data
  // pixel. The different numbers, 7 and 3, would reveal a swap.
  EXPECT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_NO_DATA_VALUE, HV_METADATA_TYPE_UINT8,
                                          &background, 1)),
            HV_STATUS_SUCCESS);
  EXPECT_EQ(metadata.add(HVMetadataRecord("IMAGE::TRANSPARENT_DATA_VALUE", HV_METADATA_TYPE_UINT8,
                                          &transparent, 1)),
            HV_STATUS_SUCCESS);
  // A record with no meaning for the reader, added to see that it is passed on and not dropped.
  // The temporary vector lives until the end of the statement, so its pointer is valid while the
  // record is built and added.
  EXPECT_EQ(metadata.add(HVMetadataRecord("USER::COMMENTS", HV_METADATA_TYPE_STRING,
                                          std::vector<const char*>{"kept"}.data())),
            HV_STATUS_SUCCESS);
  ox2test::Stream s = ox2test::patternStream(9, 7, 1, ox2test::patternValue);
  ox2test::setMetadata(s, metadata);
  ReaderOver r(ox2test::buildStream(s));
  ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
  // Window 101 about 60: 10 to 110.
  EXPECT_EQ(r.reader->getMinPixel()->getUint8(0), 10);
  EXPECT_EQ(r.reader->getMaxPixel()->getUint8(0), 110);
  // The plain stream gave null here, so a background pixel exists only because of the metadata
  // record.
  ASSERT_NE(r.reader->getBackgroundPixel(), nullptr);
  EXPECT_EQ(r.reader->getBackgroundPixel()->getUint8(0), 7);
  ASSERT_NE(r.reader->getNoDataPixel(), nullptr);
  EXPECT_EQ(r.reader->getNoDataPixel()->getUint8(0), 3);
  EXPECT_TRUE(r.reader->getMetadata()->contains("USER::COMMENTS"));
}

TEST(OX2ImageReader, StreamUsageTwoKeepsTheStreamOpen) {
  const Bytes bytes = ox2test::buildStream(ox2test::patternStream(9, 7, 1, ox2test::patternValue));
  for (uint32_t usage : {2u, 3u}) {
    ReaderOver r(bytes, 1, usage);
    // Closed by hand first, so that initialize has to open the stream itself and the later state
    // shows what the reader chose to leave behind.
    EXPECT_EQ(r.stream->close(), HV_STATUS_SUCCESS);
    ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
    // Usage 2 keeps the stream open after set-up, and usage 3 closes it.
    EXPECT_EQ(r.stream->isOpen(), usage == 2) << usage;
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readStageScene(*r.reader, HVScene(0, 0, 9, 7, 1.0), buffer), HV_STATUS_SUCCESS);
    // The same must hold after a read, which under usage 3 has to reopen the stream for the tiles
    // and then close it again.
    EXPECT_EQ(r.stream->isOpen(), usage == 2) << usage;
    EXPECT_EQ(readSample(*buffer, 0, 4, 3), ox2test::patternValue(4, 3, 0));
  }
}

TEST(OX2ImageReader, MemoryModelFourPreloadsTheTiles) {
  const Bytes bytes = ox2test::buildStream(ox2test::patternStream(9, 7, 1, ox2test::patternValue));
  for (uint32_t model : {1u, 4u}) {
    ReaderOver r(bytes, model, 3);
    ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
    ASSERT_NE(r.reader->imageFile(), nullptr);
    // Model 4 shows up as the preload flag of the underlying file. The pixel read below must be
    // the same for both models, because the model decides when tiles are loaded and not what they
    // contain.
    EXPECT_EQ(r.reader->imageFile()->getPreload(), model == 4);
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readStageScene(*r.reader, HVScene(0, 0, 9, 7, 1.0), buffer), HV_STATUS_SUCCESS);
    EXPECT_EQ(readSample(*buffer, 0, 8, 6), ox2test::patternValue(8, 6, 0));
  }
}

TEST(OX2ImageReader, RefusesStripHeightZeroAndScenesOutsideTheImage) {
  ReaderOver r(ox2test::buildStream(ox2test::patternStream(9, 7, 1, ox2test::patternValue)));
  ASSERT_EQ(r.reader->initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(r.reader->setStripHeight(0), HV_STATUS_READER_INVALID_STRIPHEIGHT);
  // A refused height leaves the previous one in force.
  EXPECT_EQ(r.reader->getStripHeight(), 64u);
  // One column too many for a width of 9. Scenes are refused as a whole and not cut down to the
  // image, and a negative origin gets the same status.
  EXPECT_EQ(r.reader->decodeBegin(HVScene(0, 0, 10, 7, 1.0)), HV_STATUS_OX2_SUPPORT_TOO_LARGE);
  EXPECT_EQ(r.reader->decodeBegin(HVScene(-1, 0, 5, 5, 1.0)), HV_STATUS_OX2_SUPPORT_TOO_LARGE);
  // Ending is accepted even though neither decodeBegin succeeded, so callers can call it without
  // tracking whether a decode was started.
  EXPECT_EQ(r.reader->decodeEnd(), HV_STATUS_SUCCESS);
}

TEST(OX2ImageReader, ReadsAFileOfItsOwn) {
  // A writable array because mkdtemp replaces the X characters in place with a unique suffix.
  char dir[] = "/tmp/ox2_reader_own_file_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/image.ox2";
  const Bytes bytes =
      ox2test::buildStream(ox2test::patternStream(12, 10, 1, ox2test::patternValue));
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  // Closing flushes the buffered bytes to disk before the reader opens the same path.
  std::fclose(f);
  {
    // Built from a file name, the reader opens and owns the file itself. The enclosing block
    // destroys it before the file is removed at the end of the test.
    HVOX2ImageReader reader(HVFileSpec(path.c_str()), nullptr, 1, 3);
    EXPECT_TRUE(reader.getOwnsFile());
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(reader.getPhysicalFileSize(), static_cast<int64_t>(bytes.size()));
    ASSERT_NE(reader.getSourceName(), nullptr);
    EXPECT_STREQ(reader.getSourceName(), path.c_str());
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 12, 10, 1.0), buffer), HV_STATUS_SUCCESS);
    EXPECT_EQ(readSample(*buffer, 0, 11, 9), ox2test::patternValue(11, 9, 0));
  }
  {
    const std::string missing = std::string(dir) + "/missing.ox2";
    // The constructor accepts a path that does not exist; the failure is reported by initialize.
    HVOX2ImageReader reader(HVFileSpec(missing.c_str()), nullptr, 1, 3);
    EXPECT_EQ(reader.initialize(), HV_STATUS_READER_CANT_OPEN_FILE);
  }
  // The file has to go first, since rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(OX2ImageReader, NoStreamIsAStatus) {
  // The cast selects the constructor that takes a stream, as a bare nullptr does not say which one
  // is meant.
  HVOX2ImageReader reader(static_cast<HVStream*>(nullptr), nullptr, 1, 3);
  EXPECT_NE(reader.initialize(), HV_STATUS_SUCCESS);
  // Getters must stay usable after a failed initialize; the level count is then zero.
  EXPECT_EQ(reader.getLevelCount(), 0u);
  std::unique_ptr<HVOvrinImageReader> tile;
  // Unlike the reader's constructor, the factory can return a status, so a missing stream is
  // refused at once and the output pointer stays null.
  EXPECT_EQ(newOX2TileReader(nullptr, 1, 3, tile), HV_STATUS_UTILS_NULL_POINTER);
  EXPECT_EQ(tile, nullptr);
}

TEST(OX2ImageReader, TileReaderOwnsItsStream) {
  const Bytes bytes = ox2test::buildStream(ox2test::patternStream(9, 7, 1, ox2test::patternValue));
  std::unique_ptr<HVOvrinImageReader> reader;
  // The stream is handed over as a temporary, so nothing in the test keeps it alive; the reader
  // has to own it for the later calls to work.
  ASSERT_EQ(newOX2TileReader(ox2test::memoryStream(bytes), 1, 3, reader), HV_STATUS_SUCCESS);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(reader->getWidth(), 9u);
  // A failing initialisation still deletes the stream (checked by the
  // sanitizers).
  Bytes broken = bytes;
  broken[0] = 'x';
  // Creation still succeeds because the bytes are not parsed until initialize. Storing the new
  // reader in the same pointer also releases the first one together with its stream.
  ASSERT_EQ(newOX2TileReader(ox2test::memoryStream(broken), 1, 3, reader), HV_STATUS_SUCCESS);
  EXPECT_NE(reader->initialize(), HV_STATUS_SUCCESS);
}

// Every truncation and every byte corruption of a stream with metadata gives
// a status or an image, never a crash.
TEST(OX2ImageReader, HostileStreamsGiveAStatus) {
  // Three bands, two levels and a metadata block keep the stream small enough to damage at each
  // byte while still reaching the colour conversion, the synthesis and the metadata parser.
  ox2test::Stream s = ox2test::constantStream(40, 24, 3, 2, 5);
  HVMetadataDatabase metadata;
  const double window = 64.0;
  EXPECT_EQ(metadata.add(HVMetadataRecord(HV_TAG_IMAGE_DYNAMIC_RANGE_WINDOW,
                                          HV_METADATA_TYPE_FLOAT64, &window)),
            HV_STATUS_SUCCESS);
  ox2test::setMetadata(s, metadata);
  const Bytes good = ox2test::buildStream(s);
  // Runs the whole path from set-up to pixels and returns the first status that is not a success.
  const auto attempt = [](const Bytes& bytes) {
    ReaderOver r(bytes);
    const HVStatus status = r.reader->initialize();
    if (status != HV_STATUS_SUCCESS) return status;
    // The size may come from a damaged header, so the scene is limited to 64 x 64; otherwise a
    // corrupt width could ask for an enormous buffer. The intact 40 x 24 image is read in full.
    const uint32_t w = std::min<uint32_t>(r.reader->getWidth(), 64);
    const uint32_t h = std::min<uint32_t>(r.reader->getHeight(), 64);
    std::unique_ptr<HVPixelBuffer> buffer;
    return readStageScene(*r.reader, HVScene(0, 0, w, h, 1.0), buffer);
  };
  // The undamaged stream must succeed, or the failures counted below would prove nothing.
  ASSERT_EQ(attempt(good), HV_STATUS_SUCCESS);
  size_t failures = 0;
  // Each n serves twice: as the length of a prefix, starting with an empty stream, and as the
  // position of a corrupted byte.
  for (size_t n = 0; n < good.size(); ++n) {
    if (attempt(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))) !=
        HV_STATUS_SUCCESS) {
      ++failures;
    }
    // Flips all bits, the top bit or the lowest bit. A flip changes the byte whatever it held, so
    // no attempt repeats the intact stream.
    for (uint8_t pattern : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
      Bytes corrupt = good;
      corrupt[n] ^= pattern;
      // The status is deliberately not checked, since some changed bytes still give a valid image.
      // The test is that the call returns.
      attempt(corrupt);
    }
  }
  // Cutting the stream short anywhere before its metadata fails.
  EXPECT_GE(failures, good.size() - s.metadata.size() - 4);
}

}  // namespace
}  // namespace Halvern
