// Hand-made variants of fixture files: the description of one image
// rewritten field by field, the rest of the file copied; a metadata item
// appended; and the reduced images that such a rewritten file decodes to.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "support/status.h"
#include "tools/ox3_encoder.h"
#include "tools/pnm.h"

namespace Halvern {
class HVOX3ItemTree;
}

namespace Halvern::test {

// Reads the file's item tree, applies `edit` to it and writes the file again
// into `out` (empty on failure): the statuses of the edit and of the tree.
HV_MUST_USE HVStatus withEditedTree(const std::vector<uint8_t>& bytes,
                        const std::function<HVStatus(HVOX3ItemTree&)>& edit,
                        std::vector<uint8_t>& out);

// Applies `edit` to the description of image `imageId` (every image when 0)
// and writes the file again. No check of the edited description: the point
// is to make descriptions the readers must refuse. HV_STATUS_OX3_BAD_ARGUMENT
// when no image matched; the statuses of the item tree.
HV_MUST_USE HVStatus withEditedDescription(const std::vector<uint8_t>& bytes, uint32_t imageId,
                               const std::function<void(HVOX3ImageDesc&)>& edit,
                               std::vector<uint8_t>& out);

// Rewrites the description of image `imageId` (every image when 0): its
// valid region and first level, which must make a valid description. The
// rest of the file is copied.
HV_MUST_USE HVStatus withRegion(const std::vector<uint8_t>& bytes, uint32_t imageId, const HVRect& region,
                    uint8_t firstLevel, std::vector<uint8_t>& out);

// Appends a metadata item of image `imageId` holding `content` to a file.
std::vector<uint8_t> withMetadataItem(std::vector<uint8_t> file, uint32_t imageId,
                                      const std::vector<uint8_t>& content);

// The image reduced `levels` times by the 5/3 low-pass, as the fixture
// encoder and decoder do it: encodes the image with the options (lossless
// by default; options.levels must be at least `levels`) and decodes the file
// after its description was given a first level (the whole region).
HV_MUST_USE HVStatus reducedImage(const HVPnmImage& image, uint8_t levels, HVPnmImage& out,
                      const HVOX3EncodeOptions& options = HVOX3EncodeOptions());

}  // namespace Halvern::test
