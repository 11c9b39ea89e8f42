#include "tools/ox3_encoder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "ox3/aux_record.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/image_desc.h"
#include "ox3/item.h"
#include "ox3/item_tree.h"
#include "ox3/packet.h"
#include "ox3/packet_cursor.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_writer.h"
#include "support/file_stream.h"
#include "support/mem_stream.h"
#include "tools/fixture_metadata.h"
#include "tools/forward_color.h"
#include "tools/forward_wavelet.h"
#include "tools/encode_source.h"

namespace Halvern {

namespace {

constexpr uint32_t kAutoLevelSide = 32;
constexpr uint8_t kAutoLevelLimit = 5;
// The distortion table size the system uses.
constexpr uint32_t kDistortionTableBits = 7;
// What a description holds in the fields whose meaning this encoder does not
// set: 0, and 1 for the byte that must lie in 1 to 5.
constexpr uint32_t kDescByteUnset = 0;
constexpr uint32_t kDescByte31 = 1;

// Everything the options leave open, settled for the whole image.
struct HVEncodeSettings {
  uint32_t dataType = HV_OX3_DATATYPE_UINT8;
  uint32_t colourSpace = HV_OX3_COLOURSPACE_GREYSCALE;
  uint32_t colourTransform = HV_OX3_COLOURTRANSFORM_NONE;
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  uint32_t tilesAcross = 0;
  uint32_t tilesDown = 0;
  bool auxRecord = false;
};

// One tile of the grid: its place in the image and its description.
struct HVEncodeTile {
  uint32_t imageId = 0;
  uint32_t x0 = 0;
  uint32_t y0 = 0;
  std::unique_ptr<HVOX3ImageDesc> desc;
};

bool knownLayout(uint32_t layout) {
  return layout == HV_OX3_PACKET_LAYOUT_INLINE || layout == HV_OX3_PACKET_LAYOUT_BUFFERED ||
         layout == HV_OX3_PACKET_LAYOUT_GROUPS;
}

bool knownOrder(uint32_t order) {
  return order == HV_OX3_PACKET_ORDER_INTERLEAVED || order == HV_OX3_PACKET_ORDER_SUBBANDS;
}

// Subbands 4k + 1 are rebuilt by the synthesis from the coarser level and
// never read; their blocks carry no packets.
bool isUnreadSubband(uint32_t code) { return code >= 1 && (code - 1) % 4 == 0; }

HV_MUST_USE HVStatus resolveSettings(const HVImageShape& image, const HVOX3EncodeOptions& options,
                         HVEncodeSettings& s) {
  s = HVEncodeSettings();
  if (image.width == 0 || image.height == 0 || image.bands == 0 || image.maxValue == 0) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (options.levels != kOX3EncodeAutoLevels && options.levels > HV_OX3_MAX_LEVELS) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (options.codeBlockSize == 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (!knownOrder(options.packetOrder) || !knownLayout(options.packetLayout)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }

  const uint32_t bits =
      options.bits == kOX3EncodeAutoBits ? image.bitsPerSample() : options.bits;
  if (bits == 8) {
    if (image.maxValue > 255) return HV_STATUS_OX3_BAD_ARGUMENT;
    s.dataType = HV_OX3_DATATYPE_UINT8;
  } else if (bits == 16) {
    s.dataType = HV_OX3_DATATYPE_UINT16;
  } else {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }

  s.colourSpace = colourSpaceForBands(image.bands);
  if (options.colorTransform == kOX3EncodeAutoColorTransform) {
    s.colourTransform =
        image.bands >= 3 ? HV_OX3_COLOURTRANSFORM_RCT : HV_OX3_COLOURTRANSFORM_NONE;
  } else if (options.colorTransform == HV_OX3_COLOURTRANSFORM_NONE) {
    s.colourTransform = HV_OX3_COLOURTRANSFORM_NONE;
  } else if (options.colorTransform == HV_OX3_COLOURTRANSFORM_RCT ||
             options.colorTransform == HV_OX3_COLOURTRANSFORM_RCT_ALT) {
    if (image.bands < 3) return HV_STATUS_OX3_BAD_ARGUMENT;
    s.colourTransform = options.colorTransform;
  } else {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }

  s.tileWidth = options.tileWidth == 0 ? image.width : std::min(options.tileWidth, image.width);
  s.tileHeight =
      options.tileHeight == 0 ? image.height : std::min(options.tileHeight, image.height);
  s.tilesAcross = (image.width - 1) / s.tileWidth + 1;
  s.tilesDown = (image.height - 1) / s.tileHeight + 1;
  // Image ids count from 1 in 32 bits.
  if (uint64_t{s.tilesAcross} * s.tilesDown > 0x7FFFFFFFu) return HV_STATUS_OX3_BAD_ARGUMENT;
  s.auxRecord = options.worldTransform || s.tilesAcross * s.tilesDown > 1;
  return HV_STATUS_SUCCESS;
}

// The description of one tile, checked against everything the parts rely on.
HV_MUST_USE HVStatus makeTile(const HVImageShape& image, const HVOX3EncodeOptions& options,
                  const HVEncodeSettings& s, uint32_t tx, uint32_t ty, HVEncodeTile& tile) {
  tile.imageId = ty * s.tilesAcross + tx + 1;
  tile.x0 = tx * s.tileWidth;
  tile.y0 = ty * s.tileHeight;
  const uint32_t width = std::min(s.tileWidth, image.width - tile.x0);
  const uint32_t height = std::min(s.tileHeight, image.height - tile.y0);
  const uint8_t levels = options.levels == kOX3EncodeAutoLevels
                             ? defaultLevelCount(width, height)
                             : options.levels;
  tile.desc.reset(new (std::nothrow) HVOX3ImageDesc(
      tile.imageId, width, height, levels, image.bands, HV_OX3_PACKETS_PER_BLOCK_BAND,
      options.codeBlockSize, s.dataType, 0, image.maxValue, s.colourSpace, kDescByteUnset,
      s.colourTransform, kDescByteUnset, kDescByte31, kDescByteUnset, options.optimizable,
      options.packetOrder, options.packetLayout));
  if (!tile.desc) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(tile.desc->validate());
  // The order must be able to number the tile's blocks.
  std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(options.packetOrder));
  if (!cursor) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (!cursor->init(*tile.desc)) return HV_STATUS_OX3_BAD_ARGUMENT;
  return HV_STATUS_SUCCESS;
}

// Writes every slot of one tile in stream order: the code blocks as the
// cursor of the packet order lists them, each encoded from the tile's
// subband planes, all its passes kept.
class HVFixturePacketTask final : public HVOX3PacketWriteTask {
 public:
  // All three are borrowed.
  HVFixturePacketTask(HVOX3PacketSink* writer, const HVOX3ImageDesc* desc,
                      const HVSubbandPlanes* planes)
      : HVOX3PacketWriteTask(writer), desc_(desc), planes_(planes) {}

