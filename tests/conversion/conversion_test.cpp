// RunConversion against the real engine: each outcome of a press of "Start Restructure",
// produced by preparing the folder, with the status lines and the files checked afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conversion.h"
#include "engine/engine.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"
#include "maintenance/restructure.h"
#include "maintenance/usda6_layout.h"
#include "support/conversion_support.h"
#include "support/test_support.h"

namespace {

using namespace conversion_support;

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
    file.at(slot * static_cast<size_t>(usda6::OldRecordLength) + offset) = lengthByte;
    WriteFileBytes("usda6.RWZ", file);
}

class ConversionRun : public testing_support::TempDirTest {};

// ---- Judging the files before a run ----

// A case that starts from the files it names, written into the empty folder.
template <typename Expected>
struct FilesCase {
    const char* name;
    std::vector<std::pair<const char*, Bytes>> files;
    Expected expected;
};
template <typename Expected>
void PrintTo(const FilesCase<Expected>& c, std::ostream* os) {
    *os << c.name;
}
template <typename Expected>
std::string CaseName(const ::testing::TestParamInfo<FilesCase<Expected>>& info) {
    return info.param.name;
}

template <typename Expected>
class FilesCases : public testing_support::TempDirTest, public ::testing::WithParamInterface<FilesCase<Expected>> {
protected:
    // Writes the case's files and returns the folder as they leave it.
    FolderSnapshot WriteCaseFiles() {
        for (const auto& [name, bytes] : this->GetParam().files) WriteFileBytes(name, bytes);
        return SnapshotFolder();
    }
};

using JudgeCase = FilesCase<app::TableState>;
class JudgeTableCases : public FilesCases<app::TableState> {};

// Without a started engine a new-layout table is never judged finished.
TEST_P(JudgeTableCases, DecidesFromTheFilesAndReadsOnly) {
    const FolderSnapshot before = WriteCaseFiles();
    EXPECT_EQ(app::JudgeTable().State, GetParam().expected);
    EXPECT_EQ(SnapshotFolder(), before);
}

Bytes Cut(Bytes file, size_t size) {
    file.resize(size);
    return file;
}

// A data file with its header's key count or free chain changed.
Bytes WithKeyCount(Bytes file, int32_t keys) {
    engine::PutI32(file, 16, keys);
    return file;
}
Bytes WithFreeSlot(Bytes file, int32_t slot) {
    engine::PutI32(file, 0, slot);
    engine::PutI32(file, 4, 1);
    engine::PutI32(file, static_cast<size_t>(slot) * static_cast<size_t>(engine::GetI32(file, 12)), -1);
    return file;
}

// A data file beside a saved copy of an old table of one record.
std::vector<std::pair<const char*, Bytes>> BesideSavedOldCopy(Bytes data) {
    return {{"usda6.RWZ", std::move(data)}, {"usda6.SAV", RawDataFile(447, 1)}};
}

// An old table of `slots` records, each with an NDB number of its own (`salt` makes other
// numbers); slot 2 deleted.
Bytes NumberedOldTable(int32_t slots, int salt = 0) {
    Bytes file = RawDataFile(447, slots);
    for (int32_t slot = 1; slot <= slots; ++slot) {
        const size_t at = static_cast<size_t>(slot) * 447;
        file[at + 4] = 5;
        for (size_t i = 0; i < 5; ++i) file[at + 5 + i] = static_cast<uint8_t>('0' + (slot + i + salt) % 10);
        file[at + 200] = static_cast<uint8_t>(slot);
    }
    return WithFreeSlot(file, 2);
}

// What a restructure of `old` appends (its live slots in 550-byte records, in order) behind a
// header counting `counted` records, cut to `size` bytes.
Bytes RestructureOutput(const Bytes& old, int32_t counted, size_t size) {
    Bytes out = RawDataFile(550, counted);
    out.resize(550);
    for (size_t at = 447; at + 447 <= old.size(); at += 447) {
        if (engine::GetI32(old, at) != 0) continue;
        out.insert(out.end(), old.begin() + static_cast<ptrdiff_t>(at), old.begin() + static_cast<ptrdiff_t>(at + 447));
        out.resize(out.size() + 103, 0);
    }
    out.resize(size, 0);
    return out;
}

