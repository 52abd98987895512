// The open table in memory: TableHandle with its three files, index geometry, modes, and the
// HeaderInfo array (entry 0 the data file, entries 1..KeyCount the keys).
#pragma once
#include <array>
#include <cstdint>

#include "engine/file.h"
#include "engine/format.h"

namespace engine {

inline constexpr uint32_t OpenTableSignature = 0x11195851;

struct HeaderInfo {
    int32_t EntryCount = 0;    // key: entries in the index
    int32_t FreeHead = -1;     // first free slot/page, -1 none
    int32_t FreeCount = 0;     // slots/pages on the free chain
    int32_t HighestSlot = 0;   // highest record/page number ever allocated
    int32_t SlotSize = 0;      // record length / page size in the index file
    int32_t RootPage = 0;      // key: root page, 0 = empty index
    uint16_t ItemsPerPage = 0; // key: page capacity (62)
    uint8_t AllowDuplicates = 0;
    bool HeaderDirty = false;
    uint8_t KeyLength = 0;     // key: 1..100
    int32_t HeaderOffset = 0;  // key: offset of its column in every index row
    // Journal mode only: the entry's free chain gives no further slot until the operation ends
    // (set once a slot was taken from it or its header record was journaled; cleared by
    // ResetJournal and RollBack). A header record restores one chain link, so a second slot
    // taken in the same operation would come back unlinked after a rollback; such slots are
    // appended instead.
    bool ChainFrozen = false;
};

// Two bytes per key; callers pass an array of 100 where element [n - 1] describes key n.
struct KeyDefinition {
    uint8_t KeyLength = 0;
    uint8_t AllowDuplicates = 0;
};
using KeyDefinitions = std::array<KeyDefinition, MaxKeys>;

struct TableHandle {
    uint32_t Signature = 0;
    EngineFile DataFile;
    EngineFile IndexFile;    // open only when KeyCount > 0
    EngineFile JournalFile;  // open only in journal mode
    uint8_t KeyCount = 0;
    int32_t IndexRowSize = 0;
    int32_t IndexRowCount = 0;
    HeaderInfo* Headers = nullptr;  // KeyCount + 1 entries, one TryAlloc block
    bool InUseMarked = false;  // the in-use byte 1 is on disk (journal mode: the table is modified)
    // Outside journal mode: a key operation was abandoned part-way, or a write failed whose
    // content nothing writes again (a record slot's first word, a page that could not be
    // written), so the files may never hold what the table should. Such a table is never sealed
    // as closed cleanly: every close writes its data header with the in-use byte 1, and
    // OpenTable refuses it (10010) until a reindex. Pages and headers whose write failed stay
    // dirty instead, and a later flush or close writes them again in full.
    bool Unsound = false;
    bool ReadOnly = false;
    bool JournalMode = false;
    // Journal mode only. JournalUncut: a finished operation's records could not be cut off the
    // journal; they are cut before the next record is appended, never overwritten in place.
    // JournalHeld: a rollback failed; its records wait for the next OpenTable and no further
    // record is appended (10180) until a rollback succeeds.
    bool JournalUncut = false;
    bool JournalHeld = false;
};

// Marks an operation that works on no open table; a null handle is always an error.
inline TableHandle* const NoTable = reinterpret_cast<TableHandle*>(static_cast<intptr_t>(-1));

// Makes the Headers array (KeyCount + 1 entries); on failure frees what it got, fails 10030.
void AllocateHeaders(TableHandle& table, int keyCount);
void FreeHeaders(TableHandle& table, int keyCount);

}  // namespace engine
