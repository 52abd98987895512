// The OS primitives' own contract: call counters, the fault seam (n-th call, from then on,
// short transfers, Any), and the results they hand back.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"
#include "support/test_support.h"

namespace {

using namespace engine;
using testing_support::Bytes;
using testing_support::OsErrNotReady;

class OsTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ResetStatus();
        ASSERT_TRUE(OsOpen("t.RWZ", true, true, handle_));
    }
    void TearDown() override {
        DisarmOsFaults();
        if (handle_ != InvalidHandle) OsClose(handle_);
        TempDirTest::TearDown();
    }
    OsHandle handle_ = InvalidHandle;
};

TEST_F(OsTest, EveryPrimitiveCountsItsCalls) {
    ResetOsCounters();
    int64_t position;
    uint32_t count, osError;
    uint8_t buffer[8] = {};
    OsWrite(handle_, buffer, count);
    OsSeek(handle_, 0);
    OsRead(handle_, buffer, count);
    OsTell(handle_, position);
    OsSeekEnd(handle_, position);
    OsFlush(handle_);
    OsTruncate(handle_, 4);  // its seek step counts as a seek
    OsExists("t.RWZ", osError);
    OsCopy("missing", "x");  // failures count too
    OsRename("missing", "y");
    OsDelete("missing");
    OsHandle other;
    OsOpen("t.RWZ", false, false, other);
    OsClose(InvalidHandle);
    const std::pair<OsCall, uint64_t> expected[] = {
        {OsCall::Write, 1}, {OsCall::Seek, 2}, {OsCall::Read, 1}, {OsCall::Tell, 1},
        {OsCall::SeekEnd, 1}, {OsCall::Flush, 1}, {OsCall::Truncate, 1}, {OsCall::Exists, 1},
        {OsCall::Copy, 1}, {OsCall::Rename, 1}, {OsCall::Delete, 1}, {OsCall::Open, 1}, {OsCall::Close, 1},
    };
    uint64_t total = 0;
    for (auto [call, n] : expected) {
        EXPECT_EQ(OsCallCount(call), n) << static_cast<int>(call);
        total += n;
    }
    EXPECT_EQ(OsCallCount(OsCall::Any), total);
    ResetOsCounters();
    EXPECT_EQ(OsCallCount(OsCall::Any), 0u);
}

TEST_F(OsTest, TheNthMatchingCallFailsWithoutTheOs) {
    uint8_t data[4] = {1, 2, 3, 4};
    uint32_t count;
    ArmOsFault({.Call = OsCall::Write, .Nth = 2, .OsError = OsErrInvalidHandle});
    EXPECT_TRUE(OsWrite(handle_, data, count));
    EXPECT_FALSE(OsFaultFired());
    EXPECT_FALSE(OsWrite(handle_, data, count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(OsFaultFired());
    EXPECT_EQ(LastOsFunction, OpWrite);
    EXPECT_EQ(LastOsError, 6u);
    EXPECT_TRUE(OsWrite(handle_, data, count));  // only the n-th
    int64_t size;
    EXPECT_TRUE(OsSeekEnd(handle_, size));
    EXPECT_EQ(size, 8);  // the failed write wrote nothing
    EXPECT_TRUE(StatusOk);  // primitives never touch the status
    EXPECT_EQ(ReportedOsError, 0u);
}

TEST_F(OsTest, FromThenOnFailsEveryLaterCallAndAnyCountsAllPrimitives) {
    int64_t position;
    ArmOsFault({.Call = OsCall::Any, .Nth = 3, .FromThenOn = true, .OsError = OsErrAccessDenied});
    EXPECT_TRUE(OsSeek(handle_, 0));
    EXPECT_TRUE(OsTell(handle_, position));
    EXPECT_FALSE(OsFlush(handle_));
    EXPECT_EQ(LastOsFunction, OpFlush);
    EXPECT_FALSE(OsSeek(handle_, 0));
    EXPECT_EQ(LastOsFunction, OpSeek);
    EXPECT_FALSE(OsTell(handle_, position));
    EXPECT_EQ(position, -1);
    DisarmOsFaults();
    EXPECT_FALSE(OsFaultFired());
    EXPECT_TRUE(OsTell(handle_, position));
}

TEST_F(OsTest, ArmingRestartsTheMatchCount) {
    int64_t position;
    ArmOsFault({.Call = OsCall::Tell, .Nth = 2, .OsError = OsErrAccessDenied});
    EXPECT_TRUE(OsTell(handle_, position));
    ArmOsFault({.Call = OsCall::Tell, .Nth = 2, .OsError = OsErrAccessDenied});
    EXPECT_TRUE(OsTell(handle_, position));
    EXPECT_FALSE(OsTell(handle_, position));
}

TEST_F(OsTest, ShortTransfersMoveHalfAndCountOnlyReadsAndWrites) {
    Bytes data(21, 0x5A);
    uint32_t count;
    ArmOsFault({.Call = OsCall::Any, .Nth = 2, .OsError = OsErrAccessDenied, .ShortTransfer = true});
    EXPECT_TRUE(OsWrite(handle_, data, count));
    EXPECT_EQ(count, 21u);
    EXPECT_TRUE(OsSeek(handle_, 0));  // not counted with ShortTransfer
    Bytes back(21, 0);
    EXPECT_TRUE(OsRead(handle_, back, count));
    EXPECT_TRUE(OsFaultFired());
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), Bytes(10, 0x5A));
    EXPECT_EQ(back[10], 0);
}

