// The item chain of an OX3 file and the in-memory item tree.
//
// After the 8-byte header a file is a chain of items, each a key followed by
// its payload, back to back up to the end of the stream. Reading the chain
// makes one node per item that only remembers where its payload lies; the
// payload is parsed when the node is loaded, and a node that was never
// loaded is written back by copying its bytes. Writing a node writes its key
// with a placeholder length, then the payload, then patches the length to the
// bytes actually written.
//
// Memory: a node read from a file is one small object (its key, its payload
// range, its links); no payload bytes and no further objects exist until the
// node is loaded, so a file of many tiny items costs memory in proportion to
// the number of items only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ox3/file_header.h"
#include "ox3/item_key.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVOX3Item;
class HVOX3ItemReader;
class HVOX3ItemWriter;
class HVOX3ItemContainer;
class HVOX3ItemNode;

// Base of item nodes and of items: an ordered list of children and a link to
// the parent. A node owns the children it is given; an item can also list
// children that stay owned elsewhere (the items of its node's child nodes):
// those are borrowed, and one that is deleted first leaves the list itself.
class HVOX3TreeNode {
 public:
  HVOX3TreeNode() = default;
  virtual ~HVOX3TreeNode();
  HVOX3TreeNode(const HVOX3TreeNode&) = delete;
  HVOX3TreeNode& operator=(const HVOX3TreeNode&) = delete;

  // Appends the child, owned from now on, and becomes its parent.
  void addChild(std::unique_ptr<HVOX3TreeNode> child);
  // Appends a child owned elsewhere and becomes its parent.
  void addBorrowedChild(HVOX3TreeNode* child);
  // Hands the owned children to the caller, in order; they stay listed, as
  // borrowed children.
  std::vector<std::unique_ptr<HVOX3TreeNode>> releaseChildren();
  // Takes the target out of the subtree of owned children below this node
  // and clears its parent; null when no node below owns it.
  std::unique_ptr<HVOX3TreeNode> takeFromSubtree(HVOX3TreeNode* target);
  // Pre-order, depth first; the first non-zero status ends the walk.
  HV_MUST_USE HVStatus visit(const std::function<HVStatus(HVOX3TreeNode&)>& function);

  // Every child in order, owned and borrowed alike, for callers that only
  // look.
  const std::vector<HVOX3TreeNode*>& children() const;
  size_t childCount() const { return children_ ? children_->view.size() : 0; }
  HVOX3TreeNode* child(size_t i) const { return children_->view[i]; }
  HVOX3TreeNode* parent() const { return parent_; }

 private:
  struct Children {
    std::vector<HVOX3TreeNode*> view;                    // every child, in order
    std::vector<std::unique_ptr<HVOX3TreeNode>> owned;  // those this node owns
  };

  // Takes a borrowed child out of the list (a deleted one leaves it so).
  void unlinkBorrowedChild(HVOX3TreeNode* child);

  // Allocated with the first child, so a leaf costs one pointer.
  std::unique_ptr<Children> children_;
  HVOX3TreeNode* parent_ = nullptr;  // borrowed
};

// Anything that can write an item's payload into a stream when the tree is
// written (the change set's payload writers, the packet write task).
class HVOX3PayloadWriter {
 public:
  virtual ~HVOX3PayloadWriter() = default;
  HV_MUST_USE virtual HVStatus write(HVStream& output) = 0;
};

// Where a node's payload comes from when it no longer lies in the file it was
// read from. (A node read from a file holds its payload range itself and has
// no source object.)
class HVOX3ItemSource {
 public:
  explicit HVOX3ItemSource(HVOX3ItemNode* node) : node_(node) {}
  virtual ~HVOX3ItemSource() = default;
  HVOX3ItemSource(const HVOX3ItemSource&) = delete;
  HVOX3ItemSource& operator=(const HVOX3ItemSource&) = delete;

  // Sources are never cloned in this system; every source answers null.
  virtual std::unique_ptr<HVOX3ItemSource> clone(HVOX3ItemNode* node) const;
  // A new item parsed from the payload.
  HV_MUST_USE virtual HVStatus loadItem(std::unique_ptr<HVOX3Item>& item) = 0;
  // The parsed item this source holds, or null.
  virtual HVOX3Item* cachedItem() = 0;
  HV_MUST_USE virtual HVStatus writePayload(HVStream& output, int64_t keyPosition) = 0;

 protected:
  HVOX3ItemNode* node_;  // borrowed: the node that owns this source
};

// A parsed item, owned.
class HVOX3ItemObjectSource final : public HVOX3ItemSource {
 public:
  HVOX3ItemObjectSource(HVOX3ItemNode* node, std::unique_ptr<HVOX3Item> item);
  ~HVOX3ItemObjectSource() override;
  HV_MUST_USE HVStatus loadItem(std::unique_ptr<HVOX3Item>& item) override;
  HVOX3Item* cachedItem() override { return item_.get(); }
  HV_MUST_USE HVStatus writePayload(HVStream& output, int64_t keyPosition) override;

