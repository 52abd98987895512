// Before-image journal and its replay.
//
// Journal file (integers little-endian):
//   0  1 byte   reserved, never read
//   1  records, back to back, up to the end of the file; the first uint16 tells the kind:
//      1..62  PageRecord, the value is the page's ItemCount; with D = 6 + ItemCount * (K + 9):
//               0 uint16 ItemCount | 2 uint16 KeyNumber | 4 page bytes 4..D-1 (disk layout)
//               | D int32 PageNumber | D+4 page bytes 2..5 (LeftChild)        -> D + 8 bytes
//      1000   HeaderRecord, 36 bytes:
//               0 uint16 1000 | 2 uint16 entry (0 = data header) | 4 HeaderImage (28 bytes)
//               | 32 int32 relink (-2 = none, else the link to write into the image's FreeHead)
//      2000   EndMarker: the replay stops here, whatever follows
//      other  damage (10180)
// A journal of one byte is empty. A record cut short at the end of the file (a stop during its
// append) ends the replay like the end of the file.
//
// Replay, in record order:
//   1. drop the table's pool frames unwritten; rewrite the reserved byte (position 1);
//   2. each HeaderRecord: when it carries a relink, write it into the slot its image names;
//      restore the header from the image and write it;
//   3. each PageRecord: rebuild the page in the frame at PoolHead and write it to its place;
//   4. at the end: cut the data file back to the length its restored header accounts for,
//      write and flush the data header, flush the index file, then cut the journal to 1 byte.
// A record naming an entry, key, page or values the table cannot have fails the replay (10180)
// before anything is indexed or written with it.
#include "engine/journal.h"

#include <algorithm>

#include "engine/header_codec.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/status.h"

