// The tiled reader: every image of an OX3 container, native or embedded OX2,
// read as one mosaic. Files come from the fixture encoder (lossless, so the
// mosaic must give back the encoded picture exactly) and from hand-built
// containers holding OX2 streams; hostile files give a status.
#include "tiled/tiled_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/geo_coord.h"
#include "image/mosaic_filter.h"
#include "image/pixel_buffer.h"
#include "image/scene.h"
#include "ox3/aux_record.h"
#include "ox3/container.h"
#include "ox3/image_info.h"
#include "ox3/item_key.h"
#include "ox3/ox3_reader.h"
#include "support/file_spec.h"
#include "support/level.h"
#include "support/mem_stream.h"
#include "support/stream.h"
#include "tests/image/image_stage_testutil.h"
#include "tests/ox2/ox2_reader_testutil.h"
#include "tests/support/delegate_fakes_testutil.h"
#include "tests/support/fixture_image_testutil.h"
#include "tools/fixture_files.h"
#include "tools/ox2_stream_writer.h"
#include "tests/ox3/ox3_bytes.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/stage_read.h"
#include "tools/synthetic_image.h"

namespace Halvern {
namespace {

using Bytes = std::vector<uint8_t>;

// The optimizer's settings: memory model 1, stream usage 3.
constexpr uint32_t kModelByEstimate = 1;
constexpr uint32_t kStreamUsage = 3;

HVPnmImage synthetic(uint32_t width, uint32_t height, uint16_t bands, uint32_t bits,
                     uint64_t seed = 5) {
  return test::syntheticImage(width, height, bands, bits, seed);
}

Bytes encoded(const HVPnmImage& image, const HVOX3EncodeOptions& options) {
  return test::encodeImage(image, options);
}

// Tile sizes of 0 leave the picture as a single tile. The world transform is switched on because
// the tests expect each tile to find its place in the mosaic from its georeferencing.
HVOX3EncodeOptions tiledOptions(uint32_t tileWidth, uint32_t tileHeight, uint16_t blockSize) {
  HVOX3EncodeOptions options;
  options.tileWidth = tileWidth;
  options.tileHeight = tileHeight;
  options.codeBlockSize = blockSize;
  options.worldTransform = true;
  return options;
}

// Every sample of the buffer equals the image's part at (x0, y0).
void expectPicture(const HVPixelBuffer& buffer, const HVPnmImage& image, uint32_t x0, uint32_t y0) {
  // The buffer's size sets the area compared, so callers check only what they read. A mismatch
  // ends this helper at the first wrong sample, but not the calling test.
  for (uint16_t b = 0; b < image.bands; ++b) {
    for (uint32_t y = 0; y < buffer.getHeight(); ++y) {
      for (uint32_t x = 0; x < buffer.getWidth(); ++x) {
        ASSERT_EQ(readSample(buffer, b, x, y), image.sample(x0 + x, y0 + y, b))
            << "band " << b << " at " << x0 + x << "," << y0 + y;
      }
    }
  }
}

// The items (key and payload, as stored) of the file behind its header.
struct StoredItem {
  HVOX3ItemKey key;
  // Runs from the first byte of the key to the end of the payload, so that the items can be joined
  // into a new file unchanged.
  Bytes bytes;
};

std::vector<StoredItem> storedItems(const Bytes& file) {
  std::vector<StoredItem> items;
  auto stream = ox2test::memoryStream(file);
  // The container's header takes eight bytes and the first item follows it directly.
  EXPECT_EQ(stream->seek(8, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  while (stream->tell() < static_cast<int64_t>(file.size())) {
    StoredItem item;
    uint64_t length = 0;
    const int64_t start = stream->tell();
    EXPECT_EQ(item.key.read(*stream, length), HV_STATUS_SUCCESS);
    const int64_t end = stream->tell() + static_cast<int64_t>(length);
    // This has to come before the copy, since a payload length that reaches beyond the file would
    // put the end iterator outside the vector.
    if (end > static_cast<int64_t>(file.size())) {
      ADD_FAILURE() << "item past the end";
      break;
    }
    item.bytes.assign(file.begin() + start, file.begin() + end);
    items.push_back(item);
    // Reading the key leaves the stream at the payload, so the payload is skipped to reach the
    // next key.
    EXPECT_EQ(stream->seek(end, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  }
  return items;
}

// The stored items of one image of the file.
Bytes imageItems(const Bytes& file, uint32_t imageId) {
  Bytes out;
  for (const StoredItem& item : storedItems(file)) {
    // The second index of a key holds the image number, and the items keep their order from the
    // file.
    if (item.key.index2 == imageId) out.insert(out.end(), item.bytes.begin(), item.bytes.end());
  }
  return out;
}

// Sets the packet count of the image's packet-stream item (bytes 2 to 9 of
// its payload), so that its decoding-memory estimate grows without data.
void patchPacketCount(Bytes& file, uint32_t imageId, uint64_t count) {
  // Follows the file offset of each item, starting behind the header and growing by the stored
  // size of every item passed over.
  size_t at = 8;
  for (const StoredItem& item : storedItems(file)) {
    if (item.key.type == 4 && item.key.index2 == imageId) {
      const size_t payload = at + static_cast<size_t>(item.key.headerLength);
      // The count is stored with its highest byte first: a count of 0x0102 puts 0x01 into payload
      // byte 8 and 0x02 into byte 9. Bytes are overwritten in place, so item lengths and offsets
      // stay valid.
      for (int i = 0; i < 8; ++i)
        file[payload + 2 + i] = static_cast<uint8_t>(count >> (56 - 8 * i));
      return;
    }
    at += item.bytes.size();
  }
  ADD_FAILURE() << "no packet stream for image " << imageId;
}

Bytes auxRecordPayload(double xOrigin, double yOrigin, double xResolution, double yResolution) {
  HVOX3AuxRecord record;
  record.setTransform(xOrigin, yOrigin, 0.0, 0.0, xResolution, yResolution);
  // The record is written to an empty stream first because its length has to be known before the
  // prefix can be put in front of it.
  auto stream = ox2test::memoryStream({});
  EXPECT_EQ(record.write(*stream), HV_STATUS_SUCCESS);
  return test::lengthPrefixed(test::contentsOf(*stream));
}

// A reader that looks at every native tile's decoder state as the mosaic
// gives the tile back.
class ObservingTiledReader : public HVOvrinTiledImageReader {
 public:
  using HVOvrinTiledImageReader::HVOvrinTiledImageReader;
  // The state is read before the call to the base class, which takes the tile back and may end the
  // decoder's life. OX2 tiles fail the cast and tiles without a decoder have no state; neither
  // adds an entry.
  HV_MUST_USE HVStatus releaseTileImage(uint32_t index, HVImageStage* stage) override {
    const auto* ox3 = dynamic_cast<const HVOX3ImageReader*>(stage);
    if (ox3 != nullptr && ox3->decoderState() != nullptr) {
      decoderModels.push_back(ox3->decoderState()->memoryModel());
    }
    return HVOvrinTiledImageReader::releaseTileImage(index, stage);
  }
  // Holds one entry per release with a live decoder, so a tile that is opened and given back twice
  // appears twice.
  std::vector<uint32_t> decoderModels;
};

class TiledReaderTest : public testing::Test {
 protected:
  // Clears the variable before each test, so that a setting in the environment of whoever runs the
  // tests cannot influence the memory model.
  void SetUp() override { unsetenv(HV_OX3_MEMORY_MODEL_VARIABLE); }
};

TEST_F(TiledReaderTest, MosaicOfNativeTilesIsTheEncodedPicture) {
  struct Case {
    uint32_t width, height;
    uint16_t bands;
    uint32_t bits;
    uint32_t tileWidth, tileHeight;
    uint16_t blockSize;
    uint32_t tiles;
  };
  // The tile count is columns times rows, each rounded up. 100 x 80 in tiles of 40 x 32 makes 3 by
  // 3, with a last column 20 wide and a last row 16 high; 130 x 70 in tiles of 64 makes 3 by 2,
  // with a last column only 2 wide.
  const Case cases[] = {
      {100, 80, 1, 8, 40, 32, 16, 9},   // edge tiles narrower and lower
      {96, 64, 3, 8, 32, 32, 32, 6},    // colour transform
      {70, 50, 1, 16, 0, 0, 64, 1},     // one tile, 16-bit samples
      {130, 70, 3, 16, 64, 64, 32, 6},  // 16-bit colour, thin edge tiles
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bands << " tiles "
                                    << c.tileWidth << "x" << c.tileHeight);
    const HVPnmImage image = synthetic(c.width, c.height, c.bands, c.bits);
    test::OpenedContainer file;
    ASSERT_EQ(test::openContainer(
                  encoded(image, tiledOptions(c.tileWidth, c.tileHeight, c.blockSize)), file),
              HV_STATUS_SUCCESS);
    // A null id list with a count of 0 takes in the images of the whole container, and the null
    // stream means that there is no world file.
    HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                   kStreamUsage);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(reader.getTileCount(), c.tiles);
    EXPECT_EQ(reader.getWidth(), c.width);
    EXPECT_EQ(reader.getHeight(), c.height);
    EXPECT_EQ(reader.getPixelProps()->getNumBands(), c.bands);
    EXPECT_EQ(reader.getDataType(), c.bits == 8 ? HV_DATATYPE_UINT8 : HV_DATATYPE_UINT16);
    EXPECT_EQ(reader.getMaxBlockSize(), c.blockSize);
    EXPECT_EQ(reader.getStripHeight(), 64u);
    EXPECT_EQ(reader.getPhysicalFileSize(), -1);
    // The largest level count of the tiles.
    uint32_t levels = 0;
    for (uint32_t i = 0; i < reader.getTileCount(); ++i) {
      ASSERT_NE(reader.getTile(i), nullptr);
      EXPECT_EQ(reader.getTile(i)->kind, HV_TILED_READER_TILE_OX3);
      // Tiles are indexed from 0, but the image numbers given by the encoder start at 1.
      EXPECT_EQ(reader.getTile(i)->tileId, i + 1);
    }
    for (uint32_t i = 0; i < reader.getTileCount(); ++i) {
      const HVMosaicTileRecord& record = reader.getMosaic()->getTileRecord(i);
      // The expected count is derived from the tile sizes and not from the mosaic's, because a
      // tile can only be reduced as often as its own size allows. The mosaic then offers the
      // largest count among its tiles.
      levels =
          std::max(levels, static_cast<uint32_t>(defaultLevelCount(record.width, record.height)));
    }
    EXPECT_EQ(reader.getLevelCount(), levels);

    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readStageScene(reader, HVScene(0, 0, c.width, c.height, 1.0), buffer),
              HV_STATUS_SUCCESS);
    expectPicture(*buffer, image, 0, 0);
    // A part across tile borders, in strips that do not meet the tiles'.
    ASSERT_EQ(reader.setStripHeight(7), HV_STATUS_SUCCESS);
    // The scene begins at (13, 9) and leaves 7 columns and 6 rows unread at the far edges. For the
    // 100 x 80 picture it ends at column 93 and row 74, so it cuts through tiles on all four
    // sides.
    ASSERT_EQ(readStageScene(reader, HVScene(13, 9, c.width - 20, c.height - 15, 1.0), buffer),
              HV_STATUS_SUCCESS);
    expectPicture(*buffer, image, 13, 9);
  }
}

TEST_F(TiledReaderTest, ReducedMagnificationsPlaceTheTilesReducedViews) {
  // Each tile's own reader at the magnification, placed at its offset
  // scaled down, is the mosaic at that magnification.
  const HVPnmImage image = synthetic(128, 64, 3, 8, 12);
  // Tiles of 64 x 32 stay whole at the three levels: at level 3 they measure 8 x 4. With no
  // rounding at the borders, the offsets scale exactly and the tiles' reduced views meet without
  // gap or overlap.
  HVOX3EncodeOptions options = tiledOptions(64, 32, 16);
  options.levels = 3;
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(encoded(image, options), file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader.getTileCount(), 4u);
  EXPECT_EQ(reader.getLevelCount(), 3u);
  // Three halvings give 1/8.
  EXPECT_DOUBLE_EQ(reader.getMinMag(), 0.125);
  for (int32_t level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    const double mag = levelToMag(level);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(reader.getDimsAtMag(mag, w, h), HV_STATUS_SUCCESS);
    ASSERT_EQ(w, 128u >> level);
    ASSERT_EQ(h, 64u >> level);
    std::unique_ptr<HVPixelBuffer> mosaic;
    ASSERT_EQ(readStageScene(reader, HVScene(0, 0, w, h, mag), mosaic), HV_STATUS_SUCCESS);
    for (uint32_t id = 1; id <= 4; ++id) {
      // A separate reader for this one image supplies the expected samples. The reduced picture is
      // not the encoded one, so there is no original to compare with.
      HVOX3ImageReader tile(file.container.get(), id, nullptr, kModelByEstimate, kStreamUsage);
      ASSERT_EQ(tile.initialize(), HV_STATUS_SUCCESS);
      const uint32_t tw = 64u >> level;
      const uint32_t th = 32u >> level;
      std::unique_ptr<HVPixelBuffer> own;
      ASSERT_EQ(readStageScene(tile, HVScene(0, 0, tw, th, mag), own), HV_STATUS_SUCCESS);
      // Images are numbered from 1 along the rows of a two-column grid. Image 4 gives column 3 % 2
      // = 1 and row 3 / 2 = 1, so it starts at (tw, th).
      const uint32_t x0 = ((id - 1) % 2) * tw;
      const uint32_t y0 = ((id - 1) / 2) * th;
      for (uint32_t b = 0; b < 3; ++b) {
        for (uint32_t y = 0; y < th; ++y) {
          for (uint32_t x = 0; x < tw; ++x) {
            ASSERT_EQ(readSample(*mosaic, b, x0 + x, y0 + y), readSample(*own, b, x, y))
                << "tile " << id << " band " << b << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST_F(TiledReaderTest, TilesOfDifferentBlockSizes) {
  // Two files of the same picture and grid, one with 32 x 32 blocks, one with
  // 64 x 64: the first tile of the one and the second of the other.
  const HVPnmImage image = synthetic(96, 40, 1, 8, 9);
  const Bytes small = encoded(image, tiledOptions(48, 40, 32));
  const Bytes large = encoded(image, tiledOptions(48, 40, 64));
  test::OX3Bytes merged;
  // The header is written once. The items bring their keys along, so the two tiles keep the image
  // numbers 1 and 2 although they come from different files.
  merged.header().raw(imageItems(small, 1)).raw(imageItems(large, 2));
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(merged.bytes, file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader.getTileCount(), 2u);
  EXPECT_EQ(reader.getTile(0)->codeBlockSize, 32u);
  EXPECT_EQ(reader.getTile(1)->codeBlockSize, 64u);
  // The mosaic reports the larger of the two sizes, while each tile keeps its own.
  EXPECT_EQ(reader.getMaxBlockSize(), 64u);
  std::unique_ptr<HVPixelBuffer> buffer;
  ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 96, 40, 1.0), buffer), HV_STATUS_SUCCESS);
  expectPicture(*buffer, image, 0, 0);
}

TEST_F(TiledReaderTest, ReadsAFileThatIsClosedBetweenUses) {
  // This has to be a writable array, as mkdtemp replaces the six X characters with the name it
  // chose.
  char dir[] = "/tmp/tiled_reader_file_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tiles.ox3";
  const HVPnmImage image = synthetic(60, 44, 3, 8, 3);
  ASSERT_EQ(encodeOX3File(image, tiledOptions(32, 32, 16), path), HV_STATUS_SUCCESS);
  {
    HVFileSpec spec(path.c_str());
    std::unique_ptr<HVStream> stream = openFile64StreamRead(spec);
    ASSERT_NE(stream, nullptr);
    {
      // The container works on a stream it was given as a plain pointer, and the reader on the
      // container. The inner block ends both before the stream is closed and deleted.
      HVOX3FileContainer container(stream.get(), false);
      ASSERT_EQ(container.initialize(), HV_STATUS_SUCCESS);
      HVOvrinTiledImageReader reader(&container, nullptr, 0, nullptr, kModelByEstimate,
                                     kStreamUsage);
      ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
      // The stream is closed once initialization is done, and closed again after the read below.
      // The file is therefore reopened for the read, and no descriptor stays in use between calls.
      EXPECT_FALSE(stream->isOpen());
      std::unique_ptr<HVPixelBuffer> buffer;
      ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 60, 44, 1.0), buffer), HV_STATUS_SUCCESS);
      expectPicture(*buffer, image, 0, 0);
      EXPECT_FALSE(stream->isOpen());
    }
    EXPECT_EQ(closeAndDeleteStream(stream), HV_STATUS_SUCCESS);
  }
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST_F(TiledReaderTest, ChosenIdsAndUnknownIds) {
  const HVPnmImage image = synthetic(64, 32, 1, 8);
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(encoded(image, tiledOptions(32, 32, 16)), file), HV_STATUS_SUCCESS);
  {
    const uint32_t ids[] = {2};
    HVOvrinTiledImageReader reader(file.container.get(), ids, 1, nullptr, kModelByEstimate,
                                   kStreamUsage);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(reader.getTileCount(), 1u);
    EXPECT_EQ(reader.getWidth(), 32u);
    ASSERT_NE(reader.getGeoCoord(), nullptr);
    // With only the second tile chosen, the mosaic shrinks to that tile. Its georeferenced origin
    // remains at 32, but pixel coordinates start at 0 again, so the scene at (0, 0) shows the
    // picture from column 32.
    EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXOrigin(), 32.0);
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 32, 32, 1.0), buffer), HV_STATUS_SUCCESS);
    expectPicture(*buffer, image, 32, 0);
  }
  {
    // One unknown id makes the whole initialization fail, even though image 1 exists; the reader
    // does not go on with the ids it can find.
    const uint32_t ids[] = {1, 99};
    HVOvrinTiledImageReader reader(file.container.get(), ids, 2, nullptr, kModelByEstimate,
                                   kStreamUsage);
    EXPECT_EQ(reader.initialize(), HV_STATUS_OX3_BAD_ARGUMENT);
  }
  {
    HVOvrinTiledImageReader reader(nullptr, nullptr, 0, nullptr, kModelByEstimate, kStreamUsage);
    EXPECT_NE(reader.initialize(), HV_STATUS_SUCCESS);
  }
}

