// tabletool recover on real-data nutrient tables (the sample food list), each damaged in one of
// the ways the checker reports, then recovered into a fresh folder. For every case:
//   - the source folder is byte-for-byte what it was before the run;
//   - the recovered table passes `check --nutrient` (an old-layout one after one conversion press
//     in its folder);
//   - every record of an undamaged slot is in the recovered table or in the lost-and-found dump;
//   - the recovered records are the source's in their slot order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "fuzz/recover_damage.h"
#include "fuzz/recover_harness.h"
#include "maintenance/usda6_layout.h"
#include "support/conversion_support.h"
#include "support/core_support.h"
#include "support/journal_support.h"
#include "support/json_check.h"
#include "support/test_support.h"
#include "tools/sample_data.h"
#include "tools/tabletool/recover.h"
#include "tools/tabletool/table_place.h"
#include "tools/tabletool/tabletool.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using FolderBytes = std::map<std::string, Bytes>;

// The cap keeps the case count affordable in time: DamageCases and the journal loop build or copy
// the table again and again. A shorter sample file is used whole, because Foods takes the smaller
// of the two sizes.
constexpr size_t SampleFoods = 400;
// Compared byte for byte with the message file. The line break belongs to it, so a dumped record
// starts at the very next byte.
constexpr std::string_view DumpLine = "Data record deleted - Dump follows\r\n";

enum class Layout { Old, New };

int32_t LengthOf(Layout layout) { return layout == Layout::Old ? usda6::OldRecordLength : usda6::NewRecordLength; }

// Read on the first call and kept for the whole test program. EXPECT instead of ASSERT, since a
// lambda that returns a value cannot leave through ASSERT; a failed read is recorded and the tests
// go on with whatever was read.
const std::vector<sample::Food>& Foods() {
    static const std::vector<sample::Food> foods = [] {
        std::vector<sample::Food> all;
        std::string error;
        EXPECT_TRUE(sample::ReadFoods(SAMPLE_FOODS_TSV, all, error)) << error;
        all.resize(std::min(all.size(), SampleFoods));
        return all;
    }();
    return foods;
}

// Every regular file under the folder, by path relative to it.
FolderBytes Snapshot(const fs::path& folder) {
    FolderBytes image;
    // The walk covers regular files at any depth, so comparing two snapshots shows a changed,
    // added or removed file. Folders as such are not recorded: a new empty folder leaves the
    // snapshot equal.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            image[fs::relative(entry.path(), folder).generic_string()] = testing_support::ReadFileBytes(entry.path().string());
    return image;
}

