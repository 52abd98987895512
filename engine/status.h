// The engine-wide status: every engine operation reports its outcome here, never through
// exceptions or return codes. StatusOk is false exactly when StatusCode is nonzero, inside an
// operation as at its end (a refused key is an outcome of the key operation, not a status). Beside it, two diagnostic pairs about OS file failures: the latest
// failing OS call (never cleared) and the first one turned into a status since ResetStatus;
// and, for damage found in a file, a short reason saying what was found.
#pragma once
#include <cstdint>

namespace engine {

inline bool StatusOk = false;
inline int32_t StatusCode = 0;
inline uint16_t LastOsFunction = 0;
inline uint32_t LastOsError = 0;
inline uint16_t ReportedOsFunction = 0;
inline uint32_t ReportedOsError = 0;
// What the first damage found since ResetStatus was ("page holds more items than fit"); null
// when none. Always a string literal (static storage): setting it allocates nothing, and it
// outlives every table. Meaningful only while StatusOk is false; the number alone cannot tell
// a reader which of the many checks behind 10190 refused the file. A journaled operation that
// damage ended and that was rolled back keeps the reason beside its rollback code (10001..10004).
inline const char* DamageReason = nullptr;

// StatusOk = true, StatusCode = 0, reported pair and damage reason cleared; the Last pair stays.
void ResetStatus();
// Called by an OS primitive whose OS call failed: remembers the operation and the OS error
// (errno translated to the Win32 numbering below). Returns false for the primitive to return.
bool RecordOsFailure(uint16_t operation);
// Same, with an explicit OS error (used by the fault seam and by probes).
bool RecordOsFailure(uint16_t operation, uint32_t osError);
// After a file operation turned an OS failure into a code: keep the first one reported.
void CaptureOsFailure();
// StatusOk = false, StatusCode = code.
void Fail(int32_t code);
// Ends an operation with a code: StatusCode = code, StatusOk = (code == 0).
void Finish(int32_t code);
// Damage found in a file: Fail(CodeDamagedTable), and the reason kept in DamageReason unless
// an earlier damage already gave one (the first damage is the one that explains the rest).
// `reason` must be a string literal.
void FailDamaged(const char* reason);
// The same with another code that reports damage (10170, 10180, 10215, ...).
void FailDamaged(int32_t code, const char* reason);

// Runs the steps that must follow a failure (clean-up, rollback, a close after a failed read)
// without letting them replace it. Construction remembers the whole status (StatusOk,
// StatusCode, the reported OS pair, the damage reason) and resets it, so that the steps run;
// destruction puts a remembered failure back whole. Without an earlier failure the steps' own
// outcome stands (Steps::Reported) or the good status comes back too (Steps::Ignored: nothing
// the steps do is the caller's outcome).
//   { const KeepFirstFailure kept; FileClose(file); }  // the first failure wins
class KeepFirstFailure {
public:
    enum class Steps : uint8_t { Reported, Ignored };
    explicit KeepFirstFailure(Steps steps = Steps::Reported);
    ~KeepFirstFailure();
    KeepFirstFailure(const KeepFirstFailure&) = delete;
    KeepFirstFailure& operator=(const KeepFirstFailure&) = delete;

