// Harness shared by the fuzz targets and by the tests that replay their findings: it lays one
// input out as the files of a table in the current folder, runs one scenario of engine
// operations on them, and checks what must hold whatever the files contain.
//
// Input framing (integers little-endian):
//   0  uint8   options: bit 0 = no index file, bit 1 = no journal file, bits 2..7 belong to
//              the scenario
//   1  uint16  data file length
//   3  uint16  index file length
//   5  uint16  journal file length
//   7  the data file, the index file and the journal file, one after the other; each is cut to
//      the bytes that remain
//   .. the rest is the script: bytes the scenario draws its choices from (0 once used up)
// The table is named "fz": fz.RWZ, fz.IX, fz.DIA.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzz_harness {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* TableName = "fz";
inline constexpr uint8_t NoIndexFile = 0x01;
inline constexpr uint8_t NoJournalFile = 0x02;

struct TableInput {
    uint8_t Options = 0;
    Bytes Data, Index, Journal;
    bool HasIndex = true;
    bool HasJournal = true;
    Bytes Script;
};

TableInput SplitInput(std::span<const uint8_t> input);
// The inverse of SplitInput (the option bits 0 and 1 are set from HasIndex and HasJournal).
Bytes JoinInput(const TableInput& input);

enum class Scenario {
    // (a) read-only open, the index check over every key, every record slot read; nothing may
    // change on disk.
    OpenAndCheck,
    // (b) writable open (journal mode unless option bit 2), which replays whatever journal is
    // there, then a few key and record operations checked against a model, then close and a
    // read-only reopen.
    JournalOperations,
    // (c) ReindexTable and RestructureTable, fixed and variable records.
    Maintenance,
    // (d) variable-length record chains read with ReadVariableRecord and deleted with
    // DeleteRecordChain.
    VariableChains,
};

// The fuzz target of each scenario, as named in fuzz/CMakeLists.txt; its seeds live in
// fuzz/corpus/<target> and the inputs of its fixed findings in tests/data/regressions/<target>.
const char* TargetName(Scenario scenario);

// Runs the scenario on the input in the current folder; the engine must be started. Returns
// an empty text when everything held, otherwise the first violation. Every table is closed
// and every file of the table removed before it returns.
std::string RunScenario(Scenario scenario, std::span<const uint8_t> input);

// For a fuzzer process: a private temporary folder (made once, removed at exit) becomes the
// current folder, and the engine is started with 8 page frames.
void PrepareFuzzProcess();

// For a fuzzer's entry point: runs the scenario and aborts on a violation.
int FuzzOne(Scenario scenario, const uint8_t* data, size_t size);

}  // namespace fuzz_harness