  HV_MUST_USE HVStatus step(HVStream& /*output*/) override {
    std::unique_ptr<HVOX3PacketCursor> cursor(newPacketCursor(desc_->packetOrder));
    if (!cursor || !cursor->init(*desc_)) return HV_STATUS_OX3_BAD_ARGUMENT;
    const uint16_t bands = desc_->bandCount;
    const uint64_t slotsPerBlock = uint64_t{bands} * HV_OX3_PLANES_PER_BAND;
    std::unique_ptr<HVOX3Packet[]> packets(new (std::nothrow) HVOX3Packet[slotsPerBlock]);
    std::unique_ptr<HVOX3Packet*[]> bandPackets(new (std::nothrow) HVOX3Packet*[bands]);
    std::unique_ptr<const int32_t*[]> bandPlanes(new (std::nothrow) const int32_t*[bands]);
    if (!packets || !bandPackets || !bandPlanes) return HV_STATUS_OX3_OUT_OF_MEMORY;
    for (uint16_t b = 0; b < bands; ++b) {
      bandPackets[b] = packets.get() + size_t{b} * HV_OX3_PLANES_PER_BAND;
    }
    HVDistortionTables tables(kDistortionTableBits);
    HVOX3PacketSink* sink = writer();
    uint64_t pendingEmpty = 0;

    for (cursor->reset(); !cursor->atEnd(); cursor->advance(1)) {
      const HVOX3PacketSlot slot = cursor->slot();
      if (isUnreadSubband(slot.subband)) {
        pendingEmpty += slotsPerBlock;
        continue;
      }
      const HVRect rect = desc_->blockRect(slot.subband, slot.block);
      for (uint16_t b = 0; b < bands; ++b) bandPlanes[b] = planes_->plane(slot.subband, b);
      const HVOX3BlockGeometry geometry(*desc_, slot.subband, slot.block);
      HVOX3CodeBlockEncoder encoder(geometry, bandPlanes.get(), bandPackets.get(),
                                    static_cast<int32_t>(planes_->width(slot.subband)),
                                    static_cast<uint32_t>(rect.x0),
                                    static_cast<uint32_t>(rect.y0));
      tables.weight = subbandEnergyFactor(slot.subband);
      HV_RETURN_IF_ERROR(encoder.encode(tables, false, false));

      for (uint16_t b = 0; b < bands; ++b) {
        const uint32_t first = encoder.firstPlane(b);
        const uint32_t last = encoder.lastPlane(b);
        for (uint32_t p = 0; p < HV_OX3_PLANES_PER_BAND; ++p) {
          if (p < first || p > last) {
            ++pendingEmpty;
            continue;
          }
          if (pendingEmpty != 0) {
            HV_RETURN_IF_ERROR(sink->addEmptyPackets(pendingEmpty));
            pendingEmpty = 0;
          }
          // Every pass of the band's range is written, even one whose code
          // word came out empty: a missing pass would end the band's
          // decoding there and lose the planes below it.
          HVOX3PacketSlot address = slot;
          address.band = b;
          address.pass = static_cast<uint8_t>(p);
          HV_RETURN_IF_ERROR(sink->writePacket(&address, bandPackets[b][p]));
        }
      }
    }
    if (pendingEmpty != 0) HV_RETURN_IF_ERROR(sink->addEmptyPackets(pendingEmpty));
    return HV_STATUS_SUCCESS;
  }

