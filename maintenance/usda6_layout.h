// The usda6 nutrient record: its two layouts, the fields the keys are made of, and the key
// definitions. One set of rules for the conversion run (app/) and the inspector (tools/).
//
// Nutrient record (old layout 447 bytes, new layout 550 bytes; both start with the same 447):
//   0   int32        the slot word (engine::SlotWordOffset): 0 in a live record, the
//                    free-chain link in a deleted slot
//   4   6 bytes      short string (length byte, up to 5 characters): source of key 2
//   10  short string (length byte, then the characters): source of key 1
//   ..446            rest of the old record, carried over unchanged and never interpreted
//   447 103 bytes    new layout only: space for costing data, all zero after conversion
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

namespace usda6 {

inline constexpr int32_t OldRecordLength = 447;
inline constexpr int32_t NewRecordLength = 550;
inline constexpr size_t NutrientKey2Offset = 4;   // NDB number
inline constexpr size_t NutrientKey1Offset = 10;  // description
inline constexpr uint16_t NutrientKeyCount = 2;
// Key lengths: the most characters each key text may have.
inline constexpr uint8_t NutrientKey1Length = 60;
inline constexpr uint8_t NutrientKey2Length = 5;

// A record length of either layout.
constexpr bool IsNutrientRecordLength(int32_t length) {
    return length == OldRecordLength || length == NewRecordLength;
}

// RecordConverter: drops a deleted slot (nonzero deletion word, result false); otherwise the
// new record is the old 447 bytes followed by 103 zero bytes (result true). recordLength and
// the engine status are left alone.
bool ConvertNutrientRecord(uint8_t* oldRecord, uint8_t* newRecord, uint16_t& recordLength);

// KeyBuilder: key 1 is the short string at offset 10, key 2 the one at offset 4 (a length byte
// above 100 is taken as 100); for any other key number the key is left unchanged.
void BuildNutrientKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key);

// Key 1: 60 characters, duplicates allowed; key 2: 5 characters, no duplicates.
engine::KeyDefinitions NutrientKeyDefinitions();

}  // namespace usda6
