// The journal: its file format record by record, recovery at open, rollback codes, and
// AddRecord/DeleteRecord in journal mode stopped (files frozen) or failed at every OS call.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine/engine.h"
#include "engine/journal.h"
#include "engine/journal_verdict.h"
#include "engine/le.h"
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
using namespace testing_support;

constexpr int32_t Length = 30;
constexpr int32_t Slot10 = 19 * 62 + 6;  // page size of a key of length 10

class JournalTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        StartEngine(8);
    }
    void TearDown() override {
        DisarmOsFaults();
        TempDirTest::TearDown();
    }
    // "t": records 1..records (record n tagged n), `deleted` deleted in that order, and for the
    // key (length 10) `pages` pages of 3 items each; closed.
    void MakeTable(int records, std::vector<int32_t> deleted = {}, int pages = 0) {
        TableHandle* table = CreateAndOpen("t", Length, {{10, 0}});
        for (int n = 1; n <= records; ++n) {
            int32_t number = 0;
            Bytes record = MakeRecord(Length, static_cast<uint8_t>(n));
            AddRecord(*table, number, record);
            ASSERT_EQ(number, n);
        }
        for (int32_t n : deleted) {
            DeleteRecord(table, n);
            ASSERT_TRUE(StatusOk);
        }
        for (int p = 1; p <= pages; ++p) {
            int32_t number = 0;
            uint8_t* page = NewPage(*table, number, 1);
            ASSERT_NE(page, nullptr);
            std::fill_n(page, MemPageSize, uint8_t{0});
            FillPage(page, 3, 0, p * 10);
            MarkPageDirty(page);
        }
        Close(table);
    }
    TableHandle* TryOpen(bool journal, bool readOnly = false) {
        TableHandle* table = nullptr;
        OpenTable(table, "t", {.ReadOnly = readOnly, .UseJournal = journal});
        return table;
    }
    static Bytes Range(const Bytes& b, size_t at, size_t length) {
        return Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + length));
    }
};

// ---- Records of the journal file ----

TEST_F(JournalTest, HeaderRecordWithoutRelinkRestoresTheDataHeader) {
    for (bool journalMode : {false, true}) {
        SCOPED_TRACE(journalMode);
        MakeTable(5);
        // The before-image of an AddRecord that appended slot 5.
        WriteFileBytes("t.DIA", Journal({HeaderRecord(0, DataImage(-1, 0, 4, Length, 1), NoRelink)}));
        TableHandle* table = Open("t", journalMode);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->Headers[0].HighestSlot, 4);
        EXPECT_EQ(table->Headers[0].FreeHead, -1);
        EXPECT_EQ(ReadDataHeader(TableFileBytes(table, "t.RWZ")), (DataHeaderView{-1, 0, 4, Length, 1, 0}));
        // The slot behind the restored header is cut off.
        EXPECT_EQ(FileBytesSize("t.RWZ"), 5 * Length);
        EXPECT_EQ(FileBytesSize("t.DIA"), journalMode ? 1 : -1);
        Close(table);
        DeleteTable("t");
    }
}

// A stop during an appending AddRecord in journal mode: the header (one more slot) reached the
// disk, the record did not. The journal restores the header before the table is judged by the
// length of its data file; without such a record the table is refused (10190).
TEST_F(JournalTest, ShortDataFileIsJudgedAfterTheRecovery) {
    for (bool journalMode : {false, true}) {
        SCOPED_TRACE(journalMode);
        MakeTable(5);
        Bytes data = ReadFileBytes("t.RWZ");
        PutI32At(data, 8, 6);  // HighestSlot 6, the file holds 5 record slots
        WriteFileBytes("t.RWZ", data);
        const FolderImage damaged = SnapshotFolder();
        TableHandle* refused = TryOpen(journalMode);
        EXPECT_EQ(Status(), Failed(CodeDamagedTable));
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(SnapshotFolder().at("t.RWZ"), damaged.at("t.RWZ"));

        WriteFileBytes("t.DIA", Journal({HeaderRecord(0, DataImage(-1, 0, 5, Length, 1), NoRelink)}));
        TableHandle* table = TryOpen(journalMode);
        ASSERT_EQ(Status(), Success);
        EXPECT_EQ(DataSlotCount(table), 6);
        EXPECT_EQ(ReadDataHeader(TableFileBytes(table, "t.RWZ")), (DataHeaderView{-1, 0, 5, Length, 1, 0}));
        int32_t number = 0;
        AddRecord(*table, number, MakeRecord(Length, 6));
        EXPECT_EQ(number, 6);
        Close(table);
        EXPECT_EQ(FileBytesSize("t.RWZ"), 7 * Length);

        // A journal that restores only something else leaves the header short: refused.
        MakeTable(5);
        WriteFileBytes("t.RWZ", damaged.at("t.RWZ"));
        WriteFileBytes("t.DIA", Journal({HeaderRecord(0, DataImage(-1, 0, 6, Length, 1), NoRelink)}));
        TryOpen(journalMode);
        EXPECT_EQ(Status(), Failed(CodeDamagedTable));
        DeleteTable("t");
    }
}

// The before-image of an AddRecord that took slot 12 off the chain 12 -> 7 -> 9.
TEST_F(JournalTest, HeaderRecordWithRelinkWritesTheLinkBeforeTheHeader) {
    MakeTable(14, {9, 7});
    WriteFileBytes("t.DIA", Journal({HeaderRecord(0, DataImage(12, 3, 14, Length, 1), 7)}));
    Bytes before = ReadFileBytes("t.RWZ");
    TableHandle* table = Open("t");
    Bytes after = TableFileBytes(table, "t.RWZ");
    EXPECT_EQ(I32At(after, 12 * Length), 7);
    EXPECT_EQ(ReadDataHeader(after), (DataHeaderView{12, 3, 14, Length, 1, 0}));
    // Nothing else of the file changed.
    PutI32At(before, 12 * Length, 7);
    EXPECT_EQ(Range(after, 21, after.size() - 21), Range(before, 21, before.size() - 21));
    Close(table);
}

