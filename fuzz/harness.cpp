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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "engine/le.h"
#include "engine/table_files.h"
#include "fuzz/harness_internal.h"

namespace fuzz_harness {

using namespace engine;

namespace {

constexpr size_t FrameHeaderSize = 7;

// The table's files and those of the scenarios' second table ("fzr").
bool IsTableFile(const std::filesystem::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    std::string prefix = TableName;
    return name.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin(),
                                                     [](char a, char b) { return std::tolower(a) == std::tolower(b); });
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

namespace detail {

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

void CheckJournalEmptyFile(Run& run) {
    run.Check(FileLength(FileNameFor("DIA")) == 1, "the journal is not one byte long after an operation");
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

std::string CodeText(const char* what) { return std::string(what) + " (code " + std::to_string(StatusCode) + ")"; }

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

}  // namespace detail

using namespace detail;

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
