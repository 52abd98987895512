// Key deletion: DeleteKey and its core RemoveEntry.
//
// RemoveEntry(key, record), M = ItemsPerPage, hM = M / 2:
//   1. Descend with the binary search of each page (key_tree.cpp). Reaching below a leaf: the
//      entry is absent, nothing has changed.
//   2. Found in a leaf: the item is removed. Found in an inner page: it is replaced by its
//      predecessor, the last item of the rightmost leaf of its left subtree (TakePredecessor),
//      which takes over the removed item's ChildPage.
//   3. A page left with hM - 1 items (Underflow) is repaired by its parent with the right
//      neighbour, or the left one when it is the parent's last child; n = the neighbour's count:
//        k = (n - hM + 1) div 2 > 0: k items move over through the parent's separator (borrow);
//        k = 0: the two pages and the separator merge into one page of M items, the emptied
//        page goes to the free chain and the parent loses an item (it may underflow in turn).
//   4. A root left with no item is freed; its LeftChild (0 for a leaf) becomes the root.
//   Journal mode: the key header's image goes to the journal first, each page's before-image
//   once before its first change.
// Pages are not pinned: every level fetches its page again after the recursive call below it.
#include "engine/engine.h"
#include "engine/journal.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace engine {
namespace {

struct Removal : KeyOperation {
    int32_t RecordNumber;
    const KeyString& Key;
    bool Found = true;
    bool Underflow = false;

