// Kept positions and mapped reads on the POSIX host.
//
// The file position of every handle that OsOpen gave out is kept here, not by the host (os.h):
// reads and writes go out as positioned calls (pread/pwrite) at the kept position. Handles not
// opened by OsOpen (closed, invalid, or beyond the table) have no kept state and use the host's
// position and calls.
//
// Reads through a kept handle are served from a read-only shared mapping of the file when they
// lie wholly within the size this layer knows, so a page read makes no system call. Writes stay
// pwrite: Linux keeps a shared mapping and pwrite to the same file coherent through its one
// page cache, so a read after a write sees the written bytes. The known size is the size at
// open, moved by this layer's own writes, cuts and end seeks; the file is held exclusively, so
// nothing else changes it. Bytes of the mapping past the known size are never touched (a page
// wholly past the end of the file raises SIGBUS): reads reaching past it go to pread, and a cut
// that shrinks the file drops the mapping. A handle is mapped from its MapFromRead-th read on,
// so files read once or twice (headers, probes) cost no mmap; the mapping reserves room beyond
// the known size (twice it, at least MapMinimum) so a growing file is remapped only when it has
// doubled. Only reads of at most MapReadLimit bytes (index pages, records) use the mapping: a
// block read (32 KiB of a sequential scan) is one call either way, and mapping a file scanned
// once would only add all its pages to the process's resident set. A mapped read still counts
// and passes the fault seam as its own call (the caller consults it first). Mapping is an
// optimisation only: where mmap fails, or on hosts without 64-bit addresses, reads use pread. A
// page the host cannot bring in (a disk read error, or a file cut by a process that ignored the
// lock) raises SIGBUS in the copy out of the mapping; a handler installed with the first
// mapping jumps back out of that copy only (any other SIGBUS goes to the handler that was there
// before), the handle drops its mapping for good, and the read is made again by pread, which
// reports the error as an unmapped read would.
#include "engine/os_posix_kept.h"
#include "engine/os_seam.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <csignal>
#include <cstring>

namespace engine::posix {

namespace {

constexpr OsHandle KeptHandleLimit = 1024;
constexpr uint32_t MapFromRead = 3;
constexpr size_t MapMinimum = size_t{1} << 20;
constexpr size_t MapReadLimit = 8192;
constexpr bool MappingHost = sizeof(void*) >= 8;
bool mappingOn = true;  // SetOsReadMapping
std::array<KeptPosition, KeptHandleLimit> keptPositions{};

void Unmap(KeptPosition& kept) {
    if (kept.Map != nullptr) munmap(const_cast<uint8_t*>(kept.Map), kept.MapLength);
    kept.Map = nullptr;
    kept.MapLength = 0;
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

}  // namespace

KeptPosition* Kept(OsHandle handle) {
    if (handle < 0 || handle >= KeptHandleLimit) return nullptr;
    KeptPosition& kept = keptPositions[static_cast<size_t>(handle)];
    return kept.Kept ? &kept : nullptr;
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

void NoteWrittenUpTo(KeptPosition& kept, int64_t end) {
    if (end > kept.KnownSize) kept.KnownSize = end;
}

void NoteCutAt(KeptPosition& kept, int64_t size) {
    if (size < kept.KnownSize) Unmap(kept);
    kept.KnownSize = size;
}

bool ReadMapped(OsHandle handle, KeptPosition& kept, std::span<uint8_t> to) {
    if (kept.Reads < MapFromRead) ++kept.Reads;
    const uint8_t* mapped = MappedRange(handle, kept, kept.Position, to.size());
    if (mapped == nullptr) return false;
    if (!CopyFromMapping(to.data(), mapped, to.size())) {
        // The host could not bring a page in: read by pread from now on, which reports why.
        Unmap(kept);
        kept.MapFailed = true;
        return false;
    }
    kept.Position += static_cast<int64_t>(to.size());
    return true;
}

}  // namespace engine::posix

void engine::SetOsReadMapping(bool on) { posix::mappingOn = on; }
