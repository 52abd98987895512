// libFuzzer entry point of fuzz_recover_damage: the damage generator of `tabletool recover`
// (fuzz/recover_damage.h). The input's first eight bytes are the seed (little-endian, missing
// bytes zero); the lowest bit of the ninth picks the layout (0 old, 1 new).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "engine/status.h"
#include "fuzz/harness.h"
#include "fuzz/recover_damage.h"

namespace {

// The two undamaged tables, built once per process with the engine stopped (the sample writer
// starts it itself); every case then runs the engine as the table tool does.
const recover_damage::Pristine& Table(recover_damage::Layout layout) {
    static const std::array<recover_damage::Pristine, 2> tables = [] {
        fuzz_harness::PrepareFuzzProcess();
        engine::ExitEngine();
        std::array<recover_damage::Pristine, 2> built;
        for (int n = 0; n < 2; ++n) {
            std::string error;
            if (!recover_damage::MakePristine(n == 0 ? recover_damage::Layout::Old : recover_damage::Layout::New,
                                              SAMPLE_FOODS_TSV, 200, built[n], error)) {
                std::fprintf(stderr, "fuzz_recover_damage: %s\n", error.c_str());
                std::abort();
            }
        }
        return built;
    }();
    return tables[layout == recover_damage::Layout::Old ? 0u : 1u];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t seed = 0;
    for (size_t n = 0; n < 8 && n < size; ++n) seed |= uint64_t{data[n]} << (8 * n);
    const auto layout = size > 8 && (data[8] & 1) != 0 ? recover_damage::Layout::New : recover_damage::Layout::Old;
    const recover_damage::CaseOutcome outcome = recover_damage::RunCase(Table(layout), seed);
    if (!outcome.Violation.empty()) {
        std::fprintf(stderr, "fuzz_recover_damage violation (seed %llu, %s): %s\n%s\nlast OS error %u\n",
                     static_cast<unsigned long long>(seed), layout == recover_damage::Layout::Old ? "old" : "new",
                     outcome.Damage.c_str(), outcome.Violation.c_str(), static_cast<unsigned>(engine::LastOsError));
        std::abort();
    }
    return 0;
}
