// An opened OX3 file as the rest of the system sees it: its item tree, the
// list of its images, item lookup under a lock, and an index of its type-2
// items that also reads each image's auxiliary record.
//
// Lookups go through indexes built once from the tree (by image id, and by
// item id for type-2 items), so that finding an image's items costs time in
// proportion to that image's items, not to the whole file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ox3/container_editor.h"
#include "ox3/file_header.h"
#include "ox3/item.h"
#include "ox3/item_key.h"
#include "ox3/item_tree.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVCriticalSection;
class HVOX3AuxRecord;
class HVOX3Container;

// Image kinds of the image list.
constexpr uint32_t HV_OX3_IMAGE_NATIVE = 2;  // a type-1 item
constexpr uint32_t HV_OX3_IMAGE_OX2 = 3;     // a type-7 item

struct HVOX3ImageEntry {
  HVOX3ImageEntry() = default;
  HVOX3ImageEntry(uint32_t id, uint32_t k) : imageId(id), kind(k) {}
  void set(uint32_t id, uint32_t k) {
    imageId = id;
    kind = k;
  }
  void clear() { set(0, 0); }
  bool operator==(const HVOX3ImageEntry& other) const {
    return imageId == other.imageId && kind == other.kind;
  }

  uint32_t imageId = 0;
  uint32_t kind = 0;
};

// The images of a file in file order, at most one entry per image id.
class HVOX3ImageList {
 public:
  using const_iterator = std::vector<HVOX3ImageEntry>::const_iterator;

  // Appends the entry unless its image id is listed already (false then).
  bool add(const HVOX3ImageEntry& entry);
  // Lists the images of the tree's top-level items: type 1 native, type 7 OX2;
  // the first item of an image id decides its kind.
  void fill(const HVOX3ItemContainer& tree);
  bool find(uint32_t imageId, HVOX3ImageEntry& entry) const;
  void clear();

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const HVOX3ImageEntry& operator[](size_t i) const { return entries_[i]; }

 private:
  std::vector<HVOX3ImageEntry> entries_;
  std::unordered_map<uint32_t, size_t> byId_;
};

// The ids of every type-2 item of a file, in file order, with the node of
// each id (null when several items share it). A deque, so that no single
// allocation grows with the number of items.
struct HVOX3ItemIdList {
  struct Entry {
    HVOX3ItemNode* node = nullptr;  // borrowed from the container's tree
    uint32_t count = 0;
  };
  bool contains(const HVOX3ItemId& id) const { return nodes.count(id) != 0; }

  std::deque<HVOX3ItemId> ids;
  std::map<HVOX3ItemId, Entry> nodes;
};

// Answers which type-2 items exist and reads their contents.
class HVOX3ContainerIndex {
 public:
  // The container is borrowed.
  explicit HVOX3ContainerIndex(HVOX3Container* container);
  ~HVOX3ContainerIndex();

  // Makes the editor over the container and collects its input keys.
  HV_MUST_USE HVStatus build();
  bool hasItem(const HVOX3ItemId& id) const;
  // The item's content bytes (without the 4-byte length) into the stream.
  HV_MUST_USE HVStatus copyItem(const HVOX3ItemId& id, HVStream& stream);

 private:
  HVOX3Container* container_;  // borrowed
  std::unique_ptr<HVOX3ContainerEditor> editor_;
};

// Reads the auxiliary record (3, 0, image id) of an image, when it has one.
// Without one, present is false, the record is left as it was, and the
// status is 0. The colour space code is the image description's.
HV_MUST_USE HVStatus readImageAuxRecord(HVOX3ContainerIndex& index, uint32_t imageId, bool& present,
                            HVOX3AuxRecord& record, uint32_t colourSpace);

class HVOX3Container {
 public:
  HVOX3Container();
  virtual ~HVOX3Container();
  HVOX3Container(const HVOX3Container&) = delete;
  HVOX3Container& operator=(const HVOX3Container&) = delete;

