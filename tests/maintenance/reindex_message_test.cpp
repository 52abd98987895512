// ReindexTable: refused keys, the message file byte for byte, record deletion with its keys,
// empty keys, and the callbacks.
#include <cctype>
#include <cstring>
#include <functional>
#include <tuple>

#include "reindex_fixture.h"
#include "support/crash_support.h"

namespace reindex_tests {
namespace {

using reindex_support::CheckAllIndexes;
using reindex_support::CrossCheckIndexes;
using reindex_support::NutrientKey;
using reindex_support::ReadIndexEntries;
using reindex_support::WriteNutrientTable;
using testing_support::FileIsThere;
using testing_support::I32At;
using testing_support::ReadFileBytes;

// Seven rows whose last repeats the number 01002 of record 2. The number is key 2, which must be
// unique, so a run over these rows refuses record 7 in the second pass and nothing before it.
std::vector<NutrientRow> FoodsWithDuplicate() {
    std::vector<NutrientRow> rows = Foods();
    rows.push_back({"01002", "Butter, whipped, again"});  // record 7 repeats record 2's number
    return rows;
}

// Arguments whose builder builds the nutrient keys, then calls then(record, keyNumber).
ReindexArgs NutrientKeysThen(std::function<void(const uint8_t* record, uint16_t keyNumber)> then) {
    // The other arguments keep their defaults, so refused records are deleted unless the caller
    // changes that.
    ReindexArgs args;
    // The callback is moved into the builder, so it lives as long as the returned arguments.
    // Whatever it captured by reference must still be alive when the run calls it.
    args.Builder = [then = std::move(then)](const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
        NutrientKey(record, keyNumber, key);
        // The key is already built here, so a callback that arms a fault or clears StatusOk acts
        // between this build and the engine's use of the key.
        then(record, keyNumber);
    };
    return args;
}

// Arguments that arm `fault` once, right after record 7's key 2 is built (record 7 of
// FoodsWithDuplicate, the one description of 22 characters): the next file operations are
// those of its refusal. `armed` tells whether that happened.
ReindexArgs ArmAfterRecord7Key2(const engine::OsFault& fault, bool& armed) {
    // `fault` is copied but `armed` is held by reference, so the caller's flag must outlive the
    // run.
    return NutrientKeysThen([fault, &armed](const uint8_t* record, uint16_t keyNumber) {
        // Byte 10 of a record is the length of its description, whose text starts at byte 11. The
        // test on `armed` keeps a later build of the same key from arming the fault again and
        // restarting its count.
        if (keyNumber == 2 && record[10] == 22 && !armed) {
            armed = true;
            engine::ArmOsFault(fault);
        }
    });
}

// Looks for the record number alone, whatever the key text, so it also tells apart entries whose
// keys are equal.
bool HasRecord(const std::vector<reindex_support::IndexEntry>& entries, int32_t record) {
    for (const auto& e : entries)
        if (e.Record == record) return true;
    return false;
}

TEST_F(ReindexTest, DuplicateKeyTwoIsReportedAndItsRecordDeleted) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", FoodsWithDuplicate(), {3});
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_TRUE(run.MessageWritten);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("01002", 2, 7, &spec.Records[6]));

    // Record 7 went onto the free chain in front of slot 3; nothing else changed.
    Bytes data = ReadFileBytes("usda6.RWZ");
    // The header's first word is the head of the free chain and its second the number of free
    // slots. The first word of a free slot is its link, so the chain reads 7, then 3, with a count
    // of 2.
    EXPECT_EQ(I32At(data, 0), 7);
    EXPECT_EQ(I32At(data, 4), 2);
    EXPECT_EQ(I32At(Slot(data, 550, 7), 0), 3);
    ExpectRecordsIntact(spec, "usda6.RWZ", {7});