namespace engine {

namespace {

constexpr size_t HeaderRecordSize = 36;
// HeaderRecord fields.
constexpr size_t RecordKind = 0;
constexpr size_t RecordEntry = 2;
constexpr size_t RecordImage = 4;
constexpr size_t RecordRelink = 32;
// PageRecord fields: the page in disk layout with its LeftChild (bytes 2..5) moved behind the
// PageNumber, so that the KeyNumber can stand in its place.
constexpr size_t PageRecordKeyNumber = 2;
constexpr size_t PageLeftChild = 2;
constexpr int32_t ReplayEndedAtFileEnd = CodeShortRead;

// Set by ReplayHeaderRecord when the data header was restored during the current replay.
bool DataHeaderRestored = false;

// Appends at the journal's current position. A failed append is cut off again, so that no
// half-written record can later be replayed as the journal's last record.
void AppendJournal(TableHandle& table, std::span<const uint8_t> bytes) {
    if (table.JournalHeld) {
        Fail(CodeJournalReplay);
        return;
    }
    if (table.JournalUncut) {
        FileWriteAt(table.JournalFile, 1, {});
        if (!StatusOk) return;
        table.JournalUncut = false;
    }
    int64_t position = FileTell(table.JournalFile);
    if (!StatusOk) return;
    FileWriteAt(table.JournalFile, position, bytes);
    if (StatusOk) return;
    SavedStatus failure;
    ResetStatus();
    FileWriteAt(table.JournalFile, position, {});
    failure.Restore();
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

// Values a header image may hold for this entry of this table.
bool ImageSound(const TableHandle& table, int entry, std::span<const uint8_t> image, int32_t relink) {
    const HeaderInfo& h = table.Headers[entry];
    const HeaderFields fields = entry == 0 ? DecodeDataHeader(image) : DecodeKeyHeader(image);
    const int32_t freeHead = fields.FreeHead, freeCount = fields.FreeCount, highest = fields.HighestSlot;
    if (fields.SlotSize != h.SlotSize || highest < 0 || !SlotFits(table, entry, highest)) return false;
    if (freeCount < 0 || freeCount > highest) return false;
    if (freeHead != -1 && (freeHead < 1 || freeHead > highest)) return false;
    if (relink != NoRelink && (freeHead == -1 || relink < -1 || relink > highest)) return false;
    if (entry == 0) return image[header_offset::KeyCount] == table.KeyCount;  // readers use the low byte
    return fields.RootPage >= 0 && fields.RootPage <= highest && fields.EntryCount >= 0;
}

// A before-image counts no more slots or pages than the header it was taken from, and neither
// the files nor the counts of the headers shrink before the replay ends: an image counting more
// than its file holds and than its header counts now was never taken (restoring it would give
// a header that no open accepts).
bool ImageWithinFile(TableHandle& table, int entry, int32_t highest) {
    EngineFile& file = entry == 0 ? table.DataFile : table.IndexFile;
    const int64_t unit = entry == 0 ? table.Headers[0].SlotSize : table.IndexRowSize;
    const int64_t size = FileSize(file);
    return StatusOk && unit > 0 && highest <= std::max<int64_t>(size / unit - 1, table.Headers[entry].HighestSlot);
}

// The data file holds slot 0 and HighestSlot record slots; anything behind them was written by
// an AddRecord that was rolled back.
void CutDataFileToHeader(TableHandle& table) {
    const HeaderInfo& data = table.Headers[0];
    int64_t length = (int64_t{data.HighestSlot} + 1) * data.SlotSize;
    int64_t size = FileSize(table.DataFile);
    if (StatusOk && size > length) FileWriteAt(table.DataFile, length, {});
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
        Fail(CodeDamagedTable);
        return;
    }
    std::span<uint8_t> buffer(page, static_cast<size_t>(PageBufferSize));
    PackPage(page, key.KeyLength);
    size_t d = static_cast<size_t>(PageHeaderSize + count * (key.KeyLength + 9));
    std::array<uint8_t, 4> leftChild{};
    std::copy_n(buffer.begin() + PageLeftChild, 4, leftChild.begin());
    PutU16(buffer, PageRecordKeyNumber, frame->KeyNumber);
    PutI32(buffer, d, frame->PageNumber);
    std::copy(leftChild.begin(), leftChild.end(), buffer.begin() + static_cast<ptrdiff_t>(d + 4));
    AppendJournal(table, buffer.first(d + 8));
    std::copy(leftChild.begin(), leftChild.end(), buffer.begin() + PageLeftChild);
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
    const std::array<uint8_t, 1> reserved{0};
    FileWriteExact(journal, reserved);
}

namespace {

// Cuts the journal back to its reserved byte (position 1) and flushes it. Entered after a
// failure (a refused entry) it cuts nothing: the records stay and the position behind them.
void CutJournal(TableHandle& table) {
    bool enteredOk = StatusOk;
    FileWriteAt(table.JournalFile, 1, {});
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
    SavedStatus failure;
    RollBack(table);
    if (!StatusOk) return;
    failure.Restore();
    rolledBack = true;
}

void ResetJournal(TableHandle& table) {
    bool rolledBack = false;
    CommitJournal(table, rolledBack);
}

void RollBack(TableHandle& table) {
    if (table.ReadOnly) {
        Fail(CodeRollBackReadOnly);
        return;
    }
    ReplayJournal(table);
    ThawChains(table);
    table.JournalHeld = true;
    if (StatusCode != 0 && StatusCode != ReplayEndedAtFileEnd) {
        Fail(CodeJournalReplay);
        return;
    }
    // Whether the replay met an EndMarker or the end of the file, the restored files are made
    // durable before the journal that could restore them again is cut back.
    ResetStatus();
    if (DataHeaderRestored) CutDataFileToHeader(table);
    if (StatusOk) CommitDataHeader(table);
    if (StatusOk && table.KeyCount > 0) FlushIndexFile(table);
    if (!StatusOk) {
        Fail(CodeJournalReplay);
        return;
    }
    table.JournalHeld = false;
    CutJournal(table);
}

void ReplayJournal(TableHandle& table) {
    ResetStatus();
    DiscardPages(table);
    DataHeaderRestored = false;
    const std::array<uint8_t, 1> reserved{0};
    FileWriteAt(table.JournalFile, 0, reserved);
    if (!StatusOk) {
        Fail(CodeJournalReplay);
        return;
    }
    // Every pass consumes at least two bytes of the journal, so the end of the file ends the loop.
    while (true) {
        std::array<uint8_t, 2> kindBytes{};
        FileReadExact(table.JournalFile, kindBytes);
        if (!StatusOk) return;
        uint16_t kind = GetU16(kindBytes, 0);
        if (kind >= 1 && kind <= MaxItemsPerPage)
            ReplayPageRecord(table, kind);
        else if (kind == JournalHeaderKind)
            ReplayHeaderRecord(table);
        else if (kind == JournalEndKind)
            return;
        else
            Fail(CodeJournalReplay);
        if (!StatusOk) return;
    }
}

void ReplayHeaderRecord(TableHandle& table) {
    std::array<uint8_t, HeaderRecordSize - 2> rest{};
    FileReadExact(table.JournalFile, rest);
    if (!StatusOk) return;
    // `rest` is the record after its kind.
    int entry = GetU16(rest, RecordEntry - 2);
    std::span<const uint8_t> image = std::span<const uint8_t>(rest).subspan(RecordImage - 2, KeyHeaderSize);
    int32_t relink = GetI32(rest, RecordRelink - 2);
    const HeaderFields fields = entry == 0 ? DecodeDataHeader(image) : DecodeKeyHeader(image);
    if (entry > table.KeyCount || !ImageSound(table, entry, image, relink) ||
        !ImageWithinFile(table, entry, fields.HighestSlot)) {
        Fail(CodeJournalReplay);
        return;
    }
    HeaderInfo& h = table.Headers[entry];
    if (relink != NoRelink) {
        // Aim the release at the image's extent: the slot existed when the image was taken.
        int32_t highest = h.HighestSlot;
        h.HighestSlot = std::max(highest, fields.HighestSlot);
        h.FreeHead = relink;
        ReleaseSlot(table, fields.FreeHead, entry);
        h.HighestSlot = highest;
        if (!StatusOk) return;
    }
    UnpackHeader(table, entry, fields, h);
    if (entry == 0) DataHeaderRestored = true;
    WriteHeader(table, entry, 0);
    h.HeaderDirty = false;
}

void ReplayPageRecord(TableHandle& table, uint16_t itemCount) {
    PageFrame* frame = PoolHead;
    if (frame->Dirty) {
        WritePage(frame->Buffer, true);
        if (!StatusOk) return;
    }
    frame->Owner = nullptr;
    std::span<uint8_t> buffer(frame->Buffer, static_cast<size_t>(PageBufferSize));
    FileReadExact(table.JournalFile, buffer.subspan(PageRecordKeyNumber, 2));
    if (!StatusOk) return;
    uint16_t keyNumber = GetU16(buffer, PageRecordKeyNumber);
    if (keyNumber < 1 || keyNumber > table.KeyCount) {
        Fail(CodeJournalReplay);
        return;
    }
    const HeaderInfo& key = table.Headers[keyNumber];
    if (itemCount > std::min<int>(key.ItemsPerPage, MaxItemsPerPage)) {
        Fail(CodeJournalReplay);
        return;
    }
    frame->KeyNumber = keyNumber;
    PutU16(buffer, 0, itemCount);
    size_t d = static_cast<size_t>(PageHeaderSize + itemCount * (key.KeyLength + 9));
    FileReadExact(table.JournalFile, buffer.subspan(4, d + 4));
    if (!StatusOk) return;
    int32_t pageNumber = GetI32(buffer, d);
    // A before-image is of a page the key had: within its page numbers or the rows present.
    if (pageNumber < 1 || pageNumber > std::max(key.HighestSlot, table.IndexRowCount)) {
        Fail(CodeJournalReplay);
        return;
    }
    frame->PageNumber = pageNumber;
    std::copy_n(buffer.begin() + static_cast<ptrdiff_t>(d + 4), 4, buffer.begin() + PageLeftChild);
    frame->Owner = &table;
    frame->JournalPending = false;
    frame->Dirty = false;
    UnpackPage(frame->Buffer, key.KeyLength);
    WritePage(frame->Buffer, true);
    frame->Owner = nullptr;
}

}  // namespace engine
