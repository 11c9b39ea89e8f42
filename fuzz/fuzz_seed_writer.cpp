// Writes the seed corpora of the fuzz targets, made by the system's own
// writers: `fuzz_seed_writer DIR [PICTURE.pgm|PICTURE.ppm ...]` fills
// DIR/<target without _fuzz> for every target. The image seeds (OX2 reader,
// tiled reader, level transcoder, optimizer) are made from the pictures
// given (small crops of photographs for long runs), else from small
// synthetic pictures.
#include <sys/stat.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ox3/aux_record.h"
#include "ox3/codeblock_decoder.h"
#include "ox3/codeblock_encoder.h"
#include "ox3/container.h"
#include "ox3/image_desc.h"
#include "ox3/item.h"
#include "image/metadata.h"
#include "image/metadata_block.h"
#include "tools/forward_wavelet.h"
#include "tools/ox2_stream_writer.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"
#include "tools/synthetic_image.h"

using namespace Halvern;

namespace {

using Bytes = std::vector<uint8_t>;

bool writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The file is closed even after a short write, and a failed close counts as failure because
  // buffered bytes may only reach the disk then. Callers add the result to their counters, so only
  // complete files are counted.
  return std::fclose(f) == 0 && ok;
}

// A textured picture, so that every block has passes.
HVPnmImage makeImage(uint32_t width, uint32_t height, uint16_t bands) {
  HVPnmImage image;
  image.width = width;
  image.height = height;
  image.bands = bands;
  image.maxValue = 255;
  image.samples.resize(size_t{width} * height * bands);
  // The fixed start value makes each run produce the same picture for the same size, and so the
  // same seeds.
  uint32_t seed = 0x2545F491u;
  for (uint16_t& s : image.samples) {
    seed = seed * 1103515245u + 12345u;
    // Six pseudo-random bits (0 to 63) are added to a ramp of the sample's index modulo 97 (0 to
    // 96), so the sum is at most 159 and stays below maxValue.
    s = static_cast<uint16_t>(((seed >> 16) & 0x3F) + (&s - image.samples.data()) % 97);
  }
  return image;
}

