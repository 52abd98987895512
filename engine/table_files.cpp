// Table files: create, open, close, delete.
//
// A table is a data file, an index file when it has keys and a journal file (layouts:
// engine/format.h). Names: data file from the data part of the table name, index file from the
// index part, journal from the data part.
//
// CreateTable: argument checks; old files deleted (a failed delete other than "not found"
// stops it); data file = slot 0 zero-filled with the
// header over its start; index file = row 0 zero-filled with the key headers at their offsets.
// Clean-up by CreateLevel: index file closed and deleted, data file closed and deleted, headers
// and handle freed.
//
// OpenTable:
//   1. journal probe: open the journal; missing and journal mode -> create it (1 byte) and probe
//      again; missing otherwise -> no journal;
//   2. OpenTableFiles: handle, data file, data header, header array, index file, key headers,
//      each header checked against what the table can hold; in-use byte; registration;
//   3. journal state of a journal that existed, from its verdict (journal_verdict.h): empty (0 or
//      1 byte), clean (the EndMarker form, or a first record of zeros: cut back) or needs
//      recovery (a read-only open then fails with 10440; a writable one with 10180 when the
//      verdict refuses the journal, before anything is written);
//   4. recovery (RecoverJournal) when needed; in journal mode the journal is left empty and
//      positioned at 1 for the records of the next operation; without journal mode it is
//      closed and, unless read-only, deleted.
// Clean-up by OpenFilesLevel inside OpenTableFiles, then by OpenLevel: journal taken back from
// the handle, handle released (CloseTableFiles), then the journal closed if open, and a journal
// this open created deleted.
#include "engine/table_files.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/journal.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace engine {

