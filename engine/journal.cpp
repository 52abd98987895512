// Before-image journal and its replay. Journal file and its records: layout in engine/format.h.
// A record of a kind not listed there is damage (10180). A journal of one byte is empty. A record
// cut short at the end of the file (a stop during its append) ends the replay like the end of the
// file.
//
// Replay, in record order:
//   1. drop the table's pool frames unwritten; rewrite the reserved byte (position 1);
//   2. each HeaderRecord: when it carries a relink, write it into the slot its image names;
//      restore the header from the image and write it;
//   3. each PageRecord: rebuild the page in the frame at PoolHead and write it to its place;
//   4. at the end: cut the data file back to the length its restored header accounts for,
//      write and flush the data header, flush the index file, then cut the journal to 1 byte.
// A record that cannot be one is found before anything is indexed or written with it: a kind
// outside the table above, an entry or key number the table lacks, an ItemCount beyond the
// key's ItemsPerPage, a page number outside the key's pages and the file's rows, a page whose
// LeftChild is 0 while its items name children (a torn LeftChild), a header image with another
// SlotSize or KeyCount or counts no header holds, a relink that is no link of the image's
// extent (the checks are journal_verdict.cpp's, shared with the verdict). It fails RollBack
// (10180); at open it ends the replay (below).
//
// Recovery at open runs on the journal's verdict (journal_verdict.h), taken before anything is
// written: a journal holding a whole record that no power cut and no operation leaves (the checks
// above, and a header image further from the table's header than one operation moves it) is
// refused with 10180 and every file unchanged; a record that only a tear explains is where the
// replay stops (StopAt), as at a record that cannot be one.
//
// Recovery at open (RecoverJournal): the journal's lost or torn tail.
//   What a power cut leaves of the journal: its writes since its last flush lost wholly, or one
//   of them alone (zeros where a later write extended the file), or the last one torn at a
//   sector boundary (the sectors before it kept; behind them zeros where the size reached the
//   disk, else a shorter file). The flushed part is a prefix of the file.
//   The write-ahead order: the journal is flushed before any header, slot or page it covers is
//   written (AddRecord and DeleteRecord before their first data write; WritePage and FreePage
//   before a page whose before-image is pending; a key operation before its headers). So every
//   lost or torn record, and every record behind it, describes places not yet written; each
//   record before it is flushed (its places may have been written: it must be applied) or
//   describes unwritten places (applying it writes back what is there).
//   Rule 1: the replay ends at the first record that cannot be one (the list above), as at the
//   end of the file; also when that is the first record (nothing was written then).
//   Rule 2: a torn last record may still look whole: zeros over the high bytes of its page
//   number or its relink name another page or link (a zeroed LeftChild is caught by rule 1).
//   Such a record spans a sector boundary and holds only zeros from the last boundary inside it
//   to its end; no other record is taken for torn.
//   The checks guard against what the rules would let through from damage that no power cut
//   makes (a flushed record spoiled later): the data file holds every slot its header counts,
//   the data free chain reaches -1 after exactly FreeCount links in 1..HighestSlot, CheckIndex
//   finds every key sound (tree shape and order, EntryCount, free chain, pages = HighestSlot).
//   After the replay:
//     - the table passes the checks: it opens;
//     - else, when rule 2 allows, the last record's writes and header changes are given back
//       and the table checked again; passing, it opens without that record;
//     - else, after a replay that ended at damage, every place the replay wrote gets its former
//       bytes back (saved before each write; both files cut back to their lengths) and the open
//       is refused with 10180, the journal's records left for a later attempt;
//     - else (the journal ended well) it opens with every record applied, as the journal says.
//   RollBack after a failed operation replays a journal this process wrote and never lost: there
//   a record that cannot be one stays a failure (10180).
#include "engine/journal.h"

#include <algorithm>

#include "engine/format.h"
#include "engine/index_check.h"
#include "engine/journal_undo.h"
#include "engine/journal_verdict.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/status.h"