    Removal(TableHandle& table, uint16_t keyNumber, int32_t record, const KeyString& key)
        : KeyOperation(table, keyNumber), RecordNumber(record), Key(key) {}
};

// FreePage writes the chain link into the page on disk at once. In journal mode the page's
// before-image must be on disk first, or a stop right after the write leaves a page that the
// journal cannot restore.
bool ReleasePage(Removal& op, uint8_t* page) {
    if (op.Table.JournalMode && FrameOf(page)->JournalPending) {
        FlushJournal(op.Table, true);
        if (!StatusOk) return false;
        ClearJournalMarks();
    }
    FreePage(page);
    return StatusOk;
}

bool Damaged() {
    Fail(CodeDamagedTable);
    return false;
}

// B (child at position c of A, holding hM - 1 items) borrows from or merges with its right
// neighbour S, the child at position s = c + 1.
bool RepairFromRight(Removal& op, uint8_t* a, uint8_t* b, int c, int32_t sNumber, uint8_t* s) {
    const int hM = op.HalfM, n = ItemCount(s), sep = c + 1;
    const int k = (n - hM + 1) / 2;
    MemItem down = ReadItem(a, sep);
    PutI32(down, ItemChildPage, LeftChild(s));
    CopyItem(b, hM, down);
    if (k > 0) {
        CopyItems(s, 1, b, hM + 1, k - 1);
        MemItem up = ReadItem(s, k);
        SetLeftChild(s, GetI32(up, ItemChildPage));
        PutI32(up, ItemChildPage, sNumber);
        CopyItem(a, sep, up);
        MoveItems(s, k + 1, 1, n - k);
        SetItemCount(s, static_cast<uint16_t>(n - k));
        SetItemCount(b, static_cast<uint16_t>(hM + k - 1));
        op.Underflow = false;
        MarkPageDirty(s);
    } else {
        CopyItems(s, 1, b, hM + 1, hM);
        const int aCount = ItemCount(a);
        MoveItems(a, sep + 1, sep, aCount - sep);
        SetItemCount(a, static_cast<uint16_t>(aCount - 1));
        SetItemCount(b, static_cast<uint16_t>(op.M));
        if (!ReleasePage(op, s)) return false;
        op.Underflow = ItemCount(a) < hM;
    }
    MarkPageDirty(b);
    return true;
}

// B is A's last child (position c >= 1): it borrows from or merges into its left neighbour S.
bool RepairFromLeft(Removal& op, uint8_t* a, int32_t bNumber, uint8_t* b, int c, uint8_t* s) {
    const int hM = op.HalfM, n = ItemCount(s);
    const int k = (n + 1 - hM) / 2;
    if (k > 0) {
        MoveItems(b, 1, k + 1, hM - 1);
        MemItem down = ReadItem(a, c);
        PutI32(down, ItemChildPage, LeftChild(b));
        CopyItem(b, k, down);
        CopyItems(s, n - k + 2, b, 1, k - 1);
        MemItem up = ReadItem(s, n - k + 1);
        SetLeftChild(b, GetI32(up, ItemChildPage));
        PutI32(up, ItemChildPage, bNumber);
        CopyItem(a, c, up);
        SetItemCount(s, static_cast<uint16_t>(n - k));
        SetItemCount(b, static_cast<uint16_t>(hM + k - 1));
        op.Underflow = false;
        MarkPageDirty(b);
    } else {
        MemItem down = ReadItem(a, c);
        PutI32(down, ItemChildPage, LeftChild(b));
        CopyItem(s, n + 1, down);
        CopyItems(b, 1, s, n + 2, hM - 1);
        SetItemCount(s, static_cast<uint16_t>(op.M));
        SetItemCount(a, static_cast<uint16_t>(ItemCount(a) - 1));
        if (!ReleasePage(op, b)) return false;
        op.Underflow = ItemCount(a) < hM;
    }
    MarkPageDirty(s);
    return true;
}

// Child B at position c of A holds hM - 1 items.
bool RepairUnderflow(Removal& op, int32_t aNumber, int32_t bNumber, int c) {
    uint8_t* a = FetchPage(op, aNumber);
    if (a == nullptr) return false;
    uint8_t* b = FetchPage(op, bNumber, 0);
    if (b == nullptr) return false;
    const int aCount = ItemCount(a);
    if (c > aCount || ItemCount(b) != op.HalfM - 1) return Damaged();
    const bool right = c < aCount;
    const int32_t sNumber = right ? ItemChild(a, c + 1) : ChildAt(a, c - 1);
    if (sNumber == aNumber || sNumber == bNumber) return Damaged();
    uint8_t* s = FetchPage(op, sNumber, op.HalfM);
    if (s == nullptr) return false;
    if (!JournalOnce(op, aNumber, a) || !JournalOnce(op, bNumber, b) || !JournalOnce(op, sNumber, s)) return false;
    const bool repaired = right ? RepairFromRight(op, a, b, c, sNumber, s) : RepairFromLeft(op, a, bNumber, b, c, s);
    if (!repaired) return false;
    MarkPageDirty(a);
    return true;
}

// Replaces item k of page aNumber by the greatest entry of the subtree at pNumber.
bool TakePredecessor(Removal& op, int32_t pNumber, int32_t aNumber, int k, int depth) {
    if (!EnterLevel(op, pNumber, depth)) return false;
    uint8_t* p = FetchPage(op, pNumber);
    if (p == nullptr) return false;
    const int n = ItemCount(p);
    const int32_t b = ItemChild(p, n);
    if (b != 0) {
        if (!TakePredecessor(op, b, aNumber, k, depth + 1)) return false;
        return !op.Underflow || RepairUnderflow(op, pNumber, b, n);
    }
    uint8_t* a = FetchPage(op, aNumber);
    if (a == nullptr) return false;
    if (k > ItemCount(a)) return Damaged();
    if (!JournalOnce(op, aNumber, a) || !JournalOnce(op, pNumber, p)) return false;
    MemItem predecessor = ReadItem(p, n);
    PutI32(predecessor, ItemChildPage, ItemChild(a, k));
    CopyItem(a, k, predecessor);
    SetItemCount(p, static_cast<uint16_t>(n - 1));
    op.Underflow = n - 1 < op.HalfM;
    MarkPageDirty(a);
    MarkPageDirty(p);
    return true;
}

bool SearchRemove(Removal& op, int32_t aNumber, int depth) {
    if (aNumber == 0) {
        op.Found = false;
        op.Underflow = false;
        return true;
    }
    if (!EnterLevel(op, aNumber, depth)) return false;
    uint8_t* a = FetchPage(op, aNumber);
    ProbeResult probe;
    if (a == nullptr || !ProbePage(op, a, op.Key, op.RecordNumber, probe)) return false;
    const int32_t child = ChildAt(a, probe.R);
    if (probe.Equal() && child == 0) {
        if (!JournalOnce(op, aNumber, a)) return false;
        const int count = ItemCount(a) - 1;
        SetItemCount(a, static_cast<uint16_t>(count));
        op.Underflow = count < op.HalfM;
        MoveItems(a, probe.K + 1, probe.K, count - probe.K + 1);
        MarkPageDirty(a);
        return true;
    }
    const bool descended = probe.Equal() ? TakePredecessor(op, child, aNumber, probe.K, depth + 1)
                                         : SearchRemove(op, child, depth + 1);
    if (!descended) return false;
    return !op.Underflow || RepairUnderflow(op, aNumber, child, probe.R);
}

// A root without items gives way to its only child (none for a leaf: the index is empty).
bool ShrinkRoot(Removal& op) {
    const int32_t rootNumber = op.Header.RootPage;
    uint8_t* root = FetchPage(op, rootNumber, 0);
    if (root == nullptr) return false;
    if (ItemCount(root) != 0) return true;
    if (!JournalOnce(op, rootNumber, root)) return false;
    op.Header.RootPage = LeftChild(root);
    op.Header.HeaderDirty = true;
    return ReleasePage(op, root);
}

void CountRemoval(Removal& op) {
    if (!op.Found) return;
    op.Header.EntryCount -= 1;
    op.Header.HeaderDirty = true;
}

bool CommitRemoval(Removal& op) {
    FlushJournal(op.Table, false);
    if (!StatusOk) return false;
    ClearJournalMarks();
    CountRemoval(op);
    FlushIndex(op.Table, false);
    if (!StatusOk) return false;
    FlushIndexFile(op.Table);
    return StatusOk;
}

bool RemoveFromTree(Removal& op) {
    if (!SearchRemove(op, op.Header.RootPage, 1)) return false;
    if (op.Underflow && !ShrinkRoot(op)) return false;
    if (op.Table.JournalMode) return CommitRemoval(op);
    CountRemoval(op);
    return true;
}

}  // namespace