// Appends the low `width` bytes of `v`, most significant first: v = 5 with width 4 gives 0, 0, 0,
// 5. The width must not exceed 8, the size of `v` in bytes.
void be(Bytes& out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An item with a one-byte index2 and an eight-byte length.
void item(Bytes& out, uint8_t type, uint8_t index0, uint8_t index2, const Bytes& payload,
          uint8_t flagA = 0, uint8_t flagB = 0) {
  // Either flag being nonzero puts both flag bytes in the item, and bit 0x40 of the type byte
  // announces them. The packet item of handMadeFile passes 0 and 1, so its type byte 4 becomes
  // 0x44.
  const bool flags = flagA != 0 || flagB != 0;
  out.push_back(static_cast<uint8_t>(type | (flags ? 0x40 : 0)));
  // Bit 0x40 here tells whether an index0 byte follows, so it has to agree with the condition on
  // the next line. The metadata item (type 2, index0 1, index2 5, eight bytes of payload) starts
  // 0x02, 0x47, 0x01, then 0, 0, 0, 5 and the eight-byte length 8.
  out.push_back(static_cast<uint8_t>((index0 != 0 ? 0x40 : 0) | 0x04 | 0x03));
  if (index0 != 0) out.push_back(index0);
  be(out, index2, 4);
  if (flags) {
    out.push_back(flagA);
    out.push_back(flagB);
  }
  be(out, payload.size(), 8);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Copies from the start of the buffer to its size, whatever the stream's position is, so a stream
// just written needs no rewind. The copy stays valid after the stream is gone.
Bytes streamBytes(HVDynamicMemStream& s) { return Bytes(s.data(), s.data() + s.size()); }

// A hand-made file with every item type: a description with a region
// record, metadata, an auxiliary record with both pixels, an empty packet
// stream, an embedded stream and an item of a type without a class.
bool handMadeFile(Bytes& out) {
  out = {'o', 'v', 'r', 'n', 3, 0, 26, 0x73};
  // The first argument, 5, is also the index2 given to the description's item and to the metadata,
  // auxiliary and packet items below; the last two items use 6.
  HVOX3ImageDesc desc(5, 40, 30, 2, 3, 32, 16, HV_OX3_DATATYPE_UINT8, 0, 255,
                      HV_OX3_COLOURSPACE_RGB, 0, HV_OX3_COLOURTRANSFORM_RCT, 0, 1, 0, true, 1, 2);
  desc.validRegion = HVRect{2, 3, 30, 25};
  desc.adjusted = true;
  auto info = fuzz::emptyMemoryStream();
  if (!info || writeImageInfoPayload(*info, desc, HV_OX3_DESC_FLAG_NEW_ITEM) != HV_STATUS_SUCCESS) {
    return false;
  }
  item(out, 1, 0, 5, streamBytes(*info));
  // The first four bytes hold the big-endian length 4 of the text that follows, the same kind of
  // prefix that the auxiliary item gets below.
  Bytes meta = {0, 0, 0, 4, 'm', 'e', 't', 'a'};
  item(out, 2, 1, 5, meta);
  HVOX3AuxRecord record;
  record.setTransform(100.0, 200.0, 0.0, 0.0, 0.5, -0.5);
  record.hasExtraWord = true;
  record.extraWord = 7;
  // The two pixels differ in sample type, one of 8 and one of 16 bits, so the record carries both
  // sample sizes.
  record.noDataPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  record.backgroundPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  auto aux = fuzz::emptyMemoryStream();
  if (!aux || record.write(*aux) != HV_STATUS_SUCCESS) return false;
  Bytes auxItem;
  // The record's size goes in front of its bytes, so it must be written to a stream of its own
  // before this payload can be put together.
  be(auxItem, aux->size(), 4);
  const Bytes auxBytes = streamBytes(*aux);
  auxItem.insert(auxItem.end(), auxBytes.begin(), auxBytes.end());
  item(out, 2, 3, 5, auxItem);
  item(out, 4, 0, 5, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1);
  item(out, 7, 0, 6, {'o', 'v', 'r', 'n', 2, 0, 1, 2, 3, 4});
  item(out, 9, 0, 6, {1, 2, 3});
  return true;
}

// The packet data of the file's first packet stream.
bool packetData(const Bytes& file, Bytes& data) {
  // The container works on this stream through a plain pointer. Declared first, the stream is
  // destroyed last and outlives the container.
  auto stream = fuzz::memoryStreamOver(file.data(), file.size());
  if (!stream) return false;
  HVOX3FileContainer container(stream.get(), true);
  if (container.initialize() != HV_STATUS_SUCCESS) return false;
  HVOX3Item* found = nullptr;
  // The wildcards leave all three indices open, so only the item type decides the match.
  const HVOX3ItemKey key(HV_OX3_ITEM_PACKET_STREAM, HVOX3WildcardIndex, HVOX3WildcardIndex,
                         HVOX3WildcardIndex);
  std::vector<HVOX3Item*> items;
  if (container.findAllItems(key, items) != HV_STATUS_SUCCESS || items.empty()) return false;
  found = items.front();
  const auto* packets = dynamic_cast<const HVOX3PacketStreamItem*>(found);
  // The range is checked against the file before it is used for iterators below; an end before the
  // start or past the file makes the function fail with `data` unchanged.
  if (packets == nullptr || packets->packetDataEnd < packets->packetDataPosition ||
      packets->packetDataEnd > static_cast<int64_t>(file.size())) {
    return false;
  }
  data.assign(file.begin() + packets->packetDataPosition, file.begin() + packets->packetDataEnd);
  return true;
}

// Encoder options of a seed file: square tiles of `tile` (0: none) and a
// world transform.
HVOX3EncodeOptions seedOptions(uint8_t levels, uint16_t block, uint32_t order, uint32_t layout,
                               bool optimizable, uint32_t tile) {
  HVOX3EncodeOptions options;
  options.levels = levels;
  options.codeBlockSize = block;
  options.packetOrder = order;
  options.packetLayout = layout;
  options.optimizable = optimizable;
  options.tileWidth = tile;
  options.tileHeight = tile;
  options.worldTransform = true;
  return options;
}

// Returns the number of files written, as the other writers do, and main treats 0 as a failed
// corpus. It runs once for the container target and once for the decoder target, which thus get
// the same seeds.
int writeContainerSeeds(const std::string& dir) {
  int written = 0;
  struct Case {
    uint32_t width, height;
    uint16_t bands;
    uint32_t order, layout;
    bool optimizable;
    uint32_t tile;
  };
  // The columns are width, height, bands, order, layout, optimizable and tile. The last row cuts a
  // 32 x 32 picture into tiles of 16, four in all; the others are untiled.
  const Case cases[] = {
      {16, 16, 1, 1, 2, true, 0},
      {24, 20, 3, 5, 0, false, 0},
      {20, 12, 1, 1, 3, true, 0},
      {32, 32, 1, 1, 2, true, 16},
  };
  for (const Case& c : cases) {
    const HVOX3EncodeOptions options = seedOptions(1, 8, c.order, c.layout, c.optimizable, c.tile);
    Bytes file;
    const HVPnmImage image = makeImage(c.width, c.height, c.bands);
    if (encodeOX3ToBytes(image, options, file) != HV_STATUS_SUCCESS) {
      std::fprintf(stderr, "fuzz_seed_writer: encoding a container seed failed\n");
      continue;
    }
    // The number in the name is the count so far, so a case that failed to encode leaves no gap in
    // the names.
    written += writeFile(dir + "/encoded_" + std::to_string(written), file);
  }
  Bytes hand;
  if (handMadeFile(hand)) written += writeFile(dir + "/hand_made", hand);
  return written;
}

// For each table shape and mode, a whole file is encoded and only its packet data kept, behind a
// mode byte and a shape byte. A combination that cannot be encoded or read back is reported and
// left out, and the rest go on.
int writePacketSeeds(const std::string& dir) {
  int written = 0;
  for (size_t s = 0; s < fuzz::fuzzImageShapeCount(); ++s) {
    const fuzz::HVFuzzImageShape& shape = fuzz::fuzzImageShape(static_cast<uint8_t>(s));
    // mode: layout index, order bit, model index, optimizable bit.
    const uint8_t modes[] = {0x00 | 0x08 | 0x20, 0x01 | 0x10, 0x02 | 0x04 | 0x20, 0x01 | 0x80};
    for (uint8_t mode : modes) {
      // The low two bits of the mode index this list. Mode 0x26 (38) takes entry 2, layout 3; bit
      // 4 selects order 5 and bit 0x20 makes the file optimizable. The bits 0x08, 0x10 and 0x80 do
      // not affect the encoding and only travel in the seed's first byte.
      const uint32_t layouts[4] = {0, 2, 3, 2};
      HVOX3EncodeOptions options;
      options.levels = shape.levels;
      options.codeBlockSize = shape.codeBlockSize;
      options.packetOrder = (mode & 4) != 0 ? 5 : 1;
      options.packetLayout = layouts[mode & 3];
      options.optimizable = (mode & 0x20) != 0;
      // makeFuzzImageDesc also states no colour transform, so the packets fit a description built
      // by it for the same shape.
      options.colorTransform = HV_OX3_COLOURTRANSFORM_NONE;
      Bytes file, data;
      if (encodeOX3ToBytes(makeImage(shape.width, shape.height, shape.bands), options, file) !=
              HV_STATUS_SUCCESS ||
          !packetData(file, data)) {
        std::fprintf(stderr, "fuzz_seed_writer: packet seed %zu/%d failed\n", s, mode);
        continue;
      }
      // The shape's index is below 128, so takeFuzzImageShape would read it as a table selector
      // and use up no further shape bytes.
      Bytes seed = {mode, static_cast<uint8_t>(s)};
      seed.insert(seed.end(), data.begin(), data.end());
      written +=
          writeFile(dir + "/shape" + std::to_string(s) + "_mode" + std::to_string(mode), seed);
    }
  }
  return written;
}

// Codes a block of `bandCount` bands and appends each of its loaded packets
// to the seed: the `head` bytes, the packet's slot, its raw flag, two bytes
// of length and its bytes. False (the seed unchanged) when the encoder fails.
bool appendCodedBlock(const HVOX3BlockGeometry& geometry, const int32_t* const* planes,
                      uint16_t bandCount, uint8_t subband, bool raw, const Bytes& head,
                      Bytes& seed) {
  // One flat array holds the packets of all bands, HV_OX3_PLANES_PER_BAND to a band, and `bands`
  // points at each band's first one. The array must not be resized while those pointers are in
  // use. A slot number therefore carries both band and plane: slot / HV_OX3_PLANES_PER_BAND is the
  // band.
  std::vector<HVOX3Packet> packets(size_t{bandCount} * HV_OX3_PLANES_PER_BAND);
  std::vector<HVOX3Packet*> bands(bandCount);
  for (uint16_t b = 0; b < bandCount; ++b) {
    bands[b] = packets.data() + size_t{b} * HV_OX3_PLANES_PER_BAND;
  }
  HVOX3CodeBlockEncoder encoder(geometry, planes, bands.data());
  HVDistortionTables tables;
  tables.weight = subbandEnergyFactor(subband);
  if (encoder.encode(tables, false, raw) != HV_STATUS_SUCCESS) return false;
  for (size_t slot = 0; slot < packets.size(); ++slot) {
    const HVOX3Packet& p = packets[slot];
    if (!p.isLoaded()) continue;
    // The length field has two bytes, so a longer packet is cut to 65535. The same value limits
    // the bytes copied below, which keeps field and data in step: a packet of 70000 bytes is
    // stored as 65535 with 65535 bytes behind it.
    const uint32_t length = p.length < 0xFFFF ? p.length : 0xFFFF;
    // The head is repeated before every packet, not once for the block. Code-block seeds pass an
    // empty one, and the level transcoder seeds pass the block's number.
    seed.insert(seed.end(), head.begin(), head.end());
    seed.push_back(static_cast<uint8_t>(slot));
    seed.push_back(p.isRaw() ? 0x80 : 0);
    be(seed, length, 2);
    seed.insert(seed.end(), p.data, p.data + length);
  }
  return true;
}

int writeCodeBlockSeeds(const std::string& dir) {
  int written = 0;
  for (size_t s = 0; s < fuzz::fuzzImageShapeCount(); ++s) {
    const fuzz::HVFuzzImageShape& shape = fuzz::fuzzImageShape(static_cast<uint8_t>(s));
    auto desc = fuzz::makeFuzzImageDesc(shape, false, 1, 2);
    // Takes the first and the last subband, which are the same one when the description has only
    // one.
    for (uint8_t subband : {uint8_t{0}, static_cast<uint8_t>(desc->subbandCount - 1u)}) {
      for (bool raw : {false, true}) {
        const HVOX3BlockGeometry geometry(*desc, subband, 0);
        const size_t plane = size_t{geometry.blockWidth} * geometry.blockHeight;
        std::vector<int32_t> samples(plane * shape.bands);
        for (size_t i = 0; i < samples.size(); ++i) {
          // Gives values from -30 to 30: i = 0 gives -30, i = 1 gives 7 and i = 2 gives 74 % 61 -
          // 30 = -17. The cast comes before the subtraction, since in size_t a remainder below 30
          // would wrap instead of turning negative.
          samples[i] = static_cast<int32_t>((i * 37) % 61) - 30;
        }
        std::vector<const int32_t*> planes(shape.bands);
        // The bands lie one after another in `samples`, each exactly one block in size, so the
        // rows carry no padding.
        for (uint16_t b = 0; b < shape.bands; ++b) planes[b] = samples.data() + plane * b;
        Bytes seed = {static_cast<uint8_t>(s), subband, 0};
        if (!appendCodedBlock(geometry, planes.data(), shape.bands, subband, raw, {}, seed)) {
          continue;
        }
        written += writeFile(dir + "/shape" + std::to_string(s) + "_sub" + std::to_string(subband) +
                                 (raw ? "_raw" : "_mq"),
                             seed);
      }
    }
  }
  return written;
}

// Writes up to three seeds per shape, each 52 bytes long: a four-byte head ending in the flags,
// then 24 values of two bytes.
int writeRoundTripSeeds(const std::string& dir) {
  int written = 0;
  for (size_t s = 0; s < fuzz::fuzzImageShapeCount(); ++s) {
    for (uint8_t flags : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xE0}}) {
      Bytes seed = {static_cast<uint8_t>(s), static_cast<uint8_t>(s), 0, flags};
      // The cast keeps the low 16 bits, which matters from i = 9 on, where i * 7919 is 71271. For
      // i = 1 the value is 0x1EEF ^ 0x0200 = 0x1CEF, stored as 0x1C, 0xEF.
      for (int i = 0; i < 24; ++i) be(seed, static_cast<uint16_t>((i * 7919) ^ (i << 9)), 2);
      written +=
          writeFile(dir + "/shape" + std::to_string(s) + "_flags" + std::to_string(flags), seed);
    }
  }
  return written;
}

