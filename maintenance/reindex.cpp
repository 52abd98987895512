// Reindex: rebuilds every index of a table from its data file.
//
// A run, in order:
//  1. Copy the key definitions and the table name (192 characters); split the name into the
//     data part and the index part.
//  2. CheckDataFile: the 21-byte data header must agree with the file; it gives the record
//     length and the highest slot, which bounds every pass.
//  3. Refuse a record length above 65535 (65520 with variable records): 10412.
//  4. Variable records: make the variable-record scratch buffer one slot long (10411).
//     Refusals that must come before any file changes: engine not started (10455), more than
//     100 keys (10050), and a name so long that the message, index or journal file name is the
//     data file's own (10215).
//  5. Mark the data header in use: from here until the run completes the old indexes are
//     gone or partial, and OpenTable must keep refusing the table.
//  6. MakeEmptyIndex: CreateTable with DataExtension switched to MessageExtension. It deletes
//     the old index file, the journal and an old message file, creates an empty index file
//     for KeyCount keys and a scratch data file under the message file's name, which is
//     deleted again. DataExtension is restored whatever happens.
//  7. SetDataKeyCount: the key count into header bytes 16..19, in-use byte 20 cleared.
//  8. OpenTable without journal; the read-ahead buffer for the data file; the record buffer.
//  9. One pass per key over every live record: RecordHook, KeyBuilder, AddKey. A key refused
//     because an equal entry exists (10230) goes to the message file and, with
//     DeleteFailedRecords, the record's earlier keys are withdrawn and the record is noted for
//     deletion. The noted records are deleted in the order noted, in groups: when
//     PendingLimit are noted and at the end of every pass, the message file is flushed to disk
//     (each dump is then its record's only copy), then the group's records are deleted. One
//     flush thus covers a group instead of one record, and the files end byte for byte as with
//     a flush before every deletion: the deletions write only the data file, whose deleted
//     slots the pass has already left behind, in the same order; the passes read the data file
//     only after the group of the pass before is deleted. A run that stops (any failure after
//     the table is open) deletes the group noted so far the same way before it stops; when
//     that flush fails, the records stay live and the flush's failure is the run's.
// 10. Release the buffers, close the message file, CloseTable.
// Every failure from the in-use mark on ends through ReindexCleanup, which releases by level and then
// leaves the in-use byte set again, so a failed run is repeated before the table is used.
//
// No entry check: like RestructureTable this batch operation does not go through the call guard
// (EnterCall); it starts with ResetStatus and opens its table through OpenTable, whose guard
// refuses a stopped engine (10455). A stopped engine is refused in step 4 (RefuseIfStopped),
// before the in-use mark, so nothing changes; a CheckDataFile failure (step 2) comes first and
// keeps its own code.
//
// The message file, its lines and dumps: maintenance/message_file.h.
#include "maintenance/reindex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "engine/file.h"
#include "engine/format.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "maintenance/buffered_io.h"
#include "maintenance/cleanup_level.h"
#include "maintenance/message_file.h"