TEST_F(TiledReaderTest, MemoryModelForAllTiles) {
  struct Case {
    uint32_t model;
    uint64_t sum;
    uint32_t expected;
  };
  // The sum matters only to model 1, which changes to 2 once the sum is above 268435456, the equal
  // case not included. The other models pass through whatever the sum, as 3 does with 300000000.
  const Case cases[] = {
      {1, 0, 1},         {1, 268435456, 1},  // exactly the threshold: each tile decides
      {1, 268435457, 2}, {1, 300000000, 2}, {1, UINT64_MAX, 2},
      {2, 0, 2},         {3, 300000000, 3}, {4, 300000000, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tiledMemoryModel(c.model, c.sum), c.expected) << c.model << " " << c.sum;
  }
}

TEST_F(TiledReaderTest, TheSumOfTheTilesEstimatesDecides) {
  const HVPnmImage image = synthetic(64, 32, 1, 8);
  Bytes bytes = encoded(image, tiledOptions(32, 32, 16));
  // Each tile alone stays below the threshold; the two together exceed it.
  const uint64_t count = 150000000 / 34 * 10;
  // The division is done first and drops its remainder, so the count is 4411764 * 10 = 44117640
  // for each image. The packet data does not grow with it; the readers below are only initialized
  // and never asked for samples.
  patchPacketCount(bytes, 1, count);
  patchPacketCount(bytes, 2, count);
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(bytes, file), HV_STATUS_SUCCESS);
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_EQ(estimateImageDecodeMemory(file.container.get(), 1, first), HV_STATUS_SUCCESS);
  ASSERT_EQ(estimateImageDecodeMemory(file.container.get(), 2, second), HV_STATUS_SUCCESS);
  // These two conditions make the cases below meaningful. If the estimate changed so that one tile
  // alone passed the threshold, or both together stayed under it, the choice of model would no
  // longer depend on the sum.
  ASSERT_LT(first, HV_TILED_READER_PARTIAL_THRESHOLD);
  ASSERT_GT(first + second, HV_TILED_READER_PARTIAL_THRESHOLD);
  // Both tiles, and the second alone.
  const uint32_t justOne[] = {2};
  const struct {
    bool onlySecond;
    uint32_t model;
  } cases[] = {{false, HV_TILED_READER_MEMORY_PARTIAL}, {true, HV_TILED_READER_MEMORY_BY_ESTIMATE}};
  for (const auto& c : cases) {
    // The same file serves both cases. Only the tiles chosen for the mosaic enter the sum, so the
    // second tile alone stays under the threshold and the reader keeps model 1.
    HVOvrinTiledImageReader reader(file.container.get(), c.onlySecond ? justOne : nullptr,
                                   c.onlySecond ? 1 : 0, nullptr, kModelByEstimate, kStreamUsage);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    EXPECT_EQ(reader.getTileMemoryModel(), c.model) << c.onlySecond;
  }
  // A reader told to use the full model keeps it whatever the estimates.
  HVOvrinTiledImageReader full(file.container.get(), nullptr, 0, nullptr, 3, kStreamUsage);
  ASSERT_EQ(full.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(full.getTileMemoryModel(), 3u);
}

