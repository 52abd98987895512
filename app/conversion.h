// The conversion run of the usda6 nutrient table, free of any window toolkit: RunConversion
// judges the table's files, converts its records from the old layout to the new one with the
// rules of maintenance/usda6_layout.h, rebuilds both indexes, and reports its progress through
// five status lines of a ConversionView.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace app {

inline constexpr int32_t ConversionPageBuffers = 16;
inline constexpr std::string_view ConversionTableName = "usda6";

// Status line texts, exactly as the user sees them.
inline constexpr std::string_view TextInitialized = "Initialized";
inline constexpr std::string_view TextInitializationFailed = "Initialization failed";
inline constexpr std::string_view TextRestructured = "Restructured...";
inline constexpr std::string_view TextReindexing = "Re-indexing...";
inline constexpr std::string_view TextMessageFile = "A message file was created...";
inline constexpr std::string_view TextUnableToConvert = "Unable to convert...";
inline constexpr std::string_view TextRestructureFailed = "Restructure failed...";
inline constexpr std::string_view TextConverted = "USDA6 restructured to the new format...";

// Where the run reports: status lines 1..5. A run only ever sets lines, never clears them.
// The most bytes of UTF-8 a status line holds (the Win32 window passes a line in a buffer of 128).
inline constexpr size_t StatusLineMaxBytes = 127;
struct ConversionView {
    virtual ~ConversionView() = default;
    virtual void SetLabel(int number, std::string_view text) = 0;
    // Whether `text` (UTF-8) fits status line `number` as the window shows it: a window measures
    // it in the line's font against the line's width. A line naming a folder is shortened until
    // it fits (FolderLine). Without a window to measure, only the size counts.
    virtual bool LineFits(int number, std::string_view text) const {
        (void)number;
        return text.size() <= StatusLineMaxBytes;
    }
};

// What the files of usda6 hold before a run touches anything, and so what a press does.
enum class TableState {
    Old,        // usda6.RWZ in the old layout, no saved copy: restructure, then reindex
    Resume,     // usda6.SAV in the old layout, and at most the new data file of a restructure
                // that stopped (no keys, no free chain, no index beside it): that file is thrown
                // away and the restructure redone from the copy
    Unfinished, // usda6.RWZ in the new layout whose indexes or free chain an interrupted run
                // left unsound (or merely not proven sound): repair the free chain, reindex
    Finished,   // converted, closed cleanly, both indexes sound and complete: nothing to do
    Refused,    // nothing the run can finish without risking data: every file is left alone
};
struct TableJudgement {
    TableState State = TableState::Refused;
    std::string_view Reason;  // for Finished and Refused: the line the window shows
};
// Reads only. A journal that holds a change (neither absent, empty nor clean) is refused: the
// run rolls such a journal back before it judges. The Finished test opens the table and checks
// its indexes, so it needs a started engine; without one a new-layout table is judged Unfinished.
TableJudgement JudgeTable();

// Texts of the third status line for the outcomes the run finds before it changes anything.
inline constexpr std::string_view TextAlreadyConverted = "USDA6 is already in the 6.0 format: nothing was changed";
// Shown with FolderPlaceholder replaced by the folder of the press (FolderLine). A folder that
// holds neither usda6.RWZ nor usda6.SAV gets no lock file either: the press creates nothing.
inline constexpr std::string_view TextNoTable = "No usda6.RWZ to convert in <folder>: nothing was changed";
inline constexpr std::string_view FolderPlaceholder = "<folder>";
inline constexpr std::string_view TextNotRegularFile = "A usda6 name is not a regular file: nothing was changed";
inline constexpr std::string_view TextDataShort = "usda6.RWZ is shorter than its header says: nothing was changed";
inline constexpr std::string_view TextSavedShort = "usda6.SAV is shorter than its header says: nothing was changed";
inline constexpr std::string_view TextNotNutrientTable = "usda6.RWZ is not a USDA table: nothing was changed";
inline constexpr std::string_view TextSavedNotOld = "usda6.SAV is not an old-format table: nothing was changed";
inline constexpr std::string_view TextTwoOldCopies = "usda6.RWZ and usda6.SAV both hold old data: nothing was changed";
inline constexpr std::string_view TextUnreadable = "The usda6 files cannot be read: nothing was changed";
inline constexpr std::string_view TextEngineNotStarted = "The engine did not start: nothing was changed";
// A file the run would change, or their folder, that cannot be changed now (conversion_access.h).
inline constexpr std::string_view TextFolderReadOnly = "The usda6 folder is read-only: make it writable, then press Start again";
inline constexpr std::string_view TextDataReadOnly = "usda6.RWZ is read-only: make it writable, then press Start again";
inline constexpr std::string_view TextSavedReadOnly = "usda6.SAV is read-only: make it writable, then press Start again";
inline constexpr std::string_view TextIndexReadOnly = "usda6.IX is read-only: make it writable, then press Start again";
inline constexpr std::string_view TextJournalReadOnly = "usda6.DIA is read-only: make it writable, then press Start again";
inline constexpr std::string_view TextMessageReadOnly = "usda6.MSG is read-only: make it writable, then press Start again";
inline constexpr std::string_view TextDataInUse = "usda6.RWZ is open in another program: close it, then press Start again";
inline constexpr std::string_view TextSavedInUse = "usda6.SAV is open in another program: close it, then press Start again";
inline constexpr std::string_view TextIndexInUse = "usda6.IX is open in another program: close it, then press Start again";
inline constexpr std::string_view TextJournalInUse = "usda6.DIA is open in another program: close it, then press Start again";
inline constexpr std::string_view TextMessageInUse = "usda6.MSG is open in another program: close it, then press Start again";
inline constexpr std::string_view TextDataLong = "usda6.RWZ is longer than its header says: nothing was changed";
// An old-layout file whose bytes past the header's count exceed 1 MiB and the counted part
// (conversion_tail.h).
inline constexpr std::string_view TextDataFarTooLong =
    "usda6.RWZ is far longer than its header says: nothing was changed";
