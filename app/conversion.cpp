// The conversion run, one press of "Start Restructure":
//   1. InitEngine with 16 page buffers; line 1 says whether the engine started. Without an
//      engine nothing is touched and the run ends as a failed restructure.
//   2. Take the folder's lock (usda6.LCK, held to the end of the press; a second program's press
//      is refused). A folder with neither usda6.RWZ nor usda6.SAV is refused before that, no
//      file created, and line 3 names the folder. A journal holding a change the user's
//      application left is rolled back by the engine's recovery (OpenTable). Then JudgeTable,
//      reading only. Refused or Finished:
//      line 3 says why, no file changes.
//      Every name of the table (data, saved copy, index, journal, message file) must be at
//      most one file (no letter-case twins: checked before the rollback too) and a
//      regular file or absent: a FIFO under one of them would block the first open.
//      Then every file the work would change, and their folder, must be changeable now
//      (conversion_access.h); the first that is not refuses the press, no file changed.
//   3. Old: the data file's tail past the slots its header counts is set aside and cut off
//      (conversion_tail.h; the judgement refuses a tail far longer than the table), then
//      RestructureTable usda6 from 447 to 550 bytes through usda6::ConvertNutrientRecord.
//      Resume: the saved copy holds every record; the new data file beside it (if any) is the
//      partial output of a stopped restructure (its bytes are the saved copy's records
//      converted, maintenance/usda6_resume.h) and is deleted with the index and journal, then
//      RestructureTable converts the saved copy (its tail dealt with as the data file's).
//      Unfinished: the restructure is skipped.
//   4. Line 2 := "Restructured...".
//   5. Restructure done: line 3 := "Re-indexing..."; an earlier non-empty message file is set
//      aside as usda6-N.MSG (the reindex would replace it, and it may hold the only copy of
//      records an earlier run withdrew); the data file's free chain is rebuilt from the deleted
//      slots (maintenance/chain_repair.h); ReindexTable with both nutrient keys,
//      deleting the records whose key is refused; line 4 when it wrote a message file; the data
//      and index files and the folder flushed to disk (the message file is there already: the
//      reindex flushes it before it deletes the records it dumped); line 5 := "Unable to
//      convert..." when any of it failed. Otherwise line 5 := "Restructure failed...".
//   6. ExitEngine, whose outcome is not shown.
// A press can be stopped anywhere (kill, power cut, full disk) and the next press finishes the
// work: every step either leaves a state JudgeTable recognises or changes nothing.
#include "app/conversion.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "app/conversion_access.h"
#include "app/conversion_tail.h"
#include "engine/file.h"
#include "engine/format.h"
#include "engine/index_check.h"
#include "engine/journal_verdict.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/page_pool.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table.h"
#include "engine/table_files.h"
#include "maintenance/chain_repair.h"
#include "maintenance/reindex.h"
#include "maintenance/restructure.h"
#include "maintenance/usda6_layout.h"
#include "maintenance/usda6_resume.h"

namespace app {
namespace {

engine::FileName TableFileName(const engine::Extension& extension) {
    return engine::ForceExtension(ConversionTableName, extension.View());
}

// Opens a file of the table read-only; false, with the status reset, when it cannot be opened.
bool OpenForReading(engine::EngineFile& file, const engine::Extension& extension) {
    engine::ResetStatus();
    engine::SetFileName(file, TableFileName(extension));
    engine::FileOpen(file, true);
    if (engine::StatusOk) return true;
    engine::ResetStatus();
    return false;
}

// A data file as its header and its size describe it.
struct DataFileFacts {
    bool Present = false;
    bool Readable = false;  // present, and the size and the 21-byte header could be read
    int64_t Size = 0;
    int32_t FreeHead = 0, FreeCount = 0, HighestSlot = 0, SlotSize = 0, KeyCount = 0;
    uint8_t InUse = 0;