 private:
  const HVOX3ImageDesc* desc_;     // borrowed
  const HVSubbandPlanes* planes_;  // borrowed
};

// One lifting pass along a row of n samples (n >= 2), in place, with
// whole-sample symmetric extension: the high-pass samples lose the rounded
// mean of their neighbours, then the low-pass samples gain the rounded
// quarter of theirs.
void liftRow(int32_t* x, uint32_t n) {
  for (uint32_t p = 1; p < n; p += 2) {
    const int64_t right = p + 1 < n ? x[p + 1] : x[p - 1];
    x[p] = static_cast<int32_t>(x[p] - liftR2(int64_t{x[p - 1]} + right));
  }
  x[0] = static_cast<int32_t>(x[0] + liftR4(2 * int64_t{x[1]}));
  for (uint32_t p = 2; p < n; p += 2) {
    const int64_t right = p + 1 < n ? x[p + 1] : x[p - 1];
    x[p] = static_cast<int32_t>(x[p] + liftR4(int64_t{x[p - 1]} + right));
  }
}

// The same along columns, whole rows at a time: rows y of w samples with
// row stride `stride`, h >= 2 rows.
void liftColumns(int32_t* image, size_t stride, uint32_t w, uint32_t h) {
  auto row = [&](uint32_t y) { return image + size_t{y} * stride; };
  for (uint32_t y = 1; y < h; y += 2) {
    int32_t* t = row(y);
    const int32_t* above = row(y - 1);
    const int32_t* below = y + 1 < h ? row(y + 1) : above;
    for (uint32_t x = 0; x < w; ++x) {
      t[x] = static_cast<int32_t>(t[x] - liftR2(int64_t{above[x]} + below[x]));
    }
  }
  for (uint32_t y = 0; y < h; y += 2) {
    int32_t* t = row(y);
    const int32_t* above = y > 0 ? row(y - 1) : row(1);
    const int32_t* below = y + 1 < h ? row(y + 1) : above;
    for (uint32_t x = 0; x < w; ++x) {
      t[x] = static_cast<int32_t>(t[x] + liftR4(int64_t{above[x]} + below[x]));
    }
  }
}

// The analysis of a tile whose samples the view gives; `work` is resized to
// the tile.
HV_MUST_USE HVStatus analyseView53(const HVSampleView& view, uint16_t bands, uint32_t width, uint32_t height,
                       uint8_t levels, std::vector<int32_t>& work, HVSubbandPlanes& out) {
  HV_RETURN_IF_ERROR(out.initialize(width, height, levels, bands));
  try {
    work.resize(size_t{width} * height);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  for (uint16_t b = 0; b < bands; ++b) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint16_t* in = view.data + size_t{y} * view.rowStride + b;
      int32_t* row = work.data() + size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x) row[x] = in[size_t{x} * bands];
    }
    uint32_t w = width;
    uint32_t h = height;
    for (size_t k = levels; k-- > 0;) {
      if (w >= 2) {
        for (uint32_t y = 0; y < h; ++y) liftRow(work.data() + size_t{y} * width, w);
      }
      if (h >= 2) liftColumns(work.data(), width, w, h);
      // Even rows hold LL (even columns) and HL (odd columns), odd rows LH
      // and HH; the LL moves to the top-left corner for the next level.
      const uint32_t lowW = (w + 1) / 2;
      const uint32_t highW = w / 2;
      int32_t* hl = out.plane(static_cast<uint32_t>(4 * k + 2), b);
      int32_t* lh = out.plane(static_cast<uint32_t>(4 * k + 3), b);
      int32_t* hh = out.plane(static_cast<uint32_t>(4 * k + 4), b);
      for (uint32_t y = 0; y < h; ++y) {
        const int32_t* row = work.data() + size_t{y} * width;
        const size_t half = y / 2;
        if ((y & 1) == 0) {
          int32_t* highOut = hl + half * highW;
          for (uint32_t x = 0; x < highW; ++x) highOut[x] = row[2 * x + 1];
          int32_t* lowOut = work.data() + half * width;
          for (uint32_t x = 0; x < lowW; ++x) lowOut[x] = row[2 * x];
        } else {
          int32_t* lowOut = lh + half * lowW;
          int32_t* highOut = hh + half * highW;
          for (uint32_t x = 0; x < lowW; ++x) lowOut[x] = row[2 * x];
          for (uint32_t x = 0; x < highW; ++x) highOut[x] = row[2 * x + 1];
        }
      }
      w = lowW;
      h = (h + 1) / 2;
    }
    int32_t* low = out.plane(0, b);
    for (uint32_t y = 0; y < h; ++y) {
      std::copy_n(work.data() + size_t{y} * width, w, low + size_t{y} * w);
    }
  }
  return HV_STATUS_SUCCESS;
}

