// B-tree key insertion and deletion (internal cores; AddKey/DeleteKey are in engine.h).
#pragma once
#include <array>
#include <cstdint>

#include "engine/short_string.h"
#include "engine/table.h"

namespace engine {

inline constexpr int32_t HeaderMark = -2;

// Pages (and HeaderMark) whose before-images went to the journal in the current operation.
struct JournaledPages {
    std::array<int32_t, 29> Numbers{};
    int Count = 0;
    bool Contains(int32_t n) const;
    // True when n was absent and has been added.
    bool Add(int32_t n);
};

// How an insertion or removal of one entry ended. A refusal (the entry is there already for an
// insertion, absent for a removal) changed nothing and leaves the status untouched; AddKey and
// DeleteKey turn it into its code.
enum class KeyOutcome {
    Failed,   // the status failed with the code that says why
    Done,     // the entry went in (or out)
    Refused,  // nothing to do: an equal entry exists, or no such entry
};

KeyOutcome InsertEntry(TableHandle& table, uint16_t keyNumber, int32_t recordNumber, const KeyString& key);
KeyOutcome RemoveEntry(TableHandle& table, uint16_t keyNumber, int32_t recordNumber, const KeyString& key);

}  // namespace engine
