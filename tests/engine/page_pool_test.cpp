// Index pages and the page pool: key order, the packed disk layout, the LRU contract, the index
// file growth, and what a frame holds after a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/journal.h"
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

constexpr int Frames = 8;
constexpr int32_t Key10Slot = 19 * 62 + 6;  // 1184

Bytes KeyBytes(const std::string& text) {
    Bytes key(text.size() + 1);
    key[0] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), key.begin() + 1);
    return key;
}

// Page numbers of the frames from PoolHead (least recently used) on; 0 for a free frame.
std::vector<int32_t> Ring() {
    std::vector<int32_t> pages;
    PageFrame* frame = PoolHead;
    for (int n = 0; n < PageFrameCount; ++n, frame = frame->Next) pages.push_back(frame->Owner ? frame->PageNumber : 0);
    return pages;
}

class PagePoolTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        StartEngine(Frames);
        table = CreateAndOpen("t", 30, {{10, 0}});
    }
    void TearDown() override {
        DisarmOsFaults();
        if (table != nullptr) AbandonTable(table);
        TempDirTest::TearDown();
    }
    // The bytes of a page in the memory layout that carry its content (key length 10): the
    // page header, then the first 19 bytes of every item place.
    static Bytes Significant(const uint8_t* page) {
        Bytes bytes(page, page + PageHeaderSize);
        for (int i = 1; i <= ItemCount(page); ++i) {
            auto item = Item(page, i);
            bytes.insert(bytes.end(), item.begin(), item.begin() + 19);
        }
        return bytes;
    }

    // Closes the table (everything written) and opens it again.
    void Reopen() {
        Close(table);
        table = Open("t");
    }

    // Makes pages 1..count of key 1 on disk, each with `items` items, and leaves every frame free.
    void MakePages(int count, int items = 3) {
        for (int p = 1; p <= count; ++p) {
            int32_t number = 0;
            uint8_t* page = NewPage(*table, number, 1);
            ASSERT_NE(page, nullptr);
            ASSERT_EQ(number, p);
            FillPage(page, items, 0, p * 100);
            MarkPageDirty(page);
        }
        FlushPages(*table, true);
        ASSERT_TRUE(StatusOk);
    }
    uint8_t* Get(int32_t page) {
        ResetStatus();
        uint8_t* buffer = GetPage(*table, page, 1);
        EXPECT_NE(buffer, nullptr) << StatusCode;
        return buffer;
    }
    // The page is still the table's, dirty and in the memory layout it had (`memoryLayout`).
    void ExpectKeptDirty(uint8_t* page, const Bytes& memoryLayout) {
        const PageFrame* frame = FrameOf(page);
        EXPECT_EQ(frame->Owner, table);
        EXPECT_TRUE(frame->Dirty);
        EXPECT_EQ(Significant(page), memoryLayout);
    }
    // After a close and open, page `page` holds `items` items, the last naming `lastRecord`.
    void ExpectWrittenAfterReopen(int32_t page, int items, int32_t lastRecord) {
        Reopen();
        const uint8_t* again = Get(page);
        EXPECT_EQ(ItemCount(again), items);
        EXPECT_EQ(GetI32(Item(again, items), ItemRecordRef), lastRecord);
    }
    // The index file as it is on disk, read through the open table's own handle.
    Bytes Index() { return HeldFileBytes(table->IndexFile); }
    Bytes PageOnDisk(int32_t page, size_t length) {
        Bytes index = Index();
        size_t at = static_cast<size_t>(page) * Key10Slot;
        if (index.size() < at + length) {
            ADD_FAILURE() << "the index file ends before page " << page;
            return Bytes(length, 0xEE);
        }
        return Bytes(index.begin() + static_cast<ptrdiff_t>(at), index.begin() + static_cast<ptrdiff_t>(at + length));
    }
    TableHandle* table = nullptr;
};

