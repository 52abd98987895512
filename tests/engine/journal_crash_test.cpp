// A power cut during a journal-mode operation, after every change it made. AddRecord (into a
// free slot and appended), DeleteRecord, AddKey (a leaf and the root split, the root grows) and
// DeleteKey (a merge that drops a level; a repair over three levels) each run once on a table
// with records, free slots and a multi-level index, the OS layer's changes recorded from the
// open to the close. For every point, every crash state the recorded writes allow (unflushed
// writes lost together or one alone; the last one torn at every sector boundary, the rest of it
// as it was or zeros) is opened in journal mode, as the user's application would. Each must
// open as the table before or after the operation (live records and key entries equal to one
// of the two, the data free chain and the index sound, the journal left at one byte), or be
// refused with 10180 and its data and index files as the crash left them. None may open damaged,
// and none is refused: the journal's verdict on every state is "nothing" or "roll back".
// The same sweep runs on a table of two keys shaped like usda6 (key 1 text up to 60 characters
// with duplicates, key 2 up to 5, unique): its record and key operations, and a DeleteRecord
// behind AddKeys refused as duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/journal_verdict.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "support/btree_support.h"
#include "support/core_support.h"
#include "support/crash_support.h"
#include "support/journal_support.h"

namespace {

using namespace engine;
using namespace btree_support;
using crash_support::Folder;
using testing_support::Bytes;

constexpr int32_t Length = 32;  // CreateKeyTable's record length

enum class Op { AddRecord, DeleteRecord, AddKey, DeleteKey };

struct CrashCase {
    const char* Name;
    Node (*Shape)();
    int FreePages;
    std::vector<int32_t> Deleted;  // records deleted (of 1..12) before the operation
    Op Operation;
    int Number;                    // record or key number the operation works on
    int SpreadPages = 0;           // pages freed before the tree is built: its pages then number
                                   // above 255, so that a torn page number or relink can name another
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.Name; }

Node TwoLeavesAtMinimum() { return Inner({1000}, {Leaf(10, 310, 10), Leaf(1010, 1310, 10)}); }

const CrashCase Cases[] = {
    {"AddRecordIntoAFreeSlot", TwoLeavesAtMinimum, 1, {3, 7, 10}, Op::AddRecord, 0},
    {"AddRecordAppended", TwoLeavesAtMinimum, 1, {}, Op::AddRecord, 0},
    {"DeleteRecord", TwoLeavesAtMinimum, 1, {3, 7}, Op::DeleteRecord, 5},
    {"AddKeySplitsTwiceAndGrowsTheRoot", FullTwoLevelTree, 3, {4}, Op::AddKey, 6263},
    {"DeleteKeyMergesAndDropsALevel", TwoLeavesAtMinimum, 1, {4}, Op::DeleteKey, 10},
    {"DeleteKeyRepairedOverThreeLevels", ThreeLevelTree, 2, {4}, Op::DeleteKey, 4000},
    {"AddKeySplitsOnHighPages", FullTwoLevelTree, 3, {4}, Op::AddKey, 6263, 300},
    {"DeleteKeyRepairedOnHighPages", ThreeLevelTree, 2, {4}, Op::DeleteKey, 4000, 300},
};

// What a user sees of the table: its live records by number and its key's entries.
struct Content {
    std::map<int32_t, Bytes> Records;
    std::vector<std::vector<Entry>> Entries;  // key n at [n - 1]
    bool operator==(const Content&) const = default;
};

// The live records (first word 0) of a closed table's data file, and whether its free chain is
// sound.
std::map<int32_t, Bytes> LiveRecords(const Bytes& data) {
    std::map<int32_t, Bytes> records;
    const int32_t highest = testing_support::I32At(data, 8);
    for (int32_t slot = 1; slot <= highest; ++slot) {
        const size_t at = static_cast<size_t>(slot) * Length;
        if (at + Length > data.size()) break;
        if (GetI32(data, at) == 0) records[slot] = Bytes(data.begin() + static_cast<ptrdiff_t>(at),
                                                         data.begin() + static_cast<ptrdiff_t>(at + Length));
    }
    return records;
}

struct Tally {
    size_t Built = 0, Tried = 0, Before = 0, After = 0, RefusedWhole = 0, Damaged = 0;
};

// The table "J" of the current folder, opened in journal mode as the user's application would:
// its content, or a failure that says why it does not count as a sound table.
::testing::AssertionResult OpenAndRead(uint16_t keyCount, Content& content, int32_t& refusal) {
    refusal = 0;
    TableHandle* table = nullptr;
    OpenTable(table, "J", OpenJournaled);
    if (!StatusOk) {
        refusal = StatusCode;
        return ::testing::AssertionFailure() << "refused with " << StatusCode;
    }
    std::string problem = "sound";
    content.Entries.clear();
    for (uint16_t key = 1; key <= keyCount; ++key) {
        content.Entries.push_back(InOrder(*table, key));
        if (problem == "sound") problem = IndexProblem(*table, key);
    }
    CloseTable(table);
    if (!StatusOk) return ::testing::AssertionFailure() << "close failed with " << StatusCode;
    if (problem != "sound") return ::testing::AssertionFailure() << "index: " << problem;
    if (testing_support::FileBytesSize("J.DIA") != 1)
        return ::testing::AssertionFailure() << "journal of " << testing_support::FileBytesSize("J.DIA") << " bytes";
    const testing_support::RecordState records = testing_support::ReadRecordState("J.RWZ");
    if (!records.ChainSound) return ::testing::AssertionFailure() << "data free chain unsound";
    if (records.FileLength < (int64_t{records.Header.HighestSlot} + 1) * Length)
        return ::testing::AssertionFailure() << "data file of " << records.FileLength << " bytes";
    content.Records = LiveRecords(testing_support::ReadFileBytes("J.RWZ"));
    return ::testing::AssertionSuccess();
}

// The engine's verdict on the journal of the current folder's table "J".
JournalAction VerdictOnJournal() {
    JournalVerdict verdict;
    ReadJournalVerdict("J", verdict);
    EXPECT_TRUE(StatusOk) << StatusCode;
    return verdict.Action;
}

class JournalCrashTest : public BtreeTest, public ::testing::WithParamInterface<CrashCase> {
protected:
    void SetUp() override {
        BtreeTest::SetUp();
        memory_.emplace();
        StartEngine(8);  // few frames: pages are evicted, and so written, in the middle of the operations
        const CrashCase& c = GetParam();
        CreateKeyTable("J", {{10, false}});
        TableHandle* table = OpenKeyTable("J", true);
        ASSERT_NE(table, nullptr);
        for (int n = 1; n <= 12; ++n) {
            int32_t number = 0;
            AddRecord(*table, number, testing_support::MakeRecord(Length, static_cast<uint8_t>(n)));
            ASSERT_EQ(number, n);
        }
        for (int32_t n : c.Deleted) {
            DeleteRecord(table, n);
            ASSERT_TRUE(StatusOk);
        }
        CloseTable(table);
        table = OpenKeyTable("J");
        ASSERT_NE(table, nullptr);
        ASSERT_NO_FATAL_FAILURE(ReleaseNewPages(*table, 1, c.SpreadPages));
        BuildTree(*table, 1, c.Shape());
        ASSERT_NO_FATAL_FAILURE(ReleaseNewPages(*table, 1, c.FreePages));
        ASSERT_EQ(IndexProblem(*table, 1), "sound");
        CloseTable(table);
        ASSERT_TRUE(StatusOk);
        // The journal exists (one byte) before the operation's open, as it does for a table the
        // application used in journal mode before.
        table = OpenKeyTable("J", true);
        ASSERT_NE(table, nullptr);
        CloseTable(table);
        start_ = testing_support::SnapshotFolder();
    }

