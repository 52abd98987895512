// OS primitives on Win32, the host these semantics come from (the POSIX forms are in
// os_posix.cpp; the fault seam both consult is in os.cpp):
//   1. Every open and create asks for no sharing (share mode 0), so a second open, in this
//      process or another, fails with a sharing violation (32); so do deletes and renames of a
//      file held open. The host resolves names ignoring case.
//   2. Create is CREATE_ALWAYS: an existing file is emptied, a file held open is not touched.
//   3. Rename is MoveFileW and copy CopyFileW with fail-if-exists: neither overwrites a target.
//   4. Flush is FlushFileBuffers; a copy is flushed before success is reported.
//   5. Error numbers are the host's own, straight from GetLastError.
//   6. An OsHandle is an index into the table below, not the host's HANDLE: the engine keeps
//      handles as small numbers (-1 = invalid), and a close the seam fails can let go of the
//      file while the number stays taken until the owner closes it again. The table also keeps
//      each handle's position (os.h): reads and writes are positioned calls (an OVERLAPPED
//      offset on the synchronous handle), seeks and position queries make no system call.
//   7. Every primitive counts its call and consults the fault seam before touching the OS, and
//      tells the change recorder (os.cpp) of each change it made.
//   8. Opens take only disk files: a device or pipe under a name is refused with access denied
//      (5). Folders need no flush of their own: NTFS logs the changes of its folders.
//   9. Opens, creates, deletes, renames and copies that meet a transient holder (a scanner,
//      indexer or backup tool that opens a file for a moment) are tried again after a growing
//      wait, a bounded number of times (seam::TryWhileHeld in os_seam.h). The call counts once
//      and passes the fault seam once; an armed fault fails its tries as a holder would.
//  10. Every read is a ReadFile call; reads are not served from a mapped view (as on POSIX):
//      a view beside WriteFile is not guaranteed coherent for files on remote volumes, and a
//      file with a mapped view cannot be cut (SetEndOfFile fails with 1224), which a journal
//      rollback and every truncate need. SetOsReadMapping has nothing to switch here.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/os_seam.h"
#include "engine/status.h"

