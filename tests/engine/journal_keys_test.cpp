// AddKey and DeleteKey in journal mode, stopped (files frozen from the n-th OS call on, then
// reopened) and failed (one OS call fails, the program goes on) at every OS call they make.
// Each outcome is compared with the states before and after the operation entry by entry,
// page by page (tree shape with page numbers), free chain link by link and header by header,
// and the index must pass its integrity check.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/keys.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "support/btree_support.h"
#include "support/core_support.h"
#include "support/journal_support.h"

namespace {

using namespace engine;
using btree_support::Entry;
using btree_support::FullTwoLevelTree;
using btree_support::Inner;
using btree_support::Leaf;
using btree_support::Node;
using btree_support::NumKey;
using btree_support::ThreeLevelTree;
using testing_support::Bytes;
using testing_support::FolderImage;

// Everything a key table holds, read through the engine from an open table.
struct KeyState {
    std::vector<uint8_t> DataImage, KeyImage;  // PackHeader of entries 0 and 1
    std::vector<Entry> Entries;
    std::string Tree;  // shape with page numbers
    std::vector<int32_t> Chain;
    std::string Problem;
    bool operator==(const KeyState&) const = default;
};

void PrintTo(const KeyState& s, std::ostream* os) {
    *os << "{" << s.Entries.size() << " entries, tree " << s.Tree.substr(0, 200) << ", chain";
    for (int32_t c : s.Chain) *os << " " << c;
    *os << ", " << s.Problem << "}";
}

void DescribeTree(const Node& node, std::ostringstream& out) {
    out << "(p" << node.Page << ":" << node.Keys.size();
    if (!node.Keys.empty()) out << " " << node.Keys.front() << ".." << node.Keys.back();
    for (const Node& child : node.Children) DescribeTree(child, out);
    out << ")";
}

KeyState Capture(TableHandle& table) {
    KeyState state;
    HeaderImage data = PackHeader(table, 0), key = PackHeader(table, 1);
    state.DataImage.assign(data.begin(), data.end());
    state.KeyImage.assign(key.begin(), key.end());
    state.Entries = btree_support::InOrder(table, 1);
    std::ostringstream tree;
    DescribeTree(btree_support::ReadTree(table, 1), tree);
    state.Tree = tree.str();
    state.Chain = btree_support::FreeChain(table, 1);
    state.Problem = btree_support::IndexProblem(table, 1);
    ResetStatus();
    return state;
}

struct KeyOperationCase {
    const char* Name;
    std::function<Node()> Shape;  // an empty Node (no keys, no children) is an empty index
    int FreePages;
    bool Add;
    int Number;
    bool Refused = false;
};

Node EmptyTree() { return Node{}; }

void PrintTo(const KeyOperationCase& c, std::ostream* os) { *os << c.Name; }

const KeyOperationCase KeyCases[] = {
    // Leaf and root split, new root: three new pages with three on the free chain.
    {"AddSplitsTwiceAndGrowsTheRoot", FullTwoLevelTree, 3, true, 6263},
    {"AddGrowsTheRootOfAnEmptyIndex", EmptyTree, 2, true, 5},
    {"AddIntoALeaf", [] { return Inner({1000}, {Leaf(1, 40), Leaf(1001, 1040)}); }, 1, true, 500},
    {"AddShiftsToTheRight", [] { return Inner({1000}, {Leaf(1, 62), Leaf(1001, 1040)}); }, 0, true, 63},
    {"AddShiftsToTheLeft", [] { return Inner({1000}, {Leaf(1, 40), Leaf(1001, 1062)}); }, 0, true, 1063},
    {"AddSplitsALeaf", [] { return Inner({1000}, {Leaf(1, 62), Leaf(1001, 1062)}); }, 2, true, 63},
    {"AddRefused", [] { return Inner({1000}, {Leaf(1, 62), Leaf(1001, 1040)}); }, 1, true, 7, true},
    {"DeleteMergesAndShrinksTheRoot", [] { return Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10)}); }, 1, false,
     10},
    {"DeleteBorrowsFromTheRight", [] { return Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1400, 10)}); }, 0, false, 20},
    {"DeleteBorrowsFromTheLeft", [] { return Inner({1000}, {Leaf(10, 400, 10), Leaf(1010, 1310, 10)}); }, 0, false,
     1010},
    {"DeleteFromAnInnerPage", [] { return Inner({1000}, {Leaf(10, 400, 10), Leaf(1010, 1400, 10)}); }, 0, false,
     1000},
    {"DeleteRepairedOverThreeLevels", ThreeLevelTree, 2, false, 4000},
    {"DeleteTheLastEntry", [] { return Leaf(77, 77); }, 1, false, 77},
    {"DeleteRefused", [] { return Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10)}); }, 0, false, 11, true},
};

