// RestructureTable: the conversion as a whole, its callbacks, and every outcome of a run
// (which files hold what afterwards), produced for real.

#include <cstring>
#include <vector>

#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "restructure_fixture.h"
#include "support/host_support.h"

namespace restructure_testing {
namespace {

// Counts the calls of one OS primitive in an undisturbed run.
uint64_t CallsInUndisturbedRun(const FolderImage& folder, OsCall call, const std::function<void()>& run) {
    RestoreFolder(folder);
    ResetOsCounters();
    run();
    EXPECT_TRUE(StatusOk);
    const uint64_t calls = OsCallCount(call);
    RestoreFolder(folder);
    return calls;
}

// ---- The conversion as a whole ----

TEST_F(RestructureTest, ConvertsEveryLiveRecordInOrderIntoConsecutiveSlots) {
    MakeUsda(3000);
    RunUsda();
    ASSERT_TRUE(StatusOk) << StatusCode;
    const Bytes file = ReadFileBytes("usda6.RWZ");
    const Bytes expected = ExpectedUsda();
    EXPECT_TRUE(SameBytes(expected, file));
    // The header on its own, field by field.
    const DataHeaderView h = ReadDataHeader(file);
    EXPECT_EQ(h.FreeHead, -1);
    EXPECT_EQ(h.FreeCount, 0);
    EXPECT_EQ(h.HighestSlot, 3000 - 432);  // 429 every 7th from 3, plus slots 1, 1500 and 3000
    EXPECT_EQ(h.SlotSize, NewLength);
    EXPECT_EQ(h.KeyCount, 0);
    EXPECT_EQ(h.InUse, 0);
    EXPECT_TRUE(SameBytes(Bytes(NewLength - 21, 0), Bytes(file.begin() + 21, file.begin() + NewLength)));
    EXPECT_EQ(file.size(), static_cast<size_t>(NewLength) * (h.HighestSlot + 1));
    // Kept records: the old bytes, then 103 zero bytes.
    int32_t next = 1;
    for (int32_t s = 1; s <= 3000; ++s) {
        const Bytes old = SlotBytes(oldData_, OldLength, s);
        if (!IsLiveSlot(old)) continue;
        Bytes want = old;
        want.resize(NewLength, 0);
        ASSERT_TRUE(SameBytes(want, SlotBytes(file, NewLength, next++))) << "old slot " << s;
    }
    EXPECT_EQ(next - 1, h.HighestSlot);
    // Index file, journal and saved copy are gone; the new table opens.
    EXPECT_FALSE(FileIsThere("usda6.IX"));
    EXPECT_FALSE(FileIsThere("usda6.DIA"));
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
    TableHandle* table = nullptr;
    OpenTable(table, "usda6", OpenWritable);
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(DataSlotCount(table), h.HighestSlot + 1);
    EXPECT_EQ(DataRecordLength(table), NewLength);
    CloseTable(table);
}

// The options form is the positional form by name: the same files, byte for byte.
TEST_F(RestructureTest, OptionsFormWritesWhatThePositionalFormWrites) {
    const FolderImage before = MakeUsda(500);
    RunUsda();
    ASSERT_TRUE(StatusOk) << StatusCode;
    const FolderImage positional = SnapshotFolder();
    RestoreFolder(before);
    RestructureTable("usda6", {.NewLength = NewLength, .OldLength = OldLength, .Converter = UsdaConverter()});
    ASSERT_TRUE(StatusOk) << StatusCode;
    EXPECT_EQ(SnapshotFolder(), positional);
}

TEST_F(RestructureTest, CallsEveryCallbackOncePerSlotWhateverTheHeaderSays) {
    MakeUsda(40);
    // The header claims nothing is deleted and fewer slots: every slot is still read.
    Bytes data = ReadFileBytes("usda6.RWZ");
    std::memset(data.data(), 0, 12);
    WriteFileBytes("usda6.RWZ", data);
    oldData_ = data;

    struct Event {
        char kind;  // 'r' hook as read, 'w' hook before write, 'c' converter, 'p' progress
        int32_t a = 0, b = 0, length = 0;
        uint8_t firstByteAfterWord = 0;
    };
    std::vector<Event> events;
    const RecordConverter usda = UsdaConverter();
    const RecordConverter converter = [&](uint8_t* oldRecord, uint8_t* newRecord, uint16_t& length) {
        events.push_back({'c', 0, 0, length, oldRecord[4]});
        return usda(oldRecord, newRecord, length);
    };
    const RecordHook hook = [&](uint8_t* record, int32_t length, bool asRead, int32_t hookValue) {
        events.push_back({asRead ? 'r' : 'w', hookValue, 0, length, record[4]});
    };
    SetProgressHook([&](int32_t key, int32_t read, int32_t written, const uint8_t* record, uint16_t length) {
        events.push_back({'p', read, written, length, record[4]});
        EXPECT_EQ(key, 0);
    });
    RestructureTable("usda6", NewLength, OldLength, false, 0, converter, hook, 4711);
    SetProgressHook(nullptr);
    ASSERT_TRUE(StatusOk) << StatusCode;

    size_t i = 0;
    int32_t written = 0;
    for (int32_t s = 1; s <= 40; ++s) {
        const Bytes old = SlotBytes(oldData_, OldLength, s);
        const bool live = IsLiveSlot(old);
        ASSERT_LT(i + 2, events.size());
        EXPECT_EQ(events[i].kind, 'r');
        EXPECT_EQ(events[i].a, 4711);
        EXPECT_EQ(events[i].length, OldLength);
        EXPECT_EQ(events[i].firstByteAfterWord, old[4]);
        ++i;
        EXPECT_EQ(events[i].kind, 'c');
        EXPECT_EQ(events[i].length, OldLength);
        ++i;
        if (live) {
            ++written;
            EXPECT_EQ(events[i].kind, 'w');
            EXPECT_EQ(events[i].length, NewLength);
            EXPECT_EQ(events[i].firstByteAfterWord, old[4]);
            ++i;
        }
        EXPECT_EQ(events[i].kind, 'p') << s;
        EXPECT_EQ(events[i].a, s);
        EXPECT_EQ(events[i].b, written);
        EXPECT_EQ(events[i].length, OldLength);
        EXPECT_EQ(events[i].firstByteAfterWord, old[4]);
        ++i;
    }
    EXPECT_EQ(i, events.size());
}

TEST_F(RestructureTest, HookChangesAreWhatIsConvertedAndWritten) {
    MakeUsda(20);
    const RecordHook hook = [](uint8_t* record, int32_t length, bool asRead, int32_t) {
        if (asRead)
            record[10] = 0xA1;  // seen by the converter
        else
            record[length - 1] = 0xB2;  // reaches the file
    };
    RunUsda("usda6", UsdaConverter(), hook);
    ASSERT_TRUE(StatusOk);
    const Bytes file = ReadFileBytes("usda6.RWZ");
    const int32_t kept = ReadDataHeader(file).HighestSlot;
    ASSERT_GT(kept, 0);
    for (int32_t s = 1; s <= kept; ++s) {
        const Bytes slot = SlotBytes(file, NewLength, s);
        EXPECT_EQ(slot[10], 0xA1);
        EXPECT_EQ(slot[NewLength - 1], 0xB2);
    }
}

TEST_F(RestructureTest, ConverterThatDropsEverythingLeavesAnEmptyTable) {
    MakeUsda(100);
    RunUsda("usda6", [](uint8_t*, uint8_t*, uint16_t&) { return false; });
    ASSERT_TRUE(StatusOk);
    const Bytes file = ReadFileBytes("usda6.RWZ");
    ASSERT_EQ(file.size(), static_cast<size_t>(NewLength));
    const DataHeaderView h = ReadDataHeader(file);
    EXPECT_EQ(h.HighestSlot, 0);
    EXPECT_EQ(h.FreeHead, -1);
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
}

TEST_F(RestructureTest, TrailingPartialSlotIsNotConverted) {
    MakeUsda(50, false, 300);
    int calls = 0;
    const RecordConverter usda = UsdaConverter();
    RunUsda("usda6", [&](uint8_t* o, uint8_t* n, uint16_t& l) {
        ++calls;
        return usda(o, n, l);
    });
    ASSERT_TRUE(StatusOk);
    EXPECT_EQ(calls, 50);
    EXPECT_TRUE(SameBytes(ExpectedUsda(), ReadFileBytes("usda6.RWZ")));
}

TEST_F(RestructureTest, HeaderOnlyOldFileGivesAnEmptyTable) {
    MakeUsda(0, false);
    RunUsda();
    ASSERT_TRUE(StatusOk);
    EXPECT_TRUE(SameBytes(ExpectedUsda(), ReadFileBytes("usda6.RWZ")));
}

TEST_F(RestructureTest, NewRecordBufferKeepsWhatThePreviousCallLeft) {
    MakeUsda(10, false);
    // A converter that writes only the first 447 bytes: the rest is what the previous record
    // left, and for the first record whatever the buffer held. Byte 500 is set once.
    int call = 0;
    RunUsda("usda6", [&](uint8_t* o, uint8_t* n, uint16_t&) {
        std::memcpy(n, o, OldLength);
        if (call++ == 0) n[500] = 0x77;
        return true;
    });
    ASSERT_TRUE(StatusOk);
    const Bytes file = ReadFileBytes("usda6.RWZ");
    for (int32_t s = 1; s <= 10; ++s) EXPECT_EQ(SlotBytes(file, NewLength, s)[500], 0x77) << s;
}

TEST_F(RestructureTest, UnbufferedRecordLengthsGiveTheSameConversion) {
    // Records above 16384 bytes are never buffered: every slot is read directly and every
    // record added one by one, with the same result.
    struct Case {
        int32_t oldLength, newLength;
    };
    for (const Case c : {Case{16385, 16400}, Case{447, 16385}, Case{16385, 550}}) {
        SCOPED_TRACE(testing::Message() << c.oldLength << " -> " << c.newLength);
        OldTable table;
        table.RecordLength = c.oldLength;
        table.Slots = 12;
        table.Deleted = {2, 7, 12};
        oldData_ = WriteOldTable(table);
        ResetOsCounters();
        RestructureTable("usda6", c.newLength, c.oldLength, false, 0,
                         GrowAndDropDeletedConverter(c.oldLength, c.newLength), EmptyRecordHook, 0);
        ASSERT_TRUE(StatusOk) << StatusCode;
        EXPECT_TRUE(SameFolder({{"usda6.RWZ", ExpectedFixedConversion(oldData_, c.oldLength, c.newLength,
                                                                      GrowAndDropDeleted(c.newLength))}},
                               SnapshotFolder()));
        if (c.oldLength > 16384) {
            EXPECT_GE(OsCallCount(OsCall::Read), 13u);  // one per slot, and the end
        }
        if (c.newLength > 16384) {
            EXPECT_GE(OsCallCount(OsCall::Write), 9u);  // one per record
        }
    }
}

// ---- Names ----

TEST_F(RestructureTest, SeparateSaveNameHoldsTheOldDataWhileTheRunLasts) {
    MakeUsda(30);
    bool sawSeparateCopy = false;
    const RecordHook hook = [&](uint8_t*, int32_t, bool, int32_t) {
        sawSeparateCopy = FileIsThere("keep.SAV") && !FileIsThere("usda6.SAV");
    };
    RunUsda("usda6;usda6;keep", UsdaConverter(), hook);
    ASSERT_TRUE(StatusOk) << StatusCode;
    EXPECT_TRUE(sawSeparateCopy);
    EXPECT_FALSE(FileIsThere("keep.SAV"));
    EXPECT_TRUE(SameBytes(ExpectedUsda(), ReadFileBytes("usda6.RWZ")));
}

TEST_F(RestructureTest, SeparateIndexPartNamesTheIndexFileThatIsRemoved) {
    MakeUsda(30);
    WriteFileBytes("other.IX", Bytes(100, 1));
    RunUsda("usda6;other");
    ASSERT_TRUE(StatusOk);
    EXPECT_FALSE(FileIsThere("other.IX"));
    EXPECT_TRUE(FileIsThere("usda6.IX"));  // not this table's index under that name
    EXPECT_FALSE(FileIsThere("usda6.DIA"));
    EXPECT_TRUE(SameBytes(ExpectedUsda(), ReadFileBytes("usda6.RWZ")));
}

TEST_F(RestructureTest, RenameThatFindsNoFileCopiesToASeparateSaveName) {
    MakeUsda(30);
    ArmOsFault({.Call = OsCall::Rename, .Nth = 1, .OsError = OsErrFileNotFound});
    RunUsda("usda6;usda6;keep");
    DisarmOsFaults();
    ASSERT_TRUE(StatusOk) << StatusCode;
    EXPECT_FALSE(FileIsThere("keep.SAV"));
    EXPECT_FALSE(FileIsThere("usda6.IX"));
    EXPECT_TRUE(SameBytes(ExpectedUsda(), ReadFileBytes("usda6.RWZ")));
}

// ---- Outcomes: which files hold what after each way a run can end ----

// Failures that leave every file as it was: refused lengths, a saved copy beside the data file,
// no memory for the scratch slot, no data file to move, a rename the OS refuses.
TEST_F(RestructureTest, OutcomeFailuresBeforeTheMoveTouchNothing) {
    struct Case {
        const char* what;
        int32_t newLength, oldLength;
        bool variable;
        int32_t code;
        std::function<void()> arrange = [] {};  // run on the folder of 30 records first
    };
    // The scratch slot cannot fail to grow once it is at its largest.
    const bool scratchCanGrow = VariableRecordBufferSize() < 65520;
    const Case cases[] = {
        {"fixed new length above 65535", 65536, 447, false, CodeRecordTooLong},
        {"fixed old length above 65535", 550, 65536, false, CodeRecordTooLong},
        {"variable new length above 65520", 65521, 447, true, CodeRecordTooLong},
        {"variable old length above 65520", 550, 65521, true, CodeRecordTooLong},
        {"new length below 21", 20, 447, false, CodeRecordTooShort},
        {"negative new length", -550, 447, false, CodeRecordTooShort},
        {"fixed old length 0", 550, 0, false, CodeRecordTooShort},
        {"variable old length below 21", 550, 20, true, CodeRecordTooShort},
        {"saved copy beside the data file", NewLength, OldLength, false, CodeSavedCopyAndData,
         [] { WriteFileBytes("usda6.SAV", Bytes(447 * 3, 0)); }},
        {"no memory for the scratch slot", 65520, 447, true, CodeNoMemoryRecordBuffers, [] { ArmAllocFault(1); }},
        {"no data file, no saved copy, no save name", NewLength, OldLength, false, CodeNoDataFile,
         [] { RestoreFolder({{"usda6.IX", Bytes(10, 1)}}); }},
        {"rename refused by the OS", NewLength, OldLength, false, CodeSaveRenameFailed,
         [] { ArmOsFault({.Call = OsCall::Rename, .Nth = 1}); }},
    };
    const FolderImage usda = MakeUsda(30);
    for (const Case& c : cases) {
        if (c.code == CodeNoMemoryRecordBuffers && !scratchCanGrow) continue;
        SCOPED_TRACE(c.what);
        RestoreFolder(usda);
        c.arrange();
        const FolderImage before = SnapshotFolder();
        RestructureTable("usda6", c.newLength, c.oldLength, c.variable, 0, UsdaConverter(), EmptyRecordHook, 0);
        DisarmAllocFault();
        DisarmOsFaults();
        EXPECT_FALSE(StatusOk);
        EXPECT_EQ(StatusCode, c.code);
        EXPECT_TRUE(SameFolder(before, SnapshotFolder()));
    }
}

TEST_F(RestructureTest, OutcomeSeparateSaveNameCopyFailsAfterTheIndexWasDeleted) {
    FolderImage before = MakeUsda(30);
    RunUsda("usda6;usda6;nofolder/keep");  // the rename finds no such folder, nor does the copy
    EXPECT_EQ(StatusCode, CodeShortWrite);
    before.erase("usda6.IX");
    EXPECT_TRUE(SameFolder(before, SnapshotFolder()));
}

TEST_F(RestructureTest, OutcomeSeparateSaveNameCopyMadeButDataFileNotDeleted) {
    FolderImage before = MakeUsda(30);
    // A reader holding the data file shared: the copy can read it, the deletion is refused.
    {
        testing_support::SharedReader reader("usda6.RWZ");
        ASSERT_TRUE(reader.Holding());
        ArmOsFault({.Call = OsCall::Rename, .Nth = 1, .OsError = OsErrFileNotFound});
        RunUsda("usda6;usda6;keep");
        DisarmOsFaults();
    }
    EXPECT_EQ(StatusCode, CodeOsFailure);
    before.erase("usda6.IX");
    before["keep.SAV"] = oldData_;
    EXPECT_TRUE(SameFolder(before, SnapshotFolder()));
}

TEST_F(RestructureTest, OutcomeCreateTableRefusedLeavesTheSavedCopyForALaterRun) {
    FolderImage before = MakeUsda(60);
    ArmAllocFault(1);  // the new table's handle
    RunUsda();
    DisarmAllocFault();
    EXPECT_EQ(StatusCode, CodeNoMemoryCreate);
    FolderImage expected = before;
    expected.erase("usda6.RWZ");
    expected["usda6.SAV"] = oldData_;  // index file and journal untouched
    EXPECT_TRUE(SameFolder(expected, SnapshotFolder()));
    // The next run converts the saved copy and deletes it.
    ASSERT_TRUE(RerunConverts());
}

TEST_F(RestructureTest, OutcomeCreateTableFailingAfterItsChecksRemovesIndexAndJournal) {
    MakeUsda(60);
    ArmOsFault({.Call = OsCall::Open, .Nth = 2});  // after the saved copy's check: creating the new data file
    RunUsda();
    DisarmOsFaults();
    EXPECT_EQ(StatusCode, CodeOsFailure);
    EXPECT_TRUE(SameFolder({{"usda6.SAV", oldData_}}, SnapshotFolder()));
    ASSERT_TRUE(RerunConverts());
}

// What was moved aside must hold slots of the old length, as its header says: a file of another
// length (put under the data file's name by another program after the caller looked) is moved
// back, a found saved copy of another length stays, and nothing else changes (10215).
TEST_F(RestructureTest, OutcomeDataOfAnotherRecordLengthIsMovedBackUntouched) {
    for (const char* name : {"usda6.RWZ", "usda6.SAV"}) {
        for (const int32_t length : {NewLength, 300}) {
            SCOPED_TRACE(std::string(name) + ", slots of " + std::to_string(length));
            RestoreFolder({});
            Bytes other(static_cast<size_t>(length) * 3, 0x55);
            PutI32(other, 0, -1);
            PutI32(other, 4, 0);
            PutI32(other, 8, 2);
            PutI32(other, 12, length);
            WriteFileBytes(name, other);
            WriteFileBytes("usda6.IX", Bytes(100, 0x49));
            const FolderImage before = SnapshotFolder();
            RunUsda();
            EXPECT_FALSE(StatusOk);
            EXPECT_EQ(StatusCode, CodeDataFileInconsistent);
            EXPECT_TRUE(SameFolder(before, SnapshotFolder()));
        }
    }
    // A file too short to hold a header is no table of the old length either.
    RestoreFolder({{"usda6.RWZ", Bytes(10, 0)}});
    RunUsda();
    EXPECT_EQ(StatusCode, CodeDataFileInconsistent);
    EXPECT_TRUE(SameFolder({{"usda6.RWZ", Bytes(10, 0)}}, SnapshotFolder()));
}

TEST_F(RestructureTest, OutcomeEngineStoppedFixedModeMovesTheDataFirst) {
    MakeUsda(20, false);
    ExitEngine();
    RunUsda();
    EXPECT_EQ(StatusCode, CodeEngineNotStarted);
    EXPECT_TRUE(SameFolder({{"usda6.SAV", oldData_}}, SnapshotFolder()));
    // Variable mode stops at its scratch slot, before anything is touched.
    RestructureTable("usda6", 550, 447, true, 0, UsdaConverter(), EmptyRecordHook, 0);
    EXPECT_EQ(StatusCode, CodeNoMemoryRecordBuffers);
    EXPECT_TRUE(SameFolder({{"usda6.SAV", oldData_}}, SnapshotFolder()));
}

// Failures after the new table was created, with the data moved by this run: the old data goes
// back under its name, the new table's files are gone.
TEST_F(RestructureTest, OutcomeLaterFailuresPutTheOldDataBack) {
    struct Case {
        const char* what;
        int32_t code;
        std::function<void()> arm;
        RecordConverter converter;
        RecordHook hook;
    };
    const RecordConverter usda = UsdaConverter();
    int count = 0;
    // Reads end with the empty refill and the short direct read; writes with the final flush
    // and the new header: these pick a block inside the copy loop.
    const FolderImage folder = MakeUsda(500);
    const uint64_t loopRead = CallsInUndisturbedRun(folder, OsCall::Read, [&] { RunUsda(); }) - 3;
    const uint64_t loopWrite = CallsInUndisturbedRun(folder, OsCall::Write, [&] { RunUsda(); }) - 2;
    const Case cases[] = {
        {"progress hook stops at the third record", CodeProgressStopped,
         [&] {
             SetProgressHook([&](int32_t, int32_t read, int32_t, const uint8_t*, uint16_t) {
                 if (read == 3) StatusOk = false;
             });
         },
         usda, EmptyRecordHook},
        {"converter fails", CodeRestructureCallback, [] {},
         [&](uint8_t* o, uint8_t* n, uint16_t& l) {
             if (++count == 40) {
                 StatusOk = false;
                 StatusCode = 1234;  // replaced by the operation's own code
             }
             return usda(o, n, l);
         },
         EmptyRecordHook},
        {"hook fails on a record as read", CodeRestructureCallback, [] {}, usda,
         [&](uint8_t*, int32_t, bool asRead, int32_t) {
             if (asRead && ++count == 100) StatusOk = false;
         }},
        {"hook fails before a record is written", CodeRestructureCallback, [] {}, usda,
         [&](uint8_t*, int32_t, bool asRead, int32_t) {
             if (!asRead && ++count == 100) StatusOk = false;
         }},
        {"writing a block fails", CodeOsFailure, [&] { ArmOsFault({.Call = OsCall::Write, .Nth = loopWrite}); }, usda, EmptyRecordHook},
        {"reading a block fails", CodeOsFailure, [&] { ArmOsFault({.Call = OsCall::Read, .Nth = loopRead}); }, usda, EmptyRecordHook},
        {"opening the new table fails", CodeOsFailure, [] { ArmOsFault({.Call = OsCall::Open, .Nth = 3}); }, usda,
         EmptyRecordHook},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FolderImage before = MakeUsda(500);
        count = 0;
        c.arm();
        RunUsda("usda6", c.converter, c.hook);
        DisarmOsFaults();
        SetProgressHook(nullptr);
        EXPECT_FALSE(StatusOk);
        EXPECT_EQ(StatusCode, c.code);
        EXPECT_TRUE(SameFolder({{"usda6.RWZ", oldData_}}, SnapshotFolder()));
        EXPECT_EQ(CurrentBufferedIo().ReadAhead || CurrentBufferedIo().WriteBehind, false);
        RestoreFolder(before);
    }
}

TEST_F(RestructureTest, OutcomeLaterFailureOfAResumedRunKeepsTheSavedCopy) {
    MakeUsda(200);
    std::filesystem::rename("usda6.RWZ", "usda6.SAV");
    RunUsda("usda6", [](uint8_t*, uint8_t*, uint16_t&) {
        StatusOk = false;
        return false;
    });
    EXPECT_EQ(StatusCode, CodeRestructureCallback);
    // The index file and journal went with the new table; the saved copy stays as found.
    EXPECT_TRUE(SameFolder({{"usda6.SAV", oldData_}}, SnapshotFolder()));
    ASSERT_TRUE(RerunConverts());
}

TEST_F(RestructureTest, OutcomeIncompleteNewTablePutsTheOldDataBack) {
    const FolderImage before = MakeUsda(500);
    const uint64_t writes = CallsInUndisturbedRun(before, OsCall::Write, [&] { RunUsda(); });
    struct Case {
        const char* what;
        uint64_t nthWrite;
    };
    // The last write is the new data header written by the close, the one before it the final
    // flush of the write-behind buffer.
    for (const Case c : {Case{"final flush fails", writes - 1}, Case{"closing the new table fails", writes}}) {
        SCOPED_TRACE(c.what);
        ArmOsFault({.Call = OsCall::Write, .Nth = c.nthWrite});
        RunUsda();
        EXPECT_TRUE(OsFaultFired());
        DisarmOsFaults();
        EXPECT_EQ(StatusCode, CodeOsFailure);
        EXPECT_TRUE(SameFolder({{"usda6.RWZ", oldData_}}, SnapshotFolder()));
        // Nothing is left open: a second run succeeds.
        ASSERT_TRUE(RerunConverts());
        RestoreFolder(before);
    }
}

TEST_F(RestructureTest, OutcomeSavedCopyNotRemovedBesideACompleteNewTable) {
    const FolderImage before = MakeUsda(500);
    struct Case {
        const char* what;
        OsCall call;
    };
    for (const Case c : {Case{"deleting the saved copy fails", OsCall::Delete},
                         Case{"closing the saved copy fails", OsCall::Close}}) {
        SCOPED_TRACE(c.what);
        // The saved copy's close and deletion are the last of their kind in a run.
        const uint64_t last = CallsInUndisturbedRun(before, c.call, [&] { RunUsda(); });
        ArmOsFault({.Call = c.call, .Nth = last});
        RunUsda();
        EXPECT_TRUE(OsFaultFired());
        DisarmOsFaults();
        EXPECT_EQ(StatusCode, CodeOsFailure);
        EXPECT_TRUE(SameFolder({{"usda6.RWZ", ExpectedUsda()}, {"usda6.SAV", oldData_}}, SnapshotFolder()));
        // Both files present: a further run refuses and changes nothing.
        const FolderImage after = SnapshotFolder();
        RunUsda();
        EXPECT_EQ(StatusCode, CodeSavedCopyAndData);
        EXPECT_TRUE(SameFolder(after, SnapshotFolder()));
        RestoreFolder(before);
    }
}

// ---- Record buffers ----

TEST_F(RestructureTest, NoMemoryForTheRecordBuffersFailsTheRunAndTouchesNothing) {
    // Records longer than any buffered block: nothing can be given back, so the record
    // buffers are the run's last allocations.
    constexpr int32_t Long = 20000;
    OldTable table;
    table.RecordLength = Long;
    table.Slots = 5;
    oldData_ = WriteOldTable(table);
    const FolderImage before = SnapshotFolder();
    const auto run = [&] {
        RestructureTable("usda6", Long + 10, Long, false, 0, GrowAndDropDeletedConverter(Long, Long + 10),
                         EmptyRecordHook, 0);
    };
    RestoreFolder(before);
    const uint64_t start = AllocCount();
    run();
    ASSERT_TRUE(StatusOk);
    const uint64_t allocations = AllocCount() - start;
    for (const uint64_t nth : {allocations - 1, allocations}) {
        RestoreFolder(before);
        ArmAllocFault(nth);
        run();
        EXPECT_TRUE(AllocFaultFired());
        DisarmAllocFault();
        EXPECT_EQ(StatusCode, CodeNoMemoryRecordBuffers) << nth;
        EXPECT_TRUE(SameFolder(before, SnapshotFolder())) << nth;
    }
    // With buffered access set up, every allocation failing from the record buffers on: the
    // buffers give everything back, then the run fails the same way.
    MakeUsda(100, false);
    const FolderImage usda = SnapshotFolder();
    const uint64_t usdaStart = AllocCount();
    RunUsda();
    ASSERT_TRUE(StatusOk);
    const uint64_t usdaAllocations = AllocCount() - usdaStart;
    RestoreFolder(usda);
    ArmAllocFault(usdaAllocations - 1, true);
    RunUsda();
    DisarmAllocFault();
    EXPECT_EQ(StatusCode, CodeNoMemoryRecordBuffers);
    EXPECT_TRUE(SameFolder(usda, SnapshotFolder()));
}

// ---- Variable-length records ----

class VariableRestructureTest : public RestructureTest {
protected:
    static constexpr int32_t OldSlot = 60;   // data area 54
    static constexpr int32_t NewSlot = 100;  // data area 94