// Holds the current folder of the process changed for one scope. The destructor puts it back on
// every way out, so the relative paths of the code that follows keep their meaning.
class InFolder {
public:
    // previous_ is set in the initializer list, before the body changes the current folder; the
    // other order would save the new folder and never get back.
    explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// The result of the press is computed while both locals still exist. The view is destroyed first
// and the folder restored last, so the whole conversion, including the view's end, runs inside the
// folder.
bool ConvertIn(const fs::path& folder) {
    InFolder in(folder);
    conversion_support::FakeView view;
    return conversion_support::PressStart(view);
}

// src/usda6: the sample foods with deleted slots and repeated NDB numbers; in the new layout it
// is the conversion's result (both keys, the refused repeats deleted, a message file).
void MakeSource(Layout layout) {
    // The ASSERTs here leave only this function. A caller must wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or it would go on with a table that was not built.
    fs::create_directories("src");
    std::string error;
    ASSERT_TRUE(sample::WriteOldTable("src/usda6", Foods(), {.Deleted = 6, .Duplicates = 2}, error)) << error;
    // The conversion replaces src/usda6 where it stands, so from here on the data file has to be
    // read with the new record length.
    if (layout == Layout::New) {
        ASSERT_TRUE(ConvertIn("src"));
    }
}

// What one recover run gave: the exit status, the raw standard output and the same output parsed.
// Status starts at -1 so that an Outcome that was never filled in does not pass for a sound one.
struct Outcome {
    int Status = -1;
    std::string Out;
    json_check::Value Json;
};

// Runs the command in process on src/usda6. The argument list holds views, so the text behind
// folder must live until the call returns. Standard error is collected but not handed back.
Outcome Recover(std::string_view folder = "out", bool nutrient = true) {
    std::vector<std::string_view> arguments = {"recover", "src/usda6", "--to", folder, "--json"};
    if (nutrient) arguments.push_back("--nutrient");
    std::ostringstream out, err;
    Outcome o;
    o.Status = tabletool::RunCommandLine(arguments, out, err);
    o.Out = out.str();
    o.Json = json_check::Parse(o.Out);
    // A refused run must print valid JSON as well; the tests of refused folders read its "failure"
    // member.
    EXPECT_TRUE(o.Json.Valid) << o.Json.Error << "\n" << o.Out;
    return o;
}

// EXPECT_EQ prints the checker's own report when the table is not sound, which names the problem
// without a second run.
int CheckNutrient(const std::string& table) {
    std::ostringstream out;
    const int status = tabletool::Check(table, tabletool::CheckOptions{.Nutrient = true}, out);
    EXPECT_EQ(status, tabletool::ExitSound) << out.str();
    return status;
}

// A signed 32-bit value at a byte offset. The same read serves header fields, such as the first
// free slot at 0 and the record length at 12, and the first word of a slot.
int32_t Word(const Bytes& file, int64_t at) { return engine::GetI32(std::span<const uint8_t>(file), static_cast<size_t>(at)); }

// Slot 0 is the header, so slot n starts at n * length: with length 550, slot 3 is bytes 1650 to
// 2199. There is no bounds check; slot must not exceed WholeSlots of the same file.
Bytes Slot(const Bytes& file, int32_t length, int32_t slot) {
    const auto from = file.begin() + static_cast<std::ptrdiff_t>(int64_t{slot} * length);
    return Bytes(from, from + length);
}

// The division drops a cut-off last slot and the 1 taken off is the header slot: 2300 bytes at
// length 550 give 4 - 1 = 3. A file shorter than one slot gives -1, and the loops that start at
// slot 1 then do nothing.
int32_t WholeSlots(const Bytes& file, int32_t length) { return static_cast<int32_t>(file.size() / length) - 1; }

// Live records of a data file (first word 0), in slot order.
std::vector<Bytes> LiveRecords(const Bytes& file, int32_t length) {
    std::vector<Bytes> records;
    // A deleted slot holds its free-chain link in the first word, which is -1 at the end of the
    // chain, so 0 is what tells a live record.
    for (int32_t slot = 1; slot <= WholeSlots(file, length); ++slot)
        if (Word(file, int64_t{slot} * length) == 0) records.push_back(Slot(file, length, slot));
    return records;
}

// The dumps of a message file: the SlotSize bytes after each dump line.
std::vector<Bytes> Dumps(const Bytes& message, int32_t length) {
    std::vector<Bytes> dumps;
    const std::string text(message.begin(), message.end());
    // The search resumes one byte after the start of the line just found, so the dumped bytes are
    // searched too. They may contain anything, including CR LF, which is why the record is taken
    // by length and not up to a line end.
    for (size_t at = text.find(DumpLine); at != std::string::npos; at = text.find(DumpLine, at + 1)) {
        const size_t from = at + DumpLine.size();
        // A dump that would run past the end of the file is not complete and is not counted.
        if (from + static_cast<size_t>(length) > message.size()) break;
        dumps.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(from),
                           message.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
    return dumps;
}

// Takes its record by value, so the caller's bytes stay as they are. The record must have at least
// 4 bytes.
Bytes WithZeroWord(Bytes record) {
    std::fill(record.begin(), record.begin() + 4, uint8_t{0});
    return record;
}

// The source's data as the damage found it and which of its slots the damage touched.
struct Damaged {
    Bytes Data;                   // the data file before the damage
    Bytes DamagedData;            // the data file after it
    std::vector<int32_t> Touched;  // slots whose record the damage may have destroyed
    std::vector<int32_t> Excused;  // slots whose record may rightly be gone (a committed deletion)
};

bool Among(const std::vector<int32_t>& slots, int32_t slot) { return std::find(slots.begin(), slots.end(), slot) != slots.end(); }

// Makes three checks on the recovered files: untouched live records are all present, touched slots
// are accounted for, and the kept records follow slot order. It reads the table with the source's
// record length, so it must run before an old-layout result is converted.
void ExpectRecordsRecovered(const Damaged& source, int32_t length, const std::string& folder = "out") {
    const Bytes data = testing_support::ReadFileBytes(folder + "/usda6.RWZ");
    const std::vector<Bytes> kept = LiveRecords(data, length);
    const std::vector<Bytes> dumps = Dumps(testing_support::ReadFileBytes(folder + "/usda6.MSG"), length);
    // Walks the data as it was before the damage. The damaged file may be shorter or have other
    // first words, and a record missing from it would then go unnoticed.
    for (int32_t slot = 1; slot <= WholeSlots(source.Data, length); ++slot) {
        const Bytes record = Slot(source.Data, length, slot);
        if (Word(record, 0) != 0) continue;
        if (Among(source.Touched, slot) || Among(source.Excused, slot)) continue;
        // Whole records are compared, so one changed byte counts as a loss. Two identical source
        // records would both be satisfied by a single copy.
        const bool present = std::find(kept.begin(), kept.end(), record) != kept.end() ||
                             std::find(dumps.begin(), dumps.end(), record) != dumps.end();
        EXPECT_TRUE(present) << "record of slot " << slot << " lost";
    }
    // A touched slot that still holds bytes is kept (its first word put back to 0) or dumped as
    // it stands (a cut-off slot zero-filled).
    for (int32_t slot : source.Touched) {
        // Starts as zeros and gets only the bytes the damaged file still has, which makes it the
        // zero-filled form of a cut-off slot. A slot that lies wholly past the end has no bytes to
        // look for and is skipped.
        Bytes damaged(static_cast<size_t>(length), 0);
        const size_t from = static_cast<size_t>(int64_t{slot} * length);
        if (from >= source.DamagedData.size()) continue;
        const size_t count = std::min(damaged.size(), source.DamagedData.size() - from);
        std::copy_n(source.DamagedData.begin() + static_cast<std::ptrdiff_t>(from), count, damaged.begin());
        // A kept record must equal the slot with its first word cleared, because live slots begin
        // with 0; a dump must show the damaged first word itself.
        const bool present = std::find(kept.begin(), kept.end(), WithZeroWord(damaged)) != kept.end() ||
                             std::find(dumps.begin(), dumps.end(), damaged) != dumps.end();
        EXPECT_TRUE(present) << "damaged slot " << slot << " neither kept nor dumped";
    }
    // In slot order: the kept records are a subsequence of the source's slots (first words 0).
    size_t next = 0;
    // One pass is enough: next moves on whenever the slot equals the next kept record, so kept
    // slots 1, 4 and 5 are matched at exactly those steps. As the undamaged data is the reference,
    // a kept record whose bytes after the first word differ from the source stops the match and
    // fails the test.
    for (int32_t slot = 1; slot <= WholeSlots(source.Data, length) && next < kept.size(); ++slot)
        if (WithZeroWord(Slot(source.Data, length, slot)) == kept[next]) ++next;
    EXPECT_EQ(next, kept.size()) << "record " << next + 1 << " of the recovered table is out of order or foreign";
}

// The recovered table is sound: checked directly in the new layout, after one conversion press in
// the old one.
void ExpectSoundResult(Layout layout) {
    // An old-layout table is converted in place in "out", and the nutrient check then runs on the
    // result. The header is looked at first, since after the conversion the old slot size is gone.
    if (layout == Layout::Old) {
        EXPECT_EQ(testing_support::ReadDataHeader(testing_support::ReadFileBytes("out/usda6.RWZ")).SlotSize,
                  usda6::OldRecordLength);
        ASSERT_TRUE(ConvertIn("out"));
    }
    CheckNutrient("out/usda6");
}

// ---- The damages ----

struct DamageCase {
    std::string Name;
    Layout Shape;
    int ExpectedStatus;
    // Damages the files in src/ given their data file bytes; returns the slots it touched.
    std::function<std::vector<int32_t>(Bytes& data, int32_t length)> Apply;
};

// Found by gtest through the argument's namespace. Without it gtest would print the raw bytes of
// the structure as the parameter.
void PrintTo(const DamageCase& damage, std::ostream* os) { *os << damage.Name; }

// Passes over slots 1 and 2, so the link values 1 and 2 that the tests write never point a chosen
// slot at itself. It can return fewer than count slots; the callers index the result and need a
// sample with enough live records.
std::vector<int32_t> FirstLiveSlots(const Bytes& data, int32_t length, size_t count) {
    std::vector<int32_t> slots;
    for (int32_t slot = 1; slot <= WholeSlots(data, length) && slots.size() < count; ++slot)
        if (Word(data, int64_t{slot} * length) == 0 && slot > 2) slots.push_back(slot);
    return slots;
}

void PutWord(Bytes& data, int64_t at, int32_t value) { engine::PutI32(std::span<uint8_t>(data), static_cast<size_t>(at), value); }

std::vector<DamageCase> DamageCases() {
    std::vector<DamageCase> cases;
    for (Layout layout : {Layout::Old, Layout::New}) {
        const std::string suffix = layout == Layout::Old ? " (old layout)" : " (new layout)";
        // The last slot lost, the one before it cut in half (a live record in both layouts).
        cases.push_back({"cut off mid-slot" + suffix, layout, tabletool::ExitProblems, [](Bytes& data, int32_t length) {
                             const int32_t last = WholeSlots(data, length);
                             data.resize(data.size() - static_cast<size_t>(length + length / 2));
                             return std::vector<int32_t>{last - 1, last};
                         }});
        cases.push_back({"header counts lost" + suffix, layout, tabletool::ExitProblems, [](Bytes& data, int32_t) {
                             std::fill(data.begin(), data.begin() + 12, uint8_t{0});
                             return std::vector<int32_t>{};
                         }});
        cases.push_back({"record length lost" + suffix, layout, tabletool::ExitProblems, [](Bytes& data, int32_t) {
                             PutWord(data, 12, 0);
                             return std::vector<int32_t>{};
                         }});
        cases.push_back({"free chain loops" + suffix, layout, tabletool::ExitProblems, [](Bytes& data, int32_t length) {
                             const int32_t head = Word(data, 0);
                             for (int32_t slot = head; slot > 0; slot = Word(data, int64_t{slot} * length)) {
                                 if (Word(data, int64_t{slot} * length) != -1) continue;
                                 PutWord(data, int64_t{slot} * length, head);
                                 break;
                             }
                             return std::vector<int32_t>{};
                         }});
        cases.push_back({"free chain points outside" + suffix, layout, tabletool::ExitProblems, [](Bytes& data, int32_t) {
                             PutWord(data, 0, 0x00ABCDEF);
                             return std::vector<int32_t>{};
                         }});
        cases.push_back({"first words overwritten" + suffix, layout, tabletool::ExitProblems,
                         [](Bytes& data, int32_t length) {
                             const std::vector<int32_t> slots = FirstLiveSlots(data, length, 3);
                             PutWord(data, int64_t{slots[0]} * length, 0x41414141);  // no link: kept
                             PutWord(data, int64_t{slots[1]} * length, -7);          // no link: kept
                             PutWord(data, int64_t{slots[2]} * length, 1);           // a link off the chain: set aside
                             return slots;
                         }});
        cases.push_back({"key text too long" + suffix, layout, tabletool::ExitProblems, [](Bytes& data, int32_t length) {
                             const std::vector<int32_t> slots = FirstLiveSlots(data, length, 2);
                             data[static_cast<size_t>(int64_t{slots[0]} * length + usda6::NutrientKey2Offset)] = 9;
                             data[static_cast<size_t>(int64_t{slots[1]} * length + usda6::NutrientKey1Offset)] = 200;
                             return slots;  // set aside: the reindex would stop on them
                         }});
        cases.push_back({"in-use byte set" + suffix, layout, tabletool::ExitSound, [](Bytes& data, int32_t) {
                             data[20] = 1;
                             return std::vector<int32_t>{};
                         }});
    }
    // The sample's last slot is a deleted one: cut off, it costs no record.
    cases.push_back({"cut off in a deleted slot", Layout::Old, tabletool::ExitSound, [](Bytes& data, int32_t length) {
                         EXPECT_NE(Word(data, int64_t{WholeSlots(data, length)} * length), 0);
                         data.resize(data.size() - static_cast<size_t>(length / 2));
                         return std::vector<int32_t>{};
                     }});
    cases.push_back({"index garbage", Layout::New, tabletool::ExitSound, [](Bytes&, int32_t) {
                         Bytes index = testing_support::ReadFileBytes("src/usda6.IX");
                         for (size_t i = 0; i < index.size(); i += 3) index[i] = static_cast<uint8_t>(0xA5 ^ i);
                         testing_support::WriteFileBytes("src/usda6.IX", index);
                         return std::vector<int32_t>{};
                     }});
    cases.push_back({"index missing", Layout::New, tabletool::ExitSound, [](Bytes&, int32_t) {
                         fs::remove("src/usda6.IX");
                         return std::vector<int32_t>{};
                     }});
    return cases;
}

class RecoverDamageTest : public testing_support::TempDirTest, public testing::WithParamInterface<DamageCase> {};

// The order matters: the damage is written before the snapshot, so "unchanged" means the damaged
// state, and the records are compared before ExpectSoundResult, which converts an old-layout
// result.
TEST_P(RecoverDamageTest, SourceUntouchedResultSoundRecordsKept) {
    const DamageCase& damage = GetParam();
    const int32_t length = LengthOf(damage.Shape);
    ASSERT_NO_FATAL_FAILURE(MakeSource(damage.Shape));
    Damaged source{testing_support::ReadFileBytes("src/usda6.RWZ"), {}, {}, {}};
    source.DamagedData = source.Data;
    // Apply gets the second copy; source.Data keeps the undamaged bytes as the reference for what
    // must survive.
    source.Touched = damage.Apply(source.DamagedData, length);
    testing_support::WriteFileBytes("src/usda6.RWZ", source.DamagedData);
    const FolderBytes before = Snapshot("src");

    const Outcome outcome = Recover();
    EXPECT_EQ(outcome.Status, damage.ExpectedStatus) << outcome.Out;
    EXPECT_EQ(Snapshot("src"), before) << "the source changed";
    EXPECT_EQ(outcome.Json.At("recordLength").Number, length);
    ExpectRecordsRecovered(source, length);
    ExpectSoundResult(damage.Shape);
}

INSTANTIATE_TEST_SUITE_P(Damages, RecoverDamageTest, testing::ValuesIn(DamageCases()),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                             // gtest accepts only letters, digits and underscores in a name, so
                             // "cut off mid-slot (old layout)" becomes cutoffmidslotoldlayout.
                             // Case names that differ only in punctuation would collide.
                             std::string name;
                             for (char c : info.param.Name)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// ---- A pending journal: a journaled DeleteRecord stopped at every OS call ----

class RecoverJournalTest : public testing_support::TempDirTest {};

void WriteFolder(const fs::path& folder, const FolderBytes& image) {
    // The folder is emptied first, so a file that is not in the image, such as a journal left by
    // the previous round, does not carry over.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : image) testing_support::WriteFileBytes((folder / name).string(), bytes);
}

// Cuts the journal inside its last record (a program stopped during the append).
void TearJournal() {
    Bytes journal = testing_support::ReadFileBytes("src/usda6.DIA");
    // The caller makes sure the journal has more than 11 bytes, so more than its first byte is
    // left after the cut.
    journal.resize(journal.size() - 10);
    testing_support::WriteFileBytes("src/usda6.DIA", journal);
}

TEST_F(RecoverJournalTest, PendingAndTornJournalsRolledBackOnACopy) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::New));
    const FolderBytes pristine = Snapshot("src");
    const Bytes data = pristine.at("usda6.RWZ");
    const int32_t length = usda6::NewRecordLength;
    const int32_t victim = FirstLiveSlots(data, length, 1).at(0);
    int stops = 0, rolledBack = 0, torn = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("DeleteRecord stopped at OS call " + std::to_string(n));
        ASSERT_LT(n, 100u);
        WriteFolder("src", pristine);
        ASSERT_NO_FATAL_FAILURE(testing_support::StartEngine());
        engine::TableHandle* table = testing_support::Open("src/usda6", /*journal=*/true);
        ASSERT_NE(table, nullptr);
        engine::ArmOsFault({.Call = engine::OsCall::Any, .Nth = n, .FromThenOn = true});
        engine::DeleteRecord(table, victim);
        const bool fired = engine::OsFaultFired();
        engine::DisarmOsFaults();
        if (!fired) {
            testing_support::Close(table);
            engine::ExitEngine();
            break;
        }
        ++stops;
        testing_support::AbandonTable(table);
        engine::ExitEngine();
        const bool pending = testing_support::ReadFileBytes("src/usda6.DIA").size() > 1;
        for (bool tear : {false, true}) {
            if (tear && (!pending || testing_support::ReadFileBytes("src/usda6.DIA").size() <= 11)) continue;
            SCOPED_TRACE(tear ? "journal torn" : "journal as left");
            if (tear) TearJournal();
            const std::string folder = tear ? "torn" : "out";
            const FolderBytes before = Snapshot("src");
            const Damaged source{data, testing_support::ReadFileBytes("src/usda6.RWZ"), {}, {victim}};
            const Outcome outcome = Recover(folder);
            EXPECT_EQ(Snapshot("src"), before) << "the source changed";
            const std::string journal = outcome.Json.At("journal").Text;
            EXPECT_EQ(journal.starts_with("rolled back on a copy"), pending) << journal;
            rolledBack += pending && !tear;
            torn += tear;
            EXPECT_FALSE(fs::exists(fs::path(folder) / ".recover-usda6")) << "scratch copy left behind";
            ExpectRecordsRecovered(source, length, folder);
            if (pending) {
                // The deletion was not committed: its record is in the table or set aside.
                const Bytes record = Slot(data, length, victim);
                const std::vector<Bytes> kept = LiveRecords(testing_support::ReadFileBytes(folder + "/usda6.RWZ"), length);
                const std::vector<Bytes> dumps =
                    Dumps(testing_support::ReadFileBytes(folder + "/usda6.MSG"), length);
                const bool dumped = std::any_of(dumps.begin(), dumps.end(), [&](const Bytes& d) {
                    return WithZeroWord(d) == record;
                });
                EXPECT_TRUE(std::find(kept.begin(), kept.end(), record) != kept.end() || dumped);
            }
            CheckNutrient(folder + "/usda6");
            fs::remove_all(folder);
        }
    }
    EXPECT_GT(stops, 0);
    EXPECT_GT(rolledBack, 0);
    EXPECT_GT(torn, 0);
}

