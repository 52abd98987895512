// The salvage scan of `tabletool recover`: what each slot of a (possibly damaged) data file
// holds, judged from the file itself rather than from its header's counts.
//
//   1. Record length: the header's SlotSize when it is sound (21..65535; with the nutrient
//      option it must also be 447 or 550). Otherwise, with the nutrient option, 447 or 550,
//      whichever lays the file out as nutrient records (first word 0 and short-string lengths
//      in range, or a plausible free-chain link); without it the scan gives up.
//   2. Slots: every whole slot the file holds, 1..WholeSlots, whatever HighestSlot says. A
//      trailing part of a slot is cut off (CutOffBytes), and judged by its first word like a
//      whole slot; slots the header counts beyond it are lost (SlotsBeyondFile).
//   3. Free chain, walked from FreeHead through the first words of whole slots; each step takes
//      a slot not yet on it, so the walk ends after WholeSlots steps. It is sound when it ends
//      at -1 and holds FreeCount slots.
//   4. Each whole slot, by its first word w:
//        0                                 a live record
//        on the chain                      a deleted slot
//        a plausible link (-1, or 1..the
//        highest slot), chain broken       a deleted slot (its chain cannot be told apart)
//        a plausible link, chain sound     set aside: a deleted record left off the chain, or a
//                                          live one whose deletion was rolled back
//        anything else                     a live record whose first word was overwritten: kept,
//                                          its first word put back to 0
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

enum class SlotFate : uint8_t { Live, Repaired, Deleted, SetAside };

struct SalvageScan {
    bool Readable = false;  // the slots could be located and read
    std::string Problem;    // why not, when not
    int64_t FileSize = 0;
    bool HeaderRead = false;
    DataHeader Header;
    int32_t SlotSize = 0;
    std::string SlotSizeFrom;  // "the data header" or why the file's layout was taken
    int32_t WholeSlots = 0;
    int64_t CutOffBytes = 0;      // bytes of a last slot the file holds only in part
    int64_t SlotsBeyondFile = 0;  // slots HighestSlot counts past the end of the file
    bool ChainSound = false;
    std::string ChainProblem;  // why the chain is not sound
    std::vector<int32_t> Words;   // [slot] first word, 1..WholeSlots
    std::vector<SlotFate> Fates;  // [slot], 1..WholeSlots

    int32_t Count(SlotFate fate) const;
};

// Reads only. The engine must be started (file operations report through its status).
SalvageScan ScanForSalvage(engine::EngineFile& data, bool nutrient);

// Whether the part of a cut-off slot the file holds starts as a deleted slot does: a plausible
// link while the chain is broken (a chain that reaches the cut-off slot is broken there).
bool CutOffSlotDeleted(const SalvageScan& scan, std::span<const uint8_t> present);

// Why a slot of this fate was not taken as it stands, for reports and the lost-and-found.
std::string FateReason(const SalvageScan& scan, int32_t slot);

}  // namespace tabletool
