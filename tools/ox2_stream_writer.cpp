/*
 * Turns pictures into OX2 stream bytes in memory and wraps those in an OX3 container. imageStream
 * quantises the samples into one plane per band, fixedCodeBand turns each plane into blocks of one
 * byte per coefficient, and buildStream lays out the segments. Offsets are written as zero first
 * and patched once the position of their target is known. encodeOX2Container stores the finished
 * stream as an item, with a placement record beside it when asked, and encodeOX2ContainerFile does
 * the same into a file that it opens and closes.
 */
#include "tools/ox2_stream_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/metadata.h"
#include "image/metadata_block.h"
#include "ox2/ox2_synthesis.h"
#include "ox3/aux_record.h"
#include "ox3/item.h"
#include "ox3/item_key.h"
#include "ox3/item_tree.h"
#include "support/file_stream.h"

namespace Halvern::ox2test {

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

namespace {

// Overwrites four bytes that putU32 has already reserved at this position, in the same byte order;
// the vector does not grow.
void patchU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Offsets are counted from the first byte of the stream, the 'o' of the header, and are 32 bits
// wide.
uint32_t here(const std::vector<uint8_t>& out) { return static_cast<uint32_t>(out.size()); }

}  // namespace

// Writes the header, then the subbands with their tiles and bands, then the metadata and the
// trailer. The fields are taken as given and not checked against each other, so the caller decides
// whether the stream is consistent.
std::vector<uint8_t> buildStream(const Stream& s, Layout* layout) {
  std::vector<uint8_t> out = {'o', 'v', 'r', 'n', s.version[0], s.version[1], s.version[2]};
  putU32(out, s.bands);
  putU32(out, s.levels);
  putU32(out, s.width);
  putU32(out, s.height);
  const size_t subbandTable = out.size();
  // One offset per subband; an entry that is never patched stays 0, which marks the subband as
  // absent.
  for (size_t i = 0; i < s.subbands.size(); ++i) putU32(out, 0);
  size_t metadataField = 0;
  if (s.hasMetadata) {
    out.push_back(0xFF);
    out.push_back(0xD0);
    // The metadata segment comes after all the subbands, so only the place of its offset is kept
    // here.
    metadataField = out.size();
    putU32(out, 0);
  }
  if (s.hasCrop) {
    out.push_back(0xFF);
    out.push_back(0xD2);
    // Negative crop values keep their two's complement bits: -1 is written as FF FF FF FF.
    for (int32_t v : s.crop) putU32(out, static_cast<uint32_t>(v));
    putU32(out, static_cast<uint32_t>(s.removedLevels));
  }
  if (s.endMarker) {
    out.push_back(0xFF);
    out.push_back(0xD3);
  }

  Layout local;
  Layout& lay = layout ? *layout : local;
  // Clearing first lets a caller reuse one Layout without entries of an earlier stream staying in
  // it.
  lay = Layout();
  lay.subbandOffsets.assign(s.subbands.size(), 0);
  lay.bandOffsets.resize(s.subbands.size());
  lay.blockOffsets.resize(s.subbands.size());
  for (size_t i = 0; i < s.subbands.size(); ++i) {
    const Subband& sb = s.subbands[i];
    if (!sb.present) continue;
    lay.subbandOffsets[i] = here(out);
    patchU32(out, subbandTable + 4 * i, here(out));
    out.push_back(0xFF);
    out.push_back(0xAC);
    out.push_back(sb.ditherX);
    out.push_back(sb.ditherY);
    putU32(out, static_cast<uint32_t>(sb.tiles.size()));
    // All tile entries stand before the first band segment, so the start of each is remembered for
    // patching. An entry takes 4 * bands + 16 bytes, which is 28 for three bands.
    std::vector<size_t> entries;
    for (const Tile& t : sb.tiles) {
      entries.push_back(out.size());
      for (uint32_t b = 0; b < s.bands; ++b) putU32(out, 0);
      putU32(out, static_cast<uint32_t>(t.rect.x0));
      putU32(out, static_cast<uint32_t>(t.rect.y0));
      putU32(out, static_cast<uint32_t>(t.rect.x1));
      putU32(out, static_cast<uint32_t>(t.rect.y1));
    }
    lay.bandOffsets[i].resize(sb.tiles.size());
    lay.blockOffsets[i].resize(sb.tiles.size());
    for (size_t t = 0; t < sb.tiles.size(); ++t) {
      const Tile& tile = sb.tiles[t];
      lay.bandOffsets[i][t].assign(s.bands, 0);
      lay.blockOffsets[i][t].resize(s.bands);
      // A tile may list fewer bands than the stream has; the missing ones keep offset 0, just like
      // bands that are not present.
      for (uint32_t b = 0; b < s.bands && b < tile.bands.size(); ++b) {
        const Band& band = tile.bands[b];
        if (!band.present) continue;
        lay.bandOffsets[i][t][b] = here(out);
        patchU32(out, entries[t] + 4 * b, here(out));
        out.push_back(0xFF);
        out.push_back(0xAA);
        out.insert(out.end(), band.counts, band.counts + 16);
        out.insert(out.end(), band.symbols.begin(), band.symbols.end());
        // The step is stored as the bit pattern of the float, copied with memcpy because a cast
        // would convert the value: 1.0f becomes 3F 80 00 00.
        uint32_t stepBits;
        std::memcpy(&stepBits, &band.step, 4);
        putU32(out, stepBits);
        putU32(out, band.blockWidth);
        putU32(out, band.blockHeight);
        // The block count itself is not written. The table has one offset for each element of
        // band.blocks, and the blocks follow directly behind it.
        const size_t table = out.size();
        for (size_t j = 0; j < band.blocks.size(); ++j) putU32(out, 0);
        for (size_t j = 0; j < band.blocks.size(); ++j) {
          lay.blockOffsets[i][t][b].push_back(here(out));
          patchU32(out, table + 4 * j, here(out));
          out.insert(out.end(), band.blocks[j].begin(), band.blocks[j].end());
        }
      }
    }
  }
  if (s.hasMetadata) {
    lay.metadataOffset = here(out);
    patchU32(out, metadataField, here(out));
    out.push_back(0xFF);
    out.push_back(0xD1);
    out.insert(out.end(), s.metadata.begin(), s.metadata.end());
  }
  out.insert(out.end(), s.trailer.begin(), s.trailer.end());
  return out;
}

void setFixedCode(Band& band) {
  std::memset(band.counts, 0, sizeof(band.counts));
  // counts[7] is the number of eight-bit codes: 107 to 255 makes 149 symbols. Numbered in order
  // they take the codes 0 to 148, so symbol 107 is byte 0 and symbol 180, coefficient 0, is byte
  // 73. The highest byte is 0x94, so a coefficient never produces the 0xFF that begins a marker.
  band.counts[7] = 149;
  band.symbols.clear();
  for (int s = 107; s <= 255; ++s) band.symbols.push_back(static_cast<uint8_t>(s));
}

// Walks the tile block by block in row-major order and asks value for each position. Both block
// sizes must be above zero because they are the loop steps, and value must stay within -73 to 75
// to have a code.
Band fixedCodeBand(const HVRect& tileRect, uint32_t blockWidth, uint32_t blockHeight,
                   const std::function<int(int32_t, int32_t)>& value) {
  Band band;
  setFixedCode(band);
  band.blockWidth = blockWidth;
  band.blockHeight = blockHeight;
  // The counters are 64 bits wide so that stepping past a corner near the int32_t limit cannot
  // overflow.
  for (int64_t by = tileRect.y0; by <= tileRect.y1; by += blockHeight) {
    for (int64_t bx = tileRect.x0; bx <= tileRect.x1; bx += blockWidth) {
      std::vector<uint8_t> block = {0xFF, 0xA3};
      // Blocks at the right and bottom edges are cut to the tile: columns 0 to 9 with a block
      // width of 8 give blocks 0 to 7 and 8 to 9.
      const int64_t ey = std::min<int64_t>(by + blockHeight - 1, tileRect.y1);
      const int64_t ex = std::min<int64_t>(bx + blockWidth - 1, tileRect.x1);
      for (int64_t y = by; y <= ey; ++y) {
        for (int64_t x = bx; x <= ex; ++x) {
          block.push_back(static_cast<uint8_t>(
              value(static_cast<int32_t>(x), static_cast<int32_t>(y)) + 73));
        }
      }
      band.blocks.push_back(block);
    }
  }
  return band;
}

std::vector<uint8_t> emptyBlock() { return {0xFF, 0xA3}; }

std::unique_ptr<HVDynamicMemStream> memoryStream(const std::vector<uint8_t>& bytes) {
  auto stream = std::make_unique<HVDynamicMemStream>();
  // The 16 extra bytes keep the initial size above zero when there are no bytes to hold.
  if (stream->initialize(static_cast<uint32_t>(bytes.size() + 16), 2.0f) != HV_STATUS_SUCCESS ||
      stream->open() != HV_STATUS_SUCCESS) {
    return nullptr;
  }
  if (!bytes.empty()) stream->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  (void)stream->seek(0, HV_SEEK_BEGIN);  // memory
  return stream;
}

namespace {

// The widest coefficient range of the fixed code that both signs share.
constexpr double kFixedCodeLimit = 73.0;

// Y, I, Q of an RGB sample: the inverse of the reader's conversion.
void rgbToYiq(double r, double g, double b, double out[3]) {
  const double m[3][3] = {{1.0, kOX2ColorAI, kOX2ColorAQ},
                          {1.0, kOX2ColorBI, kOX2ColorBQ},
                          {1.0, kOX2ColorCI, kOX2ColorCQ}};
  const double rgb[3] = {r, g, b};
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Cramer's rule, one column of the matrix replaced by the sample at a time.
  for (int c = 0; c < 3; ++c) {
    double a[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) a[i][j] = j == c ? rgb[i] : m[i][j];
    }
    out[c] = (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
              a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
              a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0])) /
             det;
  }
}