TEST_F(TiledReaderTest, NativeTilesDecodeWithTheChosenModel) {
  const HVPnmImage image = synthetic(64, 32, 1, 8);
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(encoded(image, tiledOptions(32, 32, 16)), file), HV_STATUS_SUCCESS);
  // Model 1 with small estimates: each tile chooses by its own, the full
  // model; model 2: every tile the partial one (order 1, layout 2).
  const struct {
    uint32_t readerModel;
    uint32_t decoderModel;
  } cases[] = {{1, HV_OX3_PACKET_MEMORY_FULL},
               {2, HV_OX3_PACKET_MEMORY_PARTIAL},
               {3, HV_OX3_PACKET_MEMORY_FULL}};
  for (const auto& c : cases) {
    ObservingTiledReader reader(file.container.get(), nullptr, 0, nullptr, c.readerModel,
                                kStreamUsage);
    ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
    // The reader keeps the model it was given, because the sum of these small estimates is below
    // the threshold. With model 1 the decision is thus left to the tiles, and the decoder's own
    // model shows how they decided.
    EXPECT_EQ(reader.getTileMemoryModel(), c.readerModel);
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 64, 32, 1.0), buffer), HV_STATUS_SUCCESS);
    expectPicture(*buffer, image, 0, 0);
    // A strip after the read closes the tiles; a read of one row does it.
    ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 1, 1, 1.0), buffer), HV_STATUS_SUCCESS);
    // Without this check the loop below would pass on an empty list, having looked at no decoder
    // at all.
    ASSERT_FALSE(reader.decoderModels.empty());
    for (uint32_t model : reader.decoderModels) EXPECT_EQ(model, c.decoderModel) << c.readerModel;
  }
}

