// OS primitives on POSIX (the Win32 forms are in os_win32.cpp; the fault seam and the change
// recorder both consult are in os.cpp), keeping the semantics of the engine's original host:
//   1. Names resolve case-insensitively: when the exact name is missing, each missing path
//      component is looked up in its folder ignoring ASCII case; exactly one match is used,
//      none or several leave the name as given (so the call fails with "not found").
//   2. Every open and create takes flock(LOCK_EX | LOCK_NB) on its own open file description,
//      so a second open, in this process or another, fails with a sharing violation (32).
//   3. Create opens without O_TRUNC, locks, and only then empties the file, so a file held by
//      another opener is never cut.
//   4. Delete and rename first probe the lock: a file held open fails with 32, as on a host
//      whose exclusive opens also keep deleters and renamers out.
//   5. Rename uses renameat2(RENAME_NOREPLACE) (link + unlink where unsupported); copy creates
//      the destination with O_CREAT | O_EXCL. Neither can overwrite an existing target.
//   6. ENOENT becomes 2 (file not found) when the folder of the name exists, else 3.
//   7. Copy reads the source under a shared lock (refused while an engine open holds it),
//      syncs the destination before reporting success and removes a partial destination.
//   8. A write or cut through a handle opened for reading reports 5 (access denied).
//   9. Every primitive counts its call and consults the fault seam before touching the OS.
//  10. The file position of every handle that OsOpen gave out is kept here, not by the host:
//      a seek or a position query makes no system call (it still counts and passes the fault
//      seam as its own call), and reads and writes go out as positioned calls (pread/pwrite)
//      that advance the kept position as read/write advance the host's. Handles not opened
//      here (closed, invalid, or beyond the table) use the host's position and calls.
//  11. Opens never block and take only regular files: a FIFO, device or folder under a name
//      is refused with access denied (5) instead of hanging the caller.
//  12. A test may set a change recorder; each primitive that changed a file tells it after the
//      change succeeded (see os.h).
//  13. Reads through a kept handle are served from a read-only shared mapping of the file when
//      they lie wholly within the size this layer knows, so a page read makes no system call.
//      Writes stay pwrite: Linux keeps a shared mapping and pwrite to the same file coherent
//      through its one page cache, so a read after a write sees the written bytes. The known
//      size is the size at open, moved by this layer's own writes, cuts and end seeks; the file
//      is held exclusively, so nothing else changes it. Bytes of the mapping past the known
//      size are never touched (a page wholly past the end of the file raises SIGBUS): reads
//      reaching past it go to pread, and a cut that shrinks the file drops the mapping. A
//      handle is mapped from its MapFromRead-th read on, so files read once or twice (headers,
//      probes) cost no mmap; the mapping reserves room beyond the known size (twice it, at
//      least MapMinimum) so a growing file is remapped only when it has doubled. Only reads of
//      at most MapReadLimit bytes (index pages, records) use the mapping: a block read (32 KiB
//      of a sequential scan) is one call either way, and mapping a file scanned once would only
//      add all its pages to the process's resident set. A mapped read
//      still counts and passes the fault seam as its own call. Mapping is an optimisation
//      only: where mmap fails, or on hosts without 64-bit addresses, reads use pread. A page
//      the host cannot bring in (a disk read error, or a file cut by a process that ignored
//      the lock) raises SIGBUS in the copy out of the mapping; a handler installed with the
//      first mapping jumps back out of that copy only (any other SIGBUS goes to the handler
//      that was there before), the handle drops its mapping for good, and the read is made
//      again by pread, which reports the error as an unmapped read would.
#include "engine/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>  // renameat2
#include <cstring>
#include <limits>

#include "engine/os_seam.h"
#include "engine/status.h"

