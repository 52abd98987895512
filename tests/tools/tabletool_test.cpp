// tabletool: tables built by the engine pass check; every kind of damage is caught with its own
// message and exit status 1; no command changes a byte or leaves a file behind; JSON output
// parses; tables that cannot be read give exit status 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"
#include "support/json_check.h"
#include "support/test_support.h"
#include "support/tool_support.h"
#include "tools/tabletool/findings.h"
#include "tools/tabletool/tabletool.h"

namespace {

using testing_support::Bytes;
using testing_support::I32At;
using testing_support::ReadFileBytes;
using testing_support::SnapshotFolder;
using testing_support::U16At;
using testing_support::WriteFileBytes;

// Builds a small table through the engine, damages copies of its files, runs the tool on them in
// this same process and compares exit status, stdout, stderr and file bytes with what is expected.
// The table tests mostly start from BuildNutrientTable, which puts the same files into the test's
// folder; helpers then patch bytes at fixed offsets or reopen the table through the engine.
// SnapshotFolder images taken before and after a run show whether a file changed or appeared. The
// engine's state is shared by the whole process, so a test that starts it must stop it again. Many
// expected messages carry figures that follow from the constants here, so changing a constant
// means changing those texts.
constexpr int RecordCount = 200;
// Slot n of the data file starts at n * 550, and slot 0 holds the file header. With 200 records
// the file has 201 slots, or 110550 bytes, the figure the truncation case expects.
constexpr int32_t NutrientLength = 550;
// Index geometry of the nutrient keys: key 1 of 60 characters, key 2 of 5; 62 items per page.
constexpr int32_t Key1PageSize = (60 + 9) * 62 + 6;
// 14 * 62 + 6 = 874 bytes; the 6 bytes in front of the items are a 16-bit item count and a 32-bit
// left child, which the damage cases patch at offsets 0 and 2.
constexpr int32_t Key2PageSize = (5 + 9) * 62 + 6;
// The index file is laid out in rows of one key 1 page followed by one key 2 page: 4284 + 874 =
// 5158 bytes. Row 0 holds the key headers instead of items.
constexpr int32_t RowSize = Key1PageSize + Key2PageSize;
constexpr int32_t Key2Offset = Key1PageSize;
constexpr int32_t Key2ItemSize = 5 + 9;
// Records deleted after the build, in this order: the free chain is 30 -> 20 -> 10.
const std::vector<int32_t> DeletedRecords = {10, 20, 30};

// Stores the value least significant byte first, whatever the byte order of the host. The access
// through at() throws when an offset lies outside the file image, so a wrong offset fails the test
// and does not write past the buffer.
void PutI32(Bytes& b, size_t at, int32_t v) {
    // The cast to unsigned comes before the shift so that negative values such as -7 shift as
    // plain bit patterns.
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
void PutU16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// Gives 200 distinct five-digit numbers in scattered order: 1 gives 07919, 7 gives 55433, 13 gives
// 102947 and so 02947. They are distinct because 7919 shares no factor with 100000. The scatter
// means that key 2 is not filled in ascending order.
std::string NdbNumber(int i) {
    char text[8];
    std::snprintf(text, sizeof text, "%05d", (i * 7919) % 100000);
    return text;
}
// Every eighth description repeats an earlier one (key 1 allows duplicates).
std::string Description(int i) { return "FOOD " + std::to_string(i % 8 == 0 ? i / 8 : i) + ",RAW"; }

// Writes two length-prefixed texts: the number's length at byte 4 with its characters from 5, the
// description's length at byte 10 with its characters from 11. The number may have at most 5
// characters, or byte 10 would overwrite its tail. Bytes 0 to 3 stay zero, which marks the slot as
// live; a nonzero word there is what check reports.
Bytes NutrientRecord(const std::string& ndb, const std::string& description, size_t length = NutrientLength) {
    Bytes record(length, 0);
    record[4] = static_cast<uint8_t>(ndb.size());
    std::copy(ndb.begin(), ndb.end(), record.begin() + 5);
    record[10] = static_cast<uint8_t>(description.size());
    std::copy(description.begin(), description.end(), record.begin() + 11);
    return record;
}

// Takes the key text from the layout's own builder, so the entries added here are the ones the
// nutrient cross-check derives again from the record bytes. A key text put together by hand could
// differ from it in form.
engine::KeyString KeyOf(const Bytes& record, uint16_t key) {
    engine::KeyString text;
    usda6::BuildNutrientKey(record.data(), key, text);
    return text;
}

using Outcome = testing_support::ToolOutcome;
using testing_support::RunTool;

// Changes the bytes of one file in place.
void Edit(const std::string& name, const std::function<void(Bytes&)>& change) {
    // The whole file is read, changed in memory and written back, so the change may touch several
    // places at once. The engine must not hold the file open meanwhile.
    Bytes bytes = ReadFileBytes(name);
    change(bytes);
    WriteFileBytes(name, bytes);
}

// The offset of a page of key 2 in the index file, and key 2's root page.
size_t Key2Page(int32_t page) { return static_cast<size_t>(page) * RowSize + Key2Offset; }
// The number of key 2's root page is at offset 16 of its key header, which sits in row 0 behind
// key 1's. Reading it from the file keeps the damage cases independent of the page where the
// engine happened to put the root.
int32_t Key2Root(const Bytes& index) { return I32At(index, Key2Offset + 16); }

// Fixture for the table tests; its members are public because the damage functions are free
// functions and lambdas that receive the fixture as an argument.
class TableToolTest : public testing_support::TempDirTest {
public:
    // Table "t": RecordCount nutrient records through the engine with both keys, then the
    // records of DeletedRecords withdrawn from both keys and deleted. The engine is stopped after.
    // Built once per test program; later tests get copies of the same files.
    void BuildNutrientTable() {
        // Function-local statics outlive the fixture, which is made anew for each test, so the
        // build through the engine is paid for once per process.
        static std::map<std::string, Bytes> built;
        static std::vector<Bytes> builtRecords;
        if (!built.empty()) {
            for (const auto& [name, bytes] : built) WriteFileBytes(name, bytes);
            // The record bytes must come back together with the files, because Record() and the
            // keys computed from it are used after a copy as well.
            records_ = builtRecords;
            return;
        }
        BuildWithTheEngine();
        // A failed ASSERT leaves only BuildWithTheEngine, not this function. Without this return a
        // half-built table would be stored and handed to the later tests.
        if (HasFatalFailure()) return;
        built = SnapshotFolder();
        builtRecords = records_;
    }

    void BuildWithTheEngine() {
        // ASSERT works here because the function returns void; the caller has to look at
        // HasFatalFailure.
        ASSERT_GT(engine::InitEngine(0, 16), 0);
        engine::CreateTable("t", NutrientLength, usda6::NutrientKeyCount, usda6::NutrientKeyDefinitions());
        ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
        engine::TableHandle* table = nullptr;
        engine::OpenTable(table, "t", engine::OpenWritable);
        ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
        for (int i = 1; i <= RecordCount; ++i) {
            const Bytes record = NutrientRecord(NdbNumber(i), Description(i));
            int32_t number = 0;
            engine::AddRecord(*table, number, record);
            ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
            // The new table must hand out the numbers 1, 2, 3 and so on, since Record(), the
            // damage cases and the expected messages all treat the loop counter as the record
            // number.
            ASSERT_EQ(number, i);
            for (uint16_t key = 1; key <= 2; ++key) {
                engine::AddKey(table, key, number, KeyOf(record, key).View());
                ASSERT_TRUE(engine::StatusOk) << "record " << i << " key " << key << ": " << engine::StatusCode;
            }
            // Records are kept in number order, and those deleted below stay in the list, so
            // record n is at index n - 1 throughout.
            records_.push_back(record);
        }
        for (int32_t number : DeletedRecords) {
            // The entries are withdrawn from both keys before the slot is freed. An entry left
            // behind would name a free slot, which is the damage the EntryForFreeSlot case creates
            // on purpose.
            for (uint16_t key = 1; key <= 2; ++key) engine::DeleteKey(table, key, number, KeyOf(Record(number), key).View());
            engine::DeleteRecord(table, number);
            ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
        }
        // Closing before the engine stops leaves the table marked as closed cleanly and its files
        // released; otherwise the tool would report it as in use or not closed cleanly.
        engine::CloseTable(table);
        ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
        engine::ExitEngine();
    }

    // Numbers start at 1. Record(20) still works although record 20 is deleted from the table; a
    // number outside 1 to 200 throws.
    const Bytes& Record(int32_t number) const { return records_.at(static_cast<size_t>(number - 1)); }

    // Opens "t" writable for a change by the engine; the caller closes it with Finish.
    engine::TableHandle* OpenForChange() {
        // EXPECT is used and not ASSERT, because ASSERT returns without a value and so cannot
        // stand in a function that returns a handle.
        EXPECT_GT(engine::InitEngine(0, 16), 0);
        engine::TableHandle* table = nullptr;
        engine::OpenTable(table, "t", engine::OpenWritable);
        EXPECT_TRUE(engine::StatusOk) << engine::StatusCode;
        return table;
    }
    // Static, so that the damage lambdas can call it without a fixture object. It also stops the
    // engine, so each OpenForChange needs exactly one Finish, and the handle must not be used
    // afterwards.
    static void Finish(engine::TableHandle* table) {
        engine::CloseTable(table);
        EXPECT_TRUE(engine::StatusOk) << engine::StatusCode;
        engine::ExitEngine();
    }

    // Runs every command on "t" and checks that none changed or added a file.
    void ExpectEveryCommandReadOnly(bool nutrient) {
        // The snapshot maps file names to bytes, so comparing two of them shows a changed byte as
        // well as a new or missing file.
        const auto before = SnapshotFolder();
        std::vector<std::vector<std::string_view>> commands = {
            {"check", "t"}, {"check", "t", "--json"}, {"info", "t"}, {"info", "t", "--json"},
            {"keys", "t", "1"}, {"keys", "t", "2", "--from", "5"}, {"records", "t"}};
        // The nutrient form is run only on request, because some cases are meant for the plain
        // check.
        if (nutrient) commands.push_back({"check", "t", "--nutrient"});
        for (const auto& command : commands) {
            // The outcome is dropped on purpose: this helper also runs on damaged tables, where
            // the exit status differs from command to command.
            RunTool(command);
            EXPECT_EQ(SnapshotFolder(), before) << "after " << command[0];
        }
    }

    std::vector<Bytes> records_;
};

// ---- Sound tables ----

TEST_F(TableToolTest, EngineBuiltTablePassesCheckAndCrossCheck) {
    BuildNutrientTable();
    const Outcome plain = RunTool({"check", "t"});
    EXPECT_EQ(plain.Status, tabletool::ExitSound) << plain.Out;
    // 200 records less the 3 deleted ones give 197.
    EXPECT_NE(plain.Out.find("t: sound (197 live records, 2 keys checked)"), std::string::npos) << plain.Out;
    const Outcome nutrient = RunTool({"check", "t", "--nutrient"});
    EXPECT_EQ(nutrient.Status, tabletool::ExitSound) << nutrient.Out;
    EXPECT_NE(nutrient.Out.find("cross-checked"), std::string::npos) << nutrient.Out;
    // Named by its files as well.
    EXPECT_EQ(RunTool({"check", "t.dat;t.idx", "--nutrient"}).Status, tabletool::ExitSound);
    ExpectEveryCommandReadOnly(true);
}

TEST_F(TableToolTest, TableWithoutKeysPassesCheck) {
    // The table is created and never opened, so it has neither keys nor records: the smallest
    // sound input for check.
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::CreateTable("plain", 30, 0, engine::KeyDefinitions{});
    ASSERT_TRUE(engine::StatusOk);
    engine::ExitEngine();
    const Outcome o = RunTool({"check", "plain"});
    EXPECT_EQ(o.Status, tabletool::ExitSound) << o.Out;
    EXPECT_NE(o.Out.find("plain: sound (0 live records, 0 keys checked)"), std::string::npos) << o.Out;
}

TEST_F(TableToolTest, CheckStartsAndStopsTheEngineOnlyWhenItIsNotRunning) {
    BuildNutrientTable();
    EXPECT_EQ(RunTool({"check", "t"}).Status, tabletool::ExitSound);
    // The tool found no engine running, started one and must have stopped it.
    EXPECT_FALSE(engine::EngineStarted);
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    EXPECT_EQ(RunTool({"check", "t"}).Status, tabletool::ExitSound);
    // The engine was already running here, so the tool has to leave it alone; stopping it would
    // pull it away from a caller that still holds tables open.
    EXPECT_TRUE(engine::EngineStarted);
    engine::ExitEngine();
}

// ---- Damage: each kind with its own message and exit status 1 ----

struct DamageCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* Name;
    bool Nutrient;      // run check --nutrient
    const char* Message;  // text of the problem line
    // Runs after the table is built and before the snapshot is taken, so its own changes do not
    // count as changes by the tool.
    std::function<void(TableToolTest&)> Apply;
};

// Test names show the case, not its bytes.
void PrintTo(const DamageCase& damage, std::ostream* out) { *out << damage.Name; }

// Deriving from the fixture lets a case receive *this and use OpenForChange, Record and Finish.
class DamageTest : public TableToolTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, IsCaughtWithItsOwnMessageAndNothingChanges) {
    BuildNutrientTable();
    GetParam().Apply(*this);
    // Taken after the damage, so the comparison below covers the tool's run alone.
    const auto before = SnapshotFolder();
    std::vector<std::string_view> command = {"check", "t"};
    if (GetParam().Nutrient) command.push_back("--nutrient");
    const Outcome o = RunTool(command);
    EXPECT_EQ(o.Status, tabletool::ExitProblems) << o.Out;
    // Only a part of the output is compared, so a case may give a fragment where the rest depends
    // on page numbers or key texts. Further problems caused by the same damage do not fail the
    // test.
    EXPECT_NE(o.Out.find(GetParam().Message), std::string::npos) << o.Out;
    EXPECT_NE(o.Out.find("problem"), std::string::npos) << o.Out;
    EXPECT_EQ(SnapshotFolder(), before);
    // A damaged table is where a repair or a cleanup on opening would show, so the other commands
    // are run on it too.
    ExpectEveryCommandReadOnly(GetParam().Nutrient);
}