TEST_F(TiledReaderTest, GeoreferencingFromTheAuxiliaryRecords) {
  const HVPnmImage image = synthetic(64, 32, 1, 8);
  HVOX3EncodeOptions options = tiledOptions(32, 32, 16);
  // The encoder gives each tile its own origin. The second tile starts 32 pixels to the right at 2
  // units each, so 1000 + 32 * 2 = 1064. The negative y resolution means that y falls as the rows
  // go down.
  options.xOrigin = 1000.0;
  options.yOrigin = 5000.0;
  options.xResolution = 2.0;
  options.yResolution = -2.0;
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(encoded(image, options), file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader.getTileCount(), 2u);
  const HVGeoCoord& right = reader.getTile(1)->geoCoord;
  EXPECT_DOUBLE_EQ(right.getXOrigin(), 1064.0);
  EXPECT_DOUBLE_EQ(right.getYOrigin(), 5000.0);
  EXPECT_DOUBLE_EQ(right.getXResolution(), 2.0);
  EXPECT_DOUBLE_EQ(right.getYResolution(), -2.0);
  ASSERT_NE(reader.getGeoCoord(), nullptr);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXOrigin(), 1000.0);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getYOrigin(), 5000.0);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXResolution(), 2.0);
  // The width counts pixels, not ground units: the mosaic spans 128 units at a resolution of 2.
  EXPECT_EQ(reader.getWidth(), 64u);

  HVScene out;
  HVScene clipped;
  bool meets = false;
  // The query answers in two coordinate systems. The first scene is the tile's share placed in the
  // mosaic, starting at x = 32; the second is the same area seen from the tile itself, starting at
  // x = 0.
  ASSERT_EQ(reader.queryTile(1, HVScene(0, 0, 64, 32, 1.0), out, clipped, meets),
            HV_STATUS_SUCCESS);
  ASSERT_TRUE(meets);
  EXPECT_DOUBLE_EQ(out.getX(), 32.0);
  EXPECT_DOUBLE_EQ(out.getWidth(), 32.0);
  EXPECT_DOUBLE_EQ(clipped.getX(), 0.0);
  EXPECT_DOUBLE_EQ(clipped.getWidth(), 32.0);
  // A scene that misses the tile, and a tile that does not exist.
  ASSERT_EQ(reader.queryTile(1, HVScene(0, 0, 20, 32, 1.0), out, clipped, meets),
            HV_STATUS_SUCCESS);
  EXPECT_FALSE(meets);
  EXPECT_EQ(reader.queryTile(7, HVScene(0, 0, 64, 32, 1.0), out, clipped, meets),
            HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_FALSE(meets);
}

