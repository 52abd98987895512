/*
 * Decodes the data header and key headers from raw bytes into plain structs. Both share the
 * reading of their first 16 bytes; a key header also has its key length worked out from its page
 * size, with the reason kept in Problem when that fails.
 */
#include "tools/tabletool/disk_layout.h"

namespace tabletool {
namespace {

ChainFields ReadChainFields(std::span<const uint8_t> bytes) {
    return {ReadI32(bytes, 0), ReadI32(bytes, 4), ReadI32(bytes, 8), ReadI32(bytes, 12)};
}

// The key length a key header's page geometry gives, or a reason why it gives none.
void DeriveKeyLength(KeyHeader& key) {
    // The divisions below need ItemsPerPage to be nonzero, which ParseKeyHeader sees to before
    // calling.
    if (key.ItemsPerPage > MaxItemsPerPage) {
        key.Problem = "key header: ItemsPerPage " + std::to_string(key.ItemsPerPage) + " above " +
                      std::to_string(MaxItemsPerPage);
        return;
    }
    const int64_t itemBytes = int64_t{key.SlotSize} - static_cast<int64_t>(PageHeaderSize);
    if (itemBytes <= 0 || itemBytes % key.ItemsPerPage != 0) {
        key.Problem = "key header: page size " + std::to_string(key.SlotSize) + " is not " +
                      std::to_string(PageHeaderSize) + " bytes plus " + std::to_string(key.ItemsPerPage) +
                      " whole items";
        return;
    }
    // A page of 1184 bytes with 62 items leaves 1178 bytes for items, 19 for each, and so a key
    // length of 10.
    const int64_t length = itemBytes / key.ItemsPerPage - static_cast<int64_t>(ItemOverhead);
    if (length < MinKeyLength || length > MaxKeyLength) {
        key.Problem = "key header: page size " + std::to_string(key.SlotSize) + " gives key length " +
                      std::to_string(length) + ", outside " + std::to_string(MinKeyLength) + ".." +
                      std::to_string(MaxKeyLength);
        return;
    }
    key.KeyLength = static_cast<int>(length);
}

}  // namespace

DataHeader ParseDataHeader(std::span<const uint8_t, DataHeaderSize> bytes) {
    DataHeader header;
    static_cast<ChainFields&>(header) = ReadChainFields(bytes);
    header.KeyCountWord = ReadI32(bytes, 16);
    // The low byte comes first in the file, so a stored word of 257 gives KeyCount 1.
    header.KeyCount = bytes[16];
    header.InUse = bytes[20];
    return header;
}

// Number and HeaderOffset keep their defaults, as the bytes do not hold them.
KeyHeader ParseKeyHeader(std::span<const uint8_t, KeyHeaderSize> bytes) {
    KeyHeader key;
    static_cast<ChainFields&>(key) = ReadChainFields(bytes);
    key.RootPage = ReadI32(bytes, 16);
    key.AllowDuplicates = bytes[20];
    key.EntryCount = ReadI32(bytes, 22);
    key.ItemsPerPage = ReadU16(bytes, 26);
    if (key.ItemsPerPage == 0) key.ItemsPerPage = MaxItemsPerPage;
    DeriveKeyLength(key);
    return key;
}

}  // namespace tabletool
