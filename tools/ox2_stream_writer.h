// A small builder of OX2 stream bytes for tests and fuzz seeds: header with
// its marker fields, subband segments with tile entries, band code segments,
// blocks and the metadata segment, laid out one after the other with every
// offset patched in. Blocks are given as bytes (marker FF A3 included); the
// fixed-code helpers make blocks whose every coefficient is one byte.
//
// Pictures become OX2 streams without levels (imageStream), and OX3 files
// holding such a stream as their one embedded image (encodeOX2Container).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ox3/geometry.h"
#include "support/mem_stream.h"
#include "support/status.h"
#include "support/stream.h"
#include "tools/pnm.h"

namespace Halvern::ox2test {

struct Band {
  bool present = true;
  uint8_t counts[16] = {};
  std::vector<uint8_t> symbols;
  float step = 1.0f;
  uint32_t blockWidth = 4;
  uint32_t blockHeight = 4;
  // One entry per block, row-major over the tile; each begins with FF A3.
  std::vector<std::vector<uint8_t>> blocks;
};

struct Tile {
  HVRect rect;
  std::vector<Band> bands;  // one per band of the stream
};

struct Subband {
  bool present = true;  // false: offset 0 in the header
  uint8_t ditherX = 0;
  uint8_t ditherY = 0;
  std::vector<Tile> tiles;  // empty: tile count 0
};

struct Stream {
  uint8_t version[3] = {1, 1, 7};
  uint32_t bands = 1;
  uint32_t levels = 0;
  uint32_t width = 1;
  uint32_t height = 1;
  std::vector<Subband> subbands;  // 3 * levels + 1 of them
  bool hasMetadata = false;
  std::vector<uint8_t> metadata;  // the bytes behind FF D1
  bool hasCrop = false;
  int32_t crop[4] = {0, 0, 0, 0};
  int32_t removedLevels = 0;
  bool endMarker = true;                     // FF D3 behind the fields
  std::vector<uint8_t> trailer = {0xFF, 0xD9};  // the stream's last bytes
};

// Where the builder put things.
struct Layout {
  std::vector<uint32_t> subbandOffsets;
  // [subband][tile][band]: band code segment offsets (0 for absent).
  std::vector<std::vector<std::vector<uint32_t>>> bandOffsets;
  // [subband][tile][band][block]: block offsets.
  std::vector<std::vector<std::vector<std::vector<uint32_t>>>> blockOffsets;
  uint32_t metadataOffset = 0;
};

std::vector<uint8_t> buildStream(const Stream& stream, Layout* layout = nullptr);

void putU32(std::vector<uint8_t>& out, uint32_t v);

// The code in which every symbol 107 ... 255 (coefficient s - 180) has an
// eight-bit code: coefficient v (-73 ... 75) is the byte v + 73.
void setFixedCode(Band& band);
// A band of the tile coded with the fixed code; value(x, y) gives the
// coefficient at subband position (x, y).
Band fixedCodeBand(const HVRect& tileRect, uint32_t blockWidth, uint32_t blockHeight,
                   const std::function<int(int32_t, int32_t)>& value);
// A block that is only its marker (all coefficients 0).
std::vector<uint8_t> emptyBlock();

// A memory stream holding the bytes, open and at position 0; null when it
// cannot be made.
std::unique_ptr<HVDynamicMemStream> memoryStream(const std::vector<uint8_t>& bytes);

// The picture (1 or 3 bands) as a stream without levels, in 8 x 8 blocks of
// the fixed code, undithered (its metadata says so). Samples are quantised
// with one step for every band, the smallest whole step that the fixed
// code's range holds (4 for 8-bit samples); three bands are stored as the
// Y, I, Q that the reader's colour conversion turns back into them. Decoded,
// a grey sample is within half a step of the picture's, a colour sample
// within three steps. HV_STATUS_OX3_BAD_ARGUMENT for another band count or
// an empty picture.
HV_MUST_USE HVStatus imageStream(const HVPnmImage& image, std::vector<uint8_t>& out);

// Where the embedded image lies in the world (an auxiliary record is
// written only when `present`).
struct WorldPlacement {
  bool present = false;
  double xOrigin = 0.0;
  double yOrigin = 0.0;
  double xResolution = 1.0;
  double yResolution = -1.0;
};

// An OX3 file whose one image (id 1) is the picture's OX2 stream, held in a
// type-7 item, with its auxiliary record when placed. The errors of
// imageStream and of the item tree and stream.
HV_MUST_USE HVStatus encodeOX2Container(const HVPnmImage& image, const WorldPlacement& placement,
                            HVStream& out);
// The same into a new file; HV_STATUS_OX3_OPEN_ERROR when it cannot be made,
// HV_STATUS_OX3_WRITE_ERROR when it cannot be closed.
HV_MUST_USE HVStatus encodeOX2ContainerFile(const HVPnmImage& image, const WorldPlacement& placement,
                                const std::string& path);

}  // namespace Halvern::ox2test
