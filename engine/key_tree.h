// Pieces shared by key insertion, key deletion and the index check (internal to the engine).
//
// Every item is handled as its whole 109-byte memory place (see page_pool.h; its fields as laid
// out in engine/format.h, with room for a 100-byte key).
// Item positions are 1-based, as in the page accessors.
#pragma once
#include <array>
#include <cstdint>

#include "engine/keys.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/short_string.h"
#include "engine/table.h"

namespace engine {

using MemItem = std::array<uint8_t, MemItemSize>;

// A tree deeper than this cannot come from the insertion rules (a full file of 2^31 bytes holds
// far fewer levels); a descent that goes further meets a cycle in a damaged index.
inline constexpr int MaxTreeDepth = 40;

// Fill rules need an even capacity: a split makes two half pages, a merge one full page.
bool CapacityUsable(uint16_t itemsPerPage);

// The state shared by the steps of one key operation.
struct KeyOperation {
    TableHandle& Table;
    uint16_t KeyNumber;
    HeaderInfo& Header;
    int Capacity;      // ItemsPerPage: even, at most MaxItemsPerPage
    int HalfCapacity;  // the fewest items a page other than the root holds
    JournaledPages Journaled;
    HeaderImage Image{};  // the key header before the operation (journal mode)
    std::array<int32_t, MaxTreeDepth + 1> Path{};  // page numbers of the descent, by depth

    KeyOperation(TableHandle& table, uint16_t keyNumber);
};

// A key operation on one entry, the key text and record number (AddKey, DeleteKey), and how it
// ended.
struct EntryOperation : KeyOperation {
    int32_t RecordNumber;
    const KeyString& Key;
    KeyOutcome Outcome = KeyOutcome::Done;

    EntryOperation(TableHandle& table, uint16_t keyNumber, int32_t record, const KeyString& key)
        : KeyOperation(table, keyNumber), RecordNumber(record), Key(key) {}
};

// Records the page at this depth of the descent; fails with CodeDamagedTable when the descent
// is deeper than MaxTreeDepth or the page is already on the path (a cycle).
bool EnterLevel(KeyOperation& op, int32_t pageNumber, int depth);

// GetPage after checking that the number lies in 1..HighestSlot and that the page holds
// minItems..Capacity items; a page that does not fit fails with CodeDamagedTable.
uint8_t* FetchPage(KeyOperation& op, int32_t pageNumber, int minItems = 1);

// Journal mode only: the page's before-image goes to the journal the first time the page is
// named in this operation. False with the status failed when the journal write failed (or the
// list overflowed, which only a damaged tree can cause).
bool JournalOnce(KeyOperation& op, int32_t pageNumber, uint8_t* page);
// Journal mode only: adds HeaderMark; true when it was absent (the caller writes the record).
bool FirstHeaderMention(KeyOperation& op);
// Adds delta (+1, -1 or 0) to the key's entry count.
void CountEntries(KeyOperation& op, int delta);
// Journal mode, once the tree is changed: the journal reaches the disk before the pages it
// protects, then the entry count is changed and the pages and headers are flushed.
bool CommitKeyChange(KeyOperation& op, int entryDelta);

// Outcome of the binary search in one page.
struct ProbeResult {
    int Before = 0;      // items that sort before the entry: its subtree is ChildAt(page, Before)
    bool Match = false;  // item Before + 1 (EqualAt) equals the entry
    int EqualAt() const { return Before + 1; }
};
// Binary search for (key, record) among the page's items; the page holds at least one item.
// Fails with CodeDamagedTable (and returns false) when a probed item's key is longer than the
// key length.
bool ProbePage(const KeyOperation& op, const uint8_t* page, const KeyString& key, int32_t record,
               ProbeResult& result);

// The start of AddKey and DeleteKey: the call guard for a write with a key number, which must
// name a table. False with the status failed.
bool EnterKeyCall(TableHandle* table, uint16_t keyNumber);
// Journal mode, after InsertEntry or RemoveEntry: a change that did not fail is committed by
// cutting the journal, a failed one rolled back (rolledBackCode when the rollback succeeded).
void EndJournaledKeyChange(TableHandle& table, int32_t rolledBackCode);

// Item field helpers.
int32_t ItemRecord(const uint8_t* page, int i);
int32_t ItemChild(const uint8_t* page, int i);
void SetItemChild(uint8_t* page, int i, int32_t child);
// Child at position c: LeftChild for 0, else item c's ChildPage.
int32_t ChildAt(const uint8_t* page, int c);
void CopyItem(uint8_t* page, int i, const MemItem& item);
MemItem ReadItem(const uint8_t* page, int i);
// Moves count items starting at `from` so that they start at `to` (ranges may overlap).
void MoveItems(uint8_t* page, int from, int to, int count);
// Copies count items from one page to another.
void CopyItems(const uint8_t* source, int from, uint8_t* target, int to, int count);

}  // namespace engine
