#include "tests/ox3/description_edit_testutil.h"

#include <memory>

#include "ox3/item.h"
#include "ox3/item_tree.h"
#include "tests/optimizer/tile_optimizer_testutil.h"

namespace Halvern::test {

HVStatus withEditedTree(const std::vector<uint8_t>& bytes,
                        const std::function<HVStatus(HVOX3ItemTree&)>& edit,
                        std::vector<uint8_t>& out) {
  out.clear();
  std::unique_ptr<HVStream> in = memoryStreamOf(bytes);
  if (!in) return HV_STATUS_OX3_IO_ERROR;
  HVOX3ItemTree tree;
  HV_RETURN_IF_ERROR(tree.initialize());
  HV_RETURN_IF_ERROR(tree.read(*in));
  HV_RETURN_IF_ERROR(edit(tree));
  std::unique_ptr<HVStream> target(newMemoryStream());
  if (!target) return HV_STATUS_OX3_IO_ERROR;
  HV_RETURN_IF_ERROR(tree.write(*target));
  out = streamBytes(*target);
  return HV_STATUS_SUCCESS;
}

HVStatus withEditedDescription(const std::vector<uint8_t>& bytes, uint32_t imageId,
                               const std::function<void(HVOX3ImageDesc&)>& edit,
                               std::vector<uint8_t>& out) {
  return withEditedTree(
      bytes,
      [&](HVOX3ItemTree& tree) -> HVStatus {
        bool changed = false;
        for (const auto& node : tree.nodes()) {
          if (node->key().type != HV_OX3_ITEM_IMAGE_INFO) continue;
          if (imageId != 0 && node->key().index2 != imageId) continue;
          HVOX3Item* item = nullptr;
          HV_RETURN_IF_ERROR(node->load(item));
          auto* info = dynamic_cast<HVOX3ImageInfoItem*>(item);
          if (info == nullptr || info->desc() == nullptr) return HV_STATUS_OX3_FORMAT_ERROR;
          auto desc = std::make_unique<HVOX3ImageDesc>(*info->desc());
          edit(*desc);
          info->setImageDesc(std::move(desc));
          changed = true;
        }
        return changed ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_ARGUMENT;
      },
      out);
}

}  // namespace Halvern::test
