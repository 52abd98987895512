#include "tools/tabletool/table_place.h"

#include <system_error>

#include "engine/names.h"
#include "engine/os.h"

namespace tabletool {
namespace fs = std::filesystem;
namespace {

using UserParts = TablePlace::Parts;

// The name split at ';' as the engine splits it, but whole: the engine's split cuts to 192.
UserParts SplitWhole(std::string_view name) {
    UserParts parts;
    const size_t first = name.find(';');
    parts.Data = std::string(name.substr(0, first));
    if (first == std::string_view::npos) return parts;
    parts.IndexGiven = true;
    const std::string_view rest = name.substr(first + 1);
    const size_t second = rest.find(';');
    parts.Index = std::string(rest.substr(0, second));
    if (second != std::string_view::npos) {
        parts.ThirdGiven = true;
        parts.Third = std::string(rest.substr(second + 1));
    }
    return parts;
}

fs::path Absolute(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? fs::path{} : absolute.lexically_normal();
}

// A further part, named relative to the starting folder, as the engine takes it from the data
// part's folder: its bare name when it lies there, else its absolute path.
std::string PartInFolder(const std::string& part, const fs::path& folder) {
    const fs::path absolute = Absolute(PathOf(part));
    if (absolute.empty()) return part;
    return absolute.parent_path() == folder ? TextOf(absolute.filename()) : TextOf(absolute);
}

// The absolute folder of the data part, when it names one; empty for a bare name.
fs::path DataFolder(const UserParts& parts) {
    const fs::path data = PathOf(parts.Data);
    if (!data.has_parent_path() || !data.has_filename()) return {};
    return Absolute(data).parent_path();
}

// The engine's name for the table, seen from the data part's folder (computed before the move:
// relative parts are resolved against the starting folder).
std::string NameInFolder(const UserParts& parts, const fs::path& folder) {
    std::string name = TextOf(PathOf(parts.Data).filename());
    if (parts.IndexGiven) name += ";" + PartInFolder(parts.Index, folder);
    if (parts.ThirdGiven) name += ";" + PartInFolder(parts.Third, folder);
    return name;
}

}  // namespace

fs::path PathOf(std::string_view utf8) {
    return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string TextOf(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

FolderScope::FolderScope(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    previous_ = fs::current_path(ec);
    if (ec) return;
    fs::current_path(folder, ec);
    entered_ = !ec;
}

FolderScope::~FolderScope() {
    if (!entered_) return;
    std::error_code ec;
    fs::current_path(previous_, ec);
}

TablePlace::TablePlace(std::string_view tableName)
    : parts_(SplitWhole(tableName)),
      folder_(DataFolder(parts_)),
      engineName_(folder_.empty() ? std::string(tableName) : NameInFolder(parts_, folder_)),
      scope_(folder_) {
    if (scope_.Entered()) {
        shownFolder_ = parts_.Data.substr(0, parts_.Data.size() - TextOf(PathOf(parts_.Data).filename()).size());
        return;
    }
    engineName_ = std::string(tableName);  // named as given: in the current folder, or not to be found
}

std::string TablePlace::Shown(std::string_view engineFileName) const {
    if (shownFolder_.empty() || PathOf(engineFileName).has_parent_path()) return std::string(engineFileName);
    return shownFolder_ + std::string(engineFileName);
}

namespace {

// The name ForceExtension makes, without its cut: an extension of the name's last part is
// replaced, else one is added.
std::string UncutForcedName(std::string_view name, std::string_view extension) {
    std::string text(name);
    const size_t dot = text.find_last_of('.');
#ifdef _WIN32
    const size_t separator = text.find_first_of("\\/", dot == std::string::npos ? 0 : dot);
#else
    const size_t separator = text.find('/', dot == std::string::npos ? 0 : dot);
#endif
    if (dot != std::string::npos && separator == std::string::npos) text.resize(dot);
    return text + "." + std::string(extension);
}

}  // namespace

std::string TooLongNameOf(std::string_view engineTableName) {
    if (engineTableName.size() > engine::TableName::Capacity) return std::string(engineTableName);
    const engine::TableNameParts parts = engine::SplitTableParts(engineTableName);
    const engine::TableName& save = parts.ThirdGiven ? parts.Third : parts.Data;
    const std::pair<const engine::TableName*, const engine::Extension*> names[] = {
        {&parts.Data, &engine::DataExtension},
        {&parts.Index, &engine::IndexExtension},
        {&parts.Data, &engine::JournalExtension},
        {&save, &engine::SaveExtension}};
    for (const auto& [part, extension] : names)
        if (engine::ForceExtension(part->View(), extension->View()).WasCut())
            return UncutForcedName(part->View(), extension->View());
    return {};
}

std::string TooLongNameMessage(const std::string& shownName) {
    return "name too long: '" + shownName + "' does not fit the engine's file names of at most " +
           std::to_string(engine::FileName::Capacity) +
           " characters (the name inside its folder, or the absolute path of a part in another folder); nothing "
           "was read";
}

std::string CaseTwinsOf(std::string_view engineTableName) {
    const engine::TableNameParts parts = engine::SplitTableParts(engineTableName);
    const engine::TableName& save = parts.ThirdGiven ? parts.Third : parts.Data;
    for (const engine::FileName& name :
         {engine::ForceExtension(parts.Data.View(), engine::DataExtension.View()),
          engine::ForceExtension(parts.Index.View(), engine::IndexExtension.View()),
          engine::ForceExtension(parts.Data.View(), engine::JournalExtension.View()),
          engine::ForceExtension(save.View(), engine::SaveExtension.View())}) {
        engine::FileName first, second;
        if (!name.WasCut() && engine::OsFindCaseTwins(name.View(), first, second))
            return first.Str() + " and " + second.Str();
    }
    return {};
}

std::string CaseTwinsMessage(const std::string& twins) {
    return twins + " are two files whose names differ only in letter case: the engine finds names ignoring case "
                   "and cannot tell which is meant; keep one (move the other to another folder), then run tabletool "
                   "again (nothing was read or changed)";
}

}  // namespace tabletool
