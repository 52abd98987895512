// Harness of the fuzz targets (framing and scenarios in harness.h).
//
// What every run checks, beside the sanitizers:
//   - after every public operation StatusOk is false exactly when StatusCode is nonzero;
//   - a handle is written only by a successful open;
//   - a read-only open changes no byte of any file and refuses every modifying operation;
//   - a failed open leaves no journal it created itself;
//   - journal mode: after every successful operation, and after open and close, the journal is
//     one byte long;
//   - a key whose tree passes the index check before the operations is tracked by a model (its
//     entries, read in order): AddKey and DeleteKey succeed or refuse exactly as the model
//     says, and afterwards the tree still passes the check and holds the model's entries, also
//     after close and a read-only reopen;
//   - a data free chain that was sound stays sound;
//   - no table stays open and no file handle stays held after the run.
#include "fuzz/harness.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"

namespace fuzz_harness {

using namespace engine;

namespace {

constexpr size_t FrameHeaderSize = 7;
constexpr uint8_t ScenarioBit2 = 0x04;
constexpr uint8_t ScenarioBit3 = 0x08;
// Records read or written through the harness's own buffers stay below this length.
constexpr int32_t HarnessRecordLimit = 1 << 16;
// Record numbers of the model stay where the 32-bit differences of CompareEntries cannot wrap.
constexpr int32_t ModelRecordLimit = 1 << 30;

// ---- Script ----

class Script {
public:
    explicit Script(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    // 0..n-1 (0 when n is 0).
    int Below(int n) { return n <= 0 ? 0 : Byte() % n; }
    bool Exhausted() const { return at_ >= bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// ---- Files of the table in the current folder ----

std::string FileNameFor(const char* extension) { return std::string(TableName) + "." + extension; }

void WriteWholeFile(const std::string& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::optional<Bytes> ReadWholeFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

bool IsTableFile(const std::filesystem::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    std::string prefix = std::string(TableName) + ".";
    return name.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin(),
                                                     [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

using Snapshot = std::map<std::string, Bytes>;

Snapshot TakeSnapshot() {
    Snapshot snapshot;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(".", ec))
        if (IsTableFile(entry)) snapshot[entry.path().filename().string()] = ReadWholeFile(entry.path().string()).value_or(Bytes{});
    return snapshot;
}

void RemoveTableFiles() {
    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(".", ec))
        if (IsTableFile(entry)) doomed.push_back(entry.path());
    for (const auto& path : doomed) std::filesystem::remove(path, ec);
}

void LayOutFiles(const TableInput& input) {
    RemoveTableFiles();
    WriteWholeFile(FileNameFor("RWZ"), input.Data);
    if (input.HasIndex) WriteWholeFile(FileNameFor("IX"), input.Index);
    if (input.HasJournal) WriteWholeFile(FileNameFor("DIA"), input.Journal);
}

int64_t FileLength(const std::string& name) {
    std::error_code ec;
    auto size = std::filesystem::file_size(name, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

int OpenDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// ---- Trace (FUZZ_TRACE set in the environment: every step on stderr, for triage) ----

bool Tracing() {
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    return on;
}

void Trace(const std::string& step) {
    if (Tracing()) std::fprintf(stderr, "  %s -> %s %d\n", step.c_str(), StatusOk ? "ok" : "failed", StatusCode);
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

// ---- Violations ----

class Run {
public:
    bool Check(bool condition, const std::string& what) {
        if (!condition && violation_.empty()) violation_ = what;
        return condition;
    }
    // After a public operation: StatusOk false exactly when StatusCode is nonzero.
    bool StatusConsistent(const char* operation) {
        return Check(StatusOk == (StatusCode == 0), std::string(operation) + " left StatusOk " +
                                                        (StatusOk ? "true" : "false") + " with code " +
                                                        std::to_string(StatusCode));
    }
    bool Failed() const { return !violation_.empty(); }
    const std::string& Violation() const { return violation_; }

private:
    std::string violation_;
};

std::string CodeText(const char* what) { return std::string(what) + " (code " + std::to_string(StatusCode) + ")"; }

// ---- Tree entries ----

struct Entry {
    std::string Key;
    int32_t Record = 0;
    auto operator<=>(const Entry&) const = default;
};

// Every entry of a tree that passed the index check, in order. False when a page cannot be read.
bool CollectEntries(TableHandle& table, uint16_t keyNumber, int32_t pageNumber, int depth, std::vector<Entry>& out) {
    if (depth > MaxTreeDepth) return false;
    const uint8_t* page = GetPage(table, pageNumber, keyNumber);
    if (page == nullptr) return false;
    const int count = std::min<int>(ItemCount(page), MaxItemsPerPage);
    const int32_t left = LeftChild(page);
    std::vector<std::pair<Entry, int32_t>> items;
    for (int i = 1; i <= count; ++i) {
        auto item = Item(page, i);
        size_t length = std::min<size_t>(item[ItemKey], MaxKeyLength);
        Entry entry{std::string(reinterpret_cast<const char*>(item.data() + ItemKey + 1), length),
                    GetI32(item, ItemRecordRef)};
        items.emplace_back(std::move(entry), GetI32(item, ItemChildPage));
    }
    if (left != 0 && !CollectEntries(table, keyNumber, left, depth + 1, out)) return false;
    for (auto& [entry, child] : items) {
        out.push_back(entry);
        if (child != 0 && !CollectEntries(table, keyNumber, child, depth + 1, out)) return false;
    }
    return true;
}

// The tree's entries when it passes the index check; nothing otherwise.
std::optional<std::vector<Entry>> SoundEntries(TableHandle& table, uint16_t keyNumber) {
    IndexCheckResult check = CheckIndex(table, keyNumber);
    if (!check.Sound) return std::nullopt;
    std::vector<Entry> entries;
    ResetStatus();
    int32_t root = table.Headers[keyNumber].RootPage;
    if (root != 0 && !CollectEntries(table, keyNumber, root, 1, entries)) return std::nullopt;
    ResetStatus();
    std::sort(entries.begin(), entries.end());
    return entries;
}

// ---- Model of one key ----

struct KeyModel {
    bool Tracked = false;
    bool Duplicates = false;
    int KeyLength = 0;
    std::vector<Entry> Entries;  // sorted

    bool SameEntry(const Entry& a, const Entry& b) const {
        return a.Key == b.Key && (!Duplicates || a.Record == b.Record);
    }
    std::vector<Entry>::iterator Find(const Entry& e) {
        return std::find_if(Entries.begin(), Entries.end(), [&](const Entry& x) { return SameEntry(x, e); });
    }
    void Insert(const Entry& e) { Entries.insert(std::upper_bound(Entries.begin(), Entries.end(), e), e); }
};

bool RecordsModelable(const std::vector<Entry>& entries) {
    return std::all_of(entries.begin(), entries.end(), [](const Entry& e) {
        return e.Record > -ModelRecordLimit && e.Record < ModelRecordLimit;
    });
}

std::vector<KeyModel> TrackKeys(TableHandle& table) {
    std::vector<KeyModel> models(static_cast<size_t>(table.KeyCount) + 1);
    for (uint16_t k = 1; k <= table.KeyCount; ++k) {
        KeyModel& model = models[k];
        model.Duplicates = table.Headers[k].AllowDuplicates != 0;
        model.KeyLength = table.Headers[k].KeyLength;
        auto entries = SoundEntries(table, k);
        if (!entries || (model.Duplicates && !RecordsModelable(*entries))) continue;
        model.Tracked = true;
        model.Entries = std::move(*entries);
    }
    return models;
}

void CheckModels(Run& run, TableHandle& table, std::vector<KeyModel>& models, const char* when) {
    for (uint16_t k = 1; k < models.size() && k <= table.KeyCount; ++k) {
        KeyModel& model = models[k];
        if (!model.Tracked) continue;
        auto entries = SoundEntries(table, k);
        std::string where = std::string(" ") + when + ", key " + std::to_string(k);
        if (!run.Check(entries.has_value(), "a sound index no longer passes the check" + where + ": " +
                                                CheckIndex(table, k).Problem))
            return;
        if (!run.Check(*entries == model.Entries, "the index does not hold the model's entries" + where + " (" +
                                                      std::to_string(entries->size()) + " found, " +
                                                      std::to_string(model.Entries.size()) + " expected)"))
            return;
    }
}

// ---- Data free chain ----

// Walks the data file's free chain, at most HighestSlot links. True when it ends at -1 after
// exactly FreeCount slots, every link in range and no slot twice.
bool DataChainSound(TableHandle& table) {
    const HeaderInfo& data = table.Headers[0];
    int32_t link = data.FreeHead;
    int32_t count = 0;
    std::vector<bool> seen(static_cast<size_t>(std::min<int64_t>(data.HighestSlot, 1 << 20)) + 1, false);
    ResetStatus();
    while (link != -1) {
        if (link < 1 || link > data.HighestSlot || static_cast<size_t>(link) >= seen.size() || seen[link]) return false;
        seen[link] = true;
        ++count;
        std::array<uint8_t, 4> word{};
        FileReadAt(table.DataFile, SlotAddress(table, 0, link), word);
        if (!StatusOk) {
            ResetStatus();
            return false;
        }
        link = GetI32(word, 0);
    }
    return count == data.FreeCount;
}

int32_t SlotFirstWord(TableHandle& table, int32_t slot) {
    std::array<uint8_t, 4> word{};
    ResetStatus();
    FileReadAt(table.DataFile, SlotAddress(table, 0, slot), word);
    bool ok = StatusOk;
    ResetStatus();
    return ok ? GetI32(word, 0) : -1;
}

// ---- Closing ----

// CloseTable; when it fails the table is dropped without writing (its files closed).
void CloseOrDrop(Run& run, TableHandle*& table, const char* what) {
    if (table == nullptr) return;
    CloseTable(table);
    run.StatusConsistent(what);
    if (StatusOk) {
        run.Check(table == nullptr, std::string(what) + " left the handle set");
        return;
    }
    if (table != nullptr && IsTableOpen(table)) {
        if (table->JournalFile.Handle != InvalidHandle) FileClose(table->JournalFile);
        CloseTableFiles(table);
    }
    table = nullptr;
    ResetStatus();
}

// ---- (a) read-only open ----

void ReadEveryRecord(TableHandle& table) {
    const HeaderInfo& data = table.Headers[0];
    if (data.SlotSize > HarnessRecordLimit) return;
    Bytes record(static_cast<size_t>(data.SlotSize));
    ResetStatus();
    for (int32_t r = 1; r <= data.HighestSlot; ++r) {
        FileReadAt(table.DataFile, SlotAddress(table, 0, r), record);
        if (!StatusOk) break;
    }
    ResetStatus();
}

void RefusesModification(Run& run, TableHandle* table) {
    DeleteRecord(table, 1);
    run.Check(StatusCode == CodeReadOnlyTable, CodeText("DeleteRecord on a read-only table was not refused"));
    AddKey(table, 1, 1, "a");
    run.Check(StatusCode == CodeReadOnlyTable, CodeText("AddKey on a read-only table was not refused"));
    DeleteKey(table, 1, 1, "a");
    run.Check(StatusCode == CodeReadOnlyTable, CodeText("DeleteKey on a read-only table was not refused"));
}

void OpenAndCheck(Run& run, const TableInput& input) {
    const Snapshot before = TakeSnapshot();
    const bool alternative = (input.Options & ScenarioBit2) != 0;
    const bool journalAsked = (input.Options & ScenarioBit3) != 0;
    TableHandle* table = nullptr;
    OpenTable(table, TableName, alternative ? 0 : 1, alternative ? 1 : 0, journalAsked ? 1 : 0, 0);
    run.StatusConsistent("OpenTable read-only");
    if (!StatusOk) {
        run.Check(table == nullptr, "a failed open wrote the handle");
    } else {
        for (uint16_t k = 1; k <= table->KeyCount; ++k) {
            IndexCheckResult check = CheckIndex(*table, k);
            if (check.Sound) run.Check(SoundEntries(*table, k).has_value(), "a sound index could not be read in order");
        }
        ReadEveryRecord(*table);
        DataChainSound(*table);
        run.Check(DataSlotCount(table) == table->Headers[0].HighestSlot + 1, "DataSlotCount disagrees with the header");
        RefusesModification(run, table);
        CloseOrDrop(run, table, "CloseTable read-only");
    }
    run.Check(TakeSnapshot() == before, "a read-only open changed the table's files");
}

// ---- (b) writable open, operations, close ----

enum Operation { OpAddKey, OpDeleteKey, OpAddRecord, OpDeleteRecord, OpCheckIndex, OperationCount };

struct Session {
    explicit Session(Run& run) : TheRun(run) {}
    Run& TheRun;
    TableHandle* Table = nullptr;
    bool Journal = false;
    std::vector<KeyModel> Models;
    bool DataTracked = false;
};

bool CleanRefusal(int32_t code) {
    switch (code) {
        case CodeKeyExists: case CodeKeyNotFound: case CodeKeyTooLong: case CodeBadKeyNumber:
        case CodeBadRecordNumber: case CodeRecordAlreadyFree: case CodeReadOnlyTable:
            return true;
        default:
            return false;
    }
}

void CheckJournalEmpty(Session& s, const std::string& after) {
    if (!s.Journal) return;
    s.TheRun.Check(FileLength(FileNameFor("DIA")) == 1, "the journal is not one byte long after " + after);
}

// A failure that may have left the files half changed: nothing is tracked from then on. In
// journal mode a failure is rolled back (10001..10004); only a failed rollback counts.
void AfterFailure(Session& s, uint16_t keyNumber) {
    if (CleanRefusal(StatusCode)) return;
    bool rolledBack = StatusCode >= CodeAddRecordRolledBack && StatusCode <= CodeDeleteKeyRolledBack;
    if (s.Journal && rolledBack) return;
    if (keyNumber == 0) {
        s.DataTracked = false;
        return;
    }
    if (keyNumber < s.Models.size()) s.Models[keyNumber].Tracked = false;
}

int32_t DrawRecord(Script& script) { return static_cast<int32_t>(script.U16()) - 8; }

Entry DrawEntry(Script& script, const KeyModel& model) {
    if (!model.Entries.empty() && script.Below(2) == 0) {
        Entry existing = model.Entries[static_cast<size_t>(script.Below(static_cast<int>(model.Entries.size())))];
        if (script.Below(2) == 0) existing.Record = DrawRecord(script);
        return existing;
    }
    Entry entry;
    int length = script.Below(model.KeyLength + 2);
    bool narrow = script.Below(2) == 0;
    for (int i = 0; i < length; ++i) {
        uint8_t c = script.Byte();
        entry.Key.push_back(static_cast<char>(narrow ? 'a' + c % 3 : c));
    }
    entry.Record = DrawRecord(script);
    return entry;
}

void DoAddKey(Session& s, Script& script) {
    uint16_t k = static_cast<uint16_t>(1 + script.Below(s.Table->KeyCount + 1));
    KeyModel none;
    none.KeyLength = MaxKeyLength;
    KeyModel& model = k < s.Models.size() ? s.Models[k] : none;
    Entry entry = DrawEntry(script, model);
    AddKey(s.Table, k, entry.Record, entry.Key);
    Trace("AddKey " + std::to_string(k) + " " + std::to_string(entry.Record) + " " + Quoted(entry.Key));
    if (!s.TheRun.StatusConsistent("AddKey")) return;
    if (StatusOk) CheckJournalEmpty(s, "AddKey");
    if (k > s.Table->KeyCount) {
        s.TheRun.Check(StatusCode == CodeBadKeyNumber, CodeText("AddKey with a key number above KeyCount"));
        return;
    }
    if (!model.Tracked) {
        if (!StatusOk) AfterFailure(s, k);
        return;
    }
    int32_t expected = 0;
    if (static_cast<int>(entry.Key.size()) > model.KeyLength)
        expected = CodeKeyTooLong;
    else if (model.Find(entry) != model.Entries.end())
        expected = CodeKeyExists;
    if (!s.TheRun.Check(StatusCode == expected, CodeText(("AddKey on a sound index, expected code " +
                                                          std::to_string(expected)).c_str()))) {
        AfterFailure(s, k);
        return;
    }
    if (StatusOk) model.Insert(entry);
}

void DoDeleteKey(Session& s, Script& script) {
    uint16_t k = static_cast<uint16_t>(1 + script.Below(s.Table->KeyCount + 1));
    KeyModel none;
    none.KeyLength = MaxKeyLength;
    KeyModel& model = k < s.Models.size() ? s.Models[k] : none;
    Entry entry = DrawEntry(script, model);
    DeleteKey(s.Table, k, entry.Record, entry.Key);
    Trace("DeleteKey " + std::to_string(k) + " " + std::to_string(entry.Record) + " " + Quoted(entry.Key));
    if (!s.TheRun.StatusConsistent("DeleteKey")) return;
    if (StatusOk) CheckJournalEmpty(s, "DeleteKey");
    if (k > s.Table->KeyCount) {
        s.TheRun.Check(StatusCode == CodeBadKeyNumber, CodeText("DeleteKey with a key number above KeyCount"));
        return;
    }
    if (!model.Tracked) {
        if (!StatusOk) AfterFailure(s, k);
        return;
    }
    auto found = model.Find(entry);
    int32_t expected = found == model.Entries.end() ? CodeKeyNotFound : 0;
    if (!s.TheRun.Check(StatusCode == expected, CodeText(("DeleteKey on a sound index, expected code " +
                                                          std::to_string(expected)).c_str()))) {
        AfterFailure(s, k);
        return;
    }
    if (StatusOk) model.Entries.erase(found);
}

void DoAddRecord(Session& s, Script& script) {
    const int32_t length = s.Table->Headers[0].SlotSize;
    if (length > HarnessRecordLimit) return;
    Bytes record(static_cast<size_t>(length), script.Byte());
    std::fill_n(record.begin(), 4, uint8_t{0});
    const int32_t head = s.Table->Headers[0].FreeHead;
    const int32_t highest = s.Table->Headers[0].HighestSlot;
    int32_t number = 0;
    AddRecord(*s.Table, number, record);
    Trace("AddRecord -> " + std::to_string(number));
    if (!s.TheRun.StatusConsistent("AddRecord")) return;
    if (!StatusOk) {
        AfterFailure(s, 0);
        return;
    }
    CheckJournalEmpty(s, "AddRecord");
    if (!s.DataTracked) return;
    s.TheRun.Check(number == (head != -1 ? head : highest + 1), "AddRecord did not take the free head or the next slot");
    s.TheRun.Check(SlotFirstWord(*s.Table, number) == 0, "a record added does not start with four zero bytes");
}

void DoDeleteRecord(Session& s, Script& script) {
    const int32_t highest = s.Table->Headers[0].HighestSlot;
    int32_t number = script.Below(4) == 0 ? script.Below(3) - 1 + (script.Below(2) ? highest : 0)
                                          : 1 + static_cast<int32_t>(script.U16() % (std::max(highest, 1)));
    int32_t word = number >= 1 && number <= highest ? SlotFirstWord(*s.Table, number) : 0;
    DeleteRecord(s.Table, number);
    Trace("DeleteRecord " + std::to_string(number));
    if (!s.TheRun.StatusConsistent("DeleteRecord")) return;
    if (StatusOk) CheckJournalEmpty(s, "DeleteRecord");
    if (number < 1 || number > highest) {
        s.TheRun.Check(StatusCode == CodeBadRecordNumber, CodeText("DeleteRecord outside 1..HighestSlot"));
        return;
    }
    if (!StatusOk) {
        if (s.DataTracked)
            s.TheRun.Check(word != 0 && StatusCode == CodeRecordAlreadyFree,
                           CodeText("DeleteRecord of a live slot in a sound data file failed"));
        AfterFailure(s, 0);
        return;
    }
    if (s.DataTracked) s.TheRun.Check(word == 0, "DeleteRecord took a slot that was already free");
}

void RunOperations(Session& s, Script& script) {
    const int count = 1 + script.Below(10);
    for (int i = 0; i < count && !s.TheRun.Failed(); ++i) {
        switch (script.Below(OperationCount)) {
            case OpAddKey: DoAddKey(s, script); break;
            case OpDeleteKey: DoDeleteKey(s, script); break;
            case OpAddRecord: DoAddRecord(s, script); break;
            case OpDeleteRecord: DoDeleteRecord(s, script); break;
            default:
                if (s.Table->KeyCount > 0) CheckIndex(*s.Table, static_cast<uint16_t>(1 + script.Below(s.Table->KeyCount)));
                break;
        }
    }
}

void JournalOperations(Run& run, const TableInput& input, Script& script) {
    Session s(run);
    s.Journal = (input.Options & ScenarioBit2) == 0;
    const bool journalBefore = FileLength(FileNameFor("DIA")) >= 0;
    OpenTable(s.Table, TableName, 0, 0, s.Journal ? 1 : 0, 0);
    Trace(std::string("OpenTable writable") + (s.Journal ? " journal" : ""));
    if (!run.StatusConsistent("OpenTable writable")) return;
    if (!StatusOk) {
        run.Check(s.Table == nullptr, "a failed open wrote the handle");
        if (!journalBefore) run.Check(FileLength(FileNameFor("DIA")) < 0, "a failed open left the journal it created");
        s.Table = nullptr;
        return;
    }
    CheckJournalEmpty(s, "OpenTable");
    if (!s.Journal) run.Check(FileLength(FileNameFor("DIA")) < 0, "a writable open without journal mode kept the journal");
    s.Models = TrackKeys(*s.Table);
    s.DataTracked = DataChainSound(*s.Table);
    if (Tracing()) {
        const HeaderInfo& d = s.Table->Headers[0];
        std::fprintf(stderr, "  data: FreeHead %d FreeCount %d HighestSlot %d SlotSize %d chain %s\n", d.FreeHead,
                     d.FreeCount, d.HighestSlot, d.SlotSize, s.DataTracked ? "sound" : "damaged");
        for (uint16_t k = 1; k <= s.Table->KeyCount; ++k) {
            const HeaderInfo& h = s.Table->Headers[k];
            std::fprintf(stderr, "  key %d: FreeHead %d FreeCount %d HighestSlot %d Root %d Entries %d M %d K %d %s\n", k,
                         h.FreeHead, h.FreeCount, h.HighestSlot, h.RootPage, h.EntryCount, h.ItemsPerPage, h.KeyLength,
                         s.Models[k].Tracked ? "tracked" : "untracked");
        }
    }

    RunOperations(s, script);
    CheckModels(run, *s.Table, s.Models, "after the operations");
    if (s.DataTracked) run.Check(DataChainSound(*s.Table), "a sound data free chain was damaged");

    CloseTable(s.Table);
    Trace("CloseTable");
    run.StatusConsistent("CloseTable");
    bool closed = StatusOk;
    if (!closed) {
        for (auto& model : s.Models) model.Tracked = false;
        CloseOrDrop(run, s.Table, "CloseTable");
    }
    if (closed && s.Journal) run.Check(FileLength(FileNameFor("DIA")) == 1, "the journal is not one byte long after close");
    if (!closed || run.Failed()) return;

    TableHandle* reopened = nullptr;
    OpenTable(reopened, TableName, 1, 0, 0, 0);
    Trace("OpenTable read-only again");
    run.StatusConsistent("OpenTable after close");
    if (!run.Check(StatusOk, CodeText("a table closed cleanly could not be opened again"))) return;
    CheckModels(run, *reopened, s.Models, "after close and reopen");
    CloseOrDrop(run, reopened, "CloseTable after reopen");
}

// ---- Process ----

std::string TempFolder;

void RemoveTempFolder() {
    if (TempFolder.empty()) return;
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(TempFolder, ec);
}

}  // namespace

TableInput SplitInput(std::span<const uint8_t> input) {
    TableInput result;
    if (input.size() < FrameHeaderSize) {
        result.Data.assign(input.begin(), input.end());
        return result;
    }
    result.Options = input[0];
    result.HasIndex = (result.Options & NoIndexFile) == 0;
    result.HasJournal = (result.Options & NoJournalFile) == 0;
    size_t at = FrameHeaderSize;
    auto take = [&](size_t lengthField, Bytes& into) {
        size_t length = std::min<size_t>(GetU16(input, lengthField), input.size() - at);
        into.assign(input.begin() + static_cast<ptrdiff_t>(at), input.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
    };
    take(1, result.Data);
    take(3, result.Index);
    take(5, result.Journal);
    result.Script.assign(input.begin() + static_cast<ptrdiff_t>(at), input.end());
    return result;
}

Bytes JoinInput(const TableInput& input) {
    Bytes out(FrameHeaderSize);
    uint8_t options = static_cast<uint8_t>(input.Options & ~(NoIndexFile | NoJournalFile));
    if (!input.HasIndex) options |= NoIndexFile;
    if (!input.HasJournal) options |= NoJournalFile;
    out[0] = options;
    PutU16(out, 1, static_cast<uint16_t>(std::min<size_t>(input.Data.size(), UINT16_MAX)));
    PutU16(out, 3, static_cast<uint16_t>(std::min<size_t>(input.Index.size(), UINT16_MAX)));
    PutU16(out, 5, static_cast<uint16_t>(std::min<size_t>(input.Journal.size(), UINT16_MAX)));
    out.insert(out.end(), input.Data.begin(), input.Data.begin() + GetU16(out, 1));
    out.insert(out.end(), input.Index.begin(), input.Index.begin() + GetU16(out, 3));
    out.insert(out.end(), input.Journal.begin(), input.Journal.begin() + GetU16(out, 5));
    out.insert(out.end(), input.Script.begin(), input.Script.end());
    return out;
}

const char* TargetName(Scenario scenario) {
    switch (scenario) {
        case Scenario::OpenAndCheck: return "fuzz_open_check";
        case Scenario::JournalOperations: return "fuzz_journal";
        case Scenario::Maintenance: return "fuzz_maintenance";
        case Scenario::VariableChains: return "fuzz_variable";
    }
    return "";
}

std::string RunScenario(Scenario scenario, std::span<const uint8_t> input) {
    const TableInput table = SplitInput(input);
    const int descriptors = OpenDescriptorCount();
    LayOutFiles(table);
    Run run;
    Script script(table.Script);
    switch (scenario) {
        case Scenario::OpenAndCheck: OpenAndCheck(run, table); break;
        case Scenario::JournalOperations: JournalOperations(run, table, script); break;
        case Scenario::Maintenance: break;
        case Scenario::VariableChains: break;
    }
    run.Check(OpenTableCount() == 0, "a table was left open");
    if (OpenTableCount() != 0) CloseAllTables();
    ResetStatus();
    run.Check(OpenDescriptorCount() == descriptors, "a file handle was left open");
    RemoveTableFiles();
    return run.Violation();
}

void PrepareFuzzProcess() {
    if (!TempFolder.empty()) return;
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/tablefuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    TempFolder = pattern;
    std::filesystem::current_path(TempFolder);
    std::atexit(RemoveTempFolder);
    if (InitEngine(0, 8) == 0) {
        std::fprintf(stderr, "InitEngine failed with %d\n", StatusCode);
        std::abort();
    }
}

int FuzzOne(Scenario scenario, const uint8_t* data, size_t size) {
    PrepareFuzzProcess();
    std::string violation = RunScenario(scenario, std::span<const uint8_t>(data, size));
    if (!violation.empty()) {
        std::fprintf(stderr, "VIOLATION: %s\n", violation.c_str());
        std::abort();
    }
    return 0;
}

}  // namespace fuzz_harness
