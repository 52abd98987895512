// Shared test fixture and helpers: every test runs in its own empty temporary folder (the
// engine works with names relative to the current folder), with the fault seams disarmed.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace engine {
struct EngineFile;
}

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// An OS error number the engine itself never names, for faults that must pass through unchanged
// (Win32 numbering: the drive is not ready).
inline constexpr uint32_t OsErrNotReady = 21;

// Base of the helpers that hold something while they live (a folder, an open file, a hook):
// never copied, so that exactly one of them lets go of it.
class NotCopyable {
protected:
    NotCopyable() = default;
    ~NotCopyable() = default;

public:
    NotCopyable(const NotCopyable&) = delete;
    NotCopyable& operator=(const NotCopyable&) = delete;
};

// Creates a fresh folder, changes into it, and on teardown changes back and removes it.
// Also disarms the OS and allocation fault seams and resets the OS call counters; if the
// engine was left started, it is stopped (tables closed) so tests do not leak into each other.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path Dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

// No test waits for real: while a TempDirTest runs, the waits the Win32 primitives ask between
// the tries of a call a transient holder failed (os_seam.h) are logged here instead, in
// milliseconds, in order. The log starts empty in each test.
const std::vector<uint32_t>& OsWaitsAsked();
void ForgetOsWaits();

// Whole file; empty if missing. A file that is there but cannot be opened (on Windows: one the
// engine holds, since it opens with share mode 0) fails the test: read it with HeldFileBytes.
Bytes ReadFileBytes(const std::string& name);
// Whole file, read through the engine's own open handle, so that it works on a host that
// refuses a second open of a held file. The file position is put back; the reads pass through
// the OS fault seam and its counters like any other (call it with no fault armed that counts
// reads, and not between a counter reset and the count). Fails the test on any error.
Bytes HeldFileBytes(const engine::EngineFile& file);
void WriteFileBytes(const std::string& name, const Bytes& bytes);  // creates or replaces
bool FileIsThere(const std::string& name);
int64_t FileBytesSize(const std::string& name);                 // -1 if missing
// Little-endian reads from a byte vector.
int32_t I32At(const Bytes& b, size_t at);
uint16_t U16At(const Bytes& b, size_t at);

// Every regular file of the current folder with its bytes.
using FolderImage = std::map<std::string, Bytes>;
// Files the engine holds open are read through its handles (see HeldFileBytes).
FolderImage SnapshotFolder(std::initializer_list<const engine::EngineFile*> held = {});
// Makes the current folder hold exactly the image's files: everything else in it is removed.
void RestoreFolder(const FolderImage& image);

// The 21-byte header at the start of a data file.
struct DataHeaderView {
    int32_t FreeHead = 0, FreeCount = 0, HighestSlot = 0, SlotSize = 0, KeyCount = 0;
    uint8_t InUse = 0;
    bool operator==(const DataHeaderView&) const = default;
};
DataHeaderView ReadDataHeader(const Bytes& dataFile);

}  // namespace testing_support
