// File operations on EngineFile: the OS error -> engine code mapping of every operation (by
// real OS conditions and by the fault seam), the status gate of compound operations, short
// transfers, the flush reopen, the existence probe, zero fill, copy, and exclusive opens.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"
#include "support/host_support.h"
#include "support/test_support.h"

namespace {

using namespace engine;
using testing_support::Bytes;
using testing_support::OsErrNotReady;
using testing_support::FileBytesSize;
using testing_support::FileIsThere;
using testing_support::HeldFileBytes;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// Byte i is seed + 7 * i modulo 256, so Pattern(4) is 1, 8, 15, 22. Since 7 is odd, the first 256
// bytes all differ, and data written at the wrong offset shows up in a comparison. The sequence
// repeats after 256 bytes, so in a longer file a shift by an exact multiple of 256 would not be
// seen.
Bytes Pattern(size_t size, uint8_t seed = 1) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Takes the half-open range [from, to), so Slice(b, 20, 30) gives ten bytes. Nothing is checked
// here: from must not exceed to, and to must not exceed the size of b.
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }
Bytes Joined(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Writes `bytes` at the file's position, which must succeed, and closes the file.
void WriteHereAndClose(EngineFile& f, const Bytes& bytes) {
    FileWriteHere(f, bytes);
    EXPECT_TRUE(StatusOk);
    FileClose(f);
}

// Tests name their files relative to the current folder, which is the temporary folder that Dir()
// gives. The files opened through Open and Create belong to the fixture. Tests that need an
// EngineFile outside this bookkeeping declare a local one and must release its handle themselves.
class FileTest : public testing_support::TempDirTest {
protected:
    // The engine status is global and outlives a test, so it is cleared here. Otherwise a failure
    // left by an earlier test would stop the compound operations of this one at their status gate.
    void SetUp() override {
        TempDirTest::SetUp();
        ResetStatus();
    }
    // Handles are closed before the base class tears down, through OsClose, so the cleanup does
    // not depend on how FileClose behaves after a test left a failure. A successful FileClose has
    // already set InvalidHandle and a failed open leaves it so, which keeps the loop from closing
    // a handle twice.
    void TearDown() override {
        for (EngineFile* f : open_)
            if (f->Handle != InvalidHandle) OsClose(f->Handle);
        TempDirTest::TearDown();
    }
    // Opens (or creates) a file for the test; closed at teardown if still open.
    EngineFile& Open(const std::string& name, bool readOnly = false) {
        // Each EngineFile is allocated on its own, so its address stays fixed when files_ grows.
        // The reference returned here and the pointer kept in open_ remain valid across later Open
        // and Create calls in the same test.
        files_.push_back(std::make_unique<EngineFile>());
        EngineFile& f = *files_.back();
        SetFileName(f, name);
        // The outcome is not checked here, because several tests open names that must fail. A
        // caller that needs the file open has to look at StatusOk or at the handle itself.
        FileOpen(f, readOnly);
        open_.push_back(&f);
        return f;
    }
    EngineFile& Create(const std::string& name) {
        files_.push_back(std::make_unique<EngineFile>());
        EngineFile& f = *files_.back();
        SetFileName(f, name);
        FileCreate(f);
        open_.push_back(&f);
        return f;
    }

private:
    std::vector<std::unique_ptr<EngineFile>> files_;
    std::vector<EngineFile*> open_;
};

// ---- The mapping table, driven by the fault seam ----

enum class Family { OpenExisting, Create, DeleteOrRename, Handle };

// The table the engine must follow. One OS error gives different codes by family: error 2 is
// CodeFileNotFound when opening or deleting, but CodeOsFailure when creating or when working on a
// handle. Error 4 has its own code for opening and creating, not for deleting or renaming. A pair
// without an entry leaves the switch and ends at CodeOsFailure.
int32_t ExpectedCode(Family family, uint32_t osError) {
    switch (family) {
        case Family::OpenExisting:
            switch (osError) {
                case 2: return CodeFileNotFound;
                case 3: return CodePathNotFound;
                case 4: return CodeTooManyOpenFiles;
                case 12: return CodeInvalidAccess;
            }
            break;
        case Family::Create:
            if (osError == 3) return CodePathNotFound;
            if (osError == 4) return CodeTooManyOpenFiles;
            break;
        case Family::DeleteOrRename:
            if (osError == 2) return CodeFileNotFound;
            if (osError == 3) return CodePathNotFound;
            break;
        case Family::Handle:
            if (osError == 6) return CodeInvalidHandle;
            break;
    }
    return CodeOsFailure;
}

// One operation with the primitive to be failed inside it. The call is what the seam counts, while
// operation is what the engine must record, and the two need not share a name: a failed Truncate
// is recorded as OpWrite and a failed SeekEnd as OpSeekEnd. With needsOpenFile set, t.RWZ is
// opened before the fault is armed.
struct SeamRow {
    const char* name;
    OsCall call;
    uint16_t operation;
    Family family;
    bool needsOpenFile;
    std::function<void(EngineFile&)> act;
};

TEST_F(FileTest, EveryOperationMapsEveryOsErrorByTheTable) {
    uint8_t buffer[10];
    const uint8_t data[4] = {1, 2, 3, 4};
    // The rows also pin what a failing call returns: 0 from FileRead, -1 from FileTell and
    // FileSize. Since FileRead also gives 0 at the end of a file, a caller needs the status to
    // tell the two apart. FileFlush returns true even when it fails, because its result says
    // something else (see the reopen tests). FileTruncate has two rows, one for each step that is
    // failed.
    const std::vector<SeamRow> rows = {
        {"open", OsCall::Open, OpOpen, Family::OpenExisting, false, [](EngineFile& f) { FileOpen(f, false); }},
        {"open read-only", OsCall::Open, OpOpen, Family::OpenExisting, false, [](EngineFile& f) { FileOpen(f, true); }},
        {"create", OsCall::Open, OpOpen, Family::Create, false, [](EngineFile& f) { FileCreate(f); }},
        {"delete", OsCall::Delete, OpDelete, Family::DeleteOrRename, false, [](EngineFile& f) { FileDelete(f); }},
        {"rename", OsCall::Rename, OpRename, Family::DeleteOrRename, false,
         [](EngineFile& f) { FileRename(f, "other.RWZ"); }},
        {"read", OsCall::Read, OpRead, Family::Handle, true, [&](EngineFile& f) { EXPECT_EQ(FileRead(f, buffer), 0u); }},
        {"read exact", OsCall::Read, OpRead, Family::Handle, true, [&](EngineFile& f) { FileReadExact(f, buffer); }},
        {"read at", OsCall::Read, OpRead, Family::Handle, true, [&](EngineFile& f) { FileReadAt(f, 5, buffer); }},
        {"write", OsCall::Write, OpWrite, Family::Handle, true, [&](EngineFile& f) { FileWriteExact(f, data); }},
        {"write here", OsCall::Write, OpWrite, Family::Handle, true, [&](EngineFile& f) { FileWriteHere(f, data); }},
        {"seek", OsCall::Seek, OpSeek, Family::Handle, true, [](EngineFile& f) { FileSeek(f, 3); }},
        {"tell", OsCall::Tell, OpTell, Family::Handle, true, [](EngineFile& f) { EXPECT_EQ(FileTell(f), -1); }},
        {"size", OsCall::SeekEnd, OpSeekEnd, Family::Handle, true, [](EngineFile& f) { EXPECT_EQ(FileSize(f), -1); }},
        {"truncate: end step", OsCall::Truncate, OpWrite, Family::Handle, true, [](EngineFile& f) { FileTruncate(f); }},
        {"truncate: seek step", OsCall::Seek, OpSeek, Family::Handle, true, [](EngineFile& f) { FileTruncate(f); }},
        {"close", OsCall::Close, OpClose, Family::Handle, true, [](EngineFile& f) {
             OsHandle before = f.Handle;
             FileClose(f);
             EXPECT_EQ(f.Handle, before);  // kept so the close can be tried again
         }},
        {"flush", OsCall::Flush, OpFlush, Family::Handle, true, [](EngineFile& f) { EXPECT_TRUE(FileFlush(f)); }},
    };
    // The first five are the errors that ExpectedCode treats specially in some family. The last
    // two have no entry in any family, so they check the fallback to CodeOsFailure and that the
    // error number is recorded unchanged, including one with the OsErrHostBase bits set.
    const uint32_t errors[] = {2, 3, 4, 6, 12, 5, OsErrHostBase | 5};
    for (const auto& row : rows) {
        for (uint32_t error : errors) {
            if (row.call == OsCall::Flush && error == 4) continue;  // the reopen path, tested below
            SCOPED_TRACE(std::string(row.name) + " error " + std::to_string(error));
            WriteFileBytes("t.RWZ", Pattern(100));
            std::filesystem::remove("other.RWZ");
            EngineFile file;
            SetFileName(file, "t.RWZ");
            // The setup open must come before ResetStatus and before the fault is armed. The seam
            // counts calls from the moment of arming, so a later open would use up the first Open
            // call in place of the operation under test.
            if (row.needsOpenFile) FileOpen(file, false);
            ResetStatus();
            ArmOsFault({.Call = row.call, .Nth = 1, .OsError = error});
            row.act(file);
            // Proves that the operation reached the primitive named in its row. Without this
            // check, a row whose call was never made would say nothing about the mapping.
            EXPECT_TRUE(OsFaultFired());
            DisarmOsFaults();
            EXPECT_FALSE(StatusOk);
            EXPECT_EQ(StatusCode, ExpectedCode(row.family, error));
            EXPECT_EQ(LastOsFunction, row.operation);
            EXPECT_EQ(LastOsError, error);
            // Two pairs are compared. The Last pair holds the most recent OS failure, and the
            // Reported pair the one captured for the engine failure. After a single failing call
            // they agree; the flush reopen and the existence probe below are cases where they
            // differ.
            EXPECT_EQ(ReportedOsFunction, row.operation);
            EXPECT_EQ(ReportedOsError, error);
            // The seam fails before the OS is asked: the file is as it was. (Closed first: a
            // host may refuse to open a file held with share mode 0.)
            if (file.Handle != InvalidHandle) OsClose(file.Handle);
            EXPECT_EQ(ReadFileBytes("t.RWZ"), Pattern(100));
            EXPECT_FALSE(FileIsThere("other.RWZ"));
        }
    }
}

// ---- The mapping, driven by real OS conditions ----

struct OsRow {
    const char* name;
    std::function<void()> act;
    int32_t code;
    uint16_t operation;
    uint32_t osError;
};

// The same mapping without any fault armed, so it also shows that the host's own errors are turned
// into the expected numbers. Here a folder, a held file or a missing path causes the failure.
TEST_F(FileTest, RealOsConditionsMapAsOnTheOriginalHost) {
    // These helpers return closures that run later, from the row loop, so everything is captured
    // by value. The names are string literals, which outlive the closures. op is a plain function
    // pointer, so a lambda passed for it must not capture anything.
    auto onName = [](const char* name, void (*op)(EngineFile&)) {
        return [name, op] {
            EngineFile f;
            SetFileName(f, name);
            op(f);
            if (f.Handle != InvalidHandle) OsClose(f.Handle);
        };
    };
    auto openRw = [](EngineFile& f) { FileOpen(f, false); };
    auto create = [](EngineFile& f) { FileCreate(f); };
    auto del = [](EngineFile& f) { FileDelete(f); };
    auto renameTo = [](const char* from, const char* to) {
        return [from, to] {
            EngineFile f;
            SetFileName(f, from);
            FileRename(f, to);
        };
    };
    // Runs op on name while another EngineFile holds it open.
    auto whileHeld = [](const char* name, void (*op)(EngineFile&)) {
        return [name, op] {
            OsHandle holder;
            // ASSERT_TRUE returns from this closure only, not from the test. The row loop goes on
            // and its status checks then fail for the row. The holder is opened through the
            // primitive, so the engine operation is the only one that goes through an EngineFile.
            ASSERT_TRUE(OsOpen(name, true, false, holder));
            EngineFile f;
            SetFileName(f, name);
            op(f);
            if (f.Handle != InvalidHandle) OsClose(f.Handle);
            OsClose(holder);
        };
    };
    auto onReadOnly = [](void (*op)(EngineFile&)) {
        return [op] {
            EngineFile f;
            SetFileName(f, "t.RWZ");
            // The read-only open must succeed first, so that the access error comes from op and
            // not from the open. For a cut this matters as much as for a write: FileWriteAt(f, 10,
            // {}) would shorten the file to 10 bytes if it were let through.
            FileOpen(f, true);
            ASSERT_TRUE(StatusOk);
            op(f);
            OsClose(f.Handle);
        };
    };
    auto onHandle = [](OsHandle handle, void (*op)(EngineFile&)) {
        return [handle, op] {
            EngineFile f;
            SetFileName(f, "t.RWZ");
            // Set after SetFileName, which puts InvalidHandle into the file and would wipe out an
            // earlier value.
            f.Handle = handle;
            op(f);
        };
    };
    const std::vector<OsRow> rows = {
        {"open missing file", onName("missing.RWZ", openRw), CodeFileNotFound, OpOpen, 2},
        {"open in missing folder", onName("nodir/t.RWZ", openRw), CodePathNotFound, OpOpen, 3},
        {"open below a file", onName("t.RWZ/x.RWZ", openRw), CodePathNotFound, OpOpen, 3},
        {"open a folder", onName("dir", openRw), CodeOsFailure, OpOpen, OsErrAccessDenied},
        {"open read-only a folder", onName("dir", [](EngineFile& f) { FileOpen(f, true); }), CodeOsFailure, OpOpen,
         OsErrAccessDenied},
        {"open a held file", whileHeld("t.RWZ", openRw), CodeOsFailure, OpOpen, OsErrSharingViolation},
        {"open read-only a held file", whileHeld("t.RWZ", [](EngineFile& f) { FileOpen(f, true); }), CodeOsFailure,
         OpOpen, OsErrSharingViolation},
        {"create in missing folder", onName("nodir/t.RWZ", create), CodePathNotFound, OpOpen, 3},
        {"create a held file", whileHeld("t.RWZ", create), CodeOsFailure, OpOpen, OsErrSharingViolation},
        {"delete missing file", onName("missing.RWZ", del), CodeFileNotFound, OpDelete, 2},
        {"delete in missing folder", onName("nodir/t.RWZ", del), CodePathNotFound, OpDelete, 3},
        {"delete a folder", onName("dir", del), CodeOsFailure, OpDelete, OsErrAccessDenied},
        {"delete a held file", whileHeld("t.RWZ", del), CodeOsFailure, OpDelete, OsErrSharingViolation},
        {"rename missing file", renameTo("missing.RWZ", "new.RWZ"), CodeFileNotFound, OpRename, 2},
        {"rename from missing folder", renameTo("nodir/t.RWZ", "new.RWZ"), CodePathNotFound, OpRename, 3},
        {"rename into missing folder", renameTo("t.RWZ", "nodir/new.RWZ"), CodePathNotFound, OpRename, 3},
        {"rename onto existing file", renameTo("t.RWZ", "u.RWZ"), CodeOsFailure, OpRename, OsErrAlreadyExists},
        {"rename onto itself", renameTo("t.RWZ", "t.RWZ"), CodeOsFailure, OpRename, OsErrAlreadyExists},
        {"rename a held file", whileHeld("t.RWZ", [](EngineFile& f) { FileRename(f, "new.RWZ"); }), CodeOsFailure,
         OpRename, OsErrSharingViolation},
        {"write on read-only", onReadOnly([](EngineFile& f) { FileWriteExact(f, std::vector<uint8_t>(4)); }),
         CodeOsFailure, OpWrite, OsErrAccessDenied},
        {"cut on read-only", onReadOnly([](EngineFile& f) { FileWriteAt(f, 10, {}); }), CodeOsFailure, OpWrite,
         OsErrAccessDenied},
        {"close invalid handle", onHandle(InvalidHandle, [](EngineFile& f) { FileClose(f); }), CodeInvalidHandle,
         OpClose, 6},
        {"read invalid handle", onHandle(InvalidHandle, [](EngineFile& f) {
             uint8_t b[4];
             FileRead(f, b);
         }),
         CodeInvalidHandle, OpRead, 6},
        {"write invalid handle",
         onHandle(InvalidHandle, [](EngineFile& f) { FileWriteExact(f, std::vector<uint8_t>(4)); }),
         CodeInvalidHandle, OpWrite, 6},
        {"tell invalid handle", onHandle(InvalidHandle, [](EngineFile& f) { FileTell(f); }), CodeInvalidHandle,
         OpTell, 6},
        {"size invalid handle", onHandle(InvalidHandle, [](EngineFile& f) { FileSize(f); }), CodeInvalidHandle,
         OpSeekEnd, 6},
        {"flush invalid handle", onHandle(InvalidHandle, [](EngineFile& f) { FileFlush(f); }), CodeInvalidHandle,
         OpFlush, 6},
        {"seek before the start", onReadOnly([](EngineFile& f) { FileSeek(f, -1); }), CodeOsFailure, OpSeek,
         OsErrInvalidParameter},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The files are written anew for each row, so damage done by one row cannot make the next
        // one fail. create_directory reports an existing folder by its return value and not as an
        // error, so repeating it is harmless.
        WriteFileBytes("t.RWZ", Pattern(100));
        WriteFileBytes("u.RWZ", Pattern(10, 9));
        std::filesystem::create_directory("dir");
        ResetStatus();
        row.act();
        EXPECT_FALSE(StatusOk);
        EXPECT_EQ(StatusCode, row.code);
        EXPECT_EQ(LastOsFunction, row.operation);
        EXPECT_EQ(LastOsError, row.osError);
        EXPECT_EQ(ReportedOsFunction, row.operation);
        EXPECT_EQ(ReportedOsError, row.osError);
        // Nothing was lost: the files are untouched and no target appeared.
        EXPECT_EQ(ReadFileBytes("t.RWZ"), Pattern(100));
        EXPECT_EQ(ReadFileBytes("u.RWZ"), Pattern(10, 9));
        EXPECT_FALSE(FileIsThere("new.RWZ"));
    }
}

TEST_F(FileTest, AnotherProcessCannotOpenAHeldFile) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile& held = Open("t.RWZ");
    ASSERT_TRUE(StatusOk);
    // The error is compared inside the lambda, because LastOsError belongs to the process that
    // made the call. Its value there cannot be seen from this one, so the lambda hands back a
    // single yes or no.
    EXPECT_TRUE(testing_support::InAnotherProcess([] {
        OsHandle h;
        return !OsOpen("t.RWZ", false, false, h) && LastOsError == OsErrSharingViolation;
    }));
    FileClose(held);
    // Once closed, the file is free again.
    EngineFile& again = Open("t.RWZ");
    EXPECT_TRUE(StatusOk);
    FileClose(again);
}

