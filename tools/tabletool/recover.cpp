// recover: the salvage run (see recover.h for the steps and the lost-and-found format).
#include "tools/tabletool/recover.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "maintenance/reindex.h"
#include "maintenance/usda6_layout.h"
#include "tools/tabletool/disk_layout.h"
#include "tools/tabletool/findings.h"
#include "tools/tabletool/inspection.h"
#include "tools/tabletool/recover_scan.h"
#include "tools/tabletool/saved_copy.h"
#include "tools/tabletool/table_place.h"
#include "tools/tabletool/tabletool.h"

namespace tabletool {
namespace fs = std::filesystem;
namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// A slot whose record the new table does not hold, dumped to the lost-and-found.
struct SetAsideSlot {
    int32_t Slot = 0;
    std::string Reason;
    std::vector<uint8_t> Bytes;  // SlotSize bytes
};

// The engine is given bare names only (table_place.h): the source's inside its folder, which
// the run is in from start to end, and the new table's inside FOLDER, entered for the steps
// that write there. Texts shown to the user carry the folders as given.
struct RecoverRun {
    std::string_view TableName;
    const RecoverOptions& Options;
    const TablePlace* Place = nullptr;
    std::filesystem::path Folder;  // FOLDER, absolute
    TableFileNames Names;    // the source's files, as the engine names them
    std::string SavedName;
    std::string Base;        // the table's name without folder or extension
    std::string NewTable;    // FOLDER/Base, as shown; the engine takes Base inside FOLDER
    std::string Scratch;     // scratch folder inside FOLDER (absolute), when made
    std::string ReadFrom;    // the data file actually read, as the engine names it
    bool ReadFromInFolder = false;  // ReadFrom is relative to FOLDER (the scratch copy)
    std::string ReadFromShown;
    bool FromSavedCopy = false;
    std::string SecondTable;  // a file of the table with records of its own, not recovered: why
    std::string Journal = "none";
    bool JournalLeftPending = false;
    SalvageScan Scan;
    int32_t Kept = 0;
    int32_t Repaired = 0;
    int32_t RefusedByKeys = 0;
    int32_t ZeroSlots = 0;  // all-zero slots that hold no record, a cut-off one included
    bool KeysBuilt = false;
    std::vector<SetAsideSlot> SetAside;
    std::string MessageFile;  // written when non-empty
    std::string Failure;      // nothing recovered (exit status 3, or 2 when Refused)
    bool Refused = false;     // a FOLDER recover may not write into, or twin table names
    std::vector<std::string> Notes;

