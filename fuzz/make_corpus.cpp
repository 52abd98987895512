// Writes the seed corpora of the fuzz targets: tables the engine itself wrote, framed as the
// harness reads its inputs (fuzz/harness.h).
//
//   make_corpus <output folder>     -> <output folder>/<target>/<seed name>
//
// Tables (name "fz", records of 32 bytes laid out like the utility's records: the deletion word,
// a short string of up to 4 characters at 4 for key 2, a short string of up to 8 characters at
// 10 for key 1):
//   two-keys       key 1 of length 8 with duplicates, key 2 of length 4 without; 300 records,
//                  40 of them deleted with their keys (free slots, free pages)
//   small-pages    the same keys with 4 items per page (deep trees of tiny pages); 120 records,
//                  30 deleted
//   crash-*        small-pages opened in journal mode, one operation whose commit (the cut of the
//                  journal) failed, the table then dropped as by a stopped program: the journal
//                  holds the operation's before-images
//   clean-end      a journal in the clean form (reserved byte, end marker, d bytes)
//   no-keys        no index file; 50 records, 10 deleted
//   long-key       one key of length 100; 80 entries
//   empty          two keys, no records
//   variable-*     no keys; variable-length records (the same layout at their start, 10 to 300
//                  bytes) written as chains of 40- or 21-byte slots, some chains deleted
// The files are written in a private temporary folder, read back and removed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/format.h"
#include "engine/journal.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "fuzz/harness.h"
#include "maintenance/buffered_io.h"

using namespace engine;
using fuzz_harness::Bytes;
using fuzz_harness::TableInput;

namespace {

constexpr int32_t RecordLength = 32;

void Require(bool condition, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "make_corpus: %s (status %d)\n", what.c_str(), StatusCode);
    std::exit(1);
}

Bytes ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void RemoveTable() {
    for (const char* extension : {"RWZ", "IX", "DIA", "SAV", "MSG"}) std::filesystem::remove(std::string("fz.") + extension);
}

// The current files of table fz, framed with the given options and script.
TableInput Harvest() {
    TableInput input;
    input.Data = ReadAll("fz.RWZ");
    input.HasIndex = std::filesystem::exists("fz.IX");
    input.HasJournal = std::filesystem::exists("fz.DIA");
    if (input.HasIndex) input.Index = ReadAll("fz.IX");
    if (input.HasJournal) input.Journal = ReadAll("fz.DIA");
    return input;
}

std::string Key1(int i) { return "n" + std::to_string(i % 53 * 7 + 1000); }  // duplicates
std::string Key2(int i) {
    std::string key;
    for (int n = i + 1; n > 0; n /= 36) key.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    return key;
}

Bytes MakeRecord(int i) {
    Bytes record(RecordLength, 0);
    std::string k2 = Key2(i), k1 = Key1(i);
    record[4] = static_cast<uint8_t>(k2.size());
    std::copy(k2.begin(), k2.end(), record.begin() + 5);
    record[10] = static_cast<uint8_t>(k1.size());
    std::copy(k1.begin(), k1.end(), record.begin() + 11);
    for (size_t b = 11 + k1.size(); b < record.size(); ++b) record[b] = static_cast<uint8_t>(i + b);
    return record;
}

KeyDefinitions TwoKeys() {
    KeyDefinitions keys{};
    keys[0] = {8, 1};
    keys[1] = {4, 0};
    return keys;
}

TableHandle* OpenFz(bool journal) {
    TableHandle* table = nullptr;
    OpenTable(table, "fz", {.UseJournal = journal});
    Require(StatusOk, "open");
    return table;
}

void CloseFz(TableHandle*& table) {
    CloseTable(table);
    Require(StatusOk, "close");
}

// Adds records first..last-1 with both keys (or only key 1 when the table has one key).
void AddRecords(TableHandle* table, int first, int last) {
    for (int i = first; i < last; ++i) {
        Bytes record = MakeRecord(i);
        int32_t number = 0;
        AddRecord(*table, number, record);
        Require(StatusOk, "AddRecord");
        if (table->KeyCount >= 1) {
            std::string key = table->Headers[1].KeyLength == 100 ? std::string(60 + i % 40, 'k') + std::to_string(i) : Key1(i);
            AddKey(table, 1, number, key.substr(0, table->Headers[1].KeyLength));
            Require(StatusOk, "AddKey 1");
        }
        if (table->KeyCount >= 2) {
            AddKey(table, 2, number, Key2(i));
            Require(StatusOk, "AddKey 2");
        }
    }
}

