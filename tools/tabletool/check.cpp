// check: judges a table's files without changing a byte of them.
//   1. Open the table (inspection.h). A table that cannot be reached ends the check: exit
//      status 2; a journal that needs recovery is a problem (exit status 1), reported with the
//      engine's verdict on it (roll back, or refused: which record and why), and nothing else is
//      judged, since the files are in the middle of a change.
//   2. The data file (data_check.h) and the in-use byte.
//   3. The index file: the key headers, its size against the rows the keys use; per key the
//      walk of page_walk.h (tree and free chain), then, when the engine opened the table and
//      the walk met no damage, the engine's own index check (CheckIndex).
//   4. With --nutrient: records of 447 or 550 bytes and the two nutrient keys; every live
//      record has exactly one entry per key, under its record number, holding the key that the
//      utility's key builder makes of it; no entry names a free slot or a slot past the end.
//      Every live record's key texts fit their keys (key 1, the description, at most 60
//      characters; key 2, the NDB number, at most 5): read from the data file alone, so also in
//      a table left in use by a reindex that such a record stopped, and in an old table.
//   5. The problems found (the first ProblemLimit; all are counted), notes on what was not
//      judged, and a one-line verdict, after problems followed by an advice line naming
//      recover; or, with --json, one JSON object.
#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/status.h"
#include "maintenance/reindex.h"
#include "maintenance/usda6_layout.h"
#include "tools/tabletool/data_check.h"
#include "tools/tabletool/findings.h"
#include "tools/tabletool/inspection.h"
#include "tools/tabletool/page_walk.h"
#include "tools/tabletool/saved_copy.h"
#include "tools/tabletool/tabletool.h"

namespace tabletool {
namespace {

std::string Num(int64_t n) { return std::to_string(n); }
std::string KeyArea(int key) { return "key " + Num(key); }

struct IndexEntry {
    int32_t Record = 0;
    std::string Key;
};

struct CheckRun {
    std::string_view TableName;
    const CheckOptions& Options;
    Findings Found;
    Inspection Table;
    DataFacts Data;
    int KeysChecked = 0;
    bool CrossChecked = false;
    bool OldLayout = false;  // --nutrient on 447-byte records: judged as the conversion takes them
    // Entries of keys 1 and 2 in index order, kept for the nutrient cross-check.
    std::map<int, std::vector<IndexEntry>> Entries;
    std::vector<int> SoundKeys;
    std::vector<KeyHeader> Keys;  // as the index file's key headers give them