    static void Run(TableHandle* table, const CrashCase& c) {
        int32_t number = 0;
        switch (c.Operation) {
            case Op::AddRecord: AddRecord(*table, number, testing_support::MakeRecord(Length, 0xA5)); break;
            case Op::DeleteRecord: DeleteRecord(table, c.Number); break;
            case Op::AddKey: AddKey(table, 1, c.Number, NumKey(c.Number)); break;
            case Op::DeleteKey: DeleteKey(table, 1, c.Number, NumKey(c.Number)); break;
        }
    }

    void TearDown() override {
        memory_.reset();
        BtreeTest::TearDown();
    }

    std::optional<testing_support::MemoryBackedFolder> memory_;
    Folder start_;
};

// The write-ahead order the recovery relies on: no byte of the data or index file as it stood
// before the operation is overwritten while a journal record appended before it is not yet
// flushed. (Slots appended past the old end are outside every header on disk until a header
// write, which comes after a flush; a lost tail there is never read.) Empty when it held; else
// the first write that broke it.
std::string FirstWriteAheadOfTheJournal(const std::vector<crash_support::Change>& changes, const Folder& before) {
    std::map<engine::OsHandle, std::string> names;
    bool journalUnflushed = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        const crash_support::Change& change = changes[i];
        if (change.Kind == engine::OsChangeKind::Open) names[change.Handle] = change.Name;
        const std::string& name = names[change.Handle];
        const bool journal = name == "J.DIA";
        if (journal && change.Kind == engine::OsChangeKind::Write) journalUnflushed = true;
        if (journal && change.Kind == engine::OsChangeKind::Flush) journalUnflushed = false;
        const auto old = before.find(name);
        const int64_t oldSize = old == before.end() ? 0 : static_cast<int64_t>(old->second.size());
        if (!journal && journalUnflushed && change.Offset < oldSize &&
            (change.Kind == engine::OsChangeKind::Write || change.Kind == engine::OsChangeKind::Truncate)) {
            return "change " + std::to_string(i) + " to " + name + " at offset " + std::to_string(change.Offset);
        }
    }
    return {};
}