    auto key1 = ReadIndexEntries("usda6.IX", 2, 1).Entries;
    // Seven slots less slot 3, deleted beforehand, and record 7, which pass 1 had indexed before
    // pass 2 refused it.
    EXPECT_EQ(key1.size(), 5u);
    EXPECT_FALSE(HasRecord(key1, 7)) << "the key-1 entry of the deleted record is withdrawn";
    EXPECT_TRUE(HasRecord(ReadIndexEntries("usda6.IX", 2, 2).Entries, 2)) << "the first holder keeps its key";
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, SeveralRefusedKeysAreReportedInPassOrder) {
    // Records 3 and 6 repeat the A of record 1, and record 5 repeats the B of record 2. The
    // entries are expected in record order 3, 5, 6 and not grouped by key, and records 1, 2 and 4
    // stay live.
    std::vector<NutrientRow> rows = {{"A", "one"}, {"B", "two"}, {"A", "three"},
                                     {"C", "four"}, {"B", "five"}, {"A", "six"}};
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", rows);
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_TRUE(run.MessageWritten);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), Cat({MessageEntry("A", 2, 3, &spec.Records[2]),
                                               MessageEntry("B", 2, 5, &spec.Records[4]),
                                               MessageEntry("A", 2, 6, &spec.Records[5])}));
    ExpectRecordsIntact(spec, "usda6.RWZ", {3, 5, 6});
    EXPECT_EQ(reindex_support::LiveRecords("usda6.RWZ", false).size(), 3u);
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, WithoutDeletionTheRecordStaysAndOnlyLacksTheRefusedKey) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", FoodsWithDuplicate());
    ReindexArgs args;
    args.DeleteFailed = false;
    RunResult run = RunReindex(args);
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_TRUE(run.MessageWritten);
    // With no deletion the entry is the line alone, without the dump line and the record bytes.
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("01002", 2, 7, nullptr));
    ExpectRecordsIntact(spec, "usda6.RWZ");
    EXPECT_TRUE(HasRecord(ReadIndexEntries("usda6.IX", 2, 1).Entries, 7));
    // The filter names the one entry that may be missing, key 2 of record 7. The cross-check still
    // demands the record's key 1.
    ExpectSoundNutrientTable([](int32_t record, uint16_t key, const engine::KeyString&) {
        return record == 7 && key == 2;
    });
}

TEST_F(ReindexTest, KeyCharactersAreWrittenAsTheyAre) {
    // A key holding CR, LF, 0 and a byte above 127 goes to the message file unchanged.
    std::string odd("\r\n\0\xFF>", 5);
    // The key also ends in '>', the mark that closes the key in the message line, and it is
    // expected without any escaping. Its explicit length of 5 keeps the zero byte from ending the
    // string early.
    std::vector<NutrientRow> rows = {{odd, "first"}, {"X", "second"}, {odd, "third"}};
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", rows);
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry(odd, 2, 3, &spec.Records[2]));
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, KeyWithDuplicatesAllowedIsNeverRefused) {
    // Key 1 holds "same" three times and the empty text twice, while the numbers of key 2 are all
    // different, so neither pass has anything to refuse.
    std::vector<NutrientRow> rows = {{"1", "same"}, {"2", "same"}, {"3", "same"}, {"4", ""}, {"5", ""}};
    WriteNutrientTable("usda6.RWZ", rows);
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    // RunReindex passes the flag in as true, so false here shows that the run itself cleared it.
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    EXPECT_EQ(ReadIndexEntries("usda6.IX", 2, 1).Entries.size(), 5u);
    ExpectSoundNutrientTable();
}

// ---- Empty keys ----

std::vector<NutrientRow> RowsWithEmptyKeys() {
    // Records 2 and 3 have an empty key 2 and record 4 has an empty key 1. Only key 2 can clash,
    // because key 1 allows duplicates.
    return {{"01001", "Butter"}, {"", "no number"}, {"", "no number either"}, {"01004", ""}};
}

TEST_F(ReindexTest, EmptyKeysAreIndexedAndTheSecondIsRefused) {
    ASSERT_TRUE(engine::AddEmptyKeys) << "true by default";
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", RowsWithEmptyKeys());
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_TRUE(run.MessageWritten);
    // The empty key is treated like any other value: record 3 repeats record 2's and is refused,
    // with nothing between the angle brackets.
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("", 2, 3, &spec.Records[2]));
    auto key2 = ReadIndexEntries("usda6.IX", 2, 2).Entries;
    ASSERT_EQ(key2.size(), 3u);
    // The empty key sorts before the numbers, so the first entry must belong to record 2, the
    // first holder.
    EXPECT_EQ(key2[0].Key, "");
    EXPECT_EQ(key2[0].Record, 2);
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, EmptyKeysAreLeftOutWhenNotWanted) {
    // This switch is global to the engine. The fixture's TearDown sets it back to true for the
    // tests that follow.
    engine::AddEmptyKeys = false;
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", RowsWithEmptyKeys());
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_FALSE(run.MessageWritten);
    EXPECT_FALSE(FileIsThere("usda6.MSG"));
    ExpectRecordsIntact(spec, "usda6.RWZ");
    // Key 1 lacks record 4, and key 2 lacks records 2 and 3. Empty keys that are never added
    // cannot clash, so all four records stay live.
    EXPECT_EQ(ReadIndexEntries("usda6.IX", 2, 1).Entries.size(), 3u);
    EXPECT_EQ(ReadIndexEntries("usda6.IX", 2, 2).Entries.size(), 2u);
    ExpectSoundNutrientTable([](int32_t, uint16_t, const engine::KeyString& key) { return key.Empty(); });
}