 private:
  std::unique_ptr<HVOX3Item> item_;
};

// A payload writer, owned, that produces the payload when the tree is written.
class HVOX3WriterSource final : public HVOX3ItemSource {
 public:
  HVOX3WriterSource(HVOX3ItemNode* node, std::unique_ptr<HVOX3PayloadWriter> writer);
  ~HVOX3WriterSource() override;
  // Writes the payload into a memory stream and parses it from there.
  HV_MUST_USE HVStatus loadItem(std::unique_ptr<HVOX3Item>& item) override;
  HVOX3Item* cachedItem() override { return nullptr; }
  HV_MUST_USE HVStatus writePayload(HVStream& output, int64_t keyPosition) override;

 private:
  std::unique_ptr<HVOX3PayloadWriter> writer_;
};

class HVOX3ItemNode : public HVOX3TreeNode {
 public:
  HVOX3ItemNode(HVOX3ItemContainer* container, const HVOX3ItemKey& key);
  ~HVOX3ItemNode() override;

  // True only when both nodes hold a parsed item and the items' keys match.
  virtual bool matches(const HVOX3ItemNode& other) const;
  // The node's item, parsed on the first call and kept (the node owns it).
  // HV_STATUS_OX3_BAD_CONTEXT for a type without a class; the reader's status
  // for a bad payload.
  HV_MUST_USE virtual HVStatus load(HVOX3Item*& item, bool withChildren = false);
  // Writes the key, the payload and the patched length at the stream's
  // position. A tree can be written more than once.
  HV_MUST_USE HVStatus write(HVStream& stream);

  const HVOX3ItemKey& key() const { return key_; }
  HVOX3ItemContainer* container() const { return container_; }

  // The payload lies in `stream` (borrowed) at `position`, `length` bytes
  // long (all ones: up to the end of the stream). Drops any other source.
  void setStreamRange(HVStream* stream, int64_t position, uint64_t length);
  // Replaces where the payload comes from.
  void setSource(std::unique_ptr<HVOX3ItemSource> source);
  // Null while the payload still lies in the stream it was read from.
  HVOX3ItemSource* source() const { return source_.get(); }
  // The parsed item, or null when none is held.
  HVOX3Item* cachedItem() const;
  bool hasStreamRange() const { return rangeStream_ != nullptr && !source_; }
  int64_t payloadPosition() const { return rangePosition_; }
  uint64_t payloadLength() const { return rangeLength_; }

  // The next node of the same image id in file order, as linked by the
  // container that indexes this node's tree (null at the end).
  HVOX3ItemNode* nextOfImage() const { return nextOfImage_; }
  void setNextOfImage(HVOX3ItemNode* next) { nextOfImage_ = next; }

 private:
  // The payload's length in the stream, an all-ones length resolved to the
  // stream's end; HV_STATUS_OX3_READ_ERROR when the payload reaches past the
  // end.
  HV_MUST_USE HVStatus resolveRange(uint64_t& length) const;
  HV_MUST_USE HVStatus loadFromRange(std::unique_ptr<HVOX3Item>& item);
  HV_MUST_USE HVStatus writeRange(HVStream& output);

  HVOX3ItemContainer* container_;  // borrowed
  HVOX3ItemKey key_;
  std::unique_ptr<HVOX3ItemSource> source_;
  HVStream* rangeStream_ = nullptr;  // borrowed: the stream the node was read from
  int64_t rangePosition_ = 0;
  uint64_t rangeLength_ = 0;
  HVOX3ItemNode* nextOfImage_ = nullptr;  // borrowed
};

// Decides whether a node is a match for a searched key; the default is the
// key match of the searched key with the node's key.
using HVOX3NodePredicate = std::function<bool(const HVOX3ItemKey& searched, const HVOX3ItemNode& node)>;

// The ordered list of top-level nodes, with the factories the nodes use.
class HVOX3ItemContainer {
 public:
  HVOX3ItemContainer() = default;
  virtual ~HVOX3ItemContainer();
  HVOX3ItemContainer(const HVOX3ItemContainer&) = delete;
  HVOX3ItemContainer& operator=(const HVOX3ItemContainer&) = delete;

  // The same number of top-level nodes, each matching the other's at the same
  // place (HVOX3ItemNode::matches).
  virtual bool equals(const HVOX3ItemContainer& other) const;
  // readItems(no parent, stream, no limit).
  HV_MUST_USE virtual HVStatus read(HVStream& stream);
  // Every top-level node in list order.
  HV_MUST_USE virtual HVStatus write(HVStream& stream);
  // A key to read into.
  virtual std::unique_ptr<HVOX3ItemKey> makeWildcardKey() const = 0;
  // By the key's type a new empty item, reader or writer; null for a type
  // without a class.
  virtual std::unique_ptr<HVOX3Item> newItemForKey(const HVOX3ItemKey& key) const = 0;
  virtual std::unique_ptr<HVOX3ItemReader> newItemReader(HVOX3Item& item) const = 0;
  virtual std::unique_ptr<HVOX3ItemWriter> newItemWriter(HVOX3Item& item) const = 0;