// The georeferencing of the tile at (x0, y0), north-up: the y resolution is
// negative, as the readers and world files have it, whatever sign was given.
HVGeoCoord tileGeo(const HVOX3EncodeOptions& options, uint32_t x0, uint32_t y0) {
  const double yResolution = -std::fabs(options.yResolution);
  return HVGeoCoord(options.xOrigin + x0 * options.xResolution,
                    options.yOrigin + y0 * yResolution, options.xResolution, yResolution, 0.0,
                    0.0, nullptr);
}

HV_MUST_USE HVStatus auxRecordBytes(const HVOX3EncodeOptions& options, const HVEncodeTile& tile,
                        std::vector<uint8_t>& bytes) {
  bytes.clear();
  HVOX3AuxRecord record;
  const HVGeoCoord geo = tileGeo(options, tile.x0, tile.y0);
  const double x = geo.getXOrigin();
  const double y = geo.getYOrigin();
  record.setTransform(x, y, x + tile.desc->width * geo.getXResolution(),
                      y + tile.desc->height * geo.getYResolution(), geo.getXResolution(),
                      geo.getYResolution());
  HVDynamicMemStream stream;
  HV_RETURN_IF_ERROR(stream.initialize(256, 1.6f));
  HV_RETURN_IF_ERROR(stream.open());
  HV_RETURN_IF_ERROR(record.write(stream));
  bytes.assign(stream.data(), stream.data() + stream.size());
  return HV_STATUS_SUCCESS;
}