TEST_F(ReindexTest, WithdrawalSkipsAnEmptyKeyThatWasNeverAdded) {
    // Record 2 has an empty key 1 (left out) and repeats record 1's key 2.
    engine::AddEmptyKeys = false;
    // Refusing record 2 in pass 2 means withdrawing its key 1, but pass 1 never added that empty
    // key. The run must not fail for want of an entry to remove.
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", {{"01001", "Butter"}, {"01001", ""}, {"01003", "Oil"}});
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("01001", 2, 2, &spec.Records[1]));
    ExpectRecordsIntact(spec, "usda6.RWZ", {2});
    EXPECT_EQ(reindex_support::LiveRecords("usda6.RWZ", false).size(), 2u);
    ExpectSoundNutrientTable([](int32_t, uint16_t, const engine::KeyString& key) { return key.Empty(); });
}

TEST_F(ReindexTest, EmptyKeyOneIsWithdrawnWhenIndexed) {
    // Records 2 and 3 both have an empty key 1, and both are indexed in pass 1. Withdrawing record
    // 2's entry must pick it by its record number, since the key text fits record 3 as well.
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", {{"01001", "Butter"}, {"01001", ""}, {"01003", ""}});
    RunResult run = RunReindex();
    ASSERT_TRUE(run.Ok) << run.Code;
    auto key1 = ReadIndexEntries("usda6.IX", 2, 1).Entries;
    ASSERT_EQ(key1.size(), 2u);
    EXPECT_FALSE(HasRecord(key1, 2));
    ExpectSoundNutrientTable();
}

// ---- Callbacks ----

TEST_F(ReindexTest, HookSeesEveryRecordOfEveryPassAndItsChangesReachOnlyTheKeys) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", Foods(), {4});
    std::vector<std::tuple<int32_t, bool, int32_t>> calls;
    ReindexArgs args;
    args.HookValue = 4711;
    // The hook gets the record buffer itself and may change it before the keys are built from it.
    // Here it raises the description to upper case in place.
    args.Hook = [&](uint8_t* record, int32_t length, bool asRead, int32_t value) {
        calls.emplace_back(length, asRead, value);
        for (int i = 0; i < record[10]; ++i) record[11 + i] = static_cast<uint8_t>(std::toupper(record[11 + i]));
    };
    RunResult run = RunReindex(args);
    ASSERT_TRUE(run.Ok) << run.Code;
    ASSERT_EQ(calls.size(), 10u) << "five live records, two passes";
    for (const auto& call : calls) EXPECT_EQ(call, std::make_tuple(550, true, 4711));
    ExpectRecordsIntact(spec, "usda6.RWZ");
    // The expected keys are derived from the unchanged file, so the hook's upper case has to be
    // applied again to key 1. Key 2 comes from the number, which the hook leaves alone.
    auto upperKey = [](const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
        NutrientKey(record, keyNumber, key);
        if (keyNumber != 1) return;
        std::string text = key.Str();
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        key.Assign(text);
    };
    // ExpectSoundNutrientTable would not do here, because it compares the index with the
    // descriptions as they stand in the file.
    EXPECT_EQ(CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, upperKey, false), "");
    EXPECT_EQ(CheckAllIndexes("usda6"), "");
}

