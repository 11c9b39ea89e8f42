/*
 * Decodes the native images of an OX3 container into one picture, either the first image alone or
 * several placed on a common pixel grid. The entry points for bytes and files wrap their input in
 * a stream and end in decodeOX3, which runs decodeContainer. There findImageParts checks and
 * gathers what each image needs, placeTiles works out the positions, allocatePicture reserves the
 * samples, and decodeImage fills in one image after another. HVImageParts carries the results
 * between these steps and borrows from the container, which must therefore outlive it.
 */
#include "tools/ox3_decoder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "ox3/aux_record.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/color_transform.h"
#include "ox3/container.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/item.h"
#include "ox3/item_key.h"
#include "ox3/packet.h"
#include "ox3/packet_reader.h"
#include "ox3/packet_store.h"
#include "ox3/wavelet53.h"
#include "support/file_stream.h"
#include "support/mem_stream.h"
#include "tools/forward_color.h"
#include "tools/forward_wavelet.h"

namespace Halvern {

namespace {

// Rows synthesised and converted at a time.
constexpr uint32_t kStripRows = 64;
// Tiles must sit this close to whole pixels of the grid.
constexpr double kGridTolerance = 1e-6;

// The items of one native image and what follows from them.
struct HVImageParts {
  // Reported to the caller in the end. findImageParts fills it except for column and row, which
  // are set once the placement is known.
  HVOX3DecodedTile tile;
  std::unique_ptr<HVOX3ImageDesc> desc;    // a copy with the stream's order and layout
  HVOX3PacketStreamItem* stream = nullptr;  // borrowed from the container's tree
  HVRect region;                           // the valid region at the first level
  uint32_t extentWidth = 0;                // the stored image at the first level
  uint32_t extentHeight = 0;
  int32_t lowest = 0;  // the sample range the values are clamped to
  int32_t highest = 0;
  uint64_t planeBytes = 0;  // the coefficient planes of the decoding
};

// After code 0 each level has four codes, and the first of each four is not decoded: with two
// levels these are 1 and 5 out of 0 to 8.
bool isUnreadSubband(uint32_t code) { return code >= 1 && (code - 1) % 4 == 0; }

// a * b, false when it does not fit 64 bits.
bool multiply(uint64_t a, uint64_t b, uint64_t& out) {
  // Dividing the limit tests for overflow without causing it. On false, out is left unchanged.
  if (a != 0 && b > UINT64_MAX / a) return false;
  out = a * b;
  return true;
}

// Looks up the image's info and packet stream items, checks them against the limits and the sample
// types handled here, and fills parts. Nothing is decoded yet, so a bad image is found before the
// picture is allocated.
HV_MUST_USE HVStatus findImageParts(HVOX3FileContainer& container, uint32_t imageId,
                        const HVOX3DecodeOptions& options, HVImageParts& parts) {
  HVOX3Item* item = nullptr;
  HV_RETURN_IF_ERROR(container.findFirstItem(
      HVOX3ItemKey(HV_OX3_ITEM_IMAGE_INFO, HVOX3WildcardIndex, HVOX3WildcardIndex, imageId),
      item));
  // The cast gives null both for a null item and for an item of another type, so one test covers
  // the two.
  auto* infoItem = dynamic_cast<HVOX3ImageInfoItem*>(item);
  if (infoItem == nullptr || infoItem->desc() == nullptr) return HV_STATUS_OX3_FORMAT_ERROR;
  item = nullptr;
  HV_RETURN_IF_ERROR(container.findFirstItem(
      HVOX3ItemKey(HV_OX3_ITEM_PACKET_STREAM, HVOX3WildcardIndex, HVOX3WildcardIndex, imageId),
      item));
  parts.stream = dynamic_cast<HVOX3PacketStreamItem*>(item);
  if (parts.stream == nullptr) return HV_STATUS_OX3_FORMAT_ERROR;

  parts.desc.reset(new (std::nothrow) HVOX3ImageDesc(*infoItem->desc()));
  if (!parts.desc) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HVOX3ImageDesc& desc = *parts.desc;
  // Set before validate() so that the check covers the values the packet reader will work with.
  // Only the copy changes, not the container's descriptor.
  desc.packetOrder = parts.stream->packetOrder;
  desc.packetLayout = parts.stream->packetLayout;
  HV_RETURN_IF_ERROR(desc.validate());
  // The subband loop in decodeBlocks relies on this numbering of four codes per level plus one: 5
  // levels need exactly 21.
  if (desc.subbandCount != 4u * desc.levelCount + 1) return HV_STATUS_OX3_FORMAT_ERROR;

  int32_t typeMax = 0;
  if (desc.dataType == HV_OX3_DATATYPE_UINT8) {
    typeMax = 255;
  } else if (desc.dataType == HV_OX3_DATATYPE_UINT16) {
    typeMax = 65535;
  } else {
    return HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE;
  }
  // highest is at least 1 and lowest never exceeds it, which std::clamp needs when the samples are
  // written. For 8-bit data a range of -5 to 1000 becomes 0 to 255.
  parts.highest = std::clamp(desc.rangeMax, 1, typeMax);
  parts.lowest = std::clamp(desc.rangeMin, 0, parts.highest);

  HV_RETURN_IF_ERROR(sizeAtLevel(desc.width, desc.height, desc.firstLevel, parts.extentWidth,
                                 parts.extentHeight));
  // The region must lie inside the image at the first level. The signs are tested before the
  // casts, as a negative corner would otherwise turn into a huge unsigned number.
  parts.region = desc.validRegion;
  if (parts.region.x0 < 0 || parts.region.y0 < 0 || parts.region.x1 < parts.region.x0 ||
      parts.region.y1 < parts.region.y0 ||
      static_cast<uint32_t>(parts.region.x1) >= parts.extentWidth ||
      static_cast<uint32_t>(parts.region.y1) >= parts.extentHeight) {
    return HV_STATUS_OX3_FORMAT_ERROR;
  }

  // The planes of every subband take about the stored image's samples.
  uint64_t samples = 0;
  // Eight bytes are counted per sample, so 1024 x 1024 with three bands needs 25165824 bytes. The
  // limit is checked here, before any plane is allocated.
  if (!multiply(uint64_t{desc.width} * desc.height, desc.bandCount, samples) ||
      !multiply(samples, 2 * sizeof(int32_t), parts.planeBytes) ||
      parts.planeBytes > options.maxBytes) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }

