// The browsing commands: info, keys, records. Each opens the table as check does
// (inspection.h), reads without writing, prints what it finds to `out` and any damage met to
// `err` as warnings (exit status 1; with --json they are the object's "warnings"); a table it
// cannot reach gives exit status 3 (with --json: the shape of PrintJsonUnreadable).
#include <climits>
#include <cstdio>
#include <ostream>
#include <sstream>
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

// Three listing paths with one frame: start the engine session, open the table, read the data
// header, walk the index keys or the record slots, then settle the exit status. Info and Records
// gather damage in a Findings object and carry on where they can; Warn and StatusOf turn it into
// texts and a status, so both must run after the last step that can add a finding. Keys judges its
// status from the index layout and the walk instead. JSON puts the exit status ahead of the items,
// so items are buffered until the reading ends, while Keys and Records print text rows as they
// read them.
std::string Num(int64_t n) { return std::to_string(n); }

// Opens the table; false (with the message on err, or as JSON on out) when it cannot be read.
bool OpenForBrowsing(EngineSession& session, Inspection& table, std::string_view command, std::string_view name,
                     bool json, std::ostream& out, std::ostream& err) {
    // An empty message doubles as the success flag, so each failing branch has to leave some text
    // here.
    std::string message;
    // Open sits in the initializer of the second condition: it runs only when the session is
    // ready, and before Usable is asked.
    if (!session.Ready())
        message = "could not start the engine (code " + Num(session.FailureCode()) + ")";
    else if (table.Open(name); !table.Usable())
        message = table.Message();
    if (message.empty()) return true;
    if (json)
        PrintJsonUnreadable(out, command, name, ExitUnreadable, message);
    else
        err << name << ": " << message << '\n';
    return false;
}

// What ends a browsing command early: the message, on err or as JSON on out; its exit status.
int Stop(std::string_view command, std::string_view name, bool json, int status, const std::string& message,
         std::ostream& out, std::ostream& err) {
    // With json set, a status other than ExitUnreadable still goes to err as plain text. Keys
    // therefore prints its own JSON listing for ExitProblems before it would get here.
    if (json && status == ExitUnreadable)
        PrintJsonUnreadable(out, command, name, status, message);
    else
        err << name << ": " << message << '\n';
    return status;
}

void PrintJsonList(const std::vector<std::string>& texts, std::ostream& out) {
    // The separator is empty for the first text and a comma after it, so an empty list prints
    // nothing and no comma trails the last item. The other JSON lists below are joined the same
    // way.
    const char* separator = "";
    for (const std::string& text : texts) {
        out << separator << JsonNameString(text);  // record texts in a warning are quoted (QuoteText)
        separator = ", ";
    }
}

// Damage found while reading, printed as warnings; the in-use byte is a warning too.
void Warn(const Findings& found, const DataFacts& data, std::vector<std::string>& warnings) {
    for (const Finding& finding : found.Kept()) warnings.push_back(finding.Area + ": " + finding.Message);
    // InUse means something only if the header was read. This text goes to the warnings and not to
    // the findings, so it does not by itself move StatusOf away from ExitSound.
    if (data.HeaderRead && data.Header.InUse != 0)
        warnings.push_back("table was not closed cleanly: its indexes may lack changes that were held in memory");
}

int StatusOf(const Findings& found) {
    // Unreadable outranks problems: a table with findings of both kinds exits with ExitUnreadable.
    if (found.AnyUnreadable()) return ExitUnreadable;
    return found.Total() > 0 ? ExitProblems : ExitSound;
}

// What one key's header claims next to what walking its pages counted. The counts are copied even
// when the walk failed, so they are totals only while Walked is true; otherwise Problem tells why
// it stopped.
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

