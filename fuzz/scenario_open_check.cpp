// Scenario (a) of fuzz/harness.h: a read-only open, the index check and every record read.
#include <algorithm>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "fuzz/harness_internal.h"
#include "maintenance/buffered_io.h"

namespace fuzz_harness::detail {

namespace {

// ---- (a) read-only open ----

// Every record slot the header counts, read directly and through the read-ahead buffer (as
// the batch operations read): both must give the same bytes and the same outcome. Reads of a
// slot and of a span of slots from a drawn offset exercise the buffer's four cases.
void ReadEveryRecord(Run& run, TableHandle& table, Script& script) {
    const HeaderInfo& data = table.Headers[0];
    if (data.SlotSize > HarnessRecordLimit) return;
    const size_t length = static_cast<size_t>(data.SlotSize);
    // Twice the slot size, as one request may span two slots.
    Bytes direct(length * 2), buffered(length * 2);
    // With a SlotSize of 100 a full block holds 32768 / 100 = 327 records, so a scan refills the
    // buffer about once per 327 slots. Above 16384 bytes no buffer is made and ReadBuffered reads
    // directly too.
    StartBufferedIo(static_cast<uint16_t>(std::min<int32_t>(data.SlotSize, UINT16_MAX)), nullptr);
    for (int32_t r = 1; r <= data.HighestSlot && !run.Failed(); ++r) {
        // The start may move back by up to length - 1 bytes, and the count is one or two slots
        // less 0 to 2 bytes: 19 to 42 bytes for a length of 21. Such requests can start before the
        // held records or run past their end.
        const int64_t offset = SlotAddress(table, 0, r) - script.Below(2) * script.Below(static_cast<int>(length));
        const size_t count = length * (1 + script.Below(2)) - static_cast<size_t>(script.Below(3));
        std::span<uint8_t> d(direct.data(), count), b(buffered.data(), count);
        ResetStatus();
        FileReadAt(table.DataFile, offset, d);
        // Saved here because ReadBuffered resets the status.
        const bool directOk = StatusOk;
        const int32_t directCode = StatusCode;
        ReadBuffered(table.DataFile, offset, b);
        run.Check(StatusOk == directOk && StatusCode == directCode,
                  "a buffered read ended otherwise than the direct read (code " + std::to_string(StatusCode) + ", direct " +
                      std::to_string(directCode) + ")");
        if (directOk && StatusOk) run.Check(std::equal(d.begin(), d.end(), b.begin()), "a buffered read gave other bytes");
        if (!directOk) break;
    }
    EndBufferedIo();
    ResetStatus();
}

// The code must be CodeReadOnlyTable even when the table has no record 1 or no index 1, so the
// read-only test has to come before any test of the numbers.
void RefusesModification(Run& run, TableHandle* table) {
    DeleteRecord(table, 1);
    run.Check(StatusCode == CodeReadOnlyTable, CodeText("DeleteRecord on a read-only table was not refused"));
    AddKey(table, 1, 1, "a");
    run.Check(StatusCode == CodeReadOnlyTable, CodeText("AddKey on a read-only table was not refused"));
    DeleteKey(table, 1, 1, "a");
    run.Check(StatusCode == CodeReadOnlyTable, CodeText("DeleteKey on a read-only table was not refused"));
}

}  // namespace

void OpenAndCheck(Run& run, const TableInput& input) {
    const Snapshot before = TakeSnapshot();
    const bool alternative = (input.Options & ScenarioBit2) != 0;
    const bool journalAsked = (input.Options & ScenarioBit3) != 0;
    TableHandle* table = nullptr;
    OpenTable(table, TableName, {.ReadOnly = !alternative, .AltReadOnly = alternative, .UseJournal = journalAsked});
    run.StatusConsistent("OpenTable read-only");
    if (!StatusOk) {
        run.Check(table == nullptr, "a failed open wrote the handle");
    } else {
        for (uint16_t k = 1; k <= table->KeyCount; ++k) {
            IndexCheckResult check = CheckIndex(*table, k);
            // An unsound index is an accepted finding for a damaged file; only a sound one must
            // also be readable in order.
            if (check.Sound) run.Check(SoundEntries(*table, k).has_value(), "a sound index could not be read in order");
        }
        Script reads(input.Script);
        ReadEveryRecord(run, *table, reads);
        DataChainSound(*table);
        // The count includes the header's slot 0: a HighestSlot of 5 means 6 slots.
        run.Check(DataSlotCount(table) == table->Headers[0].HighestSlot + 1, "DataSlotCount disagrees with the header");
        RefusesModification(run, table);
        CloseOrDrop(run, table, "CloseTable read-only");
    }
    // Taken after the close, so that a write made while closing, or by one of the refused
    // operations, shows as well; a failed open is held to the same rule.
    run.Check(TakeSnapshot() == before, "a read-only open changed the table's files");
}

}  // namespace fuzz_harness::detail
