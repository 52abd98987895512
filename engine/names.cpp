// Table names: "data;index;save". The data part is the text before the first ';' (the whole
// name without one); the index part is the text between the first and a second ';' (all of
// the rest without a second, the whole name without any); the third part follows a second ';'
// and is the data part when none is given.
#include "engine/names.h"

#include <array>

namespace engine {

namespace {

// Folder separators of the host: a '.' before one of them is part of a folder name.
#ifdef _WIN32
constexpr std::string_view HostSeparators = "\\/";
#else
constexpr std::string_view HostSeparators = "/";
#endif

}  // namespace

void SplitTableName(std::string_view name, TableName& first, TableName& rest) {
    TableName whole(name);
    std::string_view text = whole.View();
    size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos) {
        first.Assign(text);
        rest.Assign(text);
        return;
    }
    first.Assign(text.substr(0, semicolon));
    rest.Assign(text.substr(semicolon + 1));
}

TableNameParts SplitTableParts(std::string_view name) {
    TableNameParts parts;
    TableName rest;
    SplitTableName(name, parts.Data, rest);
    parts.ThirdGiven = rest.View().find(';') != std::string_view::npos;
    SplitTableName(rest.View(), parts.Index, parts.Third);
    if (!parts.ThirdGiven) parts.Third = parts.Data;
    return parts;
}

bool HasExtension(std::string_view name) {
    TableName cut(name);
    std::string_view text = cut.View();
    size_t dot = text.find_last_of('.');
    return dot != std::string_view::npos && text.find_first_of(HostSeparators, dot) == std::string_view::npos;
}

FileName ForceExtension(std::string_view name, std::string_view extension) {
    FileName cut(name);
    std::string_view text = cut.View();
    std::array<char, FileName::Capacity> result;
    size_t size = 0;
    bool cutAnywhere = cut.WasCut();
    auto append = [&](std::string_view piece) {
        for (char c : piece) {
            if (size < result.size()) result[size++] = c;
            else cutAnywhere = true;
        }
    };
    if (HasExtension(text)) {
        append(text.substr(0, text.find_last_of('.') + 1));  // an existing extension is replaced
    } else {
        append(text);
        append(".");
    }
    append(extension);
    FileName forced(std::string_view(result.data(), size));
    if (cutAnywhere) forced.MarkCut();  // the text stays as the cut rule makes it; no OS call takes it
    return forced;
}

}  // namespace engine
