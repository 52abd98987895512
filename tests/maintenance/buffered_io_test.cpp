// Read-ahead, write-behind and shrinking of the buffered sequential access.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "maintenance/buffered_io.h"
#include "support/maintenance_support.h"

namespace {

using namespace engine;
using namespace testing_support;

// Checks the buffered layer from outside, by comparing the bytes it returns with the known file
// contents, counting OS calls and looking at the window that CurrentBufferedIo reports. Read tests
// build a raw file, start buffering for one record length and read by byte offset; write tests
// append records to a fresh table and watch its slot count, which includes the header slot. The
// buffered state and the status are shared rather than passed, so a session runs from
// StartBufferedIo to EndBufferedIo, and StatusOk and StatusCode tell about the latest operation.
// Faults are armed just before the call they should hit, and OS counters are reset after the setup
// whose calls must not count.
class BufferedIoTest : public BufferedAccessTest {
protected:
    // A file of `records` slots of `length` bytes after a header slot, plus `trailing` bytes.
    Bytes MakeFile(int32_t length, int32_t records, int32_t trailing = 0) {
        OldTable table;
        table.Name = "raw";
        table.RecordLength = length;
        table.Slots = records;
        table.TrailingBytes = trailing;
        // These bytes are the reference that later reads are compared with, so MakeFile hands them
        // back to the test.
        Bytes bytes = WriteOldTable(table);
        OpenRaw("raw.RWZ");
        return bytes;
    }

    Bytes Read(int64_t offset, size_t length) {
        // The 0xEE fill makes bytes that a read did not deliver show up as a mismatch, where zeros
        // could pass for file content. The status is left for the caller to check.
        Bytes out(length, 0xEE);
        ReadBuffered(file_, offset, out);
        return out;
    }

    static Bytes Range(const Bytes& file, int64_t offset, size_t length) {
        return Bytes(file.begin() + offset, file.begin() + offset + static_cast<int64_t>(length));
    }
};

// Every refill starts right after the held records, so the windows are 1..73, 74..146 and
// 147..200. The last one asks for 73 records and gets 54, which still costs a single OS read.
TEST_F(BufferedIoTest, ForwardScanCostsOneOsReadPerBlock) {
    const Bytes file = MakeFile(447, 200);
    StartBufferedIo(447, nullptr);
    ASSERT_TRUE(CurrentBufferedIo().ReadAhead);
    EXPECT_EQ(CurrentBufferedIo().ReadCapacity, 73);  // 32768 div 447
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 1);
    EXPECT_EQ(CurrentBufferedIo().ReadCount, 0);
    ResetOsCounters();
    for (int32_t r = 1; r <= 200; ++r) {
        ASSERT_TRUE(SameBytes(Range(file, r * 447, 447), Read(r * 447, 447))) << "record " << r;
        ASSERT_TRUE(StatusOk);
    }
    EXPECT_EQ(OsCallCount(OsCall::Read), 3u);  // 73 + 73 + 54 records
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 147);
    EXPECT_EQ(CurrentBufferedIo().ReadCount, 54);
    // The end: the refill finds nothing, the direct read comes up short.
    Read(201 * 447, 447);
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeShortRead);
}

