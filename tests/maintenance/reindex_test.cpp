// ReindexTable: the shapes of table it meets, the files it leaves, and the checks of the data
// file before anything is touched.
#include <filesystem>
#include <fstream>

#include "engine/le.h"
#include "maintenance/reindex.h"
#include "reindex_fixture.h"

namespace reindex_tests {
namespace {

using reindex_support::CheckAllIndexes;
using reindex_support::CrossCheckIndexes;
using reindex_support::NutrientKey;
using reindex_support::SnapshotFolder;
using reindex_support::WriteNutrientTable;
using testing_support::FileBytesSize;
using testing_support::FileIsThere;
using testing_support::I32At;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// Index file of the two nutrient keys right after creation: row 0 only.
constexpr int64_t NutrientIndexRow = (60 + 9) * 62 + 6 + (5 + 9) * 62 + 6;

// With no records the file is one 550-byte slot, the header in slot 0. Highest slot 0 and free
// head -1 therefore describe an empty table with an empty free chain. No key is added, so the
// index keeps the size it has at creation: 69 * 62 + 6 for the 60-byte key plus 14 * 62 + 6 for
// the 5-byte key, 5158 bytes.
TEST_F(ReindexTest, HeaderOnlyDataFileGivesEmptyIndexes) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", {}, {}, 0, 0);
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    EXPECT_EQ(FileBytesSize("usda6.IX"), NutrientIndexRow);
    Bytes data = ReadFileBytes("usda6.RWZ");
    ASSERT_EQ(data.size(), 550u);
    EXPECT_EQ(I32At(data, 0), -1);
    EXPECT_EQ(I32At(data, 8), 0);
    EXPECT_EQ(I32At(data, 12), 550);
    ExpectSoundNutrientTable();
}

// Of the six foods, slot 3 is on the free chain, so each of the two keys must end up with five
// entries. A deleted slot that got indexed would show as a sixth.
TEST_F(ReindexTest, TableIsIndexedAndOpenableAfterwards) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods(), {3});
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_FALSE(run.MessageWritten);
    ExpectRecordsIntact(spec, "usda6.RWZ");
    ExpectSoundNutrientTable();
    EXPECT_EQ(reindex_support::ReadIndexEntries("usda6.IX", 2, 1).Entries.size(), 5u);
    EXPECT_EQ(reindex_support::ReadIndexEntries("usda6.IX", 2, 2).Entries.size(), 5u);
}

// The options form is the positional form by name: the same files, byte for byte, refused keys
// and their dumps included.
TEST_F(ReindexTest, OptionsFormWritesWhatThePositionalFormWrites) {
    // The copy lands in slot 7 and repeats the number of slot 1. Without such a refusal neither
    // run would write a message or delete a record, and the comparison would leave out those
    // paths.
    std::vector<NutrientRow> foods = Foods();
    foods.push_back(foods.front());  // a refused key 2: a message and a deleted record
    WriteNutrientTable("usda6.RWZ", foods, {3});
    const testing_support::FolderImage before = testing_support::SnapshotFolder();
    const RunResult positional = RunReindex();
    ASSERT_TRUE(positional.Ok) << positional.Code;
    ASSERT_TRUE(positional.MessageWritten);
    const testing_support::FolderImage positionalFiles = testing_support::SnapshotFolder();
    // The first run has deleted a record in the data file and left its index and message files.
    // Both calls have to start from the same folder, or equal results would prove nothing.
    testing_support::RestoreFolder(before);
    // Starts as false so that the true expected below must have come from the call.
    bool written = false;
    engine::ReindexTable("usda6",
                         {.KeyCount = 2,
                          .Keys = reindex_support::NutrientKeys(),
                          .Builder = reindex_support::NutrientKey,
                          .DeleteFailedRecords = true},
                         written);
    // The outcome is read from the engine's global status, which the next engine call may
    // overwrite, so it is checked right after the run.
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    EXPECT_TRUE(written);
    EXPECT_EQ(testing_support::SnapshotFolder(), positionalFiles);
}

