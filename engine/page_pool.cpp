// Index pages and the shared page pool.
//
// Page buffer of a frame, 6772 bytes:
//   0     uint16 ItemCount
//   2     int32  LeftChild
//   6     62 item places of 109 bytes: int32 RecordRef | int32 ChildPage | key (length byte + 100)
//   6764  8 bytes of room for the tail of a journal page record (page number, LeftChild)
// On disk an item takes PageItemSize(KeyLength) bytes (layout: engine/format.h); PackPage and
// UnpackPage move the items in place.
//
// The pool is one circular doubly linked ring. PoolHead is the least recently used frame and the
// next victim, PoolHead->Prev the most recently used. Claiming a frame (GetPage of an uncached
// page, NewPage) always takes PoolHead, writing it back first when it is dirty.
//
// A frame is either free (Owner none) or holds one valid page of one key of one table in the
// memory layout. Whenever GetPage or NewPage has touched a victim and then fails, the frame is
// made free: its buffer may be packed or half read and must never be written back or found.
// A page whose write fails stays with its frame, dirty and in the memory layout, so that a later
// flush or close writes it again (the victim of a failed write-back is not touched).
#include "engine/page_pool.h"

#include <algorithm>
#include <cstring>

#include "engine/file.h"
#include "engine/journal.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"

