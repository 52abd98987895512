// Scenario (d) of fuzz/harness.h: variable-length record chains read, deleted and written.
#include "engine/engine.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "fuzz/harness_internal.h"
#include "maintenance/buffered_io.h"

namespace fuzz_harness::detail {

// ---- (d) variable-length record chains ----

void VariableChains(Run& run, const TableInput& input, Script& script) {
    const auto data = ReadWholeFile(FileNameFor("RWZ"));
    const int32_t stored = data && data->size() >= 21 ? GetI32(*data, 12) : 0;
    // A drawn length in place of a usable stored one makes the scan below follow chains at wrong
    // slot boundaries. The lower bound matters at the end too, where the round-trip table is
    // created with this length.
    const uint16_t slotLength = static_cast<uint16_t>(
        stored >= MinRecordLength && stored <= 65520 && script.Below(4) != 0 ? stored : MinRecordLength + script.Below(100));
    const bool readAhead = (input.Options & ScenarioBit2) == 0;

    // Every chain, through the read-ahead buffer or directly, with a small first buffer.
    EngineFile file;
    SetFileName(file, FileNameFor("RWZ"));
    FileOpen(file, true);
    std::vector<VariableRecord> records;
    if (StatusOk) {
        if (readAhead) StartBufferedIo(slotLength, nullptr);
        ReadVariableRecords(run, file, slotLength, static_cast<uint16_t>(1 + script.Below(64)), records);
        Trace("ReadVariableRecord over the file: " + std::to_string(records.size()) + " records");
        EndBufferedIo();
        FileClose(file);
        ResetStatus();
    }
    if (run.Failed()) return;

    // Deleting chains in the table: found record starts and drawn numbers.
    const bool journal = (input.Options & ScenarioBit3) != 0;
    TableHandle* table = nullptr;
    OpenTable(table, TableName, {.UseJournal = journal});
    if (!run.StatusConsistent("OpenTable writable") || !StatusOk) return;
    const int deletions = script.Below(4);
    for (int i = 0; i < deletions; ++i) {
        // Either a record start found by the scan above or a number from -2 to 509, a range that
        // takes in the header's slot 0 and negative numbers.
        int32_t number = !records.empty() && script.Below(2) == 0
                             ? records[static_cast<size_t>(script.Below(static_cast<int>(records.size())))].Start
                             : static_cast<int32_t>(script.U16() % 512) - 2;
        DeleteRecordChain(table, number);
        Trace("DeleteRecordChain " + std::to_string(number));
        if (!run.StatusConsistent("DeleteRecordChain")) break;
        if (StatusOk && journal) CheckJournalEmptyFile(run);
    }
    CloseTable(table);
    run.StatusConsistent("CloseTable");
    if (!StatusOk) {
        CloseOrDrop(run, table, "CloseTable");
        return;
    }
    // Opening the table again shows whether the state written by the deletions and the close is
    // still accepted.
    OpenTable(table, TableName, OpenReadOnly);
    run.Check(StatusOk, CodeText("a table closed cleanly after chain deletions could not be opened again"));
    if (StatusOk) CloseOrDrop(run, table, "CloseTable read-only");

    // Round trip: records written as chains into a new table read back as they were written.
    std::vector<Bytes> written;
    const int count = script.Below(6);
    for (int i = 0; i < count; ++i) {
        Bytes record(static_cast<size_t>(script.U16() % 700), 0);
        // The first four bytes stay zero. Adding the position makes neighbouring bytes differ even
        // when the drawn bytes repeat, so a piece of a chain put back in the wrong place is more
        // likely to show.
        for (size_t b = 4; b < record.size(); ++b) record[b] = static_cast<uint8_t>(script.Byte() + b);
        written.push_back(record);
    }
    const std::string roundTrip = std::string(TableName) + "r";
    CreateTable(roundTrip, slotLength, 0, KeyDefinitions{});
    if (!run.Check(StatusOk, CodeText("CreateTable of the round-trip table failed"))) return;
    OpenTable(table, roundTrip, OpenWritable);
    if (!run.Check(StatusOk, CodeText("OpenTable of the round-trip table failed"))) return;
    const bool writeBehind = script.Below(2) == 0;
    // Must come before the first write: StartBufferedIo takes a write-behind buffer only while the
    // table has its header slot alone. The 0 asks for no read-ahead buffer.
    if (writeBehind) StartBufferedIo(0, table);
    for (const Bytes& record : written) {
        WriteVariableRecord(*table, record.data(), static_cast<uint16_t>(record.size()));
        if (!run.Check(StatusOk, CodeText("WriteVariableRecord into a new table failed"))) break;
    }
    // Must come before the table is closed: the flush writes through the table's data file and
    // raises HighestSlot, which the header written on closing has to carry. EndBufferedIo resets
    // the status first, so after it the check below sees the outcome of the flush alone.
    if (writeBehind) EndBufferedIo();
    run.Check(StatusOk, CodeText("the last flush of the write-behind buffer failed"));
    CloseOrDrop(run, table, "CloseTable of the round-trip table");
    if (run.Failed()) return;
    std::vector<VariableRecord> readBack;
    run.Check(ReadVariableFile(run, roundTrip + ".RWZ", slotLength, readBack), CodeText("the round-trip table cannot be read"));
    std::vector<Bytes> found;
    for (auto& record : readBack) found.push_back(std::move(record.Content));
    // An empty record leaves nothing to read back, so it is taken out of the expectation; the rest
    // must match in content and in order.
    std::erase_if(written, [](const Bytes& record) { return record.empty(); });
    run.Check(found == written, "variable-length records did not read back as written (" + std::to_string(found.size()) +
                                    " read, " + std::to_string(written.size()) + " written)");
}

}  // namespace fuzz_harness::detail