// Walks each key that the index layout yields and adds the damage it meets to the findings. The
// result can be shorter than the header's KeyCount, so callers go by the vector and not by the
// header.
std::vector<KeyFigures> FigureKeys(Inspection& table, const DataFacts& data, Findings& found) {
    std::vector<KeyFigures> figures;
    const int keyCount = data.Header.KeyCount;
    // A table without keys needs no index file, so it leaves here before a missing index could
    // count as a finding. A KeyCount above MaxKeyCount is not used to read the index at all.
    if (!data.HeaderRead || keyCount == 0 || keyCount > MaxKeyCount) return figures;
    engine::EngineFile* index = table.IndexFile();
    if (index == nullptr) {
        found.Unreadable("index", table.IndexMessage().empty() ? "index file not open" : table.IndexMessage());
        return figures;
    }
    const IndexLayout layout = ReadIndexLayout(*index, keyCount);
    // One flag covers the whole layout: if it is set, each of its problems is recorded as
    // unreadable. The keys that were still found are walked below all the same.
    for (const std::string& problem : layout.Problems) {
        if (layout.Unreadable)
            found.Unreadable("index", problem);
        else
            found.Problem("index", problem);
    }
    for (const KeyHeader& key : layout.Keys) {
        KeyFigures f;
        f.Header = key;
        KeyWalk walk(*index, key, layout.RowSize, layout.RowsPresent);
        // The empty visitor makes this a walk for the counts alone. The free chain is followed
        // only after the tree walk succeeded, and Walked needs both.
        f.Walked = walk.WalkTree({}) && walk.WalkFreeChain();
        f.Problem = walk.Problem();
        f.Depth = walk.Depth();
        f.TreePages = walk.TreePages();
        f.FreePages = walk.FreePages();
        f.Entries = walk.Entries();
        // Without tree pages the fill stays 0, which avoids a division by zero. With 90 entries on
        // 3 pages of 40 items it is 90 / 120 = 0.75; the casts keep the fraction.
        if (f.TreePages > 0)
            f.Fill = static_cast<double>(f.Entries) / (static_cast<double>(f.TreePages) * key.ItemsPerPage);
        // The header's EntryCount is compared only after a complete walk, since a count from a
        // broken one would differ for that reason alone.
        if (!f.Walked) found.Problem("key " + Num(key.Number), f.Problem);
        else if (f.Entries != key.EntryCount)
            found.Problem("key " + Num(key.Number), "EntryCount " + Num(key.EntryCount) + " but " + Num(f.Entries) +
                                                        " entries in the tree");
        figures.push_back(f);
    }
    return figures;
}

std::string Percent(double fill) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", fill * 100.0);
    return text;
}

// A bare ratio, so that JSON gets a number: 0.75 becomes 0.7500 here and 75.0% in Percent.
std::string Fraction(double fill) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", fill);
    return text;
}

void PrintInfoText(std::string_view name, const Inspection& table, const DataFacts& data,
                   const std::vector<KeyFigures>& keys, std::ostream& out) {
    const DataHeader& h = data.Header;
    out << "table          " << name << " (" << table.Names().Data;
    // The index file is named only for a table with keys; the JSON form names it in either case.
    if (h.KeyCount > 0) out << ", " << table.Names().Index;
    out << ")\n"
        << "record length  " << h.SlotSize << '\n'
        << "record slots   " << h.HighestSlot << '\n'
        << "live records   " << data.LiveRecords << '\n'
        << "free records   " << h.FreeCount << '\n'
        << "keys           " << static_cast<int>(h.KeyCount) << '\n';
    for (const KeyFigures& k : keys) {
        // The entry count shown is the one stored in the key header. If the tree holds another
        // number, the difference appears among the warnings.
        out << "key " << k.Header.Number << ": length " << k.Header.KeyLength << ", "
            << (k.Header.AllowDuplicates != 0 ? "duplicates allowed" : "no duplicates") << ", " << k.Header.EntryCount
            << " entries";
        // Page counts and fill are left out after a failed walk, because they would be partial.
        if (k.Walked)
            out << ", depth " << k.Depth << ", " << k.TreePages << " pages in use, " << k.FreePages << " free, average fill "
                << Percent(k.Fill);
        else
            out << ", tree damaged";
        out << '\n';
    }
}

