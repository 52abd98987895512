// Key deletion: exact page contents after borrows of 1, 5 and 16 items from either neighbour,
// merges into either neighbour, predecessor replacement, a merge that drops a level, and
// deleting everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/page_pool.h"
#include "engine/status.h"
#include "support/btree_support.h"

namespace {

using namespace engine;
using namespace btree_support;

class BtreeDeleteTest : public KeyTableTest {
protected:
    void Build(const Node& shape) {
        BuildTree(*table_, 1, shape);
        ASSERT_EQ(IndexProblem(*table_, 1), "sound");
    }
    static std::vector<int32_t> Pages(const Node& node) {
        std::vector<int32_t> pages;
        for (const Node& child : node.Children) pages.push_back(child.Page);
        return pages;
    }
};

// A leaf falling to 30 items borrows k = (n - 30) div 2 from its right neighbour of n items.
TEST_F(BtreeDeleteTest, BorrowFromRightNeighbour) {
    for (auto [n, k] : {std::pair{32, 1}, std::pair{33, 1}, std::pair{40, 5}, std::pair{62, 16}}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("T", {{10, false}}));
        const std::vector<int> right = Range(2000, 2000 + (n - 1) * 10, 10);
        Build(Inner({1000}, {Leaf(10, 310, 10), Leaf(right)}));
        const Node before = ReadTree(*table_, 1);
        Delete(10);
        const Node after = ReadTree(*table_, 1);
        EXPECT_EQ(after.Keys, std::vector<int>{right[k - 1]});
        EXPECT_EQ(Pages(after), Pages(before));
        EXPECT_EQ(after.Children[0].Keys, Concat({Range(20, 310, 10), {1000}, Slice(right, 1, k - 1)}));
        EXPECT_EQ(after.Children[1].Keys, Slice(right, k + 1, n));
        EXPECT_EQ(after.Children[0].Keys.size(), static_cast<size_t>(30 + k));
        EXPECT_EQ(Header().EntryCount, 31 + n);
        EXPECT_EQ(Header().FreeCount, 0);
        EXPECT_EQ(IndexProblem(*table_, 1), "sound");
    }
}

// The last child borrows the same count from the end of its left neighbour.
TEST_F(BtreeDeleteTest, BorrowFromLeftNeighbour) {
    for (auto [n, k] : {std::pair{32, 1}, std::pair{40, 5}, std::pair{62, 16}}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("T", {{10, false}}));
        const std::vector<int> left = Range(10, n * 10, 10);
        const std::vector<int> right = Range(5010, 5310, 10);
        Build(Inner({5000}, {Leaf(left), Leaf(right)}));
        const Node before = ReadTree(*table_, 1);
        Delete(5310);
        const Node after = ReadTree(*table_, 1);
        EXPECT_EQ(after.Keys, std::vector<int>{left[n - k]});
        EXPECT_EQ(Pages(after), Pages(before));
        EXPECT_EQ(after.Children[0].Keys, Slice(left, 1, n - k));
        EXPECT_EQ(after.Children[1].Keys, Concat({Slice(left, n - k + 2, n), {5000}, Range(5010, 5300, 10)}));
        EXPECT_EQ(IndexProblem(*table_, 1), "sound");
    }
}

// Merges: with the right neighbour (the neighbour's page is freed), and for the last child
// into the left neighbour (the child's own page is freed). The root keeps one item.
TEST_F(BtreeDeleteTest, MergeWithEitherNeighbour) {
    for (bool last : {false, true}) {
        SCOPED_TRACE(last);
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("T", {{10, false}}));
        Build(Inner({1000, 2000}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10), Leaf(2010, 2310, 10)}));
        const Node before = ReadTree(*table_, 1);
        Delete(last ? 2010 : 10);
        const Node after = ReadTree(*table_, 1);
        ASSERT_EQ(after.Children.size(), 2u);
        if (!last) {
            EXPECT_EQ(after.Keys, std::vector<int>{2000});
            EXPECT_EQ(Pages(after), (std::vector<int32_t>{before.Children[0].Page, before.Children[2].Page}));
            EXPECT_EQ(after.Children[0].Keys, Concat({Range(20, 310, 10), {1000}, Range(1010, 1310, 10)}));
            EXPECT_EQ(FreeChain(*table_, 1), std::vector<int32_t>{before.Children[1].Page});
        } else {
            EXPECT_EQ(after.Keys, std::vector<int>{1000});
            EXPECT_EQ(Pages(after), (std::vector<int32_t>{before.Children[0].Page, before.Children[1].Page}));
            EXPECT_EQ(after.Children[1].Keys, Concat({Range(1010, 1310, 10), {2000}, Range(2020, 2310, 10)}));
            EXPECT_EQ(FreeChain(*table_, 1), std::vector<int32_t>{before.Children[2].Page});
        }
        EXPECT_EQ(Header().FreeCount, 1);
        EXPECT_EQ(IndexProblem(*table_, 1), "sound");
    }
}