// A journal the engine refuses (a data header image 5 slots long, far from the table's) is not
// rolled back on the copy: the report names the record, and the records are read as the data
// file holds them.
TEST_F(RecoverJournalTest, RefusedJournalIsNamedAndLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::New));
    const Bytes data = testing_support::ReadFileBytes("src/usda6.RWZ");
    testing_support::WriteFileBytes(
        "src/usda6.DIA", testing_support::Journal({testing_support::HeaderRecord(
                             0, testing_support::DataImage(-1, 0, 5, usda6::NewRecordLength, 2), -2)}));
    const FolderBytes before = Snapshot("src");
    const Outcome outcome = Recover("out");
    EXPECT_EQ(Snapshot("src"), before) << "the source changed";
    const std::string journal = outcome.Json.At("journal").Text;
    EXPECT_TRUE(journal.starts_with("pending, not rolled back: refused: record 1 at offset 1, ")) << journal;
    ExpectRecordsRecovered({data, data, {}, {}}, usda6::NewRecordLength, "out");
}

// ---- A saved copy beside the partial output of a stopped restructure ----

class RecoverSavedCopyTest : public testing_support::TempDirTest {};

// The first `count` records a restructure of the old data file `old` appends, after the header
// slot CreateTable wrote (550-byte slots, no keys, nothing counted yet): what a run killed while
// it streamed leaves under the data file's name.
Bytes StoppedRestructureOutput(const Bytes& old, int count) {
    Bytes partial(static_cast<size_t>(usda6::NewRecordLength), 0);
    PutWord(partial, 0, -1);
    PutWord(partial, 12, usda6::NewRecordLength);
    for (int32_t slot = 1; slot <= WholeSlots(old, usda6::OldRecordLength) && count > 0; ++slot) {
        Bytes record = Slot(old, usda6::OldRecordLength, slot), converted(static_cast<size_t>(usda6::NewRecordLength), 0);
        uint16_t length = static_cast<uint16_t>(usda6::OldRecordLength);
        if (!usda6::ConvertNutrientRecord(record.data(), converted.data(), length)) continue;
        partial.insert(partial.end(), converted.begin(), converted.end());
        --count;
    }
    return partial;
}