  HVOX3DecodedTile& t = parts.tile;
  t.imageId = imageId;
  // Both corners belong to the region, hence the + 1: columns 0 to 255 are 256 wide.
  t.width = static_cast<uint32_t>(parts.region.x1 - parts.region.x0) + 1;
  t.height = static_cast<uint32_t>(parts.region.y1 - parts.region.y0) + 1;
  t.levels = desc.levelCount;
  t.firstLevel = desc.firstLevel;
  t.bands = desc.bandCount;
  t.codeBlockSize = desc.codeBlockSize;
  t.dataType = desc.dataType;
  t.colourSpace = desc.colourSpace;
  t.colourTransform = desc.colourTransform;
  t.packetOrder = desc.packetOrder;
  t.packetLayout = desc.packetLayout;
  t.optimizable = desc.optimizable;
  t.packetCount = parts.stream->packetCount;

  HVOX3ContainerIndex* index = container.indexHolder();
  if (index == nullptr) return HV_STATUS_OX3_FORMAT_ERROR;
  bool present = false;
  HVOX3AuxRecord record;
  HV_RETURN_IF_ERROR(readImageAuxRecord(*index, imageId, present, record, desc.colourSpace));
  // Without a record hasTransform is left unset; the image can still be decoded alone, but
  // placeTiles will refuse it.
  if (present && record.isPresent()) {
    t.hasTransform = true;
    t.xOrigin = record.xOrigin;
    t.yOrigin = record.yOrigin;
    t.xResolution = record.xResolution;
    t.yResolution = record.yResolution;
  }
  return HV_STATUS_SUCCESS;
}

// Decodes every code block the synthesis reads into the planes.
HV_MUST_USE HVStatus decodeBlocks(HVStream& stream, const HVImageParts& parts,
                      const HVOX3DecodeOptions& options, HVSubbandPlanes& planes) {
  const HVOX3ImageDesc& desc = *parts.desc;
  std::unique_ptr<HVOX3PacketReader> reader(newPacketReader(
      &desc, *parts.stream, &stream, desc.optimizable, true));
  if (!reader) return HV_STATUS_OX3_FORMAT_ERROR;
  HVOX3PacketStore store(&desc, options.memoryModel);
  // The store reads from the packet reader here and again in fetch, so the reader must live as
  // long as the loop below.
  HV_RETURN_IF_ERROR(store.fill(*reader));

  const uint16_t bands = desc.bandCount;
  // One set of packets and plane pointers serves every block; both are filled anew for each block
  // that is found.
  std::unique_ptr<HVOX3Packet[]> packets(
      new (std::nothrow) HVOX3Packet[size_t{bands} * HV_OX3_PLANES_PER_BAND]);
  std::unique_ptr<int32_t*[]> bandPlanes(new (std::nothrow) int32_t*[bands]);
  if (!packets || !bandPlanes) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // Levels finer than the first level are not synthesised.
  const uint32_t levelsRead = desc.levelCount - desc.firstLevel;
  // Higher codes belong to finer levels. With 5 levels and first level 2, three levels are read:
  // codes up to 12 pass and 13 to 20 are skipped.
  for (uint32_t c = 0; c < desc.subbandCount; ++c) {
    if (isUnreadSubband(c)) continue;
    if (c != 0 && (c - 1) / 4 >= levelsRead) continue;
    // The offsets below combine block rectangles from the descriptor with the stride of the
    // planes, so a difference in size would put coefficients in the wrong place.
    if (planes.width(c) != desc.subbandWidth(c) || planes.height(c) != desc.subbandHeight(c)) {
      return HV_STATUS_OX3_FORMAT_ERROR;
    }
    const uint32_t stride = planes.width(c);
    const uint32_t blocks = desc.blockCount(c);
    for (uint32_t block = 0; block < blocks; ++block) {
      const HVOX3PacketSlot asked{block, HVOX3PacketSlot::kEndBand, static_cast<uint8_t>(c),
                                  HVOX3PacketSlot::kEndPass};
      bool found = false;
      HV_RETURN_IF_ERROR(store.fetch(asked, *reader, found, packets.get()));
      // A block without packets is not an error; its coefficients stay as planes.initialize left
      // them.
      if (!found) continue;
      const HVRect rect = desc.blockRect(c, block);
      for (uint16_t b = 0; b < bands; ++b) {
        // Points at the block's top left coefficient inside the full plane, so the decoder writes
        // in place using the plane's stride. A block at (64, 128) in a plane 512 wide starts at
        // 128 * 512 + 64 = 65600.
        bandPlanes[b] = planes.plane(c, b) + (size_t{static_cast<uint32_t>(rect.y0)} * stride +
                                              static_cast<uint32_t>(rect.x0));
      }
      const HVOX3BlockGeometry geometry(desc, static_cast<uint8_t>(c), block);
      HVOX3CodeBlockDecoder decoder(geometry);
      HV_RETURN_IF_ERROR(decoder.decodeBands(packets.get(), bandPlanes.get(), stride));
    }
  }
  return HV_STATUS_SUCCESS;
}

// Decodes one image into `out` with its valid region's first sample at
// (column, row) of `out`.
HV_MUST_USE HVStatus decodeImage(HVStream& stream, const HVImageParts& parts,
                     const HVOX3DecodeOptions& options, uint32_t column, uint32_t row,
                     HVPnmImage& out) {
  const HVOX3ImageDesc& desc = *parts.desc;
  const uint16_t bands = desc.bandCount;
  HVSubbandPlanes planes;
  HV_RETURN_IF_ERROR(planes.initialize(desc.width, desc.height, desc.levelCount, bands));
  // The planes must be complete before the synthesis reads them through the region decoder and the
  // colour transform. Those helpers are linked by plain pointers, so they are declared ahead of
  // the synthesis and outlive it.
  HV_RETURN_IF_ERROR(decodeBlocks(stream, parts, options, planes));

  HVOX3ColorTransform holder(&desc, bands);
  HV_RETURN_IF_ERROR(holder.initialize());
  HVSubbandPlaneRegionDecoder regionDecoder(&planes);
  HVColorTransformRowSource source(&holder, &regionDecoder);
  HVOX3Synthesis synthesis;
  // Only the levels down to the first level are synthesised; when both counts are equal this is 0.
  HV_RETURN_IF_ERROR(synthesis.initialize(static_cast<uint8_t>(desc.levelCount - desc.firstLevel),
                                          bands, parts.extentWidth, parts.extentHeight,
                                          parts.region, &source));

  const uint32_t width = parts.tile.width;
  std::vector<int32_t> strip;
  std::vector<int32_t*> stripPlanes(bands);
  try {
    // One buffer holds the strips of all bands one behind the other. Three bands 256 wide take 3 *
    // 256 * 64 = 49152 values, however tall the image is.
    strip.resize(size_t{bands} * width * kStripRows);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  for (uint16_t b = 0; b < bands; ++b) stripPlanes[b] = strip.data() + size_t{b} * width * kStripRows;

  const uint32_t y0 = static_cast<uint32_t>(parts.region.y0);
  const uint32_t y1 = static_cast<uint32_t>(parts.region.y1);
  // The last strip may be shorter: rows 10 to 150 are read as 10 to 73, 74 to 137 and 138 to 150.
  for (uint32_t first = y0; first <= y1; first += kStripRows) {
    const uint32_t last = std::min(y1, first + (kStripRows - 1));
    HV_RETURN_IF_ERROR(synthesis.readRows(first, last, stripPlanes.data(), width));
    for (uint32_t y = first; y <= last; ++y) {
      // The picture stores the bands of a pixel side by side, while the strip keeps them in
      // separate planes. The row advance uses out.width, not the tile's own width, because the
      // tile may be only a part of the picture.
      uint16_t* target = out.samples.data() +
                         (size_t{row + (y - y0)} * out.width + column) * out.bands;
      for (uint32_t x = 0; x < width; ++x) {
        for (uint16_t b = 0; b < bands; ++b) {
          const int32_t v = stripPlanes[b][size_t{y - first} * width + x];
          *target++ = static_cast<uint16_t>(std::clamp(v, parts.lowest, parts.highest));
        }
      }
    }
  }
  return HV_STATUS_SUCCESS;
}

// Whether every image sits on one pixel grid with the first; sets each
// tile's place and the picture's size.
bool placeTiles(std::vector<HVImageParts>& images, uint32_t& width, uint32_t& height) {
  const HVOX3DecodedTile& a = images.front().tile;
  // The first image defines the grid, and its resolutions are divisors below, so neither may be
  // zero.
  if (!a.hasTransform || a.xResolution == 0.0 || a.yResolution == 0.0) return false;
  std::vector<int64_t> columns(images.size());
  std::vector<int64_t> rows(images.size());
  // Positions are relative to the first image, which sits at 0, so the minimum can only be 0 or
  // negative. With resolution 0.5 and x origins 100 and 50 the columns are 0 and -100; after the
  // shift they are 100 and 0.
  int64_t minColumn = 0;
  int64_t minRow = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const HVOX3DecodedTile& t = images[i].tile;
    // The picture has one band count and one maxValue, so images that differ in these cannot share
    // it.
    if (!t.hasTransform || t.bands != a.bands || t.dataType != a.dataType ||
        images[i].highest != images.front().highest ||
        std::fabs(t.xResolution - a.xResolution) > kGridTolerance * std::fabs(a.xResolution) ||
        std::fabs(t.yResolution - a.yResolution) > kGridTolerance * std::fabs(a.yResolution)) {
      return false;
    }
    const double c = (t.xOrigin - a.xOrigin) / a.xResolution;
    const double r = (t.yOrigin - a.yOrigin) / a.yResolution;
    // Rejecting values that are not finite or exceed 31 bits keeps llround and the later 64-bit
    // sums within range.
    if (!std::isfinite(c) || !std::isfinite(r) || std::fabs(c) > 2147483647.0 ||
        std::fabs(r) > 2147483647.0 || std::fabs(c - std::round(c)) > kGridTolerance ||
        std::fabs(r - std::round(r)) > kGridTolerance) {
      return false;
    }
    columns[i] = static_cast<int64_t>(std::llround(c));
    rows[i] = static_cast<int64_t>(std::llround(r));
    minColumn = std::min(minColumn, columns[i]);
    minRow = std::min(minRow, rows[i]);
  }
  int64_t right = 0;
  int64_t bottom = 0;
  // Finds the far edges after the shift. Overlaps and gaps are accepted: images are decoded in
  // list order, so a later one replaces shared samples, and uncovered samples stay 0.
  for (size_t i = 0; i < images.size(); ++i) {
    right = std::max(right, columns[i] - minColumn + images[i].tile.width);
    bottom = std::max(bottom, rows[i] - minRow + images[i].tile.height);
  }
  if (right > HV_OX3_MAX_IMAGE_SIDE || bottom > HV_OX3_MAX_IMAGE_SIDE) return false;
  for (size_t i = 0; i < images.size(); ++i) {
    // Places are stored only after every check has passed, so a false result leaves the images
    // unchanged.
    images[i].tile.column = static_cast<uint32_t>(columns[i] - minColumn);
    images[i].tile.row = static_cast<uint32_t>(rows[i] - minRow);
  }
  width = static_cast<uint32_t>(right);
  height = static_cast<uint32_t>(bottom);
  return true;
}

HV_MUST_USE HVStatus allocatePicture(uint32_t width, uint32_t height, const HVImageParts& parts,
                         uint64_t planeBytes, const HVOX3DecodeOptions& options,
                         HVPnmImage& out) {
  uint64_t samples = 0;
  // The picture and the coefficient planes share the limit. Taking the smaller value before
  // subtracting keeps the unsigned difference from wrapping when the planes alone exceed it.
  if (!multiply(uint64_t{width} * height, parts.tile.bands, samples) ||
      samples * sizeof(uint16_t) > options.maxBytes - std::min(options.maxBytes, planeBytes)) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  out.width = width;
  out.height = height;
  out.bands = parts.tile.bands;
  out.maxValue = static_cast<uint16_t>(parts.highest);
  try {
    // The zeros remain visible wherever no image of a mosaic covers the picture.
    out.samples.assign(samples, 0);
  } catch (const std::bad_alloc&) {
    out = HVPnmImage();
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  return HV_STATUS_SUCCESS;
}

HV_MUST_USE HVStatus decodeContainer(HVStream& in, const HVOX3DecodeOptions& options, HVPnmImage& out,
                         HVOX3DecodeInfo& info) {
  // The position is not assumed: decodeOX3Bytes, for one, hands over a stream that it has just
  // written to.
  HV_RETURN_IF_ERROR(in.seek(0, HV_SEEK_BEGIN));
  HVOX3FileContainer container(&in, true);
  HV_RETURN_IF_ERROR(container.initialize());
  const HVOX3ImageList& list = container.imageList();
  // Set ahead of the checks, so the caller learns the count even when decoding then fails.
  info.imageCount = static_cast<uint32_t>(list.size());
  if (list.empty()) return HV_STATUS_READER_INVALID_FORMAT;

  bool allNative = true;
  // A single image of another kind rules out the mosaic, but the first image is still decoded
  // alone if it is native.
  for (const HVOX3ImageEntry& entry : list) allNative = allNative && entry.kind == HV_OX3_IMAGE_NATIVE;
  if (list[0].kind != HV_OX3_IMAGE_NATIVE) return HV_STATUS_READER_UNKNOWN_TILE_FORMAT;

  std::vector<HVImageParts> images(options.mosaic && allNative ? list.size() : 1);
  for (size_t i = 0; i < images.size(); ++i) {
    HV_RETURN_IF_ERROR(findImageParts(container, list[i].imageId, options, images[i]));
  }
  uint32_t width = 0;
  uint32_t height = 0;
  // When the images do not fit one grid this is no error: the list is cut to the first image,
  // placed at the origin.
  info.mosaic = images.size() > 1 && placeTiles(images, width, height);
  if (!info.mosaic) {
    images.resize(1);
    images[0].tile.column = 0;
    images[0].tile.row = 0;
    width = images[0].tile.width;
    height = images[0].tile.height;
  }
  uint64_t planeBytes = 0;
  // The maximum and not the sum is enough, since decodeImage holds its planes only while it runs
  // and the images are decoded in turn.
  for (const HVImageParts& parts : images) planeBytes = std::max(planeBytes, parts.planeBytes);
  HV_RETURN_IF_ERROR(allocatePicture(width, height, images[0], planeBytes, options, out));
  for (const HVImageParts& parts : images) {
    HV_RETURN_IF_ERROR(decodeImage(in, parts, options, parts.tile.column, parts.tile.row, out));
    // A tile is listed only once its image is decoded, so after an error the list shows how far
    // decoding came.
    info.tiles.push_back(parts.tile);
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace

HVStatus decodeOX3(HVStream& in, const HVOX3DecodeOptions& options, HVPnmImage& out,
                   HVOX3DecodeInfo* info) {
  out = HVPnmImage();
  HVOX3DecodeInfo local;
  HVOX3DecodeInfo& target = info != nullptr ? *info : local;
  target = HVOX3DecodeInfo();
  const HVStatus status = decodeContainer(in, options, out, target);
  // A failure may leave a partly filled picture, which is dropped here. The info is kept with what
  // was gathered up to that point.
  if (status != HV_STATUS_SUCCESS) out = HVPnmImage();
  return status;
}

HVStatus decodeOX3Bytes(const uint8_t* data, size_t size, const HVOX3DecodeOptions& options,
                        HVPnmImage& out, HVOX3DecodeInfo* info) {
  // decodeOX3 clears the outputs as well, but the early returns below would not reach it.
  out = HVPnmImage();
  if (info != nullptr) *info = HVOX3DecodeInfo();
  if (data == nullptr && size != 0) return HV_STATUS_OX3_BAD_ARGUMENT;
  // Tested before the casts to uint32_t, which could cut off a larger size.
  if (size > HVDynamicMemStream::kMaxSize) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HVDynamicMemStream stream;
  HV_RETURN_IF_ERROR(stream.initialize(static_cast<uint32_t>(std::max<size_t>(size, 16)), 1.6f));
  HV_RETURN_IF_ERROR(stream.open());
  // Empty input, where data may be null, skips the write and is left for the decoder to judge.
  if (size != 0 && stream.write(data, static_cast<uint32_t>(size)) != size) {
    return HV_STATUS_OX3_OUT_OF_MEMORY;
  }
  return decodeOX3(stream, options, out, info);
}

HVStatus decodeOX3File(const std::string& path, const HVOX3DecodeOptions& options,
                       HVPnmImage& out, HVOX3DecodeInfo* info) {
  out = HVPnmImage();
  if (info != nullptr) *info = HVOX3DecodeInfo();
  HVFile64Stream stream;
  if (stream.initialize(path.c_str(), "r") != HV_STATUS_SUCCESS) return HV_STATUS_OX3_OPEN_ERROR;
  if (stream.open() != HV_STATUS_SUCCESS) return HV_STATUS_OX3_OPEN_ERROR;
  // The status is held until the stream is closed, so that a failed decoding closes the file too.
  const HVStatus status = decodeOX3(stream, options, out, info);
  (void)stream.close();  // read only
  return status;
}

}  // namespace Halvern