// Zeros over [from, to): what a power cut leaves of writes that did not reach the disk.
Bytes Zeroed(Bytes file, size_t from, size_t to) {
    std::fill(file.begin() + static_cast<ptrdiff_t>(from), file.begin() + static_cast<ptrdiff_t>(to), 0);
    return file;
}

// A data file beside the saved copy NumberedOldTable(4) (three live records).
std::vector<std::pair<const char*, Bytes>> BesideNumberedCopy(Bytes data) {
    return {{"usda6.RWZ", std::move(data)}, {"usda6.SAV", NumberedOldTable(4)}};
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JudgeTableCases,
    ::testing::Values(
        JudgeCase{"NoFiles", {}, app::TableState::Refused},
        JudgeCase{"Old", {{"usda6.RWZ", RawDataFile(447, 2)}}, app::TableState::Old},
        JudgeCase{"OldLongerThanCounted", {{"usda6.RWZ", Cut(RawDataFile(447, 3), 447 * 4 + 100)}}, app::TableState::Old},
        JudgeCase{"OldShorterThanCounted", {{"usda6.RWZ", Cut(RawDataFile(447, 3), 447 * 3 + 446)}}, app::TableState::Refused},
        JudgeCase{"Converted", {{"usda6.RWZ", RawDataFile(550, 2)}}, app::TableState::Unfinished},
        JudgeCase{"ConvertedShorterThanCounted", {{"usda6.RWZ", Cut(RawDataFile(550, 2), 550 * 2)}}, app::TableState::Refused},
        JudgeCase{"ConvertedLongerThanCounted", {{"usda6.RWZ", Cut(RawDataFile(550, 2), 550 * 4)}}, app::TableState::Refused},
        JudgeCase{"OtherLength", {{"usda6.RWZ", RawDataFile(300, 2)}}, app::TableState::Refused},
        JudgeCase{"ShortHeader", {{"usda6.RWZ", Bytes(20, 0)}}, app::TableState::Refused},
        JudgeCase{"EmptyFile", {{"usda6.RWZ", Bytes{}}}, app::TableState::Refused},
        JudgeCase{"LowerCaseName", {{"usda6.rwz", RawDataFile(447, 1)}}, app::TableState::Old},
        JudgeCase{"SavedOldCopyOnly", {{"usda6.SAV", RawDataFile(447, 1)}}, app::TableState::Resume},
        JudgeCase{"SavedOldCopyShorterThanCounted", {{"usda6.SAV", Cut(RawDataFile(447, 4), 447 * 4)}},
                  app::TableState::Refused},
        JudgeCase{"SavedConvertedCopyOnly", {{"usda6.SAV", RawDataFile(550, 1)}}, app::TableState::Refused},
        JudgeCase{"SavedOtherCopyOnly", {{"usda6.SAV", RawDataFile(300, 1)}}, app::TableState::Refused},
        JudgeCase{"OldBesideSavedCopy", BesideSavedOldCopy(RawDataFile(447, 1)), app::TableState::Refused},
        JudgeCase{"ConvertedBesideSavedCopy", BesideSavedOldCopy(RawDataFile(550, 1)), app::TableState::Resume},
        JudgeCase{"EmptyNewFileBesideSavedCopy", BesideSavedOldCopy(Bytes{}), app::TableState::Resume},
        // More records than the saved copy's one slot: no restructure of it wrote them.
        JudgeCase{"MoreRecordsThanTheSavedCopyHasSlots", BesideSavedOldCopy(RawDataFile(550, 2)),
                  app::TableState::Refused},
        JudgeCase{"MoreSlotsThanTheSavedCopyHasAfterAStop", BesideSavedOldCopy(Cut(RawDataFile(550, 0), 550 * 3)),
                  app::TableState::Refused},
        JudgeCase{"ZeroFilledNewFileBesideSavedCopy", BesideSavedOldCopy(Bytes(1100, 0)), app::TableState::Resume},
        JudgeCase{"OtherBesideSavedOldCopy", BesideSavedOldCopy(RawDataFile(300, 1)), app::TableState::Refused},
        // Beside a saved copy, a new data file is a stopped restructure's output only when its
        // records are the saved copy's, converted in order, as far as they reached the disk
        // (whole 512-byte sectors of zeros where a power cut lost writes), under a header that
        // counts none of them or all of them.
        JudgeCase{"KilledRestructureOutput", BesideNumberedCopy(RestructureOutput(NumberedOldTable(4), 0, 550 * 3 + 17)),
                  app::TableState::Resume},
        JudgeCase{"ClosedRestructureOutput", BesideNumberedCopy(RestructureOutput(NumberedOldTable(4), 3, 550 * 4)),
                  app::TableState::Resume},
        JudgeCase{"RestructureOutputWithLostSectors",
                  BesideNumberedCopy(Zeroed(RestructureOutput(NumberedOldTable(4), 0, 550 * 4), 1024, 1536)),
                  app::TableState::Resume},
        JudgeCase{"RecordsOfItsOwnBesideSavedCopy",
                  BesideNumberedCopy(RestructureOutput(NumberedOldTable(4, 1), 0, 550 * 4)), app::TableState::Refused},
        JudgeCase{"RecordWithAClearedFieldBesideSavedCopy",
                  BesideNumberedCopy(Zeroed(RestructureOutput(NumberedOldTable(4), 3, 550 * 4), 1100 + 200, 1100 + 201)),
                  app::TableState::Refused},
        JudgeCase{"HeaderCountingSomeOfTheConversions",
                  BesideNumberedCopy(RestructureOutput(NumberedOldTable(4), 2, 550 * 3)), app::TableState::Refused},
        // Beside a saved copy only a stopped restructure's output is thrown away: no keys, no
        // free chain, no index file (an old index alone is the old table's, left by a stop
        // before the new table was created).
        JudgeCase{"OldIndexBesideSavedCopy", {{"usda6.IX", Bytes(100, 1)}, {"usda6.SAV", RawDataFile(447, 1)}},
                  app::TableState::Resume},
        JudgeCase{"ConvertedWithKeysBesideSavedCopy", BesideSavedOldCopy(WithKeyCount(RawDataFile(550, 2), 2)),
                  app::TableState::Refused},
        JudgeCase{"ConvertedWithIndexBesideSavedCopy",
                  {{"usda6.RWZ", RawDataFile(550, 2)}, {"usda6.IX", Bytes(100, 1)}, {"usda6.SAV", RawDataFile(447, 1)}},
                  app::TableState::Refused},
        JudgeCase{"ConvertedWithDeletedSlotBesideSavedCopy", BesideSavedOldCopy(WithFreeSlot(RawDataFile(550, 2), 2)),
                  app::TableState::Refused},
        JudgeCase{"JournalHoldingAChange",
                  {{"usda6.RWZ", RawDataFile(550, 2)}, {"usda6.DIA", Bytes{0, 0xE8, 0x03, 0}}},
                  app::TableState::Refused},
        JudgeCase{"EmptyJournal", {{"usda6.RWZ", RawDataFile(447, 2)}, {"usda6.DIA", Bytes{0}}}, app::TableState::Old}),
    CaseName<app::TableState>);

