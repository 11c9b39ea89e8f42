/*
 * Checks the filter that places an input image at an offset inside a larger output, by reading
 * scenes through it and comparing samples with values worked out by hand. A pattern source
 * supplies predictable samples and also records the reads begun, the strips requested and the
 * reads ended, so the tests can check how the input was used as well as what came out. The usual
 * order is to initialize the source, set its strip height, build the filter on it, initialize the
 * filter and then read. The source is handed over with the last constructor argument true; the
 * tests do not delete it and look at it only while the filter is alive.
 */
#include "image/embed_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "image/geo_coord.h"
#include "image/pixel_buffer.h"
#include "tests/image/image_stage_testutil.h"

namespace Halvern {
namespace {

// Written into output buffers before a read, so that samples the filter leaves alone can be told
// from ones it wrote; it differs from the background values used here.
constexpr double kPrefill = 77;

HVPixel layoutOf(HVColorSpace space, uint16_t bands, HVDataType type) {
  return HVPixel(space, bands, type);
}

// A pixel of the layout with the given band values.
HVPixel makePixel(const HVPixel& layout, const std::vector<double>& values) {
  // The values go through a 1x1 buffer so that writeSample converts each double to the layout's
  // sample type; the finished bytes are then copied band by band. The list needs at least one
  // value per band, since it is indexed without a check.
  HVPixelBuffer one(layout, 1, 1);
  for (uint32_t b = 0; b < layout.getNumBands(); ++b) writeSample(one, b, 0, 0, values[b]);
  HVPixel p(layout);
  for (uint32_t b = 0; b < layout.getNumBands(); ++b) {
    std::memcpy(p.getSampleValuePtr(b), one.getWindowPlane(b), one.getSampleSize(b));
  }
  return p;
}

// Note the argument order of the sample helpers: band, column, row.
void prefill(HVPixelBuffer& buffer, double value) {
  for (uint32_t b = 0; b < buffer.getNumBands(); ++b) {
    for (uint32_t r = 0; r < buffer.getHeight(); ++r) {
      for (uint32_t c = 0; c < buffer.getWidth(); ++c) writeSample(buffer, b, c, r, value);
    }
  }
}

// One placement to test. Sizes and offsets are in pixels at magnification 1, while the scene is
// given at its own magnification: the 40x30 output of the half magnification case is covered by a
// 20x15 scene at 0.5. The two flags decide whether a pixel or nullptr is passed to the filter.
struct EmbedCase {
  const char* name;
  HVPixel layout;
  uint32_t width, height;      // output
  uint32_t inWidth, inHeight;  // input
  double dx, dy;
  uint32_t stripHeight;
  HVScene scene;
  bool background;
  bool transparent;
};

// The case table below copies these layouts, and variables of one translation unit are initialized
// in order of definition, so they have to stand above it.
const HVPixel kRgb8 = layoutOf(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
const HVPixel kGrey16 = layoutOf(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_SINT16);
const HVPixel kMultiF32 = layoutOf(HV_COLORSPACE_MULTIBAND, 2, HV_DATATYPE_FLOAT32);

// The cases vary how input, strips and scene meet. In "starts mid-strip" the input begins at
// output row 5 while strips of 4 begin at rows 0, 4 and 8, so its first row is the second row of
// strip 1. In "scene across the input's edge" the input covers columns and rows 5-14 and the scene
// columns 10-21 and rows 12-20, which leaves an overlap of 5 columns by 3 rows.
const EmbedCase kEmbedCases[] = {
    {"inside, background", kRgb8, 20, 15, 6, 5, 3, 4, 4, HVScene(0, 0, 20, 15, 1.0), true, false},
    {"inside, no background", kRgb8, 20, 15, 6, 5, 3, 4, 4, HVScene(0, 0, 20, 15, 1.0), false,
     false},
    {"starts mid-strip", kGrey16, 12, 20, 5, 6, 2, 5, 4, HVScene(0, 0, 12, 20, 1.0), true, false},
    {"one-row strips", kGrey16, 12, 20, 5, 6, 2, 5, 1, HVScene(0, 0, 12, 20, 1.0), true, false},
    {"one strip for all", kMultiF32, 12, 20, 5, 6, 2, 5, 64, HVScene(0, 0, 12, 20, 1.0), true,
     false},
    {"input at the corner", kRgb8, 9, 9, 4, 4, 0, 0, 3, HVScene(0, 0, 9, 9, 1.0), true, false},
    {"input at the far corner", kRgb8, 9, 9, 4, 4, 5, 5, 3, HVScene(0, 0, 9, 9, 1.0), true, false},
    {"scene inside the input", kRgb8, 30, 30, 20, 20, 5, 5, 4, HVScene(8, 9, 10, 11, 1.0), true,
     false},
    {"scene across the input's edge", kRgb8, 30, 30, 10, 10, 5, 5, 4, HVScene(10, 12, 12, 9, 1.0),
     false, false},
    {"half magnification", kRgb8, 40, 30, 16, 12, 10, 6, 4, HVScene(0, 0, 20, 15, 0.5), true,
     false},
    {"exact transparency, background", kRgb8, 20, 15, 6, 5, 3, 4, 4, HVScene(0, 0, 20, 15, 1.0),
     true, true},
    {"exact transparency over the buffer", kGrey16, 12, 20, 5, 6, 2, 5, 4,
     HVScene(0, 0, 12, 20, 1.0), false, true},
    {"transparency, many strips", kMultiF32, 12, 20, 5, 9, 2, 3, 2, HVScene(0, 0, 12, 20, 1.0),
     false, true},
};

// Value the source puts into its holes, in each band; the transparent pixel is built from it, so
// an exact comparison matches them.
constexpr double kHole = 5;

TEST(EmbedFilter, PlacesTheInputAtItsOffsetAgainstAHandBuiltImage) {
  for (const auto& c : kEmbedCases) {
    SCOPED_TRACE(c.name);
    const uint16_t bands = c.layout.getNumBands();
    auto* source = new HVTestPatternSource(c.layout, c.inWidth, c.inHeight, 0.25, 1.0);
    ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
    // Set before the filter is initialized, because the filter is expected to report the source's
    // strip height as its own.
    ASSERT_EQ(source->setStripHeight(c.stripHeight), HV_STATUS_SUCCESS);
    std::vector<double> bg, hole;
    for (uint32_t b = 0; b < bands; ++b) {
      // Each band gets its own background value (100, 110, 120), so mixed-up bands show as wrong
      // samples.
      bg.push_back(100 + 10 * b);
      hole.push_back(kHole);
    }
    // Both pixels are declared before the filter and therefore outlive it, as it is given their
    // addresses.
    const HVPixel background = makePixel(c.layout, bg);
    const HVPixel transparent = makePixel(c.layout, hole);
    if (c.transparent) source->setHoleValue(kHole);
    HVEmbedFilter embed(source, c.width, c.height, c.dx, c.dy, c.background ? &background : nullptr,
                        c.transparent ? &transparent : nullptr, true);
    ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(embed.getStripHeight(), c.stripHeight);

    const HVScene& s = c.scene;
    // The buffer has exactly the scene's pixel size, so buffer column 0 and row 0 are the scene's
    // rounded corner.
    HVPixelBuffer buffer(c.layout, s.getPixelWidth(), s.getPixelHeight());
    prefill(buffer, kPrefill);
    ASSERT_EQ(embed.read(s, buffer), HV_STATUS_SUCCESS);

    // The image by hand: the input's pixels inside its rectangle at the
    // offset (at the scene's magnification), holes and the outside showing
    // the background or the buffer's own value.
    const double m = s.getMagnification();
    // Offset and size are rounded half up separately. In the half magnification case the offset
    // (10, 6) becomes (5, 3) and the 16x12 input 8x6, so it covers output columns 5-12 and rows
    // 3-8.
    const int64_t ox = static_cast<int64_t>(std::floor(m * c.dx + 0.5));
    const int64_t oy = static_cast<int64_t>(std::floor(m * c.dy + 0.5));
    const int64_t iw = static_cast<int64_t>(std::floor(c.inWidth * m + 0.5));
    const int64_t ih = static_cast<int64_t>(std::floor(c.inHeight * m + 0.5));
    for (uint32_t b = 0; b < bands; ++b) {
      // The background goes through the sample type before the comparison, so that both sides have
      // lost the same precision.
      const double outside = c.background ? asSampleOf(c.layout.getDataType(), bg[b]) : kPrefill;
      for (int32_t r = 0; r < s.getPixelHeight(); ++r) {
        for (int32_t col = 0; col < s.getPixelWidth(); ++col) {
          const int64_t X = s.getRoundedX() + col;
          const int64_t Y = s.getRoundedY() + r;
          double want = outside;
          // The far edges are exclusive: an input 6 wide at column 3 ends with column 8.
          if (X >= ox && X < ox + iw && Y >= oy && Y < oy + ih) {
            // From here positions count from the input's own corner. With the offset (3, 4),
            // output pixel (5, 6) is input pixel (2, 2), whose sum 4 makes it ordinary; (5, 7) is
            // (2, 3), whose sum 5 makes it a hole.
            const int64_t x = X - ox, y = Y - oy;
            const bool isHole = c.transparent && (x + y) % 5 == 0;
            want = isHole ? outside : source->expectedSample(b, x, y);
          }
          ASSERT_EQ(readSample(buffer, b, col, r), want)
              << "band " << b << " at (" << X << ", " << Y << ")";
        }
      }
    }
    // Every input read that was begun was ended.
    EXPECT_EQ(source->ends, static_cast<int>(source->begins.size()));
  }
}

TEST(EmbedFilter, APartialFirstStripIsReadOnItsOwn) {
  // The input's rows 0-5 land on output rows 5-10; strips of 4 rows: strip 1
  // holds input rows 0-2, strip 2 rows 3-5.
  auto* source = new HVTestPatternSource(kRgb8, 8, 6);
  ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source->setStripHeight(4), HV_STATUS_SUCCESS);
  // No background and no transparent pixel, so this is a plain copy and the reads recorded by the
  // source follow from the strip layout alone.
  HVEmbedFilter embed(source, 10, 16, 1, 5, nullptr, nullptr, true);
  ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
  HVPixelBuffer buffer(kRgb8, 10, 16);
  ASSERT_EQ(embed.read(HVScene(0, 0, 10, 16, 1.0), buffer), HV_STATUS_SUCCESS);
  ASSERT_EQ(source->begins.size(), 2u);
  // The first read stops after input row 2, where output strip 1 ends. The second starts at input
  // row 3, which is output row 8, so from there on the input's strips line up with the output's.
  // The width stays 8 because the input lies wholly between the output's left and right edges.
  EXPECT_EQ(source->begins[0], HVScene(0, 0, 8, 3, 1.0));
  EXPECT_EQ(source->begins[1], HVScene(0, 3, 8, 3, 1.0));
  EXPECT_EQ(source->ends, 2);
  ASSERT_EQ(source->strips.size(), 2u);
  EXPECT_EQ(source->strips[0], HVScene(0, 0, 8, 3, 1.0));
  EXPECT_EQ(source->strips[1], HVScene(0, 3, 8, 3, 1.0));
}

// The input covers output rows 10-13 and the scene ends with row 8, so they share no pixel. The
// background must still be filled in, and without one the buffer must stay as it was.
TEST(EmbedFilter, ASceneOutsideTheInputNeverReadsIt) {
  for (bool withBackground : {false, true}) {
    SCOPED_TRACE(withBackground);
    auto* source = new HVTestPatternSource(kRgb8, 4, 4);
    ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
    const HVPixel background = makePixel(kRgb8, {1, 2, 3});
    HVEmbedFilter embed(source, 20, 20, 10, 10, withBackground ? &background : nullptr, nullptr,
                        true);
    ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
    HVPixelBuffer buffer(kRgb8, 20, 9);
    prefill(buffer, kPrefill);
    ASSERT_EQ(embed.read(HVScene(0, 0, 20, 9, 1.0), buffer), HV_STATUS_SUCCESS);
    EXPECT_TRUE(source->begins.empty());
    EXPECT_TRUE(source->strips.empty());
    for (uint32_t b = 0; b < 3; ++b) {
      // Opposite corners of the buffer are sampled, so a fill that stops early is noticed. The
      // background is 1, 2, 3 by band, hence 1 + b.
      EXPECT_EQ(readSample(buffer, b, 19, 8), withBackground ? 1.0 + b : kPrefill);
      EXPECT_EQ(readSample(buffer, b, 0, 0), withBackground ? 1.0 + b : kPrefill);
    }
    HVScene out;
    // The geometry queries have to agree with the read: no overlap gives false, and no input data
    // means a cost of zero kilobytes.
    EXPECT_FALSE(embed.mapToInput(HVScene(0, 0, 20, 9, 1.0), out));
    EXPECT_FALSE(embed.clipScene(HVScene(0, 0, 20, 9, 1.0), out));
    EXPECT_EQ(embed.getSceneKilobytes(HVScene(0, 0, 20, 9, 1.0)), 0u);
  }
}

// Reads the scene strip by strip by hand and records, after each strip, how
// many reads of the input had begun and ended.
void pullStrips(HVEmbedFilter& embed, const HVTestPatternSource& source, const HVScene& scene,
                std::vector<size_t>& begins, std::vector<int>& ends) {
  // The assertions leave just this helper, not the test that called it, so callers check the
  // number of entries before indexing the vectors.
  ASSERT_EQ(embed.readBegin(scene), HV_STATUS_SUCCESS);
  // One 64x64 buffer serves all strips, so a strip may be at most that large. Each is read into a
  // view of its own size at the top left and overwrites the one before, since the counts alone
  // matter here.
  HVPixelBuffer buffer(source.getPixelProps() ? *source.getPixelProps() : kRgb8, 64, 64);
  for (uint32_t i = 0; i < embed.getStripCount(); ++i) {
    const HVScene strip = embed.getStripScene(i);
    HVPixelBuffer view(buffer, 0, 0, strip.getPixelWidth(), strip.getPixelHeight());
    ASSERT_EQ(embed.readStrip(view, strip), HV_STATUS_SUCCESS);
    // These are running totals, not counts per strip.
    begins.push_back(source.begins.size());
    ends.push_back(source.ends);
  }
  ASSERT_EQ(embed.readEnd(), HV_STATUS_SUCCESS);
}

TEST(EmbedFilter, HalfRowsAtTheInputsEdgesCountForTheNeighbouringStrip) {
  {
    // The input starts at output row 8, the scene at 0.4: strip 2 begins at
    // 8.4, so the input starts 0.4 rows above it and is first read there.
    auto* source = new HVTestPatternSource(kRgb8, 8, 30);
    ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(source->setStripHeight(4), HV_STATUS_SUCCESS);
    HVEmbedFilter embed(source, 8, 40, 0, 8, nullptr, nullptr, true);
    ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
    std::vector<size_t> begins;
    std::vector<int> ends;
    pullStrips(embed, *source, HVScene(0, 0.4, 8, 30, 1.0), begins, ends);
    ASSERT_GE(begins.size(), 3u);
    // Strip 1 spans output rows 4.4 to 8.4 and so touches the input by 0.4 rows. That is less than
    // half a row, so no read has begun before strip 2.
    EXPECT_EQ(begins[0], 0u);
    EXPECT_EQ(begins[1], 0u);
    EXPECT_EQ(begins[2], 1u);
    EXPECT_EQ(source->begins[0].getY(), 0.0);  // the whole rest, from the top
  }
  {
    // The input covers output rows 2-8 (7 rows), the scene starts at 0.6, so
    // the input ends at scene row 8.4, 0.4 rows into strip 2: its read ends
    // with strip 1. Strip 0 holds only part of the input's first strip.
    auto* source = new HVTestPatternSource(kRgb8, 8, 7);
    ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(source->setStripHeight(4), HV_STATUS_SUCCESS);
    HVEmbedFilter embed(source, 8, 20, 0, 2, nullptr, nullptr, true);
    ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
    std::vector<size_t> begins;
    std::vector<int> ends;
    pullStrips(embed, *source, HVScene(0, 0.6, 8, 16, 1.0), begins, ends);
    // The scene's 16 rows in strips of 4 give 4 strips.
    ASSERT_EQ(begins.size(), 4u);
    // In scene rows the input runs from 1.4 to 8.4. Strip 0 ends at 4 and takes 2.6 input rows as
    // a read of its own; by the time it returns, that read has ended and the one for the remaining
    // 4.4 rows has already begun, hence 2 begins and 1 end. Strip 1 ends the second read, and
    // strips 2 and 3 add nothing.
    EXPECT_EQ(begins, (std::vector<size_t>{2, 2, 2, 2}));
    EXPECT_EQ(ends, (std::vector<int>{1, 2, 2, 2}));
    ASSERT_EQ(source->begins.size(), 2u);
    EXPECT_EQ(source->begins[0].getY(), 0.0);
    // 2.6 and 4.4 come from subtracting values that binary fractions cannot hold exactly, so they
    // are compared with a tolerance.
    EXPECT_NEAR(source->begins[0].getHeight(), 2.6, 1e-12);
    EXPECT_NEAR(source->begins[1].getY(), 2.6, 1e-12);
    EXPECT_NEAR(source->begins[1].getHeight(), 4.4, 1e-12);
    // The 0.4 rows left over at the bottom do not cause a third strip to be fetched.
    EXPECT_EQ(source->strips.size(), 2u);
  }
}

TEST(EmbedFilter, FractionalScenesLandOnTheRightRows) {
  // The input covers output rows 2-8; the scene starts at 0.5, so its
  // buffer row r shows output row r + 1. The first strip's part of the input
  // (2.5 rows from 1.5 rows down) rounds to 3 rows that would overrun the
  // strip by one and are moved up a row.
  auto* source = new HVTestPatternSource(kRgb8, 8, 7);
  ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source->setStripHeight(4), HV_STATUS_SUCCESS);
  HVEmbedFilter embed(source, 8, 20, 0, 2, nullptr, nullptr, true);
  ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
  const HVScene scene(0, 0.5, 8, 12, 1.0);
  HVPixelBuffer buffer(kRgb8, 8, scene.getPixelHeight());
  prefill(buffer, kPrefill);
  ASSERT_EQ(embed.read(scene, buffer), HV_STATUS_SUCCESS);
  for (uint32_t b = 0; b < 3; ++b) {
    for (uint32_t r = 0; r < buffer.getHeight(); ++r) {
      for (uint32_t c = 0; c < 8; ++c) {
        // Buffer row 1 shows output row 2, which is input row 0; buffer row 7 shows input row 6,
        // the last. A rounding slip of one row would change a sample at one end of this range.
        const bool inside = r >= 1 && r <= 7;
        ASSERT_EQ(readSample(buffer, b, c, r), inside ? source->expectedSample(b, c, r - 1) : kPrefill)
            << "band " << b << " col " << c << " row " << r;
      }
    }
  }
  EXPECT_EQ(source->ends, static_cast<int>(source->begins.size()));
}

TEST(EmbedFilter, TolerantTransparencyFollowsTheMagnification) {
  // Holes of value 5 over a buffer of 200, transparent pixel 0: at
  // magnification 0.5 the tolerance is 0.5 (threshold 32, the hole's 25 is
  // within it) and the buffer stays; at 1.0 the threshold is 16 and the hole
  // is copied. Without tolerance it is copied at both.
  const HVPixel grey8 = layoutOf(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT8);
  // The expected result is the sample found at a hole after the read: 200 if the buffer showed
  // through, 5 if the hole was copied.
  struct TolCase {
    bool tolerant;
    double mag;
    double holeResult;
  };
  const TolCase cases[] = {
      {true, 0.5, 200}, {true, 1.0, kHole}, {false, 0.5, kHole}, {false, 1.0, kHole}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tolerant << " " << c.mag);
    auto* source = new HVTestPatternSource(grey8, 20, 20, 0.5, 1.0);
    ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
    source->setHoleValue(kHole);
    // Deliberately not the hole's value, so an exact comparison cannot match a hole and a kept
    // buffer can come only from the tolerance.
    const HVPixel transparent = makePixel(grey8, {0});
    HVEmbedFilter embed(source, 20, 20, 0, 0, nullptr, &transparent, true);
    ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
    // Set after initialize, which shows that the switch can still be changed on a filter that is
    // ready to read.
    EXPECT_EQ(embed.setTolerantTransparency(c.tolerant), HV_STATUS_SUCCESS);
    // Covers the whole image at either magnification: 10x10 pixels at 0.5 and 20x20 at 1.0.
    const HVScene scene(0, 0, 20 * c.mag, 20 * c.mag, c.mag);
    HVPixelBuffer buffer(grey8, scene.getPixelWidth(), scene.getPixelHeight());
    prefill(buffer, 200);
    ASSERT_EQ(embed.read(scene, buffer), HV_STATUS_SUCCESS);
    for (int32_t y = 0; y < scene.getPixelHeight(); ++y) {
      for (int32_t x = 0; x < scene.getPixelWidth(); ++x) {
        // Holes lie on the same grid of pixel sums at both magnifications; the samples between
        // them are not compared.
        if ((x + y) % 5 != 0) continue;
        ASSERT_EQ(readSample(buffer, 0, x, y), c.holeResult) << x << " " << y;
      }
    }
  }
}

