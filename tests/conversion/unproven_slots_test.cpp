// Slots whose first word is nonzero but that no sound free chain proves deleted: a live record
// with a damaged first word, or a deleted slot a stopped withdrawal left off the chain. The
// restructure drops every slot of nonzero first word and the chain repair links them as deleted,
// so the press copies each such slot into usda6-N.MSG first: every record of the table ends in
// the converted table or in that file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "app/conversion_tail.h"
#include "engine/le.h"
#include "support/conversion_support.h"
#include "support/test_support.h"

namespace {

using namespace conversion_support;

constexpr size_t OldSize = static_cast<size_t>(usda6::OldRecordLength);
constexpr size_t NewSize = static_cast<size_t>(usda6::NewRecordLength);

// The record slots (first word 0) of a data file of `slotSize`-byte slots, by slot number.
std::vector<size_t> LiveSlots(const Bytes& file, size_t slotSize) {
    std::vector<size_t> live;
    for (size_t slot = 1; (slot + 1) * slotSize <= file.size(); ++slot)
        if (engine::GetI32(file, slot * slotSize) == 0) live.push_back(slot);
    return live;
}

// The block the press writes for one copied slot.
Bytes CopiedSlotBlock(std::string_view source, size_t slot, const Bytes& bytes) {
    const std::string line = "Ref: " + std::to_string(slot) + " (" + std::to_string(bytes.size()) + " bytes) of " +
                             std::string(source) + " has the first word " +
                             std::to_string(engine::GetI32(bytes, 0)) +
                             ", but no sound free chain proves it deleted: copied before it is taken as deleted\r\n";
    Bytes block(line.begin(), line.end());
    block.insert(block.end(), app::TailDumpLine.begin(), app::TailDumpLine.end());
    block.insert(block.end(), bytes.begin(), bytes.end());
    block.insert(block.end(), {'\r', '\n', '\r', '\n'});
    return block;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Every record of `before` (old layout) is in the converted data file or, whole, in `copies`.
void ExpectEveryRecordKept(const Bytes& before, const std::vector<size_t>& records, const Bytes& copies) {
    const Bytes converted = ReadFileBytes("usda6.RWZ");
    for (size_t slot : records) {
        Bytes record = SlotBytes(before, OldSize, slot);
        Bytes live = record;
        engine::PutI32(live, 0, 0);
        bool found = Contains(copies, record);
        for (size_t at = NewSize; !found && at + NewSize <= converted.size(); at += NewSize)
            found = std::equal(live.begin(), live.end(), converted.begin() + static_cast<ptrdiff_t>(at));
        EXPECT_TRUE(found) << "slot " << slot;
    }
}

struct DamageCase {
    const char* Name;
    int32_t FirstWord;       // written into the first live slot, 0 for none
    int32_t FreeCountDelta;  // added to the header's FreeCount
    bool CopiesDeletedSlots;  // the chain then proves nothing: its slots are copied too
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.Name; }

class UnprovenOldSlots : public testing_support::TempDirTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(UnprovenOldSlots, AreCopiedBeforeTheRestructureDropsThem) {
    const DamageCase& c = GetParam();
    MakeOldTable(NumberedFoods(12), {.Deleted = 2, .Duplicates = 0});
    Bytes data = ReadFileBytes("usda6.RWZ");
    const std::vector<size_t> records = LiveSlots(data, OldSize);
    ASSERT_GE(records.size(), 10u);
    if (c.FirstWord != 0) engine::PutI32(data, records.front() * OldSize, c.FirstWord);
    engine::PutI32(data, 4, engine::GetI32(data, 4) + c.FreeCountDelta);
    WriteFileBytes("usda6.RWZ", data);

    FakeView view;
    EXPECT_TRUE(PressStart(view));

    Bytes expected;
    for (size_t slot = 1; (slot + 1) * OldSize <= data.size(); ++slot) {
        const int32_t word = engine::GetI32(data, slot * OldSize);
        const bool damaged = c.FirstWord != 0 && slot == records.front();
        if (damaged || (word != 0 && c.CopiesDeletedSlots)) {
            const Bytes block = CopiedSlotBlock("usda6.RWZ", slot, SlotBytes(data, OldSize, slot));
            expected.insert(expected.end(), block.begin(), block.end());
        }
    }
    if (expected.empty()) {
        EXPECT_EQ(view.Labels, SuccessLabels);
        EXPECT_FALSE(FileIsThere("usda6-1.MSG"));
    } else {
        EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
        EXPECT_EQ(ReadFileBytes("usda6-1.MSG"), expected);
    }
    ExpectEveryRecordKept(data, records, FileIsThere("usda6-1.MSG") ? ReadFileBytes("usda6-1.MSG") : Bytes{});
    const size_t convertedRecords = ReadFileBytes("usda6.RWZ").size() / NewSize - 1;
    EXPECT_EQ(convertedRecords, records.size() - (c.FirstWord != 0 ? 1 : 0));
    ExpectIndexesSound(static_cast<int64_t>(convertedRecords));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, UnprovenOldSlots,
    ::testing::Values(DamageCase{"Undamaged", 0, 0, false},
                      DamageCase{"FirstWordThatIsNoLink", 0x41414141, 0, false},
                      DamageCase{"FirstWordThatLooksLikeALink", 3, 0, false},
                      DamageCase{"FirstWordOfTheChainsEnd", -1, 0, false},
                      DamageCase{"FreeCountOneTooHigh", 0, 1, true},
                      DamageCase{"FreeCountOneTooLowAndADamagedRecord", 7, -1, true}),
    [](const auto& info) { return std::string(info.param.Name); });

class UnprovenConvertedSlots : public testing_support::TempDirTest {};

// A converted table whose index is gone is reindexed by the next press, after its free chain is
// rebuilt from the slots of nonzero first word: a record whose first word was damaged would be
// linked in as deleted.
TEST_F(UnprovenConvertedSlots, AreCopiedBeforeTheChainRepairLinksThem) {
    MakeOldTable(NumberedFoods(9));
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    std::filesystem::remove("usda6.IX");
    Bytes data = ReadFileBytes("usda6.RWZ");
    engine::PutI32(data, 4 * NewSize, 0x41414141);
    WriteFileBytes("usda6.RWZ", data);

    FakeView view;
    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
    EXPECT_EQ(ReadFileBytes("usda6-1.MSG"), CopiedSlotBlock("usda6.RWZ", 4, SlotBytes(data, NewSize, 4)));
    ExpectIndexesSound(8);
}

}  // namespace
