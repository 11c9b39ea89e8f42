// Metadata blocks for fixture files: what an image's metadata item holds
// when the fixture encoder is asked for one.
#pragma once

#include <cstdint>
#include <vector>

#include "image/geo_coord.h"
#include "support/status.h"

namespace Halvern {

// Which metadata items the fixture encoder writes (a bit set).
constexpr uint32_t kOX3EncodeMetadataNone = 0;
constexpr uint32_t kOX3EncodeMetadataPerImage = 1;  // (1, 0, image id) for every tile
constexpr uint32_t kOX3EncodeMetadataContainer = 2;  // (1, 0, 0) for the whole image

// The content of a metadata item (a binary metadata block without markers)
// for an image of the given size: "IMAGE::WIDTH", "IMAGE::HEIGHT", the
// georeferencing and one area of interest, the central rectangle of half the
// size (weight 2). Statuses of the metadata parts.
HV_MUST_USE HVStatus fixtureMetadataBytes(uint32_t width, uint32_t height, const HVGeoCoord& geo,
                              std::vector<uint8_t>& out);

}  // namespace Halvern
