// The command line: a command word, then its operands and options in any order. Options take
// their value as the next word or after "=" (--from 01, --from=01); "--" ends the options.
// -h/--help and -V/--version as most tools have them. Results go to `out`, errors to `err`; a
// wrong command line names the word at fault and exits with ExitUsage.
#include <array>
#include <charconv>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tabletool/recover.h"
#include "tools/tabletool/tabletool.h"

namespace tabletool {
namespace {

// Appended to the general help and to the help of each command except recover, whose own text ends
// with exit statuses worded for it.
constexpr std::string_view ExitStatusText =
    "Exit status: 0 sound or done, 1 problems found, 2 wrong usage, 3 the table could not be\n"
    "read (recover: nothing recovered).\n";

// Goes to `out` when help is asked for and to `err` when no known command can be named, so it must
// make sense without an error line before it.
constexpr std::string_view Usage =
    "usage: tabletool check TABLE [--nutrient] [--json] [--limit N]\n"
    "       tabletool info TABLE [--json]\n"
    "       tabletool keys TABLE N [--from PREFIX] [--json]\n"
    "       tabletool records TABLE [--json]\n"
    "       tabletool recover TABLE --to FOLDER [--nutrient] [--json]\n"
    "       tabletool -h | --help | COMMAND --help\n"
    "       tabletool -V | --version\n"
    "TABLE is a table name as the engine takes it: NAME, or DATA;INDEX, with or without a\n"
    "folder (path/to/usda6). Options take their value as the next word or after '='\n"
    "(--from=01). Results go to standard output, errors to standard error.\n";

// The first line of each help text must be the whole usage line, because UsageLine cuts there for
// error messages. The default in the text is a literal, so a change to DefaultProblemLimit needs a
// change here as well.
constexpr std::string_view CheckHelp =
    "usage: tabletool check TABLE [--nutrient] [--json] [--limit N]\n"
    "Checks the data file, the in-use byte and both indexes without changing a byte, prints every\n"
    "problem found, then a verdict line.\n"
    "  --nutrient  also: every record has its two index entries and key texts that fit the\n"
    "              nutrient keys. A table of 447-byte records (the old layout, before the\n"
    "              conversion) is reported \"old layout, ready to convert\": its index is not\n"
    "              checked, since the conversion deletes it unread and builds both anew.\n"
    "  --json      the report as one JSON object (keys: docs/tabletool.md).\n"
    "  --limit N   print at most N problems (default 50); all are counted.\n";

constexpr std::string_view InfoHelp =
    "usage: tabletool info TABLE [--json]\n"
    "Record length, slots, live and free records, and per key its length, duplicates, entries,\n"
    "tree depth, pages and fill. Damage met while reading is a warning (exit status 1).\n"
    "  --json      one JSON object (keys: docs/tabletool.md).\n";

constexpr std::string_view KeysHelp =
    "usage: tabletool keys TABLE N [--from PREFIX] [--json]\n"
    "The entries of key N (1 or 2 in a nutrient table) in index order, one a line: the quoted\n"
    "key, a tab, the record number.\n"
    "  --from PREFIX  start at the first key not below PREFIX (byte order).\n"
    "  --json         one JSON object (keys: docs/tabletool.md).\n";

constexpr std::string_view RecordsHelp =
    "usage: tabletool records TABLE [--json]\n"
    "The live records, one a line: the record number, a tab, then for nutrient tables (447 or\n"
    "550-byte records) the quoted NDB number and description, otherwise the bytes in hex.\n"
    "  --json      one JSON object (keys: docs/tabletool.md).\n";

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
    "    beside a partial data file is recovered instead of that file. A saved copy beside a\n"
    "    data file no stopped restructure left (an old copy put back) is named and left alone:\n"
    "    the data file is recovered, and the run exits 1.\n"
    "  --to FOLDER the folder of the new table.\n"
    "  --nutrient  records of 447 or 550 bytes: the length the file's slots bear out is taken\n"
    "              (the header's unless the other one fits more sampled slots); a 550-byte\n"
    "              table gets both nutrient keys\n"
    "              (refused records go to NAME.MSG, as in the conversion); a 447-byte table is\n"
    "              written without keys, for the utility to convert in one press.\n"
    "  --json      the report as one JSON object (keys: docs/tabletool.md).\n"
    "Exit status: 0 every record placed, proven (a sound free chain, a record length the file\n"
    "bears out, every slot a kept record, a proven deleted slot or zeros); 1 anything less (the\n"
    "report lists why); 2 a wrong command line or a FOLDER recover may not write into; 3 nothing\n"
    "recovered (the source unreadable or the new table unwritable).\n";

// A new value needs a row in Options, a case in the switch in Parse, and a place in the Takes list
// of each command that accepts it.
enum class Option { Nutrient, Json, Limit, From, To };
struct OptionName {
    Option Id;
    std::string_view Name;
    // True makes the value mandatory and false forbids one; no option has an optional value. The
    // switch in Parse relies on this when it dereferences the value.
    bool TakesValue;
};
// Names carry their dashes because Parse compares them with the word as typed, up to any '='.
constexpr std::array<OptionName, 5> Options = {{{Option::Nutrient, "--nutrient", false},
                                                {Option::Json, "--json", false},
                                                {Option::Limit, "--limit", true},
                                                {Option::From, "--from", true},
                                                {Option::To, "--to", true}}};

struct Command {
    std::string_view Name;
    // Both a rule and a message: Parse demands exactly this many operands and names the first
    // missing one from this list.
    std::vector<std::string_view> Operands;  // as the usage line names them
    std::vector<Option> Takes;
    std::string_view Help;
};
// Built on the first call and kept until the program ends, so RunCommandLine may hold a pointer to
// an element. Each Help view refers to a constant above.
const std::array<Command, 5>& Commands() {
    static const std::array<Command, 5> commands = {{
        {"check", {"TABLE"}, {Option::Nutrient, Option::Json, Option::Limit}, CheckHelp},
        {"info", {"TABLE"}, {Option::Json}, InfoHelp},
        {"keys", {"TABLE", "N"}, {Option::From, Option::Json}, KeysHelp},
        {"records", {"TABLE"}, {Option::Json}, RecordsHelp},
        {"recover", {"TABLE"}, {Option::To, Option::Nutrient, Option::Json}, RecoverHelp},
    }};
    return commands;
}

// Usable only when Help is false and Error is empty. Then Operands has exactly as many words as
// the command names, and To is set for recover. The operands are views of the caller's words, not
// copies.
struct Parsed {
    std::vector<std::string_view> Operands;
    bool Nutrient = false;
    bool Json = false;
    // Unset and empty differ: "--from=" stores an empty prefix, while leaving the option out
    // stores nothing.
    std::optional<std::string> From;
    std::optional<std::string> To;
    bool Help = false;
    int Limit = DefaultProblemLimit;
    std::string Error;  // the usage error, naming the word at fault
};

// Accepts a decimal int that fills the whole word. "12" gives 12 and "01" gives 1; "12x" stops
// before the end, and "", "+5", " 5" and a number too big for int fail as well. "-3" does parse,
// so callers test the range themselves.
std::optional<int> ParseNumber(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string Quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

bool Takes(const Command& command, Option option) {
    for (Option o : command.Takes)
        if (o == option) return true;
    return false;
}

// The words after the command word. Stops at the first error; --help anywhere wins over errors
// met after it is seen, as with most tools.
Parsed Parse(const Command& command, std::span<const std::string_view> words) {
    Parsed p;
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // A lone "-" and an empty word count as operands, and the empty test must come before
        // word[0] is read. After "--", a table named "-x" can be given.
        if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
            p.Operands.push_back(word);
            continue;
        }
        // The first "--" is dropped; a second one is an operand, since optionsEnded is tested
        // earlier.
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns before the operands are counted, so "keys --help" works without TABLE and N. A
        // "--help" that follows an option needing a value never gets here: it is taken as that
        // value.
        if (word == "-h" || word == "--help") {
            p.Help = true;
            return p;
        }
        // Splits at the first '=', so "--from=a=b" gives the value "a=b". Without one, find
        // returns npos and substr yields the whole word.
        const size_t equals = word.find('=');
        const std::string_view name = word.substr(0, equals);
        const OptionName* known = nullptr;
        // Only a full name matches; "--lim" is not taken for "--limit".
        for (const OptionName& o : Options)
            if (o.Name == name) known = &o;
        if (known == nullptr) {
            p.Error = "unknown option " + Quoted(name);
            return p;
        }
        // An option known to the tool but foreign to this command gets its own message, so "info
        // --limit 5" is not told that the option is unknown.
        if (!Takes(command, known->Id)) {
            p.Error = "option " + Quoted(name) + " is not one of " + std::string(command.Name) + "'s";
            return p;
        }
        // Stays unset only for options that take no value. The From, To and Limit cases below
        // dereference it unchecked, which holds because the branches here either set it or return.
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) {
            if (!known->TakesValue) {
                p.Error = "option " + Quoted(name) + " takes no value";
                return p;
            }
            value = word.substr(equals + 1);
        } else if (known->TakesValue) {
            if (i + 1 >= words.size()) {
                p.Error = "option " + Quoted(name) + " needs a value";
                return p;
            }
            // The next word is the value whatever it looks like: "--from --json" starts at the
            // prefix "--json", and "--limit -5" reaches the number test below. Advancing i keeps
            // the loop from reading the value again as an operand.
            value = words[++i];
        }
        // An option given twice is no error; the later value replaces the earlier one.
        switch (known->Id) {
            case Option::Nutrient: p.Nutrient = true; break;
            case Option::Json: p.Json = true; break;
            case Option::From: p.From = std::string(*value); break;
            case Option::To:
                // Catches "--to=" and an empty next word, which would otherwise count as a folder
                // given.
                if (value->empty()) {
                    p.Error = "option '--to' needs a folder";
                    return p;
                }
                p.To = std::string(*value);
                break;
            case Option::Limit:
                // Zero, negative numbers, trailing characters and values too big for int all end
                // in the same error.
                if (const std::optional<int> n = ParseNumber(*value); n && *n > 0) {
                    p.Limit = *n;
                } else {
                    p.Error = "option '--limit' needs a positive number, not " + Quoted(*value);
                    return p;
                }
                break;
        }
    }
    // Counted after all words are read, so a faulty option is reported before a wrong operand
    // count. The index is that of the first surplus word: "info a b" names 'b'. In the branch
    // below, "keys T" has one operand and so names command.Operands[1], "N".
    if (p.Operands.size() > command.Operands.size()) {
        p.Error = "unexpected operand " + Quoted(p.Operands[command.Operands.size()]);
    } else if (p.Operands.size() < command.Operands.size()) {
        p.Error = "missing operand " + std::string(command.Operands[p.Operands.size()]);
    } else if (command.Name == "recover" && !p.To) {
        p.Error = "missing option '--to FOLDER'";
    }
    return p;
}

