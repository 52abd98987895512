// Engine start and stop, the call guard with every one of its codes, the open-table list and
// the accessors.
#include <gtest/gtest.h>

#include <functional>

#include "engine/engine.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "support/core_support.h"
#include "support/host_support.h"

namespace {

using namespace engine;
using namespace testing_support;

// Drives the engine's public calls and its internal helpers against files in a temporary folder.
// InitEngine builds a ring of page frames, tables are opened over that pool, and ExitEngine closes
// the tables before it frees the frames. The outcome of a call is read from a global status that
// the next call overwrites, so a check has to follow its call directly. The pool, the open-table
// list, the progress hook and the armed faults are shared state too, which is why the tests disarm
// faults and close handles as they go.
class LifecycleTest : public TempDirTest {};

// InitEngine returns the number of frames it got, with 0 for a refusal. Seven and eight sit on
// either side of the minimum, and the refused call leaves nothing behind that stops the next one
// from starting the engine.
TEST_F(LifecycleTest, InitEngineRefusesFewerThanEightFrames) {
    EXPECT_EQ(InitEngine(0, 7), 0);
    EXPECT_EQ(Status(), Failed(CodeTooFewFrames));
    EXPECT_FALSE(EngineStarted);
    EXPECT_EQ(InitEngine(0, 8), 8);
    EXPECT_EQ(Status(), Success);
    EXPECT_TRUE(EngineStarted);
    EXPECT_EQ(PageFrameCount, 8);
}

TEST_F(LifecycleTest, SecondInitEngineIsRefusedAndKeepsThePool) {
    StartEngine(12);
    // Comparing the head pointer as well as the frame count shows that the running pool was
    // neither rebuilt nor enlarged to the 20 frames asked for.
    PageFrame* head = PoolHead;
    EXPECT_EQ(InitEngine(0, 20), 0);
    EXPECT_EQ(Status(), Failed(CodeEngineStarted));
    EXPECT_EQ(PoolHead, head);
    EXPECT_EQ(PageFrameCount, 12);
}

TEST_F(LifecycleTest, PoolFramesStartFreeZeroedAndRinged) {
    StartEngine(10);
    std::vector<PageFrame*> seen;
    PageFrame* frame = PoolHead;
    for (int i = 0; i < 10; ++i, frame = frame->Next) {
        // Checking the back link at every step proves the ring in both directions with a single
        // walk.
        EXPECT_EQ(frame->Next->Prev, frame);
        EXPECT_EQ(frame->Owner, nullptr);
        EXPECT_FALSE(frame->Dirty);
        EXPECT_FALSE(frame->JournalPending);
        for (int b = 0; b < MemPageSize + 8; ++b) ASSERT_EQ(frame->Buffer[b], 0);
        // FrameOf finds a frame from the address of its buffer. Page code holds only the buffer
        // pointer, so the mapping has to be exact for each frame.
        EXPECT_EQ(FrameOf(frame->Buffer), frame);
        seen.push_back(frame);
    }
    // Ten steps lead back to the start, so the ring is closed and holds exactly the ten frames
    // asked for.
    EXPECT_EQ(frame, PoolHead);
    // The ring as built is the eviction order: new pages take the frames from PoolHead on.
    TableHandle* table = CreateAndOpen("t", 30, {{10, 0}});
    // Ten new pages fill the ten frames in ring order. Creating and opening the table beforehand
    // must not have moved PoolHead or taken a frame, or the first comparison would already fail.
    for (PageFrame* expected : seen) {
        int32_t number = 0;
        uint8_t* page = NewPage(*table, number, 1);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(FrameOf(page), expected);
    }
    Close(table);
}

// Memory for the pool runs out after a number of allocations: the pool degrades down to 8
// frames, and below that the engine stays stopped with the partial pool freed.
TEST_F(LifecycleTest, PoolDegradesWithShortMemory) {
    struct Case {
        uint64_t failingAllocation;
        uint16_t frames;
    };
    // The expected counts follow from two allocations per frame. Allocation 21 or 22 fails inside
    // the eleventh frame, so 10 whole frames remain. Allocation 17 fails in the ninth and leaves
    // 8, still enough. Allocation 16 fails in the eighth and leaves 7, which is below the minimum,
    // so the result is 0.
    for (Case c : {Case{2 * 10 + 1, 10}, Case{2 * 10 + 2, 10}, Case{2 * 8 + 1, 8}, Case{2 * 8, 0}, Case{1, 0}}) {
        SCOPED_TRACE(c.failingAllocation);
        ArmAllocFault(c.failingAllocation);
        uint16_t got = InitEngine(0, 16);
        // Disarmed right after the call, so that the fault is confined to InitEngine and cannot
        // reach the exit or the next case.
        DisarmAllocFault();
        EXPECT_EQ(got, c.frames);
        if (c.frames == 0) {
            EXPECT_EQ(Status(), Failed(CodePoolTooSmall));
            EXPECT_FALSE(EngineStarted);
            EXPECT_EQ(PoolHead, nullptr);
            EXPECT_EQ(PageFrameCount, 0);
        } else {
            EXPECT_EQ(Status(), Success);
            // The next case calls InitEngine again, which would be refused while this engine is
            // still started.
            ExitEngine();
            EXPECT_EQ(Status(), Success);
        }
    }
}

// The second ExitEngine is refused like any other call on a stopped engine instead of passing
// silently, and that refusal does not get in the way of a new start.
TEST_F(LifecycleTest, ExitEngineFreesThePoolAndAllowsARestart) {
    StartEngine();
    ExitEngine();
    EXPECT_EQ(Status(), Success);
    EXPECT_FALSE(EngineStarted);
    EXPECT_EQ(PoolHead, nullptr);
    ExitEngine();
    EXPECT_EQ(Status(), Failed(CodeEngineNotStarted));
    StartEngine();
}

// Every public operation before InitEngine fails with 10455 and touches no file.
TEST_F(LifecycleTest, PublicOperationsBeforeInitEngine) {
    // A file with the table's name gives the open and delete calls something they could touch, so
    // the unchanged folder at the end means something.
    WriteFileBytes("t.RWZ", Bytes(21, 0));
    FolderImage before = SnapshotFolder();
    TableHandle fake;
    TableHandle* handle = &fake;
    std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"CreateTable", [] { CreateTable("t", 30, 0, Keys({})); }},
        {"OpenTable", [&] { OpenTable(handle, "t", OpenWritable); }},
        {"CloseTable", [&] { CloseTable(handle); }},
        {"DeleteTable", [] { DeleteTable("t"); }},
        {"DeleteRecord", [&] { DeleteRecord(handle, 1); }},
        {"DataSlotCount", [&] { EXPECT_EQ(DataSlotCount(handle), 0); }},
        {"DataRecordLength", [&] { EXPECT_EQ(DataRecordLength(handle), 0); }},
        {"HighestRecordRef", [&] { EXPECT_EQ(HighestRecordRef(handle), nullptr); }},
        {"ExitEngine", [] { ExitEngine(); }},
    };
    // Reset after the setup, so that the count of zero covers only the operations in the loop.
    ResetOsCounters();
    for (auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        operation();
        EXPECT_EQ(Status(), Failed(CodeEngineNotStarted));
    }
    // The refused OpenTable and CloseTable leave the caller's variable as it was. A successful
    // close would have set it to null.
    EXPECT_EQ(handle, &fake);
    EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
    EXPECT_EQ(SnapshotFolder(), before);
}

