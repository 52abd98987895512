// Variable-length records stored as chains of slots: writing, reading, damage, deletion and the
// scratch buffer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/engine.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"
#include "maintenance/buffered_io.h"
#include "support/maintenance_support.h"

namespace {

using namespace engine;
using namespace testing_support;

// The fixture pairs each writer with a reader that works on the raw file. In the layout used here,
// slot n starts at n * slotLength and slot 0 is the header. Each data slot ends in a 2-byte count
// followed by a 4-byte link to the next slot.
class VariableRecordTest : public BufferedAccessTest {
protected:
    // Buffering ends while the table is still open, because StartBufferedIo may have been given
    // table_. Tests that never started buffering call this too. A failed ASSERT here leaves only
    // this helper, so the calling test runs on.
    void CloseIt() {
        EndBufferedIo();
        CloseTable(table_);
        ASSERT_TRUE(StatusOk);
    }

    // With Status 0 there are three outcomes: Complete means Record is filled; not Complete with a
    // Length above 0 gives the buffer size needed; not Complete with Length 0 means no more
    // records.
    struct Result {
        int32_t Status = 0;
        int32_t RecordNumber = 0;
        uint16_t Length = 0;
        bool Complete = false;
        Bytes Record;
    };
    // One ReadVariableRecord call into a buffer of exactly bufferSize bytes.
    Result ReadNext(uint16_t slotLength, int32_t& recordNumber, uint16_t bufferSize) {
        // The block has no slack behind it, so a memory checker can notice a write past
        // bufferSize.
        std::vector<uint8_t> buffer(bufferSize, 0xCC);
        Result r;
        ReadVariableRecord(file_, slotLength, recordNumber, r.Length, r.Complete, bufferSize, buffer.data());
        // StatusCode is shared by the engine calls, so it is copied before another call can change
        // it.
        r.Status = StatusCode;
        r.RecordNumber = recordNumber;
        if (r.Complete) r.Record.assign(buffer.begin(), buffer.begin() + r.Length);
        return r;
    }
    // Every record, the way the batch operations loop: damage and end of file inside a chain
    // are skipped, a too small buffer is grown.
    std::vector<Bytes> ReadAll(uint16_t slotLength, uint16_t bufferSize) {
        // The reader moves recordNumber on by itself, past a good record and past a damaged head
        // alike. That is why a plain continue makes progress.
        std::vector<Bytes> records;
        int32_t recordNumber = 0;
        // The bound keeps a reader that stops advancing from hanging the test.
        for (int guard = 0; guard < 100000; ++guard) {
            Result r = ReadNext(slotLength, recordNumber, bufferSize);
            if (r.Status == CodeBrokenChain || r.Status == CodeShortRead) continue;
            EXPECT_EQ(r.Status, 0);
            // Other failures, such as CodeOsFailure, leave the record number where it was, so
            // trying again could repeat forever.
            if (r.Status != 0) break;
            if (r.Complete) {
                records.push_back(r.Record);
            } else if (r.Length == 0) {
                break;
            } else {
                // The record number did not move, so the next pass reads the same record into a
                // buffer that now fits.
                bufferSize = r.Length;
            }
        }
        return records;
    }
};

TEST(MaxSlotsTest, LargestChainForASlotLength) {
    struct Case {
        int32_t slotLength, maxSlots;
    };
    // At 16384, four slots carry 16378 + 3 * 16377 = 65509 bytes, short of the 65535 that a 16-bit
    // length can reach, so a fifth is needed. At 65535 the first slot carries 65529, so two are
    // needed.
    for (const Case c : {Case{100, 698}, Case{21, 4368}, Case{550, 121}, Case{447, 149}, Case{65535, 2},
                         Case{16384, 5}}) {
        EXPECT_EQ(MaxSlots(c.slotLength), c.maxSlots) << c.slotLength;
    }
}

TEST_F(VariableRecordTest, WorkedExample250BytesInto100ByteSlots) {
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "write-behind" : "AddRecord");
        OpenNewTable("v", 100);
        StartBufferedIo(0, buffered ? table_ : nullptr);
        // Makes sure the pass really takes the write path named in the trace.
        ASSERT_EQ(CurrentBufferedIo().WriteBehind, buffered);
        const Bytes first = PatternVariableRecord(250, 1);
        const Bytes second = PatternVariableRecord(30, 2);
        WriteVariableRecord(*table_, first.data(), 250);
        ASSERT_TRUE(StatusOk);
        WriteVariableRecord(*table_, second.data(), 30);
        ASSERT_TRUE(StatusOk);
        WriteVariableRecord(*table_, second.data(), 0);  // nothing at all
        ASSERT_TRUE(StatusOk);
        CloseIt();
        const Bytes file = ReadFileBytes("v.RWZ");
        // The header slot, three slots for the first record and one for the second. The
        // zero-length write adds none.
        ASSERT_EQ(file.size(), 5u * 100);
        // A first slot holds 100 - 6 = 94 bytes. A continuation gives up one more byte to its mark
        // and holds 93, which leaves 250 - 94 - 93 = 63 for the third.
        const uint16_t counts[] = {94, 93, 63, 30};
        // A link of 0 ends a chain; slot 0 is the header and can't be a target.
        const int32_t links[] = {2, 3, 0, 0};
        for (int32_t s = 1; s <= 4; ++s) {
            const Bytes slot = SlotBytes(file, 100, s);
            EXPECT_EQ(U16At(slot, 94), counts[s - 1]) << s;
            EXPECT_EQ(I32At(slot, 96), links[s - 1]) << s;
        }
        // Continuation slots carry the mark 1 in their first byte, ahead of the data.
        EXPECT_EQ(SlotBytes(file, 100, 2)[0], 1);
        EXPECT_EQ(SlotBytes(file, 100, 3)[0], 1);
        EXPECT_TRUE(SameBytes(BuildVariableDataFile(100, {first, second}), file));
    }
}

