// Helpers for the engine core tests: engine start, key definitions, records, snapshots of a
// table's files, the headers on disk decoded, and a way to drop an open table without writing.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/page_pool.h"
#include "support/test_support.h"

namespace testing_support {

inline constexpr uint16_t StandardFrames = 16;

// InitEngine with the given frame count; expects success.
void StartEngine(int32_t frames = StandardFrames);

// Key definitions from (key length, allow duplicates) pairs, key 1 first.
engine::KeyDefinitions Keys(std::initializer_list<std::pair<int, int>> keys);

// A record of `length` bytes: four zero bytes, then `tag` repeated and a running byte.
Bytes MakeRecord(int32_t length, uint8_t tag);

// Creates and opens; expects success.
engine::TableHandle* CreateAndOpen(const std::string& name, int32_t recordLength,
                                   std::initializer_list<std::pair<int, int>> keys, bool journal = false);
engine::TableHandle* Open(const std::string& name, bool journal = false, bool readOnly = false);
// Closes; expects success.
void Close(engine::TableHandle*& table);

// Drops an open table as a stopped program would: frames discarded, every file closed
// (closing writes nothing), memory freed, nothing written.
void AbandonTable(engine::TableHandle*& table);

// True when every file of the current folder can be opened exclusively, i.e. no engine
// handle was left open on any of them.
bool AllFilesFree();

// The folder with the files the table holds open read through the engine's handles (a host
// may refuse any second open of them). A null table: SnapshotFolder().
FolderImage SnapshotFolder(const engine::TableHandle* table);
// One file of the folder; through the table's own handle when the table holds it open.
Bytes TableFileBytes(const engine::TableHandle* table, const std::string& name);

struct DiskKeyHeader {
    int32_t FreeHead, FreeCount, HighestSlot, SlotSize, RootPage;
    uint8_t AllowDuplicates;
    int32_t EntryCount;
    uint16_t ItemsPerPage;
    bool operator==(const DiskKeyHeader&) const = default;
};
DiskKeyHeader KeyHeaderAt(const Bytes& indexFile, size_t offset);
void PutI32At(Bytes& b, size_t at, int32_t v);
void PutU16At(Bytes& b, size_t at, uint16_t v);

// Fills a page in the memory layout: items with keys "k<base+i>" and record numbers.
void FillPage(uint8_t* page, int itemCount, int32_t leftChild, int base);

// Moves the current test into a fresh folder on a memory-backed file system when the host has
// one (/dev/shm): sweeps that flush thousands of times then do not wait on a disk. Without one
// the test stays where it is. The folder is removed on destruction.
class MemoryBackedFolder : NotCopyable {
public:
    MemoryBackedFolder();
    ~MemoryBackedFolder();

private:
    std::filesystem::path previous_, dir_;
};

// Status as one value for readable expectations.
struct Outcome {
    bool Ok;
    int32_t Code;
    bool operator==(const Outcome&) const = default;
};
Outcome Status();
inline constexpr Outcome Success{true, 0};
inline Outcome Failed(int32_t code) { return {false, code}; }
void PrintTo(const Outcome& o, std::ostream* os);

}  // namespace testing_support
