/*
 * Implements the helpers with which the engine core tests create, open, close and drop tables and
 * compare what is left on disk. The engine reports through a shared status, so the create, open
 * and close helpers check StatusOk right after the call, and AbandonTable resets it. Snapshots
 * read the files a table holds open through its own handles and the others by name.
 */
#include "support/core_support.h"

#include <filesystem>
#include <ostream>
#include <random>

#include "engine/file.h"
#include "engine/le.h"
#include "engine/status.h"
#include "engine/table.h"
#include "engine/table_files.h"

namespace testing_support {

using namespace engine;

void StartEngine(int32_t frames) {
    ASSERT_EQ(InitEngine(0, frames), frames);
    ASSERT_TRUE(StatusOk);
}

KeyDefinitions Keys(std::initializer_list<std::pair<int, int>> keys) {
    // Value-initialised, so the definitions behind the given pairs stay zero.
    KeyDefinitions defs{};
    size_t n = 0;
    for (auto [length, duplicates] : keys)
        defs[n++] = KeyDefinition{static_cast<uint8_t>(length), static_cast<uint8_t>(duplicates)};
    return defs;
}

Bytes MakeRecord(int32_t length, uint8_t tag) {
    Bytes record(static_cast<size_t>(length), tag);
    // The first word stays zero because the engine keeps a deleted record's free-chain link there.
    // From byte 4 on, each seventh byte holds its own index modulo 256 (4, 11, 18, ...), so
    // shifted content shows in a comparison.
    for (size_t i = 0; i < 4 && i < record.size(); ++i) record[i] = 0;
    for (size_t i = 4; i < record.size(); i += 7) record[i] = static_cast<uint8_t>(i);
    return record;
}

TableHandle* CreateAndOpen(const std::string& name, int32_t recordLength,
                           std::initializer_list<std::pair<int, int>> keys, bool journal) {
    CreateTable(name, recordLength, static_cast<uint16_t>(keys.size()), Keys(keys));
    EXPECT_TRUE(StatusOk) << StatusCode;
    return Open(name, journal);
}

TableHandle* Open(const std::string& name, bool journal, bool readOnly) {
    TableHandle* table = nullptr;
    OpenTable(table, name, {.ReadOnly = readOnly, .UseJournal = journal});
    EXPECT_TRUE(StatusOk) << StatusCode;
    return table;
}

void Close(TableHandle*& table) {
    CloseTable(table);
    EXPECT_TRUE(StatusOk) << StatusCode;
    EXPECT_EQ(table, nullptr);
}

// Needs an open table. The status is reset last, so that a failure left by the interrupted
// operation does not reach the next expectation.
void AbandonTable(TableHandle*& table) {
    if (table->JournalFile.Handle != InvalidHandle) FileClose(table->JournalFile);
    CloseTableFiles(table);
    ResetStatus();
}

bool AllFilesFree() {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (!entry.is_regular_file()) continue;
        OsHandle handle = InvalidHandle;
        if (!OsOpen(entry.path().filename().string(), true, false, handle)) return false;
        OsClose(handle);
    }
    return true;
}

FolderImage SnapshotFolder(const TableHandle* table) {
    if (table == nullptr) return SnapshotFolder();
    return SnapshotFolder({&table->DataFile, &table->IndexFile, &table->JournalFile});
}

Bytes TableFileBytes(const TableHandle* table, const std::string& name) {
    if (table != nullptr)
        for (const EngineFile* file : {&table->DataFile, &table->IndexFile, &table->JournalFile})
            if (file->Handle != InvalidHandle && file->Name.Str() == name) return HeldFileBytes(*file);
    return ReadFileBytes(name);
}

DiskKeyHeader KeyHeaderAt(const Bytes& x, size_t o) {
    // Byte 21 is not decoded, and EntryCount follows it unaligned at offset 22.
    return {I32At(x, o), I32At(x, o + 4), I32At(x, o + 8), I32At(x, o + 12), I32At(x, o + 16),
            x.at(o + 20), I32At(x, o + 22), U16At(x, o + 26)};
}

void PutI32At(Bytes& b, size_t at, int32_t v) { PutI32(b, at, v); }
void PutU16At(Bytes& b, size_t at, uint16_t v) { PutU16(b, at, v); }

void FillPage(uint8_t* page, int itemCount, int32_t leftChild, int base) {
    SetItemCount(page, static_cast<uint16_t>(itemCount));
    SetLeftChild(page, leftChild);
    for (int i = 1; i <= itemCount; ++i) {
        auto item = Item(page, i);
        PutI32(item, ItemRecordRef, base + i);
        PutI32(item, ItemChildPage, 0);
        std::string key = "k" + std::to_string(base + i);
        // A key is a length byte followed by its characters; the bytes behind it keep what the
        // page held before. With base 10, item 1 gets record 11 and key "k11".
        item[ItemKey] = static_cast<uint8_t>(key.size());
        for (size_t c = 0; c < key.size(); ++c) item[ItemKey + 1 + c] = static_cast<uint8_t>(key[c]);
    }
}

MemoryBackedFolder::MemoryBackedFolder() {
    std::error_code ec;
    const std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) return;
    std::random_device random;
    std::filesystem::path dir = base / ("tbltest-" + std::to_string(random()) + std::to_string(random()));
    // Also false when the folder already exists, so a folder made by someone else is neither
    // entered nor removed. dir_ then stays empty, which turns the destructor into a no-op.
    if (!std::filesystem::create_directory(dir, ec)) return;
    previous_ = std::filesystem::current_path();
    dir_ = dir;
    std::filesystem::current_path(dir_);
}

MemoryBackedFolder::~MemoryBackedFolder() {
    if (dir_.empty()) return;
    std::error_code ec;
    // Leaves the folder before removing it, but only if the test has not moved elsewhere
    // meanwhile.
    if (std::filesystem::current_path(ec) == dir_) std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
}

Outcome Status() { return {StatusOk, StatusCode}; }

void PrintTo(const Outcome& o, std::ostream* os) { *os << (o.Ok ? "ok" : "failed") << " " << o.Code; }

}  // namespace testing_support