namespace engine {

namespace {


// How a replay ended.
enum class ReplayEnd {
    EndMarker,  // at an EndMarker record
    FileEnd,    // at the end of the file, between records or inside one cut short
    Damage,     // at a record that cannot be one (status 10180 with its reason)
    Failed,     // a read or write of its own failed (status failed)
};

// What a replay found; the status is clean after an EndMarker or the end of the file.
struct ReplayResult {
    ReplayEnd End = ReplayEnd::Failed;
    bool DataHeaderRestored = false;  // a HeaderRecord of the data header was applied
};

// One replay in progress: the table, the recovery's undo log (none for RollBack) and what the
// replay has found so far.
struct Replay {
    TableHandle& Table;
    UndoLog* Undo = nullptr;
    int64_t StopAt = -1;  // at open: where the journal's verdict found a record a power cut tore
    ReplayResult Found{};
};

void RejectRecord(Replay& replay, const char* reason) {
    replay.Found.End = ReplayEnd::Damage;
    FailDamaged(CodeJournalReplay, reason);
}

// The data file holds every slot the header counts, and the free chain reaches -1 after
// exactly FreeCount links, each naming a slot 1..HighestSlot (a cycle never reaches -1).
bool DataFileSound(TableHandle& table) {
    const HeaderInfo& data = table.Headers[0];
    if (data.SlotSize < MinRecordLength || data.HighestSlot < 0) return false;
    if (data.FreeCount < 0 || data.FreeCount > data.HighestSlot) return false;
    const int64_t size = FileSize(table.DataFile);
    // Exact or longer: what lies behind the counted slots was appended by a rolled-back AddRecord.
    if (!StatusOk || !ClassifyDataFile(data, size).HoldsCountedSlots()) return false;
    int32_t link = data.FreeHead;
    for (int32_t walked = 0; walked < data.FreeCount; ++walked) {
        if (link < 1 || link > data.HighestSlot) return false;
        SlotWord word{};
        FileReadAt(table.DataFile, SlotAddress(table, 0, link) + SlotWordOffset, word);
        if (!StatusOk) return false;
        link = GetI32(word, 0);
    }
    return link == -1;
}

// The checks a table recovered from a journal with a damaged record must pass.
bool RecoveredTableSound(TableHandle& table) {
    bool sound = DataFileSound(table);
    for (uint16_t n = 1; sound && n <= table.KeyCount; ++n) sound = CheckIndex(table, n).Sound;
    ResetStatus();
    return sound;
}

// Appends at the journal's current position. A failed append is cut off again, so that no
// half-written record can later be replayed as the journal's last record.
void AppendJournal(TableHandle& table, std::span<const uint8_t> bytes) {
    if (table.JournalHeld) {
        Fail(CodeJournalReplay);
        return;
    }
    if (table.JournalUncut) {
        FileWriteAt(table.JournalFile, JournalReservedSize, {});
        if (!StatusOk) return;
        table.JournalUncut = false;
    }
    int64_t position = FileTell(table.JournalFile);
    if (!StatusOk) return;
    FileWriteAt(table.JournalFile, position, bytes);
    if (StatusOk) return;
    const KeepFirstFailure failure;
    FileWriteAt(table.JournalFile, position, {});
}

void PutHeaderRecord(std::span<uint8_t> out, int entry, const HeaderImage& image, int32_t relink) {
    PutU16(out, RecordKind, JournalHeaderKind);
    PutU16(out, RecordEntry, static_cast<uint16_t>(entry));
    std::copy(image.begin(), image.end(), out.begin() + RecordImage);
    PutI32(out, RecordRelink, relink);
}

void ThawChains(TableHandle& table) {
    for (int n = 0; n <= table.KeyCount; ++n) table.Headers[n].ChainFrozen = false;
}

// The data file holds slot 0 and HighestSlot record slots; anything behind them was written by
// an AddRecord that was rolled back.
void CutDataFileToHeader(TableHandle& table) {
    const HeaderInfo& data = table.Headers[0];
    const int64_t size = FileSize(table.DataFile);
    const DataFileFit fit = ClassifyDataFile(data, size);
    if (StatusOk && fit.Length == DataFileLength::Longer) FileWriteAt(table.DataFile, fit.CountedSize, {});
}

}  // namespace

void JournalPage(uint8_t* page) {
    PageFrame* frame = FrameOf(page);
    if (frame == nullptr || frame->Owner == nullptr) return;
    TableHandle& table = *frame->Owner;
    const HeaderInfo& key = table.Headers[frame->KeyNumber];
    int count = ItemCount(page);
    // The record kind is the item count: a page without items, or with more than fit, cannot
    // be journaled (its record would read as damage).
    if (count < 1 || count > std::min<int>(key.ItemsPerPage, MaxItemsPerPage)) {
        FailDamaged(count < 1 ? "page to journal holds no items" : "page holds more items than fit");
        return;
    }
    std::span<uint8_t> buffer(page, static_cast<size_t>(PageBufferSize));
    PackPage(page, key.KeyLength);
    const size_t d = static_cast<size_t>(PageBytes(key.KeyLength, count));
    const int32_t leftChild = LeftChild(page);
    PutU16(buffer, PageRecordKeyNumber, frame->KeyNumber);
    PutI32(buffer, d + TailPageNumber, frame->PageNumber);
    PutI32(buffer, d + TailLeftChild, leftChild);
    AppendJournal(table, buffer.first(PageRecordSize(key.KeyLength, count)));
    SetLeftChild(page, leftChild);
    UnpackPage(page, key.KeyLength);
    frame->JournalPending = true;
}

void JournalHeader(TableHandle& table, int entry, const HeaderImage& image, int32_t relink) {
    std::array<uint8_t, HeaderRecordSize> record{};
    PutHeaderRecord(record, entry, image, relink);
    AppendJournal(table, record);
    table.Headers[entry].ChainFrozen = true;
}

void JournalDeletedSlot(TableHandle& table, const HeaderImage& image, int32_t slot) {
    std::array<uint8_t, 2 * HeaderRecordSize> records{};
    HeaderImage naming = image;
    PutI32(naming, header_offset::FreeHead, slot);
    PutHeaderRecord(std::span(records).first(HeaderRecordSize), 0, naming, 0);
    PutHeaderRecord(std::span(records).last(HeaderRecordSize), 0, image, NoRelink);
    AppendJournal(table, records);
    table.Headers[0].ChainFrozen = true;
}

void FlushDataFile(TableHandle& table) { FileFlush(table.DataFile); }

void FlushIndexFile(TableHandle& table) { FileFlush(table.IndexFile); }

void FlushJournal(TableHandle& table, bool repositionAtEnd) {
    bool kept = FileFlush(table.JournalFile);
    if (StatusOk && !kept && repositionAtEnd) FileSize(table.JournalFile);
}

void CommitDataHeader(TableHandle& table) {
    HeaderInfo& data = table.Headers[0];
    if (data.HeaderDirty || !table.JournalMode) {
        WriteHeader(table, 0, 0);
        if (!StatusOk) return;
        data.HeaderDirty = false;
    }
    FlushDataFile(table);
}

void CreateJournal(EngineFile& journal) {
    FileCreate(journal);
    if (!StatusOk) return;
    const std::array<uint8_t, JournalReservedSize> reserved{0};
    FileWriteExact(journal, reserved);
}

namespace {

// Cuts the journal back to its reserved byte (position 1) and flushes it. Entered after a
// failure (a refused entry) it cuts nothing: the records stay and the position behind them.
void CutJournal(TableHandle& table) {
    bool enteredOk = StatusOk;
    FileWriteAt(table.JournalFile, JournalReservedSize, {});
    ThawChains(table);
    if (StatusOk) {
        table.JournalUncut = false;
        FlushJournal(table, true);
    } else if (enteredOk) {
        table.JournalUncut = true;
    }
}

}  // namespace

void CommitJournal(TableHandle& table, bool& rolledBack) {
    rolledBack = false;
    bool enteredOk = StatusOk;
    CutJournal(table);
    if (!enteredOk || !table.JournalUncut) return;
    // The cut's failure is the operation's, unless the rollback fails too: then the table is in
    // the state the rollback's failure tells.
    KeepFirstFailure failure;
    RollBack(table);
    if (!StatusOk) {
        failure.YieldToStepFailure();
        return;
    }
    rolledBack = true;
}

void ResetJournal(TableHandle& table) {
    bool rolledBack = false;
    CommitJournal(table, rolledBack);
}

namespace {

// The replay and its two kinds of record (defined at the end of the file). `undo` is the
// recovery's log, none for RollBack; `stopAt` (-1: none) where the replay ends as at a record
// that cannot be one.
ReplayResult ReplayJournal(TableHandle& table, UndoLog* undo, int64_t stopAt);
void ReplayHeaderRecord(Replay& replay);
void ReplayPageRecord(Replay& replay, uint16_t itemCount);

// One record whose kind was read (not an EndMarker).
void ReplayRecord(Replay& replay, uint16_t kind) {
    if (kind >= 1 && kind <= MaxItemsPerPage)
        ReplayPageRecord(replay, kind);
    else if (kind == JournalHeaderKind)
        ReplayHeaderRecord(replay);
    else
        RejectRecord(replay, "journal record of an unknown kind");
}

// After a replay that ended well. Whether it met an EndMarker, the end of the file or (at open)
// a record that cannot be one, the restored files are made durable before the journal that
// could restore them again is cut back.
void FinishRollBack(TableHandle& table, bool dataHeaderRestored) {
    ResetStatus();  // clears the replay's outcome (an end at a tear or a file end is no failure)
    if (dataHeaderRestored) CutDataFileToHeader(table);
    if (StatusOk) CommitDataHeader(table);
    if (StatusOk && table.KeyCount > 0) FlushIndexFile(table);
    if (!StatusOk) {
        Fail(CodeJournalReplay);
        return;
    }
    table.JournalHeld = false;
    CutJournal(table);
}

void RollBackTo(TableHandle& table, int64_t stopAt) {
    if (table.ReadOnly) {
        Fail(CodeRollBackReadOnly);
        return;
    }
    const ReplayResult replay = ReplayJournal(table, nullptr, stopAt);
    ThawChains(table);
    table.JournalHeld = true;
    if (replay.End != ReplayEnd::EndMarker && replay.End != ReplayEnd::FileEnd) {
        Fail(CodeJournalReplay);
        return;
    }
    FinishRollBack(table, replay.DataHeaderRestored);
}

}  // namespace

void RollBack(TableHandle& table) { RollBackTo(table, -1); }

namespace {

// Applies again the record at `offset`, the last one of the replay.
void ReapplyRecord(TableHandle& table, int64_t offset) {
    ResetStatus();  // clears the failure that stopped the replay before the record is applied again
    FileSeek(table.JournalFile, offset);
    std::array<uint8_t, RecordKindSize> kindBytes{};
    if (StatusOk) FileReadExact(table.JournalFile, kindBytes);
    Replay again{table};
    if (StatusOk) ReplayRecord(again, GetU16(kindBytes, RecordKind));
}

constexpr int64_t SectorSize = 512;

// Whether the last record applied can be one a tear left whole-looking: a tear keeps the sectors
// before a sector boundary, and zeros stand behind it (the size reached the disk, the data did
// not). So some boundary lies inside the record with nothing but zeros from it to the record's
// end; the last boundary inside is checked, as zeros from an earlier one reach past it.
bool LastRecordMayBeTorn(TableHandle& table, const UndoLog& log) {
    if (!log.HasLast) return false;
    const int64_t boundary = (log.LastEnd - 1) / SectorSize * SectorSize;
    if (boundary <= log.LastOffset) return false;
    std::array<uint8_t, SectorSize> tail{};
    const auto length = static_cast<size_t>(log.LastEnd - boundary);
    FileReadAt(table.JournalFile, boundary, std::span(tail).first(length));
    const bool zeros = StatusOk && std::all_of(tail.begin(), tail.begin() + static_cast<ptrdiff_t>(length),
                                               [](uint8_t b) { return b == 0; });
    ResetStatus();
    return zeros;
}

// After a replay that ended (at an EndMarker, the end of the file or, here, a record that cannot
// be one): whether the table opens. A table that passes its checks does. One that does not may
// owe it to its last record, torn yet whole-looking (zeros over the high bytes of its page
// number or its relink): when a tear can have left it so, the table is checked again without
// that record's writes and header changes. Still failing, a replay that stopped at damage is
// undone and refused; one that ended well opens with every record applied, as the journal says.
bool JudgeRecoveredTable(TableHandle& table, const UndoLog& log, bool stoppedAtDamage) {
    if (RecoveredTableSound(table)) return true;
    const bool lastMayBeTorn = LastRecordMayBeTorn(table, log);
    if (lastMayBeTorn) {
        GiveBackPlaces(table, log, log.LastStart);
        std::copy_n(log.LastHeaders, size_t{table.KeyCount} + 1, table.Headers);
        DiscardPages(table);
        if (RecoveredTableSound(table)) return true;
    }
    if (stoppedAtDamage) {
        UndoReplay(table, log);
        FailDamaged(CodeJournalReplay, "journal stops at a damaged record and the table it leaves fails its checks");
        return false;
    }
    if (lastMayBeTorn) {
        ReapplyRecord(table, log.LastOffset);
        DiscardPages(table);  // the checks' frames may hold what the record overwrote
        if (!StatusOk) return false;
    }
    ResetStatus();
    return true;
}

}  // namespace

void RecoverJournal(TableHandle& table, const JournalVerdict& verdict) {
    if (table.ReadOnly) {
        Fail(CodeRollBackReadOnly);
        return;
    }
    if (verdict.Action == JournalAction::Refuse) {
        FailDamaged(CodeJournalReplay, verdict.Reason);
        return;
    }
    const int64_t stopAt = verdict.EndsAtTear ? verdict.End : -1;
    UndoLog log;
    if (!OpenUndoLog(table, log)) {
        RollBackTo(table, stopAt);
        return;
    }
    const ReplayResult replay = ReplayJournal(table, &log, stopAt);
    ThawChains(table);
    table.JournalHeld = true;
    bool ended = replay.End != ReplayEnd::Failed;
    if (ended) {
        ResetStatus();
        ended = JudgeRecoveredTable(table, log, replay.End == ReplayEnd::Damage);
    }
    CloseUndoLog(log);
    if (!ended) {
        Fail(CodeJournalReplay);
        return;
    }
    FinishRollBack(table, replay.DataHeaderRestored);
}

namespace {

// The replay met a failed status: a record that cannot be one (RejectRecord said so), the end
// of the file (a read of the journal ran short, between two records or inside one cut short),
// or a failure of its own.
ReplayResult StoppedReplay(Replay& replay) {
    if (replay.Found.End == ReplayEnd::Damage) return replay.Found;
    replay.Found.End = StatusCode == CodeShortRead ? ReplayEnd::FileEnd : ReplayEnd::Failed;
    if (replay.Found.End == ReplayEnd::FileEnd) ResetStatus();
    return replay.Found;
}

// Whether the replay stands where the verdict found a torn record.
bool AtTear(Replay& replay) {
    if (replay.StopAt < 0) return false;
    const int64_t position = FileTell(replay.Table.JournalFile);
    return StatusOk && position >= replay.StopAt;
}

ReplayResult ReplayJournal(TableHandle& table, UndoLog* undo, int64_t stopAt) {
    Replay replay{table, undo, stopAt};
    ResetStatus();
    DiscardPages(table);
    const std::array<uint8_t, JournalReservedSize> reserved{0};
    FileWriteAt(table.JournalFile, 0, reserved);
    if (!StatusOk) {
        Fail(CodeJournalReplay);
        return replay.Found;
    }
    // Every pass consumes at least two bytes of the journal, so the end of the file ends the loop.
    while (true) {
        if (AtTear(replay)) RejectRecord(replay, "journal ends at a record a power cut tore");
        if (!StatusOk) return StoppedReplay(replay);
        std::array<uint8_t, RecordKindSize> kindBytes{};
        FileReadExact(table.JournalFile, kindBytes);
        if (!StatusOk) return StoppedReplay(replay);
        uint16_t kind = GetU16(kindBytes, RecordKind);
        if (kind == JournalEndKind) {
            replay.Found.End = ReplayEnd::EndMarker;
            return replay.Found;
        }
        BeginRecordForUndo(undo, table);
        if (StatusOk) ReplayRecord(replay, kind);
        if (StatusOk) EndRecordForUndo(undo, table);
        if (!StatusOk) return StoppedReplay(replay);
    }
}

void ReplayHeaderRecord(Replay& replay) {
    TableHandle& table = replay.Table;
    std::array<uint8_t, HeaderRecordSize> record{};
    FileReadExact(table.JournalFile, std::span(record).subspan(RecordKindSize));  // its kind was read
    if (!StatusOk) return;
    const char* fault = HeaderRecordFault(table, record, false);
    if (!StatusOk) return;
    if (fault != nullptr) {
        RejectRecord(replay, fault);
        return;
    }
    int entry = GetU16(record, RecordEntry);
    std::span<const uint8_t> image = std::span<const uint8_t>(record).subspan(RecordImage, HeaderImageSize);
    int32_t relink = GetI32(record, RecordRelink);
    const HeaderFields fields = entry == 0 ? DecodeDataHeader(image) : DecodeKeyHeader(image);
    HeaderInfo& h = table.Headers[entry];
    if (relink != NoRelink) {
        // Aim the release at the image's extent: the slot existed when the image was taken.
        int32_t highest = h.HighestSlot;
        h.HighestSlot = std::max(highest, fields.HighestSlot);
        h.FreeHead = relink;
        SaveForUndo(replay.Undo, table, entry != 0, SlotAddress(table, entry, fields.FreeHead), 4);
        if (StatusOk) ReleaseSlot(table, fields.FreeHead, entry);
        h.HighestSlot = highest;
        if (!StatusOk) return;
    }
    UnpackHeader(table, entry, fields, h);
    if (entry == 0) replay.Found.DataHeaderRestored = true;
    if (entry == 0)
        SaveForUndo(replay.Undo, table, false, 0, DataHeaderSize);
    else
        SaveForUndo(replay.Undo, table, true, h.HeaderOffset, KeyHeaderSize);
    if (!StatusOk) return;
    WriteHeader(table, entry, 0);
    h.HeaderDirty = false;
}

void ReplayPageRecord(Replay& replay, uint16_t itemCount) {
    TableHandle& table = replay.Table;
    PageFrame* frame = PoolHead;
    if (frame->Dirty) {
        WritePage(frame->Buffer, true);
        if (!StatusOk) return;
    }
    frame->Owner = nullptr;
    std::span<uint8_t> buffer(frame->Buffer, static_cast<size_t>(PageBufferSize));
    FileReadExact(table.JournalFile, buffer.subspan(PageRecordKeyNumber, sizeof(uint16_t)));
    if (!StatusOk) return;
    uint16_t keyNumber = GetU16(buffer, PageRecordKeyNumber);
    if (const char* fault = PageRecordKeyFault(table, keyNumber, itemCount)) {
        RejectRecord(replay, fault);
        return;
    }
    const HeaderInfo& key = table.Headers[keyNumber];
    frame->KeyNumber = keyNumber;
    PutU16(buffer, page_offset::ItemCount, itemCount);
    const size_t d = static_cast<size_t>(PageBytes(key.KeyLength, itemCount));
    const size_t length = PageRecordSize(key.KeyLength, itemCount);
    FileReadExact(table.JournalFile, buffer.subspan(PageRecordPage, length - PageRecordPage));
    if (!StatusOk) return;
    int32_t pageNumber = GetI32(buffer, d + TailPageNumber);
    // Only a recovery at open can meet a torn record; a rollback in this process replays records
    // it wrote whole, whatever shape the pages they saved had (a damaged tree's pages included).
    if (const char* fault = PageRecordBodyFault(table, buffer.first(length), replay.Undo != nullptr)) {
        RejectRecord(replay, fault);
        return;
    }
    SetLeftChild(frame->Buffer, GetI32(buffer, d + TailLeftChild));
    UnpackPage(frame->Buffer, key.KeyLength);
    SaveForUndo(replay.Undo, table, true, SlotAddress(table, keyNumber, pageNumber), d);
    if (!StatusOk) return;
    frame->PageNumber = pageNumber;
    frame->Owner = &table;
    frame->JournalPending = false;
    frame->Dirty = false;
    WritePage(frame->Buffer, true);
    frame->Owner = nullptr;
}

}  // namespace

}  // namespace engine