int writeMetadataBlockSeeds(const std::string& dir) {
  int written = 0;
  // Serialises one database into a fresh stream and saves it. On failure it returns without a file
  // and without counting one.
  const auto block = [&](const HVMetadataDatabase& database, const std::string& name) {
    auto out = fuzz::emptyMemoryStream();
    HVMetadataBinaryWriter writer(&database, out.get(), false);
    if (!out || writer.write() != HV_STATUS_SUCCESS) return;
    written += writeFile(dir + "/" + name, streamBytes(*out));
  };
  HVMetadataDatabase empty;
  block(empty, "empty");
  HVMetadataDatabase typed;
  // A seed that misses a record is not written.
  bool added = true;
  const auto add = [&](HVMetadataRecord&& record) {
    if (typed.add(std::move(record)) != HV_STATUS_SUCCESS) added = false;
  };
  const uint8_t u8[6] = {1, 2, 3, 4, 5, 6};
  // The six bytes of `u8` are the 2 x 3 elements these dimensions describe, so the two arrays have
  // to change together. The 2 passed before `dims` is the number of dimensions, while the records
  // of plain arrays below pass an element count there.
  const uint32_t dims[2] = {2, 3};
  add(HVMetadataRecord("A::MATRIX", HV_METADATA_TYPE_UINT8, u8, 2, dims));
  const int8_t s8 = -5;
  add(HVMetadataRecord("B::S8", HV_METADATA_TYPE_SINT8, &s8));
  const uint16_t u16[2] = {640, 480};
  add(HVMetadataRecord(HV_TAG_IMAGE_WIDTH, HV_METADATA_TYPE_UINT16, u16, 2));
  const int16_t s16 = -300;
  add(HVMetadataRecord("C::S16", HV_METADATA_TYPE_SINT16, &s16));
  // The signed values are negative so that the sign has to survive, and this one, like the -300
  // above, does not fit the next smaller integer type.
  const int32_t s32 = -70000;
  add(HVMetadataRecord("D::S32", HV_METADATA_TYPE_SINT32, &s32));
  const float f32[2] = {1.5f, -2.25f};
  add(HVMetadataRecord("E::F32", HV_METADATA_TYPE_FLOAT32, f32, 2));
  const double xy[2] = {100.5, 200.25};
  add(HVMetadataRecord(HV_TAG_IMAGE_XY_ORIGIN, HV_METADATA_TYPE_FLOAT64, xy, 2));
  const char* texts[3] = {"an autumn photograph", "", "of leaves"};
  add(HVMetadataRecord(HV_TAG_USER_COMMENTS, HV_METADATA_TYPE_STRING, texts, 3));
  if (added) block(typed, "typed");
  return written;
}