TEST_F(FileTest, SuccessfulOperationsLeaveAnEarlierFailureUntouched) {
    WriteFileBytes("t.RWZ", Pattern(100));
    // Builds a failure in its three parts: Fail sets the engine code, RecordOsFailure fills the
    // Last pair, and CaptureOsFailure takes that pair over as the reported one. The single-step
    // operations that follow still do their work, unlike the compound ones tested next, and must
    // neither clear nor replace any of it.
    Fail(CodeKeyExists);
    RecordOsFailure(OpRead, 6);
    CaptureOsFailure();
    EngineFile& f = Open("t.RWZ");
    EXPECT_NE(f.Handle, InvalidHandle);
    uint8_t buffer[10];
    FileSeek(f, 0);
    EXPECT_EQ(FileRead(f, buffer), 10u);
    EXPECT_EQ(FileTell(f), 10);
    EXPECT_EQ(FileSize(f), 100);
    EXPECT_TRUE(FileFlush(f));
    FileClose(f);
    EXPECT_EQ(f.Handle, InvalidHandle);
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeKeyExists);
    EXPECT_EQ(ReportedOsFunction, OpRead);
}

// ---- Status gate ----

struct GateRow {
    const char* name;
    std::function<void(EngineFile&)> act;
    // Calls expected of each primitive: the steps before the gate.
    uint64_t tell, seek, read, write, truncate;
};

