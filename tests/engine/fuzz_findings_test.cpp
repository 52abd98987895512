// The fuzzers' seeds and the inputs of every fixed finding, replayed through the fuzzing harness,
// and each finding pinned down by a direct test.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/status.h"
#include "support/btree_support.h"
#include "support/core_support.h"
#include "support/fuzz_support.h"

namespace {

using namespace engine;
using btree_support::BtreeTest;
using testing_support::FileBytesSize;
using testing_support::Failed;
using testing_support::Status;
using testing_support::Success;

class FuzzReplayTest : public testing_support::TempDirTest {};

TEST_F(FuzzReplayTest, OpenAndCheckInputs) {
    EXPECT_GT(fuzz_support::ReplayAll(fuzz_harness::Scenario::OpenAndCheck), 0u);
}

TEST_F(FuzzReplayTest, JournalOperationInputs) {
    EXPECT_GT(fuzz_support::ReplayAll(fuzz_harness::Scenario::JournalOperations), 0u);
}

// Finding: in journal mode a refused AddKey or DeleteKey (entry present / not found) left its
// before-images in the journal, because the cut ran with the refusal's failed status and so did
// nothing. Closed after such a refusal, the table's journal was not clean, and a read-only open
// refused the table (10440).
class RefusedKeyJournalTest : public BtreeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedKeyJournalTest, RefusalCutsTheJournal) {
    const bool add = GetParam();
    StartEngine(8);
    btree_support::CreateKeyTable("R", {{10, false}});
    TableHandle* table = btree_support::OpenKeyTable("R", true);
    ASSERT_NE(table, nullptr);
    for (int n = 1; n <= 20; ++n) AddKey(table, 1, n, btree_support::NumKey(n));
    ASSERT_EQ(FileBytesSize("R.DIA"), 1);
    if (add) {
        AddKey(table, 1, 7, btree_support::NumKey(7));
        EXPECT_EQ(Status(), Failed(CodeKeyExists));
    } else {
        DeleteKey(table, 1, 7, btree_support::NumKey(70));
        EXPECT_EQ(Status(), Failed(CodeKeyNotFound));
    }
    EXPECT_EQ(FileBytesSize("R.DIA"), 1);
    CloseTable(table);
    ASSERT_EQ(Status(), Success);
    EXPECT_EQ(FileBytesSize("R.DIA"), 1);
    table = btree_support::OpenKeyTable("R", false, true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(btree_support::IndexProblem(*table, 1), "sound");
    EXPECT_EQ(table->Headers[1].EntryCount, 20);
    CloseTable(table);
    EXPECT_EQ(Status(), Success);
}

INSTANTIATE_TEST_SUITE_P(Operations, RefusedKeyJournalTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "AddKey" : "DeleteKey"; });

}  // namespace
