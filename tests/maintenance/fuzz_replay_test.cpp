// The maintenance fuzzers' seeds and the inputs of their fixed findings, replayed through the
// fuzzing harness: reindex and restructure (fixed and variable records) against their models,
// variable-length chains read, deleted and written back.
#include <gtest/gtest.h>

#include "support/fuzz_support.h"
#include "support/test_support.h"

namespace {

class MaintenanceFuzzReplayTest : public testing_support::TempDirTest {};

TEST_F(MaintenanceFuzzReplayTest, ReindexAndRestructureInputs) {
    EXPECT_GT(fuzz_support::ReplayAll(fuzz_harness::Scenario::Maintenance), 0u);
}

TEST_F(MaintenanceFuzzReplayTest, VariableChainInputs) {
    EXPECT_GT(fuzz_support::ReplayAll(fuzz_harness::Scenario::VariableChains), 0u);
}

}  // namespace
