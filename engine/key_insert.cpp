// Key insertion: AddKey and its core InsertEntry.
//
// InsertEntry(key, record):
//   1. Descend from the root with the binary search of each page (key_tree.cpp). An equal entry
//      ends the operation as refused; nothing has changed.
//   2. Below a leaf the new entry becomes the PushedItem (child 0) and climbs back up:
//      a page with room takes it after its item R (the count of items sorting before it).
//   3. A full page with a parent first shifts into one neighbour: the right one, or the left one
//      when the page is its parent's last child. With Q = the page's M items plus the pushed one
//      and n = the neighbour's count, the page keeps ceil((M + n + 1) / 2) of the M + n + 1 items
//      other than the new separator and the neighbour gets the rest, the old separator included.
//   4. Otherwise the page splits: it keeps Q[1..h] (h = M / 2), Q[h+1] becomes the PushedItem
//      for the parent, a new right-hand page gets Q[h+2..M+1] with LeftChild = Q[h+1]'s child.
//   5. A PushedItem left over at the top becomes the only item of a new root whose LeftChild is
//      the old root (0 for an empty index).
//   Journal mode: each page's before-image is journaled once before its first change; the key
//   header's image (taken at the start) once, when the first page is taken, or at the end.
// Pages are not pinned: every level fetches its page again after the recursive call below it.
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/engine.h"
#include "engine/journal.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace engine {
namespace {

struct Insertion : KeyOperation {
    int32_t RecordNumber;
    const KeyString& Key;
    bool Added = true;
    bool Grew = false;
    MemItem Pushed{};
    bool HeaderSaved = false;  // the key header's record is in the journal
    // The M + 1 items of an overflowing page in order (Q[1] at index 0). Filled whole by
    // GatherOverflow before anything reads it, so it is not cleared for every insertion.
    std::array<MemItem, MaxItemsPerPage + 1> Q;

