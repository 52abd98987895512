// Index pages and the shared page pool (internal to the engine).
//
// Index file: rows of IndexRowSize bytes; key n owns a column of SlotSize(n) bytes at
// HeaderOffset(n) in every row. Row 0 holds each key's 28-byte KeyHeader:
//   0 int32 FreeHead | 4 int32 FreeCount | 8 int32 HighestSlot | 12 int32 SlotSize
//   16 int32 RootPage | 20 uint8 AllowDuplicates | 21 reserved | 22 int32 EntryCount
//   26 uint16 ItemsPerPage (0 reads as 62)
// Page k of key n lives at k * IndexRowSize + HeaderOffset(n). On disk a page is
//   0 uint16 ItemCount | 2 int32 LeftChild | 6 items of KeyLength + 9 bytes each:
//   0 int32 RecordRef | 4 int32 ChildPage | 8 uint8 key length | 9 KeyLength key bytes
// In memory every item takes a 109-byte place (the disk layout for key length 100); the pool
// converts in place (PackPage/UnpackPage).
//
// Page buffer, 6772 bytes: memory page (6 + 62 * 109), then 8 spare bytes for the journal record.
// A buffer carries nothing naming its frame: FrameOf finds the frame through the ring.
#pragma once
#include <cstdint>
#include <span>

#include "engine/key_order.h"
#include "engine/table.h"

namespace engine {

inline constexpr int MaxItemsPerPage = 62;
inline constexpr int MemItemSize = 109;
inline constexpr int PageHeaderSize = 6;
inline constexpr int MemPageSize = PageHeaderSize + MaxItemsPerPage * MemItemSize;  // 6764
inline constexpr int PageBufferSize = MemPageSize + 8;                              // 6772
inline constexpr int KeyHeaderSize = 28;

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
inline constexpr int ItemRecordRef = 0, ItemChildPage = 4, ItemKey = 8;  // offsets in an item

PageFrame* FrameOf(const uint8_t* page);

// Return the page buffer, or nullptr with the status failed.
uint8_t* GetPage(TableHandle& table, int32_t pageNumber, uint16_t keyNumber);
uint8_t* NewPage(TableHandle& table, int32_t& pageNumber, uint16_t keyNumber);
void MarkPageDirty(uint8_t* page);
void FreePage(uint8_t* page);
void WritePage(uint8_t* page, bool keepPacked);
void FlushPages(TableHandle& table, bool release);
void FlushIndex(TableHandle& table, bool release);
void DiscardPages(TableHandle& table);
void PackPage(uint8_t* page, int keyLength);
void UnpackPage(uint8_t* page, int keyLength);
void TouchFrame(PageFrame* frame);
void RegroupFreeFrames();
void ClearJournalMarks();

}  // namespace engine