// Every Stride()-th point of `changes`, and always the last one (the files as the operation left
// them): every crash state, each distinct one opened once.
Tally SweepCrashStates(const char* name, uint16_t keyCount, const Folder& start,
                       const std::vector<crash_support::Change>& changes, const Content& before, const Content& after) {
    Tally tally;
    std::set<Folder> seenStates;  // many points leave the same files; each is opened once
    int32_t refusal = 0;
    for (size_t point = 0;; point = std::min(point + crash_support::Stride(), changes.size())) {
        for (const crash_support::CrashState& state :
             crash_support::CrashStates(start, changes, point, 64, crash_support::TornBytes::OldAndZeros)) {
            ++tally.Built;
            if (!seenStates.insert(state.Files).second) continue;
            SCOPED_TRACE(state.Description);
            crash_support::RestoreFolder(state.Files);
            ++tally.Tried;
            EXPECT_NE(VerdictOnJournal(), JournalAction::Refuse);
            Content seen;
            const ::testing::AssertionResult opened = OpenAndRead(keyCount, seen, refusal);
            if (opened && seen == before) {
                ++tally.Before;
            } else if (opened && seen == after) {
                ++tally.After;
            } else if (!opened && refusal == CodeJournalReplay) {
                const Folder now = testing_support::SnapshotFolder();
                const bool whole = now.at("J.RWZ") == state.Files.at("J.RWZ") && now.at("J.IX") == state.Files.at("J.IX") &&
                                   now.at("J.DIA") == state.Files.at("J.DIA");
                if (whole) ++tally.RefusedWhole;
                else ++tally.Damaged;
                ADD_FAILURE() << "refused (" << (whole ? "files whole" : "its files were changed") << ")";
            } else {
                ++tally.Damaged;
                ADD_FAILURE() << (opened ? "opened as neither before nor after" : opened.message());
            }
        }
        if (point == changes.size()) break;
    }
    std::cout << "[ sweep    ] " << name << ": " << changes.size() << " changes, " << tally.Built << " crash states, "
              << tally.Tried << " tried: " << tally.Before << " opened as before, " << tally.After << " as after, "
              << tally.RefusedWhole << " refused whole, " << tally.Damaged << " damaged\n";
    EXPECT_EQ(tally.RefusedWhole, 0u);
    EXPECT_EQ(tally.Damaged, 0u);
    EXPECT_GT(tally.Before, 0u);
    EXPECT_GT(tally.After, 0u);
    return tally;
}

// Runs `operation` once on the table of `keyCount` keys as `start` holds it, recording its writes
// (the two outcomes come from this run without a cut), then sweeps every crash state of them.
void RecordAndSweep(const char* name, uint16_t keyCount, const Folder& start,
                    const std::function<void(TableHandle*)>& operation) {
    crash_support::RestoreFolder(start);
    Content before, after;
    int32_t refusal = 0;
    ASSERT_TRUE(OpenAndRead(keyCount, before, refusal));
    std::vector<crash_support::Change> changes;
    {
        crash_support::ChangeLog log;
        TableHandle* table = OpenKeyTable("J", true);
        ASSERT_NE(table, nullptr);
        operation(table);
        ASSERT_TRUE(StatusOk) << StatusCode;
        CloseTable(table);
        ASSERT_TRUE(StatusOk);
        changes = log.Changes();
    }
    ASSERT_TRUE(OpenAndRead(keyCount, after, refusal));
    ASSERT_NE(before, after);
    EXPECT_EQ(FirstWriteAheadOfTheJournal(changes, start), "");
    SweepCrashStates(name, keyCount, start, changes, before, after);
}

TEST_P(JournalCrashTest, EveryCrashStateOpensAsBeforeOrAfter) {
    const CrashCase& c = GetParam();
    RecordAndSweep(c.Name, 1, start_, [&c](TableHandle* table) { Run(table, c); });
}

INSTANTIATE_TEST_SUITE_P(Operations, JournalCrashTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.Name); });

// ---- Two keys, shaped like usda6 ----

enum class TwoKeyOp { AddRecord, DeleteRecord, AddKey1, AddKey2, DeleteKey1, DeleteKey2, RefusedAddKeysThenDeleteRecord };

struct TwoKeyCase {
    const char* Name;
    TwoKeyOp Operation;
};

void PrintTo(const TwoKeyCase& c, std::ostream* os) { *os << c.Name; }

