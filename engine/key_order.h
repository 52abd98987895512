// The order of the keys of an index and of its entries; the key tree searches and splits by it.
#pragma once
#include <cstdint>

namespace engine {

// Keys are length-prefixed (length byte, then characters). -1, 0 or +1.
int CompareKeys(const uint8_t* a, const uint8_t* b);
int32_t CompareEntries(const uint8_t* keyA, const uint8_t* keyB, int32_t recordA, bool allowDuplicates,
                       int32_t recordB);

}  // namespace engine