namespace engine {

namespace {

// ---- Handle table ----
struct HandleSlot {
    HANDLE Host = nullptr;  // nullptr: free, or released by a failed close (see Released)
    bool Released = false;  // the seam failed a close: the file is let go, the number is kept
    int64_t Position = 0;   // where the next read or write goes; the host's pointer is unused
};
constexpr OsHandle HandleLimit = 1024;
std::array<HandleSlot, HandleLimit> handles{};

HandleSlot* Slot(OsHandle handle) {
    if (handle < 0 || handle >= HandleLimit) return nullptr;
    return &handles[static_cast<size_t>(handle)];
}

bool TakeSlot(HANDLE host, OsHandle& handle) {
    for (OsHandle h = 0; h < HandleLimit; ++h) {
        HandleSlot& slot = handles[static_cast<size_t>(h)];
        if (slot.Host == nullptr && !slot.Released) {
            slot = HandleSlot{.Host = host};
            handle = h;
            return true;
        }
    }
    return false;
}

bool RecordHostFailure(uint16_t operation) { return RecordOsFailure(operation, GetLastError()); }

// One try of a host call that reports through BOOL: 0 on success, else the host's error.
uint32_t HostResult(BOOL succeeded) { return succeeded ? 0 : GetLastError(); }

bool RecordInvalidHandle(uint16_t operation) { return RecordOsFailure(operation, OsErrInvalidHandle); }

// The slot of a handle that names an open file; nullptr, with invalid handle recorded for
// `operation`, for any other number.
HandleSlot* OpenSlot(OsHandle handle, uint16_t operation) {
    HandleSlot* slot = Slot(handle);
    if (slot != nullptr && slot->Host != nullptr) return slot;
    RecordInvalidHandle(operation);
    return nullptr;
}

// OpenSlot for a call the seam let through; nullptr, with the failure recorded, otherwise.
HandleSlot* PassedSlot(OsCall call, uint16_t operation, OsHandle handle) {
    return seam::Fails(call, operation) ? nullptr : OpenSlot(handle, operation);
}

// A Read or Write's slot, once the seam let the call through (TransferCount); nullptr, with the
// failure recorded, otherwise.
HandleSlot* TransferSlot(OsCall call, uint16_t operation, OsHandle handle, size_t size, size_t& count,
                         uint32_t& moved) {
    return seam::TransferCount(call, operation, size, count, moved) ? OpenSlot(handle, operation) : nullptr;
}

// Moves up to count bytes from the slot's position on, one positioned call of `once` at a time
// (ReadFile or WriteFile with an OVERLAPPED offset: on a synchronous handle the call waits and
// leaves the host's file pointer out of it), until a call fails or moves nothing (the end of
// the file). `once(offset, done, n, at)` moves bytes done.. at offset, sets n to how many, and
// returns the host's error (0: none). The position and `moved` follow what moved, a failed
// call's bytes included; returns the error that ended the transfer, 0 for none.
template <typename Once>
DWORD Transfer(HandleSlot& slot, size_t count, uint32_t& moved, Once once) {
    const int64_t start = slot.Position;
    size_t total = 0;
    DWORD error = 0;
    while (total < count && error == 0) {
        const int64_t offset = start + static_cast<int64_t>(total);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        DWORD n = 0;
        error = once(offset, total, n, at);
        if (n == 0) break;
        total += n;
    }
    slot.Position = start + static_cast<int64_t>(total);
    moved = static_cast<uint32_t>(total);  // on a failure too: what came before it
    return error;
}

// Names are UTF-8, as on POSIX and as tabletool's command line hands them over (main.cpp), and
// go to the wide (W) calls as zero-terminated UTF-16: a name reaches the host whole whatever the
// user's ANSI code page, on every Windows. Bytes that are not UTF-8 are read in the ANSI code
// page, as the A calls read every name before. The engine's names are at most 192 characters.
class NameText {
public:
    static constexpr size_t Capacity = MAX_PATH - 1;
    bool Assign(std::string_view s) {
        if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
        const int size = static_cast<int>(s.size());
        int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, text_.data(), static_cast<int>(Capacity));
        if (length == 0 && size > 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION)
            length = MultiByteToWideChar(CP_ACP, 0, s.data(), size, text_.data(), static_cast<int>(Capacity));
        if (length == 0 && size > 0) return false;  // longer than Capacity
        text_[static_cast<size_t>(length)] = L'\0';
        return true;
    }
    const wchar_t* CStr() const { return text_.data(); }

private:
    std::array<wchar_t, Capacity + 1> text_{};
};

// A host name (as FindFirstFileW reports it) in UTF-8; empty when it does not fit `out`.
std::string_view Utf8Of(const wchar_t* name, std::span<char> out) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, name, -1, out.data(), static_cast<int>(out.size()), nullptr,
                                         nullptr);
    return size > 0 ? std::string_view(out.data(), static_cast<size_t>(size - 1)) : std::string_view();
}