TEST_F(JournalTest, KeyHeaderRecordWithRelink) {
    MakeTable(1, {}, 3);
    WriteFileBytes("t.DIA", Journal({HeaderRecord(1, KeyImage(2, 1, 3, Slot10, 1, 0, 1), -1)}));
    TableHandle* table = Open("t");
    ASSERT_NE(table, nullptr);
    Bytes index = TableFileBytes(table, "t.IX");
    EXPECT_EQ(I32At(index, 2 * Slot10), -1);
    EXPECT_EQ(KeyHeaderAt(index, 0), (DiskKeyHeader{2, 1, 3, Slot10, 1, 0, 1, 62}));
    EXPECT_EQ(table->Headers[1].RootPage, 1);
    EXPECT_EQ(table->Headers[1].EntryCount, 1);
    EXPECT_FALSE(table->Headers[1].HeaderDirty);
    Close(table);
}

TEST_F(JournalTest, PageRecordRestoresThePageBytesExactly) {
    MakeTable(1, {}, 3);
    Bytes page = DiskPage(3, 77, 10, 500);
    ASSERT_EQ(page.size(), 63u);
    WriteFileBytes("t.DIA", Journal({PageRecord(1, page, 2)}));
    Bytes before = ReadFileBytes("t.IX");
    TableHandle* table = Open("t");
    Bytes after = TableFileBytes(table, "t.IX");
    EXPECT_EQ(Range(after, 2 * Slot10, 63), page);  // bytes 2..3 hold LeftChild again
    EXPECT_EQ(Range(after, 2 * Slot10 + 63, Slot10 - 63), Range(before, 2 * Slot10 + 63, Slot10 - 63));
    EXPECT_EQ(Range(after, 0, 2 * Slot10), Range(before, 0, 2 * Slot10));
    const btree_support::PageView cached = btree_support::ReadPage(*table, 1, 2);
    ASSERT_EQ(cached.Number, 2);  // served by the pool
    EXPECT_EQ(cached.LeftChild, 77);
    ASSERT_GE(cached.Items.size(), 3u);
    EXPECT_EQ(cached.Items[2].Record, 502);
    Close(table);
}

// JournalPage builds the record in place: the page's disk image with the key number over bytes
// 2..3, then the page number and the page's own bytes 2..5; the page is left as it was.
TEST_F(JournalTest, JournalPageWritesTheRecordAndLeavesThePage) {
    MakeTable(1, {}, 3);
    TableHandle* table = Open("t", true);
    uint8_t* page = GetPage(*table, 2, 1);
    ASSERT_NE(page, nullptr);
    SetLeftChild(page, 0x01020304);
    std::vector<uint8_t> memory(page, page + MemPageSize);
    JournalPage(page);
    ASSERT_TRUE(StatusOk);
    EXPECT_TRUE(FrameOf(page)->JournalPending);
    // Every significant byte is back: count, left child, the first K + 9 bytes of each item.
    EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 6, page));
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(std::equal(Item(page, i).begin(), Item(page, i).begin() + 19,
                               memory.begin() + 6 + (i - 1) * MemItemSize));
    std::vector<uint8_t> packed = memory;
    packed.resize(PageBufferSize);
    PackPage(packed.data(), 10);
    Bytes disk(packed.begin(), packed.begin() + 63);
    EXPECT_EQ(TableFileBytes(table, "t.DIA"), Journal({PageRecord(1, disk, 2)}));
    // A second record follows the first; WritePage flushes the journal before the page.
    ResetOsCounters();
    MarkPageDirty(page);
    WritePage(page, false);
    EXPECT_EQ(OsCallCount(OsCall::Flush), 1u);
    EXPECT_FALSE(FrameOf(page)->JournalPending);
    ResetJournal(*table);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
}

// A page without items cannot be journaled: its record's kind would read as damage.
TEST_F(JournalTest, EmptyPageIsNotJournaled) {
    MakeTable(1, {}, 1);
    TableHandle* table = Open("t", true);
    uint8_t* page = GetPage(*table, 1, 1);
    SetItemCount(page, 0);
    JournalPage(page);
    EXPECT_EQ(Status(), Failed(CodeDamagedTable));
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    DiscardPages(*table);
    Close(table);
}

TEST_F(JournalTest, TornLastRecordIsIgnored) {
    MakeTable(5, {}, 3);
    Bytes header = HeaderRecord(0, DataImage(-1, 0, 4, Length, 1), NoRelink);
    Bytes page = PageRecord(1, DiskPage(2, 0, 10, 900), 1);
    for (size_t kept : {size_t{1}, size_t{2}, size_t{20}, page.size() - 1}) {
        SCOPED_TRACE(kept);
        FolderImage files = SnapshotFolder();
        Bytes journal = Journal({header, Range(page, 0, kept)});
        WriteFileBytes("t.DIA", journal);
        Bytes index = ReadFileBytes("t.IX");
        TableHandle* table = Open("t", true);
        EXPECT_EQ(table->Headers[0].HighestSlot, 4);
        EXPECT_EQ(TableFileBytes(table, "t.IX"), index);
        EXPECT_EQ(FileBytesSize("t.DIA"), 1);
        Close(table);
        RestoreFolder(files);
    }
}

// Also when the replay ends at the end of the file, the restored data and index files are
// flushed before the journal that could restore them again is cut back: a failing flush keeps
// the journal for the next attempt.
TEST_F(JournalTest, RestoredFilesAreFlushedBeforeTheJournalIsCut) {
    MakeTable(5, {}, 2);
    Bytes journal = Journal({HeaderRecord(0, DataImage(-1, 0, 4, Length, 1), NoRelink),
                             PageRecord(1, DiskPage(2, 0, 10, 40), 1)});
    WriteFileBytes("t.DIA", journal);
    for (uint64_t failingFlush : {1u, 2u}) {
        SCOPED_TRACE(failingFlush);
        ArmOsFault({.Call = OsCall::Flush, .Nth = failingFlush});
        EXPECT_EQ(TryOpen(true), nullptr);
        EXPECT_EQ(Status(), Failed(CodeJournalReplay));
        DisarmOsFaults();
        EXPECT_EQ(ReadFileBytes("t.DIA"), journal);
        EXPECT_TRUE(AllFilesFree());
    }
    ResetOsCounters();
    TableHandle* table = Open("t", true);
    EXPECT_EQ(OsCallCount(OsCall::Flush), 3u);  // data, index, then the cut journal
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
}

