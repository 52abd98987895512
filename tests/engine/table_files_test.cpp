// Table files: the bytes CreateTable writes, what OpenTable refuses (leaving every file as it
// was), the journal file's fate at open and close, DeleteTable, and the clean-up levels of
// CreateTable and OpenTable under an injected failure at every step.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>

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

constexpr int32_t Slot10 = 19 * 62 + 6;    // 1184
constexpr int32_t Slot100 = 109 * 62 + 6;  // 6764

class TableFilesTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        StartEngine();
    }
    // A closed table with two keys, some records and some pages, written by the engine.
    void MakeFilledTable(const std::string& name) {
        TableHandle* table = CreateAndOpen(name, 30, {{10, 0}, {100, 1}});
        for (uint8_t tag = 1; tag <= 5; ++tag) {
            int32_t number = 0;
            Bytes record = MakeRecord(30, tag);
            AddRecord(*table, number, record);
        }
        DeleteRecord(table, 2);
        for (uint16_t key = 1; key <= 2; ++key)
            for (int p = 0; p < 3; ++p) {
                int32_t number = 0;
                uint8_t* page = NewPage(*table, number, key);
                FillPage(page, 2, 0, number * 10);
                MarkPageDirty(page);
            }
        table->Headers[1].RootPage = 2;
        table->Headers[1].EntryCount = 6;
        table->Headers[2].RootPage = 3;
        table->Headers[2].EntryCount = 4;
        Close(table);
    }
};

TEST_F(TableFilesTest, CreateTableRecordLengthLimit) {
    WriteFileBytes("t.RWZ", Bytes(5, 9));
    CreateTable("t", 20, 0, Keys({}));
    EXPECT_EQ(Status(), Failed(CodeRecordTooShort));
    EXPECT_EQ(ReadFileBytes("t.RWZ"), Bytes(5, 9));
    CreateTable("t", 21, 0, Keys({}));
    EXPECT_EQ(Status(), Success);
    Bytes data = ReadFileBytes("t.RWZ");
    ASSERT_EQ(data.size(), 21u);
    EXPECT_EQ(ReadDataHeader(data), (DataHeaderView{-1, 0, 0, 21, 0, 0}));
}

