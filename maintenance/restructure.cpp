// Restructure: rewrites a table's data file into a new record length.
//
// Names: "D;I;S" gives the data part D, the index part I and the save part S (S = D when no
// third part is given). Data file D.RWZ, index file I.IX, journal D.DIA, saved copy S.SAV.
//
// Check the arguments, nothing touched: lengths above 65535 (fixed) or 65520 (variable) -> 10412; a new
//     length below 21, an old length below 21 (variable) or below 1 (fixed) -> 10020; saved copy
//     and data file both present -> 10465; variable mode: scratch slot of the larger length
//     -> 10411.
// Move the data file to the saved copy (rename; a copy when a separate save name is given
//     and the rename found no file). A saved copy left by an interrupted run is converted as it
//     stands and never moved back. The saved copy's header must give OldLength-byte slots
//     (10215 otherwise, the move undone): what was moved may not be what the caller checked.
// Create the table D;I anew with the new length and no keys (removes index and journal),
//     open it, set up read-ahead over the saved copy and write-behind into the new table,
//     allocate the old and new record buffers (shrinking the buffered access on failure), open
//     the saved copy.
// Copy loop: every slot after the header (fixed mode) or every chain start (variable mode)
//     goes Hook(as read) -> Converter -> Hook(to write) -> append, then the ProgressHook.
// Finish: end the buffered access (last flush) and close the new table; when both succeeded
//     close the saved copy, flush the new data file and its folder to disk, and delete the saved
//     copy. Otherwise the new table is incomplete: its files are removed and the old data goes
//     back under its name, as for any failure once the new table exists.
//
// Failures end in RestructureCleanup, which undoes by CleanupLevel (the saved copy is the
// SourceOpen level). The reported code is always the first failure.
//
// No entry check, on purpose: this batch operation does not go through the call guard
// (EnterCall); it starts with ResetStatus and reaches the engine through CreateTable and
// OpenTable, whose guards make the checks. So with the engine stopped the data file is first
// moved to the saved copy, then CreateTable fails with 10455 and the old data stays as the saved
// copy, as after any failed CreateTable (a later run resumes from it). Variable mode stops
// earlier, at its scratch slot: EnsureVariableRecordBuffer is guarded, and its refusal is
// reported as 10411 with nothing moved.
#include "maintenance/restructure.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "engine/file.h"
#include "engine/format.h"
#include "engine/table_files.h"
#include "maintenance/buffered_io.h"
#include "maintenance/cleanup_level.h"