// Serialises a metadata database with a single record, the no-dither flag set to 1. Any failure
// returns an empty vector, which imageStream reports as HV_STATUS_NO_MEMORY.
std::vector<uint8_t> noDitherBlock() {
  HVMetadataDatabase database;
  const uint8_t one = 1;
  std::vector<uint8_t> bytes;
  if (database.add(HVMetadataRecord(HV_TAG_IMAGE_NO_DITHER, HV_METADATA_TYPE_UINT8, &one)) !=
      HV_STATUS_SUCCESS) {
    return bytes;
  }
  HVDynamicMemStream stream;
  if (stream.initialize(256, 2.0f) != HV_STATUS_SUCCESS || stream.open() != HV_STATUS_SUCCESS) {
    return bytes;
  }
  HVMetadataBinaryWriter writer(&database, &stream, false);
  if (writer.write() != HV_STATUS_SUCCESS) return bytes;
  bytes.assign(stream.data(), stream.data() + stream.size());
  return bytes;
}

}  // namespace

HVStatus imageStream(const HVPnmImage& image, std::vector<uint8_t>& out) {
  out.clear();
  // The sample count must match the size exactly because the loops below index the samples without
  // further checks.
  if ((image.bands != 1 && image.bands != 3) || image.width == 0 || image.height == 0 ||
      image.samples.size() != size_t{image.width} * image.height * image.bands) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // Y reaches the maximum, I and Q about 0.6 of it either way.
  const double step = std::max(1.0, std::ceil(image.maxValue / kFixedCodeLimit));
  std::vector<std::vector<int>> planes(image.bands, std::vector<int>(image.samples.size() /
                                                                     image.bands));
  for (size_t p = 0; p < planes[0].size(); ++p) {
    const uint16_t* s = image.samples.data() + p * image.bands;
    // A grey sample goes into its plane unconverted; the other two values are used only with three
    // bands.
    double values[3] = {static_cast<double>(s[0]), 0.0, 0.0};
    if (image.bands == 3) rgbToYiq(s[0], s[1], s[2], values);
    for (uint16_t b = 0; b < image.bands; ++b) {
      // With an 8-bit maximum, 255 / 73 is about 3.5, so the step is 4: sample 255 gives 63.75, is
      // stored as 64 and stands for 256. The clamp keeps samples above maxValue within the code's
      // range.
      const double q = std::round(values[b] / step);
      planes[b][p] = static_cast<int>(std::clamp(q, -kFixedCodeLimit, kFixedCodeLimit));
    }
  }
  Stream stream;
  stream.bands = image.bands;
  stream.levels = 0;
  stream.width = image.width;
  stream.height = image.height;
  Tile tile;
  // Without levels there is one subband of the picture's size, and a single tile covers it. The
  // corners are inclusive, hence the - 1.
  tile.rect = HVRect(0, 0, static_cast<int32_t>(image.width) - 1,
                     static_cast<int32_t>(image.height) - 1);
  for (uint16_t b = 0; b < image.bands; ++b) {
    const std::vector<int>& plane = planes[b];
    const uint32_t width = image.width;
    // The tile starts at (0, 0), so subband positions are picture positions. The plane is captured
    // by reference, which is enough because fixedCodeBand calls the function only before it
    // returns.
    Band band = fixedCodeBand(tile.rect, 8, 8, [&plane, width](int32_t x, int32_t y) {
      return plane[size_t{static_cast<uint32_t>(y)} * width + static_cast<uint32_t>(x)];
    });
    band.step = static_cast<float>(step);
    tile.bands.push_back(std::move(band));
  }
  Subband subband;
  subband.tiles.push_back(std::move(tile));
  stream.subbands.push_back(std::move(subband));
  stream.hasMetadata = true;
  stream.metadata = noDitherBlock();
  if (stream.metadata.empty()) return HV_STATUS_NO_MEMORY;
  out = buildStream(stream);
  return HV_STATUS_SUCCESS;
}