// ---- The outcomes of a run ----

// A press that converts the old table made of `foods` with `options`: its status lines, the
// engine stopped after it, the converted data file and both indexes as they must be. Returns
// what the conversion had to do.
ExpectedConversion ExpectPressConverts(const std::vector<sample::Food>& foods, const sample::SampleOptions& options,
                                       const std::array<std::string, 5>& labels) {
    FakeView view;
    EXPECT_TRUE(PressStart(view));
    EXPECT_EQ(view.Labels, labels);
    EXPECT_FALSE(engine::EngineStarted);
    const ExpectedConversion expected = ExpectConversion(foods, options);
    ExpectConvertedDataFile(expected);
    ExpectIndexesSound(static_cast<int64_t>(foods.size()));
    return expected;
}

TEST_F(ConversionRun, SuccessWithoutMessageFile) {
    const auto foods = NumberedFoods(40);
    const sample::SampleOptions options{.Deleted = 3, .Duplicates = 0};
    MakeOldTable(foods, options);

    ExpectPressConverts(foods, options, SuccessLabels);

    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
    EXPECT_FALSE(FileIsThere("usda6.DIA"));
}

TEST_F(ConversionRun, SuccessWithMessageFileListingTheRepeatedNumbers) {
    const auto foods = NumberedFoods(40);
    const sample::SampleOptions options{.Deleted = 2, .Duplicates = 3};
    MakeOldTable(foods, options);

    const ExpectedConversion expected = ExpectPressConverts(foods, options, SuccessWithMessageLabels);

    ASSERT_EQ(expected.Refused.size(), 3u);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), ExpectedMessageFile(expected));
}