// (A first record of zeros is what a torn first append leaves: the table opens as it is, see
// FirstRecordOfZerosOpensTheTableAsItIs.)
TEST_F(JournalTest, UnknownRecordKindFailsTheReplayAndKeepsTheJournal) {
    MakeTable(5, {}, 2);
    for (uint16_t kind : {uint16_t{999}, uint16_t{63}, uint16_t{1001}, uint16_t{1999}, uint16_t{2001},
                          uint16_t{0xFFFF}}) {
        SCOPED_TRACE(kind);
        Bytes bad(40, 0);
        PutU16At(bad, 0, kind);
        WriteFileBytes("t.DIA", Journal({bad}));
        FolderImage before = SnapshotFolder();
        for (bool journalMode : {false, true}) {
            TableHandle* table = TryOpen(journalMode);
            EXPECT_EQ(Status(), Failed(CodeJournalReplay));
            EXPECT_EQ(table, nullptr);
            EXPECT_EQ(SnapshotFolder(), before);
            EXPECT_EQ(OpenTableCount(), 0u);
            EXPECT_TRUE(AllFilesFree());
        }
    }
}

// At open, the replay ends at a record that cannot be one, as with a tail lost in a power cut.
// The records before it are applied; when the table then passes its checks it opens and the
// journal is cut. When it does not, every byte the replay wrote is given back, and the journal
// stays for the next attempt.
TEST_F(JournalTest, RecordsBeforeADamagedOneAreApplied) {
    Bytes bad(2, 0);
    Bytes journal = Journal({HeaderRecord(0, DataImage(-1, 0, 4, Length, 1), NoRelink), bad});
    MakeTable(5);
    WriteFileBytes("t.DIA", journal);
    TableHandle* table = TryOpen(false);
    ASSERT_EQ(Status(), Success);
    EXPECT_EQ(table->Headers[0].HighestSlot, 4);
    Close(table);
    EXPECT_EQ(ReadDataHeader(ReadFileBytes("t.RWZ")).HighestSlot, 4);
    EXPECT_EQ(FileBytesSize("t.RWZ"), 5 * Length);
    EXPECT_FALSE(FileIsThere("t.DIA"));

    // An image cutting the table from 5 slots to 2 is no operation's: refused, nothing changed.
    MakeTable(5);
    const Bytes farBack = Journal({HeaderRecord(0, DataImage(-1, 0, 2, Length, 1), NoRelink), bad});
    WriteFileBytes("t.DIA", farBack);
    const FolderImage whole = SnapshotFolder();
    EXPECT_EQ(TryOpen(false), nullptr);
    EXPECT_EQ(Status(), Failed(CodeJournalReplay));
    EXPECT_EQ(SnapshotFolder(), whole);

    // A page that neither the tree nor the free chain holds: the index fails its check.
    MakeTable(5, {}, 1);
    WriteFileBytes("t.DIA", journal);
    const FolderImage files = SnapshotFolder();
    for (bool journalMode : {false, true}) {
        EXPECT_EQ(TryOpen(journalMode), nullptr);
        EXPECT_EQ(Status(), Failed(CodeJournalReplay));
        EXPECT_EQ(SnapshotFolder(), files);
        EXPECT_EQ(ReadFileBytes("t.DIA"), journal);
        EXPECT_TRUE(AllFilesFree());
    }
}

// A refused recovery gives every place the replay wrote its former bytes: relinked slots and
// pages, both headers, pages written again, in the data and the index file.
TEST_F(JournalTest, RefusedRecoveryGivesBackEveryByte) {
    MakeTable(14, {12, 9}, 3);  // the three pages are on no tree and no chain: refused
    const Bytes page = DiskPage(2, 0, 10, 700);
    Bytes zeros(40, 0);
    WriteFileBytes("t.DIA", Journal({HeaderRecord(0, DataImage(12, 2, 14, Length, 1), 7),
                                     HeaderRecord(1, KeyImage(2, 1, 3, Slot10, 1, 0, 2), 3),
                                     PageRecord(1, page, 1), PageRecord(1, page, 3),
                                     HeaderRecord(0, DataImage(9, 1, 13, Length, 1), NoRelink), zeros}));
    const FolderImage files = SnapshotFolder();
    EXPECT_EQ(TryOpen(true), nullptr);
    EXPECT_EQ(Status(), Failed(CodeJournalReplay));
    EXPECT_EQ(SnapshotFolder(), files);
    EXPECT_TRUE(AllFilesFree());
}

// A first record of zeros: a first append torn or lost before its flush, so nothing it covers
// was written. The table opens as it is (also one whose index would fail its checks: two pages
// on no tree), the records behind are not applied and the journal is cut. A read-only open
// still refuses it (10440). Any other unknown first kind is no power cut's: refused (10180).
TEST_F(JournalTest, FirstRecordOfZerosOpensTheTableAsItIs) {
    for (int pages : {0, 2}) {
        SCOPED_TRACE(pages);
        MakeTable(6, {2, 5}, pages);
        const FolderImage files = SnapshotFolder();
        for (uint16_t kind : {uint16_t{0}, uint16_t{999}, uint16_t{63}, uint16_t{2001}}) {
            SCOPED_TRACE(kind);
            Bytes bad(40, 0);
            PutU16At(bad, 0, kind);
            // The first record damaged, sound ones behind it: those are not applied.
            WriteFileBytes("t.DIA", Journal({bad, HeaderRecord(0, DataImage(5, 2, 6, Length, 1), NoRelink)}));
            const FolderImage journaled = SnapshotFolder();
            EXPECT_EQ(TryOpen(false, true), nullptr);
            EXPECT_EQ(Status(), Failed(CodeJournalNeedsRecovery));
            TableHandle* table = TryOpen(true);
            if (kind != 0) {
                EXPECT_EQ(Status(), Failed(CodeJournalReplay));
                EXPECT_EQ(SnapshotFolder(), journaled);
                continue;
            }
            ASSERT_EQ(Status(), Success);
            EXPECT_EQ(FileBytesSize("t.DIA"), 1);
            Close(table);
            EXPECT_EQ(ReadFileBytes("t.RWZ"), files.at("t.RWZ"));
            EXPECT_EQ(ReadFileBytes("t.IX"), files.at("t.IX"));
        }
        DeleteTable("t");
    }
}

TEST_F(JournalTest, EndMarkerStopsTheReplay) {
    MakeTable(5);
    Bytes end(2, 0);
    PutU16At(end, 0, 2000);
    WriteFileBytes("t.DIA", Journal({HeaderRecord(0, DataImage(-1, 0, 4, Length, 1), NoRelink), end,
                                     HeaderRecord(0, DataImage(-1, 0, 1, Length, 1), NoRelink)}));
    TableHandle* table = Open("t", true);
    EXPECT_EQ(table->Headers[0].HighestSlot, 4);
    EXPECT_EQ(ReadDataHeader(TableFileBytes(table, "t.RWZ")).HighestSlot, 4);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
}