HVStatus encodeOX2Container(const HVPnmImage& image, const WorldPlacement& placement,
                            HVStream& out) {
  // Both items carry this id in their keys, which ties the placement record to the image.
  constexpr uint32_t kImageId = 1;
  std::vector<uint8_t> bytes;
  HV_RETURN_IF_ERROR(imageStream(image, bytes));
  HVOX3ItemTree tree;
  HV_RETURN_IF_ERROR(tree.initialize());
  auto embedded =
      std::make_unique<HVOX3BlobItem>(HVOX3ItemKey(HV_OX3_ITEM_SUBSTREAM, 0, 0, kImageId));
  embedded->setData(std::move(bytes));
  tree.insertItemTree(nullptr, std::move(embedded));
  if (placement.present) {
    HVOX3AuxRecord record;
    const double x = placement.xOrigin;
    const double y = placement.yOrigin;
    // The opposite corner is the origin plus size times resolution. With yOrigin 500, height 100
    // and the default yResolution of -1 it lies at y = 400.
    record.setTransform(x, y, x + image.width * placement.xResolution,
                        y + image.height * placement.yResolution, placement.xResolution,
                        placement.yResolution);
    // The item takes its data as bytes, so the record is first written to a memory stream and
    // copied from there.
    HVDynamicMemStream stream;
    HV_RETURN_IF_ERROR(stream.initialize(256, 1.6f));
    HV_RETURN_IF_ERROR(stream.open());
    HV_RETURN_IF_ERROR(record.write(stream));
    auto aux = std::make_unique<HVOX3PositionedBlobItem>(
        HVOX3ItemKey(HV_OX3_ITEM_POSITIONED_BLOB, HV_OX3_ITEM_ID_AUX_RECORD, 0, kImageId));
    aux->setData(std::vector<uint8_t>(stream.data(), stream.data() + stream.size()));
    tree.insertItemTree(nullptr, std::move(aux));
  }
  return tree.write(out);
}

HVStatus encodeOX2ContainerFile(const HVPnmImage& image, const WorldPlacement& placement,
                                const std::string& path) {
  HVFile64Stream stream;
  if (stream.initialize(path.c_str(), "w+") != HV_STATUS_SUCCESS) return HV_STATUS_OX3_OPEN_ERROR;
  if (stream.open() != HV_STATUS_SUCCESS) return HV_STATUS_OX3_OPEN_ERROR;
  // The status is kept and not returned at once, so that the file is closed after a failed
  // encoding too. An encoding error takes precedence over a closing error.
  const HVStatus status = encodeOX2Container(image, placement, stream);
  const HVStatus closed = stream.close();
  HV_RETURN_IF_ERROR(status);
  return closed == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : HV_STATUS_OX3_WRITE_ERROR;
}

}  // namespace Halvern::ox2test
