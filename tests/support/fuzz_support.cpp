/*
 * Collects input files from two folders and runs them one after another through the harness in a
 * single engine session, turning each reported violation into a test failure.
 */
#include "support/fuzz_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/engine.h"
#include "engine/status.h"

namespace fuzz_support {

std::vector<std::filesystem::path> InputsOf(const std::string& root, fuzz_harness::Scenario scenario) {
    std::vector<std::filesystem::path> inputs;
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / TargetName(scenario), ec))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

size_t ReplayAll(fuzz_harness::Scenario scenario) {
    std::vector<std::filesystem::path> inputs = InputsOf(FUZZ_CORPUS_DIR, scenario);
    std::vector<std::filesystem::path> regressions = InputsOf(FUZZ_REGRESSION_DIR, scenario);
    inputs.insert(inputs.end(), regressions.begin(), regressions.end());
    EXPECT_NE(engine::InitEngine(0, 8), 0);
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        fuzz_harness::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty text means no violation. EXPECT lets the remaining inputs run after a failure.
        EXPECT_EQ(fuzz_harness::RunScenario(scenario, bytes), "") << path;
    }
    engine::ExitEngine();
    // Checked after the exit, so a failing shutdown shows too.
    EXPECT_TRUE(engine::StatusOk) << engine::StatusCode;
    return inputs.size();
}

}  // namespace fuzz_support
