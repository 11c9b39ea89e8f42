/*
 * Runs edit scripts over the type-2 items of a small in-memory container and reads the result
 * back. An editor first collects the container's input keys, then queues copy, modify, delete and
 * add steps, each checked against the inputs and the ids already promised to the output. Nothing
 * reaches a target tree until applyTo() plays the queue in order and drains it. Transforms and
 * producers are lent by raw pointer, and the tests keep them alive until the tree has been
 * written. The payload writers put a four-byte length before the content, and copying an item out
 * strips it again.
 */
#include "ox3/container_editor.h"

#include <gtest/gtest.h>

#include <cctype>

#include "ox3/container.h"
#include "support/byte_io.h"
#include "tests/ox3/ox3_bytes.h"

namespace Halvern {
namespace {

using test::Bytes;
using test::memoryStreamWith;
using test::OX3Bytes;
using test::StreamPtr;

// An id names a type-2 item by its two indices and the image id; the type is left out. kMeta7 is
// thus the record that sourceFile() stores as item(2, 1, 0, 7).
const HVOX3ItemId kMeta7(1, 0, 7);
const HVOX3ItemId kAux7(3, 0, 7);
const HVOX3ItemId kOther7(5, 0, 7);
const HVOX3ItemId kMeta8(1, 0, 8);

// The type-0 item belongs to image 7 too, but the editor deals in type-2 items, so the five items
// here give four input keys.
Bytes sourceFile() {
  OX3Bytes b;
  b.header();
  b.item(0, 0, 0, 7, {0xAB});
  b.item(2, 1, 0, 7, test::lengthPrefixed(test::bytesOf("meta")));
  b.item(2, 3, 0, 7, test::lengthPrefixed(test::bytesOf("aux")));
  b.item(2, 5, 0, 7, test::lengthPrefixed(test::bytesOf("other")));
  b.item(2, 1, 0, 8, test::lengthPrefixed(test::bytesOf("meta8")));
  return b.bytes;
}

// The container borrows the stream by raw pointer, so stream is declared first: it is built before
// the container and destroyed after it. The set-up is checked with EXPECT because ASSERT returns
// from the function, which a constructor does not allow.
struct Source {
  Source() : stream(memoryStreamWith(sourceFile())), container(stream.get(), true) {
    EXPECT_EQ(container.initialize(), HV_STATUS_SUCCESS);
  }
  StreamPtr stream;
  HVOX3FileContainer container;
};

class UpperTransform : public HVOX3PayloadTransform {
 public:
  HV_MUST_USE HVStatus transform(const HVOX3ItemId&, HVStream& input, HVStream& output) override {
    uint8_t c = 0;
    // A read that does not deliver a byte ends the loop, so empty input gives empty output and
    // success.
    while (input.read(&c, 1) == 1) {
      // c is unsigned, so bytes above 127 reach toupper as positive values; a negative one other
      // than EOF would be undefined behaviour.
      c = static_cast<uint8_t>(std::toupper(c));
      HV_RETURN_IF_ERROR(writeU8(output, c, HV_STATUS_OX3_WRITE_ERROR));
    }
    return HV_STATUS_SUCCESS;
  }
};

// Holds its own bytes and leaves them unchanged, so repeated writes give the same content.
class FixedProducer : public HVOX3PayloadProducer {
 public:
  explicit FixedProducer(Bytes bytes) : bytes_(std::move(bytes)) {}
  HV_MUST_USE HVStatus write(const HVOX3ItemId&, HVStream& output) override {
    return writeExact(output, bytes_.data(), static_cast<uint32_t>(bytes_.size()),
                      HV_STATUS_OX3_WRITE_ERROR);
  }

