// What the host file layers (os_posix.cpp, os_win32.cpp) share: the fault seam every primitive
// consults before touching the OS, and the small helpers that do not depend on the host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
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
// Whether a change recorder listens.
bool Recording();
// Tells the change recorder, when one is set, of a change a primitive has just made.
void RecordChange(OsChange::Kind kind, OsHandle handle, std::string_view name = {}, std::string_view newName = {},
                  int64_t offset = 0, std::span<const uint8_t> bytes = {}, bool created = false);

// A transfer moves at most 2^32 - 1 bytes per call: the count read or written is 32-bit.
inline size_t CappedCount(size_t size) {
    constexpr size_t cap = std::numeric_limits<uint32_t>::max();
    return size < cap ? size : cap;
}

}  // namespace engine::seam
