// The journal's verdict. Layout of the journal and its records: engine/format.h.
//
// What a journal may hold: the records of the operation in progress, preceded at most by those
// of operations that refused their entry (AddKey and DeleteKey, whose records are images of
// what they did not change), and behind them what a power cut leaves of the last appends:
//   - a write lost while a later one reached the disk: zeros, which read as a record of kind 0;
//   - the last write torn at a 512-byte sector boundary: the sectors before it kept, behind
//     them zeros to the end of the file, or a shorter file.
// The walk, from offset 1, record by record (each at least 24 bytes, so the file bounds it):
//   - the end of the file, inside a record or between two: the records before it are replayed;
//   - an EndMarker: the records before it are replayed; as the first record, with the clean
//     form's length (CleanJournalSize), nothing is to be done;
//   - kind 0: a lost or torn append; the records before it are replayed, and as the first
//     record nothing is (no page or header it covers was written before its flush, and it was
//     never flushed);
//   - a record that cannot be one (an unknown kind, or a fault the checks below name): when a
//     tear can explain it (a sector boundary inside it, and from that boundary to the end of the
//     file nothing but zeros) it ends the records replayed, like kind 0; otherwise no power cut
//     and no operation left it, and the journal is refused, the record and its fault named.
// So every state a power cut leaves is rolled back as before (the recovery then applies its own
// rules to a torn record that still looks whole, journal.cpp), and a whole record that no
// operation of this table could have written (an image of another table's header, a header far
// from the one on disk, a page outside the index file) keeps its journal from being replayed: a
// replay stopping there would leave the table cut back to whatever the records before it say.
#include "engine/journal_verdict.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "engine/engine.h"
#include "engine/format.h"
#include "engine/le.h"
#include "engine/names.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"