// All three argument checks are made; the last one that fails decides the code.
TEST_F(TableFilesTest, CreateTableArgumentChecks) {
    struct Case {
        int32_t length;
        uint16_t keys;
        bool noMemory;
        int32_t code;
    };
    const Case cases[] = {
        {20, 0, false, CodeRecordTooShort}, {30, 101, false, CodeTooManyKeys}, {30, 0, true, CodeNoMemoryCreate},
        {20, 101, false, CodeTooManyKeys},  {20, 101, true, CodeNoMemoryCreate}, {20, 0, true, CodeNoMemoryCreate},
        {-5, 0, false, CodeRecordTooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ResetOsCounters();
        if (c.noMemory) ArmAllocFault(1);
        CreateTable("t", c.length, c.keys, Keys({}));
        DisarmAllocFault();
        EXPECT_EQ(Status(), Failed(c.code));
        EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
        EXPECT_FALSE(FileIsThere("t.RWZ"));
    }
}

TEST_F(TableFilesTest, CreateTableBytesWithTwoKeys) {
    CreateTable("t", 30, 2, Keys({{10, 0}, {100, 7}}));
    ASSERT_EQ(Status(), Success);
    Bytes data = ReadFileBytes("t.RWZ");
    ASSERT_EQ(data.size(), 30u);
    EXPECT_EQ(ReadDataHeader(data), (DataHeaderView{-1, 0, 0, 30, 2, 0}));
    EXPECT_TRUE(std::all_of(data.begin() + 21, data.end(), [](uint8_t b) { return b == 0; }));
    Bytes index = ReadFileBytes("t.IX");
    ASSERT_EQ(index.size(), static_cast<size_t>(Slot10 + Slot100));
    EXPECT_EQ(KeyHeaderAt(index, 0), (DiskKeyHeader{-1, 0, 0, Slot10, 0, 0, 0, 62}));
    EXPECT_EQ(KeyHeaderAt(index, Slot10), (DiskKeyHeader{-1, 0, 0, Slot100, 0, 7, 0, 62}));
    EXPECT_EQ(index[21], 0);
    EXPECT_EQ(index[Slot10 + 21], 0);
    EXPECT_TRUE(std::all_of(index.begin() + 28, index.begin() + Slot10, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(index.begin() + Slot10 + 28, index.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(FileIsThere("t.DIA"));
    EXPECT_TRUE(AllFilesFree());
}

TEST_F(TableFilesTest, KeyLengthOneHas626BytePages) {
    CreateTable("t", 30, 1, Keys({{1, 0}}));
    EXPECT_EQ(KeyHeaderAt(ReadFileBytes("t.IX"), 0).SlotSize, 626);
}

TEST_F(TableFilesTest, CreateTableWithoutKeysMakesOnlyTheDataFile) {
    WriteFileBytes("t.IX", Bytes(3, 1));
    WriteFileBytes("t.DIA", Bytes(3, 1));
    CreateTable("t", 30, 0, Keys({}));
    ASSERT_EQ(Status(), Success);
    EXPECT_FALSE(FileIsThere("t.IX"));  // the old files went in the deletion step
    EXPECT_FALSE(FileIsThere("t.DIA"));
    ResetOsCounters();
    TableHandle* table = Open("t");
    EXPECT_EQ(OsCallCount(OsCall::Open), 2u);  // journal probe, data file
    EXPECT_EQ(table->IndexFile.Handle, InvalidHandle);
    Close(table);
}

// Key lengths are checked with the other arguments, before the old table's files are deleted.
TEST_F(TableFilesTest, CreateTableWithABadKeyLengthTouchesNoFile) {
    MakeFilledTable("t");
    const FolderImage before = SnapshotFolder();
    ASSERT_TRUE(FileIsThere("t.RWZ"));
    ASSERT_TRUE(FileIsThere("t.IX"));
    for (int length : {101, 0}) {
        SCOPED_TRACE(length);
        CreateTable("t", 30, 3, Keys({{10, 0}, {static_cast<int>(length), 0}, {5, 0}}));
        EXPECT_EQ(Status(), Failed(CodeBadKeyLength));
        EXPECT_EQ(SnapshotFolder(), before);
    }
    // The last failing check decides: record length, key count, key lengths, memory.
    CreateTable("t", 20, 3, Keys({{10, 0}, {101, 0}, {5, 0}}));
    EXPECT_EQ(Status(), Failed(CodeBadKeyLength));
    CreateTable("t", 20, 101, Keys({{10, 0}, {101, 0}}));
    EXPECT_EQ(Status(), Failed(CodeTooManyKeys));
    ArmAllocFault(1);
    CreateTable("t", 30, 3, Keys({{10, 0}, {101, 0}, {5, 0}}));
    EXPECT_EQ(Status(), Failed(CodeNoMemoryCreate));
    DisarmAllocFault();
    // A key beyond the key count is not looked at.
    CreateTable("u", 30, 1, Keys({{10, 0}, {101, 0}}));
    EXPECT_EQ(Status(), Success);
    EXPECT_EQ(SnapshotFolder().count("t.RWZ"), 1u);
    EXPECT_EQ(SnapshotFolder()["t.RWZ"], before.at("t.RWZ"));
}

TEST_F(TableFilesTest, FilledTableReopensWithIdenticalHeaders) {
    MakeFilledTable("t");
    TableHandle* table = Open("t");
    std::vector<HeaderInfo> first(table->Headers, table->Headers + 3);
    int32_t rowSize = table->IndexRowSize, rowCount = table->IndexRowCount;
    EXPECT_EQ(rowSize, Slot10 + Slot100);
    EXPECT_EQ(rowCount, 3);
    EXPECT_EQ(first[0].HighestSlot, 5);
    EXPECT_EQ(first[0].FreeHead, 2);
    EXPECT_EQ(first[1].RootPage, 2);
    EXPECT_EQ(first[2].EntryCount, 4);
    EXPECT_EQ(first[2].AllowDuplicates, 1);
    EXPECT_EQ(first[2].KeyLength, 100);
    EXPECT_EQ(first[2].HeaderOffset, Slot10);
    FolderImage files = SnapshotFolder(table);
    Close(table);
    EXPECT_EQ(SnapshotFolder(), files);  // closing an unchanged table rewrites the same bytes
    table = Open("t");
    for (int n = 0; n <= 2; ++n) {
        SCOPED_TRACE(n);
        const HeaderInfo &a = first[static_cast<size_t>(n)], &b = table->Headers[n];
        EXPECT_EQ(a.FreeHead, b.FreeHead);
        EXPECT_EQ(a.FreeCount, b.FreeCount);
        EXPECT_EQ(a.HighestSlot, b.HighestSlot);
        EXPECT_EQ(a.SlotSize, b.SlotSize);
        EXPECT_EQ(a.RootPage, b.RootPage);
        EXPECT_EQ(a.EntryCount, b.EntryCount);
        EXPECT_EQ(a.ItemsPerPage, b.ItemsPerPage);
        EXPECT_EQ(a.AllowDuplicates, b.AllowDuplicates);
        EXPECT_EQ(a.KeyLength, b.KeyLength);
        EXPECT_EQ(a.HeaderOffset, b.HeaderOffset);
        EXPECT_FALSE(b.HeaderDirty);
    }
    uint8_t* page = GetPage(*table, 3, 2);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(ItemCount(page), 2);
    EXPECT_EQ(GetI32(Item(page, 2), ItemRecordRef), 32);
    Close(table);
}

// Every refusal of OpenTable leaves every file byte for byte as it was, keeps nothing open and
// registers nothing; in journal mode the journal it created is gone again.
TEST_F(TableFilesTest, OpenTableRefusalsChangeNothing) {
    struct Case {
        const char* what;
        std::function<void()> damage;
        int32_t code;
    };
    auto data = [](size_t at, int32_t value) {
        return [=] {
            Bytes d = ReadFileBytes("t.RWZ");
            PutI32At(d, at, value);
            WriteFileBytes("t.RWZ", d);
        };
    };
    auto key = [](int32_t keyOffset, size_t at, int32_t value, bool u16 = false) {
        return [=] {
            Bytes x = ReadFileBytes("t.IX");
            if (u16)
                PutU16At(x, static_cast<size_t>(keyOffset) + at, static_cast<uint16_t>(value));
            else
                PutI32At(x, static_cast<size_t>(keyOffset) + at, value);
            WriteFileBytes("t.IX", x);
        };
    };
    const Case cases[] = {
        {"in-use byte", [] { Bytes d = ReadFileBytes("t.RWZ"); d[20] = 1; WriteFileBytes("t.RWZ", d); },
         CodeTableNotUsable},
        {"missing data file", [] { std::filesystem::remove("t.RWZ"); }, CodeFileNotFound},
        {"missing index file", [] { std::filesystem::remove("t.IX"); }, CodeTableNotUsable},
        {"short data file", [] { WriteFileBytes("t.RWZ", Bytes(20, 0)); }, CodeShortRead},
        {"short index file", [] { std::filesystem::resize_file("t.IX", Slot10 + 20); }, CodeShortRead},
        {"101 keys", data(16, 101), CodeStoredTooManyKeys},
        {"255 keys", data(16, 0x7FFFFFFF), CodeStoredTooManyKeys},
        {"record length 20", data(12, 20), CodeDamagedTable},
        {"negative record length", data(12, -30), CodeDamagedTable},
        {"negative highest slot", data(8, -1), CodeDamagedTable},
        {"negative free count", data(4, -1), CodeDamagedTable},
        {"free count above highest slot", data(4, 6), CodeDamagedTable},
        {"free head 0", data(0, 0), CodeDamagedTable},
        {"free head beyond the file", data(0, 6), CodeDamagedTable},
        {"free head below -1", data(0, -2), CodeDamagedTable},
        {"slots past 2^31", data(8, (1 << 30) / 15), CodeDamagedTable},
        {"63 items per page", key(0, 26, 63, true), CodeItemsPerPage},
        {"page size not whole items", key(Slot10, 12, Slot100 + 1), CodeKeyPageSize},
        {"key length 0", key(0, 12, 9 * 62 + 6), CodeKeyLengthRange},
        {"key length 101", key(0, 12, 110 * 62 + 6), CodeKeyLengthRange},
        {"negative page size", key(0, 12, -62 * 20 + 6), CodeKeyLengthRange},
        {"smallest page size", key(0, 12, INT32_MIN), CodeKeyPageSize},
        {"key negative highest slot", key(Slot10, 8, -1), CodeDamagedTable},
        {"key negative free count", key(0, 4, -3), CodeDamagedTable},
        {"key free head 0", key(0, 0, 0), CodeDamagedTable},
        {"key free head beyond", key(0, 0, 4), CodeDamagedTable},
        {"key root beyond", key(Slot10, 16, 4), CodeDamagedTable},
        {"key negative root", key(Slot10, 16, -1), CodeDamagedTable},
        {"key negative entry count", key(0, 22, -1), CodeDamagedTable},
        {"key rows past 2^31", key(0, 8, (1 << 30) / 3000), CodeDamagedTable},
    };
    for (bool journal : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (journal ? " (journal mode)" : ""));
            RestoreFolder({});  // an empty folder
            MakeFilledTable("t");
            c.damage();
            FolderImage before = SnapshotFolder();
            TableHandle* table = reinterpret_cast<TableHandle*>(0x1);
            OpenTable(table, "t", {.UseJournal = journal});
            EXPECT_EQ(Status(), Failed(c.code));
            EXPECT_EQ(table, reinterpret_cast<TableHandle*>(0x1));
            EXPECT_EQ(SnapshotFolder(), before);
            EXPECT_EQ(OpenTableCount(), 0u);
            EXPECT_TRUE(AllFilesFree());
            // Read-only: the same refusal.
            OpenTable(table, "t", OpenReadOnly);
            EXPECT_EQ(Status(), Failed(c.code));
            EXPECT_EQ(SnapshotFolder(), before);
        }
    }
}

// The older refusals keep their codes over the checks of impossible values (10190): a header
// that is both damaged and in use, or beside an inconsistent key header, reports the older code.
TEST_F(TableFilesTest, OlderOpenCodesComeBeforeTheDamageChecks) {
    auto patchData = [](size_t at, int32_t value) {
        Bytes d = ReadFileBytes("t.RWZ");
        PutI32At(d, at, value);
        WriteFileBytes("t.RWZ", d);
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        int32_t code;
    };
    const Case cases[] = {
        {"damaged and in use", [&] { patchData(4, 6); Bytes d = ReadFileBytes("t.RWZ"); d[20] = 1; WriteFileBytes("t.RWZ", d); },
         CodeTableNotUsable},
        {"short and in use", [&] { std::filesystem::resize_file("t.RWZ", 3 * 30); Bytes d = ReadFileBytes("t.RWZ"); d[20] = 1; WriteFileBytes("t.RWZ", d); },
         CodeTableNotUsable},
        {"damaged, index missing", [&] { patchData(0, 0); std::filesystem::remove("t.IX"); }, CodeTableNotUsable},
        {"damaged, 63 items per page", [&] {
             patchData(8, -1);
             Bytes x = ReadFileBytes("t.IX");
             PutU16At(x, 26, 63);
             WriteFileBytes("t.IX", x);
         }, CodeItemsPerPage},
        {"damaged key, in use", [&] {
             Bytes x = ReadFileBytes("t.IX");
             PutI32At(x, 22, -1);
             WriteFileBytes("t.IX", x);
             Bytes d = ReadFileBytes("t.RWZ");
             d[20] = 1;
             WriteFileBytes("t.RWZ", d);
         }, CodeTableNotUsable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreFolder({});  // an empty folder
        MakeFilledTable("t");
        c.damage();
        TableHandle* table = nullptr;
        OpenTable(table, "t", OpenWritable);
        EXPECT_EQ(Status(), Failed(c.code));
        EXPECT_EQ(table, nullptr);
    }
}

// No table is in the list of open tables.
TEST_F(TableFilesTest, CloseTableOfNoTableIsNotOpen) {
    TableHandle* none = NoTable;
    CloseTable(none);
    EXPECT_EQ(Status(), Failed(CodeTableNotOpen));
    EXPECT_EQ(none, NoTable);
}

TEST_F(TableFilesTest, SecondOpenOfAnOpenTableFails) {
    MakeFilledTable("t");
    TableHandle* table = Open("t", true);
    for (bool journal : {false, true}) {
        TableHandle* second = nullptr;
        OpenTable(second, "t", {.UseJournal = journal});
        EXPECT_EQ(Status(), Failed(CodeOsFailure));
        EXPECT_EQ(second, nullptr);
    }
    EXPECT_EQ(OpenTableCount(), 1u);
    EXPECT_EQ(DataSlotCount(table), 6);
    Close(table);
}

TEST_F(TableFilesTest, JournalFileAtOpenAndClose) {
    MakeFilledTable("t");
    // Journal mode without a journal: a one-byte journal is created, kept open, left on disk.
    TableHandle* table = Open("t", true);
    EXPECT_TRUE(table->JournalMode);
    EXPECT_NE(table->JournalFile.Handle, InvalidHandle);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    // Read-only with a one-byte journal: opened, closed again, left in place.
    table = Open("t", true, true);
    EXPECT_FALSE(table->JournalMode);
    EXPECT_TRUE(table->ReadOnly);
    EXPECT_EQ(table->JournalFile.Handle, InvalidHandle);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    // Writable without journal mode: an empty journal is deleted.
    table = Open("t");
    EXPECT_FALSE(FileIsThere("t.DIA"));
    Close(table);
    // Read-only with no journal creates none.
    table = Open("t", true, true);
    EXPECT_FALSE(FileIsThere("t.DIA"));
    Close(table);
    // AltReadOnly works like ReadOnly.
    table = nullptr;
    OpenTable(table, "t", {.AltReadOnly = true, .UseJournal = true, .Reserved = 1});
    ASSERT_EQ(Status(), Success);
    EXPECT_TRUE(table->ReadOnly);
    EXPECT_FALSE(table->JournalMode);
    Close(table);
}

TEST_F(TableFilesTest, OpenTableOfAMissingDataFile) {
    for (bool journal : {false, true}) {
        TableHandle* table = nullptr;
        OpenTable(table, "nothing", {.UseJournal = journal});
        EXPECT_EQ(Status(), Failed(CodeFileNotFound));
        EXPECT_TRUE(SnapshotFolder().empty());
    }
}

TEST_F(TableFilesTest, TableNamePartsNameTheFiles) {
    CreateTable("d;i", 30, 1, Keys({{4, 0}}));
    ASSERT_EQ(Status(), Success);
    EXPECT_TRUE(FileIsThere("d.RWZ"));
    EXPECT_TRUE(FileIsThere("i.IX"));
    TableHandle* table = Open("d;i", true);
    EXPECT_TRUE(FileIsThere("d.DIA"));
    Close(table);
    DeleteTable("d;i");
    EXPECT_EQ(Status(), Success);
    EXPECT_TRUE(SnapshotFolder().empty());
}

TEST_F(TableFilesTest, DeleteTable) {
    CreateTable("t", 30, 0, Keys({}));
    DeleteTable("t");  // no index, no journal: still a success
    EXPECT_EQ(Status(), Success);
    EXPECT_TRUE(SnapshotFolder().empty());
    DeleteTable("t");
    EXPECT_EQ(Status(), Failed(CodeFileNotFound));
    MakeFilledTable("t");
    WriteFileBytes("t.DIA", Bytes(1, 0));
    DeleteTable("t");
    EXPECT_EQ(Status(), Success);
    EXPECT_TRUE(SnapshotFolder().empty());
}

// ---- Injected failures at every step ----

// The outcome of one operation run with a fault armed, checked for what must always hold.
void ExpectNothingLeftOpen() {
    EXPECT_EQ(OpenTableCount(), 0u);
    EXPECT_TRUE(AllFilesFree());
}

// How one run of an operation under an armed fault went: whether the fault fired (a run where
// it did not ends a sweep) and the outcome. Reading it disarms the fault.
struct FaultRun {
    bool Fired;
    Outcome Result;
};
FaultRun EndOsFaultRun() {
    const FaultRun run{OsFaultFired(), Status()};
    DisarmOsFaults();
    return run;
}
FaultRun EndAllocFaultRun() {
    const FaultRun run{AllocFaultFired(), Status()};
    DisarmAllocFault();
    return run;
}

TEST_F(TableFilesTest, CreateTableUnderEveryOsFault) {
    int points = 0;
    for (bool shortTransfer : {false, true}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(std::to_string(n) + (shortTransfer ? " short" : ""));
            MakeFilledTable("t");
            WriteFileBytes("t.DIA", Bytes(1, 0));
            const FolderImage before = SnapshotFolder();
            ArmOsFault({.Call = OsCall::Any, .Nth = n, .OsError = OsErrAccessDenied, .ShortTransfer = shortTransfer});
            CreateTable("t", 40, 2, Keys({{12, 0}, {3, 1}}));
            const auto [fired, outcome] = EndOsFaultRun();
            if (!fired) {
                EXPECT_EQ(outcome, Success);
                break;
            }
            ++points;
            ExpectNothingLeftOpen();
            if (!shortTransfer && n <= 3) {
                // The first three calls remove the old index, journal and data file, in that
                // order. A failed removal stops the create: the files removed before it are
                // gone, it and the later ones stay as they were, nothing new is made.
                EXPECT_EQ(outcome, Failed(CodeOsFailure));
                EXPECT_EQ(LastOsFunction, OpDelete);
                const FolderImage after = SnapshotFolder();
                const std::array<const char*, 3> old = {"t.IX", "t.DIA", "t.RWZ"};
                EXPECT_EQ(after.size(), old.size() + 1 - n);
                for (size_t k = n - 1; k < old.size(); ++k) EXPECT_EQ(after.at(old[k]), before.at(old[k])) << old[k];
            } else {
                EXPECT_EQ(outcome.Code, shortTransfer ? CodeShortWrite : CodeOsFailure);
                EXPECT_FALSE(FileIsThere("t.RWZ"));
                EXPECT_FALSE(FileIsThere("t.IX"));
            }
            RestoreFolder({});  // an empty folder
        }
    }
    EXPECT_GT(points, 10);
}

// An old file that cannot be removed (read-only on Win32, held by another program) stops the
// create with the delete's code, before anything is made: a stale index left beside a new
// data file would be taken for the new table's. A file the delete does not find is no error.
TEST_F(TableFilesTest, CreateTableStopsWhenAnOldFileCannotBeRemoved) {
    struct Case {
        uint64_t nth;  // 1: the index, 2: the journal, 3: the data file
        uint32_t osError;
        Outcome expected;
    };
    for (const Case& c : {Case{1, OsErrAccessDenied, Failed(CodeOsFailure)},
                          Case{1, OsErrSharingViolation, Failed(CodeOsFailure)},
                          Case{2, OsErrAccessDenied, Failed(CodeOsFailure)},
                          Case{3, OsErrSharingViolation, Failed(CodeOsFailure)},
                          Case{1, OsErrFileNotFound, Success}, Case{2, OsErrPathNotFound, Success}}) {
        SCOPED_TRACE(std::to_string(c.nth) + " " + std::to_string(c.osError));
        MakeFilledTable("t");
        WriteFileBytes("t.DIA", Bytes(1, 0));
        const FolderImage before = SnapshotFolder();
        ResetOsCounters();
        ArmOsFault({.Call = OsCall::Delete, .Nth = c.nth, .OsError = c.osError});
        CreateTable("t", 40, 2, Keys({{12, 0}, {3, 1}}));
        EXPECT_TRUE(OsFaultFired());
        DisarmOsFaults();
        EXPECT_EQ(Status(), c.expected);
        const uint64_t opens = OsCallCount(OsCall::Open);
        ExpectNothingLeftOpen();
        if (c.expected.Ok) {
            TableHandle* table = Open("t");
            EXPECT_EQ(table->Headers[0].SlotSize, 40);
            EXPECT_EQ(table->Headers[0].HighestSlot, 0);
            EXPECT_EQ(table->Headers[2].KeyLength, 3);
            Close(table);
        } else {
            EXPECT_EQ(opens, 0u);  // no file was made
            const FolderImage after = SnapshotFolder();
            EXPECT_EQ(after.at("t.RWZ"), before.at("t.RWZ"));  // the old data is never lost
            EXPECT_EQ(after.count("t.IX") + after.count("t.DIA"), 3u - c.nth);
        }
        RestoreFolder({});  // an empty folder
    }
}

TEST_F(TableFilesTest, CreateTableUnderEveryAllocationFault) {
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ArmAllocFault(n);
        CreateTable("t", 3000, 2, Keys({{100, 0}, {100, 0}}));
        const auto [fired, outcome] = EndAllocFaultRun();
        if (!fired) {
            EXPECT_EQ(outcome, Success);
            break;
        }
        ExpectNothingLeftOpen();
        const Outcome expected[] = {Failed(CodeNoMemoryCreate), Failed(CodeNoMemoryHeaders)};
        // Later allocations are the zero fills' blocks, which fall back to small pieces.
        EXPECT_EQ(outcome, n <= 2 ? expected[n - 1] : Success);
        EXPECT_EQ(SnapshotFolder().empty(), n <= 2);
        DeleteTable("t");
    }
}

struct OpenMode {
    const char* name;
    bool journal, readOnly, withJournalFile;
};

class OpenTableFaultTest : public TableFilesTest, public ::testing::WithParamInterface<OpenMode> {};

TEST_P(OpenTableFaultTest, UnderEveryOsFault) {
    const OpenMode mode = GetParam();
    MakeFilledTable("t");
    if (mode.withJournalFile) WriteFileBytes("t.DIA", Bytes(1, 0));
    FolderImage before = SnapshotFolder();
    int points = 0;
    for (bool shortTransfer : {false, true}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(std::to_string(n) + (shortTransfer ? " short" : ""));
            ArmOsFault({.Call = OsCall::Any, .Nth = n, .OsError = OsErrAccessDenied, .ShortTransfer = shortTransfer});
            TableHandle* table = nullptr;
            OpenTable(table, "t", {.ReadOnly = mode.readOnly, .UseJournal = mode.journal});
            const auto [fired, outcome] = EndOsFaultRun();
            const uint16_t failedCall = outcome.Ok ? LastOsFunction : ReportedOsFunction;
            if (!fired) {
                EXPECT_EQ(outcome, Success);
                Close(table);
                std::filesystem::remove("t.DIA");
                if (mode.withJournalFile) WriteFileBytes("t.DIA", Bytes(1, 0));
                break;
            }
            ++points;
            if (outcome.Ok) {
                // Tolerated: the journal's close or deletion after a successful open.
                ASSERT_NE(table, nullptr);
                EXPECT_TRUE(failedCall == OpClose || failedCall == OpDelete) << failedCall;
                Close(table);
                std::filesystem::remove("t.DIA");
                if (mode.withJournalFile) WriteFileBytes("t.DIA", Bytes(1, 0));
            } else {
                EXPECT_EQ(table, nullptr);
                ExpectNothingLeftOpen();
                int32_t osCode = CodeOsFailure;  // OpenTable has no table to report 10397 for
                if (shortTransfer)
                    EXPECT_TRUE(outcome.Code == CodeShortRead || outcome.Code == CodeShortWrite) << outcome.Code;
                else if (outcome.Code == CodeTableNotUsable)
                    EXPECT_EQ(failedCall, OpOpen);  // the index file's open
                else
                    EXPECT_EQ(outcome.Code, osCode);
                // The clean-up (closing, unregistering) keeps the pair of the reported failure.
                if (!shortTransfer) {
                    EXPECT_EQ(ReportedOsError, 5u);
                    EXPECT_NE(ReportedOsFunction, 0u);
                }
                EXPECT_EQ(SnapshotFolder(), before);
            }
        }
    }
    EXPECT_GT(points, 5);
}