void TruncateData(TableToolTest&) {
    // 110550 - 100 = 110450 bytes, which ends in the middle of slot 200. DataFileOneSlotShort
    // covers the other form, a cut exactly between two slots at 200 * 550 = 110000.
    std::filesystem::resize_file("t.RWZ", std::filesystem::file_size("t.RWZ") - 100);
}
// Offsets in the data header as used in these tests: 0 FreeHead, 4 FreeCount, 8 HighestSlot, 12
// the record length, and the in-use byte at 20, the last of the header's 21 bytes.
void DataHeaderField(size_t at, int32_t value) {
    Bytes b = ReadFileBytes("t.RWZ");
    PutI32(b, at, value);
    WriteFileBytes("t.RWZ", b);
}
// Overwrites the first four bytes of a slot. In a free slot they are the link to the next free
// slot; in a live one they must be zero, so the same helper makes both kinds of damage.
void FreeLink(int32_t slot, int32_t link) {
    Bytes b = ReadFileBytes("t.RWZ");
    PutI32(b, static_cast<size_t>(slot) * NutrientLength, link);
    WriteFileBytes("t.RWZ", b);
}

// An entry added to a key of the built table through the engine (which must take it).
std::function<void(TableToolTest&)> AddedEntry(uint16_t key, int32_t record, std::string text) {
    // Captures by value, because the returned function is kept in the static case table and runs
    // long after the arguments are gone.
    return [=](TableToolTest& t) {
        engine::TableHandle* table = t.OpenForChange();
        engine::AddKey(table, key, record, text);
        // The engine accepts an entry whose record is free, out of range or has another key. The
        // index therefore stays well formed, and it takes the comparison with the records under
        // --nutrient to find the fault.
        EXPECT_TRUE(engine::StatusOk);
        TableToolTest::Finish(table);
    };
}