TEST_F(VariableRecordTest, RoundTripOfManyLengthsBufferedAndDirect) {
    // The fixed seed gives the same lengths on every run.
    std::mt19937 random(11);
    std::vector<Bytes> records;
    for (int i = 0; i < 400; ++i) {
        // Every fiftieth record may reach 6000 bytes, a chain of up to 106 slots of 64 bytes. The
        // 1 + keeps out length 0, which writes nothing and would upset the comparison by index.
        const auto length = static_cast<uint16_t>(1 + random() % (i % 50 == 0 ? 6000 : 300));
        records.push_back(PatternVariableRecord(length, static_cast<uint32_t>(i)));
    }
    OpenNewTable("v", 64);
    StartBufferedIo(0, table_);
    for (const Bytes& r : records) {
        WriteVariableRecord(*table_, r.data(), static_cast<uint16_t>(r.size()));
        ASSERT_TRUE(StatusOk);
    }
    CloseIt();
    EXPECT_TRUE(SameBytes(BuildVariableDataFile(64, records), ReadFileBytes("v.RWZ")));
    OpenRaw("v.RWZ");
    for (const bool buffered : {true, false}) {
        StartBufferedIo(buffered ? 64 : 0, nullptr);
        // Starting at 100 bytes makes the longer records go through the path that grows the
        // buffer.
        const std::vector<Bytes> back = ReadAll(64, 100);
        ASSERT_EQ(back.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) ASSERT_TRUE(SameBytes(records[i], back[i])) << i;
        EndBufferedIo();
    }
}

TEST_F(VariableRecordTest, TooSmallBufferGivesTheLengthAndTheSameRecordAgain) {
    const Bytes record = PatternVariableRecord(250, 5);
    WriteFileBytes("v.RWZ", BuildVariableDataFile(100, {PatternVariableRecord(20, 4), record}));
    OpenRaw("v.RWZ");
    int32_t recordNumber = 1;  // after the first record
    // One byte too few. The number must stay at 1 so that the second call finds the record again
    // at slot 2.
    Result r = ReadNext(100, recordNumber, 249);
    EXPECT_EQ(r.Status, 0);
    EXPECT_FALSE(r.Complete);
    EXPECT_EQ(r.Length, 250);
    EXPECT_EQ(r.RecordNumber, 1);
    r = ReadNext(100, recordNumber, 250);
    EXPECT_TRUE(r.Complete);
    EXPECT_EQ(r.RecordNumber, 2);
    EXPECT_TRUE(SameBytes(record, r.Record));
    // Past the last record: no more records, no failure.
    r = ReadNext(100, recordNumber, 250);
    EXPECT_EQ(r.Status, 0);
    EXPECT_FALSE(r.Complete);
    EXPECT_EQ(r.Length, 0);
    EXPECT_EQ(r.RecordNumber, 2);
}

