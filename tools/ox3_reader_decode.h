// Decoding OX3 files through the system's own readers: the file is opened
// as a container, the tiled reader shows all its images as one mosaic, and
// the mosaic is read at full resolution strip by strip into a picture.
//
// The compressed file is never held in memory: the container reads its items
// from the stream as the readers ask for them, and the strips pass through
// one strip-sized buffer. Only the decoded picture is kept whole, and its
// size is checked against a limit before it is allocated.
//
// This is the road that ox3decode takes; the fixture decoder
// (tools/ox3_decoder.h) is built from the lower parts and serves the tests as
// an independent check of it.
#pragma once

#include <cstdint>
#include <string>

#include "support/status.h"
#include "support/stream.h"
#include "tools/pnm.h"

namespace Halvern {

struct HVOX3ReaderDecodeOptions {
  // Refuse, before any decoding, pictures that PGM and PPM cannot hold
  // (band counts other than 1 and 3).
  bool pnmBandsOnly = false;
  // Pictures whose samples (two bytes each in memory) would take more than
  // this many bytes are refused before anything is allocated.
  uint64_t maxBytes = uint64_t{1} << 31;
};

// Decodes the whole mosaic of the OX3 file in `stream` (borrowed; opened and
// closed by the container as it needs it; its content from position 0).
// The picture's maximum value is the mosaic's maximum pixel value (the
// largest over its bands), raised to the largest decoded sample should a
// tile hold more. HV_STATUS_IMAGE_UNSUPPORTED_DATATYPE for data types other
// than uint8 and uint16; HV_STATUS_IMAGE_UNSUPPORTED_BANDS with
// options.pnmBandsOnly for other band counts than 1 and 3;
// HV_STATUS_OX3_OUT_OF_MEMORY for pictures beyond options.maxBytes;
// HV_STATUS_NO_MEMORY when working memory cannot be had; the statuses of the
// container, the tiled reader and its read. out is cleared first and stays
// empty on failure.
HV_MUST_USE HVStatus decodeOX3WithReaders(HVStream* stream, const HVOX3ReaderDecodeOptions& options,
                              HVPnmImage& out);
// The same from a file; HV_STATUS_OX3_OPEN_ERROR when it cannot be opened.
HV_MUST_USE HVStatus decodeOX3FileWithReaders(const std::string& path, const HVOX3ReaderDecodeOptions& options,
                                  HVPnmImage& out);

}  // namespace Halvern
