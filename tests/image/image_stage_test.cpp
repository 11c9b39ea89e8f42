/*
 * Exercises the strip-wise reading of images: a read is begun for a scene, its strips are decoded
 * one after another, and the read is ended, either by hand or by a single call that does all
 * three. A source that produces a computable pattern and records its calls lets the tests compare
 * pixels and see which steps ran after a refusal, failure or interrupt. Filters are then put on
 * top of such a source to show that requests travel down the chain. The last tests cover
 * background filling and the reading of world files into a reader's geographic coordinates.
 */
#include "image/image_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/image_scene.h"
#include "image/metadata.h"
#include "image/pixel_buffer.h"
#include "support/mem_stream.h"
#include "tests/image/image_stage_testutil.h"
#include "tests/support/delegate_fakes_testutil.h"

namespace Halvern {
namespace {

// A status that only the test delegates answer.
constexpr HVStatus kStopStatus = HV_STATUS_OX3_INTERRUPT;

using test::CountingInterrupt;
using test::RecordingProgress;

HVPixel rgb(HVDataType type) { return HVPixel(HV_COLORSPACE_RGB, 3, type); }
HVPixel grey(HVDataType type) { return HVPixel(HV_COLORSPACE_GREYSCALE, 1, type); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a source that
// failed to initialize is therefore still returned, with the failure recorded.
std::unique_ptr<HVTestPatternSource> makeSource(const HVPixel& layout, uint32_t w, uint32_t h,
                                                double minMag = 1.0, double maxMag = 1.0) {
  auto source = std::make_unique<HVTestPatternSource>(layout, w, h, minMag, maxMag);
  EXPECT_EQ(source->initialize(), HV_STATUS_SUCCESS);
  return source;
}

// The buffer's window holds the source's pattern for the scene's pixels at
// its top-left corner.
void expectPattern(const HVPixelBuffer& buffer, const HVTestPatternSource& source,
                   const HVScene& scene) {
  // The pattern depends on the position in the image, so the scene's rounded corner is added to
  // each buffer position. A strip written to the wrong row would show up as a wrong value.
  const int32_t x0 = scene.getRoundedX();
  const int32_t y0 = scene.getRoundedY();
  for (uint32_t b = 0; b < buffer.getNumBands(); ++b) {
    for (int32_t r = 0; r < scene.getPixelHeight(); ++r) {
      for (int32_t c = 0; c < scene.getPixelWidth(); ++c) {
        ASSERT_EQ(readSample(buffer, b, c, r), source.expectedSample(b, x0 + c, y0 + r))
            << "band " << b << " col " << c << " row " << r;
      }
    }
  }
}

// The scene has 40 rows and the strips are 16 high, which makes strips of 16, 16 and 8 rows. Their
// tops are image rows, so they start at 100 and not at 0.
TEST(ImageStage, PlansStripsAndReportsProgressThroughTheRead) {
  auto source = makeSource(grey(HV_DATATYPE_UINT8), 50, 200);
  RecordingProgress progress;
  source->setProgressDelegate(&progress);
  EXPECT_EQ(source->getProgressDelegate(), &progress);

  const HVScene scene(0, 100, 50, 40, 1.0);
  ASSERT_EQ(source->readBegin(scene), HV_STATUS_SUCCESS);
  ASSERT_NE(source->getReadScene(), nullptr);
  EXPECT_EQ(*source->getReadScene(), scene);
  ASSERT_EQ(source->getStripCount(), 3u);
  const double tops[] = {100, 116, 132};
  const double heights[] = {16, 16, 8};
  // One buffer serves all the strips. It may be taller than a strip: the last one needs just 8 of
  // its 16 rows.
  HVPixelBuffer buffer(grey(HV_DATATYPE_UINT8), 50, 16);
  for (uint32_t i = 0; i < 3; ++i) {
    const HVScene strip = source->getStripScene(i);
    EXPECT_EQ(strip, HVScene(0, tops[i], 50, heights[i], 1.0));
    ASSERT_EQ(source->readStrip(buffer, strip), HV_STATUS_SUCCESS);
  }
  ASSERT_EQ(source->readEnd(), HV_STATUS_SUCCESS);
  // The begin reports 0, each strip reports the share of rows above it, 0/40, 16/40 and 32/40, and
  // the end reports 1. The two zeros are therefore separate reports.
  EXPECT_EQ(progress.fractions, (std::vector<float>{0.0f, 0.0f, 0.4f, 0.8f, 1.0f}));
  // Ending the read drops the plan, after which asking for a strip gives a default scene instead
  // of an error.
  EXPECT_EQ(source->getReadScene(), nullptr);
  EXPECT_EQ(source->getStripCount(), 0u);
  EXPECT_EQ(source->getStripScene(0), HVScene());
}

// Reads each scene twice, once in a single call and once by hand, with strip heights that divide
// the rows evenly, unevenly or not at all. In the fractional case y runs from 10.4 to 30.4, which
// rounds to rows 10 to 30. These 20 rows must come out as 6, 6, 6 and 2, though every strip top
// may carry the fraction.
TEST(ImageStage, StripByStripEqualsAWholeRead) {
  struct ReadCase {
    const char* name;
    HVDataType type;
    HVScene scene;
    uint32_t stripHeight;
  };
  const ReadCase cases[] = {
      {"whole image, default strips", HV_DATATYPE_UINT8, HVScene(0, 0, 37, 53, 1.0), 16},
      {"one-row strips", HV_DATATYPE_SINT16, HVScene(3, 5, 20, 30, 1.0), 1},
      {"odd strips", HV_DATATYPE_FLOAT32, HVScene(1, 2, 30, 50, 1.0), 7},
      {"one strip", HV_DATATYPE_UINT16, HVScene(0, 0, 37, 53, 1.0), 1000},
      {"fractional y", HV_DATATYPE_UINT8, HVScene(2, 10.4, 9, 20, 1.0), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = makeSource(rgb(c.type), 37, 53);
    ASSERT_EQ(source->setStripHeight(c.stripHeight), HV_STATUS_SUCCESS);
    HVPixelBuffer whole(rgb(c.type), c.scene.getPixelWidth(), c.scene.getPixelHeight());
    ASSERT_EQ(source->read(c.scene, whole), HV_STATUS_SUCCESS);
    expectPattern(whole, *source, c.scene);

    // The same scene pulled by hand, strip after strip, each into its own
    // buffer, must give the same rows.
    ASSERT_EQ(source->readBegin(c.scene), HV_STATUS_SUCCESS);
    const uint32_t count = source->getStripCount();
    // Rounds the division up so that a short last strip is counted: 53 rows in strips of 16 give
    // (53 + 15) / 16 = 4.
    EXPECT_EQ(count, (c.scene.getPixelHeight() + c.stripHeight - 1) / c.stripHeight);
    int32_t row = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const HVScene strip = source->getStripScene(i);
      // Each strip lands at the top of its own buffer, so row 0 here corresponds to the running
      // row of the whole read.
      HVPixelBuffer part(rgb(c.type), strip.getPixelWidth(), strip.getPixelHeight());
      ASSERT_EQ(source->readStrip(part, strip), HV_STATUS_SUCCESS);
      for (uint32_t b = 0; b < 3; ++b) {
        for (int32_t r = 0; r < strip.getPixelHeight(); ++r) {
          for (int32_t x = 0; x < strip.getPixelWidth(); ++x) {
            ASSERT_EQ(readSample(part, b, x, r), readSample(whole, b, x, row + r));
          }
        }
      }
      row += strip.getPixelHeight();
    }
    // Together the strips must cover the scene's rows with none dropped or repeated by rounding.
    EXPECT_EQ(row, c.scene.getPixelHeight());
    ASSERT_EQ(source->readEnd(), HV_STATUS_SUCCESS);
  }
}

TEST(ImageStage, ReadFillsOnlyTheTopLeftOfALargerWindow) {
  auto source = makeSource(grey(HV_DATATYPE_UINT16), 20, 20);
  HVPixelBuffer all(grey(HV_DATATYPE_UINT16), 16, 16);
  // The window is a view into the larger buffer, starting at column 2 and row 3, so writes through
  // it are seen in the outer buffer.
  HVPixelBuffer window(all, 2, 3, 12, 12);
  for (uint32_t r = 0; r < 16; ++r) {
    // Marks every sample beforehand, so a write outside the scene's area can be detected.
    for (uint32_t c = 0; c < 16; ++c) writeSample(all, 0, c, r, 9999);
  }
  const HVScene scene(4, 4, 10, 9, 1.0);
  ASSERT_EQ(source->read(scene, window), HV_STATUS_SUCCESS);
  for (uint32_t r = 0; r < 16; ++r) {
    for (uint32_t c = 0; c < 16; ++c) {
      // The scene is 10 x 9 and the window 12 x 12, so columns 2 to 11 and rows 3 to 11 change.
      // The window's last two columns and last three rows must keep the mark.
      const bool inside = r >= 3 && r < 12 && c >= 2 && c < 12;
      // Moves the outer position back to the image: column 2, row 3 of the buffer holds image
      // pixel 4, 4.
      const double want = inside ? source->expectedSample(0, 4 + c - 2, 4 + r - 3) : 9999;
      ASSERT_EQ(readSample(all, 0, c, r), want) << c << " " << r;
    }
  }
}

TEST(ImageStage, EmptyPixelHeightGoesStraightToTheEnd) {
  auto source = makeSource(grey(HV_DATATYPE_UINT8), 10, 10);
  RecordingProgress progress;
  source->setProgressDelegate(&progress);
  HVPixelBuffer buffer(grey(HV_DATATYPE_UINT8), 10, 10);
  // A height of 0.3 rounds to no rows. That is no error: begin and end still run, and progress
  // still goes from 0 to 1.
  ASSERT_EQ(source->read(HVScene(0, 0, 10, 0.3, 1.0), buffer), HV_STATUS_SUCCESS);
  EXPECT_TRUE(source->strips.empty());
  EXPECT_EQ(source->ends, 1);
  EXPECT_EQ(progress.fractions, (std::vector<float>{0.0f, 1.0f}));
}

TEST(ImageStage, ChecksTheRequestBeforeAnythingChanges) {
  // Covers one broken rule per case, except the first, which also has a buffer of 1 x 1 and so
  // fixes the order: magnification is checked before buffer size. A scene with no overlap gets a
  // different status from one that sticks out. Sticking out is judged after rounding: 25 + 5.3 =
  // 30.3 rounds to 30 and passes, 25 + 6 = 31 does not. At 0.5 the image is 15 x 10, so a width of
  // 16 is too much.
  struct RequestCase {
    const char* name;
    HVScene scene;
    HVPixel layout;
    uint32_t bufferWidth, bufferHeight;
    HVStatus status;
  };
  // The image: 30 x 20 RGB uint8, magnifications 0.25 to 1.
  const RequestCase cases[] = {
      {"magnification above range, tiny buffer", HVScene(0, 0, 30, 20, 1.0000001), rgb(HV_DATATYPE_UINT8), 1, 1,
       HV_STATUS_IMAGE_SCENE_MAG_OUT_OF_RANGE},
      {"magnification below range", HVScene(0, 0, 3, 2, 0.125), rgb(HV_DATATYPE_UINT8), 30, 20,
       HV_STATUS_IMAGE_SCENE_MAG_OUT_OF_RANGE},
      {"buffer one row short", HVScene(0, 0, 30, 20, 1.0), rgb(HV_DATATYPE_UINT8), 30, 19,
       HV_STATUS_IMAGE_INVALID_ARGUMENT},
      {"buffer one column short", HVScene(0, 0, 30, 20, 1.0), rgb(HV_DATATYPE_UINT8), 29, 20,
       HV_STATUS_IMAGE_INVALID_ARGUMENT},
      {"other data type", HVScene(0, 0, 30, 20, 1.0), rgb(HV_DATATYPE_UINT16), 30, 20,
       HV_STATUS_IMAGE_MISMATCH_DATATYPE},
      {"other colour space", HVScene(0, 0, 30, 20, 1.0),
       HVPixel(HV_COLORSPACE_THREE_BANDS, 3, HV_DATATYPE_UINT8), 30, 20,
       HV_STATUS_IMAGE_MISMATCH_COLORSPACE},
      {"other band count", HVScene(0, 0, 30, 20, 1.0),
       HVPixel(HV_COLORSPACE_RGB, 4, HV_DATATYPE_UINT8), 30, 20, HV_STATUS_IMAGE_MISMATCH_BANDS},
      {"entirely outside", HVScene(40, 0, 5, 5, 1.0), rgb(HV_DATATYPE_UINT8), 30, 20,
       HV_STATUS_IMAGE_INVALID_SCENE},
      {"a whole pixel beyond", HVScene(25, 0, 6, 5, 1.0), rgb(HV_DATATYPE_UINT8), 30, 20,
       HV_STATUS_IMAGE_SCENE_OUT_OF_RANGE},
      {"beyond at half magnification", HVScene(0, 0, 16, 10, 0.5), rgb(HV_DATATYPE_UINT8), 30,
       20, HV_STATUS_IMAGE_SCENE_OUT_OF_RANGE},
      {"a fraction beyond", HVScene(25, 0, 5.3, 5, 1.0), rgb(HV_DATATYPE_UINT8), 30, 20,
       HV_STATUS_SUCCESS},
      {"a fraction before", HVScene(-0.2, 0, 5, 5, 1.0), rgb(HV_DATATYPE_UINT8), 30, 20,
       HV_STATUS_SUCCESS},
      {"half magnification", HVScene(0, 0, 15, 10, 0.5), rgb(HV_DATATYPE_UINT8), 15, 10,
       HV_STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = makeSource(rgb(HV_DATATYPE_UINT8), 30, 20, 0.25, 1.0);
    HVPixelBuffer buffer(c.layout, c.bufferWidth, c.bufferHeight);
    EXPECT_EQ(source->read(c.scene, buffer), c.status);
    // A refused request must not have reached the decoder, so there is no begin, no end and no
    // read left open.
    if (c.status != HV_STATUS_SUCCESS) {
      EXPECT_TRUE(source->begins.empty());
      EXPECT_EQ(source->ends, 0);
      EXPECT_EQ(source->getReadScene(), nullptr);
    }
  }
}

TEST(ImageStage, ReadReturnsTheFirstFailureAndEndsTheRead) {
  struct FailCase {
    const char* name;
    HVStatus begin, strip, end;
    // Index of the strip that fails, counted from 0; -1 stands for none.
    int failStrip;
    HVStatus expected;
    int ends;
    int strips;
  };
  // A failed begin leaves nothing to end, so the end is not run. After a failed strip the end does
  // run, and when it fails as well the strip's status is the one returned. In the last case all
  // three strips of the 40 rows are read before the end fails.
  const FailCase cases[] = {
      {"begin fails", HV_STATUS_IMAGE_READ_ERROR, 0, 0, -1, HV_STATUS_IMAGE_READ_ERROR, 0, 0},
      {"second strip fails", 0, HV_STATUS_IMAGE_READ_ERROR, HV_STATUS_IMAGE_INTERNAL_ERROR, 1,
       HV_STATUS_IMAGE_READ_ERROR, 1, 2},
      {"end fails", 0, 0, HV_STATUS_IMAGE_INTERNAL_ERROR, -1, HV_STATUS_IMAGE_INTERNAL_ERROR, 1,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = makeSource(grey(HV_DATATYPE_UINT8), 10, 40);
    source->failBegin = c.begin;
    source->failStrip = c.strip;
    source->failStripIndex = c.failStrip;
    source->failEnd = c.end;
    HVPixelBuffer buffer(grey(HV_DATATYPE_UINT8), 10, 40);
    EXPECT_EQ(source->read(HVScene(0, 0, 10, 40, 1.0), buffer), c.expected);
    EXPECT_EQ(source->ends, c.ends);
    EXPECT_EQ(static_cast<int>(source->strips.size()), c.strips);
    // A failed end leaves the plan; the next read replaces it.
    source->failBegin = source->failStrip = source->failEnd = HV_STATUS_SUCCESS;
    source->failStripIndex = -1;
    // The same source must be usable again after each kind of failure, without being initialized
    // anew.
    EXPECT_EQ(source->read(HVScene(0, 0, 10, 40, 1.0), buffer), HV_STATUS_SUCCESS);
    EXPECT_EQ(source->getReadScene(), nullptr);
  }
}

// The interrupt is asked before progress is reported, and its status is returned in place of the
// report. The first half drives the steps by hand with an interrupt that refuses each time, the
// second half uses whole reads.
TEST(ImageStage, InterruptWinsOverProgress) {
  auto source = makeSource(grey(HV_DATATYPE_UINT8), 10, 40);
  RecordingProgress progress;
  CountingInterrupt interrupt;
  source->setProgressDelegate(&progress);
  source->setInterruptDelegate(&interrupt);
  EXPECT_EQ(source->getInterruptDelegate(), &interrupt);
  const HVScene scene(0, 0, 10, 40, 1.0);
  HVPixelBuffer buffer(grey(HV_DATATYPE_UINT8), 10, 16);

  interrupt.answer = kStopStatus;
  EXPECT_EQ(source->readBegin(scene), kStopStatus);
  EXPECT_EQ(source->begins.size(), 1u);  // the decode ran, the report did not
  // The interrupted begin has already made the plan, so the first strip's scene is available. The
  // strip is decoded as well, and the call still returns the interrupt's status.
  EXPECT_EQ(source->readStrip(buffer, source->getStripScene(0)), kStopStatus);
  EXPECT_EQ(source->strips.size(), 1u);
  EXPECT_EQ(source->readEnd(), kStopStatus);
  EXPECT_NE(source->getReadScene(), nullptr);  // an interrupted end keeps the read
  EXPECT_TRUE(progress.fractions.empty());
  // One question each for the begin, the strip and the end.
  EXPECT_EQ(interrupt.calls, 3u);

  // A whole read stops at its first report.
  interrupt.answer = HV_STATUS_SUCCESS;
  interrupt.calls = 0;
  progress.answer = kStopStatus;
  HVPixelBuffer whole(grey(HV_DATATYPE_UINT8), 10, 40);
  // Here progress refuses instead. The single interrupt call shows that the read gave up at the
  // begin and did not go on to the end.
  EXPECT_EQ(source->read(scene, whole), kStopStatus);
  EXPECT_EQ(progress.fractions, (std::vector<float>{0.0f}));
  EXPECT_EQ(interrupt.calls, 1u);

  // An interrupt in the middle of a read: read ends it and answers the
  // interrupt's status.
  progress.answer = HV_STATUS_SUCCESS;
  progress.fractions.clear();
  // The first call belongs to the begin and the second to the first strip, so the third stops the
  // read at the second strip.
  test::InterruptAtCalls stopAtThird({3}, kStopStatus);
  source->setInterruptDelegate(&stopAtThird);
  // The source's record grows over its whole life and already holds the strip read by hand, hence
  // the difference.
  const size_t stripsBefore = source->strips.size();
  EXPECT_EQ(source->read(scene, whole), kStopStatus);
  EXPECT_EQ(source->strips.size() - stripsBefore, 2u);
  // The stopped strip reports nothing, but the end still runs and reports 1. A final 1 therefore
  // does not prove that the read succeeded; the status does.
  EXPECT_EQ(progress.fractions, (std::vector<float>{0.0f, 0.0f, 1.0f}));
}

TEST(ImageStage, RefusesStripHeightZeroAndStripsOutsideARead) {
  auto source = makeSource(grey(HV_DATATYPE_UINT8), 10, 10);
  HVPixelBuffer buffer(grey(HV_DATATYPE_UINT8), 10, 10);
  // No read has been begun, so the strip is refused before the decoder sees it.
  EXPECT_EQ(source->readStrip(buffer, HVScene(0, 0, 10, 10, 1.0)),
            HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_TRUE(source->strips.empty());
  // The setter accepts 0 and stores it. The error comes when a read is begun, again before
  // anything is decoded.
  ASSERT_EQ(source->setStripHeight(0), HV_STATUS_SUCCESS);
  EXPECT_EQ(source->getStripHeight(), 0u);
  EXPECT_EQ(source->read(HVScene(0, 0, 10, 10, 1.0), buffer), HV_STATUS_IMAGE_INVALID_ARGUMENT);
  EXPECT_TRUE(source->begins.empty());
}

TEST(ImageStage, FillsWithTheBackgroundPixel) {
  auto source = makeSource(rgb(HV_DATATYPE_UINT16), 10, 10);
  HVPixelBuffer buffer(rgb(HV_DATATYPE_UINT16), 6, 5);
  // Leaves a border of the outer buffer around the window, so that a fill running past it can be
  // seen.
  HVPixelBuffer window(buffer, 1, 1, 4, 3);
  // Without a background nothing happens.
  EXPECT_EQ(source->fillWithBackground(HVScene(0, 0, 3, 2, 1.0), window), HV_STATUS_SUCCESS);
  // Shows both that the fill did nothing and that a new buffer starts at 0, which the check of the
  // border below depends on.
  EXPECT_EQ(readSample(buffer, 0, 1, 1), 0);

  HVPixel background = rgb(HV_DATATYPE_UINT16);
  const uint16_t values[3] = {1000, 2000, 3000};
  background.setSampleArray16(values);
  ASSERT_EQ(source->setBackgroundPixel(&background), HV_STATUS_SUCCESS);
  // A scene wider than the window is filled only as far as the window.
  ASSERT_EQ(source->fillWithBackground(HVScene(0, 0, 30, 2, 1.0), window), HV_STATUS_SUCCESS);
  for (uint32_t b = 0; b < 3; ++b) {
    for (uint32_t r = 0; r < 5; ++r) {
      for (uint32_t c = 0; c < 6; ++c) {
        // The window spans columns 1 to 4, which limits the 30 columns asked for. The scene has 2
        // rows, which limits the window's 3, so just rows 1 and 2 are filled.
        const bool inside = r >= 1 && r < 3 && c >= 1 && c < 5;
        EXPECT_EQ(readSample(buffer, b, c, r), inside ? values[b] : 0) << b << c << r;
      }
    }
  }
}

TEST(ImageStage, FillRefusesPixelsItCannotWrite) {
  HVPixelBuffer buffer(grey(HV_DATATYPE_UINT8), 4, 4);
  // The middle sample is 16 bits wide in a pixel otherwise of 8 bits, so no single type describes
  // the pixel.
  const HVSample mixed[3] = {HVSample(HV_SAMPLECOLOR_RED, HV_DATATYPE_UINT8),
                             HVSample(HV_SAMPLECOLOR_GREEN, HV_DATATYPE_UINT16),
                             HVSample(HV_SAMPLECOLOR_BLUE, HV_DATATYPE_UINT8)};
  struct FillCase {
    const char* name;
    HVPixel pixel;
    HVStatus status;
  };
  // The pixel itself is judged before it is compared with the buffer: the mixed pixel has three
  // bands against the buffer's one, yet its types are what is reported. Floating-point samples of
  // 64 bits are a usable type, so that case fails on the comparison instead.
  const FillCase cases[] = {
      {"64-bit integers", grey(HV_DATATYPE_UINT64), HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE},
      {"mixed types", HVPixel(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8, mixed),
       HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE},
      {"wider samples", grey(HV_DATATYPE_FLOAT64), HV_STATUS_IMAGE_MISMATCH_DATATYPE},
      {"no bands", HVPixel(), HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillWithPixel(c.pixel, HVScene(0, 0, 4, 4, 1.0), buffer), c.status);
    EXPECT_EQ(readSample(buffer, 0, 0, 0), 0);
  }
  HVPixelBuffer rgbBuffer(rgb(HV_DATATYPE_UINT8), 2, 2);
  // The types agree here, which lets the check reach the number of bands.
  EXPECT_EQ(fillWithPixel(grey(HV_DATATYPE_UINT8), HVScene(0, 0, 2, 2, 1.0), rgbBuffer),
            HV_STATUS_IMAGE_MISMATCH_BANDS);
}

TEST(ImageStage, SourceEstimatesAndClipsScenes) {
  auto source = makeSource(rgb(HV_DATATYPE_UINT8), 100, 50);
  // The estimate is width x height x 3 bytes, rounded down: 3,000,000 / 1024 = 2929. The scene is
  // far larger than the 100 x 50 image, so the estimate does not clip it first.
  EXPECT_EQ(source->getSceneKilobytes(HVScene(0, 0, 1000, 1000, 1.0)), 2929u);
  EXPECT_EQ(source->getSceneKilobytes(HVScene(0, 0, 10.9, 10.9, 1.0)), 0u);  // 300 bytes
  // A negative side gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(source->getSceneKilobytes(HVScene(0, 0, -1000, 1000, 1.0)), 0u);
  // A size that does not fit is held at the largest signed 64-bit byte count before the division.
  EXPECT_EQ(source->getSceneKilobytes(HVScene(0, 0, 1e300, 1e300, 1.0)),
            static_cast<uint64_t>(INT64_MAX) / 1024);

  HVScene out;
  // Columns 90 to 110 end at 100 and rows 40 to 60 end at 50, which leaves 10 of each.
  EXPECT_TRUE(source->clipScene(HVScene(90, 40, 20, 20, 1.0), out));
  EXPECT_EQ(out, HVScene(90, 40, 10, 10, 1.0));
  EXPECT_FALSE(source->clipScene(HVScene(200, 0, 5, 5, 1.0), out));
  // On failure the output is overwritten too: it holds the scene that was asked for, not the
  // earlier result.
  EXPECT_EQ(out, HVScene(200, 0, 5, 5, 1.0));
  // A source is the start of a chain and has no stage before it.
  EXPECT_EQ(source->getInputStage(), nullptr);
}

TEST(ImageFilter, NeedsAnInputAndAsksItEverything) {
  // A missing input is accepted by the constructor and refused by the initialization, so that
  // status has to be checked.
  HVTestPassFilter orphan(nullptr, false);
  EXPECT_EQ(orphan.initialize(), HV_STATUS_IMAGE_INVALID_ARGUMENT);

  // Made with plain new because the filter takes ownership of it; the pointer is kept for looking
  // at the source and must not be deleted here. The source is initialized before the filter that
  // is put on it.
  auto* source = new HVTestPatternSource(rgb(HV_DATATYPE_UINT8), 64, 32, 0.25, 2.0);
  ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
  HVTestPassFilter filter(source, true);  // owns the source
  ASSERT_EQ(filter.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(filter.getInputStage(), source);
  EXPECT_EQ(filter.getPhysicalFileSize(), 4321);
  uint32_t w = 0, h = 0;
  ASSERT_EQ(filter.getDimsAtMag(0.5, w, h), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 16u);
  ASSERT_EQ(filter.setStripHeight(5), HV_STATUS_SUCCESS);
  // The strip height is passed down to the source, so both stages plan the same strips.
  EXPECT_EQ(source->getStripHeight(), 5u);
  EXPECT_EQ(filter.getStripHeight(), 5u);
  // 1024 pixels of 3 bytes are 3072 bytes, exactly 3 kilobytes.
  EXPECT_EQ(filter.getSceneKilobytes(HVScene(0, 0, 1024, 1, 1.0)), 3u);
  HVScene out;
  EXPECT_TRUE(filter.clipScene(HVScene(60, 0, 10, 10, 1.0), out));
  EXPECT_EQ(out, HVScene(60, 0, 4, 10, 1.0));

  // A read through the filter is the source's read.
  HVPixelBuffer buffer(rgb(HV_DATATYPE_UINT8), 64, 32);
  ASSERT_EQ(filter.read(HVScene(0, 0, 64, 32, 1.0), buffer), HV_STATUS_SUCCESS);
  expectPattern(buffer, *source, HVScene(0, 0, 64, 32, 1.0));
  // 32 rows give six full strips and one of 2 rows.
  EXPECT_EQ(source->strips.size(), 7u);  // strips of 5 rows
  EXPECT_EQ(source->ends, 1);
}

TEST(ImageFilter, ClearMetadataEmptiesTheWholeChain) {
  auto* source = new HVTestPatternSource(grey(HV_DATATYPE_UINT8), 8, 8);
  ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
  // Each stage owns the one before it, so destroying the last, which lives on the stack, releases
  // the whole chain.
  auto* middle = new HVTestPassFilter(source, true);
  ASSERT_EQ(middle->initialize(), HV_STATUS_SUCCESS);
  HVTestPassFilter last(middle, true);
  ASSERT_EQ(last.initialize(), HV_STATUS_SUCCESS);
  // The three stages must hold metadata of their own first, or finding them empty afterwards would
  // prove nothing.
  ASSERT_GT(source->getMetadata()->count(), 0u);
  ASSERT_GT(middle->getMetadata()->count(), 0u);
  ASSERT_GT(last.getMetadata()->count(), 0u);
  ASSERT_EQ(last.clearMetadata(), HV_STATUS_SUCCESS);
  EXPECT_EQ(source->getMetadata()->count(), 0u);
  EXPECT_EQ(middle->getMetadata()->count(), 0u);
  EXPECT_EQ(last.getMetadata()->count(), 0u);
}

// A reader over nothing, to reach applyWorldFile.
class TestReader : public HVImageReader {
 public:
  explicit TestReader(bool useWorldFile) : HVImageReader(useWorldFile) {}
  // The base class is initialized first, then the layout and size are set. The 10 rows matter
  // later: the implicit coordinates have their y origin at row 9.
  HV_MUST_USE HVStatus initialize() override {
    HV_RETURN_IF_ERROR(HVImageReader::initialize());
    HV_RETURN_IF_ERROR(setPixelProps(HVPixel(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8)));
    return setDimensions(10, 10);
  }
  int64_t getPhysicalFileSize() override { return 0; }
  // The decode steps succeed without writing a pixel, since these tests read nothing but
  // coordinates.
  HV_MUST_USE HVStatus decodeBegin(const HVScene&) override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer&, const HVScene&) override { return HV_STATUS_SUCCESS; }
  HV_MUST_USE HVStatus decodeEnd() override { return HV_STATUS_SUCCESS; }
};

std::unique_ptr<HVDynamicMemStream> worldFileStream(const std::string& text) {
  auto stream = std::make_unique<HVDynamicMemStream>();
  EXPECT_EQ(stream->initialize(64, 2.0f), HV_STATUS_SUCCESS);
  EXPECT_EQ(stream->open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(stream->write(text.data(), static_cast<uint32_t>(text.size())), text.size());
  // Writing leaves the position at the end of the text, so it is moved back for the reader to find
  // the numbers.
  EXPECT_EQ(stream->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  return stream;
}

TEST(ImageReader, AppliesAWorldFileOnlyWhenAsked) {
  // A world file has six numbers, one per line: x resolution, two rotation terms, y resolution,
  // then x and y of the origin.
  const std::string text = "2.0\n0.0\n0.0\n-3.0\n100.0\n200.0\n";
  {
    TestReader reader(false);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    auto stream = worldFileStream(text);
    // Starts as true, so the test sees that the call sets it to false even when the stream is
    // ignored.
    bool found = true;
    EXPECT_EQ(reader.applyWorldFile(nullptr, stream.get(), found), HV_STATUS_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_TRUE(reader.isGeoImplicit());
    EXPECT_EQ(reader.getGeoCoord()->getXOrigin(), 0.0);
  }
  {
    TestReader reader(true);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    // The numbers given here differ from those in the file, apart from the rotation, so it is
    // clear which of them were replaced.
    HVGeoCoord withWkt(0, 9, 1, -1, 0, 0, "LOCAL_CS[\"here\"]");
    ASSERT_EQ(reader.setGeoCoord(withWkt), HV_STATUS_SUCCESS);
    auto stream = worldFileStream(text);
    bool found = false;
    EXPECT_EQ(reader.applyWorldFile(nullptr, stream.get(), found), HV_STATUS_SUCCESS);
    EXPECT_TRUE(found);
    const HVGeoCoord* geo = reader.getGeoCoord();
    EXPECT_EQ(geo->getXOrigin(), 100.0);
    EXPECT_EQ(geo->getYOrigin(), 200.0);
    EXPECT_EQ(geo->getXResolution(), 2.0);
    EXPECT_EQ(geo->getYResolution(), -3.0);
    ASSERT_NE(geo->getWKT(), nullptr);
    // A world file says nothing about the coordinate system, so the text set earlier has to
    // survive.
    EXPECT_STREQ(geo->getWKT(), "LOCAL_CS[\"here\"]");
  }
  {
    // The same values as the implicit ones still count as found.
    TestReader reader(true);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    auto stream = worldFileStream("1\n0\n0\n-1\n0\n9\n");
    bool found = false;
    EXPECT_EQ(reader.applyWorldFile(nullptr, stream.get(), found), HV_STATUS_SUCCESS);
    EXPECT_TRUE(found);
    // What counts is that a file was applied, not that the values changed: the coordinates are no
    // longer implicit.
    EXPECT_FALSE(reader.isGeoImplicit());
  }
  {
    TestReader reader(true);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    // Three of the six numbers are missing. That is a read error, and the numbers that were
    // present must not be applied.
    auto stream = worldFileStream("1\n0\n0\n");
    bool found = false;
    EXPECT_EQ(reader.applyWorldFile(nullptr, stream.get(), found), HV_STATUS_IMAGE_READ_ERROR);
    EXPECT_FALSE(found);
    EXPECT_TRUE(reader.isGeoImplicit());
    // Neither stream nor file: nothing is read.
    EXPECT_EQ(reader.applyWorldFile(nullptr, nullptr, found), HV_STATUS_SUCCESS);
    EXPECT_FALSE(found);
  }
}

}  // namespace
}  // namespace Halvern
