// Key insertion: exact page contents of the worked examples (first entry, root split, shifts
// into either neighbour, splits when the neighbour is full), entry order, and the codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/page_pool.h"
#include "engine/status.h"
#include "support/btree_support.h"

namespace {

using namespace engine;
using namespace btree_support;

class BtreeInsertTest : public KeyTableTest {
protected:
    void AddAll(const std::vector<int>& numbers) {
        for (int n : numbers) ASSERT_NO_FATAL_FAILURE(Add(n));
    }
    // Items of the page: KeyNum of each key, records equal to the numbers, children as given.
    void ExpectPage(int32_t page, const std::vector<int>& keys, const std::vector<int32_t>& children = {}) {
        const PageView view = ReadPage(*table_, 1, page);
        EXPECT_EQ(view.KeyNumbers(), keys) << "page " << page;
        for (const auto& item : view.Items) EXPECT_EQ(item.Record, KeyNum(item.Key)) << "page " << page;
        std::vector<int32_t> expected = children;
        if (expected.empty()) expected.assign(keys.size() + 1, 0);
        EXPECT_EQ(view.Children(), expected) << "page " << page;
    }
    void ExpectSound() { EXPECT_EQ(IndexProblem(*table_, 1), "sound"); }
};

TEST_F(BtreeInsertTest, FirstEntryMakesRootLeaf) {
    Add(7);
    EXPECT_EQ(Header().RootPage, 1);
    EXPECT_EQ(Header().EntryCount, 1);
    EXPECT_EQ(Header().HighestSlot, 1);
    ExpectPage(1, {7});
    ExpectSound();
}

// The 63rd entry of a one-page tree: 31 + 31 under a new root holding the 32nd of the 63.
TEST_F(BtreeInsertTest, SixtyThirdEntrySplitsFullRoot) {
    for (int extra : {5, 315, 625, 311}) {
        SCOPED_TRACE(extra);
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("T", {{10, false}}));
        AddAll(Range(10, 620, 10));
        ASSERT_EQ(Header().HighestSlot, 1);
        ExpectPage(1, Range(10, 620, 10));
        Add(extra);
        std::vector<int> q = Range(10, 620, 10);
        q.push_back(extra);
        std::sort(q.begin(), q.end());
        EXPECT_EQ(Header().HighestSlot, 3);
        EXPECT_EQ(Header().RootPage, 3);
        EXPECT_EQ(Header().EntryCount, 63);
        ExpectPage(3, {q[31]}, {1, 2});
        ExpectPage(1, Slice(q, 1, 31));
        ExpectPage(2, Slice(q, 33, 63));
        ExpectSound();
    }
}

// A full leaf whose right neighbour holds 40 items keeps 52, the neighbour ends with 51.
TEST_F(BtreeInsertTest, FullLeafShiftsIntoRightNeighbour) {
    AddAll(Range(10, 630, 10));        // pages 1 [10..310], 2 [330..630], root 3 [320]
    AddAll(Range(640, 720, 10));       // right leaf: 40 items
    AddAll(Range(15, 315, 10));        // left leaf: 62 items
    ExpectPage(1, Range(10, 315, 5));
    Add(17);
    std::vector<int> q = Concat({Range(10, 315, 5), {17}});
    std::sort(q.begin(), q.end());
    ASSERT_EQ(q.size(), 63u);
    EXPECT_EQ(Header().HighestSlot, 3) << "no page added";
    ExpectPage(1, Slice(q, 1, 52));
    ExpectPage(3, {q[52]}, {1, 2});
    ExpectPage(2, Concat({Slice(q, 54, 63), {320}, Range(330, 720, 10)}));
    EXPECT_EQ(ReadPage(*table_, 1, 2).Items.size(), 51u);
    ExpectSound();
}

// The last child uses its left neighbour (31 items): both end with 47.
TEST_F(BtreeInsertTest, LastChildShiftsIntoLeftNeighbour) {
    AddAll(Range(10, 630, 10));
    AddAll(Range(640, 940, 10));  // right leaf full: 62 items
    Add(950);
    const std::vector<int> q = Range(330, 950, 10);
    EXPECT_EQ(Header().HighestSlot, 3);
    ExpectPage(1, Concat({Range(10, 310, 10), {320}, Slice(q, 1, 15)}));
    ExpectPage(3, {q[15]}, {1, 2});
    ExpectPage(2, Slice(q, 17, 63));
    EXPECT_EQ(ReadPage(*table_, 1, 1).Items.size(), 47u);
    EXPECT_EQ(ReadPage(*table_, 1, 2).Items.size(), 47u);
    ExpectSound();
}

