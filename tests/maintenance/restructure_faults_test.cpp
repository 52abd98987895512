// RestructureTable under injected failures: every OS call of a run fails in turn, and every
// allocation; after each the old data must be complete under its name or as the saved copy,
// and a second run must give the same new file as an undisturbed run. Also the streaming cost:
// one OS read and one OS write per block.
#include <cstdio>
#include <cstring>
#include <map>

#include "engine/os.h"
#include "engine/os_seam.h"
#include "restructure_fixture.h"

namespace restructure_testing {
namespace {

// Checks what a table conversion leaves behind when something fails partway. A Scenario holds the
// starting folder, the expected bytes and the run itself; Sweep repeats that run with the failure
// one point further along on each pass, and Classify sorts the resulting folder into an Outcome.
// The passes share the working folder, the engine and its global status, so a pass first restores
// the folder, restarts the engine and then arms the fault. The tests vary the table kind, the save
// name and the fault kind, and the last one counts OS calls without any fault.
enum class Outcome { Converted, OldDataInPlace, OldDataSaved, ConvertedCopyKept };

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::Converted: return "converted";
        case Outcome::OldDataInPlace: return "old data in place";
        case Outcome::OldDataSaved: return "old data as saved copy";
        case Outcome::ConvertedCopyKept: return "converted, saved copy kept";
    }
    return "?";
}

struct Scenario {
    FolderImage Original;  // the folder before a run
    Bytes OldData;         // the old data file's bytes
    Bytes ExpectedNew;     // the new data file of an undisturbed run
    // Must match the save part of the name that Run passes, because Classify treats any other new
    // file as a failure.
    std::string SaveFile = "usda6.SAV";
    std::function<void()> Run;
};

// Where the old data is after a run, checking that it is complete somewhere and that nothing
// but the table's own files is left.
::testing::AssertionResult Classify(const Scenario& s, const FolderImage& after, Outcome& outcome) {
    auto file = [&](const std::string& name) -> const Bytes* {
        auto it = after.find(name);
        return it == after.end() ? nullptr : &it->second;
    };
    // Files of the original folder may be missing afterwards, since a run removes the index file
    // and journal, but one that is still there must have its old bytes.
    for (const auto& [name, bytes] : after) {
        if (name == "usda6.RWZ" || name == s.SaveFile) continue;
        auto original = s.Original.find(name);
        if (original == s.Original.end() || original->second != bytes)
            return ::testing::AssertionFailure() << name << " is new or changed";
    }
    const Bytes* data = file("usda6.RWZ");
    const Bytes* saved = file(s.SaveFile);
    // A saved copy must be the old data; the data file beside it may be missing or the complete
    // new table. Without a saved copy the data file is the old data or the complete new table.
    const bool savedCopy = saved != nullptr;
    if (savedCopy && *saved != s.OldData) return ::testing::AssertionFailure() << "saved copy is not the old data";
    if (data == nullptr) {
        if (!savedCopy) return ::testing::AssertionFailure() << "old data lost: neither data file nor saved copy";
        outcome = Outcome::OldDataSaved;
    } else if (!savedCopy && *data == s.OldData) {
        // Old data under both names does not count as in place: it falls through to the comparison
        // with the new table and fails there.
        outcome = Outcome::OldDataInPlace;
    } else if (*data == s.ExpectedNew) {
        outcome = savedCopy ? Outcome::ConvertedCopyKept : Outcome::Converted;
    } else {
        return ::testing::AssertionFailure() << (savedCopy ? "data file beside the saved copy is not the complete new table"
                                                           : "data file is neither the old data nor the complete new table");
    }
    return ::testing::AssertionSuccess();
}

// Arm takes a number counted from 1. Fired has to be asked before Disarm, as Sweep does.
struct Injection {
    std::function<void(uint64_t)> Arm;
    std::function<bool()> Fired;
    std::function<void()> Disarm;
};

