/*
 * Checks how a chain of items is read from a stream into nodes, searched, loaded, changed and
 * written back. Reading a tree records the keys and where the payloads lie; a payload is parsed
 * when its node is loaded, so the input stream has to stay alive while the tree is in use. On
 * writing, a loaded node goes through its item's writer, while an unloaded one has its payload
 * copied from the stream. Trees built in memory from items and writers are read back as well. The
 * last test covers the plain linked node on its own.
 */
#include "ox3/item_tree.h"

#include <gtest/gtest.h>

#include "ox3/image_desc.h"
#include "ox3/item.h"
#include "support/byte_io.h"
#include "tests/ox3/ox3_bytes.h"

namespace Halvern {
namespace {

using test::Bytes;
using test::memoryStreamWith;
using test::OX3Bytes;

// `nodes` is the count expected after the read, also when it fails: nodes completed before the bad
// item stay in the tree, and the bad item gets none.
struct ChainCase {
  const char* name;
  Bytes bytes;
  HVStatus status;
  size_t nodes;
};

// item() writes a key whose length fits its payload. key() and raw() are used apart where the
// stated length has to disagree with the bytes that follow, or to mean "up to the end".
std::vector<ChainCase> chainCases() {
  std::vector<ChainCase> cases;
  {
    OX3Bytes b;
    b.header();
    cases.push_back({"header only", b.bytes, HV_STATUS_SUCCESS, 0});
  }
  {
    OX3Bytes b;
    b.header().item(2, 1, 0, 7, {0, 0, 0, 1, 9}).key(3, 0, 0, 7, 2, 1).raw({1, 2});
    cases.push_back({"last payload ends at the end", b.bytes, HV_STATUS_SUCCESS, 2});
  }
  {
    OX3Bytes b;
    b.header().item(2, 1, 0, 7, {0, 0, 0, 1, 9}).key(3, 0, 0, 7, 3, 1).raw({1, 2});
    cases.push_back({"last payload one byte too long", b.bytes, HV_STATUS_OX3_READ_ERROR, 1});
  }
  {
    OX3Bytes b;
    b.header().item(0, 0, 0, 1, {5}).key(0, 0, 0, 2, HVOX3LengthToEnd).raw({1, 2, 3});
    cases.push_back({"all-ones length takes the rest", b.bytes, HV_STATUS_SUCCESS, 2});
  }
  {
    OX3Bytes b;
    // One byte is left where a key should start. That is too little for a key, but it is not the
    // end of the chain either, so it is an error.
    b.header().item(0, 0, 0, 1, {5}).raw({0x02});
    cases.push_back({"partial key at the end", b.bytes, HV_STATUS_OX3_READ_ERROR, 1});
  }
  {
    OX3Bytes b;
    // The length itself fits a signed 64-bit integer, but the sum of payload position and length
    // does not.
    b.header().key(0, 0, 0, 1, 0x7FFFFFFFFFFFFFFFull).raw({1});
    cases.push_back({"huge length", b.bytes, HV_STATUS_OX3_READ_ERROR, 0});
  }
  {
    OX3Bytes b;
    // One below the all-ones marker, so this is an ordinary length. Added to an unsigned 64-bit
    // position it would wrap to two below that position and seem to end inside the stream.
    b.header().key(0, 0, 0, 1, 0xFFFFFFFFFFFFFFFEull).raw({1});
    cases.push_back({"length that wraps", b.bytes, HV_STATUS_OX3_READ_ERROR, 0});
  }
  {
    OX3Bytes b;
    b.header().item(1, 0, 0, 0xFFFFFFFFu, {});
    cases.push_back({"all-ones index", b.bytes, HV_STATUS_OX3_FORMAT_ERROR, 0});
  }
  {
    OX3Bytes b;
    b.header().item(0, 0, 0, 1, {}).raw({0x92, 0x00, 0x00});
    cases.push_back({"reserved type bits", b.bytes, HV_STATUS_OX3_BAD_VERSION, 1});
  }
  {
    OX3Bytes b;
    b.header(3, 1, 0, 0).item(0, 0, 0, 1, {});
    cases.push_back({"bad version", b.bytes, HV_STATUS_OX3_BAD_VERSION, 0});
  }
  return cases;
}

TEST(ItemTree, ReadsChainsToTheirEnd) {
  for (const auto& c : chainCases()) {
    SCOPED_TRACE(c.name);
    auto s = memoryStreamWith(c.bytes);
    HVOX3ItemTree tree;
    EXPECT_EQ(tree.read(*s), c.status);
    EXPECT_EQ(tree.nodeCount(), c.nodes);
  }
}

TEST(ItemTree, ListsItemsWithoutReadingPayloads) {
  OX3Bytes b;
  b.header().item(1, 0, 0, 7, Bytes(40, 0)).key(2, 3, 0, 7, 5, 2).raw({0, 0, 0, 1, 42});
  b.key(0, 0, 0, 9, HVOX3LengthToEnd, 8).raw({1, 2, 3});
  auto s = memoryStreamWith(b.bytes);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(*s), HV_STATUS_SUCCESS);
  ASSERT_EQ(tree.nodeCount(), 3u);
  // The file header is 8 bytes and the first key 14, so the first payload lies at 22. The second
  // key, with its shorter length field, takes 9: 22 + 40 + 9 = 71. The third payload follows at 71
  // + 5 + 14 = 90.
  const int64_t positions[] = {8 + 14, 8 + 14 + 40 + 9, 8 + 14 + 40 + 9 + 5 + 14};
  const uint64_t lengths[] = {40, 5, 3};
  for (size_t i = 0; i < 3; ++i) {
    const HVOX3ItemNode& node = *tree.nodes()[i];
    EXPECT_TRUE(node.hasStreamRange());
    EXPECT_EQ(node.cachedItem(), nullptr);
    EXPECT_EQ(node.payloadPosition(), positions[i]);
    EXPECT_EQ(node.payloadLength(), lengths[i]);
  }
  EXPECT_EQ(tree.nodes()[1]->key().index0, 3u);
  EXPECT_EQ(tree.nodes()[1]->key().headerLength, 9);
}

TEST(ItemTree, WritesAnUnloadedTreeByteForByte) {
  OX3Bytes b;
  b.header(3, 0, 26, 0x10);
  b.item(1, 0, 0, 7, Bytes(40, 0x11)).item(2, 1, 0, 7, test::lengthPrefixed({1, 2, 3}));
  // Types 3 and 9 have no class, and a loaded packet stream refuses to be written. These items get
  // through because unloaded nodes are copied from `in` without being parsed.
  b.item(3, 0, 0, 7, {9, 9}).item(9, 5, 6, 7, {}).item(4, 0, 0, 7, test::packetHead(1, 2, 0), 0, 1);
  auto in = memoryStreamWith(b.bytes);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(*in), HV_STATUS_SUCCESS);
  for (int pass = 0; pass < 2; ++pass) {  // a tree can be written more than once
    auto out = memoryStreamWith({});
    ASSERT_EQ(tree.write(*out), HV_STATUS_SUCCESS);
    EXPECT_EQ(test::contentsOf(*out), b.bytes);
  }
}