TEST_F(RecoverSavedCopyTest, WholeSavedCopyBesidePartialDataFileIsRecovered) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    const Bytes old = testing_support::ReadFileBytes("src/usda6.RWZ");
    testing_support::WriteFileBytes("src/usda6.SAV", old);
    // The restructure's new data file: its header as created, 3 records written.
    testing_support::WriteFileBytes("src/usda6.RWZ", StoppedRestructureOutput(old, 3));
    const FolderBytes before = Snapshot("src");

    const Outcome outcome = Recover();
    EXPECT_EQ(outcome.Status, tabletool::ExitSound) << outcome.Out;
    EXPECT_EQ(Snapshot("src"), before);
    EXPECT_TRUE(outcome.Json.At("fromSavedCopy").Boolean);
    EXPECT_NE(outcome.Out.find("saved copy"), std::string::npos);
    ExpectRecordsRecovered({old, old, {}, {}}, usda6::OldRecordLength);
    ExpectSoundResult(Layout::Old);
}

// Records added to and deleted from the converted src/usda6 through the engine, with both keys,
// as Platewyn changes the table: records 2 and 5 go, three new foods come.
void ChangeConvertedTable() {
    const Bytes data = testing_support::ReadFileBytes("src/usda6.RWZ");
    InFolder in("src");
    ASSERT_GT(engine::InitEngine(0, 16), 0);
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, "usda6", engine::OpenWritable);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    for (int i = 0; i < 3; ++i) {
        const sample::OldRecord food = sample::MakeOldRecord({"9900" + std::to_string(i), "ADDED FOOD " + std::to_string(i), "added"});
        Bytes record(food.begin(), food.end());
        record.resize(static_cast<size_t>(usda6::NewRecordLength), 0);
        int32_t number = 0;
        engine::AddRecord(*table, number, record);
        for (uint16_t key = 1; key <= usda6::NutrientKeyCount && engine::StatusOk; ++key) {
            engine::KeyString text;
            usda6::BuildNutrientKey(record.data(), key, text);
            engine::AddKey(table, key, number, text.View());
        }
        ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    }
    for (int32_t slot : {2, 5}) {
        const Bytes record = Slot(data, usda6::NewRecordLength, slot);
        for (uint16_t key = 1; key <= usda6::NutrientKeyCount && engine::StatusOk; ++key) {
            engine::KeyString text;
            usda6::BuildNutrientKey(record.data(), key, text);
            engine::DeleteKey(table, key, slot, text.View());
        }
        engine::DeleteRecord(table, slot);
        ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    }
    engine::CloseTable(table);
    ASSERT_TRUE(engine::StatusOk) << engine::StatusCode;
    engine::ExitEngine();
}