    RecoverRun(std::string_view name, const RecoverOptions& options) : TableName(name), Options(options) {}
};

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because tolower is undefined for negative values, which a
               // plain char above 0x7F can have.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The part of a file name before its first dot: the table name its extension belongs to.
std::string TableNameOf(const fs::path& file) {
    const std::string name = TextOf(file.filename());
    return name.substr(0, name.find('.'));
}

std::string FolderOf(const std::string& file) {
    const fs::path parent = PathOf(file).parent_path();
    return parent.empty() ? std::string(".") : TextOf(parent);
}

std::string Shown(const RecoverRun& run, const std::string& sourceFile) { return run.Place->Shown(sourceFile); }
// A file of FOLDER, as shown.
std::string ShownInFolder(const RecoverRun& run, const std::string& name) {
    return TextOf(PathOf(run.Options.Folder) / PathOf(name));
}

// FOLDER must not be the source's folder nor hold a file of the table's name; it is created.
bool PrepareFolder(RecoverRun& run) {
    const fs::path& folder = run.Folder;
    std::error_code ec;
    if (fs::exists(folder, ec)) {
        if (!fs::is_directory(folder, ec)) {
            run.Failure = "--to " + run.Options.Folder + " is not a folder";
            run.Refused = true;
            return false;
        }
        if (fs::equivalent(folder, PathOf(FolderOf(run.Names.Data)), ec)) {
            run.Failure = "--to " + run.Options.Folder + " is the table's own folder; recover writes into another one";
            run.Refused = true;
            return false;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            if (!SameNameIgnoringCase(TableNameOf(entry.path()), run.Base)) continue;
            run.Failure = "--to " + run.Options.Folder + " already holds " + TextOf(entry.path().filename()) +
                          ", a file of the table " + run.Base + "; recover writes only into a folder without one";
            run.Refused = true;
            return false;
        }
        if (ec) {
            run.Failure = "--to " + run.Options.Folder + " cannot be listed: " + ec.message();
            return false;
        }
        return true;
    }
    fs::create_directories(folder, ec);
    if (ec) run.Failure = "--to " + run.Options.Folder + " cannot be created: " + ec.message();
    return !ec;
}

void UseSavedCopy(RecoverRun& run, const std::string& why) {
    run.ReadFrom = run.SavedName;
    run.ReadFromShown = Shown(run, run.SavedName);
    run.FromSavedCopy = true;
    run.Notes.push_back("recovered from the saved copy " + Shown(run, run.SavedName) + ": " + why);
}

// The source: the data file, unless a saved copy beside it is what a stopped restructure left
// and the data file nothing but that restructure's partial output. The saved copy stands in for
// a data file only when that is proven, since a saved copy put back beside a converted table
// would otherwise replace the user's records with old ones. Whichever file is passed over while
// it holds records of its own is a second table beside the recovered one (SecondTable).
void ChooseSource(RecoverRun& run) {
    run.ReadFrom = run.Names.Data;
    run.ReadFromShown = Shown(run, run.Names.Data);
    const SavedCopyJudgement judged = JudgeSavedCopy(run.Names.Data, run.SavedName, run.Names.Index);
    const FileFacts& saved = judged.Saved;
    const std::string savedShown = Shown(run, run.SavedName), dataShown = Shown(run, run.Names.Data);
    switch (judged.Verdict) {
        case SavedCopyVerdict::NoSavedCopy: return;
        case SavedCopyVerdict::NoDataFile:
            if (saved.Whole())
                UseSavedCopy(run, "a restructure stopped before its end, before it made a new data file");
            else
                run.Notes.push_back("the saved copy " + savedShown + " was not used: it is not a whole table");
            return;
        case SavedCopyVerdict::StoppedRun:
            UseSavedCopy(run, "a restructure stopped before its end, and the data file beside it is its partial "
                              "output (the saved copy's records converted, as far as they reached the disk)");
            return;
        case SavedCopyVerdict::OldCopyBeside:
            run.SecondTable = "the saved copy " + savedShown +
                              (saved.Whole() ? " is an old copy beside a newer " + dataShown +
                                                   ", not what a stopped restructure leaves"
                                             : " is no whole table") +
                              ": it was not recovered and is left untouched";
            return;
        case SavedCopyVerdict::NotCompared:
            run.SecondTable = "the saved copy " + savedShown + " could not be compared with " + dataShown +
                              " (a file could not be read): it was not recovered and is left untouched";
            return;
        case SavedCopyVerdict::OtherLayouts: break;
    }
    // Layouts that rule does not judge: the saved copy is taken when it is whole and the data file
    // is not a whole table of its record length, and the run is then not proven.
    const FileFacts& data = judged.Data;
    const bool dataWhole = data.Whole() && data.Header.SlotSize == saved.Header.SlotSize;
    if (saved.Whole() && !dataWhole) {
        UseSavedCopy(run, "a restructure stopped before its end, and the data file beside it is taken for its partial output");
        if (HoldsRecords(data))
            run.SecondTable = "the data file " + dataShown + " beside the saved copy holds records of its own: it "
                              "was not recovered and is left untouched";
        return;
    }
    run.Notes.push_back("the saved copy " + savedShown + " was not used: " +
                        (saved.Whole() ? "the data file is a whole table of the same record length"
                                       : "it is not a whole table"));
    if (HoldsRecords(saved))
        run.SecondTable = "the saved copy " + savedShown + " holds records of its own: it was not recovered and is "
                          "left untouched";
}

// A journal other than the empty one (one byte) or the clean end-marker form holds a change.
bool JournalPending(const std::string& journal, int keyCount) {
    if (!engine::FileExists(journal)) return false;
    engine::ResetStatus();
    engine::EngineFile file;
    engine::SetFileName(file, journal);
    engine::FileOpen(file, true);
    if (!engine::StatusOk) return true;  // there, but unreadable: not known to be clean
    int32_t code = 0;
    const int64_t size = SizeOfFile(file, code);
    std::array<uint8_t, JournalKindSize> marker{};
    // The marker is looked for only when the file reaches past the reserved bytes; otherwise
    // markerRead stays false.
    const bool markerRead = size > JournalReservedSize && ReadBytesAt(file, JournalReservedSize, marker, code);
    engine::FileClose(file);
    engine::ResetStatus();
    if (size == JournalReservedSize) return false;
    // The end marker alone does not make a journal clean: the size must also be the one that
    // belongs to this key count. What fails either test counts as pending, including a file of 0
    // bytes and one whose size could not be read (-1).
    return !(markerRead && ReadU16(marker, 0) == JournalEndMarker && size == CleanJournalSize(keyCount));
}

bool CopyInto(const std::string& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::exists(PathOf(from), ec)) return true;
    fs::copy_file(PathOf(from), to, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

// Copies data, index and journal into the scratch folder and lets OpenTable roll the copy back.
void RollBackOnCopy(RecoverRun& run) {
    const FileFacts data = ReadFacts(run.Names.Data);
    if (!JournalPending(run.Names.Journal, data.HeaderRead ? data.Header.KeyCount : 0)) {
        if (engine::FileExists(run.Names.Journal)) run.Journal = "clean (nothing to roll back)";
        return;
    }
    // A journal the engine refuses is not replayed on the copy either: say which record and why.
    engine::JournalVerdict verdict;
    engine::ReadJournalVerdict(run.Place->EngineName(), verdict);
    const bool refused = engine::StatusOk && verdict.Action == engine::JournalAction::Refuse;
    engine::ResetStatus();
    if (refused) {
        run.Journal = "pending, not rolled back: " + JournalVerdictText(verdict) + "; the data file was read as it stands";
        run.JournalLeftPending = true;
        return;
    }
    const std::string scratchName = ".recover-" + run.Base;
    run.Scratch = TextOf(run.Folder / PathOf(scratchName));
    std::error_code ec;
    fs::create_directories(PathOf(run.Scratch), ec);
    const std::string copy = TextOf(PathOf(scratchName) / PathOf(run.Base));  // inside FOLDER
    const TableFileNames copies = NameTableFiles(copy);
    if (ec || !CopyInto(run.Names.Data, run.Folder / PathOf(copies.Data)) || !CopyInto(run.Names.Index, run.Folder / PathOf(copies.Index)) ||
        !CopyInto(run.Names.Journal, run.Folder / PathOf(copies.Journal))) {
        run.Journal = "pending, not rolled back: the files could not be copied to " + ShownInFolder(run, scratchName);
        run.JournalLeftPending = true;
        return;
    }
    FolderScope inFolder(run.Folder);
    engine::TableHandle* table = nullptr;
    engine::ResetStatus();
    if (inFolder.Entered()) engine::OpenTable(table, copy, engine::OpenWritable);
    else engine::Fail(engine::CodePathNotFound);
    if (!engine::StatusOk) {
        run.Journal = "pending, not rolled back: the engine refused the copy (" + EngineCodeText(engine::StatusCode) +
                      "); the data file was read as it stands";
        run.JournalLeftPending = true;
        return;
    }
    engine::CloseTable(table);
    run.ReadFrom = copies.Data;
    run.ReadFromInFolder = true;
    run.ReadFromShown = ShownInFolder(run, copies.Data);
    run.Journal = "rolled back on a copy (the source's journal is untouched)";
}

// Opens the data file read (the scratch copy from inside FOLDER); false with run.Failure set.
bool OpenSource(RecoverRun& run, engine::EngineFile& file) {
    FolderScope inFolder(run.ReadFromInFolder ? run.Folder : fs::path{});
    engine::ResetStatus();
    engine::SetFileName(file, run.ReadFrom);
    if (run.ReadFromInFolder && !inFolder.Entered()) engine::Fail(engine::CodePathNotFound);
    else engine::FileOpen(file, true);
    if (engine::StatusOk) return true;
    run.Failure = "cannot open " + run.ReadFromShown + " (" + EngineCodeText(engine::StatusCode) + ")";
    return false;
}

void ScanSource(RecoverRun& run) {
    engine::EngineFile file;
    if (!OpenSource(run, file)) return;
    run.Scan = ScanForSalvage(file, run.Options.Nutrient);
    engine::FileClose(file);
    engine::ResetStatus();
    if (!run.Scan.Readable) run.Failure = run.ReadFromShown + ": " + run.Scan.Problem;
}

// With --nutrient, a record whose key text is longer than its nutrient key would stop the reindex
// (here, or in the conversion of an old-layout table): it is set aside instead. Empty when the
// keys fit, else why not.
std::string NutrientKeysMisfit(const RecoverRun& run, std::span<const uint8_t> record) {
    if (!run.Options.Nutrient) return {};
    const engine::KeyDefinitions keys = usda6::NutrientKeyDefinitions();
    for (uint16_t key = 1; key <= usda6::NutrientKeyCount; ++key) {
        // Keys count from 1 here, while the definitions are indexed from 0.
        const size_t at = key == 1 ? usda6::NutrientKey1Offset : usda6::NutrientKey2Offset;
        const int limit = keys[static_cast<size_t>(key - 1)].KeyLength;
        // The byte at a key's offset is the length of its text. With a KeyLength of 20, a length
        // byte of 20 passes and 21 returns the reason.
        if (record[at] > limit)
            return "its key " + Num(key) + " text is " + Num(record[at]) + " characters, longer than the nutrient key's " +
                   Num(limit) + ": the reindex would stop on it";
    }
    return {};
}

bool BytesTaken(SlotFate fate) { return fate == SlotFate::Live || fate == SlotFate::Repaired || fate == SlotFate::SetAside; }

// The new table, written through the engine. False with run.Failure set when a write failed.
bool WriteRecords(RecoverRun& run, engine::EngineFile& source, engine::TableHandle& table) {
    const SalvageScan& scan = run.Scan;
    std::vector<uint8_t> record(static_cast<size_t>(scan.SlotSize));
    int32_t code = 0;
    bool written = true;
    auto place = [&](int32_t slot, std::span<const uint8_t> bytes) {
        const SlotFate fate = scan.Fates[static_cast<size_t>(slot)];
        if (fate == SlotFate::SetAside) run.SetAside.push_back({slot, FateReason(scan, slot), {bytes.begin(), bytes.end()}});
        if (fate != SlotFate::Live && fate != SlotFate::Repaired) return true;
        if (std::string misfit = NutrientKeysMisfit(run, bytes); !misfit.empty()) {
            run.SetAside.push_back({slot, std::move(misfit), {bytes.begin(), bytes.end()}});
            return true;
        }
        std::copy(bytes.begin(), bytes.end(), record.begin());
        std::fill_n(record.begin(), SlotWordSize, uint8_t{0});  // a repaired record's overwritten first word
        int32_t number = 0;
        engine::ResetStatus();
        engine::AddRecord(table, number, record);
        if (!engine::StatusOk) {
            run.Failure = "writing record " + Num(run.Kept + 1) + " of " + run.NewTable + " failed (" +
                          EngineCodeText(engine::StatusCode) + ")";
            written = false;
            return false;
        }
        ++run.Kept;
        if (fate == SlotFate::Repaired) ++run.Repaired;
        return true;
    };
    // Only runs of slots whose bytes are taken are read again: the zero pages of a padded file
    // were read once by the scan.
    for (int32_t first = 1; first <= scan.WholeSlots && written;) {
        if (!BytesTaken(scan.Fates[static_cast<size_t>(first)])) {
            run.ZeroSlots += scan.Fates[static_cast<size_t>(first)] == SlotFate::Zero;
            ++first;
            continue;
        }
        int32_t last = first;
        while (last < scan.WholeSlots && BytesTaken(scan.Fates[static_cast<size_t>(last) + 1])) ++last;
        if (!ForEachSlot(source, scan.SlotSize, first, last, place, code)) {
            run.Failure = "reading " + run.ReadFromShown + " failed (code " + Num(code) + ")";
            return false;
        }
        first = last + 1;
    }
    return written;
}

// The readable part of a last slot the file holds only in part.
void SetAsideCutOffSlot(RecoverRun& run, engine::EngineFile& source) {
    const SalvageScan& scan = run.Scan;
    if (scan.CutOffBytes <= 0) return;
    if (CutOffSlotDeleted(scan)) return;
    const int32_t slot = scan.WholeSlots + 1;
    std::vector<uint8_t> bytes(static_cast<size_t>(scan.SlotSize), 0);
    int32_t code = 0;
    // The scan leaves fewer bytes than a slot cut off; the bound stays here all the same.
    std::span<uint8_t> present(bytes.data(), static_cast<size_t>(std::min<int64_t>(scan.CutOffBytes, scan.SlotSize)));
    if (!ReadBytesAt(source, int64_t{slot} * scan.SlotSize, present, code)) {
        const std::string why =
            "the file ends " + Num(scan.CutOffBytes) + " bytes into it and they cannot be read (code " + Num(code) + ")";
        run.SetAside.push_back({slot, why, std::move(bytes)});
        return;
    }
    if (AllZeroBytes(present) && ZeroSlotIsNoRecord(scan, run.Options.Nutrient, slot)) {
        ++run.ZeroSlots;
        return;
    }
    run.SetAside.push_back({slot, "the file ends " + Num(scan.CutOffBytes) + " bytes into it, " +
                                      Num(scan.SlotSize - scan.CutOffBytes) + " bytes cut off (zeros here)",
                            std::move(bytes)});
}

// The source is opened first, in its folder; the new table is then made as Base inside FOLDER.
void WriteNewTable(RecoverRun& run) {
    engine::EngineFile source;
    if (!OpenSource(run, source)) return;
    {
        FolderScope inFolder(run.Folder);
        engine::ResetStatus();
        if (inFolder.Entered()) engine::CreateTable(run.Base, run.Scan.SlotSize, 0, engine::KeyDefinitions{});
        else engine::Fail(engine::CodePathNotFound);  // never made anywhere else
        engine::TableHandle* table = nullptr;
        if (engine::StatusOk) engine::OpenTable(table, run.Base, engine::OpenWritable);
        if (!engine::StatusOk) {
            run.Failure = "cannot create " + run.NewTable + " (" + EngineCodeText(engine::StatusCode) + ")";
        } else {
            if (WriteRecords(run, source, *table)) SetAsideCutOffSlot(run, source);
            engine::ResetStatus();
            engine::CloseTable(table);
            if (!engine::StatusOk && run.Failure.empty())
                run.Failure = "closing " + run.NewTable + " failed (" + EngineCodeText(engine::StatusCode) + ")";
        }
    }
    engine::FileClose(source);
    engine::ResetStatus();
}

// Both nutrient keys, built as the conversion builds them: refused records are deleted and
// dumped to the message file by the reindex itself.
void BuildNutrientKeys(RecoverRun& run) {
    if (!run.Options.Nutrient || run.Scan.SlotSize != usda6::NewRecordLength) return;
    bool messageWritten = false;
    FolderScope inFolder(run.Folder);
    engine::ResetStatus();
    if (!inFolder.Entered()) {
        run.Failure = "cannot enter " + run.Options.Folder + " to rebuild the nutrient keys of " + run.NewTable;
        return;
    }
    engine::ReindexTable(run.Base,
                         {.KeyCount = usda6::NutrientKeyCount,
                          .Keys = usda6::NutrientKeyDefinitions(),
                          .Builder = usda6::BuildNutrientKey,
                          .DeleteFailedRecords = true},
                         messageWritten);
    if (!engine::StatusOk) {
        run.Failure = "rebuilding the nutrient keys of " + run.NewTable + " failed (" + EngineCodeText(engine::StatusCode) + ")";
        return;
    }
    run.KeysBuilt = true;
    // The new table had no free slots: every one now is a record the keys refused.
    const FileFacts facts = ReadFacts(NameTableFiles(run.Base).Data);
    run.RefusedByKeys = facts.HeaderRead ? facts.Header.FreeCount : 0;
    if (messageWritten) run.MessageFile = ShownInFolder(run, engine::ForceExtension(run.Base, engine::MessageExtension.View()).Str());
}

void WriteLostAndFound(RecoverRun& run) {
    if (run.SetAside.empty()) return;
    const std::string fileName = engine::ForceExtension(run.Base, engine::MessageExtension.View()).Str();
    const std::string name = ShownInFolder(run, fileName);
    std::ofstream file(run.Folder / PathOf(fileName), std::ios::binary | std::ios::app);
    for (const SetAsideSlot& slot : run.SetAside) {
        file << "Slot: " << slot.Slot << " set aside: " << slot.Reason << "\r\n"
             << "Data record deleted - Dump follows\r\n";
        file.write(reinterpret_cast<const char*>(slot.Bytes.data()), static_cast<std::streamsize>(slot.Bytes.size()));
        file << "\r\n\r\n";
    }
    file.flush();
    if (!file) {
        run.Failure = "writing the lost-and-found " + name + " failed";
        return;
    }
    run.MessageFile = name;
}

void NoteKeys(RecoverRun& run) {
    const SalvageScan& scan = run.Scan;
    if (run.Options.Nutrient && scan.SlotSize == usda6::OldRecordLength)
        run.Notes.push_back("an old-layout nutrient table, written without keys: one press of Start Restructure in "
                            "the folder converts it");
    else if (!run.KeysBuilt && scan.HeaderRead && scan.Header.KeyCount > 0 && scan.Header.KeyCount <= 100)
        run.Notes.push_back("the source has " + Num(scan.Header.KeyCount) +
                            " keys; the recovered table has none (ReindexTable with the table's key builder rebuilds them)");
}

void RecoverTable(RecoverRun& run) {
    const std::string& engineName = run.Place->EngineName();
    run.Names = NameTableFiles(engineName);
    const engine::TableNameParts parts = engine::SplitTableParts(engineName);
    run.SavedName =
        engine::ForceExtension((parts.ThirdGiven ? parts.Third : parts.Data).View(), engine::SaveExtension.View()).Str();
    run.Base = TableNameOf(PathOf(run.Names.Data));
    run.NewTable = TextOf(PathOf(run.Options.Folder) / PathOf(run.Base));
    if (const std::string tooLong = TooLongNameOf(engineName); !tooLong.empty()) {
        run.Failure = TooLongNameMessage(Shown(run, tooLong));  // never cut: another file would be read
        return;
    }
    if (const std::string twins = CaseTwinsOf(engineName); !twins.empty()) {
        run.Failure = CaseTwinsMessage(twins);  // the source cannot be read, as for every command
        return;
    }
    if (!engine::FileExists(run.Names.Data) && !engine::FileExists(run.SavedName)) {
        run.Failure = "table not found: no data file " + Shown(run, run.Names.Data);
        return;
    }
    if (!PrepareFolder(run)) return;
    ChooseSource(run);
    if (run.FromSavedCopy) {
        if (engine::FileExists(run.Names.Journal))
            run.Journal = "left alone: it belongs to the partial data file, not to the saved copy";
    } else {
        RollBackOnCopy(run);
    }
    ScanSource(run);
    if (!run.Failure.empty()) return;
    WriteNewTable(run);
    if (!run.Failure.empty()) return;
    BuildNutrientKeys(run);
    if (!run.Failure.empty()) return;
    WriteLostAndFound(run);
    NoteKeys(run);
}

// Why the run does not prove every record placed; empty when it does. Exit status 0 needs a sound
// chain, a record length the file bears out, and every slot a kept record, a proven deleted slot
// or a zero slot.
std::vector<std::string> Unproven(const RecoverRun& run) {
    const SalvageScan& scan = run.Scan;
    std::vector<std::string> why;
    if (!run.SetAside.empty()) why.push_back(Num(static_cast<int64_t>(run.SetAside.size())) + " slots set aside");
    if (run.RefusedByKeys > 0) why.push_back(Num(run.RefusedByKeys) + " records refused by the nutrient keys");
    if (scan.SlotsBeyondFile > 0) why.push_back(Num(scan.SlotsBeyondFile) + " slots counted past the end of the file");
    if (scan.SlotsPastCount > 0)
        why.push_back(Num(scan.SlotsPastCount) + " slots past the header's count (" + Num(scan.Header.HighestSlot) +
                      ") hold bytes");
    if (!scan.ChainSound) why.push_back("the free chain is not sound: " + scan.ChainProblem);
    if (!scan.LengthAgrees) why.push_back("the record length: " + scan.LengthDoubt);
    if (run.JournalLeftPending) why.push_back("the journal: " + run.Journal);
    if (!run.SecondTable.empty()) why.push_back("a second table beside: " + run.SecondTable);
    return why;
}

int ExitStatusOf(const RecoverRun& run) {
    if (run.Refused) return ExitUsage;
    if (!run.Failure.empty()) return ExitNothingRecovered;
    return Unproven(run).empty() ? ExitSound : ExitProblems;
}

void PrintText(const RecoverRun& run, int status, std::ostream& out, std::ostream& err) {
    const SalvageScan& scan = run.Scan;
    if (!run.Failure.empty()) {
        err << run.TableName << ": nothing recovered: " << run.Failure << '\n';
        return;
    }
    out << run.TableName << ": recovered into " << run.NewTable << " from " << run.ReadFromShown << '\n'
        << "record length: " << scan.SlotSize << " (from " << scan.SlotSizeFrom << ")\n"
        << "journal: " << run.Journal << '\n'
        << "free chain: " << (scan.ChainSound ? "sound" : "not sound: " + scan.ChainProblem) << '\n'
        << "slots scanned: " << scan.WholeSlots << ", records kept: " << run.Kept
        << " (first word repaired: " << run.Repaired << "), deleted slots: " << scan.Count(SlotFate::Deleted)
        << ", records set aside: " << run.SetAside.size() << ", refused by the nutrient keys: " << run.RefusedByKeys
        << ", slots unreadable: " << scan.SlotsBeyondFile << ", bytes cut off: " << scan.CutOffBytes
        << ", zero slots (no record): " << run.ZeroSlots << '\n';
    for (const SetAsideSlot& slot : run.SetAside) out << "set aside: slot " << slot.Slot << ": " << slot.Reason << '\n';
    if (scan.SlotsBeyondFile > 0)
        out << "lost: slots " << scan.Header.HighestSlot - scan.SlotsBeyondFile + 1 << ".." << scan.Header.HighestSlot
            << " counted by the header lie past the end of the file\n";
    if (run.KeysBuilt) out << "keys: both nutrient keys rebuilt\n";
    if (!run.MessageFile.empty()) out << "message file: " << run.MessageFile << '\n';
    for (const std::string& note : run.Notes) out << "note: " << note << '\n';
    for (const std::string& why : Unproven(run)) out << "not proven: " << why << '\n';
    out << run.TableName << ": "
        << (status == ExitSound ? "every record placed" : "not every record proven placed (listed above)") << '\n';
}

void PrintJson(const RecoverRun& run, int status, std::ostream& out) {
    const SalvageScan& scan = run.Scan;
    if (!run.Failure.empty()) {
        PrintJsonUnreadable(out, "recover", run.TableName, status, run.Failure);
        return;
    }
    out << "{\"command\": \"recover\", \"table\": " << JsonNameString(run.TableName) << ", \"exitStatus\": " << status;
    out << ", \"recoveredTable\": " << JsonNameString(run.NewTable) << ", \"readFrom\": " << JsonNameString(run.ReadFromShown)
        << ", \"fromSavedCopy\": " << (run.FromSavedCopy ? "true" : "false") << ", \"recordLength\": " << scan.SlotSize
        << ", \"recordLengthFrom\": " << JsonNameString(scan.SlotSizeFrom)
        << ", \"recordLengthAgrees\": " << (scan.LengthAgrees ? "true" : "false")
        << ", \"journal\": " << JsonNameString(run.Journal)
        << ", \"freeChainSound\": " << (scan.ChainSound ? "true" : "false") << ", \"slotsScanned\": " << scan.WholeSlots
        << ", \"recordsKept\": " << run.Kept << ", \"firstWordsRepaired\": " << run.Repaired
        << ", \"deletedSlots\": " << scan.Count(SlotFate::Deleted) << ", \"recordsSetAside\": " << run.SetAside.size()
        << ", \"refusedByKeys\": " << run.RefusedByKeys << ", \"slotsUnreadable\": " << scan.SlotsBeyondFile
        << ", \"bytesCutOff\": " << scan.CutOffBytes << ", \"zeroSlots\": " << run.ZeroSlots
        << ", \"keysBuilt\": " << (run.KeysBuilt ? "true" : "false")
        << ", \"messageFile\": " << (run.MessageFile.empty() ? "null" : JsonNameString(run.MessageFile))
        << ", \"setAside\": [";
    const char* separator = "";
    for (const SetAsideSlot& slot : run.SetAside) {
        out << separator << "{\"slot\": " << slot.Slot << ", \"reason\": " << JsonNameString(slot.Reason) << "}";
        separator = ", ";
    }
    out << "], \"unproven\": [";
    separator = "";
    for (const std::string& why : Unproven(run)) {
        out << separator << JsonNameString(why);
        separator = ", ";
    }
    out << "], \"notes\": [";
    separator = "";
    for (const std::string& note : run.Notes) {
        out << separator << JsonNameString(note);
        separator = ", ";
    }
    out << "]}\n";
}

}  // namespace

int Recover(std::string_view tableName, const RecoverOptions& options, std::ostream& out, std::ostream& err) {
    RecoverRun run(tableName, options);
    std::error_code ec;
    run.Folder = fs::absolute(PathOf(options.Folder), ec).lexically_normal();  // before the run moves
    {
        EngineSession session;
        const TablePlace place(tableName);
        run.Place = &place;
        if (ec)
            run.Failure = "--to " + options.Folder + " cannot be resolved: " + ec.message();
        else if (session.Ready())
            RecoverTable(run);
        else
            run.Failure = "could not start the engine (code " + Num(session.FailureCode()) + ")";
        run.Place = nullptr;
    }
    if (!run.Scratch.empty()) fs::remove_all(PathOf(run.Scratch), ec);
    const int status = ExitStatusOf(run);
    if (options.Json)
        PrintJson(run, status, out);
    else
        PrintText(run, status, out, err);
    return status;
}

}  // namespace tabletool