namespace engine {

namespace {

std::span<uint8_t> Whole(uint8_t* page) { return {page, static_cast<size_t>(PageBufferSize)}; }
std::span<const uint8_t> Whole(const uint8_t* page) { return {page, static_cast<size_t>(PageBufferSize)}; }

void FreeFrame(PageFrame* frame) {
    frame->Owner = nullptr;
    frame->Dirty = false;
    frame->JournalPending = false;
}

void Claim(PageFrame* frame, TableHandle& table, int32_t pageNumber, uint16_t keyNumber) {
    frame->Owner = &table;
    frame->PageNumber = pageNumber;
    frame->KeyNumber = keyNumber;
    frame->Dirty = false;
    frame->JournalPending = false;
}

PageFrame* FindCached(const TableHandle& table, int32_t pageNumber, uint16_t keyNumber) {
    PageFrame* frame = PoolHead->Prev;
    for (int n = 0; n < PageFrameCount; ++n, frame = frame->Prev)
        if (frame->Owner == &table && frame->PageNumber == pageNumber && frame->KeyNumber == keyNumber) return frame;
    return nullptr;
}

bool KeyNumberValid(const TableHandle& table, uint16_t keyNumber) {
    return keyNumber >= 1 && keyNumber <= table.KeyCount;
}

// A page read from disk fits the memory layout only with at most ItemsPerPage (<= 62) items.
bool PageFits(const uint8_t* page, const HeaderInfo& key) {
    return ItemCount(page) <= std::min<int>(key.ItemsPerPage, MaxItemsPerPage);
}

// Writes the victim back when it is dirty. False with the status failed; the victim then still
// holds its page, dirty (it may belong to another table, whose changes must not be lost).
bool CleanVictim(PageFrame* victim) {
    if (!victim->Dirty) return true;
    WritePage(victim->Buffer, true);
    return StatusOk;
}

}  // namespace

// ---- Pool allocation ----

void AllocatePagePool(int32_t pageCount) {
    PoolHead = nullptr;
    PageFrameCount = 0;
    while (PageFrameCount < pageCount && PageFrameCount < UINT16_MAX) {
        auto* buffer = static_cast<uint8_t*>(TryAlloc(PageBufferSize));
        if (buffer == nullptr) break;
        PageFrame* frame = TryNew<PageFrame>();
        if (frame == nullptr) {
            FreeBlock(buffer);
            break;
        }
        frame->Buffer = buffer;
        ++PageFrameCount;
        if (PoolHead == nullptr) {
            PoolHead = frame;
            frame->Prev = frame->Next = frame;
        } else {
            frame->Prev = PoolHead;
            frame->Next = PoolHead->Next;
            PoolHead->Next->Prev = frame;
            PoolHead->Next = frame;
        }
        std::fill_n(buffer, PageBufferSize, uint8_t{0});
    }
}

void FreePagePool() {
    if (PoolHead != nullptr) {
        PageFrame* frame = PoolHead->Next;
        for (int n = 1; n < PageFrameCount && frame != PoolHead; ++n) {
            PageFrame* next = frame->Next;
            FreeBlock(frame->Buffer);
            DeleteBlock(frame);
            frame = next;
        }
        FreeBlock(PoolHead->Buffer);
        DeleteBlock(PoolHead);
    }
    PoolHead = nullptr;
    PageFrameCount = 0;
}

// ---- Page fields ----

uint16_t ItemCount(const uint8_t* page) { return GetU16(Whole(page), page_offset::ItemCount); }
void SetItemCount(uint8_t* page, uint16_t count) { PutU16(Whole(page), page_offset::ItemCount, count); }
int32_t LeftChild(const uint8_t* page) { return GetI32(Whole(page), page_offset::LeftChild); }
void SetLeftChild(uint8_t* page, int32_t child) { PutI32(Whole(page), page_offset::LeftChild, child); }

std::span<uint8_t, MemItemSize> Item(uint8_t* page, int i) {
    return std::span<uint8_t, MemItemSize>(page + PageHeaderSize + (i - 1) * MemItemSize, MemItemSize);
}
std::span<const uint8_t, MemItemSize> Item(const uint8_t* page, int i) {
    return std::span<const uint8_t, MemItemSize>(page + PageHeaderSize + (i - 1) * MemItemSize, MemItemSize);
}

// The frame is found from the most recently used end: the pages a caller works on were
// touched last, so the walk is short.
PageFrame* FrameOf(const uint8_t* page) {
    if (PoolHead == nullptr) return nullptr;
    PageFrame* frame = PoolHead->Prev;
    for (int n = 0; n < PageFrameCount; ++n, frame = frame->Prev)
        if (frame->Buffer == page) return frame;
    return nullptr;
}

// ---- Layout conversion ----

void PackPage(uint8_t* page, int keyLength) {
    if (keyLength == MaxKeyLength) return;
    int count = std::min<int>(ItemCount(page), MaxItemsPerPage);
    int size = PageItemSize(keyLength);
    for (int i = 2; i <= count; ++i)
        std::memmove(page + PageHeaderSize + (i - 1) * size, Item(page, i).data(), static_cast<size_t>(size));
}

void UnpackPage(uint8_t* page, int keyLength) {
    if (keyLength == MaxKeyLength) return;
    int count = std::min<int>(ItemCount(page), MaxItemsPerPage);
    int size = PageItemSize(keyLength);
    for (int i = count; i >= 2; --i)
        std::memmove(Item(page, i).data(), page + PageHeaderSize + (i - 1) * size, static_cast<size_t>(size));
}

// ---- Ring order ----

void TouchFrame(PageFrame* frame) {
    if (frame == PoolHead->Prev) return;
    if (frame == PoolHead) {
        PoolHead = frame->Next;
        return;
    }
    frame->Prev->Next = frame->Next;
    frame->Next->Prev = frame->Prev;
    PageFrame* last = PoolHead->Prev;
    frame->Prev = last;
    frame->Next = PoolHead;
    last->Next = frame;
    PoolHead->Prev = frame;
}

void RegroupFreeFrames() {
    PageFrame* frame = PoolHead;
    int count = PageFrameCount;
    for (int n = 0; n < count; ++n) {
        PageFrame* next = frame->Next;
        if (frame->Owner != nullptr) TouchFrame(frame);
        frame = next;
    }
}

void ClearJournalMarks() {
    PageFrame* frame = PoolHead;
    for (int n = 0; n < PageFrameCount; ++n, frame = frame->Next) frame->JournalPending = false;
}

// ---- Page operations ----

uint8_t* GetPage(TableHandle& table, int32_t pageNumber, uint16_t keyNumber) {
    if (PageFrame* cached = FindCached(table, pageNumber, keyNumber)) {
        TouchFrame(cached);
        return cached->Buffer;
    }
    if (!KeyNumberValid(table, keyNumber)) {
        Fail(CodeBadKeyNumber);
        return nullptr;
    }
    const HeaderInfo& key = table.Headers[keyNumber];
    if (pageNumber < 1 || pageNumber > key.HighestSlot) {
        FailDamaged("page number outside the key's pages");
        return nullptr;
    }
    PageFrame* victim = PoolHead;
    if (!CleanVictim(victim)) return nullptr;
    // From here on the buffer no longer holds the victim's page in memory layout.
    FreeFrame(victim);
    std::span<uint8_t> slot(victim->Buffer, static_cast<size_t>(key.SlotSize));
    FileReadAt(table.IndexFile, SlotAddress(table, keyNumber, pageNumber), slot);
    if (!StatusOk) return nullptr;
    if (!PageFits(victim->Buffer, key)) {
        FailDamaged("page read from the index holds more items than fit");
        return nullptr;
    }
    UnpackPage(victim->Buffer, key.KeyLength);
    Claim(victim, table, pageNumber, keyNumber);
    TouchFrame(victim);
    return victim->Buffer;
}

uint8_t* NewPage(TableHandle& table, int32_t& pageNumber, uint16_t keyNumber, SlotSource* source) {
    ResetStatus();  // clears the previous step's outcome: the new page reports its own
    if (!KeyNumberValid(table, keyNumber)) {
        Fail(CodeBadKeyNumber);
        return nullptr;
    }
    PageFrame* victim = PoolHead;
    bool written = victim->Dirty;
    if (!CleanVictim(victim)) return nullptr;
    const SlotSource found = AllocateSlot(table, pageNumber, keyNumber);
    if (!StatusOk) {
        // A victim written with keep packed no longer holds a page in memory layout.
        if (written) FreeFrame(victim);
        return nullptr;
    }
    Claim(victim, table, pageNumber, keyNumber);
    TouchFrame(victim);
    if (source != nullptr) *source = found;
    return victim->Buffer;
}

void MarkPageDirty(uint8_t* page) {
    if (PageFrame* frame = FrameOf(page)) frame->Dirty = true;
}

bool FlushJournalBeforeWrite(const PageFrame& frame) {
    if (!frame.Owner->JournalMode || !frame.JournalPending) return true;
    FlushJournal(*frame.Owner, true);
    if (!StatusOk) return false;
    ClearJournalMarks();
    return true;
}

void FreePage(uint8_t* page) {
    PageFrame* frame = FrameOf(page);
    if (frame == nullptr || frame->Owner == nullptr) return;
    TableHandle& table = *frame->Owner;
    // ReleaseSlot writes the chain link over the page's first bytes on disk: the page's
    // before-image must be secured in the journal first, as for any page write.
    FlushJournalBeforeWrite(*frame);
    // A tree page cannot be free already: a free count that reaches HighestSlot is damage, and
    // counting one more would give a key header no open accepts.
    const HeaderInfo& key = table.Headers[frame->KeyNumber];
    if (StatusOk && key.FreeCount >= key.HighestSlot) FailDamaged("key free count reaches its page count");
    if (StatusOk) ReleaseSlot(table, frame->PageNumber, frame->KeyNumber);
    FreeFrame(frame);
    RegroupFreeFrames();
}

void WritePage(uint8_t* page, bool keepPacked) {
    PageFrame* frame = FrameOf(page);
    if (frame == nullptr || frame->Owner == nullptr) return;
    TableHandle& table = *frame->Owner;
    const HeaderInfo& key = table.Headers[frame->KeyNumber];
    if (!FlushJournalBeforeWrite(*frame)) return;
    int count = ItemCount(page);
    if (count > std::min<int>(key.ItemsPerPage, MaxItemsPerPage)) {
        // A page that cannot be written is dropped; the table no longer matches its files.
        frame->Dirty = false;
        NoteFailedWrite(table);
        FailDamaged("page holds more items than fit");
        return;
    }
    PackPage(page, key.KeyLength);
    std::span<const uint8_t> image(page, static_cast<size_t>(PageBytes(key.KeyLength, count)));
    FileWriteAt(table.IndexFile, SlotAddress(table, frame->KeyNumber, frame->PageNumber), image);
    // The dirty mark is cleared only by a write that succeeded; a page whose write failed keeps
    // the memory layout, since its frame stays in use.
    if (StatusOk) frame->Dirty = false;
    if (!keepPacked || !StatusOk) UnpackPage(page, key.KeyLength);
}

void FlushPages(TableHandle& table, bool release) {
    ResetStatus();  // clears the previous step's outcome: the flush reports its own
    PageFrame* frame = PoolHead;
    for (int n = 0; n < PageFrameCount; ++n, frame = frame->Next) {
        if (frame->Owner != &table) continue;
        if (frame->Dirty) {
            WritePage(frame->Buffer, release);
            if (!StatusOk) return;
        }
        if (release) frame->Owner = nullptr;
    }
    if (release) RegroupFreeFrames();
}

void FlushIndex(TableHandle& table, bool release) {
    FlushPages(table, release);
    if (!StatusOk) return;
    for (int n = 1; n <= table.KeyCount; ++n) {
        HeaderInfo& key = table.Headers[n];
        if (!key.HeaderDirty) continue;
        WriteHeader(table, n, 0);
        if (!StatusOk) return;  // still dirty: written again by the next flush
        key.HeaderDirty = false;
    }
}

void DiscardPages(TableHandle& table) {
    PageFrame* frame = PoolHead;
    for (int n = 0; n < PageFrameCount; ++n, frame = frame->Next)
        if (frame->Owner == &table) FreeFrame(frame);
}

}  // namespace engine