namespace {

void CloseIfOpen(EngineFile& file) {
    if (file.Handle != InvalidHandle) FileClose(file);
}

FileName DataFileName(const TableNameParts& parts) { return ForceExtension(parts.Data.View(), DataExtension.View()); }
FileName IndexFileName(const TableNameParts& parts) { return ForceExtension(parts.Index.View(), IndexExtension.View()); }
FileName JournalFileName(const TableNameParts& parts) {
    return ForceExtension(parts.Data.View(), JournalExtension.View());
}

// ---- CreateTable ----

// How far CreateTable got. Its clean-up undoes every level up to the one reached, highest first;
// a create that succeeded ends through HandleMade too.
enum class CreateLevel : uint8_t {
    HandleMade,     // handle and header array: freed
    DataFileMade,   // data file: closed and deleted
    IndexFileMade,  // index file: closed and deleted
};

// Every clean-up ends with its code. The reported OS pair is the one of the failure that started
// the clean-up: the clean-up's own steps (closes, deletes, the unregistering's status reset)
// neither clear nor replace it.
void CreateCleanUp(TableHandle* table, CreateLevel level, int32_t code) {
    KeepFirstFailure failure;
    failure.EndWith(code);
    if (level >= CreateLevel::IndexFileMade) {
        CloseIfOpen(table->IndexFile);
        FileDelete(table->IndexFile);
    }
    if (level >= CreateLevel::DataFileMade) {
        CloseIfOpen(table->DataFile);
        FileDelete(table->DataFile);
    }
    FreeHeaders(*table, table->KeyCount);
    DeleteBlock(table);
}

void DeleteTableFiles(std::string_view name) {
    TableNameParts parts = SplitTableParts(name);
    EngineFile file;
    SetFileName(file, IndexFileName(parts));
    FileDelete(file);
    ResetStatus();
    SetFileName(file, JournalFileName(parts));
    FileDelete(file);
    ResetStatus();
    SetFileName(file, DataFileName(parts));
    FileDelete(file);
}

// The old index, journal and data files, deleted before the new table is made. A file that is
// not there is no error; any other failed delete stops the create with that delete's code and
// touches nothing further: a stale index left beside the new data file would be taken for its
// own (on Win32 a read-only file cannot be deleted, while the create of its name later can).
bool RemoveOldTableFiles(std::string_view name) {
    const TableNameParts parts = SplitTableParts(name);
    for (const FileName& fileName : {IndexFileName(parts), JournalFileName(parts), DataFileName(parts)}) {
        EngineFile file;
        SetFileName(file, fileName);
        FileDelete(file);
        if (!StatusOk && StatusCode != CodeFileNotFound && StatusCode != CodePathNotFound) return false;
        ResetStatus();
    }
    return true;
}

void SetUpKeyHeader(TableHandle& table, int n, const KeyDefinition& definition) {
    HeaderInfo& key = table.Headers[n];
    key.KeyLength = definition.KeyLength;
    key.SlotSize = PageBytes(key.KeyLength, MaxItemsPerPage);
    key.HeaderOffset = table.IndexRowSize;
    table.IndexRowSize += key.SlotSize;
    key.EntryCount = 0;
    key.ItemsPerPage = MaxItemsPerPage;
    key.FreeHead = -1;
    key.FreeCount = 0;
    key.HighestSlot = 0;
    key.RootPage = 0;
    key.AllowDuplicates = definition.AllowDuplicates;
    key.HeaderDirty = true;
}

bool KeyLengthsValid(const KeyDefinitions& keys, uint16_t keyCount) {
    for (int n = 1; n <= keyCount; ++n) {
        uint8_t length = keys[static_cast<size_t>(n - 1)].KeyLength;
        if (length == 0 || length > MaxKeyLength) return false;
    }
    return true;
}

void CreateTableCore(std::string_view name, int32_t recordLength, uint16_t keyCount, const KeyDefinitions& keys) {
    // Every argument is checked before any file is touched (the old table's files are deleted
    // next); the last failing check decides the code.
    int32_t code = 0;
    if (recordLength < MinRecordLength) code = CodeRecordTooShort;
    if (keyCount > MaxKeys)
        code = CodeTooManyKeys;
    else if (!KeyLengthsValid(keys, keyCount))
        code = CodeBadKeyLength;
    TableHandle* table = TryNew<TableHandle>();
    if (table == nullptr) code = CodeNoMemoryCreate;
    if (code != 0) {
        if (table != nullptr) DeleteBlock(table);
        Fail(code);
        return;
    }
    if (!RemoveOldTableFiles(name)) {
        DeleteBlock(table);
        return;
    }
    TableNameParts parts = SplitTableParts(name);
    table->KeyCount = static_cast<uint8_t>(keyCount);
    AllocateHeaders(*table, keyCount);
    if (!StatusOk) {
        DeleteBlock(table);
        return;
    }

    SetFileName(table->DataFile, DataFileName(parts));
    FileCreate(table->DataFile);
    if (!StatusOk) return CreateCleanUp(table, CreateLevel::HandleMade, StatusCode);
    HeaderInfo& data = table->Headers[0];
    data.FreeHead = -1;
    data.FreeCount = 0;
    data.HighestSlot = 0;
    data.SlotSize = recordLength;
    data.HeaderDirty = true;
    FileZeroFill(table->DataFile, 0, static_cast<uint32_t>(recordLength));
    if (StatusOk) WriteHeader(*table, 0, 0);
    if (StatusOk) FileClose(table->DataFile);
    if (!StatusOk) return CreateCleanUp(table, CreateLevel::DataFileMade, StatusCode);
    if (keyCount == 0) return CreateCleanUp(table, CreateLevel::HandleMade, 0);

    SetFileName(table->IndexFile, IndexFileName(parts));
    FileCreate(table->IndexFile);
    if (!StatusOk) return CreateCleanUp(table, CreateLevel::DataFileMade, StatusCode);
    table->IndexRowCount = 0;
    table->IndexRowSize = 0;
    for (int n = 1; n <= keyCount; ++n) SetUpKeyHeader(*table, n, keys[static_cast<size_t>(n - 1)]);
    FileZeroFill(table->IndexFile, 0, static_cast<uint32_t>(table->IndexRowSize));
    if (StatusOk) FlushIndex(*table, false);
    if (StatusOk) FileClose(table->IndexFile);
    if (!StatusOk) return CreateCleanUp(table, CreateLevel::IndexFileMade, StatusCode);
    CreateCleanUp(table, CreateLevel::HandleMade, 0);
}

// ---- OpenTableFiles ----

// How far OpenTableFiles got. Its clean-up undoes every level up to the one reached, highest first.
enum class OpenFilesLevel : uint8_t {
    HandleMade,     // handle: freed
    DataFileOpen,   // data file: closed
    HeadersMade,    // header array: freed
    IndexFileOpen,  // index file (a table with keys): closed
};

TableHandle* OpenFilesCleanUp(TableHandle* table, OpenFilesLevel level, int32_t code) {
    KeepFirstFailure failure;
    failure.EndWith(code);
    if (level >= OpenFilesLevel::IndexFileOpen && table->KeyCount > 0) CloseIfOpen(table->IndexFile);
    if (level >= OpenFilesLevel::HeadersMade) FreeHeaders(*table, table->KeyCount);
    if (level >= OpenFilesLevel::DataFileOpen) CloseIfOpen(table->DataFile);
    DeleteBlock(table);
    return nullptr;
}

// Values a data header can hold: a record length that holds the header, counts that are not
// negative, slots whose addresses stay below 2^31, a free head inside the file. Returns what
// is wrong (the damage reason), or null when the header is sound.
const char* DataHeaderFault(const HeaderInfo& data) {
    if (data.SlotSize < MinRecordLength) return "data header record length below the header's own";
    if (data.HighestSlot < 0) return "data header slot count below zero";
    if (SlotOffset(int64_t{data.HighestSlot} + 1, data.SlotSize) > FileAddressLimit)
        return "data header slots reach 2^31 bytes";
    if (data.FreeCount < 0 || data.FreeCount > data.HighestSlot) return "data header free count outside 0..slot count";
    if (data.FreeHead == -1 || (data.FreeHead >= 1 && data.FreeHead <= data.HighestSlot)) return nullptr;
    return "data header free chain head outside the file's slots";
}

const char* KeyHeaderFault(const HeaderInfo& key) {
    if (key.HighestSlot < 0) return "key header page count below zero";
    if (key.FreeCount < 0 || key.FreeCount > key.HighestSlot) return "key header free count outside 0..page count";
    if (key.FreeHead != -1 && (key.FreeHead < 1 || key.FreeHead > key.HighestSlot))
        return "key header free chain head outside the key's pages";
    if (key.RootPage < 0 || key.RootPage > key.HighestSlot) return "key header root page outside the key's pages";
    if (key.EntryCount < 0) return "key header entry count below zero";
    return nullptr;
}

// The checks of a key header in their order; 0 when the key can be used. For 10190 `damage`
// tells what is wrong.
int32_t CheckKeyHeader(HeaderInfo& key, const char*& damage) {
    if (key.ItemsPerPage > MaxItemsPerPage) return CodeItemsPerPage;
    int64_t pageBytes = int64_t{key.SlotSize} - PageHeaderSize;
    if (pageBytes % key.ItemsPerPage != 0) return CodeKeyPageSize;
    int64_t keyLength = pageBytes / key.ItemsPerPage - PageItemOverhead;
    if (keyLength < 1 || keyLength > MaxKeyLength) return CodeKeyLengthRange;
    key.KeyLength = static_cast<uint8_t>(keyLength);
    damage = KeyHeaderFault(key);
    return damage == nullptr ? 0 : CodeDamagedTable;
}

}  // namespace

