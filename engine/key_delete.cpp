// Key deletion: DeleteKey and its core RemoveEntry.
//
// The tree keeps the invariants stated in key_insert.cpp: every page but the root holds
// Capacity / 2 .. Capacity items, leaves lie at one depth, entries in strictly increasing order.
// - The descent stops below a leaf (the entry is absent, nothing changed) or at the entry. In a
//   leaf the item is removed; in an inner page it is replaced by its predecessor, the last item of
//   the rightmost leaf of its left subtree (TakePredecessor), which takes over the removed item's
//   ChildPage.
// - A page left with Capacity / 2 - 1 items (Underflow) is repaired by its parent with its right
//   neighbour, or the left one when it is the parent's last child. With n the neighbour's items,
//   moving = (n - Capacity / 2 + 1) div 2 items pass over through the separator (borrow) when
//   that is above 0; otherwise the two pages and the separator merge into one full page, the
//   emptied page goes to the free chain and the parent loses an item (and may underflow).
// - A root left with no item is freed and its LeftChild (0 for a leaf) becomes the root: the
//   tree shrinks only there, so leaves stay level.
// Journal mode: the key header's image goes to the journal first, each page's before-image
// once before its first change.
// Pages are not pinned: every level fetches its page again after the recursive call below it.
#include <cassert>

#include "engine/engine.h"
#include "engine/journal.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace engine {
namespace {

// Outcome: Refused once the descent passes below a leaf.
struct Removal : EntryOperation {
    bool Underflow = false;

