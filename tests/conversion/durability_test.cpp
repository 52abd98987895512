// The conversion survives being stopped anywhere. For a table with deleted slots and repeated
// codes, a run is stopped at every OS call (killed there: that call and every later one fail;
// or the disk full at that call alone), and a power cut is simulated after every change the
// run made (crash states built from the recorded writes, flushes, renames and deletes). After
// each, Start is pressed again, up to three times, and then:
//   - the last press reports success,
//   - every live record of the original table is a live record of the converted table or
//     dumped in a message file that still exists (usda6.MSG or a usda6-N.MSG set aside),
//   - the converted table passes tabletool's check --nutrient.
// Also: the user's own application stopped at every OS call of a journaled change (the engine's
// recovery runs before the judgement), and a second program pressing Start while the first is
// held after each change of its press (refused by the folder's lock).
// Plus one case per rule of the run: resume after a partial restructure, repair after an
// interrupted withdrawal, FIFO and device names refused without blocking, message files kept,
// an old saved copy beside a converted table refused, journals without a change ignored.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "app/conversion_tail.h"
#include "engine/engine.h"
#include "engine/journal_verdict.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "maintenance/reindex.h"
#include "maintenance/usda6_layout.h"
#include "support/conversion_support.h"
#include "support/crash_support.h"
#include "support/journal_support.h"
#include "support/test_support.h"
#include "tools/tabletool/tabletool.h"

namespace {

using namespace conversion_support;
using crash_support::Folder;

constexpr size_t OldSize = static_cast<size_t>(usda6::OldRecordLength);
constexpr size_t NewSize = static_cast<size_t>(usda6::NewRecordLength);

using crash_support::Stride;

// 36 foods, 3 deleted slots, and 4 foods whose NDB number repeats an earlier one (with their
// own descriptions, so every record's bytes are its own): the reindex withdraws 4 records.
std::vector<sample::Food> FoodsWithRepeatedCodes() {
    std::vector<sample::Food> foods = NumberedFoods(36);
    for (size_t i : {9u, 17u, 25u, 33u}) foods[i].NdbNumber = foods[i - 6].NdbNumber;
    return foods;
}

// The live records of an old-layout data file.
std::set<Bytes> LiveOldRecords(const Bytes& file) {
    std::set<Bytes> records;
    for (size_t at = OldSize; at + OldSize <= file.size(); at += OldSize)
        if (engine::GetI32(file, at) == 0) records.insert(Bytes(file.begin() + at, file.begin() + at + OldSize));
    return records;
}

// The old 447 bytes of every live converted record and of every record dumped in a message file.
std::set<Bytes> RecordsAccountedFor() {
    std::set<Bytes> records;
    const Bytes data = ReadFileBytes("usda6.RWZ");
    if (data.size() >= 21 && engine::GetI32(data, 12) == usda6::NewRecordLength)
        for (size_t at = NewSize; at + NewSize <= data.size(); at += NewSize)
            if (engine::GetI32(data, at) == 0) records.insert(Bytes(data.begin() + at, data.begin() + at + OldSize));
    // Records taken out by the reindex, and slots set aside from an old data file's tail.
    static const std::string dumpLines[] = {"Data record deleted - Dump follows\r\n", std::string(app::TailDumpLine)};
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("usda6", 0) != 0 || entry.path().extension() != ".MSG") continue;
        const Bytes message = ReadFileBytes(name);
        const std::string text(message.begin(), message.end());
        for (const std::string& dumpLine : dumpLines)
            for (size_t at = text.find(dumpLine); at != std::string::npos; at = text.find(dumpLine, at + 1)) {
                const size_t dump = at + dumpLine.size();
                if (dump + OldSize <= message.size())
                    records.insert(Bytes(message.begin() + dump, message.begin() + dump + OldSize));
            }
    }
    return records;
}