    // Old chains of many lengths (several longer than the old slot and one of 3000 bytes),
    // with a deleted slot and two damaged chains among them.
    void MakeVariableFile() {
        records_.clear();
        for (int i = 0; i < 120; ++i) {
            const auto length = static_cast<uint16_t>(i == 60 ? 3000 : 1 + (i * 37) % 400);
            records_.push_back(PatternVariableRecord(length, static_cast<uint32_t>(i)));
        }
        std::vector<Bytes> slots;
        auto add = [&](const Bytes& record) {
            for (const Bytes& s : ChainSlots(OldSlot, record, static_cast<int32_t>(slots.size()) + 1))
                slots.push_back(s);
        };
        for (size_t i = 0; i < records_.size(); ++i) {
            add(records_[i]);
            if (i == 10) {
                Bytes deleted(OldSlot, 0x33);
                deleted[0] = 0xFF;  // a free-chain link
                slots.push_back(deleted);
            }
            if (i == 20 || i == 90) {
                Bytes broken(OldSlot, 0);
                broken[OldSlot - 6] = 55;  // more bytes than the data area holds
                slots.push_back(broken);
            }
        }
        Bytes file(OldSlot, 0);
        PutI32(file, 8, static_cast<int32_t>(slots.size()));
        PutI32(file, 12, OldSlot);
        for (const Bytes& s : slots) file.insert(file.end(), s.begin(), s.end());
        WriteFileBytes("usda6.RWZ", file);
        oldData_ = file;
    }