TEST(KeyOrderTest, CompareKeys) {
    struct Case {
        std::string a, b;
        int expected;
    };
    const Case cases[] = {
        {"ab", "abc", -1}, {"abc", "abd", -1}, {"b", "abc", 1}, {"", "", 0},
        {"abc", "abc", 0}, {"abc", "ab", 1},   {"\xE9", "z", 1}, {"A", "a", -1},
        {"", "a", -1},     {"a\x01", "a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(CompareKeys(KeyBytes(c.a).data(), KeyBytes(c.b).data()), c.expected);
    }
}

TEST(KeyOrderTest, CompareEntries) {
    Bytes k = KeyBytes("same"), other = KeyBytes("samf");
    EXPECT_EQ(CompareEntries(k.data(), k.data(), 7, true, 3), 4);
    EXPECT_EQ(CompareEntries(k.data(), k.data(), 7, false, 3), 0);
    EXPECT_EQ(CompareEntries(k.data(), k.data(), 3, true, 7), -4);
    EXPECT_EQ(CompareEntries(k.data(), other.data(), 9, true, 1), -1);
    EXPECT_EQ(CompareEntries(other.data(), k.data(), 1, true, 9), 1);
    // A signed 32-bit difference, not reduced: it wraps as the original did.
    EXPECT_EQ(CompareEntries(k.data(), k.data(), INT32_MIN, true, 1), INT32_MAX);
}

TEST(PageLayoutTest, PackAndUnpackOfKeyLength100LeaveTheBufferUnchanged) {
    std::vector<uint8_t> buffer(PageBufferSize);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7);
    PutU16(buffer, 0, 62);
    std::vector<uint8_t> copy = buffer;
    PackPage(buffer.data(), 100);
    EXPECT_EQ(buffer, copy);
    UnpackPage(buffer.data(), 100);
    EXPECT_EQ(buffer, copy);
}

TEST(PageLayoutTest, PackedPageOfKeyLength10) {
    std::vector<uint8_t> buffer(PageBufferSize, 0xEE);
    FillPage(buffer.data(), 3, 77, 0);
    PackPage(buffer.data(), 10);
    // 6 + 3 x 19 = 63 bytes: count, left child, then (record, child, length, 10 key places).
    EXPECT_EQ(U16At(buffer, 0), 3);
    EXPECT_EQ(I32At(buffer, 2), 77);
    for (int i = 1; i <= 3; ++i) {
        size_t at = 6 + static_cast<size_t>(i - 1) * 19;
        EXPECT_EQ(I32At(buffer, at), i);
        EXPECT_EQ(I32At(buffer, at + 4), 0);
        std::string key = "k" + std::to_string(i);
        EXPECT_EQ(buffer[at + 8], key.size());
        EXPECT_EQ(std::string(buffer.begin() + static_cast<ptrdiff_t>(at + 9),
                              buffer.begin() + static_cast<ptrdiff_t>(at + 9 + key.size())),
                  key);
    }
    UnpackPage(buffer.data(), 10);
    for (int i = 1; i <= 3; ++i) {
        auto item = Item(buffer.data(), i);
        EXPECT_EQ(GetI32(item, ItemRecordRef), i);
        EXPECT_EQ(item[ItemKey], 2);
    }
}

TEST(PageLayoutTest, PagesWithFewerThanTwoItemsDoNotMove) {
    for (int count : {0, 1}) {
        std::vector<uint8_t> buffer(PageBufferSize);
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
        PutU16(buffer, 0, static_cast<uint16_t>(count));
        std::vector<uint8_t> copy = buffer;
        PackPage(buffer.data(), 10);
        EXPECT_EQ(buffer, copy);
    }
}

