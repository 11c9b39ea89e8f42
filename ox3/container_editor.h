// The change set over a source container: which type-2 items (metadata
// blocks, auxiliary records) an output image keeps, rewrites, drops or gains.
//
// Operations are checked against two lists when they are queued: the ids of
// the source's type-2 items (input) and the ids already promised to the
// output. Applying the queue appends nodes to a target tree whose payloads
// are produced when that tree is written; the producers and transforms are
// borrowed and must live until then.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "ox3/item_key.h"
#include "ox3/item_tree.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVOX3Container;
class HVOX3PositionedBlobItem;
struct HVOX3ItemIdList;

// Makes a new payload for an item.
class HVOX3PayloadProducer {
 public:
  virtual ~HVOX3PayloadProducer() = default;
  HV_MUST_USE virtual HVStatus write(const HVOX3ItemId& id, HVStream& output) = 0;
  // True: what write produces becomes the content of a type-2 payload (behind
  // its 4-byte length).
  virtual bool wantsLengthPrefix() const { return true; }
};

// Rewrites an item's content. The input stream holds the current content and
// stands at its start.
class HVOX3PayloadTransform {
 public:
  virtual ~HVOX3PayloadTransform() = default;
  HV_MUST_USE virtual HVStatus transform(const HVOX3ItemId& id, HVStream& input, HVStream& output) = 0;
  virtual bool wantsLengthPrefix() const { return true; }
};

// Produces the bytes of a stream from its position to its end.
class HVOX3StreamPayloadProducer final : public HVOX3PayloadProducer {
 public:
  // Takes the stream; it is closed and deleted with the producer. Every
  // write starts from the position the stream has now, so a tree holding the
  // producer can be written more than once.
  explicit HVOX3StreamPayloadProducer(std::unique_ptr<HVStream> stream);
  ~HVOX3StreamPayloadProducer() override;
  HV_MUST_USE HVStatus write(const HVOX3ItemId& id, HVStream& output) override;

 private:
  std::unique_ptr<HVStream> stream_;
  int64_t start_;
};

// Produces a fixed byte string (the content of a copied item).
class HVOX3BytesPayloadProducer final : public HVOX3PayloadProducer {
 public:
  explicit HVOX3BytesPayloadProducer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HV_MUST_USE HVStatus write(const HVOX3ItemId& id, HVStream& output) override;

 private:
  std::vector<uint8_t> bytes_;
};

// Writes a producer's payload, with the 4-byte length in front when the
// producer wants it.
class HVOX3CopyPayloadWriter final : public HVOX3PayloadWriter {
 public:
  HVOX3CopyPayloadWriter(const HVOX3ItemId& id, HVOX3PayloadProducer* borrowedProducer)
      : id_(id), producer_(borrowedProducer) {}
  HVOX3CopyPayloadWriter(const HVOX3ItemId& id, std::unique_ptr<HVOX3PayloadProducer> producer)
      : id_(id), ownedProducer_(std::move(producer)), producer_(ownedProducer_.get()) {}
  HV_MUST_USE HVStatus write(HVStream& output) override;

 private:
  HVOX3ItemId id_;
  std::unique_ptr<HVOX3PayloadProducer> ownedProducer_;
  HVOX3PayloadProducer* producer_;  // ownedProducer_, or borrowed
};

// Writes a transform's rewrite of an item's content, with the 4-byte length
// in front when the transform wants it.
class HVOX3TransformPayloadWriter final : public HVOX3PayloadWriter {
 public:
  // The transform is borrowed; the input stream is owned (closed and deleted
  // with the writer).
  HVOX3TransformPayloadWriter(const HVOX3ItemId& id, HVOX3PayloadTransform* transform,
                              std::unique_ptr<HVStream> input);
  ~HVOX3TransformPayloadWriter() override;
  HV_MUST_USE HVStatus write(HVStream& output) override;

 private:
  HVOX3ItemId id_;
  HVOX3PayloadTransform* transform_;  // borrowed
  std::unique_ptr<HVStream> input_;
};

constexpr uint32_t HV_OX3_EDIT_ADD = 1;
constexpr uint32_t HV_OX3_EDIT_COPY = 2;
constexpr uint32_t HV_OX3_EDIT_MODIFY = 3;
constexpr uint32_t HV_OX3_EDIT_DELETE = 4;