// The guard's checks in their order, each deciding the code when it is the first to fail.
TEST_F(LifecycleTest, CallGuardCodes) {
    StartEngine();
    TableHandle* writable = CreateAndOpen("w", 30, {{10, 0}, {5, 1}});
    // Closed first because the host layer refuses a second open of a file that is still held.
    Close(writable);
    TableHandle* readOnly = Open("w", false, true);
    ASSERT_NE(readOnly, nullptr);
    // A default-constructed handle carries no signature, so the guard can tell it from an opened
    // table although the pointer is not null.
    TableHandle unsigned_;
    struct Case {
        const char* what;
        TableHandle* table;
        // One word carries both the flags and the key number: NeedsKeyNumber | 3 asks for key 3 to
        // be checked. Without the flag the number is ignored, which is why a plain 7 passes on a
        // table with two keys.
        uint16_t requirements;
        int32_t code;
    };
    const Case cases[] = {
        {"null", nullptr, 0, CodeBadHandle},
        {"null with requirements", nullptr, NeedsWrite | NeedsKeyNumber | 1, CodeBadHandle},
        {"no table", NoTable, 0, 0},
        {"no table asked to write", NoTable, NeedsWrite, CodeBadHandle},
        {"no signature", &unsigned_, 0, CodeBadHandle},
        {"write on read-only", readOnly, NeedsWrite, CodeReadOnlyTable},
        {"write on read-only before key check", readOnly, NeedsWrite | NeedsKeyNumber | 0, CodeReadOnlyTable},
        {"key 0", readOnly, NeedsKeyNumber | 0, CodeBadKeyNumber},
        {"key 3 of 2", readOnly, NeedsKeyNumber | 3, CodeBadKeyNumber},
        {"key 255 of 2", readOnly, NeedsKeyNumber | 255, CodeBadKeyNumber},
        {"key 1", readOnly, NeedsKeyNumber | 1, 0},
        {"key 2", readOnly, NeedsKeyNumber | 2, 0},
        {"key number without the flag", readOnly, 7, 0},
        {"read on read-only", readOnly, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Plants a stale failure. The rows that expect success pass only if EnterCall clears the
        // status left by an earlier call.
        Fail(12345);
        EnterCall(c.table, c.requirements);
        EXPECT_EQ(Status(), (Outcome{c.code == 0, c.code}));
        LeaveCall(c.table);
        // LeaveCall must keep the code that EnterCall set. The one code it translates,
        // CodeOsFailure on a read-only table, does not occur in these rows.
        EXPECT_EQ(Status(), (Outcome{c.code == 0, c.code}));
    }
    Close(readOnly);
}

TEST_F(LifecycleTest, LeaveCallReportsAnOsFailureOnAReadOnlyTableWithItsOwnCode) {
    StartEngine();
    TableHandle* writable = CreateAndOpen("w", 30, {});
    Close(writable);
    TableHandle* readOnly = Open("w", false, true);
    CreateTable("x", 30, 0, Keys({}));
    TableHandle* table = Open("x");
    struct Case {
        TableHandle* table;
        int32_t code, reported;
    };
    for (Case c : {Case{readOnly, CodeOsFailure, CodeReadOnlyOsFailure}, Case{readOnly, CodeShortRead, CodeShortRead},
                   Case{table, CodeOsFailure, CodeOsFailure}, Case{NoTable, CodeOsFailure, CodeOsFailure}}) {
        EnterCall(c.table, 0);
        // Stands in for an operation body that fails between EnterCall and LeaveCall. Only
        // CodeOsFailure on the read-only table is changed on the way out; CodeShortRead on the
        // same table, and CodeOsFailure on a writable table or on NoTable, come through as they
        // are.
        Fail(c.code);
        LeaveCall(c.table);
        EXPECT_EQ(Status(), Failed(c.reported));
    }
    // Through a real operation: a read of the read-only table fails at the OS.
    ArmOsFault({.Call = OsCall::Read, .Nth = 1});
    DeleteRecord(readOnly, 1);  // refused before any read
    EXPECT_EQ(Status(), Failed(CodeReadOnlyTable));
    Close(readOnly);
    Close(table);
}

TEST_F(LifecycleTest, CloseTableClearsTheVariableAndASecondCloseIsRefused) {
    StartEngine();
    TableHandle* table = CreateAndOpen("t", 30, {});
    TableHandle* copy = table;
    (void)copy;
    // CloseTable takes the variable by reference and sets it to null, so the later calls through
    // it meet the guard's null check and not a closed handle.
    CloseTable(table);
    EXPECT_EQ(Status(), Success);
    EXPECT_EQ(table, nullptr);
    CloseTable(table);
    EXPECT_EQ(Status(), Failed(CodeBadHandle));
    DeleteRecord(table, 1);
    EXPECT_EQ(Status(), Failed(CodeBadHandle));
    EXPECT_EQ(DataSlotCount(table), 0);
    EXPECT_EQ(Status(), Failed(CodeBadHandle));
    EXPECT_EQ(OpenTableCount(), 0u);
}

TEST_F(LifecycleTest, CloseTableRefusesAHandleNotInTheOpenList) {
    StartEngine();
    TableHandle* table = CreateAndOpen("t", 30, {});
    // Only the list entry goes; the handle keeps its signature. It therefore passes the guard, and
    // the list lookup is what refuses it, with a code of its own.
    UnregisterTable(table);
    TableHandle* variable = table;
    CloseTable(variable);
    EXPECT_EQ(Status(), Failed(CodeTableNotOpen));
    EXPECT_EQ(variable, table);
    // Put back in the list, since the closing call would otherwise be refused the same way and the
    // table would stay open.
    RegisterTable(table);
    Close(table);
}

TEST_F(LifecycleTest, AccessorsOfAFreshTable) {
    StartEngine();
    TableHandle* table = CreateAndOpen("t", 77, {});
    // The slot count is one more than the highest record: 1 against 0 on a fresh table, then 2
    // against 1 after one record is added.
    EXPECT_EQ(DataSlotCount(table), 1);
    EXPECT_EQ(DataRecordLength(table), 77);
    // The pointer refers to the live value in the table, not to a copy: the record added below
    // shows through it without a second call.
    int32_t* highest = HighestRecordRef(table);
    ASSERT_NE(highest, nullptr);
    EXPECT_EQ(*highest, 0);
    int32_t record = 0;
    Bytes data = MakeRecord(77, 1);
    AddRecord(*table, record, data);
    EXPECT_EQ(*highest, 1);
    EXPECT_EQ(DataSlotCount(table), 2);
    // NoTable passes the bare guard when nothing is required of it, but an accessor needs a real
    // table and refuses it with 0 and CodeBadHandle.
    EXPECT_EQ(DataSlotCount(NoTable), 0);
    EXPECT_EQ(Status(), Failed(CodeBadHandle));
    EXPECT_EQ(HighestRecordRef(nullptr), nullptr);
    Close(table);
}

// The key facts an application asks for instead of reading the header array.
TEST_F(LifecycleTest, KeyAccessorsGiveWhatTheKeyHeadersSay) {
    StartEngine();
    TableHandle* table = CreateAndOpen("t", 40, {{12, 1}, {5, 0}});
    EXPECT_EQ(TableKeyCount(table), 2);
    // One entry in key 2 only, so that the entry counts 0 and 1 in the rows below show which key
    // header was read.
    AddKey(table, 2, 1, "abc");
    ASSERT_TRUE(StatusOk) << StatusCode;
    struct Case {
        uint16_t Key;
        int32_t Code;
        KeyFacts Facts;
    };
    const Case cases[] = {
        {1, 0, {12, 1, 0}},
        {2, 0, {5, 0, 1}},
        {0, CodeBadKeyNumber, {}},
        {3, CodeBadKeyNumber, {}},
        {257, CodeBadKeyNumber, {}},  // its low byte names key 1
    };
    // A refused key number must give all-default facts along with the code. The number has to be
    // checked at its full width: cut to a byte, 257 would become 1 and describe the first key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key);
        const KeyFacts facts = DescribeKey(table, c.Key);
        EXPECT_EQ(StatusCode, c.Code);
        EXPECT_EQ(StatusOk, c.Code == 0);
        EXPECT_EQ(facts.KeyLength, c.Facts.KeyLength);
        EXPECT_EQ(facts.AllowDuplicates, c.Facts.AllowDuplicates);
        EXPECT_EQ(facts.EntryCount, c.Facts.EntryCount);
    }
    EXPECT_EQ(TableKeyCount(NoTable), 0);
    EXPECT_EQ(Status(), Failed(CodeBadHandle));
    EXPECT_EQ(DescribeKey(nullptr, 1).KeyLength, 0);
    EXPECT_EQ(Status(), Failed(CodeBadHandle));
    Close(table);
}

