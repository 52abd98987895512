// Failed writes and a careless caller, without the journal. For n = 1, 2, ... the n-th OS call of
// a batch of operations of one kind (AddKey, DeleteKey, AddRecord, DeleteRecord) or of the final
// CloseTable, ExitEngine or program-end close fails once. The caller goes on as if nothing had
// happened: more operations, close (again, if it failed), exit. Then the table is opened again:
// it is either refused with 10010 (never sealed as closed cleanly) or it opens with every record
// and key entry the caller was told about, a sound index and a sound free chain. The one
// operation that failed may or may not have taken effect.
// POSIX only for now: the program-end rounds run in forked children.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "support/btree_support.h"
#include "support/core_support.h"
#include "support/journal_support.h"

namespace {

using namespace engine;
using btree_support::NumKey;
using testing_support::Bytes;

enum class Kind { AddKey, DeleteKey, AddRecord, DeleteRecord, CloseTable, ExitEngine, ProgramEnd };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::AddKey: return "AddKey";
        case Kind::DeleteKey: return "DeleteKey";
        case Kind::AddRecord: return "AddRecord";
        case Kind::DeleteRecord: return "DeleteRecord";
        case Kind::CloseTable: return "CloseTable";
        case Kind::ExitEngine: return "ExitEngine";
        case Kind::ProgramEnd: return "ProgramEnd";
    }
    return "?";
}

// A child process ends through std::exit, which runs the engine's close at program end. This
// handler is registered at static initialisation, before the engine registers its own at the
// first InitEngine, so it runs after it and reports whether the fault fired.
constexpr int ChildFaultFired = 3, ChildFaultNotFired = 4;
bool ChildReportsFault = false;
void ReportChildFault() {
    if (ChildReportsFault) _exit(OsFaultFired() ? ChildFaultFired : ChildFaultNotFired);
}
const bool ChildReportRegistered = std::atexit(ReportChildFault) == 0;

void PrintTo(Kind kind, std::ostream* os) { *os << KindName(kind); }

constexpr int32_t RecordLength = 32;
constexpr int Frames = 8;           // few frames: dirty pages are evicted inside the operations
constexpr int StartRecords = 1500;  // key entries NumKey(2n) for record n: a two-level tree of ~30 pages

// What the caller was told: live records by number (content tag) and the key's entries.
struct Model {
    std::map<int32_t, uint8_t> Records;
    std::set<std::pair<std::string, int32_t>> Entries;
};

// The operation that failed, whose effect may or may not be there.
struct Pending {
    bool Any = false;
    bool Record = false;  // a record operation, else a key operation
    bool Add = false;
    int32_t Number = 0;   // record number (deletions; additions: unknown, 0)
    uint8_t Tag = 0;      // content tag of an added record
    std::pair<std::string, int32_t> Entry;
};

