// Scenario (b) of fuzz/harness.h: a writable open, key and record operations checked against a
// model, close and a read-only reopen.
#include <algorithm>
#include <cstdio>

#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/key_tree.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "fuzz/harness_internal.h"

namespace fuzz_harness::detail {

namespace {

// ---- (b) writable open, operations, close ----

enum Operation { OpAddKey, OpDeleteKey, OpAddRecord, OpDeleteRecord, OpCheckIndex, OperationCount };

// What the operations of one run share: the open table and what it is expected to hold. An
// expectation is checked only while its tracked flag holds.
struct Session {
    explicit Session(Run& run) : TheRun(run) {}
    Run& TheRun;
    TableHandle* Table = nullptr;
    bool Journal = false;
    // Indexed by key number, so Models[k] belongs to key k.
    std::vector<KeyModel> Models;
    // True while the data file's free chain is known to be sound; only then can the outcome of a
    // record operation be predicted.
    bool DataTracked = false;
};

// Codes taken as refusals that changed nothing, so the models stay valid after them.
bool CleanRefusal(int32_t code) {
    switch (code) {
        case CodeKeyExists: case CodeKeyNotFound: case CodeKeyTooLong: case CodeBadKeyNumber:
        case CodeBadRecordNumber: case CodeRecordAlreadyFree: case CodeReadOnlyTable:
            return true;
        default:
            return false;
    }
}

// A commit cuts the journal back to one byte; anything longer after a success would mean
// before-images are still in it. Callers ask only after a successful call.
void CheckJournalEmpty(Session& s, const std::string& after) {
    if (!s.Journal) return;
    s.TheRun.Check(FileLength(FileNameFor("DIA")) == 1, "the journal is not one byte long after " + after);
}

// A failure that may have left the files half changed: nothing is tracked from then on. In
// journal mode a failure is rolled back (10001..10004); only a failed rollback counts.
void AfterFailure(Session& s, uint16_t keyNumber) {
    if (CleanRefusal(StatusCode)) return;
    bool rolledBack = StatusCode >= CodeAddRecordRolledBack && StatusCode <= CodeDeleteKeyRolledBack;
    if (s.Journal && rolledBack) return;
    // Key number 0 stands for the data file, the others for their index; damage to one does not
    // stop the tracking of the other.
    if (keyNumber == 0) {
        s.DataTracked = false;
        return;
    }
    if (keyNumber < s.Models.size()) s.Models[keyNumber].Tracked = false;
}

// Gives -8 to 65527, so zero and negative record numbers occur too: a drawn 8 becomes record 0.
int32_t DrawRecord(Script& script) { return static_cast<int32_t>(script.U16()) - 8; }

Entry DrawEntry(Script& script, const KeyModel& model) {
    // Random keys would seldom hit an existing entry, so half the draws start from one when the
    // model has entries. Half of those keep the record number, an exact match that AddKey must
    // refuse and DeleteKey must find; the others pair the same key with a newly drawn record.
    if (!model.Entries.empty() && script.Below(2) == 0) {
        Entry existing = model.Entries[static_cast<size_t>(script.Below(static_cast<int>(model.Entries.size())))];
        if (script.Below(2) == 0) existing.Record = DrawRecord(script);
        return existing;
    }
    Entry entry;
    // Lengths run from 0 to KeyLength + 1, so the longest is one character too long: 5 for a key
    // of length 4.
    int length = script.Below(model.KeyLength + 2);
    bool narrow = script.Below(2) == 0;
    // Narrow keys use only a, b and c, which makes equal keys and shared beginnings frequent.
    for (int i = 0; i < length; ++i) {
        uint8_t c = script.Byte();
        entry.Key.push_back(static_cast<char>(narrow ? 'a' + c % 3 : c));
    }
    entry.Record = DrawRecord(script);
    return entry;
}

void DoAddKey(Session& s, Script& script) {
    // Goes one past the last key: with KeyCount 2, k is 1 to 3, and 3 must be refused. No model
    // exists for that number, so the empty one below stands in for drawing the entry.
    uint16_t k = static_cast<uint16_t>(1 + script.Below(s.Table->KeyCount + 1));
    KeyModel none;
    none.KeyLength = MaxKeyLength;
    KeyModel& model = k < s.Models.size() ? s.Models[k] : none;
    Entry entry = DrawEntry(script, model);
    AddKey(s.Table, k, entry.Record, entry.Key);
    Trace("AddKey " + std::to_string(k) + " " + std::to_string(entry.Record) + " " + Quoted(entry.Key));
    if (!s.TheRun.StatusConsistent("AddKey")) return;
    if (StatusOk) CheckJournalEmpty(s, "AddKey");
    if (k > s.Table->KeyCount) {
        s.TheRun.Check(StatusCode == CodeBadKeyNumber, CodeText("AddKey with a key number above KeyCount"));
        return;
    }
    // The right code cannot be predicted for an untracked index; only the consistency of the
    // status and the journal's length have been checked.
    if (!model.Tracked) {
        if (!StatusOk) AfterFailure(s, k);
        return;
    }
    int32_t expected = 0;
    // The length is tested first, so a key that is too long expects CodeKeyTooLong without being
    // looked up.
    if (static_cast<int>(entry.Key.size()) > model.KeyLength)
        expected = CodeKeyTooLong;
    else if (model.Find(entry) != model.Entries.end())
        expected = CodeKeyExists;
    if (!s.TheRun.Check(StatusCode == expected, CodeText(("AddKey on a sound index, expected code " +
                                                          std::to_string(expected)).c_str()))) {
        AfterFailure(s, k);
        return;
    }
    // The model follows the engine only on success, so a refused key leaves both unchanged for the
    // later CheckModels.
    if (StatusOk) model.Insert(entry);
}

void DoDeleteKey(Session& s, Script& script) {
    uint16_t k = static_cast<uint16_t>(1 + script.Below(s.Table->KeyCount + 1));
    KeyModel none;
    none.KeyLength = MaxKeyLength;
    KeyModel& model = k < s.Models.size() ? s.Models[k] : none;
    Entry entry = DrawEntry(script, model);
    DeleteKey(s.Table, k, entry.Record, entry.Key);
    Trace("DeleteKey " + std::to_string(k) + " " + std::to_string(entry.Record) + " " + Quoted(entry.Key));
    if (!s.TheRun.StatusConsistent("DeleteKey")) return;
    if (StatusOk) CheckJournalEmpty(s, "DeleteKey");
    if (k > s.Table->KeyCount) {
        s.TheRun.Check(StatusCode == CodeBadKeyNumber, CodeText("DeleteKey with a key number above KeyCount"));
        return;
    }
    if (!model.Tracked) {
        if (!StatusOk) AfterFailure(s, k);
        return;
    }
    auto found = model.Find(entry);
    int32_t expected = found == model.Entries.end() ? CodeKeyNotFound : 0;
    if (!s.TheRun.Check(StatusCode == expected, CodeText(("DeleteKey on a sound index, expected code " +
                                                          std::to_string(expected)).c_str()))) {
        AfterFailure(s, k);
        return;
    }
    // Success here matches an expected code of 0, so found is a real entry, and nothing has
    // changed the model since the lookup.
    if (StatusOk) model.Entries.erase(found);
}

void DoAddRecord(Session& s, Script& script) {
    const int32_t length = s.Table->Headers[0].SlotSize;
    if (length > HarnessRecordLimit) return;
    Bytes record(static_cast<size_t>(length), script.Byte());
    // The first word is the deletion word; a record in use must have it zero.
    std::fill_n(record.begin(), 4, uint8_t{0});
    // Both are read before the call because AddRecord changes them. A free slot is used first:
    // head 7 gives record 7, while head -1 with highest 120 gives 121.
    const int32_t head = s.Table->Headers[0].FreeHead;
    const int32_t highest = s.Table->Headers[0].HighestSlot;
    int32_t number = 0;
    AddRecord(*s.Table, number, record);
    Trace("AddRecord -> " + std::to_string(number));
    if (!s.TheRun.StatusConsistent("AddRecord")) return;
    if (!StatusOk) {
        AfterFailure(s, 0);
        return;
    }
    CheckJournalEmpty(s, "AddRecord");
    if (!s.DataTracked) return;
    s.TheRun.Check(number == (head != -1 ? head : highest + 1), "AddRecord did not take the free head or the next slot");
    s.TheRun.Check(SlotFirstWord(*s.Table, number) == 0, "a record added does not start with four zero bytes");
}

void DoDeleteRecord(Session& s, Script& script) {
    const int32_t highest = s.Table->Headers[0].HighestSlot;
    // One draw in four aims at the edges: with highest 120 that is -1, 0, 1, 119, 120 or 121. The
    // others fall in 1..highest; max avoids a remainder by zero in an empty table, where the
    // resulting 1 must be refused.
    int32_t number = script.Below(4) == 0 ? script.Below(3) - 1 + (script.Below(2) ? highest : 0)
                                          : 1 + static_cast<int32_t>(script.U16() % (std::max(highest, 1)));
    // Read before the deletion, which overwrites this word; it decides below whether the slot was
    // live (0) or already free.
    int32_t word = number >= 1 && number <= highest ? SlotFirstWord(*s.Table, number) : 0;
    DeleteRecord(s.Table, number);
    Trace("DeleteRecord " + std::to_string(number));
    if (!s.TheRun.StatusConsistent("DeleteRecord")) return;
    if (StatusOk) CheckJournalEmpty(s, "DeleteRecord");
    if (number < 1 || number > highest) {
        s.TheRun.Check(StatusCode == CodeBadRecordNumber, CodeText("DeleteRecord outside 1..HighestSlot"));
        return;
    }
    if (!StatusOk) {
        // With a sound chain, the one acceptable failure for a number in range is that the slot
        // was free already.
        if (s.DataTracked)
            s.TheRun.Check(word != 0 && StatusCode == CodeRecordAlreadyFree,
                           CodeText("DeleteRecord of a live slot in a sound data file failed"));
        AfterFailure(s, 0);
        return;
    }
    if (s.DataTracked) s.TheRun.Check(word == 0, "DeleteRecord took a slot that was already free");
}

void RunOperations(Session& s, Script& script) {
    const int count = 1 + script.Below(10);
    for (int i = 0; i < count && !s.TheRun.Failed(); ++i) {
        switch (script.Below(OperationCount)) {
            case OpAddKey: DoAddKey(s, script); break;
            case OpDeleteKey: DoDeleteKey(s, script); break;
            case OpAddRecord: DoAddRecord(s, script); break;
            case OpDeleteRecord: DoDeleteRecord(s, script); break;
            default:
                // Below needs a key to choose from, so a table without keys skips the check.
                if (s.Table->KeyCount > 0) CheckIndex(*s.Table, static_cast<uint16_t>(1 + script.Below(s.Table->KeyCount)));
                break;
        }
    }
}

}  // namespace

// Opens the input's table for writing, runs the scripted operations against models taken from it,
// then closes it and compares the models again through a read-only reopen. Option bit 2 turns
// journal mode off.
void JournalOperations(Run& run, const TableInput& input, Script& script) {
    Session s(run);
    s.Journal = (input.Options & ScenarioBit2) == 0;
    // Noted before the open: a journal that came with the input may survive a failed open, but one
    // the open created may not.
    const bool journalBefore = FileLength(FileNameFor("DIA")) >= 0;
    OpenTable(s.Table, TableName, {.UseJournal = s.Journal});
    Trace(std::string("OpenTable writable") + (s.Journal ? " journal" : ""));
    if (!run.StatusConsistent("OpenTable writable")) return;
    if (!StatusOk) {
        run.Check(s.Table == nullptr, "a failed open wrote the handle");
        if (!journalBefore) run.Check(FileLength(FileNameFor("DIA")) < 0, "a failed open left the journal it created");
        s.Table = nullptr;
        return;
    }
    CheckJournalEmpty(s, "OpenTable");
    if (!s.Journal) run.Check(FileLength(FileNameFor("DIA")) < 0, "a writable open without journal mode kept the journal");
    // Taken after the open, so the models start from the table as the open left it, including
    // anything it restored from a journal.
    s.Models = TrackKeys(*s.Table);
    s.DataTracked = DataChainSound(*s.Table);
    if (Tracing()) {
        const HeaderInfo& d = s.Table->Headers[0];
        std::fprintf(stderr, "  data: FreeHead %d FreeCount %d HighestSlot %d SlotSize %d chain %s\n", d.FreeHead,
                     d.FreeCount, d.HighestSlot, d.SlotSize, s.DataTracked ? "sound" : "damaged");
        for (uint16_t k = 1; k <= s.Table->KeyCount; ++k) {
            const HeaderInfo& h = s.Table->Headers[k];
            std::fprintf(stderr, "  key %d: FreeHead %d FreeCount %d HighestSlot %d Root %d Entries %d M %d K %d %s\n", k,
                         h.FreeHead, h.FreeCount, h.HighestSlot, h.RootPage, h.EntryCount, h.ItemsPerPage, h.KeyLength,
                         s.Models[k].Tracked ? "tracked" : "untracked");
        }
    }

    RunOperations(s, script);
    CheckModels(run, *s.Table, s.Models, "after the operations");
    // DataTracked may have been cleared by a failed operation; a chain that was damaged from the
    // start is not judged either.
    if (s.DataTracked) run.Check(DataChainSound(*s.Table), "a sound data free chain was damaged");

    // Without the journal, an operation abandoned part-way leaves a table that is never sealed
    // as closed cleanly: the next open must refuse it (10010) until a reindex.
    const bool unsound = s.Table->Unsound;
    CloseTable(s.Table);
    Trace("CloseTable");
    run.StatusConsistent("CloseTable");
    bool closed = StatusOk;
    // After a failed close the content of the files is no longer predictable, so the models are
    // dropped and the function ends before the reopen.
    if (!closed) {
        for (auto& model : s.Models) model.Tracked = false;
        CloseOrDrop(run, s.Table, "CloseTable");
    }
    if (closed && s.Journal) run.Check(FileLength(FileNameFor("DIA")) == 1, "the journal is not one byte long after close");
    if (!closed || run.Failed()) return;

    TableHandle* reopened = nullptr;
    OpenTable(reopened, TableName, OpenReadOnly);
    Trace("OpenTable read-only again");
    run.StatusConsistent("OpenTable after close");
    if (unsound) {
        run.Check(StatusCode == CodeTableNotUsable, CodeText("a table left unsound was not refused with 10010"));
        if (StatusOk) CloseOrDrop(run, reopened, "CloseTable after reopen");
        return;
    }
    if (!run.Check(StatusOk, CodeText("a table closed cleanly could not be opened again"))) return;
    // The same models now meet a newly opened table, which shows whether the changes reached the
    // files.
    CheckModels(run, *reopened, s.Models, "after close and reopen");
    CloseOrDrop(run, reopened, "CloseTable after reopen");
}

}  // namespace fuzz_harness::detail
