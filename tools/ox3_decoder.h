// The fixture decoder: OX3 files to pixels, built from the parts that exist
// (container, packet reader and store, code-block decoder, colour-transform
// holder, inverse 5/3 synthesis).
//
// It decodes the file's first image at full resolution (its valid region at
// its first level), or, when the file holds several native images whose
// world transforms place them on one pixel grid (the tiles of the fixture
// encoder), all of them as one mosaic picture.
//
// Files are outside input: every size is checked against a memory limit
// before anything is allocated, and a corrupt or truncated file gives a
// status, never a crash or a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ox3/packet_store.h"
#include "support/status.h"
#include "support/stream.h"
#include "tools/pnm.h"

namespace Halvern {

struct HVOX3DecodeOptions {
  // Compose every tile when the images form a grid; else the first image.
  bool mosaic = true;
  // The packet store's memory model: 1 old, 2 full, 3 partial (layout 2).
  uint32_t memoryModel = HV_OX3_PACKET_MEMORY_FULL;
  // Images (or mosaics) whose samples and coefficients would take more than
  // this many bytes are refused.
  uint64_t maxBytes = uint64_t{1} << 31;
};

// What the decoder found of one image.
struct HVOX3DecodedTile {
  uint32_t imageId = 0;
  uint32_t width = 0;  // the decoded size (the valid region)
  uint32_t height = 0;
  uint8_t levels = 0;
  uint8_t firstLevel = 0;
  uint16_t bands = 0;
  uint16_t codeBlockSize = 0;
  uint32_t dataType = 0;
  uint32_t colourSpace = 0;
  uint32_t colourTransform = 0;
  uint32_t packetOrder = 0;
  uint32_t packetLayout = 0;
  bool optimizable = false;
  uint64_t packetCount = 0;
  // The auxiliary record's world transform, when it has one.
  bool hasTransform = false;
  double xOrigin = 0.0;
  double yOrigin = 0.0;
  double xResolution = 0.0;
  double yResolution = 0.0;
  // The tile's place in the decoded picture.
  uint32_t column = 0;
  uint32_t row = 0;
};

struct HVOX3DecodeInfo {
  uint32_t imageCount = 0;            // images the file lists
  std::vector<HVOX3DecodedTile> tiles;  // the images decoded, in file order
  bool mosaic = false;
};

// Decodes the file in `in` (its whole content from position 0).
// HV_STATUS_READER_INVALID_FORMAT for a file without images;
// HV_STATUS_READER_UNKNOWN_TILE_FORMAT when the image to decode is an
// embedded OX2 stream; HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE for data types
// other than uint8 and uint16; HV_STATUS_OX3_FORMAT_ERROR for an image
// without its description or packet stream, or whose parts do not agree;
// HV_STATUS_OX3_OUT_OF_MEMORY for sizes beyond options.maxBytes; the
// statuses of the parts (container, packet reader and store, synthesis).
// out (and info) are cleared first.
HV_MUST_USE HVStatus decodeOX3(HVStream& in, const HVOX3DecodeOptions& options, HVPnmImage& out,
                   HVOX3DecodeInfo* info = nullptr);
HV_MUST_USE HVStatus decodeOX3Bytes(const uint8_t* data, size_t size, const HVOX3DecodeOptions& options,
                        HVPnmImage& out, HVOX3DecodeInfo* info = nullptr);
// HV_STATUS_OX3_OPEN_ERROR when the file cannot be opened.
HV_MUST_USE HVStatus decodeOX3File(const std::string& path, const HVOX3DecodeOptions& options,
                       HVPnmImage& out, HVOX3DecodeInfo* info = nullptr);

}  // namespace Halvern