// Each row breaks one thing in a fresh copy of the table, so its message can be tied to its cause.
// For the cycle, the chain 30 -> 20 -> 10 gets the link 10 -> 30 and so returns to its head.
// WrongEntryCount adds 1 to key 1's stored count, so the file says 198 where 197 entries are
// found. Rows whose second value is true run check with --nutrient.
const DamageCase DamageCases[] = {
    {"TruncatedDataFile", false, "data: data file truncated: 110450 bytes, the header accounts for 201 slots of 550 bytes (110550 bytes)", TruncateData},
    {"DataFileOneSlotShort", false, "data file truncated",
     [](TableToolTest&) { std::filesystem::resize_file("t.RWZ", RecordCount * NutrientLength); }},
    {"FreeChainCycle", false, "data: free chain: free slot 10 links back to slot 30, already on the chain (a cycle)",
     [](TableToolTest&) { FreeLink(10, 30); }},
    {"FreeLinkOutOfRange", false, "data: free chain: free slot 20 links to 9999, outside 1..HighestSlot 200",
     [](TableToolTest&) { FreeLink(20, 9999); }},
    {"FreeLinkNegative", false, "free slot 30 links to -7, outside",
     [](TableToolTest&) { FreeLink(30, -7); }},
    {"FreeSlotFirstWordZero", false, "data: free chain: free slot 20 has first word 0",
     [](TableToolTest&) { FreeLink(20, 0); }},
    {"FreeHeadZero", false, "data: free chain: FreeHead is 0", [](TableToolTest&) { DataHeaderField(0, 0); }},
    {"FreeCountWrong", false, "data: free chain holds 3 slots, FreeCount says 5",
     [](TableToolTest&) { DataHeaderField(4, 5); }},
    {"LiveSlotWithNonzeroWord", false, "data: slot 7 is not on the free chain but its first word is 77",
     [](TableToolTest&) { FreeLink(7, 77); }},
    {"ContinuationMarkInNutrientTable", true, "data: slot 8 is not on the free chain but its first byte is 1",
     [](TableToolTest&) { FreeLink(8, 1); }},
    {"InUseByteSet", false, "data: table was not closed cleanly",
     [](TableToolTest&) {
         // Byte 20 is the in-use mark, which a clean close leaves at 0.
         Edit("t.RWZ", [](Bytes& b) { b.at(20) = 1; });
     }},
    {"IndexPageOutOfOrder", false, "item 2 out of order",
     [](TableToolTest&) {
         Edit("t.IX", [](Bytes& b) {
             // The first leaf of key 2: the root's LeftChild. Swap its first two items.
             const int32_t leaf = I32At(b, Key2Page(Key2Root(b)) + 2);
             // Items follow the 6-byte page head. The tree has two levels, so the root's left
             // child is already a leaf.
             const size_t first = Key2Page(leaf) + 6;
             // Whole 14-byte items change places, so the item count and the set of entries stay
             // right and the order alone is broken. Item 2 now holds the smaller key, hence the
             // message about item 2.
             std::swap_ranges(b.begin() + static_cast<long>(first), b.begin() + static_cast<long>(first + Key2ItemSize),
                              b.begin() + static_cast<long>(first + Key2ItemSize));
         });
     }},
    {"WrongEntryCount", false, "key 1: EntryCount 198 but 197 entries",
     [](TableToolTest&) { Edit("t.IX", [](Bytes& b) { PutI32(b, 22, I32At(b, 22) + 1); }); }},
    {"PageDoesNotFit", false, "does not fit: ItemCount 63, at most 62 items fit a page",
     [](TableToolTest&) { Edit("t.IX", [](Bytes& b) { PutU16(b, Key2Page(Key2Root(b)), 63); }); }},
    {"ChildPageOutOfRange", false, "key 2: child of page",
     [](TableToolTest&) { Edit("t.IX", [](Bytes& b) { PutI32(b, Key2Page(Key2Root(b)) + 2, 5000); }); }},
    {"KeyHeaderRefusedByTheEngine", false, "key 2: key header: ItemsPerPage 63 above 62",
     [](TableToolTest&) { Edit("t.IX", [](Bytes& b) { PutU16(b, Key2Offset + 26, 63); }); }},
    {"KeyDefinitionNotNutrient", true, "key 2: key length 5, duplicates allowed; the nutrient key 2 has length 5, no duplicates",
     [](TableToolTest&) { Edit("t.IX", [](Bytes& b) { b.at(Key2Offset + 20) = 1; }); }},
    {"IndexFileTruncated", false, "index: index file truncated",
     [](TableToolTest&) {
         // Cutting exactly one row keeps the file at a whole number of rows, so the size alone
         // does not look odd and the loss shows against what the headers count.
         std::filesystem::resize_file("t.IX", std::filesystem::file_size("t.IX") - RowSize);
     }},
    {"MissingIndexEntry", true, "key 1: record 5 has no entry (its key is \"FOOD 5,RAW\")",
     [](TableToolTest& t) {
         engine::TableHandle* table = t.OpenForChange();
         // Removed through the engine, so the tree and its EntryCount still agree. Record 40 has
         // the same description, because 40 / 8 = 5, and keeps its entry: the record number, not
         // the text alone, decides which entry goes and which one is missed.
         engine::DeleteKey(table, 1, 5, KeyOf(t.Record(5), 1).View());
         EXPECT_TRUE(engine::StatusOk);
         TableToolTest::Finish(table);
     }},
    {"EntryForFreeSlot", true, "key 2: entry \"99999\" names record 20, a free slot",
     AddedEntry(2, 20, "99999")},
    {"EntryPastTheEnd", true, "key 1: entry \"ZZZ\" names record 4000, past the last record (HighestSlot 200)",
     AddedEntry(1, 4000, "ZZZ")},
    {"EntryWithWrongKey", true, "key 2: entry \"00000\" names record 3, whose key is",
     AddedEntry(2, 3, "00000")},
};

// The last argument names each test after its case in place of an index, so a failure shows which
// kind of damage was missed.
INSTANTIATE_TEST_SUITE_P(Kinds, DamageTest, ::testing::ValuesIn(DamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.Name; });