namespace engine {
namespace {

constexpr int64_t SectorSize = 512;

// Counts inside the image's own extent, the free chain head and relink among its slots, and for
// a key a root among its pages.
bool ImageCountsSound(const TableHandle& table, int entry, const HeaderFields& fields, int32_t relink) {
    const int32_t freeHead = fields.FreeHead, freeCount = fields.FreeCount, highest = fields.HighestSlot;
    if (highest < 0 || !SlotFits(table, entry, highest)) return false;
    if (freeCount < 0 || freeCount > highest) return false;
    if (freeHead != -1 && (freeHead < 1 || freeHead > highest)) return false;
    if (relink != NoRelink && (freeHead == -1 || relink < -1 || relink > highest)) return false;
    if (entry == 0) return true;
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

bool WithinOne(int32_t a, int32_t b) { return std::llabs(int64_t{a} - b) <= 1; }

// What one operation in progress bounds (see HeaderRecordFault).
const char* OneOperationFault(const TableHandle& table, int entry, const HeaderFields& fields) {
    const HeaderInfo& now = table.Headers[entry];
    if (entry == 0) {
        if (WithinOne(fields.HighestSlot, now.HighestSlot) && WithinOne(fields.FreeCount, now.FreeCount)) return nullptr;
        return "data header image further from the table's header than one operation moves it";
    }
    const int perPage = fields.ItemsPerPage == 0 ? MaxItemsPerPage : fields.ItemsPerPage;
    if (perPage != now.ItemsPerPage) return "key header image of another key length";
    if (!WithinOne(fields.EntryCount, now.EntryCount))
        return "key header image further from the key's entry count than one operation moves it";
    return nullptr;
}

// The first offset from which the file holds nothing but zeros (its size when it ends in a
// nonzero byte). Read backwards a sector at a time; the file's size bounds the walk.
int64_t TrailingZerosStart(EngineFile& journal, int64_t size) {
    std::array<uint8_t, SectorSize> sector{};
    int64_t end = size;
    while (end > 0) {
        const int64_t start = std::max<int64_t>(0, end - SectorSize);
        const auto length = static_cast<size_t>(end - start);
        FileReadAt(journal, start, std::span(sector).first(length));
        if (!StatusOk) return size;
        for (size_t i = length; i > 0; --i)
            if (sector[i - 1] != 0) return start + static_cast<int64_t>(i);
        end = start;
    }
    return 0;
}

// The walk over one journal.
struct Walk {
    TableHandle& Table;
    EngineFile& Journal;
    JournalVerdict Verdict;
    int64_t ZerosFrom = -1;  // TrailingZerosStart, read when first needed
};

// Whether a tear explains the record of `length` bytes at `at`: a sector boundary inside it from
// which the file holds only zeros.
bool TearExplains(Walk& walk, int64_t at, int64_t length) {
    if (walk.ZerosFrom < 0) walk.ZerosFrom = TrailingZerosStart(walk.Journal, walk.Verdict.Size);
    const int64_t boundary = (walk.ZerosFrom + SectorSize - 1) / SectorSize * SectorSize;
    return boundary > at && boundary < at + length;
}

// The records before `at` are replayed; the walk ends.
void EndAt(Walk& walk, int64_t at, bool tear) {
    JournalVerdict& v = walk.Verdict;
    v.End = at;
    v.EndsAtTear = tear;
    v.Action = JournalAction::RollBack;
}

// A record that cannot be one, `length` bytes from `at` (as far as its length is known): the end
// of what a power cut left, or the refusal.
void Faulty(Walk& walk, int64_t at, int64_t length, const char* reason) {
    if (TearExplains(walk, at, length)) return EndAt(walk, at, true);
    JournalVerdict& v = walk.Verdict;
    v.Action = JournalAction::Refuse;
    v.Record = v.Records + 1;
    v.Offset = at;
    v.Reason = reason;
}

// Reads `bytes` at `at`; false (the walk ended at the end of the file) when the file ends first.
bool ReadWhole(Walk& walk, int64_t at, std::span<uint8_t> bytes) {
    if (at + static_cast<int64_t>(bytes.size()) > walk.Verdict.Size) {
        EndAt(walk, at, false);
        return false;
    }
    FileReadAt(walk.Journal, at, bytes);
    return StatusOk;
}

// One record at `at` whose kind is a page's item count or a header's: its length, or 0 when the
// walk ended at it (status failed after a failed read).
int64_t JudgeRecord(Walk& walk, int64_t at, uint16_t kind) {
    if (kind == JournalHeaderKind) {
        std::array<uint8_t, HeaderRecordSize> record{};
        if (!ReadWhole(walk, at, record)) return 0;
        const char* fault = HeaderRecordFault(walk.Table, record, true);
        if (!StatusOk) return 0;
        if (fault == nullptr) return HeaderRecordSize;
        Faulty(walk, at, HeaderRecordSize, fault);
        return 0;
    }
    std::array<uint8_t, PageBufferSize> record{};
    if (!ReadWhole(walk, at, std::span(record).first(PageRecordPage))) return 0;
    const uint16_t keyNumber = GetU16(record, PageRecordKeyNumber);
    if (const char* fault = PageRecordKeyFault(walk.Table, keyNumber, kind)) {
        Faulty(walk, at, PageRecordPage, fault);
        return 0;
    }
    const auto length = PageRecordSize(walk.Table.Headers[keyNumber].KeyLength, kind);
    if (!ReadWhole(walk, at, std::span(record).first(length))) return 0;
    if (const char* fault = PageRecordBodyFault(walk.Table, std::span(record).first(length), true)) {
        Faulty(walk, at, static_cast<int64_t>(length), fault);
        return 0;
    }
    return static_cast<int64_t>(length);
}

void WalkRecords(Walk& walk) {
    JournalVerdict& v = walk.Verdict;
    for (int64_t at = JournalReservedSize;;) {
        std::array<uint8_t, RecordKindSize> kindBytes{};
        if (!ReadWhole(walk, at, kindBytes)) return;
        const uint16_t kind = GetU16(kindBytes, RecordKind);
        if (kind == JournalEndKind) {
            const bool clean = v.Records == 0 && v.Size == CleanJournalSize(walk.Table.KeyCount);
            EndAt(walk, at, false);
            if (clean) {
                v.Action = JournalAction::Nothing;
                v.Clean = true;
            }
            return;
        }
        if (kind == 0) {
            EndAt(walk, at, true);
            // A first record of zeros is the trace of a first append torn or lost before its
            // flush: nothing it covers was written, and the table opens as it is.
            if (v.Records == 0) {
                v.Action = JournalAction::Nothing;
                v.Leftover = true;
            }
            return;
        }
        if (kind != JournalHeaderKind && kind > MaxItemsPerPage)
            return Faulty(walk, at, RecordKindSize, "record of an unknown kind");
        const int64_t length = JudgeRecord(walk, at, kind);
        if (length == 0) return;
        ++v.Records;
        at += length;
    }
}

}  // namespace

const char* HeaderRecordFault(TableHandle& table, std::span<const uint8_t> record, bool oneOperation) {
    const int entry = GetU16(record, RecordEntry);
    if (entry > table.KeyCount) return "header record for an entry the table lacks";
    const std::span<const uint8_t> image = record.subspan(RecordImage, HeaderImageSize);
    const int32_t relink = GetI32(record, RecordRelink);
    const HeaderFields fields = entry == 0 ? DecodeDataHeader(image) : DecodeKeyHeader(image);
    // Readers use the key count's low byte.
    if (entry == 0 && (fields.SlotSize != table.Headers[0].SlotSize || image[header_offset::KeyCount] != table.KeyCount))
        return "data header image of another record length or key count";
    if (entry != 0 && fields.SlotSize != table.Headers[entry].SlotSize) return "key header image of another page size";
    if (!ImageCountsSound(table, entry, fields, relink)) return "header image with counts outside its own extent";
    if (!ImageWithinFile(table, entry, fields.HighestSlot))
        return StatusOk ? "header image counting slots beyond its file" : nullptr;
    return oneOperation ? OneOperationFault(table, entry, fields) : nullptr;
}

const char* PageRecordKeyFault(const TableHandle& table, uint16_t keyNumber, uint16_t itemCount) {
    if (keyNumber < 1 || keyNumber > table.KeyCount) return "page record for a key the table lacks";
    if (itemCount > std::min<int>(table.Headers[keyNumber].ItemsPerPage, MaxItemsPerPage))
        return "page record holding more items than fit";
    return nullptr;
}

const char* PageRecordBodyFault(const TableHandle& table, std::span<const uint8_t> record, bool leftChildTorn) {
    const uint16_t keyNumber = GetU16(record, PageRecordKeyNumber);
    const HeaderInfo& key = table.Headers[keyNumber];
    const int items = GetU16(record, page_offset::ItemCount);
    const auto d = static_cast<size_t>(PageBytes(key.KeyLength, items));
    const int32_t pageNumber = GetI32(record, d + TailPageNumber);
    // A before-image is of a page the key had: within its page numbers or the rows present.
    if (pageNumber < 1 || pageNumber > std::max(key.HighestSlot, table.IndexRowCount))
        return "page record of a page the index file does not hold";
    if (!leftChildTorn || GetI32(record, d + TailLeftChild) != 0) return nullptr;
    for (int i = 0; i < items; ++i) {
        const size_t item = PageHeaderSize + static_cast<size_t>(i) * static_cast<size_t>(PageItemSize(key.KeyLength));
        if (GetI32(record, item + ItemChildPage) != 0) return "page record of a leaf whose items name children";
    }
    return nullptr;
}

JournalVerdict JudgeJournal(TableHandle& table, EngineFile& journal) {
    Walk walk{table, journal, {}};
    walk.Verdict.Size = FileSize(journal);
    if (!StatusOk || walk.Verdict.Size <= JournalReservedSize) return walk.Verdict;
    WalkRecords(walk);
    return walk.Verdict;
}

namespace {

void ReadJournalVerdictCore(std::string_view name, JournalVerdict& verdict) {
    const TableNameParts parts = SplitTableParts(name);
    EngineFile journal;
    SetFileName(journal, ForceExtension(parts.Data.View(), JournalExtension.View()).View());
    FileOpen(journal, true);
    if (!StatusOk) {
        if (StatusCode == CodeFileNotFound) ResetStatus();  // no journal: nothing to do
        return;
    }
    bool dataFileShort = false;
    TableHandle* table = OpenTableFiles(parts.Data.View(), parts.Index.View(), true, dataFileShort);
    if (table != nullptr) {
        verdict = JudgeJournal(*table, journal);
        const KeepFirstFailure judged(KeepFirstFailure::Steps::Ignored);
        CloseTableFiles(table);
    }
    const KeepFirstFailure outcome(KeepFirstFailure::Steps::Ignored);
    FileClose(journal);
}

}  // namespace

void ReadJournalVerdict(std::string_view name, JournalVerdict& verdict) {
    TableName copied(name);
    verdict = {};
    EnterCall(NoTable, 0);
    if (StatusOk) ReadJournalVerdictCore(copied.View(), verdict);
    LeaveCall(NoTable);
}

}  // namespace engine
