// The fuzz check of `tabletool recover`, shared by its fuzz target (fuzz_recover) and by the test
// that replays its seeds. The input is framed as for the other targets (fuzz/harness.h), with
// two option bits of its own:
//   bit 2  run with --nutrient
//   bit 3  the third file is a saved copy fz.SAV (what a stopped restructure leaves) instead of
//          the journal fz.DIA
// The table fz is recovered into the folder "out". What must hold whatever the files contain:
//   - the run ends with exit status 0, 1, 2 or 3, and the report's list of reasons the run is
//     not proven whole is empty exactly when the status is 0 (for 0 and 1);
//   - nothing outside "out" changes: every other file of the current folder keeps its bytes, and
//     no file appears or goes;
//   - "out" holds only files of the table fz (no scratch folder is left);
//   - when the run placed records (status 0 or 1), out/fz.RWZ is a data file the engine accepts:
//     its size is what its header counts, its in-use byte is 0, its free chain is sound.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace fuzz_recover {

inline constexpr uint8_t NutrientOption = 0x04;
inline constexpr uint8_t SavedCopyOption = 0x08;

// Runs one input in the current folder; the engine must be started. Returns an empty text when
// everything held, otherwise the first violation. Removes every file it made.
std::string RunRecover(std::span<const uint8_t> input);

}  // namespace fuzz_recover
