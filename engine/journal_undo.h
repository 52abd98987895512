// The undo log of a recovery at open (internal to the journal; journal.cpp states when a
// recovery is refused and its replay undone).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/table.h"

namespace engine {

// The bytes a recovery's replay overwrote, so that a refused recovery can give them back. One
// block holds two copies of the headers, the places, then their saved bytes. A record of L journal bytes writes at most L
// bytes in at most two places (a header and its relinked slot; a page), and no record is
// shorter than 18 bytes: a journal of J bytes needs J bytes and J / 9 + 1 places.
struct SavedPlace {
    bool InIndex = false;
    uint32_t Length = 0;  // saved bytes (the part that lay within the file)
    int64_t Offset = 0;
    size_t At = 0;        // where the bytes stand in the log
};

// The last record applied is kept apart too (where it stands in the journal, the first of its
// places, the headers in memory before it), since it may be the one a tear left looking whole.
struct UndoLog {
    void* Block = nullptr;
    SavedPlace* Places = nullptr;
    size_t PlaceCount = 0, PlaceCapacity = 0;
    uint8_t* Bytes = nullptr;
    size_t ByteCount = 0, ByteCapacity = 0;
    int64_t DataSize = 0, IndexSize = 0;  // the files' lengths before the replay
    HeaderInfo* Headers = nullptr;        // before the record being applied (KeyCount + 1)
    HeaderInfo* LastHeaders = nullptr;    // before the last record applied
    int64_t RecordOffset = 0, LastOffset = 0, LastEnd = 0;
    size_t RecordStart = 0, LastStart = 0;
    bool HasLast = false;
};


// Takes a block for the log of a replay of this table's journal and notes the files' lengths.
// False when there is none (a journal above 16 MiB, no memory, a failed size): the recovery
// then goes without, as RollBack.
bool OpenUndoLog(TableHandle& table, UndoLog& log);
void CloseUndoLog(UndoLog& log);
// The three steps below do nothing without a log (null: the replay of a rollback).
// Before the replay writes `length` bytes at `offset` of the data file (or the index file):
// keeps what the file holds there. A log that cannot take them fails the replay (10180)
// before the write.
void SaveForUndo(UndoLog* log, TableHandle& table, bool inIndex, int64_t offset, size_t length);
// Before a record is applied: where it begins (its kind was read) and the headers before it.
void BeginRecordForUndo(UndoLog* log, TableHandle& table);
// After a record was applied: it is now the last one.
void EndRecordForUndo(UndoLog* log, TableHandle& table);
// Gives the places from `first` on their former bytes, latest first (a place written twice gets
// what it held before the first write). A place that lay behind the file's end has none (a
// write of no bytes would cut the file there). Failures are not reported.
void GiveBackPlaces(TableHandle& table, const UndoLog& log, size_t first);
// Gives every place the replay wrote its former bytes, cuts both files back to their former
// lengths and flushes them. Failures are not reported: the open is refused whatever happens.
void UndoReplay(TableHandle& table, const UndoLog& log);

}  // namespace engine