TEST_F(ConversionRun, OverlongKey1EndsTheReindexUnableToConvert) {
    MakeOldTable(NumberedFoods(20));
    PatchOldSlot(7, usda6::NutrientKey1Offset, 61);
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, (std::array<std::string, 5>{"Initialized", "Restructured...", "Re-indexing...", "",
                                                       "Unable to convert..."}));
    EXPECT_EQ(ReadDataHeader(ReadFileBytes("usda6.RWZ")).SlotSize, usda6::NewRecordLength);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
}

TEST_F(ConversionRun, ReindexFailureAfterARefusedKeyShowsBothLines) {
    // Slot 12 repeats the number of slot 8; slot 20 carries a six-character key 2, which
    // stops the key-2 pass after the refusal was written.
    const auto foods = NumberedFoods(20);
    MakeOldTable(foods, {.Deleted = 0, .Duplicates = 1});
    PatchOldSlot(20, usda6::NutrientKey2Offset, 6);
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, (std::array<std::string, 5>{"Initialized", "Restructured...", "Re-indexing...",
                                                       "A message file was created...", "Unable to convert..."}));
    const Bytes message = ReadFileBytes("usda6.MSG");
    const std::string firstLine = "Key:<" + foods[7].NdbNumber + "> KeyNr: 2 Ref: 12 not added\r\n";
    ASSERT_GE(message.size(), firstLine.size());
    EXPECT_EQ(std::string(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(firstLine.size())), firstLine);
}

TEST_F(ConversionRun, OldDataBesideSavedCopyIsRefusedTouchingNothing) {
    MakeOldTable(NumberedFoods(10));
    WriteFileBytes("usda6.SAV", ReadFileBytes("usda6.RWZ"));
    const FolderSnapshot before = SnapshotFolder();
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, RefusedLabels(app::TextTwoOldCopies));
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(ConversionRun, RestructureFailingToMoveTheDataTouchesNothing) {
    MakeOldTable(NumberedFoods(10));
    const FolderSnapshot before = SnapshotFolder();
    engine::ArmOsFault(
        {.Call = engine::OsCall::Rename, .Nth = 1, .FromThenOn = true, .OsError = engine::OsErrAccessDenied});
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
    EXPECT_EQ(failed.Labels, (std::array<std::string, 5>{"Initialization failed", "Restructured...",
                                                         std::string(app::TextEngineNotStarted), "",
                                                         "Restructure failed..."}));
    // Nothing was touched: the old data is still in the data file.
    EXPECT_TRUE(FileIsThere("usda6.RWZ"));
    EXPECT_FALSE(FileIsThere("usda6.SAV"));

    // The next press converts.
    ExpectPressConverts(foods, {.Deleted = 1, .Duplicates = 0}, SuccessLabels);
}