TEST_F(ReindexTest, ProgressHookCountsRecordsReadAndKeysAdded) {
    WriteNutrientTable("usda6.RWZ", FoodsWithDuplicate(), {3});
    std::vector<std::tuple<int32_t, int32_t, int32_t, uint16_t>> calls;
    engine::SetProgressHook([&](int32_t key, int32_t read, int32_t added, const uint8_t* record, uint16_t length) {
        calls.emplace_back(key, read, added, length);
        // The deletion word is still zero in each record shown, including record 7, which is
        // reported in pass 2 after its key was refused.
        EXPECT_EQ(record[0] | record[1] | record[2] | record[3], 0);
    });
    RunResult run = RunReindex();
    // The hook stays set in the engine and refers to `calls`, so it must be removed before this
    // test returns. The fixture's TearDown does not do it.
    engine::SetProgressHook({});
    ASSERT_TRUE(run.Ok) << run.Code;
    using C = std::tuple<int32_t, int32_t, int32_t, uint16_t>;
    // Each tuple is key number, records read, keys added and record length. Slot 3 is skipped
    // without being counted, so six records are read per pass. In the last call record 7 was read
    // but refused: 6 read, 5 added.
    std::vector<C> expected = {C{1, 1, 1, 550}, C{1, 2, 2, 550}, C{1, 3, 3, 550}, C{1, 4, 4, 550},
                               C{1, 5, 5, 550}, C{1, 6, 6, 550}, C{2, 1, 1, 550}, C{2, 2, 2, 550},
                               C{2, 3, 3, 550}, C{2, 4, 4, 550}, C{2, 5, 5, 550}, C{2, 6, 5, 550}};
    EXPECT_EQ(calls, expected);
}

// One failing callback and the status code the run must end with. With both flags false it is the
// key builder that fails.
struct CallbackFailure {
    const char* Name;
    int32_t Code;
    bool Hook;       // the record hook fails (else the key builder)
    bool Progress;   // the progress hook fails
};

class FailingCallback : public ReindexTest, public ::testing::WithParamInterface<CallbackFailure> {};

TEST_P(FailingCallback, StopsTheRunAndTheRerunSucceeds) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", FoodsWithDuplicate());
    const CallbackFailure& c = GetParam();
    // Seven live records give seven calls in pass 1, so the ninth call falls on record 2 of pass
    // 2. That is ahead of the refusal of record 7, which is why no message file and no deletion is
    // expected.
    int calls = 0;
    // Every callback fails on its ninth call, in the middle of the second pass.
    ReindexArgs args = NutrientKeysThen([&](const uint8_t*, uint16_t) {
        // The builder merely clears StatusOk and gives no code, while the record hook below fails
        // with code 1. The run must report CodeReindexCallback for both.
        if (!c.Hook && !c.Progress && ++calls == 9) engine::StatusOk = false;
    });
    args.Hook = [&](uint8_t*, int32_t, bool, int32_t) {
        if (c.Hook && ++calls == 9) engine::Fail(1);
    };
    if (c.Progress)
        engine::SetProgressHook([&](int32_t, int32_t, int32_t, const uint8_t*, uint16_t) {
            if (++calls == 9) engine::Fail(77);
        });
    RunResult run = RunReindex(args);
    engine::SetProgressHook({});
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_FALSE(run.MessageWritten);
    ExpectRecordsIntact(spec, "usda6.RWZ");
    // The strict form is used: the failure came in the second pass, so OpenTable must refuse the
    // table as not usable and for no other reason.
    ExpectRefusedUntilReindexed();
    ASSERT_TRUE(RunReindex().Ok);
    ExpectSoundNutrientTable();
}

