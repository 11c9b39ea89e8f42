/*
 * Parses in-memory OX3 files through the container and checks the image list, item lookup, aux
 * records and embedded streams it offers. initialize() has to succeed once before these are used,
 * and it lists each image id once, in file order, as native or OX2. Lookups then take keys that
 * may hold wildcards and hand back pointers to items the container owns. The last test sends
 * truncated and altered copies of one sample file through exercise(), which goes on using the
 * container even when set-up has failed.
 */
#include "ox3/container.h"

#include <gtest/gtest.h>

#include "ox3/aux_record.h"
#include "ox3/image_desc.h"
#include "tests/ox3/ox3_bytes.h"

namespace Halvern {
namespace {

using test::Bytes;
using test::memoryStreamWith;
using test::OX3Bytes;
using test::StreamPtr;

const uint32_t W = HVOX3WildcardIndex;

// Callers pass the id they also use in the item's key, so descriptor and key agree. EXPECT is used
// because ASSERT cannot appear in a function that returns a value.
Bytes descPayload(uint32_t imageId) {
  HVOX3ImageDesc desc(imageId, 64, 48, 2, 1, 32, 32, HV_OX3_DATATYPE_UINT8, 0, 255,
                      HV_OX3_COLOURSPACE_RGB, 0, HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, true, 1,
                      2);
  auto s = memoryStreamWith({});
  EXPECT_EQ(writeImageInfoPayload(*s, desc, 6), HV_STATUS_SUCCESS);
  return test::contentsOf(*s);
}

Bytes auxContent() {
  HVOX3AuxRecord record;
  // The first and last arguments are the ones ReadsAuxRecords looks for, as xOrigin (1.0) and
  // yResolution (-0.5).
  record.setTransform(1.0, 2.0, 3.0, 4.0, 0.5, -0.5);
  auto s = memoryStreamWith({});
  EXPECT_EQ(record.write(*s), HV_STATUS_SUCCESS);
  return test::contentsOf(*s);
}

// Two native images (7 and 8) and an embedded OX2 stream (9), with their
// type-2 items and an item of a type without a class.
Bytes sampleFile() {
  // The tests count on these nine items: image 7 has four, image 8 three and image 9 two. Adding
  // or removing one changes the totals they expect.
  OX3Bytes b;
  b.header();
  b.item(1, 0, 0, 7, descPayload(7));
  b.item(2, 1, 0, 7, test::lengthPrefixed(test::bytesOf("meta-7")));
  b.item(2, 3, 0, 7, test::lengthPrefixed(auxContent()));
  b.item(4, 0, 0, 7, test::packetHead(1, 2, 0, {1, 2, 3}), 0, 1);
  b.item(1, 0, 0, 8, descPayload(8));
  b.item(2, 1, 0, 8, test::lengthPrefixed(test::bytesOf("meta-8")));
  b.item(4, 0, 0, 8, test::packetHead(1, 2, 0), 0, 1);
  b.item(7, 0, 0, 9, test::bytesOf("ovrn-ox2-stream"));
  b.item(3, 0, 0, 9, {1, 2});
  return b.bytes;
}

// initialize() is left to the test so that its status can be checked, failures included. The
// stream is declared before the container that points to it, and so outlives it.
struct OpenFile {
  explicit OpenFile(const Bytes& bytes, bool keepOpen = true)
      : stream(memoryStreamWith(bytes)), container(stream.get(), keepOpen) {}
  StreamPtr stream;
  HVOX3FileContainer container;
};

TEST(Container, ListsItsImagesInFileOrder) {
  OpenFile f(sampleFile());
  ASSERT_EQ(f.container.initialize(), HV_STATUS_SUCCESS);
  const HVOX3ImageList& list = f.container.imageList();
  std::vector<HVOX3ImageEntry> entries(list.begin(), list.end());
  EXPECT_EQ(entries, (std::vector<HVOX3ImageEntry>{{7, HV_OX3_IMAGE_NATIVE},
                                                   {8, HV_OX3_IMAGE_NATIVE},
                                                   {9, HV_OX3_IMAGE_OX2}}));
  HVOX3ImageEntry entry;
  EXPECT_EQ(f.container.findImage(8, entry), HV_STATUS_SUCCESS);
  EXPECT_EQ(entry.kind, HV_OX3_IMAGE_NATIVE);
  // An unknown id is an error, not an empty entry.
  EXPECT_EQ(f.container.findImage(5, entry), HV_STATUS_OX3_BAD_ARGUMENT);
  EXPECT_EQ(f.container.fileVersion(), HVOX3FileVersion(3, 0, 26, 0x73));
  // A second set-up changes nothing.
  EXPECT_EQ(f.container.initialize(), HV_STATUS_OX3_BAD_CONTEXT);
  EXPECT_EQ(f.container.imageList().size(), 3u);
}

TEST(Container, FirstItemOfAnImageIdDecidesItsKind) {
  OX3Bytes b;
  // Both items carry image id 4. The type-7 item comes first, so the id is listed once, as OX2;
  // the later type-1 item neither adds an entry nor changes the kind.
  b.header().item(7, 0, 0, 4, {1}).item(1, 0, 0, 4, descPayload(4));
  OpenFile f(b.bytes);
  ASSERT_EQ(f.container.initialize(), HV_STATUS_SUCCESS);
  ASSERT_EQ(f.container.imageList().size(), 1u);
  EXPECT_EQ(f.container.imageList()[0], HVOX3ImageEntry(4, HV_OX3_IMAGE_OX2));

  OX3Bytes header;
  header.header();
  OpenFile empty(header.bytes);
  // A header without items is a complete file and gives an empty list.
  ASSERT_EQ(empty.container.initialize(), HV_STATUS_SUCCESS);
  EXPECT_TRUE(empty.container.imageList().empty());
}

TEST(Container, FindsItemsOfOneImage) {
  OpenFile f(sampleFile());
  ASSERT_EQ(f.container.initialize(), HV_STATUS_SUCCESS);
  HVOX3Item* item = nullptr;
  ASSERT_EQ(f.container.findFirstItem(HVOX3ItemKey(4, W, W, 7), item), HV_STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  // The cast relies on the type 4 in the key; after a lookup with a wildcard type, type() would
  // have to be checked first.
  auto* packets = static_cast<HVOX3PacketStreamItem*>(item);
  EXPECT_EQ(packets->packetLayout, 2u);
  // The data range starts after the packet head, so it spans just the bytes 1, 2, 3.
  EXPECT_EQ(packets->packetDataEnd - packets->packetDataPosition, 3);
  // Image 7 has two type-2 items: no single answer.
  ASSERT_EQ(f.container.findFirstItem(HVOX3ItemKey(2, W, W, 7), item), HV_STATUS_SUCCESS);
  EXPECT_EQ(item, nullptr);
  ASSERT_EQ(f.container.findFirstItem(HVOX3ItemKey(2, 1, 0, 8), item), HV_STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(static_cast<HVOX3PositionedBlobItem*>(item)->bytes(), test::bytesOf("meta-8"));
  std::vector<HVOX3Item*> items;
  // Two of these belong to image 7 and one to image 8.
  ASSERT_EQ(f.container.findAllItems(HVOX3ItemKey(2, W, W, W), items), HV_STATUS_SUCCESS);
  EXPECT_EQ(items.size(), 3u);
  // The vector still holds three items from the call above; a size of three, not six, shows that
  // the results replace what was there.
  ASSERT_EQ(f.container.findAllItems(HVOX3ItemKey(W, W, W, 8), items), HV_STATUS_SUCCESS);
  EXPECT_EQ(items.size(), 3u);
  ASSERT_EQ(f.container.findAllItems(HVOX3ItemKey(1, W, W, W), items), HV_STATUS_SUCCESS);
  EXPECT_EQ(items.size(), 2u);
  // Image 9's items include a type without a class.
  EXPECT_EQ(f.container.findAllItems(HVOX3ItemKey(W, W, W, 9), items), HV_STATUS_OX3_BAD_CONTEXT);
}

TEST(Container, ReadsAuxRecords) {
  OpenFile f(sampleFile());
  ASSERT_EQ(f.container.initialize(), HV_STATUS_SUCCESS);
  HVOX3ContainerIndex& index = *f.container.indexHolder();
  EXPECT_TRUE(index.hasItem(HVOX3ItemId(3, 0, 7)));
  EXPECT_FALSE(index.hasItem(HVOX3ItemId(3, 0, 8)));
  HVOX3AuxRecord record;
  bool present = false;
  ASSERT_EQ(readImageAuxRecord(index, 7, present, record, HV_OX3_COLOURSPACE_RGB),
            HV_STATUS_SUCCESS);
  EXPECT_TRUE(present);
  EXPECT_TRUE(record.isPresent());
  EXPECT_EQ(record.xOrigin, 1.0);
  EXPECT_EQ(record.yResolution, -0.5);
  HVOX3AuxRecord untouched;
  // A marker value: a missing record is a success with present set to false, and the caller's
  // record stays as it was. Since present is still true from the first call, the reader has to
  // clear it itself.
  untouched.extraWord = 5;
  ASSERT_EQ(readImageAuxRecord(index, 8, present, untouched, 1), HV_STATUS_SUCCESS);
  EXPECT_FALSE(present);
  EXPECT_EQ(untouched.extraWord, 5u);
}

TEST(Container, OpensEmbeddedStreams) {
  // With keepOpen false the stream is closed once set-up is done, so the embedded image is
  // requested while it is closed.
  OpenFile f(sampleFile(), false);
  ASSERT_EQ(f.container.initialize(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(f.stream->isOpen());  // closed again after set-up
  std::unique_ptr<HVStream> embedded;
  ASSERT_EQ(f.container.openEmbeddedImage(9, embedded), HV_STATUS_SUCCESS);
  ASSERT_TRUE(embedded != nullptr);
  ASSERT_EQ(embedded->open(), HV_STATUS_SUCCESS);
  EXPECT_EQ(test::contentsOf(*embedded), test::bytesOf("ovrn-ox2-stream"));
  EXPECT_EQ(f.container.openEmbeddedImage(7, embedded), HV_STATUS_OX3_BAD_CONTEXT);
  // A refused request also clears the output pointer, which drops the stream read above.
  EXPECT_EQ(embedded, nullptr);
  // The length can be asked for while the stream is closed, and asking does not leave it open.
  EXPECT_EQ(f.container.streamLength(), static_cast<int64_t>(sampleFile().size()));
  EXPECT_FALSE(f.stream->isOpen());
}

TEST(Container, ImagesOfSeveralTreesShareOneHeader) {
  // What the optimizer does: the first image's tree with the header, every
  // later one without.
  OpenFile f(sampleFile());
  ASSERT_EQ(f.container.initialize(), HV_STATUS_SUCCESS);
  auto out = memoryStreamWith({});
  for (uint32_t image : {7u, 8u}) {
    HVOX3ItemTree tree;
    tree.version = f.container.fileVersion();
    std::vector<HVOX3Item*> items;
    ASSERT_EQ(f.container.findAllItems(HVOX3ItemKey(W, W, W, image), items), HV_STATUS_SUCCESS);
    for (HVOX3Item* item : items) {
      if (item->type() == HV_OX3_ITEM_PACKET_STREAM) continue;
      // The items found belong to the container, so the tree is given clones that it can own.
      tree.insertItemTree(nullptr, item->clone());
    }
    // write() puts the header before the items and writeItems() leaves it out; a second header in
    // the middle of the stream would be taken for item data.
    ASSERT_EQ(image == 7 ? tree.write(*out) : tree.writeItems(*out), HV_STATUS_SUCCESS);
  }
  EXPECT_EQ(out->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3FileContainer back(out.get(), true);
  ASSERT_EQ(back.initialize(), HV_STATUS_SUCCESS);
  EXPECT_EQ(back.imageList().size(), 2u);
  // Without the packet streams, image 7 gives three items and image 8 two.
  EXPECT_EQ(back.itemTree()->nodeCount(), 5u);
  HVOX3Item* item = nullptr;
  ASSERT_EQ(back.findFirstItem(HVOX3ItemKey(2, 1, 0, 8), item), HV_STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(static_cast<HVOX3PositionedBlobItem*>(item)->bytes(), test::bytesOf("meta-8"));
}

// Opens, loads everything that can be loaded, reads aux records and embedded
// streams, and writes the tree back; returns the set-up's status.
HV_MUST_USE HVStatus exercise(const Bytes& bytes) {
  OpenFile f(bytes);
  // The status is kept for the caller but does not stop the run: the calls below have to cope with
  // a container whose set-up failed, which is why the index and the tree are tested for null.
  const HVStatus status = f.container.initialize();
  std::vector<HVOX3Item*> items;
  for (uint32_t type : {0u, 1u, 2u, 4u, 7u}) {
    (void)f.container.findAllItems(HVOX3ItemKey(type, W, W, W),
                                   items);  // any answer: nothing may crash
  }
  for (const HVOX3ImageEntry& entry : f.container.imageList()) {
    if (f.container.indexHolder() != nullptr) {
      HVOX3AuxRecord record;
      bool present = false;
      (void)readImageAuxRecord(*f.container.indexHolder(), entry.imageId, present, record,
                               10);  // any answer: nothing may crash
    }
    // What the optimizer does with each image's type-2 items.
    HVOX3ContainerEditor editor(&f.container);
    // A damaged file may hold shared ids, for example, so a refusal at any of these steps is
    // accepted. Once applyTo() has succeeded, though, writing the tree has to succeed too.
    if (editor.collectInputKeys() == HV_STATUS_SUCCESS &&
        editor.queueImageItems(entry.imageId, false) == HV_STATUS_SUCCESS) {
      HVOX3ItemTree tree;
      auto out = memoryStreamWith({});
      if (editor.applyTo(&tree) == HV_STATUS_SUCCESS) {
        EXPECT_EQ(tree.write(*out), HV_STATUS_SUCCESS);
      }
    }
    std::unique_ptr<HVStream> embedded;
    if (f.container.openEmbeddedImage(entry.imageId, embedded) == HV_STATUS_SUCCESS) {
      (void)embedded->open();  // any answer: nothing may crash
      // This runs even if open() failed, so reading from a stream that did not open is covered as
      // well.
      test::contentsOf(*embedded);
    }
  }
  if (f.container.itemTree() != nullptr) {
    // itemTree() gives a pointer to const while write() is not const, hence the cast below.
    auto out = memoryStreamWith({});
    (void)const_cast<HVOX3ItemTree*>(f.container.itemTree())
        ->write(*out);  // any answer: nothing may crash
  }
  return status;
}

TEST(Container, SurvivesEveryTruncationAndMutation) {
  const Bytes file = sampleFile();
  ASSERT_EQ(exercise(file), HV_STATUS_SUCCESS);
  // Item boundaries: a file cut there is a shorter valid file.
  std::vector<size_t> boundaries = {8};
  {
    auto s = memoryStreamWith(file);
    HVOX3ItemTree tree;
    ASSERT_EQ(tree.read(*s), HV_STATUS_SUCCESS);
    for (const auto& node : tree.nodes()) {
      // Each item adds the offset just past its payload. The 8 already in the list is the end of
      // the header, since a header alone is a valid file.
      boundaries.push_back(static_cast<size_t>(node->payloadPosition() + node->payloadLength()));
    }
  }
  for (size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    const HVStatus status = exercise(Bytes(file.begin(), file.begin() + n));
    // The comparison works both ways: a cut at a boundary has to parse, and a cut anywhere else
    // has to fail. The whole file is not among the cuts, as n stays below its size.
    EXPECT_EQ(status == HV_STATUS_SUCCESS, boundary);
  }
  for (size_t i = 0; i < file.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all bits, so 0x02 becomes 0x03, 0x82 and
    // 0xFD. Some of these files are still valid, such as one with a changed content byte, so no
    // status can be expected.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes mutated = file;
      mutated[i] ^= mask;
      (void)exercise(mutated);  // any status: nothing may crash
    }
    // Setting the byte outright reaches both extremes whatever it held before, which pushes length
    // fields towards very small and very large values.
    for (uint8_t value : {0x00, 0xFF}) {
      Bytes mutated = file;
      mutated[i] = value;
      (void)exercise(mutated);  // any status: nothing may crash
    }
  }
}

}  // namespace
}  // namespace Halvern
