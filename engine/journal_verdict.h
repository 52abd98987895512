// The journal's verdict: what the recovery at open does with a table's journal, decided by
// reading the journal and the table's headers alone (no byte of any file is written). The
// recovery at open (RecoverJournal), and every caller that must know before it opens a table
// for writing (the conversion run, tabletool), ask this one question.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/file.h"
#include "engine/table.h"

namespace engine {

enum class JournalAction : uint8_t {
    Nothing,   // no journal, 0 or 1 byte, the clean EndMarker form, or a first record of zeros
    RollBack,  // before-images of the operation in progress: the recovery replays them
    Refuse,    // a record no power cut and no operation leaves: the open fails 10180, nothing changed
};

struct JournalVerdict {
    JournalAction Action = JournalAction::Nothing;
    int64_t Size = 0;          // the journal's length in bytes (0 when there is none)
    bool Clean = false;        // Nothing: the EndMarker form, which a writable open cuts back
    bool Leftover = false;     // Nothing: a first record of zeros (a torn first append); cut back
    int32_t Records = 0;       // whole, sound records before the end of what is replayed
    int64_t End = 0;           // offset where those records end
    bool EndsAtTear = false;   // RollBack: the end is a record a power cut zeroed or tore
    int32_t Record = 0;        // Refuse: the refused record, counted from 1
    int64_t Offset = 0;        // Refuse: its offset in the journal
    const char* Reason = nullptr;  // Refuse: what is wrong with it
};

// The verdict on `journal`, the journal file of `table` (whose headers are as read at open).
// Reads only; a failed read leaves the status failed.
JournalVerdict JudgeJournal(TableHandle& table, EngineFile& journal);

// Public: the verdict on the journal beside the table `name` (the journal from the data part of
// the name). Opens the data and index files and the journal read-only and closes them again;
// the status fails when the table cannot be opened that far (its code, as OpenTable reports it).
void ReadJournalVerdict(std::string_view name, JournalVerdict& verdict);

// ---- Record checks, shared with the replay (journal.cpp) ----
// Each returns what is wrong with the record, or null when it can be one. `record` is a whole
// record from its kind on. A HeaderRecord: an entry the table has; an image of this entry's
// shape (data header: the table's SlotSize and KeyCount; key: its page size) with counts inside
// their own extent and the file. `oneOperation` adds what one operation in progress bounds: a
// data header image differs from the table's header by at most one in HighestSlot and in
// FreeCount (AddRecord and DeleteRecord move them by one), a key header image has the key's
// ItemsPerPage (so its KeyLength) and differs by at most one in EntryCount. A failed size
// query leaves the status failed.
const char* HeaderRecordFault(TableHandle& table, std::span<const uint8_t> record, bool oneOperation);
// A PageRecord's kind (its ItemCount) and key number: a key the table has, items that fit.
const char* PageRecordKeyFault(const TableHandle& table, uint16_t keyNumber, uint16_t itemCount);
// A whole PageRecord of a valid key: a page the index file holds (within the key's pages or the
// rows present); with `leftChildTorn`, also not a leaf whose items name children (the record's
// trailing LeftChild torn away behind a page number that survived).
const char* PageRecordBodyFault(const TableHandle& table, std::span<const uint8_t> record, bool leftChildTorn);

}  // namespace engine