// The reserved byte, an EndMarker and exactly d = (KeyCount + 1) / 8 + 1 further bytes: clean.
TEST_F(JournalTest, CleanEndMarkerJournal) {
    MakeTable(3);
    Bytes clean{0, 0xD0, 0x07, 0xEE};  // d = 1 for one key
    WriteFileBytes("t.DIA", clean);
    FolderImage before = SnapshotFolder();
    TableHandle* table = Open("t", false, true);  // read-only: accepted, nothing written
    Close(table);
    EXPECT_EQ(SnapshotFolder(), before);
    table = Open("t", true);  // journal mode: emptied for the records to come
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
    WriteFileBytes("t.DIA", clean);
    table = Open("t");  // writable without journal mode: removed
    EXPECT_FALSE(FileIsThere("t.DIA"));
    Close(table);
    // One byte more or less: needs recovery, which finds the EndMarker and changes nothing else.
    for (Bytes journal : {Bytes{0, 0xD0, 0x07}, Bytes{0, 0xD0, 0x07, 1, 2}}) {
        WriteFileBytes("t.DIA", journal);
        FolderImage files = SnapshotFolder();
        EXPECT_EQ(TryOpen(false, true), nullptr);
        EXPECT_EQ(Status(), Failed(CodeJournalNeedsRecovery));
        EXPECT_EQ(SnapshotFolder(), files);
        table = Open("t", true);
        EXPECT_EQ(table->Headers[0].HighestSlot, 3);
        Close(table);
    }
}

TEST_F(JournalTest, ReadOnlyOpenOfAJournalNeedingRecoveryWritesNothing) {
    MakeTable(5, {}, 2);
    const Bytes journals[] = {
        Journal({HeaderRecord(0, DataImage(-1, 0, 2, Length, 1), NoRelink)}),
        Journal({PageRecord(1, DiskPage(1, 0, 10, 1), 1)}),
        Bytes{0, 1},
        Bytes{0, 0xE8, 0x03, 0},
    };
    for (const Bytes& journal : journals) {
        WriteFileBytes("t.DIA", journal);
        FolderImage before = SnapshotFolder();
        ResetOsCounters();
        TableHandle* table = TryOpen(false, true);
        EXPECT_EQ(Status(), Failed(CodeJournalNeedsRecovery));
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(OsCallCount(OsCall::Write) + OsCallCount(OsCall::Truncate) + OsCallCount(OsCall::Delete), 0u);
        EXPECT_EQ(SnapshotFolder(), before);
        EXPECT_TRUE(AllFilesFree());
    }
}

// A journal of no byte at all (a stop while it was created) holds nothing to recover; one with
// a single byte after the reserved one holds a record cut short, which the replay ignores.
TEST_F(JournalTest, ZeroByteAndTwoByteJournals) {
    MakeTable(3);
    WriteFileBytes("t.DIA", {});
    TableHandle* table = Open("t", false, true);
    Close(table);
    EXPECT_EQ(FileBytesSize("t.DIA"), 0);
    table = Open("t", true);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    int32_t number = 0;
    Bytes record = MakeRecord(Length, 9);
    AddRecord(*table, number, record);
    EXPECT_EQ(Status(), Success);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
    WriteFileBytes("t.DIA", {0, 7});
    table = Open("t", true);
    EXPECT_EQ(table->Headers[0].HighestSlot, 4);
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
}

