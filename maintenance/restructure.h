// Restructure: rewrites a table's data file into a new record length through a converter,
// keeping the old data aside as the saved copy until the new table is complete.
// A batch operation: it makes no call-guard entry check of its own (see restructure.cpp).
#pragma once
#include <cstdint>
#include <string_view>

#include "engine/engine.h"

namespace engine {

void RestructureTable(std::string_view tableName, int32_t newLength, int32_t oldLength, bool variableRecords,
                      int32_t lengthDelta, const RecordConverter& converter, const RecordHook& hook,
                      int32_t hookValue);

// The same arguments by name, so a call site says what it asks for:
//   RestructureTable(name, {.NewLength = 550, .OldLength = 447, .Converter = Convert});
struct RestructureOptions {
    int32_t NewLength = 0;
    int32_t OldLength = 0;
    bool VariableRecords = false;
    int32_t LengthDelta = 0;  // variable records only: the new buffer's size rule
    RecordConverter Converter;
    RecordHook Hook = EmptyRecordHook;
    int32_t HookValue = 0;  // passed unchanged to every Hook call
};
inline void RestructureTable(std::string_view tableName, const RestructureOptions& options) {
    RestructureTable(tableName, options.NewLength, options.OldLength, options.VariableRecords, options.LengthDelta,
                     options.Converter, options.Hook, options.HookValue);
}

}  // namespace engine