    // Whether a failure was standing when the steps began.
    [[nodiscard]] bool KeptFailure() const { return !ok_; }
    // The clean-up ends with `code` (0: success) in place of the remembered code; the reported
    // OS pair and damage reason remembered still come back.
    void EndWith(int32_t code);
    // The steps' own failure replaces the remembered one (a rollback that could not finish
    // tells what state the table is in); called only while StatusOk is false.
    void YieldToStepFailure();

private:
    Steps steps_;
    bool active_ = true;
    bool ok_;
    int32_t code_;
    uint16_t reportedFunction_;
    uint32_t reportedError_;
    const char* reason_;
};

// The invariant every public operation leaves behind: StatusOk is false exactly when StatusCode
// is nonzero. Checked at the exit of each (LeaveCall, InitEngine, ExitEngine, the batch
// operations) in builds with assertions.
void AssertStatusConsistent();

// Operation codes held in LastOsFunction / ReportedOsFunction (MS-DOS numbering).
inline constexpr uint16_t OpClose = 0x3E00;
inline constexpr uint16_t OpDelete = 0x4100;
inline constexpr uint16_t OpFlush = 0x6800;
inline constexpr uint16_t OpTell = 0x4201;
inline constexpr uint16_t OpSeek = 0x4200;
inline constexpr uint16_t OpSeekEnd = 0x4202;
inline constexpr uint16_t OpOpen = 0x6C00;
inline constexpr uint16_t OpRead = 0x3F00;
inline constexpr uint16_t OpRename = 0x5600;
inline constexpr uint16_t OpWrite = 0x4000;  // also the set-end-of-file step of truncate
inline constexpr uint16_t OpExists = 0x4300;  // only ever in ReportedOsFunction

// OS error numbers as the engine sees them (Win32 numbering); other host errors keep their
// own number and map to CodeOsFailure.
inline constexpr uint32_t OsErrFileNotFound = 2;
inline constexpr uint32_t OsErrPathNotFound = 3;
inline constexpr uint32_t OsErrTooManyOpenFiles = 4;
inline constexpr uint32_t OsErrInvalidHandle = 6;
inline constexpr uint32_t OsErrInvalidAccess = 12;
// Further numbers the POSIX host produces (all map to CodeOsFailure).
inline constexpr uint32_t OsErrAccessDenied = 5;
inline constexpr uint32_t OsErrNotSameDevice = 17;
inline constexpr uint32_t OsErrSharingViolation = 32;  // the file is held open exclusively
inline constexpr uint32_t OsErrLockViolation = 33;     // a range of the file is locked (Win32 only)
inline constexpr uint32_t OsErrInvalidParameter = 87;
inline constexpr uint32_t OsErrDiskFull = 112;
inline constexpr uint32_t OsErrAlreadyExists = 183;
inline constexpr uint32_t OsErrNameTooLong = 206;
inline constexpr uint32_t OsErrHostBase = 0x20000000;  // | errno for every other host error

// ---- Engine codes ----
// File operations.
inline constexpr int32_t CodePathNotFound = 9900;      // OS error 3 opening, creating, deleting, renaming
inline constexpr int32_t CodeTooManyOpenFiles = 9901;  // OS error 4 opening or creating
inline constexpr int32_t CodeFileNotFound = 9903;      // OS error 2 opening, deleting, renaming
inline constexpr int32_t CodeInvalidHandle = 9904;     // OS error 6 on read/write/seek/tell/size/truncate/close/flush
inline constexpr int32_t CodeInvalidAccess = 9908;     // OS error 12 opening
inline constexpr int32_t CodeShortRead = 10070;        // a read delivered fewer bytes than asked
inline constexpr int32_t CodeShortWrite = 10075;       // a write delivered fewer bytes, or a copy failed
inline constexpr int32_t CodeOsFailure = 10140;        // any other OS failure of a file operation

// Lifecycle and call guard.
inline constexpr int32_t CodePoolTooSmall = 10000;       // InitEngine got fewer than 8 page buffers
inline constexpr int32_t CodeReadOnlyTable = 10065;      // modifying call on a read-only table
inline constexpr int32_t CodeBadKeyNumber = 10164;       // key number outside 1..KeyCount
inline constexpr int32_t CodeReadOnlyOsFailure = 10397;  // 10140 on a read-only table, reported at LeaveCall
inline constexpr int32_t CodeBadHandle = 10445;          // null handle or no open-table signature
inline constexpr int32_t CodeEngineStarted = 10450;      // InitEngine while started
inline constexpr int32_t CodeTooFewFrames = 10451;       // InitEngine asked for fewer than 8 frames
inline constexpr int32_t CodeEngineNotStarted = 10455;   // any public operation while stopped

// Table handle and table files.
inline constexpr int32_t CodeTableNotUsable = 10010;    // index file cannot be opened, or in-use byte set
inline constexpr int32_t CodeRecordTooShort = 10020;    // CreateTable: record length below 21
inline constexpr int32_t CodeNoMemoryHeaders = 10030;   // no memory for the header array
inline constexpr int32_t CodeTooManyKeys = 10050;       // CreateTable: more than 100 keys
inline constexpr int32_t CodeBadKeyLength = 10055;      // CreateTable: key length 0 or above 100
inline constexpr int32_t CodeStoredTooManyKeys = 10060; // OpenTable: data header gives more than 100 keys
inline constexpr int32_t CodeTableNotOpen = 10080;      // CloseTable: handle not in the open-table list
inline constexpr int32_t CodeNoMemoryCreate = 10090;    // CreateTable: no memory for the handle
inline constexpr int32_t CodeNoMemoryOpen = 10100;      // OpenTable: no memory for the handle or list node
inline constexpr int32_t CodeKeyPageSize = 10120;       // key header page size not whole items
inline constexpr int32_t CodeKeyLengthRange = 10121;    // derived key length outside 1..100
inline constexpr int32_t CodeItemsPerPage = 10122;      // key header gives more than 62 items per page
inline constexpr int32_t CodeJournalClose = 10160;      // CloseTable: closing the journal failed
inline constexpr int32_t CodeJournalNeedsRecovery = 10440;  // read-only open of a journal needing recovery

// Records, index pages and journal.
inline constexpr int32_t CodeAddRecordRolledBack = 10001;
inline constexpr int32_t CodeDeleteRecordRolledBack = 10002;
inline constexpr int32_t CodeAddKeyRolledBack = 10003;
inline constexpr int32_t CodeDeleteKeyRolledBack = 10004;
inline constexpr int32_t CodeBadRecordNumber = 10135;   // DeleteRecord: number below 1 or above HighestSlot
inline constexpr int32_t CodeBadFreeChain = 10170;      // free-chain head or link out of range
inline constexpr int32_t CodeJournalReplay = 10180;     // journal replay failed
inline constexpr int32_t CodeRollBackReadOnly = 10430;  // RollBack on a read-only table

// Keys.
inline constexpr int32_t CodeKeyTooLong = 10125;   // AddKey: key longer than the key length
inline constexpr int32_t CodeKeyNotFound = 10220;  // DeleteKey: no such entry
inline constexpr int32_t CodeKeyExists = 10230;    // AddKey: equal entry exists

// Batch maintenance.
inline constexpr int32_t CodeMessageFileBase = 9500;     // 9500 + n: message file I/O error n
inline constexpr int32_t CodeDataFileInconsistent = 10215;  // ReindexTable: data file fails its check
inline constexpr int32_t CodeSaveRenameFailed = 10399;   // rename to the saved copy failed with 10140
inline constexpr int32_t CodeNoDataFile = 10410;         // no data file, no saved copy, no save name
inline constexpr int32_t CodeNoMemoryRecordBuffers = 10411;
inline constexpr int32_t CodeRecordTooLong = 10412;      // record length above 65535 (65520 variable)
inline constexpr int32_t CodeBrokenChain = 10415;        // variable record chain too long or empty
inline constexpr int32_t CodeProgressStopped = 10460;    // the ProgressHook cleared StatusOk
inline constexpr int32_t CodeSavedCopyAndData = 10465;   // both a saved copy and the data file exist
inline constexpr int32_t CodeReindexCallback = 10470;    // ReindexTable: RecordHook or KeyBuilder failed
inline constexpr int32_t CodeRestructureCallback = 10475;  // RestructureTable: RecordHook or converter failed

// Damage the engine detects in a file instead of trusting it.
inline constexpr int32_t CodeRecordAlreadyFree = 10136;  // DeleteRecord of a slot already on the free chain
inline constexpr int32_t CodeDamagedTable = 10190;       // impossible header values, a page that does not fit
inline constexpr int32_t CodeTableTooLarge = 10195;      // a slot address would reach 2^31 bytes

}  // namespace engine
