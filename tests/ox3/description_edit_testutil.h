// Hand-made variants of fixture files: the description of one image
// rewritten field by field, the rest of the file copied.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ox3/image_desc.h"
#include "support/status.h"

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

}  // namespace Halvern::test
