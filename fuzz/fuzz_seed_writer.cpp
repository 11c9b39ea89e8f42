// Writes the seed corpora of the fuzz targets, made by the system's own
// writers: `fuzz_seed_writer DIR` fills DIR/container (the seeds of the
// container and decoder targets), DIR/packet_stream, DIR/codeblock and
// DIR/codeblock_roundtrip.
#include <sys/stat.h>

#include <cstdint>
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
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"

using namespace Halvern;

namespace {

using Bytes = std::vector<uint8_t>;

bool writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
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
  uint32_t seed = 0x2545F491u;
  for (uint16_t& s : image.samples) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<uint16_t>(((seed >> 16) & 0x3F) + (&s - image.samples.data()) % 97);
  }
  return image;
}

void be(Bytes& out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An item with a one-byte index2 and an eight-byte length.
void item(Bytes& out, uint8_t type, uint8_t index0, uint8_t index2, const Bytes& payload,
          uint8_t flagA = 0, uint8_t flagB = 0) {
  const bool flags = flagA != 0 || flagB != 0;
  out.push_back(static_cast<uint8_t>(type | (flags ? 0x40 : 0)));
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

Bytes streamBytes(HVDynamicMemStream& s) { return Bytes(s.data(), s.data() + s.size()); }

// A hand-made file with every item type: a description with a region
// record, metadata, an auxiliary record with both pixels, an empty packet
// stream, an embedded stream and an item of a type without a class.
bool handMadeFile(Bytes& out) {
  out = {'o', 'v', 'r', 'n', 3, 0, 26, 0x73};
  HVOX3ImageDesc desc(5, 40, 30, 2, 3, 32, 16, HV_OX3_DATATYPE_UINT8, 0, 255,
                      HV_OX3_COLOURSPACE_RGB, 0, HV_OX3_COLOURTRANSFORM_RCT, 0, 1, 0, true, 1, 2);
  desc.validRegion = HVRect{2, 3, 30, 25};
  desc.adjusted = true;
  auto info = fuzz::emptyMemoryStream();
  if (!info || writeImageInfoPayload(*info, desc, HV_OX3_DESC_FLAG_NEW_ITEM) != HV_STATUS_SUCCESS) {
    return false;
  }
  item(out, 1, 0, 5, streamBytes(*info));
  Bytes meta = {0, 0, 0, 4, 'm', 'e', 't', 'a'};
  item(out, 2, 1, 5, meta);
  HVOX3AuxRecord record;
  record.setTransform(100.0, 200.0, 0.0, 0.0, 0.5, -0.5);
  record.hasExtraWord = true;
  record.extraWord = 7;
  record.noDataPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT8);
  record.backgroundPixel = std::make_unique<HVPixel>(HV_COLORSPACE_RGB, 3, HV_DATATYPE_UINT16);
  auto aux = fuzz::emptyMemoryStream();
  if (!aux || record.write(*aux) != HV_STATUS_SUCCESS) return false;
  Bytes auxItem;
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
  auto stream = fuzz::memoryStreamOver(file.data(), file.size());
  if (!stream) return false;
  HVOX3FileContainer container(stream.get(), true);
  if (container.initialize() != HV_STATUS_SUCCESS) return false;
  HVOX3Item* found = nullptr;
  const HVOX3ItemKey key(HV_OX3_ITEM_PACKET_STREAM, HVOX3WildcardIndex, HVOX3WildcardIndex,
                         HVOX3WildcardIndex);
  std::vector<HVOX3Item*> items;
  if (container.findAllItems(key, items) != HV_STATUS_SUCCESS || items.empty()) return false;
  found = items.front();
  const auto* packets = dynamic_cast<const HVOX3PacketStreamItem*>(found);
  if (packets == nullptr || packets->packetDataEnd < packets->packetDataPosition ||
      packets->packetDataEnd > static_cast<int64_t>(file.size())) {
    return false;
  }
  data.assign(file.begin() + packets->packetDataPosition, file.begin() + packets->packetDataEnd);
  return true;
}

int writeContainerSeeds(const std::string& dir) {
  int written = 0;
  struct Case {
    uint32_t width, height;
    uint16_t bands;
    uint32_t order, layout;
    bool optimizable;
    uint32_t tile;
  };
  const Case cases[] = {
      {16, 16, 1, 1, 2, true, 0},
      {24, 20, 3, 5, 0, false, 0},
      {20, 12, 1, 1, 3, true, 0},
      {32, 32, 1, 1, 2, true, 16},
  };
  for (const Case& c : cases) {
    HVOX3EncodeOptions options;
    options.levels = 1;
    options.codeBlockSize = 8;
    options.packetOrder = c.order;
    options.packetLayout = c.layout;
    options.optimizable = c.optimizable;
    options.tileWidth = c.tile;
    options.tileHeight = c.tile;
    options.worldTransform = true;
    Bytes file;
    const HVPnmImage image = makeImage(c.width, c.height, c.bands);
    if (encodeOX3ToBytes(image, options, file) != HV_STATUS_SUCCESS) {
      std::fprintf(stderr, "fuzz_seed_writer: encoding a container seed failed\n");
      continue;
    }
    written += writeFile(dir + "/encoded_" + std::to_string(written), file);
  }
  Bytes hand;
  if (handMadeFile(hand)) written += writeFile(dir + "/hand_made", hand);
  return written;
}

int writePacketSeeds(const std::string& dir) {
  int written = 0;
  for (size_t s = 0; s < fuzz::fuzzImageShapeCount(); ++s) {
    const fuzz::HVFuzzImageShape& shape = fuzz::fuzzImageShape(static_cast<uint8_t>(s));
    // mode: layout index, order bit, model index, optimizable bit.
    const uint8_t modes[] = {0x00 | 0x08 | 0x20, 0x01 | 0x10, 0x02 | 0x04 | 0x20, 0x01 | 0x80};
    for (uint8_t mode : modes) {
      const uint32_t layouts[4] = {0, 2, 3, 2};
      HVOX3EncodeOptions options;
      options.levels = shape.levels;
      options.codeBlockSize = shape.codeBlockSize;
      options.packetOrder = (mode & 4) != 0 ? 5 : 1;
      options.packetLayout = layouts[mode & 3];
      options.optimizable = (mode & 0x20) != 0;
      options.colorTransform = HV_OX3_COLOURTRANSFORM_NONE;
      Bytes file, data;
      if (encodeOX3ToBytes(makeImage(shape.width, shape.height, shape.bands), options, file) !=
              HV_STATUS_SUCCESS ||
          !packetData(file, data)) {
        std::fprintf(stderr, "fuzz_seed_writer: packet seed %zu/%d failed\n", s, mode);
        continue;
      }
      Bytes seed = {mode, static_cast<uint8_t>(s)};
      seed.insert(seed.end(), data.begin(), data.end());
      written +=
          writeFile(dir + "/shape" + std::to_string(s) + "_mode" + std::to_string(mode), seed);
    }
  }
  return written;
}

int writeCodeBlockSeeds(const std::string& dir) {
  int written = 0;
  for (size_t s = 0; s < fuzz::fuzzImageShapeCount(); ++s) {
    const fuzz::HVFuzzImageShape& shape = fuzz::fuzzImageShape(static_cast<uint8_t>(s));
    auto desc = fuzz::makeFuzzImageDesc(shape, false, 1, 2);
    for (uint8_t subband : {uint8_t{0}, static_cast<uint8_t>(desc->subbandCount - 1u)}) {
      for (bool raw : {false, true}) {
        const HVOX3BlockGeometry geometry(*desc, subband, 0);
        const size_t plane = size_t{geometry.blockWidth} * geometry.blockHeight;
        std::vector<int32_t> samples(plane * shape.bands);
        for (size_t i = 0; i < samples.size(); ++i) {
          samples[i] = static_cast<int32_t>((i * 37) % 61) - 30;
        }
        std::vector<const int32_t*> planes(shape.bands);
        for (uint16_t b = 0; b < shape.bands; ++b) planes[b] = samples.data() + plane * b;
        std::vector<HVOX3Packet> packets(size_t{shape.bands} * HV_OX3_PLANES_PER_BAND);
        std::vector<HVOX3Packet*> bands(shape.bands);
        for (uint16_t b = 0; b < shape.bands; ++b) {
          bands[b] = packets.data() + size_t{b} * HV_OX3_PLANES_PER_BAND;
        }
        HVOX3CodeBlockEncoder encoder(geometry, planes.data(), bands.data());
        HVDistortionTables tables;
        tables.weight = subbandEnergyFactor(subband);
        if (encoder.encode(tables, false, raw) != HV_STATUS_SUCCESS) continue;
        Bytes seed = {static_cast<uint8_t>(s), subband, 0};
        for (size_t i = 0; i < packets.size(); ++i) {
          const HVOX3Packet& p = packets[i];
          if (!p.isLoaded()) continue;
          const uint32_t length = p.length < 0xFFFF ? p.length : 0xFFFF;
          seed.push_back(static_cast<uint8_t>(i));
          seed.push_back(p.isRaw() ? 0x80 : 0);
          be(seed, length, 2);
          seed.insert(seed.end(), p.data, p.data + length);
        }
        written += writeFile(dir + "/shape" + std::to_string(s) + "_sub" + std::to_string(subband) +
                                 (raw ? "_raw" : "_mq"),
                             seed);
      }
    }
  }
  return written;
}

int writeRoundTripSeeds(const std::string& dir) {
  int written = 0;
  for (size_t s = 0; s < fuzz::fuzzImageShapeCount(); ++s) {
    for (uint8_t flags : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xE0}}) {
      Bytes seed = {static_cast<uint8_t>(s), static_cast<uint8_t>(s), 0, flags};
      for (int i = 0; i < 24; ++i) be(seed, static_cast<uint16_t>((i * 7919) ^ (i << 9)), 2);
      written +=
          writeFile(dir + "/shape" + std::to_string(s) + "_flags" + std::to_string(flags), seed);
    }
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub :
       {"", "/container", "/packet_stream", "/codeblock", "/codeblock_roundtrip"}) {
    ::mkdir((dir + sub).c_str(), 0755);
  }
  const int container = writeContainerSeeds(dir + "/container");
  const int packets = writePacketSeeds(dir + "/packet_stream");
  const int blocks = writeCodeBlockSeeds(dir + "/codeblock");
  const int trips = writeRoundTripSeeds(dir + "/codeblock_roundtrip");
  std::printf("seeds: %d container, %d packet_stream, %d codeblock, %d codeblock_roundtrip\n",
              container, packets, blocks, trips);
  return container > 0 && packets > 0 && blocks > 0 && trips > 0 ? 0 : 1;
}
