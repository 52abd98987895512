// The browsing commands: info, keys, records. Each opens the table as check does
// (inspection.h), reads without writing, prints what it finds to `out` and any damage met to
// `err` as warnings (exit status 1); a table it cannot reach gives exit status 2.
#include <climits>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "maintenance/usda6_layout.h"
#include "tools/tabletool/data_check.h"
#include "tools/tabletool/findings.h"
#include "tools/tabletool/inspection.h"
#include "tools/tabletool/page_walk.h"
#include "tools/tabletool/tabletool.h"

namespace tabletool {
namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// Opens the table; false (with the message on err, or as JSON on out) when it cannot be read.
bool OpenForBrowsing(EngineSession& session, Inspection& table, std::string_view name, bool json, std::ostream& out,
                     std::ostream& err) {
    // An empty message is the success signal. When the engine did not start, the else branch is
    // skipped, so Open is not called and the engine's failure code becomes the message.
    std::string message;
    if (!session.Ready())
        message = "could not start the engine (code " + Num(session.FailureCode()) + ")";
    else if (table.Open(name); !table.Usable())
        message = table.Message();
    if (message.empty()) return true;
    if (json)
        out << "{\"table\": " << JsonString(name) << ", \"error\": " << JsonString(message) << "}\n";
    else
        err << name << ": " << message << '\n';
    return false;
}

// Damage found while reading, printed as warnings; the in-use byte is a warning too.
void Warn(const Findings& found, const DataFacts& data, std::vector<std::string>& warnings) {
    for (const Finding& finding : found.Kept()) warnings.push_back(finding.Area + ": " + finding.Message);
    if (data.HeaderRead && data.Header.InUse != 0)
        warnings.push_back("table was not closed cleanly: its indexes may lack changes that were held in memory");
}

// Unreadable findings outrank the rest: one of them gives ExitUnreadable however many ordinary
// problems were counted beside it.
int StatusOf(const Findings& found) {
    if (found.AnyUnreadable()) return ExitUnreadable;
    return found.Total() > 0 ? ExitProblems : ExitSound;
}

// Sets what a key's header claims beside what a walk of its pages counted. When Walked is false
// the walk stopped early, so the counts may cover only part of the key.
struct KeyFigures {
    KeyHeader Header;
    bool Walked = false;
    std::string Problem;
    int Depth = 0;
    int32_t TreePages = 0;
    int32_t FreePages = 0;
    int64_t Entries = 0;
    double Fill = 0;  // items stored / item places of the tree pages
};

// Walks each key whose header could be read and adds damage to `found` as it goes. One damaged key
// does not stop the next from being figured, and its figures are still returned.
std::vector<KeyFigures> FigureKeys(Inspection& table, const DataFacts& data, Findings& found) {
    std::vector<KeyFigures> figures;
    const int keyCount = data.Header.KeyCount;
    // The key count comes from the file and may be damaged, so it is held to 1..MaxKeyCount before
    // ReadIndexLayout gets it. Outside that range the result is empty and no finding is added
    // here.
    if (!data.HeaderRead || keyCount == 0 || keyCount > MaxKeyCount) return figures;
    engine::EngineFile* index = table.IndexFile();
    if (index == nullptr) {
        found.Unreadable("index", table.IndexMessage().empty() ? "index file not open" : table.IndexMessage());
        return figures;
    }
    const IndexLayout layout = ReadIndexLayout(*index, keyCount);
    for (const std::string& problem : layout.Problems) {
        // Unreadable is one flag for the whole layout, so all its problems are filed the same way.
        if (layout.Unreadable)
            found.Unreadable("index", problem);
        else
            found.Problem("index", problem);
    }
    for (const KeyHeader& key : layout.Keys) {
        KeyFigures f;
        f.Header = key;
        KeyWalk walk(*index, key, layout.RowSize, layout.RowsPresent);
        // The empty visitor is enough because only the counts are wanted. A failed tree walk
        // short-circuits the free chain walk, so Problem then tells of the tree.
        f.Walked = walk.WalkTree({}) && walk.WalkFreeChain();
        f.Problem = walk.Problem();
        f.Depth = walk.Depth();
        f.TreePages = walk.TreePages();
        f.FreePages = walk.FreePages();
        f.Entries = walk.Entries();
        // Example: 30 entries on 4 pages with 10 items per page give 30 / 40 = 0.75. A key without
        // tree pages keeps 0, which avoids dividing by zero.
        if (f.TreePages > 0)
            f.Fill = static_cast<double>(f.Entries) / (static_cast<double>(f.TreePages) * key.ItemsPerPage);
        // The header's EntryCount is compared only after a complete walk; a walk cut short would
        // give a count that differs for that reason alone.
        if (!f.Walked) found.Problem("key " + Num(key.Number), f.Problem);
        else if (f.Entries != key.EntryCount)
            found.Problem("key " + Num(key.Number), "EntryCount " + Num(key.EntryCount) + " but " + Num(f.Entries) +
                                                        " entries in the tree");
        figures.push_back(f);
    }
    return figures;
}

// Takes a fraction, not a percentage: 0.75 becomes "75.0%".
std::string Percent(double fill) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", fill * 100.0);
    return text;
}