// A press in a folder that holds no table (the wrong folder, say): line 3 names the folder, and
// nothing is created there, not even the lock file.
using NoTableCase = FilesCase<int>;  // expected: unused
class NoTableFolders : public FilesCases<int> {};

TEST_P(NoTableFolders, AreNamedInLineThreeAndGetNoFile) {
    const testing_support::FolderImage before = testing_support::SnapshotFolder();  // usda6.LCK too
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    // The temporary folder's path may be too long for the line: both its ends are shown.
    const std::string folder = app::PressFolder();
    ASSERT_GT(folder.size(), 10u);
    const std::string& line = view.Labels[2];
    EXPECT_TRUE(line.starts_with("No usda6.RWZ to convert in " + folder.substr(0, 10))) << line;
    EXPECT_TRUE(line.ends_with(folder.substr(folder.size() - 10) + ": nothing was changed")) << line;
    EXPECT_LE(line.size(), app::StatusLineMaxBytes);
    EXPECT_EQ(view.Labels, RefusedLabels(line));
    EXPECT_EQ(testing_support::SnapshotFolder(), before);
    EXPECT_FALSE(engine::EngineStarted);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, NoTableFolders,
    ::testing::Values(NoTableCase{"Empty", {}, 0}, NoTableCase{"LockFileOfAnEarlierPress", {{"usda6.LCK", Bytes{}}}, 0},
                      NoTableCase{"IndexAndMessageFileOnly",
                                  {{"usda6.IX", Bytes(10, 1)}, {"usda6.MSG", Bytes(9, 'x')}, {"usda6.DIA", Bytes{}}},
                                  0},
                      NoTableCase{"OtherTablesOnly", {{"USDA.RWZ", RawDataFile(447, 2)}, {"usda5.RWZ", Bytes(9, 1)}}, 0}),
    CaseName<int>);

// A view that measures a line by its characters, as a window of fixed-width glyphs would.
struct NarrowView : FakeView {
    size_t Characters = 0;
    bool LineFits(int, std::string_view text) const override {
        size_t characters = 0;
        for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return characters <= Characters && text.size() <= app::StatusLineMaxBytes;
    }
};

const std::string LongFolder = "/home/" + std::string(180, 'a') + "/usda/tables";  // 198 characters
const std::string Prefix = "No usda6.RWZ to convert in ";
const std::string Suffix = ": nothing was changed";

struct FolderLineCase {
    const char* name;
    std::string folder;
    size_t characters;     // what the line may hold
    std::string expected;  // the line
};
void PrintTo(const FolderLineCase& c, std::ostream* os) { *os << c.name; }
class FolderLines : public ::testing::TestWithParam<FolderLineCase> {};

TEST_P(FolderLines, KeepBothEndsOfTheFolderAndFit) {
    NarrowView view;
    view.Characters = GetParam().characters;
    const std::string line = app::FolderLine(app::TextNoTable, GetParam().folder, 3, view);
    EXPECT_EQ(line, GetParam().expected);
    // Only a line with no room for any of the folder is left too wide.
    if (GetParam().expected != Prefix + "..." + Suffix) {
        EXPECT_TRUE(view.LineFits(3, line));
    }
}


