// The whole conversion on the real food list: every food of the USDA list plus deleted slots
// and repeated NDB numbers, converted by one press of "Start Restructure".
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "engine/engine.h"
#include "engine/index_check.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"
#include "support/conversion_support.h"
#include "support/test_support.h"
#include "tools/tabletool/tabletool.h"

namespace {

using namespace conversion_support;

constexpr size_t FoodCount = 8789;

class EndToEnd : public testing_support::TempDirTest {};

// Withdraws every expected entry of both keys: each withdrawal of a live record must succeed
// and each of a refused record must find nothing, and the indexes must end empty. So every
// live record had exactly one entry in each index.
void ExpectOneEntryPerLiveRecord(const ExpectedConversion& expected) {
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, app::ConversionTableName, engine::OpenWritable);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    size_t nextRefused = 0;
    int failures = 0;
    for (size_t k = 1; k <= expected.Records.size() && failures < 5; ++k) {
        const bool refused =
            nextRefused < expected.Refused.size() && expected.Refused[nextRefused] == static_cast<int32_t>(k);
        if (refused) ++nextRefused;
        for (uint16_t keyNumber = 1; keyNumber <= 2; ++keyNumber) {
            engine::KeyString key;
            usda6::BuildNutrientKey(expected.Records[k - 1].data(), keyNumber, key);
            engine::DeleteKey(table, keyNumber, static_cast<int32_t>(k), key.View());
            const int32_t want = refused ? engine::CodeKeyNotFound : 0;
            if (engine::StatusCode != want) {
                ADD_FAILURE() << "record " << k << " key " << keyNumber << ": code " << engine::StatusCode;
                ++failures;
            }
        }
    }
    for (uint16_t keyNumber = 1; keyNumber <= 2; ++keyNumber) {
        const engine::IndexCheckResult check = engine::CheckIndex(*table, keyNumber);
        EXPECT_TRUE(check.Sound) << check.Problem;
        EXPECT_EQ(check.Entries, 0) << "key " << keyNumber;
    }
    engine::CloseTable(table);
    EXPECT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::ExitEngine();
}

TEST_F(EndToEnd, AllFoodsWithDeletedSlotsAndRepeatedNumbers) {
    std::vector<sample::Food> foods;
    std::string error;
    ASSERT_TRUE(sample::ReadFoods(SAMPLE_FOODS_TSV, foods, error)) << error;
    ASSERT_EQ(foods.size(), FoodCount);
    const sample::SampleOptions options{.Deleted = 7, .Duplicates = 5};
    MakeOldTable(foods, options);
    const DataHeader old = ReadDataHeader(ReadFileBytes("usda6.RWZ"));
    ASSERT_EQ(old.HighestSlot, static_cast<int32_t>(FoodCount + 7 + 5));
    ASSERT_EQ(old.FreeCount, 7);
    FakeView view;

    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
    const ExpectedConversion expected = ExpectConversion(foods, options);
    ASSERT_EQ(expected.Records.size(), FoodCount + 5);
    ASSERT_EQ(expected.Refused.size(), 5u);
    ExpectConvertedDataFile(expected);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), ExpectedMessageFile(expected));
    ExpectIndexesSound(static_cast<int64_t>(FoodCount));
    // The inspector's verdict on the converted table, before the entries are withdrawn below.
    std::ostringstream report;
    EXPECT_EQ(tabletool::Check("usda6", {.Nutrient = true}, report), tabletool::ExitSound) << report.str();
    ExpectOneEntryPerLiveRecord(expected);
}

}  // namespace
