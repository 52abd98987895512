// The command line: a command word, then its operands and options in any order.
#include <charconv>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tabletool/recover.h"
#include "tools/tabletool/tabletool.h"

namespace tabletool {
namespace {

constexpr std::string_view Usage =
    "usage: tabletool check TABLE [--nutrient] [--json] [--limit N]\n"
    "       tabletool info TABLE [--json]\n"
    "       tabletool keys TABLE N [--from PREFIX]\n"
    "       tabletool records TABLE\n"
    "       tabletool recover TABLE --to FOLDER [--nutrient] [--json]\n"
    "       tabletool --version\n"
    "TABLE is a table name as the engine takes it: NAME, or DATA;INDEX.\n"
    "Exit status: 0 sound / done, 1 problems found, 2 not readable or wrong usage (recover: 3\n"
    "nothing recovered; see tabletool recover --help).\n";

constexpr std::string_view RecoverHelp =
    "usage: tabletool recover TABLE --to FOLDER [--nutrient] [--json]\n"
    "Salvages every record it can read from a damaged table into a new table of the same record\n"
    "length, FOLDER/NAME, written through the engine. The source's files are never written,\n"
    "renamed or replayed. FOLDER is created; it must not be the table's own folder nor hold a\n"
    "file of the table's name.\n"
    "  - Every whole slot of the data file is read, whatever the header's counts or the free\n"
    "    chain say. A slot is taken as deleted only when the free chain proves it (the sound\n"
    "    chain, or the part of a broken one before the break); a record whose first word was\n"
    "    overwritten with something that is no link is kept, the word put back to 0.\n"
    "  - A slot that may be a record or a deleted one (a link the chain does not prove), and\n"
    "    the readable part of a slot the file cuts off, are set aside: dumped to\n"
    "    FOLDER/NAME.MSG in the message-file form of the reindex, after a line\n"
    "    \"Slot: N set aside: WHY\".\n"
    "  - A slot of nothing but zeros is no record with --nutrient, and past the header's count\n"
    "    without it: only counted, never written nor dumped.\n"
    "  - A journal holding an unfinished change is rolled back on copies in a scratch folder\n"
    "    inside FOLDER (removed afterwards); a saved copy NAME.SAV left by a stopped restructure\n"
    "    beside a partial data file is recovered instead of that file.\n"
    "  --nutrient  records of 447 or 550 bytes: the length the file's slots bear out is taken\n"
    "              (the header's unless the other one fits more sampled slots); a 550-byte\n"
    "              table gets both nutrient keys\n"
    "              (refused records go to NAME.MSG, as in the conversion); a 447-byte table is\n"
    "              written without keys, for the utility to convert in one press.\n"
    "  --json      the report as one JSON object.\n"
    "Exit status: 0 every record placed, proven (a sound free chain, a record length the file\n"
    "bears out, every slot a kept record, a proven deleted slot or zeros); 1 anything less (the\n"
    "report lists why); 2 a wrong command line or a FOLDER recover may not write into; 3 nothing\n"
    "recovered (the source unreadable or the new table unwritable).\n";

struct Parsed {
    std::string Command;
    std::vector<std::string_view> Operands;
    bool Nutrient = false;
    bool Json = false;
    std::optional<std::string> From;
    std::optional<std::string> To;
    bool Help = false;
    int Limit = DefaultProblemLimit;
    std::string Error;
};

std::optional<int> ParseNumber(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Parsed Parse(std::span<const std::string_view> arguments) {
    Parsed p;
    if (arguments.empty()) {
        p.Error = "no command given";
        return p;
    }
    p.Command = std::string(arguments[0]);
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view a = arguments[i];
        if (a == "--nutrient") {
            p.Nutrient = true;
        } else if (a == "--json") {
            p.Json = true;
        } else if (a == "--help") {
            p.Help = true;
        } else if (a == "--from" || a == "--limit" || a == "--to") {
            if (i + 1 >= arguments.size()) {
                p.Error = std::string(a) + " needs a value";
                return p;
            }
            const std::string_view value = arguments[++i];
            if (a == "--from") {
                p.From = std::string(value);
            } else if (a == "--to") {
                p.To = std::string(value);
            } else if (auto n = ParseNumber(value); n && *n > 0) {
                p.Limit = *n;
            } else {
                p.Error = "--limit needs a positive number";
                return p;
            }
        } else if (a.size() > 1 && a.substr(0, 2) == "--") {
            p.Error = "unknown option " + std::string(a);
            return p;
        } else {
            p.Operands.push_back(a);
        }
    }
    return p;
}

// Options a command does not take are refused rather than ignored.
bool Allowed(const Parsed& p, bool nutrient, bool json, bool from, bool limit, bool to = false) {
    return (nutrient || !p.Nutrient) && (json || !p.Json) && (from || !p.From) &&
           (limit || p.Limit == DefaultProblemLimit) && (to || !p.To);
}

int UsageError(std::ostream& err, const std::string& why) {
    err << "tabletool: " << why << '\n' << Usage;
    return ExitUnreadable;
}

}  // namespace

int RunCommandLine(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
    const Parsed p = Parse(arguments);
    if (!p.Error.empty()) return UsageError(err, p.Error);
    if (p.Command == "--version" && arguments.size() == 1) {
        out << "tabletool " << TABLETOOL_VERSION << '\n';
        return ExitSound;
    }
    if (p.Command == "help" || p.Command == "--help") {
        out << Usage;
        return ExitSound;
    }
    const size_t operands = p.Operands.size();
    if (p.Command == "recover" && p.Help) {
        out << RecoverHelp;
        return ExitSound;
    }
    if (p.Help) {
        out << Usage;
        return ExitSound;
    }
    if (p.Command == "recover" && operands == 1 && p.To && Allowed(p, true, true, false, false, true)) {
        if (p.To->empty()) return UsageError(err, "--to needs a folder");
        return Recover(p.Operands[0], RecoverOptions{*p.To, p.Nutrient, p.Json}, out);
    }
    if (p.Command == "check" && operands == 1 && Allowed(p, true, true, false, true))
        return Check(p.Operands[0], CheckOptions{p.Nutrient, p.Json, p.Limit}, out);
    if (p.Command == "info" && operands == 1 && Allowed(p, false, true, false, false))
        return Info(p.Operands[0], p.Json, out, err);
    if (p.Command == "records" && operands == 1 && Allowed(p, false, false, false, false))
        return Records(p.Operands[0], out, err);
    if (p.Command == "keys" && operands == 2 && Allowed(p, false, false, true, false)) {
        const std::optional<int> key = ParseNumber(p.Operands[1]);
        if (!key) return UsageError(err, "key number " + std::string(p.Operands[1]) + " is not a number");
        return Keys(p.Operands[0], *key, p.From ? &*p.From : nullptr, out, err);
    }
    if (p.Command != "check" && p.Command != "info" && p.Command != "records" && p.Command != "keys" &&
        p.Command != "recover")
        return UsageError(err, "unknown command " + p.Command);
    return UsageError(err, "wrong operands or options for " + p.Command);
}

}  // namespace tabletool
