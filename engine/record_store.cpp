// Data file and record store: header images, the free-chain allocator shared by record slots
// and index pages, the in-use marking, AddRecord and DeleteRecord. Headers, slots and the
// free chain: layout in engine/format.h.
//
// Journal mode, AddRecord: before-image of the DataHeader (with the relink of a reused slot),
// journal flushed, record written, header committed, journal reset. DeleteRecord: the same
// around the chain link written into the slot; a live slot's four zero bytes are journaled
// too (JournalDeletedSlot), so a rollback makes the record live again.
#include "engine/record_store.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/journal.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/status.h"

namespace engine {

namespace {

constexpr int InUseOffset = static_cast<int>(header_offset::InUse);

EngineFile& FileOf(TableHandle& table, int entry) { return entry == 0 ? table.DataFile : table.IndexFile; }

int32_t ReadSlotWord(TableHandle& table, int entry, int32_t slot) {
    SlotWord word{};
    FileReadAt(FileOf(table, entry), SlotAddress(table, entry, slot) + SlotWordOffset, word);
    return GetI32(word, 0);
}

void WriteSlotWord(TableHandle& table, int entry, int32_t slot, int32_t value) {
    SlotWord word{};
    PutI32(word, 0, value);
    FileWriteAt(FileOf(table, entry), SlotAddress(table, entry, slot) + SlotWordOffset, word);
}

// A write into a record slot failed part-way: the slot's first word may already be overwritten
// (a reused slot's chain link, or a live record's zero word). The word it held is written back;
// true when that succeeded. When it fails nothing repairs the slot: the table is Unsound. The
// reported failure stays.
bool RestoreSlotWord(TableHandle& table, int32_t slot, int32_t word) {
    const KeepFirstFailure failure;
    WriteSlotWord(table, 0, slot, word);
    const bool restored = StatusOk;
    if (!restored) NoteFailedWrite(table);
    return restored;
}

// Gives back the slot AllocateSlot took for a record that was not stored.
void UndoAllocation(HeaderInfo& data, int32_t rememberedHead, SlotSource source) {
    if (source == SlotSource::FreeChain) {
        data.FreeHead = rememberedHead;
        data.FreeCount += 1;
    } else {
        data.HighestSlot -= 1;
    }
}

void AddRecordSteps(TableHandle& table, int32_t& recordNumber, std::span<const uint8_t> record) {
    MarkInUse(table);
    if (!StatusOk) return;
    HeaderInfo& data = table.Headers[0];
    HeaderImage image{};
    if (table.JournalMode) image = PackHeader(table, 0);
    int32_t rememberedHead = data.FreeHead;
    const SlotSource source = AllocateSlot(table, recordNumber, 0);
    if (!StatusOk) return;
    const bool reused = source == SlotSource::FreeChain;
    if (table.JournalMode) {
        JournalHeader(table, 0, image, reused ? data.FreeHead : NoRelink);
        if (!StatusOk) {
            UndoAllocation(data, rememberedHead, source);
            return;
        }
        FlushJournal(table, false);
    }
    FileWriteAt(table.DataFile, SlotAddress(table, 0, recordNumber), record.first(static_cast<size_t>(data.SlotSize)));
    if (!StatusOk) {
        // A new slot lies behind HighestSlot, where the next append writes again. A reused one
        // gets its link back; in journal mode the rollback does that from the header record.
        // Without the journal a slot whose link cannot be written back stays off the chain.
        if (!table.JournalMode && reused && !RestoreSlotWord(table, recordNumber, data.FreeHead)) return;
        UndoAllocation(data, rememberedHead, source);
        return;
    }
    if (table.JournalMode) CommitDataHeader(table);
}

// Commit point or rollback of a journaled record operation; true when it was rolled back,
// which is then reported with the operation's rollback code.
bool EndJournaledOperation(TableHandle& table, int32_t rolledBackCode) {
    bool rolledBack = false;
    if (StatusOk) {
        CommitJournal(table, rolledBack);
    } else {
        const char* damage = DamageReason;  // the rollback starts from a reset status
        RollBack(table);
        rolledBack = StatusOk;
        if (rolledBack) DamageReason = damage;
    }
    if (rolledBack) Fail(rolledBackCode);
    return rolledBack;
}

void DeleteRecordSteps(TableHandle& table, int32_t recordNumber, int32_t formerWord, bool formerKnown) {
    MarkInUse(table);
    if (!StatusOk) return;
    if (table.JournalMode) {
        HeaderImage image = PackHeader(table, 0);
        if (formerWord == 0)
            JournalDeletedSlot(table, image, recordNumber);
        else
            JournalHeader(table, 0, image, NoRelink);
        if (!StatusOk) return;
        FlushJournal(table, false);
    }
    ReleaseSlot(table, recordNumber, 0);
    if (!StatusOk) {
        // A torn link would leave the record neither live nor on the chain.
        if (!table.JournalMode) {
            if (formerKnown)
                RestoreSlotWord(table, recordNumber, formerWord);
            else
                NoteFailedWrite(table);
        }
        return;
    }
    if (table.JournalMode) CommitDataHeader(table);
}

}  // namespace

// ---- Headers ----

uint8_t ReadDataHeader(TableHandle& table, HeaderInfo& into) {
    ResetStatus();  // clears the previous step's outcome: the read reports its own
    std::array<uint8_t, DataHeaderSize> bytes{};
    FileReadAt(table.DataFile, 0, bytes);
    if (!StatusOk) return 0;
    const HeaderFields fields = DecodeDataHeader(bytes);
    UnpackHeader(table, 0, fields, into);
    return fields.InUse;
}

void ReadKeyHeader(TableHandle& table, int keyNumber, HeaderInfo& into) {
    ResetStatus();  // clears the previous step's outcome: the read reports its own
    std::array<uint8_t, KeyHeaderSize> bytes{};
    FileReadAt(table.IndexFile, into.HeaderOffset, bytes);
    if (!StatusOk) return;
    const HeaderFields fields = DecodeKeyHeader(bytes);
    UnpackHeader(table, keyNumber, fields, into);
    into.ItemsPerPage = fields.ItemsPerPage == 0 ? MaxItemsPerPage : fields.ItemsPerPage;
}

void UnpackHeader(TableHandle& table, int entry, const HeaderFields& fields, HeaderInfo& into) {
    into.FreeHead = fields.FreeHead;
    into.FreeCount = fields.FreeCount;
    into.HighestSlot = fields.HighestSlot;
    into.SlotSize = fields.SlotSize;
    if (entry == 0) {
        table.KeyCount = static_cast<uint8_t>(fields.KeyCount & 0xFF);  // readers use the low byte
    } else {
        into.RootPage = fields.RootPage;
        into.AllowDuplicates = fields.AllowDuplicates;
        into.EntryCount = fields.EntryCount;
    }
}

// Bytes not significant in an image (behind a data header's KeyCount, a key header's byte 21) are zero.
HeaderImage PackHeader(const TableHandle& table, int entry) {
    const HeaderInfo& h = table.Headers[entry];
    HeaderImage image{};
    HeaderFields fields;
    fields.FreeHead = h.FreeHead;
    fields.FreeCount = h.FreeCount;
    fields.HighestSlot = h.HighestSlot;
    fields.SlotSize = h.SlotSize;
    if (entry == 0) {
        fields.KeyCount = table.KeyCount;
        EncodeDataHeader(image, fields);
    } else {
        fields.RootPage = h.RootPage;
        fields.AllowDuplicates = h.AllowDuplicates;
        fields.EntryCount = h.EntryCount;
        fields.ItemsPerPage = h.ItemsPerPage;
        EncodeKeyHeader(image, fields);
    }
    return image;
}

void WriteHeader(TableHandle& table, int entry, uint8_t inUse) {
    ResetStatus();  // clears the previous step's outcome: the write reports its own
    HeaderImage image = PackHeader(table, entry);
    if (entry == 0) {
        image[InUseOffset] = inUse;
        FileWriteAt(table.DataFile, 0, std::span(image).first(DataHeaderSize));
    } else {
        FileWriteAt(table.IndexFile, table.Headers[entry].HeaderOffset, image);
    }
}

void MarkInUse(TableHandle& table) {
    if (table.InUseMarked) return;
    if (!table.JournalMode) {
        const std::array<uint8_t, 1> one{1};
        FileWriteAt(table.DataFile, InUseOffset, one);
        if (!StatusOk) return;
    }
    table.InUseMarked = true;
}

void NoteFailedWrite(TableHandle& table) {
    if (!table.JournalMode) table.Unsound = true;
}

// ---- Slots ----

int64_t SlotAddress(const TableHandle& table, int entry, int32_t slot) {
    const HeaderInfo& h = table.Headers[entry];
    if (entry == 0) return SlotOffset(slot, h.SlotSize);
    return SlotOffset(slot, table.IndexRowSize) + h.HeaderOffset;
}

bool SlotFits(const TableHandle& table, int entry, int64_t slot) {
    int64_t unit = entry == 0 ? table.Headers[0].SlotSize : table.IndexRowSize;
    return slot >= 0 && unit > 0 && SlotOffset(slot + 1, unit) <= FileAddressLimit;
}

SlotSource AllocateSlot(TableHandle& table, int32_t& slot, int entry) {
    HeaderInfo& h = table.Headers[entry];
    h.HeaderDirty = true;
    bool fromChain = h.FreeHead != -1 && !(table.JournalMode && h.ChainFrozen);
    if (!fromChain) {
        if (!SlotFits(table, entry, int64_t{h.HighestSlot} + 1)) {
            Fail(CodeTableTooLarge);
            return SlotSource::Appended;
        }
        h.HighestSlot += 1;
        slot = h.HighestSlot;
        if (entry != 0 && h.HighestSlot > table.IndexRowCount) {
            FileZeroFill(table.IndexFile, SlotOffset(int64_t{table.IndexRowCount} + 1, table.IndexRowSize),
                         static_cast<uint32_t>(table.IndexRowSize));
            if (StatusOk) {
                table.IndexRowCount += 1;
            } else {
                h.HighestSlot -= 1;
                NoteFailedWrite(table);
            }
        }
        return SlotSource::Appended;
    }
    // A chain that holds a slot while its count says none is as damaged as a head out of range;
    // taking the slot would drive the count below zero.
    if (h.FreeHead < 1 || h.FreeHead > h.HighestSlot || h.FreeCount < 1) {
        FailDamaged(CodeBadFreeChain, "free chain head out of range, or a head while the free count is zero");
        return SlotSource::FreeChain;
    }
    slot = h.FreeHead;
    int32_t link = ReadSlotWord(table, entry, slot);
    if (!StatusOk) return SlotSource::FreeChain;
    if (link == 0 || link < -1 || link > h.HighestSlot) {
        FailDamaged(CodeBadFreeChain, "free chain link out of range");
        return SlotSource::FreeChain;
    }
    h.FreeHead = link;
    h.FreeCount -= 1;
    if (table.JournalMode) h.ChainFrozen = true;
    return SlotSource::FreeChain;
}

void ReleaseSlot(TableHandle& table, int32_t slot, int entry) {
    HeaderInfo& h = table.Headers[entry];
    h.HeaderDirty = true;
    if (slot < 1 || slot > h.HighestSlot) {
        FailDamaged("slot to free outside the file's slots");
        return;
    }
    WriteSlotWord(table, entry, slot, h.FreeHead);
    if (!StatusOk) return;
    h.FreeHead = slot;
    h.FreeCount += 1;
}

// ---- Records ----

void AddRecord(TableHandle& table, int32_t& recordNumber, std::span<const uint8_t> record) {
    ResetStatus();  // clears the caller's outcome (AddRecord is not guarded)
    if (record.size() < static_cast<size_t>(table.Headers[0].SlotSize)) {
        Fail(CodeShortWrite);
        return;
    }
    AddRecordSteps(table, recordNumber, record);
    if (table.JournalMode) EndJournaledOperation(table, CodeAddRecordRolledBack);
}

void DeleteRecordCore(TableHandle& table, int32_t recordNumber, bool requireLive) {
    ResetStatus();  // clears the caller's outcome: the deletion reports its own
    if (recordNumber < 1 || recordNumber > table.Headers[0].HighestSlot) {
        Fail(CodeBadRecordNumber);
        return;
    }
    // The slot's first word: zero in a live record, a chain link in a free slot.
    int32_t formerWord = 0;
    const bool formerKnown = requireLive || table.JournalMode;
    if (formerKnown) {
        formerWord = ReadSlotWord(table, 0, recordNumber);
        if (!StatusOk) return;
        if (requireLive && formerWord != 0) {
            FailDamaged(CodeRecordAlreadyFree, "record to delete is already on the free chain");
            return;
        }
    }
    // Free slots are distinct slots of 1..HighestSlot: a count that already reaches HighestSlot
    // leaves no live slot to delete, and counting one more would give a header no open accepts.
    if (table.Headers[0].FreeCount >= table.Headers[0].HighestSlot) {
        FailDamaged("data free count reaches the slot count");
        return;
    }
    DeleteRecordSteps(table, recordNumber, formerWord, formerKnown);
    if (!table.JournalMode) return;
    if (!EndJournaledOperation(table, CodeDeleteRecordRolledBack) || formerWord == 0) return;
    // A zero word came back through the journal; any other first word is put back here.
    // The rollback code stands unless putting the word back fails: that failure is the outcome.
    KeepFirstFailure rolledBack;
    WriteSlotWord(table, 0, recordNumber, formerWord);
    if (StatusOk) FlushDataFile(table);
    if (!StatusOk) rolledBack.YieldToStepFailure();
}

void DeleteRecord(TableHandle* table, int32_t recordNumber) {
    EnterCall(table, NeedsWrite);
    if (StatusOk) DeleteRecordCore(*table, recordNumber, true);
    LeaveCall(table);
}

}  // namespace engine