// A compound operation makes its first positioning call, then looks at the status and stops if a
// failure stands. FileReadAt therefore shows one seek and no read, and FileReadHere one tell and
// no read. The positioning call itself is not held back, so the file position may still move.
TEST_F(FileTest, CompoundOperationsEnteredAfterAFailureTouchNothing) {
    // A filler that differs from the file's bytes, so any read that slipped past the gate would be
    // visible in the buffer.
    std::vector<uint8_t> readBuffer(10, 0xEE);
    const Bytes data(20, 0x55);
    // The two zero fills lie on either side of the 1024-byte piece size: 1000 bytes need no
    // allocation, while 3000 bytes would first be tried as one allocated block. Both have to stop
    // at the same gate.
    const std::vector<GateRow> rows = {
        {"read at", [&](EngineFile& f) { FileReadAt(f, 0, readBuffer); }, 0, 1, 0, 0, 0},
        {"read here", [&](EngineFile& f) { FileReadHere(f, readBuffer); }, 1, 0, 0, 0, 0},
        {"write at", [&](EngineFile& f) { FileWriteAt(f, 0, data); }, 0, 1, 0, 0, 0},
        {"write at, cutting", [&](EngineFile& f) { FileWriteAt(f, 10, {}); }, 0, 1, 0, 0, 0},
        {"write here", [&](EngineFile& f) { FileWriteHere(f, data); }, 1, 0, 0, 0, 0},
        {"truncate", [&](EngineFile& f) { FileTruncate(f); }, 1, 0, 0, 0, 0},
        {"zero fill in pieces", [&](EngineFile& f) { FileZeroFill(f, 0, 1000); }, 0, 1, 0, 0, 0},
        {"zero fill in one block", [&](EngineFile& f) { FileZeroFill(f, 0, 3000); }, 0, 1, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFileBytes("t.RWZ", Pattern(100));
        EngineFile& f = Open("t.RWZ");
        // Done before the counters are reset, so this seek is not counted as one of the row's
        // steps. It puts the position in the middle of the file, where a stray write or truncate
        // would change the contents.
        FileSeek(f, 50);
        ResetStatus();
        Fail(CodeKeyNotFound);
        ResetOsCounters();
        row.act(f);
        EXPECT_EQ(OsCallCount(OsCall::Tell), row.tell);
        EXPECT_EQ(OsCallCount(OsCall::Seek), row.seek);
        EXPECT_EQ(OsCallCount(OsCall::Read), row.read);
        EXPECT_EQ(OsCallCount(OsCall::Write), row.write);
        EXPECT_EQ(OsCallCount(OsCall::Truncate), row.truncate);
        EXPECT_EQ(StatusCode, CodeKeyNotFound);
        EXPECT_EQ(readBuffer, std::vector<uint8_t>(10, 0xEE));
        FileClose(f);
        EXPECT_EQ(ReadFileBytes("t.RWZ"), Pattern(100));
    }
}

// Reading 21 bytes from an empty file delivers 0, which would normally be CodeShortRead. With a
// failure already standing the count is not examined, so the earlier code survives.
TEST_F(FileTest, ReadExactAfterAFailureSkipsTheShortCountCheck) {
    EngineFile& f = Create("empty.RWZ");
    Fail(CodeKeyNotFound);
    uint8_t buffer[21];
    FileReadExact(f, buffer);
    EXPECT_EQ(StatusCode, CodeKeyNotFound);
}

// The opposite of the read case: the count is checked whatever the status, and CodeShortWrite
// replaces the earlier code. The seam delivers half of the 20 bytes, so 10 reach the file even
// though a failure was standing.
TEST_F(FileTest, WriteExactAfterAFailureStillReportsAShortWrite) {
    EngineFile& f = Create("t.RWZ");
    Fail(CodeKeyNotFound);
    ArmOsFault({.Call = OsCall::Write, .Nth = 1, .OsError = OsErrAccessDenied, .ShortTransfer = true});
    FileWriteExact(f, Bytes(20, 1));
    EXPECT_EQ(StatusCode, CodeShortWrite);
    EXPECT_EQ(FileBytesSize("t.RWZ"), 10);
}

// ---- Short transfers ----

TEST_F(FileTest, ReadsPastTheEnd) {
    WriteFileBytes("ten.RWZ", Pattern(10));
    EngineFile& f = Open("ten.RWZ", true);
    // The file holds 10 bytes and the buffer 21. The first FileRead takes all 10, the second finds
    // the end and gives 0, and neither is an error. FileReadAt asks for the full count from the
    // start, so 10 of 21 is CodeShortRead, with OS error 0 because the OS call itself succeeded.
    uint8_t buffer[21];
    EXPECT_EQ(FileRead(f, buffer), 10u);  // short at the end: no error
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(FileRead(f, buffer), 0u);
    EXPECT_TRUE(StatusOk);
    FileReadAt(f, 0, buffer);
    EXPECT_EQ(StatusCode, CodeShortRead);
    EXPECT_EQ(ReportedOsError, 0u);
}

TEST_F(FileTest, ReadExactOfAnEmptyFileFailsWhileReadReturnsZero) {
    EngineFile& f = Create("e.RWZ");
    uint8_t buffer[21];
    EXPECT_EQ(FileRead(f, buffer), 0u);
    EXPECT_TRUE(StatusOk);
    // The same position and the same buffer as the FileRead above. The difference lies only in the
    // operation: FileReadAt demands all 21 bytes, so 0 of them is a failure.
    FileReadAt(f, 0, buffer);
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeShortRead);
}

