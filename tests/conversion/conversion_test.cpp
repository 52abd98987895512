// RunConversion against the real engine: each outcome of a press of "Start Restructure",
// produced by preparing the folder, with the status lines and the files checked afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "engine/engine.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/status.h"
#include "maintenance/restructure.h"
#include "support/conversion_support.h"
#include "support/test_support.h"

namespace {

using namespace conversion_support;
using testing_support::Bytes;
using testing_support::FileIsThere;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// A data file of `slots` zero records behind a clean header, without going through the engine.
Bytes RawDataFile(int32_t slotSize, int32_t slots) {
    Bytes file(static_cast<size_t>(slotSize) * static_cast<size_t>(slots + 1), 0);
    engine::PutI32(file, 0, -1);
    engine::PutI32(file, 8, slots);
    engine::PutI32(file, 12, slotSize);
    return file;
}

// Sets the length byte of the short string at `offset` in old-layout slot `slot` of usda6.RWZ.
void PatchOldSlot(size_t slot, size_t offset, uint8_t lengthByte) {
    Bytes file = ReadFileBytes("usda6.RWZ");
    file.at(slot * static_cast<size_t>(app::OldRecordLength) + offset) = lengthByte;
    WriteFileBytes("usda6.RWZ", file);
}

class ConversionRun : public testing_support::TempDirTest {};

// ---- Reading the stored layout ----

struct ProbeCase {
    const char* name;
    std::vector<std::pair<const char*, Bytes>> files;
    app::StoredLayout expected;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeStoredLayoutCases : public testing_support::TempDirTest,
                               public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeStoredLayoutCases, DecidesFromTheStoredRecordLength) {
    for (const auto& [name, bytes] : GetParam().files) WriteFileBytes(name, bytes);
    const FolderSnapshot before = SnapshotFolder();
    EXPECT_EQ(app::ProbeStoredLayout(), GetParam().expected);
    EXPECT_EQ(SnapshotFolder(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProbeStoredLayoutCases,
    ::testing::Values(
        ProbeCase{"NoFiles", {}, app::StoredLayout::Refused},
        ProbeCase{"Old", {{"usda6.RWZ", RawDataFile(447, 2)}}, app::StoredLayout::Old},
        ProbeCase{"Converted", {{"usda6.RWZ", RawDataFile(550, 2)}}, app::StoredLayout::Converted},
        ProbeCase{"OtherLength", {{"usda6.RWZ", RawDataFile(300, 2)}}, app::StoredLayout::Refused},
        ProbeCase{"ShortHeader", {{"usda6.RWZ", Bytes(20, 0)}}, app::StoredLayout::Refused},
        ProbeCase{"EmptyFile", {{"usda6.RWZ", Bytes{}}}, app::StoredLayout::Refused},
        ProbeCase{"LowerCaseName", {{"usda6.rwz", RawDataFile(447, 1)}}, app::StoredLayout::Old},
        ProbeCase{"SavedOldCopyOnly", {{"usda6.SAV", RawDataFile(447, 1)}}, app::StoredLayout::Old},
        ProbeCase{"SavedConvertedCopyOnly", {{"usda6.SAV", RawDataFile(550, 1)}}, app::StoredLayout::Refused},
        ProbeCase{"SavedOtherCopyOnly", {{"usda6.SAV", RawDataFile(300, 1)}}, app::StoredLayout::Refused},
        ProbeCase{"OldBesideSavedCopy",
                  {{"usda6.RWZ", RawDataFile(447, 1)}, {"usda6.SAV", RawDataFile(447, 1)}},
                  app::StoredLayout::Old},
        ProbeCase{"ConvertedBesideSavedCopy",
                  {{"usda6.RWZ", RawDataFile(550, 1)}, {"usda6.SAV", RawDataFile(447, 1)}},
                  app::StoredLayout::Refused},
        ProbeCase{"OtherBesideSavedOldCopy",
                  {{"usda6.RWZ", RawDataFile(300, 1)}, {"usda6.SAV", RawDataFile(447, 1)}},
                  app::StoredLayout::Refused}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// ---- The outcomes of a run ----

TEST_F(ConversionRun, SuccessWithoutMessageFile) {
    const auto foods = NumberedFoods(40);
    const sample::SampleOptions options{.Deleted = 3, .Duplicates = 0};
    MakeOldTable(foods, options);
    FakeView view;

    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, SuccessLabels);
    EXPECT_FALSE(engine::EngineStarted);
    const ExpectedConversion expected = ExpectConversion(foods, options);
    ExpectConvertedDataFile(expected);
    ExpectIndexesSound(40);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
    EXPECT_FALSE(FileIsThere("usda6.DIA"));
}

TEST_F(ConversionRun, SuccessWithMessageFileListingTheRepeatedNumbers) {
    const auto foods = NumberedFoods(40);
    const sample::SampleOptions options{.Deleted = 2, .Duplicates = 3};
    MakeOldTable(foods, options);
    FakeView view;

    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
    const ExpectedConversion expected = ExpectConversion(foods, options);
    ASSERT_EQ(expected.Refused.size(), 3u);
    ExpectConvertedDataFile(expected);
    ExpectIndexesSound(40);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), ExpectedMessageFile(expected));
}

TEST_F(ConversionRun, OverlongKey1EndsTheReindexUnableToConvert) {
    MakeOldTable(NumberedFoods(20));
    PatchOldSlot(7, app::NutrientKey1Offset, 61);
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, (std::array<std::string, 5>{"Initialized", "Restructured...", "Re-indexing...", "",
                                                       "Unable to convert..."}));
    EXPECT_EQ(ParseDataHeader(ReadFileBytes("usda6.RWZ")).SlotSize, app::NewRecordLength);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
}

TEST_F(ConversionRun, ReindexFailureAfterARefusedKeyShowsBothLines) {
    // Slot 12 repeats the number of slot 8; slot 20 carries a six-character key 2, which
    // stops the key-2 pass after the refusal was written.
    const auto foods = NumberedFoods(20);
    MakeOldTable(foods, {.Deleted = 0, .Duplicates = 1});
    PatchOldSlot(20, app::NutrientKey2Offset, 6);
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, (std::array<std::string, 5>{"Initialized", "Restructured...", "Re-indexing...",
                                                       "A message file was created...", "Unable to convert..."}));
    const Bytes message = ReadFileBytes("usda6.MSG");
    const std::string firstLine = "Key:<" + foods[7].NdbNumber + "> KeyNr: 2 Ref: 12 not added\r\n";
    ASSERT_GE(message.size(), firstLine.size());
    EXPECT_EQ(std::string(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(firstLine.size())), firstLine);
}