// The window is 327 records because 32768 div 100 drops the fraction. A request is served from it
// only if it lies wholly inside; one that starts in the following block moves the window, and
// everything else goes directly to the file.
TEST_F(BufferedIoTest, ReadsWithinAndAroundTheHeldRecords) {
    const Bytes file = MakeFile(100, 1000);
    StartBufferedIo(100, nullptr);
    const uint16_t capacity = CurrentBufferedIo().ReadCapacity;
    ASSERT_EQ(capacity, 327);
    Read(100, 100);  // first refill: records 1..327
    ASSERT_EQ(CurrentBufferedIo().ReadCount, 327);
    // Offset 32800, the first byte after record 327, since record r starts at r * 100 behind the
    // header slot.
    const int64_t heldEnd = 328 * 100;

    struct Case {
        const char* what;
        int64_t offset;
        size_t length;
        uint64_t osReads;
    };
    const Case cases[] = {
        {"last byte held is served from the block", heldEnd - 30, 30, 0},
        {"record in the middle of the block", 150 * 100 + 7, 93, 0},
        {"crossing the end of the held records is read directly", heldEnd - 30, 31, 1},
        {"header slot before FirstRecord is read directly", 0, 21, 1},
        {"more than one block ahead is read directly", heldEnd + 327 * 100, 100, 1},
    };
    for (const Case& c : cases) {
        ResetOsCounters();
        EXPECT_TRUE(SameBytes(Range(file, c.offset, c.length), Read(c.offset, c.length))) << c.what;
        EXPECT_TRUE(StatusOk) << c.what;
        EXPECT_EQ(OsCallCount(OsCall::Read), c.osReads) << c.what;
        // A direct read must leave the window as it was. The cases rely on this, as they all run
        // against the same held records 1..327.
        EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 1) << c.what;
        EXPECT_EQ(CurrentBufferedIo().ReadCount, 327) << c.what;
    }
    // A read that starts within the next block refills; an earlier record is then read directly.
    ResetOsCounters();
    EXPECT_TRUE(SameBytes(Range(file, heldEnd + 500, 100), Read(heldEnd + 500, 100)));
    // Offset 33300 lies in record 333, yet the window starts at 328: a refill continues where the
    // held records ended, not at the record asked for.
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 328);
    EXPECT_EQ(OsCallCount(OsCall::Read), 1u);
    EXPECT_TRUE(SameBytes(Range(file, 500, 100), Read(500, 100)));
    // Going backwards does not move the window, so record 5 costs an OS read of its own.
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 328);
    EXPECT_EQ(OsCallCount(OsCall::Read), 2u);
}

// After the header slot the file holds 10 * 64 + 40 bytes. The refill counts whole records only,
// so ReadCount is 10 and the 40 bytes left over are not offered as record 11; asking for it ends
// as a short read.
TEST_F(BufferedIoTest, TrailingPartialRecordIsNeverReturned) {
    const Bytes file = MakeFile(64, 10, 40);
    StartBufferedIo(64, nullptr);
    for (int32_t r = 1; r <= 10; ++r) {
        EXPECT_TRUE(SameBytes(Range(file, r * 64, 64), Read(r * 64, 64)));
        ASSERT_TRUE(StatusOk);
    }
    EXPECT_EQ(CurrentBufferedIo().ReadCount, 10);
    Read(11 * 64, 64);
    EXPECT_EQ(StatusCode, CodeShortRead);
}

// A buffer is made only if at least two records fit into 32768 bytes: 16384 gives exactly 2, while
// 16385 would give 1 and gets none. 10922 shows the rounding down, as 3 records take 32766 bytes.
TEST_F(BufferedIoTest, LengthsOutsideTheBufferedRangeGetNoBuffer) {
    struct Case {
        uint16_t length;
        bool buffered;
        uint16_t capacity;
    };
    for (const Case c : {Case{0, false, 0}, Case{1, true, 32768}, Case{16384, true, 2}, Case{16385, false, 0},
                         Case{10922, true, 3}}) {
        StartBufferedIo(c.length, nullptr);
        EXPECT_EQ(CurrentBufferedIo().ReadAhead, c.buffered) << c.length;
        EXPECT_EQ(CurrentBufferedIo().ReadCapacity, c.capacity) << c.length;
        EndBufferedIo();
        EXPECT_FALSE(CurrentBufferedIo().ReadAhead);
    }
}

// A failed allocation is retried with one record less, so a single failure turns 73 into 72. When
// the failures persist, no size is found and the session goes on without read-ahead, which is not
// an error.
TEST_F(BufferedIoTest, BlockSizingFallsBackRecordByRecord) {
    ArmAllocFault(1);
    StartBufferedIo(447, nullptr);
    EXPECT_EQ(CurrentBufferedIo().ReadCapacity, 72);
    EndBufferedIo();
    ArmAllocFault(1, true);
    StartBufferedIo(447, nullptr);
    EXPECT_FALSE(CurrentBufferedIo().ReadAhead);
    DisarmAllocFault();
}