Injection OsFaultAtEachCall() {
    return {[](uint64_t n) { ArmOsFault({.Call = OsCall::Any, .Nth = n}); }, [] { return OsFaultFired(); }, [] { DisarmOsFaults(); }};
}
// With false just the n-th allocation fails and later ones succeed, so a run may recover; with
// true the n-th and all after it fail.
Injection AllocationFailure(bool fromThenOn) {
    return {[fromThenOn](uint64_t n) { ArmAllocFault(n, fromThenOn); }, [] { return AllocFaultFired(); },
            [] { DisarmAllocFault(); }};
}

// The ASSERT leaves this function alone, not its caller, which is why Sweep looks for fatal
// failures itself.
void RestartEngine() {
    if (EngineStarted) ExitEngine();
    ASSERT_EQ(InitEngine(0, 16), 16);
}

// Points leaves out the final pass in which nothing fired. A count under code 0 means the run
// succeeded despite the injected failure.
struct SweepSummary {
    int Points = 0;
    std::map<Outcome, int> Outcomes;
    std::map<int32_t, int> Codes;
};

// Fails the n-th injection point for n = 1, 2, ... until the injection no longer fires.
SweepSummary Sweep(const Scenario& s, const Injection& injection) {
    SweepSummary summary;
    for (uint64_t n = 1; n < 100000; ++n) {
        SCOPED_TRACE(testing::Message() << "failure point " << n);
        RestoreFolder(s.Original);
        // A fresh engine carries nothing over from the previous failure. Arming comes after the
        // restart, so n counts from the start of the run and not from the engine's own start.
        RestartEngine();
        injection.Arm(n);
        s.Run();
        // The result is copied before anything else runs, because status and fault state are
        // globals that the checks and the second run may change.
        const bool fired = injection.Fired();
        const bool ok = StatusOk;
        const int32_t code = StatusCode;
        injection.Disarm();
        SetProgressHook(nullptr);
        // Buffered access must be off again however the run ended.
        EXPECT_FALSE(CurrentBufferedIo().ReadAhead || CurrentBufferedIo().WriteBehind);
        // The initial value is Converted, so a point that Classify rejects is tallied there; the
        // failed expectation is what reveals it.
        Outcome outcome{};
        const FolderImage after = SnapshotFolder();
        EXPECT_TRUE(Classify(s, after, outcome));
        // With 50 failure points, n = 51 is the first that does not fire; that pass is an
        // undisturbed run and has to convert.
        if (!fired) {
            EXPECT_TRUE(ok) << code;
            EXPECT_EQ(outcome, Outcome::Converted);
            break;
        }
        ++summary.Points;
        ++summary.Outcomes[outcome];
        ++summary.Codes[code];
        EXPECT_EQ(ok, code == 0);
        // A complete new table with the saved copy still beside it must be reported as an error,
        // so success goes with Converted alone.
        EXPECT_EQ(ok, outcome == Outcome::Converted) << OutcomeName(outcome) << ", code " << code;
        // The fault is disarmed by now. The second run starts from whatever the failed one left,
        // and the new data file must end up alone in the folder.
        if (outcome == Outcome::OldDataInPlace || outcome == Outcome::OldDataSaved) {
            RestartEngine();
            s.Run();
            EXPECT_TRUE(StatusOk) << "second run: " << StatusCode;
            EXPECT_TRUE(SameFolder({{"usda6.RWZ", s.ExpectedNew}}, SnapshotFolder())) << "second run";
        } else if (outcome == Outcome::ConvertedCopyKept) {
            // The conversion is complete; a second run refuses to touch the pair.
            s.Run();
            EXPECT_EQ(StatusCode, CodeSavedCopyAndData);
            EXPECT_TRUE(SameFolder(after, SnapshotFolder()));
        }
        // Without a started engine the remaining passes would mean nothing.
        if (testing::Test::HasFatalFailure()) break;
    }
    return summary;
}