    Insertion(TableHandle& table, uint16_t keyNumber, int32_t record, const KeyString& key)
        : KeyOperation(table, keyNumber), RecordNumber(record), Key(key) {}
};

// Journal mode, after NewPage: the key header's before-image goes to the journal once, with
// the free-chain link of the page when it came from the chain (the allocator then takes no
// further page from that chain in this operation, so one link is all a rollback restores).
bool JournalTakenPage(Insertion& op) {
    if (!FirstHeaderMention(op)) return true;
    JournalHeader(op.Table, op.KeyNumber, op.Image, op.Header.SlotReused ? op.Header.FreeHead : NoRelink);
    op.HeaderSaved = StatusOk;
    return StatusOk;
}

// Q's items lie back to back like a page's item places, so runs of items move in one copy.
static_assert(sizeof(std::array<MemItem, MaxItemsPerPage + 1>) == (MaxItemsPerPage + 1) * MemItemSize);

uint8_t* QItem(Insertion& op, int i) { return op.Q[static_cast<size_t>(i - 1)].data(); }

// Q := the page's M items with the pushed item placed after item r.
void GatherOverflow(Insertion& op, const uint8_t* page, int r) {
    if (r > 0) std::memcpy(QItem(op, 1), Item(page, 1).data(), static_cast<size_t>(r) * MemItemSize);
    op.Q[static_cast<size_t>(r)] = op.Pushed;
    if (op.M > r) std::memcpy(QItem(op, r + 2), Item(page, r + 1).data(), static_cast<size_t>(op.M - r) * MemItemSize);
}

// Q[from..from+count-1] (1-based) into the page starting at item `to`.
void PlaceQ(Insertion& op, int from, uint8_t* page, int to, int count) {
    if (count > 0) std::memcpy(Item(page, to).data(), QItem(op, from), static_cast<size_t>(count) * MemItemSize);
}

void SetChild(MemItem& item, int32_t child) { PutI32(item, ItemChildPage, child); }
int32_t ChildOf(const MemItem& item) { return GetI32(item, ItemChildPage); }

// Right neighbour S after separator s of parent A: the page keeps Q[1..c], Q[c+1] separates,
// S gets Q[c+2..M+1], the old separator E and its own n items.
void ShiftRight(Insertion& op, uint8_t* page, uint8_t* parent, int s, uint8_t* sibling, int32_t siblingNumber) {
    const int m = op.M, n = ItemCount(sibling);
    const int c = (m + n + 2) / 2;
    const int moved = m - c;  // Q[c+2..M+1]
    MoveItems(sibling, 1, moved + 2, n);
    PlaceQ(op, c + 2, sibling, 1, moved);
    MemItem e = ReadItem(parent, s);
    SetChild(e, LeftChild(sibling));
    CopyItem(sibling, moved + 1, e);
    MemItem separator = op.Q[c];
    SetLeftChild(sibling, ChildOf(separator));
    SetChild(separator, siblingNumber);
    CopyItem(parent, s, separator);
    SetItemCount(sibling, static_cast<uint16_t>(n + moved + 1));
    PlaceQ(op, 1, page, 1, c);
    SetItemCount(page, static_cast<uint16_t>(c));
}

// Left neighbour S before separator s: S gets E and Q[1..d-1] after its n items, Q[d]
// separates, the page keeps Q[d+1..M+1].
void ShiftLeft(Insertion& op, uint8_t* page, int32_t pageNumber, uint8_t* parent, int s, uint8_t* sibling) {
    const int m = op.M, n = ItemCount(sibling);
    const int d = (m + n + 3) / 2 - n - 1;
    MemItem e = ReadItem(parent, s);
    SetChild(e, LeftChild(page));
    CopyItem(sibling, n + 1, e);
    PlaceQ(op, 1, sibling, n + 2, d - 1);
    SetItemCount(sibling, static_cast<uint16_t>(n + d));
    MemItem separator = op.Q[d - 1];
    SetLeftChild(page, ChildOf(separator));
    SetChild(separator, pageNumber);
    CopyItem(parent, s, separator);
    PlaceQ(op, d + 1, page, 1, m + 1 - d);
    SetItemCount(page, static_cast<uint16_t>(m + 1 - d));
}

// The full page hands items to a neighbour with room. False without a failed status when there
// is no parent or the neighbour is full too (the caller splits).
bool ShiftToSibling(Insertion& op, uint8_t* page, int32_t pageNumber, int r, int position, int32_t parentNumber) {
    if (parentNumber == 0) return false;
    uint8_t* parent = FetchPage(op, parentNumber);
    if (parent == nullptr) return false;
    const int parentCount = ItemCount(parent);
    if (position > parentCount) {
        Fail(CodeDamagedTable);
        return false;
    }
    const bool right = position < parentCount;
    const int s = right ? position + 1 : position;
    const int32_t siblingNumber = right ? ItemChild(parent, s) : ChildAt(parent, position - 1);
    if (siblingNumber == pageNumber || siblingNumber == parentNumber) {
        Fail(CodeDamagedTable);
        return false;
    }
    uint8_t* sibling = FetchPage(op, siblingNumber);
    if (sibling == nullptr || ItemCount(sibling) == op.M) return false;
    if (!JournalOnce(op, parentNumber, parent) || !JournalOnce(op, siblingNumber, sibling)) return false;
    GatherOverflow(op, page, r);
    if (right)
        ShiftRight(op, page, parent, s, sibling, siblingNumber);
    else
        ShiftLeft(op, page, pageNumber, parent, s, sibling);
    MarkPageDirty(sibling);
    MarkPageDirty(parent);
    op.Grew = false;
    return true;
}

bool SplitPage(Insertion& op, uint8_t* page, int r) {
    int32_t newNumber = 0;
    uint8_t* fresh = NewPage(op.Table, newNumber, op.KeyNumber);
    if (fresh == nullptr || !StatusOk) return false;
    if (!JournalTakenPage(op)) return false;
    GatherOverflow(op, page, r);
    const int h = op.HalfM;
    PlaceQ(op, 1, page, 1, h);
    SetItemCount(page, static_cast<uint16_t>(h));
    PlaceQ(op, h + 2, fresh, 1, h);
    SetItemCount(fresh, static_cast<uint16_t>(h));
    MemItem spare = op.Q[h];
    SetLeftChild(fresh, ChildOf(spare));
    SetChild(spare, newNumber);
    op.Pushed = spare;
    MarkPageDirty(fresh);
    MarkPageDirty(page);
    return true;
}

// Inserts the pushed item after item r of the page.
bool InsertIntoPage(Insertion& op, int32_t pageNumber, int r, int position, int32_t parentNumber) {
    uint8_t* page = FetchPage(op, pageNumber);
    if (page == nullptr || !JournalOnce(op, pageNumber, page)) return false;
    const int count = ItemCount(page);
    if (r > count) {
        Fail(CodeDamagedTable);
        return false;
    }
    if (count < op.M) {
        MoveItems(page, r + 1, r + 2, count - r);
        CopyItem(page, r + 1, op.Pushed);
        SetItemCount(page, static_cast<uint16_t>(count + 1));
        op.Grew = false;
        MarkPageDirty(page);
        return true;
    }
    if (ShiftToSibling(op, page, pageNumber, r, position, parentNumber)) {
        MarkPageDirty(page);
        return true;
    }
    if (!StatusOk) return false;
    return SplitPage(op, page, r);
}

bool SearchInsert(Insertion& op, int32_t pageNumber, int position, int32_t parentNumber, int depth) {
    if (pageNumber == 0) {
        op.Grew = true;
        op.Pushed.fill(0);
        PutI32(op.Pushed, ItemRecordRef, op.RecordNumber);
        std::memcpy(op.Pushed.data() + ItemKey, op.Key.Raw().data(), op.Key.Raw().size());
        return true;
    }
    if (!EnterLevel(op, pageNumber, depth)) return false;
    const uint8_t* page = FetchPage(op, pageNumber);
    ProbeResult probe;
    if (page == nullptr || !ProbePage(op, page, op.Key, op.RecordNumber, probe)) return false;
    if (probe.Equal()) {
        op.Added = false;
        op.Grew = false;
        return true;
    }
    if (!SearchInsert(op, ChildAt(page, probe.R), probe.R, pageNumber, depth + 1)) return false;
    if (op.Grew) return InsertIntoPage(op, pageNumber, probe.R, position, parentNumber);
    return true;
}

bool GrowRoot(Insertion& op) {
    const int32_t oldRoot = op.Header.RootPage;
    int32_t newNumber = 0;
    uint8_t* root = NewPage(op.Table, newNumber, op.KeyNumber);
    if (root == nullptr || !StatusOk) return false;
    op.Header.RootPage = newNumber;
    op.Header.HeaderDirty = true;
    if (!JournalTakenPage(op)) return false;
    SetItemCount(root, 1);
    SetLeftChild(root, oldRoot);
    CopyItem(root, 1, op.Pushed);
    MarkPageDirty(root);
    return true;
}

void CountAddition(Insertion& op) {
    if (!op.Added) return;
    op.Header.EntryCount += 1;
    op.Header.HeaderDirty = true;
}

// Journal mode: the header record if no page was taken, then journal, pages, headers and the
// index file reach the disk.
bool CommitInsertion(Insertion& op) {
    if (FirstHeaderMention(op)) {
        JournalHeader(op.Table, op.KeyNumber, op.Image, NoRelink);
        if (!StatusOk) return false;
        op.HeaderSaved = true;
    }
    FlushJournal(op.Table, false);
    if (!StatusOk) return false;
    ClearJournalMarks();
    CountAddition(op);
    FlushIndex(op.Table, false);
    if (!StatusOk) return false;
    FlushIndexFile(op.Table);
    return StatusOk;
}

}  // namespace

