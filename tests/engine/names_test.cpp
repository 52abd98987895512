// Table-name splitting, the extension test and forced extensions, with the cuts at 64 and 192.
#include <string>
#include <utility>
#include <vector>

#include "engine/file.h"
#include "support/test_support.h"

namespace {

using namespace engine;

// Checks the pure string functions that turn a table name into file names, without an engine or
// any file. A name is first cut to 192 characters, then split at semicolons or searched for a dot,
// and a forced extension yields a file name of at most 64. Most tests walk rows of input and
// expected result, with lengths chosen just inside and just outside each limit.
struct SplitRow {
    std::string name, first, rest;
};

// Without a semicolon both parts are the whole name, while a semicolon at the end gives an empty
// rest. Only the first one splits, so "a;b;c" leaves "b;c" for a further split.
TEST(SplitTableName, SplitsAtTheFirstSemicolon) {
    const std::string long200(200, 'L');
    // The last row is 10 + 1 + 200 = 211 characters long. Cut to 192, it keeps 192 - 11 = 181
    // letters after the semicolon.
    const SplitRow rows[] = {
        {"usda6", "usda6", "usda6"},
        {"a;b", "a", "b"},
        {"a;b;c", "a", "b;c"},
        {";x", "", "x"},
        {"x;", "x", ""},
        {";", "", ""},
        {"", "", ""},
        {long200, long200.substr(0, 192), long200.substr(0, 192)},
        // The name is cut to 192 before the search: a ';' beyond it does not split.
        {std::string(195, 'a') + ";b", std::string(192, 'a'), std::string(192, 'a')},
        {std::string(10, 'd') + ";" + long200, std::string(10, 'd'), std::string(181, 'L')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Filled beforehand so that a part expected to be empty proves it was overwritten.
        TableName first("junk"), rest("junk");
        SplitTableName(row.name, first, rest);
        EXPECT_EQ(first.View(), row.first);
        EXPECT_EQ(rest.View(), row.rest);
    }
}

struct PartsRow {
    std::string name, data, index, third;
    // Tells a third part that was left out from one given as empty: "a;" falls back to the data
    // part with false, while "a;b;" gives an empty third part with true.
    bool thirdGiven;
};

TEST(SplitTableParts, GivesDataIndexAndSaveParts) {
    // In the last row the semicolon is character 192, so the cut drops "b;c" behind it. The index
    // part is then empty and the third falls back to the data part.
    const PartsRow rows[] = {
        {"usda6", "usda6", "usda6", "usda6", false},
        {"a;b", "a", "b", "a", false},  // no save part: the data part again
        {"a;b;c", "a", "b", "c", true},
        {";x", "", "x", "", false},
        {"a;", "a", "", "a", false},
        {"a;;c", "a", "", "c", true},
        {"a;b;", "a", "b", "", true},
        {"a;b;c;d", "a", "b", "c;d", true},
        {"dir/usda6;ix/usda6;old/usda6", "dir/usda6", "ix/usda6", "old/usda6", true},
        {std::string(191, 'a') + ";b;c", std::string(191, 'a'), "", std::string(191, 'a'), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TableNameParts parts = SplitTableParts(row.name);
        EXPECT_EQ(parts.Data.View(), row.data);
        EXPECT_EQ(parts.Index.View(), row.index);
        EXPECT_EQ(parts.Third.View(), row.third);
        EXPECT_EQ(parts.ThirdGiven, row.thirdGiven);
    }
}

struct ExtensionRow {
    std::string name;
    bool has;
};

TEST(HasExtension, LooksForADotAfterTheLastFolder) {
    // A dot in a folder name does not count, but a bare dot at the end does. With 191 letters the
    // dot is character 192 and is still seen; with 192 letters it is the 193rd and is lost.
    const ExtensionRow rows[] = {
        {"usda6", false},
        {"usda6.dat", true},
        {"usda6.", true},
        {"old.dir/usda6", false},
        {"old.dir/usda6.RWZ", true},
        {"old/usda6.RWZ", true},
        {".hidden", true},
        {"", false},
        {std::string(192, 'a') + ".RWZ", false},  // the dot lies beyond the 192-character cut
        {std::string(191, 'a') + ".RWZ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HasExtension(row.name), row.has);
    }
}

// The old extension is replaced before the result is cut. Sixty letters with ".dat" become 63
// characters with ".IX" and fit, although the input had 64. Only the part after the last dot goes,
// so "a.b.c" becomes "a.b.IX".
TEST(ForceExtension, ReplacesOrAddsAndCutsToSixtyFour) {
    struct Row {
        std::string name, result;
        bool cut = false;  // the result lost characters
    };
    const std::string a70(70, 'a');
    const std::vector<std::pair<std::string, std::vector<Row>>> byExtension = {
        {"RWZ",
         {{"usda6", "usda6.RWZ"},
          {"usda6.dat", "usda6.RWZ"},
          {"usda6.RWZ", "usda6.RWZ"},
          {"old.dir/usda6", "old.dir/usda6.RWZ"},
          {"usda6.", "usda6.RWZ"},
          {a70, a70.substr(0, 64), true},  // cut, then the dot is cut away
          {std::string(62, 'b'), std::string(62, 'b') + ".R", true},
          {std::string(60, 'c'), std::string(60, 'c') + ".RWZ"}}},
        {"IX",
         {{"a.b.c", "a.b.IX"},
          {std::string(60, 'c') + ".dat", std::string(60, 'c') + ".IX"},
          {std::string(63, 'd') + ".dat", std::string(63, 'd') + ".", true},  // the dot is the 64th
          {std::string(64, 'e') + ".dat", std::string(64, 'e'), true}}},       // the dot is cut away
        {"", {{"usda6", "usda6."}}},
    };
    for (const auto& [extension, rows] : byExtension) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + " + " + extension);
            const FileName forced = ForceExtension(row.name, extension);
            EXPECT_EQ(forced.View(), row.result.substr(0, 64));
            // A result that lost characters says so: no file operation takes it.
            EXPECT_EQ(forced.WasCut(), row.cut);
        }
    }
}

TEST(ForceExtension, UsesTheExtensionSettings) {
    EXPECT_EQ(ForceExtension("usda6", DataExtension.View()).View(), "usda6.RWZ");
    EXPECT_EQ(ForceExtension("usda6", IndexExtension.View()).View(), "usda6.IX");
    EXPECT_EQ(ForceExtension("usda6", JournalExtension.View()).View(), "usda6.DIA");
    EXPECT_EQ(ForceExtension("usda6", SaveExtension.View()).View(), "usda6.SAV");
    EXPECT_EQ(ForceExtension("usda6", MessageExtension.View()).View(), "usda6.MSG");
    // An extension holds three characters, so a longer setting is cut when it is built, before
    // ForceExtension sees it.
    Extension longer("ABCDE");
    EXPECT_EQ(longer.View(), "ABC");
}

}  // namespace
