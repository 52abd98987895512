#include "maintenance/chain_repair.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "engine/file.h"
#include "engine/format.h"
#include "engine/le.h"
#include "engine/status.h"
#include "engine/table.h"

namespace engine {
namespace {

// Slots read per block while the deletion words are scanned.
constexpr int64_t ScanSlotsPerBlock = 64;
using ChainFields = std::array<uint8_t, header_offset::FreeCount + 4>;
// The chain fields lie side by side at the start of the data header: one write sets both.
static_assert(header_offset::FreeHead == 0 && header_offset::FreeCount == 4);

// The data header of an open data file, when it describes the file: a slot holds the header
// and the file is exactly HighestSlot + 1 slots long (exact only: a longer file's tail is not
// the chain's to judge). False otherwise, or when a read failed.
bool ReadTrustedHeader(EngineFile& file, HeaderFields& header) {
    const int64_t size = FileSize(file);
    if (!StatusOk || size < static_cast<int64_t>(DataHeaderSize)) return false;
    std::array<uint8_t, DataHeaderSize> bytes{};
    FileReadAt(file, 0, bytes);
    if (!StatusOk) return false;
    header = DecodeDataHeader(bytes);
    return header.SlotSize >= MinRecordLength && header.HighestSlot >= 0 && ClassifyDataFile(header, size).IsExact();
}

// Calls visit(slot, word) with the deletion word of every record slot, in ascending order,
// reading the slots in blocks: memory does not grow with the table. False when a read failed;
// the status is then the read's. A visit may write into slots already read (the engine's gate
// then stops every later read and write once one has failed).
template <class Visit>
bool ForEachDeletionWord(EngineFile& file, const HeaderFields& header, Visit visit) {
    const int64_t slotSize = header.SlotSize;
    std::vector<uint8_t> block(static_cast<size_t>(slotSize * ScanSlotsPerBlock));
    for (int64_t first = 1; first <= header.HighestSlot; first += ScanSlotsPerBlock) {
        const int64_t count = std::min<int64_t>(ScanSlotsPerBlock, header.HighestSlot - first + 1);
        std::span<uint8_t> bytes(block.data(), static_cast<size_t>(count * slotSize));
        FileReadAt(file, SlotOffset(first, slotSize), bytes);
        if (!StatusOk) return false;
        for (int64_t k = 0; k < count; ++k)
            visit(static_cast<int32_t>(first + k),
                  GetI32(bytes, static_cast<size_t>(SlotOffset(k, slotSize)) + SlotWordOffset));
    }
    return StatusOk;
}

// Walks the chain from FreeHead for FreeCount steps, reading each link from the file, and marks
// the slots it meets in `onChain` (indexed by slot number). `sound`: it met FreeCount distinct
// slots, none a live record (first word 0), and then -1; a chain that is not sound proves no slot
// deleted, and `onChain` is then all false. False when a read failed (the status then tells).
bool WalkFreeChain(EngineFile& file, const HeaderFields& header, std::vector<bool>& onChain, bool& sound) {
    onChain.assign(static_cast<size_t>(header.HighestSlot) + 1, false);
    sound = false;
    if (header.FreeCount < 0 || header.FreeCount > header.HighestSlot) return true;
    int32_t met = 0;
    int32_t slot = header.FreeHead;
    for (; met < header.FreeCount; ++met) {
        if (slot < 1 || slot > header.HighestSlot || onChain[static_cast<size_t>(slot)]) break;
        SlotWord word{};
        FileReadAt(file, SlotOffset(slot, header.SlotSize) + SlotWordOffset, word);
        if (!StatusOk) return false;
        const int32_t link = GetI32(word, 0);
        if (link == 0) break;  // a live record on the chain
        onChain[static_cast<size_t>(slot)] = true;
        slot = link;
    }
    sound = met == header.FreeCount && slot == -1;
    if (!sound) onChain.assign(onChain.size(), false);
    return true;
}

// The chain is sound and the deleted slots are as many as it holds: every deleted slot lies on
// it. False also when a read failed (the status then tells).
bool FreeChainAccountsForDeletedSlots(EngineFile& file, const HeaderFields& header) {
    std::vector<bool> onChain;
    bool sound = false;
    if (!WalkFreeChain(file, header, onChain, sound) || !sound) return false;
    int64_t deleted = 0;
    if (!ForEachDeletionWord(file, header, [&deleted](int32_t, int32_t word) { deleted += word != 0 ? 1 : 0; }))
        return false;
    return deleted == header.FreeCount;
}

// Links every deleted slot to the one before it (the first to -1), writing only the words that
// change, then points the header's chain fields at the last one.
void RelinkDeletedSlots(EngineFile& file, const HeaderFields& header) {
    int32_t previous = -1;
    int32_t count = 0;
    ForEachDeletionWord(file, header, [&file, &header, &previous, &count](int32_t slot, int32_t word) {
        if (word == 0) return;
        SlotWord link{};
        PutI32(link, 0, previous);
        if (word != previous) FileWriteAt(file, SlotOffset(slot, header.SlotSize) + SlotWordOffset, link);
        previous = slot;
        ++count;
    });
    ChainFields chain{};
    PutI32(chain, header_offset::FreeHead, previous);
    PutI32(chain, header_offset::FreeCount, count);
    FileWriteAt(file, 0, chain);
}

}  // namespace

bool FreeChainIsExact(std::string_view dataFileName) {
    ResetStatus();  // clears the previous operation's outcome
    EngineFile file;
    SetFileName(file, dataFileName);
    FileOpen(file, true);
    if (!StatusOk) return false;
    HeaderFields header;
    const bool exact = ReadTrustedHeader(file, header) && FreeChainAccountsForDeletedSlots(file, header);
    FileClose(file);
    return exact;
}

void RepairFreeChain(std::string_view dataFileName) {
    ResetStatus();  // clears the previous operation's outcome
    EngineFile file;
    SetFileName(file, dataFileName);
    FileOpen(file, false);
    if (!StatusOk) return;
    HeaderFields header;
    if (!ReadTrustedHeader(file, header)) {
        FileClose(file);
        FailDamaged(CodeDataFileInconsistent, "data file header disagrees with the file's size");
        return;
    }
    const bool exact = FreeChainAccountsForDeletedSlots(file, header);
    if (StatusOk && !exact) RelinkDeletedSlots(file, header);
    const bool repaired = StatusOk;
    const int32_t code = StatusCode;
    FileClose(file);
    if (!repaired) Fail(code);
}

bool ForEachUnprovenDeletedSlot(std::string_view dataFileName,
                                const std::function<void(int32_t slot, std::span<const uint8_t> bytes)>& visit) {
    ResetStatus();
    EngineFile file;
    SetFileName(file, dataFileName);
    FileOpen(file, true);
    if (!StatusOk) return false;
    HeaderFields header;
    std::vector<bool> proven;
    bool read = ReadTrustedHeader(file, header);
    if (!read && StatusOk) FailDamaged(CodeDataFileInconsistent, "data file header disagrees with the file's size");
    bool sound = false;
    if (read) read = WalkFreeChain(file, header, proven, sound);
    std::vector<uint8_t> slotBytes(read ? static_cast<size_t>(header.SlotSize) : 0);
    if (read)
        read = ForEachDeletionWord(file, header, [&](int32_t slot, int32_t word) {
            if (word == 0 || proven[static_cast<size_t>(slot)] || !StatusOk) return;
            FileReadAt(file, SlotOffset(slot, header.SlotSize), slotBytes);
            if (StatusOk) visit(slot, slotBytes);
        });
    const bool done = read && StatusOk;
    {
        const KeepFirstFailure kept;
        FileClose(file);
    }
    return done && StatusOk;
}

}  // namespace engine
