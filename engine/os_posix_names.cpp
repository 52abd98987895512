// Names on the POSIX host: case-insensitive resolution (a component missing as given is looked
// up in its folder ignoring ASCII case) and the path questions the primitives ask around their
// calls (does the folder exist, does another opener hold the file).
#include "engine/os_posix_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/os.h"
#include "engine/status.h"

namespace engine::posix {

namespace {

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void CopyEntryName(std::string_view entryName, std::array<char, 256>& into) {
    std::memcpy(into.data(), entryName.data(), entryName.size());
    into[entryName.size()] = '\0';
}

// Counts the folder's entries equal to name ignoring case, in the folder's order, handing each
// to `take` (with its 1-based number) until `take` says to stop; -1 when the folder cannot be
// listed. A match has name's length, so it fits wherever name fits.
template <class Take>
int CountCaseMatches(const char* folder, std::string_view name, Take take) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int found = 0;
    while (const dirent* entry = readdir(dir)) {
        std::string_view entryName(entry->d_name);
        if (entryName == "." || entryName == ".." || !EqualIgnoringAsciiCase(entryName, name)) continue;
        if (!take(entryName, ++found)) break;
    }
    closedir(dir);
    return found;
}

// The one entry of the folder equal to name ignoring case; false for none or several.
bool FindSingleCaseMatch(const char* folder, std::string_view name, std::array<char, 256>& match) {
    return CountCaseMatches(folder, name, [&match](std::string_view entryName, int number) {
               if (number > 1) return false;
               CopyEntryName(entryName, match);
               return true;
           }) == 1;
}

}  // namespace

bool FindCaseTwins(const char* folder, std::string_view name, std::array<char, 256>& first,
                   std::array<char, 256>& second) {
    if (name.size() >= first.size()) return false;
    return CountCaseMatches(folder, name, [&first, &second](std::string_view entryName, int number) {
               CopyEntryName(entryName, number == 1 ? first : second);
               return number < 2;
           }) == 2;
}

bool EntryExists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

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

void FolderOf(std::string_view path, PathText& folder) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) folder.Assign(".");
    else folder.Assign(slash == 0 ? "/" : path.substr(0, slash));
}

bool FolderExists(std::string_view path) {
    PathText folder;
    FolderOf(path, folder);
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

void WithLiteralLastPart(std::string_view name, PathText& path) {
    size_t slash = name.find_last_of('/');
    if (slash == std::string_view::npos || slash == 0) {
        path.Assign(name);
        return;
    }
    ResolveName(name.substr(0, slash), path);
    path.Append(name.substr(slash));
}

}  // namespace engine::posix