// The last argument turns each Name into the suffix of the test name, so names must be unique and
// hold only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Callbacks, FailingCallback,
                         ::testing::Values(CallbackFailure{"RecordHook", engine::CodeReindexCallback, true, false},
                                           CallbackFailure{"KeyBuilder", engine::CodeReindexCallback, false, false},
                                           CallbackFailure{"ProgressHook", engine::CodeProgressStopped, false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ReindexTest, BuilderFailingWhileKeysAreWithdrawnStopsBeforeTheDeletion) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", FoodsWithDuplicate());
    bool secondPass = false;
    RunResult run = RunReindex(NutrientKeysThen([&](const uint8_t*, uint16_t keyNumber) {
        // Pass 1 asks for key 1 throughout, so the first request for key 2 marks the start of pass
        // 2. The next request for key 1 comes when record 7 is refused and its earlier entry has
        // to be found.
        if (keyNumber == 2) secondPass = true;
        if (secondPass && keyNumber == 1) engine::StatusOk = false;  // only the withdrawal asks for key 1 now
    }));
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeReindexCallback);
    // The message entry is written before the withdrawal begins, so it is complete although the
    // run fails. Its dump line speaks of a deletion that has not taken place.
    EXPECT_TRUE(run.MessageWritten);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("01002", 2, 7, &spec.Records[6]));
    ExpectRecordsIntact(spec, "usda6.RWZ");  // record 7 is still there
    ExpectRefusedUntilReindexed();
    ASSERT_TRUE(RunReindex().Ok);
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, FailedDeletionOfARefusedRecordEndsTheRun) {
    // The write after the four writes of the message is the deletion's: the record must not
    // stay live with its key 1 withdrawn while the run reports success.
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", FoodsWithDuplicate());
    bool armed = false;
    RunResult run = RunReindex(ArmAfterRecord7Key2({.Call = engine::OsCall::Write, .Nth = 5}, armed));
    bool fired = engine::OsFaultFired();
    engine::DisarmOsFaults();
    ASSERT_TRUE(fired);
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeOsFailure);
    EXPECT_EQ(engine::ReportedOsFunction, engine::OpWrite);
    EXPECT_TRUE(run.MessageWritten);
    ExpectRecordsIntact(spec, "usda6.RWZ");
    ExpectRefusedUntilReindexed();
    ASSERT_TRUE(RunReindex().Ok);
    ExpectRecordsIntact(spec, "usda6.RWZ", {7});
    ExpectSoundNutrientTable();
}

TEST_F(ReindexTest, BuilderWritingAnOverlongLengthByteIsCutTo100) {
    WriteNutrientTable("usda6.RWZ", Foods());
    ReindexArgs args;
    // Key 1 is widened to 100 characters so that the cut key fits whole and the cut can be seen at
    // its exact length.
    args.Keys[0].KeyLength = 100;
    args.Builder = [](const uint8_t*, uint16_t keyNumber, engine::KeyString& key) {
        // The fill covers byte 0, the length byte, too, so the length has to be set after it. Key
        // 1 becomes a run of 'l' claiming 255 characters, and key 2 becomes "mmm".
        auto raw = key.Raw();
        std::fill(raw.begin(), raw.end(), static_cast<uint8_t>('k' + keyNumber));
        raw[0] = keyNumber == 1 ? 255 : 3;
    };
    // With deletion on, the five refusals of key 2 would take their key 1 entries with them, and
    // the six entries checked below would not be there.
    args.DeleteFailed = false;
    RunResult run = RunReindex(args);
    ASSERT_TRUE(run.Ok) << run.Code;
    auto key1 = ReadIndexEntries("usda6.IX", 2, 1).Entries;
    ASSERT_EQ(key1.size(), 6u);
    EXPECT_EQ(key1[0].Key, std::string(100, 'l'));
    // Key 2 "mmm" is the same for every record: five refusals.
    EXPECT_EQ(ReadIndexEntries("usda6.IX", 2, 2).Entries.size(), 1u);
    Bytes expected;
    for (int r = 2; r <= 6; ++r) expected = Cat({expected, MessageEntry("mmm", 2, r, nullptr)});
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), expected);
}

// ---- Many refused records: their dumps reach the disk before their deletions, a group at a time ----