inline constexpr std::string_view TextSavedFarTooLong =
    "usda6.SAV is far longer than its header says: nothing was changed";
// An old-layout file whose header counts more than a table's 2^31 bytes, or whose live records
// would not fit in them as 550-byte records (at most 3,904,514).
inline constexpr std::string_view TextDataTooLarge = "usda6.RWZ is too large to convert: nothing was changed";
inline constexpr std::string_view TextSavedTooLarge = "usda6.SAV is too large to convert: nothing was changed";
// A converted data file whose header counts more than a table's 2^31 bytes: no engine call can
// open it, so no press can finish it.
inline constexpr std::string_view TextConvertedTooLarge =
    "usda6.RWZ is converted but larger than a table can be: nothing was changed";
inline constexpr std::string_view TextSavedBesideNewer =
    "usda6.SAV is an old copy beside a newer usda6.RWZ: nothing was changed";
inline constexpr std::string_view TextJournalNotRolledBack =
    "usda6.DIA holds a change that cannot be rolled back: nothing was changed";
// Two files under one name of the table, differing only in letter case (usda6.RWZ beside
// USDA6.RWZ): names are found ignoring case, so once the exact one is gone the other answers to
// it. Nothing is touched until one of them is moved away.
inline constexpr std::string_view TextDataTwins = "usda6.RWZ is there twice, in two letter cases: keep one, then press Start again";
inline constexpr std::string_view TextSavedTwins = "usda6.SAV is there twice, in two letter cases: keep one, then press Start again";
inline constexpr std::string_view TextIndexTwins = "usda6.IX is there twice, in two letter cases: keep one, then press Start again";
inline constexpr std::string_view TextJournalTwins = "usda6.DIA is there twice, in two letter cases: keep one, then press Start again";
inline constexpr std::string_view TextMessageTwins = "usda6.MSG is there twice, in two letter cases: keep one, then press Start again";
inline constexpr std::string_view TextAnotherProgram = "Another program is converting usda6: nothing was changed";
inline constexpr std::string_view TextNoLockFile = "usda6.LCK cannot be opened: nothing was changed";

// The lock file that lets one press at a time work in the folder (usda6.LCK, empty, kept).
inline constexpr std::string_view LockExtension = "LCK";

// Where an earlier message file goes before a run that rebuilds the indexes would replace it:
// usda6-1.MSG, usda6-2.MSG, ... (the first free number; there is no upper bound short of the
// int range, so leftovers never stop a press).
std::string KeptMessageFileName(int number);
// The first usda6-N.MSG that does not exist; empty when the folder cannot be probed. Files set
// aside by a press (an earlier message file, the tail of an old data file) take that name.
std::string FirstFreeKeptMessageFileName();

// `text` with its FolderPlaceholder replaced by `folder` (UTF-8), the folder shortened in its
// middle with "..." (whole characters kept at both ends) until the line fits status line
// `number` of `view`.
std::string FolderLine(std::string_view text, std::string_view folder, int number, const ConversionView& view);
// The folder a press works in (the current one), UTF-8; "this folder" when it cannot be told.
std::string PressFolder();

// One press of "Start Restructure": start the engine, take the folder's lock (usda6.LCK; a
// second program's press is refused), roll back a change the user's application left in the
// journal, judge the files, then restructure usda6 from 447 to 550 bytes and rebuild both
// indexes as far as the judgement asks, flush the result to disk, stop the engine. True exactly when the table ends converted: the restructure
// (or, for a table already in the new layout, the skipped restructure) and the reindex both
// succeeded and their files are on disk, or the table was found finished.
bool RunConversion(ConversionView& view);

// What a press of "Start Restructure" does in every window: the run, then, when it succeeded,
// status line 5 := TextConverted.
void StartPressed(ConversionView& view);

}  // namespace app