int writeWorldFileSeeds(const std::string& dir) {
  const char* const texts[] = {"1.0\n0.0\n0.0\n-1.0\n100.0\n200.0\n",
                               "0.5 0.1 -0.1 -0.5 -12345.678 98765.4321\n",
                               "  2.5e-3 \r\n0\r\n0\r\n-2.5e-3\r\n1e5\r\n-1e5\r\n"};
  int written = 0;
  for (const char* text : texts) {
    // The range stops before the terminating zero, so the file holds the text alone. The three
    // texts separate their six numbers by line feeds, by spaces, and by carriage return and line
    // feed with exponents and stray blanks.
    written += writeFile(dir + "/text" + std::to_string(written),
                         Bytes(text, text + std::string(text).size()));
  }
  return written;
}

// Record sets in the form wkt_fuzz reads (a road byte, then key, type, count
// and value-selector bytes; the numbers index the target's tables).
int writeWktSeeds(const std::string& dir) {
  // The count byte is one less than the number of selectors that follow: 0 is followed by one and
  // 7 by eight. In geotiff_geographic, road 0 is followed by key 0, type 0, count 0, selector 2
  // and then key 4, type 0, count 0, selector 11. One byte too many or too few in a row shifts
  // every record after it.
  const struct {
    const char* name;
    Bytes bytes;
  } seeds[] = {
      {"geotiff_projected", {0, 0, 0, 0, 1, 1, 0, 0, 1, 12, 0, 0, 12, 30, 2, 1, 9, 14, 31, 2, 0, 1,
                             32, 2, 0, 1}},
      {"geotiff_geographic", {0, 0, 0, 0, 2, 4, 0, 0, 11}},
      {"geotiff_user_defined", {0, 0, 0, 0, 1, 12, 0, 0, 13, 15, 0, 0, 1, 18, 2, 0, 15, 19, 2, 0,
                                0, 22, 2, 0, 8, 20, 2, 0, 9, 21, 2, 0, 0, 8, 0, 0, 19, 6, 0, 0, 15,
                                13, 3, 0, 14}},
      {"epsg", {1, 28, 0, 0, 12, 36, 0, 0, 17, 35, 0, 0, 15}},
      {"img_utm", {2, 39, 3, 0, 0, 38, 3, 0, 5, 40, 3, 0, 0, 47, 0, 0, 1, 48, 0, 0, 6, 41, 2, 7,
                   0, 0, 0, 0, 0, 0, 0, 0, 42, 3, 0, 9, 43, 2, 0, 3, 44, 2, 0, 4}},
      {"img_transverse_mercator", {2, 40, 3, 0, 3, 47, 0, 0, 7, 41, 2, 7, 3, 4, 8, 10, 11, 9, 0,
                                   0, 42, 3, 0, 11, 43, 2, 0, 5, 44, 2, 0, 4, 38, 3, 0, 7}},
      {"img_local", {2, 39, 3, 0, 12, 38, 3, 0, 6}},
      {"all_roads", {3, 0, 0, 0, 1, 12, 0, 0, 12, 28, 0, 0, 12, 36, 0, 0, 17, 35, 0, 0, 15, 39, 3,
                     0, 0, 38, 3, 0, 5}},
  };
  int written = 0;
  for (const auto& seed : seeds) written += writeFile(dir + "/" + seed.name, seed.bytes);
  return written;
}

