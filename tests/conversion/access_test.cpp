// A press that would have to change a file it cannot change refuses before it changes anything:
// line 3 names the file (or the folder) and what to do, line 5 says "Restructure failed...",
// and the folder is byte for byte as it was. Read-only files and folders (POSIX permissions,
// checked as an ordinary user; the Win32 read-only attribute), files held by another program,
// and the probe failed through the fault seam.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/conversion.h"
#include "engine/engine.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"
#include "support/conversion_support.h"
#include "support/host_support.h"
#include "support/test_support.h"

namespace {

using namespace conversion_support;

class ConversionAccess : public testing_support::TempDirTest {};

// The folders a press can meet, built in the current folder.
void MakeOld() {
    MakeOldTable(NumberedFoods(12), {.Deleted = 1, .Duplicates = 0});
}

// An old index copied beside the old data, as the user copies USDA.* to USDA6.*.
void MakeOldWithIndex() {
    MakeOld();
    WriteFileBytes("usda6.IX", Bytes(1184, 7));
}

// A restructure that stopped after moving the data aside: the saved copy alone.
void MakeResume() {
    MakeOld();
    std::filesystem::rename("usda6.RWZ", "usda6.SAV");
}

// A converted table whose last run stopped in the reindex: in-use byte set.
void MakeUnfinished() {
    MakeOld();
    FakeView view;
    ASSERT_TRUE(PressStart(view));
    Bytes data = ReadFileBytes("usda6.RWZ");
    data.at(20) = 1;
    WriteFileBytes("usda6.RWZ", data);
    const app::TableJudgement judgement = app::JudgeTable();
    ASSERT_EQ(judgement.State, app::TableState::Unfinished);
}

void ExpectConverted(const FakeView& view) {
    EXPECT_EQ(view.Labels, SuccessLabels);
    EXPECT_FALSE(FileIsThere("usda6.SAV"));
    EXPECT_EQ(testing_support::ReadDataHeader(ReadFileBytes("usda6.RWZ")).SlotSize, usda6::NewRecordLength);
    ExpectIndexesSound(12);
}

// A folder a press meets (made by `make`), the file of it that the case holds or makes
// read-only ("." for the folder itself, nullptr for none), and the reason line 3 then gives
// (empty: the press converts).
struct AccessCase {
    const char* name;
    std::function<void()> make;
    const char* file;
    std::string_view reason;
};

// Runs `press` on the folder of each case, made afresh: writable again, emptied, then made.
// Stops at a fatal failure or a skip, as a loop in the test itself would.
void ForEachFolder(const std::vector<AccessCase>& cases, const std::function<void(const AccessCase&)>& press) {
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::permissions(".", std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        testing_support::RestoreFolder({});
        c.make();
        press(c);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
}

// The press made by `refusedPress` (which keeps the case's file from being changed while it
// presses) is refused with the case's reason and changes nothing; the next press converts.
void ExpectRefusedThenConverted(const AccessCase& c, const std::function<void(FakeView&)>& refusedPress) {
    const FolderSnapshot before = SnapshotFolder();
    FakeView view;
    refusedPress(view);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(view.Labels, RefusedLabels(c.reason));
    EXPECT_EQ(SnapshotFolder(), before);
    FakeView again;  // let go: the next press goes on
    EXPECT_TRUE(PressStart(again));
    ExpectConverted(again);
}

// ---- Held by another program (both hosts) ----

TEST_F(ConversionAccess, FileHeldByAnotherProgramRefusesThePressTouchingNothing) {
    const std::vector<AccessCase> held = {
        {"old data", MakeOld, "usda6.RWZ", app::TextDataInUse},
        {"old index", MakeOldWithIndex, "usda6.IX", app::TextIndexInUse},
        {"saved copy", MakeResume, "usda6.SAV", app::TextSavedInUse},
        {"converted data", MakeUnfinished, "usda6.RWZ", app::TextDataInUse},
    };
    ForEachFolder(held, [](const AccessCase& c) {
        ExpectRefusedThenConverted(c, [&](FakeView& view) {
            testing_support::SharedReader reader(c.file);
            ASSERT_TRUE(reader.Holding());
            EXPECT_FALSE(PressStart(view));
        });
    });
}

// A probe the host fails: a sharing failure names the file in use, any other failure names it
// (or the folder, probed first) read-only.
TEST_F(ConversionAccess, FailedProbeRefusesThePress) {
    struct Case {
        uint64_t nth;  // 1: the folder, 2: usda6.RWZ, then .SAV (missing), .IX
        uint32_t osError;
        std::string_view reason;
    };
    for (const Case& c : {Case{1, engine::OsErrAccessDenied, app::TextFolderReadOnly},
                          Case{2, engine::OsErrAccessDenied, app::TextDataReadOnly},
                          Case{2, engine::OsErrSharingViolation, app::TextDataInUse},
                          Case{4, engine::OsErrSharingViolation, app::TextIndexInUse}}) {
        SCOPED_TRACE(std::to_string(c.nth) + " " + std::to_string(c.osError));
        testing_support::RestoreFolder({});
        MakeOldWithIndex();
        const FolderSnapshot before = SnapshotFolder();
        engine::ArmOsFault({.Call = engine::OsCall::ProbeWritable, .Nth = c.nth, .OsError = c.osError});
        FakeView view;
        EXPECT_FALSE(PressStart(view));
        EXPECT_TRUE(engine::OsFaultFired());
        engine::DisarmOsFaults();
        EXPECT_EQ(view.Labels, RefusedLabels(c.reason));
        EXPECT_EQ(SnapshotFolder(), before);
    }
}

#ifndef _WIN32
// ---- Read-only on POSIX, as an ordinary user ----

// What a press made in another process: its status lines, or why it could not run.
struct ChildPress {
    std::string SkipReason;
    std::array<std::string, 5> Labels;
    bool Converted = false;
};

// Runs one press in a child process that, when this one is root (whom permission bits do not
// stop), first becomes the user and group nobody (65534). The child works in the current
// folder, which it inherits without needing to reach it by its path.
ChildPress PressAsOrdinaryUser() {
    ChildPress result;
    int channel[2];
    if (pipe(channel) != 0) {
        result.SkipReason = "no pipe";
        return result;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        result.SkipReason = "no fork";
        return result;
    }
    if (child == 0) {
        close(channel[0]);
        std::string report;
        constexpr uid_t Nobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0)) {
            report = "skip:cannot become the user nobody";
        } else {
            FakeView view;
            report = PressStart(view) ? "1" : "0";
            for (const std::string& label : view.Labels) report += "\n" + label;
        }
        const ssize_t written = write(channel[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(channel[1]);
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
        result.SkipReason = "the child press did not report";
        return result;
    }
    if (report.rfind("skip:", 0) == 0) {
        result.SkipReason = report.substr(5);
        return result;
    }
    result.Converted = report[0] == '1';
    size_t at = 1;
    for (std::string& label : result.Labels) {
        const size_t end = report.find('\n', at + 1);
        label = report.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
    }
    return result;
}

// Gives the folder and its files to nobody when this process is root, so that the child press
// owns them as an ordinary user would.
void GiveFolderToTheChild() {
    if (geteuid() != 0) return;
    constexpr uid_t Nobody = 65534;
    ASSERT_EQ(chown(".", Nobody, Nobody), 0);
    for (const auto& entry : std::filesystem::directory_iterator("."))
        ASSERT_EQ(chown(entry.path().c_str(), Nobody, Nobody), 0);
}

TEST_F(ConversionAccess, ReadOnlyFilesAndFolderRefuseThePressAsAnOrdinaryUser) {
    const std::vector<AccessCase> readOnly = {
        {"all writable", MakeOldWithIndex, nullptr, {}},
        {"old data", MakeOld, "usda6.RWZ", app::TextDataReadOnly},
        {"old index", MakeOldWithIndex, "usda6.IX", app::TextIndexReadOnly},
        {"folder", MakeOldWithIndex, ".", app::TextFolderReadOnly},
        {"saved copy", MakeResume, "usda6.SAV", app::TextSavedReadOnly},
        {"converted data", MakeUnfinished, "usda6.RWZ", app::TextDataReadOnly},
        {"converted index", MakeUnfinished, "usda6.IX", app::TextIndexReadOnly},
    };
    ForEachFolder(readOnly, [](const AccessCase& c) {
        GiveFolderToTheChild();
        const bool folder = c.file != nullptr && std::string_view(c.file) == ".";
        if (c.file != nullptr) {
            ASSERT_EQ(chmod(c.file, folder ? 0555 : 0444), 0);
        }
        const FolderSnapshot before = SnapshotFolder();

        const ChildPress press = PressAsOrdinaryUser();
        if (c.file != nullptr) {
            ASSERT_EQ(chmod(c.file, folder ? 0755 : 0644), 0);
        }
        if (!press.SkipReason.empty()) GTEST_SKIP() << "no press as an ordinary user: " << press.SkipReason;

        if (c.reason.empty()) {
            EXPECT_TRUE(press.Converted);
            FakeView view;
            view.Labels = press.Labels;
            ExpectConverted(view);
            return;
        }
        EXPECT_FALSE(press.Converted);
        EXPECT_EQ(press.Labels, RefusedLabels(c.reason));
        EXPECT_EQ(SnapshotFolder(), before);
    });
}
#endif

#ifdef _WIN32
// ---- The read-only attribute on Win32 (files copied from a CD carry it) ----

// So that a failed case cannot leave a file the next one (or the fixture) may not remove.
void ClearReadOnlyAttributes() {
    for (const auto& entry : std::filesystem::directory_iterator("."))
        SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ConversionAccess, ReadOnlyAttributeRefusesThePressTouchingNothing) {
    const std::vector<AccessCase> readOnly = {
        {"old data", MakeOld, "usda6.RWZ", app::TextDataReadOnly},
        {"old index", MakeOldWithIndex, "usda6.IX", app::TextIndexReadOnly},
        {"saved copy", MakeResume, "usda6.SAV", app::TextSavedReadOnly},
        {"converted index", MakeUnfinished, "usda6.IX", app::TextIndexReadOnly},
    };
    ForEachFolder(readOnly, [](const AccessCase& c) {
        ExpectRefusedThenConverted(c, [&](FakeView& view) {
            ASSERT_TRUE(SetFileAttributesA(c.file, FILE_ATTRIBUTE_READONLY));
            EXPECT_FALSE(PressStart(view));
            ClearReadOnlyAttributes();
        });
    });
    ClearReadOnlyAttributes();
}
#endif

}  // namespace