TableHandle* OpenTableFiles(std::string_view dataPart, std::string_view indexPart, bool readOnly,
                            bool& dataFileShort) {
    dataFileShort = false;
    TableHandle* table = TryNew<TableHandle>();
    if (table == nullptr) {
        Fail(CodeNoMemoryOpen);
        return nullptr;
    }
    SetFileName(table->DataFile, ForceExtension(dataPart, DataExtension.View()));
    FileOpen(table->DataFile, readOnly);
    if (!StatusOk) return OpenFilesCleanUp(table, OpenFilesLevel::HandleMade, StatusCode);
    HeaderInfo data;
    const uint8_t inUse = ReadDataHeader(*table, data);
    if (!StatusOk) return OpenFilesCleanUp(table, OpenFilesLevel::DataFileOpen, StatusCode);
    if (table->KeyCount > MaxKeys) return OpenFilesCleanUp(table, OpenFilesLevel::DataFileOpen, CodeStoredTooManyKeys);
    // Impossible header values (10190) are reported only once the older checks (index file,
    // key headers, in-use byte) have passed, so that those keep their codes.
    const char* damage = DataHeaderFault(data);
    if (damage == nullptr) {
        // The file must hold every slot the header counts (a truncated copy does not); a longer
        // file is the trace of an append that was rolled back. Appending behind missing slots
        // would leave a hole of zero bytes that reads as live records. A journal may still
        // restore the header, so the caller judges this after any recovery.
        // Exact and longer are accepted here.
        const int64_t dataSize = FileSize(table->DataFile);
        if (!StatusOk) return OpenFilesCleanUp(table, OpenFilesLevel::DataFileOpen, StatusCode);
        dataFileShort = !ClassifyDataFile(data, dataSize).HoldsCountedSlots();
    }
    AllocateHeaders(*table, table->KeyCount);
    if (!StatusOk) return OpenFilesCleanUp(table, OpenFilesLevel::DataFileOpen, StatusCode);
    if (table->KeyCount > 0) {
        SetFileName(table->IndexFile, ForceExtension(indexPart, IndexExtension.View()));
        FileOpen(table->IndexFile, readOnly);
        if (!StatusOk) {
            const int32_t code = StatusCode == CodeTooManyOpenFiles ? StatusCode : CodeTableNotUsable;
            return OpenFilesCleanUp(table, OpenFilesLevel::HeadersMade, code);
        }
    }
    table->IndexRowCount = 0;
    table->IndexRowSize = 0;
    data.HeaderDirty = false;
    table->Headers[0] = data;
    for (int n = 1; n <= table->KeyCount; ++n) {
        HeaderInfo& key = table->Headers[n];
        key.HeaderOffset = table->IndexRowSize;
        ReadKeyHeader(*table, n, key);
        if (!StatusOk) return OpenFilesCleanUp(table, OpenFilesLevel::IndexFileOpen, StatusCode);
        const char* keyDamage = nullptr;
        int32_t code = CheckKeyHeader(key, keyDamage);
        if (code == CodeDamagedTable) {
            if (damage == nullptr) damage = keyDamage;
        } else if (code != 0) {
            return OpenFilesCleanUp(table, OpenFilesLevel::IndexFileOpen, code);
        }
        table->IndexRowSize += key.SlotSize;
        table->IndexRowCount = std::max(table->IndexRowCount, key.HighestSlot);
        key.HeaderDirty = false;
    }
    if (inUse != 0) return OpenFilesCleanUp(table, OpenFilesLevel::IndexFileOpen, CodeTableNotUsable);
    if (damage != nullptr) {
        FailDamaged(damage);
        return OpenFilesCleanUp(table, OpenFilesLevel::IndexFileOpen, StatusCode);
    }
    if (table->KeyCount > 0) {
        if (SlotOffset(int64_t{table->IndexRowCount} + 1, table->IndexRowSize) > FileAddressLimit) {
            FailDamaged("index rows reach 2^31 bytes");
            return OpenFilesCleanUp(table, OpenFilesLevel::IndexFileOpen, StatusCode);
        }
        // Rows are appended whole, so IndexRowCount counts the rows the file holds: a key header
        // claiming pages beyond its end must not keep the rows of the other keys from being
        // appended (their pages would be written into a file too short to read them back).
        int64_t rowsPresent = FileSize(table->IndexFile) / table->IndexRowSize - 1;
        if (!StatusOk) return OpenFilesCleanUp(table, OpenFilesLevel::IndexFileOpen, StatusCode);
        table->IndexRowCount = static_cast<int32_t>(std::clamp<int64_t>(rowsPresent, 0, table->IndexRowCount));
    }
    table->InUseMarked = false;
    table->Unsound = false;
    RegisterTable(table);
    if (!StatusOk) return OpenFilesCleanUp(table, OpenFilesLevel::IndexFileOpen, StatusCode);
    return table;
}