// A saved copy beside a data file no stopped restructure of it can have left is an old copy put
// back: the data file is the user's table and is what recover salvages; the saved copy is named,
// left as it is, and the run is not proven (exit 1, never 0). check says the same, with the
// recovery guide's advice for the press's refusal, and never calls it a stopped run's.
struct BesideNewerCase {
    const char* Name;
    bool Changed;      // records added and deleted after the conversion
    bool WithoutIndex;  // the index file moved away (the header still counts two keys)
    int CheckStatus;    // check's exit status for the table beside the saved copy
};
void PrintTo(const BesideNewerCase& c, std::ostream* os) { *os << c.Name; }

class SavedCopyBesideNewerTable : public testing_support::TempDirTest, public testing::WithParamInterface<BesideNewerCase> {};

TEST_P(SavedCopyBesideNewerTable, DataFileIsRecoveredAndTheSavedCopyNamed) {
    const BesideNewerCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    const Bytes old = testing_support::ReadFileBytes("src/usda6.RWZ");
    ASSERT_TRUE(ConvertIn("src"));
    if (c.Changed) {
        ASSERT_NO_FATAL_FAILURE(ChangeConvertedTable());
    }
    if (c.WithoutIndex) fs::remove("src/usda6.IX");
    testing_support::WriteFileBytes("src/usda6.SAV", old);
    const Bytes converted = testing_support::ReadFileBytes("src/usda6.RWZ");
    const FolderBytes before = Snapshot("src");

    const Outcome outcome = Recover();
    EXPECT_EQ(outcome.Status, tabletool::ExitProblems) << outcome.Out;
    EXPECT_EQ(Snapshot("src"), before);
    EXPECT_FALSE(outcome.Json.At("fromSavedCopy").Boolean);
    EXPECT_EQ(outcome.Json.At("readFrom").Text, "src/usda6.RWZ");
    EXPECT_EQ(outcome.Json.At("recordLength").Number, usda6::NewRecordLength);
    bool named = false;
    for (const json_check::Value& why : outcome.Json.At("unproven").Items)
        named = named || (why.Text.find("src/usda6.SAV is an old copy beside a newer src/usda6.RWZ") != std::string::npos &&
                          why.Text.find("not recovered") != std::string::npos);
    EXPECT_TRUE(named) << outcome.Out;
    // Every live record of the user's table is in the new one, the added ones too.
    const std::vector<Bytes> kept = LiveRecords(testing_support::ReadFileBytes("out/usda6.RWZ"), usda6::NewRecordLength);
    EXPECT_EQ(kept, LiveRecords(converted, usda6::NewRecordLength));
    CheckNutrient("out/usda6");

    std::ostringstream report, errors;
    EXPECT_EQ(tabletool::Check("src/usda6", tabletool::CheckOptions{.Nutrient = true}, report, errors), c.CheckStatus);
    const std::string said = report.str() + errors.str();
    EXPECT_NE(said.find("saved copy: src/usda6.SAV is an old copy beside a newer src/usda6.RWZ"), std::string::npos) << said;
    EXPECT_NE(said.find("If src/usda6.RWZ is your converted table, move src/usda6.SAV elsewhere"), std::string::npos) << said;
    EXPECT_EQ(said.find("left over"), std::string::npos) << said;
    EXPECT_EQ(said.find("converts it anew"), std::string::npos) << said;
    EXPECT_EQ(Snapshot("src"), before);
}