    CheckRun(std::string_view name, const CheckOptions& options)
        : TableName(name), Options(options), Found(options.ProblemLimit) {}
};

// Codes of the file operations that tell of a failed OS call rather than of file contents.
bool IsFileFailure(int32_t code) {
    return code == engine::CodePathNotFound || code == engine::CodeTooManyOpenFiles ||
           code == engine::CodeFileNotFound || code == engine::CodeInvalidHandle ||
           code == engine::CodeInvalidAccess || code == engine::CodeOsFailure ||
           code == engine::CodeReadOnlyOsFailure;
}

bool InUse(const CheckRun& run) { return run.Data.HeaderRead && run.Data.Header.InUse != 0; }

// OpenTable's refusal as "code N", with the damage the engine named (": reason") if any.
std::string RefusalCodeText(const CheckRun& run) {
    std::string text = "code " + Num(run.Table.RefusalCode());
    if (const char* damage = run.Table.RefusalDamage()) text += std::string(": ") + damage;
    return text;
}

// Why the engine's index check could not run on a table the engine refused to open.
std::string RefusalReason(const CheckRun& run) {
    if (InUse(run)) return "the engine opens only a table that was closed cleanly";
    return "the engine refuses to open the table (" + RefusalCodeText(run) + ")";
}

void JudgeIndexFileSize(const IndexLayout& layout, Findings& found) {
    if (layout.RowSize <= 0 || static_cast<int>(layout.Keys.size()) == 0) return;
    int64_t highest = 0;
    for (const KeyHeader& key : layout.Keys) highest = std::max<int64_t>(highest, key.HighestSlot);
    if (layout.FileSize % layout.RowSize != 0)
        found.Problem("index", "index file size " + Num(layout.FileSize) + " is not a whole number of " +
                                   Num(layout.RowSize) + "-byte rows");
    const int64_t needed = highest + 1;
    if (layout.RowsPresent < needed)
        found.Problem("index", "index file truncated: it holds " + Num(layout.RowsPresent) + " rows of " +
                                   Num(layout.RowSize) + " bytes, its key headers use " + Num(needed));
    else if (layout.RowsPresent > needed)
        found.Problem("index", "index file holds " + Num(layout.RowsPresent) + " rows, more than the " + Num(needed) +
                                   " its key headers use");
}

void CheckOneKey(CheckRun& run, engine::EngineFile& index, const IndexLayout& layout, const KeyHeader& key) {
    const std::string area = KeyArea(key.Number);
    const bool collect = run.Options.Nutrient && key.Number <= usda6::NutrientKeyCount;
    std::vector<IndexEntry>* entries = collect ? &run.Entries[key.Number] : nullptr;
    KeyWalk walk(index, key, layout.RowSize, layout.RowsPresent);
    KeyWalk::EntryVisitor visit = [entries](std::string_view text, int32_t record) {
        if (entries != nullptr) entries->push_back({record, std::string(text)});
        return true;
    };
    ++run.KeysChecked;
    if (!walk.WalkTree(visit) || !walk.WalkFreeChain()) {
        if (walk.Unreadable())
            run.Found.Unreadable(area, walk.Problem());
        else
            run.Found.Problem(area, walk.Problem());
        return;
    }
    if (run.Table.Handle() != nullptr) {
        const engine::IndexCheckResult result = engine::CheckIndex(*run.Table.Handle(), static_cast<uint16_t>(key.Number));
        if (!result.Sound) {
            // The check leaves the status of its last page access: a failed read, not damage.
            if (!engine::StatusOk && IsFileFailure(engine::StatusCode))
                run.Found.Unreadable(area, result.Problem);
            else
                run.Found.Problem(area, result.Problem);
            return;
        }
    }
    run.SoundKeys.push_back(key.Number);
}

void CheckIndexes(CheckRun& run) {
    const DataHeader& h = run.Data.Header;
    if (!run.Data.HeaderRead || h.KeyCount == 0 || h.KeyCount > MaxKeyCount) return;
    engine::EngineFile* index = run.Table.IndexFile();
    if (index == nullptr) {
        run.Found.Unreadable("index", run.Table.IndexMessage().empty() ? "index file not open" : run.Table.IndexMessage());
        return;
    }
    const IndexLayout layout = ReadIndexLayout(*index, h.KeyCount);
    for (const std::string& problem : layout.Problems) {
        if (layout.Unreadable)
            run.Found.Unreadable("index", problem);
        else
            run.Found.Problem("index", problem);
    }
    JudgeIndexFileSize(layout, run.Found);
    run.Keys = layout.Keys;
    for (const KeyHeader& key : layout.Keys) CheckOneKey(run, *index, layout, key);
    if (run.Table.Handle() == nullptr) run.Found.Note("the engine's index check did not run: " + RefusalReason(run));
}

// A nutrient table: its record length, two keys, and the key definitions the utility's
// reindex gives them (a difference is reported; the cross-check still runs).
void CheckNutrientShape(CheckRun& run, bool& go) {
    const DataHeader& h = run.Data.Header;
    go = false;
    if (!usda6::IsNutrientRecordLength(h.SlotSize)) {
        run.Found.Unreadable("records", "not a nutrient table: record length " + Num(h.SlotSize) +
                                            " (nutrient records are " + Num(usda6::OldRecordLength) + " or " +
                                            Num(usda6::NewRecordLength) + " bytes)");
        return;
    }
    if (h.KeyCount != usda6::NutrientKeyCount) {
        run.Found.Problem("records", "a nutrient table has " + Num(usda6::NutrientKeyCount) + " keys; this one has " +
                                         Num(h.KeyCount));
        return;
    }
    go = true;
    const engine::KeyDefinitions nutrient = usda6::NutrientKeyDefinitions();
    for (const KeyHeader& key : run.Keys) {
        const engine::KeyDefinition& wanted = nutrient[static_cast<size_t>(key.Number - 1)];
        const bool duplicates = key.AllowDuplicates != 0;
        if (key.KeyLength == wanted.KeyLength && duplicates == (wanted.AllowDuplicates != 0)) continue;
        run.Found.Problem(KeyArea(key.Number), "key length " + Num(key.KeyLength) +
                                                   (duplicates ? ", duplicates allowed" : ", no duplicates") +
                                                   "; the nutrient key " + Num(key.Number) + " has length " +
                                                   Num(wanted.KeyLength) +
                                                   (wanted.AllowDuplicates != 0 ? ", duplicates allowed" : ", no duplicates"));
    }
}

void CrossCheckKey(CheckRun& run, int keyNumber) {
    std::vector<IndexEntry>& entries = run.Entries[keyNumber];
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.Record < b.Record; });
    const std::string area = KeyArea(keyNumber);
    const DataFacts& data = run.Data;
    auto next = entries.begin();
    // Entries below record 1 sort first.
    for (; next != entries.end() && next->Record < 1; ++next)
        run.Found.Problem(area, "entry " + QuoteText(next->Key) + " names record " + Num(next->Record) +
                                    ", not a record number");
    int32_t code = 0;
    auto visit = [&](int32_t slot, std::span<const uint8_t> record) {
        auto first = next;
        while (next != entries.end() && next->Record == slot) ++next;
        if (data.Live[static_cast<size_t>(slot)] == 0) {
            const bool free = data.OnChain[static_cast<size_t>(slot)] != 0;
            for (auto e = first; e != next; ++e)
                run.Found.Problem(area, "entry " + QuoteText(e->Key) + " names record " + Num(slot) +
                                            (free ? ", a free slot" : ", not a live record (its first word is nonzero)"));
            return true;
        }
        engine::KeyString expected;
        usda6::BuildNutrientKey(record.data(), static_cast<uint16_t>(keyNumber), expected);
        int matches = 0;
        for (auto e = first; e != next; ++e) {
            if (e->Key == expected.View()) {
                ++matches;
            } else {
                run.Found.Problem(area, "entry " + QuoteText(e->Key) + " names record " + Num(slot) +
                                            ", whose key is " + QuoteText(expected.View()));
            }
        }
        const bool entryOptional = expected.Empty() && !engine::AddEmptyKeys;
        if (matches == 0 && !entryOptional)
            run.Found.Problem(area, "record " + Num(slot) + " has no entry (its key is " + QuoteText(expected.View()) + ")");
        else if (matches > 1)
            run.Found.Problem(area, "record " + Num(slot) + " has " + Num(matches) + " entries " +
                                        QuoteText(expected.View()));
        return true;
    };
    if (!ForEachSlot(run.Table.DataFile(), data.Header.SlotSize, 1, data.UsableSlots, visit, code)) {
        run.Found.Unreadable("records", "record slots unreadable (code " + Num(code) + ")");
        return;
    }
    for (; next != entries.end(); ++next) {
        const bool withinHeader = next->Record <= data.Header.HighestSlot;
        run.Found.Problem(area, "entry " + QuoteText(next->Key) + " names record " + Num(next->Record) +
                                    (withinHeader ? ", missing from the truncated data file"
                                                  : ", past the last record (HighestSlot " +
                                                        Num(data.Header.HighestSlot) + ")"));
    }
}

