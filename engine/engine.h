// Engine lifecycle, the call guard, the open-table list and the public operations.
// Everything reports through the engine-wide status (engine/status.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/status.h"
#include "engine/table.h"

namespace engine {

// ---- Callbacks of the batch operations ----
// Fills NewRecord; true = the record goes into the new table. May clear StatusOk to fail the run.
using RecordConverter = std::function<bool(uint8_t* oldRecord, uint8_t* newRecord, uint16_t& recordLength)>;
using RecordHook = std::function<void(uint8_t* record, int32_t length, bool asRead, int32_t hookValue)>;
using KeyBuilder = std::function<void(const uint8_t* record, uint16_t keyNumber, KeyString& key)>;
using ProgressHook = std::function<void(int32_t keyNumber, int32_t recordsRead, int32_t recordsWritten,
                                        const uint8_t* record, uint16_t length)>;
// The hook that does nothing.
void EmptyRecordHook(uint8_t* record, int32_t length, bool asRead, int32_t hookValue);

// ---- Engine-wide state ----
inline bool EngineStarted = false;
// The optional progress callback; InitEngine clears it, a host program may set it afterwards.
void SetProgressHook(ProgressHook hook);
const ProgressHook& CurrentProgressHook();

// ---- Call guard requirement word ----
inline constexpr uint16_t NeedsKeyNumber = 0x400;
inline constexpr uint16_t NeedsWrite = 0x800;

// Returns the number of frames obtained (0 on failure). reserved is ignored.
uint16_t InitEngine(int32_t reserved, int32_t pageCount);
void ExitEngine();
void EnterCall(TableHandle* table, uint16_t requirements);
// Fails with 10455 when the engine is stopped, and says so. The first check of EnterCall (after
// its reset) and of ExitEngine; the batch operations, which make no entry check, ask it where a
// refusal must come before a file changes.
[[nodiscard]] bool RefuseIfStopped();
void LeaveCall(TableHandle* table);
void RegisterTable(TableHandle* table);
void UnregisterTable(TableHandle* table);
[[nodiscard]] bool IsTableOpen(TableHandle* table);
void CloseAllTables();
// Number of tables in the open-table list (introspection for tests).
[[nodiscard]] size_t OpenTableCount();

// ---- Public operations ----
void CreateTable(std::string_view name, int32_t recordLength, uint16_t keyCount, const KeyDefinitions& keys);
// The handle is written only on success. The four option bytes, in order: readOnly and
// altReadOnly each make the open read-only (nonzero = set); useJournal asks for journal mode and
// is ignored on a read-only open; reserved has no effect.
void OpenTable(TableHandle*& handle, std::string_view name, uint8_t readOnly, uint8_t altReadOnly,
               uint8_t useJournal, uint8_t reserved);
// The same four bytes by name, so a call site says what it asks for:
//   OpenTable(table, name, OpenReadOnly);
//   OpenTable(table, name, {.ReadOnly = readOnly, .UseJournal = journal});
struct OpenOptions {
    bool ReadOnly = false;
    bool AltReadOnly = false;
    bool UseJournal = false;
    uint8_t Reserved = 0;
};
inline constexpr OpenOptions OpenWritable{};
inline constexpr OpenOptions OpenReadOnly{.ReadOnly = true};
inline constexpr OpenOptions OpenJournaled{.UseJournal = true};
inline void OpenTable(TableHandle*& handle, std::string_view name, OpenOptions options) {
    OpenTable(handle, name, options.ReadOnly ? 1 : 0, options.AltReadOnly ? 1 : 0, options.UseJournal ? 1 : 0,
              options.Reserved);
}
void CloseTable(TableHandle*& handle);
void DeleteTable(std::string_view name);
void DeleteRecord(TableHandle* table, int32_t recordNumber);
void AddKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key);
void DeleteKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key);
[[nodiscard]] int32_t DataSlotCount(TableHandle* table);     // HighestSlot + 1, 0 on failure
[[nodiscard]] int32_t DataRecordLength(TableHandle* table);  // SlotSize of entry 0, 0 on failure
[[nodiscard]] int32_t* HighestRecordRef(TableHandle* table); // live HighestSlot of entry 0, nullptr on failure
[[nodiscard]] uint16_t TableKeyCount(TableHandle* table);    // KeyCount, 0 on failure
// Key n of an open table as its key header gives it; the key length is the one the open derived
// from the header's page size and items per page. Key number outside 1..KeyCount: 10164.
struct KeyFacts {
    uint8_t KeyLength = 0;
    uint8_t AllowDuplicates = 0;
    int32_t EntryCount = 0;
};
[[nodiscard]] KeyFacts DescribeKey(TableHandle* table, uint16_t keyNumber);  // zeros on failure

}  // namespace engine
