// The utility's conversion leaves a table that tabletool judges sound, records cross-checked
// against both keys; the tool's figures agree with what the conversion kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "app/conversion.h"
#include "engine/engine.h"
#include "engine/le.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"
#include "support/json_check.h"
#include "support/test_support.h"
#include "support/tool_support.h"
#include "tools/tabletool/inspection.h"
#include "tools/tabletool/tabletool.h"

namespace {

using testing_support::Bytes;

constexpr int OldRecords = 300;
constexpr int32_t DeletedSlot = 5;
constexpr int RepeatedNdb = 51;  // record 51 repeats record 50's NDB number: key 2 refuses it

class Labels : public app::ConversionView {
public:
    void SetLabel(int number, std::string_view text) override { lines[number] = std::string(text); }
    std::map<int, std::string> lines;
};

std::string Ndb(int i) { return std::to_string(10000 + (i == RepeatedNdb ? i - 1 : i)); }

Bytes OldRecord(int i) {
    Bytes record(usda6::OldRecordLength, 0);
    const std::string ndb = Ndb(i);
    const std::string description = "ITEM " + std::to_string(i % 40) + ",COOKED";
    record[4] = static_cast<uint8_t>(ndb.size());
    std::copy(ndb.begin(), ndb.end(), record.begin() + 5);
    record[10] = static_cast<uint8_t>(description.size());
    std::copy(description.begin(), description.end(), record.begin() + 11);
    for (size_t at = 80; at < record.size(); ++at) record[at] = static_cast<uint8_t>(at * 31 + i);
    return record;
}

// An old-layout usda6 data file (447-byte records, no keys) with one deleted slot; `patch`
// may change record i before it is written.
void WriteOldTable(const std::function<void(int i, Bytes& record)>& patch = {}) {
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::CreateTable(app::ConversionTableName, usda6::OldRecordLength, 0, engine::KeyDefinitions{});
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, app::ConversionTableName, engine::OpenWritable);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    for (int i = 1; i <= OldRecords; ++i) {
        int32_t number = 0;
        Bytes record = OldRecord(i);
        if (patch) patch(i, record);
        engine::AddRecord(*table, number, record);
        ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    }
    engine::DeleteRecord(table, DeletedSlot);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::CloseTable(table);
    engine::ExitEngine();
}

using Outcome = testing_support::ToolOutcome;
using testing_support::RunTool;

class ConvertedTableTest : public testing_support::TempDirTest {};

TEST_F(ConvertedTableTest, ConvertedTablePassesTheNutrientCheck) {
    WriteOldTable();
    Labels labels;
    ASSERT_TRUE(app::RunConversion(labels));
    EXPECT_EQ(labels.lines[4], app::TextMessageFile);  // the repeated NDB number was refused

    const Outcome check = RunTool({"check", "usda6", "--nutrient"});
    EXPECT_EQ(check.Status, tabletool::ExitSound) << check.Out;
    const int kept = OldRecords - 2;  // the deleted slot and the refused record
    EXPECT_NE(check.Out.find("usda6: sound (" + std::to_string(kept) + " live records, 2 keys checked, records "
                             "cross-checked against both keys)"),
              std::string::npos)
        << check.Out;

    const json_check::Value info = json_check::Parse(RunTool({"info", "usda6", "--json"}).Out);
    ASSERT_TRUE(info.Valid) << info.Error;
    EXPECT_EQ(info.At("recordLength").Number, usda6::NewRecordLength);
    EXPECT_EQ(info.At("liveRecords").Number, kept);
    ASSERT_EQ(info.At("keys").Items.size(), 2u);
    for (const auto& key : info.At("keys").Items) EXPECT_EQ(key.At("entries").Number, kept);

    const Outcome records = RunTool({"records", "usda6"});
    EXPECT_EQ(std::count(records.Out.begin(), records.Out.end(), '\n'), kept);
    EXPECT_EQ(records.Out.find("\"" + Ndb(RepeatedNdb) + "\"\t\"ITEM 11,COOKED\""), std::string::npos);
}

