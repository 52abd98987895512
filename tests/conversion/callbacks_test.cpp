// The two callbacks that know the nutrient record: the record converter and the key builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>

#include "engine/le.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"

namespace {

using OldBuffer = std::array<uint8_t, usda6::OldRecordLength>;
using NewBuffer = std::array<uint8_t, usda6::NewRecordLength>;

// Bytes 0 to 3 stay zero, so the deletion word reads as a live record. The rest follow i * 7 + 3
// modulo 256 (byte 4 is 31, byte 5 is 38), which repeats only after 256 bytes, so a copy shifted
// by a few bytes would not compare equal.
OldBuffer PatternedOldRecord() {
    OldBuffer old{};
    for (size_t i = 4; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 3);
    return old;
}

TEST(ConvertNutrientRecord, LiveRecordKeepsItsBytesAndGetsZeroedCostingSpace) {
    OldBuffer old = PatternedOldRecord();
    NewBuffer fresh;
    fresh.fill(0xEE);  // what a previous record left in the buffer
    uint16_t length = usda6::OldRecordLength;
    engine::Fail(4242);  // the converter must not touch the status

    EXPECT_TRUE(usda6::ConvertNutrientRecord(old.data(), fresh.data(), length));

    EXPECT_TRUE(std::equal(old.begin(), old.end(), fresh.begin()));
    // The new layout is 550 bytes against 447, so these are the last 103 bytes. The 0xEE fill
    // would show through wherever the converter failed to clear them.
    EXPECT_TRUE(std::all_of(fresh.begin() + usda6::OldRecordLength, fresh.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(length, usda6::OldRecordLength);
    EXPECT_FALSE(engine::StatusOk);
    EXPECT_EQ(engine::StatusCode, 4242);
    // The status is global: without this reset the failure set above would still stand after the
    // test.
    engine::ResetStatus();
}

TEST(ConvertNutrientRecord, AnyNonzeroDeletionWordDropsTheSlotUntouched) {
    // 1, 0x100, 0x10000 and 0x1000000 each set a different single byte, so testing only part of
    // the word would miss some. -1 and 0x80000000 are negative, which a "greater than zero" test
    // would miss.
    for (int32_t word : {1, -1, 0x100, 0x10000, 0x1000000, static_cast<int32_t>(0x80000000), 8790}) {
        SCOPED_TRACE(word);
        OldBuffer old = PatternedOldRecord();
        engine::PutI32(old, 0, word);
        NewBuffer fresh;
        fresh.fill(0x5A);
        uint16_t length = usda6::OldRecordLength;
        EXPECT_FALSE(usda6::ConvertNutrientRecord(old.data(), fresh.data(), length));
        EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](uint8_t b) { return b == 0x5A; }));
        EXPECT_EQ(length, usda6::OldRecordLength);
    }
}

// The offset goes with the key number, 10 for key 1 and 4 for key 2, and expectedLength is
// lengthByte capped at 100.
struct KeyCase {
    const char* name;
    uint16_t keyNumber;
    size_t offset;        // where the short string is written in the record
    uint8_t lengthByte;   // as stored
    size_t expectedLength;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class BuildNutrientKeyCases : public ::testing::TestWithParam<KeyCase> {};

TEST_P(BuildNutrientKeyCases, CopiesTheShortStringCuttingAt100) {
    const KeyCase& c = GetParam();
    NewBuffer record{};
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>('A' + i % 26);
    record[c.offset] = c.lengthByte;
    // Starting from a filled key makes the empty cases count: a length byte of 0 must replace
    // these eight characters with nothing.
    engine::KeyString key("previous");

    usda6::BuildNutrientKey(record.data(), c.keyNumber, key);

    ASSERT_EQ(key.Length(), c.expectedLength);
    // The text starts one past the length byte and has no terminator, so the length is passed
    // explicitly.
    const std::string expected(reinterpret_cast<const char*>(record.data() + c.offset + 1), c.expectedLength);
    EXPECT_EQ(key.Str(), expected);
}

// 60/61 and 5/6 straddle the defined key lengths. The builder does not cut there: 61 comes back as
// 61, and only 101 and 255 shrink to 100.
INSTANTIATE_TEST_SUITE_P(
    Keys, BuildNutrientKeyCases,
    ::testing::Values(KeyCase{"Key1Empty", 1, 10, 0, 0}, KeyCase{"Key1Typical", 1, 10, 24, 24},
                      KeyCase{"Key1Sixty", 1, 10, 60, 60}, KeyCase{"Key1SixtyOne", 1, 10, 61, 61},
                      KeyCase{"Key1Hundred", 1, 10, 100, 100}, KeyCase{"Key1HundredOne", 1, 10, 101, 100},
                      KeyCase{"Key1Max", 1, 10, 255, 100}, KeyCase{"Key2Empty", 2, 4, 0, 0},
                      KeyCase{"Key2Five", 2, 4, 5, 5}, KeyCase{"Key2Six", 2, 4, 6, 6},
                      KeyCase{"Key2Max", 2, 4, 255, 100}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(BuildNutrientKey, OtherKeyNumbersLeaveTheKeyUnchanged) {
    NewBuffer record{};
    record[4] = 5;
    std::memcpy(record.data() + 5, "01001", 5);
    record[10] = 3;
    std::memcpy(record.data() + 11, "OIL", 3);
    for (uint16_t keyNumber : {0, 3, 100, 0xFFFF}) {
        engine::KeyString key("unchanged");
        usda6::BuildNutrientKey(record.data(), keyNumber, key);
        EXPECT_EQ(key.Str(), "unchanged") << keyNumber;
    }
    // The same record does yield both keys, so the unchanged results above come from the key
    // number and not from empty strings.
    engine::KeyString key1, key2;
    usda6::BuildNutrientKey(record.data(), 1, key1);
    usda6::BuildNutrientKey(record.data(), 2, key2);
    EXPECT_EQ(key1.Str(), "OIL");
    EXPECT_EQ(key2.Str(), "01001");
}

// Entry 0 describes key 1 and entry 1 describes key 2, so only key 1 may repeat.
TEST(NutrientKeyDefinitions, TwoKeysDescribedRestEmpty) {
    const engine::KeyDefinitions keys = usda6::NutrientKeyDefinitions();
    EXPECT_EQ(keys[0].KeyLength, 60);
    EXPECT_EQ(keys[0].AllowDuplicates, 1);
    EXPECT_EQ(keys[1].KeyLength, 5);
    EXPECT_EQ(keys[1].AllowDuplicates, 0);
    for (size_t i = 2; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].KeyLength, 0) << i;
        EXPECT_EQ(keys[i].AllowDuplicates, 0) << i;
    }
}

}  // namespace
