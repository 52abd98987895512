// Names on the POSIX host (os_posix_names.cpp): the path text the primitives hand to the OS,
// resolved as on a case-insensitive host, and the questions about a path they ask around it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace engine::posix {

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

// Resolves name into path as a case-insensitive host would: when the exact name is missing,
// each missing component is looked up in its folder ignoring ASCII case; exactly one match is
// used, none or several leave the rest of the name as given. False only for a name too long.
bool ResolveName(std::string_view name, PathText& path);
// The first two entries of the folder equal to name ignoring ASCII case; false for fewer.
bool FindCaseTwins(const char* folder, std::string_view name, std::array<char, 256>& first,
                   std::array<char, 256>& second);
// The folder of a path: "." for a bare name, "/" for a name in the root.
void FolderOf(std::string_view path, PathText& folder);
bool EntryExists(const char* path);
bool FolderExists(std::string_view path);
// errno of a call on path -> Win32 numbering; ENOENT is 2 when the folder of the path exists,
// else 3.
uint32_t TranslateForPath(const PathText& path, int hostError);
bool RecordPathFailure(uint16_t operation, const PathText& path, int hostError);
// True when another open file description holds the file exclusively. A file this process
// cannot open for the probe is left to the real call to judge.
bool HeldByAnotherOpener(const PathText& path);
bool SameFile(const PathText& a, const PathText& b);
// The folder of the name resolved, the last component as given: the target of a case-only rename.
void WithLiteralLastPart(std::string_view name, PathText& path);

}  // namespace engine::posix