TEST_F(TiledReaderTest, AWorldFileTakesPrecedence) {
  const HVPnmImage image = synthetic(32, 32, 1, 8);
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(encoded(image, tiledOptions(0, 0, 16)), file), HV_STATUS_SUCCESS);
  // The six lines are the x resolution, two zero terms, the y resolution and then the x and y
  // origin. The container carries a transform of its own from the encoder options, so the values
  // checked below show which of the two is used.
  const std::string text = "0.5\n0\n0\n-0.5\n300.25\n700.75\n";
  auto world = ox2test::memoryStream(Bytes(text.begin(), text.end()));
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, world.get(), kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_NE(reader.getGeoCoord(), nullptr);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXResolution(), 0.5);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getXOrigin(), 300.25);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getYOrigin(), 700.75);
}

TEST_F(TiledReaderTest, VersionOfTheContainer) {
  const HVPnmImage image = synthetic(16, 16, 1, 8);
  Bytes bytes = encoded(image, tiledOptions(0, 0, 16));
  bytes[7] = 0x70;  // an older fourth byte is still read
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(bytes, file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  uint8_t v[4] = {0, 0, 0, 0};
  reader.getFileVersion(v[0], v[1], v[2], v[3]);
  // The version is bytes 4 to 7 of the file header in order. The first three are compared with
  // what the encoder wrote, so the test does not tie itself to particular numbers.
  EXPECT_EQ(v[0], bytes[4]);
  EXPECT_EQ(v[1], bytes[5]);
  EXPECT_EQ(v[2], bytes[6]);
  EXPECT_EQ(v[3], 0x70);
}

TEST_F(TiledReaderTest, AnInterruptStopsTheRead) {
  const HVPnmImage image = synthetic(64, 64, 1, 8);
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(encoded(image, tiledOptions(32, 32, 16)), file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  test::InterruptAfter stop(1, HV_STATUS_FAILURE);
  reader.setInterruptDelegate(&stop);
  // Strips of 16 rows split the 64-row scene into four, which leaves work outstanding when the
  // delegate stops the read.
  ASSERT_EQ(reader.setStripHeight(16), HV_STATUS_SUCCESS);
  std::unique_ptr<HVPixelBuffer> buffer;
  // The status chosen for the delegate comes back as the result of the read.
  EXPECT_EQ(readStageScene(reader, HVScene(0, 0, 64, 64, 1.0), buffer), HV_STATUS_FAILURE);
  // An interrupted read must not spoil the reader: once the delegate is detached, the same scene
  // is read in full. Detaching also matters because the delegate is destroyed before the reader at
  // the end of the test.
  reader.setInterruptDelegate(nullptr);
  ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 64, 64, 1.0), buffer), HV_STATUS_SUCCESS);
  expectPicture(*buffer, image, 0, 0);
}

