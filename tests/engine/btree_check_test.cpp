// The index integrity check on sound and on damaged trees, and AddKey/DeleteKey on damaged
// trees: they end with CodeDamagedTable instead of looping or reading outside a page.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "support/btree_support.h"

namespace {

using namespace engine;
using namespace btree_support;

// Each damage case is a function that takes this fixture, so a table of cases can be set up first
// and run later, each on its own fresh table. Pages are edited through the pool, while links of
// free pages are written straight to the index file.
class BtreeCheckTest : public KeyTableTest {
public:  // the damage cases reach the fixture through a reference
    BtreeCheckTest() : KeyTableTest(8, "C") {}
    // Text of the first index's problem; a sound index gives the empty string, which
    // BuildTwoLevels relies on.
    std::string Problem() { return CheckIndex(*table_, 1).Problem; }
    // Changes one page in the pool (marked dirty).
    template <typename Change>
    void EditPage(int32_t page, Change change) {
        // The edit works in place on the pool's buffer, so the page has to be marked dirty
        // afterwards to count as changed.
        uint8_t* buffer = GetPage(*table_, page, 1);
        ASSERT_NE(buffer, nullptr);
        change(buffer);
        MarkPageDirty(buffer);
    }
    // Writes the four link bytes at the start of the page's slot in the file, past the pool. The
    // status is reset first so that the assertion speaks for this write and not for an earlier
    // failure.
    void WriteLink(int32_t page, int32_t link) {
        std::array<uint8_t, 4> bytes{};
        PutI32(bytes, 0, link);
        ResetStatus();
        FileWriteAt(table_->IndexFile, SlotAddress(*table_, 1, page), bytes);
        ASSERT_TRUE(StatusOk);
    }
    // A free page beyond the tree: allocated and released again.
    int32_t MakeFreePage() {
        // On an empty table this yields page 1, after BuildTwoLevels page 4. The checks are EXPECT
        // because ASSERT needs a function returning void.
        int32_t number = 0;
        uint8_t* page = NewPage(*table_, number, 1);
        EXPECT_NE(page, nullptr);
        FreePage(page);
        EXPECT_TRUE(StatusOk);
        return number;
    }
    // Root [1000] over leaves [10..310] and [1010..1310]; pages 1 (root), 2, 3.
    void BuildTwoLevels() {
        // Each leaf holds 31 items, the fewest allowed, so a single deletion already forces a
        // repair. With the separator that makes 31 + 1 + 31 = 63 entries.
        BuildTree(*table_, 1, Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10)}));
        ASSERT_EQ(Problem(), "");
    }

    // Damage done to the fixture's table by a case: a tree built as given (unchecked), one page
    // edited in the pool, or any damage after BuildTwoLevels.
    using Damage = std::function<void(BtreeCheckTest&)>;
    // The shape is moved into the returned function, since it is built only when the case runs.
    static Damage Shape(Node shape) {
        return [shape = std::move(shape)](BtreeCheckTest& t) { BuildTree(*t.table_, 1, shape); };
    }
    static Damage Edit(int32_t page, std::function<void(uint8_t*)> edit) {
        return [page, edit = std::move(edit)](BtreeCheckTest& t) { t.EditPage(page, edit); };
    }
    // The tree is built and found sound before the damage, so a reported problem comes from the
    // damage alone.
    static Damage OnTwoLevels(Damage damage) {
        return [damage = std::move(damage)](BtreeCheckTest& t) {
            t.BuildTwoLevels();
            damage(t);
        };
    }
};

TEST_F(BtreeCheckTest, SoundTreeFigures) {
    IndexCheckResult empty = CheckIndex(*table_, 1);
    EXPECT_TRUE(empty.Sound) << empty.Problem;
    EXPECT_EQ(empty.Depth, 0);
    EXPECT_EQ(empty.TreePages, 0);
    BuildTwoLevels();
    MakeFreePage();
    const IndexCheckResult result = CheckIndex(*table_, 1);
    EXPECT_TRUE(result.Sound) << result.Problem;
    EXPECT_EQ(result.Depth, 2);
    EXPECT_EQ(result.TreePages, 3);
    EXPECT_EQ(result.FreePages, 1);
    EXPECT_EQ(result.Entries, 63);
    // The table has one index, so the numbers on either side of 1 must give an unsound result.
    EXPECT_FALSE(CheckIndex(*table_, 0).Sound);
    EXPECT_FALSE(CheckIndex(*table_, 2).Sound);
}