// The metadata items asked for: the container's (whole image) with the
// first tile, the tile's own with every tile.
HV_MUST_USE HVStatus addMetadataItems(const HVImageShape& image, const HVOX3EncodeOptions& options,
                          const HVEncodeTile& tile, bool first, HVOX3ItemTree& tree) {
  struct Item {
    bool wanted;
    uint32_t id, width, height;
    HVGeoCoord geo;
  };
  const Item items[] = {
      {first && (options.metadata & kOX3EncodeMetadataContainer) != 0, 0, image.width,
       image.height, tileGeo(options, 0, 0)},
      {(options.metadata & kOX3EncodeMetadataPerImage) != 0, tile.imageId, tile.desc->width,
       tile.desc->height, tileGeo(options, tile.x0, tile.y0)},
  };
  for (const Item& item : items) {
    if (!item.wanted) continue;
    std::vector<uint8_t> bytes;
    HV_RETURN_IF_ERROR(fixtureMetadataBytes(item.width, item.height, item.geo, bytes));
    auto blob = std::make_unique<HVOX3PositionedBlobItem>(
        HVOX3ItemKey(HV_OX3_ITEM_POSITIONED_BLOB, HV_OX3_ITEM_ID_METADATA, 0, item.id));
    blob->setData(std::move(bytes));
    tree.insertItemTree(nullptr, std::move(blob));
  }
  return HV_STATUS_SUCCESS;
}

// Analyses, encodes and writes one tile as one item tree: the image-info
// item, the auxiliary record when asked for, the packet stream. `work` is
// the analysis's row buffer, kept from tile to tile.
HV_MUST_USE HVStatus writeTile(HVEncodeSource& source, const HVOX3EncodeOptions& options,
                   const HVEncodeSettings& s, HVEncodeTile& tile, bool first,
                   std::vector<int32_t>& work, HVStream& out) {
  const HVOX3ImageDesc& desc = *tile.desc;
  HVSampleView view;
  HV_RETURN_IF_ERROR(source.region(tile.x0, tile.y0, desc.width, desc.height, view));
  HVSubbandPlanes planes;
  HV_RETURN_IF_ERROR(analyseView53(view, source.shape().bands, desc.width, desc.height,
                                   desc.levelCount, work, planes));
  HV_RETURN_IF_ERROR(forwardColorTransform(desc.colourTransform, planes));
  for (uint32_t c = 0; c < desc.subbandCount; ++c) {
    if (planes.width(c) != desc.subbandWidth(c) || planes.height(c) != desc.subbandHeight(c)) {
      return HV_STATUS_OX3_FORMAT_ERROR;
    }
  }

  HVOX3ItemTree tree;
  HV_RETURN_IF_ERROR(tree.initialize());

  auto info = std::make_unique<HVOX3ImageInfoItem>(
      HVOX3ItemKey(HV_OX3_ITEM_IMAGE_INFO, 0, 0, tile.imageId));
  info->setImageDesc(std::make_unique<HVOX3ImageDesc>(desc));
  tree.insertItemTree(nullptr, std::move(info));

  if (s.auxRecord) {
    std::vector<uint8_t> bytes;
    HV_RETURN_IF_ERROR(auxRecordBytes(options, tile, bytes));
    auto aux = std::make_unique<HVOX3PositionedBlobItem>(HVOX3ItemKey(
        HV_OX3_ITEM_POSITIONED_BLOB, HV_OX3_ITEM_ID_AUX_RECORD, 0, tile.imageId));
    aux->setData(std::move(bytes));
    tree.insertItemTree(nullptr, std::move(aux));
  }
  HV_RETURN_IF_ERROR(addMetadataItems(source.shape(), options, tile, first, tree));

  std::unique_ptr<HVOX3StreamPacketWriter> writer(newPacketWriter(
      desc.packetOrder, desc.packetLayout, &out, nullptr, desc.optimizable ? 1 : 0));
  if (!writer) return HV_STATUS_OX3_OUT_OF_MEMORY;
  tree.addWriterItem(nullptr,
                     HVOX3ItemKey(HV_OX3_ITEM_PACKET_STREAM, 0, 0, tile.imageId, writer->flagA,
                                  writer->flagB),
                     std::make_unique<HVFixturePacketTask>(writer.get(), &desc, &planes));
  return first ? tree.write(out) : tree.writeItems(out);
}

}  // namespace

