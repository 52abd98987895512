// OS primitives: one wrapper per OS file service, each returning true on success and, on
// failure, recording the operation and the OS error (Win32 numbering) through RecordOsFailure.
// Semantics every host must keep:
//   - opens and creates take the file exclusively: a second open (this process or another)
//     fails, mapped to 10140;
//   - create empties an existing file; rename and copy fail when the target exists, without a
//     check-then-act race;
//   - flush reaches the disk (fsync);
//   - names resolve as on a case-insensitive system: when the exact name is missing, the one
//     folder entry matching it ignoring ASCII case is used (two or more: not found);
//   - the layer keeps the position of every handle OsOpen gave out: reads and writes are
//     positioned calls at it and move it by the bytes they moved, Seek and Tell make no system
//     call, and the change recorder learns a write's offset from it (no host call to ask);
//   - a read reaching past the end of the file succeeds with the bytes before the end (none
//     at or past it);
//   - a Read or Write that fails reports in its count the bytes it moved before the failure
//     (0 when the fault seam fails it: nothing moved), and leaves the position after them.
// Every call passes through the fault seam below, so tests can fail any step of any operation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/short_string.h"

namespace engine {

using OsHandle = int;
inline constexpr OsHandle InvalidHandle = -1;

bool OsClose(OsHandle handle);
bool OsDelete(std::string_view name);
bool OsFlush(OsHandle handle);
bool OsTell(OsHandle handle, int64_t& position);
bool OsOpen(std::string_view name, bool writable, bool create, OsHandle& handle);
bool OsSeek(OsHandle handle, int64_t position);
bool OsSeekEnd(OsHandle handle, int64_t& size);
bool OsRead(OsHandle handle, std::span<uint8_t> buffer, uint32_t& countRead);
bool OsRename(std::string_view oldName, std::string_view newName);
bool OsTruncate(OsHandle handle, int64_t position);
bool OsWrite(OsHandle handle, std::span<const uint8_t> buffer, uint32_t& countWritten);
// Copies a file; fails when the destination exists. Records no OS failure (callers report 10075).
bool OsCopy(std::string_view source, std::string_view destination);
// Whether the name exists; on false, osError holds the reason (2 or 3 usually).
bool OsExists(std::string_view name, uint32_t& osError);
// Flushes the folder holding `name` to disk, so that the creates, renames and deletes made in
// it survive a power cut. On a host whose folders need no flush of their own it does nothing.
bool OsFlushFolder(std::string_view name);
// What a name is, found without opening it: a FIFO or device under the name must never be
// opened (an open of a FIFO blocks until a writer comes). A name under which nothing is, its
// file missing or a folder of its path missing (or a file), is kind Missing, with no error.
// False only when the probe itself failed (osError holds why): callers take that as "cannot
// tell", never as Missing.
enum class OsEntryKind : uint8_t { Missing, Regular, Other };
bool OsProbeEntry(std::string_view name, OsEntryKind& kind, uint32_t& osError);
// Whether this process could change the entry now, found without changing it: a regular file
// opened for writing with no sharing (then closed at once; nothing is written), a folder whose
// entries may be created, renamed and deleted. False with osError: 5 for a file or folder this
// process may not write (permission, read-only attribute or medium; also a FIFO or device),
// 32 for a file another opener holds, 2 or 3 for a missing name.
bool OsProbeWritable(std::string_view name, uint32_t& osError);
// Letter-case twins: two entries of the name's folder whose names equal the name's last part
// ignoring ASCII case (a host that keeps both, as Linux does; on Windows a folder marked case
// sensitive). A name resolved ignoring case cannot tell which of them it means: once the exact
// one is gone, the other answers to it. True with the first two found, in the folder's order;
// false for fewer, a last part longer than a file name, or a folder that cannot be listed.
// Reads the folder only, changes nothing; it is a question about names, outside the fault seam.
bool OsFindCaseTwins(std::string_view name, FileName& first, FileName& second);
// errno -> Win32 numbering (see os_errors.cpp); ENOENT gives 2 here, the primitives refine it to 3
// when a folder of the path is missing.
uint32_t TranslateHostError(int hostError);

// ---- Fault seam (compiled into every build; inert unless a test arms it) ----
enum class OsCall : uint8_t {
    Close, Delete, Flush, Tell, Open, Seek, SeekEnd, Read, Rename, Truncate, Write, Copy, Exists,
    FlushFolder, ProbeEntry, ProbeWritable,
    Any,  // matches every primitive (for "freeze the files from the n-th call on")
};
inline constexpr size_t OsCallKinds = static_cast<size_t>(OsCall::Any);

struct OsFault {
    OsCall call = OsCall::Any;  // which primitive's calls are counted
    uint64_t nth = 0;           // 1-based: the n-th matching call fails; 0 = disarmed
    bool fromThenOn = false;    // also every later matching call
    uint32_t osError = 5;       // error to report (Win32 numbering; 5 = access denied -> 10140)
    bool shortTransfer = false; // Read/Write: succeed but move fewer bytes (half, rounded down);
                                // with it only Read and Write calls are counted and affected
    uint32_t heldTries = 0;     // a failed call's first heldTries tries fail and later ones go
                                // through, as a transient holder would (a host that retries such
                                // calls, see os_seam.h); 0: every try fails
};
// Copy, Exists, ProbeEntry and ProbeWritable record nothing when the seam fails them (the
// queries return fault.osError in their out parameter); every other primitive records the
// operation with fault.osError.

// Arms one fault and resets the matching counter; the call counters keep counting.
void ArmOsFault(const OsFault& fault);
void DisarmOsFaults();
// True when the armed fault has fired at least once since it was armed.
bool OsFaultFired();
// Reads served from a mapping of the file where the host allows it (on by default; see
// os_posix_kept.cpp): a page read then makes no system call, and still counts and passes the seam.
// Off: every read is a system call. For tests and the benchmark, which compare both.
void SetOsReadMapping(bool on);
// Number of calls of each primitive since the last ResetOsCounters (successful or not).
uint64_t OsCallCount(OsCall call);
void ResetOsCounters();

// Waits between the tries of a call that a transient holder failed (see os_seam.h). A test sets
// a sleeper to be told of each wait, in milliseconds, instead of waiting; null: the host sleeps.
using OsSleeper = void (*)(uint32_t milliseconds, void* context);
void SetOsSleeper(OsSleeper sleeper, void* context);

// TryAlloc fault: the n-th allocation from now yields nothing (fromThenOn: every later one too).
void ArmAllocFault(uint64_t nth, bool fromThenOn = false);
void DisarmAllocFault();
bool AllocFaultFired();
uint64_t AllocCount();  // allocations asked of TryAlloc (size above 0) since ResetOsCounters
// Called by TryAlloc once per allocation: counts it and tells whether the armed fault fires.
bool ConsultAllocFault();

// ---- Change recorder (test-only; inert unless set) ----
// Told of every change a successful primitive made to the files, in order, so that a test can
// rebuild what a power cut would leave: writes and cuts stay in the page cache until their
// file is flushed; creates, renames and deletes until their folder is.
struct OsChange {
    enum class Kind : uint8_t {
        Open,         // handle now names `name`; created: the file was made or emptied
        Write,        // bytes written at offset through handle
        Truncate,     // file of handle cut (or extended) to offset
        Flush,        // file of handle on disk
        FlushFolder,  // folder of name on disk
        Rename,       // name -> newName
        Delete,       // name removed
        Copy,         // newName made as a copy of name, on disk (the copy flushes itself)
    };
    Kind kind = Kind::Open;
    OsHandle handle = InvalidHandle;
    bool created = false;
    std::string_view name;
    std::string_view newName;
    int64_t offset = 0;
    std::span<const uint8_t> bytes;
};
using OsChangeRecorder = void (*)(const OsChange& change, void* context);
// Null recorder: recording off.
void SetOsChangeRecorder(OsChangeRecorder recorder, void* context);

}  // namespace engine
