// ReindexTable with an injected failure at each OS call, and at each allocation, in turn: the
// records are never damaged (only refused records are deleted), the run reports the failure,
// the table is refused until a run completes, and a rerun succeeds with sound indexes.
#include <iostream>

#include "reindex_fixture.h"

namespace reindex_tests {
namespace {

using reindex_support::SnapshotFolder;
using reindex_support::WriteNutrientTable;
using testing_support::FileIsThere;
using testing_support::WriteFileBytes;

constexpr uint32_t AccessDenied = engine::OsErrAccessDenied;

class ReindexFaultSweep : public ReindexTest {
protected:
    // A table left in use, with the damaged remains of its old index, an old report, a
    // deleted slot and two records whose key 2 repeats an earlier one. 70 records make the
    // read-ahead window move within a pass.
    void BuildTable() {
        std::vector<NutrientRow> rows;
        for (int i = 1; i <= 70; ++i) rows.push_back({std::to_string(20000 + i), "food number " + std::to_string(i)});
        rows[39].Number = rows[4].Number;   // record 40 repeats record 5
        rows[68].Number = rows[65].Number;  // record 69 repeats record 66
        spec_ = WriteNutrientTable("usda6.RWZ", rows, {12}, 2, 1);
        WriteFileBytes("usda6.IX", Bytes(400, 0x11));
        WriteFileBytes("usda6.MSG", B("an old report\r\n"));
        original_ = SnapshotFolder();
    }

    // After any run, failed or not: records intact, and a clean rerun gives the whole result.
    void ExpectRecoverable() {
        EXPECT_EQ(engine::DataExtension.View(), "RWZ");
        ExpectRecordsIntact(spec_, "usda6.RWZ", refused_);
        RunResult rerun = RunReindex();
        ASSERT_TRUE(rerun.Ok) << "rerun failed with " << rerun.Code;
        EXPECT_EQ(rerun.MessageWritten, FileIsThere("usda6.MSG"));
        ExpectRecordsIntact(spec_, "usda6.RWZ", refused_);
        ExpectSoundNutrientTable();
        EXPECT_EQ(reindex_support::LiveRecords("usda6.RWZ", false).size(), 67u);
    }

    // The built table again, a run with `fault` armed; `fired` tells whether the fault fired.
    RunResult RunFrom(const engine::OsFault& fault, bool& fired) {
        RestoreFolder(original_);
        engine::ArmOsFault(fault);
        RunResult run = RunReindex();
        fired = engine::OsFaultFired();
        engine::DisarmOsFaults();
        return run;
    }

    DataFileSpec spec_;
    std::map<std::string, Bytes> original_;
    std::set<int32_t> refused_ = {40, 69};
};

TEST_F(ReindexFaultSweep, OsFailureAtEachCall) {
    BuildTable();
    std::map<int32_t, int> codes;
    int ignoredCloses = 0;
    uint64_t n = 1;
    for (; n < 5000; ++n) {
        SCOPED_TRACE("failing OS call " + std::to_string(n));
        bool fired = false;
        RunResult run = RunFrom({.Call = engine::OsCall::Any, .Nth = n, .OsError = AccessDenied}, fired);
        if (!fired) {
            ASSERT_TRUE(run.Ok) << run.Code;
            EXPECT_TRUE(run.MessageWritten);
            ExpectSoundNutrientTable();
            break;
        }
        if (run.Ok) {
            // Only a failure the run may ignore: closing the message file, or a data or index
            // file after the table was written back.
            EXPECT_EQ(reindex_support::CrossCheckIndexes("usda6.RWZ", "usda6.IX", 2, reindex_support::NutrientKey,
                                                         false),
                      "");
            if (engine::LastOsFunction == engine::OpClose) {
                // CloseTable does not report a failed close of the data or index file and drops
                // the handle, which still holds the file: only fresh files can be opened again.
                ExpectRecordsIntact(spec_, "usda6.RWZ", refused_);
                ++ignoredCloses;
                continue;
            }
            ExpectSoundNutrientTable();
        } else {
            ++codes[run.Code];
            EXPECT_EQ(engine::ReportedOsError, AccessDenied) << "code " << run.Code;
            ExpectRefusedUntilReindexed(true);
        }
        ExpectRecoverable();
        if (HasFatalFailure()) break;
    }
    EXPECT_GT(n, 50u) << "the sweep must reach the passes";
    EXPECT_LE(ignoredCloses, 3) << "only the closes of the message, data and index files are ignored";
    EXPECT_TRUE(codes.count(engine::CodeOsFailure));
    EXPECT_TRUE(codes.count(engine::CodeMessageFileBase + AccessDenied)) << "the message file was failed";
    std::string summary;
    for (const auto& [code, count] : codes) summary += " " + std::to_string(code) + " x" + std::to_string(count);
    std::cout << "[ sweep    ] reindex, n-th OS call failing: " << n - 1 << " failure points; ignored closes "
              << ignoredCloses << "; codes:" << summary << "\n";
}

TEST_F(ReindexFaultSweep, ShortTransferAtEachReadAndWrite) {
    BuildTable();
    uint64_t n = 1;
    for (; n < 5000; ++n) {
        SCOPED_TRACE("short transfer at call " + std::to_string(n));
        bool fired = false;
        RunResult run = RunFrom({.Call = engine::OsCall::Any, .Nth = n, .ShortTransfer = true}, fired);
        if (!fired) break;
        if (run.Ok)
            ExpectSoundNutrientTable();
        else
            ExpectRefusedUntilReindexed(true);
        ExpectRecoverable();
        if (HasFatalFailure()) break;
    }
    EXPECT_GT(n, 20u);
}

TEST_F(ReindexFaultSweep, AllocationFailureAtEachAllocation) {
    BuildTable();
    uint64_t n = 1;
    int succeeded = 0;
    for (; n < 2000; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        RestoreFolder(original_);
        engine::ArmAllocFault(n);
        RunResult run = RunReindex();
        bool fired = engine::AllocFaultFired();
        engine::DisarmAllocFault();
        if (!fired) break;
        if (run.Ok) {
            ++succeeded;
            ExpectSoundNutrientTable();
        } else {
            // One failed allocation: the buffers give way, so the record buffer never fails.
            EXPECT_NE(run.Code, engine::CodeNoMemoryRecordBuffers);
            ExpectRefusedUntilReindexed(true);
        }
        ExpectRecoverable();
        if (HasFatalFailure()) break;
    }
    EXPECT_GT(n, 1u);
    EXPECT_GT(succeeded, 0) << "a failed buffer allocation is survived";
}

}  // namespace
}  // namespace reindex_tests
