// The order of keys and of index entries (engine/key_order.h).
#include "engine/key_order.h"

#include <algorithm>
#include <cstring>

namespace engine {

// ---- Key order ----

int CompareKeys(const uint8_t* a, const uint8_t* b) {
    int lengthA = a[0], lengthB = b[0];
    int n = std::min(lengthA, lengthB);
    if (int c = std::memcmp(a + 1, b + 1, static_cast<size_t>(n)); c != 0) return c < 0 ? -1 : 1;  // unsigned bytes
    if (lengthA == lengthB) return 0;
    // The shared bytes are equal here, so the shorter key sorts first: "ab" before "abc".
    return lengthA < lengthB ? -1 : 1;
}

// Only the sign counts. Without duplicates, equal keys give 0 whatever their records, so an
// insertion is refused.
int32_t CompareEntries(const uint8_t* keyA, const uint8_t* keyB, int32_t recordA, bool allowDuplicates,
                       int32_t recordB) {
    int r = CompareKeys(keyA, keyB);
    // Unsigned subtraction avoids signed overflow; records 5 and 9 give -4.
    if (r == 0 && allowDuplicates)
        return static_cast<int32_t>(static_cast<uint32_t>(recordA) - static_cast<uint32_t>(recordB));
    return r;
}

}  // namespace engine
