// Replays fuzz inputs (the seed corpus and the inputs of fixed findings) through the fuzzing
// harness inside a test.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace fuzz_support {

// Every regular file of <root>/<target name>, sorted by name; none when the folder is missing.
std::vector<std::filesystem::path> InputsOf(const std::string& root, fuzz_harness::Scenario scenario);

// Runs every input of the scenario's seed corpus and regression folder through the harness with
// the engine started (8 frames, as in the fuzzers); each violation is a test failure naming the
// input. Returns the number of inputs run.
size_t ReplayAll(fuzz_harness::Scenario scenario);

}  // namespace fuzz_support