    using EntryOperation::EntryOperation;
};

// FreePage writes the chain link into the page on disk at once. In journal mode the page's
// before-image must be on disk first, or a stop right after the write leaves a page that the
// journal cannot restore. (FreePage flushes too, but gives up the frame even when the flush
// failed; here a failed flush leaves the page in the pool until the rollback drops it.)
bool ReleasePage(uint8_t* page) {
    if (!FlushJournalBeforeWrite(*FrameOf(page))) return false;
    FreePage(page);
    return StatusOk;
}

bool Damaged(const char* reason) {
    FailDamaged(reason);
    return false;
}

// The end of a borrow: the neighbour of siblingCount items gave `moving` of them, one by way of
// the separator, to the page of Capacity / 2 - 1 items.
void EndBorrow(Removal& op, uint8_t* page, uint8_t* sibling, int siblingCount, int moving) {
    const int half = op.HalfCapacity;
    SetItemCount(sibling, static_cast<uint16_t>(siblingCount - moving));
    SetItemCount(page, static_cast<uint16_t>(half + moving - 1));
    // Both pages end with at least half a page.
    assert(siblingCount - moving >= half && half + moving - 1 >= half);
    op.Underflow = false;
}

// The page (child at `position` of the parent, Capacity / 2 - 1 items) borrows from or merges
// with its right neighbour, the child at position + 1.
bool RepairFromRight(Removal& op, uint8_t* parent, uint8_t* page, int position, int32_t siblingNumber,
                     uint8_t* sibling) {
    const int half = op.HalfCapacity, siblingCount = ItemCount(sibling), separatorAt = position + 1;
    const int moving = (siblingCount - half + 1) / 2;
    MemItem down = ReadItem(parent, separatorAt);
    PutI32(down, ItemChildPage, LeftChild(sibling));
    CopyItem(page, half, down);
    if (moving > 0) {
        CopyItems(sibling, 1, page, half + 1, moving - 1);
        MemItem up = ReadItem(sibling, moving);
        SetLeftChild(sibling, GetI32(up, ItemChildPage));
        PutI32(up, ItemChildPage, siblingNumber);
        CopyItem(parent, separatorAt, up);
        MoveItems(sibling, moving + 1, 1, siblingCount - moving);
        EndBorrow(op, page, sibling, siblingCount, moving);
        MarkPageDirty(sibling);
    } else {
        // The page's items, the separator and the neighbour's fill exactly one page.
        assert(half - 1 + 1 + siblingCount == op.Capacity);
        CopyItems(sibling, 1, page, half + 1, half);
        const int parentCount = ItemCount(parent);
        MoveItems(parent, separatorAt + 1, separatorAt, parentCount - separatorAt);
        SetItemCount(parent, static_cast<uint16_t>(parentCount - 1));
        SetItemCount(page, static_cast<uint16_t>(op.Capacity));
        if (!ReleasePage(sibling)) return false;
        op.Underflow = ItemCount(parent) < half;
    }
    MarkPageDirty(page);
    return true;
}

// The page is the parent's last child (position >= 1): it borrows from or merges into its left
// neighbour.
bool RepairFromLeft(Removal& op, uint8_t* parent, int32_t pageNumber, uint8_t* page, int position,
                    uint8_t* sibling) {
    const int half = op.HalfCapacity, siblingCount = ItemCount(sibling);
    const int moving = (siblingCount + 1 - half) / 2;
    if (moving > 0) {
        MoveItems(page, 1, moving + 1, half - 1);
        MemItem down = ReadItem(parent, position);
        PutI32(down, ItemChildPage, LeftChild(page));
        CopyItem(page, moving, down);
        CopyItems(sibling, siblingCount - moving + 2, page, 1, moving - 1);
        MemItem up = ReadItem(sibling, siblingCount - moving + 1);
        SetLeftChild(page, GetI32(up, ItemChildPage));
        PutI32(up, ItemChildPage, pageNumber);
        CopyItem(parent, position, up);
        EndBorrow(op, page, sibling, siblingCount, moving);
        MarkPageDirty(page);
    } else {
        // The neighbour's items, the separator and the page's fill exactly one page.
        assert(siblingCount + 1 + half - 1 == op.Capacity);
        MemItem down = ReadItem(parent, position);
        PutI32(down, ItemChildPage, LeftChild(page));
        CopyItem(sibling, siblingCount + 1, down);
        CopyItems(page, 1, sibling, siblingCount + 2, half - 1);
        SetItemCount(sibling, static_cast<uint16_t>(op.Capacity));
        SetItemCount(parent, static_cast<uint16_t>(ItemCount(parent) - 1));
        if (!ReleasePage(page)) return false;
        op.Underflow = ItemCount(parent) < half;
    }
    MarkPageDirty(sibling);
    return true;
}

// The child at `position` of the parent holds Capacity / 2 - 1 items.
bool RepairUnderflow(Removal& op, int32_t parentNumber, int32_t pageNumber, int position) {
    uint8_t* parent = FetchPage(op, parentNumber);
    if (parent == nullptr) return false;
    uint8_t* page = FetchPage(op, pageNumber, 0);
    if (page == nullptr) return false;
    const int parentCount = ItemCount(parent);
    if (position > parentCount) return Damaged("path position beyond the parent page's items");
    if (ItemCount(page) != op.HalfCapacity - 1) return Damaged("underfull page is not one item below half full");
    const bool right = position < parentCount;
    const int32_t siblingNumber = right ? ItemChild(parent, position + 1) : ChildAt(parent, position - 1);
    if (siblingNumber == parentNumber || siblingNumber == pageNumber)
        return Damaged("sibling page is the page itself or its parent");
    uint8_t* sibling = FetchPage(op, siblingNumber, op.HalfCapacity);
    if (sibling == nullptr) return false;
    if (!JournalOnce(op, parentNumber, parent) || !JournalOnce(op, pageNumber, page) ||
        !JournalOnce(op, siblingNumber, sibling))
        return false;
    const bool repaired = right ? RepairFromRight(op, parent, page, position, siblingNumber, sibling)
                                : RepairFromLeft(op, parent, pageNumber, page, position, sibling);
    if (!repaired) return false;
    MarkPageDirty(parent);
    return true;
}

// Replaces item `itemAt` of page targetNumber by the greatest entry of the subtree at pageNumber.
bool TakePredecessor(Removal& op, int32_t pageNumber, int32_t targetNumber, int itemAt, int depth) {
    if (!EnterLevel(op, pageNumber, depth)) return false;
    uint8_t* page = FetchPage(op, pageNumber);
    if (page == nullptr) return false;
    const int count = ItemCount(page);
    const int32_t lastChild = ItemChild(page, count);
    if (lastChild != 0) {
        if (!TakePredecessor(op, lastChild, targetNumber, itemAt, depth + 1)) return false;
        return !op.Underflow || RepairUnderflow(op, pageNumber, lastChild, count);
    }
    uint8_t* target = FetchPage(op, targetNumber);
    if (target == nullptr) return false;
    if (itemAt > ItemCount(target)) return Damaged("item position beyond the page's items");
    if (!JournalOnce(op, targetNumber, target) || !JournalOnce(op, pageNumber, page)) return false;
    MemItem predecessor = ReadItem(page, count);
    PutI32(predecessor, ItemChildPage, ItemChild(target, itemAt));
    CopyItem(target, itemAt, predecessor);
    SetItemCount(page, static_cast<uint16_t>(count - 1));
    op.Underflow = count - 1 < op.HalfCapacity;
    MarkPageDirty(target);
    MarkPageDirty(page);
    return true;
}

bool SearchRemove(Removal& op, int32_t pageNumber, int depth) {
    if (pageNumber == 0) {  // below a leaf: the entry is absent
        op.Outcome = KeyOutcome::Refused;
        op.Underflow = false;
        return true;
    }
    if (!EnterLevel(op, pageNumber, depth)) return false;
    uint8_t* page = FetchPage(op, pageNumber);
    ProbeResult probe;
    if (page == nullptr || !ProbePage(op, page, op.Key, op.RecordNumber, probe)) return false;
    const int32_t child = ChildAt(page, probe.Before);
    if (probe.Match && child == 0) {
        if (!JournalOnce(op, pageNumber, page)) return false;
        const int count = ItemCount(page) - 1, removed = probe.EqualAt();
        SetItemCount(page, static_cast<uint16_t>(count));
        op.Underflow = count < op.HalfCapacity;
        MoveItems(page, removed + 1, removed, count - removed + 1);
        MarkPageDirty(page);
        return true;
    }
    const bool descended = probe.Match ? TakePredecessor(op, child, pageNumber, probe.EqualAt(), depth + 1)
                                         : SearchRemove(op, child, depth + 1);
    if (!descended) return false;
    return !op.Underflow || RepairUnderflow(op, pageNumber, child, probe.Before);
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
    return ReleasePage(root);
}

bool RemoveFromTree(Removal& op) {
    if (!SearchRemove(op, op.Header.RootPage, 1)) return false;
    if (op.Underflow && !ShrinkRoot(op)) return false;
    const int removed = op.Outcome == KeyOutcome::Done ? -1 : 0;
    if (op.Table.JournalMode) return CommitKeyChange(op, removed);
    CountEntries(op, removed);
    return true;
}

}  // namespace

