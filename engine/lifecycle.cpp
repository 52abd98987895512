// Engine start and stop, the call guard, the list of open tables and the small accessors.
//
// Call guard, in this order (the first failing check decides):
//   1. ResetStatus
//   2. engine not started                                   -> 10455
//   3. null handle                                          -> 10445
//   4. NoTable                                              -> accepted (10445 when the
//                                                              requirements need a table)
//   5. handle without the open-table signature              -> 10445
//   6. NeedsWrite on a read-only table                      -> 10065
//   7. NeedsKeyNumber with key number 0 or above KeyCount   -> 10164
// On the way out a 10140 on a read-only table is reported as 10397.
#include <cstdlib>

#include "engine/engine.h"
#include "engine/page_pool.h"
#include "engine/status.h"
#include "engine/table_files.h"

namespace engine {

namespace {

constexpr int MinimumFrames = 8;

struct OpenTableNode {
    OpenTableNode* Next = nullptr;
    TableHandle* Table = nullptr;
};

OpenTableNode* OpenTables = nullptr;
ProgressHook Progress;

// At program end a still started engine closes its tables, so that what they hold in memory
// reaches their files; the pool is left to the end of the process.
void CloseTablesAtProgramEnd() {
    if (!EngineStarted) return;
    CloseAllTables();
    ResetStatus();
}

void RegisterProgramEndClose() {
    static bool registered = false;
    if (registered) return;
    registered = std::atexit(CloseTablesAtProgramEnd) == 0;
}

}  // namespace

void EmptyRecordHook(uint8_t*, int32_t, bool, int32_t) {}

void SetProgressHook(ProgressHook hook) { Progress = std::move(hook); }

const ProgressHook& CurrentProgressHook() { return Progress; }

uint16_t InitEngine(int32_t, int32_t pageCount) {
    if (EngineStarted) {
        Fail(CodeEngineStarted);
        return 0;
    }
    if (pageCount < MinimumFrames) {
        Fail(CodeTooFewFrames);
        return 0;
    }
    ResetStatus();
    OpenTables = nullptr;
    Progress = nullptr;
    AllocatePagePool(pageCount);
    if (PageFrameCount < MinimumFrames) {
        FreePagePool();
        Fail(CodePoolTooSmall);
        return 0;
    }
    EngineStarted = true;
    RegisterProgramEndClose();
    AssertStatusConsistent();
    return PageFrameCount;
}

bool RefuseIfStopped() {
    if (EngineStarted) return false;
    Fail(CodeEngineNotStarted);
    return true;
}

void ExitEngine() {
    ResetStatus();  // clears the previous operation's outcome
    if (RefuseIfStopped()) return;
    CloseAllTables();
    if (StatusOk) {
        EngineStarted = false;
        FreePagePool();
    }
    AssertStatusConsistent();
}

void CloseAllTables() {
    int32_t firstCode = 0;
    OpenTableNode* node = OpenTables;
    while (node != nullptr) {
        OpenTableNode* next = node->Next;
        TableHandle* table = node->Table;
        CloseTableCore(table);
        if (firstCode == 0) firstCode = StatusCode;
        ResetStatus();
        node = next;
    }
    Finish(firstCode);
}

void EnterCall(TableHandle* table, uint16_t requirements) {
    ResetStatus();  // clears the previous operation's outcome
    if (RefuseIfStopped()) return;
    if (table == nullptr) {
        Fail(CodeBadHandle);
        return;
    }
    // NoTable marks an operation without a table; one that needs a table cannot accept it.
    if (table == NoTable) {
        if ((requirements & (NeedsWrite | NeedsKeyNumber)) != 0) Fail(CodeBadHandle);
        return;
    }
    if (table->Signature != OpenTableSignature) {
        Fail(CodeBadHandle);
        return;
    }
    if ((requirements & NeedsWrite) != 0 && table->ReadOnly) {
        Fail(CodeReadOnlyTable);
        return;
    }
    uint8_t keyNumber = static_cast<uint8_t>(requirements & 0xFF);
    if ((requirements & NeedsKeyNumber) != 0 && (keyNumber == 0 || keyNumber > table->KeyCount))
        Fail(CodeBadKeyNumber);
}

namespace {
// 10140 on a read-only table is reported as 10397; a refused handle (10445) is never touched.
void ReportReadOnlyOsFailure(TableHandle* table) {
    if (!EngineStarted || StatusCode == CodeBadHandle) return;
    if (table == nullptr || table == NoTable) return;
    if (StatusCode == CodeOsFailure && table->ReadOnly) StatusCode = CodeReadOnlyOsFailure;
}
}  // namespace

void LeaveCall(TableHandle* table) {
    ReportReadOnlyOsFailure(table);
    AssertStatusConsistent();
}

void RegisterTable(TableHandle* table) {
    ResetStatus();  // clears the caller's outcome: the registration reports its own
    OpenTableNode* node = TryNew<OpenTableNode>();
    if (node == nullptr) {
        Fail(CodeNoMemoryOpen);
        return;
    }
    node->Table = table;
    OpenTableNode** link = &OpenTables;
    while (*link != nullptr) link = &(*link)->Next;
    *link = node;
}

void UnregisterTable(TableHandle* table) {
    ResetStatus();  // clears the caller's outcome: the unregistering reports its own
    for (OpenTableNode** link = &OpenTables; *link != nullptr; link = &(*link)->Next) {
        if ((*link)->Table != table) continue;
        OpenTableNode* node = *link;
        *link = node->Next;
        DeleteBlock(node);
        return;
    }
}

bool IsTableOpen(TableHandle* table) {
    for (OpenTableNode* node = OpenTables; node != nullptr; node = node->Next)
        if (node->Table == table) return true;
    return false;
}

size_t OpenTableCount() {
    size_t count = 0;
    for (OpenTableNode* node = OpenTables; node != nullptr; node = node->Next) ++count;
    return count;
}

namespace {
// The guard of the accessors, which read a table: NoTable is no table for them.
void EnterAccessor(TableHandle* table, uint16_t requirements = 0) {
    EnterCall(table, requirements);
    if (StatusOk && table == NoTable) Fail(CodeBadHandle);
}
}  // namespace

int32_t DataSlotCount(TableHandle* table) {
    EnterAccessor(table);
    int32_t count = StatusOk ? table->Headers[0].HighestSlot + 1 : 0;
    LeaveCall(table);
    return count;
}

int32_t DataRecordLength(TableHandle* table) {
    EnterAccessor(table);
    int32_t length = StatusOk ? table->Headers[0].SlotSize : 0;
    LeaveCall(table);
    return length;
}

uint16_t TableKeyCount(TableHandle* table) {
    EnterAccessor(table);
    const uint16_t count = StatusOk ? table->KeyCount : 0;
    LeaveCall(table);
    return count;
}

KeyFacts DescribeKey(TableHandle* table, uint16_t keyNumber) {
    EnterAccessor(table, NeedsKeyNumber | static_cast<uint8_t>(keyNumber));
    KeyFacts facts;
    if (StatusOk && keyNumber <= 0xFF) {
        const HeaderInfo& key = table->Headers[keyNumber];
        facts = {.KeyLength = key.KeyLength, .AllowDuplicates = key.AllowDuplicates, .EntryCount = key.EntryCount};
    } else if (StatusOk) {
        Fail(CodeBadKeyNumber);
    }
    LeaveCall(table);
    return facts;
}

int32_t* HighestRecordRef(TableHandle* table) {
    EnterAccessor(table);
    int32_t* counter = StatusOk ? &table->Headers[0].HighestSlot : nullptr;
    LeaveCall(table);
    return counter;
}

}  // namespace engine