// ---- OX2 tiles -----------------------------------------------------------------

int ox2Value(int32_t x, int32_t y, uint32_t band) { return ox2test::patternValue(x, y, band); }

// The record stores +1.0: the tile is north-up all the same, with the
// negative y resolution that the OX3 reader and world files have.
TEST_F(TiledReaderTest, AnOX2TileTakesTheRecordsTransformNorthUp) {
  const Bytes ox2 = ox2test::buildStream(ox2test::patternStream(20, 12, 1, ox2Value));
  test::OX3Bytes b;
  // The stream and its record are two separate items, tied together by the image number 4. The
  // number also shows that images need not be counted from 1 to become tiles.
  b.header().item(7, 0, 0, 4, ox2).item(2, 3, 0, 4, auxRecordPayload(10.0, 20.0, 1.0, 1.0));
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(b.bytes, file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader.getTileCount(), 1u);
  EXPECT_EQ(reader.getTile(0)->kind, HV_TILED_READER_TILE_OX2);
  // An OX2 tile has no code blocks and offers no reduced levels, so a mosaic made of this tile
  // alone reports 0 for both.
  EXPECT_EQ(reader.getTile(0)->codeBlockSize, 0u);
  EXPECT_EQ(reader.getMaxBlockSize(), 0u);
  EXPECT_EQ(reader.getLevelCount(), 0u);
  EXPECT_DOUBLE_EQ(reader.getTile(0)->geoCoord.getYResolution(), -1.0);
  EXPECT_DOUBLE_EQ(reader.getTile(0)->geoCoord.getXOrigin(), 10.0);
  ASSERT_NE(reader.getGeoCoord(), nullptr);
  EXPECT_DOUBLE_EQ(reader.getGeoCoord()->getYResolution(), -1.0);
  EXPECT_EQ(reader.getWidth(), 20u);
  EXPECT_EQ(reader.getHeight(), 12u);
  std::unique_ptr<HVPixelBuffer> buffer;
  ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 20, 12, 1.0), buffer), HV_STATUS_SUCCESS);
  // Turning the sign of the y resolution must not turn the picture over: row 0 of the mosaic is
  // still row 0 of the stream.
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(readSample(*buffer, 0, x, y), ox2Value(x, y, 0));
  }
}

