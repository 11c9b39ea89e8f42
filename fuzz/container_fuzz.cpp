// Fuzz target: the bytes as a whole OX3 file in a memory stream. Opens the
// container, lists the images, loads every item, reads each native image's
// description, auxiliary record and packet-stream head, copies every type-2
// item, opens each embedded stream, and writes the tree to a memory stream.
// What was written from a file that opened must open again with as many
// top-level items.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ox3/aux_record.h"
#include "ox3/container.h"
#include "ox3/image_desc.h"
#include "ox3/item.h"

using namespace Halvern;

namespace {

// Gives the fuzz target the tree to write.
class FuzzContainer final : public HVOX3FileContainer {
 public:
  using HVOX3FileContainer::HVOX3FileContainer;
  HVOX3ItemTree* tree() { return mutableTree(); }
};

[[noreturn]] void fail(const char* what, HVStatus status) {
  std::fprintf(stderr, "container_fuzz: %s (status %d)\n", what, static_cast<int>(status));
  std::abort();
}

void loadEverything(HVOX3ItemTree& tree) {
  for (const auto& node : tree.nodes()) {
    HVOX3Item* item = nullptr;
    (void)node->load(item, true);
    // A second load answers the kept item.
    HVOX3Item* again = nullptr;
    if (node->load(again, true) == HV_STATUS_SUCCESS && item != nullptr && again != item) {
      fail("a second load made a new item", HV_STATUS_SUCCESS);
    }
  }
}

void readImages(FuzzContainer& container) {
  for (const HVOX3ImageEntry& entry : container.imageList()) {
    if (entry.kind == HV_OX3_IMAGE_OX2) {
      std::unique_ptr<HVStream> embedded;
      if (container.openEmbeddedImage(entry.imageId, embedded) == HV_STATUS_SUCCESS && embedded) {
        uint8_t buffer[64];
        if (embedded->open() == HV_STATUS_SUCCESS) {
          (void)embedded->read(buffer, sizeof(buffer));
          (void)embedded->seek(0, HV_SEEK_END);
          (void)embedded->close();
        }
      }
      continue;
    }
    HVOX3Item* item = nullptr;
    (void)container.findFirstItem(
        HVOX3ItemKey(HV_OX3_ITEM_IMAGE_INFO, HVOX3WildcardIndex, HVOX3WildcardIndex,
                     entry.imageId),
        item);
    uint32_t colourSpace = 0;
    if (auto* info = dynamic_cast<HVOX3ImageInfoItem*>(item); info && info->desc()) {
      const HVOX3ImageDesc& desc = *info->desc();
      if (desc.validate() != HV_STATUS_SUCCESS) fail("a loaded description fails validate", 0);
      colourSpace = desc.colourSpace;
      HVRect rect;
      (void)desc.regionAtLevel(1, false, true, rect);
      for (uint32_t c = 0; c < desc.subbandCount; ++c) {
        if (desc.blockCount(c) != 0) (void)desc.blockRect(c, desc.blockCount(c) - 1);
      }
    }
    if (HVOX3ContainerIndex* index = container.indexHolder()) {
      bool present = false;
      HVOX3AuxRecord record;
      (void)readImageAuxRecord(*index, entry.imageId, present, record, colourSpace);
    }
    item = nullptr;
    (void)container.findFirstItem(
        HVOX3ItemKey(HV_OX3_ITEM_PACKET_STREAM, HVOX3WildcardIndex, HVOX3WildcardIndex,
                     entry.imageId),
        item);
  }
  std::shared_ptr<const HVOX3ItemIdList> ids = container.typeTwoIds();
  HVOX3ContainerIndex* index = container.indexHolder();
  if (ids && index) {
    for (const HVOX3ItemId& id : ids->ids) {
      auto out = fuzz::emptyMemoryStream();
      if (out) (void)index->copyItem(id, *out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = fuzz::memoryStreamOver(data, size);
  if (!stream) return 0;
  size_t topLevel = 0;
  std::unique_ptr<HVDynamicMemStream> written;
  {
    FuzzContainer container(stream.get(), true);
    if (container.initialize() != HV_STATUS_SUCCESS) return 0;
    readImages(container);
    loadEverything(*container.tree());
    topLevel = container.tree()->nodeCount();
    written = fuzz::emptyMemoryStream();
    if (!written) return 0;
    if (container.tree()->write(*written) != HV_STATUS_SUCCESS) return 0;
  }
  // What was written opens again, with every top-level item.
  if (written->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) fail("seek", 1);
  FuzzContainer again(written.get(), true);
  const HVStatus status = again.initialize();
  if (status != HV_STATUS_SUCCESS) fail("a written tree does not open", status);
  if (again.tree()->nodeCount() != topLevel) fail("a written tree lost items", 0);
  return 0;
}