INSTANTIATE_TEST_SUITE_P(Tables, SavedCopyBesideNewerTable,
                         testing::Values(BesideNewerCase{"Converted", false, false, tabletool::ExitProblems},
                                         BesideNewerCase{"ConvertedThenChanged", true, false, tabletool::ExitProblems},
                                         // check cannot read a table whose index file is gone
                                         BesideNewerCase{"ChangedWithoutItsIndexFile", true, true, tabletool::ExitUnreadable}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A saved copy beside a table of another layout than the nutrient ones: no rule tells a stopped
// run's output from a table of its own, so whichever file is passed over while it holds records
// is named and the run is not proven.
TEST_F(RecoverSavedCopyTest, OtherLayoutsNeverExitZeroPassingOverRecords) {
    const auto table = [](const std::string& name, int32_t length, int records) {
        Bytes file(static_cast<size_t>(length) * static_cast<size_t>(records + 1), 0);
        PutWord(file, 0, -1);
        PutWord(file, 8, records);
        PutWord(file, 12, length);
        for (int slot = 1; slot <= records; ++slot) file[static_cast<size_t>(slot * length + 4)] = static_cast<uint8_t>(slot);
        testing_support::WriteFileBytes(name, file);
    };
    struct Case {
        const char* Name;
        int32_t SavedLength, DataLength;
        bool FromSavedCopy;
        const char* Named;
    };
    for (const Case c : {Case{"saved copy taken, data file of records passed over", 100, 200, true,
                              "the data file src/usda6.RWZ beside the saved copy holds records of its own"},
                         Case{"data file taken, saved copy of records passed over", 100, 100, false,
                              "the saved copy src/usda6.SAV holds records of its own"}}) {
        SCOPED_TRACE(c.Name);
        fs::remove_all("src");
        fs::remove_all("out");
        fs::create_directories("src");
        table("src/usda6.SAV", c.SavedLength, 4);
        table("src/usda6.RWZ", c.DataLength, 3);
        const FolderBytes before = Snapshot("src");
        const Outcome outcome = Recover("out", false);
        EXPECT_EQ(outcome.Status, tabletool::ExitProblems) << outcome.Out;
        EXPECT_EQ(outcome.Json.At("fromSavedCopy").Boolean, c.FromSavedCopy) << outcome.Out;
        EXPECT_NE(outcome.Out.find(c.Named), std::string::npos) << outcome.Out;
        EXPECT_EQ(Snapshot("src"), before);
    }
}

// ---- The lost-and-found and the folder rules ----

class RecoverRulesTest : public testing_support::TempDirTest {};

// Builds the complete expected message file from its parts and compares all of it, so a stray byte
// before or after the dump fails as well.
TEST_F(RecoverRulesTest, SetAsideSlotIsDumpedInTheMessageFileFormat) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    Bytes data = testing_support::ReadFileBytes("src/usda6.RWZ");
    const int32_t length = usda6::OldRecordLength;
    const int32_t slot = FirstLiveSlots(data, length, 1).at(0);
    PutWord(data, int64_t{slot} * length, 2);  // a link the sound chain does not reach
    testing_support::WriteFileBytes("src/usda6.RWZ", data);

    const Outcome outcome = Recover();
    EXPECT_EQ(outcome.Status, tabletool::ExitProblems);
    EXPECT_EQ(outcome.Json.At("recordsSetAside").Number, 1);
    ASSERT_EQ(outcome.Json.At("setAside").Items.size(), 1u);
    EXPECT_EQ(outcome.Json.At("setAside").Items[0].At("slot").Number, slot);
    const Bytes message = testing_support::ReadFileBytes("out/usda6.MSG");
    // The reason is taken from the JSON report, so its wording is free, but the report and the
    // message file must agree on it.
    const std::string reason = outcome.Json.At("setAside").Items[0].At("reason").Text;
    const std::string head = "Slot: " + std::to_string(slot) + " set aside: " + reason + "\r\n" + std::string(DumpLine);
    Bytes expected(head.begin(), head.end());
    // Taken from the changed data: the dump must show the slot with the first word 2, not a
    // repaired one.
    const Bytes record = Slot(data, length, slot);
    expected.insert(expected.end(), record.begin(), record.end());
    // Going through std::string leaves out the terminating zero byte, which a loop over the
    // literal itself would append to the expected file.
    for (char c : std::string("\r\n\r\n")) expected.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(message, expected);
}

TEST_F(RecoverRulesTest, RefusedFoldersAndCommandLinesWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    fs::create_directories("taken");
    testing_support::WriteFileBytes("taken/USDA6.msg", {'x'});
    testing_support::WriteFileBytes("plain-file", {'x'});
    const FolderBytes before = Snapshot(".");
    for (std::string_view folder : {"src", "src/.", "taken", "plain-file"}) {
        SCOPED_TRACE(folder);
        const Outcome outcome = Recover(folder);
        EXPECT_EQ(outcome.Status, tabletool::ExitUsage);
        EXPECT_FALSE(outcome.Json.At("error").Text.empty());
    }
    std::ostringstream out, err;
    using Args = std::vector<std::string_view>;
    for (const Args& arguments : {Args{"recover", "src/usda6"}, Args{"recover", "src/usda6", "--to"},
                                  Args{"recover", "--to", "x"}, Args{"recover", "src/usda6", "--to", "x", "--limit", "3"}})
        EXPECT_EQ(tabletool::RunCommandLine(arguments, out, err), tabletool::ExitUsage);
    EXPECT_EQ(Snapshot("."), before);
    EXPECT_FALSE(fs::exists("x"));
}

// The table in a folder of a long absolute path, recovered into a folder beside it whose name
// starts as the table's: cut to the engine's 64 characters, "FOLDER/usda6.rescued/usda6" given
// the extension RWZ once named the source's own data file, which the new table's create
// deleted and emptied. The source stays byte for byte; the recovery is made.
TEST_F(RecoverRulesTest, LongPathRecoverLeavesTheSourceAndMakesTheCopy) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::New));
    fs::path folder = fs::current_path() / "source folder";
    while (folder.string().size() < 120) folder += "-long";
    fs::rename("src", folder);
    const FolderBytes before = Snapshot(folder);
    const std::string table = (folder / "usda6").string();
    const std::string to = (folder / "usda6.rescued").string();
    std::ostringstream out, err;
    const std::vector<std::string_view> arguments = {"recover", table, "--to", to, "--nutrient"};
    EXPECT_EQ(tabletool::RunCommandLine(arguments, out, err), tabletool::ExitSound) << out.str() << err.str();
    FolderBytes after = Snapshot(folder);
    for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind("usda6.rescued/", 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::exists(folder / "usda6.rescued" / "usda6.RWZ"));
    CheckNutrient((folder / "usda6.rescued" / "usda6").string());
    std::ostringstream checked;
    EXPECT_EQ(tabletool::Check(table, tabletool::CheckOptions{.Nutrient = true}, checked), tabletool::ExitSound)
        << checked.str();
}

TEST_F(RecoverRulesTest, NoUsableRecordLengthWithoutNutrientReadsNothing) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    Bytes data = testing_support::ReadFileBytes("src/usda6.RWZ");
    PutWord(data, 12, 3);
    testing_support::WriteFileBytes("src/usda6.RWZ", data);
    const Outcome outcome = Recover("out", /*nutrient=*/false);
    EXPECT_EQ(outcome.Status, tabletool::ExitNothingRecovered);
    EXPECT_NE(outcome.Json.At("error").Text.find("--nutrient"), std::string::npos);
    EXPECT_FALSE(fs::exists("out/usda6.RWZ"));
}

// The fuzz target's seeds, run through its check: the corpus stays meaningful and the check
// passes on tables the engine wrote.
TEST_F(RecoverRulesTest, FuzzSeedsPassTheFuzzCheck) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(fs::path(FUZZ_CORPUS_DIR) / "fuzz_recover"))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    // A missing or emptied corpus would otherwise let the loop pass without running a single seed.
    EXPECT_GE(inputs.size(), 8u);
    ASSERT_NO_FATAL_FAILURE(testing_support::StartEngine(8));
    for (const fs::path& input : inputs) {
        const Bytes bytes = testing_support::ReadFileBytes(input.string());
        // RunRecover returns a description of what went wrong; an empty text means the seed
        // passed.
        EXPECT_EQ(fuzz_recover::RunRecover(bytes), "") << input;
    }
    engine::ExitEngine();
}

TEST_F(RecoverRulesTest, CheckAdvisesRecoverForADamagedTable) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    std::ostringstream sound;
    EXPECT_EQ(tabletool::Check("src/usda6", tabletool::CheckOptions{}, sound), tabletool::ExitSound);
    // Advice on a sound table would send the user to a repair that is not needed, so its absence
    // is checked before the damage is made.
    EXPECT_EQ(sound.str().find("advice:"), std::string::npos) << sound.str();
    Bytes data = testing_support::ReadFileBytes("src/usda6.RWZ");
    data.resize(data.size() - 100);
    testing_support::WriteFileBytes("src/usda6.RWZ", data);
    std::ostringstream damaged;
    EXPECT_EQ(tabletool::Check("src/usda6", tabletool::CheckOptions{.Nutrient = true}, damaged), tabletool::ExitProblems);
    // The advice must be a command line ready to use: the table's path as given, and --nutrient
    // carried over from the check.
    EXPECT_NE(damaged.str().find("advice: tabletool recover src/usda6 --to FOLDER --nutrient"), std::string::npos)
        << damaged.str();
}

TEST_F(RecoverRulesTest, HelpDescribesTheCommand) {
    std::ostringstream out, err;
    const std::vector<std::string_view> arguments = {"recover", "--help"};
    EXPECT_EQ(tabletool::RunCommandLine(arguments, out, err), tabletool::ExitSound);
    for (std::string_view word : {"--to FOLDER", "--nutrient", "--json", "set aside", "Exit status"})
        EXPECT_NE(out.str().find(word), std::string::npos) << word;
}

// ---- The four faults a new user met, each as a named case ----

class RecoverFaultTest : public testing_support::TempDirTest {};

