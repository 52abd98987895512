// Reindex: rebuilds every index of a table from its data file, reporting refused keys in the
// message file (and deleting their records when asked).
#pragma once
#include <cstdint>
#include <string_view>

#include "engine/engine.h"

namespace engine {

// Engine-wide: when false, an empty key gets no entry and no message.
inline bool AddEmptyKeys = true;

void ReindexTable(std::string_view tableName, uint16_t keyCount, const KeyDefinitions& keyDefinitions,
                  bool variableRecords, const KeyBuilder& builder, bool deleteFailedRecords,
                  bool& messageFileWritten, const RecordHook& hook, int32_t hookValue);

}  // namespace engine