void PrintInfoJson(std::string_view name, const Inspection& table, const DataFacts& data,
                   const std::vector<KeyFigures>& keys, const std::vector<std::string>& warnings, int status,
                   std::ostream& out) {
    const DataHeader& h = data.Header;
    out << "{\"command\": \"info\", \"table\": " << JsonNameString(name) << ", \"exitStatus\": " << status
        << ", \"dataFile\": " << JsonNameString(table.Names().Data)
        << ", \"indexFile\": " << JsonNameString(table.Names().Index) << ", \"recordLength\": " << h.SlotSize
        << ", \"recordSlots\": " << h.HighestSlot << ", \"liveRecords\": " << data.LiveRecords
        << ", \"freeRecords\": " << h.FreeCount << ", \"keyCount\": " << static_cast<int>(h.KeyCount)
        << ", \"closedCleanly\": " << (h.InUse == 0 ? "true" : "false") << ", \"keys\": [";
    const char* separator = "";
    for (const KeyFigures& k : keys) {
        // "sound" reports just that the tree and the free chain could be walked. A wrong
        // EntryCount leaves it true and shows up in "warnings" and the exit status.
        out << separator << "{\"number\": " << k.Header.Number << ", \"keyLength\": " << k.Header.KeyLength
            << ", \"duplicates\": " << (k.Header.AllowDuplicates != 0 ? "true" : "false")
            << ", \"entries\": " << k.Header.EntryCount << ", \"sound\": " << (k.Walked ? "true" : "false")
            << ", \"depth\": " << k.Depth << ", \"pagesInUse\": " << k.TreePages << ", \"pagesFree\": " << k.FreePages
            << ", \"averageFill\": " << Fraction(k.Fill) << "}";
        separator = ", ";
    }
    out << "], \"warnings\": [";
    separator = "";
    for (const std::string& warning : warnings) {
        out << separator << JsonNameString(warning);
        separator = ", ";
    }
    out << "]}\n";
}

void PrintWarnings(std::string_view name, const std::vector<std::string>& warnings, std::ostream& err) {
    for (const std::string& warning : warnings) err << name << ": warning: " << warning << '\n';
}

// The JSON of a listing command: its head, `fields` (each ", \"name\": value"), the listed items
// under `listName`, then the warnings.
void PrintJsonListing(std::ostream& out, std::string_view command, std::string_view tableName, int status,
                      const std::string& fields, std::string_view listName, const std::string& items,
                      const std::vector<std::string>& warnings) {
    // The command, `listName`, `fields` and `items` go out unescaped, so callers must pass plain
    // names and finished JSON. The table name is quoted here.
    out << "{\"command\": \"" << command << "\", \"table\": " << JsonNameString(tableName) << ", \"exitStatus\": "
        << status << fields << ", \"" << listName << "\": [" << items << "], \"warnings\": [";
    PrintJsonList(warnings, out);
    out << "]}\n";
}

}  // namespace

int Info(std::string_view tableName, bool json, std::ostream& out, std::ostream& err) {
    EngineSession session;
    Inspection table;
    if (!OpenForBrowsing(session, table, "info", tableName, json, out, err)) return ExitUnreadable;
    Findings found(INT_MAX);
    // This comes before FigureKeys, which takes the key count from the header read here.
    const DataFacts data = InspectDataFile(table.DataFile(), found);
    const std::vector<KeyFigures> keys = FigureKeys(table, data, found);
    std::vector<std::string> warnings;
    Warn(found, data, warnings);
    const int status = StatusOf(found);
    // An unreadable table gives JSON with the first such message and no figures. The text form
    // still prints the figures it has, followed by the warnings.
    if (json && status == ExitUnreadable) {
        PrintJsonUnreadable(out, "info", tableName, status, found.FirstUnreadable());
    } else if (json) {
        PrintInfoJson(tableName, table, data, keys, warnings, status, out);
    } else {
        PrintInfoText(tableName, table, data, keys, out);
        PrintWarnings(tableName, warnings, err);
    }
    return status;
}