// Presses Start until a press succeeds, at most three times; the judgement of the result.
::testing::AssertionResult FinishedByPressingStart(const std::set<Bytes>& originals) {
    bool converted = false;
    std::string lines;
    for (int press = 0; press < 3 && !converted; ++press) {
        FakeView view;
        converted = PressStart(view);
        lines = view.Labels[1] + " | " + view.Labels[2] + " | " + view.Labels[4];
    }
    if (!converted) return ::testing::AssertionFailure() << "three presses did not finish: " << lines;
    const std::set<Bytes> accounted = RecordsAccountedFor();
    size_t lost = 0;
    for (const Bytes& record : originals) lost += accounted.contains(record) ? 0 : 1;
    if (lost != 0) return ::testing::AssertionFailure() << lost << " records lost";
    std::ostringstream report;
    tabletool::CheckOptions options;
    options.Nutrient = true;
    if (tabletool::Check(app::ConversionTableName, options, report) != tabletool::ExitSound)
        return ::testing::AssertionFailure() << "check --nutrient: " << report.str();
    return ::testing::AssertionSuccess();
}

class DurabilityTest : public testing_support::TempDirTest {
protected:
    // The sweeps flush thousands of times: in memory (tmpfs) where there is one, a flush costs
    // little and the test the same.
    void SetUp() override {
        TempDirTest::SetUp();
        if (std::filesystem::is_directory("/dev/shm")) {
            memoryFolder_ = "/dev/shm/durability-" + std::to_string(getpid()) + "-" + Dir().filename().string();
            std::filesystem::create_directory(memoryFolder_);
            std::filesystem::current_path(memoryFolder_);
        }
        MakeOldTable(FoodsWithRepeatedCodes(), {.Deleted = 3, .Duplicates = 0});
        before_ = SnapshotFolder();
        originals_ = LiveOldRecords(before_.at("usda6.RWZ"));
        ASSERT_EQ(originals_.size(), 36u);
    }
    void TearDown() override {
        if (!memoryFolder_.empty()) {
            std::filesystem::current_path(Dir());
            std::filesystem::remove_all(memoryFolder_);
        }
        TempDirTest::TearDown();
    }
    std::filesystem::path memoryFolder_;
    Folder before_;
    std::set<Bytes> originals_;
};

// As a withdrawal stopped before the close leaves the converted table: the deleted slots are
// linked to each other but the header still shows no free chain, and the table is in use.
void StopWithdrawalBeforeTheClose() {
    Bytes data = ReadFileBytes("usda6.RWZ");
    ASSERT_GT(engine::GetI32(data, 4), 0);
    engine::PutI32(data, 0, -1);
    engine::PutI32(data, 4, 0);
    data[20] = 1;
    WriteFileBytes("usda6.RWZ", data);
}

// ---- Stopped at every OS call ----
// (POSIX only: each stop is a forked child. Under wine a process per OS call would take
// minutes; the Windows build checks its primitives' faults and change records in-process.)
#ifndef _WIN32

enum class StopKind { Killed, DiskFull };