TEST_F(JournalTest, DamagedRecordsFailTheReplayWithoutReachingOutside) {
    MakeTable(5, {3}, 3);
    struct Case {
        const char* what;
        Bytes record;
    };
    auto page = [](uint16_t key, int32_t number, int items = 2) { return PageRecord(key, DiskPage(items, 0, 10, 1), number); };
    const Case cases[] = {
        {"entry beyond the keys", HeaderRecord(2, KeyImage(-1, 0, 0, Slot10, 0, 0, 0), NoRelink)},
        {"entry 65535", HeaderRecord(0xFFFF, DataImage(-1, 0, 5, Length, 1), NoRelink)},
        {"other record length", HeaderRecord(0, DataImage(-1, 0, 5, Length + 1, 1), NoRelink)},
        {"other key count", HeaderRecord(0, DataImage(-1, 0, 5, Length, 2), NoRelink)},
        {"negative highest slot", HeaderRecord(0, DataImage(-1, 0, -1, Length, 1), NoRelink)},
        {"highest slot past 2^31", HeaderRecord(0, DataImage(-1, 0, (1 << 30) / 15, Length, 1), NoRelink)},
        {"free head beyond", HeaderRecord(0, DataImage(6, 1, 5, Length, 1), NoRelink)},
        {"free head 0", HeaderRecord(0, DataImage(0, 1, 5, Length, 1), NoRelink)},
        {"negative free count", HeaderRecord(0, DataImage(-1, -1, 5, Length, 1), NoRelink)},
        {"relink below -1", HeaderRecord(0, DataImage(3, 1, 5, Length, 1), -5)},
        {"relink beyond", HeaderRecord(0, DataImage(3, 1, 5, Length, 1), 6)},
        {"relink without a free head", HeaderRecord(0, DataImage(-1, 0, 5, Length, 1), 1)},
        {"key root beyond", HeaderRecord(1, KeyImage(-1, 0, 3, Slot10, 4, 0, 0), NoRelink)},
        {"key other page size", HeaderRecord(1, KeyImage(-1, 0, 3, Slot10 + 62, 1, 0, 0), NoRelink)},
        {"key negative entries", HeaderRecord(1, KeyImage(-1, 0, 3, Slot10, 1, 0, -4), NoRelink)},
        {"page of key 0", page(0, 1)},
        {"page of key 2", page(2, 1)},
        {"page number 0", page(1, 0)},
        {"page number -1", page(1, -1)},
        {"page number beyond", page(1, 4)},
        {"page number huge", page(1, INT32_MAX)},
        // Whole records no operation writes: a header far from the table's, a key's of another
        // key length (same page size, other ItemsPerPage) or far from its entry count.
        {"data header three slots back", HeaderRecord(0, DataImage(-1, 0, 2, Length, 1), NoRelink)},
        {"data header free count three back", HeaderRecord(0, DataImage(3, 4, 5, Length, 1), NoRelink)},
        {"key of another key length", HeaderRecord(1, KeyImage(-1, 0, 3, Slot10, 1, 0, 0, 31), NoRelink)},
        {"key entry count far", HeaderRecord(1, KeyImage(-1, 0, 3, Slot10, 1, 0, 9), NoRelink)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes("t.DIA", Journal({c.record}));
        FolderImage before = SnapshotFolder();
        // The verdict names the record; the open refuses it for the same reason.
        JournalVerdict verdict;
        ReadJournalVerdict("t", verdict);
        ASSERT_EQ(Status(), Success);
        EXPECT_EQ(verdict.Action, JournalAction::Refuse);
        EXPECT_EQ(verdict.Record, 1);
        EXPECT_EQ(verdict.Offset, 1);
        EXPECT_EQ(SnapshotFolder(), before);
        for (bool journalMode : {false, true}) {
            EXPECT_EQ(TryOpen(journalMode), nullptr);
            EXPECT_EQ(Status(), Failed(CodeJournalReplay));
            EXPECT_STREQ(DamageReason, verdict.Reason);
            EXPECT_EQ(SnapshotFolder(), before);
            EXPECT_TRUE(AllFilesFree());
        }
    }
}

// A tear inside a PageRecord's trailing LeftChild (zeros from a sector boundary on, behind a
// page number that survived) would turn an inner page into a leaf with children: the record ends
// the replay unapplied. The same record whole, with no boundary inside, is no tear: refused.
TEST_F(JournalTest, PageRecordWithATornLeftChildIsNotApplied) {
    using namespace btree_support;
    TableHandle* table = CreateAndOpen("t", Length, {{10, 0}});
    BuildTree(*table, 1, Inner({1000, 2000, 3000}, {Leaf(1, 40), Leaf(1001, 1040), Leaf(2001, 2040), Leaf(3001, 3040)}));
    const int32_t root = table->Headers[1].RootPage;
    Close(table);
    const Bytes index = ReadFileBytes("t.IX");
    const size_t d = 6 + 3 * 19;  // the root holds three items
    Bytes record = PageRecord(1, Range(index, static_cast<size_t>(root) * Slot10, d), root);
    ASSERT_NE(I32At(record, d + 4), 0);
    std::fill(record.end() - 4, record.end(), uint8_t{0});
    const Bytes same = HeaderRecord(0, DataImage(-1, 0, 0, Length, 1), NoRelink);  // the header as it is
    Bytes journal = Journal({});
    for (int n = 0; n < 55; ++n) journal.insert(journal.end(), same.begin(), same.end());
    ASSERT_EQ((journal.size() + d + 4) % 512, 0u);  // the boundary falls right before the LeftChild
    journal.insert(journal.end(), record.begin(), record.end());
    WriteFileBytes("t.DIA", journal);
    table = Open("t", true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(IndexProblem(*table, 1), "sound");
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
    EXPECT_EQ(ReadFileBytes("t.IX"), index);

    WriteFileBytes("t.DIA", Journal({record}));
    const FolderImage whole = SnapshotFolder();
    EXPECT_EQ(TryOpen(true), nullptr);
    EXPECT_EQ(Status(), Failed(CodeJournalReplay));
    EXPECT_EQ(SnapshotFolder(), whole);
}

// A tear can also leave a last record whole-looking: zeros behind a sector boundary over the
// high bytes of its page number name another page (259, bytes 03 01 00 00, reads as 3). When
// the table fails its checks with that record and passes them without it, the record is taken
// for torn and its writes given back. A record that spans no sector boundary cannot be torn so:
// it is applied as the journal says.
TEST_F(JournalTest, LastRecordTornIntoAnotherPageNumberIsGivenBack) {
    using namespace btree_support;
    TableHandle* table = CreateAndOpen("t", Length, {{10, 0}});
    BuildTree(*table, 1, Inner({1000}, {Leaf(1, 40), Leaf(1001, 1040)}));
    Close(table);
    const Bytes index = ReadFileBytes("t.IX");
    const Bytes same = HeaderRecord(0, DataImage(-1, 0, 0, Length, 1), NoRelink);  // the header as it is
    const Bytes torn = PageRecord(1, DiskPage(44, 0, 10, 500), 3);
    const Bytes journal = Journal({same, same, same, same, same, torn});
    ASSERT_EQ(journal.size(), 1031u);  // the boundary 1024 falls right behind the page number's low byte
    WriteFileBytes("t.DIA", journal);
    table = Open("t", true);
    EXPECT_EQ(IndexProblem(*table, 1), "sound");
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
    EXPECT_EQ(ReadFileBytes("t.IX"), index);

    WriteFileBytes("t.DIA", Journal({torn}));
    table = Open("t", true);
    EXPECT_NE(IndexProblem(*table, 1), "sound");
    Close(table);
    EXPECT_NE(ReadFileBytes("t.IX"), index);

    // A table that fails its checks without the record too (a page on no tree and no chain)
    // opens with it applied, as the journal says.
    WriteFileBytes("t.IX", index);
    table = Open("t");
    int32_t orphan = 0;
    ASSERT_NE(NewPage(*table, orphan, 1), nullptr);
    Close(table);
    WriteFileBytes("t.DIA", journal);
    table = Open("t", true);
    EXPECT_NE(IndexProblem(*table, 1), "sound");
    Close(table);
    EXPECT_EQ(Range(ReadFileBytes("t.IX"), 3 * Slot10, 6 + 44 * 19), DiskPage(44, 0, 10, 500));
}

// Two keys, as usda6 has: a last record of key 2's header that a tear can have left looking whole
// (its relink reads 0 behind a sector boundary; the header on disk one entry ahead of the image,
// as after an AddKey) breaks key 2's free chain. It is given back in full, the bytes it wrote and
// every header in memory, key 2's too: the table then passes its checks and opens as it was.
TEST_F(JournalTest, GiveBackOfATornRecordRestoresEveryKeyHeader) {
    using namespace btree_support;
    CreateKeyTable("t", {{60, true}, {5, false}});
    TableHandle* table = OpenKeyTable("t");
    ASSERT_NE(table, nullptr);
    for (int n = 1; n <= 70; ++n) {
        int32_t number = 0;
        AddRecord(*table, number, MakeRecord(32, static_cast<uint8_t>(n)));
        AddKey(table, 1, n, "FOOD " + std::to_string(n) + ", RAW");
        AddKey(table, 2, n, std::to_string(10000 + n).substr(1));
        ASSERT_TRUE(StatusOk) << StatusCode;
    }
    ReleaseNewPages(*table, 2, 1);
    const int32_t root = table->Headers[1].RootPage;
    ASSERT_EQ(ReadPage(*table, 1, root).Items.size(), 1u);
    const size_t rowSize = static_cast<size_t>(table->IndexRowSize);
    const size_t key2At = static_cast<size_t>(table->Headers[2].HeaderOffset);
    Close(table);
    const Bytes index = ReadFileBytes("t.IX");
    Bytes dataImage = Range(ReadFileBytes("t.RWZ"), 0, 21);
    dataImage.resize(28, 0);
    const Bytes same = HeaderRecord(0, dataImage, NoRelink);  // the data header as it is
    const Bytes rootImage = PageRecord(1, Range(index, static_cast<size_t>(root) * rowSize, 6 + 69), root);
    Bytes keyImage = Range(index, key2At, 28);
    PutI32At(keyImage, 22, I32At(keyImage, 22) - 1);
    ASSERT_NE(I32At(keyImage, 0), -1);  // a free page heads key 2's chain: the relink 0 lands there
    Bytes journal = Journal({});
    for (int n = 0; n < 11; ++n) journal.insert(journal.end(), same.begin(), same.end());
    journal.insert(journal.end(), rootImage.begin(), rootImage.end());
    ASSERT_EQ(journal.size() + 32, 512u);  // the boundary falls right before the relink
    const Bytes torn = HeaderRecord(2, keyImage, 0);
    journal.insert(journal.end(), torn.begin(), torn.end());
    WriteFileBytes("t.DIA", journal);
    table = Open("t", true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(IndexProblem(*table, 1), "sound");
    EXPECT_EQ(IndexProblem(*table, 2), "sound");
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    Close(table);
    EXPECT_EQ(ReadFileBytes("t.IX"), index);
}

// A page record with more items than its key's ItemsPerPage (here 10) cannot be restored.
TEST_F(JournalTest, PageRecordBeyondItemsPerPageFailsTheReplay) {
    CreateTable("t", Length, 0, Keys({}));
    Bytes data = ReadFileBytes("t.RWZ");
    PutI32At(data, 16, 1);
    WriteFileBytes("t.RWZ", data);
    Bytes index(196 * 3, 0);
    PutI32At(index, 0, -1);
    PutI32At(index, 8, 2);
    PutI32At(index, 12, 196);
    PutU16At(index, 26, 10);
    WriteFileBytes("t.IX", index);
    for (int items : {11, 10}) {
        WriteFileBytes("t.DIA", Journal({PageRecord(1, DiskPage(items, 0, 10, 1), 2)}));
        TableHandle* table = TryOpen(false);
        if (items == 11) {
            EXPECT_EQ(Status(), Failed(CodeJournalReplay));
            EXPECT_EQ(TableFileBytes(table, "t.IX"), index);
        } else {
            ASSERT_EQ(Status(), Success);
            EXPECT_EQ(U16At(TableFileBytes(table, "t.IX"), 2 * 196), 10);
            Close(table);
        }
    }
}

TEST_F(JournalTest, RollBackDropsDirtyFramesUnwritten) {
    MakeTable(1, {}, 2);
    TableHandle* table = Open("t", true);
    Bytes index = TableFileBytes(table, "t.IX");
    uint8_t* page = GetPage(*table, 2, 1);
    SetItemCount(page, 1);
    MarkPageDirty(page);
    RollBack(*table);
    EXPECT_EQ(Status(), Success);
    EXPECT_EQ(FrameOf(page)->Owner, nullptr);
    Close(table);
    EXPECT_EQ(ReadFileBytes("t.IX"), index);
}

TEST_F(JournalTest, RollBackOfAReadOnlyTableIsRefused) {
    MakeTable(1);
    TableHandle* table = Open("t", false, true);
    RollBack(*table);
    EXPECT_EQ(Status(), Failed(CodeRollBackReadOnly));
    Close(table);
}

TEST_F(JournalTest, CloseTableReports10160WhenTheJournalDoesNotClose) {
    MakeTable(2);
    TableHandle* table = Open("t", true);
    ArmOsFault({.Call = OsCall::Close, .Nth = 1});
    CloseTable(table);
    EXPECT_EQ(Status(), Failed(CodeJournalClose));
    DisarmOsFaults();
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(OpenTableCount(), 0u);
    EXPECT_TRUE(AllFilesFree());
    EXPECT_EQ(FileBytesSize("t.DIA"), 1);
}

TEST_F(JournalTest, EveryJournaledRecordOperationLeavesAOneByteJournal) {
    MakeTable(0);
    TableHandle* table = Open("t", true);
    for (int round = 0; round < 30; ++round) {
        int32_t number = 0;
        Bytes record = MakeRecord(Length, static_cast<uint8_t>(round));
        AddRecord(*table, number, record);
        ASSERT_EQ(Status(), Success);
        EXPECT_EQ(FileBytesSize("t.DIA"), 1);
        if (round % 3 == 2) {
            DeleteRecord(table, number - 1);
            ASSERT_EQ(Status(), Success);
            EXPECT_EQ(FileBytesSize("t.DIA"), 1);
        }
        // Each operation's data header is on disk, never marked in use.
        const HeaderInfo& h = table->Headers[0];
        EXPECT_EQ(ReadDataHeader(TableFileBytes(table, "t.RWZ")), (DataHeaderView{h.FreeHead, h.FreeCount, h.HighestSlot, Length, 1, 0}));
    }
    // A refused deletion writes nothing at all.
    DeleteRecord(table, 3);
    ASSERT_EQ(Status(), Success);
    FolderImage before = SnapshotFolder(table);
    DeleteRecord(table, 3);
    EXPECT_EQ(Status(), Failed(CodeRecordAlreadyFree));
    DeleteRecord(table, 999);
    EXPECT_EQ(Status(), Failed(CodeBadRecordNumber));
    EXPECT_EQ(SnapshotFolder(table), before);
    Close(table);
}

// One journaled operation takes at most one slot from a free chain: a header record restores
// one link only, so further slots are appended.
TEST_F(JournalTest, OneOperationTakesOneSlotFromAFreeChain) {
    MakeTable(1, {}, 4);
    TableHandle* table = Open("t");
    for (int32_t p : {1, 3}) FreePage(GetPage(*table, p, 1));
    ASSERT_EQ(table->Headers[1].FreeHead, 3);
    Close(table);
    Bytes index = ReadFileBytes("t.IX");
    table = Open("t", true);
    HeaderInfo& key = table->Headers[1];
    HeaderImage image = PackHeader(*table, 1);
    int32_t first = 0, second = 0;
    SlotSource source{};
    ASSERT_NE(NewPage(*table, first, 1, &source), nullptr);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(source, SlotSource::FreeChain);
    JournalHeader(*table, 1, image, key.FreeHead);
    ASSERT_NE(NewPage(*table, second, 1, &source), nullptr);
    EXPECT_EQ(second, 5);  // appended although page 1 is still free
    EXPECT_EQ(source, SlotSource::Appended);
    EXPECT_EQ(key.FreeHead, 1);
    // Both pages written over, then the operation rolled back: the chain is whole again.
    for (int32_t p : {first, second}) {
        uint8_t* page = GetPage(*table, p, 1);
        FillPage(page, 2, 0, 70);
        MarkPageDirty(page);
        WritePage(page, false);
    }
    RollBack(*table);
    ASSERT_EQ(Status(), Success);
    EXPECT_EQ(key.FreeHead, 3);
    EXPECT_EQ(key.FreeCount, 2);
    EXPECT_EQ(key.HighestSlot, 4);
    Bytes after = TableFileBytes(table, "t.IX");
    EXPECT_EQ(I32At(after, 3 * Slot10), 1);
    EXPECT_EQ(I32At(after, 1 * Slot10), -1);
    EXPECT_EQ(KeyHeaderAt(after, 0), KeyHeaderAt(index, 0));
    // After the commit point the chain gives a slot again.
    int32_t next = 0;
    ASSERT_NE(NewPage(*table, next, 1), nullptr);
    EXPECT_EQ(next, 3);
    DiscardPages(*table);
    Close(table);
}

// ---- Stops and failures at every OS call of AddRecord and DeleteRecord ----

struct RecordOperation {
    const char* Name;
    int Records;
    std::vector<int32_t> Deleted;
    std::function<void(TableHandle*)> Run;
    int32_t RolledBackCode;
    bool CrashSafe;  // the slot's first word is restored by a replay too
};

void AddOne(TableHandle* table) {
    int32_t number = 0;
    Bytes record = MakeRecord(Length, 0xA7);
    AddRecord(*table, number, record);
}

const RecordOperation RecordOperations[] = {
    {"AddAppends", 4, {}, AddOne, CodeAddRecordRolledBack, true},
    {"AddReusesASlot", 6, {2, 5}, AddOne, CodeAddRecordRolledBack, true},
    {"DeleteHeadOfEmptyChain", 4, {}, [](TableHandle* t) { DeleteRecord(t, 3); }, CodeDeleteRecordRolledBack, true},
    {"DeleteOntoAChain", 6, {2, 5}, [](TableHandle* t) { DeleteRecord(t, 6); }, CodeDeleteRecordRolledBack, true},
    // A continuation slot of a variable-length record chain: its first word is not zero.
    {"DeleteContinuationSlot", 5, {}, [](TableHandle* t) { DeleteRecordCore(*t, 4, false); },
     CodeDeleteRecordRolledBack, false},
};

void PrintTo(const RecordOperation& op, std::ostream* os) { *os << op.Name; }

class RecordSweepTest : public JournalTest, public ::testing::WithParamInterface<RecordOperation> {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        memory.emplace();
        const RecordOperation& op = GetParam();
        MakeTable(op.Records, op.Deleted);
        if (std::string(op.Name) == "DeleteContinuationSlot") {
            Bytes data = ReadFileBytes("t.RWZ");
            data[4 * Length] = 1;
            WriteFileBytes("t.RWZ", data);
        }
        start = SnapshotFolder();
        before = ReadRecordState("t.RWZ");
        ASSERT_TRUE(before.ChainSound);
        TableHandle* table = Open("t", true);
        op.Run(table);
        ASSERT_EQ(Status(), Success);
        Close(table);
        after = ReadRecordState("t.RWZ");
        ASSERT_TRUE(after.ChainSound);
        ASSERT_NE(after, before);
        RestoreFolder(start);
    }
    // The table reopened (recovering from its journal) and closed again, in either mode.
    RecordState Recovered(const FolderImage& files, bool journalMode) {
        RestoreFolder(files);
        TableHandle* table = Open("t", journalMode);
        if (table == nullptr) return {};
        EXPECT_EQ(FileBytesSize("t.DIA"), journalMode ? 1 : -1);
        Close(table);
        return ReadRecordState("t.RWZ");
    }
    void TearDown() override {
        JournalTest::TearDown();
        memory.reset();
    }
    std::optional<MemoryBackedFolder> memory;
    FolderImage start;
    RecordState before, after;
};

// The program stops after the n-th OS call: every later call fails, the files stay as they
// were, and the table is reopened from them. Until the journal has been cut back the reopened
// table equals the table before the operation; once it has, the table after it.
TEST_P(RecordSweepTest, StopAtEveryCall) {
    const RecordOperation& op = GetParam();
    bool journalWritten = false;
    int stops = 0, afterStops = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("stop at call " + std::to_string(n));
        ASSERT_LT(n, 200u);
        RestoreFolder(start);
        TableHandle* table = Open("t", true);
        ArmOsFault({.Call = OsCall::Any, .Nth = n, .FromThenOn = true});
        op.Run(table);
        bool fired = OsFaultFired();
        DisarmOsFaults();
        if (!fired) {
            EXPECT_EQ(Status(), Success);
            Close(table);
            EXPECT_EQ(ReadRecordState("t.RWZ"), after);
            break;
        }
        ++stops;
        AbandonTable(table);
        FolderImage frozen = SnapshotFolder();
        const Bytes& journal = frozen["t.DIA"];
        if (journal.size() > 1) journalWritten = true;
        const bool committed = journalWritten && journal.size() == 1;
        afterStops += committed;
        if (!op.CrashSafe && !committed) continue;  // the word is restored only while running
        for (bool journalMode : {true, false}) {
            SCOPED_TRACE(journalMode ? "reopened in journal mode" : "reopened without journal");
            RecordState state = Recovered(frozen, journalMode);
            EXPECT_EQ(state, committed ? after : before);
        }
    }
    EXPECT_TRUE(journalWritten);
    EXPECT_GE(afterStops, 1);
    EXPECT_GE(stops, 8);
    RecordProperty("stops", stops);
}

// One OS call fails and the program goes on: the operation is rolled back and reports its
// rollback code with the table and its other files as before the call, and the same operation
// then succeeds; only a failure of the very last flush, after the journal was cut back, leaves
// the operation committed. A failure while DeleteRecord reads the slot, before anything was
// journaled, is reported as such. What the program then holds in memory is what a reopen finds
// on disk.
TEST_P(RecordSweepTest, FailureAtEveryCall) {
    const RecordOperation& op = GetParam();
    int failures = 0;
    for (bool shortTransfer : {false, true}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE("failure at call " + std::to_string(n) + (shortTransfer ? " (short transfer)" : ""));
            ASSERT_LT(n, 200u);
            RestoreFolder(start);
            TableHandle* table = Open("t", true);
            const FolderImage opened = SnapshotFolder(table);
            ArmOsFault({.Call = OsCall::Any, .Nth = n, .OsError = OsErrAccessDenied, .ShortTransfer = shortTransfer});
            op.Run(table);
            bool fired = OsFaultFired();
            Outcome outcome = Status();
            uint16_t failedCall = ReportedOsFunction;
            DisarmOsFaults();
            if (!fired) {
                EXPECT_EQ(outcome, Success);
                Close(table);
                EXPECT_EQ(ReadRecordState("t.RWZ"), after);
                break;
            }
            ++failures;
            EXPECT_FALSE(outcome.Ok);
            const HeaderInfo memory = table->Headers[0];
            EXPECT_EQ(FileBytesSize("t.DIA"), 1);
            const bool rolledBack = outcome.Code == op.RolledBackCode;
            if (rolledBack) {
                // The data file is judged by its record state below: a reused slot keeps what
                // was written past its restored link.
                FolderImage now = SnapshotFolder(table), was = opened;
                now.erase("t.RWZ");
                was.erase("t.RWZ");
                EXPECT_EQ(now, was);
            }
            Close(table);
            RecordState state = ReadRecordState("t.RWZ");
            EXPECT_EQ(memory.FreeHead, state.Header.FreeHead);
            EXPECT_EQ(memory.FreeCount, state.Header.FreeCount);
            EXPECT_EQ(memory.HighestSlot, state.Header.HighestSlot);
            if (rolledBack) {
                EXPECT_EQ(state, before);
                table = Open("t", true);
                op.Run(table);
                EXPECT_EQ(Status(), Success) << "the operation again after its rollback";
                Close(table);
                EXPECT_EQ(ReadRecordState("t.RWZ"), after);
            } else if (state == after) {
                EXPECT_EQ(failedCall, OpFlush) << "only the journal's last flush may fail after the commit";
            } else {
                EXPECT_EQ(state, before);
                EXPECT_LE(n, 2u) << "only the read of the slot's first word may fail unjournaled";
            }
        }
    }
    EXPECT_GE(failures, 8);
    RecordProperty("failures", failures);
}

