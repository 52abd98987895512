// OS primitives on POSIX (the Win32 forms are in os_win32.cpp; the fault seam and the change
// recorder both consult are in os.cpp), keeping the semantics os.h states for every host:
//   1. Names resolve case-insensitively (os_posix_names.cpp): when the exact name is missing,
//      each missing path component is looked up in its folder ignoring ASCII case; exactly one
//      match is used, none or several leave the name as given (so the call fails with "not found").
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
//  10. Positions are kept by the layer (os.h); here in os_posix_kept.cpp, which also serves
//      small reads from a read-only mapping of the file, so a page read makes no system call.
//      Reads and writes through a kept handle are pread/pwrite at the kept position; a handle
//      not opened by OsOpen (closed, invalid, or beyond the table) uses the host's position.
//  11. Opens never block and take only regular files: a FIFO, device or folder under a name
//      is refused with access denied (5) instead of hanging the caller.
//  12. A test may set a change recorder; each primitive that changed a file tells it after the
//      change succeeded (see os.h).
#include "engine/os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>  // renameat2

#include "engine/os_posix_kept.h"
#include "engine/os_posix_names.h"
#include "engine/os_seam.h"
#include "engine/status.h"

namespace engine {

using namespace posix;

namespace {

// One transfer call: positioned at `at` when the position is kept, else at the host's position.
ssize_t ReadOnce(OsHandle handle, uint8_t* data, size_t count, const KeptPosition* kept, int64_t at) {
    return kept != nullptr ? pread(handle, data, count, static_cast<off_t>(at)) : read(handle, data, count);
}

ssize_t WriteOnce(OsHandle handle, const uint8_t* data, size_t count, const KeptPosition* kept, int64_t at) {
    return kept != nullptr ? pwrite(handle, data, count, static_cast<off_t>(at)) : write(handle, data, count);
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
    seam::RecordChange(OsChangeKind::Delete, InvalidHandle, path.View());
    return true;
}

bool OsFlush(OsHandle handle) {
    if (seam::Fails(OsCall::Flush, OpFlush)) return false;
    if (fsync(handle) != 0) return RecordOsFailure(OpFlush);
    seam::RecordChange(OsChangeKind::Flush, handle);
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
    seam::RecordChange(OsChangeKind::Open, fd, path.View(), {}, 0, {}, create);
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
    size_t count = 0;
    if (!seam::TransferCount(OsCall::Read, OpRead, buffer.size(), count, countRead)) return false;
    KeptPosition* kept = Kept(handle);
    if (kept != nullptr && ReadMapped(handle, *kept, buffer.first(count))) {
        countRead = static_cast<uint32_t>(count);
        return true;
    }
    const int64_t start = kept != nullptr ? kept->Position : 0;
    size_t total = 0;
    int hostError = 0;
    while (total < count) {
        ssize_t n = ReadOnce(handle, buffer.data() + total, count - total, kept, start + static_cast<int64_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) hostError = errno;
        if (n <= 0) break;  // failed, or the end of the file
        total += static_cast<size_t>(n);
    }
    if (kept != nullptr) kept->Position = start + static_cast<int64_t>(total);
    countRead = static_cast<uint32_t>(total);  // on a failure too: what came before it
    return hostError == 0 || RecordOsFailure(OpRead, TranslateHostError(hostError));
}

bool OsRename(std::string_view oldName, std::string_view newName) {
    if (seam::Fails(OsCall::Rename, OpRename)) return false;
    PathText from, to;
    if (!ResolveName(oldName, from) || !ResolveName(newName, to)) return RecordOsFailure(OpRename, OsErrNameTooLong);
    // A missing source is reported before anything about the target, as the Win32 host does: a
    // caller that finds "not found" looks for the target itself (under any letter case).
    if (!EntryExists(from.CStr()))
        return RecordOsFailure(OpRename, FolderExists(from.View()) ? OsErrFileNotFound : OsErrPathNotFound);
    if (to.View() != newName && EntryExists(to.CStr())) {
        // The target exists under another case: it is that entry, unless it is the source
        // itself and only the case of the name changes.
        if (!SameFile(from, to)) return RecordOsFailure(OpRename, OsErrAlreadyExists);
        WithLiteralLastPart(newName, to);
    }
    if (HeldByAnotherOpener(from)) return RecordOsFailure(OpRename, OsErrSharingViolation);
    int e = RenameNoReplace(from, to);
    if (e == 0) {
        seam::RecordChange(OsChangeKind::Rename, InvalidHandle, from.View(), to.View());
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
    seam::RecordChange(OsChangeKind::Truncate, handle, {}, {}, position);
    return true;
}

bool OsWrite(OsHandle handle, std::span<const uint8_t> buffer, uint32_t& countWritten) {
    size_t count = 0;
    if (!seam::TransferCount(OsCall::Write, OpWrite, buffer.size(), count, countWritten)) return false;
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
            seam::RecordChange(OsChangeKind::Write, handle, {}, {}, start + static_cast<int64_t>(total),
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
    if (ok) seam::RecordChange(OsChangeKind::Copy, InvalidHandle, from.View(), to.View());
    return ok;
}

bool OsExists(std::string_view name, uint32_t& osError) {
    PathText path;
    if (!seam::QueryName(OsCall::Exists, osError, [&] { return ResolveName(name, path); })) return false;
    struct stat st;
    if (stat(path.CStr(), &st) == 0) return true;
    osError = TranslateForPath(path, errno);
    return false;
}

bool OsFlushFolder(std::string_view name) {
    if (seam::Fails(OsCall::FlushFolder, OpFlush)) return false;
    PathText path;
    if (!ResolveName(name, path)) return RecordOsFailure(OpFlush, OsErrNameTooLong);
    PathText folder;
    FolderOf(path.View(), folder);
    int fd = open(folder.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return RecordOsFailure(OpFlush, errno == ENOENT ? OsErrPathNotFound : TranslateHostError(errno));
    const bool synced = fsync(fd) == 0;
    const int e = errno;
    close(fd);
    if (!synced) return RecordOsFailure(OpFlush, TranslateHostError(e));
    seam::RecordChange(OsChangeKind::FlushFolder, InvalidHandle, path.View());
    return true;
}

bool OsProbeEntry(std::string_view name, OsEntryKind& kind, uint32_t& osError) {
    kind = OsEntryKind::Missing;
    PathText path;
    if (!seam::QueryName(OsCall::ProbeEntry, osError, [&] { return ResolveName(name, path); })) return false;
    struct stat st;
    if (stat(path.CStr(), &st) == 0) {
        kind = S_ISREG(st.st_mode) ? OsEntryKind::Regular : OsEntryKind::Other;
        return true;
    }
    const uint32_t error = TranslateHostError(errno);  // ENOENT 2, ENOTDIR 3: no folder check needed
    if (seam::NamesNothing(error)) return true;
    osError = error;
    return false;
}

bool OsFindCaseTwins(std::string_view name, FileName& first, FileName& second) {
    const size_t slash = name.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty() || last.size() > FileName::Capacity) return false;
    PathText folder;
    if (slash == std::string_view::npos) folder.Assign(".");
    else if (!ResolveName(slash == 0 ? std::string_view("/") : name.substr(0, slash), folder)) return false;
    std::array<char, 256> a, b;
    if (!FindCaseTwins(folder.CStr(), last, a, b)) return false;
    first.Assign(a.data());
    second.Assign(b.data());
    return true;
}

bool OsProbeWritable(std::string_view name, uint32_t& osError) {
    PathText path;
    if (!seam::QueryName(OsCall::ProbeWritable, osError, [&] { return ResolveName(name, path); })) return false;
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
