// The fixture encoder: every option combination comes back bit-exact
// through the fixture decoder, and the files have the items and settings the
// options ask for.
#include "tools/ox3_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ox3/container.h"
#include "ox3/image_desc.h"
#include "ox3/item.h"
#include "ox3/item_key.h"
#include "ox3/packet_store.h"
#include "support/mem_stream.h"
#include "tests/ox3/image_desc_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/forward_wavelet.h"
#include "tools/ox3_decoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

// The seed is the same on every call that leaves it out, so the tests work on repeatable samples.
// The helper takes the seed before the pattern, the reverse of the order here.
HVPnmImage synthetic(uint32_t width, uint32_t height, uint16_t bands, uint32_t bits,
                     HVSyntheticPattern pattern = HVSyntheticPattern::Mixed, uint64_t seed = 7) {
  return test::syntheticImage(width, height, bands, bits, seed, pattern);
}

// One row of the round-trip table, filled by position, so a new field must go into every row at
// the same place. A tileWidth of 0 means one image without tiles. With kAuto or kCtAuto the
// encoder picks the level count or the transform, and the test then skips the level check and
// works out the transform from the band count.
struct RoundTripCase {
  const char* name;
  uint32_t width, height;
  uint16_t bands;
  uint32_t bits;
  HVSyntheticPattern pattern;
  uint8_t levels;
  uint16_t block;
  uint32_t colorTransform;
  uint32_t order, layout;
  bool optimizable;
  uint32_t tileWidth, tileHeight;
};

constexpr uint8_t kAuto = kOX3EncodeAutoLevels;
constexpr uint32_t kCtAuto = kOX3EncodeAutoColorTransform;
using P = HVSyntheticPattern;

// The thin shapes are here because packet order 1 refuses a tile too narrow for its levels. The
// one-column image at order 1 therefore leaves the levels automatic, which gives 0 for a width of
// 1, while the one-column image with 3 levels uses order 5. Tile sizes are set in pairs or both
// left at 0, since the tile count below divides by both once tileWidth is not 0.
const RoundTripCase kRoundTrips[] = {
    {"defaults rgb", 301, 197, 3, 8, P::Mixed, kAuto, 64, kCtAuto, 1, 2, true, 0, 0},
    {"defaults grey", 130, 67, 1, 8, P::Edges, kAuto, 64, kCtAuto, 1, 2, true, 0, 0},
    {"one pixel", 1, 1, 1, 8, P::Noise, kAuto, 64, kCtAuto, 1, 2, true, 0, 0},
    {"one column order 1", 1, 77, 1, 8, P::Noise, kAuto, 64, kCtAuto, 1, 2, true, 0, 0},
    {"one column order 5 levels", 1, 77, 3, 16, P::Noise, 3, 16, 4, 5, 0, true, 0, 0},
    {"one row", 93, 1, 3, 8, P::Gradient, 3, 32, kCtAuto, 1, 2, true, 0, 0},
    {"one row order 5", 93, 1, 1, 16, P::Texture, 4, 8, kCtAuto, 5, 2, false, 0, 0},
    {"odd sizes small blocks", 67, 45, 3, 8, P::Mixed, 4, 16, 7, 1, 0, true, 0, 0},
    {"no levels", 40, 33, 3, 8, P::Texture, 0, 64, kCtAuto, 1, 2, true, 0, 0},
    {"rgb without transform", 57, 61, 3, 8, P::Edges, 2, 32, 1, 5, 2, true, 0, 0},
    {"16 bit noise full range", 45, 38, 3, 16, P::Noise, 3, 32, 4, 1, 2, true, 0, 0},
    {"16 bit grey layout 0", 70, 50, 1, 16, P::Mixed, 3, 64, kCtAuto, 5, 0, false, 0, 0},
    {"four bands", 39, 41, 4, 8, P::Mixed, 2, 16, kCtAuto, 1, 2, true, 0, 0},
    {"four bands 16 bit layout 3", 33, 29, 4, 16, P::Gradient, 2, 16, 7, 5, 3, true, 0, 0},
    {"block larger than image", 20, 24, 3, 8, P::Noise, 1, 128, kCtAuto, 1, 2, true, 0, 0},
    {"many levels", 64, 64, 1, 8, P::Mixed, 6, 8, kCtAuto, 5, 2, true, 0, 0},
    {"tiles", 150, 110, 3, 8, P::Mixed, kAuto, 32, kCtAuto, 1, 2, true, 64, 48},
    {"tiles layout 0 order 5", 97, 70, 1, 16, P::Edges, 2, 16, kCtAuto, 5, 0, false, 40, 40},
    {"one tile column", 40, 90, 3, 8, P::Gradient, kAuto, 64, kCtAuto, 1, 2, true, 40, 30},
};

