/*
 * Keeps the items of a file as a tree of nodes and parses a payload only when someone asks for it.
 * Reading records each item's key and the stream range of its payload; load later parses that
 * range, attaches any child nodes found in it, and replaces the range with a source that holds the
 * parsed item. Writing sends out the key, then the payload from the source or straight from the
 * range, then patches the length. An unloaded node borrows the stream it was read from, so that
 * stream must outlive it.
 */
#include "ox3/item_tree.h"

#include <algorithm>

#include "ox3/item.h"
#include "support/byte_io.h"

namespace Halvern {

namespace {

// A memory stream that is closed and deleted when it goes out of scope.
struct ScopedMemoryStream {
  ScopedMemoryStream() : stream(newMemoryStream()) {}
  ~ScopedMemoryStream() { (void)closeAndDeleteStream(stream); }  // memory
  ScopedMemoryStream(const ScopedMemoryStream&) = delete;
  ScopedMemoryStream& operator=(const ScopedMemoryStream&) = delete;
  std::unique_ptr<HVStream> stream;
};

// Pre-order walk over the node and its children; stops when `visit` answers
// false.
template <typename F>
bool walkNodes(HVOX3ItemNode* node, F& visit) {
  if (!visit(node)) return false;
  for (HVOX3TreeNode* child : node->children()) {
    if (!walkNodes(static_cast<HVOX3ItemNode*>(child), visit)) return false;
  }
  return true;
}

bool nodeMatches(const HVOX3ItemKey& key, const HVOX3ItemNode& node,
                 const HVOX3NodePredicate& predicate) {
  return predicate ? predicate(key, node) : key.equals(node.key());
}

}  // namespace

// ---- tree nodes ----------------------------------------------------------------

HVOX3TreeNode::~HVOX3TreeNode() {
  if (children_) {
    // The owned children are deleted with the list, after every child has
    // lost its link to this node.
    std::unique_ptr<Children> children = std::move(children_);
    for (HVOX3TreeNode* child : children->view) child->parent_ = nullptr;
  }
  // Only a borrowed child can still be linked here: a parent clears the link
  // of the children it owns before it deletes them.
  if (parent_ != nullptr) parent_->unlinkBorrowedChild(this);
}

// children_ keeps two lists: view holds owned and borrowed children in order, owned holds the ones
// this node deletes. An owned child must be in both, since takeFromSubtree erases from view
// without checking the result of its search.
void HVOX3TreeNode::addChild(std::unique_ptr<HVOX3TreeNode> child) {
  if (!children_) children_ = std::make_unique<Children>();
  children_->view.push_back(child.get());
  child->parent_ = this;
  children_->owned.push_back(std::move(child));
}

// The caller keeps ownership. Either side may be destroyed first: a dying child removes itself
// from view, and a dying parent clears the child's parent_.
void HVOX3TreeNode::addBorrowedChild(HVOX3TreeNode* child) {
  if (!children_) children_ = std::make_unique<Children>();
  children_->view.push_back(child);
  child->parent_ = this;
}

// Hands over ownership only: view and each child's parent_ stay as they are, so the released
// children become borrowed ones. insertItemTree relies on this to keep a parent item's child list
// intact while the child items move to nodes of their own.
std::vector<std::unique_ptr<HVOX3TreeNode>> HVOX3TreeNode::releaseChildren() {
  std::vector<std::unique_ptr<HVOX3TreeNode>> released;
  if (children_) released.swap(children_->owned);
  return released;
}

void HVOX3TreeNode::unlinkBorrowedChild(HVOX3TreeNode* child) {
  if (!children_) return;
  std::vector<HVOX3TreeNode*>& view = children_->view;
  auto it = std::find(view.begin(), view.end(), child);
  if (it != view.end()) view.erase(it);
}

// Looks among the owned children first and then descends into each of them; borrowed children are
// neither taken nor searched. Null means that the target is not owned anywhere below this node.
std::unique_ptr<HVOX3TreeNode> HVOX3TreeNode::takeFromSubtree(HVOX3TreeNode* target) {
  if (!children_) return nullptr;
  std::vector<std::unique_ptr<HVOX3TreeNode>>& owned = children_->owned;
  for (auto it = owned.begin(); it != owned.end(); ++it) {
    if (it->get() != target) continue;
    std::unique_ptr<HVOX3TreeNode> taken = std::move(*it);
    owned.erase(it);
    std::vector<HVOX3TreeNode*>& view = children_->view;
    view.erase(std::find(view.begin(), view.end(), target));
    // Without this the taken node's destructor would call back into the former parent, which may
    // be gone by then.
    taken->parent_ = nullptr;
    return taken;
  }
  for (const std::unique_ptr<HVOX3TreeNode>& child : owned) {
    std::unique_ptr<HVOX3TreeNode> taken = child->takeFromSubtree(target);
    if (taken) return taken;
  }
  return nullptr;
}

const std::vector<HVOX3TreeNode*>& HVOX3TreeNode::children() const {
  static const std::vector<HVOX3TreeNode*> kNone;
  return children_ ? children_->view : kNone;
}

HVStatus HVOX3TreeNode::visit(const std::function<HVStatus(HVOX3TreeNode&)>& function) {
  HV_RETURN_IF_ERROR(function(*this));
  for (size_t i = 0; i < childCount(); ++i) HV_RETURN_IF_ERROR(child(i)->visit(function));
  return HV_STATUS_SUCCESS;
}

// ---- sources -----------------------------------------------------------------

std::unique_ptr<HVOX3ItemSource> HVOX3ItemSource::clone(HVOX3ItemNode*) const { return nullptr; }

HVOX3ItemObjectSource::HVOX3ItemObjectSource(HVOX3ItemNode* node, std::unique_ptr<HVOX3Item> item)
    : HVOX3ItemSource(node), item_(std::move(item)) {}
HVOX3ItemObjectSource::~HVOX3ItemObjectSource() = default;

HVStatus HVOX3ItemObjectSource::loadItem(std::unique_ptr<HVOX3Item>& item) {
  item = item_ ? item_->clone() : nullptr;
  return item ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_CONTEXT;
}

HVStatus HVOX3ItemObjectSource::writePayload(HVStream& output, int64_t) {
  if (!item_) return HV_STATUS_OX3_BAD_CONTEXT;
  std::unique_ptr<HVOX3ItemWriter> writer = node_->container()->newItemWriter(*item_);
  if (!writer) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(writer->write(output));
  // Child nodes go out as complete items, key included, directly after the item's own data. They
  // thus lie inside the parent's payload, and the length patched in by HVOX3ItemNode::write covers
  // them.
  if (!item_->hasChildren()) return HV_STATUS_SUCCESS;
  for (size_t i = 0; i < node_->childCount(); ++i) {
    HV_RETURN_IF_ERROR(static_cast<HVOX3ItemNode*>(node_->child(i))->write(output));
  }
  return HV_STATUS_SUCCESS;
}

HVOX3WriterSource::HVOX3WriterSource(HVOX3ItemNode* node, std::unique_ptr<HVOX3PayloadWriter> writer)
    : HVOX3ItemSource(node), writer_(std::move(writer)) {}
HVOX3WriterSource::~HVOX3WriterSource() = default;

// Turns the writer's output into an item by a round trip: the payload is written to memory,
// rewound and parsed by the reader for the node's key. The position after writing is taken as the
// payload size, so it must be asked for before the seek to 0.
HVStatus HVOX3WriterSource::loadItem(std::unique_ptr<HVOX3Item>& item) {
  item.reset();
  if (!writer_) return HV_STATUS_OX3_BAD_CONTEXT;
  ScopedMemoryStream memory;
  if (memory.stream == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(writer_->write(*memory.stream));
  const int64_t size = memory.stream->tell();
  if (size < 0) return HV_STATUS_OX3_WRITE_ERROR;
  if (memory.stream->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX3_WRITE_ERROR;
  std::unique_ptr<HVOX3Item> made = node_->container()->newItemForKey(node_->key());
  if (!made) return HV_STATUS_OX3_BAD_CONTEXT;
  std::unique_ptr<HVOX3ItemReader> reader = node_->container()->newItemReader(*made);
  if (!reader) return HV_STATUS_OX3_BAD_CONTEXT;
  HVOX3PayloadView view(memory.stream.get(), 0, size);
  HV_RETURN_IF_ERROR(reader->read(view, static_cast<uint64_t>(size)));
  item = std::move(made);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3WriterSource::writePayload(HVStream& output, int64_t) {
  if (!writer_) return HV_STATUS_OX3_BAD_CONTEXT;
  return writer_->write(output);
}

// ---- item nodes --------------------------------------------------------------

HVOX3ItemNode::HVOX3ItemNode(HVOX3ItemContainer* container, const HVOX3ItemKey& key)
    : container_(container), key_(key) {}

HVOX3ItemNode::~HVOX3ItemNode() = default;

void HVOX3ItemNode::setStreamRange(HVStream* stream, int64_t position, uint64_t length) {
  source_.reset();
  rangeStream_ = stream;
  rangePosition_ = position;
  rangeLength_ = length;
}

void HVOX3ItemNode::setSource(std::unique_ptr<HVOX3ItemSource> source) {
  source_ = std::move(source);
  rangeStream_ = nullptr;
}

HVOX3Item* HVOX3ItemNode::cachedItem() const { return source_ ? source_->cachedItem() : nullptr; }

// A node without a cached item matches nothing, not even itself. HVOX3ItemContainer::equals can
// therefore hold for non-empty containers only once the top-level nodes on both sides have cached
// items.
bool HVOX3ItemNode::matches(const HVOX3ItemNode& other) const {
  HVOX3Item* mine = cachedItem();
  HVOX3Item* theirs = other.cachedItem();
  return mine != nullptr && theirs != nullptr && mine->matches(*theirs);
}

HVStatus HVOX3ItemNode::resolveRange(uint64_t& length) const {
  length = 0;
  const int64_t size = streamSize(rangeStream_);
  // A position equal to the size passes, with nothing remaining. In a 1000-byte stream a range at
  // 900 with an open length resolves to 100 bytes; a stated length of 101 there is a read error.
  if (size < 0 || rangePosition_ < 0 || rangePosition_ > size) return HV_STATUS_OX3_READ_ERROR;
  const uint64_t remaining = static_cast<uint64_t>(size - rangePosition_);
  if (rangeLength_ == HVOX3LengthToEnd) {
    length = remaining;
    return HV_STATUS_SUCCESS;
  }
  if (rangeLength_ > remaining) return HV_STATUS_OX3_READ_ERROR;
  length = rangeLength_;
  return HV_STATUS_SUCCESS;
}

// Parses the payload and then returns the stream to where its user left it, also when the reader
// fails. The item is handed out only after every step has succeeded.
HVStatus HVOX3ItemNode::loadFromRange(std::unique_ptr<HVOX3Item>& item) {
  item.reset();
  std::unique_ptr<HVOX3Item> made = container_->newItemForKey(key_);
  if (!made) return HV_STATUS_OX3_BAD_CONTEXT;
  std::unique_ptr<HVOX3ItemReader> reader = container_->newItemReader(*made);
  if (!reader) return HV_STATUS_OX3_BAD_CONTEXT;
  const int64_t here = rangeStream_->tell();
  if (here < 0) return HV_STATUS_OX3_IO_ERROR;
  uint64_t length = 0;
  HV_RETURN_IF_ERROR(resolveRange(length));
  HV_RETURN_IF_ERROR(rangeStream_->seek(rangePosition_, HV_SEEK_BEGIN));

  // The reader sees exactly the payload, never the next item's bytes.
  const int64_t end = rangePosition_ + static_cast<int64_t>(length);
  HVOX3PayloadView view(rangeStream_, rangePosition_, end);
  HVStatus status = reader->read(view, length);
  // The reader leaves the stream behind the item's own data, and the rest of the payload is child
  // items. For a payload from 200 to 300 with the reader stopping at 240, readItems gets a limit
  // of 60 and attaches the children to this node.
  if (status == HV_STATUS_SUCCESS && made->hasChildren()) {
    const int64_t pos = rangeStream_->tell();
    status = pos < 0 ? HV_STATUS_OX3_READ_ERROR
                     : container_->readItems(this, *rangeStream_, end - pos);
  }
  const HVStatus back = rangeStream_->seek(here, HV_SEEK_BEGIN);
  HV_RETURN_IF_ERROR(status);
  HV_RETURN_IF_ERROR(back);
  item = std::move(made);
  return HV_STATUS_SUCCESS;
}

// The returned item belongs to the node's source and stays valid until that source is replaced or
// the node is destroyed. A node with neither source nor range cannot be loaded.
HVStatus HVOX3ItemNode::load(HVOX3Item*& item, bool withChildren) {
  item = nullptr;
  if (cachedItem() == nullptr) {
    std::unique_ptr<HVOX3Item> made;
    if (source_) {
      HV_RETURN_IF_ERROR(source_->loadItem(made));
    } else if (rangeStream_ != nullptr) {
      HV_RETURN_IF_ERROR(loadFromRange(made));
    } else {
      return HV_STATUS_OX3_BAD_CONTEXT;
    }
    // Parsed at most once; from now on the node writes through the item.
    setSource(std::make_unique<HVOX3ItemObjectSource>(this, std::move(made)));
  }
  HVOX3Item* loaded = cachedItem();
  // An item that already lists children is left alone, so a second call does not list them twice.
  if (withChildren && loaded->childCount() == 0 && childCount() != 0) {
    // The child items stay with their nodes: the item only lists them.
    for (size_t i = 0; i < childCount(); ++i) {
      HVOX3Item* childItem = nullptr;
      HV_RETURN_IF_ERROR(static_cast<HVOX3ItemNode*>(child(i))->load(childItem, true));
      loaded->addBorrowedChild(childItem);
    }
  }
  item = loaded;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ItemNode::writeRange(HVStream& output) {
  HVStream* stream = rangeStream_;
  const bool wasOpen = stream->isOpen();
  int64_t here = 0;
  if (!wasOpen) {
    HV_RETURN_IF_ERROR(stream->open());
  } else {
    here = stream->tell();
    if (here < 0) return HV_STATUS_OX3_IO_ERROR;
  }
  const int64_t before = output.tell();
  uint64_t length = 0;
  // From here on errors are collected in status instead of returned, because the stream has still
  // to be closed, if this method opened it, or moved back to its old position.
  HVStatus status = before < 0 ? HV_STATUS_OX3_WRITE_ERROR : resolveRange(length);
  if (status == HV_STATUS_SUCCESS) status = stream->seek(rangePosition_, HV_SEEK_BEGIN);
  if (status == HV_STATUS_SUCCESS) status = copyStreamBytes(&output, stream, length);
  if (status == HV_STATUS_SUCCESS) {
    // A source that ended early would otherwise leave a shortened payload
    // that looks complete.
    const int64_t after = output.tell();
    if (after < 0) {
      status = HV_STATUS_OX3_WRITE_ERROR;
    } else if (static_cast<uint64_t>(after - before) != length) {
      status = HV_STATUS_OX3_READ_ERROR;
    }
  }
  if (!wasOpen) {
    (void)stream->close();  // read only: the bytes are copied
    return status;
  }
  // The stream's owner goes on reading from where it was.
  const HVStatus restored = stream->seek(here, HV_SEEK_BEGIN);
  HV_RETURN_IF_ERROR(status);
  return restored;
}

// The length is measured rather than predicted. With p0 = 100 and a 15-byte key, lengthPosition is
// 107 and p1 is 115; a payload ending at p2 = 215 puts 100 into the length field. Child items
// written inside the payload have their lengths patched first. patchLength leaves the stream at
// p2, where the next item begins. With neither source nor range the payload is empty and the
// length 0.
HVStatus HVOX3ItemNode::write(HVStream& stream) {
  const int64_t p0 = stream.tell();
  if (p0 < 0) return HV_STATUS_OX3_WRITE_ERROR;
  int64_t lengthPosition = 0;
  HV_RETURN_IF_ERROR(key_.write(stream, lengthPosition));
  const int64_t p1 = stream.tell();
  if (p1 < 0) return HV_STATUS_OX3_WRITE_ERROR;
  if (source_) {
    HV_RETURN_IF_ERROR(source_->writePayload(stream, p0));
  } else if (rangeStream_ != nullptr) {
    HV_RETURN_IF_ERROR(writeRange(stream));
  }
  const int64_t p2 = stream.tell();
  if (p2 < p1) return HV_STATUS_OX3_WRITE_ERROR;
  return key_.patchLength(stream, lengthPosition, static_cast<uint64_t>(p2 - p1));
}

// ---- item container ------------------------------------------------------------

HVOX3ItemContainer::~HVOX3ItemContainer() {
  // Later nodes first, so that nothing is left pointing at a deleted node.
  while (!nodes_.empty()) nodes_.pop_back();
}

bool HVOX3ItemContainer::equals(const HVOX3ItemContainer& other) const {
  if (nodes_.size() != other.nodes_.size()) return false;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i]->matches(*other.nodes_[i])) return false;
  }
  return true;
}

HVStatus HVOX3ItemContainer::read(HVStream& stream) { return readItems(nullptr, stream, -1); }

HVStatus HVOX3ItemContainer::write(HVStream& stream) {
  for (const auto& node : nodes_) HV_RETURN_IF_ERROR(node->write(stream));
  return HV_STATUS_SUCCESS;
}

// Reads keys only and skips the payloads; nested items appear later, when their parent is loaded.
// A negative limit reads up to the end of the stream, zero reads nothing, and a positive one must
// be used up exactly: items taking 25 and 35 bytes bring 60 down to 0 and end the loop, while an
// item of 40 bytes with 35 left is a format error.
HVStatus HVOX3ItemContainer::readItems(HVOX3ItemNode* parent, HVStream& stream, int64_t limit) {
  if (limit == 0) return HV_STATUS_SUCCESS;
  // The stream does not change while it is read: measure it once.
  const int64_t size = streamSize(&stream);
  if (size < 0) return stream.getLastError();
  const std::unique_ptr<HVOX3ItemKey> wildcard = makeWildcardKey();
  while (true) {
    const int64_t p0 = stream.tell();
    if (p0 < 0) return stream.getLastError();
    if (limit == 0) return HV_STATUS_SUCCESS;
    if (limit < 0 && p0 == size) return HV_STATUS_SUCCESS;

    HVOX3ItemKey key = *wildcard;
    uint64_t length = 0;
    HV_RETURN_IF_ERROR(key.read(stream, length));
    // An all-ones index would match every lookup of every image.
    if (key.index0 == HVOX3WildcardIndex || key.index1 == HVOX3WildcardIndex ||
        key.index2 == HVOX3WildcardIndex) {
      return HV_STATUS_OX3_FORMAT_ERROR;
    }
    const int64_t p1 = stream.tell();
    if (p1 < 0) return stream.getLastError();
    // Past this check size - p1 cannot be negative, which the unsigned cast below would turn into
    // a huge value.
    if (p1 > size) return HV_STATUS_OX3_READ_ERROR;

    // The payload must lie inside the stream; an "up to the end" length ends
    // at its size.
    const uint64_t remaining = static_cast<uint64_t>(size - p1);
    if (length == HVOX3LengthToEnd) length = remaining;
    // Checked before consumed is formed: with length bounded by the stream size, neither the sum
    // nor the later casts to int64_t can overflow.
    if (length > remaining) return HV_STATUS_OX3_READ_ERROR;
    const uint64_t consumed = static_cast<uint64_t>(p1 - p0) + length;
    if (limit > 0 && consumed > static_cast<uint64_t>(limit)) return HV_STATUS_OX3_FORMAT_ERROR;

    // The count runs across calls, nested reads included, so maxItems_ bounds what the container
    // reads in total and not one level of it.
    if (itemsRead_ >= maxItems_) return HV_STATUS_OX3_FORMAT_ERROR;
    ++itemsRead_;
    auto node = std::make_unique<HVOX3ItemNode>(this, key);
    node->setStreamRange(&stream, p1, length);
    attachNode(parent, std::move(node));

    // A key takes at least three bytes, so the position always advances.
    HV_RETURN_IF_ERROR(stream.seek(p1 + static_cast<int64_t>(length), HV_SEEK_BEGIN));
    if (limit > 0) limit -= static_cast<int64_t>(consumed);
  }
}

HVOX3ItemNode* HVOX3ItemContainer::attachNode(HVOX3ItemNode* parent,
                                              std::unique_ptr<HVOX3ItemNode> node) {
  HVOX3ItemNode* raw = node.get();
  if (parent != nullptr) {
    parent->addChild(std::move(node));
    return raw;
  }
  nodes_.push_back(std::move(node));
  return raw;
}

// Mirrors an item tree as a node tree, one node per item, with the children in the same order.
// Both the key and the children must be taken from the item before it moves into its source. A
// null item adds nothing.
HVOX3ItemNode* HVOX3ItemContainer::insertItemTree(HVOX3ItemNode* parent,
                                                  std::unique_ptr<HVOX3Item> item) {
  if (!item) return nullptr;
  auto node = std::make_unique<HVOX3ItemNode>(this, item->key());
  HVOX3ItemNode* raw = node.get();
  // Child items get nodes of their own, which then own them; the item still
  // lists them, borrowed.
  std::vector<std::unique_ptr<HVOX3TreeNode>> children = item->releaseChildren();
  node->setSource(std::make_unique<HVOX3ItemObjectSource>(raw, std::move(item)));
  attachNode(parent, std::move(node));
  for (std::unique_ptr<HVOX3TreeNode>& child : children) {
    insertItemTree(raw, std::unique_ptr<HVOX3Item>(static_cast<HVOX3Item*>(child.release())));
  }
  return raw;
}

HVOX3ItemNode* HVOX3ItemContainer::addWriterItem(HVOX3ItemNode* parent, const HVOX3ItemKey& key,
                                                 std::unique_ptr<HVOX3PayloadWriter> writer) {
  auto node = std::make_unique<HVOX3ItemNode>(this, key);
  // The source keeps the node's address, which stays the same when the unique_ptr is moved into
  // the tree. The writer runs later, on write or load.
  node->setSource(std::make_unique<HVOX3WriterSource>(node.get(), std::move(writer)));
  return attachNode(parent, std::move(node));
}

// Results come in pre-order. Only nodes already in the tree are seen: the children of an item read
// from a stream are missing until that item has been loaded.
void HVOX3ItemContainer::findNodes(const HVOX3ItemKey& key, std::vector<HVOX3ItemNode*>& out,
                                   const HVOX3NodePredicate& predicate) const {
  out.clear();
  auto collect = [&](HVOX3ItemNode* node) {
    if (nodeMatches(key, *node, predicate)) out.push_back(node);
    return true;
  };
  for (const auto& node : nodes_) walkNodes(node.get(), collect);
}

HVStatus HVOX3ItemContainer::findNode(const HVOX3ItemKey& key, HVOX3ItemNode*& out,
                                      const HVOX3NodePredicate& predicate) const {
  out = nullptr;
  HVOX3ItemNode* found = nullptr;
  int count = 0;
  // Stops at the second match: the answer is then null.
  auto look = [&](HVOX3ItemNode* node) {
    if (!nodeMatches(key, *node, predicate)) return true;
    found = node;
    // The first match makes count 1 and the walk goes on; the second makes it 2, and the false
    // answer also ends the loop over the top-level nodes.
    return ++count < 2;
  };
  for (const auto& node : nodes_) {
    if (!walkNodes(node.get(), look)) break;
  }
  if (count == 1) out = found;
  return HV_STATUS_SUCCESS;
}

// The caller receives the node with its whole subtree. The node still points to this container and
// uses it for loading and writing, so the container must outlive it.
std::unique_ptr<HVOX3ItemNode> HVOX3ItemContainer::removeNode(HVOX3ItemNode* node) {
  if (node == nullptr) return nullptr;
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (it->get() != node) continue;
    std::unique_ptr<HVOX3ItemNode> taken = std::move(*it);
    nodes_.erase(it);
    return taken;
  }
  for (const auto& top : nodes_) {
    std::unique_ptr<HVOX3TreeNode> taken = top->takeFromSubtree(node);
    if (taken) return std::unique_ptr<HVOX3ItemNode>(static_cast<HVOX3ItemNode*>(taken.release()));
  }
  return nullptr;
}

// ---- item tree -----------------------------------------------------------------

HVOX3ItemTree::HVOX3ItemTree() { version.setCurrent(); }
HVOX3ItemTree::~HVOX3ItemTree() = default;

HVStatus HVOX3ItemTree::initialize() { return HV_STATUS_SUCCESS; }

HVStatus HVOX3ItemTree::read(HVStream& stream) {
  HV_RETURN_IF_ERROR(version.readHeader(stream));
  return readItems(nullptr, stream, -1);
}

HVStatus HVOX3ItemTree::write(HVStream& stream) {
  HV_RETURN_IF_ERROR(version.writeHeader(stream));
  return HVOX3ItemContainer::write(stream);
}

// Writes the items without the version header.
HVStatus HVOX3ItemTree::writeItems(HVStream& stream) { return HVOX3ItemContainer::write(stream); }

// Only the indices are wildcards; the type is 0, so as a lookup key this finds type-0 items alone.
// readItems uses it just as a starting value, which key.read overwrites.
std::unique_ptr<HVOX3ItemKey> HVOX3ItemTree::makeWildcardKey() const {
  return std::make_unique<HVOX3ItemKey>(0, HVOX3WildcardIndex, HVOX3WildcardIndex,
                                        HVOX3WildcardIndex, 0xFF, 0xFF);
}

std::unique_ptr<HVOX3Item> HVOX3ItemTree::newItemForKey(const HVOX3ItemKey& key) const {
  return newOX3ItemForKey(key);
}

std::unique_ptr<HVOX3ItemReader> HVOX3ItemTree::newItemReader(HVOX3Item& item) const {
  return newOX3ItemReader(item);
}

std::unique_ptr<HVOX3ItemWriter> HVOX3ItemTree::newItemWriter(HVOX3Item& item) const {
  return newOX3ItemWriter(item);
}

// Gives an item only when exactly one node matches: no match and several matches both yield null
// with HV_STATUS_SUCCESS, so callers must test the pointer as well as the status.
HVStatus HVOX3ItemTree::findFirst(const HVOX3ItemKey& key, HVOX3Item*& item,
                                  const HVOX3NodePredicate& predicate) {
  item = nullptr;
  HVOX3ItemNode* node = nullptr;
  HV_RETURN_IF_ERROR(findNode(key, node, predicate));
  if (node == nullptr) return HV_STATUS_SUCCESS;
  return node->load(item, false);
}

HVStatus HVOX3ItemTree::findAll(const HVOX3ItemKey& key, std::vector<HVOX3Item*>& items,
                                const HVOX3NodePredicate& predicate) {
  items.clear();
  std::vector<HVOX3ItemNode*> nodes;
  // The nodes are gathered before any is loaded, because loading can attach child nodes and would
  // change the lists being walked. Children that appear through these loads are therefore not in
  // the result.
  findNodes(key, nodes, predicate);
  for (HVOX3ItemNode* node : nodes) {
    HVOX3Item* item = nullptr;
    HV_RETURN_IF_ERROR(node->load(item, false));
    items.push_back(item);
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