  // Appends one node per item of the chain at the stream's position. A
  // negative limit reads up to the end of the stream; a positive one reads
  // exactly that many bytes of chain. A key that fails to read ends the
  // reading with its status (HV_STATUS_OX3_READ_ERROR,
  // HV_STATUS_OX3_BAD_VERSION); a payload reaching past the end of the stream
  // is refused with HV_STATUS_OX3_READ_ERROR, one reaching past the limit with
  // HV_STATUS_OX3_FORMAT_ERROR, and a key holding an all-ones index0, index1 or
  // index2 (it would match every lookup) with HV_STATUS_OX3_FORMAT_ERROR, each
  // before its node is made. An "up to the end" length is recorded as the bytes
  // up to the stream's end. A chain of more items than the container's item
  // limit is refused with HV_STATUS_OX3_FORMAT_ERROR: every item costs a node
  // of its own, far more than its three smallest bytes. The nodes read before a
  // failure stay.
  HV_MUST_USE HVStatus readItems(HVOX3ItemNode* parent, HVStream& stream, int64_t limit);

  // The most items one container reads (the chain and its children). Real
  // files hold a handful of items per image; the default admits about a
  // million images.
  static constexpr uint64_t kDefaultMaxItems = uint64_t{1} << 22;
  void setMaxItems(uint64_t maxItems) { maxItems_ = maxItems; }
  uint64_t maxItems() const { return maxItems_; }

  // Attaches the node under the parent, or at the end of the top-level list.
  HVOX3ItemNode* attachNode(HVOX3ItemNode* parent, std::unique_ptr<HVOX3ItemNode> node);
  // A new node for the item's key holding the item.
  HVOX3ItemNode* insertItemTree(HVOX3ItemNode* parent, std::unique_ptr<HVOX3Item> item);
  // A new node for the key whose payload the writer produces.
  HVOX3ItemNode* addWriterItem(HVOX3ItemNode* parent, const HVOX3ItemKey& key,
                               std::unique_ptr<HVOX3PayloadWriter> writer);

  // Every node at any depth that matches, in pre-order.
  void findNodes(const HVOX3ItemKey& key, std::vector<HVOX3ItemNode*>& out,
                 const HVOX3NodePredicate& predicate = {}) const;
  // The node when exactly one matches; null when none or several (status 0).
  HV_MUST_USE HVStatus findNode(const HVOX3ItemKey& key, HVOX3ItemNode*& out,
                    const HVOX3NodePredicate& predicate = {}) const;
  // Takes the node out of the tree and hands it to the caller; null when it
  // is nowhere in the tree.
  std::unique_ptr<HVOX3ItemNode> removeNode(HVOX3ItemNode* node);

  // A deque: no single allocation grows with the number of items.
  const std::deque<std::unique_ptr<HVOX3ItemNode>>& nodes() const { return nodes_; }
  size_t nodeCount() const { return nodes_.size(); }

 private:
  std::deque<std::unique_ptr<HVOX3ItemNode>> nodes_;
  uint64_t maxItems_ = kDefaultMaxItems;
  uint64_t itemsRead_ = 0;
};

// The items of one OX3 file with its version bytes.
class HVOX3ItemTree : public HVOX3ItemContainer {
 public:
  // The version is the current one.
  HVOX3ItemTree();
  ~HVOX3ItemTree() override;

  // Nothing to set up; 0.
  HV_MUST_USE HVStatus initialize();
  // The file header, then the chain up to the end of the stream.
  HV_MUST_USE HVStatus read(HVStream& stream) override;
  // The file header, then every item.
  HV_MUST_USE HVStatus write(HVStream& stream) override;
  // The items alone, for the second and later images of one file.
  HV_MUST_USE HVStatus writeItems(HVStream& stream);

  // A key of type 0 with wildcard indices and flag bytes 0xFF.
  std::unique_ptr<HVOX3ItemKey> makeWildcardKey() const override;
  std::unique_ptr<HVOX3Item> newItemForKey(const HVOX3ItemKey& key) const override;
  std::unique_ptr<HVOX3ItemReader> newItemReader(HVOX3Item& item) const override;
  std::unique_ptr<HVOX3ItemWriter> newItemWriter(HVOX3Item& item) const override;

  // The loaded item of the only node that matches; null when none or several
  // match. The item belongs to its node.
  HV_MUST_USE HVStatus findFirst(const HVOX3ItemKey& key, HVOX3Item*& item,
                     const HVOX3NodePredicate& predicate = {});
  // The loaded items of every matching node in pre-order; the first failing
  // load ends the search with its status.
  HV_MUST_USE HVStatus findAll(const HVOX3ItemKey& key, std::vector<HVOX3Item*>& items,
                   const HVOX3NodePredicate& predicate = {});

  HVOX3FileVersion version;
};

}  // namespace Halvern