HVStatus analyseTile53(const HVPnmImage& image, uint32_t x0, uint32_t y0, uint32_t width,
                       uint32_t height, uint8_t levels, HVSubbandPlanes& out) {
  HV_RETURN_IF_ERROR(out.initialize(width, height, levels, image.bands));
  if (uint64_t{x0} + width > image.width || uint64_t{y0} + height > image.height) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  HVMemoryEncodeSource source(&image);
  HVSampleView view;
  HV_RETURN_IF_ERROR(source.region(x0, y0, width, height, view));
  std::vector<int32_t> work;
  return analyseView53(view, image.bands, width, height, levels, work, out);
}

uint8_t defaultLevelCount(uint32_t width, uint32_t height) {
  const uint32_t side = std::min(width, height);
  uint8_t levels = 0;
  while (levels < kAutoLevelLimit && (side >> levels) > kAutoLevelSide) ++levels;
  while (levels > 0 && width <= (uint32_t{1} << (levels - 1))) --levels;
  return levels;
}

uint32_t colourSpaceForBands(uint16_t bands) {
  if (bands == 1) return HV_OX3_COLOURSPACE_GREYSCALE;
  if (bands == 3) return HV_OX3_COLOURSPACE_RGB;
  return HV_OX3_COLOURSPACE_MULTIBAND;
}

HVStatus encodeOX3(HVEncodeSource& source, const HVOX3EncodeOptions& options, HVStream& out) {
  const HVImageShape& shape = source.shape();
  HVEncodeSettings settings;
  HV_RETURN_IF_ERROR(resolveSettings(shape, options, settings));

  // Every tile is checked before the first byte is written. The tiles of a
  // grid come in at most four shapes (the last column and the last row may
  // be narrower), each first met in this order.
  const uint32_t lastX = settings.tilesAcross - 1;
  const uint32_t lastY = settings.tilesDown - 1;
  const uint32_t shapes[4][2] = {{0, 0}, {lastX, 0}, {0, lastY}, {lastX, lastY}};
  for (const auto& at : shapes) {
    HVEncodeTile tile;
    HV_RETURN_IF_ERROR(makeTile(shape, options, settings, at[0], at[1], tile));
  }

  std::vector<int32_t> work;
  for (uint32_t ty = 0; ty < settings.tilesDown; ++ty) {
    for (uint32_t tx = 0; tx < settings.tilesAcross; ++tx) {
      HVEncodeTile tile;
      HV_RETURN_IF_ERROR(makeTile(shape, options, settings, tx, ty, tile));
      HV_RETURN_IF_ERROR(writeTile(source, options, settings, tile, tx == 0 && ty == 0, work, out));
    }
  }
  return HV_STATUS_SUCCESS;
}

HVStatus encodeOX3(const HVPnmImage& image, const HVOX3EncodeOptions& options, HVStream& out) {
  if (image.samples.size() != uint64_t{image.width} * image.height * image.bands) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  HVMemoryEncodeSource source(&image);
  return encodeOX3(source, options, out);
}

HVStatus encodeOX3ToBytes(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                          std::vector<uint8_t>& out) {
  out.clear();
  HVDynamicMemStream stream;
  HV_RETURN_IF_ERROR(stream.initialize(64 * 1024, 1.6f));
  HV_RETURN_IF_ERROR(stream.open());
  HV_RETURN_IF_ERROR(encodeOX3(image, options, stream));
  out.assign(stream.data(), stream.data() + stream.size());
  return HV_STATUS_SUCCESS;
}

HVStatus encodeOX3File(HVEncodeSource& source, const HVOX3EncodeOptions& options,
                       const std::string& path) {
  HVFile64Stream stream;
  if (stream.initialize(path.c_str(), "w+") != HV_STATUS_SUCCESS) return HV_STATUS_OX3_OPEN_ERROR;
  if (stream.open() != HV_STATUS_SUCCESS) return HV_STATUS_OX3_OPEN_ERROR;
  const HVStatus status = encodeOX3(source, options, stream);
  const HVStatus closed = stream.close();
  HV_RETURN_IF_ERROR(status);
  return closed == HV_STATUS_SUCCESS ? HV_STATUS_SUCCESS : HV_STATUS_OX3_WRITE_ERROR;
}

HVStatus encodeOX3File(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                       const std::string& path) {
  if (image.samples.size() != uint64_t{image.width} * image.height * image.bands) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  HVMemoryEncodeSource source(&image);
  return encodeOX3File(source, options, path);
}

}  // namespace Halvern
