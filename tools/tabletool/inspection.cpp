#include "tools/tabletool/inspection.h"

#include <algorithm>
#include <array>

#include "engine/engine.h"
#include "engine/status.h"
#include "tools/tabletool/findings.h"

namespace tabletool {
namespace {

constexpr int32_t PageBufferCount = 16;
constexpr int64_t SlotChunkBytes = 256 * 1024;

std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }
std::string CodeText(int32_t code) { return EngineCodeText(code); }

// Looks at the OS error the engine last reported, so it is asked only after a call has failed with
// CodeOsFailure.
bool SharingConflict() { return engine::ReportedOsError == engine::OsErrSharingViolation; }

}  // namespace

EngineSession::EngineSession() {
    // An engine that already runs belongs to someone else: startedHere_ stays false and the
    // destructor leaves it running.
    if (engine::EngineStarted) {
        ready_ = true;
        return;
    }
    engine::InitEngine(0, PageBufferCount);
    ready_ = engine::StatusOk && engine::EngineStarted;
    // Taken from EngineStarted, not from ready_, so that an engine which started but reported an
    // error is still stopped by the destructor.
    startedHere_ = engine::EngineStarted;
    if (!ready_) failureCode_ = engine::StatusCode;
}

EngineSession::~EngineSession() {
    if (startedHere_) engine::ExitEngine();
}

TableFileNames NameTableFiles(std::string_view tableName) {
    engine::TableName dataPart, indexPart;
    engine::SplitTableName(tableName, dataPart, indexPart);
    TableFileNames names;
    names.Data = engine::ForceExtension(dataPart.View(), engine::DataExtension.View()).Str();
    names.Index = engine::ForceExtension(indexPart.View(), engine::IndexExtension.View()).Str();
    // The journal follows the data part of the name, also when the index part points elsewhere.
    names.Journal = engine::ForceExtension(dataPart.View(), engine::JournalExtension.View()).Str();
    return names;
}

bool ReadBytesAt(engine::EngineFile& file, int64_t position, std::span<uint8_t> bytes, int32_t& code) {
    engine::ResetStatus();
    engine::FileReadAt(file, position, bytes);
    code = engine::StatusCode;
    return engine::StatusOk;
}

int64_t SizeOfFile(engine::EngineFile& file, int32_t& code) {
    engine::ResetStatus();
    const int64_t size = engine::FileSize(file);
    code = engine::StatusCode;
    return engine::StatusOk ? size : -1;
}

std::string JournalVerdictText(const engine::JournalVerdict& verdict) {
    const std::string records = std::to_string(verdict.Records) + (verdict.Records == 1 ? " record" : " records");
    switch (verdict.Action) {
        case engine::JournalAction::Nothing:
            return verdict.Leftover ? "nothing to roll back: its first record is zeros, an append a stop cut short"
                                    : "nothing to roll back";
        case engine::JournalAction::RollBack:
            return "roll back " + records + (verdict.EndsAtTear ? ", ending where a stop cut an append short" : "");
        case engine::JournalAction::Refuse: break;
    }
    return "refused: record " + std::to_string(verdict.Record) + " at offset " + std::to_string(verdict.Offset) + ", " +
           verdict.Reason;
}

Inspection::~Inspection() { Close(); }

void Inspection::Close() {
    if (handle_ != nullptr) engine::CloseTable(handle_);
    // Cleared so that a second Close, such as the destructor's after an explicit one, does not
    // close the table again.
    handle_ = nullptr;
    if (ownIndex_.Handle != engine::InvalidHandle) engine::FileClose(ownIndex_);
    if (ownData_.Handle != engine::InvalidHandle) engine::FileClose(ownData_);
}

