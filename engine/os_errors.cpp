// Host error translation for the OS layer: errno -> the Win32 numbering the engine maps to its
// codes (engine/os.h).
//
//   ENOENT            -> 2 file not found / 3 path not found (decided by TranslateForPath in
//                        os_posix_names.cpp, which knows whether the folder of the name
//                        exists; here a bare ENOENT gives 2)
//   ENOTDIR           -> 3 path not found
//   EMFILE, ENFILE    -> 4 too many open files
//   EBADF             -> 6 invalid handle
//   EACCES, EPERM,
//   EISDIR, EROFS     -> 5 access denied (Win32 reports 5 here; 12 "invalid access" means an
//                        invalid access mode and has no POSIX counterpart)
//   EWOULDBLOCK       -> 32 sharing violation (another opener holds the file exclusively)
//   EEXIST            -> 183 already exists
//   ENOSPC            -> 112 disk full
//   EINVAL            -> 87 invalid parameter (a negative seek, an unsupported flush)
//   EXDEV             -> 17 not the same device
//   ENAMETOOLONG      -> 206 file name too long
//   anything else     -> 0x20000000 | errno, so it never collides with the numbers above
// Every translated number is nonzero, since a reported error of 0 means "none reported".
#include <cerrno>

#include "engine/os.h"
#include "engine/status.h"

namespace engine {

uint32_t TranslateHostError(int hostError) {
    switch (hostError) {
        case ENOENT: return OsErrFileNotFound;
        case ENOTDIR: return OsErrPathNotFound;
        case EMFILE:
        case ENFILE: return OsErrTooManyOpenFiles;
        case EBADF: return OsErrInvalidHandle;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return OsErrAccessDenied;
        case EWOULDBLOCK: return OsErrSharingViolation;
        case EEXIST: return OsErrAlreadyExists;
        case ENOSPC: return OsErrDiskFull;
        case EINVAL: return OsErrInvalidParameter;
        case EXDEV: return OsErrNotSameDevice;
        case ENAMETOOLONG: return OsErrNameTooLong;
        default: return OsErrHostBase | static_cast<uint32_t>(hostError);
    }
}

}  // namespace engine