INSTANTIATE_TEST_SUITE_P(
    Cases, FolderLines,
    ::testing::Values(
        FolderLineCase{"ShortFolderWhole", "/home/ann/usda", 100, Prefix + "/home/ann/usda" + Suffix},
        FolderLineCase{"ExactFit", "/home/ann/usda", Prefix.size() + 14 + Suffix.size(),
                       Prefix + "/home/ann/usda" + Suffix},
        FolderLineCase{"OneTooMany", "/home/ann/usda", Prefix.size() + 13 + Suffix.size(),
                       Prefix + "/home.../usda" + Suffix},
        // 80 characters: 32 for the folder, "..." between 15 and 14 of its characters.
        FolderLineCase{"LongFolderMiddleDropped", LongFolder, 80,
                       Prefix + "/home/aaaaaaaaa..." + "aa/usda/tables" + Suffix},
        FolderLineCase{"WholeCharactersOnly", "C:\\Zo\xc3\xab \xe9\xa3\x9f\xe5\x93\x81\\" + std::string(100, 'x') + "\\usda",
                       Prefix.size() + Suffix.size() + 14,
                       Prefix + "C:\\Zo\xc3\xab...\\usda" + Suffix},
        FolderLineCase{"NoRoomAtAll", LongFolder, 10, Prefix + "..." + Suffix},
        // 200 characters of two bytes each: the byte limit decides before the width does
        // (48 bytes of text, "..." and 2 x 19 characters: 127 bytes).
        FolderLineCase{"ByteLimit", [] {
                           std::string folder;
                           for (int i = 0; i < 200; ++i) folder += "\xc3\xa9";
                           return folder;
                       }(),
                       1000, [] {
                           std::string line = Prefix;
                           for (int i = 0; i < 19; ++i) line += "\xc3\xa9";
                           line += "...";
                           for (int i = 0; i < 19; ++i) line += "\xc3\xa9";
                           return line + Suffix;
                       }()}),
    [](const ::testing::TestParamInfo<FolderLineCase>& info) { return std::string(info.param.name); });

TEST_F(ConversionRun, SecondPressKeepsTheMessageFileAndItsLine) {
    const auto foods = NumberedFoods(30);
    const sample::SampleOptions options{.Deleted = 0, .Duplicates = 2};
    MakeOldTable(foods, options);
    FakeView view;
    ASSERT_TRUE(PressStart(view));
    ASSERT_EQ(view.Labels, SuccessWithMessageLabels);
    const FolderSnapshot afterFirst = SnapshotFolder();
    view.Calls.clear();

    EXPECT_TRUE(PressStart(view));

    EXPECT_EQ(view.Labels, (std::array<std::string, 5>{"Initialized", "Restructured...",
                                                      std::string(app::TextAlreadyConverted),
                                                      "A message file was created...",
                                                      "USDA6 restructured to the new format..."}));
    for (const auto& [number, text] : view.Calls) EXPECT_NE(number, 4) << text;
    // The message file holds the only copies of the withdrawn records: it stays, as does
    // every other byte.
    EXPECT_EQ(SnapshotFolder(), afterFirst);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), ExpectedMessageFile(ExpectConversion(foods, options)));
    ExpectIndexesSound(30);
}

TEST_F(ConversionRun, ConvertedTableIsLeftAloneAndSaysSo) {
    const auto foods = NumberedFoods(50);
    MakeOldTable(foods, {.Deleted = 2, .Duplicates = 0});
    FakeView first;
    ASSERT_TRUE(PressStart(first));
    const FolderSnapshot converted = SnapshotFolder();

    FakeView second;
    engine::ResetOsCounters();
    EXPECT_TRUE(PressStart(second));

    EXPECT_EQ(second.Labels, (std::array<std::string, 5>{"Initialized", "", std::string(app::TextAlreadyConverted),
                                                        "", "USDA6 restructured to the new format..."}));
    EXPECT_EQ(SnapshotFolder(), converted);
    for (engine::OsCall call : {engine::OsCall::Write, engine::OsCall::Truncate, engine::OsCall::Rename,
                                engine::OsCall::Delete, engine::OsCall::Copy})
        EXPECT_EQ(engine::OsCallCount(call), 0u) << static_cast<int>(call);
}

// A press that cannot make its lock file: usda6.LCK is removed and its open fails with access
// denied. Whether the press converted, and the folder as it was before it.
struct LocklessPress {
    bool Converted;
    FolderSnapshot Before;
};
LocklessPress PressWithoutTheLock(FakeView& view) {
    std::filesystem::remove("usda6.LCK");
    LocklessPress press{false, SnapshotFolder()};
    engine::ArmOsFault({.Call = engine::OsCall::Open, .Nth = 1, .FromThenOn = false, .OsError = engine::OsErrAccessDenied});
    press.Converted = PressStart(view);
    EXPECT_TRUE(engine::OsFaultFired());
    engine::DisarmOsFaults();
    return press;
}