// 2,600 records, key 2 repeating every 500: 2,100 refusals, more than one group of deletions.
// Every deletion written to the data file must follow a flush of the message file that holds
// its record's dump, the files must be those of deleting each record as it is refused (the
// message entries in pass order, the free chain in refusal order), and the flushes are far
// fewer than the refusals (one per group of 1,024 and at the end of the pass).
TEST_F(ReindexTest, ManyRefusedRecordsAreDeletedOnlyAfterTheirDumpsAreFlushed) {
    constexpr int Count = 2600, Distinct = 500;
    std::vector<NutrientRow> rows;
    for (int i = 0; i < Count; ++i) rows.push_back({std::to_string(10000 + i % Distinct), "food " + std::to_string(i)});
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", rows);
    std::vector<int32_t> refused;
    Bytes expected;
    std::map<int32_t, size_t> dumpEnd;  // record -> end of its entry in the message file
    for (int32_t r = Distinct + 1; r <= Count; ++r) {
        refused.push_back(r);
        expected = Cat({expected, MessageEntry(rows[r - 1].Number, 2, r, &spec.Records[r - 1])});
        dumpEnd[r] = expected.size();
    }
    std::vector<crash_support::Change> changes;
    RunResult run;
    {
        crash_support::ChangeLog log;
        run = RunReindex();
        changes = log.Changes();
    }
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), expected);
    Bytes data = ReadFileBytes("usda6.RWZ");
    EXPECT_EQ(I32At(data, 0), refused.back());
    EXPECT_EQ(I32At(data, 4), static_cast<int32_t>(refused.size()));
    for (size_t i = 1; i < refused.size(); ++i)
        ASSERT_EQ(I32At(Slot(data, 550, refused[i]), 0), refused[i - 1]) << "slot " << refused[i];
    ExpectRecordsIntact(spec, "usda6.RWZ", {refused.begin(), refused.end()});
    ExpectSoundNutrientTable();

    std::map<engine::OsHandle, std::string> names;
    size_t messageWritten = 0, messageFlushed = 0, messageFlushes = 0, deletions = 0;
    for (const crash_support::Change& c : changes) {
        using Kind = engine::OsChangeKind;
        if (c.Kind == Kind::Open) names[c.Handle] = c.Name;
        const bool message = names[c.Handle].ends_with(".MSG"), dataFile = names[c.Handle].ends_with(".RWZ");
        if (c.Kind == Kind::Write && message) messageWritten = std::max(messageWritten, c.Offset + c.Data.size());
        if (c.Kind == Kind::Flush && message) {
            messageFlushed = messageWritten;
            ++messageFlushes;
        }
        if (c.Kind != Kind::Write || !dataFile || c.Offset % 550 != 0) continue;
        const auto dump = dumpEnd.find(static_cast<int32_t>(c.Offset / 550));
        if (dump == dumpEnd.end()) continue;
        ++deletions;
        ASSERT_GE(messageFlushed, dump->second) << "record " << dump->first << " deleted before its dump was flushed";
    }
    EXPECT_EQ(deletions, refused.size());
    EXPECT_EQ(messageFlushes, 3u);  // 1,024 + 1,024 + the 52 left at the end of the pass
}

// ---- A run that stops deletes what it refused so far ----
// Records 7 and 8 repeat the codes of records 2 and 4 and are refused in the second pass; record 9's
// code does not fit key 2 (10125) and stops the run there. The stopped run must leave the data and
// message files of a run that deletes each refused record at once: compared byte for byte with
// a run over the same table whose record 9 has a code that fits (it then succeeds), apart from
// record 9 itself and the in-use byte that marks the stopped run's table for another reindex.

// The table; with `overlong`, record 9's code has six characters (its length byte says 6: the
// sixth is the length byte of the description that follows), one more than key 2 takes.
DataFileSpec WriteRefusalsThenLastCode(bool overlong) {
    std::vector<NutrientRow> rows = FoodsWithDuplicate();
    rows.push_back({"01004", "Cheese, blue, again"});
    rows.push_back({"01009", "Cheese, camembert"});
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", rows);
    if (!overlong) return spec;
    spec.Records[8][4] = 6;
    reindex_support::WriteDataFile("usda6.RWZ", spec);
    return spec;
}

TEST_F(ReindexTest, StoppedRunDeletesTheRecordsItRefusedAsOneAtATimeWould) {
    const std::map<std::string, Bytes> start = reindex_support::SnapshotFolder();
    WriteRefusalsThenLastCode(false);
    ASSERT_TRUE(RunReindex().Ok);
    const Bytes deletedAtOnce = ReadFileBytes("usda6.RWZ");
    const Bytes messagesAtOnce = ReadFileBytes("usda6.MSG");
    RestoreFolder(start);

    DataFileSpec spec = WriteRefusalsThenLastCode(true);
    RunResult run = RunReindex();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeKeyTooLong);
    EXPECT_TRUE(run.MessageWritten);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), messagesAtOnce);
    Bytes stopped = ReadFileBytes("usda6.RWZ");
    ASSERT_EQ(stopped.size(), deletedAtOnce.size());
    EXPECT_EQ(stopped[20], 1) << "in-use byte";
    stopped[20] = 0;
    stopped[9 * 550 + 4] = 5;  // record 9 as the run that succeeded had it
    for (int32_t slot = 0; slot <= 9; ++slot)
        EXPECT_EQ(Slot(stopped, 550, slot), Slot(deletedAtOnce, 550, slot)) << "slot " << slot;
    EXPECT_EQ(I32At(stopped, 0), 8) << "free chain 8 -> 7";
    ExpectRecordsIntact(spec, "usda6.RWZ", {7, 8});
    ExpectRefusedUntilReindexed();
}