TEST_F(BufferedIoTest, WithoutMemoryEveryReadIsDirectAndTheSame) {
    const Bytes file = MakeFile(447, 100);
    ArmAllocFault(1, true);
    StartBufferedIo(447, nullptr);
    DisarmAllocFault();
    ASSERT_FALSE(CurrentBufferedIo().ReadAhead);
    ResetOsCounters();
    for (int32_t r = 1; r <= 100; ++r) ASSERT_TRUE(SameBytes(Range(file, r * 447, 447), Read(r * 447, 447)));
    // One OS read per record, where a 73-record window would need two for the whole file. Only the
    // cost differs, not the bytes or the final status.
    EXPECT_EQ(OsCallCount(OsCall::Read), 100u);
    Read(101 * 447, 447);
    EXPECT_EQ(StatusCode, CodeShortRead);
}

TEST_F(BufferedIoTest, FailedRefillIsReportedAndNothingUnreliableIsServed) {
    const Bytes file = MakeFile(100, 1000);
    StartBufferedIo(100, nullptr);
    Read(100, 100);
    ArmOsFault({.Call = OsCall::Read, .Nth = 1});
    // Record 328 starts the next block, so this read triggers a refill and the fault hits it. The
    // failure is reported at once instead of being covered up by a direct read.
    Read(328 * 100, 100);
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeOsFailure);
    DisarmOsFaults();
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 1);
    // The window is emptied, not put back to records 1..327, so nothing is served from the block
    // that the failed read was meant to fill.
    EXPECT_EQ(CurrentBufferedIo().ReadCount, 0);
    for (int32_t r : {5, 328, 329, 700}) EXPECT_TRUE(SameBytes(Range(file, r * 100, 100), Read(r * 100, 100))) << r;
}

// A step is the smallest number of records that frees at least 1024 bytes: 1023 div 447 + 1 = 3,
// or 1341 bytes. From 73 this gives 73, 70, ... 4, which are 24 capacities.
TEST_F(BufferedIoTest, ShrinkSteps447ByteBufferThreeRecordsAtATime) {
    MakeFile(447, 10);
    StartBufferedIo(447, nullptr);
    std::vector<uint16_t> capacities;
    while (CurrentBufferedIo().ReadAhead) {
        capacities.push_back(CurrentBufferedIo().ReadCapacity);
        ASSERT_TRUE(ShrinkBufferedIo());
        ASSERT_TRUE(StatusOk);
    }
    ASSERT_EQ(capacities.size(), 24u);
    for (size_t i = 0; i < capacities.size(); ++i) EXPECT_EQ(capacities[i], 73 - 3 * i);
    // 4 records: 3 would leave 447 bytes (< 1024), so the whole buffer goes.
    EXPECT_EQ(capacities.back(), 4);
    // False with a good status means that there is nothing left to give back. A failed flush also
    // returns false, so callers have to look at the status to tell the two apart.
    EXPECT_FALSE(ShrinkBufferedIo());
    EXPECT_TRUE(StatusOk);
}

// A buffer goes entirely when the next step would leave fewer than 2 records or less than 1024
// bytes. For length 1000 the step is 1023 div 1000 + 1 = 2, so 32 runs down to 2 and the next step
// would leave none.
TEST_F(BufferedIoTest, ShrinkRemovesBuffersThatWouldKeepTooLittle) {
    struct Case {
        uint16_t length;
        std::vector<uint16_t> capacities;  // before each shrink
    };
    const Case cases[] = {
        {16384, {2}},              // 1 record left is below 2
        {5000, {6, 5, 4, 3, 2}},   // one record (>= 1024 bytes) per step
        {1000, {32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2}},
        {600, {54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2}},
    };
    for (const Case& c : cases) {
        StartBufferedIo(c.length, nullptr);
        std::vector<uint16_t> seen;
        while (CurrentBufferedIo().ReadAhead) {
            seen.push_back(CurrentBufferedIo().ReadCapacity);
            ASSERT_TRUE(ShrinkBufferedIo());
        }
        EXPECT_EQ(seen, c.capacities) << c.length;
        EndBufferedIo();
    }
}

