// Integrity check of one key's B-tree: reads through the pool, writes nothing, and reports the
// first violation it meets. Every walk is bounded by counts already trusted (HighestSlot), so a
// damaged tree or chain ends the walk instead of looping.
#pragma once
#include <cstdint>
#include <string>

#include "engine/table.h"

namespace engine {

struct IndexCheckResult {
    bool Sound = false;
    std::string Problem;      // first violation found (empty when sound)
    int Depth = 0;            // levels of the tree (0 = empty)
    int32_t TreePages = 0;    // pages reached from the root
    int32_t FreePages = 0;    // pages on the free chain
    int64_t Entries = 0;      // entries found in the tree: the sum of ItemCount over its pages
};

// For key keyNumber (1..KeyCount) of an open table. The engine status is left as the check
// found it after the last page access (callers look at the result, not the status).
IndexCheckResult CheckIndex(TableHandle& table, uint16_t keyNumber);

}  // namespace engine
