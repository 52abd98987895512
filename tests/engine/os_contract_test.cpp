// What every host layer keeps (engine/os.h), one table of cases run against the layer this
// program was built with: os_posix*.cpp natively, os_win32.cpp in the Windows build (under wine).
// Numbers are the Win32 ones on both; where a host reaches a rule by other means (a FIFO on
// POSIX, a device name on Win32), the case says so.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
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
using testing_support::FileIsThere;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

int64_t Tell(OsHandle handle) {
    int64_t position = -2;
    EXPECT_TRUE(OsTell(handle, position));
    return position;
}

// Each name probes as its kind, with no error.
void ExpectProbedKinds(std::initializer_list<std::pair<const char*, OsEntryKind>> kinds) {
    for (const auto& [name, want] : kinds) {
        OsEntryKind kind = OsEntryKind::Regular;
        uint32_t osError = 99;
        EXPECT_TRUE(OsProbeEntry(name, kind, osError)) << name;
        EXPECT_EQ(kind, want) << name;
        EXPECT_EQ(osError, 0u) << name;
    }
}

using RecordedWrites = std::vector<std::pair<int64_t, Bytes>>;

void RecordWrite(const OsChange& change, void* context) {
    if (change.Kind != OsChangeKind::Write) return;
    static_cast<RecordedWrites*>(context)->push_back({change.Offset, Bytes(change.Bytes.begin(), change.Bytes.end())});
}

// Every case starts in an empty folder holding t.RWZ, just created and open for writing as
// `held` (a case that closes it sets it to InvalidHandle).
struct ContractCase {
    const char* name;
    void (*run)(OsHandle& held);
};

void PrintTo(const ContractCase& contractCase, std::ostream* out) { *out << contractCase.name; }