// One slot of a hand-made chain.
Bytes MakeSlot(int32_t slotLength, uint8_t mark, uint32_t firstWord, uint16_t count, int32_t next) {
    Bytes slot(static_cast<size_t>(slotLength), 0x5A);
    PutU32(slot, 0, firstWord);
    if (mark != 0) slot[0] = mark;
    PutU16(slot, static_cast<size_t>(slotLength) - 6, count);
    PutI32(slot, static_cast<size_t>(slotLength) - 4, next);
    return slot;
}

TEST_F(VariableRecordTest, DamagedChainsAreSkippedWithoutWritingPastTheBuffer) {
    constexpr int32_t L = 40;  // data area 34
    const Bytes a = PatternVariableRecord(50, 1);
    const Bytes h = PatternVariableRecord(20, 2);
    // 50 bytes split into 34 and 16, hence two slots.
    std::vector<Bytes> slots = ChainSlots(L, a, 1);                  // 1, 2
    slots.push_back(MakeSlot(L, 0, 0xFFFFFFFF, 10, 0));              // 3: deleted slot
    slots.push_back(MakeSlot(L, 0, 0, 35, 0));                       // 4: count above L - 6
    slots.push_back(MakeSlot(L, 0, 0, 34, 6));                       // 5: ...
    slots.push_back(MakeSlot(L, 1, 0x01010101, 34, 0));              // 6: continuation above L - 7
    slots.push_back(MakeSlot(L, 0, 0, 0, 0));                        // 7: no byte at all
    slots.push_back(MakeSlot(L, 0, 0, 10, 8));                       // 8: links to itself
    slots.push_back(MakeSlot(L, 0, 0, 10, -5));                      // 9: negative link
    slots.push_back(MakeSlot(L, 0, 0, 34, 1000));                    // 10: runs past the end
    // A good record at the end shows that reading recovers after all the damage.
    for (const Bytes& s : ChainSlots(L, h, 11)) slots.push_back(s);  // 11
    Bytes file(L, 0);
    for (const Bytes& s : slots) file.insert(file.end(), s.begin(), s.end());
    WriteFileBytes("v.RWZ", file);
    OpenRaw("v.RWZ");

    struct Step {
        int32_t status, recordNumber;
        bool complete;
        uint16_t length;
    };
    // Each number is the head of the chain just tried. Slot 3 is passed over as deleted, and slot
    // 6 as a continuation, its bad count being reported under head 5.
    const Step steps[] = {
        {0, 1, true, 50},
        {CodeBrokenChain, 4, false, 0},
        {CodeBrokenChain, 5, false, 0},
        {CodeBrokenChain, 7, false, 0},
        {CodeBrokenChain, 8, false, 0},
        {CodeBrokenChain, 9, false, 0},
        {CodeShortRead, 10, false, 0},
        {0, 11, true, 20},
        {0, 11, false, 0},
    };
    for (const bool buffered : {true, false}) {
        StartBufferedIo(buffered ? L : 0, nullptr);
        int32_t recordNumber = 0;
        int i = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "step " << i++ << (buffered ? " buffered" : " direct"));
            const Result r = ReadNext(L, recordNumber, 60);
            EXPECT_EQ(r.Status, step.status);
            EXPECT_EQ(r.RecordNumber, step.recordNumber);
            EXPECT_EQ(r.Complete, step.complete);
            // The length is compared only on success; after damage it is left open.
            if (step.status == 0) {
                EXPECT_EQ(r.Length, step.length);
            }
        }
        EndBufferedIo();
    }
}

