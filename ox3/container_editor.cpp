/*
 * Carries out type-2 item edits in two steps: a request is checked and queued at once, and the
 * target tree changes only when the queue is applied. collectInputKeys has to come first, since
 * copies and modifications are refused while no source ids are known. applyTo then works through
 * the queue in order, adding nodes with payload writers to the target or taking nodes out. Copies
 * and modifications read the source during that step, while added items ask their producer for
 * bytes only when the tree is written. The writers gather prefixed content in memory, because its
 * length must go out first.
 */
#include "ox3/container_editor.h"

#include "ox3/container.h"
#include "ox3/item.h"
#include "support/byte_io.h"

namespace Halvern {

namespace {

// The largest content a payload can carry, because its length is stored in the 4 bytes in front of
// it.
constexpr int64_t kMaxContentBytes = 0xFFFFFFFFll;

// A memory stream that is closed and deleted when it goes out of scope
// unless released.
struct ScopedMemoryStream {
  // The stream can be null when none could be made, so each user tests it before writing.
  ScopedMemoryStream() : stream(newMemoryStream()) {}
  ~ScopedMemoryStream() { (void)closeAndDeleteStream(stream); }  // memory
  ScopedMemoryStream(const ScopedMemoryStream&) = delete;
  ScopedMemoryStream& operator=(const ScopedMemoryStream&) = delete;
  // Leaves the holder empty, so the stream outlives the scope; contentStream hands out its result
  // this way.
  std::unique_ptr<HVStream> release() { return std::move(stream); }
  std::unique_ptr<HVStream> stream;
};

// Writes the 4-byte length of the memory stream's bytes and then the bytes.
HV_MUST_USE HVStatus writeWithLengthPrefix(HVStream& output, HVStream& memory) {
  // The position equals the number of bytes written, because the stream was new and was filled
  // from 0. Content of 10 bytes gives n = 10, and the output receives 4 length bytes and then the
  // 10, 14 in all.
  const int64_t n = memory.tell();
  if (n < 0 || n > kMaxContentBytes) return HV_STATUS_OX3_WRITE_ERROR;
  // The position is still at the end of the content; without this step the copy would find nothing
  // to put behind the length.
  if (memory.seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX3_WRITE_ERROR;
  HV_RETURN_IF_ERROR(writeU32(output, static_cast<uint32_t>(n), HV_STATUS_OX3_WRITE_ERROR));
  return copyStream(&output, &memory);
}

}  // namespace

// ---- producers and payload writers -------------------------------------------

HVOX3StreamPayloadProducer::HVOX3StreamPayloadProducer(std::unique_ptr<HVStream> stream)
    : stream_(std::move(stream)), start_(stream_ != nullptr ? stream_->tell() : 0) {}

HVOX3StreamPayloadProducer::~HVOX3StreamPayloadProducer() {
  (void)closeAndDeleteStream(stream_);  // destructor
}

HVStatus HVOX3StreamPayloadProducer::write(const HVOX3ItemId&, HVStream& output) {
  // A negative start means the position could not be read when the stream was handed over, so
  // there is no known place to begin.
  if (stream_ == nullptr || start_ < 0) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(stream_->seek(start_, HV_SEEK_BEGIN));
  return copyStream(&output, stream_.get());
}

HVStatus HVOX3BytesPayloadProducer::write(const HVOX3ItemId&, HVStream& output) {
  // Tested before the cast to 32 bits, which would otherwise cut a larger size down and write only
  // part of the bytes.
  if (bytes_.size() > static_cast<size_t>(kMaxContentBytes)) return HV_STATUS_OX3_WRITE_ERROR;
  return writeExact(output, bytes_.data(), static_cast<uint32_t>(bytes_.size()),
                    HV_STATUS_OX3_WRITE_ERROR);
}

HVStatus HVOX3CopyPayloadWriter::write(HVStream& output) {
  if (producer_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // Without a prefix the producer writes straight to the output and settles the payload's whole
  // layout itself.
  if (!producer_->wantsLengthPrefix()) return producer_->write(id_, output);
  // The size is known only once the producer has run, so the content is collected here first. A
  // producer that fails has then put nothing into the output.
  ScopedMemoryStream memory;
  if (memory.stream == nullptr) return HV_STATUS_OX3_WRITE_ERROR;
  HV_RETURN_IF_ERROR(producer_->write(id_, *memory.stream));
  return writeWithLengthPrefix(output, *memory.stream);
}

HVOX3TransformPayloadWriter::HVOX3TransformPayloadWriter(const HVOX3ItemId& id,
                                                         HVOX3PayloadTransform* transform,
                                                         std::unique_ptr<HVStream> input)
    : id_(id), transform_(transform), input_(std::move(input)) {}

HVOX3TransformPayloadWriter::~HVOX3TransformPayloadWriter() {
  (void)closeAndDeleteStream(input_);  // destructor
}

HVStatus HVOX3TransformPayloadWriter::write(HVStream& output) {
  if (transform_ == nullptr || input_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // The content starts at 0 on every write, so the tree can be written again.
  HV_RETURN_IF_ERROR(input_->seek(0, HV_SEEK_BEGIN));
  if (!transform_->wantsLengthPrefix()) return transform_->transform(id_, *input_, output);
  // Collected first for the same reason as in the copy writer: the rewritten content may differ in
  // size from the input.
  ScopedMemoryStream memory;
  if (memory.stream == nullptr) return HV_STATUS_OX3_WRITE_ERROR;
  HV_RETURN_IF_ERROR(transform_->transform(id_, *input_, *memory.stream));
  return writeWithLengthPrefix(output, *memory.stream);
}

// ---- editor ------------------------------------------------------------------

HVOX3ContainerEditor::HVOX3ContainerEditor(HVOX3Container* source) : source_(source) {}
HVOX3ContainerEditor::~HVOX3ContainerEditor() = default;

HVOX3ItemKey HVOX3ContainerEditor::keyForId(const HVOX3ItemId& id) {
  return HVOX3ItemKey(HV_OX3_ITEM_POSITIONED_BLOB, id.index0, id.index1, id.index2, 0, 0);
}

HVStatus HVOX3ContainerEditor::collectInputKeys() {
  // Ids promised or reserved earlier are forgotten here, so this belongs before the first queued
  // operation.
  output_.clear();
  input_.reset();
  if (source_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  input_ = source_->typeTwoIds();
  return input_ ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_CONTEXT;
}

const std::deque<HVOX3ItemId>& HVOX3ContainerEditor::inputKeys() const {
  // Gives the method something to refer to before the ids are collected. A reference to the real
  // list lasts while the shared id list is held.
  static const std::deque<HVOX3ItemId> kNone;
  return input_ ? input_->ids : kNone;
}

bool HVOX3ContainerEditor::hasInputKey(const HVOX3ItemId& id) const {
  return input_ && input_->contains(id);
}

bool HVOX3ContainerEditor::hasOutputKey(const HVOX3ItemId& id) const {
  return output_.count(id) != 0;
}

// Checks nothing itself. The public methods test their arguments first and keep output_ in step
// with what they queue.
void HVOX3ContainerEditor::queue(uint32_t kind, const HVOX3ItemId& id,
                                 HVOX3PayloadProducer* producer,
                                 HVOX3PayloadTransform* transform) {
  auto op = std::make_unique<HVOX3EditOperation>();
  op->kind = kind;
  op->id = id;
  op->producer = producer;
  op->transform = transform;
  queue_.push_back(std::move(op));
}

HVStatus HVOX3ContainerEditor::queueImageItems(uint32_t imageId, bool reserveOnly) {
  // With no collected ids there is nothing to copy or reserve, which counts as success.
  if (!input_ || source_ == nullptr) return HV_STATUS_SUCCESS;
  HVStatus status = HV_STATUS_SUCCESS;
  source_->forEachNodeOfImage(imageId, [&](HVOX3ItemNode* node) {
    const HVOX3ItemKey& key = node->key();
    if (key.type != HV_OX3_ITEM_POSITIONED_BLOB) return true;
    const HVOX3ItemId id(key.index0, key.index1, key.index2);
    if (reserveOnly) {
      // A reserved id blocks addItem and is accepted by modifyItem and deleteItem, but no copy is
      // queued for it. Applying such a change therefore expects the node to be in the target
      // already.
      output_.insert(id);
      return true;
    }
    // An id that occurs twice in the image fails on its second turn, since the first put it in the
    // output list. The walk stops there, and the copies queued before it stay queued.
    status = copyItem(id);
    return status == HV_STATUS_SUCCESS;
  });
  return status;
}

HVStatus HVOX3ContainerEditor::addItem(const HVOX3ItemId& id, HVOX3PayloadProducer* producer) {
  if (producer == nullptr || hasOutputKey(id)) return HV_STATUS_OX3_BAD_ARGUMENT;
  queue(HV_OX3_EDIT_ADD, id, producer, nullptr);
  output_.insert(id);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ContainerEditor::copyItem(const HVOX3ItemId& id) {
  if (hasOutputKey(id) || !hasInputKey(id)) return HV_STATUS_OX3_BAD_ARGUMENT;
  queue(HV_OX3_EDIT_COPY, id, nullptr, nullptr);
  output_.insert(id);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ContainerEditor::modifyItem(const HVOX3ItemId& id,
                                          HVOX3PayloadTransform* transform) {
  // The id must be promised to the output because applying the change replaces a node of the
  // target; a copy queued earlier provides that node.
  if (transform == nullptr || !hasInputKey(id) || !hasOutputKey(id)) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  queue(HV_OX3_EDIT_MODIFY, id, nullptr, transform);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ContainerEditor::deleteItem(const HVOX3ItemId& id) {
  if (!hasOutputKey(id)) return HV_STATUS_OX3_BAD_ARGUMENT;
  queue(HV_OX3_EDIT_DELETE, id, nullptr, nullptr);
  // Frees the id for addItem, so a delete followed by an add replaces an item.
  output_.erase(id);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ContainerEditor::applyTo(HVOX3ItemContainer* target) {
  if (target == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  target_ = target;
  return applyQueue();
}

HVStatus HVOX3ContainerEditor::applyQueue() {
  while (!queue_.empty()) {
    // The operation leaves the queue before it is applied, so one that fails is not tried again by
    // a later applyTo.
    std::unique_ptr<HVOX3EditOperation> op = std::move(queue_.front());
    queue_.pop_front();
    switch (op->kind) {
      case HV_OX3_EDIT_ADD:
        HV_RETURN_IF_ERROR(applyAdd(*op));
        break;
      case HV_OX3_EDIT_COPY:
        HV_RETURN_IF_ERROR(applyCopy(*op));
        break;
      case HV_OX3_EDIT_MODIFY:
        HV_RETURN_IF_ERROR(applyModify(*op));
        break;
      case HV_OX3_EDIT_DELETE:
        HV_RETURN_IF_ERROR(removeFromTarget(op->id));
        break;
      default:
        return HV_STATUS_OX3_BAD_CONTEXT;
    }
  }
  return HV_STATUS_SUCCESS;
}

// The producer stays borrowed and is not called here; it runs when the target is written.
HVStatus HVOX3ContainerEditor::applyAdd(const HVOX3EditOperation& op) {
  target_->addWriterItem(nullptr, keyForId(op.id),
                         std::make_unique<HVOX3CopyPayloadWriter>(op.id, op.producer));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ContainerEditor::contentStream(const HVOX3ItemId& id,
                                             std::unique_ptr<HVStream>& stream) {
  stream.reset();
  ScopedMemoryStream memory;
  if (memory.stream == nullptr) return HV_STATUS_OX3_IO_ERROR;
  HV_RETURN_IF_ERROR(copyInputItem(id, *memory.stream));
  // Writing left the position at the end, and a transform expects its input at the start.
  HV_RETURN_IF_ERROR(memory.stream->seek(0, HV_SEEK_BEGIN));
  stream = memory.release();
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ContainerEditor::applyCopy(const HVOX3EditOperation& op) {
  // The content is taken now, so the source may change or close afterwards.
  // It is held as bytes of its own size: an image of many small items costs
  // no more than its items.
  const HVOX3PositionedBlobItem* blob = nullptr;
  HV_RETURN_IF_ERROR(inputItem(op.id, blob));
  // The writer owns this producer, unlike the one in applyAdd, because it is made here for a
  // single item.
  auto producer = std::make_unique<HVOX3BytesPayloadProducer>(blob->bytes());
  target_->addWriterItem(nullptr, keyForId(op.id),
                         std::make_unique<HVOX3CopyPayloadWriter>(op.id, std::move(producer)));
  return HV_STATUS_SUCCESS;
}

// The input is the source's content, not what the target holds. Two modifications of one id
// therefore do not build on each other: the second starts from the source bytes again and its node
// replaces the first.
HVStatus HVOX3ContainerEditor::applyModify(const HVOX3EditOperation& op) {
  std::unique_ptr<HVStream> content;
  HV_RETURN_IF_ERROR(contentStream(op.id, content));
  auto writer =
      std::make_unique<HVOX3TransformPayloadWriter>(op.id, op.transform, std::move(content));
  // The old node goes only after the content has been read, so a failed read leaves the target as
  // it was.
  HV_RETURN_IF_ERROR(removeFromTarget(op.id));
  target_->addWriterItem(nullptr, keyForId(op.id), std::move(writer));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ContainerEditor::removeFromTarget(const HVOX3ItemId& id) {
  HVOX3ItemNode* node = nullptr;
  HV_RETURN_IF_ERROR(target_->findNode(keyForId(id), node));
  // removeNode hands the node over, and it is deleted when this method returns.
  std::unique_ptr<HVOX3ItemNode> removed = target_->removeNode(node);
  return removed ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_ARGUMENT;
}

HVStatus HVOX3ContainerEditor::inputItem(const HVOX3ItemId& id,
                                         const HVOX3PositionedBlobItem*& blob) {
  blob = nullptr;
  if (!hasInputKey(id) || source_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVOX3Item* item = nullptr;
  HV_RETURN_IF_ERROR(source_->findFirstItem(keyForId(id), item));
  // The lookup reports success with a null item when none or several match. The cast turns null
  // into null, so one test covers that case and an item of another class.
  blob = dynamic_cast<const HVOX3PositionedBlobItem*>(item);
  return blob != nullptr ? HV_STATUS_SUCCESS : HV_STATUS_OX3_BAD_ARGUMENT;
}

HVStatus HVOX3ContainerEditor::copyInputItem(const HVOX3ItemId& id, HVStream& output) {
  const HVOX3PositionedBlobItem* blob = nullptr;
  HV_RETURN_IF_ERROR(inputItem(id, blob));
  return writeExact(output, blob->data(), blob->length(), HV_STATUS_OX3_WRITE_ERROR);
}

}  // namespace Halvern