class CarelessCallerSweep : public testing_support::TempDirTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        folder_ = std::make_unique<testing_support::MemoryBackedFolder>();
    }
    void TearDown() override {
        folder_.reset();
        TempDirTest::TearDown();
    }

    // The starting table: records 1..StartRecords with their entries, every seventh record
    // deleted with its entry (free slots to reuse); closed cleanly.
    void Prepare() {
        testing_support::StartEngine(Frames);
        btree_support::CreateKeyTable("S", {{10, false}});
        TableHandle* table = btree_support::OpenKeyTable("S");
        ASSERT_NE(table, nullptr);
        for (int n = 1; n <= StartRecords; ++n) {
            int32_t number = 0;
            const uint8_t tag = static_cast<uint8_t>(n);
            engine::AddRecord(*table, number, testing_support::MakeRecord(RecordLength, tag));
            ASSERT_TRUE(StatusOk);
            AddKey(table, 1, number, NumKey(2 * n));
            ASSERT_TRUE(StatusOk);
            start_.Records[number] = tag;
            start_.Entries.insert({NumKey(2 * n), number});
        }
        for (int n = 7; n <= StartRecords; n += 7) {
            DeleteKey(table, 1, n, NumKey(2 * n));
            DeleteRecord(table, n);
            ASSERT_TRUE(StatusOk);
            start_.Records.erase(n);
            start_.Entries.erase({NumKey(2 * n), n});
        }
        CloseTable(table);
        ASSERT_TRUE(StatusOk);
        ExitEngine();
        files_ = testing_support::SnapshotFolder();
    }

    // One operation of the kind; step i picks keys and records spread over the whole tree.
    void Operate(TableHandle* table, Kind kind, int i, Model& model, Pending& pending) {
        const int spread = (i * 397) % StartRecords + 1;
        const bool armed = !OsFaultFired();
        switch (kind) {
            case Kind::AddKey: {
                const std::pair<std::string, int32_t> entry{NumKey(2 * spread + 1), spread};
                AddKey(table, 1, entry.second, entry.first);
                Record(armed, model, pending, false, true, entry, 0, 0, [&] { model.Entries.insert(entry); });
                break;
            }
            case Kind::DeleteKey: {
                auto it = model.Entries.lower_bound({NumKey(2 * spread), 0});
                if (it == model.Entries.end()) it = model.Entries.begin();
                const std::pair<std::string, int32_t> entry = *it;
                DeleteKey(table, 1, entry.second, entry.first);
                Record(armed, model, pending, false, false, entry, 0, 0, [&] { model.Entries.erase(entry); });
                break;
            }
            case Kind::AddRecord: {
                const uint8_t tag = static_cast<uint8_t>(200 + i);
                int32_t number = 0;
                engine::AddRecord(*table, number, testing_support::MakeRecord(RecordLength, tag));
                Record(armed, model, pending, true, true, {}, 0, tag, [&] { model.Records[number] = tag; });
                break;
            }
            case Kind::DeleteRecord: {
                auto it = model.Records.lower_bound(spread);
                if (it == model.Records.end()) it = model.Records.begin();
                const int32_t number = it->first;
                DeleteRecord(table, number);
                Record(armed, model, pending, true, false, {}, number, 0, [&] { model.Records.erase(number); });
                break;
            }
            default: break;
        }
    }

    template <typename Apply>
    void Record(bool armed, Model&, Pending& pending, bool record, bool add, std::pair<std::string, int32_t> entry,
                int32_t number, uint8_t tag, Apply apply) {
        if (StatusOk) {
            apply();
            return;
        }
        // A failure the fault did not cause (a refusal) changes nothing either.
        if (!armed || !OsFaultFired() || pending.Any) return;
        pending = {true, record, add, number, tag, std::move(entry)};
    }

    // The batch of one kind; the closing kinds run a few mixed operations first.
    void RunBatch(TableHandle* table, Kind kind, Model& model, Pending& pending) {
        static constexpr int Batch = 12;
        switch (kind) {
            case Kind::CloseTable:
            case Kind::ExitEngine:
            case Kind::ProgramEnd:
                for (int i = 0; i < 4; ++i)
                    for (Kind k : {Kind::AddKey, Kind::DeleteKey, Kind::AddRecord, Kind::DeleteRecord})
                        Operate(table, k, 50 + i, model, pending);
                break;
            default:
                for (int i = 0; i < Batch; ++i) Operate(table, kind, i, model, pending);
        }
    }

    // Careless: whatever failed, more operations of every kind, then close; a close that fails
    // is tried once more, then the engine is stopped; a table still open is dropped as a stop.
    void GoOn(TableHandle*& table, Model& model, Pending& pending) {
        for (Kind k : {Kind::AddKey, Kind::AddRecord, Kind::DeleteKey, Kind::DeleteRecord})
            Operate(table, k, 90, model, pending);
        CloseTable(table);
        if (!StatusOk) CloseTable(table);
        if (!StatusOk) ExitEngine();
        if (!StatusOk) testing_support::AbandonTable(table);
    }

    // The table as the next user finds it.
    void Judge(const Model& model, const Pending& pending) {
        DisarmOsFaults();
        if (EngineStarted) ExitEngine();
        testing_support::StartEngine(Frames);
        TableHandle* table = nullptr;
        OpenTable(table, "S", OpenWritable);
        if (StatusCode == CodeTableNotUsable) {
            ++refused_;
            ExitEngine();
            return;
        }
        ASSERT_TRUE(StatusOk) << "OpenTable " << StatusCode;
        ++opened_;
        EXPECT_EQ(btree_support::IndexProblem(*table, 1), "sound");
        std::set<std::pair<std::string, int32_t>> entries;
        for (const auto& e : btree_support::InOrder(*table, 1)) entries.insert({e.Key, e.Record});
        auto withPending = model.Entries;
        if (pending.Any && !pending.Record) {
            if (pending.Add)
                withPending.insert(pending.Entry);
            else
                withPending.erase(pending.Entry);
        }
        EXPECT_TRUE(entries == model.Entries || entries == withPending)
            << entries.size() << " entries, expected " << model.Entries.size();
        CloseTable(table);
        EXPECT_TRUE(StatusOk);
        ExitEngine();

        const testing_support::RecordState state = testing_support::ReadRecordState("S.RWZ");
        EXPECT_TRUE(state.ChainSound);
        EXPECT_EQ(static_cast<int32_t>(state.Chain.size()), state.Header.FreeCount);
        std::map<int32_t, uint8_t> live;
        for (size_t s = 0; s < state.Slots.size(); ++s) {
            const Bytes& slot = state.Slots[s];
            if (slot.size() != RecordLength) continue;
            live[static_cast<int32_t>(s + 1)] = slot[5];
            EXPECT_EQ(slot, testing_support::MakeRecord(RecordLength, slot[5])) << "record " << s + 1;
        }
        EXPECT_EQ(live.size() + state.Chain.size(), state.Slots.size()) << "slots neither live nor free";
        std::map<int32_t, uint8_t> expected = model.Records;
        if (pending.Any && pending.Record && !pending.Add) {
            auto other = expected;
            other.erase(pending.Number);
            EXPECT_TRUE(live == expected || live == other);
        } else if (pending.Any && pending.Record) {
            // The failed addition may have stored its record under a number the caller never saw.
            for (const auto& [number, tag] : live) {
                if (!expected.contains(number)) {
                    EXPECT_EQ(tag, pending.Tag);
                }
            }
            for (const auto& [number, tag] : expected) EXPECT_EQ(live.contains(number) ? live[number] : 0, tag);
            EXPECT_LE(live.size(), expected.size() + 1);
        } else {
            EXPECT_TRUE(live == expected);
        }
    }

    // One round with the n-th OS call failing; false when the fault no longer fired.
    bool Round(Kind kind, uint64_t n) {
        testing_support::RestoreFolder(files_);
        if (kind == Kind::ProgramEnd) return ProgramEndRound(n);
        testing_support::StartEngine(Frames);
        TableHandle* table = btree_support::OpenKeyTable("S");
        if (table == nullptr) return false;
        Model model = start_;
        Pending pending;
        const bool closing = kind == Kind::CloseTable || kind == Kind::ExitEngine || kind == Kind::ProgramEnd;
        if (!closing) ArmOsFault({.Call = call_, .Nth = n});
        RunBatch(table, kind, model, pending);
        if (closing) ArmOsFault({.Call = call_, .Nth = n});
        if (kind == Kind::ExitEngine) {
            ExitEngine();
            if (!StatusOk) ExitEngine();
            if (!StatusOk) testing_support::AbandonTable(table);
        } else {
            GoOn(table, model, pending);
        }
        const bool fired = OsFaultFired();
        Judge(model, pending);
        return fired;
    }

    // The program ends with the table open: the batch and the engine's close at program end run
    // in a child process, with the fault armed after the batch. The batch is the same in every
    // round, so its model comes from a run without the fault.
    bool ProgramEndRound(uint64_t n) {
        const pid_t child = fork();
        if (child == 0) {
            testing_support::StartEngine(Frames);
            TableHandle* table = btree_support::OpenKeyTable("S");
            Model model = start_;
            Pending pending;
            RunBatch(table, Kind::ProgramEnd, model, pending);
            ArmOsFault({.Call = call_, .Nth = n});
            ChildReportsFault = true;
            std::exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == ChildFaultFired || code == ChildFaultNotFired) << code;
        Judge(programEndModel_, Pending{});
        return code == ChildFaultFired;
    }

    void PrepareProgramEnd() {
        testing_support::StartEngine(Frames);
        TableHandle* table = btree_support::OpenKeyTable("S");
        ASSERT_NE(table, nullptr);
        programEndModel_ = start_;
        Pending pending;
        RunBatch(table, Kind::ProgramEnd, programEndModel_, pending);
        ASSERT_FALSE(pending.Any);
        testing_support::AbandonTable(table);
        ExitEngine();
    }

    // Every primitive a table operation uses on open files, one kind at a time. Closes are left
    // out: the seam fails a close without releasing the file, which would keep the next open
    // from taking it.
    void Sweep(Kind kind) {
        ASSERT_NO_FATAL_FAILURE(Prepare());
        if (kind == Kind::ProgramEnd) {
            ASSERT_NO_FATAL_FAILURE(PrepareProgramEnd());
        }
        uint64_t points = 0;
        std::string perKind;
        for (OsCall call : {OsCall::Write, OsCall::Read, OsCall::Seek, OsCall::Truncate, OsCall::Flush, OsCall::SeekEnd}) {
            call_ = call;
            uint64_t n = 1;
            for (; n < 2000; ++n) {
                SCOPED_TRACE(std::string(KindName(kind)) + ", OS call " + std::to_string(n) + " of kind " +
                             std::to_string(static_cast<int>(call)) + " failing");
                if (!Round(kind, n)) break;
                if (HasFailure()) return;
            }
            EXPECT_LT(n, 2000u) << "the fault kept firing";
            points += n - 1;
            perKind += " " + std::to_string(n - 1);
        }
        EXPECT_GT(points, 10u);
        std::printf("[ sweep    ] %s: %llu failure points (write, read, seek, truncate, flush, size:%s), %d refused "
                    "with 10010, %d opened sound\n",
                    KindName(kind), static_cast<unsigned long long>(points), perKind.c_str(), refused_, opened_);
    }

    std::unique_ptr<testing_support::MemoryBackedFolder> folder_;
    OsCall call_ = OsCall::Write;
    Model start_, programEndModel_;
    testing_support::FolderImage files_;
    int refused_ = 0, opened_ = 0;
};

TEST_P(CarelessCallerSweep, TableOpensSoundOrIsRefused) { Sweep(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Operations, CarelessCallerSweep,
                         ::testing::Values(Kind::AddKey, Kind::DeleteKey, Kind::AddRecord, Kind::DeleteRecord,
                                           Kind::CloseTable, Kind::ExitEngine, Kind::ProgramEnd),
                         [](const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); });

}  // namespace
#endif  // _WIN32
