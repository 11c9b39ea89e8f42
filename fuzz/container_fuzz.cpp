// Fuzz target: the bytes as a whole OX3 file in a memory stream. Opens the
// container, lists the images, loads every item, reads each native image's
// description, auxiliary record and packet-stream head, copies every type-2
// item, opens each embedded stream, copies the type-2 items into a new tree
// through the change set, and writes the tree to a memory stream. Before
// anything is loaded the tree is written once and opened again: the copy must
// have the same keys and payloads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ox3/aux_record.h"
#include "ox3/container.h"
#include "ox3/container_editor.h"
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
        HVOX3ItemKey(HV_OX3_ITEM_IMAGE_INFO, HVOX3WildcardIndex, HVOX3WildcardIndex, entry.imageId),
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
    (void)container.findFirstItem(HVOX3ItemKey(HV_OX3_ITEM_PACKET_STREAM, HVOX3WildcardIndex,
                                               HVOX3WildcardIndex, entry.imageId),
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

// Copies every image's type-2 items into a new tree through the change set
// and writes it; what was written must open again.
void copyTypeTwoItems(FuzzContainer& container) {
  HVOX3ContainerEditor editor(&container);
  if (editor.collectInputKeys() != HV_STATUS_SUCCESS) return;
  for (const HVOX3ImageEntry& entry : container.imageList()) {
    if (editor.queueImageItems(entry.imageId, false) != HV_STATUS_SUCCESS) return;
  }
  HVOX3ItemTree target;
  if (target.initialize() != HV_STATUS_SUCCESS) return;
  if (editor.applyTo(&target) != HV_STATUS_SUCCESS) return;
  auto out = fuzz::emptyMemoryStream();
  if (!out || target.write(*out) != HV_STATUS_SUCCESS) return;
  if (out->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) fail("seek", 1);
  FuzzContainer copy(out.get(), true);
  const HVStatus status = copy.initialize();
  if (status != HV_STATUS_SUCCESS) fail("the copied items do not open", status);
  if (copy.tree()->nodeCount() != target.nodeCount()) fail("the copy lost items", 0);
}

// Writes the tree of a file none of whose items was loaded: the copy must
// open again with the same keys and every payload byte for byte.
void checkUnloadedCopy(FuzzContainer& container, const HVDynamicMemStream& original) {
  auto written = fuzz::emptyMemoryStream();
  if (!written) return;
  HVOX3ItemTree& tree = *container.tree();
  const HVStatus wrote = tree.write(*written);
  if (wrote != HV_STATUS_SUCCESS) fail("an unloaded tree cannot be written", wrote);
  if (written->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) fail("seek", 1);
  FuzzContainer again(written.get(), true);
  const HVStatus status = again.initialize();
  if (status != HV_STATUS_SUCCESS) fail("a written tree does not open", status);
  const auto& a = tree.nodes();
  const auto& b = again.tree()->nodes();
  if (a.size() != b.size()) fail("a written tree lost items", 0);
  for (size_t i = 0; i < a.size(); ++i) {
    const HVOX3ItemKey& ka = a[i]->key();
    const HVOX3ItemKey& kb = b[i]->key();
    if (ka.type != kb.type || ka.index0 != kb.index0 || ka.index1 != kb.index1 ||
        ka.index2 != kb.index2 || ka.index3 != kb.index3 || ka.flagA != kb.flagA ||
        ka.flagB != kb.flagB) {
      fail("a written key differs", 0);
    }
    const uint64_t length = a[i]->payloadLength();
    if (b[i]->payloadLength() != length) fail("a written payload has another length", 0);
    const uint8_t* pa = original.data() + a[i]->payloadPosition();
    const uint8_t* pb = written->data() + b[i]->payloadPosition();
    if (length != 0 && std::memcmp(pa, pb, length) != 0) fail("a written payload differs", 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = fuzz::memoryStreamOver(data, size);
  if (!stream) return 0;
  FuzzContainer container(stream.get(), true);
  if (container.initialize() != HV_STATUS_SUCCESS) return 0;
  checkUnloadedCopy(container, *stream);
  readImages(container);
  copyTypeTwoItems(container);
  loadEverything(*container.tree());
  // Loaded packet streams and embedded streams refuse to be written; the
  // rest is written through the items' writers.
  auto written = fuzz::emptyMemoryStream();
  if (written) (void)container.tree()->write(*written);
  return 0;
}
