/*
 * Builds an undamaged nutrient table once, then for each seed damages a copy of it, recovers that
 * copy and judges the outcome. MakePristine fills a Pristine with file bytes and the states of
 * stopped deletions; RunCase reads it without changing it, so one table serves many seeds. RunCase
 * sends an in-memory Files through functions from the Damages table, writes it to src, recovers
 * into out and hands the results to the Judge functions, where empty text means no violation. The
 * order and number of random draws decide what a seed means. The scratch folders are relative
 * paths, so cases sharing a working folder must run one after another.
 */
#include "fuzz/recover_damage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>

#include "engine/engine.h"
#include "fuzz/harness_internal.h"
#include "engine/format.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/table_files.h"
#include "maintenance/chain_repair.h"
#include "maintenance/reindex.h"
#include "maintenance/restructure.h"
#include "maintenance/usda6_layout.h"
#include "tools/sample_data.h"
#include "tools/tabletool/inspection.h"
#include "tools/tabletool/recover.h"
#include "tools/tabletool/tabletool.h"

namespace recover_damage {
namespace {

namespace fs = std::filesystem;
using FolderBytes = std::map<std::string, Bytes>;

constexpr std::string_view Source = "src", Out = "out";
constexpr std::string_view DumpLine = "Data record deleted - Dump follows\r\n";

// The working folder and the number of open descriptors: a command leaves both as it found them.
struct ProcessPlace {
    fs::path Folder;
    size_t OpenFiles = 0;
    bool operator==(const ProcessPlace&) const = default;
};

// A failed lookup of the folder leaves an empty path, and outside Linux the count stays 0, so
// there the comparison covers the folder alone. Listing the descriptors opens one itself; it is
// counted in the reading before and the one after, so it cancels out.
ProcessPlace CurrentPlace() {
    ProcessPlace place;
    std::error_code ec;
    place.Folder = fs::current_path(ec);
#ifdef __linux__
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++place.OpenFiles;
#endif
    return place;
}

// A read that yields no value becomes an empty vector, so a missing file and an empty one look the
// same to callers. Where the difference matters, as in StoppedDeletions, existence is tested
// separately.
Bytes ReadWhole(const fs::path& path) { return fuzz_harness::detail::ReadWholeFile(path.string()).value_or(Bytes{}); }

void WriteWhole(const fs::path& path, const Bytes& bytes) { fuzz_harness::detail::WriteWholeFile(path.string(), bytes); }

// Maps each path, relative to the folder and with forward slashes, to its contents. Subfolders are
// entered with empty bytes, so comparing two snapshots shows an added, removed or renamed entry as
// well as changed bytes.
FolderBytes Snapshot(const fs::path& folder) {
    FolderBytes image;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        image[fs::relative(it->path(), folder).generic_string()] = it->is_regular_file() ? ReadWhole(it->path()) : Bytes{};
    return image;
}

// The caller must make sure the four bytes at this offset lie within the file; the slot loops do
// so by stopping at SlotsOf.
int32_t WordAt(const Bytes& file, int64_t at) {
    return engine::GetI32(std::span<const uint8_t>(file), static_cast<size_t>(at));
}

// The conversion's engine steps on a 447-byte table: restructure to 550 bytes, repair the free
// chain, rebuild both nutrient keys (refused records deleted and dumped to the message file).
bool Convert(const std::string& table) {
    tabletool::EngineSession session;
    if (!session.Ready()) return false;
    engine::ResetStatus();
    engine::RestructureTable(table, {.NewLength = usda6::NewRecordLength,
                                     .OldLength = usda6::OldRecordLength,
                                     .Converter = usda6::ConvertNutrientRecord});
    if (engine::StatusOk) engine::RepairFreeChain(table + ".RWZ");
    bool messageWritten = false;
    if (engine::StatusOk)
        engine::ReindexTable(table,
                             {.KeyCount = usda6::NutrientKeyCount,
                              .Keys = usda6::NutrientKeyDefinitions(),
                              .Builder = usda6::BuildNutrientKey,
                              .DeleteFailedRecords = true},
                             messageWritten);
    // The result is taken before the reset, which would otherwise wipe out the failure being
    // reported.
    const bool done = engine::StatusOk;
    engine::ResetStatus();
    return done;
}

// ---- The damages ----

using Random = std::mt19937_64;

// A number from 0 to n - 1. A positive n costs exactly one draw and any other n costs none, so a
// range that can shrink to zero shifts every later draw of the same seed.
int64_t Below(Random& random, int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(random() % static_cast<uint64_t>(n)); }

// The table as it stands between damages. HasIndex is kept apart from the index bytes because an
// index file of zero length is a case of its own, different from no index file.
struct Files {
    Bytes Data;
    Bytes Index;
    bool HasIndex = false;
};

// The header takes the place of slot 0, hence the minus one, and a partial slot at the end is not
// counted: 4470 bytes at length 447 give 10 - 1 = 9 slots. An empty file gives -1, so callers
// compare with 1 or 2 instead of testing for zero.
int32_t SlotsOf(const Bytes& data, int32_t length) { return static_cast<int32_t>(data.size() / length) - 1; }

// A bit anywhere, in the header, or in a slot's first word (where one bit turns a record into
// a link or a link into a record).
int64_t PickBit(const Bytes& data, int32_t length, Random& random) {
    const int64_t size = static_cast<int64_t>(data.size());
    switch (Below(random, 3)) {
        case 0: return Below(random, std::min<int64_t>(size, engine::DataHeaderSize) * 8);
        case 1: {
            const int64_t slots = size / length - 1;
            if (slots < 1) break;
            // For length 447, slot 2, byte 1 and bit 3 this gives (2 * 447 + 1) * 8 + 3 = 7163,
            // which FlipBits turns back into byte 895, bit 3.
            return ((1 + Below(random, slots)) * length + Below(random, 4)) * 8 + Below(random, 8);
        }
        default: break;
    }
    return Below(random, size * 8);
}

// Flips one to four bits and names each as byte.bit. A bit drawn twice returns to its old value,
// though the description lists it both times.
std::string FlipBits(Files& files, int32_t length, Random& random) {
    std::string what = "bits flipped at";
    for (int64_t n = 1 + Below(random, 4); n > 0 && !files.Data.empty(); --n) {
        const int64_t bit = PickBit(files.Data, length, random);
        files.Data[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
        what += " " + std::to_string(bit / 8) + "." + std::to_string(bit % 8);
    }
    return what;
}

std::string OverwriteRun(Files& files, int32_t length, Random& random) {
    if (files.Data.empty()) return "nothing to overwrite";
    const int64_t at = Below(random, static_cast<int64_t>(files.Data.size()));
    // The run is one byte to two record lengths, clipped at the end of the file so that its size
    // never changes. At length 447 it can reach 894 bytes and so spoil parts of neighbouring slots
    // together.
    const int64_t count = std::min<int64_t>(1 + Below(random, 2 * length), static_cast<int64_t>(files.Data.size()) - at);
    const int64_t fill = Below(random, 3);
    for (int64_t i = 0; i < count; ++i)
        files.Data[static_cast<size_t>(at + i)] = fill == 0 ? 0 : fill == 1 ? 0xFF : static_cast<uint8_t>(random());
    return std::to_string(count) + " bytes at " + std::to_string(at) + " overwritten with " +
           (fill == 0 ? "zeros" : fill == 1 ? "0xFF" : "garbage");
}

std::string SetHeaderField(Files& files, int32_t length, Random& random) {
    // An earlier damage of the same case may have cut the file short, so the header has to be
    // checked before its fields are touched.
    if (files.Data.size() < engine::DataHeaderSize) return "no header to damage";
    static constexpr size_t Fields[] = {engine::header_offset::FreeHead, engine::header_offset::FreeCount,
                                        engine::header_offset::HighestSlot, engine::header_offset::SlotSize,
                                        engine::header_offset::KeyCount};
    const int64_t pick = Below(random, 6);
    // The in-use mark is a single byte, so it is set here; the five fields in the table are read
    // and written as 32-bit words.
    if (pick == 5) {
        files.Data[engine::header_offset::InUse] = static_cast<uint8_t>(random());
        return "in-use byte set";
    }
    const size_t at = Fields[pick];
    const int32_t old = WordAt(files.Data, static_cast<int64_t>(at));
    int32_t value = 0;
    switch (Below(random, 5)) {
        case 0: value = static_cast<int32_t>(random()); break;
        // The sum, at most 10 away from the old value, is formed in 64 bits because an earlier
        // damage may have left the field near the limit of 32 bits, where the addition would
        // overflow.
        case 1: value = static_cast<int32_t>(int64_t{old} + Below(random, 21) - 10); break;
        case 2: value = -1; break;
        // The record length of the other layout, a plausible wrong value when it lands in the slot
        // size field.
        case 3: value = length == usda6::OldRecordLength ? usda6::NewRecordLength : usda6::OldRecordLength; break;
        // From 0 to one past the last slot: a file with 9 slots gives 0 to 10, so both valid slot
        // numbers and the first invalid one come up.
        default: value = static_cast<int32_t>(Below(random, SlotsOf(files.Data, length) + 2)); break;
    }
    engine::PutI32(std::span<uint8_t>(files.Data), at, value);
    return "header field at " + std::to_string(at) + " set from " + std::to_string(old) + " to " + std::to_string(value);
}

std::string CutAndPad(Files& files, int32_t length, Random& random) {
    // The extra one lets the cut fall at the very end, which keeps the whole file and only adds
    // padding. A cut at 0 leaves nothing, so the other damages must cope with an empty file.
    const int64_t cut = Below(random, static_cast<int64_t>(files.Data.size()) + 1);
    files.Data.resize(static_cast<size_t>(cut));
    // One time in three nothing is added; otherwise the padding stays below eight record lengths,
    // at most 3575 bytes for length 447, and usually ends inside a slot.
    const int64_t pad = Below(random, 3) == 0 ? 0 : Below(random, 8 * int64_t{length});
    const bool zeros = Below(random, 2) == 0;
    for (int64_t i = 0; i < pad; ++i) files.Data.push_back(zeros ? 0 : static_cast<uint8_t>(random()));
    return "cut at " + std::to_string(cut) + ", padded with " + std::to_string(pad) + (zeros ? " zeros" : " garbage bytes");
}

std::string MoveSlots(Files& files, int32_t length, Random& random) {
    const int32_t slots = SlotsOf(files.Data, length);
    if (slots < 2) return "too few slots to move";
    const int64_t a = 1 + Below(random, slots), b = 1 + Below(random, slots);
    const auto from = files.Data.begin() + static_cast<std::ptrdiff_t>(a * length);
    const auto to = files.Data.begin() + static_cast<std::ptrdiff_t>(b * length);
    if (Below(random, 2) == 0) {
        std::swap_ranges(from, from + length, to);
        return "slots " + std::to_string(a) + " and " + std::to_string(b) + " swapped";
    }
    std::copy(from, from + length, to);
    return "slot " + std::to_string(a) + " copied over slot " + std::to_string(b);
}

// Takes the record length only to share the signature of the other damages. Replacing the index
// also sets HasIndex, so an old-layout table, which starts without an index, can end up with a
// file of random bytes as one.
std::string DamageIndex(Files& files, int32_t, Random& random) {
    switch (Below(random, 3)) {
        case 0:
            for (size_t i = static_cast<size_t>(Below(random, 7)); i < files.Index.size(); i += 1 + Below(random, 9))
                files.Index[i] = static_cast<uint8_t>(random());
            return "index garbled";
        case 1:
            files.Index.resize(static_cast<size_t>(Below(random, 4096)));
            for (uint8_t& byte : files.Index) byte = static_cast<uint8_t>(random());
            files.HasIndex = true;
            return "index replaced by " + std::to_string(files.Index.size()) + " random bytes";
        default:
            files.HasIndex = false;
            return "index removed";
    }
}

using Damage = std::string (*)(Files&, int32_t, Random&);
// RunCase picks by position and by the size of this table, so adding, removing or reordering
// entries changes the damages that existing seeds produce.
constexpr Damage Damages[] = {FlipBits, OverwriteRun, SetHeaderField, CutAndPad, MoveSlots, DamageIndex};

// ---- The checks ----

// The dumps of a message file: the SlotSize bytes after each dump line.
std::vector<Bytes> Dumps(const Bytes& message, int32_t length) {
    std::vector<Bytes> dumps;
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    for (size_t at = text.find(DumpLine); at != std::string_view::npos; at = text.find(DumpLine, at + 1)) {
        const size_t from = at + DumpLine.size();
        if (from + static_cast<size_t>(length) > message.size()) break;
        dumps.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(from),
                           message.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
    return dumps;
}

// Live records of a data file (first word 0), in slot order.
std::vector<Bytes> LiveRecords(const Bytes& data, int32_t length) {
    std::vector<Bytes> records;
    for (int32_t slot = 1; slot <= SlotsOf(data, length); ++slot) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(int64_t{slot} * length);
        if (WordAt(data, int64_t{slot} * length) == 0) records.emplace_back(from, from + length);
    }
    return records;
}

// A live record of the undamaged table whose body (all but the first word) the damaged file still
// holds in its slot, and the slot as found.
struct Survivor {
    Bytes Record;
    Bytes AsFound;
};

// The survivors; a record whose first word alone changed is one (kept with its word put back, or
// set aside as found), except in the slot a stopped deletion may have freed (excused).
std::vector<Survivor> Survivors(const Pristine& table, const Bytes& damaged, int32_t excused) {
    std::vector<Survivor> survivors;
    const int32_t length = table.Length;
    for (int32_t slot = 1; slot <= SlotsOf(table.Data, length); ++slot) {
        const int64_t at = int64_t{slot} * length;
        // The slot must fit whole in the damaged file: at length 447, slot 3 starts at 1341 and
        // counts only if the file has at least 1788 bytes. Records already deleted in the
        // undamaged table are owed nothing.
        if (WordAt(table.Data, at) != 0 || at + length > static_cast<int64_t>(damaged.size())) continue;
        const auto from = table.Data.begin() + static_cast<std::ptrdiff_t>(at);
        const auto found = damaged.begin() + static_cast<std::ptrdiff_t>(at);
        // The comparison skips the first four bytes, so a flipped link word alone does not excuse
        // the loss of a record.
        if (!std::equal(from + 4, from + length, found + 4)) continue;
        if (slot == excused && !std::equal(from, from + 4, found)) continue;
        survivors.push_back({Bytes(from, from + length), Bytes(found, found + length)});
    }
    return survivors;
}

// A field of the one-line JSON report, as its raw text ("" when absent); enough for numbers, true,
// false and the empty-list test below.
std::string Field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = json.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    const size_t end = json[from] == '[' ? json.find(']', from) + 1 : json.find_first_of(",}", from);
    return json.substr(from, end - from);
}

std::string JudgeStatus(const std::string& report, int status, bool control) {
    if (status != tabletool::ExitSound && status != tabletool::ExitProblems && status != tabletool::ExitNothingRecovered)
        return "exit status " + std::to_string(status);
    if (control && status != tabletool::ExitSound) return "an undamaged table did not exit 0";
    // No lists are compared in this case; RunCase judges it instead by whether any record survived
    // the damage.
    if (status == tabletool::ExitNothingRecovered) return {};
    // A missing field reads as empty text and equals neither [] nor 0, so a report that loses or
    // renames one of these fields makes a sound exit fail here.
    const bool nothingListed = Field(report, "setAside") == "[]" && Field(report, "unproven") == "[]" &&
                               Field(report, "refusedByKeys") == "0" && Field(report, "slotsUnreadable") == "0";
    if ((status == tabletool::ExitSound) != nothingListed)
        return "exit status " + std::to_string(status) + " disagrees with the report's lists";
    return {};
}

// The recovered table in its layout: a 447-byte one is converted first; then check --nutrient.
std::string JudgeResult(int32_t length) {
    const std::string table = std::string(Out) + "/usda6";
    if (length == usda6::OldRecordLength && !Convert(table)) return "the old-layout result does not convert";
    std::ostringstream report;
    if (tabletool::Check(table, tabletool::CheckOptions{.Nutrient = true}, report) != tabletool::ExitSound)
        return "the recovered table is not sound: " + report.str();
    return {};
}

// Records are matched by content, not by slot, so recovery may move them. A dump may hold either
// the original bytes or the slot as found, since the first word may differ; a kept record must
// match the original in full.
std::string JudgeRecords(const std::vector<Survivor>& survivors, const Bytes& data, const Bytes& message, int32_t length) {
    const std::vector<Bytes> kept = LiveRecords(data, length);
    const std::vector<Bytes> dumps = Dumps(message, length);
    const auto among = [](const std::vector<Bytes>& in, const Bytes& bytes) {
        return std::find(in.begin(), in.end(), bytes) != in.end();
    };
    const Bytes zeros(static_cast<size_t>(length), 0);
    // A slot of zeros has first word 0 and would pass for a live record, so it is looked for
    // before the survivors are.
    if (among(kept, zeros) || among(dumps, zeros)) return "a slot of zeros was written as a record or dumped";
    for (const Survivor& survivor : survivors) {
        const Bytes& record = survivor.Record;
        // Byte 4 of a record is the length of the number text that starts at byte 5; the message
        // shows five characters of it at most.
        if (!among(kept, record) && !among(dumps, record) && !among(dumps, survivor.AsFound))
            return "a record whose slot is intact (NDB " +
                   std::string(record.begin() + 5, record.begin() + 5 + std::min<uint8_t>(record[4], 5)) +
                   ") is neither recovered nor dumped";
    }
    return {};
}

// A journaled DeleteRecord of the table's first live record, stopped at each OS call in turn
// (every call from then on failing, as after a crash); the states holding an unfinished change.
std::vector<PendingState> StoppedDeletions(const fs::path& folder, int32_t length) {
    const std::string name = (folder / "usda6").string();
    const Bytes data = ReadWhole(folder / "usda6.RWZ"), index = ReadWhole(folder / "usda6.IX");
    const bool hasIndex = fs::exists(folder / "usda6.IX");
    int32_t victim = 0;
    for (int32_t slot = 1; slot <= SlotsOf(data, length) && victim == 0; ++slot)
        if (WordAt(data, int64_t{slot} * length) == 0) victim = slot;
    std::vector<PendingState> states;
    for (uint64_t n = 1; n < 200 && victim != 0; ++n) {
        // Each attempt starts again from the undamaged files and without a journal; otherwise the
        // change left by the attempt before would carry over into this one.
        WriteWhole(folder / "usda6.RWZ", data);
        if (hasIndex) WriteWhole(folder / "usda6.IX", index);
        std::error_code ec;
        fs::remove(folder / "usda6.DIA", ec);
        if (engine::InitEngine(0, 8) == 0) break;
        engine::TableHandle* table = nullptr;
        engine::OpenTable(table, name, engine::OpenJournaled);
        if (!engine::StatusOk) {
            engine::ExitEngine();
            break;
        }
        // Armed only after the table is open, so n counts the calls of the deletion itself and not
        // those of opening.
        engine::ArmOsFault({.Call = engine::OsCall::Any, .Nth = n, .FromThenOn = true});
        engine::DeleteRecord(table, victim);
        const bool fired = engine::OsFaultFired();
        engine::DisarmOsFaults();
        // The deletion finished in fewer than n calls, so every stopping point has been tried and
        // a larger n would add nothing. The limit of 200 merely bounds the loop.
        if (!fired) {
            engine::CloseTable(table);
            engine::ExitEngine();
            break;
        }
        // Abandoned as a killed program leaves it: files closed, nothing more written.
        if (table->JournalFile.Handle != engine::InvalidHandle) engine::FileClose(table->JournalFile);
        engine::CloseTableFiles(table);
        engine::ResetStatus();
        engine::ExitEngine();
        Bytes journal = ReadWhole(folder / "usda6.DIA");
        // RunCase relies on these journals having at least two bytes, as it tears them to a length
        // from 1 to one less than the full size.
        if (journal.size() > 1)
            states.push_back({ReadWhole(folder / "usda6.RWZ"), hasIndex ? ReadWhole(folder / "usda6.IX") : Bytes{},
                              std::move(journal), victim});
    }
    return states;
}

void RemoveCaseFolders() {
    std::error_code ec;
    fs::remove_all(Source, ec);
    fs::remove_all(Out, ec);
}

}  // namespace

bool MakePristine(Layout layout, const std::string& foodsFile, size_t foods, Pristine& table, std::string& error) {
    std::vector<sample::Food> all;
    if (!sample::ReadFoods(foodsFile, all, error)) return false;
    all.resize(std::min(all.size(), foods));
    const fs::path folder = "pristine";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    const std::string name = (folder / "usda6").string();
    if (!sample::WriteOldTable(name, all, {.Deleted = 6, .Duplicates = 2}, error)) return false;
    if (layout == Layout::New && !Convert(name)) {
        error = "the sample table does not convert";
        return false;
    }
    table.Shape = layout;
    table.Length = layout == Layout::Old ? usda6::OldRecordLength : usda6::NewRecordLength;
    // These reads must come before StoppedDeletions, which overwrites and damages the same files.
    table.Data = ReadWhole(folder / "usda6.RWZ");
    table.Index = layout == Layout::New ? ReadWhole(folder / "usda6.IX") : Bytes{};
    table.Pending = StoppedDeletions(folder, table.Length);
    fs::remove_all(folder, ec);
    return true;
}

CaseOutcome RunCase(const Pristine& table, uint64_t seed) {
    CaseOutcome outcome;
    Random random(seed);
    Files files{table.Data, table.Index, !table.Index.empty()};
    Bytes journal;
    int32_t excused = 0;
    // Drawn first from the main stream; a control then skips both the journal and the damages, and
    // its files are written unchanged.
    outcome.Control = Below(random, 6) == 0;
    // The journal draws from a stream of its own, so the damages a seed makes stay what they were.
    Random side(seed ^ 0x9E3779B97F4A7C15u);
    if (!outcome.Control && !table.Pending.empty() && Below(side, 5) == 0) {
        const auto pick = Below(side, static_cast<int64_t>(table.Pending.size()));
        const PendingState& stopped = table.Pending[static_cast<size_t>(pick)];
        // The index counts as present if the undamaged table has one, even when the stopped
        // deletion left it with no bytes.
        files = {stopped.Data, stopped.Index, !stopped.Index.empty() || !table.Index.empty()};
        journal = stopped.Journal;
        excused = stopped.Victim;
        outcome.Journal = true;
        outcome.Damage = "a journaled deletion stopped, " + std::to_string(journal.size()) + "-byte journal";
        if (Below(side, 2) == 0) {
            // Some of the journal is always cut off and at least one byte stays: a 20-byte journal
            // is torn to between 1 and 19 bytes.
            journal.resize(static_cast<size_t>(1 + Below(side, static_cast<int64_t>(journal.size()) - 1)));
            outcome.Damage += " torn to " + std::to_string(journal.size()) + " bytes";
        }
    }
    if (!outcome.Control) {
        const int64_t count = 1 + Below(random, 3);
        for (int64_t n = 0; n < count; ++n) {
            const Damage damage = Damages[Below(random, static_cast<int64_t>(std::size(Damages)))];
            // Each damage works on what the one before left, and a stopped deletion gets one to
            // three of them as well.
            outcome.Damage += (outcome.Damage.empty() ? "" : "; ") + damage(files, table.Length, random);
        }
    }
    // Leftovers of an interrupted case, such as a journal or an index this case does not write,
    // would otherwise become part of its source.
    RemoveCaseFolders();
    fs::create_directories(Source);
    WriteWhole(fs::path(Source) / "usda6.RWZ", files.Data);
    if (files.HasIndex) WriteWhole(fs::path(Source) / "usda6.IX", files.Index);
    if (!journal.empty()) WriteWhole(fs::path(Source) / "usda6.DIA", journal);
    const FolderBytes before = Snapshot(Source);

    std::ostringstream report;
    const std::string name = std::string(Source) + "/usda6";
    const ProcessPlace place = CurrentPlace();
    outcome.Status = tabletool::Recover(name, {std::string(Out), true, true}, report);
    // Checked right after the recovery, before the judging opens files and engine sessions of its
    // own. From here on the first violation found is kept, and each later check runs only while
    // there is none.
    if (CurrentPlace() != place) outcome.Violation = "recover left another working folder or open files behind";
    if (outcome.Violation.empty() && Snapshot(Source) != before) outcome.Violation = "the source changed";
    if (outcome.Violation.empty()) outcome.Violation = JudgeStatus(report.str(), outcome.Status, outcome.Control);
    const std::vector<Survivor> intact = Survivors(table, files.Data, excused);
    if (outcome.Violation.empty() && outcome.Status == tabletool::ExitNothingRecovered && !intact.empty())
        outcome.Violation = "nothing recovered although " + std::to_string(intact.size()) + " records are intact";
    if (outcome.Violation.empty() && outcome.Status != tabletool::ExitNothingRecovered) {
        // Read before the conversion of an old-layout result rewrites them.
        const Bytes data = ReadWhole(fs::path(Out) / "usda6.RWZ");
        const int32_t length = engine::GetI32(std::span<const uint8_t>(data), engine::header_offset::SlotSize);
        const Bytes message = ReadWhole(fs::path(Out) / "usda6.MSG");
        // With no record intact the file may rightly read at the other length (garbage decides).
        if (length != table.Length && !intact.empty()) {
            outcome.Violation = "recovered at record length " + std::to_string(length);
        } else {
            // At another length there are no survivors to look for, but the result must still pass
            // the check. The length comes from the recovered header, so a 447-byte result is
            // converted whichever layout the case began with.
            if (length == table.Length) outcome.Violation = JudgeRecords(intact, data, message, length);
            if (outcome.Violation.empty()) outcome.Violation = JudgeResult(length);
        }
    }
    if (!outcome.Violation.empty()) outcome.Violation += "\nreport: " + report.str();
    RemoveCaseFolders();
    return outcome;
}

}  // namespace recover_damage