void RemoveEntry(TableHandle& table, uint16_t keyNumber, int32_t recordNumber, const KeyString& key) {
    Removal op(table, keyNumber, recordNumber, key);
    // A tree with entries and an entry count below one is damaged: removing an entry would drive
    // the count below zero, which no open accepts.
    const bool countBroken = op.Header.RootPage != 0 && op.Header.EntryCount < 1;
    if (!CapacityUsable(op.Header.ItemsPerPage) || countBroken) {
        Fail(CodeDamagedTable);
        return;
    }
    MarkInUse(table);
    if (!StatusOk) return;
    if (table.JournalMode) {
        op.Journaled.Add(HeaderMark);
        op.Image = PackHeader(table, keyNumber);
        JournalHeader(table, keyNumber, op.Image, NoRelink);
        if (!StatusOk) return;
    }
    if (!RemoveFromTree(op)) {
        // Abandoned part-way: pages and the key header in memory may be half changed, and
        // without the journal nothing takes them back.
        if (!table.JournalMode) table.Unsound = true;
        return;
    }
    StatusOk = op.Found;
}

void DeleteKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key) {
    const KeyString searchKey(key);
    // The guard checks the low byte only; a larger number must not pass as a smaller one.
    const uint16_t guardKey = keyNumber > 0xFF ? 0 : keyNumber;
    EnterCall(table, static_cast<uint16_t>(NeedsWrite | NeedsKeyNumber | guardKey));
    if (StatusOk && table == NoTable) Fail(CodeBadHandle);  // the guard accepts it as "no table"
    if (StatusOk) {
        RemoveEntry(*table, keyNumber, recordNumber, searchKey);
        if (table->JournalMode) {
            if (StatusCode == 0) {
                // A refused entry (StatusOk false without a code) changed nothing and commits
                // like an added one; the cut needs a clean status, or the journal would keep
                // records that make a later read-only open refuse the table.
                const bool done = StatusOk;
                ResetStatus();
                ResetJournal(*table);
                if (StatusOk && !done) StatusOk = false;
            } else {
                RollBack(*table);
                if (StatusOk) Fail(CodeDeleteKeyRolledBack);
            }
            ClearJournalMarks();
        }
        if (!StatusOk && StatusCode == 0) StatusCode = CodeKeyNotFound;
    }
    LeaveCall(table);
}

}  // namespace engine