TEST_F(ReindexTest, StoppedRunWhoseMessageFlushFailsKeepsTheRefusedRecordsLive) {
    DataFileSpec spec = WriteRefusalsThenLastCode(true);
    bool armed = false;
    RunResult run = RunReindex(ArmAfterRecord7Key2({.Call = engine::OsCall::Flush, .Nth = 1}, armed));
    const bool fired = engine::OsFaultFired();
    engine::DisarmOsFaults();
    ASSERT_TRUE(armed && fired);
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Code, engine::CodeMessageFileBase + engine::OsErrAccessDenied) << "the flush's failure";
    EXPECT_EQ(engine::ReportedOsFunction, engine::OpFlush);
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), Cat({MessageEntry("01002", 2, 7, &spec.Records[6]),
                                               MessageEntry("01004", 2, 8, &spec.Records[7])}));
    ExpectRecordsIntact(spec, "usda6.RWZ");  // no deletion without its dump on disk
    ExpectRefusedUntilReindexed();
}

// ---- A refused record stays skipped in later passes, in and beyond the read-ahead window ----

void ThreeKeys(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
    // Key 3 is built like key 1. Its pass runs after key 2's refusals, so it shows whether deleted
    // records are still read.
    NutrientKey(record, keyNumber == 3 ? 1 : keyNumber, key);
}

class RefusedRecordInLaterPasses : public ReindexTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedRecordInLaterPasses, IsSkipped) {
    const int count = GetParam();  // 8 records fit the read-ahead window, 300 do not
    std::vector<NutrientRow> rows;
    for (int i = 1; i <= count; ++i) rows.push_back({std::to_string(10000 + i), "food " + std::to_string(i)});
    std::vector<int32_t> refused;
    auto repeat = [&](int record, int ofRecord) {
        // Copies the number of an earlier record, so that `record` is the one refused. Both
        // arguments are record numbers, which start at 1.
        rows[record - 1].Number = rows[ofRecord - 1].Number;
        refused.push_back(record);
    };
    repeat(count, 1);  // the last record repeats the first
    // With 8 records, record 5 repeats record 4. With 300, record 151 repeats record 150.
    repeat(count / 2 + 1, count / 2);
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", rows);
    std::map<int32_t, int32_t> readPerPass;
    engine::SetProgressHook([&](int32_t key, int32_t read, int32_t, const uint8_t*, uint16_t) {
        // Each call overwrites the running count, so what is left for a key is the total of its
        // pass.
        readPerPass[key] = read;
    });
    ReindexArgs args;
    args.KeyCount = 3;
    args.Keys[2] = {60, 1};
    args.Builder = ThreeKeys;
    RunResult run = RunReindex(args);
    engine::SetProgressHook({});
    ASSERT_TRUE(run.Ok) << run.Code;
    EXPECT_EQ(readPerPass[1], count);
    EXPECT_EQ(readPerPass[2], count);
    EXPECT_EQ(readPerPass[3], count - 2) << "the deleted records are not read again";
    ExpectRecordsIntact(spec, "usda6.RWZ", {refused.begin(), refused.end()});
    // The fixture's soundness check assumes two keys, so the two index checks are called directly
    // with three.
    EXPECT_EQ(CheckAllIndexes("usda6"), "");
    EXPECT_EQ(CrossCheckIndexes("usda6.RWZ", "usda6.IX", 3, ThreeKeys, false), "");
}

INSTANTIATE_TEST_SUITE_P(TableSizes, RefusedRecordInLaterPasses, ::testing::Values(8, 300));

// ---- The message file cannot be created or written ----

struct MessageFault {
    const char* Name;
    engine::OsFault Fault;
    // The expected status code. 0 means the run must succeed in spite of the fault.
    int32_t Code;
    // Also the expected value of the run's message flag, which tells that the file was created and
    // not that its entry is complete.
    bool FileCreated;
    // A value of -1 leaves the content of the file unchecked.
    int PartsWritten;  // 0 none, 1 the line, 2 and the dump line, 3 and the record bytes
    // 0 where the run must report neither an OS function nor an OS error.
    uint16_t ReportedFunction;
};