// Deletes every step-th record from `first` with its keys.
void DeleteRecords(TableHandle* table, int first, int last, int step) {
    for (int i = first; i < last; i += step) {
        int32_t number = i + 1;
        if (table->KeyCount >= 2) {
            DeleteKey(table, 2, number, Key2(i));
            Require(StatusOk, "DeleteKey 2");
        }
        if (table->KeyCount >= 1 && table->Headers[1].KeyLength == 8) {
            DeleteKey(table, 1, number, Key1(i));
            Require(StatusOk, "DeleteKey 1");
        }
        DeleteRecord(table, number);
        Require(StatusOk, "DeleteRecord");
    }
}

void BuildTwoKeys() {
    RemoveTable();
    CreateTable("fz", RecordLength, 2, TwoKeys());
    Require(StatusOk, "create two-keys");
    TableHandle* table = OpenFz(false);
    AddRecords(table, 0, 300);
    DeleteRecords(table, 3, 300, 7);
    CloseFz(table);
}

// Key headers of a fresh two-key table rewritten for `items` items per page.
void ShrinkPages(int items) {
    const int lengths[2] = {8, 4};
    const uint8_t duplicates[2] = {1, 0};
    Bytes row;
    for (int k = 0; k < 2; ++k) {
        const int32_t slotSize = PageBytes(lengths[k], items);
        Bytes column(static_cast<size_t>(slotSize), 0);
        PutI32(column, header_offset::FreeHead, -1);
        PutI32(column, header_offset::SlotSize, slotSize);
        column[header_offset::AllowDuplicates] = duplicates[k];
        PutU16(column, header_offset::ItemsPerPage, static_cast<uint16_t>(items));
        row.insert(row.end(), column.begin(), column.end());
    }
    WriteAll("fz.IX", row);
}

void BuildSmallPages() {
    RemoveTable();
    CreateTable("fz", RecordLength, 2, TwoKeys());
    Require(StatusOk, "create small-pages");
    ShrinkPages(4);
    TableHandle* table = OpenFz(false);
    AddRecords(table, 0, 120);
    DeleteRecords(table, 5, 120, 4);
    CloseFz(table);
}

// Runs one operation in journal mode whose final cut of the journal fails, then drops the table
// without writing anything more.
template <typename Operation>
void CrashDuring(Operation operation) {
    TableHandle* table = OpenFz(true);
    ArmOsFault({.Call = OsCall::Truncate, .Nth = 1, .FromThenOn = true});
    operation(table);
    bool fired = OsFaultFired();
    DisarmOsFaults();
    Require(fired, "the commit of the crashed operation did not fail");
    FileClose(table->JournalFile);
    CloseTableFiles(table);
    ResetStatus();
}

void BuildLongKey() {
    RemoveTable();
    KeyDefinitions keys{};
    keys[0] = {100, 0};
    CreateTable("fz", RecordLength, 1, keys);
    Require(StatusOk, "create long-key");
    TableHandle* table = OpenFz(false);
    AddRecords(table, 0, 80);
    CloseFz(table);
}

void BuildNoKeys() {
    RemoveTable();
    CreateTable("fz", RecordLength, 0, KeyDefinitions{});
    Require(StatusOk, "create no-keys");
    TableHandle* table = OpenFz(false);
    AddRecords(table, 0, 50);
    DeleteRecords(table, 2, 50, 5);
    CloseFz(table);
}

void BuildEmpty() {
    RemoveTable();
    CreateTable("fz", RecordLength, 2, TwoKeys());
    Require(StatusOk, "create empty");
}

Bytes VariableRecord(int i) {
    Bytes record = MakeRecord(i);
    record.resize(static_cast<size_t>(10 + (i * 37) % 290), static_cast<uint8_t>(i));
    return record;
}

