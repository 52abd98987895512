// The message file on its own: the bytes of its lines and dumps, the I/O result a failure
// keeps, and that nothing is written after a failure.
#include <gtest/gtest.h>

#include <string>

#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/status.h"
#include "maintenance/message_file.h"
#include "support/test_support.h"

namespace {

using namespace engine;
using testing_support::Bytes;

class MessageFileTest : public testing_support::TempDirTest {};

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(MessageFileTest, LinesAndDumpsAreWrittenAsTheyAreReported) {
    MessageFile file("usda6");
    EXPECT_EQ(file.Name().View(), "usda6.MSG");
    EXPECT_FALSE(file.Created());
    ASSERT_TRUE(file.WriteRefusedKey(2, "01001", 7));
    EXPECT_TRUE(file.Created());
    const Bytes record{0, 0, 0, 0, 'a', 0x0D, 0xFF};
    ASSERT_TRUE(file.WriteDump(record));
    ASSERT_TRUE(file.WriteRefusedKey(1, "", 12));
    ASSERT_TRUE(file.Flush());
    file.Close();
    EXPECT_FALSE(file.Failed());
    const std::string dump(record.begin(), record.end());
    EXPECT_EQ(Text(testing_support::ReadFileBytes("usda6.MSG")),
              "Key:<01001> KeyNr: 2 Ref: 7 not added\r\n"
              "Data record deleted - Dump follows\r\n" + dump + "\r\n\r\n"
              "Key:<> KeyNr: 1 Ref: 12 not added\r\n");
}

TEST_F(MessageFileTest, AFailureKeepsItsIoResultAndStopsTheWriting) {
    struct Case {
        const char* Name;
        OsFault Fault;
        int32_t Code;
        bool OsFailure;
        bool Created;
    };
    const Case cases[] = {
        {"create refused", {.Call = OsCall::Open, .Nth = 1, .OsError = OsErrAccessDenied}, 9505, true, false},
        {"write refused", {.Call = OsCall::Write, .Nth = 1, .OsError = OsErrDiskFull}, 9612, true, true},
        {"write moves nothing", {.Call = OsCall::Write, .Nth = 1, .FromThenOn = true, .ShortTransfer = true}, 9500 + 101, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetStatus();
        LastOsError = 0;
        MessageFile file("t");
        ArmOsFault(c.Fault);
        // Halving every write, the rest of a line comes down to one byte, which then moves nothing.
        bool written = file.WriteRefusedKey(1, "k", 1);
        if (written) written = file.WriteDump(Bytes(1, 0x41));
        DisarmOsFaults();
        EXPECT_FALSE(written);
        EXPECT_TRUE(file.Failed());
        EXPECT_EQ(file.FailureCode(), c.Code);
        EXPECT_EQ(file.OsFailure(), c.OsFailure);
        EXPECT_EQ(file.Created(), c.Created);
        EXPECT_FALSE(file.WriteRefusedKey(1, "k", 2));  // nothing more after a failure
        EXPECT_TRUE(StatusOk);  // the status is the reindex's to set
        file.Close();
    }
}

}  // namespace