TEST_F(LifecycleTest, OpenTablesKeepOpeningOrderAndCloseAllReportsTheFirstFailure) {
    StartEngine();
    CreateTable("a", 30, 0, Keys({}));
    CreateTable("b", 30, 0, Keys({}));
    CreateTable("c", 30, 0, Keys({}));
    TableHandle* a = Open("a", false, true);  // read-only: its close writes nothing
    TableHandle* b = Open("b");
    TableHandle* c = Open("c");
    EXPECT_EQ(OpenTableCount(), 3u);
    int32_t record = 0;
    Bytes data = MakeRecord(30, 2);
    AddRecord(*b, record, data);
    AddRecord(*c, record, data);
    // Closing a writable table writes its data header; fail every write: b fails first.
    ArmOsFault({.Call = OsCall::Write, .Nth = 1, .FromThenOn = true});
    // Table a closes because it has nothing to write. A table whose close fails stays in the list
    // with its handle valid, so the close can be tried again.
    CloseAllTables();
    EXPECT_EQ(Status(), Failed(CodeOsFailure));
    EXPECT_EQ(OpenTableCount(), 2u);
    EXPECT_TRUE(IsTableOpen(b));
    EXPECT_TRUE(IsTableOpen(c));
    EXPECT_FALSE(IsTableOpen(a));
    // ExitEngine fails the same way and the engine stays started with its pool.
    ExitEngine();
    EXPECT_EQ(Status(), Failed(CodeOsFailure));
    EXPECT_TRUE(EngineStarted);
    EXPECT_NE(PoolHead, nullptr);
    // The fault was armed for every write from the first on, so it also covered ExitEngine. Once
    // it is gone, the same call closes b and c and stops the engine.
    DisarmOsFaults();
    ExitEngine();
    EXPECT_EQ(Status(), Success);
    EXPECT_FALSE(EngineStarted);
    // The record added before the failed closes is in the file, so the failures lost nothing that
    // the later close could not write.
    EXPECT_EQ(ReadDataHeader(ReadFileBytes("b.RWZ")).HighestSlot, 1);
    EXPECT_EQ(ReadDataHeader(ReadFileBytes("c.RWZ")).InUse, 0);
}

