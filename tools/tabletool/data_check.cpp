/*
 * Checks a table's data file in stages, each relying on the one before: file size, header, free
 * chain, then the record slots. Findings collects the problems for the reader, while DataFacts
 * carries what was learned from stage to stage and back to the caller. A stage that cannot locate
 * or read what it needs ends early, and the flags in DataFacts show how far the inspection came.
 * The scan depends on the chain walk's marks and verdict, so their order is fixed.
 */
#include "tools/tabletool/data_check.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/record_store.h"
#include "tools/tabletool/disk_layout.h"

namespace tabletool {
namespace {

const std::string Area = "data";

std::string Num(int64_t n) { return std::to_string(n); }

// Header values and the file size; false when the slots cannot be located.
bool JudgeSize(DataFacts& facts, Findings& findings) {
    const DataHeader& h = facts.Header;
    // Must come first: SlotSize is a divisor below, and a zero or negative value would make every
    // slot offset meaningless.
    if (h.SlotSize < MinRecordLength) {
        findings.Problem(Area, "record length " + Num(h.SlotSize) + " in the data header is below " +
                                   Num(MinRecordLength));
        return false;
    }
    if (h.KeyCount > MaxKeyCount)
        findings.Problem(Area, "data header gives " + Num(h.KeyCount) + " keys, more than " + Num(MaxKeyCount));
    if (h.HighestSlot < 0) findings.Problem(Area, "HighestSlot " + Num(h.HighestSlot) + " is negative");
    // A negative count is reported above and then treated as 0, which leaves just the header slot.
    const int64_t highest = std::max(h.HighestSlot, 0);
    // Computed in 64 bits, as two damaged 32-bit fields could overflow an int. HighestSlot 9 with
    // SlotSize 550 gives 10 * 550 = 5500.
    const int64_t expected = (highest + 1) * h.SlotSize;
    const std::string accounted = "the header accounts for " + Num(highest + 1) + " slots of " + Num(h.SlotSize) +
                                  " bytes (" + Num(expected) + " bytes)";
    // Every address of a table stays below 2^31: a header counting more describes no table the
    // engine can open, and its slots are not walked (a sparse file could hold billions).
    if (expected > engine::FileAddressLimit) {
        findings.Problem(Area, "data header counts more than a table can hold: " + accounted + ", beyond the " +
                                   Num(engine::FileAddressLimit) + " bytes a table's 32-bit offsets reach");
        return false;
    }
    if (facts.FileSize < expected)
        findings.Problem(Area, "data file truncated: " + Num(facts.FileSize) + " bytes, " + accounted);
    else if (facts.FileSize > expected)
        findings.Problem(Area, "data file longer than its header says: " + Num(facts.FileSize) + " bytes, " + accounted);
    // Whole slots in the file, less slot 0. With HighestSlot 9 and SlotSize 550, a file of 5000
    // bytes holds 9 whole slots, so 8 are usable and the cut one is never visited. A file shorter
    // than one slot would give -1, hence the max.
    const int64_t present = std::max<int64_t>(facts.FileSize / h.SlotSize - 1, 0);
    facts.UsableSlots = static_cast<int32_t>(std::min(highest, present));
    if (h.FreeCount < 0 || h.FreeCount > highest)
        findings.Problem(Area, "FreeCount " + Num(h.FreeCount) + " outside 0..HighestSlot " + Num(highest));
    return true;
}

// Walks the free chain; each step marks a new slot, so it ends after UsableSlots steps.
void WalkFreeChain(engine::EngineFile& data, DataFacts& facts, Findings& findings) {
    std::vector<uint8_t>& onChain = facts.OnChain;
    const DataHeader& h = facts.Header;
    // One element more than the slots, so that a slot number is its own index; element 0 stays
    // unused.
    onChain.assign(static_cast<size_t>(facts.UsableSlots) + 1, 0);
    int32_t next = h.FreeHead;
    // Names the place the current link was read from, so that a message points at the damaged word
    // and not at its target.
    std::string from = "FreeHead";
    std::array<uint8_t, SlotWordSize> word{};
    while (next != -1) {
        if (next == 0) {
            findings.Problem(Area, from == "FreeHead" ? "free chain: FreeHead is 0 (slot 0 is the header; -1 ends the chain)"
                                                      : "free chain: " + from + " has first word 0 (a free slot's link is never 0)");
            return;
        }
        // This test and the next must precede the lookup in onChain, which has no element for a
        // slot outside the usable range.
        if (next < -1 || next > h.HighestSlot) {
            findings.Problem(Area, "free chain: " + from + " links to " + Num(next) + ", outside 1..HighestSlot " +
                                       Num(h.HighestSlot));
            return;
        }
        if (next > facts.UsableSlots) {
            findings.Problem(Area, "free chain: " + from + " links to slot " + Num(next) +
                                       ", beyond the end of the data file");
            return;
        }
        if (onChain[static_cast<size_t>(next)] != 0) {
            findings.Problem(Area, "free chain: " + from + " links back to slot " + Num(next) +
                                       ", already on the chain (a cycle)");
            return;
        }
        // Marked before it is read, so a slot that proves unreadable still counts as reached.
        onChain[static_cast<size_t>(next)] = 1;
        ++facts.FreeOnChain;
        int32_t code = 0;
        if (!ReadBytesAt(data, static_cast<int64_t>(next) * h.SlotSize, word, code)) {
            findings.Unreadable(Area, "free slot " + Num(next) + " unreadable (code " + Num(code) + ")");
            return;
        }
        from = "free slot " + Num(next);
        next = SlotWord(word);
    }
    // Reached only through the -1 link; every early return leaves ChainSound false. A wrong
    // FreeCount is reported but does not make the chain unsound, because the links themselves
    // held.
    facts.ChainSound = true;
    if (facts.FreeOnChain != h.FreeCount)
        findings.Problem(Area, "free chain holds " + Num(facts.FreeOnChain) + " slots, FreeCount says " + Num(h.FreeCount));
}

void ScanSlots(engine::EngineFile& data, DataFacts& facts, Findings& findings) {
    const std::vector<uint8_t>& onChain = facts.OnChain;
    facts.Live.assign(static_cast<size_t>(facts.UsableSlots) + 1, 0);
    int32_t code = 0;
    auto visit = [&](int32_t slot, std::span<const uint8_t> record) {
        const int32_t word = SlotWord(record);
        // Tested before the chain marks, so a slot on the chain whose word is 0 counts as live
        // here, too.
        if (word == 0) {
            facts.Live[static_cast<size_t>(slot)] = 1;
            ++facts.LiveRecords;
        } else if (facts.ChainSound && onChain[static_cast<size_t>(slot)] == 0 && record[0] == ContinuationMark) {
            facts.ContinuationSlots.push_back(slot);
        } else if (facts.ChainSound && onChain[static_cast<size_t>(slot)] == 0) {
            findings.Problem(Area, "slot " + Num(slot) + " is not on the free chain but its first word is " +
                                       Num(word) + " (scans take it for a free slot)");
        }
        return true;
    };
    if (!ForEachSlot(data, facts.Header.SlotSize, 1, facts.UsableSlots, visit, code))
        findings.Unreadable(Area, "record slots unreadable (code " + Num(code) + ")");
}

}  // namespace

// Always returns facts, even after a failure. Live and OnChain stay empty unless SlotsKnown is
// set, so callers must check it before indexing them.
DataFacts InspectDataFile(engine::EngineFile& data, Findings& findings) {
    DataFacts facts;
    int32_t code = 0;
    facts.FileSize = SizeOfFile(data, code);
    if (facts.FileSize < 0) {
        findings.Unreadable(Area, "data file size unreadable (code " + Num(code) + ")");
        return facts;
    }
    // Keeps the fixed-size header read below within the file.
    if (facts.FileSize < DataHeaderSize) {
        findings.Problem(Area, "data file truncated: " + Num(facts.FileSize) + " bytes, shorter than its " +
                                   Num(DataHeaderSize) + "-byte header");
        return facts;
    }
    std::array<uint8_t, DataHeaderSize> bytes{};
    if (!ReadBytesAt(data, 0, bytes, code)) {
        findings.Unreadable(Area, "data header unreadable (code " + Num(code) + ")");
        return facts;
    }
    facts.Header = ParseDataHeader(bytes);
    facts.HeaderRead = true;
    // HeaderRead is already set here, so the header values can be shown even when the slots cannot
    // be located.
    if (!JudgeSize(facts, findings)) return facts;
    facts.SlotsKnown = true;
    WalkFreeChain(data, facts, findings);
    ScanSlots(data, facts, findings);
    return facts;
}

}  // namespace tabletool