// Without the press lock nothing is changed; a table already converted is still reported so.
TEST_F(ConversionRun, WithoutTheLockFileOnlyAFinishedTableIsReported) {
    MakeOldTable(NumberedFoods(12));
    FakeView refused;
    const LocklessPress old = PressWithoutTheLock(refused);
    EXPECT_FALSE(old.Converted);
    EXPECT_EQ(refused.Labels, RefusedLabels(app::TextNoLockFile));
    EXPECT_EQ(SnapshotFolder(), old.Before);
    EXPECT_FALSE(FileIsThere("usda6.LCK"));

    FakeView convert;
    ASSERT_TRUE(PressStart(convert));
    FakeView again;
    const LocklessPress converted = PressWithoutTheLock(again);
    EXPECT_TRUE(converted.Converted);
    EXPECT_EQ(again.Labels[2], app::TextAlreadyConverted);
    EXPECT_EQ(SnapshotFolder(), converted.Before);
}

TEST_F(ConversionRun, RunStoppedAfterTheRestructureIsFinished) {
    const auto foods = NumberedFoods(25);
    const sample::SampleOptions options{.Deleted = 2, .Duplicates = 1};
    MakeOldTable(foods, options);
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::RestructureTable(app::ConversionTableName, usda6::NewRecordLength, usda6::OldRecordLength, false, 0,
                             usda6::ConvertNutrientRecord, engine::EmptyRecordHook, 0);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::ExitEngine();

    const ExpectedConversion expected = ExpectPressConverts(foods, options, SuccessWithMessageLabels);

    EXPECT_EQ(ReadFileBytes("usda6.MSG"), ExpectedMessageFile(expected));
}

// A saved copy named in another letter case (copied by hand from a folder that spelt it so) is
// the saved copy: the press resumes from it and converts every record.
TEST_F(ConversionRun, SavedCopyInAnotherLetterCaseIsResumed) {
    const auto foods = NumberedFoods(25);
    const sample::SampleOptions options{.Deleted = 2, .Duplicates = 0};
    MakeOldTable(foods, options);
    std::filesystem::rename("usda6.RWZ", "Usda6.Sav");

    ExpectPressConverts(foods, options, SuccessLabels);

    EXPECT_FALSE(FileIsThere("Usda6.Sav"));
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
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

    ExpectPressConverts(foods, {}, SuccessLabels);
}

using RefusedCase = FilesCase<std::string_view>;  // expected: the reason line 3 gives
class RefusedTables : public FilesCases<std::string_view> {};

