// The engine-wide status: reset, failing, finishing, and the Last / Reported pairs of OS
// failures, including the errno translation.
#include <cerrno>

#include "engine/file.h"
#include "engine/os.h"
#include "engine/status.h"
#include "support/test_support.h"

namespace {

using namespace engine;

// The status variables belong to the engine, not to the fixture, so they carry over between tests;
// a test resets them or sets them itself before it checks them.
class StatusTest : public testing_support::TempDirTest {};

TEST_F(StatusTest, ResetClearsStatusAndReportedPairButKeepsLast) {
    // Each of the six variables gets a value that differs from its reset value, so the checks
    // below can tell a cleared variable from one that was left alone.
    StatusOk = false;
    StatusCode = 9903;
    LastOsFunction = OpOpen;
    LastOsError = 2;
    ReportedOsFunction = OpOpen;
    ReportedOsError = 2;
    ResetStatus();
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(StatusCode, 0);
    EXPECT_EQ(ReportedOsFunction, 0);
    EXPECT_EQ(ReportedOsError, 0u);
    EXPECT_EQ(LastOsFunction, OpOpen);
    EXPECT_EQ(LastOsError, 2u);
}

TEST_F(StatusTest, FailAndFinishKeepTheInvariant) {
    ResetStatus();
    Fail(CodeKeyExists);
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeKeyExists);
    // Finish takes the final code: 0 turns even a failed status good again, any other code acts
    // like Fail. StatusOk is true exactly when StatusCode is 0.
    Finish(0);
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(StatusCode, 0);
    Finish(CodeOsFailure);
    EXPECT_FALSE(StatusOk);
    EXPECT_EQ(StatusCode, CodeOsFailure);
}

TEST_F(StatusTest, RecordOsFailureSetsOnlyTheLastPair) {
    ResetStatus();
    // The result is false, yet StatusOk and StatusCode stay good: recording an OS failure does not
    // fail the operation, which needs its own call to Fail.
    EXPECT_FALSE(RecordOsFailure(OpRead, 6));
    EXPECT_TRUE(StatusOk);
    EXPECT_EQ(StatusCode, 0);
    EXPECT_EQ(LastOsFunction, OpRead);
    EXPECT_EQ(LastOsError, 6u);
    EXPECT_EQ(ReportedOsError, 0u);
}

TEST_F(StatusTest, CaptureKeepsTheFirstReportedFailure) {
    ResetStatus();
    RecordOsFailure(OpOpen, 2);
    CaptureOsFailure();
    RecordOsFailure(OpWrite, 6);
    // The reported pair already holds (OpOpen, 2), so this capture leaves it alone, while the last
    // pair has moved on to (OpWrite, 6).
    CaptureOsFailure();
    EXPECT_EQ(ReportedOsFunction, OpOpen);
    EXPECT_EQ(ReportedOsError, 2u);
    EXPECT_EQ(LastOsFunction, OpWrite);
    EXPECT_EQ(LastOsError, 6u);
    // Emptying the reported pair lets the next capture fill it again, here with (OpClose, 4).
    ResetStatus();
    RecordOsFailure(OpClose, 4);
    CaptureOsFailure();
    EXPECT_EQ(ReportedOsFunction, OpClose);
    EXPECT_EQ(ReportedOsError, 4u);
}

struct Translation {
    int hostError;
    uint32_t osError;
};

TEST_F(StatusTest, HostErrorsTranslateToTheWin32Numbering) {
    // Several host errors may share one number, so the translation cannot be reversed. EIO, which
    // has no number of its own, keeps its errno value combined with OsErrHostBase, and 0 gives the
    // bare base.
    const Translation table[] = {
        {ENOENT, OsErrFileNotFound},     {ENOTDIR, OsErrPathNotFound},    {EMFILE, OsErrTooManyOpenFiles},
        {ENFILE, OsErrTooManyOpenFiles}, {EBADF, OsErrInvalidHandle},     {EACCES, OsErrAccessDenied},
        {EPERM, OsErrAccessDenied},      {EISDIR, OsErrAccessDenied},     {EROFS, OsErrAccessDenied},
        {EWOULDBLOCK, OsErrSharingViolation}, {EEXIST, OsErrAlreadyExists}, {ENOSPC, OsErrDiskFull},
        {EINVAL, OsErrInvalidParameter}, {EXDEV, OsErrNotSameDevice},    {ENAMETOOLONG, OsErrNameTooLong},
        {EIO, OsErrHostBase | EIO},      {0, OsErrHostBase},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.hostError);
        EXPECT_EQ(TranslateHostError(t.hostError), t.osError);
        // Without an explicit error number RecordOsFailure takes it from errno, so errno is set
        // directly before the call, where no other library call can change it.
        errno = t.hostError;
        RecordOsFailure(OpSeek);
        EXPECT_EQ(LastOsFunction, OpSeek);
        EXPECT_EQ(LastOsError, t.osError);
    }
}

