// The data file and record store: header images, the free chain, the in-use marking, AddRecord
// and DeleteRecord, checked in memory and byte by byte on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "support/core_support.h"

namespace {

using namespace engine;
using namespace testing_support;

constexpr int32_t Length = 40;

class RecordStoreTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        StartEngine();
        table = CreateAndOpen("t", Length, {});
    }
    void TearDown() override {
        DisarmOsFaults();
        if (table != nullptr) AbandonTable(table);
        TempDirTest::TearDown();
    }
    int32_t Add(uint8_t tag) {
        int32_t number = 0;
        Bytes record = MakeRecord(Length, tag);
        AddRecord(*table, number, record);
        EXPECT_EQ(Status(), Success);
        return number;
    }
    void Reopen() {
        Close(table);
        table = Open("t");
    }
    // Records 1..5 with record 3 deleted and the table reopened (slot 3 heads the free chain on
    // disk), then AddRecord of a record tagged 9 with `fault` armed: write 1 is the in-use mark,
    // write 2 the record into slot 3.
    void AddIntoTheFreedSlotUnder(const OsFault& fault) {
        for (int n = 1; n <= 5; ++n) Add(static_cast<uint8_t>(n));
        DeleteRecord(table, 3);
        ASSERT_TRUE(StatusOk);
        Reopen();
        ArmOsFault(fault);
        TryAdd(9);
    }
    // AddRecord of a record tagged `tag`, which may fail; its outcome.
    Outcome TryAdd(uint8_t tag) {
        int32_t number = 0;
        AddRecord(*table, number, MakeRecord(Length, tag));
        return Status();
    }
    // The data file as it is on disk, read through the open table's own handle.
    Bytes Data() { return HeldFileBytes(table->DataFile); }
    Bytes Slot(int32_t slot) {
        Bytes data = Data();
        const size_t from = static_cast<size_t>(slot) * Length;
        if (data.size() < from + Length) {
            ADD_FAILURE() << "the data file ends before slot " << slot;
            return {};
        }
        return Bytes(data.begin() + static_cast<ptrdiff_t>(from), data.begin() + static_cast<ptrdiff_t>(from + Length));
    }
    TableHandle* table = nullptr;
};

TEST_F(RecordStoreTest, FirstRecordIsNumberOneAndMakesTheFileTwoSlotsLong) {
    EXPECT_EQ(Add(7), 1);
    EXPECT_EQ(FileBytesSize("t.RWZ"), 2 * Length);
    EXPECT_EQ(Slot(1), MakeRecord(Length, 7));
    // Without journal mode the header stays in memory until the close.
    DataHeaderView onDisk = ReadDataHeader(Data());
    EXPECT_EQ(onDisk.HighestSlot, 0);
    EXPECT_EQ(onDisk.InUse, 1);
    EXPECT_TRUE(table->Headers[0].HeaderDirty);
    Reopen();
    EXPECT_EQ(ReadDataHeader(Data()), (DataHeaderView{-1, 0, 1, Length, 0, 0}));
}

TEST_F(RecordStoreTest, FreeChainAfterDeletingThreeThenFive) {
    for (uint8_t tag = 1; tag <= 6; ++tag) Add(tag);
    DeleteRecord(table, 3);
    EXPECT_EQ(Status(), Success);
    DeleteRecord(table, 5);
    EXPECT_EQ(Status(), Success);
    Reopen();
    EXPECT_EQ(ReadDataHeader(Data()), (DataHeaderView{5, 2, 6, Length, 0, 0}));
    Bytes five = Slot(5), three = Slot(3);
    EXPECT_EQ(I32At(five, 0), 3);
    EXPECT_EQ(I32At(three, 0), -1);
    // Only the first four bytes of a deleted slot change.
    Bytes expected = MakeRecord(Length, 5);
    EXPECT_TRUE(std::equal(five.begin() + 4, five.end(), expected.begin() + 4));
    EXPECT_EQ(Add(11), 5);
    EXPECT_EQ(Add(12), 3);
    EXPECT_EQ(Add(13), 7);
    EXPECT_EQ(table->Headers[0].FreeHead, -1);
    EXPECT_EQ(table->Headers[0].FreeCount, 0);
    EXPECT_EQ(Slot(3), MakeRecord(Length, 12));
    EXPECT_EQ(FileBytesSize("t.RWZ"), 8 * Length);
}