// A merge that empties the root: the merged page becomes the root, the tree loses a level.
TEST_F(BtreeDeleteTest, MergeDropsALevel) {
    Build(Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10)}));
    const Node before = ReadTree(*table_, 1);
    Delete(1310);  // last child: merges into the left leaf, which becomes the root
    EXPECT_EQ(Header().RootPage, before.Children[0].Page);
    const Node after = ReadTree(*table_, 1);
    EXPECT_TRUE(after.Children.empty());
    EXPECT_EQ(after.Keys, Concat({Range(10, 310, 10), {1000}, Range(1010, 1300, 10)}));
    // The child went first, then the root: the chain is LIFO.
    EXPECT_EQ(FreeChain(*table_, 1), (std::vector<int32_t>{before.Page, before.Children[1].Page}));
    EXPECT_EQ(Header().EntryCount, 62);
    EXPECT_EQ(IndexProblem(*table_, 1), "sound");
}

// An entry of an inner page is replaced by the greatest entry of its left subtree.
TEST_F(BtreeDeleteTest, InnerEntryTakesPredecessor) {
    Build(Inner({1000}, {Leaf(10, 320, 10), Leaf(1010, 1310, 10)}));
    Delete(1000);
    const Node after = ReadTree(*table_, 1);
    EXPECT_EQ(after.Keys, std::vector<int>{320});
    EXPECT_EQ(after.Children[0].Keys, Range(10, 310, 10));
    EXPECT_EQ(ReadPage(*table_, 1, after.Page).Items[0].Record, 320);
    EXPECT_EQ(IndexProblem(*table_, 1), "sound");
}

// The leaf that gives up the predecessor underflows and is repaired on the way back, here
// in a three-level tree where the repair climbs to the inner level and drops the root.
TEST_F(BtreeDeleteTest, PredecessorUnderflowRepairedUpwards) {
    const Node shape = ThreeLevelTree();
    const std::vector<int>& aKeys = shape.Children[0].Keys;
    const std::vector<int>& bKeys = shape.Children[1].Keys;
    Build(shape);
    const Node before = ReadTree(*table_, 1);
    // 4000 is replaced by 31 * 40 + 31 = 1271 from A's last leaf, which then merges into its left
    // neighbour; A falls to 30 items and merges with B; the root empties and goes.
    Delete(4000);
    EXPECT_EQ(IndexProblem(*table_, 1), "sound");
    const Node after = ReadTree(*table_, 1);
    EXPECT_EQ(after.Page, before.Children[0].Page);
    EXPECT_EQ(after.Keys, Concat({std::vector<int>(aKeys.begin(), aKeys.end() - 1), {1271}, bKeys}));
    EXPECT_EQ(after.Children.size(), 63u);
    EXPECT_EQ(after.Children[30].Keys, Concat({Range(1201, 1231), {1235}, Range(1241, 1270)}));
    EXPECT_EQ(FreeChain(*table_, 1),
              (std::vector<int32_t>{before.Page, before.Children[1].Page, before.Children[0].Children[31].Page}));
}

// An inner page borrowing from its neighbour takes the children with the items.
TEST_F(BtreeDeleteTest, InnerBorrowMovesChildren) {
    const int n = 40, k = 5;
    const Node aShape = InnerOverLeaves(31, 1, 40, 30, 34), bShape = InnerOverLeaves(n, 5000, 40, 30, 35);
    const std::vector<int>& aKeys = aShape.Keys;
    const std::vector<int>& bKeys = bShape.Keys;
    Build(Inner({4000}, {aShape, bShape}));
    const Node before = ReadTree(*table_, 1);
    Delete(1);  // A's first leaf merges with its right neighbour; A borrows 5 from B
    EXPECT_EQ(IndexProblem(*table_, 1), "sound");
    const Node after = ReadTree(*table_, 1);
    const Node& a = after.Children[0];
    const Node& b = after.Children[1];
    EXPECT_EQ(after.Keys, std::vector<int>{bKeys[k - 1]});
    EXPECT_EQ(a.Keys, Concat({std::vector<int>(aKeys.begin() + 1, aKeys.end()), {4000},
                              std::vector<int>(bKeys.begin(), bKeys.begin() + k - 1)}));
    EXPECT_EQ(b.Keys, std::vector<int>(bKeys.begin() + k, bKeys.end()));
    std::vector<int32_t> expectA{before.Children[0].Children[0].Page};
    for (int i = 2; i <= 31; ++i) expectA.push_back(before.Children[0].Children[i].Page);
    for (int j = 0; j < k; ++j) expectA.push_back(before.Children[1].Children[j].Page);
    EXPECT_EQ(Pages(a), expectA);
    std::vector<int32_t> expectB;
    for (int j = k; j <= n; ++j) expectB.push_back(before.Children[1].Children[j].Page);
    EXPECT_EQ(Pages(b), expectB);
}

