// What the host file layers (os_posix.cpp, os_win32.cpp) share: the fault seam every primitive
// consults before touching the OS, and the small helpers that do not depend on the host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/os.h"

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

// Read and Write: consults the seam for `call`. False, with the failure recorded for
// `operation`, when the armed fault fails the call; otherwise `count` is the number of bytes to
// move: at most 2^32 - 1 (the count read or written is 32-bit), halved for a short transfer.
bool TransferCount(OsCall call, uint16_t operation, size_t size, size_t& count);
// Exists and ProbeEntry report errors in an out parameter instead of the status: false, with
// osError set, when the armed fault fails the call.
bool QueryFailed(OsCall call, uint32_t& osError);

}  // namespace engine::seam
