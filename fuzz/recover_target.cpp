// libFuzzer entry point of fuzz_recover: the recover command on an arbitrary table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/harness.h"
#include "fuzz/recover_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_harness::PrepareFuzzProcess();
    const std::string violation = fuzz_recover::RunRecover(std::span<const uint8_t>(data, size));
    if (!violation.empty()) {
        std::fprintf(stderr, "fuzz_recover violation: %s\n", violation.c_str());
        std::abort();
    }
    return 0;
}