TEST_F(BufferedIoTest, ShrinkThatCannotReallocateRemovesTheBuffer) {
    StartBufferedIo(447, nullptr);
    ArmAllocFault(1);
    // True means that memory was given back, not that a smaller buffer exists: here all 73 records
    // go because the smaller block cannot be had.
    EXPECT_TRUE(ShrinkBufferedIo());
    DisarmAllocFault();
    EXPECT_FALSE(CurrentBufferedIo().ReadAhead);
}

TEST_F(BufferedIoTest, ScanGoesOnWithOneReadPerBlockAfterAShrink) {
    const Bytes file = MakeFile(447, 400);
    StartBufferedIo(447, nullptr);
    // Leaves the window at 74..146 with the scan in its middle, so the shrink has unread records
    // to drop.
    for (int32_t r = 1; r <= 100; ++r) Read(r * 447, 447);
    ASSERT_TRUE(ShrinkBufferedIo());
    EXPECT_EQ(CurrentBufferedIo().ReadCapacity, 70);
    ResetOsCounters();
    for (int32_t r = 101; r <= 400; ++r) ASSERT_TRUE(SameBytes(Range(file, r * 447, 447), Read(r * 447, 447))) << r;
    // Records 101..146 were held before the shrink; 147..400 are 254 records: 4 blocks of 70,
    // preceded by direct reads of the 46 dropped ones.
    EXPECT_EQ(OsCallCount(OsCall::Read), 46u + 4u);
}

// Rewinding keeps a window that begins at record 1, since a new scan can use it straight away. Any
// other window is emptied and set back to record 1; otherwise the new scan would lie before the
// window and read record by record.
TEST_F(BufferedIoTest, RewindKeepsAWindowThatStartsAtRecordOne) {
    const Bytes file = MakeFile(447, 100);
    StartBufferedIo(447, nullptr);
    Read(447, 447);
    RewindReadAhead();
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 1);
    EXPECT_EQ(CurrentBufferedIo().ReadCount, 73);
    ResetOsCounters();
    Read(447 * 5, 447);
    EXPECT_EQ(OsCallCount(OsCall::Read), 0u);
    Read(447 * 80, 447);  // second block
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 74);
    RewindReadAhead();
    EXPECT_EQ(CurrentBufferedIo().ReadFirstRecord, 1);
    EXPECT_EQ(CurrentBufferedIo().ReadCount, 0);
    EXPECT_TRUE(SameBytes(Range(file, 447, 447), Read(447, 447)));
}

// The mark changes the first byte of the held copy and nothing else. Records 73 and 74 test both
// sides of the window's end, and 0 is the header slot, which is never held.
TEST_F(BufferedIoTest, MarkBufferedDeletedPatchesOnlyAHeldCopy) {
    const Bytes file = MakeFile(447, 100);
    StartBufferedIo(447, nullptr);
    Read(447, 447);  // records 1..73 held
    MarkBufferedDeleted(10);
    MarkBufferedDeleted(73);
    MarkBufferedDeleted(74);  // not held
    MarkBufferedDeleted(0);
    Bytes ten = Read(10 * 447, 447);
    EXPECT_EQ(ten[0], 1);
    EXPECT_TRUE(SameBytes(Range(file, 10 * 447 + 1, 446), Bytes(ten.begin() + 1, ten.end())));
    EXPECT_EQ(Read(73 * 447, 4)[0], 1);
    EXPECT_EQ(Read(9 * 447, 4)[0], 0);
    // This read comes last because it refills the window from record 74 and so discards the
    // patched copies.
    EXPECT_TRUE(SameBytes(Range(file, 74 * 447, 447), Read(74 * 447, 447)));
    EXPECT_TRUE(SameBytes(file, HeldFileBytes(file_)));  // the file itself is untouched
}