void Report(const char* what, const SweepSummary& summary) {
    std::printf("[ sweep    ] %s: %d failure points;", what, summary.Points);
    for (const auto& [outcome, count] : summary.Outcomes) std::printf(" %s %d;", OutcomeName(outcome), count);
    std::printf(" codes:");
    for (const auto& [code, count] : summary.Codes) std::printf(" %d x%d", code, count);
    std::printf("\n");
}

class RestructureFaultTest : public RestructureTest {
protected:
    // MakeUsda must come first, as it sets the oldData_ from which ExpectedUsda computes its bytes
    // independently of the run. The trial run then confirms that expectation. Run captures this,
    // so a scenario must not outlive its fixture.
    Scenario UsdaScenario(int32_t slots, const std::string& name = "usda6") {
        Scenario s;
        s.Original = MakeUsda(slots);
        s.OldData = oldData_;
        s.Run = [name, this] { RunUsda(name); };
        s.ExpectedNew = ExpectedUsda();
        RestoreFolder(s.Original);
        s.Run();
        EXPECT_TRUE(StatusOk);
        EXPECT_TRUE(SameBytes(s.ExpectedNew, ReadFileBytes("usda6.RWZ")));
        return s;
    }
};

TEST_F(RestructureFaultTest, EveryOsCallFailingInTurnNeverLosesTheOldData) {
    const Scenario s = UsdaScenario(1000);
    SweepSummary summary = Sweep(s, OsFaultAtEachCall());
    Report("fixed, OS calls", summary);
    // The 1000 slots fill 14 blocks of 73 old records and the 855 kept ones 15 blocks of 59 new
    // records, so block transfers alone give about 29 points.
    EXPECT_GT(summary.Points, 40);
    EXPECT_GT(summary.Outcomes[Outcome::OldDataInPlace], 0);
    EXPECT_GT(summary.Outcomes[Outcome::OldDataSaved], 0);
    EXPECT_GT(summary.Outcomes[Outcome::ConvertedCopyKept], 0);
}

TEST_F(RestructureFaultTest, EveryOsCallFailingInTurnWithASeparateSaveName) {
    Scenario s = UsdaScenario(300, "usda6;usda6;keep");
    s.SaveFile = "keep.SAV";
    Report("fixed, separate save name, OS calls", Sweep(s, OsFaultAtEachCall()));
}

TEST_F(RestructureFaultTest, EveryOsCallFailingInTurnWhenResumingFromASavedCopy) {
    Scenario s = UsdaScenario(300);
    RestoreFolder(s.Original);
    std::filesystem::rename("usda6.RWZ", "usda6.SAV");
    // The starting folder now has the saved copy and no data file; OldData and ExpectedNew still
    // hold because the bytes only changed name.
    s.Original = SnapshotFolder();
    SweepSummary summary = Sweep(s, OsFaultAtEachCall());
    Report("fixed, resumed, OS calls", summary);
    EXPECT_EQ(summary.Outcomes[Outcome::OldDataInPlace], 0);  // a found copy is never moved back
}

TEST_F(RestructureFaultTest, EveryAllocationFailingGivesTheSameResultOrACleanFailure) {
    const Scenario s = UsdaScenario(1000);
    for (const bool fromThenOn : {false, true}) {
        SweepSummary summary = Sweep(s, AllocationFailure(fromThenOn));
        Report(fromThenOn ? "fixed, allocations failing from the n-th on" : "fixed, n-th allocation failing",
               summary);
        // After a single failure the run may still get its buffers, so this code is demanded only
        // when allocations keep failing.
        if (fromThenOn) {
            EXPECT_GT(summary.Codes[CodeNoMemoryRecordBuffers], 0);
        }
    }
}