// One queued operation; the producer or transform is borrowed.
struct HVOX3EditOperation {
  virtual ~HVOX3EditOperation() = default;
  uint32_t kind = 0;
  HVOX3ItemId id;
  HVOX3PayloadProducer* producer = nullptr;
  HVOX3PayloadTransform* transform = nullptr;
};

class HVOX3ContainerEditor {
 public:
  // The source container is borrowed.
  explicit HVOX3ContainerEditor(HVOX3Container* source);
  ~HVOX3ContainerEditor();
  HVOX3ContainerEditor(const HVOX3ContainerEditor&) = delete;
  HVOX3ContainerEditor& operator=(const HVOX3ContainerEditor&) = delete;

  // Empties the output list and takes the ids of every type-2 item of the
  // source, in file order. Payloads are not read.
  HV_MUST_USE HVStatus collectInputKeys();
  bool hasInputKey(const HVOX3ItemId& id) const;
  bool hasOutputKey(const HVOX3ItemId& id) const;

  // For each input id of the image, in input order: reserve it in the output
  // list, or queue its copy.
  HV_MUST_USE HVStatus queueImageItems(uint32_t imageId, bool reserveOnly);
  // HV_STATUS_OX3_BAD_ARGUMENT when the id is already in the output list.
  HV_MUST_USE HVStatus addItem(const HVOX3ItemId& id, HVOX3PayloadProducer* producer);
  // HV_STATUS_OX3_BAD_ARGUMENT when the id is in the output list or not in the
  // input list.
  HV_MUST_USE HVStatus copyItem(const HVOX3ItemId& id);
  // HV_STATUS_OX3_BAD_ARGUMENT unless the id is in both lists.
  HV_MUST_USE HVStatus modifyItem(const HVOX3ItemId& id, HVOX3PayloadTransform* transform);
  // HV_STATUS_OX3_BAD_ARGUMENT unless the id is in the output list.
  HV_MUST_USE HVStatus deleteItem(const HVOX3ItemId& id);

  // Applies the queue to the target (borrowed; HV_STATUS_OX3_BAD_ARGUMENT when
  // null), in the order queued. The first failure stops it; the operations
  // after it stay queued.
  HV_MUST_USE HVStatus applyTo(HVOX3ItemContainer* target);

  // Writes the content of the source's type-2 item (without its 4-byte
  // length). HV_STATUS_OX3_BAD_ARGUMENT when the id is not an input id or no
  // single item has it.
  HV_MUST_USE HVStatus copyInputItem(const HVOX3ItemId& id, HVStream& output);

  // The key (2, index0, index1, index2), flags 0.
  static HVOX3ItemKey keyForId(const HVOX3ItemId& id);

  const std::deque<HVOX3ItemId>& inputKeys() const;
  size_t queuedCount() const { return queue_.size(); }

 private:
  HV_MUST_USE HVStatus applyQueue();
  HV_MUST_USE HVStatus applyAdd(const HVOX3EditOperation& op);
  HV_MUST_USE HVStatus applyCopy(const HVOX3EditOperation& op);
  HV_MUST_USE HVStatus applyModify(const HVOX3EditOperation& op);
  HV_MUST_USE HVStatus removeFromTarget(const HVOX3ItemId& id);
  // The source's type-2 item of the id (loaded); HV_STATUS_OX3_BAD_ARGUMENT
  // when the id is not an input id or no single item has it.
  HV_MUST_USE HVStatus inputItem(const HVOX3ItemId& id, const HVOX3PositionedBlobItem*& item);
  // The source's content of the item in a new memory stream at position 0.
  HV_MUST_USE HVStatus contentStream(const HVOX3ItemId& id, std::unique_ptr<HVStream>& stream);
  void queue(uint32_t kind, const HVOX3ItemId& id, HVOX3PayloadProducer* producer,
             HVOX3PayloadTransform* transform);

  std::deque<std::unique_ptr<HVOX3EditOperation>> queue_;
  HVOX3Container* source_;             // borrowed
  HVOX3ItemContainer* target_ = nullptr;  // borrowed
  // The source's type-2 ids, shared with the container (built once per file).
  std::shared_ptr<const HVOX3ItemIdList> input_;
  std::set<HVOX3ItemId> output_;
};

}  // namespace Halvern
