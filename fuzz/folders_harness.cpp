/*
 * Builds a case folder on disk from the input bytes, runs three operations on it in turn, and
 * judges each by comparing the whole tree before and after. Lay spends the input and returns a
 * FolderCase, which the later steps only read. The disk is the shared state: check sees what the
 * press left, and recover sees what both left. Each step returns an empty text or the violation it
 * found, and the first violation skips the remaining steps. Paths in the trees are relative to the
 * case folder, use '/' and end in '/' for folders; the rules on allowed changes depend on that
 * spelling.
 */
#include "fuzz/folders_harness.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/conversion.h"
#include "engine/format.h"
#include "engine/le.h"
#include "fuzz/harness_internal.h"
#include "maintenance/usda6_layout.h"
#include "tools/tabletool/recover.h"
#include "tools/tabletool/table_place.h"
#include "tools/tabletool/tabletool.h"

namespace fuzz_folders {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Tree = std::map<std::string, Bytes>;  // path relative to the case folder -> bytes ("/" ends a folder)

// Resolved against the current directory, so Snapshot and remove_all must run with the directory
// in which the run started.
constexpr std::string_view CaseFolder = "case";
// The order is part of the input format: Lay tests the index itself, 0 and 1 for files whose
// records are counted, 3 for the journal.
constexpr std::array<std::string_view, 5> Extensions = {"RWZ", "SAV", "IX", "DIA", "MSG"};

// Reading past the end gives 0 instead of failing, so an input of any length describes a whole
// case. An empty input gives flags 0 and count 0: a plain folder without table files.
struct Draw {
    std::span<const uint8_t> Input;
    size_t At = 0;
    uint8_t Next() { return At < Input.size() ? Input[At++] : 0; }
};

// Records of the file-th file of the case: NDB numbers of their own, so that a record found
// anywhere after the run is known to be that one.
std::string NdbNumber(int file, int i) { return std::to_string(10000 + file * 1000 + i); }

// Slot 0 holds the header and slots 1 to records hold the records, hence records + 1 slots of
// length bytes. With fileNumber 1 and 2 records, the NDB numbers are 11001 and 11002. The zero
// fill matters, as it leaves a free count of 0 to match the free head of -1, which ends the chain
// at once.
Bytes Table(int32_t length, int records, int fileNumber = 0) {
    Bytes file(static_cast<size_t>(length) * static_cast<size_t>(records + 1), 0);
    engine::PutI32(file, engine::header_offset::FreeHead, -1);
    engine::PutI32(file, engine::header_offset::HighestSlot, records);
    engine::PutI32(file, engine::header_offset::SlotSize, length);
    for (int i = 1; i <= records; ++i) {
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(length);
        const std::string ndb = NdbNumber(fileNumber, i);
        const std::string description = "FOOD " + std::to_string(i) + ",RAW";
        // Both keys are stored as a length byte followed by the text, so the text starts one byte
        // past the offset.
        file[at + usda6::NutrientKey2Offset] = static_cast<uint8_t>(ndb.size());
        std::copy(ndb.begin(), ndb.end(), file.begin() + static_cast<std::ptrdiff_t>(at + usda6::NutrientKey2Offset + 1));
        file[at + usda6::NutrientKey1Offset] = static_cast<uint8_t>(description.size());
        std::copy(description.begin(), description.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(at + usda6::NutrientKey1Offset + 1));
    }
    return file;
}

void WriteWhole(const fs::path& path, const Bytes& bytes) { fuzz_harness::detail::WriteWholeFile(path.string(), bytes); }

// A file that yields no content counts as empty, so in a comparison it equals a file of zero
// bytes.
Bytes ReadWhole(const fs::path& path) { return fuzz_harness::detail::ReadWholeFile(path.string()).value_or(Bytes{}); }

Tree Snapshot() {
    Tree tree;
    std::error_code ec;
    // The overloads taking an error code end the walk instead of throwing, so a case folder that
    // does not exist gives an empty tree.
    for (auto it = fs::recursive_directory_iterator(CaseFolder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = fs::relative(it->path(), CaseFolder).generic_string();
        // The trailing '/' keeps a folder distinct from a file of the same name, and lets a new
        // empty folder show up as a change.
        if (it->is_directory()) tree[name + "/"] = {};
        else tree[name] = ReadWhole(it->path());
    }
    return tree;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 names can be where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A file of the table in its folder (any case), or the press's lock file.
bool OwnFile(const std::string& path, const std::string& tableFolder) {
    // The folder part must match exactly, so a file in a subfolder is not the table's own. Neither
    // is a folder: its path ends in '/', which leaves the whole path as the folder part.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path.substr(0, slash) != tableFolder) return false;
    const std::string name = Lower(path.substr(slash + 1));
    if (name.rfind("usda6.", 0) == 0) return name.find('/') == std::string::npos;
    if (name.rfind("usda6-", 0) != 0 || name.size() < 11 || name.substr(name.size() - 4) != ".msg") return false;
    // Cuts out what stands between "usda6-" and ".msg": for usda6-12.msg that is 2 characters from
    // position 6, "12". The size test above admits usda6-1.msg, 11 characters, as the shortest
    // name.
    const std::string number = name.substr(6, name.size() - 10);
    return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first path that differs between the trees and `allowed` does not excuse.
template <typename Allowed>
std::string FirstChange(const Tree& before, const Tree& after, Allowed allowed) {
    // The first pass finds deleted and altered paths, the second created ones. A renamed file is
    // therefore reported under its old name, unless that is allowed.
    for (const auto& [path, bytes] : before) {
        const auto it = after.find(path);
        if ((it == after.end() || it->second != bytes) && !allowed(path)) return path;
    }
    for (const auto& [path, bytes] : after)
        if (!before.contains(path) && !allowed(path)) return path;
    return {};
}

struct FolderCase {
    fs::path Table;          // the table's folder (absolute)
    std::string TableRel;    // the same, relative to the case folder
    std::vector<std::string> Records;  // NDB numbers of the data files and saved copies written unpatched
    bool JournalGiven = false;  // garbage journals may be replayed over records: no record count then
    std::string RecoverTo;   // absolute
    std::string RecoverToRel;  // relative to the case folder; empty: nothing may change
    bool RecoverNutrient = false, CheckNutrient = false;
};

// The order of the draws is the input format. A draw added, dropped or moved shifts the meaning of
// every later byte, and with it the case that a stored seed describes.
FolderCase Lay(Draw& draw) {
    FolderCase c;
    const uint8_t flags = draw.Next();
    // Absolute, because the press runs with the table's folder as current directory while the
    // paths built here must stay valid.
    const fs::path root = fs::current_path() / CaseFolder;
    fs::path folder = root;
    // Whole components are added until the path has at least 200 bytes; the table's own folder
    // name comes on top of that.
    if (flags & 0x01)
        while (folder.string().size() < 200) folder /= "long path with spaces ppppppppppppppppppppppppp";
    folder /= (flags & 0x02) ? "N\xc3\xa4hrwerte \xc3\xbc" : "table";
    fs::create_directories(folder);
    c.Table = folder;
    c.TableRel = fs::relative(folder, root).generic_string();
    WriteWhole(root / "outside.txt", {'o', 'k'});
    if (flags & 0x04) WriteWhole(folder / "usda6.LCK", {});
    if (flags & 0x08) {
        // These records carry the same NDB numbers as those of file 0. That does not hide a loss,
        // since RecordsKept reads only files whose names begin with usda6.
        WriteWhole(folder / "other.RWZ", Table(usda6::OldRecordLength, 3));
        WriteWhole(folder / "OTHER.IX", Bytes(30, 7));
    }
    c.RecoverNutrient = (flags & 0x10) != 0;
    c.CheckNutrient = (flags & 0x20) != 0;
    switch (flags >> 6) {
        case 0: c.RecoverTo = (folder / "out").string(); break;
        case 1: {
            fs::path beside = root;
            while (beside.string().size() < 220) beside /= "recovered here rrrrrrrrrrrrrrrrrrrrrrrrrrrrrr";
            c.RecoverTo = beside.string();
            break;
        }
        case 2: c.RecoverTo = folder.string(); break;
        default:
            fs::create_directories(root / "taken");
            WriteWhole(root / "taken" / "usda6.MSG", {'x'});
            c.RecoverTo = (root / "taken").string();
            break;
    }
    // Left empty for the two refused targets, which makes Recover treat any change at all as a
    // violation.
    if ((flags >> 6) <= 1) c.RecoverToRel = fs::relative(c.RecoverTo, root).generic_string();
    const int count = draw.Next() & 7;
    for (int i = 0; i < count; ++i) {
        const uint8_t nameByte = draw.Next();
        std::string name = "usda6." + std::string(Extensions[nameByte % 5]);
        // Example: byte 16 gives 16 % 5 = 1, SAV, and 16 / 5 % 4 = 3, so the name becomes
        // Usda6.Sav.
        switch (nameByte / 5 % 4) {
            case 1: name = "USDA6." + std::string(Extensions[nameByte % 5]); break;
            case 2: name = Lower(name); break;
            case 3: name[0] = 'U'; name = name.substr(0, 7) + Lower(name.substr(7)); break;
            default: break;
        }
        const uint8_t kind = draw.Next() % 4;
        Bytes bytes;
        int records = 0;
        if (kind == 0 || kind == 3) {
            records = draw.Next() % 48;
            bytes = Table(usda6::OldRecordLength, records, i);
            // Adds up to 765 zero bytes after the last record without touching the header, so the
            // file is longer than its highest slot accounts for.
            if (kind == 3) bytes.resize(bytes.size() + static_cast<size_t>(draw.Next()) * 3, 0);
        } else if (kind == 1) {
            records = draw.Next() % 48;
            bytes = Table(usda6::NewRecordLength, records, i);
        } else {
            const size_t length = static_cast<size_t>(draw.Next()) * 8;
            for (size_t b = 0; b < length; ++b) bytes.push_back(draw.Next());
        }
        // Both bytes are drawn even when nothing is patched, so the bytes of the next file start
        // at the same place either way. The value is signed: byte 255 becomes -1.
        const uint8_t patch = draw.Next() % 6;
        const int32_t value = static_cast<int8_t>(draw.Next());
        constexpr std::array<size_t, 5> fields = {engine::header_offset::FreeHead, engine::header_offset::FreeCount,
                                                  engine::header_offset::HighestSlot, engine::header_offset::SlotSize,
                                                  engine::header_offset::InUse};
        // Raw bytes too short to hold a header stay as they are. The in-use field is written as a
        // single byte, the others as 32-bit numbers.
        if (patch > 0 && bytes.size() >= engine::DataHeaderSize) {
            if (patch == 5) bytes[engine::header_offset::InUse] = static_cast<uint8_t>(value);
            else engine::PutI32(bytes, fields[patch - 1], value);
        }
        // A name written again replaces the earlier file (and its records).
        std::erase_if(c.Records, [&](const std::string& r) { return r.rfind(name + ":", 0) == 0; });
        WriteWhole(folder / name, bytes);
        const bool dataFile = nameByte % 5 <= 1;  // RWZ or SAV
        if (nameByte % 5 == 3) c.JournalGiven = true;
        // A data file's count lowered leaves whole records past it: the press sets them aside.
        const bool countLowered = patch == 3 && nameByte % 5 == 0;
        // Raw bytes hold no known records, so they add nothing here. A patched highest slot
        // qualifies whether the new value lies below or above the true count.
        if (kind != 2 && (patch == 0 || countLowered) && dataFile)
            for (int r = 1; r <= records; ++r) c.Records.push_back(name + ":" + NdbNumber(i, r));
    }
    return c;
}

struct View : app::ConversionView {
    std::array<std::string, 5> Labels;
    void SetLabel(int number, std::string_view text) override {
        if (number >= 1 && number <= 5) Labels[static_cast<size_t>(number - 1)] = std::string(text);
    }
};

// Every record of the data files and saved copies written is still in a file of the table
// (converted, in a message file, or where it was).
std::string RecordsKept(const FolderCase& c) {
    // All files are joined into one text and searched for the digits, so a record is found in
    // either layout or in a message file without parsing any of them. Subfolders are not searched.
    std::string kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(c.Table)) {
        const std::string name = Lower(entry.path().filename().string());
        if (name.rfind("usda6", 0) == 0 && entry.is_regular_file()) {
            const Bytes bytes = ReadWhole(entry.path());
            kept.append(bytes.begin(), bytes.end());
        }
    }
    for (const std::string& record : c.Records) {
        // An entry such as usda6.RWZ:10003 is searched for as 10003; the file name serves only the
        // message.
        const std::string ndb = record.substr(record.find(':') + 1);
        if (kept.find(ndb) == std::string::npos) return "record " + record + " is gone after the press";
    }
    return {};
}

std::string Press(const FolderCase& c) {
    const Tree before = Snapshot();
    View view;
    bool converted = false;
    {
        // The scope ends before the second snapshot, because Snapshot looks for the case folder
        // relative to the current directory.
        tabletool::FolderScope in(c.Table);
        if (!in.Entered()) return "cannot enter the table's folder";
        converted = app::RunConversion(view);
    }
    const Tree after = Snapshot();
    if (const std::string changed = FirstChange(before, after, [&](const std::string& p) { return OwnFile(p, c.TableRel); });
        !changed.empty())
        return "the press changed " + changed + ", not a file of the table";
    // A refusal says why on line 3 and ends as a failed restructure; a restructure that failed
    // after it began leaves line 3 empty (its records are counted below).
    if (view.Labels[4] == app::TextRestructureFailed && !view.Labels[2].empty()) {
        // Matched in this exact spelling, whereas OwnFile accepts any letter case.
        const std::string lock = c.TableRel + "/usda6.LCK";
        if (const std::string changed = FirstChange(before, after, [&](const std::string& p) { return p == lock; });
            !changed.empty())
            return "a refused press (" + view.Labels[2] + ") changed " + changed;
    }
    (void)converted;
    // The result of the conversion is not judged: success and failure are both accepted as long as
    // the files obey the rules.
    return c.JournalGiven ? std::string() : RecordsKept(c);
}

std::string Check(const FolderCase& c) {
    const Tree before = Snapshot();
    const std::string table = (c.Table / "usda6").string();
    // The arguments are views, so the table text must outlive the call.
    std::vector<std::string_view> arguments = {"check", table};
    if (c.CheckNutrient) arguments.push_back("--nutrient");
    std::ostringstream out, err;
    const int status = tabletool::RunCommandLine(arguments, out, err);
    if (status < 0 || status > tabletool::ExitUnreadable) return "check ended with status " + std::to_string(status);
    // Nothing is excused here, so even a new empty folder counts as a change.
    if (const std::string changed = FirstChange(before, Snapshot(), [](const std::string&) { return false; });
        !changed.empty())
        return "check changed " + changed;
    return {};
}

std::string Recover(const FolderCase& c) {
    const Tree before = Snapshot();
    const std::string table = (c.Table / "usda6").string();
    std::vector<std::string_view> arguments = {"recover", table, "--to", c.RecoverTo};
    if (c.RecoverNutrient) arguments.push_back("--nutrient");
    std::ostringstream out, err;
    const int status = tabletool::RunCommandLine(arguments, out, err);
    if (status < 0 || status > tabletool::ExitNothingRecovered) return "recover ended with status " + std::to_string(status);
    const std::string to = c.RecoverToRel;
    // FOLDER is made with its missing parents: a new folder on the way to it is no change.
    const auto inTo = [&](const std::string& p) {
        if (to.empty()) return false;
        // With to = "table/out", the folders "table/" and "table/out/" pass here and
        // "table/out/usda6.RWZ" passes below. "table/out2/x" fails both tests because of the '/'
        // added to the prefix.
        const bool parentFolder = p.back() == '/' && (to + "/").rfind(p, 0) == 0;
        return parentFolder || p.rfind(to + "/", 0) == 0;
    };
    const Tree after = Snapshot();
    if (const std::string changed = FirstChange(before, after, inTo); !changed.empty())
        return "recover changed " + changed + " outside its --to folder";
    // A status below ExitUsage means that records were placed. The name is looked up in exactly
    // this spelling.
    if (!to.empty() && status < tabletool::ExitUsage && !after.contains(to + "/usda6.RWZ"))
        return "recover placed records but wrote no " + to + "/usda6.RWZ";
    return {};
}

}  // namespace

std::string RunFolders(std::span<const uint8_t> input) {
    std::error_code ec;
    // Clears what an interrupted earlier run may have left, since stray files would enter the
    // snapshots and the record search. The error code keeps a failed removal from throwing.
    fs::remove_all(CaseFolder, ec);
    Draw draw{input};
    const FolderCase c = Lay(draw);
    // The press must come first: RecordsKept relies on the files being as Lay wrote them when it
    // starts.
    std::string violation = Press(c);
    if (violation.empty()) violation = Check(c);
    if (violation.empty()) violation = Recover(c);
    fs::remove_all(CaseFolder, ec);
    return violation;
}

}  // namespace fuzz_folders
