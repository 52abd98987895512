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
// Every call passes through the fault seam (os_seam.h), so tests can fail any step of any
// operation.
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

}  // namespace engine