// The name as the folder stores it (the case of its last part may differ from the caller's),
// for the change recorder; the name as given when it names nothing. Only looked up while a
// recorder listens.
class StoredName {
public:
    explicit StoredName(std::string_view name) : text_(name) {
        if (!seam::Recording() || name.size() >= MAX_PATH) return;
        NameText path;
        path.Assign(name);
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(path.CStr(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        FindClose(search);
        const size_t slash = name.find_last_of("\\/");
        const size_t folder = slash == std::string_view::npos ? 0 : slash + 1;
        std::array<char, MAX_PATH * 3> utf8{};
        const std::string_view stored = Utf8Of(found.cFileName, utf8);
        if (stored.size() != name.size() - folder) return;
        name.copy(buffer_.data(), folder);
        stored.copy(buffer_.data() + folder, stored.size());
        text_ = std::string_view(buffer_.data(), name.size());
    }
    std::string_view View() const { return text_; }

private:
    std::array<char, MAX_PATH> buffer_{};
    std::string_view text_;
};

// The host's attributes of a name; INVALID_FILE_ATTRIBUTES, with osError the host's reason,
// when it cannot tell.
DWORD Attributes(const NameText& path, uint32_t& osError) {
    const DWORD attributes = GetFileAttributesW(path.CStr());
    if (attributes == INVALID_FILE_ATTRIBUTES) osError = GetLastError();
    return attributes;
}

// The destination of a copy reaches the disk before the caller may delete the source.
// A scanner looks at a fresh copy first: this open waits it out like the primitives' own.
bool FlushCopy(const wchar_t* name) {
    HANDLE out = INVALID_HANDLE_VALUE;
    seam::TryWhileHeld([&] {
        out = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        return HostResult(out != INVALID_HANDLE_VALUE);
    });
    if (out == INVALID_HANDLE_VALUE) return false;
    bool flushed = FlushFileBuffers(out) != 0;
    return CloseHandle(out) != 0 && flushed;
}

}  // namespace

bool OsClose(OsHandle handle) {
    HandleSlot* slot = Slot(handle);
    if (seam::Consult(OsCall::Close) == seam::Verdict::Fail) {
        // A leaked host handle would keep every later open, delete and rename of the file out.
        if (slot != nullptr && slot->Host != nullptr) {
            CloseHandle(slot->Host);
            *slot = {nullptr, true};
        }
        return RecordOsFailure(OpClose, seam::FaultError());
    }
    if (slot == nullptr || (slot->Host == nullptr && !slot->Released)) return RecordInvalidHandle(OpClose);
    if (slot->Host != nullptr && !CloseHandle(slot->Host)) return RecordHostFailure(OpClose);
    *slot = {};
    return true;
}

bool OsDelete(std::string_view name) {
    NameText path;
    const bool named = path.Assign(name);
    const StoredName stored(name);
    const uint32_t error = seam::TryWhileHeld(OsCall::Delete, [&] {
        return named ? HostResult(DeleteFileW(path.CStr())) : OsErrNameTooLong;
    });
    if (error != 0) return RecordOsFailure(OpDelete, error);
    seam::RecordChange(OsChangeKind::Delete, InvalidHandle, stored.View());
    return true;
}

bool OsFlush(OsHandle handle) {
    const HandleSlot* slot = PassedSlot(OsCall::Flush, OpFlush, handle);
    if (slot == nullptr) return false;
    if (!FlushFileBuffers(slot->Host)) return RecordHostFailure(OpFlush);
    seam::RecordChange(OsChangeKind::Flush, handle);
    return true;
}

bool OsTell(OsHandle handle, int64_t& position) {
    position = -1;
    const HandleSlot* slot = PassedSlot(OsCall::Tell, OpTell, handle);
    if (slot == nullptr) return false;
    position = slot->Position;
    return true;
}

bool OsOpen(std::string_view name, bool writable, bool create, OsHandle& handle) {
    handle = InvalidHandle;
    NameText path;
    const bool named = path.Assign(name);
    const DWORD access = GENERIC_READ | ((writable || create) ? GENERIC_WRITE : 0);
    HANDLE host = INVALID_HANDLE_VALUE;
    const uint32_t error = seam::TryWhileHeld(OsCall::Open, [&] {
        if (!named) return OsErrNameTooLong;
        host = CreateFileW(path.CStr(), access, 0, nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        return HostResult(host != INVALID_HANDLE_VALUE);
    });
    if (error != 0) return RecordOsFailure(OpOpen, error);
    if (GetFileType(host) != FILE_TYPE_DISK) {
        CloseHandle(host);
        return RecordOsFailure(OpOpen, OsErrAccessDenied);  // a device or pipe is not a file
    }
    if (!TakeSlot(host, handle)) {
        CloseHandle(host);
        return RecordOsFailure(OpOpen, OsErrTooManyOpenFiles);
    }
    seam::RecordChange(OsChangeKind::Open, handle, StoredName(name).View(), {}, 0, {}, create);
    return true;
}

bool OsSeek(OsHandle handle, int64_t position) {
    HandleSlot* slot = PassedSlot(OsCall::Seek, OpSeek, handle);
    if (slot == nullptr) return false;
    if (position < 0) return RecordOsFailure(OpSeek, ERROR_NEGATIVE_SEEK);  // as SetFilePointerEx refuses it
    slot->Position = position;
    return true;
}

bool OsSeekEnd(OsHandle handle, int64_t& size) {
    size = -1;
    HandleSlot* slot = PassedSlot(OsCall::SeekEnd, OpSeekEnd, handle);
    if (slot == nullptr) return false;
    LARGE_INTEGER end;
    if (!GetFileSizeEx(slot->Host, &end)) return RecordHostFailure(OpSeekEnd);
    slot->Position = size = end.QuadPart;
    return true;
}

bool OsRead(OsHandle handle, std::span<uint8_t> buffer, uint32_t& countRead) {
    size_t count = 0;
    HandleSlot* slot = TransferSlot(OsCall::Read, OpRead, handle, buffer.size(), count, countRead);
    if (slot == nullptr) return false;
    auto readOnce = [&](int64_t, size_t done, DWORD& n, OVERLAPPED& at) -> DWORD {
        if (ReadFile(slot->Host, buffer.data() + done, static_cast<DWORD>(count - done), &n, &at)) return 0;
        const DWORD e = GetLastError();
        return e == ERROR_HANDLE_EOF ? 0 : e;  // how a positioned read meets the end
    };
    const DWORD error = Transfer(*slot, count, countRead, readOnce);
    return error == 0 || RecordOsFailure(OpRead, error);
}

bool OsRename(std::string_view oldName, std::string_view newName) {
    NameText from, to;
    const bool named = from.Assign(oldName) && to.Assign(newName);
    const StoredName storedFrom(oldName), storedTo(newName);
    const uint32_t error = seam::TryWhileHeld(OsCall::Rename, [&] {
        return named ? HostResult(MoveFileW(from.CStr(), to.CStr())) : OsErrNameTooLong;
    });
    if (error != 0) return RecordOsFailure(OpRename, error);
    seam::RecordChange(OsChangeKind::Rename, InvalidHandle, storedFrom.View(), storedTo.View());
    return true;
}

bool OsTruncate(OsHandle handle, int64_t position) {
    // The set-end-of-file step records the write code; the seek step records its own.
    if (seam::Fails(OsCall::Truncate, OpWrite)) return false;
    if (!OsSeek(handle, position)) return false;
    // SetEndOfFile cuts at the host's file pointer, which only this call uses.
    LARGE_INTEGER at;
    at.QuadPart = position;
    const HANDLE host = Slot(handle)->Host;
    if (!SetFilePointerEx(host, at, nullptr, FILE_BEGIN) || !SetEndOfFile(host)) return RecordHostFailure(OpWrite);
    seam::RecordChange(OsChangeKind::Truncate, handle, {}, {}, position);
    return true;
}

bool OsWrite(OsHandle handle, std::span<const uint8_t> buffer, uint32_t& countWritten) {
    size_t count = 0;
    HandleSlot* slot = TransferSlot(OsCall::Write, OpWrite, handle, buffer.size(), count, countWritten);
    if (slot == nullptr) return false;
    auto writeOnce = [&](int64_t offset, size_t done, DWORD& n, OVERLAPPED& at) -> DWORD {
        const BOOL wrote = WriteFile(slot->Host, buffer.data() + done, static_cast<DWORD>(count - done), &n, &at);
        const DWORD e = wrote ? 0 : GetLastError();  // taken before the recorder runs
        if (n > 0) seam::RecordChange(OsChangeKind::Write, handle, {}, {}, offset, buffer.subspan(done, n));
        return e;
    };
    const DWORD error = Transfer(*slot, count, countWritten, writeOnce);
    return error == 0 || RecordOsFailure(OpWrite, error);
}

bool OsCopy(std::string_view source, std::string_view destination) {
    NameText from, to;
    const bool named = from.Assign(source) && to.Assign(destination);
    const StoredName storedFrom(source);
    const uint32_t error = seam::TryWhileHeld(OsCall::Copy, [&] {
        return named ? HostResult(CopyFileW(from.CStr(), to.CStr(), TRUE)) : OsErrNameTooLong;
    });
    if (error != 0) return false;
    if (FlushCopy(to.CStr())) {
        seam::RecordChange(OsChangeKind::Copy, InvalidHandle, storedFrom.View(), destination);
        return true;
    }
    // Never leave a copy behind that may not be on disk.
    seam::TryWhileHeld([&] { return HostResult(DeleteFileW(to.CStr())); });
    return false;
}

bool OsExists(std::string_view name, uint32_t& osError) {
    NameText path;
    return seam::QueryName(OsCall::Exists, osError, [&] { return path.Assign(name); }) &&
           Attributes(path, osError) != INVALID_FILE_ATTRIBUTES;
}

bool OsFlushFolder(std::string_view name) {
    if (seam::Fails(OsCall::FlushFolder, OpFlush)) return false;
    // Nothing to flush, but the folder must exist, as where the flush is real.
    const size_t slash = name.find_last_of("\\/");
    NameText folder;
    if (!folder.Assign(slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash == 0 ? 1 : slash)))
        return RecordOsFailure(OpFlush, OsErrNameTooLong);
    const DWORD attributes = GetFileAttributesW(folder.CStr());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return RecordOsFailure(OpFlush, OsErrPathNotFound);
    seam::RecordChange(OsChangeKind::FlushFolder, InvalidHandle, StoredName(name).View());
    return true;
}

bool OsProbeEntry(std::string_view name, OsEntryKind& kind, uint32_t& osError) {
    kind = OsEntryKind::Missing;
    NameText path;
    if (!seam::QueryName(OsCall::ProbeEntry, osError, [&] { return path.Assign(name); })) return false;
    const DWORD attributes = Attributes(path, osError);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!seam::NamesNothing(osError)) return false;
        osError = 0;
        return true;
    }
    const DWORD notAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    kind = (attributes & notAFile) != 0 ? OsEntryKind::Other : OsEntryKind::Regular;
    return true;
}