TEST_F(BtreeCheckTest, ReportsDamage) {
    struct Case {
        const char* name;
        Damage damage;
        const char* expected;  // part of the problem text
    };
    // The expected texts tell the rules apart. For instance, 500..800 stands right of separator
    // 1000 and breaks the order, while 10..310 runs past a separator of 100; 10..200 is only 20
    // items, below the minimum of 31.
    const std::vector<Case> cases = {
        {"leaf out of order", Shape(Leaf({1, 3, 2})), "out of order"},
        {"equal items", Shape(Leaf({1, 2, 2})), "out of order"},
        {"subtree beyond separator", Shape(Inner({1000}, {Leaf(10, 310, 10), Leaf(500, 800, 10)})), "out of order"},
        {"subtree below next separator", Shape(Inner({100}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10)})), "separator"},
        {"underfull page", Shape(Inner({1000}, {Leaf(10, 200, 10), Leaf(1010, 1310, 10)})), "holds 20 items"},
        {"leaves at two depths", Shape(Inner({1000}, {Leaf(10, 310, 10), InnerOverLeaves(31, 2000, 40, 30, 35)})),
         "depths"},
        {"entry count", OnTwoLevels([](BtreeCheckTest& t) { t.Header().EntryCount = 64; }), "EntryCount 64"},
        {"root 0 with entries", [](BtreeCheckTest& t) { t.Header().EntryCount = 5; }, "RootPage 0"},
        {"child is the root", OnTwoLevels(Edit(2, [](uint8_t* page) {
             // All 32 child numbers of the leaf are set, not just one: a page with both zero and
             // non-zero children would be a case of mixed children instead.
             SetLeftChild(page, 1);
             for (int i = 1; i <= ItemCount(page); ++i) PutI32(Item(page, i), ItemChildPage, 1);
         })),
         "reached twice"},
        {"child beyond HighestSlot",
         OnTwoLevels(Edit(1, [](uint8_t* page) { PutI32(Item(page, 1), ItemChildPage, 9); })),
         "outside 1..HighestSlot"},
        {"mixed children",
         OnTwoLevels(Edit(1, [](uint8_t* page) { PutI32(Item(page, 1), ItemChildPage, 0); })),
         "mixes"},
        {"key longer than the key length", OnTwoLevels(Edit(2, [](uint8_t* page) { Item(page, 3)[ItemKey] = 11; })),
         "longer"},
        {"free count",
         [](BtreeCheckTest& t) {
             t.MakeFreePage();
             t.Header().FreeCount = 2;
         },
         "FreeCount 2"},
        {"free chain cycle",
         [](BtreeCheckTest& t) {
             const int32_t page = t.MakeFreePage();
             t.WriteLink(page, page);
         },
         "reached twice"},
        {"free link out of range",
         [](BtreeCheckTest& t) { t.WriteLink(t.MakeFreePage(), 7); },
         "outside 1..HighestSlot"},
        {"free page in the tree", OnTwoLevels([](BtreeCheckTest& t) {
             // Page 3 is the right leaf, so making it the head of the free chain means it is
             // reached both from the root and from the chain.
             t.WriteLink(3, -1);
             t.Header().FreeHead = 3;
             t.Header().FreeCount = 1;
         }),
         "reached twice"},
        {"lost page", OnTwoLevels([](BtreeCheckTest& t) {
             // The new page is neither linked into the tree nor freed, so HighestSlot is 4 while
             // only 3 pages are accounted for.
             int32_t number = 0;
             ASSERT_NE(NewPage(*t.table_, number, 1), nullptr);
         }),
         "HighestSlot 4"},
        {"HighestSlot beyond the file", [](BtreeCheckTest& t) { t.Header().HighestSlot = 5; }, "beyond the rows"},
        {"odd capacity", [](BtreeCheckTest& t) { t.Header().ItemsPerPage = 61; }, "ItemsPerPage 61"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The macro ends the test if the table can't be replaced; a failed ASSERT inside the
        // helper would only leave the helper.
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("C", {{10, false}}));
        c.damage(*this);
        const IndexCheckResult result = CheckIndex(*table_, 1);
        EXPECT_FALSE(result.Sound);
        EXPECT_NE(result.Problem.find(c.expected), std::string::npos) << result.Problem;
        // Damage left in the pool must not reach the next case's files.
        DiscardPages(*table_);
    }
}

