// The conversion run of the usda6 nutrient table, free of any window toolkit: the two callbacks
// that know the nutrient record, and RunConversion, which drives the engine and reports its
// progress through five status lines of a ConversionView.
//
// Nutrient record (old layout 447 bytes, new layout 550 bytes; both start with the same 447):
//   0   int32        deletion word: 0 in a live record, the free-chain link in a deleted slot
//   4   6 bytes      short string (length byte, up to 5 characters): source of key 2
//   10  short string (length byte, then the characters): source of key 1
//   ..446            rest of the old record, carried over unchanged and never interpreted
//   447 103 bytes    new layout only: space for costing data, all zero after conversion
#pragma once
#include <cstdint>
#include <string_view>

#include "engine/engine.h"

namespace app {

inline constexpr int32_t OldRecordLength = 447;
inline constexpr int32_t NewRecordLength = 550;
inline constexpr int32_t ConversionPageBuffers = 16;
inline constexpr std::string_view ConversionTableName = "usda6";
inline constexpr size_t NutrientKey2Offset = 4;
inline constexpr size_t NutrientKey1Offset = 10;
inline constexpr uint16_t NutrientKeyCount = 2;

// Status line texts, exactly as the user sees them.
inline constexpr std::string_view TextInitialized = "Initialized";
inline constexpr std::string_view TextInitializationFailed = "Initialization failed";
inline constexpr std::string_view TextRestructured = "Restructured...";
inline constexpr std::string_view TextReindexing = "Re-indexing...";
inline constexpr std::string_view TextMessageFile = "A message file was created...";
inline constexpr std::string_view TextUnableToConvert = "Unable to convert...";
inline constexpr std::string_view TextRestructureFailed = "Restructure failed...";
inline constexpr std::string_view TextConverted = "USDA6 restructured to the new format...";

// Where the run reports: status lines 1..5. A run only ever sets lines, never clears them.
struct ConversionView {
    virtual ~ConversionView() = default;
    virtual void SetLabel(int number, std::string_view text) = 0;
};

// RecordConverter: drops a deleted slot (nonzero deletion word, result false); otherwise the
// new record is the old 447 bytes followed by 103 zero bytes (result true). recordLength and
// the engine status are left alone.
bool ConvertNutrientRecord(uint8_t* oldRecord, uint8_t* newRecord, uint16_t& recordLength);

// KeyBuilder: key 1 is the short string at offset 10, key 2 the one at offset 4 (a length byte
// above 100 is taken as 100); for any other key number the key is left unchanged.
void BuildNutrientKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key);

// Key 1: 60 characters, duplicates allowed; key 2: 5 characters, no duplicates.
engine::KeyDefinitions NutrientKeyDefinitions();

// How the stored table was found before a run touches anything.
enum class StoredLayout {
    Old,        // 447-byte records: restructure, then reindex
    Converted,  // 550-byte records: the restructure was done by an earlier run; reindex only
    Refused,    // anything else, or no readable header: leave every file as it is
};
// Reads the record length stored in the data file's header (or, without a data file, in the
// saved copy of an interrupted restructure). Resets the engine status first; reads only.
StoredLayout ProbeStoredLayout();

// One press of "Start Restructure": start the engine, restructure usda6 from 447 to 550 bytes,
// rebuild both indexes, stop the engine. True exactly when the restructure (or, for a table
// already in the new layout, the skipped restructure) and the reindex both succeeded.
bool RunConversion(ConversionView& view);

// What a press of "Start Restructure" does in every window: the run, then, when it succeeded,
// status line 5 := TextConverted.
void StartPressed(ConversionView& view);

}  // namespace app
