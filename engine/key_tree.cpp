// Shared steps of the key operations: page fetch with fit checks, the once-per-operation journal
// bookkeeping, the binary search inside a page, and whole-item moves.
//
// Binary search (the order of CompareEntries, search entry against item K):
//   1. L := 1, R := ItemCount.
//   2. Repeat: K := (L + R) div 2; c := compare; c <= 0: R := K - 1; c >= 0: L := K + 1;
//      until L > R.
//   3. R items sort before the entry (ProbeResult::Before); L - R > 1: item K = R + 1 equals
//      it. The entry's subtree is LeftChild (R = 0) or item R's ChildPage.
#include "engine/key_tree.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/engine.h"
#include "engine/journal.h"
#include "engine/le.h"
#include "engine/status.h"

namespace engine {

bool JournaledPages::Contains(int32_t n) const {
    return std::find(Numbers.begin(), Numbers.begin() + Count, n) != Numbers.begin() + Count;
}

bool JournaledPages::Add(int32_t n) {
    if (Contains(n) || Count >= static_cast<int>(Numbers.size())) return false;
    Numbers[Count++] = n;
    return true;
}

bool CapacityUsable(uint16_t itemsPerPage) {
    return itemsPerPage >= 2 && itemsPerPage <= MaxItemsPerPage && itemsPerPage % 2 == 0;
}

KeyOperation::KeyOperation(TableHandle& table, uint16_t keyNumber)
    : Table(table), KeyNumber(keyNumber), Header(table.Headers[keyNumber]),
      Capacity(table.Headers[keyNumber].ItemsPerPage), HalfCapacity(table.Headers[keyNumber].ItemsPerPage / 2) {}

bool EnterLevel(KeyOperation& op, int32_t pageNumber, int depth) {
    const auto onPath = op.Path.begin() + 1;
    if (depth < 1 || depth > MaxTreeDepth) {
        FailDamaged("key tree deeper than any tree the engine builds");
        return false;
    }
    if (std::find(onPath, onPath + (depth - 1), pageNumber) != onPath + (depth - 1)) {
        FailDamaged("key tree page met twice on one path (a cycle)");
        return false;
    }
    op.Path[depth] = pageNumber;
    return true;
}

uint8_t* FetchPage(KeyOperation& op, int32_t pageNumber, int minItems) {
    if (pageNumber < 1 || pageNumber > op.Header.HighestSlot) {
        FailDamaged("page number outside the key's pages");
        return nullptr;
    }
    uint8_t* page = GetPage(op.Table, pageNumber, op.KeyNumber);
    if (page == nullptr) return nullptr;
    const int count = ItemCount(page);
    if (count < minItems) {
        FailDamaged("page holds fewer items than its place in the tree needs");
        return nullptr;
    }
    if (count > op.Capacity) {
        FailDamaged("page holds more items than fit");
        return nullptr;
    }
    return page;
}

bool JournalOnce(KeyOperation& op, int32_t pageNumber, uint8_t* page) {
    if (!op.Table.JournalMode || op.Journaled.Contains(pageNumber)) return true;
    // A full list would let a page be journaled twice, the second image already changed.
    if (!op.Journaled.Add(pageNumber)) {
        FailDamaged("key change touches more pages than a sound tree can");
        return false;
    }
    JournalPage(page);
    return StatusOk;
}

bool FirstHeaderMention(KeyOperation& op) {
    return op.Table.JournalMode && op.Journaled.Add(HeaderMark);
}

void CountEntries(KeyOperation& op, int delta) {
    if (delta == 0) return;
    op.Header.EntryCount += delta;
    op.Header.HeaderDirty = true;
}

bool CommitKeyChange(KeyOperation& op, int entryDelta) {
    FlushJournal(op.Table, false);
    if (!StatusOk) return false;
    ClearJournalMarks();
    CountEntries(op, entryDelta);
    FlushIndex(op.Table, false);
    if (!StatusOk) return false;
    FlushIndexFile(op.Table);
    return StatusOk;
}

bool ProbePage(const KeyOperation& op, const uint8_t* page, const KeyString& key, int32_t record,
               ProbeResult& result) {
    const bool duplicates = op.Header.AllowDuplicates != 0;
    // The callers fetched the page with at least one item (FetchPage's fit check).
    assert(ItemCount(page) >= 1 && ItemCount(page) <= op.Capacity);
    int l = 1, r = ItemCount(page), k = 0;
    do {
        k = (l + r) / 2;
        auto item = Item(page, k);
        if (item[ItemKey] > op.Header.KeyLength) {
            FailDamaged("key longer than its key length");
            return false;
        }
        const int32_t c = CompareEntries(key.Raw().data(), item.data() + ItemKey, record, duplicates,
                                         GetI32(item, ItemRecordRef));
        if (c <= 0) r = k - 1;
        if (c >= 0) l = k + 1;
    } while (l <= r);
    // R items sort before the entry; an equal item K stands between R and L.
    assert(r >= 0 && r < l && l - r <= 2 && (l - r == 1 || r + 1 == k));
    result = {.Before = r, .Match = l - r > 1};
    return true;
}

bool EnterKeyCall(TableHandle* table, uint16_t keyNumber) {
    // The guard checks the low byte only; a larger number must not pass as a smaller one.
    const uint16_t guardKey = keyNumber > 0xFF ? 0 : keyNumber;
    EnterCall(table, static_cast<uint16_t>(NeedsWrite | NeedsKeyNumber | guardKey));
    if (StatusOk && table == NoTable) Fail(CodeBadHandle);  // the guard accepts it as "no table"
    return StatusOk;
}

void EndJournaledKeyChange(TableHandle& table, int32_t rolledBackCode) {
    // The status is false exactly when a code says why (a refused entry is no failure).
    assert(StatusOk == (StatusCode == 0));
    if (StatusOk) {
        // Done or refused (a refusal changed nothing and commits like a done change). The cut
        // starts from a clean status, so that a failure of it reports its own OS failure.
        ResetStatus();
        ResetJournal(table);
    } else {
        // The damage that ended the change (if any) still explains the rollback code; the
        // rollback itself starts from a reset status.
        const char* damage = DamageReason;
        RollBack(table);
        if (StatusOk) {
            Fail(rolledBackCode);
            DamageReason = damage;
        }
    }
    ClearJournalMarks();
}

int32_t ItemRecord(const uint8_t* page, int i) { return GetI32(Item(page, i), ItemRecordRef); }
int32_t ItemChild(const uint8_t* page, int i) { return GetI32(Item(page, i), ItemChildPage); }
void SetItemChild(uint8_t* page, int i, int32_t child) { PutI32(Item(page, i), ItemChildPage, child); }
int32_t ChildAt(const uint8_t* page, int c) { return c == 0 ? LeftChild(page) : ItemChild(page, c); }

void CopyItem(uint8_t* page, int i, const MemItem& item) { std::memcpy(Item(page, i).data(), item.data(), MemItemSize); }

MemItem ReadItem(const uint8_t* page, int i) {
    MemItem item;
    std::memcpy(item.data(), Item(page, i).data(), MemItemSize);
    return item;
}

namespace {
// Item places 1..MaxItemsPerPage make up a page in memory; a move never leaves them.
[[maybe_unused]] bool WithinPage(int first, int count) { return first >= 1 && first + count - 1 <= MaxItemsPerPage; }
}  // namespace

void MoveItems(uint8_t* page, int from, int to, int count) {
    if (count <= 0 || from == to) return;
    // Both runs lie within the page's item places.
    assert(WithinPage(from, count) && WithinPage(to, count));
    std::memmove(Item(page, to).data(), Item(page, from).data(), static_cast<size_t>(count) * MemItemSize);
}

void CopyItems(const uint8_t* source, int from, uint8_t* target, int to, int count) {
    if (count <= 0) return;
    // Both runs lie within the pages' item places.
    assert(WithinPage(from, count) && WithinPage(to, count));
    std::memcpy(Item(target, to).data(), Item(source, from).data(), static_cast<size_t>(count) * MemItemSize);
}

}  // namespace engine