TEST_F(StatusTest, OtherHostErrorsNeverCollideWithTheMappedNumbers) {
    for (int e = 0; e < 200; ++e) {
        uint32_t n = TranslateHostError(e);
        // Even host error 0 must give a nonzero number, because 0 in the reported pair means that
        // no failure was reported.
        EXPECT_NE(n, 0u) << e;
        if (e != ENOENT && e != ENOTDIR) {
            EXPECT_NE(n, OsErrFileNotFound) << e;
        }
        if (e != ENOTDIR) {
            EXPECT_NE(n, OsErrPathNotFound) << e;
        }
        if (e != EMFILE && e != ENFILE) {
            EXPECT_NE(n, OsErrTooManyOpenFiles) << e;
        }
        if (e != EBADF) {
            EXPECT_NE(n, OsErrInvalidHandle) << e;
        }
        // No host error is exempt here: nothing in the tested range may translate to this number.
        EXPECT_NE(n, OsErrInvalidAccess) << e;
    }
}

TEST_F(StatusTest, ResetAfterAFailedOpenKeepsTheLastPair) {
    ResetStatus();
    EngineFile file;
    SetFileName(file, "missing.RWZ");
    // FileOpen fills the reported pair by itself; the test makes no capture call.
    FileOpen(file, false);
    EXPECT_EQ(StatusCode, CodeFileNotFound);
    EXPECT_EQ(ReportedOsError, OsErrFileNotFound);
    ResetStatus();
    EXPECT_EQ(LastOsFunction, OpOpen);
    EXPECT_EQ(LastOsError, OsErrFileNotFound);
    EXPECT_EQ(ReportedOsError, 0u);
    EXPECT_EQ(ReportedOsFunction, 0);
}

TEST_F(StatusTest, TwoFailuresReportTheFirstAndRememberTheLast) {
    ResetStatus();
    EngineFile missing;
    SetFileName(missing, "missing.RWZ");
    FileOpen(missing, false);           // 0x6C00, 2
    EngineFile inNowhere;
    SetFileName(inNowhere, "nowhere/x.IX");
    // FileDelete does not reset the status first, so the two failures add up. Afterwards
    // StatusCode and the reported pair describe different failures: path not found beside the
    // open's error 2.
    FileDelete(inNowhere);              // 0x4100, 3
    EXPECT_EQ(StatusCode, CodePathNotFound);  // the later failure sets the code ...
    EXPECT_EQ(ReportedOsFunction, OpOpen);    // ... but the first stays reported
    EXPECT_EQ(ReportedOsError, OsErrFileNotFound);
    EXPECT_EQ(LastOsFunction, OpDelete);
    EXPECT_EQ(LastOsError, OsErrPathNotFound);
}

TEST_F(StatusTest, ShortReadRecordsNoOsFailure) {
    testing_support::WriteFileBytes("ten.RWZ", testing_support::Bytes(10, 7));
    ResetStatus();
    // Marker values show whether the open or the read writes to the last pair.
    LastOsFunction = 0x1234;
    LastOsError = 99;
    EngineFile file;
    SetFileName(file, "ten.RWZ");
    FileOpen(file, true);
    uint8_t buffer[21];
    // The buffer asks for 21 bytes and the file holds 10. Reaching the end of the file is no OS
    // error, so only the status code tells of the short read.
    FileReadAt(file, 0, buffer);
    EXPECT_EQ(StatusCode, CodeShortRead);
    EXPECT_EQ(ReportedOsError, 0u);
    EXPECT_EQ(LastOsFunction, 0x1234);
    EXPECT_EQ(LastOsError, 99u);
    // The close comes after the checks, so it cannot affect what they see.
    FileClose(file);
}

