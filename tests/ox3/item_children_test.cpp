// The children of items: an item built with child items hands them to nodes
// of their own when it is inserted, and an item loaded with its children only
// lists the items of its node's children. Either way every item is deleted
// exactly once, whichever goes first (the sanitizer run checks the frees).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ox3/item.h"
#include "ox3/item_tree.h"

namespace Halvern {
namespace {

std::unique_ptr<HVOX3BlobItem> blob(uint32_t id) {
  auto item = std::make_unique<HVOX3BlobItem>(HVOX3ItemKey(HV_OX3_ITEM_BLOB, id, 0, 0, 0, 0));
  item->setData({static_cast<uint8_t>(id)});
  return item;
}

TEST(ItemChildren, InsertedChildItemsMoveToNodesOfTheirOwn) {
  HVOX3ItemTree tree;
  std::unique_ptr<HVOX3BlobItem> parent = blob(1);
  std::unique_ptr<HVOX3BlobItem> first = blob(2);
  std::unique_ptr<HVOX3BlobItem> second = blob(3);
  HVOX3Item* parentItem = parent.get();
  HVOX3Item* firstItem = first.get();
  HVOX3Item* secondItem = second.get();
  parent->addChild(std::move(first));
  parent->addChild(std::move(second));

  HVOX3ItemNode* node = tree.insertItemTree(nullptr, std::move(parent));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->cachedItem(), parentItem);
  ASSERT_EQ(node->childCount(), 2u);
  auto* firstNode = static_cast<HVOX3ItemNode*>(node->child(0));
  auto* secondNode = static_cast<HVOX3ItemNode*>(node->child(1));
  EXPECT_EQ(firstNode->cachedItem(), firstItem);
  EXPECT_EQ(secondNode->cachedItem(), secondItem);
  // The item still lists its children, now owned by their nodes.
  EXPECT_EQ(parentItem->children(), (std::vector<HVOX3TreeNode*>{firstItem, secondItem}));
  EXPECT_EQ(firstItem->parent(), parentItem);

  std::vector<HVOX3ItemNode*> found;
  tree.findNodes(firstItem->key(), found);
  EXPECT_EQ(found, std::vector<HVOX3ItemNode*>{firstNode});

  // Deleting a child node deletes its item, which leaves the parent's list.
  std::unique_ptr<HVOX3ItemNode> removed = tree.removeNode(firstNode);
  ASSERT_EQ(removed.get(), firstNode);
  EXPECT_EQ(node->childCount(), 1u);
  removed.reset();
  EXPECT_EQ(parentItem->children(), std::vector<HVOX3TreeNode*>{secondItem});
}

TEST(ItemChildren, LoadWithChildrenListsTheChildNodesItems) {
  HVOX3ItemTree tree;
  HVOX3ItemNode* top = tree.insertItemTree(nullptr, blob(1));
  HVOX3ItemNode* kid = tree.insertItemTree(top, blob(2));
  HVOX3ItemNode* grandkid = tree.insertItemTree(kid, blob(3));
  ASSERT_NE(grandkid, nullptr);

  HVOX3Item* item = nullptr;
  ASSERT_EQ(top->load(item, true), HV_STATUS_SUCCESS);
  ASSERT_EQ(item, top->cachedItem());
  EXPECT_EQ(item->children(), std::vector<HVOX3TreeNode*>{kid->cachedItem()});
  EXPECT_EQ(kid->cachedItem()->children(), std::vector<HVOX3TreeNode*>{grandkid->cachedItem()});
  EXPECT_EQ(kid->cachedItem()->parent(), item);
  // A second load lists them once.
  ASSERT_EQ(top->load(item, true), HV_STATUS_SUCCESS);
  EXPECT_EQ(item->childCount(), 1u);

  // The child node's item goes with its node; the listing item forgets it.
  tree.removeNode(kid).reset();
  EXPECT_EQ(item->childCount(), 0u);
  EXPECT_EQ(top->childCount(), 0u);
}

TEST(ItemChildren, TreeDeletesListingItemsAndListedItemsOnce) {
  // The parent node goes first here: its item forgets the listed items before
  // their own nodes delete them.
  auto tree = std::make_unique<HVOX3ItemTree>();
  HVOX3ItemNode* top = tree->insertItemTree(nullptr, blob(1));
  tree->insertItemTree(top, blob(2));
  tree->insertItemTree(top, blob(3));
  HVOX3Item* item = nullptr;
  ASSERT_EQ(top->load(item, true), HV_STATUS_SUCCESS);
  EXPECT_EQ(item->childCount(), 2u);
  tree.reset();
}

}  // namespace
}  // namespace Halvern