    bool WholeHeader() const { return Readable && SlotSize > 0; }
    // The size against the slots the header counts, by the engine's one rule.
    engine::DataFileFit Fit() const { return engine::ClassifyDataFile(HighestSlot, SlotSize, Size); }
    // Bytes the header counts: the header slot and HighestSlot record slots.
    int64_t CountedSize() const { return Fit().CountedSize; }
    // Short, or no slot count at all.
    bool ShorterThanCounted() const { return HighestSlot < 0 || Fit().Length == engine::DataFileLength::Short; }
    // Exact only.
    bool MatchesSize() const { return HighestSlot >= 0 && Fit().IsExact(); }
};

// What is under the name; a failed probe counts as Other (present, not to be touched).
engine::OsEntryKind EntryKind(std::string_view name) {
    engine::OsEntryKind kind = engine::OsEntryKind::Missing;
    uint32_t osError = 0;
    if (!engine::OsProbeEntry(name, kind, osError)) return engine::OsEntryKind::Other;
    return kind;
}

DataFileFacts ReadDataFileFacts(std::string_view fileName) {
    DataFileFacts facts;
    const engine::OsEntryKind kind = EntryKind(fileName);
    facts.Present = kind != engine::OsEntryKind::Missing;
    if (kind != engine::OsEntryKind::Regular) return facts;
    engine::ResetStatus();
    engine::EngineFile file;
    engine::SetFileName(file, fileName);
    engine::FileOpen(file, true);
    if (!engine::StatusOk) return facts;
    facts.Size = engine::FileSize(file);
    std::array<uint8_t, engine::DataHeaderSize> header{};
    if (engine::StatusOk && facts.Size >= static_cast<int64_t>(engine::DataHeaderSize)) engine::FileReadAt(file, 0, header);
    facts.Readable = engine::StatusOk;
    engine::FileClose(file);
    engine::ResetStatus();
    if (facts.Size < static_cast<int64_t>(engine::DataHeaderSize)) return facts;  // Readable, SlotSize 0
    const engine::HeaderFields fields = engine::DecodeDataHeader(header);
    facts.FreeHead = fields.FreeHead;
    facts.FreeCount = fields.FreeCount;
    facts.HighestSlot = fields.HighestSlot;
    facts.SlotSize = fields.SlotSize;
    facts.KeyCount = fields.KeyCount;
    facts.InUse = fields.InUse;
    return facts;
}

// Whether an old-layout file is beyond what a table can be: every address of a table's files
// stays below 2^31, for the old file as counted and for the converted one, which holds the live
// records (the counted slots less the deleted ones) in 550-byte slots.
bool TooLargeToConvert(const DataFileFacts& old) {
    if (old.CountedSize() > engine::FileAddressLimit) return true;
    const int64_t live = std::max<int64_t>(int64_t{old.HighestSlot} - std::max(old.FreeCount, 0), 0);
    return (live + 1) * usda6::NewRecordLength > engine::FileAddressLimit;
}

// Every name of the table is absent or a regular file; probed without opening anything.
bool NamesAreRegularOrAbsent(bool& probeFailed) {
    probeFailed = false;
    for (const engine::Extension* extension : {&engine::DataExtension, &engine::SaveExtension, &engine::IndexExtension,
                                               &engine::JournalExtension, &engine::MessageExtension}) {
        engine::OsEntryKind kind = engine::OsEntryKind::Missing;
        uint32_t osError = 0;
        if (!engine::OsProbeEntry(TableFileName(*extension).View(), kind, osError)) {
            probeFailed = true;
            return false;
        }
        if (kind == engine::OsEntryKind::Other) return false;
    }
    return true;
}

// The refusal when a name of the table is two files differing only in letter case (see
// TextDataTwins); empty when every name is at most one file. Reads the folder only.
std::string_view CaseTwinsRefusal() {
    struct Name {
        const engine::Extension* Extension;
        std::string_view Refusal;
    };
    for (const Name& name : {Name{&engine::DataExtension, TextDataTwins}, Name{&engine::SaveExtension, TextSavedTwins},
                             Name{&engine::IndexExtension, TextIndexTwins}, Name{&engine::JournalExtension, TextJournalTwins},
                             Name{&engine::MessageExtension, TextMessageTwins}}) {
        engine::FileName first, second;
        if (engine::OsFindCaseTwins(TableFileName(*name.Extension).View(), first, second)) return name.Refusal;
    }
    return {};
}

// Converted, closed cleanly, free chain exact, and both indexes sound with the
// nutrient key definitions and one entry per live record each.
bool ConversionFinished(const DataFileFacts& data) {
    if (!engine::EngineStarted || data.SlotSize != usda6::NewRecordLength || !data.MatchesSize() || data.InUse != 0 ||
        data.KeyCount != usda6::NutrientKeyCount)
        return false;
    if (!engine::FreeChainIsExact(TableFileName(engine::DataExtension).View())) return false;

    engine::ResetStatus();
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, ConversionTableName, engine::OpenReadOnly);
    if (!engine::StatusOk || table == nullptr) return false;
    const engine::KeyDefinitions keys = usda6::NutrientKeyDefinitions();
    const int64_t live = static_cast<int64_t>(data.HighestSlot) - data.FreeCount;
    bool sound = engine::TableKeyCount(table) == usda6::NutrientKeyCount;
    for (uint16_t key = 1; sound && key <= usda6::NutrientKeyCount; ++key) {
        const engine::KeyFacts facts = engine::DescribeKey(table, key);
        sound = engine::StatusOk && facts.KeyLength == keys[key - 1].KeyLength &&
                facts.AllowDuplicates == keys[key - 1].AllowDuplicates;
        const engine::IndexCheckResult check = engine::CheckIndex(*table, key);
        sound = sound && check.Sound && check.Entries == live && facts.EntryCount == live;
    }
    engine::ResetStatus();
    engine::CloseTable(table);
    engine::ResetStatus();
    return sound;
}

// What a journal beside the table holds, by the engine's verdict on it (journal_verdict.h).
enum class JournalContent {
    Nothing,     // absent, empty (0 or 1 byte), clean, or nothing the engine would roll back
    Change,      // before-images of a change that stopped part way: the engine rolls it back
    Refused,     // records no stop and no operation leaves: the engine refuses the journal
    Unreadable,  // present but not a regular file, or not readable
};

// Without a table the engine can open far enough to judge its journal (no data file, one left in
// use), a journal longer than its reserved byte is a change nobody has rolled back.
JournalContent JournalContentWithoutVerdict() {
    engine::EngineFile journal;
    if (!OpenForReading(journal, engine::JournalExtension)) return JournalContent::Unreadable;
    const int64_t size = engine::FileSize(journal);
    const bool read = engine::StatusOk;
    engine::FileClose(journal);
    engine::ResetStatus();
    if (!read) return JournalContent::Unreadable;
    return size <= engine::JournalReservedSize ? JournalContent::Nothing : JournalContent::Change;
}

JournalContent ReadJournalContent() {
    const engine::OsEntryKind kind = EntryKind(TableFileName(engine::JournalExtension).View());
    if (kind == engine::OsEntryKind::Missing) return JournalContent::Nothing;
    if (kind != engine::OsEntryKind::Regular) return JournalContent::Unreadable;
    engine::ResetStatus();
    engine::JournalVerdict verdict;
    engine::ReadJournalVerdict(ConversionTableName, verdict);
    if (!engine::StatusOk) return JournalContentWithoutVerdict();
    switch (verdict.Action) {
        case engine::JournalAction::Nothing: return JournalContent::Nothing;
        case engine::JournalAction::RollBack: return JournalContent::Change;
        case engine::JournalAction::Refuse: break;
    }
    return JournalContent::Refused;
}

// A change the user's own application left in the journal (it opens the table in journal mode
// and stopped mid-change) is rolled back by the engine's recovery: OpenTable replays the
// journal, makes the restored files durable, then deletes it. Every later step of the run
// deletes the journal (CreateTable does), so without this the half-made change would stay.
// A journal the engine's verdict refuses is not opened, so not a byte is written. Its outcome
// is not reported here: the judgement that follows refuses a journal still holding a change.
void RollBackPendingJournal() {
    const DataFileFacts data = ReadDataFileFacts(TableFileName(engine::DataExtension).View());
    if (!data.WholeHeader() || ReadJournalContent() != JournalContent::Change) return;
    engine::ResetStatus();
    engine::TableHandle* table = nullptr;
    engine::OpenTable(table, ConversionTableName, engine::OpenWritable);
    if (engine::StatusOk && table != nullptr) {
        engine::CloseTable(table);
        if (table != nullptr) engine::CloseTableFiles(table);  // a failed close still lets go of the files
    }
    engine::ResetStatus();
}

// One press at a time in the folder: the lock file usda6.LCK is held open from before the
// judgement to after the last flush. Every open of the engine is exclusive across processes,
// so a second program's open of it fails with a sharing violation. The file is never deleted:
// on POSIX another press may have opened it but not yet locked it; deleted under that press,
// it would leave it holding a file no longer under the name while a third press created and
// locked a new one.
struct FolderLock {
    engine::EngineFile File;
};

// Whether the folder holds a table to work on: usda6.RWZ or usda6.SAV under its name (any kind
// of entry; a probe that fails counts as one). Probed without creating anything.
bool TablePresent() {
    for (const engine::Extension* extension : {&engine::DataExtension, &engine::SaveExtension}) {
        engine::OsEntryKind kind = engine::OsEntryKind::Missing;
        uint32_t osError = 0;
        if (!engine::OsProbeEntry(TableFileName(*extension).View(), kind, osError)) return true;
        if (kind != engine::OsEntryKind::Missing) return true;
    }
    return false;
}

// Empty when the lock is held; otherwise the line-3 reason, nothing taken. A folder without a
// table is refused before the lock file would be created, so a press in the wrong folder leaves
// nothing behind. Two presses at once still meet at the lock: a table that appears after the
// probe is found by the judgement under the lock, and one that goes is refused there.
std::string_view TakeFolderLock(FolderLock& lock) {
    engine::ResetStatus();
    if (!TablePresent()) return TextNoTable;
    engine::SetFileName(lock.File, engine::ForceExtension(ConversionTableName, LockExtension));
    engine::FileOpen(lock.File, true);  // read-only suffices for an exclusive open
    if (!engine::StatusOk && engine::StatusCode == engine::CodeFileNotFound) {
        engine::ResetStatus();
        engine::FileCreate(lock.File);
    }
    if (engine::StatusOk) return {};
    const bool heldElsewhere = engine::LastOsError == engine::OsErrSharingViolation;
    lock.File.Handle = engine::InvalidHandle;
    engine::ResetStatus();
    return heldElsewhere ? TextAnotherProgram : TextNoLockFile;
}

void ReleaseFolderLock(FolderLock& lock) {
    if (lock.File.Handle == engine::InvalidHandle) return;
    // The press's outcome stands whatever the close does.
    const engine::KeepFirstFailure kept(engine::KeepFirstFailure::Steps::Ignored);
    engine::FileClose(lock.File);
}

TableJudgement Refuse(std::string_view reason) { return {TableState::Refused, reason}; }

// The saved copy beside (or without) a data file: resumable when it is a whole old-layout table
// and the data file, if any, is not old data of its own.
TableJudgement JudgeWithSavedCopy(const DataFileFacts& data, const DataFileFacts& saved) {
    if (!saved.Readable) return Refuse(TextUnreadable);
    if (!saved.WholeHeader() || saved.SlotSize != usda6::OldRecordLength) return Refuse(TextSavedNotOld);
    if (saved.ShorterThanCounted()) return Refuse(TextSavedShort);
    if (TooLargeToConvert(saved)) return Refuse(TextSavedTooLarge);
    if (OldTailIsAbsurd(saved.Size, saved.CountedSize())) return Refuse(TextSavedFarTooLong);
    // A restructure creates its new data file with a 550-byte header; a power cut can leave it
    // empty, shorter than a header or zero-filled. An old-layout header there is old data the
    // user put back.
    // Anything else under the data file's name is not known to be that output and stays.
    if (data.Present && data.WholeHeader() && data.SlotSize == usda6::OldRecordLength) return Refuse(TextTwoOldCopies);
    if (data.Present && data.WholeHeader() && data.SlotSize != usda6::NewRecordLength)
        return Refuse(TextNotNutrientTable);
    if (data.Present && !data.Readable) return Refuse(TextUnreadable);
    if (!data.Present) return {TableState::Resume, {}};
    // Only what a stopped restructure of the saved copy left may be thrown away
    // (maintenance/usda6_resume.h): anything else is work someone did.
    switch (usda6::JudgeBesideSavedCopy(TableFileName(engine::DataExtension).View(),
                                        TableFileName(engine::SaveExtension).View(),
                                        TableFileName(engine::IndexExtension).View())) {
        case usda6::PartialOutput::Matches: break;
        case usda6::PartialOutput::Differs: return Refuse(TextSavedBesideNewer);
        case usda6::PartialOutput::Unreadable: return Refuse(TextUnreadable);
    }
    return {TableState::Resume, {}};
}

// usda6.MSG, when it holds anything, goes to the first free usda6-N.MSG and the folder is
// flushed, so no later step can replace it.
void SetAsideMessageFile() {
    const engine::FileName messageName = TableFileName(engine::MessageExtension);
    engine::ResetStatus();
    const DataFileFacts message = ReadDataFileFacts(messageName.View());
    if (!message.Present || (message.Readable && message.Size == 0)) return;  // nothing to keep
    const std::string kept = FirstFreeKeptMessageFileName();
    if (kept.empty()) {
        engine::Fail(engine::CodeOsFailure);  // keep every file, go no further
        return;
    }
    engine::ResetStatus();
    engine::EngineFile file;
    engine::SetFileName(file, messageName);
    engine::FileRename(file, kept);
    engine::FileFlushFolder(kept);
}

// Removes what a stopped restructure wrote (new data file, index, journal); the saved copy
// stays and is converted again.
void DiscardPartialNewTable() {
    engine::ResetStatus();
    for (const engine::Extension* extension : {&engine::DataExtension, &engine::IndexExtension, &engine::JournalExtension}) {
        const engine::FileName name = TableFileName(*extension);
        if (EntryKind(name.View()) == engine::OsEntryKind::Missing) continue;
        engine::EngineFile file;
        engine::SetFileName(file, name);
        engine::FileDelete(file);
        if (!engine::StatusOk) return;
    }
}

// The converted table's files and the folder on disk. Not the message file: the reindex
// (deleting refused records) flushed it, and its folder entry, before deleting any record.
void FlushConvertedTable() {
    engine::ResetStatus();
    engine::FileFlushNamedFiles(
        {TableFileName(engine::DataExtension).View(), TableFileName(engine::IndexExtension).View()});
}

// `setAside`: slots of the old data file went to a usda6-N.MSG, its tail or slots the free
// chain does not prove deleted (conversion_tail.h).
bool Restructure(TableState state, bool& setAside) {
    const engine::Extension& old = state == TableState::Resume ? engine::SaveExtension : engine::DataExtension;
    bool tailSetAside = false, slotsSetAside = false;
    CutOffOldTail(TableFileName(old).View(), tailSetAside);
    if (engine::StatusOk) SetAsideUnprovenSlots(TableFileName(old).View(), slotsSetAside);
    setAside = tailSetAside || slotsSetAside;
    if (!engine::StatusOk) return false;
    if (state == TableState::Resume) {
        DiscardPartialNewTable();
        if (!engine::StatusOk) return false;
    }
    engine::RestructureTable(ConversionTableName, {.NewLength = usda6::NewRecordLength,
                                                   .OldLength = usda6::OldRecordLength,
                                                   .Converter = usda6::ConvertNutrientRecord});
    // The saved copy's deletion reaches the disk before the reindex writes keys into the data
    // file: a saved copy found beside a table with keys is refused, never resumed.
    if (engine::StatusOk) engine::FileFlushFolder(TableFileName(engine::DataExtension).View());
    return engine::StatusOk;
}

// Set aside the old message file, repair the free chain, reindex, flush. False at the first
// failure (line 5 then says so; the next press starts again from the judgement).
// `setAside`: slots the free chain does not prove deleted went to a usda6-N.MSG before the
// chain was rebuilt over them.
bool Reindex(const engine::KeyDefinitions& keys, bool& messageFileWritten, bool& setAside) {
    SetAsideMessageFile();
    if (!engine::StatusOk) return false;
    SetAsideUnprovenSlots(TableFileName(engine::DataExtension).View(), setAside);
    if (!engine::StatusOk) return false;
    engine::RepairFreeChain(TableFileName(engine::DataExtension).View());
    if (!engine::StatusOk) return false;
    engine::ReindexTable(ConversionTableName,
                         {.KeyCount = usda6::NutrientKeyCount,
                          .Keys = keys,
                          .Builder = usda6::BuildNutrientKey,
                          .DeleteFailedRecords = true},
                         messageFileWritten);
    if (!engine::StatusOk) return false;
    FlushConvertedTable();
    return engine::StatusOk;
}

void SetStatusLines(ConversionView& view, bool restructured, bool reindexed, bool messageFileWritten,
                    bool setAside) {
    if (setAside && !messageFileWritten) view.SetLabel(4, TextMessageFile);
    if (restructured) {
        if (messageFileWritten) view.SetLabel(4, TextMessageFile);
        if (!reindexed) view.SetLabel(5, TextUnableToConvert);
    } else {
        view.SetLabel(5, TextRestructureFailed);
    }
}

}  // namespace