void CloseTableFiles(TableHandle*& handle) {
    TableHandle* table = handle;
    DiscardPages(*table);
    if (table->KeyCount > 0) CloseIfOpen(table->IndexFile);
    CloseIfOpen(table->DataFile);
    CloseIfOpen(table->JournalFile);  // only a journal whose close failed is still open here
    FreeHeaders(*table, table->KeyCount);
    UnregisterTable(table);
    table->Signature = 0;
    DeleteBlock(table);
    handle = nullptr;
}

void CloseTableCore(TableHandle*& handle) {
    if (!IsTableOpen(handle)) {
        Fail(CodeTableNotOpen);
        return;
    }
    TableHandle& table = *handle;
    if (!table.JournalMode && !table.ReadOnly) {
        if (table.KeyCount > 0) {
            FlushIndex(table, true);
            if (!StatusOk) return;
        }
        // Everything in memory has reached the files; only a table whose files may differ from
        // it keeps the in-use byte (OpenTable then refuses it until a reindex).
        WriteHeader(table, 0, table.Unsound ? 1 : 0);
        if (!StatusOk) return;
    }
    bool journalCloseFailed = false;
    if (table.JournalMode) {
        ResetStatus();
        FileClose(table.JournalFile);
        journalCloseFailed = !StatusOk;
    }
    CloseTableFiles(handle);
    Finish(journalCloseFailed ? CodeJournalClose : 0);
}

