// The table's files as the table tool decodes them: every layout it reads, stated once here,
// with the tool's decoder.
//
// Independent of the engine on purpose. The tool judges what the engine wrote, so it decodes
// the bytes with code of its own and never with the engine's (engine/format.h and le.h): a
// mistake in either decoder then shows as a disagreement between the engine and the tool
// instead of being shared by both. The tool still uses the engine's file primitives, and its
// index check on a table OpenTable accepts.
//
// Integers little-endian; offsets in bytes.
// Data file: slot 0 holds the data header (the rest of the slot zero), slot k starts at
// k * SlotSize.
//   Data header, 21 bytes:
//     0 int32 FreeHead | 4 int32 FreeCount | 8 int32 HighestSlot | 12 int32 SlotSize
//     | 16 int32 KeyCount (its low byte counts) | 20 uint8 InUse
//   Record slot, by its first int32 word: 0 a live record; else a free slot whose word links to
//   the next free slot (-1 ends the chain, 0 never occurs). A later slot of a variable-length
//   record starts with the continuation mark 1.
// Index file: key n owns a column starting at the sum of the SlotSizes of keys 1..n-1; a row is
// the sum of all. Row 0 holds the key headers, row k page k of every key.
//   Key header, 28 bytes:
//     0..15 as the data header | 16 int32 RootPage | 20 uint8 AllowDuplicates
//     | 22 int32 EntryCount | 26 uint16 ItemsPerPage (0 reads as 62)
//   Page, SlotSize = 6 + ItemsPerPage * (KeyLength + 9) bytes, which gives the key length:
//     0 uint16 ItemCount | 2 int32 LeftChild | 6 items of KeyLength + 9 bytes each:
//       0 int32 RecordRef | 4 int32 ChildPage | 8 uint8 key length | 9 KeyLength key bytes
//   A free page's first int32 links to the next free page, as in the data file.
// Journal file: 1 reserved byte, then records; the first uint16 of a record is its kind. A
// journal of one byte is empty; one of the reserved byte, the EndMarker (kind 2000) and exactly
// (KeyCount + 1) / 8 + 1 further bytes is clean too. Any other holds an unfinished change.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tabletool {

// ---- Little-endian integers ----

inline uint32_t ReadU32(std::span<const uint8_t> bytes, size_t at) {
    uint32_t value = 0;
    for (size_t n = 4; n-- > 0;) value = value << 8 | bytes[at + n];
    return value;
}
inline int32_t ReadI32(std::span<const uint8_t> bytes, size_t at) { return static_cast<int32_t>(ReadU32(bytes, at)); }
inline uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// ---- Data file ----

inline constexpr int DataHeaderSize = 21;
inline constexpr int MinRecordLength = DataHeaderSize;  // slot 0 holds the data header
inline constexpr int MaxKeyCount = 100;
inline constexpr size_t SlotWordSize = 4;        // a slot's first word: 0 live, else a chain link
inline constexpr uint8_t ContinuationMark = 1;  // first byte of a later slot of a variable-length record

inline int32_t SlotWord(std::span<const uint8_t> slot) { return ReadI32(slot, 0); }

// Bytes 0..15 of either header.
struct ChainFields {
    int32_t FreeHead = -1;
    int32_t FreeCount = 0;
    int32_t HighestSlot = 0;
    int32_t SlotSize = 0;
};

struct DataHeader : ChainFields {
    int32_t KeyCountWord = 0;
    uint8_t KeyCount = 0;  // the low byte of KeyCountWord, as the engine reads it
    uint8_t InUse = 0;
};
DataHeader ParseDataHeader(std::span<const uint8_t, DataHeaderSize> bytes);

// ---- Index file ----

inline constexpr int KeyHeaderSize = 28;
inline constexpr int MaxItemsPerPage = 62;
inline constexpr int MinKeyLength = 1, MaxKeyLength = 100;
inline constexpr size_t PageHeaderSize = 6;
inline constexpr size_t ItemOverhead = 9;  // RecordRef, ChildPage, key length byte; the key behind them

struct KeyHeader : ChainFields {
    int Number = 0;
    int64_t HeaderOffset = 0;
    int32_t RootPage = 0;
    uint8_t AllowDuplicates = 0;
    int32_t EntryCount = 0;
    uint16_t ItemsPerPage = 0;  // a stored 0 already read as 62
    int KeyLength = 0;          // derived; 0 when the header does not give one
    std::string Problem;        // why the key cannot be walked; empty when it can
};
KeyHeader ParseKeyHeader(std::span<const uint8_t, KeyHeaderSize> bytes);

// A page read whole (SlotSize bytes) of a key of keyLength; items are numbered from 1 and lie
// within the page for i up to the key's ItemsPerPage.
class PageView {
public:
    PageView(std::span<const uint8_t> page, int keyLength)
        : page_(page), itemSize_(static_cast<size_t>(keyLength) + ItemOverhead) {}
    int ItemCount() const { return ReadU16(page_, 0); }
    int32_t LeftChild() const { return ReadI32(page_, 2); }
    int32_t RecordRef(int i) const { return ReadI32(page_, ItemAt(i)); }
    int32_t ChildPage(int i) const { return ReadI32(page_, ItemAt(i) + 4); }
    int KeyLength(int i) const { return page_[ItemAt(i) + 8]; }
    // The key's stored bytes; only for an item whose KeyLength(i) was found within the key's.
    std::string_view Key(int i) const {
        const auto* bytes = reinterpret_cast<const char*>(page_.data() + ItemAt(i) + ItemOverhead);
        return {bytes, static_cast<size_t>(KeyLength(i))};
    }

private:
    size_t ItemAt(int i) const { return PageHeaderSize + static_cast<size_t>(i - 1) * itemSize_; }

    std::span<const uint8_t> page_;
    size_t itemSize_;
};

// ---- Journal file ----

inline constexpr int64_t JournalReservedSize = 1;
inline constexpr size_t JournalKindSize = 2;
inline constexpr uint16_t JournalEndMarker = 2000;
inline int64_t CleanJournalSize(int keyCount) {
    return JournalReservedSize + static_cast<int64_t>(JournalKindSize) + (keyCount + 1) / 8 + 1;
}

}  // namespace tabletool