    // Keeps records whose length is not a multiple of 5 and appends ten bytes to them.
    RecordConverter Converter() {
        return [this](uint8_t* o, uint8_t* n, uint16_t& length) {
            seen_.push_back(length);
            if (length % 5 == 0) return false;
            std::memcpy(n, o, length);
            for (int i = 0; i < 10; ++i) n[length + i] = static_cast<uint8_t>(0xC0 + i);
            length = static_cast<uint16_t>(length + 10);
            return true;
        };
    }

    Bytes Expected() const {
        std::vector<Bytes> kept;
        for (const Bytes& r : records_) {
            if (r.size() % 5 == 0) continue;
            Bytes n = r;
            for (int i = 0; i < 10; ++i) n.push_back(static_cast<uint8_t>(0xC0 + i));
            kept.push_back(n);
        }
        return BuildVariableDataFile(NewSlot, kept);
    }

    static void PutI32(Bytes& b, size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    }

    std::vector<Bytes> records_;
    std::vector<uint16_t> seen_;
};

TEST_F(VariableRestructureTest, ConvertsEveryChainOnceSkippingDamage) {
    MakeVariableFile();
    RestructureTable("usda6", NewSlot, OldSlot, true, 10, Converter(), EmptyRecordHook, 0);
    ASSERT_TRUE(StatusOk) << StatusCode;
    EXPECT_TRUE(SameBytes(Expected(), ReadFileBytes("usda6.RWZ")));
    // The converter saw every record once, in order, also those read twice for their length.
    ASSERT_EQ(seen_.size(), records_.size());
    for (size_t i = 0; i < records_.size(); ++i) EXPECT_EQ(seen_[i], records_[i].size()) << i;
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
}

TEST_F(VariableRestructureTest, NegativeLengthDeltaGivesAFixedNewBuffer) {
    MakeVariableFile();
    uint16_t largest = 0;
    const RecordConverter inner = Converter();
    RestructureTable("usda6", NewSlot, OldSlot, true, -3010,
                     [&](uint8_t* o, uint8_t* n, uint16_t& l) {
                         largest = std::max(largest, l);
                         n[3009] = 1;  // the buffer is 3010 bytes whatever the record's length
                         return inner(o, n, l);
                     },
                     EmptyRecordHook, 0);
    ASSERT_TRUE(StatusOk) << StatusCode;
    EXPECT_EQ(largest, 3000);
    EXPECT_TRUE(SameBytes(Expected(), ReadFileBytes("usda6.RWZ")));
}

TEST_F(VariableRestructureTest, ConverterLengthBeyondTheNewBufferFailsTheRun) {
    MakeVariableFile();
    RestructureTable("usda6", NewSlot, OldSlot, true, 10,
                     [](uint8_t*, uint8_t*, uint16_t& l) {
                         l = static_cast<uint16_t>(l + 11);
                         return true;
                     },
                     EmptyRecordHook, 0);
    EXPECT_EQ(StatusCode, CodeRestructureCallback);
    EXPECT_TRUE(SameFolder({{"usda6.RWZ", oldData_}}, SnapshotFolder()));
}

}  // namespace
}  // namespace restructure_testing