TEST_F(RecordStoreTest, DeleteRecordOutsideTheRecordsWritesNothing) {
    Add(1);
    Add(2);
    FolderImage before = SnapshotFolder(table);
    for (int32_t number : {0, -1, 3, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(number);
        ResetOsCounters();
        DeleteRecord(table, number);
        EXPECT_EQ(Status(), Failed(CodeBadRecordNumber));
        EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
    }
    EXPECT_EQ(SnapshotFolder(table), before);
    EXPECT_EQ(table->Headers[0].FreeHead, -1);
}

// Deleting a slot that is already free would chain it twice and later hand it to two records.
TEST_F(RecordStoreTest, DeletingAFreeSlotIsRefused) {
    Add(1);
    Add(2);
    Add(3);
    DeleteRecord(table, 2);
    ASSERT_EQ(Status(), Success);
    Reopen();
    FolderImage before = SnapshotFolder(table);
    ResetOsCounters();
    DeleteRecord(table, 2);
    EXPECT_EQ(Status(), Failed(CodeRecordAlreadyFree));
    EXPECT_EQ(OsCallCount(OsCall::Write), 0u);
    EXPECT_EQ(SnapshotFolder(table), before);  // not even the in-use byte
    EXPECT_EQ(table->Headers[0].FreeHead, 2);
    EXPECT_EQ(table->Headers[0].FreeCount, 1);
    EXPECT_FALSE(table->InUseMarked);
    // The chain deletion of variable-length records passes continuation slots, which start
    // with 1, through the core without the check.
    DeleteRecordCore(*table, 3, false);
    EXPECT_EQ(Status(), Success);
    EXPECT_EQ(table->Headers[0].FreeHead, 3);
}

TEST_F(RecordStoreTest, DeleteRecordOnAReadOnlyTableIsRefusedTouchingNothing) {
    Add(1);
    Close(table);
    table = Open("t", false, true);
    FolderImage before = SnapshotFolder(table);
    DeleteRecord(table, 1);
    EXPECT_EQ(Status(), Failed(CodeReadOnlyTable));
    EXPECT_EQ(SnapshotFolder(table), before);
}

TEST_F(RecordStoreTest, DamagedChainFailsTheAllocationWith10170AndLeavesItUnchanged) {
    for (uint8_t tag = 1; tag <= 4; ++tag) Add(tag);
    DeleteRecord(table, 2);
    Reopen();
    struct Case {
        const char* what;
        int32_t head, link;
    };
    const Case cases[] = {
        {"link 0", 2, 0},          {"link below -1", 2, -2}, {"link beyond HighestSlot", 2, 5},
        {"head 0", 0, -1},         {"head negative", -5, -1}, {"head beyond HighestSlot", 5, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Close(table);
        Bytes data = ReadFileBytes("t.RWZ");
        PutI32At(data, 2 * Length, c.link);
        WriteFileBytes("t.RWZ", data);
        table = Open("t");
        table->Headers[0].FreeHead = c.head;  // heads the open would refuse are set in memory
        HeaderInfo before = table->Headers[0];
        EXPECT_EQ(TryAdd(9), Failed(CodeBadFreeChain));
        HeaderInfo& after = table->Headers[0];
        EXPECT_EQ(after.FreeHead, before.FreeHead);
        EXPECT_EQ(after.FreeCount, before.FreeCount);
        EXPECT_EQ(after.HighestSlot, before.HighestSlot);
        table->Headers[0].FreeHead = 2;
    }
}

TEST_F(RecordStoreTest, InUseByteIsWrittenOncePerOpening) {
    ResetOsCounters();
    Add(1);
    EXPECT_EQ(OsCallCount(OsCall::Write), 2u);  // the in-use byte, then the record
    EXPECT_EQ(Data().at(20), 1);
    ResetOsCounters();
    Add(2);
    DeleteRecord(table, 1);
    EXPECT_EQ(OsCallCount(OsCall::Write), 2u);  // record, link: no second marking
    Reopen();
    EXPECT_EQ(Data().at(20), 0);
    // Abandoned after a change, the table keeps the mark and is refused until rebuilt.
    Add(3);
    AbandonTable(table);
    FolderImage before = SnapshotFolder();
    TableHandle* refused = nullptr;
    OpenTable(refused, "t", OpenWritable);
    EXPECT_EQ(Status(), Failed(CodeTableNotUsable));
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(SnapshotFolder(), before);
}

// A mark whose write failed is not done: the next operation writes it, so a table changed
// afterwards and then abandoned is refused.
TEST_F(RecordStoreTest, MarkInUseFailureIsRetriedByTheNextOperation) {
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    EXPECT_EQ(TryAdd(1), Failed(CodeOsFailure));
    EXPECT_EQ(table->Headers[0].HighestSlot, 0);
    EXPECT_FALSE(table->InUseMarked);
    EXPECT_EQ(Data().at(20), 0);
    DisarmOsFaults();
    EXPECT_EQ(Add(1), 1);
    EXPECT_TRUE(table->InUseMarked);
    EXPECT_EQ(Data().at(20), 1);
    Add(2);
    AbandonTable(table);
    TableHandle* refused = nullptr;
    OpenTable(refused, "t", OpenWritable);
    EXPECT_EQ(Status(), Failed(CodeTableNotUsable));
}

// Torn writes into a record slot (half the bytes reach the disk, zeros over the slot's first
// word): the word the slot held is written back, the free chain stays whole, and the table,
// whose files hold everything it holds, closes cleanly and opens again.
TEST_F(RecordStoreTest, TornWriteIntoASlotLeavesTheChainWhole) {
    ASSERT_NO_FATAL_FAILURE(AddIntoTheFreedSlotUnder(
        {.Call = OsCall::Write, .Nth = 2, .OsError = OsErrAccessDenied, .ShortTransfer = true}));
    EXPECT_EQ(Status(), Failed(CodeShortWrite));
    DisarmOsFaults();
    EXPECT_EQ(I32At(Slot(3), 0), -1);
    EXPECT_EQ(table->Headers[0].FreeHead, 3);
    EXPECT_FALSE(table->Unsound);
    EXPECT_EQ(Add(9), 3);
    // DeleteRecord of the live record 2, its link written half: the zero word comes back.
    ArmOsFault({.Call = OsCall::Write, .Nth = 1, .OsError = OsErrAccessDenied, .ShortTransfer = true});
    DeleteRecord(table, 2);
    EXPECT_EQ(Status(), Failed(CodeShortWrite));
    DisarmOsFaults();
    EXPECT_EQ(Slot(2), MakeRecord(Length, 2));
    EXPECT_FALSE(table->Unsound);
    Reopen();
    EXPECT_EQ(Data().at(20), 0);
    EXPECT_EQ(Add(10), 6);
    DeleteRecord(table, 2);
    EXPECT_EQ(Status(), Success);
    EXPECT_EQ(Add(11), 2);
    Reopen();
    EXPECT_EQ(Slot(3), MakeRecord(Length, 9));
    EXPECT_EQ(Slot(2), MakeRecord(Length, 11));
}

// When the word cannot be written back either, nothing repairs the slot: the table is never
// sealed as closed cleanly.
TEST_F(RecordStoreTest, SlotThatCannotBeRepairedKeepsTheTableInUse) {
    ASSERT_NO_FATAL_FAILURE(
        AddIntoTheFreedSlotUnder({.Call = OsCall::Write, .Nth = 2, .FromThenOn = true, .OsError = OsErrAccessDenied}));
    EXPECT_EQ(Status(), Failed(CodeOsFailure));
    DisarmOsFaults();
    EXPECT_TRUE(table->Unsound);
    // The slot stays off the chain; the caller goes on and closes with success.
    EXPECT_EQ(table->Headers[0].FreeHead, -1);
    EXPECT_EQ(Add(9), 6);
    CloseTable(table);
    EXPECT_EQ(Status(), Success);
    EXPECT_EQ(ReadFileBytes("t.RWZ").at(20), 1);
    OpenTable(table, "t", OpenWritable);
    EXPECT_EQ(Status(), Failed(CodeTableNotUsable));
    EXPECT_EQ(table, nullptr);
}

TEST_F(RecordStoreTest, WriteHeaderNeverMarksInUseAndPacksTheImage) {
    Add(1);
    Add(2);
    DeleteRecord(table, 1);
    WriteHeader(*table, 0, 0);
    ASSERT_TRUE(StatusOk);
    Bytes data = Data();
    EXPECT_EQ(ReadDataHeader(data), (DataHeaderView{1, 1, 2, Length, 0, 0}));
    EXPECT_TRUE(std::all_of(data.begin() + 21, data.begin() + Length, [](uint8_t b) { return b == 0; }));
    HeaderImage image = PackHeader(*table, 0);
    EXPECT_EQ(GetI32(image, 0), 1);
    EXPECT_EQ(GetI32(image, 8), 2);
    EXPECT_EQ(GetI32(image, 12), Length);
    EXPECT_EQ(GetI32(image, 16), 0);
    EXPECT_EQ(image[20], 0);
}

TEST_F(RecordStoreTest, KeyHeaderImage) {
    Close(table);
    table = CreateAndOpen("k", 30, {{10, 0}, {20, 1}});
    HeaderInfo& key = table->Headers[2];
    key.RootPage = 3;
    key.EntryCount = 77;
    key.HighestSlot = 4;
    key.FreeHead = 2;
    key.FreeCount = 1;
    HeaderImage image = PackHeader(*table, 2);
    EXPECT_EQ(GetI32(image, 0), 2);
    EXPECT_EQ(GetI32(image, 4), 1);
    EXPECT_EQ(GetI32(image, 8), 4);
    EXPECT_EQ(GetI32(image, 12), 29 * 62 + 6);
    EXPECT_EQ(GetI32(image, 16), 3);
    EXPECT_EQ(image[20], 1);
    EXPECT_EQ(GetI32(image, 22), 77);
    EXPECT_EQ(GetU16(image, 26), 62);
    WriteHeader(*table, 2, 0);
    Bytes index = HeldFileBytes(table->IndexFile);
    ASSERT_GE(index.size(), 20u * 62 + 6);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), index.begin() + 19 * 62 + 6));
}

