// The tail of an old-layout data file: bytes past the slots its header counts (HighestSlot
// slots after the header slot). The restructure reads every slot of the file it converts,
// whatever the header counts, so the press deals with a tail before it restructures:
//   - a tail far longer than the table (OldTailIsAbsurd) is refused by the judgement, before
//     anything is read or changed;
//   - otherwise every slot of the tail that holds a non-zero byte (and a non-zero part slot at
//     the end) is copied, in the message file's dump form, into a set-aside file of its own,
//     the first free usda6-N.MSG, which is flushed with its folder entry; then the tail is cut
//     off and the cut flushed. Zero slots and a zero part slot hold no record and are only cut.
// Neither step makes a tail slot a live record, and a stop anywhere leaves either the tail in
// place (the next press does it all again, into the next free usda6-N.MSG) or the file cut
// with its set-aside copy on disk.
#pragma once
#include <cstdint>
#include <string_view>

namespace app {

// A tail longer than this and longer than the counted part of the file is no trace of a write
// the header missed (which adds a few slots): the press refuses the file.
inline constexpr int64_t OrdinaryTailLimit = int64_t{1} << 20;

// Whether a data file of `size` bytes whose header counts `countedSize` bytes has a tail the
// press refuses.
bool OldTailIsAbsurd(int64_t size, int64_t countedSize);

// The header line of one set-aside tail slot ("Ref: 52 (447 bytes) lies past ..."), then
// "Data record set aside - Dump follows", the slot's bytes, and an empty line; CR LF ends each.
inline constexpr std::string_view TailDumpLine = "Data record set aside - Dump follows\r\n";

// Sets aside and cuts off the tail of the old-layout data file `fileName` (usda6.RWZ, or the
// saved copy usda6.SAV a stopped restructure left). `setAside` tells whether a set-aside file
// was written. Reports through the engine status; on failure the data file keeps its tail.
void CutOffOldTail(std::string_view fileName, bool& setAside);

// Slots whose first word is nonzero but that the free chain does not prove deleted
// (engine::ForEachUnprovenDeletedSlot: a live record with a damaged first word, or a deleted one
// a stopped withdrawal left off the chain) are copied, each with a line naming the slot and its
// first word, in the message file's dump form, into the next free usda6-N.MSG, flushed with its
// folder entry. The press does this before the restructure (which drops every slot of nonzero
// first word) and before it rebuilds a converted table's free chain (which links them as
// deleted), so neither step loses a record that only such a copy holds. The data file `fileName`
// must be exactly as long as its header counts. `setAside` tells whether a file was written.
void SetAsideUnprovenSlots(std::string_view fileName, bool& setAside);

}  // namespace app