TEST_F(VariableRecordTest, LengthAbove65535IsDamage) {
    // Two slots of the largest length claim 65529 + 65528 bytes.
    constexpr int32_t L = 65535;
    Bytes file(L, 0);
    // The sum is 131057, which would wrap to 65521 in 16 bits and seem to fit the 65535-byte
    // buffer. Each count is valid by itself, so only the total reveals the damage.
    Bytes first = MakeSlot(L, 0, 0, 65529, 2);
    Bytes second = MakeSlot(L, 1, 0x01, 65528, 0);
    file.insert(file.end(), first.begin(), first.end());
    file.insert(file.end(), second.begin(), second.end());
    WriteFileBytes("v.RWZ", file);
    OpenRaw("v.RWZ");
    int32_t recordNumber = 0;
    const Result r = ReadNext(L, recordNumber, 65535);
    EXPECT_EQ(r.Status, CodeBrokenChain);
    EXPECT_EQ(r.RecordNumber, 1);
}

TEST_F(VariableRecordTest, FailedReadInsideAChainIsReported) {
    WriteFileBytes("v.RWZ", BuildVariableDataFile(100, {PatternVariableRecord(250, 1)}));
    OpenRaw("v.RWZ");
    ArmOsFault({.Call = OsCall::Read, .Nth = 3});  // first word of slot 1, slot 1, slot 2
    int32_t recordNumber = 0;
    const Result r = ReadNext(100, recordNumber, 300);
    DisarmOsFaults();
    EXPECT_EQ(r.Status, CodeOsFailure);
    // Unlike damage, a failed read does not move past the record, so the caller can try it again.
    EXPECT_EQ(r.RecordNumber, 0);
    EXPECT_EQ(r.Length, 0);
}

TEST_F(VariableRecordTest, EnsureVariableRecordBufferIsGuardedAndOnlyGrows) {
    ExitEngine();
    EXPECT_FALSE(EnsureVariableRecordBuffer(10));
    EXPECT_EQ(StatusCode, CodeEngineNotStarted);
    ASSERT_EQ(InitEngine(0, 16), 16);
    EXPECT_TRUE(EnsureVariableRecordBuffer(500));
    EXPECT_TRUE(StatusOk);
    // The buffer may be larger than asked for, so the later steps work from the reported size.
    const uint16_t size = VariableRecordBufferSize();
    EXPECT_GE(size, 500);
    const uint64_t allocations = AllocCount();
    // An equal or smaller request must be met without a new allocation.
    EXPECT_TRUE(EnsureVariableRecordBuffer(size));
    EXPECT_TRUE(EnsureVariableRecordBuffer(20));
    EXPECT_EQ(AllocCount(), allocations);
    EXPECT_EQ(VariableRecordBufferSize(), size);
    // At 65535, size + 1 would wrap to 0 in the cast.
    if (size < 65535) {
        ArmAllocFault(1);
        EXPECT_FALSE(EnsureVariableRecordBuffer(static_cast<uint16_t>(size + 1)));
        DisarmAllocFault();
        EXPECT_TRUE(StatusOk);  // the caller reports it
        // A failed growth leaves no buffer at all, not the old one, and a later call has to build
        // it anew.
        EXPECT_EQ(VariableRecordBufferSize(), 0);
        EXPECT_TRUE(EnsureVariableRecordBuffer(static_cast<uint16_t>(size + 1)));
        EXPECT_EQ(VariableRecordBufferSize(), size + 1);
    }
}

