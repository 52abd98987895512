// tabletool: inspects and verifies a table of the engine. Every command opens the table
// read-only and never changes a byte of its files; a journal that needs recovery is reported,
// never replayed. Table names are those the engine takes ("name" or "data;index"). recover
// (recover.h) reads the same way and writes only a new table in another folder.
//
// Exit statuses, for every command:
//   0  done (check: the table is sound)
//   1  problems found (check), or damage met while reading (info, keys, records)
//   2  the table could not be read (missing, held open, unreadable, journal needing recovery
//      for the browsing commands) or the command line was wrong
// recover keeps 2 for a wrong command line and says 3 when nothing could be recovered
// (recover.h).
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
inline constexpr int ExitUnreadable = 2;

inline constexpr int DefaultProblemLimit = 50;

struct CheckOptions {
    bool Nutrient = false;  // cross-check the records against both nutrient keys
    bool Json = false;
    int ProblemLimit = DefaultProblemLimit;  // problems printed; all are counted
};

// check TABLE [--nutrient] [--json]: every problem found (up to the limit), then a verdict.
int Check(std::string_view tableName, const CheckOptions& options, std::ostream& out);

// info TABLE [--json]: record length, slots, live and free records, keys and their trees.
int Info(std::string_view tableName, bool json, std::ostream& out, std::ostream& err);

// keys TABLE N [--from PREFIX]: the entries of key N in index order, one per line:
// the quoted key text, a tab, the record number. With a prefix, the listing starts at the
// first key not below it.
int Keys(std::string_view tableName, int keyNumber, const std::string* fromPrefix, std::ostream& out,
         std::ostream& err);

// records TABLE: the live records, one per line: record number, a tab, then for nutrient
// tables (records of 447 or 550 bytes) the NDB number and the description, otherwise the
// record's bytes in hex.
int Records(std::string_view tableName, std::ostream& out, std::ostream& err);

// The command line without the program name; what main() runs.
int RunCommandLine(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

}  // namespace tabletool
