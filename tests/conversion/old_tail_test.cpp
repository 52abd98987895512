// The tail of an old data file (bytes past the slots its header counts), met by a press: zero
// slots and part slots are cut off, whole non-zero slots are set aside in usda6-N.MSG and never
// become records, a tail far longer than the table is refused at once, whether the old data
// is usda6.RWZ or the saved copy usda6.SAV of a stopped restructure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "app/conversion_tail.h"
#include "engine/engine.h"
#include "engine/le.h"
#include "support/conversion_support.h"
#include "support/test_support.h"

namespace {

using namespace conversion_support;

constexpr size_t OldSize = static_cast<size_t>(usda6::OldRecordLength);

// A slot past the count: all zero, or a record (first word 0) or a deleted slot's form.
Bytes ZeroSlot() { return Bytes(OldSize, 0); }
Bytes RecordSlot(uint8_t fill) {
    Bytes slot(OldSize, fill);
    engine::PutI32(slot, 0, 0);
    return slot;
}
Bytes DeletedSlot() {
    Bytes slot(OldSize, 0);
    engine::PutI32(slot, 0, -1);
    return slot;
}
Bytes Part(size_t size, uint8_t fill) { return Bytes(size, fill); }

struct TailCase {
    const char* Name;
    std::vector<Bytes> Tail;      // appended to the data file, in order
    std::vector<size_t> SetAside;  // indexes into Tail of the pieces the set-aside file holds
    bool SavedCopy = false;        // the old data is usda6.SAV (a stopped restructure's)
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.Name; }

// The set-aside file as the press writes it for the tail pieces `setAside` of a table whose
// header counts `highestSlot` slots.
Bytes ExpectedSetAside(const TailCase& c, int32_t highestSlot) {
    Bytes file;
    auto append = [&file](std::string_view text) { file.insert(file.end(), text.begin(), text.end()); };
    const std::string source = c.SavedCopy ? "usda6.SAV" : "usda6.RWZ";
    for (size_t piece : c.SetAside) {
        const Bytes& bytes = c.Tail[piece];
        append("Ref: " + std::to_string(highestSlot + 1 + static_cast<int32_t>(piece)) + " (" +
               std::to_string(bytes.size()) + " bytes) lies past the " + std::to_string(highestSlot) +
               " slots the header of " + source + " counts: not converted\r\n");
        append(app::TailDumpLine);
        file.insert(file.end(), bytes.begin(), bytes.end());
        append("\r\n\r\n");
    }
    return file;
}

class OldTail : public testing_support::TempDirTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(OldTail, IsCutOffAndItsNonZeroSlotsSetAsideNeverConverted) {
    const TailCase& c = GetParam();
    const auto foods = NumberedFoods(12);
    const sample::SampleOptions options{.Deleted = 2, .Duplicates = 0};
    MakeOldTable(foods, options);
    Bytes data = ReadFileBytes("usda6.RWZ");
    const int32_t highestSlot = engine::GetI32(data, 8);
    for (const Bytes& piece : c.Tail) data.insert(data.end(), piece.begin(), piece.end());
    std::filesystem::remove("usda6.RWZ");
    WriteFileBytes(c.SavedCopy ? "usda6.SAV" : "usda6.RWZ", data);