TEST_P(RefusedTables, EndAsAFailedRestructureWithEveryFileUntouched) {
    const FolderSnapshot before = WriteCaseFiles();
    FakeView view;

    EXPECT_FALSE(PressStart(view));

    EXPECT_EQ(view.Labels, RefusedLabels(GetParam().expected));
    EXPECT_EQ(SnapshotFolder(), before);
    EXPECT_FALSE(engine::EngineStarted);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RefusedTables,
    ::testing::Values(
        RefusedCase{"OtherRecordLength",
                    {{"usda6.RWZ", RawDataFile(300, 4)}, {"usda6.IX", Bytes(100, 7)}, {"usda6.MSG", Bytes(9, 'x')}},
                    app::TextNotNutrientTable},
        RefusedCase{"UnreadableHeader", {{"usda6.RWZ", Bytes(12, 0)}, {"usda6.IX", Bytes(10, 1)}},
                    app::TextNotNutrientTable},
        RefusedCase{"ConvertedSavedCopyOnly", {{"usda6.SAV", RawDataFile(550, 3)}}, app::TextSavedNotOld},
        RefusedCase{"OldDataShorterThanItsHeader",
                    {{"usda6.RWZ", Cut(RawDataFile(447, 8), 447 * 5)}, {"usda6.MSG", Bytes(9, 'x')}},
                    app::TextDataShort},
        RefusedCase{"SavedCopyShorterThanItsHeader",
                    {{"usda6.RWZ", RawDataFile(550, 3)}, {"usda6.SAV", Cut(RawDataFile(447, 8), 447 * 5)}},
                    app::TextSavedShort},
        RefusedCase{"ConvertedDataLongerThanItsHeader", {{"usda6.RWZ", Cut(RawDataFile(550, 3), 550 * 4 + 5)}},
                    app::TextDataLong},
        RefusedCase{"StaleSavedCopyBesideConvertedTable",
                    {{"usda6.RWZ", WithKeyCount(RawDataFile(550, 3), 2)},
                     {"usda6.IX", Bytes(10, 1)},
                     {"usda6.SAV", RawDataFile(447, 3)}},
                    app::TextSavedBesideNewer},
        RefusedCase{"KeylessTableOfItsOwnBesideSavedCopy",
                    BesideNumberedCopy(RestructureOutput(NumberedOldTable(3, 5), 0, 550 * 3)),
                    app::TextSavedBesideNewer},
        RefusedCase{"ConvertedDataShorterThanItsHeader",
                    {{"usda6.RWZ", Cut(RawDataFile(550, 8), 550 * 5)}, {"usda6.IX", Bytes(10, 1)}},
                    app::TextDataShort}),
    CaseName<std::string_view>);

#ifndef _WIN32
// Two files under one name of the table, differing only in letter case (a host that keeps both):
// the press cannot tell which is meant; once the exact name is gone the other answers to it, so
// a conversion would delete it. Refused before anything, even a journal's rollback, is touched.
// (Windows keeps one file per name in any case.)
INSTANTIATE_TEST_SUITE_P(
    CaseTwins, RefusedTables,
    ::testing::Values(
        RefusedCase{"DataTwins", {{"usda6.RWZ", RawDataFile(447, 2)}, {"USDA6.RWZ", RawDataFile(447, 3)}},
                    app::TextDataTwins},
        RefusedCase{"SavedCopyTwins",
                    {{"usda6.SAV", RawDataFile(447, 2)}, {"Usda6.sav", RawDataFile(447, 3)}, {"usda6.RWZ", Bytes{}}},
                    app::TextSavedTwins},
        RefusedCase{"IndexTwins",
                    {{"usda6.RWZ", RawDataFile(447, 2)}, {"usda6.IX", Bytes(10, 1)}, {"usda6.ix", Bytes(10, 2)}},
                    app::TextIndexTwins},
        RefusedCase{"JournalTwins",
                    {{"usda6.RWZ", WithKeyCount(RawDataFile(550, 2), 2)},
                     {"usda6.DIA", Bytes(40, 3)},
                     {"USDA6.dia", Bytes(40, 4)}},
                    app::TextJournalTwins},
        RefusedCase{"MessageFileTwins",
                    {{"usda6.RWZ", RawDataFile(447, 2)}, {"usda6.MSG", Bytes(9, 'x')}, {"USDA6.MSG", Bytes(9, 'y')}},
                    app::TextMessageTwins}),
    CaseName<std::string_view>);

INSTANTIATE_TEST_SUITE_P(
    CaseTwins, JudgeTableCases,
    ::testing::Values(JudgeCase{"DataTwins", {{"usda6.RWZ", RawDataFile(447, 2)}, {"USDA6.RWZ", RawDataFile(447, 3)}},
                                app::TableState::Refused},
                      JudgeCase{"IndexTwins",
                                {{"usda6.RWZ", RawDataFile(550, 2)}, {"usda6.IX", Bytes(10, 1)}, {"USDA6.IX", Bytes(10, 2)}},
                                app::TableState::Refused},
                      JudgeCase{"OneNameInAnotherCase", {{"USDA6.rwz", RawDataFile(447, 2)}}, app::TableState::Old}),
    CaseName<app::TableState>);
#endif

}  // namespace