namespace {

// ---- OpenTable ----

enum class JournalState { None, Empty, Clean, NeedsRecovery };

struct OpenContext {
    EngineFile Journal;
    bool JournalExisted = true;
    bool JournalOpened = false;
    int64_t JournalSize = 0;
    TableHandle* Table = nullptr;
};

// How far OpenTable got. Its clean-up undoes every level up to the one reached, highest first.
enum class OpenLevel : uint8_t {
    JournalProbed,     // journal: closed if open, deleted if this open created it
    TableFilesOpen,    // table files and handle (OpenTableFiles): released
    JournalWithTable,  // the journal handed to the table: taken back first
};

void OpenCleanUp(OpenContext& open, OpenLevel level, int32_t code) {
    KeepFirstFailure failure;
    failure.EndWith(code);
    if (level >= OpenLevel::JournalWithTable) {
        open.Journal = open.Table->JournalFile;
        open.Table->JournalFile.Handle = InvalidHandle;
    }
    if (level >= OpenLevel::TableFilesOpen) CloseTableFiles(open.Table);
    // Also when the probe failed: a journal it created and could not close is still open.
    CloseIfOpen(open.Journal);
    if (!open.JournalExisted) FileDelete(open.Journal);
}

// Opens the journal, creating it first in journal mode when it is missing. False with the
// status failed when the open must stop (clean-up from JournalProbed).
bool ProbeJournal(OpenContext& open, bool readOnly, bool journalMode) {
    for (int round = 0; round < 2; ++round) {
        FileOpen(open.Journal, readOnly);
        open.JournalOpened = StatusOk;
        if (open.JournalOpened) return true;
        if (StatusCode != CodeFileNotFound || round > 0) return false;
        open.JournalExisted = false;
        ResetStatus();
        if (!journalMode) return true;
        CreateJournal(open.Journal);
        if (open.Journal.Handle != InvalidHandle) {
            // The close runs after a failed create too; the create's failure stays reported.
            const KeepFirstFailure created;
            FileClose(open.Journal);
        }
        if (!StatusOk) return false;
    }
    return false;
}

// The journal's verdict (journal_verdict.h) as the open's journal state. A journal left with a
// first record of zeros has nothing to roll back and is cut back like the clean form; a read-only
// open refuses every journal but the empty and clean ones (10440), a writable open a journal the
// verdict refuses (10180, nothing written).
JournalState ReadJournalState(OpenContext& open, bool readOnly, JournalVerdict& verdict) {
    verdict = JudgeJournal(*open.Table, open.Journal);
    open.JournalSize = verdict.Size;
    if (!StatusOk) return JournalState::None;
    // A journal of 0 bytes (a stop while it was being created) holds no records either.
    if (open.JournalSize <= JournalReservedSize) return JournalState::Empty;
    if (verdict.Clean) return JournalState::Clean;
    if (readOnly) {
        Fail(CodeJournalNeedsRecovery);
    } else if (verdict.Action == JournalAction::Refuse) {
        FailDamaged(CodeJournalReplay, verdict.Reason);
    } else if (verdict.Action == JournalAction::Nothing) {
        return JournalState::Clean;
    }
    return JournalState::NeedsRecovery;
}

// Whether the data file holds slot 0 and every record slot its header counts (exact or longer).
bool DataFileHoldsSlots(TableHandle& table) {
    const int64_t size = FileSize(table.DataFile);
    return StatusOk && ClassifyDataFile(table.Headers[0], size).HoldsCountedSlots();
}

// In journal mode records are appended at the journal's position: leave it empty at 1.
void PrepareJournal(TableHandle& table, JournalState state, int64_t size) {
    if (state == JournalState::NeedsRecovery) return;  // the recovery ended with ResetJournal
    if (state == JournalState::Clean) {
        ResetJournal(table);
    } else if (size == 0 && state == JournalState::Empty) {
        const std::array<uint8_t, 1> reserved{0};
        FileWriteAt(table.JournalFile, 0, reserved);
    } else {
        FileSeek(table.JournalFile, 1);
    }
}

void OpenTableCore(TableHandle*& handle, std::string_view name, bool readOnly, bool journalMode) {
    TableNameParts parts = SplitTableParts(name);
    OpenContext open;
    SetFileName(open.Journal, JournalFileName(parts));
    if (!ProbeJournal(open, readOnly, journalMode)) return OpenCleanUp(open, OpenLevel::JournalProbed, StatusCode);
    bool journalCreated = open.JournalOpened && !open.JournalExisted;

    bool dataFileShort = false;
    open.Table = OpenTableFiles(parts.Data.View(), parts.Index.View(), readOnly, dataFileShort);
    // A failed OpenTableFiles has released what it took: only the journal is left to undo.
    if (open.Table == nullptr) return OpenCleanUp(open, OpenLevel::JournalProbed, StatusCode);
    TableHandle& table = *open.Table;

    JournalState state = JournalState::None;
    JournalVerdict verdict;
    if (open.JournalExisted && open.JournalOpened) {
        state = ReadJournalState(open, readOnly, verdict);
        if (!StatusOk) return OpenCleanUp(open, OpenLevel::TableFilesOpen, StatusCode);
    } else if (journalCreated) {
        state = JournalState::Empty;
        open.JournalSize = 1;
    }
    // A header counting more slots than the file holds can be one whose append a stop cut
    // short; only a journal that restores its before-image makes such a table usable.
    if (dataFileShort && state != JournalState::NeedsRecovery) {
        FailDamaged("data file holds fewer slots than its header counts");
        return OpenCleanUp(open, OpenLevel::TableFilesOpen, StatusCode);
    }

    table.JournalFile = open.Journal;
    open.Journal.Handle = InvalidHandle;
    table.ReadOnly = readOnly;
    table.JournalMode = journalMode;
    if (state == JournalState::NeedsRecovery) {
        RecoverJournal(table, verdict);
        if (!StatusOk) return OpenCleanUp(open, OpenLevel::JournalWithTable, StatusCode);
        if (dataFileShort && !DataFileHoldsSlots(table)) {
            FailDamaged("data file holds fewer slots than its recovered header counts");
            return OpenCleanUp(open, OpenLevel::JournalWithTable, StatusCode);
        }
    }
    if (journalMode) {
        PrepareJournal(table, state, open.JournalSize);
        if (!StatusOk) return OpenCleanUp(open, OpenLevel::JournalWithTable, StatusCode);
    } else if (open.JournalOpened) {
        // The table is open and sound; a journal that cannot be closed or deleted now is left
        // behind empty or clean, which a later open accepts. One that stays open is closed
        // with the table.
        FileClose(table.JournalFile);
        if (StatusOk && !readOnly && open.JournalExisted) FileDelete(table.JournalFile);
        ResetStatus();
    }
    handle = &table;
    table.Signature = OpenTableSignature;
    Finish(0);
}

}  // namespace

