/*
 * Widens live nutrient records from 447 to 550 bytes and builds their keys; the old bytes keep
 * their offsets, so one key builder serves both layouts.
 */
#include "maintenance/usda6_layout.h"

#include <algorithm>
#include <span>

#include "engine/le.h"

namespace usda6 {

bool ConvertNutrientRecord(uint8_t* oldRecord, uint8_t* newRecord, uint16_t& /*recordLength*/) {
    std::span<const uint8_t> from(oldRecord, OldRecordLength);
    if (engine::GetU32(from, engine::SlotWordOffset) != 0) return false;
    std::span<uint8_t> to(newRecord, NewRecordLength);
    // Callers reuse this buffer, so bytes 447 to 549 would otherwise keep stale data.
    std::fill(to.begin(), to.end(), uint8_t{0});
    std::copy(from.begin(), from.end(), to.begin());
    return true;
}

void BuildNutrientKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
    size_t offset = 0;
    if (keyNumber == 1) {
        // The span below takes 101 bytes whatever the stored length: bytes 10 to 110 here.
        offset = NutrientKey1Offset;
    } else if (keyNumber == 2) {
        offset = NutrientKey2Offset;
    } else {
        return;
    }
    // Length byte and up to 100 characters; a longer stored length is cut to 100.
    key.AssignRaw(std::span<const uint8_t>(record + offset, engine::KeyString::Capacity + 1));
}

engine::KeyDefinitions NutrientKeyDefinitions() {
    engine::KeyDefinitions keys{};
    // Index 0 holds key number 1.
    keys[0] = {NutrientKey1Length, 1};
    keys[1] = {NutrientKey2Length, 0};
    return keys;
}

}  // namespace usda6