void BuildVariable(int32_t slotLength, int records) {
    RemoveTable();
    CreateTable("fz", slotLength, 0, KeyDefinitions{});
    Require(StatusOk, "create variable");
    TableHandle* table = OpenFz(false);
    std::vector<int32_t> starts;
    for (int i = 0; i < records; ++i) {
        starts.push_back(table->Headers[0].HighestSlot + 1);
        Bytes record = VariableRecord(i);
        WriteVariableRecord(*table, record.data(), static_cast<uint16_t>(record.size()));
        Require(StatusOk, "WriteVariableRecord");
    }
    for (size_t i = 3; i < starts.size(); i += 9) {
        DeleteRecordChain(table, starts[i]);
        Require(StatusOk, "DeleteRecordChain");
    }
    CloseFz(table);
}

Bytes ScriptBytes(unsigned seed, size_t length) {
    std::mt19937 random(seed);
    Bytes script(length);
    for (auto& b : script) b = static_cast<uint8_t>(random());
    return script;
}

struct Seed {
    std::string Name;
    TableInput Input;
};

std::vector<Seed> BuildSeeds() {
    std::vector<Seed> seeds;
    auto keep = [&](const std::string& name) { seeds.push_back({name, Harvest()}); };

    BuildTwoKeys();
    keep("two-keys");
    {
        // The clean journal form: reserved byte, end marker, d = (KeyCount + 1) / 8 + 1 bytes.
        Bytes journal{0};
        journal.push_back(JournalEndKind & 0xFF);
        journal.push_back(JournalEndKind >> 8);
        journal.push_back(0);
        WriteAll("fz.DIA", journal);
        keep("clean-end");
        std::filesystem::remove("fz.DIA");
    }
    BuildSmallPages();
    keep("small-pages");
    const std::filesystem::path saved = "saved";
    std::filesystem::create_directory(saved);
    for (const char* extension : {"RWZ", "IX"})
        std::filesystem::copy_file(std::string("fz.") + extension, saved / (std::string("fz.") + extension),
                                   std::filesystem::copy_options::overwrite_existing);
    auto restoreSmallPages = [&] {
        RemoveTable();
        for (const char* extension : {"RWZ", "IX"})
            std::filesystem::copy_file(saved / (std::string("fz.") + extension), std::string("fz.") + extension);
    };

    restoreSmallPages();
    CrashDuring([](TableHandle* t) { AddKey(t, 2, 500, "zzz"); });
    keep("crash-addkey");
    restoreSmallPages();
    CrashDuring([](TableHandle* t) { AddKey(t, 1, 501, Key1(5)); });
    keep("crash-addkey-duplicate");
    restoreSmallPages();
    CrashDuring([](TableHandle* t) { DeleteKey(t, 2, 1, Key2(0)); });
    keep("crash-deletekey");
    restoreSmallPages();
    CrashDuring([](TableHandle* t) {
        Bytes record = MakeRecord(999);
        int32_t number = 0;
        AddRecord(*t, number, record);
    });
    keep("crash-addrecord");
    restoreSmallPages();
    CrashDuring([](TableHandle* t) { DeleteRecord(t, 2); });
    keep("crash-deleterecord");
    std::filesystem::remove_all(saved);

    BuildNoKeys();
    keep("no-keys");
    BuildLongKey();
    keep("long-key");
    BuildEmpty();
    keep("empty");
    BuildVariable(40, 60);
    keep("variable-chains");
    BuildVariable(21, 30);
    keep("variable-small-slots");
    RemoveTable();
    return seeds;
}

// Seeds of fuzz_recover beyond the shared ones: nutrient-shaped tables (447-byte records, no
// keys) as the utility's old layout has them, whole, with the header's record length lost, and
// as a saved copy beside the partial 550-byte data file of a stopped restructure.
constexpr int32_t OldNutrientLength = 447;
constexpr int32_t NewNutrientLength = 550;