TEST_F(ReindexTest, TableLeftInUseBecomesOpenable) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods(), {}, 2, 1);
    WriteFileBytes("usda6.IX", Bytes(100, 0xAB));  // damaged leftovers of the old index
    // Checked before the run: without it, the sound table at the end would not show that
    // reindexing is what made it openable.
    ExpectRefusedUntilReindexed(true);
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    ExpectRecordsIntact(spec, "usda6.RWZ");
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, KeyCountZeroDeletesTheIndexFile) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods());
    // The first run creates the index file, so that its absence after the second run shows a
    // deletion and not merely that none was made.
    ASSERT_TRUE(RunReindex().Ok);
    ASSERT_TRUE(FileIsThere("usda6.IX"));
    ReindexArgs args;
    args.KeyCount = 0;
    RunResult run = RunReindex(args);
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_FALSE(FileIsThere("usda6.IX"));
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    Bytes data = ReadFileBytes("usda6.RWZ");
    // The header itself must say that there are no keys: the 32-bit count at offset 16 and the
    // byte at offset 20 are both zero. The table can then be opened although no index file exists.
    EXPECT_EQ(I32At(data, 16), 0);
    EXPECT_EQ(data[20], 0);
    ExpectRecordsIntact(spec, "usda6.RWZ");
    EXPECT_EQ(CheckAllIndexes("usda6"), "");  // opens without an index file
}

// 101 is the first count above the limit of 100. The folder holds an index, a message file and a
// journal, all of which a normal run replaces or removes, so a refusal that came too late would
// show in the snapshot.
TEST_F(ReindexTest, MoreThanHundredKeysChangesNoFile) {
    WriteNutrientTable("usda6.RWZ", Foods(), {2}, 2, 1);
    WriteFileBytes("usda6.IX", Bytes(64, 7));
    WriteFileBytes("usda6.MSG", B("an old report\r\n"));
    WriteFileBytes("usda6.DIA", Bytes(1, 0));
    auto before = SnapshotFolder();
    ReindexArgs args;
    args.KeyCount = 101;
    RunResult run = RunReindex(args);
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeTooManyKeys);
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_EQ(SnapshotFolder(), before);
}

// ---- Data files the check refuses: nothing is touched ----

struct RefusedFile {
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters and digits, as GoogleTest demands.
    const char* Name;
    // A plain function pointer; the lambdas in the table convert to it because they capture
    // nothing. It may change the length of the file as well as its bytes.
    void (*Damage)(Bytes& file);
    int32_t Code;
};

