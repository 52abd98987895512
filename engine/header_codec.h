// The on-disk headers, one codec for every reader and writer:
//   Data header, 21 bytes at the start of the data file (slot 0):
//     0 int32 FreeHead | 4 int32 FreeCount | 8 int32 HighestSlot | 12 int32 SlotSize
//     | 16 int32 KeyCount (readers use the low byte) | 20 uint8 InUse
//   Key header, 28 bytes at the key's HeaderOffset in the index file:
//     0..15 as above | 16 int32 RootPage | 20 uint8 AllowDuplicates | 22 int32 EntryCount
//     | 26 uint16 ItemsPerPage
//   Header image (journal), 28 bytes: a key header, or a data header without its in-use byte,
//   the bytes after it zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/le.h"

namespace engine {

inline constexpr size_t DataHeaderSize = 21;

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