// A native tile on the left, an OX2 tile on the right.
Bytes mixedFile(const HVPnmImage& left, const Bytes& ox2, double ox2XOrigin) {
  HVOX3EncodeOptions options = tiledOptions(0, 0, 16);
  const Bytes native = encoded(left, options);
  test::OX3Bytes b;
  // The encoded file already begins with a header, so none is added here. Its single picture is
  // image 1, which leaves number 2 for the OX2 stream and its record.
  b.raw(native);
  b.item(7, 0, 0, 2, ox2).item(2, 3, 0, 2, auxRecordPayload(ox2XOrigin, 0.0, 1.0, -1.0));
  return b.bytes;
}

TEST_F(TiledReaderTest, NativeAndOX2TilesSideBySide) {
  const HVPnmImage left = synthetic(24, 16, 1, 8, 21);
  const Bytes ox2 = ox2test::buildStream(ox2test::patternStream(16, 16, 1, ox2Value));
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(mixedFile(left, ox2, 24.0), file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  ASSERT_EQ(reader.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(reader.getTileCount(), 2u);
  EXPECT_EQ(reader.getTile(0)->kind, HV_TILED_READER_TILE_OX3);
  EXPECT_EQ(reader.getTile(1)->kind, HV_TILED_READER_TILE_OX2);
  // The OX2 tile contributes 0 to block size and level count, so the native tile alone decides
  // both.
  EXPECT_EQ(reader.getMaxBlockSize(), 16u);
  EXPECT_EQ(reader.getLevelCount(), defaultLevelCount(24, 16));
  EXPECT_EQ(reader.getWidth(), 40u);
  EXPECT_EQ(reader.getHeight(), 16u);
  // A strip height of 64 takes the 16 rows at once, while 3 needs six strips, the last with a
  // single row. Both must give the same samples across the border between the two kinds of tile.
  for (uint32_t stripHeight : {64u, 3u}) {
    ASSERT_EQ(reader.setStripHeight(stripHeight), HV_STATUS_SUCCESS);
    std::unique_ptr<HVPixelBuffer> buffer;
    ASSERT_EQ(readStageScene(reader, HVScene(0, 0, 40, 16, 1.0), buffer), HV_STATUS_SUCCESS);
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 40; ++x) {
        // The OX2 pattern is computed in the tile's own coordinates, so mosaic column 30 is its
        // column 6.
        const int expected = x < 24 ? left.sample(x, y, 0) : ox2Value(x - 24, y, 0);
        ASSERT_EQ(readSample(*buffer, 0, x, y), expected)
            << x << "," << y << " strips " << stripHeight;
      }
    }
  }
}