namespace engine {

namespace {

// ---- Kept positions and read mappings ----
struct KeptPosition {
    bool Kept = false;
    int64_t Position = 0;
    int64_t KnownSize = 0;       // the file's size as this layer's own calls left it
    const uint8_t* Map = nullptr;  // read-only shared mapping of [0, MapLength), or none
    size_t MapLength = 0;
    uint32_t Reads = 0;          // reads so far, up to MapFromRead
    bool MapFailed = false;      // mmap refused once: this handle reads with pread
};
constexpr OsHandle KeptHandleLimit = 1024;
constexpr uint32_t MapFromRead = 3;
constexpr size_t MapMinimum = size_t{1} << 20;
constexpr size_t MapReadLimit = 8192;
constexpr bool MappingHost = sizeof(void*) >= 8;
bool mappingOn = true;  // SetOsReadMapping
std::array<KeptPosition, KeptHandleLimit> keptPositions{};

KeptPosition* Kept(OsHandle handle) {
    if (handle < 0 || handle >= KeptHandleLimit) return nullptr;
    KeptPosition& kept = keptPositions[static_cast<size_t>(handle)];
    return kept.Kept ? &kept : nullptr;
}

void Unmap(KeptPosition& kept) {
    if (kept.Map != nullptr) munmap(const_cast<uint8_t*>(kept.Map), kept.MapLength);
    kept.Map = nullptr;
    kept.MapLength = 0;
}

void KeepPosition(OsHandle handle, int64_t size) {
    if (handle >= 0 && handle < KeptHandleLimit) {
        KeptPosition& kept = keptPositions[static_cast<size_t>(handle)];
        Unmap(kept);
        kept = {};
        kept.Kept = true;
        kept.KnownSize = size;
    }
}

void ForgetPosition(OsHandle handle) {
    if (handle >= 0 && handle < KeptHandleLimit) {
        KeptPosition& kept = keptPositions[static_cast<size_t>(handle)];
        Unmap(kept);
        kept = {};
    }
}

// A write or cut moved the end of the file to `end` (a write only ever lengthens it). A
// shrink drops the mapping: its pages past the new end would raise SIGBUS if ever touched.
void NoteWrittenUpTo(KeptPosition& kept, int64_t end) {
    if (end > kept.KnownSize) kept.KnownSize = end;
}

void NoteCutAt(KeptPosition& kept, int64_t size) {
    if (size < kept.KnownSize) Unmap(kept);
    kept.KnownSize = size;
}

// ---- The copy out of a mapping, guarded against SIGBUS ----
// Set only while CopyFromMapping copies; the handler jumps back there. The jump buffer saves
// no signal mask (that would cost a system call per read): the handler runs with SA_NODEFER,
// so SIGBUS is not blocked when it jumps out.
// Volatile: the stores around the copy must happen where they stand, though the copy (a
// builtin that reads no global) gives the compiler no other reason to keep them.
thread_local sigjmp_buf* volatile busJump = nullptr;
struct sigaction previousBusAction {};
bool busGuardInstalled = false;

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (busJump != nullptr) siglongjmp(*busJump, 1);
    // Not a guarded copy: put the earlier handler back and hand the signal to it (by default
    // the end of the process, as without this guard); a fault met again on return meets it too.
    sigaction(SIGBUS, &previousBusAction, nullptr);
    raise(signal);
    (void)info;
    (void)context;
}

bool InstallBusGuard() {
    if (busGuardInstalled) return true;
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    busGuardInstalled = sigaction(SIGBUS, &action, &previousBusAction) == 0;
    return busGuardInstalled;
}

// False when a page of the range could not be brought in (SIGBUS); `to` is then undefined.
bool CopyFromMapping(uint8_t* to, const uint8_t* from, size_t count) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        busJump = nullptr;
        return false;
    }
    busJump = &jump;
    std::memcpy(to, from, count);
    busJump = nullptr;
    return true;
}