TEST_F(ConversionRun, RestructureRefusingSavedCopyBesideDataTouchesNothing) {
    MakeOldTable(NumberedFoods(10));
    WriteFileBytes("usda6.SAV", ReadFileBytes("usda6.RWZ"));
    const FolderSnapshot before = SnapshotFolder();
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, RestructureFailedLabels);
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(ConversionRun, RestructureFailingToMoveTheDataTouchesNothing) {
    MakeOldTable(NumberedFoods(10));
    const FolderSnapshot before = SnapshotFolder();
    engine::ArmOsFault({.call = engine::OsCall::Rename, .nth = 1, .fromThenOn = true, .osError = 5});
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_TRUE(engine::OsFaultFired());
    engine::DisarmOsFaults();
    EXPECT_EQ(view.Labels, RestructureFailedLabels);
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(ConversionRun, EngineThatDidNotStartFailsTheRestructureAndALaterRunConverts) {
    const auto foods = NumberedFoods(15);
    MakeOldTable(foods, {.Deleted = 1, .Duplicates = 0});
    engine::ArmAllocFault(1, true);
    FakeView failed;

    EXPECT_FALSE(PressStart(failed));

    engine::DisarmAllocFault();
    EXPECT_EQ(failed.Labels, (std::array<std::string, 5>{"Initialization failed", "Restructured...", "", "",
                                                         "Restructure failed..."}));
    // The old data is still there, in the data file or in the saved copy of the move.
    EXPECT_TRUE(FileIsThere("usda6.RWZ") != FileIsThere("usda6.SAV"));

    FakeView again;
    EXPECT_TRUE(PressStart(again));
    EXPECT_EQ(again.Labels, SuccessLabels);
    ExpectConvertedDataFile(ExpectConversion(foods, {.Deleted = 1, .Duplicates = 0}));
    ExpectIndexesSound(15);
}

TEST_F(ConversionRun, MissingFilesFailTheRestructureAndCreateNothing) {
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, RestructureFailedLabels);
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(ConversionRun, SecondRunKeepsTheMessageLineOfTheFirst) {
    const auto foods = NumberedFoods(30);
    const sample::SampleOptions options{.Deleted = 0, .Duplicates = 2};
    MakeOldTable(foods, options);
    FakeView view;
    ASSERT_TRUE(PressStart(view));
    ASSERT_EQ(view.Labels, SuccessWithMessageLabels);
    const Bytes dataAfterFirst = ReadFileBytes("usda6.RWZ");
    view.Calls.clear();

    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
    for (const auto& [number, text] : view.Calls) EXPECT_NE(number, 4) << text;
    EXPECT_FALSE(FileIsThere("usda6.MSG"));  // the second run refused nothing
    EXPECT_EQ(ReadFileBytes("usda6.RWZ"), dataAfterFirst);
    ExpectIndexesSound(30);
}

TEST_F(ConversionRun, ConvertedTableIsReindexedWithoutAnyByteChanging) {
    const auto foods = NumberedFoods(50);
    MakeOldTable(foods, {.Deleted = 2, .Duplicates = 0});
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const FolderSnapshot converted = SnapshotFolder();

    FakeView second;
    EXPECT_TRUE(PressStart(second));

    EXPECT_EQ(second.Labels, SuccessLabels);
    EXPECT_EQ(SnapshotFolder(), converted);
}

TEST_F(ConversionRun, RunStoppedAfterTheRestructureIsFinished) {
    const auto foods = NumberedFoods(25);
    const sample::SampleOptions options{.Deleted = 2, .Duplicates = 1};
    MakeOldTable(foods, options);
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::RestructureTable(app::ConversionTableName, app::NewRecordLength, app::OldRecordLength, false, 0,
                             app::ConvertNutrientRecord, engine::EmptyRecordHook, 0);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::ExitEngine();
    FakeView view;

    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, SuccessWithMessageLabels);
    const ExpectedConversion expected = ExpectConversion(foods, options);
    ExpectConvertedDataFile(expected);
    ExpectIndexesSound(25);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), ExpectedMessageFile(expected));
}

