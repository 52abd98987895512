// Helpers for the conversion tests: a view that records the status lines, the click on
// "Start Restructure", old-layout usda6 tables built from food lists, the expected converted
// file and message file, and whole-folder snapshots.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conversion.h"
#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"
#include "support/test_support.h"
#include "tools/sample_data.h"

namespace conversion_support {

// The file helpers every conversion test uses, at hand with `using namespace conversion_support`.
using testing_support::Bytes;
using testing_support::FileIsThere;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

struct FakeView : app::ConversionView {
    std::array<std::string, 5> Labels;
    std::vector<std::pair<int, std::string>> Calls;
    void SetLabel(int number, std::string_view text) override {
        Calls.emplace_back(number, std::string(text));
        Labels.at(static_cast<size_t>(number - 1)) = std::string(text);
    }
};

// What Button1Click does: the run, then line 5 on success.
inline bool PressStart(FakeView& view) {
    const bool converted = app::RunConversion(view);
    if (converted) view.SetLabel(5, app::TextConverted);
    return converted;
}

// Foods with numbers 10001, 10002, ... and distinct descriptions.
inline std::vector<sample::Food> NumberedFoods(size_t count) {
    std::vector<sample::Food> foods;
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(10001 + i);
        foods.push_back({n, "FOOD " + n + ",RAW", "Food number " + n + ", raw"});
    }
    return foods;
}

// Writes usda6.RWZ (447-byte records) in the current folder.
inline void MakeOldTable(const std::vector<sample::Food>& foods, const sample::SampleOptions& options = {}) {
    std::string error;
    ASSERT_TRUE(sample::WriteOldTable(app::ConversionTableName, foods, options, error)) << error;
}

using DataHeader = testing_support::DataHeaderView;
using testing_support::ReadDataHeader;

inline Bytes SlotBytes(const Bytes& file, size_t slotSize, size_t slot) {
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(slot * slotSize),
                 file.begin() + static_cast<std::ptrdiff_t>((slot + 1) * slotSize));
}

inline Bytes ConvertedRecord(const sample::Food& food) {
    const sample::OldRecord old = sample::MakeOldRecord(food);
    Bytes record(old.begin(), old.end());
    record.resize(static_cast<size_t>(usda6::NewRecordLength), 0);
    return record;
}

// The converted table that a successful run makes from an old table built by WriteOldTable:
// the kept slots in order, and which of them the reindex refuses (repeated NDB numbers, met
// later in the pass) and deletes.
struct ExpectedConversion {
    std::vector<Bytes> Records;         // record k + 1 of the new data file, as converted
    std::vector<int32_t> Refused;       // new record numbers whose key 2 is refused, ascending
    std::vector<std::string> RefusedKeys;
};
inline ExpectedConversion ExpectConversion(const std::vector<sample::Food>& foods,
                                           const sample::SampleOptions& options) {
    ExpectedConversion expected;
    std::map<std::string, int> seen;
    for (const sample::PlannedSlot& slot : sample::PlanSlots(foods.size(), options)) {
        if (slot.Kind == sample::SlotKind::Deleted) continue;
        const sample::Food& food = foods[slot.FoodIndex];
        expected.Records.push_back(ConvertedRecord(food));
        if (seen[food.NdbNumber]++ > 0) {
            expected.Refused.push_back(static_cast<int32_t>(expected.Records.size()));
            expected.RefusedKeys.push_back(food.NdbNumber);
        }
    }
    return expected;
}

// The message file for refused key-2 entries, records deleted and dumped.
inline Bytes ExpectedMessageFile(const ExpectedConversion& expected) {
    Bytes file;
    auto append = [&file](std::string_view text) { file.insert(file.end(), text.begin(), text.end()); };
    for (size_t i = 0; i < expected.Refused.size(); ++i) {
        const int32_t number = expected.Refused[i];
        append("Key:<" + expected.RefusedKeys[i] + "> KeyNr: 2 Ref: " + std::to_string(number) + " not added\r\n");
        append("Data record deleted - Dump follows\r\n");
        const Bytes& record = expected.Records[static_cast<size_t>(number - 1)];
        file.insert(file.end(), record.begin(), record.end());
        append("\r\n\r\n");
    }
    return file;
}