TEST_F(PagePoolTest, NewPageAppendsOneZeroRowWhenTheRowsAreUsedUp) {
    EXPECT_EQ(FileBytesSize("t.IX"), Key10Slot);
    int32_t number = 0;
    ASSERT_NE(NewPage(*table, number, 1), nullptr);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(table->IndexRowCount, 1);
    EXPECT_EQ(FileBytesSize("t.IX"), 2 * Key10Slot);
    EXPECT_EQ(PageOnDisk(1, Key10Slot), Bytes(Key10Slot, 0));
    // The new frame is claimed but clean, and nothing more reached the file.
    PageFrame* frame = PoolHead->Prev;
    EXPECT_EQ(frame->Owner, table);
    EXPECT_EQ(frame->PageNumber, 1);
    EXPECT_FALSE(frame->Dirty);
    // A growth that stays within the rows present writes nothing.
    table->IndexRowCount = 3;
    ResetOsCounters();
    ASSERT_NE(NewPage(*table, number, 1), nullptr);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(OsCallCount(OsCall::Write), 0u);
    EXPECT_EQ(FileBytesSize("t.IX"), 2 * Key10Slot);
}

TEST_F(PagePoolTest, WritePageWritesOnlyThePackedUsedPart) {
    MakePages(1, 0);
    // Make the slot's tail recognisable on disk first.
    Close(table);
    Bytes index = ReadFileBytes("t.IX");
    std::fill(index.begin() + Key10Slot + 6, index.end(), uint8_t{0xAB});
    WriteFileBytes("t.IX", index);
    table = Open("t");
    uint8_t* page = Get(1);
    std::fill_n(page, MemPageSize, uint8_t{0});
    FillPage(page, 3, 5, 0);
    MarkPageDirty(page);
    WritePage(page, false);
    ASSERT_TRUE(StatusOk);
    EXPECT_FALSE(FrameOf(page)->Dirty);
    Bytes disk = PageOnDisk(1, Key10Slot);
    std::vector<uint8_t> expected(PageBufferSize);
    FillPage(expected.data(), 3, 5, 0);
    PackPage(expected.data(), 10);
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 63, expected.begin()));
    EXPECT_TRUE(std::all_of(disk.begin() + 63, disk.end(), [](uint8_t b) { return b == 0xAB; }));
    // Unpacked again in memory.
    EXPECT_EQ(GetI32(Item(page, 3), ItemRecordRef), 3);
    EXPECT_EQ(Item(page, 3)[ItemKey], 2);
}

TEST_F(PagePoolTest, CachedPageIsServedWithoutFileAccess) {
    MakePages(3);
    Get(1);
    Get(2);
    uint8_t* third = Get(3);
    std::vector<int32_t> ring = Ring();
    ResetOsCounters();
    EXPECT_EQ(Get(3), third);  // the most recently used: ring unchanged
    EXPECT_EQ(Ring(), ring);
    EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
    Get(1);
    EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
    EXPECT_EQ(PoolHead->Prev->PageNumber, 1);
    EXPECT_EQ(GetI32(Item(third, 2), ItemRecordRef), 302);
}