// Encodes each row once and decodes the same bytes under every memory model that suits its layout.
// The samples must match whatever the model, and the decoder's per-tile report must repeat the
// settings that went in.
TEST(OX3Encoder, RoundTripsBitExact) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const HVPnmImage image = synthetic(c.width, c.height, c.bands, c.bits, c.pattern);
    HVOX3EncodeOptions options;
    options.levels = c.levels;
    options.codeBlockSize = c.block;
    options.colorTransform = c.colorTransform;
    options.packetOrder = c.order;
    options.packetLayout = c.layout;
    options.optimizable = c.optimizable;
    options.tileWidth = c.tileWidth;
    options.tileHeight = c.tileHeight;
    std::vector<uint8_t> file;
    ASSERT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_SUCCESS);

    std::vector<uint32_t> models = {HV_OX3_PACKET_MEMORY_OLD, HV_OX3_PACKET_MEMORY_FULL};
    // The partial model is tried with layout 2 alone; the other layouts are decoded under the old
    // and the full model.
    if (c.layout == 2) models.push_back(HV_OX3_PACKET_MEMORY_PARTIAL);
    for (uint32_t model : models) {
      SCOPED_TRACE(model);
      HVOX3DecodeOptions decodeOptions;
      decodeOptions.memoryModel = model;
      HVPnmImage decoded;
      HVOX3DecodeInfo info;
      ASSERT_EQ(decodeOX3Bytes(file.data(), file.size(), decodeOptions, decoded, &info),
                HV_STATUS_SUCCESS);
      EXPECT_EQ(decoded.width, image.width);
      EXPECT_EQ(decoded.height, image.height);
      EXPECT_EQ(decoded.bands, image.bands);
      EXPECT_EQ(decoded.maxValue, image.maxValue);
      EXPECT_TRUE(decoded.samples == image.samples);

      // Rounds up in each direction, so a partial tile at the right or bottom edge counts as a
      // whole one. For 150x110 in tiles of 64x48 this is (149 / 64 + 1) * (109 / 48 + 1) = 3 * 3 =
      // 9. The test for 0 comes first because an untiled row would otherwise divide by zero.
      const uint32_t tiles = c.tileWidth == 0 ? 1
                                              : ((c.width - 1) / c.tileWidth + 1) *
                                                    ((c.height - 1) / c.tileHeight + 1);
      EXPECT_EQ(info.imageCount, tiles);
      ASSERT_EQ(info.tiles.size(), tiles);
      EXPECT_EQ(info.mosaic, tiles > 1);
      for (const HVOX3DecodedTile& t : info.tiles) {
        // An automatic count depends on the size of the image or tile, so it has no fixed value to
        // compare with here; DefaultLevelCounts covers the rule itself.
        if (c.levels != kAuto) {
          EXPECT_EQ(t.levels, c.levels);
        }
        EXPECT_EQ(t.codeBlockSize, c.block);
        EXPECT_EQ(t.packetOrder, c.order);
        EXPECT_EQ(t.packetLayout, c.layout);
        EXPECT_EQ(t.optimizable, c.optimizable);
        EXPECT_EQ(t.dataType, c.bits == 8 ? HV_OX3_DATATYPE_UINT8 : HV_OX3_DATATYPE_UINT16);
        // Left to itself the encoder uses the RCT from three bands on, so four-band images get it
        // too, and grey images get no transform.
        const uint32_t ct = c.colorTransform != kCtAuto ? c.colorTransform
                            : c.bands >= 3              ? HV_OX3_COLOURTRANSFORM_RCT
                                                        : HV_OX3_COLOURTRANSFORM_NONE;
        EXPECT_EQ(t.colourTransform, ct);
        EXPECT_EQ(t.colourSpace, colourSpaceForBands(c.bands));
        // By default only a tiled image gets a transform. A single image has one only on request,
        // as WorldTransformOnRequest shows.
        EXPECT_EQ(t.hasTransform, tiles > 1);
      }
    }
  }
}