// The mapping covering [at, at + count), made or widened when needed; nullptr when the range
// reaches past the known size or the handle does not (yet) read through a mapping.
const uint8_t* MappedRange(OsHandle handle, KeptPosition& kept, int64_t at, size_t count) {
    if (!MappingHost || !mappingOn || kept.MapFailed || count == 0 || count > MapReadLimit || at < 0 ||
        count > static_cast<uint64_t>(kept.KnownSize) ||
        at > kept.KnownSize - static_cast<int64_t>(count))
        return nullptr;
    const uint64_t end = static_cast<uint64_t>(at) + count;
    if (kept.Map != nullptr && end <= kept.MapLength) return kept.Map + at;
    if (kept.Reads < MapFromRead) return nullptr;
    const size_t length = std::max(MapMinimum, static_cast<size_t>(kept.KnownSize) * 2);
    Unmap(kept);
    if (!InstallBusGuard()) {
        kept.MapFailed = true;
        return nullptr;
    }
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, handle, 0);
    if (map == MAP_FAILED) {
        kept.MapFailed = true;
        return nullptr;
    }
    kept.Map = static_cast<const uint8_t*>(map);
    kept.MapLength = length;
    return kept.Map + at;
}

// One transfer call: positioned at `at` when the position is kept, else at the host's position.
ssize_t ReadOnce(OsHandle handle, uint8_t* data, size_t count, const KeptPosition* kept, int64_t at) {
    return kept != nullptr ? pread(handle, data, count, static_cast<off_t>(at)) : read(handle, data, count);
}

ssize_t WriteOnce(OsHandle handle, const uint8_t* data, size_t count, const KeptPosition* kept, int64_t at) {
    return kept != nullptr ? pwrite(handle, data, count, static_cast<off_t>(at)) : write(handle, data, count);
}

// ---- Names ----
// A path held without the heap. The engine's names are at most 192 characters and resolving
// never lengthens a name, so the capacity only refuses names no engine caller can build.
class PathText {
public:
    static constexpr size_t Capacity = 1023;
    bool Assign(std::string_view s) {
        size_ = 0;
        text_[0] = '\0';
        return Append(s);
    }
    bool Append(std::string_view s) {
        if (s.size() > Capacity - size_) return false;
        std::memcpy(text_.data() + size_, s.data(), s.size());
        size_ += s.size();
        text_[size_] = '\0';
        return true;
    }
    void Cut(size_t size) {
        size_ = size;
        text_[size_] = '\0';
    }
    size_t Size() const { return size_; }
    const char* CStr() const { return text_.data(); }
    std::string_view View() const { return {text_.data(), size_}; }

private:
    std::array<char, Capacity + 1> text_{};
    size_t size_ = 0;
};

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool EntryExists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// The one entry of the folder equal to name ignoring case (same length, so it fits wherever
// name fits); false for none or several.
bool FindSingleCaseMatch(const char* folder, std::string_view name, std::array<char, 256>& match) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return false;
    int found = 0;
    while (const dirent* entry = readdir(dir)) {
        std::string_view entryName(entry->d_name);
        if (entryName == "." || entryName == ".." || !EqualIgnoringAsciiCase(entryName, name)) continue;
        if (++found > 1) break;
        std::memcpy(match.data(), entryName.data(), entryName.size());
        match[entryName.size()] = '\0';
    }
    closedir(dir);
    return found == 1;
}

// Resolves name into path as a case-insensitive host would. False only for a name too long.
// Walks the components left to right; the first one missing even ignoring case ends the walk
// and the rest is kept as given.
bool ResolveName(std::string_view name, PathText& path) {
    if (!path.Assign(name)) return false;
    if (name.empty() || EntryExists(path.CStr()) || (errno != ENOENT && errno != ENOTDIR)) return true;
    PathText built;
    size_t pos = 0;
    if (name.front() == '/') {
        built.Append("/");
        pos = 1;
    }
    while (true) {
        size_t slash = name.find('/', pos);
        std::string_view part = name.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
        size_t folderEnd = built.Size();
        built.Append(part);
        if (!part.empty() && part != "." && part != ".." && !EntryExists(built.CStr())) {
            built.Cut(folderEnd);
            std::array<char, 256> match;
            if (part.size() >= match.size() || !FindSingleCaseMatch(folderEnd == 0 ? "." : built.CStr(), part, match)) {
                built.Append(name.substr(pos));
                break;
            }
            built.Append(match.data());
        }
        if (slash == std::string_view::npos) break;
        built.Append("/");
        pos = slash + 1;
    }
    path = built;
    return true;
}