TEST_F(PagePoolTest, EvictionTakesTheFrameTouchedLongestAgoAndWritesOnlyDirtyVictims) {
    MakePages(11);
    for (int p = 1; p <= Frames; ++p) Get(p);
    EXPECT_EQ(Ring(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    Get(1);  // touched again: 2 is now the oldest
    uint8_t* two = Get(2);
    SetItemCount(two, 2);
    MarkPageDirty(two);
    Get(3);
    Get(4);
    EXPECT_EQ(Ring(), (std::vector<int32_t>{5, 6, 7, 8, 1, 2, 3, 4}));
    struct Step {
        int32_t page, evicted;
        uint64_t writes;
    };
    for (Step s : {Step{9, 5, 0}, Step{10, 6, 0}, Step{11, 7, 0}, Step{5, 8, 0}, Step{6, 1, 0}, Step{7, 2, 1}}) {
        SCOPED_TRACE(s.page);
        ResetOsCounters();
        Get(s.page);
        EXPECT_EQ(OsCallCount(OsCall::Write), s.writes);
        EXPECT_EQ(OsCallCount(OsCall::Read), 1u);
        std::vector<int32_t> ring = Ring();
        EXPECT_EQ(std::count(ring.begin(), ring.end(), s.evicted), 0);
        EXPECT_EQ(ring.back(), s.page);
    }
    // The dirty victim reached the disk packed, with its new count.
    EXPECT_EQ(U16At(PageOnDisk(2, 6), 0), 2);
}

TEST_F(PagePoolTest, FreePageChainsThePageAndItsFrameIsReusedFirst) {
    MakePages(8);
    for (int p = 1; p <= Frames; ++p) Get(p);
    HeaderInfo& key = table->Headers[1];
    uint8_t* five = Get(5);
    FreePage(five);
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(key.FreeHead, 5);
    EXPECT_EQ(key.FreeCount, 1);
    EXPECT_EQ(I32At(PageOnDisk(5, 4), 0), -1);  // the previous head
    EXPECT_EQ(Ring(), (std::vector<int32_t>{0, 1, 2, 3, 4, 6, 7, 8}));
    EXPECT_EQ(PoolHead->Buffer, five);
    uint8_t* two = Get(2);
    FreePage(two);
    EXPECT_EQ(key.FreeHead, 2);
    EXPECT_EQ(key.FreeCount, 2);
    EXPECT_EQ(I32At(PageOnDisk(2, 4), 0), 5);
    // Free frames at the old end in their former order, then the in-use ones in theirs.
    EXPECT_EQ(Ring(), (std::vector<int32_t>{0, 0, 1, 3, 4, 6, 7, 8}));
    struct Step {
        uint8_t* buffer;
        int32_t page, head;
    };
    for (Step s : {Step{five, 2, 5}, Step{two, 5, -1}}) {
        int32_t number = 0;
        EXPECT_EQ(NewPage(*table, number, 1), s.buffer);
        EXPECT_EQ(number, s.page);
        EXPECT_EQ(key.FreeHead, s.head);
    }
    int32_t number = 0;
    ASSERT_NE(NewPage(*table, number, 1), nullptr);
    EXPECT_EQ(number, 9);
    EXPECT_EQ(Ring(), (std::vector<int32_t>{3, 4, 6, 7, 8, 2, 5, 9}));
}

TEST_F(PagePoolTest, FlushPagesWithReleaseRegroupsFreeFramesAtTheOldEnd) {
    CreateTable("u", 30, 1, Keys({{10, 0}}));
    TableHandle* other = Open("u");
    MakePages(4);
    auto make = [&](TableHandle* t) {
        int32_t number = 0;
        uint8_t* page = NewPage(*t, number, 1);
        FillPage(page, 1, 0, number);
        MarkPageDirty(page);
        return number;
    };
    Get(1);
    make(other);
    Get(2);
    make(other);
    Get(3);
    make(other);
    std::vector<PageFrame*> before;
    PageFrame* frame = PoolHead;
    for (int n = 0; n < Frames; ++n, frame = frame->Next) before.push_back(frame);
    ResetOsCounters();
    FlushPages(*other, true);
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(OsCallCount(OsCall::Write), 3u);
    // Free frames first (in their former order), then the in-use ones (in theirs).
    std::vector<PageFrame*> expected;
    for (PageFrame* f : before)
        if (f->Owner == nullptr) expected.push_back(f);
    for (PageFrame* f : before)
        if (f->Owner != nullptr) expected.push_back(f);
    std::vector<PageFrame*> after;
    frame = PoolHead;
    for (int n = 0; n < Frames; ++n, frame = frame->Next) after.push_back(frame);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(Ring(), (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 2, 3}));
    AbandonTable(other);
}

TEST_F(PagePoolTest, FlushIndexWritesDirtyPagesThenDirtyHeaders) {
    MakePages(2);
    uint8_t* page = Get(2);
    SetItemCount(page, 1);
    MarkPageDirty(page);
    table->Headers[1].RootPage = 2;
    table->Headers[1].EntryCount = 9;
    table->Headers[1].HeaderDirty = true;
    ResetOsCounters();
    FlushIndex(*table, false);
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(OsCallCount(OsCall::Write), 2u);
    EXPECT_FALSE(table->Headers[1].HeaderDirty);
    DiskKeyHeader header = KeyHeaderAt(Index(), 0);
    EXPECT_EQ(header.RootPage, 2);
    EXPECT_EQ(header.EntryCount, 9);
    EXPECT_EQ(U16At(PageOnDisk(2, 2), 0), 1);
    EXPECT_EQ(FrameOf(page)->Owner, table);  // without release the frame stays
    ResetOsCounters();
    FlushIndex(*table, false);
    EXPECT_EQ(OsCallCount(OsCall::Write), 0u);
}

TEST_F(PagePoolTest, DiscardPagesFreesFramesUnwrittenInPlace) {
    MakePages(3);
    for (int p = 1; p <= 3; ++p) {
        uint8_t* page = Get(p);
        SetItemCount(page, 1);
        MarkPageDirty(page);
        FrameOf(page)->JournalPending = true;
    }
    std::vector<PageFrame*> order;
    PageFrame* frame = PoolHead;
    for (int n = 0; n < Frames; ++n, frame = frame->Next) order.push_back(frame);
    ResetOsCounters();
    DiscardPages(*table);
    EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
    frame = PoolHead;
    for (int n = 0; n < Frames; ++n, frame = frame->Next) {
        EXPECT_EQ(frame, order[static_cast<size_t>(n)]);
        EXPECT_EQ(frame->Owner, nullptr);
        EXPECT_FALSE(frame->Dirty);
        EXPECT_FALSE(frame->JournalPending);
    }
    EXPECT_EQ(U16At(PageOnDisk(2, 2), 0), 3);
}

// A page whose item count exceeds what its key allows would overrun the memory layout: it is
// refused before it is unpacked, and the frame is left free.
TEST_F(PagePoolTest, PageWithTooManyItemsIsRefused) {
    MakePages(2);
    for (uint16_t count : {uint16_t{63}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(count);
        Close(table);
        Bytes index = ReadFileBytes("t.IX");
        PutU16At(index, static_cast<size_t>(Key10Slot), count);
        WriteFileBytes("t.IX", index);
        table = Open("t");
        Get(2);
        EXPECT_EQ(GetPage(*table, 1, 1), nullptr);
        EXPECT_EQ(Status(), Failed(CodeDamagedTable));
        for (PageFrame* frame = PoolHead;; frame = frame->Next) {
            EXPECT_FALSE(frame->Owner == table && frame->PageNumber == 1);
            if (frame->Next == PoolHead) break;
        }
        ResetStatus();
        EXPECT_NE(GetPage(*table, 2, 1), nullptr);
    }
}

TEST_F(PagePoolTest, PageBeyondASmallerItemsPerPageIsRefused) {
    // Key header rewritten for 10 items per page of key length 10: SlotSize 19 x 10 + 6.
    Close(table);
    Bytes index(static_cast<size_t>(196 * 2), 0);
    PutI32At(index, 0, -1);
    PutI32At(index, 8, 1);
    PutI32At(index, 12, 196);
    PutU16At(index, 26, 10);
    PutU16At(index, 196, 11);
    WriteFileBytes("t.IX", index);
    table = Open("t");
    EXPECT_EQ(table->Headers[1].ItemsPerPage, 10);
    EXPECT_EQ(table->Headers[1].KeyLength, 10);
    EXPECT_EQ(GetPage(*table, 1, 1), nullptr);
    EXPECT_EQ(Status(), Failed(CodeDamagedTable));
    Close(table);
    PutU16At(index, 196, 10);
    WriteFileBytes("t.IX", index);
    table = Open("t");
    EXPECT_NE(GetPage(*table, 1, 1), nullptr);
}

TEST_F(PagePoolTest, PageNumbersOutsideTheKeyAreRefused) {
    MakePages(2);
    for (int32_t page : {0, -1, 3, INT32_MAX}) {
        SCOPED_TRACE(page);
        ResetOsCounters();
        EXPECT_EQ(GetPage(*table, page, 1), nullptr);
        EXPECT_EQ(Status(), Failed(CodeDamagedTable));
        EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
    }
    EXPECT_EQ(GetPage(*table, 1, 2), nullptr);
    EXPECT_EQ(Status(), Failed(CodeBadKeyNumber));
}

// After a dirty victim was written (packed) and the read that follows failed, the frame holds
// no valid page: it is free, and nothing writes it back later.
TEST_F(PagePoolTest, FailedReadAfterADirtyVictimLeavesTheFrameFree) {
    MakePages(9);
    for (int p = 1; p <= Frames; ++p) Get(p);
    uint8_t* one = Get(1);
    Get(2);
    Get(3);
    Get(4);
    Get(5);
    Get(6);
    Get(7);
    Get(8);
    ASSERT_EQ(PoolHead->Buffer, one);
    FillPage(one, 4, 0, 900);
    MarkPageDirty(one);
    ArmOsFault({.Call = OsCall::Read, .Nth = 1});
    ResetOsCounters();
    EXPECT_EQ(GetPage(*table, 9, 1), nullptr);
    EXPECT_EQ(Status(), Failed(CodeOsFailure));
    EXPECT_EQ(OsCallCount(OsCall::Write), 1u);  // the victim was saved first
    PageFrame* frame = FrameOf(one);
    EXPECT_EQ(frame->Owner, nullptr);
    EXPECT_FALSE(frame->Dirty);
    DisarmOsFaults();
    ResetOsCounters();
    FlushPages(*table, false);
    EXPECT_EQ(OsCallCount(OsCall::Write), 0u);
    uint8_t* again = Get(1);  // read back from disk, unpacked
    EXPECT_EQ(ItemCount(again), 4);
    EXPECT_EQ(GetI32(Item(again, 4), ItemRecordRef), 904);
}

// A dirty victim whose write-back fails keeps its page, dirty and in the memory layout: it is
// served as it was, and the next flush writes it.
TEST_F(PagePoolTest, FailedWriteOfADirtyVictimKeepsThePageDirty) {
    MakePages(9);
    uint8_t* one = Get(1);
    for (int p = 2; p <= Frames; ++p) Get(p);
    FillPage(one, 4, 0, 900);
    MarkPageDirty(one);
    const Bytes memoryLayout = Significant(one);
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    EXPECT_EQ(GetPage(*table, 9, 1), nullptr);
    EXPECT_EQ(Status(), Failed(CodeOsFailure));
    ExpectKeptDirty(one, memoryLayout);
    DisarmOsFaults();
    EXPECT_EQ(GetPage(*table, 1, 1), one);  // still cached, unchanged
    ResetOsCounters();
    FlushPages(*table, true);
    EXPECT_EQ(OsCallCount(OsCall::Write), 1u);
    ExpectWrittenAfterReopen(1, 4, 904);
}

// A flush whose page write fails leaves that page dirty in the memory layout (it is not served
// packed), and a second flush writes it.
TEST_F(PagePoolTest, FailedFlushKeepsThePageDirtyForTheNextFlush) {
    MakePages(3);
    uint8_t* two = Get(2);
    FillPage(two, 5, 0, 700);
    MarkPageDirty(two);
    const Bytes memoryLayout = Significant(two);
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    FlushPages(*table, true);
    EXPECT_EQ(Status(), Failed(CodeOsFailure));
    DisarmOsFaults();
    ExpectKeptDirty(two, memoryLayout);
    FlushPages(*table, true);
    EXPECT_EQ(Status(), Success);
    ExpectWrittenAfterReopen(2, 5, 705);
}

TEST_F(PagePoolTest, FailedAllocationInNewPage) {
    MakePages(9);
    uint8_t* one = Get(1);
    for (int p = 2; p <= Frames; ++p) Get(p);
    HeaderInfo& key = table->Headers[1];
    // A clean victim keeps its page when the allocation fails.
    key.FreeHead = 10;  // beyond HighestSlot 9
    int32_t number = -7;
    EXPECT_EQ(NewPage(*table, number, 1), nullptr);
    EXPECT_EQ(Status(), Failed(CodeBadFreeChain));
    EXPECT_EQ(FrameOf(one)->Owner, table);
    ResetOsCounters();
    EXPECT_EQ(GetPage(*table, 1, 1), one);
    EXPECT_EQ(OsCallCount(OsCall::Read), 0u);
    for (int p = 2; p <= Frames; ++p) Get(p);
    // A dirty victim written packed is freed.
    MarkPageDirty(one);
    EXPECT_EQ(NewPage(*table, number, 1), nullptr);
    EXPECT_EQ(Status(), Failed(CodeBadFreeChain));
    EXPECT_EQ(FrameOf(one)->Owner, nullptr);
    EXPECT_EQ(key.FreeHead, 10);
    EXPECT_EQ(key.HighestSlot, 9);
    key.FreeHead = -1;
    ResetOsCounters();
    uint8_t* back = Get(1);
    EXPECT_EQ(OsCallCount(OsCall::Read), 1u);
    EXPECT_EQ(GetI32(Item(back, 3), ItemRecordRef), 103);
}

TEST_F(PagePoolTest, FailedRowGrowthGivesThePageNumberBack) {
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    int32_t number = 0;
    EXPECT_EQ(NewPage(*table, number, 1), nullptr);
    EXPECT_EQ(Status(), Failed(CodeOsFailure));
    EXPECT_EQ(table->Headers[1].HighestSlot, 0);
    EXPECT_EQ(table->IndexRowCount, 0);
    EXPECT_EQ(Ring(), std::vector<int32_t>(Frames, 0));
    DisarmOsFaults();
    ASSERT_NE(NewPage(*table, number, 1), nullptr);
    EXPECT_EQ(number, 1);
}

TEST_F(PagePoolTest, ItemsPerPageStoredAsZeroReadsAs62) {
    Close(table);
    Bytes index = ReadFileBytes("t.IX");
    PutU16At(index, 26, 0);
    WriteFileBytes("t.IX", index);
    table = Open("t");
    EXPECT_EQ(table->Headers[1].ItemsPerPage, 62);
    EXPECT_EQ(table->Headers[1].KeyLength, 10);
}

TEST_F(PagePoolTest, ClearJournalMarksClearsEveryFrame) {
    PageFrame* frame = PoolHead;
    for (int n = 0; n < Frames; ++n, frame = frame->Next) frame->JournalPending = true;
    ClearJournalMarks();
    for (int n = 0; n < Frames; ++n, frame = frame->Next) EXPECT_FALSE(frame->JournalPending);
}

TEST_F(PagePoolTest, TouchFrameMovesToTheRecentEnd) {
    MakePages(3);
    uint8_t* one = Get(1);
    Get(2);
    Get(3);
    // Free frames: 5 at the old end; touching the head moves PoolHead on.
    PageFrame* head = PoolHead;
    TouchFrame(head);
    EXPECT_EQ(PoolHead->Prev, head);
    TouchFrame(FrameOf(one));
    EXPECT_EQ(PoolHead->Prev, FrameOf(one));
    EXPECT_EQ(PoolHead->Prev->Prev, head);
}

}  // namespace
