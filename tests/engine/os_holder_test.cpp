// Transient holders (a scanner, indexer or backup tool that opens a file for a moment): the
// Win32 layer tries an open, create, delete, rename or copy that meets one again after growing
// waits, within a bound; the POSIX layer never does. The waits are logged, never slept
// (TempDirTest), so the cases count them instead of timing anything.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <span>
#include <tuple>

#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"
#include "support/test_support.h"

namespace {

using namespace engine;
using testing_support::Bytes;
using testing_support::FileIsThere;
using testing_support::ForgetOsWaits;
using testing_support::OsWaitsAsked;

#ifdef _WIN32
constexpr bool HostRetriesHeldCalls = true;
#else
constexpr bool HostRetriesHeldCalls = false;
#endif

// A call that has waited out a holder that stays asks for this many waits, in all at least the
// first and at most the second number of milliseconds: long enough for a scanner's look, short
// enough that a file held for good is still reported while the user waits.
constexpr size_t RetriesOfAHolderThatStays = 10;
constexpr uint64_t LeastTotalWait = 1000, MostTotalWait = 2000;

uint64_t TotalWait(const std::vector<uint32_t>& waits) { return std::accumulate(waits.begin(), waits.end(), uint64_t{0}); }

// Every wait is longer than the one before it, and together they stay within the bound.
void ExpectGrowingWithinTheBound(const std::vector<uint32_t>& waits) {
    for (size_t i = 0; i < waits.size(); ++i) {
        EXPECT_GT(waits[i], i == 0 ? 0u : waits[i - 1]) << "wait " << i;
    }
    EXPECT_LE(TotalWait(waits), MostTotalWait);
}

const uint32_t HolderErrors[] = {OsErrSharingViolation, OsErrLockViolation, OsErrAccessDenied};
const uint32_t OtherErrors[] = {OsErrFileNotFound, OsErrPathNotFound, OsErrDiskFull};

using HeldRetryTest = testing_support::TempDirTest;

// The retry policy itself, on every host: each try reports the next error of `errors` (the last
// one again once they run out).
TEST_F(HeldRetryTest, HolderErrorsAreTriedAgainAfterGrowingWaitsWithinABound) {
    struct Case {
        const char* what;
        std::vector<uint32_t> errors;
        uint32_t result;
        size_t waits;
    };
    const Case cases[] = {
        {"through at once", {0}, 0, 0},
        {"sharing violation for three tries", {32, 32, 32, 0}, 0, 3},
        {"lock violation for one try", {33, 0}, 0, 1},
        {"access denied for two tries", {5, 5, 0}, 0, 2},
        {"each holder error in turn", {32, 33, 5, 0}, 0, 3},
        {"a holder that stays", {32}, 32, RetriesOfAHolderThatStays},
        {"the last try's error is the one reported", {32, 33, 2}, 2, 2},
        {"file not found", {2}, 2, 0},
        {"path not found", {3}, 3, 0},
        {"disk full", {112}, 112, 0},
        {"not ready", {testing_support::OsErrNotReady}, testing_support::OsErrNotReady, 0},
    };
    const std::vector<uint32_t>& waits = OsWaitsAsked();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetOsWaits();
        size_t tries = 0;
        const uint32_t result = seam::TryWhileHeld([&] { return c.errors[std::min(tries++, c.errors.size() - 1)]; });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(tries, c.waits + 1);
        EXPECT_EQ(waits.size(), c.waits);
        ExpectGrowingWithinTheBound(waits);
    }
    ForgetOsWaits();
    seam::TryWhileHeld([] { return OsErrSharingViolation; });
    EXPECT_GE(TotalWait(waits), LeastTotalWait);
}

// The four primitives that wait out holders, each set up to succeed when let through: a source
// file s.RWZ; the names opened, made, renamed to and copied to are free.
class HeldPrimitiveTest : public testing_support::TempDirTest {
protected:
    struct Primitive {
        const char* what;
        OsCall call;
        uint16_t operation;  // 0: records nothing (copy)
        std::function<bool()> run;
        std::function<bool()> done;  // the call's effect is there
    };

    void SetUp() override {
        TempDirTest::SetUp();
        ResetStatus();
    }
    void TearDown() override {
        if (opened_ != InvalidHandle) OsClose(opened_);
        TempDirTest::TearDown();
    }

    void ResetFolder() {
        if (opened_ != InvalidHandle) {
            EXPECT_TRUE(OsClose(opened_));
        }
        opened_ = InvalidHandle;
        for (const char* name : {"n.RWZ", "r.RWZ", "c.RWZ"}) std::filesystem::remove(name);
        testing_support::WriteFileBytes("s.RWZ", Bytes{7, 8, 9});
        ForgetOsWaits();
        ResetOsCounters();
        LastOsFunction = 0x4444;
        LastOsError = 99;
    }

    // The folder as ResetFolder left it: the failed call changed nothing.
    void ExpectUntouched() {
        EXPECT_EQ(testing_support::ReadFileBytes("s.RWZ"), (Bytes{7, 8, 9}));
        for (const char* name : {"n.RWZ", "r.RWZ", "c.RWZ"}) {
            EXPECT_FALSE(FileIsThere(name)) << name;
        }
    }

