// The on-disk format of a table: every layout of its data, index and journal files, stated once
// here with the named offsets and sizes that every reader and writer uses. Integers are
// little-endian (le.h); offsets are in bytes. tools/tabletool reads the same files through a
// decoder of its own (tools/tabletool/disk_layout.h), on purpose.
//
// Data file: slot 0 (SlotSize bytes: the data header, the rest zero), then the record slots;
// slot k starts at k * SlotSize.
//   Data header, 21 bytes:
//     0 int32 FreeHead | 4 int32 FreeCount | 8 int32 HighestSlot | 12 int32 SlotSize
//     | 16 int32 KeyCount (readers use the low byte) | 20 uint8 InUse
//   Record slot: a live record starts with four zero bytes; a free slot's first int32 is its
//   free-chain link. FreeHead names the first free slot, each link the next one, -1 ends the
//   chain; a head or link is -1 or 1..HighestSlot, never 0.
//   Variable-length record: a chain of slots (L = SlotSize), each
//     0 data area, L - 6 bytes: in the first slot the record's bytes from 0 (its first four
//       are zero, a live record's); in a later slot byte 0 = 1 (continuation mark), then the
//       record's bytes
//     | L-6 uint16 record bytes held in this slot | L-4 int32 next slot of the chain, 0 in the last
//
// Index file: rows of IndexRowSize bytes, the sum of the keys' SlotSizes; key n owns a column
// of its SlotSize bytes at its HeaderOffset (the SlotSizes of keys 1..n-1) in every row. Row 0
// holds each key's header, row k >= 1 page k of each key. A free page's first int32 is its
// free-chain link, as in the data file.
//   Key header, 28 bytes:
//     0..15 as the data header | 16 int32 RootPage | 20 uint8 AllowDuplicates | 21 zero
//     | 22 int32 EntryCount | 26 uint16 ItemsPerPage (a stored 0 reads as 62)
//   Page, SlotSize = PageBytes(KeyLength, ItemsPerPage) bytes (bytes behind its items are not
//   significant):
//     0 uint16 ItemCount | 2 int32 LeftChild | 6 ItemCount items of PageItemSize(KeyLength) =
//     KeyLength + 9 bytes each:
//       0 int32 RecordRef | 4 int32 ChildPage | 8 uint8 key length | 9 KeyLength key bytes
//
// Journal file:
//   0 uint8 reserved, never read | 1 records back to back, up to the end of the file; the first
//   uint16 of a record is its kind:
//     1..62  PageRecord, the kind is the page's ItemCount; D = PageBytes(KeyLength, ItemCount):
//              0 uint16 ItemCount | 2 uint16 KeyNumber | 4 page bytes 4..D-1
//              | D int32 PageNumber | D+4 page bytes 2..5 (LeftChild)          -> D + 8 bytes
//            (the page in its disk layout, its LeftChild moved behind it so that the KeyNumber
//            can stand in its place)
//     1000   HeaderRecord, 36 bytes:
//              0 uint16 1000 | 2 uint16 entry (0 = data header, n = key n)
//              | 4 header image (28 bytes) | 32 int32 relink (-2 = none, else the link to write
//              into the slot the image's FreeHead names)
//     2000   EndMarker: the records behind it are not replayed
//     other  damage
//   A journal of one byte is empty. One of the reserved byte, an EndMarker and exactly
//   (KeyCount + 1) / 8 + 1 further bytes (never read) is clean too.
//   Header image, 28 bytes: a key header, or a data header without its in-use byte and the
//   bytes behind it zero.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/le.h"

