// Key insertion: AddKey and its core InsertEntry.
//
// A B-tree of pages holding Capacity (even, at most 62) items each; every page but the root
// holds Capacity / 2 .. Capacity items, all leaves lie at one depth, and the items of a page and
// the subtrees between them are in strictly increasing entry order (CompareEntries). Insertion
// keeps all three:
// - The descent stops at an equal entry (refused, nothing changed) or below a leaf. The new entry
//   becomes the promoted item and climbs back up; a page with room takes it after the items that
//   sort before it (insertAfter).
// - A full page first hands items to a neighbour through their separator in the parent (the right
//   one, or the left one for the parent's last child) so that both end with about half of the
//   Capacity + n + 1 items between them; the overflow (the page's items with the promoted one in
//   place) gives the kept items, the new separator and the moved ones.
// - Otherwise the page splits: it keeps Capacity / 2 items, the next one is promoted to the parent
//   and a new right-hand page takes the Capacity / 2 after it (its LeftChild is the promoted
//   item's child).
// - A promoted item left over at the top becomes the only item of a new root whose LeftChild is
//   the old root (0 for an empty index): the tree grows only there, so leaves stay level.
// Journal mode: each page's before-image is journaled once before its first change; the key
// header's image (taken at the start) once, when the first page is taken, or at the end.
// Pages are not pinned: every level fetches its page again after the recursive call below it.
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "engine/engine.h"
#include "engine/format.h"
#include "engine/journal.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace engine {
namespace {

// Outcome: Refused once the descent meets an equal entry.
struct Insertion : EntryOperation {
    bool Promoting = false;  // Promoted still needs a place in the level above
    MemItem Promoted{};
    bool HeaderSaved = false;  // the key header's record is in the journal
    // The Capacity + 1 items of an overflowing page in order (item 1 at index 0). Filled whole
    // by GatherOverflow before anything reads it, so it is not cleared for every insertion.
    std::array<MemItem, MaxItemsPerPage + 1> Overflow;

