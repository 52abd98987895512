// The sample data: reading the food list and the old-layout table written from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/conversion_support.h"
#include "support/test_support.h"
#include "tools/sample_data.h"

namespace {

using namespace conversion_support;

// Each test works through relative file names such as list.tsv and usda6.RWZ, so the tests depend
// on the base fixture for the directory they run in.
class SampleData : public testing_support::TempDirTest {};

TEST_F(SampleData, ReadsTheFoodListAsRawText) {
    std::vector<sample::Food> foods;
    std::string error;
    ASSERT_TRUE(sample::ReadFoods(SAMPLE_FOODS_TSV, foods, error)) << error;
    ASSERT_EQ(foods.size(), 8789u);
    EXPECT_EQ(foods.front().NdbNumber, "01001");
    EXPECT_EQ(foods.front().ShortDescription, "BUTTER,WITH SALT");
    EXPECT_EQ(foods.front().LongDescription, "Butter, salted");
    EXPECT_EQ(foods.back().NdbNumber, "93600");
    // The literal's double backslash is one backslash in the data: the reader must hand over the
    // escaped comma as it stands in the list, without unescaping it.
    const auto potato = std::find_if(foods.begin(), foods.end(), [](const auto& f) { return f.NdbNumber == "31028"; });
    ASSERT_NE(potato, foods.end());
    EXPECT_TRUE(potato->ShortDescription.starts_with("POTATO\\,YEL FLSH,"));
    // Sixty characters is the longest short description the reader accepts; the last case of
    // RefusesMalformedLines has 61 and must fail. These foods therefore exercise the limit from
    // the inside.
    size_t sixty = 0;
    for (const auto& f : foods) {
        EXPECT_EQ(f.NdbNumber.size(), 5u);
        sixty += f.ShortDescription.size() == 60;
    }
    EXPECT_EQ(sixty, 500u);
}

TEST_F(SampleData, RefusesMalformedLines) {
    struct Case {
        const char* text;
        const char* where;
    };
    // In order: two fields instead of three, four fields, a six-character number, an empty number,
    // and a 61-character short description. The expected position counts the # line too, so a bad
    // second food below a heading is reported as :3:.
    for (const Case& c : {Case{"#h\n01001\tA\tB\n01002\tonly two\n", ":3:"},
                          Case{"01001\tA\tB\tC\n", ":1:"},
                          Case{"010011\tA\tB\n", ":1:"},
                          Case{"\tA\tB\n", ":1:"},
                          Case{"#h\n01001\t" "1234567890123456789012345678901234567890123456789012345678901\tB\n", ":2:"}}) {
        WriteFileBytes("list.tsv", Bytes(c.text, c.text + std::char_traits<char>::length(c.text)));
        std::vector<sample::Food> foods;
        std::string error;
        EXPECT_FALSE(sample::ReadFoods("list.tsv", foods, error)) << c.text;
        EXPECT_NE(error.find(c.where), std::string::npos) << error;
    }
    std::vector<sample::Food> foods;
    std::string error;
    EXPECT_FALSE(sample::ReadFoods("missing.tsv", foods, error));
}

TEST_F(SampleData, RecordLayout) {
    const sample::Food food{"01001", "BUTTER,WITH SALT", "Butter, salted"};
    const sample::OldRecord record = sample::MakeOldRecord(food);
    // The first four bytes are zero in a live record. In a deleted slot the same bytes hold the
    // link of the free chain.
    EXPECT_TRUE(std::all_of(record.begin(), record.begin() + 4, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(record[4], 5);
    EXPECT_EQ(std::string(record.begin() + 5, record.begin() + 10), "01001");
    EXPECT_EQ(record[10], 16);
    EXPECT_EQ(std::string(record.begin() + 11, record.begin() + 27), "BUTTER,WITH SALT");
    // Text is stored as a length byte followed by a zero-padded field. The short description
    // starts at 11 and its 16 characters end at 27, so zeros must fill the rest up to the next
    // length byte at 71.
    EXPECT_TRUE(std::all_of(record.begin() + 27, record.begin() + 71, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(record[71], 14);
    EXPECT_EQ(std::string(record.begin() + 72, record.begin() + 86), "Butter, salted");
    EXPECT_EQ(sample::MakeOldRecord(food), record);  // deterministic filler
    // Only the number differs from the first food, so any difference from byte 86 on shows that
    // the filler depends on the number.
    const sample::OldRecord other = sample::MakeOldRecord({"01002", "BUTTER,WITH SALT", "Butter, salted"});
    EXPECT_FALSE(std::equal(record.begin() + 86, record.end(), other.begin() + 86));
}

TEST_F(SampleData, PlanPlacesDuplicatesAfterTheirFoodAndDeletedSlotsAtBothEnds) {
    const sample::SampleOptions options{.Deleted = 4, .Duplicates = 3};
    const auto slots = sample::PlanSlots(100, options);
    ASSERT_EQ(slots.size(), 107u);
    EXPECT_EQ(slots.front().Kind, sample::SlotKind::Deleted);
    EXPECT_EQ(slots.back().Kind, sample::SlotKind::Deleted);
    size_t nextFood = 0, deleted = 0, duplicates = 0;
    for (const auto& slot : slots) {
        switch (slot.Kind) {
            // Comparing with the running count proves that every food appears once and in list
            // order. A duplicate must have an index below that count, meaning its food has already
            // been placed.
            case sample::SlotKind::Food: EXPECT_EQ(slot.FoodIndex, nextFood++); break;
            case sample::SlotKind::Duplicate: EXPECT_LT(slot.FoodIndex, nextFood); ++duplicates; break;
            case sample::SlotKind::Deleted: ++deleted; break;
        }
    }
    EXPECT_EQ(nextFood, 100u);
    EXPECT_EQ(deleted, 4u);
    EXPECT_EQ(duplicates, 3u);
    // Without foods there is nothing to repeat or delete, so the requested extras are dropped. A
    // single food still gets them all: 1 + 4 + 3 = 8 slots.
    EXPECT_TRUE(sample::PlanSlots(0, options).empty());
    EXPECT_EQ(sample::PlanSlots(1, options).size(), 8u);
}

TEST_F(SampleData, WritesAValidOldDataFileWithAProperFreeChain) {
    const auto foods = NumberedFoods(30);
    const sample::SampleOptions options{.Deleted = 3, .Duplicates = 2};
    MakeOldTable(foods, options);
    const auto slots = sample::PlanSlots(foods.size(), options);
    const Bytes file = ReadFileBytes("usda6.RWZ");
    constexpr size_t slotSize = sample::OldRecordSize;
    // The header takes up one whole slot at the start, so slot n begins at n * slotSize. Here 30 +
    // 3 + 2 = 35 slots give a file of 36 slot lengths.
    ASSERT_EQ(file.size(), (slots.size() + 1) * slotSize);
    EXPECT_FALSE(testing_support::FileIsThere("usda6.IX"));

    const DataHeader header = ReadDataHeader(file);
    EXPECT_EQ(header.FreeCount, 3);
    EXPECT_EQ(header.HighestSlot, static_cast<int32_t>(slots.size()));
    EXPECT_EQ(header.SlotSize, 447);
    EXPECT_EQ(header.KeyCount, 0);
    EXPECT_EQ(header.InUse, 0);
    EXPECT_TRUE(std::all_of(file.begin() + 21, file.begin() + slotSize, [](uint8_t b) { return b == 0; }));

    // Deleted in ascending order: the chain runs from the last deleted slot down to the first.
    std::vector<int32_t> deletedSlots;
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].Kind == sample::SlotKind::Deleted) deletedSlots.push_back(static_cast<int32_t>(i + 1));
    std::vector<int32_t> chain;
    // The link in each free slot's first four bytes names the next one, and -1 ends the chain. The
    // size limit lets at most one surplus entry in, so a looping chain ends the walk and then
    // fails the comparison.
    for (int32_t at = header.FreeHead; at != -1 && chain.size() <= deletedSlots.size();
         at = testing_support::I32At(file, static_cast<size_t>(at) * slotSize))
        chain.push_back(at);
    EXPECT_EQ(chain, std::vector<int32_t>(deletedSlots.rbegin(), deletedSlots.rend()));

    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const Bytes slot = SlotBytes(file, slotSize, i + 1);
        // Deletion overwrites only the link bytes, so a deleted slot still carries the record of
        // the food at its FoodIndex from byte 4 on. The first four bytes are compared with zero
        // for live slots alone.
        const sample::OldRecord want = sample::MakeOldRecord(foods[slots[i].FoodIndex]);
        EXPECT_TRUE(std::equal(want.begin() + 4, want.end(), slot.begin() + 4));
        if (slots[i].Kind != sample::SlotKind::Deleted) {
            EXPECT_TRUE(std::all_of(slot.begin(), slot.begin() + 4, [](uint8_t b) { return b == 0; }));
        }
    }
}

}  // namespace