OpenOutcome Inspection::Open(std::string_view tableName) {
    place_.emplace(tableName);
    engineName_ = place_->EngineName();
    engineNames_ = NameTableFiles(engineName_);
    names_ = {place_->Shown(engineNames_.Data), place_->Shown(engineNames_.Index), place_->Shown(engineNames_.Journal)};
    if (const std::string tooLong = TooLongNameOf(engineName_); !tooLong.empty()) {
        message_ = TooLongNameMessage(place_->Shown(tooLong));
        namesRefused_ = true;
        return outcome_ = OpenOutcome::Unreadable;
    }
    if (const std::string twins = CaseTwinsOf(engineName_); !twins.empty()) {
        message_ = CaseTwinsMessage(twins);
        namesRefused_ = true;
        caseTwins_ = true;
        return outcome_ = OpenOutcome::Unreadable;
    }
    engine::TableHandle* handle = nullptr;
    engine::OpenTable(handle, engineName_, engine::OpenReadOnly);
    const int32_t code = engine::StatusCode;
    if (engine::StatusOk) {
        handle_ = handle;
        return outcome_ = OpenOutcome::Opened;
    }
    if (code == engine::CodeFileNotFound || code == engine::CodePathNotFound) {
        message_ = "table not found: no data file " + Quoted(names_.Data);
        return outcome_ = OpenOutcome::NotFound;
    }
    if (code == engine::CodeOsFailure && SharingConflict()) {
        message_ = "table in use: its files are held open by another program (or another open of this table)";
        return outcome_ = OpenOutcome::HeldOpen;
    }
    if (code == engine::CodeJournalNeedsRecovery) {
        engine::JournalVerdict verdict;
        engine::ReadJournalVerdict(engineName_, verdict);
        const bool judged = engine::StatusOk;
        engine::ResetStatus();
        if (judged && verdict.Action == engine::JournalAction::Refuse)
            message_ = "journal " + Quoted(names_.Journal) + " holds records the engine refuses to roll back (" +
                       JournalVerdictText(verdict) + "): no stop of a program and no operation of the engine leaves "
                       "such a record, so every writable open refuses the table (code 10180) and nothing is written; "
                       "'tabletool recover' salvages the records as the data file holds them";
        else if (judged && verdict.Action == engine::JournalAction::Nothing)
            message_ = "journal " + Quoted(names_.Journal) + " holds no change (" + JournalVerdictText(verdict) +
                       "): the engine cuts it back when it next opens the table for writing (nothing was written)";
        else
            message_ = "journal " + Quoted(names_.Journal) +
                       " holds an unfinished change: the table needs recovery, which the engine makes when it "
                       "next opens the table for writing (nothing was written)" +
                       (judged ? "; the engine's verdict: " + JournalVerdictText(verdict) : std::string());
        return outcome_ = OpenOutcome::JournalNeedsRecovery;
    }
    if (code == engine::CodeTooManyOpenFiles) {
        message_ = "cannot open the table: too many open files";
        return outcome_ = OpenOutcome::Unreadable;
    }
    refusalCode_ = code;
    refusalDamage_ = engine::DamageReason;
    OpenDirectly();
    return outcome_;
}

void Inspection::OpenDirectly() {
    engine::ResetStatus();
    engine::SetFileName(ownData_, engineNames_.Data);
    engine::FileOpen(ownData_, /*readOnly=*/true);
    if (!engine::StatusOk) {
        const int32_t code = engine::StatusCode;
        if (code == engine::CodeFileNotFound || code == engine::CodePathNotFound) {
            message_ = "table not found: no data file " + Quoted(names_.Data);
            outcome_ = OpenOutcome::NotFound;
        } else if (code == engine::CodeOsFailure && SharingConflict()) {
            message_ = "table in use: its files are held open by another program (or another open of this table)";
            outcome_ = OpenOutcome::HeldOpen;
        } else {
            message_ = "cannot open data file " + Quoted(names_.Data) + " (" + CodeText(code) + ")";
            outcome_ = OpenOutcome::Unreadable;
        }
        return;
    }
    outcome_ = OpenOutcome::Direct;
    if (!engine::FileExists(engineNames_.Index)) {
        indexMessage_ = "index file " + Quoted(names_.Index) + " does not exist";
        return;
    }
    engine::ResetStatus();
    engine::SetFileName(ownIndex_, engineNames_.Index);
    engine::FileOpen(ownIndex_, /*readOnly=*/true);
    if (!engine::StatusOk)
        indexMessage_ = "cannot open index file " + Quoted(names_.Index) + " (" + CodeText(engine::StatusCode) + ")";
}

engine::EngineFile& Inspection::DataFile() { return handle_ != nullptr ? handle_->DataFile : ownData_; }

engine::EngineFile* Inspection::IndexFile() {
    if (handle_ != nullptr) return handle_->KeyCount > 0 ? &handle_->IndexFile : nullptr;
    return ownIndex_.Handle != engine::InvalidHandle ? &ownIndex_ : nullptr;
}