TEST_F(ConversionRun, RunStoppedDuringTheReindexIsFinished) {
    const auto foods = NumberedFoods(25);
    MakeOldTable(foods);
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    // As left by a reindex that stopped halfway: in-use byte set, index file cut short.
    Bytes data = ReadFileBytes("usda6.RWZ");
    data.at(20) = 1;
    WriteFileBytes("usda6.RWZ", data);
    Bytes index = ReadFileBytes("usda6.IX");
    index.resize(index.size() / 3);
    WriteFileBytes("usda6.IX", index);
    FakeView view;

    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, SuccessLabels);
    ExpectConvertedDataFile(ExpectConversion(foods, {}));
    ExpectIndexesSound(25);
}

struct RefusedCase {
    const char* name;
    std::vector<std::pair<const char*, Bytes>> files;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTables : public testing_support::TempDirTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTables, EndAsAFailedRestructureWithEveryFileUntouched) {
    for (const auto& [name, bytes] : GetParam().files) WriteFileBytes(name, bytes);
    const FolderSnapshot before = SnapshotFolder();
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, RestructureFailedLabels);
    EXPECT_EQ(SnapshotFolder(), before);
    EXPECT_FALSE(engine::EngineStarted);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RefusedTables,
    ::testing::Values(
        RefusedCase{"OtherRecordLength",
                    {{"usda6.RWZ", RawDataFile(300, 4)}, {"usda6.IX", Bytes(100, 7)}, {"usda6.MSG", Bytes(9, 'x')}}},
        RefusedCase{"UnreadableHeader", {{"usda6.RWZ", Bytes(12, 0)}, {"usda6.IX", Bytes(10, 1)}}},
        RefusedCase{"ConvertedSavedCopyOnly", {{"usda6.SAV", RawDataFile(550, 3)}}},
        RefusedCase{"ConvertedDataBesideSavedCopy",
                    {{"usda6.RWZ", RawDataFile(550, 3)}, {"usda6.SAV", RawDataFile(447, 3)}}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