// A key text longer than its key makes AddKey refuse it with 10125, which ends the utility's
// reindex ("Unable to convert...") and leaves the table in use; only the record itself can be
// mended. Named by slot, NDB number and description, so the record can be found in the old table.
void CheckNutrientKeyTexts(CheckRun& run) {
    const DataFacts& data = run.Data;
    const int32_t slotSize = data.Header.SlotSize;
    if (!usda6::IsNutrientRecordLength(slotSize)) return;
    const engine::KeyDefinitions keys = usda6::NutrientKeyDefinitions();
    struct KeyText {
        int Number;
        size_t Offset;
        const char* Field;
    };
    constexpr std::array<KeyText, 2> texts = {{{1, usda6::NutrientKey1Offset, "description"},
                                               {2, usda6::NutrientKey2Offset, "NDB number"}}};
    int32_t code = 0;
    auto visit = [&](int32_t slot, std::span<const uint8_t> record) {
        if (data.Live[static_cast<size_t>(slot)] == 0) return true;
        engine::KeyString ndbNumber, description;
        usda6::BuildNutrientKey(record.data(), 2, ndbNumber);
        usda6::BuildNutrientKey(record.data(), 1, description);
        for (const KeyText& text : texts) {
            const int length = record[text.Offset];  // as stored; the key builder cuts it to 100
            const int limit = keys[static_cast<size_t>(text.Number - 1)].KeyLength;
            if (length <= limit) continue;
            run.Found.Problem("records", "slot " + Num(slot) + ", NDB number " + QuoteText(ndbNumber.View()) +
                                             ", description " + QuoteText(description.View()) + ": the " + text.Field +
                                             " has " + Num(length) + " characters, more than the " + Num(limit) +
                                             " key " + Num(text.Number) + " takes. The utility's reindex stops at "
                                             "this record (\"Unable to convert...\"): shorten the " + text.Field +
                                             " in the old table, copy it to usda6.* again and press Start Restructure");
        }
        return true;
    };
    if (!ForEachSlot(run.Table.DataFile(), slotSize, 1, data.UsableSlots, visit, code))
        run.Found.Unreadable("records", "record slots unreadable (code " + Num(code) + ")");
}

