// What the host file layers (os_posix.cpp, os_win32.cpp) share: the fault seam every primitive
// consults before touching the OS, and the small helpers that do not depend on the host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/os.h"
#include "engine/status.h"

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
void RecordChange(OsChange::Kind kind, OsHandle handle, std::string_view name = {}, std::string_view newName = {},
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
// Waits through the sleeper a test set (os.h), else the host's sleep.
void Wait(uint32_t milliseconds);
// Whether the armed fault fails try number `tryNumber` (1-based) of a call the seam failed
// (`callFailed`): every try, or only the first OsFault::heldTries.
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