// The encoder's row-wise analysis gives exactly the reference analysis's
// planes, for every tile shape (thin, odd, even) and level count.
TEST(OX3Encoder, AnalysisMatchesTheReference) {
  // A tile given by its top left corner and size inside the 77x53 image, with the number of levels
  // to split it into.
  struct Case {
    uint32_t x0, y0, width, height;
    uint8_t levels;
  };
  const HVPnmImage image = synthetic(77, 53, 3, 16, HVSyntheticPattern::Noise);
  // The tiles at 30,20 and 60,40 end exactly on the image's border (20 + 33 = 53, 60 + 17 = 77),
  // and several start at odd positions. The 2x2 and 1x1 tiles and the single row and column have
  // more levels than their short side can be halved, or just enough, which tests the handling of
  // lengths of one.
  const Case cases[] = {{0, 0, 77, 53, 4}, {0, 0, 77, 53, 0},  {5, 3, 1, 40, 3},
                        {2, 9, 40, 1, 4},  {10, 10, 2, 2, 1},  {0, 0, 1, 1, 2},
                        {30, 20, 32, 33, 6}, {1, 1, 76, 52, 1}, {60, 40, 17, 13, 2}};
  std::vector<std::vector<int32_t>> planes;
  ASSERT_EQ(pnmToPlanes(image, planes), HV_STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " " << c.width << "x" << c.height
                                    << " levels " << int{c.levels});
    std::vector<const int32_t*> origins;
    for (const auto& plane : planes) {
      // The reference takes a pointer to the tile's first sample in each full-size plane and steps
      // from row to row by the image's width, not the tile's. The tile at 5,3 starts at sample 3 *
      // 77 + 5 = 236.
      origins.push_back(plane.data() + size_t{c.y0} * image.width + c.x0);
    }
    HVSubbandPlanes expected;
    ASSERT_EQ(forwardWavelet53(origins.data(), image.width, c.width, c.height, c.levels,
                               image.bands, expected),
              HV_STATUS_SUCCESS);
    HVSubbandPlanes actual;
    ASSERT_EQ(analyseTile53(image, c.x0, c.y0, c.width, c.height, c.levels, actual),
              HV_STATUS_SUCCESS);
    // The counts must agree before the loop, which uses the expected codes to index both results.
    // The sizes are asserted for the same reason: n comes from the expected subband and is also
    // used to read the actual one.
    ASSERT_EQ(actual.subbandCount(), expected.subbandCount());
    for (uint32_t code = 0; code < expected.subbandCount(); ++code) {
      ASSERT_EQ(actual.width(code), expected.width(code));
      ASSERT_EQ(actual.height(code), expected.height(code));
      const size_t n = size_t{expected.width(code)} * expected.height(code);
      for (uint16_t b = 0; b < image.bands; ++b) {
        // A subband without samples passes, as comparing two empty ranges gives true; its width
        // and height have been compared already.
        EXPECT_TRUE(std::equal(actual.plane(code, b), actual.plane(code, b) + n,
                               expected.plane(code, b)))
            << "subband " << code << " band " << b;
      }
    }
  }
  HVSubbandPlanes planesOut;
  // Each tile reaches one sample past the image: 70 + 8 = 78 columns of 77, then 50 + 4 = 54 rows
  // of 53. Either one must be refused instead of read.
  EXPECT_EQ(analyseTile53(image, 70, 0, 8, 4, 1, planesOut), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(analyseTile53(image, 0, 50, 8, 4, 1, planesOut), HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST(OX3Encoder, SixteenBitsForEightBitSamples) {
  const HVPnmImage image = synthetic(31, 17, 3, 8);
  HVOX3EncodeOptions options;
  // Widens the stored type only. The picture's maximum travels separately from the data type, so
  // it must still come back as 255 and not as 65535.
  options.bits = 16;
  std::vector<uint8_t> file;
  ASSERT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  HVOX3DecodeInfo info;
  ASSERT_EQ(decodeOX3Bytes(file.data(), file.size(), {}, decoded, &info), HV_STATUS_SUCCESS);
  ASSERT_EQ(info.tiles.size(), 1u);
  EXPECT_EQ(info.tiles[0].dataType, HV_OX3_DATATYPE_UINT16);
  EXPECT_EQ(decoded.maxValue, 255);
  EXPECT_TRUE(decoded.samples == image.samples);
}

TEST(OX3Encoder, DefaultLevelCounts) {
  struct Case {
    uint32_t width, height;
    uint8_t levels;
  };
  // The smaller side decides, so 5000x2 gets no levels. The expected values fit halving that side,
  // rounded down, until it is at most 32: 65 becomes 32 after one step, but 66 becomes 33 and
  // needs a second. For 4096 that would take seven steps, yet the table expects 5, so the count
  // has an upper bound.
  const Case cases[] = {{1, 1, 0},     {1, 5000, 0},   {32, 32, 0},     {33, 33, 1},
                        {64, 64, 1},   {65, 300, 1},   {300, 65, 1},   {66, 300, 2},    {512, 512, 4},
                        {4096, 4096, 5}, {5000, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(defaultLevelCount(c.width, c.height), c.levels);
  }
}

// What the optimizer reads: the header of a new file, then per image the
// image-info item, the auxiliary record when there is one, and the packet
// stream with flagB 1; the description and the stream's head as asked.
TEST(OX3Encoder, WritesTheItemsTheOptimizerReads) {
  const HVPnmImage image = synthetic(100, 60, 3, 8);
  HVOX3EncodeOptions options;
  // Only the width is set, so the tiles take the image's full height: 100x60 splits into two
  // images of 50x60 side by side.
  options.tileWidth = 50;
  options.codeBlockSize = 32;
  options.levels = 2;
  options.xOrigin = 1000.0;
  options.yOrigin = 2000.0;
  options.xResolution = 0.5;
  options.yResolution = -0.25;
  std::vector<uint8_t> file;
  ASSERT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_SUCCESS);
  // Guards the comparison below, which reads eight bytes from the file's start.
  ASSERT_GE(file.size(), 8u);
  const uint8_t header[8] = {'o', 'v', 'r', 'n', 3, 0, 26, 0x73};
  EXPECT_EQ(std::memcmp(file.data(), header, 8), 0);

  HVDynamicMemStream stream;
  ASSERT_EQ(stream.initialize(static_cast<uint32_t>(file.size()), 1.6f), HV_STATUS_SUCCESS);
  ASSERT_EQ(stream.open(), HV_STATUS_SUCCESS);
  ASSERT_EQ(stream.write(file.data(), static_cast<uint32_t>(file.size())), file.size());
  // Writing leaves the position at the end of the data, so the stream goes back to the start
  // before the container parses it.
  ASSERT_EQ(stream.seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3FileContainer container(&stream, true);
  ASSERT_EQ(container.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(container.imageList().size(), 2u);
  EXPECT_EQ(container.imageList()[0], HVOX3ImageEntry(1, HV_OX3_IMAGE_NATIVE));
  EXPECT_EQ(container.imageList()[1], HVOX3ImageEntry(2, HV_OX3_IMAGE_NATIVE));

  const auto& nodes = container.itemTree()->nodes();
  // Three items for each of the two images, in a fixed order: image info, auxiliary record, packet
  // stream. Images count from 1 and nodes from 0, so image 2 has nodes 3, 4 and 5. The count is
  // asserted first because the loop indexes the nodes directly.
  ASSERT_EQ(nodes.size(), 6u);
  for (uint32_t id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    const HVOX3ItemKey& info = nodes[3 * (id - 1)]->key();
    const HVOX3ItemKey& aux = nodes[3 * (id - 1) + 1]->key();
    const HVOX3ItemKey& packets = nodes[3 * (id - 1) + 2]->key();
    EXPECT_EQ(info.type, HV_OX3_ITEM_IMAGE_INFO);
    EXPECT_EQ(info.index2, id);
    // The OR is 0 only if both flags are 0, so one check covers the two.
    EXPECT_EQ(info.flagA | info.flagB, 0);
    EXPECT_EQ(aux.type, HV_OX3_ITEM_POSITIONED_BLOB);
    EXPECT_EQ(aux.index0, HV_OX3_ITEM_ID_AUX_RECORD);
    EXPECT_EQ(aux.index2, id);
    EXPECT_EQ(packets.type, HV_OX3_ITEM_PACKET_STREAM);
    EXPECT_EQ(packets.index2, id);
    EXPECT_EQ(packets.flagA, 0);
    EXPECT_EQ(packets.flagB, 1);

    HVOX3Item* item = nullptr;
    // The two middle indexes are wildcards, so the item is found by its type and by the image id
    // in the last index alone.
    ASSERT_EQ(container.findFirstItem(HVOX3ItemKey(1, HVOX3WildcardIndex, HVOX3WildcardIndex, id),
                                      item),
              HV_STATUS_SUCCESS);
    // The cast gives null if the item found is of another class, and the assertion then ends the
    // test before the description is read through it.
    auto* infoItem = dynamic_cast<HVOX3ImageInfoItem*>(item);
    ASSERT_NE(infoItem, nullptr);
    const HVOX3ImageDesc& desc = *infoItem->desc();
    EXPECT_EQ(desc.width, 50u);
    EXPECT_EQ(desc.height, 60u);
    EXPECT_EQ(desc.levelCount, 2);
    EXPECT_EQ(desc.codeBlockSize, 32);
    EXPECT_EQ(desc.bandCount, 3);
    EXPECT_EQ(desc.packetsPerBlockBand, 32);
    EXPECT_EQ(desc.rangeMin, 0);
    EXPECT_EQ(desc.rangeMax, 255);
    EXPECT_TRUE(desc.optimizable);
    EXPECT_FALSE(desc.adjusted);

    ASSERT_EQ(container.findFirstItem(HVOX3ItemKey(4, HVOX3WildcardIndex, HVOX3WildcardIndex, id),
                                      item),
              HV_STATUS_SUCCESS);
    auto* streamItem = dynamic_cast<HVOX3PacketStreamItem*>(item);
    ASSERT_NE(streamItem, nullptr);
    // The options above set neither order nor layout, so these are the encoder's defaults.
    EXPECT_EQ(streamItem->packetOrder, 1u);
    EXPECT_EQ(streamItem->packetLayout, 2u);
    EXPECT_GT(streamItem->packetCount, 0u);
  }

  HVPnmImage decoded;
  HVOX3DecodeInfo info;
  ASSERT_EQ(decodeOX3Bytes(file.data(), file.size(), {}, decoded, &info), HV_STATUS_SUCCESS);
  ASSERT_EQ(info.tiles.size(), 2u);
  EXPECT_DOUBLE_EQ(info.tiles[0].xOrigin, 1000.0);
  EXPECT_DOUBLE_EQ(info.tiles[0].yOrigin, 2000.0);
  // The second tile starts at column 50 and a column is 0.5 wide, so its origin is 1000 + 50 * 0.5
  // = 1025. Both tiles start at row 0 and share the y origin.
  EXPECT_DOUBLE_EQ(info.tiles[1].xOrigin, 1025.0);
  EXPECT_DOUBLE_EQ(info.tiles[1].yOrigin, 2000.0);
  EXPECT_DOUBLE_EQ(info.tiles[1].xResolution, 0.5);
  EXPECT_DOUBLE_EQ(info.tiles[1].yResolution, -0.25);
  EXPECT_EQ(info.tiles[1].column, 50u);
  EXPECT_TRUE(decoded.samples == image.samples);
}

TEST(OX3Encoder, WorldTransformOnRequest) {
  const HVPnmImage image = synthetic(20, 10, 1, 8);
  for (bool world : {false, true}) {
    SCOPED_TRACE(world);
    HVOX3EncodeOptions options;
    options.worldTransform = world;
    // Set in both passes: without the request the origin must not bring a transform into the file
    // by itself.
    options.xOrigin = -5.5;
    std::vector<uint8_t> file;
    ASSERT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_SUCCESS);
    HVPnmImage decoded;
    HVOX3DecodeInfo info;
    ASSERT_EQ(decodeOX3Bytes(file.data(), file.size(), {}, decoded, &info), HV_STATUS_SUCCESS);
    ASSERT_EQ(info.tiles.size(), 1u);
    EXPECT_EQ(info.tiles[0].hasTransform, world);
    if (world) {
      EXPECT_DOUBLE_EQ(info.tiles[0].xOrigin, -5.5);
    }
  }
}

// Without optimizable keys the same passes take two bytes less each.
TEST(OX3Encoder, KeysOnlyWhenOptimizable) {
  const HVPnmImage image = synthetic(64, 64, 1, 8);
  std::vector<uint8_t> with;
  std::vector<uint8_t> without;
  HVOX3EncodeOptions options;
  // The options are still the defaults here, which write the keys; only the second file turns them
  // off.
  ASSERT_EQ(encodeOX3ToBytes(image, options, with), HV_STATUS_SUCCESS);
  options.optimizable = false;
  ASSERT_EQ(encodeOX3ToBytes(image, options, without), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  HVOX3DecodeInfo info;
  ASSERT_EQ(decodeOX3Bytes(with.data(), with.size(), {}, decoded, &info), HV_STATUS_SUCCESS);
  ASSERT_EQ(info.tiles.size(), 1u);
  // Holds only if both files have the same number of packets, as only the first is decoded for its
  // count; 100 packets would make a difference of 200 bytes. The sizes are unsigned, so a larger
  // second file would wrap to a huge number and fail as well.
  EXPECT_EQ(with.size() - without.size(), 2 * info.tiles[0].packetCount);
}

// A valid image and the one change that spoils it. The function gets both options and image, since
// some cases break the samples and not the settings. It is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct BadOptionCase {
  const char* name;
  uint32_t width, height;
  uint16_t bands;
  uint32_t bits;
  void (*change)(HVOX3EncodeOptions&, HVPnmImage&);
};

const BadOptionCase kBadOptions[] = {
    {"empty image", 8, 8, 1, 8, [](HVOX3EncodeOptions&, HVPnmImage& i) { i = HVPnmImage(); }},
    {"short samples", 8, 8, 1, 8,
     [](HVOX3EncodeOptions&, HVPnmImage& i) { i.samples.pop_back(); }},
    {"64 levels", 8, 8, 1, 8, [](HVOX3EncodeOptions& o, HVPnmImage&) { o.levels = 64; }},
    {"block 0", 8, 8, 1, 8, [](HVOX3EncodeOptions& o, HVPnmImage&) { o.codeBlockSize = 0; }},
    {"order 2", 8, 8, 1, 8, [](HVOX3EncodeOptions& o, HVPnmImage&) { o.packetOrder = 2; }},
    {"layout 1", 8, 8, 1, 8, [](HVOX3EncodeOptions& o, HVPnmImage&) { o.packetLayout = 1; }},
    {"transform on grey", 8, 8, 1, 8,
     [](HVOX3EncodeOptions& o, HVPnmImage&) { o.colorTransform = 4; }},
    {"unknown transform", 8, 8, 3, 8,
     [](HVOX3EncodeOptions& o, HVPnmImage&) { o.colorTransform = 10; }},
    {"8 bits for 16-bit samples", 8, 8, 1, 16,
     [](HVOX3EncodeOptions& o, HVPnmImage&) { o.bits = 8; }},
    {"12 bits", 8, 8, 1, 8, [](HVOX3EncodeOptions& o, HVPnmImage&) { o.bits = 12; }},
    {"order 1 too narrow", 2, 40, 1, 8, [](HVOX3EncodeOptions& o, HVPnmImage&) { o.levels = 2; }},
    {"order 1 edge tile too narrow", 65, 40, 1, 8,
     [](HVOX3EncodeOptions& o, HVPnmImage&) {
       // Tiles of 32 cut the 65 columns into 32, 32 and 1. The first two are wide enough for 2
       // levels at order 1, but the last is not, so the narrowest tile must decide for the whole
       // image.
       o.levels = 2;
       o.tileWidth = 32;
     }},
};

TEST(OX3Encoder, RefusesBadOptionsBeforeWriting) {
  for (const BadOptionCase& c : kBadOptions) {
    SCOPED_TRACE(c.name);
    HVPnmImage image = synthetic(c.width, c.height, c.bands, c.bits);
    HVOX3EncodeOptions options;
    c.change(options, image);
    // The vector starts with old content, so finding it empty afterwards proves that a refusal
    // clears the output rather than leaving it alone.
    std::vector<uint8_t> file{1, 2, 3};
    EXPECT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_OX3_BAD_ARGUMENT);
    EXPECT_TRUE(file.empty());
  }
}

// A description the parts cannot take (more than 65535 blocks across) is
// refused before anything is written.
TEST(OX3Encoder, RefusesTooManyBlocks) {
  HVPnmImage image;
  image.width = 70000;
  image.height = 1;
  image.bands = 1;
  image.maxValue = 255;
  image.samples.assign(70000, 9);
  HVOX3EncodeOptions options;
  // Blocks of one sample and no levels give 70000 blocks across, above the limit of 65535. Each
  // option is valid by itself, so the refusal comes as a format error and not as a bad argument.
  options.codeBlockSize = 1;
  options.levels = 0;
  std::vector<uint8_t> file;
  EXPECT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_OX3_FORMAT_ERROR);
}

TEST(OX3Encoder, ShortWritesFail) {
  const HVPnmImage image = synthetic(40, 30, 3, 8);
  HVOX3EncodeOptions options;
  options.tileWidth = 20;
  for (uint32_t layout : {0u, 2u}) {
    options.packetLayout = layout;
    std::vector<uint8_t> file;
    ASSERT_EQ(encodeOX3ToBytes(image, options, file), HV_STATUS_SUCCESS);
    // The limits fall at the very first byte, inside the eight-byte header, at places further in,
    // and one byte before the end, so that a failed write is noticed wherever it happens, the last
    // one included.
    for (size_t limit : {size_t{0}, size_t{7}, size_t{20}, size_t{100}, file.size() / 2,
                         file.size() - 1}) {
      SCOPED_TRACE(testing::Message() << "layout " << layout << " limit " << limit);
      HVDescTestStream stream({}, limit);
      EXPECT_NE(encodeOX3(image, options, stream), HV_STATUS_SUCCESS);
    }
    // The counterpart with exactly enough room: it shows that the failures above came from the
    // limit and not from the stream.
    HVDescTestStream stream({}, file.size());
    EXPECT_EQ(encodeOX3(image, options, stream), HV_STATUS_SUCCESS);
  }
}

TEST(OX3Encoder, WritesFiles) {
  const HVPnmImage image = synthetic(50, 40, 3, 16);
  const std::string path = std::string(HV_TEST_BINARY_DIR) + "/ox3_encoder_test_file.ox3";
  ASSERT_EQ(encodeOX3File(image, {}, path), HV_STATUS_SUCCESS);
  HVPnmImage decoded;
  ASSERT_EQ(decodeOX3File(path, {}, decoded), HV_STATUS_SUCCESS);
  EXPECT_TRUE(decoded.samples == image.samples);
  // The file is removed before the last check, which needs a path whose folder does not exist to
  // get the open error.
  std::remove(path.c_str());
  EXPECT_EQ(encodeOX3File(image, {}, std::string(HV_TEST_BINARY_DIR) + "/no/such/dir/x.ox3"),
            HV_STATUS_OX3_OPEN_ERROR);
}

}  // namespace
}  // namespace Halvern
