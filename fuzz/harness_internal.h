// What the harness's files share (the public side is fuzz/harness.h): the script a scenario
// draws its choices from, the table's files in the current folder, the trace, the record of
// violations, the checkers that read trees, chains and variable-length records without the
// engine's own checks, and the four scenarios.
//   harness.cpp            framing, files, trace, closing, the process
//   checkers.cpp           tree entries, key models, free chains, variable-length records
//   scenario_open_check.cpp, scenario_journal.cpp, scenario_maintenance.cpp,
//   scenario_variable.cpp  one scenario each
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/status.h"
#include "engine/table.h"
#include "fuzz/harness.h"

namespace fuzz_harness::detail {

using namespace engine;

constexpr uint8_t ScenarioBit2 = 0x04;
constexpr uint8_t ScenarioBit3 = 0x08;
// Records read or written through the harness's own buffers stay below this length.
constexpr int32_t HarnessRecordLimit = 1 << 16;

// ---- Script ----

class Script {
public:
    explicit Script(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    // 0..n-1 (0 when n is 0).
    int Below(int n) { return n <= 0 ? 0 : Byte() % n; }
    bool Exhausted() const { return at_ >= bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// ---- Files of the table in the current folder (harness.cpp) ----

std::string FileNameFor(const char* extension);
void WriteWholeFile(const std::string& name, const Bytes& bytes);
std::optional<Bytes> ReadWholeFile(const std::string& name);

using Snapshot = std::map<std::string, Bytes>;

Snapshot TakeSnapshot();
void RemoveTableFiles();
void LayOutFiles(const TableInput& input);
int64_t FileLength(const std::string& name);
int OpenDescriptorCount();

// ---- Trace (harness.cpp) ----

bool Tracing();
void Trace(const std::string& step);
std::string Quoted(const std::string& text);

// ---- Violations ----

class Run {
public:
    bool Check(bool condition, const std::string& what) {
        if (!condition && violation_.empty()) violation_ = what;
        return condition;
    }
    // After a public operation: StatusOk false exactly when StatusCode is nonzero.
    bool StatusConsistent(const char* operation) {
        return Check(StatusOk == (StatusCode == 0), std::string(operation) + " left StatusOk " +
                                                        (StatusOk ? "true" : "false") + " with code " +
                                                        std::to_string(StatusCode));
    }
    bool Failed() const { return !violation_.empty(); }
    const std::string& Violation() const { return violation_; }

private:
    std::string violation_;
};

std::string CodeText(const char* what);

// CloseTable; when it fails the table is dropped without writing (its files closed).
void CloseOrDrop(Run& run, TableHandle*& table, const char* what);
// Journal mode: the journal is one byte long after every successful operation.
void CheckJournalEmptyFile(Run& run);

// ---- Independent checkers (checkers.cpp) ----

struct Entry {
    std::string Key;
    int32_t Record = 0;
    auto operator<=>(const Entry&) const = default;
};

struct KeyModel {
    bool Tracked = false;
    bool Duplicates = false;
    int KeyLength = 0;
    std::vector<Entry> Entries;  // sorted

    bool SameEntry(const Entry& a, const Entry& b) const {
        return a.Key == b.Key && (!Duplicates || a.Record == b.Record);
    }
    std::vector<Entry>::iterator Find(const Entry& e) {
        return std::find_if(Entries.begin(), Entries.end(), [&](const Entry& x) { return SameEntry(x, e); });
    }
    void Insert(const Entry& e) { Entries.insert(std::upper_bound(Entries.begin(), Entries.end(), e), e); }
};

struct VariableRecord {
    int32_t Start = 0;
    Bytes Content;
};

// The tree's entries when it passes the index check; nothing otherwise.
std::optional<std::vector<Entry>> SoundEntries(TableHandle& table, uint16_t keyNumber);
// A model of every key whose tree passes the index check (index 0 unused).
std::vector<KeyModel> TrackKeys(TableHandle& table);
void CheckModels(Run& run, TableHandle& table, std::vector<KeyModel>& models, const char* when);
// The data file's free chain, through the open table or in the bytes of the whole file.
bool DataChainSound(TableHandle& table);
bool RawDataChainSound(const Bytes& file);
// The first word of a data slot, -1 when it cannot be read.
int32_t SlotFirstWord(TableHandle& table, int32_t slot);
// Variable-length records read the way the batch operations read them.
bool ReadVariableRecords(Run& run, EngineFile& file, uint16_t slotLength, uint16_t firstBufferSize,
                         std::vector<VariableRecord>& out);
bool ReadVariableFile(Run& run, const std::string& name, uint16_t slotLength, std::vector<VariableRecord>& out);

// ---- The scenarios (harness.h), one file each ----

void OpenAndCheck(Run& run, const TableInput& input);
void JournalOperations(Run& run, const TableInput& input, Script& script);
void Maintenance(Run& run, const TableInput& input, Script& script);
void VariableChains(Run& run, const TableInput& input, Script& script);

}  // namespace fuzz_harness::detail