TEST_F(FileTest, ShortTransfersFailWithoutAnOsFailure) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile& f = Open("t.RWZ");
    // Marks that differ from what a recorded failure would leave. They must still be there at the
    // end, because a short transfer is an engine failure in which no OS call failed.
    LastOsFunction = 0x1111;
    LastOsError = 77;

    // With ShortTransfer set the call succeeds but moves half of the bytes, rounded down: 21
    // asked, 10 delivered. The OsError given here must not appear in the recorded or reported
    // error.
    ArmOsFault({.Call = OsCall::Read, .Nth = 1, .OsError = OsErrAccessDenied, .ShortTransfer = true});
    Bytes buffer(21, 0);
    FileReadAt(f, 0, buffer);
    EXPECT_EQ(StatusCode, CodeShortRead);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), Slice(Pattern(100), 0, 10));

    ResetStatus();
    ArmOsFault({.Call = OsCall::Write, .Nth = 1, .OsError = OsErrAccessDenied, .ShortTransfer = true});
    FileWriteAt(f, 0, Bytes(21, 0xAA));
    EXPECT_EQ(StatusCode, CodeShortWrite);
    EXPECT_EQ(ReportedOsError, 0u);
    EXPECT_EQ(LastOsFunction, 0x1111);
    EXPECT_EQ(LastOsError, 77u);
    // The half that was delivered stays in the file. The first 10 bytes are 0xAA and the other 90
    // keep the pattern, so a short write is not undone.
    Bytes expected = Pattern(100);
    std::fill(expected.begin(), expected.begin() + 10, 0xAA);
    FileClose(f);
    EXPECT_EQ(ReadFileBytes("t.RWZ"), expected);
}

// ---- Flush ----

TEST_F(FileTest, FlushReachesTheFileAndKeepsThePosition) {
    EngineFile& f = Create("t.RWZ");
    FileWriteAt(f, 0, Pattern(30));
    EXPECT_TRUE(FileFlush(f));
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(FileTell(f), 30);
    // Read through the file's own handle, because a second open of a held file is refused with a
    // sharing violation.
    EXPECT_EQ(HeldFileBytes(f), Pattern(30));
    EXPECT_EQ(FileTell(f), 30);  // the test's own read through the handle puts the position back
}

// Finished files of one folder: each flushed, then the folder once after all of them; a failed
// flush stops there, and the folder is not flushed for files that may not be on disk.
TEST_F(FileTest, FlushNamedFilesFlushesEachThenTheFolderOnce) {
    WriteFileBytes("a.RWZ", Pattern(10));
    WriteFileBytes("a.IX", Pattern(20));
    WriteFileBytes("a.MSG", Pattern(5));
    std::vector<OsChangeKind> kinds;
    // The recorder is a plain callback with a context pointer, so the lambda captures nothing and
    // reaches kinds through k. Other kinds of change are filtered out, leaving the order of the
    // flushes alone to be compared.
    SetOsChangeRecorder([](const OsChange& c, void* k) {
        if (c.Kind == OsChangeKind::Flush || c.Kind == OsChangeKind::FlushFolder)
            static_cast<std::vector<OsChangeKind>*>(k)->push_back(c.Kind);
    }, &kinds);
    using K = OsChangeKind;
    // A failed flush leaves no entry, so failing the first gives an empty list and failing the
    // third gives the two before it. FlushFolder appears only after all three files succeeded, and
    // once, not once per file.
    const struct {
        uint64_t failingFlush;  // 0: none
        std::vector<OsChangeKind> expected;
    } cases[] = {
        {0, {K::Flush, K::Flush, K::Flush, K::FlushFolder}},
        {1, {}},
        {3, {K::Flush, K::Flush}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingFlush);
        kinds.clear();
        ResetStatus();
        if (c.failingFlush != 0) ArmOsFault({.Call = OsCall::Flush, .Nth = c.failingFlush, .OsError = OsErrNotReady});
        FileFlushNamedFiles({"a.RWZ", "a.IX", "a.MSG"});
        DisarmOsFaults();
        EXPECT_EQ(StatusOk, c.failingFlush == 0);
        EXPECT_EQ(kinds, c.expected);
    }
    // kinds is a local of this test. The recorder must be removed before it goes out of scope, or
    // the next change would be written through a dangling pointer.
    SetOsChangeRecorder(nullptr, nullptr);
}

// Error 4 from a flush is not reported; FileFlush closes the file and opens it again instead. A
// false result means that this path was taken, not that the flush failed: other flush errors
// return true with the status set. After false, a caller must check the status and, if it is good,
// seek again, since the position is lost.
TEST_F(FileTest, FlushWithTooManyOpenFilesClosesAndReopens) {
    EngineFile& f = Create("t.RWZ");
    FileWriteAt(f, 0, Pattern(30));
    ResetOsCounters();
    ArmOsFault({.Call = OsCall::Flush, .Nth = 1, .OsError = OsErrTooManyOpenFiles});
    EXPECT_FALSE(FileFlush(f));
    EXPECT_TRUE(StatusOk);  // not an error by itself
    EXPECT_EQ(ReportedOsError, 0u);
    EXPECT_EQ(LastOsFunction, OpFlush);
    EXPECT_EQ(OsCallCount(OsCall::Close), 1u);
    EXPECT_EQ(OsCallCount(OsCall::Open), 1u);
    ASSERT_NE(f.Handle, InvalidHandle);
    EXPECT_EQ(FileTell(f), 0);  // reopened: at the start
    // FileSize leaves the position at the end, and the next write depends on that. Without this
    // call the five bytes would go to position 0, over the first five of the 30, and not after
    // them.
    EXPECT_EQ(FileSize(f), 30);
    WriteHereAndClose(f, Pattern(5, 3));  // writable again
    EXPECT_EQ(ReadFileBytes("t.RWZ"), Joined(Pattern(30), Pattern(5, 3)));
}

TEST_F(FileTest, FlushReopenStopsWhenTheCloseFails) {
    EngineFile& f = Create("t.RWZ");
    OsHandle handle = f.Handle;
    ResetOsCounters();
    // Call 1 is the flush, call 2 the close: both fail with error 4.
    ArmOsFault({.Call = OsCall::Any, .Nth = 1, .FromThenOn = true, .OsError = OsErrTooManyOpenFiles});
    EXPECT_FALSE(FileFlush(f));
    // The fault was armed with FromThenOn, so it would fail the later calls as well, including the
    // close at teardown of the handle that is still open.
    DisarmOsFaults();
    EXPECT_EQ(StatusCode, CodeOsFailure);  // error 4 on a close is 10140
    EXPECT_EQ(ReportedOsFunction, OpClose);
    // A failed close means the file is still held, so no open is attempted. The old handle stays
    // in the EngineFile, which lets the close be tried again.
    EXPECT_EQ(OsCallCount(OsCall::Open), 0u);
    EXPECT_EQ(f.Handle, handle);
}