// Four decimals and no percent sign, so that the JSON holds a plain number: 2/3 becomes 0.6667.
std::string Fraction(double fill) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", fill);
    return text;
}

// Slot, free and entry counts are printed as the headers state them, while the live count comes
// from InspectDataFile, so on a damaged table they need not add up.
void PrintInfoText(std::string_view name, const Inspection& table, const DataFacts& data,
                   const std::vector<KeyFigures>& keys, std::ostream& out) {
    const DataHeader& h = data.Header;
    out << "table          " << name << " (" << table.Names().Data;
    if (h.KeyCount > 0) out << ", " << table.Names().Index;
    out << ")\n"
        << "record length  " << h.SlotSize << '\n'
        << "record slots   " << h.HighestSlot << '\n'
        << "live records   " << data.LiveRecords << '\n'
        << "free records   " << h.FreeCount << '\n'
        << "keys           " << static_cast<int>(h.KeyCount) << '\n';
    for (const KeyFigures& k : keys) {
        out << "key " << k.Header.Number << ": length " << k.Header.KeyLength << ", "
            << (k.Header.AllowDuplicates != 0 ? "duplicates allowed" : "no duplicates") << ", " << k.Header.EntryCount
            << " entries";
        // Depth, pages and fill come from the walk and are shown only if it finished; the header's
        // figures above are shown either way.
        if (k.Walked)
            out << ", depth " << k.Depth << ", " << k.TreePages << " pages in use, " << k.FreePages << " free, average fill "
                << Percent(k.Fill);
        else
            out << ", tree damaged";
        out << '\n';
    }
}

// Warnings go inside the object, so with JSON output nothing is written to the error stream and
// `out` holds one complete object.
void PrintInfoJson(std::string_view name, const Inspection& table, const DataFacts& data,
                   const std::vector<KeyFigures>& keys, const std::vector<std::string>& warnings, std::ostream& out) {
    const DataHeader& h = data.Header;
    out << "{\"table\": " << JsonString(name) << ", \"dataFile\": " << JsonString(table.Names().Data)
        << ", \"indexFile\": " << JsonString(table.Names().Index) << ", \"recordLength\": " << h.SlotSize
        << ", \"recordSlots\": " << h.HighestSlot << ", \"liveRecords\": " << data.LiveRecords
        << ", \"freeRecords\": " << h.FreeCount << ", \"keyCount\": " << static_cast<int>(h.KeyCount)
        << ", \"closedCleanly\": " << (h.InUse == 0 ? "true" : "false") << ", \"keys\": [";
    const char* separator = "";
    for (const KeyFigures& k : keys) {
        // "sound" means only that both walks finished. A wrong entry count leaves it true and
        // appears among the warnings; when it is false, the depth, page and fill figures may be
        // partial.
        out << separator << "{\"number\": " << k.Header.Number << ", \"keyLength\": " << k.Header.KeyLength
            << ", \"duplicates\": " << (k.Header.AllowDuplicates != 0 ? "true" : "false")
            << ", \"entries\": " << k.Header.EntryCount << ", \"sound\": " << (k.Walked ? "true" : "false")
            << ", \"depth\": " << k.Depth << ", \"pagesInUse\": " << k.TreePages << ", \"pagesFree\": " << k.FreePages
            << ", \"averageFill\": " << Fraction(k.Fill) << "}";
        separator = ", ";
    }
    out << "], \"warnings\": [";
    // Reset for the second list, which would otherwise begin with a comma.
    separator = "";
    for (const std::string& warning : warnings) {
        out << separator << JsonString(warning);
        separator = ", ";
    }
    out << "]}\n";
}

void PrintWarnings(std::string_view name, const std::vector<std::string>& warnings, std::ostream& err) {
    for (const std::string& warning : warnings) err << name << ": warning: " << warning << '\n';
}

}  // namespace

int Info(std::string_view tableName, bool json, std::ostream& out, std::ostream& err) {
    EngineSession session;
    Inspection table;
    if (!OpenForBrowsing(session, table, tableName, json, out, err)) return ExitUnreadable;
    // The highest possible limit, so that Kept() leaves out no finding and each becomes a warning.
    Findings found(INT_MAX);
    // The data file comes first because FigureKeys takes the key count from its header; Warn must
    // follow both, since both add findings.
    const DataFacts data = InspectDataFile(table.DataFile(), found);
    const std::vector<KeyFigures> keys = FigureKeys(table, data, found);
    std::vector<std::string> warnings;
    Warn(found, data, warnings);
    if (json) {
        PrintInfoJson(tableName, table, data, keys, warnings, out);
    } else {
        PrintInfoText(tableName, table, data, keys, out);
        PrintWarnings(tableName, warnings, err);
    }
    return StatusOf(found);
}