// Stores the value low byte first, as the header fields are laid out: 550 (0x226) becomes 26 02 00
// 00. The cast to unsigned makes the shifts well defined for negative values, so -2 becomes FE FF
// FF FF. The bounds-checked access throws if the four bytes do not fit in the file.
void SetI32(Bytes& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// Each entry damages a valid table of seven 550-byte slots, 3850 bytes, with highest slot 6 and
// free head 5. The rule under test is (highest slot + 1) * record length == file size, here 7 *
// 550. The free head must be -1 for an empty chain or the number of a deleted slot from 1 to the
// highest slot; 0 is the header's own slot. The last two entries have fewer than the 21 header
// bytes, so they fail while reading, with a different code.
const RefusedFile RefusedFiles[] = {
    {"SizeNotWholeSlots", [](Bytes& f) { f.resize(f.size() + 3, 0); }, engine::CodeDataFileInconsistent},
    {"LastSlotCutShort", [](Bytes& f) { f.resize(f.size() - 1); }, engine::CodeDataFileInconsistent},
    {"HighestSlotTooHigh", [](Bytes& f) { SetI32(f, 8, I32At(f, 8) + 1); }, engine::CodeDataFileInconsistent},
    {"HighestSlotTooLow", [](Bytes& f) { SetI32(f, 8, I32At(f, 8) - 1); }, engine::CodeDataFileInconsistent},
    {"HighestSlotNegative", [](Bytes& f) { SetI32(f, 8, -1); }, engine::CodeDataFileInconsistent},
    {"FreeHeadZero", [](Bytes& f) { SetI32(f, 0, 0); }, engine::CodeDataFileInconsistent},
    {"FreeHeadBelowMinusOne", [](Bytes& f) { SetI32(f, 0, -2); }, engine::CodeDataFileInconsistent},
    {"FreeHeadMostNegative", [](Bytes& f) { SetI32(f, 0, INT32_MIN); }, engine::CodeDataFileInconsistent},
    {"FreeHeadBeyondHighestSlot", [](Bytes& f) { SetI32(f, 0, I32At(f, 8) + 1); }, engine::CodeDataFileInconsistent},
    {"FreeHeadHuge", [](Bytes& f) { SetI32(f, 0, INT32_MAX); }, engine::CodeDataFileInconsistent},
    {"FreeHeadNamesLiveRecord", [](Bytes& f) { SetI32(f, 0, 1); }, engine::CodeDataFileInconsistent},
    {"RecordLengthZero", [](Bytes& f) { SetI32(f, 12, 0); }, engine::CodeDataFileInconsistent},
    {"RecordLengthNegative", [](Bytes& f) { SetI32(f, 12, -550); }, engine::CodeDataFileInconsistent},
    {"RecordLengthMostNegative", [](Bytes& f) { SetI32(f, 12, INT32_MIN); }, engine::CodeDataFileInconsistent},
    {"RecordLengthHuge", [](Bytes& f) { SetI32(f, 12, INT32_MAX); }, engine::CodeDataFileInconsistent},
    // 110 bytes are 5 slots of 22 or 10 slots of 11: the header agrees, but slot 0 cannot
    // hold the 21-byte header when a slot is 11 bytes.
    {"RecordLengthBelowHeader",
     [](Bytes& f) {
         f.assign(110, 0);
         // After the zero fill the free head would name slot 0, which is refused for its own sake.
         // With -1 here, and 9 + 1 slots of 11 bytes making up the 110, the record length is the
         // one thing left to object to.
         SetI32(f, 0, -1);
         SetI32(f, 8, 9);
         SetI32(f, 12, 11);
     },
     engine::CodeDataFileInconsistent},
    {"ShorterThanHeader", [](Bytes& f) { f.resize(20); }, engine::CodeShortRead},
    {"Empty", [](Bytes& f) { f.clear(); }, engine::CodeShortRead},
};

// Adds the parameter to the existing fixture, so the damaged files run with the same setup as the
// other tests.
class RefusedDataFile : public ReindexTest, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedDataFile, RunFailsBeforeTouchingAnyFile) {
    // A table with a free chain (slot 5, then 2) and the leftovers of an earlier run.
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods(), {2, 5});
    // The damage is done on the finished file, because the writer produces a header that agrees
    // with the size. Slot 1 stays live here, which the entry that names a live record as free head
    // relies on.
    Bytes file = ReadFileBytes("usda6.RWZ");
    GetParam().Damage(file);
    WriteFileBytes("usda6.RWZ", file);
    WriteFileBytes("usda6.IX", Bytes(64, 7));
    WriteFileBytes("usda6.MSG", B("an old report\r\n"));
    WriteFileBytes("usda6.DIA", Bytes(1, 0));
    // Taken after the damage and the leftovers are in place, so the comparison covers the damaged
    // data file too: the run must not repair it.
    auto before = SnapshotFolder();
    RunResult run = RunReindex();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, GetParam().Code);
    // The reason text belongs to the inconsistency code; a short read is told by its code alone.
    if (run.Code == engine::CodeDataFileInconsistent) {
        EXPECT_STREQ(engine::DamageReason, "data file header disagrees with the file's size or free chain");
    }
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_EQ(SnapshotFolder(), before);
    // The extension is a global that later calls build file names from, so a failed run has to
    // leave it as it was.
    EXPECT_EQ(engine::DataExtension.View(), "RWZ");
}

INSTANTIATE_TEST_SUITE_P(Header, RefusedDataFile, ::testing::ValuesIn(RefusedFiles),
                         [](const auto& info) { return std::string(info.param.Name); });

// The counterpart of the refused free heads. The slots are chained with the last one deleted at
// the head, so the head is 6, equal to the highest slot, and that upper bound must still be
// accepted. Three of the six records remain for the index.
TEST_F(ReindexTest, GoodFreeChainIsAccepted) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods(), {2, 5, 6});
    ASSERT_TRUE(RunReindex().Ok);
    ExpectRecordsIntact(spec, "usda6.RWZ");
    ExpectSoundNutrientTable();
    EXPECT_EQ(reindex_support::ReadIndexEntries("usda6.IX", 2, 2).Entries.size(), 3u);
}