TEST(ItemTree, RewritesShortLengthsAsEightBytes) {
  OX3Bytes b;
  // Both keys use shorter length fields than item() writes. Only the keys grow when the tree is
  // written; the payload bytes stay as they are.
  b.header().key(2, 1, 0, 7, 5, 1).raw(test::lengthPrefixed({4})).key(0, 0, 0, 7, 2, 2).raw({8, 9});
  auto in = memoryStreamWith(b.bytes);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(*in), HV_STATUS_SUCCESS);
  auto out = memoryStreamWith({});
  ASSERT_EQ(tree.write(*out), HV_STATUS_SUCCESS);
  OX3Bytes expected;
  expected.header().item(2, 1, 0, 7, test::lengthPrefixed({4})).item(0, 0, 0, 7, {8, 9});
  EXPECT_EQ(test::contentsOf(*out), expected.bytes);
}

TEST(ItemTree, LoadsLazilyAndOnce) {
  OX3Bytes b;
  b.header().item(2, 1, 0, 7, test::lengthPrefixed({1, 2})).item(2, 3, 0, 7, test::lengthPrefixed({3}));
  b.item(3, 0, 0, 7, {1});
  auto s = memoryStreamWith(b.bytes);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(*s), HV_STATUS_SUCCESS);

  HVOX3Item* item = nullptr;
  ASSERT_EQ(tree.findFirst(HVOX3ItemKey(2, 3, 0, 7), item), HV_STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(static_cast<HVOX3PositionedBlobItem*>(item)->bytes(), Bytes({3}));
  HVOX3Item* again = nullptr;
  ASSERT_EQ(tree.findFirst(HVOX3ItemKey(2, 3, 0, 7), again), HV_STATUS_SUCCESS);
  EXPECT_EQ(again, item);
  EXPECT_EQ(tree.nodes()[0]->cachedItem(), nullptr);  // the other stays unread

  // Two matches give no item.
  const uint32_t W = HVOX3WildcardIndex;
  // An ambiguous key is not an error: the status is success and the item is null, so a caller has
  // to check both.
  ASSERT_EQ(tree.findFirst(HVOX3ItemKey(2, W, W, 7), item), HV_STATUS_SUCCESS);
  EXPECT_EQ(item, nullptr);
  std::vector<HVOX3Item*> all;
  ASSERT_EQ(tree.findAll(HVOX3ItemKey(2, W, W, W), all), HV_STATUS_SUCCESS);
  EXPECT_EQ(all.size(), 2u);

  // A type without a class is listed but not loaded.
  EXPECT_EQ(tree.findAll(HVOX3ItemKey(W, W, W, 7), all), HV_STATUS_OX3_BAD_CONTEXT);
  EXPECT_EQ(tree.findFirst(HVOX3ItemKey(3, W, W, 7), item), HV_STATUS_OX3_BAD_CONTEXT);
  // Loading seeks to the payload and then puts the stream back, here at the end, where reading the
  // tree had left it.
  EXPECT_EQ(s->tell(), static_cast<int64_t>(b.bytes.size()));  // where it was
}

