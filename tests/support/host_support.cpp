/*
 * Lets tests work with a second process: handing a death test's folder to the restarted program,
 * holding a file open as a shared reader, and running a probe elsewhere. Folders travel through
 * environment variables, which a started program inherits. On Windows the probe's process is the
 * test program run again; elsewhere it is a fork.
 */
#include "support/host_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testing_support {

namespace {
constexpr const char* DeathTestFolderVariable = "TEST_DEATH_FOLDER";

// A null value removes the variable. On Windows getenv in this process reads the C runtime's own
// copy and does not see the change.
void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, value);  // the started program's environment block
#else
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
#endif
}
}  // namespace

DeathTestFolder::DeathTestFolder() {
    SetVariable(DeathTestFolderVariable, std::filesystem::current_path().string().c_str());
}

DeathTestFolder::~DeathTestFolder() { SetVariable(DeathTestFolderVariable, nullptr); }

void EnterDeathTestFolder() {
    const char* folder = std::getenv(DeathTestFolderVariable);
    if (folder == nullptr) return;
    const std::filesystem::path own = std::filesystem::current_path();
    // The folder is already the right one, so it must not be treated as a leftover and removed.
    if (own == std::filesystem::path(folder)) return;
    // The program started again: its fixture's own folder is empty and is left behind.
    std::filesystem::current_path(folder);
    // Removal comes after leaving the folder, since Windows refuses to remove a current directory.
    // Only an empty folder goes, and a failure is ignored.
    std::error_code ec;
    std::filesystem::remove(own, ec);
}

#ifdef _WIN32

SharedReader::SharedReader(const std::string& name) {
    // While this handle is open, sharing only reads makes another open for writing fail.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    held_ = h != INVALID_HANDLE_VALUE;
    handle_ = reinterpret_cast<intptr_t>(h);
}

SharedReader::~SharedReader() {
    if (held_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {
constexpr const char* ChildFolderVariable = "TEST_PROBE_FOLDER";
}

bool InAnotherProcess(const std::function<bool()>& probe) {
    // The restarted program runs the same test from its beginning and ends at the first call it
    // reaches, so the test's earlier steps happen there too.
    if (const char* folder = std::getenv(ChildFolderVariable)) {
        // This is the other process: probe in the parent's folder, report, and stop here.
        std::filesystem::current_path(folder);
        std::fflush(nullptr);
        ExitProcess(probe() ? 0 : 1);
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    char program[MAX_PATH];
    if (GetModuleFileNameA(nullptr, program, MAX_PATH) == 0) return false;
    std::string command = std::string("\"") + program + "\" --gtest_filter=" + test->test_suite_name() + "." +
                          test->name();
    SetEnvironmentVariableA(ChildFolderVariable, std::filesystem::current_path().string().c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &process);
    // Cleared at once, so that programs started later do not take themselves for the probe.
    SetEnvironmentVariableA(ChildFolderVariable, nullptr);
    if (!started) return false;
    WaitForSingleObject(process.hProcess, INFINITE);
    // Stays a failure if the exit code cannot be read.
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code == 0;
}

#else

SharedReader::SharedReader(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes a conflicting exclusive lock fail at once instead of waiting. The descriptor
    // stays open even then, so the destructor goes by handle_, not held_.
    held_ = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
    handle_ = fd;
}

SharedReader::~SharedReader() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool InAnotherProcess(const std::function<bool()>& probe) {
    pid_t child = fork();
    if (child < 0) return false;
    // _exit skips exit handlers and stream flushing, so output buffered before the fork is not
    // written twice.
    if (child == 0) _exit(probe() ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    // A child ended by a signal counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif

}  // namespace testing_support