// Key n's header starts where key n - 1's page ends, so the headers are read in order and the
// first bad one ends the loop. With page sizes 512 and 1024, key 1's header is at 0, key 2's at
// 512 and RowSize is 1536; a file of 4000 bytes then holds 4000 / 1536 = 2 whole rows.
IndexLayout ReadIndexLayout(engine::EngineFile& index, int keyCount) {
    IndexLayout layout;
    int32_t code = 0;
    layout.FileSize = SizeOfFile(index, code);
    if (layout.FileSize < 0) {
        layout.Problems.push_back("index file size unreadable (" + CodeText(code) + ")");
        layout.Unreadable = true;
        return layout;
    }
    int64_t offset = 0;
    for (int n = 1; n <= keyCount; ++n) {
        // Only the header has to fit here. A file too short for the whole first row shows up later
        // as RowsPresent 0.
        if (offset + KeyHeaderSize > layout.FileSize) {
            layout.Problems.push_back("index file (" + std::to_string(layout.FileSize) + " bytes) ends before key " +
                                      std::to_string(n) + "'s header at offset " + std::to_string(offset));
            return layout;
        }
        std::array<uint8_t, KeyHeaderSize> bytes{};
        if (!ReadBytesAt(index, offset, bytes, code)) {
            layout.Problems.push_back("key " + std::to_string(n) + "'s header unreadable (" + CodeText(code) + ")");
            layout.Unreadable = true;
            return layout;
        }
        KeyHeader key = ParseKeyHeader(bytes);
        key.Number = n;
        key.HeaderOffset = offset;
        layout.Keys.push_back(key);
        // A size of 0 would put the next header on top of this one, and a negative size before it.
        // The key itself is already in Keys, so its header can still be shown.
        if (key.SlotSize <= 0) {
            layout.Problems.push_back("key " + std::to_string(n) + "'s page size " + std::to_string(key.SlotSize) +
                                      " leaves the columns of the later keys unknown");
            return layout;
        }
        offset += key.SlotSize;
    }
    // The early returns above leave RowSize at 0, which KeyWalk::Prepare refuses. A keyCount of 0
    // also ends with 0, hence the test before the division.
    layout.RowSize = offset;
    if (layout.RowSize > 0) layout.RowsPresent = layout.FileSize / layout.RowSize;
    return layout;
}

// The span given to visit points into the chunk buffer, which the next read overwrites: a visitor
// that keeps the bytes has to copy them.
bool ForEachSlot(engine::EngineFile& data, int32_t slotSize, int32_t first, int32_t last,
                 const std::function<bool(int32_t slot, std::span<const uint8_t> record)>& visit, int32_t& code) {
    code = 0;
    if (slotSize <= 0 || first > last) return true;
    // The floor of 1 keeps the loop moving when one slot is longer than SlotChunkBytes. With
    // 1000-byte slots a chunk holds 262144 / 1000 = 262 slots, so 600 slots take reads of 262, 262
    // and 76.
    const int64_t perChunk = std::max<int64_t>(1, SlotChunkBytes / slotSize);
    std::vector<uint8_t> chunk;
    // A 64-bit slot keeps slot * slotSize from overflowing in large files and lets slot pass a
    // last of 2^31 - 1.
    for (int64_t slot = first; slot <= last;) {
        const int64_t count = std::min<int64_t>(perChunk, last - slot + 1);
        chunk.resize(static_cast<size_t>(count * slotSize));
        if (!ReadBytesAt(data, slot * slotSize, chunk, code)) return false;
        for (int64_t i = 0; i < count; ++i) {
            std::span<const uint8_t> record(chunk.data() + i * slotSize, static_cast<size_t>(slotSize));
            if (!visit(static_cast<int32_t>(slot + i), record)) return true;
        }
        slot += count;
    }
    return true;
}

std::string EngineCodeText(int32_t code) {
    std::string text = "code " + std::to_string(code);
    if (!engine::StatusOk && engine::StatusCode == code && engine::DamageReason != nullptr)
        text += std::string(": ") + engine::DamageReason;
    return text;
}

std::string QuoteText(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        // Only the quote and the backslash have short forms here, unlike in JsonString: a tab
        // becomes \x09.
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            quoted += c;
        } else {
            quoted += "\\x" + HexByte(byte);
        }
    }
    return quoted + "\"";
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) hex += HexByte(byte);
    return hex;
}

}  // namespace tabletool