namespace engine {
namespace {

struct RecordBuffer {
    uint8_t* Data = nullptr;
    uint16_t Size = 0;
};

struct RestructureRun {
    TableName Name;
    TableName NewTableName;  // "D;I"
    FileName DataFileName, IndexFileName, SavedCopyName;
    bool SaveNameGiven = false;
    bool SavedCopyFound = false;
    bool Variable = false;
    int32_t NewLength = 0;
    int32_t OldLength = 0;
    int32_t LengthDelta = 0;
    TableHandle* NewTable = nullptr;
    EngineFile SavedCopy;
    RecordBuffer Old, New;
    int32_t Position = 0;
    uint16_t CurrentLength = 0;
    int32_t RecordsRead = 0;
    int32_t RecordsWritten = 0;
};

struct Failure {
    CleanupLevel Level = CleanupLevel::Nothing;
    int32_t Code = 0;
};

// Records the failure for the clean-up; false, so that a phase can end with `return Stop(..)`.
bool Stop(Failure& failure, CleanupLevel level, int32_t code) {
    failure = {level, code};
    return false;
}

void NameFiles(RestructureRun& run) {
    const TableNameParts parts = SplitTableParts(run.Name.View());
    run.SaveNameGiven = parts.ThirdGiven;
    const TableName& save = parts.ThirdGiven ? parts.Third : parts.Data;
    run.DataFileName = ForceExtension(parts.Data.View(), DataExtension.View());
    run.IndexFileName = ForceExtension(parts.Index.View(), IndexExtension.View());
    run.SavedCopyName = ForceExtension(save.View(), SaveExtension.View());
    // Without a ';' the data part alone names the same data and index files and cannot be cut.
    if (parts.Data == parts.Index)
        run.NewTableName = parts.Data.View();
    else
        run.NewTableName.Assign(parts.Data.Str() + ";" + parts.Index.Str());
}

// Size of the new record buffer for an old variable-length record of n bytes, kept within the
// 16 bits of a buffer size.
uint16_t NewBufferSizeFor(const RestructureRun& run, uint16_t n) {
    const int64_t size = run.LengthDelta < 0 ? -static_cast<int64_t>(run.LengthDelta)
                                             : static_cast<int64_t>(n) + run.LengthDelta;
    return static_cast<uint16_t>(std::clamp<int64_t>(size, 0, 65535));
}

void Release(RecordBuffer& buffer) {
    FreeBlock(buffer.Data);
    buffer = RecordBuffer{};
}

void ReleaseRecordBuffers(RestructureRun& run) {
    Release(run.Old);
    Release(run.New);
}

// Allocation that gives the buffered access's memory back before it gives up.
bool AllocateWithShrink(RecordBuffer& buffer, uint16_t size) {
    uint8_t* data = AllocateShrinkingBuffers(size);
    if (data == nullptr) return false;
    buffer = {data, size};
    return true;
}

bool AllocateRecordBuffers(RestructureRun& run, uint16_t oldSize, uint16_t newSize) {
    Release(run.Old);
    if (run.New.Data != nullptr && run.New.Size != newSize) Release(run.New);
    if (!AllocateWithShrink(run.Old, oldSize)) return false;
    if (run.New.Data != nullptr) return true;
    if (!AllocateWithShrink(run.New, newSize)) {
        Release(run.Old);
        return false;
    }
    return true;
}

// Closes the new table; when the close fails its handle is released without writing.
void CloseNewTable(RestructureRun& run) {
    if (run.NewTable == nullptr) return;
    CloseTable(run.NewTable);
    if (run.NewTable != nullptr) CloseTableFiles(run.NewTable);
}

void MoveDataToSavedCopy(RestructureRun& run) {
    ResetStatus();  // clears the checks' outcome: the move reports its own
    EngineFile data;
    SetFileName(data, run.DataFileName);
    FileRename(data, run.SavedCopyName);
    if (StatusOk) return;
    if (StatusCode == CodeOsFailure) {
        StatusCode = CodeSaveRenameFailed;
        return;
    }
    if (FileExists(run.SavedCopyName)) {
        ResetStatus();
        run.SavedCopyFound = true;
        return;
    }
    if (!run.SaveNameGiven) {
        Fail(CodeNoDataFile);
        return;
    }
    ResetStatus();
    EngineFile index;
    SetFileName(index, run.IndexFileName);
    FileDelete(index);
    ResetStatus();
    FileCopy(run.DataFileName, run.SavedCopyName, true);
}

// The undo of MoveDataToSavedCopy; its own outcome is not reported.
void RestoreDataFromSavedCopy(const RestructureRun& run) {
    if (run.SavedCopyFound) return;
    ResetStatus();
    EngineFile saved;
    SetFileName(saved, run.SavedCopyName);
    FileRename(saved, run.DataFileName);
    if (StatusOk) return;
    ResetStatus();
    FileCopy(run.SavedCopyName, run.DataFileName, true);
}

void RestructureCleanup(RestructureRun& run, Failure failure) {
    ReleaseRecordBuffers(run);
    if (failure.Level >= CleanupLevel::SourceOpen) FileClose(run.SavedCopy);
    if (failure.Level >= CleanupLevel::BufferedIo) EndBufferedIo();
    if (failure.Level >= CleanupLevel::TableOpen) CloseNewTable(run);
    if (failure.Level >= CleanupLevel::TableCreated) {
        DeleteTable(run.Name.View());
        RestoreDataFromSavedCopy(run);
    }
    Fail(failure.Code);
}

// ---- Copy loop ----

enum class ReadOutcome { Record, End, Failed };

ReadOutcome ReadFixedRecord(RestructureRun& run, Failure& failure) {
    if (run.Position == INT32_MAX) return ReadOutcome::End;  // no record number is left
    ++run.Position;
    ReadBuffered(run.SavedCopy, SlotOffset(run.Position, run.OldLength),
                 std::span<uint8_t>(run.Old.Data, static_cast<size_t>(run.OldLength)));
    if (!StatusOk) {
        if (StatusCode == CodeShortRead) {
            ResetStatus();
            return ReadOutcome::End;
        }
        Stop(failure, CleanupLevel::SourceOpen, StatusCode);
        return ReadOutcome::Failed;
    }
    run.CurrentLength = static_cast<uint16_t>(run.OldLength);
    return ReadOutcome::Record;
}

// The saved copy's size bounds the reads: each moves past a chain start or grows the buffers.
ReadOutcome ReadVariableChain(RestructureRun& run, Failure& failure) {
    const auto grow = [&run](uint16_t length) {
        return AllocateRecordBuffers(run, length, NewBufferSizeFor(run, length));
    };
    uint16_t length = 0;
    int32_t code = 0;
    switch (ReadNextChain(run.SavedCopy, static_cast<uint16_t>(run.OldLength), run.Position, length, run.Old.Data,
                          run.Old.Size, std::numeric_limits<int64_t>::max(), grow, code)) {
    case NextChain::Record:
        run.CurrentLength = length;
        return ReadOutcome::Record;
    case NextChain::End:
        return ReadOutcome::End;
    case NextChain::Failed:
        break;
    }
    Stop(failure, CleanupLevel::SourceOpen, code);
    return ReadOutcome::Failed;
}

void AppendNewRecord(RestructureRun& run) {
    if (run.Variable)
        WriteVariableRecord(*run.NewTable, run.New.Data, run.CurrentLength);
    else
        AppendBufferedRecord(*run.NewTable, run.New.Data);
}

// Hook, converter, hook, append and progress for the record in hand; false with the failure.
bool ConvertRecord(RestructureRun& run, const RecordConverter& converter, const RecordHook& hook,
                   int32_t hookValue, Failure& failure) {
    ++run.RecordsRead;
    if (hook) hook(run.Old.Data, run.CurrentLength, true, hookValue);
    if (!StatusOk) return Stop(failure, CleanupLevel::SourceOpen, CodeRestructureCallback);
    const uint16_t oldLength = run.CurrentLength;
    const bool keep = converter(run.Old.Data, run.New.Data, run.CurrentLength);
    if (!run.Variable) run.CurrentLength = static_cast<uint16_t>(run.NewLength);
    // A length beyond the new record buffer would make the append read past it.
    if (!StatusOk || (keep && run.CurrentLength > run.New.Size))
        return Stop(failure, CleanupLevel::SourceOpen, CodeRestructureCallback);
    if (keep) {
        if (hook) hook(run.New.Data, run.CurrentLength, false, hookValue);
        if (!StatusOk) return Stop(failure, CleanupLevel::SourceOpen, CodeRestructureCallback);
        AppendNewRecord(run);
        if (!StatusOk) return Stop(failure, CleanupLevel::SourceOpen, StatusCode);
        ++run.RecordsWritten;
    }
    if (const ProgressHook& progress = CurrentProgressHook()) {
        progress(0, run.RecordsRead, run.RecordsWritten, run.Old.Data, oldLength);
        if (!StatusOk) return Stop(failure, CleanupLevel::SourceOpen, CodeProgressStopped);
    }
    return true;
}

bool CopyRecords(RestructureRun& run, const RecordConverter& converter, const RecordHook& hook, int32_t hookValue,
                 Failure& failure) {
    for (;;) {
        const ReadOutcome outcome = run.Variable ? ReadVariableChain(run, failure) : ReadFixedRecord(run, failure);
        if (outcome == ReadOutcome::End) return true;
        if (outcome == ReadOutcome::Failed) return false;
        if (!ConvertRecord(run, converter, hook, hookValue, failure)) return false;
    }
}

// ---- Set-up and finish ----

// Refusals made before anything is touched.
bool CheckArguments(const RestructureRun& run, const RecordConverter& converter, Failure& failure) {
    constexpr CleanupLevel level = CleanupLevel::Nothing;
    if (!converter) return Stop(failure, level, CodeRestructureCallback);  // nothing could convert a record
    const int32_t maxLength = MaxRecordLength(run.Variable);
    if (run.OldLength > maxLength || run.NewLength > maxLength) return Stop(failure, level, CodeRecordTooLong);
    const int32_t minOldLength = run.Variable ? MinRecordLength : 1;
    if (run.NewLength < MinRecordLength || run.OldLength < minOldLength)
        return Stop(failure, level, CodeRecordTooShort);
    if (FileExists(run.SavedCopyName) && FileExists(run.DataFileName))
        return Stop(failure, level, CodeSavedCopyAndData);
    const int32_t larger = std::max(run.OldLength, run.NewLength);
    if (run.Variable && !EnsureVariableRecordBuffer(static_cast<uint16_t>(larger)))
        return Stop(failure, level, CodeNoMemoryRecordBuffers);
    return true;
}

// Whether the saved copy is a table of OldLength-byte slots, as its header says. What was
// renamed may not be the file that was checked: another program can have put a file under the
// data file's name in between. False with the status failed (10215, or the read's code).
bool SavedCopyHoldsOldLength(const RestructureRun& run) {
    ResetStatus();  // clears the move's outcome: the check reports its own
    EngineFile saved;
    SetFileName(saved, run.SavedCopyName);
    FileOpen(saved, true);
    if (!StatusOk) return false;
    std::array<uint8_t, DataHeaderSize> header{};
    FileReadAt(saved, 0, header);
    {
        const KeepFirstFailure readOutcome(KeepFirstFailure::Steps::Ignored);  // only the read counts
        FileClose(saved);
    }
    if (!StatusOk) {
        if (StatusCode == CodeShortRead) Fail(CodeDataFileInconsistent);  // not even a header
        return false;
    }
    if (DecodeDataHeader(header).SlotSize == run.OldLength) return true;
    Fail(CodeDataFileInconsistent);
    return false;
}

// The old data goes to the saved copy and an empty table with the new length takes its place.
// The saved copy must hold OldLength-byte slots; otherwise the rename is undone.
bool ReplaceWithNewTable(RestructureRun& run, Failure& failure) {
    MoveDataToSavedCopy(run);
    if (!StatusOk) return Stop(failure, CleanupLevel::Nothing, StatusCode);
    if (!SavedCopyHoldsOldLength(run)) {
        const int32_t code = StatusCode;
        RestoreDataFromSavedCopy(run);
        return Stop(failure, CleanupLevel::Nothing, code);
    }
    CreateTable(run.NewTableName.View(), run.NewLength, 0, KeyDefinitions{});
    if (!StatusOk) return Stop(failure, CleanupLevel::Nothing, StatusCode);
    OpenTable(run.NewTable, run.NewTableName.View(), OpenWritable);
    if (!StatusOk) return Stop(failure, CleanupLevel::TableCreated, StatusCode);
    return true;
}

// Buffered access, the record buffers and the saved copy opened for reading.
bool OpenForCopying(RestructureRun& run, Failure& failure) {
    StartBufferedIo(static_cast<uint16_t>(run.OldLength), run.NewTable);
    const uint16_t oldSize = static_cast<uint16_t>(run.OldLength);
    const uint16_t newSize =
        run.Variable ? NewBufferSizeFor(run, oldSize) : static_cast<uint16_t>(run.NewLength);
    if (!AllocateRecordBuffers(run, oldSize, newSize))
        return Stop(failure, CleanupLevel::BufferedIo, CodeNoMemoryRecordBuffers);
    ResetStatus();
    SetFileName(run.SavedCopy, run.SavedCopyName);
    FileOpen(run.SavedCopy, false);
    if (!StatusOk) return Stop(failure, CleanupLevel::BufferedIo, StatusCode);
    return true;
}

// Last flush, header written by the close, saved copy deleted. A new table that could not be
// completed is removed and the old data put back, so that a later run starts afresh.
void FinishRun(RestructureRun& run) {
    ReleaseRecordBuffers(run);
    EndBufferedIo();
    int32_t firstFailure = StatusOk ? 0 : StatusCode;
    CloseTable(run.NewTable);
    if (!StatusOk && firstFailure == 0) firstFailure = StatusCode;
    if (run.NewTable != nullptr) CloseTableFiles(run.NewTable);
    ResetStatus();
    FileClose(run.SavedCopy);
    if (firstFailure != 0) {
        RestructureCleanup(run, {CleanupLevel::TableCreated, firstFailure});
        return;
    }
    if (!StatusOk) return;  // the saved copy stays beside the complete new table
    // The saved copy may be the last complete copy of the data: the new data file, and the
    // folder entries of the move and of the new file, reach the disk before it goes.
    FileFlushNamed(run.DataFileName.View());
    if (!StatusOk) return;  // not known to be on disk: the saved copy stays
    FileDelete(run.SavedCopy);
}

}  // namespace

void RestructureTable(std::string_view tableName, int32_t newLength, int32_t oldLength, bool variableRecords,
                      int32_t lengthDelta, const RecordConverter& converter, const RecordHook& hook,
                      int32_t hookValue) {
    RestructureRun run;
    run.Name = tableName;
    ResetStatus();
    NameFiles(run);
    run.Variable = variableRecords;
    run.NewLength = newLength;
    run.OldLength = oldLength;
    run.LengthDelta = variableRecords ? lengthDelta : 0;  // fixed records keep their length
    Failure failure;
    if (!CheckArguments(run, converter, failure) || !ReplaceWithNewTable(run, failure) ||
        !OpenForCopying(run, failure) || !CopyRecords(run, converter, hook, hookValue, failure))
        RestructureCleanup(run, failure);
    else
        FinishRun(run);
    AssertStatusConsistent();
}

}  // namespace engine
