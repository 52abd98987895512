/*
 * Composes header images, index pages and journal records as plain bytes, and turns a data file
 * into a value that tests can compare and print. A header image or disk page is made first, then
 * wrapped in its record, and the records are joined into one journal. The builders share no state
 * and write at fixed offsets, so a layout change must be made wherever an offset is named. The
 * reading half takes slots and free chain from the file's bytes and reports a damaged chain in its
 * result.
 */
#include "support/journal_support.h"

#include <ostream>

#include "engine/le.h"

namespace testing_support {

using namespace engine;

namespace {

// Both header images start with the same five words: free head, free count, HighestSlot,
// SlotSize, then the data header's key count or a key header's root page.
Bytes HeaderWords(int32_t freeHead, int32_t freeCount, int32_t highest, int32_t slotSize, int32_t fifth) {
    // Bytes 20 to 27 stay zero here: DataImage leaves them so, while KeyImage puts its own fields
    // there.
    Bytes image(28, 0);
    PutI32(image, 0, freeHead);
    PutI32(image, 4, freeCount);
    PutI32(image, 8, highest);
    PutI32(image, 12, slotSize);
    PutI32(image, 16, fifth);
    return image;
}

}  // namespace

Bytes DataImage(int32_t freeHead, int32_t freeCount, int32_t highest, int32_t slotSize, int32_t keyCount) {
    return HeaderWords(freeHead, freeCount, highest, slotSize, keyCount);
}

Bytes KeyImage(int32_t freeHead, int32_t freeCount, int32_t highest, int32_t slotSize, int32_t root,
               uint8_t duplicates, int32_t entries, uint16_t itemsPerPage) {
    Bytes image = HeaderWords(freeHead, freeCount, highest, slotSize, root);
    image[20] = duplicates;
    // Byte 21 is skipped and stays zero, so this word sits unaligned at 22 to 25 and the next
    // field ends the image exactly at 28.
    PutI32(image, 22, entries);
    PutU16(image, 26, itemsPerPage);
    return image;
}

Bytes HeaderRecord(uint16_t entry, const Bytes& image, int32_t relink) {
    // Two 2-byte words, the 28-byte image at 4 to 31 and relink at 32 make 36 bytes. A longer
    // image would run into the relink word.
    Bytes record(36, 0);
    PutU16(record, 0, 1000);
    PutU16(record, 2, entry);
    std::copy(image.begin(), image.end(), record.begin() + 4);
    PutI32(record, 32, relink);
    return record;
}

Bytes PageRecord(uint16_t keyNumber, const Bytes& diskPage, int32_t pageNumber) {
    Bytes record = diskPage;
    PutU16(record, 2, keyNumber);
    record.resize(diskPage.size() + 8);
    PutI32(record, diskPage.size(), pageNumber);
    // The left child is taken from diskPage because the key number has already replaced its first
    // two bytes in record. For a 44-byte page the page number lands at 44 and the child at 48.
    std::copy(diskPage.begin() + 2, diskPage.begin() + 6, record.begin() + static_cast<ptrdiff_t>(diskPage.size() + 4));
    return record;
}

Bytes DiskPage(int items, int32_t leftChild, int keyLength, int base) {
    // The 9 extra bytes are two 4-byte words and the key's length byte. Two items of key length 10
    // give 6 + 2 * 19 = 44 bytes.
    const size_t itemSize = static_cast<size_t>(keyLength) + 9;
    Bytes page(6 + static_cast<size_t>(items) * itemSize, 0);
    PutU16(page, 0, static_cast<uint16_t>(items));
    PutI32(page, 2, leftChild);
    for (int i = 0; i < items; ++i) {
        size_t at = 6 + static_cast<size_t>(i) * itemSize;
        PutI32(page, at, base + i);
        PutI32(page, at + 4, 0);
        std::string key = "p" + std::to_string(base + i);
        // With key length 3, item 100 turns "p100" into "p10" with length byte 3. With key length
        // 5, item 7 stores "p7", length byte 2 and three filler bytes.
        key.resize(std::min(key.size(), static_cast<size_t>(keyLength)));
        page[at + 8] = static_cast<uint8_t>(key.size());
        for (size_t c = 0; c < key.size(); ++c) page[at + 9 + c] = static_cast<uint8_t>(key[c]);
        for (size_t c = key.size(); c < static_cast<size_t>(keyLength); ++c) page[at + 9 + c] = 0x5A;
    }
    return page;
}

Bytes Journal(std::initializer_list<Bytes> records) {
    // Nothing separates or counts the records, so the first starts at offset 1 and two header
    // records give 1 + 2 * 36 = 73 bytes.
    Bytes journal{0};
    for (const Bytes& r : records) journal.insert(journal.end(), r.begin(), r.end());
    return journal;
}

RecordState ReadRecordState(const std::string& dataFile) {
    RecordState state;
    Bytes data = ReadFileBytes(dataFile);
    if (data.size() < 21) return state;
    state.Header = ReadDataHeader(data);
    state.FileLength = static_cast<int64_t>(data.size());
    const int64_t size = state.Header.SlotSize;
    for (int64_t slot = 1; slot <= state.Header.HighestSlot; ++slot) {
        size_t at = static_cast<size_t>(slot * size);
        if (at + static_cast<size_t>(size) > data.size()) {
            // The empty entry keeps slot n at index n - 1, which the chain walk below relies on.
            state.Slots.push_back({});
            continue;
        }
        Bytes content(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at) + size);
        // A free slot is reduced to its link, so leftover bytes behind the link cannot make two
        // states unequal.
        if (I32At(content, 0) != 0) content.resize(4);
        state.Slots.push_back(content);
    }
    int32_t link = state.Header.FreeHead;
    state.ChainSound = true;
    while (link != -1) {
        // The range check guards the index into Slots, and the length bound ends a cycle: with 3
        // slots, a chain 1, 2, 1, ... stops after three entries.
        if (link < 1 || link > state.Header.HighestSlot ||
            static_cast<int32_t>(state.Chain.size()) >= state.Header.HighestSlot) {
            state.ChainSound = false;
            break;
        }
        state.Chain.push_back(link);
        const Bytes& slot = state.Slots[static_cast<size_t>(link - 1)];
        // A live slot has 0 as its first word and a cut-off slot is treated alike, so a chain
        // reaching either is unsound. Only -1 ends the walk normally.
        link = slot.size() >= 4 ? I32At(slot, 0) : 0;
        if (link == 0) {
            state.ChainSound = false;
            break;
        }
    }
    if (static_cast<int32_t>(state.Chain.size()) != state.Header.FreeCount) state.ChainSound = false;
    return state;
}

void PrintTo(const RecordState& s, std::ostream* os) {
    *os << "{head " << s.Header.FreeHead << " count " << s.Header.FreeCount << " highest " << s.Header.HighestSlot
        << " inuse " << int{s.Header.InUse} << " length " << s.FileLength << " chain";
    for (int32_t c : s.Chain) *os << " " << c;
    *os << (s.ChainSound ? " sound" : " broken") << " slots";
    for (const Bytes& slot : s.Slots) *os << " " << (slot.size() == 4 ? "free" : "live");
    *os << "}";
}

}  // namespace testing_support
