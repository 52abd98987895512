// Fixture of the reindex tests: a started engine in an empty folder, one call that runs
// ReindexTable with adjustable arguments, and the checks every run is judged by.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "maintenance/reindex.h"
#include "support/reindex_support.h"
#include "support/test_support.h"

namespace reindex_tests {

using reindex_support::Bytes;
using reindex_support::DataFileSpec;
using reindex_support::NutrientRow;

struct ReindexArgs {
    std::string Name = "usda6";
    uint16_t KeyCount = 2;
    engine::KeyDefinitions Keys = reindex_support::NutrientKeys();
    bool Variable = false;
    engine::KeyBuilder Builder = reindex_support::NutrientKey;
    bool DeleteFailed = true;
    engine::RecordHook Hook = [](uint8_t*, int32_t, bool, int32_t) {};
    int32_t HookValue = 0;
};

struct RunResult {
    bool Ok = false;
    int32_t Code = 0;
    bool MessageWritten = false;
};

inline RunResult RunReindex(const ReindexArgs& args = {}) {
    bool written = true;  // must be cleared by the run
    engine::ReindexTable(args.Name, args.KeyCount, args.Keys, args.Variable, args.Builder, args.DeleteFailed, written,
                         args.Hook, args.HookValue);
    return {engine::StatusOk, engine::StatusCode, written};
}

inline std::vector<NutrientRow> Foods() {
    return {{"01001", "Butter, salted"},      {"01002", "Butter, whipped, with salt"},
            {"01003", "Butter oil, anhydrous"}, {"01004", "Cheese, blue"},
            {"01005", "Cheese, brick"},         {"01006", "Cheese, brie"}};
}

// Text as bytes.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One refused key in the message file: its line and, when `dump` is given, the record dump.
inline Bytes MessageEntry(std::string_view key, int keyNumber, int32_t record, const Bytes* dump) {
    Bytes entry = B("Key:<" + std::string(key) + "> KeyNr: " + std::to_string(keyNumber) + " Ref: " +
                    std::to_string(record) + " not added\r\n");
    if (dump) entry = Cat({entry, B("Data record deleted - Dump follows\r\n"), *dump, B("\r\n\r\n")});
    return entry;
}

inline Bytes Slot(const Bytes& file, int32_t recordLength, int32_t slot) {
    auto at = static_cast<std::ptrdiff_t>(slot) * recordLength;
    if (file.size() < static_cast<size_t>(at + recordLength)) return {};
    return Bytes(file.begin() + at, file.begin() + at + recordLength);
}

// The records of `before` are intact in the data file: every slot keeps its bytes, except the
// deletion word of a slot in `mayBeDeleted`, which may have become a (nonzero) free-chain link.
inline void ExpectRecordsIntact(const DataFileSpec& before, const std::string& dataFile,
                                const std::set<int32_t>& mayBeDeleted = {}) {
    Bytes after = testing_support::ReadFileBytes(dataFile);
    Bytes original = reindex_support::DataFileBytes(before);
    ASSERT_EQ(after.size(), original.size()) << "data file size changed";
    for (int32_t k = 1; k <= static_cast<int32_t>(before.Records.size()); ++k) {
        Bytes was = Slot(original, before.RecordLength, k);
        Bytes is = Slot(after, before.RecordLength, k);
        if (mayBeDeleted.count(k) && is != was) {
            EXPECT_NE(testing_support::I32At(is, 0), 0) << "slot " << k;
            EXPECT_TRUE(std::equal(was.begin() + 4, was.end(), is.begin() + 4)) << "slot " << k << " damaged";
        } else {
            EXPECT_EQ(is, was) << "slot " << k << " changed";
        }
    }
}

// Removes every file of the folder and writes the snapshot back.
inline void RestoreFolder(const std::map<std::string, Bytes>& snapshot) {
    for (const auto& [name, bytes] : reindex_support::SnapshotFolder()) std::filesystem::remove(name);
    for (const auto& [name, bytes] : snapshot) testing_support::WriteFileBytes(name, bytes);
}

class ReindexTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(engine::InitEngine(0, 16), 16);
    }
    void TearDown() override {
        engine::AddEmptyKeys = true;
        engine::DataExtension = engine::Extension("RWZ");
        engine::MessageExtension = engine::Extension("MSG");
        TempDirTest::TearDown();
    }

    // After a successful run on the nutrient table "usda6": both indexes sound, every live
    // record indexed exactly once per key.
    void ExpectSoundNutrientTable(const reindex_support::AbsentFilter& absent = {}) {
        EXPECT_EQ(reindex_support::CheckAllIndexes("usda6"), "");
        EXPECT_EQ(reindex_support::CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, reindex_support::NutrientKey, false,
                                                     absent),
                  "");
        Bytes data = testing_support::ReadFileBytes("usda6.RWZ");
        ASSERT_GE(data.size(), 21u);
        EXPECT_EQ(testing_support::I32At(data, 16), 2) << "key count in the data header";
        EXPECT_EQ(data[20], 0) << "in-use byte";
    }

    // OpenTable refuses the table because it is marked in use (and not because a handle of
    // the failed run still holds its files). With `anyReason`, any refusal but a file held open
    // will do (a run that failed before touching anything leaves the old index, which OpenTable
    // may refuse for its own damage first).
    void ExpectRefusedUntilReindexed(bool anyReason = false) {
        engine::TableHandle* table = nullptr;
        engine::OpenTable(table, "usda6", engine::OpenWritable);
        EXPECT_FALSE(engine::StatusOk);
        if (anyReason)
            EXPECT_NE(engine::StatusCode, engine::CodeOsFailure) << "a file of the table is still held";
        else
            EXPECT_EQ(engine::StatusCode, engine::CodeTableNotUsable);
        if (engine::StatusOk) engine::CloseTable(table);
    }
};

}  // namespace reindex_tests