std::string KeptMessageFileName(int number) {
    const std::string base = std::string(ConversionTableName) + "-" + std::to_string(number);
    return std::string(engine::ForceExtension(base, engine::MessageExtension.View()).View());
}

std::string FirstFreeKeptMessageFileName() {
    // No upper bound short of the int range: leftovers, even empty ones, never stop a press.
    for (int number = 1; number < std::numeric_limits<int>::max(); ++number) {
        std::string kept = KeptMessageFileName(number);
        engine::OsEntryKind kind = engine::OsEntryKind::Missing;
        uint32_t osError = 0;
        if (!engine::OsProbeEntry(kept, kind, osError)) return {};  // cannot tell which are free
        if (kind == engine::OsEntryKind::Missing) return kept;
    }
    return {};
}

TableJudgement JudgeTable() {
    if (const std::string_view twins = CaseTwinsRefusal(); !twins.empty()) return Refuse(twins);
    bool probeFailed = false;
    if (!NamesAreRegularOrAbsent(probeFailed)) return Refuse(probeFailed ? TextUnreadable : TextNotRegularFile);
    const DataFileFacts data = ReadDataFileFacts(TableFileName(engine::DataExtension).View());
    const DataFileFacts saved = ReadDataFileFacts(TableFileName(engine::SaveExtension).View());
    engine::ResetStatus();
    switch (ReadJournalContent()) {
        case JournalContent::Nothing: break;
        case JournalContent::Change:
        case JournalContent::Refused: return Refuse(TextJournalNotRolledBack);
        case JournalContent::Unreadable: return Refuse(TextUnreadable);
    }
    if (saved.Present) return JudgeWithSavedCopy(data, saved);
    if (!data.Present) return Refuse(TextNoTable);
    if (!data.Readable) return Refuse(TextUnreadable);
    if (!data.WholeHeader()) return Refuse(TextNotNutrientTable);
    if (data.SlotSize == usda6::OldRecordLength) {
        if (data.ShorterThanCounted()) return Refuse(TextDataShort);
        if (TooLargeToConvert(data)) return Refuse(TextDataTooLarge);
        if (OldTailIsAbsurd(data.Size, data.CountedSize())) return Refuse(TextDataFarTooLong);
        return {TableState::Old, {}};
    }
    if (data.SlotSize != usda6::NewRecordLength) return Refuse(TextNotNutrientTable);
    // Converted, but counted past the addresses a table's files have (2^31 bytes): the engine
    // holds no such table, so the reindex would fail on every press.
    if (data.CountedSize() > engine::FileAddressLimit) return Refuse(TextConvertedTooLarge);
    // Converted: its size is final (it was on disk before the saved copy went), so a size the
    // header does not count is damage no run made.
    if (data.ShorterThanCounted()) return Refuse(TextDataShort);
    if (!data.MatchesSize()) return Refuse(TextDataLong);
    if (ConversionFinished(data)) return {TableState::Finished, TextAlreadyConverted};
    return {TableState::Unfinished, {}};
}

