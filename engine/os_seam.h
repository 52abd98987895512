// The test seam of the OS layer and what the host file layers (os_posix.cpp, os_win32.cpp)
// share. First the seam's own interface, for tests and the benchmarks: the fault seam every
// primitive and TryAlloc consult, the call counters, the change recorder (all in os.cpp,
// compiled into every build and inert unless a test arms or sets them). Then, in engine::seam,
// what the primitives call to consult it, and the small helpers that do not depend on the host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/os.h"
#include "engine/status.h"

namespace engine {

// ---- Fault seam (compiled into every build; inert unless a test arms it) ----
enum class OsCall : uint8_t {
    Close, Delete, Flush, Tell, Open, Seek, SeekEnd, Read, Rename, Truncate, Write, Copy, Exists,
    FlushFolder, ProbeEntry, ProbeWritable,
    Any,  // matches every primitive (for "freeze the files from the n-th call on")
};
inline constexpr size_t OsCallKinds = static_cast<size_t>(OsCall::Any);

struct OsFault {
    OsCall Call = OsCall::Any;  // which primitive's calls are counted
    uint64_t Nth = 0;           // 1-based: the n-th matching call fails; 0 = disarmed
    bool FromThenOn = false;    // also every later matching call
    uint32_t OsError = 5;       // error to report (Win32 numbering; 5 = access denied -> 10140)
    bool ShortTransfer = false; // Read/Write: succeed but move fewer bytes (half, rounded down);
                                // with it only Read and Write calls are counted and affected
    uint32_t HeldTries = 0;     // a failed call's first HeldTries tries fail and later ones go
                                // through, as a transient holder would (a host that retries such
                                // calls, see below); 0: every try fails
};
// Copy, Exists, ProbeEntry and ProbeWritable record nothing when the seam fails them (the
// queries return fault.OsError in their out parameter); every other primitive records the
// operation with fault.OsError.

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

// Waits between the tries of a call that a transient holder failed (see below). A test sets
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
enum class OsChangeKind : uint8_t {
    Open,         // handle now names `name`; created: the file was made or emptied
    Write,        // bytes written at offset through handle
    Truncate,     // file of handle cut (or extended) to offset
    Flush,        // file of handle on disk
    FlushFolder,  // folder of name on disk
    Rename,       // name -> newName
    Delete,       // name removed
    Copy,         // newName made as a copy of name, on disk (the copy flushes itself)
};
struct OsChange {
    OsChangeKind Kind = OsChangeKind::Open;
    OsHandle Handle = InvalidHandle;
    bool Created = false;
    std::string_view Name;
    std::string_view NewName;
    int64_t Offset = 0;
    std::span<const uint8_t> Bytes;
};
using OsChangeRecorder = void (*)(const OsChange& change, void* context);
// Null recorder: recording off.
void SetOsChangeRecorder(OsChangeRecorder recorder, void* context);

}  // namespace engine

namespace engine::seam {

enum class Verdict { Proceed, Fail, Short };

// Counts the call and tells whether the armed fault fails it, shortens it (Read and Write
// only) or lets it through.
Verdict Consult(OsCall call);
// The error the armed fault reports (Win32 numbering).
uint32_t FaultError();
// Consult for a primitive that reports through the status: true, with the failure recorded for
// `operation`, when the armed fault fails the call.
bool Fails(OsCall call, uint16_t operation);
// Whether a change recorder listens.
bool Recording();
// Tells the change recorder, when one is set, of a change a primitive has just made.
void RecordChange(OsChangeKind kind, OsHandle handle, std::string_view name = {}, std::string_view newName = {},
                  int64_t offset = 0, std::span<const uint8_t> bytes = {}, bool created = false);

// Read and Write: sets the count the call reports (`moved`) to 0 and consults the seam for
// `call`. False, with the failure recorded for `operation`, when the armed fault fails the call;
// otherwise `count` is the number of bytes to move: at most 2^32 - 1 (the count read or
// written is 32-bit), halved for a short transfer.
bool TransferCount(OsCall call, uint16_t operation, size_t size, size_t& count, uint32_t& moved);
// Exists and ProbeEntry report errors in an out parameter instead of the status: false, with
// osError set, when the armed fault fails the call.
bool QueryFailed(OsCall call, uint32_t& osError);
// The start of every query (Exists and the probes): consults the seam for `call`, then lets
// `resolve` turn the name into the host's path text (false: the name is too long). False, with
// osError set, when either refused.
template <typename Resolve>
bool QueryName(OsCall call, uint32_t& osError, Resolve resolve) {
    if (QueryFailed(call, osError)) return false;
    if (resolve()) return true;
    osError = OsErrNameTooLong;
    return false;
}
// Whether a host error (Win32 numbering) of a look at a name says nothing is under it: the
// file is missing, or a folder of its path is (OsProbeEntry's Missing).
inline bool NamesNothing(uint32_t osError) { return osError == OsErrFileNotFound || osError == OsErrPathNotFound; }

// ---- Transient holders ----
// On Win32, scanners, indexers and backup tools open a file for a moment right after it was
// written or renamed; an open, create, delete, rename or copy that meets one fails with a
// sharing violation (32), a lock violation (33) or access denied (5). The Win32 layer tries such
// a call again after a growing wait, a bounded number of times (the waits add up to 1375 ms), so
// a file held for good still fails, just later, with the error of its last try. The POSIX layer
// never retries: its sharing violations come from the engine's own locks.

// The wait in milliseconds before retry number `retry` (1-based) of a call whose last try failed
// with osError; 0: do not retry (another error, or the retries are spent).
uint32_t HeldRetryWait(uint32_t osError, uint32_t retry);
// Waits through the sleeper a test set (SetOsSleeper above), else the host's sleep.
void Wait(uint32_t milliseconds);
// Whether the armed fault fails try number `tryNumber` (1-based) of a call the seam failed
// (`callFailed`): every try, or only the first OsFault::HeldTries.
bool FaultFailsTry(bool callFailed, uint32_t tryNumber);

// Runs `tryOnce` (one host attempt: 0 on success, else the OS error) again while it fails with an
// error of a transient holder, within the bound above. Returns 0 or the error of the last try.
template <typename Try>
uint32_t TryWhileHeld(Try tryOnce) {
    uint32_t error = tryOnce();
    for (uint32_t retry = 1; error != 0; ++retry) {
        const uint32_t wait = HeldRetryWait(error, retry);
        if (wait == 0) break;
        Wait(wait);
        error = tryOnce();
    }
    return error;
}

// The same for a primitive's call: the seam is consulted once (the call counts once, however
// many tries it takes), and a fault it arms fails the tries as FaultFailsTry says, so an injected
// holder is retried like a real one.
template <typename HostTry>
uint32_t TryWhileHeld(OsCall call, HostTry hostTry) {
    const bool callFailed = Consult(call) == Verdict::Fail;
    uint32_t tries = 0;
    return TryWhileHeld([&]() -> uint32_t { return FaultFailsTry(callFailed, ++tries) ? FaultError() : hostTry(); });
}

}  // namespace engine::seam