    using EntryOperation::EntryOperation;
};

// Journal mode, after NewPage: the key header's before-image goes to the journal once, with
// the free-chain link of the page when it came from the chain (the allocator then takes no
// further page from that chain in this operation, so one link is all a rollback restores).
// The new page is marked as waiting for the journal like a journaled page: written before
// that record is on disk, it would put page bytes over the chain link a recovery needs.
bool JournalTakenPage(Insertion& op, uint8_t* page, SlotSource source) {
    if (!op.Table.JournalMode) return true;
    FrameOf(page)->JournalPending = true;
    if (!FirstHeaderMention(op)) return true;
    JournalHeader(op.Table, op.KeyNumber, op.Image, source == SlotSource::FreeChain ? op.Header.FreeHead : NoRelink);
    op.HeaderSaved = StatusOk;
    return StatusOk;
}

// The overflow's items lie back to back like a page's item places, so runs move in one copy.
static_assert(sizeof(std::array<MemItem, MaxItemsPerPage + 1>) == (MaxItemsPerPage + 1) * MemItemSize);

uint8_t* OverflowItem(Insertion& op, int i) { return op.Overflow[static_cast<size_t>(i - 1)].data(); }
MemItem& OverflowAt(Insertion& op, int i) { return op.Overflow[static_cast<size_t>(i - 1)]; }

// The overflow := the full page's items with the promoted item placed after item insertAfter.
void GatherOverflow(Insertion& op, const uint8_t* page, int insertAfter) {
    const int after = op.Capacity - insertAfter;  // items that sort after the promoted one
    if (insertAfter > 0)
        std::memcpy(OverflowItem(op, 1), Item(page, 1).data(), static_cast<size_t>(insertAfter) * MemItemSize);
    OverflowAt(op, insertAfter + 1) = op.Promoted;
    if (after > 0)
        std::memcpy(OverflowItem(op, insertAfter + 2), Item(page, insertAfter + 1).data(),
                    static_cast<size_t>(after) * MemItemSize);
}

// Overflow items from..from+count-1 into the page starting at item `to`.
void PlaceOverflow(Insertion& op, int from, uint8_t* page, int to, int count) {
    // The run lies within the overflow's Capacity + 1 items.
    assert(count <= 0 || (from >= 1 && from + count - 1 <= op.Capacity + 1));
    if (count > 0)
        std::memcpy(Item(page, to).data(), OverflowItem(op, from), static_cast<size_t>(count) * MemItemSize);
}

int AddedEntries(const Insertion& op) { return op.Outcome == KeyOutcome::Done ? 1 : 0; }

void SetChild(MemItem& item, int32_t child) { PutI32(item, ItemChildPage, child); }
int32_t ChildOf(const MemItem& item) { return GetI32(item, ItemChildPage); }

// To the right neighbour after separator `separatorAt` of the parent: the page keeps overflow
// items 1..kept, item kept + 1 becomes the separator, the neighbour gets the rest of the overflow,
// the old separator and its own items.
void ShiftRight(Insertion& op, uint8_t* page, uint8_t* parent, int separatorAt, uint8_t* sibling,
                int32_t siblingNumber) {
    const int capacity = op.Capacity, siblingCount = ItemCount(sibling);
    const int kept = (capacity + siblingCount + 2) / 2;
    const int moved = capacity - kept;  // overflow items kept + 2 .. Capacity + 1
    // The neighbour had room, and it ends with no more items than the page keeps.
    assert(siblingCount < capacity && moved >= 0 && siblingCount + moved + 1 <= capacity);
    MoveItems(sibling, 1, moved + 2, siblingCount);
    PlaceOverflow(op, kept + 2, sibling, 1, moved);
    MemItem oldSeparator = ReadItem(parent, separatorAt);
    SetChild(oldSeparator, LeftChild(sibling));
    CopyItem(sibling, moved + 1, oldSeparator);
    MemItem separator = OverflowAt(op, kept + 1);
    SetLeftChild(sibling, ChildOf(separator));
    SetChild(separator, siblingNumber);
    CopyItem(parent, separatorAt, separator);
    SetItemCount(sibling, static_cast<uint16_t>(siblingCount + moved + 1));
    PlaceOverflow(op, 1, page, 1, kept);
    SetItemCount(page, static_cast<uint16_t>(kept));
}

// To the left neighbour before separator `separatorAt`: the neighbour gets the old separator
// and overflow items 1..moved after its own items, item moved + 1 becomes the separator, the
// page keeps the rest of the overflow.
void ShiftLeft(Insertion& op, uint8_t* page, int32_t pageNumber, uint8_t* parent, int separatorAt,
               uint8_t* sibling) {
    const int capacity = op.Capacity, siblingCount = ItemCount(sibling);
    const int moved = (capacity + siblingCount + 3) / 2 - siblingCount - 2;
    const int kept = capacity - moved;  // overflow items moved + 2 .. Capacity + 1
    // The neighbour had room and ends with no more than Capacity; the page keeps at least half.
    assert(siblingCount < capacity && moved >= 0 && siblingCount + moved + 1 <= capacity);
    assert(kept >= capacity / 2);
    MemItem oldSeparator = ReadItem(parent, separatorAt);
    SetChild(oldSeparator, LeftChild(page));
    CopyItem(sibling, siblingCount + 1, oldSeparator);
    PlaceOverflow(op, 1, sibling, siblingCount + 2, moved);
    SetItemCount(sibling, static_cast<uint16_t>(siblingCount + moved + 1));
    MemItem separator = OverflowAt(op, moved + 1);
    SetLeftChild(page, ChildOf(separator));
    SetChild(separator, pageNumber);
    CopyItem(parent, separatorAt, separator);
    PlaceOverflow(op, moved + 2, page, 1, kept);
    SetItemCount(page, static_cast<uint16_t>(kept));
}

// The full page hands items to a neighbour with room. False without a failed status when there
// is no parent or the neighbour is full too (the caller splits).
bool ShiftToSibling(Insertion& op, uint8_t* page, int32_t pageNumber, int insertAfter, int position,
                    int32_t parentNumber) {
    if (parentNumber == 0) return false;
    uint8_t* parent = FetchPage(op, parentNumber);
    if (parent == nullptr) return false;
    const int parentCount = ItemCount(parent);
    if (position > parentCount) {
        FailDamaged("path position beyond the parent page's items");
        return false;
    }
    const bool right = position < parentCount;
    const int separatorAt = right ? position + 1 : position;
    const int32_t siblingNumber = right ? ItemChild(parent, separatorAt) : ChildAt(parent, position - 1);
    if (siblingNumber == pageNumber || siblingNumber == parentNumber) {
        FailDamaged("sibling page is the page itself or its parent");
        return false;
    }
    uint8_t* sibling = FetchPage(op, siblingNumber);
    if (sibling == nullptr || ItemCount(sibling) == op.Capacity) return false;
    if (!JournalOnce(op, parentNumber, parent) || !JournalOnce(op, siblingNumber, sibling)) return false;
    GatherOverflow(op, page, insertAfter);
    if (right)
        ShiftRight(op, page, parent, separatorAt, sibling, siblingNumber);
    else
        ShiftLeft(op, page, pageNumber, parent, separatorAt, sibling);
    MarkPageDirty(sibling);
    MarkPageDirty(parent);
    op.Promoting = false;
    return true;
}

// The page keeps the overflow's first half, the item after it is promoted and a new right-hand
// page takes the second half.
bool SplitPage(Insertion& op, uint8_t* page, int insertAfter) {
    int32_t newNumber = 0;
    SlotSource source{};
    uint8_t* fresh = NewPage(op.Table, newNumber, op.KeyNumber, &source);
    if (fresh == nullptr || !StatusOk) return false;
    if (!JournalTakenPage(op, fresh, source)) return false;
    GatherOverflow(op, page, insertAfter);
    const int splitAt = op.HalfCapacity;
    // Half, the promoted item and half again are the Capacity + 1 items of the overflow.
    assert(2 * splitAt + 1 == op.Capacity + 1);
    PlaceOverflow(op, 1, page, 1, splitAt);
    SetItemCount(page, static_cast<uint16_t>(splitAt));
    PlaceOverflow(op, splitAt + 2, fresh, 1, splitAt);
    SetItemCount(fresh, static_cast<uint16_t>(splitAt));
    MemItem promoted = OverflowAt(op, splitAt + 1);
    SetLeftChild(fresh, ChildOf(promoted));
    SetChild(promoted, newNumber);
    op.Promoted = promoted;
    MarkPageDirty(fresh);
    MarkPageDirty(page);
    return true;
}

// Inserts the promoted item after item insertAfter of the page.
bool InsertIntoPage(Insertion& op, int32_t pageNumber, int insertAfter, int position, int32_t parentNumber) {
    uint8_t* page = FetchPage(op, pageNumber);
    if (page == nullptr || !JournalOnce(op, pageNumber, page)) return false;
    const int count = ItemCount(page);
    if (insertAfter > count) {
        FailDamaged("insertion point beyond the page's items");
        return false;
    }
    if (count < op.Capacity) {
        MoveItems(page, insertAfter + 1, insertAfter + 2, count - insertAfter);
        CopyItem(page, insertAfter + 1, op.Promoted);
        SetItemCount(page, static_cast<uint16_t>(count + 1));
        op.Promoting = false;
        MarkPageDirty(page);
        return true;
    }
    if (ShiftToSibling(op, page, pageNumber, insertAfter, position, parentNumber)) {
        MarkPageDirty(page);
        return true;
    }
    if (!StatusOk) return false;
    return SplitPage(op, page, insertAfter);
}

bool SearchInsert(Insertion& op, int32_t pageNumber, int position, int32_t parentNumber, int depth) {
    if (pageNumber == 0) {  // below a leaf: the new entry starts its climb
        op.Promoting = true;
        op.Promoted.fill(0);
        PutI32(op.Promoted, ItemRecordRef, op.RecordNumber);
        std::memcpy(op.Promoted.data() + ItemKey, op.Key.Raw().data(), op.Key.Raw().size());
        return true;
    }
    if (!EnterLevel(op, pageNumber, depth)) return false;
    const uint8_t* page = FetchPage(op, pageNumber);
    ProbeResult probe;
    if (page == nullptr || !ProbePage(op, page, op.Key, op.RecordNumber, probe)) return false;
    if (probe.Match) {
        op.Outcome = KeyOutcome::Refused;
        op.Promoting = false;
        return true;
    }
    const int insertAfter = probe.Before;
    if (!SearchInsert(op, ChildAt(page, insertAfter), insertAfter, pageNumber, depth + 1)) return false;
    if (op.Promoting) return InsertIntoPage(op, pageNumber, insertAfter, position, parentNumber);
    return true;
}

bool GrowRoot(Insertion& op) {
    const int32_t oldRoot = op.Header.RootPage;
    int32_t newNumber = 0;
    SlotSource source{};
    uint8_t* root = NewPage(op.Table, newNumber, op.KeyNumber, &source);
    if (root == nullptr || !StatusOk) return false;
    op.Header.RootPage = newNumber;
    op.Header.HeaderDirty = true;
    if (!JournalTakenPage(op, root, source)) return false;
    SetItemCount(root, 1);
    SetLeftChild(root, oldRoot);
    CopyItem(root, 1, op.Promoted);
    MarkPageDirty(root);
    return true;
}

// Journal mode: the header record if no page was taken, then journal, pages, headers and the
// index file reach the disk.
bool CommitInsertion(Insertion& op) {
    if (FirstHeaderMention(op)) {
        JournalHeader(op.Table, op.KeyNumber, op.Image, NoRelink);
        if (!StatusOk) return false;
        op.HeaderSaved = true;
    }
    return CommitKeyChange(op, AddedEntries(op));
}

}  // namespace