// The pictures of the image seeds: those given, else small synthetic ones.
std::vector<HVPnmImage> seedPictures(int argc, char** argv) {
  std::vector<HVPnmImage> pictures;
  // Pictures start at argv[2], because argv[1] is the output directory.
  for (int i = 2; i < argc; ++i) {
    HVPnmImage picture;
    if (readPnmFile(argv[i], picture) == HV_STATUS_SUCCESS) {
      pictures.push_back(std::move(picture));
    } else {
      std::fprintf(stderr, "fuzz_seed_writer: %s is no picture\n", argv[i]);
    }
  }
  // The synthetic pictures step in both when none were named and when none of the named ones could
  // be read. One readable picture is enough to leave them out.
  if (!pictures.empty()) return pictures;
  const struct {
    uint32_t width, height;
    uint16_t bands;
    HVSyntheticPattern pattern;
  } specs[] = {{40, 24, 3, HVSyntheticPattern::Mixed}, {33, 21, 1, HVSyntheticPattern::Texture}};
  for (const auto& s : specs) {
    HVSyntheticSpec spec;
    spec.width = s.width;
    spec.height = s.height;
    spec.bands = s.bands;
    spec.pattern = s.pattern;
    HVPnmImage picture;
    // A pattern that cannot be made is dropped, so the list may come back empty. The writers that
    // take pictures then write nothing, and main reports failure.
    if (makeSyntheticImage(spec, picture) == HV_STATUS_SUCCESS) pictures.push_back(picture);
  }
  return pictures;
}