// The leftovers must survive: a mistyped table name must not cost an index or a report.
TEST_F(ReindexTest, MissingDataFileChangesNothing) {
    WriteFileBytes("usda6.IX", Bytes(64, 7));
    WriteFileBytes("usda6.MSG", B("old"));
    auto before = SnapshotFolder();
    RunResult run = RunReindex();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeFileNotFound);
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(ReindexTest, DataFileBeyondThirtyTwoBitOffsetsIsRefused) {
    // A sparse file of 102261127 slots of 21 bytes: the header agrees with the size, but the
    // last slots cannot be addressed with 32-bit offsets.
    const int64_t slots = 102261127;
    // 21 bytes is the smallest slot that holds the header, so the record length passes that check.
    // The product is 102261127 * 21 = 2147483667, 19 bytes past 2^31, while the slot number itself
    // still fits the 32-bit header field.
    Bytes header(21, 0);
    SetI32(header, 0, -1);
    SetI32(header, 8, static_cast<int32_t>(slots - 1));
    SetI32(header, 12, 21);
    WriteFileBytes("usda6.RWZ", header);
    std::error_code ec;
    std::filesystem::resize_file("usda6.RWZ", static_cast<uintmax_t>(slots * 21), ec);
    // Some file systems cannot hold a file of this size; that says nothing about the run, so the
    // test is skipped and not failed.
    if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
    RunResult run = RunReindex();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeDataFileInconsistent);
    EXPECT_FALSE(FileIsThere("usda6.IX"));
    // Just the header is read back, as loading the whole file would take over 2 GB of memory.
    std::ifstream data("usda6.RWZ", std::ios::binary);
    Bytes after(21, 0);
    data.read(reinterpret_cast<char*>(after.data()), 21);
    EXPECT_EQ(after, header) << "the header is untouched";
}

TEST_F(ReindexTest, RecordLengthAboveLimitChangesNothing) {
    struct Case {
        int32_t Length;
        bool Variable;
    };
    // Variable-length runs are refused at a smaller record length, so 65521 is tried with that
    // setting and 65536 without it. Each file is consistent, with a header slot and one record,
    // which leaves the length as the cause.
    for (Case c : {Case{65536, false}, Case{65521, true}}) {
        SCOPED_TRACE(c.Length);
        DataFileSpec spec;
        spec.RecordLength = c.Length;
        spec.Records.push_back(Bytes(static_cast<size_t>(c.Length), 0));
        spec.KeyCount = 2;
        reindex_support::WriteDataFile("usda6.RWZ", spec);
        WriteFileBytes("usda6.MSG", B("old"));
        auto before = SnapshotFolder();
        ReindexArgs args;
        args.Variable = c.Variable;
        RunResult run = RunReindex(args);
        EXPECT_FALSE(run.Ok);
        EXPECT_EQ(run.Code, engine::CodeRecordTooLong);
        EXPECT_EQ(SnapshotFolder(), before);
    }
}

TEST_F(ReindexTest, LongRecordsAreReadUnbuffered) {
    // 20000-byte slots are too long for the read-ahead buffer; the run reads them directly.
    DataFileSpec spec;
    spec.RecordLength = 20000;
    for (const NutrientRow& row : Foods()) {
        Bytes record = reindex_support::NutrientRecord(row.Number, row.Description);
        // Pads the record with a visible byte up to the full slot, so that the comparison
        // afterwards also covers the part behind the nutrient data.
        record.resize(20000, 0x5A);
        spec.Records.push_back(record);
    }
    spec.Deleted = {4};
    reindex_support::WriteDataFile("usda6.RWZ", spec);
    ASSERT_TRUE(RunReindex().Ok);
    ExpectRecordsIntact(spec, "usda6.RWZ");
    EXPECT_EQ(CheckAllIndexes("usda6"), "");
    EXPECT_EQ(CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, NutrientKey, false), "");
}

// No key is refused in this run, so the old report must vanish and not be mistaken for a new one.
// If the journal were replayed, the check of the records would be the one to notice.
TEST_F(ReindexTest, MessageFileAndJournalOfAnEarlierRunAreRemoved) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods());
    WriteFileBytes("usda6.MSG", B("Key:<01002> KeyNr: 2 Ref: 9 not added\r\n"));
    WriteFileBytes("usda6.DIA", Bytes(40, 3));  // a journal is thrown away, not replayed
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    EXPECT_FALSE(FileIsThere("usda6.DIA"));
    ExpectRecordsIntact(spec, "usda6.RWZ");
    ExpectSoundNutrientTable();
}