TEST_F(VariableRecordTest, DeleteRecordChainFreesEverySlotOfTheChain) {
    OpenNewTable("v", 40);
    const std::vector<Bytes> records = {PatternVariableRecord(50, 1), PatternVariableRecord(100, 2),
                                        PatternVariableRecord(20, 3)};
    for (const Bytes& r : records) WriteVariableRecord(*table_, r.data(), static_cast<uint16_t>(r.size()));
    ASSERT_TRUE(StatusOk);
    ASSERT_EQ(DataSlotCount(table_), 7);  // 2 + 3 + 1 slots
    // The 100-byte record holds slots 3, 4 and 5, as 34 + 33 + 33 bytes.
    DeleteRecordChain(table_, 3);
    ASSERT_TRUE(StatusOk) << StatusCode;
    CloseIt();
    const Bytes file = ReadFileBytes("v.RWZ");
    const Bytes before = BuildVariableDataFile(40, records);
    const DataHeaderView h = ReadDataHeader(file);
    // Slots are freed in chain order, each becoming the new head of the free list, so the list
    // runs 5, 4, 3 and ends with -1.
    EXPECT_EQ(h.FreeHead, 5);
    EXPECT_EQ(h.FreeCount, 3);
    // Freeing slots does not shrink the file's range, even next to the last record.
    EXPECT_EQ(h.HighestSlot, 6);
    EXPECT_EQ(I32At(SlotBytes(file, 40, 5), 0), 4);
    EXPECT_EQ(I32At(SlotBytes(file, 40, 4), 0), 3);
    EXPECT_EQ(I32At(SlotBytes(file, 40, 3), 0), -1);
    // The neighbouring records must keep every byte.
    for (int32_t s : {1, 2, 6}) EXPECT_TRUE(SameBytes(SlotBytes(before, 40, s), SlotBytes(file, 40, s))) << s;
    OpenRaw("v.RWZ");
    const std::vector<Bytes> left = ReadAll(40, 200);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(SameBytes(records[0], left[0]));
    EXPECT_TRUE(SameBytes(records[2], left[1]));
}

TEST_F(VariableRecordTest, DeleteRecordChainChecks) {
    OpenNewTable("v", 40);
    const Bytes record = PatternVariableRecord(100, 1);
    WriteVariableRecord(*table_, record.data(), 100);
    struct Case {
        int32_t recordNumber, code;
    };
    // The record fills slots 1 to 3, so 4 is the first number past the end.
    for (const Case c : {Case{0, CodeBadRecordNumber}, Case{-1, CodeBadRecordNumber}, Case{4, CodeBadRecordNumber}}) {
        DeleteRecordChain(table_, c.recordNumber);
        EXPECT_EQ(StatusCode, c.code) << c.recordNumber;
    }
    DeleteRecordChain(nullptr, 1);
    EXPECT_EQ(StatusCode, CodeBadHandle);
    CloseIt();
    OpenTable(table_, "v", OpenReadOnly);
    ASSERT_TRUE(StatusOk);
    DeleteRecordChain(table_, 1);
    EXPECT_EQ(StatusCode, CodeReadOnlyTable);
    CloseIt();
    // The refused calls must have left the file unchanged, header included.
    EXPECT_TRUE(SameBytes(BuildVariableDataFile(40, {record}), ReadFileBytes("v.RWZ")));
}

TEST_F(VariableRecordTest, DeleteRecordChainStopsAtALinkThatDoesNotLeadForward) {
    OpenNewTable("v", 40);
    const Bytes record = PatternVariableRecord(100, 1);  // slots 1, 2, 3
    WriteVariableRecord(*table_, record.data(), 100);
    CloseIt();
    Bytes file = ReadFileBytes("v.RWZ");
    // Slot 2 starts at 80 and its link sits in the last 4 of its 40 bytes, at offset 36.
    PutI32(file, 2 * 40 + 36, 1);  // slot 2 links back to slot 1
    WriteFileBytes("v.RWZ", file);
    OpenTable(table_, "v", OpenWritable);
    ASSERT_TRUE(StatusOk);
    DeleteRecordChain(table_, 1);
    EXPECT_EQ(StatusCode, CodeBrokenChain);
    CloseIt();
    const DataHeaderView h = ReadDataHeader(ReadFileBytes("v.RWZ"));
    // Slots are freed as the chain is walked, so those before the bad link stay freed. Following
    // the link would free slot 1 a second time; slot 3 is never reached.
    EXPECT_EQ(h.FreeCount, 2);  // slots 1 and 2, each once
    EXPECT_EQ(h.FreeHead, 2);
}

}  // namespace