bool OsFindCaseTwins(std::string_view name, FileName& first, FileName& second) {
    const size_t slash = name.find_last_of("\\/");
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    NameText path;
    if (last.empty() || last.size() > FileName::Capacity || last.find_first_of("*?") != std::string_view::npos ||
        !path.Assign(name))
        return false;
    // The name as its own pattern: every entry equal to it ignoring case (and one whose short
    // 8.3 name matches, which the comparison below leaves out).
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(path.CStr(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    int found = 0;
    std::array<char, MAX_PATH * 3> utf8{};
    do {
        const std::string_view entryName = Utf8Of(entry.cFileName, utf8);
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (entryName.size() != last.size() ||
            !std::equal(entryName.begin(), entryName.end(), last.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
            continue;
        (found == 0 ? first : second).Assign(entryName);
        ++found;
    } while (found < 2 && FindNextFileW(find, &entry));
    FindClose(find);
    return found == 2;
}

bool OsProbeWritable(std::string_view name, uint32_t& osError) {
    NameText path;
    if (!seam::QueryName(OsCall::ProbeWritable, osError, [&] { return path.Assign(name); })) return false;
    const DWORD attributes = Attributes(path, osError);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    HANDLE probe = INVALID_HANDLE_VALUE;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // The read-only attribute means nothing on a folder: what counts is the right to add
        // entries, asked for on a handle to the folder itself. (Removing an entry takes the
        // right to delete that file, which its own probe asks for: a user with Modify rights
        // holds that, not the folder's FILE_DELETE_CHILD.)
        probe = CreateFileW(path.CStr(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    } else if ((attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) != 0) {
        // The read-only attribute is tested itself: it refuses the delete of the file to every
        // user, while an open for writing may still be granted where the host emulates the
        // attribute (wine run by root).
        osError = OsErrAccessDenied;
        return false;
    } else {
        // As the engine opens, for reading and writing with no sharing, and with the right to
        // delete (or rename) it: another opener gives a sharing violation.
        probe = CreateFileW(path.CStr(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (probe == INVALID_HANDLE_VALUE) {
        osError = GetLastError();
        return false;
    }
    CloseHandle(probe);
    return true;
}

void SetOsReadMapping(bool) {}

}  // namespace engine