void CrossCheck(CheckRun& run) {
    if (!run.Data.SlotsKnown) return;
    CheckNutrientKeyTexts(run);
    bool go = false;
    CheckNutrientShape(run, go);
    if (!go) return;
    if (InUse(run)) {
        run.Found.Note("nutrient cross-check skipped: the table was not closed cleanly, so its indexes may lack "
                       "changes that were held in memory");
        return;
    }
    for (int key = 1; key <= usda6::NutrientKeyCount; ++key) {
        if (std::find(run.SoundKeys.begin(), run.SoundKeys.end(), key) == run.SoundKeys.end()) {
            run.Found.Note("nutrient cross-check of key " + Num(key) + " skipped: its index was not found sound");
            continue;
        }
        CrossCheckKey(run, key);
    }
    run.CrossChecked = true;
}

// Slots that look like later slots of variable-length records: fine in a table of such
// records, damage in a nutrient table, whose records are fixed-length.
void JudgeContinuationSlots(CheckRun& run) {
    const std::vector<int32_t>& slots = run.Data.ContinuationSlots;
    if (slots.empty()) return;
    if (run.Options.Nutrient) {
        for (int32_t slot : slots)
            run.Found.Problem("data", "slot " + Num(slot) + " is not on the free chain but its first byte is 1 "
                                      "(nutrient records are fixed-length; scans take it for a free slot)");
        return;
    }
    run.Found.Note(Num(static_cast<int64_t>(slots.size())) + " slots off the free chain begin with the continuation "
                   "mark 1 and are taken for later slots of variable-length records (first: slot " +
                   Num(slots.front()) + ")");
}