// ---- Write-behind ----

class WriteBehindTest : public BufferedIoTest {};

// A full block is written when the next record arrives, not when it fills up. With 59 records per
// block, appends 60 and 120 cause the two writes, and 32 records wait for EndBufferedIo.
TEST_F(WriteBehindTest, AppendsOneOsWritePerBlockAndFillsConsecutiveSlots) {
    OpenNewTable("t", 550);
    StartBufferedIo(0, table_);
    ASSERT_TRUE(CurrentBufferedIo().WriteBehind);
    EXPECT_FALSE(CurrentBufferedIo().ReadAhead);
    EXPECT_EQ(CurrentBufferedIo().WriteCapacity, 59);
    ResetOsCounters();
    Bytes expected = SlotBytes(HeldFileBytes(table_->DataFile), 550, 0);
    for (int32_t r = 1; r <= 150; ++r) {
        const Bytes record = PatternRecord(550, r, 3);
        AppendBufferedRecord(*table_, record.data());
        ASSERT_TRUE(StatusOk);
        expected.insert(expected.end(), record.begin(), record.end());
    }
    EXPECT_EQ(OsCallCount(OsCall::Write), 2u);  // two full blocks so far
    // The header slot plus 2 * 59 records; the waiting ones do not count yet.
    EXPECT_EQ(DataSlotCount(table_), 119);
    // Ending comes before CloseTable, because the last 32 records still have to reach the open
    // table.
    EndBufferedIo();
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(OsCallCount(OsCall::Write), 3u);
    EXPECT_EQ(DataSlotCount(table_), 151);
    CloseTable(table_);
    ASSERT_TRUE(StatusOk);
    // The header now counts the 150 records.
    expected[8] = 150;
    EXPECT_TRUE(SameBytes(expected, ReadFileBytes("t.RWZ")));
    EXPECT_EQ(ReadDataHeader(ReadFileBytes("t.RWZ")).FreeHead, -1);
}

// Write-behind fills consecutive slots at the end, which would pass over freed ones. A table that
// already has slots is therefore appended to record by record, and the new record takes slot 3
// while the count stays at the header plus 5.
TEST_F(WriteBehindTest, NoWriteBehindForATableThatHoldsSlots) {
    OpenNewTable("t", 64);
    int32_t n = 0;
    for (int32_t r = 1; r <= 5; ++r) AddRecord(*table_, n, PatternRecord(64, r));
    DeleteRecord(table_, 3);
    ASSERT_TRUE(StatusOk);
    StartBufferedIo(0, table_);
    EXPECT_FALSE(CurrentBufferedIo().WriteBehind);
    const Bytes record = PatternRecord(64, 99);
    AppendBufferedRecord(*table_, record.data());
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(DataSlotCount(table_), 6);  // slot 3 was reused
    EndBufferedIo();
    CloseTable(table_);
    EXPECT_TRUE(SameBytes(record, SlotBytes(ReadFileBytes("t.RWZ"), 64, 3)));
}

TEST_F(WriteBehindTest, NoWriteBehindForLongRecordsOrWithoutMemory) {
    OpenNewTable("t", 16385);
    StartBufferedIo(0, table_);
    EXPECT_FALSE(CurrentBufferedIo().WriteBehind);
    EndBufferedIo();
    CloseTable(table_);
    OpenNewTable("t", 550);
    ArmAllocFault(1, true);
    StartBufferedIo(0, table_);
    DisarmAllocFault();
    EXPECT_FALSE(CurrentBufferedIo().WriteBehind);
    const Bytes record = PatternRecord(550, 1);
    AppendBufferedRecord(*table_, record.data());
    EXPECT_TRUE(StatusOk);
    // The header and the new record: without a buffer the append reaches the file at once, before
    // any EndBufferedIo.
    EXPECT_EQ(DataSlotCount(table_), 2);
}