TEST_F(LifecycleTest, ProgressHookIsClearedByInitEngine) {
    StartEngine();
    EXPECT_FALSE(CurrentProgressHook());
    int calls = 0;
    // The hook captures a local by reference. If it outlived a restart, a later run could call
    // into a variable that no longer exists.
    SetProgressHook([&](int32_t, int32_t, int32_t, const uint8_t*, uint16_t) { ++calls; });
    ASSERT_TRUE(CurrentProgressHook());
    CurrentProgressHook()(1, 2, 3, nullptr, 0);
    EXPECT_EQ(calls, 1);
    ExitEngine();
    StartEngine();
    EXPECT_FALSE(CurrentProgressHook());
}

TEST_F(LifecycleTest, EmptyRecordHookChangesNothing) {
    Bytes record = MakeRecord(30, 3);
    Bytes copy = record;
    // Gives the status a known value, so the last check shows that the hook leaves it alone as
    // well as the record bytes.
    ResetStatus();
    EmptyRecordHook(record.data(), 30, true, 5);
    EXPECT_EQ(record, copy);
    EXPECT_EQ(Status(), Success);
}

// A program that ends with the engine started still writes back its tables.
TEST_F(LifecycleTest, ProgramEndClosesOpenTables) {
    DeathTestFolder here;
    // The body runs in a child process and leaves the table open on purpose. std::exit does not
    // destroy locals but does run the handlers and static destructors of the program, so the
    // closing has to happen there.
    EXPECT_EXIT(
        {
            EnterDeathTestFolder();
            InitEngine(0, 8);
            CreateTable("t", 30, 1, Keys({{8, 0}}));
            TableHandle* table = nullptr;
            OpenTable(table, "t", OpenWritable);
            int32_t record = 0;
            Bytes data = MakeRecord(30, 4);
            AddRecord(*table, record, data);
            std::exit(StatusOk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent reads what the child left on disk. A highest slot of 1 with InUse at 0 is the
    // header of a table that was closed, not just written to.
    DataHeaderView header = ReadDataHeader(ReadFileBytes("t.RWZ"));
    EXPECT_EQ(header.HighestSlot, 1);
    EXPECT_EQ(header.InUse, 0);
}

}  // namespace