Bytes withHead(const Bytes& head, const Bytes& body) {
  Bytes out = head;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

int writeOX2ReaderSeeds(const std::string& dir, const std::vector<HVPnmImage>& pictures) {
  int written = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    Bytes stream;
    if (ox2test::imageStream(pictures[i], stream) != HV_STATUS_SUCCESS) continue;
    // Each picture's stream is saved under two mode bytes, followed by the picture's index in one
    // byte.
    for (uint8_t mode : {uint8_t{0x00}, uint8_t{0x06}}) {
      written += writeFile(dir + "/picture" + std::to_string(i) + "_mode" + std::to_string(mode),
                           withHead({mode, static_cast<uint8_t>(i)}, stream));
    }
  }
  return written;
}

// Native files of several option sets, and the picture as an OX2 tile.
std::vector<Bytes> imageFiles(const HVPnmImage& picture) {
  struct Case {
    uint8_t levels;
    uint16_t block;
    uint32_t order, layout, tile;
    bool optimizable;
  };
  const Case cases[] = {{2, 8, 1, 2, 0, true}, {1, 16, 5, 0, 0, false}, {2, 8, 1, 3, 0, true},
                        {1, 8, 1, 2, 24, true}};
  std::vector<Bytes> files;
  for (const Case& c : cases) {
    const HVOX3EncodeOptions options =
        seedOptions(c.levels, c.block, c.order, c.layout, c.optimizable, c.tile);
    Bytes file;
    // A case that fails to encode is left out, so positions in the result match the rows of
    // `cases` only when all of them succeed.
    if (encodeOX3ToBytes(picture, options, file) == HV_STATUS_SUCCESS) files.push_back(file);
  }
  auto stream = fuzz::emptyMemoryStream();
  ox2test::WorldPlacement placement;
  placement.present = true;
  if (stream && ox2test::encodeOX2Container(picture, placement, *stream) == HV_STATUS_SUCCESS) {
    // The OX2 file goes in last, and writeOptimizerSeeds relies on this place to leave it out.
    files.push_back(streamBytes(*stream));
  }
  return files;
}