TEST_F(OsTest, TruncateRecordsTheCodeOfTheStepThatFailed) {
    ArmOsFault({.Call = OsCall::Truncate, .Nth = 1, .OsError = OsErrAccessDenied});
    EXPECT_FALSE(OsTruncate(handle_, 0));
    EXPECT_EQ(LastOsFunction, OpWrite);
    ArmOsFault({.Call = OsCall::Seek, .Nth = 1, .OsError = OsErrAccessDenied});
    EXPECT_FALSE(OsTruncate(handle_, 0));
    EXPECT_EQ(LastOsFunction, OpSeek);
    DisarmOsFaults();
    EXPECT_TRUE(OsTruncate(handle_, 7));
    int64_t position;
    EXPECT_TRUE(OsTell(handle_, position));
    EXPECT_EQ(position, 7);  // the position is left at the cut
    EXPECT_TRUE(OsSeekEnd(handle_, position));
    EXPECT_EQ(position, 7);
}

TEST_F(OsTest, ExistsAndCopyRecordNothing) {
    LastOsFunction = 0x4444;
    LastOsError = 33;
    uint32_t osError = 0;
    EXPECT_FALSE(OsExists("missing", osError));
    EXPECT_EQ(osError, OsErrFileNotFound);
    EXPECT_FALSE(OsExists("nodir/missing", osError));
    EXPECT_EQ(osError, OsErrPathNotFound);
    ArmOsFault({.Call = OsCall::Exists, .Nth = 1, .OsError = OsErrNotSameDevice});
    EXPECT_FALSE(OsExists("t.RWZ", osError));
    EXPECT_EQ(osError, 17u);
    EXPECT_FALSE(OsCopy("missing", "x"));
    ArmOsFault({.Call = OsCall::Copy, .Nth = 1, .OsError = OsErrAccessDenied});
    EXPECT_FALSE(OsCopy("t.RWZ", "x"));
    EXPECT_EQ(LastOsFunction, 0x4444);
    EXPECT_EQ(LastOsError, 33u);
}

// ---- Kept positions: handles from OsOpen have their position kept by the primitives ----

int64_t Tell(OsHandle handle) {
    int64_t position = -2;
    EXPECT_TRUE(OsTell(handle, position));
    return position;
}

