// Probing the files a press will change, before it changes any (see conversion_access.h).
// Both hosts are held to one rule, the stricter one: a read-only file refuses the press even
// where the host would let it be deleted or replaced (POSIX lets a writable folder's entries
// go whatever their own permissions), since the restructure opens the old data for writing
// wherever it ends up, and a file marked read-only is one its owner meant to keep as it is.
#include "app/conversion_access.h"

#include <array>

#include "engine/file.h"
#include "engine/os.h"
#include "engine/status.h"

namespace app {
namespace {

struct TableFileTexts {
    const engine::Extension* Extension;
    std::string_view ReadOnly;
    std::string_view InUse;
};

// In the order the texts are worth reading: the data, then what holds it, then the rest.
std::array<TableFileTexts, 5> TableFiles() {
    return {{{&engine::DataExtension, TextDataReadOnly, TextDataInUse},
             {&engine::SaveExtension, TextSavedReadOnly, TextSavedInUse},
             {&engine::IndexExtension, TextIndexReadOnly, TextIndexInUse},
             {&engine::JournalExtension, TextJournalReadOnly, TextJournalInUse},
             {&engine::MessageExtension, TextMessageReadOnly, TextMessageInUse}}};
}

// The folder part of a file name ("." when it has none), as the host would read it.
std::string_view FolderOf(std::string_view fileName) {
    const size_t separator = fileName.find_last_of("/\\");
    if (separator == std::string_view::npos) return ".";
    return separator == 0 ? fileName.substr(0, 1) : fileName.substr(0, separator);
}

bool HeldByAnother(uint32_t osError) {
    constexpr uint32_t LockViolation = 33;
    return osError == engine::OsErrSharingViolation || osError == LockViolation;
}

// The text for the first present table file that cannot be changed now; with heldOnly, only a
// file another program holds counts. Empty when none.
std::string_view FirstUnchangeableTableFile(bool heldOnly) {
    uint32_t osError = 0;
    for (const TableFileTexts& file : TableFiles()) {
        const engine::FileName name = engine::ForceExtension(ConversionTableName, file.Extension->View());
        if (engine::OsProbeWritable(name.View(), osError)) continue;
        if (osError == engine::OsErrFileNotFound) continue;  // not there: nothing to change
        if (HeldByAnother(osError)) return file.InUse;
        if (!heldOnly) return file.ReadOnly;
    }
    return {};
}

}  // namespace

std::string_view FirstUnchangeableFile(TableState state) {
    if (state != TableState::Old && state != TableState::Resume && state != TableState::Unfinished) return {};
    const engine::FileName dataName = engine::ForceExtension(ConversionTableName, engine::DataExtension.View());
    uint32_t osError = 0;
    if (!engine::OsProbeWritable(FolderOf(dataName.View()), osError)) return TextFolderReadOnly;
    return FirstUnchangeableTableFile(false);
}

TableJudgement RequireChangeableFiles(const TableJudgement& judgement) {
    // The judgement reads the data and the saved copy; while another program holds one, that
    // read fails. Naming the holder tells the user more than "cannot be read".
    if (judgement.State == TableState::Refused && judgement.Reason == TextUnreadable) {
        const std::string_view held = FirstUnchangeableTableFile(true);
        return held.empty() ? judgement : TableJudgement{TableState::Refused, held};
    }
    const std::string_view reason = FirstUnchangeableFile(judgement.State);
    if (reason.empty()) return judgement;
    return {TableState::Refused, reason};
}

}  // namespace app