int writeTiledReaderSeeds(const std::string& dir, const std::vector<HVPnmImage>& pictures) {
  int written = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::vector<Bytes> files = imageFiles(pictures[i]);
    for (size_t f = 0; f < files.size(); ++f) {
      // Files at even positions get mode 0x04 and those at odd positions 0x01, so with five files
      // the modes run 4, 1, 4, 1, 4.
      const uint8_t mode = static_cast<uint8_t>(f & 1 ? 0x01 : 0x04);
      written += writeFile(dir + "/picture" + std::to_string(i) + "_file" + std::to_string(f),
                           withHead({mode, static_cast<uint8_t>(f)}, files[f]));
    }
  }
  return written;
}

int writeOptimizerSeeds(const std::string& dir, const std::vector<HVPnmImage>& pictures) {
  // Option heads: a ratio target; two-pass with a crop; level removal and
  // re-blocking; a region of interest.
  const Bytes heads[] = {{0x01, 128, 0, 0, 0, 255, 255, 0},
                         {0x07, 100, 0, 32, 40, 200, 180, 0},
                         {0x18, 0, 1, 0, 0, 0, 0, 1},
                         {0x20, 0, 0, 0, 0, 0, 0, 7}};
  int written = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::vector<Bytes> files = imageFiles(pictures[i]);
    // Written as f + 1 < size rather than f < size - 1, because size - 1 would wrap to a huge
    // number for an empty list.
    for (size_t f = 0; f + 1 < files.size(); ++f) {  // the native files
      // Adding the picture's index shifts the pairing. Files 0 to 3 of picture 0 get heads 0, 1,
      // 2, 3, and those of picture 1 get heads 1, 2, 3, 0, so further pictures bring new
      // combinations.
      const Bytes& head = heads[(i + f) % (sizeof(heads) / sizeof(heads[0]))];
      written += writeFile(dir + "/picture" + std::to_string(i) + "_file" + std::to_string(f),
                           withHead(head, files[f]));
    }
  }
  return written;
}

// The real wavelet coefficients of each picture, coded block by block, in
// the form level_transcoder_fuzz reads (its own shape bytes, subband,
// output block size, then the packets of every block).
int writeLevelTranscoderSeeds(const std::string& dir, const std::vector<HVPnmImage>& pictures) {
  int written = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    HVPnmImage picture = pictures[i];
    // The seed stores each side less one in a single byte, so 256 is the largest side it can
    // express. Larger pictures are cut to their upper left part.
    const uint32_t width = std::min<uint32_t>(picture.width, 256);
    const uint32_t height = std::min<uint32_t>(picture.height, 256);
    const uint8_t levels = 2;
    const uint16_t blockSize = 16;
    fuzz::HVFuzzImageShape shape{width, height, levels, picture.bands, blockSize};
    auto desc = fuzz::makeFuzzImageDesc(shape, false, 1, 2);
    HVSubbandPlanes planes;
    // The description is validated before its subbands and blocks are used, and the transform
    // covers the same clipped width and height. A picture that fails either step yields no seeds.
    if (desc->validate() != HV_STATUS_SUCCESS ||
        analyseTile53(picture, 0, 0, width, height, levels, planes) != HV_STATUS_SUCCESS) {
      continue;
    }
    for (uint8_t subband : {uint8_t{0}, static_cast<uint8_t>(desc->subbandCount - 1u)}) {
      // 0x80 is the lowest selector that makes takeFuzzImageShape build a shape from the next five
      // bytes. Each is stored so that decoding restores it: a width of 40 is stored as 39 and read
      // as 1 + 39, and a block size of 16 as 15 and read as 1 + 15 % 64.
      Bytes seed = {0x80,
                    static_cast<uint8_t>(width - 1),
                    static_cast<uint8_t>(height - 1),
                    levels,
                    static_cast<uint8_t>(picture.bands - 1),
                    static_cast<uint8_t>(blockSize - 1),
                    subband,
                    static_cast<uint8_t>(subband == 0 ? 7 : 4)};
      // The block number has to fit the one-byte head passed below. Even a full 256 x 256 plane
      // has only 256 blocks of 16 x 16, so the highest number is 255. A block that fails to encode
      // adds nothing, and the others still go into the seed.
      for (uint32_t block = 0; block < desc->blockCount(subband); ++block) {
        const HVOX3BlockGeometry geometry(*desc, subband, block);
        const HVRect rect = desc->blockRect(subband, block);
        const uint32_t stride = planes.width(subband);
        std::vector<const int32_t*> bandPlanes(picture.bands);
        for (uint16_t b = 0; b < picture.bands; ++b) {
          // Points at the block's first coefficient in the subband's plane, whose rows are
          // `stride` apart. With a stride of 20, a block at (16, 16) starts at 16 * 20 + 16 = 336.
          bandPlanes[b] = planes.plane(subband, b) + size_t{static_cast<uint32_t>(rect.y0)} * stride +
                          static_cast<uint32_t>(rect.x0);
        }
        // The encoder reads rows of the block's width: copy them out.
        const size_t area = size_t{geometry.blockWidth} * geometry.blockHeight;
        std::vector<int32_t> samples(area * picture.bands);
        for (uint16_t b = 0; b < picture.bands; ++b) {
          for (uint32_t y = 0; y < geometry.blockHeight; ++y) {
            std::copy_n(bandPlanes[b] + size_t{y} * stride, geometry.blockWidth,
                        samples.data() + area * b + size_t{y} * geometry.blockWidth);
          }
          // Only after its rows are copied is the band's pointer moved to the packed copy; moved
          // earlier, the loop above would read the still empty buffer. The copy lives until the
          // end of this pass, past the encoding.
          bandPlanes[b] = samples.data() + area * b;
        }
        (void)appendCodedBlock(geometry, bandPlanes.data(), picture.bands, subband, false,
                               {static_cast<uint8_t>(block)}, seed);
      }
      written += writeFile(dir + "/picture" + std::to_string(i) + "_sub" + std::to_string(subband),
                           seed);
    }
  }
  return written;
}

}  // namespace