// Runs one press in a child process whose OS calls fail from call `nth` on (Killed) or at that
// call alone with "disk full" (DiskFull); true when the fault was reached.
bool PressStoppedAt(uint64_t nth, StopKind kind) {
    const pid_t child = fork();
    if (child == 0) {
        engine::ResetOsCounters();
        engine::ArmOsFault({.Call = engine::OsCall::Any, .Nth = nth, .FromThenOn = kind == StopKind::Killed,
                            .OsError = kind == StopKind::Killed ? engine::OsErrAccessDenied : engine::OsErrDiskFull, .ShortTransfer = false});
        FakeView view;
        app::RunConversion(view);
        _exit(engine::OsFaultFired() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

void SweepStops(const Folder& before, const std::set<Bytes>& originals, StopKind kind) {
    size_t tried = 0;
    for (uint64_t nth = 1;; nth += Stride()) {
        crash_support::RestoreFolder(before);
        const bool reached = PressStoppedAt(nth, kind);
        SCOPED_TRACE("stopped at OS call " + std::to_string(nth));
        ++tried;
        ASSERT_TRUE(FinishedByPressingStart(originals));
        if (!reached) break;
    }
    std::cout << "[ sweep    ] " << (kind == StopKind::Killed ? "killed" : "disk full") << " at " << tried
              << " OS calls, every one finished by pressing Start\n";
    EXPECT_GT(tried, 100u / Stride());
}

TEST_F(DurabilityTest, RunKilledAtEveryOsCallIsFinishedByPressingStart) {
    SweepStops(before_, originals_, StopKind::Killed);
    // The press that repairs an interrupted withdrawal, killed in its turn.
    crash_support::RestoreFolder(before_);
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    StopWithdrawalBeforeTheClose();
    SweepStops(SnapshotFolder(), originals_, StopKind::Killed);
}

TEST_F(DurabilityTest, DiskFullAtEveryOsCallIsFinishedByPressingStart) {
    SweepStops(before_, originals_, StopKind::DiskFull);
}

// ---- The user's own application stopped mid-change ----
// The application opens usda6 in journal mode; one change of it (a record deleted, a record
// added, a key added) is stopped at every OS call. Then Start is pressed until the table is
// converted: the engine's recovery rolls the half-made change back first, so every record of
// the table as it stood before the change is kept (a deletion that reached its commit point is
// the user's and may stay). Both an old table with its own index and a converted table.

enum class AppChange { DeleteRecord, AddRecord, AddKey };

// Runs the change in a child process whose OS calls fail from call `nth` on (counted from the
// change, the table already open); true when the kill was reached.
bool AppChangeKilledAt(uint64_t nth, AppChange change, int32_t slot) {
    const pid_t child = fork();
    if (child == 0) {
        engine::InitEngine(0, 16);
        engine::TableHandle* table = nullptr;
        engine::OpenTable(table, app::ConversionTableName, engine::OpenJournaled);
        if (!engine::StatusOk) _exit(2);
        engine::ResetOsCounters();
        engine::ArmOsFault({.Call = engine::OsCall::Any, .Nth = nth, .FromThenOn = true,
                            .OsError = engine::OsErrAccessDenied, .ShortTransfer = false});
        switch (change) {
            case AppChange::DeleteRecord:
                engine::DeleteRecord(table, slot);
                break;
            case AppChange::AddRecord: {
                const sample::OldRecord old = sample::MakeOldRecord({"77777", "NEW FOOD,RAW", "New food, raw"});
                Bytes record(old.begin(), old.end());
                record.resize(static_cast<size_t>(engine::DataRecordLength(table)), 0);
                int32_t number = 0;
                engine::AddRecord(*table, number, record);
                break;
            }
            case AppChange::AddKey:
                engine::AddKey(table, 1, slot, "NEW KEY FOR AN OLD RECORD");
                break;
        }
        engine::CloseTable(table);
        _exit(engine::OsFaultFired() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the application could not open usda6";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// The first live slot of the data file from `from` on, and its old 447 bytes.
std::pair<int32_t, Bytes> LiveSlotFrom(int32_t from) {
    const Bytes data = ReadFileBytes("usda6.RWZ");
    const size_t slotSize = static_cast<size_t>(engine::GetI32(data, 12));
    for (size_t slot = static_cast<size_t>(from); (slot + 1) * slotSize <= data.size(); ++slot)
        if (engine::GetI32(data, slot * slotSize) == 0)
            return {static_cast<int32_t>(slot), Bytes(data.begin() + static_cast<std::ptrdiff_t>(slot * slotSize),
                                                      data.begin() + static_cast<std::ptrdiff_t>(slot * slotSize + OldSize))};
    ADD_FAILURE() << "no live slot";
    return {0, {}};
}

size_t SweepAppChange(const Folder& before, const std::set<Bytes>& originals, AppChange change) {
    crash_support::RestoreFolder(before);
    const auto [slot, target] = LiveSlotFrom(5);
    size_t tried = 0;
    for (uint64_t nth = 1;; nth += Stride()) {
        crash_support::RestoreFolder(before);
        const bool reached = AppChangeKilledAt(nth, change, slot);
        SCOPED_TRACE("application stopped at OS call " + std::to_string(nth));
        ++tried;
        // With a change still in the journal, the table before the change is the one to keep.
        const bool pending = FileIsThere("usda6.DIA") && ReadFileBytes("usda6.DIA").size() > 1;
        std::set<Bytes> kept = originals;
        if (change == AppChange::DeleteRecord && !pending) kept.erase(target);
        EXPECT_TRUE(FinishedByPressingStart(kept));
        if (!reached) break;
    }
    return tried;
}

// As the user's application found usda6 before the conversion: the old table with its own
// index of the two nutrient keys (a repeated code is reported, its record kept).
void GiveOldTableItsIndex() {
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    bool messageWritten = false;
    engine::ReindexTable(app::ConversionTableName, usda6::NutrientKeyCount, usda6::NutrientKeyDefinitions(), false,
                         usda6::BuildNutrientKey, false, messageWritten, engine::EmptyRecordHook, 0);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::ExitEngine();
    std::filesystem::remove("usda6.MSG");
    ASSERT_TRUE(FileIsThere("usda6.IX"));
}

TEST_F(DurabilityTest, ApplicationStoppedMidChangeLosesNoRecordToTheConversion) {
    GiveOldTableItsIndex();
    const Folder oldTable = SnapshotFolder();
    ASSERT_EQ(LiveOldRecords(oldTable.at("usda6.RWZ")), originals_);
    crash_support::RestoreFolder(before_);
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const Folder converted = SnapshotFolder();
    size_t tried = 0;
    for (const auto& [what, folder] : {std::pair{"old table", &oldTable}, std::pair{"converted table", &converted}})
        for (AppChange change : {AppChange::DeleteRecord, AppChange::AddRecord, AppChange::AddKey}) {
            SCOPED_TRACE(std::string(what) + ", change " + std::to_string(static_cast<int>(change)));
            tried += SweepAppChange(*folder, originals_, change);
        }
    std::cout << "[ sweep    ] application stopped at " << tried
              << " OS calls of its journaled changes, every one finished by pressing Start\n";
    EXPECT_GT(tried, 60u / Stride());
}

// ---- Two programs pressing Start in one folder ----
// Program A is held right after each change its press makes (a pipe handshake from the change
// recorder) while program B presses: B is refused at once, changing nothing; A then finishes,
// and no record is lost.

struct Hold {
    int toParent = -1, fromParent = -1;
    size_t point = 0, seen = 0;
};

void HoldAtChange(const engine::OsChange&, void* context) {
    Hold& hold = *static_cast<Hold*>(context);
    if (++hold.seen != hold.point) return;
    char byte = 1;
    if (write(hold.toParent, &byte, 1) != 1 || read(hold.fromParent, &byte, 1) != 1) _exit(3);
}

// Starts program A's press held at change `point`; true when it got there (A then waits for a
// byte on `release`), false when its press ended first.
bool StartPressHeldAt(size_t point, pid_t& child, int& release) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return false;
    child = fork();
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        Hold hold{.toParent = up[1], .fromParent = down[0], .point = point};
        engine::SetOsChangeRecorder(HoldAtChange, &hold);
        FakeView view;
        const bool converted = PressStart(view);
        engine::SetOsChangeRecorder(nullptr, nullptr);
        _exit(converted ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    release = down[1];
    char byte = 0;
    const bool held = read(up[0], &byte, 1) == 1;
    close(up[0]);
    return held;
}

TEST_F(DurabilityTest, SecondProgramPressingWhileTheFirstWorksIsRefusedAndNothingIsLost) {
    size_t tried = 0;
    for (size_t point = 1;; point += Stride()) {
        crash_support::RestoreFolder(before_);
        SCOPED_TRACE("program A held after change " + std::to_string(point));
        pid_t first = 0;
        int release = -1;
        const bool held = StartPressHeldAt(point, first, release);
        if (held) {
            ++tried;
            const Folder during = SnapshotFolder();
            FakeView second;
            EXPECT_FALSE(PressStart(second));
            EXPECT_EQ(second.Labels, RefusedLabels(app::TextAnotherProgram));
            EXPECT_EQ(SnapshotFolder(), during);
            const char byte = 1;
            EXPECT_EQ(write(release, &byte, 1), 1);
        }
        close(release);
        int status = 0;
        waitpid(first, &status, 0);
        if (!held) break;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "program A's press failed";
        ASSERT_TRUE(FinishedByPressingStart(originals_));
    }
    std::cout << "[ sweep    ] a second program pressed while the first was held after each of " << tried
              << " changes: refused every time, every record kept\n";
    EXPECT_GT(tried, 50u / Stride());
}
#endif

// ---- Power cut after every change ----

// One press from `before`, recorded; then every crash state of every point, each finished by
// pressing Start.
void SweepPowerCuts(const Folder& before, const std::set<Bytes>& originals, const std::string& what) {
    crash_support::RestoreFolder(before);
    std::vector<crash_support::Change> changes;
    {
        crash_support::ChangeLog log;
        FakeView view;
        ASSERT_TRUE(PressStart(view));
        changes = log.Changes();
    }
    size_t tried = 0, passed = 0;
    for (size_t point = 0; point <= changes.size(); point += Stride()) {
        for (const crash_support::CrashState& state : crash_support::CrashStates(before, changes, point)) {
            crash_support::RestoreFolder(state.Files);
            ++tried;
            const ::testing::AssertionResult result = FinishedByPressingStart(originals);
            if (result) ++passed;
            else ADD_FAILURE() << what << ", " << state.Description << ": " << result.message();
        }
    }
    std::cout << "[ sweep    ] power cut in " << what << " after each of " << changes.size() << " changes: " << passed
              << " of " << tried << " crash states finished with every record kept\n";
    EXPECT_EQ(passed, tried);
}

TEST_F(DurabilityTest, PowerCutAfterEveryChangeIsFinishedByPressingStart) {
    SweepPowerCuts(before_, originals_, "the conversion");
    // The press that repairs an interrupted withdrawal, cut short in its turn.
    crash_support::RestoreFolder(before_);
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    StopWithdrawalBeforeTheClose();
    SweepPowerCuts(SnapshotFolder(), originals_, "the repair");
}

// The old data file with a tail past its header's count: a zero slot, a slot holding a record's
// form (first word 0), a deleted slot's form, and a part slot. The press sets the two whole
// non-zero slots aside and cuts the tail off before the restructure; stopped or cut at any
// step of that, the next presses end with the counted records converted and both set-aside
// slots in a usda6-N.MSG.
Folder WithOldTail(std::set<Bytes>& originals) {
    Bytes data = ReadFileBytes("usda6.RWZ");
    Bytes record(OldSize, 0x3C), deleted(OldSize, 0);
    engine::PutI32(record, 0, 0);
    engine::PutI32(deleted, 0, 7);
    for (const Bytes& piece : {Bytes(OldSize, 0), record, deleted, Bytes(OldSize / 2, 0)})
        data.insert(data.end(), piece.begin(), piece.end());
    WriteFileBytes("usda6.RWZ", data);
    originals.insert(record);
    originals.insert(deleted);
    return SnapshotFolder();
}

#ifndef _WIN32
TEST_F(DurabilityTest, OldTailSetAsideAndCutSurvivesEveryStop) {
    std::set<Bytes> originals = originals_;
    const Folder before = WithOldTail(originals);
    // Killed only: a stop at each call fails that call like a full disk would, and every later
    // one too; a disk-full sweep here would double the time for the same steps.
    SweepStops(before, originals, StopKind::Killed);
}
#endif

TEST_F(DurabilityTest, OldTailSetAsideAndCutSurvivesEveryPowerCut) {
    std::set<Bytes> originals = originals_;
    SweepPowerCuts(WithOldTail(originals), originals, "the tail's set-aside and cut");
}

// ---- The rules, one case each ----

TEST_F(DurabilityTest, PartialNewFileBesideSavedCopyIsThrownAwayAndTheRestructureResumed) {
    // As a restructure killed mid-copy leaves it: the saved copy, a new data file holding a
    // 550-byte header and a few records but no final header, no index.
    testing_support::WriteFileBytes("usda6.SAV", before_.at("usda6.RWZ"));
    Bytes partial(NewSize * 4, 0);
    engine::PutI32(partial, 0, -1);
    engine::PutI32(partial, 12, usda6::NewRecordLength);
    WriteFileBytes("usda6.RWZ", partial);
    std::ostringstream report;
    EXPECT_EQ(tabletool::Check(app::ConversionTableName, {}, report), tabletool::ExitProblems);
    EXPECT_NE(report.str().find("saved copy: usda6.SAV is left over: a restructure stopped"), std::string::npos)
        << report.str();

    FakeView view;
    EXPECT_TRUE(PressStart(view));
    EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
    EXPECT_TRUE(FinishedByPressingStart(originals_));
}

TEST_F(DurabilityTest, InterruptedWithdrawalIsRepairedAndNoDumpIsLost) {
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const Bytes message = ReadFileBytes("usda6.MSG");
    StopWithdrawalBeforeTheClose();

    FakeView again;
    EXPECT_TRUE(PressStart(again));
    EXPECT_EQ(again.Labels[2], "Re-indexing...");
    EXPECT_EQ(again.Labels[4], "USDA6 restructured to the new format...");
    EXPECT_EQ(ReadFileBytes("usda6-1.MSG"), message);  // set aside before the reindex
    EXPECT_TRUE(FinishedByPressingStart(originals_));
    ExpectIndexesSound(32);
}

TEST_F(DurabilityTest, EachEarlierMessageFileIsSetAsideUnderTheNextNumber) {
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const Bytes message = ReadFileBytes("usda6.MSG");
    WriteFileBytes("usda6-1.MSG", Bytes{'o', 'l', 'd'});
    Bytes data = ReadFileBytes("usda6.RWZ");
    data[20] = 1;  // not closed cleanly: the next press reindexes
    WriteFileBytes("usda6.RWZ", data);

    FakeView again;
    EXPECT_TRUE(PressStart(again));
    EXPECT_EQ(ReadFileBytes("usda6-1.MSG"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(ReadFileBytes("usda6-2.MSG"), message);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));  // the records refused before are gone: nothing refused now
    EXPECT_TRUE(FinishedByPressingStart(originals_));
}

// The free chain is checked without memory that grows with the table: counted deleted slots,
// then a walk of exactly that many links read from the file. A chain that loops back (its
// count still right) never reaches -1 and is rebuilt.
TEST_F(DurabilityTest, FreeChainThatLoopsIsNotFinishedAndIsRebuilt) {
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    Bytes data = ReadFileBytes("usda6.RWZ");
    const DataHeader header = ReadDataHeader(data);
    ASSERT_EQ(header.FreeCount, 4);
    // The chain runs from the head down to the lowest deleted slot, whose link is -1: point
    // that link back at the head.
    int32_t slot = header.FreeHead;
    for (int step = 1; step < header.FreeCount; ++step) slot = engine::GetI32(data, static_cast<size_t>(slot) * NewSize);
    ASSERT_EQ(engine::GetI32(data, static_cast<size_t>(slot) * NewSize), -1);
    engine::PutI32(data, static_cast<size_t>(slot) * NewSize, header.FreeHead);
    WriteFileBytes("usda6.RWZ", data);

    FakeView again;
    EXPECT_TRUE(PressStart(again));
    EXPECT_EQ(again.Labels[2], "Re-indexing...");
    EXPECT_EQ(ReadDataHeader(ReadFileBytes("usda6.RWZ")).FreeCount, 4);
    EXPECT_TRUE(FinishedByPressingStart(originals_));
}

TEST_F(DurabilityTest, MessageFileNumbersNeverRunOut) {
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const Bytes message = ReadFileBytes("usda6.MSG");
    for (int number = 1; number <= 999; ++number) WriteFileBytes(app::KeptMessageFileName(number), Bytes{});
    Bytes data = ReadFileBytes("usda6.RWZ");
    data[20] = 1;  // not closed cleanly: the next press reindexes
    WriteFileBytes("usda6.RWZ", data);

    FakeView again;
    EXPECT_TRUE(PressStart(again));
    EXPECT_EQ(ReadFileBytes("usda6-1000.MSG"), message);
    EXPECT_EQ(ReadFileBytes("usda6-999.MSG"), Bytes{});
    EXPECT_TRUE(FinishedByPressingStart(originals_));
}

// The data of the user's application after the conversion: a food added with both its keys, in
// journal mode as the application works.
void EnterAFoodAfterTheConversion(const sample::Food& food) {
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, app::ConversionTableName, engine::OpenJournaled);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    const Bytes record = ConvertedRecord(food);
    int32_t number = 0;
    engine::AddRecord(*table, number, record);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    for (uint16_t key = 1; key <= 2; ++key) {
        engine::KeyString text;
        usda6::BuildNutrientKey(record.data(), key, text);
        engine::AddKey(table, key, number, text.View());
        ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    }
    engine::CloseTable(table);
    engine::ExitEngine();
}

TEST_F(DurabilityTest, OldSavedCopyBesideAConvertedTableWithNewDataIsRefusedAndTheDataKept) {
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const sample::Food food{"77777", "NEW FOOD,RAW", "New food, raw"};
    EnterAFoodAfterTheConversion(food);
    WriteFileBytes("usda6.SAV", before_.at("usda6.RWZ"));  // an old copy a backup tool put back
    const Folder files = SnapshotFolder();

    FakeView again;
    EXPECT_FALSE(PressStart(again));
    EXPECT_EQ(again.Labels, RefusedLabels(app::TextSavedBesideNewer));
    EXPECT_EQ(SnapshotFolder(), files);

    // The user removes the old copy: the table with the new food is found converted and sound.
    std::filesystem::remove("usda6.SAV");
    FakeView third;
    EXPECT_TRUE(PressStart(third));
    EXPECT_EQ(third.Labels[2], app::TextAlreadyConverted);
    std::set<Bytes> withNewFood = originals_;
    const Bytes added = ConvertedRecord(food);
    withNewFood.insert(Bytes(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(OldSize)));
    EXPECT_TRUE(FinishedByPressingStart(withNewFood));
}

// A journal that holds no change (none, 0 or 1 byte, or the clean form: reserved byte, end
// marker, one more byte for two keys) leaves a converted table finished; one the engine cannot
// replay (a record of no known kind, also behind a sound one) is refused before the recovery
// applies anything, and nothing changes either way.
TEST_F(DurabilityTest, JournalWithoutAChangeLeavesTheTableFinishedAndADamagedOneIsRefused) {
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const Folder converted = SnapshotFolder();
    struct Case {
        const char* what;
        Bytes journal;
        std::string_view line3;
    };
    for (const Case& c : {Case{"empty", Bytes{}, app::TextAlreadyConverted},
                          Case{"reserved byte only", Bytes{0}, app::TextAlreadyConverted},
                          Case{"clean", Bytes{0, 0xD0, 0x07, 0}, app::TextAlreadyConverted},
                          Case{"damaged", Bytes{0, 0xE7, 0x03, 0, 0, 0, 0}, app::TextJournalNotRolledBack},
                          // A before-image the replay would apply before it stopped at the damage.
                          Case{"damaged after a sound record",
                               testing_support::Journal({testing_support::HeaderRecord(
                                                             0, testing_support::DataImage(-1, 0, 5, 550, 2), -2),
                                                         Bytes{0xE7, 0x03, 0, 0}}),
                               app::TextJournalNotRolledBack}}) {
        SCOPED_TRACE(c.what);
        crash_support::RestoreFolder(converted);
        WriteFileBytes("usda6.DIA", c.journal);
        const Folder files = SnapshotFolder();
        FakeView view;
        const bool finished = c.line3 == app::TextAlreadyConverted;
        EXPECT_EQ(PressStart(view), finished);
        EXPECT_EQ(view.Labels[2], c.line3);
        EXPECT_EQ(SnapshotFolder(), files);
    }
}

// Journals no stop and no operation leaves, beside a converted table: a sound before-image of
// the data header counting 5 slots (an older header, far from the table's) followed by a record
// that cannot be one, and their siblings, one per record kind. The engine's verdict refuses each,
// naming the record; the press refuses before a byte is written (a replay stopping at the second
// record would have cut the table back to 5 slots); check names the record; the engine's own
// open refuses with the files whole, for the reason the verdict gave.
TEST_F(DurabilityTest, JournalNoOperationWroteIsRefusedWithEveryFileUnchanged) {
    using testing_support::DataHeaderView, testing_support::DataImage, testing_support::DiskPage,
        testing_support::HeaderRecord, testing_support::Journal, testing_support::PageRecord;
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const Folder converted = SnapshotFolder();
    const DataHeaderView header = ReadDataHeader(converted.at("usda6.RWZ"));
    ASSERT_GT(header.HighestSlot, 7);
    const int32_t slot = usda6::NewRecordLength;
    const Bytes older = HeaderRecord(0, DataImage(-1, 0, 5, slot, 2), -2);
    const Bytes noKeyHeader = HeaderRecord(1, Bytes(28, 0x11), -2);
    const Bytes pageFarOutside = PageRecord(1, DiskPage(1, 0, usda6::NutrientKey1Length, 1), 100000);
    struct Case {
        const char* what;
        Bytes journal;
        int record;  // the record the verdict refuses
    };
    const Case cases[] = {
        {"older header, then a key header that is none", Journal({older, noKeyHeader}), 1},
        {"older header, then a page far outside the index", Journal({older, pageFarOutside}), 1},
        {"a header one slot back, then a key header that is none",
         Journal({HeaderRecord(0, DataImage(-1, header.FreeCount, header.HighestSlot - 1, slot, 2), -2), noKeyHeader}), 2},
        {"a data header of another record length",
         Journal({HeaderRecord(0, DataImage(-1, header.FreeCount, header.HighestSlot, 447, 2), -2)}), 1},
        {"a data header of another key count",
         Journal({HeaderRecord(0, DataImage(-1, header.FreeCount, header.HighestSlot, slot, 1), -2)}), 1},
        {"a header record of a key the table lacks", Journal({HeaderRecord(3, Bytes(28, 0), -2)}), 1},
        {"a page record of a key the table lacks", Journal({PageRecord(3, DiskPage(1, 0, 5, 1), 1)}), 1},
        {"a page record of key 2 outside the file", Journal({PageRecord(2, DiskPage(1, 0, 5, 1), 100000)}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crash_support::RestoreFolder(converted);
        WriteFileBytes("usda6.DIA", c.journal);
        const Folder files = SnapshotFolder();
        FakeView view;
        EXPECT_FALSE(PressStart(view));
        EXPECT_EQ(view.Labels[2], app::TextJournalNotRolledBack);
        EXPECT_EQ(SnapshotFolder(), files);

        std::ostringstream report;
        EXPECT_EQ(tabletool::Check(app::ConversionTableName, {}, report), tabletool::ExitProblems);
        const std::string named = "refused: record " + std::to_string(c.record) + " at offset ";
        EXPECT_NE(report.str().find(named), std::string::npos) << report.str();

        ASSERT_GT(engine::InitEngine(0, 16), 0);
        engine::JournalVerdict verdict;
        engine::ReadJournalVerdict(app::ConversionTableName, verdict);
        EXPECT_EQ(verdict.Action, engine::JournalAction::Refuse);
        EXPECT_EQ(verdict.Record, c.record);
        engine::TableHandle* table = nullptr;
        engine::OpenTable(table, app::ConversionTableName, engine::OpenJournaled);
        EXPECT_EQ(engine::StatusCode, engine::CodeJournalReplay);
        EXPECT_STREQ(engine::DamageReason, verdict.Reason);
        engine::ExitEngine();
        EXPECT_EQ(SnapshotFolder(), files);
    }
}

#ifdef _WIN32
void StopHangingAfter(unsigned) {}  // opens on Windows do not wait for a writer
#else
void StopHangingAfter(unsigned seconds) { alarm(seconds); }
#endif

struct SpecialName {
    const char* name;
    const char* path;  // made a FIFO, or a folder
    bool fifo;
};
void PrintTo(const SpecialName& c, std::ostream* os) { *os << c.name; }

class SpecialNames : public DurabilityTest, public ::testing::WithParamInterface<SpecialName> {};

// The run must neither block on a FIFO nor touch anything while one of the table's names is
// not a regular file; tabletool reports such a table unreadable, also without blocking.
TEST_P(SpecialNames, AreRefusedWithoutBlockingAndNothingChanges) {
    const std::string path = GetParam().path;
    if (GetParam().fifo) {
#ifdef _WIN32
        GTEST_SKIP() << "Windows has no FIFOs";
#else
        if (FileIsThere(path)) std::filesystem::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
#endif
    } else {
        std::filesystem::create_directory(path);
    }
    const Folder files = SnapshotFolder();
    FakeView view;
    StopHangingAfter(20);  // a blocked open would hang the test: end it instead
    EXPECT_FALSE(PressStart(view));
    std::ostringstream report;
    const int checked = tabletool::Check(app::ConversionTableName, {}, report);
    StopHangingAfter(0);
    EXPECT_EQ(view.Labels, RefusedLabels(app::TextNotRegularFile));
    EXPECT_EQ(SnapshotFolder(), files);
    if (path == "usda6.RWZ") {  // the old table has no keys: its index is not opened
        EXPECT_EQ(checked, tabletool::ExitUnreadable) << report.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SpecialNames,
                         ::testing::Values(SpecialName{"FifoAsDataFile", "usda6.RWZ", true},
                                           SpecialName{"FifoAsSavedCopy", "usda6.SAV", true},
                                           SpecialName{"FifoAsIndex", "usda6.IX", true},
                                           SpecialName{"FifoAsMessageFile", "usda6.MSG", true},
                                           SpecialName{"FolderAsJournal", "usda6.DIA", false}),
                         [](const ::testing::TestParamInfo<SpecialName>& info) { return std::string(info.param.name); });

}  // namespace