TEST_F(TiledReaderTest, AnOX2TileWithoutAStreamIsAStatus) {
  // The item's payload is no OX2 stream.
  test::OX3Bytes b;
  // The container opens without complaint because the item itself is well formed. The payload is
  // not examined until the tiled reader initializes, and the failure has to come from there.
  b.header().item(7, 0, 0, 3, test::bytesOf("not an image"));
  test::OpenedContainer file;
  ASSERT_EQ(test::openContainer(b.bytes, file), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                 kStreamUsage);
  EXPECT_NE(reader.initialize(), HV_STATUS_SUCCESS);
  // The same item holding an OX2 stream makes a tile.
  const Bytes ox2 = ox2test::buildStream(ox2test::patternStream(8, 8, 1, ox2Value));
  test::OX3Bytes good;
  // The control case differs only in its payload, which pins the failure above on the bytes and
  // not on the item's key. It also has no auxiliary record, so a lone OX2 tile can do without one.
  good.header().item(7, 0, 0, 3, ox2);
  test::OpenedContainer other;
  ASSERT_EQ(test::openContainer(good.bytes, other), HV_STATUS_SUCCESS);
  HVOvrinTiledImageReader wellFormed(other.container.get(), nullptr, 0, nullptr,
                                     kModelByEstimate, kStreamUsage);
  ASSERT_EQ(wellFormed.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(wellFormed.getTile(0)->kind, HV_TILED_READER_TILE_OX2);
  EXPECT_EQ(wellFormed.getWidth(), 8u);
}

// ---- hostile files -------------------------------------------------------------

// Every truncation and every corruption of a byte gives a status or an
// image, never a crash (the sanitizers watch the rest).
TEST_F(TiledReaderTest, HostileFilesGiveAStatus) {
  const HVPnmImage left = synthetic(20, 12, 1, 8, 4);
  const Bytes ox2 = ox2test::buildStream(ox2test::patternStream(12, 12, 1, ox2Value));
  // Tiles of 10 x 12 split the left picture into images 1 and 2. The OX2 stream therefore becomes
  // image 3 and is placed at x = 20, right beside them, so that damage can strike both kinds of
  // tile.
  HVOX3EncodeOptions options = tiledOptions(10, 12, 8);
  const Bytes natives = encoded(left, options);
  test::OX3Bytes b;
  b.raw(natives).item(7, 0, 0, 3, ox2).item(2, 3, 0, 3, auxRecordPayload(20.0, 0.0, 1.0, -1.0));
  const Bytes good = b.bytes;

  // Container and reader are built anew for each attempt, so nothing carries over from one damaged
  // file to the next. The first failing step ends the attempt with its status.
  const auto attempt = [](const Bytes& bytes) {
    test::OpenedContainer file;
    HV_RETURN_IF_ERROR(test::openContainer(bytes, file));
    HVOvrinTiledImageReader reader(file.container.get(), nullptr, 0, nullptr, kModelByEstimate,
                                   kStreamUsage);
    HV_RETURN_IF_ERROR(reader.initialize());
    // A corrupted file may announce an enormous picture. Limiting the scene to 64 x 64 keeps the
    // buffer and the run time small, while the intact mosaic of 32 x 12 is still read completely.
    const uint32_t w = std::min<uint32_t>(reader.getWidth(), 64);
    const uint32_t h = std::min<uint32_t>(reader.getHeight(), 64);
    std::unique_ptr<HVPixelBuffer> buffer;
    return readStageScene(reader, HVScene(0, 0, w, h, 1.0), buffer);
  };
  // If the intact file could not be read, the failures expected below would prove nothing.
  ASSERT_EQ(attempt(good), HV_STATUS_SUCCESS);
  // Only a cut between two items leaves a file that may be read.
  std::vector<size_t> itemEnds = {8};
  // Adds up the stored sizes from the end of the header, which gives each offset at which one item
  // ends and the next may begin.
  for (const StoredItem& item : storedItems(good))
    itemEnds.push_back(itemEnds.back() + item.bytes.size());
  for (size_t n = 0; n < good.size(); ++n) {
    const HVStatus cut =
        attempt(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
    // At an item boundary the shortened file is still a well-formed container, perhaps with fewer
    // images, so either outcome is accepted there. A cut anywhere else goes through the header or
    // an item and must fail.
    if (std::find(itemEnds.begin(), itemEnds.end(), n) == itemEnds.end()) {
      EXPECT_NE(cut, HV_STATUS_SUCCESS) << "cut at " << n;
    }
    // The first pattern inverts the whole byte, and the other two flip a single bit, one high and
    // one low. Small changes can leave a field plausible and so get further into the reader than a
    // wild value does.
    for (uint8_t pattern : {uint8_t{0xFF}, uint8_t{0x40}, uint8_t{0x01}}) {
      Bytes corrupt = good;
      corrupt[n] ^= pattern;
      // The status is not checked, because a changed byte may still leave a readable file.
      attempt(corrupt);
    }
  }
}

}  // namespace
}  // namespace Halvern
