// Scenario (c) of fuzz/harness.h: ReindexTable and RestructureTable, checked against a
// simulation and a conversion of the files read before the run.
#include <algorithm>
#include <filesystem>
#include <string_view>

#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "fuzz/harness_internal.h"
#include "maintenance/buffered_io.h"
#include "maintenance/reindex.h"
#include "maintenance/restructure.h"

namespace fuzz_harness::detail {

namespace {

// ---- (c) reindex and restructure ----

struct KeyPlan {
    KeyDefinition Definition;
    size_t Offset = 0;  // the key is the short string at this offset of the record
    bool Cut = false;   // cut to the key length (else a longer key fails the run)
};

// The byte at Offset is the length and the characters follow it. It is limited to the bytes left
// and to MaxKeyLength: in a record of 21 bytes with Offset 15, a length byte of 200 gives 21 - 15
// - 1 = 5 characters. An offset at or past the end gives an empty key. The model and the key
// builder passed to ReindexTable both call this, so a change here moves both sides of the
// comparison.
KeyString BuildKey(const KeyPlan& plan, std::span<const uint8_t> record) {
    KeyString key;
    if (plan.Offset >= record.size()) return key;
    size_t length = std::min<size_t>({record[plan.Offset], record.size() - plan.Offset - 1, MaxKeyLength});
    if (plan.Cut) length = std::min<size_t>(length, plan.Definition.KeyLength);
    key.Assign(std::string_view(reinterpret_cast<const char*>(record.data() + plan.Offset + 1), length));
    return key;
}

struct ReindexPlan {
    std::vector<KeyPlan> Keys;
    KeyDefinitions Definitions{};
    bool DeleteFailed = false;
    bool EmptyKeys = true;
};

ReindexPlan DrawReindexPlan(Script& script, int32_t recordLength) {
    ReindexPlan plan;
    const int count = script.Below(4);
    for (int k = 0; k < count; ++k) {
        KeyPlan key;
        const int choice = script.Byte();
        // A choice of 199 gives 1 + 199 % 12 = 8; choices from 200 to 255 give 1 to 56, so a few
        // long keys come among many short ones.
        key.Definition.KeyLength = static_cast<uint8_t>(choice < 200 ? 1 + choice % 12 : 1 + choice % 100);
        key.Definition.AllowDuplicates = static_cast<uint8_t>(script.Below(2));
        // The bounds keep the divisor at 1 or more when the record length is 0 or below. In a live
        // fixed-length record the offsets 0 to 3 fall on the zero first word and so give an empty
        // key.
        key.Offset = static_cast<size_t>(script.Byte() % std::max(std::min(recordLength, 255), 1));
        key.Cut = script.Below(4) != 0;
        plan.Definitions[static_cast<size_t>(k)] = key.Definition;
        plan.Keys.push_back(key);
    }
    plan.DeleteFailed = script.Below(2) == 0;
    plan.EmptyKeys = script.Below(4) != 0;
    return plan;
}

// What a reindex of fixed-length records must leave: the entries of each index and the records
// it deletes, simulated pass by pass on the live records read before the run.
struct ReindexModel {
    std::vector<std::vector<Entry>> Entries;  // per key, index 0 unused
    std::vector<int32_t> Deleted;
    // Once this is set the simulation has stopped, so the entries and deletions are incomplete and
    // unsorted.
    bool KeyTooLong = false;
    bool Refusals = false;
};

// Makes one pass per key, in key order, because a record deleted in one pass is missing from the
// later ones. Example with two unique keys and DeleteFailed: records 1 and 2 have the keys A and B
// in index 1, but both have X in index 2. Pass 1 enters both; pass 2 refuses record 2, marks it
// dead and takes (B, 2) out of index 1 again.
ReindexModel SimulateReindex(const ReindexPlan& plan, const std::vector<VariableRecord>& records) {
    ReindexModel model;
    model.Entries.resize(plan.Keys.size() + 1);
    std::vector<bool> alive(records.size(), true);
    for (size_t i = 1; i <= plan.Keys.size(); ++i) {
        const KeyPlan& key = plan.Keys[i - 1];
        std::vector<std::string> seen;
        for (size_t r = 0; r < records.size(); ++r) {
            if (!alive[r]) continue;
            KeyString text = BuildKey(key, records[r].Content);
            // Comes before the duplicate test: with EmptyKeys off, many records may have an empty
            // key in a unique index; with it on, the second empty key is a duplicate.
            if (!plan.EmptyKeys && text.Empty()) continue;
            if (text.Length() > key.Definition.KeyLength) {
                model.KeyTooLong = true;
                return model;
            }
            const std::string keyText = text.Str();
            if (key.Definition.AllowDuplicates == 0 && std::find(seen.begin(), seen.end(), keyText) != seen.end()) {
                model.Refusals = true;
                // Without DeleteFailed the record only lacks an entry in this index; it stays
                // alive and the later passes still index it.
                if (!plan.DeleteFailed) continue;
                alive[r] = false;
                model.Deleted.push_back(records[r].Start);
                for (size_t j = 1; j < i; ++j)
                    std::erase(model.Entries[j], Entry{BuildKey(plan.Keys[j - 1], records[r].Content).Str(), records[r].Start});
                continue;
            }
            seen.push_back(keyText);
            model.Entries[i].push_back({keyText, records[r].Start});
        }
    }
    for (auto& entries : model.Entries) std::sort(entries.begin(), entries.end());
    return model;
}

// The live records of a fixed-length data file (slots after the header with a zero first word).
std::vector<VariableRecord> LiveFixedRecords(const Bytes& file, int32_t length) {
    std::vector<VariableRecord> records;
    // A length below 4 has no room for the first word, and a length of 0 would keep the loop below
    // from advancing.
    if (length < 4) return records;
    const size_t unit = static_cast<size_t>(length);
    // Starts one unit in to skip the header slot and leaves out a partial slot at the end: length
    // 21 and a file of 70 bytes give slots 1 and 2, at offsets 21 and 42.
    for (size_t at = unit; at + unit <= file.size(); at += unit)
        if (GetU32(file, at) == 0)
            records.push_back({static_cast<int32_t>(at / unit), Bytes(file.begin() + static_cast<ptrdiff_t>(at),
                                                                        file.begin() + static_cast<ptrdiff_t>(at + unit))});
    return records;
}

// Called after a successful reindex. Without a model (variable-length records or an unsound data
// chain) it still checks the leftover files, the key count and the soundness of the indexes, but
// not which entries they hold.
void CheckReindexed(Run& run, const ReindexPlan& plan, const std::optional<ReindexModel>& model, bool messageWritten) {
    run.Check(messageWritten == (FileLength(FileNameFor("MSG")) >= 0), "the message file and MessageFileWritten disagree");
    run.Check(FileLength(FileNameFor("DIA")) < 0, "a journal is left after a reindex");
    TableHandle* table = nullptr;
    OpenTable(table, TableName, OpenReadOnly);
    if (!run.Check(StatusOk, CodeText("a table reindexed could not be opened"))) return;
    run.Check(table->KeyCount == plan.Keys.size(), "the data header's key count is not the reindexed count");
    // The model has one entry list per planned key after the unused first, so a larger KeyCount
    // would index past its end; the failed key count check above stops the loop through
    // run.Failed().
    for (uint16_t k = 1; k <= table->KeyCount && !run.Failed(); ++k) {
        auto entries = SoundEntries(*table, k);
        if (!run.Check(entries.has_value(), "a reindexed index fails the check: " + CheckIndex(*table, k).Problem)) break;
        if (model)
            run.Check(*entries == model->Entries[k], "reindexed key " + std::to_string(k) + " holds " +
                                                         std::to_string(entries->size()) + " entries, the model " +
                                                         std::to_string(model->Entries[k].size()));
    }
    if (model) {
        run.Check(messageWritten == model->Refusals, "MessageFileWritten disagrees with the refusals of the model");
        for (int32_t slot : model->Deleted)
            run.Check(SlotFirstWord(*table, slot) != 0, "a record refused by the model was not deleted");
    }
    CloseOrDrop(run, table, "CloseTable after reindex");
}

void RunReindex(Run& run, Script& script, bool variable) {
    const auto data = ReadWholeFile(FileNameFor("RWZ"));
    const int32_t length = data && data->size() >= 21 ? GetI32(*data, 12) : 0;
    const ReindexPlan plan = DrawReindexPlan(script, length);
    std::optional<ReindexModel> model;
    if (!variable && data && RawDataChainSound(*data)) model = SimulateReindex(plan, LiveFixedRecords(*data, length));

    int32_t currentLength = 0;
    // The key builder is given no record length, so the hook stores the last one it received. The
    // keys can match the model's only if the hook has run for a record before its keys are built;
    // until then the span is empty and so is the key.
    RecordHook hook = [&](uint8_t*, int32_t recordLength, bool, int32_t) { currentLength = recordLength; };
    KeyBuilder builder = [&](const uint8_t* record, uint16_t keyNumber, KeyString& key) {
        if (keyNumber < 1 || keyNumber > plan.Keys.size()) return;
        key = BuildKey(plan.Keys[keyNumber - 1U], {record, static_cast<size_t>(std::max(currentLength, 0))});
    };
    // Starts as true so that a reindex without refusals has to clear it; a flag left unset then
    // shows up in CheckReindexed.
    bool messageWritten = true;
    // AddEmptyKeys is global state: it is set for this one call and put back to true straight
    // after, before an early return could leave it changed for later operations.
    AddEmptyKeys = plan.EmptyKeys;
    ReindexTable(TableName, static_cast<uint16_t>(plan.Keys.size()), plan.Definitions, variable, builder,
                 plan.DeleteFailed, messageWritten, hook, 0);
    AddEmptyKeys = true;
    Trace("ReindexTable " + std::to_string(plan.Keys.size()) + " keys" + (variable ? " variable" : ""));
    if (!run.StatusConsistent("ReindexTable")) return;
    const BufferedIoState buffers = CurrentBufferedIo();
    run.Check(!buffers.ReadAhead && !buffers.WriteBehind, "ReindexTable left a buffer of the buffered access");
    if (!StatusOk) {
        if (model && StatusCode == CodeKeyTooLong)
            run.Check(model->KeyTooLong, "ReindexTable refused a key the model found within its length");
        return;
    }
    if (model) run.Check(!model->KeyTooLong, "ReindexTable accepted a key longer than its key length");
    CheckReindexed(run, plan, model, messageWritten);
}

// Restructure: the expected new data file is built from the source (the data file, or a saved
// copy left by an interrupted run) with the same conversion.
struct RestructurePlan {
    int32_t OldLength = 0, NewLength = 0;
    int32_t LengthDelta = 0;
    bool DropOdd = false;  // drop records whose last byte is odd
};

// A nonzero byte among the first four marks a deleted record, which a restructure leaves out. This
// serves fixed-length records; the variable-length paths test only the last byte.
bool KeepRecord(const RestructurePlan& plan, std::span<const uint8_t> record) {
    for (size_t i = 0; i < std::min<size_t>(4, record.size()); ++i)
        if (record[i] != 0) return false;
    return !(plan.DropOdd && !record.empty() && (record.back() & 1) != 0);
}

// The converted record: the old bytes, then zeros (fixed: up to NewLength; variable: LengthDelta
// more bytes, as far as the new-record buffer goes, whose size is kept to 16 bits), with the
// deletion word zero.
Bytes ConvertRecord(const RestructurePlan& plan, std::span<const uint8_t> record, bool variable) {
    // Example for variable length: 65530 bytes and a delta of 39 make 65569, which wraps to 33, so
    // only the first 33 old bytes are copied.
    const size_t length = variable ? (record.size() + static_cast<size_t>(plan.LengthDelta)) & 0xFFFF
                                   : static_cast<size_t>(plan.NewLength);
    Bytes converted(length, 0);
    std::copy_n(record.begin(), std::min(record.size(), length), converted.begin());
    std::fill_n(converted.begin(), std::min<size_t>(4, length), uint8_t{0});
    return converted;
}

// Kept records follow the header slot without gaps. With OldLength 30, NewLength 40 and a source
// of 100 bytes, the slots at 30 and 60 are read and the 10 bytes at 90 ignored; if both are kept,
// the file has 120 bytes and a 2 at offset 8. NewLength must leave room for the header fields,
// which the caller ensures by asking for MinRecordLength.
Bytes ExpectedFixedFile(const RestructurePlan& plan, const Bytes& source) {
    const size_t oldUnit = static_cast<size_t>(plan.OldLength);
    Bytes file(static_cast<size_t>(plan.NewLength), 0);
    int32_t kept = 0;
    for (size_t at = oldUnit; at + oldUnit <= source.size(); at += oldUnit) {
        std::span<const uint8_t> record(source.data() + at, oldUnit);
        if (!KeepRecord(plan, record)) continue;
        Bytes converted = ConvertRecord(plan, record, false);
        file.insert(file.end(), converted.begin(), converted.end());
        ++kept;
    }
    PutI32(file, 0, -1);
    PutI32(file, 8, kept);
    PutI32(file, 12, plan.NewLength);
    return file;
}

void RunRestructure(Run& run, Script& script, bool variable, bool fromSavedCopy) {
    const std::string source = FileNameFor(fromSavedCopy ? "SAV" : "RWZ");
    const auto original = ReadWholeFile(source);
    if (!original) return;
    RestructurePlan plan;
    const int32_t stored = original->size() >= 21 ? GetI32(*original, 12) : 0;
    const int32_t floor = variable ? MinRecordLength : 1;
    // A drawn length, 1 to 300 for fixed-length records, cuts the source at other places than its
    // header says. The expectation and the run use the same length, so the comparison still holds.
    plan.OldLength = stored >= floor && stored <= 65520 && script.Below(8) != 0 ? stored : floor + script.Below(300);
    plan.NewLength = script.Below(3) == 0 ? plan.OldLength : MinRecordLength + script.Below(200);
    plan.LengthDelta = variable ? script.Below(40) : 0;
    plan.DropOdd = script.Below(3) == 0;

    std::optional<Bytes> expectedFixed;
    std::optional<std::vector<Bytes>> expectedVariable;
    if (!variable) {
        // NewLength is below the minimum only when it copies a small OldLength; then there is no
        // expected file, and a successful restructure is itself reported further down.
        if (plan.NewLength >= MinRecordLength) expectedFixed = ExpectedFixedFile(plan, *original);
    } else {
        std::vector<VariableRecord> records;
        if (ReadVariableFile(run, source, static_cast<uint16_t>(plan.OldLength), records)) {
            expectedVariable.emplace();
            for (const auto& record : records) {
                if (plan.DropOdd && (record.Content.back() & 1) != 0) continue;
                Bytes converted = ConvertRecord(plan, record.Content, true);
                if (!converted.empty()) expectedVariable->push_back(std::move(converted));
            }
        }
        ResetStatus();
    }
    if (run.Failed()) return;

    // Returning false drops the record. The tests must mirror those that built the expectation:
    // KeepRecord for fixed-length records, DropOdd alone for variable-length ones.
    RecordConverter converter = [&](uint8_t* oldRecord, uint8_t* newRecord, uint16_t& length) {
        std::span<const uint8_t> record(oldRecord, length);
        if (!variable && !KeepRecord(plan, record)) return false;
        if (variable && plan.DropOdd && length > 0 && (oldRecord[length - 1] & 1) != 0) return false;
        Bytes converted = ConvertRecord(plan, record, variable);
        std::copy(converted.begin(), converted.end(), newRecord);
        length = static_cast<uint16_t>(converted.size());
        return true;
    };
    RestructureTable(TableName, plan.NewLength, plan.OldLength, variable, plan.LengthDelta, converter, EmptyRecordHook, 0);
    Trace("RestructureTable " + std::to_string(plan.OldLength) + " -> " + std::to_string(plan.NewLength) +
          (variable ? " variable" : "") + (fromSavedCopy ? " from the saved copy" : ""));
    if (!run.StatusConsistent("RestructureTable")) return;
    const BufferedIoState buffers = CurrentBufferedIo();
    run.Check(!buffers.ReadAhead && !buffers.WriteBehind, "RestructureTable left a buffer of the buffered access");
    if (!StatusOk) {
        // The old data is never lost: back under its name, or kept as the saved copy.
        const bool kept = ReadWholeFile(FileNameFor("RWZ")) == original || ReadWholeFile(FileNameFor("SAV")) == original;
        run.Check(kept, CodeText("a failed restructure lost the old data"));
        return;
    }
    run.Check(FileLength(FileNameFor("SAV")) < 0, "the saved copy is left after a restructure");
    run.Check(FileLength(FileNameFor("IX")) < 0 && FileLength(FileNameFor("DIA")) < 0,
              "an index file or journal is left after a restructure");
    const auto converted = ReadWholeFile(FileNameFor("RWZ"));
    if (!run.Check(converted.has_value(), "no data file after a restructure")) return;
    if (!variable) {
        run.Check(expectedFixed.has_value(), "RestructureTable accepted a new length below 21");
        if (expectedFixed) run.Check(*converted == *expectedFixed, "the restructured data file is not the converted old file");
        return;
    }
    std::vector<VariableRecord> records;
    if (!run.Check(ReadVariableFile(run, FileNameFor("RWZ"), static_cast<uint16_t>(plan.NewLength), records),
                   CodeText("the restructured file of variable-length records cannot be read")))
        return;
    // The source could not be read as chains before the run, so being readable is the only demand
    // on the result.
    if (!expectedVariable) return;
    std::vector<Bytes> found;
    for (auto& record : records) found.push_back(std::move(record.Content));
    run.Check(found == *expectedVariable, "the restructured records are not the converted old records (" +
                                              std::to_string(found.size()) + " found, " +
                                              std::to_string(expectedVariable->size()) + " expected)");
}

}  // namespace

// The restructure comes first because it leaves no index file, which the reindex then builds. Bit
// 0x10 moves the data file to the saved copy's name, as an interrupted restructure would leave it,
// and forces a restructure whatever ScenarioBit3 says. The reindex also runs after a restructure
// that ended with an error status.
void Maintenance(Run& run, const TableInput& input, Script& script) {
    const bool variable = (input.Options & ScenarioBit2) != 0;
    const bool restructureFirst = (input.Options & ScenarioBit3) != 0;
    const bool fromSavedCopy = (input.Options & 0x10) != 0;
    if (fromSavedCopy) {
        std::error_code ec;
        std::filesystem::rename(FileNameFor("RWZ"), FileNameFor("SAV"), ec);
    }
    if (restructureFirst || fromSavedCopy) {
        RunRestructure(run, script, variable, fromSavedCopy);
        ResetStatus();
        if (run.Failed()) return;
    }
    RunReindex(run, script, variable);
}

}  // namespace fuzz_harness::detail