using FolderSnapshot = testing_support::FolderImage;

// The folder as the tests compare it: every file but the press lock usda6.LCK, which the first
// press creates and every press keeps. The lock file must always be empty.
inline FolderSnapshot SnapshotFolder() {
    FolderSnapshot image = testing_support::SnapshotFolder();
    if (const auto lock = image.find("usda6.LCK"); lock != image.end()) {
        EXPECT_TRUE(lock->second.empty()) << "usda6.LCK holds bytes";
        image.erase(lock);
    }
    return image;
}

// The usda6 data file in the current folder is the expected converted table: header, every
// record in order, refused records deleted (their free-chain links in ascending order).
inline void ExpectConvertedDataFile(const ExpectedConversion& expected) {
    const Bytes file = testing_support::ReadFileBytes("usda6.RWZ");
    const size_t slotSize = static_cast<size_t>(usda6::NewRecordLength);
    ASSERT_EQ(file.size(), (expected.Records.size() + 1) * slotSize);
    const DataHeader header = ReadDataHeader(file);
    EXPECT_EQ(header.FreeHead, expected.Refused.empty() ? -1 : expected.Refused.back());
    EXPECT_EQ(header.FreeCount, static_cast<int32_t>(expected.Refused.size()));
    EXPECT_EQ(header.HighestSlot, static_cast<int32_t>(expected.Records.size()));
    EXPECT_EQ(header.SlotSize, usda6::NewRecordLength);
    EXPECT_EQ(header.KeyCount, 2);
    EXPECT_EQ(header.InUse, 0);
    int32_t previousRefused = -1;
    size_t nextRefused = 0;
    for (size_t k = 1; k <= expected.Records.size(); ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        Bytes want = expected.Records[k - 1];
        if (nextRefused < expected.Refused.size() && expected.Refused[nextRefused] == static_cast<int32_t>(k)) {
            // Deleted by the reindex: only the free-chain link replaced the deletion word.
            for (size_t i = 0; i < 4; ++i) want[i] = static_cast<uint8_t>(static_cast<uint32_t>(previousRefused) >> (8 * i));
            previousRefused = static_cast<int32_t>(k);
            ++nextRefused;
        }
        const Bytes got = SlotBytes(file, slotSize, k);
        if (got != want) {
            ADD_FAILURE() << "record bytes differ";
            return;
        }
    }
}

// Both indexes of usda6 pass the integrity check and hold `entries` entries each.
inline void ExpectIndexesSound(int64_t entries) {
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, app::ConversionTableName, engine::OpenReadOnly);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    for (uint16_t key = 1; key <= 2; ++key) {
        const engine::IndexCheckResult check = engine::CheckIndex(*table, key);
        EXPECT_TRUE(check.Sound) << "key " << key << ": " << check.Problem;
        EXPECT_EQ(check.Entries, entries) << "key " << key;
    }
    engine::CloseTable(table);
    EXPECT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::ExitEngine();
}

inline const std::array<std::string, 5> SuccessLabels{"Initialized", "Restructured...", "Re-indexing...", "",
                                                      "USDA6 restructured to the new format..."};
inline const std::array<std::string, 5> SuccessWithMessageLabels{
    "Initialized", "Restructured...", "Re-indexing...", "A message file was created...",
    "USDA6 restructured to the new format..."};
inline const std::array<std::string, 5> RestructureFailedLabels{"Initialized", "Restructured...", "", "",
                                                                "Restructure failed..."};
// A run that judged the files unsafe to go on with: the reason in line 3, nothing changed.
inline std::array<std::string, 5> RefusedLabels(std::string_view reason) {
    return {"Initialized", "Restructured...", std::string(reason), "", "Restructure failed..."};
}

}  // namespace conversion_support