class VariableFaultTest : public RestructureFaultTest {
protected:
    // Lengths run from 1 to 300, plus one of 2500 bytes that needs at least 47 old slots with
    // their 54-byte data areas, so chains are read and written across many slots.
    Scenario VariableScenario() {
        std::vector<Bytes> records;
        for (int i = 0; i < 150; ++i)
            records.push_back(PatternVariableRecord(static_cast<uint16_t>(i == 70 ? 2500 : 1 + (i * 53) % 300),
                                                    static_cast<uint32_t>(i)));
        Scenario s;
        WriteFileBytes("usda6.RWZ", BuildVariableDataFile(60, records));
        s.OldData = ReadFileBytes("usda6.RWZ");
        s.Original = SnapshotFolder();
        // Has to follow the writing of the old file, since it turns the same records into the
        // expected converted ones.
        for (Bytes& r : records) r.insert(r.end(), {0xAA, 0xBB, 0xCC});
        s.ExpectedNew = BuildVariableDataFile(100, records);
        s.Run = [] {
            // The 3 is the room the new buffer gets beyond the record's length, exactly what the
            // converter appends; a longer result would fail the run.
            RestructureTable("usda6", 100, 60, true, 3,
                             [](uint8_t* o, uint8_t* n, uint16_t& length) {
                                 std::memcpy(n, o, length);
                                 n[length] = 0xAA;
                                 n[length + 1] = 0xBB;
                                 n[length + 2] = 0xCC;
                                 length = static_cast<uint16_t>(length + 3);
                                 return true;
                             },
                             EmptyRecordHook, 0);
        };
        s.Run();
        EXPECT_TRUE(StatusOk);
        EXPECT_TRUE(SameBytes(s.ExpectedNew, ReadFileBytes("usda6.RWZ")));
        return s;
    }
};

TEST_F(VariableFaultTest, EveryOsCallAndEveryAllocationFailingInTurn) {
    const Scenario s = VariableScenario();
    Report("variable, OS calls", Sweep(s, OsFaultAtEachCall()));
    Report("variable, n-th allocation failing", Sweep(s, AllocationFailure(false)));
    Report("variable, allocations failing from the n-th on", Sweep(s, AllocationFailure(true)));
}

// ---- Streaming cost ----

struct Cost {
    uint64_t Reads = 0, Writes = 0;
};

TEST_F(RestructureFaultTest, StreamsOneOsReadAndOneOsWritePerBlock) {
    auto measure = [&](int32_t slots) {
        MakeUsda(slots, false);
        // Reset after the table is built, so that the setup is not counted.
        ResetOsCounters();
        RunUsda();
        EXPECT_TRUE(StatusOk);
        EXPECT_TRUE(SameBytes(ExpectedUsda(), ReadFileBytes("usda6.RWZ")));
        return Cost{OsCallCount(OsCall::Read), OsCallCount(OsCall::Write)};
    };
    // The header-only run measures the fixed cost of opening, closing and headers, which is
    // subtracted below to leave the blocks alone.
    const Cost empty = measure(0);
    const Cost large = measure(10000);
    // Reads the file left by the 10000-slot run, so it must follow that measurement. Of the slots
    // 1432 are deleted and 8568 kept, which gives 137 blocks to read and 146 to write.
    const int32_t kept = ReadDataHeader(ReadFileBytes("usda6.RWZ")).HighestSlot;
    const uint64_t readBlocks = (10000 + 72) / 73;  // 73 records of 447 bytes per 32 KiB block
    const uint64_t writeBlocks = (kept + 58) / 59;  // 59 records of 550 bytes per block
    std::printf("[ stream   ] 10000 slots (%d kept): %llu reads, %llu writes; header-only table: %llu, %llu\n",
                kept, static_cast<unsigned long long>(large.Reads), static_cast<unsigned long long>(large.Writes),
                static_cast<unsigned long long>(empty.Reads), static_cast<unsigned long long>(empty.Writes));
    EXPECT_EQ(large.Reads - empty.Reads, readBlocks);
    EXPECT_EQ(large.Writes - empty.Writes, writeBlocks);
}

}  // namespace
}  // namespace restructure_testing