TEST_F(FileTest, FlushReopenReportsAFailedOpen) {
    EngineFile& f = Create("t.RWZ");
    // The name no longer names a file: the reopen after the close fails for real.
    f.Name.Assign("gone.RWZ");
    ArmOsFault({.Call = OsCall::Flush, .Nth = 1, .OsError = OsErrTooManyOpenFiles});
    EXPECT_FALSE(FileFlush(f));
    EXPECT_EQ(StatusCode, CodeFileNotFound);
    EXPECT_EQ(ReportedOsFunction, OpOpen);
    EXPECT_EQ(ReportedOsError, OsErrFileNotFound);
    // The close had already succeeded when the open failed, so nothing is held any more. The
    // caller is left with a closed file and the error of the open, not that of the flush.
    EXPECT_EQ(f.Handle, InvalidHandle);
}

// ---- Existence probe ----

TEST_F(FileTest, ExistsTouchesOnlyTheReportedPair) {
    WriteFileBytes("t.RWZ", Pattern(10));
    std::filesystem::create_directory("dir");
    struct Row {
        const char* name;
        bool exists;
        uint32_t reported;
    };
    // A folder counts as existing, and the case of the name does not matter. The two missing names
    // differ only in the reported error, which separates a missing file from a missing folder.
    const Row rows[] = {
        {"t.RWZ", true, 0}, {"T.rwz", true, 0}, {"dir", true, 0},
        {"missing.RWZ", false, OsErrFileNotFound}, {"nodir/t.RWZ", false, OsErrPathNotFound},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ResetStatus();
        LastOsFunction = 0x2222;
        LastOsError = 55;
        // With no failure standing, the probe writes the reported pair whether or not it finds the
        // name: OpExists with 0 for a hit, OpExists with the OS error for a miss. The status and
        // the Last pair keep their values, so not finding a file is no failure.
        EXPECT_EQ(FileExists(row.name), row.exists);
        EXPECT_TRUE(StatusOk);
        EXPECT_EQ(StatusCode, 0);
        EXPECT_EQ(LastOsFunction, 0x2222);
        EXPECT_EQ(LastOsError, 55u);
        EXPECT_EQ(ReportedOsFunction, OpExists);
        EXPECT_EQ(ReportedOsError, row.reported);
        // With a failure already reported, the probe leaves the pair alone.
        Fail(CodeOsFailure);
        ReportedOsFunction = OpRead;
        ReportedOsError = 6;
        EXPECT_EQ(FileExists(row.name), row.exists);
        EXPECT_EQ(ReportedOsFunction, OpRead);
        EXPECT_EQ(ReportedOsError, 6u);
        EXPECT_EQ(StatusCode, CodeOsFailure);
    }
}

// The probe of a name longer than 64 characters never asks about its cut text, which names
// another file here.
TEST_F(FileTest, ExistsOfACutNameFindsNothing) {
    // Exactly 64 characters, the longest name an EngineFile keeps whole. This file is the decoy:
    // cutting either longer name below to 64 characters gives its name, so a probe by cut text
    // would wrongly answer true. The last check shows that 64 characters themselves are still
    // accepted.
    std::string name64(64, 'n');
    WriteFileBytes(name64, Pattern(3));
    EXPECT_FALSE(FileExists(name64 + "-and-more"));
    EngineFile f;
    SetFileName(f, name64 + ".RWZ");
    EXPECT_FALSE(FileExists(f));
    EXPECT_TRUE(FileExists(name64));
}

TEST_F(FileTest, ExistsFailedBySeamGivesTheSeamError) {
    WriteFileBytes("t.RWZ", Pattern(10));
    ArmOsFault({.Call = OsCall::Exists, .Nth = 1, .OsError = OsErrNotReady});
    EXPECT_FALSE(FileExists("t.RWZ"));
    // False with a good status can mean that the question could not be answered, not that the file
    // is absent. Only the reported error tells the two apart.
    EXPECT_EQ(ReportedOsError, 21u);
    EXPECT_TRUE(StatusOk);
}

// ---- Sizes, cuts and positions ----

TEST_F(FileTest, WriteAtWithNoBytesCutsTheFile) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile& f = Open("t.RWZ");
    // A write of no bytes is the engine's way to set the size: the file ends at the given
    // position. An accidentally empty buffer passed to FileWriteAt would therefore discard
    // everything from there on.
    FileWriteAt(f, 40, {});
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(FileTell(f), 40);
    FileClose(f);
    EXPECT_EQ(ReadFileBytes("t.RWZ"), Slice(Pattern(100), 0, 40));
}

TEST_F(FileTest, WriteAtWithNoBytesBeyondTheEndExtends) {
    WriteFileBytes("t.RWZ", Pattern(10));
    EngineFile& f = Open("t.RWZ");
    // The same call with a position past the end lengthens the file, here from 10 to 25 bytes.
    // Only the size is checked, not what the added bytes contain.
    FileWriteAt(f, 25, {});
    FileClose(f);
    EXPECT_EQ(FileBytesSize("t.RWZ"), 25);
}

TEST_F(FileTest, SizeLeavesThePositionAtTheEnd) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile& f = Open("t.RWZ");
    // Position 3 is there to be lost. FileSize moves to the end and does not come back, so the
    // write that follows appends at 100 and does not overwrite from 3. Code that needs its old
    // position must seek after asking for the size.
    FileSeek(f, 3);
    EXPECT_EQ(FileSize(f), 100);
    EXPECT_EQ(FileTell(f), 100);
    WriteHereAndClose(f, Pattern(7, 40));
    EXPECT_EQ(ReadFileBytes("t.RWZ"), Joined(Pattern(100), Pattern(7, 40)));
}

TEST_F(FileTest, ReadHereAndWriteHereWorkAtTheCurrentPosition) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile& f = Open("t.RWZ");
    // Each step starts where the last one stopped: seek to 20, read 10 and stand at 30, write 5
    // and stand at 35. FileTruncate then cuts at the current position, which leaves 35 bytes with
    // the five zeros at 30 to 34.
    FileSeek(f, 20);
    Bytes buffer(10);
    FileReadHere(f, buffer);
    EXPECT_EQ(buffer, Slice(Pattern(100), 20, 30));
    EXPECT_EQ(FileTell(f), 30);
    FileWriteHere(f, Bytes(5, 0));
    FileTruncate(f);
    EXPECT_TRUE(StatusOk);
    FileClose(f);
    Bytes expected = Slice(Pattern(100), 0, 35);
    std::fill(expected.begin() + 30, expected.end(), 0);
    EXPECT_EQ(ReadFileBytes("t.RWZ"), expected);
}

TEST_F(FileTest, CreateEmptiesAnExistingFile) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile& f = Create("t.RWZ");
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(FileSize(f), 0);
    FileClose(f);
    EXPECT_EQ(FileBytesSize("t.RWZ"), 0);
}

TEST_F(FileTest, CloseSetsTheInvalidHandleAndAFailedOpenLeavesIt) {
    EngineFile& f = Create("t.RWZ");
    FileClose(f);
    EXPECT_EQ(f.Handle, InvalidHandle);
    EngineFile g;
    SetFileName(g, "missing.RWZ");
    FileOpen(g, false);
    EXPECT_EQ(g.Handle, InvalidHandle);
}

TEST_F(FileTest, RenameKeepsTheOldNameInTheFile) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile f;
    SetFileName(f, "t.RWZ");
    // Only the file on disk gets the new name; the EngineFile goes on naming t.RWZ. Code that
    // continues with the renamed file has to call SetFileName, as FileLife does below.
    FileRename(f, "t.SAV");
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(f.Name.View(), "t.RWZ");
    EXPECT_FALSE(FileIsThere("t.RWZ"));
    EXPECT_EQ(ReadFileBytes("t.SAV"), Pattern(100));
}