void CreateTable(std::string_view name, int32_t recordLength, uint16_t keyCount, const KeyDefinitions& keys) {
    TableName copied(name);
    EnterCall(NoTable, 0);
    if (StatusOk) CreateTableCore(copied.View(), recordLength, keyCount, keys);
    LeaveCall(NoTable);
}

void OpenTable(TableHandle*& handle, std::string_view name, uint8_t readOnly, uint8_t altReadOnly,
               uint8_t useJournal, uint8_t) {
    TableName copied(name);
    EnterCall(NoTable, 0);
    if (StatusOk) {
        bool isReadOnly = readOnly != 0 || altReadOnly != 0;
        OpenTableCore(handle, copied.View(), isReadOnly, useJournal != 0 && !isReadOnly);
    }
    LeaveCall(NoTable);
}

void CloseTable(TableHandle*& handle) {
    EnterCall(handle, 0);
    if (StatusOk) {
        if (handle == NoTable)
            Fail(CodeTableNotOpen);  // no table is in the open-table list
        else
            CloseTableCore(handle);
    }
    LeaveCall(NoTable);
}

void DeleteTable(std::string_view name) {
    TableName copied(name);
    EnterCall(NoTable, 0);
    if (StatusOk) DeleteTableFiles(copied.View());
    LeaveCall(NoTable);
}

}  // namespace engine