// A saved copy beside the table is what a restructure leaves when it stops before its end; it
// is also what an old copy put back beside the converted table looks like. Where the layouts
// are the nutrient ones the press's rule tells the two apart (saved_copy.h), and the advice is
// the recovery guide's for the press's refusal. Judged with the table closed: an open file of
// the table is not shared on every host.
void JudgeLeftoverSavedCopy(CheckRun& run) {
    const engine::TableNameParts parts = engine::SplitTableParts(run.Table.EngineName());
    const engine::TableName& save = parts.ThirdGiven ? parts.Third : parts.Data;
    const std::string saved = engine::ForceExtension(save.View(), engine::SaveExtension.View()).Str();
    const TableFileNames names = NameTableFiles(run.Table.EngineName());
    const SavedCopyJudgement judged = JudgeSavedCopy(names.Data, saved, names.Index);
    const std::string savedShown = run.Table.Shown(saved), dataShown = run.Table.Shown(names.Data);
    switch (judged.Verdict) {
        case SavedCopyVerdict::NoSavedCopy: return;
        case SavedCopyVerdict::OldCopyBeside:
            run.Found.LeadingProblem("saved copy",
                              savedShown + (judged.Saved.Whole() ? " is an old copy beside a newer " + dataShown
                                                                 : " is no whole table, beside a newer " + dataShown) +
                                  ": a stopped restructure cannot have left this data file (it has indexes, an index "
                                  "file of its own, or records that are not the saved copy's records converted), so "
                                  "it holds work done on the converted table. If " + dataShown +
                                  " is your converted table, move " + savedShown + " elsewhere (keep it until you "
                                  "have checked the table); to convert " + savedShown +
                                  " instead, move the other files of the table elsewhere first");
            return;
        case SavedCopyVerdict::NotCompared:
            run.Found.LeadingProblem("saved copy", savedShown + " is beside " + dataShown + ", but the two could not be "
                                            "compared (a file could not be read): whether the data file is a stopped "
                                            "restructure's partial output or a table of its own is not known; do not "
                                            "delete either");
            return;
        case SavedCopyVerdict::NoDataFile:
        case SavedCopyVerdict::StoppedRun:
        case SavedCopyVerdict::OtherLayouts: break;
    }
    run.Found.LeadingProblem("saved copy", savedShown + " is left over: a restructure stopped before it finished. It holds "
                                    "the old records and the data file may be incomplete; do not delete it. Running "
                                    "the restructure again converts it anew (the utility: press Start Restructure)");
}

// A nutrient table in the old layout, as the user copied it before the first press: the
// conversion reads its data file only (deleting the old index unread and building both indexes
// anew), so its keys, its index file and the in-use byte do not matter; the free chain and the
// key texts do (a broken chain loses records, a long text stops the reindex).
void CheckOldLayout(CheckRun& run) {
    run.OldLayout = true;
    if (run.Data.SlotsKnown) CheckNutrientKeyTexts(run);
    run.Found.Note("old layout (447-byte records): the index file is not checked, since the conversion deletes it "
                   "unread and builds both indexes anew");
    if (InUse(run)) run.Found.Note("the in-use byte is set; the conversion does not need it clear");
}

void CheckTable(CheckRun& run) {
    const OpenOutcome outcome = run.Table.Open(run.TableName);
    if (outcome == OpenOutcome::JournalNeedsRecovery) {
        run.Found.Problem("journal", run.Table.Message());
        return;
    }
    if (!run.Table.Usable()) {
        run.Found.Unreadable("table", run.Table.Message());
        return;
    }
    run.Data = InspectDataFile(run.Table.DataFile(), run.Found);
    JudgeContinuationSlots(run);
    if (run.Options.Nutrient && run.Data.HeaderRead && run.Data.Header.SlotSize == usda6::OldRecordLength) {
        CheckOldLayout(run);
        return;
    }
    if (InUse(run))
        run.Found.Problem("data", "table was not closed cleanly: the in-use byte is set (the engine refuses to "
                                  "open the table until ReindexTable rebuilds its indexes)");
    CheckIndexes(run);
    if (run.Options.Nutrient) CrossCheck(run);
    if (outcome == OpenOutcome::Direct && run.Found.Total() == 0) {
        const int32_t code = run.Table.RefusalCode();
        // 10010 without the in-use byte: the engine could not open the index file, which the
        // direct open then could; a passing failure, not damage.
        if (IsFileFailure(code) || (code == engine::CodeTableNotUsable && !InUse(run)))
            run.Found.Unreadable("table", "the engine could not read the table (code " + Num(code) + ")");
        else
            run.Found.Problem("table", "the engine refuses to open the table (" + RefusalCodeText(run) + ")");
    }
}

