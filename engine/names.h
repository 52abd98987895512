// Table names and the names of a table's files: splitting "data;index;save", forced
// extensions, and the five extension settings.
#pragma once
#include <string_view>

#include "engine/short_string.h"

namespace engine {

// Splits at the first ';': first = before, rest = after; without ';' both are the whole name.
void SplitTableName(std::string_view name, TableName& first, TableName& rest);
// The three parts of a table name: data, index, and the third (save) part.
struct TableNameParts {
    TableName Data, Index, Third;
    bool ThirdGiven = false;  // a second ';' was present
};
[[nodiscard]] TableNameParts SplitTableParts(std::string_view name);
[[nodiscard]] bool HasExtension(std::string_view name);
[[nodiscard]] FileName ForceExtension(std::string_view name, std::string_view extension);

// Engine-wide extension settings.
inline Extension DataExtension{"RWZ"};
inline Extension IndexExtension{"IX"};
inline Extension JournalExtension{"DIA"};
inline Extension SaveExtension{"SAV"};
inline Extension MessageExtension{"MSG"};

}  // namespace engine