namespace {

bool Insert(Insertion& op) {
    if (!SearchInsert(op, op.Header.RootPage, 0, 0, 1)) return false;
    if (op.Promoting && !GrowRoot(op)) return false;
    if (op.Table.JournalMode) return CommitInsertion(op);
    CountEntries(op, AddedEntries(op));
    return true;
}

// A page taken before the header's record reached the journal (its append failed) is not
// given back by the rollback: the key header in memory returns to its image here. Nothing of
// it reached the disk, and the rollback drops the taken page's frame unwritten.
void RestoreUnsavedHeader(Insertion& op) {
    HeaderInfo& h = op.Header;
    const HeaderFields image = DecodeKeyHeader(op.Image);
    h.FreeHead = image.FreeHead;
    h.FreeCount = image.FreeCount;
    h.HighestSlot = image.HighestSlot;
    h.RootPage = image.RootPage;
    h.EntryCount = image.EntryCount;
}

}  // namespace

KeyOutcome InsertEntry(TableHandle& table, uint16_t keyNumber, int32_t recordNumber, const KeyString& key) {
    Insertion op(table, keyNumber, recordNumber, key);
    // The entry count must be able to take one more (a damaged header may hold any value).
    if (!CapacityUsable(op.Header.ItemsPerPage)) {
        FailDamaged("key header gives too few items per page for a tree");
        return KeyOutcome::Failed;
    }
    if (op.Header.EntryCount == INT32_MAX) {
        FailDamaged("key header entry count cannot take one more");
        return KeyOutcome::Failed;
    }
    MarkInUse(table);
    if (!StatusOk) return KeyOutcome::Failed;
    if (table.JournalMode) op.Image = PackHeader(table, keyNumber);
    if (Insert(op)) return op.Outcome;
    if (!table.JournalMode) {
        // Abandoned part-way: pages and the key header in memory may be half changed, and
        // without the journal nothing takes them back.
        table.Unsound = true;
    } else if (!op.HeaderSaved) {
        RestoreUnsavedHeader(op);
    }
    return KeyOutcome::Failed;
}

void AddKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key) {
    const KeyString searchKey(key);
    if (EnterKeyCall(table, keyNumber)) {
        if (searchKey.Length() > table->Headers[keyNumber].KeyLength) {
            Fail(CodeKeyTooLong);
        } else {
            const KeyOutcome outcome = InsertEntry(*table, keyNumber, recordNumber, searchKey);
            if (table->JournalMode) EndJournaledKeyChange(*table, CodeAddKeyRolledBack);
            // A refused entry is reported once its (empty) change is committed.
            if (outcome == KeyOutcome::Refused && StatusOk) Fail(CodeKeyExists);
        }
    }
    LeaveCall(table);
}

}  // namespace engine