TEST(ItemTree, LoadedItemsWriteThroughTheirWriters) {
  OX3Bytes b;
  b.header().item(2, 1, 0, 7, test::lengthPrefixed({1, 2, 3, 4})).item(4, 0, 0, 7, test::packetHead(1, 2, 0), 0, 1);
  auto s = memoryStreamWith(b.bytes);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(*s), HV_STATUS_SUCCESS);
  HVOX3Item* item = nullptr;
  ASSERT_EQ(tree.nodes()[0]->load(item), HV_STATUS_SUCCESS);
  // The payload shrinks from 8 bytes to 5 with its prefix, so the length written in the key has to
  // follow the writer's output and not the range read earlier.
  static_cast<HVOX3PositionedBlobItem*>(item)->setData({7});
  ASSERT_EQ(tree.nodes()[1]->load(item), HV_STATUS_SUCCESS);
  auto out = memoryStreamWith({});
  // A loaded packet stream cannot be written from its head alone.
  EXPECT_EQ(tree.write(*out), HV_STATUS_OX3_NOTREACHED);
  // The caller now owns the node. Asking for it again gives null because it is no longer in the
  // tree, and its address stays valid for that question because `removed` holds it.
  std::unique_ptr<HVOX3ItemNode> removed = tree.removeNode(tree.nodes()[1].get());
  ASSERT_TRUE(removed != nullptr);
  EXPECT_EQ(tree.removeNode(removed.get()), nullptr);
  auto out2 = memoryStreamWith({});
  ASSERT_EQ(tree.write(*out2), HV_STATUS_SUCCESS);
  OX3Bytes expected;
  expected.header().item(2, 1, 0, 7, test::lengthPrefixed({7}));
  EXPECT_EQ(test::contentsOf(*out2), expected.bytes);
}

// Writes fixed bytes, or nothing.
class FixedWriter : public HVOX3PayloadWriter {
 public:
  explicit FixedWriter(Bytes bytes) : bytes_(std::move(bytes)) {}
  HV_MUST_USE HVStatus write(HVStream& output) override {
    return writeExact(output, bytes_.data(), static_cast<uint32_t>(bytes_.size()),
                      HV_STATUS_OX3_WRITE_ERROR);
  }

 private:
  // Kept after a write, not moved out, because the tree runs the writer again when it loads the
  // node.
  Bytes bytes_;
};