// A name that had to be cut never reaches the OS: its cut text names another file (here the
// 64-character "rrr...r", which holds data). Every operation fails as the host fails a name too
// long (206 -> 10140; a copy 10075 with no OS failure) and the folder is left as it was.
TEST_F(FileTest, NoOperationTakesACutName) {
    // Two limits are at work. File names are kept to 64 characters, and longName has 68. The copy
    // that takes plain strings allows 192, which longCopySource exceeds with 200. Each long name
    // has a decoy file whose name is the text left after the cut.
    const std::string cutText(64, 'r');
    const std::string longName = cutText + ".SAV";
    const std::string longCopySource(200, 's');
    struct Row {
        const char* what;
        std::function<void()> run;
        int32_t code;
        uint16_t operation;  // 0: no OS failure recorded
    };
    const std::vector<Row> rows = {
        {"open", [&] { Open(longName); }, CodeOsFailure, OpOpen},
        {"open read-only", [&] { Open(longName, true); }, CodeOsFailure, OpOpen},
        {"open a forced extension that was cut",
         [&] {
             EngineFile f;
             // The 62 characters and the forced extension make 66, two over the limit. The cut
             // must be remembered when the result of ForceExtension is passed on as a name, or the
             // operation would act on the shortened text.
             SetFileName(f, ForceExtension(std::string(62, 'r'), "RWZ"));
             FileOpen(f, true);
         },
         CodeOsFailure, OpOpen},
        {"create", [&] { Create(longName); }, CodeOsFailure, OpOpen},
        {"delete",
         [&] {
             EngineFile f;
             SetFileName(f, longName);
             FileDelete(f);
         },
         CodeOsFailure, OpDelete},
        {"rename from a cut name",
         [&] {
             EngineFile f;
             SetFileName(f, longName);
             FileRename(f, "n.RWZ");
         },
         CodeOsFailure, OpRename},
        {"rename to a cut name",
         [&] {
             EngineFile f;
             SetFileName(f, "t.RWZ");
             FileRename(f, longName);
         },
         CodeOsFailure, OpRename},
        {"rename to a cut forced extension",
         [&] {
             EngineFile f;
             SetFileName(f, "t.RWZ");
             FileRename(f, ForceExtension(cutText + "xyz", "SAV"));
         },
         CodeOsFailure, OpRename},
        {"copy from a cut table-sized name", [&] { FileCopy(longCopySource, "c.RWZ", true); }, CodeShortWrite, 0},
        {"copy to a cut file name", [&] { FileCopy(FileName("t.RWZ"), FileName(longName), true); }, CodeShortWrite, 0},
    };
    WriteFileBytes(cutText, Pattern(10));
    WriteFileBytes(longCopySource.substr(0, 192), Pattern(20));
    WriteFileBytes("t.RWZ", Pattern(100));
    const auto listing = [] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename().string());
        // A directory iterator gives its entries in no fixed order, so the names are sorted before
        // two listings are compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetStatus();
        LastOsFunction = 0;
        LastOsError = 0;
        ResetOsCounters();
        row.run();
        EXPECT_FALSE(StatusOk);
        EXPECT_EQ(StatusCode, row.code);
        if (row.operation != 0) {
            EXPECT_EQ(LastOsFunction, row.operation);
            EXPECT_EQ(LastOsError, OsErrNameTooLong);
        } else {
            EXPECT_EQ(LastOsError, 0u);
        }
        // The refusal has to come before the OS is asked, so none of these primitives may be
        // called. The unchanged folder alone would not show this, because a call that failed would
        // leave the same picture.
        for (OsCall call : {OsCall::Open, OsCall::Delete, OsCall::Rename, OsCall::Copy})
            EXPECT_EQ(OsCallCount(call), 0u);
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(ReadFileBytes(cutText), Pattern(10));
        EXPECT_EQ(ReadFileBytes(longCopySource.substr(0, 192)), Pattern(20));
        EXPECT_EQ(ReadFileBytes("t.RWZ"), Pattern(100));
    }
    // The probe of a cut name finds nothing and reports why, the status untouched.
    ResetStatus();
    EXPECT_FALSE(FileExists(longName));
    EXPECT_FALSE(FileExists(ForceExtension(cutText, "RWZ")));
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(ReportedOsError, OsErrNameTooLong);
}

TEST_F(FileTest, SetFileNameCutsAndForgetsTheHandle) {
    EngineFile f;
    // Any value other than InvalidHandle serves here; nothing is open under it. Since SetFileName
    // drops the handle, a file has to be closed before it is given another name.
    f.Handle = 5;
    SetFileName(f, std::string(70, 'x'));
    EXPECT_EQ(f.Handle, InvalidHandle);
    EXPECT_EQ(f.Name.View(), std::string(64, 'x'));
}

// ---- Zero fill ----

TEST_F(FileTest, ZeroFillWritesOneBlockWhenMemoryAllows) {
    WriteFileBytes("t.RWZ", Pattern(100));
    EngineFile& f = Open("t.RWZ");
    ResetOsCounters();
    // The range runs from 50 to 2550, so it overwrites the second half of the 100 bytes and then
    // extends the file. With memory available, the 2500 zeros take one allocation and one write.
    FileZeroFill(f, 50, 2500);
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(OsCallCount(OsCall::Write), 1u);
    EXPECT_EQ(AllocCount(), 1u);
    FileClose(f);
    Bytes expected = Slice(Pattern(100), 0, 50);
    expected.resize(2550, 0);
    EXPECT_EQ(ReadFileBytes("t.RWZ"), expected);
}

TEST_F(FileTest, ZeroFillWritesPiecesWithoutMemory) {
    EngineFile& f = Create("t.RWZ");
    // A short write reveals a piece's size: the n-th write delivers half of its piece.
    std::vector<uint32_t> pieces;
    for (uint64_t n = 1; n <= 4; ++n) {
        ResetStatus();
        // Cuts the file to nothing, so that its size after the fill counts only what this round
        // wrote. It comes before the faults are armed and needs no cleanup of the last round's
        // failure beyond the ResetStatus above, without which the gate would stop it.
        FileWriteAt(f, 0, {});
        ArmAllocFault(1);
        ArmOsFault({.Call = OsCall::Write, .Nth = n, .OsError = OsErrAccessDenied, .ShortTransfer = true});
        FileZeroFill(f, 0, 2500);
        if (!OsFaultFired()) break;
        EXPECT_EQ(StatusCode, CodeShortWrite);
        // Takes off the n - 1 full pieces and doubles the delivered half. For n = 3 the size is
        // 1024 + 1024 + 226 = 2274, so (2274 - 2048) * 2 = 452. For n = 4 no fourth write takes
        // place, the fault does not fire and the loop ends. Doubling is exact only for pieces of
        // even size, since an odd one is halved downwards.
        pieces.push_back(static_cast<uint32_t>(FileSize(f) - 1024 * static_cast<int64_t>(n - 1)) * 2);
    }
    DisarmOsFaults();
    EXPECT_EQ(pieces, (std::vector<uint32_t>{1024, 1024, 452}));

    ResetStatus();
    FileWriteAt(f, 0, Pattern(10));
    // Failing the one allocation forces the fill into pieces, now without a write fault. The 2500
    // bytes from position 5 take three writes, end at 2505, and leave the status good: running out
    // of memory here changes the method, not the result.
    ArmAllocFault(1);
    ResetOsCounters();
    FileZeroFill(f, 5, 2500);
    EXPECT_TRUE(StatusOk);
    EXPECT_TRUE(AllocFaultFired());
    EXPECT_EQ(OsCallCount(OsCall::Write), 3u);
    FileClose(f);
    Bytes expected = Slice(Pattern(10), 0, 5);
    expected.resize(2505, 0);
    EXPECT_EQ(ReadFileBytes("t.RWZ"), expected);
}

TEST_F(FileTest, ZeroFillOfSmallCountsUsesOnePieceAndNoAllocation) {
    struct Row {
        uint32_t count;
        uint64_t writes, allocations, truncates;
    };
    // The counts stand around the piece size. 1 and 1024 fit into one piece and need no memory,
    // and 1025 is the first count to try an allocation. A count of 0 makes no write at all but one
    // truncate, so a fill of nothing cuts the file just as an empty FileWriteAt does.
    const Row rows[] = {{1, 1, 0, 0}, {1024, 1, 0, 0}, {1025, 1, 1, 0}, {0, 0, 0, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count);
        WriteFileBytes("t.RWZ", Pattern(3000));
        EngineFile& f = Open("t.RWZ");
        ResetOsCounters();
        FileZeroFill(f, 100, row.count);
        EXPECT_TRUE(StatusOk);
        EXPECT_EQ(OsCallCount(OsCall::Write), row.writes);
        EXPECT_EQ(AllocCount(), row.allocations);
        EXPECT_EQ(OsCallCount(OsCall::Truncate), row.truncates);
        FileClose(f);
        Bytes expected = Pattern(3000);
        std::fill(expected.begin() + 100, expected.begin() + 100 + row.count, 0);
        if (row.count == 0) expected.resize(100);  // a count of 0 cuts the file
        EXPECT_EQ(ReadFileBytes("t.RWZ"), expected);
    }
}

