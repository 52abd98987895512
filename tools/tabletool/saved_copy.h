// A saved copy (usda6.SAV) beside a data file: what a restructure keeps of the old data file
// while it writes the new one, and what it leaves when it stops before its end. recover and check
// ask the same question of it: is the data file beside it that stopped run's partial output (so
// the saved copy holds the table), or a table of its own (so the saved copy is an old copy put
// back, and the data file holds the user's records)?
//
// Where the layouts are the nutrient ones (an old-layout, 447-byte saved copy; a data file that
// is missing, shorter than a header, a header lost to zeros, or of 550-byte slots) the answer is
// the press's own rule (maintenance/usda6_resume.h), judged by the bytes. Other layouts have no
// such rule; the callers fall back on the record lengths and say that they could not prove it.
#pragma once
#include <cstdint>
#include <string>

#include "tools/tabletool/disk_layout.h"

namespace tabletool {

// Size and header of a data file, read through the engine; SlotSize 0 when there is none.
struct FileFacts {
    bool Present = false;
    int64_t Size = -1;
    DataHeader Header;
    bool HeaderRead = false;
    bool HeaderZero = false;  // a header of nothing but zeros (one a power cut lost)
    bool Whole() const {
        return HeaderRead && Header.SlotSize >= MinRecordLength && Header.HighestSlot >= 0 &&
               Size >= (int64_t{Header.HighestSlot} + 1) * Header.SlotSize;
    }
};

// The facts of the file `name` (an engine name); the engine status is reset.
FileFacts ReadFacts(const std::string& name);

// A file that holds more than an empty table: records its header counts, or bytes past its
// header slot.
bool HoldsRecords(const FileFacts& facts);

enum class SavedCopyVerdict {
    NoSavedCopy,
    NoDataFile,       // the saved copy alone: a restructure stopped before it made the new file
    StoppedRun,       // the data file is what a stopped restructure of the saved copy can have left
    OldCopyBeside,    // the data file is a table of its own; the saved copy an old copy beside it
    NotCompared,      // a file could not be read, so the two could not be compared
    OtherLayouts,     // not the nutrient layouts: no rule judges them
};

struct SavedCopyJudgement {
    SavedCopyVerdict Verdict = SavedCopyVerdict::NoSavedCopy;
    FileFacts Data, Saved;
};

// Judges the saved copy `savedName` beside the data file `dataName` (index file `indexName`),
// all engine names. Reads only; the engine status is reset.
SavedCopyJudgement JudgeSavedCopy(const std::string& dataName, const std::string& savedName, const std::string& indexName);

}  // namespace tabletool