int Keys(std::string_view tableName, int keyNumber, const std::string* fromPrefix, bool json, std::ostream& out,
         std::ostream& err) {
    EngineSession session;
    Inspection table;
    if (!OpenForBrowsing(session, table, "keys", tableName, json, out, err)) return ExitUnreadable;
    // The header alone is enough to check the key number, so the record slots are not inspected.
    std::array<uint8_t, DataHeaderSize> bytes{};
    int32_t code = 0;
    if (!ReadBytesAt(table.DataFile(), 0, bytes, code))
        return Stop("keys", tableName, json, ExitUnreadable, "data header unreadable (code " + Num(code) + ")", out, err);
    const DataHeader header = ParseDataHeader(bytes);
    // This check also keeps the subscript keyNumber - 1 below from going negative. The message
    // goes to err as text even with json, as for other operand errors.
    if (keyNumber < 1 || keyNumber > header.KeyCount || header.KeyCount > MaxKeyCount) {
        // The operand is at fault, not the table.
        err << "tabletool keys: key number " << keyNumber << " does not exist: " << tableName << " has "
            << static_cast<int>(header.KeyCount) << (header.KeyCount == 1 ? " key\n" : " keys\n");
        return ExitUsage;
    }
    engine::EngineFile* index = table.IndexFile();
    if (index == nullptr)
        return Stop("keys", tableName, json, ExitUnreadable,
                    table.IndexMessage().empty() ? "index file not open" : table.IndexMessage(), out, err);
    const IndexLayout layout = ReadIndexLayout(*index, header.KeyCount);
    // The layout may hold fewer keys than the header promises. If it has one of two, key 1 can
    // still be listed and key 2 ends here.
    if (static_cast<int>(layout.Keys.size()) < keyNumber) {
        const int status = layout.Unreadable ? ExitUnreadable : ExitProblems;
        std::string problems;
        for (const std::string& problem : layout.Problems) problems += (problems.empty() ? "" : "; ") + problem;
        if (json && status == ExitProblems) {
            PrintJsonListing(out, "keys", tableName, status, ", \"key\": " + Num(keyNumber), "entries", "",
                             layout.Problems);
            return status;
        }
        return Stop("keys", tableName, json, status, problems, out, err);
    }
    std::vector<std::string> warnings;
    if (header.InUse != 0)
        warnings.push_back("table was not closed cleanly: its indexes may lack changes that were held in memory");
    // In text mode the warning is printed ahead of the entries. A failed walk adds its own warning
    // later, which is written to err separately at the end, so neither appears twice.
    if (!json) PrintWarnings(tableName, warnings, err);
    KeyWalk walk(*index, layout.Keys[static_cast<size_t>(keyNumber - 1)], layout.RowSize, layout.RowsPresent);
    // A null prefix becomes an empty one; no key sorts below that, so all keys visited are listed.
    const std::string_view prefix = fromPrefix != nullptr ? std::string_view(*fromPrefix) : std::string_view();
    std::ostringstream listing;  // the JSON entries, printed once the walk's outcome is known
    const char* separator = "";
    // The prefix is a starting point and not a filter: from "02", the key "01999" is skipped,
    // while "02001" and also "03001" are listed. Skipped keys return true as well, so that the
    // walk goes on to the later ones.
    KeyWalk::EntryVisitor visit = [&](std::string_view key, int32_t record) {
        // Byte order, as the index orders its keys.
        if (key.compare(prefix) < 0) return true;
        if (json)
            listing << separator << "{\"key\": " << JsonString(key) << ", \"record\": " << record << "}";
        else
            out << QuoteText(key) << '\t' << record << '\n';
        separator = ", ";
        return true;
    };
    const bool walked = walk.WalkTree(visit);
    const int status = walked ? ExitSound : walk.Unreadable() ? ExitUnreadable : ExitProblems;
    // Added last on purpose: the unreadable branch below takes warnings.back() as its message, and
    // that status arises only when this line has run.
    if (!walked) warnings.push_back("key " + Num(keyNumber) + ": " + walk.Problem());
    if (json && status == ExitUnreadable) {
        PrintJsonUnreadable(out, "keys", tableName, status, warnings.back());
    } else if (json) {
        PrintJsonListing(out, "keys", tableName, status, ", \"key\": " + Num(keyNumber), "entries", listing.str(),
                         warnings);
    } else if (!walked) {
        err << tableName << ": key " << keyNumber << ": " << walk.Problem() << '\n';
    }
    return status;
}