// Shifts at the ends of the neighbour's room: one item moves (neighbour with 61 items).
TEST_F(BtreeInsertTest, ShiftIntoNeighbourWithOneFreePlace) {
    AddAll(Range(10, 630, 10));
    AddAll(Range(15, 305, 10));    // left leaf: 61 items
    AddAll(Range(640, 940, 10));   // right leaf full
    Add(950);                      // d = 1: the left neighbour takes the separator only
    ExpectPage(1, Concat({Range(10, 310, 5), {320}}));
    ExpectPage(3, {330}, {1, 2});
    ExpectPage(2, Range(340, 950, 10));
    ExpectSound();
}

// A full last child whose left neighbour is full splits; so does a first child whose right
// neighbour is full. The new page is the right-hand neighbour of the split page.
TEST_F(BtreeInsertTest, FullLeafSplitsWhenNeighbourIsFull) {
    struct Case {
        int extra;
        bool lastChild;
    };
    for (Case c : {Case{950, true}, Case{17, false}}) {
        SCOPED_TRACE(c.extra);
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("T", {{10, false}}));
        AddAll(Range(10, 630, 10));
        AddAll(Range(15, 315, 10));   // left full
        AddAll(Range(640, 940, 10));  // right full
        Add(c.extra);
        EXPECT_EQ(Header().HighestSlot, 4);
        std::vector<int> q = c.lastChild ? Range(330, 950, 10) : Concat({Range(10, 315, 5), {17}});
        std::sort(q.begin(), q.end());
        if (c.lastChild) {
            ExpectPage(3, {320, q[31]}, {1, 2, 4});
            ExpectPage(1, Range(10, 315, 5));
            ExpectPage(2, Slice(q, 1, 31));
        } else {
            ExpectPage(3, {q[31], 320}, {1, 4, 2});
            ExpectPage(1, Slice(q, 1, 31));
            ExpectPage(2, Range(330, 940, 10));
        }
        ExpectPage(4, Slice(q, 33, 63));
        ExpectSound();
    }
}

// An inner page that overflows shifts into its neighbour too, the children moving with items.
TEST_F(BtreeInsertTest, InnerPageShiftMovesChildren) {
    // Root [5000]; inner A: 62 items over 63 full leaves; inner B: 40 items over leaves of 31.
    const Node aShape = InnerOverLeaves(62, 1, 64, 61, 62), bShape = InnerOverLeaves(40, 6000, 40, 30, 35);
    const std::vector<int>& aKeys = aShape.Keys;
    const std::vector<int>& bKeys = bShape.Keys;
    BuildTree(*table_, 1, Inner({5000}, {aShape, bShape}));
    ASSERT_EQ(IndexProblem(*table_, 1), "sound");
    const Node before = ReadTree(*table_, 1);
    const int32_t fresh = Header().HighestSlot + 1;
    auto aLeaf = [&](int i) { return before.Children[0].Children[i].Page; };
    auto bLeaf = [&](int j) { return before.Children[1].Children[j].Page; };

    // Leaf 0 of A and its neighbour are full: the leaf splits and pushes 31 into the full A,
    // which keeps 52 of the 63 items and hands 10 plus the old separator to B.
    Add(0);
    ASSERT_EQ(IndexProblem(*table_, 1), "sound");
    const Node after = ReadTree(*table_, 1);
    EXPECT_EQ(after.Page, before.Page);
    EXPECT_EQ(after.Keys, std::vector<int>{aKeys[51]});
    const Node& a = after.Children[0];
    const Node& b = after.Children[1];
    EXPECT_EQ(a.Page, before.Children[0].Page);
    EXPECT_EQ(b.Page, before.Children[1].Page);
    EXPECT_EQ(a.Keys, Concat({{31}, std::vector<int>(aKeys.begin(), aKeys.begin() + 51)}));
    std::vector<int32_t> aPages, bPages;
    for (const Node& child : a.Children) aPages.push_back(child.Page);
    for (const Node& child : b.Children) bPages.push_back(child.Page);
    std::vector<int32_t> expectA{aLeaf(0), fresh};
    for (int i = 1; i <= 51; ++i) expectA.push_back(aLeaf(i));
    EXPECT_EQ(aPages, expectA);
    EXPECT_EQ(b.Keys, Concat({std::vector<int>(aKeys.begin() + 52, aKeys.end()), {5000}, bKeys}));
    std::vector<int32_t> expectB;
    for (int i = 52; i <= 62; ++i) expectB.push_back(aLeaf(i));
    for (int j = 0; j <= 40; ++j) expectB.push_back(bLeaf(j));
    EXPECT_EQ(bPages, expectB);
    EXPECT_EQ(a.Children[0].Keys, Range(0, 30));
    EXPECT_EQ(a.Children[1].Keys, Range(32, 62));
}

