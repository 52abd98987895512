// File operations on EngineFile (the allocator is in alloc.cpp, table names in names.cpp).
//
// OS error -> engine code, by the kind of operation (anything not listed: 10140):
//   open an existing file : 2 -> 9903, 3 -> 9900, 4 -> 9901, 12 -> 9908
//   create a file         : 3 -> 9900, 4 -> 9901
//   delete, rename        : 2 -> 9903, 3 -> 9900
//   handle operations     : 6 -> 9904 (read, write, seek, tell, size, truncate, close, flush)
// Each OS-caused failure then calls CaptureOsFailure; short transfers (10070, 10075) and a
// failed copy (10075) record no OS failure.
//
// A name that was cut (longer than a file name's 64 characters, or a table name's 192 for a
// copy) never reaches the OS: its cut text may name another file, e.g. "FOLDER/usda6.rescued"
// cut and given the extension RWZ is the source's own "FOLDER/usda6.RWZ". The operation fails
// as the host fails a name too long (206 -> 10140; a copy: 10075, nothing recorded) and
// touches nothing.
#include "engine/file.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "engine/status.h"

namespace engine {

namespace {

enum class OpKind { OpenExisting, Create, DeleteOrRename, Handle };

int32_t CodeForOsError(OpKind kind, uint32_t osError) {
    switch (kind) {
        case OpKind::OpenExisting:
            if (osError == OsErrFileNotFound) return CodeFileNotFound;
            if (osError == OsErrPathNotFound) return CodePathNotFound;
            if (osError == OsErrTooManyOpenFiles) return CodeTooManyOpenFiles;
            if (osError == OsErrInvalidAccess) return CodeInvalidAccess;
            break;
        case OpKind::Create:
            if (osError == OsErrPathNotFound) return CodePathNotFound;
            if (osError == OsErrTooManyOpenFiles) return CodeTooManyOpenFiles;
            break;
        case OpKind::DeleteOrRename:
            if (osError == OsErrFileNotFound) return CodeFileNotFound;
            if (osError == OsErrPathNotFound) return CodePathNotFound;
            break;
        case OpKind::Handle:
            if (osError == OsErrInvalidHandle) return CodeInvalidHandle;
            break;
    }
    return CodeOsFailure;
}

// Turns the OS failure just recorded by a primitive into the status.
void FailFromOs(OpKind kind) {
    Fail(CodeForOsError(kind, LastOsError));
    CaptureOsFailure();
}

constexpr uint32_t ZeroPiece = 1024;

// True (with the status set) when the name was cut: the operation must not run.
bool RefusedAsCut(const FileName& name, uint16_t operation, OpKind kind) {
    if (!name.WasCut()) return false;
    RecordOsFailure(operation, OsErrNameTooLong);
    FailFromOs(kind);
    return true;
}

}  // namespace

void SetFileName(EngineFile& file, std::string_view name) {
    file.Name.Assign(name);
    file.Handle = InvalidHandle;
}

void SetFileName(EngineFile& file, const FileName& name) {
    file.Name = name;
    file.Handle = InvalidHandle;
}

void FileOpen(EngineFile& file, bool readOnly) {
    OsHandle handle;
    if (RefusedAsCut(file.Name, OpOpen, OpKind::OpenExisting)) {
        file.Handle = InvalidHandle;
        return;
    }
    if (OsOpen(file.Name.View(), !readOnly, false, handle)) {
        file.Handle = handle;
        return;
    }
    file.Handle = InvalidHandle;
    FailFromOs(OpKind::OpenExisting);
}

void FileCreate(EngineFile& file) {
    OsHandle handle;
    if (RefusedAsCut(file.Name, OpOpen, OpKind::Create)) {
        file.Handle = InvalidHandle;
        return;
    }
    if (OsOpen(file.Name.View(), true, true, handle)) {
        file.Handle = handle;
        return;
    }
    file.Handle = InvalidHandle;
    FailFromOs(OpKind::Create);
}

void FileClose(EngineFile& file) {
    if (OsClose(file.Handle)) {
        file.Handle = InvalidHandle;
        return;
    }
    FailFromOs(OpKind::Handle);  // the handle stays, so the close may be tried again
}

void FileDelete(EngineFile& file) {
    if (RefusedAsCut(file.Name, OpDelete, OpKind::DeleteOrRename)) return;
    if (!OsDelete(file.Name.View())) FailFromOs(OpKind::DeleteOrRename);
}

void FileRename(EngineFile& file, std::string_view newName) {
    FileName target(newName);
    if (RefusedAsCut(file.Name, OpRename, OpKind::DeleteOrRename) ||
        RefusedAsCut(target, OpRename, OpKind::DeleteOrRename))
        return;
    if (!OsRename(file.Name.View(), target.View())) FailFromOs(OpKind::DeleteOrRename);
}

void FileRename(EngineFile& file, const FileName& newName) {
    if (RefusedAsCut(newName, OpRename, OpKind::DeleteOrRename)) return;
    FileRename(file, newName.View());
}

bool FileFlush(EngineFile& file) {
    if (OsFlush(file.Handle)) return true;
    if (LastOsError != OsErrTooManyOpenFiles) {
        FailFromOs(OpKind::Handle);
        return true;
    }
    // The host could not flush for lack of handles: closing writes the buffers instead.
    FileClose(file);
    if (file.Handle == InvalidHandle) FileOpen(file, false);
    return false;
}

void FileFlushFolder(std::string_view name) {
    if (StatusOk && !OsFlushFolder(name)) FailFromOs(OpKind::Handle);
}

namespace {

// Opens the named file, flushes it and closes it; true when the flush succeeded.
bool FlushNamedFile(std::string_view name) {
    if (!StatusOk) return false;
    EngineFile file;
    SetFileName(file, name);
    FileOpen(file, false);
    if (!StatusOk) return false;
    FileFlush(file);
    const bool flushed = StatusOk;
    FileClose(file);
    if (file.Handle != InvalidHandle) FileClose(file);  // a failed close keeps the handle: try once more
    return flushed;
}

}  // namespace

void FileFlushNamed(std::string_view name) {
    if (FlushNamedFile(name)) FileFlushFolder(name);
}

void FileFlushNamedFiles(std::initializer_list<std::string_view> names) {
    bool flushed = names.size() > 0;
    for (std::string_view name : names) flushed = FlushNamedFile(name) && flushed;
    if (flushed) FileFlushFolder(*names.begin());
}

int64_t FileTell(EngineFile& file) {
    int64_t position;
    if (OsTell(file.Handle, position)) return position;
    FailFromOs(OpKind::Handle);
    return -1;
}

void FileSeek(EngineFile& file, int64_t position) {
    if (!OsSeek(file.Handle, position)) FailFromOs(OpKind::Handle);
}

int64_t FileSize(EngineFile& file) {
    int64_t size;
    if (OsSeekEnd(file.Handle, size)) return size;
    FailFromOs(OpKind::Handle);
    return -1;
}

void FileTruncate(EngineFile& file) {
    int64_t position = FileTell(file);
    if (!StatusOk) return;
    if (!OsTruncate(file.Handle, position)) FailFromOs(OpKind::Handle);
}

uint32_t FileRead(EngineFile& file, std::span<uint8_t> buffer) {
    uint32_t count;
    if (OsRead(file.Handle, buffer, count)) return count;
    FailFromOs(OpKind::Handle);
    return 0;
}

void FileReadExact(EngineFile& file, std::span<uint8_t> buffer) {
    uint32_t count = FileRead(file, buffer);
    if (StatusOk && count < buffer.size()) Fail(CodeShortRead);
}

void FileReadAt(EngineFile& file, int64_t position, std::span<uint8_t> buffer) {
    FileSeek(file, position);
    if (StatusOk) FileReadExact(file, buffer);
}

void FileReadHere(EngineFile& file, std::span<uint8_t> buffer) {
    int64_t position = FileTell(file);
    if (StatusOk) FileReadAt(file, position, buffer);
}

void FileWriteExact(EngineFile& file, std::span<const uint8_t> buffer) {
    uint32_t count;
    if (!OsWrite(file.Handle, buffer, count)) {
        FailFromOs(OpKind::Handle);
        return;
    }
    if (count < buffer.size()) Fail(CodeShortWrite);
}

void FileWriteAt(EngineFile& file, int64_t position, std::span<const uint8_t> buffer) {
    FileSeek(file, position);
    if (!StatusOk) return;
    if (buffer.empty()) FileTruncate(file);
    else FileWriteExact(file, buffer);
}

void FileWriteHere(EngineFile& file, std::span<const uint8_t> buffer) {
    int64_t position = FileTell(file);
    if (StatusOk) FileWriteAt(file, position, buffer);
}

bool FileExists(const EngineFile& file) {
    uint32_t osError = OsErrNameTooLong;
    bool exists = !file.Name.WasCut() && OsExists(file.Name.View(), osError);
    if (ReportedOsError == 0) {
        ReportedOsFunction = OpExists;
        if (!exists) ReportedOsError = osError;
    }
    return exists;
}

bool FileExists(std::string_view name) {
    EngineFile probe;
    SetFileName(probe, name);
    return FileExists(probe);
}

bool FileExists(const FileName& name) {
    EngineFile probe;
    SetFileName(probe, name);
    return FileExists(probe);
}

void FileZeroFill(EngineFile& file, int64_t position, uint32_t count) {
    if (count > ZeroPiece) {
        if (void* block = TryAlloc(count)) {
            std::memset(block, 0, count);
            FileWriteAt(file, position, {static_cast<const uint8_t*>(block), count});
            FreeBlock(block);
            return;
        }
    }
    static constexpr std::array<uint8_t, ZeroPiece> zeros{};
    FileSeek(file, position);
    uint32_t remaining = count;
    while (StatusOk) {
        if (remaining > ZeroPiece) {
            FileWriteHere(file, zeros);
            remaining -= ZeroPiece;
        } else {
            FileWriteHere(file, std::span(zeros).first(remaining));  // 0 bytes cut the file here
            break;
        }
    }
}

void FileCopy(std::string_view source, std::string_view destination, bool deleteSource) {
    TableName from(source);
    TableName to(destination);
    if (from.WasCut() || to.WasCut() || !OsCopy(from.View(), to.View())) {
        Fail(CodeShortWrite);
        return;
    }
    // The source is deleted under the name it was copied from: cut to a file name's 64
    // characters it could name another file.
    if (deleteSource && !OsDelete(from.View())) FailFromOs(OpKind::DeleteOrRename);
}

void FileCopy(const FileName& source, const FileName& destination, bool deleteSource) {
    if (source.WasCut() || destination.WasCut()) {
        Fail(CodeShortWrite);
        return;
    }
    FileCopy(source.View(), destination.View(), deleteSource);
}

}  // namespace engine