    FakeView view;
    EXPECT_TRUE(PressStart(view));
    EXPECT_EQ(view.Labels, c.SetAside.empty() ? SuccessLabels : SuccessWithMessageLabels);
    ExpectConvertedDataFile(ExpectConversion(foods, options));
    ExpectIndexesSound(static_cast<int64_t>(foods.size()));
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    if (c.SetAside.empty())
        EXPECT_FALSE(FileIsThere("usda6-1.MSG"));
    else
        EXPECT_EQ(ReadFileBytes("usda6-1.MSG"), ExpectedSetAside(c, highestSlot));
}

INSTANTIATE_TEST_SUITE_P(
    Tails, OldTail,
    ::testing::Values(
        TailCase{"ThreeZeroSlots", {ZeroSlot(), ZeroSlot(), ZeroSlot()}, {}},
        TailCase{"ZeroPartSlot", {Part(200, 0)}, {}},
        TailCase{"ZeroSlotsAndPartSlot", {ZeroSlot(), Part(446, 0)}, {}},
        TailCase{"NonZeroPartSlot", {Part(1, 7)}, {0}},
        TailCase{"WholeSlotsBetweenZeroSlots",
                 {ZeroSlot(), RecordSlot(0x41), DeletedSlot(), ZeroSlot(), RecordSlot(0x0D), Part(100, 0)},
                 {1, 2, 4}},
        TailCase{"ZeroTailOfTheSavedCopy", {ZeroSlot(), Part(10, 0)}, {}, true},
        TailCase{"WholeSlotsOfTheSavedCopy", {RecordSlot(0x42), ZeroSlot(), Part(5, 9)}, {0, 2}, true},
        // The largest tail that is not refused: 1 MiB of zero bytes (2345 slots and a part).
        TailCase{"ZeroTailAtTheLimit", {Part(static_cast<size_t>(app::OrdinaryTailLimit), 0)}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A set-aside file never replaces another: the tail goes to the first free number.
class OldTailSetAside : public testing_support::TempDirTest {};

TEST_F(OldTailSetAside, TakesTheFirstFreeNumber) {
    MakeOldTable(NumberedFoods(3));
    Bytes data = ReadFileBytes("usda6.RWZ");
    const Bytes slot = RecordSlot(0x55);
    data.insert(data.end(), slot.begin(), slot.end());
    WriteFileBytes("usda6.RWZ", data);
    WriteFileBytes("usda6-1.MSG", Bytes(3, 'x'));
    FakeView view;
    EXPECT_TRUE(PressStart(view));
    EXPECT_EQ(ReadFileBytes("usda6-1.MSG"), Bytes(3, 'x'));
    EXPECT_TRUE(FileIsThere("usda6-2.MSG"));
    EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
}

// ---- A file far longer than its header, or larger than a table can be: refused at once ----
// Nothing is read past the header; the files (sparse, so they cost no disk) stay as they were.

constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t TableLimit = int64_t{1} << 31;  // every address of a table stays below it
// 5 records: 6 slots counted.
constexpr int64_t Counted = 6 * static_cast<int64_t>(OldSize);

struct OversizedCase {
    const char* Name;
    const char* File;
    int64_t Size;              // the file made this long
    int32_t HighestSlot = 0;   // the header's count, when not 0 (else the 5 records')
    int32_t FreeCount = 0;
    std::string_view Reason;
};
void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.Name; }

// The slot count whose old file, counted whole, is `size` bytes.
constexpr int32_t SlotsOf(int64_t size) { return static_cast<int32_t>(size / static_cast<int64_t>(OldSize) - 1); }
constexpr int64_t SizeOf(int64_t highestSlot) { return (highestSlot + 1) * static_cast<int64_t>(OldSize); }
// The most records a converted table holds: 3,904,514 slots of 550 bytes after the header.
constexpr int32_t MaxNewRecords = static_cast<int32_t>(TableLimit / usda6::NewRecordLength - 1);

class OversizedOldFile : public testing_support::TempDirTest, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedOldFile, IsRefusedAndNothingChanges) {
    const OversizedCase& c = GetParam();
    MakeOldTable(NumberedFoods(5));
    if (std::string_view(c.File) != "usda6.RWZ") std::filesystem::rename("usda6.RWZ", c.File);
    Bytes header = ReadFileBytes(c.File);
    if (c.HighestSlot != 0) engine::PutI32(header, 8, c.HighestSlot);
    engine::PutI32(header, 4, c.FreeCount);
    WriteFileBytes(c.File, header);
    std::filesystem::resize_file(c.File, static_cast<uintmax_t>(c.Size));
    FakeView view;
    EXPECT_FALSE(PressStart(view));
    EXPECT_EQ(view.Labels, RefusedLabels(c.Reason));
    EXPECT_EQ(std::filesystem::file_size(c.File), static_cast<uintmax_t>(c.Size));
    std::filesystem::resize_file(c.File, header.size());
    EXPECT_EQ(ReadFileBytes(c.File), header);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{c.File, "usda6.LCK"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OversizedOldFile,
    ::testing::Values(
        OversizedCase{"TailOneByteOverTheLimit", "usda6.RWZ", Counted + app::OrdinaryTailLimit + 1, 0, 0,
                      app::TextDataFarTooLong},
        OversizedCase{"SparseTailTo4GiB", "usda6.RWZ", 4 * GiB, 0, 0, app::TextDataFarTooLong},
        OversizedCase{"SparseTailTo5GiB", "usda6.RWZ", 5 * GiB + 3, 0, 0, app::TextDataFarTooLong},
        OversizedCase{"SavedCopyWithSparseTailTo4GiB", "usda6.SAV", 4 * GiB, 0, 0, app::TextSavedFarTooLong},
        // Header and size agree, but the table is beyond 2^31 bytes, or its records would be
        // once they are 550 bytes long.
        OversizedCase{"Counted3GiB", "usda6.RWZ", SizeOf(SlotsOf(3 * GiB)), SlotsOf(3 * GiB), 0, app::TextDataTooLarge},
        OversizedCase{"Counted5GiB", "usda6.RWZ", SizeOf(SlotsOf(5 * GiB)), SlotsOf(5 * GiB), 0, app::TextDataTooLarge},
        OversizedCase{"OneRecordMoreThanANewTableHolds", "usda6.RWZ", SizeOf(MaxNewRecords + 1), MaxNewRecords + 1, 0,
                      app::TextDataTooLarge},
        OversizedCase{"SavedCopyCounted3GiB", "usda6.SAV", SizeOf(SlotsOf(3 * GiB)), SlotsOf(3 * GiB), 0,
                      app::TextSavedTooLarge}),
    [](const auto& info) { return std::string(info.param.Name); });

// The largest old tables the judgement lets through: their converted records fit below 2^31.
class OversizedOldFileBoundary : public testing_support::TempDirTest {};

TEST_F(OversizedOldFileBoundary, MostRecordsANewTableHoldsAreJudgedOld) {
    struct Case {
        int32_t HighestSlot, FreeCount;
    };
    for (const Case c : {Case{MaxNewRecords, 0}, Case{MaxNewRecords + 1000, 1000}}) {
        Bytes header(OldSize, 0);
        engine::PutI32(header, 0, -1);
        engine::PutI32(header, 4, c.FreeCount);
        engine::PutI32(header, 8, c.HighestSlot);
        engine::PutI32(header, 12, usda6::OldRecordLength);
        WriteFileBytes("usda6.RWZ", header);
        std::filesystem::resize_file("usda6.RWZ", static_cast<uintmax_t>(SizeOf(c.HighestSlot)));
        EXPECT_EQ(app::JudgeTable().State, app::TableState::Old) << c.HighestSlot << " slots, " << c.FreeCount << " free";
    }
}

TEST(OldTailLimit, IsTheLargerOfOneMiBAndTheCountedPart) {
    EXPECT_FALSE(app::OldTailIsAbsurd(100 + app::OrdinaryTailLimit, 100));
    EXPECT_TRUE(app::OldTailIsAbsurd(101 + app::OrdinaryTailLimit, 100));
    const int64_t big = 3 * app::OrdinaryTailLimit;
    EXPECT_FALSE(app::OldTailIsAbsurd(2 * big, big));
    EXPECT_TRUE(app::OldTailIsAbsurd(2 * big + 1, big));
    EXPECT_FALSE(app::OldTailIsAbsurd(big, big));
}

}  // namespace