TEST_F(TableToolTest, EveryProblemIsCountedButOnlyTheLimitIsPrinted) {
    BuildNutrientTable();
    // 60 live slots whose first word is nonzero: 60 problems.
    Edit("t.RWZ", [](Bytes& b) {
        // The word is 2 because 1 is the continuation mark, which the plain check counts in a note
        // and not as a problem. Slots 100 to 159 are all live, so each gives one problem.
        for (int32_t slot = 100; slot < 160; ++slot) PutI32(b, static_cast<size_t>(slot) * NutrientLength, 2);
    });
    const Outcome o = RunTool({"check", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems);
    // By default 50 problems are printed: slots 100 to 149. Slot 150 is the first left out, and 60
    // - 50 = 10 remain.
    EXPECT_NE(o.Out.find("slot 149 is not on the free chain"), std::string::npos);
    EXPECT_EQ(o.Out.find("slot 150 is not on the free chain"), std::string::npos);
    EXPECT_NE(o.Out.find("... and 10 more problems not shown"), std::string::npos) << o.Out;
    EXPECT_NE(o.Out.find("t: 60 problems found"), std::string::npos) << o.Out;
    const Outcome limited = RunTool({"check", "t", "--limit", "3"});
    // The limit affects printing alone: 60 - 3 = 57.
    EXPECT_NE(limited.Out.find("... and 57 more problems not shown"), std::string::npos) << limited.Out;
}

TEST_F(TableToolTest, SlotsWithTheContinuationMarkAreANoteOutsideTheNutrientCheck) {
    BuildNutrientTable();
    FreeLink(8, 1);  // as a later slot of a variable-length record begins
    const Outcome o = RunTool({"check", "t"});
    // The same edit counts as a problem in the ContinuationMarkInNutrientTable case, where
    // --nutrient is given.
    EXPECT_EQ(o.Status, tabletool::ExitSound) << o.Out;
    EXPECT_NE(o.Out.find("note: 1 slots off the free chain begin with the continuation mark 1"), std::string::npos)
        << o.Out;
}

TEST_F(TableToolTest, InUseTableHasItsDataFileCheckedAllTheSame) {
    BuildNutrientTable();
    // Two independent kinds of damage: the in-use mark keeps the engine's index check and the
    // cross-check from running, while the free chain must still be walked and its cycle found.
    Edit("t.RWZ", [](Bytes& b) { b.at(20) = 1; });
    FreeLink(10, 30);
    const Outcome o = RunTool({"check", "t", "--nutrient"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems);
    EXPECT_NE(o.Out.find("table was not closed cleanly"), std::string::npos) << o.Out;
    EXPECT_NE(o.Out.find("(a cycle)"), std::string::npos) << o.Out;
    EXPECT_NE(o.Out.find("note: the engine's index check did not run"), std::string::npos) << o.Out;
    EXPECT_NE(o.Out.find("note: nutrient cross-check skipped"), std::string::npos) << o.Out;
    // The browsing commands read it too, with a warning.
    const Outcome info = RunTool({"info", "t"});
    // info reports the damage in its exit status as well, whereas keys below still ends with
    // status 0 and only warns on stderr.
    EXPECT_EQ(info.Status, tabletool::ExitProblems);
    EXPECT_NE(info.Out.find("live records   197"), std::string::npos) << info.Out;
    EXPECT_NE(info.Err.find("warning: table was not closed cleanly"), std::string::npos) << info.Err;
    const Outcome keys = RunTool({"keys", "t", "2"});
    EXPECT_EQ(keys.Status, tabletool::ExitSound);
    // One line per entry, so the newlines count the 197 live records.
    EXPECT_EQ(std::count(keys.Out.begin(), keys.Out.end(), '\n'), 197);
    EXPECT_NE(keys.Err.find("warning: table was not closed cleanly"), std::string::npos) << keys.Err;
}

// ---- Tables that cannot be read, or must not be touched ----

TEST_F(TableToolTest, MissingTableIsUnreadableWithAClearMessage) {
    // These three commands take the table as their only operand; keys also needs a key number and
    // is run separately below.
    for (const char* command : {"check", "info", "records"}) {
        const Outcome o = RunTool({command, "nothere"});
        EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << command;
        // Both streams are joined, because this check is about the text; the stream it belongs to
        // is checked after the loop.
        EXPECT_NE((o.Out + o.Err).find("table not found: no data file 'nothere.RWZ'"), std::string::npos)
            << command << ": " << o.Out << o.Err;
    }
    EXPECT_EQ(RunTool({"keys", "nothere", "1"}).Status, tabletool::ExitUnreadable);
    const Outcome o = RunTool({"check", "nothere"});
    EXPECT_NE(o.Err.find("nothere: could not be read"), std::string::npos) << o.Err;
    EXPECT_TRUE(o.Out.empty()) << o.Out;  // an error, not a result
    // The folder was empty at the start, so a file here would have been created by one of the
    // commands.
    EXPECT_TRUE(SnapshotFolder().empty());
}

TEST_F(TableToolTest, MissingIndexFileIsUnreadable) {
    BuildNutrientTable();
    // The data file stays intact, so the message must be about the index file and the status must
    // not claim damage.
    std::filesystem::remove("t.IX");
    const Outcome o = RunTool({"check", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << o.Err;
    EXPECT_NE(o.Err.find("index file 't.IX' does not exist"), std::string::npos) << o.Err;
}

TEST_F(TableToolTest, UnreadableDataFileGivesStatusThree) {
    BuildNutrientTable();
    const auto before = SnapshotFolder();
    // Fails the first read and all later ones, so trying again cannot help.
    engine::ArmOsFault({.Call = engine::OsCall::Read, .Nth = 1, .FromThenOn = true});
    const Outcome o = RunTool({"check", "t"});
    // Disarmed before the checks, since an armed fault outlives the run and would hit whatever
    // reads through the seam next.
    engine::DisarmOsFaults();
    EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << o.Err;
    EXPECT_NE(o.Err.find("unreadable"), std::string::npos) << o.Err;
    EXPECT_EQ(SnapshotFolder(), before);
}

// A failed OS call at any step gives "could not be read" (never a false claim of damage), and
// no file changes; once the fault no longer fires, the table is sound again. (Closes are left
// out: the seam fails a close without releasing the file, which stays held for the process.)
TEST_F(TableToolTest, FailingOsCallAtEveryStepIsUnreadableNotDamage) {
    BuildNutrientTable();
    const auto before = SnapshotFolder();
    for (engine::OsCall call : {engine::OsCall::Open, engine::OsCall::Exists, engine::OsCall::Seek,
                                engine::OsCall::SeekEnd, engine::OsCall::Tell, engine::OsCall::Read}) {
        // Fails the first call of this kind, then the second, and so on. When a run has fewer than
        // n such calls the fault does not fire and the sweep ends: with 25 reads in a check, n =
        // 26 is the last round.
        for (uint64_t n = 1;; ++n) {
            // Bounds a loop that has no other end if the fault fires in every round.
            ASSERT_LT(n, 2000u) << "the fault keeps firing";
            engine::ArmOsFault({.Call = call, .Nth = n});
            const Outcome o = RunTool({"check", "t", "--nutrient"});
            // Asked before disarming, while the seam still knows about this run.
            const bool fired = engine::OsFaultFired();
            engine::DisarmOsFaults();
            ASSERT_EQ(SnapshotFolder(), before) << "step " << n;
            if (!fired) {
                // The round without a fault is an ordinary check. Its success shows that the
                // failed runs before it left no open file or engine state that would disturb a
                // later run.
                EXPECT_EQ(o.Status, tabletool::ExitSound) << o.Out;
                if (call == engine::OsCall::Read) {
                    // Guards the sweep itself: if the reads no longer went through the seam, the
                    // first round would not fire and the test would pass without having tested a
                    // thing.
                    EXPECT_GT(n, 20u) << "reads of one check";
                }
                break;
            }
            // A failed existence probe of a file that is there may pass unnoticed.
            if (call == engine::OsCall::Exists)
                EXPECT_NE(o.Status, tabletool::ExitProblems) << "probe " << n << "\n" << o.Out;
            else
                EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << "call " << static_cast<int>(call) << " #" << n << "\n" << o.Out;
        }
    }
}

TEST_F(TableToolTest, TableHeldOpenIsReportedInUse) {
    BuildNutrientTable();
    // The handle is held in this same process while the tool runs. That is reported with status 3,
    // as a table that cannot be read now, not as damage.
    engine::TableHandle* table = OpenForChange();
    const Outcome o = RunTool({"check", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << o.Err;
    EXPECT_NE(o.Err.find("table in use"), std::string::npos) << o.Err;
    // Without this the engine would keep running with the table open into the next test.
    Finish(table);
}

TEST_F(TableToolTest, JournalNeedingRecoveryIsReportedAndLeftAlone) {
    BuildNutrientTable();
    // One header before-image of entry 0: the engine would replay it on a writable open.
    Bytes journal(1 + 36, 0);
    // Fills in the one 36-byte entry behind the leading byte. The image of the 21-byte data header
    // goes to bytes 5 to 25, and a 32-bit field closes the entry at 33 to 36.
    PutU16(journal, 1, 1000);
    Bytes data = ReadFileBytes("t.RWZ");
    std::copy(data.begin(), data.begin() + 21, journal.begin() + 5);
    PutI32(journal, 33, -2);
    WriteFileBytes("t.DIA", journal);
    const auto before = SnapshotFolder();
    const Outcome o = RunTool({"check", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems) << o.Out;
    EXPECT_NE(o.Out.find("journal: journal 't.DIA' holds an unfinished change: the table needs recovery"),
              std::string::npos)
        << o.Out;
    // The verdict comes from reading the journal without applying it; the snapshot comparison at
    // the end shows that the table and the journal are untouched.
    EXPECT_NE(o.Out.find("the engine's verdict: roll back 1 record"), std::string::npos) << o.Out;
    // check reports the pending change as a problem, status 1, while info and records refuse with
    // status 3 and do not show contents that a recovery would change.
    EXPECT_EQ(RunTool({"info", "t"}).Status, tabletool::ExitUnreadable);
    EXPECT_EQ(RunTool({"records", "t"}).Status, tabletool::ExitUnreadable);
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(TableToolTest, CleanJournalIsNoProblem) {
    BuildNutrientTable();
    // A journal of a single zero byte holds no entry, so the file's presence alone must not count
    // as an unfinished change.
    WriteFileBytes("t.DIA", Bytes{0});
    const auto before = SnapshotFolder();
    EXPECT_EQ(RunTool({"check", "t", "--nutrient"}).Status, tabletool::ExitSound);
    EXPECT_EQ(SnapshotFolder(), before);
}

TEST_F(TableToolTest, NutrientCheckOfAnotherRecordLengthIsRefused) {
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::CreateTable("plain", 30, 0, engine::KeyDefinitions{});
    engine::ExitEngine();
    // The table itself is sound. Asking for a nutrient check of 30-byte records cannot be carried
    // out, so the status is 3 and not the 1 that stands for damage.
    const Outcome o = RunTool({"check", "plain", "--nutrient"});
    EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << o.Err;
    EXPECT_NE(o.Err.find("not a nutrient table: record length 30 (nutrient records are 447 or 550 bytes)"),
              std::string::npos)
        << o.Err;
}

TEST_F(TableToolTest, ShortDataFileIsDamage) {
    // No index file is written, yet the status is 1 for damage and not the 3 that a missing index
    // file gives beside a sound data file.
    WriteFileBytes("t.RWZ", Bytes(10, 0));
    const Outcome o = RunTool({"check", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems) << o.Out;
    EXPECT_NE(o.Out.find("data file truncated: 10 bytes, shorter than its 21-byte header"), std::string::npos) << o.Out;
}

// A refusal names the damage the engine found, not only its number.
TEST_F(TableToolTest, EngineRefusalShowsTheDamageReason) {
    BuildNutrientTable();
    TruncateData(*this);
    const Outcome o = RunTool({"check", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems) << o.Out;
    // The code and its reason appear together, so a reader need not look the number up.
    EXPECT_NE(o.Out.find("(code 10190: data file holds fewer slots than its header counts)"), std::string::npos)
        << o.Out;
}

TEST_F(TableToolTest, RecordLengthBelowTheHeaderIsDamage) {
    Bytes header(21, 0);
    // Builds a bare 21-byte header, just long enough not to count as truncated. FreeHead is -1 and
    // the record length at offset 12 is set to 12; the other fields stay zero.
    PutI32(header, 0, -1);
    PutI32(header, 12, 12);
    WriteFileBytes("t.RWZ", header);
    const Outcome o = RunTool({"check", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems) << o.Out;
    EXPECT_NE(o.Out.find("record length 12 in the data header is below 21"), std::string::npos) << o.Out;
}

// ---- JSON ----

TEST_F(TableToolTest, CheckJsonParsesAndCarriesTheProblems) {
    BuildNutrientTable();
    const json_check::Value sound = json_check::Parse(RunTool({"check", "t", "--json", "--nutrient"}).Out);
    ASSERT_TRUE(sound.Valid) << sound.Error;
    EXPECT_EQ(sound.At("verdict").Text, "sound");
    EXPECT_EQ(sound.At("exitStatus").Number, 0);
    EXPECT_EQ(sound.At("liveRecords").Number, 197);
    EXPECT_TRUE(sound.At("crossChecked").Boolean);
    EXPECT_TRUE(sound.At("problems").Items.empty());

    // Key text with a quote, a backslash, a control byte and a byte above 0x7F, in a problem.
    engine::TableHandle* table = OpenForChange();
    // Record 20 is a free slot, so this entry yields exactly one problem, and its message has to
    // quote the awkward key text.
    engine::AddKey(table, 1, 20, std::string_view("q\"b\\\x01\xe9", 6));
    Finish(table);
    const Outcome o = RunTool({"check", "t", "--json", "--nutrient"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems);
    const json_check::Value damaged = json_check::Parse(o.Out);
    ASSERT_TRUE(damaged.Valid) << damaged.Error << "\n" << o.Out;
    EXPECT_EQ(damaged.At("verdict").Text, "problems");
    // ASSERT, because the next lines index the first element.
    ASSERT_EQ(damaged.At("problems").Items.size(), 1u);
    EXPECT_EQ(damaged.At("problems").Items[0].At("area").Text, "key 1");
    // Two layers of escaping are at work: the message spells the odd bytes out itself, such as
    // \x01 for the control byte, and JSON escapes that text once more. Parse removes the outer
    // layer, so the message's own backslashes remain here.
    EXPECT_NE(damaged.At("problems").Items[0].At("message").Text.find("q\\\"b\\\\\\x01\\xe9"), std::string::npos)
        << damaged.At("problems").Items[0].At("message").Text;
}

TEST_F(TableToolTest, InfoGivesTheFiguresOfTheTable) {
    BuildNutrientTable();
    const Outcome o = RunTool({"info", "t", "--json"});
    EXPECT_EQ(o.Status, tabletool::ExitSound) << o.Err;
    const json_check::Value info = json_check::Parse(o.Out);
    ASSERT_TRUE(info.Valid) << info.Error << "\n" << o.Out;
    EXPECT_EQ(info.At("recordLength").Number, 550);
    // 200, not 201: slot 0 with the header is not counted as a record slot.
    EXPECT_EQ(info.At("recordSlots").Number, 200);
    EXPECT_EQ(info.At("liveRecords").Number, 197);
    EXPECT_EQ(info.At("freeRecords").Number, 3);
    EXPECT_EQ(info.At("keyCount").Number, 2);
    EXPECT_TRUE(info.At("closedCleanly").Boolean);
    const auto& keys = info.At("keys").Items;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].At("keyLength").Number, 60);
    EXPECT_TRUE(keys[0].At("duplicates").Boolean);
    EXPECT_EQ(keys[1].At("keyLength").Number, 5);
    EXPECT_FALSE(keys[1].At("duplicates").Boolean);
    for (const auto& key : keys) {
        EXPECT_EQ(key.At("entries").Number, 197);
        EXPECT_EQ(key.At("depth").Number, 2);
        // Three pages of 62 items hold at most 186 entries, fewer than 197, so more than three
        // must be in use.
        EXPECT_GT(key.At("pagesInUse").Number, 3);
        // A loose band on purpose: how full the pages get depends on the order of insertion and on
        // how the engine splits pages.
        EXPECT_GT(key.At("averageFill").Number, 0.3);
        EXPECT_LE(key.At("averageFill").Number, 1.0);
    }
    const Outcome text = RunTool({"info", "t"});
    EXPECT_NE(text.Out.find("record length  550"), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("key 2: length 5, no duplicates, 197 entries, depth 2"), std::string::npos) << text.Out;
}

TEST_F(TableToolTest, InfoWarnsAboutDamage) {
    BuildNutrientTable();
    FreeLink(10, 30);
    const Outcome o = RunTool({"info", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitProblems);
    // Warnings go to stderr, so stdout still carries only the figures.
    EXPECT_NE(o.Err.find("t: warning: data: free chain"), std::string::npos) << o.Err;
    // The JSON form must stay parseable when there is damage to report and when there is no table
    // at all.
    EXPECT_TRUE(json_check::Parse(RunTool({"info", "t", "--json"}).Out).Valid);
    EXPECT_TRUE(json_check::Parse(RunTool({"info", "nothere", "--json"}).Out).Valid);
}

TEST(JsonCheck, RejectsWhatIsNotJson) {
    // Covers empty and cut-off input, a missing value, a trailing comma, a raw control byte, text
    // after the end, a byte that is not UTF-8, a leading zero and an unquoted name. The other JSON
    // tests rely on Valid, so the parser has to be strict.
    for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "\"\x01\"", "{\"a\":1} x", "\"\xe9\"", "01", "{a:1}"})
        EXPECT_FALSE(json_check::Parse(bad).Valid) << bad;
    const json_check::Value v = json_check::Parse(R"({"a": [1, -2.5e3, true, false, null, "x\u00e9"]})");
    ASSERT_TRUE(v.Valid) << v.Error;
    EXPECT_EQ(v.At("a").Items[1].Number, -2500);
    EXPECT_EQ(v.At("a").Items[5].Text, "x\xe9");
}

TEST(JsonString, EscapesEveryByteThatJsonForbids) {
    const std::string_view raw("a\"\\\n\x01\xe9", 6);
    const std::string json = tabletool::JsonString(raw);
    EXPECT_EQ(json, "\"a\\\"\\\\\\n\\u0001\\u00e9\"");
    // Parsing the result must return the original six bytes, which shows that no information is
    // lost.
    const json_check::Value back = json_check::Parse(json);
    ASSERT_TRUE(back.Valid) << back.Error;
    EXPECT_EQ(back.Text, raw);
}

// ---- Browsing ----

TEST_F(TableToolTest, KeysListsEntriesInIndexOrder) {
    BuildNutrientTable();
    const Outcome o = RunTool({"keys", "t", "2"});
    EXPECT_EQ(o.Status, tabletool::ExitSound) << o.Err;
    std::istringstream lines(o.Out);
    std::vector<std::string> keys;
    std::map<std::string, int32_t> records;
    // A line looks like "55433", a tab, then 7. The tab is at position 7, so keys receives the
    // text with its quotes and the map receives characters 1 to 5 without them.
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        keys.push_back(line.substr(0, tab));
        records[line.substr(1, tab - 2)] = std::stoi(line.substr(tab + 1));
    }
    EXPECT_EQ(keys.size(), 197u);
    // Comparing as text is enough, since the numbers all have five digits and the quotes are the
    // same on each line.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(records.at(NdbNumber(7)), 7);
    // Record 10 was withdrawn from the keys before its deletion, so its number must not be listed.
    EXPECT_EQ(records.count(NdbNumber(10)), 0u);

    const Outcome from = RunTool({"keys", "t", "2", "--from", "5"});
    ASSERT_FALSE(from.Out.empty());
    // The listing starts at the first key not below "5" and runs on to the end, so later lines may
    // begin with a higher digit.
    EXPECT_EQ(from.Out.substr(0, 2), "\"5");
    // The pattern is an opening quote followed by 4; a closing quote is followed by a tab and
    // cannot match.
    EXPECT_EQ(from.Out.find("\"4"), std::string::npos);

    const Outcome none = RunTool({"keys", "t", "3"});
    EXPECT_EQ(none.Status, tabletool::ExitUsage);  // the operand is wrong, not the table
    EXPECT_NE(none.Err.find("key number 3 does not exist: t has 2 keys"), std::string::npos) << none.Err;
}

TEST_F(TableToolTest, RecordsShowsNutrientFieldsOrHex) {
    BuildNutrientTable();
    const Outcome o = RunTool({"records", "t"});
    EXPECT_EQ(o.Status, tabletool::ExitSound) << o.Err;
    EXPECT_EQ(std::count(o.Out.begin(), o.Out.end(), '\n'), 197);
    EXPECT_NE(o.Out.find("7\t\"" + NdbNumber(7) + "\"\t\"FOOD 7,RAW\"\n"), std::string::npos);
    // The newline in front ties the match to the start of a line, so that record 110 is not taken
    // for record 10.
    EXPECT_EQ(o.Out.find("\n10\t"), std::string::npos);

    ASSERT_GT(engine::InitEngine(0, 16), 0);
    // 24 bytes is no nutrient length, so the tool cannot name fields and prints the bytes instead.
    engine::CreateTable("plain", 24, 0, engine::KeyDefinitions{});
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, "plain", engine::OpenWritable);
    Bytes record(24, 0);
    // Byte 4 is the first one free to use, because a nonzero value in bytes 0 to 3 would make the
    // live slot look damaged.
    record[4] = 0xAB;
    int32_t number = 0;
    engine::AddRecord(*table, number, record);
    engine::CloseTable(table);
    engine::ExitEngine();
    const Outcome hex = RunTool({"records", "plain"});
    // 24 bytes give 48 hex digits: 8 zeros, ab, and 38 more zeros.
    EXPECT_EQ(hex.Out, "1\t00000000ab" + std::string(38, '0') + "\n");
}

// Command lines as most tools take them: each case's exit status, and what goes to standard
// output and to standard error ("" there: nothing at all).
struct CommandLineCase {
    // Views of string literals, which last as long as the program; a temporary string must not be
    // put here.
    std::vector<std::string_view> arguments;
    int status;
    std::string out;  // a text stdout holds ("" = stdout empty)
    std::string err;  // a text stderr holds ("" = stderr empty)
};

TEST_F(TableToolTest, CommandLinesFollowTheConventions) {
    BuildNutrientTable();
    const std::string version = std::string("tabletool ") + TABLETOOL_VERSION + "\n";
    // In each row stand the arguments, the status, a text from stdout and a text from stderr. The
    // usage errors of recover are listed too, and since they are refused before anything is
    // written, the snapshot after the loop can cover all the rows.
    const std::vector<CommandLineCase> cases = {
        // Help and version: on stdout, exit 0; each command has its own.
        {{"--help"}, tabletool::ExitSound, "usage: tabletool check TABLE", ""},
        {{"-h"}, tabletool::ExitSound, "Exit status: 0 sound or done, 1 problems found, 2 wrong usage, 3", ""},
        {{"help"}, tabletool::ExitSound, "tabletool -V | --version", ""},
        {{"--version"}, tabletool::ExitSound, version, ""},
        {{"-V"}, tabletool::ExitSound, version, ""},
        {{"check", "--help"}, tabletool::ExitSound, "  --limit N   print at most N problems", ""},
        {{"check", "t", "-h"}, tabletool::ExitSound, "usage: tabletool check TABLE [--nutrient]", ""},
        {{"info", "--help"}, tabletool::ExitSound, "usage: tabletool info TABLE [--json]\nRecord length", ""},
        {{"keys", "-h"}, tabletool::ExitSound, "  --from PREFIX  start at the first key", ""},
        {{"records", "--help"}, tabletool::ExitSound, "usage: tabletool records TABLE [--json]\nThe live", ""},
        {{"recover", "--help"}, tabletool::ExitSound, "  --to FOLDER the folder of the new table", ""},
        // Usage errors: stderr names the word at fault, then the command's usage; exit 2.
        {{}, tabletool::ExitUsage, "", "tabletool: no command given\nusage: tabletool check TABLE"},
        {{"frobnicate", "t"}, tabletool::ExitUsage, "", "tabletool: unknown command 'frobnicate'"},
        {{"--frobnicate"}, tabletool::ExitUsage, "", "tabletool: unknown option '--frobnicate'"},
        {{"--version", "t"}, tabletool::ExitUsage, "", "unexpected operand 't' after --version"},
        {{"check"}, tabletool::ExitUsage, "", "tabletool check: missing operand TABLE\nusage: tabletool check TABLE"},
        {{"check", "t", "u"}, tabletool::ExitUsage, "", "tabletool check: unexpected operand 'u'"},
        {{"check", "t", "--bogus"}, tabletool::ExitUsage, "", "tabletool check: unknown option '--bogus'"},
        {{"check", "t", "-x"}, tabletool::ExitUsage, "", "tabletool check: unknown option '-x'"},
        {{"check", "t", "--limit", "0"}, tabletool::ExitUsage, "",
         "tabletool check: option '--limit' needs a positive number, not '0'"},
        {{"check", "t", "--limit=many"}, tabletool::ExitUsage, "", "needs a positive number, not 'many'"},
        {{"check", "t", "--json=yes"}, tabletool::ExitUsage, "", "tabletool check: option '--json' takes no value"},
        {{"check", "t", "--from", "1"}, tabletool::ExitUsage, "", "tabletool check: option '--from' is not one of check's"},
        {{"info", "t", "--nutrient"}, tabletool::ExitUsage, "",
         "tabletool info: option '--nutrient' is not one of info's\nusage: tabletool info TABLE [--json]"},
        {{"keys", "t"}, tabletool::ExitUsage, "", "tabletool keys: missing operand N\nusage: tabletool keys TABLE N"},
        {{"keys", "t", "x"}, tabletool::ExitUsage, "", "tabletool keys: key number 'x' is not a number from 1"},
        {{"keys", "t", "1", "--from"}, tabletool::ExitUsage, "", "tabletool keys: option '--from' needs a value"},
        {{"keys", "t", "9"}, tabletool::ExitUsage, "", "tabletool keys: key number 9 does not exist: t has 2 keys"},
        {{"records", "t", "--limit=3"}, tabletool::ExitUsage, "", "option '--limit' is not one of records's"},
        {{"recover", "t"}, tabletool::ExitUsage, "", "tabletool recover: missing option '--to FOLDER'"},
        {{"recover", "t", "--to="}, tabletool::ExitUsage, "", "tabletool recover: option '--to' needs a folder"},
        {{"recover", "t", "--to", "."}, tabletool::ExitUsage, "", "is the table's own folder"},
        // --opt=value as --opt value; "--" ends the options.
        {{"keys", "t", "2", "--from=01"}, tabletool::ExitSound, "\"01", ""},
        {{"keys", "t", "2", "--from", "01"}, tabletool::ExitSound, "\"01", ""},
        {{"check", "t", "--limit=5", "--nutrient"}, tabletool::ExitSound, "t: sound (197 live records", ""},
        {{"check", "--", "t"}, tabletool::ExitSound, "t: sound (", ""},
        // Results on stdout, errors on stderr, for every command; 3 for a table not readable.
        {{"check", "nothere"}, tabletool::ExitUnreadable, "", "table not found: no data file 'nothere.RWZ'"},
        {{"info", "nothere"}, tabletool::ExitUnreadable, "", "table not found: no data file 'nothere.RWZ'"},
        {{"keys", "nothere", "1"}, tabletool::ExitUnreadable, "", "table not found: no data file 'nothere.RWZ'"},
        {{"records", "nothere"}, tabletool::ExitUnreadable, "", "table not found: no data file 'nothere.RWZ'"},
        {{"recover", "nothere", "--to", "out"}, tabletool::ExitUnreadable, "", "nothere: nothing recovered: table not found"},
        {{"info", "t"}, tabletool::ExitSound, "record length  550", ""},
        {{"records", "t"}, tabletool::ExitSound, "7\t\"", ""},
    };
    const auto before = SnapshotFolder();
    for (const CommandLineCase& c : cases) {
        std::string line;
        for (std::string_view a : c.arguments) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        const Outcome o = RunTool(c.arguments);
        EXPECT_EQ(o.Status, c.status) << o.Out << o.Err;
        if (c.out.empty())
            EXPECT_TRUE(o.Out.empty()) << o.Out;
        else
            EXPECT_NE(o.Out.find(c.out), std::string::npos) << o.Out;
        if (c.err.empty())
            EXPECT_TRUE(o.Err.empty()) << o.Err;
        else
            EXPECT_NE(o.Err.find(c.err), std::string::npos) << o.Err;
    }
    EXPECT_EQ(SnapshotFolder(), before);
}

// With --json every command prints one object holding exactly the keys docs/tabletool.md lists
// for it, in a sound case and for a table that could not be read (the one shape for every
// command), and nothing on stderr.
TEST_F(TableToolTest, JsonOfEveryCommandHasTheDocumentedKeys) {
    BuildNutrientTable();
    using Keys = std::vector<std::string>;
    // The one shape for a failed command, including commands whose successful output has quite
    // different keys.
    const Keys unreadable = {"command", "table", "exitStatus", "error"};
    struct JsonCase {
        std::vector<std::string_view> arguments;
        int status;
        Keys keys;
    };
    // The sound recover row really writes a new table into the folder out; the rows before it only
    // read. A second folder, out2, is named for the failing recover, so it does not meet the first
    // one's result.
    const std::vector<JsonCase> cases = {
        {{"check", "t", "--json", "--nutrient"}, tabletool::ExitSound,
         {"command", "table", "dataFile", "indexFile", "verdict", "exitStatus", "liveRecords", "keysChecked", "crossChecked",
          "oldLayout", "problemCount", "problems", "notes"}},
        {{"info", "t", "--json"}, tabletool::ExitSound,
         {"command", "table", "exitStatus", "dataFile", "indexFile", "recordLength", "recordSlots", "liveRecords",
          "freeRecords", "keyCount", "closedCleanly", "keys", "warnings"}},
        {{"keys", "t", "2", "--json", "--from=01"}, tabletool::ExitSound,
         {"command", "table", "exitStatus", "key", "entries", "warnings"}},
        {{"records", "t", "--json"}, tabletool::ExitSound,
         {"command", "table", "exitStatus", "recordLength", "records", "warnings"}},
        {{"recover", "t", "--to", "out", "--json", "--nutrient"}, tabletool::ExitSound,
         {"command", "table", "exitStatus", "recoveredTable", "readFrom", "fromSavedCopy", "recordLength",
          "recordLengthFrom", "recordLengthAgrees", "journal", "freeChainSound", "slotsScanned", "recordsKept",
          "firstWordsRepaired", "deletedSlots", "recordsSetAside", "refusedByKeys", "slotsUnreadable", "bytesCutOff",
          "zeroSlots", "keysBuilt", "messageFile", "setAside", "unproven", "notes"}},
        {{"check", "nothere", "--json"}, tabletool::ExitUnreadable, unreadable},
        {{"check", "nothere", "--json", "--nutrient"}, tabletool::ExitUnreadable, unreadable},
        {{"info", "nothere", "--json"}, tabletool::ExitUnreadable, unreadable},
        {{"keys", "nothere", "1", "--json"}, tabletool::ExitUnreadable, unreadable},
        {{"records", "nothere", "--json"}, tabletool::ExitUnreadable, unreadable},
        {{"recover", "nothere", "--to", "out2", "--json"}, tabletool::ExitUnreadable, unreadable},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(std::string(c.arguments[0]) + " " + std::string(c.arguments[1]));
        const Outcome o = RunTool(c.arguments);
        EXPECT_EQ(o.Status, c.status) << o.Out << o.Err;
        // With --json an error is reported inside the object on stdout, so stderr stays empty for
        // the failing rows as well.
        EXPECT_TRUE(o.Err.empty()) << o.Err;
        const json_check::Value json = json_check::Parse(o.Out);
        ASSERT_TRUE(json.Valid) << json.Error << "\n" << o.Out;
        Keys got;
        for (const auto& field : json.Fields) got.push_back(field.first);
        // Compares whole lists, so an additional key, a missing one or a changed order fails the
        // test.
        EXPECT_EQ(got, c.keys);
        EXPECT_EQ(json.At("command").Text, std::string(c.arguments[0]));
        // The status stored in the object must be the one the process would return.
        EXPECT_EQ(json.At("exitStatus").Number, c.status);
        if (c.status == tabletool::ExitUnreadable) {
            EXPECT_EQ(json.At("table").Text, "nothere");
            EXPECT_NE(json.At("error").Text.find("table not found"), std::string::npos) << json.At("error").Text;
        }
    }
    const json_check::Value keys = json_check::Parse(RunTool({"keys", "t", "2", "--json"}).Out);
    ASSERT_EQ(keys.At("entries").Items.size(), 197u);
    EXPECT_EQ(keys.At("entries").Items[0].Fields.size(), 2u);
    EXPECT_EQ(keys.At("entries").Items[0].At("key").Type, json_check::Value::Kind::String);
    EXPECT_EQ(keys.At("entries").Items[0].At("record").Type, json_check::Value::Kind::Number);
    const json_check::Value records = json_check::Parse(RunTool({"records", "t", "--json"}).Out);
    ASSERT_EQ(records.At("records").Items.size(), 197u);
    // The first deleted record is number 10, so the records before it have no gap and index 6
    // holds record 7.
    const json_check::Value& seventh = records.At("records").Items[6];
    EXPECT_EQ(seventh.At("record").Number, 7);
    EXPECT_EQ(seventh.At("ndbNumber").Text, NdbNumber(7));
    EXPECT_EQ(seventh.At("description").Text, "FOOD 7,RAW");
}

// ---- Names: long and non-ASCII paths, letter-case twins ----

namespace fs = std::filesystem;

// Every regular file under a folder, by path relative to it.
std::map<std::string, Bytes> Tree(const fs::path& folder) {
    // Names are relative and use forward slashes, so the image of a folder holding only the
    // table's files can be compared directly with a SnapshotFolder map.
    std::map<std::string, Bytes> image;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            image[fs::relative(entry.path(), folder).generic_string()] = ReadFileBytes(entry.path().string());
    return image;
}

// A folder under the current one whose absolute path is at least `bytes` long, its last part
// `last`; the engine's file names hold 64 characters, so the tool must never hand it the path.
fs::path DeepFolder(const std::string& first, size_t bytes, const std::string& last) {
    // Each filler part adds 43 characters, a separator and 42 of name. The loop counts the last
    // part and its separator in advance, so the finished path has at least the wanted length. The
    // filler contains spaces as well.
    fs::path folder = fs::current_path() / first;
    while (folder.string().size() + last.size() + 1 < bytes) folder /= std::string(40, 'd') + " x";
    folder /= last;
    fs::create_directories(folder);
    return folder;
}

// Every command on a table in a folder of a 200-byte absolute path with spaces, and in a folder
// of non-ASCII name: the same answers as in the current folder, the source unchanged, the
// recovered table sound, and the tool back in the folder it started in.
TEST_F(TableToolTest, EveryCommandTakesLongAndNonAsciiPaths) {
    BuildNutrientTable();
    const std::map<std::string, Bytes> built = SnapshotFolder();
    std::vector<std::pair<fs::path, fs::path>> places = {
        {DeepFolder("long", 200, "table folder"), DeepFolder("long-out", 200, "recovered here")}};
#ifndef _WIN32  // non-ASCII names under Windows come with the application manifest (UTF-8 code page)
    // The literal is split after \xbc because the next letter c is a hex digit and would be read
    // as part of the escape.
    places.push_back({fs::current_path() / "\xc3\x96lfr\xc3\xbc" "chte und N\xc3\xbcsse",
                      fs::current_path() / "Wiederhergestellt \xc3\xa4\xc3\xb6"});
    fs::create_directories(places.back().first);
#endif
    // Remembered because the current folder belongs to the process: a command that left it changed
    // would break the relative names used in the rest of the test.
    const fs::path start = fs::current_path();
    for (const auto& [folder, out] : places) {
        SCOPED_TRACE(folder.string());
        for (const auto& [name, bytes] : built) WriteFileBytes((folder / name).string(), bytes);
        const std::string table = (folder / "t").string();
        if (folder == places.front().first) {
            // Makes sure the path is really long, so that a change in DeepFolder cannot turn this
            // into a test of short paths.
            ASSERT_GE(table.size(), 200u);
        }
        const std::string recovered = (out / "copy").string();
        const std::string recoveredTable = (out / "copy" / "t").string();
        // Order matters: recover creates the table that the last check opens. The views point into
        // table, recovered and recoveredTable, which live until the end of this round.
        const std::vector<std::vector<std::string_view>> commands = {
            {"check", table, "--nutrient"}, {"info", table}, {"keys", table, "2"}, {"records", table},
            {"recover", table, "--to", recovered, "--nutrient"}, {"check", recoveredTable, "--nutrient"}};
        for (const auto& command : commands) {
            const Outcome o = RunTool(command);
            EXPECT_EQ(o.Status, tabletool::ExitSound) << command[0] << "\n" << o.Out << o.Err;
            EXPECT_EQ(fs::current_path(), start) << command[0];
        }
        EXPECT_NE(RunTool({"records", table}).Out, "");
        // The output must not depend on how the table was named, so the long path and the plain
        // name give the same listing.
        EXPECT_EQ(RunTool({"keys", table, "2"}).Out, RunTool({"keys", "t", "2"}).Out);
        EXPECT_EQ(Tree(folder), built);
    }
    // The snapshot covers the files of the current folder itself, not those in the subfolders made
    // above, so it must still equal the first one.
    EXPECT_EQ(SnapshotFolder(), built);
}

// A name that does not fit the engine's 64-character file names is refused by every command,
// naming it and saying it is too long (exit status 3), and nothing is read: not even the file
// the name cut to 64 characters would find, which is put there for each case.
TEST_F(TableToolTest, NamesTooLongAreRefusedNeverCut) {
    BuildNutrientTable();
    // Real table contents for the decoy files, so a name that was cut would find something
    // readable and give itself away.
    const Bytes data = ReadFileBytes("t.RWZ"), index = ReadFileBytes("t.IX");
    const std::string longData(61, 'a');  // 65 characters with ".RWZ"
    struct Case {
        std::string Table;     // as given on the command line
        std::string TooLong;   // the name the refusal names
        std::string CutFile;   // the file the cut name would open
        Bytes CutBytes;
    };
    std::vector<Case> cases = {{longData, longData + ".RWZ", longData + ".RW", data}};
    // An index part in another folder, given by an absolute path of 63 characters: 66 with ".IX",
    // cut to the path and a dot. (Where the test's folder is itself that long, as Windows' temporary
    // folders are, the case cannot be built.)
    const size_t here = fs::current_path().string().size();
    // The current path, a separator and 60 - here letters make 61 characters; the separator and i
    // bring it to 63. At least one letter is needed for the folder name, hence the strict
    // comparison.
    if (here < 60u) {
        const fs::path far = fs::current_path() / std::string(60 - here, 'y');
        fs::create_directories(far);
        const std::string farIndex = (far / "i").string();
        ASSERT_EQ(farIndex.size(), 63u);
        cases.push_back({"t;" + farIndex, farIndex + ".IX", farIndex + ".", index});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Table);
        // Written before the snapshot, as it is part of the starting state. For the first case its
        // name is 64 characters long: the 61 letters and ".RW".
        WriteFileBytes(c.CutFile, c.CutBytes);
        const std::map<std::string, Bytes> before = SnapshotFolder();
        const std::vector<std::vector<std::string_view>> commands = {
            {"check", c.Table}, {"check", c.Table, "--nutrient", "--json"}, {"info", c.Table}, {"info", c.Table, "--json"},
            {"keys", c.Table, "1"}, {"records", c.Table}, {"recover", c.Table, "--to", "out", "--nutrient"}};
        for (const auto& command : commands) {
            const Outcome o = RunTool(command);
            EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << command[0] << "\n" << o.Out << o.Err;
            const std::string said = o.Out + o.Err;
            EXPECT_NE(said.find("name too long: '" + c.TooLong + "'"), std::string::npos) << said;
            // Figures about live records would mean that the decoy had been opened in place of the
            // refused name.
            EXPECT_EQ(said.find("live records"), std::string::npos) << said;
            EXPECT_EQ(SnapshotFolder(), before) << command[0];
            // Probed separately, since the snapshot does not look into subfolders.
            EXPECT_FALSE(fs::exists("out")) << command[0];
        }
        // Removed so that the next case starts without this decoy.
        fs::remove(c.CutFile);
    }
}

#ifndef _WIN32  // non-ASCII names under Windows come with the application manifest (UTF-8 code page)
// Names in JSON are the path's UTF-8 as it stands, in every string that carries one: the names
// of the table and its files, and the problems and notes that name a file.
TEST_F(TableToolTest, JsonKeepsUtf8PathsInEveryString) {
    BuildNutrientTable();
    const std::string folder = "Zo\xc3\xab";
    fs::create_directories(folder);
    // The copies are made with the engine stopped, so both files are complete.
    for (const char* name : {"t.RWZ", "t.IX"}) fs::copy_file(name, folder + "/" + name);
    fs::copy_file("t.RWZ", folder + "/t.SAV");  // a saved copy: a problem that names it
    const std::string table = folder + "/t";
    // The temporary list lives until the loop ends, and its views of table stay valid because
    // table is declared outside.
    for (const std::vector<std::string_view>& command : std::vector<std::vector<std::string_view>>{
             {"check", table, "--json"}, {"info", table, "--json"}, {"keys", table, "1", "--json"},
             {"records", table, "--json"}}) {
        const Outcome o = RunTool(command);
        SCOPED_TRACE(command[0]);
        const json_check::Value json = json_check::Parse(o.Out);
        ASSERT_TRUE(json.Valid) << json.Error << "\n" << o.Out;
        EXPECT_EQ(json.At("table").Text, table);
        // The objects of keys and records have no fields for the file names.
        if (command[0] == "check" || command[0] == "info") {
            EXPECT_EQ(json.At("dataFile").Text, table + ".RWZ");
            EXPECT_EQ(json.At("indexFile").Text, table + ".IX");
        }
        // An escape here would mean that the first byte of the UTF-8 pair was handled as a single
        // byte, as JsonString does with bytes that are not valid UTF-8.
        EXPECT_EQ(o.Out.find("\\u00c3"), std::string::npos) << o.Out;
    }
    const json_check::Value check = json_check::Parse(RunTool({"check", table, "--json"}).Out);
    ASSERT_FALSE(check.At("problems").Items.empty());
    // The saved copy is not in use by the table but is reported as a problem, and its name passes
    // through the message text, a different way from that of the plain name fields.
    EXPECT_NE(check.At("problems").Items[0].At("message").Text.find(table + ".SAV"), std::string::npos);
}
#endif

#ifndef _WIN32  // a folder of Windows holds one file per name in any letter case
// Two files of one name differing only in letter case: the engine finds names ignoring case and
// could take either, so every command refuses, naming both, and changes nothing.
TEST_F(TableToolTest, LetterCaseTwinsAreRefusedByEveryCommand) {
    BuildNutrientTable();
    const std::map<std::string, Bytes> built = SnapshotFolder();
    const Bytes data = built.at("t.RWZ");
    struct Twins {
        const char* first;
        const char* second;
        Bytes bytes;
    };
    // Covers the data file, the index, the journal and the saved copy. The journal twins hold one
    // zero byte, a clean journal, so a refusal comes from the names and not from an unfinished
    // change.
    const std::vector<Twins> twins = {{"t.RWZ", "T.RWZ", data},
                                      {"t.IX", "t.ix", built.at("t.IX")},
                                      {"t.DIA", "T.dia", Bytes(1, 0)},
                                      {"t.SAV", "t.Sav", data}};
    const std::vector<std::vector<std::string_view>> commands = {
        {"check", "t"}, {"check", "t", "--nutrient", "--json"}, {"info", "t"}, {"keys", "t", "1"},
        {"records", "t"}, {"recover", "t", "--to", "out", "--nutrient"}};
    for (const Twins& pair : twins) {
        SCOPED_TRACE(pair.second);
        // Puts the folder back to the built table, so that the twins of the previous pair do not
        // cause this pair's refusal.
        testing_support::RestoreFolder(built);
        WriteFileBytes(pair.first, pair.bytes);
        WriteFileBytes(pair.second, pair.bytes);
        const std::map<std::string, Bytes> before = SnapshotFolder();
        for (const auto& command : commands) {
            const Outcome o = RunTool(command);
            EXPECT_EQ(o.Status, tabletool::ExitUnreadable) << command[0] << "\n" << o.Out << o.Err;
            const std::string said = o.Out + o.Err;
            // Both names are required, because the user has to decide which of the two files to
            // keep.
            EXPECT_NE(said.find(pair.first), std::string::npos) << said;
            EXPECT_NE(said.find(pair.second), std::string::npos) << said;
            EXPECT_NE(said.find("differ only in letter case"), std::string::npos) << said;
            EXPECT_EQ(SnapshotFolder(), before) << command[0];
            EXPECT_FALSE(fs::exists("out")) << command[0];
        }
    }
    // One name in another case alone is that file, as before.
    testing_support::RestoreFolder(built);
    // No twin remains, only one index file under another spelling, so the search that ignores
    // letter case must find it.
    fs::rename("t.IX", "T.ix");
    EXPECT_EQ(RunTool({"check", "t", "--nutrient"}).Status, tabletool::ExitSound);
}
#endif

// ---- Files over 2 GiB and 4 GiB (sparse: they cost no disk) ----
// check judges them from sizes and headers, without walking billions of slots, and says what is
// wrong in a few lines.

struct LargeFileCase {
    const char* Name;
    const char* File;
    // 64 bits wide, since the sizes lie beyond what 32 bits can hold.
    int64_t Size;             // the file made this long
    // When false, the header still describes the small table and the file is merely padded; when
    // true, the header agrees with the size and the count itself is what is too large.
    bool HeaderCountsAll;     // the data header's HighestSlot counts the whole size
    const char* Expected;     // in check's output
};
void PrintTo(const LargeFileCase& c, std::ostream* os) { *os << c.Name; }

// Runs the same steps for each size, on the usual table with one of its files stretched.
class LargeFile : public TableToolTest, public ::testing::WithParamInterface<LargeFileCase> {};

// The shift is done in 64 bits, so that multiples such as 5 * GiB do not overflow.
constexpr int64_t GiB = int64_t{1} << 30;

TEST_P(LargeFile, IsJudgedInAFewLinesAndLeftAlone) {
    const LargeFileCase& c = GetParam();
    BuildNutrientTable();
    // Slot 0 is the header, so HighestSlot is one less than the number of slots. For 3 GiB that is
    // 3221225472 / 550 = 5856773 slots and a HighestSlot of 5856772.
    if (c.HeaderCountsAll) Edit(c.File, [&](Bytes& b) { PutI32(b, 8, static_cast<int32_t>(c.Size / NutrientLength - 1)); });
    // Taken after the header edit and before the file is stretched, so it is small enough to hold
    // in memory and has the bytes that must still be there at the end.
    const Bytes before = ReadFileBytes(c.File);
    std::filesystem::resize_file(c.File, static_cast<uintmax_t>(c.Size));
    for (bool nutrient : {false, true}) {
        std::vector<std::string_view> command = {"check", "t"};
        if (nutrient) command.push_back("--nutrient");
        const Outcome o = RunTool(command);
        EXPECT_EQ(o.Status, tabletool::ExitProblems) << o.Out << o.Err;
        EXPECT_NE(o.Out.find(c.Expected), std::string::npos) << o.Out;
        // A bound on the length of the output: one line per slot or per page of the padding would
        // exceed it at once.
        EXPECT_LT(o.Out.size() + o.Err.size(), 2000u) << o.Out;
    }
    EXPECT_EQ(std::filesystem::file_size(c.File), static_cast<uintmax_t>(c.Size));
    // Cutting the padding off again allows a comparison of the real contents without reading
    // gigabytes.
    std::filesystem::resize_file(c.File, before.size());
    EXPECT_EQ(ReadFileBytes(c.File), before);
}

// The counted sizes are rounded down to whole slots, so no partial slot is left to cause a
// different message. The padded index sizes are not multiples of the 5158-byte row, and the
// messages quote sizes above 2 and 4 GiB in full, which shows that they are not cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeFile,
    ::testing::Values(
        LargeFileCase{"DataPaddedTo3GiB", "t.RWZ", 3 * GiB, false, "data file longer than its header says: 3221225472"},
        LargeFileCase{"DataPaddedTo5GiB", "t.RWZ", 5 * GiB, false, "data file longer than its header says: 5368709120"},
        LargeFileCase{"DataCounted3GiB", "t.RWZ", (3 * GiB / NutrientLength) * NutrientLength, true,
                      "data header counts more than a table can hold"},
        LargeFileCase{"DataCounted5GiB", "t.RWZ", (5 * GiB / NutrientLength) * NutrientLength, true,
                      "data header counts more than a table can hold"},
        LargeFileCase{"IndexPaddedTo3GiB", "t.IX", 3 * GiB, false, "index file size 3221225472 is not a whole number"},
        LargeFileCase{"IndexPaddedTo5GiB", "t.IX", 5 * GiB + 7, false, "index file size 5368709127 is not a whole number"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The one version number of the build (the Windows version resources carry the same).
TEST_F(TableToolTest, VersionPrintsTheBuildsVersion) {
    const Outcome o = RunTool({"--version"});
    EXPECT_EQ(o.Status, tabletool::ExitSound);
    // Compares the whole output, where the command line table only looks for the text within it.
    EXPECT_EQ(o.Out, std::string("tabletool ") + TABLETOOL_VERSION + "\n");
    EXPECT_TRUE(o.Err.empty());
    const Outcome extra = RunTool({"--version", "t"});
    EXPECT_EQ(extra.Status, tabletool::ExitUsage);
    // The short option must give the same bytes as the long one.
    EXPECT_EQ(RunTool({"-V"}).Out, o.Out);
}

}  // namespace