constexpr int TwoKeyRecords = 150;  // both keys two levels deep (62 items a page)
const std::vector<int32_t> TwoKeyDeleted = {17, 90, 41};

// Key 1, a food's description: up to 60 characters, duplicates allowed (every seventh record
// repeats the one before); key 2, its five-digit number.
std::string Description(int n) {
    std::string text = "FOOD " + std::to_string(n % 7 == 0 ? n - 1 : n) + ", RAW, WITH A DESCRIPTION OF SOME LENGTH";
    return text.substr(0, 60);
}
std::string Number(int n) {
    std::string digits = std::to_string(10000 + n);
    return digits.substr(digits.size() - 5);
}

const TwoKeyCase TwoKeyCases[] = {
    {"AddRecordIntoAFreeSlot", TwoKeyOp::AddRecord},
    {"DeleteRecord", TwoKeyOp::DeleteRecord},
    {"AddKey1", TwoKeyOp::AddKey1},
    {"AddKey2", TwoKeyOp::AddKey2},
    {"DeleteKey1", TwoKeyOp::DeleteKey1},
    {"DeleteKey2", TwoKeyOp::DeleteKey2},
    {"RefusedAddKeysThenDeleteRecord", TwoKeyOp::RefusedAddKeysThenDeleteRecord},
};

class JournalCrashTwoKeysTest : public BtreeTest, public ::testing::WithParamInterface<TwoKeyCase> {
protected:
    void SetUp() override {
        BtreeTest::SetUp();
        memory_.emplace();
        StartEngine(8);  // few frames: pages are evicted, and so written, in the middle of the operations
        CreateKeyTable("J", {{60, true}, {5, false}});
        TableHandle* table = OpenKeyTable("J");
        ASSERT_NE(table, nullptr);
        for (int n = 1; n <= TwoKeyRecords; ++n) {
            int32_t number = 0;
            AddRecord(*table, number, testing_support::MakeRecord(Length, static_cast<uint8_t>(n)));
            ASSERT_EQ(number, n);
            AddKey(table, 1, n, Description(n));
            AddKey(table, 2, n, Number(n));
            ASSERT_TRUE(StatusOk) << StatusCode;
        }
        for (int32_t n : TwoKeyDeleted) {
            DeleteKey(table, 1, n, Description(n));
            DeleteKey(table, 2, n, Number(n));
            DeleteRecord(table, n);
            ASSERT_TRUE(StatusOk) << StatusCode;
        }
        ASSERT_EQ(IndexProblem(*table, 1), "sound");
        ASSERT_EQ(IndexProblem(*table, 2), "sound");
        CloseTable(table);
        table = OpenKeyTable("J", true);  // the journal exists (one byte) before the operation's open
        ASSERT_NE(table, nullptr);
        CloseTable(table);
        ASSERT_TRUE(StatusOk);
        start_ = testing_support::SnapshotFolder();
    }

    static void Run(TableHandle* table, TwoKeyOp op) {
        int32_t number = 0;
        switch (op) {
            case TwoKeyOp::AddRecord: AddRecord(*table, number, testing_support::MakeRecord(Length, 0xA5)); break;
            case TwoKeyOp::DeleteRecord: DeleteRecord(table, 60); break;
            case TwoKeyOp::AddKey1: AddKey(table, 1, 90, Description(30)); break;
            case TwoKeyOp::AddKey2: AddKey(table, 2, 90, Number(90)); break;
            case TwoKeyOp::DeleteKey1: DeleteKey(table, 1, 100, Description(100)); break;
            case TwoKeyOp::DeleteKey2: DeleteKey(table, 2, 100, Number(100)); break;
            case TwoKeyOp::RefusedAddKeysThenDeleteRecord:
                for (int n : {20, 80, 140}) {  // numbers other records hold: refused
                    AddKey(table, 2, 41, Number(n));
                    EXPECT_EQ(StatusCode, CodeKeyExists);
                }
                DeleteRecord(table, 60);
                break;
        }
    }

    void TearDown() override {
        memory_.reset();
        BtreeTest::TearDown();
    }

    std::optional<testing_support::MemoryBackedFolder> memory_;
    Folder start_;
};

TEST_P(JournalCrashTwoKeysTest, EveryCrashStateOpensAsBeforeOrAfter) {
    const TwoKeyOp operation = GetParam().Operation;
    RecordAndSweep(GetParam().Name, 2, start_, [operation](TableHandle* table) { Run(table, operation); });
}

INSTANTIATE_TEST_SUITE_P(Operations, JournalCrashTwoKeysTest, ::testing::ValuesIn(TwoKeyCases),
                         [](const ::testing::TestParamInfo<TwoKeyCase>& info) { return std::string(info.param.Name); });

}  // namespace
