// One libFuzzer entry point per scenario of the harness; FUZZ_SCENARIO names the scenario
// (set by fuzz/CMakeLists.txt for each target).
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_harness::FuzzOne(fuzz_harness::Scenario::FUZZ_SCENARIO, data, size);
}
