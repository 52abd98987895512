// The conversion run, one press of "Start Restructure":
//   1. InitEngine with 16 page buffers; line 1 says whether the engine started. The run goes
//      on either way (the engine operations then fail on their own).
//   2. Key definitions: key 1 = 60 characters with duplicates, key 2 = 5 characters without.
//   3. Look at the stored record length before touching anything (ProbeStoredLayout):
//      447 -> RestructureTable usda6 from 447 to 550 bytes through ConvertNutrientRecord;
//      550 -> an earlier run restructured the table already: the restructure is skipped and
//             counts as done when the engine is started, so an interrupted run can be finished
//             and a converted table is only reindexed (which rewrites no record);
//      else -> the run ends as a failed restructure and no file changes. Reading a converted
//             table as 447-byte records again would scramble every record.
//   4. Line 2 := "Restructured..." whatever happened in step 3.
//   5. Restructure done: line 3 := "Re-indexing..."; ReindexTable with both keys, deleting the
//      records whose key is refused; line 4 when it wrote a message file; line 5 := "Unable to
//      convert..." when it failed. Otherwise line 5 := "Restructure failed...".
//   6. ExitEngine, whose outcome is not shown.
//   7. The result: true exactly when step 5's reindex ran and succeeded.
#include "app/conversion.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "engine/file.h"
#include "engine/le.h"
#include "engine/status.h"
#include "maintenance/reindex.h"
#include "maintenance/restructure.h"

namespace app {
namespace {

constexpr size_t DataHeaderSize = 21;
constexpr size_t StoredSlotSizeOffset = 12;
constexpr uint8_t Key1Length = 60;
constexpr uint8_t Key2Length = 5;

// The record length in the header of the named file, or nothing when it cannot be read.
std::optional<int32_t> ReadStoredRecordLength(std::string_view fileName) {
    engine::ResetStatus();
    engine::EngineFile file;
    engine::SetFileName(file, fileName);
    engine::FileOpen(file, true);
    if (!engine::StatusOk) return std::nullopt;
    std::array<uint8_t, DataHeaderSize> header{};
    engine::FileReadAt(file, 0, header);
    const bool headerRead = engine::StatusOk;
    engine::FileClose(file);
    if (!headerRead) return std::nullopt;
    return engine::GetI32(header, StoredSlotSizeOffset);
}

void SetStatusLines(ConversionView& view, bool restructured, bool reindexed, bool messageFileWritten) {
    if (restructured) {
        if (messageFileWritten) view.SetLabel(4, TextMessageFile);
        if (!reindexed) view.SetLabel(5, TextUnableToConvert);
    } else {
        view.SetLabel(5, TextRestructureFailed);
    }
}

}  // namespace

bool ConvertNutrientRecord(uint8_t* oldRecord, uint8_t* newRecord, uint16_t& /*recordLength*/) {
    std::span<const uint8_t> from(oldRecord, OldRecordLength);
    if (engine::GetU32(from, 0) != 0) return false;
    std::span<uint8_t> to(newRecord, NewRecordLength);
    std::fill(to.begin(), to.end(), uint8_t{0});
    std::copy(from.begin(), from.end(), to.begin());
    return true;
}

void BuildNutrientKey(const uint8_t* record, uint16_t keyNumber, engine::KeyString& key) {
    size_t offset = 0;
    if (keyNumber == 1) {
        offset = NutrientKey1Offset;
    } else if (keyNumber == 2) {
        offset = NutrientKey2Offset;
    } else {
        return;
    }
    // Length byte and up to 100 characters; a longer stored length is cut to 100.
    key.AssignRaw(std::span<const uint8_t>(record + offset, engine::KeyString::Capacity + 1));
}

engine::KeyDefinitions NutrientKeyDefinitions() {
    engine::KeyDefinitions keys{};
    keys[0] = {Key1Length, 1};
    keys[1] = {Key2Length, 0};
    return keys;
}

StoredLayout ProbeStoredLayout() {
    const engine::FileName dataName = engine::ForceExtension(ConversionTableName, engine::DataExtension.View());
    const engine::FileName saveName = engine::ForceExtension(ConversionTableName, engine::SaveExtension.View());
    const bool dataThere = engine::FileExists(dataName.View());
    const bool saveThere = engine::FileExists(saveName.View());
    if (dataThere) {
        const std::optional<int32_t> length = ReadStoredRecordLength(dataName.View());
        if (length == OldRecordLength) return StoredLayout::Old;  // with a saved copy too: the restructure refuses
        // A saved copy beside a converted data file means a restructure that may have stopped
        // halfway: the saved copy holds the data, so nothing is reindexed or changed.
        if (length == NewRecordLength && !saveThere) return StoredLayout::Converted;
        return StoredLayout::Refused;
    }
    if (saveThere && ReadStoredRecordLength(saveName.View()) == OldRecordLength) return StoredLayout::Old;
    return StoredLayout::Refused;
}

bool RunConversion(ConversionView& view) {
    engine::InitEngine(0, ConversionPageBuffers);
    view.SetLabel(1, engine::StatusOk ? TextInitialized : TextInitializationFailed);
    const engine::KeyDefinitions keys = NutrientKeyDefinitions();

    bool restructured = false;
    switch (ProbeStoredLayout()) {
        case StoredLayout::Old:
            engine::RestructureTable(ConversionTableName, NewRecordLength, OldRecordLength, false, 0,
                                     ConvertNutrientRecord, engine::EmptyRecordHook, 0);
            restructured = engine::StatusOk;
            break;
        case StoredLayout::Converted:
            // What the restructure would have needed to succeed: a started engine.
            restructured = engine::EngineStarted;
            break;
        case StoredLayout::Refused:
            break;
    }
    view.SetLabel(2, TextRestructured);

    bool reindexed = false;
    bool messageFileWritten = false;
    if (restructured) {
        view.SetLabel(3, TextReindexing);
        engine::ReindexTable(ConversionTableName, NutrientKeyCount, keys, false, BuildNutrientKey, true,
                             messageFileWritten, engine::EmptyRecordHook, 0);
        reindexed = engine::StatusOk;
    }
    SetStatusLines(view, restructured, reindexed, messageFileWritten);

    engine::ExitEngine();
    return restructured && reindexed;
}

void StartPressed(ConversionView& view) {
    if (RunConversion(view)) view.SetLabel(5, TextConverted);
}

}  // namespace app
