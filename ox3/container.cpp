/*
 * Reads a container's item tree once and answers lookups by key, by image and by item id from
 * indexes built over its nodes. HVOX3Container::initialize() creates the lock and tree, calls the
 * virtual parse(), chains the nodes of each image together, and then fills the image list and the
 * item index. findAllItems() and findFirstItem() take the lock, let forEachCandidate() pick the
 * cheapest route to possible nodes, and compare the full key themselves. HVOX3FileContainer
 * supplies parse() from a stream, opening and closing it around the work, and exposes an embedded
 * image as a window onto a duplicate of that stream.
 */
#include "ox3/container.h"

#include "ox3/aux_record.h"
#include "support/lock.h"
#include "support/sub_stream.h"

namespace Halvern {

namespace {

// Holds the lock for a scope; `status` tells whether it was taken.
class ScopedLock {
 public:
  // A null lock gives HV_STATUS_OX3_BAD_CONTEXT, which is how the item lookups fail before
  // initialize() has created one. Users must check status before touching guarded state, as
  // construction itself does not report failure.
  explicit ScopedLock(HVCriticalSection* lock) : lock_(lock) {
    status = lock_ != nullptr ? lock_->lock() : HV_STATUS_OX3_BAD_CONTEXT;
  }
  ~ScopedLock() {
    if (status == HV_STATUS_SUCCESS) (void)lock_->unlock();  // destructor
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  HVStatus status;

 private:
  HVCriticalSection* lock_;
};

// Visits a node before its children, depth first. The visitor's result is ignored, so a walk
// cannot be cut short from inside.
template <typename F>
void walkNodes(HVOX3ItemNode* node, F& visit) {
  visit(node);
  for (size_t i = 0; i < node->childCount(); ++i) {
    walkNodes(static_cast<HVOX3ItemNode*>(node->child(i)), visit);
  }
}

bool isExact(const HVOX3ItemKey& key) {
  return key.index0 != HVOX3WildcardIndex && key.index1 != HVOX3WildcardIndex &&
         key.index2 != HVOX3WildcardIndex;
}

}  // namespace

// ---- image list ----------------------------------------------------------------

bool HVOX3ImageList::add(const HVOX3ImageEntry& entry) {
  // The first entry for an id wins and a duplicate leaves the list unchanged. The map stores the
  // position the entry is about to take, so both containers have to grow together.
  if (byId_.count(entry.imageId) != 0) return false;
  byId_[entry.imageId] = entries_.size();
  entries_.push_back(entry);
  return true;
}

void HVOX3ImageList::fill(const HVOX3ItemContainer& tree) {
  // Looks at the tree's top-level nodes and does not descend. If an image id occurs under both
  // item types, the node that comes first decides the kind, because the result of the second add()
  // is dropped.
  for (const auto& node : tree.nodes()) {
    const HVOX3ItemKey& key = node->key();
    if (key.type == HV_OX3_ITEM_IMAGE_INFO) add(HVOX3ImageEntry(key.index2, HV_OX3_IMAGE_NATIVE));
    if (key.type == HV_OX3_ITEM_SUBSTREAM) add(HVOX3ImageEntry(key.index2, HV_OX3_IMAGE_OX2));
  }
}

bool HVOX3ImageList::find(uint32_t imageId, HVOX3ImageEntry& entry) const {
  // Cleared first, so a failed search does not leave an earlier result in the caller's entry.
  entry.clear();
  auto it = byId_.find(imageId);
  if (it == byId_.end()) return false;
  entry = entries_[it->second];
  return true;
}

void HVOX3ImageList::clear() {
  entries_.clear();
  byId_.clear();
}

// ---- index -----------------------------------------------------------------

HVOX3ContainerIndex::HVOX3ContainerIndex(HVOX3Container* container) : container_(container) {}
HVOX3ContainerIndex::~HVOX3ContainerIndex() = default;

// Until this has run there is no editor: hasItem() answers false and copyItem() fails with
// HV_STATUS_OX3_BAD_CONTEXT.
HVStatus HVOX3ContainerIndex::build() {
  editor_ = std::make_unique<HVOX3ContainerEditor>(container_);
  return editor_->collectInputKeys();
}

bool HVOX3ContainerIndex::hasItem(const HVOX3ItemId& id) const {
  return editor_ && editor_->hasInputKey(id);
}

HVStatus HVOX3ContainerIndex::copyItem(const HVOX3ItemId& id, HVStream& stream) {
  if (!editor_) return HV_STATUS_OX3_BAD_CONTEXT;
  return editor_->copyInputItem(id, stream);
}

HVStatus readImageAuxRecord(HVOX3ContainerIndex& index, uint32_t imageId, bool& present,
                            HVOX3AuxRecord& record, uint32_t colourSpace) {
  present = false;
  const HVOX3ItemId id(HV_OX3_ITEM_ID_AUX_RECORD, 0, imageId);
  if (!index.hasItem(id)) return HV_STATUS_SUCCESS;
  // Set before the record is read, so a failure can come back with present true. A missing record
  // is a success with present false.
  present = true;
  std::unique_ptr<HVStream> memory = newMemoryStream();
  if (memory == nullptr) return HV_STATUS_OX3_IO_ERROR;
  // The steps from here pass one status along instead of returning early, so that the stream is
  // closed on each path. The seek rewinds to the start of the copied content before the record is
  // read.
  HVStatus status = index.copyItem(id, *memory);
  if (status == HV_STATUS_SUCCESS) status = memory->seek(0, HV_SEEK_BEGIN);
  if (status == HV_STATUS_SUCCESS) {
    // The record is read from exactly the item's content.
    const int64_t size = streamSize(memory.get());
    HVOX3PayloadView view(memory.get(), 0, size < 0 ? 0 : size);
    status = record.read(view, colourSpace);
  }
  (void)closeAndDeleteStream(memory);  // memory
  return status;
}

// ---- container -----------------------------------------------------------------

HVOX3Container::HVOX3Container() = default;

HVOX3Container::~HVOX3Container() {
  // The index works on this container, and the lists and chains hold plain pointers to tree nodes,
  // so these go before the tree. The lock is destroyed last.
  index_.reset();
  typeTwo_.reset();
  imageChains_.clear();
  tree_.reset();
  if (lock_) lock_->destroy();
}

HVStatus HVOX3Container::initialize() {
  if (initialized_) return HV_STATUS_OX3_BAD_CONTEXT;
  // Set before the work starts, so an initialization that fails cannot be tried again on the same
  // object.
  initialized_ = true;
  lock_ = std::make_unique<HVCriticalSection>();
  HV_RETURN_IF_ERROR(lock_->init());
  tree_ = std::make_unique<HVOX3ItemTree>();
  HV_RETURN_IF_ERROR(tree_->initialize());
  const HVStatus parsed = parse();
  // The lookups cover what was read, also when the reading failed.
  buildLookups();
  // After a failed parse the item lookups still work on the nodes that were read, but the image
  // list stays empty and there is no index.
  HV_RETURN_IF_ERROR(parsed);
  imageList_.fill(*tree_);
  index_ = std::make_unique<HVOX3ContainerIndex>(this);
  return index_->build();
}

void HVOX3Container::buildLookups() {
  imageChains_.clear();
  auto list = std::make_shared<HVOX3ItemIdList>();
  auto note = [&](HVOX3ItemNode* node) {
    const HVOX3ItemKey& key = node->key();
    node->setNextOfImage(nullptr);
    // Each image id maps to the first and last node of its chain. A new id starts with the node as
    // both; otherwise the node is linked behind the last one, which keeps walk order without
    // searching the chain.
    auto chain = imageChains_.try_emplace(key.index2, node, node);
    if (!chain.second) {
      chain.first->second.second->setNextOfImage(node);
      chain.first->second.second = node;
    }
    if (key.type != HV_OX3_ITEM_POSITIONED_BLOB) return;
    const HVOX3ItemId id(key.index0, key.index1, key.index2);
    HVOX3ItemIdList::Entry& entry = list->nodes[id];
    // Three nodes with one id leave a count of 3, a null node and a single entry in ids. The null
    // marks the id as ambiguous and sends forEachCandidate() to the image chain.
    if (entry.count++ == 0) {
      entry.node = node;
      list->ids.push_back(id);
    } else {
      entry.node = nullptr;
    }
  };
  if (tree_) {
    for (const auto& node : tree_->nodes()) walkNodes(node.get(), note);
  }
  typeTwo_ = std::move(list);
}

void HVOX3Container::forEachNodeOfImage(uint32_t imageId,
                                        const std::function<bool(HVOX3ItemNode*)>& visit) const {
  auto it = imageChains_.find(imageId);
  if (it == imageChains_.end()) return;
  for (HVOX3ItemNode* node = it->second.first; node != nullptr; node = node->nextOfImage()) {
    // The visitor returns false to stop. The next link is read after the visit, so a visitor must
    // not relink the node.
    if (!visit(node)) return;
  }
}

std::shared_ptr<const HVOX3ItemIdList> HVOX3Container::typeTwoIds() { return typeTwo_; }

// Hands out nodes that may match, not nodes that do, so callers still have to test key.equals().
// The routes run from narrow to wide: a single node by id, the chain of one image, and the whole
// tree when index2 is a wildcard.
template <typename F>
void HVOX3Container::forEachCandidate(const HVOX3ItemKey& key, F&& visit) {
  if (!tree_) return;
  // Keys read from a file never hold all-ones indices, so an exact key finds
  // its nodes through the indexes.
  if (key.type == HV_OX3_ITEM_POSITIONED_BLOB && isExact(key) && typeTwo_) {
    auto it = typeTwo_->nodes.find(HVOX3ItemId(key.index0, key.index1, key.index2));
    if (it == typeTwo_->nodes.end()) return;
    // An id several items share: hand out two of them so that the lookup
    // sees the ambiguity.
    if (it->second.node != nullptr) {
      visit(it->second.node);
      return;
    }
    forEachNodeOfImage(key.index2, visit);
    return;
  }
  if (key.index2 != HVOX3WildcardIndex) {
    forEachNodeOfImage(key.index2, visit);
    return;
  }
  bool going = true;
  // walkNodes() cannot be stopped midway, so once the visitor declines, the rest of the current
  // top-level node's subtree is passed over without calling it, and the loop below then ends.
  auto walk = [&](HVOX3ItemNode* node) {
    if (going) going = visit(node);
  };
  for (const auto& node : tree_->nodes()) {
    walkNodes(node.get(), walk);
    if (!going) return;
  }
}

HVStatus HVOX3Container::findAllItems(const HVOX3ItemKey& key, std::vector<HVOX3Item*>& items) {
  items.clear();
  ScopedLock lock(lock_.get());
  HV_RETURN_IF_ERROR(lock.status);
  HVStatus status = HV_STATUS_SUCCESS;
  forEachCandidate(key, [&](HVOX3ItemNode* node) {
    if (!key.equals(node->key())) return true;
    HVOX3Item* item = nullptr;
    // A load failure ends the search and becomes the result; items loaded before it remain in the
    // list. Finding no match is a success with an empty list.
    status = node->load(item, false);
    if (status != HV_STATUS_SUCCESS) return false;
    items.push_back(item);
    return true;
  });
  return status;
}

HVStatus HVOX3Container::findFirstItem(const HVOX3ItemKey& key, HVOX3Item*& item) {
  item = nullptr;
  ScopedLock lock(lock_.get());
  HV_RETURN_IF_ERROR(lock.status);
  HVOX3ItemNode* found = nullptr;
  int matches = 0;
  forEachCandidate(key, [&](HVOX3ItemNode* node) {
    if (!key.equals(node->key())) return true;
    found = node;
    // Stops at the second match, which is enough to know that the key is ambiguous. Zero and two
    // matches both return success with a null item, so callers must test the pointer as well as
    // the status.
    return ++matches < 2;
  });
  // Several matches give no item.
  if (matches != 1) return HV_STATUS_SUCCESS;
  return found->load(item, false);
}

HVStatus HVOX3Container::findImage(uint32_t imageId, HVOX3ImageEntry& entry) const {
  return imageList_.find(imageId, entry) ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_ARGUMENT;
}

const HVOX3FileVersion& HVOX3Container::fileVersion() const {
  // Static because a reference is returned. It serves only until initialize() creates the tree,
  // whose own version is given from then on.
  static const HVOX3FileVersion kCurrent(3, 0, 26, 0x73);
  return tree_ ? tree_->version : kCurrent;
}

// ---- file container ------------------------------------------------------------

HVOX3FileContainer::HVOX3FileContainer(HVStream* stream, bool keepOpen)
    : stream_(stream), keepOpen_(keepOpen) {}

HVOX3FileContainer::~HVOX3FileContainer() = default;

HVStatus HVOX3FileContainer::initialize() {
  HV_RETURN_IF_ERROR(openStream());
  HVStatus status = HVOX3Container::initialize();
  // A negative position after an otherwise successful read counts as a read error. The stream is
  // then closed whatever the outcome, and an earlier failure takes precedence over one from
  // closing.
  if (status == HV_STATUS_SUCCESS && stream_->tell() < 0) status = HV_STATUS_OX3_READ_ERROR;
  const HVStatus closed = closeStream();
  HV_RETURN_IF_ERROR(status);
  return closed;
}

HVStatus HVOX3FileContainer::parse() {
  if (stream_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  return mutableTree()->read(*stream_);
}

HVStatus HVOX3FileContainer::openStream() {
  if (stream_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  return stream_->isOpen() ? HV_STATUS_SUCCESS : stream_->open();
}

HVStatus HVOX3FileContainer::closeStream() {
  // Without keepOpen_ this also closes a stream that was already open before openStream() was
  // called.
  if (keepOpen_ || stream_ == nullptr || !stream_->isOpen()) return HV_STATUS_SUCCESS;
  return stream_->close();
}

std::unique_ptr<HVStream> HVOX3FileContainer::duplicateStream() {
  if (stream_ == nullptr) return nullptr;
  return duplicateAtSamePosition(stream_);
}

// Leaves the stream open or closed as it found it, whatever keepOpen_ says. A result of 0 can mean
// an empty stream, a missing one, or a failure to open, measure or close it.
int64_t HVOX3FileContainer::streamLength() {
  if (stream_ == nullptr) return 0;
  if (stream_->isOpen()) {
    const int64_t size = streamSize(stream_);
    return size < 0 ? 0 : size;
  }
  if (stream_->open() != HV_STATUS_SUCCESS) return 0;
  const int64_t size = streamSize(stream_);
  if (stream_->close() != HV_STATUS_SUCCESS) return 0;
  return size < 0 ? 0 : size;
}

HVStatus HVOX3FileContainer::openEmbeddedImage(uint32_t imageId,
                                               std::unique_ptr<HVStream>& stream) {
  stream.reset();
  const HVOX3ItemKey key(HV_OX3_ITEM_SUBSTREAM, 0, 0, imageId, 0, 0);
  HV_RETURN_IF_ERROR(openStream());
  HVOX3Item* item = nullptr;
  const HVStatus found = findFirstItem(key, item);
  // Closed before either result is examined, so a failed lookup does not leave the stream open.
  const HVStatus closed = closeStream();
  HV_RETURN_IF_ERROR(found);
  HV_RETURN_IF_ERROR(closed);
  const auto* sub = dynamic_cast<const HVOX3SubstreamItem*>(item);
  // The cast yields null for a null item too, so this covers no match, several matches and an item
  // of another type.
  if (sub == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  std::unique_ptr<HVStream> duplicate = duplicateStream();
  if (!duplicate) return HV_STATUS_FAILURE;
  if (sub->end() < sub->start()) return HV_STATUS_OX3_FORMAT_ERROR;
  auto window = std::make_unique<HVSubStream>();
  // release() gives up the duplicate before the result is known, so this method no longer frees it
  // even on failure. The caller's stream is set only once the window is ready.
  HV_RETURN_IF_ERROR(window->initialize(duplicate.release(), sub->start(), sub->end(), true));
  stream = std::move(window);
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
