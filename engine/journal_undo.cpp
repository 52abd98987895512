// The undo log of a recovery at open: one block, filled as the replay goes.
#include "engine/journal_undo.h"

#include <algorithm>
#include <span>

#include "engine/alloc.h"
#include "engine/file.h"
#include "engine/format.h"
#include "engine/status.h"

namespace engine {

namespace {

// A journal larger than this is recovered without a log, as by RollBack.
constexpr int64_t UndoJournalLimit = int64_t{16} << 20;

}  // namespace

// On false the caller replays without a log, so nothing can be given back later. Whatever status a
// failed size query leaves is cleared when that replay starts.
bool OpenUndoLog(TableHandle& table, UndoLog& log) {
    const int64_t journalSize = FileSize(table.JournalFile);
    if (!StatusOk || journalSize > UndoJournalLimit) return false;
    log.DataSize = FileSize(table.DataFile);
    if (StatusOk && table.KeyCount > 0) log.IndexSize = FileSize(table.IndexFile);
    if (!StatusOk) return false;
    log.PlaceCapacity = static_cast<size_t>(journalSize) / 9 + 1;
    log.ByteCapacity = static_cast<size_t>(journalSize);
    const size_t headerCount = size_t{table.KeyCount} + 1;
    // Header copies first, then the places, then the bytes: each part keeps its alignment.
    const size_t headersSize = 2 * headerCount * sizeof(HeaderInfo);
    // Rounds up to the next multiple of the alignment: with an alignment of 8, 100 bytes of
    // headers put the places at 104.
    const size_t placesAt = (headersSize + alignof(SavedPlace) - 1) / alignof(SavedPlace) * alignof(SavedPlace);
    log.Block = TryAlloc(placesAt + log.PlaceCapacity * sizeof(SavedPlace) + log.ByteCapacity);
    if (log.Block == nullptr) return false;
    uint8_t* block = static_cast<uint8_t*>(log.Block);
    log.Headers = reinterpret_cast<HeaderInfo*>(block);
    log.LastHeaders = log.Headers + headerCount;
    log.Places = reinterpret_cast<SavedPlace*>(block + placesAt);
    log.Bytes = block + placesAt + log.PlaceCapacity * sizeof(SavedPlace);
    return true;
}

void CloseUndoLog(UndoLog& log) {
    FreeBlock(log.Block);
    log = UndoLog{};
}

// Must run before the write it covers, since it reads the bytes still in the file. A null log
// makes it a no-op, which is how RollBack replays.
void SaveForUndo(UndoLog* log, TableHandle& table, bool inIndex, int64_t offset, size_t length) {
    if (log == nullptr) return;
    const int64_t size = inIndex ? log->IndexSize : log->DataSize;
    // Only bytes inside the file's length at opening are saved. With a size of 1000, offset 990
    // and length 20 keep 10 bytes; offset 1200 keeps none, and UndoReplay cuts that part off
    // instead.
    const size_t within = static_cast<size_t>(std::clamp<int64_t>(size - offset, 0, static_cast<int64_t>(length)));
    if (log->PlaceCount == log->PlaceCapacity || log->ByteCapacity - log->ByteCount < within) {
        Fail(CodeJournalReplay);
        return;
    }
    SavedPlace& place = log->Places[log->PlaceCount];
    place = SavedPlace{inIndex, static_cast<uint32_t>(within), offset, log->ByteCount};
    if (within > 0)
        FileReadAt(inIndex ? table.IndexFile : table.DataFile, offset, std::span(log->Bytes + log->ByteCount, within));
    if (!StatusOk) return;
    // Counted only after the read succeeded, so a place with unread bytes is never written back.
    log->PlaceCount += 1;
    log->ByteCount += within;
}

void BeginRecordForUndo(UndoLog* log, TableHandle& table) {
    if (log == nullptr) return;
    // The record's kind has already been read, so the record starts that far behind the current
    // position.
    log->RecordOffset = FileTell(table.JournalFile) - static_cast<int64_t>(RecordKindSize);
    log->RecordStart = log->PlaceCount;
    std::copy_n(table.Headers, size_t{table.KeyCount} + 1, log->Headers);
}

void EndRecordForUndo(UndoLog* log, TableHandle& table) {
    if (log == nullptr) return;
    log->LastEnd = FileTell(table.JournalFile);
    // The headers copied before this record become the last record's; the other array is
    // overwritten by the next BeginRecordForUndo.
    std::swap(log->Headers, log->LastHeaders);
    log->LastOffset = log->RecordOffset;
    log->LastStart = log->RecordStart;
    log->HasLast = true;
}

namespace {

void CutBack(EngineFile& file, int64_t length) {
    const int64_t size = FileSize(file);
    if (StatusOk && size > length) FileWriteAt(file, length, {});
}

}  // namespace

// Runs newest to oldest because records may overwrite the same place: if places 0 and 1 share an
// offset, 1 brings back the intermediate bytes and 0, written last, the original ones.
void GiveBackPlaces(TableHandle& table, const UndoLog& log, size_t first) {
    ResetStatus();  // clears the refused recovery's outcome so that every place is given back
    for (size_t n = log.PlaceCount; n-- > first;) {
        const SavedPlace& place = log.Places[n];
        if (place.Length == 0) continue;
        FileWriteAt(place.InIndex ? table.IndexFile : table.DataFile, place.Offset,
                    std::span<const uint8_t>(log.Bytes + place.At, place.Length));
        // One failed write does not keep the remaining places from being tried.
        ResetStatus();
    }
}

void UndoReplay(TableHandle& table, const UndoLog& log) {
    GiveBackPlaces(table, log, 0);
    // Saved places end within the old length, so this cut removes only what the replay appended.
    CutBack(table.DataFile, log.DataSize);
    ResetStatus();
    FileFlush(table.DataFile);
    ResetStatus();
    if (table.KeyCount == 0) return;
    CutBack(table.IndexFile, log.IndexSize);
    ResetStatus();
    FileFlush(table.IndexFile);
    ResetStatus();
}


}  // namespace engine