// Lists one key's entries in index order, as key text and record number. It reads just the data
// header, not the record slots, and a null fromPrefix lists the whole key.
int Keys(std::string_view tableName, int keyNumber, const std::string* fromPrefix, std::ostream& out,
         std::ostream& err) {
    EngineSession session;
    Inspection table;
    if (!OpenForBrowsing(session, table, tableName, false, out, err)) return ExitUnreadable;
    std::array<uint8_t, DataHeaderSize> bytes{};
    int32_t code = 0;
    if (!ReadBytesAt(table.DataFile(), 0, bytes, code)) {
        err << tableName << ": data header unreadable (code " << code << ")\n";
        return ExitUnreadable;
    }
    const DataHeader header = ParseDataHeader(bytes);
    // Keys are numbered from 1: with two keys, 0 and 3 are refused, and a table without keys
    // refuses every number. A count above MaxKeyCount is refused too, before it reaches
    // ReadIndexLayout.
    if (keyNumber < 1 || keyNumber > header.KeyCount || header.KeyCount > MaxKeyCount) {
        err << tableName << ": key " << keyNumber << " does not exist: the table has "
            << static_cast<int>(header.KeyCount) << (header.KeyCount == 1 ? " key\n" : " keys\n");
        return ExitUnreadable;
    }
    engine::EngineFile* index = table.IndexFile();
    if (index == nullptr) {
        err << tableName << ": " << (table.IndexMessage().empty() ? "index file not open" : table.IndexMessage()) << '\n';
        return ExitUnreadable;
    }
    const IndexLayout layout = ReadIndexLayout(*index, header.KeyCount);
    // The layout can hold fewer keys than the data header claims. This test keeps the index
    // keyNumber - 1 below within the vector.
    if (static_cast<int>(layout.Keys.size()) < keyNumber) {
        for (const std::string& problem : layout.Problems) err << tableName << ": " << problem << '\n';
        return layout.Unreadable ? ExitUnreadable : ExitProblems;
    }
    if (header.InUse != 0)
        err << tableName << ": warning: table was not closed cleanly: its indexes may lack changes that were held in memory\n";
    KeyWalk walk(*index, layout.Keys[static_cast<size_t>(keyNumber - 1)], layout.RowSize, layout.RowsPresent);
    // No prefix becomes an empty view, which no key sorts below, so every entry passes the test in
    // the visitor.
    const std::string_view prefix = fromPrefix != nullptr ? std::string_view(*fromPrefix) : std::string_view();
    // The prefix is a starting point, not a filter: "B" skips "APPLE" but prints "BEEF" and also
    // "CHEESE". Returning true keeps the walk going, so damage among the skipped entries is still
    // met.
    KeyWalk::EntryVisitor visit = [&](std::string_view key, int32_t record) {
        // Byte order, as the index orders its keys.
        if (key.compare(prefix) >= 0) out << QuoteText(key) << '\t' << record << '\n';
        return true;
    };
    // Entries are printed during the walk, so lines may already be out when damage is reported.
    if (!walk.WalkTree(visit)) {
        err << tableName << ": key " << keyNumber << ": " << walk.Problem() << '\n';
        return walk.Unreadable() ? ExitUnreadable : ExitProblems;
    }
    return ExitSound;
}

int Records(std::string_view tableName, std::ostream& out, std::ostream& err) {
    EngineSession session;
    Inspection table;
    if (!OpenForBrowsing(session, table, tableName, false, out, err)) return ExitUnreadable;
    Findings found(INT_MAX);
    const DataFacts data = InspectDataFile(table.DataFile(), found);
    const int32_t length = data.Header.SlotSize;
    const bool nutrient = usda6::IsNutrientRecordLength(length);
    auto visit = [&](int32_t slot, std::span<const uint8_t> record) {
        // Live is indexed by the slot number itself, which starts at 1, so nothing is subtracted.
        if (data.Live[static_cast<size_t>(slot)] == 0) return true;
        out << slot << '\t';
        if (nutrient) {
            engine::KeyString ndbNumber, description;
            // Key 2 is the NDB number and key 1 the description. The text printed is what the key
            // builder makes of the record, the form in which the index would hold it.
            usda6::BuildNutrientKey(record.data(), 2, ndbNumber);
            usda6::BuildNutrientKey(record.data(), 1, description);
            out << QuoteText(ndbNumber.View()) << '\t' << QuoteText(description.View()) << '\n';
        } else {
            out << HexBytes(record) << '\n';
        }
        return true;
    };
    int32_t code = 0;
    // UsableSlots, not the header's HighestSlot, bounds the scan, as a truncated file can hold
    // fewer slots than its header states. A failed read is added to `found` before Warn and
    // StatusOf use it; records already printed stay.
    if (data.SlotsKnown && !ForEachSlot(table.DataFile(), length, 1, data.UsableSlots, visit, code))
        found.Unreadable("data", "record slots unreadable (code " + Num(code) + ")");
    std::vector<std::string> warnings;
    Warn(found, data, warnings);
    PrintWarnings(tableName, warnings, err);
    return StatusOf(found);
}

}  // namespace tabletool