 private:
  Bytes bytes_;
};

// The type-2 contents of a written tree, in file order.
std::vector<std::pair<HVOX3ItemId, Bytes>> typeTwoContents(HVStream& written) {
  // The caller has just written to the stream, so parsing has to be sent back to the beginning.
  EXPECT_EQ(written.seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  // The true keeps the stream open after set-up; the caller relies on that when it rewinds and
  // parses the same stream again.
  HVOX3FileContainer back(&written, true);
  EXPECT_EQ(back.initialize(), HV_STATUS_SUCCESS);
  std::vector<std::pair<HVOX3ItemId, Bytes>> out;
  for (const HVOX3ItemId& id : back.typeTwoIds()->ids) {
    auto s = memoryStreamWith({});
    EXPECT_EQ(back.indexHolder()->copyItem(id, *s), HV_STATUS_SUCCESS);
    out.emplace_back(id, test::contentsOf(*s));
  }
  return out;
}

TEST(ContainerEditor, ScriptIsWrittenAndReadBack) {
  Source source;
  HVOX3ContainerEditor editor(&source.container);
  ASSERT_EQ(editor.collectInputKeys(), HV_STATUS_SUCCESS);
  EXPECT_EQ(editor.inputKeys(), (std::deque<HVOX3ItemId>{kMeta7, kAux7, kOther7, kMeta8}));

  UpperTransform upper;
  FixedProducer newAux({1, 2, 3, 4, 5});
  // Queues copies of meta, aux and other. kMeta8 belongs to image 8 and so is not promised to the
  // output.
  ASSERT_EQ(editor.queueImageItems(7, false), HV_STATUS_SUCCESS);
  EXPECT_TRUE(editor.hasOutputKey(kOther7));
  EXPECT_FALSE(editor.hasOutputKey(kMeta8));
  // From the copies meta, aux, other, the modify leaves aux, other, META, the two deletes leave
  // META, and the add gives META, aux. The delete of kAux7 has to come before the add, since an id
  // that is still promised cannot be added.
  ASSERT_EQ(editor.modifyItem(kMeta7, &upper), HV_STATUS_SUCCESS);
  ASSERT_EQ(editor.deleteItem(kOther7), HV_STATUS_SUCCESS);
  ASSERT_EQ(editor.deleteItem(kAux7), HV_STATUS_SUCCESS);
  ASSERT_EQ(editor.addItem(kAux7, &newAux), HV_STATUS_SUCCESS);

  HVOX3ItemTree target;
  auto first = std::make_unique<HVOX3BlobItem>(HVOX3ItemKey(0, 0, 0, 7));
  first->setData({0xCD});
  // Applying appends to what the target already holds, so this type-0 item stays at node 0.
  target.insertItemTree(nullptr, std::move(first));
  ASSERT_EQ(editor.applyTo(&target), HV_STATUS_SUCCESS);
  EXPECT_EQ(editor.queuedCount(), 0u);
  // The source may go away once the editor has been applied: copies hold
  // their content.
  EXPECT_EQ(source.stream->close(), HV_STATUS_SUCCESS);

  for (int pass = 0; pass < 2; ++pass) {  // writing twice gives the same file
    SCOPED_TRACE(pass);
    auto out = memoryStreamWith({});
    ASSERT_EQ(target.write(*out), HV_STATUS_SUCCESS);
    const auto contents = typeTwoContents(*out);
    ASSERT_EQ(contents.size(), 2u);
    // The rewritten block moved to the end of the copies; the new record
    // came after it.
    EXPECT_EQ(contents[0].first, kMeta7);
    EXPECT_EQ(contents[0].second, test::bytesOf("META"));
    EXPECT_EQ(contents[1].first, kAux7);
    EXPECT_EQ(contents[1].second, Bytes({1, 2, 3, 4, 5}));

    EXPECT_EQ(out->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
    HVOX3ItemTree back;
    ASSERT_EQ(back.read(*out), HV_STATUS_SUCCESS);
    ASSERT_EQ(back.nodeCount(), 3u);
    EXPECT_EQ(back.nodes()[0]->key().type, 0u);
    EXPECT_EQ(back.nodes()[2]->payloadLength(), 9u);  // 00 00 00 05 and the five bytes
  }
}

TEST(ContainerEditor, QueueingFollowsTheListRules) {
  Source source;
  HVOX3ContainerEditor editor(&source.container);
  ASSERT_EQ(editor.collectInputKeys(), HV_STATUS_SUCCESS);
  UpperTransform upper;
  FixedProducer producer({1});

  EXPECT_EQ(editor.modifyItem(kMeta7, &upper), HV_STATUS_OX3_BAD_ARGUMENT);  // never copied
  EXPECT_EQ(editor.deleteItem(kMeta7), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(editor.copyItem(HVOX3ItemId(9, 9, 9)), HV_STATUS_OX3_BAD_ARGUMENT);  // not an input
  EXPECT_EQ(editor.copyItem(kMeta7), HV_STATUS_SUCCESS);
  EXPECT_EQ(editor.copyItem(kMeta7), HV_STATUS_OX3_BAD_ARGUMENT);  // twice
  // The copy holds the id, so an add is refused until the delete below releases it.
  EXPECT_EQ(editor.addItem(kMeta7, &producer), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(editor.deleteItem(kMeta7), HV_STATUS_SUCCESS);
  EXPECT_EQ(editor.addItem(kMeta7, &producer), HV_STATUS_SUCCESS);
  // An added item that is not an input cannot be modified.
  const HVOX3ItemId fresh(7, 0, 7);
  EXPECT_EQ(editor.addItem(fresh, &producer), HV_STATUS_SUCCESS);
  EXPECT_EQ(editor.modifyItem(fresh, &upper), HV_STATUS_OX3_BAD_ARGUMENT);
  // Reserved ids count as promised.
  ASSERT_EQ(editor.queueImageItems(8, true), HV_STATUS_SUCCESS);
  EXPECT_TRUE(editor.hasOutputKey(kMeta8));
  // Queueing image 8 with true marked its ids as promised without queueing copies, yet a copy is
  // refused just as a second copy would be.
  EXPECT_EQ(editor.copyItem(kMeta8), HV_STATUS_OX3_BAD_ARGUMENT);
  // One copy, one delete and two adds; the refused calls and the reserved ids left no entry.
  EXPECT_EQ(editor.queuedCount(), 4u);

  // Nothing is applied to no target.
  EXPECT_EQ(editor.applyTo(nullptr), HV_STATUS_OX3_BAD_ARGUMENT);
  // The null target is refused before any entry is taken off the queue.
  EXPECT_EQ(editor.queuedCount(), 4u);
  HVOX3ItemTree target;
  ASSERT_EQ(editor.applyTo(&target), HV_STATUS_SUCCESS);
  // The copy was appended and removed again, then the adds appended.
  ASSERT_EQ(target.nodeCount(), 2u);
  EXPECT_EQ(target.nodes()[0]->key().index0, 1u);
  EXPECT_EQ(target.nodes()[1]->key().index0, 7u);
  HVOX3ItemTree other;
  // The first apply emptied the queue, so a second one succeeds and adds nothing.
  ASSERT_EQ(editor.applyTo(&other), HV_STATUS_SUCCESS);
  EXPECT_EQ(other.nodeCount(), 0u);
}

TEST(ContainerEditor, ApplyStopsAtTheFirstFailure) {
  Source source;
  HVOX3ContainerEditor editor(&source.container);
  ASSERT_EQ(editor.collectInputKeys(), HV_STATUS_SUCCESS);
  ASSERT_EQ(editor.copyItem(kMeta7), HV_STATUS_SUCCESS);
  ASSERT_EQ(editor.deleteItem(kMeta7), HV_STATUS_SUCCESS);
  ASSERT_EQ(editor.copyItem(kAux7), HV_STATUS_SUCCESS);
  HVOX3ItemTree target;
  // The target already holds a second meta block: the removal cannot tell
  // which one to take.
  target.addWriterItem(nullptr, HVOX3ContainerEditor::keyForId(kMeta7), nullptr);
  // The first copy is applied and gives the target two meta nodes; the delete then matches both
  // and fails without removing either. The failed entry has left the queue as well, so of three
  // entries just the copy of kAux7 remains, and the applied copy is not rolled back.
  EXPECT_EQ(editor.applyTo(&target), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(target.nodeCount(), 2u);
  EXPECT_EQ(editor.queuedCount(), 1u);
}

TEST(ContainerEditor, CopiesContentWithoutItsLength) {
  Source source;
  HVOX3ContainerIndex& index = *source.container.indexHolder();
  auto s = memoryStreamWith({});
  ASSERT_EQ(index.copyItem(kAux7, *s), HV_STATUS_SUCCESS);
  // The stored payload is 00 00 00 03 followed by the three letters; the copy holds the letters
  // alone.
  EXPECT_EQ(test::contentsOf(*s), test::bytesOf("aux"));
  EXPECT_EQ(index.copyItem(HVOX3ItemId(3, 0, 8), *s), HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST(ContainerEditor, SharedIdsAreRefused) {
  OX3Bytes b;
  b.header().item(2, 1, 0, 7, test::lengthPrefixed({1})).item(2, 1, 0, 7, test::lengthPrefixed({2}));
  auto stream = memoryStreamWith(b.bytes);
  HVOX3FileContainer container(stream.get(), true);
  ASSERT_EQ(container.initialize(), HV_STATUS_SUCCESS);
  HVOX3Item* item = nullptr;
  ASSERT_EQ(container.findFirstItem(HVOX3ContainerEditor::keyForId(kMeta7), item), HV_STATUS_SUCCESS);
  // Two matches are reported as success with a null item, so callers have to test the pointer as
  // well as the status.
  EXPECT_EQ(item, nullptr);
  EXPECT_TRUE(container.indexHolder()->hasItem(kMeta7));
  auto s = memoryStreamWith({});
  // hasItem() accepts an ambiguous id, but copying needs a single match.
  EXPECT_EQ(container.indexHolder()->copyItem(kMeta7, *s), HV_STATUS_OX3_BAD_ARGUMENT);
  HVOX3ContainerEditor editor(&container);
  ASSERT_EQ(editor.collectInputKeys(), HV_STATUS_SUCCESS);
  // Collecting the keys tolerates the duplicate; the refusal comes when the id is to be queued.
  EXPECT_EQ(editor.queueImageItems(7, false), HV_STATUS_OX3_BAD_ARGUMENT);
}

TEST(ContainerEditor, OneEditorPerImageOfAManyImageFile) {
  // As the optimizer works: every image gets its own editor over the same
  // container. The cost per image follows that image's items.
  const uint32_t kImages = 20000;
  OX3Bytes b;
  b.header();
  for (uint32_t id = 1; id <= kImages; ++id) {
    // The content byte wraps, so images 1 and 257 share a value; the test counts nodes and does
    // not look at content.
    b.item(2, 1, 0, id, test::lengthPrefixed({static_cast<uint8_t>(id)}));
  }
  auto stream = memoryStreamWith(b.bytes);
  HVOX3FileContainer container(stream.get(), true);
  ASSERT_EQ(container.initialize(), HV_STATUS_SUCCESS);
  // No assertion measures time. If each editor walked all the items, this loop would make 20000 x
  // 20000 = 400 million visits, and the test would show it by running long.
  for (uint32_t id = 1; id <= kImages; ++id) {
    HVOX3ContainerEditor editor(&container);
    ASSERT_EQ(editor.collectInputKeys(), HV_STATUS_SUCCESS);
    ASSERT_EQ(editor.queueImageItems(id, false), HV_STATUS_SUCCESS);
    HVOX3ItemTree tree;
    ASSERT_EQ(editor.applyTo(&tree), HV_STATUS_SUCCESS);
    ASSERT_EQ(tree.nodeCount(), 1u);
  }
}

TEST(ContainerEditor, PayloadWritersPrefixTheLength) {
  FixedProducer producer({1, 2, 3, 4, 5});
  HVOX3CopyPayloadWriter writer(kAux7, &producer);
  auto s = memoryStreamWith({});
  ASSERT_EQ(writer.write(*s), HV_STATUS_SUCCESS);
  // The length is big-endian and covers the content alone: five, not nine.
  EXPECT_EQ(test::contentsOf(*s), Bytes({0, 0, 0, 5, 1, 2, 3, 4, 5}));

  UpperTransform upper;
  // The writer takes ownership of its input as a unique_ptr to HVStream, so release() hands the
  // stream over and nothing here frees it.
  HVOX3TransformPayloadWriter transform(
      kMeta7, &upper, std::unique_ptr<HVStream>(memoryStreamWith(test::bytesOf("ab")).release()));
  // The second pass can match the first only if the writer starts again at the beginning of its
  // input; an input left at its end would have nothing to transform.
  for (int pass = 0; pass < 2; ++pass) {
    auto out = memoryStreamWith({});
    ASSERT_EQ(transform.write(*out), HV_STATUS_SUCCESS);
    EXPECT_EQ(test::contentsOf(*out), Bytes({0, 0, 0, 2, 'A', 'B'}));
  }
}

}  // namespace
}  // namespace Halvern
