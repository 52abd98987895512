// The damage generator of `tabletool recover`: from a seed, damages a real-data nutrient table
// of either layout and recovers it, then checks what recover promises. Shared by the test suite
// (a fixed run of seeds) and the fuzz target fuzz_recover_damage (seeds from the fuzzer).
//
// Damages, one to three per case, drawn from the seed: bits flipped anywhere in the data file;
// a run of bytes overwritten (random, zero or 0xFF); a header field set to a random value; the
// file cut and padded with zeros or garbage; two slots swapped or one copied over another; the
// index garbled, replaced or removed; in one case in five the files are those of a stopped
// journaled deletion, the journal beside them often torn. About one case in six is an
// undamaged control.
//
// Checked for every case:
//   - the source folder is byte for byte what it was;
//   - the exit status is 0, 1 or 3, and 0 exactly when the report lists nothing set aside,
//     refused, lost or unproven; always 0 for a control;
//   - a recovered table is sound: `check --nutrient` passes (an old-layout one after the
//     conversion's restructure and reindex in its folder);
//   - every record whose slot is intact in the damaged source (the same bytes at the same place
//     as in the undamaged table, the first word aside) is in the recovered table or dumped in its
//     message file; of a stopped deletion's record only when its first word is still 0 (a
//     rollback takes the deletion back, but a journal too torn to roll back leaves it done).
//   - no slot of zeros is written as a record or dumped (no nutrient record is all zeros).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace recover_damage {

using Bytes = std::vector<uint8_t>;

enum class Layout { Old, New };

// The files of a table as a program stopped in a journaled change left them.
struct PendingState {
    Bytes Data, Index, Journal;
    int32_t Victim = 0;  // the slot of the record being deleted
};

// An undamaged table: the data file and, in the new layout, the index file; and the states a
// journaled DeleteRecord of its first live record leaves when it stops at each OS call with an
// unfinished change in the journal.
struct Pristine {
    Layout Shape = Layout::Old;
    int32_t Length = 0;
    Bytes Data;
    Bytes Index;  // empty in the old layout
    std::vector<PendingState> Pending;
};

// Builds the sample table (the first `foods` foods of the list, deleted slots and repeated NDB
// numbers) in a scratch folder under the current one: written by the sample writer, and for the
// new layout restructured and reindexed as the conversion does. The engine must not be running.
bool MakePristine(Layout layout, const std::string& foodsFile, size_t foods, Pristine& table, std::string& error);

struct CaseOutcome {
    std::string Violation;  // empty when every check held
    std::string Damage;     // what the seed did, for the failure message
    int Status = -1;
    bool Control = false;
    bool Journal = false;  // the files of a stopped journaled deletion, journal beside
};

// Runs one case in the current folder (folders src/ and out/, removed again). The engine must not
// be running.
CaseOutcome RunCase(const Pristine& table, uint64_t seed);

}  // namespace recover_damage
