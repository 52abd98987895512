// libFuzzer entry point of fuzz_folders: the press, check and recover on a generated folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "fuzz/folders_harness.h"

namespace {

// Empty until the first input, then the one temporary folder that all later runs in this process
// share.
std::filesystem::path Folder;

void RemoveFolder() {
    std::error_code ec;
    // Steps out of the folder before deleting it; the error_code overloads report failures without
    // throwing during exit.
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(Folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Folder.empty()) {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/folderfuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        Folder = pattern;
        std::filesystem::current_path(Folder);
        // Registered after Folder is constructed, so it runs before Folder's destructor.
        std::atexit(RemoveFolder);
    }
    const std::string violation = fuzz_folders::RunFolders(std::span<const uint8_t>(data, size));
    if (!violation.empty()) {
        std::fprintf(stderr, "fuzz_folders violation: %s\n", violation.c_str());
        // abort skips atexit handlers, so the folder stays on disk after a violation.
        std::abort();
    }
    return 0;
}