int Records(std::string_view tableName, bool json, std::ostream& out, std::ostream& err) {
    EngineSession session;
    Inspection table;
    if (!OpenForBrowsing(session, table, "records", tableName, json, out, err)) return ExitUnreadable;
    Findings found(INT_MAX);
    const DataFacts data = InspectDataFile(table.DataFile(), found);
    const int32_t length = data.Header.SlotSize;
    // Records of a nutrient length are shown by their NDB number and description; any other length
    // is printed as hex bytes.
    const bool nutrient = usda6::IsNutrientRecordLength(length);
    std::ostringstream listing;  // the JSON records, printed once the outcome is known
    const char* separator = "";
    // Slots not marked live are passed over, and returning true moves on to the next one. Live is
    // indexed by the slot number itself, without subtracting 1.
    auto visit = [&](int32_t slot, std::span<const uint8_t> record) {
        if (data.Live[static_cast<size_t>(slot)] == 0) return true;
        engine::KeyString ndbNumber, description;
        if (nutrient) {
            // The texts come from the table's own key builder, key 2 for the NDB number and key 1
            // for the description, so they match what the index would be given.
            usda6::BuildNutrientKey(record.data(), 2, ndbNumber);
            usda6::BuildNutrientKey(record.data(), 1, description);
        }
        if (json) {
            listing << separator << "{\"record\": " << slot;
            if (nutrient)
                listing << ", \"ndbNumber\": " << JsonString(ndbNumber.View()) << ", \"description\": "
                    << JsonString(description.View()) << "}";
            else
                listing << ", \"bytes\": \"" << HexBytes(record) << "\"}";
            separator = ", ";
        } else if (nutrient) {
            out << slot << '\t' << QuoteText(ndbNumber.View()) << '\t' << QuoteText(description.View()) << '\n';
        } else {
            out << slot << '\t' << HexBytes(record) << '\n';
        }
        return true;
    };
    int32_t code = 0;
    // Slots count from 1, and without a known slot layout none are read. A read failure becomes a
    // finding, so this has to precede Warn and StatusOf.
    if (data.SlotsKnown && !ForEachSlot(table.DataFile(), length, 1, data.UsableSlots, visit, code))
        found.Unreadable("data", "record slots unreadable (code " + Num(code) + ")");
    std::vector<std::string> warnings;
    Warn(found, data, warnings);
    const int status = StatusOf(found);
    // The buffered records are dropped when the table proves unreadable. In text mode the rows
    // read before the failure have already been printed.
    if (json && status == ExitUnreadable) {
        PrintJsonUnreadable(out, "records", tableName, status, found.FirstUnreadable());
    } else if (json) {
        PrintJsonListing(out, "records", tableName, status, ", \"recordLength\": " + Num(length), "records",
                         listing.str(), warnings);
    } else {
        PrintWarnings(tableName, warnings, err);
    }
    return status;
}

}  // namespace tabletool