// Returns 2 without a directory argument, 1 when some corpus received no file and 0 otherwise.
// Single seeds that fail do not change the result as long as their corpus has another.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer DIR [PICTURE.pgm|PICTURE.ppm ...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<HVPnmImage> pictures = seedPictures(argc, argv);
  ::mkdir(dir.c_str(), 0755);
  // mkdir creates one level at a time, so the parent has to be made first. Its results are ignored
  // because a directory left from an earlier run is no error; one that is really missing shows up
  // as a count of 0.
  for (const char* sub : {"container", "decoder", "packet_stream", "codeblock",
                          "codeblock_roundtrip", "metadata_block", "world_file", "wkt",
                          "ox2_reader", "tiled_reader", "level_transcoder", "optimizer"}) {
    ::mkdir((dir + "/" + sub).c_str(), 0755);
  }
  // The writers run while this array is initialised, in the order of its rows, so the directories
  // above must exist by now.
  const struct {
    const char* name;
    int count;
  } corpora[] = {
      {"container", writeContainerSeeds(dir + "/container")},
      {"decoder", writeContainerSeeds(dir + "/decoder")},
      {"packet_stream", writePacketSeeds(dir + "/packet_stream")},
      {"codeblock", writeCodeBlockSeeds(dir + "/codeblock")},
      {"codeblock_roundtrip", writeRoundTripSeeds(dir + "/codeblock_roundtrip")},
      {"metadata_block", writeMetadataBlockSeeds(dir + "/metadata_block")},
      {"world_file", writeWorldFileSeeds(dir + "/world_file")},
      {"wkt", writeWktSeeds(dir + "/wkt")},
      {"ox2_reader", writeOX2ReaderSeeds(dir + "/ox2_reader", pictures)},
      {"tiled_reader", writeTiledReaderSeeds(dir + "/tiled_reader", pictures)},
      {"level_transcoder", writeLevelTranscoderSeeds(dir + "/level_transcoder", pictures)},
      {"optimizer", writeOptimizerSeeds(dir + "/optimizer", pictures)},
  };
  bool complete = true;
  std::printf("seeds:");
  for (const auto& c : corpora) {
    std::printf(" %d %s", c.count, c.name);
    // All counts are printed even after an empty corpus is found, so one run shows every target
    // that lacks seeds.
    complete = complete && c.count > 0;
  }
  std::printf("\n");
  return complete ? 0 : 1;
}