TEST(EmbedFilter, InitializeRefusesLayoutsItCannotCopy) {
  // A null pixel pointer means that the filter is built without that pixel; the status is what
  // initialize must answer.
  struct LayoutCase {
    const char* name;
    HVPixel layout;
    const HVPixel* background;
    const HVPixel* transparent;
    HVStatus status;
  };
  // Named variables, because the table keeps their addresses and they have to live as long as it
  // does.
  const HVPixel rgb16 = layoutOf(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  const HVPixel rgb8four = layoutOf(HV_COLORSPACE_RGB, 4, HV_DATATYPE_UINT8);
  // 32-bit integers and doubles are refused, while float32 passes. RGB and greyscale must have
  // their own number of bands, but multiband is accepted with 5. Background and transparent pixels
  // must match the input in data type and number of bands.
  const LayoutCase cases[] = {
      {"uint32", layoutOf(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_UINT32), nullptr, nullptr,
       HV_STATUS_FILTER_UNSUPPORTED_DATATYPE},
      {"sint32", layoutOf(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_SINT32), nullptr, nullptr,
       HV_STATUS_FILTER_UNSUPPORTED_DATATYPE},
      {"float64", layoutOf(HV_COLORSPACE_GREYSCALE, 1, HV_DATATYPE_FLOAT64), nullptr, nullptr,
       HV_STATUS_FILTER_UNSUPPORTED_DATATYPE},
      {"RGB with 4 bands", rgb8four, nullptr, nullptr, HV_STATUS_FILTER_UNSUPPORTED_COLORSPACE},
      {"three unnamed bands", layoutOf(HV_COLORSPACE_THREE_BANDS, 3, HV_DATATYPE_UINT8), nullptr,
       nullptr, HV_STATUS_FILTER_UNSUPPORTED_COLORSPACE},
      {"greyscale with 2 bands", layoutOf(HV_COLORSPACE_GREYSCALE, 2, HV_DATATYPE_UINT8), nullptr,
       nullptr, HV_STATUS_FILTER_UNSUPPORTED_COLORSPACE},
      {"background of another type", kRgb8, &rgb16, nullptr, HV_STATUS_IMAGE_MISMATCH_DATATYPE},
      {"transparent of other bands", kRgb8, nullptr, &rgb8four, HV_STATUS_IMAGE_MISMATCH_BANDS},
      {"CMYK", layoutOf(HV_COLORSPACE_CMYK, 4, HV_DATATYPE_SINT8), nullptr, nullptr,
       HV_STATUS_SUCCESS},
      {"multiband of 5", layoutOf(HV_COLORSPACE_MULTIBAND, 5, HV_DATATYPE_FLOAT32), nullptr,
       nullptr, HV_STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* source = new HVTestPatternSource(c.layout, 4, 4);
    // The source accepts the layout in each case, so a refusal comes from the filter's own
    // initialize; its constructor returns no status.
    ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
    HVEmbedFilter embed(source, 8, 8, 1, 1, c.background, c.transparent, true);
    EXPECT_EQ(embed.initialize(), c.status);
  }
  // A filter without an input can be constructed, and the missing input is reported by initialize.
  HVEmbedFilter orphan(nullptr, 8, 8, 0, 0, nullptr, nullptr, false);
  EXPECT_EQ(orphan.initialize(), HV_STATUS_IMAGE_INVALID_ARGUMENT);
}

TEST(EmbedFilter, TakesTheInputsPropertiesAtItsOwnSizeAndPlace) {
  auto* source = new HVTestPatternSource(kRgb8, 100, 50, 0.25, 1.0);
  ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(source->setGeoCoord(HVGeoCoord(1000, 2000, 2, -3, 0, 0, "LOCAL_CS[\"x\"]")),
            HV_STATUS_SUCCESS);
  const HVPixel background = makePixel(kRgb8, {1, 2, 3});
  const HVPixel transparent = makePixel(kRgb8, {0, 0, 0});
  HVEmbedFilter embed(source, 1001, 501, 5, 7, &background, &transparent, true);
  ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(embed.getWidth(), 1001u);
  EXPECT_EQ(embed.getHeight(), 501u);
  EXPECT_EQ(embed.getMinMag(), 0.25);
  EXPECT_EQ(embed.getMaxMag(), 1.0);
  uint32_t w = 0, h = 0;
  // 1001 and 501 halved are 500.5 and 250.5, which round up to 501 and 251; the odd sizes were
  // picked by the test to show the rounding.
  ASSERT_EQ(embed.getDimsAtMag(0.5, w, h), HV_STATUS_SUCCESS);
  EXPECT_EQ(w, 501u);
  EXPECT_EQ(h, 251u);
  const HVGeoCoord* geo = embed.getGeoCoord();
  ASSERT_NE(geo, nullptr);
  // The output's corner lies 5 columns left of the input's and 7 rows above it, so the origin
  // moves back by that many pixels: x from 1000 to 990 and, as the y resolution is -3, y from 2000
  // up to 2021. The resolution stays the same.
  EXPECT_EQ(geo->getXOrigin(), 1000 - 2 * 5);
  EXPECT_EQ(geo->getYOrigin(), 2000 + 3 * 7);
  EXPECT_EQ(geo->getXResolution(), 2);
  EXPECT_STREQ(geo->getWKT(), "LOCAL_CS[\"x\"]");
  ASSERT_NE(embed.getBackgroundPixel(), nullptr);
  EXPECT_EQ(embed.getBackgroundPixel()->getUint8(2), 3);
  ASSERT_NE(embed.getNoDataPixel(), nullptr);
  EXPECT_EQ(embed.getPhysicalFileSize(), 4321);
  EXPECT_EQ(embed.offsetXAtMag(0.5), 3.0);  // floor(2.5 + 0.5)
  EXPECT_EQ(embed.offsetYAtMag(0.5), 4.0);  // floor(3.5 + 0.5)

  HVScene mapped;
  // The scene covers output columns 0-49 and rows 0-19, and the input starts at column 5 and row
  // 7, so 45 columns and 13 rows are left, counted from the input's own corner.
  ASSERT_TRUE(embed.mapToInput(HVScene(0, 0, 50, 20, 1.0), mapped));
  EXPECT_EQ(mapped, HVScene(0, 0, 45, 13, 1.0));
  HVScene clipped;
  // The input ends at output column 104 and row 56, which leaves 5 of the scene's columns and 7 of
  // its rows. Subtracting the offset turns (100, 50) into (95, 43).
  ASSERT_TRUE(embed.clipScene(HVScene(100, 50, 20, 20, 1.0), clipped));
  EXPECT_EQ(clipped, HVScene(95, 43, 5, 7, 1.0));
  // This scene contains the input completely, so the cost equals that of reading the whole input;
  // the surrounding area adds nothing.
  EXPECT_EQ(embed.getSceneKilobytes(HVScene(0, 0, 1000, 500, 1.0)),
            source->getSceneKilobytes(HVScene(0, 0, 100, 50, 1.0)));
}

TEST(EmbedFilter, InputFailuresComeBackUnchangedAndTheInputReadIsClosed) {
  // Tells the source where to fail: at the begin of its read, or at the strip with the given
  // index. An index of -1 matches no strip.
  struct FailCase {
    const char* name;
    HVStatus begin, strip;
    int failStrip;
    bool transparent;
  };
  const FailCase cases[] = {
      {"input begin fails", HV_STATUS_IMAGE_READ_ERROR, 0, -1, false},
      {"input strip fails", 0, HV_STATUS_IMAGE_READ_ERROR, 1, false},
      {"input strip fails, transparent", 0, HV_STATUS_IMAGE_READ_ERROR, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* source = new HVTestPatternSource(kRgb8, 8, 8);
    ASSERT_EQ(source->initialize(), HV_STATUS_SUCCESS);
    ASSERT_EQ(source->setStripHeight(2), HV_STATUS_SUCCESS);
    // The failures are armed on the source before the filter reads; the filter's own initialize is
    // still expected to succeed.
    source->failBegin = c.begin;
    source->failStrip = c.strip;
    source->failStripIndex = c.failStrip;
    const HVPixel transparent = makePixel(kRgb8, {0, 0, 0});
    HVEmbedFilter embed(source, 10, 10, 1, 0, nullptr, c.transparent ? &transparent : nullptr,
                        true);
    ASSERT_EQ(embed.initialize(), HV_STATUS_SUCCESS);
    HVPixelBuffer buffer(kRgb8, 10, 10);
    // The source's status must come through as it is. In the second case input strip 0 succeeds
    // and strip 1 fails, so the error arrives in the middle of a read.
    EXPECT_EQ(embed.read(HVScene(0, 0, 10, 10, 1.0), buffer), HV_STATUS_IMAGE_READ_ERROR);
    // A read that began was ended by the filter's own end.
    EXPECT_EQ(source->ends, c.begin == HV_STATUS_SUCCESS ? 1 : 0);
    // And the filter can be read again.
    source->failBegin = source->failStrip = HV_STATUS_SUCCESS;
    // The fault is taken away, but filter and source stay the same objects, so the next read would
    // expose any state left by the failed one.
    source->failStripIndex = -1;
    EXPECT_EQ(embed.read(HVScene(0, 0, 10, 10, 1.0), buffer), HV_STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace Halvern
