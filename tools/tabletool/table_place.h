// Where a table named on the command line lives, and the name the engine is given for it.
//
// The engine holds a file name in 64 characters and refuses a longer one, so the tool never
// hands it a path: for the length of a command it moves into the folder of the table's data
// part and names the table there by its bare name ("usda6", or "usda6;other.IX" when both
// parts share the folder). A part in another folder is given by its absolute path (refused by
// the engine when that is too long). Paths as long as the host takes (Linux: 4096 bytes, Windows:
// 260 characters), with spaces and any bytes the host allows, work this way. Relative paths
// are turned into absolute ones before the move; the folder the command started in is entered
// again when the place is destroyed.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/short_string.h"

namespace tabletool {

// A name or path as the command line and the engine carry it (UTF-8 bytes), and back. On Windows
// a path made from plain char text would be read in the C library's code page instead.
std::filesystem::path PathOf(std::string_view utf8);
std::string TextOf(const std::filesystem::path& path);

// Enters a folder for its lifetime; nothing is done when the folder is empty or cannot be entered.
class FolderScope {
public:
    explicit FolderScope(const std::filesystem::path& folder);
    ~FolderScope();
    FolderScope(FolderScope&&) = delete;  // nor copied: it returns once
    bool Entered() const { return entered_; }

private:
    std::filesystem::path previous_;
    bool entered_ = false;
};

class TablePlace {
public:
    explicit TablePlace(std::string_view tableName);
    TablePlace(TablePlace&&) = delete;
    // The table name to give the engine while the place exists.
    const std::string& EngineName() const { return engineName_; }
    // A file name the engine uses, as the user knows it: with the folder of the name given.
    std::string Shown(std::string_view engineFileName) const;

    struct Parts {
        std::string Data, Index, Third;
        bool IndexGiven = false, ThirdGiven = false;
    };

private:
    Parts parts_;  // the name split at ';' whole (the engine's split cuts to 192)
    std::filesystem::path folder_;  // absolute, normal; empty for a bare data part
    std::string engineName_;
    std::string shownFolder_;  // the data part's folder as given, with its separator; or empty
    FolderScope scope_;
};

// The first file name of the table (data, index, journal, saved copy) that does not fit the
// engine's 64 characters, uncut (the whole name, when the engine name does not fit a table name);
// empty when every name fits. The engine would cut it and find another file, so every command
// refuses the table before it opens anything.
std::string TooLongNameOf(std::string_view engineTableName);
// The refusal naming it (as the user knows it).
std::string TooLongNameMessage(const std::string& shownName);

// The first two files of the table's names (data, index, journal, saved copy) whose names differ
// only in letter case, as "A and B"; empty when every name is at most one file. The engine finds
// names ignoring case, so with two it cannot tell which is meant: every command refuses.
std::string CaseTwinsOf(std::string_view engineTableName);
// The refusal naming both files.
std::string CaseTwinsMessage(const std::string& twins);

}  // namespace tabletool
