// The data file as the table tool judges it, read without changing a byte.
//
//   1. Size and header: at least the 21-byte header; SlotSize at least 21; the file holds
//      exactly HighestSlot + 1 slots of SlotSize bytes; KeyCount (low byte) at most 100;
//      FreeCount within 0..HighestSlot.
//   2. Free chain from FreeHead, each link read from the first four bytes of a free slot:
//      -1 ends it; a link is never 0 (a free slot's first word is nonzero); links lie in
//      1..HighestSlot and within the file; no slot twice (a cycle); FreeCount slots in all.
//      The walk marks each slot it takes, so it ends after at most HighestSlot steps.
//   3. Every record slot: live when its first word is 0 (as the engine's sequential scans
//      take it). A slot off a sound free chain whose first byte is 1 is taken for a later slot
//      of a variable-length record (continuation mark 1) and listed; any other slot off the
//      chain with a nonzero first word is reported, since those scans would drop it as free.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/file.h"
#include "tools/tabletool/findings.h"
#include "tools/tabletool/inspection.h"

namespace tabletool {

struct DataFacts {
    bool HeaderRead = false;  // the header was read (its values may still be damaged)
    bool SlotsKnown = false;  // SlotSize is usable, so slots can be located
    DataHeader Header;
    int64_t FileSize = 0;
    int32_t UsableSlots = 0;  // record slots within HighestSlot and wholly in the file
    bool ChainSound = false;
    int32_t FreeOnChain = 0;
    int32_t LiveRecords = 0;
    std::vector<int32_t> ContinuationSlots;  // off the chain, first byte 1
    std::vector<uint8_t> Live;     // [slot] = 1 for a live record, 0..UsableSlots
    std::vector<uint8_t> OnChain;  // [slot] = 1 for a slot the free chain reached
};

// Reads and judges the data file; problems go to findings under the area "data".
DataFacts InspectDataFile(engine::EngineFile& data, Findings& findings);

}  // namespace tabletool