INSTANTIATE_TEST_SUITE_P(Operations, RecordSweepTest, ::testing::ValuesIn(RecordOperations),
                         [](const auto& info) { return std::string(info.param.Name); });

// The record operation's journal content, byte by byte, as a stop leaves it.
TEST_F(JournalTest, JournalRecordsOfRecordOperations) {
    MakeTable(6, {2, 5});
    FolderImage start = SnapshotFolder();
    struct Case {
        const char* what;
        std::function<void(TableHandle*)> run;
        Bytes journal;
    };
    const Case cases[] = {
        {"add from the chain", AddOne, Journal({HeaderRecord(0, DataImage(5, 2, 6, Length, 1), 2)})},
        {"delete", [](TableHandle* t) { DeleteRecord(t, 4); },
         Journal({HeaderRecord(0, DataImage(4, 2, 6, Length, 1), 0), HeaderRecord(0, DataImage(5, 2, 6, Length, 1), NoRelink)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stop ever later until the journal on disk holds the operation's records.
        Bytes journal;
        for (uint64_t n = 1; n < 50 && journal.size() <= 1; ++n) {
            RestoreFolder(start);
            TableHandle* table = Open("t", true);
            ArmOsFault({.Call = OsCall::Any, .Nth = n, .FromThenOn = true});
            c.run(table);
            DisarmOsFaults();
            AbandonTable(table);
            journal = ReadFileBytes("t.DIA");
        }
        EXPECT_EQ(journal, c.journal);
    }
}

// A flush that fails with "too many open files" closes and reopens the file instead; the
// journal is then positioned at its end again before further records are appended.
TEST_F(JournalTest, FlushesThatReopenTheirFiles) {
    MakeTable(4, {2});
    TableHandle* table = Open("t", true);
    ArmOsFault({.Call = OsCall::Flush, .Nth = 1, .FromThenOn = true, .OsError = OsErrTooManyOpenFiles});
    std::vector<int32_t> freeSlots{2};  // the chain, head last
    int32_t highest = 4;
    for (int round = 0; round < 6; ++round) {
        int32_t first = 0, second = 0;
        Bytes record = MakeRecord(Length, static_cast<uint8_t>(round));
        for (int32_t* number : {&first, &second}) {
            AddRecord(*table, *number, record);
            ASSERT_EQ(Status(), Success) << round;
            EXPECT_EQ(FileBytesSize("t.DIA"), 1);
            int32_t expected = 0;
            if (freeSlots.empty()) {
                expected = ++highest;
            } else {
                expected = freeSlots.back();
                freeSlots.pop_back();
            }
            EXPECT_EQ(*number, expected);
        }
        DeleteRecord(table, first);
        ASSERT_EQ(Status(), Success) << round;
        freeSlots.push_back(first);
        EXPECT_EQ(FileBytesSize("t.DIA"), 1);
    }
    EXPECT_TRUE(OsFaultFired());
    DisarmOsFaults();
    Close(table);
    RecordState state = ReadRecordState("t.RWZ");
    EXPECT_TRUE(state.ChainSound);
    EXPECT_EQ(state.Header.HighestSlot, highest);
    EXPECT_EQ(state.Chain, std::vector<int32_t>(freeSlots.rbegin(), freeSlots.rend()));
}

}  // namespace