// KeepFirstFailure: what stands after clean-up steps, by the status before them, what the steps
// did and how the guard was told to treat them.
TEST_F(StatusTest, KeepFirstFailurePutsBackTheFailureTheStepsFollowed) {
    // What is asked of the guard after the steps and before it goes out of scope.
    enum class Then { Nothing, EndWith10010, YieldIfStepsFailed };
    struct Case {
        const char* Name;
        int32_t Before;  // 0: a good status before the steps
        int32_t Step;    // 0: the steps succeed
        // Reported lets a step's failure stand if the status was good before; Ignored drops it. An
        // earlier failure comes back in both cases.
        KeepFirstFailure::Steps Steps;
        Then After;
        int32_t Expected;
        // 2 comes from the failure before the steps, 6 from the failing step, and 0 means nothing
        // is reported.
        uint32_t ExpectedReported;  // ReportedOsError afterwards
    };
    using enum KeepFirstFailure::Steps;
    const Case cases[] = {
        {"failure before, steps fail", CodeFileNotFound, CodeInvalidHandle, Reported, Then::Nothing, CodeFileNotFound, 2},
        {"failure before, steps succeed", CodeFileNotFound, 0, Reported, Then::Nothing, CodeFileNotFound, 2},
        {"good before, steps fail", 0, CodeInvalidHandle, Reported, Then::Nothing, CodeInvalidHandle, 6},
        {"good before, ignored steps fail", 0, CodeInvalidHandle, Ignored, Then::Nothing, 0, 0},
        {"failure before, ignored steps fail", CodeFileNotFound, CodeInvalidHandle, Ignored, Then::Nothing,
         CodeFileNotFound, 2},
        {"clean-up ends with its own code", CodeFileNotFound, CodeInvalidHandle, Reported, Then::EndWith10010,
         CodeTableNotUsable, 2},
        {"a failed rollback's failure stands", CodeFileNotFound, CodeInvalidHandle, Reported,
         Then::YieldIfStepsFailed, CodeInvalidHandle, 6},
        {"a good rollback keeps the failure", CodeFileNotFound, 0, Reported, Then::YieldIfStepsFailed,
         CodeFileNotFound, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetStatus();
        if (c.Before != 0) {
            RecordOsFailure(OpOpen, OsErrFileNotFound);
            Fail(c.Before);
            // Capturing copies the last pair, so it has to follow RecordOsFailure.
            CaptureOsFailure();
            DamageReason = "before";
        }
        {
            // The guard sets the current status aside and settles the final one in its destructor.
            // The inner block therefore has to end before the results are checked.
            KeepFirstFailure kept(c.Steps);
            EXPECT_TRUE(StatusOk);  // the steps start from a clean status
            EXPECT_EQ(kept.KeptFailure(), c.Before != 0);
            if (c.Step != 0) {
                RecordOsFailure(OpClose, OsErrInvalidHandle);
                Fail(c.Step);
                CaptureOsFailure();
            }
            // EndWith replaces only the code: the result is CodeTableNotUsable, but the reported
            // error is still 2 from the first failure.
            if (c.After == Then::EndWith10010) kept.EndWith(CodeTableNotUsable);
            // Yielding gives up the kept failure, so it is done only when a step failed. With a
            // good step the guard still restores CodeFileNotFound and 2.
            if (c.After == Then::YieldIfStepsFailed && !StatusOk) kept.YieldToStepFailure();
        }
        EXPECT_EQ(StatusCode, c.Expected);
        EXPECT_EQ(StatusOk, c.Expected == 0);
        EXPECT_EQ(ReportedOsError, c.ExpectedReported);
        // The reason text belongs to the first failure, so it is checked only where that failure's
        // pair is the one reported.
        if (c.ExpectedReported == 2) {
            EXPECT_STREQ(DamageReason, "before");
        }
    }
}

}  // namespace