// The old layout as the user copies it, before the first press: check --nutrient judges it as
// the conversion takes it (the data file and its key texts; not the index, which the press
// deletes unread), with or without keys in its header, with or without its index file, even a
// damaged one. Only what would really go wrong is a problem.
TEST_F(ConvertedTableTest, OldLayoutTableIsReadyToConvertWithOrWithoutItsIndex) {
    struct Case {
        const char* name;
        int32_t keys;           // the header's key count
        const char* indexFile;  // bytes of usda6.IX, or null for none
        bool brokenChain;
        int status;
        const char* verdict;
    };
    const std::vector<Case> cases = {
        {"no keys, no index", 0, nullptr, false, tabletool::ExitSound, "usda6: old layout, ready to convert (299 live records)"},
        {"two keys, no index", 2, nullptr, false, tabletool::ExitSound,
         "usda6: old layout, ready to convert (299 live records)"},
        {"two keys, an index the engine would refuse", 2, "not an index", false, tabletool::ExitSound,
         "usda6: old layout, ready to convert (299 live records)"},
        {"a broken free chain", 2, nullptr, true, tabletool::ExitProblems, "usda6: old layout, 1 problem found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::RestoreFolder({});
        WriteOldTable();
        Bytes data = testing_support::ReadFileBytes("usda6.RWZ");
        engine::PutI32(data, 16, c.keys);
        if (c.brokenChain) engine::PutI32(data, 0, 9999);  // FreeHead past the last slot
        testing_support::WriteFileBytes("usda6.RWZ", data);
        if (c.indexFile != nullptr) testing_support::WriteFileBytes("usda6.IX", Bytes(c.indexFile, c.indexFile + 12));
        const auto before = testing_support::SnapshotFolder();

        const Outcome o = RunTool({"check", "usda6", "--nutrient"});
        EXPECT_EQ(o.Status, c.status) << o.Out << o.Err;
        EXPECT_NE(o.Out.find(c.verdict), std::string::npos) << o.Out;
        EXPECT_NE(o.Out.find("note: old layout (447-byte records): the index file is not checked"), std::string::npos)
            << o.Out;
        EXPECT_EQ(o.Out.find("keys; this one has"), std::string::npos) << o.Out;
        EXPECT_TRUE(o.Err.empty()) << o.Err;
        const json_check::Value json = json_check::Parse(RunTool({"check", "usda6", "--nutrient", "--json"}).Out);
        ASSERT_TRUE(json.Valid) << json.Error;
        EXPECT_TRUE(json.At("oldLayout").Boolean);
        EXPECT_EQ(json.At("exitStatus").Number, c.status);
        EXPECT_EQ(testing_support::SnapshotFolder(), before);
    }
    // Without --nutrient the table is judged as any table: the old one is sound as it stands.
    testing_support::RestoreFolder({});
    WriteOldTable();
    const Outcome plain = RunTool({"check", "usda6"});
    EXPECT_EQ(plain.Status, tabletool::ExitSound) << plain.Out;
}

// A table the recovery rebuilt from an old-layout one is the old layout too: ready to convert.
TEST_F(ConvertedTableTest, OldLayoutTableRecoverWroteIsReadyToConvert) {
    WriteOldTable();
    ASSERT_EQ(RunTool({"recover", "usda6", "--to", "saved", "--nutrient"}).Status, tabletool::ExitSound);
    const Outcome o = RunTool({"check", "saved/usda6", "--nutrient"});
    EXPECT_EQ(o.Status, tabletool::ExitSound) << o.Out;
    EXPECT_NE(o.Out.find("saved/usda6: old layout, ready to convert (299 live records)"), std::string::npos) << o.Out;
}

// A key text longer than its key stops the utility's reindex ("Unable to convert...") and
// leaves the table in use. check --nutrient names the record by slot, NDB number and
// description, in the old table before the conversion and in the table the stopped run left.
TEST_F(ConvertedTableTest, KeyTextLongerThanItsKeyIsNamedInTheOldAndTheStoppedTable) {
    constexpr int Overlong = 120;  // slot 120 of the old table, 119 after the deleted slot 5 went
    struct Case {
        const char* name;
        size_t offset;  // of the short string whose length byte is raised
        uint8_t length;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"description", usda6::NutrientKey1Offset, 73, "the description has 73 characters, more than the 60 key 1 takes."},
        {"NDB number", usda6::NutrientKey2Offset, 6, "the NDB number has 6 characters, more than the 5 key 2 takes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::RestoreFolder({});
        auto patch = [&c](Bytes& record) {
            record[c.offset] = c.length;
            for (size_t k = 0; k < c.length && c.offset == usda6::NutrientKey1Offset; ++k) record[c.offset + 1 + k] = 'D';
        };
        WriteOldTable([&](int i, Bytes& record) {
            if (i == Overlong) patch(record);
        });
        Bytes patched = OldRecord(Overlong);
        patch(patched);
        engine::KeyString ndbNumber, description;
        usda6::BuildNutrientKey(patched.data(), 2, ndbNumber);
        usda6::BuildNutrientKey(patched.data(), 1, description);
        auto named = [&](int slot) {
            return "records: slot " + std::to_string(slot) + ", NDB number " + tabletool::QuoteText(ndbNumber.View()) +
                   ", description " + tabletool::QuoteText(description.View()) + ": " + c.why;
        };

        const Outcome old = RunTool({"check", "usda6", "--nutrient"});
        EXPECT_EQ(old.Status, tabletool::ExitProblems) << old.Out;
        EXPECT_NE(old.Out.find(named(Overlong)), std::string::npos) << old.Out;

        Labels labels;
        EXPECT_FALSE(app::RunConversion(labels));
        EXPECT_EQ(labels.lines[5], app::TextUnableToConvert);
        EXPECT_EQ(testing_support::ReadDataHeader(testing_support::ReadFileBytes("usda6.RWZ")).InUse, 1);

        const Outcome stopped = RunTool({"check", "usda6", "--nutrient"});
        EXPECT_EQ(stopped.Status, tabletool::ExitProblems) << stopped.Out;
        EXPECT_NE(stopped.Out.find(named(Overlong - 1)), std::string::npos) << stopped.Out;
        EXPECT_NE(stopped.Out.find("the in-use byte is set"), std::string::npos) << stopped.Out;
        const json_check::Value json = json_check::Parse(RunTool({"check", "usda6", "--nutrient", "--json"}).Out);
        ASSERT_TRUE(json.Valid) << json.Error;
        EXPECT_EQ(json.At("exitStatus").Number, tabletool::ExitProblems);
    }
}

// A converted table whose header counts past the 2^31 bytes a table's files have (a sparse
// file: it costs no disk): every press refuses it with its own line 3 and changes nothing, in
// use or not; one slot fewer is a table like any other.
TEST_F(ConvertedTableTest, ConvertedTablePastTheAddressLimitIsRefusedUpFront) {
    constexpr int32_t MostSlots = static_cast<int32_t>(engine::FileAddressLimit / usda6::NewRecordLength - 1);
    struct Case {
        int32_t HighestSlot;
        uint8_t InUse;
        bool Refused;
    };
    for (const Case c : {Case{MostSlots + 1, 1, true}, Case{MostSlots + 1, 0, true}, Case{MostSlots, 1, false}}) {
        SCOPED_TRACE(c.HighestSlot);
        for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(entry.path());
        Bytes header(usda6::NewRecordLength, 0);
        engine::PutI32(header, 0, -1);
        engine::PutI32(header, 8, c.HighestSlot);
        engine::PutI32(header, 12, usda6::NewRecordLength);
        header[20] = c.InUse;
        testing_support::WriteFileBytes("usda6.RWZ", header);
        const auto size = static_cast<uintmax_t>((int64_t{c.HighestSlot} + 1) * usda6::NewRecordLength);
        std::filesystem::resize_file("usda6.RWZ", size);
        if (!c.Refused) {
            EXPECT_NE(app::JudgeTable().Reason, app::TextConvertedTooLarge);
            continue;
        }
        EXPECT_EQ(app::JudgeTable().Reason, app::TextConvertedTooLarge);
        Labels labels;
        EXPECT_FALSE(app::RunConversion(labels));
        EXPECT_EQ(labels.lines[3], app::TextConvertedTooLarge);
        EXPECT_EQ(labels.lines[5], "Restructure failed...");
        EXPECT_EQ(std::filesystem::file_size("usda6.RWZ"), size);
        std::filesystem::resize_file("usda6.RWZ", header.size());
        EXPECT_EQ(testing_support::ReadFileBytes("usda6.RWZ"), header);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"usda6.LCK", "usda6.RWZ"}));
    }
}

}  // namespace
