// Old-layout usda6 tables for the conversion benchmark.
//
// The real sample (GenerateSampleTable): the food list as the demo table is made, with about 2%
// deleted slots and 0.1% records repeating an earlier NDB number.
//
// A synthetic table of N slots (GenerateSyntheticTable), deterministic by seed, modelled on the
// sample: slot i holds a nutrient record (sample::MakeOldRecord) whose
//   - code (key 2) is 5 characters of 0-9A-Z, ascending with random gaps like the NDB numbers
//     of the food list; about 0.1% of the records repeat the code of one of the three records
//     before them;
//   - short description (key 1) is 10..60 characters of words taken at random from the food
//     list's short descriptions; about 5% of the records repeat an earlier description;
//   - long description is that of a random food;
// and about 2% of the slots are deleted: their first word links the free chain (the first
// deleted slot ends it with -1, each later one names the one before), the header's free head
// names the last one, as DeleteRecord in ascending order leaves them.
// Data header (slot 0, 447 bytes, zero after byte 20):
//   0 int32 FreeHead | 4 int32 FreeCount | 8 int32 HighestSlot = N | 12 int32 SlotSize = 447
//   16 int32 KeyCount = 2 | 20 uint8 InUseByte = 0
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/sample_data.h"

namespace bench {

inline constexpr uint64_t SampleSize = 8789;  // foods in the list: that size is the real sample

// Both write `folder`/usda6.RWZ; on failure false with a message.
bool GenerateSampleTable(const std::vector<sample::Food>& foods, const std::string& folder, std::string& error);
bool GenerateSyntheticTable(const std::vector<sample::Food>& foods, uint64_t slots, uint64_t seed,
                            const std::string& folder, std::string& error);

}  // namespace bench