TEST_F(FileTest, ZeroFillStopsAtTheFirstFailedPiece) {
    EngineFile& f = Create("t.RWZ");
    ArmAllocFault(1);
    // 5000 bytes need five pieces, and the second one fails. Two writes are counted, the first
    // piece of 1024 bytes stays in the file, and the remaining three are not tried. Resetting the
    // counters after arming does not disturb the fault.
    ArmOsFault({.Call = OsCall::Write, .Nth = 2, .OsError = OsErrInvalidHandle});
    ResetOsCounters();
    FileZeroFill(f, 0, 5000);
    EXPECT_EQ(StatusCode, CodeInvalidHandle);
    EXPECT_EQ(OsCallCount(OsCall::Write), 2u);
    EXPECT_EQ(FileSize(f), 1024);
}

// ---- Copy ----

TEST_F(FileTest, CopyMakesAnIdenticalFileAndCanDeleteTheSource) {
    WriteFileBytes("big.SAV", Pattern(100000));
    FileCopy("big.SAV", "big.RWZ", false);
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(ReadFileBytes("big.RWZ"), Pattern(100000));
    EXPECT_TRUE(FileIsThere("big.SAV"));
    // With the last argument true the source is deleted after the copy, which makes this a move.
    // The 100000 bytes are compared whole both times, the second time from a file that was itself
    // a copy.
    FileCopy("big.RWZ", "copy.RWZ", true);
    EXPECT_TRUE(StatusOk);
    EXPECT_FALSE(FileIsThere("big.RWZ"));
    EXPECT_EQ(ReadFileBytes("copy.RWZ"), Pattern(100000));
}