bool FolderExists(std::string_view path) {
    size_t slash = path.find_last_of('/');
    PathText folder;
    if (slash == std::string_view::npos) folder.Assign(".");
    else folder.Assign(slash == 0 ? "/" : path.substr(0, slash));
    struct stat st;
    return stat(folder.CStr(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t TranslateForPath(const PathText& path, int hostError) {
    if (hostError == ENOENT) return FolderExists(path.View()) ? OsErrFileNotFound : OsErrPathNotFound;
    return TranslateHostError(hostError);
}

bool RecordPathFailure(uint16_t operation, const PathText& path, int hostError) {
    return RecordOsFailure(operation, TranslateForPath(path, hostError));
}

// True when another open file description holds the file exclusively. A file this process
// cannot open for the probe is left to the real call to judge.
bool HeldByAnotherOpener(const PathText& path) {
    int fd = open(path.CStr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool SameFile(const PathText& a, const PathText& b) {
    struct stat sa, sb;
    return lstat(a.CStr(), &sa) == 0 && lstat(b.CStr(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The folder of the name resolved, the last component as given: the target of a case-only rename.
void WithLiteralLastPart(std::string_view name, PathText& path) {
    size_t slash = name.find_last_of('/');
    if (slash == std::string_view::npos || slash == 0) {
        path.Assign(name);
        return;
    }
    ResolveName(name.substr(0, slash), path);
    path.Append(name.substr(slash));
}

int RenameNoReplace(const PathText& from, const PathText& to) {
    if (renameat2(AT_FDCWD, from.CStr(), AT_FDCWD, to.CStr(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: link fails on an existing target, atomically.
    if (link(from.CStr(), to.CStr()) != 0) return errno;
    if (unlink(from.CStr()) != 0) {
        int e = errno;
        unlink(to.CStr());
        return e;
    }
    return 0;
}

// Writing through a handle opened for reading fails on the original host with access denied
// (5), not invalid handle (6); POSIX says EBADF or EINVAL for both.
uint32_t TranslateWriteError(OsHandle handle, int hostError) {
    if (hostError == EBADF || hostError == EINVAL) {
        int flags = fcntl(handle, F_GETFL);
        // (A handle whose close the seam failed names no file: O_PATH, invalid handle.)
        if (flags != -1 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) == O_RDONLY) return OsErrAccessDenied;
    }
    return TranslateHostError(hostError);
}


// A close the seam fails still lets go of the file, as a real failed close may, so that the
// file's lock does not outlive its owner; the number stays taken (by a descriptor that names
// no file: reads and writes through it fail with 6) until the owner's retried close frees it.
void ReleaseKeepingHandle(OsHandle handle) {
    int placeholder = open("/", O_PATH | O_CLOEXEC);
    if (placeholder < 0) return;
    if (fcntl(handle, F_GETFD) != -1) {
        ForgetPosition(handle);
        dup3(placeholder, handle, O_CLOEXEC);
    }
    close(placeholder);
}

}  // namespace

void SetOsReadMapping(bool on) { mappingOn = on; }

bool OsClose(OsHandle handle) {
    if (seam::Consult(OsCall::Close) == seam::Verdict::Fail) {
        ReleaseKeepingHandle(handle);
        return RecordOsFailure(OpClose, seam::FaultError());
    }
    // On Linux the descriptor is released even when close reports EINTR (and was not open
    // when it reports EBADF): either way the handle no longer names this file.
    ForgetPosition(handle);
    if (close(handle) != 0 && errno != EINTR) return RecordOsFailure(OpClose);
    return true;
}

bool OsDelete(std::string_view name) {
    if (seam::Fails(OsCall::Delete, OpDelete)) return false;
    PathText path;
    if (!ResolveName(name, path)) return RecordOsFailure(OpDelete, OsErrNameTooLong);
    if (HeldByAnotherOpener(path)) return RecordOsFailure(OpDelete, OsErrSharingViolation);
    if (unlink(path.CStr()) != 0) return RecordPathFailure(OpDelete, path, errno);
    seam::RecordChange(OsChange::Kind::Delete, InvalidHandle, path.View());
    return true;
}

bool OsFlush(OsHandle handle) {
    if (seam::Fails(OsCall::Flush, OpFlush)) return false;
    if (fsync(handle) != 0) return RecordOsFailure(OpFlush);
    seam::RecordChange(OsChange::Kind::Flush, handle);
    return true;
}

bool OsTell(OsHandle handle, int64_t& position) {
    position = -1;
    if (seam::Fails(OsCall::Tell, OpTell)) return false;
    if (const KeptPosition* kept = Kept(handle)) {
        position = kept->Position;
        return true;
    }
    off_t at = lseek(handle, 0, SEEK_CUR);
    if (at < 0) return RecordOsFailure(OpTell);
    position = at;
    return true;
}

bool OsOpen(std::string_view name, bool writable, bool create, OsHandle& handle) {
    handle = InvalidHandle;
    if (seam::Fails(OsCall::Open, OpOpen)) return false;
    PathText path;
    if (!ResolveName(name, path)) return RecordOsFailure(OpOpen, OsErrNameTooLong);
    // O_NONBLOCK: an open of a FIFO would otherwise wait for a writer; regular files ignore it.
    int flags = ((writable || create) ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    int fd = open(path.CStr(), flags, 0666);
    if (fd < 0) return RecordPathFailure(OpOpen, path, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return RecordOsFailure(OpOpen, OsErrAccessDenied);  // a folder, FIFO or device is not a file
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        return RecordOsFailure(OpOpen, TranslateHostError(e));
    }
    if (create && ftruncate(fd, 0) != 0) {
        int e = errno;
        close(fd);
        return RecordOsFailure(OpOpen, TranslateHostError(e));
    }
    handle = fd;
    KeepPosition(fd, create ? 0 : static_cast<int64_t>(st.st_size));
    seam::RecordChange(OsChange::Kind::Open, fd, path.View(), {}, 0, {}, create);
    return true;
}

bool OsSeek(OsHandle handle, int64_t position) {
    if (seam::Fails(OsCall::Seek, OpSeek)) return false;
    if (KeptPosition* kept = Kept(handle)) {
        if (position < 0) return RecordOsFailure(OpSeek, TranslateHostError(EINVAL));  // as lseek refuses it
        kept->Position = position;
        return true;
    }
    if (lseek(handle, static_cast<off_t>(position), SEEK_SET) < 0) return RecordOsFailure(OpSeek);
    return true;
}

bool OsSeekEnd(OsHandle handle, int64_t& size) {
    size = -1;
    if (seam::Fails(OsCall::SeekEnd, OpSeekEnd)) return false;
    off_t at = lseek(handle, 0, SEEK_END);
    if (at < 0) return RecordOsFailure(OpSeekEnd);
    if (KeptPosition* kept = Kept(handle)) {
        kept->Position = at;
        // The host's word on the size; nothing but this handle changes a file held exclusively.
        NoteCutAt(*kept, at);
    }
    size = at;
    return true;
}

bool OsRead(OsHandle handle, std::span<uint8_t> buffer, uint32_t& countRead) {
    countRead = 0;
    size_t count = 0;
    if (!seam::TransferCount(OsCall::Read, OpRead, buffer.size(), count)) return false;
    KeptPosition* kept = Kept(handle);
    const int64_t start = kept != nullptr ? kept->Position : 0;
    if (kept != nullptr) {
        if (kept->Reads < MapFromRead) ++kept->Reads;
        if (const uint8_t* mapped = MappedRange(handle, *kept, start, count)) {
            if (CopyFromMapping(buffer.data(), mapped, count)) {
                kept->Position = start + static_cast<int64_t>(count);
                countRead = static_cast<uint32_t>(count);
                return true;
            }
            // The host could not bring a page in: read by pread from now on, which reports why.
            Unmap(*kept);
            kept->MapFailed = true;
        }
    }
    size_t total = 0;
    while (total < count) {
        ssize_t n = ReadOnce(handle, buffer.data() + total, count - total, kept, start + static_cast<int64_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (kept != nullptr) kept->Position = start + static_cast<int64_t>(total);
            return RecordOsFailure(OpRead);
        }
        if (n == 0) break;  // end of file
        total += static_cast<size_t>(n);
    }
    if (kept != nullptr) kept->Position = start + static_cast<int64_t>(total);
    countRead = static_cast<uint32_t>(total);
    return true;
}

bool OsRename(std::string_view oldName, std::string_view newName) {
    if (seam::Fails(OsCall::Rename, OpRename)) return false;
    PathText from, to;
    if (!ResolveName(oldName, from) || !ResolveName(newName, to)) return RecordOsFailure(OpRename, OsErrNameTooLong);
    if (to.View() != newName && EntryExists(to.CStr())) {
        // The target exists under another case: it is that entry, unless it is the source
        // itself and only the case of the name changes.
        if (!SameFile(from, to)) return RecordOsFailure(OpRename, OsErrAlreadyExists);
        WithLiteralLastPart(newName, to);
    }
    if (HeldByAnotherOpener(from)) return RecordOsFailure(OpRename, OsErrSharingViolation);
    int e = RenameNoReplace(from, to);
    if (e == 0) {
        seam::RecordChange(OsChange::Kind::Rename, InvalidHandle, from.View(), to.View());
        return true;
    }
    if (e != ENOENT) return RecordOsFailure(OpRename, TranslateHostError(e));
    // ENOENT: the source or its folder is missing, or the target's folder is.
    if (!FolderExists(from.View())) return RecordOsFailure(OpRename, OsErrPathNotFound);
    if (!EntryExists(from.CStr())) return RecordOsFailure(OpRename, OsErrFileNotFound);
    return RecordOsFailure(OpRename, OsErrPathNotFound);
}

bool OsTruncate(OsHandle handle, int64_t position) {
    // The set-end-of-file step records the write code; the seek step records its own.
    if (seam::Fails(OsCall::Truncate, OpWrite)) return false;
    if (!OsSeek(handle, position)) return false;
    if (ftruncate(handle, static_cast<off_t>(position)) != 0)
        return RecordOsFailure(OpWrite, TranslateWriteError(handle, errno));
    if (KeptPosition* kept = Kept(handle)) NoteCutAt(*kept, position);
    seam::RecordChange(OsChange::Kind::Truncate, handle, {}, {}, position);
    return true;
}

bool OsWrite(OsHandle handle, std::span<const uint8_t> buffer, uint32_t& countWritten) {
    countWritten = 0;
    size_t count = 0;
    if (!seam::TransferCount(OsCall::Write, OpWrite, buffer.size(), count)) return false;
    KeptPosition* kept = Kept(handle);
    const int64_t start = kept != nullptr ? kept->Position : 0;
    size_t total = 0;
    while (total < count) {
        ssize_t n = WriteOnce(handle, buffer.data() + total, count - total, kept, start + static_cast<int64_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (kept != nullptr && n > 0) {
            kept->Position = start + static_cast<int64_t>(total) + n;
            NoteWrittenUpTo(*kept, kept->Position);
        }
        if (n > 0) {
            seam::RecordChange(OsChange::Kind::Write, handle, {}, {}, start + static_cast<int64_t>(total),
                 buffer.subspan(total, static_cast<size_t>(n)));
        }
        if (n < 0) {
            countWritten = static_cast<uint32_t>(total);
            return RecordOsFailure(OpWrite, TranslateWriteError(handle, errno));
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    countWritten = static_cast<uint32_t>(total);
    return true;
}

bool OsCopy(std::string_view source, std::string_view destination) {
    if (seam::Consult(OsCall::Copy) == seam::Verdict::Fail) return false;
    PathText from, to;
    if (!ResolveName(source, from) || !ResolveName(destination, to)) return false;
    if (EntryExists(to.CStr())) return false;  // also a destination existing under another case

    int in = open(from.CStr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
    if (in < 0) return false;
    struct stat st;
    // A shared lock fails while an engine open holds the source exclusively.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || flock(in, LOCK_SH | LOCK_NB) != 0) {
        close(in);
        return false;
    }
    int out = open(to.CStr(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = flock(out, LOCK_EX | LOCK_NB) == 0;
    std::array<uint8_t, 32768> block;
    while (ok) {
        ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, block.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    // The copy must be on disk before a caller deletes the source.
    ok = ok && fsync(out) == 0;
    ok = (close(out) == 0 || errno == EINTR) && ok;
    close(in);
    if (!ok) unlink(to.CStr());  // never leave a half copy behind
    if (ok) seam::RecordChange(OsChange::Kind::Copy, InvalidHandle, from.View(), to.View());
    return ok;
}

bool OsExists(std::string_view name, uint32_t& osError) {
    if (seam::QueryFailed(OsCall::Exists, osError)) return false;
    PathText path;
    if (!ResolveName(name, path)) {
        osError = OsErrNameTooLong;
        return false;
    }
    struct stat st;
    if (stat(path.CStr(), &st) == 0) return true;
    osError = TranslateForPath(path, errno);
    return false;
}

bool OsFlushFolder(std::string_view name) {
    if (seam::Fails(OsCall::FlushFolder, OpFlush)) return false;
    PathText path;
    if (!ResolveName(name, path)) return RecordOsFailure(OpFlush, OsErrNameTooLong);
    const std::string_view resolved = path.View();
    const size_t slash = resolved.find_last_of('/');
    PathText folder;
    if (slash == std::string_view::npos) folder.Assign(".");
    else folder.Assign(slash == 0 ? "/" : resolved.substr(0, slash));
    int fd = open(folder.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return RecordOsFailure(OpFlush, errno == ENOENT ? OsErrPathNotFound : TranslateHostError(errno));
    const bool synced = fsync(fd) == 0;
    const int e = errno;
    close(fd);
    if (!synced) return RecordOsFailure(OpFlush, TranslateHostError(e));
    seam::RecordChange(OsChange::Kind::FlushFolder, InvalidHandle, path.View());
    return true;
}

bool OsProbeEntry(std::string_view name, OsEntryKind& kind, uint32_t& osError) {
    kind = OsEntryKind::Missing;
    if (seam::QueryFailed(OsCall::ProbeEntry, osError)) return false;
    PathText path;
    if (!ResolveName(name, path)) {
        osError = OsErrNameTooLong;
        return false;
    }
    struct stat st;
    if (stat(path.CStr(), &st) == 0) {
        kind = S_ISREG(st.st_mode) ? OsEntryKind::Regular : OsEntryKind::Other;
        return true;
    }
    if (errno == ENOENT) return true;
    osError = TranslateForPath(path, errno);
    return false;
}

bool OsProbeWritable(std::string_view name, uint32_t& osError) {
    if (seam::QueryFailed(OsCall::ProbeWritable, osError)) return false;
    PathText path;
    if (!ResolveName(name, path)) {
        osError = OsErrNameTooLong;
        return false;
    }
    struct stat st;
    if (stat(path.CStr(), &st) != 0) {
        osError = TranslateForPath(path, errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        // Creating, renaming and deleting entries takes write and search permission on the
        // folder, judged for the effective user as the calls themselves are.
        if (faccessat(AT_FDCWD, path.CStr(), W_OK | X_OK, AT_EACCESS) == 0) return true;
        osError = TranslateHostError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        osError = OsErrAccessDenied;
        return false;
    }
    // Opened without O_TRUNC and closed unwritten: the file's bytes and times stay as they were.
    const int fd = open(path.CStr(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        osError = TranslateHostError(errno);
        return false;
    }
    const bool unheld = flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int e = errno;
    close(fd);
    if (unheld) return true;
    osError = e == EWOULDBLOCK ? OsErrSharingViolation : TranslateHostError(e);
    return false;
}


}  // namespace engine
