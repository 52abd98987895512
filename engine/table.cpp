// The header array of an open table: KeyCount + 1 HeaderInfo entries in one block, entry 0
// for the data file and entry n for key n.
#include "engine/table.h"

#include <memory>

#include "engine/status.h"

namespace engine {

void AllocateHeaders(TableHandle& table, int keyCount) {
    size_t entries = static_cast<size_t>(keyCount) + 1;
    void* block = TryAlloc(entries * sizeof(HeaderInfo));
    if (block == nullptr) {
        table.Headers = nullptr;
        Fail(CodeNoMemoryHeaders);
        return;
    }
    auto* headers = static_cast<HeaderInfo*>(block);
    for (size_t n = 0; n < entries; ++n) std::construct_at(headers + n);
    table.Headers = headers;
}

void FreeHeaders(TableHandle& table, int keyCount) {
    if (table.Headers == nullptr) return;
    std::destroy_n(table.Headers, static_cast<size_t>(keyCount) + 1);
    FreeBlock(table.Headers);
    table.Headers = nullptr;
}

}  // namespace engine
