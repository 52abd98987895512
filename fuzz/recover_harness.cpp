/*
 * Writes the parts of one fuzz input as table files into the current folder, runs the recover
 * command on them and judges the outcome. Evidence comes from four places: the exit status, the
 * report text, images of the folder taken before and after the run, and the recovered data file
 * itself. The checks run in that order and the first one that fails supplies the returned text.
 * The same removal runs before and after each input, so one input's files cannot influence the
 * next.
 */
#include "fuzz/recover_harness.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/format.h"
#include "engine/le.h"
#include "fuzz/harness.h"
#include "fuzz/harness_internal.h"
#include "tools/tabletool/recover.h"
#include "tools/tabletool/tabletool.h"

namespace fuzz_recover {
namespace {

namespace fs = std::filesystem;
using fuzz_harness::Bytes;
using FolderBytes = std::map<std::string, Bytes>;

constexpr std::string_view OutFolder = "out";

// An unreadable file counts as empty, so a missing out/fz.RWZ fails the header size test in
// JudgeOutFolder.
Bytes ReadWhole(const fs::path& path) { return fuzz_harness::detail::ReadWholeFile(path.string()).value_or(Bytes{}); }

void WriteWhole(const std::string& name, const Bytes& bytes) { fuzz_harness::detail::WriteWholeFile(name, bytes); }

// Every entry of the current folder outside "out", files with their bytes (folders empty).
FolderBytes SnapshotOutside() {
    FolderBytes image;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(".", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Relative names with forward slashes make the top-level folder compare equal to
        // OutFolder, while a nested "x/out" stays in the image.
        const std::string name = fs::relative(it->path(), ".").generic_string();
        if (name == OutFolder) {
            // Skipping the entry alone is not enough: the walk would still descend, and recovered
            // files such as "out/fz.RWZ" would count as changes.
            it.disable_recursion_pending();
            continue;
        }
        image[name] = it->is_regular_file() ? ReadWhole(it->path()) : Bytes{};
    }
    return image;
}

// out/ holds only files of fz; out/fz.RWZ, when the run placed records, is a sound data file.
std::string JudgeOutFolder(int status) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(OutFolder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.substr(0, name.find('.')) != fuzz_harness::TableName)
            return "recover left " + name + " in the folder";
    }
    if (status == tabletool::ExitUsage || status == tabletool::ExitNothingRecovered) return {};
    const Bytes data = ReadWhole(fs::path(OutFolder) / "fz.RWZ");
    if (data.size() < engine::DataHeaderSize) return "the recovered data file has no header";
    const std::span<const uint8_t> header(data.data(), engine::DataHeaderSize);
    // Widened to 64 bits so that the products of slot number and slot size below cannot overflow.
    const int64_t freeHead = engine::GetI32(header, engine::header_offset::FreeHead);
    const int64_t freeCount = engine::GetI32(header, engine::header_offset::FreeCount);
    const int64_t highest = engine::GetI32(header, engine::header_offset::HighestSlot);
    const int64_t slotSize = engine::GetI32(header, engine::header_offset::SlotSize);
    // This also bounds the chain walk: with slots of 100 bytes and HighestSlot 3 the file must
    // have 400 bytes, so a link read at the start of any slot from 1 to 3 stays inside the data.
    if (slotSize < 21 || static_cast<int64_t>(data.size()) != (highest + 1) * slotSize)
        return "the recovered data file's size is not what its header counts";
    if (header[engine::header_offset::InUse] != 0) return "the recovered data file is marked in use";
    // The chain: each link names a slot not yet on it, so the walk ends within HighestSlot steps.
    std::vector<uint8_t> seen(static_cast<size_t>(highest) + 1, 0);
    int64_t length = 0;
    // FreeHead 3, slot 3 linking to 1 and slot 1 holding -1 give length 2, which FreeCount must
    // match; an empty chain starts at -1 and gives 0. A live record's first word is 0, so one on
    // the chain fails the range test at the next step.
    for (int64_t next = freeHead; next != -1; ++length) {
        if (next < 1 || next > highest || seen[static_cast<size_t>(next)] != 0)
            return "the recovered data file's free chain is broken";
        seen[static_cast<size_t>(next)] = 1;
        next = engine::GetI32(std::span<const uint8_t>(data), static_cast<size_t>(next * slotSize));
    }
    if (length != freeCount) return "the recovered data file's FreeCount disagrees with its chain";
    return {};
}

void RemoveTableFiles() {
    std::error_code ec;
    fs::remove_all(OutFolder, ec);
    // Both .DIA and .SAV go, whichever the input used; absent files are normal, so errors are
    // ignored.
    for (const char* extension : {".RWZ", ".IX", ".DIA", ".SAV"}) fs::remove(std::string(fuzz_harness::TableName) + extension, ec);
}

}  // namespace

std::string RunRecover(std::span<const uint8_t> input) {
    const fuzz_harness::TableInput table = fuzz_harness::SplitInput(input);
    const std::string name = fuzz_harness::TableName;
    RemoveTableFiles();
    WriteWhole(name + ".RWZ", table.Data);
    if (table.HasIndex) WriteWhole(name + ".IX", table.Index);
    if (table.HasJournal) WriteWhole(name + ((table.Options & SavedCopyOption) != 0 ? ".SAV" : ".DIA"), table.Journal);

    // Taken after the input files are written, so recover must leave the damaged table itself
    // untouched too.
    const FolderBytes before = SnapshotOutside();
    std::ostringstream out;
    const int status = tabletool::Recover(name, {std::string(OutFolder), (table.Options & NutrientOption) != 0, true}, out);
    std::string violation;
    const std::string report = out.str();
    // The range test needs ExitSound to be the lowest code and ExitNothingRecovered the highest.
    // The empty list is matched as literal text, so changing the report's spacing would turn every
    // status 0 run into a violation.
    if (status < tabletool::ExitSound || status > tabletool::ExitNothingRecovered)
        violation = "exit status " + std::to_string(status);
    else if (status == tabletool::ExitSound && report.find("\"unproven\": []") == std::string::npos)
        violation = "exit status 0 with reasons the run is not proven whole";
    else if (status == tabletool::ExitProblems && report.find("\"unproven\": []") != std::string::npos)
        violation = "exit status 1 with no reason listed";
    else if (SnapshotOutside() != before)
        violation = "a file outside the recovery folder changed, appeared or went";
    else
        violation = JudgeOutFolder(status);
    RemoveTableFiles();
    return violation;
}

}  // namespace fuzz_recover
