// The seeds of fuzz_folders (fuzz/folders_harness.h): generated folders on which the press,
// check and recover must keep every file they were not given, and every record.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "engine/engine.h"
#include "fuzz/folders_harness.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class FoldersFuzzTest : public testing_support::TempDirTest {};

TEST_F(FoldersFuzzTest, SeedsHoldEveryInvariant) {
#ifdef _WIN32
    GTEST_SKIP() << "the folders hold letter-case twins and UTF-8 names, which the Linux builds judge";
#endif
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(fs::path(FUZZ_CORPUS_DIR) / "fuzz_folders"))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    EXPECT_GE(inputs.size(), 8u);
    ASSERT_FALSE(engine::EngineStarted);
    for (const fs::path& input : inputs) {
        const testing_support::Bytes bytes = testing_support::ReadFileBytes(input.string());
        EXPECT_EQ(fuzz_folders::RunFolders(bytes), "") << input.filename();
    }
}

}  // namespace