TEST_F(FileTest, CopyFailuresReport10075AndRecordNothing) {
    struct Row {
        const char* name;
        const char* source;
        const char* destination;
        bool holdSource;
    };
    // Every cause gives the same code and no OS error, so a caller cannot learn from the status
    // why a copy failed. An existing destination is refused and not overwritten, also when its
    // name differs only in case.
    const Row rows[] = {
        {"destination exists", "a.RWZ", "b.RWZ", false},
        {"destination exists in another case", "a.RWZ", "B.rwz", false},
        {"onto itself", "a.RWZ", "a.RWZ", false},
        {"source missing", "missing.RWZ", "c.RWZ", false},
        {"destination folder missing", "a.RWZ", "nodir/c.RWZ", false},
        {"source held exclusively", "a.RWZ", "c.RWZ", true},
        {"source is a folder", "dir", "c.RWZ", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFileBytes("a.RWZ", Pattern(100));
        WriteFileBytes("b.RWZ", Pattern(50, 5));
        std::filesystem::create_directory("dir");
        OsHandle holder = InvalidHandle;
        if (row.holdSource) {
            ASSERT_TRUE(OsOpen(row.source, false, false, holder));
        }
        ResetStatus();
        LastOsFunction = 0x3333;
        LastOsError = 44;
        // Deletion of the source is requested in every row, yet a.RWZ must still be there
        // afterwards: the delete may follow only a copy that succeeded.
        FileCopy(row.source, row.destination, true);
        // Released before the contents are checked, because the held source could not be opened
        // for reading.
        if (holder != InvalidHandle) OsClose(holder);
        EXPECT_FALSE(StatusOk);
        EXPECT_EQ(StatusCode, CodeShortWrite);
        EXPECT_EQ(ReportedOsError, 0u);
        EXPECT_EQ(LastOsFunction, 0x3333);
        EXPECT_EQ(LastOsError, 44u);
        EXPECT_EQ(ReadFileBytes("a.RWZ"), Pattern(100));
        EXPECT_EQ(ReadFileBytes("b.RWZ"), Pattern(50, 5));
        EXPECT_FALSE(FileIsThere("c.RWZ"));
    }
}

// FileCopy of a.RWZ (100 bytes) to c.RWZ, the source to be deleted, with `fault` armed.
void MoveByCopyUnder(const OsFault& fault) {
    WriteFileBytes("a.RWZ", Pattern(100));
    ArmOsFault(fault);
    FileCopy("a.RWZ", "c.RWZ", true);
}

TEST_F(FileTest, CopyBySeamFailsWithoutTouchingTheDisk) {
    MoveByCopyUnder({.Call = OsCall::Copy, .Nth = 1, .OsError = OsErrAccessDenied});
    EXPECT_EQ(StatusCode, CodeShortWrite);
    EXPECT_EQ(ReportedOsError, 0u);
    EXPECT_TRUE(FileIsThere("a.RWZ"));
    EXPECT_FALSE(FileIsThere("c.RWZ"));
}

TEST_F(FileTest, CopyThenFailedDeleteReportsTheDelete) {
    // The copy itself succeeds and only the delete fails, so both files exist afterwards. Unlike a
    // failed copy, this is reported with the OS error and mapped by the delete table, so the code
    // tells that c.RWZ is complete.
    MoveByCopyUnder({.Call = OsCall::Delete, .Nth = 1, .OsError = OsErrPathNotFound});
    EXPECT_EQ(StatusCode, CodePathNotFound);
    EXPECT_EQ(ReportedOsFunction, OpDelete);
    EXPECT_EQ(ReadFileBytes("c.RWZ"), Pattern(100));
    EXPECT_TRUE(FileIsThere("a.RWZ"));
}

TEST_F(FileTest, CopyWithLongNamesDeletesTheSourceItCopied) {
    // Names up to 192 characters: the source must be deleted under its whole name, never
    // under a 64-character cut that could name another file.
    std::string source = std::string(100, 's') + ".SAV";
    std::string cut = source.substr(0, 64);
    WriteFileBytes(source, Pattern(100));
    // The decoy: its name is the first 64 characters of the 104-character source name. If the
    // delete used a name cut to 64, this file would vanish and the source would stay.
    WriteFileBytes(cut, Pattern(10));
    FileCopy(source, "c.RWZ", true);
    EXPECT_TRUE(StatusOk);
    EXPECT_FALSE(FileIsThere(source));
    EXPECT_EQ(ReadFileBytes(cut), Pattern(10));
    EXPECT_EQ(ReadFileBytes("c.RWZ"), Pattern(100));
}

// ---- Case-insensitive names ----

TEST_F(FileTest, NamesResolveIgnoringCase) {
    WriteFileBytes("USDA6.RWZ", Pattern(100));
    EngineFile& f = Open("usda6.RWZ");
    ASSERT_TRUE(StatusOk);
    FileWriteAt(f, 0, Bytes(4, 0));
    FileClose(f);
    EXPECT_EQ(ReadFileBytes("USDA6.RWZ")[0], 0);
    // One entry proves that the open went to the existing file and did not add a second one under
    // the lower-case name. Reading it back under its original spelling shows that the write landed
    // there too.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(FileExists("Usda6.rwz"));
}

TEST_F(FileTest, CreateOfAnotherCaseReusesTheEntry) {
    WriteFileBytes("USDA6.IX", Pattern(100));
    EngineFile& f = Create("usda6.ix");
    ASSERT_TRUE(StatusOk);
    FileClose(f);
    // The old entry keeps its spelling and is emptied. A new usda6.ix beside it would leave two
    // names that differ only in case, which the next test shows cannot be resolved by a third
    // spelling.
    EXPECT_EQ(FileBytesSize("USDA6.IX"), 0);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(FileTest, TwoEntriesDifferingOnlyInCaseAreNotFound) {
    // Needs a folder that can hold both spellings as separate files. A name that matches neither
    // exactly is ambiguous, and the engine reports it as not found and does not pick one. An exact
    // spelling is still accepted, as the size of 20 shows.
    WriteFileBytes("a.rwz", Pattern(10));
    WriteFileBytes("A.RWZ", Pattern(20));
    EngineFile& f = Open("a.Rwz");
    EXPECT_EQ(StatusCode, CodeFileNotFound);
    EXPECT_EQ(f.Handle, InvalidHandle);
    ResetStatus();
    EngineFile& exact = Open("A.RWZ");  // the exact name still wins
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(FileSize(exact), 20);
    EXPECT_FALSE(FileExists("A.rwz"));
}

TEST_F(FileTest, FoldersResolveIgnoringCase) {
    std::filesystem::create_directories("Data/Old");
    WriteFileBytes("Data/Old/USDA6.RWZ", Pattern(10));
    EngineFile& f = Open("data/OLD/usda6.rwz");
    EXPECT_TRUE(StatusOk);
    FileClose(f);
    // The folders are matched to the existing Data/Old, while the new file gets the spelling it
    // was asked for.
    EngineFile& g = Create("DATA/old/new.IX");
    EXPECT_TRUE(StatusOk);
    FileClose(g);
    EXPECT_TRUE(FileIsThere("Data/Old/new.IX"));
    // A missing folder is still a missing path.
    ResetStatus();
    Open("data/NEW/usda6.rwz");
    EXPECT_EQ(StatusCode, CodePathNotFound);
    // Absolute names resolve too (through the primitive: the temp folder's name may pass 64).
    std::string absolute = (Dir() / "DATA" / "old" / "Usda6.Rwz").string();
    OsHandle h;
    ASSERT_TRUE(OsOpen(absolute, false, false, h));
    OsClose(h);
}

TEST_F(FileTest, RenameAndDeleteResolveIgnoringCase) {
    WriteFileBytes("USDA6.RWZ", Pattern(100));
    WriteFileBytes("USDA6.SAV", Pattern(10));
    EngineFile f;
    SetFileName(f, "usda6.rwz");
    // Refused with OsErrAlreadyExists although no entry has this exact spelling, so a rename
    // cannot leave two names that differ only in case. f still names usda6.rwz afterwards, which
    // lets the same rename be repeated once the target is deleted.
    FileRename(f, "usda6.sav");  // the target exists under another case
    EXPECT_EQ(StatusCode, CodeOsFailure);
    EXPECT_EQ(LastOsError, OsErrAlreadyExists);
    ResetStatus();
    EngineFile s;
    SetFileName(s, "Usda6.Sav");
    FileDelete(s);
    EXPECT_TRUE(StatusOk);
    EXPECT_FALSE(FileIsThere("USDA6.SAV"));
    FileRename(f, "usda6.sav");
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(ReadFileBytes("usda6.sav"), Pattern(100));
}

TEST_F(FileTest, RenameChangingOnlyTheCaseSucceeds) {
    WriteFileBytes("usda6.rwz", Pattern(100));
    EngineFile f;
    SetFileName(f, "usda6.rwz");
    // The target resolves to the source's own entry, and this must not count as an existing
    // target. Renaming to exactly the same spelling is different: the table of real OS conditions
    // expects OsErrAlreadyExists for it.
    FileRename(f, "USDA6.RWZ");
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(ReadFileBytes("USDA6.RWZ"), Pattern(100));
    EXPECT_FALSE(FileIsThere("usda6.rwz"));
}

// ---- Fault sweep over a sequence of file operations ----

// A small life of one file: every OS call of it in turn is failed; the first failure must be
// the one reported, nothing may crash, and the files stay readable.
void FileLife() {
    EngineFile f;
    SetFileName(f, "life.RWZ");
    FileCreate(f);
    // The sizes along the way: 300 zeros, 20 bytes written at 10, then FileSize moves to the end,
    // so FileWriteHere makes it 305. The cut at 200 gives the final size that the sweep checks. No
    // step looks at the status, so after an injected failure the later steps run with it standing.
    FileZeroFill(f, 0, 300);
    FileWriteAt(f, 10, Pattern(20));
    FileSize(f);
    FileWriteHere(f, Pattern(5));
    FileFlush(f);
    Bytes buffer(20);
    FileReadAt(f, 10, buffer);
    FileWriteAt(f, 200, {});
    FileClose(f);
    FileRename(f, "life.SAV");
    // The rename does not change the name held in f, so the new one is set before the file is
    // opened again.
    SetFileName(f, "life.SAV");
    FileOpen(f, true);
    FileReadHere(f, buffer);
    FileClose(f);
    FileCopy("life.SAV", "life.RWZ", true);
    // Needed when the injected fault hit a close: the file would stay held and get in the way of
    // the next round. In a run without faults the handle is already invalid, so this adds nothing
    // to the number of calls counted.
    if (f.Handle != InvalidHandle) OsClose(f.Handle);
}

TEST_F(FileTest, EveryStepOfAFileLifeCanFail) {
    ResetStatus();
    ResetOsCounters();
    FileLife();
    ASSERT_TRUE(StatusOk);
    // The number of OS calls in a run without faults. Failing call n for n = 1, 2, 3 and so on
    // covers each of them, and the first n that does not fire must be one more than this.
    uint64_t calls = OsCallCount(OsCall::Any);
    EXPECT_EQ(ReadFileBytes("life.RWZ").size(), 200u);
    uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        // A failed round can leave life.SAV behind, for instance when the copy fails. The rename
        // of the next round would then fail on the existing target, and the injected error would
        // no longer be the first one.
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
        ResetStatus();
        ArmOsFault({.Call = OsCall::Any, .Nth = n, .OsError = OsErrAccessDenied});
        FileLife();
        // Without a fired fault the run was complete, so the loop ends before the checks that
        // expect a failure.
        bool fired = OsFaultFired();
        DisarmOsFaults();
        if (!fired) break;
        EXPECT_FALSE(StatusOk);
        // The copy reports no OS failure; everything else reports the injected one first.
        if (ReportedOsError != 0) {
            EXPECT_EQ(ReportedOsError, 5u);
        } else {
            EXPECT_EQ(StatusCode, CodeShortWrite);
        }
    }
    // Catches a loop that ended early or ran on: the round that did not fire must come right after
    // the last call of the run without faults.
    EXPECT_EQ(n, calls + 1);  // every call was failed once
}

// ---- Allocation ----

TEST_F(FileTest, TryAllocGivesNothingForZeroAndWhenTheSeamFires) {
    EXPECT_EQ(TryAlloc(0), nullptr);
    EXPECT_EQ(AllocCount(), 0u);
    void* a = TryAlloc(16);
    ASSERT_NE(a, nullptr);
    FreeBlock(a);
    // The count starts at arming, so the next request succeeds and the one after it fails. The
    // fault then is spent, which is why the third request gets memory again. With true as the
    // second argument, every request fails until DisarmAllocFault.
    ArmAllocFault(2);
    void* b = TryAlloc(16);
    EXPECT_NE(b, nullptr);
    EXPECT_FALSE(AllocFaultFired());
    EXPECT_EQ(TryAlloc(16), nullptr);
    EXPECT_TRUE(AllocFaultFired());
    void* c = TryAlloc(16);
    EXPECT_NE(c, nullptr);
    FreeBlock(b);
    FreeBlock(c);
    ArmAllocFault(1, true);
    EXPECT_EQ(TryAlloc(1), nullptr);
    EXPECT_EQ(TryAlloc(1), nullptr);
    DisarmAllocFault();
    void* d = TryAlloc(1);
    EXPECT_NE(d, nullptr);
    FreeBlock(d);
    FreeBlock(nullptr);
    // Very large sizes are refused with a null result, the same as when memory runs out, so a
    // caller needs only one check.
    EXPECT_EQ(TryAlloc(size_t{1} << 31), nullptr);
    EXPECT_EQ(TryAlloc(SIZE_MAX), nullptr);
    // Failed and refused requests count as well; only the request for 0 bytes does not. The nine
    // are one for a, three under the first fault, two under the lasting one, one for d and the two
    // that are too large.
    EXPECT_EQ(AllocCount(), 9u);
    // A failed allocation does not set the status. What it means is left to the caller:
    // FileZeroFill, for one, goes on in pieces.
    EXPECT_TRUE(StatusOk);
}

}  // namespace