namespace {

// The refusal naming a file (or the folder) the press could not change, when one is read-only or
// held by another program; otherwise `fallback`.
TableJudgement NamedAccessProblemOr(const TableJudgement& fallback) {
    const TableJudgement access = RequireChangeableFiles({TableState::Unfinished, {}});
    return access.State == TableState::Refused ? access : fallback;
}

}  // namespace

bool RunConversion(ConversionView& view) {
    engine::InitEngine(0, ConversionPageBuffers);
    const bool started = engine::StatusOk;
    view.SetLabel(1, started ? TextInitialized : TextInitializationFailed);
    const engine::KeyDefinitions keys = usda6::NutrientKeyDefinitions();

    FolderLock lock;
    TableJudgement judgement = Refuse(TextEngineNotStarted);
    if (started) {
        const std::string_view noLock = TakeFolderLock(lock);
        if (noLock.empty()) {
            // Twins first: the rollback opens the table for writing under names that would
            // answer to either file.
            const std::string_view twins = CaseTwinsRefusal();
            if (twins.empty()) RollBackPendingJournal();
            judgement = twins.empty() ? RequireChangeableFiles(JudgeTable()) : Refuse(twins);
            // A journal the recovery could not roll back: a file it must write that is read-only
            // or held elsewhere is the reason to show, when there is one.
            if (judgement.Reason == TextJournalNotRolledBack) judgement = NamedAccessProblemOr(judgement);
        } else if (noLock == TextNoTable) {
            judgement = Refuse(noLock);
        } else if (noLock == TextNoLockFile) {
            // A folder where the lock file cannot be made (read-only media, say): a table found
            // finished is still reported so; nothing is changed without the lock.
            judgement = JudgeTable();
            if (judgement.State != TableState::Finished && judgement.State != TableState::Refused)
                judgement = NamedAccessProblemOr(Refuse(noLock));
        } else {
            judgement = Refuse(noLock);
        }
    }
    if (judgement.State == TableState::Finished) {
        view.SetLabel(3, judgement.Reason);
        ReleaseFolderLock(lock);
        engine::ExitEngine();
        return true;
    }
    bool restructured = false;
    bool setAside = false;  // slots copied into a usda6-N.MSG (conversion_tail.h)
    switch (judgement.State) {
        case TableState::Old:
        case TableState::Resume:
            restructured = Restructure(judgement.State, setAside);
            break;
        case TableState::Unfinished:
            restructured = true;
            break;
        case TableState::Finished:
        case TableState::Refused:
            break;
    }
    view.SetLabel(2, TextRestructured);
    if (judgement.State == TableState::Refused) {
        if (judgement.Reason == TextNoTable)
            view.SetLabel(3, FolderLine(TextNoTable, PressFolder(), 3, view));
        else
            view.SetLabel(3, judgement.Reason);
    }

    bool reindexed = false;
    bool messageFileWritten = false;
    if (restructured) {
        view.SetLabel(3, TextReindexing);
        bool slotsSetAside = false;
        reindexed = Reindex(keys, messageFileWritten, slotsSetAside);
        setAside = setAside || slotsSetAside;
    }
    SetStatusLines(view, restructured, reindexed, messageFileWritten, setAside);

    ReleaseFolderLock(lock);
    engine::ExitEngine();
    return restructured && reindexed;
}