// A data file whose header counts slots reaching 2^31 bytes or more, header and size agreeing
// (sparse: no disk used): refused before anything changes, saying why, not read slot by slot.
class ReindexLargeFile : public ReindexTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(ReindexLargeFile, IsRefusedWithItsReasonAndNothingChanges) {
    // Rounds down to whole slots, slot 0 included. For 2^31 + 1100 that is 3904517 slots, so the
    // highest slot is 3904516 and the file has 2147484350 bytes, 702 past 2^31.
    const int64_t highestSlot = GetParam() / 550 - 1;
    WriteNutrientTable("usda6.RWZ", Foods());
    Bytes header = ReadFileBytes("usda6.RWZ");
    engine::PutI32(header, 8, static_cast<int32_t>(highestSlot));
    testing_support::WriteFileBytes("usda6.RWZ", header);
    // Grows the file to exactly the size its new header claims; otherwise the plain size mismatch
    // would be reported and not the 2^31 limit.
    std::filesystem::resize_file("usda6.RWZ", static_cast<uintmax_t>((highestSlot + 1) * 550));
    RunResult run = RunReindex();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeDataFileInconsistent);
    // Asserted first because the next line builds a string from the pointer, which must not be
    // null.
    ASSERT_NE(engine::DamageReason, nullptr);
    EXPECT_NE(std::string(engine::DamageReason).find("beyond 2^31 bytes"), std::string::npos) << engine::DamageReason;
    EXPECT_EQ(std::filesystem::file_size("usda6.RWZ"), static_cast<uintmax_t>((highestSlot + 1) * 550));
    // Cutting the file back to its seven real slots lets the whole original content be compared
    // without reading gigabytes of zeros.
    std::filesystem::resize_file("usda6.RWZ", header.size());
    EXPECT_EQ(ReadFileBytes("usda6.RWZ"), header);
    EXPECT_FALSE(FileIsThere("usda6.IX"));
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
}

// Just over 2 GiB (the first slot count that reaches past 2^31), 3 GiB and 5 GiB.
INSTANTIATE_TEST_SUITE_P(Sizes, ReindexLargeFile,
                         ::testing::Values((int64_t{1} << 31) + 2 * 550, int64_t{3} << 30, int64_t{5} << 30));

TEST_F(ReindexTest, KeyLongerThanItsLengthEndsTheRunAndLeavesTheTableRefused) {
    std::vector<NutrientRow> rows = Foods();
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", rows);
    // Record 4 gets a six-character key 2: one more than the key length.
    // The sixth character is the length byte of key 1's text that follows.
    spec.Records[3][4] = 6;
    reindex_support::WriteDataFile("usda6.RWZ", spec);
    WriteFileBytes("usda6.MSG", B("old"));
    RunResult run = RunReindex();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeKeyTooLong);
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_FALSE(FileIsThere("usda6.MSG")) << "the old report is gone and no new one was written";
    EXPECT_EQ(engine::DataExtension.View(), "RWZ");
    // The spec holds the changed length byte, so this expects the faulty record to be left exactly
    // as it was written, neither corrected nor deleted.
    ExpectRecordsIntact(spec, "usda6.RWZ");
    // Key 2 is incomplete: the table stays refused until a run completes.
    ExpectRefusedUntilReindexed();

    // With the length back at 5 a new run must succeed in spite of whatever index the aborted one
    // left.
    spec.Records[3][4] = 5;
    reindex_support::WriteDataFile("usda6.RWZ", spec);
    ASSERT_TRUE(RunReindex().Ok);
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, KeyLengthZeroInDefinitionsRestoresDataExtension) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods());
    ReindexArgs args;
    // Element 1 defines key 2. The definitions are at fault here and not the data, so the records
    // must come through unchanged, yet without an index the table stays refused.
    args.Keys[1].KeyLength = 0;
    RunResult run = RunReindex(args);
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeBadKeyLength);
    EXPECT_EQ(engine::DataExtension.View(), "RWZ");
    EXPECT_FALSE(FileIsThere("usda6.MSG")) << "no scratch file is left";
    EXPECT_FALSE(FileIsThere("usda6.IX"));
    ExpectRecordsIntact(spec, "usda6.RWZ");
    ExpectRefusedUntilReindexed();
}

