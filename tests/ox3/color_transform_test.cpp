/*
 * Tests the integer colour transform from bare triples up to whole images. The single-triple
 * functions are held against literal values, a 64-bit reference and their own round trip, then the
 * strided-plane call and the set-up checks are tried on small tables. The holder tests build
 * stored subbands in memory by analysing an image and transforming its coefficients, and ask the
 * holder for rows that must match the untransformed analysis. A counting region decoder shows how
 * often the holder asks for data. The last chain adds the synthesis, which pulls rows through the
 * holder and must return the original samples.
 */
#include "ox3/color_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "ox3/image_desc.h"
#include "ox3/wavelet53.h"
#include "tools/forward_color.h"
#include "tools/forward_wavelet.h"

namespace Halvern {
namespace {

using Triple = std::array<int32_t, 3>;

// floor(x / 16384 + 1/2) by exact division, independent of the shifts the
// library uses.
int64_t refRound(int64_t x) {
  // Adding half the divisor first turns the floor below into rounding to nearest, with ties going
  // up: x = 8192 gives 1 and x = -8192 gives 0.
  const int64_t n = x + 8192;
  int64_t q = n / 16384;
  // Division in C++ truncates toward zero, so a negative quotient with a remainder is one too high
  // for a floor. For x = -8193, n is -1 and q starts as 0; this step makes it -1.
  if (n % 16384 != 0 && n < 0) --q;
  return q;
}

// The formulas written out in 64 bits, results reduced to 32 bits.
Triple refInverse(Triple v) {
  // Widening before the subtractions matters: the difference of two 32-bit values can need 33
  // bits, and the products below need about 15 more.
  const int64_t a = v[0], b = v[1], c = v[2];
  const int64_t a1 = a - b, c1 = c - b;
  // Traced for {100, 50, 20}: a1 = 50, c1 = -30, t = 50 - 79 = -29, u = 50 + 41 = 91, nb = -30 +
  // 107 = 77, so the result is {62, 77, 1}. Only t contains b itself; the other two outputs depend
  // on the differences alone.
  const int64_t t = b + refRound(24279 * c1 - 11469 * a1);
  const int64_t u = a1 + refRound(-22640 * c1);
  const int64_t nb = c1 + refRound(19309 * u);
  return {static_cast<int32_t>(u + t), static_cast<int32_t>(nb),
          static_cast<int32_t>(refRound(19637 * nb) - u)};
}

// The library function changes its three arguments in place. Taking the triple by value leaves the
// caller's copy intact for the later comparison.
Triple forward(Triple v) {
  colorTransformForward(v[0], v[1], v[2]);
  return v;
}
Triple inverse(Triple v) {
  colorTransformInverse(v[0], v[1], v[2]);
  return v;
}

// Literal results pin the arithmetic itself; a round trip alone would also pass if both directions
// changed together.
TEST(ColorTransform, KnownTriples) {
  struct Case {
    Triple in, out;
    bool forwardDirection;
  };
  // The first two rows are one pair seen from both sides. Equal inputs to the forward arithmetic
  // do not stay equal, as {255, 255, 255} shows, because that direction expects luma-first values.
  const Case cases[] = {
      {{100, 50, 20}, {62, 77, 1}, false},
      {{62, 77, 1}, {100, 50, 20}, true},
      {{255, 255, 255}, {459, 139, 334}, true},
      {{10, 20, 30}, {29, -2, 25}, true},
      {{0, 0, 0}, {0, 0, 0}, true},
      {{0, 0, 0}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(c.forwardDirection ? forward(c.in) : inverse(c.in), c.out);
  }
}

// Compares against the 64-bit reference rather than a round trip, so a wrong result in one range
// of inputs cannot be hidden by a matching error in the other direction.
TEST(ColorTransform, InverseAgreesWithTheFormulasAcrossThePathBoundaries) {
  std::vector<Triple> triples;
  for (int32_t d : {19910, 19911, 19912, 19913, -19911, -19912}) {
    // The base b moves the values across the 32-bit range while the differences stay at d. Even
    // 2000000000 + 19913 fits in an int32_t, so building these triples does not overflow.
    for (int32_t b : {0, 7, -300, 100000, -2000000000, 2000000000}) {
      // Three shapes for each pair: a difference in the first value only, in the third only, and
      // in both with opposite signs.
      triples.push_back({b + d, b, b});
      triples.push_back({b, b, b + d});
      triples.push_back({b + d, b, b - d});
    }
  }
  // Coefficients far beyond any sample type, where 32-bit products wrap.
  triples.push_back({INT32_MAX, INT32_MIN, INT32_MAX});
  triples.push_back({INT32_MIN, INT32_MAX, INT32_MIN});
  triples.push_back({INT32_MAX, INT32_MAX, INT32_MIN});
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  // The fixed seed makes a failing triple come up again on the next run. Values span the whole
  // int32_t range, so most differences here are far above the thresholds tried above.
  for (int i = 0; i < 20000; ++i) triples.push_back({any(rng), any(rng), any(rng)});
  for (const Triple& t : triples) {
    ASSERT_EQ(inverse(t), refInverse(t)) << testing::PrintToString(t);
  }
}

// Losslessness is required in this order: the forward arithmetic first, then the inverse, with
// exact equality and no tolerance.
TEST(ColorTransform, ForwardThenInverseGivesTheTripleBack) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int32_t> wide(-1000000, 1000000);
  for (int i = 0; i < 200000; ++i) {
    const Triple t = {wide(rng), wide(rng), wide(rng)};
    ASSERT_EQ(inverse(forward(t)), t) << testing::PrintToString(t);
  }
  // Each axis takes 21 values, 9261 triples in all. The three steps differ on purpose of coverage:
  // with one common step, the differences between values would be multiples of that step and
  // repeat over and over.
  for (int32_t a = -1000000; a <= 1000000; a += 99991) {
    for (int32_t b = -1000000; b <= 1000000; b += 99989) {
      for (int32_t c = -1000000; c <= 1000000; c += 99971) {
        const Triple t = {a, b, c};
        ASSERT_EQ(inverse(forward(t)), t) << testing::PrintToString(t);
      }
    }
  }
  // The thresholds of the forward path.
  for (int32_t b : {18875, 18876, 18877, -18876, -18877}) {
    // Values on either side of 18876 in size, with both signs, are combined so that one input can
    // be past the threshold while another is not.
    for (int32_t c : {18876, 18877, -18877, 0}) {
      const Triple t = {b / 2, b, c};
      ASSERT_EQ(inverse(forward(t)), t) << testing::PrintToString(t);
    }
  }
}

TEST(ColorTransform, CodesAndTheirInverses) {
  struct Case {
    uint32_t code, inverseCode;
    bool known;
  };
  // Codes 4 and 10 undo each other, as do 7 and 13, and 1 is its own inverse. An unknown code maps
  // to 254, which is itself unknown and maps to 254 again, so a bad code cannot turn into a usable
  // one by being inverted.
  const Case cases[] = {{1, 1, true},    {4, 10, true},     {7, 13, true},
                        {10, 4, true},   {13, 7, true},     {0, 254, false},
                        {2, 254, false}, {254, 254, false}, {0xFFFFFFFFu, 254, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(inverseColorTransformCode(c.code), c.inverseCode) << c.code;
    EXPECT_EQ(isKnownColorTransformCode(c.code), c.known) << c.code;
  }
}

TEST(ColorTransform, AppliesEachCodeOverStridedPlanes) {
  const std::vector<Triple> triples = {{100, 50, 20}, {62, 77, 1}, {-5, 3, 9000}, {0, 0, 0}};
  struct Case {
    uint32_t code;
    HVStatus status;
    int direction;  // 0 untouched, 1 forward arithmetic, -1 inverse arithmetic
  };
  // The stored codes run the encoder's side (the inverse arithmetic, RGB to
  // luma-first), their inverse codes the decoder's (the forward arithmetic).
  const Case cases[] = {{1, HV_STATUS_SUCCESS, 0},           {4, HV_STATUS_SUCCESS, -1},
                        {7, HV_STATUS_SUCCESS, -1},          {10, HV_STATUS_SUCCESS, 1},
                        {13, HV_STATUS_SUCCESS, 1},          {5, HV_STATUS_OX3_BAD_ARGUMENT, 0},
                        {254, HV_STATUS_OX3_BAD_ARGUMENT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Stride 2: the odd positions are not triples and must stay as they are.
    std::vector<int32_t> p0, p1, p2;
    // Each plane gets its own filler value, so a write to a skipped position shows up, and so does
    // a filler moved between planes.
    for (const Triple& t : triples) {
      p0.insert(p0.end(), {t[0], -1});
      p1.insert(p1.end(), {t[1], -2});
      p2.insert(p2.end(), {t[2], -3});
    }
    int32_t* const planes[3] = {p0.data(), p1.data(), p2.data()};
    // The count is in triples, not in array elements: 4 triples at stride 2 span buffers of 8
    // values. The refused codes 5 and 254 must also leave the data as it was.
    ASSERT_EQ(applyColorTransform(c.code, planes, 3, 2, triples.size()), c.status);
    for (size_t i = 0; i < triples.size(); ++i) {
      const Triple expected = c.direction > 0   ? forward(triples[i])
                              : c.direction < 0 ? inverse(triples[i])
                                                : triples[i];
      EXPECT_EQ((Triple{p0[2 * i], p1[2 * i], p2[2 * i]}), expected);
      EXPECT_EQ((Triple{p0[2 * i + 1], p1[2 * i + 1], p2[2 * i + 1]}), (Triple{-1, -2, -3}));
    }
  }
  // Null planes are refused as soon as there is one sample to transform, but an empty request
  // succeeds because no plane has to be read.
  EXPECT_EQ(applyColorTransform(10, nullptr, 3, 1, 1), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(applyColorTransform(10, nullptr, 3, 1, 0), HV_STATUS_SUCCESS);
}

TEST(ColorTransform, IntTransformRefusesWhatCannotBeDecoded) {
  struct Case {
    uint32_t code, bands;
    HVStatus status;
    bool enabled;
  };
  // In these cases enabled() follows the code alone: it is true for everything except 1, even
  // where initialize() refuses. It therefore says nothing about whether the set-up succeeded.
  // Codes 4 and 7 need at least three bands, and a fourth is accepted.
  const Case cases[] = {
      {1, 1, HV_STATUS_SUCCESS, false},         {1, 3, HV_STATUS_SUCCESS, false},
      {4, 3, HV_STATUS_SUCCESS, true},          {7, 4, HV_STATUS_SUCCESS, true},
      {4, 2, HV_STATUS_OX3_FORMAT_ERROR, true}, {7, 1, HV_STATUS_OX3_FORMAT_ERROR, true},
      {9, 3, HV_STATUS_OX3_FORMAT_ERROR, true}, {0, 3, HV_STATUS_OX3_FORMAT_ERROR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " over " << c.bands);
    const HVIntColorTransform t(c.code, c.bands);
    EXPECT_EQ(t.initialize(), c.status);
    EXPECT_EQ(t.enabled(), c.enabled);
  }
}

HVOX3ImageDesc makeDesc(uint32_t width, uint32_t height, uint8_t levels, uint16_t bands,
                        uint16_t blockSize, uint32_t transform) {
  return HVOX3ImageDesc(1, width, height, levels, bands, 32, blockSize, HV_OX3_DATATYPE_SINT32,
                        INT32_MIN, INT32_MAX, HV_OX3_COLOURSPACE_RGB, 0, transform, 0, 1, 0, false,
                        1, 2);
}

// The descriptions are passed on without calling validate(), so the refusals seen here come from
// the holder's own initialize().
TEST(ColorTransformHolder, RefusesBadSetUps) {
  const HVOX3ImageDesc rgb = makeDesc(40, 30, 2, 3, 8, 4);
  const HVOX3ImageDesc two = makeDesc(40, 30, 2, 2, 8, 4);
  const HVOX3ImageDesc unknown = makeDesc(40, 30, 2, 3, 8, 9);
  const HVOX3ImageDesc grey = makeDesc(40, 30, 2, 1, 8, 1);
  const HVOX3ImageDesc rgba = makeDesc(40, 30, 2, 4, 8, 7);
  struct Case {
    const HVOX3ImageDesc* desc;
    uint16_t bands;
    HVStatus status;
  };
  // The status tells whose mistake it is. Asking for 2 of 3 transformed bands is a bad argument,
  // since the transform mixes all three; a description that has only 2 bands under code 4 is a
  // format error.
  const Case cases[] = {
      {&rgb, 3, HV_STATUS_SUCCESS},
      {&grey, 1, HV_STATUS_SUCCESS},
      {&rgba, 3, HV_STATUS_SUCCESS},  // the first three bands of four
      {nullptr, 3, HV_STATUS_OX3_BAD_ARGUMENT},
      {&rgb, 0, HV_STATUS_OX3_BAD_ARGUMENT},
      {&rgb, 4, HV_STATUS_OX3_BAD_ARGUMENT},
      {&rgb, 2, HV_STATUS_OX3_BAD_ARGUMENT},
      {&two, 2, HV_STATUS_OX3_FORMAT_ERROR},
      {&unknown, 3, HV_STATUS_OX3_FORMAT_ERROR},
  };
  for (const Case& c : cases) {
    HVOX3ColorTransform holder(c.desc, c.bands);
    EXPECT_EQ(holder.initialize(), c.status);
    if (c.status == HV_STATUS_SUCCESS) continue;
    // A holder that did not set up delivers nothing.
    HVSubbandPlanes planes;
    ASSERT_EQ(planes.initialize(40, 30, 2, 3), HV_STATUS_SUCCESS);
    HVSubbandPlaneRegionDecoder decoder(&planes);
    int32_t* rows[4] = {};
    // Subband 0, row 0, column 0 exists in these planes, so the refusal stems from the failed
    // set-up and not from the range. The zero call count shows that it comes before the decoder is
    // asked.
    EXPECT_EQ(holder.getRows(rows, decoder, 0, 0, 0, 0), HV_STATUS_OX3_BAD_ARGUMENT);
    EXPECT_EQ(decoder.callsFor(0), 0u);
  }
}

// An image of three or four bands with correlated colours.
std::vector<std::vector<int32_t>> colourImage(uint32_t w, uint32_t h, uint16_t bands,
                                              uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> noise(-12, 12);
  std::vector<std::vector<int32_t>> img(bands, std::vector<int32_t>(size_t{w} * h));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The bands share this ramp and differ by a fixed offset plus noise of at most 12. At x =
      // 10, y = 20 the base is 130, and bands 0 to 3 start from 110, 130, 150 and 170.
      const int32_t base = static_cast<int32_t>((x * 7 + y * 3) % 256);
      for (uint16_t b = 0; b < bands; ++b) {
        img[b][size_t{y} * w + x] = std::clamp(base + 20 * b - 20 + noise(rng), 0, 255);
      }
    }
  }
  return img;
}

struct Encoded {
  HVSubbandPlanes plain;        // the analysis alone
  HVSubbandPlanes transformed;  // what the file stores
};

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends this helper only; the calling test goes on.
void encode(const std::vector<std::vector<int32_t>>& img, uint32_t w, uint32_t h, uint8_t levels,
            uint32_t code, Encoded& out) {
  std::vector<const int32_t*> ptrs;
  for (const auto& p : img) ptrs.push_back(p.data());
  const uint16_t bands = static_cast<uint16_t>(img.size());
  ASSERT_EQ(forwardWavelet53(ptrs.data(), w, w, h, levels, bands, out.plain), HV_STATUS_SUCCESS);
  // The analysis is run a second time because the colour transform overwrites its planes, and the
  // untransformed coefficients are needed as the expected output.
  ASSERT_EQ(forwardWavelet53(ptrs.data(), w, w, h, levels, bands, out.transformed),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(forwardColorTransform(code, out.transformed), HV_STATUS_SUCCESS);
}

// Walks every row of each subband at least three columns wide and checks both the values and the
// number of decodes: rows of one block row must share a single decoder call.
TEST(ColorTransformHolder, DeliversTransformedBlockRowsAndDecodesEachOnce) {
  const uint32_t w = 45, h = 37;
  const uint16_t blockSize = 8;
  const auto img = colourImage(w, h, 4, 1);
  Encoded enc;
  encode(img, w, h, 2, HV_COLOR_TRANSFORM_FORWARD, enc);
  const HVOX3ImageDesc desc = makeDesc(w, h, 2, 4, blockSize, HV_COLOR_TRANSFORM_FORWARD);
  ASSERT_EQ(desc.validate(), HV_STATUS_SUCCESS);
  ASSERT_EQ(desc.subbandCount, enc.transformed.subbandCount());
  HVSubbandPlaneRegionDecoder decoder(&enc.transformed);
  HVOX3ColorTransform holder(&desc, 4);
  ASSERT_EQ(holder.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(holder.transform().code(), HV_COLOR_TRANSFORM_INVERSE);
  for (uint8_t code = 0; code < desc.subbandCount; ++code) {
    SCOPED_TRACE(int{code});
    ASSERT_EQ(desc.subbandWidth(code), enc.transformed.width(code));
    ASSERT_EQ(desc.subbandHeight(code), enc.transformed.height(code));
    const uint32_t sw = desc.subbandWidth(code), sh = desc.subbandHeight(code);
    if (sw < 3) continue;
    // Leaving out the first and last column makes the request start off zero, so the returned
    // pointers are seen to count from c0 and not from the subband's edge.
    const uint32_t c0 = 1, c1 = sw - 2;
    for (uint32_t row = 0; row < sh; ++row) {
      HVOX3SubbandRows* rows = nullptr;
      ASSERT_EQ(holder.getBandRows(rows, decoder, code, row, c0, c1), HV_STATUS_SUCCESS);
      ASSERT_NE(rows, nullptr);
      EXPECT_EQ(rows->firstRow, row - row % blockSize);
      // The last block row is cut at the subband's end. With 10 rows and blocks of 8, row 9 lies
      // in a stretch from 8 to 9, and the count checked below is (10 + 7) / 8 = 2.
      EXPECT_EQ(rows->lastRow, std::min(rows->firstRow + blockSize, sh) - 1);
      int32_t* ptrs[4] = {};
      holder.rowPointers(*rows, ptrs, row);
      for (uint16_t b = 0; b < 4; ++b) {
        for (uint32_t x = c0; x <= c1; ++x) {
          // Bands 0-2 come back through the inverse; band 3 as stored.
          ASSERT_EQ(ptrs[b][x - c0], enc.plain.plane(code, b)[size_t{row} * sw + x]);
        }
      }
    }
    EXPECT_EQ(decoder.callsFor(code), (sh + blockSize - 1) / blockSize);
    // Other columns make a new stretch.
    int32_t* ptrs[4] = {};
    // The full width reaches beyond the columns 1 to sw - 2 fetched so far, so this costs exactly
    // one more decode.
    ASSERT_EQ(holder.getRows(ptrs, decoder, code, 0, 0, sw - 1), HV_STATUS_SUCCESS);
    EXPECT_EQ(ptrs[2][0], enc.plain.plane(code, 2)[0]);
    EXPECT_EQ(decoder.callsFor(code), (sh + blockSize - 1) / blockSize + 1);
  }
}

TEST(ColorTransformHolder, RefusesRequestsOutsideTheTableAndPassesDecoderFailures) {
  const HVOX3ImageDesc desc = makeDesc(40, 30, 2, 3, 8, HV_COLOR_TRANSFORM_FORWARD);
  HVSubbandPlanes planes;
  ASSERT_EQ(planes.initialize(40, 30, 2, 3), HV_STATUS_SUCCESS);
  HVSubbandPlaneRegionDecoder decoder(&planes);
  HVOX3ColorTransform holder(&desc, 3);
  ASSERT_EQ(holder.initialize(), HV_STATUS_SUCCESS);
  struct Case {
    uint8_t code;
    uint32_t row, first, last;
  };
  // Rows and columns count from 0 and the last column is inclusive, so each size case is just one
  // past the end. {0, 0, 3, 2} is the reversed range.
  const Case cases[] = {
      {9, 0, 0, 0},                                 // beyond the table
      {0, 8, 0, 0},                                 // code 0 is 10 x 8
      {0, 0, 10, 10}, {0, 0, 3, 2}, {8, 15, 0, 0},  // code 8 is 20 x 15
  };
  for (const Case& c : cases) {
    int32_t* rows[3] = {};
    EXPECT_EQ(holder.getRows(rows, decoder, c.code, c.row, c.first, c.last),
              HV_STATUS_OX3_BAD_ARGUMENT);
  }
  // One call is allowed to succeed and the following ones fail. Row 0 uses up the good call for
  // rows 0 to 7; row 9 lies in the next block row and needs a new one.
  decoder.failAfter(1, HV_STATUS_OX3_READ_ERROR);
  int32_t* rows[3] = {};
  ASSERT_EQ(holder.getRows(rows, decoder, 8, 0, 0, 19), HV_STATUS_SUCCESS);
  EXPECT_EQ(holder.getRows(rows, decoder, 8, 9, 0, 19), HV_STATUS_OX3_READ_ERROR);
  // The failed stretch is not served from the cache later.
  EXPECT_EQ(holder.getRows(rows, decoder, 8, 9, 0, 19), HV_STATUS_OX3_READ_ERROR);
}

// The decoder's whole chain over in-memory planes: holder, synthesis.
TEST(ColorTransformHolder, ImagesRoundTripThroughTransformAndSynthesis) {
  struct Case {
    uint32_t w, h;
    uint8_t levels;
    uint16_t bands;
    uint32_t code;
    uint16_t block;
  };
  // Besides ordinary odd sizes, this covers a single-row image, whose vertically high-pass
  // subbands have no rows, an image with no wavelet levels, and one with the transform switched
  // off.
  const Case cases[] = {
      {45, 37, 3, 3, HV_COLOR_TRANSFORM_FORWARD, 8},
      {33, 64, 2, 4, HV_COLOR_TRANSFORM_FORWARD_ALT, 16},
      {20, 1, 2, 3, HV_COLOR_TRANSFORM_FORWARD, 4},
      {17, 18, 2, 3, HV_COLOR_TRANSFORM_NONE, 8},
      {9, 9, 0, 3, HV_COLOR_TRANSFORM_FORWARD, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " code " << c.code);
    const auto img = colourImage(c.w, c.h, c.bands, c.w);
    Encoded enc;
    encode(img, c.w, c.h, c.levels, c.code, enc);
    const HVOX3ImageDesc desc = makeDesc(c.w, c.h, c.levels, c.bands, c.block, c.code);
    ASSERT_EQ(desc.validate(), HV_STATUS_SUCCESS);
    // Rectangles include both corners. For 45 x 37 the second region is columns 15 to 43 and rows
    // 18 to 36; the conditional keeps the right edge from falling left of the left edge on narrow
    // images.
    const HVRect regions[] = {
        HVRect(0, 0, static_cast<int32_t>(c.w) - 1, static_cast<int32_t>(c.h) - 1),
        HVRect(static_cast<int32_t>(c.w / 3), static_cast<int32_t>(c.h / 2),
               static_cast<int32_t>(c.w) - 2 > static_cast<int32_t>(c.w / 3)
                   ? static_cast<int32_t>(c.w) - 2
                   : static_cast<int32_t>(c.w / 3),
               static_cast<int32_t>(c.h) - 1)};
    for (const HVRect& r : regions) {
      // A new decoder and holder for each region start the call counts at zero and leave no cached
      // rows from the region before.
      HVSubbandPlaneRegionDecoder decoder(&enc.transformed);
      HVOX3ColorTransform holder(&desc, c.bands);
      ASSERT_EQ(holder.initialize(), HV_STATUS_SUCCESS);
      // Control runs backwards from the output: readRows() on the engine asks this source for
      // subband rows, and the source gets them from the holder, which calls the decoder.
      HVColorTransformRowSource source(&holder, &decoder);
      HVOX3Synthesis engine;
      ASSERT_EQ(engine.initialize(c.levels, c.bands, c.w, c.h, r, &source), HV_STATUS_SUCCESS);
      const size_t rw = static_cast<size_t>(r.width()), rh = static_cast<size_t>(r.height());
      std::vector<std::vector<int32_t>> out(c.bands, std::vector<int32_t>(rw * rh));
      std::vector<int32_t*> ptrs;
      for (auto& p : out) ptrs.push_back(p.data());
      ASSERT_EQ(engine.readRows(static_cast<uint32_t>(r.y0), static_cast<uint32_t>(r.y1),
                                ptrs.data(), rw),
                HV_STATUS_SUCCESS);
      if (r == regions[0]) {
        // The whole image: every block row of every subband the synthesis
        // reads is decoded exactly once; the level LL codes are never read.
        for (uint32_t code = 0; code < desc.subbandCount; ++code) {
          // Rounded up to whole blocks; a subband with no rows gives 0, so no call is expected for
          // it.
          const uint32_t blockRows = (desc.subbandHeight(code) + c.block - 1) / c.block;
          const bool levelLow = code % 4 == 1;
          EXPECT_EQ(decoder.callsFor(code), levelLow ? 0u : blockRows) << code;
        }
      }
      for (uint16_t b = 0; b < c.bands; ++b) {
        for (size_t y = 0; y < rh; ++y) {
          for (size_t x = 0; x < rw; ++x) {
            // The output starts at the region's corner, so its origin is added back to find the
            // matching sample in the full image.
            ASSERT_EQ(
                out[b][y * rw + x],
                img[b][(y + static_cast<size_t>(r.y0)) * c.w + x + static_cast<size_t>(r.x0)]);
          }
        }
      }
    }
  }
}

// The encoder side takes stored codes only. The decoder's inverse code is refused here although it
// names a known transform, and two bands are enough only when nothing is to be transformed.
TEST(ColorTransformHolder, ForwardTransformOfPlanesRefusesWhatItCannotStore) {
  HVSubbandPlanes two;
  ASSERT_EQ(two.initialize(8, 8, 1, 2), HV_STATUS_SUCCESS);
  EXPECT_EQ(forwardColorTransform(HV_COLOR_TRANSFORM_FORWARD, two), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(forwardColorTransform(HV_COLOR_TRANSFORM_NONE, two), HV_STATUS_SUCCESS);
  HVSubbandPlanes three;
  ASSERT_EQ(three.initialize(8, 8, 1, 3), HV_STATUS_SUCCESS);
  EXPECT_EQ(forwardColorTransform(HV_COLOR_TRANSFORM_INVERSE, three), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(forwardColorTransform(3, three), HV_STATUS_OX3_BAD_ARGUMENT);
}

}  // namespace
}  // namespace Halvern