TEST_F(OsTest, KeptPositionSeekPassesTheSeamAndRefusesANegativePosition) {
    ASSERT_TRUE(OsSeek(handle_, 5));
    ResetOsCounters();
    ArmOsFault({.Call = OsCall::Seek, .Nth = 1, .OsError = OsErrAccessDenied});
    EXPECT_FALSE(OsSeek(handle_, 9));
    EXPECT_EQ(LastOsFunction, OpSeek);
    EXPECT_EQ(LastOsError, 5u);
    DisarmOsFaults();
    EXPECT_EQ(Tell(handle_), 5);  // the failed seek moved nothing
    EXPECT_FALSE(OsSeek(handle_, -1));
    EXPECT_EQ(LastOsFunction, OpSeek);
#ifdef _WIN32
    EXPECT_EQ(LastOsError, 131u);  // ERROR_NEGATIVE_SEEK
#else
    EXPECT_EQ(LastOsError, TranslateHostError(EINVAL));
#endif
    EXPECT_EQ(Tell(handle_), 5);
    EXPECT_EQ(OsCallCount(OsCall::Seek), 2u);
    EXPECT_EQ(OsCallCount(OsCall::Tell), 2u);
}

TEST_F(OsTest, KeptPositionShortTransferMovesWhatWasMoved) {
    uint32_t count;
    ArmOsFault({.Call = OsCall::Write, .Nth = 1, .OsError = OsErrAccessDenied, .ShortTransfer = true});
    ASSERT_TRUE(OsWrite(handle_, Bytes(9, 1), count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(Tell(handle_), 4);
}

#ifndef _WIN32
// Positioned calls leave the host's own position alone (the Win32 layer sets it for a cut
// only); handles not opened by OsOpen exist on POSIX only.
TEST_F(OsTest, KeptPositionLeavesTheHostPositionAlone) {
    uint32_t count;
    ASSERT_TRUE(OsWrite(handle_, Bytes(100, 1), count));
    ASSERT_TRUE(OsSeek(handle_, 40));
    Bytes part(10, 0);
    ASSERT_TRUE(OsRead(handle_, part, count));
    // Reads and writes went out as positioned calls and the seek made none.
    EXPECT_EQ(lseek(handle_, 0, SEEK_CUR), 0);
}

TEST_F(OsTest, HandlesNotOpenedHereUseTheHostPosition) {
    uint32_t count;
    ASSERT_TRUE(OsWrite(handle_, Bytes{1, 2, 3, 4, 5, 6}, count));
    const int raw = ::open("t.RWZ", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(OsSeek(raw, 2));
    Bytes part(3, 0);
    ASSERT_TRUE(OsRead(raw, part, count));
    EXPECT_EQ(part, (Bytes{3, 4, 5}));
    EXPECT_EQ(lseek(raw, 0, SEEK_CUR), 5);
    EXPECT_EQ(Tell(raw), 5);
    ::close(raw);
}
#endif

TEST_F(OsTest, AClosedHandleKeepsNoPosition) {
    OsHandle second;
    ASSERT_TRUE(OsOpen("u.RWZ", true, true, second));
    ASSERT_TRUE(OsClose(second));
    EXPECT_FALSE(OsSeek(second, 0));
    EXPECT_EQ(LastOsError, OsErrInvalidHandle);
    int64_t position;
    EXPECT_FALSE(OsTell(second, position));
    EXPECT_EQ(LastOsError, OsErrInvalidHandle);
}

TEST_F(OsTest, ACloseTheSeamFailsLetsGoOfTheFileAndKeepsTheNumber) {
    OsHandle second;
    ASSERT_TRUE(OsOpen("u.RWZ", true, true, second));
    ArmOsFault({.Call = OsCall::Close, .Nth = 1, .OsError = OsErrAccessDenied});
    EXPECT_FALSE(OsClose(second));
    DisarmOsFaults();
    EXPECT_EQ(LastOsFunction, OpClose);
    EXPECT_EQ(LastOsError, 5u);
    // The file is free: it opens, renames and deletes as if closed.
    OsHandle third;
    ASSERT_TRUE(OsOpen("u.RWZ", true, false, third));
    EXPECT_NE(third, second);  // the number stays taken until closed again
    ASSERT_TRUE(OsClose(third));
    EXPECT_TRUE(OsRename("u.RWZ", "v.RWZ"));
    EXPECT_TRUE(OsDelete("v.RWZ"));
    // The number names no file, and the retried close releases it.
    uint8_t byte = 0;
    uint32_t count;
    EXPECT_FALSE(OsWrite(second, std::span<const uint8_t>(&byte, 1), count));
    EXPECT_EQ(LastOsError, OsErrInvalidHandle);
    EXPECT_TRUE(OsClose(second));
    EXPECT_FALSE(OsClose(second));
    EXPECT_EQ(LastOsError, OsErrInvalidHandle);
}

// ---- Reads served from a mapping of the file (POSIX; the Win32 layer reads with ReadFile) ----
// Every scenario runs with mapped reads on and off and must read the same bytes: what the file
// holds after this handle's own writes and cuts, never a stale mapping's, and never a page past
// the end of the file (which would kill the process with SIGBUS).
class OsReadMappingTest : public OsTest {
protected:
    void TearDown() override {
        SetOsReadMapping(true);
        OsTest::TearDown();
    }
    static Bytes Pattern(size_t size, uint8_t seed) {
        Bytes b(size);
        for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
        return b;
    }
    void WriteAt(int64_t at, const Bytes& bytes) {
        uint32_t count = 0;
        ASSERT_TRUE(OsSeek(handle_, at));
        ASSERT_TRUE(OsWrite(handle_, bytes, count));
        ASSERT_EQ(count, bytes.size());
    }
    // What a read of `size` bytes at `at` brought back (as many bytes as it moved).
    Bytes ReadAt(int64_t at, size_t size) {
        Bytes b(size, 0xEE);
        uint32_t count = 0;
        EXPECT_TRUE(OsSeek(handle_, at));
        EXPECT_TRUE(OsRead(handle_, b, count));
        EXPECT_EQ(Tell(handle_), at + static_cast<int64_t>(count));
        b.resize(count);
        return b;
    }
    // Enough reads that the handle reads through its mapping from now on.
    void ReadSeveralTimes() {
        for (int i = 0; i < 4; ++i) ReadAt(0, 16);
    }
    // Runs the scenario on a fresh file with mapped reads on, then off.
    void InBothModes(const std::function<void()>& scenario) {
        for (bool mapped : {true, false}) {
            SCOPED_TRACE(mapped ? "mapped reads" : "reads by pread");
            SetOsReadMapping(mapped);
            OsClose(handle_);
            ASSERT_TRUE(OsOpen("t.RWZ", true, true, handle_));
            scenario();
        }
    }
};

TEST_F(OsReadMappingTest, ReadsSeeEveryWriteThroughTheSameHandle) {
    InBothModes([&] {
        Bytes file = Pattern(64 * 1024, 1);
        WriteAt(0, file);
        ReadSeveralTimes();
        EXPECT_EQ(ReadAt(8192, 4096), Bytes(file.begin() + 8192, file.begin() + 12288));
        const Bytes patch = Pattern(300, 99);
        WriteAt(8200, patch);  // into bytes already read (and mapped)
        std::copy(patch.begin(), patch.end(), file.begin() + 8200);
        EXPECT_EQ(ReadAt(8192, 4096), Bytes(file.begin() + 8192, file.begin() + 12288));
        EXPECT_EQ(ReadAt(0, file.size()), file);
    });
}

TEST_F(OsReadMappingTest, ReadsFollowTheFileAsItGrows) {
    InBothModes([&] {
        Bytes file = Pattern(4096, 3);
        WriteAt(0, file);
        ReadSeveralTimes();
        // Appends far past any room a mapping made at the first size.
        for (int64_t at = 256 * 1024; at < 3 * 1024 * 1024; at += 256 * 1024) {
            const Bytes block = Pattern(4096, static_cast<uint8_t>(at / 4096));
            WriteAt(at, block);
            EXPECT_EQ(ReadAt(at, 4096), block) << at;
            EXPECT_EQ(ReadAt(at - 2048, 2048), Bytes(2048, 0)) << at;  // the gap reads as zeros
        }
        int64_t size = 0;
        ASSERT_TRUE(OsSeekEnd(handle_, size));
        EXPECT_EQ(ReadAt(size - 100, 4096).size(), 100u);  // a read across the end is short
        EXPECT_TRUE(ReadAt(size, 4096).empty());
        // A cut that lengthens the file: the new bytes are zeros.
        ASSERT_TRUE(OsTruncate(handle_, size + 8192));
        EXPECT_EQ(ReadAt(size + 100, 4096), Bytes(4096, 0));
    });
}

TEST_F(OsReadMappingTest, ReadsAfterACutStopAtTheNewEnd) {
    InBothModes([&] {
        const Bytes file = Pattern(2 * 1024 * 1024, 5);
        WriteAt(0, file);
        ReadSeveralTimes();
        EXPECT_EQ(ReadAt(1500000, 4096), Bytes(file.begin() + 1500000, file.begin() + 1504096));
        // A rolled-back append: the file shrinks below pages already read.
        ASSERT_TRUE(OsTruncate(handle_, 10000));
        EXPECT_TRUE(ReadAt(1500000, 4096).empty());
        EXPECT_TRUE(ReadAt(12288, 4096).empty());  // the page after the new end's page
        EXPECT_EQ(ReadAt(8192, 4096), Bytes(file.begin() + 8192, file.begin() + 10000));
        EXPECT_EQ(ReadAt(4096, 4096), Bytes(file.begin() + 4096, file.begin() + 8192));
        // Grown again by writes: the bytes between are zeros, not the old ones.
        const Bytes block = Pattern(4096, 77);
        WriteAt(1500000, block);
        EXPECT_EQ(ReadAt(1500000, 4096), block);
        EXPECT_EQ(ReadAt(100000, 4096), Bytes(4096, 0));
        // Cut to nothing and written from the start.
        ASSERT_TRUE(OsTruncate(handle_, 0));
        EXPECT_TRUE(ReadAt(0, 4096).empty());
        WriteAt(0, Bytes(5000, 0x42));
        EXPECT_EQ(ReadAt(0, 8192), Bytes(5000, 0x42));
    });
}

TEST_F(OsReadMappingTest, MappedReadsPassTheSeamAsTheirOwnCalls) {
    InBothModes([&] {
        const Bytes file = Pattern(64 * 1024, 9);
        WriteAt(0, file);
        ReadSeveralTimes();
        ResetOsCounters();
        ArmOsFault({.Call = OsCall::Read, .Nth = 2, .OsError = OsErrNotReady});
        EXPECT_EQ(ReadAt(4096, 4096), Bytes(file.begin() + 4096, file.begin() + 8192));
        ASSERT_TRUE(OsSeek(handle_, 4096));
        Bytes b(4096, 0);
        uint32_t count = 7;
        EXPECT_FALSE(OsRead(handle_, b, count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(LastOsFunction, OpRead);
        EXPECT_EQ(LastOsError, OsErrNotReady);
        EXPECT_EQ(Tell(handle_), 4096);  // the failed read moved nothing
        ArmOsFault({.Call = OsCall::Read, .Nth = 1, .OsError = OsErrNotReady, .ShortTransfer = true});
        EXPECT_EQ(ReadAt(4096, 4096), Bytes(file.begin() + 4096, file.begin() + 6144));
        DisarmOsFaults();
        EXPECT_EQ(OsCallCount(OsCall::Read), 3u);
    });
}

#ifdef __linux__
// Read system calls of this process so far (syscr of /proc/self/io).
uint64_t ReadSystemCalls() {
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const char* at = n > 0 ? std::strstr(text, "syscr:") : nullptr;
    return at != nullptr ? std::strtoull(at + 6, nullptr, 10) : 0;
}

// A page the host cannot bring in raises SIGBUS in the copy out of the mapping; the read must
// fail or come back short as a pread would, never kill the process. Made here by cutting the
// file through another descriptor, as a process ignoring the lock would.
TEST_F(OsReadMappingTest, APageCutFromOutsideIsReadByPreadNotFatal) {
    SetOsReadMapping(true);
    OsClose(handle_);
    ASSERT_TRUE(OsOpen("t.RWZ", true, true, handle_));
    const Bytes file = Pattern(64 * 1024, 13);
    WriteAt(0, file);
    ReadSeveralTimes();
    EXPECT_EQ(ReadAt(32768, 4096), Bytes(file.begin() + 32768, file.begin() + 36864));
    ASSERT_EQ(::truncate("t.RWZ", 8192), 0);
    EXPECT_TRUE(ReadAt(32768, 4096).empty());  // the end of the file, as pread sees it
    EXPECT_EQ(ReadAt(4096, 4096), Bytes(file.begin() + 4096, file.begin() + 8192));
    // A SIGBUS that is not a guarded copy still ends the process, as without the guard.
    EXPECT_DEATH(std::raise(SIGBUS), "");
}

TEST_F(OsReadMappingTest, PageReadsMakeNoSystemCallWhenMapped) {
    for (bool mapped : {true, false}) {
        SetOsReadMapping(mapped);
        OsClose(handle_);
        ASSERT_TRUE(OsOpen("t.RWZ", true, true, handle_));
        WriteAt(0, Pattern(256 * 1024, 11));
        ReadSeveralTimes();
        const uint64_t before = ReadSystemCalls();
        for (int64_t at = 0; at < 256 * 1024; at += 4096) ReadAt(at, 4096);
        const uint64_t calls = ReadSystemCalls() - before;
        if (mapped) EXPECT_LE(calls, 2u);  // the reads of /proc/self/io
        else EXPECT_GE(calls, 64u);
    }
}
#endif

}  // namespace

// ---- Folder flushes, probes through the seam, the change recorder ----

namespace {

struct RecordedChange {
    engine::OsChangeKind Kind;
    std::string Name, NewName;
    int64_t Offset;
    Bytes Data;
    bool operator==(const RecordedChange&) const = default;
};

void RecordChange(const engine::OsChange& change, void* context) {
    static_cast<std::vector<RecordedChange>*>(context)->push_back(
        {change.Kind, std::string(change.Name), std::string(change.NewName), change.Offset,
         Bytes(change.Bytes.begin(), change.Bytes.end())});
}

}  // namespace

TEST_F(OsTest, FolderFlushAndProbeGoThroughTheSeam) {
    ResetOsCounters();
    EXPECT_TRUE(OsFlushFolder("t.RWZ"));
    EXPECT_TRUE(OsFlushFolder("./t.RWZ"));
    EXPECT_FALSE(OsFlushFolder("no-folder/t.RWZ"));
    EXPECT_EQ(LastOsError, OsErrPathNotFound);
    EXPECT_EQ(OsCallCount(OsCall::FlushFolder), 3u);

    ArmOsFault({.Call = OsCall::FlushFolder, .Nth = 1, .OsError = OsErrNotReady});
    EXPECT_FALSE(OsFlushFolder("t.RWZ"));
    EXPECT_EQ(LastOsFunction, OpFlush);
    EXPECT_EQ(LastOsError, 21u);
    ArmOsFault({.Call = OsCall::ProbeEntry, .Nth = 1, .OsError = OsErrNotSameDevice});
    OsEntryKind kind;
    uint32_t osError = 0;
    EXPECT_FALSE(OsProbeEntry("t.RWZ", kind, osError));
    EXPECT_EQ(osError, 17u);
    EXPECT_EQ(OsCallCount(OsCall::ProbeEntry), 1u);
}

// The write probe opens a file as the engine would and lets it go unchanged; a file the engine
// holds is in use (32), a missing one not found (2); the folder of the table is writable here.
// Errors come back in the out parameter: the status and the recorded OS failure stay.
TEST_F(OsTest, WriteProbeFindsHeldAndMissingFilesAndChangesNothing) {
    testing_support::WriteFileBytes("u.RWZ", Bytes{1, 2, 3});
    ResetOsCounters();
    LastOsFunction = 0;
    struct Case {
        const char* name;
        bool writable;
        uint32_t osError;
    };
    for (const Case& c : {Case{"u.RWZ", true, 0}, Case{"U.rwz", true, 0}, Case{".", true, 0},
                          Case{"t.RWZ", false, OsErrSharingViolation}, Case{"missing.RWZ", false, OsErrFileNotFound},
                          Case{"no-folder/x.RWZ", false, OsErrPathNotFound}}) {
        uint32_t osError = 0;
        EXPECT_EQ(OsProbeWritable(c.name, osError), c.writable) << c.name;
        EXPECT_EQ(c.writable ? 0u : osError, c.osError) << c.name;
    }
    EXPECT_EQ(testing_support::ReadFileBytes("u.RWZ"), (Bytes{1, 2, 3}));
    EXPECT_EQ(LastOsFunction, 0u);
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(OsCallCount(OsCall::ProbeWritable), 6u);
    EXPECT_EQ(OsCallCount(OsCall::Open), 0u);

    ArmOsFault({.Call = OsCall::ProbeWritable, .Nth = 1, .OsError = OsErrAccessDenied});
    uint32_t osError = 0;
    EXPECT_FALSE(OsProbeWritable("u.RWZ", osError));
    EXPECT_EQ(osError, OsErrAccessDenied);
    EXPECT_EQ(LastOsFunction, 0u);
}

// The recorder hears of each change after it succeeded, in order, with the bytes written and
// the names as resolved; failed calls and reads tell it nothing.
TEST_F(OsTest, ChangeRecorderHearsEverySuccessfulChangeInOrder) {
    std::vector<RecordedChange> changes;
    SetOsChangeRecorder(&RecordChange, &changes);
    uint32_t count = 0;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(OsWrite(handle_, data, count));
    ASSERT_TRUE(OsSeek(handle_, 2));
    ASSERT_TRUE(OsWrite(handle_, std::span<const uint8_t>(data, 2), count));
    uint8_t read[5];
    ASSERT_TRUE(OsSeek(handle_, 0));
    ASSERT_TRUE(OsRead(handle_, read, count));
    ASSERT_TRUE(OsTruncate(handle_, 3));
    ASSERT_TRUE(OsFlush(handle_));
    ASSERT_TRUE(OsClose(handle_));
    handle_ = InvalidHandle;
    ASSERT_TRUE(OsRename("T.rwz", "u.RWZ"));
    ASSERT_TRUE(OsCopy("u.RWZ", "v.RWZ"));
    ASSERT_TRUE(OsDelete("u.RWZ"));
    ASSERT_TRUE(OsFlushFolder("v.RWZ"));
    EXPECT_FALSE(OsDelete("u.RWZ"));
    ArmOsFault({.Call = OsCall::Write, .Nth = 1, .OsError = OsErrDiskFull});
    OsHandle other = InvalidHandle;
    ASSERT_TRUE(OsOpen("w.RWZ", true, true, other));
    EXPECT_FALSE(OsWrite(other, data, count));
    OsClose(other);
    SetOsChangeRecorder(nullptr, nullptr);

    using Kind = OsChangeKind;
    const std::vector<RecordedChange> expected{
        {Kind::Write, "", "", 0, Bytes{1, 2, 3, 4, 5}},
        {Kind::Write, "", "", 2, Bytes{1, 2}},
        {Kind::Truncate, "", "", 3, {}},
        {Kind::Flush, "", "", 0, {}},
        {Kind::Rename, "t.RWZ", "u.RWZ", 0, {}},
        {Kind::Copy, "u.RWZ", "v.RWZ", 0, {}},
        {Kind::Delete, "u.RWZ", "", 0, {}},
        {Kind::FlushFolder, "v.RWZ", "", 0, {}},
        {Kind::Open, "w.RWZ", "", 0, {}},
    };
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(testing_support::ReadFileBytes("v.RWZ"), (Bytes{1, 2, 1}));
}
