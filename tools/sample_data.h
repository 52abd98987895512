// Sample data: the USDA food list (data/usda-sr28-foods.tsv) turned into an old-layout usda6
// table of 447-byte nutrient records, optionally with deleted slots and with extra records
// that repeat an NDB number (so a conversion has keys to refuse).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sample {

inline constexpr size_t OldRecordSize = 447;
inline constexpr size_t NdbNumberMax = 5;
inline constexpr size_t ShortDescriptionMax = 60;

struct Food {
    std::string NdbNumber;         // 5 digits, leading zeros kept
    std::string ShortDescription;  // at most 60 characters
    std::string LongDescription;
};

// Reads the tab-separated list: a first line starting with '#', then one food per line as
// ndb_no, short_desc, long_desc. Fields are raw text (no quoting). On a malformed line returns
// false with a message naming the line.
bool ReadFoods(const std::string& path, std::vector<Food>& foods, std::string& error);

struct SampleOptions {
    size_t Deleted = 0;     // deleted slots, on the free chain of the data file
    size_t Duplicates = 0;  // extra live records repeating an earlier food's NDB number
};

enum class SlotKind : uint8_t { Food, Duplicate, Deleted };
struct PlannedSlot {
    SlotKind Kind = SlotKind::Food;
    size_t FoodIndex = 0;  // the food whose record the slot holds
};

// The slots of the data file in order (slot 1 first). Foods keep the list's order; the
// duplicate of a food always comes after that food; deleted slots are spread from the first
// slot to the last. Deleted slots and duplicates need at least one food.
std::vector<PlannedSlot> PlanSlots(size_t foodCount, const SampleOptions& options);

// The old-layout record of a food:
//   0   int32 0 (live)          4   short string: NDB number (length byte + up to 5 chars)
//   10  short string: short description (length byte + up to 60 chars), zero-padded to 70
//   71  short string: long description (cut to 255 characters)
//   ..446 filler: bytes from a generator seeded with the NDB number (same food, same bytes)
using OldRecord = std::array<uint8_t, OldRecordSize>;
OldRecord MakeOldRecord(const Food& food);

// Creates the table `tableName` (data file only, 447-byte records, no keys) in the current
// folder through the engine and fills it by the plan; deleted slots are deleted through the
// engine after all slots are written, so they form a proper free chain. Starts and stops the
// engine itself. On failure returns false with a message (the engine's status code in it).
bool WriteOldTable(std::string_view tableName, const std::vector<Food>& foods, const SampleOptions& options,
                   std::string& error);

}  // namespace sample
