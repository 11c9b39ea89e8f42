// The fixture encoder: pixels to OX3 files, built from the system's own
// parts (forward 5/3 analysis and colour transform, code-block encoder,
// packet writers, image description, auxiliary record, item tree).
//
// Every pass of every code block is kept, so the files are lossless: the
// fixture decoder (tools/ox3_decoder.h) gives back every sample bit-exact.
// An image may be cut into a grid of tiles; each tile becomes one image of
// the file (image ids 1, 2, ... in raster order) with an auxiliary record
// whose world transform places it in the grid.
//
// The defaults are the settings the optimizer writes: packet order 1,
// layout 2, optimizable, 64 x 64 blocks, a level count that suits the size,
// the colour transform for images of three or more bands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/status.h"
#include "support/stream.h"
#include "tools/forward_wavelet.h"
#include "tools/encode_source.h"
#include "tools/pnm.h"

namespace Halvern {

// Level count, colour transform and data type chosen from the image.
constexpr uint8_t kOX3EncodeAutoLevels = 0xFF;
constexpr uint32_t kOX3EncodeAutoColorTransform = 0;
constexpr uint32_t kOX3EncodeAutoBits = 0;

struct HVOX3EncodeOptions {
  uint8_t levels = kOX3EncodeAutoLevels;  // 0 to 63, or automatic
  uint16_t codeBlockSize = 64;            // from 1; the description's block-count limits apply
  // 1 none, 4 or 7 the reversible colour transform (three bands or more);
  // automatic: 4 for three bands or more, else 1.
  uint32_t colorTransform = kOX3EncodeAutoColorTransform;
  // 8 (uint8) or 16 (uint16); automatic: the image's own.
  uint32_t bits = kOX3EncodeAutoBits;
  uint32_t packetOrder = 1;   // 1 or 5
  uint32_t packetLayout = 2;  // 0, 2 or 3
  bool optimizable = true;    // the packets carry their distortion keys
  // Tile size of the grid; 0 for the whole side in one tile.
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  // Writes an auxiliary record with the world transform of each tile. Always
  // done for a grid of several tiles, which the world transform places.
  bool worldTransform = false;
  double xOrigin = 0.0;  // upper-left corner of the whole image
  double yOrigin = 0.0;
  double xResolution = 1.0;
  double yResolution = -1.0;  // rows run southwards whatever its sign
  // Metadata items (kOX3EncodeMetadataPerImage, kOX3EncodeMetadataContainer,
  // both or none) with the image size, the georeferencing above and an area
  // of interest; tools/fixture_metadata.h.
  uint32_t metadata = 0;
};

// A level count that suits a tile: halving until the smaller side is at most
// 32 samples, at most 5 levels. Order 1 numbers only tiles wider than
// 2^(levels - 1); the answer keeps to that.
uint8_t defaultLevelCount(uint32_t width, uint32_t height);

// The colour space code an encoded image of `bands` bands gets: greyscale
// for 1, RGB for 3, multiband otherwise.
uint32_t colourSpaceForBands(uint16_t bands);

// The forward 5/3 analysis of the tile of `image` at (x0, y0) of the given
// size, all bands, into `levels` levels: the same planes as
// forwardWavelet53 (its test oracle) over that tile, computed row by row so
// that the column passes run along memory. Errors as
// HVSubbandPlanes::initialize, and HV_STATUS_OX3_BAD_ARGUMENT for a tile
// outside the image.
HV_MUST_USE HVStatus analyseTile53(const HVPnmImage& image, uint32_t x0, uint32_t y0, uint32_t width,
                       uint32_t height, uint8_t levels, HVSubbandPlanes& out);

// Encodes the image into `out` at its position: the file header, then the
// items of every tile, tile after tile. HV_STATUS_OX3_BAD_ARGUMENT for options the image or
// the parts cannot take (an empty image, no bands, a level count above 63,
// a block size below 5, an order or layout no writer has, a colour
// transform over fewer than three bands or with another code, 8 bits for
// samples above 255, an order-1 tile too narrow for its levels, a tile grid
// of more than 2^31 tiles); HV_STATUS_OX3_FORMAT_ERROR for a tile whose
// description fails validation (too many blocks); HV_STATUS_OX3_OUT_OF_MEMORY
// when working memory cannot be had; the statuses of the parts and the
// stream (a short write is HV_STATUS_OX3_WRITE_ERROR).
// The source is asked for one tile at a time, in raster order of the grid,
// so memory holds one tile's work (and whatever the source keeps) however
// large the image; a failing source ends the encoding with its status.
HV_MUST_USE HVStatus encodeOX3(HVEncodeSource& source, const HVOX3EncodeOptions& options, HVStream& out);
// The same for an image in memory (a sample count that does not match its
// size is HV_STATUS_OX3_BAD_ARGUMENT).
HV_MUST_USE HVStatus encodeOX3(const HVPnmImage& image, const HVOX3EncodeOptions& options, HVStream& out);
// The same into a byte vector (cleared first).
HV_MUST_USE HVStatus encodeOX3ToBytes(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                          std::vector<uint8_t>& out);
// The same into a new file; HV_STATUS_OX3_OPEN_ERROR when it cannot be made.
HV_MUST_USE HVStatus encodeOX3File(HVEncodeSource& source, const HVOX3EncodeOptions& options,
                       const std::string& path);
HV_MUST_USE HVStatus encodeOX3File(const HVPnmImage& image, const HVOX3EncodeOptions& options,
                       const std::string& path);

}  // namespace Halvern