// Keeps the newline. A text without one would give an empty line, since npos + 1 wraps to 0.
std::string_view UsageLine(std::string_view help) { return help.substr(0, help.find('\n') + 1); }

// An empty command selects the general usage. Any other must be a name from Commands(), or nothing
// is printed. The return value lets callers report and leave in one statement.
int UsageError(std::ostream& err, std::string_view command, const std::string& why) {
    if (command.empty()) {
        err << "tabletool: " << why << '\n' << Usage << "Try 'tabletool --help' for more.\n";
    } else {
        for (const Command& c : Commands())
            if (c.Name == command)
                err << "tabletool " << command << ": " << why << '\n'
                    << UsageLine(c.Help) << "Try 'tabletool " << command << " --help' for more.\n";
    }
    return ExitUsage;
}

}  // namespace

// Expects the words without the program name: the first is the command word. Version and general
// help are settled before the command lookup, then Parse handles the rest and one command function
// supplies the exit status.
int RunCommandLine(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty()) return UsageError(err, {}, "no command given");
    const std::string_view first = arguments[0];
    if (first == "-V" || first == "--version") {
        // Version refuses further words, while the general help below ignores them.
        if (arguments.size() > 1) return UsageError(err, {}, "unexpected operand " + Quoted(arguments[1]) + " after " + std::string(first));
        out << "tabletool " << TABLETOOL_VERSION << '\n';
        return ExitSound;
    }
    if (first == "-h" || first == "--help" || first == "help") {
        out << Usage << ExitStatusText << "'tabletool COMMAND --help' describes a command.\n";
        return ExitSound;
    }
    const Command* command = nullptr;
    for (const Command& c : Commands())
        if (c.Name == first) command = &c;
    if (command == nullptr) {
        // The command word may be an empty string, so its first character is read only after the
        // empty test.
        const bool option = !first.empty() && first[0] == '-';
        return UsageError(err, {}, (option ? "unknown option " : "unknown command ") + Quoted(first));
    }
    const Parsed p = Parse(*command, arguments.subspan(1));
    // Parse returns as soon as it sees a help word, so Help and Error are never both set.
    if (p.Help) {
        out << command->Help;
        if (command->Name != "recover") out << ExitStatusText;
        return ExitSound;
    }
    if (!p.Error.empty()) return UsageError(err, command->Name, p.Error);
    // Present because Parse has enforced the operand count and each command's first operand is
    // TABLE.
    const std::string_view table = p.Operands[0];
    if (command->Name == "check") return Check(table, CheckOptions{p.Nutrient, p.Json, p.Limit}, out, err);
    if (command->Name == "info") return Info(table, p.Json, out, err);
    if (command->Name == "records") return Records(table, p.Json, out, err);
    if (command->Name == "recover") return Recover(table, RecoverOptions{*p.To, p.Nutrient, p.Json}, out, err);
    // Only keys is left at this point. A new command needs its own branch above, or it would run
    // as keys and read a second operand it may not have.
    const std::optional<int> key = ParseNumber(p.Operands[1]);
    // Only the lower bound is tested here, since the table's number of keys is not known yet.
    if (!key || *key < 1) return UsageError(err, "keys", "key number " + Quoted(p.Operands[1]) + " is not a number from 1");
    // A null pointer means no --from was given. Otherwise it points into p, which lives until Keys
    // has returned.
    return Keys(table, *key, p.From ? &*p.From : nullptr, p.Json, out, err);
}

}  // namespace tabletool