namespace engine {

namespace {

inline constexpr size_t MaxJoinedName = 255;

struct DataFileShape {
    int32_t RecordLength = 0;
    int32_t HighestSlot = 0;
};

// Closes a file; the first failure stands. A failed close keeps the handle, so it is tried once
// more: the file must not stay held after the run.
void CloseKeepingFirstFailure(EngineFile& file) {
    const KeepFirstFailure before;
    FileClose(file);
    if (file.Handle == InvalidHandle) return;
    const KeepFirstFailure closeFailure(KeepFirstFailure::Steps::Ignored);
    FileClose(file);
}

FileName DataFileName(std::string_view dataPart) { return ForceExtension(dataPart, DataExtension.View()); }
FileName MessageFileName(std::string_view dataPart) { return ForceExtension(dataPart, MessageExtension.View()); }

bool SameFileName(std::string_view a, std::string_view b) {
    // The OS layer resolves names ignoring ASCII case, so two names that differ only in case
    // may reach the same file.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The header must describe the file: slot 0 holds the 21-byte header, the file is whole slots,
// the highest slot is the last one, every byte is addressable with a 32-bit offset, and the
// free-chain head is -1 or a slot whose link is not 0. Null when it does; otherwise what is
// wrong (also when the link read failed: the read's own code then stands).
const char* HeaderDisagreement(EngineFile& file, std::span<const uint8_t> header, int64_t size, DataFileShape& shape) {
    static constexpr const char* Disagrees = "data file header disagrees with the file's size or free chain";
    const HeaderFields fields = DecodeDataHeader(header);
    const int32_t freeHead = fields.FreeHead;
    const int32_t highestSlot = fields.HighestSlot;
    const int32_t recordLength = fields.SlotSize;
    if (recordLength < static_cast<int32_t>(DataHeaderSize)) return Disagrees;
    if (size > FileAddressLimit) return "data file reaches beyond 2^31 bytes, more than a table's 32-bit offsets address";
    if (!ClassifyDataFile(fields, size).IsExact()) return Disagrees;  // exact only (whole slots, none missing)
    if (freeHead != -1) {
        if (freeHead < 1 || freeHead > highestSlot) return Disagrees;
        SlotWord link{};
        FileReadAt(file, SlotOffset(freeHead, recordLength) + SlotWordOffset, link);
        if (!StatusOk) return nullptr;  // the read's own code stands
        if (GetI32(link, 0) == 0) return Disagrees;  // a free slot's link is never 0
    }
    shape.RecordLength = recordLength;
    shape.HighestSlot = highestSlot;
    return nullptr;
}

// Opens the data file read-only, checks its header against its size and closes it again.
bool CheckDataFile(std::string_view dataPart, DataFileShape& shape) {
    EngineFile file;
    SetFileName(file, DataFileName(dataPart));
    FileOpen(file, true);
    if (file.Handle == InvalidHandle) return false;
    int64_t size = FileSize(file);
    std::array<uint8_t, DataHeaderSize> header{};
    if (StatusOk) FileReadAt(file, 0, header);
    if (StatusOk) {
        if (const char* disagreement = HeaderDisagreement(file, header, size, shape))
            FailDamaged(CodeDataFileInconsistent, disagreement);
    }
    CloseKeepingFirstFailure(file);
    return StatusOk;
}

// Opens the data file, lets `change` edit its 21-byte header and writes the header back.
template <typename Change>
void RewriteDataHeader(std::string_view dataPart, Change change) {
    EngineFile file;
    SetFileName(file, DataFileName(dataPart));
    FileOpen(file, false);
    if (file.Handle == InvalidHandle) return;
    std::array<uint8_t, DataHeaderSize> header{};
    FileReadAt(file, 0, header);
    if (StatusOk) {
        change(std::span<uint8_t>(header));
        FileWriteAt(file, 0, header);
    }
    CloseKeepingFirstFailure(file);
}

void MarkDataInUse(std::string_view dataPart) {
    RewriteDataHeader(dataPart, [](std::span<uint8_t> header) { header[header_offset::InUse] = 1; });
}

void SetDataKeyCount(std::string_view dataPart, uint16_t keyCount) {
    RewriteDataHeader(dataPart, [keyCount](std::span<uint8_t> header) {
        PutU32(header, header_offset::KeyCount, keyCount);
        header[header_offset::InUse] = 0;
    });
}

// Puts DataExtension back when MakeEmptyIndex ends, however it ends: every later name of a data
// file (the OpenTable of the passes, the next run, any other table) depends on it.
class DataExtensionSwitch {
public:
    explicit DataExtensionSwitch(const Extension& temporary) : saved_(DataExtension) { DataExtension = temporary; }
    ~DataExtensionSwitch() { DataExtension = saved_; }
    DataExtensionSwitch(const DataExtensionSwitch&) = delete;
    DataExtensionSwitch& operator=(const DataExtensionSwitch&) = delete;

private:
    Extension saved_;
};

// CreateTable is the one maker of an index file with its key headers, but it also deletes and
// creates the table's data file, named by DataExtension. With DataExtension set to
// MessageExtension for that one call, the data file it deletes and makes is a scratch file under
// the message file's name (which also removes a message file an earlier run left) and the real
// data file is never touched; the scratch file is deleted afterwards.
void MakeEmptyIndex(std::string_view joinedName, std::string_view dataPart, int32_t recordLength, uint16_t keyCount,
                    const KeyDefinitions& keys) {
    {
        DataExtensionSwitch scratchAsData(MessageExtension);
        CreateTable(joinedName, recordLength, keyCount, keys);
    }
    if (!StatusOk) return;
    EngineFile scratch;
    SetFileName(scratch, MessageFileName(dataPart));
    FileDelete(scratch);
}

class ReindexRun {
public:
    ReindexRun(std::string_view tableName, uint16_t keyCount, const KeyDefinitions& keys, bool variableRecords,
               const KeyBuilder& builder, bool deleteFailedRecords, bool& messageFileWritten,
               const RecordHook& hook, int32_t hookValue)
        : tableName_(tableName), keyCount_(keyCount), keys_(keys), variable_(variableRecords), builder_(builder),
          deleteFailed_(deleteFailedRecords), messageFileWritten_(messageFileWritten), hook_(hook),
          hookValue_(hookValue), parts_(SplitTableParts(tableName_.View())), message_(parts_.Data.View()) {}

    void Run();

private:
    enum class ReadResult { Record, End, Failed };

    bool Prepare();
    bool CheckArguments();
    bool DiscardOldIndex();
    bool OpenForPasses();
    bool BuildIndexes();
    bool Pass(uint16_t keyNumber);
    bool TakeRecord(uint16_t keyNumber);
    ReadResult ReadNextRecord();
    ReadResult ReadNextFixed();
    ReadResult ReadNextVariable();
    bool BuildKey(uint16_t keyNumber, KeyString& key);
    bool HandleRefusedKey(uint16_t keyNumber, const KeyString& key);
    bool WithdrawRecord(uint16_t refusedKey);
    enum class PendingOutcome { Deleted, FlushFailed, DeleteFailed };
    bool DeletePendingRecords();
    PendingOutcome FlushAndDeletePending();
    void DeletePendingBeforeStop(int32_t& code);
    bool AbandonForMessageFile();
    void WriteKeyMessage(uint16_t keyNumber, const KeyString& key);
    bool AllocateRecordBuffer(uint16_t size);
    void FreeRecordBuffer();
    void CloseMessageFile();
    void CloseTableReleasing();
    void Finish();
    void ReindexCleanup(CleanupLevel level, int32_t code);
    bool Abandon(CleanupLevel level, int32_t code);

    // Arguments.
    TableName tableName_;
    uint16_t keyCount_;
    KeyDefinitions keys_;
    bool variable_;
    const KeyBuilder& builder_;
    bool deleteFailed_;
    bool& messageFileWritten_;
    const RecordHook& hook_;
    int32_t hookValue_;

    // Working state.
    TableNameParts parts_;
    DataFileShape shape_;
    bool indexDiscarded_ = false;  // the in-use mark is set: a failure must leave the table refused
    std::array<char, MaxJoinedName> joined_{};
    std::string_view joinedName_;  // "data;index", in joined_
    TableHandle* table_ = nullptr;
    bool bufferedIo_ = false;
    uint8_t* buffer_ = nullptr;
    uint16_t bufferSize_ = 0;
    int32_t recordNumber_ = 0;
    uint16_t currentLength_ = 0;
    int32_t recordsRead_ = 0;
    int32_t keysAdded_ = 0;
    MessageFile message_;
    // Records withdrawn and waiting for their dumps to reach the disk (DeletePendingRecords).
    static constexpr size_t PendingLimit = 1024;
    std::array<int32_t, PendingLimit> pending_{};
    size_t pendingCount_ = 0;
};

void ReindexRun::Run() {
    ResetStatus();  // clears the previous operation's outcome (no call guard: see the top)
    messageFileWritten_ = false;
    if (!Prepare()) return;
    if (!BuildIndexes()) return;
    Finish();
}

// Everything before the first pass.
bool ReindexRun::Prepare() { return CheckArguments() && DiscardOldIndex() && OpenForPasses(); }

// The data file's shape and every refusal that must come before a file changes.
bool ReindexRun::CheckArguments() {
    constexpr CleanupLevel level = CleanupLevel::Nothing;
    // A name long enough to lose its extension makes the index, journal or message file the data
    // file itself; creating the empty index would then destroy the records. Judged from the names
    // alone, first (the file layer refuses the cut data file name itself with 10140).
    FileName dataName = DataFileName(parts_.Data.View());
    if (SameFileName(dataName.View(), MessageFileName(parts_.Data.View()).View()) ||
        SameFileName(dataName.View(), ForceExtension(parts_.Index.View(), IndexExtension.View()).View()) ||
        SameFileName(dataName.View(), ForceExtension(parts_.Data.View(), JournalExtension.View()).View()))
        return Abandon(level, CodeDataFileInconsistent);
    if (!CheckDataFile(parts_.Data.View(), shape_)) return false;
    if (shape_.RecordLength > MaxRecordLength(variable_)) return Abandon(level, CodeRecordTooLong);
    // A refused call (engine not started) keeps its own code.
    if (variable_ && !EnsureVariableRecordBuffer(static_cast<uint16_t>(shape_.RecordLength)))
        return Abandon(level, StatusOk ? CodeNoMemoryRecordBuffers : StatusCode);
    // Refusals CreateTable would make before touching a file are made here, before the in-use mark.
    if (RefuseIfStopped()) return Abandon(level, StatusCode);
    if (keyCount_ > MaxKeys) return Abandon(level, CodeTooManyKeys);
    return true;
}

// Marks the data in use, then replaces the old index with an empty one for keyCount_ keys.
bool ReindexRun::DiscardOldIndex() {
    constexpr CleanupLevel level = CleanupLevel::Nothing;
    MarkDataInUse(parts_.Data.View());
    if (!StatusOk) return Abandon(level, StatusCode);
    indexDiscarded_ = true;

    size_t joinedLength = 0;
    auto append = [&](std::string_view s) {
        size_t n = std::min(s.size(), joined_.size() - joinedLength);
        std::memcpy(joined_.data() + joinedLength, s.data(), n);
        joinedLength += n;
    };
    append(parts_.Data.View());
    append(";");
    append(parts_.Index.View());
    joinedName_ = std::string_view(joined_.data(), joinedLength);

    MakeEmptyIndex(joinedName_, parts_.Data.View(), shape_.RecordLength, keyCount_, keys_);
    if (!StatusOk) return Abandon(level, StatusCode);
    SetDataKeyCount(parts_.Data.View(), keyCount_);
    if (!StatusOk) return Abandon(level, StatusCode);
    return true;
}

// The table without journal, the read-ahead buffer for the data file and the record buffer.
bool ReindexRun::OpenForPasses() {
    TableHandle* opened = nullptr;
    OpenTable(opened, joinedName_, OpenWritable);
    if (!StatusOk) return Abandon(CleanupLevel::Nothing, StatusCode);
    table_ = opened;
    StartBufferedIo(static_cast<uint16_t>(shape_.RecordLength), nullptr);
    bufferedIo_ = true;
    if (!AllocateRecordBuffer(static_cast<uint16_t>(shape_.RecordLength)))
        return Abandon(CleanupLevel::BufferedIo, CodeNoMemoryRecordBuffers);
    return true;
}

bool ReindexRun::BuildIndexes() {
    for (uint16_t keyNumber = 1; keyNumber <= keyCount_; ++keyNumber)
        if (!Pass(keyNumber)) return false;
    return true;
}

// One pass: every live record of the data file gets its key `keyNumber`.
bool ReindexRun::Pass(uint16_t keyNumber) {
    RewindReadAhead();
    currentLength_ = static_cast<uint16_t>(shape_.RecordLength);
    recordNumber_ = 0;
    recordsRead_ = 0;
    keysAdded_ = 0;
    for (;;) {
        ReadResult read = ReadNextRecord();
        if (read == ReadResult::End) return DeletePendingRecords();
        if (read == ReadResult::Failed) return false;
        if (!TakeRecord(keyNumber)) return false;
    }
}

bool ReindexRun::TakeRecord(uint16_t keyNumber) {
    ++recordsRead_;
    if (hook_) hook_(buffer_, currentLength_, true, hookValue_);
    KeyString key;
    if (!BuildKey(keyNumber, key)) return Abandon(CleanupLevel::BufferedIo, CodeReindexCallback);
    if (AddEmptyKeys || !key.Empty()) {
        AddKey(table_, keyNumber, recordNumber_, key.View());
        if (StatusOk) {
            ++keysAdded_;
        } else if (StatusCode == CodeKeyExists) {
            if (!HandleRefusedKey(keyNumber, key)) return false;
        } else {
            return Abandon(CleanupLevel::BufferedIo, StatusCode);
        }
    }
    const ProgressHook& progress = CurrentProgressHook();
    if (progress) {
        progress(keyNumber, recordsRead_, keysAdded_, buffer_, currentLength_);
        if (!StatusOk) return Abandon(CleanupLevel::BufferedIo, CodeProgressStopped);
    }
    return true;
}

// Calls the builder on the record buffer; false when it reported a failure (or there is none).
bool ReindexRun::BuildKey(uint16_t keyNumber, KeyString& key) {
    key.Assign({});
    if (!builder_) return false;
    builder_(buffer_, keyNumber, key);
    key.SetLength(key.Length());  // a builder that wrote the length byte itself: at most 100
    return StatusOk;
}

ReindexRun::ReadResult ReindexRun::ReadNextRecord() { return variable_ ? ReadNextVariable() : ReadNextFixed(); }

// Next slot whose deletion word is 0; the pass ends at the highest slot or at a short read.
ReindexRun::ReadResult ReindexRun::ReadNextFixed() {
    std::span<uint8_t> record(buffer_, static_cast<size_t>(shape_.RecordLength));
    while (recordNumber_ < shape_.HighestSlot) {
        ++recordNumber_;
        ReadBuffered(table_->DataFile, SlotOffset(recordNumber_, shape_.RecordLength), record);
        if (!StatusOk) {
            if (StatusCode == CodeShortRead) {
                ResetStatus();
                return ReadResult::End;
            }
            ReindexCleanup(CleanupLevel::BufferedIo, StatusCode);
            return ReadResult::Failed;
        }
        if (GetU32(record, SlotWordOffset) == 0) return ReadResult::Record;
    }
    return ReadResult::End;
}

// Next complete chain. Broken chains are skipped; a record longer than the buffer makes the
// buffer grow to its length and is read again.
ReindexRun::ReadResult ReindexRun::ReadNextVariable() {
    // Each read either moves past at least one slot or grows the buffer for the record it found,
    // so the slots left, twice over, bound the reads this record can take.
    const int64_t maxReads = 2 * (static_cast<int64_t>(shape_.HighestSlot) - recordNumber_) + 4;
    const auto grow = [this](uint16_t length) {
        FreeRecordBuffer();
        return AllocateRecordBuffer(length);
    };
    uint16_t length = 0;
    int32_t code = 0;
    switch (ReadNextChain(table_->DataFile, static_cast<uint16_t>(shape_.RecordLength), recordNumber_, length,
                          buffer_, bufferSize_, maxReads, grow, code)) {
    case NextChain::Record:
        currentLength_ = length;
        return ReadResult::Record;
    case NextChain::End:
        return ReadResult::End;
    case NextChain::Failed:
        break;
    }
    ReindexCleanup(CleanupLevel::BufferedIo, code);
    return ReadResult::Failed;
}

// AddKey refused the key as already present: report it, and with DeleteFailedRecords take the
// record out of the table.
bool ReindexRun::HandleRefusedKey(uint16_t keyNumber, const KeyString& key) {
    WriteKeyMessage(keyNumber, key);
    ResetStatus();
    if (message_.Failed()) return AbandonForMessageFile();
    if (deleteFailed_ && !WithdrawRecord(keyNumber)) return false;
    return true;
}

// A failed create, write or flush of the message file ends the run with 9500 + its error.
bool ReindexRun::AbandonForMessageFile() {
    if (message_.OsFailure()) CaptureOsFailure();
    return Abandon(CleanupLevel::BufferedIo, message_.FailureCode());
}

// Deletes the noted records once their dumps are on disk: one flush of the message file, then
// the deletions in the order noted. A failed flush deletes none of them.
bool ReindexRun::DeletePendingRecords() {
    switch (FlushAndDeletePending()) {
    case PendingOutcome::Deleted: return true;
    case PendingOutcome::FlushFailed: return AbandonForMessageFile();
    case PendingOutcome::DeleteFailed: return Abandon(CleanupLevel::BufferedIo, StatusCode);
    }
    return false;
}

// The core of DeletePendingRecords, which a failing run also goes through before it stops.
// Nothing is left noted afterwards, whatever the outcome: after a failed flush the records stay
// live (no deletion without its dump on disk), after a failed deletion the rest stay live.
ReindexRun::PendingOutcome ReindexRun::FlushAndDeletePending() {
    if (pendingCount_ == 0) return PendingOutcome::Deleted;
    const size_t count = pendingCount_;
    pendingCount_ = 0;
    if (!message_.Flush()) return PendingOutcome::FlushFailed;
    for (size_t i = 0; i < count; ++i) {
        if (variable_)
            DeleteRecordChain(table_, pending_[i]);
        else
            DeleteRecord(table_, pending_[i]);
        if (!StatusOk) return PendingOutcome::DeleteFailed;
        MarkBufferedDeleted(pending_[i]);
    }
    return PendingOutcome::Deleted;
}

// A run stopping for any reason first deletes the records it refused so far, as a run deleting
// each refused record at once would have left them. When the message file cannot be flushed the
// records stay live and the flush's failure becomes the run's (`code`); a failed deletion keeps
// the failure the run stopped for.
void ReindexRun::DeletePendingBeforeStop(int32_t& code) {
    if (pendingCount_ == 0 || table_ == nullptr) return;
    PendingOutcome outcome = PendingOutcome::Deleted;
    {
        const KeepFirstFailure stop(KeepFirstFailure::Steps::Ignored);
        outcome = FlushAndDeletePending();
    }
    if (outcome != PendingOutcome::FlushFailed) return;
    code = message_.FailureCode();
    if (message_.OsFailure()) CaptureOsFailure();
}

// Withdraws keys 1 .. refusedKey - 1 of the current record and notes it for deletion (a full
// group is deleted at once). Every step must succeed: a record left live without some of its
// keys would be a silently damaged index.
bool ReindexRun::WithdrawRecord(uint16_t refusedKey) {
    for (uint16_t k = 1; k < refusedKey; ++k) {
        KeyString key;
        if (!BuildKey(k, key)) return Abandon(CleanupLevel::BufferedIo, CodeReindexCallback);
        if (!AddEmptyKeys && key.Empty()) continue;  // never added
        DeleteKey(table_, k, recordNumber_, key.View());
        if (!StatusOk) return Abandon(CleanupLevel::BufferedIo, StatusCode);
    }
    pending_[pendingCount_++] = recordNumber_;
    return pendingCount_ < PendingLimit || DeletePendingRecords();
}

void ReindexRun::WriteKeyMessage(uint16_t keyNumber, const KeyString& key) {
    const bool written = message_.WriteRefusedKey(keyNumber, key.View(), recordNumber_);
    if (message_.Created()) messageFileWritten_ = true;
    if (!written || !deleteFailed_) return;
    message_.WriteDump(std::span<const uint8_t>(buffer_, static_cast<size_t>(shape_.RecordLength)));
}

// The record buffer is zero-filled, so a dump never shows bytes no record put there. When memory
// is short the buffered access gives some back and the allocation is tried again.
bool ReindexRun::AllocateRecordBuffer(uint16_t size) {
    buffer_ = AllocateShrinkingBuffers(size);
    if (buffer_ == nullptr) {
        ResetStatus();
        return false;
    }
    bufferSize_ = size;
    std::memset(buffer_, 0, size);
    return true;
}

void ReindexRun::FreeRecordBuffer() {
    if (buffer_ == nullptr) return;
    FreeBlock(buffer_);
    buffer_ = nullptr;
    bufferSize_ = 0;
}

void ReindexRun::CloseMessageFile() { message_.Close(); }

// CloseTable; when it fails the table's files are released anyway (the handle belongs to this
// run and must not outlive it), keeping CloseTable's failure.
void ReindexRun::CloseTableReleasing() {
    if (table_ == nullptr) return;
    CloseTable(table_);
    if (table_ == nullptr) return;
    const KeepFirstFailure closeFailure(KeepFirstFailure::Steps::Ignored);
    CloseTableFiles(table_);
    table_ = nullptr;
}

void ReindexRun::Finish() {
    FreeRecordBuffer();
    EndBufferedIo();
    bufferedIo_ = false;
    CloseMessageFile();
    CloseTableReleasing();
    if (StatusOk) return;
    const KeepFirstFailure closeFailure(KeepFirstFailure::Steps::Ignored);
    MarkDataInUse(parts_.Data.View());
}

// The single failure exit after CheckDataFile: release by level; the code and the OS failure
// it reported survive the clean-up steps.
void ReindexRun::ReindexCleanup(CleanupLevel level, int32_t code) {
    DeletePendingBeforeStop(code);
    KeepFirstFailure failure;  // ends with the code given, with the OS failure reported so far
    failure.EndWith(code);
    FreeRecordBuffer();
    CloseMessageFile();
    if (level >= CleanupLevel::BufferedIo && bufferedIo_) {
        EndBufferedIo();
        bufferedIo_ = false;
    }
    if (level >= CleanupLevel::TableOpen) CloseTableReleasing();
    if (indexDiscarded_) {
        ResetStatus();  // the in-use mark is written whatever the closes left
        MarkDataInUse(parts_.Data.View());
    }
}

// ReindexCleanup for a phase that ends with `return Abandon(..)`.
bool ReindexRun::Abandon(CleanupLevel level, int32_t code) {
    ReindexCleanup(level, code);
    return false;
}

}  // namespace

void ReindexTable(std::string_view tableName, uint16_t keyCount, const KeyDefinitions& keyDefinitions,
                  bool variableRecords, const KeyBuilder& builder, bool deleteFailedRecords,
                  bool& messageFileWritten, const RecordHook& hook, int32_t hookValue) {
    ReindexRun run(tableName, keyCount, keyDefinitions, variableRecords, builder, deleteFailedRecords,
                   messageFileWritten, hook, hookValue);
    run.Run();
    AssertStatusConsistent();
}

}  // namespace engine
