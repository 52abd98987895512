// Reindex: rebuilds every index of a table from its data file, reporting refused keys in the
// message file (and deleting their records when asked).
// A batch operation: it makes no call-guard entry check of its own (see reindex.cpp).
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

// The same arguments by name, so a call site says what it asks for:
//   ReindexTable(name, {.KeyCount = 2, .Keys = keys, .Builder = Build, .DeleteFailedRecords = true}, written);
// messageFileWritten tells afterwards whether a message file was created.
struct ReindexOptions {
    uint16_t KeyCount = 0;
    KeyDefinitions Keys{};
    bool VariableRecords = false;
    KeyBuilder Builder;
    bool DeleteFailedRecords = false;  // a record whose key is refused is dumped and deleted
    RecordHook Hook = EmptyRecordHook;
    int32_t HookValue = 0;  // passed unchanged to every Hook call
};
inline void ReindexTable(std::string_view tableName, const ReindexOptions& options, bool& messageFileWritten) {
    ReindexTable(tableName, options.KeyCount, options.Keys, options.VariableRecords, options.Builder,
                 options.DeleteFailedRecords, messageFileWritten, options.Hook, options.HookValue);
}

}  // namespace engine
