// Key operations in journal mode under injected OS faults. For n = 1, 2, ... the n-th OS call of
// the operation fails (once, or from then on: a frozen disk, like a stop); the outcome must be
// the state before the operation (code 10003/10004 after a successful rollback) or, after a
// reopen that recovers from the journal, either the state before or the state after, with a
// sound index and a valid free chain. Without the journal a fault's code passes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/page_pool.h"
#include "engine/status.h"
#include "support/btree_support.h"

namespace {

using namespace engine;
using namespace btree_support;
using testing_support::Bytes;

using testing_support::FolderImage;
using testing_support::RestoreFolder;
using testing_support::SnapshotFolder;

struct Operation {
    bool Add;
    int Number;
};

class BtreeJournalTest : public BtreeTest {
protected:
    // The table "J" with key 1 built as the shape, then `freePages` pages released onto the
    // free chain; written and closed.
    void Prepare(const Node& shape, int freePages) {
        StartEngine(8);
        CreateKeyTable("J", {{10, false}});
        TableHandle* table = OpenKeyTable("J");
        ASSERT_NE(table, nullptr);
        BuildTree(*table, 1, shape);
        ASSERT_NO_FATAL_FAILURE(ReleaseNewPages(*table, 1, freePages));
        ASSERT_EQ(table->Headers[1].FreeCount, freePages);
        ASSERT_EQ(IndexProblem(*table, 1), "sound");
        CloseTable(table);
        ASSERT_TRUE(StatusOk);
    }

    static void Run(TableHandle* table, const Operation& op) {
        if (op.Add)
            AddKey(table, 1, op.Number, NumKey(op.Number));
        else
            DeleteKey(table, 1, op.Number, NumKey(op.Number));
    }

    // The entries before and after the operation, from a run without faults.
    void Outcomes(const Operation& op, std::vector<Entry>& before, std::vector<Entry>& after) {
        const FolderImage files = SnapshotFolder();
        TableHandle* table = OpenKeyTable("J", true);
        ASSERT_NE(table, nullptr);
        before = InOrder(*table, 1);
        Run(table, op);
        ASSERT_TRUE(StatusOk) << StatusCode;
        after = InOrder(*table, 1);
        ASSERT_EQ(IndexProblem(*table, 1), "sound");
        CloseTable(table);
        RestoreFolder(files);
    }

    // Sweeps n until the fault no longer fires; returns the number of faults that fired.
    int Sweep(const Operation& op, bool frozen) {
        std::vector<Entry> before, after;
        Outcomes(op, before, after);
        if (HasFatalFailure()) return 0;
        const FolderImage files = SnapshotFolder();
        int fired = 0;
        for (uint64_t n = 1; n < 500; ++n) {
            SCOPED_TRACE("fault at call " + std::to_string(n) + (frozen ? " from then on" : ""));
            RestoreFolder(files);
            TableHandle* table = OpenKeyTable("J", true);
            if (table == nullptr) return fired;
            ArmOsFault({.Call = OsCall::Any, .Nth = n, .FromThenOn = frozen, .OsError = OsErrAccessDenied});
            Run(table, op);
            const bool hit = OsFaultFired();
            DisarmOsFaults();
            const int32_t code = StatusCode;
            if (!hit) {
                EXPECT_EQ(code, 0);
                EXPECT_TRUE(InOrder(*table, 1) == after);
                EXPECT_EQ(IndexProblem(*table, 1), "sound");
                CloseTable(table);
                return fired;
            }
            ++fired;
            EXPECT_NE(code, 0);
            const int32_t rolledBack = op.Add ? CodeAddKeyRolledBack : CodeDeleteKeyRolledBack;
            if (code == rolledBack) {
                EXPECT_TRUE(InOrder(*table, 1) == before);
                EXPECT_EQ(IndexProblem(*table, 1), "sound");
            }
            // Whatever happened, closing and opening again recovers a consistent index.
            CloseTable(table);
            if (!StatusOk) {
                // The handle stays open when closing failed; drop it with the engine.
                ExitEngine();
                StartEngine(8);
            }
            table = OpenKeyTable("J", true);
            if (table == nullptr) return fired;
            const std::vector<Entry> recovered = InOrder(*table, 1);
            if (code == rolledBack) {
                EXPECT_TRUE(recovered == before);
            } else {
                EXPECT_TRUE(recovered == before || recovered == after) << recovered.size() << " entries";
            }
            EXPECT_EQ(IndexProblem(*table, 1), "sound");
            CloseTable(table);
            EXPECT_TRUE(StatusOk);
        }
        ADD_FAILURE() << "the fault kept firing";
        return fired;
    }

    void SweepBoth(const Operation& op) {
        const FolderImage files = SnapshotFolder();
        EXPECT_GT(Sweep(op, false), 5);
        RestoreFolder(files);
        EXPECT_GT(Sweep(op, true), 5);
    }
};

// Root and leaves full: the add splits a leaf and the root and grows a new root, taking three
// new pages with three pages on the free chain. A rollback must leave the chain as it was.
TEST_F(BtreeJournalTest, AddThatSplitsTwiceWithFreePages) {
    ASSERT_NO_FATAL_FAILURE(Prepare(FullTwoLevelTree(), 3));
    SweepBoth({true, 63});
}

TEST_F(BtreeJournalTest, AddThatShifts) {
    ASSERT_NO_FATAL_FAILURE(Prepare(Inner({1000}, {Leaf(1, 62), Leaf(1001, 1040)}), 0));
    SweepBoth({true, 63});
}

TEST_F(BtreeJournalTest, DeleteThatMergesAndDropsALevel) {
    ASSERT_NO_FATAL_FAILURE(Prepare(Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10)}), 1));
    SweepBoth({false, 10});
}

TEST_F(BtreeJournalTest, DeleteThatBorrows) {
    ASSERT_NO_FATAL_FAILURE(Prepare(Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1400, 10)}), 0));
    SweepBoth({false, 1000});
}

TEST_F(BtreeJournalTest, DeleteRepairedOverThreeLevels) {
    ASSERT_NO_FATAL_FAILURE(Prepare(ThreeLevelTree(), 2));
    SweepBoth({false, 4000});
}

// Without the journal a failing OS call's code is reported as such, never as 10230/10220; the
// abandoned operation leaves a table that the next open refuses until a reindex.
TEST_F(BtreeJournalTest, PlainModePassesFaultCodes) {
    ASSERT_NO_FATAL_FAILURE(Prepare(Inner({1000}, {Leaf(1, 62), Leaf(1001, 1062)}), 0));
    const FolderImage files = SnapshotFolder();
    for (Operation op : {Operation{true, 63}, Operation{false, 1}}) {
        for (uint64_t n = 1;; ++n) {
            TableHandle* table = OpenKeyTable("J");
            ASSERT_NE(table, nullptr);
            ArmOsFault({.Call = OsCall::Read, .Nth = n, .OsError = OsErrInvalidHandle});
            Run(table, op);
            const bool hit = OsFaultFired();
            DisarmOsFaults();
            if (!hit) {
                EXPECT_TRUE(StatusOk);
                CloseTable(table);
                break;
            }
            EXPECT_EQ(StatusCode, CodeInvalidHandle) << n;
            CloseTable(table);
            EXPECT_TRUE(StatusOk);
            TableHandle* refused = nullptr;
            OpenTable(refused, "J", OpenReadOnly);
            EXPECT_EQ(StatusCode, CodeTableNotUsable) << n;
            RestoreFolder(files);
            ASSERT_LT(n, 50u);
        }
    }
}

}  // namespace