KeyOutcome RemoveEntry(TableHandle& table, uint16_t keyNumber, int32_t recordNumber, const KeyString& key) {
    Removal op(table, keyNumber, recordNumber, key);
    // A tree with entries and an entry count below one is damaged: removing an entry would drive
    // the count below zero, which no open accepts.
    const bool countBroken = op.Header.RootPage != 0 && op.Header.EntryCount < 1;
    if (!CapacityUsable(op.Header.ItemsPerPage)) {
        FailDamaged("key header gives too few items per page for a tree");
        return KeyOutcome::Failed;
    }
    if (countBroken) {
        FailDamaged("key tree has a root but its entry count is below one");
        return KeyOutcome::Failed;
    }
    MarkInUse(table);
    if (!StatusOk) return KeyOutcome::Failed;
    if (table.JournalMode) {
        op.Journaled.Add(HeaderMark);
        op.Image = PackHeader(table, keyNumber);
        JournalHeader(table, keyNumber, op.Image, NoRelink);
        if (!StatusOk) return KeyOutcome::Failed;
    }
    if (RemoveFromTree(op)) return op.Outcome;
    // Abandoned part-way: pages and the key header in memory may be half changed, and without
    // the journal nothing takes them back.
    if (!table.JournalMode) table.Unsound = true;
    return KeyOutcome::Failed;
}

void DeleteKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key) {
    const KeyString searchKey(key);
    if (EnterKeyCall(table, keyNumber)) {
        const KeyOutcome outcome = RemoveEntry(*table, keyNumber, recordNumber, searchKey);
        if (table->JournalMode) EndJournaledKeyChange(*table, CodeDeleteKeyRolledBack);
        // A refused removal is reported once its (empty) change is committed.
        if (outcome == KeyOutcome::Refused && StatusOk) Fail(CodeKeyNotFound);
    }
    LeaveCall(table);
}

}  // namespace engine
