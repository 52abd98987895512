// Helpers for the journal tests: journal records built byte by byte, the state of a record
// table read straight from its files, and a file snapshot that can be put back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/core_support.h"

namespace testing_support {

// A 28-byte header image.
Bytes DataImage(int32_t freeHead, int32_t freeCount, int32_t highest, int32_t slotSize, int32_t keyCount);
Bytes KeyImage(int32_t freeHead, int32_t freeCount, int32_t highest, int32_t slotSize, int32_t root,
               uint8_t duplicates, int32_t entries, uint16_t itemsPerPage = 62);
// HeaderRecord: 1000, entry, image, relink.
Bytes HeaderRecord(uint16_t entry, const Bytes& image, int32_t relink);
// PageRecord of a page in disk layout (D bytes: count, left child, items).
Bytes PageRecord(uint16_t keyNumber, const Bytes& diskPage, int32_t pageNumber);
// A page in disk layout with `items` items of key length `keyLength`.
Bytes DiskPage(int items, int32_t leftChild, int keyLength, int base);
Bytes Journal(std::initializer_list<Bytes> records);  // reserved byte, then the records

// A record table as its files hold it: the data header, the file length, and for every record
// slot its whole content when live (first word 0) or its chain link when free; plus the free
// chain walked from the head (bounded by HighestSlot) and whether it is sound.
struct RecordState {
    DataHeaderView Header{};
    int64_t FileLength = 0;
    std::vector<Bytes> Slots;
    std::vector<int32_t> Chain;
    bool ChainSound = false;
    bool operator==(const RecordState&) const = default;
};
RecordState ReadRecordState(const std::string& dataFile);
void PrintTo(const RecordState& s, std::ostream* os);

}  // namespace testing_support