namespace {

bool Insert(Insertion& op) {
    if (!SearchInsert(op, op.Header.RootPage, 0, 0, 1)) return false;
    if (op.Grew && !GrowRoot(op)) return false;
    if (op.Table.JournalMode) return CommitInsertion(op);
    CountAddition(op);
    return true;
}

// A page taken before the header's record reached the journal (its append failed) is not
// given back by the rollback: the key header in memory returns to its image here. Nothing of
// it reached the disk, and the rollback drops the taken page's frame unwritten.
void RestoreUnsavedHeader(Insertion& op) {
    HeaderInfo& h = op.Header;
    h.FreeHead = GetI32(op.Image, 0);
    h.FreeCount = GetI32(op.Image, 4);
    h.HighestSlot = GetI32(op.Image, 8);
    h.RootPage = GetI32(op.Image, 16);
    h.EntryCount = GetI32(op.Image, 22);
}

}  // namespace

void InsertEntry(TableHandle& table, uint16_t keyNumber, int32_t recordNumber, const KeyString& key) {
    Insertion op(table, keyNumber, recordNumber, key);
    // The entry count must be able to take one more (a damaged header may hold any value).
    if (!CapacityUsable(op.Header.ItemsPerPage) || op.Header.EntryCount == INT32_MAX) {
        Fail(CodeDamagedTable);
        return;
    }
    MarkInUse(table);
    if (!StatusOk) return;
    if (table.JournalMode) op.Image = PackHeader(table, keyNumber);
    if (Insert(op)) {
        StatusOk = op.Added;
    } else if (!table.JournalMode) {
        // Abandoned part-way: pages and the key header in memory may be half changed, and
        // without the journal nothing takes them back.
        table.Unsound = true;
    } else if (!op.HeaderSaved) {
        RestoreUnsavedHeader(op);
    }
}

void AddKey(TableHandle* table, uint16_t keyNumber, int32_t recordNumber, std::string_view key) {
    const KeyString searchKey(key);
    // The guard checks the low byte only; a larger number must not pass as a smaller one.
    const uint16_t guardKey = keyNumber > 0xFF ? 0 : keyNumber;
    EnterCall(table, static_cast<uint16_t>(NeedsWrite | NeedsKeyNumber | guardKey));
    if (StatusOk && table == NoTable) Fail(CodeBadHandle);  // the guard accepts it as "no table"
    if (StatusOk) {
        if (searchKey.Length() > table->Headers[keyNumber].KeyLength) {
            Fail(CodeKeyTooLong);
        } else {
            InsertEntry(*table, keyNumber, recordNumber, searchKey);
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
                    if (StatusOk) Fail(CodeAddKeyRolledBack);
                }
                ClearJournalMarks();
            }
        }
        if (!StatusOk && StatusCode == 0) StatusCode = CodeKeyExists;
    }
    LeaveCall(table);
}

}  // namespace engine
