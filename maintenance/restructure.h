// Restructure: rewrites a table's data file into a new record length through a converter,
// keeping the old data aside as the saved copy until the new table is complete.
#pragma once
#include <cstdint>
#include <string_view>

#include "engine/engine.h"

namespace engine {

void RestructureTable(std::string_view tableName, int32_t newLength, int32_t oldLength, bool variableRecords,
                      int32_t lengthDelta, const RecordConverter& converter, const RecordHook& hook,
                      int32_t hookValue);

}  // namespace engine