namespace engine {

// ---- Data file ----

inline constexpr size_t DataHeaderSize = 21;
inline constexpr int MinRecordLength = static_cast<int>(DataHeaderSize);  // slot 0 holds the header
inline constexpr int MaxKeys = 100;  // the most keys a table has (KeyCount)

// Header fields; bytes 0..15 are common to both headers.
namespace header_offset {
inline constexpr size_t FreeHead = 0;
inline constexpr size_t FreeCount = 4;
inline constexpr size_t HighestSlot = 8;
inline constexpr size_t SlotSize = 12;
// Data header.
inline constexpr size_t KeyCount = 16;
inline constexpr size_t InUse = 20;
// Key header.
inline constexpr size_t RootPage = 16;
inline constexpr size_t AllowDuplicates = 20;
inline constexpr size_t EntryCount = 22;
inline constexpr size_t ItemsPerPage = 26;
}  // namespace header_offset
static_assert(header_offset::InUse + 1 == DataHeaderSize);

// Where slot `slot` of a file of `slotSize`-byte slots starts (data slots, index rows and pages
// alike). Taken in 64 bits: a damaged header's slot-by-size product must not wrap.
constexpr int64_t SlotOffset(int64_t slot, int64_t slotSize) { return slot * slotSize; }

// The slot word: a record slot's first int32, 0 in a live record, the free-chain link (never 0)
// in a free slot. A free index page starts with its link the same way.
inline constexpr size_t SlotWordOffset = 0;
inline constexpr size_t SlotWordSize = 4;
using SlotWord = std::array<uint8_t, SlotWordSize>;

// A data file's size against the slots its header counts (slot 0 and HighestSlot record slots,
// CountedSize bytes). The one rule for "is this data file as long as its header says"; each
// caller states which outcomes it accepts, and checks the header's own values (a SlotSize that
// holds the header, HighestSlot not negative) where it needs them.
enum class DataFileLength : uint8_t {
    Short,   // fewer bytes than counted
    Exact,   // exactly the counted bytes
    Longer,  // more: the trace of an append rolled back, or a tail someone added
};
struct DataFileFit {
    DataFileLength Length = DataFileLength::Short;
    bool WholeSlots = false;  // the size is a multiple of SlotSize (false without a SlotSize)
    int64_t CountedSize = 0;  // (HighestSlot + 1) * SlotSize, in 64 bits
    bool HoldsCountedSlots() const { return Length != DataFileLength::Short; }
    bool IsExact() const { return Length == DataFileLength::Exact; }
};
constexpr DataFileFit ClassifyDataFile(int32_t highestSlot, int32_t slotSize, int64_t size) {
    DataFileFit fit;
    fit.CountedSize = SlotOffset(int64_t{highestSlot} + 1, slotSize);
    fit.WholeSlots = slotSize > 0 && size % slotSize == 0;
    if (size < fit.CountedSize)
        fit.Length = DataFileLength::Short;
    else
        fit.Length = size == fit.CountedSize ? DataFileLength::Exact : DataFileLength::Longer;
    return fit;
}
// The same for any header with HighestSlot and SlotSize (HeaderFields, HeaderInfo).
template <class Header>
constexpr DataFileFit ClassifyDataFile(const Header& header, int64_t size) {
    return ClassifyDataFile(header.HighestSlot, header.SlotSize, size);
}

// Variable-length record slot: the trailer behind the data area.
inline constexpr int32_t ChainTrailerSize = 6;
namespace trailer_offset {
inline constexpr size_t ByteCount = 0;  // uint16
inline constexpr size_t NextSlot = 2;   // int32, 0 in the last slot
}  // namespace trailer_offset
inline constexpr uint8_t ContinuationMark = 1;  // byte 0 of every slot of a chain but the first
constexpr int32_t ChainDataArea(int32_t slotLength) { return slotLength - ChainTrailerSize; }
// Every reader bounds a chain by MaxSlots(L) = (ChainByteBound - area) div area + 2 slots
// (area = ChainDataArea(L)), a count from the slot length alone, so that damaged links (a
// cycle) cannot keep it going; a longer chain is broken. For every area below 65520 bytes the
// bound is the number of data areas that 65520 bytes fill, rounded up. It decides which chains
// of files already written read back, so it never changes.
inline constexpr int32_t ChainByteBound = 65519;

// ---- Index file ----

inline constexpr int KeyHeaderSize = 28;
inline constexpr int MaxKeyLength = 100;
inline constexpr int MaxItemsPerPage = 62;  // also what a stored ItemsPerPage of 0 reads as
inline constexpr int PageHeaderSize = 6;
namespace page_offset {
inline constexpr size_t ItemCount = 0;  // uint16
inline constexpr size_t LeftChild = 2;  // int32
}  // namespace page_offset
// Item fields, from the item's start.
inline constexpr int ItemRecordRef = 0, ItemChildPage = 4, ItemKey = 8;  // ItemKey: length byte, then the key
inline constexpr int PageItemOverhead = ItemKey + 1;
constexpr int PageItemSize(int keyLength) { return keyLength + PageItemOverhead; }
constexpr int PageBytes(int keyLength, int itemCount) { return PageHeaderSize + itemCount * PageItemSize(keyLength); }
static_assert(header_offset::ItemsPerPage + 2 == KeyHeaderSize);

// ---- Journal file ----

inline constexpr int64_t JournalReservedSize = 1;  // the records start behind it
inline constexpr size_t RecordKindSize = 2;
inline constexpr uint16_t JournalHeaderKind = 1000;
inline constexpr uint16_t JournalEndKind = 2000;
// PageRecord kinds are 1..MaxItemsPerPage.
inline constexpr size_t PageRecordKeyNumber = 2;
inline constexpr size_t PageRecordPage = 4;  // page bytes 4..D-1 stand here, at their own offsets
// Behind the page's D bytes: its PageNumber, then its LeftChild.
inline constexpr size_t PageRecordTailSize = 8;
inline constexpr size_t TailPageNumber = 0, TailLeftChild = 4;
constexpr size_t PageRecordSize(int keyLength, int itemCount) {
    return static_cast<size_t>(PageBytes(keyLength, itemCount)) + PageRecordTailSize;
}
inline constexpr size_t HeaderRecordSize = 36;
inline constexpr size_t RecordKind = 0;
inline constexpr size_t RecordEntry = 2;
inline constexpr size_t RecordImage = 4;
inline constexpr size_t RecordRelink = 32;
inline constexpr int32_t NoRelink = -2;
inline constexpr size_t HeaderImageSize = KeyHeaderSize;
using HeaderImage = std::array<uint8_t, HeaderImageSize>;
static_assert(RecordImage + HeaderImageSize == RecordRelink && RecordRelink + 4 == HeaderRecordSize);
static_assert(PageRecordKeyNumber == page_offset::LeftChild && TailLeftChild + 4 == PageRecordTailSize);
// The size of a journal of the clean EndMarker form.
constexpr int64_t CleanJournalSize(int keyCount) {
    return JournalReservedSize + static_cast<int64_t>(RecordKindSize) + (keyCount + 1) / 8 + 1;
}

// ---- Header codec, the one every reader and writer of a header uses ----

// The fields of either header as stored; a data header leaves the key fields at 0 and a key
// header the data fields.
struct HeaderFields {
    int32_t FreeHead = -1;
    int32_t FreeCount = 0;
    int32_t HighestSlot = 0;
    int32_t SlotSize = 0;
    int32_t KeyCount = 0;  // data header
    uint8_t InUse = 0;     // data header (not part of an image)
    int32_t RootPage = 0;  // key header
    uint8_t AllowDuplicates = 0;
    int32_t EntryCount = 0;
    uint16_t ItemsPerPage = 0;
};

inline void DecodeChainFields(std::span<const uint8_t> bytes, HeaderFields& fields) {
    fields.FreeHead = GetI32(bytes, header_offset::FreeHead);
    fields.FreeCount = GetI32(bytes, header_offset::FreeCount);
    fields.HighestSlot = GetI32(bytes, header_offset::HighestSlot);
    fields.SlotSize = GetI32(bytes, header_offset::SlotSize);
}

// bytes: the 21 bytes of a data header (or an image of one: InUse then reads its zero byte).
inline HeaderFields DecodeDataHeader(std::span<const uint8_t> bytes) {
    HeaderFields fields;
    DecodeChainFields(bytes, fields);
    fields.KeyCount = GetI32(bytes, header_offset::KeyCount);
    fields.InUse = bytes[header_offset::InUse];
    return fields;
}

// bytes: the 28 bytes of a key header or of its image.
inline HeaderFields DecodeKeyHeader(std::span<const uint8_t> bytes) {
    HeaderFields fields;
    DecodeChainFields(bytes, fields);
    fields.RootPage = GetI32(bytes, header_offset::RootPage);
    fields.AllowDuplicates = bytes[header_offset::AllowDuplicates];
    fields.EntryCount = GetI32(bytes, header_offset::EntryCount);
    fields.ItemsPerPage = GetU16(bytes, header_offset::ItemsPerPage);
    return fields;
}

inline void EncodeChainFields(std::span<uint8_t> bytes, const HeaderFields& fields) {
    PutI32(bytes, header_offset::FreeHead, fields.FreeHead);
    PutI32(bytes, header_offset::FreeCount, fields.FreeCount);
    PutI32(bytes, header_offset::HighestSlot, fields.HighestSlot);
    PutI32(bytes, header_offset::SlotSize, fields.SlotSize);
}

// Writes bytes 0..19 of a data header; the in-use byte is written on its own (an image has none).
inline void EncodeDataHeader(std::span<uint8_t> bytes, const HeaderFields& fields) {
    EncodeChainFields(bytes, fields);
    PutI32(bytes, header_offset::KeyCount, fields.KeyCount);
}

// Writes the 28 bytes of a key header, byte 21 zero.
inline void EncodeKeyHeader(std::span<uint8_t> bytes, const HeaderFields& fields) {
    EncodeChainFields(bytes, fields);
    PutI32(bytes, header_offset::RootPage, fields.RootPage);
    bytes[header_offset::AllowDuplicates] = fields.AllowDuplicates;
    bytes[header_offset::AllowDuplicates + 1] = 0;
    PutI32(bytes, header_offset::EntryCount, fields.EntryCount);
    PutU16(bytes, header_offset::ItemsPerPage, fields.ItemsPerPage);
}

}  // namespace engine