TEST_F(RecordStoreTest, FailedRecordWriteGivesTheSlotBack) {
    Add(1);
    Add(2);
    Add(3);
    DeleteRecord(table, 2);
    // Reused slot: back to the head of the chain.
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    EXPECT_EQ(TryAdd(9), Failed(CodeOsFailure));
    EXPECT_EQ(table->Headers[0].FreeHead, 2);
    EXPECT_EQ(table->Headers[0].FreeCount, 1);
    // New slot: HighestSlot back.
    EXPECT_EQ(Add(4), 2);
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    EXPECT_EQ(TryAdd(9), Failed(CodeOsFailure));
    EXPECT_EQ(table->Headers[0].HighestSlot, 3);
    DisarmOsFaults();
    EXPECT_EQ(Add(5), 4);
}

// Growing a table past 2^31 bytes of file address fails cleanly instead of wrapping.
TEST_F(RecordStoreTest, DataFileGrowthPast2GiBIsRefused) {
    Close(table);
    Bytes data(21, 0);
    PutI32At(data, 0, -1);
    PutI32At(data, 8, 1);
    PutI32At(data, 12, 1 << 30);  // slot 1 ends exactly at 2^31
    WriteFileBytes("t.RWZ", data);
    // The file holds the slot its header counts (sparse: no disk space is used).
    std::filesystem::resize_file("t.RWZ", uint64_t{1} << 31);
    table = Open("t");
    ASSERT_NE(table, nullptr);
    int32_t number = 0;
    EXPECT_EQ(DataSlotCount(table), 2);
    ResetOsCounters();
    AllocateSlot(*table, number, 0);
    EXPECT_EQ(Status(), Failed(CodeTableTooLarge));
    EXPECT_EQ(table->Headers[0].HighestSlot, 1);
    EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
    EXPECT_EQ(FileBytesSize("t.RWZ"), int64_t{1} << 31);
}