TEST_F(BtreeInsertTest, DuplicatesOrderedByRecordNumber) {
    ASSERT_NO_FATAL_FAILURE(ReplaceTable("D", {{10, true}, {10, false}}));
    AddKey(table_, 1, 5, "ab");
    ASSERT_TRUE(StatusOk);
    AddKey(table_, 1, 3, "ab");
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(InOrder(*table_, 1), (std::vector<Entry>{{"ab", 3}, {"ab", 5}}));
    AddKey(table_, 1, 5, "ab");
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeKeyExists);
    EXPECT_EQ(table_->Headers[1].EntryCount, 2);

    AddKey(table_, 2, 3, "ab");
    ASSERT_TRUE(StatusOk);
    AddKey(table_, 2, 5, "ab");
    EXPECT_EQ(StatusCode, CodeKeyExists);
    EXPECT_EQ(table_->Headers[2].EntryCount, 1);
    EXPECT_EQ(InOrder(*table_, 2), (std::vector<Entry>{{"ab", 3}}));
}

TEST_F(BtreeInsertTest, EntryOrderIsByteOrder) {
    const std::vector<std::string> keys = {"b", "\xE9", "", "ab", "z", "a", std::string("a\0", 2), "\x7F", "\x80"};
    int record = 1;
    for (const auto& key : keys) {
        AddKey(table_, 1, record++, key);
        ASSERT_TRUE(StatusOk);
    }
    std::vector<std::string> walked;
    for (const auto& entry : InOrder(*table_, 1)) walked.push_back(entry.Key);
    EXPECT_EQ(walked, (std::vector<std::string>{"", "a", std::string("a\0", 2), "ab", "b", "z", "\x7F", "\x80",
                                                "\xE9"}));
    ExpectSound();
}

TEST_F(BtreeInsertTest, KeyLengthLimit) {
    ASSERT_NO_FATAL_FAILURE(ReplaceTable("L", {{60, false}, {100, false}}));
    AddKey(table_, 1, 1, std::string(61, 'x'));
    EXPECT_EQ(StatusCode, CodeKeyTooLong);
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(table_->Headers[1].EntryCount, 0);
    AddKey(table_, 1, 1, std::string(60, 'x'));
    EXPECT_TRUE(StatusOk);
    // 101 characters are cut to 100 first.
    AddKey(table_, 2, 1, std::string(100, 'y') + "z");
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(InOrder(*table_, 2), (std::vector<Entry>{{std::string(100, 'y'), 1}}));
    AddKey(table_, 2, 2, std::string(100, 'y') + "w");
    EXPECT_EQ(StatusCode, CodeKeyExists);
}

TEST_F(BtreeInsertTest, GuardCodes) {
    for (uint16_t key : {uint16_t{0}, uint16_t{2}, uint16_t{257}}) {
        AddKey(table_, key, 1, "a");
        EXPECT_EQ(StatusCode, CodeBadKeyNumber) << key;
        DeleteKey(table_, key, 1, "a");
        EXPECT_EQ(StatusCode, CodeBadKeyNumber) << key;
    }
    AddKey(nullptr, 1, 1, "a");
    EXPECT_EQ(StatusCode, CodeBadHandle);
    AddKey(NoTable, 1, 1, "a");
    EXPECT_EQ(StatusCode, CodeBadHandle);
    DeleteKey(NoTable, 1, 1, "a");
    EXPECT_EQ(StatusCode, CodeBadHandle);
    EXPECT_EQ(Header().EntryCount, 0);
    CloseTable(table_);
    table_ = OpenKeyTable("T", false, true);
    ASSERT_NE(table_, nullptr);
    AddKey(table_, 1, 1, "a");
    EXPECT_EQ(StatusCode, CodeReadOnlyTable);
    DeleteKey(table_, 1, 1, "a");
    EXPECT_EQ(StatusCode, CodeReadOnlyTable);
}

}  // namespace