TEST_F(WriteBehindTest, FailedFlushKeepsTheRecordsAndRefusesTheNewOne) {
    OpenNewTable("t", 550);
    StartBufferedIo(0, table_);
    for (int32_t r = 1; r <= 59; ++r) AppendBufferedRecord(*table_, PatternRecord(550, r).data());
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    // The block of 59 is full, so this append has to flush first. As that fails, record 60 is not
    // taken and the caller must append it again.
    AppendBufferedRecord(*table_, PatternRecord(550, 60).data());
    EXPECT_EQ(StatusCode, CodeOsFailure);
    DisarmOsFaults();
    EXPECT_EQ(DataSlotCount(table_), 1);
    // Appending again flushes the same block and takes the record.
    AppendBufferedRecord(*table_, PatternRecord(550, 60).data());
    ASSERT_TRUE(StatusOk);
    // The header plus the 59 flushed records. Record 60 is in the buffer until EndBufferedIo.
    EXPECT_EQ(DataSlotCount(table_), 60);
    EndBufferedIo();
    CloseTable(table_);
    const Bytes file = ReadFileBytes("t.RWZ");
    for (int32_t r = 1; r <= 60; ++r) EXPECT_TRUE(SameBytes(PatternRecord(550, r), SlotBytes(file, 550, r))) << r;
}

// Both buffers are released even though the flush fails, so the pending record is gone and only
// the status tells. Callers must check it after EndBufferedIo. The read-ahead length of 447 is
// independent of the table's 550.
TEST_F(WriteBehindTest, EndReportsAFailedFinalFlushAndReleasesTheBuffer) {
    OpenNewTable("t", 550);
    StartBufferedIo(447, table_);
    AppendBufferedRecord(*table_, PatternRecord(550, 1).data());
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    EndBufferedIo();
    DisarmOsFaults();
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeOsFailure);
    EXPECT_FALSE(CurrentBufferedIo().WriteBehind);
    EXPECT_FALSE(CurrentBufferedIo().ReadAhead);
    EXPECT_EQ(DataSlotCount(table_), 1);
}

// Read-ahead can be dropped without any I/O, so it shrinks away completely before the write-behind
// is touched. Shrinking the latter first writes out the pending records.
TEST_F(WriteBehindTest, ShrinkGivesTheReadAheadBackFirstThenFlushesTheWriteBehind) {
    OpenNewTable("t", 550);
    StartBufferedIo(447, table_);
    for (int32_t r = 1; r <= 10; ++r) AppendBufferedRecord(*table_, PatternRecord(550, r).data());
    while (CurrentBufferedIo().ReadAhead) {
        ASSERT_TRUE(ShrinkBufferedIo());
        EXPECT_EQ(CurrentBufferedIo().WriteCapacity, 59);
    }
    EXPECT_EQ(DataSlotCount(table_), 1);  // nothing flushed while the read-ahead gave way
    ASSERT_TRUE(ShrinkBufferedIo());
    EXPECT_EQ(DataSlotCount(table_), 11);
    EXPECT_EQ(CurrentBufferedIo().WriteCapacity, 57);  // 1023 div 550 + 1 = 2 records
    // A failed flush stops the shrink with its status.
    AppendBufferedRecord(*table_, PatternRecord(550, 11).data());
    ArmOsFault({.Call = OsCall::Write, .Nth = 1});
    EXPECT_FALSE(ShrinkBufferedIo());
    EXPECT_EQ(StatusCode, CodeOsFailure);
    DisarmOsFaults();
    // The capacity is unchanged and record 11 is still held; the next successful shrink writes it,
    // which gives the final count of 12.
    EXPECT_EQ(CurrentBufferedIo().WriteCapacity, 57);
    while (CurrentBufferedIo().WriteBehind) ASSERT_TRUE(ShrinkBufferedIo());
    EXPECT_FALSE(ShrinkBufferedIo());
    EXPECT_EQ(DataSlotCount(table_), 12);
}

}  // namespace