TEST_F(RecordStoreTest, IndexGrowthPast2GiBIsRefused) {
    Close(table);
    constexpr int32_t Slot100 = 109 * 62 + 6;  // 6764
    constexpr int32_t LastRow = static_cast<int32_t>((int64_t{1} << 31) / Slot100) - 1;
    Bytes data(30, 0);
    PutI32At(data, 0, -1);
    PutI32At(data, 12, 30);
    PutI32At(data, 16, 1);
    WriteFileBytes("t.RWZ", data);
    Bytes index(Slot100, 0);
    PutI32At(index, 0, -1);
    PutI32At(index, 8, LastRow);
    PutI32At(index, 12, Slot100);
    PutU16At(index, 26, 62);
    WriteFileBytes("t.IX", index);
    table = Open("t");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->IndexRowCount, 0);  // the rows the file holds, not what the header claims
    int32_t page = 0;
    ResetOsCounters();
    EXPECT_EQ(NewPage(*table, page, 1), nullptr);
    EXPECT_EQ(Status(), Failed(CodeTableTooLarge));
    EXPECT_EQ(table->Headers[1].HighestSlot, LastRow);
    EXPECT_EQ(OsCallCount(OsCall::Write), 0u);
    EXPECT_EQ(FileBytesSize("t.IX"), Slot100);
}

TEST_F(RecordStoreTest, RecordShorterThanTheSlotIsRefused) {
    int32_t number = 0;
    Bytes shortRecord(Length - 1, 0);
    AddRecord(*table, number, shortRecord);
    EXPECT_EQ(Status(), Failed(CodeShortWrite));
    EXPECT_EQ(table->Headers[0].HighestSlot, 0);
}

TEST_F(RecordStoreTest, ReleaseSlotOutsideTheEntryIsRefused) {
    Add(1);
    for (int32_t slot : {0, -1, 2}) {
        ResetOsCounters();
        ReleaseSlot(*table, slot, 0);
        EXPECT_EQ(Status(), Failed(CodeDamagedTable));
        EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
        EXPECT_EQ(table->Headers[0].FreeHead, -1);
    }
}

}  // namespace
