/*
 * Produces changed copies of a file held in memory, for tests that need descriptions the encoder
 * would not write. Edits pass through one path: the bytes are parsed into an item tree, a callback
 * changes the tree, and the tree is written to a new stream. The description and region edits are
 * layers on that path, while a metadata item is simply appended to the bytes. The reduced image
 * chains encoding, a region edit and decoding.
 */
#include "tests/ox3/description_edit_testutil.h"

#include <memory>

#include "ox3/item.h"
#include "ox3/item_tree.h"
#include "support/mem_stream.h"
#include "tests/ox3/ox3_bytes.h"
#include "tools/fixture_files.h"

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
  // Assigned only after the write has succeeded, so a failure leaves the output empty.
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
          // Image 0 stands for all images, so the loop goes on after a match.
          if (imageId != 0 && node->key().index2 != imageId) continue;
          HVOX3Item* item = nullptr;
          HV_RETURN_IF_ERROR(node->load(item));
          auto* info = dynamic_cast<HVOX3ImageInfoItem*>(item);
          if (info == nullptr || info->desc() == nullptr) return HV_STATUS_OX3_FORMAT_ERROR;
          // The edit works on a copy, which then replaces the item's description and passes into
          // its ownership.
          auto desc = std::make_unique<HVOX3ImageDesc>(*info->desc());
          edit(*desc);
          info->setImageDesc(std::move(desc));
          changed = true;
        }
        return changed ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_ARGUMENT;
      },
      out);
}

HVStatus withRegion(const std::vector<uint8_t>& bytes, uint32_t imageId, const HVRect& region,
                    uint8_t firstLevel, std::vector<uint8_t>& out) {
  // The callback returns nothing, so the result of validate() leaves it through this variable. The
  // first failure is kept when several images are edited.
  HVStatus valid = HV_STATUS_SUCCESS;
  const HVStatus status = withEditedDescription(
      bytes, imageId,
      [&](HVOX3ImageDesc& desc) {
        desc.validRegion = region;
        desc.firstLevel = firstLevel;
        if (valid == HV_STATUS_SUCCESS) valid = desc.validate();
      },
      out);
  // The file was written even if the description is invalid, so the output has to be emptied here.
  // The validation's status comes before that of the tree.
  if (valid != HV_STATUS_SUCCESS) {
    out.clear();
    return valid;
  }
  return status;
}

std::vector<uint8_t> withMetadataItem(std::vector<uint8_t> file, uint32_t imageId,
                                      const std::vector<uint8_t>& content) {
  OX3Bytes item;
  item.item(HV_OX3_ITEM_POSITIONED_BLOB, HV_OX3_ITEM_ID_METADATA, 0, imageId,
            lengthPrefixed(content));
  file.insert(file.end(), item.bytes.begin(), item.bytes.end());
  return file;
}

HVStatus reducedImage(const HVPnmImage& image, uint8_t levels, HVPnmImage& out,
                      const HVOX3EncodeOptions& options) {
  std::vector<uint8_t> file;
  HV_RETURN_IF_ERROR(encodeOX3ToBytes(image, options, file));
  uint32_t width = 0;
  uint32_t height = 0;
  HV_RETURN_IF_ERROR(sizeAtLevel(image.width, image.height, levels, width, height));
  std::vector<uint8_t> reduced;
  // Corners are inclusive, hence the - 1. The region is given in pixels of the first level: 5
  // columns at one level make 3, so it runs from 0 to 2.
  HV_RETURN_IF_ERROR(withRegion(file, 1,
                                HVRect(0, 0, static_cast<int32_t>(width) - 1,
                                       static_cast<int32_t>(height) - 1),
                                levels, reduced));
  return decodeFirstImage(reduced, out);
}

}  // namespace Halvern::test