int32_t LiveCount(const Bytes& data, int32_t length) { return static_cast<int32_t>(LiveRecords(data, length).size()); }

// The header names the other nutrient length: the slots decide, and the report says so.
TEST_F(RecoverFaultTest, HeaderNamingTheOtherNutrientLengthLosesToTheSlots) {
    for (Layout layout : {Layout::Old, Layout::New}) {
        SCOPED_TRACE(layout == Layout::Old ? "447-byte table, header says 550" : "550-byte table, header says 447");
        fs::remove_all("src");
        fs::remove_all("out");
        ASSERT_NO_FATAL_FAILURE(MakeSource(layout));
        const int32_t length = LengthOf(layout);
        const int32_t other = layout == Layout::Old ? usda6::NewRecordLength : usda6::OldRecordLength;
        Bytes data = testing_support::ReadFileBytes("src/usda6.RWZ");
        PutWord(data, 12, other);
        testing_support::WriteFileBytes("src/usda6.RWZ", data);

        const Outcome outcome = Recover();
        EXPECT_EQ(outcome.Status, tabletool::ExitProblems) << outcome.Out;
        EXPECT_EQ(outcome.Json.At("recordLength").Number, length);
        EXPECT_FALSE(outcome.Json.At("recordLengthAgrees").Boolean);
        EXPECT_NE(outcome.Json.At("recordLengthFrom").Text.find("the header says " + std::to_string(other) +
                                                               ", the slots are " + std::to_string(length) + " bytes"),
                  std::string::npos)
            << outcome.Out;
        EXPECT_EQ(outcome.Json.At("slotsUnreadable").Number, 0);
        EXPECT_EQ(outcome.Json.At("recordsKept").Number, LiveCount(data, length));
        ExpectRecordsRecovered({data, data, {}, {}}, length);
        ExpectSoundResult(layout);
    }
}

// One bit in FreeCount and one in a live record's first word: the record reads as a link the
// broken chain does not prove, so it is set aside, and the exit status says so. A chain whose
// count disagrees proves no slot deleted (a damaged link can lead it through a live record), so
// its slots are dumped beside the record rather than dropped.
TEST_F(RecoverFaultTest, TwoFlippedBitsSetTheRecordAsideWithExitOne) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    const int32_t length = usda6::OldRecordLength;
    const Bytes pristine = testing_support::ReadFileBytes("src/usda6.RWZ");
    Bytes data = pristine;
    const int32_t victim = FirstLiveSlots(data, length, 1).at(0);
    data[4] ^= 0x10;                                           // FreeCount
    data[static_cast<size_t>(int64_t{victim} * length)] ^= 0x02;  // the live record's first word: 2
    testing_support::WriteFileBytes("src/usda6.RWZ", data);

    const Outcome outcome = Recover();
    EXPECT_EQ(outcome.Status, tabletool::ExitProblems) << outcome.Out;
    ASSERT_EQ(outcome.Json.At("setAside").Items.size(), 7u) << outcome.Out;  // the victim and the chain's 6
    std::vector<double> setAside;
    for (const auto& item : outcome.Json.At("setAside").Items) setAside.push_back(item.At("slot").Number);
    EXPECT_NE(std::find(setAside.begin(), setAside.end(), victim), setAside.end()) << outcome.Out;
    EXPECT_EQ(outcome.Json.At("deletedSlots").Number, 0);
    const std::vector<Bytes> dumps = Dumps(testing_support::ReadFileBytes("out/usda6.MSG"), length);
    EXPECT_EQ(dumps.size(), 7u);
    EXPECT_NE(std::find(dumps.begin(), dumps.end(), Slot(data, length, victim)), dumps.end());
    ExpectRecordsRecovered({pristine, data, {victim}, {}}, length);
    ExpectSoundResult(Layout::Old);
}

// An old-layout file cut in half and filled with zeros to its length: the zero slots are
// counted, never written as records nor dumped.
TEST_F(RecoverFaultTest, ZeroSlotsAreNoNutrientRecords) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    const int32_t length = usda6::OldRecordLength;
    const Bytes pristine = testing_support::ReadFileBytes("src/usda6.RWZ");
    Bytes data = pristine;
    const int32_t keptSlots = WholeSlots(data, length) / 2;
    std::fill(data.begin() + static_cast<std::ptrdiff_t>((int64_t{keptSlots} + 1) * length), data.end(), uint8_t{0});
    testing_support::WriteFileBytes("src/usda6.RWZ", data);

    const Outcome outcome = Recover();
    const int32_t zeros = WholeSlots(data, length) - keptSlots;
    EXPECT_EQ(outcome.Json.At("zeroSlots").Number, zeros) << outcome.Out;
    const Bytes result = testing_support::ReadFileBytes("out/usda6.RWZ");
    EXPECT_EQ(LiveCount(result, length), LiveCount(data, length) - zeros);
    for (const Bytes& record : LiveRecords(result, length)) EXPECT_NE(record, Bytes(static_cast<size_t>(length), 0));
    for (const Bytes& dump : Dumps(testing_support::ReadFileBytes("out/usda6.MSG"), length))
        EXPECT_NE(dump, Bytes(static_cast<size_t>(length), 0));
    std::vector<int32_t> zeroed;
    for (int32_t slot = keptSlots + 1; slot <= WholeSlots(data, length); ++slot) zeroed.push_back(slot);
    ExpectRecordsRecovered({pristine, data, {}, zeroed}, length);
    ExpectSoundResult(Layout::Old);
}

// The report's paths are the folder's own bytes: UTF-8 as it is, a byte that is no UTF-8 as
// \udcXX; parsed back, either names the folder.
TEST_F(RecoverFaultTest, JsonPathsNameTheFolderTheyWereGiven) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    const std::string folder = "Sicherung \xc3\xbcmlaut";
    const Outcome outcome = Recover(folder);
    EXPECT_EQ(outcome.Status, tabletool::ExitSound) << outcome.Out;
    // UTF-8 on every host (a plain char path on Windows would be read in the ANSI code page).
    EXPECT_EQ(outcome.Json.At("recoveredTable").Text, tabletool::TextOf(tabletool::PathOf(folder) / "usda6"));
    EXPECT_TRUE(fs::exists(tabletool::PathOf(outcome.Json.At("recoveredTable").Text + ".RWZ")));
    const std::string separator = fs::path::preferred_separator == '/' ? "/" : "\\\\";  // as JSON writes it
#if !defined(_WIN32)  // Windows names are UTF-16: a name there has no byte that is no UTF-8
    const std::string raw = Recover("raw2 \xfc").Out;
    EXPECT_NE(raw.find("raw2 \\udcfc/usda6"), std::string::npos) << raw;
#endif
    const std::string utf8 = Recover("utf8 \xc3\xbc").Out;
    EXPECT_NE(utf8.find("utf8 \xc3\xbc" + separator + "usda6"), std::string::npos) << utf8;
}

