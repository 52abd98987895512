// Read-only access to the files of one table, for the table tool.
//
// Opening (Inspection::Open), nothing is ever written:
//   1. OpenTable read-only, without journal mode. On success the tool reads through the
//      handle's files, and the engine's index check can run on the handle.
//   2. Refusals that mean the table cannot be reached end the inspection: no data file, files
//      held open elsewhere (sharing conflict), a journal that needs recovery (10440: the
//      engine would have to replay it, which a read-only open never does); the message then
//      gives the engine's verdict on the journal (roll back, or refused with the record).
//   3. Any other refusal (in-use byte set, impossible header values, key headers the engine
//      rejects, a short header, ...): the data file, and the index file when there is one, are
//      opened read-only directly, so that the tool can still read and judge them.
// The bytes are decoded by the tool's own decoder (disk_layout.h).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file.h"
#include "engine/journal_verdict.h"
#include "engine/table.h"
#include "tools/tabletool/disk_layout.h"
#include "tools/tabletool/table_place.h"

namespace tabletool {

// Starts the engine with 16 page buffers unless it is running; stops it when it started it.
class EngineSession {
public:
    EngineSession();
    ~EngineSession();
    EngineSession(EngineSession&&) = delete;  // nor copied: it stops the engine once
    bool Ready() const { return ready_; }
    int32_t FailureCode() const { return failureCode_; }

private:
    bool startedHere_ = false;
    bool ready_ = false;
    int32_t failureCode_ = 0;
};

struct TableFileNames {
    std::string Data, Index, Journal;
};
// The names the engine gives the table's files (forced extensions of the name's parts).
TableFileNames NameTableFiles(std::string_view tableName);

// Reads that do not depend on an earlier failure: the engine's compound reads do nothing
// while the status shows one, so every read here starts from a reset status.
bool ReadBytesAt(engine::EngineFile& file, int64_t position, std::span<uint8_t> bytes, int32_t& code);
int64_t SizeOfFile(engine::EngineFile& file, int32_t& code);  // -1 on failure

enum class OpenOutcome {
    Opened,                // through OpenTable
    Direct,                // OpenTable refused; files opened directly
    NotFound,              // no data file
    HeldOpen,              // a file of the table is held open elsewhere
    JournalNeedsRecovery,  // the journal holds an unfinished change
    Unreadable,            // a file could not be opened or read
};

class Inspection {
public:
    Inspection() = default;
    ~Inspection();
    Inspection(Inspection&&) = delete;  // nor copied: it closes what it opened once

    // Enters the table's folder (table_place.h) until the inspection ends; refuses a name too long
    // for the engine and letter-case twins among the table's names (Unreadable, the message
    // naming them) before opening.
    OpenOutcome Open(std::string_view tableName);
    // The table name the engine was given (bare, inside the table's folder).
    const std::string& EngineName() const { return engineName_; }
    // A file name the engine uses, as the user knows it.
    std::string Shown(std::string_view engineFileName) const {
        return place_ ? place_->Shown(engineFileName) : std::string(engineFileName);
    }
    // Open refused because two files of the table differ only in letter case.
    bool CaseTwins() const { return caseTwins_; }
    // Open got as far as the files: no name of the table was refused (too long, or twins).
    bool NamesUsable() const { return place_.has_value() && !namesRefused_; }
    // Closes what Open opened (also done by the destructor); the names stay.
    void Close();
    bool Usable() const { return outcome_ == OpenOutcome::Opened || outcome_ == OpenOutcome::Direct; }
    OpenOutcome Outcome() const { return outcome_; }
    // Why the table could not be opened (outcomes other than Opened and Direct).
    const std::string& Message() const { return message_; }
    // The table's file names as the user knows them (with the folder given).
    const TableFileNames& Names() const { return names_; }
    engine::TableHandle* Handle() const { return handle_; }
    // OpenTable's code when it refused (Direct), else 0.
    int32_t RefusalCode() const { return refusalCode_; }
    // What damage the engine named when it refused (a string literal), else null.
    const char* RefusalDamage() const { return refusalDamage_; }
    engine::EngineFile& DataFile();
    // Null when the index file is not open (no keys, missing, or not openable).
    engine::EngineFile* IndexFile();
    // Why the index file is not open, when it exists or is needed.
    const std::string& IndexMessage() const { return indexMessage_; }

private:
    void OpenDirectly();

    std::optional<TablePlace> place_;  // first: left (the starting folder entered again) last
    std::string engineName_;
    TableFileNames engineNames_;
    bool caseTwins_ = false;
    bool namesRefused_ = false;
    OpenOutcome outcome_ = OpenOutcome::Unreadable;
    std::string message_;
    std::string indexMessage_;
    TableFileNames names_;
    engine::TableHandle* handle_ = nullptr;
    int32_t refusalCode_ = 0;
    const char* refusalDamage_ = nullptr;
    engine::EngineFile ownData_;
    engine::EngineFile ownIndex_;
};

// The index file as its key headers describe it.
struct IndexLayout {
    std::vector<KeyHeader> Keys;  // key n at [n - 1]; fewer than KeyCount when a header was unreadable
    int64_t RowSize = 0;          // 0 when a key's page size is unusable
    int64_t FileSize = 0;
    int64_t RowsPresent = 0;  // whole rows in the file (row 0 included)
    std::vector<std::string> Problems;
    bool Unreadable = false;  // a read failed (Problems says which)
};
IndexLayout ReadIndexLayout(engine::EngineFile& index, int keyCount);

// Visits record slots first..last (inclusive) in order, reading whole slots in chunks.
// visit returns false to stop. False with code set when a read failed.
bool ForEachSlot(engine::EngineFile& data, int32_t slotSize, int32_t first, int32_t last,
                 const std::function<bool(int32_t slot, std::span<const uint8_t> record)>& visit, int32_t& code);

// Text helpers: a key or field quoted with C-like escapes (\", \\, \xNN for bytes outside
// printable ASCII), and bytes as lowercase hex.
std::string QuoteText(std::string_view text);
// "code N" for an engine failure, followed by what damage the engine found (": reason") while
// the engine status still holds that code with a damage reason.
std::string EngineCodeText(int32_t code);
std::string HexBytes(std::span<const uint8_t> bytes);
// The engine's verdict on a journal, in words: what a writable open will do with it, and for a
// refused journal which record and why.
std::string JournalVerdictText(const engine::JournalVerdict& verdict);

}  // namespace tabletool
