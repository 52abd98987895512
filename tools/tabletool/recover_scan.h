// The salvage scan of `tabletool recover`: what each slot of a (possibly damaged) data file
// holds, judged from the file itself rather than from its header's counts. A slot is dropped
// only when the file proves it holds no record; everything else is kept or set aside.
//
//   1. Record length. With the nutrient option the file's slots are sampled at both nutrient
//      lengths (447, 550; a sample of zeros fits both and is not counted); the header's length
//      is taken only when it is one of them and the other one fits no better (a larger share of
//      samples, or at an equal share more samples), else the length the file supports (and the
//      report says the header disagrees); it agrees with the file when at least half the
//      samples fit it. With no nutrient length in the header the better-fitting one is taken,
//      when any sample fits it.
//      Without the option the header's length is taken when it
//      lies in 21..65535; it is doubtful when the file's size is neither a whole number of its
//      slots nor the size the header counts.
//   2. Slots: every whole slot the file holds, 1..WholeSlots, whatever HighestSlot says; offsets
//      are 64-bit, so files past 2 GiB and 4 GiB are read whole. A trailing part of a slot is cut
//      off (CutOffBytes); slots the header counts beyond the file are lost (SlotsBeyondFile);
//      slots past the header's count that hold bytes are judged like any other but make the
//      header doubtful (SlotsPastCount).
//   3. Free chain, walked from FreeHead through the first words; each step takes a slot not yet
//      on it, so the walk ends within WholeSlots + 1 steps. The slots it passes whose own word is
//      a link (-1 or 1..the highest slot) are proven deleted: the whole chain when it ends at -1
//      after exactly FreeCount slots (sound), else the part before the break.
//   4. Each whole slot, by its first word w:
//        0 or no link, every byte after the word zero, with the nutrient option or past the
//          header's HighestSlot                 a zero slot: no record, only counted
//        0                                      a live record
//        on the proven part of the chain        a deleted slot
//        a link the chain does not prove, or    set aside: a deleted record left off the chain or
//          no link in the slot the chain        one whose link was overwritten, or a live one
//          breaks at                            whose word was damaged into a link
//        anything else                          a live record whose first word was overwritten:
//                                               kept, its first word put back to 0
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/file.h"
#include "maintenance/buffered_io.h"
#include "tools/tabletool/inspection.h"

namespace tabletool {

inline constexpr int32_t MaxRecoverableRecordLength = engine::MaxFixedRecordLength;  // the batch operations' limit

enum class SlotFate : uint8_t { Live, Repaired, Deleted, SetAside, Zero };

struct SalvageScan {
    bool Readable = false;  // the slots could be located and read
    std::string Problem;    // why not, when not
    int64_t FileSize = 0;
    bool HeaderRead = false;
    DataHeader Header;
    int32_t SlotSize = 0;
    std::string SlotSizeFrom;  // "the data header" or why the file's layout was taken
    bool LengthAgrees = false;  // the header's length, and the file bears it out
    std::string LengthDoubt;    // why not, when not
    int32_t WholeSlots = 0;
    int64_t CutOffBytes = 0;      // bytes of a last slot the file holds only in part
    int64_t SlotsBeyondFile = 0;  // slots HighestSlot counts past the end of the file
    int32_t SlotsPastCount = 0;   // whole slots past HighestSlot that are no zero slots
    bool ChainSound = false;
    std::string ChainProblem;  // why the chain is not sound
    bool CutOffOnChain = false;  // the proven part of the chain reaches the cut-off slot
    int32_t ChainBreakSlot = 0;  // a whole slot the chain reaches whose nonzero word is no link
    std::vector<int32_t> Words;   // [slot] first word, 1..WholeSlots (+ the cut-off slot's, when it has one)
    std::vector<SlotFate> Fates;  // [slot], 1..WholeSlots

    int32_t Count(SlotFate fate) const;
};

// Reads only. The engine must be started (file operations report through its status).
SalvageScan ScanForSalvage(engine::EngineFile& data, bool nutrient);

// Whether every byte is zero.
bool AllZeroBytes(std::span<const uint8_t> bytes);

// Whether an all-zero slot is no record but only counted: always with the nutrient option (a
// nutrient record has an NDB number), else past the header's HighestSlot or with no header.
bool ZeroSlotIsNoRecord(const SalvageScan& scan, bool nutrient, int64_t slot);

// Whether a cut-off slot is a proven deleted slot (the proven part of the chain reaches it).
bool CutOffSlotDeleted(const SalvageScan& scan);

// Why a slot of this fate was not taken as it stands, for reports and the lost-and-found.
std::string FateReason(const SalvageScan& scan, int32_t slot);

}  // namespace tabletool