TEST_P(OpenTableFaultTest, UnderEveryAllocationFault) {
    const OpenMode mode = GetParam();
    MakeFilledTable("t");
    if (mode.withJournalFile) WriteFileBytes("t.DIA", Bytes(1, 0));
    FolderImage before = SnapshotFolder();
    const int32_t expected[] = {CodeNoMemoryOpen, CodeNoMemoryHeaders, CodeNoMemoryOpen};
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        ArmAllocFault(n);
        TableHandle* table = nullptr;
        OpenTable(table, "t", {.ReadOnly = mode.readOnly, .UseJournal = mode.journal});
        const auto [fired, outcome] = EndAllocFaultRun();
        if (!fired) {
            EXPECT_EQ(outcome, Success);
            Close(table);
            break;
        }
        ASSERT_LE(n, 3u);
        EXPECT_EQ(outcome, Failed(expected[n - 1]));
        ExpectNothingLeftOpen();
        EXPECT_EQ(SnapshotFolder(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenTableFaultTest,
                         ::testing::Values(OpenMode{"Plain", false, false, false},
                                           OpenMode{"PlainWithJournal", false, false, true},
                                           OpenMode{"Journal", true, false, false},
                                           OpenMode{"JournalExisting", true, false, true},
                                           OpenMode{"ReadOnly", false, true, false},
                                           OpenMode{"ReadOnlyWithJournal", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
