// Before-image journal and recovery (internal to the engine). Journal file layout:
// engine/format.h.
#pragma once
#include <cstdint>

#include "engine/record_store.h"
#include "engine/journal_verdict.h"
#include "engine/status.h"
#include "engine/table.h"

namespace engine {

void JournalPage(uint8_t* page);
void JournalHeader(TableHandle& table, int entry, const HeaderImage& image, int32_t relink);
// DeleteRecord of a live slot: two HeaderRecords for entry 0 appended in one write. The first
// names the slot as its image's FreeHead with relink 0, so a replay writes the four zero bytes
// back into the slot; the second restores the true before-image.
void JournalDeletedSlot(TableHandle& table, const HeaderImage& image, int32_t slot);
void FlushDataFile(TableHandle& table);
void FlushIndexFile(TableHandle& table);
void FlushJournal(TableHandle& table, bool repositionAtEnd);
void CommitDataHeader(TableHandle& table);
void CreateJournal(EngineFile& journal);
// The commit point. When the journal cannot be cut, the operation is not committed: it is
// rolled back, and the failure of the cut is reported (rolledBack tells that this happened).
void CommitJournal(TableHandle& table, bool& rolledBack);
void ResetJournal(TableHandle& table);  // CommitJournal without asking
void RollBack(TableHandle& table);
// Recovery at open, on the journal's verdict (journal_verdict.h): a refused journal fails 10180
// before anything is written; otherwise as RollBack, except that the replay ends at the first
// record that cannot be one (a record lost or torn with the journal's unflushed tail), after
// which the table must pass its integrity checks; otherwise the replay's writes are undone and
// 10180 reported.
void RecoverJournal(TableHandle& table, const JournalVerdict& verdict);

}  // namespace engine