class MessageFileFault : public ReindexTest, public ::testing::WithParamInterface<MessageFault> {};

TEST_P(MessageFileFault, StopsTheRunWith9500PlusTheError) {
    DataFileSpec spec = WriteNutrientTable("usda6.RWZ", FoodsWithDuplicate());
    const MessageFault& c = GetParam();
    bool armed = false;
    // The next file operations after building record 7's key 2 are the message file's.
    RunResult run = RunReindex(ArmAfterRecord7Key2(c.Fault, armed));
    engine::DisarmOsFaults();
    ASSERT_TRUE(armed);
    EXPECT_EQ(run.Code, c.Code);
    EXPECT_EQ(run.MessageWritten, c.FileCreated);
    EXPECT_EQ(FileIsThere("usda6.MSG"), c.FileCreated);
    if (c.Code == 0) {
        EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("01002", 2, 7, &spec.Records[6]));
        ExpectSoundNutrientTable();
        return;
    }
    EXPECT_EQ(engine::ReportedOsFunction, c.ReportedFunction);
    EXPECT_EQ(engine::ReportedOsError, c.ReportedFunction ? c.Fault.OsError : 0u);
    if (c.FileCreated) {
        Bytes full = MessageEntry("01002", 2, 7, &spec.Records[6]);
        size_t lineEnd = MessageEntry("01002", 2, 7, nullptr).size();
        size_t sizes[] = {0, lineEnd, lineEnd + 36, lineEnd + 36 + 550};
        Bytes written = ReadFileBytes("usda6.MSG");
        if (c.PartsWritten >= 0) {
            auto end = full.begin() + static_cast<std::ptrdiff_t>(sizes[c.PartsWritten]);
            EXPECT_EQ(written, Bytes(full.begin(), end));
        }
    }
    ExpectRecordsIntact(spec, "usda6.RWZ");  // the run stopped before deleting record 7
    ExpectRefusedUntilReindexed();
    RunResult rerun = RunReindex();
    ASSERT_TRUE(rerun.Ok) << rerun.Code;
    EXPECT_EQ(ReadFileBytes("usda6.MSG"), MessageEntry("01002", 2, 7, &spec.Records[6]));
    ExpectSoundNutrientTable();
}

constexpr uint32_t DiskFull = engine::OsErrDiskFull;
constexpr uint32_t AccessDenied = engine::OsErrAccessDenied;

engine::OsFault Fault(engine::OsCall call, uint64_t nth, uint32_t error, bool fromThenOn = false,
                      bool shortTransfer = false) {
    return {.Call = call, .Nth = nth, .FromThenOn = fromThenOn, .OsError = error, .ShortTransfer = shortTransfer};
}

// The 9500 codes carry the OS error: 9612 is 9500 + 112 for a full disk, and 9505 is 9500 + 5 for
// denied access. One short write is made good by writing the rest, so the run succeeds. When short
// transfers go on from the first write, the run ends with 9601 and no OS error to report.
INSTANTIATE_TEST_SUITE_P(
    Faults, MessageFileFault,
    ::testing::Values(
        MessageFault{"CreateDiskFull", Fault(engine::OsCall::Open, 1, DiskFull), 9612, false, 0, engine::OpOpen},
        MessageFault{"CreateAccessDenied", Fault(engine::OsCall::Open, 1, AccessDenied), 9505, false, 0, engine::OpOpen},
        MessageFault{"LineWrite", Fault(engine::OsCall::Write, 1, DiskFull), 9612, true, 0, engine::OpWrite},
        MessageFault{"DumpLineWrite", Fault(engine::OsCall::Write, 2, AccessDenied), 9505, true, 1, engine::OpWrite},
        MessageFault{"DumpBytesWrite", Fault(engine::OsCall::Write, 3, AccessDenied), 9505, true, 2, engine::OpWrite},
        MessageFault{"DumpEndWrite", Fault(engine::OsCall::Write, 4, AccessDenied), 9505, true, 3, engine::OpWrite},
        MessageFault{"PartialWriteIsCompleted", Fault(engine::OsCall::Write, 1, AccessDenied, false, true), 0, true, 0, 0},
        MessageFault{"WriteThatStopsMoving", Fault(engine::OsCall::Write, 1, AccessDenied, true, true), 9601, true, -1, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace reindex_tests
