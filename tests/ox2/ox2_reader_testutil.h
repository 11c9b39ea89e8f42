// OX2 streams for the reader tests: images whose decoded pixels are known
// exactly, with optional metadata, crop field and removed levels.
//
// A stream without levels holds one subband, the image itself, coded with
// the fixed one-byte code at step 1: index k decodes to k (k in 0 ... 75).
// A stream with levels holds only its coarsest low-pass band, constant,
// with step 2^levels: every pixel at every magnification decodes to the
// constant (the detail bands are absent, so they are zero).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "image/metadata.h"
#include "tools/ox2_stream_writer.h"

namespace Halvern::ox2test {

using Bytes = std::vector<uint8_t>;

// A database holding only "IMAGE::NO_DITHER".
HVMetadataDatabase noDitherMetadata();

// A stream without levels of the given size and band count whose band b at
// (x, y) holds value(x, y, b), in 8 x 8 blocks.
Stream patternStream(uint32_t width, uint32_t height, uint32_t bands,
                     const std::function<int(int32_t, int32_t, uint32_t)>& value);
// A stream of `levels` levels whose every pixel of band 0 is `value` (the
// other bands 0, so that a three-band image is grey).
Stream constantStream(uint32_t width, uint32_t height, uint32_t bands, uint32_t levels, int value);
// Adds the metadata block to the stream.
void setMetadata(Stream& stream, const HVMetadataDatabase& database);

// The value patternStream tests use.
int patternValue(int32_t x, int32_t y, uint32_t band);

}  // namespace Halvern::ox2test
