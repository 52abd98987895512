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
void LeaveCall(TableHandle* table);
void RegisterTable(TableHandle* table);
void UnregisterTable(TableHandle* table);
bool IsTableOpen(TableHandle* table);
void CloseAllTables();
// Number of tables in the open-table list (introspection for tests).
size_t OpenTableCount();

// ---- Public operations ----
void CreateTable(std::string_view name, int32_t recordLength, uint16_t keyCount, const KeyDefinitions& keys);
// The handle is written only on success.
void OpenTable(TableHandle*& handle, std::string_view name, uint8_t readOnly, uint8_t altReadOnly,
               uint8_t useJournal, uint8_t reserved);
void CloseTable(TableHandle*& handle);
void DeleteTable(std::string_view name);
void DeleteRecord(TableHandle* table, int32_t recordNumber);
void AddKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key);
void DeleteKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key);
int32_t DataSlotCount(TableHandle* table);     // HighestSlot + 1, 0 on failure
int32_t DataRecordLength(TableHandle* table);  // SlotSize of entry 0, 0 on failure
int32_t* HighestRecordRef(TableHandle* table); // live HighestSlot of entry 0, nullptr on failure

}  // namespace engine
