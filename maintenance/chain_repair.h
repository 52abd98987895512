// The free chain of a fixed-length data file against its deleted slots (a slot whose first word
// is nonzero). An interrupted withdrawal of records can leave deleted slots off the chain; these
// find that and mend it without the engine opening the table.
// Both read the file's size and data header first, and trust the header's HighestSlot, which
// bounds every walk, only when the file holds exactly HighestSlot + 1 slots of SlotSize bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace engine {

// Whether the free chain accounts for exactly the deleted slots: FreeCount of them, and the chain
// walked from FreeHead for that many steps meets only deleted slots and then -1. False also when
// the file cannot be read or its header does not describe it. Changes nothing.
[[nodiscard]] bool FreeChainIsExact(std::string_view dataFileName);

// Rebuilds the free chain from the deleted slots when it does not account for exactly them:
// ascending, each linking to the one before, as the engine's deletions in record order leave
// it. Only the deletion words of deleted slots and the header's chain fields change. Fails with
// CodeDataFileInconsistent when the header does not describe the file, otherwise with the
// status of the first open, read, write or close that failed.
void RepairFreeChain(std::string_view dataFileName);

// Calls visit(slot, bytes) for every slot whose first word is nonzero that the free chain does
// not prove deleted, in ascending order, with the slot's bytes. The chain proves its slots when,
// walked from FreeHead, it meets FreeCount distinct slots of nonzero first word and then -1;
// a chain that does not (a loop, a link outside the file or to a live record, a count that
// disagrees) proves none. Such a slot may be a deleted record off the chain (a withdrawal that
// stopped between its two writes) or a live record whose first word was damaged: only a copy
// of it keeps what it holds. Reads only; false, with the status, when the header does not
// describe the file (CodeDataFileInconsistent) or a read failed.
bool ForEachUnprovenDeletedSlot(std::string_view dataFileName,
                                const std::function<void(int32_t slot, std::span<const uint8_t> bytes)>& visit);

}  // namespace engine