std::vector<Seed> BuildRecoverSeeds() {
    RemoveTable();
    CreateTable("fz", OldNutrientLength, 0, KeyDefinitions{});
    Require(StatusOk, "create nutrient");
    TableHandle* table = OpenFz(false);
    for (int i = 0; i < 12; ++i) {
        Bytes record = MakeRecord(i);
        record.resize(OldNutrientLength, static_cast<uint8_t>(i));
        int32_t number = 0;
        AddRecord(*table, number, record);
        Require(StatusOk, "AddRecord nutrient");
    }
    DeleteRecords(table, 3, 12, 4);
    CloseFz(table);
    std::vector<Seed> seeds;
    seeds.push_back({"nutrient-old", Harvest()});
    TableInput lengthLost = seeds.back().Input;
    PutI32(lengthLost.Data, 12, 0);
    seeds.push_back({"nutrient-length-lost", lengthLost});
    TableInput savedCopy = seeds.back().Input;
    savedCopy.Journal = seeds.front().Input.Data;  // the saved copy, framed as the third file
    savedCopy.HasJournal = true;
    savedCopy.HasIndex = false;
    savedCopy.Data.assign(static_cast<size_t>(NewNutrientLength) * 2, 0);
    PutI32(savedCopy.Data, 0, -1);
    PutI32(savedCopy.Data, 8, 9);
    PutI32(savedCopy.Data, 12, NewNutrientLength);
    seeds.push_back({"nutrient-saved-copy", savedCopy});
    RemoveTable();
    return seeds;
}

// Seeds are named <prefix><table>.
void WriteTarget(const std::filesystem::path& folder, const std::vector<Seed>& seeds, uint8_t options,
                 size_t scriptLength, unsigned salt, const std::string& prefix = "") {
    std::filesystem::create_directories(folder);
    unsigned n = salt;
    for (const Seed& seed : seeds) {
        TableInput input = seed.Input;
        input.Options = options;
        input.Script = ScriptBytes(++n, scriptLength);
        WriteAll(folder / (prefix + seed.Name), fuzz_harness::JoinInput(input));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <output folder>\n");
        return 2;
    }
    const std::filesystem::path out = std::filesystem::absolute(argv[1]);
    std::string work = (std::filesystem::temp_directory_path() / "make-corpus-XXXXXX").string();
    Require(mkdtemp(work.data()) != nullptr, "mkdtemp");
    std::filesystem::current_path(work);
    Require(InitEngine(0, 8) != 0, "InitEngine");

    std::vector<Seed> seeds = BuildSeeds();
    auto named = [&](std::initializer_list<const char*> names) {
        std::vector<Seed> chosen;
        for (const char* name : names)
            for (const Seed& seed : seeds)
                if (seed.Name == name) chosen.push_back(seed);
        return chosen;
    };
    const auto fixed = named({"two-keys", "small-pages", "no-keys", "long-key", "empty"});
    const auto variable = named({"variable-chains", "variable-small-slots"});
    WriteTarget(out / "fuzz_open_check", seeds, 0, 64, 100);
    WriteTarget(out / "fuzz_journal", seeds, 0, 64, 200);
    // Maintenance options: bit 2 variable records, bit 3 restructure before the reindex, bit 4
    // the data laid out as a saved copy left by an interrupted restructure.
    WriteTarget(out / "fuzz_maintenance", fixed, 0x00, 64, 300);
    WriteTarget(out / "fuzz_maintenance", fixed, 0x08, 64, 400, "restructure-");
    WriteTarget(out / "fuzz_maintenance", named({"two-keys"}), 0x10, 64, 500, "saved-copy-");
    WriteTarget(out / "fuzz_maintenance", variable, 0x04, 64, 600);
    WriteTarget(out / "fuzz_maintenance", variable, 0x0C, 64, 700, "restructure-");
    // Variable chains: bit 2 without the read-ahead buffer, bit 3 journal mode for the deletions.
    WriteTarget(out / "fuzz_variable", variable, 0x00, 64, 800);
    WriteTarget(out / "fuzz_variable", variable, 0x0C, 64, 900, "direct-journal-");
    WriteTarget(out / "fuzz_variable", named({"no-keys", "two-keys"}), 0x00, 64, 1000);
    // Recover: bit 2 --nutrient, bit 3 the third file is a saved copy (fuzz/recover_harness.h).
    WriteTarget(out / "fuzz_recover", named({"two-keys", "no-keys", "crash-deleterecord", "crash-addkey", "clean-end"}),
                0x00, 0, 1100);
    const std::vector<Seed> nutrient = BuildRecoverSeeds();
    WriteTarget(out / "fuzz_recover", {nutrient[0], nutrient[1]}, 0x04, 0, 1200);
    WriteTarget(out / "fuzz_recover", {nutrient[2]}, 0x0C, 0, 1300);

    ExitEngine();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    return 0;
}
