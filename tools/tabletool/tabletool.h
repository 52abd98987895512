// tabletool: inspects and verifies a table of the engine. Every command opens the table
// read-only and never changes a byte of its files; a journal that needs recovery is reported,
// never replayed. Table names are those the engine takes ("name" or "data;index"). recover
// (recover.h) reads the same way and writes only a new table in another folder.
//
// Exit statuses, the same for every command (recover.h says what they mean there):
//   0  sound (check), or done
//   1  problems found (check), or damage met while reading (info, keys, records)
//   2  wrong usage: the command line (the word at fault is named), or an operand the table
//      shows to be wrong (keys: a key number the table does not have)
//   3  the table could not be read (missing, held open, unreadable, a journal needing recovery
//      for the browsing commands)
// Results go to `out`, errors (and the whole report of a table that could not be read) to
// `err`. With --json every command prints one object to `out` whatever the outcome, with the
// keys "command", "table" and "exitStatus"; a table that could not be read is always
//   {"command": ..., "table": ..., "exitStatus": 3, "error": "<why>"}
// (docs/tabletool.md lists every key).
//
// Each command starts the engine (16 page buffers) unless it is already running, and stops it
// again when it started it.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace tabletool {

inline constexpr int ExitSound = 0;
inline constexpr int ExitProblems = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitUnreadable = 3;

inline constexpr int DefaultProblemLimit = 50;

struct CheckOptions {
    bool Nutrient = false;  // cross-check the records against both nutrient keys
    bool Json = false;
    int ProblemLimit = DefaultProblemLimit;  // problems printed; all are counted
};

// check TABLE [--nutrient] [--json]: every problem found (up to the limit), then a verdict.
// With --nutrient a table of old-layout (447-byte) records is judged as the conversion takes
// it: the data file and its key texts, not the index, which the conversion deletes unread.
int Check(std::string_view tableName, const CheckOptions& options, std::ostream& out, std::ostream& err);
// The same with errors on `out` too.
inline int Check(std::string_view tableName, const CheckOptions& options, std::ostream& out) {
    return Check(tableName, options, out, out);
}

// info TABLE [--json]: record length, slots, live and free records, keys and their trees.
int Info(std::string_view tableName, bool json, std::ostream& out, std::ostream& err);

// keys TABLE N [--from PREFIX] [--json]: the entries of key N in index order, one per line:
// the quoted key text, a tab, the record number. With a prefix, the listing starts at the
// first key not below it.
int Keys(std::string_view tableName, int keyNumber, const std::string* fromPrefix, bool json, std::ostream& out,
         std::ostream& err);

// records TABLE [--json]: the live records, one per line: record number, a tab, then for
// nutrient tables (records of 447 or 550 bytes) the NDB number and the description, otherwise
// the record's bytes in hex.
int Records(std::string_view tableName, bool json, std::ostream& out, std::ostream& err);

// The one JSON shape of a table that could not be read, for every command.
void PrintJsonUnreadable(std::ostream& out, std::string_view command, std::string_view table, int status,
                         std::string_view error);

// The command line without the program name; what main() runs.
int RunCommandLine(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

}  // namespace tabletool
