/*
 * Judges a saved copy beside a data file in steps: whether each file is present, then the header
 * slot sizes, and only then the byte comparison in usda6. The first step that settles the verdict
 * returns at once. The file calls report through one shared engine status, so it is cleared around
 * them.
 */
#include "tools/tabletool/saved_copy.h"

#include <algorithm>
#include <array>

#include "engine/engine.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"
#include "maintenance/usda6_resume.h"
#include "tools/tabletool/inspection.h"

namespace tabletool {
namespace {

// An unread or all-zero data header passes, leaving the 447-byte saved copy to decide; a 447-byte
// data header beside it does not.
bool NutrientLayouts(const FileFacts& data, const FileFacts& saved) {
    if (!saved.HeaderRead || saved.Header.SlotSize != usda6::OldRecordLength) return false;
    return !data.HeaderRead || data.HeaderZero || data.Header.SlotSize == usda6::NewRecordLength;
}

}  // namespace

FileFacts ReadFacts(const std::string& name) {
    FileFacts facts;
    engine::ResetStatus();
    if (!engine::FileExists(name)) return facts;
    facts.Present = true;
    engine::ResetStatus();
    engine::EngineFile file;
    engine::SetFileName(file, name);
    engine::FileOpen(file, true);
    // A file that exists but will not open keeps Present true and Size -1, which HoldsRecords
    // counts as holding records.
    if (!engine::StatusOk) {
        engine::ResetStatus();
        return facts;
    }
    int32_t code = 0;
    facts.Size = SizeOfFile(file, code);
    std::array<uint8_t, DataHeaderSize> bytes{};
    if (facts.Size >= DataHeaderSize && ReadBytesAt(file, 0, bytes, code)) {
        facts.Header = ParseDataHeader(bytes);
        facts.HeaderRead = true;
        facts.HeaderZero = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }
    engine::FileClose(file);
    engine::ResetStatus();
    return facts;
}

bool HoldsRecords(const FileFacts& facts) {
    if (!facts.Present) return false;
    if (!facts.HeaderRead) return facts.Size < 0;  // an unreadable file is not known to be empty
    if (facts.HeaderZero) return facts.Size > DataHeaderSize;  // no slot size to tell a header slot by
    // With HighestSlot 0 and 550-byte slots, 550 bytes are the header slot alone (false) and 551
    // are more (true). The max keeps a damaged, too small SlotSize from making a bare header count
    // as records.
    return facts.Header.HighestSlot != 0 || facts.Size > std::max<int64_t>(facts.Header.SlotSize, DataHeaderSize);
}

SavedCopyJudgement JudgeSavedCopy(const std::string& dataName, const std::string& savedName, const std::string& indexName) {
    SavedCopyJudgement judgement;
    judgement.Saved = ReadFacts(savedName);
    // The verdict is still NoSavedCopy and Data is unread, so Data.Present false says nothing
    // about the data file here.
    if (!judgement.Saved.Present) return judgement;
    judgement.Data = ReadFacts(dataName);
    if (!judgement.Data.Present) {
        judgement.Verdict = SavedCopyVerdict::NoDataFile;
        return judgement;
    }
    if (!NutrientLayouts(judgement.Data, judgement.Saved)) {
        judgement.Verdict = SavedCopyVerdict::OtherLayouts;
        return judgement;
    }
    switch (usda6::JudgeBesideSavedCopy(dataName, savedName, indexName)) {
        case usda6::PartialOutput::Matches: judgement.Verdict = SavedCopyVerdict::StoppedRun; break;
        case usda6::PartialOutput::Differs: judgement.Verdict = SavedCopyVerdict::OldCopyBeside; break;
        case usda6::PartialOutput::Unreadable: judgement.Verdict = SavedCopyVerdict::NotCompared; break;
    }
    engine::ResetStatus();
    return judgement;
}

}  // namespace tabletool