TEST_F(ReindexTest, OtherExtensionSettingsAreUsed) {
    // Both settings are globals and must be in place before the table is written and the run
    // starts. The index keeps its IX extension, and no foods.TXT appears because a run without
    // refused keys leaves no message file.
    engine::DataExtension = engine::Extension("DAT");
    engine::MessageExtension = engine::Extension("TXT");
    WriteNutrientTable("foods.DAT", Foods());
    ReindexArgs args;
    args.Name = "foods";
    ASSERT_TRUE(RunReindex(args).Ok);
    EXPECT_EQ(engine::DataExtension.View(), "DAT");
    EXPECT_TRUE(FileIsThere("foods.IX"));
    EXPECT_FALSE(FileIsThere("foods.TXT"));
    EXPECT_EQ(CheckAllIndexes("foods"), "");
    EXPECT_EQ(CrossCheckIndexes("foods.DAT", "foods.IX", 2, NutrientKey, false), "");
}

TEST_F(ReindexTest, IndexPartOfTheNameNamesTheIndexFile) {
    std::vector<NutrientRow> rows = Foods();
    // Repeats a number that is already in the table, so key 2 is refused and a message file is
    // written. That shows which part of the name the message file follows: the first, like the
    // data file, while the index takes the second and the third has no effect.
    rows.push_back({"01004", "Cheese, blue, again"});
    WriteNutrientTable("dat.RWZ", rows);
    ReindexArgs args;
    args.Name = "dat;idx;ignored";
    RunResult run = RunReindex(args);
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_TRUE(run.MessageWritten);
    EXPECT_TRUE(FileIsThere("idx.IX"));
    EXPECT_FALSE(FileIsThere("dat.IX"));
    EXPECT_TRUE(FileIsThere("dat.MSG"));
    EXPECT_EQ(CheckAllIndexes("dat;idx"), "");
    EXPECT_EQ(CrossCheckIndexes("dat.RWZ", "idx.IX", 2, NutrientKey, false), "");
}

TEST_F(ReindexTest, NameTooLongToKeepItsExtensionIsRefused) {
    // With 63 characters every forced extension is cut away: the message, index and journal
    // files would all be the data file itself.
    std::string name(63, 'n');
    std::string dataFile = engine::ForceExtension(name, "RWZ").Str();
    // Pins the precondition: 63 characters plus the dot leave no room for the extension, so any
    // other extension would give this same name.
    ASSERT_EQ(dataFile, name + ".");
    WriteNutrientTable(dataFile, Foods());
    auto before = SnapshotFolder();
    ReindexArgs args;
    args.Name = name;
    RunResult run = RunReindex(args);
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeDataFileInconsistent);
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(ReindexTest, RunWithoutEngineTouchesNothing) {
    WriteNutrientTable("usda6.RWZ", Foods());
    // Taken before the engine is stopped, so the final comparison covers the shutdown as well as
    // both refused runs.
    auto before = SnapshotFolder();
    engine::ExitEngine();
    ASSERT_FALSE(engine::EngineStarted);
    RunResult run = RunReindex();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeEngineNotStarted);
    // The variable-length run must make the same check for a started engine, so it is tried
    // separately.
    ReindexArgs variable;
    variable.Variable = true;
    run = RunReindex(variable);
    EXPECT_EQ(run.Code, engine::CodeEngineNotStarted);
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(ReindexTest, RerunOfAnIndexedTableChangesNoRecord) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods(), {1, 6});
    ASSERT_TRUE(RunReindex().Ok);
    // The reference is taken after the first run, since that run may itself update the header. The
    // deleted slots are the first and the last, and the second run must leave their chain alone
    // too.
    Bytes data = ReadFileBytes("usda6.RWZ");
    ASSERT_TRUE(RunReindex().Ok);
    EXPECT_EQ(ReadFileBytes("usda6.RWZ"), data);
    ExpectSoundNutrientTable();
}

}  // namespace
}  // namespace reindex_tests