    std::vector<Primitive> Primitives() {
        return {
            {"open", OsCall::Open, OpOpen, [this] { return OsOpen("s.RWZ", true, false, opened_); },
             [this] { return opened_ != InvalidHandle; }},
            {"create", OsCall::Open, OpOpen, [this] { return OsOpen("n.RWZ", true, true, opened_); },
             [] { return FileIsThere("n.RWZ"); }},
            {"delete", OsCall::Delete, OpDelete, [] { return OsDelete("s.RWZ"); }, [] { return !FileIsThere("s.RWZ"); }},
            {"rename", OsCall::Rename, OpRename, [] { return OsRename("s.RWZ", "r.RWZ"); },
             [] { return FileIsThere("r.RWZ") && !FileIsThere("s.RWZ"); }},
            {"copy", OsCall::Copy, 0, [] { return OsCopy("s.RWZ", "c.RWZ"); },
             [] { return testing_support::ReadFileBytes("c.RWZ") == Bytes{7, 8, 9}; }},
        };
    }

    // The error the failed call recorded: the fault's, or nothing for a copy.
    static void ExpectRecorded(const Primitive& p, uint32_t osError) {
        EXPECT_EQ(LastOsFunction, p.operation != 0 ? p.operation : 0x4444);
        EXPECT_EQ(LastOsError, p.operation != 0 ? osError : 99u);
    }

    // Runs `check` on every primitive with each error of `errors`, in a folder ResetFolder made
    // afresh, with the primitive's first call failing with that error (and its first heldTries
    // tries, see OsFault).
    void ForEachFailingPrimitive(std::span<const uint32_t> errors, uint32_t heldTries,
                                 const std::function<void(const Primitive&, uint32_t osError)>& check) {
        for (const Primitive& p : Primitives()) {
            for (uint32_t osError : errors) {
                SCOPED_TRACE(std::string(p.what) + " " + std::to_string(osError));
                ResetFolder();
                ArmOsFault({.Call = p.call, .Nth = 1, .OsError = osError, .HeldTries = heldTries});
                check(p, osError);
            }
        }
    }

    OsHandle opened_ = InvalidHandle;
};

// A holder that lets go after three tries: on Win32 the call goes through, having waited three
// times; on POSIX it fails at its first try as before. Either way it counts as one call.
TEST_F(HeldPrimitiveTest, AHolderThatLetsGoIsWaitedOutOnWin32Only) {
    ForEachFailingPrimitive(HolderErrors, 3, [this](const Primitive& p, uint32_t osError) {
        const bool ok = p.run();
        DisarmOsFaults();
        EXPECT_EQ(OsCallCount(p.call), 1u);
        if (HostRetriesHeldCalls) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(p.done());
            EXPECT_EQ(LastOsError, 99u);  // nothing recorded
            EXPECT_EQ(OsWaitsAsked().size(), 3u);
            ExpectGrowingWithinTheBound(OsWaitsAsked());
        } else {
            EXPECT_FALSE(ok);
            ExpectRecorded(p, osError);
            EXPECT_TRUE(OsWaitsAsked().empty());
            ExpectUntouched();
        }
    });
}

// A holder that stays (the user's application has the file open) still fails the call, with
// the error it fails with today; on Win32 only after the bounded waits.
TEST_F(HeldPrimitiveTest, AHolderThatStaysFailsTheCallWithinTheBound) {
    ForEachFailingPrimitive(HolderErrors, 0, [this](const Primitive& p, uint32_t osError) {
        EXPECT_FALSE(p.run());
        EXPECT_TRUE(OsFaultFired());
        DisarmOsFaults();
        EXPECT_EQ(OsCallCount(p.call), 1u);
        ExpectRecorded(p, osError);
        ExpectUntouched();
        EXPECT_EQ(OsWaitsAsked().size(), HostRetriesHeldCalls ? RetriesOfAHolderThatStays : 0u);
        ExpectGrowingWithinTheBound(OsWaitsAsked());
        if (HostRetriesHeldCalls) {
            EXPECT_GE(TotalWait(OsWaitsAsked()), LeastTotalWait);
        }
    });
}

// Errors no holder causes fail at once on every host, even with a fault that would let a retry
// through.
TEST_F(HeldPrimitiveTest, OtherErrorsAreNotTriedAgain) {
    ForEachFailingPrimitive(OtherErrors, 1, [this](const Primitive& p, uint32_t osError) {
        EXPECT_FALSE(p.run());
        DisarmOsFaults();
        ExpectRecorded(p, osError);
        ExpectUntouched();
        EXPECT_TRUE(OsWaitsAsked().empty());
    });
}

// A real holder, not an injected one: a file this process holds open exclusively. Every call
// on it fails with a sharing violation as before; on Win32 after the bounded waits.
TEST_F(HeldPrimitiveTest, AFileHeldOpenFailsEveryCallAfterTheWaits) {
    ResetFolder();
    OsHandle holder = InvalidHandle;
    ASSERT_TRUE(OsOpen("s.RWZ", true, false, holder));
    const std::tuple<const char*, bool, std::function<bool()>> calls[] = {
        {"open", true, [this] { return OsOpen("s.RWZ", false, false, opened_); }},
        {"create", true, [this] { return OsOpen("S.rwz", true, true, opened_); }},
        {"delete", true, [] { return OsDelete("s.RWZ"); }},
        {"rename", true, [] { return OsRename("s.RWZ", "r.RWZ"); }},
        {"copy", false, [] { return OsCopy("s.RWZ", "c.RWZ"); }},  // records nothing
    };
    for (const auto& [what, records, call] : calls) {
        SCOPED_TRACE(what);
        ForgetOsWaits();
        LastOsError = 99;
        EXPECT_FALSE(call());
        EXPECT_EQ(LastOsError, records ? OsErrSharingViolation : 99u);
        EXPECT_EQ(OsWaitsAsked().size(), HostRetriesHeldCalls ? RetriesOfAHolderThatStays : 0u);
        ExpectGrowingWithinTheBound(OsWaitsAsked());
    }
    ASSERT_TRUE(OsClose(holder));
    ExpectUntouched();
}

}  // namespace