std::string VerdictWord(int status) {
    if (status == ExitSound) return "sound";
    return status == ExitProblems ? "problems" : "unreadable";
}

void PrintText(const CheckRun& run, int status, std::ostream& out) {
    for (const Finding& finding : run.Found.Kept()) out << finding.Area << ": " << finding.Message << '\n';
    const int hidden = run.Found.Total() - static_cast<int>(run.Found.Kept().size());
    if (hidden > 0) out << "... and " << hidden << " more problems not shown\n";
    for (const std::string& note : run.Found.Notes()) out << "note: " << note << '\n';
    out << run.TableName << ": ";
    if (status == ExitSound && run.OldLayout) {
        out << "old layout, ready to convert (" << run.Data.LiveRecords << " live records)\n";
    } else if (status == ExitSound) {
        out << "sound (" << run.Data.LiveRecords << " live records, " << run.KeysChecked << " keys checked"
            << (run.CrossChecked ? ", records cross-checked against both keys" : "") << ")\n";
    } else if (status == ExitProblems) {
        if (run.OldLayout) out << "old layout, ";
        out << run.Found.Total() << (run.Found.Total() == 1 ? " problem" : " problems") << " found\n";
        out << "advice: tabletool recover " << run.TableName << " --to FOLDER" << (run.Options.Nutrient ? " --nutrient" : "")
            << " salvages every readable record into a new table in FOLDER (these files stay as they are)\n";
    } else {
        out << "could not be read\n";
    }
}

void PrintJson(const CheckRun& run, int status, std::ostream& out) {
    if (status == ExitUnreadable) {
        PrintJsonUnreadable(out, "check", run.TableName, status, run.Found.FirstUnreadable());
        return;
    }
    out << "{\"command\": \"check\", \"table\": " << JsonNameString(run.TableName) << ", \"dataFile\": " << JsonNameString(run.Table.Names().Data)
        << ", \"indexFile\": " << JsonNameString(run.Table.Names().Index) << ", \"verdict\": "
        << JsonString(VerdictWord(status)) << ", \"exitStatus\": " << status
        << ", \"liveRecords\": " << run.Data.LiveRecords << ", \"keysChecked\": " << run.KeysChecked
        << ", \"crossChecked\": " << (run.CrossChecked ? "true" : "false")
        << ", \"oldLayout\": " << (run.OldLayout ? "true" : "false")
        << ", \"problemCount\": " << run.Found.Total() << ", \"problems\": [";
    const char* separator = "";
    for (const Finding& finding : run.Found.Kept()) {
        out << separator << "{\"area\": " << JsonString(finding.Area) << ", \"message\": " << JsonNameString(finding.Message)
            << "}";
        separator = ", ";
    }
    out << "], \"notes\": [";
    separator = "";
    for (const std::string& note : run.Found.Notes()) {
        out << separator << JsonNameString(note);
        separator = ", ";
    }
    out << "]}\n";
}

}  // namespace

int Check(std::string_view tableName, const CheckOptions& options, std::ostream& out, std::ostream& err) {
    EngineSession session;
    CheckRun run(tableName, options);
    if (session.Ready())
        CheckTable(run);
    else
        run.Found.Unreadable("engine", "could not start the engine (code " + Num(session.FailureCode()) + ")");
    run.Table.Close();
    if (session.Ready() && run.Table.NamesUsable()) JudgeLeftoverSavedCopy(run);  // still in the table's folder
    const int status = run.Found.ExitStatus();
    if (options.Json)
        PrintJson(run, status, out);
    else
        PrintText(run, status, status == ExitUnreadable ? err : out);
    return status;
}

}  // namespace tabletool
