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
//   - a buffered read gives the bytes and the outcome of the direct read;
//   - ReindexTable (fixed records, sound free chain): every index holds exactly the entries of
//     a pass-by-pass simulation, refused records are deleted, the message file exists exactly
//     when reported; any reindex that succeeds leaves indexes that pass the check;
//   - RestructureTable: the new data file is the converted old one byte for byte (fixed) or
//     record for record (variable); a failed one leaves the old data under its name or as the
//     saved copy; no buffer of the buffered access stays held;
//   - ReadVariableRecord moves on with every call, so a walk over any file ends; records written
//     as chains read back as written;
//   - no table stays open and no file handle stays held after the run.
#include "fuzz/harness.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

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
#include "engine/journal.h"
#include "engine/key_tree.h"
#include "engine/le.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "maintenance/buffered_io.h"
#include "maintenance/reindex.h"
#include "maintenance/restructure.h"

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

// The table's files and those of the scenarios' second table ("fzr").
bool IsTableFile(const std::filesystem::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    std::string prefix = TableName;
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
#ifdef _WIN32
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
#else
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
#endif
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

// Every record slot the header counts, read directly and through the read-ahead buffer (as
// the batch operations read): both must give the same bytes and the same outcome. Reads of a
// slot and of a span of slots from a drawn offset exercise the buffer's four cases.
void ReadEveryRecord(Run& run, TableHandle& table, Script& script) {
    const HeaderInfo& data = table.Headers[0];
    if (data.SlotSize > HarnessRecordLimit) return;
    const size_t length = static_cast<size_t>(data.SlotSize);
    Bytes direct(length * 2), buffered(length * 2);
    StartBufferedIo(static_cast<uint16_t>(std::min<int32_t>(data.SlotSize, UINT16_MAX)), nullptr);
    for (int32_t r = 1; r <= data.HighestSlot && !run.Failed(); ++r) {
        const int64_t offset = SlotAddress(table, 0, r) - script.Below(2) * script.Below(static_cast<int>(length));
        const size_t count = length * (1 + script.Below(2)) - static_cast<size_t>(script.Below(3));
        std::span<uint8_t> d(direct.data(), count), b(buffered.data(), count);
        ResetStatus();
        FileReadAt(table.DataFile, offset, d);
        const bool directOk = StatusOk;
        const int32_t directCode = StatusCode;
        ReadBuffered(table.DataFile, offset, b);
        run.Check(StatusOk == directOk && StatusCode == directCode,
                  "a buffered read ended otherwise than the direct read (code " + std::to_string(StatusCode) + ", direct " +
                      std::to_string(directCode) + ")");
        if (directOk && StatusOk) run.Check(std::equal(d.begin(), d.end(), b.begin()), "a buffered read gave other bytes");
        if (!directOk) break;
    }
    EndBufferedIo();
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
    OpenTable(table, TableName, {.ReadOnly = !alternative, .AltReadOnly = alternative, .UseJournal = journalAsked});
    run.StatusConsistent("OpenTable read-only");
    if (!StatusOk) {
        run.Check(table == nullptr, "a failed open wrote the handle");
    } else {
        for (uint16_t k = 1; k <= table->KeyCount; ++k) {
            IndexCheckResult check = CheckIndex(*table, k);
            if (check.Sound) run.Check(SoundEntries(*table, k).has_value(), "a sound index could not be read in order");
        }
        Script reads(input.Script);
        ReadEveryRecord(run, *table, reads);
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

void CheckJournalEmptyFile(Run& run) {
    run.Check(FileLength(FileNameFor("DIA")) == 1, "the journal is not one byte long after an operation");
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
    OpenTable(s.Table, TableName, {.UseJournal = s.Journal});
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

    // Without the journal, an operation abandoned part-way leaves a table that is never sealed
    // as closed cleanly: the next open must refuse it (10010) until a reindex.
    const bool unsound = s.Table->Unsound;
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
    OpenTable(reopened, TableName, OpenReadOnly);
    Trace("OpenTable read-only again");
    run.StatusConsistent("OpenTable after close");
    if (unsound) {
        run.Check(StatusCode == CodeTableNotUsable, CodeText("a table left unsound was not refused with 10010"));
        if (StatusOk) CloseOrDrop(run, reopened, "CloseTable after reopen");
        return;
    }
    if (!run.Check(StatusOk, CodeText("a table closed cleanly could not be opened again"))) return;
    CheckModels(run, *reopened, s.Models, "after close and reopen");
    CloseOrDrop(run, reopened, "CloseTable after reopen");
}


// ---- Variable-length records, as the batch operations read them ----

struct VariableRecord {
    int32_t Start = 0;
    Bytes Content;
};

// Every record of a file of variable-length records, read the way the batch operations read
// them: broken chains and chains running past the end are skipped, a buffer too small is
// enlarged. Each call must move on, so the walk is bounded by the slots of the file; a walk that
// does not end is a violation. False when a read failed otherwise (the batch operation fails).
bool ReadVariableRecords(Run& run, EngineFile& file, uint16_t slotLength, uint16_t firstBufferSize,
                         std::vector<VariableRecord>& out) {
    const int64_t slots = FileSize(file) / std::max<uint16_t>(slotLength, 1) + 2;
    if (!StatusOk) return false;
    Bytes buffer(std::max<uint16_t>(firstBufferSize, 1));
    int32_t recordNumber = 0;
    for (int64_t calls = 0;; ++calls) {
        if (!run.Check(calls <= 2 * slots + 4, "ReadVariableRecord does not come to an end")) return false;
        const int32_t before = recordNumber;
        uint16_t length = 0;
        bool complete = false;
        ReadVariableRecord(file, slotLength, recordNumber, length, complete, static_cast<uint16_t>(buffer.size()),
                           buffer.data());
        if (!run.StatusConsistent("ReadVariableRecord")) return false;
        if (!StatusOk) {
            if (StatusCode != CodeBrokenChain && StatusCode != CodeShortRead) return false;
            if (!run.Check(recordNumber > before, CodeText("ReadVariableRecord failed without moving on"))) return false;
            continue;
        }
        if (!complete && length == 0) return true;
        if (!complete) {
            if (!run.Check(length > buffer.size() && recordNumber >= before,
                           "an incomplete record that the buffer could have held"))
                return false;
            buffer.resize(length);
            continue;
        }
        if (!run.Check(recordNumber > before && length <= buffer.size(), "a complete record that did not move on"))
            return false;
        out.push_back({recordNumber, Bytes(buffer.begin(), buffer.begin() + length)});
    }
}

bool ReadVariableFile(Run& run, const std::string& name, uint16_t slotLength, std::vector<VariableRecord>& out) {
    EngineFile file;
    SetFileName(file, name);
    FileOpen(file, true);
    if (!StatusOk) return false;
    bool read = ReadVariableRecords(run, file, slotLength, slotLength, out);
    SavedStatus status;
    FileClose(file);
    status.Restore();
    return read;
}

// ---- (c) reindex and restructure ----

struct KeyPlan {
    KeyDefinition Definition;
    size_t Offset = 0;  // the key is the short string at this offset of the record
    bool Cut = false;   // cut to the key length (else a longer key fails the run)
};

KeyString BuildKey(const KeyPlan& plan, std::span<const uint8_t> record) {
    KeyString key;
    if (plan.Offset >= record.size()) return key;
    size_t length = std::min<size_t>({record[plan.Offset], record.size() - plan.Offset - 1, MaxKeyLength});
    if (plan.Cut) length = std::min<size_t>(length, plan.Definition.KeyLength);
    key.Assign(std::string_view(reinterpret_cast<const char*>(record.data() + plan.Offset + 1), length));
    return key;
}

struct ReindexPlan {
    std::vector<KeyPlan> Keys;
    KeyDefinitions Definitions{};
    bool DeleteFailed = false;
    bool EmptyKeys = true;
};

ReindexPlan DrawReindexPlan(Script& script, int32_t recordLength) {
    ReindexPlan plan;
    const int count = script.Below(4);
    for (int k = 0; k < count; ++k) {
        KeyPlan key;
        const int choice = script.Byte();
        key.Definition.KeyLength = static_cast<uint8_t>(choice < 200 ? 1 + choice % 12 : 1 + choice % 100);
        key.Definition.AllowDuplicates = static_cast<uint8_t>(script.Below(2));
        key.Offset = static_cast<size_t>(script.Byte() % std::max(std::min(recordLength, 255), 1));
        key.Cut = script.Below(4) != 0;
        plan.Definitions[static_cast<size_t>(k)] = key.Definition;
        plan.Keys.push_back(key);
    }
    plan.DeleteFailed = script.Below(2) == 0;
    plan.EmptyKeys = script.Below(4) != 0;
    return plan;
}

// What a reindex of fixed-length records must leave: the entries of each index and the records
// it deletes, simulated pass by pass on the live records read before the run.
struct ReindexModel {
    std::vector<std::vector<Entry>> Entries;  // per key, index 0 unused
    std::vector<int32_t> Deleted;
    bool KeyTooLong = false;
    bool Refusals = false;
};

ReindexModel SimulateReindex(const ReindexPlan& plan, const std::vector<VariableRecord>& records) {
    ReindexModel model;
    model.Entries.resize(plan.Keys.size() + 1);
    std::vector<bool> alive(records.size(), true);
    for (size_t i = 1; i <= plan.Keys.size(); ++i) {
        const KeyPlan& key = plan.Keys[i - 1];
        std::vector<std::string> seen;
        for (size_t r = 0; r < records.size(); ++r) {
            if (!alive[r]) continue;
            KeyString text = BuildKey(key, records[r].Content);
            if (!plan.EmptyKeys && text.Empty()) continue;
            if (text.Length() > key.Definition.KeyLength) {
                model.KeyTooLong = true;
                return model;
            }
            const std::string keyText = text.Str();
            if (key.Definition.AllowDuplicates == 0 && std::find(seen.begin(), seen.end(), keyText) != seen.end()) {
                model.Refusals = true;
                if (!plan.DeleteFailed) continue;
                alive[r] = false;
                model.Deleted.push_back(records[r].Start);
                for (size_t j = 1; j < i; ++j)
                    std::erase(model.Entries[j], Entry{BuildKey(plan.Keys[j - 1], records[r].Content).Str(), records[r].Start});
                continue;
            }
            seen.push_back(keyText);
            model.Entries[i].push_back({keyText, records[r].Start});
        }
    }
    for (auto& entries : model.Entries) std::sort(entries.begin(), entries.end());
    return model;
}

// The live records of a fixed-length data file (slots after the header with a zero first word).
std::vector<VariableRecord> LiveFixedRecords(const Bytes& file, int32_t length) {
    std::vector<VariableRecord> records;
    if (length < 4) return records;
    const size_t unit = static_cast<size_t>(length);
    for (size_t at = unit; at + unit <= file.size(); at += unit)
        if (GetU32(file, at) == 0)
            records.push_back({static_cast<int32_t>(at / unit), Bytes(file.begin() + static_cast<ptrdiff_t>(at),
                                                                        file.begin() + static_cast<ptrdiff_t>(at + unit))});
    return records;
}

// Sound: every link in range, no slot twice, FreeCount links, ending at -1.
bool RawDataChainSound(const Bytes& file) {
    if (file.size() < 21) return false;
    const int32_t head = GetI32(file, 0), count = GetI32(file, 4), highest = GetI32(file, 8), length = GetI32(file, 12);
    if (length < 21 || highest < 0 || file.size() != (static_cast<uint64_t>(highest) + 1) * static_cast<uint64_t>(length))
        return false;
    std::vector<bool> seen(static_cast<size_t>(highest) + 1, false);
    int32_t link = head, walked = 0;
    while (link != -1) {
        if (link < 1 || link > highest || seen[static_cast<size_t>(link)]) return false;
        seen[static_cast<size_t>(link)] = true;
        ++walked;
        link = GetI32(file, static_cast<size_t>(link) * static_cast<size_t>(length));
    }
    return walked == count;
}

void CheckReindexed(Run& run, const ReindexPlan& plan, const std::optional<ReindexModel>& model, bool messageWritten) {
    run.Check(messageWritten == (FileLength(FileNameFor("MSG")) >= 0), "the message file and MessageFileWritten disagree");
    run.Check(FileLength(FileNameFor("DIA")) < 0, "a journal is left after a reindex");
    TableHandle* table = nullptr;
    OpenTable(table, TableName, OpenReadOnly);
    if (!run.Check(StatusOk, CodeText("a table reindexed could not be opened"))) return;
    run.Check(table->KeyCount == plan.Keys.size(), "the data header's key count is not the reindexed count");
    for (uint16_t k = 1; k <= table->KeyCount && !run.Failed(); ++k) {
        auto entries = SoundEntries(*table, k);
        if (!run.Check(entries.has_value(), "a reindexed index fails the check: " + CheckIndex(*table, k).Problem)) break;
        if (model)
            run.Check(*entries == model->Entries[k], "reindexed key " + std::to_string(k) + " holds " +
                                                         std::to_string(entries->size()) + " entries, the model " +
                                                         std::to_string(model->Entries[k].size()));
    }
    if (model) {
        run.Check(messageWritten == model->Refusals, "MessageFileWritten disagrees with the refusals of the model");
        for (int32_t slot : model->Deleted)
            run.Check(SlotFirstWord(*table, slot) != 0, "a record refused by the model was not deleted");
    }
    CloseOrDrop(run, table, "CloseTable after reindex");
}

void RunReindex(Run& run, Script& script, bool variable) {
    const auto data = ReadWholeFile(FileNameFor("RWZ"));
    const int32_t length = data && data->size() >= 21 ? GetI32(*data, 12) : 0;
    const ReindexPlan plan = DrawReindexPlan(script, length);
    std::optional<ReindexModel> model;
    if (!variable && data && RawDataChainSound(*data)) model = SimulateReindex(plan, LiveFixedRecords(*data, length));

    int32_t currentLength = 0;
    RecordHook hook = [&](uint8_t*, int32_t recordLength, bool, int32_t) { currentLength = recordLength; };
    KeyBuilder builder = [&](const uint8_t* record, uint16_t keyNumber, KeyString& key) {
        if (keyNumber < 1 || keyNumber > plan.Keys.size()) return;
        key = BuildKey(plan.Keys[keyNumber - 1U], {record, static_cast<size_t>(std::max(currentLength, 0))});
    };
    bool messageWritten = true;
    AddEmptyKeys = plan.EmptyKeys;
    ReindexTable(TableName, static_cast<uint16_t>(plan.Keys.size()), plan.Definitions, variable, builder,
                 plan.DeleteFailed, messageWritten, hook, 0);
    AddEmptyKeys = true;
    Trace("ReindexTable " + std::to_string(plan.Keys.size()) + " keys" + (variable ? " variable" : ""));
    if (!run.StatusConsistent("ReindexTable")) return;
    const BufferedIoState buffers = CurrentBufferedIo();
    run.Check(!buffers.ReadAhead && !buffers.WriteBehind, "ReindexTable left a buffer of the buffered access");
    if (!StatusOk) {
        if (model && StatusCode == CodeKeyTooLong)
            run.Check(model->KeyTooLong, "ReindexTable refused a key the model found within its length");
        return;
    }
    if (model) run.Check(!model->KeyTooLong, "ReindexTable accepted a key longer than its key length");
    CheckReindexed(run, plan, model, messageWritten);
}

// Restructure: the expected new data file is built from the source (the data file, or a saved
// copy left by an interrupted run) with the same conversion.
struct RestructurePlan {
    int32_t OldLength = 0, NewLength = 0;
    int32_t LengthDelta = 0;
    bool DropOdd = false;  // drop records whose last byte is odd
};

bool KeepRecord(const RestructurePlan& plan, std::span<const uint8_t> record) {
    for (size_t i = 0; i < std::min<size_t>(4, record.size()); ++i)
        if (record[i] != 0) return false;
    return !(plan.DropOdd && !record.empty() && (record.back() & 1) != 0);
}

// The converted record: the old bytes, then zeros (fixed: up to NewLength; variable: LengthDelta
// more bytes, as far as the new-record buffer goes, whose size is kept to 16 bits), with the
// deletion word zero.
Bytes ConvertRecord(const RestructurePlan& plan, std::span<const uint8_t> record, bool variable) {
    const size_t length = variable ? (record.size() + static_cast<size_t>(plan.LengthDelta)) & 0xFFFF
                                   : static_cast<size_t>(plan.NewLength);
    Bytes converted(length, 0);
    std::copy_n(record.begin(), std::min(record.size(), length), converted.begin());
    std::fill_n(converted.begin(), std::min<size_t>(4, length), uint8_t{0});
    return converted;
}

Bytes ExpectedFixedFile(const RestructurePlan& plan, const Bytes& source) {
    const size_t oldUnit = static_cast<size_t>(plan.OldLength);
    Bytes file(static_cast<size_t>(plan.NewLength), 0);
    int32_t kept = 0;
    for (size_t at = oldUnit; at + oldUnit <= source.size(); at += oldUnit) {
        std::span<const uint8_t> record(source.data() + at, oldUnit);
        if (!KeepRecord(plan, record)) continue;
        Bytes converted = ConvertRecord(plan, record, false);
        file.insert(file.end(), converted.begin(), converted.end());
        ++kept;
    }
    PutI32(file, 0, -1);
    PutI32(file, 8, kept);
    PutI32(file, 12, plan.NewLength);
    return file;
}

void RunRestructure(Run& run, Script& script, bool variable, bool fromSavedCopy) {
    const std::string source = FileNameFor(fromSavedCopy ? "SAV" : "RWZ");
    const auto original = ReadWholeFile(source);
    if (!original) return;
    RestructurePlan plan;
    const int32_t stored = original->size() >= 21 ? GetI32(*original, 12) : 0;
    const int32_t floor = variable ? MinRecordLength : 1;
    plan.OldLength = stored >= floor && stored <= 65520 && script.Below(8) != 0 ? stored : floor + script.Below(300);
    plan.NewLength = script.Below(3) == 0 ? plan.OldLength : MinRecordLength + script.Below(200);
    plan.LengthDelta = variable ? script.Below(40) : 0;
    plan.DropOdd = script.Below(3) == 0;

    std::optional<Bytes> expectedFixed;
    std::optional<std::vector<Bytes>> expectedVariable;
    if (!variable) {
        if (plan.NewLength >= MinRecordLength) expectedFixed = ExpectedFixedFile(plan, *original);
    } else {
        std::vector<VariableRecord> records;
        if (ReadVariableFile(run, source, static_cast<uint16_t>(plan.OldLength), records)) {
            expectedVariable.emplace();
            for (const auto& record : records) {
                if (plan.DropOdd && (record.Content.back() & 1) != 0) continue;
                Bytes converted = ConvertRecord(plan, record.Content, true);
                if (!converted.empty()) expectedVariable->push_back(std::move(converted));
            }
        }
        ResetStatus();
    }
    if (run.Failed()) return;

    RecordConverter converter = [&](uint8_t* oldRecord, uint8_t* newRecord, uint16_t& length) {
        std::span<const uint8_t> record(oldRecord, length);
        if (!variable && !KeepRecord(plan, record)) return false;
        if (variable && plan.DropOdd && length > 0 && (oldRecord[length - 1] & 1) != 0) return false;
        Bytes converted = ConvertRecord(plan, record, variable);
        std::copy(converted.begin(), converted.end(), newRecord);
        length = static_cast<uint16_t>(converted.size());
        return true;
    };
    RestructureTable(TableName, plan.NewLength, plan.OldLength, variable, plan.LengthDelta, converter, EmptyRecordHook, 0);
    Trace("RestructureTable " + std::to_string(plan.OldLength) + " -> " + std::to_string(plan.NewLength) +
          (variable ? " variable" : "") + (fromSavedCopy ? " from the saved copy" : ""));
    if (!run.StatusConsistent("RestructureTable")) return;
    const BufferedIoState buffers = CurrentBufferedIo();
    run.Check(!buffers.ReadAhead && !buffers.WriteBehind, "RestructureTable left a buffer of the buffered access");
    if (!StatusOk) {
        // The old data is never lost: back under its name, or kept as the saved copy.
        const bool kept = ReadWholeFile(FileNameFor("RWZ")) == original || ReadWholeFile(FileNameFor("SAV")) == original;
        run.Check(kept, CodeText("a failed restructure lost the old data"));
        return;
    }
    run.Check(FileLength(FileNameFor("SAV")) < 0, "the saved copy is left after a restructure");
    run.Check(FileLength(FileNameFor("IX")) < 0 && FileLength(FileNameFor("DIA")) < 0,
              "an index file or journal is left after a restructure");
    const auto converted = ReadWholeFile(FileNameFor("RWZ"));
    if (!run.Check(converted.has_value(), "no data file after a restructure")) return;
    if (!variable) {
        run.Check(expectedFixed.has_value(), "RestructureTable accepted a new length below 21");
        if (expectedFixed) run.Check(*converted == *expectedFixed, "the restructured data file is not the converted old file");
        return;
    }
    std::vector<VariableRecord> records;
    if (!run.Check(ReadVariableFile(run, FileNameFor("RWZ"), static_cast<uint16_t>(plan.NewLength), records),
                   CodeText("the restructured file of variable-length records cannot be read")))
        return;
    if (!expectedVariable) return;
    std::vector<Bytes> found;
    for (auto& record : records) found.push_back(std::move(record.Content));
    run.Check(found == *expectedVariable, "the restructured records are not the converted old records (" +
                                              std::to_string(found.size()) + " found, " +
                                              std::to_string(expectedVariable->size()) + " expected)");
}

void Maintenance(Run& run, const TableInput& input, Script& script) {
    const bool variable = (input.Options & ScenarioBit2) != 0;
    const bool restructureFirst = (input.Options & ScenarioBit3) != 0;
    const bool fromSavedCopy = (input.Options & 0x10) != 0;
    if (fromSavedCopy) {
        std::error_code ec;
        std::filesystem::rename(FileNameFor("RWZ"), FileNameFor("SAV"), ec);
    }
    if (restructureFirst || fromSavedCopy) {
        RunRestructure(run, script, variable, fromSavedCopy);
        ResetStatus();
        if (run.Failed()) return;
    }
    RunReindex(run, script, variable);
}

// ---- (d) variable-length record chains ----

void VariableChains(Run& run, const TableInput& input, Script& script) {
    const auto data = ReadWholeFile(FileNameFor("RWZ"));
    const int32_t stored = data && data->size() >= 21 ? GetI32(*data, 12) : 0;
    const uint16_t slotLength = static_cast<uint16_t>(
        stored >= MinRecordLength && stored <= 65520 && script.Below(4) != 0 ? stored : MinRecordLength + script.Below(100));
    const bool readAhead = (input.Options & ScenarioBit2) == 0;

    // Every chain, through the read-ahead buffer or directly, with a small first buffer.
    EngineFile file;
    SetFileName(file, FileNameFor("RWZ"));
    FileOpen(file, true);
    std::vector<VariableRecord> records;
    if (StatusOk) {
        if (readAhead) StartBufferedIo(slotLength, nullptr);
        ReadVariableRecords(run, file, slotLength, static_cast<uint16_t>(1 + script.Below(64)), records);
        Trace("ReadVariableRecord over the file: " + std::to_string(records.size()) + " records");
        EndBufferedIo();
        FileClose(file);
        ResetStatus();
    }
    if (run.Failed()) return;

    // Deleting chains in the table: found record starts and drawn numbers.
    const bool journal = (input.Options & ScenarioBit3) != 0;
    TableHandle* table = nullptr;
    OpenTable(table, TableName, {.UseJournal = journal});
    if (!run.StatusConsistent("OpenTable writable") || !StatusOk) return;
    const int deletions = script.Below(4);
    for (int i = 0; i < deletions; ++i) {
        int32_t number = !records.empty() && script.Below(2) == 0
                             ? records[static_cast<size_t>(script.Below(static_cast<int>(records.size())))].Start
                             : static_cast<int32_t>(script.U16() % 512) - 2;
        DeleteRecordChain(table, number);
        Trace("DeleteRecordChain " + std::to_string(number));
        if (!run.StatusConsistent("DeleteRecordChain")) break;
        if (StatusOk && journal) CheckJournalEmptyFile(run);
    }
    CloseTable(table);
    run.StatusConsistent("CloseTable");
    if (!StatusOk) {
        CloseOrDrop(run, table, "CloseTable");
        return;
    }
    OpenTable(table, TableName, OpenReadOnly);
    run.Check(StatusOk, CodeText("a table closed cleanly after chain deletions could not be opened again"));
    if (StatusOk) CloseOrDrop(run, table, "CloseTable read-only");

    // Round trip: records written as chains into a new table read back as they were written.
    std::vector<Bytes> written;
    const int count = script.Below(6);
    for (int i = 0; i < count; ++i) {
        Bytes record(static_cast<size_t>(script.U16() % 700), 0);
        for (size_t b = 4; b < record.size(); ++b) record[b] = static_cast<uint8_t>(script.Byte() + b);
        written.push_back(record);
    }
    const std::string roundTrip = std::string(TableName) + "r";
    CreateTable(roundTrip, slotLength, 0, KeyDefinitions{});
    if (!run.Check(StatusOk, CodeText("CreateTable of the round-trip table failed"))) return;
    OpenTable(table, roundTrip, OpenWritable);
    if (!run.Check(StatusOk, CodeText("OpenTable of the round-trip table failed"))) return;
    const bool writeBehind = script.Below(2) == 0;
    if (writeBehind) StartBufferedIo(0, table);
    for (const Bytes& record : written) {
        WriteVariableRecord(*table, record.data(), static_cast<uint16_t>(record.size()));
        if (!run.Check(StatusOk, CodeText("WriteVariableRecord into a new table failed"))) break;
    }
    if (writeBehind) EndBufferedIo();
    run.Check(StatusOk, CodeText("the last flush of the write-behind buffer failed"));
    CloseOrDrop(run, table, "CloseTable of the round-trip table");
    if (run.Failed()) return;
    std::vector<VariableRecord> readBack;
    run.Check(ReadVariableFile(run, roundTrip + ".RWZ", slotLength, readBack), CodeText("the round-trip table cannot be read"));
    std::vector<Bytes> found;
    for (auto& record : readBack) found.push_back(std::move(record.Content));
    std::erase_if(written, [](const Bytes& record) { return record.empty(); });
    run.Check(found == written, "variable-length records did not read back as written (" + std::to_string(found.size()) +
                                    " read, " + std::to_string(written.size()) + " written)");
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
        case Scenario::Maintenance: Maintenance(run, table, script); break;
        case Scenario::VariableChains: VariableChains(run, table, script); break;
    }
    run.Check(OpenTableCount() == 0, "a table was left open");
    if (OpenTableCount() != 0) CloseAllTables();
    ResetStatus();
    run.Check(OpenDescriptorCount() == descriptors, "a file handle was left open");
    RemoveTableFiles();
    return run.Violation();
}

// A new folder whose name starts with prefix.
std::string MakeTempFolder(const std::string& prefix) {
#ifdef _WIN32
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        std::string name = prefix + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        std::error_code ec;
        if (std::filesystem::create_directory(name, ec)) return name;
    }
    std::fprintf(stderr, "no temporary folder %s...\n", prefix.c_str());
    std::abort();
#else
    std::string pattern = prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
#endif
}

void PrepareFuzzProcess() {
    if (!TempFolder.empty()) return;
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    TempFolder = MakeTempFolder(base + "/tablefuzz-");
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