  // Sets up the lock, reads the tree (parse), lists the images and builds the
  // index. A second call answers HV_STATUS_OX3_BAD_CONTEXT and changes nothing.
  HV_MUST_USE virtual HVStatus initialize();
  // Fills the item tree.
  HV_MUST_USE virtual HVStatus parse() = 0;

  // The loaded items of every item that matches; the first failing load ends
  // the search with its status. The items belong to the tree.
  HV_MUST_USE HVStatus findAllItems(const HVOX3ItemKey& key, std::vector<HVOX3Item*>& items);
  // The loaded item when exactly one item matches; null (status 0) when none
  // or several do.
  HV_MUST_USE HVStatus findFirstItem(const HVOX3ItemKey& key, HVOX3Item*& item);
  // The image's entry; HV_STATUS_OX3_BAD_ARGUMENT when the list has none.
  HV_MUST_USE HVStatus findImage(uint32_t imageId, HVOX3ImageEntry& entry) const;

  const HVOX3FileVersion& fileVersion() const;
  HVOX3ContainerIndex* indexHolder() const { return index_.get(); }
  const HVOX3ImageList& imageList() const { return imageList_; }
  const HVOX3ItemTree* itemTree() const { return tree_.get(); }
  // The ids of the file's type-2 items, built once.
  std::shared_ptr<const HVOX3ItemIdList> typeTwoIds();
  // Calls visit(node) for every node of the image, in file order, until it
  // answers false. Payloads are not read.
  void forEachNodeOfImage(uint32_t imageId, const std::function<bool(HVOX3ItemNode*)>& visit) const;

 protected:
  HVOX3ItemTree* mutableTree() { return tree_.get(); }

 private:
  // Calls visit(node) for the nodes that may match the key, in file order,
  // until it answers false.
  template <typename F>
  void forEachCandidate(const HVOX3ItemKey& key, F&& visit);
  void buildLookups();

  std::unique_ptr<HVOX3ItemTree> tree_;
  bool initialized_ = false;
  HVOX3ImageList imageList_;
  std::unique_ptr<HVCriticalSection> lock_;
  std::unique_ptr<HVOX3ContainerIndex> index_;
  bool lookupsBuilt_ = false;
  // First and last node of each image id; the nodes link the rest.
  std::unordered_map<uint32_t, std::pair<HVOX3ItemNode*, HVOX3ItemNode*>> imageChains_;
  std::shared_ptr<const HVOX3ItemIdList> typeTwo_;
};

// The container over a byte stream.
class HVOX3FileContainer : public HVOX3Container {
 public:
  // The stream is borrowed: the caller keeps it alive and deletes it after
  // the container. With keepOpen the stream is never closed by the container.
  HVOX3FileContainer(HVStream* stream, bool keepOpen);
  ~HVOX3FileContainer() override;

  // openStream, the container's set-up, closeStream; the first failure.
  HV_MUST_USE HVStatus initialize() override;
  // The file header and the whole chain from the stream's position.
  HV_MUST_USE HVStatus parse() override;

  // Opens the stream when it is not open.
  HV_MUST_USE HVStatus openStream();
  // Closes the stream unless keep-open is set.
  HV_MUST_USE HVStatus closeStream();
  // A new stream on the same file at the same position; null when none can
  // be made.
  std::unique_ptr<HVStream> duplicateStream();
  // The stream's size; 0 when it cannot be had.
  int64_t streamLength();
  // A new window onto the embedded OX2 stream of the image (type-7 item);
  // HV_STATUS_OX3_BAD_CONTEXT when the image has none, HV_STATUS_FAILURE when
  // the file cannot be duplicated.
  HV_MUST_USE HVStatus openEmbeddedImage(uint32_t imageId, std::unique_ptr<HVStream>& stream);

  HVStream* stream() const { return stream_; }

 private:
  HVStream* stream_;  // borrowed
  bool keepOpen_;
};

}  // namespace Halvern
