// Damaged tables given to the batch operations: ReindexTable and RestructureTable on every
// damage of the fixed sample, and on damaged variable-length chains (support/corrupt_support).
// Each run either succeeds, leaving a table that opens with sound indexes, or fails with a code,
// leaving the old data in place (or as the saved copy) and no table or buffer held; every chain
// walk comes to an end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/index_check.h"
#include "engine/status.h"
#include "maintenance/buffered_io.h"
#include "maintenance/reindex.h"
#include "maintenance/restructure.h"
#include "support/core_support.h"
#include "support/corrupt_support.h"

namespace {

using namespace engine;
using corrupt_support::Coded;
using corrupt_support::Damage;
using corrupt_support::TableImage;
using testing_support::Bytes;

using CorruptMaintenanceTest = corrupt_support::CorruptTableFixture;

::testing::AssertionResult NothingHeld() {
    const BufferedIoState buffers = CurrentBufferedIo();
    if (OpenTableCount() != 0) return ::testing::AssertionFailure() << "a table is still open";
    if (buffers.ReadAhead || buffers.WriteBehind) return ::testing::AssertionFailure() << "a buffer is still held";
    return ::testing::AssertionSuccess();
}

// The reindexed table opens and every index passes the check.
void ExpectSoundIndexes(uint16_t keyCount) {
    TableHandle* table = nullptr;
    OpenTable(table, "T", OpenReadOnly);
    ASSERT_TRUE(StatusOk) << "a reindexed table must open: " << StatusCode;
    EXPECT_EQ(table->KeyCount, keyCount);
    for (uint16_t k = 1; k <= table->KeyCount; ++k) {
        IndexCheckResult check = CheckIndex(*table, k);
        EXPECT_TRUE(check.Sound) << "key " << k << ": " << check.Problem;
    }
    CloseTable(table);
    EXPECT_TRUE(StatusOk);
}

void Reindex(bool variable) {
    bool messageWritten = false;
    ReindexTable("T", 2, corrupt_support::SampleKeys(), variable, corrupt_support::SampleKey, true, messageWritten,
                 EmptyRecordHook, 0);
}

// Old records grow to `newLength` bytes; deleted slots are dropped.
RecordConverter GrowConverter(int32_t newLength, bool variable) {
    return [newLength, variable](uint8_t* oldRecord, uint8_t* newRecord, uint16_t& length) {
        if (!variable && (oldRecord[0] | oldRecord[1] | oldRecord[2] | oldRecord[3]) != 0) return false;
        const size_t target = variable ? length : static_cast<size_t>(newLength);
        std::fill_n(newRecord, target, uint8_t{0});
        std::copy_n(oldRecord, std::min<size_t>(length, target), newRecord);
        return true;
    };
}

void ExpectRestructured(const Bytes& original, int32_t newLength) {
    ASSERT_TRUE(Coded("RestructureTable"));
    EXPECT_TRUE(NothingHeld());
    if (!StatusOk) {
        const bool kept = testing_support::ReadFileBytes("T.RWZ") == original ||
                          testing_support::ReadFileBytes("T.SAV") == original;
        EXPECT_TRUE(kept) << "a failed restructure lost the old data (" << StatusCode << ")";
        return;
    }
    EXPECT_FALSE(testing_support::FileIsThere("T.SAV"));
    const Bytes converted = testing_support::ReadFileBytes("T.RWZ");
    ASSERT_GE(converted.size(), 21u);
    const int32_t highest = testing_support::I32At(converted, 8);
    EXPECT_EQ(converted.size(), (static_cast<size_t>(highest) + 1) * static_cast<size_t>(newLength));
    TableHandle* table = nullptr;
    OpenTable(table, "T", OpenReadOnly);
    ASSERT_TRUE(StatusOk) << "a restructured table must open: " << StatusCode;
    CloseTable(table);
}

// Runs `operation` (with its checks) on the table T written with each damage of the fixed
// sample; stops at a fatal failure. Expects more than half of the runs to succeed, and records
// how many did.
void ExpectMostDamagedRunsSucceed(const std::function<void(const TableImage&)>& operation) {
    int succeeded = 0;
    for (const Damage& damage : corrupt_support::FixedDamages()) {
        SCOPED_TRACE(damage.Name);
        const TableImage image = corrupt_support::Damaged(corrupt_support::FixedSample(), damage);
        corrupt_support::WriteImage(image);
        operation(image);
        if (::testing::Test::HasFatalFailure()) return;
        succeeded += StatusOk;
    }
    EXPECT_GT(succeeded, static_cast<int>(corrupt_support::FixedDamages().size()) / 2);
    ::testing::Test::RecordProperty("succeeded", succeeded);
}

// Most damages lie in the index or the journal, which a reindex throws away.
TEST_F(CorruptMaintenanceTest, ReindexSucceedsWithSoundIndexesOrFailsWithACode) {
    ExpectMostDamagedRunsSucceed([](const TableImage&) {
        Reindex(false);
        ASSERT_TRUE(Coded("ReindexTable"));
        EXPECT_TRUE(NothingHeld());
        if (StatusOk) ExpectSoundIndexes(2);
    });
}

// A restructure reads the record slots only: every damage but a cut data file converts.
TEST_F(CorruptMaintenanceTest, RestructureSucceedsOrKeepsTheOldData) {
    ExpectMostDamagedRunsSucceed([](const TableImage& image) {
        RestructureTable("T", 40, 32, false, 0, GrowConverter(40, false), EmptyRecordHook, 0);
        ExpectRestructured(image.Data, 40);
    });
}

// Reads every record of the variable-length file the way the batch operations do; each call
// must move on, so the walk is bounded by the slots of the file.
void ReadAllChains(const std::string& name, uint16_t slotLength, std::vector<int32_t>& starts) {
    EngineFile file;
    SetFileName(file, name);
    FileOpen(file, true);
    ASSERT_TRUE(StatusOk);
    const int64_t bound = 2 * (FileSize(file) / slotLength + 2) + 4;
    Bytes buffer(slotLength);
    int32_t recordNumber = 0;
    for (int64_t calls = 0;; ++calls) {
        ASSERT_LE(calls, bound) << "the chain walk does not come to an end";
        const int32_t before = recordNumber;
        uint16_t length = 0;
        bool complete = false;
        ReadVariableRecord(file, slotLength, recordNumber, length, complete, static_cast<uint16_t>(buffer.size()),
                           buffer.data());
        ASSERT_TRUE(Coded("ReadVariableRecord"));
        if (!StatusOk) {
            ASSERT_TRUE(StatusCode == CodeBrokenChain || StatusCode == CodeShortRead) << StatusCode;
            ASSERT_GT(recordNumber, before);
            continue;
        }
        if (!complete && length == 0) break;
        if (!complete) {
            ASSERT_GT(length, buffer.size());
            buffer.resize(length);
            continue;
        }
        ASSERT_GT(recordNumber, before);
        starts.push_back(recordNumber);
    }
    FileClose(file);
}

TEST_F(CorruptMaintenanceTest, DamagedVariableChains) {
    for (const Damage& damage : corrupt_support::VariableDamages()) {
        SCOPED_TRACE(damage.Name);
        const TableImage image = corrupt_support::Damaged(corrupt_support::VariableSample(), damage);

        // Reading: every walk ends.
        corrupt_support::WriteImage(image);
        std::vector<int32_t> starts;
        ReadAllChains("T.RWZ", 40, starts);
        if (HasFatalFailure()) return;

        // Deleting each chain found, and a few numbers around them.
        TableHandle* table = nullptr;
        OpenTable(table, "T", OpenWritable);
        ASSERT_TRUE(Coded("OpenTable"));
        if (StatusOk) {
            starts.push_back(1);
            starts.push_back(image.Data.size() > 40 ? static_cast<int32_t>(image.Data.size() / 40 - 1) : 1);
            for (int32_t start : starts) {
                DeleteRecordChain(table, start);
                ASSERT_TRUE(Coded("DeleteRecordChain"));
            }
            CloseTable(table);
            ASSERT_TRUE(Coded("CloseTable"));
            if (StatusOk) {
                OpenTable(table, "T", OpenReadOnly);
                EXPECT_TRUE(StatusOk) << "a table closed cleanly must open again: " << StatusCode;
                if (StatusOk) CloseTable(table);
            } else {
                testing_support::AbandonTable(table);
            }
        }

        // Reindex and restructure of variable-length records.
        corrupt_support::WriteImage(image);
        Reindex(true);
        ASSERT_TRUE(Coded("ReindexTable"));
        EXPECT_TRUE(NothingHeld());
        if (StatusOk) ExpectSoundIndexes(2);
        corrupt_support::WriteImage(image);
        RestructureTable("T", 48, 40, true, 8, GrowConverter(0, true), EmptyRecordHook, 0);
        ExpectRestructured(image.Data, 48);
    }
}

}  // namespace