class KeyJournalSweepTest : public testing_support::TempDirTest,
                            public ::testing::WithParamInterface<KeyOperationCase> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        memory.emplace();
        testing_support::StartEngine(16);
        const KeyOperationCase& c = GetParam();
        btree_support::CreateKeyTable("J", {{10, false}});
        TableHandle* table = btree_support::OpenKeyTable("J");
        ASSERT_NE(table, nullptr);
        Node shape = c.Shape();
        if (!shape.Keys.empty()) btree_support::BuildTree(*table, 1, shape);
        ASSERT_NO_FATAL_FAILURE(btree_support::ReleaseNewPages(*table, 1, c.FreePages));
        ASSERT_EQ(btree_support::IndexProblem(*table, 1), "sound");
        CloseTable(table);
        ASSERT_TRUE(StatusOk);
        start = testing_support::SnapshotFolder();
        // The states before and after, from a run without faults.
        table = Open(start, true);
        ASSERT_NE(table, nullptr);
        before = Capture(*table);
        Run(table);
        ASSERT_EQ(StatusCode, c.Refused ? (c.Add ? CodeKeyExists : CodeKeyNotFound) : 0);
        EXPECT_EQ(testing_support::FileBytesSize("J.DIA"), 1);  // a refused entry commits too
        after = Capture(*table);
        ASSERT_EQ(after.Problem, "sound");
        if (c.Refused)
            ASSERT_EQ(after, before);
        else
            ASSERT_NE(after.Entries, before.Entries);
        CloseTable(table);
    }
    void Run(TableHandle* table) {
        const KeyOperationCase& c = GetParam();
        if (c.Add)
            AddKey(table, 1, c.Number, NumKey(c.Number));
        else
            DeleteKey(table, 1, c.Number, NumKey(c.Number));
    }
    TableHandle* Open(const FolderImage& files, bool journal) {
        testing_support::RestoreFolder(files);
        return btree_support::OpenKeyTable("J", journal);
    }
    // The table reopened from the files, recovering from its journal.
    KeyState Reopened(const FolderImage& files, bool journal) {
        TableHandle* table = Open(files, journal);
        if (table == nullptr) return {};
        EXPECT_EQ(testing_support::FileBytesSize("J.DIA"), journal ? 1 : -1);
        KeyState state = Capture(*table);
        CloseTable(table);
        EXPECT_TRUE(StatusOk);
        return state;
    }
    struct FaultedRun {
        bool Opened = false;
        bool Fired = false;
        TableHandle* Table = nullptr;  // still open when the fault fired
        int32_t Code = 0;
        uint16_t FailedCall = 0;
    };
    // The operation on the start, opened in journal mode, with `fault` armed (disarmed after). A
    // run the fault never reached must match the run without faults; its table is closed.
    FaultedRun RunUnder(const OsFault& fault) {
        FaultedRun run;
        run.Table = Open(start, true);
        run.Opened = run.Table != nullptr;
        if (!run.Opened) return run;
        ArmOsFault(fault);
        Run(run.Table);
        run.Fired = OsFaultFired();
        run.Code = StatusCode;
        run.FailedCall = ReportedOsFunction;
        DisarmOsFaults();
        if (!run.Fired) {
            EXPECT_EQ(Capture(*run.Table), after);
            CloseTable(run.Table);
        }
        return run;
    }
    void TearDown() override {
        TempDirTest::TearDown();
        memory.reset();
    }
    std::optional<testing_support::MemoryBackedFolder> memory;
    FolderImage start;
    KeyState before, after;
};

TEST_P(KeyJournalSweepTest, StopAtEveryCall) {
    bool journalWritten = false;
    int stops = 0, afterStops = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("stop at call " + std::to_string(n));
        ASSERT_LT(n, 400u);
        FaultedRun run = RunUnder({.Call = OsCall::Any, .Nth = n, .FromThenOn = true});
        ASSERT_TRUE(run.Opened);
        if (!run.Fired) break;
        ++stops;
        testing_support::AbandonTable(run.Table);
        FolderImage frozen = testing_support::SnapshotFolder();
        const size_t journal = frozen["J.DIA"].size();
        if (journal > 1) journalWritten = true;
        const bool committed = journalWritten && journal == 1 && !GetParam().Refused;
        afterStops += committed;
        for (bool journalMode : {true, false}) {
            SCOPED_TRACE(journalMode ? "reopened in journal mode" : "reopened without journal");
            EXPECT_EQ(Reopened(frozen, journalMode), committed ? after : before);
        }
    }
    EXPECT_TRUE(journalWritten);
    if (!GetParam().Refused) {
        EXPECT_GE(afterStops, 1);
    }
    RecordProperty("stops", stops);
}

// One failing call, the program going on: rolled back (10003/10004) with the state before; a
// cut of the journal that fails rolls the operation back too and reports the cut's failure;
// only the flush after a successful cut leaves the operation done. What the program holds
// then is what a reopen finds.
TEST_P(KeyJournalSweepTest, FailureAtEveryCall) {
    const KeyOperationCase& c = GetParam();
    const int32_t rolledBack = c.Add ? CodeAddKeyRolledBack : CodeDeleteKeyRolledBack;
    int failures = 0;
    for (bool shortTransfer : {false, true}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE("failure at call " + std::to_string(n) + (shortTransfer ? " (short transfer)" : ""));
            ASSERT_LT(n, 400u);
            FaultedRun run =
                RunUnder({.Call = OsCall::Any, .Nth = n, .OsError = OsErrAccessDenied, .ShortTransfer = shortTransfer});
            ASSERT_TRUE(run.Opened);
            if (!run.Fired) break;
            ++failures;
            const int32_t code = run.Code;
            EXPECT_NE(code, 0);
            KeyState memory = Capture(*run.Table);
            CloseTable(run.Table);
            ASSERT_TRUE(StatusOk);
            KeyState disk = Reopened(testing_support::SnapshotFolder(), true);
            EXPECT_EQ(memory, disk);
            if (code == rolledBack || c.Refused) {
                EXPECT_EQ(disk, before);
            } else if (disk == after) {
                EXPECT_EQ(run.FailedCall, OpFlush) << "only the journal's last flush may fail after the commit";
            } else {
                EXPECT_EQ(disk, before) << code;
            }
        }
    }
    EXPECT_GE(failures, 5);
    RecordProperty("failures", failures);
}

INSTANTIATE_TEST_SUITE_P(Operations, KeyJournalSweepTest, ::testing::ValuesIn(KeyCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
