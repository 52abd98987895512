// Index pages and the shared page pool (internal to the engine). Index file and page on disk:
// layout in engine/format.h.
// In memory every item takes a 109-byte place (the disk layout for key length 100); the pool
// converts in place (PackPage/UnpackPage).
//
// Page buffer, 6772 bytes: memory page (6 + 62 * 109), then 8 spare bytes for the journal record.
// A buffer carries nothing naming its frame: FrameOf finds the frame through the ring.
#pragma once
#include <cstdint>
#include <span>

#include "engine/format.h"
#include "engine/key_order.h"
#include "engine/record_store.h"
#include "engine/table.h"

namespace engine {

inline constexpr int MemItemSize = PageItemSize(MaxKeyLength);                      // 109
inline constexpr int MemPageSize = PageHeaderSize + MaxItemsPerPage * MemItemSize;  // 6764
inline constexpr int PageBufferSize = MemPageSize + PageRecordTailSize;             // 6772

struct PageFrame {
    PageFrame* Prev = nullptr;
    PageFrame* Next = nullptr;
    TableHandle* Owner = nullptr;  // none = free
    int32_t PageNumber = 0;
    uint16_t KeyNumber = 0;
    uint8_t* Buffer = nullptr;     // PageBufferSize bytes
    bool Dirty = false;
    bool JournalPending = false;
};

// Pool state, engine-wide. PoolHead is the least recently used frame (next victim);
// PoolHead->Prev the most recently used.
inline PageFrame* PoolHead = nullptr;
inline uint16_t PageFrameCount = 0;

// Builds the ring at InitEngine (degrades down to what memory gives); FreePagePool empties it.
void AllocatePagePool(int32_t pageCount);
void FreePagePool();

// ---- Page field access (memory layout) ----
uint16_t ItemCount(const uint8_t* page);
void SetItemCount(uint8_t* page, uint16_t count);
int32_t LeftChild(const uint8_t* page);
void SetLeftChild(uint8_t* page, int32_t child);
// Memory item place i (1-based): 109 bytes.
std::span<uint8_t, MemItemSize> Item(uint8_t* page, int i);
std::span<const uint8_t, MemItemSize> Item(const uint8_t* page, int i);

PageFrame* FrameOf(const uint8_t* page);

// Return the page buffer, or nullptr with the status failed.
uint8_t* GetPage(TableHandle& table, int32_t pageNumber, uint16_t keyNumber);
// A page the key did not have, from its free chain or appended; `source` (when given) tells
// which.
uint8_t* NewPage(TableHandle& table, int32_t& pageNumber, uint16_t keyNumber, SlotSource* source = nullptr);
void MarkPageDirty(uint8_t* page);
void FreePage(uint8_t* page);
void WritePage(uint8_t* page, bool keepPacked);
// Write-ahead, journal mode: a page whose before-image waits in the journal (JournalPending)
// reaches its file only after the journal is flushed; the flush clears every frame's mark.
// False with the status failed when the flush failed.
bool FlushJournalBeforeWrite(const PageFrame& frame);
void FlushPages(TableHandle& table, bool release);
void FlushIndex(TableHandle& table, bool release);
void DiscardPages(TableHandle& table);
void PackPage(uint8_t* page, int keyLength);
void UnpackPage(uint8_t* page, int keyLength);
void TouchFrame(PageFrame* frame);
void RegroupFreeFrames();
void ClearJournalMarks();

}  // namespace engine