namespace {

// The byte offsets at which the UTF-8 characters of `text` begin (a stray continuation byte
// counts as a character of its own), and text.size() last.
std::vector<size_t> CharacterStarts(std::string_view text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 || starts.empty() || i - starts.back() >= 4)
            starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

}  // namespace

std::string FolderLine(std::string_view text, std::string_view folder, int number, const ConversionView& view) {
    const size_t at = text.find(FolderPlaceholder);
    if (at == std::string_view::npos) return std::string(text);
    const std::string_view before = text.substr(0, at);
    const std::string_view after = text.substr(at + FolderPlaceholder.size());
    std::string line = std::string(before).append(folder).append(after);
    if (view.LineFits(number, line)) return line;
    // Drop characters from the middle of the folder, one more each time, until the line fits.
    const std::vector<size_t> starts = CharacterStarts(folder);
    const size_t characters = starts.size() - 1;
    for (size_t kept = characters; kept-- > 0;) {
        const size_t head = (kept + 1) / 2;
        const size_t tail = kept - head;
        line = std::string(before);
        line.append(folder.substr(0, starts[head])).append("...");
        line.append(folder.substr(starts[characters - tail])).append(after);
        if (view.LineFits(number, line)) return line;
    }
    return line;
}

std::string PressFolder() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    if (error || folder.empty()) return "this folder";
    const std::u8string name = folder.u8string();
    return std::string(name.begin(), name.end());
}

void StartPressed(ConversionView& view) {
    if (RunConversion(view)) view.SetLabel(5, TextConverted);
}

}  // namespace app
