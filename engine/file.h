// File operations on EngineFile: run the OS primitives and turn every failure into the engine
// status. Status gate: single-step operations always make their OS call (a success leaves an
// earlier failure untouched); compound operations (ReadAt, WriteAt, ReadHere, WriteHere,
// Truncate, ZeroFill) stop after each step once StatusOk is false, so an operation entered
// after a failure reads, writes and cuts nothing.
// Callers of the file operations also find here the allocator (engine/alloc.h) and table-name
// splitting, forced extensions and the extension settings (engine/names.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "engine/alloc.h"
#include "engine/names.h"
#include "engine/os.h"
#include "engine/short_string.h"

namespace engine {

struct EngineFile {
    OsHandle Handle = InvalidHandle;
    FileName Name;
};

// Both forms keep whether the name was cut (FileName::WasCut): every operation that would hand
// a cut name to the OS fails instead (206 -> 10140; FileCopy 10075) and touches nothing.
void SetFileName(EngineFile& file, std::string_view name);
void SetFileName(EngineFile& file, const FileName& name);
void FileOpen(EngineFile& file, bool readOnly);
void FileCreate(EngineFile& file);
void FileClose(EngineFile& file);
void FileDelete(EngineFile& file);
void FileRename(EngineFile& file, std::string_view newName);
void FileRename(EngineFile& file, const FileName& newName);
// Returns whether the position was kept (false after the error-4 close and reopen).
bool FileFlush(EngineFile& file);
// Durability of a finished file: opens the named file, flushes it, closes it, then flushes its
// folder (creates, renames and deletes in it). Status gate as the compound operations: nothing
// is done when entered after a failure; the first failing step's code stands (9903, 9900,
// 9904 or 10140 as for the open and the flush).
void FileFlushNamed(std::string_view name);
// FileFlushNamed for files of one folder: each file flushed, then the folder once, after all of
// them (a second folder flush with no change to the folder between guards nothing).
void FileFlushNamedFiles(std::initializer_list<std::string_view> names);
// Flushes the folder holding the name (9904/10140 on failure).
void FileFlushFolder(std::string_view name);
int64_t FileTell(EngineFile& file);  // -1 on failure
void FileSeek(EngineFile& file, int64_t position);
int64_t FileSize(EngineFile& file);  // leaves the position at the end; -1 on failure
void FileTruncate(EngineFile& file);
uint32_t FileRead(EngineFile& file, std::span<uint8_t> buffer);  // short at end of file: no error
void FileReadExact(EngineFile& file, std::span<uint8_t> buffer);
void FileReadAt(EngineFile& file, int64_t position, std::span<uint8_t> buffer);
void FileReadHere(EngineFile& file, std::span<uint8_t> buffer);
void FileWriteExact(EngineFile& file, std::span<const uint8_t> buffer);
// An empty buffer cuts the file at the position.
void FileWriteAt(EngineFile& file, int64_t position, std::span<const uint8_t> buffer);
void FileWriteHere(EngineFile& file, std::span<const uint8_t> buffer);
// Never changes StatusOk, StatusCode or the Last pair; records the probe in the reported pair.
[[nodiscard]] bool FileExists(const EngineFile& file);
[[nodiscard]] bool FileExists(std::string_view name);
[[nodiscard]] bool FileExists(const FileName& name);  // false (206 reported) for a cut name
void FileZeroFill(EngineFile& file, int64_t position, uint32_t count);
// Names are table-name sized (192). Failure: 10075, no OS failure recorded. With deleteSource
// the source is then deleted under that same name (delete codes: 9903, 9900, 10140).
void FileCopy(std::string_view source, std::string_view destination, bool deleteSource);
// The same for file names, refused (10075) when either was cut.
void FileCopy(const FileName& source, const FileName& destination, bool deleteSource);

}  // namespace engine