// A page whose ItemCount does not fit is reported, not trusted.
TEST_F(BtreeCheckTest, UnfitPageReported) {
    BuildTwoLevels();
    // The flush must come before the write to the file, or a dirty copy in the pool could later
    // overwrite the damaged bytes.
    FlushIndex(*table_, true);
    ASSERT_TRUE(StatusOk);
    // ItemCount 200 on disk for page 3.
    std::array<uint8_t, 2> bytes{200, 0};
    // The count is stored low byte first, so {200, 0} reads as 200, while a full page holds 62
    // items.
    FileWriteAt(table_->IndexFile, SlotAddress(*table_, 1, 3), bytes);
    ASSERT_TRUE(StatusOk);
    const IndexCheckResult result = CheckIndex(*table_, 1);
    EXPECT_FALSE(result.Sound);
    EXPECT_NE(result.Problem.find("page 3"), std::string::npos) << result.Problem;
    // 2000 is greater than the separator 1000, so the descent goes right, to the damaged page 3.
    AddKey(table_, 1, 2000, NumKey(2000));
    EXPECT_FALSE(StatusOk);
    EXPECT_NE(StatusCode, 0);
    EXPECT_NE(StatusCode, CodeKeyExists);
}

// Damaged trees: the operations stop with CodeDamagedTable.
TEST_F(BtreeCheckTest, OperationsRefuseDamagedTrees) {
    struct Case {
        const char* name;
        Damage damage;  // done to the tree of BuildTwoLevels
    };
    // All three operations below depend on page 2 or the link to it: 5 and 10 sort below 1000, and
    // deleting 1000 itself looks for its predecessor in the left subtree.
    const std::vector<Case> cases = {
        {"cycle through the root", Edit(2, [](uint8_t* page) {
             // Key 5 sorts before the first item and follows the left child back to the root. The
             // search for the predecessor of 1000 follows the last item, number 31, and comes back
             // there too.
             SetLeftChild(page, 1);
             PutI32(Item(page, 31), ItemChildPage, 1);
         })},
        {"child beyond HighestSlot", Edit(1, [](uint8_t* page) { SetLeftChild(page, 40); })},
        {"negative child", Edit(1, [](uint8_t* page) { SetLeftChild(page, -3); })},
        {"empty child page", Edit(2, [](uint8_t* page) { SetItemCount(page, 0); })},
        {"overlong key",
         [](BtreeCheckTest& t) {
             // The first byte of a key is its length, here 250 against a key length of 10. Every
             // item on both pages is changed, so whichever one the search compares is overlong.
             t.EditPage(1, [](uint8_t* page) { Item(page, 1)[ItemKey] = 250; });
             t.EditPage(2, [](uint8_t* page) {
                 for (int i = 1; i <= 31; ++i) Item(page, i)[ItemKey] = 250;
             });
         }},
        {"odd capacity", [](BtreeCheckTest& t) { t.Header().ItemsPerPage = 61; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ReplaceTable("C", {{10, false}}));
        BuildTwoLevels();
        c.damage(*this);
        AddKey(table_, 1, 5, NumKey(5));
        EXPECT_EQ(StatusCode, CodeDamagedTable);
        DeleteKey(table_, 1, 10, NumKey(10));
        EXPECT_EQ(StatusCode, CodeDamagedTable);
        DeleteKey(table_, 1, 1000, NumKey(1000));
        EXPECT_EQ(StatusCode, CodeDamagedTable);
        DiscardPages(*table_);
    }
}

// A repair that meets a neighbour below the fill minimum stops instead of merging wrongly.
TEST_F(BtreeCheckTest, RepairRefusesUnderfullNeighbour) {
    // Deleting 10 leaves 30 items beside a neighbour of 20. Together with the separator they would
    // fit in one page (51 items), so it is the neighbour's count that must stop the repair, not
    // lack of room.
    BuildTree(*table_, 1, Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1200, 10)}));
    DeleteKey(table_, 1, 10, NumKey(10));
    EXPECT_EQ(StatusCode, CodeDamagedTable);
    DiscardPages(*table_);
}

}  // namespace