TEST_F(BtreeDeleteTest, OnlyEntryLeavesEmptyIndex) {
    AddKey(table_, 1, 4, NumKey(4));
    ASSERT_TRUE(StatusOk);
    Delete(4);
    EXPECT_EQ(Header().RootPage, 0);
    EXPECT_EQ(Header().EntryCount, 0);
    EXPECT_EQ(FreeChain(*table_, 1), std::vector<int32_t>{1});
    EXPECT_EQ(IndexProblem(*table_, 1), "sound");
    // The freed page is taken again first.
    AddKey(table_, 1, 5, NumKey(5));
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(Header().RootPage, 1);
    EXPECT_EQ(Header().HighestSlot, 1);
    EXPECT_EQ(IndexProblem(*table_, 1), "sound");
}

TEST_F(BtreeDeleteTest, MissingEntriesAreRefused) {
    DeleteKey(table_, 1, 1, NumKey(1));
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeKeyNotFound);
    for (int n : {1, 2, 3}) AddKey(table_, 1, n, NumKey(n));
    DeleteKey(table_, 1, 9, NumKey(9));
    EXPECT_EQ(StatusCode, CodeKeyNotFound);
    DeleteKey(table_, 1, 2, std::string(11, 'x'));  // longer than the key length: simply absent
    EXPECT_EQ(StatusCode, CodeKeyNotFound);
    // Without duplicates the record number does not matter.
    DeleteKey(table_, 1, 77, NumKey(2));
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(Header().EntryCount, 2);

    ASSERT_NO_FATAL_FAILURE(ReplaceTable("D", {{10, true}}));
    AddKey(table_, 1, 3, "ab");
    AddKey(table_, 1, 5, "ab");
    DeleteKey(table_, 1, 4, "ab");
    EXPECT_EQ(StatusCode, CodeKeyNotFound);
    DeleteKey(table_, 1, 5, "ab");
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(InOrder(*table_, 1), (std::vector<Entry>{{"ab", 3}}));
}

// Deleting every entry in any order leaves RootPage 0 and every page on the free chain.
TEST_F(BtreeDeleteTest, DeletingEverythingFreesEveryPage) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("T", {{10, false}}));
        std::mt19937 random(seed);
        std::vector<int> numbers(6000);
        std::iota(numbers.begin(), numbers.end(), 0);
        std::shuffle(numbers.begin(), numbers.end(), random);
        for (int n : numbers) AddKey(table_, 1, n, NumKey(n));
        ASSERT_EQ(Header().EntryCount, 6000);
        ASSERT_EQ(IndexProblem(*table_, 1), "sound");
        ASSERT_EQ(ReadTree(*table_, 1).Children.empty(), false);
        if (seed == 1)
            std::shuffle(numbers.begin(), numbers.end(), random);
        else if (seed == 2)
            std::sort(numbers.begin(), numbers.end());
        else
            std::sort(numbers.rbegin(), numbers.rend());
        for (int n : numbers) ASSERT_NO_FATAL_FAILURE(Delete(n));
        EXPECT_EQ(Header().RootPage, 0);
        EXPECT_EQ(Header().EntryCount, 0);
        std::vector<int32_t> chain = FreeChain(*table_, 1);
        EXPECT_EQ(static_cast<int32_t>(chain.size()), Header().HighestSlot);
        std::sort(chain.begin(), chain.end());
        std::vector<int32_t> all(static_cast<size_t>(Header().HighestSlot));
        std::iota(all.begin(), all.end(), 1);
        EXPECT_EQ(chain, all);
        EXPECT_EQ(IndexProblem(*table_, 1), "sound");
    }
}

}  // namespace