// An undamaged table is proven whole, with or without the nutrient option.
TEST_F(RecoverFaultTest, UndamagedTablesExitZero) {
    for (Layout layout : {Layout::Old, Layout::New}) {
        fs::remove_all("src");
        ASSERT_NO_FATAL_FAILURE(MakeSource(layout));
        for (bool nutrient : {true, false}) {
            SCOPED_TRACE(std::string(layout == Layout::Old ? "old" : "new") + (nutrient ? ", --nutrient" : ""));
            fs::remove_all("out");
            const Outcome outcome = Recover("out", nutrient);
            EXPECT_EQ(outcome.Status, tabletool::ExitSound) << outcome.Out;
            EXPECT_TRUE(outcome.Json.At("unproven").Items.empty());
        }
    }
}

// ---- Files past 2 GiB and 4 GiB ----

// A sound old-layout table padded with a hole to 3 GiB or 5 GiB (sparse: no disk used): recover
// reads it whole with 64-bit offsets, counts the zero slots and writes only the records.
TEST_F(RecoverFaultTest, SparseTablesPastTwoAndFourGiBRecoverSmall) {
    ASSERT_NO_FATAL_FAILURE(MakeSource(Layout::Old));
    const int32_t length = usda6::OldRecordLength;
    const Bytes data = testing_support::ReadFileBytes("src/usda6.RWZ");
    struct Padding {
        int64_t Size;
        bool Nutrient;
    };
    for (const Padding padding : {Padding{int64_t{3} << 30, true}, Padding{int64_t{5} << 30, false}}) {
        SCOPED_TRACE(std::to_string(padding.Size >> 30) + " GiB" + (padding.Nutrient ? ", --nutrient" : ""));
        fs::remove_all("out");
        testing_support::WriteFileBytes("src/usda6.RWZ", data);
        fs::resize_file("src/usda6.RWZ", static_cast<uintmax_t>(padding.Size));
        std::ostringstream checked;
        const int checkStatus = tabletool::Check("src/usda6", tabletool::CheckOptions{.Nutrient = padding.Nutrient}, checked);
        EXPECT_TRUE(checkStatus == tabletool::ExitProblems || checkStatus == tabletool::ExitUnreadable) << checked.str();

        const Outcome outcome = Recover("out", padding.Nutrient);
        EXPECT_TRUE(outcome.Status == tabletool::ExitSound || outcome.Status == tabletool::ExitProblems) << outcome.Out;
        EXPECT_EQ(outcome.Json.At("recordsKept").Number, LiveCount(data, length)) << outcome.Out;
        EXPECT_EQ(outcome.Json.At("recordsSetAside").Number, 0);
        const int64_t slots = padding.Size / length - 1;
        EXPECT_EQ(outcome.Json.At("zeroSlots").Number,
                  static_cast<double>(slots - WholeSlots(data, length) + (padding.Size % length != 0 ? 1 : 0)));
        EXPECT_EQ(static_cast<int64_t>(fs::file_size("out/usda6.RWZ")), (int64_t{LiveCount(data, length)} + 1) * length);
        EXPECT_FALSE(fs::exists("out/usda6.MSG"));
        EXPECT_EQ(static_cast<int64_t>(fs::file_size("src/usda6.RWZ")), padding.Size) << "the source changed";
    }
    fs::remove("src/usda6.RWZ");
}

// ---- The damage generator ----

// Seeds whose cases found faults while the generator was written, each kept with its layout
// (the generator's index: 0 old, 1 new): a length taken from samples of zeros, garbage padding
// outweighing the records in the length's evidence, and (found by fuzz_recover_damage) a zero
// slot with one bit flipped in its first word written as an all-zero record, and a live record
// that a broken free chain runs through (the header's FreeHead and the record's first word both
// damaged) taken for a deleted slot; then three short files (one or two slots left after a cut)
// whose one sample at the other nutrient length outweighed the header's length by its share, and
// one whose only record (its first word damaged, the header's length garbage) was no evidence,
// and one whose header length a bit flip moved off 550 and whose evidence was even.
struct FoundSeed {
    uint64_t Seed;
    size_t Layout;
};
constexpr FoundSeed FoundSeeds[] = {{557, 1},  {2558, 0}, {3883, 1}, {7963, 1}, {9413, 1},
                                    {4841365523411248, 0}, {173108072749687252, 0}, {12804210592339590912u, 1},
                                    {1297079574562094487, 0}, {68706286691745737, 1}, {17765021575720992971u, 1},
                                    {14948983573799319178u, 1}};

// The first seed: RECOVER_DAMAGE_FIRST when set (to replay a case), else 1.
uint64_t FirstGeneratorSeed() {
    const char* text = std::getenv("RECOVER_DAMAGE_FIRST");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 1;
}

// Cases per run: RECOVER_DAMAGE_CASES when set; fewer under the sanitizers and on Windows (wine).
int GeneratorCases() {
    if (const char* text = std::getenv("RECOVER_DAMAGE_CASES")) return std::max(1, std::atoi(text));
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
    return 150;
#else
    return 1200;
#endif
}

class RecoverGeneratorTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (size_t n = 0; n < tables.size(); ++n) {
            std::string error;
            ASSERT_TRUE(recover_damage::MakePristine(n == 0 ? recover_damage::Layout::Old : recover_damage::Layout::New,
                                                     SAMPLE_FOODS_TSV, 200, tables[n], error))
                << error;
        }
    }
    std::array<recover_damage::Pristine, 2> tables;
};

TEST_F(RecoverGeneratorTest, SeedsThatFoundFaultsHold) {
    for (const FoundSeed& found : FoundSeeds) {
        const recover_damage::CaseOutcome outcome = recover_damage::RunCase(tables[found.Layout], found.Seed);
        EXPECT_EQ(outcome.Violation, "") << "seed " << found.Seed << ": " << outcome.Damage;
    }
}

TEST_F(RecoverGeneratorTest, SeededDamagesKeepRecoversPromises) {
    EXPECT_FALSE(tables[0].Pending.empty());
    EXPECT_FALSE(tables[1].Pending.empty());
    int controls = 0, problems = 0, journals = 0;
    const uint64_t first = FirstGeneratorSeed();
    for (uint64_t seed = first; seed < first + static_cast<uint64_t>(GeneratorCases()); ++seed) {
        const recover_damage::CaseOutcome outcome = recover_damage::RunCase(tables[seed % 2], seed);
        EXPECT_EQ(outcome.Violation, "") << "seed " << seed << (seed % 2 == 0 ? " (old layout): " : " (new layout): ")
                                         << (outcome.Control ? "control" : outcome.Damage);
        controls += outcome.Control;
        journals += outcome.Journal;
        problems += outcome.Status == tabletool::ExitProblems;
    }
    if (GeneratorCases() >= 50) {  // a full run meets both (a replay of a few seeds need not)
        EXPECT_GT(controls, 0);
        EXPECT_GT(problems, 0);
        EXPECT_GT(journals, 0);
    }
}

}  // namespace
