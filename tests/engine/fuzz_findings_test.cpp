// The fuzzers' seeds and the inputs of every fixed finding, replayed through the fuzzing harness,
// and each finding pinned down by a direct test.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/engine.h"
#include "engine/record_store.h"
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

// Records 1..5 (MakeRecord(32, tag)) added to the table, record n with the key NumKey(n) on key
// 1 when `keyed`.
void AddFiveRecords(TableHandle* table, uint8_t tag, bool keyed) {
    const auto record = testing_support::MakeRecord(32, tag);
    for (int n = 1; n <= 5; ++n) {
        int32_t number = 0;
        AddRecord(*table, number, record);
        if (keyed) AddKey(table, 1, number, btree_support::NumKey(n));
        ASSERT_EQ(Status(), Success);
    }
}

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

// Finding: counts in a damaged header (FreeCount, EntryCount) were carried out of their range
// by the operations (one more free slot than slots, an entry count below zero), so that a table
// closed cleanly was refused by the next open (10190). The operations now refuse such a header
// before they change anything, and the table stays openable.
struct CountCase {
    const char* Name;
    bool DataFile;        // patch the data header (else key 1's header)
    size_t Field;         // offset of the int32 in the header
    int32_t Value;
    int Operation;        // 0 AddRecord, 1 DeleteRecord, 2 AddKey, 3 DeleteKey (every entry)
    int32_t Code;
    // The refusal came after the operation had changed the tree in memory: the table is never
    // sealed as closed cleanly and the next open refuses it (10010).
    bool AbandonedPartWay = false;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.Name; }

class CountRangeTest : public BtreeTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountRangeTest, DamagedCountIsRefusedAndTableStaysOpenable) {
    const CountCase& c = GetParam();
    StartEngine(8);
    btree_support::CreateKeyTable("C", {{10, false}});
    TableHandle* table = btree_support::OpenKeyTable("C");
    ASSERT_NE(table, nullptr);
    ASSERT_NO_FATAL_FAILURE(AddFiveRecords(table, 7, true));
    DeleteRecord(table, 4);
    ASSERT_EQ(Status(), Success);
    testing_support::Close(table);

    const std::string name = c.DataFile ? "C.RWZ" : "C.IX";
    auto bytes = testing_support::ReadFileBytes(name);
    testing_support::PutI32At(bytes, c.Field, c.Value);
    testing_support::WriteFileBytes(name, bytes);

    table = btree_support::OpenKeyTable("C");
    ASSERT_NE(table, nullptr);
    int32_t number = 0;
    switch (c.Operation) {
        case 0: AddRecord(*table, number, testing_support::MakeRecord(32, 7)); break;
        case 1:
            DeleteRecord(table, 2);
            if (StatusOk) DeleteRecord(table, 3);
            break;
        case 2: AddKey(table, 1, 9, btree_support::NumKey(9)); break;
        default:
            for (int n = 1; n <= 5 && StatusOk; ++n) DeleteKey(table, 1, n, btree_support::NumKey(n));
            break;
    }
    EXPECT_EQ(Status(), Failed(c.Code));
    CloseTable(table);
    ASSERT_EQ(Status(), Success);
    if (c.AbandonedPartWay) {
        OpenTable(table, "C", OpenWritable);
        EXPECT_EQ(Status(), Failed(CodeTableNotUsable));
        return;
    }
    table = btree_support::OpenKeyTable("C");
    ASSERT_NE(table, nullptr) << "a table closed cleanly must open again";
    CloseTable(table);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountRangeTest,
    ::testing::Values(
        // Data header: 5 slots, 1 free. FreeCount at 4; two deletions would count 6 free slots.
        CountCase{"DataFreeCountTooHigh", true, 4, 4, 1, CodeDamagedTable},
        // A chain with a head and a count of 0: taking its slot would count -1.
        CountCase{"DataFreeCountZero", true, 4, 0, 0, CodeBadFreeChain},
        // Key header: one page, EntryCount 1 for 5 entries; the second deletion would count -1.
        CountCase{"EntryCountTooLow", false, 22, 1, 3, CodeDamagedTable},
        CountCase{"EntryCountAtMaximum", false, 22, INT32_MAX, 2, CodeDamagedTable},
        // Key header: one page and a free count of 1; freeing the emptied root would count 2.
        CountCase{"PageFreeCountFull", false, 4, 1, 3, CodeDamagedTable, true}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.Name; });

// Finding: a key header claiming more pages than the index file holds (a truncated copy) set
// IndexRowCount beyond the file, so the other keys' new pages were written past the end of the
// file without the rows being appended, and could not be read back after a reopen. The rows
// present in the file now bound IndexRowCount.
TEST_F(BtreeTest, KeyHeaderClaimingMissingRowsLeavesOtherKeysUsable) {
    StartEngine(8);
    btree_support::CreateKeyTable("T", {{10, false}, {10, false}});
    auto index = testing_support::ReadFileBytes("T.IX");
    const size_t rowSize = index.size();
    const size_t key2 = rowSize / 2;
    testing_support::PutI32At(index, key2 + 8, 50);  // key 2: HighestSlot 50, no rows behind it
    testing_support::WriteFileBytes("T.IX", index);

    TableHandle* table = btree_support::OpenKeyTable("T");
    ASSERT_NE(table, nullptr);
    for (int n = 1; n <= 100; ++n) {
        AddKey(table, 1, n, btree_support::NumKey(n));
        ASSERT_EQ(Status(), Success) << n;
    }
    CloseTable(table);
    ASSERT_EQ(Status(), Success);
    EXPECT_EQ(testing_support::FileBytesSize("T.IX") % static_cast<int64_t>(rowSize), 0);
    table = btree_support::OpenKeyTable("T", false, true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(btree_support::IndexProblem(*table, 1), "sound");
    EXPECT_EQ(table->Headers[1].EntryCount, 100);
    EXPECT_NE(btree_support::IndexProblem(*table, 2), "sound");
    CloseTable(table);
}

// Finding: a data file shorter than its header counts (a truncated copy) was opened; the next
// AddRecord then wrote behind the missing slots, leaving a hole of zero bytes that reads as live
// records, and deleting a counted slot failed with a short read. OpenTable now refuses it.
TEST_F(BtreeTest, DataFileShorterThanItsHeaderIsRefused) {
    StartEngine(8);
    btree_support::CreateKeyTable("S", {{10, false}});
    TableHandle* table = btree_support::OpenKeyTable("S");
    ASSERT_NE(table, nullptr);
    ASSERT_NO_FATAL_FAILURE(AddFiveRecords(table, 3, false));
    testing_support::Close(table);
    const auto whole = testing_support::ReadFileBytes("S.RWZ");
    for (size_t cut : {size_t{32 * 5 + 31}, size_t{32 * 3}, size_t{40}}) {
        SCOPED_TRACE(cut);
        testing_support::WriteFileBytes("S.RWZ", testing_support::Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
        const auto before = testing_support::SnapshotFolder();
        for (bool readOnly : {true, false}) {
            table = nullptr;
            OpenTable(table, "S", {.ReadOnly = readOnly});
            EXPECT_EQ(Status(), Failed(CodeDamagedTable));
            EXPECT_EQ(table, nullptr);
        }
        EXPECT_EQ(testing_support::SnapshotFolder(), before);
    }
    // A longer file (the trace of a rolled-back append) is accepted.
    auto longer = whole;
    longer.resize(whole.size() + 32, 9);
    testing_support::WriteFileBytes("S.RWZ", longer);
    table = btree_support::OpenKeyTable("S");
    ASSERT_NE(table, nullptr);
    CloseTable(table);
}

}  // namespace