const ContractCase contractCases[] = {
    {"ASecondOpenIsRefusedWith32AndCutsNothing",
     [](OsHandle& held) {
         uint32_t count;
         ASSERT_TRUE(OsWrite(held, Bytes{1, 2, 3, 4}, count));
         for (bool create : {false, true}) {
             SCOPED_TRACE(create ? "create" : "open");
             OsHandle second = 7;
             EXPECT_FALSE(OsOpen("t.RWZ", true, create, second));
             EXPECT_EQ(second, InvalidHandle);
             EXPECT_EQ(LastOsFunction, OpOpen);
             EXPECT_EQ(LastOsError, OsErrSharingViolation);
         }
         int64_t size;
         EXPECT_TRUE(OsSeekEnd(held, size));
         EXPECT_EQ(size, 4);
     }},
    {"OpenWithoutCreateNeedsAnExistingFile",
     [](OsHandle&) {
         OsHandle h;
         EXPECT_FALSE(OsOpen("new.RWZ", true, false, h));
         EXPECT_EQ(LastOsError, OsErrFileNotFound);
         EXPECT_FALSE(FileIsThere("new.RWZ"));
     }},
    {"HostFailuresReportTheWin32Numbers",
     [](OsHandle&) {
         WriteFileBytes("u.RWZ", Bytes(3, 1));
         OsHandle h;
         struct Failure {
             const char* what;
             std::function<bool()> call;
             uint32_t osError;
         };
         const Failure failures[] = {
             {"open a missing file", [&] { return OsOpen("none.RWZ", true, false, h); }, OsErrFileNotFound},
             {"open in a missing folder", [&] { return OsOpen("nofolder/x.RWZ", true, true, h); }, OsErrPathNotFound},
             {"open a held file", [&] { return OsOpen("t.RWZ", false, false, h); }, OsErrSharingViolation},
             {"delete a missing file", [] { return OsDelete("none.RWZ"); }, OsErrFileNotFound},
             {"delete in a missing folder", [] { return OsDelete("nofolder/x.RWZ"); }, OsErrPathNotFound},
             {"delete a held file", [] { return OsDelete("t.RWZ"); }, OsErrSharingViolation},
             {"rename a held file", [] { return OsRename("t.RWZ", "w.RWZ"); }, OsErrSharingViolation},
             {"rename onto an existing file", [] { return OsRename("u.RWZ", "T.RWZ"); }, OsErrAlreadyExists},
             {"rename a missing file", [] { return OsRename("none.RWZ", "w.RWZ"); }, OsErrFileNotFound},
             {"rename a missing file onto an existing one", [] { return OsRename("none.RWZ", "u.RWZ"); }, OsErrFileNotFound},
             {"rename a missing file onto one in another case", [] { return OsRename("none.RWZ", "U.rwz"); },
              OsErrFileNotFound},
         };
         for (const Failure& f : failures) {
             SCOPED_TRACE(f.what);
             EXPECT_FALSE(f.call());
             EXPECT_EQ(LastOsError, f.osError);
         }
         EXPECT_FALSE(OsCopy("u.RWZ", "t.RWZ"));
         EXPECT_EQ(ReadFileBytes("u.RWZ"), Bytes(3, 1));
         EXPECT_FALSE(FileIsThere("w.RWZ"));
     }},
    {"RenameMovesTheFileAndItsName",
     [](OsHandle& held) {
         uint32_t count;
         ASSERT_TRUE(OsWrite(held, Bytes{5, 6}, count));
         ASSERT_TRUE(OsClose(held));
         held = InvalidHandle;
         EXPECT_TRUE(OsRename("t.RWZ", "w.RWZ"));
         EXPECT_FALSE(FileIsThere("t.RWZ"));
         EXPECT_EQ(ReadFileBytes("w.RWZ"), (Bytes{5, 6}));
         uint32_t osError = 0;
         EXPECT_FALSE(OsExists("t.RWZ", osError));
         EXPECT_EQ(osError, OsErrFileNotFound);
         EXPECT_FALSE(OsExists("nofolder/t.RWZ", osError));
         EXPECT_EQ(osError, OsErrPathNotFound);
     }},
    {"PositionsMoveAsTheBytesDoAndReadsStopAtTheEnd",
     [](OsHandle& held) {
         const Bytes data = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
         uint32_t count;
         ASSERT_TRUE(OsWrite(held, data, count));
         EXPECT_EQ(Tell(held), 10);
         ASSERT_TRUE(OsSeek(held, 3));
         Bytes part(4, 0);
         ASSERT_TRUE(OsRead(held, part, count));
         EXPECT_EQ(part, (Bytes{13, 14, 15, 16}));
         EXPECT_EQ(Tell(held), 7);
         // A read across the end moves what it got; a read at the end moves nothing.
         Bytes rest(8, 0);
         ASSERT_TRUE(OsRead(held, rest, count));
         EXPECT_EQ(count, 3u);
         EXPECT_EQ(Tell(held), 10);
         ASSERT_TRUE(OsRead(held, rest, count));
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(Tell(held), 10);
         // So does a read wholly past the end.
         ASSERT_TRUE(OsSeek(held, 30));
         ASSERT_TRUE(OsRead(held, rest, count));
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(Tell(held), 30);
         // A write beyond the end leaves a gap of zeros, as the host fills it.
         ASSERT_TRUE(OsSeek(held, 14));
         ASSERT_TRUE(OsWrite(held, Bytes{7, 8}, count));
         EXPECT_EQ(Tell(held), 16);
         int64_t size;
         ASSERT_TRUE(OsSeek(held, 0));
         ASSERT_TRUE(OsSeekEnd(held, size));
         EXPECT_EQ(size, 16);
         EXPECT_EQ(Tell(held), 16);
         ASSERT_TRUE(OsWrite(held, Bytes{9}, count));  // appends after SeekEnd
         ASSERT_TRUE(OsTruncate(held, 12));
         EXPECT_EQ(Tell(held), 12);
         OsClose(held);
         held = InvalidHandle;
         EXPECT_EQ(ReadFileBytes("t.RWZ"), (Bytes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0}));
     }},
    {"TruncateCutsAndLengthensWithZeros",
     [](OsHandle& held) {
         uint32_t count;
         ASSERT_TRUE(OsWrite(held, Bytes{1, 2, 3, 4, 5, 6}, count));
         ASSERT_TRUE(OsTruncate(held, 2));
         ASSERT_TRUE(OsTruncate(held, 5));
         EXPECT_EQ(Tell(held), 5);
         Bytes back(8, 0xEE);
         ASSERT_TRUE(OsSeek(held, 0));
         ASSERT_TRUE(OsRead(held, back, count));
         EXPECT_EQ(count, 5u);
         EXPECT_EQ(Bytes(back.begin(), back.begin() + 5), (Bytes{1, 2, 0, 0, 0}));
     }},
    // A missing folder on the path, or a file where a folder should be, is as missing as a
    // missing file: nothing is under the name.
    {"ProbesNameFilesFoldersAndNothing",
     [](OsHandle&) {
         WriteFileBytes("u.RWZ", Bytes{1});
         std::filesystem::create_directory("sub");
         ExpectProbedKinds({{"t.RWZ", OsEntryKind::Regular}, {"T.rwz", OsEntryKind::Regular},
                            {".", OsEntryKind::Other}, {"sub", OsEntryKind::Other},
                            {"missing.RWZ", OsEntryKind::Missing}, {"sub/missing.RWZ", OsEntryKind::Missing},
                            {"no-folder/x.RWZ", OsEntryKind::Missing}, {"u.RWZ/x.RWZ", OsEntryKind::Missing}});
     }},
    {"FifosAndDevicesAreRefusedAtOnceAndNeverOpenedByAProbe",
     [](OsHandle&) {
#ifdef _WIN32
         const char* const device = "NUL";  // Windows has no FIFOs
#else
         const char* const device = "/dev/null";
         // An open of a FIFO blocks until a writer comes: refused at once with access denied.
         ASSERT_EQ(mkfifo("pipe.RWZ", 0600), 0);
         alarm(20);  // a blocking open ends the test instead of hanging it
         for (bool writable : {false, true}) {
             OsHandle fifo = InvalidHandle;
             EXPECT_FALSE(OsOpen("pipe.RWZ", writable, false, fifo));
             EXPECT_EQ(LastOsError, OsErrAccessDenied);
             EXPECT_EQ(fifo, InvalidHandle);
         }
         OsHandle created = InvalidHandle;
         EXPECT_FALSE(OsOpen("pipe.RWZ", true, true, created));
         EXPECT_FALSE(OsCopy("pipe.RWZ", "copy.RWZ"));
         alarm(0);
         EXPECT_FALSE(FileIsThere("copy.RWZ"));
         ExpectProbedKinds({{"pipe.RWZ", OsEntryKind::Other}, {device, OsEntryKind::Other}});
#endif
         OsHandle opened = InvalidHandle;
         EXPECT_FALSE(OsOpen(device, false, false, opened));
         EXPECT_EQ(LastOsError, OsErrAccessDenied);
         EXPECT_EQ(opened, InvalidHandle);
     }},
    // A failed transfer reports the bytes it moved before failing and leaves the position after
    // them; the failures that can be made here fail before any byte moved.
    {"AFailedTransferReportsWhatItMoved",
     [](OsHandle& held) {
         uint32_t count;
         ASSERT_TRUE(OsWrite(held, Bytes{1, 2, 3, 4}, count));
         ASSERT_TRUE(OsSeek(held, 1));
         Bytes back(2, 0);
         for (OsCall call : {OsCall::Read, OsCall::Write}) {
             SCOPED_TRACE(call == OsCall::Read ? "read" : "write");
             ArmOsFault({.Call = call, .Nth = 1, .OsError = testing_support::OsErrNotReady});
             count = 99;
             EXPECT_FALSE(call == OsCall::Read ? OsRead(held, back, count) : OsWrite(held, back, count));
             EXPECT_EQ(count, 0u);
             EXPECT_EQ(Tell(held), 1);
         }
         DisarmOsFaults();
         ASSERT_TRUE(OsClose(held));
         held = InvalidHandle;
         // The host refuses a write through a handle opened for reading with access denied.
         OsHandle reader = InvalidHandle;
         ASSERT_TRUE(OsOpen("t.RWZ", false, false, reader));
         ASSERT_TRUE(OsSeek(reader, 2));
         count = 99;
         EXPECT_FALSE(OsWrite(reader, Bytes{9, 9}, count));
         EXPECT_EQ(LastOsFunction, OpWrite);
         EXPECT_EQ(LastOsError, OsErrAccessDenied);
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(Tell(reader), 2);
         EXPECT_TRUE(OsRead(reader, back, count));
         EXPECT_EQ(back, (Bytes{3, 4}));
         ASSERT_TRUE(OsClose(reader));
         EXPECT_EQ(ReadFileBytes("t.RWZ"), (Bytes{1, 2, 3, 4}));
         // A number that names no open file.
         count = 99;
         EXPECT_FALSE(OsRead(InvalidHandle, back, count));
         EXPECT_EQ(LastOsFunction, OpRead);
         EXPECT_EQ(LastOsError, OsErrInvalidHandle);
         EXPECT_EQ(count, 0u);
     }},
    // The recorder learns where each write went from the position the layer keeps: after a
    // seek, a read, an end seek, a cut and a short write alike.
    {"WritesAreRecordedAtTheKeptPosition",
     [](OsHandle& held) {
         RecordedWrites writes;
         SetOsChangeRecorder(&RecordWrite, &writes);
         uint32_t count;
         Bytes two(2, 0);
         int64_t size;
         ASSERT_TRUE(OsWrite(held, Bytes{1, 2, 3, 4, 5, 6}, count));
         ASSERT_TRUE(OsSeek(held, 2));
         ASSERT_TRUE(OsRead(held, two, count));
         ASSERT_TRUE(OsWrite(held, Bytes{7}, count));
         ASSERT_TRUE(OsSeekEnd(held, size));
         ASSERT_TRUE(OsWrite(held, Bytes{8, 9}, count));
         ASSERT_TRUE(OsTruncate(held, 3));
         ASSERT_TRUE(OsWrite(held, Bytes{10}, count));
         ArmOsFault({.Call = OsCall::Write, .Nth = 1, .ShortTransfer = true});
         ASSERT_TRUE(OsWrite(held, Bytes{11, 12, 13, 14}, count));
         EXPECT_EQ(count, 2u);
         ASSERT_TRUE(OsWrite(held, Bytes{15}, count));
         SetOsChangeRecorder(nullptr, nullptr);
         const RecordedWrites expected{{0, {1, 2, 3, 4, 5, 6}}, {4, {7}},      {6, {8, 9}},
                                       {3, {10}},               {4, {11, 12}}, {6, {15}}};
         EXPECT_EQ(writes, expected);
         ASSERT_TRUE(OsClose(held));
         held = InvalidHandle;
         EXPECT_EQ(ReadFileBytes("t.RWZ"), (Bytes{1, 2, 3, 10, 11, 12, 15}));
     }},
};

class OsContractTest : public testing_support::TempDirTest, public ::testing::WithParamInterface<ContractCase> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ResetStatus();
        ASSERT_TRUE(OsOpen("t.RWZ", true, true, held_));
    }
    void TearDown() override {
        SetOsChangeRecorder(nullptr, nullptr);
        DisarmOsFaults();
        if (held_ != InvalidHandle) OsClose(held_);
        TempDirTest::TearDown();
    }
    OsHandle held_ = InvalidHandle;
};

TEST_P(OsContractTest, Holds) { GetParam().run(held_); }

INSTANTIATE_TEST_SUITE_P(ThisHost, OsContractTest, ::testing::ValuesIn(contractCases),
                         [](const ::testing::TestParamInfo<ContractCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