TEST(ItemTree, BuildsAndWritesANewTree) {
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.initialize(), HV_STATUS_SUCCESS);
  auto info = std::make_unique<HVOX3ImageInfoItem>(HVOX3ItemKey(1, 0, 0, 7));
  info->setImageDesc(std::make_unique<HVOX3ImageDesc>(
      7, 64, 48, 2, 1, 32, 32, HV_OX3_DATATYPE_UINT8, 0, 255, HV_OX3_COLOURSPACE_GREYSCALE, 0,
      HV_OX3_COLOURTRANSFORM_NONE, 0, 1, 0, false, 1, 2));
  tree.insertItemTree(nullptr, std::move(info));
  tree.addWriterItem(nullptr, HVOX3ItemKey(2, 1, 0, 7),
                     std::make_unique<FixedWriter>(test::lengthPrefixed({5, 6})));
  tree.addWriterItem(nullptr, HVOX3ItemKey(0, 0, 0, 7), std::make_unique<FixedWriter>(Bytes()));
  auto out = memoryStreamWith({});
  ASSERT_EQ(tree.write(*out), HV_STATUS_SUCCESS);
  const Bytes written = test::contentsOf(*out);

  EXPECT_EQ(out->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3ItemTree back;
  ASSERT_EQ(back.read(*out), HV_STATUS_SUCCESS);
  ASSERT_EQ(back.nodeCount(), 3u);
  EXPECT_EQ(back.nodes()[0]->payloadLength(), 40u);
  EXPECT_EQ(back.nodes()[1]->payloadLength(), 6u);
  EXPECT_EQ(back.nodes()[2]->payloadLength(), 0u);  // a writer that wrote nothing
  HVOX3Item* item = nullptr;
  ASSERT_EQ(back.findFirst(HVOX3ItemKey(1, 0, 0, 7), item), HV_STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(static_cast<HVOX3ImageInfoItem*>(item)->desc()->height, 48u);
  EXPECT_FALSE(back.equals(tree));  // only loaded nodes match
  // A writer node loads by parsing what its writer produces.
  ASSERT_EQ(tree.findFirst(HVOX3ItemKey(2, 1, 0, 7), item), HV_STATUS_SUCCESS);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(static_cast<HVOX3PositionedBlobItem*>(item)->bytes(), Bytes({5, 6}));

  // Writing the same tree again, once more without header, after the first.
  ASSERT_EQ(tree.writeItems(*out), HV_STATUS_SUCCESS);
  // Reading `back` ran to the end of the stream, so the new items land behind the first copy. They
  // come without the 8-byte header, hence the - 8.
  EXPECT_EQ(streamSize(out.get()), static_cast<int64_t>(2 * written.size() - 8));
}

TEST(ItemTree, ReadsLimitedChains) {
  OX3Bytes b;
  b.item(0, 0, 0, 1, {1, 2}).item(0, 0, 0, 2, {3});
  auto s = memoryStreamWith(b.bytes);
  HVOX3ItemTree tree;
  EXPECT_EQ(tree.readItems(nullptr, *s, 0), HV_STATUS_SUCCESS);
  EXPECT_EQ(tree.nodeCount(), 0u);
  // The first item is 14 + 2 = 16 bytes, so the limit is met exactly and reading stops there.
  EXPECT_EQ(tree.readItems(nullptr, *s, 16), HV_STATUS_SUCCESS);
  EXPECT_EQ(tree.nodeCount(), 1u);
  // A positive limit keeps reading even at the end of the stream.
  EXPECT_EQ(tree.readItems(nullptr, *s, 20), HV_STATUS_OX3_READ_ERROR);
  EXPECT_EQ(tree.nodeCount(), 2u);
  // An item reaching past the limit is refused.
  EXPECT_EQ(s->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVOX3ItemTree limited;
  // The item's 16 bytes are all in the stream but cross the limit by one, hence a format error and
  // not a read error.
  EXPECT_EQ(limited.readItems(nullptr, *s, 15), HV_STATUS_OX3_FORMAT_ERROR);
}

TEST(ItemTree, ManyTinyItems) {
  OX3Bytes b;
  b.header();
  const size_t kItems = 200000;
  for (size_t i = 0; i < kItems; ++i) b.raw({0x00, 0x00, 0x00});  // type 0, empty
  auto s = memoryStreamWith(b.bytes);
  HVOX3ItemTree tree;
  ASSERT_EQ(tree.read(*s), HV_STATUS_SUCCESS);
  EXPECT_EQ(tree.nodeCount(), kItems);
  HVOX3ItemNode* node = nullptr;
  // This key matches all the nodes, and with more than one match findNode() succeeds but gives
  // null.
  EXPECT_EQ(tree.findNode(HVOX3ItemKey(0, 0, 0, 0), node), HV_STATUS_SUCCESS);
  EXPECT_EQ(node, nullptr);
}

// Every item costs a node, so a file of nothing but three-byte items could
// demand memory far beyond its size: the item limit refuses such a chain.
TEST(ItemTree, ItemLimitRefusesLongerChains) {
  struct Case { size_t items; uint64_t limit; HVStatus status; };
  const Case cases[] = {
      {1000, 1000, HV_STATUS_SUCCESS},
      {1001, 1000, HV_STATUS_OX3_FORMAT_ERROR},
      {0, 0, HV_STATUS_SUCCESS},
      {1, 0, HV_STATUS_OX3_FORMAT_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.items << " items, limit " << c.limit);
    OX3Bytes b;
    b.header();
    for (size_t i = 0; i < c.items; ++i) b.raw({0x00, 0x00, 0x00});
    auto s = memoryStreamWith(b.bytes);
    HVOX3ItemTree tree;
    tree.setMaxItems(c.limit);
    EXPECT_EQ(tree.read(*s), c.status);
    // Holds for refused chains as well: the item over the limit is not kept.
    EXPECT_LE(tree.nodeCount(), c.limit);
  }
  EXPECT_EQ(HVOX3ItemTree().maxItems(), HVOX3ItemContainer::kDefaultMaxItems);
}

TEST(TreeNode, LinksAndVisits) {
  HVOX3TreeNode root;
  auto ownedA = std::make_unique<HVOX3TreeNode>();
  auto ownedB = std::make_unique<HVOX3TreeNode>();
  auto ownedC = std::make_unique<HVOX3TreeNode>();
  // Moving a unique_ptr leaves the node at its address, so these pointers still identify the nodes
  // once the root owns them.
  HVOX3TreeNode* a = ownedA.get();
  HVOX3TreeNode* b = ownedB.get();
  HVOX3TreeNode* c = ownedC.get();
  root.addChild(std::move(ownedA));
  root.addChild(std::move(ownedB));
  a->addChild(std::move(ownedC));
  std::vector<HVOX3TreeNode*> seen;
  EXPECT_EQ(root.visit([&](HVOX3TreeNode& n) {
    seen.push_back(&n);
    return HV_STATUS_SUCCESS;
  }),
            HV_STATUS_SUCCESS);
  // A parent comes before its children, and a child's whole subtree before the next sibling.
  EXPECT_EQ(seen, (std::vector<HVOX3TreeNode*>{&root, a, c, b}));
  EXPECT_EQ(root.visit([&](HVOX3TreeNode& n) {
    return &n == c ? HV_STATUS_FAILURE : HV_STATUS_SUCCESS;
  }),
            HV_STATUS_FAILURE);
  // c is a grandchild of the root: the search goes below the direct children and unlinks the node
  // from its real parent, a.
  std::unique_ptr<HVOX3TreeNode> taken = root.takeFromSubtree(c);
  EXPECT_EQ(taken.get(), c);
  EXPECT_EQ(c->parent(), nullptr);
  EXPECT_EQ(a->childCount(), 0u);
  EXPECT_EQ(root.takeFromSubtree(c), nullptr);
  taken.reset();
  EXPECT_EQ(root.takeFromSubtree(b).get(), b);  // handed over, deleted here
  EXPECT_EQ(root.childCount(), 1u);
  // A borrowed child that is deleted first unlinks itself.
  auto lent = std::make_unique<HVOX3TreeNode>();
  // The root lists the child and becomes its parent, but `lent` keeps ownership.
  root.addBorrowedChild(lent.get());
  EXPECT_EQ(lent->parent(), &root);
  EXPECT_EQ(root.children(), (std::vector<HVOX3TreeNode*>{a, lent.get()}));
  EXPECT_EQ(root.takeFromSubtree(lent.get()), nullptr);  // not root's to hand over
  lent.reset();
  EXPECT_EQ(root.children(), (std::vector<HVOX3TreeNode*>{a}));
}

}  // namespace
}  // namespace Halvern
